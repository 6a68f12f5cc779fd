// SET OPTION over a real database file: the permission matrix of DBA, the same user and
// another user against PUBLIC, a user and TEMPORARY; unknown options and bad values; the
// stored settings of table 12 across a reopen of the file; loading stored settings that no
// longer validate; the special options' follow-ups; option queries.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "catalog/database_object.h"
#include "catalog/option_settings.h"
#include "catalog_open_test_support.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_format.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/option_statement.h"

using namespace catalog_open_support;

namespace {

constexpr uint32_t kDba = 1;

// The connection the statements run for (the harness's tasks carry none of their own).
Connection*& statement_connection() {
  static Connection* c = nullptr;
  return c;
}
constexpr uint32_t kAlice = 101;
constexpr uint32_t kBob = 102;

// Statement execution as SET OPTION sees it: users by name, DBA authority, the definition
// bracket over the harness's connection, audit records counted.
class TestStatementServices final : public OptionStatementServices {
 public:
  OpenDb* open = nullptr;
  uint32_t current = kDba;
  std::map<std::string, uint32_t> users{{"dba", kDba}, {"alice", kAlice}, {"bob", kBob}, {"public", 2}};
  std::atomic<int> audits[5] = {};

  bool conn_is_dba() override { return current == kDba; }
  bool is_user_or_dba(uint32_t id) override { return current == kDba || current == id; }
  int64_t user_id_by_name(const char* name) override {
    auto it = users.find(name);
    return it == users.end() ? int64_t{-1} : int64_t{it->second};
  }
  uint32_t user_kind(uint32_t id) override { return id == 2 ? 2 : 0; }
  int64_t current_user_id() override { return current; }
  bool begin_definition() override { return true; }
  void end_definition(bool ok) override {
    if (ok) {
      EXPECT_TRUE(txn_commit(&open->a->txn));
    } else {
      EXPECT_TRUE(txn_rollback(&open->a->txn));
    }
  }
  void audit_kind1(uint32_t) override { ++audits[1]; }
  void audit_kind2(const char*) override { ++audits[2]; }
  void audit_kind4(uint32_t) override { ++audits[4]; }
};

class OptionStatementTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    previous_connection_services_ = conn_services();
    dbopt_set_statement_services(&services_);
  }
  void TearDown() override {
    dbopt_set_statement_services(nullptr);
    CatalogFileTest::TearDown();
  }

  // The database's options (with PUBLIC's stored settings) and a connection sharing them,
  // current for the task.
  Connection* attach(OpenDb* o) {
    services_.open = o;
    if (o->db->options == nullptr) {
      EXPECT_TRUE(dbopt_set_create(&o->db->options, o->db, nullptr, false));
      EXPECT_GE(dbopt_load_user_settings(&o->db->options, OPT_PUBLIC_USER_ID, OPTLEVEL_PUBLIC, true), 0);
    }
    // A connection record of no database's lock tables (the file's catalog tests have
    // none), then given the database whose options it carries.
    // The record is made and deleted under the server's connection services (its lock
    // bookkeeping); the statement runs under the harness's, as every catalog test does.
    conn_install_services();
    auto* c = new Connection(7, nullptr);
    conn_set_services(previous_connection_services_);
    c->database = o->db;
    dbopt_set_assign(&c->options, &o->db->options);
    statement_connection() = c;
    return c;
  }
  void detach(Connection* c) {
    statement_connection() = nullptr;
    c->database = nullptr;
    conn_install_services();
    conn_delete(c);
    conn_set_services(previous_connection_services_);
  }
  // Runs `write` over a new file with a connection attached and closes the file and the cache;
  // then runs `read` over the file reopened, its option set made but no setting loaded yet.
  template <class Write, class Read>
  void write_then_reopen(Write write, Read read) {
    write_new_file(0);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      Connection* c = attach(o.get());
      write(o.get());
      detach(c);
      close(std::move(o));
    });
    stop_cache();
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN);
      ASSERT_NE(o, nullptr);
      ASSERT_TRUE(dbopt_set_create(&o->db->options, o->db, nullptr, false));
      err_clear();
      read(o.get());
      close(std::move(o));
    });
    stop_cache();
  }
  // Stores a PUBLIC setting straight into the settings table, past SET OPTION's checks, and
  // commits it.
  static void store_public_setting_directly(OpenDb* o, const char* option, const char* value) {
    sched_enter_engine(thr_current_task(), 0, 0);
    EXPECT_TRUE(dbopt_setting_store(o->db, OPT_PUBLIC_USER_ID, option, value));
    sched_leave_engine(thr_current_task());
    ASSERT_TRUE(txn_commit(&o->a->txn));
  }
  static uint32_t word(OptionSet* set, int index) { return dbopt_set_value_word(set, bopt_number(index)); }
  static OptionSettingValue text(const char* t) { return OptionSettingValue{t, false}; }
  // The statement's outcome: 0 when it succeeded, else the recorded error row.
  static uint32_t run(uint16_t flag, bool temporary, const char* user, const char* option, OptionSettingValue v) {
    err_clear();
    const bool ok = dbopt_set_statement_of(statement_connection(), flag, temporary, user, option, v);
    const uint32_t row = err_current_number();
    err_clear();
    return ok ? 0 : row;
  }

  TestStatementServices services_;
  ConnectionServices* previous_connection_services_ = nullptr;
};

