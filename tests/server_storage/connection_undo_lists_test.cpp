// The connection's savepoints and atomic operations over a real database file's undo log:
// a client connection on a slot of its own server, whose transaction writes catalog rows
// (new tables) into the file's undo pages. Savepoints are taken where the statement code
// takes them (a new undo savepoint, its position kept in the list) and found by name under
// the database's collation; atomic operations, nested and inside savepoints, roll back to
// their start. After every step the tables the catalog finds and the undo log's position
// are checked against what the lists say.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_services.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "catalog/table_lookup.h"
#include "catalog_open_test_support.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/connection_slot.h"
#include "server/server.h"
#include "txn/lock_services.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/collation.h"

using namespace catalog_open_support;

namespace connection_undo_lists_test {

// The connection whose transaction the catalog writes in.
Connection*& listed_connection() {
  static Connection* c = nullptr;
  return c;
}
CatalogTxn listed_connection_txn() {
  Connection* c = listed_connection();
  return c != nullptr ? CatalogTxn{c->txn.undo, &c->txn} : CatalogTxn{};
}

class ConnectionUndoListsTest : public CatalogFileTest {
 protected:
  // A client connection of the open database on a slot of the test's server, its
  // transaction over the harness connection's undo log and log view.
  Connection* attach(OpenDb* o) {
    previous_services_ = conn_services_installed() ? conn_services() : nullptr;
    lk_set_database_services(cat_lock_database_services());
    conn_install_services();
    EXPECT_TRUE(dbopt_set_create(&o->db->options, o->db, nullptr, false));
    err_clear();
    previous_server_ = g_server.exchange(nullptr);
    server_ = srv_create_server(0);
    ConnectionSlot* slot = conn_slot_allocate(&server_->slots);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return nullptr;
    auto* c = new Connection(slot, o->db, 0);
    c->txn.database = &o->storage.txn;
    c->txn.log = &o->a->log;
    c->txn.undo = &o->a->undo;
    c->txn.temp_tables = &o->a->temps;
    listed_connection() = c;
    cat_set_catalog_txn_source(listed_connection_txn);
    return c;
  }
  void detach(OpenDb* o, Connection* c) {
    cat_set_catalog_txn_source(current_catalog_txn);
    listed_connection() = nullptr;
    c->txn.database = nullptr;
    c->txn.log = nullptr;
    c->txn.undo = nullptr;
    c->txn.temp_tables = nullptr;
    delete c;
    srv_release_server(server_);
    g_server.store(previous_server_);
    dbopt_set_drop(o->db->options);
    o->db->options = nullptr;
    conn_set_services(previous_services_);
    lk_set_database_services(nullptr);
    err_clear();
  }

  ConnectionServices* previous_services_ = nullptr;
  Server* previous_server_ = nullptr;
  Server* server_ = nullptr;
};

// Which of the named tables the catalog finds now.
std::map<std::string, bool> tables_found(const std::vector<std::string>& names) {
  std::map<std::string, bool> found;
  const uint32_t owners[] = {1, NAMECACHE_NONE};
  for (const std::string& n : names) {
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, n.c_str(), &status);
    found[n] = t != nullptr;
    if (t != nullptr) t->release();
  }
  err_clear();
  return found;
}

// A savepoint as the statement code takes it: a new undo savepoint, its position listed.
Savepoint* take_savepoint(Connection* c, const char* name) {
  const UndoPosition p = c->txn.undo->new_savepoint();
  return conn_new_savepoint(c, p.records, p.savepoint, name);
}

