// The catalog rows of Java classes, archives and resources (see java_catalog_rows.h).
#include "catalog/java_catalog_rows.h"

#include <cstring>
#include <string>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_store.h"
#include "catalog/database_object.h"
#include "catalog/java_class_registry.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/operator_environment.h"

namespace {

// Columns of SYSTAB_JAVA_ARCHIVES.
constexpr uint32_t kJcatArchiveId = 0, kJcatArchiveOwner = 1, kJcatArchiveName = 2, kJcatArchiveText = 3, kJcatArchiveInstalled = 4,
                   kJcatArchiveModified = 5;
// Columns of SYSTAB_JAVA_CLASSES.
constexpr uint32_t kJcatClassId = 0, kJcatClassReplacedBy = 1, kJcatClassCreator = 2, kJcatClassArchive = 3, kJcatClassTypeId = 4,
                   kJcatClassName = 5, kJcatClassUsable = 6, kJcatClassContentsId = 7, kJcatClassInstalled = 8, kJcatClassModified = 9,
                   kJcatClassContents = 10;
// Columns of SYSTAB_JAVA_RESOURCES.
constexpr uint32_t kJcatResourceId = 0, kJcatResourceArchive = 1, kJcatResourceName = 2, kJcatResourceCreator = 3,
                   kJcatResourceTime = 4, kJcatResourceContents = 5;
// Columns of SYSTAB_USER_TYPES.
constexpr uint32_t kJcatTypeId = 0, kJcatTypeName = 6;

// Read from the error state each time, so an error that a cursor or registry call recorded along
// the way reaches the caller without being handed up through return values.
uint32_t jcat_status() { return err_current_number(); }

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 4294967298.
int64_t jcat_stamp(uint32_t high, uint32_t low) { return static_cast<int64_t>((uint64_t{high} << 32) | low); }

// Falls back to user id 0 when the task has no current connection or the connection services are
// not installed; that 0 is then stored as the creator.
uint32_t jcat_current_user() {
  Connection* c = op_current_connection();
  return c != nullptr && conn_services_installed() ? conn_user_id(c) : 0;
}

// Records the error with the name as its argument (empty text for null) and returns the number
// read back from the error state, so a caller can fail in a single return statement.
uint32_t jcat_fail(uint32_t error, const char* name) {
  err_set1(error, name != nullptr ? name : "");
  return jcat_status();
}

// The comparison is by bytes, so letter case and trailing blanks count. Testing the length first
// keeps memcmp inside both texts; a cell without text matches nothing.
bool jcat_text_is(const CatalogRow& row, uint32_t column, const char* text, size_t length) {
  uint32_t have = 0;
  const char* cell = row.text(column, &have);
  return cell != nullptr && have == length && std::memcmp(cell, text, length) == 0;
}

// Whether the text of a cell starts with the prefix and has more after it.
bool jcat_text_extends(const CatalogRow& row, uint32_t column, const std::string& prefix) {
  // The strict length test demands at least one byte after the prefix and keeps memcmp inside the
  // cell. For the prefix "a.b.", "a.b.C" passes (5 > 4), while "a.b." itself and "a.bc.D" do not.
  uint32_t have = 0;
  const char* cell = row.text(column, &have);
  return cell != nullptr && have > prefix.size() && std::memcmp(cell, prefix.data(), prefix.size()) == 0;
}

// The rows of a table that `keep` accepts (with a key condition when key_column >= 0); false
// with the error recorded when the read failed.
template <class Keep>
bool jcat_select_rows(Database* db, uint32_t table, int key_column, int64_t key, Keep keep, std::vector<CatalogRow>* out) {
  // Accepted rows are copied out and changed only after the visit has ended, so callers never
  // delete or update under a running read. The visitor also answers true for a rejected row, so
  // that the visit goes on.
  return cat_visit_rows(db, table, key_column, key, [&](const CatalogRow& row) {
    if (keep(row)) out->push_back(row);
    return true;
  });
}

// Deletes the rows whose key column holds the value; the count, or -1 (error recorded).
int32_t jcat_delete_rows(Database* db, uint32_t table, uint32_t column, int64_t value) {
  // A result of 0 means that no row held the value, which is not a failure; callers test for a
  // negative count.
  CatalogRowCursor c(db, table, true);
  if (!c.usable() || !c.key(column, value)) return -1;
  return c.remove_all(value);
}

// Opens a change cursor on the row whose first column holds the id: 1 on it, 0 none, -1
// failed.
int jcat_position(CatalogRowCursor* c, int64_t id) {
  // One helper serves archives, classes and resources because the id is column 0 in all three
  // tables. It takes cursors opened for reading as well as for change; after a 1, the caller's set
  // and write calls apply to the fetched row.
  if (!c->usable() || !c->key(0, id)) return -1;
  return c->fetch();
}

// Has no result of its own: a caller must test err_pending() between this call and the write, or a
// refused value would be written as NULL.
void jcat_set_bytes(CatalogRowCursor* c, uint32_t column, const uint8_t* bytes, size_t length) {
  // Cell lengths are 32-bit. Without this test the cast below would cut a length of 4294967301
  // bytes down to 5 and store a fragment.
  if (length > UINT32_MAX) {
    c->set_null(column);  // never stored: the write is refused below
    err_set1(ERR_VALUE_OUT_OF_RANGE, "contents");
    return;
  }
  c->set_text(column, bytes != nullptr ? reinterpret_cast<const char*>(bytes) : "", static_cast<uint32_t>(length));
}

// Takes a class out of the registry by the name of a row's cell.
void jcat_unregister(Database* db, const CatalogRow& row, uint32_t column) {
  // Works from the copied row, so it can run after the stored row has been deleted. The column is
  // a parameter because type rows and class rows keep the name in different places.
  uint32_t length = 0;
  const char* name = row.text(column, &length);
  if (name != nullptr) jcls_remove(db, name, length);
}

// Before the first row that the registry reflects changes: a rollback past this point
// rebuilds the registry from the restored rows. The error status when it failed, else 0.
uint32_t jcat_begin_change() { return jcls_note_rows_change() ? 0 : jcat_status(); }

}  // namespace

