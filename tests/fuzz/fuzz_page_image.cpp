// Fuzz target: pages as read from a database file. A stored image (the expansion stream of
// a compressed file) is expanded in place the way the loader does it, then uncompacted and
// put through the count checks; the raw bytes also go through the checks and the compact
// form directly. Byte 0 picks the page size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cache/page_header.h"
#include "cache/stored_page_image.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t page_size = 1024u << (data[0] % 4);
  const uint32_t usable = page_size - 20;
  const uint8_t* in = data + 1;
  const size_t in_length = size - 1;
  if (in_length > page_size) return 0;

  // The loader's layout: the image at the end of the page buffer, the output from its start.
  std::vector<uint8_t> page(page_size, 0);
  std::memcpy(page.data() + page_size - in_length, in, in_length);
  uint8_t* out_end = page_expand_image(page.data(), page.data() + page_size - in_length, page.data() + page_size,
                                       page.data() + page_size);
  if (out_end != nullptr) {
    FUZZ_CHECK(out_end >= page.data() && out_end <= page.data() + page_size, "expansion ended outside the page");
    if (page_uncompact(page_size, page.data())) (void)page_check_counts(page.data(), usable, true);
  }

  // The raw bytes as a page: checks, bounds, and compact then uncompact giving the page back.
  std::vector<uint8_t> raw(page_size, 0);
  std::memcpy(raw.data(), in, in_length);
  (void)page_check_counts(raw.data(), usable, true);
  (void)page_check_counts(raw.data(), usable, false);
  uint32_t front_end = 0, data_start = 0;
  if (page_compact_bounds(raw.data(), page_size, &front_end, &data_start)) {
    FUZZ_CHECK(front_end <= data_start && data_start <= page_size, "compact bounds outside the page");
    std::vector<uint8_t> copy = raw;
    const uint32_t length = page_compact(page_size, copy.data());
    FUZZ_CHECK(length <= page_size, "compacted length beyond the page");
    FUZZ_CHECK(page_uncompact(page_size, copy.data()), "a compacted page does not uncompact");
    // The data area comes back at the end of the page, the front area unchanged.
    FUZZ_CHECK(std::memcmp(copy.data(), raw.data(), front_end) == 0, "front area changed");
    FUZZ_CHECK(std::memcmp(copy.data() + data_start, raw.data() + data_start, page_size - data_start) == 0,
               "data area changed");
  }
  PageHeader header;
  page_header_decode(raw.data(), &header);
  return 0;
}
