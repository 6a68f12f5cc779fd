// DROP TABLE (drop_table.h).
#include "statements/drop_table.h"

#include "catalog/new_tables.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "catalog/table_drop.h"
#include "catalog/table_lookup.h"
#include "catalog/user_drop.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "sql/parse_nodes.h"
#include "statements/authority.h"
#include "statements/definition_bracket.h"
#include "statements/definition_support.h"
#include "values/table_access_services.h"

int64_t ddl_drop_table(StatementRecord* statement) {
  const auto* ref = statement != nullptr ? static_cast<const TableRefNode*>(statement->detail) : nullptr;
  if (db_current() == nullptr || ref == nullptr) {
    service_unavailable("DROP TABLE without a database");
    return -1;
  }
  if (ref->table == nullptr) {
    err_raise(ERR_SYNTAX);
    return -1;
  }
  // The connection's temporary table of the name hides a stored one.
  const TableNameRecord name{ref->owner, ref->table};
  TableDef* t = auth_open_table_def_checked(&name, 0);
  if (t == nullptr) return -1;
  if (!t->has_flag(TDEF_SUPPLIED_TEMP)) {
    if (!auth_is_user_or_dba(t->owner, true)) {
      t->release();
      err_raise_message(MSG_NO_ALTER_PERMISSION, ref->table);
      return -1;
    }
    return ddl_drop_stored_table(db_current(), t) == ERR_SUCCESS ? 0 : -1;
  }
  // Its pages go, then it leaves the list (the list's reference); ours goes last.
  cat_table_unload(t, true);
  t->release();
  return 0;
}

uint32_t ddl_drop_stored_table(Database* db, TableDef* t) {
  if (!stmt_begin_definition()) {
    t->release();
    return err_current_number();
  }
  t = ddl_open_for_change(db, t);
  if (t == nullptr) {
    stmt_end_definition();
    return err_current_number();
  }
  TaskContext* task = thr_current_task();
  sched_enter_engine(task, t->storage_class == STORAGE_CLASS_EXTERNAL ? 1 : 0, 0);
  // Another connection's rows of a global temporary table would outlive their definition.
  if (!ddl_check_global_temp_free(task->connection, db, t)) {
    stmt_end_definition();
    sched_leave_engine(task);
    return err_current_number();
  }
  const bool global_temporary = t->kind == TABLE_KIND_TEMP_GLOBAL;
  const uint32_t id = t->id();
  uint32_t result = cat_drop_table(t, true);
  stmt_end_definition();
  t->release();
  // The dropping connection's own rows go with the definition (their changes were
  // committed by the bracket's start).
  if (global_temporary && result == ERR_SUCCESS && !err_pending()) cat_drop_global_temp_rows(id);
  sched_leave_engine(task);
  if (err_pending()) return err_current_number();
  return result;
}

namespace {

// A user's table, found by id and dropped as DROP TABLE drops it.
uint32_t drop_user_table(Database* db, uint32_t table_id) {
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) return err_pending() ? err_current_number() : status;
  return ddl_drop_stored_table(db, t);
}

const UserDropServices kUserDrop{drop_user_table, nullptr};

}  // namespace

void ddl_install_user_drop(bool on) { cat_set_user_drop_services(on ? &kUserDrop : nullptr); }
