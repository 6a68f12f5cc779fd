// Handles of prepared statements and cursors (own tables, the database's overflow tables,
// stale and forged handles), the connection's plan cache (the stability sequence, limits,
// invalidation) and the cursors closed at a transaction's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "catalog/catalog_services.h"
#include "catalog/storage_services.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/handle_tables.h"
#include "server/plan_cache.h"
#include "server/prepared_statements.h"
#include "server_test_support.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_services.h"
#include "txn/txn_end.h"
#include "values/client_channel.h"

namespace plan_cache_test {

using server_test::PlaceholderDatabase;
using server_test::ScopedServer;
using server_test::set_connection_option;

// Holds the server, one usable database and the connections a test opens, all rebuilt for each
// test. Connections made through connect() are owned here and live until TearDown, so a test that
// loops over cases may open one per case and leave it behind.
class ConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    placeholder_ = std::make_unique<PlaceholderDatabase>("plans", 5);
    ASSERT_TRUE(placeholder_->usable());
    database_ = placeholder_->get();
  }
  // The order matters: deleting the connections has to release their entries in the database's
  // overflow table, the count is read next while the database still exists, and the database goes
  // last. A test that drops only some of its records relies on the deletes for the rest.
  void TearDown() override {
    for (Connection* c : connections_) delete c;
    EXPECT_EQ(handle_overflow_in_use(database_), 0u) << "every overflow entry went with its connection";
    placeholder_.reset();
  }
  // Answers null when the connection cannot be made, so callers assert on the result. Only a real
  // connection is kept for TearDown to delete.
  Connection* connect() {
    Connection* c = placeholder_->connect(server_);
    if (c != nullptr) connections_.push_back(c);
    return c;
  }
  // Counter numbers start at CONN_COUNTER_FIRST, not 0, so n must be at least that value; the
  // subtraction turns it into an index into the array.
  uint32_t counter(Connection* c, int n) { return c->counters[n - CONN_COUNTER_FIRST]; }

  ScopedServer server_;
  std::unique_ptr<PlaceholderDatabase> placeholder_;
  Database* database_ = nullptr;
  std::vector<Connection*> connections_;
};

// ---- Handles -----------------------------------------------------------------------------------

using HandleTest = ConnectionFixture;

// Handles carry the index in the upper 16 bits and a sequence in the lower 16. Twenty statements
// fit the connection's own indexes 1 to 20, so of the 25 registered here five go to the database's
// table, which is the count expected after the loop.
TEST_F(HandleTest, TheTwentyFirstStatementTakesAnOverflowIndexAndEveryHandleFindsItsOwn) {
  Connection* c = connect();
  ASSERT_NE(c, nullptr);
  std::vector<PreparedRecord*> records;
  std::set<uint32_t> handles;
  for (int i = 0; i < 25; ++i) {
    PreparedRecord* r = conn_new_prepared(c);
    const uint32_t h = conn_register_statement(c, r);
    ASSERT_GE(h, 0x10000u) << "a real handle is never below 65536";
    EXPECT_TRUE(handles.insert(h).second);
    if (i < 20) {
      EXPECT_LE(h >> 16, 20u);
    } else {
      EXPECT_GT(h, 20u * 65536u) << "statement " << i + 1 << " comes from the database's table";
    }
    records.push_back(r);
  }
  EXPECT_EQ(handle_overflow_in_use(database_), 5u);
  // Looked up only after all 25 are registered, so a later registration that displaced or shadowed
  // an earlier one would show here.
  for (PreparedRecord* r : records) EXPECT_EQ(conn_find_statement(c, r->client_handle, false), r);
  // Dropping one: its handle names nothing, with 415 when asked to raise.
  const uint32_t dropped = records[22]->client_handle;
  // Record 22 is one of the five overflow statements, so the drop must also give its shared entry
  // back: the count goes from 5 to 4. Its handle was copied beforehand because the record is not
  // to be read after the drop.
  conn_drop_prepared(c, records[22]);
  EXPECT_EQ(conn_find_statement(c, dropped, false), nullptr);
  EXPECT_EQ(conn_find_statement(c, dropped, true), nullptr);
  EXPECT_EQ(err_current_number(), ERR_ROW_UNKNOWN_STATEMENT);
  // The raised error stays in the error state until cleared, and would otherwise still be current
  // for whatever reads it next.
  err_clear();
  EXPECT_EQ(handle_overflow_in_use(database_), 4u);
}

