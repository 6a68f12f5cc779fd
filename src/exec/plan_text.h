// Plan text: the per-class descriptors of plan classes, the category and keyword tables,
// and the two text forms of a plan: compact (the node texts of a whole plan nested on one
// line) and indented (one node per line, sub-plans after their root, each root with the
// planner's cost figure when it has one: "(main [cost 12]"). Both write through a
// TextSink (exec/text_sink.h).
//
// Every plan class a printer visits has a descriptor, looked up by the class's plan kind in
// the descriptor table of plan_texts.cpp; a class that adds a kind adds its row there (a
// test fails for any registered kind without one). The printers treat a node by its shape:
// a scan prints its table, a node with one input brackets it, a node with two inputs puts
// its text between them; a class that needs more overrides the printer's per-kind hook
// (CompactPlanPrinter::visit_operator / IndentedPlanPrinter::visit_operator).
//
// Plan output never fails a statement: a missing name prints PLAN_TEXT_UNKNOWN.
// Thread-safety: printers are built on the stack for one plan and discarded.
#pragma once

#include <cstdint>

#include "exec/expr_printer.h"
#include "values/plan_iterator.h"

class TextSink;
struct StreamFrame;

struct PlanClassDescriptor {
  int kind;                  // the plan kind the row describes
  const char* first_text;    // keyword or operator printed between or before operands
  const char* second_text;   // the longer name of the indented form
  const char* display_name;  // titles and summaries
  int32_t category;          // index into plan_category_text
  int32_t group;             // index into plan_combined_category_text
  uintptr_t reserved;        // not read by the printers
};

// The descriptor of the element's class (by its kind, else its nearest base kind that has
// one); null for a class without one.
const PlanClassDescriptor* plan_class_descriptor(const PlanElement* element);
// The descriptor row of exactly `kind`, or null.
const PlanClassDescriptor* plan_class_descriptor_of_kind(int kind);
// The descriptor of a predicate class by its predicate kind (PredicateNode::kind), or null.
const PlanClassDescriptor* pred_class_descriptor(int predicate_kind);
// The descriptor's first text (PLAN_TEXT_UNKNOWN without a descriptor).
const char* plan_operator_text(const PlanElement* element);

inline constexpr int PLAN_CATEGORY_COUNT = 14;
inline constexpr int PLAN_COMBINED_CATEGORY_COUNT = 29;
inline constexpr int PLAN_KEYWORD_COUNT = 14;
// The text of a category index / combined category index (PLAN_TEXT_UNKNOWN outside).
const char* plan_category_text(int index);
const char* plan_combined_category_text(int index);
// The keyword table, by position (PLAN_TEXT_UNKNOWN outside).
const char* plan_keyword(int index);

// The comparison operator of a three-bit code (1 greater, 2 equal, 4 less): 1 >, 2 =, 4 <,
// 3 >=, 6 <=, 5 <>; other codes write nothing.
TextSink* txt_write_compare_op(TextSink* sink, int code);
// A blank and the node's current value as a literal: strings quoted, their first 254
// characters with every byte outside 0x20-0x7E as a dot (and PLAN_TEXT_CONTINUED when
// longer); other types as their text (at most 40 characters); NULL as PLAN_TEXT_NULL. A null
// node writes PLAN_TEXT_UNKNOWN_NODE; a node whose value is not evaluated writes nothing.
TextSink* txt_write_literal(TextSink* sink, const ExprNode* node);
// The dotted number of a sub-plan: nothing for a top plan.
void plan_write_path(const StatementPlan* plan, TextSink* sink);

class CompactPlanPrinter : public PlanVisitor {
 public:
  explicit CompactPlanPrinter(TextSink* sink) : sink_(sink) {}
  intptr_t visit_statement(PlanElement* p) override;
  intptr_t visit_work_table_root(PlanElement* p) override { return visit_statement(p); }
  intptr_t visit_iterator(PlanElement* p) override;
  intptr_t visit_operator(PlanElement* p, int kind) override;
  intptr_t visit_measure(PlanElement* p) override;  // shows its input only

 protected:
  void print_node(PlanIterator* node);
  void print_input(PlanIterator* input, bool parenthesize);
  TextSink* sink_;
};

class IndentedPlanPrinter : public PlanVisitor {
 public:
  explicit IndentedPlanPrinter(TextSink* sink, StatementPlan* top) : sink_(sink), expressions_(sink) {
    context_.current = top;
  }
  intptr_t visit_statement(PlanElement* p) override;
  intptr_t visit_work_table_root(PlanElement* p) override { return visit_statement(p); }
  intptr_t visit_iterator(PlanElement* p) override;
  intptr_t visit_operator(PlanElement* p, int kind) override;
  intptr_t visit_measure(PlanElement* p) override;

  struct Context {
    const Context* parent = nullptr;
    StatementPlan* current = nullptr;
  };

 protected:
  void new_line();
  void print_node(PlanIterator* node);
  void print_children(PlanIterator* node);
  // " [predicate]" for a node that has one.
  void print_predicate(PlanIterator* node);
  TextSink* sink_;
  int32_t depth_ = 0;
  Context context_;
  ExprPrinter expressions_;
};

// 1 when the plan or one of its sub-plans (in order) holds a measurement node, else 0.
int plan_tree_has_marked_node(StatementPlan* plan);
// The first sub-plan found below the plan's nodes (a root with sub-plans answers its first;
// single-input nodes pass the search to their input); null when there is none.
StatementPlan* plan_first_subplan(StatementPlan* plan);
// Row estimates above this count are shown as PLAN_ESTIMATE_CLAMPED.
inline constexpr int32_t PLAN_ESTIMATE_CLAMP = 1000000000;
inline constexpr int32_t PLAN_ESTIMATE_CLAMPED = static_cast<int32_t>(0x80000001u);
// The plan's row estimate, or PLAN_ESTIMATE_CLAMPED when it is above PLAN_ESTIMATE_CLAMP.
int32_t plan_estimate_clamped(const StatementPlan* plan);

// A cost or share truncated toward zero to a whole number; NaN gives 0 and values past the
// 64-bit range the nearest limit (planner figures are floats and may be infinite).
int64_t plan_truncated_figure(double value);

// The compact / indented text of a plan into an open writer frame.
intptr_t plan_text_compact(StatementPlan* plan, StreamFrame* frame);
intptr_t plan_text_indented(StatementPlan* plan, StreamFrame* frame);
// Both into any sink (the entry points above wrap the frame in a StringSink).
intptr_t plan_text_compact_to(StatementPlan* plan, TextSink* sink);
intptr_t plan_text_indented_to(StatementPlan* plan, TextSink* sink);
