// TableInstance: a table as a statement uses it. For a table kept in row pages the
// instance embeds the stored-table part (access/stored_table.h: position, access method,
// isolation level, current row) and the two row locks it holds, and runs the per-row
// insert, update and delete with their index upkeep in the order the storage requires:
// an insert reaches the row page first, then the indexes, the transaction log and the
// undo log; an update removes the old index entries, changes the row, inserts the new
// entries, then writes its log record and its undo entry; a delete removes the index
// entries, writes its log record and undo entry, and changes the row page last. Each
// change runs between deferred and resumed gate waits, so that no exclusive section (a
// checkpoint) falls between its log record and its undo entry. A change refused for a
// lock status that asks for a retry (dml_lock_failure) is made again after the wait.
//
// The instance may carry check expressions (the table's check, per-column checks, a final
// row check) over the row's value nodes; an insert or update evaluates them first and a
// failing one refuses the row (351 or 246, with the table's name).
//
// Thread-safety: an instance belongs to the statement that opened it and is driven by one
// task.
#pragma once

#include <cstdint>
#include <vector>

#include "access/stored_table.h"
#include "txn/lock_manager.h"
#include "txn/undo_log.h"

class StatementContext;
class ExprBuilder;

// Flags of the instance (the stored part reads the same word).
inline constexpr uint32_t TINST_FLAG_FOR_UPDATE = TINST_FOR_UPDATE;
inline constexpr uint32_t TINST_FLAG_UNIQUE_PROBE = TINST_UNIQUE_PROBE;

// A named constraint of the table's check (one conjunct of it).
struct TinstNamedCheck {
  ExprNode* condition;
  const char* name;
};

// The check expressions of an instance. A check fails only when it evaluates to false (not
// NULL, value 0). Expressions read the row through the value nodes the changes are given.
// dml_check_constraints (exec/dml_columns.h) is the one path that evaluates them.
struct TinstChecks {
  ExprNode* table_check = nullptr;         // the table's check (null: none)
  const char* table_check_name = nullptr;  // its constraint's name (null: unnamed)
  // The named constraints the table's check is the conjunction of: a false table check is
  // reported with the name of the first of them that is false (else table_check_name).
  const TinstNamedCheck* named_checks = nullptr;
  uint32_t named_check_count = 0;
  ExprNode* const* column_checks = nullptr;  // per column in column-list order (null entries: none)
  // Compiled column checks (catalog/column_check.h records) by column position, for
  // instances without column definitions; a column definition's own record comes first.
  const uint8_t* const* column_check_records = nullptr;
  const char* const* column_names = nullptr;
  ExprNode* row_check = nullptr;           // the final row check (null: none)
  // The row being checked while dml_check_constraints runs (column-list order; null: the
  // assigned values): what dml_eval_checked_column nodes read.
  ExprNode* const* row = nullptr;
  bool any() const {
    return table_check != nullptr || column_checks != nullptr || column_check_records != nullptr ||
           row_check != nullptr;
  }
};

// Flags of the instance's own word (TableInstance::flags).
inline constexpr uint32_t TINST_LOCK_ROWS_FOR_UPDATE = 0x4;
inline constexpr uint32_t TINST_TABLE_LOCK_HELD = 0x8;     // sctx_lock_tables took a hold on the table
inline constexpr uint32_t TINST_VALUES_ASSIGNED = 0x10;
inline constexpr uint32_t TINST_TABLE_REFERENCED = 0x40;   // the instance holds a reference to its TableDef
inline constexpr uint32_t TINST_DESCENDING = 0x1;      // an index scan reads its range from the last key
inline constexpr uint32_t TINST_YIELD_EACH_ROW = 0x2;  // the scan yields and checks for a cancel at each row
inline constexpr uint32_t TINST_ROW_CACHED = 0x20;     // the row buffer holds the current row's values
// tinst_lock_current_row took the row's lock after the row was read (it may have changed
// meanwhile): the values were read again, and whoever chose the row by a condition judges
// it again (the row-lock node refetches its input) and clears the flag.
inline constexpr uint32_t TINST_ROW_READ_AGAIN = 0x400;

