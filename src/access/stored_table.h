// The stored table: the access paths over a table kept in row pages (AccessMethod, with
// TableScan walking the table's row pages in chain order or in the ascending order of the
// table's page bitmap, with read-ahead) and the stored-table instance operations (stab_*)
// that fetch rows at an isolation level, read them into value nodes, insert them with their
// index entries, update and delete them keeping the index entries in step.
//
// Row locks belong to the lock manager (txn, above this folder): the instance only holds
// pointers to RowLocks its owner embeds, and every lock operation goes through
// StabLockServices, which the lock manager installs at start-up. Index entries are made and
// removed by the B-tree entry operations (btree_insert_row_key, btree_delete_row_key). The
// lock service is not optional: until installed, its callers record "service not
// available" and fail.
//
// Thread-safety: an instance and its access method belong to one task. Between calls a scan
// holds no pin: its handle stays attached to its page unpinned and writers move it through
// the page-handle visitors (flag HVIS_REMOVED: the row under it went, or its page emptied
// and the handle moved on). Counters read as change stamps are atomics or read under the
// table lock.
#pragma once

#include <cstdint>

#include "access/btree_page.h"
#include "access/table_storage.h"
#include "cache/page_cache.h"

struct RowLock;  // the lock manager's row lock (txn/lock_manager.h), embedded by the owner
class PageBitmap;
class ScanPrefetch;

// Handle states (low bits of the handle's flags).
inline constexpr uint16_t SCAN_STATE_BEFORE = 1;  // before the first row / moving backward
inline constexpr uint16_t SCAN_STATE_ON_ROW = 2;
inline constexpr uint16_t SCAN_STATE_END = 4;     // past the last row (closed)

// Answers of the stab_ operations: the error table's success value, or an error row.
inline constexpr uint32_t STAB_OK = 473;

// Row-lock modes the table scan asks for (kinds of the lock mode word).
inline constexpr uint32_t STAB_MODE_SHARED = 0;
inline constexpr uint32_t STAB_MODE_EXCLUSIVE = 0x8000;
inline constexpr uint32_t STAB_MODE_NONE = 0x10000;
inline constexpr uint32_t STAB_MODE_LOCAL_ONLY = 0x40000;
inline constexpr uint32_t STAB_MODE_TABLE_RANGE = 0x5FFE;  // kind B on the whole table

// RowLock flags the stored table reads.
inline constexpr uint8_t STAB_LOCK_OBJECT_KEY = 1;
inline constexpr uint8_t STAB_LOCK_DELETED = 2;
inline constexpr uint8_t STAB_LOCK_CHANGED = 4;
inline constexpr uint8_t STAB_LOCK_LATCH_CHANGED = 8;

// The lock a row change of a latched table holds on its row (the lock manager's PageLatch
// lives above this folder: the service keeps it in the storage here).
struct StabLatch {
  alignas(8) unsigned char storage[48] = {};
  bool held = false;
};
inline constexpr int32_t STAB_LATCH_READ = 2;     // shared, for reads
inline constexpr int32_t STAB_LATCH_READ_NOW = 1; // shared, only when free at once
inline constexpr int32_t STAB_LATCH_UPDATE = 3;   // exclusive, for updates
inline constexpr int32_t STAB_LATCH_DELETE = 4;   // exclusive, for marks and removals

// Mode of the next-row lock of a key-range insert: kinds A and B on the whole table, kept
// by this connection only.
inline constexpr uint32_t STAB_MODE_NEXT_ROW = 0x47FFE;

// The lock-failure decision of a row change: true when the status asks the change to be
// made again after the wait it required (278: the exclusive section wanted the task, which
// waited for it when it resumed gate waits); every other status gives the change up.
bool stab_lock_failure_retries(uint32_t status);
// Whether a status is the refusal of an index's own rules (a duplicate unique or primary
// key, a NULL key, a foreign key without its row or with rows still referencing it, a
// missing entry). The row changes raise these with the index's name and the table's
// (BtreeIndex::name, RowLayout::name) as the error's two arguments; every other refusal
// (a lock's) goes up as it is.
bool stab_index_rule_status(uint32_t status);

