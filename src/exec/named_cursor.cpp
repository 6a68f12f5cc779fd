// Named cursors over the connection's cursor records (named_cursor.h).
#include "exec/named_cursor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "catalog/database_object.h"
#include "exec/cursor_fetch.h"
#include "exec/exec_registry.h"
#include "exec/handle_request_services.h"
#include "exec/java_statement_services.h"
#include "exec/statement_context.h"
#include "exec/statement_handle.h"
#include "exec/statement_plan.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/operator_resolution.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_stream.h"

// ---- Host values ---------------------------------------------------------------------------

int val_get_host_value(ExprNode* node, void* buffer, uint32_t size, int host_type) {
  // A missing node or one without a type descriptor gets the same -1 as a NULL value, so a caller
  // that must tell them apart has to test before the call.
  if (node == nullptr || (node->flags & EXPR_NULL) != 0 || node->type.descriptor == nullptr) return -1;
  return node->type.descriptor->get_host(node, buffer, size, host_type);
}

// ---- The column-name map -------------------------------------------------------------------

uint32_t ColumnNameMap::hash(const char* folded, uint32_t length) {
  // An empty name has no first or last byte to read, so it goes to bucket 0.
  if (length == 0) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(folded);
  // The bytes are taken as unsigned, so characters above 127 cannot make the index negative. "ID"
  // gives (73 + 2 + 68) % 11 = 143 % 11 = 0; the one-letter "A" counts its byte twice: (65 + 1 +
  // 65) % 11 = 10.
  return (uint32_t{b[0]} + length + uint32_t{b[length - 1]}) % kBuckets;
}

void ColumnNameMap::put(const char* folded, uint32_t length, int32_t number) {
  std::vector<Entry>& bucket = buckets_[hash(folded, length)];
  for (Entry& e : bucket) {
    // The lengths are compared first, so memcmp never reads past a shorter key and "AB" does not
    // match "ABC". The comparison is exact, which is why callers must fold the name before they
    // come here.
    if (e.length == length && std::memcmp(e.key.get(), folded, length) == 0) {
      // The old key and value go; the new ones take the entry.
      e.key.reset(new char[length + 1]);
      std::memcpy(e.key.get(), folded, length);
      e.key[length] = '\0';
      // The last number put under a name wins: after "ID" is put with 0 and then with 2, find
      // answers 2 and the map still holds one entry for it.
      e.number = number;
      return;
    }
  }
  // The key is the entry's own copy with a terminator, so the caller's buffer may go as soon as
  // put returns.
  Entry e{std::unique_ptr<char[]>(new char[length + 1]), length, number};
  std::memcpy(e.key.get(), folded, length);
  e.key[length] = '\0';
  bucket.push_back(std::move(e));
}

int32_t ColumnNameMap::find(const char* folded, uint32_t length) const {
  // Only the bucket that put would have chosen is searched. Since column numbers start at 0, -1 is
  // free to mean that the name is not there.
  for (const Entry& e : buckets_[hash(folded, length)])
    if (e.length == length && std::memcmp(e.key.get(), folded, length) == 0) return e.number;
  return -1;
}

void ColumnNameMap::clear() {
  for (auto& b : buckets_) b.clear();
}

uint32_t ColumnNameMap::size() const {
  uint32_t n = 0;
  for (const auto& b : buckets_) n += uint32_t(b.size());
  return n;
}

namespace {

Connection* ncur_current_connection() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

// A copy of the name folded through the current database's case map (as it is without a
// database).
std::unique_ptr<char[]> ncur_folded(const char* name, uint32_t length) {
  std::unique_ptr<char[]> copy(new char[length + 1]);
  std::memcpy(copy.get(), name, length);
  // cpt_map_string is given no length, so the copy must be terminated before it is mapped.
  copy[length] = '\0';
  TaskContext* task = thr_current_task();
  const Database* db = task != nullptr ? task->database : nullptr;
  if (db != nullptr && db->collation != nullptr) {
    // The database's own case table goes before the upper-case map of its collation. Both
    // ncur_add_column_name and ncur_find_column fold through this function, which is what makes
    // their keys comparable.
    const uint8_t* map = db->case_table_block != nullptr ? db->case_table_block : db->collation->upper_map;
    cpt_map_string(db->collation, reinterpret_cast<uint8_t*>(copy.get()), map);
  }
  return copy;
}

// Passes every described column's name and number to the cursor's map.
class ColumnNameCapture final : public DescriptionCapture {
 public:
  explicit ColumnNameCapture(NamedCursor* cursor) : cursor_(cursor) {}
  void column(const ColumnDescription& c) override {
    // A column without a name cannot be looked up, and number 0 would become -1 below, the value
    // that find uses for a miss.
    if (c.name == nullptr || c.number == 0) return;
    // Descriptions count columns from 1, the map and the getters from 0: column 3 is stored as 2.
    ncur_add_column_name(cursor_, c.name, c.name_length, int32_t(c.number) - 1);
  }

