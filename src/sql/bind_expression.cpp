// Expression binding: walks one expression, resolves its names, binds the subqueries it
// holds, checks where aggregates stand and gives the nodes whose type the binder can fix
// (literals, predicates, casts, host variables, columns) their static type. Arithmetic and
// most calls are typed later by the engine's translation.
#include <cstdio>
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "sql/bind_internal.h"
#include "sql/bind_node_access.h"
#include "values/packed_decimal.h"
#include "values/type_codes.h"

// Binds an expression tree in place by recursive descent. bind_expression checks for a null node
// and for low stack, then hands over to bind_node, which switches on the node kind and comes back
// to bind_expression for the operands. Calls go through bind_call: arguments first, then the
// aggregate's level, then any window ordering, and last the called name. That order matters
// because the level is read from the tables the argument columns were bound to. Results travel as
// node types, flags on calls, names and BindScope blocks, and a pending error; a null or false
// return stops the walk. The counter is kept per thread.
thread_local uint64_t g_bind_walk_visits = 0;

// Hands back the count gathered on the calling thread since the last reset and starts again from
// zero, so two readers on one thread would each see only part of the total.
uint64_t bind_walk_visits_reset() {
  uint64_t visits = g_bind_walk_visits;
  g_bind_walk_visits = 0;
  return visits;
}

// The top two bits of type_word survive and only the low 14 are replaced, so a node can be typed
// again without losing what those bits hold. A code wider than 14 bits is cut, which lets a caller
// pass another node's whole type_word.
void bind_set_type(ParseNode* node, uint16_t code, uint16_t param) {
  node->type_word = uint16_t((node->type_word & 0xC000) | (code & 0x3FFF));
  node->type_param = param;
}