TEST_F(HandleTest, StaleForgedAndReservedHandlesNameNothing) {
  Connection* a = connect();
  Connection* b = connect();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // Fill both connections' own tables so that the next cursors live in the shared table.
  std::vector<CursorRecord*> a_cursors, b_cursors;
  // The two connections register in turn, so cursor 20 of each (the twenty-first) lands in the
  // shared table while the other's entry is there too. That gives two live overflow handles with
  // different indexes to mix up below.
  for (int i = 0; i < 21; ++i) {
    a_cursors.push_back(conn_new_cursor(a, nullptr));
    conn_register_cursor(a, a_cursors.back());
    b_cursors.push_back(conn_new_cursor(b, nullptr));
    conn_register_cursor(b, b_cursors.back());
  }
  const uint32_t b_overflow = b_cursors[20]->handle;
  const uint32_t a_overflow = a_cursors[20]->handle;
  ASSERT_NE(b_overflow >> 16, a_overflow >> 16) << "the database's table gives each its own index";
  struct Case {
    const char* what;
    Connection* asker;
    uint32_t handle;
  };
  // Index 3 lies in the connection's own table, so the wrong-sequence case covers own handles
  // while the two cases before it cover shared ones. Flipping the lowest bit changes the sequence
  // and leaves the index in the upper half alone.
  const uint32_t own_low = a_cursors[3]->handle;
  const Case refused[] = {
      {"another connection's overflow handle", a, b_overflow},
      {"another connection's overflow index with the asker's sequence", a, (b_overflow & 0xffff0000u) | (a_overflow & 0xffffu)},
      {"the right index with a wrong sequence", a, own_low ^ 0x1},
      {"the no-handle value", a, HANDLE_NONE},
      {"an index past every table", a, 0xfff00000u},
  };
  // The lookups ask for the error to be raised, so each case checks both the null result and the
  // number. Clearing it each time keeps one case's error from passing for the next one's.
  for (const Case& k : refused) {
    EXPECT_EQ(conn_find_cursor(k.asker, k.handle, true), nullptr) << k.what;
    EXPECT_EQ(err_current_number(), ERR_ROW_UNKNOWN_CURSOR) << k.what;
    err_clear();
  }
  // A reused index never revives the old handle.
  const uint32_t old_handle = a_cursors[3]->handle;
  // The own table is still full apart from this one entry, so the next cursor registered must take
  // the same index. The handles then differ only in their sequence, which is what makes the old
  // one fail.
  conn_unregister_cursor(a, a_cursors[3]);
  CursorRecord* fresh = conn_new_cursor(a, nullptr);
  const uint32_t new_handle = conn_register_cursor(a, fresh);
  EXPECT_EQ(new_handle >> 16, old_handle >> 16) << "the freed index is taken again";
  EXPECT_NE(new_handle, old_handle);
  EXPECT_EQ(conn_find_cursor(a, old_handle, false), nullptr);
  EXPECT_EQ(conn_find_cursor(a, new_handle, false), fresh);
  // The previous-handle value means the handle last named.
  EXPECT_EQ(conn_find_cursor(a, a_overflow, false), a_cursors[20]);
  // The lookup before the overflow one named the fresh cursor, so getting cursor 20 here shows
  // that a successful lookup moves the remembered handle. HANDLE_PREVIOUS depends on the call just
  // above and must directly follow it.
  EXPECT_EQ(conn_find_cursor(a, HANDLE_PREVIOUS, false), a_cursors[20]);
}

// ---- The plan cache ------------------------------------------------------------------------------

// Plans are numbers standing for statement contexts the double never dereferences.
class PlanDouble final : public PlanCacheServices {
 public:
  // Any plan counts as reusable, so a refusal in these tests comes from another rule: cost, key,
  // temporary tables, catalog version or missing tables.
  bool reusable(StatementContext*) override { return true; }
  bool uses_uncacheable_table(StatementContext* p) override { return temporary.count(p) != 0; }
  // A plan without a recorded cost reads as 0, since the map makes the entry on first access.
  // run() therefore sets the cost before it stores the plan.
  float estimated_cost(StatementContext* p) override { return cost[p]; }
  bool from_lookup(StatementContext* p) override { return flagged.count(p) != 0; }
  void mark_from_lookup(StatementContext* p) override { flagged.insert(p); }
  // A fixed 100 per plan lets the tests read the memory counter as a number of kept plans: 100 is
  // one plan, 0 is none.
  uint32_t memory(StatementContext*) override { return 100; }
  // Paging moves a plan between the two sets, so it is in at most one of them. A plan that was
  // neither paged out nor paged in is in neither, which is why the residency tests look at
  // paged_out for plans that stayed in memory.
  void page_out(StatementContext* p) override {
    resident.erase(p);
    paged_out.insert(p);
  }
  void page_in(StatementContext* p) override {
    resident.insert(p);
    paged_out.erase(p);
  }
  uint32_t pages(StatementContext*) override { return plan_pages; }
  uint32_t cache_pages() override { return cache; }
  bool tables_present(StatementContext* p) override { return missing_tables.count(p) == 0; }
  // The plan stays in freed for the rest of the test, so a second free of the same pointer fails.
  // This works because new_plan() does not hand out a value twice.
  void free_plan(StatementContext* p) override {
    EXPECT_EQ(freed.count(p), 0u) << "a plan is freed once";
    freed.insert(p);
    flagged.erase(p);
  }
  uint32_t catalog_version(Connection*) override { return catalog; }

