// Damaged pages of a stored table met by the table check and by index probes: the damage is
// refused with an error (292 from the check naming the page, a damaged-tree answer from a
// probe) and the server goes on; no reader stops it. Each case damages one page of the
// model table (three INT columns, unique and duplicate indexes) as a bad write or a bad
// disk would, in the cache, checks, and puts the page back.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "access/index_scan.h"
#include "stored_table_test_support.h"

namespace damaged_table_test {

using namespace stored_table_fixture;

class DamagedTableTest : public StoredIntTableTest {
 protected:
  // The table with `count` rows of keys 0, 3, 6, ...: enough for inner index pages.
  void fill(int32_t count) {
    TableRowAccess c(&ref_, nullptr);
    for (int32_t k = 0; k < count; ++k) {
      set_int(&c, 0, 3 * k);
      set_int(&c, 1, k % 37);
      set_int(&c, 2, k);
      ASSERT_EQ(c.insert(), STAB_OK);
    }
  }
  // Changes a page in the cache through `damage`, runs `body`, then puts the page back.
  void with_damaged_page(uint32_t page, const std::function<void(uint8_t*)>& damage,
                         const std::function<void()>& body) {
    std::vector<uint8_t> saved(store_test::PAGE);
    {
      PageWriteGuard g = cache_->fix_update(store_test::DB, page);
      std::memcpy(saved.data(), g.data(), saved.size());
      damage(g.data());
    }
    body();
    PageWriteGuard g = cache_->fix_update(store_test::DB, page);
    std::memcpy(g.data(), saved.data(), saved.size());
  }
  int check(int mode) {
    TableCheckIndex list[] = {{&by_key_, "by_key", IDX_UNIQUE_CONSTRAINT}, {&by_a_, "by_a", 0}};
    return tchk_check_table(ts_, &layout_, list, 2, mode, "t");
  }
  uint32_t file_pages() const { return file_->page_limit.load(); }
};

// Row pages damaged in their layout or their chain links: every mode of the check answers
// the row-page finding with error 292 naming the page, where the readers would have stopped
// the server (200604, 273, 201101, a walk without end).
TEST_F(DamagedTableTest, TableCheckRefusesDamagedRowPages) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    fill(1200);
    const uint32_t first = ts_->primary.first;
    const uint32_t second = [&] {
      PageReadGuard g = cache_->fix_read(store_test::DB, first);
      return page_next(g.data());
    }();
    ASSERT_NE(second, 0u);
    const uint32_t freed = fill_new_pages(1, 7).front();
    free_page(freed);
    struct Case {
      const char* name;
      uint32_t damaged;
      std::function<void(uint8_t*)> damage;
      uint32_t named;  // the page the report names
    };
    const uint32_t beyond = file_pages() + 10;
    const Case cases[] = {
        {"a slot offset four bytes past the page's end", first,
         [](uint8_t* p) { le16_put(p + PAGE_HEADER_SIZE, uint16_t(store_test::PAGE - PAGE_HEADER_SIZE + 4)); }, first},
        {"a piece length beyond the page", first,
         [](uint8_t* p) {
           uint8_t* piece = p + PAGE_HEADER_SIZE + le16_get(p + PAGE_HEADER_SIZE);
           le16_put(piece, uint16_t((le16_get(piece) & PIECE_FLAGS) | PIECE_LENGTH_MASK));
         },
         first},
        {"the owner of another table", first,
         [](uint8_t* p) { le16_put(p + PAGE_OFF_OWNER, uint16_t(page_owner_encode(4321))); }, first},
        {"a next link past the end of the file", first, [beyond](uint8_t* p) { page_set_next(p, beyond); }, beyond},
        {"a next link to a freed page", first, [freed](uint8_t* p) { page_set_next(p, freed); }, freed},
        {"a next link to the index's root", first, [this](uint8_t* p) { page_set_next(p, by_key_.root); },
         by_key_.root},
        {"a next link back to the page itself", first, [first](uint8_t* p) { page_set_next(p, first); }, first},
        {"a back link that skips a page", second, [](uint8_t* p) { page_set_back(p, 0); }, second},
    };
    for (const Case& c : cases) {
      with_damaged_page(c.damaged, c.damage, [&] {
        for (int mode : {TCHK_MODE_ROWS, TCHK_MODE_INDEXES, TCHK_MODE_ROWS_AND_INDEXES}) {
          int finding = -1;
          EXPECT_EQ(fatal_code_of([&] { finding = check(mode); }), 0u) << c.name << ", mode " << mode;
          EXPECT_EQ(finding, TCHK_BAD_ROW_PAGE) << c.name << ", mode " << mode;
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION)) << c.name;
          const std::string text = err_current_state()->args;
          EXPECT_NE(text.find("page " + std::to_string(c.named) + ")"), std::string::npos) << c.name << ": " << text;
          err_clear();
        }
      });
    }
    // Put back, the table passes again.
    EXPECT_EQ(check(TCHK_MODE_ROWS_AND_INDEXES), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    close_int_table();
  });
}

