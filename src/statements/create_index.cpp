// CREATE INDEX (create_index.h).
#include "statements/create_index.h"

#include <vector>

#include "catalog/catalog_create.h"
#include "catalog/index_maintenance.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "statements/authority.h"
#include "statements/definition_bracket.h"
#include "statements/definition_support.h"
#include "values/table_access_services.h"

namespace {

constexpr uint32_t kIndexUniqueFlag = 0x1;
constexpr uint32_t kIndexClusteredFlag = 0x2;

}  // namespace

// Returns the new index id, or 0 with the error in the task's state. The refusals before the table
// lookup hold nothing and return directly. After it, the table reference, the bracket and the
// engine entry may each need undoing, which finish() does.
uint32_t ddl_create_index(StatementRecord* statement) {
  Database* db = db_current();
  if (db == nullptr || statement == nullptr || statement->detail == nullptr) {
    service_unavailable("CREATE INDEX without a database");
    return 0;
  }
  const auto* def = static_cast<const IndexDefinition*>(statement->detail);
  const char* index_name = def->name != nullptr ? def->name : "";
  if (def->table == nullptr || def->columns == nullptr) {
    err_raise_416("an index needs a table and a column");
    return 0;
  }
  if ((def->flags & kIndexClusteredFlag) != 0) {
    err_set2(ERR_NOT_SUPPORTED, DDL_TEXT_CLUSTERED_INDEX, index_name);
    return 0;
  }
  DbDictionary* d = db_dictionary(db);
  const char* table_name = def->table->table != nullptr ? def->table->table : "";
  // 2. The table, with the REFERENCES privilege.
  const TableNameRecord name{def->table->owner, def->table->table};
  TableDef* t = auth_open_table_def_checked(&name, DDL_INDEX_PRIVILEGE);
  if (t == nullptr) return 0;
  // A declared temporary table skips the bracket, the open for change and the engine entry, so
  // finish() must undo only what was taken.
  const bool declared = t->has_flag(TDEF_SUPPLIED_TEMP);
  TaskContext* task = thr_current_task();
  bool entered = false;
  // 3. The bracket and the table opened for change.
  if (!declared) {
    if (!stmt_begin_definition()) {
      t->release();
      return 0;
    }
    // The definition returned here replaces the looked-up one and is what finish() releases. When
    // it is null the engine has not been entered yet, so only the bracket is ended.
    t = ddl_open_for_change(db, t);
    if (t == nullptr) {
      stmt_end_definition();
      return 0;
    }
    sched_enter_engine(task, t->storage_class == STORAGE_CLASS_EXTERNAL ? 1 : 0, 0);
    entered = true;
  }
  uint32_t index_id = 0;
  // The error state is read last because ending the bracket can itself fail: an index_id of 700
  // then still comes back as 0.
  auto finish = [&]() -> uint32_t {
    if (!declared) stmt_end_definition();
    t->release();
    if (entered) sched_leave_engine(task);
    return err_pending() ? 0 : index_id;
  };
  if (t->storage_class != STORAGE_CLASS_LOCAL) {
    service_unavailable("indexes of tables kept outside the database file");
    return finish();
  }
  // 6, 7. The file and the index row.
  const bool temporary = t->kind == TABLE_KIND_TEMP_GLOBAL || t->kind == TABLE_KIND_TEMP_LOCAL;
  CatalogRow row;
  row.set_number(0, t->id());
  // Indexes of temporary tables go to file 15, the number ddl_create_table also writes for such
  // tables; others follow their table's file.
  row.set_number(3, temporary ? 15 : t->file_number);
  static const char kLetters[] = {CAT_INDEX_UNIQUE, CAT_INDEX_NOT_UNIQUE, CAT_LETTER_ASC, CAT_LETTER_DESC};
  // The length 1 is needed because kLetters has no terminating null.
  row.set_text(4, (def->flags & kIndexUniqueFlag) != 0 ? &kLetters[0] : &kLetters[1], 1);
  row.set_number(5, t->owner);
  if ((d->capabilities & 0x3u) != 0) {
    row.set_text(8, CAT_INDEX_ATTR_A_TEXTS[0]);
    row.set_text(9, CAT_INDEX_ATTR_B_TEXTS[1]);
  }
  if ((d->capabilities & 0x4u) != 0) row.set_number(10, d->default_index_option);
  // 8. The key columns, in the statement's order.
  std::vector<CatalogRow> keys;
  for (const ListCell* c = def->columns; c != nullptr; c = c->next) {
    const auto* column_name = static_cast<const char*>(c->element);
    ColumnDef* column = cat_table_column_by_name(t, column_name);
    // Column number 0 is refused like an unknown name. The way out is finish(), since the table is
    // held by now.
    if (column == nullptr || column->column_number == 0) {
      err_set2(ERR_COLUMN_NOT_FOUND, column_name, table_name);
      return finish();
    }
    CatalogRow key;
    key.set_number(3, column->column_number);
    // A cell value of 2 means descending, any other ascending: for (a, b DESC) keys holds a with
    // the ascending letter, then b with the descending one.
    key.set_text(4, c->value == 2 ? &kLetters[3] : &kLetters[2], 1);
    keys.push_back(key);
  }
  // 9. The catalog makes the index (and builds it from the rows).
  const uint32_t result = cat_create_index(db, &row, index_name, &keys, true, &index_id);
  if (result != ERR_SUCCESS) {
    // An error the catalog has already recorded is kept; a bare status is reported with the index
    // and table names.
    if (!err_pending()) err_set2(result, index_name, table_name);
    index_id = 0;
  }
  return finish();
}
