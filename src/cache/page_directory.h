// Page directories: a radix tree of directory pages (page type 5) mapping a 32-bit key to a
// page number, whose root page never moves. They hold the overlay directory of each file of
// a database opened through an overlay file (page index -> overlay page), the saved-image
// directories of a running backup (page index -> temporary page with the saved image) and
// the bucket directories of paged hash tables (bucket number -> bucket page).
//
// Directory page layout (after the 20-byte page header, whose +10 and +14 it reuses):
//   +10 u32 low key (first key covered; 0 for a root)
//   +14 u32 span (keys covered minus 1, 0xFFFFFFFF when that does not fit in 32 bits)
//   +20 u32 keys per entry (1 on the leaf level)
//   +24 u32 x E entries (page numbers, 0 = empty), E = (page size - 24) / 4
// The type word carries 0x10 once the page holds an entry.
//
// Special pages of the overlay file (file 14): its header at 0xE0000000, the roots page
// (entry n = root of file n's overlay directory) at 0xE0000001, the root of file 0's
// directory at 0xE0000002, the overlaid main file's header as the overlay sees it at
// 0xE0000003, the overlay's names page at 0xE0000004, the main file's names page at
// 0xE0000005 and the checkpoint journal's state page at 0xE0000006.
//
// Thread-safety: a directory is changed by one task at a time under the lock of its user
// (the file's saved-image lock, a hash table's owner); pages are fixed through the cache,
// so readers always see whole pages, and entries are single 32-bit words. The roots page is
// changed only under an update fix; a lost race to create a directory frees the loser's.
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/page_guard.h"

struct CacheFrame;
struct DbFileSet;

constexpr uint32_t DIR_OFF_LOW_KEY = 10;
constexpr uint32_t DIR_OFF_SPAN = 14;
constexpr uint32_t DIR_OFF_KEYS_PER_ENTRY = 20;
constexpr uint32_t DIR_OFF_ENTRIES = 24;
constexpr uint16_t DIR_FLAG_HOLDS_ENTRY = 0x10;

constexpr uint32_t OVERLAY_HEADER_PAGE = 0xE0000000u;
constexpr uint32_t OVERLAY_ROOTS_PAGE = 0xE0000001u;
constexpr uint32_t OVERLAY_FIRST_DIRECTORY_PAGE = 0xE0000002u;
constexpr uint32_t OVERLAY_MAIN_HEADER_PAGE = 0xE0000003u;
constexpr uint32_t OVERLAY_NAMES_PAGE = 0xE0000004u;
constexpr uint32_t OVERLAY_MAIN_NAMES_PAGE = 0xE0000005u;
constexpr uint32_t OVERLAY_JOURNAL_STATE_PAGE = 0xE0000006u;

// Internal-error numbers.
constexpr uint32_t CHECK_DIR_NO_ROOT = 200400;
constexpr uint32_t CHECK_DIR_NOT_DIRECTORY = 200401;
constexpr uint32_t CHECK_DIR_NOT_BUCKET = 200402;
// A directory page whose keys per entry or span name entries beyond the page, or whose keys
// per entry do not follow from its parent's (damaged bytes or a link into another tree).
constexpr uint32_t CHECK_DIR_BAD_GEOMETRY = 200403;

// Entries per directory page.
inline uint32_t dir_entries_per_page(uint32_t page_size) { return (page_size - DIR_OFF_ENTRIES) / 4; }
// Span of a page of `entries` entries of `keys_per_entry` keys (saturating at 0xFFFFFFFF).
uint32_t dir_span(uint64_t entries, uint64_t keys_per_entry);
// Builds an empty directory page image in a page buffer (header included).
void dir_page_init(uint8_t* page, uint32_t number, uint32_t page_size, uint32_t low_key,
                   uint32_t keys_per_entry, bool alternate);

// The page number stored for `key`, or 0. The last directory page read stays fixed (read)
// for the caller in *last when last is not null. Root 0 is internal error 200400; a page on
// the path that is not a directory page is 200401.
uint32_t dbf_dir_find(uint8_t database, uint32_t root, uint32_t key, PageReadGuard* last);
// dbf_dir_find of the current task's database without keeping a page.
uint32_t dbf_dir_lookup(uint8_t database, uint32_t root, uint32_t key);
// The page stored for `key`, fixed for reading (or for update), or none when absent; it
// must be a hash bucket page (type 6), else internal error 200402.
PageReadGuard dbf_dir_fix_target(uint8_t database, uint32_t root, uint32_t key);
PageWriteGuard dbf_dir_fix_target_for_update(uint8_t database, uint32_t root, uint32_t key);
// Stores `page` under `key`, adding levels and directory pages as needed.
void dbf_dir_set(uint8_t database, uint32_t root, uint32_t key, uint32_t page);
// A new empty directory of one page in the file of `page_in_file`; answers its root.
uint32_t dbf_dir_create(uint8_t database, uint32_t page_in_file);
// Frees the directory's pages (and, when asked, every page its leaves name).
void dbf_dir_free(uint8_t database, uint32_t root, bool free_targets);
// Calls visit(key, page) for every entry of the directory in key order.
void dbf_dir_for_each(uint8_t database, uint32_t root, void (*visit)(void* context, uint32_t key, uint32_t page),
                      void* context);

// Directories whose pages come from a file (the overlay directories): every page on the
// path is fixed as a link and its fields checked, and a damaged page is answered, never
// stopped on. dbf_dir_find_checked answers 0 with the page stored for `key` (0 when absent)
// in *result, or the number of the damaged directory page (root 0: 1).
uint32_t dbf_dir_find_checked(uint8_t database, uint32_t root, uint32_t key, uint32_t* result);
// The first damaged page of file n's overlay directory (the roots page, a directory page
// that fails the checks above, or a leaf naming a page that is not one of the overlay
// file's own), or 0 when the directory is sound or absent. Walks the whole directory: run
// once when the file is opened through the overlay.
uint32_t dbf_overlay_directory_damage(uint8_t database, uint32_t file_number);

// The root of file n's overlay directory in the overlay file (0 when absent, when n is not
// below the entries of the roots page, or when the database has no overlay file); with
// `create` an empty one is made and recorded when absent.
uint32_t dbf_overlay_directory(uint8_t database, uint32_t file_number, bool create);
