// The optimizer's pointer lists and bit sets: the edge cases that matter as a table, then
// random operation sequences checked against std::vector and std::set (long enough to
// cross into chunked storage).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "optimizer/opt_bitset.h"
#include "optimizer/opt_list.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"

namespace opt_containers_test {

// An element that counts its destructions.
int g_destroyed = 0;
// Equality and ordering both go by value, so a separate probe object can match a stored item and a
// list can be sorted without a comparator. The casts assume that whatever is compared is also an
// Item.
class Item final : public OptNode {
 public:
  explicit Item(int v) : value(v) {}
  // Stack probes count here too when they leave scope, so a case that checks g_destroyed has to
  // allow for them.
  ~Item() override { ++g_destroyed; }
  bool equals(const OptElement* other) const override {
    return static_cast<const Item*>(other)->value == value;
  }
  int compare(const OptElement* other) const override {
    const int o = static_cast<const Item*>(other)->value;
    // Comparing instead of subtracting keeps the sign right even where the difference would
    // overflow an int.
    return value < o ? -1 : (value > o ? 1 : 0);
  }
  int value;
};

// Items come from opt_new, so they are released through destroy(OPT_DESTROY_FREE) or by clearing a
// list with true, not with a plain delete.
Item* item(int v) { return opt_new<Item>(nullptr, HEAP_TAG_GENERIC, v); }
// Null reads as -1. Real items in these tests hold values of 0 or more, so -1 can only mean an
// empty position or no element.
int value_of(OptElement* e) { return e == nullptr ? -1 : static_cast<Item*>(e)->value; }

// The iterator skips null entries and returns null only at its end, so the result can be shorter
// than optlist_count: five positions with a null at 2 give four values.
std::vector<int> walk(const OptPtrList* list) {
  std::vector<int> out;
  OptListIter it;
  optlist_iter_start(&it, list);
  for (OptElement* e = optlist_iter_next(&it); e != nullptr; e = optlist_iter_next(&it)) out.push_back(value_of(e));
  return out;
}

// Position 0 is a valid member, so the end is marked by a negative result and the loop tests for p
// >= 0.
std::vector<uint32_t> members(const OptBitSet* set) {
  std::vector<uint32_t> out;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t p = optbits_iter_next(&it); p >= 0; p = optbits_iter_next(&it)) out.push_back(uint32_t(p));
  return out;
}

class OptContainers : public ::testing::Test {
 public:
  // The counter is a global, so without this reset the destructions of an earlier test would carry
  // over.
  void SetUp() override { g_destroyed = 0; }
  void TearDown() override {
    // Clearing with true destroys the items still stored, so a test that frees its items itself
    // must empty the list first. Lists go before sets, which means a set's universe is already
    // gone when the set is deleted.
    for (OptPtrList* l : lists_) {
      optlist_clear(l, true);
      optlist_delete(l);
    }
    for (OptBitSet* s : sets_) optbits_delete(s);
  }
  // The fixture owns the list it returns, so the caller must not delete it. With keep set, the
  // list keeps positions from the start instead of shifting entries.
  OptPtrList* list(uint32_t capacity = 0, bool keep = false) {
    OptPtrList* l = optlist_new(nullptr, capacity, keep);
    lists_.push_back(l);
    return l;
  }
  OptBitSet* set(OptPtrList* universe) {
    OptBitSet* s = optbits_new(nullptr, universe);
    sets_.push_back(s);
    return s;
  }
  // Lists and sets not made by list() or set(), such as the lazily created ones and the copy in
  // the random test, have to be pushed here by hand or they are not freed.
  std::vector<OptPtrList*> lists_;
  std::vector<OptBitSet*> sets_;
};

