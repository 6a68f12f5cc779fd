// Predicate simplification of bound search conditions. Each pass below keeps the
// three-valued truth value of the condition exactly, so it may run anywhere inside a
// condition; the two rewrites that only keep the outcome of filtering (a conjunct known to
// be true dropped, one known to be false emptying the list, "c = c" read as "c IS NOT
// NULL") are applied by pred_simplify_list to the list's own conjuncts, where unknown
// already acts as false.
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"
#include "values/packed_decimal.h"
#include "values/type_codes.h"

namespace {

using bind_nodes::op;

using bind_nodes::is_comparison;

// Gives the comparison that holds exactly when the given one fails. Both forms are unknown when an
// operand is NULL, so NOT (a > 5) and a <= 5 agree for every a, including a NULL one. A kind
// outside the six comes back unchanged, which is why callers test is_comparison first.
int32_t opposite_comparison(int32_t kind) {
  switch (kind) {
    case PN_EQ: return PN_NE;
    case PN_NE: return PN_EQ;
    case PN_GT: return PN_LE;
    case PN_LE: return PN_GT;
    case PN_GE: return PN_LT;
    case PN_LT: return PN_GE;
    default: return kind;
  }
}

using bind_nodes::strip_parens;

using bind_nodes::stack_low;

// Whether the tree holds a construct whose evaluation we never duplicate or discard: a
// subquery or a routine call (which may not be deterministic).
bool holds_opaque(const ParseNode* n) {
  if (n == nullptr) return false;
  // With little stack left the answer is "opaque", the cautious one: callers then keep the tree
  // and do not copy it, drop it or merge it with a duplicate.
  if (stack_low()) return true;
  switch (parse_node_class(n->kind)) {
    case PNC_QUERY:
    case PNC_JOIN:
    case PNC_CALL:
    case PNC_OTHER:
      return true;
    case PNC_UNARY:
      // EXISTS, SOME and ALL are opaque by kind alone, so their operand is not descended into.
      return n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL || holds_opaque(op(n)->operand[0]);
    case PNC_BINARY:
      return holds_opaque(op(n)->operand[0]) || holds_opaque(op(n)->operand[1]);
    case PNC_TERNARY:
      return holds_opaque(op(n)->operand[0]) || holds_opaque(op(n)->operand[1]) || holds_opaque(op(n)->operand[2]);
    case PNC_OPERAND_LIST: {
      if (holds_opaque(op(n)->operand[0])) return true;
      // The second operand of this node class is a list of cells stored in a node pointer slot, so
      // it has to be cast back and walked cell by cell.
      for (auto* l = reinterpret_cast<const ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        if (holds_opaque(static_cast<const ParseNode*>(l->element))) return true;
      }
      return false;
    }
    case PNC_WRAPPER:
      // A qualified name is the only wrapper taken as plain; any other wrapper kind counts as
      // opaque without looking inside.
      return n->kind != PN_QUALIFIED_NAME;
    default:
      return false;
  }
}

bool is_numeric_type(uint16_t code) {
  switch (code) {
    case TYPE_SMALLINT: case TYPE_INT: case TYPE_DECIMAL: case TYPE_REAL: case TYPE_DOUBLE: case TYPE_TINYINT:
    case TYPE_BIGINT: case TYPE_UNSIGNED_INT: case TYPE_UNSIGNED_SMALLINT: case TYPE_UNSIGNED_BIGINT:
    case TYPE_DECIMAL_ALT: case TYPE_UNSIGNED_INT_ALT:
      return true;
    default:
      return false;
  }
}

bool numeric_operand(const ParseNode* n) {
  // The mask keeps the low 14 bits of the type word as the type code. Integer and decimal literals
  // pass on their kind, whatever their type word holds.
  return n->kind == PN_INTEGER || n->kind == PN_DECIMAL || is_numeric_type(uint16_t(n->type_word & 0x3FFF));
}

ParseNode* make_int(BindContext* c, int32_t value) {
  IntegerNode* n = bind_make_int_literal(c, value);
  if (n == nullptr) return nullptr;
  // The literal gets the smallest of the two types that fits: 32767 is SMALLINT, 40000 is INT.
  bind_set_type(&n->header, value >= -32768 && value <= 32767 ? TYPE_SMALLINT : TYPE_INT, 0);
  return &n->header;
}

// 1 = 1 or 1 = 0: a known truth value where one must stand as a condition.
ParseNode* make_known(BindContext* c, bool value) {
  // If a literal cannot be made, the null operand goes straight to bind_make_binary, so callers
  // here rely on bind_error_pending or a null check afterwards.
  return bind_make_binary(c, PN_EQ, make_int(c, 1), make_int(c, value ? 1 : 0));
}

// KNOWN_NONE means "not decided here", not the SQL truth value unknown. A condition that would
// evaluate to unknown, such as a comparison with a NULL literal, is also reported as KNOWN_NONE
// and stays in the tree.
enum Known { KNOWN_NONE, KNOWN_TRUE, KNOWN_FALSE };

// An undecided value stays undecided under negation.
Known negate(Known k) { return k == KNOWN_TRUE ? KNOWN_FALSE : k == KNOWN_FALSE ? KNOWN_TRUE : KNOWN_NONE; }

bool is_logic(int32_t kind) { return kind == PN_AND || kind == PN_OR || kind == PN_NOT; }

// ---- bound copies ----------------------------------------------------------------------------

bool copy_bound(BindContext* c, const ParseNode* n, ParseNode** out);

// Copies an operator node with its first count operands. Three operand slots are allocated
// whatever the count, so one layout serves unary, binary, ternary and list operators.
bool copy_operands(BindContext* c, const ParseNode* n, int count, ParseNode** out) {
  auto* to = static_cast<OperatorNode*>(
      bind_alloc(c, offsetof(OperatorNode, operand) + 3 * sizeof(ParseNode*), g_parse_node_kinds[n->kind].tag));
  if (to == nullptr) return false;
  // The whole header is taken over, type included, but the link is cleared so that the copy does
  // not stay chained to whatever followed the original.
  to->header = *n;
  to->header.link = nullptr;
  for (int i = 0; i < count; ++i) {
    if (!copy_bound(c, op(n)->operand[i], &to->operand[i])) return false;
  }
  *out = &to->header;
  return true;
}

// Deep copy that keeps name bindings. It returns false on failure and leaves a null output with
// true for a null input. Since holds_opaque looks through the whole tree before anything is built,
// a tree with a subquery or routine call is refused before any of its columns is registered with a
// table.
bool copy_bound(BindContext* c, const ParseNode* n, ParseNode** out) {
  *out = nullptr;
  if (n == nullptr) return true;
  if (stack_low() || holds_opaque(n)) return false;
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: return copy_operands(c, n, 1, out);
    case PNC_BINARY: return copy_operands(c, n, 2, out);
    case PNC_TERNARY: return copy_operands(c, n, 3, out);
    case PNC_OPERAND_LIST: {
      // Only the first operand is copied as a node; the second is a cell list, and the loop below
      // builds new cells for it so that the two trees share none.
      if (!copy_operands(c, n, 1, out)) return false;
      ListCell* list = nullptr;
      for (auto* l = reinterpret_cast<const ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        ParseNode* e = nullptr;
        if (!copy_bound(c, static_cast<const ParseNode*>(l->element), &e)) return false;
        list = bind_list_append(c, list, e);
        // The append result is not tested itself; a failure shows in the pending error, checked
        // for each element.
        if (bind_error_pending()) return false;
      }
      op(*out)->operand[1] = reinterpret_cast<ParseNode*>(list);
      return true;
    }
    default:
      break;
  }
  if (n->kind == PN_QUALIFIED_NAME) {
    auto* from = reinterpret_cast<const QualifiedNameNode*>(n);
    ParseNode* copy = bind_clone_node(c, n);
    if (copy == nullptr) return false;
    auto* to = reinterpret_cast<QualifiedNameNode*>(copy);
    // The equivalent name is copied too rather than shared, so it passes through the name branch
    // below and gets its own entry in its table's column list.
    if (from->equivalent != nullptr) {
      ParseNode* e = nullptr;
      if (!copy_bound(c, &from->equivalent->header, &e)) return false;
      to->equivalent = reinterpret_cast<NameNode*>(e);
    }
    *out = copy;
    return true;
  }
  ParseNode* copy = bind_clone_node(c, n);
  if (copy == nullptr) return false;
  // The binding is carried over field by field after the clone, so the copy refers to the same
  // table, column and range as the original.
  if (n->kind == PN_NAME || n->kind == PN_NAME_BOUND || n->kind == PN_COLUMN_REF) {
    auto* from = reinterpret_cast<const NameNode*>(n);
    auto* to = reinterpret_cast<NameNode*>(copy);
    to->bound_table = from->bound_table;
    to->further[0] = from->further[0];
    to->further[1] = from->further[1];
    to->target = from->target;
    to->range_number = from->range_number;
    to->column_handle = from->column_handle;
    to->name_flags = from->name_flags;
    auto* ref = static_cast<TableRefNode*>(from->bound_table);
    // The copy is a further reference to the column, so it joins the table's list of bound
    // columns. Code that walks that list would otherwise miss it.
    if (ref != nullptr) ref->bound.columns = bind_list_append(c, ref->bound.columns, to);
  }
  *out = copy;
  // Catches a failed append to the column list, which leaves no null pointer to test.
  return !bind_error_pending();
}

