// The connection record: construction on a slot, destruction, creation and end of client,
// internal and numbered connections, user switches, and the server's connection services.
#include "server/connection.h"
#include "server/connection_transaction.h"

#include <cstdlib>
#include <cstring>

#include "cache/database_file.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "catalog/option_descriptors.h"
#include "exec/statement_connection.h"
#include "exec/statement_context.h"
#include "runtime/component_host.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "server/connection_lists.h"
#include "txn/distributed_transactions.h"
#include "server/connection_properties.h"
#include "server/plan_cache.h"
#include "server/startup_worker.h"
#include "sql/sql_parse_site.h"
#include "statements/statement_execution.h"
#include "server/server.h"
#include "statements/authority.h"
#include "txn/lock_services.h"
#include "txn/undo_log.h"
#include "values/client_channel.h"

namespace {

// The server's answers to the lower folders' ConnectionServices, from the record.
class ServerConnectionServices final : public ConnectionServices {
 public:
  Connection* find_locked(uint32_t id) override { return conn_by_id(id); }
  // The statement layer keeps each connection's parse site.
  bool current_parse_site(SqlParseSite* out) override {
    TaskContext* task = thr_current_task();
    return task != nullptr && stmt_parse_site(task->connection, out);
  }
  // The engine-side SQL calls' short-lived blocks: the running task's heap.
  HeapAllocatorObject* task_allocator() override {
    // The caller owns the allocator and must hand it back through release_task_allocator, which
    // deletes it.
    auto* a = new HeapAllocatorObject();
    a->init_current();
    return a;
  }
  void release_task_allocator(HeapAllocatorObject* allocator) override { delete allocator; }
  uint32_t* counter_array(Connection* connection) override { return connection->counters; }
  void unlock(Connection* connection) override {
    // The lock belongs to the slot, not to the record, so a connection without a slot has nothing
    // to release.
    if (connection != nullptr && connection->slot != nullptr) lock_release(&connection->slot->lock);
  }
  // A missing name is answered as an empty text, so callers need no null test. The login name and
  // the held text follow the same rule.
  const char* name_text(const Connection* c) override { return c->name != nullptr ? name_text_of(c->name) : ""; }
  int database_number(const Connection* c) override { return c->database != nullptr ? c->database->number : -1; }
  const char* login_user_name(const Connection* c) override {
    return c->login_user_name != nullptr ? name_text_of(c->login_user_name) : "";
  }
  int last_request_type(const Connection* c) override { return static_cast<int>(c->last_request_type); }
  uint64_t undo_log_size(const Connection* c) override {
    return c->txn.undo != nullptr ? c->txn.undo->record_count() : 0;
  }
  const char* parameter_text(const Connection* c) override { return c->param_text; }
  // The value the connection id is made from (conn_slot_hash): the slot's number, with the
  // generation that the connection started.
  uint32_t slot_value(const Connection* c) override {
    // Without a slot the connection's own number stands in, the same fallback conn_slot_hash
    // makes.
    return c->slot != nullptr ? c->slot->number.load(std::memory_order_acquire) : c->number;
  }
  // The two request statistics: the smoothed interval between requests, then the tick of
  // the last request.
  uint32_t statistic(const Connection* c, int which) override {
    // Any value of `which` other than 0 selects the tick.
    return which == 0 ? c->request_interval : c->last_request_tick;
  }
  // A connection holds no other connection's id (no related connection): properties 133
  // and 134 answer the empty-value text.
  uint32_t related_id(const Connection*) override { return 0; }
  const char* held_text(const Connection* c) override { return c->ext_text != nullptr ? c->ext_text : ""; }
  // The link, option name, channel texts and request test (connection_properties.h).
  SessionStream* comm_link(const Connection* c) override { return conn_prop_session(c); }
  const char* option_name_text(const Connection* c, int option) override { return conn_prop_option_name(c, option); }
  bool channel_text(const Connection* c, int property, char* buffer, size_t size) override {
    return conn_prop_channel_text(c, property, buffer, size);
  }
  bool test(const Connection* c) override { return conn_prop_request_running(c); }
  // No field of the record names an object the connection refers to: the empty text.
  const char* referenced_object_name(const Connection*) override { return ""; }
  // The DBA test of the connection's effective user in its own database (who may read
  // other connections' properties and the trace).
  bool user_has_dba(const Connection* c) override {
    // The authority check takes a mutable connection, hence the cast. A connection with no
    // effective user is never a DBA.
    return c->effective_user != nullptr && auth_user_is_dba(c->effective_user, const_cast<Connection*>(c));
  }
  Database* database(const Connection* connection) override { return connection->database; }
  // The effective user's id; USER_ID_NONE without a user (never user 0, the system owner).
  uint32_t user_id(const Connection* c) override {
    return c->effective_user != nullptr ? db_user_id_of(c->effective_user) : CONN_USER_ID_NONE;
  }
  TaskContext* serving_task(const Connection* connection) override {
    return connection->task.load(std::memory_order_acquire);
  }
  ClientChannel* client_channel(Connection* connection) override { return connection->client_channel; }
  OptionSet* option_set(const Connection* connection) override { return connection->options; }
  LockOwner* lock_holder(Connection* connection) override { return &connection->lock_holder; }
  ConnectionLockRecords* lock_records(Connection* connection) override { return &connection->lock_records; }
  Connection* connection_by_slot_number(uint32_t number) override { return conn_by_slot_number(number); }
  uint32_t slot_number(const Connection* connection) override { return connection->number; }
  uint32_t shown_id(const Connection* connection) override { return conn_slot_hash(connection); }
  InternedName* login_user_record(const Connection* connection) override { return connection->login_user_name; }
  TempPageStack* temp_page_stack(Connection* connection) override { return &connection->temp_pages; }
  // The flag word belongs to the connection's own task.
  uint32_t flags_word(const Connection* connection) override { return connection->flags; }
  // Changes just the bits in the mask and returns their old values, which the caller can pass back
  // as `bits` to restore them. With flags 0xB, mask 0x3 and bits 0x6 the answer is 0x3 and the
  // flags become 0xA: bit 0x4 lies outside the mask and is ignored.
  uint32_t exchange_flag_bits(Connection* connection, uint32_t mask, uint32_t bits) override {
    const uint32_t previous = connection->flags & mask;
    connection->flags = (connection->flags & ~mask) | (bits & mask);
    return previous;
  }

