// Precompiled column checks: a column check of one of the simplest shapes (the column
// compared with a constant, between two constants, in a list of constants, or a
// conjunction of two comparisons of the column) turned once per column into a compact
// record of operator codes and constants, which the row checks (exec/dml_columns.h,
// dml_check_value_terms) evaluate without expression nodes. Every other check is built as
// an expression by the caller.
//
// Record layout (heap tag 1, global heap): byte 0 the code of the first comparison (0 for
// a list of values); byte 1 the list's equality code, or the second comparison's code;
// bytes 2-3 the count of constants (little-endian); four reserved bytes; then the
// constants from byte 8 on: a double (8 bytes) each for REAL and DOUBLE columns, a 32-bit
// integer (4 bytes) for SMALLINT and INT columns, and for decimal, binary and character
// columns a pointer (8 bytes) to a value node of the column's type that the record owns.
// Codes are base + 5 x class: base 0 equal (list), 1 greater, 2 greater or equal, 3 less,
// 4 less or equal; classes below.
//
// Thread-safety: a record is made and freed while the column's table definition is built
// or changed (the database's exclusive section); readers only read it.
#pragma once

#include <cstdint>

class ColumnDef;
class ExprBuilder;
struct ParseNode;

inline constexpr uint32_t COLCHK_FIRST_CODE = 0;
inline constexpr uint32_t COLCHK_SECOND_CODE = 1;
inline constexpr uint32_t COLCHK_COUNT = 2;
inline constexpr uint32_t COLCHK_HEADER_SIZE = 8;

// Classes of column types (codes 5 x class to 5 x class + 4).
inline constexpr uint32_t COLCHK_CLASS_SMALLINT = 1;
inline constexpr uint32_t COLCHK_CLASS_INT = 2;
inline constexpr uint32_t COLCHK_CLASS_REAL = 3;
inline constexpr uint32_t COLCHK_CLASS_DOUBLE = 4;
inline constexpr uint32_t COLCHK_CLASS_DECIMAL = 5;
inline constexpr uint32_t COLCHK_CLASS_BINARY = 6;
inline constexpr uint32_t COLCHK_CLASS_CHAR = 7;

// Code bases of the comparisons.
inline constexpr uint32_t COLCHK_EQUAL = 0;
inline constexpr uint32_t COLCHK_GREATER = 1;
inline constexpr uint32_t COLCHK_GREATER_EQUAL = 2;
inline constexpr uint32_t COLCHK_LESS = 3;
inline constexpr uint32_t COLCHK_LESS_EQUAL = 4;

// Longest string constant a record takes (bytes).
inline constexpr uint32_t COLCHK_MAX_STRING = 254;

// Bytes of one constant of a class.
inline constexpr uint32_t colchk_operand_size(uint32_t cls) {
  return cls == COLCHK_CLASS_SMALLINT || cls == COLCHK_CLASS_INT ? 4u : 8u;
}
// The class of a type code (0: never precompiled).
uint32_t colchk_class_of_type(int type_code);

// Precompiles the check of a column: 1 when the record was made and attached
// (column->check_record), 0 otherwise (the caller builds the check as an expression). Only
// the first call for a column does anything; later calls answer 0. `table_name` is the
// name a qualifier of the column must equal (null: any qualifier refuses).
int col_precompile_check(ColumnDef* column, ExprBuilder* builder, ParseNode* check, const char* table_name = nullptr);
// Frees the column's record (the constants it owns too) and clears COL_CHECK_PRECOMPILED.
void col_free_precompiled_check(ColumnDef* column);
