// The in-process SQL runner (sqlrun.h).
#include "sqlrun.h"

#include "sqlrun_sql.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "cache/db_page_ops.h"
#include "catalog/catalog_create.h"
#include "catalog/index_maintenance.h"
#include "catalog/catalog_store.h"
#include "catalog/table_lookup.h"
#include "access/index_flags.h"
#include "access/index_storage.h"
#include "access/btree_table_check.h"
#include "access/table_check.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/database_flags.h"
#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_start.h"
#include "catalog/database_storage.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "catalog/new_database.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog_open_test_support.h"
#include "catalog/user_directory.h"
#include "exec/dml_columns.h"
#include "runtime/connection_services.h"
#include "server/connection.h"
#include "server/option_statement.h"
#include "server/option_statement_entry.h"
#include "statements/authority.h"
#include "statements/definition_bracket.h"
#include "statements/users_and_grants.h"
#include "exec/exec_services.h"
#include "exec/plan_protocol.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "runtime/engine_heap_harness.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/task_registry.h"
#include "txn/checkpoint.h"
#include "txn/txn_end.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace sqlrun {

using namespace catalog_open_support;

namespace {

// The database's number in the page cache.
constexpr uint8_t kCacheNumber = 3;
// Both the files that open creates and the engine heaps set up in sqlrun_run_in_engine take their
// page size from this constant, so a change here reaches the two together.
constexpr uint32_t kPageSize = 4096;

// Only reads the task's error and leaves it pending; fail does the clearing. The message stays
// empty when err_format_text returns nothing, so a caller still has the row number and the
// SQLSTATE to go by.
RunError error_of_task() {
  RunError e;
  const ErrorTableRow* row = err_current_row();
  e.row = err_current_number();
  e.sqlstate = row->sqlstate_text;
  char text[512];
  if (err_format_text(err_current_state(), text, int(sizeof text)) > 0) e.message = text;
  return e;
}

// Reports the task's error into *out and clears it, so that the database stays usable.
bool fail(RunError* out) {
  // The copy has to come before err_clear, because number, SQLSTATE and text are all read from the
  // task's current error. The constant false lets callers write "return done || fail(error)", and
  // a null out just discards the error.
  if (out != nullptr) *out = error_of_task();
  err_clear();
  return false;
}
// Raises the runner's own refusal as a task error first and collects it at once, so a caller gets
// it in the same RunError form as an error from the engine.
bool fail_with(RunError* out, uint32_t row, const char* text) {
  err_set1(row, text);
  return fail(out);
}

// A cell into a column's value node (cleared before).
void set_cell(ExprNode* n, const Cell& c) {
  if (c.null) {
    // A null needs no value: the two flags alone say that the node is evaluated and holds NULL.
    // The column's type plays no part in it.
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
  } else if (c.is_text) {
    // The cell decides this branch, not the column, so a text cell is stored as bytes before the
    // column's type is looked at.
    val_set_bytes(n, c.text.data(), uint32_t(c.text.size()));
  } else if (n->type.descriptor->type_code() == TYPE_BIGINT) {
    // Written straight into the 64-bit field, because the set_int call below is handed a 32-bit
    // number. 5000000000 keeps its value on this path.
    n->value.i64 = c.number;
    n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  } else {
    // The number is narrowed to 32 bits, so a cell for a column other than BIGINT must lie between
    // -2147483648 and 2147483647 to arrive unchanged.
    n->type.descriptor->set_int(n, int32_t(c.number));
    n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }
}

// A column type without a case of its own becomes TYPE_INT. The width chosen in create_table falls
// back in the same way, to 4 bytes, so a new type needs an entry in both places.
int type_code(ColumnType t) {
  switch (t) {
    case ColumnType::BIGINT: return TYPE_BIGINT;
    case ColumnType::VARCHAR: return TYPE_VARCHAR;
    case ColumnType::LONG_VARCHAR: return TYPE_LONG_VARCHAR;
    default: return TYPE_INT;
  }
}

}  // namespace

// Builds the list that goes between the parentheses of a VALUES clause, doubling quotes inside
// text. The cells NULL, 7 and it's give: NULL, 7, 'it''s'. Testing for an empty string is enough
// to place the commas, since even an empty text cell adds its two quotes.
std::string sql_values_text(const Row& row) {
  std::string values;
  for (const Cell& c : row) {
    if (!values.empty()) values += ", ";
    if (c.null) {
      values += "NULL";
    } else if (!c.is_text) {
      values += std::to_string(c.number);
    } else {
      values += '\'';
      for (char ch : c.text) values += ch == '\'' ? std::string("''") : std::string(1, ch);
      values += '\'';
    }
  }
  return values;
}

// Cells are joined with a bar and each row ends in a newline, so the rows (1, NULL) and (2, a)
// give "1|NULL\n2|a\n". Text goes in as it is, without quotes, and no rows give an empty string.
std::string format_rows(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i > 0) out += '|';
      out += r[i].null ? std::string("NULL") : (r[i].is_text ? r[i].text : std::to_string(r[i].number));
    }
    out += '\n';
  }
  return out;
}

