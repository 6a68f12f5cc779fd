// The connection record's construction and destruction, the table of live connections by
// number and the server's connection services.
#include "server/connection.h"
#include "cache/database_file.h"
#include "runtime/database_services.h"

#include "exec/statement_connection.h"
#include "exec/statement_context.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/queue_lock.h"
#include "txn/lock_services.h"

namespace {

// Live connections by number; grows by doubling, never shrinks.
QueueLock g_connection_table_lock;
Connection** g_connections = nullptr;  // guarded by g_connection_table_lock
uint32_t g_connection_capacity = 0;    // guarded by g_connection_table_lock

void table_set(uint32_t number, Connection* connection) {
  QueueLockGuard g(&g_connection_table_lock);
  if (number >= g_connection_capacity) {
    if (connection == nullptr) return;
    uint32_t capacity = g_connection_capacity != 0 ? g_connection_capacity : 64;
    while (capacity <= number) capacity *= 2;
    auto* grown = static_cast<Connection**>(mem_alloc_zeroed(sizeof(Connection*) * capacity));
    for (uint32_t i = 0; i < g_connection_capacity; ++i) grown[i] = g_connections[i];
    mem_free(g_connections);
    g_connections = grown;
    g_connection_capacity = capacity;
  }
  if (connection != nullptr || g_connections[number] != nullptr) g_connections[number] = connection;
}

// The server's answers to the lower folders' ConnectionServices: so far what the
// connection record holds (its database and its lock bookkeeping); the other members keep
// the "not available" answer until the record holds their fields.
class ServerConnectionServices final : public ConnectionServices {
 public:
  Database* database(const Connection* connection) override { return connection->database; }
  LockOwner* lock_holder(Connection* connection) override { return &connection->lock_holder; }
  ConnectionLockRecords* lock_records(Connection* connection) override { return &connection->lock_records; }
  Connection* connection_by_slot_number(uint32_t number) override { return conn_by_slot_number(number); }
  uint32_t slot_number(const Connection* connection) override { return connection->number; }
  uint32_t shown_id(const Connection* connection) override { return conn_slot_hash(connection); }
  InternedName* login_user_record(const Connection* connection) override { return connection->login_user_name; }
  TempPageStack* temp_page_stack(Connection* connection) override { return &connection->temp_pages; }
  // The flag word belongs to the connection's own task.
  uint32_t flags_word(const Connection* connection) override { return connection->flags; }
  uint32_t exchange_flag_bits(Connection* connection, uint32_t mask, uint32_t bits) override {
    const uint32_t previous = connection->flags & mask;
    connection->flags = (connection->flags & ~mask) | (bits & mask);
    return previous;
  }
};

ServerConnectionServices g_connection_services;

// The statement code's view of a connection (exec/statement_connection.h).
class ServerStatementConnectionServices final : public StatementConnectionServices {
 public:
  BindingChunk** free_binding_chunks(Connection* connection) override { return &connection->free_binding_chunks; }
  int isolation_setting(const Connection* connection) override {
    // Option sets are not built yet: the connection's own setting answers while it has one.
    if (connection->isolation < 0) return StatementConnectionServices::isolation_setting(connection);
    return connection->isolation;
  }
  int16_t* cursor_number(Connection* connection) override { return &connection->cursor_number; }
};

ServerStatementConnectionServices g_statement_connection_services;

}  // namespace

Connection::Connection(uint16_t connection_number, Database* connection_database)
    : number(connection_number), database(connection_database) {
  lk_owner_init(&lock_holder, this, database);
  table_set(number, this);
}

Connection::~Connection() {
  table_set(number, nullptr);
  // Freed temporary pages kept for this connection's reuse go back to the temporary file.
  if (temp_pages.count > 0 && database != nullptr) dbf_temp_stack_release(db_file_set(database), &temp_pages);
  // A connection destroyed without its disconnect must not leave requests on the lock
  // table's heads: other tasks would follow them to this record.
  if (lock_holder.requests != nullptr) lk_owner_release_all(&lock_holder);
  lk_free_request_pool(this);
  sctx_free_chunk_list(&free_binding_chunks);
  name_release(login_user_name);
}

Connection* conn_by_slot_number(uint32_t number) {
  QueueLockGuard g(&g_connection_table_lock);
  return number < g_connection_capacity ? g_connections[number] : nullptr;
}

uint32_t conn_slot_hash(const Connection* connection) {
  if (connection == nullptr) return 0;
  return (uint32_t{connection->number} * CONN_ID_FACTOR) & 0x7fffffffu;
}

void conn_set_login_user_name(Connection* connection, InternedName* name) {
  if (name != nullptr) name_add_ref(name);
  name_release(connection->login_user_name);
  connection->login_user_name = name;
}

void conn_release_lock_holder(Connection* connection) { lk_owner_release_all(&connection->lock_holder); }

void conn_install_services() {
  conn_set_services(&g_connection_services);
  conn_install_statement_services();
}

void conn_install_statement_services() { sctx_set_connection_services(&g_statement_connection_services); }
