// Statement execution for the server's statement entry (statement_execution.h).
#include "statements/statement_execution.h"

#include "statements/drop_table.h"
#include "statements/table_validation.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/user_directory.h"
#include "catalog/option_descriptors.h"
#include "runtime/option_services.h"
#include "values/operator_environment.h"
#include "exec/cursor_fetch.h"
#include "exec/result_desc.h"
#include "exec/optimizer_entries.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "runtime/component_host.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/binder.h"
#include "sql/keywords.h"
#include "sql/parse_nodes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql/sql_parse_site.h"
#include "sql/statement_kinds.h"
#include "statements/authority.h"
#include "statements/create_table.h"
#include "statements/dml_statements.h"
#include "statements/txn_statements.h"
#include "statements/text_pointers.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// ---- The classifier of a database's collation -------------------------------------------------

int exec_coll_compare(const char* a, const char* b, const uint8_t*);
int exec_coll_compare_n(const char* a, const char* b, size_t n, const void* extra);

// The ASCII collation used when the database has none of its own.
const Collation* exec_plain_collation() {
  static Collation plain = [] {
    Collation c;
    cpt_init(&c);
    cpt_build_case_tables(&c, nullptr, false, false);
    cpt_finish(&c, false);
    return c;
  }();
  return &plain;
}

int exec_coll_compare(const char* a, const char* b, const uint8_t*) {
  // The classifier's compare has no collation argument; names compare under the plain one.
  const Collation* c = exec_plain_collation();
  return c->compare(c, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b));
}

int exec_coll_compare_n(const char* a, const char* b, size_t n, const void* extra) {
  const Collation* c = static_cast<const Collation*>(extra);
  if (c == nullptr) c = exec_plain_collation();
  return c->compare_n(c, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), n);
}

std::once_flag g_keywords_once;

// The classifier of one statement over its database's collation (which outlives the
// statement); made per statement, so that no classifier outlives a database it describes.
struct ExecClassifier {
  ExecClassifier() = default;
  ExecClassifier(const ExecClassifier&) = delete;
  ExecClassifier& operator=(const ExecClassifier&) = delete;
  ~ExecClassifier() {
    if (classifier != nullptr) classifier->release();
  }
  const CharClassifier* make(const Database* db) {
    std::call_once(g_keywords_once, [] {
      lex_build_keyword_hash();
      lex_prepare_keyword_groups();
    });
    const Collation* coll = db != nullptr ? db_collation(db) : nullptr;
    if (coll == nullptr) coll = exec_plain_collation();
    classes = {reinterpret_cast<uintptr_t>(coll), exec_coll_compare, exec_coll_compare_n, coll->sort_table,
               coll->class_bits, coll->multi_byte != 0 ? 1u : 0u};
    classifier = new CharClassifier(&classes);
    classifier->add_ref();
    sqlc_init_char_classes(classifier);
    return classifier;
  }
  ClassifierCollation classes{};
  CharClassifier* classifier = nullptr;
};

// ---- The heap of one statement --------------------------------------------------------------

// Every block a statement's parse and bind take is freed with the statement.
class StatementArena final : public HeapAllocatorObject {
 public:
  void* alloc(size_t size, uint32_t) override {
    void* p = std::calloc(1, size == 0 ? 1 : size);
    if (p != nullptr) blocks_.push_back(p);
    return p;
  }
  void free(void*) override {}
  void* realloc(void* block, size_t size) override {
    void* p = std::realloc(block, size);
    if (p == nullptr) return nullptr;
    for (void*& b : blocks_) {
      if (b == block) b = p;
    }
    return p;
  }
  ~StatementArena() override {
    for (void* p : blocks_) std::free(p);
  }

 private:
  std::vector<void*> blocks_;
};

// ---- The binder's view of the catalog ----------------------------------------------------------

ColumnDef* exec_column_at(const TableDef* table, int32_t position) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (int32_t(c->position) == position) return c;
  }
  return nullptr;
}

