// UndoLog: per connection, what must be done to take back each change of the open
// transaction (rows inserted, deleted and updated, tables and indexes created, definitions
// changed, database-level values). Rollback of the whole transaction, rollback to a
// savepoint and the settling at commit walk it from the newest record to the oldest.
//
// Records live in undo pages of the database file, reached through the database-file
// provider's undo-page operations (UndoPageProvider, installed per database). The records
// of a chain form one byte stream read forwards from the newest record: from the newest
// page's used length to its end, then on in the next older page (its link) from its used
// length. Writing a record prepends its bytes: a page fills from its end downwards, and the
// old values of an update may span pages (their tail claims the free bytes of the older
// page when more than 5 remain), so a record is always read forwards in order.
//
// Undo record, read forwards: u8 kind (0 to 12), u32 page of the row (0 = no row), u8 slot
// (255 = no row), then the kind's fields. Column entries: u16 descriptor (bits 0-12 column,
// 0x2000 type flag of the new value, 0x4000 old value NULL, 0x8000 last entry), then the old
// value in its type's stream encoding unless NULL.
//
// What rollback and commit do with a record belongs to the access methods and the catalog:
// they install UndoActions; the walk dispatches each kind through a table of small handlers.
//
// A log that knows its connection (set_connection) keeps the connection's rollback marks
// while it walks back: TXN_FLAG_ROLLING_BACK on the connection and the task's deferred
// foreign-key checks for the walk, the database's rollback observer told first when the
// transaction asked for it, and the storage extension told of savepoints made and rolled
// back to.
//
// Thread-safety: an undo log belongs to the task serving its connection; no lock of its own.
#pragma once

#include <cstdint>

#include "txn/byte_stream.h"

struct TxnConnection;

enum UndoKind : uint8_t {
  UNDO_ROW_DELETED = 0,
  UNDO_ROW_UPDATED = 1,
  UNDO_ROW_INSERTED = 2,
  UNDO_DATABASE_VALUE = 3,
  UNDO_PLACEHOLDER = 4,
  UNDO_TEMP_ROW_DELETED = 5,
  UNDO_TEMP_ROW_INSERTED = 6,
  UNDO_TEMP_ROW_UPDATED = 7,
  UNDO_TABLE_CREATED = 8,
  UNDO_INDEX_CREATED = 9,
  UNDO_DEFINITION_CHANGED = 10,
  UNDO_ROW_DELETED_WIDE = 11,
  UNDO_ROW_INSERTED_WIDE = 12,
};
constexpr uint32_t UNDO_KINDS = 13;
constexpr uint32_t UNDO_HEADER_BYTES = 6;
constexpr uint8_t UNDO_NO_SLOT = 255;
constexpr int32_t UNDO_NARROW_TABLE_MAX = 0x7fff;

// Internal checks of the undo log and its pages (undo_log.cpp, undo_pages.cpp): the one
// list of the 1007xx numbers, each used once (scripts/check-check-numbers.py). And the fatal
// error of an unknown kind.
constexpr uint32_t CHECK_UNDO_TABLE_MISSING = 100700;
constexpr uint32_t CHECK_UNDO_UPDATE_TABLE_MISSING = 100703;
constexpr uint32_t CHECK_UNDO_UPDATE_TABLE_MISSING_AT_COMMIT = 100706;
constexpr uint32_t CHECK_UNDO_OLD_VALUE_MISSING = 100707;
constexpr uint32_t CHECK_UNDO_UPDATE_WITHOUT_CHANGE = 100708;
constexpr uint32_t CHECK_UNDO_OWNER_OUT_OF_RANGE = 100709;
constexpr uint32_t CHECK_UNDO_CHAIN_OF_UNKNOWN_CONNECTION = 100710;
constexpr uint32_t CHECK_UNDO_PAGE_NOT_FIXED = 100712;
constexpr uint32_t CHECK_UNDO_NOT_UNDO_PAGE = 100713;
constexpr uint32_t CHECK_UNDO_CUT_RECORD = 100714;
constexpr uint32_t CHECK_UNDO_ATTACH_NOT_EMPTY = 100715;
constexpr uint32_t CHECK_UNDO_NO_PAGE = 100716;
constexpr uint32_t CHECK_UNDO_RECORD_TOO_LONG = 100717;
constexpr uint32_t CHECK_UNDO_STREAM_WRITE = 100718;
constexpr uint32_t CHECK_UNDO_ROW_IN_RECORD_OF_NO_ROW = 100719;
constexpr uint32_t ERR_UNDO_UNKNOWN_KIND = 281;