// Must run before the first insert, since the adding operations raise these counters and use the
// result: with 7 as the largest stored id, the next row gets 8. A database without a next-id
// record is left alone.
void jcat_load_counters(Database* db) {
  DatabaseNextIds* ids = db->next_ids;
  if (ids == nullptr) return;
  CatalogStore* store = cat_store_of(db);
  const bool archives = store != nullptr && cat_store_table(store, SYSTAB_JAVA_ARCHIVES) != nullptr;
  // The -1 is a marker that jcat_add_archive tests, not an id to count from.
  ids->java_archive = archives ? static_cast<int32_t>(cat_max_column_value(db, SYSTAB_JAVA_ARCHIVES, kJcatArchiveId)) : -1;
  ids->java_class = static_cast<int32_t>(cat_max_column_value(db, SYSTAB_JAVA_CLASSES, kJcatClassId));
  ids->java_resource = static_cast<int32_t>(cat_max_column_value(db, SYSTAB_JAVA_RESOURCES, kJcatResourceId));
}

// ---- Archives -----------------------------------------------------------------------------

uint32_t jcat_add_archive(Database* db, uint32_t owner, const char* name, const char* text, uint32_t installed_high,
                          uint32_t installed_low, int32_t* out_id) {
  DatabaseNextIds* ids = db->next_ids;
  // Without the -1 test, the increment below would turn the marker into 0 and try to insert into a
  // table that the file does not store.
  if (ids == nullptr || ids->java_archive == -1) return jcat_fail(ERR_VARIABLE_DECLARED, name);
  if (err_pending()) return jcat_status();
  const int32_t id = ++ids->java_archive;
  CatalogRowCursor c(db, SYSTAB_JAVA_ARCHIVES, true);
  bool ok = c.usable();
  if (ok) {
    c.set_number(kJcatArchiveId, id);
    c.set_number(kJcatArchiveOwner, owner);
    c.set_text(kJcatArchiveName, name, static_cast<uint32_t>(std::strlen(name)));
    // A new archive starts with equal installed and modified stamps; jcat_update_archive later
    // moves only the modified one.
    c.set_number(kJcatArchiveInstalled, jcat_stamp(installed_high, installed_low));
    c.set_number(kJcatArchiveModified, jcat_stamp(installed_high, installed_low));
    if (text != nullptr) c.set_text(kJcatArchiveText, text, static_cast<uint32_t>(std::strlen(text)));
    ok = c.write(true, id);
  }
  // The counter goes back so that the next attempt gets the same id. An error the cursor recorded
  // is kept, and the general insert error is used only when the failure left none.
  if (!ok) {
    --ids->java_archive;
    return err_pending() ? jcat_status() : jcat_fail(ERR_VARIABLE_DECLARED, name);
  }
  if (out_id != nullptr) *out_id = id;
  return jcat_status();
}

