// What the system functions need of procedures, which the procedures module owns: the
// procedure value service and the procedure-call setup run on the base stack. The
// procedures module installs one implementation with proc_set_services at start-up.
//
// Until then proc_value_for_node records "service not available" (service_unavailable,
// internal error row 291) and answers 0 (no value stored); proc_call_setup records the
// same and sets nothing up.
//
// Thread-safety: both run in the task of the connection they serve.
#pragma once

#include <cstddef>

class Connection;
struct ExprNode;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class ProcedureServices {
 public:
  virtual ~ProcedureServices() = default;
  virtual int value_for_node(Connection* connection, ExprNode* node);  // proc_value_for_node
  virtual void call_setup(ExprNode* node);  // proc_call_setup
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void proc_set_services(ProcedureServices* services);
// The installed implementation, or the "not available" one; never null.
ProcedureServices* proc_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool proc_services_installed();

// Asks the connection's procedure state for a value object for the node; nonzero when it
// stored one (the node is then not NULL, evaluated and owns it).
int proc_value_for_node(Connection* connection, ExprNode* node);
// The procedure-call setup of a node, run on the base stack.
void proc_call_setup(ExprNode* node);

// ---- The built-in function table, as the server properties read it -----------------------
//
// The procedures module owns the table and installs one implementation with
// builtin_set_services (builtin_install_services) at start-up. Until then the routine
// records "service not available" (service_unavailable, internal error row 291) and
// answers -1.
//
// Thread-safety: the table is published once before the engine serves requests.

// Each member answers the routine named next to it; the base implementation is the "not
// available" answer.
class BuiltinFunctionServices {
 public:
  virtual ~BuiltinFunctionServices() = default;
  virtual int aggregate_function_names(char* text, size_t size);  // builtin_aggregate_function_names
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install the module's own in a fixture and remove it after).
void builtin_set_services(BuiltinFunctionServices* services);
// The installed implementation, or the "not available" one; never null.
BuiltinFunctionServices* builtin_services();
bool builtin_services_installed();

// The names of the built-in functions whose arguments are bound as aggregate arguments,
// in table order, joined by commas and terminated. A name that would not fit in size - 1
// bytes is left out together with every later one, so the text never ends in a partial
// name. Answers the length (0: no such function), or -1 while the table is not published
// or without the service.
int builtin_aggregate_function_names(char* text, size_t size);
