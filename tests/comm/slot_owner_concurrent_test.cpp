// Many sessions on real connection slots at once: tasks deliver requests to their share
// of the sessions while engine worker tasks drain the slots and read the requests back
// from the sessions, then the connections are lost concurrently. Every request is read
// exactly once, every session ends once, and every slot goes back to the table.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "comm/session_stream.h"
#include "comm/slot_test_support.h"
#include "comm/stream_items.h"
#include "common/scale_test_support.h"

namespace slot_owner_concurrent_test {

using namespace commtest;
using namespace slottest;

// Shared out by stride: with 4 tasks, task 1 takes sessions 1, 5, 9 and so on to 29, eight in all.
// No two tasks deliver to the same session, which keeps its rounds in order.
constexpr int SESSIONS = 32;
constexpr int DELIVERERS = 4;

class SlotOwnerConcurrent : public testing::TestWithParam<TaskMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, SlotOwnerConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(SlotOwnerConcurrent, RequestsAndEndsOfManySessionsOnRealSlots) {
  const int rounds = rowan_test::scaled(200, 40);
  with_workers(GetParam(), 4, [rounds] {
    SlotHarness h;
    std::vector<TestConnection*> connections(SESSIONS);
    std::vector<SessionStream*> sessions(SESSIONS);
    std::map<SessionStream*, int> index;
    for (int i = 0; i < SESSIONS; ++i) {
      sessions[i] = h.accept(&connections[i]);
      ASSERT_NE(sessions[i], nullptr);
      // Takes the place of a negotiated connection request, since a session refuses data that
      // comes before one.
      sessions[i]->generation.store(PROTOCOL_NATIVE);
      // Filled before the first delivery and only read afterwards, so handlers on several workers
      // can look sessions up without a lock.
      index[sessions[i]] = i;
    }
    ASSERT_TRUE(h.pump_until("every first read", [&] {
      for (TestConnection* c : connections) {
        if (c->receives_started == 0) return false;
      }
      return true;
    }));
    auto read = std::make_unique<std::atomic<int>[]>(SESSIONS);
    auto wrong = std::make_unique<std::atomic<int>[]>(SESSIONS);
    std::atomic<int> ends{0};
    // Runs on the workers. A request event is a prompt to look: it may find several messages or
    // none, so messages are counted, not events.
    h.services.on_request = [&](ConnectionSlot* slot, uint32_t code) {
      if (code == SLOT_EVENT_SESSION_END) {
        ++ends;
        return;
      }
      SessionStream* session = slot->session;
      if (session == nullptr || index.count(session) == 0) return;
      const int i = index.at(session);
      int32_t status = 0;
      // Every whole message waiting: one item each, its data the round number.
      while (stream_message_ready(session, &status)) {
        StreamItemRecord item_record;
        if (stream_get_item(session, &item_record) != STREAM_OK) break;
        // The number of messages read so far is also the round due next, low byte first: 300 would
        // need 44 and 1. The load here and the increment below are separate steps, so they rely on
        // one task at a time serving a slot.
        const int expected = read[i].load();
        if (item_record.length != 2 || item_record.data[0] != (expected & 0xff) || item_record.data[1] != (expected >> 8)) {
          ++wrong[i];
        }
        // Counted even when the data is wrong, or the wait for every read would never finish.
        ++read[i];
      }
    };
    TaskGroup deliverers(DELIVERERS);
    for (int d = 0; d < DELIVERERS; ++d) {
      deliverers.spawn([&, d] {
        for (int r = 0; r < rounds; ++r) {
          for (int i = d; i < SESSIONS; i += DELIVERERS) {
            const Bytes data{static_cast<uint8_t>(r & 0xff), static_cast<uint8_t>(r >> 8)};
            EXPECT_TRUE(connections[i]->deliver(data_packet(PACKET_STATUS_END_OF_MESSAGE, item(STREAM_ITEM_TEXT, data))));
          }
          if (r % 16 == 0) thr_yield();
        }
      });
    }
    deliverers.wait("the deliveries");
    // The losses start only after this wait, so no queued request is cut off by one.
    wait_for("every request read", [&] {
      for (int i = 0; i < SESSIONS; ++i) {
        if (read[i].load() != rounds) return false;
      }
      return true;
    });
    TaskGroup enders(DELIVERERS);
    for (int d = 0; d < DELIVERERS; ++d) {
      enders.spawn([&, d] {
        for (int i = d; i < SESSIONS; i += DELIVERERS) session_connection_lost(sessions[i]);
      });
    }
    enders.wait("the ends");
    wait_for("every session end", [&] { return ends.load() == SESSIONS; });
    EXPECT_TRUE(h.pump_until("every slot free", [&] { return h.slots_in_use() == 0; }));
    for (int i = 0; i < SESSIONS; ++i) {
      EXPECT_EQ(read[i].load(), rounds) << "session " << i;
      EXPECT_EQ(wrong[i].load(), 0) << "session " << i << " read a request out of order";
    }
    // Checked again once the slots are free, to catch a second end that came late.
    EXPECT_EQ(ends.load(), SESSIONS);
    EXPECT_EQ(h.server->pending_slot_events.load(), 0);
    // The handler refers to locals that are destroyed before the harness, so it must be removed
    // first.
    h.services.on_request = nullptr;
  });
}

}  // namespace slot_owner_concurrent_test