// ---- the passes ------------------------------------------------------------------------------

ParseNode* map_logic(BindContext* c, ParseNode* n, ParseNode* (*pass)(BindContext*, ParseNode*)) {
  // Rebuilds the logical skeleton (AND, OR, NOT, parentheses, truth tests) over the pass's
  // results; any other node is the pass's leaf.
  switch (n->kind) {
    case PN_AND:
    case PN_OR:
      // The pass is called again on each side, so it reaches leaves at any depth. Parentheses are
      // stripped on the way down, and pred_make_logic puts back those the new shape needs.
      return pred_make_logic(c, n->kind, pass(c, strip_parens(op(n)->operand[0])),
                             pass(c, strip_parens(op(n)->operand[1])));
    case PN_NOT:
      return pred_make_not(c, pass(c, strip_parens(op(n)->operand[0])));
    case PN_PAREN:
      return pass(c, strip_parens(n));
    case PN_IS_TRUE:
    case PN_IS_FALSE:
    case PN_IS_UNKNOWN: {
      ParseNode* inner = pass(c, op(n)->operand[0]);
      // Null has two meanings to the caller, "this is a leaf" and "a rebuild failed". In both
      // cases the pass goes on with the node it was given, and since that is not a kind it
      // rewrites, the node comes back as it was.
      if (inner == nullptr) return nullptr;
      if (is_logic(inner->kind)) inner = bind_make_unary(c, PN_PAREN, inner);
      return bind_make_unary(c, n->kind, inner);
    }
    default:
      return nullptr;
  }
}

// The sum, difference or product of two 32-bit values fits in 64 bits, so the range test sees the
// true result. Only 0 to 2147483646 is folded: 3 - 5 gives -2 and stays an expression, and so does
// 2147483646 + 1.
bool fold_int(int32_t kind, int64_t a, int64_t b, int32_t* out) {
  int64_t r = kind == PN_ADD ? a + b : kind == PN_SUBTRACT ? a - b : a * b;
  if (r < 0 || r > 2147483646) return false;
  *out = int32_t(r);
  return true;
}

