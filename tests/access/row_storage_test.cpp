// Rows stored in a real database file: 100,000 rows of random widths round-trip across a
// close and reopen, pieces split only at value boundaries, removed rows' space is reused,
// chains stay linked, pages are released when emptied, and spare pages of tables that grow
// by runs are found again after a restart.
#include <algorithm>
#include <random>

#include "common/task_trace.h"
#include "access/row_stream.h"
#include "cache/cache_test_services.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "row_test_support.h"

namespace row_test {
namespace {

constexpr uint32_t COLUMNS = 48;

// Row k of a test run: most rows are small, some take several columns, a few several pages.
RowValues make_row(uint32_t k, uint32_t seed) {
  std::mt19937 rng(k * 2654435761u + seed);
  RowValues r;
  r.present.assign(COLUMNS, false);
  r.bytes.assign(COLUMNS, std::string());
  uint32_t mode = rng() % 100;
  uint32_t count, max_len;
  if (mode < 75) {
    count = 1 + rng() % 3;
    max_len = 60;
  } else if (mode < 95) {
    count = 1 + rng() % 10;
    max_len = 254;
  } else {
    count = 20 + rng() % (COLUMNS - 20);
    max_len = 254;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = rng() % COLUMNS;
    r.present[c] = true;
    uint32_t len = mode >= 95 ? 100 + rng() % (max_len - 99) : 1 + rng() % max_len;
    r.bytes[c].resize(len);
    for (auto& ch : r.bytes[c]) ch = static_cast<char>(rng());
  }
  return r;
}

bool same(const RowValues& a, const RowValues& b) { return a.present == b.present && a.bytes == b.bytes; }

// Bytes of the stored form: bitmap and the present values (length byte and bytes).
uint32_t stored_bytes(const RowValues& r) {
  uint32_t n = (COLUMNS + 7) / 8;
  for (uint32_t i = 0; i < COLUMNS; ++i)
    if (r.present[i]) n += 1 + static_cast<uint32_t>(r.bytes[i].size());
  return n;
}

class RowStorageTest : public RowTableTest {};

TEST_F(RowStorageTest, HundredThousandRowsRoundTripAcrossReopenAndRemovedSpaceIsReused) {
  constexpr uint32_t ROWS = 100000;
  make_layout(COLUMNS);
  start_cache(1024);
  std::vector<RowLocator> rows(ROWS);
  std::vector<uint32_t> seeds(ROWS, 1);
  in_task([&] {
    open_table(true);
    uint32_t multi_piece = 0;
    for (uint32_t k = 0; k < ROWS; ++k) {
      RowValues v = make_row(k, 1);
      rows[k] = insert(v);
      if (k % 97 == 0) {
        // Values never span pieces: the payloads hold exactly the stored form (a short
        // row is padded to five bytes), and the reader found every value inside a piece.
        uint32_t pieces = 0;
        uint32_t payload = rowpg_row_payload(&rows[k], ts_, &pieces);
        EXPECT_EQ(payload, std::max(stored_bytes(v), PIECE_MIN_PAYLOAD)) << "row " << k;
        multi_piece += pieces > 1;
        ASSERT_TRUE(same(read(rows[k]), v)) << "row " << k;
      }
    }
    EXPECT_GT(multi_piece, 10u);
    EXPECT_EQ(ts_->live_rows, ROWS);
    // Remove a third of the rows (a run of inserts, so that whole pages empty and go back
    // to the file, and a random scatter that thins pages), then insert as many again.
    std::mt19937 rng(5);
    std::vector<uint32_t> order;
    for (uint32_t k = 20000; k < 45000; ++k) order.push_back(k);
    for (uint32_t k = 0; k < ROWS; ++k)
      if ((k < 20000 || k >= 45000) && rng() % 12 == 0) order.push_back(k);
    const uint32_t removed = static_cast<uint32_t>(order.size());
    int32_t pages_before_removal = ts_->primary.page_count + ts_->overflow.page_count;
    for (uint32_t k : order) rowpg_remove_pieces(&rows[k], ts_, &layout_, true);
    int32_t pages_after_removal = ts_->primary.page_count + ts_->overflow.page_count;
    EXPECT_EQ(ts_->live_rows, ROWS - removed);
    EXPECT_LT(pages_after_removal, pages_before_removal * 4 / 5);
    flush_all();
    checkpoint();
    uint32_t file_pages = file_->page_count();
    for (uint32_t k : order) {
      seeds[k] = 2;
      rows[k] = insert(make_row(k, 2));
    }
    int32_t pages_full = ts_->primary.page_count + ts_->overflow.page_count;
    // The released pages came back from the file's free pages, and the hinted pages took
    // rows: the file grew by much less than the chains did.
    EXPECT_LT(file_->page_count() - file_pages, static_cast<uint32_t>(pages_full - pages_after_removal) / 4)
        << pages_before_removal << " " << pages_after_removal << " " << pages_full;
    EXPECT_EQ(walk(ts_->primary).size(), static_cast<size_t>(ts_->primary.page_count));
    EXPECT_EQ(walk(ts_->overflow).size(), static_cast<size_t>(ts_->overflow.page_count));
    close_table();
  });
  stop_cache();
  start_cache(1024);
  in_task([&] {
    open_table(false);
    EXPECT_EQ(walk(ts_->primary).size(), static_cast<size_t>(ts_->primary.page_count));
    uint32_t bad = 0;
    for (uint32_t k = 0; k < ROWS; ++k)
      if (!same(read(rows[k]), make_row(k, seeds[k]))) ++bad;
    EXPECT_EQ(bad, 0u);
    close_table();
  });
  stop_cache();
}

TEST_F(RowStorageTest, RowsOfANarrowIdDatabaseContinueInThePrimaryChain) {
  wide_ids_ = false;
  make_layout(COLUMNS);
  start_cache(256);
  in_task([&] {
    open_table(true);
    RowValues big = make_row(0, 0);
    for (uint32_t c = 0; c < COLUMNS; ++c) {
      big.present[c] = true;
      big.bytes[c].assign(200, static_cast<char>('a' + c % 26));
    }
    RowLocator loc = insert(big);
    uint32_t pieces = 0;
    EXPECT_EQ(rowpg_row_payload(&loc, ts_, &pieces), stored_bytes(big));
    EXPECT_GE(pieces, 3u);
    EXPECT_EQ(ts_->overflow.first, 0u);
    EXPECT_TRUE(same(read(loc), big));
    // A row of NULLs only stores its bitmap, padded to five payload bytes.
    RowValues empty;
    empty.present.assign(COLUMNS, false);
    empty.bytes.assign(COLUMNS, std::string());
    RowLocator e = insert(empty);
    EXPECT_EQ(rowpg_row_payload(&e, ts_, &pieces), 6u);
    EXPECT_EQ(pieces, 1u);
    EXPECT_TRUE(same(read(e), empty));
    EXPECT_EQ(walk(ts_->primary).size(), 3u);
    rowpg_remove_pieces(&loc, ts_, &layout_, true);
    rowpg_remove_pieces(&e, ts_, &layout_, true);
    // The emptied middle pages went; the first and last pages of the chain stay, without slots.
    std::vector<uint32_t> left = walk(ts_->primary);
    EXPECT_EQ(left.size(), 2u);
    for (uint32_t p : left) {
      CacheFrame* f = cache_->fix_for_read(store_test::DB, p);
      EXPECT_EQ(rowpg_slot_count(f->data), 0u);
      EXPECT_EQ(rowpg_data_start(f->data), store_test::PAGE - PAGE_HEADER_SIZE);
      cache_->unfix(f);
    }
    close_table();
  });
  stop_cache();
}

TEST_F(RowStorageTest, EmptiedMiddlePagesAreReleasedAndTheChainStaysLinked) {
  make_layout(4);
  start_cache(256);
  in_task([&] {
    open_table(true);
    RowValues v;
    v.present = {true, true, true, true};
    v.bytes.assign(4, std::string(250, 'x'));
    std::vector<RowLocator> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(insert(v));
    std::vector<uint32_t> pages = walk(ts_->primary);
    ASSERT_GE(pages.size(), 5u);
    // A row removed from a full page leaves a hint: a row of the same size takes its place.
    RowLocator gone = rows[rows.size() / 2];
    rowpg_remove_pieces(&gone, ts_, &layout_, true);
    RowLocator again = insert(v);
    EXPECT_EQ(again.page, gone.page);
    EXPECT_EQ(again.slot, gone.slot);
    EXPECT_EQ(static_cast<int32_t>(pages.size()), ts_->primary.page_count);
    // Empty the second page: it leaves the chain; the first and last pages stay even empty.
    uint32_t second = pages[1];
    for (auto& r : rows)
      if (r.page == second) rowpg_remove_pieces(&r, ts_, &layout_, true);
    std::vector<uint32_t> now = walk(ts_->primary);
    EXPECT_EQ(now.size(), pages.size() - 1);
    EXPECT_EQ(std::count(now.begin(), now.end(), second), 0);
    for (auto& r : rows)
      if (r.page == pages.front() || r.page == pages.back()) rowpg_remove_pieces(&r, ts_, &layout_, true);
    now = walk(ts_->primary);
    EXPECT_EQ(now.front(), pages.front());
    EXPECT_EQ(now.back(), pages.back());
    EXPECT_EQ(static_cast<int32_t>(now.size()), ts_->primary.page_count);
    close_table();
  });
  stop_cache();
}

TEST_F(RowStorageTest, SpareRunPagesAreFoundAgainAfterARestartAndUsedBeforeNewPages) {
  page_runs_ = true;
  make_layout(4);
  ASSERT_TRUE(layout_.user_table);
  start_cache(256);
  RowValues v;
  v.present = {true, true, true, true};
  v.bytes.assign(4, std::string(240, 'y'));
  uint32_t spares_at_close = 0;
  std::vector<uint32_t> pages_at_close;
  in_task([&] {
    open_table(true);
    // Fill 8 single pages, then the table grows by runs of 8 pages.
    while (ts_->primary.page_count < 8) insert(v);
    while (ts_->primary.page_count == 8) insert(v);
    EXPECT_EQ(ts_->primary.page_count, 16);
    EXPECT_EQ(ts_->primary.spare_count, 7u);
    // Use two pages of the run: six spares remain.
    uint32_t last_used = 0;
    while (ts_->primary.spare_count > 6) last_used = insert(v).page;
    while (insert(v).page == last_used) {
    }
    spares_at_close = ts_->primary.spare_count;
    pages_at_close = walk(ts_->primary);
    close_table();
  });
  EXPECT_EQ(spares_at_close, 5u);
  stop_cache();
  start_cache(256);
  in_task([&] {
    open_table(false);
    EXPECT_EQ(ts_->primary.spare_count, spares_at_close);
    // The spares go in chain order, before any new page.
    std::vector<uint32_t> used;
    while (ts_->primary.spare_count > 0) {
      uint32_t p = insert(v).page;
      if (used.empty() || used.back() != p) used.push_back(p);
    }
    EXPECT_EQ(ts_->primary.page_count, 16);
    std::vector<uint32_t> expected(pages_at_close.end() - spares_at_close - 1, pages_at_close.end());
    ASSERT_GE(used.size(), spares_at_close);
    EXPECT_TRUE(std::equal(expected.begin() + 1, expected.end(), used.end() - spares_at_close));
    EXPECT_EQ(walk(ts_->primary), pages_at_close);
    close_table();
  });
  stop_cache();
}

TEST_F(RowStorageTest, ASuggestedPageTakesARowInsideItsReserveAndHiddenRowsCountOnlyAsRecords) {
  make_layout(1);
  start_cache(128);
  in_task([&] {
    open_table(true);
    RowValues v;
    v.present = {true};
    v.bytes = {std::string(100, 'q')};
    RowLocator first = insert(v);
    // Fill the first page until a row (105 bytes with its slot) would cut into the reserve
    // (200 bytes).
    RowLocator last = first;
    for (;;) {
      CacheFrame* f = cache_->fix_for_read(store_test::DB, first.page);
      uint32_t free = rowpg_free_space(f->data);
      cache_->unfix(f);
      if (free < 305) break;
      last = insert(v);
      ASSERT_EQ(last.page, first.page);
    }
    // Placement keeps the reserve: a new page.
    RowLocator elsewhere = insert(v);
    EXPECT_NE(elsewhere.page, first.page);
    // The suggested page does not look at the reserve.
    PageHandle h;
    cache_handle_init(&h);
    cache_handle_reference(&h, store_test::DB, first.page);
    RowNodes nodes = nodes_for(v);
    ExprNode* ptr = &nodes[0];
    RowLocator there;
    rowpg_insert(&there, ts_, &layout_, &ptr, &h);
    EXPECT_EQ(there.page, first.page);
    cache_handle_release(&h);
    EXPECT_TRUE(same(read(there), v));
    EXPECT_EQ(ts_->live_rows, ts_->stored_records);
    // A hidden row and a stored record count as stored records only.
    uint64_t live = ts_->live_rows;
    RowLocator hidden, record;
    rowpg_insert_hidden(&hidden, ts_, &layout_, &ptr, nullptr);
    rowpg_store_record(&record, ts_, &layout_, &ptr);
    drop_nodes(nodes);
    EXPECT_EQ(ts_->live_rows, live);
    EXPECT_EQ(ts_->stored_records, live + 1);
    CacheFrame* f = cache_->fix_for_read(store_test::DB, hidden.page);
    EXPECT_EQ(piece_word(rowpg_piece_at(f->data, hidden.slot)) & PIECE_FLAGS, PIECE_DELETED | PIECE_HIDDEN);
    cache_->unfix(f);
    f = cache_->fix_for_read(store_test::DB, record.page);
    EXPECT_EQ(piece_word(rowpg_piece_at(f->data, record.slot)) & PIECE_FLAGS, PIECE_HIDDEN);
    cache_->unfix(f);
    EXPECT_TRUE(same(read(record), v));
    rowpg_remove_pieces(&hidden, ts_, &layout_, true);
    EXPECT_EQ(ts_->live_rows, live);
    EXPECT_EQ(ts_->stored_records, live);
    close_table();
  });
  stop_cache();
}

TEST_F(RowStorageTest, AWideTableKeepsItsLongNullBitmapInTheFirstPiece) {
  constexpr uint32_t WIDE = 600;  // a 75-byte bitmap
  make_layout(WIDE);
  start_cache(128);
  in_task([&] {
    open_table(true);
    RowValues v;
    v.present.assign(WIDE, false);
    v.bytes.assign(WIDE, std::string());
    for (uint32_t c : {0u, 7u, 8u, 299u, 599u}) {
      v.present[c] = true;
      v.bytes[c].assign(c % 200 + 1, static_cast<char>(c));
    }
    RowLocator loc = insert(v);
    uint32_t pieces = 0;
    EXPECT_EQ(rowpg_row_payload(&loc, ts_, &pieces), 75u + 5 + (1 + 8 + 9 + 100 + 200));
    EXPECT_EQ(pieces, 1u);
    EXPECT_TRUE(same(read(loc), v));
    close_table();
  });
  stop_cache();
}

TEST_F(RowStorageTest, APieceLongerThanTheLargestIsRefusedBeforeAnyPageChanges) {
  make_layout(1);
  start_cache(64);
  in_task([&] {
    open_table(true);
    RowLocator loc;
    PageWriteGuard held;
    EXPECT_EQ(fatal_code_of([&] {
                rowpg_place_piece(&loc, &held, ts_, &layout_, &ts_->primary, 0, rowdb_.largest_piece + 1);
              }),
              CHECK_ROWPG_PIECE_TOO_LONG);
    EXPECT_FALSE(held);
    EXPECT_EQ(ts_->primary.first, 0u);
    // The largest continued piece fits its page and the 12-bit length field.
    rowpg_place_piece(&loc, &held, ts_, &layout_, &ts_->primary, PIECE_CONTINUED, rowdb_.largest_piece);
    EXPECT_EQ(piece_length(loc.piece), rowdb_.largest_piece + 7);
    EXPECT_EQ(rowpg_free_space(held.data()), 0u);
    held.release();
    close_table();
  });
  stop_cache();
}

// System table 2 gained its 15th column (position 14) with capability 0x10: rows written
// before it end early and read the column as NULL; once the capability is set, only
// position 15 and later may be missing, and a row that ends before position 14 is corrupt.
TEST_F(RowStorageTest, SystemTableTwoReadsMissingLateColumnsByTheCapability) {
  make_layout(16, 2);
  cols_[14].nullable = false;
  cols_[15].nullable = false;
  rowlayout_finish(&layout_);
  start_cache(64);
  in_task([&] {
    open_table(true);
    auto row_of = [](uint32_t n) {
      RowValues v;
      for (uint32_t c = 0; c < n; ++c) {
        v.present.push_back(true);
        v.bytes.push_back(std::string(c + 1, static_cast<char>('a' + c)));
      }
      return v;
    };
    auto insert_short = [&](uint32_t n) {
      layout_.column_count = n;
      RowLocator loc = insert(row_of(n));
      layout_.column_count = 16;
      return loc;
    };
    RowLocator fourteen = insert_short(14);
    RowLocator fifteen = insert_short(15);
    struct Case {
      bool capability;
      const RowLocator* row;
      bool col14_present;  // false: NULL
      bool damaged;        // the row ends before a column it must hold: error 292, no stop
    };
    const Case cases[] = {
        {false, &fourteen, false, false},
        {false, &fifteen, true, false},
        {true, &fifteen, true, false},
        {true, &fourteen, false, true},
    };
    for (const Case& k : cases) {
      TASK_TRACE(testing::Message() << "capability " << k.capability << " row " << (k.row == &fifteen ? 15 : 14));
      rowdb_.saved_autonumber = k.capability;
      if (k.damaged) {
        std::vector<ExprNode*> none(16, nullptr);
        uint32_t answer = 0;
        EXPECT_EQ(fatal_code_of([&] { answer = rowpg_read_row(k.row, ts_, &layout_, none.data()); }), 0u);
        EXPECT_EQ(answer, uint32_t(ERR_TEXT_GENERATION));
        EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
        err_clear();
        continue;
      }
      RowValues got = read(*k.row);
      for (uint32_t c = 0; c < 14; ++c) EXPECT_TRUE(got.present[c]);
      EXPECT_EQ(got.present[14], k.col14_present);
      if (k.col14_present) {
        EXPECT_EQ(got.bytes[14], std::string(15, 'o'));
      }
      EXPECT_FALSE(got.present[15]);
    }
    close_table();
  });
  stop_cache();
}

// A stream over a row of three pieces: a position past the end of a piece carries into the
// next ones, a read fix turns into an update fix in place, an unfix keeps the position and
// a fix restores it (a position no longer inside its piece is refused), and the stream's
// end gives its page back.
TEST_F(RowStorageTest, RowStreamCarriesItsPositionAcrossPiecesAndFixes) {
  constexpr uint32_t COLUMNS = 40;  // 15 values of 255 bytes per piece: 15, 15 and 10
  make_layout(COLUMNS);
  start_cache(64);
  in_task([&] {
    open_table(true);
    RowValues v;
    for (uint32_t c = 0; c < COLUMNS; ++c) {
      v.present.push_back(true);
      v.bytes.push_back(std::string(254, static_cast<char>(c)));
    }
    RowLocator loc = insert(v);
    uint32_t pieces = 0;
    rowpg_row_payload(&loc, ts_, &pieces);
    ASSERT_EQ(pieces, 3u);
    uint32_t third_page = 0;
    {
      RowStream s(&layout_, &rowdb_);
      rowpg_stream_attach(&s, loc.page, loc.slot);
      EXPECT_EQ(s.data, s.payload_start());
      EXPECT_EQ(s.data[0], 0xFF);  // the bitmap: every column present
      EXPECT_EQ(s.data[5], 254);   // then column 0's length byte
      // Three bytes beyond the whole second piece: the third piece's column 30, byte 2.
      s.data = s.piece_end() + 15 * 255 + 3;
      ASSERT_TRUE(rowpg_next_piece(&s));
      EXPECT_EQ(s.data, s.payload_start() + 3);
      EXPECT_EQ(s.payload_start()[0], 254);
      EXPECT_EQ(s.data[0], 30);
      third_page = s.locator.page;
      EXPECT_FALSE(rowpg_next_piece(&s));  // the last piece
      EXPECT_EQ(s.locator.page, third_page);
      // Read fix to update fix: the write lands in the row.
      rowpg_refix(&s);
      EXPECT_NE(s.locator.frame->owner, nullptr);
      EXPECT_EQ(s.data, s.payload_start() + 3);
      s.data[0] = 99;
      const uint32_t offset = static_cast<uint32_t>(s.data - s.locator.piece);
      rowpg_stream_unfix(&s);
      EXPECT_FALSE(s.is_fixed());
      EXPECT_EQ(s.offset, offset);
      rowpg_stream_fix(&s);
      EXPECT_NE(s.locator.frame->owner, nullptr);
      EXPECT_EQ(s.data[0], 99);
      rowpg_stream_unfix(&s);
      EXPECT_EQ(rowpg_stream_fix(&s), 0u);
      EXPECT_EQ(s.data[0], 99);
      rowpg_stream_unfix(&s);
      // A position the page no longer holds (the page changed while unfixed) is refused as
      // damage, not a stop, and leaves nothing fixed.
      s.offset = 5000;  // beyond any piece of the page
      err_clear();
      EXPECT_EQ(rowpg_stream_fix(&s), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_FALSE(s.is_fixed());
      // So is a slot that holds no piece any more.
      s.offset = 2;
      s.locator.slot = 200;
      err_clear();
      EXPECT_EQ(rowpg_stream_fix(&s), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_FALSE(s.is_fixed());
      err_clear();
    }
    // The stream gave its fixes up: the page holds only this pin.
    CacheFrame* f = cache_->fix_for_read(store_test::DB, third_page);
    EXPECT_EQ(f->pin_count, 1);
    cache_->unfix(f);
    v.bytes[30][2] = 99;
    EXPECT_TRUE(same(read(loc), v));
    close_table();
  });
  stop_cache();
}

// Pages of a temporary table are counted in counter 70 of the connection while they are
// held: each new page adds 1 and each released page takes 1 away, so the counter follows
// the table's page count.
TEST_F(RowStorageTest, TemporaryPagesAreCountedForTheConnectionWhileHeld) {
  make_layout(4);
  layout_.temporary = true;
  start_cache(128);
  in_task([&] {
    open_table(true);
    TaskContext* task = thr_current_task();
    Connection* saved = task->connection;
    alignas(16) static char connection_stand_in[64];
    task->connection = reinterpret_cast<Connection*>(connection_stand_in);
    uint32_t* counters = conn_counter_array(task->connection);
    ASSERT_NE(counters, nullptr);
    const uint32_t start = counters[CTR_TEMPORARY_PAGES - CONN_COUNTER_FIRST];
    auto held = [&] { return counters[CTR_TEMPORARY_PAGES - CONN_COUNTER_FIRST] - start; };
    std::vector<RowLocator> rows;
    for (uint32_t i = 0; i < 200; ++i) {
      RowValues v;
      v.present.assign(4, true);
      v.bytes.assign(4, std::string(200, static_cast<char>(i)));
      rows.push_back(insert(v));
    }
    EXPECT_GE(ts_->primary.first, FIRST_TEMPORARY_PAGE);
    EXPECT_GT(ts_->primary.page_count, 10);
    EXPECT_EQ(held(), static_cast<uint32_t>(ts_->primary.page_count + ts_->overflow.page_count));
    for (const RowLocator& r : rows) rowpg_remove_pieces(&r, ts_, &layout_, true);
    EXPECT_LE(ts_->primary.page_count, 2);
    EXPECT_EQ(held(), static_cast<uint32_t>(ts_->primary.page_count + ts_->overflow.page_count));
    task->connection = saved;
    // Pages the connection freed wait on its stack (one for the whole test program): they
    // go back to this database's file before it closes, not to a later test's database.
    dbf_temp_stack_release(set_.get(), test_temp_page_stack());
    close_table();
  });
  stop_cache();
}

// In a database that keeps its free pages in bitmaps a run is 8 consecutive pages starting
// at a multiple of 8, linked in page order; the chain survives a reopen.
TEST_F(RowStorageTest, RunsOfABitmapDatabaseAreConsecutivePages) {
  page_runs_ = true;
  ext0_ = HDR_EXT0_PAGE_BITMAPS;
  make_layout(4);
  start_cache(256);
  RowValues v;
  v.present = {true, true, true, true};
  v.bytes.assign(4, std::string(240, 'r'));
  std::vector<uint32_t> pages;
  in_task([&] {
    open_table(true);
    while (ts_->primary.page_count < 8) insert(v);
    // Three pages taken by someone else: the lowest free page is no longer where a whole
    // byte of the free set starts, so single allocations would not give the runs below.
    for (int i = 0; i < 3; ++i) dbf_new_page(store_test::DB, 0).release();
    while (ts_->primary.page_count < 24) insert(v);
    pages = walk(ts_->primary);
    close_table();
  });
  ASSERT_EQ(pages.size(), 24u);
  for (uint32_t run = 8; run < 24; run += 8) {
    TASK_TRACE(run);
    EXPECT_EQ(pages[run] % 8, 0u);
    for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(pages[run + i], pages[run] + i);
  }
  in_task([&] {
    open_table(false);
    EXPECT_EQ(walk(ts_->primary), pages);
    close_table();
  });
  stop_cache();
}

}  // namespace
}  // namespace row_test