class TableDef;
class ColumnDef;
struct NodeVector;
struct InternedName;
struct TableInstance;
class TableInstanceFactory;

// A column the statement uses (heap tag 37), in column-number order.
struct TinstColumnEntry {
  ColumnDef* column;
  TinstColumnEntry* next;
  TableInstance* owner;
};

// A block the instance owns, freed with it (the link leads the block).
struct TinstOwnedBlock {
  TinstOwnedBlock* next;
};

// A two-word record near the instance (tinst_new_pair).
struct TinstPair {
  void* first;
  void* second;
};

// The source link of a column-reference node (tinst_new_column_link): laid out as every
// expression source link is (values/expr_node.h: word 1 the owner, word 2 the item), so
// that whoever reads sources sees the instance as the owner and the column as the item.
struct TinstColumnLink {
  uintptr_t position;  // the column's position in the instance's column list
  TableInstance* owner;
  ColumnDef* column;   // the table definition's column; null for an instance without one
};

// A table as one statement uses it. Instances of tables served by another provider derive
// from it (the provider's table-instance factory makes them and is told when they go).
struct TableInstance {
  TableInstance() = default;
  TableInstance(const TableInstance&) = delete;
  TableInstance& operator=(const TableInstance&) = delete;
  virtual ~TableInstance() = default;

  TableDef* table = nullptr;
  uint16_t provider_values[2] = {};      // copied from a provider for its tables
  TinstColumnEntry* columns = nullptr;   // by column number
  StatementContext* statement = nullptr;
  NodeVector* current_values = nullptr;  // one node per column
  // Leading entries of current_values that may hold a value read from a row (the reset of
  // the row buffer looks at these only).
  uint32_t value_count = 0;
  NodeVector* assigned = nullptr;        // assigned values by column position
  NodeVector* assigned_second = nullptr; // its companion
  NodeVector* further_values = nullptr;
  InternedName* name_ref = nullptr;      // counted: the table's name
  InternedName* correlation = nullptr;   // counted: the correlation name
  // The values the row must still hold when it is updated (an optimistic cursor sets them;
  // null entries: no check). A difference is warning 480 (dml_compare_expected_values).
  NodeVector* expected_values = nullptr;
  NodeVector* preset_values = nullptr;   // tinst_apply_preset_values
  uint8_t isolation = 0;                 // 0 to 3; 0 for tables that take no row locks
  double access_cost = 0;
  uint32_t flags = 0;                    // TINST_* above
  TableInstance* next = nullptr;         // the next instance of the same statement
  // The current-row record: the row's lock (row_lock below; stored.row is the row, slot
  // ROW_SLOT_NONE when none) and the mode its release keeps for the connection
  // (LK_MODE_NONE: the lock is given up).
  LockMode held_mode = LK_MODE_NONE;
  TinstOwnedBlock* owned_blocks = nullptr;
  TableInstanceFactory* factory = nullptr;  // the factory that made it (told at destroy)

  uint32_t table_id = 0;
  const char* table_name = nullptr;  // the name errors about the table carry
  StabInstance stored;
  RowLockHolder row_lock;    // the position's lock
  RowLockHolder spare_lock;  // the serializable retry's second lock
  TinstChecks checks;
  // The computed pairs of a new row (an expression and its companion), evaluated for every
  // row by dml_invalidate_computed.
  std::vector<TinstPair> computed;
  // An update's old values in their stream form, for its undo entry (kept between rows).
  std::vector<uint8_t> undo_bytes;
  std::vector<UndoColumnChange> undo_changes;
  // Nodes tinst_assign_value made with the default builder (a statement without an
  // expression builder of its own: INSERT ... VALUES): nobody else frees them.
  std::vector<ExprNode*> made_nodes;
};

