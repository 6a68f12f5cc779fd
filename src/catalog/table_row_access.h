// Storage-level row access of stored tables: the layer beneath the table cursor
// (exec/table_cursor.h, TableCursor). It locks rows only as the stored-table operations do
// (no statement's row locks on reads) and builds no plan, so that log replay, rollback and
// the database's open (before statements can run) read and change rows through it. Here:
// the scope holder of the dictionary's reads of system tables and the rule that sends them
// to the table cursor, and the row operations over stored tables (below).
//
// Thread-safety: row access belongs to the task that opened it.
#pragma once

#include "values/table_cursor_services.h"

// Whether the dictionary's reads of the database's system tables run on the table cursor
// (once execution has layered it over the seam): the database has been opened and, when it
// needed one, recovered (DB_RUN_DICTIONARY_OPEN, set by the open after recovery and before
// the options are read), its system definitions are complete and not being reloaded, and
// it is not closing. Otherwise, that is while the file is opened, tables 1 to 7 are loaded,
// the log is replayed and open transactions are rolled back, and once the close has begun,
// they run on the row access. Replay and rollback change rows through the row access
// directly, whatever this answers.
bool cat_dictionary_reads_planned(Database* db);

// Holds the dictionary's read of a system table for a scope.
class CatalogCursor {
 public:
  CatalogCursor(Database* db, uint32_t table) : cursor_(tcur_open_catalog(db, table)) {}
  ~CatalogCursor() {
    if (cursor_ != nullptr) tcur_close(cursor_);
  }
  CatalogCursor(const CatalogCursor&) = delete;
  CatalogCursor& operator=(const CatalogCursor&) = delete;
  CatalogRead* get() const { return cursor_; }
  explicit operator bool() const { return cursor_ != nullptr; }

 private:
  CatalogRead* cursor_;
};

// ---- Row access over stored tables -------------------------------------------------------
// TableRowAccess: the row operations on one stored table that log replay, rollback and the
// catalog use: position on a row by row id or on the rows whose columns equal given
// values, fetch the next such row, and insert, update and delete rows with their index
// entries kept in step (through the stored-table instance operations, access/stored_table.h).
// Conditions beyond equality, orderings, limits and SQL's locking of reads are the table
// cursor's (exec/table_cursor.h), which runs over the same stored-table instance operations.
//
// A change reaches the row page and the indexes first, then the transaction log (when the
// cursor is logged), then the undo log.
// With an undo log, every change is recorded in it, and a delete keeps the row's slot under
// its deleted mark until the transaction ends (the commit removes it, a rollback takes the
// mark off and puts the index entries back), so the row returns at its own row id.
//
// Thread-safety: a cursor belongs to the task that opened it; the table's storage and indexes
// are shared under their own locks (the row changes take them).

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "access/index_scan.h"
#include "access/stored_table.h"
#include "txn/lock_manager.h"

class UndoLog;
class ByteStream;
struct TxnConnection;
struct LogTable;

// Internal checks of the table cursors and their rollback actions.
inline constexpr uint32_t CHECK_TCUR_DELETE_UNDONE = 101400;
inline constexpr uint32_t CHECK_TCUR_UNDO_INDEX = 101401;
inline constexpr uint32_t CHECK_TCUR_UNDO_ROW = 101402;

// A stored table as the catalog has it loaded: its storage, row layout, indexes and the
// columns that identify a row in the log (its row key; none: the whole row).
struct StoredTableRef {
  int32_t id = 0;
  TableStorage* storage = nullptr;
  const RowLayout* layout = nullptr;
  uint32_t object_number = 0;
  BtreeIndex* const* indexes = nullptr;
  uint32_t index_count = 0;
  const uint32_t* key_columns = nullptr;
  uint32_t key_count = 0;
  int32_t creator = 1;
  LogTable* log_table = nullptr;  // the table as the transaction log describes it (none: not logged)
};

// Binds a stored table the directory does not hold yet: its definition read from the
// catalog rows as they are now (during recovery: as of the replay point) and its storage
// bound and added to the directory. Null when the catalog has no stored table of that id
// (no error left pending).
class StoredTableResolver {
 public:
  virtual ~StoredTableResolver() = default;
  virtual StoredTableRef* resolve(int32_t id) = 0;
};

// The loaded stored tables of a database by id. A table not held is asked of the resolver
// (when one is set), so that replay and undo reach every table the catalog holds, also one
// created after the tables were bound.
// Thread-safety: the map has its own lock (a leaf, never held while resolving); tables are
// added while the database opens and by their first use, read by replay, rollbacks and
// row changes of every connection.
class StoredTableDirectory {
 public:
  StoredTableDirectory() = default;
  // Copies take the tables and the resolver (each directory keeps its own lock).
  StoredTableDirectory(const StoredTableDirectory& other) {
    std::lock_guard<std::mutex> hold(other.lock_);
    tables_ = other.tables_;
    resolver_ = other.resolver_;
  }
  StoredTableDirectory& operator=(const StoredTableDirectory& other) {
    if (this != &other) {
      std::scoped_lock hold(lock_, other.lock_);
      tables_ = other.tables_;
      resolver_ = other.resolver_;
    }
    return *this;
  }
  void add(StoredTableRef* table) {
    std::lock_guard<std::mutex> hold(lock_);
    tables_[table->id] = table;
  }
  void remove(int32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    tables_.erase(id);
  }
  // The table held, or else the resolver's.
  StoredTableRef* find(int32_t id) const {
    if (StoredTableRef* t = held(id)) return t;
    return resolver_ != nullptr ? resolver_->resolve(id) : nullptr;
  }
  // The table held, without asking the resolver.
  StoredTableRef* held(int32_t id) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = tables_.find(id);
    return it == tables_.end() ? nullptr : it->second;
  }
  // Set before the directory is shared (nullptr: none).
  void set_resolver(StoredTableResolver* resolver) { resolver_ = resolver; }

 private:
  mutable std::mutex lock_;
  std::map<int32_t, StoredTableRef*> tables_;
  StoredTableResolver* resolver_ = nullptr;
};

