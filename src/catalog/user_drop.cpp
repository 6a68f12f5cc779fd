// Dropping a user from the catalog (see user_drop.h).
#include "catalog/user_drop.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_object_rows.h"
#include "catalog/catalog_store.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_object.h"
#include "catalog/index_def.h"
#include "catalog/java_class_registry.h"
#include "catalog/procedure_cache.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/lists.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "runtime/shared_mutex.h"
#include "values/type_codes.h"
#include "values/user_types.h"

namespace {

std::atomic<const UserDropServices*> g_user_drop_services{nullptr};

// Internal check: a cascade step found the same object again after dropping it.
constexpr uint32_t UDROP_CHECK_REPEATED = 101420;

uint32_t udrop_column(Database* db, uint32_t table, const char* name) {
  const int at = systab_column_position(table, name, db_dictionary(db)->capabilities);
  if (at < 0) fatal_internal_error(CAT_CHECK_ROW_POSITION);
  return static_cast<uint32_t>(at);
}

// The first row of a system table whose column equals the value: 1 found, 0 none, -1
// failed (error recorded). Texts of the row stay valid after the cursor closes.
int udrop_first_row(Database* db, uint32_t table, uint32_t column, int64_t value, CatalogRow* row) {
  CatalogRowCursor c(db, table, false);
  if (!c.usable()) return -1;
  if (!c.key(column, value)) return err_pending() ? -1 : 0;
  const int at = c.fetch();
  if (at == 1) c.row(row);
  return at;
}

std::string udrop_text(const CatalogRow& row, uint32_t column) {
  uint32_t length = 0;
  const char* text = row.text(column, &length);
  return text != nullptr ? std::string(text, length) : std::string();
}

// The user's name for messages (the decimal id when the user has no row).
std::string udrop_user_name(Database* db, uint32_t user_id) {
  CatalogRow row;
  ErrorState saved;
  err_save_state(&saved);
  const int found = udrop_first_row(db, SYSTAB_USERS, udrop_column(db, SYSTAB_USERS, "user_id"), user_id, &row);
  err_restore_state(&saved);
  err_free_saved(&saved);
  if (found == 1) return udrop_text(row, udrop_column(db, SYSTAB_USERS, "user_name"));
  return std::to_string(user_id);
}

uint32_t udrop_refuse(uint32_t error, const std::string& argument) {
  err_set1(error, argument.c_str());
  return error;
}

uint32_t udrop_failed() {
  if (!err_pending()) err_set(ERR_FATAL);
  return err_current_number();
}

// Whether the user created a registered type marked usable: a domain (table 25, always
// marked), a Java class whose current row (table 32) is marked usable, or the type row of
// such a class. Read from the rows, which the registry follows (also across rollbacks): 1
// yes, 0 no, -1 failed (error recorded).
int udrop_owns_marked_type(Database* db, uint32_t user_id) {
  {
    CatalogRowCursor c(db, SYSTAB_USER_TYPES, false);
    if (!c.usable() || !c.key(udrop_column(db, SYSTAB_USER_TYPES, "creator_id"), user_id)) return err_pending() ? -1 : 0;
    const uint32_t base = udrop_column(db, SYSTAB_USER_TYPES, "base_type");
    const uint32_t id = udrop_column(db, SYSTAB_USER_TYPES, "type_id");
    for (;;) {
      const int at = c.fetch();
      if (at <= 0) {
        if (at < 0) return -1;
        break;
      }
      CatalogRow row;
      c.row(&row);
      if (row.number(base) != TYPE_JAVA_OBJECT) return 1;
      const JavaClassNode* node = jcls_by_type_id(db, static_cast<int16_t>(row.number(id)), false);
      if (node != nullptr && (node->flags() & JCLS_USABLE) != 0) return 1;
    }
  }
  CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, false);
  if (!c.usable() || !c.key(udrop_column(db, SYSTAB_JAVA_CLASSES, "creator_id"), user_id)) return err_pending() ? -1 : 0;
  const uint32_t replaced = udrop_column(db, SYSTAB_JAVA_CLASSES, "replaced_by");
  const uint32_t usable = udrop_column(db, SYSTAB_JAVA_CLASSES, "usable");
  for (;;) {
    const int at = c.fetch();
    if (at <= 0) return at;
    CatalogRow row;
    c.row(&row);
    uint32_t length = 0;
    const char* mark = row.text(usable, &length);
    if (row.is_null(replaced) && length > 0 && mark[0] == JCAT_USABLE_TEXT[0]) return 1;
  }
}

