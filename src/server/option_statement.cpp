// SET OPTION and option queries of the current connection.
#include "server/option_statement.h"
#include "server/server.h"
#include "runtime/connection_flags.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "catalog/database_dictionary.h"
#include "catalog/database_header.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/option_settings.h"
#include "catalog/user_directory.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "server/connection.h"
#include "values/client_channel.h"
#include "txn/log_writer.h"

// ---- The "not available" answers --------------------------------------------------------

bool OptionStatementServices::conn_is_dba() {
  service_unavailable("auth_conn_is_dba");
  return false;
}
bool OptionStatementServices::is_user_or_dba(uint32_t) {
  service_unavailable("auth_is_user_or_dba");
  return false;
}
int64_t OptionStatementServices::user_id_by_name(const char*) {
  service_unavailable("auth_user_id_by_name");
  return -1;
}
uint32_t OptionStatementServices::user_kind(uint32_t) {
  service_unavailable("auth_user_kind");
  return 0;
}
int64_t OptionStatementServices::current_user_id() {
  service_unavailable("auth_current_user_id");
  return -1;
}
bool OptionStatementServices::begin_definition() {
  service_unavailable("stmt_begin_definition");
  return false;
}
void OptionStatementServices::end_definition(bool) { service_unavailable("stmt_end_definition"); }
void OptionStatementServices::audit_kind1(uint32_t) { service_unavailable("audit_kind1"); }
void OptionStatementServices::audit_kind2(const char*) { service_unavailable("audit_kind2"); }
void OptionStatementServices::audit_kind4(uint32_t) { service_unavailable("audit_kind4"); }

void OptionChannelNotices::date_time_as_string(Connection*, bool) { service_unavailable("channel_date_time_as_string"); }
void OptionChannelNotices::empty_string_is_null(Connection*, bool) { service_unavailable("channel_empty_string_is_null"); }
void OptionChannelNotices::client_library_label(Connection*, const char*) {
  service_unavailable("channel_client_library_label");
}

