// The database-file provider's file utilities over named files: the deciphered, compressed
// and expanded copies (database_file_utilities.h) with the files opened here, the overlay
// file made for a database file, the changed-files question of a header and the clearing
// of a database's recorded names. Installed as the provider's ProviderFileUtilityService.
//
// A copy's target is always a new file (created exclusively, never through a symbolic
// link, never replacing an existing file) and is synced before success is answered; a
// copy that fails removes the part it wrote. The source is opened read-only, deny-write.
//
// The overlay file is laid out as the overlay form's open reads it: page 0 the source's
// header page with the overlay's tag, the source's checkpoint stamp at +20, the compressed
// flag and the second page count dropped, its page count and file word 14 the overlay's
// page count (4; 6 with a names page; 7 with the checkpoint journal), and the source's name
// inline (or, when it does not fit or the source keeps its names on a page, the inline area
// empty and the names on page 4: the source name, then the second name); page 1 the roots
// page naming file 0's directory (page 2), whose entry 0 names page 3, the source's header
// page; page 5 (with a names page) an empty special page; page 6 (with the journal) the
// journal's empty state page. Pages 1 on go through the source's page transform.
//
// Thread-safety: each call owns the files it opens; clear_names runs on the database's task
// with its header page fixed through the cache.
#pragma once

#include <cstdint>

struct OsFile;

// Writes the overlay file for `source` into the empty file `overlay`: 0, or a DbFileResult
// (-29963 a transfer failed; -29992 the source was changed since its checkpoint, error row
// 213 with `source_path`; the header check's and decode's own results).
int32_t dbu_overlay_write(OsFile* overlay, OsFile* source, const char* source_path, const char* source_name,
                          const char* second_name, const char* key_text);

// Records `name` as the source's name in the overlay file `overlay_path` (where its open
// reads it: inline, or the first name of page 4), after checking both headers: 0, -29963
// (a transfer), -29994 (the two files are of different databases: error row 137 with both
// names), -29992 (the overlay was changed since its checkpoint: row 213), or the header
// check's own result.
int32_t dbu_overlay_set_source_name(const char* overlay_path, const char* source_path, const char* name,
                                    const char* key_text);

// Installs the service (once, before databases open; the built-in provider's install).
void dbu_install_file_utility_service();
