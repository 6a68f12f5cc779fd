// The page header and the on-disk page transform.
#include "cache/page_header.h"

#include "cache/page_cipher.h"
#include "runtime/fatal_error.h"

// Converts page headers between raw bytes and a struct, stamps fresh headers, and turns whole page
// images into their on-disk form and back. The count check sees plain bytes both ways, before the
// cipher on write and after it on read. The two transforms must stay mirror images, with the same
// cipher range and page index.
void page_header_decode(const uint8_t* p, PageHeader* out) {
  out->number = page_number(p);
  out->type_word = page_type_word(p);
  out->count = page_count(p);
  out->area = page_area(p);
  out->back = page_back(p);
  out->next = page_next(p);
  out->owner = page_owner(p);
}

void page_header_encode(uint8_t* p, const PageHeader& h) {
  page_set_number(p, h.number);
  page_set_type_word(p, h.type_word);
  page_set_count(p, h.count);
  page_set_area(p, h.area);
  page_set_back(p, h.back);
  page_set_next(p, h.next);
  // The struct holds the owner in its stored form, so it goes out without page_owner_encode.
  le16_put(p + PAGE_OFF_OWNER, h.owner);
}

void page_init_new(uint8_t* page, uint32_t number, bool alternate, uint32_t usable_size) {
  // Only the header is cleared; the bytes after it keep whatever the buffer held.
  std::memset(page, 0, PAGE_HEADER_SIZE);
  page_set_number(page, number);
  page_set_type_word(page, static_cast<uint16_t>(PAGE_FLAG_NEW | (alternate ? PAGE_FLAG_ALT : 0)));
  page_set_area(page, static_cast<uint16_t>(usable_size));
}

int page_check_counts(const uint8_t* page, uint32_t usable_size, bool) {
  uint32_t area = page_area(page);
  uint32_t count = page_count(page);
  switch (page_type(page)) {
    case PAGE_TYPE_FREE_LIST:
      // With 4096-byte pages the usable size is 4076, so a full area allows a count up to 1019
      // here and 2038 for a row page.
      return area <= usable_size && count <= area / 4 ? 1 : 0;
    case PAGE_TYPE_ROW:
      return area <= usable_size && count <= area / 2 ? 1 : 0;
    default:
      return 1;
  }
}

namespace {

void check_or_fail(const PageTransform& t, const uint8_t* page, bool reading) {
  if (page_check_counts(page, t.page_size - PAGE_HEADER_SIZE, reading)) return;
  fatal_internal_error(page_type(page) == PAGE_TYPE_ROW ? CHECK_PAGE_ROW_COUNTS
                                                        : CHECK_PAGE_FREE_LIST_COUNTS);
}

// Its own inverse, so both directions share it; the page must hold at least 12 bytes or the ends
// would overlap.
void swap_ends(uint8_t* page, uint32_t page_size) {
  uint8_t tmp[PAGE_SWAP_BYTES];
  uint8_t* tail = page + page_size - PAGE_SWAP_BYTES;
  std::memcpy(tmp, page, PAGE_SWAP_BYTES);
  std::memcpy(page, tail, PAGE_SWAP_BYTES);
  std::memcpy(tail, tmp, PAGE_SWAP_BYTES);
}

}  // namespace

void page_transform_for_write(const PageTransform& t, const uint8_t* page, uint8_t* out,
                              uint32_t page_index) {
  check_or_fail(t, page, false);
  if (out != page) std::memcpy(out, page, t.page_size);
  if (t.enciphered) {
    if (t.cipher == nullptr) fatal_internal_error(CHECK_CIPHER_WRITE_NONE);
    // The first cipher_block bytes stay unenciphered: with 16, a 4096-byte page has 4080 bytes
    // enciphered.
    t.cipher->encrypt(out + t.cipher_block, t.page_size - t.cipher_block, page_index);
  }
  swap_ends(out, t.page_size);
}

void page_transform_after_read(const PageTransform& t, uint8_t* page, uint32_t page_index) {
  // Must come before deciphering, since the page's last six enciphered bytes sit at its front on
  // disk.
  swap_ends(page, t.page_size);
  if (t.enciphered) {
    if (t.cipher == nullptr) fatal_internal_error(CHECK_CIPHER_READ_NONE);
    t.cipher->decrypt(page + t.cipher_block, t.page_size - t.cipher_block, page_index);
  }
  check_or_fail(t, page, true);
}