namespace {

// The numeric order carries meaning: combine and aggregate_level compare with <=, so a new level
// must keep NONE and CONSTANT below INNER, and INNER below OUTER.
enum AggregateLevel : int32_t { LEVEL_NONE = 0, LEVEL_CONSTANT = 1, LEVEL_INNER = 2, LEVEL_OUTER = 3, LEVEL_CONFLICT = 4 };
inline constexpr uint32_t CALL_AGGREGATE = 0x1;
inline constexpr uint32_t CALL_ENCLOSING_AGGREGATE = 0x20;

void set_int_type(ParseNode* node, int64_t value) {
  bind_set_type(node, value >= -32768 && value <= 32767 ? TYPE_SMALLINT : TYPE_INT, 0);
}

using bind_nodes::op;

// Used for error texts: a missing name, or one of another node kind such as a dotted name, gives
// "?".
const char* function_name_of(const FunctionCallNode* call) {
  auto* name = reinterpret_cast<const NameNode*>(call->function_name);
  return name != nullptr && (name->header.kind == PN_NAME || name->header.kind == PN_NAME_BOUND) ? name->name : "?";
}

// Looks through the block's table chain and, for each entry, the ring of references linked to it.
// A ring walk ends at null or on coming back to its start, so both open and closed rings
// terminate. A null scope holds no tables.
bool in_scope_tables(const BindScope* scope, const TableRefNode* ref) {
  for (const TableRefNode* t = scope != nullptr ? scope->first_table : nullptr; t != nullptr; t = t->bound.next_in_block) {
    if (t == ref) return true;
    for (const TableRefNode* r = t->bound.ring; r != nullptr && r != t; r = r->bound.ring) {
      if (r == ref) return true;
    }
  }
  return false;
}

// Tells which block an aggregate's column belongs to by searching the current block and then the
// one directly around it, no further. On an error it still returns a level, so the caller must
// test for a pending error before relying on the result.
int32_t column_level(BindContext* c, const FunctionCallNode* call, const NameNode* column) {
  auto* ref = static_cast<const TableRefNode*>(column->bound_table);
  if (ref == nullptr) return LEVEL_NONE;
  if (in_scope_tables(c->current, ref)) return LEVEL_INNER;
  BindScope* outer = c->current != nullptr ? c->current->outer : nullptr;
  if (outer == nullptr || outer->node == nullptr || outer->node->kind != PN_QUERY_SPEC) {
    bind_error_text(c, ERR_AGGREGATE_INVALID, function_name_of(call));
    return LEVEL_OUTER;
  }
  if (in_scope_tables(outer, ref)) {
    // The enclosing block is marked here, while the column is being looked up, because the
    // aggregate will be computed there; bind_call later marks only the current block.
    outer->flags |= SCOPE_AGGREGATES;
    if ((outer->flags & SCOPE_SYSTEM_MADE) != 0) bind_error_text(c, ERR_AGGREGATE_INVALID, function_name_of(call));
    return LEVEL_OUTER;
  }
  bind_error_text(c, ERR_AGGREGATE_MISPLACED, function_name_of(call));
  return LEVEL_INNER;
}

// Merges the level found so far with the next operand's. A constant gives way to a column, and
// INNER with OUTER is a conflict in either order. OUTER with OUTER stays OUTER only when
// nested_call is true; otherwise it is a conflict too.
int32_t combine(int32_t current, int32_t next, bool nested_call) {
  switch (current) {
    case LEVEL_NONE: return next;
    case LEVEL_CONSTANT: return next == LEVEL_NONE ? current : next;
    case LEVEL_INNER: return next <= LEVEL_INNER ? LEVEL_INNER : LEVEL_CONFLICT;
    case LEVEL_OUTER:
      if (next <= LEVEL_CONSTANT || (nested_call && next == LEVEL_OUTER)) return LEVEL_OUTER;
      return LEVEL_CONFLICT;
    default: return LEVEL_CONFLICT;
  }
}

int32_t aggregate_level(BindContext* c, const FunctionCallNode* call, ParseNode* node, int32_t level, bool nested);

// Folds the levels of one call's arguments, leaving out a leading keyword cell, which is no
// expression. For the aggregate itself inner equals call, so two separate arguments that are both
// OUTER conflict, while two outer columns inside one argument, as in a sum of them, combine to
// OUTER.
int32_t fold_arguments(BindContext* c, const FunctionCallNode* call, const FunctionCallNode* inner, int32_t level) {
  ListCell* args = inner->arguments;
  if ((inner->call_flags & CALL_KEYWORD_FIRST_ARG) != 0 && args != nullptr) args = args->next;
  for (ListCell* a = args; a != nullptr && level != LEVEL_CONFLICT; a = a->next) {
    level = combine(level, aggregate_level(c, call, static_cast<ParseNode*>(a->element), LEVEL_NONE, true), inner != call);
  }
  return level;
}

// Recurses into the right-hand operands but loops down operand[0], so a long left-leaning chain
// such as a + b + c + d uses little stack. A null node adds nothing. When the stack runs low it
// reports the error and returns LEVEL_CONFLICT, which ends the loops of the callers as well.
int32_t aggregate_level(BindContext* c, const FunctionCallNode* call, ParseNode* n, int32_t level, bool nested) {
  if (thr_stack_remaining() < BIND_STACK_RESERVE) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return LEVEL_CONFLICT;
  }
  for (int guard = 0; n != nullptr && level != LEVEL_CONFLICT && guard < 100000; ++guard) {
    switch (n->kind) {
      case 2: case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 11: case 12: case 14: case 15:
      case 16: case 17: case 18: case 19: case 27: case 37: case 45:
        level = combine(level, aggregate_level(c, call, op(n)->operand[1], LEVEL_NONE, nested), nested);
        if (n->kind == 27 && op(n)->operand[2] != nullptr) {
          level = combine(level, aggregate_level(c, call, op(n)->operand[2], LEVEL_NONE, nested), nested);
        }
        n = op(n)->operand[0];
        continue;
      case 28: case 41: case 44: case 46:
        if (op(n)->operand[2] != nullptr) {
          level = combine(level, aggregate_level(c, call, op(n)->operand[2], LEVEL_NONE, nested), nested);
        }
        level = combine(level, aggregate_level(c, call, op(n)->operand[1], LEVEL_NONE, nested), nested);
        n = op(n)->operand[0];
        continue;
      case 7: case 13: case 22: case 29: case 31: case 33: case 34: case 35: case 36: case 38: case 42: case 47:
        n = op(n)->operand[0];
        continue;
      case PN_IN_LIST: case PN_ANY_LIST: {
        // For the list kinds operand[1] is not a node but the head of a ListCell chain, so it has
        // to be walked here and not passed to aggregate_level.
        for (auto* cell = reinterpret_cast<ListCell*>(op(n)->operand[1]); cell != nullptr; cell = cell->next) {
          level = combine(level, aggregate_level(c, call, static_cast<ParseNode*>(cell->element), LEVEL_NONE, nested),
                          nested);
        }
        n = op(n)->operand[0];
        continue;
      }
      case PN_BUILTIN_CALL:
      case PN_FUNCTION_CALL: {
        auto* inner = reinterpret_cast<FunctionCallNode*>(n);
        // An aggregate inside another aggregate's argument is refused, except for calls carrying
        // CALL_REQUIRES_EXTRA, whose arguments are folded like those of an ordinary function.
        if ((inner->call_flags & CALL_AGGREGATE) != 0 && (inner->call_flags & CALL_REQUIRES_EXTRA) == 0) {
          bind_error_text(c, ERR_NO_MATCHING_OPERATOR, function_name_of(inner));
          return level;
        }
        return combine(level, fold_arguments(c, call, inner, LEVEL_NONE), true);
      }
      case PN_QUALIFIED_NAME: {
        auto* q = reinterpret_cast<QualifiedNameNode*>(n);
        // A dotted name already resolved to a column is judged by that column; otherwise the walk
        // goes on into its left part.
        if (q->equivalent != nullptr && q->equivalent->bound_table != nullptr) {
          q->equivalent->name_flags |= 0x20;
          return combine(level, column_level(c, call, q->equivalent), nested);
        }
        n = q->left;
        continue;
      }
      case PN_NAME: case PN_NAME_BOUND: {
        auto* name = reinterpret_cast<NameNode*>(n);
        name->name_flags |= 0x20;
        // A name with flag 0x4 counts as a constant without any table lookup; other names are
        // placed by the table they were bound to.
        int32_t l = (name->name_flags & 0x4) != 0 ? LEVEL_CONSTANT : column_level(c, call, name);
        return combine(level, l, nested);
      }
      case PN_COLUMN_REF: {
        if (c->current == nullptr || c->current->node == nullptr || c->current->node->kind != PN_QUERY_SPEC) {
          bind_error_text(c, ERR_AGGREGATE_INVALID, function_name_of(call));
          return level;
        }
        auto* name = reinterpret_cast<NameNode*>(n);
        name->name_flags |= 0x20;
        return combine(level, LEVEL_INNER, nested);
      }
      case 30: case 81: case 86: case 87: case 88: case 89: case 91: case 92: case 93: case 94: case 95: case 96:
      case 97: case 98: case 99: case 100: case 101: case 102:
        // A leaf of these kinds lifts NONE to CONSTANT and leaves a higher level as it is, so a
        // constant beside a column does not change the column's level.
        return level <= LEVEL_CONSTANT ? LEVEL_CONSTANT : level;
      default:
        // nested queries and anything else read the current block
        if (level <= LEVEL_CONSTANT) return LEVEL_INNER;
        return level == LEVEL_INNER ? level : LEVEL_CONFLICT;
    }
  }
  return level;
}

