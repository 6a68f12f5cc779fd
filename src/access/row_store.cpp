// Rows in pieces: the stored form (null bitmap, then the present values in column order,
// each value whole inside one piece), written into pieces placed by the chains, read back
// across pieces, and removed piece by piece.
//
// A row is read only after each piece's page passed the page check, and every value is
// measured (its fixed size, or the type's skip operation over at least one byte of the
// piece) and found inside its piece before the type reads it, so a corrupt row never makes
// a type read outside its piece.
#include <cstring>
#include <utility>

#include "access/btree_handle_visitors.h"
#include "access/row_fix_internal.h"
#include "access/row_frame.h"
#include "access/row_stream.h"
#include "access/table_storage.h"
#include "runtime/fatal_error.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

inline bool value_is_null(const ExprNode* node) { return node == nullptr || (node->flags & EXPR_NULL) != 0; }

inline uint32_t bitmap_bytes(const RowLayout* layout) { return (layout->nullable_count + 7) / 8; }

// The stored size of a column's value (not NULL).
inline uint32_t value_size(const RowColumn& c, ExprNode* node) {
  return c.fixed_size != 0 ? c.fixed_size : c.type->stored_size(node);
}

// The columns [from, to) that fit into one piece after `used` payload bytes.
uint32_t fit_values(const RowLayout* layout, ExprNode* const* values, uint32_t from, uint32_t largest,
                    uint32_t* payload) {
  uint32_t used = *payload;
  uint32_t i = from;
  for (; i < layout->column_count; ++i) {
    const RowColumn& c = layout->columns[i];
    ExprNode* v = values[i];
    if (value_is_null(v)) {
      if (!c.nullable) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "no value for a column without NULL");
      continue;
    }
    uint32_t size = value_size(c, v);
    if (size > largest) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "value longer than a piece");
    if (used + size > largest) break;
    used += size;
  }
  *payload = used;
  return i;
}

// Writes the values [from, to) at `at`; answers the bytes written.
uint32_t write_values(const RowLayout* layout, ExprNode* const* values, uint32_t from, uint32_t to, uint8_t* at,
                      uint32_t room) {
  RowStream s;
  uint32_t used = 0;
  for (uint32_t i = from; i < to; ++i) {
    ExprNode* v = values[i];
    if (value_is_null(v)) continue;
    const RowColumn& c = layout->columns[i];
    uint32_t planned = value_size(c, v);
    if (planned > room - used) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "value outgrew its piece");
    s.data = at + used;
    uint32_t written = c.type->write_row(v, &s);
    if (written != planned) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "value written at another size");
    used += written;
  }
  return used;
}

void write_null_bitmap(const RowLayout* layout, ExprNode* const* values, uint8_t* out) {
  uint32_t bytes = bitmap_bytes(layout);
  std::memset(out, 0, bytes);
  uint32_t bit = 0;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    if (!layout->columns[i].nullable) continue;
    if (!value_is_null(values[i])) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    ++bit;
  }
}

inline uint8_t* piece_payload(uint8_t* piece) { return piece + piece_payload_offset(piece); }

// The first piece of an insert on the suggested page, when the page is the table's and has
// room for the piece and a slot entry (the reserve is not looked at). False otherwise; the
// handle is then released.
bool place_on_suggested(RowLocator* out, PageWriteGuard* held, TableStorage* ts, const RowLayout* layout,
                        PageHandle* handle, uint16_t flags, uint32_t payload) {
  if (handle == nullptr) return false;
  if (cache_handle_is_empty(handle)) {
    cache_handle_release(handle);
    return false;
  }
  bool pinned_here = !cache_handle_is_pinned(handle);
  if (pinned_here) {
    if (cache_handle_pin_for_update(handle) == nullptr) {
      cache_handle_release(handle);
      return false;
    }
  } else {
    cache_handle_before_update(handle);
  }
  uint8_t* page = static_cast<uint8_t*>(cache_handle_data(handle));
  const uint32_t size = rowpg_piece_size(payload, flags);
  if (payload > ts->db->largest_piece) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG);
  bool fits = page != nullptr && rowpg_page_is_sound(page, ts->db) && page_type(page) == PAGE_TYPE_ROW &&
              page_owner(page) == page_owner_encode(layout->table_id) && !rowpg_in_overflow_chain(page) &&
              rowpg_free_space(page) >= size + 2 && rowpg_has_room(page, size);
  if (!fits) {
    cache_handle_release(handle);
    return false;
  }
  // A handle the caller held pinned (for update) keeps its pin, which covers the writes;
  // a pin taken here goes to `held`.
  if (pinned_here) *held = PageWriteGuard(page_cache(), cache_handle_take_pin(handle));
  uint8_t slot = rowpg_first_free_slot(page);
  out->page = cache_handle_page(handle);
  out->slot = slot;
  out->frame = handle->frame;
  out->piece = rowpg_put_piece(page, slot, static_cast<uint16_t>(flags | size));
  rowpg_hint_update(ts, &ts->primary, out->page, rowpg_free_space(page));
  return true;
}

