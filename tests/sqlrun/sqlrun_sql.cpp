// The SQL path of the runner (sqlrun_sql.h).
#include "sqlrun_sql.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "exec/direct_table.h"
#include "exec/memory_monitor.h"
#include "exec/optimizer_entries.h"
#include "host/engine_startup.h"
#include "exec/plan_builder.h"
#include "exec/result_desc.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_scan_iterator.h"
#include "access/btree_page.h"
#include "values/packed_decimal.h"
#include "values/node_vector.h"
#include "values/plan_kinds.h"
#include "optimizer/expr_translate.h"
#include "optimizer/join_search.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "runtime/component_host.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "exec/explain_functions.h"
#include "sqlrun/capture_channel.h"
#include "sqlrun/capture_checks.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "optimizer/optimizer_capture.h"
#include "runtime/task.h"
#include "sql/binder.h"
#include "sql/keywords.h"
#include "sql/parse_nodes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql/statement_kinds.h"
#include "server/option_statement_entry.h"
#include "statements/users_and_grants.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace sqlrun {

namespace {

// ---- The parse's classifier: ASCII, letters, digits and blanks --------------------------------

int ascii_compare(const char* a, const char* b, const uint8_t*) { return strcasecmp(a, b); }
int ascii_compare_n(const char* a, const char* b, size_t n, const void*) { return strncasecmp(a, b, n); }

struct AsciiTables {
  uint8_t weights[256];
  uint8_t classes[256];
  ClassifierCollation collation;
  AsciiTables() {
    for (int i = 0; i < 256; ++i) {
      weights[i] = uint8_t(i);
      uint8_t c = 0;
      if ((i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) c |= COLL_CLASS_LETTER;
      if (i >= '0' && i <= '9') c |= COLL_CLASS_DIGIT;
      if (i == ' ' || i == '\t') c |= COLL_CLASS_BLANK;
      classes[i] = c;
    }
    collation = {0, ascii_compare, ascii_compare_n, weights, classes, 0};
  }
};

CharClassifier* runner_classifier() {
  static AsciiTables tables;
  static CharClassifier* classifier = [] {
    auto* c = new CharClassifier(&tables.collation);
    c->add_ref();
    lex_build_keyword_hash();
    lex_prepare_keyword_groups();
    sqlc_init_char_classes(c);
    return c;
  }();
  return classifier;
}

// ---- The binder's view of the catalog -----------------------------------------------------------

ColumnDef* column_at(const TableDef* table, int32_t position) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (int32_t(c->position) == position) return c;
  }
  return nullptr;
}

