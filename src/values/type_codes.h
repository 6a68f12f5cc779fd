// Data-type codes: the one registry of the numbered type space (0 to 30). A code names a
// built-in type in the catalog, in client descriptions and as a host-value form; code 16
// names no type. Also the comparison-result bits and the type class flags that every
// descriptor answers.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

enum TypeCode : int16_t {
  TYPE_NONE = 0,                // untyped placeholder
  TYPE_SMALLINT = 1,
  TYPE_INT = 2,
  TYPE_DECIMAL = 3,
  TYPE_REAL = 4,
  TYPE_DOUBLE = 5,
  TYPE_DATE = 6,
  TYPE_STRING = 7,
  TYPE_FIXCHAR = 8,
  TYPE_VARCHAR = 9,
  TYPE_LONG_VARCHAR = 10,
  TYPE_BINARY = 11,
  TYPE_LONG_BINARY = 12,
  TYPE_TIMESTAMP = 13,
  TYPE_TIME = 14,
  TYPE_DECIMAL_INTERNAL = 15,   // no wire form
  // 16: no type
  TYPE_TIMESTAMP_FIXED = 17,
  TYPE_INTERNAL_INT16 = 18,
  TYPE_TINYINT = 19,
  TYPE_BIGINT = 20,
  TYPE_UNSIGNED_INT = 21,
  TYPE_UNSIGNED_SMALLINT = 22,
  TYPE_UNSIGNED_BIGINT = 23,
  TYPE_BIT = 24,
  TYPE_JAVA_OBJECT = 25,
  TYPE_LONG_BINARY_ALT = 26,
  TYPE_DECIMAL_ALT = 27,
  TYPE_BINARY_ALT = 28,
  TYPE_ROW_ID = 29,
  TYPE_UNSIGNED_INT_ALT = 30,
};

inline constexpr int TYPE_MAX_CODE = 30;
inline constexpr int TYPE_CODE_COUNT = TYPE_MAX_CODE + 1;
// The one code in 0..TYPE_MAX_CODE without a type.
inline constexpr int TYPE_CODE_UNUSED = 16;

// Comparison results are bits so that a caller can test a result against a mask of
// acceptable outcomes (greater-or-equal is TYPE_CMP_GREATER | TYPE_CMP_EQUAL).
inline constexpr int TYPE_CMP_GREATER = 1;  // the first value is greater
inline constexpr int TYPE_CMP_EQUAL = 2;
inline constexpr int TYPE_CMP_LESS = 4;

// Class flags of a descriptor.
inline constexpr uint32_t TYPE_CLASS_INLINE = 0x1;   // fixed-size value held in the slot
inline constexpr uint32_t TYPE_CLASS_STRING = 0x2;   // character or binary string in a ValueBuffer
inline constexpr uint32_t TYPE_CLASS_NUMERIC = 0x4;
inline constexpr uint32_t TYPE_CLASS_LONG = 0x8;     // long or object value
inline constexpr uint32_t TYPE_CLASS_SIGNED = 0x10;  // signed numeric
