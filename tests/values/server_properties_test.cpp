// Server properties read from the services that own them: the page cache's published page
// size, the platform, the start-up worker's times and the server switches, the request
// log, the communication defaults, the character-set texts, the start-up record, the
// processor times, the built-in function table, the current database's text and the
// temporary directory. The server, the request log, the communication layer and the
// procedures module install their own implementations of the value layer's services here,
// as at start-up.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/server_settings.h"
#include "comm/comm_manager.h"
#include "comm/protocol_settings.h"
#include "function_call.h"
#include "procs/builtin_functions.h"
#include "runtime/cache_page_size.h"
#include "runtime/properties.h"
#include "runtime/startup_context.h"
#include "server/request_log.h"
#include "server/server_services.h"
#include "server/startup_worker.h"
#include "test_string_services.h"
#include "test_system_connections.h"
#include "test_system_services.h"
#include "values/date_time.h"
#include "values/system_functions.h"

namespace {

// The directory test shows earlier names winning over later ones, down to TEMP. SetUp saves these
// five names and TearDown restores them, so a variable that a test changes must be listed here or
// the change would outlive the test.
const char* const kTempVariables[] = {"ROWAN_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"};

// Shared state lives in process-wide globals, so each test is bracketed by reset(): SetUp installs
// the owners' services and then clears the state, and TearDown clears the state, withdraws the
// services and puts the environment back.
struct ServerPropertiesTest : ::testing::Test {
  // The optional keeps an unset variable apart from one set to an empty string, so that TearDown
  // can restore either exactly.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;

