// The catalog interface objects: the COM-style objects through which loaded components
// read and change catalog rows. Every object answers the catalog base interface id and its
// own id, counts its references and writes its row back with one save pattern:
//
//   1. nothing to do (not dirty, or no record): success at once;
//   2. a cursor on the system table in the current connection's transaction, keyed on the
//      object's key columns, on the object's row when there is one;
//   3. the columns the object holds assigned (NULL where flagged);
//   4. inside the database's exclusive section: a new row is inserted with its key columns
//      (the new-row flag cleared when no error is pending), an existing one updated;
//   5. a real error pending gives E_FAIL and the object stays dirty; otherwise the dirty
//      flag is cleared.
//
// So an object's first save inserts its row and later saves update it; a save with no
// change in between writes nothing. Every catalog write of these objects is reported to
// the write observer (tests trace the order of the writes with it).
//
// This header holds the family's common parts and its most complete member, the
// SYSTAB_NAMED_ID_TEXTS row object. The table 42 objects and their cache are
// catalog_object_interface.h, the database-file objects dbfile_interface.h, the table
// definition's interface table_interface.h.
//
// Thread-safety: an object belongs to the component that asked for it; only its reference
// count is changed atomically. Saves run in the calling task's transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "catalog/catalog_row.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_row_access.h"
#include "runtime/component_host.h"

struct Database;
struct CatalogStore;

