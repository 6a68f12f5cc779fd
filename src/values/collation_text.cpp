// Collated comparison and similarity of two texts given by pointer and length (texts may
// hold NUL bytes; neither routine reads past either end).
#include <algorithm>

#include "values/collation.h"

namespace {

// Bytes of the similarity index: longer texts are compared on their first 255 bytes.
constexpr size_t kSimilarityMaxBytes = 255;

// Length of the character at p: its lead byte and the trail bytes present before end.
size_t char_length(const Collation* c, const uint8_t* p, const uint8_t* end) {
  if (c == nullptr || c->multi_byte == 0) return 1;
  const size_t want = c->class_bits[*p] & CPT_TRAIL_COUNT_MASK;
  return 1 + std::min(want, size_t(end - p) - 1);
}

// Characters compare by the sort weight of their lead byte, then by length (the longer
// sorts higher, as the bounded comparison does), then by their trail bytes.
int compare_chars(const Collation* c, const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  const int wa = c != nullptr ? c->sort_table[*a] : *a;
  const int wb = c != nullptr ? c->sort_table[*b] : *b;
  if (wa != wb) return wa < wb ? -1 : 1;
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  for (size_t i = 1; i < a_length; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

bool is_blank(const Collation* c, uint8_t lead) {
  return c != nullptr ? (c->class_bits[lead] & CPT_CLASS_BLANK) != 0 : lead == ' ';
}

// The start offset of each character of the first 255 bytes of a text.
struct CharIndex {
  const uint8_t* text;
  const uint8_t* end;
  size_t count = 0;
  uint8_t start[kSimilarityMaxBytes + 1];

  CharIndex(const uint8_t* from, const uint8_t* to, const Collation* c) : text(from) {
    end = from + std::min<size_t>(size_t(to - from), kSimilarityMaxBytes);
    for (const uint8_t* p = text; p < end; p += char_length(c, p, end)) start[count++] = uint8_t(p - text);
    start[count] = uint8_t(end - text);
  }
  const uint8_t* at(size_t i) const { return text + start[i]; }
  size_t length(size_t i) const { return size_t(start[i + 1]) - start[i]; }
};

bool same_char(const Collation* c, const CharIndex& a, size_t x, const CharIndex& b, size_t y) {
  return compare_chars(c, a.at(x), a.length(x), b.at(y), b.length(y)) == 0;
}

}  // namespace

int coll_compare_sorted(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                        const Collation* weights) {
  const uint8_t* a_end = a + a_length;
  const uint8_t* b_end = b + b_length;
  while (a < a_end && b < b_end) {
    const size_t ca = char_length(weights, a, a_end);
    const size_t cb = char_length(weights, b, b_end);
    const int d = compare_chars(weights, a, ca, b, cb);
    if (d != 0) return d;
    a += ca;
    b += cb;
  }
  // Equal up to the shorter text: the shorter sorts first.
  return (a < a_end ? 1 : 0) - (b < b_end ? 1 : 0);
}

int coll_similarity(const uint8_t* a_text, const uint8_t* a_end, const uint8_t* b_text, const uint8_t* b_end,
                    const Collation* collation) {
  const CharIndex ia(a_text, a_end, collation);
  const CharIndex ib(b_text, b_end, collation);
  const size_t la = ia.count;
  const size_t lb = ib.count;
  if (la + lb == 0) return 100;

  // A pair matches when its characters are equal and, while the weight is not exactly 4
  // and neither text ends right after it, the characters that follow are equal too.
  size_t a = 0, b = 0, j = 0, k = 0;
  int w = 3;
  uint64_t s = 0;
  auto matches = [&](size_t x, size_t y) {
    if (!same_char(collation, ia, x, ib, y)) return false;
    if (w == 4 || x + 1 >= la || y + 1 >= lb) return true;
    return same_char(collation, ia, x + 1, ib, y + 1);
  };
  while (a + j < la || b + j < lb) {
    size_t mx = 0, my = 0;
    bool matched = false;
    if (a + j < la && b + k < lb && matches(a + j, b + k)) {
      mx = a + j;
      my = b + k;
      matched = true;
    } else if (b + j < lb && a + k < la && matches(a + k, b + j)) {
      mx = a + k;
      my = b + j;
      matched = true;
    }
    if (matched) {
      if (is_blank(collation, *ia.at(mx))) w = 3;
      ++w;
      s += uint64_t(std::min(w, 4));
      a = mx + 1;
      b = my + 1;
      j = k = 0;
    } else if (k > 0) {
      --k;
    } else {
      ++j;
      k = j;
      if (w != 0) --w;
    }
  }
  return int(s * 200 / (4 * uint64_t(la + lb)));
}

uint16_t coll_soundex(const uint8_t* text, size_t length, const Collation* collation) {
  const uint8_t* p = text;
  const uint8_t* end = text + length;
  // The letter a..z a character folds to, or 0 (characters of more than one byte and bytes
  // that fold outside a..z are no letters).
  auto letter_at = [&](size_t char_bytes) -> uint8_t {
    if (char_bytes != 1) return 0;
    uint8_t b = *p;
    if (collation != nullptr) {
      b = collation->lower_map[b];
    } else if (b >= 'A' && b <= 'Z') {
      b = uint8_t(b - 'A' + 'a');
    }
    return b >= 'a' && b <= 'z' ? b : 0;
  };
  uint8_t first = 0;
  while (p < end && first == 0) {
    const size_t n = char_length(collation, p, end);
    first = letter_at(n);
    p += n;
  }
  if (first == 0) return 0;
  uint16_t code = first & 0x7F;
  int taken = 0;
  uint8_t previous = 0;
  while (p < end && taken < 3) {
    const size_t n = char_length(collation, p, end);
    const uint8_t letter = letter_at(n);
    p += n;
    if (letter == 0) continue;
    const uint8_t digit = COLL_SOUNDEX_CLASSES[letter - 'a'];
    if (digit != 0 && digit != previous) code = uint16_t(code | (digit << (7 + 3 * taken++)));
    previous = digit;
  }
  return code;
}

int coll_soundex_difference(uint16_t a, uint16_t b) {
  int same = (a & 0x7F) == (b & 0x7F) ? 1 : 0;
  for (int i = 0; i < 3; ++i) same += ((a >> (7 + 3 * i)) & 7) == ((b >> (7 + 3 * i)) & 7) ? 1 : 0;
  return same;
}
