// A session's life on the engine's real connection slot: the slot the start-up worker
// hands out, the connection request negotiated on an engine task, request events that the
// draining task reads from the session (waiting for the rest of a message and woken by
// it), a cancel that cuts the wait short, a drop and a lost connection that end the
// session and give the slot back, a time-out likewise, and the slot's reuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "comm/comm_log.h"
#include "comm/session_stream.h"
#include "comm/slot_test_support.h"
#include "comm/stream_items.h"
#include "runtime/date_time.h"
#include "server/slot_session_services.h"

namespace slot_owner_test {

using namespace commtest;
using namespace slottest;

// One item read by the draining task: its code and data as text, or the stream result.
std::string read_item(SessionStream* session) {
  StreamItemRecord record;
  const int32_t result = stream_get_item(session, &record);
  if (result != STREAM_OK) return "result " + std::to_string(result);
  return std::to_string(record.code) + ":" +
         std::string(reinterpret_cast<const char*>(record.data), record.data != nullptr ? record.length : 0);
}

Bytes text_item(const char* text) { return item(STREAM_ITEM_TEXT, Bytes(text, text + std::strlen(text))); }

// A native session whose connection request was negotiated on the slot.
SessionStream* negotiated_session(SlotHarness& h, TestConnection** connection) {
  SessionStream* session = h.accept(connection);
  EXPECT_NE(session, nullptr);
  if (session == nullptr) return nullptr;
  h.pump_until("the session's first read", [&] { return (*connection)->receives_started > 0; });
  EXPECT_TRUE((*connection)->deliver(connect_packet(connect_request())));
  wait_for("the negotiation reply", [&] { return !(*connection)->sent_packets().empty(); });
  return session;
}

class SlotOwner : public testing::TestWithParam<TaskMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, SlotOwner, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

TEST_P(SlotOwner, ConnectRequestsWaitCancelDropAndReuse) {
  with_workers(GetParam(), 2, [] {
    SlotHarness h;
    TestConnection* connection = nullptr;
    std::atomic<int> deleted{0};
    SessionStream* session = negotiated_session(h, &connection);
    ASSERT_NE(session, nullptr);
    connection->deleted = &deleted;
    ConnectionSlot* slot = comm_session_slot(session);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->session, session);
    EXPECT_EQ(h.slots_in_use(), 1u);
    ConnectRecord reply;
    ASSERT_TRUE(decode_reply(connection->sent_packets()[0], &reply));
    EXPECT_EQ(reply.refusal, NEGOTIATION_ACCEPTED);
    EXPECT_EQ(session->generation.load(), PROTOCOL_NATIVE);

    // A request: the draining task reads the whole message, then waits for the next part
    // of a second one until it arrives, then is cancelled while waiting for a third.
    std::mutex lock;
    std::vector<std::string> seen;
    std::atomic<int> handled{0};
    h.services.on_request = [&](ConnectionSlot* s, uint32_t code) {
      if (code != SLOT_EVENT_REQUEST) return;
      SessionStream* own = s->session;
      std::vector<std::string> got;
      got.push_back(read_item(own));
      got.push_back(read_item(own));
      {
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(seen.end(), got.begin(), got.end());
      }
      ++handled;
    };
    ASSERT_TRUE(connection->deliver(data_packet(PACKET_STATUS_END_OF_MESSAGE, []{
      Bytes b = text_item("one");
      Bytes c = text_item("two");
      b.insert(b.end(), c.begin(), c.end());
      return b;
    }())));
    wait_for("the first request", [&] { return handled.load() == 1; });
    ASSERT_TRUE(connection->deliver(data_packet(0, text_item("three"))));
    wait_for("the reader to wait for the rest", [&] {
      CommLockGuard guard(&session->lock);
      return (session->receive_flags & RECV_READER_WAITING) != 0;
    });
    ASSERT_TRUE(connection->deliver(data_packet(PACKET_STATUS_END_OF_MESSAGE, text_item("four"))));
    wait_for("the second request", [&] { return handled.load() == 2; });
    ASSERT_TRUE(connection->deliver(data_packet(0, text_item("five"))));
    wait_for("the reader to wait again", [&] {
      CommLockGuard guard(&session->lock);
      return (session->receive_flags & RECV_READER_WAITING) != 0;
    });
    ASSERT_TRUE(connection->deliver(packet(PACKET_TYPE_URGENT, PACKET_STATUS_ATTENTION, {})));
    wait_for("the cancelled request", [&] { return handled.load() == 3; });
    wait_for("the cancel's acknowledgement", [&] { return h.services.cancels.load() == 1; });
    {
      std::lock_guard<std::mutex> guard(lock);
      const std::vector<std::string> expected = {"134:one",  "134:two",  "134:three",
                                                 "134:four", "134:five", "result " + std::to_string(STREAM_CANCELLED)};
      EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(h.services.count(SLOT_EVENT_REQUEST), 3u);

    // A drop (as another connection's drop delivers it): the session closes, its end
    // reaches the request service once, the session is released and freed, the slot free.
    slot->on_session_event(SLOT_EVENT_DROP);
    wait_for("the session end", [&] { return h.services.count(SLOT_EVENT_SESSION_END) == 1; });
    EXPECT_TRUE(h.pump_until("the slot to be free", [&] { return h.slots_in_use() == 0; }));
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(h.services.count(SLOT_EVENT_SESSION_END), 1u);

    // The slot is taken again by the next session, without the table growing.
    const uint32_t created = h.server->slots.created.load();
    TestConnection* next = nullptr;
    SessionStream* again = negotiated_session(h, &next);
    ASSERT_NE(again, nullptr);
    ConnectionSlot* next_slot = comm_session_slot(again);
    ASSERT_NE(next_slot, nullptr);
    EXPECT_EQ(next_slot->session, again);
    EXPECT_EQ(next_slot->flags.load() & (SLOT_FLAG_CLOSED | SLOT_FLAG_SESSION_ENDED), 0u);
    EXPECT_EQ(h.server->slots.created.load(), created);
    // A lost connection ends it the same way.
    session_connection_lost(again);
    wait_for("the second session end", [&] { return h.services.count(SLOT_EVENT_SESSION_END) == 2; });
    EXPECT_TRUE(h.pump_until("the slot to be free again", [&] { return h.slots_in_use() == 0; }));
    EXPECT_EQ(h.server->pending_slot_events.load(), 0);
  });
}

TEST(SlotOwnerTimeOut, AnIdleSessionEndsAndGivesItsSlotBack) {
  with_workers(TaskMode::Fiber, 2, [] {
    SlotHarness h;
    TestConnection* connection = nullptr;
    SessionStream* session = negotiated_session(h, &connection);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(comm_owner_slot(session->owner) == nullptr);
    comm_session_set_idle_timeout(session, 1);
    // While the negotiation's request still runs on the slot's task, an idle check only
    // moves the session's activity to `later` and answers the next deadline: check again
    // past it until the request is over and the check ends the session.
    int64_t later = static_cast<int64_t>(date_tick_clock()) + 120000;
    EXPECT_TRUE(wait_for("the idle check to end the session", [&] {
      CommLockGuard guard(&h.manager->core.lock);
      const int64_t deadline = session_idle_check(session, later);
      if (deadline == COMM_NO_DEADLINE) return true;
      later = deadline + 1;
      return false;
    }));
    // Event 8 closes the session; without its end the slot and session would stay forever.
    wait_for("the session end after the time-out", [&] { return h.services.count(SLOT_EVENT_SESSION_END) == 1; });
    EXPECT_TRUE(h.pump_until("the slot to be free", [&] { return h.slots_in_use() == 0; }));
  });
}

// A request that waits for a worker longer than the idle limit (the only worker busy with
// another connection's request) is no idle session: the idle check spares it and moves its
// clock on, and the request is served once the worker is free. The check used to look only
// at a task serving the slot, so a session whose request sat in the slot's ring was ended.
TEST(SlotOwnerTimeOut, ARequestQueuedBehindABusyWorkerIsNotIdle) {
  with_workers(TaskMode::Fiber, 1, [] {
    SlotHarness h;
    TestConnection* busy_connection = nullptr;
    TestConnection* queued_connection = nullptr;
    SessionStream* busy = negotiated_session(h, &busy_connection);
    SessionStream* queued = negotiated_session(h, &queued_connection);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(queued, nullptr);
    std::atomic<bool> busy_started{false};
    std::atomic<bool> release{false};
    std::atomic<int> queued_served{0};
    std::string queued_item;
    h.services.on_request = [&](ConnectionSlot* s, uint32_t code) {
      if (code != SLOT_EVENT_REQUEST) return;
      if (s->session == busy) {
        busy_started = true;
        // Holds the worker's thread, as a long statement would.
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)read_item(s->session);
        return;
      }
      queued_item = read_item(s->session);
      ++queued_served;
    };
    ASSERT_TRUE(busy_connection->deliver(data_packet(PACKET_STATUS_END_OF_MESSAGE, text_item("long"))));
    ASSERT_TRUE(wait_for("the worker to be busy", [&] { return busy_started.load(); }));
    comm_session_set_idle_timeout(queued, 1);
    comm_session_set_idle_timeout(busy, 1);
    ASSERT_TRUE(queued_connection->deliver(data_packet(PACKET_STATUS_END_OF_MESSAGE, text_item("waits"))));
    ConnectionSlot* slot = comm_session_slot(queued);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(wait_for("the request in the slot's ring", [&] {
      QueueLockGuard guard(&slot->lock);
      return slot->read_index != slot->write_index;
    }));
    // Two minutes later by the check's clock (the limit is one), for both sessions.
    const int64_t later = static_cast<int64_t>(date_tick_clock()) + 120000;
    {
      CommLockGuard guard(&h.manager->core.lock);
      EXPECT_EQ(session_idle_check(queued, later), later + 60000) << "the queued request's session was ended";
      EXPECT_EQ(session_idle_check(busy, later), later + 60000) << "the running request's session was ended";
    }
    EXPECT_EQ(queued->ended.load(), 0);
    EXPECT_EQ(busy->ended.load(), 0);
    release = true;
    EXPECT_TRUE(wait_for("the queued request to be served", [&] { return queued_served.load() == 1; }));
    EXPECT_EQ(queued_item, "134:waits");
    EXPECT_EQ(h.services.count(SLOT_EVENT_SESSION_END), 0u);
    session_connection_lost(busy);
    session_connection_lost(queued);
    wait_for("both session ends", [&] { return h.services.count(SLOT_EVENT_SESSION_END) == 2; });
    EXPECT_TRUE(h.pump_until("the slots to be free", [&] { return h.slots_in_use() == 0; }));
  });
}

