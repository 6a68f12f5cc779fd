// The XML plan: one `node` element per plan node (its class, category, a one-line summary
// and a details section), inputs nested inside their parent, and a `query` element around
// every statement or sub-plan root. Written through an XmlWriter (exec/xml_writer.h), so
// names and values are escaped whatever they hold.
//
// Written: the document, the query elements with their dotted sub-plan paths, the node
// elements with class, category and the per-class attributes (text, label, name), the
// summary and the title of the details, the scans' table and index names, and the sections
// of the details: the measured counters (when asked for), the estimates (for a node below a
// measurement node, whose MeasureBlock holds them) and the predicates, one item per conjunct,
// each printed by the ExprPrinter with its estimate and measured counts; a measured node's
// summary ends with its figures; a sort's keys with their directions, and a grouping node's
// keys and aggregates; a duplicate elimination's values (its expression list), a
// constant-row node's first value and rows, and a scan's table section (an index scan's
// index section with the index's statistics while they are current, and its key section
// with the key's selectivity estimate and the scan's direction). A statement or sub-plan
// root shows the planner's estimates of the whole (its cost record), and a measured node's
// summary its share of the statement's estimated cost. Not written: the SQL text of a
// provider table's recorded statement (nothing records one). The top root's details show the
// connection's options that steer plans. The per-kind
// hooks (XmlPlanWriter::visit_operator, XmlPlanAttributeVisitor, XmlPlanSummaryVisitor) are
// where node classes add theirs.
//
// Thread-safety: built on the stack for one plan and discarded.
#pragma once

#include <cstdint>

#include "exec/expr_printer.h"
#include "values/plan_iterator.h"

class MeasureBlock;
struct TableInstance;
struct NodeVector;
class XmlWriter;
class ValueBufferCore;
struct StreamFrame;

// Adds the class-specific attributes of a node element.
class XmlPlanAttributeVisitor : public PlanVisitor {
 public:
  explicit XmlPlanAttributeVisitor(XmlWriter* writer) : writer_(writer) {}
  intptr_t visit_iterator(PlanElement* p) override;

 private:
  XmlWriter* writer_;
};

// Writes the one-line summary of a node (inside `summary`).
class XmlPlanSummaryVisitor : public PlanVisitor {
 public:
  // `measurements`: those of the node (null: none); a measured node's summary ends with its
  // figures (estimated rows and cost, and per invocation the measured rows and seconds).
  // `statement_cost`: the statement's estimated cost; above the threshold a measured node's
  // figures start with its share of it.
  explicit XmlPlanSummaryVisitor(XmlWriter* writer, const MeasureBlock* measurements = nullptr,
                                 double statement_cost = 0.0)
      : writer_(writer), measurements_(measurements), statement_cost_(statement_cost) {}
  intptr_t visit_iterator(PlanElement* p) override;

 private:
  void figures();
  XmlWriter* writer_;
  const MeasureBlock* measurements_;
  double statement_cost_;
};

// The estimated cost of a root: the sum of its cost record's three cost components.
double root_cost_of(const StatementPlan* plan);

class XmlPlanWriter : public PlanVisitor {
 public:
  struct Context {
    const Context* parent = nullptr;
    StatementPlan* current = nullptr;
  };
  XmlPlanWriter(XmlWriter* writer, ValueBufferCore* sql_text);

  intptr_t visit_statement(PlanElement* p) override;
  intptr_t visit_work_table_root(PlanElement* p) override { return visit_statement(p); }
  intptr_t visit_iterator(PlanElement* p) override;
  intptr_t visit_measure(PlanElement* p) override;

  void set_context(const Context& c) { context_ = c; }
  // Whether the measured counters section is written (the statement's statistics setting).
  void set_show_counters(bool on) { show_counters_ = on; }
  // The statement's estimated cost, of which each measured node's summary shows its share.
  void set_statement_cost(double cost) { statement_cost_ = cost; }

 protected:
  void write_node(PlanIterator* node);
  void heading(const char* text);
  void item();
  void label(const char* text);
  void labelled_double(const char* text, double value);
  void write_counters();
  void write_estimates();
  void write_predicates(PlanIterator* node);
  // The keys of a sort with their directions; the grouping keys and aggregates of a
  // grouping node.
  void write_sort_keys(PlanIterator* node);
  void write_grouping(PlanIterator* node);
  // The values a duplicate elimination compares; the first value of a constant-row node's
  // row and then its rows, one item per row.
  void write_expression_list(PlanIterator* node);
  void write_const_rows(PlanIterator* node);
  // A scanned table's section; an index scan's index and key sections.
  void write_table(const TableInstance* instance);
  void write_index(PlanIterator* node);
  void write_items(const char* heading_text, NodeVector* vector, uint32_t from, uint32_t to);
  // The top root's heading of the connection's plan options (nothing without a connection
  // whose database is known, or without the option service).
  void write_connection_options(StatementPlan* plan);
  // The tables whose rows a row-lock node locks.
  void write_locked_tables(PlanIterator* node);
  // A statement plan's result columns with their types.
  void write_output(StatementPlan* plan);
  XmlWriter* writer_;
  ValueBufferCore* sql_text_;  // the statement's SQL text (null: none)
  Context context_;
  ExprPrinter expressions_;
  // The measurements of the node being written: set by a measurement node for the nodes
  // written after it (null: none).
  const MeasureBlock* measurements_ = nullptr;
  // Whether those measurements come from a measurement node (a root's hold estimates only).
  bool measured_ = false;
  double statement_cost_ = 0.0;
  bool show_counters_ = false;
  // Set while the top root's element is being written: its details repeat the SQL text.
  bool root_sql_pending_ = false;
  // The top root, whose details show the connection's options (null once written).
  StatementPlan* options_root_ = nullptr;
};

// The XML plan of `plan` into an open writer frame; `sql_text` (may be null) is the
// statement's SQL text; `show_counters` writes the measured counters of measured nodes.
intptr_t xml_plan_write(ValueBufferCore* sql_text, StatementPlan* plan, StreamFrame* frame,
                        bool show_counters = false);
