// The trigger context of a row change, and what the row drivers (row_insert.h,
// row_delete.h, row_update.h) share: the task's row-driver flags, the connection's
// row-change state, and the two seams to higher folders (the procedures folder runs
// trigger bodies; the server keeps the per-connection state).
//
// A TriggerContext lives on the stack of one statement driver and covers one table
// instance: which of the table's twelve trigger lists fire around the change (list =
// operation base 0 insert / 4 delete / 8 update, plus 0 before row, 1 before statement,
// 2 after row, 3 after statement), the old-rows and new-rows transition tables that
// statement triggers read, and the operation base.
//
// Transition tables are work tables (exec/work_table.h) over a temporary copy of the
// table's columns; the new-rows table of an update carries a lookup index on the table's
// first unique index, so that a key produced twice keeps the last image.
//
// Trigger records are the catalog's TriggerDef (catalog/table_parts.h: list link,
// timing 5 = INSTEAD OF, 4 = runs only for instances flagged 0x100, flags bit 0 row level,
// referential action kind). Use counts change atomically (std::atomic_ref on `refs`): the
// same records serve every connection of the database. What the catalog record does not
// carry (the UPDATE OF column list, the second flags word) and the running of a body come
// from TriggerServices, installed by the procedures folder; until then preparing a body
// answers "not available" (291), which stops the change.
//
// Thread-safety: a context belongs to one task; only trigger use counts are shared.
#pragma once

#include <cstdint>

class Connection;
class TableDef;
class TriggerDef;
class StatementContext;
struct NodeVector;
struct TableInstance;
struct TxnConnection;
struct WorkTable;

// ---- The task's row-driver flags (TaskContext::dml_flags) --------------------------------
inline constexpr uint32_t DML_TASK_REWRITE = 0x20;     // a table rewrite runs
inline constexpr uint32_t DML_TASK_RECOVERY = 0x80;    // the database is being recovered
inline constexpr uint32_t DML_TASK_TRIGGERS = 0x100;   // triggers fire at all
inline constexpr uint32_t DML_TASK_IN_TRIGGER = 0x200; // a trigger runs on this task
uint32_t& dml_task_flags();
// The end-of-statement foreign-key check is a bit of the task's own flags word
// (TaskContext::flags), the bit the index layer reads (txn/index_entry_locks.h,
// TASK_FLAG_DEFER_FK_CHECKS): while it is set, a foreign-key violation is counted in the
// connection's pending list instead of refusing the change, and the driver that set it
// asks the list at the statement's end (conn_pending_fk_violation, row_delete.h).
inline constexpr uint32_t DML_TASK_END_CHECK = 0x40;
uint32_t& dml_end_check_flags();

// ---- Row-change marks --------------------------------------------------------------------
// A new value that differs from the stored one in value or representation (a case change
// in a case-insensitive column counts) carries EXPR_CHANGED: the storage's update writes
// exactly those columns. One that differs only in representation (compares equal) also
// carries DML_VALUE_SAME_KEY (exec/table_instance.h): it changes no index key.
// TableInstance::flags of the update driver.
inline constexpr uint32_t TINST_OPTIMISTIC_FAILED = 0x80;
inline constexpr uint32_t TINST_CHANGE_ALL_VALUES = 0x100;  // every assigned value counts as changed
inline constexpr uint32_t TINST_LOG_ONLY = 0x200;           // the row is changed only in the log

// ---- The connection's row-change state ---------------------------------------------------
inline constexpr uint32_t DMLCONN_IN_UNDO = 0x8;          // index changes of a failed row are undone
inline constexpr uint32_t DMLCONN_OPTIMISTIC_ALL = 0x100; // a failed optimistic check flags the instance
// Trigger operation codes told to the connection while a list fires.
inline constexpr int32_t DML_TRIGGER_OP_INSERT = 51;
inline constexpr int32_t DML_TRIGGER_OP_UPDATE = 52;
inline constexpr int32_t DML_TRIGGER_OP_DELETE = 53;

struct DmlConnectionState {
  int64_t last_inserted = 0;         // the autoincrement value a client reads back
  int64_t generated = 0;             // the current statement's generated value (scratch)
  uint64_t insert_row_limit = 0;     // 0: none
  uint32_t timestamp_increment = 1;  // built-in option 52, microseconds
  uint32_t flags = 0;                // DMLCONN_*
  TableDef* running_trigger_table = nullptr;
  int32_t trigger_operation = 0;
  int64_t rows_affected = 0;         // told before after-statement triggers fire
  const char* login_user = nullptr;  // the login user's name (current-user defaults)
  // The transaction the changes belong to: its log view and its undo log. A connection
  // whose TxnConnection has no undo log records no undo entry for any change (see
  // dml_attach_transaction).
  TxnConnection* txn = nullptr;
};

class DmlConnectionServices {
 public:
  virtual ~DmlConnectionServices() = default;
  // The row-change state of a connection (null: 291 raised).
  virtual DmlConnectionState* state(Connection* connection);
};
void dml_set_connection_services(DmlConnectionServices* services);
// The state of the statement's connection (null with 291 raised).
DmlConnectionState* dml_connection_state(StatementContext* context);

