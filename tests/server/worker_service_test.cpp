// The start-up worker's service thread and passes (the communication layer's periodic work
// through a hooks double, the pass timer, queued console lines, the automatic stop time with a
// controllable clock) and the stop rules and stop state of server_stop.h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_test_support.h"
#include "runtime/console_services.h"
#include "runtime/message_catalog.h"
#include "server/server.h"
#include "server/server_stop.h"
#include "server/startup_worker.h"

namespace worker_service_test {

// Console lines as the worker prints them.
class CapturingConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { add(text); }
  void write_line(const char* text) override { add(text); }
  void print_line_and_blank(const char* text) override { add(text); }
  void error_box(const char* text, unsigned) override { add(text); }
  // Returns a copy made under the lock, so a test can look at the lines while the worker's thread
  // may still be adding more.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  void add(const char* text) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(text);
  }
  // Guards `lines_`: the worker's constructor prints on the test's thread, its passes on the
  // service thread.
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The communication layer's periodic work: `busy` passes answer "more due", then none.
class CountingHooks final : public StartupWorkerPassHooks {
 public:
  int run_timers() override {
    calls.fetch_add(1);
    // `fetch_sub` answers the value before the subtraction: with `busy` at 2 the calls answer 5,
    // 5, 0. The counter then goes on below zero, which still answers 0.
    return busy.fetch_sub(1) > 0 ? 5 : 0;
  }
  bool next_deadline(uint32_t* ms) override {
    int d = deadline.load();
    // A negative value stands for no deadline; `*ms` is then left unwritten.
    if (d < 0) return false;
    *ms = uint32_t(d);
    return true;
  }
  void thread_started() override { started.fetch_add(1); }
  void thread_ending() override { ended.fetch_add(1); }
  // Atomic because the test sets and reads them while the service thread is calling the hooks.
  std::atomic<int> calls{0}, busy{0}, deadline{-1}, started{0}, ended{0};
};

// Counts the stop requests and carries none out, so the test process goes on after the server has
// asked for its own stop.
class CountingStop final : public ServerStopServices {
 public:
  void request_shutdown() override { shutdowns.fetch_add(1); }
  void stop_links() override { link_stops.fetch_add(1); }
  std::atomic<int> shutdowns{0}, link_stops{0};
};

// Polls every 2 ms up to the shared wait limit. The condition is tested before the time, so one
// that became true during the last sleep still counts as met.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rowan_test::wait_limit_ms());
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The clock handed to the worker is a plain function, so the time it answers is kept in a global;
// atomic, since the service thread reads it.
std::atomic<DateTime32> g_now{0};
DateTime32 test_now() { return g_now.load(); }

class StartupWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { msg_catalog_open(nullptr, nullptr, nullptr); }
  static void TearDownTestSuite() { msg_catalog_close(); }
  void SetUp() override {
    console_set_services(&console);
    srv_set_stop_services(&stop);
  }
  void TearDown() override {
    // Empties the queue while this test's console is still installed. The queue outlives the
    // fixture, and a leftover line would upset the next test's count of queued lines.
    srv_print_queued_console_lines();
    console_set_services(nullptr);
    srv_set_stop_services(nullptr);
  }
  CapturingConsole console;
  CountingStop stop;
  CountingHooks hooks;
};

TEST_F(StartupWorkerTest, PassRunsTheTimersUntilNothingIsDueAndArmsTheDeadline) {
  // The wait armed is the hooks' deadline, capped at SRV_PASS_MAX_WAIT_MS: 1234 stays 1234, 45000
  // is cut to the maximum, no deadline also gives the maximum, and 0 means no wait at all.
  const struct {
    int deadline;  // -1: none
    uint32_t armed;
  } cases[] = {{-1, SRV_PASS_MAX_WAIT_MS}, {1234, 1234}, {45000, SRV_PASS_MAX_WAIT_MS}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline);
    CountingHooks h;
    // Two busy answers and one idle one, so a pass that drains the timers makes at least three
    // calls.
    h.busy = 2;
    h.deadline = c.deadline;
    StartupWorker worker(0, &h);
    EXPECT_EQ(worker.wait_step(), 1);  // not running: nothing done
    EXPECT_EQ(h.calls.load(), 0);
    ASSERT_TRUE(srv_start_comm_service_thread(&worker));
    ASSERT_TRUE(eventually([&] { return h.calls.load() >= 3; }));
    // Waited for separately: the third call is counted before it has returned, and the wait is
    // armed only later.
    ASSERT_TRUE(eventually([&] { return worker.armed_wait_ms() == c.armed; }));
    worker.stop();
    EXPECT_FALSE(worker.running());
    EXPECT_EQ(h.started.load(), 1);
    // Read straight after `stop()` with no polling, so `stop()` must not return before the thread
    // has made its ending call.
    EXPECT_EQ(h.ended.load(), 1);
    EXPECT_EQ(worker.wait_step(), 1);
  }
}