TEST_F(OptionStatementTest, PermissionMatrixAndErrors) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    // An internal caller (flag 0) makes PUBLIC's first rows.
    ASSERT_EQ(run(0, false, "public", "lock_wait_timeout", text("5")), 0u);
    ASSERT_EQ(run(0, false, "public", "date_order", text("DMY")), 0u);
    ASSERT_EQ(run(0, false, "public", "checkpoint_urgency", text("1")), 0u);
    struct Case {
      const char* what;
      uint32_t current;
      bool temporary;
      const char* user;
      const char* option;
      const char* value;
      uint32_t expected;
    } cases[] = {
        {"dba sets public", kDba, false, "public", "lock_wait_timeout", "7", 0},
        {"dba sets a user's", kDba, false, "alice", "lock_wait_timeout", "8", 0},
        {"user sets own", kAlice, false, nullptr, "lock_wait_timeout", "9", 0},
        {"user sets own temporary", kAlice, true, nullptr, "date_order", "MDY", 0},
        {"user sets another's", kAlice, false, "bob", "lock_wait_timeout", "9", ERR_MESSAGE},
        {"user sets public", kAlice, false, "public", "lock_wait_timeout", "9", ERR_MESSAGE},
        {"user temporary for public", kAlice, true, "public", "lock_wait_timeout", "9", ERR_MESSAGE},
        {"temporary for another user", kDba, true, "alice", "lock_wait_timeout", "9", ERR_OPTION_TEMPORARY_FOR_OTHER},
        {"public-only option for a user", kDba, false, "alice", "checkpoint_urgency", "2", ERR_OPTION_PUBLIC_ONLY},
        {"dba-only option by a user", kAlice, true, nullptr, "max_statement_count", "5", ERR_OPTION_NO_PUBLIC_SETTING},
        {"no public row yet", kDba, false, "public", "decimal_scale", "3", ERR_OPTION_NO_PUBLIC_SETTING},
        {"unknown option", kDba, false, "public", "no_such_option", "1", ERR_OPTION_NO_PUBLIC_SETTING},
        {"unknown user", kDba, false, "carol", "lock_wait_timeout", "1", ERR_QUALIFIER_NOT_FOUND},
        {"bad number", kDba, false, "public", "lock_wait_timeout", "7x", ERR_OPTION_BAD_VALUE},
        {"bad keyword", kDba, false, "public", "date_order", "XYZ", ERR_OPTION_BAD_VALUE},
    };
    for (const Case& k : cases) {
      // Messages rather than SCOPED_TRACE: a task may resume on another thread after a page
      // read, and gtest's trace stack is per thread.
      services_.current = k.current;
      EXPECT_EQ(run(1, k.temporary, k.user, k.option, text(k.value)), k.expected) << k.what;
    }
    // 425 carries message 8314 naming the option.
    services_.current = kAlice;
    err_clear();
    EXPECT_FALSE(dbopt_set_statement_of(statement_connection(), 1, false, "bob", "lock_wait_timeout", text("9")));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_MESSAGE});
    char message[256];
    msg_format(8314, message, sizeof message, "lock_wait_timeout");
    EXPECT_STREQ(err_current_state()->args, message);
    EXPECT_NE(std::string(message).find("lock_wait_timeout"), std::string::npos) << message;
    err_clear();
    // An option with rules of its own that is not PUBLIC-only (the hidden one, whose values
    // never validate) refuses a user's permanent setting with 344 on a normal start, before
    // its value is looked at; a temporary one passes that rule and fails validation (359).
    services_.current = kDba;
    store_public_setting_directly(o, "internal_connection_state", "0");
    EXPECT_EQ(run(1, false, "alice", "internal_connection_state", text("1")), uint32_t{ERR_OPTION_NOT_FOR_USER});
    EXPECT_EQ(dbopt_setting_find(o->db, kAlice, "internal_connection_state", nullptr), 0);
    services_.current = kAlice;
    EXPECT_EQ(run(1, true, nullptr, "internal_connection_state", text("1")), uint32_t{ERR_OPTION_BAD_VALUE});
    // The DBA-only descriptor bit, once a PUBLIC row exists: 356 for another user.
    services_.current = kDba;
    ASSERT_EQ(run(0, false, "public", "max_statement_count", text("60")), 0u);
    services_.current = kAlice;
    EXPECT_EQ(run(1, true, nullptr, "max_statement_count", text("5")), uint32_t{ERR_OPTION_NEEDS_DBA});
    // A temporary setting changes the connection only; PUBLIC's setting both sets.
    services_.current = kDba;
    EXPECT_EQ(word(o->db->options, BOPT_LOCK_WAIT_TIMEOUT), 7u);
    EXPECT_EQ(word(c->options, BOPT_DATE_ORDER), 2u);       // alice's temporary MDY
    EXPECT_EQ(word(o->db->options, BOPT_DATE_ORDER), 3u);   // PUBLIC's DMY
    std::string setting;
    EXPECT_EQ(dbopt_setting_find(o->db, kAlice, "LOCK_WAIT_TIMEOUT", &setting), 1);
    EXPECT_EQ(setting, "9");
    detach(c);
  });
}