// A loaded table as the binder sees it; holds one reference to the definition.
class ExecBindTable final : public BindTable {
 public:
  explicit ExecBindTable(TableDef* table) : table_(table) {}
  ~ExecBindTable() { table_->release(); }
  ExecBindTable(const ExecBindTable&) = delete;
  ExecBindTable& operator=(const ExecBindTable&) = delete;
  void add_ref() override {}
  void release() override {}
  BindTableKind kind() override { return BIND_TABLE_BASE; }
  uint32_t owner_id() override { return table_->owner; }
  const void* table_record() override { return table_; }
  int32_t column_count() override { return int32_t(table_->column_count); }
  const char* column_name(int32_t h) override {
    ColumnDef* c = exec_column_at(table_, h);
    return c != nullptr && c->name != nullptr ? name_text(c->name) : nullptr;
  }
  bool column_type(int32_t h, BindColumnType* out) override {
    ColumnDef* c = exec_column_at(table_, h);
    if (c == nullptr || c->type.descriptor == nullptr) return false;
    *out = BindColumnType{uint16_t(c->type.descriptor->type_code()), uint16_t(c->type.param), c->accepts_null()};
    return true;
  }
  const ParseNode* view_definition() override { return nullptr; }
  const ParseNode* computed_expression(int32_t) override { return nullptr; }
  const ParseNode* check_condition() override { return nullptr; }

 private:
  TableDef* table_;
};

// The statement's user: its grants decide (a DBA holds every permission); no user, none.
class ExecAuthorization final : public BindAuthorization {
 public:
  explicit ExecAuthorization(Connection* connection) : connection_(connection), user_(auth_current_user()) {}
  ~ExecAuthorization() {
    if (user_ != nullptr) user_release(user_);
  }
  void release() override {}
  uint32_t user_id() override { return conn_user_id(connection_); }
  bool has_dba_authority() override { return user_ != nullptr && auth_user_is_dba(user_, connection_); }
  bool table_permission(const void* table, uint8_t bits, uint8_t grant_bits) override {
    return column_permission(table, -1, bits, grant_bits);
  }
  bool column_permission(const void* table, int32_t column, uint8_t bits, uint8_t grant_bits) override {
    if (user_ == nullptr || table == nullptr) return false;
    if (has_dba_authority()) return true;
    const auto* t = static_cast<const TableDef*>(table);
    // The binder names a column by its place in the row; a column grant holds the
    // column's number, which differs wherever the key columns are not the first ones.
    if (column >= 0) {
      const ColumnDef* c = exec_column_at(t, column);
      if (c == nullptr) return false;
      column = int32_t(c->number());
    }
    return grant_check(user_, t->id(), column, bits, grant_bits);
  }
  bool view_permission(const void* view, uint8_t bits, uint8_t grant_bits) override {
    return table_permission(view, bits, grant_bits);
  }

 private:
  Connection* connection_;
  UserAuth* user_;
};

// A table by name: the named owner's, else the connection's effective user's.
TableDef* exec_find_table(Connection* connection, const char* owner, const char* name) {
  if (name == nullptr) return nullptr;
  uint32_t owner_id = conn_user_id(connection);
  if (owner != nullptr && owner[0] != '\0') {
    const int64_t id = auth_user_id_by_name(owner);
    if (id < 0) return nullptr;
    owner_id = uint32_t(id);
  }
  const uint32_t owners[] = {owner_id, NAMECACHE_NONE};
  uint32_t status = 0;
  TableDef* t = cat_find_table_by_name(owners, name, &status);
  // A refused table lock is no missing table: the callers' "not found" would hide it.
  if (t == nullptr && !err_pending() && cat_lookup_lock_refused(status)) err_raise_for_named(status, name);
  return t;
}

class ExecBindCatalog final : public BindCatalog {
 public:
  ExecBindCatalog(Connection* connection, ExecAuthorization* authorization)
      : connection_(connection), authorization_(authorization) {}
  BindTable* find_table(const char*, const char*, const char* owner, const char* name) override {
    TableDef* t = exec_find_table(connection_, owner, name);
    if (t == nullptr) {
      if (!err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, name != nullptr ? name : "?");
      return nullptr;
    }
    // One interface per table and statement: the binder knows a table named twice (a
    // change's target named again in its FROM list) by its interface.
    for (ExecBindTable& open : tables_) {
      if (open.table_record() == t) {
        t->release();
        return &open;
      }
    }
    tables_.emplace_back(t);
    return &tables_.back();
  }
  const char* user_name(uint32_t) override { return nullptr; }
  BindAuthorization* authorization_of(uint32_t id) override {
    return id == authorization_->user_id() ? authorization_ : nullptr;
  }
  bool variable_by_name(const char*, BindColumnType*) override { return false; }
  int32_t routine_class(const char*) override { return 0; }
  bool user_type_by_name(const char* name, BindUserType*) override {
    err_raise1(ERR_SYNTAX, name);
    return false;
  }
  // A question, not a failure: an unknown name leaves no error behind.
  bool user_by_name(const char* name) override {
    if (name == nullptr || name[0] == '\0') return false;
    const bool had_error = err_pending();
    const bool known = auth_user_id_by_name(name) >= 0;
    if (!known && !had_error) err_clear();
    return known;
  }
  const char* routine_by_name(const char*) override { return nullptr; }

