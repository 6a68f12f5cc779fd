// Catalog rows of procedures, events and other objects (see catalog_object_rows.h).
#include "catalog/catalog_object_rows.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_store.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_object.h"
#include "catalog/java_class_registry.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"

namespace {

struct RowKey {
  uint32_t column;
  int64_t value;
};

// A column the registry does not give the table: no row holds a value in it.
constexpr uint32_t kNoColumn = UINT32_MAX;

// The position of a registry column by name in the database's layout, or kNoColumn.
uint32_t column_of(Database* db, uint32_t table, const char* name) {
  const int at = systab_column_position(table, name, db_dictionary(db)->capabilities);
  return at < 0 ? kNoColumn : static_cast<uint32_t>(at);
}

bool table_stored(Database* db, uint32_t table) {
  CatalogStore* store = cat_store_of(db);
  return store == nullptr || cat_store_table(store, table) != nullptr;
}

// Deletes every row whose columns equal the keys: the count, or -1 with the error recorded.
// A table the file does not store holds no rows.
int32_t delete_keyed(Database* db, uint32_t table, std::initializer_list<RowKey> keys) {
  if (!table_stored(db, table)) return 0;
  for (const RowKey& k : keys) {
    if (k.column == kNoColumn) return 0;
  }
  CatalogRowCursor c(db, table, true);
  if (!c.usable()) return -1;
  for (const RowKey& k : keys) {
    if (!c.key(k.column, k.value)) {
      // A value its column cannot hold is in no row.
      if (err_pending()) return -1;
      return 0;
    }
  }
  return c.remove_all(keys.size() > 0 ? keys.begin()->value : -1);
}

uint32_t status_of(int32_t count) {
  if (count >= 0) return ERR_SUCCESS;
  if (!err_pending()) err_set(ERR_FATAL);
  return err_current_number();
}

// Whether a text cell equals `text`: byte for byte, or with the database's case rule.
bool cell_equals(Database* db, const CatalogRow& row, uint32_t column, const char* text, bool case_rule) {
  uint32_t length = 0;
  const char* cell = row.text(column, &length);
  if (cell == nullptr) return false;
  if (!case_rule) return length == std::strlen(text) && std::memcmp(cell, text, length) == 0;
  char copy[256];
  if (length >= sizeof(copy)) return false;  // longer than any name the catalog holds
  std::memcpy(copy, cell, length);
  copy[length] = '\0';
  return cset_compare_names(copy, text, db_collation(db)) == 0;
}

// Deletes the rows whose text column equals `text` (and whose columns equal the keys): the
// count, or -1 with the error recorded (kCursorNotOpened when the cursor could not be
// opened).
constexpr int32_t kCursorNotOpened = -2;
int32_t delete_named(Database* db, uint32_t table, uint32_t column, const char* text, bool case_rule,
                     std::initializer_list<RowKey> keys = {}) {
  if (!table_stored(db, table) || column == kNoColumn) return 0;
  for (const RowKey& k : keys) {
    if (k.column == kNoColumn) return 0;
  }
  CatalogRowCursor c(db, table, true);
  if (!c.usable()) return kCursorNotOpened;
  for (const RowKey& k : keys) {
    if (!c.key(k.column, k.value)) return err_pending() ? -1 : 0;
  }
  int32_t count = 0;
  for (;;) {
    const int at = c.fetch();
    if (at == 0) return count;
    if (at < 0) return -1;
    CatalogRow row;
    c.row(&row);
    if (!cell_equals(db, row, column, text, case_rule)) continue;
    if (!c.remove_current(-1)) return -1;
    ++count;
  }
}

// Exactly one row gone: 473; otherwise `error` with the argument (unless a real error is
// already recorded).
uint32_t exactly_one(int32_t count, uint32_t error, const char* argument) {
  if (count == 1) return ERR_SUCCESS;
  if (count < 0 && err_pending()) return err_current_number();
  err_set1(error, argument);
  return error;
}

// 16-bit catalog cells hold their value as a signed 16-bit number.
int64_t as_16bit(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

}  // namespace

uint32_t cat_delete_procedure_rows(Database* db, uint32_t proc_id) {
  if (delete_keyed(db, SYSTAB_PROCEDURE_GRANTS, {{column_of(db, SYSTAB_PROCEDURE_GRANTS, "procedure_id"), proc_id}}) < 0 ||
      delete_keyed(db, SYSTAB_PROCEDURE_PARAMS, {{column_of(db, SYSTAB_PROCEDURE_PARAMS, "proc_id"), proc_id}}) < 0 ||
      delete_keyed(db, SYSTAB_PROCEDURES, {{column_of(db, SYSTAB_PROCEDURES, "proc_id"), proc_id}}) < 0) {
    return status_of(-1);
  }
  DatabaseNextIds* ids = db->next_ids;
  if (ids != nullptr && ids->procedures == proc_id) {
    const int64_t highest = cat_max_column_value(db, SYSTAB_PROCEDURES, column_of(db, SYSTAB_PROCEDURES, "proc_id"));
    ids->procedures = highest > 0 ? static_cast<uint32_t>(highest) : 0;
  }
  return ERR_SUCCESS;
}

uint32_t cat_delete_table17_rows(Database* db, uint32_t proc_id) {
  return status_of(delete_keyed(db, SYSTAB_TRIGGERS, {{column_of(db, SYSTAB_TRIGGERS, "trigger_id"), proc_id}}));
}

uint32_t cat_delete_group19_rows(Database* db, uint32_t share_id) {
  if (delete_keyed(db, SYSTAB_SHARE_ASSIGNMENTS, {{column_of(db, SYSTAB_SHARE_ASSIGNMENTS, "share_id"), share_id}}) < 0 ||
      delete_keyed(db, SYSTAB_COLUMN_SET_MEMBERS,
                   {{column_of(db, SYSTAB_COLUMN_SET_MEMBERS, "column_set_id"), share_id}}) < 0 ||
      delete_keyed(db, SYSTAB_COLUMN_SETS, {{column_of(db, SYSTAB_COLUMN_SETS, "column_set_id"), share_id}}) < 0 ||
      delete_keyed(db, SYSTAB_SHARE_DEFINITIONS, {{column_of(db, SYSTAB_SHARE_DEFINITIONS, "share_id"), share_id}}) < 0) {
    return status_of(-1);
  }
  return ERR_SUCCESS;
}

uint32_t cat_delete_pair_rows(Database* db, uint32_t share_id, uint32_t table_id) {
  if (delete_keyed(db, SYSTAB_COLUMN_SET_MEMBERS,
                   {{column_of(db, SYSTAB_COLUMN_SET_MEMBERS, "column_set_id"), share_id},
                    {column_of(db, SYSTAB_COLUMN_SET_MEMBERS, "table_id"), table_id}}) < 0 ||
      delete_keyed(db, SYSTAB_COLUMN_SETS,
                   {{column_of(db, SYSTAB_COLUMN_SETS, "column_set_id"), share_id},
                    {column_of(db, SYSTAB_COLUMN_SETS, "table_id"), table_id}}) < 0) {
    return status_of(-1);
  }
  return ERR_SUCCESS;
}

uint32_t cat_delete_user_extra_rows(Database* db, uint32_t user_id) {
  if (delete_keyed(db, SYSTAB_SHARE_ASSIGNMENTS, {{column_of(db, SYSTAB_SHARE_ASSIGNMENTS, "user_id"), user_id}}) < 0 ||
      delete_keyed(db, SYSTAB_LINK_USERS, {{column_of(db, SYSTAB_LINK_USERS, "user_id"), user_id}}) < 0 ||
      delete_keyed(db, SYSTAB_LINK_OPTION_VALUES, {{column_of(db, SYSTAB_LINK_OPTION_VALUES, "user_id"), user_id}}) < 0) {
    return status_of(-1);
  }
  return ERR_SUCCESS;
}

uint32_t cat_delete_table49_rows(Database* db, uint32_t entry_id) {
  // Table 49 is made by the database's own definitions, not stored by the catalog; a file
  // without it holds no entries.
  return status_of(delete_keyed(db, SYSTAB_COLUMN_SET_TARGETS, {{0, entry_id}}));
}

uint32_t cat_delete_event_row(Database* db, const char* name) {
  if (!table_stored(db, SYSTAB_EVENTS)) {
    err_set1(ERR_EVENT_NOT_FOUND, name);
    return ERR_EVENT_NOT_FOUND;
  }
  const int32_t count = delete_named(db, SYSTAB_EVENTS, column_of(db, SYSTAB_EVENTS, "event_name"), name, false);
  if (count == kCursorNotOpened) {
    // A table that cannot be opened holds no event of that name.
    err_set1(ERR_EVENT_NOT_FOUND, name);
    return ERR_EVENT_NOT_FOUND;
  }
  return exactly_one(count, ERR_EVENT_NOT_FOUND, name);
}

uint32_t cat_delete_schedule_row(Database* db, uint32_t event_id, const char* name) {
  const int32_t count =
      delete_named(db, SYSTAB_EVENT_SCHEDULES, column_of(db, SYSTAB_EVENT_SCHEDULES, "schedule_name"), name, false,
                   {{column_of(db, SYSTAB_EVENT_SCHEDULES, "event_id"), event_id}});
  return exactly_one(count, ERR_SCHEDULE_NOT_FOUND, name);
}

uint32_t cat_delete_event_schedule_rows(Database* db, uint32_t event_id) {
  return status_of(
      delete_keyed(db, SYSTAB_EVENT_SCHEDULES, {{column_of(db, SYSTAB_EVENT_SCHEDULES, "event_id"), event_id}}));
}

uint32_t cat_delete_table24_row(Database* db, uint32_t number, uint32_t language) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u", number);
  const int32_t count =
      delete_keyed(db, SYSTAB_USER_MESSAGES, {{column_of(db, SYSTAB_USER_MESSAGES, "message_number"), number},
                                              {column_of(db, SYSTAB_USER_MESSAGES, "language_id"), as_16bit(language)}});
  return exactly_one(count, ERR_MESSAGE_NOT_FOUND, text);
}