TEST_F(ConnectionUndoListsTest, AtomicOperationsInsideSavepointsRollBackToTheirStart) {
  in_new_catalog([&](OpenDb* o) {
    Connection* c = attach(o);
    ASSERT_NE(c, nullptr);
    const std::vector<std::string> names{"before", "after_one", "in_op", "in_inside", "nested"};
    auto expect_tables = [&](std::initializer_list<const char*> present, const char* step) {
      std::map<std::string, bool> expected;
      for (const std::string& n : names) expected[n] = false;
      for (const char* n : present) expected[n] = true;
      EXPECT_EQ(tables_found(names), expected) << step;
    };
    // The records go back to the start; savepoint numbers only advance (one taken inside
    // and rolled back is not handed out again).
    auto expect_position = [&](int64_t packed, const char* step) {
      const int64_t now = conn_undo_position(c);
      EXPECT_EQ(now & 0xffffffff, packed & 0xffffffff) << step;
      EXPECT_GE(now >> 32, packed >> 32) << step;
      EXPECT_EQ(c->txn.undo->record_count(), static_cast<uint32_t>(packed & 0xffffffff)) << step;
    };
    EXPECT_FALSE(conn_any_open_transaction(o->db)) << "nothing written yet";
    ASSERT_NE(create_table(o->db, "before", 1), 0u);
    EXPECT_TRUE(conn_any_open_transaction(o->db)) << "the connection's undo log holds the creation";

    Savepoint* one = take_savepoint(c, "One");
    EXPECT_EQ(one->records, c->txn.undo->record_count());
    ASSERT_NE(create_table(o->db, "after_one", 1), 0u);

    int64_t outer_saved = 0;
    conn_begin_atomic_op(c, &outer_saved);
    const int64_t outer_start = c->atomic_start;
    EXPECT_EQ(outer_saved, CONN_NO_POSITION);
    EXPECT_EQ(outer_start, conn_undo_position(c));
    EXPECT_EQ(c->txn.atomic_op_start, outer_start) << "the transaction knows the operation's start";
    EXPECT_EQ(one->atomic_count, 1u);
    ASSERT_NE(create_table(o->db, "in_op", 1), 0u);
    Savepoint* inside = take_savepoint(c, "Inside");
    ASSERT_NE(create_table(o->db, "in_inside", 1), 0u);

    int64_t nested_saved = 0;
    conn_begin_atomic_op(c, &nested_saved);
    const int64_t nested_start = c->atomic_start;
    EXPECT_EQ(nested_saved, outer_start);
    EXPECT_EQ(inside->atomic_count, 1u);
    EXPECT_EQ(one->atomic_count, 2u);
    ASSERT_NE(create_table(o->db, "nested", 1), 0u);
    EXPECT_GT(c->txn.undo->record_count(), static_cast<uint32_t>(nested_start & 0xffffffff));
    conn_rollback_atomic_op(c, nested_saved);
    expect_position(nested_start, "the nested operation rolled back");
    expect_tables({"before", "after_one", "in_op", "in_inside"}, "the nested operation rolled back");
    EXPECT_EQ(conn_find_savepoint(c, "INSIDE"), inside) << "taken before the nested operation: kept";
    EXPECT_EQ(inside->atomic_count, 0u);
    EXPECT_EQ(one->atomic_count, 1u);
    EXPECT_EQ(c->atomic_start, outer_start);

    conn_rollback_atomic_op(c, outer_saved);
    expect_position(outer_start, "the outer operation rolled back");
    expect_tables({"before", "after_one"}, "the outer operation rolled back");
    EXPECT_EQ(conn_find_savepoint(c, "inside"), nullptr) << "taken inside the operation: ended with it";
    EXPECT_EQ(conn_find_savepoint(c, nullptr), one);
    EXPECT_EQ(one->atomic_count, 0u);
    EXPECT_EQ(c->atomic_start, CONN_NO_POSITION);
    EXPECT_EQ(c->txn.atomic_op_start, CONN_NO_POSITION);

    // An operation that ends well keeps its work; savepoints taken in it still end.
    int64_t kept_saved = 0;
    conn_begin_atomic_op(c, &kept_saved);
    ASSERT_NE(create_table(o->db, "in_op", 1), 0u);
    take_savepoint(c, "Inside");
    conn_end_atomic_op(c, kept_saved);
    expect_tables({"before", "after_one", "in_op"}, "an operation that ended well");
    EXPECT_EQ(conn_find_savepoint(c, "inside"), nullptr);

    // The savepoint found by name under the database's collation is where the log rolls
    // back to.
    Savepoint* found = conn_find_savepoint(c, "ONE");
    ASSERT_EQ(found, one);
    const uint32_t one_records = found->records;
    txn_rollback_to_savepoint(&c->txn, found->records, found->savepoint);
    conn_free_savepoints(c, found);
    EXPECT_EQ(c->txn.undo->record_count(), one_records);
    expect_tables({"before"}, "rolled back to savepoint One");
    EXPECT_EQ(c->savepoints, nullptr);
    // A rollback the request cannot make now is deferred: the start is kept for it and the
    // connection marked as having work pending; the operation ends all the same.
    int64_t deferred_saved = 0;
    conn_begin_atomic_op(c, &deferred_saved);
    const int64_t deferred_start = c->atomic_start;
    conn_defer_atomic_rollback(c, deferred_saved);
    EXPECT_EQ(c->pending_rollback, deferred_start);
    EXPECT_EQ(c->request_state.load(), 1u);
    EXPECT_EQ(c->atomic_start, CONN_NO_POSITION);
    c->request_state.store(CONN_REQUEST_IDLE);
    EXPECT_TRUE(conn_any_open_transaction(o->db));
    ASSERT_TRUE(txn_rollback(&c->txn));
    expect_tables({}, "the whole transaction rolled back");
    EXPECT_FALSE(conn_any_open_transaction(o->db));
    detach(o, c);
  });
}

}  // namespace connection_undo_lists_test
