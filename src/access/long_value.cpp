// Long values in page chains: the chain registry, StoredLongValue and its reader, the chain
// writer and the in-row field. See long_value.h.
#include "access/long_value.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "access/row_fix_internal.h"
#include "access/table_storage.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/stream_frame.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

[[noreturn]] void broken(const char* what) { fatal_internal_error(CHECK_LV_BROKEN, what); }

LongValueRegistry* registry_of(TableStorage* ts) {
  LongValueRegistry* r = ts->db->long_values;
  if (r == nullptr) broken("database without a long-value registry");
  return r;
}

// Fixes a chain piece for reading; `first`: the chain's first piece (hidden), else a
// continuation piece.
uint8_t* fix_chain_piece(const RowStoreDb* db, uint32_t page, uint8_t slot, bool first, CacheFrame** frame) {
  if (page == 0 || slot == ROW_SLOT_NONE) broken("chain piece without address");
  PageReadGuard g = rowfix_read(db, page);
  uint8_t* p = rowfix_piece_at(g.data(), slot);
  uint16_t want = first ? PIECE_HIDDEN : PIECE_CONTINUATION;
  if (!(piece_word(p) & want)) broken("chain piece of another record");
  *frame = g.detach();
  return p;
}

inline uint32_t chain_piece_bytes(const uint8_t* p) { return piece_length(p) - piece_payload_offset(p); }

std::atomic<uint64_t> g_reader_refixes{0};

// The task's readers holding a piece (see TaskContext::long_value_readers).
void reader_holds(ValueBufferReader* r) {
  TaskContext* t = thr_current_task();
  if (t == nullptr) return;
  for (void*& slot : t->long_value_readers) {
    if (slot == r) return;
  }
  for (void*& slot : t->long_value_readers) {
    if (slot == nullptr) {
      slot = r;
      return;
    }
  }
  // A third reader holding a piece is not known to the others: it fixes as it comes.
}

void reader_lets_go(ValueBufferReader* r) {
  TaskContext* t = thr_current_task();
  if (t == nullptr) return;
  for (void*& slot : t->long_value_readers) {
    if (slot == r) slot = nullptr;
  }
}

// The task's other reader holding a piece, when there is exactly one.
ValueBufferReader* other_reader(const ValueBufferReader* r) {
  TaskContext* t = thr_current_task();
  if (t == nullptr) return nullptr;
  ValueBufferReader* other = nullptr;
  for (void* slot : t->long_value_readers) {
    if (slot == nullptr || slot == r) continue;
    if (other != nullptr) return nullptr;
    other = static_cast<ValueBufferReader*>(slot);
  }
  return other != nullptr && other->page != nullptr ? other : nullptr;
}

// Fixes a chain piece for reader `r`. When the task's other reader holds a piece on a
// lower page, that piece is let go, the new one fixed, and the other fixed again with its
// window moved by the distance its piece moved: a task reading two long values at once
// fixes the higher page first, so it never waits for a page while holding a lower one
// that a writer fixing pages right to left may hold.
uint8_t* fix_reader_piece(ValueBufferReader* r, const RowStoreDb* db, uint32_t page, uint8_t slot, bool first,
                          CacheFrame** frame) {
  ValueBufferReader* o = other_reader(r);
  CacheFrame* of = o != nullptr ? static_cast<CacheFrame*>(o->page) : nullptr;
  const uint32_t other_page = of != nullptr ? cache_frame_page(of) : 0;
  if (of == nullptr || other_page >= page) return fix_chain_piece(db, page, slot, first, frame);
  // Find the other piece's slot before it is let go: its place may change meanwhile.
  const uint8_t* odata = of->data;
  const uint32_t count = rowpg_slot_count(odata);
  uint32_t oslot = ROW_SLOT_NONE;
  for (uint32_t s = 0; s < count && s < ROW_SLOT_NONE; ++s) {
    if (rowpg_slot_offset(odata, s) != 0 && rowpg_piece_at(of->data, s) == o->page_data) {
      oslot = s;
      break;
    }
  }
  if (oslot == ROW_SLOT_NONE) return fix_chain_piece(db, page, slot, first, frame);
  const uint16_t oword = piece_word(o->page_data);
  const RowStoreDb* odb = static_cast<StoredLongValue*>(o->buffer)->storage()->db;
  uint8_t* old_piece = o->page_data;
  page_cache()->unfix(of);
  o->page = nullptr;
  uint8_t* p = fix_chain_piece(db, page, slot, first, frame);
  CacheFrame* again;
  uint8_t* moved = fix_chain_piece(odb, other_page, uint8_t(oslot), (oword & PIECE_HIDDEN) != 0, &again);
  const std::ptrdiff_t delta = moved - old_piece;
  o->page = again;
  o->page_data = moved;
  if (o->current != nullptr) o->current += delta;
  if (o->end != nullptr) o->end += delta;
  g_reader_refixes.fetch_add(1, std::memory_order_relaxed);
  return p;
}

}  // namespace

