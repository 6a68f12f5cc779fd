// The communication manager: creation, settings, the link-type keywords, the link factory
// and the three link starts, accepting connections in the pass, refusals, freeing closed
// sessions, deadlines, time-outs and the drain at shutdown.
#include <gtest/gtest.h>

#include "comm/comm_test_support.h"
#include "runtime/date_time.h"

namespace comm_manager_test {

using namespace commtest;

// Failed creation must clear the caller's pointer, and a full create and destroy must give back
// all its blocks.
TEST(CommManager, CreationRefusesABadTableAndShortMemory) {
  in_task([] {
    // A copy, since the shared table is constant and the other tests need it whole.
    CommCallbacks bad = *test_callbacks();
    bad.diagnostics = nullptr;
    // A non-null start value, so that the null check below proves that the call wrote to the
    // pointer.
    CommManager* manager = reinterpret_cast<CommManager*>(1);
    EXPECT_EQ(comm_manager_create(&manager, nullptr, 0, &bad, 0), 1);
    EXPECT_EQ(manager, nullptr);
    comm_store_callbacks(test_callbacks());
    // Two allocations succeed and the third gets null; the count then stays at 0, so later ones
    // are refused too until it is set to -1.
    callback_log().fail_after = 2;
    EXPECT_EQ(comm_manager_create(&manager, nullptr, 0, test_callbacks(), 0), 1);
    callback_log().fail_after = -1;
    // Counted after the refused creations, so the comparison at the end covers just the manager
    // that is created and destroyed below.
    const int64_t blocks = callback_log().live_blocks;
    ASSERT_EQ(comm_manager_create(&manager, nullptr, 4096, test_callbacks(), 0), 0);
    EXPECT_EQ(manager->pools->default_size, 4096);
    EXPECT_EQ(manager->iface.running.load(), 1);
    uint32_t left = 0;
    // With no session and nothing armed there is no deadline to report.
    EXPECT_FALSE(comm_next_deadline(manager, &left));
    comm_manager_destroy(manager, false);
    EXPECT_EQ(callback_log().live_blocks, blocks);
  });
}

// Follows the values from the settings record through the manager to a newly accepted session.
TEST(CommManager, SettingsAndTheirDefaults) {
  in_task([] {
    ProtocolSettings settings;
    comm_protocol_settings_defaults(&settings);
    // -1 stands for no choice made: the manager turns it into 120 below, while the idle default of
    // 240 goes through as it is.
    EXPECT_EQ(settings.liveness_timeout, -1);
    EXPECT_EQ(settings.idle_timeout, 240);
    EXPECT_EQ(settings.discovery_mode, 255u);
    EXPECT_EQ(settings.packet_size, 0);
    CommHarness harness(0, &settings);
    // Neither the harness nor the settings name a packet size; both hold 0, and the pools fall
    // back to the built-in default.
    EXPECT_EQ(harness.manager->pools->default_size, PACKET_SIZE_DEFAULT);
    EXPECT_EQ(comm_default_liveness_timeout(harness.manager), 120);
    EXPECT_EQ(comm_default_idle_timeout(harness.manager), 240);
    SessionStream* session = harness.accept(harness.link());
    // The interval is a quarter of the time-out: 120 gives 30 here, and 40 gives 10 further down.
    EXPECT_EQ(session->liveness_interval, 30);
    EXPECT_EQ(session->liveness_timeout, 120);
    EXPECT_EQ(session->idle_timeout, 240);

    comm_set_liveness_default(harness.manager, 40);
    EXPECT_EQ(comm_default_liveness_timeout(harness.manager), 40);
    // A new session is accepted after each change, because a session takes its times from the
    // manager when it is accepted.
    session = harness.accept(harness.link());
    EXPECT_EQ(session->liveness_interval, 10);
    // A time-out of 0 gives an interval of 0 as well, not the default of 120 that -1 leads to.
    comm_set_liveness_default(harness.manager, 0);
    session = harness.accept(harness.link());
    EXPECT_EQ(session->liveness_timeout, 0);
    EXPECT_EQ(session->liveness_interval, 0);

    // The log directory text is the manager's once handed over (a second one frees the first).
    settings.comm_log_directory = comm_strdup("/tmp/a");
    comm_set_protocol_settings(harness.manager, &settings);
    // The first text is not freed here although its pointer is overwritten: it already belongs to
    // the manager, and a second free would hit the same block.
    settings.comm_log_directory = comm_strdup("/tmp/b");
    comm_set_protocol_settings(harness.manager, &settings);
    EXPECT_STREQ(harness.manager->core.settings.comm_log_directory, "/tmp/b");
    // Without a manager: the process's record.
    EXPECT_EQ(comm_default_idle_timeout(nullptr), g_protocol_settings.idle_timeout);
  });
}

// Keywords match without regard to case and several have a second spelling. An unknown word and an
// empty one both come out as LINK_TYPE_REFUSED.
TEST(CommManager, LinkKeywords) {
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"TCPIP", LINK_TYPE_TCPIP}, {"tcp", LINK_TYPE_TCPIP},          {"SharedMemory", LINK_TYPE_SHARED_MEMORY},
      {"SHMEM", LINK_TYPE_SHARED_MEMORY}, {"namedpipes", LINK_TYPE_NAMED_PIPES}, {"pipes", LINK_TYPE_NAMED_PIPES},
      {"spx", LINK_TYPE_SPX},     {"ipx", LINK_TYPE_SPX},            {"default", LINK_TYPE_DEFAULT_LINKS},
      {"NONE", LINK_TYPE_NO_FURTHER}, {"udp", LINK_TYPE_REFUSED},    {"", LINK_TYPE_REFUSED},
  };
  for (const auto& [keyword, type] : cases) EXPECT_EQ(comm_link_type_of_keyword(keyword), type) << keyword;
  EXPECT_STREQ(comm_link_type_name(LINK_TYPE_TCPIP), "TCPIP");
  // A type number without a name gives null, so callers must check before they print it.
  EXPECT_EQ(comm_link_type_name(7), nullptr);
}

