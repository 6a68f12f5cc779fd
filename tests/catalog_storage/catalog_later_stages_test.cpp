// The catalog over a database file, second group: the row counts at the last checkpoint,
// maxima read from the last entries of an index, the login user's temporary tables as the
// last resort of a name lookup, and the lists of referential-action triggers.
#include "catalog_open_test_support.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "access/btree_handle_visitors.h"
#include "access/btree_page.h"
#include "access/index_flags.h"
#include "access/stored_table.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace catalog_later_test {

using namespace catalog_open_support;
using CatalogLaterTest = CatalogFileTest;

// Inserts rows whose first column holds from to from + count - 1, each through its own
// TableRowAccess on the connection's undo and transaction. The commit is left to the caller. A
// failed ASSERT here ends just this helper, so the calling test runs on.
void add_rows(TableDef* t, CatConn* c, int32_t from, int32_t count) {
  StoredTableBinding binding;
  ASSERT_TRUE(cat_bind_stored_table(t, &binding));
  for (int32_t k = from; k < from + count; ++k) {
    TableRowAccess cur(&binding.ref, &c->undo, &c->txn);
    ExprNode* node = cur.new_value(0);
    tcur_clear_node(node);
    node->type.descriptor->set_int(node, k);
    ASSERT_EQ(cur.insert(), uint32_t{STAB_OK});
  }
}

