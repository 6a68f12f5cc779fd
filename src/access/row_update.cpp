// Row updates, delete marks and truncation. An update changes the assigned values where
// they lie when each keeps its stored size and NULL-ness; otherwise the row is rebuilt
// from its old values and the new ones and rewritten, keeping its locator (through a
// forwarding stub when it no longer fits its page). Delete marks and unmarks change the
// row counts and counters under the table lock; a truncate gives the table's pages back.
// Nothing here writes log or undo records: the callers order those around these calls.
#include <cstring>
#include <utility>
#include <vector>

#include "access/long_value.h"
#include "access/btree_handle_visitors.h"
#include "access/row_fix_internal.h"
#include "access/row_stream.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "cache/page_bitmap.h"
#include "runtime/bitsets.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

inline bool is_null(const ExprNode* n) { return n == nullptr || (n->flags & EXPR_NULL) != 0; }
inline bool is_assigned(const ExprNode* n) { return n != nullptr && (n->flags & EXPR_CHANGED) != 0; }

// The update's walk over a row's pieces with update fixes. The caller found the row sound
// (rowpg_check_row) under its lock, so a piece that does not hold now is no file damage.
using WriteCursor = RowPieceCursor<PageWriteGuard, rowfix_update>;

[[noreturn]] void changed_under_lock(const char* what) { fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, what); }

// Value nodes of a whole row, in heap blocks as the engine's nodes are.
class RowNodeSet {
 public:
  explicit RowNodeSet(const RowLayout* layout) : layout_(layout) {
    nodes_ = static_cast<ExprNode**>(heap_alloc(nullptr, HEAP_TAG_EXPR_NODE, sizeof(ExprNode*) * (layout->column_count + 1)));
    if (nodes_ == nullptr) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "no memory for a row's nodes");
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      ExprNode* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
      if (n == nullptr) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "no memory for a row's nodes");
      std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
      n->type.descriptor = layout->columns[i].type;
      n->type.param = layout->columns[i].param;
      n->flags = EXPR_NULL;
      nodes_[i] = n;
    }
  }
  ~RowNodeSet() {
    for (uint32_t i = 0; i < layout_->column_count; ++i) {
      ExprNode* n = nodes_[i];
      if (!(n->flags & EXPR_NULL) && n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
      heap_free(n);
    }
    heap_free(nodes_);
  }
  RowNodeSet(const RowNodeSet&) = delete;
  RowNodeSet& operator=(const RowNodeSet&) = delete;
  ExprNode** data() { return nodes_; }

 private:
  const RowLayout* layout_;
  ExprNode** nodes_ = nullptr;
};

}  // namespace

namespace {

// Walks the row's values; with `write` the assigned ones are written where they lie, else
// answers whether each assigned value keeps its stored size (and is no long value).
bool walk_assigned(TableStorage* ts, const RowLayout* layout, ExprNode* const* values, uint32_t page, uint8_t slot,
                   const uint8_t* bitmap, uint32_t bitmap_length, bool write) {
  WriteCursor c(ts->db);
  if (!c.fix_any(page, slot)) changed_under_lock("row piece lost");
  c.pos += bitmap_length;
  RowStream s;
  uint32_t bit = 0;
  const uint32_t limit = layout->column_count + 1;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    const RowColumn& col = layout->columns[i];
    bool present = true;
    if (col.nullable) {
      present = (bitmap[bit / 8] & (0x80 >> (bit % 8))) != 0;
      ++bit;
    }
    if (!present) continue;
    if (c.pos == c.end && !c.next_piece(limit)) {
      if (c.damaged()) changed_under_lock("broken piece chain");
      return false;  // a short row: rebuild it
    }
    s.data = c.pos;
    uint32_t size = col.fixed_size != 0 ? col.fixed_size : col.type->skip_row(&s, col.param);
    if (size == 0 || size > static_cast<uint32_t>(c.end - c.pos))
      fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "value beyond its piece");
    ExprNode* v = values[i];
    if (is_assigned(v)) {
      if (!write) {
        if (col.fixed_size == 0 && (size == ROW_LONG_REFERENCE_SIZE || c.pos[0] == 255)) return false;
        uint32_t planned = col.fixed_size != 0 ? col.fixed_size : col.type->stored_size(v);
        if (planned != size || planned == ROW_LONG_REFERENCE_SIZE) return false;
      } else {
        s.data = c.pos;
        if (col.type->write_row(v, &s) != size) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "value written at another size");
      }
    }
    c.pos += size;
  }
  return true;
}

}  // namespace