// Validation reads the whole text without starting a link. A bad word after a good one still
// refuses the text, as in "tcpip, carrier-pigeon".
TEST(CommManager, LinksTextValidation) {
  struct Case {
    const char* text;
    bool ok;
    MessageNumber message;
  };
  const std::vector<Case> cases = {
      {"tcpip", true, 0},
      {"tcpip(port=2638), shmem", true, 0},
      {"none", true, 0},
      {"tcp{port=1", false, MSG_COMM_LINKS_TEXT_UNCLOSED},
      {"tcpip, carrier-pigeon", false, MSG_COMM_LINK_TYPE_UNKNOWN},
  };
  in_task([&] {
    // There is no harness here to create a manager with the callback table, so the table is stored
    // by hand.
    comm_store_callbacks(test_callbacks());
    for (const Case& c : cases) {
      char message[COMM_LINE_SIZE] = "";
      EXPECT_EQ(comm_validate_links_text(c.text, message), c.ok) << c.text;
      // The message buffer is compared for refused texts alone; accepted ones make no promise
      // about it.
      if (!c.ok) {
        EXPECT_EQ(std::string(message), message_text(c.message)) << c.text;
      }
    }
  });
}

// Goes through the factory's answers in order: nothing installed, a refused keyword, a first
// start, a second start of the same type, then failures at either stage.
TEST(CommManager, FactoryAnswers) {
  in_task([] {
    CommHarness harness;
    // Has to come after the harness, whose constructor switches diagnostics off.
    callback_log().diagnostics = true;
    // No transport built in: unavailable.
    EXPECT_EQ(comm_link_factory(harness.manager, LINK_TYPE_TCPIP, "srv", nullptr, 0), LINK_START_UNAVAILABLE);
    EXPECT_EQ(comm_link_factory(harness.manager, 3, "srv", nullptr, 0), LINK_START_UNAVAILABLE);
    // Drops the lines of the two calls above, so that the next check sees what the refused type
    // alone produced.
    take_lines();
    EXPECT_EQ(comm_link_factory(harness.manager, LINK_TYPE_REFUSED, "srv", nullptr, 0), LINK_START_UNAVAILABLE);
    EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_LINK_TYPE_UNKNOWN)));

    LinkFactoryDouble::install(LINK_TYPE_TCPIP);
    ProtocolSettings settings;
    comm_protocol_settings_defaults(&settings);
    // This value must reach the link the factory starts, where it shows up as answer_mode.
    settings.discovery_mode = 1;
    comm_set_protocol_settings(harness.manager, &settings);
    EXPECT_EQ(comm_link_factory(harness.manager, LINK_TYPE_TCPIP, "srv", nullptr, 0), LINK_START_STARTED);
    std::vector<Line> lines = take_lines();
    EXPECT_TRUE(has_line(lines, message_text(MSG_COMM_LINK_STARTING, "TCPIP")));
    EXPECT_TRUE(has_line(lines, message_text(MSG_COMM_LINK_STARTED, "TCPIP")));
    EXPECT_TRUE(comm_link_running(&harness.manager->core, LINK_TYPE_TCPIP));
    ASSERT_EQ(LinkFactoryDouble::made().size(), 1u);
    EXPECT_EQ(LinkFactoryDouble::made()[0]->answer_mode, 1u);
    // A running type: 0 again, one line with diagnostics, no second link.
    EXPECT_EQ(comm_link_factory(harness.manager, LINK_TYPE_TCPIP, "srv", nullptr, 0), LINK_START_STARTED);
    // Exactly one line: the second call neither repeats the starting and started pair nor
    // constructs a link.
    EXPECT_EQ(take_lines().size(), 1u);
    EXPECT_EQ(LinkFactoryDouble::made().size(), 1u);

    // A start can fail in two places. With any construct status but LINK_CONSTRUCT_PENDING the
    // double returns no link, so the start value plays no part; with LINK_CONSTRUCT_PENDING a link
    // is made and its start answer decides.
    struct Failure {
      uint32_t construct;
      int32_t start;
      int32_t result;
    };
    // The two named construct failures keep their own result, while status 4 falls to the general
    // LINK_START_FAILED. LINK_REFUSED from the start gives the same result as a failed setup.
    for (const Failure f : {Failure{LINK_CONSTRUCT_SETUP_FAILED, 0, LINK_START_SETUP_FAILED},
                            Failure{LINK_CONSTRUCT_OPTIONS_REFUSED, 0, LINK_START_OPTIONS_REFUSED},
                            Failure{4, 0, LINK_START_FAILED},
                            Failure{LINK_CONSTRUCT_PENDING, LINK_REFUSED, LINK_START_SETUP_FAILED},
                            Failure{LINK_CONSTRUCT_PENDING, LINK_FAILURE, LINK_START_FAILED}}) {
      // SPX and not TCP/IP, which is running by now and would be answered with LINK_START_STARTED
      // before any constructor is called. One type serves all five rounds because a failed link is
      // not left running.
      LinkFactoryDouble::install(LINK_TYPE_SPX);
      LinkFactoryDouble::construct_status = f.construct;
      LinkFactoryDouble::start_answer = f.start;
      EXPECT_EQ(comm_link_factory(harness.manager, LINK_TYPE_SPX, "srv", nullptr, 0), f.result);
      EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_LINK_NOT_STARTED, "SPX")));
      EXPECT_FALSE(comm_link_running(&harness.manager->core, LINK_TYPE_SPX));
    }
  });
}

