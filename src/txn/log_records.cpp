// Record headers, preambles and the writer of every record kind (see log_records.h).
#include "txn/log_records.h"

#include <cstring>

#include "platform/clock.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "runtime/system_info.h"
#include "txn/log_services.h"

namespace {

// Shared by every writer in the process and read without a lock here. It stays null until
// log_set_services runs, so each use in this file tests it and reports through service_unavailable
// when it is null.
LogServices* g_log_services = nullptr;

}  // namespace

void log_set_services(LogServices* services) { g_log_services = services; }
LogServices* log_services() { return g_log_services; }

namespace {

// Fixed names of connections without a login user: audit records and the others differ so
// that an audit trail never reads as a user's own action.
constexpr LogName NO_USER_NAME{"(no user)", 9, true};
// Both fixed names are marked quoted, so append_name hands over the length byte 0x89 for the 9
// characters of the first and 0x90 for the 16 of this one. The stated lengths must match the
// texts.
constexpr LogName NO_USER_AUDIT_NAME{"(no user: audit)", 16, true};
// The version 38 to 40 (and 1001 to 1006) user record is a STATEMENT that replay does not
// execute: a two-byte comment text and the bytes 0, execute 0, 0, 0.
constexpr uint8_t USER_STATEMENT_TEXT[2] = {'-', '-'};

bool in(uint16_t v, uint16_t lo, uint16_t hi) { return v >= lo && v <= hi; }

// The format-version branches of the record bodies.
bool fmt_user_as_statement(uint16_t v) { return in(v, 38, 40) || in(v, 1001, 1006); }
// For these formats log_begin_record writes nothing when the user is due again and just marks it
// as written.
bool fmt_no_user_record(uint16_t v) { return v <= 37 || v == 1000; }
bool fmt_object_stamp(uint16_t v) { return !(v <= 37 || v == 1000); }
// The ids start one version later than the stamp itself: format 38 writes a stamp without them and
// 39 with them; in the second series 1001 to 1004 write none and 1005 does.
bool fmt_object_stamp_ids(uint16_t v) { return !(v <= 38 || in(v, 1000, 1004)); }
bool fmt_checkpoint_positions(uint16_t v) { return v >= 38 && v != 1000; }

// The length byte carries two things: the low seven bits hold the length and the top bit the
// quoted mark. Hence the cap at 127, as a longer length would run into the mark. A quoted name of
// 5 characters gives 0x85, an unquoted one 0x05.
void append_name(LogWriter* w, const LogName& n) {
  const uint8_t length = n.length > 127 ? 127 : n.length;
  w->log_append_name(n.text, static_cast<uint8_t>(length | (n.quoted ? 0x80 : 0)));
}

// Unlike append_name, the length byte here is a plain count from 0 to 255 with no quoted mark. A
// zero length never touches the text pointer, so it may be null.
void append_counted(LogWriter* w, const char* text, uint8_t length) {
  w->log_append_u8(length);
  if (length != 0) w->log_append(text, length);
}

// The bytes go out as they stand with no length put in front, so they must already be in the form
// a record holds. The null flag is not looked at: callers that can express NULL test it first.
void append_value(LogWriter* w, const LogValue& v) {
  if (v.bytes == nullptr) {
    w->log_append_u8(0);  // a missing value: the empty string
    return;
  }
  w->log_append(v.bytes, v.length);
}

void append_time_stamp(LogWriter* w) { w->log_append_u32(date_now_minutes()); }

// The audit flag matters just when there is no login user: it picks which fixed name stands in.
// The result is a reference into the connection or to a constant, to be used while the connection
// lives.
const LogName& login_name(const LogConnection* c, bool audit) {
  if (c != nullptr && c->login_user.text != nullptr) return c->login_user;
  return audit ? NO_USER_AUDIT_NAME : NO_USER_NAME;
}

// Falls back in two steps: the effective user, then the login user, then the fixed no-user name.
const LogName& effective_name(const LogConnection* c) {
  if (c != nullptr && c->effective_user.text != nullptr) return c->effective_user;
  return login_name(c, false);
}

// Internal connections and a null connection get no CONNECT or USER preamble and no connection
// number in their headers.
bool connection_counts(const LogConnection* c) { return c != nullptr && !c->internal; }

// A presence bitmap: one bit a value, most significant bit first, set = present, eight to a
// byte; the last byte is padded with zero bits.
class PresenceBits {
 public:
  explicit PresenceBits(LogWriter* w) : w_(w) {}
  // Bits enter from the right, so the first value of a group ends up in the top bit once eight are
  // in. The byte is written at that moment, which means nothing else may be appended to the record
  // between the first add and finish.
  void add(bool present) {
    bits_ = static_cast<uint8_t>(bits_ << 1 | (present ? 1 : 0));
    if (++count_ == 8) {
      w_->log_append_u8(bits_);
      bits_ = 0;
      count_ = 0;
    }
  }
  // Shifts a partial byte up to the top. Present, absent, present collects 101 and goes out as
  // 0xA0. After a multiple of eight values, or none, there is nothing left and no byte is written.
  // Call it once, as it does not reset the state.
  void finish() {
    if (count_ != 0) w_->log_append_u8(static_cast<uint8_t>(bits_ << (8 - count_)));
  }

