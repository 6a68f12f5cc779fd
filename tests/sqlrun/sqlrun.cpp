// The in-process SQL runner (sqlrun.h).
#include "sqlrun.h"

#include "sqlrun_sql.h"

#include <algorithm>
#include <deque>
#include <map>

#include "cache/db_page_ops.h"
#include "catalog/catalog_create.h"
#include "catalog/index_maintenance.h"
#include "catalog/catalog_store.h"
#include "catalog/table_lookup.h"
#include "access/index_flags.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/new_database.h"
#include "catalog/table_cursor.h"
#include "catalog/table_def.h"
#include "catalog_open_test_support.h"
#include "exec/dml_columns.h"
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
constexpr uint32_t kPageSize = 4096;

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
  if (out != nullptr) *out = error_of_task();
  err_clear();
  return false;
}
bool fail_with(RunError* out, uint32_t row, const char* text) {
  err_set1(row, text);
  return fail(out);
}

int type_code(ColumnType t) {
  switch (t) {
    case ColumnType::BIGINT: return TYPE_BIGINT;
    case ColumnType::VARCHAR: return TYPE_VARCHAR;
    default: return TYPE_INT;
  }
}

}  // namespace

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

std::vector<std::string> sorted_row_lines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(format_rows({r}));
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The open database -------------------------------------------------------------------------

struct Runner::State {
  std::string file;
  std::unique_ptr<OpenDb> db;
  std::unique_ptr<StoredTableInstanceFactory> factory;
  std::deque<StoredTableBinding> bindings;
  std::map<uint32_t, StoredTableBinding*> bound;  // by table id
  std::unique_ptr<SqlSession> sql;
  std::deque<std::vector<BtreeIndex*>> index_lists;  // bindings' index lists made again
  std::vector<std::string> table_names;  // made by create_table, bound before SQL runs

  // The definition of a table by name (referenced: the caller releases it).
  TableDef* find(const std::string& name, RunError* error) {
    const uint32_t owners[] = {1, NAMECACHE_NONE};
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, name.c_str(), &status);
    if (t == nullptr) {
      if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, name.c_str());
      fail(error);
    }
    return t;
  }
  // The binding's index list again, after an index was added to a bound definition: the
  // definition's index storage (the catalog makes it when it links an index read from or
  // written to its rows), in the definition's list order (the order plans and row changes
  // read them in).
  void name_indexes(TableDef* t, StoredTableBinding* b) {
    index_lists.emplace_back();
    for (IndexDef* d = t->indexes; d != nullptr; d = d->next) {
      if (d->storage != nullptr && (d->flags & IDX_FOREIGN_KEY) == 0) index_lists.back().push_back(&d->storage->index);
    }
    b->ref.indexes = index_lists.back().data();
    b->ref.index_count = uint32_t(index_lists.back().size());
  }
  // The stored-table binding of a loaded definition, made once per open.
  StoredTableBinding* binding(TableDef* t, RunError* error) {
    auto it = bound.find(t->id());
    if (it != bound.end()) return it->second;
    bindings.emplace_back();
    StoredTableBinding* b = &bindings.back();
    if (!cat_bind_stored_table(t, b)) {
      fail(error);
      return nullptr;
    }
    db->directory.add(&b->ref);
    bound[t->id()] = b;
    return b;
  }
};

Runner::Runner(std::unique_ptr<State> state) : state_(std::move(state)) {}

Runner::~Runner() { close(); }

