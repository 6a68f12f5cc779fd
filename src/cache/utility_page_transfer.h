// Page transfers of the database file utilities: whole pages of a database file read and
// written outside the page cache of an open database (copies, the journal's state page),
// with the header-page check for page 0 and the on-disk page transform for the others.
//
// Thread-safety: the caller owns the buffer; transfers are positioned and need no lock.
#pragma once

#include <cstdint>

struct DbFileInfo;
struct OsFile;

// Reads page `index` of `file` into `buffer` (page size bytes) and returns it to its
// in-memory form. 1 on success; 0 with error row 233 set when the read fails, and also when
// the page does not pass its check. Compressed files are not read here.
int dbu_read_page(OsFile* file, uint8_t* buffer, uint32_t index, const DbFileInfo* info, bool reading_step);
// Writes `page` as page `index` of `file` (the caller's page keeps its in-memory form).
// 1 on success; 0 with error row 233 set when the write fails.
int dbu_write_page(OsFile* file, const uint8_t* page, uint32_t index, const DbFileInfo* info, bool finishing_step);