bool is_zero_literal(const ParseNode* n) {
  if (n->kind == PN_INTEGER) return reinterpret_cast<const IntegerNode*>(n)->value == 0;
  if (n->kind == PN_DECIMAL) {
    // Decimals are compared by value against a packed zero and not byte by byte, so the test does
    // not depend on how the literal was written.
    uint8_t zero[24] = {};
    dec_from_int32(0, zero, 10);
    return dec_compare(reinterpret_cast<const DecimalNode*>(n)->bytes, zero) == 0;
  }
  return false;
}

// Decides a comparison of two literals of the same kind; a mixed pair such as an integer and a
// decimal, or anything with NULL, is left undecided. The operands are reduced to a sign first: for
// 3 >= 7 the difference is -1, so PN_GE yields KNOWN_FALSE.
Known compare_literals(int32_t kind, const ParseNode* a, const ParseNode* b) {
  int difference = 0;
  if (a->kind == PN_INTEGER && b->kind == PN_INTEGER) {
    int32_t x = reinterpret_cast<const IntegerNode*>(a)->value;
    int32_t y = reinterpret_cast<const IntegerNode*>(b)->value;
    difference = x < y ? -1 : x > y ? 1 : 0;
  } else if (a->kind == PN_DECIMAL && b->kind == PN_DECIMAL) {
    int r = dec_compare(reinterpret_cast<const DecimalNode*>(a)->bytes, reinterpret_cast<const DecimalNode*>(b)->bytes);
    difference = r < 0 ? -1 : r > 0 ? 1 : 0;
  } else if (a->kind == PN_STRING_TEXT && b->kind == PN_STRING_TEXT) {
    auto* x = reinterpret_cast<const TextNode*>(a);
    auto* y = reinterpret_cast<const TextNode*>(b);
    // Unequal strings order by the collation: only byte-equal ones are decided.
    if (x->length != y->length || std::memcmp(x->text, y->text, x->length) != 0) return KNOWN_NONE;
    difference = 0;
  } else {
    return KNOWN_NONE;
  }
  bool value = false;
  switch (kind) {
    case PN_EQ: value = difference == 0; break;
    case PN_NE: value = difference != 0; break;
    case PN_GT: value = difference > 0; break;
    case PN_GE: value = difference >= 0; break;
    case PN_LE: value = difference <= 0; break;
    case PN_LT: value = difference < 0; break;
    default: return KNOWN_NONE;
  }
  return value ? KNOWN_TRUE : KNOWN_FALSE;
}

Known between_literals(const ParseNode* v, const ParseNode* low, const ParseNode* high) {
  Known lower = compare_literals(PN_GE, v, low);
  Known upper = compare_literals(PN_LE, v, high);
  // Both bounds must be decidable, even where one alone would settle it. 5 BETWEEN 1 AND 3 has a
  // true lower and a false upper test and is KNOWN_FALSE; 5 BETWEEN 9 AND x stays undecided.
  if (lower == KNOWN_NONE || upper == KNOWN_NONE) return KNOWN_NONE;
  return lower == KNOWN_TRUE && upper == KNOWN_TRUE ? KNOWN_TRUE : KNOWN_FALSE;
}

// Bottom-up constant evaluation; *known tells whether the answer is a known truth value
// (then the returned node is meaningless and the caller decides).
ParseNode* evaluate(BindContext* c, ParseNode* n, Known* known) {
  *known = KNOWN_NONE;
  if (n == nullptr || stack_low()) return n;
  switch (n->kind) {
    case PN_PAREN: {
      ParseNode* inner = evaluate(c, op(n)->operand[0], known);
      // With a known answer the inner node means nothing, so it must not be stored into the
      // parentheses.
      if (*known == KNOWN_NONE) op(n)->operand[0] = inner;
      return n;
    }
    case PN_AND:
    case PN_OR: {
      Known kl = KNOWN_NONE;
      Known kr = KNOWN_NONE;
      ParseNode* l = evaluate(c, op(n)->operand[0], &kl);
      ParseNode* r = evaluate(c, op(n)->operand[1], &kr);
      // The absorbing value settles the operator alone (false for AND, true for OR); the neutral
      // one leaves the other side's value. Both rules also hold when the other side is unknown:
      // false AND unknown is false, true AND unknown is unknown.
      Known absorbing = n->kind == PN_AND ? KNOWN_FALSE : KNOWN_TRUE;
      Known neutral = negate(absorbing);
      // A side holding a subquery is never dropped: its evaluation stays as written.
      if ((kl == absorbing && (kr != KNOWN_NONE || !holds_opaque(r))) ||
          (kr == absorbing && (kl != KNOWN_NONE || !holds_opaque(l)))) {
        *known = absorbing;
        return n;
      }
      // A neutral side vanishes: "1 = 1 AND x" becomes x. The other side's state is passed up
      // along with its node, so two neutral sides give a known neutral result.
      if (kl == neutral) {
        *known = kr;
        return r;
      }
      if (kr == neutral) {
        *known = kl;
        return l;
      }
      // An absorbing side gets here only when the other side is opaque. It is written out as a
      // literal comparison, as in "1 = 0 AND EXISTS (...)", so the subquery stays in the tree.
      if (kl != KNOWN_NONE) l = make_known(c, kl == KNOWN_TRUE);
      if (kr != KNOWN_NONE) r = make_known(c, kr == KNOWN_TRUE);
      return pred_make_logic(c, n->kind, l, r);
    }
    case PN_NOT:
    case PN_IS_TRUE:
    case PN_IS_FALSE:
    case PN_IS_UNKNOWN: {
      Known k = KNOWN_NONE;
      ParseNode* inner = evaluate(c, op(n)->operand[0], &k);
      // The operand is known to be true or false here, never unknown, so IS UNKNOWN is false, IS
      // TRUE passes the value on, and NOT and IS FALSE both flip it.
      if (k != KNOWN_NONE) {
        *known = n->kind == PN_NOT || n->kind == PN_IS_FALSE ? negate(k) : n->kind == PN_IS_TRUE ? k : KNOWN_FALSE;
        return n;
      }
      op(n)->operand[0] = inner;
      return n;
    }
    case PN_IS_NULL: {
      ParseNode* v = strip_parens(op(n)->operand[0]);
      if (v != nullptr && v->kind == PN_NULL) *known = KNOWN_TRUE;
      // A literal is not NULL. Columns and expressions stay undecided.
      if (v != nullptr && (v->kind == PN_INTEGER || v->kind == PN_DECIMAL || v->kind == PN_STRING_TEXT)) {
        *known = KNOWN_FALSE;
      }
      return n;
    }
    case PN_BETWEEN: {
      *known = between_literals(strip_parens(op(n)->operand[0]), strip_parens(op(n)->operand[1]),
                                strip_parens(op(n)->operand[2]));
      return n;
    }
    default:
      break;
  }
  if (is_comparison(n->kind)) {
    ParseNode* a = strip_parens(op(n)->operand[0]);
    ParseNode* b = strip_parens(op(n)->operand[1]);
    // Runs after integer folding in the simplifiers, so "1 + 1 = 2" arrives here as 2 = 2 and is
    // known to be true.
    if (a != nullptr && b != nullptr) *known = compare_literals(n->kind, a, b);
  }
  return n;
}