 private:
  Connection* connection_;
  ExecAuthorization* authorization_;
  std::deque<ExecBindTable> tables_;  // released with the statement
};

class ExecBindConnection final : public BindConnection {
 public:
  explicit ExecBindConnection(ExecAuthorization* authorization) : authorization_(authorization) {}
  bool resolve_variable(const char*, const char*, BindColumnType*) override { return false; }
  // The global variables that are constants of a statement: @@spid, the connection's
  // identifier (the id shown to users). The others of the table are not built yet.
  bool global_integer(const char* name, int64_t* out) override {
    TaskContext* task = thr_current_task();
    Connection* c = task != nullptr ? task->connection : nullptr;
    if (c == nullptr || name == nullptr || !conn_services_installed() || strcasecmp(name + 2, "spid") != 0) return false;
    *out = int64_t(conn_services()->shown_id(c));
    return true;
  }
  BindPermissionContext permission_context() override { return BindPermissionContext{false, true, true}; }
  BindAuthorization* authorization() override { return authorization_; }
  uint32_t catalog_version() override { return 1; }

 private:
  ExecAuthorization* authorization_;
};

// Everything a parsed statement holds until it is freed, in release order.
struct ExecStatement {
  explicit ExecStatement(Connection* c) : authorization(c), catalog(c, &authorization), connection(&authorization) {}
  ~ExecStatement() {
    for (BoundTableList* t : inner_tables) {
      if (t != nullptr) bind_table_list_release(&arena, t);
    }
    if (tables != nullptr) bind_table_list_release(&arena, tables);
  }
  ExecClassifier classifier;
  StatementArena arena;
  ExecAuthorization authorization;
  ExecBindCatalog catalog;
  ExecBindConnection connection;
  ParseOptions options{};
  BoundTableList* tables = nullptr;
  std::vector<BoundTableList*> inner_tables;  // the statements of a batch, bound one by one
};

// Queries and data changes are bound at the parse; definitions by their executors.
bool exec_binds_at_parse(int32_t kind) {
  return kind == 17 || kind == STMT_INSERT || kind == STMT_UPDATE || kind == STMT_DELETE;
}

std::mutex g_statements_mutex;
std::unordered_map<StatementRecord*, std::unique_ptr<ExecStatement>> g_statements;

// A bind of the statement's nodes as the connection's user, in its arena.
BindRequest exec_bind_request(ExecStatement* held, const CharClassifier* classifier) {
  BindRequest request{};
  request.classifier = classifier;
  request.statement_allocator = &held->arena;
  request.list_allocator = &held->arena;
  request.catalog = &held->catalog;
  request.connection = &held->connection;
  request.options = &held->options;
  return request;
}

// The connection's parse options: its option set, its database's format and page size.
void exec_fill_options(Connection* connection, ParseOptions* out) {
  Database* db = db_current();
  OptionSet* set = conn_option_set(connection);
  if (set != nullptr && db != nullptr) {
    ParseOptionSource source{};
    source.options = set;
    source.format_version = db->header.format_version;
    source.largest_block_size = db->max_block_size;
    source.max_literal_precision = 30;
    source.effective_user_id = conn_user_id(connection);
    sql_fill_parse_options(source, true, out);
  } else {
    *out = ParseOptions{};
    out->user_id = conn_user_id(connection);
  }
  if (out->token_buffer_size == 0) out->token_buffer_size = 4096;
  if (out->max_precision == 0) out->max_precision = 30;
  if (out->error_level == 0) out->error_level = 3;
  if (out->warning_level == 0) out->warning_level = 3;
}

Connection* exec_task_connection() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

