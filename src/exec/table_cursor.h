// The table cursor: code that reads and writes a table without compiling SQL opens
// a cursor on a table definition, names the columns to deliver and the conditions on
// columns (equality, one range, LIKE, IS NULL, the case rule), an ordering or an explicit
// index and a row limit, fetches rows and reads the delivered values, assigns column
// values, and inserts, updates or deletes through the cursor's statement context. The
// cursor builds once a small plan of the ordinary iterators (cursor_plan.h), so its reads
// take the same locks and storage paths as SQL: a user table's rows are locked by a
// row-lock step exactly as for a statement (the caller being catalog code changes nothing).
//
// Beneath it lies the storage-level row access of stored tables (catalog/table_row_access.h,
// TableRowAccess), which takes no locks and builds no plan: log replay, rollback and the
// database's open (before statements can run) read and change rows through it, and so does
// the dictionary's loading of system tables. The folders below execution reach this cursor
// through TableCursorServices (values/table_cursor_services.h), installed at engine
// start-up with tcur_install_planned_services.
//
// Column indexes are ordinals: a column's row position in its table (ColumnDef::position).
// On a system table they are positions in the registry's layout, turned into the
// database's own columns by the definition's column map (catalog/catalog_utils.h): a
// database of an older format may lack a column, or keep it at another position. Operations
// on a column that does not exist do nothing (an insert gives it its default).
//
// The cursor is the expression context of the nodes built for it (keys, assignments): they
// are made in the task heap and freed with the cursor.
//
// Life: open (conditions, columns, ordering, limit and assignments may be added), prepared
// by the first fetch or row operation (plan built once; later conditions change nothing),
// released. tcur_reset returns it to the open state over the same table.
//
// Thread-safety: a cursor belongs to the task that opened it and is never shared.
#pragma once

#include <cstdint>
#include <vector>

#include "exec/cursor_plan.h"
#include "values/expr_node.h"

class TableDef;
class ColumnDef;
class StatementContext;
class StatementPlan;
struct TableInstance;
struct Database;

// Flags of a cursor.
inline constexpr uint32_t TCUR_FLAG_SYSTEM_TABLE = 0x1;
inline constexpr uint32_t TCUR_FLAG_PLAN_UNBUILT = 0x2;
inline constexpr uint32_t TCUR_FLAG_NEW_ROW_MODE = 0x8;
// Statement-context flags a cursor sets: statement of a table cursor, on a system table.
inline constexpr uint32_t SCTX_FLAG_TABLE_CURSOR = 0x8000;
inline constexpr uint32_t SCTX_FLAG_SYSTEM_TABLE_CURSOR = 0x20000;

class TableCursor;

class TableCursor final : public ExprContext {
 public:
  TableCursor();
  ~TableCursor() override;
  TableCursor(const TableCursor&) = delete;
  TableCursor& operator=(const TableCursor&) = delete;

