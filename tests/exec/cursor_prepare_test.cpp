// Statement preparation around a plan root: the estimates reported after preparation (an
// unknown estimate replaced by the exact row count, the cursor back before the first row),
// the statement shapes that may become cursors, cursor flags and change restrictions, the
// statements a provider cannot serve, parameters, plan text and the explain functions'
// answers that need no statement layer.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "catalog/column_def.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_prepare.h"
#include "exec/cursor_test_support.h"
#include "exec/exec_registry.h"
#include "exec/explain_functions.h"
#include "exec/plan_services.h"
#include "exec/rows_test_support.h"
#include "exec/statement_checks.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "sqlrun/capture_channel.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "common/task_trace.h"

namespace cursor_prepare_test {

using capture::CaptureChannel;
using capture::Event;
using cursor_test::Cursor;

TEST(CursorPrepareTest, UnknownEstimateBecomesTheExactCountAndTheCursorStartsOver) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  struct Case {
    int32_t rows;
    int32_t estimate;  // set on the plan; -1 unknown
    bool count_rows;
    int32_t reported;
  };
  const Case cases[] = {{0, -1, true, 0}, {1, -1, true, 1}, {57, -1, true, 57}, {57, 12, true, 12}, {57, -1, false, -1}};
  for (const Case& c : cases) {
    TASK_TRACE(std::to_string(c.rows) + " rows, estimate " + std::to_string(c.estimate));
    Cursor cursor(c.rows);
    cursor.plan->set_row_estimate(c.estimate);
    cursor.plan->set_cost_figures(3.5e9f, 0);  // above the limit: saturated
    channel.rows_reported = channel.statement_count = -2;
    StatementContext* context = cur_finish_prepare(cursor.context, c.count_rows, true);
    ASSERT_EQ(context, cursor.context);
    EXPECT_EQ(channel.rows_reported, c.reported);
    EXPECT_EQ(channel.statement_count, c.reported);
    EXPECT_EQ(cursor.plan->row_estimate(), c.reported);
    EXPECT_EQ(channel.cost, PREP_COST_SATURATED);
    // Back before the first row: the first fetch gives row 1.
    EXPECT_EQ(cursor.plan->position(), 1);
    if (c.rows > 0) {
      channel.clear();
      ASSERT_EQ(cur_scroll_fetch(context, 1, 1, 0, false, false, false, false), 1);
      EXPECT_EQ(channel.events[0].number, 1);
    }
    EXPECT_FALSE(err_pending());
  }
  EXPECT_EQ(cur_saturated_cost(10.4), 10);
  EXPECT_EQ(cur_saturated_cost(PREP_COST_LIMIT), static_cast<int32_t>(PREP_COST_LIMIT));
  EXPECT_EQ(cur_saturated_cost(PREP_COST_LIMIT * 2), PREP_COST_SATURATED);
}

TEST(CursorPrepareTest, AnErrorPendingAtTheEndDestroysTheContext) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  StatementContext* context = sctx_create(nullptr, 0);
  EXPECT_EQ(sctx_destroy_if_error(context), 0);
  err_raise(ERR_OUT_OF_MEMORY);
  EXPECT_EQ(sctx_destroy_if_error(context), 1);  // destroyed (ASan would see a leak otherwise)
  err_clear();
  // A plan setting of 1 tells the client a plan text is available (warning 476).
  {
    Cursor cursor(3);
    channel.plan = 1;
    ASSERT_NE(cur_finish_prepare(cursor.context, false, true), nullptr);
    EXPECT_EQ(err_current_number(), 476u);
    err_clear();
    channel.plan = 0;
  }
}

// Statement records of the shapes preparation looks at.
struct Shapes {
  QuerySpecNode block{};
  SetOperationNode union_node{};
  StatementRecord select{}, set_select{}, insert{}, unload{}, provider{}, remote{}, create{};
  Shapes() {
    block.common.header.kind = PN_QUERY_SPEC;
    union_node.common.header.kind = PN_SET_OPERATION;
    select.kind = STMT_SELECT;
    select.detail = &block;
    set_select.kind = STMT_SELECT;
    set_select.detail = &union_node;
    insert.kind = STMT_INSERT;
    unload.kind = CUR_KIND_UNLOAD_QUERY;
    provider.kind = CUR_KIND_PROVIDER_CALL;
    remote.kind = CUR_KIND_REMOTE_CALL;
    create.kind = STMT_CREATE_TABLE;
  }
};