// A loaded table as the binder sees it; holds one reference to the definition.
class CatalogBindTable final : public BindTable {
 public:
  explicit CatalogBindTable(TableDef* table) : table_(table) {}
  ~CatalogBindTable() { table_->release(); }
  void add_ref() override {}
  void release() override {}
  BindTableKind kind() override { return BIND_TABLE_BASE; }
  uint32_t owner_id() override { return table_->owner; }
  const void* table_record() override { return table_; }
  int32_t column_count() override { return int32_t(table_->column_count); }
  const char* column_name(int32_t h) override {
    ColumnDef* c = column_at(table_, h);
    return c != nullptr && c->name != nullptr ? name_text(c->name) : nullptr;
  }
  bool column_type(int32_t h, BindColumnType* out) override {
    ColumnDef* c = column_at(table_, h);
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

// The runner's user: a DBA with every permission.
class RunnerAuthorization final : public BindAuthorization {
 public:
  void release() override {}
  uint32_t user_id() override { return 1; }
  bool has_dba_authority() override { return true; }
  bool table_permission(const void*, uint8_t, uint8_t) override { return true; }
  bool column_permission(const void*, int32_t, uint8_t, uint8_t) override { return true; }
  bool view_permission(const void*, uint8_t, uint8_t) override { return true; }
};

TableDef* find_by_name(const char* name) {
  const uint32_t owners[] = {1, NAMECACHE_NONE};
  uint32_t status = 0;
  return name != nullptr ? cat_find_table_by_name(owners, name, &status) : nullptr;
}

class CatalogBindSource final : public BindCatalog {
 public:
  BindTable* find_table(const char*, const char*, const char*, const char* name) override {
    TableDef* t = find_by_name(name);
    if (t == nullptr) {
      if (!err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, name != nullptr ? name : "?");
      return nullptr;
    }
    tables.emplace_back(t);
    return &tables.back();
  }
  const char* user_name(uint32_t id) override { return id == 1 ? "DBA" : nullptr; }
  BindAuthorization* authorization_of(uint32_t) override { return &authorization; }
  bool variable_by_name(const char*, BindColumnType*) override { return false; }
  int32_t routine_class(const char*) override { return 0; }
  bool user_type_by_name(const char* name, BindUserType*) override {
    err_raise1(ERR_SYNTAX, name);
    return false;
  }
  bool user_by_name(const char* name) override { return strcasecmp(name, "DBA") == 0; }
  const char* routine_by_name(const char*) override { return nullptr; }

  std::deque<CatalogBindTable> tables;  // released with the session
  RunnerAuthorization authorization;
};

class RunnerBindConnection final : public BindConnection {
 public:
  explicit RunnerBindConnection(BindAuthorization* auth) : auth_(auth) {}
  bool resolve_variable(const char*, const char*, BindColumnType*) override { return false; }
  BindPermissionContext permission_context() override { return BindPermissionContext{false, true, true}; }
  BindAuthorization* authorization() override { return auth_; }
  uint32_t catalog_version() override { return 1; }

 private:
  BindAuthorization* auth_;
};

// The planners' table lookup: by name among the runner's tables.
class RunnerPlannerTables final : public PlannerTableServices {
 public:
  TableDef* resolve(QueryOptimizer*, TableRefNode* reference) override {
    TableDef* t = find_by_name(reference->table);
    if (t == nullptr && !err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, reference->table != nullptr ? reference->table : "?");
    // The table planner keeps the definition without releasing it: the lookup's reference
    // goes at once (the runner's tables stay loaded while the runner is open, and the
    // plan's table instances hold references of their own).
    if (t != nullptr) t->release();
    return t;
  }
};

// The heap of one statement's parse tree: every block it hands out goes with it.
class TreeHeap final : public HeapAllocatorObject {
 public:
  void* alloc(size_t size, uint32_t) override {
    void* p = std::calloc(1, size == 0 ? 1 : size);
    if (p != nullptr) blocks.push_back(p);
    return p;
  }
  void free(void*) override {}
  void* realloc(void* block, size_t size) override {
    void* p = std::realloc(block, size);
    if (p == nullptr) return nullptr;
    for (auto& b : blocks) {
      if (b == block) b = p;
    }
    return p;
  }
  ~TreeHeap() override {
    for (void* p : blocks) std::free(p);
  }
  std::vector<void*> blocks;
};

Cell cell_of(ExprNode* n) {
  Cell c;
  if (n == nullptr || (n->flags & EXPR_NULL) != 0) return c;
  c.null = false;
  const TypeDescriptor* d = n->type.descriptor;
  const int code = d != nullptr ? int(d->type_code()) : int(TYPE_INT);
  switch (code) {
    case TYPE_VARCHAR:
    case TYPE_FIXCHAR:
    case TYPE_STRING:
    case TYPE_LONG_VARCHAR:
      c.is_text = true;
      if (ValueBufferCore* b = val_buffer(n)) {
        c.text.assign(b->length, '\0');
        if (b->length != 0) b->copy_out(c.text.data(), b->length);
      }
      break;
    case TYPE_DECIMAL: {
      // A whole decimal is a number (SQLite's integers compare with it); any other its text.
      char text[128];
      const size_t length =
          n->value.ptr != nullptr ? dec_to_text(static_cast<const PackedDecimal*>(n->value.ptr), text, sizeof text) : 0;
      std::string t(text, length < sizeof text ? length : 0);
      const size_t point = t.find('.');
      if (point != std::string::npos && t.find_first_not_of('0', point + 1) == std::string::npos) t.resize(point);
      if (!t.empty() && t.find_first_not_of("-0123456789") == std::string::npos) {
        c.number = std::strtoll(t.c_str(), nullptr, 10);
      } else {
        c.is_text = true;
        c.text = t;
      }
      break;
    }
    case TYPE_BIGINT: c.number = n->value.i64; break;
    case TYPE_SMALLINT: c.number = n->value.i16; break;
    case TYPE_TINYINT: c.number = n->value.u8; break;
    case TYPE_BIT: c.number = n->value.u8; break;
    default: c.number = n->value.i32; break;
  }
  return c;
}

// The memory monitor's fair share: the runner's one engine task.
class RunnerWorkers final : public MemoryMonitorServices {
 public:
  uint32_t engine_worker_tasks() override { return 1; }
};

}  // namespace

// The declared types of the host parameters of the statement being prepared.
class RunnerHostVariables final : public BindHostVariables {
 public:
  bool host_variable_type(int32_t number, BindColumnType* out) override {
    if (number < 0 || size_t(number) >= types.size()) return false;
    *out = types[size_t(number)];
    return true;
  }
  std::vector<BindColumnType> types;
};

struct SqlSession::Impl {
  std::map<int, std::unique_ptr<SqlSession::Prepared>> prepared;  // before the catalog: ends first
  int last_id = 0;
  std::string last_dump;  // the last tree dump made under SQLRUN_DUMP_PLANS
  CatalogBindSource catalog;
  RunnerBindConnection connection{&catalog.authorization};
  RunnerPlannerTables planner_tables;
  RunnerWorkers workers;
  RunnerHostVariables host_variables;
  ParseOptions options{};
};

SqlSession::SqlSession() : impl_(std::make_unique<Impl>()) {
  impl_->options.token_buffer_size = 4096;
  impl_->options.max_precision = 30;
  impl_->options.error_level = 3;
  impl_->options.warning_level = 3;
  opt_set_planner_table_services(&impl_->planner_tables);
  opt_install_join_search();
  memmon_set_services(&impl_->workers);
  // The parse resolves built-in function names (COUNT, SUM, ...) through the engine's value
  // service, which the SQL component the server's start makes is given.
  srv_install_sql_component();
}

SqlSession::~SqlSession() {
  memmon_set_services(nullptr);
  opt_set_planner_table_services(nullptr);
}

namespace {

uint32_t leading_bounds(NodeVector* v) {
  uint32_t n = 0;
  while (v != nullptr && n < v->count && *expr_vector_at(v, n) != nullptr) ++n;
  return n;
}

// Under SQLRUN_CAPTURE every statement the runner optimises is captured (optimizer capture
// on, plans stored) through the runner's own capture connection, unless a test installed
// its own: null then, and when the variable is not set.
capture_checks::TestCaptureConnection* runner_capture() {
  static const bool wanted = std::getenv("SQLRUN_CAPTURE") != nullptr;
  if (!wanted) return nullptr;
  static capture_checks::TestCaptureConnection connection;
  connection.options[BOPT_CAPTURE_STATEMENT_LIMIT] = UINT32_MAX;  // the tables are emptied at commits only
  OptcapConnectionServices* now = optcap_connection_services();
  if (now == &connection) return &connection;
  optcap_set_connection_services(nullptr);
  if (optcap_connection_services() != now) {  // a test's own double is in place
    optcap_set_connection_services(now);
    return nullptr;
  }
  optcap_set_connection_services(&connection);
  return &connection;
}

// Statements of the database numbered up to this one are checked already.
int64_t g_capture_checked = 0;

// Before a statement is prepared: capture enabled for the database. The tables are emptied
// only in a transaction of its own after a commit (sqlrun_capture_committed): rows inserted
// and then deleted in one transaction leave undo records on emptied pages, which the commit
// stops the database over.
bool capture_prepare() {
  Database* db = thr_current_task()->database;
  if (db != nullptr) db->header.capabilities[0] |= DBCAP_CAPTURE;
  return true;
}

// Under SQLRUN_DUMP_PLANS the plan's short and indented texts and XML plan are written too.
// Plan output never fails a statement, so any of them leaving an error pending, or empty,
// fails it. With
// SQLRUN_PLAN_XML_DIR set, every XML plan is kept there as a file for the XML checks
// (tests/sqlrun/check_xml_plans.py).
bool plan_outputs_hold(StatementContext* context) {
  static std::atomic<uint32_t> written{0};
  for (const int format : {EXPLAIN_SHORT, EXPLAIN_LONG, EXPLAIN_XML}) {
    ValueBuffer* text = vbuf_new(nullptr, 4096);
    if (text == nullptr) return false;
    explain_format(context, format, &text);
    if (!err_pending() && text->length == 0) err_set1(ERR_FATAL, "an empty plan text");
    const bool ok = !err_pending();
    const char* dir = std::getenv("SQLRUN_PLAN_XML_DIR");
    if (ok && format == EXPLAIN_XML && dir != nullptr && *dir != '\0') {
      std::string doc(text->length, '\0');
      doc.resize(text->length == 0 ? 0 : text->copy_out(doc.data(), text->length));
      mkdir(dir, 0700);
      const std::string path = std::string(dir) + "/plan-" + std::to_string(getpid()) + "-" +
                               std::to_string(written.fetch_add(1)) + ".xml";
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(doc.data(), 1, doc.size(), f);
        std::fclose(f);
      }
    }
    vbuf_release(text);
    if (!ok) return false;
  }
  return true;
}

void describe(PlanIterator* node, std::string* out) {
  if (node == nullptr) return;
  if (node->kind() == PLAN_KIND_MEASURE) {
    describe(node->child(0), out);
    return;
  }
  *out += node->name_text();
  if (node->kind() == PLAN_KIND_INDEX_SCAN) {
    auto* scan = static_cast<IndexScanIterator*>(node);
    *out += "[" + std::string(scan->index() != nullptr && scan->index()->name != nullptr ? scan->index()->name : "?") +
            " prefix " + std::to_string(scan->equality_prefix()) + " lower " +
            std::to_string(leading_bounds(scan->lower_bound())) + " upper " +
            std::to_string(leading_bounds(scan->upper_bound())) + "]";
  }
  if (node->child_count() == 0) return;
  *out += "(";
  for (uint32_t i = 0; i < node->child_count(); ++i) {
    if (i > 0) *out += ", ";
    describe(node->child(i), out);
  }
  *out += ")";
}

}  // namespace