namespace {

OptionStatementServices g_unavailable_services;
OptionChannelNotices g_unavailable_notices;
OptionStatementServices* g_option_statement_services = &g_unavailable_services;
OptionChannelNotices* g_notices = &g_unavailable_notices;

// The wire kinds of a value sent with the request, and the longest text taken from it.
constexpr int kWireNull = 101;
constexpr int kWireText = 107;
constexpr uint32_t kWireTextLimit = 251;
// Bit 7 of the task's flags word (privileged, internal work) keeps auditing quiet.
bool task_audits(const TaskContext* task) { return task == nullptr || (task->flags & TASK_FLAG_PRIVILEGED) == 0; }
// The header flag that records auditing.
constexpr uint32_t kHeaderFlagAudit = 0x200;

struct Target {
  uint32_t user_id = 0;
  bool is_public = false;
  bool is_current = false;
};

// Resolves the target user of a statement: the current user for no name.
bool resolve_user(const char* user_name, int64_t current, Target* t) {
  int64_t id = current;
  if (user_name != nullptr) {
    id = g_option_statement_services->user_id_by_name(user_name);
    if (id < 0) {
      if (!err_pending()) err_raise1(ERR_QUALIFIER_NOT_FOUND, user_name);
      return false;
    }
  }
  if (id < 0) {
    if (!err_pending()) err_raise(ERR_NO_CONNECTION);
    return false;
  }
  t->user_id = static_cast<uint32_t>(id);
  t->is_public = t->user_id == OPT_PUBLIC_USER_ID;
  t->is_current = id == current;
  return true;
}

// The descriptor rules (step 4): false with the error raised.
bool descriptor_allows(const OptionDescriptor* d, const Target& t, bool temporary, Database* db, int n) {
  if (d == nullptr) return true;
  if ((d->flags & OPTFLAG_PUBLIC_ONLY) != 0 && !t.is_public) {
    err_raise1(ERR_OPTION_PUBLIC_ONLY, d->name);
    return false;
  }
  if ((d->flags & OPTFLAG_NEEDS_DBA) != 0 && !g_option_statement_services->conn_is_dba()) {
    if (!err_pending()) err_raise1(ERR_OPTION_NEEDS_DBA, d->name);
    return false;
  }
  if ((d->flags & OPTFLAG_OWN_RULES) != 0) {
    const uint32_t run = db->run_flags.load(std::memory_order_relaxed);
    if (!temporary && !t.is_public && (run & (DBRUN_READONLY_MODE | DBRUN_MODE3)) == 0) {
      err_raise1(ERR_OPTION_NOT_FOR_USER, d->name);
      return false;
    }
    // The capture tables are enabled by writing the file header: any start that may write
    // the file takes it (the tables exist in every new file; a normal start is where capture
    // runs, so refusing it there would leave capture out of reach). A read-only start
    // refuses it with an error, never with the "unknown option" warning, which a client
    // would read as success.
    if (n == bopt_number(BOPT_CAPTURE_TABLES) &&
        ((run & DBRUN_READONLY_MODE) != 0 || (db->start_flags & DBSTART_READ_ONLY) != 0)) {
      err_raise(ERR_DATABASE_READ_ONLY);
      return false;
    }
  }
  return true;
}

bool text_is_on(const OptionSettingValue& v) {
  return !v.is_null && v.text != nullptr && strcasecmp(v.text, OPT_SPECIAL_ON_TEXT) == 0;
}

// Follow-ups of the special options (only for a PUBLIC setting: A and E act on the whole
// database, and B to D on the connection that changed its own value).
void run_follow_ups(int n, const OptionSettingValue& value, Connection* connection, Database* db, TaskContext* task) {
  if (n == bopt_number(BOPT_AUDITING)) {
    LogWriter* log = db_log_writer(db);
    if (log == nullptr || !db_log_format_audits(log->format_version())) return;
    const bool on = text_is_on(value);
    if (!task_audits(task)) return;
    const bool was = (db->run_flags.load(std::memory_order_relaxed) & DBRUN_AUDIT) != 0;
    if (on) {
      db->run_flags.fetch_or(DBRUN_AUDIT, std::memory_order_relaxed);
      db->header.header_flags |= kHeaderFlagAudit;
    } else {
      db->run_flags.fetch_and(~DBRUN_AUDIT, std::memory_order_relaxed);
      db->header.header_flags &= ~kHeaderFlagAudit;
    }
    if (was != on) g_option_statement_services->audit_kind1(on ? 1 : 0);
    // The file header's copy of the flag: the dictionary's header word, which the storage
    // provider writes with the header.
    DbDictionary* dict = db_dictionary(db);
    if (dict != nullptr) {
      if (on) dict->header_flags |= kHeaderFlagAudit;
      else dict->header_flags &= ~kHeaderFlagAudit;
    }
  } else if (n == bopt_number(BOPT_CAPTURE_TABLES)) {
    // Written to the header (and seen by the option rules at once); a header that cannot
    // be written fails the statement rather than leaving 'On' answered with no tables.
    // Inside the exclusive section: the database's other tasks read the capability word.
    if (text_is_on(value)) {
      (void)sched_enter_engine(task, 0, 0);
      const bool enabled = db_enable_capability_400(db);
      (void)sched_leave_engine(task);
      if (!enabled && !err_pending()) err_raise(ERR_DATABASE_READ_ONLY);
    }
  } else if (connection != nullptr && connection->client_channel != nullptr) {
    OptionSet* set = connection->options;
    if (n == bopt_number(BOPT_RETURN_DATE_TIME_AS_STRING)) {
      g_notices->date_time_as_string(connection, dbopt_set_value_word(set, n) == 1);
    } else if (n == bopt_number(BOPT_EMPTY_STRING_IS_NULL)) {
      // Passed on as the login passes it (conn_send_null_option's conditions).
      if ((connection->flags & CONN_FLAG_CHANNEL_CAPABILITY_4) != 0 &&
          (srv_default_server()->diagnostic_classes.load(std::memory_order_relaxed) &
           SRV_DIAGNOSTIC_CLASS_NULL_OPTION) != 0) {
        g_notices->empty_string_is_null(connection, dbopt_set_value_word(set, n) == 0);
      }
    } else if (n == bopt_number(BOPT_CLIENT_LIBRARY_LABEL)) {
      char text[OPT_TEXT_VALUE_MAX + 1];
      dbopt_set_value_text(set, n, text, sizeof text);
      g_notices->client_library_label(connection, text[0] != '\0' ? text : nullptr);
    }
  }
}

// Steps 5, 8 and 9: the stored row of a permanent setting. False with the error recorded.
bool store_setting(Database* db, const Target& t, const char* option_name, int n, const OptionSettingValue& value,
                   TaskContext* task) {
  if (value.is_null) {
    if (t.is_public) {
      const int rows = dbopt_setting_count(db, option_name);
      if (rows < 0) return false;
      if (rows != 1) {
        err_raise1(ERR_OPTION_NO_PUBLIC_SETTING, option_name);
        return false;
      }
    }
    return dbopt_setting_store(db, t.user_id, option_name, nullptr);
  }
  if (!dbopt_setting_store(db, t.user_id, option_name, value.text)) return false;
  if (n == OPTION_NUMBER_NONE && t.is_public && (task == nullptr || (task->flags & TASK_FLAG_PRIVILEGED) == 0))
    err_raise1(ERR_OPTION_UNKNOWN, option_name);
  return true;
}

bool set_option_core(Connection* connection, uint16_t flag, bool temporary, const char* user_name,
                     const char* option_name, const OptionSettingValue& value, bool* audited) {
  TaskContext* task = thr_current_task();
  Database* db = connection != nullptr ? connection->database : nullptr;
  if (db == nullptr || option_name == nullptr) {
    err_raise(ERR_NO_CONNECTION);
    return false;
  }
  Target t;
  if (!resolve_user(user_name, g_option_statement_services->current_user_id(), &t)) return false;
  if (temporary && !t.is_current && !t.is_public && g_option_statement_services->user_kind(t.user_id) != 2) {
    if (!err_pending()) err_raise1(ERR_OPTION_TEMPORARY_FOR_OTHER, option_name);
    return false;
  }
  // Step 1.
  const OptionDescriptor* d = nullptr;
  const int n = dbopt_find_option(db, option_name, &d);
  const char* stored_name = d != nullptr ? d->name : option_name;
  if (t.is_public && (db->run_flags.load(std::memory_order_relaxed) & DBRUN_AUDIT) != 0 && task_audits(task)) {
    g_option_statement_services->audit_kind2(stored_name);
    *audited = true;
  }
  // Step 2.
  if ((!temporary || t.is_public) && !g_option_statement_services->is_user_or_dba(t.user_id)) {
    if (!err_pending()) err_raise_message(8314, stored_name);
    return false;
  }
  // Step 3: only an internal PUBLIC setting may make the first row of an option.
  if (!(t.is_public && flag == 0)) {
    std::string ignored;
    const int r = dbopt_setting_find(db, OPT_PUBLIC_USER_ID, stored_name, &ignored);
    if (r < 0) return false;
    if (r == 0) {
      err_raise1(ERR_OPTION_NO_PUBLIC_SETTING, stored_name);
      return false;
    }
  }
  // Step 4.
  if (!descriptor_allows(d, t, temporary, db, n)) return false;
  if (n == OPTION_NUMBER_NONE && temporary) {
    err_raise1(ERR_OPTION_UNKNOWN, stored_name);
    return false;
  }
  // Step 8.
  uint64_t parsed = 0;
  if (!value.is_null && d != nullptr) {
    if (!dbopt_parse_setting(db, n, d, &parsed, value.text, OPT_PARSE_SET)) {
      if (!err_pending()) err_raise1(ERR_OPTION_BAD_VALUE, stored_name);
      else err_set1(ERR_OPTION_BAD_VALUE, stored_name);
      return false;
    }
  }
  // Step 9: the stored row, in a definition statement inside the exclusive section.
  if (!temporary) {
    if (!g_option_statement_services->begin_definition()) {
      dbopt_drop_value(d, parsed);
      return false;
    }
    (void)sched_enter_engine(task, 0, 0);
    const bool stored = store_setting(db, t, stored_name, n, value, task);
    (void)sched_leave_engine(task);
    g_option_statement_services->end_definition(stored && !err_pending());
    if (!stored || err_pending()) {
      dbopt_drop_value(d, parsed);
      return false;
    }
    // A user's listed record keeps the option set its logins share, built from the stored
    // settings: drop it so that the next login reads the changed row. (A PUBLIC setting
    // replaces the database's set, which rebuilds every user's at the next lookup.)
    if (!t.is_public) {
      if (CatalogUser* user = db_find_user(db, t.user_id); user != nullptr) {
        user_drop_cached_options(user);
        user_release(user);
      }
    }
  }
  // Step 10: the new value applied.
  if (d != nullptr && n != OPTION_NUMBER_NONE) {
    uint64_t applied = parsed;
    bool fallback = false;
    // A temporary setting removed from the current user: the user's own stored setting
    // applies again when there is one, PUBLIC's otherwise.
    bool own_stored = false;
    if (value.is_null && temporary && t.is_current && !t.is_public) {
      std::string stored;
      const int r = dbopt_setting_find(db, t.user_id, stored_name, &stored);
      if (r < 0) return false;
      if (r > 0) {
        // A stored setting that no longer validates is skipped, as loading skips it.
        own_stored = dbopt_parse_setting(db, n, d, &applied, stored.c_str(), OPT_PARSE_LOAD);
        if (!own_stored) {
          err_clear();
          applied = parsed;
        }
      }
    }
    if (value.is_null && !own_stored) {
      // A user's row removed: the PUBLIC value applies again; PUBLIC's: the default.
      fallback = true;
      if (t.is_public) {
        applied = dbopt_default_value(d, n / 2, !optnum_is_builtin(n), db);
      } else {
        // The database's value, with a reference of its own (dropped below like a parse's).
        mtx_lock_shared(&db->options_lock);
        OptionValue* v = dbopt_value_slot(db->options, n);
        applied = v != nullptr ? v->word : 0;
        if (applied != 0 && opttype_holds_name(d->type))
          name_add_ref(reinterpret_cast<InternedName*>(static_cast<uintptr_t>(applied)));
        else if (applied != 0 && d->type == OPTTYPE_COUNTER)
          __atomic_fetch_add(&reinterpret_cast<OptionCounterBlock*>(static_cast<uintptr_t>(applied))->count, 1,
                             __ATOMIC_RELAXED);
        mtx_unlock(&db->options_lock);
      }
    }
    const uint32_t level = temporary ? OPTLEVEL_TEMPORARY : (t.is_public ? OPTLEVEL_PUBLIC : OPTLEVEL_USER);
    if (t.is_public && !temporary) (void)db_options_set_public(db, n, applied);
    if (t.is_current || t.is_public) {
      OptionValue* current = dbopt_value_slot(connection->options, n);
      uint32_t applied_level = fallback && !t.is_public ? OPTLEVEL_PUBLIC : level;
      if (own_stored) applied_level = OPTLEVEL_USER;
      // A reset takes the value of the level below; a temporary reset removes the
      // temporary setting, while a permanent one leaves a temporary setting in force.
      const bool temporary_reset = value.is_null && temporary && !t.is_public;
      const bool user_level =
          level == OPTLEVEL_USER && (!value.is_null || current == nullptr || current->level <= OPTLEVEL_USER);
      if (current == nullptr || applied_level >= current->level || user_level || temporary_reset) {
        (void)dbopt_set_value(&connection->options, n, applied, applied_level, connection, true);
        dbopt_apply_set_to_task(connection->options, db, task);
      }
    }
    dbopt_drop_value(d, applied);
    // Step 11.
    if (t.is_public && !temporary) run_follow_ups(n, value, connection, db, task);
    else if (n != bopt_number(BOPT_AUDITING) && n != bopt_number(BOPT_CAPTURE_TABLES))
      run_follow_ups(n, value, connection, db, task);
  }
  return !err_pending();
}

}  // namespace

