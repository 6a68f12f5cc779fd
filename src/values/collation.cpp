// Collation tables: building, finishing and the single- and multi-byte comparisons.
#include "values/collation.h"

#include <cstring>

#include "runtime/memory.h"

namespace {

// Never sets the trail-count bits, so a table filled from this function alone describes
// single-byte characters. Bytes above 127 and punctuation get 0.
uint8_t ascii_class(int b) {
  if (b == ' ' || (b >= 9 && b <= 13)) return CPT_CLASS_BLANK;
  if (b >= '0' && b <= '9') return CPT_CLASS_DIGIT;
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return CPT_CLASS_LETTER;
  return 0;
}

int compare_single(const Collation* c, const uint8_t* a, const uint8_t* b) {
  const uint8_t* w = c->sort_table;
  for (;; ++a, ++b) {
    int d = int(w[*a]) - int(w[*b]);
    if (d != 0) return d;
    // One NUL is enough to stop: a NUL may share its weight with another byte, and going on would
    // then read past the end of one text.
    if (*a == 0 || *b == 0) return 0;
  }
}

int compare_single_n(const Collation* c, const uint8_t* a, const uint8_t* b, size_t n) {
  const uint8_t* w = c->sort_table;
  for (size_t i = 0; i < n; ++i) {
    int d = int(w[a[i]]) - int(w[b[i]]);
    if (d != 0) return d;
    if (a[i] == 0 || b[i] == 0) return 0;
  }
  return 0;
}

// Trail bytes actually present after a lead byte: a NUL or the bound ends a cut-short
// character, so a comparison never reads past either.
size_t trail_length(const Collation* c, const uint8_t* p, size_t room) {
  // The lead byte at p is taken as present, so room must be at least 1. A lead byte that wants 2
  // trail bytes with room 2 gets 1.
  size_t want = c->class_bits[*p] & CPT_TRAIL_COUNT_MASK;
  size_t have = 0;
  while (have < want && have + 1 < room && p[have + 1] != 0) ++have;
  return have;
}

int compare_multi_n(const Collation* c, const uint8_t* a, const uint8_t* b, size_t n) {
  const uint8_t* w = c->sort_table;
  size_t i = 0;
  while (i < n) {
    // Only lead bytes go through the weights; trail bytes below compare by raw value.
    int d = int(w[a[i]]) - int(w[b[i]]);
    if (d != 0) return d;
    if (a[i] == 0 || b[i] == 0) return 0;
    size_t ta = trail_length(c, a + i, n - i);
    size_t tb = trail_length(c, b + i, n - i);
    if (ta != tb) return ta < tb ? -1 : 1;  // the longer character sorts higher
    for (size_t k = 1; k <= ta; ++k) {
      if (a[i + k] != b[i + k]) return int(a[i + k]) - int(b[i + k]);
    }
    // Both characters have the same length here, so one index serves both texts. If a NUL cut them
    // short, the next round meets it and stops.
    i += 1 + ta;
  }
  return 0;
}

int compare_multi(const Collation* c, const uint8_t* a, const uint8_t* b) {
  // The bound is never reached; the NUL test ends the loop.
  return compare_multi_n(c, a, b, SIZE_MAX);
}

void load_maps(Collation* c, const uint8_t* image) {
  // The image's block order differs from the field order of Collation, so each table is copied
  // separately.
  std::memcpy(c->sort_order, image, 256);
  std::memcpy(c->collation_map, image + 256, 256);
  std::memcpy(c->upper_map, image + 512, 256);
  std::memcpy(c->lower_map, image + 768, 256);
}

}  // namespace

void cpt_init(Collation* coll) {
  for (char*& t : coll->texts) t = nullptr;
  coll->compare = nullptr;
  coll->compare_n = nullptr;
  coll->case_insensitive = 0;
  coll->multi_byte = 0;
  // Points into this same object: a bytewise copy of a Collation would still read the source's
  // tables until cpt_finish runs on the copy.
  coll->sort_table = coll->sort_order;
  coll->lowest_byte = 0;
  coll->highest_byte = 0;
}

void cpt_free(Collation* coll) {
  for (char*& t : coll->texts) {
    mem_free(t);
    t = nullptr;
  }
}

