// The table interface's searching and numbering helpers on an in-memory definition: the
// index a table is best searched by (primary key first, else the narrowest unique index
// without NULL keys, foreign keys never), the first auto-numbered column, the computed
// column test, and one maximum set for every auto-numbered column with the storage's
// counters marked changed.
#include <gtest/gtest.h>

#include <functional>

#include "../runtime/task_harness.h"
#include "access/index_flags.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "catalog_test_support.h"
#include "common/task_trace.h"
#include "runtime/error_state.h"
#include "values/type_descriptor.h"

namespace table_search_helpers_test {

class TableSearchHelpers : public FixtureCursorTest<> {
 protected:
  // Runs `body` in a task with a bare user table 70 whose indexes count as loaded.
  void with_table(const std::function<void(Database*, TableDef*)>& body) {
    run_in_package(TaskMode::Fiber, [&] {
      Database* db = test_catalog_db_create(0x2, 41);
      db_dictionary(db)->storage = &storage_;
      auto* t = new TableDef();
      t->database = db;
      t->table_id.store(70);
      t->set_flag(TDEF_HAS_STORAGE | TDEF_INDEXES_LOADED);
      body(db, t);
      t->release();
      err_clear();
      test_catalog_db_destroy(db);
    });
    EXPECT_EQ(storage_.live.load(), 0);
  }

  TestDictionaryStorage storage_;
};

// An index over `keys` key columns with exactly the given flags, appended to the table.
IndexDef* add_index(TableDef* t, ColumnDef* column, uint32_t keys, uint32_t flags, uint32_t id) {
  IndexDef* i = idx_new(t);
  for (uint32_t k = 0; k < keys; ++k) idx_set_key_column(i, column, k, true);
  i->flags = flags;
  i->index_id = id;
  cat_table_append_index(t, i);
  return i;
}

TEST_F(TableSearchHelpers, TheBestIndexIsThePrimaryKeyElseTheNarrowestUniqueOneWithoutNulls) {
  with_table([&](Database*, TableDef* t) {
    ColumnDef* c = cat_table_add_column(t, 1, "c", TYPE_INT, 4, 0, false);
    EXPECT_EQ(cat_table_best_unique_index(t), nullptr) << "no indexes";
    add_index(t, c, 1, IDX_FOREIGN_KEY | IDX_UNIQUE, 1);                    // a foreign key
    add_index(t, c, 1, 0, 2);                                               // not unique
    add_index(t, c, 1, IDX_UNIQUE | IDX_DUPLICATES, 3);                     // NULL keys
    EXPECT_EQ(cat_table_best_unique_index(t), nullptr) << "none qualifies";
    IndexDef* wide = add_index(t, c, 3, IDX_UNIQUE, 4);
    EXPECT_EQ(cat_table_best_unique_index(t), wide);
    IndexDef* narrow = add_index(t, c, 2, IDX_UNIQUE, 5);
    add_index(t, c, 2, IDX_UNIQUE, 6);  // as narrow, later in the list
    EXPECT_EQ(cat_table_best_unique_index(t), narrow);
    IndexDef* primary = add_index(t, c, 4, IDX_PRIMARY_KEY | IDX_UNIQUE, 7);
    EXPECT_EQ(cat_table_best_unique_index(t), primary) << "the primary key however wide";
  });
}

TEST_F(TableSearchHelpers, AutoNumberedAndComputedColumnsAndOneMaximumForAll) {
  with_table([&](Database*, TableDef* t) {
    ColumnDef* plain = cat_table_add_column(t, 1, "p", TYPE_INT, 4, 0, false);
    EXPECT_EQ(cat_table_first_autonumber_column(t), nullptr);
    EXPECT_FALSE(cat_table_has_computed_column(t));
    ColumnDef* first = cat_table_add_column(t, 2, "a", TYPE_BIGINT, 8, 0, false);
    ColumnDef* second = cat_table_add_column(t, 3, "g", TYPE_BIGINT, 8, 0, false);
    first->flags |= COL_AUTONUMBER;
    second->flags |= COL_GLOBAL_AUTONUMBER;
    EXPECT_EQ(cat_table_first_autonumber_column(t), first);
    for (uint32_t flag : {COL_COMPUTED, COL_TEXTS_CARRIED}) {
      TASK_TRACE(flag);
      plain->flags |= flag;
      EXPECT_TRUE(cat_table_has_computed_column(t));
      plain->flags &= ~flag;
    }
    EXPECT_FALSE(cat_table_has_computed_column(t));

    // A real storage object (the dictionary's double is another type): the maximum marks
    // its counters changed under its lock.
    TableStorage storage;
    t->storage = &storage;
    plain->autonumber_max = 5;
    cat_table_set_autonumber_max(t, int64_t{1} << 40);
    EXPECT_EQ(first->autonumber_max, int64_t{1} << 40);
    EXPECT_EQ(second->autonumber_max, int64_t{1} << 40);
    EXPECT_EQ(plain->autonumber_max, 5) << "not auto-numbered";
    EXPECT_EQ(storage.counters_changed, 1u);
    t->storage = nullptr;
  });
}

}  // namespace table_search_helpers_test