// Writes a row whose first piece gets `first_flags` (stored records: one bitmap bit per
// value, whatever the layout's nullability).
void write_row(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
               uint16_t first_flags, PageHandle* suggested = nullptr) {
  RowStoreDb* db = ts->db;
  const uint32_t largest = db->largest_piece;
  const uint32_t bitmap = bitmap_bytes(layout);
  if (bitmap > largest) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "null bitmap longer than a piece");
  uint32_t payload = bitmap;
  uint32_t end = fit_values(layout, values, 0, largest, &payload);
  uint16_t flags = static_cast<uint16_t>(first_flags | (end < layout->column_count ? PIECE_CONTINUED : 0));
  PageWriteGuard held;
  if (!place_on_suggested(out, &held, ts, layout, suggested, flags, payload))
    rowpg_place_piece(out, &held, ts, layout, &ts->primary, flags, payload);
  uint8_t* at = piece_payload(out->piece);
  write_null_bitmap(layout, values, at);
  write_values(layout, values, 0, end, at + bitmap, payload - bitmap);
  uint32_t prev_page = out->page;
  uint8_t prev_slot = out->slot;
  held.release();
  out->frame = nullptr;
  out->piece = nullptr;
  PageChain* more = db->wide_table_ids ? &ts->overflow : &ts->primary;
  while (end < layout->column_count) {
    uint32_t from = end;
    payload = 0;
    end = fit_values(layout, values, from, largest, &payload);
    if (end == from) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "no value fits a piece");
    uint16_t f = static_cast<uint16_t>(PIECE_CONTINUATION | (end < layout->column_count ? PIECE_CONTINUED : 0));
    RowLocator piece;
    rowpg_place_piece(&piece, &held, ts, layout, more, f, payload);
    write_values(layout, values, from, end, piece_payload(piece.piece), payload);
    held.release();
    // The previous piece learns where its row goes on only now, with the new piece's page
    // no longer pinned: two pins held at once in an arbitrary order could deadlock.
    PageWriteGuard pf = rowfix_update(db, prev_page);
    uint8_t* pp = rowfix_piece_at(pf.data(), prev_slot);
    if (!piece_has(pp, PIECE_CONTINUED)) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "continued piece lost its link");
    piece_set_next(pp, piece.page, piece.slot);
    pf.release();
    prev_page = piece.page;
    prev_slot = piece.slot;
  }
}

// The row reader's position: the fixed piece and its payload bounds.
struct ReadCursor {
  explicit ReadCursor(const RowStoreDb* database) : db(database) {}
  const RowStoreDb* db;
  PageReadGuard page;
  uint8_t* pos = nullptr;
  uint8_t* end = nullptr;
  uint16_t word = 0;
  uint32_t hops = 0;

  void fix(uint32_t number, uint8_t slot, bool continuation) {
    page = rowfix_read(db, number);
    uint8_t* p = rowfix_piece_at(page.data(), slot);
    word = piece_word(p);
    if (continuation != ((word & PIECE_CONTINUATION) != 0))
      fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "piece out of its row");
    pos = p + piece_payload_offset(p);
    end = p + (word & PIECE_LENGTH_MASK);
  }
  // Moves to the next piece of the row; false when the row has none.
  bool next_piece(uint32_t limit) {
    if (!(word & PIECE_CONTINUED)) return false;
    uint8_t* p = end - (word & PIECE_LENGTH_MASK);
    uint32_t number = piece_next_page(p);
    uint8_t slot = piece_next_slot(p);
    page.release();
    if (number == 0 || slot == ROW_SLOT_NONE || ++hops > limit)
      fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "broken piece chain");
    fix(number, slot, true);
    return true;
  }
  void release() { page.release(); }
};

