// The table 42 catalog objects, their table 43 row objects and the database's
// CatalogObjectCache that holds them (members of the catalog interface family,
// catalog_interface.h).
//
// Ownership: the cache's list owns the table 42 objects. Their AddRef and Release only
// change the count; an object leaves the list and is destroyed only when it is saved while
// marked deleted, or with the cache. A table 43 row object belongs to its owner's list and
// has no count of its own: its AddRef and Release act on the owner, and it holds one
// reference on the owner from its making until it is destroyed (saved while discarded, or
// with the owner).
//
// Creating and destroying a cache: the database object makes one at initialisation with
// cat_object_cache_create(db) and ends it at its close with cat_object_cache_destroy(cache),
// which frees every object still cached (nothing is written: unsaved changes are lost).
//
// Thread-safety: the id counter is set and raised under the cache's QueueLock; the other
// list changes are made by the calling task without a lock (components use the objects of
// one database one at a time). Saves run in the calling task's transaction.
#pragma once

#include <cstdint>

#include "catalog/catalog_interface.h"
#include "runtime/queue_lock.h"

class CatalogObjectCache;
class CatalogObject;

// One row of table 43: (table id, owner id) -> value. Owner id = its table 42 object's id.
class CatalogObjectRow final : public ComObject {
 public:
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;   // on the owner
  uint32_t release() override;   // on the owner

  CatalogObject* owner() const { return owner_; }
  uint32_t table_id() const { return table_id_; }
  int32_t value() const { return value_; }
  bool dirty() const { return dirty_; }
  bool is_new() const { return new_row_; }

  void set_table_id(uint32_t id) { table_id_ = id, dirty_ = true; }
  void set_value(int32_t value) { value_ = value, dirty_ = true; }
  void set_discard(bool discard) { discard_ = discard, dirty_ = true; }
  // The save pattern (key: owner id, table id); then a discarded object drops its
  // reference on the owner, leaves the owner's list and is destroyed.
  ComResult save();

 private:
  friend class CatalogObject;
  explicit CatalogObjectRow(CatalogObject* owner);
  ~CatalogObjectRow() = default;

  CatalogObject* owner_;
  CatalogObjectRow* next_ = nullptr;
  uint32_t table_id_ = 0;
  int32_t value_ = 0;
  bool discard_ = false;
  bool dirty_ = false;
  bool new_row_ = false;
};

// One row of table 44: a link between two columns, (first table, first column) and
// (second table, second column), owned by a table 42 object (owner id = its id). The key
// columns (owner and both pairs) are set before the first save.
class CatalogObjectLink final : public ComObject {
 public:
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;   // on the owner
  uint32_t release() override;   // on the owner

  CatalogObject* owner() const { return owner_; }
  uint32_t first_table() const { return first_table_; }
  uint32_t first_column() const { return first_column_; }
  uint32_t second_table() const { return second_table_; }
  uint32_t second_column() const { return second_column_; }
  bool flag() const { return flag_; }
  int32_t value(uint32_t i) const { return i < 3 ? values_[i] : 0; }
  // 1 to 3 for the three kind words, 0 for any other text.
  int32_t kind() const { return kind_; }
  bool truth() const { return truth_; }
  bool dirty() const { return dirty_; }
  bool is_new() const { return new_row_; }

  void set_first(uint32_t table, uint32_t column) { first_table_ = table, first_column_ = column, dirty_ = true; }
  void set_second(uint32_t table, uint32_t column) { second_table_ = table, second_column_ = column, dirty_ = true; }
  void set_flag(bool on) { flag_ = on, dirty_ = true; }
  void set_value(uint32_t i, int32_t v) {
    if (i < 3) values_[i] = v;
    dirty_ = true;
  }
  void set_kind(int32_t kind) { kind_ = kind, dirty_ = true; }
  void set_truth(bool on) { truth_ = on, dirty_ = true; }
  void set_discard(bool discard) { discard_ = discard, dirty_ = true; }
  // The save pattern (key: owner id and both pairs; columns 3, 9, 6, 7, 8, 10); then a
  // discarded link drops its reference on the owner, leaves the owner's list and is
  // destroyed (also when its cursor could not be opened, answering E_FAIL).
  ComResult save();

