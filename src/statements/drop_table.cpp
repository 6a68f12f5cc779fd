// DROP TABLE (drop_table.h).
#include "statements/drop_table.h"

#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/parse_nodes.h"
#include "statements/authority.h"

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
    t->release();
    service_unavailable("DROP TABLE of a stored table");
    return -1;
  }
  // Its pages go, then it leaves the list (the list's reference); ours goes last.
  cat_table_unload(t, true);
  t->release();
  return 0;
}