// What the stored table needs of the lock manager. The lock manager installs it.
class StabLockServices {
 public:
  virtual ~StabLockServices() = default;
  // Attaches the lock (released from its previous key) to a row, in mode none; `deleted`
  // becomes the lock's deleted mark.
  virtual void attach_row(RowLock* lock, uint32_t page, uint8_t slot, bool deleted) = 0;
  // Attaches the lock to the object-wide key of a table (its lock object number).
  virtual void attach_object(RowLock* lock, uint32_t object_number) = 0;
  // Acquires the attached lock in `mode`: ERR_SUCCESS or the lock failure; *answer is the
  // mode the acquisition answered (passed back on release).
  virtual uint32_t acquire(RowLock* lock, uint32_t mode, uint32_t* answer) = 0;
  virtual uint32_t attach_acquire(RowLock* lock, uint32_t page, uint8_t slot, uint32_t mode, uint32_t* answer) = 0;
  // Lets go of the lock: with STAB_MODE_NONE the mode it holds is given up; with any other
  // mode (its own) the connection keeps it until its transaction ends.
  virtual void release(RowLock* lock, uint32_t provider_mode) = 0;
  virtual void transfer(RowLock* from, RowLock* to) = 0;
  virtual void mark_changed(RowLock* lock) = 0;
  virtual bool attached(const RowLock* lock) = 0;
  virtual uint8_t flags(const RowLock* lock) = 0;
  virtual uint32_t mode(const RowLock* lock) = 0;
  virtual bool same_key(const RowLock* a, const RowLock* b) = 0;
  // The key of an attached lock (page, slot).
  virtual void key(const RowLock* lock, uint32_t* page, uint8_t* slot) = 0;
  // ---- what the insert into a table with key-range locking adds (until a lock service
  // that has them is installed they record "service not available" and fail) ----
  // Locks the table for the connection (no use count): ERR_SUCCESS or the failure.
  virtual uint32_t lock_table(uint32_t table_id, uint32_t mode);
  // Whether the connection can take at once, without waiting, the kind-A lock on every row
  // of the table (then no next-row lock is needed against phantoms).
  virtual bool try_lock_all_rows(uint32_t table_id);
  // ---- latched tables: a short latch of a kind on a row (STAB_LATCH_*) ----
  // Answers false when the latch could not be had (with `no_wait`, at once).
  virtual bool latch(StabLatch* latch, uint32_t page, uint8_t slot, int32_t kind, bool no_wait);
  virtual void unlatch(StabLatch* latch);
};
void stab_set_lock_services(StabLockServices* services);
StabLockServices* stab_lock_services();

// ---- the transaction log of row changes ----
// A row change is logged after the row and its index entries are in place (a delete: before
// its row page changes), through the transaction log writer of the connection whose
// transaction makes it. The log lies above this folder (txn): txn installs StabLogServices
// (txn_install_row_change_log). The instance's owner names the connection and the table's
// log description; an instance without a connection changes rows unlogged (log replay and
// rollback, which must not log the changes they make again).
struct TxnConnection;  // the connection's transaction state (txn/txn_end.h)
struct LogTable;       // the table as the transaction log describes it (txn/log_records.h)

struct StabLogTarget {
  TxnConnection* connection = nullptr;
  LogTable* table = nullptr;
  bool logged() const { return connection != nullptr && table != nullptr; }
};

class StabLogServices {
 public:
  virtual ~StabLogServices() = default;
  // Each writes the change's record (values in column-list order; an update's new values
  // carry EXPR_CHANGED on its assigned columns) and answers the log position at the end of
  // the record, or 0 when nothing was written (no open log, a table the log leaves out).
  virtual uint64_t log_insert(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* values) = 0;
  virtual uint64_t log_update(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* old_values,
                              ExprNode* const* new_values) = 0;
  virtual uint64_t log_delete(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* old_values) = 0;
  // The record of an update made only in the log (the row stays as stored): the row's key
  // image and the columns the update names (EXPR_CHANGED on `new_values`). Default: no
  // record.
  virtual uint64_t log_row_touch(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* old_values,
                                 ExprNode* const* new_values);
};
void stab_set_log_services(StabLogServices* services);
StabLogServices* stab_log_services();

// ---- the undo entry of an insert ----
// An insert records its undo entry right after its log record and before the task resumes
// gate waits, so that no exclusive section (a checkpoint) sees the one without the other.
// The undo log lies above this folder: txn installs StabUndoServices with the row-change
// log, as are marked deletes (after the log record, before the mark); updates are recorded
// by their callers (the table instances of exec) in the same bracket. An instance without
// an undo target records nothing.
class UndoLog;  // the connection's undo log (txn/undo_log.h)