// SET TEMPORARY OPTION name = (no value; request 49's form) takes the temporary setting away:
// the user's own stored setting applies again, or PUBLIC's when there is none. A permanent
// reset of the user's own setting leaves a temporary one in force. The temporary reset used
// to leave the connection's temporary value in place.
TEST_F(OptionStatementTest, ResetsTakeTheLevelBelow) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    ASSERT_EQ(run(0, false, "public", "date_order", text("DMY")), 0u);
    const OptionSettingValue none{nullptr, true};
    struct Step {
      bool temporary;
      const char* value;  // null: the reset
    };
    struct Case {
      const char* what;
      std::vector<Step> steps;
      const char* value_after;
      uint32_t level_after;
    } cases[] = {
        {"temporary then its reset", {{true, "MDY"}, {true, nullptr}}, "DMY", OPTLEVEL_PUBLIC},
        {"own stored, temporary, temporary reset",
         {{false, "YMD"}, {true, "MDY"}, {true, nullptr}}, "YMD", OPTLEVEL_USER},
        {"temporary, permanent reset", {{true, "MDY"}, {false, nullptr}}, "MDY", OPTLEVEL_TEMPORARY},
        {"own stored, permanent reset", {{false, "YMD"}, {false, nullptr}}, "DMY", OPTLEVEL_PUBLIC},
        {"a reset without a setting", {{true, nullptr}}, "DMY", OPTLEVEL_PUBLIC},
    };
    services_.current = kAlice;
    for (const Case& k : cases) {
      // Each case starts from PUBLIC's value: no setting of alice's own, none temporary.
      ASSERT_EQ(run(1, false, nullptr, "date_order", none), 0u) << k.what;
      ASSERT_EQ(run(1, true, nullptr, "date_order", none), 0u) << k.what;
      for (const Step& s : k.steps) {
        ASSERT_EQ(run(1, s.temporary, nullptr, "date_order", s.value != nullptr ? text(s.value) : none), 0u)
            << k.what;
      }
      char value[64];
      dbopt_set_value_text(c->options, bopt_number(BOPT_DATE_ORDER), value, sizeof value);
      EXPECT_STREQ(value, k.value_after) << k.what;
      EXPECT_EQ(dbopt_value_slot(c->options, bopt_number(BOPT_DATE_ORDER))->level, k.level_after) << k.what;
    }
    services_.current = kDba;
    detach(c);
  });
}