// A damaged child link of an index's root (past the end of the file, to a freed page, to a
// row page) and a leaf entry whose row id lies past the end of the file: probes answer the
// tree as damaged, the check reports the index, and nothing stops the server.
TEST_F(DamagedTableTest, IndexReadersRefuseDamagedLinks) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    fill(1500);
    uint32_t root_count;
    uint32_t first_leaf;
    {
      PageReadGuard g = cache_->fix_read(store_test::DB, by_key_.root);
      ASSERT_FALSE(btree_is_leaf(g.data())) << "the index needs an inner root";
      root_count = btree_count(g.data());
      first_leaf = btree_child_at(g.data(), 0);
    }
    const uint32_t freed = fill_new_pages(1, 9).front();
    free_page(freed);
    auto set_child = [](uint32_t to) {
      return [to](uint8_t* p) { btree_put32(p + 28, to); };
    };
    struct Case {
      const char* name;
      uint32_t page;
      std::function<void(uint8_t*)> damage;
    };
    const Case cases[] = {
        {"a child past the end of the file", by_key_.root, set_child(file_pages() + 100)},
        {"a child that is a freed page", by_key_.root, set_child(freed)},
        {"a child that is a row page", by_key_.root, set_child(ts_->primary.first)},
        {"an entry whose row lies past the end of the file", first_leaf,
         [this](uint8_t* p) { btree_put32(btree_entry(p, 0), file_pages() + 100); }},
    };
    for (const Case& c : cases) {
      with_damaged_page(c.page, c.damage, [&] {
        // The probes: key 0 is the first leaf's first entry, under the damaged child.
        const uint32_t stopped = fatal_code_of([&] {
          RowNodes key(1);
          key[0].type.descriptor = type_descriptor_for(TYPE_INT);
          type_descriptor_for(TYPE_INT)->set_int(&key[0], 0);
          ExprNode* values[1] = {&key[0]};
          BtreeRowId row{};
          const int found = istore_lookup_row(&by_key_, values, 1, &row);
          if (c.page == by_key_.root) {
            EXPECT_EQ(found, BTREE_CORRUPT) << c.name;
          }
          err_clear();
          TableRowAccess cursor(&ref_, nullptr);
          (void)find(&cursor, 0);
          err_clear();
          EXPECT_NE(check(TCHK_MODE_ROWS_AND_INDEXES), TCHK_OK) << c.name;
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION)) << c.name;
          err_clear();
        });
        EXPECT_EQ(stopped, 0u) << c.name;
      });
    }
    EXPECT_GT(root_count, 0u);
    EXPECT_EQ(check(TCHK_MODE_ROWS_AND_INDEXES), TCHK_OK);
    err_clear();
    close_int_table();
  });
}

// A row whose first piece claims a continuation through a link past the end of the file
// (its page otherwise sound, so a scan reaches it): the cursor's scan and its fetch by row
// id answer error 292 off any row instead of giving a row of NULLs; mended, the row reads.
TEST_F(DamagedTableTest, CursorReadsRefuseADamagedRow) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    fill(50);
    {
      TableRowAccess c(&ref_, nullptr);
      ASSERT_EQ(c.fetch_next(), 1u);
      const BtreeRowId id = c.row_id();
      const int32_t key = int_of(c.value(0));
      c.rewind();
      const uint32_t beyond = file_pages() + 10;
      with_damaged_page(
          id.page,
          [&](uint8_t* p) {
            uint8_t* piece = rowpg_piece_at(p, id.slot);
            le16_put(piece, uint16_t(le16_get(piece) | PIECE_CONTINUED));
            piece_set_next(piece, beyond, 0);
          },
          [&] {
            const uint32_t stopped = fatal_code_of([&] {
              err_clear();
              EXPECT_EQ(c.fetch_next(), uint32_t(ERR_TEXT_GENERATION)) << "scan";
              EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
              EXPECT_FALSE(c.on_row());
              err_clear();
              EXPECT_EQ(c.position_at(id), uint32_t(ERR_TEXT_GENERATION)) << "fetch by row id";
              EXPECT_FALSE(c.on_row());
              err_clear();
            });
            EXPECT_EQ(stopped, 0u);
          });
      c.rewind();
      ASSERT_EQ(c.fetch_next(), 1u);
      EXPECT_EQ(c.row_id().page, id.page);
      EXPECT_EQ(c.row_id().slot, id.slot);
      EXPECT_EQ(int_of(c.value(0)), key);
    }
    err_clear();
    close_int_table();
  });
}

}  // namespace damaged_table_test
