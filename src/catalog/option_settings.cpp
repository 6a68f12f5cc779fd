// Option settings: parsing and validation, the rows of system table 12, loading, the
// catalog side of queries, and the option accessors of a database and a task.
#include "catalog/option_settings.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_row.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "platform/thread_priority.h"
#include "runtime/console_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/operator_environment.h"

namespace {

// Setting text is turned into a 64-bit value word, which holds either a plain number or a pointer
// to a counted name or counter block, and the word is then placed in an option set. Loading reads
// a user's rows of table 12, finds each option's descriptor by name, parses the text, sets the
// value at the given level and drops the local reference. Lookups and changes of a user's row key
// the cursor on the user and walk the rows until the name matches. The database's own set is read
// and replaced under options_lock, and a task gets its values copied into flag bits and fields.
constexpr uint32_t kColUser = 0;
constexpr uint32_t kColName = 1;
constexpr uint32_t kColSetting = 2;

// Messages of the feature tests and of a stored setting that no longer validates.
constexpr uint32_t MSG_FEATURE_NEEDS_UPGRADE = 9065;
constexpr uint32_t MSG_FEATURE_NEEDS_FORMAT = 9067;
constexpr uint32_t MSG_STORED_SETTING_INVALID = 10336;
// Formats without the option features: 40 and below, and 1000..1006 of the other numbering.
bool format_lacks_features(uint16_t v) { return v <= 40 || (v >= 1000 && v <= 1006); }

const Collation* collation_of(const Database* db) { return db == nullptr ? nullptr : db->collation; }

// Without a database or a collation the comparison falls back to strcasecmp, so letter case is
// still ignored.
bool option_names_equal(const Database* db, const char* a, const char* b) {
  const Collation* c = collation_of(db);
  return c != nullptr ? cset_compare_names(a, b, c) == 0 : strcasecmp(a, b) == 0;
}

// A decimal of the whole text (optional sign, digits, no trailing characters).
bool parse_integer(const char* text, long long low, long long high, long long* out) {
  if (text == nullptr) return false;
  while (*text == ' ') ++text;
  // Without this test an empty or all-blank text would pass as 0, because strtoll then returns 0
  // and leaves the end pointer at the terminator.
  if (*text == '\0') return false;
  // strtoll reports overflow through errno but never clears it, so a value left by an earlier call
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  while (end != nullptr && *end == ' ') ++end;
  // The end pointer must have reached the terminator: "12 " gives 12, while "12x" stops at the x
  // and is refused. The errno test matters when the range is as wide as long long, since an
  // overflow is clamped to a limit that the range test would accept.
  if (errno != 0 || end == nullptr || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool parse_keyword(const OptionDescriptor* d, const char* text, uint64_t* out) {
  const uint32_t n = dbopt_keyword_count(d->type);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t code = dbopt_keyword_code(d->type, k);
    const char* kw = dbopt_keyword_text(d->type, code);
    if (kw != nullptr && strcasecmp(kw, text) == 0) {
      *out = code;
      return true;
    }
  }
  // The code itself, when it is one of the type's codes.
  long long v = 0;
  // The range keeps the later casts to 32 and 64 bits lossless, and a negative code is refused
  // before it could wrap round to a valid one.
  if (!parse_integer(text, 0, UINT32_MAX, &v)) return false;
  for (uint32_t k = 0; k < n; ++k) {
    if (dbopt_keyword_code(d->type, k) == static_cast<uint32_t>(v)) {
      *out = static_cast<uint64_t>(v);
      return true;
    }
  }
  return false;
}

// The result is false in every case, so a parser can raise the error and fail in one return
// statement. A null text is reported as an empty one.
bool value_form_error(const char* text) {
  err_raise1(ERR_VALUE_FORM, text != nullptr ? text : "");
  return false;
}

// The text of a catalog row cell as a string (empty for NULL).
std::string cell_text(const CatalogRow& row, uint32_t column, bool* is_null) {
  uint32_t length = 0;
  const char* text = row.text(column, &length);
  // A NULL cell and an empty one both give an empty string; a caller that must tell them apart, as
  // the loading of settings does, passes is_null.
  if (is_null != nullptr) *is_null = row.is_null(column);
  return text == nullptr ? std::string() : std::string(text, length);
}

Database* current_db() {
  TaskContext* task = thr_current_task();
  return task != nullptr && task->database != nullptr ? task->database : db_current();
}

}  // namespace

int dbopt_find_option(const Database* db, const char* name, const OptionDescriptor** descriptor) {
  // Cleared before any lookup, so that every failing path leaves null, which the loader tests
  // instead of the number.
  if (descriptor != nullptr) *descriptor = nullptr;
  const int p = dbopt_property_number_in(db, name);
  if (p < 0) return OPTION_NUMBER_NONE;
  int n = OPTION_NUMBER_NONE;
  const OptionDescriptor* d = dbopt_option_of_property_in(db, p, &n);
  if (d == nullptr) return OPTION_NUMBER_NONE;
  if (descriptor != nullptr) *descriptor = d;
  return n;
}

bool dbopt_parse_value(uint64_t* out, const OptionDescriptor* d, const char* text, Database* db) {
  *out = 0;
  if (d == nullptr || text == nullptr) return value_form_error(text);
  long long v = 0;
  switch (d->type) {
    case OPTTYPE_INT:
    case OPTTYPE_INT_B:
    case OPTTYPE_INT_C:
      // The value is kept as its 32-bit pattern without sign extension: -1 becomes 0xFFFFFFFF in
      // the 64-bit word, and a reader must cast to int32_t to get the sign back.
      if (!parse_integer(text, INT32_MIN, INT32_MAX, &v)) return value_form_error(text);
      *out = static_cast<uint32_t>(static_cast<int32_t>(v));
      return true;
    case OPTTYPE_UNSIGNED:
      if (!parse_integer(text, 0, UINT32_MAX, &v)) return value_form_error(text);
      *out = static_cast<uint32_t>(v);
      return true;
    case OPTTYPE_COUNTER: {
      if (!parse_integer(text, 0, LLONG_MAX, &v)) return value_form_error(text);
      // The block starts with a count of 1, which is the caller's own reference; dbopt_drop_value
      // gives it up.
      auto* block = static_cast<OptionCounterBlock*>(mem_alloc(sizeof(OptionCounterBlock)));
      if (block == nullptr) {
        err_raise(ERR_OUT_OF_MEMORY);
        return false;
      }
      *block = OptionCounterBlock{static_cast<int64_t>(v), 1, 0};
      *out = reinterpret_cast<uintptr_t>(block);
      return true;
    }
    case OPTTYPE_TEXT:
    case OPTTYPE_DISPLAY_TEXT:
    case OPTTYPE_TEXT_OR_DEFAULT:
    case OPTTYPE_TEXT_B: {
      const size_t n = std::strlen(text);
      // strlen counts bytes, so a text in a multi-byte character set reaches the limit with fewer
      // characters.
      if (n > OPT_TEXT_VALUE_MAX) return value_form_error(text);
      // This succeeds with the value word still 0, which dbopt_drop_value later ignores because
      // there is no name to release.
      if (n == 0) return true;  // no text
      NameTable* names = db == nullptr ? nullptr : db_name_table(db);
      InternedName* name = names == nullptr ? nullptr : name_table_intern(names, text, n);
      if (name == nullptr) {
        err_raise(ERR_OUT_OF_MEMORY);
        return false;
      }
      *out = reinterpret_cast<uintptr_t>(name);
      return true;
    }
    case OPTTYPE_HIDDEN:
      return value_form_error(text);
    default:
      // Every type not listed above is taken as a keyword type, so a type without keywords refuses
      // every text here.
      if (!parse_keyword(d, text, out)) return value_form_error(text);
      return true;
  }
}

void dbopt_drop_value(const OptionDescriptor* d, uint64_t value) {
  // A zero word holds no reference, so a value left by a failed parse or an empty text can be
  // passed in.
  if (d == nullptr || value == 0) return;
  if (opttype_holds_name(d->type)) {
    name_release(reinterpret_cast<InternedName*>(static_cast<uintptr_t>(value)));
  } else if (d->type == OPTTYPE_COUNTER) {
    auto* b = reinterpret_cast<OptionCounterBlock*>(static_cast<uintptr_t>(value));
    // The acquire-release order makes the other holders' writes to the block visible to the thread
    // that drops the last reference, before it frees the memory.
    if (__atomic_sub_fetch(&b->count, 1, __ATOMIC_ACQ_REL) == 0) mem_free(b);
  }
}

bool dbopt_parse_setting(Database* db, int n, const OptionDescriptor* d, uint64_t* out, const char* text, int) {
  *out = 0;
  if (d == nullptr) return false;
  if (!optnum_is_builtin(n)) {
    // Database-defined options are validated by the options extension; no database loads
    // one, so nothing can vouch for such a setting.
    return false;
  }
  // Built-in options have even numbers, twice their index: number 40 is index 20. Database-defined
  // ones have the odd numbers in between.
  const int index = n / 2;
  if (index == BOPT_NON_KEYWORDS) {
    // Its value is a 64-byte keyword bitmap the SQL layer reads whole: a text setting could
    // not fill it, so it is refused until the keyword list form exists.
    return false;
  }
  if (!dbopt_parse_value(out, d, text, db)) return false;
  // The cast restores the sign lost in the unsigned word, so a nesting limit of -1 falls below the
  // minimum instead of looking like a huge number. For text and counter types this is only part of
  // a pointer; it is used just for the options tested below.
  const int32_t v = static_cast<int32_t>(*out);
  bool ok = true;
  if (index == BOPT_STATEMENT_NESTING_LIMIT || index == BOPT_QUERY_NESTING_LIMIT) {
    ok = v >= OPT_NESTING_LIMIT_MIN && v <= OPT_NESTING_LIMIT_MAX;
  } else if (index == BOPT_OPTIMIZER_CAPTURE) {
    // Only the value 1 depends on the database's capability; the other codes pass without it, even
    // with a null database.
    ok = v != 1 || (db != nullptr && (db->capability_word() & DBCAP_CAPTURE) != 0);
  }
  if (!ok) {
    // A refused value may already hold a reference. It is dropped here because callers do not drop
    // anything after a false result.
    dbopt_drop_value(d, *out);
    *out = 0;
  }
  return ok;
}

// ---- System table 12 ---------------------------------------------------------------------

int dbopt_setting_find(Database* db, uint32_t user_id, const char* name, std::string* setting) {
  CatalogRowCursor cursor(db, SYSTAB_OPTION_SETTINGS, false);
  if (!cursor.usable() || !cursor.key(kColUser, user_id)) return -1;
  for (;;) {
    const int r = cursor.fetch();
    // End of rows (0) and a failed read (negative) already have the meaning this function
    // promises, so they are passed on unchanged.
    if (r <= 0) return r;
    CatalogRow row;
    cursor.row(&row);
    // The cursor key covers only the user, so the name is compared row by row under the collation.
    if (!option_names_equal(db, cell_text(row, kColName, nullptr).c_str(), name)) continue;
    if (setting != nullptr) *setting = cell_text(row, kColSetting, nullptr);
    return 1;
  }
}

int dbopt_setting_count(Database* db, const char* name) {
  CatalogRowCursor cursor(db, SYSTAB_OPTION_SETTINGS, false);
  // No key is set, so the walk covers the rows of all users.
  if (!cursor.usable()) return -1;
  int count = 0;
  for (;;) {
    const int r = cursor.fetch();
    // A partial count is thrown away, so a caller cannot take it for the full number.
    if (r < 0) return -1;
    if (r == 0) return count;
    CatalogRow row;
    cursor.row(&row);
    if (option_names_equal(db, cell_text(row, kColName, nullptr).c_str(), name)) ++count;
  }
}

bool dbopt_setting_store(Database* db, uint32_t user_id, const char* name, const char* text) {
  CatalogRowCursor cursor(db, SYSTAB_OPTION_SETTINGS, true);
  if (!cursor.usable() || !cursor.key(kColUser, user_id)) return false;
  int found = 0;
  for (;;) {
    found = cursor.fetch();
    // After the loop, a positive found means the cursor stands on the matching row, 0 that the
    // user has no such row, and a negative value that the read failed. The delete and write below
    // rely on that position.
    if (found <= 0) break;
    CatalogRow row;
    cursor.row(&row);
    if (option_names_equal(db, cell_text(row, kColName, nullptr).c_str(), name)) break;
  }
  if (found < 0) return false;
  // Deleting a row that does not exist counts as success.
  if (text == nullptr) return found == 0 || cursor.remove_current(user_id);
  // Only a new row gets its user and name; an update keeps the stored spelling of the name, even
  // if the caller's differs in letter case.
  if (found == 0) {
    cursor.set_number(kColUser, user_id);
    cursor.set_text(kColName, name, static_cast<uint32_t>(std::strlen(name)));
  }
  cursor.set_text(kColSetting, text, static_cast<uint32_t>(std::strlen(text)));
  return cursor.write(found == 0, user_id);
}

int dbopt_load_user_settings(OptionSet** slot, uint32_t user_id, uint32_t level, bool notify) {
  if (slot == nullptr || *slot == nullptr) return 0;
  Database* db = (*slot)->database;
  // Read every row first: the set may change below (copy on write), not the rows.
  struct Setting {
    std::string name;
    std::string text;
  };
  std::vector<Setting> settings;
  {
    // The surrounding block ends the cursor's life before the first setting is applied.
    CatalogRowCursor cursor(db, SYSTAB_OPTION_SETTINGS, false);
    if (!cursor.usable() || !cursor.key(kColUser, user_id)) return -1;
    for (;;) {
      const int r = cursor.fetch();
      // A read failure returns before anything has been applied, so the set is not left with half
      // of the user's settings.
      if (r < 0) return -1;
      if (r == 0) break;
      CatalogRow row;
      cursor.row(&row);
      bool null_setting = false;
      Setting s{cell_text(row, kColName, nullptr), cell_text(row, kColSetting, &null_setting)};
      // NULL settings are left out, but empty texts are kept: for a text option, empty is a valid
      // value meaning no text.
      if (!null_setting) settings.push_back(std::move(s));
    }
  }
  int applied = 0;
  TaskContext* task = thr_current_task();
  Connection* connection = task != nullptr ? task->connection : nullptr;
  for (const Setting& s : settings) {
    const OptionDescriptor* d = nullptr;
    const int n = dbopt_find_option(db, s.name.c_str(), &d);
    // A row whose option is unknown is passed over without a warning; dbopt_query_catalog can
    // still answer for it.
    if (d == nullptr) continue;
    if ((d->flags & OPTFLAG_NOT_LOADED) != 0) continue;
    if ((d->flags & OPTFLAG_PUBLIC_ONLY) != 0 && user_id != OPT_PUBLIC_USER_ID) continue;
    uint64_t value = 0;
    // The error state is put aside around the parse and restored after it, so a bad row shows up
    // as the skipped-setting warning below and not as the parser's own error.
    ErrorState saved;
    err_save_state(&saved);
    const bool ok = dbopt_parse_setting(db, n, d, &value, s.text.c_str(), OPT_PARSE_LOAD);
    err_restore_state(&saved);
    err_free_saved(&saved);
    if (!ok) {
      char user[24];
      std::snprintf(user, sizeof user, "%u", user_id);
      if (d->type == OPTTYPE_INT && console_services_installed()) {
        char deflt[OPT_FORMAT_SCRATCH];
        char line[512];
        char* allocated = nullptr;
        const char* shown = dbopt_format_value(deflt, &allocated, d, d->default_value);
        msg_format(MSG_STORED_SETTING_INVALID, line, sizeof line, user, d->name, s.text.c_str(),
                   shown != nullptr ? shown : "");
        // Freed only after the line is formatted, since the shown text may lie in this allocation.
        if (allocated != nullptr) mem_free(allocated);
        console_services()->write_line(line);
      }
      err_raise2(ERR_OPTION_SETTING_SKIPPED, d->name, user);
      continue;
    }
    // The slot is passed by address because the change may put a copied set in place of a shared
    // one.
    const bool set = dbopt_set_value(slot, n, value, level, connection, notify);
    dbopt_drop_value(d, value);  // the set took its own reference
    if (set) ++applied;
  }
  return applied;
}

uint32_t dbopt_query_catalog(Database* db, uint32_t user_id, const char* name, std::string* setting) {
  int r = dbopt_setting_find(db, user_id, name, setting);
  // PUBLIC is tried only when the user has no row, not when the read failed, and is not searched a
  // second time when it is the user itself.
  if (r == 0 && user_id != OPT_PUBLIC_USER_ID) r = dbopt_setting_find(db, OPT_PUBLIC_USER_ID, name, setting);
  if (r > 0) return ERR_SUCCESS;
  // After a failed read nothing more is raised, so the error recorded by the read stays, although
  // the returned code is the same.
  if (r == 0) err_raise1(ERR_OPTION_NOT_FOUND, name);
  return ERR_OPTION_NOT_FOUND;
}

// ---- Database and task accessors ----------------------------------------------------------

uint32_t db_option_value(Database* db, int index, bool defined) {
  if (db == nullptr) return 0;
  mtx_lock_shared(&db->options_lock);
  uint32_t v = 0;
  // For index 20 this reads number 40 when built-in and 41 when database-defined.
  if (db->options != nullptr) v = dbopt_set_value_word(db->options, defined ? 2 * index + 1 : 2 * index);
  mtx_unlock(&db->options_lock);
  return v;
}

OptionSet* db_options_copy(Database* db) {
  if (db == nullptr) return nullptr;
  mtx_lock_shared(&db->options_lock);
  OptionSet* set = db->options;
  // The reference is taken while the lock is still held; otherwise the set could be replaced and
  // freed between reading the pointer and counting it. The caller must release it.
  if (set != nullptr) set->refs.fetch_add(1, std::memory_order_relaxed);
  mtx_unlock(&db->options_lock);
  return set;
}

bool db_options_set_public(Database* db, int n, uint64_t value) {
  mtx_lock(&db->options_lock);
  bool ok = db->options != nullptr && dbopt_set_value(&db->options, n, value, OPTLEVEL_PUBLIC, nullptr, false);
  if (ok) {
    // These fields mirror values of the set. They are refreshed under the same exclusive lock and
    // read back from the set just changed; when the change fails they keep their old values.
    db->option_146_value = dbopt_set_value_word(db->options, bopt_number(BOPT_MAX_STATEMENT_ROWS));
    db->blank_padding.store(dbopt_set_value_word(db->options, bopt_number(BOPT_BLANK_PADDING)) != 0,
                            std::memory_order_relaxed);
    if ((db->capability_word() & DBCAP_OPTION_148) != 0)
      db->option_148_value = dbopt_set_value_word(db->options, bopt_number(BOPT_STATEMENT_NESTING_LIMIT));
  }
  mtx_unlock(&db->options_lock);
  return ok;
}

bool dbopt_require_feature() {
  Database* db = current_db();
  if (db != nullptr && (db->run_flags.load(std::memory_order_relaxed) & DBRUN_FILL_NEXT_IDS_B) != 0) return true;
  char text[256];
  msg_format(MSG_FEATURE_NEEDS_UPGRADE, text, sizeof text);
  err_raise1(ERR_NEEDS_NEWER_FORMAT, text);
  return false;
}

bool dbopt_require_feature_by_format() {
  Database* db = current_db();
  // The format is tested first, so an old format fails with its own message even if the run flag
  // is set. A null database skips this test and fails in dbopt_require_feature.
  if (db != nullptr && format_lacks_features(db->header.format_version)) {
    char text[256];
    msg_format(MSG_FEATURE_NEEDS_FORMAT, text, sizeof text);
    err_raise1(ERR_NEEDS_NEWER_FORMAT, text);
    return false;
  }
  return dbopt_require_feature();
}

void dbopt_apply_set_to_task(const OptionSet* set, Database* db, TaskContext* task) {
  if (set == nullptr || task == nullptr) return;
  // Only the low bit counts, so a value of 2 reads as off and 3 as on.
  auto bit = [set](int index) { return (dbopt_set_value_word(set, bopt_number(index)) & 1) != 0; };
  const uint32_t run = db != nullptr ? db->run_flags.load(std::memory_order_relaxed) : 0;
  // All the option bits are cleared first, so an option that has been turned off loses its bit
  // from an earlier call; the task's other flags are carried over.
  uint32_t flags = task->flags & ~(TASKOPT_ALL | TASK_FLAG_CONVERSION_ERRORS);
  if (bit(BOPT_TABLE_REWRITE_LOGGING)) flags |= TASKOPT_TABLE_REWRITE;
  if (bit(BOPT_CONVERSION_ERRORS)) flags |= TASK_FLAG_CONVERSION_ERRORS;
  // Here the run flag alone is enough to turn the bit on, while for the optimistic rows below the
  // option and the run flag must both be set.
  if (bit(BOPT_WAIT_FOR_COMMIT) || (run & DBRUN_TASK_OPTION_40) != 0) flags |= TASKOPT_WAIT_FOR_COMMIT;
  if (bit(BOPT_OPTIMISTIC_ROW_FLAGS) && (run & DBRUN_SERVER_FLAG_80000) != 0) flags |= TASKOPT_OPTIMISTIC_ROWS;
  if (bit(BOPT_CLOSE_ON_END_OF_TRANSACTION)) flags |= TASKOPT_CLOSE_ON_END;
  if (bit(BOPT_BLOCKING)) flags |= TASKOPT_MAY_WAIT_FOR_LOCKS;
  if (bit(BOPT_QUOTED_IDENTIFIER)) flags |= TASKOPT_QUOTED_IDENTIFIER;
  task->flags = flags;
  // The lock-wait time-out: blocking_timeout, else the older spelling lock_wait_timeout.
  task->lock_timeout_ms = dbopt_set_value_word(set, bopt_number(BOPT_BLOCKING_TIMEOUT));
  if (task->lock_timeout_ms == 0) task->lock_timeout_ms = dbopt_set_value_word(set, bopt_number(BOPT_LOCK_WAIT_TIMEOUT));
  // The two option bytes: the decimal precision and scale that default decimal types take
  // and that cap decimal results (reset to 15 and 2 between requests).
  const uint32_t precision = dbopt_set_value_word(set, bopt_number(BOPT_DECIMAL_PRECISION));
  const uint32_t scale = dbopt_set_value_word(set, bopt_number(BOPT_DECIMAL_SCALE));
  // Precision and scale are taken together or not at all: 30 and 6 replace both bytes, while 10
  // and 12 leave both as they were. The bounds also make both casts to 8 bits lossless.
  if (precision >= 1 && precision <= UINT8_MAX && scale <= precision) {
    task->request_setting_a = static_cast<uint8_t>(precision);
    task->request_setting_b = static_cast<uint8_t>(scale);
  }
  // This value comes from the database's own set and not from the set passed in, so a connection's
  // own setting does not reach it. The read takes options_lock shared, so call this without
  // holding that lock.
  if (db != nullptr) db->option_174_value.store(db_option_value(db, BOPT_REQUEST_TIMEOUT, false), std::memory_order_relaxed);
  // The check for an already lowered thread keeps repeated calls from lowering it step by step.
  // Nothing here raises the priority again when the option goes back to another value.
  if (dbopt_set_value_word(set, bopt_number(BOPT_BACKGROUND_PRIORITY)) == 1 &&
      g_no_fibers.load(std::memory_order_relaxed) == 1 && !plat_thread_is_lowered()) {
    (void)plat_thread_lower_priority();
  }
}