// The planners' table lookup: by name, as the current connection's user.
class ExecPlannerTables final : public PlannerTableServices {
 public:
  TableDef* resolve(QueryOptimizer*, TableRefNode* reference) override {
    TableDef* t = exec_find_table(exec_task_connection(), reference->owner, reference->table);
    if (t == nullptr && !err_pending()) {
      err_raise1(ERR_TABLE_NOT_FOUND, reference->table != nullptr ? reference->table : "?");
    }
    // The table planner keeps the definition without releasing it: the lookup's reference
    // goes at once. The statement's bound table holds one until the statement is freed,
    // and the plan's table instances hold their own.
    if (t != nullptr) t->release();
    return t;
  }
};
ExecPlannerTables g_planner_tables;

// The rows of an opened query plan to the connection's consumer: result set, every row's
// columns, rows ended. False with the error raised.
bool exec_send_query_rows(StatementContext* context, StatementPlan* plan) {
  bool ok = true;
  if (ok) ok = cur_start_result_set(context, true) != 0;
  while (ok) {
    int32_t not_moved = 0;
    const int r = plan->move_relative(1, &not_moved);
    if (r == 3) break;
    if (r != 0 && r != 1) {
      ok = false;
      break;
    }
    // The whole row is evaluated before a column goes out: an error never cuts a row short.
    ok = cur_evaluate_row(context, false) != 0;
    uint32_t i = 0;
    for (ResultColumn* c = plan->result_columns(); c != nullptr && ok; c = c->next, ++i) {
      // Sent as the description announced it (a decimal literal's precision, for one).
      int16_t code = 0;
      int32_t param = 0;
      if (c->expression != nullptr && c->expression->type.descriptor != nullptr) {
        desc_send_type(context->connection, &c->expression->type, &code, &param);
      }
      ok = cur_send_row(context, i, c->expression, code, param) != 0;
    }
    plan->recycle_row_nodes();
    if (err_pending()) ok = false;
  }
  if (ok) ok = cur_send_row_or_end(context, nullptr, 0, 0) != 0;
  if (!ok && !err_pending()) err_raise(ERR_FATAL);
  return ok && !err_pending();
}

// A query: plan, result set on the connection's consumer, every row's columns, rows ended.
uint32_t exec_run_query(Connection* connection, StatementRecord* statement) {
  StatementContext* context = opt_prepare_query_statement(nullptr, statement);
  if (context == nullptr) return err_pending() ? err_current_number() : uint32_t(ERR_FATAL);
  if (context->connection == nullptr) context->connection = connection;
  bool ok = sctx_optimize(context) != 0 && !err_pending();
  auto* plan = ok ? static_cast<StatementPlan*>(context->cursor) : nullptr;
  if (ok && plan == nullptr) {
    service_unavailable("a query without a plan");
    ok = false;
  }
  if (ok) ok = exec_send_query_rows(context, plan);
  sctx_close_cursor(context);
  opt_destroy_statement(context);
  if (!ok && !err_pending()) err_raise(ERR_FATAL);
  return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
}

// The parse mode of a syntax mode: the parse's own modes as they are; any other (a follow-up
// text's 93) parses statements.
int32_t exec_parse_mode(int32_t syntax_mode) {
  return syntax_mode > PARSE_MODE_STATEMENTS && syntax_mode <= PARSE_MODE_SIMPLE_EXPRESSION ? syntax_mode
                                                                                            : int32_t(PARSE_MODE_STATEMENTS);
}

}  // namespace

