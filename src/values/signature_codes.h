// Short names of the type codes the signature tables are written with, and the entry that
// ends a table; shared by function_tables.cpp and operator_tables.cpp, which take the names
// they use with using-declarations.
//
// Thread-safety: constants.
#pragma once

#include <cstdint>

#include "values/operator_resolution.h"
#include "values/type_codes.h"

namespace signature_codes {

constexpr uint8_t ANY = 0;
constexpr uint8_t SMALLINT = TYPE_SMALLINT;
constexpr uint8_t USMALLINT = TYPE_UNSIGNED_SMALLINT;
constexpr uint8_t INT16 = TYPE_INTERNAL_INT16;
constexpr uint8_t INT = TYPE_INT;
constexpr uint8_t UINT = TYPE_UNSIGNED_INT;
constexpr uint8_t BIGINT = TYPE_BIGINT;
constexpr uint8_t UBIGINT = TYPE_UNSIGNED_BIGINT;
constexpr uint8_t DECIMAL = TYPE_DECIMAL;
constexpr uint8_t REAL = TYPE_REAL;
constexpr uint8_t DOUBLE = TYPE_DOUBLE;
constexpr uint8_t DATE = TYPE_DATE;
constexpr uint8_t TIME = TYPE_TIME;
constexpr uint8_t TIMESTAMP = TYPE_TIMESTAMP;
constexpr uint8_t TEXT = TYPE_STRING;
constexpr uint8_t VARCHAR = TYPE_VARCHAR;
constexpr uint8_t LONG_VARCHAR = TYPE_LONG_VARCHAR;
constexpr uint8_t BINARY = TYPE_BINARY;
constexpr uint8_t LONG_BINARY = TYPE_LONG_BINARY;
constexpr uint8_t JAVA = TYPE_JAVA_OBJECT;

constexpr SignatureEntry END{0, 0, 0, SIG_END, 0, nullptr, nullptr};

}  // namespace signature_codes