int rowpg_update_in_place(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  uint32_t page;
  uint8_t slot;
  rowpg_first_data_piece(row, ts, &page, &slot);
  const uint32_t bitmap_length = (layout->nullable_count + 7) / 8;
  uint8_t small[64];
  uint8_t* bitmap = bitmap_length <= sizeof small ? small : new uint8_t[bitmap_length];
  struct Free {
    uint8_t* p;
    uint8_t* s;
    ~Free() {
      if (p != s) delete[] p;
    }
  } free_bitmap{bitmap, small};
  {
    WriteCursor c(ts->db);
    if (!c.fix_any(page, slot)) changed_under_lock("row piece lost");
    if (static_cast<uint32_t>(c.end - c.pos) < bitmap_length)
      fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "null bitmap beyond its piece");
    std::memcpy(bitmap, c.pos, bitmap_length);
  }
  // Every assigned value must keep its NULL-ness (a NULL that gets a value, or a value
  // that becomes NULL, changes the row's length).
  uint32_t bit = 0;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    const RowColumn& col = layout->columns[i];
    bool present = true;
    if (col.nullable) {
      present = (bitmap[bit / 8] & (0x80 >> (bit % 8))) != 0;
      ++bit;
    }
    if (is_assigned(values[i]) && present == is_null(values[i])) return 0;
  }
  if (!walk_assigned(ts, layout, values, page, slot, bitmap, bitmap_length, false)) return 0;
  walk_assigned(ts, layout, values, page, slot, bitmap, bitmap_length, true);
  return 1;
}

void rowpg_update_rebuild(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  RowNodeSet old(layout);
  ExprNode** nodes = old.data();
  if (rowpg_read_row(row, ts, layout, nodes) != 0) changed_under_lock("row unreadable under its lock");
  // The long values of the old row: their chains go with the old row unless the new row
  // stores the same value again, which takes the chain back instead of copying it (the
  // nodes hold them, so they are only marked here).
  if (lv_row_chains_deleted(ts, layout, row) != 0) changed_under_lock("row unreadable under its lock");
  ExprNode** full = static_cast<ExprNode**>(heap_alloc(nullptr, HEAP_TAG_EXPR_NODE, sizeof(ExprNode*) * (layout->column_count + 1)));
  if (full == nullptr) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "no memory for a row's nodes");
  for (uint32_t i = 0; i < layout->column_count; ++i) full[i] = is_assigned(values[i]) ? values[i] : nodes[i];
  rowpg_rewrite_row(row, ts, layout, full);
  heap_free(full);
}

void rowpg_update(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  if (!rowpg_update_in_place(row, ts, layout, values)) rowpg_update_rebuild(row, ts, layout, values);
  QueueLockGuard g(&ts->lock);
  ++ts->change_counter;
  ts->counters_changed = 1;
}

namespace {

// Sets or clears flags of a row's first piece; answers the word before.
uint16_t change_first_word(const RowLocator* row, TableStorage* ts, uint16_t set, uint16_t clear) {
  PageWriteGuard f = rowfix_update(ts->db, row->page);
  uint8_t* p = rowfix_piece_at(f.data(), row->slot);
  uint16_t word = piece_word(p);
  if (word & PIECE_CONTINUATION) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "row id names a continuation piece");
  le16_put(p, static_cast<uint16_t>((word | set) & ~clear));
  return word;
}

}  // namespace

void rowpg_mark_deleted(const RowLocator* row, TableStorage* ts) {
  uint16_t before = change_first_word(row, ts, PIECE_DELETED, 0);
  QueueLockGuard g(&ts->lock);
  if (!(before & PIECE_DELETED) && ts->live_rows > 0) --ts->live_rows;
  ++ts->change_counter;
  ++ts->delete_counter;
  ts->counters_changed = 1;
}

void rowpg_unmark(const RowLocator* row, TableStorage* ts) {
  uint16_t before = change_first_word(row, ts, 0, PIECE_DELETED | PIECE_HIDDEN);
  {
    QueueLockGuard g(&ts->lock);
    if (before & (PIECE_DELETED | PIECE_HIDDEN)) ++ts->live_rows;
    ++ts->change_counter;
    ts->counters_changed = 1;
  }
  ts->insert_counter.fetch_add(1, std::memory_order_relaxed);
}

void rowpg_delete_row(const RowLocator* row, TableStorage* ts, const RowLayout* layout) {
  // The row's pieces go before its long values' chains. A reader without a lock (level 0)
  // takes a chain's registry entry while it holds the piece that names the chain, and the
  // removal below needs that piece's page: every reader that got that far holds its entry
  // before the chain is looked up below, which then stays (delete-pending) until the reader
  // lets it go. With the chains removed first, such a reader met a chain half removed under
  // a row still in place and reported the table damaged.
  std::vector<std::pair<uint32_t, uint8_t>> chains;
  if (layout->long_values && rowpg_row_long_chains(row, ts, layout, &chains) != 0)
    changed_under_lock("row unreadable under its lock");
  rowpg_remove_pieces(row, ts, layout, true);
  for (const auto& [page, slot] : chains) lv_chain_deleted(ts, layout, page, slot);
}