uint32_t cat_delete_type_by_name(Database* db, const char* name) {
  // The registry of types follows a rollback of the row (jcls_note_rows_change).
  if (!jcls_note_rows_change()) return err_current_number();
  const int32_t count = delete_named(db, SYSTAB_USER_TYPES, column_of(db, SYSTAB_USER_TYPES, "type_name"), name, false);
  return exactly_one(count, ERR_JAVA_CLASS_ENTRY_MISSING, name);
}

uint32_t cat_delete_type_by_id(Database* db, uint32_t type_id) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u", type_id & 0xFFFFu);
  if (!jcls_note_rows_change()) return err_current_number();
  const int32_t count =
      delete_keyed(db, SYSTAB_USER_TYPES, {{column_of(db, SYSTAB_USER_TYPES, "type_id"), as_16bit(type_id)}});
  return exactly_one(count, ERR_JAVA_CLASS_ENTRY_MISSING, text);
}

int cat_delete_table30_rows(Database* db, const char* login) {
  if (!table_stored(db, SYSTAB_LOGIN_MAPPINGS) || cat_store_of(db) == nullptr) {
    err_set(ERR_LOGIN_MAPPINGS_UNAVAILABLE);
    return 0;
  }
  const int32_t count =
      delete_named(db, SYSTAB_LOGIN_MAPPINGS, column_of(db, SYSTAB_LOGIN_MAPPINGS, "login_name"), login, true);
  if (count < 0) return 0;
  if (count == 0) {
    err_set1(ERR_NO_LOGIN_MAPPING, login);
    return 0;
  }
  return 1;
}

