// Fuzz target: one page of a real stored table (or of its file's free list) replaced
// (fuzz_stored_table.h). Input:
//   byte 0      the check's mode (bits 0-1: rows, indexes, rows and indexes) and the keys
//               probed and changed (bits 2-7)
//   bytes 1-2   the page replaced (little-endian): a page of the table (a row or an index
//               page) or a free-list page of its file, else such a page at that number
//               modulo their count (bitmaps and the journal are not among them)
//   then        the page's bytes as the cache holds it, laid over the page as written
//               (missing bytes keep the written ones), its page number word included:
//               a page holding another page's image is refused by every fix of it, plain
//               or through a link. The file's free-list pages are among the pages
//               replaced: the rolled-back insert may allocate from list A.
// The table check runs first, in the chosen mode, then with rows and indexes: a damaged
// page is refused with the check's error, never with a stop of the server or a read of
// freed or foreign memory. A table both checks pass is then scanned, probed through both
// indexes and changed (an insert, an update and a delete) by a transaction that is rolled
// back; none of that may stop, and afterwards the check still passes (the rollback put the
// table back as it was). A table the check refuses is still walked by a scan's moves in
// both directions (no values read), probed through both indexes, and given an index entry
// inserted and removed in each index (which fix the pages of the descent for update): each
// answers or ends with an error, never a stop; so does a transaction that inserts, updates
// and deletes there and is rolled back. The table is thrown away afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/index_scan.h"
#include "access/stored_table.h"
#include "catalog/table_rollback.h"
#include "fuzz_stored_table.h"
#include "runtime/error_state.h"
#include "txn/undo_log.h"

