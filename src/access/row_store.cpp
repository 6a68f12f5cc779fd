// Rows in pieces: the stored form (null bitmap, then the present values in column order,
// each value whole inside one piece), written into pieces placed by the chains, read back
// across pieces, and removed piece by piece.
//
// A row is read only after each piece's page passed the page check, and every value is
// measured (its fixed size, or the type's skip operation over at least one byte of the
// piece) and found inside its piece before the type reads it, so a corrupt row never makes
// a type read outside its piece.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "access/btree_handle_visitors.h"
#include "access/long_value.h"
#include "access/row_fix_internal.h"
#include "access/row_frame.h"
#include "access/row_stream.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/message_format.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/string_types.h"
#include "values/type_codes.h"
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

// The chains of a row's long values, stored before any piece of the row is placed, so
// that no row page is held while chain pages are placed and linked.
struct LongHead {
  uint32_t page;
  uint8_t slot;
};
class LongHeads {
 public:
  LongHeads(TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
    if (!layout->long_values) return;
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      const RowColumn& c = layout->columns[i];
      ExprNode* v = values[i];
      if (value_is_null(v) || c.fixed_size != 0 || !c.type->has_class(TYPE_CLASS_STRING)) continue;
      ValueBufferCore* b = val_buffer(v);
      if (b == nullptr || b->length <= STR_SHORT_MAX) continue;
      if (heads_ == nullptr) {
        heads_ = new LongHead[layout->column_count];
        for (uint32_t k = 0; k < layout->column_count; ++k) heads_[k] = LongHead{0, ROW_SLOT_NONE};
      }
      lv_store_chain(ts, layout, b, &heads_[i].page, &heads_[i].slot);
    }
  }
  ~LongHeads() { delete[] heads_; }
  LongHeads(const LongHeads&) = delete;
  LongHeads& operator=(const LongHeads&) = delete;
  const LongHead* get() const { return heads_; }

 private:
  LongHead* heads_ = nullptr;
};

// Writes the values [from, to) at `at`; answers the bytes written.
uint32_t write_values(const RowLayout* layout, ExprNode* const* values, uint32_t from, uint32_t to, uint8_t* at,
                      uint32_t room, const LongHead* heads) {
  RowStream s;
  uint32_t used = 0;
  for (uint32_t i = from; i < to; ++i) {
    ExprNode* v = values[i];
    if (value_is_null(v)) continue;
    const RowColumn& c = layout->columns[i];
    uint32_t planned = value_size(c, v);
    if (planned > room - used) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "value outgrew its piece");
    s.long_page = heads != nullptr ? heads[i].page : 0;
    s.long_slot = heads != nullptr ? heads[i].slot : ROW_SLOT_NONE;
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
                        PageHandle* handle, uint16_t flags, uint32_t payload, const RowCountChange* counts) {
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
  // A write pin taken here on a page that carried the row layer's check mark (the last
  // insert vouched for it) needs no second walk of the page.
  const bool vouched = pinned_here && cache_frame_checked_at_grant(handle->frame);
  bool fits = page != nullptr && page_type(page) == PAGE_TYPE_ROW && (vouched || rowpg_page_is_sound(page, ts->db)) &&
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
  rowpg_hint_update(ts, &ts->primary, out->page, rowpg_free_space(page), counts);
  return true;
}

void write_rest(TableStorage* ts, const RowLayout* layout, ExprNode* const* values, uint32_t end, uint32_t prev_page,
                uint8_t prev_slot, const LongHead* heads);
void remove_piece_chain(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot, bool first,
                        bool count);

