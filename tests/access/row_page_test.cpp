// The row page format byte for byte, the piece sizes and reserves the page sizes give, and
// a table of corrupt pages that each end in the row pages' internal check instead of a
// read or write outside the page (both on the bare page and when a row is read or removed).
#include <cstring>
#include <utility>
#include <vector>

#include "row_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"

namespace row_test {
namespace {

RowStoreDb sizes_for(uint32_t page_size) {
  RowStoreDb db;
  rowpg_storage_sizes(&db, page_size);
  return db;
}

// A 4 KB page of table 0x8123 with three pieces: slot 0 (10 payload bytes), slot 1
// continued (20 bytes), slot 2 (3 bytes, padded to 5).
std::vector<uint8_t> sample_page(const RowStoreDb& db) {
  std::vector<uint8_t> page(db.page_size, 0);
  page_init_new(page.data(), 77, false, db.usable);
  rowpg_format_page(page.data(), &db, 0x8123, false, 76, 78);
  uint16_t sizes[3] = {static_cast<uint16_t>(rowpg_piece_size(10, 0)),
                       static_cast<uint16_t>(rowpg_piece_size(20, PIECE_CONTINUED)),
                       static_cast<uint16_t>(rowpg_piece_size(3, 0))};
  uint16_t flags[3] = {0, PIECE_CONTINUED, PIECE_CONTINUATION};
  for (int i = 0; i < 3; ++i) {
    uint8_t slot = rowpg_first_free_slot(page.data());
    EXPECT_EQ(slot, i);
    uint8_t* p = rowpg_put_piece(page.data(), slot, static_cast<uint16_t>(flags[i] | sizes[i]));
    std::memset(p + piece_payload_offset(p), 0xA0 + i, sizes[i] - piece_payload_offset(p));
  }
  return page;
}

TEST(RowPageFormat, HeaderSlotsAndPiecesLieWhereTheFormatSays) {
  RowStoreDb db = sizes_for(4096);
  std::vector<uint8_t> page = sample_page(db);
  const uint8_t* b = page.data();
  EXPECT_EQ(le32_get(b + 0), 77u);
  EXPECT_EQ(le16_get(b + 4) & 7u, PAGE_TYPE_ROW);
  EXPECT_EQ(le16_get(b + 4) & PAGE_FLAG_OVERFLOW_CHAIN, 0u);
  EXPECT_EQ(le16_get(b + 6), 3u);                         // slots
  EXPECT_EQ(le32_get(b + 10), 76u);                       // previous page
  EXPECT_EQ(le32_get(b + 14), 78u);                       // next page
  EXPECT_EQ(le16_get(b + 18), 0x8000u | (0x8123 & 0x7FFF));  // owner with bit 15
  // Pieces packed downwards from the end: 12, 27 and 7 bytes.
  const uint32_t end = 4096 - 20;
  EXPECT_EQ(le16_get(b + 20), end - 12);
  EXPECT_EQ(le16_get(b + 22), end - 12 - 27);
  EXPECT_EQ(le16_get(b + 24), end - 12 - 27 - 7);
  EXPECT_EQ(le16_get(b + 8), end - 46);                   // data start
  EXPECT_EQ(rowpg_free_space(b), end - 46 - 6);
  const uint8_t* p1 = b + 20 + le16_get(b + 22);
  EXPECT_EQ(le16_get(p1), PIECE_CONTINUED | 27);
  EXPECT_EQ(le32_get(p1 + 2), 0u);                        // next piece not yet placed
  EXPECT_EQ(p1[6], 255);
  EXPECT_EQ(p1[7], 0xA1);
  const uint8_t* p2 = b + 20 + le16_get(b + 24);
  EXPECT_EQ(le16_get(p2), PIECE_CONTINUATION | 7);
  EXPECT_TRUE(rowpg_page_is_sound(b, &db));

  // Removing slot 1 keeps the other slots' numbers and compacts the data; removing slot 2
  // then drops both trailing empty slots.
  uint32_t next_page;
  uint8_t next_slot;
  EXPECT_EQ(rowpg_remove_piece(page.data(), 1, &next_page, &next_slot), PIECE_CONTINUED | 27);
  EXPECT_EQ(rowpg_slot_count(b), 3u);
  EXPECT_EQ(rowpg_slot_offset(b, 1), 0u);
  EXPECT_EQ(rowpg_slot_offset(b, 2), end - 12 - 7);
  EXPECT_EQ(rowpg_data_start(b), end - 19);
  EXPECT_EQ(b[20 + rowpg_slot_offset(b, 2) + 2], 0xA2);
  EXPECT_TRUE(rowpg_page_is_sound(b, &db));
  EXPECT_EQ(rowpg_first_free_slot(page.data()), 1);  // an empty slot is reused first
  rowpg_set_slot_offset(page.data(), 1, 0);
  rowpg_remove_piece(page.data(), 2, &next_page, &next_slot);
  EXPECT_EQ(rowpg_slot_count(b), 1u);
  EXPECT_TRUE(rowpg_page_is_sound(b, &db));
}

TEST(RowPageFormat, APageWith255SlotsTakesNoNewPiece) {
  RowStoreDb db = sizes_for(4096);
  std::vector<uint8_t> page(db.page_size, 0);
  page_init_new(page.data(), 9, false, db.usable);
  rowpg_format_page(page.data(), &db, 500, false, 0, 0);
  for (int i = 0; i < 255; ++i) {
    uint8_t slot = rowpg_first_free_slot(page.data());
    ASSERT_EQ(slot, i);
    rowpg_put_piece(page.data(), slot, 7);
  }
  EXPECT_GT(rowpg_free_space(page.data()), 100u);
  EXPECT_FALSE(rowpg_has_room(page.data(), 7));
  EXPECT_EQ(rowpg_first_free_slot(page.data()), ROW_SLOT_NONE);
  EXPECT_TRUE(rowpg_page_is_sound(page.data(), &db));
}

// The empty-slot search against a slot-by-slot model: every slot count up to 40, and 255,
// with no empty slot, one at each position, and a second one after it. Occupied slots get
// offsets with a zero byte or a top bit (0x0100, 0x0001, 0x8000, ...), which are not empty.
TEST(RowPageFormat, TheFirstEmptySlotIsFoundWhereverItLies) {
  RowStoreDb db = sizes_for(4096);
  const uint16_t occupied[] = {0x0100, 0x0001, 0x8000, 0x0FF0, 0x00FF, 0xFFFF, 0x0200};
  std::vector<uint32_t> counts;
  for (uint32_t n = 1; n <= 40; ++n) counts.push_back(n);
  counts.push_back(255);
  for (uint32_t n : counts) {
    for (uint32_t first = 0; first <= n; ++first) {  // first == n: no empty slot
      for (uint32_t gap : {0u, 1u, 3u, 4u, 5u}) {
        std::vector<uint8_t> page(db.page_size, 0);
        page_init_new(page.data(), 9, false, db.usable);
        rowpg_format_page(page.data(), &db, 500, false, 0, 0);
        for (uint32_t i = 0; i < n; ++i) rowpg_put_piece(page.data(), rowpg_first_free_slot(page.data()), 7);
        ASSERT_EQ(rowpg_slot_count(page.data()), n);
        const uint32_t second = gap == 0 ? n : first + gap;
        for (uint32_t i = 0; i < n; ++i) {
          const bool empty = i == first || i == second;
          rowpg_set_slot_offset(page.data(), i, empty ? 0 : occupied[(i + n) % 7]);
        }
        uint32_t want = n;
        for (uint32_t i = 0; i < n && want == n; ++i)
          if (rowpg_slot_offset(page.data(), i) == 0) want = i;
        const uint32_t free = rowpg_free_space(page.data());
        const bool room = want < n ? free >= 7 : n < ROW_MAX_SLOTS && free >= 9;
        EXPECT_EQ(rowpg_has_room(page.data(), 7), room) << n << " slots, empty at " << first;
        const uint8_t expect = want < n ? static_cast<uint8_t>(want) : n < ROW_MAX_SLOTS ? static_cast<uint8_t>(n) : ROW_SLOT_NONE;
        EXPECT_EQ(rowpg_take_free_slot(page.data(), 7), expect) << n << " slots, empty at " << first;
        if (want < n) {
          EXPECT_EQ(rowpg_first_free_slot(page.data()), want) << n << " slots, empty at " << first;
        }
        if (HasFailure()) return;
      }
    }
  }
}

TEST(RowPageFormat, LargestPieceAndReservesFollowThePageSize) {
  struct Case {
    uint32_t page_size;
    uint32_t largest;
    uint16_t default_reserve;
  } cases[] = {{1024, 995, 100}, {2048, 2019, 200}, {4096, 4067, 200}, {8192, 4067, 200}, {32768, 4067, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_size);
    RowStoreDb db = sizes_for(c.page_size);
    EXPECT_EQ(db.largest_piece, c.largest);
    EXPECT_EQ(db.usable, c.page_size - 20);
    // The largest continued piece still fits the 12-bit length field.
    EXPECT_LE(rowpg_piece_size(db.largest_piece, PIECE_CONTINUED), uint32_t{PIECE_LENGTH_MASK});
    TableStorage ts;
    ts.attach_database(&db);
    EXPECT_EQ(ts.primary.reserve, c.default_reserve);
    EXPECT_EQ(ts.overflow.reserve, 0);
  }
  RowStoreDb db = sizes_for(4096);
  TableStorage ts;
  ts.attach_database(&db);
  ts.set_percent_free(&db, 10);
  EXPECT_EQ(ts.primary.reserve, 409);
  ts.set_percent_free(&db, 100);
  EXPECT_EQ(ts.primary.reserve, 4069);
  ts.set_percent_free(&db, -1);
  EXPECT_EQ(ts.primary.reserve, 4069);
}

// The header values land at their offsets, little-endian, and nothing else changes.
TEST(RowPageFormat, HeaderValuesAreStoredAtTheirOffsets) {
  DbFileInfo info;
  dbinfo_init(&info);
  info.log_position = 0x1122334455667788ull;
  info.value_a = 0xA1A2A3A4;
  info.value_b = 0xB1B2B3B4;
  info.value_c = 0xC1C2;
  info.value_d = 0xD1D2D3D4;
  info.value_e = 0xE1E2E3E4;
  info.value_g = 0x0102030405060708ull;
  info.tail_words[4] = 0x4A4B4C4D;
  info.tail_words[5] = 0x5A5B5C5D;
  std::vector<uint8_t> header(1024, 0xEE);
  rowpg_header_store_values(&info, header.data(), 0x90919293, 0x9495);
  auto u16 = [&](uint32_t at) { return uint32_t{header[at]} | uint32_t{header[at + 1]} << 8; };
  auto u32 = [&](uint32_t at) { return u16(at) | u16(at + 2) << 16; };
  struct Field {
    uint32_t offset;
    uint32_t size;
    uint32_t value;
  } fields[] = {{32, 4, 0x90919293}, {36, 2, 0x9495},     {38, 4, 0x55667788},  {172, 4, 0xA1A2A3A4},
                {176, 4, 0xB1B2B3B4}, {180, 2, 0xC1C2},   {182, 4, 0x55667788}, {186, 4, 0x11223344},
                {190, 4, 0xD1D2D3D4}, {194, 4, 0xE1E2E3E4}, {212, 4, 0x05060708}, {216, 4, 0x01020304},
                {352, 4, 0x4A4B4C4D}, {356, 4, 0x5A5B5C5D}};
  std::vector<bool> written(header.size(), false);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(f.size == 2 ? u16(f.offset) : u32(f.offset), f.value);
    for (uint32_t i = 0; i < f.size; ++i) written[f.offset + i] = true;
  }
  for (uint32_t i = 0; i < header.size(); ++i) {
    if (!written[i]) {
      EXPECT_EQ(header[i], 0xEE) << "byte " << i;
    }
  }
  dbinfo_release(&info);
}

TEST(RowPageFormat, OnlyLargeUserTablesOfDatabasesWithPageRunsGrowByRuns) {
  // The table lock is a lock of the task package: the checks run as a task.
  in_task([] {
  RowStoreDb db = sizes_for(4096);
  db.page_runs = true;
  TableStorage ts;
  ts.attach_database(&db);
  RowLayout user;
  user.table_id = 700;
  user.user_table = !table_id_is_system(user.table_id);
  RowLayout system = user;
  system.table_id = 5;
  system.user_table = !table_id_is_system(system.table_id);
  ts.primary.page_count = 7;
  EXPECT_FALSE(rowpg_needs_spare_runs(&ts, &user, &ts.primary));
  ts.primary.page_count = 8;
  EXPECT_TRUE(rowpg_needs_spare_runs(&ts, &user, &ts.primary));
  EXPECT_FALSE(rowpg_needs_spare_runs(&ts, &system, &ts.primary));
  ts.primary.page_count = CHAIN_COUNT_UNKNOWN;  // an unknown count counts as large
  EXPECT_TRUE(rowpg_needs_spare_runs(&ts, &user, &ts.primary));
  db.page_runs = false;
  EXPECT_FALSE(rowpg_needs_spare_runs(&ts, &user, &ts.primary));
  ts.primary.spare_count = 1;  // spares left are used whatever the table
  EXPECT_TRUE(rowpg_needs_spare_runs(&ts, &system, &ts.primary));
  });
}

// Each case spoils the sample page in one way.
struct Corruption {
  const char* name;
  void (*spoil)(uint8_t* page);
};

const Corruption kCorruptions[] = {
    {"slot offset past the end", [](uint8_t* p) { rowpg_set_slot_offset(p, 0, 4090); }},
    {"slot offset at the very end", [](uint8_t* p) { rowpg_set_slot_offset(p, 0, 4076); }},
    {"data start past the end", [](uint8_t* p) { page_set_area(p, 5000); }},
    {"data start inside the slot table", [](uint8_t* p) { page_set_area(p, 4); }},
    {"slot count above 255", [](uint8_t* p) { page_set_count(p, 300); }},
    {"overlapping pieces", [](uint8_t* p) { rowpg_set_slot_offset(p, 0, rowpg_slot_offset(p, 1) + 3); }},
    {"two slots on one piece", [](uint8_t* p) { rowpg_set_slot_offset(p, 0, rowpg_slot_offset(p, 1)); }},
    {"length 0xFFFF", [](uint8_t* p) { le16_put(p + 20 + rowpg_slot_offset(p, 1), 0xFFFF); }},
    {"length 0", [](uint8_t* p) { le16_put(p + 20 + rowpg_slot_offset(p, 2), 0); }},
    {"length below a stub", [](uint8_t* p) { le16_put(p + 20 + rowpg_slot_offset(p, 2), 5); }},
    {"length one byte longer", [](uint8_t* p) { le16_put(p + 20 + rowpg_slot_offset(p, 2), 8); }},
    {"not a row page", [](uint8_t* p) { page_set_type_word(p, PAGE_TYPE_INDEX); }},
};

TEST(RowPageFormat, CorruptPagesFailTheCheck) {
  RowStoreDb db = sizes_for(4096);
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> page = sample_page(db);
    c.spoil(page.data());
    EXPECT_FALSE(rowpg_page_is_sound(page.data(), &db));
    EXPECT_EQ(fatal_code_of([&] { rowpg_check_page(page.data(), &db); }), CHECK_ROWPG_CORRUPT_PAGE);
  }
}

