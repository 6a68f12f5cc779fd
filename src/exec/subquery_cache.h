// The sub-query result cache: a correlated sub-query is evaluated once per outer row, and
// when the same correlation values come back the cache answers with the earlier result
// instead of running the sub-query again. Results are kept in a row hash table keyed by the
// correlation values (one packed row per entry: the keys, then the result), at most
// SQC_MAX_ENTRIES entries with the least recently used one replaced. The cache watches its
// hit ratio and switches itself off when caching does not pay (exec_registry.h gives the
// thresholds and their reasons).
//
// States: 0 never caches; 1 warming up; 2 dropped; 3 caching, lookups only; 4 caching,
// lookups and stores; 5 uncorrelated, no result yet; 6 uncorrelated, result known.
// Keys: two equal when every value is equal or NULL in both (the row hash table's rule).
// Correlation values longer than SQC_MAX_KEY_BYTES together are never cached, nor a value
// cache's results of SQC_LONG_VALUE bytes or more.
//
// Thread-safety: a cache belongs to its plan and is used by the plan's task only.
#pragma once

#include <cstdint>

#include "exec/row_hash_table.h"
#include "exec/statement_plan.h"

struct NodeVector;
struct ExprNode;

// Cache states.
enum SqcState : int32_t {
  SQC_NEVER = 0,
  SQC_WARMING = 1,
  SQC_DROPPED = 2,
  SQC_LOOKUP_ONLY = 3,
  SQC_CACHING = 4,
  SQC_UNCORRELATED = 5,
  SQC_UNCORRELATED_KNOWN = 6,
};

// Lookup answers.
inline constexpr int SQC_NOT_CACHING = 0;
inline constexpr int SQC_MISS = 1;
inline constexpr int SQC_HIT_TRUE = 2;
inline constexpr int SQC_HIT_FALSE = 3;
inline constexpr int SQC_HIT_VALUE = 4;

struct SqcEntry;

class ResultCache final : public SubqueryCache {
 public:
  // keys: the correlation values (named; read at every lookup and store); result: the
  // expression whose value a value cache keeps (its type sizes the result column), null
  // for a truth cache; kind PLAN_KIND_VALUE_CACHE or PLAN_KIND_TRUTH_CACHE.
  ResultCache(int kind, NodeVector* keys, ExprNode* result);
  int kind() const override { return kind_; }
  int is_kind(int k) const override { return k == kind_ ? 1 : SubqueryCache::is_kind(k); }
  void destroy(uint32_t flags) override;

  // SubqueryCache.
  int lookup_truth() override;
  void store_truth(bool answer) override;
  bool lookup_value(ExprNode* target) override;
  void store_value(const ExprNode* value) override;
  void reset() override;

  int32_t state() const { return state_; }
  uint32_t hits() const { return hits_; }
  uint32_t probes() const { return probes_; }
  uint32_t entries() const { return entries_; }
  ResultCache* next_in_list() const { return next_; }
  void set_next_in_list(ResultCache* next) { next_ = next; }
  // Copy the correlation values from the sub-query node's operands before each lookup.
  void set_key_copy(ExprNode* subquery_node) { key_source_ = subquery_node; }
  // The key vector is the cache's own (freed with it).
  void own_keys() { owns_keys_ = true; }

 private:
  friend int sqc_lookup(ResultCache* cache, ExprNode* result);
  friend void sqc_store(ResultCache* cache, const ExprNode* value, int truth);
  friend void sqc_reset(ResultCache* cache);
  ~ResultCache() override;
  void adapt();
  void activate();
  bool make_row_vector();
  void lru_front(SqcEntry* e);
  void lru_unlink(SqcEntry* e);
  void free_table();

  int kind_;
  int32_t state_;
  NodeVector* keys_;            // the correlation values
  NodeVector* row_ = nullptr;   // a node per key, then the result: the packed row's columns
  RowHashTable table_{};
  bool table_made_ = false;
  ExprNode* result_;
  ExprNode* key_source_ = nullptr;
  ResultCache* next_ = nullptr;
  SqcEntry* head_ = nullptr;    // most recently used
  SqcEntry* tail_ = nullptr;    // least recently used (the next to go)
  SqcEntry* free_entries_ = nullptr;
  uint32_t hits_ = 0;
  uint32_t probes_ = 0;
  uint32_t entries_ = 0;
  uint32_t countdown_;
  bool remembered_truth_ = false;
  bool owns_keys_ = false;
};

// Lookup: SQC_HIT_VALUE (value assigned to `result`), SQC_HIT_TRUE / SQC_HIT_FALSE, SQC_MISS
// or SQC_NOT_CACHING.
int sqc_lookup(ResultCache* cache, ExprNode* result);
// Stores the result for the current correlation values: a value (truth < 0) or a truth.
void sqc_store(ResultCache* cache, const ExprNode* value, int truth);
inline void sqc_store_value(ResultCache* cache, const ExprNode* value) { sqc_store(cache, value, -1); }
inline void sqc_store_truth(ResultCache* cache, bool truth) { sqc_store(cache, nullptr, truth ? 1 : 0); }
// Drops the table, the entries, the counts and the lists; the cache starts warming again.
void sqc_reset(ResultCache* cache);

// A value cache over a sub-query node whose operands after the first are its correlation
// values, near `near` (heap tag 256), pushed on the owner list; null when the node has
// fewer than two operands or memory ran out.
ResultCache* sqc_new_value_cache(void* near, ResultCache** owner_list, ExprNode* subquery_node);
// A truth cache in storage the caller allocated (heap tag 257).
ResultCache* sqc_new_truth_cache(void* memory, NodeVector* correlation, ExprNode* result);
void sqc_list_push(ResultCache** owner_list, ResultCache* cache);
// Deletes every cache of a list in list order.
void sqc_list_delete(ResultCache* first);

// The maker StatementPlan::attach_result_cache calls (installed by exec_install_services).
SubqueryCache* sqc_make_plan_cache(StatementPlan* plan, NodeList* parameters, ExprNode* first_column);
