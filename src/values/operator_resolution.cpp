// Signature search, resolution of operator and conversion nodes, stepwise promotion along
// the promotion chains, the common type of two values, and the result hooks.
#include "values/operator_resolution.h"

#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/conversion.h"
#include "values/decimal_types.h"
#include "values/operator_environment.h"

namespace {

// Hooks get only the statement object, yet some convert operands: they use the builder
// of the resolution running on this thread. Resolution never yields, so the task cannot
// move to another thread while the word is set.
thread_local ExprBuilder* t_resolving = nullptr;

// Resolutions nest: convert_node runs inside resolve_operator, and a hook may start further
// conversions. Each scope therefore restores the builder it found instead of clearing the word, or
// the outer resolution's hook would lose its builder. Copying is barred because a copy would
// restore a second time.
class ResolvingScope {
 public:
  explicit ResolvingScope(ExprBuilder* builder) : saved_(t_resolving) { t_resolving = builder; }
  ~ResolvingScope() { t_resolving = saved_; }
  ResolvingScope(const ResolvingScope&) = delete;
  ResolvingScope& operator=(const ResolvingScope&) = delete;

 private:
  ExprBuilder* saved_;
};

// Operands from the fourth on share the code in later. The same field holds SIG_END in the entry
// that closes a table.
int entry_code(const SignatureEntry* e, uint32_t i) {
  switch (i) {
    case 0: return e->operand1;
    case 1: return e->operand2;
    case 2: return e->operand3;
    default: return e->later;
  }
}

bool at_end(const SignatureEntry* e) { return e->later == SIG_END; }

int promoted_of(int code) {
  const TypeDescriptor* d = type_descriptor_for(code);
  return d == nullptr ? code : d->promoted_code();
}

// Climbs until a type promotes to itself, which marks the top; a code without a descriptor counts
// as its own top. The guard ends the walk even if the promotions formed a cycle.
int chain_top(int code) {
  for (int guard = 0; guard <= TYPE_CODE_COUNT; ++guard) {
    int next = promoted_of(code);
    if (next == code) return code;
    code = next;
  }
  return code;
}

// Builder calls fail in two ways, with null or with the builder's error node, and callers hand on
// whichever they received.
bool failed(ExprBuilder* b, const ExprNode* n) { return n == nullptr || n == b->error_result(); }

// A one-operand conversion node over `operand`, not yet typed.
ExprNode* new_conversion_over(ExprBuilder* b, ExprNode* operand, bool implicit) {
  ExprNode* conv = b->new_node(1);
  if (conv == nullptr) return nullptr;
  conv->operands[0].operand = operand;
  conv->routine = expr_eval_conversion;
  // The operand's builder mark carries over to the conversion; an implicit conversion gets the
  // mark even when its operand has none.
  conv->flags |= operand->flags & EXPR_BUILDER_MARK;
  if (implicit) conv->flags |= EXPR_BUILDER_MARK | EXPR_IMPLICIT_CONVERSION;
  return conv;
}

}  // namespace

ExprBuilder* op_resolving_builder() { return t_resolving; }

// Strictly upwards: a type does not reach itself, so callers test for equal codes separately.
bool type_reaches(int x, int y) { return x != y && type_promotion_steps(x, y) > 0; }

