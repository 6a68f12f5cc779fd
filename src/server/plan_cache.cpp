// The connection's plan cache (plan_cache.h).
#include "server/plan_cache.h"

#include <algorithm>
#include <atomic>

#include "cache/page_cache.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "exec/statement_context.h"
#include "runtime/counters.h"
#include "server/connection.h"

namespace {

// Stands in while no services are installed; its methods are the defaults further down, which keep
// no plan.
PlanCacheServices g_default_plan_services;
std::atomic<PlanCacheServices*> g_plan_services{nullptr};

// Maps a counter number to its slot in the connection's array, which begins at CONN_COUNTER_FIRST,
// and returns a reference so that callers update it in place.
uint32_t& plan_counter(Connection* c, int n) { return c->counters[n - CONN_COUNTER_FIRST]; }

// The option word is read as signed, so a negative setting counts as no caching: the callers treat
// any limit of 0 or below that way.
int32_t plans_cached_limit(const Connection* c) {
  if (c->options == nullptr) return 0;
  return static_cast<int32_t>(dbopt_set_value_word(c->options, bopt_number(BOPT_MAX_PLANS_CACHED)));
}

// For a minimum of 10 the spread may reach 10 * 0.25 + 1 = 3.5, so a maximum of 13 is stable and
// 14 is not.
bool costs_stable(float minimum, float maximum) {
  return minimum * PLAN_COST_RELATIVE_FACTOR + PLAN_COST_ABSOLUTE_MARGIN >= maximum - minimum;
}

// Resident plan pages of every connection together; changed with locked additions.
std::atomic<int64_t> g_resident_plan_pages{0};

// Takes the kept plan out of the entry (its residency released, or paged in; its memory off
// counter 75).
StatementContext* take_kept_plan(Connection* c, PlanCacheEntry* entry) {
  StatementContext* plan = entry->plan;
  if (plan == nullptr) return nullptr;
  // A resident plan was not paged out, so only its mark and its share of the count go; any other
  // kept plan is paged in before the caller touches it.
  if ((entry->flags & PLAN_ENTRY_RESIDENT) != 0) {
    conn_plan_release_resident(c, entry);
  } else {
    req_plan_cache_services()->page_in(plan);
  }
  uint32_t& memory = plan_counter(c, CONN_COUNTER_PLAN_CACHE_MEMORY);
  // The counter is unsigned, so it stops at 0 instead of wrapping round.
  memory = memory >= entry->kept_memory ? memory - entry->kept_memory : 0;
  entry->kept_memory = 0;
  entry->plan = nullptr;
  return plan;
}

// The entry itself stays in the list with its cost history; removing and deleting it is up to the
// caller.
void free_entry_plan(Connection* c, PlanCacheEntry* entry) {
  StatementContext* plan = take_kept_plan(c, entry);
  if (plan != nullptr) req_plan_cache_free_plan(plan);
}

// Entries recorded under another schema version are passed over even when the key matches.
PlanCacheEntry* find_plan_entry(Connection* c, PlanCacheKey key) {
  for (PlanCacheEntry* e = c->plan_cache; e != nullptr; e = e->next) {
    if (e->key.context == key.context && e->key.statement == key.statement && e->schema_version == c->schema_version) {
      return e;
    }
  }
  return nullptr;
}

void unlink_plan_entry(Connection* c, PlanCacheEntry* entry) {
  // Walking the links rather than the entries lets the head be removed like any other entry.
  // Nothing is freed, and an entry not in the list changes nothing.
  for (PlanCacheEntry** link = &c->plan_cache; *link != nullptr; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      entry->next = nullptr;
      return;
    }
  }
}

void move_plan_to_head(Connection* c, PlanCacheEntry* entry) {
  unlink_plan_entry(c, entry);
  entry->next = c->plan_cache;
  c->plan_cache = entry;
}

// The range restarts at this one cost. The stable flag is left alone, so a caller giving up a
// stable entry clears it itself.
void reset_plan_entry(PlanCacheEntry* entry, float cost) {
  entry->use_count = 0;
  entry->min_cost = entry->max_cost = cost;
  entry->threshold = PLAN_CACHE_FIRST_THRESHOLD;
}

