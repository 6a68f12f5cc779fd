// VALIDATE TABLE and VALIDATE INDEX over the storage layer's table check.
#include "statements/table_validation.h"

#include <strings.h>

#include <vector>

#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/table_check.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/table_cursor.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "catalog/user_directory.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "sql/query_nodes.h"
#include "statements/authority.h"
#include "txn/lock_modes.h"
#include "values/table_access_services.h"

namespace {

// The name an index goes by in the check's messages.
const char* index_display_name(const BtreeIndex* index, const IndexDef* def, const char* table_name) {
  if (def != nullptr && def->name != nullptr) return name_text(def->name);
  if (index->name != nullptr) return index->name;
  return table_name;
}

const IndexDef* index_def_of(const TableDef* t, uint32_t index_id) {
  for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) == 0 && x->index_id == index_id) return x;
  }
  return nullptr;
}

uint32_t result() { return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS); }

}  // namespace

uint32_t stmt_validate(Connection*, StatementRecord* statement) {
  const auto* d = static_cast<const StatementDetail*>(statement->detail);
  const bool index_form = d != nullptr && d->variant != 0;
  TableNameRecord name{nullptr, nullptr};
  if (d != nullptr && !index_form && d->object != nullptr) name = TableNameRecord{d->object->owner, d->object->table};
  if (d != nullptr && index_form) name = TableNameRecord{nullptr, d->name};
  if (name.table == nullptr || (index_form && d->name2 == nullptr)) {
    err_raise(ERR_SYNTAX);
    return result();
  }
  // The table by name; only its owner or a DBA may check it.
  TableDef* t = auth_open_table_def_checked(&name, 0);
  if (t == nullptr) return result();
  const char* table_name = t->name_text() != nullptr ? t->name_text() : name.table;
  if (!auth_is_user_or_dba(t->owner, true) && !auth_has_authority(AUTH_CONNECTION_DBA, true)) {
    if (!err_pending() || err_current_number() == ERR_MESSAGE) {
      err_clear();
      err_raise_message(index_form ? MSG_VALIDATE_INDEX_OWNER : MSG_VALIDATE_TABLE_OWNER,
                        index_form ? d->name2 : table_name);
    }
    t->release();
    return result();
  }
  if (t->kind == TABLE_KIND_VIEW || t->kind == TABLE_KIND_TEMP_GLOBAL) {
    err_raise1(ERR_NOT_A_STORED_TABLE, table_name);
    t->release();
    return result();
  }
  cat_table_ensure_indexes(t);
  const IndexDef* wanted = nullptr;
  if (index_form) {
    for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
      if ((x->flags & IDX_FOREIGN_KEY) != 0 || x->name == nullptr) continue;
      if (strcasecmp(name_text(x->name), d->name2) == 0) wanted = x;
    }
    if (wanted == nullptr) {
      err_raise1(ERR_INDEX_NOT_FOUND, d->name2);
      t->release();
      return result();
    }
  }
  // No writer changes the table while it is walked.
  const uint32_t table_id = t->id();
  if (cat_lock_table(table_id, LK_MODE_SHARED) != ERR_SUCCESS) {
    if (!err_pending()) err_raise(ERR_FATAL);
    t->release();
    return result();
  }
  Database* db = db_current();
  StoredTableRef* ref = db != nullptr ? db_stored_table(db, table_id) : nullptr;
  if (ref == nullptr && db != nullptr && !err_pending() && db_bind_table(db, table_id)) ref = db_stored_table(db, table_id);
  if (ref == nullptr || ref->storage == nullptr) {
    if (!err_pending()) err_raise1(ERR_NOT_A_STORED_TABLE, table_name);
    t->release();
    return result();
  }
  std::vector<TableCheckIndex> indexes;
  for (uint32_t i = 0; i < ref->index_count; ++i) {
    BtreeIndex* index = ref->indexes[i];
    if (index == nullptr) continue;
    const IndexDef* def = index_def_of(t, index->index_id);
    if (index_form && def != wanted) continue;
    const uint32_t flags = def != nullptr ? def->flags & (IDX_UNIQUE_CONSTRAINT | IDX_FOREIGN_KEY) : 0;
    indexes.push_back(TableCheckIndex{index, index_display_name(index, def, table_name), flags});
  }
  if (index_form && indexes.empty()) {
    err_raise1(ERR_INDEX_NOT_FOUND, d->name2);
    t->release();
    return result();
  }
  (void)tchk_check_table(ref->storage, ref->layout, indexes.data(), uint32_t(indexes.size()),
                         index_form ? TCHK_MODE_INDEXES : TCHK_MODE_ROWS_AND_INDEXES, table_name);
  t->release();
  return result();
}
