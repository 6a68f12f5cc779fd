// The database's interface for loaded components: the catalog interface family's entry
// point. A component receives one for the database it works in and reaches through it the
// database's table 42 object cache, its property record, its tables (by id, by name, in id
// order) and its database-file objects.
//
// Counting: the object stands for the database itself. It holds one reference on the
// database for as long as it lives, so that a component's reference keeps the database
// object alive; its own count starts at 1 (the creator's) and the release that brings it to
// 0 drops the database reference and frees the object. The query for the object-cache id
// answers the database's cache without adding a reference (the database owns the cache).
//
// Every operation runs on the calling task, whose current database is this one; catalog
// reads and writes follow the family's rules (catalog_interface.h).
//
// Thread-safety: the count changes atomically; the rest is used by one component at a time.
#pragma once

#include <cstdint>

#include "catalog/catalog_interface.h"

struct Database;
struct DbPropertyRecord;
struct Collation;
class CatalogObject;
class CatalogObjectCache;
class DbFileObject;
class TableDef;

inline constexpr InterfaceId IID_DATABASE_INTERFACE = {{0x524F574Eu, 0x0109u, 0x2600u, 0x1u, 0x0u}};

class DatabaseInterface final : public CatalogInterfaceObject {
 public:
  // The interface of `db` with one reference (count 1); it holds a reference on `db`.
  static DatabaseInterface* open(Database* db);

  // The base id and the database's own id: this object with a reference added; the
  // object-cache id: the database's CatalogObjectCache, no reference added (E_FAIL when the
  // database has none); anything else E_NOINTERFACE with *out null.
  ComResult query_interface(const InterfaceId& id, void** out) override;

  Database* database() const { return db_; }

  // ---- Accessors ----
  CatalogObjectCache* object_cache() const;
  // The table 42 object of an id (0 makes a new one) with a reference: the cache's get.
  ComResult object_by_id(uint32_t id, CatalogObject** out);
  Collation* collation() const;
  uint16_t format_version() const;
  uint32_t max_block_size() const;
  // Bits 0 and 1 of the database's capability word.
  uint32_t capability_bits() const;

  // ---- The property record (getters answer 0 without one) ----
  DbPropertyRecord* properties() const;
  // Stamp 1 and 2 (0 when NULL or without a record) and stamp 3.
  uint64_t property_stamp(int which) const;
  // One of the values of columns 4 to 8 (index 0..4); 0 without a record.
  int32_t property_value(uint32_t index) const;
  // The current stamp into stamp 1, 2 or 3; the record becomes dirty. Nothing without one.
  void set_property_stamp(int which);
  // 0, or E_FAIL with the record still dirty (dbprops_save); 0 without a record.
  ComResult save_properties();

  // ---- Tables ----
  // The definition of a table with a reference (TableDef::release): a loaded one (the
  // connection's temporary tables, then the database's list) or, below the temporary
  // floor, the one read from its SYSTAB_TABLES row. E_FAIL when there is none.
  ComResult table_by_id(uint32_t table_id, TableDef** out);
  // The table named `name` owned by `owner`, its indexes loaded when asked. Not found:
  // error 407 with the name; another failure: the lookup's status; both give E_FAIL.
  ComResult table_by_name(uint32_t owner, const char* name, bool with_indexes, TableDef** out);
  // The smallest SYSTAB_TABLES id above `after` (0 starts) into *next; 0 at the end.
  ComResult next_table_id(uint32_t after, uint32_t* next);

  // ---- Database-file objects (the database's list) ----
  ComResult file_by_number(uint16_t number, const char* key_text, DbFileObject** out);
  ComResult file_by_name(const char* name, const char* key_text, DbFileObject** out);
  ComResult drop_file(DbFileObject* object, int mode, const char* name);
  ComResult next_file(uint16_t previous, DbFileObject** out);

 private:
  explicit DatabaseInterface(Database* db);
  ~DatabaseInterface() override;

  Database* db_;
};