void dbopt_set_statement_services(OptionStatementServices* services) {
  g_option_statement_services = services != nullptr ? services : &g_unavailable_services;
}
OptionStatementServices* dbopt_statement_services() { return g_option_statement_services; }
void dbopt_set_channel_notices(OptionChannelNotices* notices) {
  g_notices = notices != nullptr ? notices : &g_unavailable_notices;
}

bool dbopt_setting_from_wire(int kind, const char* bytes, uint32_t length, std::string* storage,
                             OptionSettingValue* out) {
  *out = OptionSettingValue{};
  if (kind == kWireNull) {
    out->is_null = true;
    return true;
  }
  if (kind == kWireText && length < kWireTextLimit && (bytes != nullptr || length == 0)) {
    storage->assign(bytes != nullptr ? bytes : "", length);
    out->text = storage->c_str();
    return true;
  }
  err_raise(ERR_CLIENT_READ);
  return false;
}

bool dbopt_set_statement(uint16_t flag, bool temporary, const char* user_name, const char* option_name,
                         const OptionSettingValue& value) {
  TaskContext* task = thr_current_task();
  return dbopt_set_statement_of(task != nullptr ? task->connection : nullptr, flag, temporary, user_name,
                                option_name, value);
}

bool dbopt_set_statement_of(Connection* connection, uint16_t flag, bool temporary, const char* user_name,
                            const char* option_name, const OptionSettingValue& value) {
  bool audited = false;
  const bool ok = set_option_core(connection, flag, temporary, user_name, option_name, value, &audited);
  if (audited) g_option_statement_services->audit_kind4(ok ? 1 : 0);
  return ok;
}