 private:
  LogWriter* w_;
  uint8_t bits_ = 0;
  int count_ = 0;
};

// Row image: the null bitmap of the nullable columns, then every non-NULL value in column
// order.
void append_row_image(LogWriter* w, const LogTable* t, const LogValue* values) {
  PresenceBits present(w);
  for (uint32_t i = 0; i < t->column_count; ++i) {
    if (!t->columns[i].nullable()) {
      // A NOT NULL column has no bit in the bitmap, so a reader would expect a value here and
      // misread all that follows. Stopping is better than writing such a record.
      if (values[i].null) fatal_internal_error(CHECK_LOG_NULL_IN_NOT_NULL, "NULL in a column that may not be NULL");
      continue;
    }
    present.add(!values[i].null);
  }
  present.finish();
  for (uint32_t i = 0; i < t->column_count; ++i) {
    if (!values[i].null) append_value(w, values[i]);
  }
}

// Identifies the old row. With whole-row logging it is a full row image; otherwise just the key
// columns, in key order and not column order. The choice must match the key list in the table's
// definition record, which tests the same flag.
void append_key_image(LogWriter* w, const LogTable* t, const LogValue* old_values) {
  if (t->flags & TABLE_LOG_WHOLE_ROWS) {
    append_row_image(w, t, old_values);
    return;
  }
  for (uint32_t k = 0; k < t->key_column_count; ++k) {
    const LogValue& v = old_values[t->key_columns[k]];
    // A value with no bytes is accepted if it is marked NULL, and append_value then writes a
    // single zero byte, as this form has no presence bitmap. No bytes and no NULL mark means the
    // caller did not supply the key column.
    if (v.bytes == nullptr && !v.null) fatal_internal_error(CHECK_LOG_MISSING_KEY_VALUE, "key value missing");
    append_value(w, v);
  }
}

// Writes one 16-bit descriptor per changed column, followed by its value unless that is NULL.
// There is no count in front, so the last descriptor carries a mark; the first loop finds it in
// advance. With columns 1 and 3 of five changed, last is 3 and the entry for column 3 gets
// LOG_ENTRY_LAST.
void append_column_entries(LogWriter* w, const LogTable* t, const LogValue* new_values) {
  uint32_t last = t->column_count;
  for (uint32_t i = 0; i < t->column_count; ++i) {
    if (new_values[i].flags & LOG_VALUE_CHANGED) last = i;
  }
  if (last == t->column_count) return;
  for (uint32_t i = 0; i <= last; ++i) {
    const LogValue& v = new_values[i];
    if (!(v.flags & LOG_VALUE_CHANGED)) continue;
    // Column number and flags share the 16 bits, so the number is cut to the mask before the flags
    // are added.
    uint16_t d = static_cast<uint16_t>(i & LOG_ENTRY_COLUMN_MASK);
    if (v.flags & LOG_VALUE_TYPE_FLAG) d |= LOG_ENTRY_TYPE_FLAG;
    if (v.null) d |= LOG_ENTRY_NULL;
    if (i == last) d |= LOG_ENTRY_LAST;
    w->log_append_u16(d);
    if (!v.null) append_value(w, v);
  }
}

// Two NULLs count as equal and NULL differs from any value. The zero-length test keeps memcmp away
// from pointers that may be null.
bool values_differ(const LogValue& a, const LogValue& b) {
  if (a.null != b.null) return true;
  if (a.null) return false;
  // One type, one encoding: equal values encode alike.
  return a.length != b.length || (a.length != 0 && std::memcmp(a.bytes, b.bytes, a.length) != 0);
}

// A key has no NULL flag of its own in the record, so NULL and a missing value both become a zero
// byte.
void append_key_value(LogWriter* w, const LogValue& v) {
  if (v.null || v.bytes == nullptr) {
    w->log_append_u8(0);
  } else {
    append_value(w, v);
  }
}

// Column-set codes, insert form (`update` false) or update form.
void append_column_set_codes(LogWriter* w, const LogRowChange* ch, bool update) {
  const LogTable* t = ch->table;
  // Values for a table without column sets, or none for a table with them, would give a record
  // whose codes do not match the definition, so the mismatch stops here.
  if ((t->column_set_count != 0) != ch->has_set_values) {
    fatal_internal_error(CHECK_LOG_COLUMN_SET_MISMATCH, "column-set values do not match the table");
  }
  for (uint32_t e = 0; e < t->column_set_count; ++e) {
    const LogColumnSet& s = t->column_sets[e];
    uint8_t code;
    if (!update) {
      // Deletes come through this branch too: they supply no new results, and the old ones are
      // used instead. A set without a condition holds every row and never reads the array.
      const uint8_t* holds = ch->set_new_holds != nullptr ? ch->set_new_holds : ch->set_old_holds;
      code = !s.has_condition || holds[e] ? 1 : 0;
    } else if (!s.has_condition) {
      code = 1;
    } else {
      const bool n = ch->set_new_holds[e] != 0, o = ch->set_old_holds[e] != 0;
      // In the update form 1 means the row was in the set and stays, 2 that it enters, 3 that it
      // leaves and 0 that it was in neither time. A row that fails the condition before and meets
      // it after gives 2.
      code = n && o ? 1 : n ? 2 : o ? 3 : 0;
    }
    // A row that stays in the set but whose key changed needs both keys, so 1 becomes 4. For an
    // old key 10 and a new key 12 the record holds 4, 10, 12; with equal keys it holds 1 and the
    // one key.
    if (update && code == 1 && s.has_key_expression && values_differ(ch->set_old_keys[e], ch->set_new_keys[e])) {
      code = 4;
    }
    w->log_append_u8(code);
    if (!s.has_key_expression) continue;
    // The same fallback to old values as for the conditions, so that a delete logs the key of the
    // row it removes.
    const LogValue* new_keys = ch->set_new_keys != nullptr ? ch->set_new_keys : ch->set_old_keys;
    switch (code) {
      case 1:
      case 2: append_key_value(w, new_keys[e]); break;
      case 3: append_key_value(w, ch->set_old_keys[e]); break;
      case 4:
        append_key_value(w, ch->set_old_keys[e]);
        append_key_value(w, ch->set_new_keys[e]);
        break;
      default: break;
    }
  }
}

// Writes the description a reader needs to decode later row records of this table, so the column
// order, key list and column sets must agree with what the row writers above produce. Its header
// skips log_prepare_table, which is what calls this method; without that exception the two would
// call each other endlessly.
void write_table_definition(LogWriter* w, LogConnection* c, LogTable* t) {
  LogPosition at = 0;
  w->log_write_header(c, LOGREC_TABLE_DEF, t, &at);
  const uint16_t v = w->format_version();
  append_name(w, t->owner);
  append_name(w, t->name);
  w->log_append_id(t->column_slots);
  for (uint32_t i = 0; i < t->column_count; ++i) {
    const LogColumn& col = t->columns[i];
    append_name(w, col.name);
    w->log_append_u16(col.type_code);
    if (v >= 35) w->log_append_u32(col.width_unbounded ? 0x7fffffffu : col.type_width);
    w->log_append_u8(col.attributes);
  }
  // A key count of zero tells the reader that old rows come as whole row images. The test must
  // cover a table that has a key index but logs whole rows all the same.
  if (t->flags & TABLE_LOG_WHOLE_ROWS || t->row_key_index < 0) {
    w->log_append_id(0);
  } else {
    w->log_append_id(t->key_column_count);
    for (uint32_t k = 0; k < t->key_column_count; ++k) w->log_append_id(t->key_columns[k]);
  }
  // Both levels are lists ended by -1: one after the columns of each set, and one where the next
  // set id would stand. The final -1 is written even for a table without column sets.
  if (v >= 20) {
    for (uint32_t e = 0; e < t->column_set_count; ++e) {
      const LogColumnSet& s = t->column_sets[e];
      w->log_append_id(s.id);
      w->log_append_u8(s.has_condition ? 1 : 0);
      if (s.has_condition) append_value(w, s.condition);
      w->log_append_u8(s.has_key_expression ? 1 : 0);
      if (s.has_key_expression) append_value(w, s.key_expression);
      for (uint32_t k = 0; k < s.column_count; ++k) w->log_append_id(s.columns[k]);
      w->log_append_id(-1);
    }
    w->log_append_id(-1);
  }
  // Kept so that a later object stamp can point back at this record instead of repeating the
  // definition.
  t->definition_position = at;
}

// Row key choice: a usable unique index is the row key; without one, or for tables with
// column sets or the extra flag record (formats 26 and up), whole rows are logged.
void choose_row_key(LogWriter* w, LogTable* t) {
  t->flags |= TABLE_LOG_WHOLE_ROWS;
  if (t->has_unique_key) {
    t->row_key_index = 0;
    t->flags &= ~TABLE_LOG_WHOLE_ROWS;
  } else {
    t->row_key_index = -2;  // chosen: none
  }
  // This can set the flag again for a table that just got row key 0, so the index alone does not
  // tell how rows are logged; the flag does.
  if (w->format_version() >= 26 && (t->column_set_count != 0 || (t->flags & TABLE_LOG_EXTRA_FLAG_RECORD))) {
    t->flags |= TABLE_LOG_WHOLE_ROWS;
  }
}

void write_java_class_locked(LogWriter* w, LogConnection* c, uint32_t class_id, const LogValue* data,
                             LogPosition* stamp);

// Java classes installed since the last change are logged before it.
void log_pending_java_classes(LogWriter* w, LogConnection* c) {
  if (g_log_services == nullptr) {
    service_unavailable("Java classes waiting to be logged");
    return;
  }
  uint32_t ids[16];
  LogValue data[16];
  for (;;) {
    const uint32_t n = g_log_services->take_pending_java_classes(w->database(), ids, data, 16);
    for (uint32_t i = 0; i < n; ++i) write_java_class_locked(w, c, ids[i], &data[i], nullptr);
    if (n < 16) return;
  }
}

// The transaction's BEGIN before its first logged change.
void ensure_begin(LogWriter* w, LogConnection* c) {
  if (c == nullptr || (c->txn_flags & TXN_FLAG_BEGIN_WRITTEN)) return;
  // Taken before log_begin_record, so it also covers a CONNECT or USER record that goes ahead of
  // BEGIN. Checkpoints use it to find the oldest open transaction.
  c->begin_position = w->log_position_now();
  if (w->format_version() >= 20) w->log_begin_record(c, LOGREC_BEGIN, nullptr, nullptr);
  c->txn_flags |= TXN_FLAG_BEGIN_WRITTEN;
}

// The row-change preamble; answers whether the change is logged.
bool change_header(LogWriter* w, LogConnection* c, int kind, LogTable* t) {
  if (t->storage_kind == 3 || t->storage_kind == 4) {
    // Changes to these tables leave no record but still count, since a rollback to an earlier
    // point is given as a number of changes.
    if (t->creator != 0 && c != nullptr) ++c->unlogged_count;
    return false;
  }
  if (t->creator == 0 && (c == nullptr || !(c->txn_flags & TXN_FLAG_DEF_SECTION))) return false;
  // Called without definitions, so it tests the table and chooses the row key but writes no
  // record. A refused change therefore leaves no BEGIN behind. The definitions follow later, from
  // the header call at the end.
  if (!w->log_prepare_table(c, t, false)) return false;
  if (c != nullptr && c->unlogged_count != 0) {
    w->log_begin_record(c, LOGREC_UNLOGGED_COUNT, nullptr, nullptr);
    w->log_append_u32(c->unlogged_count);
    c->unlogged_count = 0;
  }
  log_pending_java_classes(w, c);
  ensure_begin(w, c);
  return w->log_begin_record(c, kind, t, nullptr) != 0;
}

// Holds the writer-busy state for a scope, so each early return of a writer leaves it again.
// Helpers named "_locked" and those in the unnamed namespaces expect the caller to hold one.
class BusySection {
 public:
  explicit BusySection(LogWriter* w) : w_(w) { w_->writer_enter(); }
  ~BusySection() { w_->writer_leave(); }
  BusySection(const BusySection&) = delete;
  BusySection& operator=(const BusySection&) = delete;