// The same spoils applied to the cached page of a stored row: reading the row (which fixes
// its pieces as links) answers error 292 without a stop, removing it (which fixes the page
// plainly: a change finds its row sound first) ends in the check, and nothing outside the
// page is touched (ASan builds see it).
class CorruptRowTest : public RowTableTest {};

TEST_F(CorruptRowTest, ReadingOrRemovingARowOfACorruptPageEndsInTheCheck) {
  make_layout(3);
  start_cache(128);
  in_task([&] {
    open_table(true);
    RowValues v;
    v.present = {true, false, true};
    v.bytes = {std::string(10, 'a'), std::string(), std::string(30, 'c')};
    for (const Corruption& c : kCorruptions) {
      // A page of three rows, the middle one the row under test.
      RowLocator a = insert(v), b = insert(v), d = insert(v);
      ASSERT_EQ(a.page, b.page) << c.name;
      ASSERT_EQ(b.page, d.page) << c.name;
      std::vector<uint8_t> saved = cache_test::cached_page(cache_, store_test::DB, b.page);
      CacheFrame* f = cache_->fix_for_update(store_test::DB, b.page);
      c.spoil(f->data);
      cache_->unfix(f);
      std::vector<ExprNode*> none(layout_.column_count, nullptr);
      uint32_t answer = 0;
      EXPECT_EQ(fatal_code_of([&] { answer = rowpg_read_row(&b, ts_, &layout_, none.data()); }), 0u) << c.name;
      EXPECT_EQ(answer, uint32_t(ERR_TEXT_GENERATION)) << c.name;
      err_clear();
      EXPECT_EQ(fatal_code_of([&] { rowpg_remove_pieces(&b, ts_, &layout_, true); }), CHECK_ROWPG_CORRUPT_PAGE)
          << c.name;
      // Put the page back as it was and empty it.
      f = cache_->fix_for_update(store_test::DB, b.page);
      std::memcpy(f->data, saved.data(), saved.size());
      cache_->unfix(f);
      EXPECT_EQ(read(b).bytes[2], v.bytes[2]) << c.name;
      for (RowLocator* r : {&a, &b, &d}) rowpg_remove_pieces(r, ts_, &layout_, true);
    }
    // A locator whose slot is empty or beyond the slot count is refused by the read (292)
    // and is the locator check for a plain fix; the failed fix leaves no pin behind.
    RowLocator a = insert(v);
    RowLocator beyond = a;
    beyond.slot = 40;
    {
      std::vector<ExprNode*> none(layout_.column_count, nullptr);
      uint32_t answer = 0;
      EXPECT_EQ(fatal_code_of([&] { answer = rowpg_read_row(&beyond, ts_, &layout_, none.data()); }), 0u);
      EXPECT_EQ(answer, uint32_t(ERR_TEXT_GENERATION));
      err_clear();
    }
    EXPECT_EQ(fatal_code_of([&] { rowpg_fix_update(&beyond, &rowdb_); }), CHECK_ROWPG_BAD_LOCATOR);
    EXPECT_EQ(beyond.frame, nullptr);
    rowpg_fix_update(&a, &rowdb_);
    ASSERT_NE(a.frame, nullptr);
    EXPECT_EQ(a.piece, a.frame->data + PAGE_HEADER_SIZE + rowpg_slot_offset(a.frame->data, a.slot));
    EXPECT_EQ(piece_word(a.piece) & PIECE_FLAGS, 0);
    rowpg_unfix(&a);
    rowpg_fix_read(&a, &rowdb_);
    EXPECT_NE(a.piece, nullptr);
    rowpg_unfix(&a);
    EXPECT_EQ(a.frame, nullptr);
    close_table();
  });
  stop_cache();
}

}  // namespace
}  // namespace row_test

