// The binder's entries on the component (slots 14 to 22): bind, bind again, the second
// stage, the definition and translation services, the node services and the tree copy;
// and the search for calls of routines that may not stand in a stored definition.
//
// Thread-safety: every call works on its caller's objects only.
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "sql/binder.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql/statement_kinds.h"

namespace {

// Routine class of calls that may not stand in a computed column, default or check.
constexpr int32_t ROUTINE_CLASS_RESTRICTED = 3;

// Builds the context for the services that run outside a bind. One allocator serves both statement
// and list allocations, and it may be null for a service that creates no nodes. Options may be
// null too: the option flags are then 0, while the call words are still filled by
// sql_bind_call_words.
BindContext service_context(const CharClassifier* classifier, HeapAllocatorObject* allocator, BindCatalog* catalog,
                            BindConnection* connection, const ParseOptions* options) {
  BindContext c{};
  c.classifier = classifier;
  c.statement_allocator = allocator;
  c.list_allocator = allocator;
  c.catalog = catalog;
  c.connection = connection;
  c.option_flags = options != nullptr ? options->option_flags : 0;
  sql_bind_call_words(options, c.call_words);
  // Must follow sql_bind_call_words, because the flag is read from the words it fills. Only bit 0
  // of the first word counts: a word of 5 sets BIND_CTX_FIRST_WORD, a word of 4 leaves the flags
  // at 0.
  c.flags = (c.call_words[BIND_WORD_FIRST] & 0x1) != 0 ? BIND_CTX_FIRST_WORD : 0;
  return c;
}

// Stores the pointers as given, so the caller's objects must live until the bind call that uses
// the request returns. Host variables and a lone expression are not set here; bind adds them
// itself.
BindRequest request_of(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                       HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                       const ParseOptions* options) {
  BindRequest r{};
  r.classifier = classifier;
  r.statement_allocator = statement_allocator;
  r.list_allocator = list_allocator;
  r.catalog = catalog;
  r.connection = connection;
  r.options = options;
  sql_bind_call_words(options, r.call_words);
  return r;
}

// Takes the last part of the name, so a call of owner.f yields f and the owner plays no part in
// the class lookup. One level of qualification is removed; if what remains is not a plain or bound
// name, the result is null. The text still belongs to the node.
const char* call_name(const FunctionCallNode* call) {
  const ParseNode* name = call->function_name;
  if (name != nullptr && name->kind == PN_QUALIFIED_NAME) name = reinterpret_cast<const QualifiedNameNode*>(name)->right;
  if (name == nullptr || (name->kind != PN_NAME && name->kind != PN_NAME_BOUND)) return nullptr;
  return reinterpret_cast<const NameNode*>(name)->name;
}

// Declared ahead because the two searches call each other: a list hands its elements to the node
// search, and a node hands its argument, condition and select lists back to the list search.
bool find_restricted(BindContext* c, const ParseNode* n, const char** out, int depth);

// Stops at the first hit, so the name reported is that of the first restricted call in list order.
// An empty list finds nothing.
bool find_in_list(BindContext* c, const ListCell* list, const char** out, int depth) {
  for (const ListCell* l = list; l != nullptr; l = l->next) {
    if (find_restricted(c, static_cast<const ParseNode*>(l->element), out, depth + 1)) return true;
  }
  return false;
}

// Depth-first search that stores the routine name in out only when it returns true. False means
// either that nothing was found or that an error is pending, so a caller has to check the error
// state before relying on it. Once an error is pending every further step returns at once, which
// winds the recursion down quickly.
bool find_restricted(BindContext* c, const ParseNode* n, const char** out, int depth) {
  if (n == nullptr || bind_error_pending()) return false;
  // The recursion follows the nesting of the statement, so the remaining stack is measured at each
  // node. A tree nested too deeply ends in an error instead of a stack overflow.
  if (thr_stack_remaining() < BIND_STACK_RESERVE) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  if (n->kind == PN_COLUMN_REF || n->kind == PN_TABLE_REF) return false;  // a select item is searched where it stands
  auto* o = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      return find_restricted(c, o->operand[0], out, depth + 1);
    case PNC_BINARY:
    case PNC_WRAPPER:
      // Both sides of a qualified name are parts of a name, not expressions, so there is no call
      // to look for below it.
      if (n->kind == PN_QUALIFIED_NAME) return false;
      return find_restricted(c, o->operand[0], out, depth + 1) || find_restricted(c, o->operand[1], out, depth + 1);
    case PNC_TERNARY:
      return find_restricted(c, o->operand[0], out, depth + 1) || find_restricted(c, o->operand[1], out, depth + 1) ||
             find_restricted(c, o->operand[2], out, depth + 1);
    case PNC_OPERAND_LIST:
      // The second operand slot of this class holds a list, not a node, and has to be cast before
      // it is walked.
      return find_restricted(c, o->operand[0], out, depth + 1) ||
             find_in_list(c, reinterpret_cast<const ListCell*>(o->operand[1]), out, depth);
    case PNC_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      if (n->kind == PN_FUNCTION_CALL) {
        const char* name = call_name(call);
        // Without a catalog the routine's class cannot be known. The search raises an error here,
        // since a plain false would read as a definition free of restricted calls.
        if (c->catalog == nullptr) {
          service_unavailable("bind_find_restricted_call");
          bind_error(c, ERR_NO_MATCHING_OPERATOR);
          return false;
        }
        if (name != nullptr && c->catalog->routine_class(name) == ROUTINE_CLASS_RESTRICTED) {
          *out = name;
          return true;
        }
      }
      // A call that is not restricted itself may still have one inside it, as in f(g(x)) where
      // only g is restricted. The ordering of a window is searched as well as the arguments.
      return find_in_list(c, call->arguments, out, depth) || find_in_list(c, bind_call_window_ordering(call), out, depth);
    }
    case PNC_QUERY:
    case PNC_JOIN: {
      // Queries and joins share the leading QueryCommon fields, so conditions, ordering and both
      // inputs are searched first for all of them. The lists peculiar to one kind follow, each
      // behind a test of the kind that makes its cast valid.
      auto* q = reinterpret_cast<const QueryCommon*>(n);
      if (find_in_list(c, q->conditions, out, depth) || find_in_list(c, q->ordering, out, depth) ||
          find_restricted(c, q->inner, out, depth + 1) || find_restricted(c, q->right, out, depth + 1)) {
        return true;
      }
      if (n->kind == PN_QUERY_SPEC) return find_in_list(c, reinterpret_cast<const QuerySpecNode*>(n)->select_list, out, depth);
      if (n->kind == PN_GROUPING) return find_in_list(c, reinterpret_cast<const GroupingNode*>(n)->group_by, out, depth);
      // Relies on the join kinds lying together in the enumeration, from JOIN_COMMA to
      // JOIN_KEY_FULL. A join kind added outside that range would not have its ON list searched.
      if (n->kind >= JOIN_COMMA && n->kind <= JOIN_KEY_FULL) {
        return find_in_list(c, reinterpret_cast<const JoinNode*>(n)->on_list, out, depth);
      }
      if (n->kind == PN_FROM_ITEM) {
        // Only a derived table has something to search in a FROM item. For other tables the
        // derived query is null and the search returns false.
        const TableRefNode* t = reinterpret_cast<const FromItemNode*>(n)->table;
        return t != nullptr && find_restricted(c, static_cast<const ParseNode*>(t->derived_query), out, depth + 1);
      }
      return false;
    }
    default:
      return false;
  }
}