// Returns the first entry that fits without any demotion, with *exact set to 1. Failing that, it
// returns the last entry that fits once some operand or the result is demoted, with *exact left at
// 0. The order of the table therefore matters in both cases: the earliest direct match wins, but
// the latest indirect one.
const SignatureEntry* type_find_signature(const SignatureEntry* table, const ExprNode* node,
                                          const TypeRef* target, bool allow_fallback,
                                          int* exact) {
  *exact = 0;
  if (table == nullptr || at_end(table)) return nullptr;
  if (node->operand_count == 0) {
    *exact = 1;
    return table;
  }
  const int target_code =
      (target != nullptr && target->descriptor != nullptr) ? target->descriptor->base_code() : -1;
  const SignatureEntry* candidate = nullptr;
  const SignatureEntry* last = nullptr;
  for (const SignatureEntry* e = table; !at_end(e); ++e) {
    last = e;
    bool result_direct = true;
    // An entry whose result shares no chain with the target is passed over. One that does share a
    // chain stays in play but is no longer exact, since the result needs a further conversion.
    // Result code 0 suits any target.
    if (target_code >= 0 && e->result != 0 && e->result != target_code) {
      if (!type_reaches(e->result, target_code) && !type_reaches(target_code, e->result)) continue;
      result_direct = false;
    }
    bool all_direct = true;
    bool acceptable = true;
    for (uint32_t i = 0; i < node->operand_count; ++i) {
      const ExprNode* operand = expr_pair(const_cast<ExprNode*>(node), i)->operand;
      const int have = operand == nullptr ? 0 : op_base_code(operand);
      const int want = entry_code(e, i);
      // Code 0 on either side matches anything. An INT operand for a BIGINT entry is direct
      // because INT promotes to BIGINT; a BIGINT operand for an INT entry has to go down the chain
      // and makes the entry a mere candidate.
      if (have == 0 || want == 0 || have == want || type_reaches(have, want)) continue;
      if (type_reaches(want, have)) {
        all_direct = false;
        continue;
      }
      acceptable = false;
      break;
    }
    if (!acceptable) continue;
    if (all_direct && result_direct) {
      *exact = 1;
      return e;
    }
    candidate = e;  // a later acceptable entry replaces an earlier one
  }
  if (candidate != nullptr) return candidate;
  // With the fallback allowed, an entry that fits nothing is still returned, namely the table's
  // last. As *exact is 0, resolve_operator then sends the operands through the conversion table.
  return allow_fallback ? last : nullptr;
}

// The rules are tried in order and the first that applies decides. Code 0 yields to the other
// type, and TIME wins over every other type. Types on chains with the same top meet on the chain,
// so INT and BIGINT give BIGINT. The remaining rules compare only the tops, so an INT counts there
// as whatever its chain ends in.
int type_common_type(int a, int b) {
  if (a == b) return a;
  if (a == 0) return b;
  if (b == 0) return a;
  if (a == TYPE_TIME || b == TYPE_TIME) return TYPE_TIME;
  const int ta = chain_top(a);
  const int tb = chain_top(b);
  if (ta == tb) {
    if (type_reaches(a, b)) return b;
    // The lowest type on a's chain that b's chain also holds.
    for (int c = a, guard = 0; guard <= TYPE_CODE_COUNT; ++guard) {
      if (c == b || type_reaches(b, c)) return c;
      int next = promoted_of(c);
      if (next == c) break;
      c = next;
    }
    return ta;
  }
  if (ta == TYPE_TIMESTAMP || tb == TYPE_TIMESTAMP) return TYPE_TIMESTAMP;
  if ((ta == TYPE_LONG_VARCHAR && tb == TYPE_LONG_BINARY) ||
      (ta == TYPE_LONG_BINARY && tb == TYPE_LONG_VARCHAR))
    return TYPE_LONG_BINARY;
  if ((ta == TYPE_DECIMAL && tb == TYPE_DOUBLE) || (ta == TYPE_DOUBLE && tb == TYPE_DECIMAL))
    return TYPE_DOUBLE;
  if (ta == TYPE_JAVA_OBJECT) return tb == TYPE_LONG_BINARY ? TYPE_LONG_BINARY_ALT : tb;
  if (tb == TYPE_JAVA_OBJECT) return ta == TYPE_LONG_BINARY ? TYPE_LONG_BINARY_ALT : ta;
  // Whatever no rule above settles meets in DECIMAL, for instance a chain ending in LONG_VARCHAR
  // against one ending in DECIMAL or DOUBLE.
  return TYPE_DECIMAL;
}