  std::map<StatementContext*, float> cost;
  std::set<StatementContext*> flagged, resident, freed, temporary, missing_tables, paged_out;
  uint32_t catalog = 7;
  uint32_t plan_pages = 0;  // every plan's pages
  uint32_t cache = 0;       // the page cache's pages
};

// Drives the cache through lookup and store against PlanDouble, with one connection, c_. The
// services are installed before that connection is made and removed only after the caches are
// emptied.
class PlanCacheTest : public ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    req_set_plan_cache_services(&plans_);
    c_ = connect();
    ASSERT_NE(c_, nullptr);
  }
  // Clearing the caches frees the kept plans through the installed services, so it must come
  // before the services are removed, and before the base class deletes the connections that own
  // the caches.
  void TearDown() override {
    for (Connection* c : connections_) req_plan_cache_clear(c);
    req_set_plan_cache_services(nullptr);
    ConnectionFixture::TearDown();
  }
  // Yields 16, 32, 48 and so on: non-null, distinct values that serve only as identities and must
  // not be dereferenced.
  StatementContext* new_plan() { return reinterpret_cast<StatementContext*>(++next_plan_ * 16); }
  // One execution as the procedure interpreter drives it: true when the plan came from the
  // cache.
  bool run(PlanCacheKey key, float cost, bool temporary = false) {
    // Set by the lookup when the entry's costs have proved stable. A new plan made under that
    // answer is marked before the store, so that the store can tell it from a plan made during the
    // measuring phase.
    bool stable = false;
    StatementContext* plan = req_plan_cache_lookup(c_, key, &stable);
    const bool cached = plan != nullptr;
    if (plan == nullptr) {
      plan = new_plan();
      if (stable) plans_.mark_from_lookup(plan);
    }
    if (temporary) plans_.temporary.insert(plan);
    plans_.cost[plan] = cost;
    // Temporary flag and cost must be recorded by now, because the store asks the services for
    // them when it decides whether to keep the plan. The lookup took the plan out for the run, and
    // this call hands it back.
    req_plan_cache_store(c_, plan, key);
    return cached;
  }
  // Reads the list directly, because req_plan_cache_lookup would take the plan out and change the
  // counts. The pointer holds only until the next run, which may trim or reuse the entry, so the
  // tests call this again each time.
  PlanCacheEntry* entry(PlanCacheKey key) {
    for (PlanCacheEntry* e = c_->plan_cache; e != nullptr; e = e->next) {
      if (e->key.context == key.context && e->key.statement == key.statement) return e;
    }
    return nullptr;
  }

  uintptr_t next_plan_ = 0;

 public:
  // Public because the change functions in the schema test are plain function pointers that reach
  // these through a PlanCacheTest pointer; protected members could not be read that way from the
  // class derived for a test.
  PlanDouble plans_;
  Connection* c_ = nullptr;
};

