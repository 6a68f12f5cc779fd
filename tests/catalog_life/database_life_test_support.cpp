// Support of the database life tests (see database_life_test_support.h).
#include "database_life_test_support.h"

#include <atomic>

#include "access/btree_table_check.h"
#include "access/table_check.h"
#include "cache/database_file.h"
#include "cache/cache_test_support.h"
#include "catalog/catalog_services.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_maintenance.h"
#include "catalog/page_release.h"
#include "catalog/table_consistency.h"
#include "optimizer/column_stats.h"
#include "platform/file_faults.h"
#include "runtime/connection_services.h"
#include "runtime/server_services.h"
#include "runtime/task_harness.h"
#include "txn/checkpoint.h"
#include "values/plan_services.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/expr_node.h"

namespace life_test {

namespace {

// One list serves the whole program. The fixture initialises it in SetUp and destroys it in
// TearDown, so nothing put in it carries over from one test to the next.
DatabaseList g_list;
// True only while g_list is initialised: SetUp raises it after db_list_init, and TearDown lowers
// it before db_list_destroy. In between tests the server service answers null instead of handing
// out an unusable list.
std::atomic<bool> g_list_ready{false};

// The server as the catalog sees it: its list of databases.
class LifeServer final : public ServerServices {
 public:
  DatabaseList* database_list() override { return g_list_ready.load() ? &g_list : nullptr; }
  bool converts_characters() override { return false; }
};

// Connections: none of the value layer's questions reach a connection here.
class LifeConnections final : public ConnectionServices {
 public:
  bool client_blank_padding(const Connection*) override { return false; }
  ClientChannel* client_channel(Connection*) override { return nullptr; }
  uint32_t* counter_array(Connection*) override { return nullptr; }
  OptionSet* option_set(const Connection*) override { return nullptr; }
};

class LifePlans final : public PlanServices {
 public:
  bool column_row_position(const ExprNode*, ValueRowPosition*) override { return false; }
};

// The three set calls hand out the addresses of these members, so the object has to outlive every
// test. A namespace-scope instance does, and it is constructed before the tests run.
struct Installer {
  LifeServer server;
  LifeConnections connections;
  LifePlans plans;
  Installer() {
    cat_install_services();
    conn_set_services(&connections);
    plan_set_services(&plans);
    srv_set_services(&server);
  }
};
Installer g_installer;

// The catalog calls this through the source SetUp installs. The answer follows current_conn() at
// the moment of the call and points into that LifeConn; with no connection set it is an empty
// CatalogTxn.
CatalogTxn current_catalog_txn() {
  LifeConn* c = current_conn();
  return c != nullptr ? CatalogTxn{&c->undo, &c->txn} : CatalogTxn{};
}
TableList* current_temp_tables() {
  LifeConn* c = current_conn();
  return c != nullptr ? &c->temps : nullptr;
}

// Puts the value together from four bytes, lowest first: 01 02 00 00 gives 513. Any other length,
// such as the empty stream of a null, gives INT32_MIN, so a test should not use that number as a
// key.
int32_t int_of(ExprNode* node) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  return b.size() == 4 ? static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24) : INT32_MIN;
}

// Skips the length prefix: one byte, or five when the first byte is 255. The bytes 03 'o' 'n' 'e'
// give "one", and a single 00 gives an empty text, distinct from the "<null>" of an empty stream.
// The stored length is not compared with the bytes that follow.
std::string text_of(ExprNode* node) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  if (b.empty()) return "<null>";
  const size_t at = b[0] == 255 ? 5 : 1;
  return at <= b.size() ? std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.end()) : "<cut>";
}

// Columns count from 0 here, while the catalog rows of the same table number them from 1: k is
// column 0 here and column 1 in SYSTAB_COLUMNS.
void set_int(TableRowAccess* c, uint32_t column, int32_t v) {
  ExprNode* node = c->new_value(column);
  tcur_clear_node(node);
  node->type.descriptor->set_int(node, v);
}

void set_text(TableRowAccess* c, uint32_t column, const std::string& text) {
  ExprNode* node = c->new_value(column);
  tcur_clear_node(node);
  node->type.descriptor->set_bytes(node, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Positions 0 and 1 are used directly; the others are looked up by name with the database's
// capabilities, because the layout of the system table depends on them.
CatalogRow column_row(const DbDictionary* d, uint32_t table, uint32_t number, const char* name, int type, int64_t width,
                      bool nullable, bool key) {
  auto at = [d](const char* n) { return static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, n, d->capabilities)); };
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(1, number);
  row.set_text(at("primary_key"), key ? "Y" : "N");
  row.set_number(at("domain_id"), type);
  row.set_text(at("nulls"), nullable ? "Y" : "N");
  row.set_number(at("width"), width);
  row.set_number(at("scale"), 0);
  row.set_text(at("column_name"), name);
  return row;
}

}  // namespace

