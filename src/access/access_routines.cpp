// The access methods' routines by name (access_routines.h).
#include "access/access_routines.h"

#include <cstring>
#include <vector>

#include "access/btree_page.h"
#include "access/trie_index.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"

// ---- table scans --------------------------------------------------------------------------

TableScan* tblscan_new(TableStorage* ts, const RowLayout* layout, uint32_t object_number) {
  return new TableScan(ts, layout, object_number);
}
void tblscan_destroy(TableScan* scan) { delete scan; }
uint32_t tblscan_open(TableScan* scan) { return scan->open(); }
// A table scan has no key range, so the bounds go in as null lists with zero counts, unlike
// iscan_set_bounds, which passes the caller's expressions on.
void tblscan_set_bounds(TableScan* scan) { scan->set_bounds(nullptr, 0, false, nullptr, 0); }
uint32_t tblscan_stamp(const TableScan* scan) { return scan->stamp(); }
bool tblscan_end_key(const TableScan* scan, uint32_t* page, uint8_t* slot) { return scan->end_key(page, slot); }
uint32_t tblscan_lock_mode(const TableScan* scan, bool on_row) { return scan->lock_mode(on_row); }
void tblscan_first(TableScan* scan, PageHandle* h) { scan->first(h); }
void tblscan_last(TableScan* scan, PageHandle* h) { scan->last(h); }
void tblscan_next(TableScan* scan, PageHandle* h, RowLock* lock, bool lock_end) { scan->next(h, lock, lock_end); }
void tblscan_prior(TableScan* scan, PageHandle* h, RowLock* lock, bool lock_end) { scan->prior(h, lock, lock_end); }
int tblscan_lock_current(TableScan* scan, PageHandle* h, RowLock* lock, bool lock_end) {
  return scan->lock_current(h, lock, lock_end);
}
int tblscan_check_position(TableScan* scan, PageHandle* h) { return scan->check_position(h); }
void tblscan_lock_object(TableScan* scan, RowLock* lock) { scan->lock_object(lock); }
void tblscan_count_rows(TableScan* scan, PageHandle* h, uint64_t* rows, uint64_t* pieces) {
  scan->count_rows(h, rows, pieces);
}

// ---- index scans --------------------------------------------------------------------------

IndexAccess* iscan_new(BtreeIndex* index) { return new IndexAccess(index); }
void iscan_destroy(IndexAccess* scan) { delete scan; }
// Only the lower bound carries an exclusive flag; the upper one is given by its expressions and
// their count alone.
void iscan_set_bounds(IndexAccess* scan, ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                      ExprNode* const* upper, uint32_t upper_count) {
  scan->set_bounds(lower, lower_count, lower_exclusive, upper, upper_count);
}
uint32_t iscan_open(IndexAccess* scan) { return scan->open(); }
uint32_t iscan_stamp(const IndexAccess* scan) { return scan->stamp(); }
bool iscan_end_key(const IndexAccess* scan, uint32_t* page, uint8_t* slot) { return scan->end_key(page, slot); }
uint32_t iscan_lock_mode(const IndexAccess* scan, bool on_row) { return scan->lock_mode(on_row); }
void iscan_first(IndexAccess* scan, PageHandle* h) { scan->first(h); }
void iscan_last(IndexAccess* scan, PageHandle* h) { scan->last(h); }
void iscan_next(IndexAccess* scan, PageHandle* h, RowLock* lock, bool lock_end) { scan->next(h, lock, lock_end); }
void iscan_prior(IndexAccess* scan, PageHandle* h, RowLock* lock, bool lock_end) { scan->prior(h, lock, lock_end); }
int iscan_lock_current(IndexAccess* scan, PageHandle* h, RowLock* lock, bool lock_end) {
  return scan->lock_current(h, lock, lock_end);
}
int iscan_check_position(IndexAccess* scan, PageHandle* h) { return scan->check_position(h); }
void iscan_lock_object(IndexAccess* scan, RowLock* lock) { scan->lock_object(lock); }

// ---- index storage ------------------------------------------------------------------------