  void SetUp() override {
    type_register_builtins();
    srv_install_state_services();
    rlog_install_settings_services();
    comm_install_defaults_services();
    builtin_install_services();
    for (const char* name : kTempVariables) {
      // getenv returns a pointer into the environment, which later setenv and unsetenv calls may
      // invalidate, so the value is copied into a string at once.
      const char* v = std::getenv(name);
      saved_env.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
    }
    reset();
  }
  void TearDown() override {
    // This also runs after a test that has withdrawn the services itself, so reset() must not
    // depend on their being installed.
    reset();
    srv_state_set_services(nullptr);
    rlog_settings_set_services(nullptr);
    rlog_set_services(nullptr);
    comm_defaults_set_services(nullptr);
    builtin_set_services(nullptr);
    for (auto& [name, value] : saved_env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // Everything the properties read back to the state of a server that has not started.
  static void reset() {
    sys_services_reset();
    test_db_set_block_limit(0);
    g_cache_page_size.store(0);
    // The fixture owns the worker, so tests must create it with new. The pointer is nulled after
    // the delete because reset() runs several times per test and would otherwise delete the same
    // worker twice.
    delete g_startup_worker;
    g_startup_worker = nullptr;
    // Only the pointer is dropped: the record it refers to is a static object of a test and must
    // not be deleted.
    g_startup_context = nullptr;
    srv_set_login_refusal(false);
    srv_set_statement_text_retention(false);
    g_request_log_level.store(RLOG_LEVEL_OFF);
    rlog_store_name(nullptr);
    g_request_log_statement_capture.store(false);
    comm_protocol_settings_defaults(&g_protocol_settings);
    // Tests publish tables that are their own local arrays or vectors. Those are gone by the time
    // TearDown runs, so the pointer must be cleared before anything reads it again.
    g_builtin_function_table = nullptr;
    g_server_name = nullptr;
  }
  // Evaluates the property function through a 512-byte text result and returns a marker for NULL,
  // which keeps a NULL answer distinct from an empty text in the comparisons.
  static std::string server(int property) {
    FunctionCall call(TYPE_VARCHAR, 512);
    call.int_arg(property).run(bif_server_property);
    return call.is_null() ? "<null>" : call.text();
  }
};

TEST_F(ServerPropertiesTest, EachPropertyAnswersFromItsOwner) {
  // Static so that the captureless setup lambdas below can name it, and so that the published
  // pointer stays valid until TearDown has reset it.
  static StartupContext context;
  struct utsname system {};
  ASSERT_EQ(uname(&system), 0);
  struct Case {
    int property;
    const char* state;
    std::function<void()> setup;
    std::string expect;
  };
  // One setup lambda captures this by reference, so it must be declared before the table and
  // outlive the loop that runs the cases.
  const std::string long_text(600, 'd');
  // Each row gives a property number, a label for failure messages, a change to the state reset()
  // leaves, and the expected text. For property 154, a level other than 1 or 2, such as 7, reads
  // the same as off.
  const Case cases[] = {
      {116, "not named yet", [] {}, "<null>"},
      {116, "named", [] { g_server_name = "rowan_east"; }, "rowan_east"},
      {119, "no page cache", [] {}, "<null>"},
      {119, "a cache of 8 KB pages", [] { g_cache_page_size.store(8192); }, "8192"},
      // The platform names the system uname reports.
      {136, "", [] {}, system.sysname},
      {153, "logins accepted", [] {}, PROP_LOGINS_ACCEPTED_TEXT},
      {153, "logins refused", [] { srv_set_login_refusal(true); }, PROP_LOGINS_REFUSED_TEXT},
      {216, "statement texts dropped", [] {}, PROP_STATEMENT_TEXTS_DROPPED_TEXT},
      {216, "statement texts kept", [] { srv_set_statement_text_retention(true); },
       PROP_STATEMENT_TEXTS_KEPT_TEXT},
      {154, "request log off", [] {}, PROP_REQUEST_LOG_OFF_TEXT},
      {154, "level 1", [] { g_request_log_level.store(1); }, PROP_REQUEST_LOG_BRIEF_TEXT},
      {154, "level 2", [] { g_request_log_level.store(2); }, PROP_REQUEST_LOG_FULL_TEXT},
      {154, "level 7", [] { g_request_log_level.store(7); }, PROP_REQUEST_LOG_OFF_TEXT},
      {155, "no log file", [] {}, "<null>"},
      {155, "a log file", [] { ASSERT_TRUE(rlog_store_name("/var/log/rowan/requests.log")); },
       "/var/log/rowan/requests.log"},
      // Time-outs: 120 s liveness stands for "not given", 240 minutes idle by default.
      {156, "defaults", [] {}, "120"},
      {156, "45 s given", [] { g_protocol_settings.liveness_timeout = 45; }, "45"},
      {156, "probing off", [] { g_protocol_settings.liveness_timeout = 0; }, "0"},
      {220, "defaults", [] {}, "240"},
      {220, "idle time-outs off", [] { g_protocol_settings.idle_timeout = 0; }, "0"},
      {220, "90 minutes", [] { g_protocol_settings.idle_timeout = 90; }, "90"},
      {159, "no server records", [] {}, "<null>"},
      {161, "no server records", [] {}, "<null>"},
      {159, "records", [] { sys_services().charset_records[0] = "windows-1252"; }, "windows-1252"},
      {161, "records",
       [] {
         // Both records are set to different names, so the answer UTF-8 shows that property 161
         // reads the second record and not the first.
         sys_services().charset_records[0] = "windows-1252";
         sys_services().charset_records[1] = "UTF-8";
       },
       "UTF-8"},
      {164, "none known", [] {}, "<null>"},
      {164, "in effect", [] { sys_services().charset_in_effect = "ISO-8859-15"; }, "ISO-8859-15"},
      {175, "no start-up record", [] {}, "<null>"},
      {175, "defaults",
       [] {
         startup_context_set_defaults(&context);
         g_startup_context = &context;
       },
       "0"},
      {175, "large-memory cache",
       [] {
         // The record is static and reset() does not touch its contents, so each case that uses it
         // applies the defaults first. Otherwise a flag set by one case would still be there in
         // another.
         startup_context_set_defaults(&context);
         context.large_memory_cache = 1;
         g_startup_context = &context;
       },
       "1"},
      {195, "capture off", [] {}, PROP_NO_TEXT},
      {195, "capture on", [] { g_request_log_statement_capture.store(true); }, PROP_YES_TEXT},
      {219, "no current database", [] { sys_services().database_text = "text"; }, "<null>"},
      {219, "a database without the text", [] { test_db_set_block_limit(heap_oversize_limit()); }, "<null>"},
      {219, "a database",
       [] {
         // A non-zero block limit is what gives the test a current database. The text alone is not
         // enough, as the case without a database shows by expecting NULL.
         test_db_set_block_limit(heap_oversize_limit());
         sys_services().database_text = "the database's text";
       },
       "the database's text"},
      // Cut to the 512-byte text buffer.
      {219, "a long text",
       [&long_text] {
         test_db_set_block_limit(heap_oversize_limit());
         sys_services().database_text = long_text;
       },
       std::string(511, 'd')},
  };
  for (const Case& c : cases) {
    // Resetting before each setup makes the cases independent of their order; a log level or
    // switch set by one row would otherwise carry over to the next.
    reset();
    c.setup();
    EXPECT_EQ(server(c.property), c.expect) << c.property << " with " << c.state;
  }
}

// Before their owners have installed themselves, the properties they answer are NULL and
// the task's error state names the routine that was not available; the owners' state
// (a running worker, switches, a published table) does not leak through.
TEST_F(ServerPropertiesTest, OwnersNotInstalledAnswerNullAndNotAvailable) {
  // All the state is filled in before the services are withdrawn, so a NULL answer below can only
  // come from the absent services and not from there being nothing to report.
  g_startup_worker = new StartupWorker(0);
  srv_set_login_refusal(true);
  g_request_log_level.store(RLOG_LEVEL_FULL);
  ASSERT_TRUE(rlog_store_name("/var/log/rowan/requests.log"));
  const BuiltinFunctionRow rows[] = {{"count", nullptr, 0, BUILTIN_FN_AGGREGATE_ARGUMENTS}, {nullptr, nullptr, 0, 0}};
  g_builtin_function_table = rows;
  srv_state_set_services(nullptr);
  rlog_settings_set_services(nullptr);
  comm_defaults_set_services(nullptr);
  builtin_set_services(nullptr);
  // Pairs each property with the routine name expected at the start of its error text.
  const std::pair<int, const char*> cases[] = {
      {152, "srv_state_stop_time_text"},
      {224, "srv_state_start_time_text"},
      {153, "srv_state_login_refusal"},
      {216, "srv_state_statement_text_retention"},
      {184, "srv_state_process_times_text"},
      {154, "rlog_settings_level"},
      {155, "rlog_settings_file_name"},
      {195, "rlog_settings_statement_capture"},
      {156, "comm_defaults_liveness_timeout"},
      {220, "comm_defaults_idle_timeout"},
      {218, "builtin_aggregate_function_names"},
  };
  for (const auto& [property, routine] : cases) {
    // Cleared on every pass, so that the error found afterwards was raised by this property and is
    // not left over from the previous one.
    err_clear();
    EXPECT_EQ(server(property), "<null>") << property;
    EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL)) << property;
    const ErrorState* state = err_current_state();
    // The argument text is read up to its first zero byte but never past arg_used, so the
    // comparison does not rely on a terminator being present.
    EXPECT_EQ(std::string(state->args, strnlen(state->args, state->arg_used)),
              std::string(routine) + ": service not available")
        << property;
  }
  err_clear();
}

TEST_F(ServerPropertiesTest, StopAndStartTimesOfTheStartupWorker) {
  EXPECT_EQ(server(152), "<null>");  // no worker yet
  EXPECT_EQ(server(224), "<null>");
  // The start time lies between the local times read before and after the worker starts
  // (compared to the second in the connection's default timestamp picture).
  auto local_now = [] {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    // The fields run from year to second with fixed widths, so comparing these texts as strings
    // orders them by time. The picture gives 19 characters, which is why the answer is cut to 19
    // before it is compared.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text);
  };
  const std::string before = local_now();
  g_startup_worker = new StartupWorker(0);
  const std::string after = local_now();
  const std::string started = server(224);
  ASSERT_EQ(started.size(), std::strlen("YYYY-MM-DD HH:NN:SS.SSSSSS")) << started;
  EXPECT_LE(before, started.substr(0, 19));
  EXPECT_GE(after, started.substr(0, 19));

  EXPECT_EQ(server(152), PROP_NO_STOP_TIME_TEXT);
  // 2026-12-24 18:30 local time.
  g_startup_worker->set_stop_time(date_add_minutes(date_from_year_month_day(2026, 12, 24), 18 * 60 + 30));
  // 18 * 60 + 30 is 1110 minutes after midnight, which reads back as 18:30 with zero seconds and
  // fraction.
  EXPECT_EQ(server(152), "2026-12-24 18:30:00.000000");
  // Zero stands for no stop time, both here and as the constructor argument above.
  g_startup_worker->set_stop_time(0);
  EXPECT_EQ(server(152), PROP_NO_STOP_TIME_TEXT);
  // A stop time of the start-up record.
  delete g_startup_worker;
  // The constructor argument is the initial stop time, here 7 minutes past midnight. The old
  // worker had to be deleted first, because reset() frees only the one the global points to.
  g_startup_worker = new StartupWorker(date_add_minutes(date_from_year_month_day(2027, 1, 2), 7));
  EXPECT_EQ(server(152), "2027-01-02 00:07:00.000000");
}

TEST_F(ServerPropertiesTest, ProcessorTimesLieWithinTheSystemsFigures) {
  // Spend some processor time so that the figures are not all zero.
  volatile uint64_t sink = 0;
  // The volatile sink keeps the compiler from removing the loop, whose user time the last check of
  // this test needs to be above zero.
  for (uint64_t i = 0; i < 30000000; ++i) sink = sink + i * i;
  auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
  // Turns the text into microseconds, or -1 when there is no point or not exactly six digits'
  // worth of text after it. For example, "1.250000" has its point at 1 and size 8, so 8 - 1 is 7
  // and the result is 1000000 + 250000.
  auto parse = [](const std::string& text) -> int64_t {
    // Seconds with six decimals.
    size_t point = text.find('.');
    if (point == std::string::npos || text.size() - point != 7) return -1;
    return std::stoll(text.substr(0, point)) * 1000000 + std::stoll(text.substr(point + 1));
  };
  struct Case {
    int property;
    // The converter is passed in as a parameter because a lambda that captured it could not become
    // a plain function pointer.
    int64_t (*of)(const rusage&, int64_t (*)(const timeval&));
  } cases[] = {
      {184, [](const rusage& u, int64_t (*m)(const timeval&)) { return m(u.ru_utime) + m(u.ru_stime); }},
      {185, [](const rusage& u, int64_t (*m)(const timeval&)) { return m(u.ru_utime); }},
      {186, [](const rusage& u, int64_t (*m)(const timeval&)) { return m(u.ru_stime); }},
  };
  // Processor times only grow, so a reading taken between two getrusage calls must lie between
  // their figures. This avoids having to know the exact value.
  for (const Case& c : cases) {
    rusage before{}, after{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    const std::string text = server(c.property);
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    int64_t value = parse(text);
    ASSERT_GE(value, 0) << c.property << ": " << text;
    EXPECT_LE(c.of(before, micros), value) << c.property;
    EXPECT_GE(c.of(after, micros), value) << c.property;
  }
  EXPECT_GT(parse(server(185)), 0);
}

TEST_F(ServerPropertiesTest, AggregateFunctionNamesOfTheBuiltinTable) {
  EXPECT_EQ(server(218), "<null>");  // the table is not published
  // Only rows with the aggregate flag are listed, whatever other flags they carry, and the row
  // with a null name ends the table. The flagged row behind it must therefore not appear.
  const BuiltinFunctionRow rows[] = {
      {"count", nullptr, 0, BUILTIN_FN_AGGREGATE_ARGUMENTS},
      {"abs", nullptr, 0, 0},
      {"list", nullptr, 0, BUILTIN_FN_AGGREGATE_ARGUMENTS | BUILTIN_FN_BUILDER},
      {"upper", nullptr, 0, BUILTIN_FN_BUILDER | 0x10},
      {"sum", nullptr, 0, BUILTIN_FN_AGGREGATE_ARGUMENTS},
      {nullptr, nullptr, 0, 0},
      {"after_the_end", nullptr, 0, BUILTIN_FN_AGGREGATE_ARGUMENTS},
  };
  g_builtin_function_table = rows;
  EXPECT_EQ(server(218), "count,list,sum");
  const BuiltinFunctionRow none[] = {{"abs", nullptr, 0, 0}, {nullptr, nullptr, 0, 0}};
  // A published table without any aggregate function gives NULL, not an empty text.
  g_builtin_function_table = none;
  EXPECT_EQ(server(218), "<null>");

  // More names than the 511 characters hold: whole names only, as many as fit.
  std::vector<std::string> names;
  std::vector<BuiltinFunctionRow> many;
  for (int i = 0; i < 100; ++i) names.push_back("function_" + std::to_string(1000 + i));
  // The rows hold pointers into the strings of names, so that vector must be complete before this
  // loop and stay unchanged while the table is published.
  for (const std::string& n : names) many.push_back({n.c_str(), nullptr, 0, BUILTIN_FN_AGGREGATE_ARGUMENTS});
  many.push_back({nullptr, nullptr, 0, 0});
  // Taken after the last push_back, since growing the vector could move the rows and leave the
  // published pointer dangling.
  g_builtin_function_table = many.data();
  const std::string text = server(218);
  ASSERT_LE(text.size(), 511u);
  std::string joined;
  size_t k = 0;
  // Rebuilds the expected list independently: a name is added only if it fits whole, together with
  // the comma that every name but the first needs.
  while (k < names.size() && joined.size() + (k == 0 ? 0 : 1) + names[k].size() <= 511) {
    joined += (k == 0 ? "" : ",") + names[k];
    ++k;
  }
  EXPECT_EQ(text, joined);
  EXPECT_EQ(k, 36u);  // 36 names of 13 characters and 35 commas: 503; a 37th makes 517
}

TEST_F(ServerPropertiesTest, TemporaryDirectoryFromTheEnvironmentElseTheCurrentOne) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // 701 characters with the slash, well over the 511 that the answer can hold.
  const std::string long_dir = "/" + std::string(700, 't');
  struct Case {
    std::vector<std::pair<const char*, std::string>> set;  // the rest are unset
    std::string expect;
  } cases[] = {
      {{{"ROWAN_TMPDIR", "/srv/rowan-tmp"}, {"TMPDIR", "/tmp/b"}}, "/srv/rowan-tmp"},
      {{{"TMPDIR", "/tmp/b"}, {"TMP", "/tmp/c"}}, "/tmp/b"},
      {{{"TMP", "/tmp/c"}, {"TEMP", "/tmp/d"}}, "/tmp/c"},
      {{{"TEMP", "/tmp/d"}}, "/tmp/d"},
      {{{"TEMPDIR", "/tmp/e"}}, "/tmp/e"},
      {{{"ROWAN_TMPDIR", ""}, {"TMPDIR", "/tmp/b"}}, "/tmp/b"},  // set but empty
      {{}, cwd},
      {{{"TMPDIR", long_dir}}, long_dir.substr(0, 511)},  // cut to the text buffer
  };
  for (const Case& c : cases) {
    // All the variables are unset first, so that neither the machine's own environment nor the
    // previous case can supply the directory.
    for (const char* name : kTempVariables) unsetenv(name);
    for (const auto& [name, value] : c.set) setenv(name, value.c_str(), 1);
    EXPECT_EQ(server(223), c.expect) << (c.set.empty() ? "nothing set" : c.set[0].first);
  }
}

TEST_F(ServerPropertiesTest, RequestLogRefusesANameItCouldNotKeepWhole) {
  ASSERT_TRUE(rlog_store_name("/var/log/rowan/requests.log"));
  // One character over the limit is refused outright and not shortened.
  EXPECT_FALSE(rlog_store_name(std::string(RLOG_NAME_MAX + 1, 'x').c_str()));
  EXPECT_EQ(server(155), "/var/log/rowan/requests.log");  // the old name is kept
  // The slash and RLOG_NAME_MAX - 1 letters make exactly RLOG_NAME_MAX characters, the longest
  // name accepted, and the property must return it uncut.
  const std::string longest = "/" + std::string(RLOG_NAME_MAX - 1, 'y');
  ASSERT_TRUE(rlog_store_name(longest.c_str()));
  EXPECT_EQ(server(155), longest);
  // An empty name is accepted, unlike the overlong one, and replaces the stored name, after which
  // the property answers NULL.
  ASSERT_TRUE(rlog_store_name(""));
  EXPECT_EQ(server(155), "<null>");
}

}  // namespace
