// The connection's plan cache: optimized plans of statements that run again and again (in
// practice those of procedures, functions and triggers) are kept once their estimated cost
// has proved stable, paged out or kept resident while they wait (residency, below), and
// revalidated before use.
//
// The cache is a list in the Connection (Connection::plan_cache), most recently used first,
// whose length is bounded by the max_plans_cached option. An entry's key is two words: the
// caller's statement-context word (nonzero for statements of procedures; client statements
// pass 0 and are never cached) and the statement's number within its procedure.
//
// Stability: an entry records the range of the costs seen (minimum, maximum); the costs are
// stable when minimum * PLAN_COST_RELATIVE_FACTOR + PLAN_COST_ABSOLUTE_MARGIN >= maximum -
// minimum. The relative factor lets the cost of a plan move by a quarter of its size, as
// the row-count estimates behind it drift between runs, without its plan being thrown
// away; the absolute margin keeps very cheap plans (whose costs are tiny numbers that
// jitter) from never counting as stable. After more than 9 executions with stable costs an
// entry becomes stable and holds its plan between executions; after as many uses as its
// threshold (10, doubling at each stable check, never above 640) the plan is dropped once and
// rebuilt.
//
// Caller's contract (the procedure interpreter): look the key up; use the plan returned
// (reset for a new run: the caller opens its cursor, as a prepared query's kept plan is
// opened; a grouping plan run unopened answers 291), or optimize a new one and mark it as coming from the lookup when the lookup answered
// stable (PlanCacheServices::mark_from_lookup); after the statement ran, offer the plan to
// req_plan_cache_store, which keeps or frees it.
//
// A kept plan is used only while the connection's schema version and the database's
// catalog version equal those recorded when it was kept, and while every table it uses can
// still be found; a plan over a declared temporary table is never kept.
//
// Residency: a kept plan either waits paged out or stays resident. With the connection's
// plan_resident_limit (built-in option 93, plan_residency_percent, read at the connection's
// creation, at its login and after SET OPTION) at 0 a plan is paged out as soon as it is
// kept. Otherwise keeping it marks it resident (conn_plan_mark_resident): the connection's
// plan clock advances and stamps it, and its pages join the server-wide count of resident
// plan pages. The count may reach the limit's share of the page cache's pages (pages *
// limit / 100); while it is at or above that, the connection's resident plan with the
// oldest stamp loses its mark, its pages leave the count and it is paged out. Taking a plan
// out of the cache releases its residency (or pages it in when it waited paged out).
// Today's engine plans have no heap of their own (their blocks live on the heap of the task
// that built them, among other statements' blocks), so they answer 0 pages and paging them
// does nothing: residency costs them nothing and what bounds them is req_plans_may_stay.
//
// Counters: connection counter 74 counts plans taken from the cache, counter 75 holds the
// memory of the kept plans.
//
// What the cache needs of a plan (cost, flags, paging out and in, validation, freeing) comes
// through PlanCacheServices; until plan execution installs them, no plan is reusable, so
// nothing is kept, and an offered plan is destroyed (sctx_destroy).
//
// Thread-safety: used only by the task serving the connection.
#pragma once

#include <cstdint>

class Connection;
class StatementContext;

inline constexpr float PLAN_COST_RELATIVE_FACTOR = 0.25f;
inline constexpr float PLAN_COST_ABSOLUTE_MARGIN = 1.0f;
inline constexpr uint16_t PLAN_CACHE_FIRST_THRESHOLD = 10;
inline constexpr uint16_t PLAN_CACHE_MAX_THRESHOLD = 640;
inline constexpr int CONN_COUNTER_PLANS_FROM_CACHE = 74;
inline constexpr int CONN_COUNTER_PLAN_CACHE_MEMORY = 75;
// Entry flags.
inline constexpr uint8_t PLAN_ENTRY_STABLE = 0x1;
inline constexpr uint8_t PLAN_ENTRY_RESIDENT = 0x2;  // its pages count as resident
// Kept plans hold heap pages lent by the page cache (kept plans do not page out). A plan is
// kept only while the buffers lent stay within 1 / PLAN_KEEP_LENT_SHARE of the cache's
// committed buffers; past that the connection gives up the plans it keeps. Half the cache
// stays for pages and for the statements that run: a kept plan is worth a rebuild, never a
// statement ended because the cache is exhausted.
inline constexpr uint32_t PLAN_KEEP_LENT_SHARE = 2;