namespace {

std::atomic<StatementAdmission> g_statement_admission{nullptr};

StatementRecord* exec_parse(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode,
                            bool quoted_identifiers, uint32_t* syntax_offset = nullptr) {
  if (connection == nullptr || text == nullptr) {
    service_unavailable("statement compilation without a connection");
    return nullptr;
  }
  auto held = std::make_unique<ExecStatement>(connection);
  exec_fill_options(connection, &held->options);
  if (quoted_identifiers) held->options.option_flags |= POPT_QUOTED_IDENTIFIERS;
  const CharClassifier* classifier = held->classifier.make(db_current());
  ValueBuffer* buffer = vbuf_new_from_bytes(text, length, nullptr);
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  char message[256] = {};
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
  StatementRecord* statement = nullptr;
  parse_statement(&source, classifier, &held->arena, &held->arena, nullptr, nullptr, &held->options, &status,
                  &statement, exec_parse_mode(syntax_mode));
  if (status.row != ERR_SUCCESS || statement == nullptr) {
    // The parse's own status tells what is wrong with the text.
    err_clear();
    if (syntax_offset != nullptr) {
      *syntax_offset = status.offset;
      return nullptr;
    }
    err_set1(status.row != ERR_SUCCESS ? status.row : uint32_t(ERR_SYNTAX), message);
    return nullptr;
  }
  // A statement its database does not take is refused before any name is looked up.
  if (StatementAdmission admit = g_statement_admission.load(std::memory_order_acquire);
      admit != nullptr && !admit(connection, statement))
    return nullptr;
  // Definitions are bound by their executors; queries and data changes here, and so are
  // those of a batch of plain statements (stmt_exec_plain_batch), each with its own tables.
  const BindRequest request = exec_bind_request(held.get(), classifier);
  auto bind_one = [&](StatementRecord* s, BoundTableList** tables) {
    bool ok = sql_bind_statement(request, s, tables) == COM_OK && !err_pending();
    if (ok) ok = sql_bind_finish(request, s, *tables) == COM_OK && !err_pending();
    if (!ok && !err_pending()) err_raise(ERR_SYNTAX);
    return ok;
  };
  if (exec_binds_at_parse(statement->kind)) {
    if (!bind_one(statement, &held->tables)) return nullptr;
  } else if (stmt_exec_plain_batch(statement)) {
    for (StatementRecord* s = static_cast<ProcedureDefinition*>(statement->detail)->body; s != nullptr; s = s->next) {
      if (!exec_binds_at_parse(s->kind)) continue;
      held->inner_tables.push_back(nullptr);
      if (!bind_one(s, &held->inner_tables.back())) return nullptr;
    }
  }
  std::lock_guard<std::mutex> hold(g_statements_mutex);
  g_statements.emplace(statement, std::move(held));
  return statement;
}

}  // namespace

namespace {

// Binds a node of another statement's tree on a record of its own: a query (kind 17 over
// the node) or an expression (every name in it, its sub-queries' tables included). The
// record keeps the tables it opened until stmt_exec_free.
StatementRecord* exec_bind_node(Connection* connection, ParseNode* node, bool query) {
  if (connection == nullptr || node == nullptr) {
    service_unavailable("statement compilation without a connection");
    return nullptr;
  }
  auto held = std::make_unique<ExecStatement>(connection);
  exec_fill_options(connection, &held->options);
  const CharClassifier* classifier = held->classifier.make(db_current());
  auto* statement = static_cast<StatementRecord*>(held->arena.alloc(sizeof(StatementRecord), 0));
  if (statement == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  statement->kind = query ? int32_t(STMT_SELECT) : int32_t(STMT_EXPRESSION);
  statement->detail = query ? node : nullptr;
  BindRequest request = exec_bind_request(held.get(), classifier);
  if (!query) request.expression = node;
  bool ok = sql_bind_statement(request, statement, &held->tables) == COM_OK && !err_pending();
  if (ok && query) ok = sql_bind_finish(request, statement, held->tables) == COM_OK && !err_pending();
  if (!ok) {
    if (!err_pending()) err_raise(ERR_SYNTAX);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_statements_mutex);
  g_statements.emplace(statement, std::move(held));
  return statement;
}

}  // namespace

StatementRecord* stmt_exec_bind_query_node(Connection* connection, ParseNode* query) {
  return exec_bind_node(connection, query, true);
}

StatementRecord* stmt_exec_bind_expression_node(Connection* connection, ParseNode* expression) {
  return exec_bind_node(connection, expression, false);
}

bool stmt_exec_plain_batch(const StatementRecord* statement) {
  if (statement == nullptr || statement->kind != 90 || statement->detail == nullptr) return false;
  const auto* p = static_cast<const ProcedureDefinition*>(statement->detail);
  if (p->name != nullptr || p->parameters != nullptr || p->body == nullptr) return false;
  for (const StatementRecord* s = p->body; s != nullptr; s = s->next) {
    if (!exec_binds_at_parse(s->kind) && s->kind != STMT_SET_CONNECTION_SETTING) return false;
  }
  return true;
}

void stmt_exec_set_admission(StatementAdmission check) { g_statement_admission.store(check, std::memory_order_release); }

StatementRecord* stmt_exec_parse(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode) {
  return exec_parse(connection, text, length, syntax_mode, false);
}

StatementRecord* stmt_exec_parse_generated(Connection* connection, const char* text, uint32_t length,
                                           int32_t syntax_mode) {
  return exec_parse(connection, text, length, syntax_mode, true);
}

StatementRecord* stmt_exec_parse_quiet(Connection* connection, const char* text, uint32_t length,
                                       uint32_t* syntax_offset) {
  *syntax_offset = 0;
  return exec_parse(connection, text, length, PARSE_MODE_STATEMENTS, false, syntax_offset);
}

bool stmt_exec_bound(const StatementRecord* statement) {
  return statement != nullptr && exec_binds_at_parse(statement->kind);
}

void* stmt_exec_tree_block(StatementRecord* statement, size_t size) {
  std::lock_guard<std::mutex> hold(g_statements_mutex);
  auto it = g_statements.find(statement);
  return it == g_statements.end() ? nullptr : it->second->arena.alloc(size, 0);
}

void stmt_exec_free(StatementRecord* statement) {
  if (statement == nullptr) return;
  std::unique_ptr<ExecStatement> held;
  {
    std::lock_guard<std::mutex> hold(g_statements_mutex);
    auto it = g_statements.find(statement);
    if (it == g_statements.end()) return;
    held = std::move(it->second);
    g_statements.erase(it);
  }
}

namespace {

// The task's conversion-error bit follows the connection's conversion_errors option while a
// statement runs (the conversion nodes its compilation builds read it), and is put back
// after: a failed conversion of a value the statement names is then error 390, not a NULL.
class ConversionErrorBit {
 public:
  explicit ConversionErrorBit(Connection* connection) : task_(thr_current_task()) {
    if (task_ == nullptr) return;
    saved_ = task_->flags & TASK_FLAG_CONVERSION_ERRORS;
    OptionSet* set = connection != nullptr ? conn_option_set(connection) : nullptr;
    const bool on = set == nullptr || dbopt_value_word(set, 2 * BOPT_CONVERSION_ERRORS) != 0;
    task_->flags = (task_->flags & ~TASK_FLAG_CONVERSION_ERRORS) | (on ? TASK_FLAG_CONVERSION_ERRORS : 0);
  }
  ~ConversionErrorBit() {
    if (task_ != nullptr) task_->flags = (task_->flags & ~TASK_FLAG_CONVERSION_ERRORS) | saved_;
  }
  ConversionErrorBit(const ConversionErrorBit&) = delete;
  ConversionErrorBit& operator=(const ConversionErrorBit&) = delete;