// Copies a list of (node, 16-bit value) cells.
ListCell* copy_cells(BindContext* c, const ListCell* from, bool* ok) {
  ListCell* first = nullptr;
  ListCell* last = nullptr;
  for (const ListCell* l = from; l != nullptr && *ok; l = l->next) {
    auto* cell = static_cast<ListCell*>(bind_alloc(c, sizeof(ListCell), TAG_LIST_CELL));
    if (cell == nullptr) {
      *ok = false;
      break;
    }
    // The next pointer of the last cell, and the element when the source has none, are not written
    // here. The copy therefore depends on bind_alloc handing out zeroed cells.
    cell->value = l->value;
    if (l->element != nullptr) {
      cell->element = bind_clone_node(c, static_cast<const ParseNode*>(l->element));
      *ok = cell->element != nullptr;
    }
    (last == nullptr ? first : last->next) = cell;
    last = cell;
  }
  // A list that was copied only in part is never handed out. Null also stands for an empty source
  // list, so the caller has to look at ok to tell the two apart.
  return *ok ? first : nullptr;
}

// Copies the two statement kinds that carry a query, SELECT and SELECT INTO a temporary table; any
// other kind gives null. The flag matters for a plain SELECT alone.
StatementRecord* copy_statement(BindContext* c, const StatementRecord* from, int32_t flag) {
  ParseNode* body = nullptr;
  if (from->kind == STMT_SELECT) {
    // With the flag the copy reads its columns from the original's column nodes (each one
    // a by-name select-item reference to the node it copies): the original must outlive it.
    auto* query = static_cast<const ParseNode*>(from->detail);
    body = flag != 0 ? bind_copy_expression(c, query, true, nullptr) : bind_clone_node(c, query);
  } else if (from->kind == STMT_SELECT_INTO_TEMP) {
    auto* insert = static_cast<const InsertBodyNode*>(from->detail);
    // The detail pointer is untyped, so the kind in the node's header is checked before the body's
    // fields are trusted to be there. A body without a target cannot be copied.
    if (insert == nullptr || insert->common.header.kind != PN_INSERT_BODY || insert->target == nullptr) return nullptr;
    auto* to = static_cast<InsertBodyNode*>(bind_alloc(c, sizeof(InsertBodyNode), TAG_INSERT_BODY));
    if (to == nullptr) return nullptr;
    to->common.header.kind = PN_INSERT_BODY;
    to->common.header.line = insert->common.header.line;
    to->target = reinterpret_cast<TableRefNode*>(bind_clone_node(c, &insert->target->header));
    to->query = bind_clone_node(c, insert->query);
    // A missing query is accepted as long as the source had none; a null copy of an existing query
    // is a failure.
    if (to->target == nullptr || (insert->query != nullptr && to->query == nullptr)) return nullptr;
    body = &to->common.header;
  } else {
    return nullptr;
  }
  if (body == nullptr) return nullptr;
  auto* s = static_cast<StatementRecord*>(bind_alloc(c, sizeof(StatementRecord), TAG_STATEMENT));
  if (s == nullptr) return nullptr;
  // The new record takes over only the kind, serial and line of the original, plus the copied
  // body.
  s->kind = from->kind;
  s->serial = from->serial;
  s->line = from->line;
  s->detail = body;
  return s;
}

}  // namespace

