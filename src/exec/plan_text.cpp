// The compact and indented plan text (see plan_text.h).
#include "exec/plan_text.h"

#include <cstring>

#include "access/btree_page.h"
#include "exec/join_iterators.h"
#include "exec/plan_texts.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/text_sink.h"
#include "optimizer/predicate.h"
#include "runtime/names.h"
#include "values/conversion.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

#include <string_view>

namespace {

// Covers both a missing name and a name without text, so callers can hand the result straight to
// txt_write.
const char* name_or_unknown(const InternedName* name) {
  return name != nullptr && name->text != nullptr ? name->text : PLAN_TEXT_UNKNOWN;
}

// The correlation name of a scan's table (its table name when it has none).
const char* correlation_text(const TableInstance* instance) {
  if (instance == nullptr) return PLAN_TEXT_UNKNOWN;
  // A correlation name that is present but has no text gives the unknown text; it does not fall
  // back to the table name.
  if (instance->correlation != nullptr) return name_or_unknown(instance->correlation);
  return name_or_unknown(instance->name_ref);
}

const char* index_name(const IndexScanIterator* scan) {
  const BtreeIndex* index = scan->index();
  return index != nullptr && index->name != nullptr ? index->name : PLAN_TEXT_UNKNOWN;
}

// One bound on either side is enough to make the scan a partial one; only a scan with neither
// reads the index from end to end.
bool full_index_scan(const IndexScanIterator* scan) {
  return scan->lower_bound() == nullptr && scan->upper_bound() == nullptr;
}

PlanIterator* as_node(PlanElement* p) { return static_cast<PlanIterator*>(p); }

// The joining text of a node. A hash join marks the input it builds its table from: the
// marker after its text when it builds from its right input, before it when from its left.
void write_joining_text(TextSink* sink, PlanIterator* node) {
  if (node->is_kind(PLAN_KIND_HASH_JOIN) == 0) {
    txt_write(sink, plan_operator_text(node));
    return;
  }
  // The state word is read for this bit only once the node is known to be a hash join. One of the
  // two marker writes below runs, never both.
  const bool build_left = (node->state_word() & JOIN_BUILD_LEFT) != 0;
  if (build_left) txt_write(sink, PLAN_TEXT_BUILD_SIDE_MARKER);
  txt_write(sink, plan_operator_text(node));
  if (!build_left) txt_write(sink, PLAN_TEXT_BUILD_SIDE_MARKER);
}

// A root's cost figure: the label, the sum of its two cost figures truncated to a whole
// number, and the bracket's closing text; nothing for a root the planner gave no figures.
void write_cost_figure(TextSink* sink, const StatementPlan* plan) {
  if (!plan->has_cost_figures()) return;
  txt_write(sink, PLAN_TEXT_ESTIMATE_LABEL);
  // The sum is formed in double and truncated once: 1.75 and 2.5 give 4.25 and print 4, where
  // truncating each figure first would give 3.
  txt_write_i64(sink, plan_truncated_figure(static_cast<double>(plan->first_cost()) + plan->second_cost()));
  txt_write(sink, PLAN_TEXT_BRACKET_CLOSE);
}

}  // namespace

