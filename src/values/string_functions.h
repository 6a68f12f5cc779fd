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
// Similarity in per cent and comparison (-1, 0 or 1) of two texts under the database's
// collation.
void bif_similarity(ExprNode* node);
void bif_compare_collated(ExprNode* node);
// SOUNDEX(text): the 16-bit Soundex code (coll_soundex); DIFFERENCE(a, b): how many of the
// four parts of the two codes are equal (0..4).
void bif_soundex(ExprNode* node);
void bif_soundex_difference(ExprNode* node);
// Operand 1 a LIKE pattern, operand 2 the string: 1 + the characters before the first
// match of the pattern, 0 when none or when an operand is NULL.
void bif_pattern_index(ExprNode* node);
// The message text of the error-table row with that external SQL code; NULL without one.
void bif_error_text(ExprNode* node);
// Without an operand, the text of the connection's last error with its arguments; with a
// five-character SQLSTATE, the text of the first row that has it. NULL otherwise.
void bif_error_text_by_state(ExprNode* node);
// The text (operand 1) converted into the character set named by operand 2, from the one
// named by operand 3 or else the database's. STR_CHARSET_NAME_SERVER and
// STR_CHARSET_NAME_DATABASE stand for the server's and the database's character sets.
// An unknown name raises error 14, a failed conversion error 12; the node is then NULL.
// Characters the target lacks become its replacement character.
void bif_charset_convert(ExprNode* node);
inline constexpr const char* STR_CHARSET_NAME_SERVER = "server_charset";
inline constexpr const char* STR_CHARSET_NAME_DATABASE = "database_charset";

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
// A SUBSTR call with two operands gets a third: the declared length of operand 1, or the
// real length of a long value already evaluated; then the type as hook_varchar_of_first.
// May answer a new node (a block of three operand pairs).
ExprNode* hook_substr_default_length(void* statement, ExprNode* node);
// Operand 1 converted to long binary, then hook_substr_default_length.
ExprNode* hook_substr_binary(void* statement, ExprNode* node);
ExprNode* hook_to_long_binary(void* statement, ExprNode* node);
// A two-operand LOCATE gets the integer 0 as its start (may answer a new node);
// EXPR_KEEP_NULL when operand 1 may be longer than 254 bytes.
ExprNode* hook_locate_operands(void* statement, ExprNode* node);