// Writes a row whose first piece gets `first_flags` (stored records: one bitmap bit per
// value, whatever the layout's nullability). A row of one piece has `counts` applied with
// its placement's hint update; otherwise the caller applies them (the answer is false).
bool write_row(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
               uint16_t first_flags, PageHandle* suggested = nullptr, const RowCountChange* counts = nullptr) {
  RowStoreDb* db = ts->db;
  const uint32_t largest = db->largest_piece;
  const uint32_t bitmap = bitmap_bytes(layout);
  if (bitmap > largest) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "null bitmap longer than a piece");
  LongHeads heads(ts, layout, values);
  uint32_t payload = bitmap;
  uint32_t end = fit_values(layout, values, 0, largest, &payload);
  uint16_t flags = static_cast<uint16_t>(first_flags | (end < layout->column_count ? PIECE_CONTINUED : 0));
  const RowCountChange* now = end == layout->column_count ? counts : nullptr;
  PageWriteGuard held;
  if (!place_on_suggested(out, &held, ts, layout, suggested, flags, payload, now))
    rowpg_place_piece(out, &held, ts, layout, &ts->primary, flags, payload, now);
  uint8_t* at = piece_payload(out->piece);
  write_null_bitmap(layout, values, at);
  write_values(layout, values, 0, end, at + bitmap, payload - bitmap, heads.get());
  uint32_t prev_page = out->page;
  uint8_t prev_slot = out->slot;
  if (held) rowfix_vouch(held.frame());
  held.release();
  out->frame = nullptr;
  out->piece = nullptr;
  write_rest(ts, layout, values, end, prev_page, prev_slot, heads.get());
  return now != nullptr;
}

// Writes the values from `end` on into continuation pieces after the piece (prev_page,
// prev_slot), which must be continued.
void write_rest(TableStorage* ts, const RowLayout* layout, ExprNode* const* values, uint32_t end, uint32_t prev_page,
                uint8_t prev_slot, const LongHead* heads) {
  RowStoreDb* db = ts->db;
  const uint32_t largest = db->largest_piece;
  uint32_t payload = 0;
  PageWriteGuard held;
  PageChain* more = db->wide_table_ids ? &ts->overflow : &ts->primary;
  while (end < layout->column_count) {
    uint32_t from = end;
    payload = 0;
    end = fit_values(layout, values, from, largest, &payload);
    if (end == from) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "no value fits a piece");
    uint16_t f = static_cast<uint16_t>(PIECE_CONTINUATION | (end < layout->column_count ? PIECE_CONTINUED : 0));
    RowLocator piece;
    rowpg_place_piece(&piece, &held, ts, layout, more, f, payload);
    write_values(layout, values, from, end, piece_payload(piece.piece), payload, heads);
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

// The row reader's position: the fixed piece and its payload bounds. Every piece is fixed as
// a link: the locator and the pieces' links come from the file.
using ReadCursor = RowPieceCursor<PageReadGuard, rowfix_read_linked>;

// System tables whose later columns were added by newer formats: a row that ends before
// such a column reads it as NULL.
bool column_may_be_missing(const RowLayout* layout, const RowStoreDb* db, uint32_t column) {
  if (layout->table_id == 1) return column >= (db->wide_table_ids ? 15u : 11u);
  if (layout->table_id == 2) return column >= (db->saved_autonumber ? 15u : 14u);
  return false;
}

}  // namespace

namespace {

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
  bool long_values = false;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    const RowColumn& c = layout->columns[i];
    n += c.nullable;
    if (c.fixed_size == 0 && c.type != nullptr && c.type->has_class(TYPE_CLASS_STRING) &&
        (c.type->has_class(TYPE_CLASS_LONG) || c.param > STR_SHORT_MAX))
      long_values = true;
  }
  layout->nullable_count = n;
  layout->long_values = long_values;
}

void rowpg_insert(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
                  PageHandle* suggested) {
  const RowCountChange counts{1, 1, 1};
  if (!write_row(out, ts, layout, values, 0, suggested, &counts)) {
    QueueLockGuard g(&ts->lock);
    rowpg_apply_counts_locked(ts, counts);
  }
  ts->insert_counter.fetch_add(1, std::memory_order_relaxed);
}

void rowpg_append_end(RowAppendRun* run) {
  if (!run->page) return;
  rowfix_vouch(run->page.frame());
  run->page.release();
  run->filled = 0;
}