// Pushes a negation (negated true) into the condition.
ParseNode* push(BindContext* c, ParseNode* n, bool negated) {
  n = strip_parens(n);
  if (n == nullptr || stack_low()) return n;
  switch (n->kind) {
    case PN_AND:
    case PN_OR: {
      // De Morgan: the operator swaps and the negation goes to both sides, so NOT (a = 1 AND b >
      // 2) becomes a <> 1 OR b <= 2. This holds in three-valued logic too.
      int32_t kind = negated ? (n->kind == PN_AND ? PN_OR : PN_AND) : n->kind;
      return pred_make_logic(c, kind, push(c, op(n)->operand[0], negated), push(c, op(n)->operand[1], negated));
    }
    case PN_NOT:
      // A NOT is absorbed into the flag, so two of them cancel out.
      return push(c, op(n)->operand[0], !negated);
    case PN_IS_TRUE:
    case PN_IS_FALSE:
    case PN_IS_UNKNOWN: {
      // A negation stops at a truth test and stays outside it. NOT (x IS TRUE) is true for an
      // unknown x, while the same test on a negated x would be false. The operand is still
      // processed, with a fresh positive sign.
      ParseNode* inner = push(c, op(n)->operand[0], false);
      if (inner != nullptr && is_logic(inner->kind)) inner = bind_make_unary(c, PN_PAREN, inner);
      ParseNode* test = bind_make_unary(c, n->kind, inner);
      return negated ? pred_make_not(c, test) : test;
    }
    default:
      break;
  }
  if (!negated) return n;
  if (is_comparison(n->kind)) {
    ParseNode* right = strip_parens(op(n)->operand[1]);
    ParseNode* left = strip_parens(op(n)->operand[0]);
    bool left_quantified = left != nullptr && (left->kind == PN_ALL || left->kind == PN_SOME);
    if (right != nullptr && (right->kind == PN_ALL || right->kind == PN_SOME) && !left_quantified) {
      // NOT (x op ALL s) is x op' ANY s, and NOT (x op ANY s) is x op' ALL s.
      ParseNode* q = bind_make_unary(c, right->kind == PN_ALL ? PN_SOME : PN_ALL, op(right)->operand[0]);
      return bind_make_binary(c, opposite_comparison(n->kind), op(n)->operand[0], q);
    }
    // NOT (a = b) becomes a <> b. With a quantifier on the left, flipping the operator alone would
    // change the meaning, so that form keeps its NOT below.
    if (!left_quantified) return bind_make_binary(c, opposite_comparison(n->kind), op(n)->operand[0], op(n)->operand[1]);
  }
  // Predicates without an opposite kind handled here, such as IN lists or EXISTS, keep an explicit
  // NOT.
  return pred_make_not(c, n);
}

