// The sub-query result cache as a table of cases: results with the cache equal those
// without it; hits once warm; keys too long never cached; the least recently used entry
// replaced after 500; an uncorrelated truth remembered; a cache whose lookups rarely hit
// first stops storing, then drops its table.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <vector>

#include "exec/exec_registry.h"
#include "exec/iter_test_support.h"
#include "exec/rows_test_support.h"
#include "exec/subquery_cache.h"

namespace subquery_cache_test {

using namespace iter_test;

class SubqueryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override {
    EXPECT_FALSE(err_pending()) << err_current_number();
    err_clear();
  }
  rows_test::NoDatabaseInstalled no_database;
};

// A correlated sub-query f(k) = k * 3 (NULL for NULL) that counts its runs.
struct Rig {
  NodeVector* keys = int_nodes(1);
  ExprNode* result = expr_new_null_detached(nullptr, TYPE_INT);
  ResultCache* cache = nullptr;
  int runs = 0;
  explicit Rig(int kind = PLAN_KIND_VALUE_CACHE) {
    void* block = plan_alloc(sizeof(ResultCache), nullptr, 1);
    cache = new (block) ResultCache(kind, keys, result);
  }
  ~Rig() {
    cache->destroy(1);
    expr_vector_free_with_nodes(keys);
    expr_free(result);
  }
  ExprNode* key() { return *expr_vector_at(keys, 0); }
  // The value for k, through the cache when `cached`.
  Value eval(Value k, bool cached) {
    put(key(), k);
    if (cached && sqc_lookup(cache, result) == SQC_HIT_VALUE) return get(result);
    ++runs;
    put(result, k ? Value(*k * 3) : std::nullopt);
    if (cached) sqc_store_value(cache, result);
    return get(result);
  }
};

TEST_F(SubqueryCacheTest, SameResultsWithAndWithoutTheCacheAndHitsOnceWarm) {
  std::mt19937 rng(9124);
  std::vector<Value> outer;
  for (int i = 0; i < 3000; ++i) outer.push_back(rng() % 11 == 0 ? std::nullopt : Value(rng() % 40));
  Rig on;
  Rig off;
  for (Value v : outer) ASSERT_EQ(on.eval(v, true), off.eval(v, false));
  EXPECT_EQ(off.runs, 3000);
  EXPECT_EQ(on.cache->state(), SQC_CACHING);
  // Warm-up (3 stores), then one run per distinct key (NULL is a key too).
  EXPECT_LE(on.runs, 3 + 41);
  EXPECT_GT(on.cache->hits(), 2900u);
  EXPECT_LE(on.cache->entries(), 41u);
}

TEST_F(SubqueryCacheTest, LeastRecentlyUsedEntryReplacedAfter500) {
  Rig r;
  for (int i = 0; i < 3; ++i) r.eval(-1, true);  // warm-up
  ASSERT_EQ(r.cache->state(), SQC_CACHING);
  // 499 further keys, each followed by two hits on the hot key -1 (so the hit ratio keeps
  // the cache storing).
  for (int i = 0; i < 499; ++i) {
    r.eval(i, true);
    r.eval(-1, true);
    r.eval(-1, true);
  }
  ASSERT_EQ(r.cache->state(), SQC_CACHING);
  EXPECT_EQ(r.cache->entries(), 500u);
  // Key 0 used again: key 1 is now the least recently used.
  const int before = r.runs;
  r.eval(0, true);
  EXPECT_EQ(r.runs, before);
  r.eval(1000, true);  // a new key: key 1 goes
  EXPECT_EQ(r.cache->entries(), 500u);
  const int at = r.runs;
  r.eval(0, true);
  r.eval(1000, true);
  r.eval(2, true);
  EXPECT_EQ(r.runs, at);
  r.eval(1, true);
  EXPECT_EQ(r.runs, at + 1);
}

TEST_F(SubqueryCacheTest, LongKeysAreNeverCached) {
  NodeVector* keys = expr_vector_new(nullptr, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    ExprNode* n = expr_new_null_detached(nullptr, TYPE_VARCHAR);
    n->type.param = 1500;  // 2 x 1500 bytes > 2559
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
    *expr_vector_at(keys, i) = n;
  }
  void* block = plan_alloc(sizeof(ResultCache), nullptr, 1);
  ResultCache* c = sqc_new_truth_cache(block, keys, nullptr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sqc_lookup(c, nullptr), SQC_NOT_CACHING);
    sqc_store_truth(c, true);
  }
  EXPECT_EQ(c->state(), SQC_NEVER);
  c->destroy(1);
  expr_vector_free_with_nodes(keys);
}

TEST_F(SubqueryCacheTest, UncorrelatedTruthIsRemembered) {
  void* block = plan_alloc(sizeof(ResultCache), nullptr, 1);
  ResultCache* c = sqc_new_truth_cache(block, nullptr, nullptr);
  EXPECT_EQ(c->state(), SQC_UNCORRELATED);
  EXPECT_EQ(c->lookup_truth(), 0);
  c->store_truth(false);
  EXPECT_EQ(c->state(), SQC_UNCORRELATED_KNOWN);
  EXPECT_EQ(c->lookup_truth(), SQC_HIT_FALSE);
  c->reset();
  EXPECT_EQ(c->lookup_truth(), 0);
  c->store_truth(true);
  EXPECT_EQ(c->lookup_truth(), SQC_HIT_TRUE);
  c->destroy(1);
}

TEST_F(SubqueryCacheTest, RareHitsStopStoringThenDropTheTable) {
  Rig r;
  int v = 0;
  // Every key new: the hit ratio stays 0.
  while (r.cache->state() != SQC_LOOKUP_ONLY && v < 1000) r.eval(v++, true);
  EXPECT_EQ(r.cache->state(), SQC_LOOKUP_ONLY);
  EXPECT_GE(r.cache->probes(), SQC_JUDGE_PROBES);
  while (r.cache->state() == SQC_LOOKUP_ONLY && v < 2000) r.eval(v++, true);
  EXPECT_EQ(r.cache->state(), SQC_DROPPED);
  EXPECT_EQ(r.cache->entries(), 0u);
  // Dropped: nothing is cached any more, results stay right.
  EXPECT_EQ(r.eval(7, true), Value(21));
  EXPECT_EQ(sqc_lookup(r.cache, r.result), SQC_NOT_CACHING);
}

}  // namespace subquery_cache_test
