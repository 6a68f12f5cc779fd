// Column and index definitions on their own: ordering, default kinds, copies, counts, row
// width, key columns, foreign-key column order, and the index statistics figures with
// their propagation and refresh score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../runtime/task_harness.h"
#include "catalog/catalog_text.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "sql/keywords.h"
#include "catalog_test_support.h"
#include "optimizer/column_stats.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/type_descriptor.h"

namespace definition_test {

namespace {

// Runs each fixture case inside a fiber task, on a real database object without a file and one
// hand-made table, so definition code can be driven without a server. Cases build columns and
// indexes directly, from CatalogRow values filled in place, or from fixture rows that the code
// under test reads through cursors_. What a body creates it normally links into the table, because
// with_table releases only that table afterwards; a second TableDef must be released by the body
// itself. The storage double stands in for table storage and index sampling, and its counters show
// whether work was repeated or a storage was left behind.
class Definitions : public FixtureCursorTest<> {
 protected:

  // Runs `body` in a task with a database of the capability set and a bare user table 70.
  void with_table(uint32_t capabilities, const std::function<void(Database*, TableDef*)>& body) {
    // Release, error clearing and database destruction all happen inside the package, since the
    // database must be destroyed in the task that used it. The table goes first because it still
    // points at the database. Clearing the error lets a case end with an expected error pending.
    run_in_package(TaskMode::Fiber, [&] {
      Database* db = test_catalog_db_create(capabilities, 41);
      db_dictionary(db)->storage = &storage_;
      // Global id 3 is what InitialAutonumberMaximum multiplies by the partition size; changing it
      // here changes the result expected there.
      db_dictionary(db)->global_id = 3;
      auto* t = new TableDef();
      t->database = db;
      t->table_id.store(70);
      t->set_flag(TDEF_HAS_STORAGE);
      body(db, t);
      t->release();
      err_clear();
      test_catalog_db_destroy(db);
    });
    // Checked after the package has ended, so a table storage that survives the table's release
    // fails the case that created it.
    EXPECT_EQ(storage_.live.load(), 0);
  }

  // Gives the table a storage double with one use taken and only the row count filled in; the
  // other figures keep their defaults. Call it at most once per table, because a second call would
  // overwrite t->storage without releasing the first.
  void give_storage(Database* db, TableDef* t, int64_t rows) {
    t->storage = storage_.create_table_storage(db, t);
    storage_.storage_add_use(t->storage);
    TableStorageFigures f;
    f.row_count = rows;
    storage_.storage_load_figures(t->storage, f);
  }