int istore_lookup_and_lock(const BtreeIndex* index, ExprNode* const* values, uint32_t count, RowLock* lock) {
  BtreeRowId row{};
  const int found = istore_lookup_row(index, values, count, &row);
  // Only 1 means a row was found. Any other result goes back to the caller unchanged, and the lock
  // is left untouched.
  if (found != 1) return found;
  StabLockServices* s = stab_lock_services();
  if (s == nullptr) {
    service_unavailable("istore_lookup_and_lock");
    return BTREE_CORRUPT;
  }
  s->attach_row(lock, row.page, row.slot, false);
  return 1;
}

namespace {

// A freed index page: scans on it lose it; a page of the temporary file is uncounted.
void free_index_page(BtreeIndex* index, PageWriteGuard page) {
  // The number is read first because the guard is moved away in the last statement. The handles
  // hear of the loss while this function still holds the page, before it can be reused.
  const uint32_t number = page.page();
  if (index->handles != nullptr) index->handles->page_gone(index->database, number, 0, 0);
  dbf_free_page(db_file_of_page(index->database, number), std::move(page));
}

// A page of this index's tree below its root, checked before its children are read.
bool tree_page_sound(const BtreeIndex* index, const uint8_t* page) {
  // The mask covers the type bits and the root bit together, so a page with the right type still
  // fails if it is marked as a root. Only istore_reset's own check accepts a root.
  return btree_page_sound(page, index->page_size, index->wide) &&
         (btree_flags(page) & (BTREE_TYPE_MASK | BTREE_ROOT)) == BTREE_PAGE_TYPE;
}

// A leaf adds nothing. Otherwise the children go on the stack in order and istore_reset takes them
// from the back: with three children, number 2 is visited first.
void push_children(const uint8_t* page, std::vector<uint32_t>* pending) {
  if (btree_is_leaf(page)) return;
  const uint32_t n = btree_page_fanout(page);
  for (uint32_t i = 0; i < n; ++i) pending->push_back(btree_child_at(page, i));
}

}  // namespace

// Empties the index by walking the tree from its root with an explicit stack, freeing each page
// below it, then either frees the root or rewrites it as an empty leaf. Returns 1 on success, else
// the result of trie_reset or of the corruption report.
int istore_reset(BtreeIndex* index, uint64_t live_rows, bool drop_root) {
  // The counter moves by at least 1, even for an empty table: 500 live rows add 500, 0 rows add 1.
  // It is raised before the early return for an index without a root.
  index->changes.fetch_add(live_rows != 0 ? live_rows : 1, std::memory_order_relaxed);
  if (index->root == 0) return 1;
  if (index->trie != nullptr) return trie_reset(index->trie, drop_root);
  PageWriteGuard root = page_cache()->fix_update_linked(index->database, index->root);
  if (!root || !btree_page_sound(root.data(), index->page_size, index->wide) ||
      (btree_flags(root.data()) & (BTREE_TYPE_MASK | BTREE_ROOT)) != (BTREE_PAGE_TYPE | BTREE_ROOT)) {
    return btree_report_corrupt(index, index->root);
  }
  // Searches start at the root: holding it for update keeps them out until the tree is
  // one page again, and counts as a shape change for a writer that waited for a leaf.
  index->shape_changes.fetch_add(1, std::memory_order_acq_rel);
  std::vector<uint32_t> pending;
  push_children(root.data(), &pending);
  // Every page is freed once: a damaged link that leads back into the tree, or out of it,
  // meets a page that is no longer an index page of the tree (or was never one) and is
  // reported damaged.
  uint64_t freed = 0;
  // 2^28 is the number of page numbers one file can have, since btree_create_index puts the file
  // number above the low 28 bits. A walk that frees more than that cannot be following a real
  // tree.
  const uint64_t limit = uint64_t{1} << 28;
  while (!pending.empty()) {
    const uint32_t number = pending.back();
    pending.pop_back();
    // Tested before the page is fixed: 0 is no page, and the root is already held for update here.
    if (number == 0 || number == index->root || ++freed > limit) return btree_report_corrupt(index, number);
    PageWriteGuard page = page_cache()->fix_update_linked(index->database, number);
    // The first four bytes of a page hold its own number, so a link that lands on a page numbered
    // otherwise is caught before its children are read.
    if (!page || btree_get32(page.data()) != number || !tree_page_sound(index, page.data()))
      return btree_report_corrupt(index, number);
    // The children must be collected now, because freeing hands the guard away and the content can
    // no longer be read.
    push_children(page.data(), &pending);
    free_index_page(index, std::move(page));
  }
  if (drop_root) {
    free_index_page(index, std::move(root));
    // A root of 0 marks an index without pages; a later reset then returns 1 early.
    index->root = 0;
    return 1;
  }
  // The root becomes an empty root leaf (as a new root is made), its table field kept.
  uint8_t* d = root.data();
  root.mark_changed();
  // The root page stays, but its entries are about to vanish, so positions held on it are dropped
  // as for a freed page.
  if (index->handles != nullptr) index->handles->page_gone(index->database, index->root, 0, 0);
  // Both fields lie in the range cleared below, so they are saved first.
  const uint16_t own = btree_flags(d) & BTREE_OWN_BIT;
  const uint16_t table_field = btree_get16(d + 18);
  // Clearing starts at byte 4 to keep the page's own number; with 4096-byte pages, bytes 4 to 4095
  // become zero.
  std::memset(d + 4, 0, index->page_size - 4);
  btree_put16(d + 4, BTREE_PAGE_TYPE | BTREE_ROOT | BTREE_LEAF | own);
  btree_put16(d + 8, index->page_size - BTREE_HEADER_SIZE);
  btree_put16(d + 18, table_field);
  // With no keys stored, the first entry's key offset is the full body size, the same number just
  // written at byte 8.
  btree_entry_set_key_offset(d + BTREE_HEADER_SIZE, index->wide, index->page_size - BTREE_HEADER_SIZE);
  return 1;
}

