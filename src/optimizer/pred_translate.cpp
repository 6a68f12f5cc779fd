// Translation of search conditions into predicates.
#include "optimizer/pred_translate.h"

#include <cstring>

#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "sql/parse_nodes.h"
#include "values/function_tables.h"
#include "values/like_pattern.h"
#include "values/operator_resolution.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/string_values.h"
#include "values/value_buffer.h"

void cond_translator_init(CondTranslator* t, ExprBuilder* builder) {
  t->builder = builder;
  t->context = xlate_context_of(builder);
  t->heap = t->context != nullptr ? t->context->predicate_heap() : nullptr;
  t->zero = 0;
  t->strip_conversions = t->context != nullptr && t->context->strip_conversions();
}

int xlate_comparison_kind(int32_t parse_kind) {
  switch (parse_kind) {
    case PN_EQ: return CMP_KIND_EQ;
    case PN_NE: return CMP_KIND_NE;
    case PN_GT: return CMP_KIND_GT;
    case PN_GE: return CMP_KIND_GE;
    case PN_LE: return CMP_KIND_LE;
    case PN_LT: return CMP_KIND_LT;
    default: return 0;
  }
}

namespace {

OperatorNode* on(ParseNode* n) { return reinterpret_cast<OperatorNode*>(n); }
ParseNode* child(ParseNode* n, int i) { return on(n)->operand[i]; }

bool reads_column(const ExprNode* n) { return n != nullptr && (n->flags & EXPR_COLUMN_REF) != 0; }
bool is_fixed(const ExprNode* n) { return (n->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0; }
bool untyped(const ExprNode* n) { return n != nullptr && n->type.descriptor == nullptr; }

int common_code(ExprNode* a, ExprNode* b) {
  const int ca = op_type_code(a);
  const int cb = op_type_code(b);
  if (ca == 0) return cb;
  if (cb == 0) return ca;
  return type_common_type(ca, cb);
}

ExprNode* strip(ExprNode* n) {
  while (n != nullptr && expr_is_conversion(n) && n->operand_count == 1 && expr_pair(n, 0)->operand != nullptr &&
         (expr_is_routine_word_a(expr_pair(n, 0)->operand) || expr_is_routine_word_b(expr_pair(n, 0)->operand) ||
          expr_is_conversion(expr_pair(n, 0)->operand))) {
    n = expr_pair(n, 0)->operand;
  }
  return n;
}

PredicateNode* and_or(CondTranslator* t, int kind, PredicateNode* a, PredicateNode* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  if (PredicateNode* m = pred_merge_junction(kind, a, b)) return m;
  return kind == PRED_KIND_AND ? static_cast<PredicateNode*>(pred_new_and(t->context, a, b))
                               : static_cast<PredicateNode*>(pred_new_or(t->context, a, b));
}

// The comparison of a flag value with the SMALLINT 1.
PredicateNode* equals_one(CondTranslator* t, ExprNode* value) {
  if (value == nullptr || err_pending()) return nullptr;
  ExprNode* one = t->builder->new_literal_int(1, TYPE_SMALLINT, 0);
  if (err_pending()) return nullptr;
  return xlate_comparison(t, value, one, CMP_KIND_EQ);
}

PredicateNode* dispatch(CondTranslator* t, ParseNode* n);

PredicateNode* translate_child(CondTranslator* t, ParseNode* n) {
  // A child condition that fails is reported on its own node, once.
  return xlate_condition(t, n);
}

PredicateNode* dispatch(CondTranslator* t, ParseNode* n) {
  ExprBuilder* b = t->builder;
  switch (n->kind) {
    case PN_AND:
    case PN_OR: {
      PredicateNode* l = translate_child(t, child(n, 0));
      PredicateNode* r = translate_child(t, child(n, 1));
      return and_or(t, n->kind == PN_AND ? PRED_KIND_AND : PRED_KIND_OR, l, r);
    }
    case PN_EQ: case PN_NE: case PN_GT: case PN_GE: case PN_LE: case PN_LT: {
      ParseNode* right = child(n, 1);
      while (right != nullptr && right->kind == PN_PAREN) right = child(right, 0);
      if (right != nullptr && (right->kind == PN_SOME || right->kind == PN_ALL)) return xlate_quantified_comparison(t, n);
      ExprNode* l = xlate_node(b, child(n, 0));
      ExprNode* r = xlate_node(b, child(n, 1));
      if (err_pending()) return nullptr;
      return xlate_comparison(t, l, r, xlate_comparison_kind(n->kind));
    }
    case PN_IN_LIST: return xlate_in_list(t, n);
    case PN_LIKE: {
      ExprNode* s = xlate_node(b, child(n, 0));
      ExprNode* p = xlate_node(b, child(n, 1));
      ExprNode* e = child(n, 2) != nullptr ? xlate_node(b, child(n, 2)) : nullptr;
      if (err_pending()) return nullptr;
      return xlate_like(t, s, p, e);
    }
    case PN_BETWEEN: {
      ExprNode* v = xlate_node(b, child(n, 0));
      ExprNode* lo = xlate_node(b, child(n, 1));
      ExprNode* hi = xlate_node(b, child(n, 2));
      if (err_pending()) return nullptr;
      PredicateNode* a = xlate_comparison(t, v, lo, CMP_KIND_GE);
      PredicateNode* c = xlate_comparison(t, v, hi, CMP_KIND_LE);
      return and_or(t, PRED_KIND_AND, a, c);
    }
    case PN_CORRELATION_REF: return equals_one(t, xlate_node(b, n));
    case PN_LIST_FUNCTION: return equals_one(t, xlate_node(b, child(n, 0)));
    case PN_NOT: {
      ParseNode* c = child(n, 0);
      while (c->kind == PN_PAREN) c = child(c, 0);
      if (c->kind == PN_IS_NULL && t->context->operand_never_null(child(c, 0))) return xlate_constant_predicate(t, 1);
      PredicateNode* p = translate_child(t, c);
      return p == nullptr ? nullptr : pred_new_not(t->context, p);
    }
    case PN_IS_NULL: {
      if (t->context->operand_never_null(child(n, 0))) return xlate_constant_predicate(t, 0);
      ExprNode* v = xlate_node(b, child(n, 0));
      if (err_pending()) return nullptr;
      return pred_new_is_null(t->context, v);
    }
    case PN_IS_TRUE:
    case PN_IS_FALSE:
    case PN_IS_UNKNOWN: {
      PredicateNode* p = translate_child(t, child(n, 0));
      if (p == nullptr) return nullptr;
      if (n->kind == PN_IS_TRUE) return pred_new_is_true(t->context, p);
      if (n->kind == PN_IS_FALSE) return pred_new_is_false(t->context, p);
      return pred_new_is_unknown(t->context, p);
    }
    case PN_EXISTS:
    case PN_SOME:
    case PN_ALL: {
      PredicateNode* p = t->context->predicate_of(n);
      return p;
    }
    case PN_OLD_LEFT_OUTER:
    case PN_OLD_RIGHT_OUTER:
      err_set(ERR_OLD_OUTER_JOIN_IN_ON);
      return nullptr;
    default:
      // A value standing as a condition (a flag, a function answering 0 or 1) is true when
      // it equals 1; anything the expression translator cannot build is reported there.
      return equals_one(t, xlate_node(b, n));
  }
}

// The statement's user estimate for N, when the option allows it.
void apply_user_estimate(CondTranslator* t, ParseNode* n, PredicateNode* p) {
  ParseNode* e = t->context->user_estimate_of(n);
  if (e == nullptr) return;
  const uint32_t option = t->context->user_estimate_option();
  if (!(option == 1 || (option == 3 && (p->estimate.source & EST_SOURCE_FIXED) != 0))) return;
  ExprNode* v = xlate_node(t->builder, e);
  if (!err_pending()) v = xlate_convert(t->builder, v, TYPE_REAL);
  if (v != nullptr && !err_pending() && is_fixed(v)) {
    expr_evaluate(v);
    if ((v->flags & EXPR_NULL) == 0) {
      const double x = v->value.f32;
      if (x >= 0.0 && x <= XLATE_USER_ESTIMATE_MAX) {
        p->estimate.selectivity = x * XLATE_USER_ESTIMATE_SCALE;
        p->estimate.source = EST_SOURCE_USER;
        return;
      }
    }
  }
  if (!err_pending() && err_current_number() == ERR_SUCCESS) err_set(ERR_USER_ESTIMATE_UNUSABLE);
}

}  // namespace

PredicateNode* xlate_constant_predicate(CondTranslator* t, int value) {
  ExprNode* v = t->builder->new_literal_int(value, TYPE_SMALLINT, 0);
  if (v == nullptr) return nullptr;
  // The constant must not fail on a pending error: it is what stands for a failed condition.
  return pred_new_constant(t->context, v);
}

PredicateNode* xlate_condition(CondTranslator* t, ParseNode* node) {
  if (t->context == nullptr) {
    err_set(ERR_PRED_ALREADY_IN_JUNCTION);
    return nullptr;
  }
  ParseNode* n = node;
  while (n != nullptr && n->kind == PN_PAREN) n = child(n, 0);
  PredicateNode* p = nullptr;
  if (n != nullptr && !err_pending()) p = dispatch(t, n);
  if (p == nullptr || err_pending()) {
    if (n != nullptr) xlate_report_node_error(n);
    return xlate_constant_predicate(t, 1);
  }
  apply_user_estimate(t, n, p);
  return p;
}

PredicateNode* xlate_condition(ExprBuilder* builder, ParseNode* node) {
  CondTranslator t;
  cond_translator_init(&t, builder);
  return xlate_condition(&t, node);
}

bool type_promotes_to(int x, int y) { return x == y || type_reaches(x, y); }

int xlate_fit_to_column(ExprBuilder* b, ExprNode* column, ExprNode* value, ExprNode** out, bool equality) {
  *out = nullptr;
  if (column == nullptr || value == nullptr || column->type.descriptor == nullptr) return 0;
  if (value->type.descriptor == column->type.descriptor && value->type.param == column->type.param) {
    *out = value;
    return 1;
  }
  const TypeDescriptor* ct = column->type.descriptor;
  if (!untyped(value)) {
    if (value->type.descriptor->has_class(TYPE_CLASS_NUMERIC) && !ct->has_class(TYPE_CLASS_NUMERIC)) return 0;
    if (!value->type.descriptor->has_class(TYPE_CLASS_STRING) && ct->has_class(TYPE_CLASS_STRING)) return 0;
  }
  if (err_pending()) return 0;
  ExprNode* converted;
  if (untyped(value)) {
    converted = xlate_convert(b, value, ct->type_code());
  } else {
    converted = b->convert_to_typeref(value, &column->type, 0, true);
  }
  if (converted == nullptr || err_pending()) {
    err_clear();
    return 0;
  }
  if (is_fixed(value)) expr_evaluate(value);
  if (is_fixed(converted)) expr_evaluate(converted);
  if (err_pending()) {
    // The value does not fit the column's type (40000 in a SMALLINT column).
    err_clear();
    return 0;
  }
  if (is_fixed(value) && is_fixed(converted) &&
      ((value->flags & EXPR_NULL) != (converted->flags & EXPR_NULL))) {
    return 0;
  }
  if (is_fixed(value) && (value->flags & EXPR_NULL) == 0 && !untyped(value)) {
    const int code = common_code(value, converted);
    ExprNode* a = xlate_convert(b, value, code);
    ExprNode* c = xlate_convert(b, converted, code);
    if (a == nullptr || c == nullptr || err_pending()) {
      err_clear();
      return 0;
    }
    expr_evaluate(a);
    expr_evaluate(c);
    if (err_pending()) {
      err_clear();
      return 0;
    }
    if ((a->flags & EXPR_NULL) != 0 || (c->flags & EXPR_NULL) != 0) return 0;
    if (a->type.descriptor->equal(&a->value, &c->value) == 0) return 0;
  } else if (!is_fixed(value) && !equality && !untyped(value)) {
    if (!type_promotes_to(op_type_code(value), ct->type_code())) return 0;
  }
  *out = converted;
  return 1;
}

PredicateNode* xlate_comparison(CondTranslator* t, ExprNode* l, ExprNode* r, int kind) {
  if (l == nullptr || r == nullptr || err_pending()) return nullptr;
  ExprBuilder* b = t->builder;
  if (t->strip_conversions) {
    l = strip(l);
    r = strip(r);
  }
  if (reads_column(r) && !reads_column(l)) {
    ExprNode* s = l;
    l = r;
    r = s;
    kind = cmp_kind_mirror(kind);
  }
  ExprNode* left_column = reads_column(l) ? l : nullptr;
  ExprNode* right_column = reads_column(r) ? r : nullptr;
  ExprNode* left_fitted = nullptr;
  ExprNode* right_fitted = nullptr;
  bool fit_failed = false;
  if (left_column != nullptr && !xlate_fit_to_column(b, left_column, r, &right_fitted, kind == CMP_KIND_EQ))
    fit_failed = true;
  if (right_column != nullptr && !xlate_fit_to_column(b, right_column, l, &left_fitted, kind == CMP_KIND_EQ))
    fit_failed = true;
  const int code = common_code(l, r);
  ExprNode* lc = l;
  ExprNode* rc = r;
  if (code != 0) {
    lc = xlate_convert(b, l, code);
    rc = xlate_convert(b, r, code);
    if (lc == nullptr || rc == nullptr || err_pending()) return nullptr;
  } else {
    // NULL compared with NULL: both stay untyped; the comparison is unknown.
    lc = xlate_convert(b, l, TYPE_INT);
    rc = xlate_convert(b, r, TYPE_INT);
    if (lc == nullptr || rc == nullptr) return nullptr;
  }
  CmpPred* p = pred_new_comparison(t->context, kind, lc, rc, left_column, right_column, left_fitted, right_fitted);
  if (p != nullptr && fit_failed) p->estimate.usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
  return p;
}

PredicateNode* xlate_comparison_nodes(ExprBuilder* builder, ExprNode* left, ExprNode* right, int kind) {
  CondTranslator t;
  cond_translator_init(&t, builder);
  if (t.context == nullptr) return nullptr;
  return xlate_comparison(&t, left, right, kind);
}

PredicateNode* pred_merge_junction(int kind, PredicateNode* p, PredicateNode* q) {
  if (p == nullptr || q == nullptr) return nullptr;
  if (p->kind() == kind) {
    auto* pj = static_cast<JunctionPred*>(p);
    if (q->kind() == kind) pred_merge_junction(pj, static_cast<JunctionPred*>(q));
    else if (!pred_junction_add(pj, q)) return nullptr;
    pj->compute_estimate();
    return pj;
  }
  if (q->kind() == kind) {
    auto* qj = static_cast<JunctionPred*>(q);
    if (!pred_junction_add(qj, p)) return nullptr;
    qj->compute_estimate();
    return qj;
  }
  return nullptr;
}

PredicateNode* xlate_in_list(CondTranslator* t, ParseNode* n) {
  ExprBuilder* b = t->builder;
  ExprNode* left = xlate_node(b, child(n, 0));
  if (err_pending()) return nullptr;
  if (t->strip_conversions) left = strip(left);
  auto* items = reinterpret_cast<ListCell*>(child(n, 1));
  uint32_t count = 0;
  for (ListCell* c = items; c != nullptr; c = c->next) ++count;
  if (count == 0) return nullptr;
  auto* constants = static_cast<ExprNode**>(heap_alloc(t->context->scope(), XLATE_LINK_HEAP_TAG, sizeof(ExprNode*) * count));
  auto* residual = static_cast<ExprNode**>(heap_alloc(t->context->scope(), XLATE_LINK_HEAP_TAG, sizeof(ExprNode*) * count));
  PredicateNode* result = nullptr;
  bool failed = constants == nullptr || residual == nullptr;
  uint32_t nc = 0;
  uint32_t nr = 0;
  for (ListCell* c = items; c != nullptr && !failed; c = c->next) {
    ExprNode* v = xlate_node(b, static_cast<ParseNode*>(c->element));
    if (err_pending()) {
      failed = true;
      break;
    }
    if ((v->flags & EXPR_CONSTANT) != 0 && (v->flags & EXPR_EVALUATED) != 0) constants[nc++] = v;
    else residual[nr++] = v;
  }
  if (!failed && nc > 0) {
    // One common type for the left operand and every constant.
    int code = op_type_code(left);
    for (uint32_t i = 0; i < nc; ++i) {
      const int c = op_type_code(constants[i]);
      code = code == 0 ? c : (c == 0 ? code : type_common_type(code, c));
    }
    if (code == 0) code = TYPE_INT;
    ExprNode* value = xlate_convert(b, left, code);
    for (uint32_t i = 0; i < nc && value != nullptr; ++i) {
      constants[i] = xlate_convert(b, constants[i], code);
      if (constants[i] == nullptr) value = nullptr;
      else expr_evaluate(constants[i]);
    }
    if (value == nullptr || err_pending()) {
      failed = true;
    } else {
      InListPred* list = pred_new_in_list(t->context, &value, 1);
      if (list == nullptr || !pred_in_list_reserve(list, nc)) {
        failed = true;
      } else {
        for (uint32_t i = 0; i < nc && !failed; ++i) {
          if (!pred_in_list_add_row(list, &constants[i])) failed = true;
        }
        pred_in_list_finish(list);
        result = list;
      }
    }
  }
  for (uint32_t i = 0; i < nr && !failed; ++i) {
    PredicateNode* eq = xlate_comparison(t, left, residual[i], CMP_KIND_EQ);
    if (eq == nullptr) {
      failed = true;
      break;
    }
    if (result == nullptr) {
      result = eq;
    } else {
      PredicateNode* m = pred_merge_junction(PRED_KIND_OR, result, eq);
      result = m != nullptr ? m : pred_new_or(t->context, result, eq);
      if (result == nullptr) failed = true;
    }
  }
  heap_free(constants);
  heap_free(residual);
  return failed ? nullptr : result;
}

namespace {

// An internal function over a pattern and, when there is one, its escape.
ExprNode* call_internal(ExprBuilder* b, const char* name, ExprNode* a, ExprNode* c) {
  const int32_t number = xlate_builtin_number(name);
  if (number < 0) return nullptr;
  ExprNode* ops[2] = {a, c};
  ExprNode* r = bif_build_call(b, uint32_t(number), ops, c != nullptr ? 2 : 1, false);
  return err_pending() ? nullptr : r;
}

bool evaluated_not_null(ExprNode* n) {
  if (n == nullptr || !is_fixed(n)) return false;
  expr_evaluate(n);
  return !err_pending() && (n->flags & EXPR_NULL) == 0;
}

uint8_t escape_char(ExprNode* e) {
  if (e == nullptr || !evaluated_not_null(e)) return 0;
  uint8_t c = 0;
  ValueBufferCore* buf = val_buffer(e);
  if (buf != nullptr && buf->length > 0) vbuf_read_range(buf, 0, &c, 1);
  return c;
}

// Packed SQLSTATE 53018 (a value that does not fit the subject's type).
constexpr uint32_t kPackedSqlstate53018 = 0x050C0048;

// Whether equality and LIKE agree for the subject's type: a blank-padded comparison
// ignores trailing blanks where LIKE does not.
bool equality_agrees_with_like(ExprNode* subject) {
  const int code = op_type_code(subject);
  return code != TYPE_FIXCHAR && code != TYPE_VARCHAR && code != TYPE_STRING && code != TYPE_LONG_VARCHAR;
}


// A value as text for LIKE: character values keep their type and declared length (the
// compiled pattern is sized from it), others are converted to TYPE_STRING.
ExprNode* as_text(ExprBuilder* b, ExprNode* n) {
  if (n != nullptr && n->type.descriptor != nullptr && n->type.descriptor->has_class(TYPE_CLASS_STRING) &&
      n->type.param != 0)
    return n;
  return xlate_convert(b, n, TYPE_STRING);
}

// The prefix range of a LIKE: subject >= lower AND subject < upper (> lower when the context
// asks for a strict lower bound). The bounds are built in the collation's order (the next
// and previous characters by sort weight), so they are compared as text of the subject's
// type, under the database collation, as the subject's index orders its keys. Compared as
// bytes they would cut off matching rows whose letters sort apart from their byte values: a
// case-insensitive collation puts 'B' right after 'a', and 'banana' is not below 'bB' bytewise.
PredicateNode* like_prefix_range(CondTranslator* t, ExprNode* subject, ExprNode* lower, ExprNode* upper) {
  ExprBuilder* b = t->builder;
  const int code = op_type_code(subject) != 0 ? op_type_code(subject) : TYPE_STRING;
  ExprNode* lower_text = xlate_convert(b, lower, code);
  ExprNode* upper_text = xlate_convert(b, upper, code);
  if (lower_text == nullptr || upper_text == nullptr) return nullptr;
  PredicateNode* lo = xlate_comparison(t, subject, lower_text,
                                       t->context->like_strict_lower_bound() ? CMP_KIND_GT : CMP_KIND_GE);
  PredicateNode* hi = xlate_comparison(t, subject, upper_text, CMP_KIND_LT);
  if (lo == nullptr || hi == nullptr) return nullptr;
  return and_or(t, PRED_KIND_AND, lo, hi);
}

}  // namespace

PredicateNode* xlate_like(CondTranslator* t, ExprNode* s, ExprNode* p, ExprNode* e) {
  ExprBuilder* b = t->builder;
  ExprNode* pattern = as_text(b, p);
  ExprNode* escape = e != nullptr ? as_text(b, e) : nullptr;
  if (pattern == nullptr || (e != nullptr && escape == nullptr) || err_pending()) return nullptr;
  ExprNode* compiled = call_internal(b, "<like pattern>", pattern, escape);
  ExprNode* subject = as_text(b, s);
  if (compiled == nullptr || subject == nullptr || err_pending()) return nullptr;
  const bool escape_null = e != nullptr && is_fixed(escape) && !evaluated_not_null(escape);
  if (evaluated_not_null(compiled) && evaluated_not_null(pattern) && !escape_null) {
    uint8_t text[254];
    auto* buf = val_buffer(pattern);
    const uint32_t total = buf != nullptr ? buf->length : 0;
    const uint32_t n = total < sizeof text ? total : uint32_t(sizeof text);
    if (n > 0) vbuf_read_range(buf, 0, text, n);
    const uint8_t esc = escape_char(escape);
    const uint32_t prefix = like_literal_prefix_length(text, n, esc);
    if (prefix == total && total <= sizeof text && esc == 0 && equality_agrees_with_like(s)) {
      // The whole pattern is literal: an equality, where equality means what LIKE means.
      ExprNode* fitted = xlate_convert(b, p, op_type_code(s) != 0 ? op_type_code(s) : TYPE_STRING);
      if (fitted != nullptr && !err_pending()) {
        expr_evaluate(fitted);
        if (!err_pending() && (fitted->flags & EXPR_NULL) == 0) return xlate_comparison(t, s, p, CMP_KIND_EQ);
      }
      if (err_pending() && err_current_row()->sqlstate != kPackedSqlstate53018) return nullptr;
      err_clear();
    } else if (prefix == 0 && total == 1 && text[0] == '%') {
      // s LIKE '%' holds for every value and is unknown for NULL: a truth map over
      // s IS NULL (true gives unknown, false gives true), not NOT (s IS NULL), which
      // would be false for NULL and make NOT (s LIKE '%') true there.
      PredicateNode* isnull = pred_new_is_null(t->context, s);
      return isnull == nullptr ? nullptr
                               : pred_new_truth_map(t->context, isnull, PRED_UNKNOWN, PRED_TRUE, PRED_UNKNOWN);
    }
    LikePred* like = pred_new_like(t->context, subject, compiled, pattern, escape);
    if (like == nullptr || prefix == 0) return like;
    ExprNode* lower = call_internal(b, "<like lower bound>", pattern, escape);
    ExprNode* upper = call_internal(b, "<like upper bound>", pattern, escape);
    if (lower == nullptr || upper == nullptr || !evaluated_not_null(lower) || !evaluated_not_null(upper)) {
      err_clear();
      return like;
    }
    like->estimate.selectivity = 1.0;
    like->estimate.source = EST_SOURCE_TRUTH_DEFAULT;
    PredicateNode* both = like_prefix_range(t, subject, lower, upper);
    if (both == nullptr) return nullptr;
    return and_or(t, PRED_KIND_AND, both, like);
  }
  LikePred* like = pred_new_like(t->context, subject, compiled, pattern, escape);
  if (like != nullptr && (t->context->statement_flags() & XLATE_STMT_NO_CASE_LOOKUP) != 0 &&
      p->routine == expr_eval_untyped_param) {
    return xlate_like_param_range(t, s, pattern, escape, like);
  }
  return like;
}

PredicateNode* xlate_like_param_range(CondTranslator* t, ExprNode* s, ExprNode* pattern, ExprNode* escape,
                                      PredicateNode* like) {
  ExprBuilder* b = t->builder;
  ExprNode* lower = call_internal(b, "<like lower bound>", pattern, escape);
  ExprNode* upper = call_internal(b, "<like upper bound>", pattern, escape);
  if (lower == nullptr || upper == nullptr) return nullptr;
  ExprNode* subject = as_text(b, s);
  if (subject == nullptr) return nullptr;
  PredicateNode* both = like_prefix_range(t, subject, lower, upper);
  if (both == nullptr) return nullptr;
  return and_or(t, PRED_KIND_AND, both, like);
}

PredicateNode* xlate_quantified_comparison(CondTranslator* t, ParseNode* comparison) {
  // The sub-query forms belong to the planners: the context answers the whole comparison.
  PredicateNode* p = t->context->predicate_of(comparison);
  if (p == nullptr && !err_pending()) xlate_report_node_error(comparison);
  return p;
}