  // ---- ExprContext ----
  void* statement() override { return statement_; }
  void* node_heap() override { return nullptr; }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode*) override {}
  ExprNode* register_aggregate(ExprNode* node) override { return node; }
  ExprNode* error_result() override { return null_node_; }
  void* aux_object() override { return this; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t) override {}
  ExprNode* finish_node(ExprNode* node) override;

  ExprBuilder* builder() { return &builder_; }
  StatementContext* statement_context() const { return statement_; }
  TableInstance* instance() const { return instance_; }
  TableDef* table() const { return table_; }
  CursorPlanHolder* plan_holder() const { return holder_; }
  StatementPlan* plan() const { return root_; }
  uint32_t flags() const { return flags_; }
  uint32_t row_limit() const { return row_limit_; }
  uint32_t reopen_word() const { return reopen_word_; }
  uint16_t open_word() const { return open_word_; }
  ExprNode* null_node() const { return null_node_; }
  // Keeps a node made for the cursor until the cursor goes.
  ExprNode* keep(ExprNode* node);
  // The column a column number names, or null: on a system table the entry of its column
  // map (the registry's layout position; null when this database's format lacks the
  // column), on other tables the column at that ordinal.
  ColumnDef* column(uint32_t i) const;
  // The row ordinal of column number i; UINT32_MAX for a mapped number whose column this
  // database lacks (it reaches no row entry).
  uint32_t ordinal(uint32_t i) const;
  // Entry i of the row values: the delivered value of column i in the current row (null
  // when column i is not delivered).
  ExprNode* row_value(uint32_t i) const { return i < row_values_.size() ? row_values_[i] : nullptr; }
  bool has_row_values() const { return !row_values_.empty(); }

  // Internal steps (table_cursor.cpp).
  bool init(TableDef* table, StatementContext* statement, bool own_statement, uint32_t reopen_word,
            uint16_t open_word);
  void teardown();
  bool prepare();
  void set_plan(StatementPlan* root) { root_ = root; }
  void set_row_limit(uint32_t n) { row_limit_ = n; }
  void mark_system_table() { flags_ |= TCUR_FLAG_SYSTEM_TABLE; }
  bool opened = false;

 private:
  uint32_t reopen_word_ = 0;
  TableInstance* instance_ = nullptr;
  CursorPlanHolder* holder_ = nullptr;
  StatementContext* statement_ = nullptr;
  bool own_statement_ = true;
  uint16_t open_word_ = 0;
  uint32_t row_limit_ = 0;
  ExprBuilder builder_;
  uint32_t flags_ = 0;
  std::vector<ExprNode*> row_values_;
  TableDef* table_ = nullptr;
  StatementPlan* root_ = nullptr;
  ExprNode* null_node_ = nullptr;
  std::vector<ExprNode*> kept_;
  ColumnDef* const* column_map_ = nullptr;  // the definition's (system tables), or null
  uint32_t column_map_count_ = 0;
};

// ---- Open, reset, release ----
// A cursor on a table definition (its own statement context near `owner`), or null for a
// null definition or when memory ran out.
TableCursor* tcur_open_table(void* owner, TableDef* table, uint32_t reopen_word, uint16_t open_word);
// A cursor on system table `table_id` of the current database: catalog rows take no row
// locks, so the plan has no row-lock step. Column indexes are row positions (the
// per-format column maps are not built yet). Null when the table has no definition.
TableCursor* tcur_open_system_table_id(void* owner, uint32_t table_id, uint32_t reopen_word, uint16_t open_word);
// The same on a given database (the seam's opens name their database).
TableCursor* tcur_open_database_system_table(void* owner, Database* db, uint32_t table_id, uint32_t reopen_word,
                                             uint16_t open_word);
// A cursor on the first table of an existing statement context, working in that context.
TableCursor* tcur_open_statement_table(StatementContext* statement, uint16_t open_word);
// Back to the open state over the same table: delivered columns, conditions and ordering
// go; the row limit, the system-table flag, the reopen and open words and the row-value
// slots stay.
bool tcur_reset(TableCursor* cursor);
// The cursor a caller keeps in `*slot` for repeated scans of system table `table_id`: the
// one already there is reset, else a new one is opened into the slot. Null (the slot left
// empty or, for a failed reset, released and emptied) when neither works.
TableCursor* tcur_reuse(TableCursor** slot, void* owner, uint32_t table_id, uint32_t reopen_word,
                            uint16_t open_word);
void tcur_release(TableCursor* cursor);

