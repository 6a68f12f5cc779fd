// The database property record: read once from the first row of table 37 when the header
// flags have 0x100 (fields, NULL flags, texts cut to their limits), absent otherwise or
// when the table has no row; stamp setters mark it dirty, and a save with nothing changed
// writes nothing and succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../runtime/task_harness.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_header.h"
#include "catalog/database_property_record.h"
#include "catalog_test_support.h"
#include "runtime/error_state.h"

namespace database_property_record_test {

namespace {

class PropertyRecord : public FixtureCursorTest<> {
 protected:
  void in_database(uint32_t header_flags, const std::function<void(Database*, DbDictionary*)>& body) {
    run_in_package(TaskMode::Fiber, [&] {
      Database* db = test_catalog_db_create(0x2, 41);
      db_dictionary(db)->header_flags = header_flags;
      body(db, db_dictionary(db));
      err_clear();
      test_catalog_db_destroy(db);
    });
  }
  FixtureRow& record_row() {
    FixtureRow& r = cursors_.add(SYSTAB_DATABASE_PROPERTIES);
    r.set_null(0);
    r.set(1, 1700000000123LL);
    r.set(2, -5);
    r.set(3, 1LL << 40);
    for (uint32_t i = 4; i <= 8; ++i) r.set(i, static_cast<int64_t>(i) * 100);
    r.set_text(9, "version-17-long");                   // cut to 11 bytes
    r.set_text(10, std::string(200, 'x'));              // cut to 136 bytes
    return r;
  }
};

TEST_F(PropertyRecord, LoadedOnceFromTheFirstRowWhenTheHeaderSaysSo) {
  FixtureRow& first = record_row();
  FixtureRow& second = cursors_.add(SYSTAB_DATABASE_PROPERTIES);
  second.set(3, 99);
  in_database(DB_HEADER_PROPERTY_RECORD, [&](Database* db, DbDictionary* d) {
    ASSERT_TRUE(dbprops_load(db));
    const DbPropertyRecord& r = d->property_record;
    EXPECT_TRUE(r.present);
    EXPECT_FALSE(r.dirty);
    EXPECT_EQ(r.row_id, first.id);
    EXPECT_TRUE(r.value0_null);
    EXPECT_FALSE(r.value1_null);
    EXPECT_EQ(r.value1, 1700000000123LL);
    EXPECT_EQ(r.value2, -5);
    EXPECT_EQ(r.value3, 1LL << 40);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(r.values4_8[i], static_cast<int32_t>((i + 4) * 100));
    EXPECT_STREQ(r.text9, "version-17-");
    EXPECT_EQ(std::string(r.text10), std::string(136, 'x'));
    // Once: a second call reads nothing.
    const int opens = cursors_.opens[SYSTAB_DATABASE_PROPERTIES].load();
    EXPECT_TRUE(dbprops_load(db));
    EXPECT_EQ(cursors_.opens[SYSTAB_DATABASE_PROPERTIES].load(), opens);
    // Stamps: fields 0, 1 and 3; any other field changes nothing.
    dbprops_set_stamp(db, 2, 7);
    EXPECT_FALSE(r.dirty);
    EXPECT_EQ(r.value2, -5);
    dbprops_set_stamp(db, 0, 42);
    EXPECT_TRUE(r.dirty);
    EXPECT_FALSE(r.value0_null);
    EXPECT_EQ(r.value0, 42);
  });
}

TEST_F(PropertyRecord, AbsentWithoutTheHeaderFlagOrARowAndSavingNothingSucceeds) {
  record_row();
  in_database(0, [&](Database* db, DbDictionary* d) {
    EXPECT_FALSE(dbprops_load(db));
    EXPECT_FALSE(d->property_record.present);
    EXPECT_EQ(cursors_.opens[SYSTAB_DATABASE_PROPERTIES].load(), 0) << "the table is not read";
    dbprops_set_stamp(db, 0, 1);
    EXPECT_FALSE(d->property_record.dirty);
    EXPECT_TRUE(dbprops_save(db));
  });
  cursors_.clear_rows();
  in_database(DB_HEADER_PROPERTY_RECORD, [&](Database* db, DbDictionary* d) {
    EXPECT_FALSE(dbprops_load(db));
    EXPECT_FALSE(d->property_record.present);
    EXPECT_FALSE(err_pending());
  });
  record_row();
  in_database(DB_HEADER_PROPERTY_RECORD, [&](Database* db, DbDictionary*) {
    ASSERT_TRUE(dbprops_load(db));
    EXPECT_TRUE(dbprops_save(db)) << "nothing changed: nothing written";
  });
}

}  // namespace

}  // namespace database_property_record_test