// The name argument chooses how a hit is reported. With a place for the name, the caller receives
// it and no error is raised; with null, the error is raised here with the routine's name in it.
// When nothing is found, name is left untouched.
bool bind_find_restricted_call(BindContext* c, const ParseNode* tree, const char** name) {
  const char* found = nullptr;
  if (!find_restricted(c, tree, &found, 0)) return false;
  if (name != nullptr) {
    *name = found;
  } else {
    bind_error_text(c, ERR_ROUTINE_NOT_FOUND, found);
  }
  return true;
}

bool sql_definition_service(const CharClassifier* classifier, BindConnection* connection, BindCatalog* catalog,
                            const ParseOptions* options, const ParseNode* tree, const char** name) {
  // No allocator is passed, because the search reads the tree and builds no nodes.
  BindContext c = service_context(classifier, nullptr, catalog, connection, options);
  return bind_find_restricted_call(&c, tree, name);
}

bool sql_translation_service(const CharClassifier* classifier, BindConnection* connection,
                             const ParseOptions* options, const ParseNode* a, const ParseNode* b) {
  // The comparison runs with neither an allocator nor a catalog, so it must not come to need
  // either.
  BindContext c = service_context(classifier, nullptr, nullptr, connection, options);
  return bind_expressions_equal(&c, a, b, true);
}

// Follows wrappers and column wrappers down to the name they stand for. A wrapper around a column
// wrapper whose target is name N takes one pass to strip, one to follow the target and a last one
// to stop at N. Anything other than an unbound PN_NAME at the end gives null. The guard ends the
// walk after 10000 passes should the links form a ring.
NameNode* sql_column_reference_of(ParseNode* node) {
  ParseNode* n = node;
  for (int guard = 0; n != nullptr && guard < 10000; ++guard) {
    ParseNode* inner = bind_strip_wrappers(n);
    if (inner == n && n->kind != PN_COLUMN_WRAPPER) break;
    if (inner == n) inner = static_cast<ParseNode*>(reinterpret_cast<NameNode*>(n)->target);
    n = inner;
  }
  return n != nullptr && n->kind == PN_NAME ? reinterpret_cast<NameNode*>(n) : nullptr;
}