TEST_F(StartupWorkerTest, QueuedLinesArePrintedInOrderAndCut) {
  const std::string long_line(300, 'x');
  srv_queue_console_line("first");
  srv_queue_console_line(long_line.c_str());
  srv_queue_console_line("third");
  EXPECT_EQ(srv_queued_console_lines(), 3u);
  StartupWorker worker(0, &hooks);
  ASSERT_TRUE(srv_start_comm_service_thread(&worker));
  ASSERT_TRUE(eventually([] { return srv_queued_console_lines() == 0; }));
  // Stopped before the lines are read, so that the thread can add nothing more to them.
  worker.stop();
  std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 4u);
  // The start line comes first (printed by the constructor), then the queue in its order.
  EXPECT_EQ(lines[0].rfind("Server starting at", 0), 0u) << lines[0];
  // Indexed from the end, so extra lines between the start line and the queue do no harm, but
  // nothing may be printed after "third", not even by the stop.
  const size_t n = lines.size();
  EXPECT_EQ(lines[n - 3], "first");
  EXPECT_EQ(lines[n - 2], std::string(SRV_CONSOLE_LINE_MAX, 'x'));
  EXPECT_EQ(lines[n - 1], "third");
}

TEST_F(StartupWorkerTest, StopTimeAsksForTheStopOnceWhenReached) {
  const DateTime32 stop_at = 1000000;
  // The stop time itself counts as reached: 999999 asks for nothing, 1000000 and 1000600 ask once.
  const struct {
    DateTime32 now;
    int shutdowns;
  } cases[] = {{stop_at - 1, 0}, {stop_at, 1}, {stop_at + 600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    CountingStop counting;
    srv_set_stop_services(&counting);
    g_now = c.now;
    StartupWorker worker(stop_at, &hooks);
    // Set before the thread starts, so that its first pass already reads the test's time.
    worker.test_set_clock(test_now);
    ASSERT_TRUE(srv_start_comm_service_thread(&worker));
    ASSERT_TRUE(eventually([&] { return hooks.calls.load() > 0; }));
    // Further passes do not ask again.
    for (int i = 0; i < 3; ++i) {
      // Read before the wake, so a pass that runs at once is not missed.
      const int before = hooks.calls.load();
      worker.wake();
      ASSERT_TRUE(eventually([&] { return hooks.calls.load() > before; }));
    }
    worker.stop();
    EXPECT_EQ(counting.shutdowns.load(), c.shutdowns);
    // Once the stop has been asked for, the stop time reads 0; a time not yet reached is kept.
    EXPECT_EQ(worker.stop_time(), c.shutdowns != 0 ? 0u : stop_at);
    // The hooks are shared by the rounds; without the reset the next round's wait for a first call
    // would be met by this round's calls.
    hooks.calls = 0;
  }
  // `counting` ended with its round, so the fixture's double is put back in its place.
  srv_set_stop_services(&stop);
  // The stop-time lines: set at construction, and reached.
  bool set_line = false, reached_line = false;
  for (const auto& l : console.lines()) {
    set_line |= l.rfind("The server will stop at", 0) == 0;
    reached_line |= l.find("has come: the server stops") != std::string::npos;
  }
  EXPECT_TRUE(set_line);
  EXPECT_TRUE(reached_line);
}

TEST_F(StartupWorkerTest, ConcurrentStopRightAfterTheStartWaitsForTheThread) {
  for (int i = 0; i < 20; ++i) {
    StartupWorker worker(0, &hooks);
    ASSERT_TRUE(srv_start_comm_service_thread(&worker));
    worker.stop();  // before or after the thread's first pass: it has ended either way
    EXPECT_FALSE(worker.running());
  }
  // A stop that overtakes the first pass skips neither call: 20 rounds give exactly 20 starts and
  // 20 ends.
  EXPECT_EQ(hooks.started.load(), 20);
  EXPECT_EQ(hooks.ended.load(), 20);
}

TEST(ServerStopRules, WhoMayStop) {
  const StopRequester none{false, false}, user{true, false}, dba{true, true};
  // Row 0 lets the requester stop; any other value is the refusal. A rule outside the known ones
  // (7, -1) refuses even a DBA.
  const struct {
    int32_t rule;
    StopRequester who;
    uint32_t row;
  } cases[] = {
      {STOP_RULE_DBA, dba, 0},     {STOP_RULE_DBA, user, 470},    {STOP_RULE_DBA, none, 470},
      {STOP_RULE_NOBODY, dba, 470}, {STOP_RULE_NOBODY, user, 470}, {STOP_RULE_ANYONE, user, 0},
      {STOP_RULE_ANYONE, dba, 0},   {STOP_RULE_ANYONE, none, 470},  // "anyone" means logged in
      {7, dba, 470},                {-1, dba, 470},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule << " " << c.who.has_connection << c.who.is_dba);
    EXPECT_EQ(srv_stop_rule_check(c.rule, c.who), c.row);
  }
}

