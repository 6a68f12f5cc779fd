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
// The database property that the named value "DatabaseText" reads, and the size of a
// named value's text.
inline constexpr int SYS_NAMED_DATABASE_PROPERTY = 123;
inline constexpr size_t SYS_NAMED_VALUE_SIZE = 128;
// Each part of an owner.table name given to OBJECT_ID is at most this many bytes.
inline constexpr size_t SYS_NAME_PART_SIZE = 128;
// Estimates are answered as percentages.
inline constexpr double SYS_ESTIMATE_FACTOR = 100.0;
// Messages shown by server properties 150 and 151.
inline constexpr uint32_t SYS_MESSAGE_PROPERTY_150 = 5015;
inline constexpr uint32_t SYS_MESSAGE_PROPERTY_151 = 5016;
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

// The routines below (system_functions_catalog.cpp) ask the services that own the state:
// the catalog (database properties, users, table names), the server (name lookups),
// statements (tables opened with permission checks), procedures (event-handler runs,
// procedure values), execution (plans, reports, locator rules) and statistics. What
// cannot be had leaves the node NULL with the service's error, if any.
void bif_db_property(ExprNode* node);
void bif_db_property_116(ExprNode* node);
void bif_db_number(ExprNode* node);
void bif_next_database(ExprNode* node);
void bif_db_name_by_number(ExprNode* node);
// Names "Engine" (a fixed text) and "DatabaseText" (database property 123 of the current
// database), compared as the database compares names.
void bif_named_value(ExprNode* node);
void bif_user_name(ExprNode* node);
void bif_user_id(ExprNode* node);
void bif_object_id(ExprNode* node);
void bif_is_date(ExprNode* node);
// Sort keys (system_functions_sort_key.cpp): the text in UTF-8, cut to
// SORT_KEY_INPUT_BYTES on a character boundary, keyed by the character-set service under
// the collation named by operand 2 (a name such as "de", or a number of the fixed table in
// the values README; "root" without one), the key cut to SORT_KEY_MAX_UNITS bytes. An
// unknown collation raises ERR_COLLATION_NOT_SUPPORTED; a NULL operand gives NULL.
constexpr uint32_t SORT_KEY_INPUT_BYTES = 254;
constexpr uint32_t SORT_KEY_MAX_UNITS = 762;
constexpr uint32_t SORT_KEY_NAME_BYTES = 128;
void bif_sort_key(ExprNode* node);
// -1, 0 or 1: the bytes of the two keys, the shorter first when one is a prefix.
void bif_compare_sort_keys(ExprNode* node);
void bif_event_parameter(ExprNode* node);
void bif_event_parameter_number(ExprNode* node);
void bif_event_parameter_name(ExprNode* node);
void bif_plan_explain_tree(ExprNode* node);
void bif_plan_explain_4(ExprNode* node);
void bif_plan_explain_2(ExprNode* node);
void bif_plan_explain_1(ExprNode* node);
void bif_plan_explain_17(ExprNode* node);
void bif_plan_explain_65(ExprNode* node);
void bif_plan_explain_33(ExprNode* node);
void bif_plan_call_a(ExprNode* node);
void bif_plan_call_b(ExprNode* node);
void bif_plan_call_c(ExprNode* node);
void bif_statement_report(ExprNode* node);
void bif_procedure_value(ExprNode* node);
void bif_plan_subquery(ExprNode* node);
bool expr_is_plan_subquery(const ExprNode* node);
void bif_on_base_stack(ExprNode* node);
// Estimates accepting the source kinds 29, 16 and 12.
void bif_estimate(ExprNode* node);
void bif_estimate_16(ExprNode* node);
void bif_estimate_12(ExprNode* node);
void bif_long_value_locator(ExprNode* node);
// The locator record of a long column operand, or 16 zero bytes (false).
bool bif_long_value_locator_into(const ExprNode* operand, uint8_t out[16]);

// ---- Result hooks -------------------------------------------------------------------------
// Text results of length 254 that keep NULL; the first also converts operand 1 to text,
// the second operand 2, the third both.
ExprNode* hook_text_254(void* statement, ExprNode* node);
ExprNode* hook_text_254_second(void* statement, ExprNode* node);
ExprNode* hook_text_254_both(void* statement, ExprNode* node);
ExprNode* hook_text_128(void* statement, ExprNode* node);
ExprNode* hook_length_14(void* statement, ExprNode* node);
ExprNode* hook_binary_254(void* statement, ExprNode* node);
ExprNode* hook_int_result(void* statement, ExprNode* node);
ExprNode* hook_int_leaf(void* statement, ExprNode* node);
ExprNode* hook_default_one(void* statement, ExprNode* node);
// Null-tolerant, keeps NULL; a third operand that is not a string is converted to varchar
// and a string result becomes a long varchar.
ExprNode* hook_explain(void* statement, ExprNode* node);

// The connection the routines take as the caller's.
Connection* sys_current_connection();
// Test hook: the connection the routines take as the caller's (null restores the task's).
void test_sys_set_current_connection(Connection* connection);