 private:
  NamedCursor* cursor_;
};

// The generated name: J, the object's address in hexadecimal, a decimal counter.
void ncur_generate_name(NamedCursor* cursor, Connection* connection, char* out, size_t room) {
  HandleRequestServices* services = cur_handle_services();
  // Each turn tries the next counter until the connection knows no cursor of that name. An object
  // at address 0x7f10 first tries "J7f100", then "J7f101".
  for (uint32_t counter = 0;; ++counter) {
    std::snprintf(out, room, "J%" PRIxPTR "%u", reinterpret_cast<uintptr_t>(cursor), counter);
    if (services->find_cursor(connection, out) == nullptr) return;
  }
}

// The evaluation of a getter: the column's current value converted to the type, or null
// with *is_null telling a NULL value (and false for a failure).
struct NcurGetter {
  // Holds the cursor entered for the length of a scope, so that each early return of a getter
  // still leaves it. The caller must test entered before it touches the statement.
  NamedCursor* cursor;
  bool entered = false;
  explicit NcurGetter(NamedCursor* c) : cursor(c) { entered = ncur_enter(c); }
  ~NcurGetter() {
    // A failed ncur_enter has already taken its count back; leaving here as well would bring the
    // count below zero, a fatal error.
    if (entered) ncur_leave(cursor);
  }
  // A copy would leave the cursor a second time for a single enter.
  NcurGetter(const NcurGetter&) = delete;
  NcurGetter& operator=(const NcurGetter&) = delete;
};

}  // namespace

// The getters' access to the cursor's conversion cache.
struct NamedCursorAccess {
  // Returns the node that yields source as type_code, building it at most once per statement,
  // source and type. The cursor must be entered, since building a node needs its record_. Null
  // means failure, with an error pending.
  static ExprNode* conversion(NamedCursor* cursor, StatementContext* statement, ExprNode* source, int type_code) {
    // A column that already has the wanted type is its own result: nothing is built or cached, and
    // the plan need not be made private.
    if (op_type_code(source) == type_code) return source;
    for (const auto& c : cursor->conversions_)
      if (c.statement == statement && c.source == source && c.type_code == type_code) return c.node;
    StatementPlan* plan = cur_plan(statement);
    if (plan == nullptr) return nullptr;
    ExprBuilder builder(plan);
    ExprNode* node = builder.convert_to_type(source, type_code, false, 0);
    if (node == nullptr || node == builder.error_result()) {
      // The builder may fail without raising anything, but the getters' callers rely on a pending
      // error to tell a failure from a NULL value.
      if (!err_pending()) err_raise(ERR_FATAL);
      return nullptr;
    }
    // The host copy writes the type's own width: a node of another type is never copied.
    if (op_type_code(node) != type_code) {
      err_raise(ERR_CANNOT_CONVERT);
      return nullptr;
    }
    // The nodes live in the plan's heap: the plan goes with the cursor's close rather than
    // serving a later open that would add nodes of its own each time.
    cur_handle_services()->keep_plan_private(cursor->connection_, cursor->record_);
    cursor->conversions_.push_back({statement, source, type_code, node});
    return node;
  }
  static void forget_conversions(NamedCursor* cursor) { cursor->conversions_.clear(); }
  // Row number and state are set together so that they cannot drift apart; off a row, callers pass
  // 0 as the row number.
  static void set_position(NamedCursor* cursor, int32_t row, uint8_t state) {
    cursor->row_number_ = row;
    cursor->position_ = state;
  }
  static void mark_names_complete(NamedCursor* cursor) { cursor->flags_ |= ResultCursor::kNamesComplete; }
  static void clear_names(NamedCursor* cursor) {
    cursor->names_.clear();
    // The flag must go with the names: if it stayed set, ncur_find_column would take the empty map
    // for complete and never load the names again.
    cursor->flags_ &= ~ResultCursor::kNamesComplete;
  }
  static void set_handle(NamedCursor* cursor, StatementHandle* handle) { cursor->handle_ = handle; }
};