// Refusal 2: a table of the user that a share item names. 473 when none.
uint32_t udrop_check_shared_tables(Database* db, uint32_t user_id) {
  std::vector<uint32_t> tables;
  {
    CatalogRowCursor c(db, SYSTAB_TABLES, false);
    if (!c.usable() || !c.key(udrop_column(db, SYSTAB_TABLES, "creator"), user_id)) return udrop_failed();
    const uint32_t id_column = udrop_column(db, SYSTAB_TABLES, "table_id");
    for (;;) {
      const int at = c.fetch();
      if (at < 0) return udrop_failed();
      if (at == 0) break;
      CatalogRow row;
      c.row(&row);
      tables.push_back(static_cast<uint32_t>(row.number(id_column)));
    }
  }
  const uint32_t item_table = udrop_column(db, SYSTAB_COLUMN_SETS, "table_id");
  for (uint32_t table_id : tables) {
    CatalogRow row;
    const int found = udrop_first_row(db, SYSTAB_COLUMN_SETS, item_table, table_id, &row);
    if (found < 0) return udrop_failed();
    if (found == 1) {
      InternedName* name = cat_table_name_by_id(db, table_id);
      const std::string text = name != nullptr ? std::string(name->text, name->text_len) : std::to_string(table_id);
      if (name != nullptr) name_release(name);
      return udrop_refuse(ERR_TABLE_SHARED, text);
    }
  }
  return ERR_SUCCESS;
}

// Refusal 3: the user's loaded definitions. 473 when none refuses.
uint32_t udrop_check_loaded_tables(Database* db, uint32_t user_id) {
  struct TriggerUse {
    const void* procedure;
    std::string table;
  };
  std::vector<TriggerUse> uses;
  std::string in_use;
  DbDictionary* d = db_dictionary(db);
  mtx_lock_shared(&d->tables.mutex);
  for (TableDef* t = d->tables.head; t != nullptr && in_use.empty(); t = t->next) {
    if (t->owner != user_id || table_id_is_system(t->id())) continue;
    if (t->refs.load(std::memory_order_acquire) > 1) {
      in_use = t->name_text() != nullptr ? t->name_text() : std::to_string(t->id());
      break;
    }
    // The procedures of the primary tables' triggers that its foreign keys are served by.
    for (IndexDef* fk = t->indexes; fk != nullptr; fk = fk->next) {
      if (fk->referenced_index == nullptr || fk->referenced_index->table == nullptr) continue;
      const TableDef* primary = fk->referenced_index->table;
      for (uint32_t n = 0; n < TRIGGER_LIST_COUNT; ++n) {
        for (const TriggerDef* tr = cat_table_trigger_list(primary, n); tr != nullptr; tr = tr->next) {
          if (tr->procedure != nullptr) uses.push_back(TriggerUse{tr->procedure, t->name_text() ? t->name_text() : ""});
        }
      }
    }
  }
  mtx_unlock(&d->tables.mutex);
  if (!in_use.empty()) return udrop_refuse(ERR_TABLE_IN_USE, in_use);
  // The procedure cache's lock comes before the catalog's: asked once the list is let go.
  for (const TriggerUse& use : uses) {
    if (pcache_is_running(db, use.procedure)) return udrop_refuse(ERR_RUNNING_PROCEDURE, use.table);
  }
  return ERR_SUCCESS;
}

