// Packet buffer pools under contention: 16 tasks take and return buffers of mixed sizes
// through private pools that hand back while trims run; every count returns to its start.
#include <gtest/gtest.h>

#include <random>

#include "comm/comm_test_support.h"
#include "comm/packet_pool.h"
#include "common/scale_test_support.h"
#include "runtime/task_harness.h"

namespace packet_pool_concurrent_test {

using namespace commtest;

// Adds no state of its own; the parameter picks whether the tasks run as fibers or as threads.
class PacketPoolConcurrent : public testing::TestWithParam<TaskMode> {};

TEST_P(PacketPoolConcurrent, MixedSizesPrivatePoolsAndTrims) {
  constexpr int kTasks = 16;
  const int rounds = static_cast<int>(rowan_test::scaled(4000, 400));
  run_in_package(GetParam(), [&] {
    comm_store_callbacks(test_callbacks());
    callback_log().fail_after = -1;
    // Both starting counts are taken before the set exists, so the set's own memory is part of
    // what must come back.
    const int64_t blocks_before = callback_log().live_blocks;
    const int64_t buffers_before = pool_buffers_in_existence();
    BufferPoolSet* set = pool_set_create(1460);
    std::atomic<bool> stop_trims{false};
    // A group of its own, because this task loops until stop_trims is set and must outlast the
    // takers.
    TaskGroup trims(1);
    trims.spawn([&] {
      while (!stop_trims.load()) {
        pool_trim(set);
        thr_yield();
      }
    });
    TaskGroup group(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      group.spawn([&, t] {
        // Seeded by task number, so each task repeats its own sequence of choices from run to run.
        std::mt19937 random(static_cast<uint32_t>(t));
        const uint16_t sizes[] = {300, 1460, 4096, 8000, 16000};
        // Sixteen tasks over five sizes put at least three private pools on each shared parent.
        BufferPool* pool = pool_private_create(pool_set_find(set, sizes[t % 5], true));
        ASSERT_NE(pool, nullptr);
        std::vector<PacketBuffer*> held;
        for (int i = 0; i < rounds; ++i) {
          const uint32_t r = random();
          if (held.size() < 8 && r % 3 != 0) {
            // About one take in seven goes past the private pool straight to a shared one, often
            // of another size.
            BufferPool* from = r % 7 == 0 ? pool_set_find(set, sizes[r % 5], r % 2 == 0) : pool;
            PacketBuffer* b = pool_take_buffer(from, r % 2 == 0);
            ASSERT_NE(b, nullptr);
            ASSERT_FALSE(b->is_linked());
            // The tag is checked when the buffer goes back; a buffer handed to two tasks at once
            // could show the other's number.
            b->packet()[0] = static_cast<uint8_t>(t);  // the taker owns it
            held.push_back(b);
          } else if (!held.empty()) {
            PacketBuffer* b = held.back();
            held.pop_back();
            ASSERT_EQ(b->packet()[0], static_cast<uint8_t>(t));
            // Some buffers go back through the set, the rest through the private pool even when
            // their size is not its own; both ways must end at the pool of the buffer's size.
            if (r % 5 == 0) {
              pool_return_buffer(set, b);
            } else {
              pool_put_buffer(pool, b);
            }
          }
          // Moves the private stock to the parent while other tasks take from it and the trims
          // run.
          if (r % 97 == 0) pool_hand_back(pool);
          if (r % 251 == 0) thr_yield();
        }
        for (PacketBuffer* b : held) pool_put_buffer(pool, b);
        pool_private_destroy(pool);
      });
    }
    group.wait("the pool tasks");
    // Must come before the wait, or the trimming task would never end.
    stop_trims = true;
    trims.wait("the trimming task");
    // Every buffer is free again on a shared pool: their count is every buffer that exists,
    // and freeing the set gives back every block taken.
    int64_t free_buffers = 0;
    // Private pools are gone by now, so walking the set's list reaches all remaining buffers.
    for (ListNode* n = set->pools.next; n != &set->pools; n = n->next) {
      free_buffers += pool_free_count(static_cast<BufferPool*>(n));
    }
    EXPECT_EQ(free_buffers, pool_buffers_in_existence() - buffers_before);
    pool_set_destroy(set);
    EXPECT_EQ(pool_buffers_in_existence(), buffers_before);
    EXPECT_EQ(callback_log().live_blocks, blocks_before);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketPoolConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace packet_pool_concurrent_test