TEST_F(OptionStatementTest, NestingBoundsAndCaptureRule) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    ASSERT_EQ(run(0, false, "public", "query_nesting_limit", text("10")), 0u);
    ASSERT_EQ(run(0, false, "public", "optimizer_capture", text("Off")), 0u);
    struct Case {
      const char* value;
      uint32_t expected;
    } cases[] = {{"1", ERR_OPTION_BAD_VALUE}, {"2", 0}, {"64", 0}, {"65", ERR_OPTION_BAD_VALUE}};
    for (const Case& k : cases) {
      EXPECT_EQ(run(1, true, nullptr, "query_nesting_limit", text(k.value)), k.expected) << k.value;
    }
    EXPECT_EQ(word(c->options, BOPT_QUERY_NESTING_LIMIT), 64u);
    // Capture may be switched on only with the capture capability.
    EXPECT_EQ(run(1, true, nullptr, "optimizer_capture", text("On")), uint32_t{ERR_OPTION_BAD_VALUE});
    o->db->header.capabilities[0] |= DBCAP_CAPTURE;
    EXPECT_EQ(run(1, true, nullptr, "optimizer_capture", text("On")), 0u);
    o->db->header.capabilities[0] &= ~DBCAP_CAPTURE;
    detach(c);
  });
}