void rowpg_append(RowLocator* out, RowAppendRun* run, TableStorage* ts, const RowLayout* layout,
                  ExprNode* const* values) {
  const RowCountChange counts{1, 1, 1};
  RowStoreDb* db = ts->db;
  if (!layout->long_values && run->page) {
    const uint32_t bitmap = bitmap_bytes(layout);
    uint32_t payload = bitmap;
    const uint32_t end = bitmap <= db->largest_piece ? fit_values(layout, values, 0, db->largest_piece, &payload) : 0;
    uint8_t* page = run->page.data();
    const uint32_t size = rowpg_piece_size(payload, 0);
    const int32_t need = static_cast<int32_t>(size + 2);
    const int32_t free = static_cast<int32_t>(rowpg_free_space(page));
    // As the hint search chooses a page: room for the piece and its slot above the reserve.
    const bool fits = end == layout->column_count && size <= PIECE_LENGTH_MASK && free >= need &&
                      (static_cast<uint32_t>(free) >= db->usable || free - need >= static_cast<int32_t>(ts->primary.reserve));
    const uint8_t slot = fits ? rowpg_take_free_slot_after(page, size, &run->filled) : ROW_SLOT_NONE;
    if (slot != ROW_SLOT_NONE) {
      out->page = run->page.page();
      out->slot = slot;
      uint8_t* piece = rowpg_put_piece(page, slot, static_cast<uint16_t>(size));
      rowpg_hint_update(ts, &ts->primary, out->page, rowpg_free_space(page), &counts);
      uint8_t* at = piece_payload(piece);
      write_null_bitmap(layout, values, at);
      write_values(layout, values, 0, end, at + bitmap, payload - bitmap, nullptr);
      out->frame = nullptr;
      out->piece = nullptr;
      ts->insert_counter.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // The held page is let go first: the placement below may fix it.
  rowpg_append_end(run);
  out->clear();
  rowpg_insert(out, ts, layout, values, nullptr);
  if (out->is_none() || layout->long_values) return;
  run->page = rowfix_update(db, out->page);
  run->filled = 0;
}

void rowpg_insert_hidden(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
                         PageHandle* suggested) {
  const RowCountChange counts{0, 1, 0};
  if (write_row(out, ts, layout, values, PIECE_DELETED | PIECE_HIDDEN, suggested, &counts)) return;
  QueueLockGuard g(&ts->lock);
  rowpg_apply_counts_locked(ts, counts);
}

namespace {
// How a row read goes: into nodes, or only walking the row (and, with `chains_too`, every
// long value's chain) to find whether it holds together.
enum class RowReadMode { values, walk, walk_chains };
// 0 when the row was read; else the page where its bytes did not hold its values (nothing
// reported yet).
uint32_t read_row_into(const RowLocator* row, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest,
                       std::vector<std::pair<uint32_t, uint8_t>>* chains, RowReadMode mode);
}  // namespace

bool rowfix_row_readable(const RowLocator* row, const TableStorage* ts, const RowLayout* layout) {
  std::vector<ExprNode*> none(layout->column_count, nullptr);
  return read_row_into(row, ts, layout, none.data(), nullptr, RowReadMode::walk) == 0;
}

uint32_t rowpg_read_row(const RowLocator* row, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest) {
  // A long value's damaged chain is reported by its read; other damage here.
  const uint32_t bad = read_row_into(row, ts, layout, dest, nullptr, RowReadMode::values);
  if (bad == 0) return 0;
  if (bad != UINT32_MAX) rowfix_report_damaged(ts->db, layout, bad);
  return ERR_TEXT_GENERATION;
}

uint32_t rowpg_read_row_unreported(const RowLocator* row, const TableStorage* ts, const RowLayout* layout,
                                   ExprNode* const* dest) {
  return read_row_into(row, ts, layout, dest, nullptr, RowReadMode::values);
}

uint32_t rowpg_row_long_chains(const RowLocator* row, const TableStorage* ts, const RowLayout* layout,
                               std::vector<std::pair<uint32_t, uint8_t>>* chains) {
  std::vector<ExprNode*> none(layout->column_count, nullptr);
  const uint32_t bad = read_row_into(row, ts, layout, none.data(), chains, RowReadMode::walk);
  if (bad == 0) return 0;
  rowfix_report_damaged(ts->db, layout, bad);
  return ERR_TEXT_GENERATION;
}

namespace {

// A copy of a row's only piece, read as the cursor reads a fixed one: there is no next
// piece, and nothing is fixed or let go.
struct CopiedPiece {
  struct Page {
    uint32_t number = 0;
    uint32_t page() const { return number; }
  };
  Page page;
  uint8_t* pos = nullptr;
  uint8_t* end = nullptr;
  uint32_t damaged_page = 0;
  bool next_piece(uint32_t) { return false; }
  bool damaged() const { return false; }
  void release() {}
};

// The values of the row whose first piece the cursor stands on (past a stub), from its null
// bitmap on: 0, or the page where its bytes did not hold its values (not reported), or
// UINT32_MAX when a long value's read reported its chain's damage.
template <class Cursor>
uint32_t read_values(Cursor& c, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest,
                     std::vector<std::pair<uint32_t, uint8_t>>* chains, RowReadMode mode) {
  const uint32_t bitmap_length = bitmap_bytes(layout);
  if (static_cast<uint32_t>(c.end - c.pos) < bitmap_length) return c.page.page();
  BitmapCopy copy(bitmap_length);
  uint8_t* bitmap = copy.data();
  std::memcpy(bitmap, c.pos, bitmap_length);
  c.pos += bitmap_length;
  RowStream s(layout, ts->db);
  s.storage = const_cast<TableStorage*>(ts);
  s.chains = chains;
  // Long values' chains are walked once the row's pieces are let go: a chain piece may lie
  // on a page the cursor holds (a temporary page is held exclusively).
  s.walk_chains = false;
  struct ChainToWalk {
    uint32_t page;
    uint8_t slot;
    uint32_t bytes;
  };
  std::vector<ChainToWalk> to_walk;
  std::vector<uint32_t> long_columns;  // columns whose value was read from a long-value field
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
      if (c.damaged()) return c.damaged_page;
      if (!column_may_be_missing(layout, ts->db, i)) return c.page.page();
      present = false;
    }
    if (!present) {
      if (node != nullptr) node->flags |= EXPR_NULL | EXPR_EVALUATED;
      continue;
    }
    s.data = c.pos;
    uint32_t size = col.fixed_size != 0 ? col.fixed_size : col.type->skip_row(&s, col.param);
    if (size == 0 || size > static_cast<uint32_t>(c.end - c.pos)) return c.page.page();
    const bool long_field = col.fixed_size == 0 && size == ROW_LONG_REFERENCE_SIZE && c.pos[0] == 255;
    if (mode == RowReadMode::walk_chains && long_field) {
      ChainToWalk w;
      if (!lv_field_marks(c.pos, &w.page, &w.slot, &w.bytes)) return c.page.page();
      to_walk.push_back(w);
    }
    if (node != nullptr) {
      if ((node->flags & (EXPR_NULL | EXPR_EVALUATED)) != EXPR_NULL) fatal_internal_error(CHECK_ROWPG_VALUE_STATE);
      node->flags &= ~EXPR_NULL;
      col.type->read_row(node, &s);
      if (s.damaged) {
        // The field's read left the node NULL and reported the damage.
        node->flags |= EXPR_NULL | EXPR_EVALUATED;
        return UINT32_MAX;
      }
      node->flags |= EXPR_EVALUATED;
      if (long_field) long_columns.push_back(i);
    }
    c.pos += size;
  }
  c.release();
  for (const ChainToWalk& w : to_walk) {
    if (!lv_chain_sound(const_cast<TableStorage*>(ts), layout, w.page, w.slot, w.bytes)) return UINT32_MAX;
  }
  // Only a value read from a long-value field holds a stored long value to walk; other
  // columns' nodes hold no value buffer at all.
  for (uint32_t i : long_columns) {
    ExprNode* node = dest[i];
    if (lv_value_chain_sound(node)) continue;
    layout->columns[i].type->release_value(node);
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return UINT32_MAX;
  }
  return 0;
}

uint32_t read_row_into(const RowLocator* row, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest,
                       std::vector<std::pair<uint32_t, uint8_t>>* chains, RowReadMode mode) {
  ReadCursor c(ts->db);
  c.owner = page_owner_encode(layout->table_id);
  c.check_owner = true;
  if (!c.fix(row->page, row->slot, false)) return c.damaged_page;
  // A forwarding stub: the row starts in the piece it names.
  if ((c.word & PIECE_LENGTH_MASK) == ROW_STUB_LENGTH && (c.word & PIECE_CONTINUED) && c.pos == c.end) {
    uint8_t* p = c.end - ROW_STUB_LENGTH;
    uint32_t page = piece_next_page(p);
    uint8_t slot = piece_next_slot(p);
    const uint32_t stub = c.page.page();
    c.release();
    if (page == 0 || slot == ROW_SLOT_NONE) return stub;
    if (!c.fix(page, slot, true)) return c.damaged_page;
  }
  return read_values(c, ts, layout, dest, chains, mode);
}

}  // namespace