// One row of the start table: what is built in and configured, then the answer, the count and the
// links left running. The count and the running list are separate because they can differ.
struct StartCase {
  const char* name;
  std::vector<int32_t> built;  // link types with a constructor
  const char* text;            // null: the default links
  uint32_t kinds;              // g_comm_encryption_kinds
  bool forced_pipes;
  bool ok;
  uint32_t started;
  std::vector<int32_t> running;
  std::vector<MessageNumber> lines;  // expected among the lines (plain, without arguments)
};

// Runs the default list and the links text through one table, since both answer with a flag, a
// count and a message.
TEST(CommManager, LinkStartsFromTheTextAndTheDefaultList) {
  // Rows where the count needs care: named pipes alone leave a running link but count as 0 and
  // fail, yet add to the 3 when all are built. Forced pipes replace the default list (1 link) but
  // come in front of a links text (2 links). "none" ends the walk with success and 0 links, so the
  // tcpip after it is not started. "tcpip, bogus" leaves nothing running, although its first word
  // is good.
  const std::vector<StartCase> cases = {
      {"defaults, TCP/IP only", {LINK_TYPE_TCPIP}, nullptr, 0, false, true, 1, {LINK_TYPE_TCPIP}, {}},
      {"defaults, all three", {LINK_TYPE_TCPIP, LINK_TYPE_NAMED_PIPES, LINK_TYPE_SPX}, nullptr, 0, false, true, 3,
       {LINK_TYPE_NAMED_PIPES, LINK_TYPE_TCPIP, LINK_TYPE_SPX}, {}},
      {"defaults, none built", {}, nullptr, 0, false, false, 0, {}, {}},
      {"defaults, pipes alone do not count", {LINK_TYPE_NAMED_PIPES}, nullptr, 0, false, false, 0,
       {LINK_TYPE_NAMED_PIPES}, {}},
      {"defaults, forced pipes", {LINK_TYPE_TCPIP, LINK_TYPE_NAMED_PIPES}, nullptr, 0, true, true, 1,
       {LINK_TYPE_NAMED_PIPES}, {}},
      {"text: default keyword", {LINK_TYPE_TCPIP}, "default", 0, false, true, 1, {LINK_TYPE_TCPIP}, {}},
      {"text: none", {LINK_TYPE_TCPIP}, "none, tcpip", 0, false, true, 0, {}, {}},
      {"text: twice", {LINK_TYPE_TCPIP}, "tcpip(port=1), TCP", 0, false, true, 1, {LINK_TYPE_TCPIP}, {}},
      {"text: the first failure ends the walk", {LINK_TYPE_TCPIP}, "spx, tcpip", 0, false, false, 0, {}, {}},
      {"text: unknown keyword", {LINK_TYPE_TCPIP}, "tcpip, bogus", 0, false, false, 0, {}, {}},
      {"text: external only, pipes only", {LINK_TYPE_NAMED_PIPES}, "pipes", COMM_ENCRYPTION_EXTERNAL_ONLY, false,
       false, 0, {}, {MSG_COMM_NO_ENCRYPTED_LINK}},
      {"text: external only, TCP/IP", {LINK_TYPE_TCPIP, LINK_TYPE_NAMED_PIPES}, "pipes, tcpip",
       COMM_ENCRYPTION_EXTERNAL_ONLY, false, true, 1, {LINK_TYPE_TCPIP}, {}},
      {"text: forced pipes first", {LINK_TYPE_TCPIP, LINK_TYPE_NAMED_PIPES}, "tcpip", 0, true, true, 2,
       {LINK_TYPE_NAMED_PIPES, LINK_TYPE_TCPIP}, {}},
  };
  in_task([&] {
    for (const StartCase& c : cases) {
      ProtocolSettings settings;
      comm_protocol_settings_defaults(&settings);
      settings.forced_named_pipes = c.forced_pipes ? 1 : 0;
      // A new harness for each row; its destructor removes the installed constructors and resets
      // the encryption kinds, so no row affects the next.
      CommHarness harness(0, &settings);
      g_comm_encryption_kinds = c.kinds;
      for (int32_t type : c.built) LinkFactoryDouble::install(type);
      // A value no row expects, so that a call which fails without writing the count is noticed.
      uint32_t started = 99;
      char message[COMM_LINE_SIZE] = "";
      const bool ok = c.text == nullptr
                          ? comm_start_default_links(harness.manager, "srv", &started, message, 0)
                          : comm_start_links_from_text(c.text, harness.manager, "srv", &started, message, 0);
      EXPECT_EQ(ok, c.ok) << message << c.name;
      EXPECT_EQ(started, c.started) << c.name;
      // A failed start must always leave a text for the caller to show.
      if (!ok) {
        EXPECT_NE(message[0], 0) << c.name;
      }
      std::vector<int32_t> running;
      // The list is circular and its head is no link, so the walk starts after the head and stops
      // on reaching it again. The order is compared too: named pipes come before TCP/IP in the
      // default list, whatever order they were installed in.
      for (ListNode* n = harness.manager->core.links.links.next; n != &harness.manager->core.links.links;
           n = n->next) {
        running.push_back(static_cast<CommLink*>(n)->link_type());
      }
      EXPECT_EQ(running, c.running) << c.name;
      // Taken once and kept, because taking the lines empties the log and two checks need them.
      const std::vector<Line> lines = take_lines();
      for (MessageNumber m : c.lines) EXPECT_TRUE(has_line(lines, message_text(m))) << m << c.name;
      // Both rows with external encryption only name pipes in their text, so both must report that
      // pipes were passed over. With TCP/IP next in the text the start still succeeds with 1 link.
      if (c.kinds == COMM_ENCRYPTION_EXTERNAL_ONLY) {
        EXPECT_TRUE(has_line(lines, message_text(MSG_COMM_LINK_NOT_ENCRYPTED, "NamedPipes"))) << c.name;
      }
    }
  });
}

