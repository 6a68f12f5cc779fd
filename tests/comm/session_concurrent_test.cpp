// A session used from several tasks at once, as the engine uses it: the transport delivers
// packets while an engine task reads the items, another writes a reply whose writes
// complete on a third task (one write in flight; the writer waits for event 15), and the
// communication service task runs passes. Everything arrives whole and in order.
#include <gtest/gtest.h>

#include "comm/comm_test_support.h"
#include "comm/stream_items.h"
#include "common/scale_test_support.h"
#include "runtime/task_harness.h"

namespace session_concurrent_test {

using namespace commtest;

class SessionConcurrent : public testing::TestWithParam<TaskMode> {};

Bytes numbered_item(uint32_t n) {
  return item(static_cast<uint8_t>(n % 190), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
}

TEST_P(SessionConcurrent, DeliverReadWriteAndPassesTogether) {
  const uint32_t packets = static_cast<uint32_t>(rowan_test::scaled(3000, 300));
  constexpr uint32_t kPerPacket = 5;
  run_in_package(GetParam(), [&] {
    CommHarness harness;
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection, &owner);
    ASSERT_TRUE(connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, Bytes(107, 0))));
    connection->send_answer = LINK_POSTED;
    // The owner's wait: yield and try again (the data or the finished write comes from
    // another task).
    owner->on_wait = [](int) {
      thr_yield();
      return true;
    };
    std::atomic<bool> reading_done{false}, writing_done{false};
    TaskGroup group(4);
    group.spawn([&] {  // the transport
      uint32_t n = 0;
      for (uint32_t p = 0; p < packets; ++p) {
        Bytes items;
        for (uint32_t k = 0; k < kPerPacket; ++k) {
          const Bytes one = numbered_item(n++);
          items.insert(items.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(connection->deliver(data_packet(p % 3 == 2 ? 1 : 0, items)));
        if (p % 16 == 0) thr_yield();
      }
    });
    group.spawn([&] {  // the reading task
      for (uint32_t n = 0; n < packets * kPerPacket; ++n) {
        StreamItemRecord record;
        ASSERT_EQ(stream_get_item(session, &record), STREAM_OK);
        ASSERT_EQ(record.length, 4u);
        const uint32_t got = record.data[0] | record.data[1] << 8 | record.data[2] << 16 |
                             static_cast<uint32_t>(record.data[3]) << 24;
        ASSERT_EQ(got, n);
      }
      reading_done = true;
    });
    group.spawn([&] {  // the writing task
      for (uint32_t n = 0; n < packets; ++n) {
        ASSERT_EQ(stream_put_int32_item(session, 9, static_cast<int32_t>(n), 0), STREAM_OK);
      }
      for (;;) {
        bool retry = false;
        const int32_t r = stream_send_result(session, stream_flush(session), &retry);
        ASSERT_EQ(r, STREAM_OK);
        if (!retry) break;
      }
      writing_done = true;
    });
    group.spawn([&] {  // write completions and passes
      while (!reading_done.load() || !writing_done.load() || connection->complete_write()) {
        connection->complete_write();
        comm_run_timers(harness.manager);
        thr_yield();
      }
    });
    group.wait("the session's tasks");
    // The reply: every number once, in order, across the packets written.
    uint32_t expected = 0;
    for (const Bytes& p : connection->sent_packets()) {
      for (size_t at = 4; at + 6 <= p.size(); at += 6) {
        ASSERT_EQ(p[at], 5);
        const uint32_t got = p[at + 2] | p[at + 3] << 8 | p[at + 4] << 16 | static_cast<uint32_t>(p[at + 5]) << 24;
        ASSERT_EQ(got, expected++);
      }
    }
    EXPECT_EQ(expected, packets);
    const std::vector<int32_t> events = owner->events();
    for (int32_t e : events) EXPECT_TRUE(e == 1 || e == 7 || e == 14 || e == 15) << e;
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace session_concurrent_test