uint32_t udrop_refusals(Database* db, uint32_t user_id) {
  const uint32_t run_flags = db->run_flags.load(std::memory_order_acquire);
  // 1. User types and messages.
  if (db_dictionary(db)->format_version >= 20) {
    CatalogRow row;
    const int message =
        udrop_first_row(db, SYSTAB_USER_MESSAGES, udrop_column(db, SYSTAB_USER_MESSAGES, "creator_id"), user_id, &row);
    if (message < 0) return udrop_failed();
    const int type = message == 1 ? 1 : udrop_owns_marked_type(db, user_id);
    if (type < 0) return udrop_failed();
    if (type == 1) return udrop_refuse(ERR_USER_OWNS_TYPES, udrop_user_name(db, user_id));
  }
  // 2. Shared tables.
  if ((run_flags & DBRUN_FILL_NEXT_IDS_B) != 0) {
    const uint32_t status = udrop_check_shared_tables(db, user_id);
    if (status != ERR_SUCCESS) return status;
  }
  // 3. Loaded definitions.
  const uint32_t status = udrop_check_loaded_tables(db, user_id);
  if (status != ERR_SUCCESS) return status;
  // 4. Running procedures.
  if (const ProcedureObject* p = pcache_find_running(db, user_id)) {
    const std::string name = p->name != nullptr ? std::string(p->name->text, p->name->text_len)
                                                : std::to_string(p->proc_id);
    return udrop_refuse(ERR_RUNNING_PROCEDURE, name);
  }
  // The tables' drop must be there before anything changes.
  CatalogRow row;
  const int owns_table = udrop_first_row(db, SYSTAB_TABLES, udrop_column(db, SYSTAB_TABLES, "creator"), user_id, &row);
  if (owns_table < 0) return udrop_failed();
  const UserDropServices* services = g_user_drop_services.load(std::memory_order_acquire);
  if (owns_table == 1 && (services == nullptr || services->drop_table == nullptr)) {
    service_unavailable("dropping the tables of a user");
    return udrop_failed();
  }
  return ERR_SUCCESS;
}

bool udrop_delete(Database* db, uint32_t table, const char* column, uint32_t user_id) {
  // A table the file does not store holds no rows.
  CatalogStore* store = cat_store_of(db);
  if (store != nullptr && cat_store_table(store, table) == nullptr) return true;
  CatalogRowCursor c(db, table, true);
  if (!c.usable()) return false;
  if (!c.key(udrop_column(db, table, column), user_id)) return !err_pending();
  return c.remove_all(user_id) >= 0;
}

// Drops the user's objects of one kind, one at a time, each found again from the first row
// of `table` whose `owner_column` is the user. `drop` answers 473 or the recorded error.
template <class Drop>
uint32_t udrop_each(Database* db, uint32_t table, const char* owner_column, const char* key_column, uint32_t user_id,
                    Drop&& drop) {
  const uint32_t owner = udrop_column(db, table, owner_column);
  const uint32_t key = udrop_column(db, table, key_column);
  bool have_last = false;
  int64_t last = 0;
  for (;;) {
    CatalogRow row;
    const int found = udrop_first_row(db, table, owner, user_id, &row);
    if (found < 0) return udrop_failed();
    if (found == 0) return ERR_SUCCESS;
    const int64_t id = row.number(key);
    // A drop that answered success but left its row would loop for ever.
    if (have_last && id == last) {
      err_set1(ERR_FATAL, std::to_string(UDROP_CHECK_REPEATED).c_str());
      return ERR_FATAL;
    }
    have_last = true;
    last = id;
    const uint32_t status = drop(row, id);
    if (status != ERR_SUCCESS) {
      if (!err_pending()) err_set(status);
      return status;
    }
  }
}

}  // namespace

void cat_set_user_drop_services(const UserDropServices* services) {
  g_user_drop_services.store(services, std::memory_order_release);
}

uint32_t cat_drop_event_rows(Database* db, const char* name) {
  // Events are few: find the id of the one of that name (byte for byte).
  {
    CatalogRowCursor c(db, SYSTAB_EVENTS, false);
    if (!c.usable()) return udrop_failed();
    const uint32_t name_column = udrop_column(db, SYSTAB_EVENTS, "event_name");
    const uint32_t id_column = udrop_column(db, SYSTAB_EVENTS, "event_id");
    const size_t length = std::char_traits<char>::length(name);
    std::vector<int64_t> ids;
    for (;;) {
      const int at = c.fetch();
      if (at < 0) return udrop_failed();
      if (at == 0) break;
      CatalogRow row;
      c.row(&row);
      uint32_t n = 0;
      const char* text = row.text(name_column, &n);
      if (text != nullptr && n == length && std::char_traits<char>::compare(text, name, n) == 0) {
        ids.push_back(row.number(id_column));
      }
    }
    for (int64_t id : ids) {
      const uint32_t status = cat_delete_event_schedule_rows(db, static_cast<uint32_t>(id));
      if (status != ERR_SUCCESS) return status;
    }
  }
  return cat_delete_event_row(db, name);
}