// ---- Life -----------------------------------------------------------------------------------

NamedCursor* cur_new_named_cursor(const char* name) {
  Connection* connection = ncur_current_connection();
  if (connection == nullptr) {
    service_unavailable("named cursor without a connection");
    return nullptr;
  }
  HandleRequestServices* services = cur_handle_services();
  // The name is tested before anything is allocated or registered, so a duplicate returns null
  // with nothing to undo.
  if (name != nullptr && services->find_cursor(connection, name) != nullptr) return nullptr;
  auto* cursor = new NamedCursor(connection);
  if (name != nullptr) {
    // The copy stops one byte short of the array, which starts zeroed, so the name is always
    // terminated.
    std::strncpy(cursor->name_, name, sizeof cursor->name_ - 1);
  } else {
    ncur_generate_name(cursor, connection, cursor->name_, sizeof cursor->name_);
  }
  // The record is looked up by name at the connection's current nesting level. Open, close, enter
  // and the destructor switch to this remembered level first, so they work even when called from a
  // deeper one.
  cursor->level_ = services->nesting_level(connection);
  if (services->new_cursor(connection, cursor->name_) == nullptr || err_pending()) {
    // Nothing was registered: the destruction has no record to close.
    cursor->name_[0] = '\0';
    delete cursor;
    return nullptr;
  }
  return cursor;
}

NamedCursor::~NamedCursor() {
  if (enter_count_ != 0) fatal_internal_error(NCUR_CHECK_DESTROYED_ENTERED, "named cursor destroyed while entered");
  if (java_object_ != nullptr) cur_java_statement_services()->release_object(connection_, java_object_);
  // An empty name marks a cursor whose registration failed; the Java object above is released in
  // either case.
  if (name_[0] == '\0') return;
  HandleRequestServices* services = cur_handle_services();
  // While the connection is disconnecting, the record is left alone and the nesting level is not
  // touched.
  if (!services->disconnecting(connection_)) {
    const uint16_t saved = services->nesting_level(connection_);
    // The level is switched only around the lookup and the drop, then put back, so the code that
    // deletes the cursor carries on at its own level.
    services->set_nesting_level(connection_, level_);
    if (void* record = services->find_cursor(connection_, name_)) services->drop_cursor(connection_, record);
    services->set_nesting_level(connection_, saved);
  }
}

void ncur_delete(NamedCursor* cursor) { delete cursor; }

NamedCursor* cur_open_handle_cursor(StatementHandle* handle, uint16_t flags, NamedCursor* existing) {
  if (existing != nullptr) {
    // ncur_open treats a second open as a fatal error, so an open cursor is closed first; the new
    // handle is set only after that close succeeded.
    if (existing->opened_ != 0 && !ncur_close(existing)) return nullptr;
    NamedCursorAccess::set_handle(existing, handle);
    // A failed reopen returns null but does not delete the cursor: it stays with the caller,
    // unlike the new cursor below.
    return ncur_open(existing, flags) ? existing : nullptr;
  }
  NamedCursor* cursor = cur_new_named_cursor(nullptr);
  if (cursor == nullptr) return nullptr;
  NamedCursorAccess::set_handle(cursor, handle);
  if (!ncur_open(cursor, flags)) {
    delete cursor;
    return nullptr;
  }
  return cursor;
}

bool ncur_open(NamedCursor* cursor, uint16_t flags) {
  // Opening is not counted as entering is: each open needs a close before the next one.
  if (cursor->opened_ != 0) fatal_internal_error(NCUR_CHECK_OPENED_TWICE, "named cursor opened twice");
  HandleRequestServices* services = cur_handle_services();
  Connection* c = cursor->connection_;
  const uint16_t saved = services->nesting_level(c);
  services->set_nesting_level(c, cursor->level_);
  void* record = services->find_cursor(c, cursor->name_);
  bool ok = false;
  if (record != nullptr) {
    cursor->open_flags_ = flags;
    // Cached conversion nodes belong to the plan of an earlier open and must not be matched
    // against the new one.
    NamedCursorAccess::forget_conversions(cursor);
    // A cursor made by name has no handle, so the request layer gets a null statement record here.
    void* statement = cursor->handle_ != nullptr ? cursor->handle_->record : nullptr;
    ok = services->open_cursor(c, record, statement, flags) && !err_pending();
  }
  // The level goes back before the result is tested, so a failed open restores it too.
  services->set_nesting_level(c, saved);
  if (!ok) return false;
  cursor->opened_ = 1;
  NamedCursorAccess::set_position(cursor, 0, NCUR_BEFORE_FIRST);
  return true;
}