// What makes the table instances of a table: the table's own storage object (tables with
// TDEF_HAS_STORAGE, kept in row pages), or the database's storage provider for the
// others. Until one is installed for a path, creation there answers "not available" (291).
class TableInstanceFactory {
 public:
  virtual ~TableInstanceFactory() = default;
  // A new instance of the table, allocated near `owner` where it may be (null with the
  // error raised). The factory sets `factory` to itself.
  virtual TableInstance* create_instance(TableDef* table, void* owner) = 0;
  // The instance is gone: the factory frees it.
  virtual void instance_gone(TableInstance* inst) = 0;
};
void tinst_set_storage_factory(TableInstanceFactory* factory);   // tables kept by their own storage
void tinst_set_provider_factory(TableInstanceFactory* factory);  // the database's storage provider

class StoredTableDirectory;
// The factory of tables kept in row pages: an instance over the table's stored part as the
// catalog has it loaded (storage, row layout, indexes), at the table's isolation byte.
class StoredTableInstanceFactory final : public TableInstanceFactory {
 public:
  explicit StoredTableInstanceFactory(const StoredTableDirectory* tables) : tables_(tables) {}
  TableInstance* create_instance(TableDef* table, void* owner) override;
  void instance_gone(TableInstance* inst) override;

 private:
  const StoredTableDirectory* tables_;
};
struct StoredTableRef;
// An instance over a stored part (null, with "not available" raised unless an error is
// already pending, when the part has no storage or layout), made by `factory`; and its end.
TableInstance* tinst_new_over_stored(const StoredTableRef* ref, TableInstanceFactory* factory);
void tinst_delete_over_stored(TableInstance* inst);

// ---- The instance in a statement -------------------------------------------------------------
// A new instance of `table` through its own storage (TDEF_HAS_STORAGE) or the database's
// storage provider, with its access-cost factor set: null with the error raised.
TableInstance* sctx_new_table_instance(void* owner, TableDef* table);
// The same for a statement: the instance also references the TableDef and its name, has no
// next instance and the context's isolation level when the table takes row locks (flag
// 0x10; else 0).
TableInstance* sctx_open_table_instance(StatementContext* context, TableDef* table);
// The name errors about the instance's table carry ("" when it has none).
const char* tinst_error_name(const TableInstance* inst);
// The number of columns of the instance's table (its stored layout's without a definition).
uint32_t tinst_column_total(const TableInstance* inst);
// The access-cost factor of a table of `rows` rows (exec_registry.h).
double tinst_access_cost_factor(double rows);
void tinst_set_statement(TableInstance* inst, StatementContext* context);
// The instance's entry of a column, inserted in column-number order when absent (null when
// memory ran out, 417 raised).
TinstColumnEntry* tinst_column_entry(TableInstance* inst, ColumnDef* column);
// Entries for every column of the table; nothing for a user table (id above 62) while an
// error is pending. False when memory ran out.
bool tinst_add_all_columns(TableInstance* inst);
// Assigns a value to a column for an insert or update: converted to the column's type; an
// occupied slot takes the combination of its value and the new one; Java object columns get
// a value copy. False with the error raised when conversion or memory failed.
bool tinst_assign_value(TableInstance* inst, ColumnDef* column, ExprNode* value);
bool tinst_assign_column(TinstColumnEntry* entry, ExprNode* value);
// The assigned value of a column position, or null.
ExprNode* tinst_assigned_value(TableInstance* inst, uint32_t position);
// Clears every assigned value and frees the nodes tinst_assign_value made for them with the
// default builder (conversions, combinations, copies), each with its value. The values they
// were made over must not be invalidated afterwards (their dependents lists still name the
// freed nodes): the VALUES insert's copies never are. tinst_destroy does it too.
void tinst_clear_assigned(TableInstance* inst);
// Hands the instance a node the default builder made for an assigned value (freed with the
// instance's values as above); the conversion chain the default builder made from `value`
// up to `converted` (first operands; that builder shares nothing, so every node above
// `value` is new), `value` itself not included.
void tinst_keep_made_node(TableInstance* inst, ExprNode* node);
void tinst_keep_conversion_chain(TableInstance* inst, ExprNode* converted, ExprNode* value);
// The combination of two assignments of one column: a two-operand node whose value is the
// later assignment's, NULL included (both are evaluated).
ExprNode* tinst_combine_values(ExprBuilder* builder, ExprNode* earlier, ExprNode* later);
// Whether the current row may be used, taking the row lock the isolation level asks for
// (for update: exclusive, after the table's row-range lock). 0 when the row went (it is
// then discarded) or a lock failed (raised). A lock for update that the instance did not
// hold yet reads the row again under it and sets TINST_ROW_READ_AGAIN: a change committed
// between the read and the lock is never written over.
int tinst_lock_current_row(TableInstance* inst, bool for_update);
// A two-word record near the instance, freed with it (null when memory ran out).
TinstPair* tinst_new_pair(TableInstance* inst, void* first, void* second);
// A column-reference node's source link near the instance, freed with it (null when memory
// ran out, 417 raised).
TinstColumnLink* tinst_new_column_link(TableInstance* inst, uint32_t position, ColumnDef* column);
// Ends the instance (the factory frees it).
void tinst_destroy(TableInstance* inst);

