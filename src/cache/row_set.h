// Row sets: the set of row ids (page number, slot number) of one table, as the table check
// builds it from a scan and probes it for every index entry. One page bitmap per slot number
// (0 to 255) holds the page indexes (low 28 bits) of the rows with that slot; the bitmaps
// live in the database's temporary file (their chunk pages are temporary pages), so a large
// table's set is bounded by the cache rather than by the heap. Slot groups and bitmaps are
// made on first use: a set of a table whose rows use few slot numbers stays small.
//
// Thread-safety: a RowSet belongs to the one task that builds and probes it; it takes no
// lock of its own (each bitmap still takes its guard). Destruction needs the database's
// file set still open (the bitmaps' chunk pages go back to the temporary file).
#pragma once

#include <cstdint>

#include "cache/page_bitmap.h"

struct DbFileInfo;

constexpr uint32_t ROWSET_GROUP_COUNT = 8;
constexpr uint32_t ROWSET_GROUP_SLOTS = 32;  // 8 x 32 = one entry per slot number 0..255
constexpr uint32_t ROWSET_BITMAP_BASE = 0xF0000000u;  // the temporary file

struct RowSet {
  // groups[slot / 32][slot % 32]: the slot's bitmap; a group's storage and each bitmap are
  // null until a row with such a slot number is added.
  PageBitmap** groups[ROWSET_GROUP_COUNT];
  uint32_t page_size;  // the database's page size
  uint8_t database;    // the database whose temporary file holds the bitmaps' chunks
};

// An empty set for rows of `database` (pages of `page_size` bytes); nothing is allocated
// beyond the object. rowset_create answers null when memory is refused.
void rowset_init(RowSet* set, uint8_t database, uint32_t page_size);
RowSet* rowset_create(uint8_t database, uint32_t page_size);
// Releases every slot's bitmap (its chunk pages given back to the temporary file), then the
// groups; the set is empty afterwards and may be used again.
void rowset_release(RowSet* set);
// rowset_release, then frees an object of rowset_create. Null is allowed.
void rowset_destroy(RowSet* set);

// Adds the row at (page, slot); the page's file bits are ignored. ERR_SUCCESS, or
// ERR_OUT_OF_MEMORY when the slot's group or bitmap could not be made (the set is unchanged).
int32_t rowset_add(RowSet* set, uint32_t page, uint8_t slot);
// 1 when the row at (page, slot) was added, else 0. Creates nothing.
int rowset_contains(const RowSet* set, uint32_t page, uint8_t slot);
// The number of slot bitmaps made so far (0 to 256).
uint32_t rowset_bitmap_count(const RowSet* set);

// The cache pages a set of a table of `table_pages` pages may need:
// (table_pages / (page_size x 8)) x 255 + 255.
uint64_t rowset_pages_needed(uint32_t table_pages, uint32_t page_size);
// Whether a set for a table fits the cache: the table's page count is the one its storage
// keeps when the database keeps one per table (HDR_EXT0_TABLE_PAGE_COUNT in extended option
// word 0), else its file's current page count; the set is allowed when half of
// `available_cache_pages` (the cache pages that can still be handed out) is at least the
// pages it may need.
bool rowset_fits_cache(const DbFileInfo* info, uint32_t storage_page_count,
                       uint32_t file_page_count, uint32_t available_cache_pages);
