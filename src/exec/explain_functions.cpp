// Plan text and the explain functions (see explain_functions.h).
#include "exec/explain_functions.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <strings.h>

#include "exec/cursor_fetch.h"
#include "exec/cursor_fetch_client.h"
#include "exec/cursor_prepare.h"
#include "exec/exec_registry.h"
#include "exec/optimizer_entries.h"
#include "exec/plan_text.h"
#include "exec/result_desc.h"
#include "exec/statement_checks.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/text_sink.h"
#include "exec/tree_dumper.h"
#include "exec/xml_plan.h"
#include "runtime/connection_flags.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/stream_frame.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

// ---- The "not available" statement layer --------------------------------------------------------

StatementRecord* ExplainStatementServices::parse(Connection*, ValueBuffer*, uint32_t* error_offset) {
  service_unavailable("stmt_parse_text");
  *error_offset = 0;
  return nullptr;
}
bool ExplainStatementServices::bind(Connection*, StatementRecord*, bool) {
  service_unavailable("stmt_bind_text");
  return false;
}
ValueBuffer* ExplainStatementServices::statement_text(Connection*, StatementRecord*, int) {
  service_unavailable("stmt_statement_text");
  return nullptr;
}
void ExplainStatementServices::release(Connection*, StatementRecord*) {}
void ExplainStatementServices::use_own_security_user(Connection*, bool) {}
char* ExplainStatementServices::tree_block(Connection*, StatementRecord*, size_t) {
  service_unavailable("stmt_tree_block");
  return nullptr;
}

namespace {

ExplainStatementServices g_unavailable_explain_services;
std::atomic<ExplainStatementServices*> g_explain_services{nullptr};

// The starting room of a plan text (it grows as the printer writes).
constexpr uint32_t kPlanTextRoom = 255;

// A writer frame over a value buffer: its window is a small array, flushed into the buffer;
// a full buffer is replaced by one twice as large (it goes on in pages when the database
// has them).
struct ValueTextFrame : StreamFrame {
  ValueBuffer** buffer;
  bool failed = false;
  uint8_t window[256];