// ---- Trigger bodies (procedures folder) ---------------------------------------------------
struct TriggerContext;
class TriggerServices {
 public:
  virtual ~TriggerServices() = default;
  // The UPDATE OF columns of a trigger (column positions): false when it has none (every
  // column qualifies).
  virtual bool update_columns(const TriggerDef* trigger, const uint16_t** columns, uint32_t* count);
  // The trigger's second flags word (bit 0 and bit 1 with any other bit: both transition
  // tables wanted).
  virtual uint32_t second_flags(const TriggerDef* trigger);
  // Prepares the body (stack room, row references, transition tables): true to run it.
  // Default: 291 raised, false.
  virtual bool prepare(TriggerDef* trigger, TriggerContext* context);
  // Runs the prepared body (on the task's base stack).
  virtual void run(TriggerDef* trigger, TriggerContext* context);
  virtual void finish(TriggerDef* trigger, TriggerContext* context);
};
void trg_set_services(TriggerServices* services);
TriggerServices* trg_services();
// The seam's two ends around a body: trg_prepare readies it (true to run it; "not
// available", 291, while no procedures folder is installed), trg_finish releases what
// the preparation took.
bool trg_prepare(TriggerDef* trigger, TriggerContext* context);
void trg_finish(TriggerDef* trigger, TriggerContext* context);

// ---- The context ---------------------------------------------------------------------------
inline constexpr uint32_t TRG_BEFORE_ROW = 0x01;
inline constexpr uint32_t TRG_BEFORE_STATEMENT = 0x02;
inline constexpr uint32_t TRG_AFTER_ROW = 0x04;
inline constexpr uint32_t TRG_AFTER_STATEMENT = 0x08;
inline constexpr uint32_t TRG_ROW = 0x10;        // values are saved and restored around each row
inline constexpr uint32_t TRG_STATEMENT = 0x20;  // transition tables are filled
inline constexpr uint32_t TRG_INSTEAD_OF = 0x40;

inline constexpr uint32_t TRG_BASE_INSERT = 0;
inline constexpr uint32_t TRG_BASE_DELETE = 4;
inline constexpr uint32_t TRG_BASE_UPDATE = 8;

// Trigger timings of the catalog's records (TriggerDef::timing).
inline constexpr int32_t TRG_TIMING_INSTANCE_FLAGGED = 4;
inline constexpr int32_t TRG_TIMING_INSTEAD_OF = 5;

// Internal check: an update's duplicate key in the new-rows table names no row.
inline constexpr uint32_t CHECK_TRG_TRANSITION_ROW = 100801;

struct TriggerContext {
  TableInstance* instance = nullptr;
  WorkTable* old_rows = nullptr;  // the old-rows transition table (null: none)
  WorkTable* new_rows = nullptr;  // the new-rows transition table (null: none)
  uint32_t flags = 0;             // TRG_*
  uint32_t base = 0;              // TRG_BASE_*
};

// Opens the context for a change of the instance's table (operation base). A context is
// empty when the task's DML_TASK_TRIGGERS is clear or the table is the connection's
// running-trigger table. False when a transition table could not be made (error raised).
bool trg_begin(TriggerContext* context, TableInstance* instance, uint32_t base);
// Drops the transition tables; 0, or the status of the last drop.
uint32_t trg_end(TriggerContext* context);
// Fires list `index`; answers whether no error is pending afterwards.
bool trg_fire(TriggerContext* context, uint32_t index);
// Copies the instance's assigned values into their saved twin (made on first use).
void trg_save_new_values(TriggerContext* context);
// Puts the saved assigned values back where a trigger changed them.
void trg_restore_new_values(TriggerContext* context);
// Adds the instance's current change to the transition tables.
void trg_store_transition_rows(TriggerContext* context);
// The running-trigger guard of the task: sets DML_TASK_IN_TRIGGER, answering whether it
// was set; trg_leave clears it unless it was.
bool trg_enter();
void trg_leave(bool previous);
// Whether list `index` of the table holds a referential-action trigger of a kind in
// `kinds` (bit k for action kind k).
bool trg_list_has_action_kind(const TableDef* table, uint32_t index, uint32_t kinds);
// The rows of a transition table (tests and statement triggers read them through a scan).
uint64_t trg_transition_row_count(const WorkTable* table);
// The instance through which a transition table's rows are written and read (wt_fetch).
TableInstance* trg_transition_instance(WorkTable* table);

// A work table of the instance's columns (a temporary copy of its table's columns) with
// its own instance: the transition tables, and the update's deferral table (which appends
// a copy of the columns at the `extra` positions, for the old values). Null with the
// error raised. dml_drop_row_table ends it.
WorkTable* dml_new_row_table(TableInstance* inst, const uint32_t* extra = nullptr, uint32_t extra_count = 0);
void dml_drop_row_table(WorkTable* table);