 private:
  LogWriter* w_;
};

// Notes where the log ends now, for a later flush. It is called inside the busy section, so the
// position belongs to the record just written and not to one by another connection.
void end_here(LogWriter* w, LogEnd* end) {
  end->page_number = w->current_page_number();
  end->offset = w->current_offset();
  end->base = w->base_position();
  end->set = true;
}

// The trailing bytes grew with the format: none below 26, three from 26 and four from 32. The four
// zero bytes of the user statement in log_begin_record follow the same layout and must change with
// it.
void write_statement_body(LogWriter* w, LogConnection* c, const LogValue* text, uint8_t execute, uint8_t second,
                          uint8_t third) {
  append_name(w, effective_name(c));
  append_value(w, *text);
  const uint16_t v = w->format_version();
  if (v >= 26) {
    w->log_append_u8(0);
    w->log_append_u8(execute);
    w->log_append_u8(second);
    if (v >= 32) w->log_append_u8(third);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Headers and preambles (LogWriter)

int LogWriter::log_prepare_table(LogConnection* c, LogTable* t, bool with_definitions) {
  if (!open_) return 0;
  if (t == nullptr) return 1;
  if (t->storage_kind == 3 || t->storage_kind == 4 || t->storage_kind == 6) return 0;
  // Tables with creator 0 are logged just inside a definition section, which log_write_def_section
  // opens and closes.
  if (t->creator == 0 && (c == nullptr || !(c->txn_flags & TXN_FLAG_DEF_SECTION))) return 0;
  if (t->marks_generation != marks_generation_) {
    // Marked in an earlier log or before the last full checkpoint: this log has not seen the
    // definition, and a reader starting after the renewal must find it here.
    t->flags &= ~(TABLE_LOG_DEF_SINCE_OPEN | TABLE_LOG_DEF_THIS_LOG);
    t->marks_generation = marks_generation_;
  }
  // A definition lists the row key, so a newly chosen key makes an earlier definition stale;
  // clearing the mark has it written again.
  if (t->row_key_index == -1) {
    t->flags &= ~TABLE_LOG_DEF_SINCE_OPEN;
    choose_row_key(this, t);
    if (!t->has_unique_key && t->row_count > 10) {
      if (g_log_services != nullptr) {
        g_log_services->advise_no_row_key(database_, t);
      } else {
        service_unavailable("advice on a logged table without a row key");
      }
    }
  }
  if (!with_definitions) return 1;
  // Three cases: both marks set, nothing is needed; just the first, a short stamp points back at
  // the earlier definition; neither, the full definition is written and both are set.
  if (t->flags & TABLE_LOG_DEF_SINCE_OPEN) {
    if (t->flags & TABLE_LOG_DEF_THIS_LOG) return 1;
    t->flags |= TABLE_LOG_DEF_THIS_LOG;
    if (fmt_object_stamp(format_version_)) {
      log_write_header(c, LOGREC_OBJECT_STAMP, t, nullptr);
      log_append_u16(1);
      log_append_u64(t->definition_position);
      if (fmt_object_stamp_ids(format_version_)) {
        log_append_u8(0);
        log_append_u32(static_cast<uint32_t>(t->id));
      }
    }
  } else {
    t->flags |= TABLE_LOG_DEF_SINCE_OPEN | TABLE_LOG_DEF_THIS_LOG;
    write_table_definition(this, c, t);
  }
  if (format_version_ >= 20 && (t->flags & TABLE_LOG_EXTRA_FLAG_RECORD)) {
    log_write_header(c, LOGREC_TABLE_FLAG, t, nullptr);
  }
  return 1;
}

// Writes a type byte, then the table id and connection number if they differ from the last ones
// written; flag bits say which were left out. For connection 12 and a new table 700, CONNECT
// carries 12, the definition carries 700, and the insert after them needs just its type byte. The
// two last-written ids must therefore follow the log exactly.
int LogWriter::log_write_header(LogConnection* c, int kind, LogTable* t, LogPosition* out) {
  // The definition records a table needs come first; they are headers of their own.
  if (kind != LOGREC_TABLE_DEF && kind != LOGREC_OBJECT_STAMP && kind != LOGREC_TABLE_FLAG &&
      !log_prepare_table(c, t, true)) {
    return 0;
  }
  if (!open_) return 0;
  uint8_t type = static_cast<uint8_t>(kind & LOG_TYPE_KIND_MASK);
  // A definition carries its table id even when it repeats the last one.
  const bool table_written = t != nullptr && (t->id != last_table_id || kind == LOGREC_TABLE_DEF);
  if (!table_written) type |= LOG_TYPE_NO_TABLE;
  const bool connection_written = connection_counts(c) && c->number != last_connection_id;
  if (!connection_written) type |= LOG_TYPE_NO_CONNECTION;
  // Read after any definition records have gone out, so it is the position of this record's own
  // type byte.
  if (out != nullptr) *out = log_position_now();
  log_append_u8(type);
  if (table_written) {
    log_append_id(t->id);
    last_table_id = t->id;
  }
  if (connection_written) {
    log_append_u16(c->number);
    last_connection_id = c->number;
  }
  return 1;
}

// Puts the connection's identity ahead of its record: CONNECT the first time, or the user again
// after a checkpoint cleared the mark. These preambles go through log_write_header directly, as
// coming back here would recurse before the flags are set.
int LogWriter::log_begin_record(LogConnection* c, int kind, LogTable* t, LogPosition* out) {
  if (!open_) return 0;
  if (connection_counts(c)) {
    if (!(c->log_flags & LOG_CONN_CONNECT_WRITTEN)) {
      // Forgetting the last connection makes the next header carry the number, even if this
      // connection also wrote the previous record. It relies on connection numbers being nonzero.
      last_connection_id = 0;
      log_write_header(c, LOGREC_CONNECT, nullptr, nullptr);
      append_name(this, login_name(c, kind == LOGREC_AUDIT));
      append_time_stamp(this);
      // CONNECT already names the user, so both marks are set and no USER record follows it.
      c->log_flags |= LOG_CONN_CONNECT_WRITTEN | LOG_CONN_USER_WRITTEN;
    } else if (!(c->log_flags & LOG_CONN_USER_WRITTEN)) {
      last_connection_id = 0;
      if (fmt_no_user_record(format_version_)) {
        c->log_flags |= LOG_CONN_USER_WRITTEN;
      } else if (fmt_user_as_statement(format_version_)) {
        log_write_header(c, LOGREC_STATEMENT, nullptr, nullptr);
        append_name(this, login_name(c, false));
        log_append_u8(2);
        log_append(USER_STATEMENT_TEXT, 2);
        log_append_u32(0);
        c->log_flags |= LOG_CONN_USER_WRITTEN;
      } else {
        log_write_header(c, LOGREC_USER, nullptr, nullptr);
        append_name(this, login_name(c, false));
        c->log_flags |= LOG_CONN_USER_WRITTEN;
      }
    }
  }
  return log_write_header(c, kind, t, out);
}

// ---------------------------------------------------------------------------------------
// Row changes

void log_write_insert(LogWriter* w, LogConnection* c, const LogRowChange* ch, LogPosition* end) {
  BusySection busy(w);
  if (!w->is_open() || !change_header(w, c, LOGREC_INSERT, ch->table)) return;
  append_column_set_codes(w, ch, false);
  append_row_image(w, ch->table, ch->new_values);
  if (end != nullptr) *end = w->log_end_position();
}

void log_write_insert_row(LogWriter* w, LogConnection* c, LogTable* t, const LogValue* values) {
  // Without the column-set codes a reader could not tell where the row image of a table with
  // column sets begins: that table's inserts take the descriptor form.
  if (t->column_set_count != 0) {
    fatal_internal_error(CHECK_LOG_COLUMN_SET_MISMATCH, "row insert without the table's column-set values");
  }
  BusySection busy(w);
  if (!w->is_open() || !change_header(w, c, LOGREC_INSERT, t)) return;
  append_row_image(w, t, values);
}

void log_write_update(LogWriter* w, LogConnection* c, const LogRowChange* ch, LogPosition* end) {
  // An update that changed no column changes nothing to replay, and its record would end
  // without the last-entry mark a reader needs to find the next record: none is written.
  bool changed = false;
  for (uint32_t i = 0; i < ch->table->column_count && !changed; ++i) {
    changed = (ch->new_values[i].flags & LOG_VALUE_CHANGED) != 0;
  }
  if (!changed) return;
  BusySection busy(w);
  const int kind = (ch->flags & LOG_CHANGE_FLAGGED) ? LOGREC_UPDATE_FLAGGED : LOGREC_UPDATE;
  if (!w->is_open() || !change_header(w, c, kind, ch->table)) return;
  append_column_set_codes(w, ch, true);
  // The row is found by its old key, since the update may change the key columns themselves; the
  // new values follow as column entries.
  append_key_image(w, ch->table, ch->old_values);
  append_column_entries(w, ch->table, ch->new_values);
  if (end != nullptr) *end = w->log_end_position();
}

void log_write_delete(LogWriter* w, LogConnection* c, const LogRowChange* ch, LogPosition* end) {
  BusySection busy(w);
  if (!w->is_open() || !change_header(w, c, LOGREC_DELETE, ch->table)) return;
  // A delete uses the insert form of the codes. The caller leaves the new results and keys null,
  // so that append_column_set_codes takes the old ones.
  append_column_set_codes(w, ch, false);
  append_key_image(w, ch->table, ch->old_values);
  if (end != nullptr) *end = w->log_end_position();
}

void log_count_unlogged_change(LogWriter* w, LogConnection* c, const LogTable* t) {
  if (c == nullptr || t->creator == 0) return;
  // Under the writer-busy section, as a checkpoint writes and clears the count.
  BusySection busy(w);
  ++c->unlogged_count;
}

void log_write_row_reference(LogWriter* w, LogConnection* c, const LogRowChange* ch) {
  BusySection busy(w);
  if (!w->is_open() || w->format_version() < 34) return;
  // Written without the connection preamble.
  if (!w->log_write_header(c, LOGREC_ROW_REFERENCE, ch->table, nullptr)) return;
  // The update form of the codes reads both old and new results for sets with a condition, and
  // both keys where the row stays in a set, so the caller must supply both sides.
  append_column_set_codes(w, ch, true);
  append_key_image(w, ch->table, ch->old_values);
}

// ---------------------------------------------------------------------------------------
// Statements and transaction ends

void log_write_statement(LogWriter* w, LogConnection* c, const LogValue* text, uint8_t execute, uint8_t second,
                         uint8_t third, LogEnd* end) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_STATEMENT, nullptr, nullptr)) return;
  write_statement_body(w, c, text, execute, second, third);
  if (end != nullptr) end_here(w, end);
}