  explicit ValueTextFrame(ValueBuffer** target) : StreamFrame{}, buffer(target) {
    routine = &ValueTextFrame::service;
    owner = nullptr;
    current = window;
    end = window + sizeof window;
  }
  void flush() {
    const uint32_t n = static_cast<uint32_t>(current - window);
    current = window;
    if (n == 0 || failed) return;
    ValueBuffer* b = *buffer;
    // A larger in-memory block while one with more room can be had; past the block limit
    // (or once the text went on in pages, its length then beyond its block) the buffer's
    // own writer continues it in pages.
    const bool in_memory = b->length <= b->capacity;
    if (in_memory && b->capacity - b->length < n) {
      ValueBuffer* bigger = vbuf_new(nullptr, std::max<uint32_t>(b->capacity * 2, b->length + n));
      if (bigger != nullptr && bigger->capacity <= b->capacity) {
        vbuf_release(bigger);
        bigger = nullptr;
      } else if (bigger == nullptr || bigger->append_value(b) != b->length) {
        if (bigger != nullptr) vbuf_release(bigger);
        failed = true;
        return;
      }
      if (bigger != nullptr) {
        vbuf_release(b);
        *buffer = b = bigger;
      }
    }
    if (b->append_bytes(window, n) != n) failed = true;
  }
  static void service(StreamFrame* frame) { static_cast<ValueTextFrame*>(frame)->flush(); }
};

Connection* explain_connection() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

ExprNode* operand_at(ExprNode* node, uint32_t i) {
  return i < node->operand_count ? expr_pair(node, i)->operand : nullptr;
}

// The node's value becomes the text (a new reference taken over by the node).
void give_text(ExprNode* node, ValueBuffer* text) {
  node->type.descriptor->release_value(node);
  val_take_buffer(node, text);
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// A NULL statement text gives a NULL result: nothing is parsed.
bool null_statement_text(ExprNode* node, ExprNode* text) {
  if (text == nullptr || err_pending() || (text->flags & EXPR_NULL) == 0) return false;
  node->type.descriptor->release_value(node);
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
  return true;
}

void write_text(ValueBuffer* text, const char* s) { vbuf_append_bytes(text, s, std::strlen(s)); }

// A syntax error's result: empty for the XML format, else the fixed prefix and the position.
void syntax_error_result(ValueBuffer* text, int format, uint32_t offset) {
  if (format == EXPLAIN_XML) return;
  char position[16];
  std::snprintf(position, sizeof position, "%" PRIu32, offset);
  write_text(text, EXPLAIN_SYNTAX_ERROR_PREFIX);
  write_text(text, position);
}

// The text argument of a function node as a buffer (a new reference), or null.
ValueBuffer* text_argument(ExprNode* argument) {
  if (argument == nullptr) return nullptr;
  expr_evaluate(argument);
  if (err_pending() || (argument->flags & EXPR_NULL) != 0) return nullptr;
  ValueBufferCore* b = val_buffer(argument);
  if (b == nullptr) return vbuf_new_from_bytes("", 0, nullptr);
  return b->copy_into(nullptr);
}

// Marks the connection as explaining for a scope, and for odd codes uses the connection's
// own security record as effective user (never any other user).
class ExplainScope {
 public:
  ExplainScope(Connection* connection, bool own_user) : connection_(connection), own_user_(own_user) {
    CursorClientServices* c = cur_client_services();
    was_ = c->flags(connection) & CONN_FLAG_EXPLAINING;
    c->change_flags(connection, CONN_FLAG_EXPLAINING, CONN_FLAG_EXPLAINING);
    if (own_user_) explain_statement_services()->use_own_security_user(connection_, true);
  }
  ~ExplainScope() {
    if (own_user_) explain_statement_services()->use_own_security_user(connection_, false);
    cur_client_services()->change_flags(connection_, CONN_FLAG_EXPLAINING, was_);
  }
  ExplainScope(const ExplainScope&) = delete;
  ExplainScope& operator=(const ExplainScope&) = delete;

 private:
  Connection* connection_;
  bool own_user_;
  uint32_t was_ = 0;
};

void destroy_compiled(StatementContext* context) {
  // The statement's destruction lets its plan builder go before its plan: the plan may own
  // the optimizer the builder still names (closing the plan first would free it under it).
  if (context != nullptr) opt_destroy_statement(context);
}

// Compiles a parsed and bound statement for the explain functions: queries, inserts,
// updates and deletes (a positioned change has no plan). Never runs it.
StatementContext* explain_compile(StatementRecord* statement, int mode, uint32_t cursor_flags) {
  switch (statement->kind) {
    case STMT_SELECT: {
      CurCompileOptions options{cursor_flags, 0, nullptr, nullptr};
      StatementContext* context = cur_prepare_with_options(nullptr, statement, false, &options, true);
      if (context != nullptr && mode == EXPLAIN_MODE_DESCRIBE) context->flags |= SCTX_BINDING_MODE_4;
      return context;
    }
    case STMT_INSERT:
    case STMT_UPDATE:
    case STMT_DELETE: {
      StatementContext* context = cur_compile(nullptr, statement, -1, cursor_flags, true);
      if (context != nullptr && mode == EXPLAIN_MODE_DESCRIBE) context->flags |= SCTX_BINDING_MODE_4;
      return context;
    }
    default:
      return nullptr;
  }
}

// The uses of each table name (names compared without regard to case, as the catalog's
// names are), shared by every block of one statement.
struct NameUses {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using UseCounts = std::map<std::string, uint32_t, NameUses>;

uint32_t qualify_block(ParseNode* query, UseCounts* uses, QualifyNameBlock make_name, void* cookie, int depth);

uint32_t qualify_list(ListCell* cell, UseCounts* uses, QualifyNameBlock make_name, void* cookie, int depth) {
  uint32_t renamed = 0;
  for (; cell != nullptr; cell = cell->next) {
    renamed += qualify_block(static_cast<ParseNode*>(cell->element), uses, make_name, cookie, depth + 1);
  }
  return renamed;
}

uint32_t qualify_block(ParseNode* query, UseCounts* uses, QualifyNameBlock make_name, void* cookie, int depth) {
  if (query == nullptr || depth > 64) return 0;
  if (query->kind == PN_SET_OPERATION) {
    auto* op = reinterpret_cast<SetOperationNode*>(query);
    return qualify_block(op->common.inner, uses, make_name, cookie, depth + 1) +
           qualify_block(op->common.right, uses, make_name, cookie, depth + 1);
  }
  // Query blocks and the bodies of INSERT, UPDATE and DELETE share the block layout: the
  // bound table references, then the sub-queries (an INSERT's source query after them).
  BodyBlock* body = nullptr;
  ParseNode* source = nullptr;
  const TableRefNode* target = nullptr;  // an INSERT's target takes no correlation name
  switch (query->kind) {
    case PN_QUERY_SPEC:
      body = &reinterpret_cast<QuerySpecNode*>(query)->body;
      break;
    case PN_INSERT_BODY:
      body = &reinterpret_cast<InsertBodyNode*>(query)->body;
      source = reinterpret_cast<InsertBodyNode*>(query)->query;
      target = reinterpret_cast<InsertBodyNode*>(query)->target;
      break;
    case PN_UPDATE_BODY:
      body = &reinterpret_cast<UpdateBodyNode*>(query)->body;
      break;
    case PN_DELETE_BODY:
      body = &reinterpret_cast<DeleteBodyNode*>(query)->body;
      break;
    default:
      return 0;
  }
  uint32_t renamed = 0;
  for (ListCell* cell = body->tables; cell != nullptr; cell = cell->next) {
    auto* ref = static_cast<TableRefNode*>(cell->element);
    if (ref == nullptr || ref == target || ref->table == nullptr || (ref->ref_flags & (0x1 | TREF_DERIVED)) != 0) continue;
    if (ref->correlation != nullptr && strcasecmp(ref->correlation, ref->table) != 0) continue;
    const uint32_t number = ++(*uses)[ref->table];
    if (number > QUALIFY_MAX_NUMBER) continue;
    const size_t size = std::strlen(ref->table) + 6;
    char* name = make_name(cookie, size);
    if (name == nullptr) continue;
    std::snprintf(name, size, QUALIFY_NAME_PATTERN, ref->table, number);
    ref->correlation = name;
    for (ListCell* c = ref->bound.columns; c != nullptr; c = c->next) {
      if (auto* column = static_cast<NameNode*>(c->element); column != nullptr) column->qualifier = name;
    }
    ++renamed;
  }
  renamed += qualify_list(body->subqueries, uses, make_name, cookie, depth);
  return renamed + qualify_block(source, uses, make_name, cookie, depth + 1);
}

}  // namespace

uint32_t qualify_correlation_names(ParseNode* query, QualifyNameBlock make_name, void* cookie) {
  UseCounts uses;
  return qualify_block(query, &uses, make_name, cookie, 0);
}

void explain_set_statement_services(ExplainStatementServices* services) {
  g_explain_services.store(services, std::memory_order_release);
}

ExplainStatementServices* explain_statement_services() {
  ExplainStatementServices* s = g_explain_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_explain_services;
}

int explain_compile_mode(int format, const int32_t* second_argument) {
  if ((format & 1) != 0) return EXPLAIN_MODE_DESCRIBE;
  if (format != EXPLAIN_XML) return EXPLAIN_MODE_OPTIMIZE;
  if (second_argument == nullptr) return EXPLAIN_MODE_OPTIMIZE;
  if (*second_argument == 1) return EXPLAIN_MODE_OPTIMIZE_2;
  if (*second_argument == 2) return EXPLAIN_MODE_STATISTICS;
  return EXPLAIN_MODE_OPTIMIZE;
}

intptr_t explain_format(StatementContext* context, int format, ValueBuffer** out, ValueBuffer* sql_text) {
  StatementPlan* plan = context != nullptr ? cur_plan(context) : nullptr;
  if (plan == nullptr) return 0;
  ValueTextFrame frame(out);
  intptr_t result = 0;
  if (format == EXPLAIN_TREE) {
    // The tree dump: its text up to an error stays in the value, the error stays pending.
    StringSink sink(&frame);
    result = dump_statement_plan_entry(plan, &sink);
    frame.flush();
    if (frame.failed) err_raise(ERR_OUT_OF_MEMORY);
    return result;
  }
  switch (format) {
    case EXPLAIN_LONG:
    case EXPLAIN_LONG_DESCRIBED:
      result = plan_text_indented(plan, &frame);
      break;
    case EXPLAIN_XML:
    case EXPLAIN_XML_DESCRIBED:
      result = xml_plan_write(sql_text, plan, &frame);
      break;
    default:
      result = plan_text_compact(plan, &frame);
      break;
  }
  frame.flush();
  if (frame.failed) err_raise(ERR_OUT_OF_MEMORY);
  return result;
}

bool explain_describe_results(StatementContext* context, StatementRecord* statement,
                              const CurCompileOptions* options, std::vector<ExplainDescribedColumn>* out) {
  out->clear();
  StatementPlan* plan = context != nullptr ? cur_plan(context) : nullptr;
  if (plan == nullptr || statement == nullptr || statement->kind != STMT_SELECT) return !err_pending();
  // Declared types: the entries from the record's result-type index on, when it has more
  // than two typed entries; a code above 30 (or the nullable bit's code space) ends them.
  uint32_t next_type = 0;
  uint32_t end_types = 0;
  if (options != nullptr && options->typed_count > 2 && options->type_codes != nullptr &&
      options->result_types_from >= 2 && options->result_types_from <= options->typed_count) {
    next_type = options->result_types_from;
    end_types = options->typed_count;
  }
  const bool declared = end_types != 0;
  auto declared_code = [&](uint32_t i) { return static_cast<uint16_t>(options->type_codes[i]) & 0x7FFFu; };
  auto types_left = [&] { return declared && next_type < end_types && declared_code(next_type) <= 30; };
  Connection* connection = context->connection;
  const ListCell* item = desc_select_list(statement);
  uint32_t position = 1;
  for (const ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next, ++position) {
    const auto* select_item = item != nullptr ? static_cast<const ParseNode*>(item->element) : nullptr;
    if (item != nullptr) item = item->next;
    if (declared && !types_left()) {
      if (!err_pending()) err_raise(ERR_PARAMETER_MISSING);
      return false;
    }
    ExplainDescribedColumn d;
    d.position = position;
    if (declared) {
      const uint16_t entry = static_cast<uint16_t>(options->type_codes[next_type]);
      d.type_code = entry & 0x7FFF;
      d.param = options->type_params != nullptr ? options->type_params[next_type] : 0;
      d.nullable = (entry & 0x8000) != 0;
      d.declared = true;
      ++next_type;
    } else {
      ResultColumnDesc own;
      desc_result_column_info(connection, c, &own, context, false);
      d.type_code = own.type;
      d.param = own.type == TYPE_DECIMAL || own.type == TYPE_DECIMAL_ALT ? (own.length & 0xFF) | (own.scale << 8)
                                                                          : own.length;
      d.nullable = own.nullable != 0;
    }
    if (const char* name = desc_column_name(c, select_item, nullptr); name != nullptr) d.name = name;
    out->push_back(std::move(d));
  }
  if (types_left()) {
    if (!err_pending()) err_raise(ERR_DECLARED_TYPES_LEFT);
    return false;
  }
  return !err_pending();
}

// 1. a text value and a writer; 2. the statement cost and the plan in the format; 3. sent as
// row (column 0 through binding list 1) or as an informational text; 4. the per-row nodes go.
intptr_t plan_text_for_statement(StatementContext* context, int format, bool send_as_row) {
  ValueBuffer* text = vbuf_new(nullptr, kPlanTextRoom);
  if (text == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return 0;
  }
  intptr_t result = 0;
  StatementPlan* plan = cur_plan(context);
  CursorClientServices* c = cur_client_services();
  if (!err_pending()) {
    if (plan != nullptr) c->set_statement_cost(context->connection, cur_saturated_cost(plan->first_cost()));
    result = explain_format(context, format, &text);
  }
  if (send_as_row) {
    ExprNode* node = g_default_expr_builder.new_null(TYPE_STRING);
    if (node != nullptr) {
      ref_add(text);
      give_text(node, text);
      cur_send_row_or_end(context, node, 0, SCTX_REQUEST_BINDINGS);
      node->type.descriptor->release_value(node);
      expr_free(node);
    }
  } else {
    // A long text continues in pages and has no contiguous form: it is copied out through
    // the buffer's reader.
    std::string whole(text->length, '\0');
    if (text->length != 0) whole.resize(text->copy_out(whole.data(), text->length));
    c->send_info_text(context->connection, whole.c_str());
  }
  vbuf_release(text);
  if (plan != nullptr) plan->recycle_row_nodes();
  return result;
}

// The plan function (format codes 8, 4, 2, 1, 17, 65, 33): see explain_functions.h.
void exec_explain_statement_text(ExprNode* node, int format) {
  Connection* connection = explain_connection();
  ExplainScope scope(connection, (format & 1) != 0);
  ValueBuffer* result = vbuf_new(nullptr, kPlanTextRoom);
  if (result == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  ExplainStatementServices* s = explain_statement_services();
  ValueBuffer* source = text_argument(operand_at(node, 0));
  if (source == nullptr && null_statement_text(node, operand_at(node, 0))) {
    vbuf_release(result);
    return;
  }
  ExprNode* second = operand_at(node, 1);
  int32_t second_value = 0;
  bool has_second = false;
  if (second != nullptr) {
    expr_evaluate(second);
    if ((second->flags & EXPR_NULL) == 0) {
      second_value = second->value.i32;
      has_second = true;
    }
  }
  uint32_t offset = 0;
  StatementRecord* statement = source != nullptr && !err_pending() ? s->parse(connection, source, &offset) : nullptr;
  if (statement == nullptr) {
    if (source != nullptr) vbuf_release(source);
    if (!err_pending()) syntax_error_result(result, format, offset);
    give_text(node, result);
    return;
  }
  const int mode = explain_compile_mode(format, has_second ? &second_value : nullptr);
  uint32_t cursor_flags = 0;
  if (mode == EXPLAIN_MODE_DESCRIBE) cursor_flags = (!has_second || second_value != 0) ? CUR_FLAG_FOR_UPDATE : CUR_FLAG_READ_ONLY;
  StatementContext* context = nullptr;
  if (s->bind(connection, statement, false) && !err_pending()) {
    context = explain_compile(statement, mode, cursor_flags);
    if (context != nullptr && sctx_optimize(context) == 0) {
      destroy_compiled(context);
      context = nullptr;
    }
    // The description mode describes the results (no declared types come with a text).
    if (context != nullptr && mode == EXPLAIN_MODE_DESCRIBE) {
      std::vector<ExplainDescribedColumn> described;
      if (!explain_describe_results(context, statement, nullptr, &described)) {
        destroy_compiled(context);
        context = nullptr;
      }
    }
  }
  // The XML plan repeats the statement's text.
  if (context != nullptr && !err_pending()) explain_format(context, format, &result, source);
  vbuf_release(source);
  destroy_compiled(context);
  s->release(connection, statement);
  give_text(node, result);
}

namespace {

// The statement of a text argument, parsed; the argument is released. Null when it did not
// parse (`offset` says where) or an error is pending.
StatementRecord* parse_argument(Connection* connection, ExplainStatementServices* s, ValueBuffer* source,
                                uint32_t* offset) {
  StatementRecord* statement = source != nullptr ? s->parse(connection, source, offset) : nullptr;
  if (source != nullptr) vbuf_release(source);
  return statement;
}

// The answer of a text that did not parse: the syntax-error text, unless an error is pending.
void give_syntax_error(ExprNode* node, uint32_t offset) {
  ValueBuffer* result = vbuf_new(nullptr, kPlanTextRoom);
  if (result == nullptr) return;
  if (!err_pending()) syntax_error_result(result, EXPLAIN_SHORT, offset);
  give_text(node, result);
}

}  // namespace

void sql_fn_statement_text(ExprNode* node, ExprNode* text, int mode) {
  Connection* connection = explain_connection();
  ExplainStatementServices* s = explain_statement_services();
  ValueBuffer* source = text_argument(text);
  if (source == nullptr && null_statement_text(node, text)) return;
  uint32_t offset = 0;
  StatementRecord* statement = parse_argument(connection, s, source, &offset);
  if (statement == nullptr) {
    give_syntax_error(node, offset);
    return;
  }
  ValueBuffer* printed = s->statement_text(connection, statement, mode);
  s->release(connection, statement);
  if (printed != nullptr) give_text(node, printed);
}

void sql_fn_statement_class(ExprNode* node, ExprNode* text) {
  Connection* connection = explain_connection();
  ExplainStatementServices* s = explain_statement_services();
  ValueBuffer* source = text_argument(text);
  if (source == nullptr && null_statement_text(node, text)) return;
  uint32_t offset = 0;
  StatementRecord* statement = parse_argument(connection, s, source, &offset);
  ValueBuffer* result = vbuf_new(nullptr, kPlanTextRoom);
  if (result == nullptr) return;
  if (statement == nullptr) {
    if (!err_pending()) syntax_error_result(result, EXPLAIN_SHORT, offset);
  } else {
    write_text(result, statement->marker == 0 ? STATEMENT_CLASS_PLAIN : STATEMENT_CLASS_FLAGGED);
    s->release(connection, statement);
  }
  give_text(node, result);
}

void sql_fn_qualify_statement(ExprNode* node) {
  Connection* connection = explain_connection();
  ExplainStatementServices* s = explain_statement_services();
  ValueBuffer* source = text_argument(operand_at(node, 0));
  if (source == nullptr && null_statement_text(node, operand_at(node, 0))) return;
  bool special = false;
  if (ValueBuffer* option = text_argument(operand_at(node, 1)); option != nullptr) {
    const char* o = option->c_string(option->length);
    special = o != nullptr && std::strcmp(o, QUALIFY_OPTION_KEYWORD) == 0;
    vbuf_release(option);
  }
  uint32_t offset = 0;
  StatementRecord* statement = parse_argument(connection, s, source, &offset);
  if (statement == nullptr) {
    give_syntax_error(node, offset);
    return;
  }
  // Bound (in the special mode with the option keyword), then every unnamed table reference
  // of a query gets its generated correlation name; the text is the qualified statement's.
  ValueBuffer* printed = nullptr;
  if (s->bind(connection, statement, special) && !err_pending()) {
    if (statement->kind == STMT_SELECT || statement->kind == STMT_INSERT || statement->kind == STMT_UPDATE ||
        statement->kind == STMT_DELETE) {
      struct Site {
        ExplainStatementServices* s;
        Connection* connection;
        StatementRecord* statement;
      } site{s, connection, statement};
      qualify_correlation_names(
          static_cast<ParseNode*>(statement->detail),
          [](void* cookie, size_t size) {
            auto* x = static_cast<Site*>(cookie);
            return x->s->tree_block(x->connection, x->statement, size);
          },
          &site);
    }
    if (!err_pending()) printed = s->statement_text(connection, statement, 0);
  }
  s->release(connection, statement);
  if (printed != nullptr) give_text(node, printed);
}