namespace {

// Digits of an integer type's largest value, 0 for a type that is not an integer.
int integer_digits(int code) {
  // Signed and unsigned types share a count up to 32 bits, but not at 64: 9223372036854775807 has
  // 19 digits and 18446744073709551615 has 20.
  switch (code) {
    case TYPE_BIT: return 1;
    case TYPE_TINYINT: return 3;
    case TYPE_SMALLINT:
    case TYPE_UNSIGNED_SMALLINT: return 5;
    case TYPE_INT:
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT: return 10;
    case TYPE_BIGINT: return 19;
    case TYPE_UNSIGNED_BIGINT: return 20;
    default: return 0;
  }
}

// A numeric type's precision and scale as a decimal; false for a type that has none.
bool decimal_shape(const TypeRef* t, int* p, int* s) {
  const int code = t->descriptor->type_code();
  if (t->descriptor->base_code() == TYPE_DECIMAL) {
    *p = type_param_precision(t->param);
    *s = type_param_scale(t->param);
    return true;
  }
  *p = integer_digits(code);
  *s = 0;
  return *p != 0;
}

}  // namespace

int type_set_column_type(const TypeRef* a, const TypeRef* b, TypeRef* out) {
  if (a->descriptor == nullptr || b->descriptor == nullptr) return 0;
  const bool numeric = a->descriptor->has_class(TYPE_CLASS_NUMERIC) && b->descriptor->has_class(TYPE_CLASS_NUMERIC);
  const bool string = a->descriptor->has_class(TYPE_CLASS_STRING) && b->descriptor->has_class(TYPE_CLASS_STRING);
  // Types of different classes (a number and a text) still meet in their common type: a
  // branch left in its own type would hand its values out as another type's.
  const int code = type_common_type(a->descriptor->type_code(), b->descriptor->type_code());
  const TypeDescriptor* d = type_descriptor_for(code);
  if (d == nullptr) return 0;
  out->descriptor = d;
  d->init_params(out);
  // From here on the defaults set by init_params are replaced where the inputs say more. Two
  // strings take the larger parameter, so the longer value still fits.
  if (string) {
    out->param = a->param > b->param ? a->param : b->param;
  } else if (d->base_code() == TYPE_DECIMAL) {
    int p1, s1, p2, s2;
    const bool shaped_a = decimal_shape(a, &p1, &s1);
    const bool shaped_b = decimal_shape(b, &p2, &s2);
    if (shaped_a && shaped_b) {
      // Integer digits and fraction digits are maximised separately. DECIMAL(10,2) with
      // DECIMAL(8,4) gives scale 4 and 8 integer digits, hence precision 12 before the cap; taking
      // the larger precision alone would lose two integer digits.
      int s = s1 > s2 ? s1 : s2;
      int p = (p1 - s1 > p2 - s2 ? p1 - s1 : p2 - s2) + s;
      dec_cap_result_params(&p, &s, op_decimal_precision(), 0);
      out->param = type_param_decimal(p, s);
    } else if (!numeric && (shaped_a || shaped_b)) {
      // A number meeting a non-number: only one side has a precision and scale, and the result
      // takes them from that side.
      out->param = shaped_a ? type_param_decimal(p1, s1) : type_param_decimal(p2, s2);
    }
  } else if (a->descriptor == d) {
    out->param = a->param;
  } else if (b->descriptor == d) {
    out->param = b->param;
  }
  return 1;
}

// ---- Resolution ------------------------------------------------------------------------------

