// The built-in character and binary string functions: evaluation routines (operands in
// call order, each writing the node's value) and the small result hooks that belong to
// them.
//
// Character positions and lengths follow the current database's collation: with a
// multi-byte collation a character is a lead byte plus the trail bytes its class bits
// announce and the routines count characters; with a single-byte collation (or no
// database) they count bytes. Positions are 1-based. String results are new buffers held
// by the node (EXPR_OWNS_VALUE); negative counts and positions are clamped, never an error.
//
// Integer operands and results may be any fixed-width integer type: the routines read and
// write by the nodes' own type codes.
//
// Thread-safety: the routines act on the node they are given and the current task's
// database; they share nothing else.
#pragma once

#include <cstdint>

struct ExprNode;

// ---- evaluation routines ----
void bif_substr_chars(ExprNode* node);
void bif_substr_bytes(ExprNode* node);
void bif_char_length(ExprNode* node);
void bif_byte_length(ExprNode* node);
void bif_char_count_collated(ExprNode* node);
void bif_ascii(ExprNode* node);
void bif_char(ExprNode* node);
void bif_insert_string(ExprNode* node);
void bif_left(ExprNode* node);
void bif_right(ExprNode* node);
void bif_ltrim(ExprNode* node);
void bif_rtrim(ExprNode* node);
void bif_trim(ExprNode* node);
void bif_repeat(ExprNode* node);
void bif_space(ExprNode* node);
void bif_upper(ExprNode* node);
void bif_lower(ExprNode* node);
void bif_locate(ExprNode* node);
void bif_position(ExprNode* node);
void bif_replace(ExprNode* node);

// ---- result hooks ----
// Operand 1's type seen through pass-through conversions; fixed-length character becomes
// variable-length of the same length.
ExprNode* hook_varchar_of_first(void* statement, ExprNode* node);
ExprNode* hook_char_result(void* statement, ExprNode* node);
ExprNode* hook_null_tolerant(void* statement, ExprNode* node);
ExprNode* hook_keep_null_only(void* statement, ExprNode* node);
// Operand 1's type seen through pass-through conversions.
ExprNode* hook_type_of_first_through(void* statement, ExprNode* node);
// With a single-byte collation and a constant non-NULL length n: the length becomes
// min(declared, |n|) and the type variable-length character (or binary).
ExprNode* hook_substr_constant_length(void* statement, ExprNode* node);
// With a single-byte collation and a constant count from 1 to 32767: the length is the count.
ExprNode* hook_left_constant_length(void* statement, ExprNode* node);
