// What the parser needs of statement execution: the statement-trace hook called before the
// parser abandons a statement at a syntax error. Statement execution installs the
// implementation with stmt_set_services at start-up; stmt_no_op forwards to it.
//
// Until an implementation is installed, stmt_no_op records "service not available"
// (internal error row 291), which the caller's pending syntax error then replaces.
//
// Thread-safety: stmt_set_services is called once at start-up, before tasks run; the hook
// runs in the parsing task.
#pragma once

class StatementServices {
 public:
  virtual ~StatementServices() = default;
  // stmt_no_op; the base implementation is the "not available" answer.
  virtual void no_op(void* context);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void stmt_set_services(StatementServices* services);
// The installed implementation, or the "not available" one; never null.
StatementServices* stmt_services();

// The statement-trace hook of the connection `context`, called before the parser unwinds.
void stmt_no_op(void* context);