// Replaces the owner and the modified stamp; a null text keeps the stored remark, and the
// installed stamp stays. An id without a row writes nothing and records no error here.
uint32_t jcat_update_archive(Database* db, uint32_t owner, const char* text, uint32_t modified_high,
                             uint32_t modified_low, int32_t archive_id) {
  if (err_pending()) return jcat_status();
  CatalogRowCursor c(db, SYSTAB_JAVA_ARCHIVES, true);
  if (jcat_position(&c, archive_id) == 1) {
    c.set_number(kJcatArchiveOwner, owner);
    c.set_number(kJcatArchiveModified, jcat_stamp(modified_high, modified_low));
    if (text != nullptr) c.set_text(kJcatArchiveText, text, static_cast<uint32_t>(std::strlen(text)));
    c.write(false, archive_id);
  }
  return jcat_status();
}

// Scans the whole table, as the name is not used as a key, and takes the first match. A failed
// read also answers 0, so a caller that must tell it from a missing archive checks err_pending().
// On 0, *out is left as it was.
int cat_java_archive_id(Database* db, int32_t* out, const char* name) {
  if (name == nullptr) return 0;
  const size_t length = std::strlen(name);
  std::vector<CatalogRow> rows;
  if (!jcat_select_rows(db, SYSTAB_JAVA_ARCHIVES, -1, 0,
                   [&](const CatalogRow& row) { return jcat_text_is(row, kJcatArchiveName, name, length); }, &rows) ||
      rows.empty())
    return 0;
  if (out != nullptr) *out = static_cast<int32_t>(rows.front().number(kJcatArchiveId));
  return 1;
}