// Ten executions at the same cost make the entry stable and move its threshold from 10 to 20.
// Execution 11 still optimizes but its plan is kept, and execution 12 is the first hit. Other
// tests use this count: 11 runs leave a kept plan that has not yet been reused.
TEST_F(PlanCacheTest, AStableCostKeepsThePlanAndTheCheckIntervalDoublesTo640) {
  const PlanCacheKey key{0x1234, 3};
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(run(key, 50.0f)) << "execution " << i + 1;
  ASSERT_NE(entry(key), nullptr);
  EXPECT_NE(entry(key)->flags & PLAN_ENTRY_STABLE, 0) << "stable after 10 executions";
  EXPECT_EQ(entry(key)->threshold, 20);
  EXPECT_FALSE(run(key, 50.0f)) << "the first plan after the check is optimized and kept";
  EXPECT_NE(entry(key)->plan, nullptr);
  EXPECT_EQ(counter(c_, CONN_COUNTER_PLAN_CACHE_MEMORY), 100u);
  EXPECT_EQ(plans_.resident.count(entry(key)->plan), 0u) << "kept plans are paged out";
  EXPECT_TRUE(run(key, 50.0f));
  EXPECT_EQ(counter(c_, CONN_COUNTER_PLANS_FROM_CACHE), 1u);
  // The thresholds seen at each stable check.
  std::vector<uint16_t> thresholds{10, 20};
  // Only changes of the threshold are recorded, and 10 and 20 were passed before the loop, so the
  // list is seeded with them. A threshold that stayed at 640 adds nothing more.
  uint16_t last = 20;
  for (int i = 0; i < 3000; ++i) {
    run(key, 50.0f);
    if (entry(key)->threshold != last) {
      last = entry(key)->threshold;
      thresholds.push_back(last);
    }
  }
  EXPECT_EQ(thresholds, (std::vector<uint16_t>{10, 20, 40, 80, 160, 320, 640}));
  EXPECT_EQ(entry(key)->threshold, 640) << "640 stays 640";
  // One hit was counted before the loop, so at least 2500 of its 3000 executions must reuse a
  // plan; the periodic checks may cost no more than 500 optimizations.
  EXPECT_GT(counter(c_, CONN_COUNTER_PLANS_FROM_CACHE), 2500u) << "most executions reuse the plan";
}

TEST_F(PlanCacheTest, PlansAreNotKeptWhileCostsVaryForClientStatementsOrOverTemporaryTables) {
  struct Case {
    const char* what;
    PlanCacheKey key;
    bool temporary;
    float low, high;  // costs alternate between them
  };
  // For the varying case the costs are 10 and 100, a difference of 90. The margin is a quarter of
  // the cost plus 1, so at most 26 even when taken from 100, and the entry does not become stable.
  // The other two cases hold the cost steady at 50, so only the key or the table can be what
  // refuses them.
  const Case cases[] = {
      {"costs that vary beyond the margin", {9, 1}, false, 10.0f, 100.0f},
      {"a client statement (key word 0)", {0, 1}, false, 50.0f, 50.0f},
      {"a plan over a declared temporary table", {9, 2}, true, 50.0f, 50.0f},
  };
  for (const Case& k : cases) {
    const uint32_t before = counter(c_, CONN_COUNTER_PLANS_FROM_CACHE);
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(run(k.key, i % 2 ? k.high : k.low, k.temporary)) << k.what;
    EXPECT_EQ(counter(c_, CONN_COUNTER_PLANS_FROM_CACHE), before) << k.what;
    // The double charges 100 for a kept plan, so 0 shows that nothing was kept, not merely that
    // nothing was reused.
    EXPECT_EQ(counter(c_, CONN_COUNTER_PLAN_CACHE_MEMORY), 0u) << k.what;
  }
  EXPECT_EQ(entry({0, 1}), nullptr) << "client statements make no entry";
  EXPECT_EQ(entry({9, 2}), nullptr);
  // Costs within the margin count as stable: 100 and 120 (100 * 0.25 + 1 >= 20).
  for (int i = 0; i < 12; ++i) run({9, 3}, i % 2 ? 120.0f : 100.0f);
  // Twelve runs went before: ten to become stable, one to keep its plan, one hit. This thirteenth
  // reuses the plan although its cost of 110 differs from both earlier values.
  EXPECT_TRUE(run({9, 3}, 110.0f));
}

TEST_F(PlanCacheTest, AKeptPlanIsDroppedWhenTheCatalogSchemaOrItsTablesChange) {
  struct Case {
    const char* what;
    void (*change)(PlanCacheTest* t, StatementContext* kept);
  };
  // The first two changes alter only what the services answer, so the cache has to notice them at
  // the next lookup. The last two call into the connection. No cursor is open, so the address
  // passed as the table merely has to be some pointer.
  const Case cases[] = {
      {"a new catalog version (an index was made)", [](PlanCacheTest* t, StatementContext*) { ++t->plans_.catalog; }},
      {"a table the plan uses is gone", [](PlanCacheTest* t, StatementContext* p) { t->plans_.missing_tables.insert(p); }},
      {"the connection's schema changed", [](PlanCacheTest* t, StatementContext*) { conn_schema_changed(t->c_); }},
      {"a table is about to change", [](PlanCacheTest* t, StatementContext*) {
         EXPECT_TRUE(conn_close_cursors_on_table(t->c_, &t->plans_));
       }},
  };
  uint32_t n = 100;
  for (const Case& k : cases) {
    // A new key per case gives each its own entry and its own measuring phase of 10 runs; the
    // eleventh run keeps the plan that the change is then meant to invalidate.
    const PlanCacheKey key{n++, 1};
    for (int i = 0; i < 11; ++i) run(key, 5.0f);
    ASSERT_NE(entry(key), nullptr) << k.what;
    StatementContext* kept = entry(key)->plan;
    ASSERT_NE(kept, nullptr) << k.what;
    k.change(this, kept);
    EXPECT_FALSE(run(key, 5.0f)) << k.what;
    EXPECT_EQ(plans_.freed.count(kept), 1u) << k.what << ": the stale plan is freed";
    // Zero covers both plans: the stale one no longer counts, and the one just optimized in its
    // place is not kept at once.
    EXPECT_EQ(counter(c_, CONN_COUNTER_PLAN_CACHE_MEMORY), 0u) << k.what;
    req_plan_cache_clear(c_);
  }
}