// Every non-NULL value of an integer column of a stored table, by a read of every row.
std::vector<int64_t> column_values(Database* db, uint32_t table, uint32_t column) {
  std::vector<int64_t> out;
  CatalogCursor c(db, table);
  CatalogRow row;
  CatalogRowId id;
  while (c && tcur_fetch_row(c.get(), &row, &id) != 0) {
    if (!row.is_null(column)) out.push_back(row.number(column));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two tasks work on the same file: the first creates the catalog and a table of 40 rows, the
// second opens it again. The id is kept outside both so that the second can find the table, and
// the cache runs until both have closed their catalog.
TEST_F(CatalogLaterTest, RowCountsAtTheLastCheckpointFollowOpenMarkAndDiscard) {
  write_new_file(0);
  start_cache(512);
  uint32_t id = 0;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    id = create_table(o->db, "counted", 5);
    // The new table is committed before it is loaded by id, so the load below starts from a saved
    // row with no rows counted.
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    add_rows(t, o->a.get(), 0, 40);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    EXPECT_EQ(t->storage->live_rows, 40u);
    EXPECT_EQ(t->storage->rows_at_checkpoint, 0u) << "loaded from a row saved with no rows";
    // Marking copies the live count into the checkpoint count. Inserts and the commit had moved
    // live_rows to 40 and left the other at 0.
    cat_tables_mark_checkpoint_counts(o->db);
    EXPECT_EQ(t->storage->rows_at_checkpoint, 40u);
    t->release();
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    // The open marks every loaded table; a table loaded later takes its saved count.
    TableDef* tables = cat_system_table_def(o->db, SYSTAB_TABLES);
    ASSERT_NE(tables, nullptr);
    ASSERT_NE(tables->storage, nullptr);
    EXPECT_GT(tables->storage->live_rows, 0u);
    EXPECT_EQ(tables->storage->rows_at_checkpoint, tables->storage->live_rows);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->storage->live_rows, 40u);
    EXPECT_EQ(t->storage->rows_at_checkpoint, 40u);
    add_rows(t, o->a.get(), 40, 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // The five new rows are committed, yet the checkpoint count still holds the 40 from the load:
    // a commit alone does not move it.
    EXPECT_EQ(t->storage->rows_at_checkpoint, 40u);
    // Unloaded with the discard flag: the count now becomes the count at the checkpoint.
    cat_table_unload(t, true);
    // 40 loaded plus 5 added. The definition is still read after the unload through the reference
    // held in t, which is why the release comes last.
    EXPECT_EQ(t->storage->rows_at_checkpoint, 45u);
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

// Asks for the largest key in a range twice, once through a table reference that carries an index
// and once through one without, and compares both with a plain scan of the keys. The return value
// tells which way was taken: true for the index, false for the read of the rows.
TEST_F(CatalogLaterTest, MaximaComeFromTheLastIndexEntriesWithTheFullReadAsFallback) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "numbered", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    // The table as a stored table with an ascending index on its key column k.
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    CatalogStore* store = cat_store_of(o->db);
    StabRowSource source(t->storage, &binding.layout);
    // The index is built by hand in local variables. The indexed reference holds plain pointers to
    // the list and through it to this object, which in turn points to source, so these must stay
    // in scope as long as indexed is used.
    BtreeIndex by_k;
    by_k.database = store->rows.cache_number;
    by_k.page_size = store->rows.page_size;
    by_k.table_id = static_cast<uint16_t>(id);
    by_k.index_id = 1;
    by_k.wide = !btree_layout_fits(false, by_k.page_size);
    by_k.key_columns = by_k.prefix_columns = 1;
    by_k.columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, true, 4, 0};
    by_k.whole_key = true;
    // Worked out from the index itself, so the page layout and the key column have to be filled in
    // first.
    by_k.key_width = btree_max_key_size(&by_k);
    by_k.index_flags = IDX_DUPLICATES;
    by_k.rows = &source;
    by_k.handles = btree_cache_handle_notifier();
    by_k.root = btree_create_root(by_k.database, by_k.page_size, by_k.wide, 0, id);
    ASSERT_NE(by_k.root, 0u);
    BtreeIndex* list[1] = {&by_k};
    // A copy of the binding's reference with the index list added. Rows inserted through the copy
    // get index entries as well, while binding.ref stays without an index and serves for the full
    // read.
    StoredTableRef indexed = binding.ref;
    indexed.indexes = list;
    indexed.index_count = 1;
    // Keys in an order that is not the index's, some repeated.
    std::vector<int32_t> keys;
    // The remainder spreads the keys over -300 to 696 out of order: k = 0 gives -300, k = 1 gives
    // 940 - 300 = 640, and k = 35 gives 996 - 300 = 696, the highest key, which is deleted further
    // down.
    for (int32_t k = 0; k < 600; ++k) keys.push_back((k * 7919) % 997 - 300);
    for (int32_t k : keys) {
      TableRowAccess cur(&indexed, &o->a->undo, &o->a->txn);
      ExprNode* node = cur.new_value(0);
      tcur_clear_node(node);
      node->type.descriptor->set_int(node, k);
      ASSERT_EQ(cur.insert(), uint32_t{STAB_OK});
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    struct Case {
      int64_t low, high;
    };
    // Unbounded, a partition in the middle, one above every key, one below every key.
    for (const Case& k : {Case{INT64_MIN, INT64_MAX}, Case{100, 200}, Case{1000, 2000}, Case{-1000, -500},
                          Case{-300, -299}}) {
      int64_t expected = 0;
      bool expected_found = false;
      for (int32_t v : keys) {
        if (v >= k.low && v < k.high && (!expected_found || v > expected)) {
          expected = v;
          expected_found = true;
        }
      }
      int64_t best = -1;
      // Starts as the opposite of the expected answer, so a call that never sets the flag fails
      // the check. The full read below does the same.
      bool found = !expected_found;
      EXPECT_TRUE(cat_stored_column_max(&indexed, 0, k.low, k.high, &best, &found)) << "the index answers";
      EXPECT_EQ(found, expected_found) << k.low << ".." << k.high;
      if (expected_found) {
        EXPECT_EQ(best, expected) << k.low << ".." << k.high;
      }
      // The same from a read of every row.
      int64_t full = -1;
      bool full_found = !expected_found;
      EXPECT_FALSE(cat_stored_column_max(&binding.ref, 0, k.low, k.high, &full, &full_found));
      EXPECT_EQ(full_found, expected_found);
      if (expected_found) {
        EXPECT_EQ(full, expected);
      }
    }
    EXPECT_FALSE(err_pending());
    // The highest rows deleted (their entries gone with them): the next key down answers.
    {
      TableRowAccess cur(&indexed, nullptr, nullptr);
      ExprNode* top = tcur_new_node(binding.layout.columns[0]);
      top->type.descriptor->set_int(top, 696);
      ASSERT_TRUE(cur.key_equal(0, top));
      int deleted = 0;
      while (cur.fetch_next() == 1) {
        ASSERT_EQ(cur.remove(), uint32_t{STAB_OK});
        ++deleted;
      }
      EXPECT_GT(deleted, 0);
      tcur_free_node(top);
    }
    int64_t best = 0;
    bool found = false;
    EXPECT_TRUE(cat_stored_column_max(&indexed, 0, INT64_MIN, INT64_MAX, &best, &found));
    EXPECT_TRUE(found);
    // 695 was inserted too (k = 70), so it is the next key down once 696 is gone.
    EXPECT_EQ(best, 695);
    t->release();
  });
}

