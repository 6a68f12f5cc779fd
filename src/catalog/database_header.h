// The catalog's changes to a database's main file header: its format version and its
// capability set, both written through the storage provider of the database
// (prov_of_database) on the header page fixed in the page cache.
//
// Durability: a change is made on the cached header page (fix for update, so the page's
// checkpoint copy is taken first, as for every header change of the provider), the page's
// write is started and waited for, then the header file is synced. A failed write or sync
// stops the database (the file layer's fatal stop); nothing is retried or reported as done.
//
// A read-only database, or one whose header file is not open, is never written: the
// operations answer false and change nothing, in memory or in the file.
//
// Thread-safety: run while the database is opened or upgraded (or by the statement that
// creates a table, under the catalog's counter lock); the page cache's fix of the header
// page serialises the writers of the page.
#pragma once

#include <cstdint>

struct Database;

// Header flags (the feature word of the main header, as the database keeps them).
inline constexpr uint32_t DB_HEADER_FORMAT25 = 0x20;
inline constexpr uint32_t DB_HEADER_PROPERTY_RECORD = 0x100;
inline constexpr uint32_t DB_HEADER_CAPABILITY_SET = 0x400;
// Capabilities set here.
inline constexpr uint32_t DB_CAP_CAPTURE = 0x400;
inline constexpr uint32_t DB_CAP_HEADER_WORD = 0x8000;
// The format version a table that needs the object-values table raises the database to
// (DB_FORMAT_WITH_OBJECT_VALUES_ALT with the property record).
inline constexpr uint16_t DB_FORMAT_WITH_OBJECT_VALUES = 41;
inline constexpr uint16_t DB_FORMAT_WITH_OBJECT_VALUES_ALT = 1007;
// Internal check: a format-version step that databases of this kind cannot take.
inline constexpr uint32_t CHECK_DB_FORMAT_STEP = 105300;

// Stores format version v (36 becomes 35 when the collation's flag is clear) in the
// database and its main header; a stored version of 25 first gets header flag 0x20. With
// the header in the overlay file (page 0xE0000000), page 0 receives the same. Fatal
// CHECK_DB_FORMAT_STEP for a version above 39 from 37..39 in a database without
// capability 0x1 or 0x2 whose collation's flag is set. False when nothing was written.
bool db_set_format_version(Database* db, uint16_t version);
// Adds capability 0x400 to the database and its header; a header of format below 41 or
// 1000..1006 first gets header flag 0x400 and a fresh capability set (0x1|0x4, or 0x2|0x4
// with header flag 0x100). False when nothing was written.
bool db_enable_capability_400(Database* db);
// Adds capability 0x8000 (when not set yet) to the database and its header, then stores
// `argument` as the header word this capability enables (the provider's operation).
// False when nothing was written or the provider refused the word.
bool db_enable_capability_8000(Database* db, uint32_t argument);

// The database's collation id in its main header (the database value field; 0 in files made
// before the id was kept, which therefore open with the default collation). Storing writes
// and syncs the header page (and page 0 too when the header is in the overlay file); false,
// with nothing written, for a read-only database or one without a header file. Reading
// answers false (leaving *collation_id) for a database without a header file.
bool db_store_collation_id(Database* db, int16_t collation_id);
bool db_read_collation_id(Database* db, int16_t* collation_id);