TEST_F(OptContainers, AllocationNearTheOwner) {
  OptPtrList* l = list(4);
  EXPECT_EQ(heap_block_tag(l), HEAP_TAG_OPT_LIST);
  OptBitSet* s = set(l);
  EXPECT_EQ(heap_block_tag(s), HEAP_TAG_OPT_BIT_SET);
  // optlist_add creates the list near its owner on first use.
  OptPtrList* lazy = nullptr;
  Item* a = item(7);
  // The result is the address of the cell that holds the element, and the null list pointer is
  // filled in through the second argument.
  OptElement** cell = optlist_add(a, &lazy, 2, l);
  ASSERT_NE(lazy, nullptr);
  lists_.push_back(lazy);
  EXPECT_EQ(*cell, a);
  EXPECT_EQ(lazy->keep_positions, 0);
  EXPECT_EQ(heap_of(lazy), heap_of(l));
  // optbits_add_lazy likewise; positions outside the universe are ignored.
  OptBitSet* lazy_set = nullptr;
  ASSERT_TRUE(optbits_add_lazy(0, &lazy_set, lazy, l));
  sets_.push_back(lazy_set);
  // A true result does not mean that a bit was set: lazy has one entry, so 5 is outside, yet the
  // call still answers true. The member check below shows that only 0 is in the set.
  EXPECT_TRUE(optbits_add_lazy(5, &lazy_set, lazy, l));
  EXPECT_EQ(members(lazy_set), (std::vector<uint32_t>{0}));
  // Making a set over the list has switched it from 0 to 1. Bits name positions, so from then on a
  // removal must not shift the entries behind it.
  EXPECT_EQ(lazy->keep_positions, 1);
}

