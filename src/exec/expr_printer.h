// Expressions and predicates as SQL-like text for plan output (the indented plan text and the
// XML plan). A predicate prints in the form the SQL front end reads ("t.a > 5",
// "t.b NOT BETWEEN 1 AND 9", "(x) OR (y)"), followed by its selectivity estimate, where the
// estimate came from, and, once it has been evaluated, how often it was true:
//     t.a >  5 /* 25% column histogram, measured 3/8 37.5% */
// The estimate is an SQL comment, so a printed predicate reads back through the parser.
// Column references print as correlation name, a dot and column name; constants as literals
// (txt_write_literal); a value taken from a sub-plan as "subquery <path>"; a call of a stored
// function whose procedure the cache holds as "owner"."name"(arguments); anything else by
// its leaves inside PLAN_TEXT_CALL_OPEN ... ")".
//
// Plan output never fails a statement: missing names print the fixed unknown texts of
// plan_texts.h and nothing here records an error.
// Thread-safety: a printer is built on the stack for one plan and discarded.
#pragma once

#include <cstdint>

class TextSink;
class PredicateNode;
struct ExprNode;
struct TinstColumnEntry;
struct TinstColumnLink;

class ExprPrinter {
 public:
  explicit ExprPrinter(TextSink* sink) : sink_(sink) {}

  void print_expression(ExprNode* node);
  void print_predicate(PredicateNode* predicate);

  // Names column-reference nodes that no plan has linked yet (see expr_printer_set_column_namer).
  using ColumnNamer = int (*)(const void* context, TextSink* sink, const ExprNode* node);

  TextSink* sink() const { return sink_; }
  bool negated() const { return negate_; }
  const void* context() const { return context_; }

 private:
  friend void expr_printer_reset(ExprPrinter* printer, const void* context);
  friend void expr_printer_set_column_namer(ExprPrinter* printer, ColumnNamer namer, const void* context);
  void print_leaves(ExprNode* node, bool* first);
  void print_leaf(ExprNode* node, bool always_as_subplan);
  void print_estimate(PredicateNode* predicate);
  void print_negation_word();
  void print_parenthesized(PredicateNode* predicate);

  TextSink* sink_;
  bool negate_ = false;
  // Non-null while a plan's sub-plan context is known: a value taken from a plan then prints
  // as a sub-plan reference at the top of an expression too.
  const void* context_ = nullptr;
  ColumnNamer namer_ = nullptr;
  const void* namer_context_ = nullptr;
};

// Sets the printer's context (null: none) and clears its negation.
void expr_printer_reset(ExprPrinter* printer, const void* context);
// A column-reference node without a source link (one the optimizer's search reads before
// plan construction links it to a table instance) is offered to `namer` first: it writes the
// column's name and answers 1, or answers 0 and the node prints as PLAN_TEXT_UNKNOWN_COLUMN.
// Kept across expr_printer_reset; null removes it.
void expr_printer_set_column_namer(ExprPrinter* printer, ExprPrinter::ColumnNamer namer, const void* context);

// A column of a table instance: correlation name (the table's name when it has none), a dot
// and the column's name; PLAN_TEXT_UNNAMED_COLUMN for a column without a name, and
// PLAN_TEXT_UNKNOWN_COLUMN when the entry, its instance or the instance's table definition is
// missing or the definition is neither loaded nor provided.
TextSink* txt_write_column_ref(TextSink* sink, const TinstColumnEntry* entry);
// The column a column-reference node's source link names: its owner's correlation name (or
// table name; nothing when the link has no owner), a dot and the column's name. 1 when
// written; 0, writing nothing, when the link has no column or the column has no name.
int txt_write_source_column(TextSink* sink, const TinstColumnLink* link);