 private:
  // The member name_text(const Connection*) hides the global function inside this class, so the
  // global one is reached through `::` here.
  static const char* name_text_of(const InternedName* name) { return ::name_text(name); }
};

ServerConnectionServices g_connection_services;

// The statement code's view of a connection (exec/statement_connection.h).
class ServerStatementConnectionServices final : public StatementConnectionServices {
 public:
  BindingChunk** free_binding_chunks(Connection* connection) override { return &connection->free_binding_chunks; }
  // The option set decides when there is one. Otherwise the record's own field is used, where a
  // negative value means not set and leaves the answer to the base class.
  int isolation_setting(const Connection* connection) override {
    if (connection->options != nullptr) {
      return static_cast<int>(dbopt_set_value_word(connection->options, bopt_number(BOPT_ISOLATION_LEVEL)));
    }
    if (connection->isolation < 0) return StatementConnectionServices::isolation_setting(connection);
    return connection->isolation;
  }
  int16_t* cursor_number(Connection* connection) override { return &connection->cursor_number; }
};

ServerStatementConnectionServices g_statement_connection_services;

// Stands in until conn_set_user_services installs real services, so user_services never answers
// null. Its answers refuse user switches and authorities, so an early call fails instead of being
// allowed.
ConnectionUserServices g_unavailable_user_services;
std::atomic<ConnectionUserServices*> g_connection_user_services{nullptr};
ConnectionUserServices* user_services() {
  ConnectionUserServices* s = g_connection_user_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_user_services;
}

// Answers null both for a null text and when memory runs out, so a caller cannot tell the two
// apart. The copy is released with mem_free.
char* copy_c_text(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// A counted name in the database's name table (the connection's names live as long as it).
InternedName* intern_in(Database* database, const char* text) {
  if (database == nullptr || text == nullptr) return nullptr;
  return name_table_intern(&database->names, text, std::strlen(text));  // one reference
}

// Another reference on a user, through the catalog's lookup by id.
CatalogUser* user_reference_again(CatalogUser* user) {
  // The login and effective user fields are released separately, so each needs a reference of its
  // own even when both name the same user. The lookup by id provides it.
  return user != nullptr ? db_user_by_id(db_user_id_of(user)) : nullptr;
}
// Clearing the caller's pointer makes a second release harmless. The code relies on that:
// conn_disconnect releases the users, and the destructor then goes over the same fields.
void user_release(CatalogUser** user) {
  if (*user != nullptr) db_user_release(*user);
  *user = nullptr;
}

// The new name is interned before the old one is released, so when both are the same name its
// count does not fall to zero in between. Without a user, or with one that has no name, the login
// name becomes null.
void set_user_name_of(Connection* connection, CatalogUser* user) {
  InternedName* name = nullptr;
  if (user != nullptr) {
    const char* text = db_user_name(user);
    if (text != nullptr) name = intern_in(connection->database, text);
  }
  name_release(connection->login_user_name);
  connection->login_user_name = name;
}

// The user's option settings shared into the connection's set (none: it keeps its own).
void share_user_options(Connection* connection, CatalogUser* user) {
  OptionSet* set = nullptr;
  if (user_services()->share_user_options(user, &set) && set != nullptr) {
    dbopt_set_drop(connection->options);
    connection->options = set;
  }
  // Runs whether or not the set changed, as the plans' share of the page cache is worked out again
  // from the connection.
  conn_refresh_plan_residency(connection);
}

// Field `index` (1-based, blank-separated) of a connection-parameter text; false when absent.
bool param_field(const char* text, int index, long* value) {
  if (text == nullptr) return false;
  const char* p = text;
  // Fields are counted from 1. In "5 12 abc", index 2 gives 12, index 3 gives false because no
  // digits are read, and index 4 gives false because the text ends first. "12x" still reads as 12.
  for (int field = 1;; ++field) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return false;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    if (field == index) {
      char* end = nullptr;
      *value = std::strtol(start, &end, 10);
      return end != start;
    }
  }
}

// The value of field 9 that leaves the client-info option unchanged.
constexpr long PARAM_FIELD_ABSENT = 1441;

void count_in_database(Connection* connection, int delta) {
  if (connection->database == nullptr) return;
  // The count is shared by the connections of the database, so it changes under the server mutex.
  sched_server_mutex_acquire();
  connection->database->connection_count += delta;
  sched_server_mutex_release();
}

}  // namespace

