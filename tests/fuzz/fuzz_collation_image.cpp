// Fuzz target: a stored collation image (the form a database file keeps, any bytes) loaded
// and then used on two texts: sorted comparison in both directions, the bounded and
// NUL-terminated compare routines the loader chose, similarity, Soundex, character counts
// and case mapping. An image may mark any byte as a lead byte with up to three trail bytes;
// nothing may read past a text's end, and the answers must keep their own rules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "values/collation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: the image (1280 bytes, or 1024 for the short form; short inputs are padded with
  // zero bytes), one byte of options, one byte of the first text's length, then the texts.
  if (size > 4096) return 0;
  std::vector<uint8_t> image(CPT_IMAGE_SIZE, 0);
  std::memcpy(image.data(), data, std::min(size, CPT_IMAGE_SIZE));
  const uint8_t* rest = size > CPT_IMAGE_SIZE ? data + CPT_IMAGE_SIZE : nullptr;
  size_t rest_size = size > CPT_IMAGE_SIZE ? size - CPT_IMAGE_SIZE : 0;
  const uint8_t options = rest_size > 0 ? rest[0] : 0;
  const size_t first_length = rest_size > 1 ? std::min<size_t>(rest[1], rest_size - 2) : 0;
  const uint8_t* texts = rest_size > 2 ? rest + 2 : nullptr;
  const size_t texts_size = rest_size > 2 ? rest_size - 2 : 0;

  Collation coll;
  cpt_init(&coll);
  const bool use_map = (options & 1) != 0;
  if ((options & 2) != 0) {
    cpt_load_short_image(&coll, image.data(), use_map);
  } else {
    cpt_load_image(&coll, image.data(), use_map);
  }
  FUZZ_CHECK(coll.compare != nullptr && coll.compare_n != nullptr, "the loader chose no compare routine");

  // Copies of exactly their length, so a read past either is caught.
  std::vector<uint8_t> a(texts, texts + first_length);
  std::vector<uint8_t> b(texts + first_length, texts + texts_size);
  const uint8_t* pa = a.empty() ? nullptr : a.data();
  const uint8_t* pb = b.empty() ? nullptr : b.data();
  static const uint8_t kEmpty[1] = {0};
  if (pa == nullptr) pa = kEmpty;
  if (pb == nullptr) pb = kEmpty;

  const int ab = coll_compare_sorted(pa, a.size(), pb, b.size(), &coll);
  const int ba = coll_compare_sorted(pb, b.size(), pa, a.size(), &coll);
  FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "sorted comparison is not antisymmetric");
  FUZZ_CHECK(coll_compare_sorted(pa, a.size(), pa, a.size(), &coll) == 0, "a text differs from itself");

  const int similar = coll_similarity(pa, pa + a.size(), pb, pb + b.size(), &coll);
  FUZZ_CHECK(similar >= 0 && similar <= 100, "similarity outside 0..100: " + std::to_string(similar));
  const uint16_t sa = coll_soundex(pa, a.size(), &coll);
  const uint16_t sb = coll_soundex(pb, b.size(), &coll);
  const int difference = coll_soundex_difference(sa, sb);
  FUZZ_CHECK(difference >= 0 && difference <= 4, "soundex difference outside 0..4");

  const size_t chars = cpt_char_count(&coll, pa, a.size());
  FUZZ_CHECK(chars <= a.size(), "more characters than bytes");

  // The NUL-terminated routines over terminated copies, bounded ones over the shorter length.
  std::vector<uint8_t> za(a), zb(b);
  za.push_back(0);
  zb.push_back(0);
  const int z = coll.compare(&coll, za.data(), zb.data());
  const int zr = coll.compare(&coll, zb.data(), za.data());
  FUZZ_CHECK((z < 0) == (zr > 0), "terminated comparison is not antisymmetric");
  (void)coll.compare_n(&coll, za.data(), zb.data(), std::min(za.size(), zb.size()));
  cpt_map_string(&coll, za.data(), coll.upper_map);
  cpt_map_string(&coll, zb.data(), coll.lower_map);
  FUZZ_CHECK(za.back() == 0 && zb.back() == 0, "case mapping moved a text's end");
  return 0;
}