// Frees entries from the least recently used end until at most `keep` remain.
void trim_plans_to(Connection* c, uint32_t keep) {
  uint32_t count = 0;
  PlanCacheEntry** link = &c->plan_cache;
  // With five entries and keep 3, link ends at the third entry's next field and the last two are
  // cut off. With keep 0 it still points at the list head, so the whole list goes.
  while (*link != nullptr && count < keep) {
    link = &(*link)->next;
    ++count;
  }
  PlanCacheEntry* surplus = *link;
  *link = nullptr;
  while (surplus != nullptr) {
    PlanCacheEntry* next = surplus->next;
    free_entry_plan(c, surplus);
    delete surplus;
    surplus = next;
  }
}

}  // namespace

// ---- The default plan operations: nothing is reusable until plan execution says so ----------

bool PlanCacheServices::reusable(StatementContext*) { return false; }
// The cautious answer: a plan whose tables nobody can inspect is refused by req_plan_cache_store.
bool PlanCacheServices::uses_uncacheable_table(StatementContext*) { return true; }
float PlanCacheServices::estimated_cost(StatementContext*) { return 0; }
bool PlanCacheServices::from_lookup(StatementContext*) { return false; }
void PlanCacheServices::mark_from_lookup(StatementContext*) {}
uint32_t PlanCacheServices::memory(StatementContext*) { return 0; }
uint32_t PlanCacheServices::pages(StatementContext*) { return 0; }
uint32_t PlanCacheServices::cache_pages() {
  const PageCache* cache = page_cache();
  return cache != nullptr ? cache->committed_buffers() : 0;
}
void PlanCacheServices::page_out(StatementContext*) {}
void PlanCacheServices::page_in(StatementContext*) {}
void PlanCacheServices::drop_run_state(StatementContext*) {}
bool PlanCacheServices::tables_present(StatementContext*) { return false; }
void PlanCacheServices::reactivate(StatementContext*) {}
void PlanCacheServices::free_plan(StatementContext* plan) { sctx_destroy(plan); }
uint32_t PlanCacheServices::catalog_version(Connection*) { return 0; }

void req_set_plan_cache_services(PlanCacheServices* services) {
  // The release store pairs with the acquire load in req_plan_cache_services, so a task that sees
  // the pointer also sees the object set up. The object is not owned here and must outlive its
  // use.
  g_plan_services.store(services, std::memory_order_release);
}

PlanCacheServices* req_plan_cache_services() {
  PlanCacheServices* s = g_plan_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_default_plan_services;
}

// ---- The cache ------------------------------------------------------------------------------

StatementContext* req_plan_cache_lookup(Connection* connection, PlanCacheKey key, bool* stable) {
  *stable = false;
  PlanCacheEntry* entry = find_plan_entry(connection, key);
  if (entry == nullptr) return nullptr;
  *stable = (entry->flags & PLAN_ENTRY_STABLE) != 0;
  // The entry may be stable yet hold no plan, as after it has just become stable. The caller then
  // gets none with *stable true, and the plan it builds and marks is the one req_plan_cache_store
  // can keep.
  if (entry->plan == nullptr) return nullptr;
  PlanCacheServices* services = req_plan_cache_services();
  // From here the plan is out of the cache and has been paged in if needed, so the checks below
  // can look into it. The entry stays behind with its costs and counts for the store that follows
  // the run.
  StatementContext* plan = take_kept_plan(connection, entry);
  const bool valid = entry->schema_version == connection->schema_version &&
                     services->catalog_version(connection) == entry->catalog_version && services->tables_present(plan);
  if (!valid) {
    req_plan_cache_free_plan(plan);
    unlink_plan_entry(connection, entry);
    delete entry;
    *stable = false;
    return nullptr;
  }
  services->reactivate(plan);
  // The mark sends the plan down the stable path when it is offered to req_plan_cache_store again.
  services->mark_from_lookup(plan);
  ++plan_counter(connection, CONN_COUNTER_PLANS_FROM_CACHE);
  return plan;
}

PlanCacheEntry* req_plan_cache_new_entry(Connection* connection, PlanCacheKey key) {
  const int32_t limit = plans_cached_limit(connection);
  PlanCacheEntry* entry = nullptr;
  if (limit <= 0 || req_plan_cache_length(connection) >= static_cast<uint32_t>(limit)) {
    // The least recently used entry is reused.
    PlanCacheEntry* last = connection->plan_cache;
    while (last != nullptr && last->next != nullptr) last = last->next;
    if (last != nullptr) {
      // The plan must leave before the entry is overwritten below, or its pointer, its memory in
      // counter 75 and its resident pages would be lost.
      free_entry_plan(connection, last);
      unlink_plan_entry(connection, last);
      entry = last;
    }
  }
  if (entry == nullptr) entry = new PlanCacheEntry();
  *entry = PlanCacheEntry{};
  entry->key = key;
  entry->schema_version = connection->schema_version;
  entry->next = connection->plan_cache;
  connection->plan_cache = entry;
  return entry;
}