// ---- The record -------------------------------------------------------------------------

Connection::Connection(uint16_t connection_number, Database* connection_database)
    : number(connection_number), database(connection_database) {
  lk_owner_init(&lock_holder, this, database);
  txn.locks = &lock_holder;
  // This form claims the slot by position instead of receiving one, and the claim may fail,
  // leaving slot null; hence the slot tests elsewhere. Unlike attach_common, it neither takes the
  // database's options nor counts the connection in the database.
  slot = conn_slot_claim_position(srv_default_server(), number, this);
  if (slot != nullptr && database != nullptr) conn_slot_set_database(slot, database->number);
  optcap_session_init(&capture_session, this);
}

Connection::Connection(ConnectionSlot* connection_slot, Database* connection_database, uint32_t kinds)
    : number(static_cast<uint16_t>(connection_slot->number.load(std::memory_order_relaxed) & SLOT_POSITION_MASK)),
      database(connection_database),
      slot(connection_slot),
      kind_flags(kinds) {
  attach_common();
}

void Connection::attach_common() {
  optcap_session_init(&capture_session, this);
  if (database != nullptr) {
    // The shared lock keeps the database's options from changing while this connection takes its
    // set from them.
    mtx_lock_shared(&database->options_lock);
    dbopt_set_assign(&options, &database->options);
    mtx_unlock(&database->options_lock);
  }
  lk_owner_init(&lock_holder, this, database);
  txn.locks = &lock_holder;
  txn.internal = is_internal();
  {
    // The record is put into the slot after its options, lock owner and transaction fields are set
    // up, so that whoever finds it through the slot meets those parts ready.
    QueueLockGuard g(&slot->lock);
    slot->connection = this;
  }
  conn_slot_set_database(slot, database != nullptr ? database->number : SLOT_DATABASE_NONE);
  count_in_database(this, 1);
  // Remembered so that the destructor takes back exactly the count added here; a connection built
  // by number never added one.
  counted_in_database = true;
  // The share of the page cache its kept plans may keep resident (plan_cache.h).
  plan_clock = 0;
  conn_refresh_plan_residency(this);
}