// PUBLIC's settings survive a reopen of the file; a user's NULL removes only that row; a
// stored setting that no longer validates is skipped with warning 486.
TEST_F(OptionStatementTest, StoredSettingsPersistAcrossReopen) {
  write_then_reopen([&](OpenDb* o) {
    ASSERT_EQ(run(0, false, "public", "decimal_scale", text("9")), 0u);
    ASSERT_EQ(run(0, false, "public", "timestamp_format", text("YYYY/MM/DD")), 0u);
    ASSERT_EQ(run(0, false, "public", "query_nesting_limit", text("12")), 0u);
    ASSERT_EQ(run(1, false, "alice", "decimal_scale", text("4")), 0u);
    ASSERT_EQ(run(1, false, "bob", "decimal_scale", text("5")), 0u);
    // NULL for PUBLIC while users hold settings of the option: refused.
    EXPECT_EQ(run(1, false, "public", "decimal_scale", OptionSettingValue{nullptr, true}),
              uint32_t{ERR_OPTION_NO_PUBLIC_SETTING});
    // NULL for a user removes the user's row.
    EXPECT_EQ(run(1, false, "bob", "decimal_scale", OptionSettingValue{nullptr, true}), 0u);
    EXPECT_EQ(dbopt_setting_find(o->db, kBob, "decimal_scale", nullptr), 0);
    // A row that will not validate any more (written behind SET OPTION's back).
    store_public_setting_directly(o, "query_nesting_limit", "99");
  }, [&](OpenDb* o) {
    EXPECT_EQ(dbopt_load_user_settings(&o->db->options, OPT_PUBLIC_USER_ID, OPTLEVEL_PUBLIC, true), 2);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_OPTION_SETTING_SKIPPED});
    err_clear();
    EXPECT_EQ(word(o->db->options, BOPT_DECIMAL_SCALE), 9u);
    EXPECT_EQ(word(o->db->options, BOPT_QUERY_NESTING_LIMIT), 10u);  // the default kept
    char text_out[64];
    dbopt_set_value_text(o->db->options, bopt_number(BOPT_TIMESTAMP_FORMAT), text_out, sizeof text_out);
    EXPECT_STREQ(text_out, "YYYY/MM/DD");
    EXPECT_EQ(dbopt_set_value_word(o->db->options, bopt_number(BOPT_DECIMAL_SCALE)), 9u);
    // The users' settings over it; queries answer each user's value.
    Connection* c = attach(o);
    std::string answer;
    services_.current = kDba;
    ASSERT_TRUE(dbopt_query_of(statement_connection(), "alice", "decimal_scale", &answer));
    EXPECT_EQ(answer, "4");
    ASSERT_TRUE(dbopt_query_of(statement_connection(), "bob", "decimal_scale", &answer));
    EXPECT_EQ(answer, "9");
    ASSERT_TRUE(dbopt_query_of(statement_connection(), "public", "Decimal_Scale", &answer));
    EXPECT_EQ(answer, "9");
    err_clear();
    EXPECT_FALSE(dbopt_query_of(statement_connection(), nullptr, "no_such_option", &answer));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_OPTION_NOT_FOUND});
    err_clear();
    detach(c);
  });
}

// Settings are stored by name: a row of the name that option 93 had before it became the
// plan residency share names no option and is passed over at load, while a row of the new
// name loads as that option's value.
TEST_F(OptionStatementTest, AStoredSettingOfARetiredOptionNameIsPassedOverAtLoad) {
  write_then_reopen([&](OpenDb* o) {
    ASSERT_EQ(run(0, false, "public", "plan_residency_percent", text("15")), 0u);
    ASSERT_EQ(run(0, false, "public", "decimal_scale", text("8")), 0u);
    store_public_setting_directly(o, "update_constraint_mode", "Leading");
  }, [&](OpenDb* o) {
    EXPECT_EQ(dbopt_load_user_settings(&o->db->options, OPT_PUBLIC_USER_ID, OPTLEVEL_PUBLIC, true), 2)
        << "the two settings of live options load, the retired name's row does not";
    EXPECT_FALSE(err_pending()) << "a name that is no option is passed over without a report";
    err_clear();
    EXPECT_EQ(word(o->db->options, BOPT_PLAN_RESIDENCY_PERCENT), 15u);
    EXPECT_EQ(word(o->db->options, BOPT_DECIMAL_SCALE), 8u);
  });
}