// The SQL component's part: a text parses unless it begins with "bad" (which also leaves
// an error behind); the parsed form records the text and the mode.
std::atomic<int> g_parsed_live{0};
// Returns a heap string that the caller holds until it goes to test_release. The text is read by
// its length, and "cond two" in mode 8 becomes "cond two#8", which lets the test see the mode each
// column was parsed with.
void* test_parse(const char* text, uint32_t length, int32_t mode) {
  if (length >= 3 && std::strncmp(text, "bad", 3) == 0) {
    err_set(ERR_NOT_SUPPORTED);
    return nullptr;
  }
  ++g_parsed_live;
  return new std::string(std::string(text, length) + "#" + std::to_string(mode));
}
void test_release(void* parsed) {
  --g_parsed_live;
  delete static_cast<std::string*>(parsed);
}
const StoredTextParser kTestParser{test_parse, test_release};

// A dash stands for a text that has no parsed form, as after a failed parse.
std::string parsed_text(void* parsed) { return parsed == nullptr ? "-" : *static_cast<std::string*>(parsed); }

// Set 7 is inserted before set 2 and occurs twice, so the expected list shows the order by number,
// with the two sevens in the order they were inserted. Both sevens receive the members stored for
// number 7.
TEST_F(CatalogLaterTest, ColumnSetsAreLoadedInOrderWithTheirTextsParsed) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "grouped", 5);
    CatalogRowId at;
    auto set_row = [&](uint32_t number, const char* definition, const char* condition) {
      CatalogRow row;
      row.set_number(0, number);
      row.set_number(1, id);
      row.set_text(2, definition);
      row.set_text(3, condition);
      EXPECT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMN_SETS, row, true), 1);
    };
    auto member_row = [&](uint32_t number, uint32_t column) {
      CatalogRow row;
      row.set_number(0, id);
      row.set_number(1, number);
      row.set_number(2, column);
      EXPECT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMN_SET_MEMBERS, row, true), 1);
    };
    set_row(7, "def seven", "cond seven");
    set_row(2, "bad definition", "cond two");
    set_row(7, "def seven again", "bad condition");
    // Column numbers count from 1 and the loaded positions from 0, so columns 2 and 1 come back as
    // "1,0,", in the order inserted here.
    member_row(2, 2);
    member_row(2, 1);
    member_row(7, 2);
    member_row(7, 99);  // no such column: left out
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Registered before the lists are loaded, since the texts are parsed during that load. It is
    // taken back after the unload, which still needs test_release.
    cat_set_stored_text_parser(&kTestParser);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    cat_table_ensure_column_lists(t);
    EXPECT_FALSE(err_pending()) << "a text that does not parse leaves no error";
    std::vector<std::string> seen;
    for (ColumnSetEntry* e = cat_table_column_sets(t); e != nullptr; e = e->next) {
      std::string members;
      for (ColumnSetMember* m = e->members; m != nullptr; m = m->next) members += std::to_string(m->position) + ",";
      seen.push_back(std::to_string(e->number) + " " + parsed_text(e->definition_parsed) + " " +
                     parsed_text(e->condition_parsed) + " [" + members + "]");
    }
    const std::vector<std::string> expected = {
        "2 - cond two#8 [1,0,]",
        "7 def seven#3 cond seven#8 [1,]",
        "7 def seven again#3 - [1,]",
    };
    EXPECT_EQ(seen, expected);
    // Three rows with two texts each make six, and the two that begin with "bad" yield nothing,
    // which leaves four.
    EXPECT_EQ(g_parsed_live.load(), 4);
    // Loaded once: a second call reads nothing again.
    cat_table_ensure_column_lists(t);
    EXPECT_EQ(g_parsed_live.load(), 4);
    t->release();
    // The definition leaves memory with its parsed texts.
    cat_unload_table_by_id(o->db, id);
    EXPECT_EQ(g_parsed_live.load(), 0);
    cat_set_stored_text_parser(nullptr);
  });
}