  TestDictionaryStorage storage_;
};

// Walks the linked list itself instead of asking for a count, so the result shows the actual
// order, including repeated numbers.
std::vector<uint32_t> numbers(const TableDef* t) {
  std::vector<uint32_t> out;
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) out.push_back(c->column_number);
  return out;
}

// Makes a key column in three steps: add it as an ordinary column, unlink it, then set COL_KEY and
// link it again. The flag has to be set before cat_table_link_column runs, because that call picks
// the place in the list from it.
ColumnDef* key_column(TableDef* t, uint32_t number) {
  ColumnDef* c = cat_table_add_column(t, number, "k", TYPE_INT, 4, 0, false);
  // Explicit columns are never keys; a key column is moved to its place as one.
  ColumnDef** link = &t->columns;
  while (*link != c) link = &(*link)->next;
  *link = c->next;
  c->flags |= COL_KEY;
  cat_table_link_column(t, c);
  return c;
}

// Traced through the calls: 3 is a key; 1 goes after it; key 2 goes before key 3; 5 goes last; the
// second 1 lands behind the first. That gives 2, 3, 1, 1, 5, so numbers ascend within the keys and
// within the rest, not across the whole list.
TEST_F(Definitions, ColumnListKeepsKeysFirstThenAscendingNumbers) {
  with_table(0x2, [&](Database*, TableDef* t) {
    key_column(t, 3);
    ColumnDef* one = cat_table_add_column(t, 1, "a", TYPE_INT, 4, 0, true);
    key_column(t, 2);
    cat_table_add_column(t, 5, "b", TYPE_INT, 4, 0, false);
    ColumnDef* another_one = cat_table_add_column(t, 1, "c", TYPE_INT, 4, 0, false);
    EXPECT_EQ(numbers(t), (std::vector<uint32_t>{2, 3, 1, 1, 5}));
    EXPECT_EQ(one->next, another_one);  // an equal number goes after the existing one
    EXPECT_EQ(cat_table_number_columns(t), 5u);
    EXPECT_EQ(t->column_count, 5u);
    EXPECT_EQ(t->nullable_count, 1u);
    EXPECT_EQ(one->flags & (COL_SYNTHETIC | COL_BUILT | COL_NULLABLE | COL_FIXED_SIZE),
              COL_SYNTHETIC | COL_BUILT | COL_NULLABLE | COL_FIXED_SIZE);
  });
}

// The default texts are the SQL front end's texts of the default nodes, word by word from its
// keyword table (the front end prints those nodes with these keywords).
TEST(DefaultKeywordTexts, AreTheFrontEndsKeywordTexts) {
  // The order of these entries must match CAT_DEFAULT_KEYWORDS, since the loop compares them by
  // position. Entry 1 is also the text whose length CAT_GLOBAL_AUTONUMBER_PREFIX has to equal.
  const std::vector<std::vector<TokenCode>> words = {
      {KW_AUTOINCREMENT}, {KW_GLOBAL, KW_AUTOINCREMENT}, {KW_TIMESTAMP}, {KW_UTC, KW_TIMESTAMP},
      {KW_LAST, KW_USER},  {KW_ROW, KW_HANDLER}};
  for (size_t i = 0; i < words.size(); ++i) {
    std::string text;
    for (TokenCode t : words[i]) {
      char buffer[KEYWORD_TEXT_MAX + 1];
      // A token without a keyword text ends the test here, before an unfilled buffer could be
      // read.
      ASSERT_GT(lex_keyword_text(t, buffer), 0);
      text += (text.empty() ? "" : " ") + std::string(buffer);
    }
    EXPECT_EQ(text, CAT_DEFAULT_KEYWORDS[i]);
  }
  EXPECT_EQ(std::strlen(CAT_DEFAULT_KEYWORDS[1]), CAT_GLOBAL_AUTONUMBER_PREFIX);
}

// Matching ignores case but needs the whole keyword, so "autoincrement2" is an ordinary default.
// For the global kind the partition size comes from the parentheses: spaces and a missing closing
// bracket are accepted, empty brackets give 0, and a number too large for 64 bits becomes
// INT64_MAX. Without brackets the type decides: 65536 (2^16) for the 4-byte integers and
// 4294967296 (2^32) for TYPE_BIGINT.
TEST_F(Definitions, DefaultKindsAndPartitionSizes) {
  struct Case {
    const char* text;
    int type;
    uint32_t column_flag;
    uint32_t table_flag;
    int64_t partition;
  };
  const Case cases[] = {
      {"autoincrement", TYPE_INT, COL_AUTONUMBER, TDEF_AUTONUMBER, 0},
      {"AutoIncrement", TYPE_INT, COL_AUTONUMBER, TDEF_AUTONUMBER, 0},
      {"global autoincrement", TYPE_INT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER, 65536},
      {"global autoincrement", TYPE_UNSIGNED_INT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER, 65536},
      {"global autoincrement", TYPE_BIGINT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER, 4294967296LL},
      {"global autoincrement(1000)", TYPE_BIGINT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER, 1000},
      {"global autoincrement ( 1000", TYPE_BIGINT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER, 1000},
      {"global autoincrement()", TYPE_BIGINT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER, 0},
      {"global autoincrement(99999999999999999999)", TYPE_BIGINT, COL_GLOBAL_AUTONUMBER, TDEF_AUTONUMBER,
       INT64_MAX},
      {"timestamp", TYPE_TIMESTAMP, COL_DEFAULT_KIND_3, TDEF_DEFAULT_KIND_34, 0},
      {"utc timestamp", TYPE_TIMESTAMP, COL_DEFAULT_KIND_4, TDEF_DEFAULT_KIND_34, 0},
      {"last user", TYPE_VARCHAR, COL_DEFAULT_KIND_5, TDEF_DEFAULT_KIND_5, 0},
      {"row handler", TYPE_INT, COL_DEFAULT_KIND_6, 0, 0},
      {"current user", TYPE_VARCHAR, 0, 0, 0},  // a special value, evaluated as written
      {"autoincrement2", TYPE_INT, 0, 0, 0},
      {"42", TYPE_INT, 0, 0, 0},
  };
  with_table(0x2, [&](Database*, TableDef* t) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      // Parsing adds flags to the table, so they are cleared for each case; otherwise the exact
      // comparison below would also see the kinds of earlier cases. The columns themselves pile up
      // under number 9 and go away with the table.
      t->flags.store(0);
      ColumnDef* col = cat_table_add_column(t, 9, "d", c.type, 4, 0, false);
      col->default_text = cat_text_dup(c.text);
      col_parse_default_kind(t, col);
      EXPECT_EQ(col->flags & COL_DEFAULT_KINDS, c.column_flag);
      EXPECT_EQ(t->flags.load(), c.table_flag);
      // Only the global kind carries a partition size; for the others, plain auto-number included,
      // the field must be 0.
      EXPECT_EQ(col->partition_size, (c.column_flag & COL_GLOBAL_AUTONUMBER) ? c.partition : 0);
      EXPECT_EQ(col->is_autonumbered(), (c.column_flag & (COL_AUTONUMBER | COL_GLOBAL_AUTONUMBER)) != 0);
    }
  });
}