namespace row_test {
namespace {

class PageListTest : public RowTableTest {};

// Runs of pages of two tables appended to the header page's list come off it again run by
// run, with the owner of each; the list ends empty and survives a reopen in between.
TEST_F(PageListTest, RunsComeOffTheListByOwningTable) {
  start_cache(128);
  std::vector<uint32_t> a, b;
  in_task([&] {
    open_table(true);
    // The list lives in the main header page's links, which a checkpoint refuses to find
    // set (201104/201105) unless the start flags waive the check: the test closes with runs
    // on the list.
    set_->start_flags |= DB_START_NO_HEADER_LINK_CHECK;
    auto make_run = [&](uint32_t table, int n) {
      std::vector<uint32_t> pages;
      std::vector<PageWriteGuard> held;
      for (int i = 0; i < n; ++i) {
        held.push_back(dbf_new_page(store_test::DB, 0));
        rowpg_format_page(held.back().data(), &rowdb_, table, false, 0, 0);
        pages.push_back(held.back().page());
      }
      for (int i = 0; i + 1 < n; ++i) {
        page_set_next(held[i].data(), pages[i + 1]);
        page_set_back(held[i + 1].data(), pages[i]);
      }
      return pages;
    };
    a = make_run(600, 3);
    b = make_run(70000, 2);
    rowpg_list_append(&rowdb_, a.front(), a.back());
    rowpg_list_append(&rowdb_, b.front(), b.back());
    close_table();
  });
  in_task([&] {
    open_table(false);
    set_->start_flags |= DB_START_NO_HEADER_LINK_CHECK;
    uint32_t id = 1, zero = 1;
    EXPECT_EQ(rowpg_list_take_table(&rowdb_, &id, &zero), a.front());
    EXPECT_EQ(id, 600u);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(rowpg_list_take_table(&rowdb_, &id, &zero), b.front());
    EXPECT_EQ(id, uint32_t{page_owner_encode(70000)});
    EXPECT_EQ(rowpg_list_take_table(&rowdb_, &id, &zero), 0u);
    EXPECT_EQ(id, 0u);
    // The runs' outer links were cleared.
    CacheFrame* f = cache_->fix_for_read(store_test::DB, b.front());
    EXPECT_EQ(page_back(f->data), 0u);
    cache_->unfix(f);
    EXPECT_EQ(rowpg_owner_of_page(&rowdb_, a[1]), 600);
    close_table();
  });
  stop_cache();
}

// Links of the header page's list come from the file: a damaged one (a page beyond the
// file, a link back into the run, a link to a page of another kind) is refused with error
// 292 and the database marked damaged, and the list stays as it was; nothing stops the
// server. The owner of a page beyond the file is -1 with the same error.
TEST_F(PageListTest, DamagedLinksAreRefusedAndChangeNothing) {
  start_cache(128);
  in_task([&] {
    open_table(true);
    set_->start_flags |= DB_START_NO_HEADER_LINK_CHECK;
    const uint32_t beyond = 0x00FFFFF0u;
    // A run of three pages of table 600, made to be put on the list.
    auto make_run = [&]() {
      std::vector<uint32_t> pages;
      std::vector<PageWriteGuard> held;
      for (int i = 0; i < 3; ++i) {
        held.push_back(dbf_new_page(store_test::DB, 0));
        rowpg_format_page(held.back().data(), &rowdb_, 600, false, 0, 0);
        pages.push_back(held.back().page());
      }
      for (int i = 0; i + 1 < 3; ++i) {
        page_set_next(held[i].data(), pages[i + 1]);
        page_set_back(held[i + 1].data(), pages[i]);
      }
      return pages;
    };
    // A page of the table that is neither a row nor an index page.
    const uint32_t plain = [&] {
      PageWriteGuard g = dbf_new_page(store_test::DB, 0);
      rowpg_format_page(g.data(), &rowdb_, 600, false, 0, 0);
      page_set_type_word(g.data(), PAGE_TYPE_DIRECTORY);
      return g.page();
    }();
    auto set_next = [&](uint32_t page, uint32_t next) {
      PageWriteGuard g = cache_->fix_update(store_test::DB, page);
      const uint32_t old = page_next(g.data());
      page_set_next(g.data(), next);
      return old;
    };
    auto header_links = [&] {
      PageReadGuard h = cache_->fix_read(store_test::DB, rowdb_.header_page);
      return std::pair<uint32_t, uint32_t>(page_next(h.data()), page_back(h.data()));
    };
    struct Case {
      const char* what;
      int page;  // index in the run whose next link is damaged; -1: the header's first link
      int to;    // the run page linked to; -1: beyond the file; -2: the page of another kind
    };
    const Case cases[] = {
        {"a next link beyond the file", 1, -1},        {"a link back to the run's first page", 1, 0},
        {"a link back inside the run", 2, 1},          {"a link to a page of another kind", 0, -2},
        {"the header's first link beyond the file", -1, -1},
    };
    for (const Case& c : cases) {
      const std::vector<uint32_t> run = make_run();
      ASSERT_EQ(rowpg_list_append(&rowdb_, run.front(), run.back()), 0u) << c.what;
      const uint32_t target = c.to == -1 ? beyond : c.to == -2 ? plain : run[c.to];
      uint32_t old = 0;
      if (c.page >= 0) {
        old = set_next(run[c.page], target);
      } else {
        PageWriteGuard h = cache_->fix_update(store_test::DB, rowdb_.header_page);
        old = page_next(h.data());
        page_set_next(h.data(), target);
      }
      const auto before = header_links();
      err_clear();
      uint32_t id = 1, status = 0;
      EXPECT_EQ(rowpg_list_take_table(&rowdb_, &id, &status), 0u) << c.what;
      EXPECT_EQ(status, uint32_t(ERR_TEXT_GENERATION)) << c.what;
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION)) << c.what;
      EXPECT_EQ(id, 0u) << c.what;
      EXPECT_EQ(header_links(), before) << c.what << ": the list changed";
      EXPECT_NE(dbf_damaged_page(store_test::DB), 0u) << c.what;
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS)) << c.what;
      // Mended, the run comes off whole.
      if (c.page >= 0) {
        set_next(run[c.page], old);
      } else {
        PageWriteGuard h = cache_->fix_update(store_test::DB, rowdb_.header_page);
        page_set_next(h.data(), old);
      }
      err_clear();
      EXPECT_EQ(rowpg_list_take_table(&rowdb_, &id, &status), run.front()) << c.what;
      EXPECT_EQ(status, 0u) << c.what;
      EXPECT_EQ(id, 600u) << c.what;
      EXPECT_EQ(header_links(), (std::pair<uint32_t, uint32_t>(0, 0))) << c.what;
    }
    // An append whose list's last page (the header's back link) lies beyond the file.
    const std::vector<uint32_t> run = make_run();
    {
      PageWriteGuard h = cache_->fix_update(store_test::DB, rowdb_.header_page);
      page_set_back(h.data(), beyond);
    }
    err_clear();
    EXPECT_EQ(rowpg_list_append(&rowdb_, run.front(), run.back()), uint32_t(ERR_TEXT_GENERATION));
    EXPECT_EQ(header_links(), (std::pair<uint32_t, uint32_t>(0, beyond)));
    {
      PageWriteGuard h = cache_->fix_update(store_test::DB, rowdb_.header_page);
      page_set_back(h.data(), 0);
    }
    // The owner of a page beyond the file, and of a page of another kind.
    err_clear();
    EXPECT_EQ(rowpg_owner_of_page(&rowdb_, beyond), -1);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    err_clear();
    EXPECT_EQ(rowpg_owner_of_page(&rowdb_, plain), -1);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(rowpg_owner_of_page(&rowdb_, run[1]), 600);
    EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
    err_clear();
    close_table();
  });
  stop_cache();
}

}  // namespace
}  // namespace row_test