// The user that test_login_user reports. It is a global because the callback takes no arguments;
// NAMECACHE_NONE means no login user.
uint32_t g_login = NAMECACHE_NONE;
uint32_t test_login_user() { return g_login; }

// The temporary tables belong to user 9, who is in none of the owner lists, so a lookup can reach
// them just through the login user.
TEST_F(CatalogLaterTest, LoginUsersTemporaryTableIsTheLastResortOfANameLookup) {
  in_new_catalog([&](OpenDb* o) {
    create_table(o->db, "shared", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Connection a's temporary tables "mine" and "shared" of its login user 9.
    uint32_t mine = 0;
    uint32_t shadow = 0;
    CatalogRow row = new_table_row(o->dict(), "mine", 9);
    row.set_number(1, 15);
    ASSERT_EQ(cat_create_temp_table(o->db, &row, &mine), uint32_t{ERR_SUCCESS});
    CatalogRow row2 = new_table_row(o->dict(), "shared", 9);
    row2.set_number(1, 15);
    ASSERT_EQ(cat_create_temp_table(o->db, &row2, &shadow), uint32_t{ERR_SUCCESS});
    cat_set_login_user_source(test_login_user);
    g_login = 9;
    struct Case {
      // Searched in the order given and ended by NAMECACHE_NONE, as the lookup receives a bare
      // pointer without a length.
      std::vector<uint32_t> owners;
      const char* name;
      uint32_t status;
      uint32_t id;  // 0: none
    };
    const Case cases[] = {
        {{5, 7, NAMECACHE_NONE}, "mine", ERR_SUCCESS, mine},               // no owner has it: the login user's
        {{5, NAMECACHE_NONE}, "mine", ERR_OBJECT_NOT_FOUND, 0},            // a single owner: no last resort
        {{7, 5, NAMECACHE_NONE}, "shared", ERR_SUCCESS, 0xFFFFFFFFu},      // owner 5's stored table comes first
        {{5, 7, NAMECACHE_NONE}, "missing", ERR_OBJECT_NOT_FOUND, 0},
    };
    for (const Case& k : cases) {
      uint32_t status = 0;
      TableDef* t = cat_find_table_by_name(k.owners.data(), k.name, &status);
      EXPECT_EQ(status, k.status) << k.name;
      if (k.id == 0) {
        EXPECT_EQ(t, nullptr) << k.name;
      } else {
        ASSERT_NE(t, nullptr) << k.name;
        // This marker stands for the stored table, whose id was not kept. It is recognised by an
        // id below the floor where temporary ids begin, which rules out user 9's table of the same
        // name.
        if (k.id == 0xFFFFFFFFu) {
          EXPECT_LT(t->id(), cat_temp_id_floor(o->dict())) << "the stored table";
        } else {
          EXPECT_EQ(t->id(), k.id);
        }
        t->release();
      }
    }
    // Another connection (no temporary tables) and a connection without a login user.
    uint32_t status = 0;
    const uint32_t two[] = {5, 7, NAMECACHE_NONE};
    g_login = NAMECACHE_NONE;
    EXPECT_EQ(cat_find_table_by_name(two, "mine", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    // The login user is 9 again before the switch to connection b, so the failed lookup that
    // follows is due to the connection and not to a missing user.
    g_login = 9;
    o->use(o->b.get());
    EXPECT_EQ(cat_find_table_by_name(two, "mine", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    o->use(o->a.get());
    cat_set_login_user_source(nullptr);
    // g_login is still 9 here, so NAMECACHE_NONE shows that the removed source is no longer asked.
    EXPECT_EQ(cat_current_login_user(), NAMECACHE_NONE) << "a task without a connection";
  });
}

TEST_F(CatalogLaterTest, ReferentialTriggersOfALoadedTableStayFirstWithoutTheOption) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "guarded", 5);
    // Stores one trigger row for the table. A null action leaves column 7 unset, which makes an
    // ordinary trigger; "C" and "N" are loaded as referential actions 1 and 2, as checked at the
    // end.
    auto add = [&](uint32_t trigger, const char* event, const char* timing, const char* action, const char* name) {
      CatalogRow row;
      row.set_number(0, trigger);
      row.set_number(1, id);
      row.set_text(2, event);
      row.set_text(3, timing);
      row.set_number(4, 1);
      if (action != nullptr) row.set_text(7, action);
      row.set_text(8, name);
      row.set_text(9, "begin end");
      CatalogRowId at;
      EXPECT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_TRIGGERS, row, true), 1);
    };
    add(20, "D", "A", "C", "cascade_delete");
    add(21, "D", "A", nullptr, "after_delete");
    add(22, "U", "A", "N", "set_null_update");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    cat_table_ensure_indexes(t);
    // Joins the names of one list in order, each followed by a space, so an empty list gives an
    // empty string.
    auto names = [&](uint32_t list) {
      std::string out;
      for (TriggerDef* g = cat_table_trigger_list(t, list); g != nullptr; g = g->next) out += name_text(g->name) + std::string(" ");
      return out;
    };
    // No connection, so no option: the referential ones stay in their event's first list.
    EXPECT_EQ(names(4), "cascade_delete ");
    EXPECT_EQ(names(6), "after_delete ");
    EXPECT_EQ(names(8), "set_null_update ");
    EXPECT_EQ(names(10), "");
    EXPECT_EQ(cat_table_trigger_list(t, 4)->referential_action, 1);
    EXPECT_EQ(cat_table_trigger_list(t, 8)->referential_action, 2);
    t->release();
  });
}