ExprNode* ExprBuilder::resolve_operator(const OperatorSpec* opspec, ExprNode* node,
                                        const TypeRef* target, bool implicit) {
  ResolvingScope scope(this);
  int exact = 0;
  const SignatureEntry* e = type_find_signature(opspec->table, node, target,
                                                (opspec->flags & OPSPEC_FALLBACK) != 0, &exact);
  if (e == nullptr || e->hook == nullptr) {
    // The operands stay with the builder; only this node's block goes.
    heap_free(node);
    if (context_->statement() == nullptr) return nullptr;
    err_raise(ERR_NO_MATCHING_OPERATOR);
    return error_result();
  }
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    ExprOperandPair* pair = expr_pair(node, i);
    const int want = entry_code(e, i);
    ExprNode* operand = pair->operand;
    if (want == 0 || operand == nullptr) continue;
    if (expr_type_placeholder(operand, want)) continue;
    // Base codes are compared, so an operand that is a variant of the wanted type is used as it
    // is.
    if (op_base_code(operand) == want) continue;
    ExprNode* converted;
    // An exact match means each operand lies below the wanted type on its chain, so stepping
    // upwards is enough. Otherwise the operand may have to go down or leave its chain, and the
    // conversion table decides how.
    if (exact != 0) {
      converted = promote_to_type(operand, want, nullptr, implicit);
    } else {
      ExprNode* conv = new_conversion_over(this, operand, implicit);
      if (conv == nullptr) {
        heap_free(node);
        return error_result();
      }
      TypeRef t;
      val_init_type(&t, want, 0);
      if (op_base_code(operand) == 0) t.param = 0;
      converted = convert_node(conv, &t, false, implicit);
    }
    if (failed(this, converted)) {
      heap_free(node);
      return converted;
    }
    pair->operand = converted;
  }
  node->routine = e->routine;
  // A target of the entry's result type is taken whole, with its parameter. Result code 0 means
  // the type of the first operand, read after the conversions above have replaced it. Otherwise
  // the result type starts with default parameters.
  if (target != nullptr && target->descriptor != nullptr &&
      target->descriptor->base_code() == e->result) {
    node->type = *target;
  } else if (e->result == 0 && node->operand_count > 0) {
    node->type = node->operands[0].operand->type;
  } else {
    val_init_type(&node->type, e->result, 0);
  }
  node->flags |= EXPR_CONSTANT;
  // The hook runs after the operands and the result type are settled: the decimal hooks read the
  // converted operands' precision and scale and overwrite the node's parameter. Null from a hook
  // means that it could not convert an operand.
  ExprNode* hooked = e->hook(context_->statement(), node);
  if (hooked == nullptr) return nullptr;
  ExprNode* done = finish_and_fold(hooked, (opspec->flags & OPSPEC_AGGREGATE) != 0);
  // The entry was also accepted when its result merely shared a chain with the target; the
  // remaining steps are added here, on top of the finished operator.
  if (!failed(this, done) && target != nullptr && target->descriptor != nullptr &&
      e->result != 0 && target->descriptor->base_code() != e->result)
    done = promote_to_type(done, target->descriptor->type_code(), target, implicit);
  return done;
}

ExprNode* ExprBuilder::new_binary_operator(const OperatorSpec* opspec, ExprNode* left,
                                           ExprNode* right) {
  ExprNode* node = new_node(2);
  if (node == nullptr) return error_result();
  node->operands[0].operand = left;
  node->operands[1].operand = right;
  return resolve_operator(opspec, node, nullptr, false);
}

ExprNode* ExprBuilder::new_unary_operator(const OperatorSpec* opspec, ExprNode* operand) {
  ExprNode* node = new_node(1);
  if (node == nullptr) return error_result();
  node->operands[0].operand = operand;
  return resolve_operator(opspec, node, nullptr, false);
}

ExprNode* ExprBuilder::build_operator(ExprNode** operands, uint32_t n,
                                      const SignatureEntry* table, bool aggregate,
                                      bool distinct) {
  ExprNode* node = new_node(n);
  if (node == nullptr) return error_result();
  for (uint32_t i = 0; i < n; ++i) expr_pair(node, i)->operand = operands[i];
  if (distinct) node->flags |= EXPR_DISTINCT;
  // The fallback flag is set for every operator built here, so any non-empty table yields an entry
  // and operands that fit none of them are converted to suit the last.
  const OperatorSpec opspec{OPSPEC_FALLBACK | (aggregate ? OPSPEC_AGGREGATE : 0u), table};
  return resolve_operator(&opspec, node, nullptr, false);
}