// The edge cases, each a short script over one list and a set over it.
TEST_F(OptContainers, EdgeCases) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so each script gets the
    // fixture as t.
    void (*run)(OptContainers* t);
  };
  const Case cases[] = {
      {"removal under a set leaves a null and keeps every other bit",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         for (int v = 0; v < 5; ++v) optlist_append(l, item(v));
         OptBitSet* s = t->set(l);
         for (uint32_t p : {1u, 2u, 4u}) EXPECT_EQ(optbits_add(s, p), 1);
         // The removed element passes to the caller, who must destroy it; clearing the list later
         // no longer reaches it.
         OptElement* removed = optlist_remove_at(l, 2);
         EXPECT_EQ(value_of(removed), 2);
         removed->destroy(OPT_DESTROY_FREE);
         EXPECT_EQ(optlist_count(l), 5u);
         EXPECT_EQ(optlist_get(l, 2), nullptr);
         EXPECT_EQ(walk(l), (std::vector<int>{0, 1, 3, 4}));
         EXPECT_EQ(value_of(optlist_get(l, 4)), 4);  // position 4 still names the same entry
         optbits_remove(s, 2);
         EXPECT_EQ(members(s), (std::vector<uint32_t>{1, 4}));
       }},
      {"adding at the universe's count answers 0",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         for (int v = 0; v < 3; ++v) optlist_append(l, item(v));
         OptBitSet* s = t->set(l);
         EXPECT_EQ(optbits_add(s, 3), 0);
         EXPECT_EQ(optbits_add(s, 1000), 0);
         EXPECT_EQ(optbits_count(s), 0u);
         EXPECT_EQ(optbits_add(s, 2), 1);
         optbits_remove(s, 500);  // outside: nothing
         EXPECT_EQ(members(s), (std::vector<uint32_t>{2}));
       }},
      {"a set grows with its list",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         OptBitSet* s = t->set(l);  // made over an empty list
         // With no entries there is no valid position, so even 0 is refused.
         EXPECT_EQ(optbits_add(s, 0), 0);
         for (int v = 0; v < 300; ++v) optlist_append(l, item(v));
         // The limit is the list's count at the time of the call, not when the set was made: with
         // 300 entries, 299 is the last valid position and 300 is refused.
         EXPECT_EQ(optbits_add(s, 299), 1);
         EXPECT_EQ(optbits_add(s, 0), 1);
         EXPECT_EQ(optbits_add(s, 300), 0);
         EXPECT_EQ(members(s), (std::vector<uint32_t>{0, 299}));
       }},
      {"clearing a list that holds an object twice destroys it once",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         Item* twice = item(1);
         optlist_append(l, twice);
         optlist_append(l, item(2));
         optlist_append(l, nullptr);
         optlist_append(l, twice);
         optlist_clear(l, true);
         // The entries are item 1, item 2, null and item 1 again: two distinct objects, so two
         // destructions. Destroying entry by entry would free item 1 twice.
         EXPECT_EQ(g_destroyed, 2);
         EXPECT_EQ(optlist_count(l), 0u);
       }},
      {"iterators over empty or absent lists and sets yield nothing",
       [](OptContainers* t) {
         EXPECT_TRUE(walk(nullptr).empty());
         OptPtrList* l = t->list();
         EXPECT_TRUE(walk(l).empty());
         optlist_append(l, nullptr);
         EXPECT_TRUE(walk(l).empty());  // only a null entry
         EXPECT_TRUE(members(nullptr).empty());
         EXPECT_TRUE(members(t->set(l)).empty());
       }},
      {"an iterator over more than 65,535 entries ends",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         // The one real item sits at position 70,000. A 16-bit position would wrap to 0 after
         // 65,535 and never reach it.
         for (int i = 0; i < 70000; ++i) optlist_append(l, nullptr);
         optlist_append(l, item(42));
         EXPECT_EQ(walk(l), (std::vector<int>{42}));
       }},
      {"kept positions: insertion only into an empty position",
       [](OptContainers* t) {
         OptPtrList* l = t->list(0, true);
         optlist_append(l, item(0));
         optlist_append(l, item(1));
         Item* x = item(9);
         // A refused insertion does not store x, so the caller still owns it and can insert the
         // same object again below.
         EXPECT_EQ(optlist_insert(l, x, 0), 0);  // occupied
         EXPECT_EQ(optlist_insert(l, x, 3), 0);  // beyond the count
         optlist_remove_at(l, 0)->destroy(OPT_DESTROY_FREE);
         EXPECT_EQ(optlist_insert(l, x, 0), 1);
         EXPECT_EQ(optlist_insert(l, item(5), 2), 1);  // at the count: appended
         EXPECT_EQ(walk(l), (std::vector<int>{9, 1, 5}));
       }},
      {"without kept positions: insertion shifts, removal closes the gap",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         optlist_append(l, item(0));
         optlist_append(l, item(2));
         EXPECT_EQ(optlist_insert(l, item(1), 1), 1);
         EXPECT_EQ(walk(l), (std::vector<int>{0, 1, 2}));
         // The probe lives on the stack and is only compared, never stored. It equals the item at
         // position 1 but is a different object, which separates the two search modes.
         Item probe(1);
         EXPECT_EQ(optlist_find(l, &probe, 0, false), -1);  // identity
         EXPECT_EQ(optlist_find(l, &probe, 0, true), 1);    // equality
         EXPECT_EQ(optlist_find(l, &probe, 2, true), -1);   // from a start position
         // Matching by equality returns the stored item, not the probe, so freeing the result is
         // correct.
         OptElement* r = optlist_remove(l, &probe, true);
         EXPECT_EQ(value_of(r), 1);
         r->destroy(OPT_DESTROY_FREE);
         EXPECT_EQ(optlist_count(l), 2u);
         EXPECT_EQ(optlist_remove_at(l, 7), nullptr);
         EXPECT_EQ(walk(l), (std::vector<int>{0, 2}));
       }},
      {"sorting: own order with nulls first, or a comparator",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         for (int v : {5, 3, 9, 1}) optlist_append(l, item(v));
         optlist_append(l, nullptr);
         optlist_append(l, item(3));
         optlist_sort(l, nullptr);
         EXPECT_EQ(optlist_get(l, 0), nullptr);
         EXPECT_EQ(walk(l), (std::vector<int>{1, 3, 3, 5, 9}));
         optlist_remove_at(l, 0);
         // Subtracting a from b sorts in descending order: for a = 9 and b = 5 the result is -4,
         // which puts 9 first. The values are small enough for the difference to fit in int16_t.
         optlist_sort(l, [](const OptElement* a, const OptElement* b) {
           return int16_t(value_of(const_cast<OptElement*>(b)) - value_of(const_cast<OptElement*>(a)));
         });
         EXPECT_EQ(walk(l), (std::vector<int>{9, 5, 3, 3, 1}));
       }},
      {"absent second sets",
       [](OptContainers* t) {
         OptPtrList* l = t->list();
         for (int v = 0; v < 4; ++v) optlist_append(l, item(v));
         OptBitSet* a = t->set(l);
         OptBitSet* empty = t->set(l);
         optbits_add(a, 1);
         // An absent set acts as an empty one. With a = {1} nothing is shared, one member is left
         // after subtraction, and a is no subset of it, while the absent set is a subset of a.
         EXPECT_FALSE(optbits_intersects(a, nullptr));
         EXPECT_EQ(optbits_count_common(a, nullptr), 0u);
         EXPECT_EQ(optbits_count_minus(a, nullptr), 1u);
         EXPECT_FALSE(optbits_is_subset(a, nullptr));
         EXPECT_TRUE(optbits_is_subset_of(nullptr, a));
         EXPECT_FALSE(optbits_is_subset_of(a, nullptr));
         EXPECT_FALSE(optbits_equal(a, nullptr));
         EXPECT_TRUE(optbits_equal(empty, nullptr));
         EXPECT_TRUE(optbits_equal(a, a));
         optbits_union(a, nullptr);
         optbits_minus(a, nullptr);
         EXPECT_EQ(members(a), (std::vector<uint32_t>{1}));
       }},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole table, so each case needs its own reset. Lists and sets of
    // earlier cases stay alive until TearDown.
    g_destroyed = 0;
    c.run(this);
    EXPECT_FALSE(HasFailure()) << c.name;
    // HasFailure covers the whole test, so after one failing case the check above would blame
    // every later case as well.
    if (HasFailure()) break;
  }
}

