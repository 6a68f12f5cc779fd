/*
 * Tests two sets of integers on real heaps: SegBitSet, a bit array of a given length, and
 * NumberSet, a sorted list of blocks that each cover 1024 numbers. Each is first checked against
 * small cases worked by hand, including its inner fields, and then driven with random operations
 * next to a standard container that serves as the model. The generators have constant seeds, so a
 * failing run can be repeated. Bit set lengths reach up to three chunks, so that both the single
 * and the chunked layout are met.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "container_test_support.h"
#include "runtime/bitsets.h"
#include "runtime/heap_tags.h"
#include "test_doubles.h"

namespace bitsets_test {

// Sets live in heap blocks (container_test_support.h). Words come per_chunk_of(4) to a chunk,
// so sets above chunk_bits() bits are chunked.
using BitSetTest = ContainerTest;
// Read once the heaps are set up (not at static initialisation).
uint32_t chunk_bits() { return per_chunk_of(4) * 32; }

// The struct itself is a heap block too, apart from its words. Each set made here has to go
// through free_sets, which frees the words before the struct that points to them.
SegBitSet& new_set() { return *heap_new<SegBitSet>(); }
void free_sets(std::initializer_list<SegBitSet*> sets) {
  for (SegBitSet* s : sets) {
    segbits_free(s);
    heap_delete(s);
  }
}

// Builds a set from explicit words.
void set_words(SegBitSet* s, std::vector<uint32_t> words) {
  // The length is always whole words, so a set of two words has 64 bits and no partly used last
  // word.
  segbits_init(s, static_cast<uint32_t>(words.size() * 32));
  for (uint32_t i = 0; i < words.size(); ++i) *segbits_word(s, i) = words[i];
}

TEST_F(BitSetTest, ResizeKeepsWordsAndZeroesNewOnes) {
  SegBitSet& s = new_set();
  segbits_init(&s, 33);
  EXPECT_EQ(s.word_count, 2u);
  EXPECT_EQ(*segbits_word(&s, 0), 0u);
  EXPECT_EQ(*segbits_word(&s, 1), 0u);
  EXPECT_EQ(heap_block_tag(s.words), HEAP_TAG_SEGMENTS);
  *segbits_word(&s, 1) = 7;
  void* words = s.words;
  // 33 bits already needed two words and 64 still fit in them, so only the bit count may move. The
  // 65th bit then needs a third word, which must come up zero while the 7 in the second survives.
  segbits_resize(&s, 64);
  EXPECT_EQ(s.word_count, 2u);
  EXPECT_EQ(s.words, words);  // nothing else changed
  EXPECT_EQ(s.bit_count, 64u);
  segbits_resize(&s, 65);
  EXPECT_EQ(s.word_count, 3u);
  EXPECT_EQ(*segbits_word(&s, 1), 7u);
  EXPECT_EQ(*segbits_word(&s, 2), 0u);
  segbits_resize(&s, 0);
  EXPECT_EQ(s.words, nullptr);
  free_sets({&s});
}

// Words that the shorter set lacks count as zero: {5} equals {5, 0} but not {5, 1}, whichever of
// the two comes first.
TEST_F(BitSetTest, ComparisonsOverUnequalLengths) {
  SegBitSet &a = new_set(), &b = new_set(), &c = new_set(), &d = new_set(), &e = new_set();
  set_words(&a, {5});
  set_words(&b, {5, 0});
  set_words(&c, {5, 1});
  EXPECT_TRUE(segbits_equal(&a, &b));
  EXPECT_TRUE(segbits_equal(&b, &a));
  EXPECT_FALSE(segbits_equal(&a, &c));
  EXPECT_FALSE(segbits_equal(&c, &a));
  segbits_free(&a);
  segbits_free(&b);
  segbits_free(&c);

  set_words(&a, {3});
  set_words(&b, {7});
  set_words(&c, {3, 1});
  EXPECT_TRUE(segbits_is_subset(&a, &b));
  // The first word, 3, lies within 7, but the extra word 1 has nothing to lie within, so c is no
  // subset of b.
  EXPECT_FALSE(segbits_is_subset(&c, &b));
  EXPECT_TRUE(segbits_is_subset(&b, &b));

  set_words(&d, {0x0F, 0xFF});
  set_words(&e, {0xFF});
  EXPECT_EQ(segbits_count_common(&d, &e), 4u);  // the second word has no partner
  // In the first word 0x0F minus 0xFF leaves nothing, and the unmatched 0xFF adds all its 8 bits.
  // The other way round, 0xFF minus 0x0F leaves the 4 bits of 0xF0.
  EXPECT_EQ(segbits_count_minus(&d, &e), 8u);
  EXPECT_EQ(segbits_count_minus(&e, &d), 4u);
  EXPECT_TRUE(segbits_intersects(&d, &e));
  EXPECT_FALSE(segbits_is_empty(&d));
  segbits_union(&e, &d);  // e grows to two words
  EXPECT_EQ(e.word_count, 2u);
  EXPECT_EQ(*segbits_word(&e, 1), 0xFFu);
  // The union left the first word at 0xFF; taking away the 3 in a gives 0xFC.
  segbits_subtract(&e, &a);
  EXPECT_EQ(*segbits_word(&e, 0), 0xFCu);
  segbits_clear(&e);
  EXPECT_TRUE(segbits_is_empty(&e));
  free_sets({&a, &b, &c, &d, &e});
}

using Model = std::vector<bool>;

// A fatal assertion only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void expect_same(const SegBitSet& s, const Model& m) {
  ASSERT_EQ(s.bit_count, m.size());
  for (uint32_t b = 0; b < m.size(); ++b) ASSERT_EQ(segbits_test(&s, b), m[b]) << b;
}

uint32_t model_count(const Model& m) {
  uint32_t n = 0;
  for (bool x : m) n += x;
  return n;
}

// Words beyond a set's bit count that resizes leave behind are part of the model: a model
// keeps whole words.
Model padded(const Model& m) {
  Model p = m;
  // Rounds up to whole words: 33 bits become 64, and 64 stay 64.
  p.resize((m.size() + 31) / 32 * 32, false);
  return p;
}

TEST_F(BitSetTest, RandomOperationsMatchVectorOfBool) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    SegBitSet &a = new_set(), &b = new_set();
    // A length of zero is possible, which is why the loop below tests na and nb before using them
    // as a divisor.
    uint32_t na = rng() % (3 * chunk_bits()), nb = rng() % (3 * chunk_bits());
    segbits_init(&a, na);
    segbits_init(&b, nb);
    Model ma(na), mb(nb);
    for (int i = 0; i < 400; ++i) {
      if (na) {
        uint32_t x = rng() % na;
        segbits_set(&a, x);
        ma[x] = true;
      }
      if (nb) {
        uint32_t y = rng() % nb;
        segbits_set(&b, y);
        mb[y] = true;
      }
    }
    // More bits than one chunk holds must have switched the set to the chunked layout.
    if (na > chunk_bits()) {
      ASSERT_EQ(a.single, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(a, ma));
    ASSERT_EQ(segbits_count(&a), model_count(ma));

    size_t shared = std::min(padded(ma).size(), padded(mb).size());
    Model pa = padded(ma), pb = padded(mb);
    uint32_t common = 0, minus = 0;
    bool subset = true, equal = true;
    // Works out the expected answers one bit at a time. Past its own end a set reads as false, so
    // the longer set's extra bits count towards minus and can break subset and equal, but never
    // add to common.
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
      bool x = i < pa.size() && pa[i], y = i < pb.size() && pb[i];
      if (i < shared) common += x && y;
      minus += x && !y;
      if (x && !y) subset = false;
      if (x != y) equal = false;
    }
    EXPECT_EQ(segbits_count_common(&a, &b), common);
    EXPECT_EQ(segbits_count_minus(&a, &b), minus);
    EXPECT_EQ(segbits_intersects(&a, &b), common > 0);
    EXPECT_EQ(segbits_is_subset(&a, &b), subset);
    EXPECT_EQ(segbits_equal(&a, &b), equal);

    SegBitSet& u = new_set();
    // Starting from an empty set shows that the copy also takes over the length, since expect_same
    // compares bit counts first.
    segbits_init(&u, 0);
    segbits_copy(&u, &a);
    ASSERT_NO_FATAL_FAILURE(expect_same(u, ma));
    EXPECT_TRUE(segbits_equal(&u, &a));
    segbits_union(&u, &b);
    Model mu = ma;
    // A union takes the longer of the two lengths, whereas the subtraction further down leaves the
    // length as it is.
    if (mb.size() > mu.size()) mu.resize(mb.size());
    for (size_t i = 0; i < std::min(mb.size(), mu.size()); ++i) mu[i] = mu[i] || mb[i];
    ASSERT_NO_FATAL_FAILURE(expect_same(u, mu));
    EXPECT_TRUE(segbits_is_subset(&a, &u));
    segbits_subtract(&u, &b);
    for (size_t i = 0; i < std::min(mb.size(), mu.size()); ++i) mu[i] = mu[i] && !mb[i];
    ASSERT_NO_FATAL_FAILURE(expect_same(u, mu));
    EXPECT_FALSE(segbits_intersects(&u, &b));

    // Resizing across the single/chunked boundary keeps every bit below both sizes.
    uint32_t n2 = rng() % (3 * chunk_bits());
    segbits_resize(&a, n2);
    Model m2 = padded(ma);
    // Bits gained by growing must read as zero, and bits cut off by shrinking drop out of the
    // model.
    m2.resize((n2 + 31) / 32 * 32, false);
    m2.resize(n2);
    ASSERT_NO_FATAL_FAILURE(expect_same(a, m2));
    free_sets({&a, &b, &u});
  }
}

TEST_F(BitSetTest, SetBeyondTheLargestChunkTableIsAnInternalError) {
  SegBitSet& s = new_set();
  segbits_init(&s, 0);
  // A chunk table of one block: L / 8 chunks of chunk_bits() bits.
  const uint32_t largest = g_heap_oversize_limit / 8 * chunk_bits();
  segbits_resize(&s, largest);
  EXPECT_EQ(s.word_count, largest / 32);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave worker threads
  // One bit more needs a further chunk, for which the table has no entry. The process must end
  // with this number in its error output.
  EXPECT_DEATH(segbits_resize(&s, largest + 1), "104100");
  free_sets({&s});
}

// ---------------------------------------------------------------------------------------
// NumberSet

std::vector<uint32_t> members(const NumberSet& s) {
  // The iterator is initialised, tested, read and advanced in this order, and freed even when the
  // set was empty. Numbers come out ascending, which lets callers compare the result directly with
  // sorted lists.
  std::vector<uint32_t> out;
  NumberSetIterator it;
  for (numset_iter_init(&it, &s); !numset_iter_done(&it); numset_iter_next(&it)) {
    out.push_back(numset_iter_current(&it));
  }
  numset_iter_free(&it);
  return out;
}

size_t block_count(const NumberSet& s) {
  size_t n = 0;
  for (NumberBlock* b = s.first; b != nullptr; b = b->next) ++n;
  return n;
}

TEST_F(BitSetTest, NumberSetBlocksAndIteration) {
  NumberSet s;
  numset_init(&s);
  EXPECT_TRUE(members(s).empty());
  // 1023 is the last number of the first block and 1024 the first of the second. Adding the larger
  // one first shows that a new block is linked in by position and not at the end.
  numset_add(&s, 1024);
  numset_add(&s, 1023);
  EXPECT_EQ(block_count(s), 2u);
  EXPECT_EQ(s.first->first, 0u);
  EXPECT_EQ(s.first->last, 1023u);
  EXPECT_EQ(s.first->next->first, 1024u);
  EXPECT_EQ(members(s), (std::vector<uint32_t>{1023, 1024}));

  numset_remove(&s, 1023);  // the block stays, empty, and iteration skips it
  EXPECT_EQ(block_count(s), 2u);
  EXPECT_EQ(s.first->count, 0u);
  // An emptied block has its low word above its high word, so the range of words to look at is
  // empty.
  EXPECT_EQ(s.first->low_word, 32u);
  EXPECT_EQ(s.first->high_word, 0u);
  EXPECT_EQ(members(s), (std::vector<uint32_t>{1024}));

  numset_add(&s, 1024);  // already a member: counts stay exact
  EXPECT_EQ(s.count, 1u);
  numset_remove(&s, 5);  // no member
  EXPECT_EQ(s.count, 1u);
  numset_remove(&s, 1024);
  EXPECT_EQ(s.count, 0u);
  EXPECT_TRUE(members(s).empty());
  // The largest 32-bit number: iteration has to end after it although no higher number exists.
  numset_add(&s, 0xFFFFFFFFu);
  EXPECT_EQ(members(s), (std::vector<uint32_t>{0xFFFFFFFFu}));
  numset_clear(&s);
  EXPECT_EQ(s.first, nullptr);
}

TEST_F(BitSetTest, NumberSetLowAndHighWordsFollowRemovals) {
  NumberSet s;
  numset_init(&s);
  // At 32 numbers to a word these fall in words 1, 3, 21 and 31. Removing 40 moves the low end
  // from 1 to 3, and removing 1000 moves the high end from 31 to 21.
  for (uint32_t x : {40u, 100u, 700u, 1000u}) numset_add(&s, x);
  NumberBlock* b = s.first;
  EXPECT_EQ(b->low_word, 1u);
  EXPECT_EQ(b->high_word, 31u);
  numset_remove(&s, 40);
  EXPECT_EQ(b->low_word, 3u);
  numset_remove(&s, 1000);
  EXPECT_EQ(b->high_word, 21u);
  EXPECT_EQ(members(s), (std::vector<uint32_t>{100, 700}));
  numset_clear(&s);
}

TEST_F(BitSetTest, NumberSetRandomOperationsMatchStdSet) {
  NumberSet s;
  numset_init(&s);
  std::set<uint32_t> model;
  std::mt19937 rng(77);
  for (int step = 0; step < 30000; ++step) {
    // Clustered numbers with the odd far one, so blocks fill and empty.
    uint32_t x = rng() % 8 == 0 ? rng() : rng() % 20000;
    // Two steps in three add, so the set keeps growing while removals still hit members among the
    // clustered numbers.
    if (rng() % 3 != 0) {
      numset_add(&s, x);
      model.insert(x);
    } else {
      numset_remove(&s, x);
      model.erase(x);
    }
    ASSERT_EQ(s.count, model.size());
    ASSERT_EQ(numset_contains(&s, x), model.count(x) == 1);
    // Listing every member is slow, so the full comparison runs at every 3000th step; count and
    // membership are checked at each one.
    if (step % 3000 == 0) {
      ASSERT_EQ(members(s), std::vector<uint32_t>(model.begin(), model.end()));
    }
  }
  ASSERT_EQ(members(s), std::vector<uint32_t>(model.begin(), model.end()));
  uint32_t prev_first = 0;
  for (NumberBlock* b = s.first; b != nullptr; b = b->next) {  // sorted, aligned blocks
    ASSERT_EQ(b->first % 1024, 0u);
    if (b != s.first) {
      ASSERT_GT(b->first, prev_first);
    }
    prev_first = b->first;
  }
  numset_clear(&s);
}

}  // namespace bitsets_test