ExprNode* ExprBuilder::promote_to_type(ExprNode* node, int type_code, const TypeRef* target,
                                       bool implicit) {
  // Adds one conversion node per step between chain neighbours, each over the previous one, until
  // the wanted type is reached. Taking INT to DECIMAL builds INT to BIGINT and then BIGINT to
  // DECIMAL. A type_code of 0 returns the node unchanged, and the guard bounds the number of
  // steps.
  for (int guard = 0; type_code != 0 && op_type_code(node) != type_code; ++guard) {
    if (guard > TYPE_CODE_COUNT) break;
    const int have = op_type_code(node);
    if (have != 0 && !type_reaches(have, type_code) && !type_reaches(type_code, have))
      return node;  // not on one chain: nothing to walk
    ExprNode* conv = new_conversion_over(this, node, implicit);
    if (conv == nullptr) return error_result();
    int step;
    // An untyped node has no place on a chain, so a single conversion takes it straight to the
    // wanted type.
    if (have == 0) {
      step = type_code;
      if (target != nullptr)
        conv->type = *target;
      else
        val_init_type(&conv->type, type_code, 0);
    } else if (type_reaches(type_code, have)) {
      // A demotion: the chain member just below the node's type on the way down.
      step = type_code;
      while (promoted_of(step) != have) step = promoted_of(step);
      val_init_type(&conv->type, step, 0);
      conv->type.descriptor->setup_demotion(conv);
    } else {
      step = promoted_of(have);
      val_init_type(&conv->type, step, 0);
      // In both directions the lower type of the pair sets up the step: the operand's descriptor
      // for a promotion, the new node's for a demotion.
      node->type.descriptor->setup_promotion(conv);
    }
    // Only the last step takes the target's full type; the steps in between keep default
    // parameters.
    if (step == type_code && target != nullptr) conv->type = *target;
    conv->flags |= EXPR_CONSTANT;
    node = finish_and_fold(conv);
    if (failed(this, node)) return node;
  }
  return node;
}

ExprNode* ExprBuilder::convert_node(ExprNode* conversion, const TypeRef* target, bool requested,
                                    bool implicit) {
  ResolvingScope scope(this);
  if (requested) conversion->flags |= EXPR_CONVERSION_REQUESTED;
  ExprNode* operand = conversion->operands[0].operand;
  int exact = 0;
  const SignatureEntry* e =
      type_find_signature(g_conversion_signatures, conversion, target, false, &exact);
  conversion->type = *target;
  const int have = op_type_code(operand);
  const int want = target->descriptor->type_code();
  const int have_base = op_base_code(operand);
  const int want_base = target->descriptor->base_code();

  // A variant that promotes straight into its base type (the internal decimal of a literal,
  // into DECIMAL) takes that step first when the target of another family lies further down
  // the base type's chain: the walk then goes down from there (2.7 to INT through BIGINT),
  // where no entry of the table would take the internal form for what it is.
  if (have != 0 && have_base != have && have_base != want_base && !type_reaches(have, want) &&
      !type_reaches(want, have)) {
    const int up = promoted_of(have);
    if (up == have_base && type_reaches(want, up)) {
      ExprNode* promoted = promote_to_type(operand, up, nullptr, implicit);
      if (failed(this, promoted)) {
        heap_free(conversion);
        return promoted;
      }
      conversion->operands[0].operand = promoted;
      // Starting over is needed because have, have_base and the entry e were all worked out for
      // the operand before its promotion.
      return convert_node(conversion, target, requested, implicit);
    }
  }

  if (have_base == want_base && !type_reaches(have, want) && !type_reaches(want, have)) {
    // Same family, different exact type (binary and varbinary, say): a retyping copy.
    conversion->routine = expr_eval_conversion;
    conversion->flags |= EXPR_CONSTANT;
    return finish_and_fold(hook_keep_null_unless_conversion_errors(nullptr, conversion));
  }
  if (have == 0 || type_reaches(have, want) || type_reaches(want, have)) {
    // Both types lie on one chain, and stepping along it is the rule. A table entry is used
    // instead only if it is exact and goes the same way. For a conversion upwards its own result
    // must not lie below its operand type, or the value would be narrowed on the way to a wider
    // type. Downwards it must take the operand's base type as it is and must not stop below the
    // wanted type.
    bool use_entry = false;
    if (e != nullptr && exact != 0) {
      if (have == 0 || type_reaches(have, want))
        use_entry = e->result == e->operand1 || type_reaches(e->operand1, e->result);
      else
        use_entry = e->operand1 == have_base && (e->result == want_base || type_reaches(want, e->result));
    }
    if (!use_entry) {
      // promote_to_type builds its own nodes over the operand, so this conversion node is given
      // up; the operand itself lives on.
      heap_free(conversion);
      return promote_to_type(operand, want, target, implicit);
    }
  }
  if (e == nullptr || e->hook == nullptr) {
    heap_free(conversion);
    type_raise_no_conversion(operand, target);
    return context_->statement() == nullptr ? nullptr : error_result();
  }
  if (e->operand1 != 0 && have_base != e->operand1) {
    ExprNode* promoted = promote_to_type(operand, e->operand1, nullptr, implicit);
    if (failed(this, promoted)) {
      heap_free(conversion);
      return promoted;
    }
    conversion->operands[0].operand = promoted;
  }
  // When the entry ends in another type than the wanted one, the node is first typed with the
  // entry's result, and the closing promote_to_type covers the rest of the way.
  if (e->result != 0 && e->result != want_base) val_init_type(&conversion->type, e->result, 0);
  conversion->routine = e->routine;
  conversion->flags |= EXPR_CONSTANT;
  ExprNode* hooked = e->hook(context_->statement(), conversion);
  if (hooked == nullptr) return nullptr;
  ExprNode* done = finish_and_fold(hooked);
  // Folding may already have computed a constant and raised an error; with an error pending no
  // further conversion is put on top. The exact type code is compared, so a variant of the wanted
  // base type still gets its step.
  if (!failed(this, done) && !err_pending() && op_type_code(done) != want)
    done = promote_to_type(done, want, target, implicit);
  return done;
}