bool req_plans_may_stay() {
  const PageCache* cache = page_cache();
  if (cache == nullptr) return true;
  const long lent = cache->buffers_lent();
  // With 1000 committed buffers, 500 lent still pass and 501 do not.
  return lent <= 0 || uint64_t(lent) * PLAN_KEEP_LENT_SHARE <= uint64_t(cache->committed_buffers());
}

bool req_plan_cache_keep(Connection* connection, PlanCacheEntry* entry, StatementContext* plan) {
  // Refused when it holds a plan already, and while the page cache is short of buffers.
  if (entry->plan != nullptr || !req_plans_may_stay()) return false;
  PlanCacheServices* services = req_plan_cache_services();
  move_plan_to_head(connection, entry);
  entry->plan = plan;
  entry->schema_version = connection->schema_version;
  services->drop_run_state(plan);
  // Measured after the run state is gone and remembered in the entry, so that take_kept_plan later
  // subtracts exactly what was added.
  entry->kept_memory = services->memory(plan);
  plan_counter(connection, CONN_COUNTER_PLAN_CACHE_MEMORY) += entry->kept_memory;
  conn_plan_mark_resident(connection, entry);
  entry->catalog_version = services->catalog_version(connection);
  return true;
}

void req_plan_cache_store(Connection* connection, StatementContext* plan, PlanCacheKey key) {
  PlanCacheServices* services = req_plan_cache_services();
  const int32_t limit = plans_cached_limit(connection);
  // Runs even without a plan, so a lowered option takes effect at the next store. The key's own
  // entry can be among those dropped, which is why it is looked up only afterwards.
  trim_plans_to(connection, limit > 0 ? static_cast<uint32_t>(limit) : 0);
  if (plan == nullptr) return;
  if (key.context == 0 || limit <= 0 || !services->reusable(plan) || req_plan_uses_uncacheable_table(plan)) {
    req_plan_cache_free_plan(plan);
    return;
  }
  const float cost = services->estimated_cost(plan);
  PlanCacheEntry* entry = find_plan_entry(connection, key);
  // A marked plan whose entry has gone, for example after a schema change during its run, is
  // treated as a first sighting below.
  if (services->from_lookup(plan) && entry != nullptr) {
    ++entry->use_count;
    // The new cost is tested against the range without being written into the entry.
    const float low = cost < entry->min_cost ? cost : entry->min_cost;
    const float high = cost > entry->max_cost ? cost : entry->max_cost;
    if (costs_stable(low, high)) {
      if (entry->use_count >= entry->threshold) {
        // Rebuilt once at the next execution; a stable result then doubles the interval.
        entry->use_count = 9;
        entry->flags &= static_cast<uint8_t>(~PLAN_ENTRY_STABLE);
        req_plan_cache_free_plan(plan);
        return;
      }
      if (req_plan_cache_keep(connection, entry, plan)) return;
    }
    // Reached when the cost strayed or the plan could not be kept. The entry loses its stability
    // and must gather ten ordinary runs again.
    entry->flags &= static_cast<uint8_t>(~PLAN_ENTRY_STABLE);
    reset_plan_entry(entry, cost);
    req_plan_cache_free_plan(plan);
    return;
  }
  if (entry == nullptr) {
    entry = req_plan_cache_new_entry(connection, key);
    reset_plan_entry(entry, cost);
  }
  if (cost < entry->min_cost) entry->min_cost = cost;
  if (cost > entry->max_cost) entry->max_cost = cost;
  // A new entry starts at 0, so its tenth run brings the count to 10 and the first check. After a
  // planned rebuild the count resumes from 9, so a single run is enough.
  ++entry->use_count;
  if (entry->use_count > 9 && (entry->flags & PLAN_ENTRY_STABLE) == 0) {
    if (costs_stable(entry->min_cost, entry->max_cost)) {
      entry->use_count = 0;
      const uint32_t doubled = uint32_t{entry->threshold} * 2;
      // The first stable check turns 10 into 20, later ones give 40, 80 and so on up to 640; the
      // next doubling, 1280, is cut back to 640.
      entry->threshold = static_cast<uint16_t>(doubled > PLAN_CACHE_MAX_THRESHOLD + 1u ? PLAN_CACHE_MAX_THRESHOLD : doubled);
      entry->flags |= PLAN_ENTRY_STABLE;
    } else {
      entry->flags &= static_cast<uint8_t>(~PLAN_ENTRY_STABLE);
      reset_plan_entry(entry, cost);
    }
  }
  // A plan on this path is freed even when its entry has just become stable; keeping starts with
  // the next marked plan.
  req_plan_cache_free_plan(plan);
}

