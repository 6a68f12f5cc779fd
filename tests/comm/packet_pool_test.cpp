// Packet buffer pools: finding and creating pools by size, reuse without allocation,
// private pools over their parents, trimming, exhaustion.
#include <gtest/gtest.h>

#include "comm/comm_test_support.h"
#include "comm/packet_pool.h"
#include "runtime/counters.h"

namespace packet_pool_test {

using namespace commtest;

// The callback log is shared between tests, so failure injection is switched off (-1) on the way
// in and again on the way out, even after a failed assertion. Lines left by earlier tests are
// dropped, which lets a test count its own.
struct PoolScope {
  PoolScope() {
    comm_store_callbacks(test_callbacks());
    callback_log().fail_after = -1;
    take_lines();
  }
  ~PoolScope() { callback_log().fail_after = -1; }
};

// Sizes in list order, so comparing with an ascending vector also checks that the set keeps its
// pools sorted.
std::vector<uint16_t> sizes(BufferPoolSet* set) {
  std::vector<uint16_t> out;
  for (ListNode* n = set->pools.next; n != &set->pools; n = n->next) out.push_back(static_cast<BufferPool*>(n)->size);
  return out;
}

TEST(PacketPool, PoolsByExactOrNearestLargerSize) {
  in_task([] {
    PoolScope scope;
    // Size 0 asks for the default packet size.
    BufferPoolSet* set = pool_set_create(0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->default_size, PACKET_SIZE_DEFAULT);
    EXPECT_EQ(pool_set_find(set, PACKET_SIZE_DEFAULT, false), set->default_pool);
    BufferPool* p8000 = pool_set_find(set, 8000, true);
    BufferPool* p500 = pool_set_find(set, 500, true);
    // 8000 was made before 500, so the order comes from the size and not from the time of
    // creation.
    EXPECT_EQ(sizes(set), (std::vector<uint16_t>{500, 1460, 8000}));
    EXPECT_EQ(pool_set_find(set, 8000, false), p8000);
    // With `false` a larger pool will do: 500 is too small for 600, and 1460 is the next one up.
    EXPECT_EQ(pool_set_find(set, 600, false), set->default_pool);  // nearest larger
    EXPECT_EQ(pool_set_find(set, 300, false), p500);
    // Even with `false` a pool is made when the largest, 8000, cannot hold the size; the caller
    // still gets a usable pool.
    BufferPool* p9000 = pool_set_find(set, 9000, false);            // none larger: made
    EXPECT_EQ(p9000->size, 9000);
    EXPECT_EQ(sizes(set), (std::vector<uint16_t>{500, 1460, 8000, 9000}));
    pool_set_destroy(set);
  });
}

TEST(PacketPool, BufferReturnsToThePoolOfItsSize) {
  in_task([] {
    PoolScope scope;
    BufferPoolSet* set = pool_set_create(4096);
    BufferPool* p8000 = pool_set_find(set, 8000, true);
    PacketBuffer* b = pool_take_buffer(p8000, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 8000);
    // Capacity is five bytes more than the packet size, while packet_room gives back just the
    // 8000.
    EXPECT_EQ(b->capacity, 8005);
    EXPECT_EQ(b->packet_room(), 8000u);
    // Compared as a difference, because one take allocates a batch and leaves the others free on
    // the pool.
    const int32_t free_before = pool_free_count(p8000);
    pool_put_buffer(set->default_pool, b);  // the wrong pool: it goes to its own
    EXPECT_EQ(pool_free_count(p8000), free_before + 1);
    pool_set_destroy(set);

    // Into a set that has no pool of its size: the pool is made.
    set = pool_set_create(4096);
    BufferPoolSet* other = pool_set_create(8000);
    PacketBuffer* b2 = pool_take_buffer(other->default_pool, false);
    pool_return_buffer(set, b2);
    EXPECT_EQ(sizes(set), (std::vector<uint16_t>{4096, 8000}));
    EXPECT_EQ(pool_free_count(pool_set_find(set, 8000, false)), 1);
    // `b2` moved to the other set when it was returned, so destroying the set it came from first
    // does not touch it.
    pool_set_destroy(other);
    pool_set_destroy(set);
  });
}

TEST(PacketPool, SteadyStateTakesNoMemory) {
  in_task([] {
    PoolScope scope;
    BufferPoolSet* set = pool_set_create(1460);
    // The private pool stands in front of the default pool, and buffers are taken and put back
    // through it as a session would.
    BufferPool* session_pool = pool_private_create(set->default_pool);
    // Warm up: one buffer of each kind exists.
    PacketBuffer* network = pool_take_buffer(session_pool, true);
    PacketBuffer* local = pool_take_buffer(session_pool, false);
    pool_put_buffer(session_pool, network);
    pool_put_buffer(session_pool, local);
    // Measured after the warm-up, so whatever the loop allocates shows as a difference.
    const int64_t blocks = callback_log().live_blocks;
    const int64_t buffers = pool_buffers_in_existence();
    for (int i = 0; i < 10000; ++i) {
      PacketBuffer* a = pool_take_buffer(session_pool, true);
      // Even rounds hold two network buffers at once, odd rounds one of each kind, so both lists
      // are used and neither may grow.
      PacketBuffer* b = pool_take_buffer(session_pool, i % 2 == 0);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      pool_put_buffer(session_pool, b);
      pool_put_buffer(session_pool, a);
    }
    EXPECT_EQ(callback_log().live_blocks, blocks);
    EXPECT_EQ(pool_buffers_in_existence(), buffers);
    pool_private_destroy(session_pool);
    pool_set_destroy(set);
  });
}

// Follows ten buffers: the private pool keeps up to POOL_PRIVATE_LIMIT, the surplus passes to the
// parent as it is put back, and pool_hand_back sends the remainder after it.
TEST(PacketPool, PrivatePoolKeepsFewAndHandsTheRestBack) {
  in_task([] {
    PoolScope scope;
    BufferPoolSet* set = pool_set_create(1460);
    BufferPool* pool = pool_private_create(set->default_pool);
    std::vector<PacketBuffer*> taken;
    for (int i = 0; i < 10; ++i) taken.push_back(pool_take_buffer(pool, true));
    // Taken while all ten are out, so later differences count returned buffers and not the unused
    // part of a batch.
    const int32_t parent_before = pool_free_count(set->default_pool);
    for (PacketBuffer* b : taken) pool_put_buffer(pool, b);
    EXPECT_EQ(pool->network.count, POOL_PRIVATE_LIMIT);
    EXPECT_EQ(pool_free_count(set->default_pool), parent_before + 10 - POOL_PRIVATE_LIMIT);
    pool_hand_back(pool);
    EXPECT_EQ(pool_free_count(pool), 0);
    EXPECT_EQ(pool_free_count(set->default_pool), parent_before + 10);
    // A private pool that changes size takes from the pool of the new size; its old
    // buffers go back to their own.
    PacketBuffer* old = pool_take_buffer(pool, true);
    ASSERT_TRUE(pool_private_resize(pool, 8000));
    PacketBuffer* grown = pool_take_buffer(pool, true);
    EXPECT_EQ(grown->size, 8000);
    // A 1460 buffer put into a pool that now holds 8000: it must not stay there, or a later take
    // would get a buffer that is too small. The count of 0 below shows that it passed through.
    pool_put_buffer(pool, old);
    EXPECT_EQ(old->size, 1460);
    EXPECT_EQ(pool->network.count, 0);
    pool_put_buffer(pool, grown);
    EXPECT_EQ(pool->network.count, 1);
    pool_private_destroy(pool);
    pool_set_destroy(set);
  });
}

// Twenty buffers come back to one list and a trim frees 20 / 2 = 10 of them. The one still marked
// in use has to be among the ten that stay, since its memory is still being read.
TEST(PacketPool, TrimFreesHalfOfEachListAndSkipsBuffersInUse) {
  in_task([] {
    PoolScope scope;
    BufferPoolSet* set = pool_set_create(1460);
    std::vector<PacketBuffer*> taken;
    for (int i = 0; i < 20; ++i) taken.push_back(pool_take_buffer(set->default_pool, false));
    taken[0]->set_in_use(true);  // a shared-memory client still reads it
    for (PacketBuffer* b : taken) pool_put_buffer(set->default_pool, b);
    const int32_t before = set->default_pool->local.count;
    EXPECT_EQ(before, 20);
    const int64_t buffers = pool_buffers_in_existence();
    EXPECT_TRUE(pool_trim(set));
    EXPECT_EQ(set->default_pool->local.count, before - before / 2);
    // Checks that the trimmed buffers were really freed and not just moved to another list.
    EXPECT_EQ(pool_buffers_in_existence(), buffers - before / 2);
    bool in_use_kept = false;
    for (ListNode* n = set->default_pool->local.head.next; n != &set->default_pool->local.head; n = n->next) {
      if (static_cast<PacketBuffer*>(n)->in_use()) in_use_kept = true;
    }
    EXPECT_TRUE(in_use_kept);
    // A buffer in use is never taken.
    std::vector<PacketBuffer*> again;
    // Asks for twenty when ten are left and one of those is in use, so at most nine can be reused
    // and the pool has to allocate the others.
    for (int i = 0; i < before; ++i) {
      again.push_back(pool_take_buffer(set->default_pool, false));
      ASSERT_NE(again.back(), nullptr);
      EXPECT_FALSE(again.back()->in_use());
    }
    for (PacketBuffer* b : again) pool_put_buffer(set->default_pool, b);
    pool_set_destroy(set);
  });
}

// First no allocation succeeds, then exactly three do. The take must report failure with a null
// pointer in the first case and make do with a partial batch in the second.
TEST(PacketPool, ExhaustedMemoryGivesNoBufferAndOneLine) {
  in_task([] {
    PoolScope scope;
    BufferPoolSet* set = pool_set_create(1460);
    callback_log().fail_after = 0;
    // Zeroed so that the count covers this one take. Each attempt gives up at its first refused
    // allocation, so refusals equal attempts, and the message is written once and not per attempt.
    callback_log().refused = 0;
    EXPECT_EQ(pool_take_buffer(set->default_pool, true), nullptr);
    EXPECT_EQ(callback_log().refused, POOL_TAKE_ATTEMPTS);
    const std::vector<Line> lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].console);
    EXPECT_EQ(lines[0].text, message_text(MSG_COMM_NO_PACKET_BUFFER));
    // Memory for three buffers: the batch stops at the first failure and hands one out.
    callback_log().fail_after = 3;
    PacketBuffer* b = pool_take_buffer(set->default_pool, true);
    ASSERT_NE(b, nullptr);
    // Three buffers were made; one is in the caller's hands and two wait on the list.
    EXPECT_EQ(set->default_pool->network.count, 2);
    // Allocation works again before the buffer goes back and the set is destroyed.
    callback_log().fail_after = -1;
    pool_put_buffer(set->default_pool, b);
    pool_set_destroy(set);
  });
}