 private:
  friend class CatalogObject;
  explicit CatalogObjectLink(CatalogObject* owner);
  ~CatalogObjectLink() = default;
  void fill_from_row(const CatalogRow& row);
  void drop();

  CatalogObject* owner_;
  CatalogObjectLink* next_ = nullptr;
  uint32_t first_table_ = 0;
  uint32_t first_column_ = 0;
  uint32_t second_table_ = 0;
  uint32_t second_column_ = 0;
  bool flag_ = false;
  int32_t values_[3] = {};
  int32_t kind_ = 0;
  bool truth_ = false;
  bool discard_ = false;
  bool dirty_ = false;
  bool new_row_ = false;
};

// A byte field of a table 42 object: its own copy of exactly `length` bytes.
struct CatalogBytes {
  uint8_t* bytes = nullptr;  // new[]; null when empty
  uint16_t length = 0;
};

class CatalogObject final : public CatalogInterfaceObject {
 public:
  // Count + 1 / count - 1: the cache owns the object, Release never destroys it.
  uint32_t release() override;

  CatalogObjectCache* cache() const { return cache_; }
  uint32_t id() const { return id_; }
  int32_t value_1() const { return value_1_; }
  uint16_t value_2() const { return value_2_; }
  const char* name() const { return name_; }
  bool flag() const { return flag_; }
  uint32_t owner_id() const { return owner_id_; }
  const CatalogBytes& field_a() const { return field_a_; }
  int32_t field_a_value() const { return field_a_value_; }
  const CatalogBytes& field_b() const { return field_b_; }
  const CatalogBytes& field_c() const { return field_c_; }
  int64_t value_3() const { return value_3_; }
  int64_t value_4() const { return value_4_; }
  bool truth() const { return truth_; }
  const char* note() const { return note_; }
  bool dirty() const { return dirty_; }
  bool is_new() const { return new_row_; }
  bool deleted() const { return deleted_; }
  // 1 when the cache may drop the object: no reference held, nothing unsaved (rows
  // included).
  int may_go() const;

  // Every setter stores its value and marks the object dirty.
  void set_value_1(int32_t v);
  void set_value_2(uint16_t v);
  void set_name(const char* text);
  void set_flag(bool on);
  void set_owner_id(uint32_t id);
  void set_field_a(const uint8_t* bytes, uint16_t length, int32_t value);
  void set_field_b(const uint8_t* bytes, uint16_t length);
  void set_field_c(const uint8_t* bytes, uint16_t length);
  void set_value_3(int64_t v);
  void set_value_4(int64_t v);
  void set_truth(bool on);
  void set_note(const char* text);  // null clears it
  void mark_deleted();

  // The save pattern over table 42 (columns 1, 5, 2, 13, 14, 15, 8, 7, 6, 10, 9, 12, 11, 4,
  // 3, and 16 when there is a note; 0 too for a new row, which is inserted). An object
  // marked deleted is dropped instead: its row objects destroyed, its rows in table 43
  // deleted, it leaves the cache's list, its table 42 row is deleted and it is destroyed
  // (the caller's pointer is then dangling).
  ComResult save();

  // ---- table 43 rows ----
  // A new row object (owner id set, new row, first in the list). It comes with the one
  // reference it holds on its owner until it is destroyed (the caller adds its own when it
  // keeps the object beyond that); the answers of the enumerations carry a reference.
  CatalogObjectRow* new_row();
  // Enumeration in table-id order: the row after `previous` (released) or the first;
  // null when none. The answer carries a reference (on this object).
  ComResult next_row(CatalogObjectRow* previous, CatalogObjectRow** out);
  uint32_t row_object_count() const;