TEST(ServerStopRules, StopRequestChecks) {
  const StopRequester dba{true, true};
  // The request body is one byte: 1 forces the stop although other clients are connected.
  const uint8_t unforced = 0, forced = 1;
  g_stop_engine_rule = STOP_RULE_DBA;
  EXPECT_EQ(srv_stop_engine_check(nullptr, 0, dba, 1), SRV_STOP_ROW_NO_BODY);
  EXPECT_EQ(srv_stop_engine_check(&unforced, 1, dba, 1), 0u);   // only the requester
  EXPECT_EQ(srv_stop_engine_check(&unforced, 1, dba, 2), 435u);  // another client
  EXPECT_EQ(srv_stop_engine_check(&forced, 1, dba, 5), 0u);
  EXPECT_EQ(srv_stop_engine_statement_check(false, dba, 3), 435u);
  EXPECT_EQ(srv_stop_engine_statement_check(true, dba, 3), 0u);
  g_stop_engine_rule = STOP_RULE_NOBODY;
  // Forcing overrides the other clients, not the rule: a forced request from the only client is
  // still refused.
  EXPECT_EQ(srv_stop_engine_check(&forced, 1, dba, 1), 470u);
  g_stop_engine_rule = STOP_RULE_DBA;
  bool unconditional = false;
  g_stop_database_rule = STOP_RULE_ANYONE;
  EXPECT_EQ(srv_stop_database_check(&forced, 1, StopRequester{true, false}, &unconditional), 0u);
  EXPECT_TRUE(unconditional);
  // The length decides, not the pointer: a valid pointer with length 0 is a request without a
  // body.
  EXPECT_EQ(srv_stop_database_check(&unforced, 0, StopRequester{true, false}, &unconditional), 460u);
  g_stop_database_rule = STOP_RULE_DBA;
  EXPECT_EQ(srv_stop_database_check(&unforced, 1, StopRequester{true, false}, &unconditional), 470u);
}

TEST(ServerStopRules, LastDatabaseAnnouncesTheStopOnlyWhenStartedThatWay) {
  CountingStop counting;
  srv_set_stop_services(&counting);
  Server* server = srv_default_server();
  const struct {
    uint32_t flags;
    uint32_t left;
    int result;
    uint32_t state;
  } cases[] = {
      {0, 0, 0, SRV_RUNNING},
      {SRV_FLAG_STOP_WITH_LAST, 1, 0, SRV_RUNNING},
      {SRV_FLAG_STOP_WITH_LAST, 0, 1, SRV_STOP_ANNOUNCED},
  };
  for (const auto& c : cases) {
    // The default server is shared by the whole process, so each round starts from the running
    // state.
    server->stop_state.store(SRV_RUNNING);
    srv_set_stop_flags(c.flags);
    EXPECT_EQ(srv_stop_if_last_database(server, c.left), c.result);
    EXPECT_EQ(server->stop_state.load(), c.state);
  }
  // Counted over all three rounds: only the one with the flag set and no database left stops the
  // links.
  EXPECT_EQ(counting.link_stops.load(), 1);
  // Announced once: a second last database changes nothing.
  EXPECT_EQ(srv_stop_if_last_database(server, 0), 0);
  EXPECT_TRUE(srv_stop_links_for_asker(server));
  server->stop_state.store(SRV_RUNNING);
  // Announcing works only from the running state and with the flag set: the second call and the
  // one after the flags are cleared both answer false.
  EXPECT_TRUE(srv_announce_stop(server));
  EXPECT_FALSE(srv_announce_stop(server));
  server->stop_state.store(SRV_RUNNING);
  srv_set_stop_flags(0);
  EXPECT_FALSE(srv_announce_stop(server));
  EXPECT_FALSE(srv_stop_links_for_asker(server));
  srv_request_stop(true);
  EXPECT_EQ(counting.shutdowns.load(), 1);
  // Leaves the shared server running and removes the local double before it goes out of scope.
  server->stop_state.store(SRV_RUNNING);
  srv_set_stop_services(nullptr);
}

}  // namespace worker_service_test