// Works from the dependent rows inward: classes and resources are detached or deleted first, and
// the archive row goes last, only while no error is pending. Deletions whose count is ignored rely
// on that pending test to stop the sequence.
uint32_t jcat_remove_archive(Database* db, const char* name, bool keep_classes) {
  if (err_pending()) return jcat_status();
  int32_t archive = 0;
  if (cat_java_archive_id(db, &archive, name) == 0) {
    return err_pending() ? jcat_status() : jcat_fail(ERR_JAVA_ARCHIVE_NOT_FOUND, name);
  }
  std::vector<CatalogRow> classes;
  // Matches on the archive id alone, so replaced versions are collected together with the current
  // ones.
  if (!jcat_select_rows(db, SYSTAB_JAVA_CLASSES, kJcatClassArchive, archive, [](const CatalogRow&) { return true; }, &classes))
    return jcat_status();
  // Comes after the lookups, so an unknown archive name returns before any change is announced,
  // and before the first row is written.
  if (const uint32_t failed = jcat_begin_change()) return failed;
  if (keep_classes) {
    // Its classes and resources stay, installed on their own.
    for (const CatalogRow& row : classes) {
      if (err_pending()) break;
      const int64_t id = row.number(kJcatClassId);
      CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, true);
      if (jcat_position(&c, id) != 1) break;
      // A NULL archive is what marks a class as installed on its own; jcat_remove_class refuses a
      // class while this column is set.
      c.set_null(kJcatClassArchive);
      if (c.write(false, id)) {
        // The registry entry follows only after the row was written, so the two do not part when
        // the write fails. A class without an entry needs no change here.
        if (JavaClassNode* node = jcls_by_id(db, static_cast<int32_t>(id), false)) node->archive_id = 0;
      }
    }
    std::vector<CatalogRow> resources;
    if (!err_pending() && jcat_select_rows(db, SYSTAB_JAVA_RESOURCES, kJcatResourceArchive, archive,
                                      [](const CatalogRow&) { return true; }, &resources)) {
      for (const CatalogRow& row : resources) {
        if (err_pending()) break;
        const int64_t id = row.number(kJcatResourceId);
        CatalogRowCursor c(db, SYSTAB_JAVA_RESOURCES, true);
        if (jcat_position(&c, id) != 1) break;
        c.set_null(kJcatResourceArchive);
        c.write(false, id);
      }
    }
  } else {
    // The replaced versions first, then each current class with its type and registry entry.
    for (const CatalogRow& row : classes) {
      if (err_pending()) break;
      // Only the row goes: jcat_replace_class has already cleared the type id of a replaced
      // version, and the registry entry is removed by name together with the current version
      // below.
      if (!row.is_null(kJcatClassReplacedBy)) jcat_delete_rows(db, SYSTAB_JAVA_CLASSES, kJcatClassId, row.number(kJcatClassId));
    }
    for (const CatalogRow& row : classes) {
      if (err_pending()) break;
      if (!row.is_null(kJcatClassReplacedBy)) continue;
      if (jcat_delete_rows(db, SYSTAB_JAVA_CLASSES, kJcatClassId, row.number(kJcatClassId)) < 0) break;
      // The stored number is narrowed to 16 bits before the comparison, so the no-type value is
      // recognised whether it reads back as -1 or as 65535.
      if (!row.is_null(kJcatClassTypeId) && static_cast<int16_t>(row.number(kJcatClassTypeId)) != JCLS_NO_TYPE_ID &&
          jcat_delete_rows(db, SYSTAB_USER_TYPES, kJcatTypeId, row.number(kJcatClassTypeId)) < 0)
        break;
      jcat_unregister(db, row, kJcatClassName);
    }
    // Resources are found by their archive id here, not through the contents ids of the classes,
    // so one call covers those that no class refers to.
    if (!err_pending()) jcat_delete_rows(db, SYSTAB_JAVA_RESOURCES, kJcatResourceArchive, archive);
  }
  if (!err_pending()) jcat_delete_rows(db, SYSTAB_JAVA_ARCHIVES, kJcatArchiveId, archive);
  return jcat_status();
}

// ---- Classes ------------------------------------------------------------------------------

uint32_t jcat_put_class(Database* db, const char* name, int16_t type_id, int32_t class_id, int32_t archive_id,
                        int32_t contents_id, uint32_t time_high, uint32_t time_low, bool usable, bool update,
                        int32_t* out_id) {
  if (err_pending()) return jcat_status();
  // Precedes the write because class rows are reflected in the registry. Each operation below that
  // inserts, replaces or removes class rows does the same.
  if (const uint32_t failed = jcat_begin_change()) return failed;
  DatabaseNextIds* ids = db->next_ids;
  CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, true);
  if (!c.usable()) return jcat_status();
  // Remembers whether the counter was raised here. An insert with a class id given by the caller
  // uses that id and leaves the counter alone, so its failure must not lower the counter.
  bool took_id = false;
  if (update) {
    const int at = jcat_position(&c, class_id);
    if (at != 1) return at < 0 ? jcat_status() : jcat_fail(ERR_JAVA_CLASS_ENTRY_MISSING, name);
  } else if (class_id == 0) {
    if (ids == nullptr) return jcat_fail(ERR_VARIABLE_DECLARED, name);
    class_id = ++ids->java_class;
    took_id = true;
  }
  const int64_t now = jcat_stamp(time_high, time_low);
  // The id and the installed stamp are set only on insert, so an update keeps the original
  // installation time.
  if (!update) {
    c.set_number(kJcatClassId, class_id);
    c.set_number(kJcatClassInstalled, now);
  }
  c.set_number(kJcatClassModified, now);
  c.set_number(kJcatClassCreator, jcat_current_user());
  // Zero means "not given": an update then keeps the stored archive, contents id or type, and so
  // cannot clear them.
  if (archive_id != 0) c.set_number(kJcatClassArchive, archive_id);
  if (contents_id != 0) c.set_number(kJcatClassContentsId, contents_id);
  c.set_text(kJcatClassName, name, static_cast<uint32_t>(std::strlen(name)));
  c.set_text(kJcatClassUsable, usable ? JCAT_USABLE_TEXT : JCAT_NOT_USABLE_TEXT, 1);
  if (type_id != JCLS_NO_TYPE_ID) c.set_number(kJcatClassTypeId, type_id);
  // The first argument chooses between inserting a new row and updating the row fetched above.
  if (!c.write(!update, class_id)) {
    if (took_id) --ids->java_class;
    if (!update) return jcat_fail(ERR_VARIABLE_DECLARED, name);
    return jcat_status();
  }
  if (out_id != nullptr) *out_id = class_id;
  return jcat_status();
}