// Folds integer arithmetic bottom-up, storing results into the operands in place; the caller must
// store the returned node, since the root itself may be replaced. (2 + 3) * 4 first becomes 5 * 4
// and then 20. Operands of EXISTS, SOME and ALL are left alone.
ParseNode* fold(BindContext* c, ParseNode* n) {
  if (n == nullptr || stack_low()) return n;
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      if (n->kind != PN_EXISTS && n->kind != PN_SOME && n->kind != PN_ALL) op(n)->operand[0] = fold(c, op(n)->operand[0]);
      return n;
    case PNC_TERNARY:
      for (int i = 0; i < 3; ++i) op(n)->operand[i] = fold(c, op(n)->operand[i]);
      return n;
    case PNC_OPERAND_LIST: {
      op(n)->operand[0] = fold(c, op(n)->operand[0]);
      for (auto* l = reinterpret_cast<ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        l->element = fold(c, static_cast<ParseNode*>(l->element));
      }
      return n;
    }
    case PNC_BINARY:
      break;
    default:
      return n;
  }
  op(n)->operand[0] = fold(c, op(n)->operand[0]);
  op(n)->operand[1] = fold(c, op(n)->operand[1]);
  // Comparisons, logic and other binary operators end here with their operands folded; only these
  // three operators can become a literal or lose a zero.
  if (n->kind != PN_ADD && n->kind != PN_SUBTRACT && n->kind != PN_MULTIPLY) return n;
  ParseNode* a = strip_parens(op(n)->operand[0]);
  ParseNode* b = strip_parens(op(n)->operand[1]);
  if (a == nullptr || b == nullptr) return n;
  if (a->kind == PN_INTEGER && b->kind == PN_INTEGER) {
    int32_t value = 0;
    if (fold_int(n->kind, reinterpret_cast<IntegerNode*>(a)->value, reinterpret_cast<IntegerNode*>(b)->value,
                 &value)) {
      ParseNode* literal = make_int(c, value);
      return literal != nullptr ? literal : n;
    }
    // An integer pair whose result is out of range stays as written and does not fall through to
    // the zero rules.
    return n;
  }
  // x + 0, 0 + x and x - 0 are x, for a numeric x only: on a string "+ 0" converts.
  if (n->kind == PN_ADD && is_zero_literal(b) && numeric_operand(a)) return op(n)->operand[0];
  if (n->kind == PN_ADD && is_zero_literal(a) && numeric_operand(b)) return op(n)->operand[1];
  // Only a zero on the right can go from a subtraction, since 0 - x negates x.
  if (n->kind == PN_SUBTRACT && is_zero_literal(b) && numeric_operand(a)) return op(n)->operand[0];
  return n;
}

// Whether the conjunct is "c op c" for one column, with op one of =, >=, <=.
ParseNode* self_comparison_column(ParseNode* n) {
  if (n->kind != PN_EQ && n->kind != PN_GE && n->kind != PN_LE) return nullptr;
  ParseNode* a = bind_strip_wrappers(op(n)->operand[0]);
  ParseNode* b = bind_strip_wrappers(op(n)->operand[1]);
  if (a == nullptr || b == nullptr || a->kind != PN_NAME || b->kind != PN_NAME) return nullptr;
  auto* x = reinterpret_cast<NameNode*>(a);
  auto* y = reinterpret_cast<NameNode*>(b);
  if (x->bound_table == nullptr || x->bound_table != y->bound_table || x->column_handle != y->column_handle ||
      (x->name_flags & 0x4) != 0 || (y->name_flags & 0x4) != 0) {
    return nullptr;
  }
  // The operand is returned with its wrappers still on, ready to be placed under IS NULL.
  return op(n)->operand[0];
}

// Appends the conjuncts to the list from left to right, without outer parentheses. When stack runs
// low an AND is appended whole, which is still a valid single conjunct.
void flatten_conjunction(BindContext* c, ParseNode* n, ListCell** list) {
  n = strip_parens(n);
  if (n == nullptr) return;
  if (n->kind == PN_AND && !stack_low()) {
    flatten_conjunction(c, op(n)->operand[0], list);
    flatten_conjunction(c, op(n)->operand[1], list);
    return;
  }
  *list = bind_list_append(c, *list, n);
}

ParseNode* simplify_query_tree(BindContext* c, ParseNode* n);

void simplify_list_field(BindContext* c, ListCell** list, int32_t placement) {
  if (*list != nullptr) *list = pred_simplify_list(c, *list, placement);
}

void simplify_subqueries(BindContext* c, ListCell* subqueries) {
  for (ListCell* l = subqueries; l != nullptr; l = l->next) simplify_query_tree(c, static_cast<ParseNode*>(l->element));
}

// The subquery list of the block whose FROM is being walked: its derived tables and views
// were simplified from the list.
thread_local const ListCell* t_simplified_subqueries = nullptr;

void simplify_from(BindContext* c, ParseNode* from, const ListCell* subqueries) {
  // The walk below FROM goes through simplify_query_tree, which has no parameter for the list, so
  // it travels in the thread-local. Saving and restoring it lets a nested block set its own list
  // and hand the outer one back.
  const ListCell* saved = t_simplified_subqueries;
  t_simplified_subqueries = subqueries;
  simplify_query_tree(c, from);
  t_simplified_subqueries = saved;
}