void req_plan_cache_clear(Connection* connection) { trim_plans_to(connection, 0); }

void req_plan_cache_free_plan(StatementContext* plan) {
  if (plan != nullptr) req_plan_cache_services()->free_plan(plan);
}

bool req_plan_uses_uncacheable_table(StatementContext* plan) {
  return req_plan_cache_services()->uses_uncacheable_table(plan);
}

uint32_t req_plan_cache_length(const Connection* connection) {
  uint32_t n = 0;
  for (const PlanCacheEntry* e = connection->plan_cache; e != nullptr; e = e->next) ++n;
  return n;
}

void conn_schema_changed(Connection* connection) {
  // A plan now running has been taken out of its entry, so clearing the cache does not free it
  // under the statement.
  ++connection->schema_version;
  req_plan_cache_clear(connection);
}

// ---- Residency ------------------------------------------------------------------------------

void conn_refresh_plan_residency(Connection* connection) {
  const int32_t percent =
      connection->options != nullptr
          ? static_cast<int32_t>(dbopt_set_value_word(connection->options, bopt_number(BOPT_PLAN_RESIDENCY_PERCENT)))
          : 0;
  // Plans already kept are not touched; the new share applies from the next
  // conn_plan_mark_resident.
  connection->plan_resident_limit = percent > 0 ? static_cast<uint32_t>(percent) : 0;
}

int64_t req_resident_plan_pages() { return g_resident_plan_pages.load(std::memory_order_acquire); }

uint64_t req_resident_plan_pages_allowed(const Connection* connection) {
  // Multiplied in 64 bits before dividing: 1000 pages at 15 percent allow 150, while 50 pages at 1
  // percent allow 0.
  return uint64_t{req_plan_cache_services()->cache_pages()} * connection->plan_resident_limit / 100;
}

void conn_plan_release_resident(Connection*, PlanCacheEntry* entry) {
  if ((entry->flags & PLAN_ENTRY_RESIDENT) == 0) return;
  entry->flags &= static_cast<uint8_t>(~PLAN_ENTRY_RESIDENT);
  // Subtracts the number recorded at marking rather than asking the plan again, so the shared
  // count balances even if the plan's size has changed. Paging out is left to the caller.
  g_resident_plan_pages.fetch_sub(entry->resident_pages, std::memory_order_acq_rel);
  entry->resident_pages = 0;
}

void conn_plan_mark_resident(Connection* connection, PlanCacheEntry* entry) {
  if (entry->plan == nullptr) return;
  PlanCacheServices* services = req_plan_cache_services();
  if (connection->plan_resident_limit == 0) {
    conn_plan_release_resident(connection, entry);
    services->page_out(entry->plan);
    return;
  }
  // Without this, marking an already resident plan would add its pages twice.
  conn_plan_release_resident(connection, entry);
  entry->stamp = ++connection->plan_clock;
  entry->flags |= PLAN_ENTRY_RESIDENT;
  entry->resident_pages = services->pages(entry->plan);
  g_resident_plan_pages.fetch_add(entry->resident_pages, std::memory_order_acq_rel);
  const uint64_t allowed = req_resident_plan_pages_allowed(connection);
  // The count is every connection's; only this connection's own plans give way here.
  while (uint64_t(std::max<int64_t>(req_resident_plan_pages(), 0)) >= allowed) {
    PlanCacheEntry* oldest = nullptr;
    // A stamp of 0xFFFFFFFF against 1 gives a difference of -2, so it counts as the older one
    // across the wrap.
    for (PlanCacheEntry* e = connection->plan_cache; e != nullptr; e = e->next) {
      if ((e->flags & PLAN_ENTRY_RESIDENT) == 0) continue;
      // Stamps compared as distances, so that a clock that wrapped still orders them.
      if (oldest == nullptr || static_cast<int32_t>(e->stamp - oldest->stamp) < 0) oldest = e;
    }
    // The remaining pages belong to other connections, or the allowance is 0; without this exit
    // the loop would never end.
    if (oldest == nullptr) break;
    // The plan just marked has the newest stamp, so it gives way last, but it too is paged out if
    // the count is still too high.
    conn_plan_release_resident(connection, oldest);
    services->page_out(oldest->plan);
  }
}