// Makes two results comparable when their row order is not fixed. The lines are sorted as text,
// newline included, so "10" comes before "9"; duplicate rows stay as separate lines, so a
// differing count still shows.
std::vector<std::string> sorted_row_lines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(format_rows({r}));
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The open database -------------------------------------------------------------------------

// The server's list the runners' databases are started into (srv_database_list answers it).
DatabaseList* run_list() {
  // One list serves the whole process and is initialised on first use. It outlives the single
  // runner, which is why each open needs a name of its own in it.
  static DatabaseList list;
  static std::once_flag once;
  std::call_once(once, [] { db_list_init(&list, DB_LIST_CAPACITY); });
  return &list;
}

// Counts the runners whose database is open. Runner::open adds one after its last failing step and
// Runner::end takes one away, and the end that finds the count at 1 removes the shared services.
std::atomic<int>& open_runners() {
  static std::atomic<int> count{0};
  return count;
}

// The server's connection, user and option-statement services, installed while any runner
// has a named user logged in (the runners' own connections answer through the harness).
struct RunnerLoginServices {
  // The number of take calls not yet matched by a drop. During a second login of the same runner
  // it is briefly one higher than the number of logged-in runners.
  int logins = 0;
  std::vector<Connection*> connections;  // every runner's login connection
  // Lets activate tell a login connection of some runner, which it may take off the task, from a
  // connection set by other code, which it leaves alone.
  bool owns(Connection* c) const { return std::find(connections.begin(), connections.end(), c) != connections.end(); }
  ConnectionServices* saved = nullptr;
  void take() {
    // The value before the increment is tested, so only the take that moves the count from 0 to 1
    // installs anything. Installing again would overwrite saved with the runners' own services.
    if (logins++ != 0) return;
    saved = conn_services_installed() ? conn_services() : nullptr;
    conn_install_services();
    conn_install_user_services();
    srv_install_option_statement_services();
  }
  void drop() {
    // With two logins the count goes from 2 to 1 and the services stay; the next drop brings it to
    // 0 and removes them. Each take needs exactly one drop for this to hold.
    if (--logins != 0) return;
    srv_remove_option_statement_services();
    auth_remove_services();
    stmt_set_savepoint_services(nullptr);
    stmt_set_user_connection_services(nullptr);
    conn_set_user_services(nullptr);
    // Puts back what take found, which is null when no connection services were installed then.
    conn_set_services(saved);
    saved = nullptr;
  }
};
// Shared by all runners in the process, because the services it installs are global and have to
// last until the last login ends.
RunnerLoginServices& login_services_of_runners() {
  static RunnerLoginServices services;
  return services;
}

// Holds what a runner owns while its database is open. A null db means not yet started or already
// ended, and Runner::end relies on that to do its work once. Most calls begin with activate, which
// moves this state into the task and the global hooks.
struct Runner::State {
  std::string file;
  std::string name;             // the database's name in the list
  Database* db = nullptr;       // the started database, with the runner's reference
  std::unique_ptr<CatConn> conns[Runner::kConnections];  // each attached as a client, like a server's
  int current = 0;                                      // the connection calls work in
  std::unique_ptr<StoredTableInstanceFactory> factory;
  OptionSet* options = nullptr;  // a reference on the database's options as they were at open
  std::unique_ptr<SqlSession> sql;
  std::vector<std::string> table_names;  // made by create_table, bound before SQL runs
  Connection* login = nullptr;   // the named user's server connection (connect), or none
  std::string login_name;

  void end_login() {
    if (login == nullptr) return;
    TaskContext* task = thr_current_task();
    // The task must let go of the connection before it is deleted below, or it would keep a
    // pointer to freed memory.
    if (task->connection == login) sched_set_connection(task, nullptr);
    user_release(login->login_user);
    user_release(login->effective_user);
    login->login_user = nullptr;
    login->effective_user = nullptr;
    login->database = nullptr;
    auto& services = login_services_of_runners();
    // The search must find the connection, since erasing the end position is not allowed. connect
    // keeps this true by listing a login as soon as it is stored in the state.
    services.connections.erase(std::find(services.connections.begin(), services.connections.end(), login));
    conn_delete(login);
    login = nullptr;
    // Comes last, so that the server's services are still installed while the users are released
    // and the connection is deleted.
    services.drop();
  }