struct StabUndoTarget {
  UndoLog* undo = nullptr;
  int32_t creator = 1;  // the table's creator (user 0 and a temporary table: nothing kept)
  uint32_t flags = 0;   // the undo log's table flags
  bool recorded() const { return undo != nullptr; }
};

class StabUndoServices {
 public:
  virtual ~StabUndoServices() = default;
  virtual void record_insert(const StabUndoTarget& target, const RowLayout* layout, BtreeRowId row) = 0;
  // A delete that keeps the row under its mark: recorded after its log record and before
  // the mark is set.
  virtual void record_delete(const StabUndoTarget& target, const RowLayout* layout, BtreeRowId row) = 0;
};
void stab_set_undo_services(StabUndoServices* services);
StabUndoServices* stab_undo_services();

// ---- values computed and checked before an insert ----
// The check expressions of a table belong to the instance's owner (exec's TableInstance,
// above this folder), which installs StabRowValueServices at start-up. An insert asked to
// compute its values first invalidates them when the owner carries checks, then has them
// computed and checked; a refusal has raised its error.
struct StabInstance;
class StabRowValueServices {
 public:
  virtual ~StabRowValueServices() = default;
  virtual bool carries_checks(StabInstance* inst) = 0;
  // Makes the row's computed values, and every expression that used a value, stale.
  virtual void invalidate_row_values(StabInstance* inst, ExprNode* const* values) = 0;
  // 1: the values are computed and pass every check; 0: refused (the error is raised).
  virtual int compute_row_values(StabInstance* inst, ExprNode* const* values) = 0;
};
void stab_set_row_value_services(StabRowValueServices* services);
StabRowValueServices* stab_row_value_services();

// The rows of a table as the index comparisons read them past an index's stored prefix
// (BtreeIndex::rows of every index of the table).
class StabRowSource final : public BtreeRowSource {
 public:
  StabRowSource(TableStorage* storage, const RowLayout* layout) : ts_(storage), layout_(layout) {}
  int compare_column(const BtreeIndex* index, BtreeRowId row, uint32_t column, ExprNode* value) override;

 private:
  TableStorage* ts_;
  const RowLayout* layout_;
};

// ---- access methods ----

// Tables of at least this many primary pages get a page bitmap from their first scan (in
// databases that scan in page order), so that later scans walk the pages in ascending
// order with 64 KB read-ahead groups.
inline constexpr int32_t STAB_BITMAP_MIN_PAGES = 100;

class AccessMethod {
 public:
  virtual ~AccessMethod() = default;
  virtual void set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                          uint32_t upper_count) = 0;
  virtual uint32_t open() = 0;
  // A number that changes whenever rows are added.
  virtual uint32_t stamp() const = 0;
  // The key standing for "past the last row"; false when there is none.
  virtual bool end_key(uint32_t* page, uint8_t* slot) const = 0;
  virtual uint32_t lock_mode(bool on_row) const = 0;
  virtual void first(PageHandle* h) = 0;
  virtual void last(PageHandle* h) = 0;
  virtual void next(PageHandle* h, RowLock* lock, bool lock_end) = 0;
  virtual void prior(PageHandle* h, RowLock* lock, bool lock_end) = 0;
  virtual int lock_current(PageHandle* h, RowLock* lock, bool lock_end) = 0;
  virtual int check_position(PageHandle* h) = 0;
  virtual void lock_object(RowLock* lock) = 0;
  // A copy of the row the last move reached, taken without a pin: true with its first
  // piece's bytes in out[0, *length) when the piece holds the whole row, fits `room` and
  // lies on a page the move checked whose bytes have not changed since; false (nothing
  // copied) otherwise, and the row is read from its pages.
  virtual bool copy_current_piece(PageHandle*, uint8_t*, uint32_t, uint32_t*) { return false; }
  // What a method keeps of its position besides the caller's handle (0 for a method whose
  // handle is the whole position): the level-3 retry saves it with the handle and puts both
  // back before it moves again from the saved position.
  virtual uint64_t position_state() const { return 0; }
  virtual void restore_position_state(uint64_t) {}

  bool crossed_page = false;  // set when a move left a page; taken by the instance
  // The error row of a move that met a damaged page (the task's error is set; the move
  // ended as at the end); taken by the instance's fetches. 0: none.
  uint32_t failure = 0;
  BtreeRowId current{0, 255};  // the row the last move reached
};