// Walks a bound query and simplifies its condition lists in place; the node returned is the one
// passed in. In joins and set operations the right input is reached through the right field of the
// left input, so with no left input neither side is visited.
ParseNode* simplify_query_tree(BindContext* c, ParseNode* n) {
  if (n == nullptr || stack_low() || bind_error_pending()) return n;
  auto* q = reinterpret_cast<QueryCommon*>(n);
  switch (n->kind) {
    case PN_QUERY_SPEC: {
      auto* s = reinterpret_cast<QuerySpecNode*>(n);
      // Subqueries go first, through the block's list. The condition passes themselves do not
      // enter them, and the FROM walk uses the same list to skip queries already done here.
      simplify_subqueries(c, s->body.subqueries);
      for (ListCell* l = s->select_list; l != nullptr; l = l->next) {
        auto* item = static_cast<ParseNode*>(l->element);
        // Select items only have their integers folded. Dropping conditions that are unknown is
        // not allowed where the value itself is the result.
        if (item != nullptr && item->kind == PN_SELECT_ITEM) op(item)->operand[0] = fold(c, op(item)->operand[0]);
      }
      // GROUP BY and ORDER BY items are matched to the select items by their form: they fold
      // the same way ("k + 0" is "k" in all three). An item folding to a bare number stays as
      // written (a number there would read as a select-list position).
      auto fold_items = [&](ListCell* list) {
        for (ListCell* l = list; l != nullptr; l = l->next) {
          auto* item = static_cast<ParseNode*>(l->element);
          if (item == nullptr) continue;
          ParseNode* f = fold(c, item);
          ParseNode* bare = strip_parens(f);
          if (bare != nullptr && bare->kind != PN_INTEGER && bare->kind != PN_DECIMAL) l->element = f;
        }
      };
      if (q->inner != nullptr && q->inner->kind == PN_GROUPING) {
        fold_items(reinterpret_cast<GroupingNode*>(q->inner)->group_by);
      }
      fold_items(q->ordering);
      simplify_list_field(c, &q->conditions, PRED_SEARCH);
      simplify_from(c, q->inner, s->body.subqueries);
      return n;
    }
    case PN_GROUPING:
      simplify_list_field(c, &q->conditions, PRED_SEARCH);
      simplify_query_tree(c, q->inner);
      return n;
    case PN_FROM_ITEM: {
      simplify_list_field(c, &q->conditions, PRED_SEARCH);
      TableRefNode* t = reinterpret_cast<FromItemNode*>(n)->table;
      ParseNode* query = t == nullptr ? nullptr
                         : t->bound.view_query != nullptr ? t->bound.view_query
                                                          : static_cast<ParseNode*>(t->derived_query);
      // A derived table or view query in the block's subquery list was simplified before the FROM
      // walk began; only one outside the list is entered from here.
      if (query != nullptr && !bind_in_subquery_list(t_simplified_subqueries, query)) simplify_query_tree(c, query);
      return n;
    }
    case PN_SET_OPERATION:
      if (q->inner != nullptr) {
        simplify_query_tree(c, q->inner);
        simplify_query_tree(c, reinterpret_cast<QueryCommon*>(q->inner)->right);
      }
      return n;
    case PN_INSERT_BODY: {
      auto* b = reinterpret_cast<InsertBodyNode*>(n);
      simplify_subqueries(c, b->body.subqueries);
      simplify_query_tree(c, b->query);
      return n;
    }
    case PN_UPDATE_BODY:
    case PN_DELETE_BODY: {
      BodyBlock* body = n->kind == PN_UPDATE_BODY ? &reinterpret_cast<UpdateBodyNode*>(n)->body
                                                  : &reinterpret_cast<DeleteBodyNode*>(n)->body;
      simplify_subqueries(c, body->subqueries);
      simplify_list_field(c, &q->conditions, PRED_SEARCH);
      simplify_from(c, q->inner, body->subqueries);
      return n;
    }
    default:
      break;
  }
  // The range test relies on the join kinds being numbered without a gap between PN_JOIN_COMMA and
  // PN_JOIN_LAST.
  if (n->kind >= PN_JOIN_COMMA && n->kind <= PN_JOIN_LAST) {
    auto* j = reinterpret_cast<JoinNode*>(n);
    simplify_list_field(c, &q->conditions, PRED_SEARCH);
    // The ON list is simplified apart from the join's search conditions and never merged with
    // them, since on an outer join the two filter at different points.
    simplify_list_field(c, &j->on_list, PRED_ON_LIST);
    if (q->inner != nullptr) {
      simplify_query_tree(c, q->inner);
      simplify_query_tree(c, reinterpret_cast<QueryCommon*>(q->inner)->right);
    }
  }
  return n;
}

// x op ALL s is NOT (x op' ANY s): the one quantified form later stages evaluate.
ParseNode* quantified(BindContext* c, ParseNode* n) {
  // Must run after negations are pushed: push turns NOT (x <= ANY s) back into x > ALL s and would
  // undo this rewrite.
  if (n == nullptr || stack_low()) return n;
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      if (n->kind != PN_EXISTS && n->kind != PN_SOME && n->kind != PN_ALL) op(n)->operand[0] = quantified(c, op(n)->operand[0]);
      return n;
    case PNC_BINARY:
      break;
    case PNC_TERNARY:
      for (int i = 0; i < 3; ++i) op(n)->operand[i] = quantified(c, op(n)->operand[i]);
      return n;
    default:
      return n;
  }
  op(n)->operand[0] = quantified(c, op(n)->operand[0]);
  op(n)->operand[1] = quantified(c, op(n)->operand[1]);
  ParseNode* right = strip_parens(op(n)->operand[1]);
  if (!is_comparison(n->kind) || right == nullptr || right->kind != PN_ALL) return n;
  // x > ALL s becomes NOT (x <= ANY s). For an empty s the ANY is false and the NOT makes it true,
  // just as ALL is true over no rows.
  ParseNode* any = bind_make_unary(c, PN_SOME, op(right)->operand[0]);
  ParseNode* compare = any != nullptr ? bind_make_binary(c, opposite_comparison(n->kind), op(n)->operand[0], any) : nullptr;
  ParseNode* negated = compare != nullptr ? pred_make_not(c, compare) : nullptr;
  // If a node could not be built, the original comparison stays in place.
  return negated != nullptr ? negated : n;
}

void quantified_list(BindContext* c, ListCell* list) {
  for (ListCell* l = list; l != nullptr; l = l->next) l->element = quantified(c, static_cast<ParseNode*>(l->element));
}

void quantified_from(BindContext* c, ParseNode* from) {
  if (from == nullptr || stack_low()) return;
  quantified_list(c, reinterpret_cast<QueryCommon*>(from)->conditions);
  if (from->kind >= PN_JOIN_COMMA && from->kind <= PN_JOIN_LAST) {
    quantified_list(c, reinterpret_cast<JoinNode*>(from)->on_list);
    // The right input hangs off the left one, as in simplify_query_tree.
    ParseNode* left = reinterpret_cast<QueryCommon*>(from)->inner;
    quantified_from(c, left);
    if (left != nullptr) quantified_from(c, reinterpret_cast<QueryCommon*>(left)->right);
  } else if (from->kind == PN_GROUPING) {
    quantified_from(c, reinterpret_cast<QueryCommon*>(from)->inner);
  }
}

