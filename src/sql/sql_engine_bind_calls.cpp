// Engine-side bind calls: a statement of the current connection bound (or bound again) and
// finished through the component's slots 14 to 16, the kind-4 component's calls and the
// character classes of a database.
//
// Thread-safety: every routine runs on the task of the current connection; a connection's
// binds are serialised by its statement heap's lock, held for the whole bind.
#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/component_loader.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "runtime/service_unavailable.h"
#include "sql/binder.h"
#include "sql/parse_options.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql/sql_parse_site.h"
#include "sql/statement_kinds.h"
#include "sql/statement_services.h"
#include "values/value_buffer.h"

namespace {

// Fatal check: a bind began while another bind of the same connection was running.
constexpr uint32_t kCheckNestedBind = 105700;
// The owner number of a statement heap that counts in the database's first page counter
// although it is negative.
constexpr int32_t kFirstCounterOwner = int32_t(0x80000000u);

// A SELECT whose query block has subqueries (refused on databases that cannot
// page heaps).
bool select_with_subqueries(const StatementRecord* s) {
  // A statement without detail counts as having no subqueries. The node kind must be checked
  // before the cast, as a root other than PN_QUERY_SPEC has no such body to read; it answers
  // false.
  if (s->kind != STMT_SELECT || s->detail == nullptr) return false;
  auto* q = static_cast<const ParseNode*>(s->detail);
  return q->kind == PN_QUERY_SPEC && reinterpret_cast<const QuerySpecNode*>(q)->body.subqueries != nullptr;
}

// Whether a statement of kind 1, 31 or 141 carries queries of its own: the whole-table
// query of an ALTER TABLE, the subqueries of an assignment's or expression's body.
bool carries_queries(const StatementRecord* s) {
  // ALTER TABLE is answered first because its evidence is in the bound array; its detail is not
  // one of the body nodes tested below.
  if (s->kind == STMT_ALTER_TABLE) return s->bound[1] != nullptr;
  auto* body = static_cast<const ParseNode*>(s->detail);
  if (body == nullptr) return false;
  // Statement kind and node kind must both match before the cast, and a mismatch falls through to
  // false.
  if (s->kind == STMT_SET_VARIABLE && body->kind == PN_ASSIGNMENT_BODY) {
    return reinterpret_cast<const AssignmentBodyNode*>(body)->body.subqueries != nullptr;
  }
  if (s->kind == STMT_EXPRESSION && body->kind == PN_EXPRESSION_BODY) {
    return reinterpret_cast<const ExpressionBodyNode*>(body)->body.subqueries != nullptr;
  }
  return false;
}

// Records error 425 with the text of message `number` (none when the catalog lacks it).
void record_message_error(uint32_t number) {
  char text[256];
  if (msg_get_text(number, text, sizeof text) > 0) {
    err_set1(ERR_MESSAGE, text, nullptr);
  } else {
    err_set(ERR_MESSAGE, nullptr);
  }
}

// The connection's statement heap held for one bind: its lock and the bind nesting.
class HeldStatementHeap {
 public:
  // The lock is taken for a statement that is not yet bound, on a connection that has a statement
  // heap and a nesting counter. In the other cases nesting_ stays null, which tells the destructor
  // that there is nothing to undo.
  HeldStatementHeap(StatementServices* services, StatementRecord* statement) : services_(services) {
    if ((statement->flags & STMT_FLAG_BOUND) != 0 || !services_->has_statement_heap()) return;
    uint32_t* nesting = services_->bind_nesting();
    if (nesting == nullptr) return;
    // The counter is read before the lock is requested, so a bind started inside a running one
    // stops here and does not go on to ask for the lock again.
    if (*nesting != 0) fatal_internal_error(kCheckNestedBind, "a bind began inside another bind of the connection");
    services_->lock_statement_heap();
    if ((statement->flags & STMT_FLAG_BOUND) != 0) {  // bound by another while we waited
      // The lock has to be given back by hand: nesting_ is still null, so the destructor will not
      // do it.
      services_->unlock_statement_heap();
      return;
    }
    nesting_ = nesting;
    // Read under the lock, so that the difference taken in the destructor covers the pages of this
    // bind.
    pages_ = services_->statement_heap_pages();
    *nesting_ = 1;
  }
  ~HeldStatementHeap() {
    if (nesting_ == nullptr) return;
    const int32_t owner = services_->statement_heap_owner();
    // Both counts are widened before the subtraction so that a heap that shrank gives a negative
    // number: 10 pages before and 7 after are -3, not a huge unsigned value.
    const int64_t taken = int64_t(services_->statement_heap_pages()) - int64_t(pages_);
    // The second argument is true for a negative owner other than kFirstCounterOwner: -5 gives
    // true, while 7 and kFirstCounterOwner give false.
    services_->add_bind_pages(taken, owner < 0 && owner != kFirstCounterOwner);
    services_->unlock_statement_heap();
    *nesting_ = 0;
  }
  HeldStatementHeap(const HeldStatementHeap&) = delete;
  HeldStatementHeap& operator=(const HeldStatementHeap&) = delete;

