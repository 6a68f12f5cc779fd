// The procedure cache from 8 tasks at once: lookups by id and by name race to load the same
// procedures (the shared lock upgraded, a lost upgrade searching again), so every procedure
// is cached exactly once; between rounds the cache is invalidated (its section alone), an
// active object stays stale and is reloaded once idle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "catalog/procedure_cache.h"
#include "catalog_open_test_support.h"

using namespace catalog_open_support;

namespace {

class ProcedureCacheConcurrentTest : public CatalogFileTest {};

constexpr uint32_t kProcedures = 12;
constexpr int kTasks = 8;

TEST_F(ProcedureCacheConcurrentTest, LookupsLoadEachProcedureOnce) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    for (uint32_t id = 1; id <= kProcedures; ++id) {
      char name[16];
      std::snprintf(name, sizeof name, "proc_%u", id % 6);  // two owners per name
      CatalogRowCursor c(db, SYSTAB_PROCEDURES, true);
      c.set_number(0, id);
      c.set_number(1, 100 + id / 7);
      c.set_text(2, name, static_cast<uint32_t>(std::strlen(name)));
      c.set_text(3, "text", 4);
      ASSERT_TRUE(c.write(true, id));
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    for (int round = 0; round < 3; ++round) {
      // No SCOPED_TRACE here: the task may resume on another thread after the wait, and
      // gtest's trace stack is per thread.
      std::atomic<int> misses{0};
      TaskGroup group(kTasks);
      for (int t = 0; t < kTasks; ++t) {
        group.spawn([&, t] {
          for (int k = 0; k < 40; ++k) {
            const uint32_t id = 1 + static_cast<uint32_t>((t * 7 + k) % kProcedures);
            if ((k & 1) == 0) {
              ProcedureObject* p = pcache_get_by_id(id);
              if (p == nullptr || p->proc_id != id) misses.fetch_add(1);
            } else {
              char name[16];
              std::snprintf(name, sizeof name, "proc_%u", id % 6);
              const int32_t owners[] = {static_cast<int32_t>(100 + id / 7), -1};
              uint32_t status = 0;
              ProcedureObject* p = pcache_find_by_name(owners, name, &status);
              if (p == nullptr || status != ERR_SUCCESS) misses.fetch_add(1);
            }
          }
        });
      }
      group.wait("the lookups");
      EXPECT_EQ(misses.load(), 0) << "round " << round;
      // Every procedure cached exactly once.
      std::map<uint32_t, int> seen;
      for (auto* p = static_cast<ProcedureObject*>(db->procedures); p != nullptr; p = p->next) ++seen[p->proc_id];
      EXPECT_EQ(seen.size(), size_t{kProcedures}) << "round " << round;
      for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
      // An active object survives the invalidation as stale; the others go.
      ProcedureObject* active = pcache_get_by_id(1);
      pcache_activate(active);
      pcache_invalidate(db);
      EXPECT_EQ(db->procedures, static_cast<void*>(active));
      EXPECT_NE(active->flags.load() & PROC_NEEDS_RELOAD, 0u);
      pcache_deactivate(active);
    }
    pcache_empty(db);
  });
}

}  // namespace