// Shared memory has its own start, which may succeed without starting a link: when it is switched
// off, and when the encryption setting rules it out.
TEST(CommManager, SharedMemoryStart) {
  in_task([] {
    {
      ProtocolSettings settings;
      comm_protocol_settings_defaults(&settings);
      settings.shared_memory_off = 1;
      CommHarness harness(0, &settings);
      // Installed on purpose: the empty list of made links then shows that the switch kept the
      // constructor from being called, not that there was none.
      LinkFactoryDouble::install(LINK_TYPE_SHARED_MEMORY);
      // Begins at 5 so that the 0 checked below must have been written by the call.
      uint32_t started = 5;
      char message[COMM_LINE_SIZE] = "";
      EXPECT_TRUE(comm_start_shared_memory(harness.manager, "srv", &started, message, 0));
      EXPECT_EQ(started, 0u);
      EXPECT_TRUE(LinkFactoryDouble::made().empty());
    }
    {
      CommHarness harness;
      uint32_t started = 5;
      char message[COMM_LINE_SIZE] = "";
      EXPECT_FALSE(comm_start_shared_memory(harness.manager, "srv", &started, message, 0));
      EXPECT_EQ(std::string(message), message_text(MSG_COMM_LINK_UNAVAILABLE));
      // The same call that has just failed for want of a constructor now succeeds: the encryption
      // rule is applied first, and a link passed over for it is no error.
      g_comm_encryption_kinds = COMM_ENCRYPTION_EXTERNAL_ONLY;
      EXPECT_TRUE(comm_start_shared_memory(harness.manager, "srv", &started, message, 0));
      EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_LINK_NOT_ENCRYPTED, "SharedMemory")));
      // Back to 0, or the start below would be passed over as well.
      g_comm_encryption_kinds = 0;
      LinkFactoryDouble::install(LINK_TYPE_SHARED_MEMORY);
      EXPECT_TRUE(comm_start_shared_memory(harness.manager, "srv", &started, message, 0));
      EXPECT_EQ(started, 1u);
      // Three calls on this manager but one link: the failed attempt and the skipped one were not
      // counted.
      EXPECT_EQ(harness.manager->links_started, 1);
    }
  });
}