  // The definition of a table by name (referenced: the caller releases it).
  TableDef* find(const std::string& name, RunError* error) {
    // The list of owners to search holds owner 1 and ends with NAMECACHE_NONE.
    const uint32_t owners[] = {1, NAMECACHE_NONE};
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, name.c_str(), &status);
    if (t == nullptr) {
      // An error already raised by the lookup is more exact and is kept; the not-found error is
      // set only when a null came back without one.
      if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, name.c_str());
      fail(error);
    }
    return t;
  }
  // The table as the open database binds it (once per open: the database's directory holds
  // it; an index created later joins its binding through the catalog).
  StoredTableRef* binding(TableDef* t, RunError* error) {
    if (StoredTableRef* ref = db_stored_table(db, t->id())) return ref;
    if (!db_bind_table(db, t->id())) {
      fail(error);
      return nullptr;
    }
    return db_stored_table(db, t->id());
  }
  // The runner's database made the task's current one (several runners may be open at
  // once on one task), with its connection and its tables' instance factory.
  void activate() {
    test_catalog_set_current(db);
    TaskContext* task = thr_current_task();
    // Switching happens only when the task is in another database, and the old one is left before
    // the new one is entered. Repeated calls on the same runner skip both steps.
    if (task->database != db) {
      if (task->database != nullptr) sched_clear_database(task);
      sched_set_database(task, db);
    }
    current_conn() = conns[current].get();
    // The task acts for this runner's login, and never for another runner's.
    if (login != nullptr && task->connection != login) {
      sched_set_connection(task, login);
    } else if (login == nullptr && task->connection != nullptr && login_services_of_runners().owns(task->connection)) {
      // Without this a runner that has no login would go on working as the user another runner
      // logged in on the same task.
      sched_set_connection(task, nullptr);
    }
    tinst_set_storage_factory(factory.get());
    // The database's options in the task, as a request of a connection has them (decimal
    // precision and scale, lock waits).
    // A named user's connection has its own set (the user's settings and temporary ones).
    OptionSet* in_use = login != nullptr && login->options != nullptr ? login->options : options;
    if (in_use != nullptr) dbopt_apply_set_to_task(in_use, db, task);
  }
  // The stored table of that name, bound (null with *error set).
  StoredTableRef* bound(const std::string& name, RunError* error) {
    TableDef* t = find(name, error);
    if (t == nullptr) return nullptr;
    StoredTableRef* ref = binding(t, error);
    // The definition's reference can go at once, because the binding is held by the database's
    // directory and not by the definition.
    t->release();
    return ref;
  }
  void connect() {
    for (int i = 0; i < Runner::kConnections; ++i) {
      // The connections are numbered from 1, so index 0 becomes connection 1. All of them share
      // the one storage and undo actions of the database.
      conns[i] = std::make_unique<CatConn>(uint16_t(i + 1), db_storage_of(db), db_undo_actions(db));
      // The attached client holds pointers to this connection's log and undo. The connection
      // object must therefore stay where it is until disconnect detaches it.
      db_storage_of(db)->services.attach_client(TxnClient{nullptr, &conns[i]->log, &conns[i]->undo, true});
    }
    current_conn() = conns[0].get();
  }
  // Undoes connect in the order ownership demands: the current connection is cleared, temporary
  // tables are ended while the client is still attached, the client is detached, and only then is
  // the object that its pointers lead to destroyed.
  void disconnect() {
    current_conn() = nullptr;
    for (auto& c : conns) {
      if (c == nullptr) continue;
      cat_connection_end_tables(&c->temps);
      if (DatabaseStorage* s = db_storage_of(db)) s->services.detach_client(&c->log, &c->undo);
      c.reset();
    }
  }
};