// Walks a table's row pages (first pieces of live, deleted and hidden-free rows).
class TableScan final : public AccessMethod {
 public:
  TableScan(TableStorage* storage, const RowLayout* layout, uint32_t object_number);
  ~TableScan() override;

  void set_bounds(ExprNode* const*, uint32_t, bool, ExprNode* const*, uint32_t) override {}
  uint32_t open() override;
  uint32_t stamp() const override;
  bool end_key(uint32_t* page, uint8_t* slot) const override;
  uint32_t lock_mode(bool) const override { return STAB_MODE_TABLE_RANGE; }
  void first(PageHandle* h) override;
  void last(PageHandle* h) override;
  void next(PageHandle* h, RowLock* lock, bool lock_end) override { step(h, lock, lock_end, true); }
  void prior(PageHandle* h, RowLock* lock, bool lock_end) override { step(h, lock, lock_end, false); }
  int lock_current(PageHandle* h, RowLock* lock, bool lock_end) override;
  int check_position(PageHandle* h) override;
  void lock_object(RowLock* lock) override;
  bool copy_current_piece(PageHandle* h, uint8_t* out, uint32_t room, uint32_t* length) override;

  // Rows (and their pieces) from the handle's position to the end.
  void count_rows(PageHandle* h, uint64_t* rows, uint64_t* pieces);
  uint64_t pages_seen() const { return pages_seen_; }
  uint64_t read_aheads() const { return read_aheads_; }
  // Group reads (64 KB of the table's pages in one transfer) started by a page-order scan.
  uint64_t group_reads() const { return group_reads_; }
  bool bitmap_order() const { return bitmap_order_; }
  bool counts_pages() const { return count_pages_; }

 private:
  void position_edge(PageHandle* h, bool forward);
  void step(PageHandle* h, RowLock* lock, bool lock_end, bool forward);
  // The move to the next row on the page under the handle without a pin (see step); false
  // when it cannot be made that way.
  bool step_on_page(PageHandle* h, RowLock* lock, bool forward);
  bool enter_page(PageHandle* h, uint32_t page, bool forward);
  void end_of_scan(PageHandle* h, RowLock* lock, bool lock_end);
  // A damaged page met by a move (file bytes): the handle goes, the scan ends and the move's
  // failure is error 292 naming the table and the page.
  void damaged(PageHandle* h, uint32_t page);
  void prefetch_start(bool forward);
  // The page after (or before) `number` in the scan's order (0: none).
  uint32_t link_of(const uint8_t* page, uint32_t number, bool forward);
  void prefetch_step(uint32_t page, bool forward);

  TableStorage* ts_;
  const RowLayout* layout_;
  uint32_t object_number_;
  bool bitmap_order_ = false;
  bool count_pages_ = false;
  uint32_t first_seen_ = 0;
  uint32_t last_seen_ = 0;
  uint64_t pages_seen_ = 0;
  uint32_t chain_changes_ = 0;
  uint32_t read_ahead_pos_ = 0;
  uint64_t read_aheads_ = 0;
  // Page order: the group read-ahead (none for small pages, other files' tables, or when
  // memory is refused) and whether a group read leads the scan.
  ScanPrefetch* prefetch_ = nullptr;
  // The frame last stepped on under a pin, and its bytes' version then when it carried the
  // check mark (0: none): the page passed the row page check and the scan's page checks.
  const CacheFrame* peek_frame_ = nullptr;
  uint32_t peek_version_ = 0;
  // The current row's piece as an unpinned move found it (its length 0: none taken), so
  // that the row's read takes no second hold of the page while the bytes stay at that
  // version. Rows whose piece is longer are read from the page.
  static constexpr uint32_t kRowCopyRoom = 256;
  uint32_t row_copy_length_ = 0;
  BtreeRowId row_copy_at_{0, ROW_SLOT_NONE};
  const CacheFrame* row_copy_frame_ = nullptr;
  uint32_t row_copy_version_ = 0;
  uint8_t row_copy_[kRowCopyRoom];
  bool group_active_ = false;
  uint64_t group_reads_ = 0;
  void prefetch_group(uint32_t from, bool forward);
};