// Random operations on a list against std::vector (both keep-position modes) and on two
// sets over it against std::set.
TEST_F(OptContainers, RandomOperationsAgreeWithStandardContainers) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 6; ++round) {
    const bool keep = round % 2 == 1;
    OptPtrList* l = list(uint32_t(rng() % 8), keep);
    std::vector<int> model;  // -1 stands for a null entry
    // Holds each item made in the round, stored or not. Insertions can be refused and removed
    // items are not destroyed on the spot, so this is the one place from which they are freed.
    std::vector<Item*> owned;
    auto add_item = [&](int v) {
      Item* x = item(v);
      owned.push_back(x);
      return x;
    };
    const int steps = 3000;
    for (int s = 0; s < steps; ++s) {
      const uint32_t op = rng() % 10;
      const uint32_t n = uint32_t(model.size());
      // Appends take half of the draws, against two in ten for removal, so the list tends to grow.
      // An empty model forces an append, which keeps the later rng() % n from dividing by zero.
      if (op < 5 || n == 0) {
        const int v = int(rng() % 1000);
        optlist_append(l, add_item(v));
        model.push_back(v);
      } else if (op < 7) {
        const uint32_t p = rng() % (n + 1);
        const int v = int(rng() % 1000);
        Item* x = add_item(v);
        // Position n always appends. Below n, a list without kept positions shifts to make room,
        // while one with kept positions accepts only a null entry.
        const bool stored_model = p == n || !keep || model[p] == -1;
        EXPECT_EQ(optlist_insert(l, x, p), stored_model ? 1 : 0);
        if (stored_model) {
          if (p == n) model.push_back(v);
          else if (keep) model[p] = v;
          else model.insert(model.begin() + p, v);
        }
      } else if (op < 9) {
        const uint32_t p = rng() % n;
        EXPECT_EQ(value_of(optlist_remove_at(l, p)), model[p]);
        if (keep) model[p] = -1;
        else model.erase(model.begin() + p);
      } else {
        const int v = int(rng() % 1000);
        Item probe(v);
        const auto it = std::find(model.begin(), model.end(), v);
        // Duplicates are common, so both searches must settle on the lowest matching position. The
        // probe is never negative and cannot match the -1 of a null entry.
        EXPECT_EQ(optlist_find(l, &probe, 0, true), it == model.end() ? -1 : int32_t(it - model.begin()));
      }
      ASSERT_EQ(optlist_count(l), model.size());
    }
    for (uint32_t i = 0; i < model.size(); ++i) ASSERT_EQ(value_of(optlist_get(l, i)), model[i]) << i;
    std::vector<int> non_null;
    for (int v : model)
      if (v != -1) non_null.push_back(v);
    EXPECT_EQ(walk(l), non_null);
    // Sorting agrees with std::sort (nulls first).
    optlist_sort(l, nullptr);
    // Since -1 is below all real values, the model also puts its nulls first. Equal values look
    // alike here, so their order among themselves does not matter.
    std::sort(model.begin(), model.end());
    for (uint32_t i = 0; i < model.size(); ++i) ASSERT_EQ(value_of(optlist_get(l, i)), model[i]) << i;
    // Clearing with false leaves the items alone, because owned frees each of them once on the
    // next line. TearDown then finds an empty list.
    optlist_clear(l, false);
    for (Item* x : owned) x->destroy(OPT_DESTROY_FREE);
  }

  // Sets over a list of 2000 positions (chunked words), growing while they are used.
  OptPtrList* u = list();
  // Sets deal in positions only, so null entries will do. One more is appended every tenth step,
  // which takes the list from 700 to 2000 by step 12,990.
  for (int v = 0; v < 700; ++v) optlist_append(u, nullptr);
  OptBitSet* a = set(u);
  OptBitSet* b = set(u);
  std::set<uint32_t> ma;
  std::set<uint32_t> mb;
  for (int s = 0; s < 20000; ++s) {
    if (s % 10 == 0 && optlist_count(u) < 2000) optlist_append(u, nullptr);
    const uint32_t n = optlist_count(u);
    // Ten of the possible positions lie at or beyond the count, so out-of-range calls are mixed in
    // throughout.
    const uint32_t p = rng() % (n + 10);
    const bool on_a = rng() % 2 == 0;
    OptBitSet* x = on_a ? a : b;
    std::set<uint32_t>& mx = on_a ? ma : mb;
    switch (rng() % 4) {
      case 0:
      case 1:
        // The answer tells whether p is in range, not whether the bit is new: adding a present
        // member again also expects 1.
        EXPECT_EQ(optbits_add(x, p), p < n ? 1 : 0);
        if (p < n) mx.insert(p);
        break;
      case 2:
        optbits_remove(x, p);
        mx.erase(p);
        break;
      default:
        EXPECT_EQ(optbits_contains(x, p), mx.count(p) == 1);
    }
    if (s % 997 == 0) {
      std::vector<uint32_t> common;
      std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(common));
      EXPECT_EQ(optbits_count(a), ma.size());
      EXPECT_EQ(optbits_count_common(a, b), common.size());
      // What a has beyond b is its size less the common part: {1,2,3} against {2,3,4} shares two
      // and leaves one. By the same count, a is a subset exactly when the common part is as large
      // as a.
      EXPECT_EQ(optbits_count_minus(a, b), ma.size() - common.size());
      EXPECT_EQ(optbits_intersects(a, b), !common.empty());
      EXPECT_EQ(optbits_is_subset(a, b), common.size() == ma.size());
      EXPECT_EQ(optbits_equal(a, b), ma == mb);
      EXPECT_EQ(members(a), std::vector<uint32_t>(ma.begin(), ma.end()));
    }
  }
  // Union, difference and copies.
  OptBitSet* c = static_cast<OptBitSet*>(opt_alloc(sizeof(OptBitSet), nullptr, HEAP_TAG_OPT_BIT_SET));
  optbits_copy_create(c, a);
  sets_.push_back(c);
  EXPECT_TRUE(optbits_equal(c, a));
  optbits_union(c, b);
  std::set<uint32_t> mu = ma;
  mu.insert(mb.begin(), mb.end());
  EXPECT_EQ(members(c), std::vector<uint32_t>(mu.begin(), mu.end()));
  EXPECT_TRUE(optbits_is_subset_of(a, c));
  // c holds the union of a and b here, so taking a away leaves the members of b that are not in a.
  optbits_minus(c, a);
  std::vector<uint32_t> diff;
  std::set_difference(mb.begin(), mb.end(), ma.begin(), ma.end(), std::back_inserter(diff));
  EXPECT_EQ(members(c), diff);
  std::vector<uint32_t> visited;
  // The callback is a lambda without captures, so the vector travels through the user pointer.
  optbits_for_each(c, [](void* user, uint32_t p) { static_cast<std::vector<uint32_t>*>(user)->push_back(p); },
                   &visited);
  EXPECT_EQ(visited, diff);
}

}  // namespace opt_containers_test