 private:
  StatementServices* services_;
  uint32_t* nesting_ = nullptr;
  uint32_t pages_ = 0;
};

// The kind-4 component's first interface; null (with the reason recorded) without one.
SqlKind4Interface* kind4_interface() {
  ComponentHost* host = g_component_host;
  if (host == nullptr || host->kind4 == nullptr || host->kind4->interfaces[0] == nullptr) {
    service_unavailable("sql_kind4");
    return nullptr;
  }
  return static_cast<SqlKind4Interface*>(host->kind4->interfaces[0]);
}

// Common body of process and compile, which take the same arguments. A failure returns a result
// and heap that are both null; on success the heap is handed over with the result, and the caller
// then holds it.
SqlKind4Result kind4_call(void* context, bool compile, void** statement_field) {
  SqlKind4Result out{nullptr, nullptr};
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr) return out;
  SqlKind4Interface* kind4 = kind4_interface();
  if (kind4 == nullptr) return out;
  // The options are copied because the connection flag is written into them, and the parse site's
  // own options must stay as they are.
  ParseOptions options = *site.options;
  options.connection_flag_15 = site.connection_flag_15;
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  if (nodes == nullptr) return out;
  HeapAllocatorObject second;
  second.init(0);
  ValueStreamObject driver;  // empty and begun; its buffer goes with it
  if (driver.begin_write(0, nullptr) != COM_OK) {
    conn_destroy_tree_allocator(nodes);
    return out;
  }
  void* result = nullptr;
  void* second_output = nullptr;
  const int32_t r = compile ? kind4->compile(site.component, nodes, &second, site.classifier, site.catalog, &driver,
                                             site.connection, &options, context, &result, &second_output)
                            : kind4->process(site.component, nodes, &second, site.classifier, site.catalog, &driver,
                                             site.connection, &options, context, &result, &second_output);
  second.destroy();
  // A call that succeeds without a result counts as a failure too. The tree allocator is destroyed
  // here since the returned record will not carry it.
  if (r < 0 || result == nullptr) {
    conn_destroy_tree_allocator(nodes);
    return out;
  }
  if (compile && statement_field != nullptr) *statement_field = second_output;
  out.result = result;
  out.heap = nodes;
  return out;
}

}  // namespace