bool ncur_close(NamedCursor* cursor) {
  // Closing takes the statement away, and whoever still has the cursor entered would go on using
  // it; hence the fatal check.
  if (cursor->enter_count_ != 0) fatal_internal_error(NCUR_CHECK_CLOSED_ENTERED, "named cursor closed while entered");
  HandleRequestServices* services = cur_handle_services();
  Connection* c = cursor->connection_;
  const uint16_t saved = services->nesting_level(c);
  services->set_nesting_level(c, cursor->level_);
  void* record = services->find_cursor(c, cursor->name_);
  if (record != nullptr) services->close_cursor(c, record);
  services->set_nesting_level(c, saved);
  // The cached nodes live in the plan's heap, which goes with the close, so their pointers must
  // not survive it.
  NamedCursorAccess::forget_conversions(cursor);
  cursor->opened_ = 0;
  NamedCursorAccess::set_position(cursor, 0, NCUR_BEFORE_FIRST);
  // The handle counts as closed either way; false tells that the connection had no record of this
  // name at the cursor's level.
  return record != nullptr;
}

// ---- Enter and leave --------------------------------------------------------------------------

bool ncur_enter(NamedCursor* cursor) {
  // Only the outermost enter does the work. A nested call raises the count, say from 1 to 2, and
  // uses the statement that is already entered; each successful call needs its own ncur_leave.
  if (cursor->enter_count_++ > 0) return true;
  HandleRequestServices* services = cur_handle_services();
  Connection* c = cursor->connection_;
  // Kept in the cursor, not in a local, because ncur_leave restores it in a separate call.
  cursor->saved_level_ = services->nesting_level(c);
  services->set_nesting_level(c, cursor->level_);
  void* record = services->find_cursor(c, cursor->name_);
  StatementContext* statement = record != nullptr ? services->enter_cursor(c, record) : nullptr;
  if (statement == nullptr) {
    // A failed enter is undone completely, level and count, so the caller must not call ncur_leave
    // after false.
    services->set_nesting_level(c, cursor->saved_level_);
    --cursor->enter_count_;
    // An error already raised by the request layer says more than 379 and is kept.
    if (!err_pending()) err_raise(ERR_CURSOR_CANNOT_ENTER);
    return false;
  }
  cursor->record_ = record;
  cursor->entered_ = statement;
  return true;
}

void ncur_leave(NamedCursor* cursor) {
  // Inner leaves only lower the count. The last one, from 1 to 0, goes on to release the
  // statement; a leave without an enter reaches -1 and is caught by the next line.
  if (--cursor->enter_count_ > 0) return;
  if (cursor->enter_count_ < 0) fatal_internal_error(NCUR_CHECK_LEFT_UNENTERED, "named cursor left unentered");
  HandleRequestServices* services = cur_handle_services();
  // This undoes ncur_enter in reverse order: the record is left while the cursor's own level is
  // still set, and only then does the caller's level return.
  services->leave_cursor(cursor->connection_, cursor->record_);
  services->set_nesting_level(cursor->connection_, cursor->saved_level_);
  cursor->record_ = nullptr;
  cursor->entered_ = nullptr;
}

// ---- Moves -------------------------------------------------------------------------------------

namespace {
// A move that found no row: before the first for a target below 1, else after the last.
bool ncur_no_row(NamedCursor* cursor, int result, int32_t n) {
  uint8_t state = cursor->position();
  // The sign of the move tells which end was passed: stepping by -1 from the first row ends before
  // the first, stepping by 1 from the last row ends after the last.
  if (result == CURSOR_NO_ROW) state = n < 1 ? NCUR_BEFORE_FIRST : NCUR_AFTER_LAST;
  NamedCursorAccess::set_position(cursor, 0, state);
  return false;
}
}  // namespace

