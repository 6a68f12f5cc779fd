// The next-id record of an open database (see catalog_next_ids.h).
#include "catalog/catalog_next_ids.h"

#include <cstring>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"

namespace {

constexpr uint32_t kUserNameColumn = 1;

// Walks the users table until a name matches and answers cat_value_id of that row's column 0. The
// answer is -1 when the cursor can't be opened, no row matches, or a fetch fails, since any result
// but 1 ends the loop.
int32_t internal_user_id(Database* db) {
  CatalogCursor c(db, SYSTAB_USERS);
  if (!c) return -1;
  CatalogRow row;
  CatalogRowId at;
  const size_t wanted = std::strlen(DB_INTERNAL_USER_NAME);
  while (tcur_fetch_row(c.get(), &row, &at) == 1) {
    uint32_t length = 0;
    const char* name = row.text(kUserNameColumn, &length);
    // The lengths are compared first, so memcmp reads only bytes the cell has; a 15-byte name that
    // merely begins with the 14-byte wanted one is rejected.
    if (name != nullptr && length == wanted && std::memcmp(name, DB_INTERNAL_USER_NAME, wanted) == 0)
      return static_cast<int32_t>(cat_value_id(&db->dictionary, row.number(0), false));
  }
  return -1;
}

}  // namespace

// Resets special_user_id before the null test, so it is -1 even for a database without a next-id
// record.
void db_load_next_ids(Database* db) {
  db->special_user_id = -1;
  DatabaseNextIds* ids = db->next_ids;
  if (ids == nullptr) return;
  const uint32_t flags = db->run_flags.load(std::memory_order_relaxed);
  if ((flags & (DBRUN_FILL_NEXT_IDS_A | DBRUN_FILL_NEXT_IDS_B)) == (DBRUN_FILL_NEXT_IDS_A | DBRUN_FILL_NEXT_IDS_B)) {
    ids->table_19 = static_cast<uint32_t>(cat_max_column_value(db, 19, 0));
    ids->table_27 = static_cast<uint16_t>(cat_max_column_value(db, 27, 0));
    ids->table_49 = static_cast<uint32_t>(cat_max_column_value(db, 49, 0));
    ids->table_47 = static_cast<uint32_t>(cat_max_column_value(db, 47, 0));
    db->special_user_id = internal_user_id(db);
  }
  if ((flags & DBRUN_LOGGED_IDS) != 0) {
    // In read-only mode both ids become 0 without reading either table.
    if ((flags & DBRUN_READONLY_MODE) != 0) {
      ids->procedures = 0;
      ids->table_17 = 0;
    } else {
      ids->procedures = static_cast<uint32_t>(cat_max_column_value(db, SYSTAB_PROCEDURES, 0));
      ids->table_17 = static_cast<uint32_t>(cat_max_column_value(db, 17, 0));
    }
  }
}

// The record holds the highest id used, one below the given next id: 500 stores 499. Zero and
// negative values leave it alone.
void cat_next_id_49(Database* db, int64_t value) {
  if (value > 0 && db->next_ids != nullptr) db->next_ids->table_49 = static_cast<uint32_t>(value - 1);
}

// Overwrites whatever cat_next_id_49 stored; without a record the id is still read and answered.
uint32_t cat_max_id_49(Database* db) {
  const uint32_t id = static_cast<uint32_t>(cat_max_column_value(db, 49, 0));
  if (db->next_ids != nullptr) db->next_ids->table_49 = id;
  return id;
}