// Also has to work for a connection that skipped conn_disconnect, so each part is tested before it
// is undone. Temporary pages, locks, binding chunks and the variable heap go while the slot and
// the database's count are still held; the slot follows, then the counts, users, options and
// texts.
Connection::~Connection() {
  conn_close_all_lists(this);
  // Freed temporary pages kept for this connection's reuse go back to the temporary file.
  if (temp_pages.count > 0 && database != nullptr) dbf_temp_stack_release(db_file_set(database), &temp_pages);
  // A connection destroyed without its disconnect must not leave requests on the lock
  // table's heads: other tasks would follow them to this record.
  if (lock_holder.requests != nullptr) lk_owner_release_all(&lock_holder);
  lk_free_request_pool(this);
  sctx_free_chunk_list(&free_binding_chunks);
  // The variable heap ends with the connection, in whatever state it is (the connection's
  // end has normally ended it already).
  if (statement_heap.ref.heap != 0) scope_destroy_heap_slot(this, &statement_heap);
  if (slot != nullptr) {
    // The slot can be shared with a session. Under the slot's lock the record removes itself, if
    // it is still the one entered, and notes whether a session remains. Only a slot without a
    // session is released, after the lock is dropped.
    bool release = false;
    {
      QueueLockGuard g(&slot->lock);
      if (slot->connection == this) slot->connection = nullptr;
      release = slot->session == nullptr;
    }
    conn_slot_set_database(slot, SLOT_DATABASE_NONE);
    if (release) conn_slot_release(slot);
  }
  if (counted_in_database) count_in_database(this, -1);
  // Matches the increment in conn_create, which is made only for connections counted as clients.
  if (server_counted != 0) {
    Server* server = srv_default_server();
    QueueLockGuard g(&server->mutex);
    --server->client_connections;
  }
  // These may already be null after conn_disconnect or conn_destroy_internal. The saved users are
  // non-null only while a user switch is in force.
  user_release(&login_user);
  user_release(&effective_user);
  user_release(&saved_login_user);
  user_release(&saved_effective_user);
  user_release(&explain_saved_effective_user);
  dbopt_set_drop(saved_options);
  dbopt_set_drop(options);
  mem_free(param_text);
  mem_free(ext_text);
  mem_free(ext_text2);
  mem_free(message_buffer);
  mem_free(commit_buffer);
  conn_free_statement_text(&last_statement_text);
  conn_free_statement_text(&last_plan);
  name_release(login_user_name);
  name_release(name);
}

// ---- Creation ----------------------------------------------------------------------------

Connection* conn_create(const ConnectionCreateArgs& args) {
  // The database comes from the running task, not from the arguments. On failure the slot still
  // belongs to the caller, who has to release it.
  TaskContext* task = thr_current_task();
  Database* database = task != nullptr ? task->database : nullptr;
  if (args.slot == nullptr || database == nullptr) {
    err_set(ERR_NO_CONNECTION);
    return nullptr;
  }
  uint32_t kinds = args.kind_bit0 != 0 ? CONN_KIND_BIT0 : 0;
  if (args.internal) kinds |= CONN_KIND_INTERNAL;
  auto* connection = new Connection(args.slot, database, kinds);
  connection->server_counted = args.server_counted;
  if (args.server_counted != 0) {
    // Done here rather than in the constructor, as a connection may be made without counting as a
    // client. server_counted tells the destructor to undo it.
    Server* server = srv_default_server();
    QueueLockGuard g(&server->mutex);
    ++server->client_connections;
  }
  if (args.name != nullptr) connection->name = intern_in(database, args.name);
  connection->param_text = copy_c_text(args.param_text);
  // The release store pairs with the acquire load in serving_task, so a thread that sees the task
  // also sees what was written to the record before.
  connection->task.store(task, std::memory_order_release);
  // Comes last because it reads param_text and writes to the option set that the constructor
  // attached.
  conn_apply_param_option(connection);
  return connection;
}

Connection* conn_create_internal(bool force_proc_heap) {
  ConnectionSlot* slot = conn_slot_allocate_internal();
  if (slot == nullptr) return nullptr;
  ConnectionCreateArgs args;
  args.slot = slot;
  args.force_proc_heap = force_proc_heap;
  args.internal = true;
  Connection* connection = conn_create(args);
  // conn_create took no ownership when it failed, so the slot goes back here, or it would stay
  // taken.
  if (connection == nullptr) conn_slot_release(slot);
  return connection;
}

// Uses an internal slot like conn_create_internal, but carries a name and does not ask for the
// internal kind.
Connection* conn_create_event_connection(const char* name) {
  ConnectionSlot* slot = conn_slot_allocate_internal();
  if (slot == nullptr) return nullptr;
  ConnectionCreateArgs args;
  args.slot = slot;
  args.name = name;
  args.force_proc_heap = true;
  Connection* connection = conn_create(args);
  if (connection == nullptr) conn_slot_release(slot);
  return connection;
}