// ---- the stored-table instance ----

inline constexpr uint32_t TINST_FOR_UPDATE = 0x10;
inline constexpr uint32_t TINST_UNIQUE_PROBE = 0x100;
inline constexpr uint32_t TINST_VALUES_LOADED = 0x20;
inline constexpr uint32_t TINST_CROSSED_PAGE = 0x1000;
inline constexpr uint32_t TINST_BACKWARD = 0x1;

// Flags of the owning statement that the fetches read.
inline constexpr uint32_t STMT_NO_READ_LOCKS = 0x200;
inline constexpr uint32_t STMT_READ_LOCKS_ANYWAY = 0x2000;
inline constexpr uint32_t STMT_WAIT_FOR_WRITERS = 0x800;

// The stored part of a table instance (exec's TableInstance embeds one).
struct StabInstance {
  TableStorage* storage = nullptr;
  const RowLayout* layout = nullptr;
  uint32_t object_number = 0;        // the table's lock object number
  BtreeIndex* const* indexes = nullptr;  // the table's indexes in list order
  uint32_t index_count = 0;
  uint32_t statement_flags = 0;
  uint32_t flags = 0;
  uint8_t isolation = 0;             // 0 to 3
  RowLock* lock = nullptr;           // the position's row lock
  RowLock* spare_lock = nullptr;     // a second lock for the serializable retry
  PageHandle handle{};               // the position on the current page
  AccessMethod* method = nullptr;    // built on first use
  BtreeIndex* path = nullptr;        // the index the rows are read through (null: the table's pages)
  BtreeRowId row{};                  // the current row id (slot 255: none)
  uint32_t delete_snapshot = 0;
  StabLogTarget log{};               // where its row changes are logged (none: unlogged)
  StabUndoTarget undo{};             // where its inserts are recorded for undo (none: not)
  void* owner = nullptr;             // the table instance embedding it (the row value services')
};

void stab_init(StabInstance* inst, TableStorage* storage, const RowLayout* layout, uint32_t object_number,
               RowLock* lock, RowLock* spare_lock);
// Builds (and opens) the access method on first use: an index scan (istore_create_scan,
// access/index_access.h) when the instance reads through an index (`path`), else the
// table scan; releases everything on drop.
uint32_t stab_access_method(StabInstance* inst);
void stab_drop_access_method(StabInstance* inst);

// Moves: 1 when a row was reached (its id in inst->row, the lock on it as the isolation
// level asks), 0 at the end, an error row (>1) on a lock failure.
uint32_t stab_first(StabInstance* inst);
uint32_t stab_last(StabInstance* inst);
uint32_t stab_next(StabInstance* inst);
uint32_t stab_prior(StabInstance* inst);
// Reads the current row into the nodes (column-list order; null entries skipped); for a
// latched table under a shared latch on the row. STAB_OK, or ERR_TEXT_GENERATION with error
// 292 recorded when the row's bytes are damaged (rowpg_read_row).
uint32_t stab_read_current(StabInstance* inst, ExprNode* const* values);
// The same, but for a latched table only when the shared latch can be had at once: false
// (nothing read) when a change holds the row. A damaged row answers true with error 292
// recorded, as the read above.
bool stab_read_current_latched(StabInstance* inst, ExprNode* const* values);
// The read of a position that may hold no lock on its row (a scan below level 3): when the
// instance holds no lock mode, a row that another task removed since the move onto it
// (its slot emptied or given to another piece, its page released) is no damage: the
// answer is STAB_OK with *gone set, the nodes NULL, the position on no row and its lock
// let go. A failure with the row still in place is read once more, then damage as
// stab_read_current's. With a lock mode held, stab_read_current itself.
uint32_t stab_read_current_or_gone(StabInstance* inst, ExprNode* const* values, bool* gone);
// Fetch by row id: *found is false when the id holds no live row (also when it went while
// its lock was waited for); the lock is taken as the isolation level asks (exclusive for
// update; level 1 local-only shared, given back after the read; shared at levels 2 and 3
// for a unique probe and always at level 3; none without read locks). stab_fetch_by_id
// reads the row (into `values`, column-list order, null entries skipped; null: not read)
// before asking for the lock and again once it is granted; stab_fetch_by_id_locked reads
// it only under the lock. After the read, a lock that reports a latched change of the row
// (STAB_LOCK_LATCH_CHANGED) is let go (stab_release_after_read); without `values` that is
// left to the caller that reads. Answers STAB_OK, the lock failure, or ERR_TEXT_GENERATION
// for a damaged row (error 292 recorded; *found false, no values left, position cleared).
uint32_t stab_fetch_by_id(StabInstance* inst, BtreeRowId id, ExprNode* const* values, bool* found);
uint32_t stab_fetch_by_id_locked(StabInstance* inst, BtreeRowId id, ExprNode* const* values, bool* found);
// Lets go of the instance's row lock when it reports a latched change of its row
// (STAB_LOCK_LATCH_CHANGED); a mode it holds stays with the connection.
void stab_release_after_read(StabInstance* inst);
// Positions on a row without reading it (no lock acquired; at level 3 with the statement's
// wait-for-writers flag a shared lock is taken and given back).
uint32_t stab_set_row(StabInstance* inst, BtreeRowId id);
// Rows and pieces from the start of the table.
void stab_count_rows(StabInstance* inst, uint64_t* rows, uint64_t* pieces);
// Whether the current row is still there after deletes since the position was taken;
// releases the lock when it is not.
bool stab_revalidate(StabInstance* inst);