TEST(CatalogTriggerLists, ReferentialActionTriggersFollowTheConnectionsOption) {
  struct Case {
    int32_t action;
    int32_t timing;
    uint32_t base;
    bool after;
    uint32_t list;
  };
  // With action 0 the timing decides: 0 to 3 are added to the base and 4 and 5 add nothing, so
  // base 8 with timing 3 gives 11. With another action the timing is ignored and the flag decides:
  // base 4 gives 4 without it and 6 with it.
  const Case cases[] = {
      {0, 0, 0, false, 0},  {0, 1, 0, true, 1},   {0, 2, 4, false, 6},  {0, 3, 8, true, 11},
      {0, 4, 8, false, 8},  {0, 5, 4, true, 4},   {1, 2, 4, false, 4},  {1, 2, 4, true, 6},
      {4, 0, 8, true, 10},  {3, 1, 0, false, 0},  {2, 3, 8, false, 8},
  };
  for (const Case& k : cases) {
    TriggerDef t;
    t.referential_action = k.action;
    t.timing = k.timing;
    EXPECT_EQ(cat_trigger_list_number(k.base, &t, k.after), k.list)
        << "action " << k.action << " timing " << k.timing << " base " << k.base << " after " << k.after;
  }
  // A task without a connection reads no option: referential triggers stay first.
  EXPECT_FALSE(cat_referential_triggers_after());
}

}  // namespace catalog_later_test