std::unique_ptr<Runner> Runner::open(const std::string& file, bool create, RunError* error) {
  optcol_install_column_stats();
  cat_set_catalog_txn_source(current_catalog_txn);
  cat_set_connection_table_list(current_temp_tables);
  exec_install_services();
  if (create) {
    NewDatabaseDesc desc;
    desc.file = file.c_str();
    desc.page_size = kPageSize;
    desc.cache_number = kCacheNumber;
    const int32_t status = cat_create_new_database(desc);
    if (status != 0) {
      const std::string text = file + " (status " + std::to_string(status) + ")";
      fail_with(error, ERR_FATAL, text.c_str());
      return nullptr;
    }
  }
  auto state = std::make_unique<State>();
  state->file = file;
  state->db = std::make_unique<OpenDb>();
  OpenDb* o = state->db.get();
  DatabaseStorageConfig c;
  c.number = kCacheNumber;
  c.file = state->file.c_str();
  c.catalog = CatalogOpen::OPEN;
  const int32_t status = db_storage_open(&o->storage, c);
  if (status != 0 || !o->storage.open) {
    const std::string text = file + " (status " + std::to_string(status) + ")";
    fail_with(error, ERR_FATAL, text.c_str());
    return nullptr;
  }
  o->db = test_catalog_db_create(kCaps, CAT_NEW_DATABASE_FORMAT);
  o->db->run_flags.fetch_and(~DBRUN_NO_FILE);
  db_storage_attach_dictionary(&o->storage, db_dictionary(o->db));
  cat_store_register_tables(&o->storage.catalog, &o->directory);
  o->actions = std::make_unique<TableUndoActions>(&o->directory);
  o->actions->set_database(o->db, &o->storage.txn);
  if (cat_open_catalog(o->db) != 1) {
    fail(error);
    cat_unload_all_tables(o->db);
    db_storage_abandon(&o->storage);
    test_catalog_db_destroy(o->db);
    return nullptr;
  }
  o->connect();
  o->db->state.store(DBSTATE_RUNNING);
  thr_current_task()->database = o->db;
  state->factory = std::make_unique<StoredTableInstanceFactory>(&o->directory);
  tinst_set_storage_factory(state->factory.get());
  return std::unique_ptr<Runner>(new Runner(std::move(state)));
}

void Runner::close() {
  if (state_ == nullptr || state_->db == nullptr) return;
  if (sqlrun_capture_on()) sqlrun_capture_check();
  state_->sql.reset();
  OpenDb* o = state_->db.get();
  tinst_set_storage_factory(nullptr);
  thr_current_task()->database = nullptr;
  o->db->state.store(DBSTATE_OPENING);
  o->disconnect();
  o->storage.services.enter_exclusive();
  db_storage_close(&o->storage, nullptr);
  o->storage.services.leave_exclusive();
  cat_unload_all_tables(o->db);
  test_catalog_db_destroy(o->db);
  state_->db.reset();
  state_->factory.reset();
  exec_uninstall_services();
  cat_set_catalog_txn_source(nullptr);
  cat_set_connection_table_list(nullptr);
}

// ---- Tables and rows ---------------------------------------------------------------------------

bool Runner::create_table(const std::string& name, const std::vector<ColumnShape>& columns, RunError* error,
                          uint32_t owner) {
  Database* db = state_->db->db;
  DbDictionary* d = db_dictionary(db);
  if (columns.empty()) return fail_with(error, ERR_FATAL, "a table needs a column");
  CatalogRow row = new_table_row(d, name.c_str(), owner);
  uint32_t id = 0;
  if (cat_create_table_row(db, &row, false, &id) != uint32_t{ERR_SUCCESS} || id == 0) return fail(error);
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnShape& c = columns[i];
    const int64_t width = c.type == ColumnType::VARCHAR ? c.width : (c.type == ColumnType::BIGINT ? 8 : 4);
    CatalogRowId at;
    if (cat_insert_system_row(db, &at, SYSTAB_COLUMNS,
                              column_row(d, id, uint32_t(i + 1), c.name.c_str(), type_code(c.type), width,
                                         c.nullable && !c.key, c.key),
                              true) != 1)
      return fail(error);
  }
  // The definition loaded at creation has no columns yet: read again when next asked.
  cat_unload_table_by_id(db, id);
  state_->table_names.push_back(name);
  return true;
}