uint32_t rowpg_read_row_copy(const uint8_t* piece, uint32_t length, uint32_t page, const TableStorage* ts,
                            const RowLayout* layout, ExprNode* const* dest) {
  // Only a whole row in one piece, of a table without long values: anything else is read
  // from its pages.
  if (layout->long_values || length < PIECE_HEADER_SIZE || length != piece_length(piece) ||
      piece_has(piece, PIECE_CONTINUED | PIECE_CONTINUATION | PIECE_HIDDEN))
    return page;
  CopiedPiece c;
  c.page.number = page;
  c.pos = const_cast<uint8_t*>(piece) + piece_payload_offset(piece);
  c.end = const_cast<uint8_t*>(piece) + length;
  return read_values(c, ts, layout, dest, nullptr, RowReadMode::values);
}

void rowpg_remove_pieces(const RowLocator* row, TableStorage* ts, const RowLayout* layout, bool count) {
  remove_piece_chain(ts, layout, row->page, row->slot, true, count);
}

void rowpg_remove_continuations(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot) {
  remove_piece_chain(ts, layout, page, slot, false, false);
}

namespace {

// Removes the pieces from (page, slot) on; `first`: the piece is a record's first piece.
void remove_piece_chain(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot, bool first,
                        bool count) {
  RowStoreDb* db = ts->db;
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

}  // namespace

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
  if (!c.fix(row->page, row->slot, false)) {
    if (pieces != nullptr) *pieces = 0;
    return 0;
  }
  uint32_t total = static_cast<uint32_t>(c.end - c.pos);
  uint32_t n = 1;
  while (c.next_piece(1u << 20)) {
    total += static_cast<uint32_t>(c.end - c.pos);
    ++n;
  }
  if (pieces != nullptr) *pieces = n;
  return total;
}

