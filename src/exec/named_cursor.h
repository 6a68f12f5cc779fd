// Named cursors: thin handles on a cursor of the current connection, identified by name,
// through which server-side code (the Java interface's result sets and updatable cursors)
// reads a statement's rows. A handle remembers the client-side view of its result (row
// number, position, the column names it has looked up) and converts the current row's
// column values to host types. The cursor itself (its statement, plan and rows) is the
// connection's cursor record, kept by the request layer (handle_request_services.h); a
// handle enters it for each operation and leaves it again, so several handles and nesting
// levels coexist on one connection.
//
// Positions: the row number is 1-based (0 when not on a row); the position state is
// before the first row, on a row, or after the last row.
//
// Errors: 379 when the cursor cannot be entered (it is not open or no longer exists), 388
// for a column beyond the result, 193 from the connection at its cursor limit, 245, 150 and
// 368 for changes through cursors that refuse them. Unbalanced use is an internal error
// (destroyed while entered 101000, left more often than entered 101001, closed while
// entered 101002, opened twice 101003).
//
// Thread-safety: a cursor belongs to one connection and is used by the task serving it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/date_time.h"

class Connection;
class StatementContext;
class ValueInputStream;
struct ExprNode;
struct ResultColumn;
struct StatementHandle;

inline constexpr uint32_t ERR_CURSOR_CANNOT_ENTER = 379;
inline constexpr uint32_t ERR_COLUMN_BEYOND_RESULT = 388;
inline constexpr uint32_t NCUR_CHECK_DESTROYED_ENTERED = 101000;
inline constexpr uint32_t NCUR_CHECK_LEFT_UNENTERED = 101001;
inline constexpr uint32_t NCUR_CHECK_CLOSED_ENTERED = 101002;
inline constexpr uint32_t NCUR_CHECK_OPENED_TWICE = 101003;

// Position states.
inline constexpr uint8_t NCUR_BEFORE_FIRST = 0;
inline constexpr uint8_t NCUR_ON_ROW = 1;
inline constexpr uint8_t NCUR_AFTER_LAST = 2;

// Copies a value out in its host form: `host_type` a type code (the numeric types their
// fixed-width value, 17 the 16-byte date-time parts, 25 a Java reference). The size the
// type wrote (0 for the fixed-width types), or -1 for a NULL value.
int val_get_host_value(ExprNode* node, void* buffer, uint32_t size, int host_type);

// The column-name map of a result: names folded through the database's case map, each
// with its 0-based column number. Eleven buckets; hash = (first byte + length + last byte)
// mod 11.
class ColumnNameMap {
 public:
  static constexpr uint32_t kBuckets = 11;
  static uint32_t hash(const char* folded, uint32_t length);
  // Adds or replaces the entry of a folded name.
  void put(const char* folded, uint32_t length, int32_t number);
  // The number, or -1.
  int32_t find(const char* folded, uint32_t length) const;
  void clear();
  uint32_t size() const;

 private:
  struct Entry {
    std::unique_ptr<char[]> key;
    uint32_t length;
    int32_t number;
  };
  std::vector<Entry> buckets_[kBuckets];
};

// The client-side view of a result.
class ResultCursor {
 public:
  explicit ResultCursor(Connection* connection) : connection_(connection) {}
  virtual ~ResultCursor() = default;
  ResultCursor(const ResultCursor&) = delete;
  ResultCursor& operator=(const ResultCursor&) = delete;

  int32_t row_number() const { return row_number_; }
  uint8_t position() const { return position_; }
  bool before_first() const { return position_ == NCUR_BEFORE_FIRST; }
  bool on_row() const { return position_ == NCUR_ON_ROW; }
  bool after_last() const { return position_ == NCUR_AFTER_LAST; }
  Connection* connection() const { return connection_; }
  ColumnNameMap& names() { return names_; }
  bool names_complete() const { return (flags_ & kNamesComplete) != 0; }

 protected:
  static constexpr uint32_t kNamesComplete = 0x1;
  ColumnNameMap names_;
  uint32_t flags_ = 0;
  int32_t row_number_ = 0;
  uint8_t position_ = NCUR_BEFORE_FIRST;
  Connection* connection_;
};

class NamedCursor : public ResultCursor {
 public:
  ~NamedCursor() override;
  const char* name() const { return name_; }
  int32_t enter_count() const { return enter_count_; }
  bool opened() const { return opened_ != 0; }
  // The statement of the entered cursor (null while not entered).
  StatementContext* entered_statement() const { return entered_; }
  void* entered_record() const { return record_; }
  // The handle a cursor opened over (null for a cursor made by name).
  StatementHandle* handle() const { return handle_; }
  // The Java-side object that stands for the cursor (a result set of the server-side Java
  // interface): released through the Java services when the cursor goes.
  void* java_object() const { return java_object_; }
  void set_java_object(void* object) { java_object_ = object; }

 private:
  friend NamedCursor* cur_new_named_cursor(const char* name);
  friend NamedCursor* cur_open_handle_cursor(StatementHandle* handle, uint16_t flags, NamedCursor* existing);
  friend bool ncur_enter(NamedCursor* cursor);
  friend void ncur_leave(NamedCursor* cursor);
  friend bool ncur_open(NamedCursor* cursor, uint16_t flags);
  friend bool ncur_close(NamedCursor* cursor);
  friend struct NamedCursorAccess;
  NamedCursor(Connection* connection) : ResultCursor(connection) {}

