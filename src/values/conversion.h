// Conversions between value types and their text forms: the error reports shared by the
// type descriptors' conversion operations.
//
// Thread-safety: acts on the given node and the current task's error state.
#pragma once

#include <cstdint>

struct ExprNode;

// A value that cannot be converted: the node becomes NULL, evaluated and per-execution;
// unless the conversion is implicit or conversion errors are off, error 390 is raised
// with the first 50 bytes of the text and the node's type name.
void type_raise_cannot_convert(const char* text, uint32_t length, ExprNode* node);

// A value out of the range of the node's type: the node becomes NULL; unless suppressed,
// error 389 with the first operand's text (30 bytes), or an empty text without operands.
void type_raise_out_of_range(ExprNode* node);

struct Connection;
struct DateParts;

// Parses date or time text by the picture, or (picture null) free-form by the connection's
// date order, with the database collation and the century cutoff: 1 on success.
int date_parse_for_connection(const char* text, DateParts* out, const char* picture);
// The text of a text-valued built-in option of the connection (the date, timestamp and
// time pictures are options 4, 18 and 19), or null.
const char* conn_option_text(Connection* connection, int builtin_option);