namespace {

constexpr int kModes[] = {TCHK_MODE_ROWS, TCHK_MODE_INDEXES, TCHK_MODE_ROWS_AND_INDEXES, TCHK_MODE_ROWS_AND_INDEXES};

// The check's answer: a finding comes with the task's error, no finding without one (a
// repaired row count is a notice, not an error).
bool checked(fuzz_table::Table& t, int mode) {
  const int finding = t.check(mode);
  if (finding != TCHK_OK) {
    FUZZ_CHECK(err_current_number() != ERR_SUCCESS, "a finding of the table check without an error");
  }
  err_clear();
  return finding == TCHK_OK;
}

// Row k's key in index 0 (the INT key) or 1 (the BINARY column), in `key` (one node).
void key_of(int index, int32_t k, row_test::RowNodes& key, std::string* bin) {
  if (index == 0) {
    key[0].type.descriptor = type_descriptor_for(TYPE_INT);
    type_descriptor_for(TYPE_INT)->set_int(&key[0], k);
    return;
  }
  key[0].type.descriptor = type_descriptor_for(TYPE_BINARY);
  key[0].type.param = fuzz_table::kBinWidth;
  *bin = fuzz_table::wide_text(k % 37, 40 + (k % 37) * 2, 'A');
  val_set_bytes(&key[0], bin->data(), static_cast<uint32_t>(bin->size()));
}

// Removes row k's entry (the row the key index names) from index i and enters it again.
void change_entry(fuzz_table::Table& t, int i, int32_t k) {
  BtreeRowId row{};
  {
    row_test::RowNodes key(1);
    std::string bin;
    key_of(0, k, key, &bin);
    ExprNode* values[1] = {&key[0]};
    if (istore_lookup_row(t.index(0), values, 1, &row) != 1) return;
  }
  row_test::RowNodes key(1);
  std::string bin;
  key_of(i, k, key, &bin);
  ExprNode* values[1] = {&key[0]};
  IndexSearchKey search;
  ikey_init_from_values(&search, t.index(i), values, 1, false);
  BtreeIndex* failed = nullptr;
  if (btree_delete_entry(t.index(i), &search, row, &failed) == STAB_OK) {
    err_clear();
    ikey_init_from_values(&search, t.index(i), values, 1, false);
    (void)btree_insert_entry(t.index(i), &search, row);
  }
  if (!bin.empty()) val_drop_owned(&key[0]);
  err_clear();
}

// A transaction that inserts, updates and deletes, rolled back; on a damaged table each
// step answers or ends with an error.
void rolled_back_changes(fuzz_table::Table& t, uint8_t choice) {
  txntest::MemUndoPages pages(1024);
  TableUndoActions actions(t.tables());
  UndoLog undo(&pages, &actions, 1, false, true);
  {
    TableRowAccess c(t.ref(), &undo);
    fuzz_table::set_wide_row(&c, 3 * fuzz_table::kRows + 1, choice & 3);
    (void)c.insert();
    err_clear();
  }
  {
    // Grows the row (its page may have to forward it) or shrinks it back.
    TableRowAccess c(t.ref(), &undo);
    const int32_t k = 3 * ((choice >> 2) + 1);
    if (fuzz_table::Table::find(&c, k) == 1) {
      fuzz_table::set_wide_row(&c, k, 1 + choice % 3, false);
      (void)c.update();
    }
    err_clear();
  }
  {
    TableRowAccess c(t.ref(), &undo);
    if (fuzz_table::Table::find(&c, 3 * ((choice >> 2) + 2)) == 1) (void)c.remove();
    err_clear();
  }
  undo.roll_back_all();
  err_clear();
  FUZZ_CHECK(pages.live() == 0, "the rolled-back transaction kept undo pages");
}

void use_damaged_table(fuzz_table::Table& t, uint8_t choice, uint32_t page, const std::vector<uint8_t>& image) {
  // This harness runs no page transfers, so a scan's read-ahead must find every page in the
  // cache: the file's pages are read, and the replaced page, when its read was refused, is
  // laid into its frame as the input has it (its bytes are then refused by the readers'
  // checks instead of the read's).
  PageCache* cache = page_cache();
  for (uint32_t p = 1; p < t.file_pages(); ++p) (void)cache->fix_read_linked(store_test::DB, p);
  if (!cache->fix_read_linked(store_test::DB, page)) {
    CacheFrame* f = cache->fix_no_read(store_test::DB, page);
    std::memcpy(f->data, image.data(), store_test::PAGE);
    cache->unfix(f);
  }
  err_clear();
  for (bool forward : {true, false}) {
    RowLock lock{}, spare{};
    StabInstance inst;
    stab_init(&inst, t.storage(), t.layout(), 7, &lock, &spare);
    uint64_t moves = 0;
    uint32_t r = forward ? stab_first(&inst) : stab_last(&inst);
    for (; r == 1 && moves < 4 * fuzz_table::kRows; r = forward ? stab_next(&inst) : stab_prior(&inst)) ++moves;
    FUZZ_CHECK(r <= 1 || err_current_number() == r, "a scan of a damaged table ended with an error it did not record");
    stab_drop_access_method(&inst);
    err_clear();
  }
  for (int i = 0; i < 2; ++i) change_entry(t, i, 3 * (choice % 64));
  // The chains' ends read as opening a table reads them, then changes that are rolled back.
  t.rebuild_hints();
  err_clear();
  rolled_back_changes(t, choice);
}

void use_table(fuzz_table::Table& t, uint8_t choice) {
  t.rebuild_hints();
  err_clear();
  // A scan of every row through a cursor without conditions.
  uint64_t scanned = 0;
  {
    TableRowAccess c(t.ref(), nullptr);
    for (uint32_t r; (r = c.fetch_next()) == 1;) {
      if (++scanned > 4 * fuzz_table::kRows) break;
    }
  }
  err_clear();
  // Probes of both indexes: keys that are there, that were deleted and that never were.
  for (int32_t k : {0, 3 * (choice % 64), 3 * 11, 3 * fuzz_table::kRows - 3, 3 * fuzz_table::kRows, 1}) {
    TableRowAccess c(t.ref(), nullptr);
    (void)fuzz_table::Table::find(&c, k);
    err_clear();
    row_test::RowNodes key(2);
    key[0].type.descriptor = type_descriptor_for(TYPE_INT);
    type_descriptor_for(TYPE_INT)->set_int(&key[0], k);
    key[1].type.descriptor = type_descriptor_for(TYPE_BINARY);
    key[1].type.param = fuzz_table::kBinWidth;
    const std::string bin = fuzz_table::wide_text(k % 37, 40 + (k % 37) * 2, 'A');
    val_set_bytes(&key[1], bin.data(), static_cast<uint32_t>(bin.size()));
    ExprNode* by_key[1] = {&key[0]};
    ExprNode* by_bin[1] = {&key[1]};
    BtreeRowId row{};
    (void)istore_lookup_row(t.index(1), by_bin, 1, &row);
    (void)istore_lookup_row(t.index(0), by_key, 1, &row);
    val_drop_owned(&key[1]);
    err_clear();
  }
  rolled_back_changes(t, choice);
  FUZZ_CHECK(checked(t, TCHK_MODE_ROWS_AND_INDEXES), "the table check refuses the table after a rollback");
}

void one_input(const uint8_t* data, size_t size) {
  if (size < 3) return;
  fuzz_table::on_table_task(0, [&](fuzz_table::Harness* h) {
    fuzz_table::Table& t = h->table;
    std::vector<uint8_t> bytes = t.image();
    const PageTransform plain{store_test::PAGE, nullptr, 0, false};
    // The table's pages (row and index pages) of the file as written.
    static const std::vector<uint32_t> table_pages = [&] {
      std::vector<uint32_t> out;
      for (uint32_t page = 1; page < t.file_pages(); ++page) {
        std::vector<uint8_t> held(bytes.begin() + static_cast<long>(page) * store_test::PAGE,
                                  bytes.begin() + static_cast<long>(page + 1) * store_test::PAGE);
        page_transform_after_read(plain, held.data(), page);
        const uint16_t type = page_type(held.data());
        if ((type == PAGE_TYPE_ROW || type == PAGE_TYPE_INDEX) && page_owner(held.data()) == page_owner_encode(txntest::kTable))
          out.push_back(page);
        // The file's free-list pages (a count: bare new pages have none): the next
        // allocation reads list A's.
        if (type == PAGE_TYPE_FREE_LIST && page_count(held.data()) != 0) out.push_back(page);
      }
      return out;
    }();
    FUZZ_CHECK(!table_pages.empty(), "the table has no pages");
    uint32_t page = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8;
    if (!std::binary_search(table_pages.begin(), table_pages.end(), page)) page = table_pages[page % table_pages.size()];
    // The page as the cache holds it: the file's form has its first and last six bytes
    // exchanged.
    uint8_t* p = bytes.data() + static_cast<size_t>(page) * store_test::PAGE;
    std::vector<uint8_t> image(p, p + store_test::PAGE);
    page_transform_after_read(plain, image.data(), page);
    const size_t take = std::min<size_t>(size - 3, store_test::PAGE);
    std::memcpy(image.data(), data + 3, take);
    // The file's form without the write's check: pages whose counts fail it are what the
    // cache's read must refuse without a stop.
    std::memcpy(p, image.data(), store_test::PAGE);
    std::swap_ranges(p, p + PAGE_SWAP_BYTES, p + store_test::PAGE - PAGE_SWAP_BYTES);
    t.open_over(bytes);
    const uint8_t choice = data[0];
    const int mode = kModes[choice & 3];
    if (checked(t, mode) && (mode == TCHK_MODE_ROWS_AND_INDEXES || checked(t, TCHK_MODE_ROWS_AND_INDEXES)))
      use_table(t, choice >> 2);
    else
      use_damaged_table(t, choice >> 2, page, image);
    t.drop();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  one_input(data, size);
  return 0;
}
