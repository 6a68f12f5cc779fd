// The catalog rows of installed Java classes, archives and resources: SYSTAB_JAVA_ARCHIVES
// (31), SYSTAB_JAVA_CLASSES (32), SYSTAB_JAVA_RESOURCES (33) and the Java classes' rows of
// SYSTAB_USER_TYPES (25); catalog/README.md gives their columns. The Java installation code
// adds, updates, reads and removes them through these operations, each a short sequence of
// catalog cursor calls in the current connection's transaction, and the removals keep the
// database's class registry (catalog/java_class_registry.h) in step.
//
// Every operation answers the task's current error row (ERR_SUCCESS, 473, when none is
// pending) and stops writing as soon as an error is pending. New ids come from the last ids
// of the database's next-id record (java_archive, java_class, java_resource): raised before
// the insert and put back when it fails. Times are passed as the high and low words of the
// packed 64-bit stamp.
//
// Thread-safety: the calling task's transaction; the row writes enter the database's
// exclusive section, as every catalog change does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Database;

// The last ids handed out, from the largest ids stored (the archive entry -1 when the file
// stores no archives table).
void jcat_load_counters(Database* db);

// Archives. `owner` is the user id of the installing user; `text` (may be null) a remark.
uint32_t jcat_add_archive(Database* db, uint32_t owner, const char* name, const char* text, uint32_t installed_high,
                          uint32_t installed_low, int32_t* out_id);
uint32_t jcat_update_archive(Database* db, uint32_t owner, const char* text, uint32_t modified_high,
                             uint32_t modified_low, int32_t archive_id);
// 1 with the id of the archive of that name (compared byte for byte), else 0.
int cat_java_archive_id(Database* db, int32_t* out, const char* name);
// Removes an archive (error 70 when there is none). With keep_classes its classes and
// resources stay, installed on their own; without, its classes (every version), their types
// and registry entries and its resources go.
uint32_t jcat_remove_archive(Database* db, const char* name, bool keep_classes);

// Classes. With update: the row of class_id gets the columns and the modified time (265
// with the name when there is none). Without: a new class id when class_id is 0, and a new
// row with both times (434 with the name when the insert fails); out_id receives the id.
// Columns set: the current user, archive_id when non-zero, contents_id when non-zero, the
// name, the usable text of `usable`, type_id unless it is -1 (0xFFFF).
uint32_t jcat_put_class(Database* db, const char* name, int16_t type_id, int32_t class_id, int32_t archive_id,
                        int32_t contents_id, uint32_t time_high, uint32_t time_low, bool usable, bool update,
                        int32_t* out_id);
// The row of old_id is replaced by new_id: its contents id and type id cleared and its
// replaced_by set (265 with the name when the row is missing); every row replaced by old_id
// is then replaced by new_id; the resource rows of contents_id are deleted.
uint32_t jcat_replace_class(Database* db, const char* name, int32_t old_id, int32_t new_id, int32_t contents_id);
// Removes a class installed on its own with every version, its type row, its registry
// entry and its contents rows: 265 when it has no current row, 225 when it came from an
// archive.
uint32_t jcat_remove_class(Database* db, const char* name);
// Removes every class (and type row) whose name is the package name, a full stop and more,
// and their registry entries and contents rows; the name is compared exactly, so no
// character of the package name matches any other. 265 when nothing was removed.
uint32_t jcat_remove_package(Database* db, const char* package);
// The class row's contents: *is_null when NULL; 265 when there is no such row.
uint32_t jcat_class_contents(Database* db, int32_t class_id, std::vector<uint8_t>* out, bool* is_null);
uint32_t jcat_set_class_contents(Database* db, int32_t class_id, const uint8_t* bytes, size_t length);

// Resources (and stored class contents): as jcat_put_class for SYSTAB_JAVA_RESOURCES:
// contents unless keep_contents, archive_id when non-zero, name when given, the time.
uint32_t jcat_put_resource(Database* db, const char* name, int32_t id, int32_t archive_id, const uint8_t* contents,
                           size_t length, uint32_t time_high, uint32_t time_low, bool update, bool keep_contents,
                           int32_t* out_id);
// A resource row's contents; 265 when there is no such row or its contents are NULL.
uint32_t jcat_resource_contents(Database* db, int32_t id, std::vector<uint8_t>* out);
