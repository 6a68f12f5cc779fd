/*
 * Exercises four containers over the 4 KB test heaps: the segmented array, ChunkBuffer, the binary
 * heap and PageArena. The array and ChunkBuffer keep their elements in one block while they fit,
 * and beyond that in a table of chunks that each hold a power of two of elements. The chunk size
 * comes from a block limit, so tests that need small chunks first make a database with a low limit
 * current. Objects placed on an arena page are destroyed before the arena, which gives its pages
 * back in one go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "container_test_support.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/page_arena.h"
#include "runtime/segarray.h"
#include "test_doubles.h"

namespace segarray_test {

// Geometry follows the engine-wide block limit L of the 4 KB test heaps: elements of 12
// bytes come 256 to a chunk.
class SegArrayTest : public ContainerTest {
 protected:
  // A failed ASSERT leaves the test body early, past its own reset. Clearing the current database
  // here keeps its block limit from shaping the chunks of later tests.
  void TearDown() override {
    ContainerTest::TearDown();
    test_db_set_current(nullptr);
  }
};

TEST_F(SegArrayTest, GeometryHelpers) {
  EXPECT_EQ(segarr_pow2_floor(0), 1u);
  EXPECT_EQ(segarr_pow2_floor(1), 1u);
  // The result is the highest power of two not above the argument: 512 for 1000, and 1024 for
  // itself. Zero has no such power and answers 1, so a result used as a divisor is not zero.
  EXPECT_EQ(segarr_pow2_floor(1000), 512u);
  EXPECT_EQ(segarr_pow2_floor(1024), 1024u);
  EXPECT_EQ(segarr_log2_floor(0), 0u);
  EXPECT_EQ(segarr_log2_floor(1), 0u);
  EXPECT_EQ(segarr_log2_floor(1023), 9u);
  EXPECT_EQ(segbits_popcount32(0xF0F0F0F0u), 16u);
  uint32_t words[2] = {0, 0x4};
  // Bit 34 lies in word 34 / 32 = 1 at position 34 % 32 = 2, the bit that 0x4 sets. Bit 33 is
  // position 1 of the same word and is clear.
  EXPECT_TRUE(bits_test_word_array(words, 34));
  EXPECT_FALSE(bits_test_word_array(words, 33));
}

TEST_F(SegArrayTest, LargestBlockFollowsTheOwner) {
  Database* db = test_db_create(100, false);
  test_db_set_current(db);
  EXPECT_EQ(segarr_max_block(nullptr), g_heap_oversize_limit);
  int* x = heap_new<int>(0);
  EXPECT_EQ(segarr_max_block(x), g_heap_oversize_limit);  // a shared heap: the engine-wide limit
  heap_delete(x);
  PageArena* arena = page_arena_create(nullptr);
  void* place = arena->alloc(1, sizeof(SegArray));
  EXPECT_EQ(segarr_max_block(place), 100u);  // an arena page: the database's limit
  SegArray* a = new (place) SegArray(0, 4, 0);
  // 100 / 4 gives 25 elements, rounded down to the power of two 16.
  EXPECT_EQ(a->per_chunk, 16u);
  // The array was built in place on arena memory, so its destructor is called by hand, and before
  // the arena takes the page away.
  a->~SegArray();
  arena->destroy_delete();
  test_db_set_current(nullptr);
  test_db_destroy(db);
}

TEST_F(SegArrayTest, GrowingPastOneChunkTurnsChunkedAndShrinkingReturns) {
  const uint32_t per = per_chunk_of(12);
  ASSERT_EQ(per, 256u);
  SegArray& a = *heap_new<SegArray>(77, 12, 0);
  EXPECT_EQ(a.per_chunk, per);
  // The shift is log2 of the chunk size, 256 = 1 << 8, so an index splits into chunk and slot
  // without a division.
  EXPECT_EQ(a.shift, 8u);
  EXPECT_EQ(a.creator_word, 77u);
  // Exactly one chunk's worth still uses the single form, where storage points at the elements
  // themselves and not at a table.
  segarr_resize(&a, per);
  EXPECT_TRUE(a.flags & SEGARR_SINGLE);
  EXPECT_EQ(heap_block_tag(a.storage), HEAP_TAG_SEGMENTS);
  for (uint32_t i = 0; i < per; ++i) segarr_elem12(&a, i)[0] = i;

  segarr_resize(&a, per + 1);  // one past per-chunk: two chunks
  ASSERT_FALSE(a.flags & SEGARR_SINGLE);
  // Storage now means something else: a table of chunk pointers. The first chunk is full size,
  // while the last is cut to what is left, here 257 - 256 = 1 element of 12 bytes.
  char** table = static_cast<char**>(a.storage);
  expect_block_holds(table[0], per * 12);
  expect_block_holds(table[1], 12);
  EXPECT_EQ(segarr_chunk_count(&a, a.allocated), 2u);
  for (uint32_t i = 0; i < per; ++i) ASSERT_EQ(segarr_elem12(&a, i)[0], i);

  // 770 elements need a fourth chunk for the last two. Going back to 768 must drop that chunk and
  // its table entry without leaving an empty one behind. The table pointer is read again
  // afterwards because a resize may move the table.
  segarr_resize(&a, 3 * per + 2);
  segarr_resize(&a, 3 * per);  // exactly three full chunks
  table = static_cast<char**>(a.storage);
  EXPECT_EQ(a.allocated, 3 * per);
  expect_block_holds(table, 3 * sizeof(char*));
  expect_block_holds(table[2], per * 12);

  segarr_resize(&a, 10);  // back to the single form with chunk 0's block
  EXPECT_TRUE(a.flags & SEGARR_SINGLE);
  expect_block_holds(a.storage, 10 * 12);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(segarr_elem12(&a, i)[0], i);

  void* before = a.storage;
  segarr_resize(&a, 10);  // the same count: nothing
  EXPECT_EQ(a.storage, before);
  segarr_resize(&a, 0);  // the default policy frees the storage
  EXPECT_EQ(a.storage, nullptr);
  EXPECT_EQ(a.allocated, 0u);
  heap_delete(&a);
}

TEST_F(SegArrayTest, RandomResizesMatchVector) {
  for (uint32_t elem : {1u, 4u, 8u, 12u, 40u}) {
    SegArray& a = *heap_new<SegArray>(0, elem, 0);
    std::vector<std::vector<uint8_t>> model;
    // Seeding with the element size makes each run repeat the same steps, so a failure can be
    // reproduced.
    std::mt19937 rng(elem);
    for (int step = 0; step < 400; ++step) {
      // Counts run from 0 up to 4 * per_chunk + 49 at most, so the steps cross between empty,
      // single and chunked forms in both directions.
      uint32_t n = rng() % std::min<uint32_t>(a.max_count, 4 * a.per_chunk + 50);
      // About one step in four changes only the capacity. The model is left alone there, because
      // the requested count and the contents must not change.
      if (rng() % 4 == 0) {
        segarr_set_capacity(&a, n + rng() % 20);
        ASSERT_GE(a.allocated, a.requested);
      } else {
        segarr_resize(&a, n);
        size_t old = model.size();
        model.resize(n, std::vector<uint8_t>(elem));
        for (size_t i = old; i < n; ++i) {  // new elements get fresh contents
          for (auto& b : model[i]) b = static_cast<uint8_t>(rng());
          std::memcpy(segarr_elem(&a, static_cast<uint32_t>(i)), model[i].data(), elem);
        }
      }
      ASSERT_EQ(a.requested, model.size());
      ASSERT_GE(a.allocated, a.requested);
      // The form follows the allocated count, not the requested one: spare capacity alone can make
      // an array chunked. An array without storage counts as single.
      ASSERT_EQ(bool(a.flags & SEGARR_SINGLE), a.allocated <= a.per_chunk || a.storage == nullptr);
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(std::memcmp(segarr_elem(&a, static_cast<uint32_t>(i)), model[i].data(), elem), 0)
            << "elem " << elem << " index " << i;
      }
    }
    heap_delete(&a);
  }
}

TEST_F(SegArrayTest, CapacityIsRaisedToTheRequestedCountAndCutToTheLargest) {
  SegArray& a = *heap_new<SegArray>(0, 4, 20);
  segarr_set_capacity(&a, 5);
  EXPECT_EQ(a.allocated, 20u);
  // The largest count is bounded by the table, which must itself fit in one block: as many 8-byte
  // chunk pointers as the limit holds, times the elements per chunk.
  EXPECT_EQ(a.max_count, (g_heap_oversize_limit / 8) * per_chunk_of(4));
  segarr_set_capacity(&a, 10000000);
  EXPECT_EQ(a.allocated, a.max_count);
  segarr_resize(&a, 0);  // the policy keeps the storage of a larger capacity
  // Resizing to zero kept the block, so an explicit capacity of zero is what releases it.
  segarr_set_capacity(&a, 0);
  EXPECT_EQ(a.storage, nullptr);
  heap_delete(&a);
}

TEST_F(SegArrayTest, CopyZeroAndIterate) {
  const uint32_t n = per_chunk_of(12) + 40;  // chunked
  SegArray& a = *heap_new<SegArray>(0, 12, 0);
  SegArray& b = *heap_new<SegArray>(0, 12, 0);
  segarr_resize(&a, n);
  // Only the second word of each 12-byte element is written; the checks below read that same word.
  for (uint32_t i = 0; i < n; ++i) segarr_elem12(&a, i)[1] = i * 5;
  segarr_copy(&b, &a);
  ASSERT_EQ(b.requested, n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(segarr_elem12(&b, i)[1], i * 5);
  // A source with more storage than elements never overflows the copy.
  segarr_set_capacity(&a, n + 30);
  SegArray& c = *heap_new<SegArray>(0, 12, 0);
  segarr_copy(&c, &a);
  EXPECT_EQ(c.requested, n);

  segarr_zero(&b);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(segarr_elem12(&b, i)[1], 0u);

  SegArrayIter it;
  segarr_iter_init(&it, &a);
  // Initialising the iterator already places it on element 0, so the count starts at 1 and the
  // loop adds the other n - 1 elements.
  uint32_t visited = 1;
  while (segarr_iter12_next(&it) != nullptr) {
    ASSERT_EQ(static_cast<uint32_t*>(it.elem)[1], it.index * 5);
    ++visited;
  }
  EXPECT_EQ(visited, n);
  EXPECT_EQ(it.index, n);  // stays at the count
  EXPECT_EQ(it.elem, nullptr);
  EXPECT_TRUE(segarr_iter_at_end(&it));
  // Stepping again at the end is harmless: it answers null and the index does not run past the
  // count.
  EXPECT_EQ(segarr_iter12_next(&it), nullptr);
  EXPECT_EQ(it.index, n);
  SegArrayIter none{nullptr, 0, nullptr};
  EXPECT_TRUE(segarr_iter_at_end(&none));
  heap_delete(&a);
  heap_delete(&b);
  heap_delete(&c);
}

struct DoublingArray : SegArray {
  DoublingArray() : SegArray(0, 4, 0) {}
  // Answers how many elements to allocate for a request of n. A shrinking request gets exactly n;
  // otherwise the storage at least doubles.
  uint32_t grow_policy(uint32_t n) override { return n < requested ? n : std::max(n, allocated * 2); }
};

TEST_F(SegArrayTest, GrowthPolicyIsVirtual) {
  DoublingArray& a = *heap_new<DoublingArray>();
  segarr_resize(&a, 3);
  segarr_resize(&a, 4);
  // The first resize finds nothing allocated and gets max(3, 0) = 3. The second gets max(4, 3 * 2)
  // = 6, which the default policy would not have chosen.
  EXPECT_EQ(a.allocated, 6u);
  heap_delete(&a);
  SegArray* heap_array = segarr_new(nullptr, HEAP_TAG_GENERIC, 5, 8, 3);
  EXPECT_EQ(heap_array->requested, 3u);
  segarr_delete(heap_array);
}

TEST_F(SegArrayTest, ResizeBeyondTheLargestAllocationIsAnInternalError) {
  SegArray& a = *heap_new<SegArray>(0, 4, 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave worker threads
  // The failing resize runs in a child process, so the array here is untouched and can still be
  // deleted.
  EXPECT_DEATH(segarr_resize(&a, a.max_count + 1), "104000");
  heap_delete(&a);
}

// ---------------------------------------------------------------------------------------
// ChunkBuffer

TEST_F(SegArrayTest, ChunkBufferSingleAndChunked) {
  Database* db = test_db_create(200, false);
  test_db_set_current(db);
  ChunkBuffer* small = chunkbuf_create(nullptr, 33, 9, 12, 10);  // 120 + 32 fits in 200
  EXPECT_EQ(small->single, 1u);
  EXPECT_EQ(small->caller_word, 9u);
  EXPECT_EQ(heap_block_tag(small), 33);
  EXPECT_EQ(chunkbuf_chunk_count(small), 1u);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(*static_cast<uint32_t*>(chunkbuf_elem(small, i)), 0u);
  chunkbuf_free(small);  // nothing to free in the single form
  // Chunks and header are released separately: chunkbuf_free handles the chunks, and the caller
  // then frees the block with the header.
  heap_free(small);

  // Chunks follow the current database's block limit: 200 / 12 -> 16 per chunk.
  const uint32_t per = 16, n = 40;
  ChunkBuffer* big = chunkbuf_create(nullptr, 33, 9, 12, n);
  ASSERT_EQ(big->single, 0u);
  EXPECT_EQ(big->per_chunk, per);
  EXPECT_EQ(big->shift, 4u);
  EXPECT_EQ(chunkbuf_chunk_count(big), 3u);
  // The chunk table directly follows the header in the same block, so the chunks must be freed
  // before that block is. 40 elements split into 16 + 16 + 8, which makes the last chunk 8 * 12
  // bytes.
  char** table = reinterpret_cast<char**>(big + 1);
  expect_block_holds(table[2], 8 * 12);
  EXPECT_EQ(heap_block_tag(table[0]), HEAP_TAG_GENERIC);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(*static_cast<uint32_t*>(chunkbuf_elem(big, i)), 0u);
    *static_cast<uint32_t*>(chunkbuf_elem(big, i)) = i + 1;
  }
  // Index 33 is chunk 33 >> 4 = 2, slot 33 & 15 = 1, and it holds index + 1.
  EXPECT_EQ(*static_cast<uint32_t*>(chunkbuf_elem(big, 33)), 34u);
  chunkbuf_zero(big);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(*static_cast<uint32_t*>(chunkbuf_elem(big, i)), 0u);
  chunkbuf_free(big);
  heap_free(big);

  ChunkBuffer* bits = chunkbuf_create_bits(nullptr, 65);
  // 65 bits need three 32-bit words, since two hold only 64. The exact bit count is kept in spare,
  // because the word count alone cannot give it back.
  EXPECT_EQ(bits->count, 3u);
  EXPECT_EQ(bits->spare, 65u);
  EXPECT_EQ(bits->caller_word, 1u);
  EXPECT_EQ(heap_block_tag(bits), HEAP_TAG_BIT_WORDS);
  heap_free(bits);

  // The table shares its block with the 32-byte header, so that much is taken off the limit before
  // dividing by the pointer size.
  EXPECT_EQ(chunkbuf_max_count(12, nullptr), ((g_heap_oversize_limit - 32) / 8) * per_chunk_of(12));
  test_db_set_current(nullptr);
  test_db_destroy(db);
}

// ---------------------------------------------------------------------------------------
// BinaryHeap: top-N selection keeps the N greatest values.

struct TopN : BinaryHeap {
  // The values sit beside the heap, which reaches them by index through swap and compare. The
  // least kept value is at the root, the one to give up next. The capacity must be at least 1,
  // because a full heap reads v[0].
  std::vector<int> v;
  explicit TopN(uint32_t cap) : v(cap) { capacity = cap; }
  void swap(uint32_t i, uint32_t j) override { std::swap(v[i], v[j]); }
  int compare(uint32_t i, uint32_t j) override {
    return v[i] > v[j] ? BHEAP_GREATER : v[i] == v[j] ? BHEAP_EQUAL : BHEAP_LESS;
  }
  void offer(int x) {
    if (count < capacity) {
      v[count++] = x;
      bheap_sift_up(this, count - 1);
    } else if (x > v[0]) {
      // A full heap replaces its least value only for a greater one. An equal value is dropped,
      // which leaves the kept values the same.
      v[0] = x;
      bheap_sift_down(this, 0);
    }
  }
};

TEST_F(SegArrayTest, BinaryHeapKeepsTheGreatest) {
  std::mt19937 rng(5);
  for (uint32_t cap : {1u, 2u, 7u, 40u}) {
    TopN h(cap);
    std::vector<int> all;
    for (int i = 0; i < 2000; ++i) {
      int x = static_cast<int>(rng() % 500);
      all.push_back(x);
      h.offer(x);
      ASSERT_EQ(h.v[0], *std::min_element(h.v.begin(), h.v.begin() + h.count));
    }
    // Sorting through reverse iterators gives descending order. With 2000 draws from 500 values
    // duplicates are certain, so the comparison also checks how often each value was kept.
    std::sort(all.rbegin(), all.rend());
    std::vector<int> got(h.v.begin(), h.v.begin() + h.count);
    std::sort(got.rbegin(), got.rend());
    EXPECT_EQ(got, std::vector<int>(all.begin(), all.begin() + cap));
  }
}

TEST_F(SegArrayTest, SiftDownTakesTheRightChildOnEquality) {
  TopN h(3);
  // The root 9 is greater than both equal children. Choosing the left child would end as {4, 9,
  // 4}, so the final order shows which one was taken.
  h.v = {9, 4, 4};
  h.count = 3;
  bheap_sift_down(&h, 0);
  // The right child moved up; the root went to position 2.
  EXPECT_EQ(h.v, (std::vector<int>{4, 4, 9}));
}

// ---------------------------------------------------------------------------------------
// PageArena

TEST_F(SegArrayTest, PageArenaBumpsWithinPagesAndReturnsThemAll) {
  // Taken before the arena exists, so the comparison at the end also covers the arena's own first
  // page.
  const long pages_before = test_page_cache_pages_out();
  PageArena* a = page_arena_create(nullptr);
  char* p1 = static_cast<char*>(a->alloc(1, 1));  // 1 byte consumes 8
  char* p2 = static_cast<char*>(a->alloc(1, 8));
  EXPECT_EQ(p2 - p1, 8);
  uintptr_t page = reinterpret_cast<uintptr_t>(p1) & g_heap_page_mask;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) - page, PAGE_ARENA_DATA_OFFSET);
  EXPECT_EQ(page_arena_on_page(reinterpret_cast<void*>(page)), a);
  EXPECT_EQ(a->bytes_left, g_heap_page_size - 24 - 16);

  // Owner-aware allocations near an arena block come from the arena.
  void* near = heap_alloc_with_owner(p1, 2, 40);
  EXPECT_EQ(static_cast<char*>(near), p2 + 8);
  EXPECT_EQ(segarr_max_block(p1), g_heap_oversize_limit);  // no current database

  // Fill several pages; every allocation stays inside its page.
  for (int i = 0; i < 800; ++i) {
    char* p = static_cast<char*>(a->alloc(0, 100));
    uintptr_t pg = reinterpret_cast<uintptr_t>(p) & g_heap_page_mask;
    ASSERT_LE(reinterpret_cast<uintptr_t>(p) + 100, pg + g_heap_page_size);
    ASSERT_GE(reinterpret_cast<uintptr_t>(p) - pg, PAGE_ARENA_DATA_OFFSET);
    std::memset(p, i, 100);
  }
  // Each 100-byte request consumes 104 bytes, so a page holds about 39 and 800 requests need some
  // 21 pages. The bound of 15 leaves room.
  EXPECT_GT(test_page_cache_pages_out(), pages_before + 15);
  EXPECT_GT(a->pages->requested, 15u);

  std::memcpy(p1, "arena", 6);
  char* moved = static_cast<char*>(a->realloc(p1, 6));
  EXPECT_STREQ(moved, "arena");
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave worker threads
  // A whole page can never be served, because the data starts after the page's header.
  EXPECT_DEATH(a->alloc(0, g_heap_page_size), "104001");
  a->destroy_delete();
  EXPECT_EQ(test_page_cache_pages_out(), pages_before);
}

TEST_F(SegArrayTest, ArrayLivingOnAnArenaPageKeepsItsStorageThere) {
  Database* db = test_db_create(500, false);
  test_db_set_current(db);
  PageArena* arena = page_arena_create(nullptr);
  void* place = arena->alloc(1, sizeof(SegArray));
  SegArray* a = new (place) SegArray(0, 4, 0);
  EXPECT_EQ(a->per_chunk, 64u);  // the database's limit: 500 / 4 -> 64
  // 200 elements at 64 per chunk make four chunks, the last with 8 elements, so a table is needed
  // as well.
  segarr_resize(a, 200);
  for (uint32_t i = 0; i < 200; ++i) *segarr_elem4(a, i) = i;
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(*segarr_elem4(a, i), i);
  char** table = static_cast<char**>(a->storage);
  // Masking the table's address gives the start of its page. The page cache owning that page shows
  // that the storage was taken near the array and not from a shared heap.
  EXPECT_TRUE(test_page_cache_owns(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(table) & g_heap_page_mask)));
  a->~SegArray();
  arena->destroy_delete();
  test_db_set_current(nullptr);
  test_db_destroy(db);
}

}  // namespace segarray_test