uint64_t lv_reader_refixes() { return g_reader_refixes.load(std::memory_order_relaxed); }

// ---- registry ----

LongValueRegistry* lv_registry_create() { return new LongValueRegistry(); }

void lv_registry_free(LongValueRegistry* registry) {
  if (registry == nullptr) return;
  for (LongValueBucket& b : registry->buckets) {
    for (LongChainEntry* e = b.first; e != nullptr;) {
      LongChainEntry* n = e->next;
      delete e;
      e = n;
    }
  }
  delete registry;
}

LongChainEntry* lv_registry_acquire(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot) {
  LongValueBucket* b = &registry_of(ts)->buckets[lv_bucket_of(page, slot)];
  LongChainEntry* fresh = nullptr;
  for (;;) {
    LongChainEntry* found = nullptr;
    {
      QueueLockGuard g(&b->lock);
      LongChainEntry** link = &b->first;
      for (LongChainEntry* e = b->first; e != nullptr; link = &e->next, e = e->next) {
        if (e->page == page && e->slot == slot && e->storage == ts) {
          // A found entry moves to the front of its bucket.
          *link = e->next;
          e->next = b->first;
          b->first = e;
          ++e->use_count;
          found = e;
          break;
        }
      }
      if (found == nullptr && fresh != nullptr) {
        fresh->next = b->first;
        b->first = fresh;
        return fresh;
      }
    }
    if (found != nullptr) {
      delete fresh;  // made for nothing: another task entered the chain meanwhile
      return found;
    }
    // Allocated with the bucket unlocked; the second pass inserts it when still missing.
    fresh = new LongChainEntry();
    fresh->bucket = lv_bucket_of(page, slot);
    fresh->use_count = 1;
    fresh->storage = ts;
    fresh->layout = layout;
    fresh->table_id = layout->table_id;
    fresh->page = page;
    fresh->slot = slot;
  }
}

void lv_registry_release(TableStorage* ts, LongChainEntry* entry) {
  LongValueBucket* b = &registry_of(ts)->buckets[entry->bucket];
  bool remove = false;
  {
    QueueLockGuard g(&b->lock);
    if (--entry->use_count > 0) return;
    for (LongChainEntry** link = &b->first; *link != nullptr; link = &(*link)->next) {
      if (*link == entry) {
        *link = entry->next;
        break;
      }
    }
    remove = entry->delete_pending;
  }
  if (remove) {
    RowLocator head;
    head.page = entry->page;
    head.slot = entry->slot;
    rowpg_remove_pieces(&head, entry->storage, entry->layout, false);
  }
  delete entry;
}

void lv_chain_deleted(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot) {
  LongValueBucket* b = &registry_of(ts)->buckets[lv_bucket_of(page, slot)];
  {
    QueueLockGuard g(&b->lock);
    for (LongChainEntry* e = b->first; e != nullptr; e = e->next) {
      if (e->page == page && e->slot == slot && e->storage == ts) {
        e->delete_pending = true;
        return;
      }
    }
  }
  RowLocator head;
  head.page = page;
  head.slot = slot;
  rowpg_remove_pieces(&head, ts, layout, false);
}

int lv_registry_take_back(TableStorage* ts, LongChainEntry* entry) {
  LongValueBucket* b = &registry_of(ts)->buckets[entry->bucket];
  QueueLockGuard g(&b->lock);
  if (entry->storage != ts || !entry->delete_pending) return 0;
  entry->delete_pending = false;
  return 1;
}

