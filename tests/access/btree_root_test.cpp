// A new index root in a real database file: the page comes from the file's free-page
// store, carries the empty root-leaf form, answers a search at position 0, and takes
// entries; a packed-layout database refuses pages its key offsets cannot address.
#include <gtest/gtest.h>

#include "../cache/store_db_fixture.h"
#include "access/btree_table_check.h"
#include "btree_test_support.h"

namespace btree_root_test {

namespace {

class BtreeRootTest : public store_test::StoreDbTest {};

TEST_F(BtreeRootTest, NewRootIsAnEmptyRootLeaf) {
  start_cache(256);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    uint32_t root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, 0x9123);
    ASSERT_NE(root, 0u);
    {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, root);
      const uint8_t* d = g.data();
      EXPECT_EQ(btree_get32(d), root);
      EXPECT_EQ(btree_flags(d) & ~BTREE_OWN_BIT, BTREE_PAGE_TYPE | BTREE_ROOT | BTREE_LEAF);
      EXPECT_EQ(btree_count(d), 0u);
      EXPECT_EQ(btree_heap_start(d), store_test::PAGE - 20);
      EXPECT_EQ(btree_prev_leaf(d), 0u);
      EXPECT_EQ(btree_next_leaf(d), 0u);
      EXPECT_EQ(btree_get16(d + 18), 0x8000u | (0x9123 & 0x7fff));  // table ids from 0x8000
      EXPECT_EQ(btree_entry_key_offset(d + 20, false), store_test::PAGE - 20);
    }
    BtreeIndex index;
    btree_test::describe_index(&index, btree_test::KeyKind::Int, store_test::PAGE);
    index.database = store_test::DB;
    index.table_id = 0x9123;
    index.root = root;
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&index, 0, nullptr, &result), TCHK_OK);
    btree_test::KeyNodes nodes;
    btree_test::Col c;
    c.i = 42;
    nodes.set(index, btree_test::Key{c});
    IndexSearchKey key;
    ikey_init_from_values(&key, &index, nodes.data(), 1, false);
    IndexSearchPos pos;
    pos.target = BtreeRowId{9, 1};
    PageWriteGuard leaf;
    ASSERT_EQ(btree_search_for_update(&index, &key, &pos, &leaf), IDXPOS_GREATER);
    EXPECT_EQ(pos.position, 0u);
    ASSERT_EQ(btree_leaf_insert(&index, &key, &pos, &leaf, false), 1);
    leaf.release();
    EXPECT_EQ(tchk_check_index(&index, 1, nullptr, &result), TCHK_OK);
    EXPECT_EQ(result.entries, 1u);
    // Packed entries cannot address an 8 KB page's keys: no root is made.
    EXPECT_EQ(btree_create_root(store_test::DB, 8192, false, 0, 1), 0u);
    clean_close();
  });
  stop_cache();
}

}  // namespace

}  // namespace btree_root_test
