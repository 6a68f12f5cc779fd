// Test double: builds a simple case-insensitive Collation record (test_double_collation.h).
#include "test_double_collation.h"

#include <cstdint>
#include <cstring>

namespace {
// Bytes are compared by their sort_table weights, and the first difference gives the result: 'a'
// against 'B' is 97 - 98 = -1. The limit n is an upper bound, since a shared terminator also ends
// the loop.
int compare_n_folded(const Collation* coll, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int d = int(coll->sort_table[a[i]]) - int(coll->sort_table[b[i]]);
    if (d != 0) return d;
    // Checking a alone is enough: the weights are equal here, and in the table built below only
    // byte 0 has weight 0, so b ends here too.
    if (a[i] == 0) return 0;
  }
  return 0;
}
int compare_folded(const Collation* coll, const uint8_t* a, const uint8_t* b) {
  // With no practical length limit, both texts must be zero-terminated.
  return compare_n_folded(coll, a, b, SIZE_MAX);
}
}  // namespace

void test_make_ascii_collation(Collation* coll) {
  std::memset(coll, 0, sizeof *coll);
  for (int b = 0; b < 256; ++b) {
    uint8_t lower = (b >= 'A' && b <= 'Z') ? uint8_t(b - 'A' + 'a') : uint8_t(b);
    uint8_t upper = (b >= 'a' && b <= 'z') ? uint8_t(b - 'a' + 'A') : uint8_t(b);
    coll->lower_map[b] = lower;
    coll->upper_map[b] = upper;
    coll->sort_order[b] = uint8_t(b);
    coll->collation_map[b] = lower;
    uint8_t cls = 0;
    if (b >= '0' && b <= '9') cls = CPT_CLASS_DIGIT;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 0x80) cls = CPT_CLASS_LETTER;
    if (b == ' ' || (b >= 9 && b <= 13)) cls = CPT_CLASS_BLANK;
    coll->class_bits[b] = cls;
  }
  // This points into the record itself, so a plain struct copy would still compare through the
  // original's map.
  coll->sort_table = coll->collation_map;
  coll->compare = compare_folded;
  coll->compare_n = compare_n_folded;
  coll->case_insensitive = 1;
  coll->lowest_byte = 1;
  coll->highest_byte = 255;
}