Runner::Runner(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A runner that is simply dropped gets the normal close with its final checkpoint. After an
// explicit close or kill this does nothing, as end returns early when db is null.
Runner::~Runner() { close(); }

std::unique_ptr<Runner> Runner::open(const std::string& file, bool create, RunError* error) {
  // These hooks are global and are set again by each open, before a database is created or
  // started. They are taken out by the end of the last open runner, so a failed open leaves them
  // installed.
  optcol_install_column_stats();
  cat_set_catalog_txn_source(current_catalog_txn);
  cat_set_connection_table_list(current_temp_tables);
  exec_install_services();
  test_catalog_set_database_list(run_list());
  if (create) {
    NewDatabaseDesc desc;
    desc.file = file.c_str();
    desc.page_size = kPageSize;
    desc.cache_number = kCacheNumber;
    desc.admin.name = kAdminName;
    desc.admin.password = kAdminPassword;
    // A new file is made here but not yet opened: the start further down treats it just like a
    // file that existed before. A non-zero status goes into the message next to the file name.
    const int32_t status = cat_create_new_database(desc);
    if (status != 0) {
      const std::string text = file + " (status " + std::to_string(status) + ")";
      fail_with(error, ERR_FATAL, text.c_str());
      return nullptr;
    }
  }
  auto state = std::make_unique<State>();
  state->file = file;
  // The database's name: the file's, made unique among the runners open at once.
  static std::atomic<uint32_t> next_name{1};
  // The counter only grows, giving sqlrun1, sqlrun2 and so on. Reopening the same file after a
  // kill thus gets a new name.
  state->name = "sqlrun" + std::to_string(next_name.fetch_add(1));
  // The server's start of a database named at start-up: header read, object made and
  // listed, opened (recovery when the last run did not end cleanly), started.
  DatabaseStartEntry entry;
  entry.file_name = state->file.c_str();
  entry.database_name = state->name.c_str();
  const uint32_t row = db_start_database(&entry, nullptr);
  if (row != DBSTART_ROW_STARTED) {
    if (!err_pending()) {
      const std::string text = file + " (start row " + std::to_string(row) + ", result " + std::to_string(entry.result) + ")";
      err_set1(ERR_FATAL, text.c_str());
    }
    fail(error);
    return nullptr;
  }
  // The reference gained by this lookup becomes the runner's own. It is given back by db_release,
  // either in the failure branch below or in end.
  Database* db = db_list_find_by_name(run_list(), state->name.c_str());
  if (db == nullptr || sched_set_database(thr_current_task(), db) != 1) {
    if (db != nullptr) {
      // The database is already started and listed at this point, so a failure to enter it has to
      // close it as well as release the reference.
      db_close(db, true, false);
      db_release(db);
    }
    fail_with(error, ERR_FATAL, "the started database cannot be entered");
    return nullptr;
  }
  state->db = db;
  // No step after this returns a failure, so the error paths above have no count to take back.
  open_runners().fetch_add(1);
  test_catalog_set_current(db);
  state->options = db_options_copy(db);
  state->connect();
  // The factory works on the database's table directory, so it is made after the start and must be
  // dropped from the global hook before it is destroyed.
  state->factory = std::make_unique<StoredTableInstanceFactory>(db_table_directory(db));
  tinst_set_storage_factory(state->factory.get());
  return std::unique_ptr<Runner>(new Runner(std::move(state)));
}

void Runner::close() { end(false); }

void Runner::kill() { end(true); }

void Runner::end(bool abandon) {
  // Makes a second close, a close after kill and the destructor harmless: once db is null there is
  // nothing left to end.
  if (state_ == nullptr || state_->db == nullptr) return;
  // The captured orders are checked while the SQL session and the connections still exist, since
  // both are torn down next.
  if (sqlrun_capture_on()) {
    state_->activate();
    sqlrun_capture_check();
  }
  // The session goes first, while the database its prepared statements refer to is still open.
  state_->sql.reset();
  state_->activate();
  state_->end_login();
  // The global pointer is cleared well before the factory itself is reset near the end of this
  // method, so it does not point at a destroyed object in between.
  tinst_set_storage_factory(nullptr);
  state_->disconnect();
  dbopt_set_drop(state_->options);  // the reference db_options_copy took
  state_->options = nullptr;
  Database* db = state_->db;
  TaskContext* task = thr_current_task();
  // The task has to be out of the database before it is closed, and it is taken out only if it is
  // in this one.
  if (task->database == db) sched_clear_database(task);
  test_catalog_set_current(nullptr);
  // The close with its final checkpoint (abandoned: none, cached changes dropped, as a kill
  // leaves the files); the list's reference goes with it, the runner's here.
  db_close(db, true, abandon);
  db_release(db);
  // Marks the runner as ended, which the first line of this method tests.
  state_->db = nullptr;
  state_->factory.reset();
  // The services go with the last runner still open.
  if (open_runners().fetch_sub(1) == 1) {
    exec_uninstall_services();
    cat_set_catalog_txn_source(nullptr);
    cat_set_connection_table_list(nullptr);
  }
}

// ---- Tables and rows ---------------------------------------------------------------------------

bool Runner::create_table(const std::string& name, const std::vector<ColumnShape>& columns, RunError* error,
                          uint32_t owner) {
  // Writes the table's catalog row and then one row per column, all through the catalog. A failure
  // partway returns at once and undoes nothing itself, so the rows already added are left to a
  // rollback by the caller.
  state_->activate();
  Database* db = state_->db;
  DbDictionary* d = db_dictionary(db);
  if (columns.empty()) return fail_with(error, ERR_FATAL, "a table needs a column");
  CatalogRow row = new_table_row(d, name.c_str(), owner);
  uint32_t id = 0;
  // Success needs both the status and a non-zero id, because the column rows below are filed under
  // that id.
  if (cat_create_table_row(db, &row, false, &id) != uint32_t{ERR_SUCCESS} || id == 0) return fail(error);
  for (size_t i = 0; i < columns.size(); ++i) {
    // The declared width follows the type: a VARCHAR brings its own, BIGINT takes 8 and the rest
    // 4. A key column is stored as not nullable whatever its nullable flag says, and columns are
    // numbered from 1 in the order given.
    const ColumnShape& c = columns[i];
    // A long text declares no size.
    const int64_t width = c.type == ColumnType::VARCHAR        ? c.width
                          : c.type == ColumnType::LONG_VARCHAR ? 0
                          : c.type == ColumnType::BIGINT       ? 8
                                                               : 4;
    CatalogRowId at;
    if (cat_insert_system_row(db, &at, SYSTAB_COLUMNS,
                              column_row(d, id, uint32_t(i + 1), c.name.c_str(), type_code(c.type), width,
                                         c.nullable && !c.key, c.key),
                              true) != 1)
      return fail(error);
  }
  // The definition loaded at creation has no columns yet: read again when next asked.
  cat_unload_table_by_id(db, id);
  // Remembered only once all column rows are in. bind_tables walks this list before SQL runs, and
  // it fails if one of the names cannot be found.
  state_->table_names.push_back(name);
  return true;
}

bool Runner::create_index(const std::string& name, const std::string& table, const std::vector<std::string>& columns,
                          bool unique, RunError* error, const std::vector<bool>& descending) {
  state_->activate();
  TableDef* t = state_->find(table, error);
  if (t == nullptr) return false;
  // The catalog row takes each letter by address with a length of 1, and static storage keeps
  // those addresses valid after the call returns.
  static const char kLetters[] = {CAT_INDEX_UNIQUE, CAT_INDEX_NOT_UNIQUE, CAT_LETTER_ASC, CAT_LETTER_DESC};
  CatalogRow row;
  row.set_number(0, t->id());
  row.set_number(3, t->file_number);
  row.set_text(4, unique ? &kLetters[0] : &kLetters[1], 1);
  row.set_number(5, t->owner);
  std::vector<CatalogRow> keys;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Columns are given by name and stored by number. An unknown name ends the call before
    // anything is created, with the definition released first.
    ColumnDef* column = cat_table_column_by_name(t, columns[i].c_str());
    if (column == nullptr) {
      t->release();
      return fail_with(error, ERR_COLUMN_NOT_FOUND, columns[i].c_str());
    }
    CatalogRow key;
    key.set_number(3, column->column_number);
    // The descending list may be shorter than the column list, and what is missing counts as
    // ascending. For columns a, b, c and the list false, true the keys are ascending, descending,
    // ascending.
    key.set_text(4, i < descending.size() && descending[i] ? &kLetters[3] : &kLetters[2], 1);
    keys.push_back(key);
  }
  uint32_t index_id = 0;
  const uint32_t status = cat_create_index(state_->db, &row, name.c_str(), &keys, false, &index_id);
  if (status != uint32_t(ERR_SUCCESS)) {
    t->release();
    return fail(error);
  }
  // The new index is built from the rows and linked into the loaded definition; the
  // catalog's creation gave a bound table the new index list (db_table_indexes_changed).
  t->release();
  return true;
}