void quantified_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return;
  auto* q = reinterpret_cast<QueryCommon*>(node);
  if (node->kind == PN_SET_OPERATION) {
    quantified_tree(c, q->inner);
    if (q->inner != nullptr) quantified_tree(c, reinterpret_cast<QueryCommon*>(q->inner)->right);
    return;
  }
  if (node->kind != PN_QUERY_SPEC) return;
  auto* s = reinterpret_cast<QuerySpecNode*>(node);
  // Nested blocks are reached through the subquery list, because quantified stops at EXISTS, SOME
  // and ALL.
  for (ListCell* l = s->body.subqueries; l != nullptr; l = l->next) quantified_tree(c, static_cast<ParseNode*>(l->element));
  quantified_list(c, q->conditions);
  quantified_from(c, q->inner);
}

}  // namespace

void pred_rewrite_quantified_comparisons(BindContext* c, ParseNode* block) { quantified_tree(c, block); }

ParseNode* pred_make_logic(BindContext* c, int32_t kind, ParseNode* left, ParseNode* right) {
  // A null operand makes the result null, so a failure in a nested rewrite travels up without a
  // check at each level.
  if (left == nullptr || right == nullptr) return nullptr;
  // Parentheses go in where AND and OR mix, so an OR under an AND prints as (a OR b) AND c. A left
  // operand of the same operator needs none: a AND b AND c already groups to the left.
  if ((left->kind == PN_AND || left->kind == PN_OR) && left->kind != kind) left = bind_make_unary(c, PN_PAREN, left);
  if ((right->kind == PN_AND || right->kind == PN_OR) && right->kind != kind) right = bind_make_unary(c, PN_PAREN, right);
  // An operand of the same operator on the right keeps its grouping in print.
  if (right != nullptr && right->kind == kind) right = bind_make_unary(c, PN_PAREN, right);
  return bind_make_binary(c, kind, left, right);
}

ParseNode* pred_make_not(BindContext* c, ParseNode* operand) {
  if (operand == nullptr) return nullptr;
  // Logic and comparisons are bracketed so the NOT prints around the whole operand, as in NOT (a =
  // b).
  if (is_logic(operand->kind) || is_comparison(operand->kind)) operand = bind_make_unary(c, PN_PAREN, operand);
  return bind_make_unary(c, PN_NOT, operand);
}

bool bind_nullable(BindContext* c, const ParseNode* node) {
  (void)c;
  const ParseNode* n = bind_strip_wrappers(const_cast<ParseNode*>(node));
  if (n == nullptr) return true;
  // A column may be NULL even when its table says NOT NULL (the null-supplying side of an
  // outer join), so only literals are known here.
  return !(n->kind == PN_INTEGER || n->kind == PN_DECIMAL || n->kind == PN_STRING_TEXT);
}

ParseNode* bind_copy_bound_expression(BindContext* c, const ParseNode* node) {
  ParseNode* out = nullptr;
  // A null result stands for a refused or failed copy as well as for a null input. After a failure
  // part-way, names already copied remain in their tables' column lists.
  return copy_bound(c, node, &out) ? out : nullptr;
}

ParseNode* pred_rewrite_null_comparisons(BindContext* c, ParseNode* n) {
  // Under ANSI rules a comparison with NULL is unknown and must stay one; the rewrite to IS NULL
  // applies only with that option off.
  if (n == nullptr || (c->option_flags & OPTION_ANSI_NULL_COMPARISON) != 0 || stack_low()) return n;
  ParseNode* rebuilt = map_logic(c, n, pred_rewrite_null_comparisons);
  if (rebuilt != nullptr) return rebuilt;
  if (n->kind != PN_EQ && n->kind != PN_NE) return n;
  ParseNode* a = strip_parens(op(n)->operand[0]);
  ParseNode* b = strip_parens(op(n)->operand[1]);
  if (a == nullptr || b == nullptr) return n;
  // Either side may be the NULL. For NULL = NULL the left one is tested, and evaluate later finds
  // NULL IS NULL to be true.
  ParseNode* other = b->kind == PN_NULL ? op(n)->operand[0] : a->kind == PN_NULL ? op(n)->operand[1] : nullptr;
  if (other == nullptr) return n;
  // NULL = ANY (S) is no test of a value: it stays a quantified comparison.
  const ParseNode* quantified = strip_parens(other);
  if (quantified->kind == PN_SOME || quantified->kind == PN_ALL) return n;
  ParseNode* test = bind_make_unary(c, PN_IS_NULL, other);
  return n->kind == PN_EQ ? test : pred_make_not(c, test);
}

ParseNode* pred_single_in_to_equality(BindContext* c, ParseNode* n) {
  if (n == nullptr || stack_low()) return n;
  ParseNode* rebuilt = map_logic(c, n, pred_single_in_to_equality);
  if (rebuilt != nullptr) return rebuilt;
  if (n->kind != PN_IN_LIST) return n;
  auto* list = reinterpret_cast<ListCell*>(op(n)->operand[1]);
  // Only a list of exactly one element is an equality; longer lists stay as they are.
  if (list == nullptr || list->next != nullptr || list->element == nullptr) return n;
  // The list's brackets were the element's: one that binds less tightly than an operand of
  // a comparison (itself a comparison or a predicate) keeps them, or the printed equality
  // would read as a chain of comparisons.
  auto* element = static_cast<ParseNode*>(list->element);
  const int32_t k = element->kind;
  if (is_logic(k) || is_comparison(k) || (k >= PN_OLD_LEFT_OUTER && k <= PN_OLD_RIGHT_OUTER) ||
      (k >= PN_EXISTS && k <= PN_BETWEEN) || (k >= PN_NOT && k <= PN_IS_UNKNOWN)) {
    element = bind_make_unary(c, PN_PAREN, element);
    if (element == nullptr) return n;
  }
  return bind_make_binary(c, PN_EQ, op(n)->operand[0], element);
}