// The copy starts with the operand's own type, and callers then overwrite it with the target's.
// Failure is reported as null, which they turn into the error node.
ExprNode* ExprBuilder::new_copy_conversion(ExprNode* operand) {
  ExprNode* conv = new_node(1);
  if (conv == nullptr) return nullptr;
  conv->type = operand->type;
  conv->operands[0].operand = operand;
  conv->routine = expr_eval_conversion;
  conv->flags |= operand->flags & EXPR_BUILDER_MARK;
  if (!op_task_conversion_errors()) conv->flags |= EXPR_KEEP_NULL;
  return conv;
}

ExprNode* ExprBuilder::convert_to_typeref(ExprNode* node, const TypeRef* target, int,
                                          bool implicit) {
  if (op_base_code(node) == 0) return node;
  const TypeDescriptor* td = target->descriptor;
  const bool same_type = op_type_code(node) == td->type_code() &&
                         node->type.param == target->param &&
                         node->type.user_type_id == target->user_type_id;
  if (same_type && td->base_code() != TYPE_DECIMAL) return node;
  // Within one base type a single copy node carrying the target's type is enough, for example to
  // change a string's length; the conversion table is not consulted.
  if (op_base_code(node) == td->base_code()) {
    ExprNode* copy = new_copy_conversion(node);
    if (copy == nullptr) return error_result();
    copy->type = *target;
    copy->flags |= EXPR_CONSTANT;
    return finish_and_fold(copy);
  }
  ExprNode* conv = new_conversion_over(this, node, implicit);
  if (conv == nullptr) return error_result();
  ExprNode* done = convert_node(conv, target, false, implicit);
  // A string target without a length (32767) keeps the width the conversion chose.
  const bool no_length = td->has_class(TYPE_CLASS_STRING) && target->param == CONV_NO_LENGTH;
  // The conversion may reach the right type with another length or precision than asked for. A
  // second node then fits the value to the target's parameter.
  if (!failed(this, done) && !no_length && op_type_code(done) == td->type_code() &&
      done->type.param != target->param) {
    ExprNode* copy = new_copy_conversion(done);
    if (copy == nullptr) return error_result();
    copy->type = *target;
    copy->flags |= EXPR_CONSTANT;
    done = finish_and_fold(copy);
  }
  return done;
}

ExprNode* ExprBuilder::convert_to_type(ExprNode* node, int type_code, bool implicit, int) {
  if (op_type_code(node) == type_code) return node;
  if (expr_type_placeholder(node, type_code)) return node;
  TypeRef t;
  val_init_type(&t, type_code, 0);
  // A string taken to another string type keeps its width (CHAR(2) as a plain string is
  // still 2 bytes long: a width of 0 cuts the value to nothing when it is sent).
  if (t.descriptor != nullptr && t.descriptor->has_class(TYPE_CLASS_STRING) && node->type.descriptor != nullptr &&
      node->type.descriptor->has_class(TYPE_CLASS_STRING))
    t.param = node->type.param;
  ExprNode* conv = new_conversion_over(this, node, implicit);
  if (conv == nullptr) return error_result();
  ExprNode* done = convert_node(conv, &t, false, implicit);
  // The result of converting a constant is computed right away. It counts as a constant only if it
  // is not NULL; for a NULL the value storage is released instead.
  if (!failed(this, done) && done != node && (node->flags & EXPR_CONSTANT) != 0) {
    expr_evaluate(done);
    if ((done->flags & EXPR_NULL) == 0)
      done->flags |= EXPR_CONSTANT;
    else
      done->type.descriptor->release_value(done);
  }
  return done;
}

