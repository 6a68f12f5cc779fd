// The catalog's advice lines: each kind's text, none while the server is quiet or runs
// without advice, and the duplicate-index report over a table's index list (same columns
// and directions, a foreign key after the primary key excepted, wide catalogs only).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../runtime/task_harness.h"
#include "catalog/catalog_advice.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog_test_support.h"
#include "runtime/message_log.h"
#include "runtime/names.h"
#include "runtime/server_settings.h"
#include "runtime/trace.h"
#include "values/type_descriptor.h"

namespace catalog_advice_test {

namespace {

// The console lines printed while `body` runs (the trace ring keeps them).
std::vector<std::string> lines_of(const std::function<void()>& body) {
  msg_log_open(nullptr);
  const int before = trc_ring_line_count();
  body();
  std::vector<std::string> out;
  for (int i = before; i < trc_ring_line_count(); ++i) out.emplace_back(trc_ring_line(i));
  msg_log_close();
  return out;
}

class CatalogAdvice : public FixtureCursorTest<> {
 protected:
  void with_table(uint32_t capabilities, const std::function<void(Database*, TableDef*)>& body) {
    run_in_package(TaskMode::Fiber, [&] {
      Database* db = test_catalog_db_create(capabilities, 41);
      db_dictionary(db)->storage = &storage_;
      auto* t = new TableDef();
      t->database = db;
      t->table_id.store(70);
      t->name = name_table_intern(db_name_table(db), "orders", 6);
      body(db, t);
      t->release();
      err_clear();
      test_catalog_db_destroy(db);
    });
  }
  // An index named `name` over `columns` (ascending unless listed in `descending`).
  IndexDef* index(TableDef* t, const char* name, std::initializer_list<ColumnDef*> columns, uint32_t flags = 0,
                  ColumnDef* descending = nullptr) {
    CatalogRow row;
    row.set_number(0, 70);
    row.set_number(1, next_id_++);
    row.set_number(2, 0x500);
    row.set_number(3, 0);
    row.set_text(4, "N");
    row.set_text(6, name);
    IndexDef* ix = idx_from_index_row_named(t, row, CatalogRowId{9, static_cast<uint8_t>(next_id_)});
    uint32_t k = 0;
    for (ColumnDef* c : columns) idx_set_key_column(ix, c, k++, c != descending);
    ix->flags |= flags;
    cat_table_append_index(t, ix);
    return ix;
  }

  TestDictionaryStorage storage_;
  uint32_t next_id_ = 1;
};

TEST(CatalogAdviceLines, EachKindHasItsLineAndQuietOrNoAdviceSuppressesIt) {
  const uint32_t flags = g_server_option_flags;
  struct Case {
    uint32_t kind;
    const char* owner;
    int64_t value;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {CAT_ADVICE_NO_ROW_KEY, "dba", 11, nullptr,
       "Advice: table dba.orders is logged without a primary key or unique index and has 11 rows; each change is "
       "logged with the whole row"},
      {CAT_ADVICE_DUPLICATE_INDEX, nullptr, 0, "ix_b",
       "Advice: index ix_b of table orders has the same key columns as an earlier index of the table"},
      {CAT_ADVICE_AUTONUMBER_NO_INDEX, nullptr, 0, "id",
       "Advice: the auto-number column id of table orders leads no ascending index; finding its highest value reads "
       "every row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    g_server_option_flags = flags & ~(SERVER_OPTION_QUIET | SERVER_OPTION_NO_ADVICE);
    bool printed = false;
    auto lines = lines_of([&] { printed = cat_advise(nullptr, c.kind, c.owner, "orders", c.value, c.text); });
    EXPECT_TRUE(printed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
    for (uint32_t off : {SERVER_OPTION_QUIET, SERVER_OPTION_NO_ADVICE}) {
      g_server_option_flags = flags | off;
      lines = lines_of([&] { printed = cat_advise(nullptr, c.kind, c.owner, "orders", c.value, c.text); });
      EXPECT_FALSE(printed);
      EXPECT_TRUE(lines.empty());
    }
  }
  g_server_option_flags = flags & ~(SERVER_OPTION_QUIET | SERVER_OPTION_NO_ADVICE);
  EXPECT_TRUE(lines_of([] { EXPECT_FALSE(cat_advise(nullptr, 2, nullptr, "orders", 0, "x")); }).empty());
  g_server_option_flags = flags;
}

TEST_F(CatalogAdvice, DuplicateIndexesAreReportedOncePerLaterIndex) {
  const uint32_t flags = g_server_option_flags;
  g_server_option_flags = flags & ~(SERVER_OPTION_QUIET | SERVER_OPTION_NO_ADVICE);
  with_table(0x2, [&](Database*, TableDef* t) {
    ColumnDef* a = cat_table_add_column(t, 1, "a", TYPE_INT, 4, 0, false);
    ColumnDef* b = cat_table_add_column(t, 2, "b", TYPE_INT, 4, 0, false);
    IndexDef* pk = idx_new_primary(t, 0x700);
    ASSERT_NE(pk, nullptr);
    idx_set_key_column(pk, a, 0, true);
    index(t, "ix_ab", {a, b});
    index(t, "ix_ab_again", {a, b});          // repeats ix_ab
    index(t, "ix_ab_desc", {a, b}, 0, b);    // another direction: not a repeat
    index(t, "ix_ba", {b, a});                // another order: not a repeat
    index(t, "fk_a", {a}, IDX_FOREIGN_KEY);   // shares the primary key's column: expected
    index(t, "ix_a", {a});                    // repeats the primary key
    uint32_t printed = 0;
    auto lines = lines_of([&] { printed = cat_report_duplicate_indexes(t); });
    EXPECT_EQ(printed, 3u);
    ASSERT_EQ(lines.size(), 3u);
    // Earlier indexes in list order: ix_a repeats the primary key, ix_ab_again repeats
    // ix_ab, and ix_a repeats the foreign key fk_a too.
    EXPECT_NE(lines[0].find("index ix_a of table orders"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("index ix_ab_again of table orders"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("index ix_a of table orders"), std::string::npos) << lines[2];
  });
  // A catalog with 16-bit ids is not checked.
  with_table(0, [&](Database*, TableDef* t) {
    ColumnDef* a = cat_table_add_column(t, 1, "a", TYPE_INT, 4, 0, false);
    index(t, "ix_1", {a});
    index(t, "ix_2", {a});
    EXPECT_TRUE(lines_of([&] { EXPECT_EQ(cat_report_duplicate_indexes(t), 0u); }).empty());
  });
  g_server_option_flags = flags;
}

}  // namespace

}  // namespace catalog_advice_test