// Binds a statement, or binds it again if it is already flagged as bound, and then runs the
// finishing step where the mode asks for it. Answers the statement, or null on failure. Once
// bind_site has succeeded, the paths out of here must pass release_bind_site.
StatementRecord* sql_bind_core(StatementRecord* outer, StatementRecord* statement, const SqlBindWords& words,
                               int32_t bind_mode, ParseNode* expression, BoundTableList** tables) {
  if (statement == nullptr || tables == nullptr) {
    service_unavailable("sql_bind_core");
    return nullptr;
  }
  StatementServices* services = stmt_services();
  SqlParseSite parse_site{};
  if (!conn_current_parse_site(&parse_site) || parse_site.component == nullptr) return nullptr;
  SqlBindSite site{};
  if (!services->bind_site(outer, statement, &site)) return nullptr;
  const bool bound_before = (statement->flags & STMT_FLAG_BOUND) != 0;
  // A statement bound earlier can be bound again only with a plan at hand; without one the site is
  // released and the answer is null.
  if (bound_before && !site.has_plan) {
    services->release_bind_site(&site);
    return nullptr;
  }
  SqlComponentInterface* component = parse_site.component;
  StatementRecord* answer = nullptr;
  {
    // The enclosing block ends the hold before release_bind_site runs, so the pages are counted
    // and the lock is returned while the site still exists.
    HeldStatementHeap held(services, statement);
    ParseOptions options = *parse_site.options;
    options.connection_flag_15 = parse_site.connection_flag_15;
    options.bind_p1 = words.p1;
    options.outer_statement_flag = site.outer_unfinished ? 1 : 0;
    options.bind_p2 = words.p2;
    options.bind_p3 = words.p3;
    options.bind_p5 = words.p5;
    options.nested = words.nested;
    ComResult r = COM_E_FAIL;
    // The flag is read afresh and bound_before is not reused, because another bind may have
    // completed while the constructor waited for the lock.
    if ((statement->flags & STMT_FLAG_BOUND) != 0) {
      r = component->bind_again(site.second_allocator, site.catalog, site.connection, statement, tables);
    } else {
      r = component->bind(parse_site.classifier, site.node_allocator, site.second_allocator, site.catalog,
                          site.connection, site.host_variables, &options, expression != nullptr ? 1 : 0, statement,
                          expression, tables);
    }
    // A component can answer COM_OK and still leave an error pending, so both are tested.
    bool ok = r == COM_OK && !err_pending();
    if (ok && (parse_site.database_flags & 0x800) != 0 && select_with_subqueries(statement)) {
      record_message_error(MSG_NOT_ON_UTILITY_DATABASE);
      ok = false;
    }
    // Finishing is put off while the outer statement is unfinished, and it is not repeated for a
    // statement already marked as finished.
    if (ok && !site.outer_unfinished && (statement->flags & STMT_FLAG_FINISHED) == 0) {
      const bool expression_like = statement->kind == STMT_ALTER_TABLE || statement->kind == STMT_SET_VARIABLE ||
                                   statement->kind == STMT_EXPRESSION;
      // Mode 0 finishes whatever the kind. In mode 1 an ALTER TABLE, assignment or expression is
      // finished if it carries queries and otherwise just marked, while another kind, such as a
      // SELECT, stays unfinished.
      if (bind_mode == 0 || (expression_like && carries_queries(statement))) {
        ok = component->bind_finish(parse_site.classifier, site.node_allocator, site.connection, site.catalog,
                                    &options, statement, *tables) == COM_OK &&
             !err_pending();
        statement->flags |= STMT_FLAG_FINISHED;
      } else if (expression_like) {
        statement->flags |= STMT_FLAG_FINISHED;
      }
    }
    if (ok) {
      statement->flags |= STMT_FLAG_BOUND;
      answer = statement;
    } else {
      // The general error is raised only if nothing more specific is pending, so the first cause
      // is kept.
      if (!err_pending()) err_raise(ERR_NO_MATCHING_OPERATOR);
      if (*tables != nullptr) bind_table_list_release(site.second_allocator, *tables);
      *tables = nullptr;
    }
  }
  services->release_bind_site(&site);
  return answer;
}

StatementRecord* sql_bind_statement(StatementRecord* outer, StatementRecord* statement, uint32_t p1, uint32_t p2,
                                    uint32_t p3, uint32_t p5, BoundTableList** tables) {
  return sql_bind_core(outer, statement, SqlBindWords{p1, p2, p3, p5, 0}, 0, nullptr, tables);
}

// Differs from sql_bind_statement in setting the nested word to 1 and leaving p1, p3 and p5 at
// zero.
StatementRecord* sql_bind_nested_statement(StatementRecord* outer, StatementRecord* statement, uint32_t p2,
                                           BoundTableList** tables) {
  return sql_bind_core(outer, statement, SqlBindWords{0, p2, 0, 0, 1}, 0, nullptr, tables);
}

StatementRecord* sql_bind_in_procedure(StatementRecord* outer, StatementRecord* statement, ParseNode* p4, uint32_t p2,
                                       BoundTableList** tables) {
  // The kind is read below, before sql_bind_core could make its own null test.
  if (statement == nullptr) {
    service_unavailable("sql_bind_in_procedure");
    return nullptr;
  }
  // Expressions and assignments get mode 0 and are finished at once. Other kinds get mode 1, in
  // which the core finishes an ALTER TABLE that carries queries.
  const int32_t mode = statement->kind == STMT_EXPRESSION || statement->kind == STMT_SET_VARIABLE ? 0 : 1;
  return sql_bind_core(outer, statement, SqlBindWords{0, p2, 0, 0, 0}, mode, p4, tables);
}

SqlKind4Result sql_kind4_process(void* context) { return kind4_call(context, false, nullptr); }

SqlKind4Result sql_kind4_compile(void* context, void** statement_field) {
  return kind4_call(context, true, statement_field);
}

ComResult sql_init_char_classes(CharClassifier* classifier) {
  ComponentHost* host = g_component_host;
  // The component comes from the host and not from a parse site, so this call needs no current
  // connection's site. A null classifier is reported in the same way as a missing component.
  if (host == nullptr || host->sql_component == nullptr || host->sql_component->component == nullptr ||
      classifier == nullptr) {
    service_unavailable("sql_init_char_classes");
    return COM_E_FAIL;
  }
  return static_cast<SqlComponentInterface*>(host->sql_component->component)->init_char_classes(classifier);
}