// Interface ids of the catalog family (the first word spells "ROWN", the second names the
// interface; 0x01xx is the catalog's range).
inline constexpr InterfaceId IID_CATALOG_BASE = {{0x524F574Eu, 0x0100u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_TABLE_DEFINITION = {{0x524F574Eu, 0x0101u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_DBFILE_OBJECT = {{0x524F574Eu, 0x0102u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_NAMED_ID_TEXT = {{0x524F574Eu, 0x0103u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_CATALOG_OBJECT = {{0x524F574Eu, 0x0104u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_CATALOG_OBJECT_ROW = {{0x524F574Eu, 0x0105u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_CATALOG_OBJECT_CACHE = {{0x524F574Eu, 0x0106u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_FOREIGN_KEY_OBJECT = {{0x524F574Eu, 0x0107u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_CATALOG_OBJECT_LINK = {{0x524F574Eu, 0x0108u, 0x2600u, 0x1u, 0x0u}};

// ---- Write observer ----------------------------------------------------------------------

enum class CatalogWriteKind : uint8_t { Insert, Update, Delete };
// Told after every catalog row write of an interface object that succeeded: the system
// table, the kind and the row's first key value.
using CatalogWriteObserver = void (*)(void* context, uint32_t table, CatalogWriteKind kind, int64_t key);
// Installs (or with null removes) the observer; set while no save runs.
void cat_iface_set_write_observer(CatalogWriteObserver observer, void* context);

// The host's current time as a packed Timestamp64: (minutes << 32) | microseconds.
uint64_t cat_iface_now_stamp();

// ---- The common shape --------------------------------------------------------------------

class CatalogInterfaceObject : public ComObject {
 public:
  // The base id or the object's own id: the object with a reference added, 0; anything
  // else E_NOINTERFACE with *out null and the count unchanged.
  ComResult query_interface(const InterfaceId& id, void** out) override;
  // Count + 1; answers it.
  uint32_t add_ref() override;
  // Count - 1; the release that brings it to 0 destroys the object and answers 0.
  uint32_t release() override;
  int32_t ref_count() const { return refs_.load(std::memory_order_acquire); }

  // The operations of the filtered iteration (cat_iter_next_filtered): a container's
  // element after `current` (the first for null; null when none), an element's kind and its
  // own test. Members that are neither answer null, 0 and false.
  virtual CatalogInterfaceObject* next_element(CatalogInterfaceObject* current);
  virtual int element_kind() const { return 0; }
  virtual bool element_test() { return false; }

 protected:
  explicit CatalogInterfaceObject(const InterfaceId& own) : own_(own) {}
  virtual ~CatalogInterfaceObject() = default;
  CatalogInterfaceObject(const CatalogInterfaceObject&) = delete;
  CatalogInterfaceObject& operator=(const CatalogInterfaceObject&) = delete;

  std::atomic<int32_t> refs_{1};

 private:
  const InterfaceId& own_;
};

// ---- Filtered iteration --------------------------------------------------------------------

// An iteration over a container's elements (the SQL language component walks catalog
// objects with it): current null stands before the first element.
struct CatalogFilteredIterator {
  CatalogInterfaceObject* container = nullptr;
  CatalogInterfaceObject* current = nullptr;
  uint32_t filter = 3;
};
// Filters: 3 every element, 1 elements of kind 2, 2 kinds 1 and 2, 0 the elements whose own
// test answers true.
inline constexpr uint32_t CAT_FILTER_TESTED = 0;
inline constexpr uint32_t CAT_FILTER_KIND_2 = 1;
inline constexpr uint32_t CAT_FILTER_KINDS_1_2 = 2;
inline constexpr uint32_t CAT_FILTER_ALL = 3;
// Advances to the next accepted element (current null when there is none); a filter above
// 3 ends the iteration.
void cat_iter_next_filtered(CatalogFilteredIterator* it);

// ---- Reading and writing one system table ------------------------------------------------

// A cursor on one stored system table of the database. For changes (`change`), the cursor
// works in the current connection's transaction (logged and undoable, inside the
// connection's definition section) through the storage-level row access; for reads it
// records nothing. Reads of the statistics tables (column statistics, disk cost models),
// which run only once the database is open, go through the table cursor
// (tcur_services()->planned_*) once execution has installed it, as SQL reads them; the
// other tables' reads also serve the database's open and stay on the row access.
class CatalogRowCursor {
 public:
  CatalogRowCursor(Database* db, uint32_t table, bool change);
  ~CatalogRowCursor();
  CatalogRowCursor(const CatalogRowCursor&) = delete;
  CatalogRowCursor& operator=(const CatalogRowCursor&) = delete;

  // False when the cursor could not be opened (table not stored, no transaction for a
  // change, memory); the error is recorded. A read of a table the database file does not
  // store (a file made before it was stored) reads no rows, without an error.
  bool usable() const;
  // Adds the condition column = value; false when it does not fit the column.
  bool key(uint32_t column, int64_t value);
  // 1 on the next matching row, 0 none, -1 failed (error recorded).
  int fetch();
  // The current row's cells (texts kept in the store).
  void row(CatalogRow* out);
  // The current row's id (after a fetch, an insert or an update); slot 0xFF off a row.
  CatalogRowId row_id() const;

  // Assignments of the next write; a failure (a value that does not fit) makes the write
  // fail.
  void set_number(uint32_t column, int64_t value);
  void set_text(uint32_t column, const char* text, uint32_t length);  // null text: NULL
  void set_null(uint32_t column);
  void set_bool_text(uint32_t column, bool flag);

  // Inside the database's exclusive section: inserts a row of the assigned values (insert)
  // or updates the current row. True when no real error is pending afterwards.
  bool write(bool insert, int64_t observed_key);
  // Deletes every row meeting the conditions (inside the exclusive section); the count, or
  // -1 with the error recorded.
  int32_t remove_all(int64_t observed_key);
  // Deletes the current row (inside the exclusive section); false with the error recorded.
  bool remove_current(int64_t observed_key);

 private:
  uint32_t table_;
  CatalogStore* store_ = nullptr;
  TableRowAccess* cursor_ = nullptr;
  TableCursor* planned_ = nullptr;  // a read through the table cursor
  uint32_t columns_ = 0;            // the table's columns (a read through the table cursor)
  std::optional<CatalogChangeScope> scope_;
  bool assign_failed_ = false;
  bool empty_ = false;  // a read of a table this file does not store
};

// Calls `visit(row)` for every row of a stored system table (only the rows whose column
// `key_column` equals `key` when key_column >= 0) until it answers false; false when the
// read failed (the error recorded) or `visit` answered false.
template <class Visit>
bool cat_visit_rows(Database* db, uint32_t table, int key_column, int64_t key, Visit visit) {
  CatalogRowCursor c(db, table, false);
  if (!c.usable()) return false;
  if (key_column >= 0 && !c.key(static_cast<uint32_t>(key_column), key)) return false;
  for (;;) {
    const int at = c.fetch();
    if (at < 0) return false;
    if (at == 0) return true;
    CatalogRow row;
    c.row(&row);
    if (!visit(static_cast<const CatalogRow&>(row))) return false;
  }
}

// The smallest value of `column` above `after` (-1: any) over every row of a stored system
// table: true with it in *found (-1 when no row has one), false when the table could not be
// read (the error recorded).
bool cat_smallest_number_after(Database* db, uint32_t table, uint32_t column, int64_t after,
                               int64_t* found);

// ---- SYSTAB_NAMED_ID_TEXTS row objects -------------------------------------------------------

// One row of table 45: (named id, number) -> text, for an id that table 46 names.
class NamedTextObject final : public CatalogInterfaceObject {
 public:
  // An object over a fetched row (exists, clean).
  static NamedTextObject* from_row(Database* db, const CatalogRow& row);
  // A new object for an id (number 0, no text, new row).
  static NamedTextObject* make_new(Database* db, uint32_t id);

  uint32_t id() const { return id_; }
  int32_t number() const { return number_; }
  const char* text() const { return text_; }
  bool dirty() const { return dirty_; }
  bool is_new() const { return new_row_; }
  bool exists() const { return exists_; }

  // Sets the id; the object then exists only when table 46 names the id.
  void set_id(uint32_t id);
  void set_number(int32_t number);
  void set_text(const char* text);
  // The save pattern; nothing (0) when clean or when the id does not exist in table 46.
  ComResult save();

 private:
  explicit NamedTextObject(Database* db) : CatalogInterfaceObject(IID_NAMED_ID_TEXT), db_(db) {}
  ~NamedTextObject() override;

  Database* db_;
  uint32_t id_ = 0;
  int32_t number_ = 0;
  char* text_ = nullptr;  // new[]
  bool exists_ = false;
  bool dirty_ = false;
  bool new_row_ = false;
};

// The SYSTAB_NAMED_IDS side: the id of a name (0 when absent).
uint32_t namedid_by_name(Database* db, const char* name);
// Names an id in table 46 (a new row); 0 or E_FAIL.
ComResult namedid_insert(Database* db, uint32_t id, const char* name);
// The row object of (id, number) read from table 45 with one reference: 0, or E_FAIL when
// the id is 0 or there is no row.
ComResult namedtext_get(Database* db, uint32_t id, int32_t number, NamedTextObject** out);
// A new object for the id with one reference (always 0).
ComResult namedtext_create(Database* db, uint32_t id, NamedTextObject** out);