// With room for two entries, the third key takes over the entry of key {1, 1}, although that one
// held a kept plan and the others did not: recent use decides, not whether a plan is there.
TEST_F(PlanCacheTest, TheListLengthFollowsTheOptionAndTrimsTheLeastRecentlyUsed) {
  set_connection_option(c_, BOPT_MAX_PLANS_CACHED, 2);
  for (int i = 0; i < 11; ++i) run({1, 1}, 5.0f);
  run({2, 1}, 5.0f);
  run({3, 1}, 5.0f);
  EXPECT_EQ(req_plan_cache_length(c_), 2u);
  EXPECT_EQ(entry({1, 1}), nullptr) << "the least recently used entry was reused";
  EXPECT_NE(entry({3, 1}), nullptr);
  // Lowering the option trims at the next store; 0 keeps nothing at all.
  for (int i = 0; i < 11; ++i) run({4, 1}, 5.0f);
  ASSERT_NE(entry({4, 1}), nullptr);
  ASSERT_NE(entry({4, 1})->plan, nullptr);
  set_connection_option(c_, BOPT_MAX_PLANS_CACHED, 0);
  // Changing the option by itself touches no entry; this run's store applies the new limit of 0
  // and removes the kept plan along with its entry.
  run({4, 1}, 5.0f);
  EXPECT_EQ(req_plan_cache_length(c_), 0u);
  EXPECT_EQ(counter(c_, CONN_COUNTER_PLAN_CACHE_MEMORY), 0u);
  // Thirty runs are well past the twelfth, where a steady cost would give the first hit if entries
  // were still made.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(run({5, 1}, 5.0f));
  EXPECT_EQ(req_plan_cache_length(c_), 0u);
}