// Keeps every replaced version pointing straight at the newest one, without chains. If row 1 was
// replaced by 2 and 2 is now replaced by 3, row 2 is set to 3 first, then row 1 is moved from 2 to
// 3.
uint32_t jcat_replace_class(Database* db, const char* name, int32_t old_id, int32_t new_id, int32_t contents_id) {
  if (err_pending()) return jcat_status();
  if (const uint32_t failed = jcat_begin_change()) return failed;
  {
    // The enclosing block ends this change cursor before the same table is read again below.
    CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, true);
    const int at = jcat_position(&c, old_id);
    if (at != 1) return at < 0 ? jcat_status() : jcat_fail(ERR_JAVA_CLASS_ENTRY_MISSING, name);
    // With both ids cleared, the type and contents are referred to by the current version only,
    // which is where jcat_remove_class looks for them.
    c.set_null(kJcatClassContentsId);
    c.set_null(kJcatClassTypeId);
    c.set_number(kJcatClassReplacedBy, new_id);
    if (!c.write(false, old_id)) return jcat_status();
  }
  std::vector<CatalogRow> older;
  if (!jcat_select_rows(db, SYSTAB_JAVA_CLASSES, kJcatClassReplacedBy, old_id, [](const CatalogRow&) { return true; }, &older))
    return jcat_status();
  for (const CatalogRow& row : older) {
    if (err_pending()) break;
    const int64_t id = row.number(kJcatClassId);
    CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, true);
    if (jcat_position(&c, id) != 1) break;
    c.set_number(kJcatClassReplacedBy, new_id);
    c.write(false, id);
  }
  // Deleted last, when the old row no longer refers to it; 0 means there is nothing to delete.
  if (!err_pending() && contents_id != 0) jcat_delete_rows(db, SYSTAB_JAVA_RESOURCES, kJcatResourceId, contents_id);
  return jcat_status();
}

uint32_t jcat_remove_class(Database* db, const char* name) {
  if (err_pending()) return jcat_status();
  const size_t length = std::strlen(name);
  std::vector<CatalogRow> rows;
  // Collects every version of the name. The current one is the row whose replaced-by column is
  // NULL, and it decides whether the class may be removed.
  if (!jcat_select_rows(db, SYSTAB_JAVA_CLASSES, -1, 0,
                   [&](const CatalogRow& row) { return jcat_text_is(row, kJcatClassName, name, length); }, &rows))
    return jcat_status();
  const CatalogRow* current = nullptr;
  for (const CatalogRow& row : rows) {
    if (row.is_null(kJcatClassReplacedBy)) {
      current = &row;
      break;
    }
  }
  if (current == nullptr) return jcat_fail(ERR_JAVA_CLASS_ENTRY_MISSING, name);
  // Both refusals come before jcat_begin_change, so a refused removal has changed nothing.
  if (!current->is_null(kJcatClassArchive)) return jcat_fail(ERR_JAVA_CLASS_IN_ARCHIVE, name);
  const int16_t type_id =
      current->is_null(kJcatClassTypeId) ? JCLS_NO_TYPE_ID : static_cast<int16_t>(current->number(kJcatClassTypeId));
  const int64_t contents_id = current->number(kJcatClassContentsId);
  if (const uint32_t failed = jcat_begin_change()) return failed;
  for (const CatalogRow& row : rows) {
    if (jcat_delete_rows(db, SYSTAB_JAVA_CLASSES, kJcatClassId, row.number(kJcatClassId)) < 0) return jcat_status();
  }
  if (type_id != JCLS_NO_TYPE_ID && jcat_delete_rows(db, SYSTAB_USER_TYPES, kJcatTypeId, type_id) < 0) return jcat_status();
  jcls_remove(db, name, length);
  // One contents id is enough, because jcat_replace_class cleared those of the older versions.
  if (contents_id != 0) jcat_delete_rows(db, SYSTAB_JAVA_RESOURCES, kJcatResourceId, contents_id);
  return jcat_status();
}