bool dbopt_query(const char* user_name, const char* option_name, std::string* out) {
  TaskContext* task = thr_current_task();
  return dbopt_query_of(task != nullptr ? task->connection : nullptr, user_name, option_name, out);
}

bool dbopt_query_of(Connection* connection, const char* user_name, const char* option_name, std::string* out) {
  out->clear();
  Database* db = connection != nullptr ? connection->database : nullptr;
  if (db == nullptr || option_name == nullptr) {
    err_raise(ERR_NO_CONNECTION);
    return false;
  }
  Target t;
  if (!resolve_user(user_name, g_option_statement_services->current_user_id(), &t)) return false;
  const OptionDescriptor* d = nullptr;
  const int n = dbopt_find_option(db, option_name, &d);
  if (d == nullptr) return dbopt_query_catalog(db, t.user_id, option_name, out) == ERR_SUCCESS;
  char text[256];
  if (t.is_current) {
    dbopt_set_value_text(connection->options, n, text, sizeof text);
  } else if (t.is_public) {
    mtx_lock_shared(&db->options_lock);
    dbopt_set_value_text(db->options, n, text, sizeof text);
    mtx_unlock(&db->options_lock);
  } else {
    // Another user's value: the database's set overlaid with that user's stored rows.
    OptionSet* merged = db_options_copy(db);
    if (merged == nullptr) return false;
    if (dbopt_load_user_settings(&merged, t.user_id, OPTLEVEL_USER, false) < 0) {
      dbopt_set_drop(merged);
      return false;
    }
    dbopt_set_value_text(merged, n, text, sizeof text);
    dbopt_set_drop(merged);
  }
  out->assign(text);
  return true;
}