// ---- Hooks ---------------------------------------------------------------------------------

namespace {

ExprNode* convert_operand(ExprNode* node, uint32_t index, int type_code) {
  // Uses the builder of the resolution in progress, or the default one when a hook is called
  // outside any. The operand is replaced only once its conversion has succeeded; on failure null
  // goes back through the hook to the resolver, which passes it on.
  ExprBuilder* b = t_resolving != nullptr ? t_resolving : &g_default_expr_builder;
  ExprOperandPair* pair = expr_pair(node, index);
  if (pair->operand == nullptr || op_type_code(pair->operand) == type_code) return node;
  ExprNode* converted = b->convert_to_type(pair->operand, type_code, true, 0);
  if (failed(b, converted)) return nullptr;
  pair->operand = converted;
  return node;
}

ExprNode* keep_null_unless_arith(ExprNode* node) {
  // Null is let through so that the checked hooks can wrap a conversion hook without testing its
  // result.
  if (node != nullptr && !op_option_on(OPT_ARITHMETIC_ERRORS)) node->flags |= EXPR_KEEP_NULL;
  return node;
}

void swap_first_two(ExprNode* node) {
  ExprOperandPair* a = expr_pair(node, 0);
  ExprOperandPair* b = expr_pair(node, 1);
  ExprNode* t = a->operand;
  a->operand = b->operand;
  b->operand = t;
}

void decimal_params_of(const ExprNode* n, int* p, int* s) {
  *p = type_param_precision(n->type.param);
  *s = type_param_scale(n->type.param);
}

}  // namespace

ExprNode* hook_identity(void*, ExprNode* node) { return node; }

ExprNode* hook_null_tolerant_keep_null(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  return node;
}

ExprNode* hook_keep_null_unless_arith_errors(void*, ExprNode* node) {
  return keep_null_unless_arith(node);
}

ExprNode* hook_keep_null_unless_conversion_errors(void*, ExprNode* node) {
  if (!op_task_conversion_errors()) node->flags |= EXPR_KEEP_NULL;
  return node;
}

ExprNode* hook_null_tolerant_conversion(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT;
  if (!op_task_conversion_errors()) node->flags |= EXPR_KEEP_NULL;
  return node;
}

ExprNode* hook_swap_operands(void*, ExprNode* node) {
  // After the swap, a routine written for one order of operand types also serves the entry that
  // lists them the other way round.
  swap_first_two(node);
  return node;
}

ExprNode* hook_null_tolerant_leaf(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  return node;
}

ExprNode* hook_param_from_operand(void*, ExprNode* node) {
  if (node->operand_count > 0 && node->operands[0].operand != nullptr)
    node->type.param = node->operands[0].operand->type.param;
  return node;
}

ExprNode* hook_to_decimal_right(void*, ExprNode* node) {
  return convert_operand(node, 1, TYPE_DECIMAL);
}

ExprNode* hook_swap_to_decimal_right(void*, ExprNode* node) {
  // The swap comes first, so index 1 then names what was the left operand.
  swap_first_two(node);
  return convert_operand(node, 1, TYPE_DECIMAL);
}

ExprNode* hook_to_double_left(void*, ExprNode* node) {
  return convert_operand(node, 0, TYPE_DOUBLE);
}

ExprNode* hook_to_double_right(void*, ExprNode* node) {
  return convert_operand(node, 1, TYPE_DOUBLE);
}

ExprNode* hook_to_bigint_both(void*, ExprNode* node) {
  node = convert_operand(node, 0, TYPE_BIGINT);
  return node == nullptr ? nullptr : convert_operand(node, 1, TYPE_BIGINT);
}