bool ncur_fetch_absolute(NamedCursor* cursor, StatementContext* statement, int32_t n) {
  int32_t moved = 0;
  // The second argument selects the kind of move: 1 here for an absolute row, 0 in
  // ncur_fetch_relative for a distance from the current one.
  const int r = cur_scroll_fetch_raw(statement, 1, n, &moved);
  if (r == CURSOR_ROW && !err_pending()) {
    NamedCursorAccess::set_position(cursor, n, NCUR_ON_ROW);
    return true;
  }
  return ncur_no_row(cursor, r, n);
}

bool ncur_fetch_relative(NamedCursor* cursor, StatementContext* statement, int32_t n) {
  int32_t moved = 0;
  const int r = cur_scroll_fetch_raw(statement, 0, n, &moved);
  if (r == CURSOR_ROW && !err_pending()) {
    // From row 5 a move by -2 gives row 3. Before the first row there is no number to add to, so a
    // move by 1 gives row 1.
    const int32_t row = cursor->on_row() ? cursor->row_number() + n : n;
    NamedCursorAccess::set_position(cursor, row, NCUR_ON_ROW);
    return true;
  }
  return ncur_no_row(cursor, r, n);
}

bool ncur_move_absolute(NamedCursor* cursor, int32_t n) {
  if (!ncur_enter(cursor)) return false;
  // The statement is only available between enter and leave, and the result is held in a local so
  // that the leave happens on failure too.
  const bool ok = ncur_fetch_absolute(cursor, cursor->entered_statement(), n);
  ncur_leave(cursor);
  return ok;
}

bool ncur_move_relative(NamedCursor* cursor, int32_t n) {
  if (!ncur_enter(cursor)) return false;
  const bool ok = ncur_fetch_relative(cursor, cursor->entered_statement(), n);
  ncur_leave(cursor);
  return ok;
}

// ---- Columns -----------------------------------------------------------------------------------

bool ncur_result_column(StatementContext* statement, int32_t n, ResultColumn** out) {
  *out = nullptr;
  StatementPlan* plan = cur_plan(statement);
  ResultColumn* column = plan != nullptr ? plan->result_columns() : nullptr;
  // The columns form a linked list, so the n-th takes n steps. With three columns, n = 2 reaches
  // the last and n = 3 runs off the end to null.
  for (int32_t i = 0; column != nullptr && i < n; ++i) column = column->next;
  // A negative n skips the loop and would otherwise pass as column 0. A statement without a plan
  // also ends here, with a null column.
  if (n < 0 || column == nullptr) {
    err_raise(ERR_COLUMN_BEYOND_RESULT);
    return false;
  }
  *out = column;
  return true;
}

void ncur_add_column_name(NamedCursor* cursor, const char* name, uint32_t length, int32_t number) {
  std::unique_ptr<char[]> folded = ncur_folded(name, length);
  cursor->names().put(folded.get(), length, number);
}

bool ncur_load_column_names(NamedCursor* cursor) {
  if (!ncur_enter(cursor)) return false;
  ColumnNameCapture capture(cursor);
  // This must run while entered, because entered_record is null otherwise. The capture puts each
  // named column into the cursor's map as it is described.
  cur_capture_description(cursor->connection(), &capture, nullptr, cursor->entered_record());
  ncur_leave(cursor);
  if (err_pending()) return false;
  // Set only after a load without error, so a failed load is tried again at the next name that is
  // not found.
  NamedCursorAccess::mark_names_complete(cursor);
  return true;
}

void ncur_clear_names(NamedCursor* cursor) { NamedCursorAccess::clear_names(cursor); }

int32_t ncur_find_column(NamedCursor* cursor, const char* name) {
  const auto length = uint32_t(std::strlen(name));
  std::unique_ptr<char[]> folded = ncur_folded(name, length);
  int32_t number = cursor->names().find(folded.get(), length);
  // The names are loaded on the first miss only. Once the map is complete, an unknown name costs
  // one lookup and gives -1 without describing the result again.
  if (number < 0 && !cursor->names_complete() && ncur_load_column_names(cursor))
    number = cursor->names().find(folded.get(), length);
  return number;
}

// ---- Typed getters -------------------------------------------------------------------------------