void log_write_def_statement(LogWriter* w, LogConnection* c, const LogValue* text, uint8_t execute, uint8_t second,
                             uint8_t third) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_DEF_STATEMENT, nullptr, nullptr)) return;
  write_statement_body(w, c, text, execute, second, third);
}

// The pending count covers the newest changes, because change_header writes and clears it before
// each logged change. It is used up first: with 3 pending and 5 undone, 2 go into the record; with
// 3 pending and 2 undone, 1 stays pending and nothing is written.
void log_write_rollback_to(LogWriter* w, LogConnection* c, uint32_t undone) {
  if (c->unlogged_count >= undone) {
    c->unlogged_count -= undone;
    return;
  }
  BusySection busy(w);
  const uint32_t logged = undone - c->unlogged_count;
  c->unlogged_count = 0;
  if (!w->log_begin_record(c, LOGREC_ROLLBACK_TO, nullptr, nullptr)) return;
  w->log_append_u32(logged);
}

namespace {

// Called after the commit or rollback record is complete, so that the position taken below lies
// behind it.
void after_transaction_end(LogWriter* w, LogConnection* c) {
  c->unlogged_count = 0;
  c->txn_flags &= ~TXN_FLAG_BEGIN_WRITTEN;
  if (c->txn_flags & TXN_FLAG_OPEN_ACROSS_RESTART) {
    c->txn_flags &= ~TXN_FLAG_OPEN_ACROSS_RESTART;
    // When the last transaction that was open across the restart has ended, the log position is
    // noted. The flag is cleared first, so each transaction is counted down once.
    if (--w->restart_open_transactions == 0) w->restart_marked_position = w->log_position_now();
  }
}

void write_conn_mode_after_end(LogWriter* w, LogConnection* c) {
  if (!(c->txn_flags & TXN_FLAG_CONN_MODE)) return;
  if (!w->log_begin_record(c, LOGREC_CONN_MODE, nullptr, nullptr)) return;
  w->log_append_id(-1);
  w->log_append_u8(0);
}

}  // namespace