// The database-file provider's undo pages. Page bytes from first_data_offset() to the page
// size hold records; the used length, owner and link are the provider's.
class UndoPageProvider {
 public:
  virtual ~UndoPageProvider() = default;
  virtual uint32_t page_size() = 0;
  virtual uint16_t first_data_offset() = 0;
  // A new undo page owned by `owner` (the connection's number), linked to `previous` (the
  // older page, 0 = none), its used length the page size. 0 when none can be had.
  virtual uint32_t new_undo_page(uint16_t owner, uint32_t previous) = 0;
  // The page's bytes, fixed until unfix (`changed`: the page was written since the fix).
  virtual uint8_t* fix(uint32_t page) = 0;
  virtual void unfix(uint32_t page, bool changed) = 0;
  virtual uint16_t used_length(uint32_t page) = 0;
  virtual void set_used_length(uint32_t page, uint16_t used) = 0;
  // The older page of the chain (0 = none) and the page given back to the provider.
  virtual uint32_t previous_page(uint32_t page) = 0;
  virtual void release_page(uint32_t page) = 0;
  // The table that owns a row page (kinds 0 and 2); -1 when none.
  virtual int32_t page_owner(uint32_t row_page) = 0;
};

// A row an undo record is about. `temporary`: a row of a connection's temporary table
// (kinds 5, 6, 7), whose id means something only to the connection that made the table.
struct UndoRow {
  uint32_t page = 0;
  uint8_t slot = UNDO_NO_SLOT;
  int32_t table = 0;
  bool temporary = false;
};

class UndoLog;

// The rollback and commit actions of the access methods and the catalog.
class UndoActions {
 public:
  virtual ~UndoActions() = default;
  virtual bool table_exists(int32_t table) = 0;
  // Kinds 5, 6, 7: whether the connection still has the temporary table. A table dropped
  // since the change (its pages went with it), or one of a connection that is gone (as at
  // recovery: the temporary file does not outlive the server), passes its records over.
  virtual bool temporary_table_exists(int32_t table) { return table_exists(table); }
  // A walk (rollback or commit) has ended: what the actions kept for it may go.
  virtual void walk_ended() {}
  // Then, with the log that walked: a commit walk (`commit`) settled the whole
  // transaction; a rollback walk left `records_left` records of it. Actions that hold work
  // until a transaction's end (pages its definitions gave up) settle it here.
  virtual void walk_finished(const UndoLog* /*log*/, bool /*commit*/, uint32_t /*records_left*/) {}
  // Kinds 0, 11, 5: the row's keys back into every index, the row undeleted and settled.
  virtual void undelete_row(const UndoRow& row) = 0;
  // Kinds 2, 12, 6: the row's keys out of every index, the row deleted.
  virtual void remove_inserted_row(const UndoRow& row) = 0;
  // Kinds 1, 7: the column entries read from `entries` (old values through the column
  // types' stream reads), the changed indexes' keys removed, the old values written back and
  // the keys inserted again. At commit `restore` is false: the entries are read and dropped.
  virtual void update_entries(const UndoRow& row, ByteStream* entries, bool restore) = 0;
  // At commit of an insert: the row is settled. For a narrow record (a table named by its
  // row page) row.table is 0: the page is not read at commit, since the row may be gone.
  virtual void settle_row(const UndoRow& row) = 0;
  // At commit of a delete (kinds 0, 11, 5): the row kept under its deleted mark until the
  // transaction ended leaves its slot. Actions that remove deleted rows at once need nothing.
  virtual void purge_deleted_row(const UndoRow&) {}
  virtual void restore_database_value(uint32_t value) = 0;
  virtual void drop_table(int32_t table) = 0;
  virtual void drop_index(int32_t table, uint32_t index) = 0;
  virtual void unload_table(int32_t table) = 0;
  // Actions that check the records against the database (recovery's) answer true once a
  // record named something the database does not hold: the walk stops there.
  virtual bool damaged() const { return false; }
};

// A table as the undo log needs it.
struct UndoTable {
  int32_t id = 0;
  bool temporary = false;
  int32_t creator = 1;          // user id 0 and temporary: nothing is recorded
  uint32_t flags = 0;           // 0x1000: inserts are not settled at commit
};

// One changed column of an update: the old value in its type's stream encoding.
struct UndoColumnChange {
  uint16_t column = 0;
  const uint8_t* old_bytes = nullptr;   // nullptr and !old_null: missing (100707)
  uint32_t old_length = 0;
  bool old_null = false;
  bool new_type_flag = false;
};

// The undo position: (record count, savepoint number).
struct UndoPosition {
  uint32_t records = 0;
  int32_t savepoint = -1;
};

class UndoLog {
 public:
  UndoLog(UndoPageProvider* provider, UndoActions* actions, uint16_t owner, bool wide_ids, bool savepoints);
  ~UndoLog();
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;

