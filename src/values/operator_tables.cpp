// The signature tables of the operators and of conversions. Resolution returns the first
// entry that the operands reach by promotion alone, so within a table the most specific
// entries come first; when every acceptable entry needs a conversion the last one wins,
// so among the entries of one source type the most general target comes first and the
// nearest one last (a text converted to smallint goes through int, not decimal).
#include "values/operator_tables.h"

#include "values/conversion.h"
#include "values/operator_routines.h"
#include "values/signature_codes.h"

namespace {

using signature_codes::SMALLINT;
using signature_codes::INT;
using signature_codes::DECIMAL;
using signature_codes::REAL;
using signature_codes::DOUBLE;
using signature_codes::DATE;
using signature_codes::TEXT;
using signature_codes::BINARY;
using signature_codes::TIMESTAMP;
using signature_codes::TIME;
using signature_codes::INT16;
using signature_codes::BIGINT;
using signature_codes::UINT;
using signature_codes::USMALLINT;
using signature_codes::UBIGINT;
using signature_codes::JAVA;

using signature_codes::END;

// Binary entries: two operand codes, the same code for any further ones.
constexpr SignatureEntry bin(uint8_t a, uint8_t b, uint8_t result, ExprRoutine routine,
                             SignatureHook hook = hook_identity) {
  return SignatureEntry{a, b, b, b, result, routine, hook};
}
constexpr SignatureEntry conv(uint8_t from, uint8_t to, ExprRoutine routine,
                              SignatureHook hook = hook_keep_null_unless_conversion_errors) {
  return SignatureEntry{from, 0, 0, 0, to, routine, hook};
}

const SignatureEntry k_add[] = {
    bin(INT16, INT16, INT16, op_add_int16),
    bin(INT, INT, INT, op_add_int32_checked),
    bin(UINT, UINT, UINT, op_add_uint32),
    bin(BIGINT, BIGINT, BIGINT, op_add_int64),
    bin(UBIGINT, UBIGINT, UBIGINT, op_add_int64),
    bin(REAL, REAL, REAL, op_add_real),
    bin(DOUBLE, DOUBLE, DOUBLE, op_add_double),
    bin(DECIMAL, DECIMAL, DECIMAL, op_add_decimal, hook_decimal_add_params),
    bin(INT, DOUBLE, DOUBLE, op_add_double, hook_to_double_left),
    bin(DOUBLE, INT, DOUBLE, op_add_double, hook_to_double_right),
    bin(DECIMAL, DOUBLE, DOUBLE, op_add_double, hook_to_double_left),
    bin(DOUBLE, DECIMAL, DOUBLE, op_add_double, hook_to_double_right),
    bin(DATE, INT, DATE, op_date_plus_days),
    bin(INT, DATE, DATE, op_date_plus_days, hook_swap_operands),
    bin(DATE, TIME, TIMESTAMP, op_date_plus_time),
    bin(TIME, DATE, TIMESTAMP, op_date_plus_time, hook_swap_operands),
    bin(TIMESTAMP, DECIMAL, TIMESTAMP, op_timestamp_plus_days),
    bin(DECIMAL, TIMESTAMP, TIMESTAMP, op_timestamp_plus_days, hook_swap_operands),
    END,
};

const SignatureEntry k_subtract[] = {
    bin(INT16, INT16, INT16, op_sub_int16),
    bin(INT, INT, INT, op_sub_int32_checked),
    bin(UINT, UINT, UINT, op_sub_uint32),
    bin(BIGINT, BIGINT, BIGINT, op_sub_int64),
    bin(UBIGINT, UBIGINT, UBIGINT, op_sub_int64),
    bin(REAL, REAL, REAL, op_sub_real),
    bin(DOUBLE, DOUBLE, DOUBLE, op_sub_double),
    bin(DECIMAL, DECIMAL, DECIMAL, op_sub_decimal, hook_decimal_add_params),
    bin(INT, DOUBLE, DOUBLE, op_sub_double, hook_to_double_left),
    bin(DOUBLE, INT, DOUBLE, op_sub_double, hook_to_double_right),
    bin(DECIMAL, DOUBLE, DOUBLE, op_sub_double, hook_to_double_left),
    bin(DOUBLE, DECIMAL, DOUBLE, op_sub_double, hook_to_double_right),
    bin(DATE, DATE, INT, op_date_minus_date),
    bin(DATE, INT, DATE, op_date_minus_days),
    bin(TIMESTAMP, DECIMAL, TIMESTAMP, op_timestamp_minus_days),
    END,
};

const SignatureEntry k_multiply[] = {
    bin(INT16, INT16, INT16, op_mul_int16),
    bin(INT, INT, INT, op_mul_int32_checked),
    bin(UINT, UINT, UINT, op_mul_uint32),
    bin(BIGINT, BIGINT, BIGINT, op_mul_int64),
    bin(UBIGINT, UBIGINT, UBIGINT, op_mul_int64),
    bin(REAL, REAL, REAL, op_mul_real),
    bin(DOUBLE, DOUBLE, DOUBLE, op_mul_double),
    bin(DECIMAL, DECIMAL, DECIMAL, op_mul_decimal, hook_decimal_multiply_params),
    bin(INT, DOUBLE, DOUBLE, op_mul_double, hook_to_double_left),
    bin(DOUBLE, INT, DOUBLE, op_mul_double, hook_to_double_right),
    bin(DECIMAL, DOUBLE, DOUBLE, op_mul_double, hook_to_double_left),
    bin(DOUBLE, DECIMAL, DOUBLE, op_mul_double, hook_to_double_right),
    END,
};

const SignatureEntry k_divide[] = {
    bin(INT16, INT16, INT16, op_div_int16, hook_keep_null_unless_arith_errors),
    bin(USMALLINT, USMALLINT, USMALLINT, op_div_uint16, hook_keep_null_unless_arith_errors),
    bin(INT, INT, INT, op_div_int32, hook_keep_null_unless_arith_errors),
    bin(UINT, UINT, UINT, op_div_uint32, hook_keep_null_unless_arith_errors),
    bin(BIGINT, BIGINT, BIGINT, op_div_int64, hook_keep_null_unless_arith_errors),
    bin(UBIGINT, UBIGINT, UBIGINT, op_div_uint64, hook_keep_null_unless_arith_errors),
    bin(REAL, REAL, REAL, op_div_real, hook_keep_null_unless_arith_errors),
    bin(DOUBLE, DOUBLE, DOUBLE, op_div_double, hook_keep_null_unless_arith_errors),
    bin(DECIMAL, DECIMAL, DECIMAL, op_div_decimal, hook_decimal_divide_params),
    bin(INT, DOUBLE, DOUBLE, op_div_double, hook_to_double_left_checked),
    bin(DOUBLE, INT, DOUBLE, op_div_double, hook_to_double_right_checked),
    bin(DECIMAL, DOUBLE, DOUBLE, op_div_double, hook_to_double_left_checked),
    bin(DOUBLE, DECIMAL, DOUBLE, op_div_double, hook_to_double_right_checked),
    END,
};

const SignatureEntry k_compare_operator[] = {
    SignatureEntry{INT, 0, 0, 0, SMALLINT, op_compare, hook_comparison},
    END,
};

const SignatureEntry k_or[] = {
    SignatureEntry{SMALLINT, SMALLINT, SMALLINT, SMALLINT, SMALLINT, op_or, hook_null_tolerant_leaf},
    SignatureEntry{INT, INT, INT, INT, SMALLINT, op_or, hook_null_tolerant_leaf},
    SignatureEntry{BIGINT, BIGINT, BIGINT, BIGINT, SMALLINT, op_or, hook_null_tolerant_leaf},
    SignatureEntry{UINT, UINT, UINT, UINT, SMALLINT, op_or, hook_null_tolerant_leaf},
    SignatureEntry{UBIGINT, UBIGINT, UBIGINT, UBIGINT, SMALLINT, op_or, hook_null_tolerant_leaf},
    END,
};

const SignatureEntry k_not[] = {
    SignatureEntry{SMALLINT, 0, 0, 0, SMALLINT, op_not, hook_identity},
    SignatureEntry{INT, 0, 0, 0, SMALLINT, op_not, hook_identity},
    SignatureEntry{BIGINT, 0, 0, 0, SMALLINT, op_not, hook_identity},
    SignatureEntry{UINT, 0, 0, 0, SMALLINT, op_not, hook_identity},
    SignatureEntry{UBIGINT, 0, 0, 0, SMALLINT, op_not, hook_identity},
    END,
};

const SignatureEntry k_bit_and[] = {
    bin(INT, INT, INT, op_bit_and), bin(UINT, UINT, UINT, op_bit_and), END};
const SignatureEntry k_bit_or[] = {
    bin(INT, INT, INT, op_bit_or), bin(UINT, UINT, UINT, op_bit_or), END};
const SignatureEntry k_bit_xor[] = {
    bin(INT, INT, INT, op_bit_xor), bin(UINT, UINT, UINT, op_bit_xor), END};
const SignatureEntry k_bit_not[] = {
    SignatureEntry{INT, 0, 0, 0, INT, op_bit_not, hook_identity},
    SignatureEntry{UINT, 0, 0, 0, UINT, op_bit_not, hook_identity},
    END,
};

const SignatureEntry k_round[] = {
    bin(DOUBLE, INT, DOUBLE, op_round_double),
    bin(DECIMAL, INT, DECIMAL, op_round_decimal, hook_param_from_operand),
    END,
};

const SignatureEntry k_truncate[] = {
    bin(DOUBLE, INT, DOUBLE, op_truncate_double),
    bin(DECIMAL, INT, DECIMAL, op_truncate_decimal, hook_param_from_operand),
    END,
};

}  // namespace