// The called name. owner.name, whose first part the catalog knows as a user, names that
// user's routine (the dotted name is marked so and keeps no candidate column). Any other
// dotted name must not be a column: one that binds to nothing is refused by what the
// connection allows (a member of an external object, 116 for a procedure-style call and 115
// for a plain dotted name), else as an unknown qualifier (407). A procedure-style call of a
// plain name needs the connection to accept the name (116); a routine called by its name
// alone, in a bind that leaves unknown names to the run (first word bit 0), takes the
// catalog's routine owner as qualifier.
bool bind_call_name(BindContext* c, FunctionCallNode* call) {
  ParseNode* name = call->function_name;
  if (name == nullptr) return true;
  // The rest of the method splits on this flag: for a marked call a plain name is put to the
  // connection, while for an unmarked one it is accepted and at most given an owner.
  bool procedure_style = (call->call_flags & CALL_MARKED) != 0;
  if (name->kind == PN_NAME) {
    auto* plain = reinterpret_cast<NameNode*>(name);
    const char* text = plain->name;
    if (!procedure_style) {
      if (call->header.kind == PN_FUNCTION_CALL && (c->flags & BIND_CTX_FIRST_WORD) != 0 && plain->qualifier == nullptr &&
          plain->owner == nullptr && text != nullptr) {
        if (c->catalog == nullptr) {
          service_unavailable("bind_catalog");
          return false;
        }
        if (const char* owner = c->catalog->routine_by_name(text); owner != nullptr) {
          plain->qualifier = bind_copy_text(c, owner);
          if (plain->qualifier == nullptr) return false;
        }
      }
      return true;
    }
    if (c->connection != nullptr && text != nullptr && c->connection->resolve_external_name(text)) return true;
    bind_error_text(c, ERR_EXTERNAL_NAME_NOT_ALLOWED, function_name_of(call));
    return false;
  }
  if (name->kind != PN_QUALIFIED_NAME) return true;
  auto* q = reinterpret_cast<QualifiedNameNode*>(name);
  // A name settled by an earlier bind is left alone, so binding the same call twice does not look
  // the user up again.
  if ((q->qflags & QNAME_OWNER_ROUTINE) != 0) return true;
  NameNode* candidate = q->equivalent;
  if (candidate != nullptr && candidate->header.kind == PN_NAME && candidate->qualifier != nullptr &&
      candidate->owner == nullptr) {
    if (c->catalog == nullptr) {
      service_unavailable("bind_catalog");
      return false;
    }
    // The user lookup comes before the name is tried as a column, so a known user name wins over a
    // table of the same name. Clearing the equivalent keeps the name from being taken for a column
    // afterwards.
    if (c->catalog->user_by_name(candidate->qualifier)) {
      q->qflags |= QNAME_OWNER_ROUTINE;
      q->equivalent = nullptr;
      return true;
    }
  }
  if (bind_dotted_name(c, q) != nullptr && !bind_error_pending()) {
    if ((q->qflags & 0x4) == 0 && (q->qflags & 0x1) != 0 && candidate != nullptr && candidate->bound_table != nullptr) {
      bind_error_text(c, ERR_NO_MATCHING_OPERATOR, candidate->name != nullptr ? candidate->name : "?");  // a column
      return false;
    }
    return true;
  }
  // The failed lookup may have left its own error; it is cleared so that the one chosen below,
  // from the connection and the call's form, is what gets reported.
  err_clear();
  char text[BIND_DOTTED_TEXT_SIZE];
  if (!bind_dotted_text(text, sizeof text, name)) std::snprintf(text, sizeof text, "%s", "?");
  bool external = c->connection != nullptr && c->connection->allows_external_names();
  if (external && procedure_style) {
    bind_error_text(c, ERR_EXTERNAL_NAME_NOT_ALLOWED, text);
  } else if (external && (q->qflags & 0x1) != 0) {
    bind_error_text(c, ERR_DOTTED_NAME_NOT_ALLOWED, text);
  } else if (candidate != nullptr) {
    bind_error_text(c, ERR_QUALIFIER_NOT_FOUND, candidate->qualifier != nullptr ? candidate->qualifier : text);
  } else {
    bind_error_text(c, ERR_NO_MATCHING_OPERATOR, text);
  }
  return false;
}