// Auditing (A) and capture tables (E) act on the database only for a PUBLIC setting, by DBA;
// auditing changes the run flag and writes a kind-1 record only when its state changes.
TEST_F(OptionStatementTest, SpecialOptionsFollowUps) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    o->db->log = o->storage.log.writer;
    ASSERT_EQ(run(0, false, "public", "auditing", text("Off")), 0u);
    o->db->run_flags.fetch_or(DBRUN_MODE3);
    ASSERT_EQ(run(0, false, "public", "capture_tables", text("Off")), 0u);
    o->db->run_flags.fetch_and(~DBRUN_MODE3);
    ASSERT_EQ(run(0, false, "public", "optimizer_capture", text("Off")), 0u);
    // Only PUBLIC, only DBA.
    EXPECT_EQ(run(1, false, "alice", "auditing", text("On")), uint32_t{ERR_OPTION_PUBLIC_ONLY});
    EXPECT_EQ(run(1, true, nullptr, "auditing", text("On")), uint32_t{ERR_OPTION_PUBLIC_ONLY});
    services_.current = kAlice;
    EXPECT_NE(run(1, false, "public", "auditing", text("On")), 0u);
    services_.current = kDba;
    EXPECT_EQ(o->db->run_flags.load() & DBRUN_AUDIT, 0u);
    ASSERT_EQ(run(1, false, "public", "auditing", text("on")), 0u);
    EXPECT_NE(o->db->run_flags.load() & DBRUN_AUDIT, 0u);
    EXPECT_NE(o->db->header.header_flags & 0x200, 0u);
    EXPECT_EQ(services_.audits[1].load(), 1);
    // Auditing is on: a PUBLIC setting is bracketed by kinds 2 and 4.
    ASSERT_EQ(run(1, false, "public", "auditing", text("On")), 0u);
    EXPECT_EQ(services_.audits[1].load(), 1);  // no change of state, no record
    EXPECT_EQ(services_.audits[2].load(), 1);
    EXPECT_EQ(services_.audits[4].load(), 1);
    ASSERT_EQ(run(1, false, "public", "auditing", text("Off")), 0u);
    EXPECT_EQ(o->db->run_flags.load() & DBRUN_AUDIT, 0u);
    EXPECT_EQ(services_.audits[1].load(), 2);
    // Capture tables: an own-rules option, permanent only for PUBLIC, by DBA, refused with an
    // error (no warning) in a read-only start, taken in a normal start and in mode 3; the
    // database's capability word answers at once (optimizer_capture may then be On).
    o->db->run_flags.fetch_or(DBRUN_READONLY_MODE);
    EXPECT_EQ(run(1, false, "public", "capture_tables", text("On")), uint32_t{ERR_DATABASE_READ_ONLY});
    o->db->run_flags.fetch_and(~DBRUN_READONLY_MODE);
    EXPECT_EQ(o->db->capability_word() & DBCAP_CAPTURE, 0u);
    EXPECT_EQ(run(1, false, "public", "optimizer_capture", text("On")), uint32_t{ERR_OPTION_BAD_VALUE});
    services_.current = kAlice;
    EXPECT_NE(run(1, false, "public", "capture_tables", text("On")), 0u);
    services_.current = kDba;
    EXPECT_EQ(o->db->capability_word() & DBCAP_CAPTURE, 0u);
    EXPECT_EQ(run(1, false, "public", "capture_tables", text("On")), 0u);
    EXPECT_NE(db_dictionary(o->db)->capabilities & DBCAP_CAPTURE, 0u);
    EXPECT_NE(o->db->capability_word() & DBCAP_CAPTURE, 0u);
    EXPECT_EQ(run(1, true, nullptr, "optimizer_capture", text("On")), 0u);
    o->db->run_flags.fetch_or(DBRUN_MODE3);
    EXPECT_EQ(run(1, false, "public", "capture_tables", text("On")), 0u);
    o->db->run_flags.fetch_and(~DBRUN_MODE3);
    o->db->log = nullptr;
    detach(c);
  });
}

// Without statement execution's services every SET OPTION is refused with "not available".
TEST_F(OptionStatementTest, WithoutServicesNothingIsSet) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    dbopt_set_statement_services(nullptr);
    EXPECT_EQ(run(0, true, nullptr, "date_order", text("DMY")), uint32_t{ERR_FATAL});
    EXPECT_EQ(word(c->options, BOPT_DATE_ORDER), 1u);
    dbopt_set_statement_services(&services_);
    detach(c);
  });
}

