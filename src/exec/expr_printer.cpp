// The expression and predicate printer of plan output (see expr_printer.h).
#include "exec/expr_printer.h"

#include "catalog/column_def.h"
#include "catalog/procedure_cache.h"
#include "catalog/user_directory.h"
#include "catalog/table_def.h"
#include "exec/plan_text.h"
#include "exec/plan_texts.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/text_sink.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/stats_estimates.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/function_tables.h"
#include "values/system_functions.h"

namespace {

// Writes expressions and predicates as readable plan text into a sink. print_predicate walks a
// predicate tree and hands operands to print_expression, which first steps through nodes that
// merely pass an operand on, then prints a column, sub-plan path, literal, row position or
// procedure call, or else a call form listing just the leaves beneath. The calls share the sink, a
// context pointer and the negate_ flag, which a NOT sets so that its operand can place the
// negation word itself and invert its estimate. The printing code must put negate_ back to false
// before unrelated predicates are printed. Missing names and nodes become placeholder texts.
bool routine_in_table(const SignatureEntry* table, ExprRoutine routine) {
  if (table == nullptr) return false;
  // The table ends at the entry whose later field is SIG_END; that entry's own routine is not
  // compared.
  for (const SignatureEntry* e = table; e->later != SIG_END; ++e)
    if (e->routine == routine) return true;
  return false;
}

// A node that only hands its one operand on (it stands for that operand in printed text).
bool stands_for_operand(const ExprNode* node) {
  // The operand count is settled first because printed_node reads operand 0 of any node accepted
  // here.
  if (node->operand_count != 1 || node->routine == nullptr) return false;
  // A conversion the statement did not ask for: reading the text back puts it in again.
  if ((node->flags & EXPR_IMPLICIT_CONVERSION) != 0 && (node->flags & EXPR_CONVERSION_REQUESTED) == 0) return true;
  // Both specs are looked up once, on the first call that gets this far, and kept for the life of
  // the process. A name the lookup does not find leaves null and simply matches nothing.
  static const BuiltinFunctionSpec* const pass = bif_find_function("<pass through>");
  static const BuiltinFunctionSpec* const alt = bif_find_function("<pass through alt>");
  return (pass != nullptr && routine_in_table(pass->table, node->routine)) ||
         (alt != nullptr && routine_in_table(alt->table, node->routine));
}

// Follows the chain of pass-through nodes down to the node worth printing. The result is null when
// the chain ends in a null operand, so callers must test it; after 64 steps the node reached is
// returned as it is.
ExprNode* printed_node(ExprNode* node) {
  // Bounded: a malformed chain must not hang plan output.
  for (int i = 0; i < 64 && node != nullptr && stands_for_operand(node); ++i) node = expr_pair(node, 0)->operand;
  return node;
}

// The correlation name wins over the table's own name, so two references to one table stay
// distinguishable in the text. Null means neither has text, and the caller decides what to print
// instead.
const char* instance_name(const TableInstance* inst) {
  if (inst == nullptr) return nullptr;
  if (inst->correlation != nullptr && inst->correlation->text != nullptr) return inst->correlation->text;
  if (inst->name_ref != nullptr && inst->name_ref->text != nullptr) return inst->name_ref->text;
  return nullptr;
}

// The table definition of an instance describes its columns: loaded, or a provider's table.
bool table_qualifies(const TableInstance* inst) {
  if (inst == nullptr || inst->table == nullptr) return false;
  const TableDef* def = inst->table;
  return (def->flags.load() & TDEF_LOADED) != 0 || def->kind == TABLE_KIND_PROVIDER;
}

// The source pointer is read as a column link only when both flags are set. A column reference
// without a source therefore gives null, which print_expression takes as its cue to try the column
// namer.
const TinstColumnLink* column_link(const ExprNode* node) {
  if ((node->flags & (EXPR_COLUMN_REF | EXPR_HAS_SOURCE)) != (EXPR_COLUMN_REF | EXPR_HAS_SOURCE)) return nullptr;
  return static_cast<const TinstColumnLink*>(node->source);
}

// The statement plan a plan-value node takes its value from.
const StatementPlan* value_plan(const ExprNode* node) {
  // The plan object may be the statement plan itself or an iterator belonging to one; in the
  // second case the owning plan is the one whose path gets printed.
  auto* it = static_cast<PlanIterator*>(node->plan_object);
  if (it == nullptr) return nullptr;
  if (it->is_kind(PLAN_KIND_STATEMENT) != 0) return static_cast<const StatementPlan*>(it);
  return it->owning_plan();
}

// Lists the kinds whose print_predicate case reads negate_ and writes the negation word inside its
// own text, as in "x IS NOT NULL". A kind added here must also consume the flag and clear it, or
// the NOT would vanish from the output or leak into a later predicate.
bool places_own_negation(int kind) {
  switch (kind) {
    case PRED_KIND_RANGE:
    case PRED_KIND_IN_LIST:
    case PRED_KIND_LIKE:
    case PRED_KIND_IS_NULL:
    case PRED_KIND_IS_TRUE:
    case PRED_KIND_IS_FALSE:
    case PRED_KIND_IS_UNKNOWN: return true;
    default: return false;
  }
}

// A constant, a per-execution value, or a leaf that holds its value (a NULL literal, a value
// the statement filled in): printed as a literal.
bool is_value_leaf(const ExprNode* node) {
  // Tested before the operand count, so a constant or per-execution node prints as one literal
  // even if it has operands, not as a call over them.
  if ((node->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) return true;
  return node->operand_count == 0 && node->plan_object == nullptr && (node->flags & EXPR_EVALUATED) != 0 &&
         (node->flags & EXPR_COLUMN_REF) == 0;
}

bool is_junction(const PredicateNode* p) { return p->kind() == PRED_KIND_AND || p->kind() == PRED_KIND_OR; }

void blank(TextSink* sink) { txt_put_char(sink, ' '); }

// A name in double quotes, a quote inside doubled (it reads back as the same identifier).
void write_quoted_name(TextSink* sink, const char* name) {
  txt_put_char(sink, PLAN_TEXT_NAME_QUOTE);
  // A null name prints the unknown text between the quotes. A name such as a"b comes out as
  // "a""b".
  for (const char* c = name != nullptr ? name : PLAN_TEXT_UNKNOWN; *c != '\0'; ++c) {
    if (*c == PLAN_TEXT_NAME_QUOTE) txt_put_char(sink, PLAN_TEXT_NAME_QUOTE);
    txt_put_char(sink, *c);
  }
  txt_put_char(sink, PLAN_TEXT_NAME_QUOTE);
}

// The cached procedure a stored-function call names (its first operand holds the
// procedure's id as a 16-bit value), or null. The lookup may read the catalog; whatever it
// records is dropped, since plan output never fails a statement.
const ProcedureObject* called_procedure(ExprNode* node) {
  if (!expr_is_plan_subquery(node) || node->operand_count == 0) return nullptr;
  const ExprNode* id = expr_pair(node, 0)->operand;
  // The id can be read only if it has already been evaluated and is not null; nothing is evaluated
  // here for the sake of printing.
  if (id == nullptr || (id->flags & (EXPR_EVALUATED | EXPR_NULL)) != EXPR_EVALUATED) return nullptr;
  ErrorState saved;
  err_save_state(&saved);
  // The lookup starts from a clean error state, and the restore below puts back whatever was
  // pending before it, so neither an earlier error nor one raised by the lookup changes what the
  // caller sees.
  err_clear();
  const ProcedureObject* procedure = pcache_get_by_id(id->value.u16);
  // The live state keeps its own saved-error stack through the restore; `saved` shares it
  // and is not freed.
  err_restore_state(&saved);
  return procedure;
}

}  // namespace

// Prepares the printer for another text by clearing a leftover negation. The column namer is left
// in place. The context is only tested for null in the expression code: when present, a plan value
// prints as a sub-plan path.
void expr_printer_reset(ExprPrinter* printer, const void* context) {
  printer->context_ = context;
  printer->negate_ = false;
}

void expr_printer_set_column_namer(ExprPrinter* printer, ExprPrinter::ColumnNamer namer, const void* context) {
  printer->namer_ = namer;
  // Removing the namer also drops its context, so no pointer to the caller's data stays behind.
  printer->namer_context_ = namer != nullptr ? context : nullptr;
}

TextSink* txt_write_column_ref(TextSink* sink, const TinstColumnEntry* entry) {
  // Without a usable table definition the whole reference becomes the unknown-column text; with
  // one, a column lacking a name still shows its table name ahead of the unnamed-column text.
  if (entry == nullptr || !table_qualifies(entry->owner)) return txt_write(sink, PLAN_TEXT_UNKNOWN_COLUMN);
  if (const char* owner = instance_name(entry->owner)) {
    txt_write(sink, owner);
    txt_write(sink, PLAN_TEXT_COLUMN_SEPARATOR);
  }
  const ColumnDef* column = entry->column;
  if (column == nullptr || column->name == nullptr || column->name->text == nullptr)
    return txt_write(sink, PLAN_TEXT_UNNAMED_COLUMN);
  return txt_write(sink, column->name->text);
}

int txt_write_source_column(TextSink* sink, const TinstColumnLink* link) {
  // Returns 0 before anything is written, so the caller can fall back to another form without
  // leaving half a name in the sink.
  if (link == nullptr || link->column == nullptr || link->column->name == nullptr ||
      link->column->name->text == nullptr)
    return 0;
  if (const char* owner = instance_name(link->owner)) txt_write(sink, owner);
  txt_write(sink, PLAN_TEXT_COLUMN_SEPARATOR);
  txt_write(sink, link->column->name->text);
  return 1;
}

// ---- Expressions ----

void ExprPrinter::print_expression(ExprNode* node) {
  // The order of the tests below matters: columns come first, then plan values, literals, row
  // positions and procedure calls, and the generic call form takes what is left. Moving a broader
  // test up would hide the more specific text.
  node = printed_node(node);
  if (node == nullptr) {
    txt_write(sink_, PLAN_TEXT_UNKNOWN_NODE);
    return;
  }
  const TinstColumnLink* link = column_link(node);
  if (link != nullptr && txt_write_source_column(sink_, link) != 0) return;
  if ((node->flags & EXPR_COLUMN_REF) != 0) {
    if (link == nullptr) {
      // The namer reports with a nonzero result that it has written the name; on zero the
      // unknown-column text is printed.
      if (namer_ != nullptr && namer_(namer_context_, sink_, node) != 0) return;
      txt_write_column_ref(sink_, nullptr);
      return;
    }
    // Reached when the link holds no printable column name. The temporary entry lets
    // txt_write_column_ref choose between the unknown-column and the unnamed-column text.
    TinstColumnEntry entry{link->column, nullptr, link->owner};
    txt_write_column_ref(sink_, &entry);
    return;
  }
  if (expr_is_plan_value(node) && context_ != nullptr) {
    print_leaf(node, true);
    return;
  }
  if (is_value_leaf(node)) {
    txt_write_literal(sink_, node);
    return;
  }
  if (expr_is_row_position(node)) {
    auto* scan = static_cast<PlanIterator*>(node->plan_object);
    const char* name = scan != nullptr ? instance_name(scan->scanned_instance()) : nullptr;
    txt_write(sink_, name != nullptr ? name : PLAN_TEXT_UNKNOWN);
    txt_write(sink_, PLAN_TEXT_ROW_POSITION_SUFFIX);
    return;
  }
  if (const ProcedureObject* procedure = called_procedure(node)) {
    const CatalogUser* owner = procedure->owner;
    write_quoted_name(sink_, owner != nullptr ? owner->name : nullptr);
    txt_write(sink_, PLAN_TEXT_COLUMN_SEPARATOR);
    write_quoted_name(sink_, procedure->name != nullptr ? procedure->name->text : nullptr);
    txt_put_char(sink_, '(');
    // Starts at 1 because operand 0 holds the procedure's id, not an argument of the call.
    for (uint32_t i = 1; i < node->operand_count; ++i) {
      if (i > 1) txt_write(sink_, PLAN_TEXT_LIST_SEPARATOR);
      print_expression(expr_pair(node, i)->operand);
    }
    txt_put_char(sink_, ')');
    return;
  }
  txt_write(sink_, PLAN_TEXT_CALL_OPEN);
  bool first = true;
  // The operator itself is not named: for a + 2 * b the list holds a, 2 and b. The flag stays true
  // if no leaf was written, and then no blank precedes the closing parenthesis.
  print_leaves(node, &first);
  if (!first) blank(sink_);
  txt_put_char(sink_, ')');
}

// Columns go back to print_expression, which finishes them without returning here, so the two
// methods do not recurse endlessly. With always_as_subplan false, a plan value prints as a path
// only if the printer has a context, and otherwise as a literal.
void ExprPrinter::print_leaf(ExprNode* node, bool always_as_subplan) {
  if ((node->flags & EXPR_COLUMN_REF) != 0) {
    print_expression(node);
  } else if (expr_is_plan_value(node) && (always_as_subplan || context_ != nullptr)) {
    txt_write(sink_, plan_keyword(0));
    blank(sink_);
    plan_write_path(value_plan(node), sink_);
  } else {
    txt_write_literal(sink_, node);
  }
}

// Depth-first in operand order: columns, plan values and constants are the leaves.
void ExprPrinter::print_leaves(ExprNode* node, bool* first) {
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    // Pass-through nodes are skipped at each level, so the leaf test sees the real operand. The
    // first flag is shared through the recursion, which keeps separators right when a nested
    // operand supplies the first leaf.
    ExprNode* operand = printed_node(expr_pair(node, i)->operand);
    if (operand == nullptr) continue;
    const bool leaf = (operand->flags & EXPR_COLUMN_REF) != 0 || is_value_leaf(operand) || expr_is_plan_value(operand);
    if (leaf) {
      if (*first) {
        blank(sink_);
      } else {
        txt_write(sink_, PLAN_TEXT_LIST_SEPARATOR);
      }
      *first = false;
      print_leaf(operand, true);
    } else if (operand->operand_count > 0) {
      print_leaves(operand, first);
    }
  }
}

