// Storage result codes (DBFILE_RESULT): the statuses near -30000 that the database-file
// layers answer, and the small results of the operating-system file layer. This file is the
// one registry of both code spaces; add rows here, never a private copy.
#pragma once

#include <cstdint>

enum DbFileResult : int32_t {
  DBFILE_OK = 0,
  DBFILE_NOT_DATABASE = -30000,          // unreadable header, wrong page tag or wrong magic
  DBFILE_OPEN_FAILED = -29999,           // any other failure to open a file
  DBFILE_BAD_VERSION = -29998,           // format version outside 10 to 41
  DBFILE_STAMP_MISMATCH = -29997,        // a secondary file's checkpoint stamp does not match
  DBFILE_UNKNOWN_KIND = -29996,          // neither the built-in nor the other format
  DBFILE_READ_ONLY_LOG = -29995,         // log open refused on a read-only database
  DBFILE_OTHER_DATABASE = -29994,        // the file's stamp differs from the database's
  DBFILE_SECONDARY_NOT_OPENED = -29993,  // a file expected to match the checkpoint cannot be opened
  DBFILE_FILE_CHANGED = -29992,          // a file utility's source changed since its checkpoint
  DBFILE_COMPRESSED = -29991,            // a compressed file where none is allowed
  DBFILE_LOG_OLDER = -29985,             // log header position older than the database's
  DBFILE_LOG_NEWER = -29984,             // log header position newer than the expected one
  DBFILE_LOG_BETWEEN = -29983,           // log header position between the two
  DBFILE_COMPONENT_MISSING = -29979,     // a component library cannot be found or loaded
  DBFILE_COMPONENT_LOAD_FAILED = -29978, // a component's factory or entry point failed
  DBFILE_SQL_COMPONENT_REFUSED = -29977, // the SQL language component refused the version
  DBFILE_COMPONENT_VERSION_REFUSED = -29976,  // a component refused the interface version
  DBFILE_SHARING_VIOLATION = -29975,     // the file is held by another process
  DBFILE_WRONG_KEY = -29974,             // the key check value does not match
  DBFILE_NO_KEY = -29973,                // an enciphered database opened without a key
  DBFILE_UNKNOWN_CIPHER = -29972,        // cipher kind above 2
  DBFILE_CIPHER_NOT_READY = -29971,      // the cipher could not be initialised
  DBFILE_BAD_NAMES_PAGE = -29966,        // malformed names page
  DBFILE_NAME_TOO_LONG = -29965,         // a name does not fit
  DBFILE_ALREADY_OPEN = -29964,          // the same file is already open in this server
  DBFILE_UTILITY_TRANSFER_FAILED = -29963,  // a file utility could not read, write or make a file
  DBFILE_NOT_AVAILABLE = -29940,         // a provider operation whose service is not installed
};

// Results of file_open.
enum FileOpenResult : int32_t {
  FILE_OPEN_OK = 0,
  FILE_OPEN_FAILED = 1,           // any other operating-system failure
  FILE_OPEN_NOT_FOUND = 2,        // file or path not found
  FILE_OPEN_TOO_MANY = 3,         // too many open files
  FILE_OPEN_ACCESS_DENIED = 4,
  FILE_OPEN_WRITE_PROTECTED = 5,  // read-only file system
  FILE_OPEN_DISK_FULL = 6,
  FILE_OPEN_SHARING = 7,          // another process holds the file exclusive or deny-write
  FILE_OPEN_ALREADY_OPEN = 8,     // this process holds the same file exclusive or deny-write
};

// The database layers' reading of a file_open failure.
inline int32_t dbfile_result_of_open(int32_t open_result) {
  if (open_result == FILE_OPEN_OK) return DBFILE_OK;
  if (open_result == FILE_OPEN_SHARING) return DBFILE_SHARING_VIOLATION;
  if (open_result == FILE_OPEN_ALREADY_OPEN) return DBFILE_ALREADY_OPEN;
  return DBFILE_OPEN_FAILED;
}