// A global auto-number column starts at the beginning of its own database's partition, so
// databases with different global ids draw from different ranges. A plain auto-number column has
// no partition and starts at 0.
TEST_F(Definitions, InitialAutonumberMaximum) {
  with_table(0x2, [&](Database*, TableDef* t) {
    ColumnDef* col = cat_table_add_column(t, 1, "g", TYPE_BIGINT, 8, 0, false);
    col->default_text = cat_text_dup("global autoincrement(1000)");
    col_parse_default_kind(t, col);
    col_init_autonumber_max(col, nullptr);
    EXPECT_EQ(col->autonumber_max, 3000);  // global id 3 x partition size 1000
    ColumnDef* plain = cat_table_add_column(t, 2, "p", TYPE_BIGINT, 8, 0, false);
    plain->default_text = cat_text_dup("autoincrement");
    col_parse_default_kind(t, plain);
    col_init_autonumber_max(plain, nullptr);
    EXPECT_EQ(plain->autonumber_max, 0);
  });
}

// Both kinds of copy belong to the new table, keep the check text and the selectivities, and drop
// the flags that describe how the source came about. They differ in the default: copy duplicates
// the text into its own memory, while copy_bare leaves it null and also clears COL_TEXTS_CARRIED.
TEST_F(Definitions, CopiesWithAndWithoutTexts) {
  with_table(0x2, [&](Database*, TableDef* t) {
    ColumnDef* source = cat_table_add_column(t, 4, "x", TYPE_VARCHAR, 10, 0, true);
    source->default_text = cat_text_dup("'none'");
    source->check_text = cat_text_dup("x <> ''");
    source->flags |= COL_KEY_LETTER_M | COL_TEXTS_CARRIED;
    source->stats.equality_selectivity = 0.25;
    source->stats.saved_equality_selectivity = 0.5;
    auto* other = new TableDef();
    other->database = t->database;
    ColumnDef* full = ColumnDef::copy(source, other);
    ColumnDef* bare = ColumnDef::copy_bare(source, other);
    EXPECT_STREQ(full->default_text, "'none'");
    EXPECT_NE(full->default_text, source->default_text);
    EXPECT_TRUE(full->flags & COL_TEXTS_CARRIED);
    EXPECT_EQ(bare->default_text, nullptr);  // no default, although the source has one
    EXPECT_FALSE(bare->flags & COL_TEXTS_CARRIED);
    for (ColumnDef* c : {full, bare}) {
      EXPECT_STREQ(c->check_text, "x <> ''");
      // Compares the name handles and not their characters: a copy refers to the same name entry
      // as its source.
      EXPECT_EQ(c->name, source->name);
      EXPECT_EQ(c->table, other);
      EXPECT_FALSE(c->flags & (COL_KEY_LETTER_M | COL_SYNTHETIC));
      EXPECT_EQ(c->stats.equality_selectivity, 0.25);
      EXPECT_EQ(c->stats.saved_equality_selectivity, 0.5);
      EXPECT_EQ(c->stats.histogram, nullptr);
    }
    // The copies are in no list yet, so they are chained by hand; releasing the second table then
    // releases both of them.
    full->next = bare;
    other->columns = full;
    other->release();
  });
}