ExprNode* hook_to_int_both(void*, ExprNode* node) {
  node = convert_operand(node, 0, TYPE_INT);
  return node == nullptr ? nullptr : convert_operand(node, 1, TYPE_INT);
}

ExprNode* hook_to_double_left_checked(void* s, ExprNode* node) {
  return keep_null_unless_arith(hook_to_double_left(s, node));
}

ExprNode* hook_to_double_right_checked(void* s, ExprNode* node) {
  return keep_null_unless_arith(hook_to_double_right(s, node));
}

ExprNode* hook_to_bigint_both_checked(void* s, ExprNode* node) {
  return keep_null_unless_arith(hook_to_bigint_both(s, node));
}

ExprNode* hook_to_int_both_checked(void* s, ExprNode* node) {
  return keep_null_unless_arith(hook_to_int_both(s, node));
}

ExprNode* hook_comparison(void*, ExprNode* node) {
  // Operand 0 holds the comparison code that op_compare reads; the two values follow it. Shorter
  // nodes are left alone.
  if (node->operand_count < 3) return node;
  ExprNode* a = expr_pair(node, 1)->operand;
  ExprNode* b = expr_pair(node, 2)->operand;
  // An untyped host parameter compared with a typed value takes that value's type, so
  // that it can be described to the client as what it is compared with.
  if (a->routine == expr_eval_untyped_param && op_base_code(b) != 0) {
    a->type = b->type;
    // Both bits must be set: only a reference to a nullable column lets the parameter keep NULL.
    if ((b->flags & (EXPR_COLUMN_REF | EXPR_NULLABLE)) == (EXPR_COLUMN_REF | EXPR_NULLABLE))
      a->flags |= EXPR_KEEP_NULL;
  } else if (b->routine == expr_eval_untyped_param && op_base_code(a) != 0) {
    b->type = a->type;
    if ((a->flags & (EXPR_COLUMN_REF | EXPR_NULLABLE)) == (EXPR_COLUMN_REF | EXPR_NULLABLE))
      b->flags |= EXPR_KEEP_NULL;
  }
  // op_compare reads both values through one descriptor, so both are brought to the common base
  // type here. Two untyped values have common type 0 and stay as they are.
  const int common = type_common_type(op_base_code(a), op_base_code(b));
  if (common == 0) return node;
  if (op_base_code(a) != common && convert_operand(node, 1, common) == nullptr) return nullptr;
  if (op_base_code(b) != common && convert_operand(node, 2, common) == nullptr) return nullptr;
  return node;
}

ExprNode* hook_decimal_add_params(void*, ExprNode* node) {
  int p1, s1, p2, s2, p, s;
  // Requires both operands to be decimals already, since their parameters are read as precision
  // and scale.
  decimal_params_of(node->operands[0].operand, &p1, &s1);
  decimal_params_of(node->operands[1].operand, &p2, &s2);
  dec_add_result_params(p1, s1, p2, s2, &p, &s);
  node->type.param = type_param_decimal(p, s);
  return node;
}

ExprNode* hook_decimal_multiply_params(void*, ExprNode* node) {
  int p1, s1, p2, s2, p, s;
  decimal_params_of(node->operands[0].operand, &p1, &s1);
  decimal_params_of(node->operands[1].operand, &p2, &s2);
  dec_multiply_result_params(p1, s1, p2, s2, op_decimal_precision(), op_decimal_scale(), &p, &s);
  node->type.param = type_param_decimal(p, s);
  return node;
}

ExprNode* hook_decimal_divide_params(void*, ExprNode* node) {
  int p1, s1, p2, s2, p, s;
  decimal_params_of(node->operands[0].operand, &p1, &s1);
  decimal_params_of(node->operands[1].operand, &p2, &s2);
  dec_divide_result_params(p1, s1, p2, s2, op_decimal_precision(), op_decimal_scale(), &p, &s);
  node->type.param = type_param_decimal(p, s);
  // Division by zero makes the node NULL, so unlike the add and multiply hooks this one also
  // settles whether that NULL is kept, depending on the arithmetic-error option.
  return keep_null_unless_arith(node);
}