void rowpg_rewrite_row(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  RowStoreDb* db = ts->db;
  const uint32_t largest = db->largest_piece;
  const uint32_t bitmap = bitmap_bytes(layout);
  if (bitmap > largest) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "null bitmap longer than a piece");
  uint32_t payload = bitmap;
  const uint32_t end = fit_values(layout, values, 0, largest, &payload);
  const uint16_t more = end < layout->column_count ? PIECE_CONTINUED : 0;
  LongHeads heads(ts, layout, values);

  PageWriteGuard f = rowfix_update(db, row->page);
  uint8_t* page = f.data();
  uint8_t* p = rowfix_piece_at(page, row->slot);
  const uint16_t word = piece_word(p);
  if (word & PIECE_CONTINUATION) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "rewrite of a continuation piece");
  const uint16_t keep = word & (PIECE_DELETED | PIECE_HIDDEN);
  const uint32_t old_length = word & PIECE_LENGTH_MASK;
  uint32_t old_next_page = 0;
  uint8_t old_next_slot = ROW_SLOT_NONE;
  if (word & PIECE_CONTINUED) {
    old_next_page = piece_next_page(p);
    old_next_slot = piece_next_slot(p);
  }
  const uint16_t flags = static_cast<uint16_t>(keep | more);
  const uint32_t size = rowpg_piece_size(payload, flags);
  const uint32_t at = rowpg_slot_offset(page, row->slot) + PIECE_HEADER_SIZE;
  PageChain* chain = tstore_chain_of(ts, page);
  if (size <= old_length + rowpg_free_space(page)) {
    // The row fits its first page: the piece keeps its end and its start moves.
    rowpg_compact(page, at, static_cast<int32_t>(old_length) - static_cast<int32_t>(size));
    p = rowfix_piece_at(page, row->slot);
    le16_put(p, static_cast<uint16_t>(flags | size));
    if (more) piece_set_next(p, 0, ROW_SLOT_NONE);
    uint8_t* out = p + piece_payload_offset(p);
    write_null_bitmap(layout, values, out);
    uint32_t written = write_values(layout, values, 0, end, out + bitmap, payload - bitmap, heads.get());
    // A short last piece keeps the minimum payload of every piece: zero the padding.
    if (bitmap + written < size - piece_payload_offset(p))
      std::memset(out + bitmap + written, 0, size - piece_payload_offset(p) - bitmap - written);
    rowpg_hint_update(ts, chain, row->page, rowpg_free_space(page));
    // The page was checked when fixed and changed only by the compaction and the piece
    // written inside its place: the next fix need not walk it again.
    rowfix_vouch(f.frame());
    f.release();
    if (old_next_page != 0) rowpg_remove_continuations(ts, layout, old_next_page, old_next_slot);
    if (more) write_rest(ts, layout, values, end, row->page, row->slot, heads.get());
    QueueLockGuard g(&ts->lock);
    ts->counters_changed = 1;
    return;
  }
  // The row no longer fits: its first piece becomes a forwarding stub in the last 7 bytes
  // of its place, so the locator stays, and the row starts anew in the overflow chain.
  if (old_length < ROW_STUB_LENGTH) fatal_internal_error(CHECK_ROWPG_STUB_TOO_SHORT, "piece shorter than a stub");
  rowpg_compact(page, at, static_cast<int32_t>(old_length - ROW_STUB_LENGTH));
  p = rowfix_piece_at(page, row->slot);
  le16_put(p, static_cast<uint16_t>(keep | ROW_STUB_WORD));
  piece_set_next(p, 0, ROW_SLOT_NONE);
  rowpg_hint_update(ts, chain, row->page, rowpg_free_space(page));
  f.release();
  if (old_next_page != 0) rowpg_remove_continuations(ts, layout, old_next_page, old_next_slot);
  RowLocator data;
  PageWriteGuard held;
  PageChain* target = db->wide_table_ids ? &ts->overflow : &ts->primary;
  rowpg_place_piece(&data, &held, ts, layout, target, static_cast<uint16_t>(PIECE_CONTINUATION | more), payload);
  uint8_t* out = piece_payload(data.piece);
  write_null_bitmap(layout, values, out);
  write_values(layout, values, 0, end, out + bitmap, payload - bitmap, heads.get());
  held.release();
  {
    PageWriteGuard sf = rowfix_update(db, row->page);
    uint8_t* stub = rowfix_piece_at(sf.data(), row->slot);
    if (!piece_is_stub(stub)) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "forwarding stub lost");
    piece_set_next(stub, data.page, data.slot);
  }
  if (more) write_rest(ts, layout, values, end, data.page, data.slot, heads.get());
  QueueLockGuard g(&ts->lock);
  ts->counters_changed = 1;
}

