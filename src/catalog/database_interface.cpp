// The database's interface for loaded components (see database_interface.h).
#include "catalog/database_interface.h"

#include "catalog/catalog_object_interface.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/dbfile_interface.h"
#include "catalog/property_record_interface.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

// Gives a component a counted handle on one database: creation takes a database reference that
// destruction gives back, and the calls in between forward to the database's own object cache,
// property record, table lookups and file list. Calls that hand back a table, object or file clear
// the result first, so a failure leaves null or 0 there. A null database yields no interface, so
// the other methods use db_ without checking it.
DatabaseInterface* DatabaseInterface::open(Database* db) {
  if (db == nullptr) return nullptr;
  return new DatabaseInterface(db);
}

DatabaseInterface::DatabaseInterface(Database* db) : CatalogInterfaceObject(IID_DATABASE_INTERFACE), db_(db) {
  db_add_ref(db_);
}

DatabaseInterface::~DatabaseInterface() { db_release(db_); }

ComResult DatabaseInterface::query_interface(const InterfaceId& id, void** out) {
  // A null `out` skips this branch and is left to the base class. Without a cache, null is stored
  // and the answer is COM_E_FAIL, not the base's answer for an unknown id.
  if (out != nullptr && iid_equal(id, IID_CATALOG_OBJECT_CACHE)) {
    *out = db_->object_cache;
    return db_->object_cache != nullptr ? COM_OK : COM_E_FAIL;
  }
  return CatalogInterfaceObject::query_interface(id, out);
}

// ---- Accessors ---------------------------------------------------------------------------------

CatalogObjectCache* DatabaseInterface::object_cache() const { return db_->object_cache; }

ComResult DatabaseInterface::object_by_id(uint32_t id, CatalogObject** out) {
  *out = nullptr;
  if (db_->object_cache == nullptr) return COM_E_FAIL;
  return db_->object_cache->get(id, out);
}

Collation* DatabaseInterface::collation() const { return db_->collation; }
uint16_t DatabaseInterface::format_version() const { return db_->header.format_version; }
uint32_t DatabaseInterface::max_block_size() const { return db_->max_block_size; }
// Masks off the other capabilities: a word of 0x406 answers 2.
uint32_t DatabaseInterface::capability_bits() const { return db_->capability_word() & 0x3u; }

// ---- The property record ---------------------------------------------------------------------

DbPropertyRecord* DatabaseInterface::properties() const { return db_->properties_row; }

// An answer of 0 is ambiguous: no record, a NULL stamp or a `which` outside 1 to 3. Stamp 3 has no
// null flag to test.
uint64_t DatabaseInterface::property_stamp(int which) const {
  const DbPropertyRecord* r = db_->properties_row;
  if (r == nullptr) return 0;
  switch (which) {
    case 1: return r->stamp_1.is_null ? 0 : static_cast<uint64_t>(r->stamp_1.value);
    case 2: return r->stamp_2.is_null ? 0 : static_cast<uint64_t>(r->stamp_2.value);
    case 3: return static_cast<uint64_t>(r->stamp_3);
    default: return 0;
  }
}

int32_t DatabaseInterface::property_value(uint32_t index) const {
  const DbPropertyRecord* r = db_->properties_row;
  // The bound follows the array's own size, and since the index is unsigned one comparison covers
  // the whole range.
  if (r == nullptr || index >= sizeof(r->values) / sizeof(r->values[0])) return 0;
  return r->values[index];
}

// Changes only the record in memory; save_properties must follow for the stamp to be stored.
void DatabaseInterface::set_property_stamp(int which) {
  DbPropertyRecord* r = db_->properties_row;
  if (r == nullptr) return;
  switch (which) {
    case 1: dbprops_stamp_1(r); break;
    case 2: dbprops_stamp_2(r); break;
    case 3: dbprops_stamp_3(r); break;
    default: break;
  }
}

ComResult DatabaseInterface::save_properties() {
  if (db_->properties_row == nullptr) return COM_OK;
  return dbprops_save(db_, db_->properties_row);
}

// ---- Tables ----------------------------------------------------------------------------------

ComResult DatabaseInterface::table_by_id(uint32_t table_id, TableDef** out) {
  *out = nullptr;
  TableDef* t = cat_get_loaded_table(db_, table_id);
  // An id at or above the temporary floor that is not loaded fails here without a catalog read.
  // The fallback takes no database argument, so it depends on db_ being the task's current
  // database.
  if (t == nullptr && table_id < cat_temp_id_floor(&db_->dictionary)) {
    uint32_t status = ERR_SUCCESS;
    t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  }
  if (t == nullptr) return COM_E_FAIL;
  *out = t;
  return COM_OK;
}

ComResult DatabaseInterface::table_by_name(uint32_t owner, const char* name, bool with_indexes, TableDef** out) {
  *out = nullptr;
  if (name == nullptr) return COM_E_FAIL;
  // The lookup receives no count, so NAMECACHE_NONE ends the one-owner list.
  const uint32_t owners[] = {owner, NAMECACHE_NONE};
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_find_table_by_name(owners, name, &status);
  if (t == nullptr) {
    // No table with a success status also counts as not found, so the caller always gets an error
    // raised along with COM_E_FAIL.
    if (status == ERR_OBJECT_NOT_FOUND || status == ERR_SUCCESS) {
      err_raise1(ERR_QUALIFIER_NOT_FOUND, name);
    } else {
      err_raise(status);
    }
    return COM_E_FAIL;
  }
  if (with_indexes) cat_table_ensure_indexes(t);
  *out = t;
  return COM_OK;
}

ComResult DatabaseInterface::next_table_id(uint32_t after, uint32_t* next) {
  *next = 0;
  // The column's position depends on the database's capabilities, so it is looked up on each call;
  // a negative position means there is no such column.
  const int id_at = systab_column_position(SYSTAB_TABLES, "table_id", db_->dictionary.capabilities);
  if (id_at < 0) return COM_E_FAIL;
  // The 64-bit -1 means "nothing found" and cannot collide with a 32-bit id. With ids 1, 5 and 9,
  // `after` 5 gives 9, while `after` 9 leaves -1 and gives 0 with COM_OK, so a loop must stop on 0
  // as well as on failure.
  int64_t best = -1;
  if (!cat_smallest_number_after(db_, SYSTAB_TABLES, static_cast<uint32_t>(id_at), after, &best)) return COM_E_FAIL;
  *next = best < 0 ? 0 : static_cast<uint32_t>(best);
  return COM_OK;
}

// ---- Database-file objects -----------------------------------------------------------------

ComResult DatabaseInterface::file_by_number(uint16_t number, const char* key_text, DbFileObject** out) {
  *out = nullptr;
  if (db_->file_objects == nullptr) return COM_E_FAIL;
  return db_->file_objects->find_by_number(number, key_text, out);
}

ComResult DatabaseInterface::file_by_name(const char* name, const char* key_text, DbFileObject** out) {
  *out = nullptr;
  if (db_->file_objects == nullptr) return COM_E_FAIL;
  return db_->file_objects->find_by_name(name, key_text, out);
}

ComResult DatabaseInterface::drop_file(DbFileObject* object, int mode, const char* name) {
  if (db_->file_objects == nullptr) return COM_E_FAIL;
  return db_->file_objects->drop(object, mode, name);
}

ComResult DatabaseInterface::next_file(uint16_t previous, DbFileObject** out) {
  *out = nullptr;
  // A database without a file list answers COM_E_FAIL, as in the other file calls, rather than an
  // empty walk.
  if (db_->file_objects == nullptr) return COM_E_FAIL;
  return db_->file_objects->next(previous, out);
}