bool bind_call(BindContext* c, FunctionCallNode* call) {
  if ((call->call_flags & CALL_PROPERTY_2) != 0) {
    // Arguments given by name: each names a table (or one of its columns) in scope.
    for (ListCell* a = call->arguments; a != nullptr; a = a->next) {
      auto* arg = static_cast<ParseNode*>(a->element);
      if (arg == nullptr || arg->kind != PN_NAME) {
        bind_error_text(c, ERR_NO_MATCHING_OPERATOR, function_name_of(call));
        return false;
      }
      ParseNode* bound = bind_table_column_name(c, reinterpret_cast<NameNode*>(arg));
      if (bound == nullptr) return false;
      // The bound node replaces the argument in its cell. The positional branch below only tests
      // the returned pointer and leaves the cell as it was.
      a->element = bound;
    }
    return !bind_error_pending() && bind_call_name(c, call);
  }
  ListCell* args = call->arguments;
  if ((call->call_flags & CALL_KEYWORD_FIRST_ARG) != 0 && args != nullptr) args = args->next;
  for (ListCell* a = args; a != nullptr; a = a->next) {
    auto* arg = static_cast<ParseNode*>(a->element);
    if (arg == nullptr) continue;
    ParseNode* bound = bind_expression(c, arg);
    if (bound == nullptr) return false;
  }
  if ((call->call_flags & CALL_AGGREGATE) != 0 && (call->call_flags & CALL_REQUIRES_EXTRA) == 0) {
    // This must follow the argument loop, since column_level reads bound_table. Errors raised
    // during the fold are tested first, because the level returned with them may be LEVEL_CONFLICT
    // or a plain one, and the specific error should stand.
    int32_t level = fold_arguments(c, call, call, LEVEL_NONE);
    if (bind_error_pending()) return false;
    if (level == LEVEL_CONFLICT) {
      bind_error_text(c, ERR_AGGREGATE_LEVEL_CONFLICT, function_name_of(call));
      return false;
    }
    // The flag is cleared as well as set, so a call bound again in another place does not keep the
    // answer from the first time.
    if (level == LEVEL_OUTER) {
      call->call_flags |= CALL_ENCLOSING_AGGREGATE;
    } else {
      call->call_flags &= ~CALL_ENCLOSING_AGGREGATE;
    }
    BindScope* block = c->current;
    if (block == nullptr || block->node == nullptr || block->node->kind != PN_QUERY_SPEC) {
      bind_error_text(c, ERR_AGGREGATE_INVALID, function_name_of(call));
      return false;
    }
    // NONE and CONSTANT fall here along with INNER: an aggregate that reads no column, such as one
    // over a literal, belongs to the block it stands in.
    if (level != LEVEL_OUTER) {
      block->flags |= SCOPE_AGGREGATES;
      if ((block->flags & SCOPE_SYSTEM_MADE) != 0) {
        bind_error_text(c, ERR_AGGREGATE_INVALID, function_name_of(call));
        return false;
      }
    } else {
      block->flags |= SCOPE_OUTER_AGGREGATES;
    }
  }
  // The window's ordering: expressions of the block, bound as any other (names, subqueries,
  // the permissions of what they read).
  for (ListCell* o = bind_call_window_ordering(call); o != nullptr; o = o->next) {
    if (bind_expression(c, static_cast<ParseNode*>(o->element)) == nullptr) return false;
  }
  return !bind_error_pending() && bind_call_name(c, call);
}