DatabaseList* test_list() { return &g_list; }

// Returns a reference so that callers can assign through it. Whoever sets it must see that it does
// not outlive the LifeConn; the destructor clears it when it still points to the dying object.
LifeConn*& current_conn() {
  // One task at a time makes catalog changes in these tests; a fiber may resume on another
  // worker thread, so this is no thread-local.
  static LifeConn* conn = nullptr;
  return conn;
}

// The database must be open, as its storage is used without a null check. txn keeps pointers to
// the log and undo members of this same object, so a LifeConn must stay where it was built and not
// be copied.
LifeConn::LifeConn(uint16_t number, Database* database)
    : db(database), undo(db_storage_of(database)->undo_pages, db_undo_actions(database), number, true, true) {
  DatabaseStorage* s = db_storage_of(database);
  log.number = number;
  log.login_user = LogName{"u", 1, false};
  txn.database = &s->txn;
  txn.log = &log;
  txn.undo = &undo;
  temps.uses_lock = 0;
  // The storage's services now hold the addresses of log and undo; the destructor detaches the
  // same pair before the members go.
  s->services.attach_client(TxnClient{nullptr, &log, &undo, true});
}

LifeConn::~LifeConn() {
  if (current_conn() == this) current_conn() = nullptr;
  cat_connection_end_tables(&temps);
  // The storage is looked up again because the database may have been closed since the constructor
  // ran, in which case there is nothing left to detach from. The Database object itself must still
  // be alive.
  if (DatabaseStorage* s = db_storage_of(db)) s->services.detach_client(&log, &undo);
}

// Leaves c as the current connection, so later catalog changes go to its transaction until someone
// sets another. With `commit` false the table is bound while its rows are still uncommitted.
uint32_t create_table(LifeConn* c, const char* name, bool commit) {
  current_conn() = c;
  const uint32_t id = write_table_rows(c->db, CatalogTxn{&c->undo, &c->txn}, name);
  if (id == 0) return 0;
  if (commit) {
    EXPECT_TRUE(txn_commit(&c->txn));
  }
  EXPECT_TRUE(db_bind_table(c->db, id)) << "error " << err_current_number();
  return id;
}

// Writes one SYSTAB_TABLES row, which yields the id, then two SYSTAB_COLUMNS rows carrying that
// id. A failed table row returns 0 before any column is written; a failed column row is recorded
// as a test failure, but the id is still returned.
uint32_t write_table_rows(Database* db, const CatalogTxn& txn, const char* name) {
  DbDictionary* d = db_dictionary(db);
  CatalogRow row;
  row.set_number(1, 0);
  row.set_number(6, 1);
  row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "table_name", d->capabilities)), name);
  row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "storage_class", d->capabilities)),
               CAT_STORAGE_TEXT_LOCAL);
  uint32_t id = 0;
  // Lives to the end of the function, so that the table row and both column rows are written under
  // the same transaction.
  CatalogChangeScope logged(txn);
  EXPECT_EQ(cat_create_table_row(db, &row, false, &id), uint32_t{ERR_SUCCESS})
      << "error " << err_current_number() << " " << err_current_state()->args;
  if (id == 0) return 0;
  CatalogRowId at;
  EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "k", TYPE_INT, 4, false, true), true), 1);
  EXPECT_EQ(
      cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 2, "note", TYPE_VARCHAR, 40, true, false), true),
      1);
  // Drops a definition that may have been loaded while the column rows were still being written;
  // the next use loads it from the finished rows.
  cat_unload_table_by_id(db, id);
  return id;
}

// Works only on a table already bound, for example by create_table; otherwise it returns false
// without trying to bind it. Nothing is committed here.
bool insert_row(LifeConn* c, uint32_t table, int32_t k, const std::string& note) {
  StoredTableRef* ref = db_stored_table(c->db, table);
  if (ref == nullptr) return false;
  TableRowAccess cur(ref, &c->undo, &c->txn);
  set_int(&cur, 0, k);
  set_text(&cur, 1, note);
  return cur.insert() == STAB_OK;
}

// Scans from the first row and changes the first one whose key equals k, giving a new value to the
// note column alone. False means the table is not bound, the key was not met, the scan ended early
// or the update failed.
bool update_row(LifeConn* c, uint32_t table, int32_t k, const std::string& note) {
  StoredTableRef* ref = db_stored_table(c->db, table);
  if (ref == nullptr) return false;
  TableRowAccess cur(ref, &c->undo, &c->txn);
  while (cur.fetch_next() == 1) {
    if (int_of(cur.value(0)) == k) {
      set_text(&cur, 1, note);
      return cur.update() == STAB_OK;
    }
  }
  return false;
}