// System tables whose later columns were added by newer formats: a row that ends before
// such a column reads it as NULL.
bool column_may_be_missing(const RowLayout* layout, const RowStoreDb* db, uint32_t column) {
  if (layout->table_id == 1) return column >= (db->wide_table_ids ? 15u : 11u);
  if (layout->table_id == 2) return column >= (db->saved_autonumber ? 15u : 14u);
  return false;
}

[[noreturn]] void fail_read(const char* what) { fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, what); }

// A bitmap copied out of the first piece: on the stack when short, else in a heap block
// that goes on every path.
class BitmapCopy {
 public:
  explicit BitmapCopy(uint32_t n) : bytes_(n <= sizeof small_ ? small_ : new uint8_t[n]) {}
  ~BitmapCopy() {
    if (bytes_ != small_) delete[] bytes_;
  }
  BitmapCopy(const BitmapCopy&) = delete;
  BitmapCopy& operator=(const BitmapCopy&) = delete;
  uint8_t* data() { return bytes_; }

 private:
  uint8_t small_[64];
  uint8_t* bytes_;
};

}  // namespace

namespace {

// What the value types ask of the row layer: the stored size of a long-value reference.
class StoredRowServices final : public RowServices {
 public:
  uint32_t long_reference_size(const Database*) override { return ROW_LONG_REFERENCE_SIZE; }
};

}  // namespace

void rowpg_install_row_services() {
  static StoredRowServices services;
  row_set_services(&services);
}

void rowpg_fix_read(RowLocator* row, const RowStoreDb* db) {
  PageReadGuard g = rowfix_read(db, row->page);
  row->piece = rowfix_piece_at(g.data(), row->slot);
  row->frame = g.detach();
}

void rowpg_fix_update(RowLocator* row, const RowStoreDb* db) {
  PageWriteGuard g = rowfix_update(db, row->page);
  row->piece = rowfix_piece_at(g.data(), row->slot);
  row->frame = g.detach();
}

void rowpg_unfix(RowLocator* row) {
  if (row->frame != nullptr) page_cache()->unfix(row->frame);
  row->frame = nullptr;
  row->piece = nullptr;
}

void rowlayout_finish(RowLayout* layout) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < layout->column_count; ++i) n += layout->columns[i].nullable;
  layout->nullable_count = n;
}

void rowpg_insert(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
                  PageHandle* suggested) {
  write_row(out, ts, layout, values, 0, suggested);
  {
    QueueLockGuard g(&ts->lock);
    ++ts->live_rows;
    ++ts->stored_records;
    ++ts->change_counter;
    ts->counters_changed = 1;
  }
  ts->insert_counter.fetch_add(1, std::memory_order_relaxed);
}

void rowpg_insert_hidden(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
                         PageHandle* suggested) {
  write_row(out, ts, layout, values, PIECE_DELETED | PIECE_HIDDEN, suggested);
  QueueLockGuard g(&ts->lock);
  ++ts->stored_records;
  ts->counters_changed = 1;
}

void rowpg_read_row(const RowLocator* row, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest) {
  ReadCursor c(ts->db);
  c.fix(row->page, row->slot, false);
  // A forwarding stub: the row starts in the piece it names.
  if ((c.word & PIECE_LENGTH_MASK) == ROW_STUB_LENGTH && (c.word & PIECE_CONTINUED) && c.pos == c.end) {
    uint8_t* p = c.end - ROW_STUB_LENGTH;
    uint32_t page = piece_next_page(p);
    uint8_t slot = piece_next_slot(p);
    c.release();
    if (page == 0 || slot == ROW_SLOT_NONE) fail_read("stub without target");
    c.fix(page, slot, true);
  }
  const uint32_t bitmap_length = bitmap_bytes(layout);
  if (static_cast<uint32_t>(c.end - c.pos) < bitmap_length) fail_read("null bitmap beyond its piece");
  BitmapCopy copy(bitmap_length);
  uint8_t* bitmap = copy.data();
  std::memcpy(bitmap, c.pos, bitmap_length);
  c.pos += bitmap_length;
  RowStream s;
  uint32_t bit = 0;
  const uint32_t limit = layout->column_count + 1;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    const RowColumn& col = layout->columns[i];
    ExprNode* node = dest[i];
    bool present = true;
    if (col.nullable) {
      present = (bitmap[bit / 8] & (0x80 >> (bit % 8))) != 0;
      ++bit;
    }
    if (present && c.pos == c.end && !c.next_piece(limit)) {
      if (!column_may_be_missing(layout, ts->db, i)) fail_read("row ends before its values");
      present = false;
    }
    if (!present) {
      if (node != nullptr) node->flags |= EXPR_NULL | EXPR_EVALUATED;
      continue;
    }
    s.data = c.pos;
    uint32_t size = col.fixed_size != 0 ? col.fixed_size : col.type->skip_row(&s, col.param);
    if (size == 0 || size > static_cast<uint32_t>(c.end - c.pos)) fail_read("value beyond its piece");
    if (node != nullptr) {
      if ((node->flags & (EXPR_NULL | EXPR_EVALUATED)) != EXPR_NULL) fatal_internal_error(CHECK_ROWPG_VALUE_STATE);
      node->flags &= ~EXPR_NULL;
      col.type->read_row(node, &s);
      node->flags |= EXPR_EVALUATED;
    }
    c.pos += size;
  }
}