uint32_t jcat_remove_package(Database* db, const char* package) {
  if (err_pending()) return jcat_status();
  // An exact prefix: the package name and a full stop, compared byte for byte, so that no
  // character of the name ('_', '%' or any other) stands for another.
  const std::string prefix = std::string(package) + ".";
  // Type rows and class rows are matched separately by name, so a type without a class row, or a
  // class without a type row, is still found. Unlike jcat_remove_class, this does not test whether
  // a class belongs to an archive.
  std::vector<CatalogRow> types;
  std::vector<CatalogRow> classes;
  if (!jcat_select_rows(db, SYSTAB_USER_TYPES, -1, 0,
                   [&](const CatalogRow& row) { return jcat_text_extends(row, kJcatTypeName, prefix); }, &types) ||
      !jcat_select_rows(db, SYSTAB_JAVA_CLASSES, -1, 0,
                   [&](const CatalogRow& row) { return jcat_text_extends(row, kJcatClassName, prefix); }, &classes))
    return jcat_status();
  // One match in either table is enough to go on; the error is for a package found in neither.
  if (types.empty() && classes.empty()) return jcat_fail(ERR_JAVA_CLASS_ENTRY_MISSING, package);
  if (const uint32_t failed = jcat_begin_change()) return failed;
  for (const CatalogRow& row : types) {
    if (jcat_delete_rows(db, SYSTAB_USER_TYPES, kJcatTypeId, row.number(kJcatTypeId)) < 0) return jcat_status();
    // Both loops take names out of the registry, so a name present in only one of the two tables
    // leaves it as well.
    jcat_unregister(db, row, kJcatTypeName);
  }
  for (const CatalogRow& row : classes) {
    if (jcat_delete_rows(db, SYSTAB_JAVA_CLASSES, kJcatClassId, row.number(kJcatClassId)) < 0) return jcat_status();
    // Each version's own contents id is followed here, with NULL and 0 both meaning that there is
    // no resource row to delete.
    if (!row.is_null(kJcatClassContentsId) && row.number(kJcatClassContentsId) != 0 &&
        jcat_delete_rows(db, SYSTAB_JAVA_RESOURCES, kJcatResourceId, row.number(kJcatClassContentsId)) < 0)
      return jcat_status();
    jcat_unregister(db, row, kJcatClassName);
  }
  return jcat_status();
}

// The outputs are reset first, so after any failure the caller holds an empty vector and a true
// *is_null. An error already pending does not stop the read, but it is the status returned.
uint32_t jcat_class_contents(Database* db, int32_t class_id, std::vector<uint8_t>* out, bool* is_null) {
  if (out != nullptr) out->clear();
  if (is_null != nullptr) *is_null = true;
  CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, false);
  const int at = jcat_position(&c, class_id);
  if (at < 0) return jcat_status();
  if (at == 0) {
    err_set1(ERR_JAVA_CLASS_ENTRY_MISSING, std::to_string(class_id).c_str());
    return jcat_status();
  }
  CatalogRow row;
  c.row(&row);
  uint32_t length = 0;
  const char* bytes = row.text(kJcatClassContents, &length);
  // NULL contents are a valid answer here, told only by *is_null; contents of length zero give the
  // same empty vector with *is_null false.
  if (bytes == nullptr) return jcat_status();
  if (is_null != nullptr) *is_null = false;
  if (out != nullptr) out->assign(bytes, bytes + length);
  return jcat_status();
}