// Connections wait on the link until a pass takes them; one pass takes all that are queued, in
// order.
TEST(CommManager, PassAcceptsQueuedConnections) {
  in_task([] {
    CommHarness harness;
    LinkFactoryDouble::install(LINK_TYPE_TCPIP);
    ASSERT_EQ(comm_link_factory(harness.manager, LINK_TYPE_TCPIP, "srv", nullptr, 0), LINK_START_STARTED);
    // The factory made this link, so the test reaches it through the double's list and not through
    // the harness.
    TestLink* link = LinkFactoryDouble::made()[0];
    auto* a = new TestConnection;
    auto* b = new TestConnection;
    link->queue = {a, b};
    EXPECT_EQ(comm_run_timers(harness.manager), 5);
    ASSERT_NE(a->session, nullptr);
    ASSERT_NE(b->session, nullptr);
    // Numbers are given in queue order, one after the other.
    EXPECT_EQ(comm_session_number(b->session), comm_session_number(a->session) + 1);
    EXPECT_EQ(harness.worker->owners.size(), 2u);
    EXPECT_EQ(harness.worker->owners[0]->session, a->session);
    // One wake of the worker for each of the two sessions.
    EXPECT_EQ(harness.worker->wakes.load(), 2);
    // The link is re-armed once for the pass, not once per connection.
    EXPECT_EQ(link->rearms, 1);
    // The first read of each starts on the next pass, once.
    EXPECT_EQ(a->receives_started, 0);
    comm_run_timers(harness.manager);
    comm_run_timers(harness.manager);
    EXPECT_EQ(a->receives_started, 1);
    EXPECT_EQ(b->receives_started, 1);
  });
}