// AND shares the operand rows of OR with its own routine.
const SignatureEntry g_sig_logical[] = {
    SignatureEntry{SMALLINT, SMALLINT, SMALLINT, SMALLINT, SMALLINT, op_and, hook_null_tolerant_leaf},
    SignatureEntry{INT, INT, INT, INT, SMALLINT, op_and, hook_null_tolerant_leaf},
    SignatureEntry{BIGINT, BIGINT, BIGINT, BIGINT, SMALLINT, op_and, hook_null_tolerant_leaf},
    SignatureEntry{UINT, UINT, UINT, UINT, SMALLINT, op_and, hook_null_tolerant_leaf},
    SignatureEntry{UBIGINT, UBIGINT, UBIGINT, UBIGINT, SMALLINT, op_and, hook_null_tolerant_leaf},
    END,
};

const OperatorSpec g_op_add{0, k_add};
const OperatorSpec g_op_subtract{0, k_subtract};
const OperatorSpec g_op_multiply{0, k_multiply};
const OperatorSpec g_op_divide{0, k_divide};
const OperatorSpec g_op_compare{0, k_compare_operator};
const OperatorSpec g_op_and{0, g_sig_logical};
const OperatorSpec g_op_or{0, k_or};
const OperatorSpec g_op_not{0, k_not};
const OperatorSpec g_op_bit_and{0, k_bit_and};
const OperatorSpec g_op_bit_or{0, k_bit_or};
const OperatorSpec g_op_bit_xor{0, k_bit_xor};
const OperatorSpec g_op_bit_not{0, k_bit_not};
const OperatorSpec g_op_round{0, k_round};
const OperatorSpec g_op_truncate{0, k_truncate};