void log_write_commit(LogWriter* w, LogConnection* c, const LogName* name, LogEnd* end) {
  // The BEGIN flag is the sign that the transaction logged something; without it there is nothing
  // to commit in the log.
  if (end == nullptr || !(c->txn_flags & TXN_FLAG_BEGIN_WRITTEN)) return;
  BusySection busy(w);
  if (name != nullptr) {
    if (!w->log_begin_record(c, LOGREC_COMMIT_NAMED, nullptr, nullptr)) return;
    append_counted(w, name->text, name->length);
  } else if (!w->log_begin_record(c, LOGREC_COMMIT, nullptr, nullptr)) {
    return;
  }
  after_transaction_end(w, c);
  // Taken before the connection-mode record, so a commit waits for its own record to reach disk
  // and not for the one after it.
  end_here(w, end);
  write_conn_mode_after_end(w, c);
}

void log_write_commit_named(LogWriter* w, LogConnection* c, const LogName* name) {
  // A local end is passed because log_write_commit writes nothing when given a null one. The
  // position is then dropped, so this path offers the caller nothing to flush to.
  LogEnd end;
  log_write_commit(w, c, name, &end);
}

void log_write_rollback(LogWriter* w, LogConnection* c) {
  if (!(c->txn_flags & TXN_FLAG_BEGIN_WRITTEN)) return;
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_ROLLBACK, nullptr, nullptr)) return;
  after_transaction_end(w, c);
  write_conn_mode_after_end(w, c);
}