bool cpt_set_texts(Collation* coll, const char* const texts[5], const size_t lengths[5]) {
  for (int i = 0; i < 5; ++i) {
    // Leaves a fifth text from an earlier call in place.
    if (i == 4 && (texts[i] == nullptr || lengths[i] == 0)) break;
    char* copy = static_cast<char*>(mem_alloc(lengths[i] + 1));
    if (copy == nullptr) return false;
    if (lengths[i] != 0) std::memcpy(copy, texts[i], lengths[i]);
    copy[lengths[i]] = 0;
    // The old text goes only after its copy is made, so a failed allocation keeps it, and a source
    // may be the stored text itself.
    mem_free(coll->texts[i]);
    coll->texts[i] = copy;
  }
  return true;
}

void cpt_load_image(Collation* coll, const uint8_t* image, bool use_collation_map) {
  load_maps(coll, image);
  // Must precede cpt_finish, which picks the comparison routines from these bits.
  std::memcpy(coll->class_bits, image + 1024, 256);
  cpt_finish(coll, use_collation_map);
}

void cpt_load_short_image(Collation* coll, const uint8_t* image, bool use_collation_map) {
  load_maps(coll, image);
  for (int b = 0; b < 256; ++b) coll->class_bits[b] = ascii_class(b);
  cpt_finish(coll, use_collation_map);
}

void cpt_build_case_tables(Collation* coll, const uint8_t* order_table, bool use_collation_map,
                           bool fold_first) {
  for (int b = 0; b < 256; ++b) {
    coll->sort_order[b] = order_table != nullptr ? order_table[b] : uint8_t(b);
    coll->lower_map[b] = (b >= 'A' && b <= 'Z') ? uint8_t(b - 'A' + 'a') : uint8_t(b);
    coll->upper_map[b] = (b >= 'a' && b <= 'z') ? uint8_t(b - 'a' + 'A') : uint8_t(b);
    coll->class_bits[b] = ascii_class(b);
  }
  // Needs a second pass, since an entry may read one further on: 'A' (65) needs the entries of 'a'
  // (97). If the order gives 'A' 10 and 'a' 11, fold_first gives both 11; otherwise they stay 10
  // and 11, as lower_map leaves those values alone.
  for (int b = 0; b < 256; ++b) {
    coll->collation_map[b] = fold_first ? coll->sort_order[coll->lower_map[b]]
                                        : coll->lower_map[coll->sort_order[b]];
  }
  cpt_finish(coll, use_collation_map);
}

void cpt_finish(Collation* coll, bool use_collation_map) {
  coll->sort_table = use_collation_map ? coll->collation_map : coll->sort_order;
  const uint8_t* w = coll->sort_table;
  coll->multi_byte = 0;
  for (int b = 0; b < 256; ++b) {
    if ((coll->class_bits[b] & CPT_TRAIL_COUNT_MASK) != 0) coll->multi_byte = 1;
  }
  coll->compare = coll->multi_byte ? compare_multi : compare_single;
  coll->compare_n = coll->multi_byte ? compare_multi_n : compare_single_n;
  coll->case_insensitive = 1;
  // Tests the chosen table: under the identity order 'A' weighs 65 and 'a' 97, giving 0, while the
  // collation map built from it weighs both 97.
  for (int b = 0; b < 256; ++b) {
    if (w[b] != w[coll->upper_map[b]] || w[b] != w[coll->lower_map[b]]) {
      coll->case_insensitive = 0;
      break;
    }
  }
  coll->lowest_byte = 1;
  coll->highest_byte = 1;
  // Byte 0 is left out as the terminator. Strict tests let the smallest byte value win a tie.
  for (int b = 2; b < 256; ++b) {
    if (w[b] < w[coll->lowest_byte]) coll->lowest_byte = uint8_t(b);
    if (w[b] > w[coll->highest_byte]) coll->highest_byte = uint8_t(b);
  }
}

void cpt_map_string(const Collation* coll, uint8_t* text, const uint8_t* map) {
  while (*text != 0) {
    // Measured before the lead byte is rewritten, because the mapped byte may have another trail
    // count.
    size_t trail = trail_length(coll, text, SIZE_MAX);
    *text = map[*text];
    text += 1 + trail;
  }
}

size_t cpt_char_count(const Collation* coll, const uint8_t* bytes, size_t length) {
  size_t count = 0;
  for (size_t i = 0; i < length; ++count) {
    // Takes the full trail count without looking for NULs, which count as characters here. With
    // two single bytes and a final lead byte wanting one trail, i goes 1, 2, 4 and the count is 3.
    size_t trail = coll->class_bits[bytes[i]] & CPT_TRAIL_COUNT_MASK;
    i += 1 + trail;
  }
  return count;
}