// ---- Predicates ----

void ExprPrinter::print_negation_word() {
  // Writes a blank before the word but none after it; callers add the following blank themselves.
  blank(sink_);
  txt_write(sink_, plan_keyword(4));
}

void ExprPrinter::print_estimate(PredicateNode* p) {
  const double scale = PLAN_ESTIMATE_DISPLAY_SCALE;
  txt_write(sink_, PLAN_TEXT_ESTIMATE_OPEN);
  const double shown = p->estimate.selectivity * scale;
  // Under a negation the complement is shown. With a scale of 100, a selectivity of 0.2 prints as
  // 20, or as 80 when negate_ is set.
  txt_write_double(sink_, negate_ ? scale - shown : shown);
  txt_write(sink_, PLAN_TEXT_PERCENT);
  blank(sink_);
  txt_write(sink_, stat_estimate_source_text(p->estimate.source));
  const uint64_t e = p->evaluation_count;
  if (e > 0) {
    // The true count is capped at the evaluation count so that the unsigned subtraction for the
    // negated form cannot wrap. With 10 evaluations and 3 true, the negated text shows 7 of 10.
    // The enclosing test for e above 0 also protects the division below.
    const uint64_t t = p->true_count <= e ? p->true_count : e;
    const uint64_t shown_true = negate_ ? e - t : t;
    txt_write(sink_, PLAN_TEXT_COUNT_LABEL);
    txt_write_i64(sink_, static_cast<int64_t>(shown_true));
    txt_write(sink_, PLAN_TEXT_COUNT_DIVIDER);
    txt_write_i64(sink_, static_cast<int64_t>(e));
    blank(sink_);
    txt_write_double(sink_, static_cast<double>(shown_true) * scale / static_cast<double>(e));
    txt_write(sink_, PLAN_TEXT_PERCENT);
  }
  txt_write(sink_, PLAN_TEXT_ESTIMATE_CLOSE);
}