// One prepared statement: its tree's heap, the bound statement and its tables, and the
// statement context whose plan (once built) owns the optimizer.
struct SqlSession::Prepared {
  std::unique_ptr<TreeHeap> heap;
  StatementRecord* statement = nullptr;
  BoundTableList* tables = nullptr;
  StatementContext* context = nullptr;
  QueryOptimizer* optimizer = nullptr;
  bool built = false;  // optimised, its plan built and opened
  std::deque<CatalogBindTable> bind_tables;
  ~Prepared() {
    if (context != nullptr) {
      sctx_close_cursor(context);
      opt_destroy_statement(context);
    }
    if (tables != nullptr) bind_table_list_release(heap.get(), tables);
    bind_tables.clear();
    heap.reset();
  }
};

namespace {

// A host parameter's value for the next execution (a node the statement does not read is
// passed over). Numbers go in as INT unless the node is typed BIGINT; texts as VARCHAR.
void set_parameter(ExprNode* n, const Cell& c) {
  if (n == nullptr) return;
  if (n->type.descriptor != nullptr && (n->flags & EXPR_NULL) == 0) n->type.descriptor->release_value(n);
  if (c.null) {
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  if (c.is_text) {
    if (n->type.descriptor == nullptr || n->type.descriptor->type_code() != TYPE_VARCHAR) {
      val_init_type(&n->type, TYPE_VARCHAR, uint16_t(c.text.size() > 0 ? c.text.size() : 1));
    }
    val_set_bytes(n, c.text.data(), uint32_t(c.text.size()));
  } else if (n->type.descriptor != nullptr && n->type.descriptor->type_code() == TYPE_BIGINT) {
    n->value.i64 = c.number;
  } else {
    if (n->type.descriptor == nullptr) val_init_type(&n->type, TYPE_INT, 0);
    n->type.descriptor->set_int(n, int32_t(c.number));
  }
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

}  // namespace

int SqlSession::prepare(const std::string& text, const std::vector<ColumnType>& parameter_types) {
  impl_->host_variables.types.clear();
  for (ColumnType t : parameter_types) {
    const uint16_t code = t == ColumnType::BIGINT ? TYPE_BIGINT : t == ColumnType::VARCHAR ? TYPE_VARCHAR : TYPE_INT;
    impl_->host_variables.types.push_back(BindColumnType{code, uint16_t(t == ColumnType::VARCHAR ? 255 : 0), true});
  }
  auto p = std::make_unique<Prepared>();
  p->heap = std::make_unique<TreeHeap>();
  HeapAllocatorObject* heap = p->heap.get();
  ValueBuffer* buffer = vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  char message[256] = {};
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
  parse_statement(&source, runner_classifier(), heap, heap, nullptr, nullptr, &impl_->options, &status, &p->statement,
                  PARSE_MODE_STATEMENTS);
  bool ok = status.row == ERR_SUCCESS && p->statement != nullptr;
  if (!ok) {
    // The parse's own status tells what is wrong with the text (a service the parse asked
    // on its way out may have recorded something less telling).
    err_clear();
    err_set1(status.row != ERR_SUCCESS ? status.row : uint32_t(ERR_SYNTAX), message);
  }
  BindRequest request{};
  request.classifier = runner_classifier();
  request.statement_allocator = heap;
  request.list_allocator = heap;
  request.catalog = &impl_->catalog;
  request.connection = &impl_->connection;
  request.options = &impl_->options;
  request.host_variables = &impl_->host_variables;
  if (ok) ok = sql_bind_statement(request, p->statement, &p->tables) == COM_OK && !err_pending();
  if (ok) ok = sql_bind_finish(request, p->statement, p->tables) == COM_OK && !err_pending();
  // The binder's table wrappers live as long as the statement.
  p->bind_tables = std::move(impl_->catalog.tables);
  impl_->catalog.tables.clear();
  // Capture makes the statement's record with its optimizer.
  if (ok && runner_capture() != nullptr) ok = capture_prepare();
  if (ok) p->context = opt_prepare_query_statement(nullptr, p->statement);
  ok = ok && p->context != nullptr;
  // A direct statement's parameters are held by its plan, without an optimizer.
  if (ok) p->optimizer = opt_statement_optimizer(p->context);
  if (ok && p->optimizer == nullptr) p->optimizer = direct_parameter_holder(p->context);
  if (!ok || err_pending()) return 0;
  const int id = ++impl_->last_id;
  impl_->prepared[id] = std::move(p);
  return id;
}

bool sqlrun_capture_on() {
  Database* db = thr_current_task()->database;
  return runner_capture() != nullptr && db != nullptr && (db->capability_word() & DBCAP_CAPTURE) != 0;
}

void sqlrun_capture_check() {
  Database* db = thr_current_task()->database;
  // What the run covered, printed when the process ends (ctest keeps it in its log).
  struct Totals {
    capture_checks::OrderCheckCounts counts;
    ~Totals() {
      std::fprintf(stderr,
                   "optimizer capture: %d statements, %d orders with %d joins checked; plan order compared "
                   "with each query block's best order for %d statements (%d of them of several blocks), "
                   "as an interleaving for %d (a table name in several blocks, one of them of several tables); "
                   "in %d the plan took one of an outer join group's two searches' orders; not compared: "
                   "%d past the search bound, %d without an accepted order, %d without plan text, %d "
                   "without a table\n",
                   counts.statements, counts.orders, counts.joins, counts.compared, counts.several_blocks,
                   counts.interleaved, counts.two_searches, counts.search_limit, counts.no_accepted,
                   counts.no_plan_text, counts.no_tables);
    }
  };
  static Totals totals;
  const std::vector<std::string> faults =
      capture_checks::check_captured_orders(db, &totals.counts, g_capture_checked, &g_capture_checked);
  for (const std::string& f : faults) ADD_FAILURE() << "optimizer capture: " << f;
}

bool sqlrun_capture_committed() {
  g_capture_checked = 0;
  return optcap_clear_tables(thr_current_task()->database);
}

bool SqlSession::execute(int id, const std::vector<Cell>& parameters, std::vector<Row>* rows,
                         std::string* plan_text) {
  if (rows != nullptr) rows->clear();
  auto it = impl_->prepared.find(id);
  if (it == impl_->prepared.end()) {
    err_set1(ERR_FATAL, "no such prepared statement");
    return false;
  }
  Prepared* p = it->second.get();
  bool ok = true;
  if (p->built) {
    // Run again: the values of the last execution go, the new parameters come in.
    auto* plan = static_cast<StatementPlan*>(p->context->cursor);
    plan->close_cursor();
    // A direct statement without parameters (a table cursor's plan) has nothing to reset.
    if (p->optimizer != nullptr) xlate_reset_evaluated_nodes(p->optimizer->scope());
    for (size_t i = 0; i < parameters.size(); ++i) set_parameter(opt_parameter_node(p->optimizer, uint32_t(i)), parameters[i]);
    ok = plan->open_cursor() != 0 && !err_pending();
  } else {
    for (size_t i = 0; i < parameters.size(); ++i) set_parameter(opt_parameter_node(p->optimizer, uint32_t(i)), parameters[i]);
    ok = sctx_optimize(p->context) != 0 && !err_pending() && p->context->cursor != nullptr;
    p->built = ok;
    // With SQLRUN_DUMP_PLANS set, every plan built is also written by the tree dumper, and a
    // dump that fails fails the statement (the whole corpus of a run then passes the dumper).
    if (ok && std::getenv("SQLRUN_DUMP_PLANS") != nullptr) ok = dump(id, &impl_->last_dump) && plan_outputs_hold(p->context);
  }
  if (ok && plan_text != nullptr) {
    plan_text->clear();
    describe(static_cast<StatementPlan*>(p->context->cursor), plan_text);
  }
  if (ok) {
    auto* plan = static_cast<StatementPlan*>(p->context->cursor);
    for (;;) {
      int32_t not_moved = 0;
      const int r = plan->move_relative(1, &not_moved);
      if (r == 3) break;
      if (r != 0 && r != 1) {
        ok = false;
        break;
      }
      Row row;
      for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next) {
        expr_evaluate(c->expression);
        if (err_pending()) break;
        row.push_back(cell_of(c->expression));
      }
      plan->recycle_row_nodes();
      if (err_pending()) {
        ok = false;
        break;
      }
      if (rows != nullptr) rows->push_back(std::move(row));
    }
  }
  return ok && !err_pending();
}


bool SqlSession::dump(int id, std::string* out) {
  out->clear();
  auto it = impl_->prepared.find(id);
  if (it == impl_->prepared.end() || !it->second->built) {
    err_set1(ERR_FATAL, "no built statement");
    return false;
  }
  // Through explain format 1, as the plan functions ask for it.
  ValueBuffer* text = vbuf_new(nullptr, 4096);
  if (text == nullptr) return false;
  const intptr_t result = explain_format(it->second->context, EXPLAIN_TREE, &text);
  out->assign(text->length, '\0');
  out->resize(text->length == 0 ? 0 : text->copy_out(out->data(), text->length));
  vbuf_release(text);
  return result == 1 && !err_pending();
}

bool SqlSession::root_costs(int id, float* pages, float* time) {
  auto it = impl_->prepared.find(id);
  if (it == impl_->prepared.end() || !it->second->built) {
    err_set1(ERR_FATAL, "no built statement");
    return false;
  }
  auto* root = static_cast<StatementPlan*>(it->second->context->cursor);
  if (root == nullptr || !root->has_cost_figures()) {
    err_set1(ERR_FATAL, "the statement's root has no cost figures");
    return false;
  }
  *pages = root->first_cost();
  *time = root->second_cost();
  return true;
}

bool SqlSession::plan_texts(int id, int format, std::string* value, std::string* message) {
  value->clear();
  message->clear();
  auto it = impl_->prepared.find(id);
  if (it == impl_->prepared.end() || !it->second->built) {
    err_set1(ERR_FATAL, "no built statement");
    return false;
  }
  ValueBuffer* text = vbuf_new(nullptr, 255);
  if (text == nullptr) return false;
  explain_format(it->second->context, format, &text);
  value->assign(text->length, '\0');
  value->resize(text->length == 0 ? 0 : text->copy_out(value->data(), text->length));
  vbuf_release(text);
  if (err_pending()) return false;
  capture::CaptureChannel channel;
  {
    capture::CaptureChannel::Installed installed(&channel);
    plan_text_for_statement(it->second->context, format, false);
  }
  if (err_pending()) return false;
  for (const capture::Event& e : channel.events) {
    if (e.kind == capture::Event::INFO) *message += e.bytes;
  }
  return true;
}

bool SqlSession::nullable_columns(int id, std::vector<bool>* out) {
  out->clear();
  auto it = impl_->prepared.find(id);
  if (it == impl_->prepared.end() || !it->second->built) return false;
  Prepared* p = it->second.get();
  auto* plan = static_cast<StatementPlan*>(p->context->cursor);
  for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next) {
    ResultColumnDesc d;
    desc_result_column_info(nullptr, c, &d, p->context, true);
    out->push_back(d.nullable != 0);
  }
  return true;
}