uint32_t lv_registry_count(TableStorage* ts) {
  uint32_t n = 0;
  for (LongValueBucket& b : registry_of(ts)->buckets) {
    QueueLockGuard g(&b.lock);
    for (LongChainEntry* e = b.first; e != nullptr; e = e->next) n += e->storage == ts;
  }
  return n;
}

// ---- StoredLongValue ----

StoredLongValue* StoredLongValue::make(void* near, TableStorage* ts, LongChainEntry* entry, uint32_t length,
                                       const uint8_t* prefix) {
  void* block = heap_alloc(near, VBUF_HEAP_TAG, sizeof(StoredLongValue));
  if (block == nullptr) {
    lv_registry_release(ts, entry);
    return nullptr;
  }
  auto* v = new (block) StoredLongValue();
  v->ts_ = ts;
  v->entry_ = entry;
  v->length = length;
  std::memcpy(v->prefix_, prefix, LV_PREFIX);
  v->prefix_[LV_PREFIX] = 0;
  return v;
}

void StoredLongValue::drop_entry() {
  if (entry_ == nullptr) return;
  LongChainEntry* e = entry_;
  entry_ = nullptr;
  lv_registry_release(ts_, e);
}

StoredLongValue::~StoredLongValue() { drop_entry(); }

bool StoredLongValue::release_contents() {
  if (ref_count != 1) return false;
  uint32_t keep = length;
  this->~StoredLongValue();
  auto* base = new (this) ValueBufferBase();
  base->length = keep;
  return true;
}

ValueBuffer* StoredLongValue::copy_into(void* heap) {
  LongChainEntry* e = lv_registry_acquire(ts_, entry_->layout, entry_->page, entry_->slot);
  StoredLongValue* v = make(heap, ts_, e, length, prefix_);
  if (v != nullptr) {
    v->cached_offset_ = cached_offset_;
    v->cached_page_ = cached_page_;
    v->cached_slot_ = cached_slot_;
  }
  return v;
}

ValueBuffer* StoredLongValue::truncated_copy(uint32_t n) {
  if (n > length) n = length;
  if (n <= LV_PREFIX) return vbuf_new_from_bytes(prefix_, n, this);
  ValueBuffer* v = copy_into(this);
  if (v != nullptr) v->length = n;
  return v;
}

char* StoredLongValue::c_string(uint32_t n) {
  uint32_t k = n < length ? n : length;
  if (k > LV_PREFIX) return nullptr;
  prefix_[LV_PREFIX] = 0;
  return reinterpret_cast<char*>(prefix_);
}

void lv_refill(StreamFrame* f) {
  auto* r = static_cast<ValueBufferReader*>(f);
  auto* v = static_cast<StoredLongValue*>(r->buffer);
  CacheFrame* held = static_cast<CacheFrame*>(r->page);
  const uint8_t* piece = r->page_data;
  r->page = nullptr;
  r->page_data = nullptr;
  reader_lets_go(r);
  if (f->routine == nullptr || r->end_position >= r->length) {
    if (held != nullptr) page_cache()->unfix(held);
    sbuf_clear(r);
    return;
  }
  uint32_t page;
  uint8_t slot;
  bool first = held == nullptr;
  if (first) {
    page = v->entry_->page;
    slot = v->entry_->slot;
  } else {
    bool more = piece_has(piece, PIECE_CONTINUED) && piece_next_slot(piece) != ROW_SLOT_NONE;
    page = more ? piece_next_page(piece) : 0;
    slot = more ? piece_next_slot(piece) : ROW_SLOT_NONE;
    page_cache()->unfix(held);
    if (!more) broken("chain ends before its value");
  }
  CacheFrame* frame;
  uint8_t* p = fix_reader_piece(r, v->ts_->db, page, slot, first, &frame);
  uint32_t n = chain_piece_bytes(p);
  if (n == 0 && piece_has(p, PIECE_CONTINUED)) {
    page_cache()->unfix(frame);
    broken("empty continued chain piece");
  }
  uint32_t left = r->length - r->end_position;
  if (n > left) n = left;
  v->cached_offset_ = r->end_position;
  v->cached_page_ = page;
  v->cached_slot_ = slot;
  r->page = frame;
  r->page_data = p;
  r->current = p + piece_payload_offset(p);
  r->end = r->current + n;
  r->end_position += n;
  if (n == 0) {
    // The chain of a value of exactly 255 bytes: one empty piece; the stream ends.
    r->page = nullptr;
    r->page_data = nullptr;
    page_cache()->unfix(frame);
    sbuf_clear(r);
    return;
  }
  reader_holds(r);
}