// Inserts through a table instance directly, without SQL. One value node per column is made up
// front and reused for each row, and the first failure stops the loop; rows inserted before it
// stay in the current transaction.
bool Runner::load_rows(const std::string& table, const std::vector<Row>& rows, RunError* error) {
  state_->activate();
  TableDef* t = state_->find(table, error);
  if (t == nullptr) return false;
  StoredTableRef* b = state_->binding(t, error);
  if (b == nullptr) {
    t->release();
    return false;
  }
  TableInstance* inst = sctx_new_table_instance(nullptr, t);
  if (inst == nullptr) {
    t->release();
    return fail(error);
  }
  CatConn* conn = current_conn();
  // Ties the inserts to the current connection's transaction and undo, so commit and rollback on
  // that connection decide about them.
  tinst_set_log(inst, &conn->txn, b->log_table);
  tinst_set_undo(inst, &conn->undo);
  const RowLayout* layout = inst->stored.layout;
  std::vector<ExprNode*> v;
  for (uint32_t i = 0; i < layout->column_count; ++i) v.push_back(tcur_new_node(layout->columns[i]));
  bool ok = true;
  for (size_t r = 0; r < rows.size() && ok; ++r) {
    const Row& cells = rows[r];
    if (cells.size() != v.size()) {
      ok = fail_with(error, ERR_FATAL, "a row's cell count differs from the table's columns");
      break;
    }
    for (size_t i = 0; i < v.size(); ++i) {
      // The nodes are reused, so a NULL or a text left from the row before must be cleared before
      // the next cell goes in.
      tcur_clear_node(v[i]);
      set_cell(v[i], cells[i]);
    }
    if (tinst_insert_row(inst, v.data()) != STAB_OK) ok = fail(error);
  }
  // Reached on success and on failure alike. The nodes, the instance and the definition's
  // reference are released in the reverse of the order they were obtained.
  for (ExprNode* n : v) tcur_free_node(n);
  tinst_destroy(inst);
  t->release();
  return ok;
}

void Runner::use_connection(int n) {
  // A number outside 0 to kConnections - 1 selects connection 0. The choice stays in force for
  // later calls, because activate reads current each time.
  state_->current = n >= 0 && n < kConnections ? n : 0;
  state_->activate();
}