// Rounds toward zero (7.9 gives 7, -7.9 gives -7). Converting a NaN or an out-of-range double to
// an integer is undefined in C++, so those values are answered before the cast.
int64_t plan_truncated_figure(double value) {
  if (!(value == value)) return 0;  // NaN
  // The limit lies a little below 2^63 (about 9.223e18), so a value between the two already
  // answers INT64_MAX.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// The code is a set of bits: 1 for greater, 2 for equal, 4 for less. Combined operators are sums,
// so 3 (1+2) is >=, 6 (4+2) is <= and 5 (4+1) is <>. Any other code writes nothing.
TextSink* txt_write_compare_op(TextSink* sink, int code) {
  switch (code) {
    case 1: return txt_write(sink, ">");
    case 2: return txt_write(sink, "=");
    case 4: return txt_write(sink, "<");
    case 3: return txt_write(sink, ">=");
    case 6: return txt_write(sink, "<=");
    case 5: return txt_write(sink, "<>");
    default: return sink;
  }
}

TextSink* txt_write_literal(TextSink* sink, const ExprNode* node) {
  if (node == nullptr) return txt_write(sink, PLAN_TEXT_UNKNOWN_NODE);
  // A node without a value yet writes nothing, not even the leading space that comes before a
  // value or NULL.
  if ((node->flags & EXPR_EVALUATED) == 0) return sink;
  txt_put_char(sink, ' ');
  if ((node->flags & EXPR_NULL) != 0) return txt_write(sink, PLAN_TEXT_NULL);
  const int code = node->type.descriptor != nullptr ? node->type.descriptor->type_code() : -1;
  // The test takes the whole range of codes, so any type code placed between these two is quoted
  // as a string as well.
  if (code >= TYPE_STRING && code <= TYPE_LONG_VARCHAR) {
    constexpr size_t kShown = 254;
    // Room for 255 characters and the terminator, one character more than is shown: a length of
    // 255 is how a value too long to show in full is recognized.
    char text[kShown + 2];
    val_format_text(node, text, sizeof text);
    size_t n = std::strlen(text);
    const bool longer = n > kShown;
    if (longer) n = kShown;
    txt_put_char(sink, '\'');
    // The limit counts characters of the value, not of the output: each doubled quote adds one
    // more, so O'Brien is written as 'O''Brien'.
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      // A quote inside is doubled, so that the literal reads back as SQL.
      if (b == '\'') txt_put_char(sink, '\'');
      // Bytes outside printable ASCII become dots, which keeps line breaks and control characters
      // out of the plan text. A character stored as two such bytes shows as two dots.
      txt_put_char(sink, b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    if (longer) txt_write(sink, PLAN_TEXT_CONTINUED);
    return txt_put_char(sink, '\'');
  }
  // Values of other types are written without quotes and hold at most 40 characters.
  char text[41];
  val_format_text(node, text, sizeof text);
  return txt_write(sink, text);
}

// Recurses to the owning plan first, so the outermost number comes first: sub-plan 2 of sub-plan 1
// of a top plan numbered 0 writes 1.2. The top plan itself writes nothing.
void plan_write_path(const StatementPlan* plan, TextSink* sink) {
  if (plan == nullptr) return;
  const StatementPlan* parent = plan->owning_plan();
  if (parent == nullptr || parent == plan) return;  // the statement's top plan
  // An owner numbered 0 adds neither a number nor a dot, so the path cannot start with a dot.
  if (parent->sub_plan_number() != 0) {
    plan_write_path(parent, sink);
    txt_put_char(sink, '.');
  }
  txt_write_int(sink, static_cast<int32_t>(plan->sub_plan_number()));
}

namespace {

// A work-table cursor root (kinds 9 and 10) is shown over the query it wraps (its input 1);
// its work-table scan and a keyset cursor's base-table scans are its own machinery. The
// sub-plans are the wrapped query's.
bool shown_over_wrapped(const PlanElement* p) {
  return p->kind() == PLAN_KIND_STATIC_CURSOR || p->kind() == PLAN_KIND_KEYSET_CURSOR;
}
// Unwraps one level only, and answers the plan itself when input 1 is missing or is not a
// statement root; the kind is checked before the downcast.
StatementPlan* sub_plan_holder(StatementPlan* plan) {
  if (!shown_over_wrapped(plan)) return plan;
  PlanIterator* wrapped = plan->child(1);
  return wrapped != nullptr && wrapped->is_kind(PLAN_KIND_STATEMENT) != 0 ? static_cast<StatementPlan*>(wrapped) : plan;
}

}  // namespace

// ---- Compact form ----

void CompactPlanPrinter::print_input(PlanIterator* input, bool parenthesize) {
  if (input == nullptr) {
    txt_write(sink_, PLAN_TEXT_UNKNOWN);
    return;
  }
  if (parenthesize) txt_put_char(sink_, '(');
  input->accept(this);
  if (parenthesize) txt_put_char(sink_, ')');
}

// The number of inputs picks the form: infix between two or more, operator with a bracketed input
// for one, the operator text alone for none.
void CompactPlanPrinter::print_node(PlanIterator* node) {
  const uint32_t n = node->child_count();
  if (n == 2) {
    print_input(node->child(0), false);
    txt_put_char(sink_, ' ');
    write_joining_text(sink_, node);
    txt_put_char(sink_, ' ');
    PlanIterator* right = node->child(1);
    // Only the right input is parenthesized, and only when it has two or more inputs itself. A
    // chain nested to the left therefore reads A op B op C, while one nested to the right reads A
    // op (B op C).
    print_input(right, right != nullptr && right->child_count() >= 2);
    return;
  }
  if (n > 2) {
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0) {
        txt_put_char(sink_, ' ');
        // With more than two inputs the plain operator text is repeated between them, without the
        // build-side marker.
        txt_write(sink_, plan_operator_text(node));
        txt_put_char(sink_, ' ');
      }
      PlanIterator* input = node->child(i);
      print_input(input, i > 0 && input != nullptr && input->child_count() >= 2);
    }
    return;
  }
  txt_write(sink_, plan_operator_text(node));
  if (n == 1) {
    txt_write(sink_, PLAN_TEXT_BRACKET_OPEN);
    print_input(node->child(0), false);
    txt_write(sink_, PLAN_TEXT_BRACKET_CLOSE);
  }
}