// Residency: kept plans stay resident within the connection's share of the page cache, the
// least recently marked giving way first; a share of 0 (or less) pages every plan out as it is
// kept, and taking a plan out of the cache releases its pages from the server-wide count.
TEST_F(PlanCacheTest, KeptPlansStayResidentWithinTheirShareOfThePageCache) {
  struct Case {
    const char* what;
    int32_t percent;
    uint32_t cache_pages;
    uint32_t plan_pages;
    std::vector<uint32_t> resident_keys;  // of keys 1 to 5 kept in order
  };
  // With plans of 30 pages, a share of 100 or 105 holds three (90), and a fourth would make 120. A
  // share of exactly 90 holds only two: the third brings the count to the share itself, and that
  // already makes the oldest give way. Plans of 0 pages do not raise the count, so all five stay.
  const Case cases[] = {
      {"a share of 0 pages every plan out", 0, 1000, 30, {}},
      {"a negative share counts as 0", -5, 1000, 30, {}},
      {"10% of 1000 pages holds three plans of 30 pages", 10, 1000, 30, {3, 4, 5}},
      {"35% of 300 pages (105) holds three plans of 30 pages", 35, 300, 30, {3, 4, 5}},
      {"9% of 1000 pages: a count at the share gives way too", 9, 1000, 30, {4, 5}},
      {"without a page cache nothing stays", 50, 0, 30, {}},
      {"plans without pages of their own all stay", 1, 1000, 0, {1, 2, 3, 4, 5}},
  };
  // The count spans the server, so the test measures differences from this value instead of
  // expecting absolute numbers.
  const int64_t start = req_resident_plan_pages();
  uint32_t context = 1000;
  for (const Case& k : cases) {
    // Going through uint32_t stores -5 as its 32-bit pattern without extending the sign to 64
    // bits. The refresh that follows is needed for plan_resident_limit to take up the option,
    // where a negative share becomes 0.
    set_connection_option(c_, BOPT_PLAN_RESIDENCY_PERCENT, uint64_t(uint32_t(k.percent)));
    conn_refresh_plan_residency(c_);
    EXPECT_EQ(c_->plan_resident_limit, uint32_t(std::max(k.percent, 0))) << k.what;
    plans_.cache = k.cache_pages;
    plans_.plan_pages = k.plan_pages;
    ++context;
    for (uint32_t key = 1; key <= 5; ++key) {
      // Eleven runs keep the plan without a hit afterwards, so the keys are marked resident in the
      // order 1 to 5 and the expected survivors are the highest ones.
      for (int i = 0; i < 11; ++i) run({context, key}, 5.0f);
      ASSERT_NE(entry({context, key}), nullptr) << k.what;
      ASSERT_NE(entry({context, key})->plan, nullptr) << k.what << ": key " << key << " is kept";
    }
    std::vector<uint32_t> resident;
    for (uint32_t key = 1; key <= 5; ++key) {
      PlanCacheEntry* e = entry({context, key});
      const bool marked = (e->flags & PLAN_ENTRY_RESIDENT) != 0;
      // The two values must differ, so exactly one holds: an entry marked resident whose plan was
      // paged out fails, and so does an unmarked one whose plan was not.
      EXPECT_NE(marked, plans_.paged_out.count(e->plan) != 0) << k.what << ": key " << key
                                                              << " is either resident or paged out";
      if (marked) resident.push_back(key);
    }
    EXPECT_EQ(resident, k.resident_keys) << k.what;
    EXPECT_EQ(req_resident_plan_pages() - start, int64_t(k.resident_keys.size() * k.plan_pages)) << k.what;
    EXPECT_LE(uint64_t(req_resident_plan_pages() - start), std::max<uint64_t>(req_resident_plan_pages_allowed(c_), 1))
        << k.what;
    // Done while plan_pages still has the value under which this case's plans were kept, and
    // before the next case sets another. It also leaves no older plans to compete for the next
    // share.
    req_plan_cache_clear(c_);
    EXPECT_EQ(req_resident_plan_pages(), start) << k.what << ": the cache's end gives every page back";
  }
}

// The share is 100 pages, so three plans of 30 fit at 90 and a fourth pushes one out. Taking and
// returning key 1 between those steps changes which one that is.
TEST_F(PlanCacheTest, APlanInUseCountsNoPagesAndComesBackAsTheNewest) {
  set_connection_option(c_, BOPT_PLAN_RESIDENCY_PERCENT, 10);
  conn_refresh_plan_residency(c_);
  plans_.cache = 1000;
  plans_.plan_pages = 30;
  const int64_t start = req_resident_plan_pages();
  for (uint32_t key = 1; key <= 3; ++key) {
    for (int i = 0; i < 11; ++i) run({77, key}, 5.0f);
  }
  ASSERT_EQ(req_resident_plan_pages() - start, 90);
  // Key 1 is taken for a run: its pages leave the count while it runs, and it is kept again
  // with the newest stamp, so the next plan kept pushes key 2 out instead.
  bool stable = false;
  // Called without run() so that the count can be read between lookup and store, while the plan is
  // out. Each such lookup needs its store to put the plan back under the same key.
  StatementContext* plan = req_plan_cache_lookup(c_, {77, 1}, &stable);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(req_resident_plan_pages() - start, 60);
  EXPECT_EQ(plans_.paged_out.count(plan), 0u) << "a resident plan is used as it is";
  req_plan_cache_store(c_, plan, {77, 1});
  EXPECT_EQ(req_resident_plan_pages() - start, 90);
  // Key 4 would bring the count to 120. The stamps now run 2, 3, 1, 4 from oldest to newest, so
  // key 2 is paged out and the count returns to 90.
  for (int i = 0; i < 11; ++i) run({77, 4}, 5.0f);
  EXPECT_EQ(entry({77, 2})->flags & PLAN_ENTRY_RESIDENT, 0) << "the oldest stamp gives way";
  EXPECT_NE(entry({77, 1})->flags & PLAN_ENTRY_RESIDENT, 0);
  EXPECT_NE(entry({77, 4})->flags & PLAN_ENTRY_RESIDENT, 0);
  // A paged-out plan is paged in when taken.
  StatementContext* out = entry({77, 2})->plan;
  ASSERT_EQ(plans_.paged_out.count(out), 1u);
  plan = req_plan_cache_lookup(c_, {77, 2}, &stable);
  EXPECT_EQ(plan, out);
  EXPECT_EQ(plans_.paged_out.count(out), 0u);
  req_plan_cache_store(c_, plan, {77, 2});
  // Keeping key 2 again would once more make 120 pages, so one plan of 30 has to give way and the
  // total is 90 as before.
  EXPECT_EQ(req_resident_plan_pages() - start, 90);
  req_plan_cache_clear(c_);
  EXPECT_EQ(req_resident_plan_pages(), start);
}

