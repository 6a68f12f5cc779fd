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

void cpt_init(Collation* coll);
void cpt_free(Collation* coll);
void cpt_build_case_tables(Collation* coll, const uint8_t* order_table, bool use_collation_map,
                           bool fold_first);
void cpt_finish(Collation* coll, bool use_collation_map);
