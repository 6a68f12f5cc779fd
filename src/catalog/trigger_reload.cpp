// A table's trigger lists read again after a change of its keys (trigger_reload.h).
#include "catalog/trigger_reload.h"

#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/error_state.h"

bool cat_table_has_referential_trigger_lists(const TableDef* table) {
  for (uint32_t list : {4u, 6u, 8u, 10u}) {
    if (cat_table_trigger_list(table, list) != nullptr) return true;
  }
  return false;
}

bool cat_reload_triggers(TableDef* table) {
  if (table == nullptr || !table->has_flag(TDEF_INDEXES_LOADED)) return true;
  cat_table_free_triggers(table);
  cat_table_load_triggers(table);
  // The outcome is taken from the pending error state, not from the load itself, so an error
  // already pending on entry also gives false.
  return !err_pending();
}

bool cat_reload_triggers_after_key_change(TableDef* table) {
  // The tests stop at the first true one, so false means that a reload ran and failed.
  return table == nullptr || !cat_table_has_referential_trigger_lists(table) || cat_reload_triggers(table);
}
