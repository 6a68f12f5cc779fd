// Database-file definition objects (see dbfile_interface.h).
#include "catalog/dbfile_interface.h"

#include <cstring>

#include "catalog/database_dictionary.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"

namespace {

// SYSTAB_FILES columns.
constexpr uint32_t kFileNumber = 0, kFileName = 1, kFileDbspace = 2, kFileStorage = 3;
// SYSTAB_FILE_EXTRA columns.
constexpr uint32_t kXNumber = 0, kXValue1 = 1, kXValue2 = 2, kXStamp = 3, kXCode = 4, kXTruth = 5, kXFirst = 6,
                   kXSecond = 7, kXCount = 8;

// The copy is made with new[] and belongs to the caller. The cell's text comes with a length, so
// one extra byte is allocated for the terminator. A cell without text gives null, which stays
// distinct from an empty string.
char* copy_cell(const CatalogRow& row, uint32_t at) {
  uint32_t n = 0;
  const char* text = row.text(at, &n);
  if (text == nullptr) return nullptr;
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// At most `max` characters of a text into a block of max + 1 bytes, terminated.
void copy_limited(char* to, const char* text, size_t length, uint32_t max) {
  // A null text counts as length 0 and leaves an empty string. With max 30, a text of 45
  // characters keeps its first 30 and the terminator lands at index 30, the last byte of the
  // 31-byte block.
  const size_t n = text == nullptr ? 0 : (length < max ? length : max);
  if (n > 0) std::memcpy(to, text, n);
  to[n] = '\0';
}

int32_t code_of(const CatalogRow& row) {
  // Codes 1, 3 and 2, compared in that order; any other text (or NULL) is 0.
  static constexpr int kOrder[] = {1, 3, 2};
  for (int code : kOrder) {
    if (row.text_equals(kXCode, CAT_FILE_EXTRA_CODE_TEXTS[code - 1])) return code;
  }
  return 0;
}

// The file's storage class from its row: a storage-class text, or the class number the
// registry's SYSTAB_FILES keeps (1 to 3; any other number reads as class 6).
int32_t storage_class_of(const CatalogRow& row) {
  uint32_t n = 0;
  const char* text = row.text(kFileStorage, &n);
  // A text cell decides the class alone. Without text, NULL gives class 1, the same as a database
  // that lacks the column, and a number is range-checked: 2 stays 2, while 0 or 7 becomes 6.
  if (text != nullptr) return cat_storage_class_from_text(text, n);
  if (row.is_null(kFileStorage)) return 1;
  const int64_t v = row.number(kFileStorage);
  return v >= 1 && v <= 3 ? static_cast<int32_t>(v) : 6;
}

}  // namespace

DbFileObject::DbFileObject(Database* db) : CatalogInterfaceObject(IID_DBFILE_OBJECT), db_(db) {}

DbFileObject::~DbFileObject() {
  delete[] file_name_;
  delete[] dbspace_name_;
  delete record_;
}

bool DbFileObject::keyed_by_text() const { return db_dictionary(db_)->has_runtime_flag(DB_RUNTIME_FILE_EXTRA_BY_TEXT); }

DbFileObject* DbFileObject::by_number(Database* db, uint16_t number, const char* key_text) {
  auto* o = new DbFileObject(db);
  CatalogRowCursor c(db, SYSTAB_FILES, false);
  // The key is set only on a usable cursor. A fetch result other than 1, whether the end of the
  // rows or an error, leaves the object with found() false.
  if (c.usable() && c.key(kFileNumber, number) && c.fetch() == 1) {
    CatalogRow row;
    c.row(&row);
    o->load_row(row, key_text);
  }
  return o;
}

DbFileObject* DbFileObject::by_name(Database* db, const char* name, const char* key_text) {
  auto* o = new DbFileObject(db);
  if (name == nullptr) return o;
  CatalogRowCursor c(db, SYSTAB_FILES, false);
  const size_t n = std::strlen(name);
  // No key is set here, so the rows are scanned until the first match.
  while (c.usable() && c.fetch() == 1) {
    CatalogRow row;
    c.row(&row);
    uint32_t length = 0;
    const char* text = row.text(kFileDbspace, &length);
    // Lengths are compared first, so "data" does not match "data2" and memcmp stays within both
    // texts.
    if (text != nullptr && length == n && std::memcmp(text, name, n) == 0) {
      o->load_row(row, key_text);
      break;
    }
  }
  return o;
}

DbFileObject* DbFileObject::from_row(Database* db, const CatalogRow& row, const char* key_text) {
  auto* o = new DbFileObject(db);
  o->load_row(row, key_text);
  return o;
}

// The file number and storage class must be set before load_record runs, because it reads both.
void DbFileObject::load_row(const CatalogRow& row, const char* key_text) {
  found_ = true;
  file_number_ = static_cast<uint16_t>(row.number(kFileNumber));
  const DbDictionary* d = db_dictionary(db_);
  storage_class_ = d->has_capability(DB_CAP_STORAGE_CLASS_COLUMN) || d->has_capability(DB_CAP_WIDE_IDS)
                       ? storage_class_of(row)
                       : 1;
  file_name_ = copy_cell(row, kFileName);
  dbspace_name_ = copy_cell(row, kFileDbspace);
  load_record(key_text);
}

void DbFileObject::load_record(const char* key_text) {
  // Only external files get a record, and one that is already loaded is never replaced, which
  // would lose its memory and any unsaved changes.
  if (storage_class_ != STORAGE_CLASS_EXTERNAL || record_ != nullptr) return;
  record_ = new DbFileExtraRecord();
  const bool by_text = keyed_by_text();
  CatalogRowCursor c(db_, SYSTAB_FILE_EXTRA, false);
  bool found = false;
  // Declared outside the loop because the matching row's columns are read after it.
  CatalogRow row;
  if (c.usable() && c.key(kXNumber, file_number_)) {
    while (c.fetch() == 1) {
      c.row(&row);
      // Without a key text, the first row of the file number is taken even when rows are also
      // keyed by text.
      if (by_text && key_text != nullptr && !row.text_equals(kXFirst, key_text)) continue;
      found = true;
      break;
    }
  }
  if (!found) {
    // The record then exists in memory only. This flag makes write_record insert instead of
    // update, and since dirty_ stays false, nothing is written until a setter is called.
    no_catalog_row_ = true;
    record_->stamp = cat_iface_now_stamp();
    // The requested key goes into the new record, cut to 30 characters, so that a later insert
    // stores it in the key column.
    if (by_text && key_text != nullptr) copy_limited(record_->first_text, key_text, std::strlen(key_text), DBFILE_FIRST_TEXT_MAX);
    return;
  }
  record_->stamp = static_cast<uint64_t>(row.number(kXStamp));
  record_->value_1 = row.number(kXValue1);
  record_->value_2 = row.number(kXValue2);
  record_->code = code_of(row);
  record_->truth = row.letter(kXTruth) == 'T';
  if (by_text) {
    uint32_t n = 0;
    const char* text = row.text(kXFirst, &n);
    copy_limited(record_->first_text, text, n, DBFILE_FIRST_TEXT_MAX);
    text = row.text(kXSecond, &n);
    copy_limited(record_->second_text, text, n, DBFILE_SECOND_TEXT_MAX);
    record_->number = static_cast<int32_t>(row.number(kXCount));
  }
}

void DbFileObject::set_first_text(const char* text) {
  if (record_ == nullptr) return;
  copy_limited(record_->first_text, text, text != nullptr ? std::strlen(text) : 0, DBFILE_FIRST_TEXT_MAX);
  dirty_ = true;
}

void DbFileObject::set_second_text(const char* text) {
  if (record_ == nullptr) return;
  copy_limited(record_->second_text, text, text != nullptr ? std::strlen(text) : 0, DBFILE_SECOND_TEXT_MAX);
  dirty_ = true;
}

void DbFileObject::set_number(int32_t v) {
  if (record_ == nullptr) return;
  record_->number = v;
  dirty_ = true;
}

void DbFileObject::set_value_1(int64_t v) {
  if (record_ == nullptr) return;
  record_->value_1 = v;
  dirty_ = true;
}

void DbFileObject::set_value_2(int64_t v) {
  if (record_ == nullptr) return;
  record_->value_2 = v;
  dirty_ = true;
}

void DbFileObject::set_code(int32_t v) {
  if (record_ == nullptr) return;
  record_->code = v;
  dirty_ = true;
}

void DbFileObject::set_truth(bool v) {
  if (record_ == nullptr) return;
  record_->truth = v;
  dirty_ = true;
}

// Positions a cursor on the file's row unless it has to insert one, sets the columns from the
// record, then writes them in one call.
ComResult DbFileObject::write_record() {
  if (!dirty_ || record_ == nullptr) return COM_OK;
  const bool by_text = keyed_by_text();
  CatalogRowCursor c(db_, SYSTAB_FILE_EXTRA, true);
  if (!c.usable() || !c.key(kXNumber, file_number_)) return COM_E_FAIL;
  if (!no_catalog_row_) {
    for (;;) {
      const int at = c.fetch();
      if (at < 0) return COM_E_FAIL;
      if (at == 0) break;
      // When the file number alone is the key, the first row fetched is the one to update.
      if (!by_text) break;
      CatalogRow row;
      c.row(&row);
      if (row.text_equals(kXFirst, record_->first_text)) break;
    }
  }
  if (by_text) {
    c.set_text(kXFirst, record_->first_text, static_cast<uint32_t>(std::strlen(record_->first_text)));
    c.set_text(kXSecond, record_->second_text, static_cast<uint32_t>(std::strlen(record_->second_text)));
    c.set_number(kXCount, record_->number);
  }
  c.set_number(kXStamp, static_cast<int64_t>(record_->stamp));
  c.set_number(kXValue1, record_->value_1);
  c.set_number(kXValue2, record_->value_2);
  c.set_bool_text(kXTruth, record_->truth);
  // The reverse of code_of: code 2 writes the text at index 1. Code 0 and values out of range are
  // stored as NULL, which loads again as 0.
  if (record_->code >= 1 && record_->code <= 3) {
    const char* text = CAT_FILE_EXTRA_CODE_TEXTS[record_->code - 1];
    c.set_text(kXCode, text, static_cast<uint32_t>(std::strlen(text)));
  } else {
    c.set_null(kXCode);
  }
  const bool insert = no_catalog_row_;
  // An update leaves the number column alone, since the cursor was keyed by it.
  if (insert) c.set_number(kXNumber, file_number_);
  if (!c.write(insert, file_number_)) return COM_E_FAIL;
  // Both flags change only after a successful write, so a retry after a failure takes the same
  // insert or update path.
  no_catalog_row_ = false;
  dirty_ = false;
  return COM_OK;
}

// ---- The list of a database ----------------------------------------------------------------------

DbFileObjectList::~DbFileObjectList() {
  // Gives up only the list's reference; an object that a component still holds lives until its
  // last release.
  for (DbFileObject* o : objects_) o->release();
}

// Takes over the single reference that `built` was created with: it is released if the file was
// not found or is already listed, otherwise it becomes the list's.
ComResult DbFileObjectList::take(DbFileObject* built, DbFileObject** out) {
  if (!built->found()) {
    built->release();
    return COM_E_FAIL;
  }
  QueueLockGuard g(&lock_);
  // Another task may have listed the same file meanwhile: the listed one wins.
  for (DbFileObject* o : objects_) {
    if (o->file_number() == built->file_number()) {
      // The reference is added under the lock, so drop, which checks the count under the same
      // lock, cannot miss this holder.
      o->add_ref();
      *out = o;
      built->release();
      return COM_OK;
    }
  }
  objects_.insert(objects_.begin(), built);
  built->add_ref();  // the caller's; the list keeps the first
  *out = built;
  return COM_OK;
}

ComResult DbFileObjectList::find_by_number(uint16_t number, const char* key_text, DbFileObject** out) {
  *out = nullptr;
  {
    // The lock covers only the search and is let go before the catalog is read; take therefore
    // searches again. A listed object is returned as it stands, and key_text matters only when a
    // new one is built.
    QueueLockGuard g(&lock_);
    for (DbFileObject* o : objects_) {
      if (o->file_number() == number) {
        o->add_ref();
        *out = o;
        return COM_OK;
      }
    }
  }
  return take(DbFileObject::by_number(db_, number, key_text), out);
}

ComResult DbFileObjectList::find_by_name(const char* name, const char* key_text, DbFileObject** out) {
  *out = nullptr;
  if (name == nullptr) return COM_E_FAIL;
  {
    QueueLockGuard g(&lock_);
    for (DbFileObject* o : objects_) {
      if (o->dbspace_name() != nullptr && std::strcmp(o->dbspace_name(), name) == 0) {
        o->add_ref();
        *out = o;
        return COM_OK;
      }
    }
  }
  return take(DbFileObject::by_name(db_, name, key_text), out);
}

ComResult DbFileObjectList::drop(DbFileObject* object, int mode, const char* name) {
  {
    QueueLockGuard g(&lock_);
    auto it = objects_.begin();
    while (it != objects_.end() && *it != object) ++it;
    // The list's reference and the caller's: anyone else still uses it.
    if (it == objects_.end() || object->ref_count() != 2) return COM_E_FAIL;
    objects_.erase(it);
  }
  const uint16_t number = object->file_number();
  // The count falls from 2 to 1, so the object survives on the caller's reference.
  object->release();
  if (mode != 2) return COM_OK;
  const bool by_text = db_dictionary(db_)->has_runtime_flag(DB_RUNTIME_FILE_EXTRA_BY_TEXT) && name != nullptr;
  CatalogRowCursor c(db_, SYSTAB_FILE_EXTRA, true);
  if (!c.usable() || !c.key(kXNumber, number)) return COM_E_FAIL;
  // Removing by file number alone fails only on a negative result; having no rows to delete is a
  // success.
  if (!by_text) return c.remove_all(number) < 0 ? COM_E_FAIL : COM_OK;
  for (;;) {
    const int at = c.fetch();
    if (at < 0) return COM_E_FAIL;
    // Reaching the end without a row of that name also counts as success.
    if (at == 0) return COM_OK;
    CatalogRow row;
    c.row(&row);
    if (row.text_equals(kXFirst, name)) return c.remove_current(number) ? COM_OK : COM_E_FAIL;
  }
}

ComResult DbFileObjectList::next(uint16_t previous, DbFileObject** out) {
  *out = nullptr;
  int64_t best = -1;
  // The "no file" number is turned into -1 so that the search can start at file number 0. With
  // rows for files 3 and 7, successive calls give 3, then 7, then null.
  if (!cat_smallest_number_after(db_, SYSTAB_FILE_EXTRA, kXNumber, previous == kNoFile ? -1 : previous, &best)) {
    return COM_E_FAIL;
  }
  // No further number is a normal end: COM_OK with a null object, unlike a failed search.
  if (best < 0) return COM_OK;
  return find_by_number(static_cast<uint16_t>(best), nullptr, out);
}

uint32_t DbFileObjectList::count() {
  QueueLockGuard g(&lock_);
  // The value is a snapshot, as other tasks may change the list once the lock is released.
  return static_cast<uint32_t>(objects_.size());
}
