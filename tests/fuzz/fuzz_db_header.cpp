// Fuzz target: the database file header as read from disk: validation, decoding, the
// file-kind recognisers and the names page. Byte 0 chooses whether the rest is a raw header
// or a list of (offset, byte) changes to a freshly built valid header, so that the fuzzer
// also reaches the checks behind the magic and the version.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t kPageSize = 4096;

std::vector<uint8_t> valid_header(uint16_t version, uint32_t tag) {
  DbFileInfo info;
  dbinfo_init(&info);
  info.stamp = 0x13572468;
  info.page_size = kPageSize;
  info.usable_page_size = kPageSize - 20;
  info.features = HDR_FEATURE_EXTENDED_OPTIONS;
  info.expected_log_position = 0x500000010ull;
  std::vector<uint8_t> page(kPageSize);
  hdr_build(page.data(), &info, version, tag);
  dbinfo_release(&info);
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2 * kPageSize) return 0;
  constexpr uint32_t kTags[] = {HDR_TAG_MAIN, HDR_TAG_LOG, HDR_TAG_OVERLAY, HDR_TAG_TEMPORARY};
  const uint32_t tag = kTags[(data[0] >> 1) % 4];
  const bool alternate = (data[0] & 0x08) != 0;
  std::vector<uint8_t> page(kPageSize, 0);
  if ((data[0] & 1) == 0) {
    std::memcpy(page.data(), data + 1, std::min<size_t>(size - 1, kPageSize));
  } else {
    page = valid_header((data[0] & 0x10) != 0 ? 32 : HDR_VERSION_CURRENT, tag);
    for (size_t i = 1; i + 2 < size; i += 3) {
      const uint32_t offset = (uint32_t(data[i]) | uint32_t(data[i + 1]) << 8) % HDR_SIZE;
      page[offset] = data[i + 2];
    }
  }

  uint32_t shift = 0, components = 0;
  (void)hdr_is_builtin_format(page.data(), size - 1 < 4 ? 4 : std::min<size_t>(size - 1, kPageSize), &shift,
                              &components);
  (void)hdr_is_other_format(page.data(), std::max<size_t>(4, std::min<size_t>(size - 1, kPageSize)), &shift,
                            &components);

  DbFileInfo info;
  dbinfo_init(&info);
  std::vector<uint8_t> header(page.begin(), page.begin() + HDR_SIZE);
  if (hdr_check(&info, header.data(), tag, tag, alternate) == DBFILE_OK) {
    (void)hdr_decode(&info, header.data(), nullptr);
    FUZZ_CHECK(info.usable_page_size <= info.page_size || info.page_size == 0, "usable size beyond the page");
  }
  dbinfo_release(&info);
  dbinfo_init(&info);
  header.assign(page.begin(), page.begin() + HDR_SIZE);
  (void)hdr_check_and_decode(&info, header.data(), nullptr);
  dbinfo_release(&info);

  uint32_t words[4];
  hdr_decode_ext_options(page.data(), words);
  const char* first = nullptr;
  const char* second = nullptr;
  if (hdr_names_get_inline(page.data(), &first, &second) == DBFILE_OK && first != nullptr) {
    FUZZ_CHECK(first >= reinterpret_cast<const char*>(page.data()) &&
                   first < reinterpret_cast<const char*>(page.data()) + kPageSize,
               "inline name outside the header");
  }
  // The same bytes as a names page of every usable size up to the page.
  const uint32_t usable = 20 + (size > 1 ? uint32_t(data[size - 1]) * 16u : 0u) % (kPageSize - 20);
  if (hdr_names_page_get(page.data(), usable, &first, &second) == DBFILE_OK) {
    if (first != nullptr) FUZZ_CHECK(std::memchr(first, 0, kPageSize - (first - reinterpret_cast<const char*>(page.data()))) != nullptr, "first name unterminated");
  }
  return 0;
}