uint32_t rowpg_first_data_piece(const RowLocator* row, const TableStorage* ts, uint32_t* page, uint8_t* slot) {
  PageReadGuard f = rowfix_read(ts->db, row->page);
  const uint8_t* p = rowfix_piece_at(f.data(), row->slot);
  *page = row->page;
  *slot = row->slot;
  if (piece_is_stub(p) && !piece_has(p, PIECE_CONTINUATION)) {
    *page = piece_next_page(p);
    *slot = piece_next_slot(p);
    if (*page == 0 || *slot == ROW_SLOT_NONE) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "stub without target");
    return 1;
  }
  return 0;
}

// The message of a damaged row page: %1 the table, %2 the page.
constexpr uint32_t MSG_ROW_PAGE_DAMAGED = 9623;

namespace {

uint32_t report_damaged_named(const RowStoreDb* db, const char* name, uint32_t table_id, uint32_t page) {
  if (db != nullptr) dbf_mark_damaged(db->cache_number, page);
  char number[16];
  std::snprintf(number, sizeof number, "%u", page);
  char table[16];
  if (name == nullptr) {
    std::snprintf(table, sizeof table, "%u", unsigned(table_id));
    name = table;
  }
  char text[256];
  msg_format(MSG_ROW_PAGE_DAMAGED, text, sizeof text, name, number);
  err_set1(ERR_TEXT_GENERATION, text);
  return ERR_TEXT_GENERATION;
}

}  // namespace