// ---- Cursors at a transaction's end ----------------------------------------------------------------

using CursorEndTest = ConnectionFixture;

TEST_F(CursorEndTest, CommitAndRollbackCloseTheCursorsTheOptionsSay) {
  struct Case {
    bool close_on_end;      // close_on_end_of_transaction
    bool close_on_rollback;  // close_cursors_on_rollback
    bool rollback;
    bool plain_closed;       // a cursor opened without the close-at-end option
    bool marked_closed;      // one opened with it
  };
  // In these rows a marked cursor closes exactly when close_on_end is set, for commit and rollback
  // alike. A plain one closes only when both options are set and the transaction rolls back. With
  // close_on_end off, the rollback option alone closes neither.
  const Case cases[] = {
      {false, false, false, false, false}, {false, true, true, false, false},
      {true, false, false, false, true},   {true, false, true, false, true},
      {true, true, false, false, true},    {true, true, true, true, true},
  };
  for (const Case& k : cases) {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    set_connection_option(c, BOPT_CLOSE_ON_END_OF_TRANSACTION, k.close_on_end);
    set_connection_option(c, BOPT_CLOSE_CURSORS_ON_ROLLBACK, k.close_on_rollback);
    CursorRecord* plain = conn_new_cursor(c, "plain");
    CursorRecord* marked = conn_new_cursor(c, "marked");
    CursorRecord* idle = conn_new_cursor(c, "idle");
    // The cursors are made open by setting their flags, not by an open call, so the counter that
    // tracks them has to be set to 2 by hand as well. Closing each one must lower it by one.
    plain->flags = marked->flags = CURSOR_OPEN;
    marked->open_flags = CURSOR_CLOSE_AT_END;
    c->counters[81 - CONN_COUNTER_FIRST] = 2;
    conn_close_cursors_at_end(c, true, k.rollback, false, 0);
    const std::string what = std::string(k.rollback ? "rollback" : "commit") + " end=" +
                             std::to_string(k.close_on_end) + " rollback=" + std::to_string(k.close_on_rollback);
    EXPECT_EQ((plain->flags & CURSOR_OPEN) == 0, k.plain_closed) << what;
    EXPECT_EQ((marked->flags & CURSOR_OPEN) == 0, k.marked_closed) << what;
    EXPECT_EQ(c->counters[81 - CONN_COUNTER_FIRST], 2u - k.plain_closed - k.marked_closed) << what;
    // Asked by name, not through the pointer, because the record may no longer exist after the
    // call. Having neither flag set is enough for it to go, whatever the options say.
    EXPECT_EQ(conn_find_cursor_by_name(c, "idle"), nullptr) << what << ": a cursor neither open nor declared goes";
    (void)idle;
  }
}

}  // namespace plan_cache_test

