// Fuzz target: dates and times as text. Free-form parsing in each date order, parsing by a
// picture taken from the input, and formatting what was read with that picture.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "values/date_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 512) return 0;
  const DateOrder order = static_cast<DateOrder>(1 + data[0] % 3);
  const int32_t cutoff = data[0] >> 2;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  input = input.c_str();
  const size_t split = input.find('|');
  const std::string text = input.substr(0, split);
  const std::string picture = split == std::string::npos ? std::string("yyyy-mm-dd hh:nn:ss.ssssss")
                                                         : input.substr(split + 1);
  DateParts parts{};
  const bool free_ok = date_parse_free(text.c_str(), &parts, order, nullptr, cutoff) && date_parts_valid(parts);
  (void)date_parse_free_datetime32(text.c_str(), order, nullptr, cutoff);
  Timestamp64 stamp{};
  (void)date_parse_free_timestamp(text.c_str(), &stamp, order, nullptr, cutoff);
  (void)date_parse_default(text.c_str(), nullptr);
  DateParts pictured{};
  if (date_parse_picture(text.c_str(), &pictured, picture.c_str(), nullptr, cutoff) && date_parts_valid(pictured)) {
    char out[256];
    const size_t full = date_format_parts(pictured, out, sizeof out, picture.c_str());
    (void)full;
    const size_t bounded = date_format_parts_bounded(pictured, out, sizeof out, picture.c_str());
    FUZZ_CHECK(bounded <= sizeof out, "bounded format wrote past its room");
  }
  if (free_ok) {
    // A text that reads back as valid parts formats in any picture.
    char out[64];
    (void)date_format_parts_bounded(parts, out, sizeof out, picture.c_str());
  }
  return 0;
}