bool delete_row(LifeConn* c, uint32_t table, int32_t k) {
  StoredTableRef* ref = db_stored_table(c->db, table);
  if (ref == nullptr) return false;
  TableRowAccess cur(ref, &c->undo, &c->txn);
  while (cur.fetch_next() == 1) {
    // Returns straight after the first match, so the scan never continues past a row it has just
    // removed.
    if (int_of(cur.value(0)) == k) return cur.remove() == STAB_OK;
  }
  return false;
}

// The map is keyed by k, so two rows with the same key show up as one, holding the note read last.
// Compare results with that in mind when a test could produce duplicates.
Rows rows_of(Database* db, uint32_t table, bool check) {
  Rows out;
  StoredTableRef* ref = db_stored_table(db, table);
  EXPECT_NE(ref, nullptr) << "table " << table << " is not bound";
  if (ref == nullptr) return out;
  TableRowAccess c(ref, nullptr);
  while (c.fetch_next() == 1) out[int_of(c.value(0))] = text_of(c.value(1));
  if (check) {
    // No indexes are handed over here, so only the rows are checked; expect_storage_check_passes
    // also passes the bound indexes.
    EXPECT_EQ(tchk_check_table(ref->storage, ref->layout, nullptr, 0, TCHK_MODE_ROWS_AND_INDEXES, "life"), TCHK_OK);
  }
  return out;
}

// Reads the catalog's table rows directly and leaves out the ids below kFirstUserTableId, which
// belong to the system tables. If the cursor cannot be opened, a failure is recorded and the map
// is empty.
std::map<uint32_t, std::string> user_tables(Database* db) {
  std::map<uint32_t, std::string> out;
  CatalogCursor c(db, SYSTAB_TABLES);
  EXPECT_TRUE(c);
  if (!c) return out;
  const uint32_t name_at =
      static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "table_name", db_dictionary(db)->capabilities));
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c.get(), &row, &at) == 1) {
    const int64_t id = row.number(0);
    if (id < static_cast<int64_t>(kFirstUserTableId)) continue;
    uint32_t length = 0;
    const char* text = row.text(name_at, &length);
    out[static_cast<uint32_t>(id)] = text != nullptr ? std::string(text, length) : "";
  }
  return out;
}

DatabaseStartEntry entry_for(const std::string& path, const char* name, bool create) {
  DatabaseStartEntry e;
  e.file_name = path.c_str();
  e.database_name = name;
  e.create_catalog = create;
  return e;
}

// ---- Fixture -----------------------------------------------------------------------------------

void DatabaseLifeTest::SetUp() {
  store_test::StoreDbTest::SetUp();
  ASSERT_TRUE(db_list_init(&g_list, DB_LIST_CAPACITY));
  g_list_ready.store(true);
  // The optimizer's column statistics, as the server's start-up installs them.
  optcol_install_column_stats();
  cat_set_catalog_txn_source(current_catalog_txn);
  cat_set_connection_table_list(current_temp_tables);
}

// Takes the installed sources and hooks away first, then hides the list before destroying it, and
// leaves the base fixture for last because SetUp started with it.
void DatabaseLifeTest::TearDown() {
  cat_set_catalog_txn_source(nullptr);
  cat_set_connection_table_list(nullptr);
  db_set_life_hooks(nullptr);
  colstats_set_services(nullptr);
  g_list_ready.store(false);
  db_list_destroy(&g_list);
  store_test::StoreDbTest::TearDown();
}

// write_new_file works on the fixture's own path_, so the member is swapped for the call and put
// back afterwards.
void DatabaseLifeTest::write_file(const std::string& path) {
  const std::string saved = path_;
  path_ = path;
  write_new_file(0);
  path_ = saved;
}

// A failed ASSERT inside `body` returns from `body` only, so the steps after it still run: the
// engine section is left at every nesting level, the database is cleared, and the task is
// unregistered last. The calling test goes on as well, unless it checks HasFatalFailure.
void DatabaseLifeTest::in_life_task(const std::function<void()>& body) {
  store_test::in_task([&] {
    TaskContext* self = thr_current_task();
    sched_task_register();
    body();
    while (self->exclusive_nesting != 0) sched_leave_engine(self);
    sched_clear_database(self);
    current_conn() = nullptr;
    sched_task_unregister();
  });
}

