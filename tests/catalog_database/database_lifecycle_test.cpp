// The database object's life: construction on both paths, initialisation, the fatal
// second initialisation, and destruction (placeholders free only their two texts).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "catalog/catalog_object_interface.h"
#include "catalog/database_list.h"
#include "catalog/database_open.h"
#include "catalog/dbfile_interface.h"
#include "catalog/option_set.h"
#include "database_test_support.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"

namespace database_lifecycle_test {

using dbtest::CatalogServicesTest;

using DatabaseLifecycle = CatalogServicesTest;
using DatabaseLifecycleDeathTest = CatalogServicesTest;

TEST_F(DatabaseLifecycle, InitialiseFillsTheMembersAndEntersTheDatabase) {
  dbtest::in_task([&] {
    uint8_t extra[DB_START_EXTRA_SIZE];
    for (size_t i = 0; i < sizeof extra; ++i) extra[i] = static_cast<uint8_t>(i);
    DatabaseStartArgs args = dbtest::no_file_args("Payroll", "/data/payroll.db");
    args.header.page_size = 8192;
    args.page_shift = 13;
    args.header.capabilities[0] = DBCAP_WIDE_IDS | DBCAP_CAPTURE;
    args.open_mode = 2;
    args.start_extra = extra;
    Database* db = db_create_started(args);
    ASSERT_NE(db, nullptr);
    TaskContext* task = thr_current_task();
    EXPECT_EQ(task->database, db);
    EXPECT_EQ(task->exclusive_nesting, 1u) << "initialisation leaves the database's section entered";
    EXPECT_FALSE(db->uninitialised());
    EXPECT_FALSE(db->has_file());
    EXPECT_EQ(db->state.load(), DBSTATE_OPENING);
    EXPECT_EQ(db->use_count.load(), 1);
    EXPECT_STREQ(db->name, "Payroll");
    EXPECT_STREQ(db->file_path, "/data/payroll.db");
    EXPECT_EQ(db->page_mask, ~uint32_t{0} << 13);
    // The 52 bytes of the 32-bit layout, widened for 8-byte pointers.
    EXPECT_EQ(db->max_block_size, 8192u - DB_BLOCK_OVERHEAD);
    EXPECT_EQ(DB_BLOCK_OVERHEAD, sizeof(void*) == 8 ? 68u : 52u);
    EXPECT_EQ(db->id_limit, DB_ID_LIMIT);
    EXPECT_EQ(db->option_146_value, 0x7FFFFFFFu);
    EXPECT_EQ(db->start_flags, (DBSTART_DEFAULT & ~DBSTART_MODE2_CLEAR) | DBSTART_MODE2_SET);
    EXPECT_NE(db->run_flags.load() & DBRUN_READONLY_MODE, 0u);
    EXPECT_EQ(db->dictionary.capabilities, DBCAP_WIDE_IDS | DBCAP_CAPTURE);
    EXPECT_TRUE(db->dictionary.wide_ids());
    ASSERT_NE(db->start_extra, nullptr);
    EXPECT_EQ(std::memcmp(db->start_extra, extra, sizeof extra), 0);
    for (void* block : {static_cast<void*>(db->case_table_block), static_cast<void*>(db->files),
                        static_cast<void*>(db->system_table_defs), static_cast<void*>(db->system_table_aux),
                        static_cast<void*>(db->next_ids), static_cast<void*>(db->counters),
                        static_cast<void*>(db->collation), static_cast<void*>(db->object_cache),
                        static_cast<void*>(db->file_objects)})
      EXPECT_NE(block, nullptr);
    // The catalog object cache belongs to the database: its destruction ends it (which
    // LeakSanitizer checks).
    EXPECT_EQ(db->object_cache->database(), db);
    EXPECT_EQ(db->properties_row, nullptr);
    EXPECT_GE(db->task_count, task->task_number);
    // The installed services answer from the object.
    EXPECT_EQ(db_current(), db);
    EXPECT_EQ(db_block_limit(db), db->max_block_size);
    EXPECT_EQ(db_state(db), DBSTATE_OPENING);
    EXPECT_EQ(db_exclusive_gate(db)->holder.load(), task);
    EXPECT_EQ(db_run_lock(db, task->task_number), &db->run_locks[task->task_number]);
    EXPECT_EQ(db_run_lock(db, db->task_count + 1), nullptr);
    EXPECT_EQ(db_counter_array(db), db->counters);
    EXPECT_STREQ(db_name_text(db), "Payroll");
    EXPECT_EQ(db_dictionary(db), &db->dictionary);
    EXPECT_EQ(db_format_version(db), 41);
    // Interned names compare under the collation (case-insensitive by default).
    InternedName* a = name_table_intern(db_name_table(db), "Orders", 6);
    InternedName* b = name_find(db_name_table(db), "ORDERS", 6);
    EXPECT_EQ(b, a->canonical);
    name_release(a);
    name_release(b);
    // An option set held by the database goes with it.
    ASSERT_TRUE(dbopt_set_create(&db->options, db, nullptr, false));
    // The label is unique per start and kept.
    const char* label = db->label("server1");
    ASSERT_NE(label, nullptr);
    EXPECT_NE(std::strstr(label, "Payroll@server1"), nullptr);
    EXPECT_EQ(db->label("other"), label);
    dbtest::stop_database(db);
  });
}

// What the value functions ask of the database answers from the object and records no
// error: these used to answer "not available" (291), which failed a date picture beginning
// with F and server property 219, and made the LIKE translation drop its prefix range.
TEST_F(DatabaseLifecycle, TheValueFunctionsAnswersComeFromTheObjectWithoutAnError) {
  dbtest::in_task([&] {
    Database* db = dbtest::start_database("Ledger");
    ASSERT_NE(db, nullptr);
    err_clear();
    EXPECT_FALSE(db_month_name_fix(db));
    EXPECT_FALSE(db_like_widen_lower_bound(db));
    EXPECT_EQ(db_field_node_value(db), 0u);
    EXPECT_EQ(db_type_hash(db), nullptr);
    EXPECT_EQ(db_user_type_tree(db), nullptr);
    int32_t ids[4] = {7, 7, 7, 7};
    // No Java state yet: false, and asking does not create one.
    EXPECT_FALSE(db_java_special_class_ids(db, ids));
    EXPECT_EQ(db->java_state, nullptr);
    for (int32_t id : ids) EXPECT_EQ(id, 0);
    const char* text = db_current_text(db);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(db_current_text(db), text) << "built once and kept";
    EXPECT_NE(std::strstr(text, "Ledger@"), nullptr) << text;
    EXPECT_FALSE(err_pending()) << err_current_number();
    // The flags and the field are the object's.
    db->month_name_fix = true;
    db->like_widen_lower_bound = true;
    db->field_node_value = 0x12345678;
    EXPECT_TRUE(db_month_name_fix(db));
    EXPECT_TRUE(db_like_widen_lower_bound(db));
    EXPECT_EQ(db_field_node_value(db), 0x12345678u);
    // With a Java state: its four ids.
    DatabaseJavaState* state = db_java_state(db);
    ASSERT_NE(state, nullptr);
    for (int i = 0; i < 4; ++i) state->special_class_ids[i] = 100 + i;
    ASSERT_TRUE(db_java_special_class_ids(db, ids));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ids[i], 100 + i) << i;
    EXPECT_FALSE(err_pending());
    dbtest::stop_database(db);
  });
}