TEST_F(Definitions, StatisticsRecordReleasesItsHistogramAndNeedsTheOptimizer) {
  // Static because a member function of a local class cannot use the enclosing function's
  // automatic variables. It is set to 0 again below, since a static keeps its value when the test
  // is repeated in one process.
  static int destroyed = 0;
  struct CountingHistogram : RangeHistogram {
    explicit CountingHistogram(ColumnDef* column) : RangeHistogram(column) {}
    // Overriding destroy() takes over the whole release, so the object has to delete itself here
    // as well as count the call.
    void destroy() override {
      ++destroyed;
      delete this;
    }
  };
  destroyed = 0;
  with_table(0x2, [&](Database*, TableDef* t) {
    ColumnDef* c = cat_table_add_column(t, 1, "h", TYPE_INT, 4, 0, false);
    c->stats.histogram = new CountingHistogram(c);
    c->stats.equality_selectivity = 0.1;
    col_free_list(t->columns, true);
    // The list has just been freed; without this the table's release would walk freed columns.
    t->columns = nullptr;
    EXPECT_EQ(destroyed, 1);
    // With no statistics service installed, initialising a record raises an error. The service is
    // installed again before the body returns, so with_table's cleanup runs with it in place.
    colstats_set_services(nullptr);
    ColumnStatsRecord record;
    colstats_init(&record);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});  // service not available
    err_clear();
    optcol_install_column_stats();
  });
}

TEST_F(Definitions, WideStringsAndTooManyNullableColumns) {
  with_table(0x2, [&](Database* db, TableDef* t) {
    CatalogRow row;
    // The position of the name cell depends on the capability set, so it is taken from the layout
    // for 0x2, the same set the database was created with.
    ColumnRowLayout l = col_row_layout(0x2);
    row.set_number(0, 70);
    row.set_text(2, "N");
    row.set_number(3, TYPE_VARCHAR);
    row.set_text(4, "Y");
    row.set_number(6, 0);
    row.set_text(l.name, "w");
    for (int width : {254, 255}) {
      SCOPED_TRACE(width);
      t->flags.store(0);
      // The width doubles as the column number, which keeps the two columns distinct. Both rows
      // say "Y" in the nullable cell, so they already take two places in the null bitmap counted
      // below.
      row.set_number(1, static_cast<uint32_t>(width));
      row.set_number(5, width);
      col_from_columns_row(t, row, 0);
      EXPECT_EQ(t->has_flag(TDEF_WIDE_STRING), width > 254);
    }
    // One byte of null bitmap: the ninth nullable column is refused, but still listed.
    db_dictionary(db)->null_bitmap_limit = 1;
    // Numbers 10 to 15 add six nullable columns to the two from the rows above, which makes eight
    // and fills the single bitmap byte. The next one, number 17, is the ninth: it raises error 145
    // but still raises both counts to 9.
    for (uint32_t n = 10; n < 16; ++n) cat_table_add_column(t, n, "n", TYPE_INT, 4, 0, true);
    EXPECT_FALSE(err_pending());
    cat_table_add_column(t, 17, "n", TYPE_INT, 4, 0, true);
    EXPECT_EQ(err_current_number(), 145u);
    EXPECT_EQ(t->nullable_count, 9u);
    EXPECT_EQ(t->column_count, 9u);
  });
}