void rowpg_delete(const RowLocator* row, TableStorage* ts, const RowLayout* layout, bool keep_marked) {
  rowpg_mark_deleted(row, ts);
  if (!keep_marked) rowpg_delete_row(row, ts, layout);
}

namespace {

// Frees the pages of a chain from `page` on by their links; answers how many. The links
// come from the file: a page the linked fix refuses ends the walk there (the rest of the
// chain stays unused), with the damage reported and `*damaged` set.
int32_t free_chain_from(TableStorage* ts, const RowLayout* layout, uint32_t page, bool* damaged) {
  RowStoreDb* db = ts->db;
  int32_t freed = 0;
  while (page != 0) {
    PageWriteGuard f = rowfix_update_linked(db, page);
    if (!f || page_owner(f.data()) != page_owner_encode(layout->table_id)) {
      rowfix_report_damaged(db, layout, page);
      *damaged = true;
      return freed;
    }
    uint32_t next = page_next(f.data());
    hvis_page_gone(db->cache_number, page, 0, 0);
    DatabaseFile* file = db_file_of_page(db->cache_number, page);
    if (file == nullptr) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "page without file");
    dbf_free_page(file, std::move(f));
    ++freed;
    if (freed > (1 << 28)) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "chain without end");
    page = next;
  }
  return freed;
}

}  // namespace

void rowpg_truncate(TableStorage* ts, const RowLayout* layout, bool drop_all) {
  RowStoreDb* db = ts->db;
  uint32_t first, overflow_first;
  int32_t primary_count, overflow_count;
  {
    QueueLockGuard g(&ts->lock);
    first = ts->primary.first;
    overflow_first = ts->overflow.first;
    primary_count = ts->primary.page_count;
    overflow_count = ts->overflow.page_count;
  }
  if (first != 0) {
    if (primary_count == 0 && overflow_count == 0)
      fatal_internal_error(CHECK_ROWPG_TRUNCATE_EMPTY, "pages exist while both chains count none");
    int32_t kept = 0;
    int32_t freed = 0;
    uint32_t rest;
    if (drop_all) {
      rest = first;
    } else {
      PageWriteGuard f = rowfix_update(db, first);
      rest = page_next(f.data());
      // Scans on the page go on nowhere: the table is empty now.
      hvis_page_gone(db->cache_number, first, 0, 0);
      rowpg_format_page(f.data(), db, layout->table_id, false, 0, 0);
      kept = 1;
    }
    bool damaged = false;
    freed += free_chain_from(ts, layout, rest, &damaged);
    if (db->wide_table_ids) freed += free_chain_from(ts, layout, overflow_first, &damaged);
    if (ts->page_set != nullptr) numset_clear(ts->page_set);
    bool known = !damaged && primary_count >= 0 && (!db->wide_table_ids || overflow_count >= 0);
    int32_t expected = primary_count + (db->wide_table_ids ? overflow_count : 0);
    if (known && expected != kept + freed)
      fatal_internal_error(CHECK_ROWPG_TRUNCATE_COUNT, "freed and kept pages do not match the count");
    bool bitmap;
    {
      QueueLockGuard g(&ts->lock);
      ts->primary.first = ts->primary.last = drop_all ? 0 : first;
      ts->primary.page_count = kept;
      ts->primary.hint_count = ts->primary.spare_count = ts->primary.least_free = 0;
      uint16_t reserve = ts->overflow.reserve;
      ts->overflow = PageChain{};
      ts->overflow.reserve = reserve;
      ts->overflow.page_count = 0;
      bitmap = ts->page_bitmap != nullptr;
    }
    if (bitmap) ts->drop_page_bitmap();
  }
  if (!drop_all) rowpg_hints_rebuild(ts, layout, &ts->primary);
  QueueLockGuard g(&ts->lock);
  if (!db->wide_table_ids) ++ts->chain_change_counter;
  ++ts->change_counter;
  ++ts->delete_counter;
  ts->live_rows = 0;
  ts->stored_records = 0;
  ts->counters_changed = 1;
}

void rowpg_note_log_position(const RowLocator* row, const TableStorage* ts, uint64_t position) {
  if (row->page >= FIRST_TEMPORARY_PAGE) return;
  PageCache* cache = page_cache();
  uint32_t page;
  uint8_t slot;
  if (rowpg_first_data_piece(row, ts, &page, &slot) != 0) {
    PageReadGuard stub = rowfix_read(ts->db, row->page);
    cache->set_log_position(stub.frame(), position);
  }
  // The row was just changed (and found sound before): its pieces hold.
  RowPieceCursor<PageReadGuard, rowfix_read> c(ts->db);
  if (!c.fix_any(page, slot)) changed_under_lock("row piece lost");
  uint32_t last = 0;
  do {
    if (c.page.page() != last) cache->set_log_position(c.page.frame(), position);
    last = c.page.page();
  } while (c.next_piece(1u << 20));
  if (c.damaged()) changed_under_lock("broken piece chain");
}