void StoredLongValue::open_reader(ValueBufferReader* frame, uint32_t offset) {
  frame->owner = nullptr;
  reader_lets_go(frame);
  if (!vbuf_paged_reader_start(frame, lv_refill, this, length, offset)) return;
  if (offset < LV_PREFIX) {
    frame->current = prefix_ + offset;
    frame->end = prefix_ + (length < LV_PREFIX ? length : LV_PREFIX);
    frame->end_position = LV_PREFIX;
    return;
  }
  // Start at the remembered piece when it lies at or before the offset.
  uint32_t at = LV_PREFIX;
  uint32_t page = entry_->page;
  uint8_t slot = entry_->slot;
  bool first = true;
  if (cached_offset_ > LV_PREFIX && cached_offset_ <= offset) {
    at = cached_offset_;
    page = cached_page_;
    slot = cached_slot_;
    first = false;
  }
  for (uint32_t hops = 0;; ++hops) {
    CacheFrame* f;
    uint8_t* p = fix_reader_piece(frame, ts_->db, page, slot, first, &f);
    uint32_t n = chain_piece_bytes(p);
    bool more = piece_has(p, PIECE_CONTINUED) && piece_next_slot(p) != ROW_SLOT_NONE;
    if (at + n > offset || !more) {
      uint32_t stop = at + n < length ? at + n : length;
      if (stop <= offset) {
        page_cache()->unfix(f);
        broken("chain ends before its value");
      }
      cached_offset_ = at;
      cached_page_ = page;
      cached_slot_ = slot;
      frame->page = f;
      frame->page_data = p;
      frame->current = p + piece_payload_offset(p) + (offset - at);
      frame->end = p + piece_payload_offset(p) + (stop - at);
      frame->end_position = stop;
      reader_holds(frame);
      return;
    }
    if (n == 0 || hops > (1u << 24)) {
      page_cache()->unfix(f);
      broken("chain without progress");
    }
    at += n;
    page = piece_next_page(p);
    slot = piece_next_slot(p);
    first = false;
    page_cache()->unfix(f);
  }
}

void StoredLongValue::open_writer(ValueBufferWriter* frame) {
  // A stored value is never written through: a writer takes nothing.
  frame->routine = nullptr;
  frame->buffer = this;
  frame->page = nullptr;
  frame->end_position = length;
  sbuf_clear(frame);
}

uint32_t StoredLongValue::copy_out_range(uint32_t offset, void* dest, uint32_t n) {
  return vbuf_read_range(this, offset, dest, n);
}

bool StoredLongValue::equals_bytes(const void* bytes, uint32_t n) {
  if (n != length) return false;
  ValueBufferReader r{};
  open_reader(&r, 0);
  auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t seen = 0;
  bool same = true;
  while (same && seen < n) {
    if (r.current == nullptr || r.current >= r.end) {
      lv_refill(&r);
      if (r.current == nullptr || r.current >= r.end) {
        same = false;
        break;
      }
    }
    uint32_t k = static_cast<uint32_t>(r.end - r.current);
    if (k > n - seen) k = n - seen;
    same = std::memcmp(r.current, p + seen, k) == 0;
    r.current += k;
    seen += k;
  }
  sbuf_close(&r);
  return same;
}

// Blanks are the single byte 32 in every character set the engine keeps.
uint32_t StoredLongValue::leading_blank_bytes(const Collation*) {
  ValueBufferReader r{};
  open_reader(&r, 0);
  uint32_t n = 0;
  uint8_t b;
  while (vstream_get_byte(&r, &b) && b == ' ') ++n;
  sbuf_close(&r);
  return n;
}

uint32_t StoredLongValue::trimmed_length(const Collation*) {
  ValueBufferReader r{};
  open_reader(&r, 0);
  uint32_t pos = 0, last = 0;
  uint8_t b;
  while (vstream_get_byte(&r, &b)) {
    ++pos;
    if (b != ' ') last = pos;
  }
  sbuf_close(&r);
  return last;
}

// ---- storing ----