uint32_t DatabaseLifeTest::start(const std::string& path, const char* name, bool create, DatabaseStartEntry* out) {
  DatabaseStartEntry e = entry_for(path, name, create);
  const uint32_t row = db_start_database(&e, nullptr);
  if (out != nullptr) *out = e;
  return row;
}

// Null when no database has that name. If the task cannot take the database, the failure is
// recorded but the pointer is still returned with its reference, so leave() is due in either case.
Database* DatabaseLifeTest::enter(const char* name) {
  Database* db = db_list_find_by_name(&g_list, name);
  if (db == nullptr) return nullptr;
  TaskContext* task = thr_current_task();
  EXPECT_EQ(sched_set_database(task, db), 1);
  return db;
}

// The task lets go of the database before the reference is released, since that may be the last
// one and end the object.
void DatabaseLifeTest::leave(Database* db) {
  TaskContext* task = thr_current_task();
  if (task->database == db) sched_clear_database(task);
  db_release(db);
}

// Consumes the reference the caller got from enter(): after the call the caller's pointer must not
// be used, and the database is stopped. To go on, start it and enter it again.
void DatabaseLifeTest::stop_reopen_and_check(Database* db, const std::string& path, const char* name) {
  leave(db);
  EXPECT_EQ(db_stop(name, false, false), DBSTART_ROW_STARTED);
  ASSERT_EQ(start(path, name, false), DBSTART_ROW_STARTED) << err_current_state()->args;
  db = enter(name);
  ASSERT_NE(db, nullptr);
  for (const auto& [id, table] : user_tables(db)) expect_table_checks_pass(db, id, "after a reopen: " + table);
  leave(db);
  EXPECT_EQ(db_stop(name, false, false), DBSTART_ROW_STARTED);
}