TEST(CursorPrepareTest, ShapesFlagsAndRestrictions) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  Shapes s;
  struct ShapeCase {
    StatementRecord* statement;
    int answer;
  };
  for (const ShapeCase c : {ShapeCase{&s.select, 1}, ShapeCase{&s.set_select, 1}, ShapeCase{&s.insert, 0},
                            ShapeCase{&s.unload, 1}, ShapeCase{&s.provider, 1}, ShapeCase{&s.remote, 1},
                            ShapeCase{&s.create, 0}, ShapeCase{nullptr, 0}}) {
    EXPECT_EQ(cur_check_statement_shape(c.statement), c.answer) << (c.statement ? c.statement->kind : -1);
  }

  // Cursor flags: read-only from the statement's flag bit 0; statements not only over the
  // engine's own storage become forward-only unless provider parts deliver the rows.
  struct FlagCase {
    const char* what;
    uint32_t context_flags;
    uint16_t parts;
    StatementRecord* statement;
    uint32_t statement_flags;
    uint32_t asked;
    uint16_t cursor_flags;
  };
  const FlagCase cases[] = {
      {"own storage", SCTX_OWN_STORAGE_ONLY, 0, &s.select, 0, CUR_FLAG_LOCK_ROWS, CUR_FLAG_LOCK_ROWS},
      {"read-only statement", SCTX_OWN_STORAGE_ONLY, 0, &s.select, STMT_FLAG_QUERY_FLAG, 0, CUR_FLAG_READ_ONLY},
      {"other storage", 0, 0, &s.select, 0, CUR_FLAG_0x4000 | CUR_FLAG_0x80 | 0x1, CUR_FLAG_FORWARD_ONLY | 0x1},
      {"other storage, provider call", 0, 0, &s.provider, 0, 0x1, 0x1},
      {"extension rows, two parts", SCTX_EXTENSION_ROWS, 2, &s.select, 0, CUR_FLAG_FOR_UPDATE,
       CUR_FLAG_PROVIDER_PARTS | CUR_FLAG_READ_ONLY},
      {"extension rows, one part", SCTX_EXTENSION_ROWS, 1, &s.select, 0, 0, CUR_FLAG_READ_ONLY},
      {"extension rows, forward-only", SCTX_EXTENSION_ROWS, 3, &s.select, 0, CUR_FLAG_FORWARD_ONLY,
       CUR_FLAG_FORWARD_ONLY | CUR_FLAG_READ_ONLY},
  };
  for (const FlagCase& c : cases) {
    TASK_TRACE(c.what);
    StatementContext* context = sctx_create(nullptr, 0);
    context->flags = c.context_flags;
    SctxProviderParts parts{c.parts, nullptr};
    if (c.parts != 0) context->provider_parts = &parts;
    c.statement->flags = c.statement_flags;
    cur_set_cursor_flags(context, c.statement, 1, c.asked);
    EXPECT_EQ(context->cursor_flags, c.cursor_flags);
    EXPECT_EQ((context->flags & SCTX_FORWARD_ONLY) != 0, (c.cursor_flags & CUR_FLAG_FORWARD_ONLY) != 0);
    EXPECT_EQ((context->flags & SCTX_READ_ONLY) != 0, (c.cursor_flags & CUR_FLAG_READ_ONLY) != 0);
    EXPECT_EQ(context->isolation, 1);
    c.statement->flags = 0;
    context->provider_parts = nullptr;
    sctx_destroy(context);
  }

  // Change restrictions: read-only asked (by flags or declaration) or an own column list with
  // the updatability setting, unless marked for update; only a declaration with its
  // restriction bit lets the statement stay changeable.
  struct RestrictionCase {
    uint32_t declaration, flags;
    bool setting;
    bool restricted;
  };
  for (const RestrictionCase c :
       {RestrictionCase{CUR_DECL_RESTRICTION, 0, false, false},
        RestrictionCase{CUR_DECL_RESTRICTION | CUR_DECL_READ_ONLY, 0, false, true},
        RestrictionCase{CUR_DECL_RESTRICTION, CUR_FLAG_READ_ONLY, false, true},
        RestrictionCase{CUR_DECL_RESTRICTION | CUR_DECL_OWN_COLUMNS, 0, true, true},
        RestrictionCase{CUR_DECL_RESTRICTION | CUR_DECL_OWN_COLUMNS, 0, false, false},
        RestrictionCase{CUR_DECL_RESTRICTION | CUR_DECL_READ_ONLY | CUR_DECL_FOR_UPDATE, 0, false, false},
        RestrictionCase{CUR_DECL_RESTRICTION | CUR_DECL_READ_ONLY, CUR_FLAG_FOR_UPDATE, false, false},
        RestrictionCase{0, 0, false, true}}) {
    StatementContext* context = sctx_create(nullptr, 0);
    cur_set_change_restriction(context, c.declaration, c.flags, c.setting);
    EXPECT_EQ((context->flags & SCTX_NO_POSITIONED_CHANGE) != 0, c.restricted) << c.declaration << " " << c.flags;
    sctx_destroy(context);
  }

  // An unload of a query cannot be served by a provider: 413 with message 7960's text.
  StatementContext* context = sctx_create(nullptr, 0);
  EXPECT_EQ(cur_prepare_provider_statement(context, -1, 0, &s.unload), nullptr);
  EXPECT_EQ(err_current_number(), 413u);
  err_clear();
}