namespace {

// The current row read again (a relative move by 0); false with the error pending when the
// cursor is on no row.
bool ncur_refetch(StatementContext* statement) {
  // A distance of 0 stays on the row but fetches it anew, so the column expressions have current
  // values to work on.
  int32_t moved = 0;
  const int r = cur_scroll_fetch_raw(statement, 0, 0, &moved);
  if (r == CURSOR_ROW && !err_pending()) return true;
  // The general error is raised only when the fetch left none of its own.
  if (!err_pending()) err_raise(ERR_CURSOR_NOT_ON_ROW);
  return false;
}

// The entered cursor's column n on the current row (read again) evaluated as the type: the
// node, with *is_null telling a NULL value; null with the error pending on a failure. The
// conversion is threaded to the column's value the first time, so a move invalidates it.
ExprNode* ncur_column_as(NamedCursor* cursor, int32_t n, int type_code, bool* is_null) {
  StatementContext* statement = cursor->entered_statement();
  ResultColumn* column = nullptr;
  // The column number is tested before the fetch, so a bad number does not touch the row.
  if (!ncur_result_column(statement, n, &column)) return nullptr;
  if (!ncur_refetch(statement)) return nullptr;
  // The source is evaluated before the conversion is looked up or built, so the conversion works
  // on this row's value.
  expr_evaluate(column->expression);
  ExprNode* node = NamedCursorAccess::conversion(cursor, statement, column->expression, type_code);
  if (node == nullptr) return nullptr;
  expr_evaluate(node);
  *is_null = (node->flags & EXPR_NULL) != 0;
  if (err_pending()) {
    // The node may be used again by a later getter, so after an error it must not stay marked as
    // evaluated.
    node->flags &= ~EXPR_EVALUATED;
    return nullptr;
  }
  return node;
}

// Enter; the column as the type; copy the value out when it is not NULL; leave. True only
// for a copied value with no error pending.
bool ncur_get_value(NamedCursor* cursor, int32_t n, int type_code, int host_type, void* out, uint32_t size,
                    bool* is_null) {
  *is_null = false;
  // Stays in scope until the value is copied out: the node is read while the cursor is still
  // entered, and the leave follows on each return path.
  NcurGetter entered(cursor);
  if (!entered.entered) return false;
  ExprNode* node = ncur_column_as(cursor, n, type_code, is_null);
  // Both cases return false; the caller tells them apart by is_null, which is true for a NULL
  // value only.
  if (node == nullptr || *is_null) return false;
  // The fixed-width types report size 0 on success, so only a negative result counts as a failure.
  return val_get_host_value(node, out, size, host_type) >= 0 && !err_pending();
}

}  // namespace

namespace {
// A getter whose host form is its type's value: the host size is the caller's variable's.
template <int TypeCode, typename T>
bool ncur_get_as(NamedCursor* cursor, int32_t n, T* out, bool* is_null) {
  // The type code serves twice, as the type to convert to and as the host form to copy. The
  // timestamp getter calls ncur_get_value itself because there the two differ.
  return ncur_get_value(cursor, n, TypeCode, TypeCode, out, sizeof(T), is_null);
}
}  // namespace

bool ncur_get_boolean(NamedCursor* c, int32_t n, uint8_t* out, bool* is_null) {
  return ncur_get_as<TYPE_BIT>(c, n, out, is_null);
}
bool ncur_get_byte(NamedCursor* c, int32_t n, int8_t* out, bool* is_null) {
  return ncur_get_as<TYPE_TINYINT>(c, n, out, is_null);
}
bool ncur_get_short(NamedCursor* c, int32_t n, int16_t* out, bool* is_null) {
  return ncur_get_as<TYPE_SMALLINT>(c, n, out, is_null);
}
bool ncur_get_int(NamedCursor* c, int32_t n, int32_t* out, bool* is_null) {
  return ncur_get_as<TYPE_INT>(c, n, out, is_null);
}
bool ncur_get_long(NamedCursor* c, int32_t n, int64_t* out, bool* is_null) {
  return ncur_get_as<TYPE_BIGINT>(c, n, out, is_null);
}
bool ncur_get_float(NamedCursor* c, int32_t n, float* out, bool* is_null) {
  return ncur_get_as<TYPE_REAL>(c, n, out, is_null);
}
bool ncur_get_double(NamedCursor* c, int32_t n, double* out, bool* is_null) {
  return ncur_get_as<TYPE_DOUBLE>(c, n, out, is_null);
}
bool ncur_get_object(NamedCursor* c, int32_t n, void** out, bool* is_null) {
  return ncur_get_as<TYPE_JAVA_OBJECT>(c, n, out, is_null);
}