void lv_store_chain(TableStorage* ts, const RowLayout* layout, ValueBufferCore* value, uint32_t* page,
                    uint8_t* slot) {
  if (auto* stored = dynamic_cast<StoredLongValue*>(value)) {
    LongChainEntry* e = stored->entry();
    if (e != nullptr && stored->length == value->length && lv_registry_take_back(ts, e)) {
      *page = e->page;
      *slot = e->slot;
      return;
    }
  }
  const uint32_t total = value->length;
  if (total < LV_PREFIX) broken("short value stored as a long one");
  uint32_t remaining = total - LV_PREFIX;
  uint32_t offset = LV_PREFIX;
  uint32_t prev_page = 0;
  uint8_t prev_slot = ROW_SLOT_NONE;
  bool first = true;
  // A value whose bytes are not in memory (another chain, paged temporary pages) is read
  // with pages fixed: its bytes go through a buffer while the new piece's page is
  // unpinned, so the writer never waits for a source page while holding a table page.
  const bool paged = value->contiguous(total) == nullptr;
  std::vector<uint8_t> staging;
  do {
    uint32_t payload = remaining;
    RowLocator piece;
    PageWriteGuard held;
    rowpg_place_overflow_piece(&piece, &held, ts, layout, &payload, first);
    uint32_t room = piece_length(piece.piece) - piece_payload_offset(piece.piece);
    uint32_t n = payload < remaining ? payload : remaining;
    if (paged && n > 0) {
      held.release();
      staging.resize(n);
      if (value->copy_out_range(offset, staging.data(), n) != n) broken("value shorter than its length");
      held = rowfix_update(ts->db, piece.page);
      piece.piece = rowfix_piece_at(held.data(), piece.slot);
      if (piece_length(piece.piece) - piece_payload_offset(piece.piece) != room) broken("new chain piece changed");
      std::memcpy(piece.piece + piece_payload_offset(piece.piece), staging.data(), n);
    } else if (n > 0 && value->copy_out_range(offset, piece.piece + piece_payload_offset(piece.piece), n) != n) {
      broken("value shorter than its length");
    }
    uint8_t* out = piece.piece + piece_payload_offset(piece.piece);
    if (room > n) std::memset(out + n, 0, room - n);
    held.release();
    if (first) {
      *page = piece.page;
      *slot = piece.slot;
    } else {
      // The previous piece learns its successor only now, with the new piece unpinned.
      PageWriteGuard pf = rowfix_update(ts->db, prev_page);
      uint8_t* pp = rowfix_piece_at(pf.data(), prev_slot);
      if (!piece_has(pp, PIECE_CONTINUED)) broken("continued chain piece lost its link");
      piece_set_next(pp, piece.page, piece.slot);
    }
    prev_page = piece.page;
    prev_slot = piece.slot;
    first = false;
    offset += n;
    remaining -= n;
  } while (remaining > 0);
}

void lv_write_field(uint8_t* field, ValueBufferCore* value, uint32_t page, uint8_t slot) {
  field[0] = 255;
  if (value->copy_out_range(0, field + 1, LV_PREFIX) != LV_PREFIX) broken("value shorter than its prefix");
  field[256] = 0;
  field[257] = 2;
  le32_put(field + 258, value->length);
  le32_put(field + 262, page);
  field[266] = slot;
  field[267] = 0;
}

namespace {

// The page of a long-value chain that does not hold the value, or 0 when every piece of the
// chain from (page, slot) is reached through a link the cache and the row page check
// accept, is a piece of the chain (the first hidden, the others continuations), lies on a
// page of the table and the pieces hold at least `bytes` bytes.
uint32_t chain_damage(const TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot, uint32_t bytes) {
  const uint16_t owner = page_owner_encode(layout->table_id);
  uint64_t held = 0;
  bool first = true;
  for (uint64_t hops = 0;; ++hops) {
    if (page == 0 || slot == ROW_SLOT_NONE || hops > uint64_t{bytes} + 1) return page != 0 ? page : 1;
    PageReadGuard g = rowfix_read_linked(ts->db, page);
    if (!g || page_owner(g.data()) != owner) return page;
    const uint8_t* d = g.data();
    if (slot >= rowpg_slot_count(d) || rowpg_slot_offset(d, slot) == 0) return page;
    const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(d), slot);
    if (!(piece_word(p) & (first ? PIECE_HIDDEN : PIECE_CONTINUATION))) return page;
    const uint32_t n = chain_piece_bytes(p);
    held += n;
    const bool more = piece_has(p, PIECE_CONTINUED) && piece_next_slot(p) != ROW_SLOT_NONE;
    if (!more) return held >= bytes ? 0 : page;
    if (n == 0) return page;  // a continued piece holds bytes: a cycle of empty ones never ends
    page = piece_next_page(p);
    slot = piece_next_slot(p);
    first = false;
  }
}