int64_t cat_add_table19_row(Database* db, uint32_t owner, const char* name, uint32_t kind) {
  DatabaseNextIds* ids = db->next_ids;
  const uint32_t id_column = column_of(db, SYSTAB_SHARE_DEFINITIONS, "share_id");
  const uint32_t saved = ids != nullptr ? ids->table_19
                                        : static_cast<uint32_t>(cat_max_column_value(db, SYSTAB_SHARE_DEFINITIONS, id_column));
  const uint32_t id = saved + 1;
  if (id == 0) {  // the 32-bit id space is used up
    err_set1(ERR_VARIABLE_DECLARED, name);
    return -1;
  }
  if (ids != nullptr) ids->table_19 = id;
  CatalogRow row;
  row.set_number(id_column, id);
  row.set_number(column_of(db, SYSTAB_SHARE_DEFINITIONS, "owner_id"), owner);
  row.set_text(column_of(db, SYSTAB_SHARE_DEFINITIONS, "share_name"), name);
  const uint16_t format = db_dictionary(db)->format_version;
  const bool kind_text = format >= 41 && !(format >= 1000 && format <= 1006);
  if (kind_text && kind < 3) {
    row.set_text(column_of(db, SYSTAB_SHARE_DEFINITIONS, "share_kind"), CAT_SHARE_KIND_TEXTS[kind]);
  }
  CatalogRowId at;
  if (cat_insert_system_row(db, &at, SYSTAB_SHARE_DEFINITIONS, row, true) != 1) {
    if (ids != nullptr) ids->table_19 = saved;
    err_set1(ERR_VARIABLE_DECLARED, name);
    return -1;
  }
  return id;
}