struct PlanCacheKey {
  uint32_t context = 0;    // nonzero for statements of procedures
  uint32_t statement = 0;  // the statement's number within its procedure
};

struct PlanCacheEntry {
  PlanCacheEntry* next = nullptr;
  StatementContext* plan = nullptr;  // kept, paged out; none while in use or not kept
  PlanCacheKey key;
  float min_cost = 0;
  float max_cost = 0;
  uint32_t catalog_version = 0;
  uint32_t kept_memory = 0;          // what the kept plan added to counter 75
  uint8_t flags = 0;                 // PLAN_ENTRY_*
  uint16_t threshold = PLAN_CACHE_FIRST_THRESHOLD;
  uint16_t use_count = 0;
  uint16_t schema_version = 0;
  uint32_t stamp = 0;                // the connection's plan clock when last marked resident
  uint32_t resident_pages = 0;       // what it added to the resident count while marked
};

// The plan operations of the cache.
class PlanCacheServices {
 public:
  virtual ~PlanCacheServices() = default;
  // Whether the plan may be kept at all: it has a plan cursor, carries the reusable
  // statement flag and not the one-run flag, and has no owner link and no secondary plan.
  virtual bool reusable(StatementContext* plan);
  // Whether one of its tables is a declared temporary table (kind 3 or 4 with flag 0x800).
  virtual bool uses_uncacheable_table(StatementContext* plan);
  virtual float estimated_cost(StatementContext* plan);
  // The plan came from a cache lookup (or was optimized after a lookup that answered
  // stable): plan flag 0x40.
  virtual bool from_lookup(StatementContext* plan);
  virtual void mark_from_lookup(StatementContext* plan);
  // The memory the plan occupies while resident.
  virtual uint32_t memory(StatementContext* plan);
  // The pages the plan's heaps hold while resident (0 for a plan without a heap of its own).
  virtual uint32_t pages(StatementContext* plan);
  // The page cache's current size in pages (0 without a page cache).
  virtual uint32_t cache_pages();
  virtual void page_out(StatementContext* plan);
  virtual void page_in(StatementContext* plan);
  // Drops the per-execution state and the cached expression results before it is kept.
  virtual void drop_run_state(StatementContext* plan);
  // Every table the plan uses can still be found by its id.
  virtual bool tables_present(StatementContext* plan);
  // Resets its cursor for a new run.
  virtual void reactivate(StatementContext* plan);
  virtual void free_plan(StatementContext* plan);
  // The database's catalog version.
  virtual uint32_t catalog_version(Connection* connection);
};
void req_set_plan_cache_services(PlanCacheServices* services);  // null restores the defaults
PlanCacheServices* req_plan_cache_services();

// The plan of the key (its entry's schema version equal to the connection's), or none;
// *stable gets the entry's stable flag (false without an entry).
StatementContext* req_plan_cache_lookup(Connection* connection, PlanCacheKey key, bool* stable);
// Offered every plan after its statement ran: keeps it or frees it.
void req_plan_cache_store(Connection* connection, StatementContext* plan, PlanCacheKey key);
// Frees every entry and kept plan (tables, indexes or the schema changed).
void req_plan_cache_clear(Connection* connection);
// A new entry at the head (the least recently used one reused at the length limit).
PlanCacheEntry* req_plan_cache_new_entry(Connection* connection, PlanCacheKey key);
// Keeps the plan in the entry (refused when it holds one already, or when plans may not
// stay: req_plans_may_stay).
bool req_plan_cache_keep(Connection* connection, PlanCacheEntry* entry, StatementContext* plan);
// Whether the page cache has room for plans to stay between runs: the buffers it lent to
// heaps (kept plans and running statements together) are within 1 / PLAN_KEEP_LENT_SHARE of
// its committed buffers. True without a page cache.
bool req_plans_may_stay();
void req_plan_cache_free_plan(StatementContext* plan);
bool req_plan_uses_uncacheable_table(StatementContext* plan);
// Plan residency (above). Marking a plan resident with a limit of 0 pages it out at once.
void conn_plan_mark_resident(Connection* connection, PlanCacheEntry* entry);
void conn_plan_release_resident(Connection* connection, PlanCacheEntry* entry);
// The connection's residency share from its options (a negative value counts as 0).
void conn_refresh_plan_residency(Connection* connection);
// The resident plan pages of every connection together, and the count a connection's share
// allows now.
int64_t req_resident_plan_pages();
uint64_t req_resident_plan_pages_allowed(const Connection* connection);
// The number of entries (tests, the connection's properties).
uint32_t req_plan_cache_length(const Connection* connection);
// A change of tables, indexes or the schema on the connection: its schema version advances
// and the cache empties.
void conn_schema_changed(Connection* connection);