  // ---- recording ----
  void record_insert(const UndoRow& row, const UndoTable& table);
  void record_delete(const UndoRow& row, const UndoTable& table);
  // Columns in increasing number.
  void record_update(const UndoRow& row, const UndoTable& table, const UndoColumnChange* changes, uint32_t count);
  void record_table_created(int32_t table);
  void record_index_created(int32_t table, uint32_t index);
  void record_definition_changed(int32_t table);
  void record_database_value(uint32_t value);
  // One record standing for `count` records without undo content.
  void record_placeholder(uint32_t count);

  // The connection whose transaction the log holds (its flags and its database's observers
  // are kept by the walks); none: the walks touch no connection.
  void set_connection(TxnConnection* c) { connection_ = c; }
  TxnConnection* connection() const { return connection_; }

  // ---- walking ----
  // Rolls back n records (-1: all); `savepoint` is the one rolled back to (-1: none), told
  // to the database's storage extension once the records are undone.
  void roll_back(int64_t n, int32_t savepoint);
  void roll_back_all() { roll_back(-1, -1); }
  // Rolls back to a savepoint position (records after it).
  void roll_back_to(const UndoPosition& position);
  // Settles every record and empties the log.
  void commit();

  UndoPosition position() const { return {records_, savepoint_}; }
  // A new savepoint: the savepoint number advances (from -1 to 1, else by 1) and the
  // database's storage extension is told; without savepoint support nothing changes.
  UndoPosition new_savepoint();
  uint32_t record_count() const { return records_; }
  bool empty() const { return newest_page_ == 0; }
  // The chain of pages (0, 0 when empty) and the owning connection's number: what a
  // checkpoint records of a transaction open at it.
  uint32_t newest_page() const { return newest_page_; }
  uint32_t oldest_page() const { return oldest_page_; }
  uint16_t owner() const { return owner_; }
  uint16_t newest_offset() const { return newest_offset_; }
  // Takes over a chain recorded by a checkpoint (database open, before the log is replayed):
  // the newest page's used length is the read point. Its record count is unknown, so it
  // counts from 0; a rollback of everything walks to the chain's end whatever the count.
  // `pages` is the chain's length. The log must be empty.
  void attach_chain(uint32_t oldest, uint32_t newest, uint32_t pages);
  uint32_t pages_in_use() const { return pages_; }
  // Yield points passed by walks (one between records).
  uint64_t yields() const { return yields_; }
  // Records read from a file (recovery's chains, taken over from a checkpoint) may be
  // damaged. With `on`, a record that does not hold together (an unknown kind, a record
  // cut by the chain's end, a row page that is no row page of the file, a table that is
  // not there) or one its actions refuse (UndoActions::damaged) ends the walk where it is,
  // records error 292 for the task and leaves the log damaged: nothing more is undone, and
  // the caller abandons the state. Without it such a record is an internal check.
  void set_refuse_damage(bool on) { refuse_damage_ = on; }
  bool damaged() const { return damaged_; }

 private:
  class Reader;
  friend class Reader;
  using Handler = void (*)(UndoLog* log, Reader* reader, const UndoRow& row, bool commit);
  static const Handler kHandlers[UNDO_KINDS];

  bool writes_records() const { return savepoints_; }
  void prepend(const uint8_t* bytes, uint32_t n, bool may_span);
  void start_page();
  void put_header(uint8_t kind, const UndoRow& row);
  void put_table_id(int32_t table);
  void count_record() { ++records_; }
  void walk(int64_t n, bool commit);

  static void on_row_deleted(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_row_inserted(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_row_deleted_wide(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_row_inserted_wide(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_temp_row_deleted(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_temp_row_inserted(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_row_updated(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_temp_row_updated(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_database_value(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_placeholder(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_table_created(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_index_created(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static void on_definition_changed(UndoLog* log, Reader* r, const UndoRow& row, bool commit);
  static bool owner_table(UndoLog* log, const UndoRow& row, int32_t* table);

  UndoPageProvider* provider_;
  UndoActions* actions_;
  TxnConnection* connection_ = nullptr;
  uint16_t owner_;
  bool wide_ids_;
  bool savepoints_;
  uint32_t page_size_;
  uint16_t first_data_;
  uint32_t newest_page_ = 0;    // 0: empty
  uint16_t newest_offset_ = 0;  // the newest record's offset in the newest page
  uint32_t oldest_page_ = 0;
  uint32_t pages_ = 0;
  uint32_t records_ = 0;
  int32_t savepoint_ = -1;
  int64_t walk_consumed_ = 0;   // records a placeholder stood for (set by its handler)
  uint64_t yields_ = 0;
  bool refuse_damage_ = false;
  bool damaged_ = false;
  // A damaged record met: false with the log marked damaged when damage is refused, else
  // the internal check `check` (or, for 281, the fatal error).
  bool refuse(uint32_t check, const char* what);
  // Whether records of the kind name a row in their header (every kind but 3, 4, 8, 9, 10).
  static bool kinds_with_row(uint8_t kind);
};