bool Runner::create_index(const std::string& name, const std::string& table, const std::vector<std::string>& columns,
                          bool unique, RunError* error, const std::vector<bool>& descending) {
  TableDef* t = state_->find(table, error);
  if (t == nullptr) return false;
  static const char kLetters[] = {CAT_INDEX_UNIQUE, CAT_INDEX_NOT_UNIQUE, CAT_LETTER_ASC, CAT_LETTER_DESC};
  CatalogRow row;
  row.set_number(0, t->id());
  row.set_number(3, t->file_number);
  row.set_text(4, unique ? &kLetters[0] : &kLetters[1], 1);
  row.set_number(5, t->owner);
  std::vector<CatalogRow> keys;
  for (size_t i = 0; i < columns.size(); ++i) {
    ColumnDef* column = cat_table_column_by_name(t, columns[i].c_str());
    if (column == nullptr) {
      t->release();
      return fail_with(error, ERR_COLUMN_NOT_FOUND, columns[i].c_str());
    }
    CatalogRow key;
    key.set_number(3, column->column_number);
    key.set_text(4, i < descending.size() && descending[i] ? &kLetters[3] : &kLetters[2], 1);
    keys.push_back(key);
  }
  uint32_t index_id = 0;
  const uint32_t status = cat_create_index(state_->db->db, &row, name.c_str(), &keys, false, &index_id);
  if (status != uint32_t(ERR_SUCCESS)) {
    t->release();
    return fail(error);
  }
  // The new index is built from the rows and linked into the loaded definition: a bound
  // table reads it from now on.
  auto it = state_->bound.find(t->id());
  if (it != state_->bound.end()) state_->name_indexes(t, it->second);
  t->release();
  return true;
}

bool Runner::load_rows(const std::string& table, const std::vector<Row>& rows, RunError* error) {
  TableDef* t = state_->find(table, error);
  if (t == nullptr) return false;
  StoredTableBinding* b = state_->binding(t, error);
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
  tinst_set_log(inst, &conn->txn, &b->log_table);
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
      ExprNode* n = v[i];
      tcur_clear_node(n);
      const Cell& c = cells[i];
      if (c.null) {
        n->flags |= EXPR_NULL | EXPR_EVALUATED;
      } else if (c.is_text) {
        val_set_bytes(n, c.text.data(), uint32_t(c.text.size()));
      } else if (n->type.descriptor->type_code() == TYPE_BIGINT) {
        n->value.i64 = c.number;
        n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      } else {
        n->type.descriptor->set_int(n, int32_t(c.number));
        n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      }
    }
    if (tinst_insert_row(inst, v.data()) != STAB_OK) ok = fail(error);
  }
  for (ExprNode* n : v) tcur_free_node(n);
  tinst_destroy(inst);
  t->release();
  return ok;
}

bool Runner::read_rows(const std::string& table, std::vector<Row>* rows, RunError* error) {
  rows->clear();
  TableDef* t = state_->find(table, error);
  if (t == nullptr) return false;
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
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) nodes.push_back(dml_ensure_column_node(inst, c));
  AccessScanShape shape;
  shape.instance = inst;
  TableScanIterator* node = it_new_table_scan(&shape);
  bool ok = node != nullptr;
  if (!ok) fail(error);
  if (ok && it_open(node, IT_FORWARD) != IT_OK) ok = fail(error);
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
  // Under SQLRUN_CAPTURE the orders captured are checked first, and the capture tables are
  // emptied after the commit, in a transaction of their own.
  const bool capture = sqlrun_capture_on();
  if (capture) sqlrun_capture_check();
  if (!txn_commit(&current_conn()->txn)) return fail(error);
  if (capture && (!sqlrun_capture_committed() || !txn_commit(&current_conn()->txn))) return fail(error);
  return true;
}

bool Runner::rollback(RunError* error) {
  if (sqlrun_capture_on()) sqlrun_capture_check();
  return txn_rollback(&current_conn()->txn) || fail(error);
}