// Shared body of update_row and delete_row: a null row means delete. The row is found by equality
// on the first column, and only the first match is changed.
bool Runner::change_row(const std::string& table, int64_t key, const Row* row, RunError* error) {
  state_->activate();
  StoredTableRef* ref = state_->bound(table, error);
  if (ref == nullptr) return false;
  if (row != nullptr && row->size() != ref->layout->column_count)
    return fail_with(error, ERR_FATAL, "a row's cell count differs from the table's columns");
  CatConn* conn = current_conn();
  TableRowAccess cur(ref, &conn->undo, &conn->txn);
  if (!cur.usable()) return fail(error);
  ExprNode* k = tcur_new_node(ref->layout->columns[0]);
  tcur_clear_node(k);
  set_cell(k, Cell::of(key));
  cur.key_equal(0, k);
  tcur_free_node(k);
  const uint32_t found = cur.fetch_next();
  // fetch_next gives 1 for a row and 0 for none. Anything else is an engine error already pending,
  // so only the 0 case needs a message of its own.
  if (found != 1) return found == 0 ? fail_with(error, ERR_FATAL, "no row has that key") : fail(error);
  if (row == nullptr) return cur.remove() == STAB_OK || fail(error);
  // All columns are set, the key column among them, so the caller passes a complete row and may
  // change the key with it.
  for (uint32_t i = 0; i < row->size(); ++i) {
    if ((*row)[i].null) {
      cur.set_null(i);
    } else {
      ExprNode* n = cur.new_value(i);
      tcur_clear_node(n);
      set_cell(n, (*row)[i]);
    }
  }
  return cur.update() == STAB_OK || fail(error);
}

bool Runner::update_row(const std::string& table, int64_t key, const Row& row, RunError* error) {
  return change_row(table, key, &row, error);
}

bool Runner::delete_row(const std::string& table, int64_t key, RunError* error) {
  return change_row(table, key, nullptr, error);
}

bool Runner::check_table(const std::string& table, RunError* error) {
  state_->activate();
  StoredTableRef* ref = state_->bound(table, error);
  if (ref == nullptr) return false;
  std::vector<TableCheckIndex> indexes;
  // Collects the indexes from the table's binding, so the check covers those the open database has
  // bound. They all carry the same label, so a reported error does not tell them apart by name.
  for (uint32_t i = 0; i < ref->index_count; ++i) indexes.push_back(TableCheckIndex{ref->indexes[i], "index", 0});
  if (tchk_check_table(ref->storage, ref->layout, indexes.data(), uint32_t(indexes.size()), TCHK_MODE_ROWS_AND_INDEXES,
                       table.c_str()) == TCHK_OK)
    return true;
  if (!err_pending()) err_set1(ERR_FATAL, "the table check failed");
  return fail(error);
}

bool Runner::checkpoint(RunError* error) {
  state_->activate();
  DatabaseStorage* s = db_storage_of(state_->db);
  if (s == nullptr) return fail_with(error, ERR_FATAL, "no open storage");
  return ckpt_database(&s->log, nullptr, 1, 0, 0) == ERR_SUCCESS || fail(error);
}


// Reads the whole table through a scan iterator, without the optimizer, in the order the scan
// yields. The output is cleared first and filled row by row, so after a failure it may hold the
// rows read so far.
bool Runner::read_rows(const std::string& table, std::vector<Row>* rows, RunError* error) {
  state_->activate();
  rows->clear();
  TableDef* t = state_->find(table, error);
  if (t == nullptr) return false;
  // The result is not used, but the binding must exist before the instance is made, because the
  // instance reads through it.
  if (state_->binding(t, error) == nullptr) {
    t->release();
    return false;
  }
  TableInstance* inst = sctx_new_table_instance(nullptr, t);
  if (inst == nullptr) {
    t->release();
    return fail(error);
  }
  std::vector<ExprNode*> nodes;
  // One node per column in the definition's order, made once. Each fetch moves the scan on, and
  // evaluating the same nodes again then yields the new row's values.
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) nodes.push_back(dml_ensure_column_node(inst, c));
  AccessScanShape shape;
  shape.instance = inst;
  TableScanIterator* node = it_new_table_scan(&shape);
  bool ok = node != nullptr;
  if (!ok) fail(error);
  if (ok && it_open(node, IT_FORWARD) != IT_OK) ok = fail(error);
  // When the open failed, r starts as IT_NO_ROW, so neither the loop nor the error test after it
  // runs and the first error is the one reported.
  int r = ok ? it_fetch(node, IT_FORWARD) : IT_NO_ROW;
  for (; ok && r == IT_OK; r = it_fetch(node, IT_FORWARD)) {
    Row row;
    for (ExprNode* n : nodes) {
      expr_evaluate(n);
      Cell c;
      if ((n->flags & EXPR_NULL) == 0) {
        c.null = false;
        const int code = n->type.descriptor->type_code();
        if (code == TYPE_VARCHAR) {
          c.is_text = true;
          if (ValueBufferCore* b = val_buffer(n)) {
            // The string is sized first and then filled in place. An empty value skips the copy
            // and stays an empty text, which is distinct from NULL.
            c.text.assign(b->length, '\0');
            if (b->length != 0) b->copy_out(c.text.data(), b->length);
          }
        } else if (code == TYPE_BIGINT) {
          c.number = n->value.i64;
        } else {
          c.number = n->value.i32;
        }
      }
      row.push_back(c);
    }
    rows->push_back(std::move(row));
  }
  // The loop ends on any result but IT_OK, so the normal end of the rows has to be told apart from
  // a failed fetch here.
  if (ok && r == IT_ERROR) ok = fail(error);
  // The scan node owns the instance from its making on: its end ends the instance.
  if (node != nullptr) {
    it_close(node);
    node->destroy(1);
  } else {
    tinst_destroy(inst);
  }
  t->release();
  return ok;
}

