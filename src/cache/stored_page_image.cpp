// Stored page images: compact form, expansion stream and loading.
#include "cache/stored_page_image.h"

#include <cstring>

#include "cache/page_header.h"
#include "runtime/fatal_error.h"

namespace {
// Selects the index-page layout whose area field gives the data start in another way; see
// page_compact_bounds.
constexpr uint16_t PAGE_FLAG_BIT_TRIE = 0x0200;
}  // namespace

// Works only from the page's own count, area and type word, so compacting and uncompacting reach
// the same bounds while the front area is unchanged. The sums are 64-bit, so large stored counts
// cannot wrap past the final range test. The two outputs are written only when the answer is true.
bool page_compact_bounds(const uint8_t* page, uint32_t page_size, uint32_t* front_end, uint32_t* data_start) {
  uint32_t count = page_count(page);
  uint32_t area = page_area(page);
  uint16_t word = page_type_word(page);
  uint64_t front;
  uint64_t data;
  switch (word & PAGE_TYPE_MASK) {
    case PAGE_TYPE_FREE_LIST:
      front = PAGE_HEADER_SIZE + 4ull * count;
      data = PAGE_HEADER_SIZE + static_cast<uint64_t>(area);
      break;
    case PAGE_TYPE_ROW:
      front = PAGE_HEADER_SIZE + 2ull * count;
      data = PAGE_HEADER_SIZE + static_cast<uint64_t>(area);
      break;
    case PAGE_TYPE_INDEX:
      if (word & PAGE_FLAG_BIT_TRIE) {
        if (count == 0) return false;  // left as it is
        front = 28 + static_cast<uint64_t>(count) * ((word & PAGE_FLAG_WIDE_CHILD) ? 5 : 4);
        // The start moves down 4 bytes for each entry after the first. With area 4000 and count 10
        // it is 4000 + 4 - 40 = 3964. Area 100 with count 30 gives -16, which is refused before
        // the unsigned cast.
        int64_t start = static_cast<int64_t>(area) + 4 - 4 * static_cast<int64_t>(count);
        if (start < 0) return false;
        data = static_cast<uint64_t>(start);
      } else {
        front = PAGE_HEADER_SIZE + (static_cast<uint64_t>(count) + 1) * ((word & PAGE_FLAG_WIDE_CHILD) ? 8 : 12);
        data = PAGE_HEADER_SIZE + static_cast<uint64_t>(area);
      }
      break;
    default:
      return false;
  }
  // Bounded: a front area that runs into the data area or a data area outside the page is
  // not a page this form can describe.
  if (front > data || data > page_size) return false;
  *front_end = static_cast<uint32_t>(front);
  *data_start = static_cast<uint32_t>(data);
  return true;
}

uint32_t page_compact(uint32_t page_size, uint8_t* page) {
  uint32_t front, data;
  if (!page_compact_bounds(page, page_size, &front, &data)) return page_size;
  // The two ranges may overlap, hence memmove. With a 4096-byte page, front 100 and data 3000,
  // 1096 bytes move to offset 100 and the answer is 1196. Bytes past that length are left as they
  // were.
  std::memmove(page + front, page + data, page_size - data);
  return front + (page_size - data);
}

// Reverses page_compact: the front area stayed in place, so the bounds can be computed again from
// it. The data must move before the gap is zeroed, because the compacted bytes begin inside that
// gap. With front 100 and data 3000 in a 4096-byte page, 2900 bytes are then cleared.
bool page_uncompact(uint32_t page_size, uint8_t* page) {
  uint32_t front, data;
  if (!page_compact_bounds(page, page_size, &front, &data)) return false;
  uint32_t length = page_size - data;
  std::memmove(page + data, page + front, length);
  std::memset(page + front, 0, data - front);
  return true;
}