Connection* conn_find_or_create_by_number(uint16_t number) {
  TaskContext* task = thr_current_task();
  Database* database = task != nullptr ? task->database : nullptr;
  if (database == nullptr) return nullptr;
  // Internal connections are skipped even when their number matches, so a caller never gets one by
  // accident.
  for (ConnectionSlot* s = conn_slot_first(database->number); s != nullptr; s = conn_slot_next(s)) {
    Connection* c = s->connection;
    if (c != nullptr && c->number == number && !c->is_internal()) return c;
  }
  Connection* connection = conn_create_internal(false);
  if (connection == nullptr) return nullptr;
  // The connection was made as an internal one and becomes an ordinary one here. Both marks must
  // change together, since attach_common derived the transaction's mark from the kind flags.
  connection->kind_flags &= ~CONN_KIND_INTERNAL;
  connection->txn.internal = false;
  // Lets the search above find this record next time. The slot keeps its own number, and the id
  // from conn_slot_hash still follows the slot.
  connection->number = number;
  database->use_count.fetch_add(1, std::memory_order_acq_rel);
  return connection;
}

// When nothing was found or made, the task keeps the connection it had.
Connection* conn_find_or_create_current(uint16_t number) {
  Connection* connection = conn_find_or_create_by_number(number);
  if (connection != nullptr) sched_set_connection(thr_current_task(), connection);
  return connection;
}

void conn_delete(Connection* connection) {
  TaskContext* task = thr_current_task();
  // Detached first, so the task is not left pointing at a deleted record. Another task's
  // connection is not touched.
  if (task != nullptr && task->connection == connection) sched_set_connection(task, nullptr);
  conn_end_transaction_parts(connection);
  delete connection;
}

// ---- End -----------------------------------------------------------------------------------

void conn_destroy_internal(Connection* connection) {
  TaskContext* task = thr_current_task();
  // The task may be serving another connection, so the dying one is made current for the clean-up
  // and the earlier one is put back afterwards.
  Connection* previous = task != nullptr ? sched_set_connection(task, connection) : nullptr;
  conn_release_lock_holder(connection);
  user_release(&connection->login_user);
  user_release(&connection->effective_user);
  conn_free_proc_heap(connection);
  scope_destroy_heap_slot(connection, &connection->statement_heap);
  // If the earlier connection was the one being destroyed, the task ends with none, because
  // putting it back would leave a pointer to freed memory.
  if (task != nullptr) sched_set_connection(task, previous == connection ? nullptr : previous);
  conn_end_transaction_parts(connection);
  delete connection;
}

// Ends a connection in a fixed order: cursors and contexts, the distributed part, the rollback,
// then locks, users and heaps, and last the record. Each step still needs what the later ones
// remove; the connection pointer is invalid on return.
void conn_disconnect(Connection* connection, bool keep_transaction) {
  TaskContext* task = thr_current_task();
  // Set before anything is torn down, so that a reader of the request state learns of the end at
  // its start.
  connection->request_state.store(CONN_REQUEST_DISCONNECTING, std::memory_order_release);
  // Cursors close, statement contexts and the plan cache go.
  conn_close_cursors(connection, true);
  connection->flags |= CONN_FLAG_DISCONNECTING;
  connection->txn.flags |= TXN_CONN_DISCONNECTING;
  // A distributed transaction: a prepared one ends as its coordinator decided, any other
  // with its enlistment.
  conn_end_distributed(connection, keep_transaction);
  // Any one sign of open work is enough: a nesting level, an undo log or lock requests. With
  // keep_transaction the rollback is skipped, but the lock requests are still released below.
  if (!keep_transaction && (connection->txn.nesting != 0 || connection->txn.undo != nullptr ||
                            connection->lock_holder.requests != nullptr)) {
    txn_rollback(&connection->txn);
  }
  conn_drop_all_prepared(connection);
  // Follows the rollback, so that undoing changes still happens under the locks that protect them.
  conn_release_lock_holder(connection);
  // Back to the login user, then every user reference goes.
  conn_set_user(connection, ConnectionUserSwitch{});
  user_release(&connection->login_user);
  user_release(&connection->effective_user);
  conn_free_proc_heap(connection);
  scope_destroy_heap_slot(connection, &connection->statement_heap);
  // Left until now because the steps above may work on the task's current connection; after the
  // delete the pointer would dangle.
  if (task != nullptr && task->connection == connection) sched_set_connection(task, nullptr);
  conn_end_transaction_parts(connection);
  delete connection;
}

// ---- Users -------------------------------------------------------------------------------------