// A fresh NULL node of a column's type (engine heap), or null when memory ran out.
ExprNode* tcur_new_node(const RowColumn& column);
// Releases a node's value and the node.
void tcur_free_node(ExprNode* node);
// Makes the node NULL again (not evaluated), releasing its value.
void tcur_clear_node(ExprNode* node);
// Copies a value between nodes of the same type through its stream form; false when the
// source's value cannot be read back (memory).
bool tcur_copy_value(ExprNode* to, ExprNode* from);
// The value's stream form appended to `out` (nothing for NULL).
void tcur_stream_bytes(ExprNode* node, std::vector<uint8_t>* out);
// Sets the node's value from its stream form in `bytes`; false (the node left NULL) when
// the form does not fit the type or memory ran out.
bool tcur_set_from_bytes(ExprNode* node, std::vector<uint8_t>* bytes);

// Marks in changed[i] whether index i of the table must change its entry when the row's
// values go from `old_values` to `new_values`: whether one of its key columns holds another
// value (a different node whose NULL-ness or stored form differs). The row's locator stays
// through any update (a row that outgrows its place leaves a forwarding stub), so an index
// whose key holds is left alone. `changed` has room for the table's index count.
void tcur_changed_indexes(const StoredTableRef* table, ExprNode* const* old_values, ExprNode* const* new_values,
                          bool* changed);

class TableRowAccess {
 public:
  // `undo`: the connection's undo log (null: changes are not recorded and a delete removes
  // the row at once). `logged`: the connection whose transaction log records the changes
  // (null: not logged, as for log replay and rollback, whose changes are in the log already);
  // they are logged only for a table with a log description.
  TableRowAccess(StoredTableRef* table, UndoLog* undo, TxnConnection* logged = nullptr);
  ~TableRowAccess();
  TableRowAccess(const TableRowAccess&) = delete;
  TableRowAccess& operator=(const TableRowAccess&) = delete;

  StoredTableRef* table() const { return table_; }
  // False when the nodes could not be made (memory): the cursor is unusable.
  bool usable() const { return usable_; }

  // ---- positioning ----
  // Adds the condition column = value (copied); the next fetch starts from the first row.
  bool key_equal(uint32_t column, ExprNode* value);
  void clear_keys();
  // Starts the next fetch from the first row again.
  void rewind();
  // 1: on the next row meeting the conditions, its values read; 0: no more rows; an error
  // row (>1) on a lock failure or a damaged row (292). When the conditions give every column of an index a
  // (non-NULL) value, the rows come from an equality probe of that index; otherwise from a
  // scan of the table.
  uint32_t fetch_next();
  // 1: on the row with that id (a live row), its values read; 0: no such row; >1 lock failure.
  uint32_t position_at(BtreeRowId id);
  bool on_row() const { return row_.slot != ROW_SLOT_NONE; }
  BtreeRowId row_id() const { return row_; }
  // The current row's value of a column (NULL nodes carry EXPR_NULL).
  ExprNode* value(uint32_t column) const { return current_[column]; }

  // ---- changes ----
  // Each answers STAB_OK or the failure, which is then also the task's error.
  // The node that receives a column's new value; setting it marks the column assigned.
  ExprNode* new_value(uint32_t column);
  bool set_value(uint32_t column, ExprNode* source);
  void set_null(uint32_t column);
  // Clears every assigned value.
  void clear_values();
  // Whether a column has an assigned value, and that value (until the next change).
  bool is_assigned(uint32_t column) const { return column < is_assigned_.size() && is_assigned_[column]; }
  ExprNode* assigned_value(uint32_t column) const { return assigned_[column]; }
  // Inserts a row of the assigned values (columns not assigned are NULL) and positions on it.
  uint32_t insert();
  // Changes the assigned columns of the current row; only the indexes whose key changes
  // get their entries changed (tcur_changed_indexes).
  uint32_t update();
  // Deletes the current row (the position stays, off any row).
  uint32_t remove();

 private:
  bool matches();
  // STAB_OK, or the error of a damaged row (292, recorded), then off any row.
  uint32_t read_current();
  uint32_t row_error();
  uint32_t refused(uint32_t status);
  bool start_probe();
  uint32_t fetch_probed();

  StoredTableRef* table_;
  UndoLog* undo_;
  bool usable_ = true;
  StabInstance inst_{};
  RowLock lock_{};
  RowLock spare_{};
  BtreeRowId row_{0, ROW_SLOT_NONE};
  bool started_ = false;
  std::vector<ExprNode*> current_;
  std::vector<ExprNode*> assigned_;
  std::vector<bool> is_assigned_;
  std::vector<std::pair<uint32_t, ExprNode*>> keys_;
  std::unique_ptr<IndexScan> probe_;     // the index equality probe of this fetch, if any
  std::vector<ExprNode*> probe_values_;  // the conditions' values in the index's key order
  std::vector<uint8_t> have_bytes_;      // comparison buffers, kept between rows
  std::vector<uint8_t> want_bytes_;
  std::unique_ptr<bool[]> index_changed_;  // update(): per index, whether its key changes
  uint32_t index_changed_size_ = 0;
};