// Scans reach the visitor as plain iterators (or through visit_operator): by their kind.
intptr_t CompactPlanPrinter::visit_iterator(PlanElement* p) {
  const int kind = p->kind();
  if (kind == PLAN_KIND_TABLE_SCAN || kind == PLAN_KIND_INDEX_SCAN) return visit_operator(p, kind);
  print_node(as_node(p));
  return 0;
}

intptr_t CompactPlanPrinter::visit_operator(PlanElement* p, int kind) {
  if (kind == PLAN_KIND_TABLE_SCAN) {
    auto* scan = static_cast<TableScanIterator*>(p);
    txt_write(sink_, correlation_text(scan->instance()));
    txt_write(sink_, PLAN_TEXT_TABLE_SCAN_SUFFIX);
    return 0;
  }
  if (kind == PLAN_KIND_INDEX_SCAN) {
    auto* scan = static_cast<IndexScanIterator*>(p);
    txt_write(sink_, correlation_text(scan->instance()));
    txt_write(sink_, PLAN_TEXT_INDEX_OPEN);
    txt_write(sink_, index_name(scan));
    if (full_index_scan(scan)) txt_write(sink_, PLAN_TEXT_FULL_SCAN);
    txt_write(sink_, PLAN_TEXT_INDEX_CLOSE);
    return 0;
  }
  return PlanVisitor::visit_operator(p, kind);
}

// A measurement node leaves no trace in the text: its input is printed in its place, or the
// unknown text when it has none.
intptr_t CompactPlanPrinter::visit_measure(PlanElement* p) {
  print_input(as_node(p)->child(0), false);
  return 0;
}

intptr_t CompactPlanPrinter::visit_statement(PlanElement* p) {
  auto* plan = static_cast<StatementPlan*>(p);
  if (shown_over_wrapped(plan)) {
    // The wrapped query prints its own sub-plans.
    txt_write(sink_, plan_operator_text(plan));
    txt_write(sink_, PLAN_TEXT_BRACKET_OPEN);
    print_input(plan->child(1), false);
    txt_write(sink_, PLAN_TEXT_BRACKET_CLOSE);
    return 0;
  }
  print_node(plan);
  // Each sub-plan comes back through this method, so its own sub-plans follow it directly, before
  // the next sibling.
  for (StatementPlan* sub = plan->first_sub_plan(); sub != nullptr; sub = sub->next_sub_plan()) {
    txt_write(sink_, PLAN_TEXT_SUBPLAN_SEPARATOR);
    sub->accept(this);
  }
  return 0;
}

// ---- Indented form ----

void IndentedPlanPrinter::new_line() {
  txt_write(sink_, PLAN_TEXT_LINE_START);
  for (int32_t i = 0; i < depth_; ++i) txt_write(sink_, PLAN_TEXT_INDENT_UNIT);
}

// The depth is raised for the inputs and restored on both ways out, so the caller's closing
// parenthesis lines up with its opening one. Missing inputs are skipped without any text.
void IndentedPlanPrinter::print_children(PlanIterator* node) {
  ++depth_;
  if (shown_over_wrapped(node)) {
    if (PlanIterator* wrapped = node->child(1); wrapped != nullptr) wrapped->accept(this);
    --depth_;
    return;
  }
  for (uint32_t i = 0; i < node->child_count(); ++i) {
    PlanIterator* input = node->child(i);
    if (input != nullptr) input->accept(this);
  }
  --depth_;
}

