// Detecting the kind of a database file from its header: the built-in format or the other
// format (whose provider library is then loaded by the component loader), with the page
// size and the kind-3 flag the header records. The file is opened read-only through the
// file layer and, on success, left open for the provider that attaches it.
//
// Thread-safety: reentrant; the record belongs to the caller.
#pragma once

#include <cstdint>

struct OsFile;

struct FileDetectRecord {
  const char* file_name;
  uint32_t page_size;
  uint32_t second_kind;  // the caller's
  OsFile* file;          // left open after a successful detection
  uint32_t kind3_flag;
  uint32_t file_kind;
  int32_t result;
};

// Opens record->file_name and reads its header: PROV_OK with record->file open and
// record->file_kind, page_size and kind3_flag set; else the storage result (DBFILE_*)
// with no file left open.
int32_t prov_detect_file_kind(FileDetectRecord* record);