void DatabaseLifeTest::crash_round(const std::string& path, const std::function<void(Database*)>& before_kill,
                                   const std::function<void(Database*)>& after_recovery) {
  write_file(path);
  // Switched on after write_file, so the new file itself is not among the writes dropped later,
  // and before the start, so every write of the first run is tracked.
  test_file_track_unsynced(true);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "cut", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("cut");
    ASSERT_NE(db, nullptr);
    before_kill(db);
    current_conn() = nullptr;
    // The reference and the task's hold are given up first; kill_database then finds the database
    // by name and takes a reference of its own.
    leave(db);
    kill_database("cut");
  });
  stop_cache();
  // Runs once the cache has stopped, so no late page write can reach the file after the unsynced
  // ones are dropped. Tracking ends only after that.
  cache_test::crash_disk();
  test_file_track_unsynced(false);
  // A fatal failure in the task ends only its lambda. This check skips the recovery half, but
  // comes after the cache and the tracking have been put back.
  if (HasFatalFailure()) return;
  // A new cache, so recovery sees only what the file kept and no page from memory.
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "cut", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("cut");
    ASSERT_NE(db, nullptr);
    after_recovery(db);
    current_conn() = nullptr;
    leave(db);
    EXPECT_EQ(db_stop("cut", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

void expect_new_rows_keep_tables_clean(Database* db, const std::map<uint32_t, std::string>& tables,
                                       const std::function<uint32_t(LifeConn*)>& make_fresh,
                                       const std::function<std::string(int)>& note_of) {
  LifeConn c(3, db);
  const uint32_t fresh = make_fresh(&c);
  // Set again because make_fresh may have changed it; commit_one_row, for one, leaves it null.
  current_conn() = &c;
  for (const auto& [id, name] : tables) {
    // The keys run from 400000 to 400299, so the tables must not already hold keys in that range.
    for (int k = 0; k < 300; ++k) ASSERT_TRUE(insert_row(&c, id, 400000 + k, note_of(k))) << name;
  }
  ASSERT_TRUE(txn_commit(&c.txn));
  current_conn() = nullptr;
  for (const auto& [id, name] : user_tables(db)) expect_table_checks_pass(db, id, "after new rows: " + name);
  // Checked by its id as well, so a new table absent from the catalog listing above is still
  // noticed.
  expect_table_checks_pass(db, fresh, "a table made after recovery");
}

uint32_t file_pages(Database* db) {
  CatalogStore* store = cat_store_of(db);
  // The file that holds page 1 is taken as the main file. When the database has no store or no
  // such file, a failure is recorded and the result is 0.
  DatabaseFile* file = store != nullptr ? db_file_of_page(store->rows.cache_number, 1) : nullptr;
  EXPECT_NE(file, nullptr);
  return file != nullptr ? file->page_count() : 0;
}

size_t held_releases(Database* db) {
  PageReleaseList* list = db_page_releases(db);
  return list != nullptr ? list->held() : 0;
}

void checkpoint_now(Database* db) { ASSERT_EQ(ckpt_database(&db_storage_of(db)->log, nullptr, 1, 0, 0), ERR_SUCCESS); }

// Ends with no current connection, whatever was set before. A caller that goes on with its own
// LifeConn must make that one current again.
void commit_one_row(Database* db, uint32_t table, int32_t k) {
  LifeConn other(2, db);
  current_conn() = &other;
  ASSERT_TRUE(insert_row(&other, table, k, "last"));
  ASSERT_TRUE(txn_commit(&other.txn));
  current_conn() = nullptr;
}

void kill_database(const char* name) {
  Database* db = db_list_find_by_name(test_list(), name);
  ASSERT_NE(db, nullptr);
  // Closes while the reference from the lookup is still held, so db stays valid through the call;
  // the release follows.
  db_close(db, true, true);
  db_release(db);
}

void expect_storage_check_passes(Database* db, uint32_t table, const std::string& what) {
  if (db_stored_table(db, table) == nullptr) {
    ASSERT_TRUE(db_bind_table(db, table)) << what;
  }
  StoredTableRef* ref = db_stored_table(db, table);
  ASSERT_NE(ref, nullptr) << what;
  std::vector<TableCheckIndex> indexes;
  for (uint32_t i = 0; i < ref->index_count; ++i) indexes.push_back(TableCheckIndex{ref->indexes[i], "index", 0});
  EXPECT_EQ(tchk_check_table(ref->storage, ref->layout, indexes.data(), uint32_t(indexes.size()),
                             TCHK_MODE_ROWS_AND_INDEXES, what.c_str()),
            TCHK_OK)
      << what << ": error " << err_current_number() << " " << err_current_state()->args;
  // Clears the error state so that an error left by this check is not reported by the next one.
  err_clear();
}

// The storage check runs even when the catalog check fails, so one call can report both. The error
// state is cleared in between to keep their messages apart.
void expect_table_checks_pass(Database* db, uint32_t table, const std::string& what) {
  std::string why;
  EXPECT_TRUE(cat_check_table_consistency(db, table, &why)) << what << ": " << why;
  err_clear();
  expect_storage_check_passes(db, table, what);
}

// foreign_key_rows(10, 11) puts 10 in column 0 and 11 in column 2 of the key row, and 1 in both
// columns 2 and 3 of the column row: column 1 of table 10 refers to the first key column of table
// 11. The id of the key itself is left unset.
ForeignKeyRows foreign_key_rows(uint32_t table, uint32_t primary, uint32_t column, const char* role) {
  ForeignKeyRows fk;
  fk.row.set_number(0, table);
  fk.row.set_number(2, primary);
  fk.row.set_text(4, "N");
  fk.row.set_text(5, "Y");
  if (role != nullptr) fk.row.set_text(6, role);
  fk.row.set_text(9, "N");
  fk.columns.resize(1);
  fk.columns[0].set_number(2, column);
  fk.columns[0].set_number(3, 1);
  return fk;
}

uint32_t add_descending_key_index(LifeConn* c, uint32_t table, const char* name, bool commit) {
  current_conn() = c;
  DbDictionary* d = db_dictionary(c->db);
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(3, 0);
  // Single letters without a terminator, which is why each is passed on with an explicit length of
  // 1.
  static const char kLetters[] = {CAT_INDEX_NOT_UNIQUE, CAT_LETTER_DESC};
  row.set_text(4, &kLetters[0], 1);
  row.set_number(5, 1);
  // These columns are filled only for databases with the matching capability bits: capabilities
  // 0x2 sets columns 8 and 9 but not 10, 0x4 sets only 10, and 0x7 sets all three.
  if ((d->capabilities & 0x3u) != 0) {
    row.set_text(8, CAT_INDEX_ATTR_A_TEXTS[0]);
    row.set_text(9, CAT_INDEX_ATTR_B_TEXTS[1]);
  }
  if ((d->capabilities & 0x4u) != 0) row.set_number(10, d->default_index_option);
  std::vector<CatalogRow> keys(1);
  keys[0].set_number(3, 1);
  keys[0].set_text(4, &kLetters[1], 1);
  uint32_t id = 0;
  {
    // The scope closes with this block, so the change logging has ended before the transaction is
    // committed below.
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    EXPECT_EQ(cat_create_index(c->db, &row, name, &keys, false, &id), uint32_t{ERR_SUCCESS})
        << "error " << err_current_number() << " " << err_current_state()->args;
  }
  if (commit) {
    EXPECT_TRUE(txn_commit(&c->txn));
  }
  return id;
}

}  // namespace life_test