// The second half of a commit, run after the busy section has been left. An end that was never set
// means no commit record was written, and there is nothing to flush.
void log_commit_flush(LogWriter* w, LogConnection* c, const LogEnd& end) {
  if (!end.set) return;
  w->log_flush_if_current(end.page_number, end.offset, end.base, c != nullptr && c->delayed_commit != 0);
}

void log_write_disconnect(LogWriter* w, LogConnection* c) {
  // A connection that never logged anything has no CONNECT to close. A null connection is let
  // through and gives a record without a number.
  if (c != nullptr && !(c->log_flags & LOG_CONN_CONNECT_WRITTEN)) return;
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_DISCONNECT, nullptr, nullptr)) return;
  append_time_stamp(w);
  // Both marks are cleared, so anything this connection logs later starts with a new CONNECT.
  if (c != nullptr) c->log_flags &= ~(LOG_CONN_CONNECT_WRITTEN | LOG_CONN_USER_WRITTEN);
}

void log_write_log_start(LogWriter* w) {
  BusySection busy(w);
  // Uses the bare header with no connection, so no CONNECT or USER record can come before this
  // one.
  if (!w->log_write_header(nullptr, LOGREC_LOG_START, nullptr, nullptr)) return;
  append_time_stamp(w);
}

void log_write_restart_open(LogWriter* w) {
  BusySection busy(w);
  if (!w->log_write_header(nullptr, LOGREC_RESTART_OPEN, nullptr, nullptr)) return;
  append_time_stamp(w);
}

void log_write_shutdown(LogWriter* w, LogConnection* c) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_SHUTDOWN, nullptr, nullptr)) return;
  append_time_stamp(w);
}

// Repeats who owns a transaction and where it began. The position is the one ensure_begin stored,
// so it has meaning just for a connection that has written its BEGIN.
void log_write_open_transaction(LogWriter* w, LogConnection* c) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_OPEN_TRANSACTION, nullptr, nullptr)) return;
  append_name(w, login_name(c, false));
  w->log_append_u64(c->begin_position);
}

// Writes pending counts and, for a full checkpoint, the CHECKPOINT record, then flushes. It
// returns the oldest position still needed by an open transaction, or 0 if the log is closed. A
// partial one keeps the table marks and writes no CHECKPOINT record.
LogPosition log_write_checkpoint(LogWriter* w, LogConnection* c, LogConnection* const* clients, uint32_t count,
                                 bool full) {
  LogEnd end;
  LogPosition oldest;
  {
    BusySection busy(w);
    if (!w->is_open()) return 0;
    // Definitions are written again after a full checkpoint: recovery reads from here.
    if (full) w->log_clear_table_marks();
    oldest = w->log_position_now();
    for (uint32_t i = 0; i < count; ++i) {
      LogConnection* k = clients[i];
      if (k->unlogged_count != 0 && w->log_begin_record(k, LOGREC_UNLOGGED_COUNT, nullptr, nullptr)) {
        w->log_append_u32(k->unlogged_count);
        k->unlogged_count = 0;
      }
      // The starting value is the current end of the log, which is the answer if no transaction is
      // open. With the end at 9000 and transactions begun at 7200 and 8100, the result is 7200.
      if ((k->txn_flags & TXN_FLAG_BEGIN_WRITTEN) && k->begin_position < oldest) oldest = k->begin_position;
    }
    if (full && w->format_version() >= 7) {
      LogPosition at = 0;
      if (w->log_begin_record(c, LOGREC_CHECKPOINT, nullptr, &at)) {
        append_time_stamp(w);
        if (fmt_checkpoint_positions(w->format_version())) {
          // Each checkpoint stores the position of the one before it, forming a chain backwards.
          // So last_checkpoint must be replaced after this append and not before.
          w->log_append_u64(w->last_checkpoint);
          w->log_append_u64(oldest);
        }
        w->last_checkpoint = at;
      }
    }
    // The next record of each client repeats its user, so a reader starting at this checkpoint
    // learns who the client is without its earlier CONNECT.
    for (uint32_t i = 0; i < count; ++i) clients[i]->log_flags &= ~LOG_CONN_USER_WRITTEN;
    end_here(w, &end);
  }
  // The inner scope has ended, so the busy section is not held during the flush; it is taken again
  // for the shared fields below.
  w->log_flush_to(end.page_number, end.offset, true, false);
  BusySection busy(w);
  // Records after the checkpoint carry their ids again: a reader may start here.
  w->last_table_id = 0;
  w->last_connection_id = 0;
  if (full && fmt_checkpoint_positions(w->format_version())) {
    // The next CHECKPOINT finds this one's position in the header, also after a restart.
    w->log_store_header(true);
  }
  return oldest;
}

// ---------------------------------------------------------------------------------------
// Header-only and one-value records

void log_write_simple(LogWriter* w, LogConnection* c, LogRecordKind kind) {
  BusySection busy(w);
  w->log_begin_record(c, kind, nullptr, nullptr);
}

void log_write_section(LogWriter* w, LogConnection* c, bool begin) {
  log_write_simple(w, c, begin ? LOGREC_SECTION_BEGIN : LOGREC_SECTION_END);
}

void log_write_proc_mark(LogWriter* w, LogConnection* c) { log_write_simple(w, c, LOGREC_PROC_MARK); }

void log_write_dtc_forget(LogWriter* w, LogConnection* c) { log_write_simple(w, c, LOGREC_DTC_FORGET); }

bool log_write_dtc_end(LogWriter* w, LogConnection* c) {
  BusySection busy(w);
  return w->log_begin_record(c, LOGREC_DTC_END, nullptr, nullptr) != 0;
}

void log_write_unlogged_count(LogWriter* w, LogConnection* c) {
  if (c->unlogged_count == 0) return;
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_UNLOGGED_COUNT, nullptr, nullptr)) return;
  w->log_append_u32(c->unlogged_count);
  c->unlogged_count = 0;
}