// Changes the contents cell alone; the class's modified stamp stays as it was.
uint32_t jcat_set_class_contents(Database* db, int32_t class_id, const uint8_t* bytes, size_t length) {
  if (err_pending()) return jcat_status();
  CatalogRowCursor c(db, SYSTAB_JAVA_CLASSES, true);
  const int at = jcat_position(&c, class_id);
  if (at < 0) return jcat_status();
  if (at == 0) return jcat_fail(ERR_JAVA_CLASS_ENTRY_MISSING, std::to_string(class_id).c_str());
  jcat_set_bytes(&c, kJcatClassContents, bytes, length);
  // An oversized length is reported by jcat_set_bytes only through the error state, so this test
  // is what keeps the NULL it set from being written.
  if (!err_pending()) c.write(false, class_id);
  return jcat_status();
}

// ---- Resources ----------------------------------------------------------------------------

uint32_t jcat_put_resource(Database* db, const char* name, int32_t id, int32_t archive_id, const uint8_t* contents,
                           size_t length, uint32_t time_high, uint32_t time_low, bool update, bool keep_contents,
                           int32_t* out_id) {
  if (err_pending()) return jcat_status();
  DatabaseNextIds* ids = db->next_ids;
  CatalogRowCursor c(db, SYSTAB_JAVA_RESOURCES, true);
  if (!c.usable()) return jcat_status();
  if (update) {
    const int at = jcat_position(&c, id);
    if (at != 1) return at < 0 ? jcat_status() : jcat_fail(ERR_JAVA_CLASS_ENTRY_MISSING, name);
  } else {
    if (ids == nullptr) return jcat_fail(ERR_VARIABLE_DECLARED, name);
    // The id passed in is used only for an update; an insert overwrites it with the next number.
    id = ++ids->java_resource;
    c.set_number(kJcatResourceId, id);
    c.set_number(kJcatResourceCreator, jcat_current_user());
  }
  // With keep_contents the cell is not touched, so an update can change the name, archive or time
  // without supplying the bytes again.
  if (!keep_contents) jcat_set_bytes(&c, kJcatResourceContents, contents, length);
  if (archive_id != 0) c.set_number(kJcatResourceArchive, archive_id);
  if (name != nullptr) c.set_text(kJcatResourceName, name, static_cast<uint32_t>(std::strlen(name)));
  c.set_number(kJcatResourceTime, jcat_stamp(time_high, time_low));
  // The pending test comes first so that contents refused by jcat_set_bytes are not written.
  // Lowering the counter needs no null test, since the insert path has already returned when the
  // next-id record is missing.
  if (err_pending() || !c.write(!update, id)) {
    if (!update) {
      --ids->java_resource;
      return jcat_fail(ERR_VARIABLE_DECLARED, name);
    }
    return jcat_status();
  }
  if (out_id != nullptr) *out_id = id;
  return jcat_status();
}

uint32_t jcat_resource_contents(Database* db, int32_t id, std::vector<uint8_t>* out) {
  if (out != nullptr) out->clear();
  CatalogRowCursor c(db, SYSTAB_JAVA_RESOURCES, false);
  const int at = jcat_position(&c, id);
  if (at < 0) return jcat_status();
  CatalogRow row;
  if (at == 1) c.row(&row);
  uint32_t length = 0;
  // A missing row and NULL contents both end in a null pointer and share one error, which carries
  // the id as text: id 12 is reported as "12". jcat_class_contents, by contrast, accepts NULL.
  const char* bytes = at == 1 ? row.text(kJcatResourceContents, &length) : nullptr;
  if (bytes == nullptr) {
    err_set1(ERR_JAVA_CLASS_ENTRY_MISSING, std::to_string(id).c_str());
    return jcat_status();
  }
  if (out != nullptr) out->assign(bytes, bytes + length);
  return jcat_status();
}