TEST(PacketPool, CountersFollowTheBuffers) {
  in_task([] {
    PoolScope scope;
    // The counters are server-wide and may not start at zero, so the test compares differences.
    uint32_t free0 = 0, all0 = 0;
    ctr_get_server(CTR_COMM_FREE_PACKET_BUFFERS, &free0);
    ctr_get_server(CTR_COMM_PACKET_BUFFERS, &all0);
    BufferPoolSet* set = pool_set_create(1460);
    PacketBuffer* b = pool_take_buffer(set->default_pool, true);
    uint32_t free1 = 0, all1 = 0;
    ctr_get_server(CTR_COMM_FREE_PACKET_BUFFERS, &free1);
    ctr_get_server(CTR_COMM_PACKET_BUFFERS, &all1);
    EXPECT_EQ(all1 - all0, static_cast<uint32_t>(POOL_ALLOC_BATCH));
    // One buffer of the new batch is in use, hence one fewer free than existing.
    EXPECT_EQ(free1 - free0, static_cast<uint32_t>(POOL_ALLOC_BATCH - 1));
    pool_put_buffer(set->default_pool, b);
    pool_set_destroy(set);
    ctr_get_server(CTR_COMM_FREE_PACKET_BUFFERS, &free1);
    ctr_get_server(CTR_COMM_PACKET_BUFFERS, &all1);
    // Destroying the set takes its buffers off both counters, the free count as well as the total.
    EXPECT_EQ(free1, free0);
    EXPECT_EQ(all1, all0);
  });
}

}  // namespace packet_pool_test
