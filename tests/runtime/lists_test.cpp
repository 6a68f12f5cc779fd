/*
 * Checks the runtime's containers: two kinds of linked ring, a hash table with caller-owned keys,
 * a table that hands out the lowest free id, and a 2-3 tree. Small cases pin exact results, while
 * long random runs with fixed seeds do the same operations on a standard container and compare the
 * answers. Allocation failures are switched on just before a call and off right after it, to show
 * that a refused insertion leaves the structure as it was. The last tree test also rebuilds the
 * global character class table, which its text comparisons depend on.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/lists.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "runtime/ordered_map.h"
#include "runtime/strings_paths.h"

namespace lists_test {

namespace {

// ---------------------------------------------------------------------------------------
// Lists

struct Item : ListNode {
  explicit Item(int v) : value(v) {}
  int value;
};

// The head carries no value and is no Item, so it must not be cast; the loop stops when the ring
// leads back to it.
std::vector<int> values_of(ListNode* head) {
  std::vector<int> out;
  for (ListNode* n = head->next; n != head; n = n->next) out.push_back(static_cast<Item*>(n)->value);
  return out;
}

TEST(ListNode, LinkUnlinkAndDestructorUnlinks) {
  ListNode head;
  EXPECT_TRUE(list_is_empty(&head));
  Item a(1), b(2);
  {
    Item c(3);
    list_insert_before(&head, &a);
    list_insert_before(&head, &b);
    list_insert_after(&head, &c);
    EXPECT_EQ(values_of(&head), (std::vector<int>{3, 1, 2}));
  }  // c's destructor unlinks it
  EXPECT_EQ(values_of(&head), (std::vector<int>{1, 2}));
  EXPECT_EQ(list_node_unlink(&b), &a);  // the former predecessor
  EXPECT_FALSE(b.is_linked());
  EXPECT_EQ(list_node_unlink(&b), &b);  // unlinking a free node is harmless
  EXPECT_EQ(values_of(&head), (std::vector<int>{1}));
  list_node_unlink(&a);
  EXPECT_TRUE(list_is_empty(&head));
}

TEST(PlainLink, PopBackAndInsertAfter) {
  PlainLink head, x, y, z;
  // A ListNode head is an empty ring once constructed, but a PlainLink head has to be set up by
  // this call before use.
  dlist_head_init(&head);
  EXPECT_EQ(dlist_pop_back(&head), nullptr);
  dlist_insert_after(&head, &x);   // head x
  dlist_insert_after(&x, &z);      // head x z
  dlist_insert_after(&x, &y);      // head x y z
  EXPECT_EQ(dlist_pop_back(&head), &z);
  dlist_unlink(&x);
  EXPECT_EQ(head.next, &y);
  EXPECT_EQ(dlist_pop_back(&head), &y);
  EXPECT_TRUE(dlist_is_empty(&head));
}

// ---------------------------------------------------------------------------------------
// Hash table

struct IntKey final : HashKey {
  // The key reduces its value itself, so buckets has to equal the size of the table it goes into:
  // 10 in a table of 7 gives bucket 3.
  IntKey(uint32_t v, uint16_t buckets) : value(v), buckets(buckets) {}
  uint16_t hash() const override { return static_cast<uint16_t>(value % buckets); }
  uint32_t value;
  uint16_t buckets;
};

// A key whose hash ignores the table size, to check the clamp to the last bucket.
struct WildKey final : HashKey {
  explicit WildKey(uint32_t v) : value(v) {}
  uint16_t hash() const override { return static_cast<uint16_t>(value); }
  uint32_t value;
};

// The casts are unchecked, so one table may hold keys of type K and no other. Comparing values
// instead of addresses lets a temporary key find an entry stored under another object.
template <class K>
struct IntTable : HashTable {
  explicit IntTable(uint16_t n) : HashTable(n) {}
  bool keys_equal(const HashKey* a, const HashKey* b) const override {
    return static_cast<const K*>(a)->value == static_cast<const K*>(b)->value;
  }
};

// A slot is non-null while its bucket has a head, so this also shows whether removing the last
// entry gave the head back.
uint32_t non_empty_buckets(const HashTable& t) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < t.bucket_count; ++i) n += t.buckets[i] != nullptr;
  return n;
}

TEST(HashTable, PutTwiceReplacesAndKeepsOneEntry) {
  IntTable<IntKey> t(7);
  IntKey k1(10, 7), k2(10, 7);
  ASSERT_TRUE(hash_table_put(&t, &k1, 1));
  ASSERT_TRUE(hash_table_put(&t, &k2, 2));
  EXPECT_EQ(t.entry_count, 1u);
  HashKey* stored = nullptr;
  EXPECT_EQ(hash_table_get_entry(&t, &k2, &stored), 2u);
  EXPECT_EQ(stored, &k1);  // the second key object was not stored
  // The keys here are stack objects, so removal must drop the entry without freeing the key. A
  // caller that allocates keys stays responsible for deleting them.
  EXPECT_TRUE(hash_table_remove(&t, &k1));
  EXPECT_EQ(hash_table_get_entry(&t, &k1, &stored), 0u);
  EXPECT_EQ(stored, nullptr);
  EXPECT_FALSE(hash_table_remove(&t, &k1));
}

TEST(HashTable, BucketHeadsExistOnlyForNonEmptyBucketsAndIterationSkipsThem) {
  IntTable<IntKey> t(5);
  HashIterator it;
  hash_iter_init(&it, &t);
  EXPECT_FALSE(hash_iter_first(&it));  // empty table: nothing at once
  EXPECT_EQ(hash_iter_key(&it), nullptr);
  EXPECT_EQ(hash_iter_value(&it), 0u);

  // 1 % 5 and 6 % 5 are both 1, while 3 gets a bucket of its own, so three entries need two bucket
  // heads.
  IntKey a(1, 5), b(6, 5), c(3, 5);  // a and b share bucket 1
  hash_table_put(&t, &a, 100);
  hash_table_put(&t, &b, 600);
  hash_table_put(&t, &c, 300);
  EXPECT_EQ(non_empty_buckets(t), 2u);
  // Bucket order, newest first within a bucket.
  std::vector<uintptr_t> seen;
  // hash_iter_first starts over each time, so one iterator serves for several passes with changes
  // to the table between them.
  for (bool ok = hash_iter_first(&it); ok; ok = hash_iter_next(&it)) seen.push_back(hash_iter_value(&it));
  EXPECT_EQ(seen, (std::vector<uintptr_t>{600, 100, 300}));
  EXPECT_EQ(hash_iter_key(&it), nullptr);

  hash_table_remove(&t, &c);  // last entry of bucket 3: its head goes
  EXPECT_EQ(t.buckets[3], nullptr);
  seen.clear();
  for (bool ok = hash_iter_first(&it); ok; ok = hash_iter_next(&it)) seen.push_back(hash_iter_value(&it));
  EXPECT_EQ(seen, (std::vector<uintptr_t>{600, 100}));
  hash_iter_destroy(&it);
  // The keys were declared after t and are destroyed before it, so their entries are taken out
  // while the keys still exist.
  hash_table_remove(&t, &a);
  hash_table_remove(&t, &b);
  EXPECT_EQ(non_empty_buckets(t), 0u);
}

TEST(HashTable, HashAboveLastBucketSelectsLastBucket) {
  IntTable<WildKey> t(4);
  // 1000 lies beyond the last index 3 and is put there, where the key 3 belongs anyway. Both share
  // the bucket and are told apart by keys_equal.
  WildKey big(1000), three(3);
  hash_table_put(&t, &big, 1);
  hash_table_put(&t, &three, 2);
  EXPECT_NE(t.buckets[3], nullptr);
  EXPECT_EQ(non_empty_buckets(t), 1u);
  EXPECT_EQ(hash_table_get(&t, &big), 1u);
  EXPECT_EQ(hash_table_get(&t, &three), 2u);
  hash_table_remove(&t, &big);
  hash_table_remove(&t, &three);
}

TEST(HashTable, FailedAllocationsLeaveTheTableUnchanged) {
  IntTable<IntKey> t(3);
  // 4 % 3 falls into bucket 1 beside a, so that put needs an entry but no head; 2 % 3 picks an
  // empty bucket, which needs a head too.
  IntKey a(1, 3), b(4, 3), c(2, 3);
  ASSERT_TRUE(hash_table_put(&t, &a, 1));
  test_mem_fail_allocations(2);  // the entry and its retry
  EXPECT_FALSE(hash_table_put(&t, &b, 2));
  test_mem_fail_allocations(0);
  EXPECT_EQ(t.entry_count, 1u);
  EXPECT_EQ(hash_table_get(&t, &b), 0u);
  test_mem_fail_allocations(2);  // the bucket head of an empty bucket
  EXPECT_FALSE(hash_table_put(&t, &c, 3));
  test_mem_fail_allocations(0);
  EXPECT_EQ(t.buckets[2], nullptr);
  EXPECT_EQ(t.entry_count, 1u);
  hash_table_remove(&t, &a);

  test_mem_fail_allocations(2);  // the bucket array itself
  // The constructor cannot return an error, so a bucket count of 0 marks the failure. There is
  // then no last bucket to fall back on, and put, get and iteration must answer false, 0 and
  // false.
  IntTable<IntKey> broken(9);
  test_mem_fail_allocations(0);
  EXPECT_EQ(broken.bucket_count, 0);
  IntKey d(5, 9);
  EXPECT_FALSE(hash_table_put(&broken, &d, 1));
  EXPECT_EQ(hash_table_get(&broken, &d), 0u);
  HashIterator it;
  hash_iter_init(&it, &broken);
  EXPECT_FALSE(hash_iter_first(&it));
}

TEST(HashTable, RandomOperationsMatchUnorderedMap) {
  constexpr uint16_t kBuckets = 13;
  IntTable<IntKey> t(kBuckets);
  std::unordered_map<uint32_t, uintptr_t> model;
  std::map<uint32_t, IntKey*> keys;  // the stored key objects, owned by the test
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; ++step) {
    // 200 possible keys in 13 buckets give long chains and frequent repeats, so replacing and
    // removing inside a chain are exercised.
    uint32_t k = rng() % 200;
    int op = rng() % 4;
    IntKey probe(k, kBuckets);
    if (op <= 1) {
      uintptr_t v = rng();
      IntKey* key = new IntKey(k, kBuckets);
      ASSERT_TRUE(hash_table_put(&t, key, v));
      HashKey* stored = nullptr;
      hash_table_get_entry(&t, key, &stored);
      // When the key was already present, the table keeps its old key object and the new one still
      // belongs to the test. Deleting the wrong one would leave a dangling pointer in the table.
      if (stored != key) delete key;
      else keys[k] = key;
      model[k] = v;
    } else if (op == 2) {
      HashKey* stored = nullptr;
      // hash_table_remove answers just true or false, so the stored key has to be fetched first or
      // it could not be deleted.
      uintptr_t v = hash_table_get_entry(&t, &probe, &stored);
      bool removed = hash_table_remove(&t, &probe);
      ASSERT_EQ(removed, model.count(k) == 1);
      if (removed) {
        ASSERT_EQ(v, model[k]);
        delete static_cast<IntKey*>(stored);
        keys.erase(k);
        model.erase(k);
      }
    } else {
      auto m = model.find(k);
      ASSERT_EQ(hash_table_get(&t, &probe), m == model.end() ? 0 : m->second);
    }
    ASSERT_EQ(t.entry_count, model.size());
  }
  // Iteration visits every entry exactly once, in bucket order.
  std::unordered_map<uint32_t, uintptr_t> seen;
  HashIterator it;
  hash_iter_init(&it, &t);
  uint16_t last_bucket = 0;
  for (bool ok = hash_iter_first(&it); ok; ok = hash_iter_next(&it)) {
    ASSERT_GE(it.bucket, last_bucket);
    last_bucket = it.bucket;
    uint32_t k = static_cast<IntKey*>(hash_iter_key(&it))->value;
    // emplace reports false for a key already seen, which catches an entry visited twice; the
    // comparison with model catches a missed one.
    ASSERT_TRUE(seen.emplace(k, hash_iter_value(&it)).second);
  }
  EXPECT_EQ(seen, model);
  // The entry goes before its key object, because removal still compares the stored key.
  for (auto& [k, key] : keys) {
    hash_table_remove(&t, key);
    delete key;
  }
  EXPECT_EQ(t.entry_count, 0u);
  EXPECT_EQ(non_empty_buckets(t), 0u);
}

// ---------------------------------------------------------------------------------------
// Id table

void* test_alloc(size_t n) { return mem_alloc(n); }
// Passes on the answer of mem_free, which idtab_release returns for entries in their own
// allocation; the exhaustion test expects 0 there.
void* test_free(void* p) { return mem_free(p); }

TEST(IdTable, LowestFreeIdIsReusedFirst) {
  // The second argument is the highest index and not a count: ids run from 100 to 400, so 401
  // below has no slot.
  IdTable* t = idtab_create(100, 300, 4, test_alloc, test_free);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->block_count, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idtab_allocate(t), 100 + i);
  *static_cast<uint32_t*>(idtab_get(t, 103)) = 0xDEADBEEF;
  EXPECT_EQ(idtab_release(t, 103), 0xDEADBEEFu);  // answers the inline value
  EXPECT_EQ(idtab_release(t, 101), 0u);
  EXPECT_EQ(idtab_release(t, 101), 0u);  // a second release is ignored
  EXPECT_EQ(idtab_find(t, 101), nullptr);
  EXPECT_NE(idtab_get(t, 101), nullptr);  // the slot exists, free or not
  // 101 and 103 are free at this point, so they come back in that order, although 103 was released
  // first; then 105 follows the used 104.
  EXPECT_EQ(idtab_allocate(t), 101);
  EXPECT_EQ(idtab_allocate(t), 103);
  EXPECT_EQ(idtab_allocate(t), 105);
  EXPECT_EQ(idtab_get(t, 100 + 301), nullptr);  // above the highest index
  idtab_destroy(t);
}

// A 4-byte entry lives in the slot itself, so its value must not decide whether the id counts as
// used.
TEST(IdTable, InlineValuesThatLookLikeFreeMarkersStayUsed) {
  IdTable* t = idtab_create(0, 10, 4, test_alloc, test_free);
  uint16_t id = idtab_allocate(t);
  *static_cast<uint32_t*>(idtab_get(t, id)) = 0xFFFF0001u;
  EXPECT_NE(idtab_find(t, id), nullptr);
  EXPECT_EQ(idtab_allocate(t), 1);  // the free list was not disturbed
  idtab_destroy(t);
}

TEST(IdTable, ExhaustionAndSeparateEntries) {
  IdTable* t = idtab_create(5, 129, 24, test_alloc, test_free);  // two blocks, 130 ids
  std::vector<uint16_t> ids;
  for (int i = 0; i < 130; ++i) {
    uint16_t id = idtab_allocate(t);
    ASSERT_NE(id, IDTAB_NONE);
    ASSERT_EQ(id, i + 5);
    char* e = static_cast<char*>(idtab_find(t, id));
    ASSERT_NE(e, nullptr);
    // Writing the last of the 24 bytes of each entry shows an overlap: the check of index 77 after
    // the loop would find another number.
    e[23] = static_cast<char>(i);
    ids.push_back(id);
  }
  EXPECT_EQ(idtab_allocate(t), IDTAB_NONE);
  EXPECT_EQ(static_cast<char*>(idtab_get(t, ids[77]))[23], 77);
  EXPECT_EQ(idtab_release(t, ids[77]), 0u);  // the free routine's answer
  // Entries of this size are allocated one by one, so after a release there is nothing to point
  // at, unlike the inline slots of the first test.
  EXPECT_EQ(idtab_get(t, ids[77]), nullptr);
  EXPECT_EQ(idtab_allocate(t), ids[77]);
  idtab_destroy(t);  // frees the used entries (checked by the ASan build)
}

TEST(IdTable, RandomOperationsMatchSetOfFreeIds) {
  IdTable* t = idtab_create(1, 1000, 4, test_alloc, test_free);
  std::set<uint16_t> used;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // About two steps in three allocate, so the set grows by roughly a third of an id per step and
    // fills all 1001 ids well before step 20000.
    if (rng() % 3 != 0 || used.empty()) {
      // Finds the lowest unused id the slow way, as the answer the table must give. Ids run from 1
      // to 1001, so an expected 1002 means that the table is full.
      uint16_t expect = 1;
      while (used.count(expect)) ++expect;
      uint16_t id = idtab_allocate(t);
      if (expect > 1001) {
        ASSERT_EQ(id, IDTAB_NONE);
      } else {
        ASSERT_EQ(id, expect);
        *static_cast<uint32_t*>(idtab_get(t, id)) = id * 3u;
        used.insert(id);
      }
    } else {
      auto it = used.begin();
      std::advance(it, rng() % used.size());
      ASSERT_EQ(idtab_release(t, *it), *it * 3u);
      used.erase(it);
    }
  }
  idtab_destroy(t);
}

// ---------------------------------------------------------------------------------------
// 2-3 tree

// Checks the tree's shape: keys ordered, every leaf at one depth, counts within 1..2.
void check_node(const TwoThreeTree& t, const TreeNode* n, int depth, int& leaf_depth,
                const uintptr_t* lo, const uintptr_t* hi, size_t& count) {
  ASSERT_GE(n->key_count, 1u);
  ASSERT_LE(n->key_count, 2u);
  // lo and hi are exclusive bounds handed down from the ancestors, null where there is none. They
  // catch a key that is in order within its node but stands in the wrong subtree.
  for (uint32_t i = 0; i < n->key_count; ++i) {
    if (lo) { ASSERT_GT(tree23_compare(t.compare_kind, n->keys[i], *lo), 0); }
    if (hi) { ASSERT_LT(tree23_compare(t.compare_kind, n->keys[i], *hi), 0); }
    if (i > 0) { ASSERT_LT(tree23_compare(t.compare_kind, n->keys[i - 1], n->keys[i]), 0); }
  }
  count += n->key_count;
  // A null first child marks a leaf, so the other two must be null as well. The first leaf reached
  // sets leaf_depth, and later ones have to match it.
  if (n->children[0] == nullptr) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(n->children[i], nullptr);
    if (leaf_depth < 0) leaf_depth = depth;
    ASSERT_EQ(depth, leaf_depth);
    return;
  }
  // A node with n keys has n + 1 children. With keys 10 and 20, child 1 gets the bounds 10 and 20,
  // while the outer children inherit lo or hi on their open side.
  for (uint32_t i = 0; i <= n->key_count; ++i) {
    ASSERT_NE(n->children[i], nullptr);
    const uintptr_t* clo = i == 0 ? lo : &n->keys[i - 1];
    const uintptr_t* chi = i == n->key_count ? hi : &n->keys[i];
    check_node(t, n->children[i], depth + 1, leaf_depth, clo, chi, count);
  }
  if (n->key_count == 1) { ASSERT_EQ(n->children[2], nullptr); }
}

// Compares the keys met on the walk and the tree's own size with the caller's number. A fatal
// assertion leaves just the function it stands in, so callers that must stop too wrap this call in
// ASSERT_NO_FATAL_FAILURE.
void check_tree(const TwoThreeTree& t, size_t expected) {
  size_t count = 0;
  int leaf_depth = -1;
  if (t.root != nullptr) check_node(t, t.root, 0, leaf_depth, nullptr, nullptr, count);
  ASSERT_EQ(count, expected);
  ASSERT_EQ(t.size, expected);
}

TEST(TwoThreeTree, ThreeKeysMakeARootWithTwoLeaves) {
  TwoThreeTree* t = tree23_create(TREE_KEYS_UNSIGNED);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->insert(1, 10));
  EXPECT_TRUE(t->insert(2, 20));
  // Two keys fill the root; the third splits it, and the middle key 2 moves up over the leaves 1
  // and 3.
  EXPECT_TRUE(t->insert(3, 30));
  ASSERT_NE(t->root, nullptr);
  EXPECT_EQ(t->root->key_count, 1u);
  EXPECT_EQ(t->root->keys[0], 2u);
  EXPECT_EQ(t->root->children[0]->keys[0], 1u);
  EXPECT_EQ(t->root->children[1]->keys[0], 3u);
  EXPECT_FALSE(t->insert(2, 99));
  EXPECT_EQ(t->status, TREE_DUPLICATE_KEY);
  EXPECT_EQ(t->find(2), 20u);
  EXPECT_TRUE(t->insert_or_replace(2, 99));
  EXPECT_EQ(t->find(2), 99u);
  // The flag has to be 0 again after the call, so that a later plain insert still refuses
  // duplicates.
  EXPECT_EQ(t->replace, 0u);
  // find answers 0 for an absent key, which could also be a stored value, so the status tells the
  // two apart.
  EXPECT_EQ(t->find(7), 0u);
  EXPECT_EQ(t->status, TREE_KEY_NOT_FOUND);
  EXPECT_FALSE(t->remove(7));
  EXPECT_EQ(t->status, TREE_KEY_NOT_FOUND);
  tree23_destroy(t);
  EXPECT_EQ(tree23_create(9), nullptr);
}

TEST(TwoThreeTree, RemovingEveryKeyInAnyOrderLeavesAnEmptyTree) {
  for (uint32_t seed = 0; seed < 20; ++seed) {
    TwoThreeTree t(TREE_KEYS_UNSIGNED);
    std::vector<uintptr_t> keys(200);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = i * 7 + 1;
    std::mt19937 rng(seed);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uintptr_t k : keys) ASSERT_TRUE(t.insert(k, k * 2));
    check_tree(t, keys.size());
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(t.remove(keys[i]));
      // The shape is checked after every removal, so a wrong borrow or merge shows at the step
      // that caused it.
      ASSERT_NO_FATAL_FAILURE(check_tree(t, keys.size() - i - 1));
    }
    EXPECT_EQ(t.root, nullptr);
    EXPECT_TRUE(t.insert(5, 6));  // a new root
    EXPECT_EQ(t.root->keys[0], 5u);
  }
}

TEST(TwoThreeTree, RandomOperationsMatchStdMap) {
  TwoThreeTree t(TREE_KEYS_UNSIGNED);
  std::map<uintptr_t, uintptr_t> model;
  std::mt19937 rng(1234);
  for (int step = 0; step < 30000; ++step) {
    uintptr_t k = rng() % 500;
    // Setting the lowest bit keeps stored values from being 0, so a 0 from find can mean nothing
    // but an absent key.
    uintptr_t v = rng() | 1;
    switch (rng() % 5) {
      case 0:
      case 1: {
        bool added = t.insert(k, v);
        ASSERT_EQ(added, model.count(k) == 0);
        if (added) model[k] = v;
        else ASSERT_EQ(t.status, TREE_DUPLICATE_KEY);
        break;
      }
      case 2:
        ASSERT_TRUE(t.insert_or_replace(k, v));
        model[k] = v;
        break;
      case 3:
        ASSERT_EQ(t.remove(k), model.erase(k) == 1);
        break;
      default: {
        auto m = model.find(k);
        ASSERT_EQ(t.find(k), m == model.end() ? 0 : m->second);
      }
    }
    if (step % 1000 == 0) { ASSERT_NO_FATAL_FAILURE(check_tree(t, model.size())); }
  }
  std::vector<std::pair<uintptr_t, uintptr_t>> walked;
  // A lambda without captures converts to a plain function pointer, so the vector travels through
  // arg. std::map iterates in ascending order, so the comparison below checks the order of the
  // walk too.
  t.walk([](uintptr_t k, uintptr_t v, void* arg) {
    static_cast<std::vector<std::pair<uintptr_t, uintptr_t>>*>(arg)->emplace_back(k, v);
    return true;
  }, &walked);
  EXPECT_EQ(walked, (std::vector<std::pair<uintptr_t, uintptr_t>>(model.begin(), model.end())));
}

TEST(TwoThreeTree, FailedSplitLeavesTheTreeUnchanged) {
  TwoThreeTree t(TREE_KEYS_UNSIGNED);
  std::map<uintptr_t, uintptr_t> model;
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    uintptr_t k = rng() % 100000;
    if (t.insert(k, k + 1)) model[k] = k + 1;
  }
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    uintptr_t k = rng() % 100000;
    // A key already present would be refused as a duplicate and not for lack of memory, so it is
    // skipped.
    if (model.count(k)) continue;
    test_mem_fail_allocations(2);  // one node allocation (and its retry) fails
    bool added = t.insert(k, k + 1);
    test_mem_fail_allocations(0);
    if (added) {
      model[k] = k + 1;  // no split was needed: nothing was allocated
    } else {
      ASSERT_EQ(t.status, TREE_OUT_OF_MEMORY);
      // A split that runs out of memory must not leave the key half inserted; the shape check
      // below covers the nodes around it.
      ASSERT_EQ(t.find(k), 0u);
      ++refused;
    }
    ASSERT_NO_FATAL_FAILURE(check_tree(t, model.size()));
  }
  // Makes sure that the failing path was really taken; if no insertion needed a split, the loop
  // would prove nothing.
  EXPECT_GT(refused, 100);
  for (auto& [k, v] : model) ASSERT_EQ(t.find(k), v);
  test_mem_fail_allocations(2);
  TwoThreeTree empty(TREE_KEYS_UNSIGNED);
  EXPECT_FALSE(empty.insert(1, 1));  // even the first root
  test_mem_fail_allocations(0);
  EXPECT_EQ(empty.status, TREE_OUT_OF_MEMORY);
  EXPECT_EQ(empty.root, nullptr);
}

TEST(TwoThreeTree, TextKeysCompareByKind) {
  struct Case {
    const char* a;
    const char* b;
    int nocase;  // sign of the case-insensitive comparison
    int bytes;   // sign of the byte-wise comparison
  };
  // The literals are split after \x81 because a hex escape takes in all hex digits that follow,
  // and both 'A' and 'a' are hex digits.
  const Case cases[] = {
      {"abc", "ABC", 0, 1},
      {"abc", "abd", -1, -1},
      {"Zeta", "alpha", 1, -1},
      {"ab", "abc", -1, -1},
      {"", "", 0, 0},
      // 0x81 is a Shift_JIS lead byte: its trail byte 'A' is not folded, so the two
      // characters differ.
      {"\x81" "A", "\x81" "a", -1, -1},
      {"x\x81" "Ay", "X\x81" "Ay", 0, 1},
  };
  // The case-insensitive comparison finds lead bytes through this global table, so it must be
  // built for the encoding of the test strings first. It is set to UTF-8 again further down.
  ASSERT_TRUE(mbcs_build_class_table_for(&g_mbcs_class_table, "SHIFT_JIS"));
  for (const Case& c : cases) {
    // Just the sign of a comparison is compared, so the size of the result does not matter.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(tree23_compare(TREE_KEYS_TEXT_NOCASE, reinterpret_cast<uintptr_t>(c.a),
                                  reinterpret_cast<uintptr_t>(c.b))), c.nocase) << c.a << " " << c.b;
    EXPECT_EQ(sign(tree23_compare(TREE_KEYS_TEXT_BYTES, reinterpret_cast<uintptr_t>(c.a),
                                  reinterpret_cast<uintptr_t>(c.b))), c.bytes) << c.a << " " << c.b;
  }
  ASSERT_TRUE(mbcs_build_class_table_for(&g_mbcs_class_table, "UTF-8"));
  TwoThreeTree t(TREE_KEYS_TEXT_NOCASE);
  std::string names[] = {"Orders", "customers", "LineItem", "part"};
  // The key is the address of the text, so names must stay unchanged while the tree is used. The
  // value is the length, which is why looking up "ORDERS" gives 6.
  for (auto& n : names) ASSERT_TRUE(t.insert(reinterpret_cast<uintptr_t>(n.c_str()), n.size()));
  EXPECT_EQ(t.find(reinterpret_cast<uintptr_t>("ORDERS")), 6u);
  EXPECT_FALSE(t.insert(reinterpret_cast<uintptr_t>("PART"), 1));
  EXPECT_TRUE(t.remove(reinterpret_cast<uintptr_t>("lineitem")));
  EXPECT_EQ(t.size, 3u);
}

}  // namespace

}  // namespace lists_test