// Checks that the operand is a query, links it to the current block and returns the node it was
// given, not the query. EXISTS is spared the one-column test because it asks only whether a row is
// there.
ParseNode* bind_subquery_operand(BindContext* c, ParseNode* node, ParseNode* query, int32_t context_kind) {
  if (query == nullptr || (query->kind != PN_QUERY_SPEC && query->kind != PN_SET_OPERATION)) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return nullptr;
  }
  if (!bind_link_subquery(c, context_kind, query)) return nullptr;
  // A subquery standing for one value (compared, quantified or scalar) has one column; the
  // parser counted its select items before an all-columns item was expanded.
  if (context_kind != PN_EXISTS && bind_select_list_width(query) > 1) {
    bind_error(c, ERR_SUBQUERY_WIDTH);
    return nullptr;
  }
  return node;
}

// Returns the node that stands for the bound expression, or null on failure. It may differ from n:
// a select item yields its inner expression and a column reference its target, so a caller that
// needs the original must keep its own pointer.
ParseNode* bind_node(BindContext* c, ParseNode* n) {
  OperatorNode* o = op(n);
  switch (n->kind) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 11: case 12: case 20: case 21:
    case 37: case 45:
      // The first operand is required, since bind_expression reports an error for null; the second
      // may be absent. No type is set for these kinds here.
      if (bind_expression(c, o->operand[0]) == nullptr) return nullptr;
      if (o->operand[1] != nullptr && bind_expression(c, o->operand[1]) == nullptr) return nullptr;
      return n;
    case 13: case 22: case 38:
      return bind_expression(c, o->operand[0]) == nullptr ? nullptr : n;
    case PN_NEGATE: {
      ParseNode* operand = o->operand[0];
      if (operand != nullptr && operand->kind == PN_INTEGER) {
        // The signed value decides the type of the whole, the bare literal its own. For -32768 the
        // node becomes SMALLINT, while its operand 32768 is beyond 32767 and becomes INT. Widening
        // to 64 bits comes before the sign change, so the negation itself cannot overflow.
        set_int_type(n, -int64_t(reinterpret_cast<IntegerNode*>(operand)->value));
        bind_set_type(operand, TYPE_INT, 0);
        set_int_type(operand, reinterpret_cast<IntegerNode*>(operand)->value);
        return n;
      }
      return bind_expression(c, operand) == nullptr ? nullptr : n;
    }
    case 14: case 15: case 16: case 17: case 18: case 19:
      if (bind_expression(c, o->operand[0]) == nullptr || bind_expression(c, o->operand[1]) == nullptr) return nullptr;
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case PN_EXISTS:
      if (bind_subquery_operand(c, n, o->operand[0], PN_EXISTS) == nullptr) return nullptr;
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case PN_ALL:
    case PN_SOME:
      return bind_subquery_operand(c, n, o->operand[0], n->kind);
    case PN_IN_LIST: case PN_ANY_LIST:
      if (bind_expression(c, o->operand[0]) == nullptr) return nullptr;
      for (auto* cell = reinterpret_cast<ListCell*>(o->operand[1]); cell != nullptr; cell = cell->next) {
        if (bind_expression(c, static_cast<ParseNode*>(cell->element)) == nullptr) return nullptr;
      }
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case 27: case 28: case 41: case 44: case 46:
      // A CASE without ELSE (no second operand of kind 44) has the value NULL there.
      if (bind_expression(c, o->operand[0]) == nullptr) return nullptr;
      if ((o->operand[1] != nullptr || n->kind != PN_SEARCHED_CASE) && bind_expression(c, o->operand[1]) == nullptr) {
        return nullptr;
      }
      if (o->operand[2] != nullptr && bind_expression(c, o->operand[2]) == nullptr) return nullptr;
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case 29: case 85: case 110: case 118:
      return n;
    case 30:
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case PN_NOT:
      if (bind_expression(c, o->operand[0]) == nullptr) return nullptr;
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case 33: case 34: case 35: case 36:
      if (bind_expression(c, o->operand[0]) == nullptr) return nullptr;
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case PN_BUILTIN_CALL:
    case PN_FUNCTION_CALL:
      return bind_call(c, reinterpret_cast<FunctionCallNode*>(n)) ? n : nullptr;
    case PN_CAST:
      if (bind_expression(c, o->operand[0]) == nullptr) return nullptr;
      if (o->operand[2] != nullptr && bind_expression(c, o->operand[2]) == nullptr) return nullptr;
      return n;  // the parser put the target type in the node's type fields
    case PN_LIST_FUNCTION:
      // The operand must be a call, tested as a range of kinds, so the numbering has to keep
      // nothing but call kinds between PN_BUILTIN_CALL and PN_FUNCTION_CALL.
      if (o->operand[0] == nullptr || o->operand[0]->kind < PN_BUILTIN_CALL || o->operand[0]->kind > PN_FUNCTION_CALL ||
          !bind_call(c, reinterpret_cast<FunctionCallNode*>(o->operand[0]))) {
        return nullptr;
      }
      bind_set_type(n, TYPE_SMALLINT, 0);
      return n;
    case PN_SELECT_ITEM: {
      ParseNode* bound = bind_expression(c, o->operand[0]);
      if (bound == nullptr) return nullptr;
      // The item takes its expression's type, so code reading either node sees the same code and
      // parameter.
      bind_set_type(n, bound->type_word, bound->type_param);
      return bound;
    }
    case PN_QUALIFIED_NAME:
      return bind_dotted_name(c, reinterpret_cast<QualifiedNameNode*>(n));
    case PN_QUERY_SPEC:
    case PN_SET_OPERATION:
      return bind_subquery_operand(c, n, n, n->kind);
    case PN_NAME:
      return bind_name(c, reinterpret_cast<NameNode*>(n));
    case PN_COLUMN_REF: {
      auto* name = reinterpret_cast<NameNode*>(n);
      if ((name->name_flags & NAME_BY_NAME) != 0 && name->name != nullptr) {
        // a reference made by a copy is resolved again by its name where it now stands
        name->header.kind = PN_NAME;
        // The old target belongs to the place the copy was taken from. Dropping it and the flag
        // turns the node back into an ordinary name, which bind_name then resolves in the current
        // scope.
        name->target = nullptr;
        name->name_flags &= ~NAME_BY_NAME;
        return bind_name(c, name);
      }
      if (name->target == nullptr) {
        bind_error_text(c, ERR_COLUMN_NOT_FOUND, name->name != nullptr ? name->name : "?");
        return nullptr;
      }
      return static_cast<ParseNode*>(name->target);
    }
    case PN_PARAMETER: {
      // A host variable takes the type the outer statement declares for it; a marker
      // given a value already keeps its type.
      auto* p = reinterpret_cast<ParameterNode*>(n);
      if (p->zero != 0) return n;
      // Reset first, so a parameter with no declared type ends as type 0 and does not keep one
      // from an earlier bind.
      bind_set_type(n, 0, 0);
      BindColumnType type{};
      if (c->host_variables != nullptr && c->host_variables->host_variable_type(p->number, &type)) {
        bind_set_type(n, type.type_code, type.type_param);
      }
      return n;
    }
    case PN_DECIMAL: {
      // precision (low byte) and scale (high byte) as the literal is written; a literal
      // the lexer did not read (or one with an exponent) takes them from its digits
      if (const uint16_t written = reinterpret_cast<DecimalNode*>(n)->written; written != 0) {
        bind_set_type(n, TYPE_DECIMAL, written);
        return n;
      }
      char text[DEC_MAX_DIGITS * 2 + 8];
      size_t length = dec_to_text(reinterpret_cast<DecimalNode*>(n)->bytes, text, sizeof text);
      int precision = 0;
      int scale = 0;
      bool point = false;
      bool leading = true;
      for (size_t i = 0; i < length && i < sizeof text; ++i) {
        if (text[i] == '.') {
          point = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
          // Leading zeros before the point are not counted, digits after it are. For 0.05 the
          // first zero is skipped, then 0 and 5 give precision 2 and scale 2, stored as 2 + 2 *
          // 256 = 514. For 120.50 the result is precision 5 and scale 2.
          if (text[i] != '0' || !leading || point) ++precision, leading = false;
          if (point) ++scale;
        }
      }
      if (precision > 255) precision = 255;
      if (scale > 255) scale = 255;
      bind_set_type(n, TYPE_DECIMAL, uint16_t(precision | (scale << 8)));
      return n;
    }
    case PN_INTEGER:
      set_int_type(n, reinterpret_cast<IntegerNode*>(n)->value);
      return n;
    case PN_HEX_TEXT: {
      auto* t = reinterpret_cast<TextNode*>(n);
      int64_t value = 0;
      bool wide = false;
      for (uint16_t i = 0; i < t->length; ++i) {
        // Remembers that the value has outgrown 31 bits, because the mask below can bring it back
        // to a small number: 01 followed by six zero bytes ends as 0, yet must be INT. In the
        // short case, 7F FF is 32767 and SMALLINT, 80 00 is 32768 and INT.
        if (value > 0x7FFFFF) wide = true;
        value = ((value << 8) | uint8_t(t->text[i])) & 0x7FFFFFFFFFFF;
      }
      bind_set_type(n, !wide && value <= 32767 ? TYPE_SMALLINT : TYPE_INT, 0);
      return n;
    }
    case PN_BINARY_TEXT:
      bind_set_type(n, TYPE_BINARY, reinterpret_cast<TextNode*>(n)->length);
      return n;
    case PN_APPROX_TEXT:
      bind_set_type(n, TYPE_DOUBLE, 0);
      return n;
    case PN_STRING_TEXT:
      bind_set_type(n, TYPE_STRING, reinterpret_cast<TextNode*>(n)->length);
      return n;
    case PN_TEXT_PIECE: {
      uint32_t length = 0;
      // A literal written in several pieces is typed by their total length. The parameter has 16
      // bits, so the sum is capped: 40000 + 30000 gives 65535, where a bare cast would leave 4464.
      for (auto* p = reinterpret_cast<TextPiece*>(n); p != nullptr; p = p->next) length += p->length;
      bind_set_type(n, TYPE_STRING, uint16_t(length > 0xFFFF ? 0xFFFF : length));
      return n;
    }
    case PN_NULL:
      bind_set_type(n, 0, 0);
      return n;
    case 95: case 96: case 97: case 98:
      bind_set_type(n, TYPE_VARCHAR, 128);
      return n;
    case PN_CURRENT_DATE:
      bind_set_type(n, TYPE_DATE, 0);
      return n;
    case PN_CURRENT_TIME:
      bind_set_type(n, TYPE_TIME, 0);
      return n;
    case PN_CURRENT_TIMESTAMP: case PN_CURRENT_UTC_TIMESTAMP:
      bind_set_type(n, TYPE_TIMESTAMP, 0);
      return n;
    case PN_SQLCODE:
      bind_set_type(n, TYPE_INT, 0);
      return n;
    case PN_SQLSTATE:
      bind_set_type(n, TYPE_STRING, 5);
      return n;
    default:
      return nullptr;
  }
}

}  // namespace