// ---- The engine's plan operations and plans kept by prepared queries ----------------------
// Start-up installs the plan operations over the engine's statement contexts
// (plan_cache_services.cpp): a plan is reusable when it has a plan root whose optimizer it
// owns; its cost is the plan's statement cost; kept plans stay in memory (memory 0); a plan
// is valid while every table instance's definition is still the loaded one of its id.
void req_install_plan_cache_services();
void req_remove_plan_cache_services();
// A definition or TRUNCATE ran (on any connection): the catalog version advances, so no plan
// built before it is used again.
void req_definitions_changed();
// A query run. A client's prepared query keeps its plan in its record (context_heap) between
// executions: the markers of a plan built for a run are parameter nodes typed as that run's
// values; a later execution whose values have the same types (strings no longer) takes the
// plan, puts the new values into the nodes and runs it again (counter 74), while the
// connection's schema version, the catalog version and every table definition are those it
// was built under. A plan in which a value was folded (a NULL value at the build) serves its
// run only. Any other query runs on a plan of its own (stmt_exec_execute).
struct StatementRecord;
uint32_t req_execute_kept_query(Connection* connection, StatementRecord* statement);
// A searched UPDATE or DELETE (`kind`) run. A client's prepared change keeps its plan, its
// target with the translated SET values and its checks in its record (change_plan) between
// executions, under the same rules as a query's: markers held in parameter nodes, the next
// execution with values of the same types takes it (counter 74) while the connection's
// schema version, the catalog version and every table definition are those it was built
// under; a failed run keeps nothing. Any other change runs as stmt_exec_execute runs it.
uint32_t req_execute_kept_change(Connection* connection, StatementRecord* statement, int32_t kind);

// ---- Plans kept by cursors on prepared queries ---------------------------------------------
// A client cursor opened on a prepared query runs on a plan whose markers are parameter
// nodes (when the values allow it, as for executions). When the cursor closes, its plan goes
// back to the prepared statement's record; a later open of the same statement with the same
// cursor flags and values of the same types takes it, puts the new values into the nodes
// and opens it again (counter 74), under the rules of the executions above: the connection's
// schema version, the catalog version and every table definition unchanged. Otherwise the
// kept plan is freed and a new one built. Executions and cursors do not share a kept plan.
struct PreparedRecord;
// The versions a plan built now is valid under.
struct PlanVersions {
  uint32_t catalog = 0;
  uint16_t schema = 0;
};
PlanVersions req_plan_versions(Connection* connection);
// Whether a new plan of a client's statement is to hold the run's values (set in
// statement->parameter_values) in parameter nodes; *types gets their digest.
bool req_plan_wants_nodes(const PreparedRecord* record, const StatementRecord* statement, uint32_t* types);
// The translation folded values of these types in (a conversion): later builds for the same
// types fold at once.
void req_plan_refuse_types(PreparedRecord* record, uint32_t types);
// The record's kept cursor plan, reactivated with the values in statement->parameter_values
// and opened; none when there is none or it does not suit (freed). With an error recorded,
// none and the error stands.
StatementContext* req_take_cursor_plan(Connection* connection, PreparedRecord* record, StatementRecord* statement,
                                       uint16_t open_flags);
// A closing cursor's plan: kept in the record when the record is a live client statement
// holding no plan, the plan is healthy and may be reused; freed otherwise.
void req_keep_cursor_plan(Connection* connection, PreparedRecord* record, StatementContext* plan, uint16_t open_flags,
                          PlanVersions versions);