bool Runner::commit(RunError* error) {
  state_->activate();
  // Under SQLRUN_CAPTURE the orders captured are checked first, and the capture tables are
  // emptied after the commit, in a transaction of their own.
  const bool capture = sqlrun_capture_on();
  if (capture) sqlrun_capture_check();
  if (!txn_commit(&current_conn()->txn)) return fail(error);
  // By now the caller's own changes are committed. A failure on this line is reported as false all
  // the same, though it concerns only emptying the capture tables.
  if (capture && (!sqlrun_capture_committed() || !txn_commit(&current_conn()->txn))) return fail(error);
  return true;
}

bool Runner::rollback(RunError* error) {
  state_->activate();
  // The check has to run before the rollback, which would take the captured rows of this
  // transaction away.
  if (sqlrun_capture_on()) sqlrun_capture_check();
  return txn_rollback(&current_conn()->txn) || fail(error);
}

bool Runner::run_sql(const std::string& text, std::vector<Row>* rows, RunError* error) {
  state_->activate();
  if (state_->login != nullptr) {
    if (state_->sql == nullptr) state_->sql = std::make_unique<SqlSession>();
    // The result has three outcomes: 1 is done, 0 is failed, and a negative number means the
    // statement is not handled there and goes on to the normal plan path below.
    const int ran = state_->sql->run_user_statement(text, state_->login);
    if (ran >= 0) {
      if (rows != nullptr) rows->clear();
      return ran == 1 || fail(error);
    }
  }
  return run_sql_plan(text, rows, nullptr, error);
}

bool Runner::connect(const std::string& user, const std::string& password, RunError* error) {
  state_->activate();
  RunnerLoginServices& services = login_services_of_runners();
  // Taken before the password check, which needs the services. On a second login the count goes
  // from 1 to 2 here and back to 1 in end_login, so the services stay installed throughout; a
  // failed login drops its own take and leaves the earlier login in place.
  services.take();
  UserAuth* found = auth_verify_login(user.c_str(), password.c_str(), false);
  if (found == nullptr) {
    if (!err_pending()) err_raise(ERR_LOGIN_INVALID);
    services.drop();
    return fail(error);
  }
  // The new connection replaces the last login's (its own use of the services dropped).
  state_->end_login();
  // Numbered above the runner's own connections, which use 1 to kConnections.
  auto* c = new Connection(uint16_t(900 + Runner::kConnections), nullptr);
  c->database = state_->db;
  // The database's options come first as the base, and setting the user on the next line then
  // brings in that user's own.
  dbopt_set_assign(&c->options, &state_->db->options);
  conn_set_login_user(c, found);  // its own references; the user's options shared in
  // Gives back the reference from auth_verify_login. It must follow conn_set_login_user, which
  // takes the references that end_login later releases.
  user_release(found);
  state_->login = c;
  state_->login_name = user;
  services.connections.push_back(c);
  // Run a second time because the login did not exist at the first call: this one puts the new
  // connection and its option set on the task.
  state_->activate();
  return true;
}

// The name from the last successful connect, or empty before the first one.
std::string Runner::user_name() const { return state_->login_name; }

bool Runner::option_value(const std::string& user, const std::string& option, std::string* value, RunError* error) {
  state_->activate();
  if (state_->login == nullptr) return fail_with(error, ERR_FATAL, "no user logged in");
  if (!dbopt_query_of(state_->login, user.empty() ? nullptr : user.c_str(), option.c_str(), value)) return fail(error);
  return true;
}

bool Runner::prepare(const std::string& text, int* id, RunError* error,
                     const std::vector<ColumnType>& parameter_types) {
  state_->activate();
  *id = 0;
  // Binding runs before each prepare, so tables created since the last statement are included. It
  // also creates the SQL session on first use. A failure here leaves the id at 0, the value that
  // stands for no statement.
  if (!bind_tables(error)) return false;
  *id = state_->sql->prepare(text, parameter_types);
  return *id != 0 || fail(error);
}

bool Runner::execute(int id, const Row& parameters, std::vector<Row>* rows, RunError* error, std::string* plan) {
  state_->activate();
  if (state_->sql == nullptr || !state_->sql->execute(id, parameters, rows, plan)) return fail(error);
  return true;
}

bool Runner::describe_nullable(const std::string& text, std::vector<bool>* nullable, RunError* error) {
  state_->activate();
  nullable->clear();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  std::vector<Row> rows;
  // The statement is executed without parameters before its columns are described, so the text
  // must not need any, and its effects do take place. The rows are thrown away.
  const bool ok = state_->sql->execute(id, {}, &rows) && state_->sql->nullable_columns(id, nullable);
  if (!ok && !err_pending()) err_set1(ERR_FATAL, "no described result");
  drop_prepared(id);
  return ok || fail(error);
}