namespace plan_cache_test {

// ---- The transaction requests -------------------------------------------------------------------

// Records the error each request ended with and the infos sent.
class RecordingChannel final : public ClientChannel {
 public:
  // The error is read at the moment the handler ends the request, since run() clears the error
  // state later. One entry per call also lets a test check that a request ended exactly once.
  int end_of_request(Connection*, int, int) override {
    ended.push_back(err_current_number());
    return 1;
  }
  std::vector<uint32_t> ended;
};

class TransactionRequestTest : public ConnectionFixture {
 protected:
  // Installed before a test body opens its connections, so the transaction work of the handlers
  // finds the catalog's services.
  void SetUp() override {
    ConnectionFixture::SetUp();
    txn_set_services(cat_txn_services());
  }
  void TearDown() override {
    txn_set_services(nullptr);
    ConnectionFixture::TearDown();
  }
  // Runs a handler; answers the error the request ended with (473 success).
  uint32_t run(void (*handler)(RequestCall&), Connection* c, uint8_t type) {
    RecordingChannel channel;
    ClientRequest request{nullptr, 0, type};
    RequestCall call{c->slot, &channel, nullptr, c, &request};
    handler(call);
    // A handler that did not end the request gives 0, which matches none of the expected results,
    // success included, as that has its own number. The error is cleared only after the channel
    // recorded it.
    const uint32_t result = channel.ended.empty() ? 0 : channel.ended.back();
    err_clear();
    return result;
  }
};

TEST_F(TransactionRequestTest, CommitAtNestingLevelsAndTheCommitCheck) {
  struct Case {
    const char* what;
    uint16_t nesting;
    bool pending_violation;
    void (*handler)(RequestCall&);
    uint8_t type;
    uint32_t error;           // the request's end
    uint16_t nesting_after;
    bool cursor_closed;       // a cursor opened with the close-at-end option
  };
  // Nesting 2 only drops to 1, so the cursor stays open although the request succeeds. Nesting 0
  // and 1 both end the transaction and close it. A pending violation refuses the commit before
  // cursors are touched, and the check request leaves the cursor open either way.
  const Case cases[] = {
      {"commit outside a nested transaction", 0, false, req_commit, REQ_TYPE_COMMIT, ERR_SUCCESS, 0, true},
      {"commit of the only level", 1, false, req_commit, REQ_TYPE_COMMIT, ERR_SUCCESS, 0, true},
      {"commit of an inner level only leaves it", 2, false, req_commit, REQ_TYPE_COMMIT, ERR_SUCCESS, 1, false},
      {"commit with a pending foreign-key violation", 0, true, req_commit, REQ_TYPE_COMMIT, ERR_ROW_COMMIT_CHECK, 0,
       false},
      {"the check without violations", 0, false, req_check_commit, REQ_TYPE_CHECK_COMMIT, ERR_SUCCESS, 0, false},
      {"the check with a pending violation", 0, true, req_check_commit, REQ_TYPE_CHECK_COMMIT, ERR_ROW_COMMIT_CHECK,
       0, false},
  };
  for (const Case& k : cases) {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    // Without this option even a cursor marked to close at the end would stay open, and the
    // commits that do end the transaction could not be told from the others.
    set_connection_option(c, BOPT_CLOSE_ON_END_OF_TRANSACTION, 1);
    CursorRecord* cursor = conn_new_cursor(c, "kept");
    cursor->flags = CURSOR_OPEN;
    cursor->open_flags = CURSOR_CLOSE_AT_END;
    c->txn.nesting = k.nesting;
    PendingRiEntry violation{nullptr, nullptr, 0, 0, 1};
    LockOwner* owner = c->txn.locks;
    ASSERT_NE(owner, nullptr);
    if (k.pending_violation) owner->pending_ri = &violation;
    // Starting from 0 shows whether the handler set the value: a successful commit does, at an
    // inner level too, and a refused one leaves it.
    c->completion_value = 0;
    EXPECT_EQ(run(k.handler, c, k.type), k.error) << k.what;
    EXPECT_EQ(c->txn.nesting, k.nesting_after) << k.what;
    EXPECT_EQ((cursor->flags & CURSOR_OPEN) == 0, k.cursor_closed) << k.what;
    if (k.type == REQ_TYPE_COMMIT) {
      EXPECT_EQ(c->completion_value, k.error == ERR_SUCCESS ? COMPLETION_VALUE_COMMIT : 0u) << k.what;
    }
    // The violation is a local of this loop pass, while the connection lives until TearDown. The
    // owner must let go of it here or it would keep a pointer to a dead object.
    owner->pending_ri = nullptr;
  }
}

TEST_F(TransactionRequestTest, DistributedTransactionRequestsAnswerThatNoCoordinatorExists) {
  Connection* c = connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(run(req_dtc_whereabouts, c, REQ_TYPE_DTC_WHEREABOUTS), ERR_ROW_DTC_SERVICES);
  // run() sends an empty payload, which for this request means leaving the current distributed
  // transaction and so needs no coordinator.
  EXPECT_EQ(run(req_dtc_enlist, c, REQ_TYPE_DTC_ENLIST), ERR_SUCCESS) << "leaving none is no error";
  RecordingChannel channel;
  const uint8_t cookie[] = {2, 0, 'x', 'y'};
  // Built by hand because run() cannot pass a payload. With bytes present the request asks to
  // enlist, and that fails with the same error as asking for the whereabouts.
  ClientRequest request{cookie, sizeof cookie, REQ_TYPE_DTC_ENLIST};
  RequestCall call{c->slot, &channel, nullptr, c, &request};
  req_dtc_enlist(call);
  ASSERT_EQ(channel.ended.size(), 1u);
  EXPECT_EQ(channel.ended[0], ERR_ROW_DTC_SERVICES);
  err_clear();
}

}  // namespace plan_cache_test