TEST(SlotOwnerLimit, NoFreeSlotRefusesTheConnection) {
  with_workers(TaskMode::Fiber, 1, [] {
    SlotHarness h(1460, false, 1);  // a limit of 1 connection: 10 slots
    const uint32_t capacity = h.server->slots.capacity;
    std::vector<SessionStream*> sessions;
    for (uint32_t i = 0; i < capacity; ++i) {
      TestConnection* c = nullptr;
      SessionStream* s = h.accept(&c);
      ASSERT_NE(s, nullptr) << i;
      sessions.push_back(s);
    }
    auto* refused = new TestConnection;
    EXPECT_FALSE(comm_accept_connection(&h.manager->core, refused, h.link, 0));
    delete refused;
    EXPECT_EQ(h.slots_in_use(), capacity);
    for (SessionStream* s : sessions) session_connection_lost(s);
    wait_for("every session end", [&] { return h.services.count(SLOT_EVENT_SESSION_END) == capacity; });
    EXPECT_TRUE(h.pump_until("every slot to be free", [&] { return h.slots_in_use() == 0; }));
  });
}

}  // namespace slot_owner_test

namespace slot_owner_test {

// The summary lines reach the communication log through the slot's seam, with the
// directory the settings name.
TEST(SlotOwnerSummary, LoginAndEndLinesThroughTheSeam) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("rowan-slot-summary-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::string capture;
  with_workers(TaskMode::Fiber, 1, [&] {
    SlotHarness h;
    ProtocolSettings settings;
    comm_protocol_settings_defaults(&settings);
    settings.comm_log_directory = comm_strdup(base.c_str());
    comm_set_protocol_settings(h.manager, &settings);
    TestConnection* connection = nullptr;
    SessionStream* session = negotiated_session(h, &connection);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->comm_log, nullptr);
    capture = session->comm_log->path;
    conn_session_services()->log_login(session, "dba", 7);
    conn_session_services()->log_connection_end(session, 7, 0);
    session_connection_lost(session);
    EXPECT_TRUE(h.pump_until("the slot to be free", [&] { return h.slots_in_use() == 0; }));
  });
  std::ifstream in(base / "rowan-comm-summary.txt");
  const std::string summary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(summary.find(" login dba TCPIP 7 " + capture), std::string::npos) << summary;
  EXPECT_NE(summary.find(" end 7 0"), std::string::npos) << summary;
  std::filesystem::remove_all(base);
}

}  // namespace slot_owner_test