// Two refusals with different ends: without an owner the connection is deleted in the same pass,
// while a session refused after the stop takes one more pass to be freed.
TEST(CommManager, RefusedConnectionsAndSessions) {
  in_task([] {
    CommHarness harness;
    LinkFactoryDouble::install(LINK_TYPE_TCPIP);
    ASSERT_EQ(comm_link_factory(harness.manager, LINK_TYPE_TCPIP, "srv", nullptr, 0), LINK_START_STARTED);
    TestLink* link = LinkFactoryDouble::made()[0];
    // Counts deletions from outside, since a deleted connection can no longer be asked.
    std::atomic<int> deleted{0};
    // No owner for the session: the connection is closed and deleted.
    harness.worker->refuse = true;
    auto* unowned = new TestConnection;
    unowned->deleted = &deleted;
    link->queue = {unowned};
    comm_run_timers(harness.manager);
    EXPECT_EQ(deleted.load(), 1);
    harness.worker->refuse = false;
    // After the links stop, a session is refused at once and freed with its connection.
    comm_stop_links(harness.manager);
    EXPECT_TRUE(link->stopped);
    auto* late = new TestConnection;
    late->deleted = &deleted;
    // The double goes on handing out its queue after the stop, which stands for a connection that
    // was already on its way in.
    link->queue = {late};
    comm_run_timers(harness.manager);
    // Read between the two passes: the first closes the connection, the second deletes it and the
    // pointer is dead.
    EXPECT_TRUE(late->closed);
    comm_run_timers(harness.manager);
    EXPECT_EQ(deleted.load(), 2);
    // The count is 1 because the worker makes no owner while it refuses; this one belongs to the
    // late connection.
    ASSERT_EQ(harness.worker->owners.size(), 1u);
    EXPECT_TRUE(harness.worker->owners[0]->gone);
  });
}

