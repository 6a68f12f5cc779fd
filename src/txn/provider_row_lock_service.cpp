// The provider's row-lock slots over the row-lock table of each database
// (see provider_row_lock_service.h).
#include "txn/provider_row_lock_service.h"

#include <atomic>

#include "cache/dbfile_result.h"
#include "cache/storage_provider.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "txn/lock_services.h"

namespace {

// Routes the provider's row-lock calls to the lock table of the right database. Calls that carry a
// database number index the binding array directly, while calls that carry only a connection
// search it for the table whose lock state is the connection's. txn_plk_bind fills a binding,
// create builds the table from it, and destroy or txn_plk_unbind swap the table pointer out before
// the table is freed. Where no table is found, the calls give a neutral answer instead of failing.
constexpr int kNumbers = 256;

// What the storage open bound to a database number, and the table made for it.
struct Binding {
  std::atomic<Database*> database{nullptr};
  uint32_t start_flags = 0;
  void* heap = nullptr;
  std::atomic<ProviderRowLockTable*> table{nullptr};
};

// Indexed by an uint8_t number without a range check: 256 entries cover every value from 0 to 255.
Binding g_bindings[kNumbers];
// One past the highest number whose table was made: the connection lookup scans up to it.
std::atomic<int> g_used{0};

ProviderRowLockTable* table_of(uint8_t number) { return g_bindings[number].table.load(std::memory_order_acquire); }

// The table of a connection's database: the one whose lock state is the connection's.
ProviderRowLockTable* table_of(Connection* c) {
  if (c == nullptr || !conn_services_installed()) return nullptr;
  LockOwner* owner = conn_services()->lock_holder(c);
  if (owner == nullptr || owner->database_locks == nullptr) return nullptr;
  const int used = g_used.load(std::memory_order_acquire);
  // g_used is never lowered, so entries whose table was destroyed or not yet made are met here and
  // skipped by the null test.
  for (int i = 0; i < used; ++i) {
    ProviderRowLockTable* t = g_bindings[i].table.load(std::memory_order_acquire);
    if (t != nullptr && t->locks == owner->database_locks) return t;
  }
  return nullptr;
}

// Carries the database number and the caller's callback through plk_visit, whose own callback is
// handed a Database pointer instead of the number.
struct VisitAdapter {
  uint8_t number;
  ProviderLockVisit callback;
  void* user;
};

int visit_step(Database*, void* user, uint32_t page, uint8_t slot, LockMode mode, uint32_t owner) {
  auto* a = static_cast<VisitAdapter*>(user);
  return a->callback(a->number, a->user, page, slot, mode, owner);
}

// Holds no state of its own; everything lives in g_bindings, so the single static instance serves
// all databases.
class TxnProviderRowLockService final : public ProviderRowLockService {
 public:
  uint32_t change(Connection* c, uint64_t key, uint32_t mode_a, uint32_t mode_b, uint32_t* holder) override {
    ProviderRowLockTable* t = table_of(c);
    // Without a table nothing is recorded: the connection held nothing here before.
    if (t == nullptr) return LK_MODE_NONE;
    return plk_change(t, c, prov_row_key_page(key), prov_row_key_slot(key), mode_a, mode_b, holder);
  }
  uint32_t watch(Connection* c) override {
    ProviderRowLockTable* t = table_of(c);
    return t != nullptr ? plk_watch(t, c) : uint32_t(ERR_SUCCESS);
  }
  Connection* watcher(uint8_t number) override {
    ProviderRowLockTable* t = table_of(number);
    return t != nullptr ? plk_watcher(t) : nullptr;
  }
  void unwatch(Connection* c) override {
    if (ProviderRowLockTable* t = table_of(c)) plk_unwatch(t, c);
  }
  int changed_while_watched(Connection* c, uint64_t key) override {
    ProviderRowLockTable* t = table_of(c);
    return t != nullptr ? plk_changed_while_watched(t, prov_row_key_page(key), prov_row_key_slot(key)) : 0;
  }
  uint32_t held_mode(Connection* c, uint64_t key) override {
    ProviderRowLockTable* t = table_of(c);
    return t != nullptr ? plk_held_mode(t, c, prov_row_key_page(key), prov_row_key_slot(key)) : LK_MODE_NONE;
  }
  void release_all(Connection* c) override {
    if (ProviderRowLockTable* t = table_of(c)) plk_release_all(t, c);
  }
  uint32_t last_change(uint8_t number, uint64_t key, uint32_t floor) override {
    ProviderRowLockTable* t = table_of(number);
    return t != nullptr ? plk_last_change(t, prov_row_key_page(key), prov_row_key_slot(key), floor) : floor;
  }
  // Can be repeated: an existing table is left alone and answers 0, as does a database started
  // without one. Any null from plk_create is reported as ERR_OUT_OF_MEMORY.
  int32_t create(uint8_t number) override {
    Binding& b = g_bindings[number];
    Database* db = b.database.load(std::memory_order_acquire);
    if (db == nullptr) return DBFILE_NOT_AVAILABLE;
    if (table_of(number) != nullptr) return 0;
    if ((b.start_flags & PLK_START_NO_TABLE) != 0) return 0;
    ProviderRowLockTable* t = plk_create(db, number, b.start_flags, b.heap);
    if (t == nullptr) return ERR_OUT_OF_MEMORY;
    // The table is published before g_used is raised, so a connection lookup that sees the new
    // bound also sees the pointer.
    b.table.store(t, std::memory_order_release);
    int used = g_used.load(std::memory_order_relaxed);
    // Only ever raises the bound: number 5 makes it at least 6. A failed exchange reloads used,
    // and the loop ends once another thread has stored 6 or more.
    while (used < number + 1 && !g_used.compare_exchange_weak(used, number + 1, std::memory_order_acq_rel)) {
    }
    return 0;
  }
  void destroy(uint8_t number) override {
    // The exchange hands the pointer to one caller only; a second call gets null, which
    // plk_destroy ignores. The binding stays, so create can make a new table.
    ProviderRowLockTable* t = g_bindings[number].table.exchange(nullptr, std::memory_order_acq_rel);
    plk_destroy(t);
  }
  void visit(uint8_t number, ProviderLockVisit callback, void* user) override {
    ProviderRowLockTable* t = table_of(number);
    if (t == nullptr || callback == nullptr) return;
    VisitAdapter a{number, callback, user};
    plk_visit(t, visit_step, &a);
  }
};

TxnProviderRowLockService g_provider_row_lock_service;

}  // namespace

void txn_install_provider_row_lock_service() { prov_install_row_lock_service(&g_provider_row_lock_service); }

void txn_plk_bind(uint8_t number, Database* database, uint32_t start_flags, void* heap) {
  Binding& b = g_bindings[number];
  b.start_flags = start_flags;
  b.heap = heap;
  // Stored last with release order: create loads this pointer with acquire, so when it sees the
  // database it also sees the flags and heap.
  b.database.store(database, std::memory_order_release);
}

void txn_plk_unbind(uint8_t number) {
  Binding& b = g_bindings[number];
  // The table goes before the binding is cleared. Once the database pointer is null, create
  // answers DBFILE_NOT_AVAILABLE until the next bind.
  plk_destroy(b.table.exchange(nullptr, std::memory_order_acq_rel));
  b.database.store(nullptr, std::memory_order_release);
  b.start_flags = 0;
  b.heap = nullptr;
}

ProviderRowLockTable* txn_plk_table(uint8_t number) { return table_of(number); }