  // ---- table 44 links ----
  // A new link (owner id set, new row, first in the list) with the owner's reference.
  CatalogObjectLink* new_link();
  // Enumeration in (first pair, second pair) order after `previous` (released), or the
  // first; null when none. The answer carries a reference (on this object).
  ComResult next_link(CatalogObjectLink* previous, CatalogObjectLink** out);
  uint32_t link_object_count() const;

 private:
  friend class CatalogObjectCache;
  friend class CatalogObjectRow;
  friend class CatalogObjectLink;
  explicit CatalogObject(CatalogObjectCache* cache);
  ~CatalogObject() override;
  void fill_from_row(const CatalogRow& row);
  // The cached row object with the table id, or a new clean one built from the row.
  CatalogObjectRow* row_object_for(const CatalogRow& row);
  void unlink_row(CatalogObjectRow* row);
  void destroy_rows();
  CatalogObjectLink* link_object_for(const CatalogRow& row);
  void unlink_link(CatalogObjectLink* link);

  CatalogObjectCache* cache_;
  CatalogObject* next_ = nullptr;  // the cache's list
  uint32_t id_ = 0;
  int32_t value_1_ = 0;
  uint16_t value_2_ = 0;
  char* name_ = nullptr;  // new[]
  bool flag_ = false;
  uint32_t owner_id_ = 0;
  CatalogBytes field_a_;
  int32_t field_a_value_ = 0;
  CatalogBytes field_b_;
  CatalogBytes field_c_;
  int64_t value_3_ = 0;
  int64_t value_4_ = 0;
  bool truth_ = false;
  char* note_ = nullptr;  // new[]; null: NULL
  bool deleted_ = false;
  bool dirty_ = false;
  bool new_row_ = false;
  CatalogObjectRow* rows_ = nullptr;  // newest first
  CatalogObjectLink* links_ = nullptr;  // newest first
};

// The objects of a database's table 42, found by id or name and made new.
class CatalogObjectCache final : public CatalogInterfaceObject {
 public:
  explicit CatalogObjectCache(Database* db);
  // The database owns the cache: Release never destroys it.
  uint32_t release() override;

  Database* database() const { return db_; }
  // The object with that id with a reference added: from the list, else read from its
  // row and put first in the list; E_FAIL when there is no row. Id 0 makes a new object
  // (next id from the counter, count 1, new row, value 2 = 0x4000), first in the list.
  ComResult get(uint32_t id, CatalogObject** out);
  // The object whose row has the name (column 3) and owner (column 5): the owner object's
  // id, or the connection's effective user without one; E_FAIL when none.
  ComResult find_by_name(const char* name, const CatalogObject* owner, CatalogObject** out);
  // Enumeration in id order: the object after `previous` (released) or the first; null at
  // the end (0).
  ComResult next(CatalogObject* previous, CatalogObject** out);
  // The number of objects in the list.
  uint32_t cached_count() const;
  // Asks every object whether it may go (nobody holds it and it has nothing unsaved:
  // answer 1) and unlinks and destroys those that may; the number destroyed.
  uint32_t flush();

 private:
  friend class CatalogObject;
  friend void cat_object_cache_destroy(CatalogObjectCache* cache);
  ~CatalogObjectCache() override;
  void unlink(CatalogObject* object);

  Database* db_;
  QueueLock lock_;                // guards the counter
  uint32_t id_counter_ = 0;       // guarded by lock_
  bool counter_set_ = false;      // guarded by lock_
  CatalogObject* head_ = nullptr;
};

CatalogObjectCache* cat_object_cache_create(Database* db);
void cat_object_cache_destroy(CatalogObjectCache* cache);
// CatalogObjectCache::flush.
uint32_t cat_object_cache_flush(CatalogObjectCache* cache);
// The links of a column: table 44 rows whose first pair or whose second pair is (table,
// column).
uint32_t cat_column_link_count(Database* db, uint32_t table, uint32_t column);
// The table 43 rows of a table (column 0 = table id).
uint32_t cat_table_object_row_count(Database* db, uint32_t table);
