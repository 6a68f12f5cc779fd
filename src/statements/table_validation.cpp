// VALIDATE TABLE and VALIDATE INDEX over the storage layer's table check.
#include "statements/table_validation.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/table_check.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "catalog/system_tables.h"
#include "catalog/user_directory.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/names.h"
#include "sql/query_nodes.h"
#include "statements/authority.h"
#include "txn/lock_modes.h"
#include "values/table_access_services.h"

namespace {

// The name an index goes by in the check's messages.
const char* index_display_name(const BtreeIndex* index, const IndexDef* def, const char* table_name) {
  // The catalog's name comes first, then the storage layer's, then the table's. The text is
  // borrowed, so the table definition must stay held while the check can still print it.
  if (def != nullptr && def->name != nullptr) return name_text(def->name);
  if (index->name != nullptr) return index->name;
  return table_name;
}

// Foreign keys are passed over, so an index id that belongs to one gives null. The caller then
// uses the fallback name and flags 0.
const IndexDef* index_def_of(const TableDef* t, uint32_t index_id) {
  for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) == 0 && x->index_id == index_id) return x;
  }
  return nullptr;
}

// The statement's result is whatever error is pending, so a path that fails must record its error
// before returning through here.
uint32_t result() { return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS); }

// VALIDATE INDEX without a table: the SYSTAB_INDEXES row of the index name (names compare
// without letter case), only the current user's indexes unless the connection is DBA. The
// table's id and the index's creator, or false with 376 (no such index) or 200 (two tables
// have an index of the name) recorded.
bool find_index_table(const char* index_name, uint32_t* table_id, uint32_t* creator) {
  // Reads through SYSTAB_INDEXES row by row and does not stop at the first match, since a second
  // one makes the name ambiguous.
  Database* db = db_current();
  TaskContext* task = thr_current_task();
  Connection* connection = task != nullptr ? task->connection : nullptr;
  const bool dba = connection != nullptr && auth_conn_is_dba(connection, true);
  // No connection: no user, whose indexes are none.
  const uint32_t user = connection != nullptr ? conn_user_id(connection) : UINT32_MAX;
  const size_t n = std::strlen(index_name);
  bool found = false;
  if (db != nullptr) {
    CatalogCursor cursor(db, SYSTAB_INDEXES);
    if (!cursor) return false;
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
      uint32_t length = 0;
      const char* text = row.text(6, &length);
      // Lengths are compared first, so an index called ab is not matched by abc, and the bounded
      // compare stays within both texts.
      if (text == nullptr || length != n || strncasecmp(text, index_name, n) != 0) continue;
      // Other users' rows are dropped before the duplicate test. If two users each have an index
      // ix, each finds their own, while a DBA gets the ambiguity error.
      if (!dba && static_cast<uint32_t>(row.number(5)) != user) continue;
      if (found) {
        err_raise1(ERR_INDEX_NAME_AMBIGUOUS, index_name);
        return false;
      }
      found = true;
      *table_id = static_cast<uint32_t>(row.number(0));
      *creator = static_cast<uint32_t>(row.number(5));
    }
    // The loop ends the same way at the last row and on a failed fetch; a fetch error must not be
    // reported as a missing index.
    if (err_pending()) return false;
  }
  if (!found) err_raise1(ERR_INDEX_NOT_FOUND, index_name);
  return found;
}

}  // namespace

// Handles three forms: a table, an index with its table, and an index by name alone. All three
// settle on a held definition t and an owner, then share the authority test, the lock and the
// check.
uint32_t stmt_validate(Connection*, StatementRecord* statement) {
  const auto* d = static_cast<const StatementDetail*>(statement->detail);
  const bool index_form = d != nullptr && d->variant != 0;
  TableNameRecord name{nullptr, nullptr};
  if (d != nullptr && !index_form && d->object != nullptr) name = TableNameRecord{d->object->owner, d->object->table};
  if (d != nullptr && index_form) name = TableNameRecord{nullptr, d->name};
  const bool by_index_name = index_form && d->name == nullptr;
  // A missing detail record also ends here, because it leaves the table name null without being
  // the form by index name.
  if ((name.table == nullptr && !by_index_name) || (index_form && d->name2 == nullptr)) {
    err_raise(ERR_SYNTAX);
    return result();
  }
  // The table by name, or the table of the named index; only its owner (the index's
  // creator) or a DBA may check it.
  TableDef* t = nullptr;
  uint32_t owner = 0;
  if (by_index_name) {
    uint32_t table_id = 0;
    if (!find_index_table(d->name2, &table_id, &owner)) return result();
    uint32_t status = ERR_SUCCESS;
    // The definition is opened without a lock, as it serves only the checks below; the shared lock
    // follows once they pass.
    t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
    if (t == nullptr) {
      if (!err_pending()) err_raise1(ERR_INDEX_NOT_FOUND, d->name2);
      return result();
    }
  } else {
    t = auth_open_table_def_checked(&name, 0);
    if (t == nullptr) return result();
    owner = t->owner;
  }
  // The text may belong to t, so errors that name the table are raised before t is released.
  const char* table_name = t->name_text() != nullptr ? t->name_text() : name.table != nullptr ? name.table : "";
  if (!auth_is_user_or_dba(owner, true) && !auth_has_authority(AUTH_CONNECTION_DBA, true)) {
    // Only an absent error or a plain message is replaced by this statement's own wording; any
    // other error from the authority calls is kept.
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
  // Has to come before the first walk of t->indexes; the search below and index_def_of both read
  // that list.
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
  // Taken after the refusals above, so a statement refused there does not hold up writers with
  // this lock.
  if (cat_lock_table(table_id, LK_MODE_SHARED) != ERR_SUCCESS) {
    if (!err_pending()) err_raise(ERR_FATAL);
    t->release();
    return result();
  }
  Database* db = db_current();
  StoredTableRef* ref = db != nullptr ? db_stored_table(db, table_id) : nullptr;
  // A table not yet bound to its storage is bound on demand and looked up again, unless the first
  // lookup recorded an error.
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
    // Comparing pointers is enough, since both come from the list of t. An index without a
    // definition gives null, which never equals wanted.
    if (index_form && def != wanted) continue;
    const uint32_t flags = def != nullptr ? def->flags & (IDX_UNIQUE_CONSTRAINT | IDX_FOREIGN_KEY) : 0;
    indexes.push_back(TableCheckIndex{index, index_display_name(index, def, table_name), flags});
  }
  // The catalog can know the index while no bound storage index matches it. Without this test the
  // check would run on an empty list and could report success.
  if (index_form && indexes.empty()) {
    err_raise1(ERR_INDEX_NOT_FOUND, d->name2);
    t->release();
    return result();
  }
  (void)tchk_check_table(ref->storage, ref->layout, indexes.data(), uint32_t(indexes.size()),
                         index_form ? TCHK_MODE_INDEXES : TCHK_MODE_ROWS_AND_INDEXES, table_name);
  // Released only after the check, whose index names may point into t. The check's return value is
  // dropped because its findings arrive through the error state.
  t->release();
  return result();
}