uint32_t cat_drop_user(Database* db, uint32_t user_id) {
  uint32_t status = udrop_refusals(db, user_id);
  if (status != ERR_SUCCESS) return status;
  const uint32_t run_flags = db->run_flags.load(std::memory_order_acquire);
  const UserDropServices* services = g_user_drop_services.load(std::memory_order_acquire);

  // 5. Option settings, grants made to and by the user, memberships both ways, and the
  // EXECUTE grants to the user (privilege rows that name the user go in every database).
  const bool rows_gone = udrop_delete(db, SYSTAB_OPTION_SETTINGS, "user_id", user_id) &&
                         udrop_delete(db, SYSTAB_COLUMN_GRANTS, "grantee", user_id) &&
                         udrop_delete(db, SYSTAB_COLUMN_GRANTS, "grantor", user_id) &&
                         udrop_delete(db, SYSTAB_TABLE_GRANTS, "grantee", user_id) &&
                         udrop_delete(db, SYSTAB_TABLE_GRANTS, "grantor", user_id) &&
                         udrop_delete(db, SYSTAB_GROUP_MEMBERS, "group_id", user_id) &&
                         udrop_delete(db, SYSTAB_GROUP_MEMBERS, "member_id", user_id) &&
                         udrop_delete(db, SYSTAB_PROCEDURE_GRANTS, "user_id", user_id);
  if (!rows_gone) return udrop_failed();

  // 6. The user's link rows.
  if ((run_flags & DBRUN_FILL_NEXT_IDS_B) != 0) {
    if (db->special_user_id == static_cast<int32_t>(user_id)) db->special_user_id = -1;
    status = cat_delete_user_extra_rows(db, user_id);
    if (status != ERR_SUCCESS) return status;
  }

  // 7. Procedures, through the procedure cache.
  if ((run_flags & DBRUN_LOGGED_IDS) != 0) {
    status = udrop_each(db, SYSTAB_PROCEDURES, "creator_id", "proc_id", user_id, [db](const CatalogRow&, int64_t id) {
      return pcache_drop_and_delete(db, static_cast<uint32_t>(id));
    });
    if (status != ERR_SUCCESS) return status;
  }

  // 8. Events.
  const uint32_t event_name = udrop_column(db, SYSTAB_EVENTS, "event_name");
  status = udrop_each(db, SYSTAB_EVENTS, "creator_id", "event_id", user_id,
                      [db, services, event_name](const CatalogRow& row, int64_t) {
                        const std::string name = udrop_text(row, event_name);
                        return services != nullptr && services->drop_event != nullptr
                                   ? services->drop_event(db, name.c_str())
                                   : cat_drop_event_rows(db, name.c_str());
                      });
  if (status != ERR_SUCCESS) return status;

  // 9. Tables, each with a cleared error state.
  status = udrop_each(db, SYSTAB_TABLES, "creator", "table_id", user_id, [db, services](const CatalogRow&, int64_t id) {
    if (services == nullptr || services->drop_table == nullptr) {
      service_unavailable("dropping the tables of a user");
      return udrop_failed();
    }
    err_clear();
    return services->drop_table(db, static_cast<uint32_t>(id));
  });
  if (status != ERR_SUCCESS) return status;

  // 10 and 11. Login mappings to the user, then the user's own row.
  if (!udrop_delete(db, SYSTAB_LOGIN_MAPPINGS, "user_id", user_id) ||
      !udrop_delete(db, SYSTAB_USERS, "user_id", user_id)) {
    return udrop_failed();
  }
  return ERR_SUCCESS;
}
