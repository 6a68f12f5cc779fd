// The built-in functions through which SQL reads the engine's own state: property names and
// numbers, connection and server properties (including the lines of the trace ring),
// message texts, and the small text and list helpers of the same family (STR, STUFF,
// ISNUMERIC, list positions, estimate comparison masks, long-value locators).
//
// Who may read what: a connection reads its own properties freely; another connection's
// properties only when the reader's user holds DBA authority or is the same user; the
// trace ring lines (server properties 143 to 145) only with DBA authority. The
// connection-parameter text (connection property 193) never shows the values of
// password-like keys, not even to the connection itself.
//
// Thread-safety: the routines act on the node they are given and on the calling task's
// connection; the property and counter services they call do their own locking.
#pragma once

#include <cstddef>
#include <cstdint>

struct Connection;
struct ExprNode;

// Connection property holding the connection-parameter text.
inline constexpr int SYS_PROP_CONNECTION_PARAMETERS = 193;
// What a masked parameter value shows (the same for every value, so the length of the
// secret is not shown either).
inline constexpr const char* SYS_MASKED_VALUE = "***";
// Text buffers of the property routines.
inline constexpr size_t SYS_PROPERTY_TEXT_SIZE = 256;
inline constexpr size_t SYS_SERVER_TEXT_SIZE = 512;

// ---- Policy helpers ----------------------------------------------------------------------
// Whether `reader` (the calling task's connection; null = none) may read the properties of
// connection `target_id`. No reader means no authority.
bool sys_may_read_connection(const Connection* reader, uint32_t target_id);
// Whether `reader` may read the server's trace lines (DBA only).
bool sys_may_read_trace(const Connection* reader);
// A keyword=value;... parameter text with the value of every password-like key (PWD,
// PASSWORD, PASSWD and keys ending in KEY, such as DBKEY, without regard to case) replaced
// by SYS_MASKED_VALUE. A masked value runs over quoted parts (a doubled quote is one
// quote) and bracketed parts to their closing partner, or to the end when unterminated;
// any other value ends at the next semicolon, so that a password-like key inside a quoted
// or bracketed value is masked as its own entry. The result is cut to size - 1 bytes and
// terminated; answers its length.
size_t sys_mask_parameter_text(const char* text, char* out, size_t size);
// The comparison mask of an estimate's operator text (1 greater, 2 equal, 4 less): false for
// a text that is not one of the accepted ones.
bool sys_estimate_compare_mask(const char* text, int* mask);
// The 16-byte locator of a long column value of a row (page, slot) of a table.
void sys_long_value_locator(uint32_t page, uint8_t slot, uint32_t table, uint8_t out[16]);

// ---- Evaluation routines -----------------------------------------------------------------
void bif_property_name(ExprNode* node);
void bif_property_description(ExprNode* node);
void bif_property_number(ExprNode* node);
void bif_connection_property(ExprNode* node);
void bif_server_property(ExprNode* node);
void bif_message_text(ExprNode* node);
void bif_str(ExprNode* node);
void bif_stuff(ExprNode* node);
void bif_is_numeric(ExprNode* node);
void bif_list_position(ExprNode* node);

// Test hook: the connection the routines take as the caller's (null restores the task's).
void test_sys_set_current_connection(Connection* connection);
