// What the system functions and the client value transfer need of query execution: plan
// descriptions of a statement text, the plan services callable from SQL, statement
// reports, running the plan of a subquery node, and the row facts of a column reference.
// Execution installs the implementation with plan_set_services at start-up; the plan_*
// and exec_* routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (internal error row 291) and returns its failure value; the node-filling services then
// leave the node as it was (the error is pending for the caller).
//
// Thread-safety: plan_set_services is called once at start-up, before tasks run; the
// services run in the calling task.
#pragma once

struct ExprNode;
struct ValueRowPosition;  // values/client_channel.h

// Plan description formats of plan_explain_statement_text.
inline constexpr int PLAN_FORMAT_TREE = 8;

// Each member answers the routine of the same name without the plan_ or exec_ prefix; the
// base implementation of every member is the "not available" answer.
class PlanServices {
 public:
  virtual ~PlanServices() = default;
  virtual void explain_statement_text(ExprNode* node, int format);
  virtual void node_service(ExprNode* node);
  virtual void node_service_flagged(ExprNode* node, int flag);
  virtual void statement_report(ExprNode* node, ExprNode* text);
  virtual void run_subquery(ExprNode* node);
  virtual bool column_table_excludes_locators(const ExprNode* column);
  virtual bool column_row_position(const ExprNode* node, ValueRowPosition* out);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void plan_set_services(PlanServices* services);
// The installed implementation, or the "not available" one; never null.
PlanServices* plan_services();

// Compiles the statement text held by the node's first operand without running it and
// stores the description of its plan, in the given format, as the node's value.
void plan_explain_statement_text(ExprNode* node, int format);
// The two further plan services that take the node (the second with a flag).
void plan_node_service(ExprNode* node);
void plan_node_service_flagged(ExprNode* node, int flag);
// Parses the statement text of `text` and writes a report of the outcome into the node.
void plan_statement_report(ExprNode* node, ExprNode* text);
// Runs the plan object of a subquery node.
void plan_run_subquery(ExprNode* node);
// Whether the table of a column-reference node carries the definition flag that excludes
// long-value locators; false without the service.
bool exec_column_table_excludes_locators(const ExprNode* column);
// The row position of a column-reference node's current value; false when the node has
// none (then the position is all zero) and without the service (the position is left
// as it was).
bool exec_column_row_position(const ExprNode* node, ValueRowPosition* out);