// Every nested operand passes through here, so the stack test covers each level of the recursion
// and a deeply nested statement ends in an error, not an overflow.
ParseNode* bind_expression(BindContext* c, ParseNode* node) {
  if (node == nullptr) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return nullptr;
  }
  if (thr_stack_remaining() < BIND_STACK_RESERVE) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return nullptr;
  }
  bind_count_visit();
  ParseNode* result = bind_node(c, node);
  // Covers the paths where bind_node gives null without an error of its own, such as a node kind
  // it does not handle.
  if (result == nullptr) bind_error(c, ERR_NO_MATCHING_OPERATOR);
  return result;
}

// Stops at the first failure and leaves the cells unchanged; an empty list succeeds.
bool bind_expression_list(BindContext* c, ListCell* list) {
  for (ListCell* cell = list; cell != nullptr; cell = cell->next) {
    if (bind_expression(c, static_cast<ParseNode*>(cell->element)) == nullptr) return false;
  }
  return true;
}

// Binds a list that may hold only columns and returns the last one. Null means either an error or
// an empty list, so a caller has to tell them apart by the pending error.
ParseNode* bind_column_list(BindContext* c, ListCell* list) {
  ParseNode* last = nullptr;
  for (ListCell* cell = list; cell != nullptr; cell = cell->next) {
    auto* node = static_cast<ParseNode*>(cell->element);
    ParseNode* bound = node != nullptr ? bind_expression(c, node) : nullptr;
    if (bound == nullptr) {
      bind_error(c, ERR_NO_MATCHING_OPERATOR);
      return nullptr;
    }
    if (bound->kind == PN_NAME || bound->kind == PN_COLUMN_WRAPPER) {
      auto* name = reinterpret_cast<NameNode*>(bound);
      // A bare name must have ended at a table's column: one flagged 0x4 or left without a table
      // is refused as not found.
      if (bound->kind == PN_NAME && ((name->name_flags & 0x4) != 0 || name->bound_table == nullptr)) {
        bind_error_text(c, ERR_COLUMN_NOT_FOUND, name->name);
        return nullptr;
      }
    } else if (bound->kind != PN_QUALIFIED_NAME) {
      bind_error(c, ERR_NO_MATCHING_OPERATOR);
      // Goes on so that the remaining items are bound too; the pending error makes the final
      // return null.
      continue;
    }
    last = bound;
  }
  return bind_error_pending() ? nullptr : last;
}

// Copies the catalog's type for the column onto the node. The node keeps the type it has when it
// is bound to no table, when its reference is marked TREF_MARK_BY_QUERY, or when the table gives
// no type for the handle.
void bind_apply_column_type(BindContext* c, NameNode* node) {
  auto* ref = static_cast<TableRefNode*>(node->bound_table);
  if (ref == nullptr || (ref->bound.marks & TREF_MARK_BY_QUERY) != 0) return;
  BindTable* table = bind_table_of(c, ref);
  BindColumnType type{};
  if (table != nullptr && table->column_type(node->column_handle, &type)) {
    bind_set_type(&node->header, type.type_code, type.type_param);
  }
}
