// Evaluation routines of the built-in numeric functions: remainder, absolute value and sign
// per representation, the floating-point mathematical functions, pi, degree and radian
// conversion, the pseudo-random generator, and the routines of functions this engine
// refuses.
//
// Every routine is an ExprRoutine: expr_evaluate has already evaluated the operands and
// left the node NULL when one of them is NULL (these nodes are not NULL-tolerant), so a
// routine only reads operand values and writes the node's value. Routines that may give
// NULL for non-NULL operands (a zero divisor, a domain error) set or clear EXPR_NULL
// themselves.
//
// Thread-safety: routines run on the task that owns the node; the random routine touches
// only the state it is given or the current connection's state.
#pragma once

#include <cstdint>

struct ExprNode;

// MOD: remainder of signed division, with the sign of the dividend; NULL for a zero
// divisor.
void bif_mod_int16(ExprNode* node);
void bif_mod_int32(ExprNode* node);
// MOD of decimals: a - b x trunc(a / b) at the task's working decimal precision, rounded to
// the node's precision and scale; NULL for a zero divisor.
void bif_mod_decimal(ExprNode* node);
// Result hook of decimal MOD: keeps NULL, takes operand 2's type and the larger scale.
ExprNode* hook_mod_decimal(void* statement, ExprNode* node);

// ABS: the most negative integer stays unchanged.
void bif_abs_int16(ExprNode* node);
void bif_abs_int32(ExprNode* node);
void bif_abs_real(ExprNode* node);
void bif_abs_double(ExprNode* node);
void bif_abs_decimal(ExprNode* node);

// SIGN: a 16-bit -1, 0 or 1.
void bif_sign_double(ExprNode* node);
void bif_sign_int32(ExprNode* node);
void bif_sign_decimal(ExprNode* node);

// Mathematical functions of a double (two for atan2 and power). A domain or range error
// leaves the node NULL without raising an error.
void bif_acos(ExprNode* node);
void bif_asin(ExprNode* node);
void bif_atan(ExprNode* node);
void bif_cos(ExprNode* node);
void bif_exp(ExprNode* node);
void bif_log(ExprNode* node);
void bif_log10(ExprNode* node);
void bif_sin(ExprNode* node);
void bif_sqrt(ExprNode* node);
void bif_tan(ExprNode* node);
void bif_ceiling(ExprNode* node);
void bif_floor(ExprNode* node);
void bif_atan2(ExprNode* node);
void bif_cot(ExprNode* node);
void bif_power(ExprNode* node);
void bif_pi(ExprNode* node);
void bif_degrees(ExprNode* node);
void bif_radians(ExprNode* node);

// RAND: the next number of the current connection's generator; with an operand, the
// operand first replaces the state (the seed). Outside a connection a task-local state is
// used.
void bif_rand(ExprNode* node);
// One step of the same generator on a caller's state: a double in (0, 1).
double rand_next(int32_t* state);
inline constexpr int32_t RAND_STATE_MASK = 123459876;  // XOR-ed in and out of every step
inline constexpr double RAND_LOWEST = 1.0 / 2147483647.0;
inline constexpr double RAND_HIGHEST = 1.0 - 1.0 / 2147483647.0;

// Functions this engine does not offer: each raises ERR_NOT_SUPPORTED naming itself.
void bif_not_supported_1(ExprNode* node);
void bif_not_supported_2(ExprNode* node);
void bif_not_supported_3(ExprNode* node);
void bif_not_supported_4(ExprNode* node);
void bif_not_supported_5(ExprNode* node);
void bif_not_supported_6(ExprNode* node);
void bif_not_supported_7(ExprNode* node);
// The function name each of the seven names in its error (index 1..7).
const char* bif_not_supported_name(int which);
