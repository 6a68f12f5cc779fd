// DbFileObject: one database file (dbspace) of a database as the components that manage
// database files see it: its number, its two catalog texts (file name, dbspace name), its
// storage class and, for files of external storage (class 2), the extra record mirrored by
// its SYSTAB_FILE_EXTRA row, read and changed through the object and written back on
// request (the catalog interface family's save pattern, catalog_interface.h).
//
// An object is built from the file's SYSTAB_FILES row by number, by name or from a row the
// caller holds. A number or name without a row gives an object whose found() is false and
// that has no record. Its count starts at 1; the last release destroys it.
//
// Keyed by text (the database's run-time flag DB_RUNTIME_FILE_EXTRA_BY_TEXT): the record's
// row is also keyed by its first text (column 6), and the texts and the number are read
// and written; otherwise only the file number keys it and those columns are not touched.
//
// Thread-safety: an object is private to the component that asked for it, apart from its
// reference count (atomic). The write-back runs in the calling task's transaction and
// enters the database's exclusive section around the insert or update.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog/catalog_interface.h"
#include "runtime/queue_lock.h"

// The database run-time flag that keys SYSTAB_FILE_EXTRA rows by text too.
inline constexpr uint32_t DB_RUNTIME_FILE_EXTRA_BY_TEXT = 0x8000;
// Text limits of the extra record.
inline constexpr uint32_t DBFILE_FIRST_TEXT_MAX = 30;
inline constexpr uint32_t DBFILE_SECOND_TEXT_MAX = 128;

// The extra record of a file of storage class 2 (SYSTAB_FILE_EXTRA columns in brackets).
struct DbFileExtraRecord {
  char first_text[DBFILE_FIRST_TEXT_MAX + 1] = {};    // (6)
  char second_text[DBFILE_SECOND_TEXT_MAX + 1] = {};  // (7)
  uint64_t stamp = 0;                                 // (3) packed Timestamp64
  int64_t value_1 = 0;                                // (1)
  int64_t value_2 = 0;                                // (2)
  int32_t number = 0;                                 // (8)
  int32_t code = 0;                                   // (4) 0..3
  bool truth = false;                                 // (5)
};

class DbFileObject final : public CatalogInterfaceObject {
 public:
  // `key_text`: the record's first text to key its row by (with the run-time flag), or null.
  static DbFileObject* by_number(Database* db, uint16_t number, const char* key_text);
  static DbFileObject* by_name(Database* db, const char* name, const char* key_text);
  // From a SYSTAB_FILES row the caller read.
  static DbFileObject* from_row(Database* db, const CatalogRow& row, const char* key_text);

  bool found() const { return found_; }
  uint16_t file_number() const { return file_number_; }
  const char* file_name() const { return file_name_; }
  const char* dbspace_name() const { return dbspace_name_; }
  int32_t storage_class() const { return storage_class_; }
  bool has_record() const { return record_ != nullptr; }
  bool dirty() const { return dirty_; }
  bool no_catalog_row() const { return no_catalog_row_; }

  // Record getters: null or 0 without a record.
  const char* first_text() const { return record_ != nullptr ? record_->first_text : nullptr; }
  const char* second_text() const { return record_ != nullptr ? record_->second_text : nullptr; }
  int32_t number() const { return record_ != nullptr ? record_->number : 0; }
  uint64_t stamp() const { return record_ != nullptr ? record_->stamp : 0; }
  int64_t value_1() const { return record_ != nullptr ? record_->value_1 : 0; }
  int64_t value_2() const { return record_ != nullptr ? record_->value_2 : 0; }
  int32_t code() const { return record_ != nullptr ? record_->code : 0; }
  bool truth() const { return record_ != nullptr && record_->truth; }

  // Record setters: each marks the record dirty; nothing without a record. Texts keep
  // their first 30 (128) characters.
  void set_first_text(const char* text);
  void set_second_text(const char* text);
  void set_number(int32_t v);
  void set_value_1(int64_t v);
  void set_value_2(int64_t v);
  void set_code(int32_t v);
  void set_truth(bool v);

  // Writes the record back: 0 when not dirty or without a record; the first write of a
  // file without a catalog row inserts it, later ones update it. E_FAIL when the cursor
  // cannot be opened or the write leaves an error pending (the record stays dirty).
  ComResult write_record();

 private:
  explicit DbFileObject(Database* db);
  ~DbFileObject() override;
  void load_row(const CatalogRow& row, const char* key_text);
  void load_record(const char* key_text);
  bool keyed_by_text() const;

  Database* db_;
  uint16_t file_number_ = 0;
  char* file_name_ = nullptr;     // new[]
  char* dbspace_name_ = nullptr;  // new[]
  int32_t storage_class_ = 1;
  bool found_ = false;
  DbFileExtraRecord* record_ = nullptr;
  bool dirty_ = false;
  bool no_catalog_row_ = false;
};

// The database-file objects a database hands out (kept at its DatabaseInterface): one
// object per file, shared by the components that ask for it.
//
// Thread-safety: the list changes under its QueueLock; the objects themselves follow
// DbFileObject's rules.
class DbFileObjectList {
 public:
  // The file number that stands for "no file" in the enumeration.
  static constexpr uint16_t kNoFile = 14;

  explicit DbFileObjectList(Database* db) : db_(db) {}
  // Releases the list's reference of every object.
  ~DbFileObjectList();
  DbFileObjectList(const DbFileObjectList&) = delete;
  DbFileObjectList& operator=(const DbFileObjectList&) = delete;

  // The listed object of the file with a reference added; a file not listed yet is built
  // and put first in the list. E_FAIL (nothing listed) when the file has no row.
  ComResult find_by_number(uint16_t number, const char* key_text, DbFileObject** out);
  ComResult find_by_name(const char* name, const char* key_text, DbFileObject** out);
  // Drops a listed object that nobody but the list and the caller holds: it is unlinked
  // and the list's reference released (the caller releases its own); in mode 2 the file's
  // SYSTAB_FILE_EXTRA rows are deleted too (only the one keyed by `name` when the database
  // keys them by text). E_FAIL when someone else holds it or it is not listed.
  ComResult drop(DbFileObject* object, int mode, const char* name);
  // The file after `previous` (kNoFile: the first) in SYSTAB_FILE_EXTRA order, as a
  // listed object with a reference; null at the end.
  ComResult next(uint16_t previous, DbFileObject** out);
  uint32_t count();

 private:
  ComResult take(DbFileObject* built, DbFileObject** out);

  Database* db_;
  QueueLock lock_;
  std::vector<DbFileObject*> objects_;  // newest first; guarded by lock_
};