// One entry per conversion routine: source base code -> target code. See the head of
// the file for the order.
const SignatureEntry g_conversion_signatures[] = {
    // Java objects and text, first so that they never stand as the last candidate of
    // another type's conversion.
    conv(JAVA, TEXT, conv_java_to_text),
    conv(TEXT, JAVA, conv_text_to_java_checked),
    // Numbers, dates and binary values to text: the nearest source first.
    conv(INT, TEXT, conv_int32_to_text, hook_text_length_11),
    conv(UINT, TEXT, conv_uint32_to_text, hook_text_length_11),
    conv(BIGINT, TEXT, conv_int64_to_text, hook_text_length_21),
    conv(UBIGINT, TEXT, conv_uint64_to_text, hook_text_length_21),
    conv(DOUBLE, TEXT, conv_double_to_text, hook_text_length_16),
    conv(DECIMAL, TEXT, conv_decimal_to_text, hook_decimal_text_length),
    conv(DATE, TEXT, conv_datetime_to_text, hook_datetime_text_length),
    conv(TIME, TEXT, conv_datetime_to_text, hook_datetime_text_length),
    conv(TIMESTAMP, TEXT, conv_datetime_to_text, hook_datetime_text_length),
    conv(BINARY, TEXT, conv_generic_convert),
    // Text to numbers: the most general target first, the nearest last.
    conv(TEXT, DECIMAL, conv_text_to_decimal, hook_decimal_defaults),
    conv(TEXT, UBIGINT, conv_text_to_uint64),
    conv(TEXT, BIGINT, conv_text_to_int64),
    conv(TEXT, UINT, conv_text_to_uint32),
    conv(TEXT, INT, conv_text_to_int32),
    conv(TEXT, DOUBLE, conv_text_to_double),
    conv(TEXT, DATE, conv_text_to_datetime),
    conv(TEXT, TIME, conv_text_to_datetime),
    conv(TEXT, TIMESTAMP, conv_text_to_datetime),
    conv(TEXT, BINARY, conv_generic_convert),
    // Floating point to integers and decimals.
    conv(DOUBLE, DECIMAL, conv_text_to_decimal, hook_text_then_decimal_defaults),
    conv(DOUBLE, UBIGINT, conv_double_to_uint64),
    conv(DOUBLE, UINT, conv_double_to_uint32),
    conv(DOUBLE, BIGINT, conv_double_to_int64),
    conv(DOUBLE, INT, conv_double_to_int32),
    // Integers and decimals to floating point.
    conv(INT, DOUBLE, conv_int32_to_double),
    conv(UINT, DOUBLE, conv_uint32_to_double),
    conv(BIGINT, DOUBLE, conv_text_to_double, hook_via_text),
    conv(UBIGINT, DOUBLE, conv_text_to_double, hook_via_text),
    conv(DECIMAL, DOUBLE, conv_text_to_double, hook_via_text),
    // Straight to real, rounded once: through double a value would be rounded twice, and
    // an entry to double would send a wide integer or a decimal down the int chain to
    // reach it. The 32-bit integers first, so that they never go through text.
    conv(INT, REAL, conv_int32_to_real),
    conv(UINT, REAL, conv_uint32_to_real),
    conv(BIGINT, REAL, conv_text_to_real, hook_via_text),
    conv(UBIGINT, REAL, conv_text_to_real, hook_via_text),
    conv(DECIMAL, REAL, conv_text_to_real, hook_via_text),
    conv(TEXT, REAL, conv_text_to_real),
    // Between the signed and unsigned chains.
    conv(SMALLINT, USMALLINT, conv_int16_to_uint16),
    conv(USMALLINT, SMALLINT, conv_uint16_to_int16),
    conv(INT, UINT, conv_int32_to_uint32),
    conv(UINT, INT, conv_uint32_to_int32),
    conv(BIGINT, UBIGINT, conv_int64_to_uint64),
    conv(UBIGINT, BIGINT, conv_uint64_to_int64),
    // Binary strings.
    conv(REAL, BINARY, conv_raw4_to_binary, hook_binary_length_4),
    conv(INT, BINARY, conv_int32_to_binary, hook_binary_length_4),
    conv(UINT, BINARY, conv_int32_to_binary, hook_binary_length_4),
    conv(UBIGINT, BINARY, conv_int64_to_binary, hook_binary_length_8),
    conv(BIGINT, BINARY, conv_int64_to_binary, hook_binary_length_8),
    conv(DOUBLE, BINARY, conv_raw8_to_binary, hook_binary_length_8),
    conv(BINARY, BIGINT, conv_binary_to_int64),
    conv(BINARY, INT, conv_binary_to_int32),
    conv(BINARY, DOUBLE, conv_binary_to_raw8),
    conv(BINARY, REAL, conv_binary_to_raw4),
    // Dates and integers.
    conv(DATE, INT, conv_date_to_int),
    conv(INT, DATE, conv_int_to_date),
    // The integers to double once more at the end: when no entry fits exactly the last
    // acceptable one wins, and without these an int would go through decimal text.
    conv(UINT, DOUBLE, conv_uint32_to_double),
    conv(INT, DOUBLE, conv_int32_to_double),
    END,
};
