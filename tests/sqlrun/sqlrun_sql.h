// The SQL path of the runner: parse, bind against the open database's catalog, prepare
// (planner selection), optimise and build the plan, then read the plan's rows through its
// cursor interface with every result column evaluated into a value.
//
// What the engine does not place yet, the runner supplies through the service seams:
//   - the binder's catalog and connection (tables and columns read from the loaded TableDefs;
//     the runner's user is a DBA with every permission);
//   - the planners' table lookup (PlannerTableServices::resolve by name);
//   - the parse's character classifier (ASCII, as the front-end tests use).
// Plan construction itself is the engine's (exec/plan_builder.h), installed by the runner.
//
// Thread-safety: the runner's task only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sqlrun.h"

struct CurCompileOptions;
class Connection;

namespace sqlrun {

// Under SQLRUN_CAPTURE every statement is optimised with capture on, and the orders captured
// are checked (capture_checks.h) before each commit, rollback and close: a fault is a test
// failure. Whether that is on (for the current database); the check of the statements not
// checked yet; after a commit, emptying the capture tables, which the caller commits on its
// own (false with the error recorded).
bool sqlrun_capture_on();
void sqlrun_capture_check();
bool sqlrun_capture_committed();

class SqlSession {
 public:
  SqlSession();
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  // Parses, binds, plans and runs one statement; rows of a query go to *rows. False with the
  // task's error left pending (the caller reports and clears it).
  // With `plan`, the built plan is described there before it runs: every node by its kind
  // name (measure nodes left out), children in brackets; an index scan also names its index,
  // its equality prefix and how many key columns bound each end.
  bool run(const std::string& text, std::vector<Row>* rows, std::string* plan = nullptr);

  // The statements a named user's connection runs without a plan: GRANT, REVOKE and SET
  // [TEMPORARY] OPTION, executed for `connection` by the engine's own entries. 1 when it
  // ran, 0 with the error pending, -1 when the text is another statement (not run).
  int run_user_statement(const std::string& text, Connection* connection);

  // Prepares a statement once: its id (> 0), or 0 with the error pending.
  // `parameter_types` declares the `?` markers' types by number (undeclared ones stay
  // untyped, read as NULL).
  int prepare(const std::string& text, const std::vector<ColumnType>& parameter_types = {});
  // Runs a prepared statement with host parameter values (by number from 0; the first
  // execution builds and opens the plan, later ones close and reopen it).
  bool execute(int id, const std::vector<Cell>& parameters, std::vector<Row>* rows, std::string* plan = nullptr);
  void drop(int id);
  // The tree dump (exec/tree_dumper.h) of a prepared statement run at least once, asked
  // for as explain format 1, into *out. False with the dump's error pending; *out then holds the text written before it.
  bool dump(int id, std::string* out);
  // The two cost figures the planner handed the statement's root (pages, time), of a
  // prepared statement built at least once; false when it has none.
  bool root_costs(int id, float* pages, float* time);
  // The plan of a statement run at least once in an explain format two ways: the value the
  // plan functions build (*value, read through a reader of it) and the text sent to the
  // client as an informational message (*message, through a capturing client). False with
  // an error pending.
  bool plan_texts(int id, int format, std::string* value, std::string* message);
  // The nullability the client description gives each result column of a statement run
  // at least once (its plan built). False when there is none.
  bool nullable_columns(int id, std::vector<bool>* out);
  // The explain functions' description of the result columns of a statement run at least
  // once, walked with declared result types (exec/explain_functions.h): "position:type:
  // nullable:name" per column. False with the error pending (320, 372).
  bool describe_declared(int id, const CurCompileOptions* options, std::vector<std::string>* out);

  struct Impl;
  struct Prepared;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sqlrun