// The compatibility SET kinds as a table: the option each sets (built-in index, value), or
// the error it gives.
TEST_F(OptionStatementTest, CompatibilitySetKinds) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    struct Case {
      uint32_t kind;
      uint32_t form;
      const char* name;
      int64_t number;
      uint32_t on;
      int option;        // -1: no option changes
      uint32_t value;
      uint32_t error;    // 0: succeeds
    } cases[] = {
        {2, COMPAT_FORM_SWITCH, nullptr, 0, 0, BOPT_QUOTED_IDENTIFIER, 0, 0},
        {3, COMPAT_FORM_NUMBER, nullptr, 25, 0, BOPT_ROW_COUNT_LIMIT, 25, 0},
        {10, COMPAT_FORM_SWITCH, nullptr, 0, 1, BOPT_ANSI_DEFAULTS, 1, 0},
        {11, COMPAT_FORM_SWITCH, nullptr, 0, 1, BOPT_ANSI_BLANKS, 1, 0},
        {12, COMPAT_FORM_SWITCH, nullptr, 0, 1, BOPT_ANSI_WARNINGS, 1, 0},
        {13, COMPAT_FORM_SWITCH, "ANSI_NULLS", 0, 0, BOPT_ANSI_NULLS, 0, 0},
        {13, COMPAT_FORM_SWITCH, "other", 0, 0, -1, 0, ERR_OPTION_BAD_VALUE},
        {15, COMPAT_FORM_NUMBER, nullptr, 1, 0, BOPT_FIRST_DAY_OF_WEEK, 1, 0},
        {15, COMPAT_FORM_NUMBER, nullptr, 8, 0, -1, 0, ERR_OPTION_BAD_VALUE},
        {16, COMPAT_FORM_TEXT, "dmy", 0, 0, BOPT_DATE_ORDER, 3, 0},
        {16, COMPAT_FORM_TEXT, "xyz", 0, 0, -1, 0, ERR_OPTION_BAD_VALUE},
        {18, COMPAT_FORM_SWITCH, "x", 0, 0, -1, 0, 0},
        {18, COMPAT_FORM_SWITCH, "x", 0, 1, -1, 0, ERR_STATEMENT_NOT_SUPPORTED},
        {20, COMPAT_FORM_SWITCH, nullptr, 0, 0, BOPT_SQL_WARNING_LEVEL, 3, 0},
        {20, COMPAT_FORM_SWITCH, nullptr, 0, 1, BOPT_SQL_WARNING_LEVEL, 0, 0},
        {22, COMPAT_FORM_SWITCH, nullptr, 0, 1, BOPT_CLOSE_ON_END_OF_TRANSACTION, 1, 0},
        {24, COMPAT_FORM_SWITCH, nullptr, 0, 1, -1, 0, ERR_STATEMENT_NOT_SUPPORTED},
        {25, COMPAT_FORM_SWITCH, nullptr, 0, 0, -1, 0, 0},
        {30, COMPAT_FORM_SWITCH, nullptr, 0, 0, BOPT_ARITHMETIC_ERRORS, 1, 0},
        {30, COMPAT_FORM_SWITCH, "arithabort", 0, 1, BOPT_ARITHMETIC_ERRORS, 0, 0},
        {30, COMPAT_FORM_SWITCH, "other", 0, 1, -1, 0, ERR_OPTION_BAD_VALUE},
        {33, COMPAT_FORM_SWITCH, nullptr, 0, 1, BOPT_ANNOUNCE_FIXED_LENGTH, 1, 0},
        {4, COMPAT_FORM_SWITCH, nullptr, 0, 1, -1, 0, 0},
        {6, COMPAT_FORM_SWITCH, nullptr, 0, 1, -1, 0, ERR_STATEMENT_NOT_SUPPORTED},
        {34, COMPAT_FORM_SWITCH, nullptr, 0, 1, -1, 0, ERR_STATEMENT_NOT_SUPPORTED},
        {5, COMPAT_FORM_NUMBER, nullptr, 3, 0, -1, 0, ERR_FATAL},
    };
    for (const Case& k : cases) {
      const std::string what = "kind " + std::to_string(k.kind) + " on " + std::to_string(k.on);
      CompatSetStatement st;
      st.text = "set something";
      st.kind = k.kind;
      st.form = k.form;
      st.name = k.name;
      st.number = k.number;
      st.on = k.on;
      err_clear();
      const bool ok = dbopt_set_compat(c, st, false);
      EXPECT_EQ(ok, k.error == 0) << what;
      if (!ok) {
        EXPECT_EQ(err_current_number(), k.error) << what;
      }
      err_clear();
      if (k.option >= 0) {
        EXPECT_EQ(word(c->options, k.option), k.value) << what;
        EXPECT_EQ(dbopt_value_slot(c->options, bopt_number(k.option))->level, uint32_t{OPTLEVEL_TEMPORARY}) << what;
      }
    }
    // The database's own set is untouched.
    EXPECT_EQ(word(o->db->options, BOPT_ROW_COUNT_LIMIT), 0u);
    // The task's option bits follow the connection's set.
    EXPECT_EQ(thr_current_task()->flags & TASKOPT_QUOTED_IDENTIFIER, 0u);
    EXPECT_NE(thr_current_task()->flags & TASKOPT_CLOSE_ON_END, 0u);
    detach(c);
  });
}