// Opens the instance over a table's storage and indexes at an isolation level (0 to 3).
void tinst_open(TableInstance* inst, TableStorage* storage, const RowLayout* layout, BtreeIndex* const* indexes,
                uint32_t index_count, uint32_t object_number, uint8_t isolation, uint32_t flags);
// Drops the access method and lets the row locks go (held modes stay with the connection).
void tinst_close(TableInstance* inst);
// Names the connection whose transaction log records the instance's row changes and the
// table's log description (null connection: not logged).
void tinst_set_log(TableInstance* inst, TxnConnection* connection, LogTable* table);
// Names the undo log that records the instance's row changes (null: not recorded, as the
// database and connection decide; a delete then removes the row at once). `creator` and
// `flags` are the table's as the undo log keeps them (UndoTable).
void tinst_set_undo(TableInstance* inst, UndoLog* undo, int32_t creator = 1, uint32_t flags = 0);
// Installs the row value services (the checks of an insert) into the access folder; once
// at start-up.
void tinst_install_services();

// Computes the row's values (the nodes not evaluated yet), then checks them with
// dml_check_constraints (exec/dml_columns.h): 1 when the row passes, else 0 with the
// error raised.
int tinst_compute_row_values(TableInstance* inst, ExprNode* const* values, bool update);
// Makes the expressions over the row's values stale before a new row: computed values
// (nodes with operands) are reset, and whatever used a value is invalidated.
void tinst_invalidate_row_values(TableInstance* inst, ExprNode* const* values);

// Raises a refused change's status for the table: ERR_LOCK_NOT_AVAILABLE with the table's
// name, any other status without arguments (unless an error is pending already).
void dml_raise_error(uint32_t status, const char* table_name);
// The lock-failure decision of a row change: 1 to make the change again (the status asked
// for a wait, which the task has made), 0 to give it up; the status is then the task's
// error (raised by dml_raise_error).
int dml_lock_failure(uint32_t status, const char* table_name);

// The per-row changes (STAB_OK or the failing status, which is the task's error; everything
// is put back on a failure). `values` are the table's columns in column-list order; an
// update's new values carry EXPR_CHANGED on the assigned columns.
uint32_t tinst_insert_row(TableInstance* inst, ExprNode* const* values);
uint32_t tinst_update_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values, ExprNode* const* new_values);
uint32_t tinst_delete_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values);
// Node flag of an update's new value: it differs from the stored value only in
// representation and compares equal, so it is written to the row but changes no index key
// (a free bit of the node flags; values owns the word).
inline constexpr uint32_t DML_VALUE_SAME_KEY = 0x800;
// 1 when a key column of the index carries the changed flag in the new values (and not
// DML_VALUE_SAME_KEY).
int dml_index_key_changed(ExprNode* const* values, const BtreeIndex* index);