ComResult sql_copy_tree(const CharClassifier* classifier, HeapAllocatorObject* allocator, BindCatalog* catalog,
                        BindConnection* connection, const ParseOptions* options, const void* source, void** out,
                        int32_t mode, int32_t flag) {
  *out = nullptr;
  // Every mode allocates, so a missing allocator is refused before a context is built.
  if (allocator == nullptr) {
    service_unavailable("sql_copy_tree");
    return COM_E_FAIL;
  }
  BindContext c = service_context(classifier, allocator, catalog, connection, options);
  void* copy = nullptr;
  bool ok = true;
  // The mode tells what source points to: 0 is a statement, 1 and 4 a node, 2 and 3 a list of
  // cells. A null source fails in mode 0 but yields a null copy with success in the others.
  switch (mode) {
    case 0:
      copy = source != nullptr ? copy_statement(&c, static_cast<const StatementRecord*>(source), flag) : nullptr;
      ok = copy != nullptr;
      break;
    case 1:
    case 4:
      copy = bind_clone_node(&c, static_cast<const ParseNode*>(source));
      ok = copy != nullptr || source == nullptr;
      break;
    case 2:
    case 3:
      copy = copy_cells(&c, static_cast<const ListCell*>(source), &ok);
      break;
    default:
      return COM_E_FAIL;
  }
  // A copy can come back non-null although an error was raised on the way, so the error state is
  // checked too. On failure the caller's pointer stays null.
  if (!ok || err_pending()) return COM_E_FAIL;
  *out = copy;
  return COM_OK;
}

// ---- the component's slots --------------------------------------------------------------------

ComResult SqlComponent::bind_again(HeapAllocatorObject* list_allocator, BindCatalog* catalog,
                                   BindConnection* connection, StatementRecord* statement, BoundTableList** tables) {
  // Binding again supplies no classifier, statement allocator or options; the list allocator is
  // the only one in the request.
  BindRequest r = request_of(nullptr, nullptr, list_allocator, catalog, connection, nullptr);
  return sql_bind_reopen(r, statement, tables);
}

ComResult SqlComponent::bind(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                             HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                             BindHostVariables* host_variables, const ParseOptions* options, int32_t expression_mode,
                             StatementRecord* statement, ParseNode* expression, BoundTableList** tables) {
  BindRequest r = request_of(classifier, statement_allocator, list_allocator, catalog, connection, options);
  r.host_variables = host_variables;
  // The mode decides whether a lone expression is bound. If it is nonzero the expression must be
  // present; if it is 0, an expression passed along is ignored.
  if (expression_mode != 0) {
    if (expression == nullptr) {
      service_unavailable("SqlComponent::bind");
      return COM_E_FAIL;
    }
    r.expression = expression;
  }
  return sql_bind_statement(r, statement, tables);
}

ComResult SqlComponent::bind_finish(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                                    BindConnection* connection, BindCatalog* catalog, const ParseOptions* options,
                                    StatementRecord* statement, BoundTableList* tables) {
  // The second stage has a single allocator, which serves the lists as well.
  BindRequest r = request_of(classifier, statement_allocator, statement_allocator, catalog, connection, options);
  return sql_bind_finish(r, statement, tables);
}

bool SqlComponent::definition_service(const CharClassifier* classifier, BindConnection* connection,
                                      BindCatalog* catalog, const ParseOptions* options, const ParseNode* tree,
                                      const char** routine_name) {
  return sql_definition_service(classifier, connection, catalog, options, tree, routine_name);
}

bool SqlComponent::translation_service(const CharClassifier* classifier, BindConnection* connection,
                                       const ParseOptions* options, const ParseNode* a, const ParseNode* b) {
  return sql_translation_service(classifier, connection, options, a, b);
}

NameNode* SqlComponent::column_reference_of(ParseNode* node) { return sql_column_reference_of(node); }

ParseNode* SqlComponent::unwrap_node(ParseNode* node) { return sql_unwrap_node(node); }

int32_t SqlComponent::unwrap_value(const ParseNode* node) {
  bool found = false;
  return sql_unwrap_value(node, &found);
}

ComResult SqlComponent::copy_tree(const CharClassifier* classifier, HeapAllocatorObject* allocator,
                                  BindCatalog* catalog, BindConnection* connection, const ParseOptions* options,
                                  const void* source, void** out, int32_t mode, int32_t flag) {
  return sql_copy_tree(classifier, allocator, catalog, connection, options, source, out, mode, flag);
}