// A released session stays until its connection reports that it has finished; freeing it earlier
// would pull it from under work still going on.
TEST(CommManager, ClosedSessionsWaitForTheirConnection) {
  in_task([] {
    CommHarness harness;
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection, &owner);
    // Holds the session back: the pass after the release finds unfinished work and must leave the
    // owner alone.
    connection->is_finished = false;
    comm_session_release(session);
    comm_run_timers(harness.manager);
    EXPECT_FALSE(owner->gone);
    connection->is_finished = true;
    comm_run_timers(harness.manager);
    // The owner can still be read here because the worker keeps its owners until it is destroyed
    // itself.
    EXPECT_TRUE(owner->gone);
    // Spare buffers on the pools: the low-memory hook frees some.
    BufferPool* pool = harness.manager->pools->default_pool;
    std::vector<PacketBuffer*> taken;
    // All six are taken before any goes back. Taking and returning them one at a time could hand
    // out the same buffer six times and leave a single spare.
    for (int i = 0; i < 6; ++i) taken.push_back(pool_take_buffer(pool, true));
    for (PacketBuffer* b : taken) pool_put_buffer(pool, b);
    EXPECT_TRUE(comm_trim_memory(harness.manager));
  });
}

// Passes run every few seconds and at every new connection: they keep the pools' free
// buffers (only the low-memory hook trims them), so a busy server does not free and
// allocate its buffers over and over.
TEST(CommManager, PassesKeepTheFreeBuffers) {
  in_task([] {
    CommHarness harness;
    SessionStream* session = harness.accept(harness.link());
    BufferPool* pool = harness.manager->pools->default_pool;
    std::vector<PacketBuffer*> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(pool_take_buffer(session->pool, true));
    for (PacketBuffer* b : taken) pool_put_buffer(session->pool, b);
    // Two counts are kept: the free buffers of this pool and the buffers in existence overall.
    // Together they show that passes neither free nor allocate.
    const int32_t free_before = pool_free_count(pool);
    const int64_t buffers = pool_buffers_in_existence();
    for (int i = 0; i < 5; ++i) comm_run_timers(harness.manager);
    EXPECT_EQ(pool_free_count(pool), free_before);
    EXPECT_EQ(pool_buffers_in_existence(), buffers);
    EXPECT_TRUE(comm_trim_memory(harness.manager));
    // Trimming does lower the count, which proves that there were spare buffers the five passes
    // could have freed.
    EXPECT_LT(pool_buffers_in_existence(), buffers);
  });
}

// The manager reports the time to its nearest deadline in milliseconds, while deadlines are armed
// in seconds.
TEST(CommManager, DeadlinesAndTimerReset) {
  in_task([] {
    CommHarness harness;
    uint32_t left = 0;
    EXPECT_FALSE(comm_next_deadline(harness.manager, &left));
    comm_arm_deadline(&harness.manager->core, 5);
    ASSERT_TRUE(comm_next_deadline(harness.manager, &left));
    EXPECT_LE(left, 5000u);
    // The lower bound leaves two seconds of slack for a slow machine.
    EXPECT_GT(left, 3000u);
    // A later deadline must not push back an earlier one: with 5 and then 60 seconds armed, the
    // answer stays within 5000.
    comm_arm_deadline(&harness.manager->core, 60);
    ASSERT_TRUE(comm_next_deadline(harness.manager, &left));
    EXPECT_LE(left, 5000u);
    SessionStream* session = harness.accept(harness.link());
    // 1 is far in the past on the tick clock; the reset has to bring both times up to the present,
    // with a second allowed for the test itself.
    session->last_receive = 1;
    session->last_activity = 1;
    comm_reset_all_timers(harness.manager);
    EXPECT_GE(session->last_receive.load(), date_tick_clock() - 1000);
    EXPECT_GE(session->last_activity.load(), date_tick_clock() - 1000);
  });
}

