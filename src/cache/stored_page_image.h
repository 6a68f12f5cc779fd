// Stored page images: the compact form of a page (front area directly followed by the data
// area, the free gap between them removed), the expansion stream in which compressed
// database files keep a page's compact form, and the loading of a stored image back into a
// whole page. Compressed files keep page 0 as it is, then an offset table of u32 values from
// byte offset P (the page size): page i (i >= 1) lies between table entries i - 1 and i.
//
// Expansion stream: each control byte c is
//   1xyyyyyz n   two-byte back reference: with x = 0, distance z*256 + n, length yyyyy + 3;
//                with x = 1, distance yyyyy, length z*256 + n + 3
//   01lllddd     one-byte back reference: length lll + 3, distance ddd + length
//   00nnnnnn     a run of n literal bytes (n = 0: every input byte left), unscrambled with a
//                running byte (out = in ^ r, then r += out); the first run of a page starts
//                r at PAGE_IMAGE_LITERAL_SEED, each following run at one more.
// Expansion works in place: the image sits at the end of the page buffer and the output
// grows from the start; an output that would overtake unread input fails.
//
// Thread-safety: pure functions over caller-owned buffers.
#pragma once

#include <cstdint>

// Starting value of the literal runs' running byte (stored images are written with it).
constexpr uint8_t PAGE_IMAGE_LITERAL_SEED = 0xA5;

constexpr uint32_t CHECK_IMAGE_EXPANSION = 201200;

// Length of the page's front area (header and per-entry array) and start of its data area,
// or false when the page's type is not compacted or its counts do not fit the page.
bool page_compact_bounds(const uint8_t* page, uint32_t page_size, uint32_t* front_end, uint32_t* data_start);
// Moves the data area down to the end of the front area; answers the compacted length (the
// page size for pages that are not compacted).
uint32_t page_compact(uint32_t page_size, uint8_t* page);
// Moves a compacted page's data area back so that it ends at the end of the page (the gap
// is zeroed). False when the page's counts do not fit the page.
bool page_uncompact(uint32_t page_size, uint8_t* page);
// Expands the stream [in, in_end) into out (never past out_end); answers the end of the
// output, or nullptr on an overrun: output overtaking unread input, a back reference before
// the start of the output or of distance 0, or output beyond out_end.
uint8_t* page_expand_image(uint8_t* out, const uint8_t* in, const uint8_t* in_end, uint8_t* out_end);
// Loads the stored image of page `index` (its `length` bytes at the start of `page`) into a
// whole page: length 0 is an empty row page numbered base + index; length P is the page
// itself; any other length is expanded and uncompacted (a failure is internal error 201200).
// With `check` the page must pass page_check_counts (internal errors 201425 / 201417).
void page_load_stored_image(uint32_t page_size, uint8_t* page, uint32_t base, uint32_t length,
                            uint32_t index, bool check);