TEST(CursorPrepareTest, ParametersAreDeclaredOnceAndTakeTheColumnsTheyMeet) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  Cursor cursor(1);  // its plan's expression builder holds the parameter nodes
  StatementContext* context = cursor.context;
  ExprNode* p0 = param_declare(context, 0, nullptr, TYPE_INT, 4, 0, false);
  ExprNode* p1 = param_declare(context, 1, nullptr, TYPE_NONE, 0, 0, false);
  ASSERT_NE(p0, nullptr);
  ASSERT_NE(p1, nullptr);
  int result = 0;
  EXPECT_EQ(param_declare(context, 1, nullptr, TYPE_INT, 4, 0, false, &result), nullptr);
  EXPECT_EQ(result, NODELIST_PRESENT);
  EXPECT_EQ(context->parameters.count, 2u);
  EXPECT_EQ(nodelist_find_by_key(&context->parameters, 1), p1);
  EXPECT_EQ(param_number(p1), 1);
  EXPECT_TRUE(param_is_parameter(p0));
  EXPECT_FALSE(param_bound_to_column(p0));

  // Columns: a typed parameter of the column's type is bound (second constant 1) and named
  // after it; an untyped one takes the column's type and nullability.
  InternedName* qty_name = InternedName::create("qty", 3, 3);
  ColumnDef qty;
  qty.name = qty_name;
  qty.type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
  qty.flags = COL_NULLABLE;
  TinstColumnLink link{0, nullptr, &qty};
  ExprNode* column = g_default_expr_builder.new_node(0);
  column->type = qty.type;
  column->flags = (column->flags & ~(EXPR_NULL | EXPR_CONSTANT)) | EXPR_COLUMN_REF | EXPR_HAS_SOURCE;
  column->source = &link;
  param_bind_pair(context, column, p0);
  EXPECT_TRUE(param_bound_to_column(p0));
  ASSERT_NE(param_name_node(p0), nullptr);
  EXPECT_EQ(rows_test::text_of(param_name_node(p0)), "qty");
  param_bind_column(context, p1, column);
  EXPECT_EQ(p1->type.descriptor->type_code(), TYPE_INT);
  EXPECT_NE(p1->flags & EXPR_KEEP_NULL, 0u);
  EXPECT_TRUE(param_bound_to_column(p1));
  expr_free(column);
  qty.name = nullptr;
  std::free(qty_name);

  // Declared result types from the third on: parameters numbered from 0; bit 15 nullable;
  // a code of 31 or more ends the list.
  Cursor other(1);
  const int16_t codes[] = {TYPE_INT, TYPE_INT, TYPE_INT, static_cast<int16_t>(TYPE_VARCHAR | 0x8000), 31, TYPE_INT};
  const int32_t params[] = {0, 0, 4, 20, 0, 4};
  CurCompileOptions options{0, 6, codes, params};
  EXPECT_EQ(param_declare_from_options(other.context, &options), 2u);
  ExprNode* second = nodelist_find_by_key(&other.context->parameters, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type.descriptor->type_code(), TYPE_VARCHAR);
  EXPECT_NE(second->flags & EXPR_KEEP_NULL, 0u);
  EXPECT_EQ(nodelist_find_by_key(&other.context->parameters, 0)->flags & EXPR_KEEP_NULL, 0u);
  EXPECT_FALSE(err_pending());
}

