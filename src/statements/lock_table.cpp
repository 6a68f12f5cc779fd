// LOCK TABLE (statement kind 15; see dml_statements.h).
#include "catalog/table_def.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "statements/authority.h"
#include "statements/dml_statements.h"
#include "txn/lock_manager.h"
#include "txn/lock_modes.h"

namespace {

// The lock manager's refusal, recorded again with the table's name.
void lock_refused(uint32_t status, const char* table_name) {
  if (err_pending() && err_current_number() == status) err_clear();
  err_raise_for_named(status, table_name);
}

}  // namespace

uint32_t stmt_lock_table(Connection* /*connection*/, StatementRecord* statement) {
  const auto* d = statement != nullptr ? static_cast<const StatementDetail*>(statement->detail) : nullptr;
  if (d == nullptr || d->object == nullptr || d->object->table == nullptr) {
    err_raise(ERR_SYNTAX);
    return err_current_number();
  }
  // Only a table is locked by this statement.
  if (d->variant != LOCK_TABLE_FORM_TABLE) {
    err_set2(ERR_NOT_SUPPORTED, "LOCK of this kind of object", d->object->table);
    return err_current_number();
  }
  const bool share = (d->flags & LOCK_TABLE_SHARE) != 0;
  // Share mode only reads: SELECT suffices; exclusive mode needs ALTER.
  const TableNameRecord name{d->object->owner, d->object->table};
  TableDef* t = auth_open_table_def_checked(&name, share ? PRIV_SELECT : PRIV_ALTER);
  if (t == nullptr) {
    // The lookup's own lock on the table can be refused too (an exclusive lock elsewhere).
    if (err_pending() && err_current_number() == ERR_LOCK_NOT_AVAILABLE) lock_refused(ERR_LOCK_NOT_AVAILABLE, name.table);
    return err_pending() ? err_current_number() : uint32_t(ERR_TABLE_NOT_FOUND);
  }
  LockMode mode = share ? LOCK_TABLE_SHARE_MODE : LOCK_TABLE_EXCLUSIVE_MODE;
  if ((d->flags & LOCK_TABLE_HOLD) != 0) mode |= LK_KEEP_AT_END;
  const uint32_t status = lk_table_lock(t->id(), mode, 0);
  if (status != ERR_SUCCESS) lock_refused(status, t->name_text() != nullptr ? t->name_text() : name.table);
  t->release();
  return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
}

uint32_t stmt_lock_table_for_change(TableDef* table) {
  if (table == nullptr) return ERR_SUCCESS;
  const uint32_t status = lk_table_lock(table->id(), LOCK_TABLE_CHANGE_MODE, 0);
  if (status != ERR_SUCCESS) lock_refused(status, table->name_text() != nullptr ? table->name_text() : "");
  return status;
}