// Time-outs against a controlled clock: the session's times are moved into the past.
TEST(CommManager, IdleTimeOutEndsOnlySessionsWithoutARunningRequest) {
  in_task([] {
    ProtocolSettings settings;
    comm_protocol_settings_defaults(&settings);
    // The idle time-out is in minutes while the session's times are in milliseconds, so going back
    // 61000 is just past the limit.
    settings.idle_timeout = 1;
    CommHarness harness(0, &settings);
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(harness.link(), nullptr, &owner);
    const uint64_t now = date_tick_clock();
    session->last_activity = now - 61000;
    // A running request protects the session, and the pass also moves last_activity up to the
    // present, which is why it has to be set back again before the second half.
    owner->running = true;
    comm_run_timers(harness.manager);
    EXPECT_TRUE(owner->events().empty());
    EXPECT_GE(session->last_activity.load(), now);
    session->last_activity = now - 61000;
    owner->running = false;
    comm_run_timers(harness.manager);
    EXPECT_EQ(owner->events(), std::vector<int32_t>{SESSION_EVENT_TIMED_OUT});
    EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_IDLE_TIMEOUT, 1)));
    EXPECT_EQ(comm_session_status(session), SESSION_STATUS_TIMED_OUT);
    comm_run_timers(harness.manager);
    EXPECT_EQ(owner->events().size(), 1u);  // never twice
  });
}

// Uses the shortest useful setting: a time-out of 4 seconds gives an interval of 1, so small
// shifts of the session's times lead first to a probe and then to the time-out.
TEST(CommManager, LivenessSendsProbesAndEndsSilentSessions) {
  in_task([] {
    ProtocolSettings settings;
    comm_protocol_settings_defaults(&settings);
    settings.liveness_timeout = 4;
    // Idle checking is off, so that a time-out seen here can come from liveness alone.
    settings.idle_timeout = 0;
    CommHarness harness(0, &settings);
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection, &owner);
    connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, Bytes(107, 0)));
    comm_session_start_liveness(session);
    EXPECT_EQ(session->liveness_interval, 1);
    const uint64_t now = date_tick_clock();
    session->last_send = now - 2000;  // nothing sent for two intervals: a probe goes out
    comm_run_timers(harness.manager);
    ASSERT_EQ(connection->sent.size(), 1u);
    // The probe is a bare header: type, status 0 and a length of 4, high byte first, which counts
    // the header itself.
    EXPECT_EQ(connection->sent[0], (Bytes{PACKET_TYPE_LIVENESS, 0, 0, 4}));
    uint32_t left = 0;
    EXPECT_TRUE(comm_next_deadline(harness.manager, &left));
    // After a probe the next look is due within one interval, which is 1000 milliseconds.
    EXPECT_LE(left, 1000u);
    session->last_receive = now - 5000;  // nothing received for longer than the time-out
    // Changing last_receive by hand tells the manager nothing, and the pass before has just set a
    // deadline of up to a second, so the flag makes the next pass work out its deadlines again.
    harness.manager->core.flags.fetch_or(CORE_RECOMPUTE_DEADLINES);
    comm_run_timers(harness.manager);
    EXPECT_EQ(owner->events(), (std::vector<int32_t>{7, SESSION_EVENT_TIMED_OUT}));
    EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_LIVENESS_TIMEOUT, 4)));
  });
}

// Destroys a manager whose session nobody releases: the drain must wait its full time and then
// free the session anyway.
TEST(CommManager, DrainGivesUpAfterASecond) {
  in_task([] {
    // Declared outside the inner block, because the connection counts its deletion here and the
    // result is read after the harness is gone.
    std::atomic<int> deleted{0};
    uint64_t took = 0;
    {
      CommHarness harness;
      // The harness would otherwise release active sessions before it destroys a manager, and the
      // drain would have nothing to wait for.
      harness.release_sessions = false;
      TestConnection* connection = nullptr;
      harness.accept(harness.link(), &connection);
      connection->deleted = &deleted;
      const uint64_t start = date_tick_clock();
      comm_manager_destroy(harness.manager, true);
      took = date_tick_clock() - start;
      // The manager is already destroyed; null keeps the harness's destructor from doing it twice,
      // while the links and the process-wide settings are still cleaned up there.
      harness.manager = nullptr;
      harness.worker = nullptr;
    }
    EXPECT_GE(took, COMM_DRAIN_MS) << took;
    EXPECT_EQ(deleted.load(), 1);
  });
}

}  // namespace comm_manager_test