TEST(CursorPrepareTest, PlanTextAsRowOrMessage) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  Cursor cursor(4);
  cursor.plan->set_row_estimate(4);
  sctx_set_entry(cursor.context, TYPE_STRING, 32767, 0, SCTX_REQUEST_BINDINGS);
  for (int format : {EXPLAIN_SHORT, EXPLAIN_LONG, EXPLAIN_XML}) {
    TASK_TRACE(format);
    channel.clear();
    plan_text_for_statement(cursor.context, format, true);
    ASSERT_FALSE(err_pending()) << err_current_number();
    ASSERT_EQ(channel.events.size(), 1u);
    EXPECT_EQ(channel.events[0].kind, Event::COLUMN);
    EXPECT_FALSE(channel.events[0].bytes.empty());
    if (format == EXPLAIN_XML) {
      const std::string& xml = channel.events[0].bytes;
      EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
      EXPECT_NE(xml.find("</plan>"), std::string::npos) << xml;
    }
    sctx_set_entry(cursor.context, TYPE_STRING, 32767, 0, SCTX_REQUEST_BINDINGS);
  }
  channel.clear();
  plan_text_for_statement(cursor.context, EXPLAIN_SHORT, false);
  ASSERT_EQ(channel.events.size(), 1u);
  EXPECT_EQ(channel.events[0].kind, Event::INFO);
  EXPECT_FALSE(channel.events[0].bytes.empty());
}

// A statement layer that parses nothing: every text is a syntax error at a position.
class NothingParses final : public ExplainStatementServices {
 public:
  StatementRecord* parse(Connection*, ValueBuffer*, uint32_t* error_offset) override {
    ++parses;
    *error_offset = 17;
    return nullptr;
  }
  void use_own_security_user(Connection*, bool on) override { switches.push_back(on); }
  int parses = 0;
  std::vector<bool> switches;
};

TEST(CursorPrepareTest, ExplainAnswersForTextsThatDoNotParse) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  NothingParses layer;
  explain_set_statement_services(&layer);
  plan_set_services(exec_plan_services());
  err_clear();
  struct Case {
    int format;
    std::string result;
    size_t switches;  // odd codes use the connection's own security record, and switch back
  };
  const std::string prefixed = std::string(EXPLAIN_SYNTAX_ERROR_PREFIX) + "17";
  for (const Case& c : {Case{EXPLAIN_XML, "", 0}, Case{EXPLAIN_SHORT, prefixed, 0}, Case{EXPLAIN_LONG, prefixed, 0},
                        Case{EXPLAIN_XML_DESCRIBED, prefixed, 2}, Case{EXPLAIN_SHORT_DESCRIBED, prefixed, 2}}) {
    TASK_TRACE(c.format);
    layer.switches.clear();
    ExprNode* text = g_default_expr_builder.new_string_literal("selec * frm t");
    ExprNode* node = g_default_expr_builder.new_node(1);
    node->type = TypeRef{type_descriptor_for(TYPE_LONG_VARCHAR), 0, 0};
    expr_pair(node, 0)->operand = text;
    plan_explain_statement_text(node, c.format);
    EXPECT_FALSE(err_pending()) << err_current_number();
    EXPECT_EQ(node->flags & EXPR_NULL, 0u);
    EXPECT_EQ(rows_test::text_of(node), c.result);
    EXPECT_EQ(layer.switches.size(), c.switches);
    if (c.switches == 2) {
      EXPECT_TRUE(layer.switches[0]);
      EXPECT_FALSE(layer.switches[1]);
    }
    EXPECT_EQ(channel.flag_word & CONN_FLAG_EXPLAINING, 0u);  // put back
    node->type.descriptor->release_value(node);
    expr_free(node);
    text->type.descriptor->release_value(text);
    expr_free(text);
  }
  explain_set_statement_services(nullptr);
  plan_set_services(nullptr);

  // Compile modes: odd codes describe; code 8 by its second argument; other even codes 1.
  const int32_t one = 1, two = 2, three = 3;
  EXPECT_EQ(explain_compile_mode(EXPLAIN_XML, nullptr), EXPLAIN_MODE_OPTIMIZE);
  EXPECT_EQ(explain_compile_mode(EXPLAIN_XML, &one), EXPLAIN_MODE_OPTIMIZE_2);
  EXPECT_EQ(explain_compile_mode(EXPLAIN_XML, &two), EXPLAIN_MODE_STATISTICS);
  EXPECT_EQ(explain_compile_mode(EXPLAIN_XML, &three), EXPLAIN_MODE_OPTIMIZE);
  EXPECT_EQ(explain_compile_mode(EXPLAIN_SHORT, &two), EXPLAIN_MODE_OPTIMIZE);
  EXPECT_EQ(explain_compile_mode(EXPLAIN_XML_DESCRIBED, nullptr), EXPLAIN_MODE_DESCRIBE);
}