uint32_t rowfix_report_damaged(const RowStoreDb* db, const RowLayout* layout, uint32_t page) {
  return report_damaged_named(db, layout != nullptr ? layout->name : nullptr, layout != nullptr ? layout->table_id : 0,
                              page);
}

uint32_t rowfix_report_damaged_owner(const RowStoreDb* db, uint32_t owner, uint32_t page) {
  return report_damaged_named(db, nullptr, owner, page);
}

namespace {

// The page where a row's pieces stop holding together (0 when they do): each on a sound
// page of the table, reached through links, the first not a continuation and the others
// continuations, within the most pieces a row may have.
uint32_t row_pieces_damage(const RowLocator* row, const TableStorage* ts, const RowLayout* layout) {
  const uint16_t owner = page_owner_encode(layout->table_id);
  uint32_t page = row->page;
  uint8_t slot = row->slot;
  // Pieces a row may have after its first: one per column and a stub's target.
  const uint32_t most_hops = layout->column_count + 2;
  for (uint32_t hops = 0;; ++hops) {
    if (page == 0 || slot == ROW_SLOT_NONE || hops > most_hops) return page != 0 ? page : row->page;
    PageReadGuard g = rowfix_read_linked(ts->db, page);
    if (!g || page_owner(g.data()) != owner) return page;
    const uint8_t* d = g.data();
    if (slot >= rowpg_slot_count(d) || rowpg_slot_offset(d, slot) == 0) return page;
    const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(d), slot);
    if (piece_has(p, PIECE_CONTINUATION) != (hops != 0)) return page;
    if (!piece_has(p, PIECE_CONTINUED)) return 0;
    page = piece_next_page(p);
    slot = piece_next_slot(p);
  }
}

}  // namespace

bool rowfix_row_sound(const RowLocator* row, const TableStorage* ts, const RowLayout* layout) {
  return row_pieces_damage(row, ts, layout) == 0 && rowfix_row_readable(row, ts, layout);
}

uint32_t rowfix_read_sound_column(const RowLocator* row, const TableStorage* ts, const RowLayout* layout,
                                  uint32_t column, ExprNode* node) {
  if (column >= layout->column_count) return ERR_TEXT_GENERATION;
  if (row_pieces_damage(row, ts, layout) != 0) {
    rowfix_report_damaged(ts->db, layout, row->page);
    return ERR_TEXT_GENERATION;
  }
  // The values read walks every column's place as the readability walk does; only the
  // one column gets a node. Most tables have few columns: their list stays on the stack.
  constexpr uint32_t kOnStack = 32;
  ExprNode* on_stack[kOnStack];
  std::vector<ExprNode*> on_heap;
  ExprNode** dest = on_stack;
  if (layout->column_count > kOnStack) {
    on_heap.assign(layout->column_count, nullptr);
    dest = on_heap.data();
  } else {
    std::fill_n(on_stack, layout->column_count, nullptr);
  }
  dest[column] = node;
  const uint32_t bad = read_row_into(row, ts, layout, dest, nullptr, RowReadMode::values);
  if (bad == 0) return 0;
  if ((node->flags & EXPR_NULL) == 0) {
    layout->columns[column].type->release_value(node);
    node->flags |= EXPR_NULL;
  }
  if (bad != UINT32_MAX) rowfix_report_damaged(ts->db, layout, row->page);
  return ERR_TEXT_GENERATION;
}

uint32_t rowpg_check_row(const RowLocator* row, const TableStorage* ts, const RowLayout* layout) {
  std::vector<ExprNode*> none(layout->column_count, nullptr);
  uint32_t bad = row_pieces_damage(row, ts, layout);
  if (bad == 0) bad = read_row_into(row, ts, layout, none.data(), nullptr, RowReadMode::walk_chains);
  if (bad == 0) return 0;
  if (bad != UINT32_MAX) rowfix_report_damaged(ts->db, layout, bad);
  return ERR_TEXT_GENERATION;
}