void IndentedPlanPrinter::print_predicate(PlanIterator* node) {
  auto* predicate = static_cast<PredicateNode*>(node->predicate());
  if (predicate == nullptr) return;
  txt_put_char(sink_, ' ');
  txt_write(sink_, PLAN_TEXT_BRACKET_OPEN);
  // One expression printer serves all nodes, so it is reset before each predicate and given the
  // context of the root being printed.
  expr_printer_reset(&expressions_, &context_);
  expressions_.print_predicate(predicate);
  txt_write(sink_, PLAN_TEXT_BRACKET_CLOSE);
}

void IndentedPlanPrinter::print_node(PlanIterator* node) {
  new_line();
  txt_put_char(sink_, '(');
  write_joining_text(sink_, node);
  print_predicate(node);
  // A node without inputs closes on its own line; otherwise the closing parenthesis gets a new
  // line at the node's depth.
  if (node->child_count() > 0) {
    print_children(node);
    new_line();
  }
  txt_put_char(sink_, ')');
}

intptr_t IndentedPlanPrinter::visit_iterator(PlanElement* p) {
  const int kind = p->kind();
  if (kind == PLAN_KIND_TABLE_SCAN || kind == PLAN_KIND_INDEX_SCAN) return visit_operator(p, kind);
  print_node(as_node(p));
  return 0;
}

intptr_t IndentedPlanPrinter::visit_operator(PlanElement* p, int kind) {
  if (kind == PLAN_KIND_TABLE_SCAN || kind == PLAN_KIND_INDEX_SCAN) {
    auto* scan = static_cast<TableAccessIterator*>(p);
    const TableInstance* instance = scan->instance();
    new_line();
    txt_put_char(sink_, '(');
    txt_write(sink_, plan_operator_text(scan));
    txt_put_char(sink_, ' ');
    const char* table = instance != nullptr ? name_or_unknown(instance->name_ref) : PLAN_TEXT_UNKNOWN;
    const char* correlation = correlation_text(instance);
    // Both names are shown only when both have text and the texts differ: table T under
    // correlation X prints (T X), while T under correlation T prints T. The comparison is by
    // content, not by pointer.
    if (instance != nullptr && instance->correlation != nullptr && instance->name_ref != nullptr &&
        instance->correlation->text != nullptr && instance->name_ref->text != nullptr &&
        std::string_view(table) != std::string_view(correlation)) {
      txt_put_char(sink_, '(');
      txt_write(sink_, table);
      txt_put_char(sink_, ' ');
      txt_write(sink_, correlation);
      txt_put_char(sink_, ')');
    } else {
      txt_write(sink_, correlation);
    }
    if (kind == PLAN_KIND_INDEX_SCAN) {
      auto* index_scan = static_cast<IndexScanIterator*>(p);
      txt_put_char(sink_, ' ');
      txt_write(sink_, index_name(index_scan));
      if (full_index_scan(index_scan)) txt_write(sink_, PLAN_TEXT_FULL_SCAN);
    }
    print_predicate(scan);
    txt_put_char(sink_, ')');
    return 0;
  }
  return PlanVisitor::visit_operator(p, kind);
}

intptr_t IndentedPlanPrinter::visit_measure(PlanElement* p) {
  PlanIterator* input = as_node(p)->child(0);
  if (input != nullptr) input->accept(this);
  return 0;
}

intptr_t IndentedPlanPrinter::visit_statement(PlanElement* p) {
  auto* plan = static_cast<StatementPlan*>(p);
  // A root other than the current one was reached as an input, such as the query a cursor wraps.
  // It adds only its inputs, without a heading; the enclosing root lists a wrapped query's
  // sub-plans through sub_plan_holder.
  if (plan != context_.current) {
    print_children(plan);
    return 0;
  }
  txt_put_char(sink_, '(');
  if (context_.parent != nullptr) {
    txt_write(sink_, plan_keyword(0));
    txt_put_char(sink_, ' ');
    plan_write_path(plan, sink_);
  } else {
    txt_write(sink_, plan_keyword(1));
  }
  if (plan->kind() != PLAN_KIND_STATEMENT) {
    txt_put_char(sink_, ' ');
    txt_write(sink_, plan_operator_text(plan));
  }
  write_cost_figure(sink_, plan);
  print_children(plan);
  new_line();
  txt_put_char(sink_, ')');
  // A root writes its opening parenthesis without starting a line, so this new line is what
  // separates it from the sub-plan that follows.
  new_line();
  for (StatementPlan* sub = sub_plan_holder(plan)->first_sub_plan(); sub != nullptr; sub = sub->next_sub_plan()) {
    Context saved = context_;
    // The sub-plan's context links to this copy and not to context_, which is overwritten next and
    // would end up linked to itself. The copy has to outlive the accept call; nested sub-plans
    // thus form a chain through the active calls.
    Context outer = context_;
    context_ = Context{&outer, sub};
    sub->accept(this);
    context_ = saved;
  }
  return 0;
}