// ---- Compatibility SET statements --------------------------------------------------------

namespace {

bool compat_refuse(const CompatSetStatement& st, const char* text = nullptr) {
  err_raise1(ERR_OPTION_BAD_VALUE, text != nullptr ? text : (st.text != nullptr ? st.text : ""));
  return false;
}

bool name_is(const char* name, const char* fixed) { return name != nullptr && strcasecmp(name, fixed) == 0; }

bool compat_set(Connection* connection, int index, uint64_t value) {
  if (connection->options == nullptr) {
    err_raise(ERR_NO_CONNECTION);
    return false;
  }
  if (!dbopt_set_value(&connection->options, bopt_number(index), value, OPTLEVEL_TEMPORARY, connection, true)) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  dbopt_apply_set_to_task(connection->options, connection->database, thr_current_task());
  return true;
}

uint64_t on_bit(const CompatSetStatement& st) { return st.on != 0 ? 1 : 0; }
bool plain_switch(const CompatSetStatement& st) {
  return st.form == COMPAT_FORM_SWITCH && st.name == nullptr && st.qualifier == nullptr;
}

}  // namespace

bool dbopt_set_compat(Connection* connection, const CompatSetStatement& st, bool has_result) {
  if (connection == nullptr) {
    err_raise(ERR_NO_CONNECTION);
    return false;
  }
  if (has_result) {
    service_unavailable("compatibility SET with client values");
    return false;
  }
  switch (st.kind) {
    case 2: return compat_set(connection, BOPT_QUOTED_IDENTIFIER, on_bit(st));
    case 3: return compat_set(connection, BOPT_ROW_COUNT_LIMIT, static_cast<uint32_t>(st.number));
    case 10: return compat_set(connection, BOPT_ANSI_DEFAULTS, on_bit(st));
    case 11: return compat_set(connection, BOPT_ANSI_BLANKS, on_bit(st));
    case 12: return compat_set(connection, BOPT_ANSI_WARNINGS, on_bit(st));
    case 13:
      if (st.form != COMPAT_FORM_SWITCH || !name_is(st.name, COMPAT_KIND13_NAME) || st.qualifier != nullptr)
        return compat_refuse(st, COMPAT_KIND13_NAME);
      return compat_set(connection, BOPT_ANSI_NULLS, on_bit(st));
    case 15:
      if (st.form != COMPAT_FORM_NUMBER || st.number < 1 || st.number > 7) return compat_refuse(st);
      return compat_set(connection, BOPT_FIRST_DAY_OF_WEEK, static_cast<uint64_t>(st.number));
    case 16: {
      if (st.form != COMPAT_FORM_TEXT || st.name == nullptr) return compat_refuse(st);
      uint64_t v = 0;
      if (!dbopt_parse_value(&v, &g_option_descriptors[BOPT_DATE_ORDER], st.name, connection->database)) {
        err_clear();
        return compat_refuse(st);
      }
      return compat_set(connection, BOPT_DATE_ORDER, v);
    }
    case 18:
      if (st.form != COMPAT_FORM_SWITCH || (st.name == nullptr && st.qualifier == nullptr)) return compat_refuse(st);
      if (st.on == 0) return true;
      err_raise1(ERR_STATEMENT_NOT_SUPPORTED, st.text != nullptr ? st.text : "");
      return false;
    case 20:
      if (!plain_switch(st)) return compat_refuse(st);
      return compat_set(connection, BOPT_SQL_WARNING_LEVEL, st.on != 0 ? 0 : 3);
    case 22: return compat_set(connection, BOPT_CLOSE_ON_END_OF_TRANSACTION, on_bit(st));
    case 23:
    case 24:
    case 25:
      if (!plain_switch(st)) return compat_refuse(st);
      if (st.on == 0) return true;
      err_raise1(ERR_STATEMENT_NOT_SUPPORTED, st.text != nullptr ? st.text : "");
      return false;
    case 30:
      if (st.form != COMPAT_FORM_SWITCH || st.qualifier != nullptr ||
          (st.name != nullptr && !name_is(st.name, COMPAT_KIND30_NAME)))
        return compat_refuse(st);
      return compat_set(connection, BOPT_ARITHMETIC_ERRORS, st.on != 0 ? 0 : 1);
    case 33: return compat_set(connection, BOPT_ANNOUNCE_FIXED_LENGTH, on_bit(st));
    case COMPAT_KIND_CHAINED: return compat_set(connection, BOPT_CHAINED_TRANSACTIONS, on_bit(st));
    case COMPAT_KIND_FORMAT_ONLY:
      connection->format_only = st.on != 0;
      return true;
    case 4: case 8: case 9: case 14: case 21: case 26: case 27: case 28: case 29: case 31:
      return true;
    case 7: {
      // The text size: the number capped at the channel's limit; 0 gives its default.
      if (st.form != COMPAT_FORM_NUMBER || st.number < 0) return compat_refuse(st);
      ClientChannel* channel = connection->client_channel;
      const int64_t limit = channel != nullptr ? channel->query_value(1) : INT32_MAX;
      int64_t value = st.number;
      if (value == 0) value = channel != nullptr ? channel->query_value(0) : 0;
      if (limit >= 0 && value > limit) value = limit;
      connection->channel_value = static_cast<uint32_t>(value);
      return true;
    }
    case 1:
    case 5:
      service_unavailable("compatibility SET of a connection word");
      return false;
    default:  // 6, 17, 19, 32 and unknown kinds
      err_raise1(ERR_STATEMENT_NOT_SUPPORTED, st.text != nullptr ? st.text : "");
      return false;
  }
}

// The settings of the second dialect (SET name ON|OFF|n) by name, and the kind each is:
// the text size (7), the row-count limit (3), quoted identifiers (2), and two Rowan
// additions: the format-only switch (queries send their description and no rows) and
// chained transactions. Others are not known here (0).
int dbopt_compat_kind(const char* name) {
  static const struct {
    const char* name;
    int kind;
  } kNames[] = {{"textsize", 7},
                {"rowcount", 3},
                {"quoted_identifier", 2},
                {"fmtonly", COMPAT_KIND_FORMAT_ONLY},
                {"chained", COMPAT_KIND_CHAINED}};
  for (const auto& n : kNames) {
    if (name_is(name, n.name)) return n.kind;
  }
  return 0;
}
