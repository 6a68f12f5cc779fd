/*
 * Keeps a set of table rows as one page bitmap per slot number, so that adding or testing a row
 * takes two array steps and one bit operation on its page index. Adding makes the slot's group and
 * bitmap when they are missing, while lookups read a missing one as empty. The sizing functions at
 * the end work from page counts alone, so a caller can decide beforehand whether to build a set.
 */
#include "cache/row_set.h"

#include <cstring>
#include <new>

#include "cache/db_header.h"
#include "runtime/error_codes.h"
#include "runtime/memory.h"

namespace {

constexpr uint32_t PAGE_INDEX_MASK = 0x0FFFFFFFu;

PageBitmap* bitmap_of(const RowSet* set, uint8_t slot) {
  // Slot 70, for example, is entry 6 of group 2.
  PageBitmap** group = set->groups[slot / ROWSET_GROUP_SLOTS];
  return group != nullptr ? group[slot % ROWSET_GROUP_SLOTS] : nullptr;
}

}  // namespace

void rowset_init(RowSet* set, uint8_t database, uint32_t page_size) {
  for (PageBitmap**& g : set->groups) g = nullptr;
  set->page_size = page_size;
  set->database = database;
}

RowSet* rowset_create(uint8_t database, uint32_t page_size) {
  void* raw = mem_alloc(sizeof(RowSet));
  if (raw == nullptr) return nullptr;
  RowSet* set = new (raw) RowSet;
  rowset_init(set, database, page_size);
  return set;
}

void rowset_release(RowSet* set) {
  for (PageBitmap**& group : set->groups) {
    if (group == nullptr) continue;
    for (uint32_t i = 0; i < ROWSET_GROUP_SLOTS; ++i) {
      PageBitmap* b = group[i];
      if (b == nullptr) continue;
      // The chunks' holding pages were taken from the temporary file; give them back so a
      // long-lived database does not grow its temporary file with every check.
      b->release_and_free();
      b->destroy(true);
      group[i] = nullptr;
    }
    mem_free(group);
    group = nullptr;
  }
}

void rowset_destroy(RowSet* set) {
  if (set == nullptr) return;
  rowset_release(set);
  set->~RowSet();
  mem_free(set);
}

int32_t rowset_add(RowSet* set, uint32_t page, uint8_t slot) {
  PageBitmap**& group = set->groups[slot / ROWSET_GROUP_SLOTS];
  if (group == nullptr) {
    void* raw = mem_alloc(ROWSET_GROUP_SLOTS * sizeof(PageBitmap*));
    if (raw == nullptr) return ERR_OUT_OF_MEMORY;
    std::memset(raw, 0, ROWSET_GROUP_SLOTS * sizeof(PageBitmap*));
    group = static_cast<PageBitmap**>(raw);
  }
  PageBitmap*& bitmap = group[slot % ROWSET_GROUP_SLOTS];
  if (bitmap == nullptr) {
    bitmap = pbm_create(set->page_size, ROWSET_BITMAP_BASE, set->database);
    // A group made just above stays behind with null entries, which lookups read as no rows.
    if (bitmap == nullptr) return ERR_OUT_OF_MEMORY;
  }
  // The file bits are replaced by those of the bitmap's base: page 0x10000005 is recorded as
  // 0xF0000005.
  bitmap->set(ROWSET_BITMAP_BASE | (page & PAGE_INDEX_MASK));
  return ERR_SUCCESS;
}

int rowset_contains(const RowSet* set, uint32_t page, uint8_t slot) {
  PageBitmap* bitmap = bitmap_of(set, slot);
  if (bitmap == nullptr) return 0;
  return bitmap->test(ROWSET_BITMAP_BASE | (page & PAGE_INDEX_MASK));
}

uint32_t rowset_bitmap_count(const RowSet* set) {
  uint32_t n = 0;
  // The counter is wider than a slot number because 8 bits would wrap before reaching 256 and the
  // loop would not end.
  for (uint32_t s = 0; s < ROWSET_GROUP_COUNT * ROWSET_GROUP_SLOTS; ++s) {
    if (bitmap_of(set, static_cast<uint8_t>(s)) != nullptr) ++n;
  }
  return n;
}

uint64_t rowset_pages_needed(uint32_t table_pages, uint32_t page_size) {
  uint64_t bits_per_page = static_cast<uint64_t>(page_size) * 8;
  // The division rounds down and the added 255 covers the remainder: 100000 table pages of 8192
  // bytes give 100000 / 65536 = 1, so 510 pages. That set needs at least 1020 available pages in
  // rowset_fits_cache.
  return (table_pages / bits_per_page) * 255 + 255;
}

bool rowset_fits_cache(const DbFileInfo* info, uint32_t storage_page_count,
                       uint32_t file_page_count, uint32_t available_cache_pages) {
  uint32_t table_pages =
      (info->ext_options[0] & HDR_EXT0_TABLE_PAGE_COUNT) != 0 ? storage_page_count : file_page_count;
  return available_cache_pages / 2 >= rowset_pages_needed(table_pages, info->page_size);
}