uint8_t* page_expand_image(uint8_t* out, const uint8_t* in, const uint8_t* in_end, uint8_t* out_end) {
  uint8_t* const out_start = out;
  // Expansion in place: the input lies inside the output's buffer.
  const bool in_place = reinterpret_cast<uintptr_t>(in) >= reinterpret_cast<uintptr_t>(out) &&
                        reinterpret_cast<uintptr_t>(in) < reinterpret_cast<uintptr_t>(out_end);
  uint8_t run_start = PAGE_IMAGE_LITERAL_SEED;
  bool first_run = true;
  while (in < in_end) {
    uint8_t c = *in++;
    // In place: the output must not pass input that is still to be read.
    if (in_place && reinterpret_cast<uintptr_t>(out) > reinterpret_cast<uintptr_t>(in) && in < in_end) return nullptr;
    uint32_t length;
    uint32_t distance;
    if (c & 0x80) {
      if (in >= in_end) return nullptr;
      uint32_t n = *in++;
      if (!(c & 0x40)) {
        // For c = 0x85 and n = 10, z is 1 and yyyyy is 2: distance 266, length 5.
        distance = (c & 1u) * 256 + n;
        length = ((c >> 1) & 31u) + 3;
      } else {
        // Short distances with long lengths, which suits repeated patterns. For c = 0xC9 and n = 0
        // the distance is 4 and the length 1 * 256 + 0 + 3 = 259.
        distance = (c >> 1) & 31u;
        length = (c & 1u) * 256 + n + 3;
      }
    } else if (c & 0x40) {
      // For c = 0x53, lll is 2 and ddd is 3: length 5, distance 8. The distance is at least the
      // length, so this form does not overlap its own output.
      length = ((c >> 3) & 7u) + 3;
      distance = (c & 7u) + length;
    } else {
      uint32_t n = c & 63u;
      if (n == 0 || n > static_cast<uint32_t>(in_end - in)) {
        if (n != 0) return nullptr;  // a run longer than the input left
        n = static_cast<uint32_t>(in_end - in);
      }
      if (n > static_cast<uint32_t>(out_end - out)) return nullptr;
      // The first literal run starts at the seed 0xA5, the second at 0xA6, and so on with byte
      // wraparound. Back references in between do not advance it.
      uint8_t r = first_run ? run_start : ++run_start;
      first_run = false;
      for (uint32_t i = 0; i < n; ++i) {
        // The input byte is read before the output byte is stored, which in-place expansion needs
        // when both share an address. With r = 0xA5, input 0xE4 gives 0x41 and r becomes 0xE6.
        uint8_t plain = static_cast<uint8_t>(in[i] ^ r);
        out[i] = plain;
        r = static_cast<uint8_t>(r + plain);
      }
      in += n;
      out += n;
      continue;
    }
    if (distance == 0 || distance > static_cast<uint32_t>(out - out_start)) return nullptr;
    if (length > static_cast<uint32_t>(out_end - out)) return nullptr;
    // Byte by byte: a reference may overlap the bytes it produces.
    const uint8_t* from = out - distance;
    for (uint32_t i = 0; i < length; ++i) out[i] = from[i];
    out += length;
  }
  return out;
}

void page_load_stored_image(uint32_t page_size, uint8_t* page, uint32_t base, uint32_t length, uint32_t index,
                            bool check) {
  uint32_t usable = page_size - PAGE_HEADER_SIZE;
  if (length == 0) {
    page_init_new(page, base + index, false, usable);
    page_set_type_word(page, static_cast<uint16_t>((page_type_word(page) & ~PAGE_FLAG_ALT) | PAGE_TYPE_ROW));
    page_set_count(page, 0);
    std::memset(page + PAGE_HEADER_SIZE, 0, usable);
  } else if (length != page_size) {
    // Must precede the pointer arithmetic below, which would otherwise point before the page.
    if (length > page_size) fatal_internal_error(CHECK_IMAGE_EXPANSION);
    // Moving the image to the end gives the output a head start: 1000 bytes in a 4096-byte page
    // move to offset 3096.
    uint8_t* image = page + page_size - length;
    std::memmove(image, page, length);
    uint8_t* end = page_expand_image(page, image, page + page_size, page + page_size);
    if (end == nullptr) fatal_internal_error(CHECK_IMAGE_EXPANSION);
    // The compact form's front area must have come out whole before it can be read.
    if (end - page < static_cast<ptrdiff_t>(PAGE_HEADER_SIZE)) fatal_internal_error(CHECK_IMAGE_EXPANSION);
    uint32_t front, data;
    if (!page_compact_bounds(page, page_size, &front, &data)) {
      // A page without a compact form was stored whole, so its stream must fill the page exactly.
      if (end != page + page_size) fatal_internal_error(CHECK_IMAGE_EXPANSION);
    } else {
      // The exact length is tested before uncompacting, which would otherwise move leftover image
      // bytes into the data area.
      if (static_cast<uint32_t>(end - page) != front + (page_size - data)) fatal_internal_error(CHECK_IMAGE_EXPANSION);
      page_uncompact(page_size, page);
    }
  }
  // Covers all three length cases, including a full-length image that was taken without expansion.
  if (check && !page_check_counts(page, usable, true))
    fatal_internal_error(page_type(page) == PAGE_TYPE_ROW ? CHECK_PAGE_ROW_COUNTS : CHECK_PAGE_FREE_LIST_COUNTS);
}