bool Runner::run_sql(const std::string& text, std::vector<Row>* rows, RunError* error) {
  return run_sql_plan(text, rows, nullptr, error);
}

bool Runner::prepare(const std::string& text, int* id, RunError* error,
                     const std::vector<ColumnType>& parameter_types) {
  *id = 0;
  if (!bind_tables(error)) return false;
  *id = state_->sql->prepare(text, parameter_types);
  return *id != 0 || fail(error);
}

bool Runner::execute(int id, const Row& parameters, std::vector<Row>* rows, RunError* error, std::string* plan) {
  if (state_->sql == nullptr || !state_->sql->execute(id, parameters, rows, plan)) return fail(error);
  return true;
}

bool Runner::describe_nullable(const std::string& text, std::vector<bool>* nullable, RunError* error) {
  nullable->clear();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  std::vector<Row> rows;
  const bool ok = state_->sql->execute(id, {}, &rows) && state_->sql->nullable_columns(id, nullable);
  if (!ok && !err_pending()) err_set1(ERR_FATAL, "no described result");
  drop_prepared(id);
  return ok || fail(error);
}

bool Runner::describe_declared(const std::string& text, const CurCompileOptions* options,
                               std::vector<std::string>* out, RunError* error) {
  out->clear();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  std::vector<Row> rows;
  const bool ok = state_->sql->execute(id, {}, &rows) && state_->sql->describe_declared(id, options, out);
  drop_prepared(id);
  return ok || fail(error);
}

void Runner::drop_prepared(int id) {
  if (state_->sql != nullptr) state_->sql->drop(id);
}

bool Runner::bind_tables(RunError* error) {
  if (state_->sql == nullptr) state_->sql = std::make_unique<SqlSession>();
  // Every table is bound to its stored part first (the instances a plan makes read through
  // the binding).
  for (const std::string& name : state_->table_names) {
    TableDef* t = state_->find(name, error);
    if (t == nullptr) return false;
    StoredTableBinding* b = state_->binding(t, error);
    t->release();
    if (b == nullptr) return false;
  }
  return true;
}

bool Runner::run_sql_plan(const std::string& text, std::vector<Row>* rows, std::string* plan, RunError* error) {
  if (rows != nullptr) rows->clear();
  if (!bind_tables(error)) return false;
  if (!state_->sql->run(text, rows, plan)) return fail(error);
  return true;
}

bool Runner::run_sql_dump(const std::string& text, std::vector<Row>* rows, std::string* dump, RunError* error) {
  dump->clear();
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  const bool ok = state_->sql->execute(id, {}, rows) && state_->sql->dump(id, dump);
  if (!ok) fail(error);
  drop_prepared(id);
  return ok;
}

bool Runner::run_sql_plan_texts(const std::string& text, int format, std::string* value, std::string* message,
                                RunError* error) {
  int id = 0;
  if (!prepare(text, &id, error)) return false;
  std::vector<Row> rows;
  const bool ok = state_->sql->execute(id, {}, &rows) && state_->sql->plan_texts(id, format, value, message);
  if (!ok) fail(error);
  drop_prepared(id);
  return ok;
}

// ---- The engine around a runner ----------------------------------------------------------------

void sqlrun_run_with_cache(uint32_t cache_pages, const std::function<void()>& body) {
  PageCache* cache = cache_test::start_test_cache(12, cache_pages);
  cache_test::in_task(body);
  cache_test::stop_test_cache(&cache);
}

int sqlrun_run_in_engine(uint32_t cache_pages, const std::function<int()>& body) {
  // The state of a running server (a fatal stop moves it).
  g_server_state.store(ERR_SUCCESS);
  test_heaps_init(kPageSize);
  test_thr_force_mode(false);
  struct Call {
    uint32_t pages;
    const std::function<int()>* body;
    int result;
  } call{cache_pages, &body, 1};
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