bool ConnectionUserServices::user_allows_switch(CatalogUser*) {
  service_unavailable("user_allows_switch");
  return false;
}
bool ConnectionUserServices::has_authority(Connection*, uint32_t) {
  service_unavailable("conn_has_authority");
  return false;
}
// Answers false without reporting anything: having no user options is a normal case, and
// share_user_options then keeps the present set.
bool ConnectionUserServices::share_user_options(CatalogUser*, OptionSet**) { return false; }
void ConnectionUserServices::audit_permission_check(Connection*, uint32_t, bool) {}

void conn_set_user_services(ConnectionUserServices* services) {
  g_connection_user_services.store(services, std::memory_order_release);
}

bool conn_has_authority(Connection* connection, uint32_t bits) {
  return user_services()->has_authority(connection, bits);
}

void conn_set_login_user(Connection* connection, CatalogUser* user) {
  // Both references are taken before the old ones go. If `user` is the present login user,
  // releasing first could end its last reference. The caller's own reference is left untouched.
  CatalogUser* login = user_reference_again(user);
  CatalogUser* effective = user_reference_again(user);
  user_release(&connection->login_user);
  user_release(&connection->effective_user);
  connection->login_user = login;
  connection->effective_user = effective;
  set_user_name_of(connection, login);
  share_user_options(connection, login);
  // Follows the option sharing, because what is sent to the channel is read from the connection's
  // option set.
  conn_send_channel_options(connection);
}

// The channel question whose yes sets CONN_FLAG_CHANNEL_CAPABILITY_4.
constexpr int32_t CHANNEL_QUESTION_CAPABILITY_4 = 4;

void conn_attach_channel(Connection* connection, ClientChannel* channel) {
  connection->client_channel = channel;
  if (channel == nullptr) return;
  // A yes settles the matter: the client's version is not asked for and client_protocol_minor
  // keeps its value.
  if (channel->query_capability(CHANNEL_QUESTION_CAPABILITY_4)) {
    connection->flags |= CONN_FLAG_CHANNEL_CAPABILITY_4;
    return;
  }
  uint8_t major = 0;
  int16_t minor = 0;
  channel->client_version(&major, &minor);
  if (major > 2 || minor > 5) connection->flags |= CONN_FLAG_CLIENT_NEWER_2_5;
  connection->client_protocol_minor = minor;
}

void conn_send_channel_options(Connection* connection) {
  ClientChannel* channel = connection->client_channel;
  if (channel == nullptr || connection->options == nullptr) return;
  // Exactly the value 1 turns the setting on; any other value turns it off.
  channel->set_option_a(dbopt_set_value_word(connection->options, bopt_number(BOPT_RETURN_DATE_TIME_AS_STRING)) == 1);
  conn_send_null_option(connection);
  conn_send_option_text(connection);
}

// Sends nothing unless the channel has capability 4 and the server's diagnostic class for it is
// switched on. The capability flag is set by conn_attach_channel, so the channel must be attached
// first.
void conn_send_null_option(Connection* connection) {
  ClientChannel* channel = connection->client_channel;
  if (channel == nullptr || connection->options == nullptr ||
      (connection->flags & CONN_FLAG_CHANNEL_CAPABILITY_4) == 0 ||
      (srv_default_server()->diagnostic_classes.load(std::memory_order_relaxed) & SRV_DIAGNOSTIC_CLASS_NULL_OPTION) == 0) {
    return;
  }
  // The sense is reversed on the way: option value 0 sends true, and a non-zero value sends false.
  channel->set_option_b(dbopt_set_value_word(connection->options, bopt_number(BOPT_EMPTY_STRING_IS_NULL)) == 0);
}

void conn_send_option_text(Connection* connection) {
  ClientChannel* channel = connection->client_channel;
  if (channel == nullptr || connection->options == nullptr) return;
  char text[OPT_TEXT_VALUE_MAX + 1];
  // Starts empty so that an option without a text counts as unset. An empty text is passed as
  // null, which set_conversion_policy turns into "iiii", while "warn" gives "wwww".
  text[0] = '\0';
  dbopt_set_value_text(connection->options, bopt_number(BOPT_CLIENT_LIBRARY_LABEL), text, sizeof text);
  channel->set_conversion_policy(text[0] != '\0' ? text : nullptr);
}