ParseNode* pred_push_negations(BindContext* c, ParseNode* n) { return push(c, n, false); }

ParseNode* pred_fold_integers(BindContext* c, ParseNode* n) { return fold(c, n); }

ParseNode* pred_evaluate_constants(BindContext* c, ParseNode* n) {
  Known known = KNOWN_NONE;
  ParseNode* result = evaluate(c, n, &known);
  // A known answer is turned back into a condition, 1 = 1 or 1 = 0, so callers get a usable node.
  return known == KNOWN_NONE ? result : make_known(c, known == KNOWN_TRUE);
}

ParseNode* pred_simplify_expression(BindContext* c, ParseNode* n) {
  n = strip_parens(n);
  if (n == nullptr) return n;
  // The order matters. The NULL rewrite comes before the IN rewrite, so the x = NULL made from x
  // IN (NULL) is not turned into IS NULL. The IN rewrite comes before the negations, so NOT (x IN
  // (5)) ends as x <> 5. Folding comes before evaluation, which compares literals only.
  n = pred_rewrite_null_comparisons(c, n);
  n = pred_single_in_to_equality(c, n);
  n = pred_push_negations(c, n);
  n = pred_fold_integers(c, n);
  n = pred_evaluate_constants(c, n);
  if (n == nullptr || bind_error_pending()) return n;
  return nf_rewrite(c, n);
}

// Simplifies a list of conjuncts and returns a new list. A null result means no condition is left,
// so every row passes. On a pending error the input list is returned, though its nodes may already
// have been changed in place. A select list is returned untouched, because the shortcuts below
// treat unknown as false.
ListCell* pred_simplify_list(BindContext* c, ListCell* list, int32_t placement) {
  if (placement == PRED_SELECT_LIST || bind_error_pending()) return list;
  ListCell* kept = nullptr;
  for (ListCell* l = list; l != nullptr; l = l->next) {
    ParseNode* n = strip_parens(static_cast<ParseNode*>(l->element));
    if (n == nullptr) continue;
    n = pred_rewrite_null_comparisons(c, n);
    n = pred_single_in_to_equality(c, n);
    n = pred_push_negations(c, n);
    n = pred_fold_integers(c, n);
    if (n == nullptr || bind_error_pending()) return list;
    Known known = KNOWN_NONE;
    n = evaluate(c, n, &known);
    // A conjunct that is true on every row adds nothing to the filter.
    if (known == KNOWN_TRUE) continue;
    if (known == KNOWN_FALSE) {
      // The list cannot hold on any row. Conjuncts holding subqueries stay, so nothing
      // that was bound disappears; they cannot change the outcome.
      ListCell* single = bind_list_append(c, nullptr, make_known(c, false));
      for (ListCell* o = list; o != nullptr; o = o->next) {
        auto* e = static_cast<ParseNode*>(o->element);
        if (holds_opaque(e)) single = bind_list_append(c, single, e);
      }
      return bind_error_pending() ? list : single;
    }
    // At a search position unknown acts as false: "c = c" holds exactly when c is not NULL.
    ParseNode* column = self_comparison_column(n);
    if (column != nullptr) n = pred_make_not(c, bind_make_unary(c, PN_IS_NULL, column));
    // Splits again, since a rewrite may have produced a new AND: NOT (a = 1 OR b = 2) arrives here
    // as a <> 1 AND b <> 2 and gives two conjuncts.
    flatten_conjunction(c, n, &kept);
  }
  if (bind_error_pending()) return list;
  if (kept == nullptr) return nullptr;
  // Regroup the whole conjunction, then split it into conjuncts again.
  ParseNode* conjunction = nullptr;
  for (ListCell* l = kept; l != nullptr; l = l->next) {
    auto* e = static_cast<ParseNode*>(l->element);
    // Builds a left-deep chain, so nf_rewrite sees all conjuncts together and can work across
    // them.
    conjunction = conjunction == nullptr ? e : pred_make_logic(c, PN_AND, conjunction, e);
  }
  conjunction = nf_rewrite(c, conjunction);
  if (conjunction == nullptr || bind_error_pending()) return list;
  ListCell* flat = nullptr;
  flatten_conjunction(c, conjunction, &flat);
  // Duplicate conjuncts go; one holding a routine call or subquery stays, since two
  // evaluations of a call need not agree.
  ListCell* result = nullptr;
  for (ListCell* l = flat; l != nullptr; l = l->next) {
    auto* e = static_cast<ParseNode*>(l->element);
    bool duplicate = false;
    if (!holds_opaque(e)) {
      // Each conjunct is compared with those already kept, so the first of several equal ones
      // survives and the order is preserved.
      for (ListCell* r = result; r != nullptr && !duplicate; r = r->next) {
        duplicate = bind_expressions_equal(c, static_cast<ParseNode*>(r->element), e, false);
      }
    }
    if (!duplicate) result = bind_list_append(c, result, e);
  }
  return bind_error_pending() ? list : result;
}

ParseNode* pred_simplify_tree(BindContext* c, ParseNode* node) { return simplify_query_tree(c, node); }