// Returns 1 on success, also for an index without storage, whose root stays as it was; returns 0
// with the error text set on failure.
int btree_create_index(BtreeIndex* index, uint32_t file_number, bool has_storage) {
  if (!has_storage) return 1;
  // The file number fills the top four bits of a page number: file 2 starts at 0x20000000. File 16
  // would wrap round to 0, file 0's range, so numbers above 15 are turned away before the lookup.
  const uint32_t base = file_number << 28;
  const DatabaseFile* file = file_number > 15 ? nullptr : db_file_of_page(index->database, base);
  if (file == nullptr || file->os_file == nullptr || file->os_file->handle < 0) {
    err_set1(ERR_TEXT_GENERATION, "index file not open");
    return 0;
  }
  const uint32_t root = btree_create_root(index->database, index->page_size, index->wide, base, index->table_id);
  if (root == 0) {
    err_set1(ERR_TEXT_GENERATION, "index page layout");
    return 0;
  }
  index->root = root;
  return 1;
}

// ---- table storage ------------------------------------------------------------------------

TableStorage* tstore_create(void* heap, RowStoreDb* db, int32_t percent_free) {
  return TableStorage::create(heap, db, percent_free);
}

// Empties the indexes before the rows. The first index that does not return 1 ends the work with
// its result, and the row pages are then not touched.
int tstore_truncate(TableStorage* ts, const RowLayout* layout, BtreeIndex* const* indexes, uint32_t index_count,
                    bool drop_all) {
  uint64_t live;
  {
    // The lock covers only the reading of the count; it is released before the index pages are
    // walked, and each index gets the same number.
    QueueLockGuard g(&ts->lock);
    live = ts->live_rows;
  }
  for (uint32_t i = 0; i < index_count; ++i) {
    // The root is kept, so each index remains usable as an empty tree.
    const int r = istore_reset(indexes[i], live, false);
    if (r != 1) return r;
  }
  rowpg_truncate(ts, layout, drop_all);
  return 1;
}

// ---- long values --------------------------------------------------------------------------

bool lv_load(const uint8_t* field, TableStorage* ts, const RowLayout* layout, ExprNode* node) {
  return lv_read_field(field, ts, layout, node);
}

void lv_store(uint8_t* field, TableStorage* ts, const RowLayout* layout, ValueBufferCore* value) {
  uint32_t page = 0;
  uint8_t slot = 0;
  // The chain is stored first because the field records the page and slot where it begins.
  lv_store_chain(ts, layout, value, &page, &slot);
  lv_write_field(field, value, page, slot);
}

void lv_open_reader(StoredLongValue* value, ValueBufferReader* frame, uint32_t offset) {
  value->open_reader(frame, offset);
}
