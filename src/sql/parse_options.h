// ParseOptions: the per-connection block of dialect and limit settings copied into every
// call of the SQL language component, and the option flag bits of its first word.
//
// Thread-safety: the connection's block changes only on the connection's own task; every
// component call works on a copy.
#pragma once

#include <cstdint>

struct KeywordBitmap;

// Option flag bits (word 0).
inline constexpr uint32_t POPT_QUOTED_IDENTIFIERS = 0x1;      // option 42
inline constexpr uint32_t POPT_GLOBAL_NAMES = 0x2;            // option 78
inline constexpr uint32_t POPT_FORMAT_20 = 0x4;
inline constexpr uint32_t POPT_ANY_FUNCTION = 0x8;            // database flag 0x80
inline constexpr uint32_t POPT_FORMAT_34 = 0x10;
inline constexpr uint32_t POPT_FORMAT_26 = 0x20;
inline constexpr uint32_t POPT_DB_FLAG_2 = 0x40;
inline constexpr uint32_t POPT_HEX_IS_BINARY = 0x80;          // option 82
inline constexpr uint32_t POPT_TIMESTAMP_DEFAULT = 0x100;     // option 46
inline constexpr uint32_t POPT_FLOAT_IS_DOUBLE = 0x200;       // option 102
inline constexpr uint32_t POPT_OPTION_74 = 0x400;
inline constexpr uint32_t POPT_FORMAT_33 = 0x800;
inline constexpr uint32_t POPT_OPTION_44 = 0x1000;
inline constexpr uint32_t POPT_PERCENT_COMMENTS = 0x2000;     // option 190
inline constexpr uint32_t POPT_BACKSLASH_ESCAPES = 0x4000;    // option 106
inline constexpr uint32_t POPT_FORMAT_37 = 0x8000;            // with 0x10000
inline constexpr uint32_t POPT_FORMAT_37_B = 0x10000;
inline constexpr uint32_t POPT_OPTION_138_SET = 0x20000;
inline constexpr uint32_t POPT_OPTION_138_TWO = 0x40000;
inline constexpr uint32_t POPT_OPTION_136 = 0x100000;
inline constexpr uint32_t POPT_DB_FLAG_10 = 0x200000;
inline constexpr uint32_t POPT_TEXT_CAPTURE = 0x400000;       // database flag bit 13 and option 172
inline constexpr uint32_t POPT_OPTION_72 = 0x800000;
inline constexpr uint32_t POPT_STATEMENT_CAPTURE = 0x1000000;

struct ParseOptions {
  uint32_t option_flags;
  uint32_t token_buffer_size;    // the database's largest block size
  uint32_t process_value;
  uint16_t max_precision;
  uint16_t error_level;          // option 60
  uint16_t warning_level;        // option 62
  uint16_t print_dialect;        // 2; the print calls may change it
  uint16_t option_128;           // minimum length of secret texts
  uint16_t option_134;
  uint32_t user_id;              // effective user's id, 0 without one
  KeywordBitmap* keyword_bitmap; // option 58's bitmap, or nullptr
  // Per-call words, zero in the connection's block.
  uint32_t bind_p1;
  uint32_t zero_word;
  uint32_t outer_statement_flag;
  uint32_t bind_p2;
  uint32_t bind_p3;
  uint32_t bind_p5;
  uint32_t nested;
  uint32_t connection_flag_15;   // bit 15 of the connection's flags word, in every copy
};
