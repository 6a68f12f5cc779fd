// A database's collation: the byte tables that decide how character data sorts, compares
// and changes case, and which bytes are lead bytes of multi-byte characters, blanks,
// digits or letters.
// Thread-safety: a finished collation is immutable and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct Collation;

// NUL-terminated and bounded comparisons: negative, 0 or positive.
using CollationCompareFn = int (*)(const Collation* coll, const uint8_t* a, const uint8_t* b);
using CollationCompareNFn = int (*)(const Collation* coll, const uint8_t* a, const uint8_t* b,
                                    size_t n);

// Class bits of a byte.
inline constexpr uint8_t CPT_TRAIL_COUNT_MASK = 0x03;  // trail bytes after this lead byte
inline constexpr uint8_t CPT_CLASS_LETTER = 0x20;
inline constexpr uint8_t CPT_CLASS_DIGIT = 0x40;
inline constexpr uint8_t CPT_CLASS_BLANK = 0x80;

struct Collation {
  char* texts[5];                  // the five texts stored with the collation (heap) or null
  CollationCompareFn compare;      // chosen by cpt_finish
  CollationCompareNFn compare_n;   // chosen by cpt_finish
  uint8_t case_insensitive;        // 1 when both case forms of every byte sort equally
  uint8_t multi_byte;              // 1 when some byte is a lead byte
  const uint8_t* sort_table;       // sort_order or collation_map, chosen by cpt_finish
  uint8_t class_bits[256];
  uint8_t collation_map[256];
  uint8_t sort_order[256];
  uint8_t upper_map[256];
  uint8_t lower_map[256];
  uint8_t lowest_byte;             // the byte among 1..255 that sorts first
  uint8_t highest_byte;            // the byte among 1..255 that sorts last
};

// Sizes of a stored collation image: sort order, collation map, upper and lower maps, and
// in the long form the class bits.
inline constexpr size_t CPT_SHORT_IMAGE_SIZE = 1024;
inline constexpr size_t CPT_IMAGE_SIZE = 1280;

// Clears the counts, flags and texts (no texts are freed).
void cpt_init(Collation* coll);
// Frees the five texts.
void cpt_free(Collation* coll);
// Replaces the five texts by NUL-terminated copies (the fifth only with a non-zero
// length). False when memory ran out; the texts copied so far stay.
bool cpt_set_texts(Collation* coll, const char* const texts[5], const size_t lengths[5]);
// Loads a 1280-byte image, or a 1024-byte image with ASCII class bits; then finishes.
void cpt_load_image(Collation* coll, const uint8_t* image, bool use_collation_map);
void cpt_load_short_image(Collation* coll, const uint8_t* image, bool use_collation_map);
// Builds the maps and class bits from a sort-order table (the identity order when null);
// with fold_first the collation map is order[lower[b]], else lower[order[b]].
void cpt_build_case_tables(Collation* coll, const uint8_t* order_table, bool use_collation_map,
                           bool fold_first);
// Chooses the sort table and the comparison routines and computes the derived fields.
void cpt_finish(Collation* coll, bool use_collation_map);
// Rewrites a NUL-terminated text in place through a 256-byte map; trail bytes of
// multi-byte characters are left as they are.
void cpt_map_string(const Collation* coll, uint8_t* text, const uint8_t* map);
// Number of characters in a byte range (a character cut short by the end counts as one).
size_t cpt_char_count(const Collation* coll, const uint8_t* bytes, size_t length);

// Comparison of two texts (pointer and length; NUL bytes are characters) by the
// collation's sort weights, character by character; a text that is a prefix of the other
// sorts first. Negative, 0 or positive. A null collation compares bytes.
int coll_compare_sorted(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                        const Collation* weights);
// The similarity of two texts in per cent (0 to 100) under the collation, on the first 255
// bytes of each: matching characters score up to 4 each, consecutive matches scoring more,
// relative to 4 per character of both texts. Two empty texts are 100 per cent similar, an
// empty and a non-empty text 0. A null collation compares bytes.
int coll_similarity(const uint8_t* a, const uint8_t* a_end, const uint8_t* b, const uint8_t* b_end,
                    const Collation* collation);

// Soundex codes. A code is 16 bits: bits 0..6 the first letter in its lower-case form,
// bits 7..9, 10..12 and 13..15 the three digits (0 where the text gave fewer). The digit
// of each letter a..z is the classic Soundex class: vowels and h, w, y 0; b f p v 1;
// c g j k q s x z 2; d t 3; l 4; m n 5; r 6.
inline constexpr uint8_t COLL_SOUNDEX_CLASSES[26] = {0, 1, 2, 3, 0, 1, 2, 0, 0, 2, 2, 4, 5,
                                                     5, 0, 1, 2, 6, 2, 3, 0, 1, 0, 2, 0, 2};
// The Soundex code of a text under the collation (its case folding and its multi-byte
// characters; a null collation folds ASCII and reads single bytes). Characters are skipped
// up to the first one that folds to a letter a..z, the first letter; none gives 0. Then, up
// to three digits: a letter's class digit is taken when it is not 0 and differs from the
// previous letter's digit (0 before the first following letter, so the first letter's own
// class does not count; a vowel's 0 separates equal digits); characters that are not
// letters are skipped without changing the previous digit.
uint16_t coll_soundex(const uint8_t* text, size_t length, const Collation* collation);
// The number of equal parts (first letter and the three digits) of two Soundex codes, 0..4.
int coll_soundex_difference(uint16_t a, uint16_t b);