// Normalising packs precision 15 and scale 2 into the type parameter and leaves a row that already
// holds valid values unchanged. The second half checks the estimated row width, which is not the
// declared width: a VARCHAR of 60 adds 45, so the total is 4 + 45 = 49, and one of 200 adds 100.
TEST_F(Definitions, NormalisedColumnsRowAndRowWidth) {
  with_table(0x2, [&](Database* db, TableDef* t) {
    CatalogRow row;
    row.set_number(3, TYPE_DECIMAL);
    row.set_number(5, 15);
    row.set_number(6, 2);
    TypeRef type{};
    col_normalize_columns_row(&type, db, &row, 0);
    EXPECT_EQ(type_param_precision(type.param), 15);
    EXPECT_EQ(type_param_scale(type.param), 2);
    EXPECT_EQ(row.number(5), 15);
    EXPECT_EQ(row.number(6), 2);

    struct Case {
      int type;
      int64_t width;
      int32_t adds;
    };
    const Case cases[] = {{TYPE_DECIMAL, 8, 7},   {TYPE_DECIMAL, 15, 8},   {TYPE_DECIMAL, 40, 13},
                          {TYPE_VARCHAR, 20, 20}, {TYPE_VARCHAR, 60, 45},  {TYPE_VARCHAR, 200, 100},
                          {TYPE_VARCHAR, 300, 255}, {TYPE_LONG_BINARY, 0, 255}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.type << " " << c.width);
      // Every case needs a table with exactly one column, because the width is summed over the
      // whole list.
      cat_table_free_columns(t);
      cat_table_add_column(t, 1, "r", c.type, c.width, 0, false);
      EXPECT_EQ(cat_table_compute_row_width(t), 4 + c.adds);  // the provider's base is 4
    }
  });
}

// A unique index over a nullable column also gets IDX_DUPLICATES, while its uniqueness kind stays
// IDX_KIND_UNIQUE. The flag follows from the column passed to idx_set_key_column: the same row
// over a column that is not nullable does not get it.
TEST_F(Definitions, IndexKeyColumns) {
  with_table(0x2, [&](Database*, TableDef* t) {
    ColumnDef* nullable = cat_table_add_column(t, 1, "n", TYPE_INT, 4, 0, true);
    ColumnDef* plain = cat_table_add_column(t, 2, "p", TYPE_INT, 4, 0, false);
    CatalogRow row;
    row.set_number(0, 70);
    row.set_number(1, 4);
    row.set_number(2, 0x500);
    row.set_number(3, 0);
    row.set_text(4, "Y");
    row.set_text(6, "ix");

    IndexDef* over_plain = idx_from_index_row(t, row);
    idx_set_key_column(over_plain, plain, 0, true);
    EXPECT_EQ(over_plain->flags & (IDX_UNIQUE | IDX_DUPLICATES), IDX_UNIQUE);
    IndexDef* over_nullable = idx_from_index_row_named(t, row, CatalogRowId{7, 1});
    idx_set_key_column(over_nullable, nullable, 0, true);
    EXPECT_EQ(over_nullable->flags & (IDX_UNIQUE | IDX_DUPLICATES), IDX_UNIQUE | IDX_DUPLICATES);
    EXPECT_EQ(over_nullable->uniqueness, IDX_KIND_UNIQUE);
    EXPECT_EQ(over_nullable->root_page, 0x500u);
    EXPECT_EQ(over_nullable->row_id, (CatalogRowId{7, 1}));
    EXPECT_TRUE(over_nullable->has_nullable_key());

    // Position 3 first: four entries, 0..2 empty; a repeated column marks the later one.
    IndexDef* gaps = idx_new(t);
    // Key columns may arrive in any order, so setting position 3 first grows the array to four
    // entries and leaves null columns in the gaps. Code that walks keys before all are set has to
    // expect those nulls.
    idx_set_key_column(gaps, plain, 3, false);
    EXPECT_EQ(gaps->key_count, 4u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(gaps->keys[i].column, nullptr);
    idx_set_key_column(gaps, plain, 1, true);
    // Position 3 was set first, yet it is the one marked as repeated once position 1 names the
    // same column: what counts is the position, not the order of the calls.
    EXPECT_EQ(gaps->keys[3].flags, IDX_KEY_REPEATED);
    EXPECT_EQ(gaps->keys[1].flags, IDX_KEY_ASCENDING);
    uint32_t position = 2;
    // The walk moves the position from 2 to 3, and from 3, the last of the four entries, back to
    // 0.
    EXPECT_EQ(gaps->next_key_column(&position), 2u);  // 3: the last; 0 and count - 1 after it
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(gaps->next_key_column(&position), 3u);
    EXPECT_EQ(position, 0u);

    // A key column row naming a column the table lacks is a catalog error.
    CatalogRow key_row;
    key_row.set_number(2, 0);
    key_row.set_number(3, 99);
    EXPECT_FALSE(idx_add_key_column_values(t, gaps, key_row));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_COLUMN_NOT_FOUND});
    err_clear();

    // None of the three is in the table's list so far; appending them hands them over to the
    // table's release.
    for (IndexDef* i : {over_plain, over_nullable, gaps}) cat_table_append_index(t, i);
  });
}