intptr_t plan_text_compact_to(StatementPlan* plan, TextSink* sink) {
  if (plan == nullptr) return 0;
  CompactPlanPrinter printer(sink);
  return plan->accept(&printer);
}

intptr_t plan_text_indented_to(StatementPlan* plan, TextSink* sink) {
  if (plan == nullptr) return 0;
  IndentedPlanPrinter printer(sink, plan);
  return plan->accept(&printer);
}

intptr_t plan_text_compact(StatementPlan* plan, StreamFrame* frame) {
  StringSink sink(frame);
  return plan_text_compact_to(plan, &sink);
}

intptr_t plan_text_indented(StatementPlan* plan, StreamFrame* frame) {
  StringSink sink(frame);
  return plan_text_indented_to(plan, &sink);
}

namespace {

// Answers 1 at the first measurement node; every other node searches its inputs.
class MarkedNodeFinder final : public PlanVisitor {
 public:
  intptr_t visit_measure(PlanElement*) override { return 1; }
  intptr_t visit_iterator(PlanElement* p) override {
    // Measurement nodes that arrive as plain iterators are recognized by kind, so either visitor
    // method gives the same answer.
    if (p->kind() == PLAN_KIND_MEASURE) return 1;
    auto* node = static_cast<PlanIterator*>(p);
    for (uint32_t i = 0; i < node->child_count(); ++i) {
      PlanIterator* input = node->child(i);
      if (input != nullptr && input->accept(this) != 0) return 1;
    }
    return 0;
  }
};

// Answers the first sub-plan of a root that has some; single-input nodes pass the search on.
class SubPlanFinder final : public PlanVisitor {
 public:
  // The visitor's integer result carries the sub-plan pointer, with 0 for none; plan_first_subplan
  // casts it back. When the holder has no sub-plans the search goes on below the holder, not below
  // the cursor root around it.
  intptr_t visit_statement(PlanElement* p) override {
    auto* plan = sub_plan_holder(static_cast<StatementPlan*>(p));
    if (plan->first_sub_plan() != nullptr) return reinterpret_cast<intptr_t>(plan->first_sub_plan());
    return visit_iterator(plan);
  }
  intptr_t visit_work_table_root(PlanElement* p) override { return visit_statement(p); }
  intptr_t visit_iterator(PlanElement* p) override {
    auto* node = static_cast<PlanIterator*>(p);
    // A node with several inputs ends the search with 0, so sub-plans of roots below a join are
    // not found.
    if (node->child_count() != 1 || node->child(0) == nullptr) return 0;
    return node->child(0)->accept(this);
  }
};

}  // namespace

// Searches the plan's own tree first, then each sub-plan by recursion, which covers sub-plans at
// deeper levels too. It stops at the first hit.
int plan_tree_has_marked_node(StatementPlan* plan) {
  MarkedNodeFinder finder;
  if (plan == nullptr) return 0;
  if (plan->accept(&finder) != 0) return 1;
  for (StatementPlan* sub = plan->first_sub_plan(); sub != nullptr; sub = sub->next_sub_plan())
    if (plan_tree_has_marked_node(sub) != 0) return 1;
  return 0;
}

StatementPlan* plan_first_subplan(StatementPlan* plan) {
  if (plan == nullptr) return nullptr;
  SubPlanFinder finder;
  return reinterpret_cast<StatementPlan*>(plan->accept(&finder));
}

int32_t plan_estimate_clamped(const StatementPlan* plan) {
  if (plan == nullptr) return 0;
  const int32_t rows = plan->row_estimate();
  // An estimate equal to the limit is returned as it is; only larger ones are replaced by the
  // fixed value.
  return rows > PLAN_ESTIMATE_CLAMP ? PLAN_ESTIMATE_CLAMPED : rows;
}
