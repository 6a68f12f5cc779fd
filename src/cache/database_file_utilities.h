// Database file utilities: operations on database files outside the page cache of an open
// database. A compressed copy (page 0 as it is, an offset table, each page's compact form
// encoded by the page compressor, or the whole page when that is not smaller, nothing for a
// free page), its expansion back into a normal file, and a deciphered copy of an enciphered
// file. The page compressor writes the expansion stream of stored_page_image.h; its literal
// runs start their running byte at PAGE_IMAGE_LITERAL_SEED (files compressed by writers that
// start elsewhere do not read here).
//
// Every offset, length and count read from the source is checked before use: a compressed
// file whose offset table does not hold together (an image before the table's end, out of
// order, longer than a page, or past the end of the file) is refused, and no expansion
// writes past its page.
//
// Thread-safety: each call owns its buffers; the caller owns both files for the call.
#pragma once

#include <cstdint>

struct OsFile;
struct DbFileInfo;

// Encodes `length` bytes as an expansion stream into `out` (room for `capacity` bytes).
// Answers the stream's length, or 0 when it would not fit in `capacity`.
uint32_t page_compress_image(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity);

// A set of page numbers (low 28 bits kept): a chain of blocks, newest first, each holding
// up to `capacity` numbers in ascending order.
struct PageRangeBlock {
  PageRangeBlock* next;
  uint32_t count;
  uint32_t pages[1];  // `capacity` entries
};
// The list with `page` added (a page already present is inserted once more); nullptr when
// memory ran out (the list given is then freed).
PageRangeBlock* prl_add(PageRangeBlock* list, uint32_t page, uint32_t capacity);
bool prl_contains(const PageRangeBlock* list, uint32_t page);
void prl_free(PageRangeBlock* list);
// Entries per block for pages of `page_size` bytes: (P - 12) / 4.
inline uint32_t prl_capacity(uint32_t page_size) { return (page_size - 12) / 4; }

// The free pages of `source`: the entries of its free-list pages from `first_list_page`
// (a page number relative to the file, 0 or at least `end_page`: none), following each
// page's next link (less `base`) while it lies inside [1, end_page). A list page that
// cannot be read or is not a free-list page is error row 233 (answer false).
bool dbu_free_pages(uint32_t page_size, OsFile* source, uint32_t first_list_page, uint32_t end_page, uint32_t base,
                    const DbFileInfo* info, PageRangeBlock** out);

// The copies: 1 on success, 0 with the task's error set. `key_text` may be nullptr.
int dbu_compress(OsFile* source, const char* source_name, const char* key_text, OsFile* target);
int dbu_expand(OsFile* source, const char* source_name, const char* key_text, OsFile* target);
int dbu_decipher_copy(OsFile* source, const char* source_name, const char* key_text, OsFile* target);

// The offset table of a compressed file of `file_bytes` bytes, read and checked: the page
// count N (words) and the words themselves in `table` (mem_alloc'd, the caller frees).
// False (error row 461) when the table does not hold together.
bool dbu_read_offset_table(OsFile* source, uint32_t page_size, uint64_t file_bytes, uint32_t** table,
                           uint32_t* pages);