// Key columns are kept ordered by the referenced column number, whatever order the rows come in.
// Local columns by step: 1 (30) gives 1; 2 (10) gives 2, 1; 3 (20) gives 2, 3, 1; 4 (10) goes in
// front of the equal 2 and gives 4, 2, 3, 1.
TEST_F(Definitions, ForeignKeyColumnsSortByReferencedColumn) {
  with_table(0x2, [&](Database*, TableDef* t) {
    for (uint32_t n = 1; n <= 4; ++n) cat_table_add_column(t, n, "f", TYPE_INT, 4, 0, false);
    CatalogRow fk_row;
    fk_row.set_number(0, 70);
    fk_row.set_number(1, 2);
    fk_row.set_number(2, 80);
    fk_row.set_number(3, 0x600);
    fk_row.set_text(4, "Y");
    fk_row.set_text(5, "N");
    fk_row.set_text(6, "role");
    fk_row.set_number(8, 1);
    IndexDef* fk = idx_from_fk_row(t, fk_row, CatalogRowId{9, 2});
    // "Y" in cell 4 and "N" in cell 5 give IDX_FK_LETTER_4 without IDX_DUPLICATES.
    // IndexesAndForeignKeysFromRowIds uses the opposite pair and expects IDX_DUPLICATES.
    EXPECT_EQ(fk->flags & (IDX_FOREIGN_KEY | IDX_PRIMARY_KEY | IDX_UNIQUE | IDX_FK_LETTER_4 | IDX_DUPLICATES),
              IDX_FOREIGN_KEY | IDX_FK_LETTER_4);
    EXPECT_EQ(fk->referenced_table_id, 80u);
    EXPECT_EQ(fk->reference_word_b, 1u);
    for (auto [column, referenced] : std::vector<std::pair<int, int>>{{1, 30}, {2, 10}, {3, 20}, {4, 10}}) {
      CatalogRow row;
      row.set_number(2, column);
      row.set_number(3, referenced);
      ASSERT_TRUE(idx_add_fk_column_values(t, fk, row));
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < fk->key_count; ++i) order.push_back(fk->keys[i].column->column_number);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 2, 3, 1}));  // equal referenced numbers: newer first
    cat_table_append_index(t, fk);
  });
}

// With capability set 0 the foreign-key row does not supply the referenced index id, so it is
// looked up among the index rows of table 80 by root page. Root 0x600 belongs to index 2, placed
// in the middle so that taking the first or the last row would fail.
TEST_F(Definitions, NarrowForeignKeyFindsItsReferencedIndexByRoot) {
  with_table(0x0, [&](Database* db, TableDef* t) {
    DbDictionary* d = db_dictionary(db);
    for (auto [index_id, root] : std::vector<std::pair<int, int>>{{1, 0x700}, {2, 0x600}, {3, 0x800}}) {
      FixtureRow& r = cursors_.add(SYSTAB_INDEXES);
      r.set(0, 80);
      r.set(1, index_id);
      r.set(2, root);
    }
    (void)d;
    CatalogRow fk_row;
    fk_row.set_number(0, 70);
    fk_row.set_number(1, 1);
    fk_row.set_number(2, 80);
    fk_row.set_number(3, 0x600);
    IndexDef* fk = idx_from_fk_row(t, fk_row, CatalogRowId{});
    EXPECT_EQ(fk->reference_word_b, 2u);
    EXPECT_TRUE(fk->flags & IDX_OLD_FORMAT);
    cat_table_append_index(t, fk);
  });
}