bool Runner::describe_declared(const std::string& text, const CurCompileOptions* options,
                               std::vector<std::string>* out, RunError* error) {
  state_->activate();
  out->clear();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  std::vector<Row> rows;
  // Works like describe_nullable: the description is asked for only after a successful execution,
  // and the statement is dropped in either case.
  const bool ok = state_->sql->execute(id, {}, &rows) && state_->sql->describe_declared(id, options, out);
  drop_prepared(id);
  return ok || fail(error);
}

void Runner::drop_prepared(int id) {
  // Without a session nothing was ever prepared, so there is nothing to drop.
  if (state_->sql != nullptr) state_->sql->drop(id);
}

bool Runner::bind_tables(RunError* error) {
  state_->activate();
  if (state_->sql == nullptr) state_->sql = std::make_unique<SqlSession>();
  // Every table is bound to its stored part first (the instances a plan makes read through
  // the binding).
  for (const std::string& name : state_->table_names) {
    TableDef* t = state_->find(name, error);
    if (t == nullptr) return false;
    StoredTableRef* b = state_->binding(t, error);
    // Released before the binding is tested, so both the success and the failure path give the
    // reference back.
    t->release();
    if (b == nullptr) return false;
  }
  return true;
}

bool Runner::run_sql_plan(const std::string& text, std::vector<Row>* rows, std::string* plan, RunError* error) {
  state_->activate();
  // Cleared before binding, so a failed statement does not leave the rows of an earlier one
  // behind. Both rows and plan may be null when the caller does not want them.
  if (rows != nullptr) rows->clear();
  if (!bind_tables(error)) return false;
  if (!state_->sql->run(text, rows, plan)) return fail(error);
  return true;
}

bool Runner::run_sql_dump(const std::string& text, std::vector<Row>* rows, std::string* dump, RunError* error) {
  state_->activate();
  dump->clear();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  const bool ok = state_->sql->execute(id, {}, rows) && state_->sql->dump(id, dump);
  // The error is copied out before the statement is dropped, so nothing the drop does can replace
  // it.
  if (!ok) fail(error);
  drop_prepared(id);
  return ok;
}

bool Runner::run_sql_costs(const std::string& text, std::vector<Row>* rows, float* pages, float* time,
                           RunError* error) {
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  // The costs are read from the executed statement, and only if the execution succeeded; otherwise
  // pages and time are not written here.
  const bool ok = state_->sql->execute(id, {}, rows) && state_->sql->root_costs(id, pages, time);
  if (!ok) fail(error);
  drop_prepared(id);
  return ok;
}

bool Runner::run_sql_plan_texts(const std::string& text, int format, std::string* value, std::string* message,
                                RunError* error) {
  state_->activate();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  // Receives the result only because the execution needs somewhere to put it; the caller gets the
  // plan texts alone.
  std::vector<Row> rows;
  const bool ok = state_->sql->execute(id, {}, &rows) && state_->sql->plan_texts(id, format, value, message);
  if (!ok) fail(error);
  drop_prepared(id);
  return ok;
}

// ---- The engine around a runner ----------------------------------------------------------------

void sqlrun_run_with_cache(uint32_t cache_pages, const std::function<void()>& body) {
  // The cache surrounds the task: it is started before the task runs and stopped once in_task has
  // returned, so the body must have closed its runners by then.
  PageCache* cache = cache_test::start_test_cache(12, cache_pages);
  cache_test::in_task([&] {
    // A task number, as the server's tasks have: a database started afterwards gives the
    // task a run lock, so the task can enter it.
    TaskContext* self = thr_current_task();
    sched_task_register();
    // The body may return with the engine still entered exclusively, and possibly more than once.
    // The nesting is unwound next, before the task leaves its database and gives up its number.
    body();
    while (self->exclusive_nesting != 0) sched_leave_engine(self);
    sched_clear_database(self);
    sched_task_unregister();
  });
  cache_test::stop_test_cache(&cache);
}

int sqlrun_run_in_engine(uint32_t cache_pages, const std::function<int()>& body) {
  // The state of a running server (a fatal stop moves it).
  g_server_state.store(ERR_SUCCESS);
  test_heaps_init(kPageSize);
  test_thr_force_mode(false);
  // Carries the arguments and the result through the scheduler's single void pointer, as the entry
  // function captures nothing. The result starts at 1, so a run in which the body never finishes
  // does not look like a 0.
  struct Call {
    uint32_t pages;
    const std::function<int()>* body;
    int result;
  } call{cache_pages, &body, 1};
  // The call record lives in this stack frame and its result is read right after this returns, so
  // the body has to finish within the scheduler's run.
  thr_start_scheduler(
      1, 64,
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        sqlrun_run_with_cache(c->pages, [c] { c->result = (*c->body)(); });
      },
      &call);
  return call.result;
}

}  // namespace sqlrun