bool SqlSession::describe_declared(int id, const CurCompileOptions* options, std::vector<std::string>* out) {
  out->clear();
  auto it = impl_->prepared.find(id);
  if (it == impl_->prepared.end() || !it->second->built) {
    err_set1(ERR_FATAL, "no built statement");
    return false;
  }
  std::vector<ExplainDescribedColumn> columns;
  if (!explain_describe_results(it->second->context, it->second->statement, options, &columns)) return false;
  for (const ExplainDescribedColumn& c : columns) {
    out->push_back(std::to_string(c.position) + ":" + std::to_string(c.type_code) + ":" + (c.nullable ? "null" : "not null") +
                   ":" + c.name);
  }
  return true;
}

void SqlSession::drop(int id) {
  // A pending error stays the caller's: the teardown runs on a clean state.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  impl_->prepared.erase(id);
  err_restore_state(&saved);
  err_free_saved(&saved);
}

int SqlSession::run_user_statement(const std::string& text, Connection* connection) {
  TreeHeap heap;
  ValueBuffer* buffer = vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  char message[256] = {};
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
  StatementRecord* statement = nullptr;
  parse_statement(&source, runner_classifier(), &heap, &heap, nullptr, nullptr, &impl_->options, &status, &statement,
                  PARSE_MODE_STATEMENTS);
  if (status.row != ERR_SUCCESS || statement == nullptr) {
    // Not ours to report: the query path parses it again and says what is wrong.
    err_clear();
    return -1;
  }
  switch (statement->kind) {
    case STMT_GRANT:
    case STMT_REVOKE:
      if (stmt_execute_grant_record(statement, statement->kind == STMT_REVOKE) != 0 && !err_pending()) {
        err_raise(ERR_FATAL);
      }
      return err_pending() ? 0 : 1;
    case STMT_SET_OPTION:
      (void)srv_execute_set_option(connection, statement);
      return err_pending() ? 0 : 1;
    default:
      return -1;
  }
}

bool SqlSession::run(const std::string& text, std::vector<Row>* rows, std::string* plan_text) {
  if (rows != nullptr) rows->clear();
  const int id = prepare(text);
  const bool ok = id != 0 && execute(id, {}, rows, plan_text);
  if (id != 0) drop(id);
  return ok;
}

}  // namespace sqlrun