TEST_F(Definitions, IndexesAndForeignKeysFromRowIds) {
  with_table(0x6, [&](Database*, TableDef* t) {
    cat_table_add_column(t, 1, "a", TYPE_INT, 4, 0, false);
    cat_table_add_column(t, 2, "b", TYPE_INT, 4, 0, false);
    FixtureRow& ix = cursors_.add(SYSTAB_INDEXES);
    ix.set(0, 70), ix.set(1, 3), ix.set(2, 0x510), ix.set(3, 0), ix.set_text(4, "U"), ix.set(5, 5);
    ix.set_text(6, "u_ab"), ix.set(10, 44);
    // k1 is still used after k0 has been added to the same system table. That relies on
    // FixtureCursorService keeping rows in a std::deque, where appending at the end leaves
    // references to existing elements valid.
    FixtureRow& k1 = cursors_.add(SYSTAB_INDEX_COLUMNS);
    k1.set(0, 70), k1.set(1, 3), k1.set(2, 1), k1.set(3, 1), k1.set_text(4, "D");
    FixtureRow& k0 = cursors_.add(SYSTAB_INDEX_COLUMNS);
    k0.set(0, 70), k0.set(1, 3), k0.set(2, 0), k0.set(3, 2), k0.set_text(4, "A");
    FixtureRow& fk = cursors_.add(SYSTAB_FOREIGN_KEYS);
    fk.set(0, 70), fk.set(1, 1), fk.set(2, 81), fk.set(3, 0x520), fk.set_text(4, "N"), fk.set_text(5, "Y");
    fk.set_text(6, "parent"), fk.set(8, 0), fk.set(10, 45);
    FixtureRow& fc = cursors_.add(SYSTAB_FK_COLUMNS);
    fc.set(0, 70), fc.set(1, 1), fc.set(2, 2), fc.set(3, 7);

    IndexDef* index = idx_load_index_row(t, ix.id);
    ASSERT_NE(index, nullptr);
    // Position 1 is loaded before position 0 on purpose: the place in the key comes from cell 2 of
    // the row, not from the order of loading.
    EXPECT_TRUE(idx_add_key_column_row(t, index, k1.id));
    EXPECT_TRUE(idx_add_key_column_row(t, index, k0.id));
    EXPECT_EQ(index->index_id, 3u);
    EXPECT_EQ(index->uniqueness, IDX_KIND_UNIQUE_CONSTRAINT);
    EXPECT_EQ(index->flags & (IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT | IDX_OLD_FORMAT | IDX_PRIMARY_KEY),
              IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT);
    EXPECT_EQ(index->option_word, 44);
    EXPECT_STREQ(name_text(index->name), "u_ab");
    EXPECT_EQ(index->key_count, 2u);
    EXPECT_EQ(index->keys[0].column_number, 2u);
    EXPECT_EQ(index->keys[1].flags, 0u);  // descending
    IndexDef* key = idx_load_fk_row(t, fk.id);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(idx_add_fk_column_row(t, key, fc.id));
    // For a foreign key, column_number in the key entry is the referenced column (7, from cell 3),
    // while the local column 2 comes from cell 2. For an ordinary index the same field holds the
    // index's own column.
    EXPECT_EQ(key->keys[0].column_number, 7u);
    EXPECT_EQ(key->option_word, 45);
    EXPECT_TRUE(key->flags & IDX_DUPLICATES);
    // Rows that are gone build nothing.
    EXPECT_EQ(idx_load_index_row(t, CatalogRowId{0xDEAD, 0}), nullptr);
    EXPECT_EQ(idx_load_fk_row(t, CatalogRowId{0xDEAD, 0}), nullptr);
    EXPECT_FALSE(idx_add_key_column_row(t, index, CatalogRowId{0xDEAD, 0}));
    // Covers the failed loads above too: a cursor has to be closed even when its row was not
    // found.
    EXPECT_EQ(cursors_.live_cursors.load(), 0);
    cat_table_append_index(t, index);
    cat_table_append_index(t, key);
  });
}

// The table's default of 33 must not reach a system table's primary key, which takes
// IDX_SYSTEM_OPTION_WORD instead. A root page of 0 means there is no primary index, so nothing is
// created. The key is not appended here because idx_new_primary lists it in the table itself.
TEST_F(Definitions, SystemTablePrimaryKeyKeepsTheSystemOptionWord) {
  with_table(0x2, [&](Database*, TableDef* t) {
    t->table_id.store(SYSTAB_INDEXES);
    t->index_default = 33;
    IndexDef* pk = idx_new_primary(t, 0x900);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(pk->option_word, IDX_SYSTEM_OPTION_WORD);
    EXPECT_EQ(idx_new_primary(t, 0), nullptr);
  });
}