TEST_F(OptionStatementTest, FeatureTests) {
  in_new_catalog([&](OpenDb* o) {
    TaskContext* task = thr_current_task();
    task->database = o->db;
    err_clear();
    EXPECT_FALSE(dbopt_require_feature());
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NEEDS_NEWER_FORMAT});
    err_clear();
    o->db->run_flags.fetch_or(DBRUN_FILL_NEXT_IDS_B);
    EXPECT_TRUE(dbopt_require_feature());
    o->db->header.format_version = 40;
    EXPECT_FALSE(dbopt_require_feature_by_format());
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NEEDS_NEWER_FORMAT});
    err_clear();
    o->db->header.format_version = 41;
    EXPECT_TRUE(dbopt_require_feature_by_format());
    o->db->run_flags.fetch_and(~DBRUN_FILL_NEXT_IDS_B);
    task->database = nullptr;
  });
}

TEST(OptionParseTest, ValueForms) {
  struct Case {
    int index;
    const char* text;
    bool ok;
    uint64_t word;
  } cases[] = {
      {BOPT_BLOCKING, "on", true, 1},  {BOPT_BLOCKING, "OFF", true, 0},
      {BOPT_BLOCKING, "1", true, 1},   {BOPT_BLOCKING, "2", false, 0},
      {BOPT_BLOCKING_TIMEOUT, "-5", true, 0xFFFFFFFBu}, {BOPT_BLOCKING_TIMEOUT, "2147483648", false, 0},
      {BOPT_BLOCKING_TIMEOUT, "", false, 0},          {BOPT_MAX_HASH_SIZE, "4294967295", true, 0xFFFFFFFFu},
      {BOPT_MAX_HASH_SIZE, "-1", false, 0},            {BOPT_DATE_ORDER, "mdy", true, 2},
      {BOPT_DATE_ORDER, "3", true, 3},                 {BOPT_DATE_ORDER, "4", false, 0},
      {BOPT_USER_ESTIMATES, "Override-Magic", true, 3}, {BOPT_INTERNAL_CONNECTION_STATE, "1", false, 0},
      {BOPT_TSQL_ERROR_HANDLING, "off", true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(g_option_descriptors[k.index].name) + " = " + k.text);
    uint64_t w = 0;
    err_clear();
    EXPECT_EQ(dbopt_parse_value(&w, &g_option_descriptors[k.index], k.text, nullptr), k.ok);
    if (k.ok) {
      EXPECT_EQ(w, k.word);
    } else {
      EXPECT_EQ(err_current_number(), uint32_t{ERR_VALUE_FORM});
    }
    err_clear();
  }
}

}  // namespace