bool field_marks_sound(const uint8_t* field) {
  return field[0] == 255 && field[257] == 2 && le32_get(field + 258) >= LV_PREFIX;
}

// Walks an entry's chain once; false (292 recorded) when it does not hold the value.
bool entry_chain_sound(TableStorage* ts, LongChainEntry* e) {
  if (e->checked.load(std::memory_order_acquire)) return true;
  const uint32_t bad = chain_damage(ts, e->layout, e->page, e->slot, e->chain_bytes.load(std::memory_order_relaxed));
  if (bad != 0) {
    rowfix_report_damaged(ts->db, e->layout, bad);
    return false;
  }
  e->checked.store(true, std::memory_order_release);
  return true;
}

}  // namespace

bool lv_field_marks(const uint8_t* field, uint32_t* page, uint8_t* slot, uint32_t* bytes) {
  *page = le32_get(field + 262);
  *slot = field[266];
  *bytes = field_marks_sound(field) ? le32_get(field + 258) - LV_PREFIX : 0;
  return field_marks_sound(field);
}

bool lv_chain_sound(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot, uint32_t bytes) {
  const uint32_t bad = chain_damage(ts, layout, page, slot, bytes);
  if (bad == 0) return true;
  rowfix_report_damaged(ts->db, layout, bad);
  return false;
}

bool lv_read_field(const uint8_t* field, TableStorage* ts, const RowLayout* layout, ExprNode* node, bool walk_chain) {
  if (!field_marks_sound(field)) {
    rowfix_report_damaged(ts->db, layout, le32_get(field + 262));
    return false;
  }
  uint32_t total = le32_get(field + 258);
  uint32_t page = le32_get(field + 262);
  uint8_t slot = field[266];
  const TypeDescriptor* t = node->type.descriptor;
  uint32_t keep = total;
  // A node declared shorter than the value receives its declared length.
  if (t != nullptr && !t->has_class(TYPE_CLASS_LONG) && node->type.param != 0 && node->type.param < keep)
    keep = node->type.param;
  // The value goes to the task's heap: callers read into nodes that may live on their
  // stack (a key built from a stored row), which a heap cannot be found from.
  if (keep <= LV_PREFIX) {
    val_take_buffer(node, vbuf_new_from_bytes(field + 1, keep, nullptr));
    return true;
  }
  LongChainEntry* e = lv_registry_acquire(ts, layout, page, slot);
  e->chain_bytes.store(total - LV_PREFIX, std::memory_order_relaxed);
  // The reader that serves the value fixes its pieces as it goes and cannot refuse one:
  // the chain is walked through its links once, before any reader exists.
  if (walk_chain && !entry_chain_sound(ts, e)) {
    lv_registry_release(ts, e);
    return false;
  }
  StoredLongValue* v = StoredLongValue::make(nullptr, ts, e, keep, field + 1);
  val_take_buffer(node, v);
  return true;
}

bool lv_value_chain_sound(ExprNode* node) {
  if (node == nullptr || (node->flags & EXPR_NULL)) return true;
  auto* v = dynamic_cast<StoredLongValue*>(val_buffer(node));
  if (v == nullptr || v->entry() == nullptr) return true;
  return entry_chain_sound(v->storage(), v->entry());
}

uint32_t lv_row_chains_deleted(TableStorage* ts, const RowLayout* layout, const RowLocator* row) {
  if (!layout->long_values) return 0;
  std::vector<std::pair<uint32_t, uint8_t>> chains;
  if (const uint32_t st = rowpg_row_long_chains(row, ts, layout, &chains); st != 0) return st;
  for (auto [page, slot] : chains) lv_chain_deleted(ts, layout, page, slot);
  return 0;
}