TEST_F(Definitions, StatisticsAreCachedAndPropagatedToOldFormatForeignKeys) {
  with_table(0x0, [&](Database* db, TableDef* t) {
    give_storage(db, t, 5000);
    key_column(t, 1);
    IndexDef* pk = idx_new_primary(t, 0x900);
    ASSERT_NE(cat_table_build_primary_index(t), nullptr);
    EXPECT_TRUE(pk->flags & IDX_OLD_FORMAT);

    // The foreign key sits in a table of its own, so it outlives the primary key freed near the
    // end of the case. with_table does not know this table, hence the release in the last line of
    // the body.
    auto* child = new TableDef();
    child->database = db;
    child->table_id.store(71);
    IndexDef* fk = idx_new(child);
    fk->flags = IDX_FOREIGN_KEY | IDX_OLD_FORMAT;
    fk->referenced_table_id = 70;
    fk->root_page = 0x900;
    idx_link_fk(fk, pk);
    cat_table_append_index(child, fk);

    // The first figure asked for takes one sample and caches all of them; the later calls are
    // checked against the sample count, so a second sampling would fail the case.
    EXPECT_EQ(cat_index_depth(pk), 3);
    EXPECT_EQ(storage_.samples.load(), 1);
    EXPECT_TRUE(pk->flags & IDX_STATS_CACHED);
    EXPECT_EQ(cat_index_row_estimate(pk), 1234.0);
    EXPECT_EQ(storage_.samples.load(), 1);  // cached
    // The old-format foreign key reuses its referenced index's figures.
    EXPECT_EQ(cat_index_growth_factor(fk), 1.5f);
    EXPECT_EQ(storage_.samples.load(), 1);
    EXPECT_TRUE(fk->flags & IDX_STATS_CACHED);

    // Propagation: a fresh computation reaches the referencing foreign keys.
    idx_stats_reset(fk);
    pk->change_counter = 9;
    EXPECT_EQ(idx_compute_stats(pk, true), 0);
    EXPECT_EQ(pk->change_counter, 0u);
    EXPECT_TRUE(fk->flags & IDX_STATS_CACHED);
    EXPECT_EQ(fk->depth, 3);

    // An index without attached storage is estimated from the row count, not cached.
    IndexDef* loose = idx_new(t);
    EXPECT_EQ(cat_index_row_estimate(loose), 5000.0);
    EXPECT_EQ(loose->depth, 2);
    EXPECT_FALSE(loose->flags & IDX_STATS_CACHED);
    cat_table_append_index(t, loose);

    // Freeing the referenced index leaves no foreign key pointing at it.
    cat_table_free_indexes(t);
    // The link is cleared from the referenced side, so releasing the child table afterwards does
    // not touch the freed primary key.
    EXPECT_EQ(fk->referenced_index, nullptr);
    child->release();
  });
}

// The answer says whether a refresh is due and the score how urgent it is. Of 100 rows, 3 changes
// are too few, while 10 score 15, or 23 for an old-format index. An empty table with no changes
// scores 0, but 100 changes on a table counted as empty still ask for a refresh.
TEST_F(Definitions, RefreshScore) {
  struct Case {
    int64_t rows;
    uint64_t changes;
    bool old_format;
    int answer;
    int32_t score;
  };
  const Case cases[] = {
      {100, 3, false, 0, 0},     {100, 10, false, 1, 15},   {100, 10, true, 1, 23},
      {1000, 2000, false, 1, static_cast<int32_t>(3 * IDX_REFRESH_SCORE_SCALE + 100)},
      {0, 0, false, 0, 0},       {0, 100, false, 1, static_cast<int32_t>(2 * IDX_REFRESH_SCORE_SCALE)},
  };
  with_table(0x2, [&](Database* db, TableDef* t) {
    IndexDef* index = idx_new(t);
    int32_t score = -1;
    EXPECT_EQ(idx_stats_refresh_score(index, &score), 0);  // no storage
    give_storage(db, t, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.changes << " changes");
      // The row count is written straight into the storage double, so all cases share one storage;
      // calling give_storage again would leave the earlier one unreleased.
      TestDictionaryStorage::of(t->storage)->figures.row_count = c.rows;
      index->change_counter = c.changes;
      index->flags = c.old_format ? IDX_OLD_FORMAT : 0;
      EXPECT_EQ(idx_stats_refresh_score(index, &score), c.answer);
      EXPECT_EQ(score, c.score);
    }
    cat_table_append_index(t, index);
  });
}

}  // namespace

}  // namespace definition_test