// A file error is recorded as row 439 with the file's name and the error's text: an
// operating-system error by its message, a database-file result by its fixed text.
TEST_F(DatabaseLifecycle, FileErrorsAreRecordedWithTheNameAndTheReason) {
  dbtest::in_task([&] {
    const struct {
      int error;
      const char* file;
      std::string reason;
    } cases[] = {
        {ENOENT, "/data/missing.db", std::strerror(ENOENT)},
        {EACCES, "/data/locked.db", std::strerror(EACCES)},
        {DBOPEN_RECOVERY_READ_ONLY, "/data/ro.db", db_result_text(DBOPEN_RECOVERY_READ_ONLY)},
    };
    for (const auto& c : cases) {
      err_clear();
      db_report_file_error(c.error, c.file);
      ASSERT_TRUE(err_pending()) << c.file;
      EXPECT_EQ(err_current_number(), DBOPEN_ROW_FILE) << c.file;
      // The row's one argument (the test has no message catalog to format it with).
      const char* text = err_current_state()->args;
      EXPECT_NE(std::strstr(text, c.file), nullptr) << text;
      EXPECT_FALSE(c.reason.empty()) << c.file;
      EXPECT_NE(std::strstr(text, c.reason.c_str()), nullptr) << text;
      EXPECT_NE(std::strstr(text, std::to_string(c.error).c_str()), nullptr) << text;
    }
    err_clear();
  });
}