// An operand predicate that must stay one term where an operator follows or precedes it.
void ExprPrinter::print_parenthesized(PredicateNode* p) {
  txt_put_char(sink_, '(');
  print_predicate(p);
  txt_put_char(sink_, ')');
}

void ExprPrinter::print_predicate(PredicateNode* p) {
  if (p == nullptr) {
    txt_write(sink_, PLAN_TEXT_UNKNOWN);
    return;
  }
  switch (p->kind()) {
    case PRED_KIND_AND:
    case PRED_KIND_OR: {
      auto* list = static_cast<JunctionPred*>(p);
      const bool is_or = p->kind() == PRED_KIND_OR;
      // Operands start without negation; a NOT among them sets and clears the flag for its own
      // operand. The flag is thus false again when the estimate of an OR is printed.
      negate_ = false;
      txt_put_char(sink_, '(');
      uint32_t n = 0;
      for (PredicateNode* q = list->first; q != nullptr && n <= list->count; q = q->operand_link, ++n) {
        if (n > 0) {
          txt_put_char(sink_, ')');
          blank(sink_);
          txt_write(sink_, plan_keyword(is_or ? 2 : 3));
          blank(sink_);
          txt_put_char(sink_, '(');
        }
        print_predicate(q);
      }
      txt_put_char(sink_, ')');
      // An AND list prints no estimate of its own; its operands print theirs.
      if (is_or) print_estimate(p);
      return;
    }
    case PRED_KIND_NOT: {
      PredicateNode* operand = p->first_operand();
      if (operand != nullptr && places_own_negation(operand->kind())) {
        // The operand's case writes the negation word and shows the inverted estimate, so nothing
        // is written here. The flag must be set before the call, because that case reads it while
        // printing.
        negate_ = true;
        print_predicate(operand);
        negate_ = false;
        return;
      }
      txt_write(sink_, plan_keyword(4));
      blank(sink_);
      // Here the word stands in front of the operand, so the operand prints its own, uninverted
      // estimate: for NOT a = 1 the figure is that of a = 1.
      negate_ = false;
      // A list keeps its own parentheses per operand only: NOT takes the whole list.
      if (operand != nullptr && is_junction(operand)) {
        // Two operands print as (a) AND (b). Without the outer pair, the text NOT (a) AND (b)
        // would negate only a.
        print_parenthesized(operand);
      } else {
        print_predicate(operand);
      }
      return;
    }
    case PRED_KIND_COMPARISON: {
      auto* cmp = static_cast<CmpPred*>(p);
      print_expression(cmp->left);
      blank(sink_);
      txt_write_compare_op(sink_, cmp->compare_kind);
      blank(sink_);
      print_expression(cmp->right);
      print_estimate(p);
      return;
    }
    case PRED_KIND_RANGE: {
      auto* range = static_cast<RangePred*>(p);
      // The short form with one keyword means that both ends are included, so it is used only if
      // both bounds carry the equality bit. A range such as x > 1 and x <= 5 has to be written as
      // two comparisons.
      const bool inclusive = (range->low_kind & CMP_KIND_EQ) != 0 && (range->high_kind & CMP_KIND_EQ) != 0;
      if (inclusive) {
        print_expression(range->value);
        if (negate_) print_negation_word();
        blank(sink_);
        txt_write(sink_, plan_keyword(5));
        blank(sink_);
        print_expression(range->low);
        blank(sink_);
        txt_write(sink_, plan_keyword(3));
        blank(sink_);
        print_expression(range->high);
      } else {
        if (negate_) {
          txt_write(sink_, plan_keyword(4));
          blank(sink_);
        }
        // The parentheses keep both comparisons together, so that a preceding negation word covers
        // the pair and not just the lower bound.
        txt_put_char(sink_, '(');
        print_expression(range->value);
        blank(sink_);
        txt_write_compare_op(sink_, range->low_kind);
        blank(sink_);
        print_expression(range->low);
        blank(sink_);
        txt_write(sink_, plan_keyword(3));
        blank(sink_);
        print_expression(range->value);
        blank(sink_);
        txt_write_compare_op(sink_, range->high_kind);
        blank(sink_);
        print_expression(range->high);
        txt_put_char(sink_, ')');
      }
      // The estimate reads negate_, so the flag may be cleared only afterwards. The IN, IS NULL
      // and LIKE cases keep the same order.
      print_estimate(p);
      negate_ = false;
      return;
    }
    case PRED_KIND_IN_LIST: {
      auto* list = static_cast<InListPred*>(p);
      const uint32_t w = list->column_count;
      // A single tested value is printed bare; several are grouped in parentheses, matching the
      // way each row of the list is grouped below.
      if (w == 1) {
        print_expression(list->values != nullptr ? list->values[0] : nullptr);
      } else {
        txt_put_char(sink_, '(');
        for (uint32_t i = 0; i < w; ++i) {
          if (i > 0) txt_write(sink_, PLAN_TEXT_LIST_SEPARATOR);
          print_expression(list->values != nullptr ? list->values[i] : nullptr);
        }
        txt_put_char(sink_, ')');
      }
      if (negate_) print_negation_word();
      blank(sink_);
      txt_write(sink_, plan_keyword(8));
      blank(sink_);
      txt_put_char(sink_, '(');
      for (uint32_t r = 0; r < list->row_count; ++r) {
        ExprNode** row = list->row(r);
        // With several columns, this text closes the previous row and opens the next. Two rows of
        // two values come out as ((1, 2), (3, 4)), the last row being closed after the loop.
        if (w > 1) txt_write(sink_, r == 0 ? "(" : "), (");
        if (w == 1 && r > 0) txt_write(sink_, PLAN_TEXT_LIST_SEPARATOR);
        for (uint32_t i = 0; i < w; ++i) {
          if (i > 0) txt_write(sink_, PLAN_TEXT_LIST_SEPARATOR);
          print_expression(row != nullptr ? row[i] : nullptr);
        }
      }
      txt_put_char(sink_, ')');
      if (w > 1) txt_put_char(sink_, ')');
      print_estimate(p);
      negate_ = false;
      return;
    }
    case PRED_KIND_IS_NULL: {
      print_expression(static_cast<IsNullPred*>(p)->value);
      blank(sink_);
      txt_write(sink_, plan_keyword(9));
      blank(sink_);
      if (negate_) {
        txt_write(sink_, plan_keyword(4));
        blank(sink_);
      }
      txt_write(sink_, plan_keyword(10));
      print_estimate(p);
      negate_ = false;
      return;
    }
    case PRED_KIND_IS_TRUE:
    case PRED_KIND_IS_FALSE:
    case PRED_KIND_IS_UNKNOWN: {
      // The negation belongs to this test, not to the predicate inside it. It is kept in a local
      // and the flag cleared first, since otherwise the operand would print itself negated and
      // invert its estimate.
      const bool negated = negate_;
      negate_ = false;
      // In parentheses: the test applies to the whole operand whatever it holds.
      print_parenthesized(p->first_operand());
      blank(sink_);
      txt_write(sink_, plan_keyword(9));
      blank(sink_);
      if (negated) {
        txt_write(sink_, plan_keyword(4));
        blank(sink_);
      }
      const int word = p->kind() == PRED_KIND_IS_TRUE ? 11 : p->kind() == PRED_KIND_IS_FALSE ? 12 : 13;
      txt_write(sink_, plan_keyword(word));
      return;
    }
    case PRED_KIND_LIKE: {
      auto* like = static_cast<LikePred*>(p);
      print_expression(like->subject);
      if (negate_) print_negation_word();
      blank(sink_);
      txt_write(sink_, plan_keyword(6));
      blank(sink_);
      // The pattern's text expression is preferred when there is one; the pattern expression is
      // the fallback.
      print_expression(like->pattern_text != nullptr ? like->pattern_text : like->pattern);
      // The escape character changes what the pattern means: without it the text would
      // read back as another condition.
      if (like->escape_text != nullptr) {
        blank(sink_);
        txt_write(sink_, PLAN_TEXT_ESCAPE);
        blank(sink_);
        print_expression(like->escape_text);
      }
      print_estimate(p);
      negate_ = false;
      return;
    }
    case PRED_KIND_SUBQUERY: {
      auto* sub = static_cast<SubqueryPred*>(p);
      txt_write(sink_, plan_keyword(7));
      txt_put_char(sink_, '(');
      if (sub->subplan != nullptr) {
        txt_write(sink_, plan_keyword(0));
        blank(sink_);
        // As in value_plan, the sub-plan may be a statement plan or an iterator inside one. Only
        // the plan's path is written here, not its contents; with no sub-plan the parentheses stay
        // empty.
        const StatementPlan* plan = sub->subplan->is_kind(PLAN_KIND_STATEMENT) != 0
                                        ? static_cast<const StatementPlan*>(sub->subplan)
                                        : sub->subplan->owning_plan();
        plan_write_path(plan, sink_);
      }
      txt_put_char(sink_, ')');
      return;
    }
    case PRED_KIND_CONSTANT:
      txt_write(sink_, plan_keyword(p->decided() == PRED_TRUE ? 11 : 12));
      return;
    case PRED_KIND_TRUTH_MAP:
      // The operand is printed as it stands inside the map's parentheses, and the estimate after
      // them is the map's own, not the operand's.
      negate_ = false;
      txt_write(sink_, PLAN_TEXT_TRUTH_MAP_OPEN);
      print_predicate(p->first_operand());
      txt_put_char(sink_, ')');
      print_estimate(p);
      return;
    default:
      txt_write(sink_, PLAN_TEXT_UNKNOWN);
      return;
  }
}