// Switches the connection to another user, or back when user_id is 0. Answers 1 on success, also
// when there was no switch to undo, and 0 when the target is unknown or refused; a refusal leaves
// the present users in place.
int conn_set_user(Connection* connection, const ConnectionUserSwitch& to) {
  if (to.user_id == 0) {
    if (connection->user_switched == 0) return 1;
    user_release(&connection->login_user);
    user_release(&connection->effective_user);
    // The references move back rather than being taken again, so the saved fields must be cleared,
    // or the destructor would release the same users a second time.
    connection->login_user = connection->saved_login_user;
    connection->effective_user = connection->saved_effective_user;
    connection->saved_login_user = nullptr;
    connection->saved_effective_user = nullptr;
    // The options go back only if the switch replaced them; saved_options holds nothing to restore
    // otherwise.
    if (connection->options_switched != 0) {
      dbopt_set_drop(connection->options);
      connection->options = connection->saved_options;
      connection->saved_options = nullptr;
      connection->options_switched = 0;
      conn_refresh_plan_residency(connection);
    }
    set_user_name_of(connection, connection->login_user);
    connection->user_switched = 0;
    return 1;
  }
  // The lookup gives a reference that this function owns until it is stored in login_user, so each
  // refusal below releases it.
  CatalogUser* target = db_user_by_id(to.user_id);
  if (target == nullptr) return 0;
  ConnectionUserServices* users = user_services();
  TaskContext* task = thr_current_task();
  const bool privileged = task != nullptr && (task->flags & TASK_FLAG_PRIVILEGED) != 0;
  // The first of two tests: whether the target accepts being switched to. A forced switch or a
  // privileged task skips it.
  if (!to.forced && !privileged && !users->user_allows_switch(target)) {
    db_user_release(target);
    return 0;
  }
  // The second test is about the connection's own authority. A privileged task is not exempt, only
  // a forced switch is. A refusal is audited and leaves a message with the user id as the error.
  if (!to.forced && !conn_has_authority(connection, CONN_AUTHORITY_SWITCH_USER)) {
    users->audit_permission_check(connection, to.user_id, false);
    db_user_release(target);
    char id[16];
    std::snprintf(id, sizeof(id), "%u", to.user_id);
    char text[200];
    msg_format(MSG_USER_SWITCH_REFUSED, text, sizeof(text), id);
    err_set1(ERR_MESSAGE, text);
    return 0;
  }
  // An earlier switch is undone first, so switches do not nest. Going from A to B and then to C
  // saves A, and switching back leads to A. The target has its own reference and survives this
  // even if it is the user being left.
  conn_set_user(connection, ConnectionUserSwitch{});
  connection->saved_login_user = connection->login_user;
  connection->saved_effective_user = connection->effective_user;
  // The lookup's reference passes to login_user; effective_user needs a second one, as the two are
  // released separately.
  connection->login_user = target;
  connection->effective_user = user_reference_again(target);
  connection->user_switched = 1;
  if (to.take_options) {
    // The present set is put aside and options is filled anew from it, so the connection has a set
    // to work with even when the target user shares none. Undoing the switch drops the new set and
    // moves the old one back.
    connection->saved_options = connection->options;
    connection->options = nullptr;
    dbopt_set_assign(&connection->options, &connection->saved_options);
    connection->options_switched = 1;
    share_user_options(connection, target);
    conn_send_channel_options(connection);
  }
  set_user_name_of(connection, target);
  users->audit_permission_check(connection, to.user_id, true);
  return 1;
}

// ---- Statement texts ---------------------------------------------------------------------

void conn_capture_statement_text(StatementTextHolder* holder, const char* text, uint32_t length) {
  // With retention off, the holder keeps whatever it had. conn_keep_text does not make this test,
  // so callers that must store a text regardless can use it directly.
  if (!srv_statement_text_retention()) return;
  conn_keep_text(holder, text, length);
}

void conn_keep_text(StatementTextHolder* holder, const char* text, uint32_t length) {
  if (holder == nullptr) return;
  // A null text is stored as an empty one, whatever length came with it. The text must not point
  // into the holder's own buffer, which may be freed below.
  if (text == nullptr) length = 0;
  const uint32_t largest = heap_oversize_limit();
  // One byte is kept for the terminator: with a limit of 4096, a text of 5000 bytes is cut to
  // 4095. A limit of 0 means no cut.
  if (largest > 0 && length > largest - 1) length = largest - 1;
  // The buffer grows but never shrinks. After a text of 100 bytes the capacity is 101, so a
  // following one of 50 reuses it, while one of 101 needs a new buffer.
  if (holder->text == nullptr || holder->capacity < length + 1) {
    char* buffer = static_cast<char*>(mem_alloc(size_t{length} + 1));
    if (buffer == nullptr) return;  // the previous text stays
    mem_free(holder->text);
    holder->text = buffer;
    holder->capacity = length + 1;
  }
  if (length > 0) std::memcpy(holder->text, text, length);
  holder->text[length] = '\0';
  holder->length = length;
}

