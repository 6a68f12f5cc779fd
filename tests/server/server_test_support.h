// Shared by the slot and connection tests: a server of its own for one test (made the
// server of the request service while it lives), and slot services that record what the
// slots asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "catalog/catalog_services.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/connection_slot.h"
#include "server/server.h"
#include "txn/lock_services.h"

namespace server_test {

// A server with the given connection-limit option, installed as g_server for the test's
// duration; the previous one comes back at the end.
class ScopedServer {
 public:
  explicit ScopedServer(uint32_t limit_option = 0) {
    previous_ = g_server.exchange(nullptr);
    server_ = srv_create_server(limit_option);
  }
  ~ScopedServer() {
    // Every slot goes back to free first (a test may leave claimed slots behind).
    for (uint32_t p = 1; p <= server_->slots.created.load(); ++p) {
      ConnectionSlot* s = conn_slot_at(&server_->slots, p);
      s->flags.store(0);
    }
    srv_release_server(server_);
    g_server.store(previous_);
  }
  ScopedServer(const ScopedServer&) = delete;
  ScopedServer& operator=(const ScopedServer&) = delete;
  Server* get() const { return server_; }
  ConnectionSlotTable* table() const { return &server_->slots; }

 private:
  Server* previous_;
  Server* server_;
};

// A placeholder database with an option set, numbered `number`, with the database lock and
// connection services installed for it; everything goes back in reverse at the end.
// Construct it in SetUp (after the test's own services) and check usable().
class PlaceholderDatabase {
 public:
  PlaceholderDatabase(const char* name, uint32_t number) {
    lk_set_database_services(cat_lock_database_services());
    conn_install_services();
    database_ = db_create_placeholder(nullptr, name);
    database_->number = number;
    usable_ = dbopt_set_create(&database_->options, database_, nullptr, false);
    err_clear();
  }
  ~PlaceholderDatabase() {
    dbopt_set_drop(database_->options);
    database_->options = nullptr;
    db_release(database_);
    conn_set_services(nullptr);
    lk_set_database_services(nullptr);
    err_clear();
  }
  PlaceholderDatabase(const PlaceholderDatabase&) = delete;
  PlaceholderDatabase& operator=(const PlaceholderDatabase&) = delete;
  bool usable() const { return usable_; }
  Database* get() const { return database_; }
  // A new connection of the database on a slot of `server`; null when no slot is free.
  Connection* connect(const ScopedServer& server) const {
    ConnectionSlot* slot = conn_slot_allocate(server.table());
    return slot != nullptr ? new Connection(slot, database_, 0) : nullptr;
  }

 private:
  Database* database_ = nullptr;
  bool usable_ = false;
};

// Sets built-in option `builtin` for connection `c` alone.
inline void set_connection_option(Connection* c, int builtin, uint64_t value) {
  ASSERT_TRUE(dbopt_set_value(&c->options, bopt_number(builtin), value, OPTLEVEL_TEMPORARY, c, false));
}

}  // namespace server_test