bool ncur_get_timestamp(NamedCursor* cursor, int32_t n, NcurTimestamp* out, bool* is_null) {
  DateParts parts{};
  // Evaluated as a timestamp; its host form is the 16-byte parts area.
  if (!ncur_get_value(cursor, n, TYPE_TIMESTAMP, TYPE_TIMESTAMP_FIXED, &parts, sizeof parts, is_null)) return false;
  uint32_t date_word = 0;
  // Bytes 4 to 7 of the parts are copied into a word, whose low nine bits hold the day; memcpy
  // avoids reading the structure through a pointer of another type.
  std::memcpy(&date_word, reinterpret_cast<const uint8_t*>(&parts) + 4, sizeof date_word);
  out->zero = 0;
  out->year = parts.year;
  // The masks keep each value inside its own bits. Day 32 at 13:45:30 gives 32 + (13 << 9) + (45
  // << 14) + (30 << 20) = 32201248.
  out->day_and_time = (date_word & 0x1FF) | (uint32_t{parts.hour} & 0x1F) << 9 | (uint32_t{parts.minute} & 0x3F) << 14 |
                      (uint32_t{parts.second} & 0x3F) << 20;
  // The largest fraction, 999999 microseconds, becomes 999999000 and fits in 32 bits.
  out->nanoseconds = parts.microseconds * 1000u;
  return true;
}

ValueInputStream* ncur_get_stream(NamedCursor* cursor, int32_t n, bool* is_null) {
  *is_null = false;
  NcurGetter entered(cursor);
  if (!entered.entered) return nullptr;
  // A column of another type is converted to long character first, so a stream can be had over a
  // number as well, provided the conversion exists.
  ExprNode* node = ncur_column_as(cursor, n, TYPE_LONG_VARCHAR, is_null);
  if (node == nullptr || *is_null) return nullptr;
  return new ValueInputStream(val_buffer(node), cursor->connection());
}

ExprNode* ncur_get_string_node(NamedCursor* cursor, int32_t n, bool* is_null) {
  *is_null = false;
  NcurGetter entered(cursor);
  if (!entered.entered) return nullptr;
  ExprNode* node = ncur_column_as(cursor, n, TYPE_LONG_VARCHAR, is_null);
  // The cursor is left when this returns, yet the node stays usable because it lives in the plan;
  // the caller must not delete it.
  return node != nullptr && !*is_null ? node : nullptr;
}

// ---- Changes ----------------------------------------------------------------------------------------

namespace {
// The three changes share one sequence in ncur_change and differ only in the service called.
enum class NcurChange { PUT, DELETE, UPDATE };

bool ncur_change(NamedCursor* cursor, NcurChange change, ExprNode* const* values, uint32_t count) {
  HandleRequestServices* services = cur_handle_services();
  Connection* c = cursor->connection();
  // Taken before the change, so that commit_single_change can tell what this change added to the
  // undo log from what was there before.
  const int64_t before = services->undo_position(c);
  if (!ncur_enter(cursor)) return false;
  StatementContext* statement = cursor->entered_statement();
  switch (change) {
    case NcurChange::PUT: services->put_row(c, statement, values, count); break;
    case NcurChange::DELETE: services->delete_row(c, statement); break;
    case NcurChange::UPDATE: services->update_row(c, statement, values, count); break;
  }
  // The cursor is left before the commit, and also when the change failed.
  ncur_leave(cursor);
  if (!err_pending()) services->commit_single_change(c, before);
  // Asked again rather than remembered, because the commit itself may have raised an error.
  return !err_pending();
}
}  // namespace

bool ncur_put_row(NamedCursor* cursor, ExprNode* const* values, uint32_t count) {
  return ncur_change(cursor, NcurChange::PUT, values, count);
}
bool ncur_delete_row(NamedCursor* cursor) { return ncur_change(cursor, NcurChange::DELETE, nullptr, 0); }
bool ncur_update_row(NamedCursor* cursor, ExprNode* const* values, uint32_t count) {
  return ncur_change(cursor, NcurChange::UPDATE, values, count);
}