void conn_free_statement_text(StatementTextHolder* holder) {
  // Resetting the holder afterwards clears the pointer and the capacity together, so the next
  // conn_keep_text allocates instead of writing to freed memory.
  mem_free(holder->text);
  *holder = StatementTextHolder{};
}

// Switching the recording off also drops the plan already kept, and its memory with it.
void conn_set_record_last_plan(Connection* connection, bool on) {
  connection->record_last_plan = on;
  if (!on) conn_free_statement_text(&connection->last_plan);
}

// The text belongs to the connection and is valid until the next plan is kept or the recording is
// switched off; a caller that needs it longer has to copy it.
const char* conn_last_plan_text(const Connection* connection) {
  return connection->last_plan.text != nullptr ? connection->last_plan.text : "";
}

void conn_set_tolerate_undone_change(Connection* connection, bool on) { connection->tolerate_undone_change = on; }

// ---- Statement heap ----------------------------------------------------------------------

void conn_pin_heap(Connection* connection) {
  // Without a heap there is nothing to pin, so the flag is never set for a heap that does not
  // exist.
  if (connection->proc_heap == nullptr) return;
  connection->heap_flags |= CONN_HEAP_PROC_PINNED;
}

void conn_unpin_heap(Connection* connection) { connection->heap_flags &= ~CONN_HEAP_PROC_PINNED; }

void conn_free_proc_heap(Connection* connection) {
  // The procedure heap is made by the statement-heap module (not built yet): none exists.
  connection->heap_flags &= ~(CONN_HEAP_PROC_PINNED | CONN_HEAP_PROC_EXISTS);
  connection->proc_heap = nullptr;
}

// Takes the ninth field of the connection parameters as a number. A missing or non-numeric field,
// or the value 1441, leaves the option as it is.
void conn_apply_param_option(Connection* connection) {
  long value = 0;
  if (connection->options == nullptr || !param_field(connection->param_text, 9, &value)) return;
  if (value == PARAM_FIELD_ABSENT) return;
  // The option table gives the client-info option a text type: a number is no value of it
  // (it would be taken for a name reference), so it is set only where the type is a number.
  const OptionDescriptor* descriptor = dbopt_descriptor_of(connection->options, bopt_number(BOPT_CLIENT_INFO_LABEL));
  if (descriptor == nullptr || opttype_holds_name(descriptor->type) || descriptor->type == OPTTYPE_COUNTER) return;
  dbopt_set_value(&connection->options, bopt_number(BOPT_CLIENT_INFO_LABEL), static_cast<uint64_t>(value),
                  OPTLEVEL_TEMPORARY, connection, false);
}

// ---- Small operations -------------------------------------------------------------------------

void conn_signal_dtc(Connection* connection) {
  // The slot queued event 10, 11 or 12: the coordinator's thread waiting for that goes on.
  if (connection->txn.enlistment != nullptr) dtc_release_waiter(connection->txn.enlistment);
}

// The slot's number is preferred over the record's, since conn_find_or_create_by_number may have
// replaced the latter. A null connection gives 0.
uint32_t conn_slot_hash(const Connection* connection) {
  if (connection == nullptr) return 0;
  if (connection->slot == nullptr) return conn_id_of_slot_number(connection->number);
  return conn_id_of_slot_number(connection->slot->number.load(std::memory_order_acquire));
}

void conn_set_login_user_name(Connection* connection, InternedName* name) {
  // The new reference is added before the old one is released, so passing the name already set
  // does not free it. The caller keeps its own reference, unlike in set_user_name_of, where the
  // interned reference is stored directly.
  if (name != nullptr) name_add_ref(name);
  name_release(connection->login_user_name);
  connection->login_user_name = name;
}

void conn_release_lock_holder(Connection* connection) { lk_owner_release_all(&connection->lock_holder); }

// Makes the objects of this file answer the lower layers' questions about connections. They are
// static and hold no state of their own, so they can be installed before any connection exists.
// The user services are set separately through conn_set_user_services.
void conn_install_services() {
  conn_set_services(&g_connection_services);
  conn_install_statement_services();
  conn_install_dtc_services();
}

// Can also be called alone when just the statement code's view of a connection is needed.
void conn_install_statement_services() { sctx_set_connection_services(&g_statement_connection_services); }