void rowpg_remove_pieces(const RowLocator* row, TableStorage* ts, const RowLayout* layout, bool count) {
  RowStoreDb* db = ts->db;
  uint32_t page = row->page;
  uint8_t slot = row->slot;
  bool first = true;
  uint32_t hops = 0;
  while (page != 0) {
    PageWriteGuard f = rowfix_update(db, page);
    uint8_t* p = rowfix_piece_at(f.data(), slot);
    if (first != !piece_has(p, PIECE_CONTINUATION)) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "piece out of its row");
    if (first && count) {
      QueueLockGuard g(&ts->lock);
      --ts->stored_records;
      if (!piece_has(p, PIECE_DELETED | PIECE_HIDDEN) && ts->live_rows > 0) --ts->live_rows;
      ++ts->change_counter;
      ts->counters_changed = 1;
    }
    // Open cursors standing on the removed row learn that it is gone.
    if (first) hvis_row_removed(db->cache_number, page, slot);
    uint32_t next_page;
    uint8_t next_slot;
    uint16_t word = rowpg_remove_piece(f.data(), slot, &next_page, &next_slot);
    if ((word & PIECE_CONTINUED) && (next_page == 0 || next_slot == ROW_SLOT_NONE || ++hops > 65536))
      fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "broken piece chain");
    PageChain* chain = tstore_chain_of(ts, f.data());
    bool keep = rowpg_slot_count(f.data()) != 0 || (chain == &ts->primary && layout->keep_empty_pages);
    if (!keep) {
      QueueLockGuard g(&ts->lock);
      keep = page == ts->primary.first || page == ts->primary.last;
    }
    if (keep) {
      rowpg_hint_update(ts, chain, page, rowpg_free_space(f.data()));
      f.release();
    } else {
      rowpg_release_page(ts, layout, std::move(f));
    }
    first = false;
    page = (word & PIECE_CONTINUED) ? next_page : 0;
    slot = next_slot;
  }
}

void rowpg_store_record(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  write_row(out, ts, layout, values, PIECE_HIDDEN);
}

void rowpg_place_overflow_piece(RowLocator* out, PageWriteGuard* held, TableStorage* ts, const RowLayout* layout,
                                uint32_t* payload, bool first) {
  uint16_t flags = first ? PIECE_HIDDEN : PIECE_CONTINUATION;
  if (*payload > ts->db->largest_piece) {
    *payload = ts->db->largest_piece;
    flags |= PIECE_CONTINUED;
  }
  PageChain* chain = ts->db->wide_table_ids ? &ts->overflow : &ts->primary;
  rowpg_place_piece(out, held, ts, layout, chain, flags, *payload);
}

uint32_t rowpg_row_payload(const RowLocator* row, const TableStorage* ts, uint32_t* pieces) {
  ReadCursor c(ts->db);
  c.fix(row->page, row->slot, false);
  uint32_t total = static_cast<uint32_t>(c.end - c.pos);
  uint32_t n = 1;
  while (c.next_piece(1u << 20)) {
    total += static_cast<uint32_t>(c.end - c.pos);
    ++n;
  }
  if (pieces != nullptr) *pieces = n;
  return total;
}
