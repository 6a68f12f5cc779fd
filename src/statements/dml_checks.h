// Check conditions as the data changes judge them. A table's check is the definition text
// of its table row (CREATE TABLE's table CHECK clauses, joined by AND), a column's check the
// check text of its column row; both are SQL conditions over the table's columns, printed
// back by the SQL component when the table was made.
//
// dml_attach_checks parses and translates them once per statement over the target
// instance's columns (dml_new_checked_column_node: each column name reads the row being
// checked, exec/dml_columns.h) and attaches them to the instance (TinstChecks), where the
// row changes evaluate them before every insert and update (dml_check_constraints). A
// check refuses a row only when it is false: NULL (unknown) passes. A refused row raises
// 351 with the column's name (a column check) or, for the table's check, the name of the
// first of its constraints that is false (empty for one without a name; every check is
// unnamed in a text that keeps no names, catalog/table_checks.h), and the table's name.
//
// ddl_compile_table_checks is CREATE TABLE's test of a new table's checks: each must parse
// and translate over the table's columns (a column it names that the table lacks: 404; a
// condition whose operands cannot be compared or a function that does not exist: the
// translation's own error).
//
// Thread-safety: a statement's checks belong to its task; the texts are read from the
// loaded definition, which the statement holds.
#pragma once

#include <string>
#include <vector>

#include "exec/table_instance.h"

struct ExprNode;
struct TableInstance;
struct XlateScope;
class TableDef;

// The compiled checks of one statement's target instance, freed with the set (after the
// instance's last row change).
class DmlCheckSet {
 public:
  DmlCheckSet() = default;
  DmlCheckSet(const DmlCheckSet&) = delete;
  DmlCheckSet& operator=(const DmlCheckSet&) = delete;
  ~DmlCheckSet();

  XlateScope* scope = nullptr;
  std::vector<ExprNode*> column_checks;    // by column position (null: none)
  std::vector<const char*> column_names;   // by column position
  std::vector<std::string> check_names;    // the table check's constraint names, in order
  std::vector<TinstNamedCheck> named_checks;  // each constraint of the table's check
};

// Compiles the checks of the instance's table into `set` and attaches them to the instance.
// True when the table has none or they are attached; false with the error recorded.
bool dml_attach_checks(TableInstance* inst, DmlCheckSet* set);

// Whether the table's checks (table and column) all compile over its columns: false with
// the error recorded.
bool ddl_compile_table_checks(TableDef* table);