 private:
  TaskContext* task_;
  uint32_t saved_ = 0;
};

}  // namespace

uint32_t stmt_exec_execute(Connection* connection, StatementRecord* statement, int32_t kind) {
  ConversionErrorBit conversion_errors(connection);
  if (kind == 17) return exec_run_query(connection, statement);
  // Data changes and transaction statements (dml_statements.h, txn_statements.h).
  switch (kind) {
    case STMT_INSERT: return stmt_execute_insert(connection, statement, nullptr);
    case STMT_UPDATE: return stmt_execute_update(connection, statement, nullptr);
    case STMT_DELETE: return stmt_execute_delete(connection, statement, nullptr);
    case STMT_TRUNCATE: return stmt_truncate_table(connection, statement, nullptr);
    case STMT_LOCK_TABLE: return stmt_lock_table(connection, statement);
    case STMT_WRITETEXT: return stmt_write_text(connection, statement);
    case STMT_READTEXT: return stmt_read_text(connection, statement, true);
    case STMT_VALIDATE: return stmt_validate(connection, statement);
    default:
      if (stmt_is_transaction_kind(kind)) return stmt_execute_transaction(connection, statement, kind);
      break;
  }
  if (DefinitionExecutor executor = stmt_definition_executor(kind)) {
    const int64_t result = executor(statement);
    if (result < 0 && !err_pending()) err_raise(ERR_FATAL);
    return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
  }
  // A kind whose executor is not part of the engine: the statement parsed, but nothing runs
  // it, which the client hears as such (not as an internal error).
  err_raise(ERR_NO_EXECUTOR);
  return ERR_NO_EXECUTOR;
}

uint32_t stmt_exec_run_kept_change(Connection* connection, StatementRecord* statement, int32_t kind,
                                   DmlKeptChange** kept, bool nodes, bool* reused, bool* folded) {
  ConversionErrorBit conversion_errors(connection);
  return stmt_execute_searched_kept(connection, statement, kind == STMT_UPDATE, kept, nodes, reused, folded);
}

uint32_t stmt_exec_run_query_plan(Connection* connection, StatementRecord* statement, StatementContext** plan) {
  ConversionErrorBit conversion_errors(connection);
  StatementContext* context = *plan;
  bool ok = true;
  for (int attempt = 0; context == nullptr && attempt < 2; ++attempt) {
    context = opt_prepare_query_statement(nullptr, statement);
    if (context == nullptr) return err_pending() ? err_current_number() : uint32_t(ERR_FATAL);
    if (context->connection == nullptr) context->connection = connection;
    QueryOptimizer* optimizer = opt_statement_optimizer(context);
    ok = sctx_optimize(context) != 0 && !err_pending();
    if (ok && (statement->flags & STMT_FLAG_PARAMETER_NODES) != 0 && optimizer != nullptr &&
        opt_parameter_nodes_converted(optimizer)) {
      // A value met something of another type: as a node it would not be compared as the
      // constant it is. Built again with the values folded in; that plan serves this run.
      sctx_close_cursor(context);
      opt_destroy_statement(context);
      context = nullptr;
      statement->flags &= ~STMT_FLAG_PARAMETER_NODES;
    }
  }
  auto* query = ok ? static_cast<StatementPlan*>(context->cursor) : nullptr;
  if (ok && query == nullptr) {
    service_unavailable("a query without a plan");
    ok = false;
  }
  if (ok) ok = exec_send_query_rows(context, query);
  // A plan that ran to its end closes its cursor and stays for the caller to keep.
  if (ok) ok = query->close_cursor() != 0 && !err_pending();
  if (!ok) {
    sctx_close_cursor(context);
    opt_destroy_statement(context);
    context = nullptr;
    if (!err_pending()) err_raise(ERR_FATAL);
  }
  *plan = context;
  return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
}

void stmt_install_execution_services() {
  opt_set_planner_table_services(&g_planner_tables);
  stmt_install_dml_services();
  ddl_install_user_drop(true);
}
void stmt_remove_execution_services() {
  ddl_install_user_drop(false);
  stmt_remove_dml_services();
  opt_set_planner_table_services(nullptr);
}

// ---- Parse sites -----------------------------------------------------------------------------

namespace {

// What a connection's parse site points at.
struct ExecParseSiteRecords {
  ExecClassifier classifier;
  const Database* classified = nullptr;  // the database the classifier was made for
  ParseOptions options{};
  uint8_t dialect_memory = 0;
  int32_t last_error_position = 0;
};

std::atomic<SqlComponentInterface*> g_site_component{nullptr};
std::mutex g_sites_mutex;
std::unordered_map<Connection*, std::unique_ptr<ExecParseSiteRecords>> g_sites;

}  // namespace

void stmt_set_sql_component(SqlComponentInterface* component) {
  g_site_component.store(component, std::memory_order_release);
}

bool stmt_parse_site(Connection* connection, SqlParseSite* out) {
  SqlComponentInterface* component = g_site_component.load(std::memory_order_acquire);
  if (component == nullptr || connection == nullptr) return false;
  ExecParseSiteRecords* r = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_sites_mutex);
    std::unique_ptr<ExecParseSiteRecords>& slot = g_sites[connection];
    if (slot == nullptr) slot = std::make_unique<ExecParseSiteRecords>();
    r = slot.get();
  }
  // The records are the connection's: only its own task reaches them from here on.
  const Database* db = db_current();
  if (r->classifier.classifier == nullptr || r->classified != db) {
    if (r->classifier.classifier != nullptr) r->classifier.classifier->release();
    r->classifier.classifier = nullptr;
    r->classifier.make(db);
    r->classified = db;
  }
  exec_fill_options(connection, &r->options);
  *out = SqlParseSite{};
  out->component = component;
  out->classifier = r->classifier.classifier;
  out->options = &r->options;
  out->dialect_memory = &r->dialect_memory;
  out->last_error_position = &r->last_error_position;
  return true;
}

void stmt_forget_parse_site(Connection* connection) {
  std::unique_ptr<ExecParseSiteRecords> gone;
  std::lock_guard<std::mutex> hold(g_sites_mutex);
  auto it = g_sites.find(connection);
  if (it == g_sites.end()) return;
  gone = std::move(it->second);
  g_sites.erase(it);
}