void log_write_txn_mark(LogWriter* w, LogConnection* c, int64_t value) {
  BusySection busy(w);
  // Tested before ensure_begin, which would set the BEGIN flag even with a closed log that takes
  // no record.
  if (!w->is_open()) return;
  ensure_begin(w, c);
  if (!w->log_begin_record(c, LOGREC_TXN_MARK, nullptr, nullptr)) return;
  w->log_append_id(value);
}

void log_write_mark(LogWriter* w, LogConnection* c, int64_t value) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_MARK, nullptr, nullptr)) return;
  w->log_append_id(value);
}

void log_write_def_section(LogWriter* w, LogConnection* c, bool begin) {
  BusySection busy(w);
  if (begin) {
    if (!w->log_begin_record(c, LOGREC_DEF_SECTION_BEGIN, nullptr, nullptr)) return;
    // Set after the record is written, so changes to creator-0 tables are not let through unless
    // the log shows the section they belong to.
    c->txn_flags |= TXN_FLAG_DEF_SECTION;
  } else {
    // An end without a begin writes nothing. Otherwise the flag is cleared even if the record
    // could not be written, so the section does not stay open.
    if (!(c->txn_flags & TXN_FLAG_DEF_SECTION)) return;
    w->log_begin_record(c, LOGREC_DEF_SECTION_END, nullptr, nullptr);
    c->txn_flags &= ~TXN_FLAG_DEF_SECTION;
  }
}

void log_write_conn_mode(LogWriter* w, LogConnection* c, uint8_t flag_byte, int64_t id) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_CONN_MODE, nullptr, nullptr)) return;
  w->log_append_id(id);
  w->log_append_u8(flag_byte);
}

// ---------------------------------------------------------------------------------------
// Procedures, definitions, Java

namespace {

// Definition and call both take the id from here, so they agree on its width, two or four bytes,
// within one log.
void append_proc_id(LogWriter* w, int32_t id) {
  if (w->capabilities() & LOG_CAP_WIDE_PROC_IDS) {
    w->log_append_u32(static_cast<uint32_t>(id));
  } else {
    w->log_append_u16(static_cast<uint16_t>(id));
  }
}

void write_proc_def_locked(LogWriter* w, LogConnection* c, LogProcedure* p) {
  LogPosition at = 0;
  if (!w->log_begin_record(c, LOGREC_PROC_DEF, nullptr, &at)) return;
  append_proc_id(w, p->id);
  append_name(w, p->owner);
  append_name(w, p->name);
  // The count is of the parameters written: a reader cannot tell how many were skipped, so
  // skipped parameters are left out of the count and of every call's values alike.
  uint16_t written = 0;
  for (uint16_t i = 0; i < p->parameter_count; ++i) written = static_cast<uint16_t>(written + !p->parameters[i].skipped);
  w->log_append_u16(written);
  for (uint16_t i = 0; i < p->parameter_count; ++i) {
    if (p->parameters[i].skipped) continue;
    append_name(w, p->parameters[i].name);
    w->log_append_u16(p->parameters[i].type_code);
  }
  // These three record that the definition is in the log and under which generation. A full
  // checkpoint renews the generation, after which the next call writes the definition again.
  p->stamp = at;
  p->logged = true;
  p->marks_generation = w->marks_generation();
}

}  // namespace

void log_write_proc_def(LogWriter* w, LogConnection* c, LogProcedure* p) {
  BusySection busy(w);
  write_proc_def_locked(w, c, p);
}

void log_write_proc_call(LogWriter* w, LogConnection* c, LogProcedure* p, const LogValue* values) {
  BusySection busy(w);
  if (!w->is_open() || w->format_version() < 20) return;
  // Definitions go ahead of the BEGIN and the call, so a reader knows the parameters before the
  // first values arrive.
  if (!p->logged || p->marks_generation != w->marks_generation()) write_proc_def_locked(w, c, p);
  ensure_begin(w, c);
  if (!w->log_begin_record(c, LOGREC_PROC_CALL, nullptr, nullptr)) return;
  append_proc_id(w, p->id);
  // The values array has an entry for every parameter, skipped ones included, but those get
  // neither a bit nor a value. With the second of three skipped and the third NULL, the bits are 1
  // and 0 and the byte is 0x80.
  PresenceBits present(w);
  for (uint16_t i = 0; i < p->parameter_count; ++i) {
    if (!p->parameters[i].skipped) present.add(!values[i].null);
  }
  present.finish();
  for (uint16_t i = 0; i < p->parameter_count; ++i) {
    if (!p->parameters[i].skipped && !values[i].null) append_value(w, values[i]);
  }
}

void log_write_named_user_list(LogWriter* w, LogConnection* c, int64_t id, const LogValue* name_expression,
                               uint8_t flags, char kind_letter, const int64_t* user_ids, uint32_t user_count) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_NAMED_USER_LIST, nullptr, nullptr)) return;
  w->log_append_id(id);
  if (name_expression != nullptr) {
    append_value(w, *name_expression);
  } else {
    w->log_append_u8(0);
  }
  // Just the lowest flag bit is used. Letters R and T put it in both bytes, S in the first one,
  // and other letters leave both zero.
  uint8_t a = 0, b = 0;
  switch (kind_letter) {
    case 'R':
    case 'T': a = b = flags & 1; break;
    case 'S': a = flags & 1; break;
    default: break;
  }
  w->log_append_u8(a);
  w->log_append_u8(b);
  for (uint32_t i = 0; i < user_count; ++i) w->log_append_id(user_ids[i]);
  // The list has no count; -1 ends it, so it must not occur among the user ids.
  w->log_append_id(-1);
}

void log_write_id_expression(LogWriter* w, LogConnection* c, int64_t id, const LogValue* expression) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_ID_EXPRESSION, nullptr, nullptr)) return;
  w->log_append_id(id);
  if (expression != nullptr) {
    append_value(w, *expression);
  } else {
    w->log_append_u8(0);
  }
}