TEST_F(DatabaseLifecycle, OpenModesSetTheirFlags) {
  const struct {
    uint32_t mode;
    bool second_file;
    uint32_t run_flags;
    uint32_t start_flags;
  } modes[] = {
      {0, false, 0, DBSTART_DEFAULT},
      {3, false, DBRUN_MODE3, DBSTART_DEFAULT},
      {4, true, 0, DBSTART_DEFAULT & ~DBSTART_HAS_LOG},
      {6, true, 0, DBSTART_DEFAULT & ~DBSTART_HAS_LOG},
      {5, false, 0, DBSTART_DEFAULT},
  };
  dbtest::in_task([&] {
    for (const auto& m : modes) {
      DatabaseStartArgs args = dbtest::no_file_args("modes");
      args.open_mode = m.mode;
      args.names_second_file = m.second_file;
      Database* db = db_create_started(args);
      EXPECT_EQ(db->run_flags.load() & (DBRUN_READONLY_MODE | DBRUN_MODE3), m.run_flags) << m.mode;
      EXPECT_EQ(db->start_flags, m.start_flags) << m.mode;
      dbtest::stop_database(db);
    }
  });
}

TEST_F(DatabaseLifecycle, APlaceholderFreesOnlyItsTwoTexts) {
  Database* holder = db_create_placeholder("/data/late.db", "late");
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->uninitialised());
  EXPECT_STREQ(holder->file_path, "/data/late.db");
  EXPECT_STREQ(holder->name, "late");
  EXPECT_EQ(holder->growth_percent, 100.0);
  EXPECT_EQ(holder->events_enabled, 1u);
  // Members a placeholder does not own: destruction must leave them alone (ASan reports a
  // free of these stack blocks).
  uint32_t foreign_counters[4] = {};
  uint8_t foreign_block[16] = {};
  holder->counters = foreign_counters;
  holder->case_table_block = foreign_block;
  holder->next_ids = reinterpret_cast<DatabaseNextIds*>(foreign_block);
  holder->destroy();
  EXPECT_EQ(holder->name, nullptr);
  EXPECT_EQ(holder->file_path, nullptr);
  EXPECT_EQ(holder->counters, foreign_counters);
  holder->counters = nullptr;
  holder->case_table_block = nullptr;
  holder->next_ids = nullptr;
  db_release(holder);  // destroys again (nothing left) and frees the object

  // A placeholder without texts, then initialised on the same object.
  dbtest::in_task([&] {
    Database* db = db_create_placeholder(nullptr, nullptr);
    db->initialise(dbtest::no_file_args("later", "/data/later.db"));
    EXPECT_FALSE(db->uninitialised());
    EXPECT_STREQ(db->name, "later");
    dbtest::stop_database(db);
  });
}

TEST_F(DatabaseLifecycleDeathTest, ASecondInitialiseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Database* db = nullptr;
  dbtest::in_task([&] { db = dbtest::make_database("twice"); });
  ASSERT_NE(db, nullptr);
  // The check comes first: nothing of the running database is touched before the stop.
  EXPECT_DEATH(db->initialise(dbtest::no_file_args("twice")), "102001");
  EXPECT_STREQ(db->name, "twice");
  dbtest::in_task([&] { db_release(db); });
}

}  // namespace database_lifecycle_test
