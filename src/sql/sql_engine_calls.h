// Engine-side calls of the SQL language component: the routines through which statement
// code parses, prints and binds. They build the arguments each component call needs (an
// options copy, allocators on the right heaps, the database's classifier and catalog, a
// character source over the text, a status record) and turn the outcome into the task's
// error state. Parsing retries the alternative dialects when the default one fails.
//
// Thread-safety: every routine runs on the task of the current connection.
#pragma once

#include <cstdint>

#include "sql/parse_nodes.h"

struct ValueBuffer;
struct KeywordBitmap;

// Dialect retry order: after mode 0 fails, 4, 5, 6 (5, 4, 6 when mode 5 succeeded last).
StatementRecord* sql_parse_with_retry(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset, bool stored,
                                      uint16_t* out_error_line);
StatementRecord* sql_parse_once(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset, bool stored,
                                uint16_t* out_error_line);
StatementRecord* sql_parse_stored_text(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset);

// Keyword lists (option 58): 1 with *out_bitmap null for an empty text, 1 with a new bitmap
// (task heap, tag 1) for a valid list, 0 for an invalid one.
int sql_parse_keyword_list(ValueBuffer* text, KeywordBitmap** out_bitmap);
// The list text of a bitmap into a new task-heap block of `capacity` bytes; a fixed empty
// text for no bitmap; nullptr on failure.
const char* sql_keyword_list_text(const KeywordBitmap* bitmap, uint32_t capacity);
// 1 when the name must be quoted; only databases with flag 0x800 quote names this way.
int sql_name_needs_quotes(const char* name);