  char name_[129] = {};
  void* record_ = nullptr;          // the connection's cursor record while entered
  StatementContext* entered_ = nullptr;
  int32_t enter_count_ = 0;
  uint8_t opened_ = 0;
  uint16_t saved_level_ = 0;
  uint16_t level_ = 0;
  uint16_t open_flags_ = 0;
  StatementHandle* handle_ = nullptr;
  void* java_object_ = nullptr;
  // Conversion nodes of the typed getters, built once per column and type in the plan's
  // heap (they go with the plan, which is then not kept for a later open; the list is
  // cleared at every open and close).
  struct Conversion {
    StatementContext* statement;
    ExprNode* source;
    int type_code;
    ExprNode* node;
  };
  std::vector<Conversion> conversions_;
};

// A cursor entry of the current connection under `name`, or under a generated name (J, the
// object's address in hexadecimal, and the first decimal counter from 0 that names no
// cursor of the connection's current nesting level). Null when a cursor of that name exists
// at that level or an error is pending (193 at the connection's cursor limit).
NamedCursor* cur_new_named_cursor(const char* name);
// Opens a cursor over the handle's statement: `existing` is reopened with the flags;
// otherwise a new cursor with a generated name is made and opened. Null on failure (a new
// cursor is then deleted).
NamedCursor* cur_open_handle_cursor(StatementHandle* handle, uint16_t flags, NamedCursor* existing);
// Opens the cursor of the name on its handle's statement (a cursor made by name must have
// been given a statement record by the request layer).
bool ncur_open(NamedCursor* cursor, uint16_t flags);
bool ncur_close(NamedCursor* cursor);
void ncur_delete(NamedCursor* cursor);

bool ncur_enter(NamedCursor* cursor);
void ncur_leave(NamedCursor* cursor);

// Moves on the entered statement: true on a row.
bool ncur_fetch_absolute(NamedCursor* cursor, StatementContext* statement, int32_t n);
bool ncur_fetch_relative(NamedCursor* cursor, StatementContext* statement, int32_t n);
// The moves, each bracketed by enter and leave (false with 379 when it cannot enter).
bool ncur_move_absolute(NamedCursor* cursor, int32_t n);
bool ncur_move_relative(NamedCursor* cursor, int32_t n);
inline bool ncur_first(NamedCursor* c) { return ncur_move_absolute(c, 1); }
inline bool ncur_last(NamedCursor* c) { return ncur_move_absolute(c, -1); }
inline bool ncur_next(NamedCursor* c) { return ncur_move_relative(c, 1); }
inline bool ncur_previous(NamedCursor* c) { return ncur_move_relative(c, -1); }

// Columns: the n-th (0-based) result column of the statement (false with 388 beyond the
// last); a column's number by name regardless of case under a folding case map, or -1.
bool ncur_result_column(StatementContext* statement, int32_t n, ResultColumn** out);
int32_t ncur_find_column(NamedCursor* cursor, const char* name);
void ncur_add_column_name(NamedCursor* cursor, const char* name, uint32_t length, int32_t number);
bool ncur_load_column_names(NamedCursor* cursor);
void ncur_clear_names(NamedCursor* cursor);

// Typed getters of the current row's column n (0-based): true with the value copied when
// it is not NULL and no error is pending; *is_null tells a NULL value.
bool ncur_get_boolean(NamedCursor* cursor, int32_t n, uint8_t* out, bool* is_null);
bool ncur_get_byte(NamedCursor* cursor, int32_t n, int8_t* out, bool* is_null);
bool ncur_get_short(NamedCursor* cursor, int32_t n, int16_t* out, bool* is_null);
bool ncur_get_int(NamedCursor* cursor, int32_t n, int32_t* out, bool* is_null);
bool ncur_get_long(NamedCursor* cursor, int32_t n, int64_t* out, bool* is_null);
bool ncur_get_float(NamedCursor* cursor, int32_t n, float* out, bool* is_null);
bool ncur_get_double(NamedCursor* cursor, int32_t n, double* out, bool* is_null);
// A Java reference held by the value (host size of a reference).
bool ncur_get_object(NamedCursor* cursor, int32_t n, void** out, bool* is_null);
// The caller's timestamp record: word 0 zero; word 1 the year; word 2 bits 0-8 the host
// form's day of the year, 9-13 the hour, 14-19 the minute, 20-25 the second; word 3 the
// fraction in nanoseconds.
struct NcurTimestamp {
  uint32_t zero;
  uint32_t year;
  uint32_t day_and_time;
  uint32_t nanoseconds;
};
bool ncur_get_timestamp(NamedCursor* cursor, int32_t n, NcurTimestamp* out, bool* is_null);
// A stream over the column's long character value (the caller deletes it); null for NULL
// (with *is_null set) or on an error.
ValueInputStream* ncur_get_stream(NamedCursor* cursor, int32_t n, bool* is_null);
// The column as a character node of the plan (valid until the cursor moves or closes); null
// for NULL (with *is_null set) or on an error.
ExprNode* ncur_get_string_node(NamedCursor* cursor, int32_t n, bool* is_null);

// Changes through the cursor: an insert (values for the result columns), a delete or an
// update of the current row. The transaction commits when the change was its first and
// no trigger runs and the transaction is not nested. True when no error is pending.
bool ncur_put_row(NamedCursor* cursor, ExprNode* const* values, uint32_t count);
bool ncur_delete_row(NamedCursor* cursor);
bool ncur_update_row(NamedCursor* cursor, ExprNode* const* values, uint32_t count);
