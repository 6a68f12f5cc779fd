// The open of a database runs in an internal connection of its own, with the server's
// connections and their transactions (the catalog's changes go to the transaction of the
// task's connection): a task that serves a client of one database with a transaction open
// starts another database whose open writes catalog rows. The open's rows are committed on
// their own and outlive a rollback of the client's transaction; the client's transaction
// is untouched by the open; a failed open takes its rows back and leaves no database, no
// connection and no transaction behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "catalog/database_open.h"
#include "catalog/database_start.h"
#include "catalog/schema_upkeep.h"
#include "database_life_test_support.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "server/connection_transaction.h"
#include "server/server.h"
#include "server/server_stop_requests.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

namespace database_open_connection_test {

using namespace life_test;

// What the new-catalog routine saw: the transaction its rows went to and the connection
// the task served. With `fail` set it fails after writing its rows.
struct OpenSeen {
  TxnConnection* txn = nullptr;
  Connection* connection = nullptr;
  Database* db = nullptr;
  bool fail = false;
};
OpenSeen g_open_seen;

uint32_t write_at_open(Database* db) {
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return err_current_number();
  g_open_seen.txn = txn.txn;
  g_open_seen.connection = thr_current_task()->connection;
  g_open_seen.db = db;
  if (write_table_rows(db, txn, "made_at_open") == 0) return ERR_FATAL;
  if (g_open_seen.fail) {
    err_raise(ERR_FATAL);
    return ERR_FATAL;
  }
  return ERR_SUCCESS;
}

class OpenInItsOwnConnection : public DatabaseLifeTest {
 protected:
  void SetUp() override {
    DatabaseLifeTest::SetUp();
    // The folder's own connection services come back after the case.
    saved_connections_ = conn_services();
    // The server's connections: their transactions, the life hooks' internal connections.
    conn_install_services();
    srv_install_connection_transactions();
    srv_install_stop_requests();
    db_set_new_catalog_routine(write_at_open);
    g_open_seen = OpenSeen{};
  }
  ConnectionServices* saved_connections_ = nullptr;
  void TearDown() override {
    db_set_new_catalog_routine(nullptr);
    srv_remove_stop_requests();
    srv_remove_connection_transactions();
    conn_set_services(saved_connections_);
    DatabaseLifeTest::TearDown();
  }
  // Live connections of the server's slots.
  static uint32_t live_connections() {
    Server* server = srv_default_server();
    uint32_t n = 0;
    for (uint32_t p = 1; p <= server->slots.created.load(); ++p) {
      ConnectionSlot* slot = conn_slot_at(&server->slots, p);
      QueueLockGuard g(&slot->lock);
      if (slot->connection != nullptr) ++n;
    }
    return n;
  }
};

TEST_F(OpenInItsOwnConnection, TheOpensCatalogWorkIsItsOwnTransaction) {
  const std::string a = dir_.file("alpha.db");
  const std::string b = dir_.file("beta.db");
  const std::string g = dir_.file("gamma.db");
  for (const std::string& p : {a, b, g}) write_file(p);
  start_cache(256);
  in_life_task([&] {
    TaskContext* task = thr_current_task();
    ASSERT_EQ(start(a, "alpha", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    // The new catalog's rows of alpha were committed by its open's own connection.
    Database* alpha = enter("alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(g_open_seen.db, alpha);
    EXPECT_NE(g_open_seen.connection, nullptr);
    const uint32_t base = live_connections();
    // A client connection of alpha with a transaction open: a table's rows written, not
    // committed.
    Connection* client = conn_create_internal(false);
    ASSERT_NE(client, nullptr);
    client->kind_flags &= ~CONN_KIND_INTERNAL;
    client->txn.internal = false;
    sched_set_connection(task, client);
    CatalogTxn mine;
    ASSERT_TRUE(cat_current_txn(&mine));
    ASSERT_EQ(mine.txn, &client->txn);
    ASSERT_NE(write_table_rows(alpha, mine, "client_work"), 0u);
    const uint32_t open_records = client->txn.undo->record_count();
    ASSERT_GT(open_records, 0u);
    sched_clear_database(task);

    // Beta starts on the task that serves alpha's client.
    g_open_seen = OpenSeen{};
    ASSERT_EQ(start(b, "beta", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    EXPECT_NE(g_open_seen.txn, nullptr);
    EXPECT_NE(g_open_seen.txn, &client->txn) << "the open's rows went to the client's transaction";
    EXPECT_NE(g_open_seen.connection, client);
    EXPECT_EQ(task->connection, client) << "the client's connection is the task's again";
    EXPECT_EQ(client->txn.undo->record_count(), open_records) << "the open changed the client's transaction";
    EXPECT_EQ(live_connections(), base + 1) << "the open's connection is gone";

    // A failed open: its rows taken back, nothing listed, no connection left.
    g_open_seen = OpenSeen{};
    g_open_seen.fail = true;
    EXPECT_EQ(start(g, "gamma", true), DBSTART_ROW_FAILED);
    err_clear();
    EXPECT_NE(g_open_seen.txn, &client->txn);
    EXPECT_EQ(db_list_find_by_name(test_list(), "gamma"), nullptr);
    EXPECT_EQ(live_connections(), base + 1);
    EXPECT_EQ(task->connection, client);
    EXPECT_EQ(client->txn.undo->record_count(), open_records);
    g_open_seen.fail = false;

    // The client's transaction rolls back only its own work.
    ASSERT_EQ(sched_set_database(task, alpha), 1);
    EXPECT_TRUE(txn_rollback(&client->txn)) << err_current_state()->args;
    conn_destroy_internal(client);
    EXPECT_EQ(task->connection, nullptr);
    std::string alpha_names;
    for (const auto& [id, name] : user_tables(alpha)) alpha_names += name + " ";
    EXPECT_EQ(alpha_names, "made_at_open ") << "alpha keeps its own open's table only";
    leave(alpha);

    // Beta's table outlives it and a restart; gamma starts again (as an existing file)
    // without the failed open's table.
    db_set_new_catalog_routine(nullptr);
    Database* beta = enter("beta");
    ASSERT_NE(beta, nullptr);
    stop_reopen_and_check(beta, b, "beta");
    ASSERT_EQ(start(b, "beta", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    beta = enter("beta");
    ASSERT_NE(beta, nullptr);
    std::string names;
    for (const auto& [id, name] : user_tables(beta)) names += name + " ";
    EXPECT_EQ(names, "made_at_open ");
    leave(beta);
    EXPECT_EQ(db_stop("beta", false, false), DBSTART_ROW_STARTED);
    if (start(g, "gamma", false) == DBSTART_ROW_STARTED) {
      Database* gamma = enter("gamma");
      ASSERT_NE(gamma, nullptr);
      EXPECT_EQ(user_tables(gamma).size(), 0u) << "the failed open left its table";
      leave(gamma);
      EXPECT_EQ(db_stop("gamma", false, false), DBSTART_ROW_STARTED);
    } else {
      err_clear();
    }
    EXPECT_EQ(db_stop("alpha", false, false), DBSTART_ROW_STARTED);
    EXPECT_EQ(live_connections(), base);
  });
  stop_cache();
}

}  // namespace database_open_connection_test
