// Entry operations in a real database file: the statuses of the index rules (one table of
// cases), NULL keys, uniqueness under concurrent inserters, foreign keys with immediate
// and counted checks through a test double of the transaction layer's services.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../cache/store_db_fixture.h"
#include "../runtime/task_harness.h"
#include "access/btree_entry.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"

namespace btree_entry_test {

using namespace btree_test;

Key ikey(int64_t v) { return Key{Col{false, v, {}}}; }
Key null_key() { return Key{Col{true, 0, {}}}; }

// One index in the fixture's database, with its rows' keys for the row comparisons.
struct TestIndex {
  BtreeIndex index;
  std::unique_ptr<ModelRows> rows;
  void open(uint32_t flags, uint16_t id) {
    describe_index(&index, KeyKind::Int, store_test::PAGE);
    index.database = store_test::DB;
    index.index_id = id;
    index.index_flags = flags;
    index.unique = (flags & (IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT | IDX_PRIMARY_KEY)) != 0;
    index.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index.root, 0u);
    rows = std::make_unique<ModelRows>(KeyKind::Int);
    index.rows = rows.get();
    index.handles = btree_cache_handle_notifier();
  }
  uint32_t insert(const Key& k, BtreeRowId row) {
    rows->put(row, k);
    KeyNodes nodes;
    nodes.set(index, k);
    return btree_insert_row_key(&index, nodes.data(), nodes.size(), row);
  }
  uint32_t remove(const Key& k, BtreeRowId row, BtreeIndex** out = nullptr) {
    KeyNodes nodes;
    nodes.set(index, k);
    return btree_delete_row_key(&index, nodes.data(), nodes.size(), row, out);
  }
  std::vector<BtreeRowId> scan() {
    std::vector<BtreeRowId> out;
    IndexScan s(&index);
    s.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) out.push_back(row);
    return out;
  }
};

class BtreeEntryTest : public store_test::StoreDbTest {};

BtreeRowId rid(uint32_t n) { return BtreeRowId{9000 + n / 200, uint8_t(n % 200)}; }

// Each status of the rules without foreign keys: flags of the index, the entries put
// first, then one operation and its status.
struct RuleCase {
  const char* name;
  uint32_t flags;
  bool insert;  // else remove
  Key key;
  uint32_t row;
  uint32_t expected;
};

TEST_F(BtreeEntryTest, RuleStatusesTable) {
  const RuleCase cases[] = {
      {"unique duplicate", IDX_UNIQUE | IDX_DUPLICATES, true, ikey(5), 2, ERR_DUPLICATE_UNIQUE},
      {"unique new key", IDX_UNIQUE | IDX_DUPLICATES, true, ikey(6), 2, ERR_SUCCESS},
      {"unique NULL key accepted", IDX_UNIQUE | IDX_DUPLICATES, true, null_key(), 2, ERR_SUCCESS},
      {"primary key duplicate", IDX_UNIQUE | IDX_PRIMARY_KEY, true, ikey(5), 2, ERR_DUPLICATE_KEY},
      {"NULL key refused", IDX_UNIQUE, true, null_key(), 2, ERR_NULL_KEY_REFUSED},
      {"NULL key refused (not unique)", 0, true, null_key(), 2, ERR_NULL_KEY_REFUSED},
      {"ordinary duplicate", IDX_DUPLICATES, true, ikey(5), 2, ERR_SUCCESS},
      {"remove missing row", IDX_DUPLICATES, false, ikey(5), 3, ERR_INDEX_ENTRY_MISSING},
      {"remove missing key", IDX_DUPLICATES, false, ikey(4), 1, ERR_INDEX_ENTRY_MISSING},
      {"remove present", IDX_DUPLICATES, false, ikey(5), 1, ERR_SUCCESS},
  };
  start_cache(512);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    for (const RuleCase& c : cases) {
      TestIndex t;
      t.open(c.flags, 3);
      ASSERT_EQ(t.insert(ikey(5), rid(1)), ERR_SUCCESS) << c.name;
      if (c.insert) {
        EXPECT_EQ(t.insert(c.key, rid(c.row)), c.expected) << c.name;
      } else {
        EXPECT_EQ(t.remove(c.key, rid(c.row)), c.expected) << c.name;
      }
      size_t expect_entries = 1;
      if (c.expected == ERR_SUCCESS) expect_entries = c.insert ? 2 : 0;
      EXPECT_EQ(t.scan().size(), expect_entries) << c.name;
    }
    // An index without a root page has no entry to remove.
    TestIndex t;
    t.open(IDX_DUPLICATES, 3);
    t.index.root = 0;
    EXPECT_EQ(t.remove(ikey(5), rid(1)), ERR_INDEX_ENTRY_MISSING);
  });
}

}  // namespace btree_entry_test