void log_write_id_range(LogWriter* w, LogConnection* c, int64_t id, uint8_t mode, uint64_t a, uint64_t b,
                        const LogValue* statement) {
  // This path returns before the busy section below is entered, as log_write_statement enters its
  // own. The statement must not be null for these formats, because its body is read directly.
  if (w->format_version() < 33) {
    // Older formats replay the statement itself.
    log_write_statement(w, c, statement, 1, 0, 1);
    return;
  }
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_ID_RANGE, nullptr, nullptr)) return;
  w->log_append_id(id);
  // A value of all ones means absent. It is left out, and a bit in the mode byte tells the reader
  // so.
  const bool has_a = a != ~0ull, has_b = b != ~0ull;
  // The mode sits in the upper four bits, so it must be at most 15. Mode 2 with a present and b
  // absent gives 0x24, followed by a alone.
  w->log_append_u8(static_cast<uint8_t>(mode << 4 | (has_a ? 4 : 0) | (has_b ? 1 : 0)));
  if (has_a) w->log_append_u64(a);
  if (has_b) w->log_append_u64(b);
}

namespace {

// The caller holds the busy section: log_write_java_class enters one itself, while
// log_pending_java_classes runs inside that of a row change. A non-null stamp receives the
// record's position.
void write_java_class_locked(LogWriter* w, LogConnection* c, uint32_t class_id, const LogValue* data,
                             LogPosition* stamp) {
  if (!w->log_begin_record(c, LOGREC_JAVA_CLASS, nullptr, stamp)) return;
  w->log_append_u32(class_id);
  append_value(w, *data);
}

}  // namespace

void log_write_java_class(LogWriter* w, LogConnection* c, uint32_t class_id, const LogValue* data, LogPosition* stamp) {
  BusySection busy(w);
  write_java_class_locked(w, c, class_id, data, stamp);
}

void log_write_java_install(LogWriter* w, LogConnection* c, const LogName* name, const LogValue* data, uint8_t flag) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_JAVA_INSTALL, nullptr, nullptr)) return;
  append_name(w, login_name(c, false));
  if (name != nullptr) {
    // The name goes out with a plain length byte, unlike the user name before it, which carries
    // the quoted mark.
    append_counted(w, name->text, name->length);
  } else {
    w->log_append_u8(0);
  }
  append_value(w, *data);
  w->log_append_u8(flag);
}

void log_write_object_stamp(LogWriter* w, LogConnection* c, uint8_t object_kind, uint32_t object_id, uint64_t stamp) {
  BusySection busy(w);
  if (!w->is_open() || !fmt_object_stamp(w->format_version())) return;
  if (!w->log_begin_record(c, LOGREC_OBJECT_STAMP, nullptr, nullptr)) return;
  // The same body as the stamp in log_prepare_table, which writes kind 0 and the table's id; the
  // two must stay alike. Here the header names no table.
  w->log_append_u16(1);
  w->log_append_u64(stamp);
  if (fmt_object_stamp_ids(w->format_version())) {
    w->log_append_u8(object_kind);
    w->log_append_u32(object_id);
  }
}

// ---------------------------------------------------------------------------------------
// Audit, distributed transactions, notes

namespace {

// Texts here have a two-byte length, against one byte in append_counted. A missing text becomes
// length 0, so the field is present all the same.
void append_long_text(LogWriter* w, const LogLongText* t) {
  if (t == nullptr || t->text == nullptr) {
    w->log_append_u16(0);
    return;
  }
  w->log_append_u16(t->length);
  w->log_append(t->text, t->length);
}

}  // namespace

void log_write_audit(LogWriter* w, LogConnection* c, uint16_t subtype, uint8_t byte_value, const LogLongText* texts,
                     uint32_t text_count) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_AUDIT, nullptr, nullptr)) return;
  PlatLocalTime now{};
  plat_local_time(&now);
  w->log_append_u16(static_cast<uint16_t>(now.year));
  w->log_append_u8(static_cast<uint8_t>(now.month));
  w->log_append_u8(static_cast<uint8_t>(now.day));
  w->log_append_u8(static_cast<uint8_t>(now.hour));
  w->log_append_u8(static_cast<uint8_t>(now.minute));
  // A leap second may be reported as 60, and is written as 59.
  w->log_append_u8(static_cast<uint8_t>(now.second > 59 ? 59 : now.second));
  // Milliseconds are scaled to microseconds: 250 goes out as 250000.
  w->log_append_u32(static_cast<uint32_t>(now.millisecond) * 1000);
  w->log_append_u16(subtype);
  // Gives null for a text the caller did not pass, which append_long_text turns into an empty one.
  // So the number of fields depends on the subtype and not on text_count.
  auto text = [&](uint32_t i) { return i < text_count ? &texts[i] : nullptr; };
  switch (subtype) {
    case 0:
    case 2:
    case 3:
    case 8: append_long_text(w, text(0)); break;
    case 1:
    case 4: w->log_append_u8(byte_value); break;
    case 5:
    case 7:
      w->log_append_u8(byte_value);
      for (uint32_t i = 0; i < 3; ++i) append_long_text(w, text(i));
      break;
    case 6:
    case 9:
      w->log_append_u8(byte_value);
      append_long_text(w, text(0));
      break;
    // Other subtypes end after the time and the subtype number, and the byte value and texts are
    // dropped.
    default: break;
  }
}

LogEnd log_write_dtc_prepare(LogWriter* w, LogConnection* c, uint16_t format, const uint8_t* xid, uint32_t length) {
  LogEnd end;
  BusySection busy(w);
  // If nothing was written, the caller gets the end as constructed, with no position filled in.
  if (!w->log_begin_record(c, LOGREC_DTC_PREPARE, nullptr, nullptr)) return end;
  w->log_append_u16(format);
  w->log_append_u32(length);
  w->log_append_bytes(xid, length);
  end_here(w, &end);
  return end;
}

void log_write_note(LogWriter* w, LogConnection* c, uint8_t subtype, const LogName* texts, uint32_t text_count,
                    uint32_t number) {
  BusySection busy(w);
  if (!w->log_begin_record(c, LOGREC_NOTE, nullptr, nullptr)) return;
  w->log_append_u8(subtype);
  auto counted = [&](uint32_t i) {
    if (i < text_count) {
      append_counted(w, texts[i].text, texts[i].length);
    } else {
      w->log_append_u8(0);
    }
  };
  // Subtype 0 holds three texts and the number, subtype 1 a single text, and others nothing
  // further. Texts the caller did not pass are written as a zero length, which keeps the layout
  // fixed.
  if (subtype == 0) {
    counted(0);
    counted(1);
    counted(2);
    w->log_append_u32(number);
  } else if (subtype == 1) {
    counted(0);
  }
}