// Bound query blocks as the binder leaves them: table references in the block's table list,
// each with the column references resolved to it.
struct BoundBlocks {
  std::deque<TableRefNode> refs;
  std::deque<NameNode> columns;
  std::deque<ListCell> cells;
  std::deque<QuerySpecNode> blocks;
  std::deque<std::string> names;

  ListCell* cell(void* element, ListCell* next = nullptr) {
    cells.push_back(ListCell{next, element, 0});
    return &cells.back();
  }
  QuerySpecNode* block() {
    blocks.emplace_back();
    blocks.back().common.header.kind = PN_QUERY_SPEC;
    return &blocks.back();
  }
  // A reference to `table` named `correlation` (null: none) with `n` column references.
  TableRefNode* ref(QuerySpecNode* in, const char* table, const char* correlation, int n, uint32_t flags = 0) {
    refs.emplace_back();
    TableRefNode* r = &refs.back();
    r->header.kind = 58;
    r->table = table;
    r->correlation = correlation;
    r->ref_flags = flags;
    for (int i = 0; i < n; ++i) {
      columns.emplace_back();
      columns.back().header.kind = PN_COLUMN_REF;
      columns.back().qualifier = correlation;
      r->bound.columns = cell(&columns.back(), r->bound.columns);
    }
    ListCell** tail = &in->body.tables;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cell(r);
    return r;
  }
  static char* make_name(void* cookie, size_t size) {
    auto* self = static_cast<BoundBlocks*>(cookie);
    self->names.emplace_back(size, '\0');
    return self->names.back().data();
  }
};

std::string correlation_of(const TableRefNode* r) { return r->correlation != nullptr ? r->correlation : "(none)"; }

TEST(CursorPrepareTest, QualifyingGivesRunningNumbersPerTableName) {
  BoundBlocks b;
  QuerySpecNode* outer = b.block();
  QuerySpecNode* inner = b.block();
  TableRefNode* t1 = b.ref(outer, "t", nullptr, 2);
  TableRefNode* t2 = b.ref(outer, "t", nullptr, 1);
  TableRefNode* named = b.ref(outer, "t", "x", 1);
  TableRefNode* same = b.ref(outer, "T", "t", 1);     // a correlation name equal to the table's
  TableRefNode* u = b.ref(outer, "u", nullptr, 0);
  TableRefNode* generated = b.ref(outer, "dummy", nullptr, 0, 0x1);
  TableRefNode* t3 = b.ref(inner, "t", nullptr, 1);  // a sub-query: numbered after its block
  outer->body.subqueries = b.cell(inner);
  EXPECT_EQ(qualify_correlation_names(&outer->common.header, &BoundBlocks::make_name, &b), 5u);
  struct Case {
    TableRefNode* ref;
    const char* name;
  };
  for (const Case& c : {Case{t1, "t_1"}, Case{t2, "t_2"}, Case{named, "x"}, Case{same, "T_3"}, Case{u, "u_1"},
                        Case{generated, nullptr}, Case{t3, "t_4"}}) {
    TASK_TRACE(c.ref->table);
    EXPECT_EQ(correlation_of(c.ref), c.name != nullptr ? c.name : "(none)");
    for (ListCell* col = c.ref->bound.columns; col != nullptr; col = col->next) {
      const char* q = static_cast<NameNode*>(col->element)->qualifier;
      EXPECT_EQ(q != nullptr ? std::string(q) : "(none)", correlation_of(c.ref));
    }
  }
  // Every generated name fits in its block: the table name's length + 6 bytes.
  for (const Case& c : {Case{t1, nullptr}, Case{u, nullptr}}) {
    EXPECT_LT(std::strlen(c.ref->correlation) + 1, std::strlen(c.ref->table) + 6 + 1);
  }
  // A single unnamed reference also gets the number 1.
  BoundBlocks single;
  QuerySpecNode* only = single.block();
  TableRefNode* lone = single.ref(only, "orders", nullptr, 1);
  EXPECT_EQ(qualify_correlation_names(&only->common.header, &BoundBlocks::make_name, &single), 1u);
  EXPECT_EQ(correlation_of(lone), "orders_1");
}

}  // namespace cursor_prepare_test