// Changes. The values are the row's columns in column-list order.
// Stores the row and its index entries; an index that refuses the entry leaves neither
// the row nor the entries already made. The row id goes to inst->row.
uint32_t stab_insert_row(StabInstance* inst, ExprNode* const* values);
// Removes the entries already made for indexes [0, failing): first those of foreign keys
// and of indexes that are no unique constraint (internal error 100303 when one cannot be
// removed), then those of unique constraints (100304). An entry whose removal meets
// damage (stab_damage_reported: a row its comparison reads, a page of the tree) stays and
// the others are still removed; the answer is then false with the damage's error set, and
// the caller keeps the row, delete-marked, so that no entry names a freed slot.
bool stab_undo_index_entries(StabInstance* inst, ExprNode* const* values, uint32_t failing);
// Whether the task's error is the report of a damaged page or row of `database` (292, the
// database marked damaged): a put-back that fails so goes on with the rest and leaves the
// damage to the table check, instead of stopping the server.
bool stab_damage_reported(uint8_t database);
// The logged insert: the row and its entries (stab_insert_row, or stab_insert_logged for
// tables with key-range locking), then the insert record in the transaction log, then the
// undo entry (an instance with an undo target).
uint32_t stab_insert(StabInstance* inst, ExprNode* const* values);
// The same, with `compute`: the values are computed and checked first (the row value
// services); a refusal or an error pending after it ends the insert with that error.
uint32_t stab_insert(StabInstance* inst, ExprNode* const* values, bool compute);
// The insert of a table with key-range locking: the row is stored invisible, the next row
// is locked against phantoms and the new row exclusively, then the row is made visible
// and gets its index entries and its log record. A lock refusal goes to the lock-failure
// decision (StabLockServices::retry_after_failure): retried or given up.
uint32_t stab_insert_logged(StabInstance* inst, ExprNode* const* values);
// The per-row update: the old entries of the indexes whose key changed leave, the row
// changes (in place or rewritten; the locator stays), the new entries come, then the
// update record is logged. `changed` marks the indexes to maintain (null: all). A failure
// puts everything back and logs nothing.
uint32_t stab_update_row(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values,
                         ExprNode* const* new_values, const bool* changed);
// The per-row delete: every index entry leaves first, then the delete record is logged,
// and the row page changes last (the row is removed at once).
uint32_t stab_delete_row(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values);
// The same for a transaction with an undo log: the row only gets its delete mark and keeps
// its slot until the transaction ends (the commit removes it; a rollback unmarks it). An
// instance with an undo target records the delete between its log record and the mark.
uint32_t stab_delete_row_marked(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values);

// Fills a new index from the rows of its table, row by row in chain order: STAB_OK, the
// entry operation's failure, or ERR_INTERRUPTED when the request is cancelled (the rows
// entered stay; the caller empties the index). The switch to the bulk build after too
// many rows that cost page I/O is not made here.
uint32_t istore_build_from_table(BtreeIndex* index, TableStorage* storage, const RowLayout* layout);