// ---- What is delivered, which rows ----
void tcur_plan_all_columns(TableCursor* cursor);
ExprNode* tcur_plan_column(TableCursor* cursor, uint32_t i);
ExprNode* tcur_plan_column_def(TableCursor* cursor, ColumnDef* column);
// Ordering by column i (ignored once an index is chosen); an explicit index (ignored once
// an ordering exists).
void tcur_plan_order_by_column(TableCursor* cursor, uint32_t i, bool ascending);
void tcur_plan_use_index(TableCursor* cursor, BtreeIndex* index);
void tcur_key_int(TableCursor* cursor, uint32_t i, int32_t value);
// use_case_rule: compare the case-folded forms when the database's collation is the
// case-table variant (header flag 0x2).
void tcur_key_text(TableCursor* cursor, uint32_t i, const char* text, int use_case_rule);
void tcur_key_like(TableCursor* cursor, uint32_t i, const char* pattern);
void tcur_key_node(TableCursor* cursor, uint32_t i, ExprNode* node);
void tcur_key_null(TableCursor* cursor, uint32_t i);
// low_code / high_code: comparison kinds (CMP_KIND_GT or _GE below, CMP_KIND_LT or _LE
// above); one range per cursor, a later one replaces it.
void tcur_key_range(TableCursor* cursor, uint32_t i, int low_code, const int64_t* low, int high_code,
                    const int64_t* high);
void tcur_set_row_limit(TableCursor* cursor, uint32_t n);

// 1 when the cursor has no statement or its table holds no live row (the table storage's
// count), else 0.
int tcur_table_is_empty(TableCursor* cursor);

// ---- Running ----
// Builds the plan once; false with the error raised.
bool tcur_prepare(TableCursor* cursor);
// Non-zero when a row is current (direction 1: the next row; else the previous); 0 at the
// end or on an error (the error is in the task's error state).
int tcur_fetch(TableCursor* cursor, int direction);
// The delivered value of column i in the current row (null: not delivered).
ExprNode* tcur_row_value(TableCursor* cursor, uint32_t i);

// ---- Values of the new row ----
void tcur_set_int(TableCursor* cursor, uint32_t i, int32_t v);
void tcur_set_text(TableCursor* cursor, uint32_t i, const char* text);
void tcur_set_bytes(TableCursor* cursor, uint32_t i, const uint8_t* bytes, uint32_t length);
void tcur_set_node(TableCursor* cursor, uint32_t i, ExprNode* node);
void tcur_set_copy(TableCursor* cursor, uint32_t i, ExprNode* node);
void tcur_set_null(TableCursor* cursor, uint32_t i);
void tcur_set_uint(TableCursor* cursor, uint32_t i, uint32_t v);
void tcur_set_date(TableCursor* cursor, uint32_t i, uint32_t v);
void tcur_set_timestamp(TableCursor* cursor, uint32_t i, uint32_t high, uint32_t low);
void tcur_set_value(TableCursor* cursor, uint32_t i, uint64_t v);
void tcur_set_double(TableCursor* cursor, uint32_t i, double d);
// The node assigned to column i, or null.
ExprNode* tcur_assigned_value(TableCursor* cursor, uint32_t i);

// ---- Row operations (after tcur_prepare; errors in the task's error state) ----
// Inserts the assigned row: 0 or the failing status.
uint32_t tcur_insert_row(TableCursor* cursor);
// Updates every selected row with the assigned values: the rows changed.
uint64_t tcur_update_rows(TableCursor* cursor);
// The current row: 0 or the failing status.
uint32_t tcur_update_current_row(TableCursor* cursor);
uint32_t tcur_delete_current_row(TableCursor* cursor);
// Deletes every selected row (no row limit): the rows deleted.
uint64_t tcur_delete_all_rows(TableCursor* cursor);

// ---- The seam for the folders below execution ----
// Installs the planned cursor behind TableCursorServices (values/table_cursor_services.h):
// the planned_* members answer with TableCursor, every other member is passed to the
// implementation installed before (the catalog's storage-level cursor), so that one seam
// serves both. Called once at start-up after the catalog installed its services;
// tcur_uninstall_planned_services puts the earlier implementation back.
void tcur_install_planned_services();
void tcur_uninstall_planned_services();
