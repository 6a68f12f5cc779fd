// The XML plan: one `node` element per plan node (its class, category, a one-line summary
// and a details section), inputs nested inside their parent, and a `query` element around
// every statement or sub-plan root. Written through an XmlWriter (exec/xml_writer.h), so
// names and values are escaped whatever they hold.
//
// Built so far: the document, the query elements with their dotted sub-plan paths, the node
// elements with class, category and the per-class attributes (text, label, name), the
// summary and the title of the details, and the scans' table and index names. Sections that
// need the optimizer's estimates, measurements and predicate printer are not written yet;
// the per-kind hooks (XmlPlanWriter::visit_operator, XmlPlanAttributeVisitor,
// XmlPlanSummaryVisitor) are where node classes add theirs.
//
// Thread-safety: built on the stack for one plan and discarded.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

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
  explicit XmlPlanSummaryVisitor(XmlWriter* writer) : writer_(writer) {}
  intptr_t visit_iterator(PlanElement* p) override;

 private:
  XmlWriter* writer_;
};

class XmlPlanWriter : public PlanVisitor {
 public:
  struct Context {
    const Context* parent = nullptr;
    StatementPlan* current = nullptr;
  };
  XmlPlanWriter(XmlWriter* writer, ValueBufferCore* sql_text) : writer_(writer), sql_text_(sql_text) {}

  intptr_t visit_statement(PlanElement* p) override;
  intptr_t visit_work_table_root(PlanElement* p) override { return visit_statement(p); }
  intptr_t visit_iterator(PlanElement* p) override;
  intptr_t visit_measure(PlanElement* p) override;

  void set_context(const Context& c) { context_ = c; }

 protected:
  void write_node(PlanIterator* node);
  XmlWriter* writer_;
  ValueBufferCore* sql_text_;  // the statement's SQL text (null: none)
  Context context_;
};

// The XML plan of `plan` into an open writer frame; `sql_text` (may be null) is the
// statement's SQL text.
intptr_t xml_plan_write(ValueBufferCore* sql_text, StatementPlan* plan, StreamFrame* frame);
