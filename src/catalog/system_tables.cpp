/*
 * Describes the columns of the system tables as constant data and answers questions about them for
 * a database whose catalog format is given as capability bits. A lookup by table id finds the
 * layout; from it come a column's cell position, whether the format has the column, and its stored
 * type. The row builder combines these to turn a described column into the SYSTAB_COLUMNS row that
 * would define it. Separate small lookups give leading key counts, ids for built-in table names,
 * and storage classes to and from text. The data is fixed at compile time, so the functions need
 * no set-up and no order of calls.
 */
#include "catalog/system_tables.h"

#include <cstring>

#include "catalog/catalog_row.h"

namespace {

// Gates index_default in kTables and option_word in kIndexes and kForeignKeys, so those three
// appear or vanish together. None of these four capability bits overlaps the 0xA mask that marks
// the wide form, so a gate and the id width are chosen independently.
constexpr uint32_t kCapIndexDefault = 0x4;
// Gates max_identity in kColumns. That column is also marked as inserted, so this bit moves the
// cells after it, unlike the other three capabilities.
constexpr uint32_t kCapSavedMax = 0x10;
// Gates storage_class in kTables. Without the bit the column has no position of its own, yet
// index_default and provider_object keep theirs.
constexpr uint32_t kCapStorageClass = 0x1;
// Gates provider_object, the last column of kTables, so no other column's position depends on this
// bit.
constexpr uint32_t kCapProviderObject = 0x80;

// Widest form: 32-bit ids and every capability. Positions follow the catalog row layout
// of the dictionary's builders.
constexpr SystemColumn kTables[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"row_count", TYPE_BIGINT, 8, 0, false},
    {"first_page", TYPE_UNSIGNED_INT, 4, 0, false},
    {"last_page", TYPE_UNSIGNED_INT, 4, 0, false},
    {"primary_root", TYPE_UNSIGNED_INT, 4, 0, false},
    {"creator", TYPE_UNSIGNED_INT, 4, 0, false},
    {"first_overflow_page", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"last_overflow_page", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"page_count", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"overflow_page_count", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"table_name", TYPE_VARCHAR, 128, 0, false},
    {"table_type", TYPE_FIXCHAR, 8, 0, false},
    {"view_definition", TYPE_LONG_VARCHAR, 0, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"replicate", TYPE_FIXCHAR, 1, 0, false},
    {"existing_object", TYPE_FIXCHAR, 1, 0, false},
    {"remote_location", TYPE_LONG_VARCHAR, 0, 0, false},
    {"remote_object_type", TYPE_FIXCHAR, 1, 0, false},
    {"remote_number", TYPE_INT, 4, 0, false},
    {"storage_class", TYPE_FIXCHAR, 4, kCapStorageClass, false},
    {"index_default", TYPE_UNSIGNED_SMALLINT, 2, kCapIndexDefault, false},
    {"provider_object", TYPE_UNSIGNED_INT, 4, kCapProviderObject, false},
};

// The initializers give name, type, width, gating capability, wide-only mark and inserted mark,
// the last left out when false. max_identity is the one gated column here and it is inserted: with
// bit 0x10 it takes position 8 and column_name 9, without it column_name moves down to 8. So cells
// from column_name on must be looked up through systab_column_position, while the eight before it
// keep fixed numbers.
constexpr SystemColumn kColumns[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"primary_key", TYPE_FIXCHAR, 1, 0, false},
    {"domain_id", TYPE_SMALLINT, 2, 0, false},
    {"nulls", TYPE_FIXCHAR, 1, 0, false},
    {"width", TYPE_UNSIGNED_INT, 4, 0, false},
    {"scale", TYPE_SMALLINT, 2, 0, false},
    {"estimate", TYPE_INT, 4, 0, false},
    {"max_identity", TYPE_BIGINT, 8, kCapSavedMax, false, true},
    {"column_name", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"default", TYPE_LONG_VARCHAR, 0, 0, false},
    {"check", TYPE_LONG_VARCHAR, 0, 0, false},
    {"user_type", TYPE_SMALLINT, 2, 0, false},
    {"format_str", TYPE_FIXCHAR, 1, 0, false},
    {"column_type", TYPE_FIXCHAR, 1, 0, false},
    {"remote_name", TYPE_VARCHAR, 128, 0, false},
    {"remote_type", TYPE_INT, 4, 0, false},
};

// Keyed by table_id and index_id. In the narrow form these two shrink to 2 bytes, while root and
// creator stay at 4 because their names do not end in "_id". option_word stands last, so its
// absence disturbs no other position.
constexpr SystemColumn kIndexes[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"root", TYPE_UNSIGNED_INT, 4, 0, false},
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"unique", TYPE_FIXCHAR, 1, 0, false},
    {"creator", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_name", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"index_type", TYPE_VARCHAR, 8, 0, false},
    {"index_owner", TYPE_VARCHAR, 4, 0, false},
    {"option_word", TYPE_UNSIGNED_SMALLINT, 2, kCapIndexDefault, false},
};

// The key is table_id, index_id and sequence; column_id is outside it, so the key alone does not
// stop one column from appearing twice under different sequence numbers.
constexpr SystemColumn kIndexColumns[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"sequence", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"order", TYPE_FIXCHAR, 1, 0, false},
};

// primary_index_id exists in the wide form only but is not marked as inserted. A narrow row
// therefore still reserves position 8 for it, and not_enforced stays at 9 and option_word at 10 in
// both forms. Marking it as inserted would shift those two in narrow catalogs. The key is the
// first two columns.
constexpr SystemColumn kForeignKeys[] = {
    {"foreign_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"foreign_key_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"primary_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"root", TYPE_UNSIGNED_INT, 4, 0, false},
    {"check_on_commit", TYPE_FIXCHAR, 1, 0, false},
    {"nulls", TYPE_FIXCHAR, 1, 0, false},
    {"role", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"primary_index_id", TYPE_UNSIGNED_INT, 4, 0, true, false},
    {"not_enforced", TYPE_FIXCHAR, 1, 0, false},
    {"option_word", TYPE_UNSIGNED_SMALLINT, 2, kCapIndexDefault, false},
};

// Keyed by the first three columns, so within one foreign key a foreign column is paired with a
// single primary_column_id.
constexpr SystemColumn kFkColumns[] = {
    {"foreign_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"foreign_key_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"foreign_column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"primary_column_id", TYPE_UNSIGNED_INT, 4, 0, false},
};

// Looks the same in the narrow and the wide form: file_id is already a 2-byte type, and no column
// here is gated.
constexpr SystemColumn kFiles[] = {
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"file_name", TYPE_LONG_VARCHAR, 0, 0, false},
    {"dbspace_name", TYPE_VARCHAR, 128, 0, false},
    {"store_type", TYPE_TINYINT, 1, 0, false},
};

// SYSTAB_TRIGGERS: one row per trigger (the letters are those of the trigger lists).
constexpr SystemColumn kTriggers[] = {
    {"trigger_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"event", TYPE_FIXCHAR, 1, 0, false},
    {"trigger_time", TYPE_FIXCHAR, 1, 0, false},
    {"trigger_order", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"first_order", TYPE_INT, 4, 0, false},
    {"second_order", TYPE_SMALLINT, 2, 0, false},
    {"referential_action", TYPE_FIXCHAR, 1, 0, false},
    {"trigger_name", TYPE_VARCHAR, 128, 0, false},
    {"trigger_definition", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Keyed by column_set_id alone; table_id is an ordinary column here, although it leads the key of
// kColumnSetMembers.
constexpr SystemColumn kColumnSets[] = {
    {"column_set_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"set_definition", TYPE_LONG_VARCHAR, 0, 0, false},
    {"set_condition", TYPE_LONG_VARCHAR, 0, 0, false},
};

// The three columns are together the key, so a row carries nothing beyond the membership itself,
// and none of its cells may be NULL.
constexpr SystemColumn kColumnSetMembers[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_set_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
};

// Keyed by value_name, object_id and value_kind. object_id is a signed TYPE_INT, so it keeps its 4
// bytes in the narrow form despite its "_id" ending; systab_column_type narrows only
// TYPE_UNSIGNED_INT. Note that number_b stands before number_a.
constexpr SystemColumn kObjectValues[] = {
    {"value_name", TYPE_VARCHAR, 128, 0, false},
    {"object_id", TYPE_INT, 4, 0, false},
    {"value_kind", TYPE_INT, 4, 0, false},
    {"number_b", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"number_a", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"value_text", TYPE_LONG_VARCHAR, 0, 0, false},
};

// The catalog interface objects' tables (components' catalog records). Byte fields are
// kept in long text cells holding their bytes, with their lengths beside them; 64-bit
// stamps are Timestamp64 values packed as (minutes << 32) | microseconds.
constexpr SystemColumn kDbProperties[] = {
    {"stamp_1", TYPE_BIGINT, 8, 0, false},
    {"stamp_2", TYPE_BIGINT, 8, 0, false},
    {"value_2", TYPE_BIGINT, 8, 0, false},
    {"stamp_3", TYPE_BIGINT, 8, 0, false},
    {"value_4", TYPE_INT, 4, 0, false},
    {"value_5", TYPE_INT, 4, 0, false},
    {"value_6", TYPE_INT, 4, 0, false},
    {"value_7", TYPE_INT, 4, 0, false},
    {"value_8", TYPE_INT, 4, 0, false},
    {"text_1", TYPE_VARCHAR, 11, 0, false},
    {"text_2", TYPE_VARCHAR, 136, 0, false},
};

// Collations (catalog/database_collation.h).
constexpr SystemColumn kCollations[] = {
    {"collation_id", TYPE_SMALLINT, 2, 0, false},
    {"collation_label", TYPE_VARCHAR, 30, 0, false},
    {"collation_name", TYPE_VARCHAR, 128, 0, false},
    {"collation_image", TYPE_LONG_VARCHAR, 0, 0, false},  // the image bytes in a long text cell
};
// Keyed by collation_label, whereas kCollations is keyed by collation_id. Both tables carry the
// label and the id, but in opposite order, so positions from one must not be used on the other.
constexpr SystemColumn kCollationTexts[] = {
    {"collation_label", TYPE_VARCHAR, 30, 0, false},
    {"collation_id", TYPE_SMALLINT, 2, 0, false},
    {"charset_name", TYPE_VARCHAR, 128, 0, false},
    {"description", TYPE_VARCHAR, 128, 0, false},
    {"sort_order_name", TYPE_VARCHAR, 128, 0, false},
    {"case_rule", TYPE_VARCHAR, 128, 0, false},
};

// Keyed by file_id, giving at most one row for a file. That id is 2 bytes wide in both forms, so
// the layout does not vary with the capabilities.
constexpr SystemColumn kFileExtra[] = {
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"value_1", TYPE_BIGINT, 8, 0, false},
    {"value_2", TYPE_BIGINT, 8, 0, false},
    {"stamp", TYPE_BIGINT, 8, 0, false},
    {"code_text", TYPE_VARCHAR, 8, 0, false},
    {"truth", TYPE_VARCHAR, 5, 0, false},
    {"first_text", TYPE_VARCHAR, 30, 0, false},
    {"second_text", TYPE_VARCHAR, 128, 0, false},
    {"number", TYPE_INT, 4, 0, false},
};

// One row per table_id, the sole key column. The length columns are unsigned 16-bit numbers, so a
// byte field longer than 65535 bytes cannot have its length recorded here.
constexpr SystemColumn kTableExtra[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"field_1", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_1_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_2", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_2_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_3", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_3_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_3_number", TYPE_INT, 4, 0, false},
    {"value_1", TYPE_BIGINT, 8, 0, false},
    {"value_2", TYPE_BIGINT, 8, 0, false},
    {"number", TYPE_INT, 4, 0, false},
    {"first_stamp", TYPE_BIGINT, 8, 0, false},
    {"second_stamp", TYPE_BIGINT, 8, 0, false},
};

// Keyed by table_id and column_id, the same pair that leads kColumns. The numbering of the value
// columns starts at 2, so value_2 is at position 2 and value_10 at position 10.
constexpr SystemColumn kColumnExtra[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"value_2", TYPE_INT, 4, 0, false},
    {"value_3", TYPE_INT, 4, 0, false},
    {"value_4", TYPE_INT, 4, 0, false},
    {"value_5", TYPE_BIGINT, 8, 0, false},
    {"value_6", TYPE_BIGINT, 8, 0, false},
    {"value_7", TYPE_BIGINT, 8, 0, false},
    {"value_8", TYPE_BIGINT, 8, 0, false},
    {"value_9", TYPE_BIGINT, 8, 0, false},
    {"value_10", TYPE_BIGINT, 8, 0, false},
    {"field", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_number", TYPE_INT, 4, 0, false},
};

// Keyed by table_id and index_id, as kIndexes is. Each of the two byte fields is followed by its
// length and then by its number.
constexpr SystemColumn kIndexExtra[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"value", TYPE_INT, 4, 0, false},
    {"field_1", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_1_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_1_number", TYPE_INT, 4, 0, false},
    {"field_2", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_2_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_2_number", TYPE_INT, 4, 0, false},
    {"number_a", TYPE_BIGINT, 8, 0, false},
    {"number_b", TYPE_BIGINT, 8, 0, false},
    {"text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"number_c", TYPE_BIGINT, 8, 0, false},
};

// Keyed by object_id. For field_a the value comes before the length, the reverse of the order in
// kIndexExtra, and field_b and field_c have a length but no value. Code that handles these tables
// alike should find cells by name and not by a fixed offset from the field.
constexpr SystemColumn kCatalogObjects[] = {
    {"object_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"value_1", TYPE_INT, 4, 0, false},
    {"value_2", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"object_name", TYPE_VARCHAR, 128, 0, false},
    {"flag_letter", TYPE_FIXCHAR, 1, 0, false},
    {"owner_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"field_a", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_a_value", TYPE_INT, 4, 0, false},
    {"field_a_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_b", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_b_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"field_c", TYPE_LONG_VARCHAR, 0, 0, false},
    {"field_c_length", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"value_3", TYPE_BIGINT, 8, 0, false},
    {"value_4", TYPE_BIGINT, 8, 0, false},
    {"truth", TYPE_VARCHAR, 5, 0, false},
    {"note", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Keyed by table_id and owner_id together, so a table may appear under several owners.
constexpr SystemColumn kCatalogObjectRows[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"owner_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"value", TYPE_INT, 4, 0, false},
};

// The key covers owner_id and the first table and column; the second pair is outside it. One owner
// can thus link a given first column to a single second column. The five id columns shrink from 4
// to 2 bytes in the narrow form, which takes 10 bytes off a row.
constexpr SystemColumn kColumnLinks[] = {
    {"owner_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"first_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"first_column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"flag_letter", TYPE_FIXCHAR, 1, 0, false},
    {"second_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"second_column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"value_1", TYPE_INT, 4, 0, false},
    {"value_2", TYPE_INT, 4, 0, false},
    {"value_3", TYPE_INT, 4, 0, false},
    {"kind_text", TYPE_VARCHAR, 8, 0, false},
    {"truth", TYPE_VARCHAR, 5, 0, false},
};

// number is part of the key, so one named_id can have several texts.
constexpr SystemColumn kNamedIdTexts[] = {
    {"named_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"number", TYPE_INT, 4, 0, false},
    {"text", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Both columns form the key, so the key does not by itself keep one named_id from having two
// names.
constexpr SystemColumn kNamedIds[] = {
    {"named_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"name", TYPE_VARCHAR, 128, 0, false},
};

// Column histograms: one row per column that has one. The binary cells (little-endian
// doubles or keys and kinds, and floats) are long text cells holding their bytes; the stamp
// is a packed Timestamp64.
constexpr SystemColumn kColumnStats[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"format", TYPE_SMALLINT, 2, 0, false},
    {"last_saved", TYPE_BIGINT, 8, 0, false},
    {"density", TYPE_REAL, 4, 0, false},
    {"max_steps", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"step_count", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"step_values", TYPE_LONG_VARCHAR, 0, 0, false},
    {"frequencies", TYPE_LONG_VARCHAR, 0, 0, false},
};

// The disk transfer-time model of each calibrated database file (optimizer/disk_model.h):
// keys (1, file number, model kind 1), then the model's 60 bytes: u32 count (7), then 7 u32
// read costs and 7 u32 write costs, little-endian. Byte fields are kept in long text cells
// holding their bytes, as the interface objects' tables keep theirs.
constexpr SystemColumn kDiskCostModel[] = {
    {"model_group", TYPE_INT, 4, 0, false},
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"model_kind", TYPE_INT, 4, 0, false},
    {"model_costs", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Users: the password cell holds the 36-byte salted digest (runtime/digest.h), never a
// password; the letter columns hold CAT_LETTER_* (3 RESOURCE, 4 DBA, 5 authority 8,
// 6 GROUP, 7 SOLE, 8 CONNECTION DBA).
constexpr SystemColumn kUsers[] = {
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"user_name", TYPE_VARCHAR, 128, 0, false},
    {"password_digest", TYPE_VARCHAR, 36, 0, false},
    {"resource_auth", TYPE_FIXCHAR, 1, 0, false},
    {"dba_auth", TYPE_FIXCHAR, 1, 0, false},
    {"special_auth", TYPE_FIXCHAR, 1, 0, false},
    {"group_auth", TYPE_FIXCHAR, 1, 0, false},
    {"sole_auth", TYPE_FIXCHAR, 1, 0, false},
    {"connection_dba_auth", TYPE_FIXCHAR, 1, 0, false},
};

// Table grants: columns 4 to 10 hold the letters of privilege bits 0x1 to 0x40 in bit order.
constexpr SystemColumn kTableGrants[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"grantee", TYPE_UNSIGNED_INT, 4, 0, false},
    {"grantor", TYPE_UNSIGNED_INT, 4, 0, false},
    {"granted_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"select_priv", TYPE_FIXCHAR, 1, 0, false},
    {"insert_priv", TYPE_FIXCHAR, 1, 0, false},
    {"delete_priv", TYPE_FIXCHAR, 1, 0, false},
    {"update_priv", TYPE_FIXCHAR, 1, 0, false},
    {"references_priv", TYPE_FIXCHAR, 1, 0, false},
    {"alter_priv", TYPE_FIXCHAR, 1, 0, false},
    {"update_columns_priv", TYPE_FIXCHAR, 1, 0, false},
};

// The first five of the six columns are the key; grantable is the remaining one. The same
// privilege given by two grantors makes two rows. grantee and grantor hold their 4 bytes in the
// narrow form, since the narrowing goes by the "_id" ending.
constexpr SystemColumn kColumnGrants[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"grantee", TYPE_UNSIGNED_INT, 4, 0, false},
    {"grantor", TYPE_UNSIGNED_INT, 4, 0, false},
    {"privilege", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"grantable", TYPE_FIXCHAR, 1, 0, false},
};

// The whole row is the key, so the presence of a row is the entire fact it records.
constexpr SystemColumn kGroupMembers[] = {
    {"group_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"member_id", TYPE_UNSIGNED_INT, 4, 0, false},
};

// The whole row is the key here too: a user either has a row for the procedure or has none, and no
// grantor is kept.
constexpr SystemColumn kProcedureGrants[] = {
    {"procedure_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
};

// Keyed by login_name alone: a login leads to one user id, while several logins may share the same
// user id.
constexpr SystemColumn kLoginMappings[] = {
    {"login_name", TYPE_VARCHAR, 128, 0, false},
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
};

// Option settings: one row per user and option; the setting is the text SET OPTION was
// given (catalog/option_settings.h).
constexpr SystemColumn kOptionSettings[] = {
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"option_name", TYPE_VARCHAR, 128, 0, false},
    {"setting", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Stored procedures (catalog/procedure_cache.h): the definition is the statement's text;
// `replicate` reads 'Y' or 'N'.
constexpr SystemColumn kProcedures[] = {
    {"proc_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"creator_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"proc_name", TYPE_VARCHAR, 128, 0, false},
    {"proc_defn", TYPE_LONG_VARCHAR, 0, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"replicate", TYPE_FIXCHAR, 1, 0, false},
};

// Their parameters in order: kind 0 ordinary, 1..3 further kinds, 4 the result; the two
// mode letters 'Y'/'N' (in, out); the type, width and scale; the name; the default text
// and the user type.
constexpr SystemColumn kProcedureParams[] = {
    {"proc_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"parm_id", TYPE_SMALLINT, 2, 0, false},
    {"parm_type", TYPE_SMALLINT, 2, 0, false},
    {"parm_mode_in", TYPE_FIXCHAR, 1, 0, false},
    {"parm_mode_out", TYPE_FIXCHAR, 1, 0, false},
    {"domain_id", TYPE_SMALLINT, 2, 0, false},
    {"width", TYPE_SMALLINT, 2, 0, false},
    {"scale", TYPE_SMALLINT, 2, 0, false},
    {"parm_name", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"default_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"user_type", TYPE_SMALLINT, 2, 0, false},
};

// User types and Java classes (catalog/java_catalog_rows.h). Times are the packed 64-bit
// stamp (minutes << 32 | microseconds) of the high and low words the callers pass; contents
// are bytes in a long text cell. An archive's owner is the user id of the user who
// installed it.
constexpr SystemColumn kUserTypes[] = {
    {"type_id", TYPE_SMALLINT, 2, 0, false},
    {"creator_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"base_type", TYPE_SMALLINT, 2, 0, false},
    {"nulls", TYPE_FIXCHAR, 1, 0, false},
    {"width", TYPE_SMALLINT, 2, 0, false},
    {"scale", TYPE_SMALLINT, 2, 0, false},
    {"type_name", TYPE_VARCHAR, 250, 0, false},
    {"default_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"check_text", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Keyed by archive_id; archive_name is not part of the key, so the key does not make names unique.
constexpr SystemColumn kJavaArchives[] = {
    {"archive_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"owner_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"archive_name", TYPE_VARCHAR, 250, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"installed_at", TYPE_BIGINT, 8, 0, false},
    {"modified_at", TYPE_BIGINT, 8, 0, false},
};

// One row per installed version of a class: `replaced_by` is NULL on the current row and
// the class id of the row that replaced it on older ones; `usable` is 'Y' when the class
// serves as a column type (through its type id), else 'N'.
constexpr SystemColumn kJavaClasses[] = {
    {"class_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"replaced_by", TYPE_UNSIGNED_INT, 4, 0, false},
    {"creator_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"archive_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"type_id", TYPE_SMALLINT, 2, 0, false},
    {"class_name", TYPE_VARCHAR, 250, 0, false},
    {"usable", TYPE_FIXCHAR, 1, 0, false},
    {"contents_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"installed_at", TYPE_BIGINT, 8, 0, false},
    {"modified_at", TYPE_BIGINT, 8, 0, false},
    {"contents", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Keyed by resource_id. archive_id and resource_name are ordinary columns, so the key does not
// prevent two rows with the same name in one archive.
constexpr SystemColumn kJavaResources[] = {
    {"resource_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"archive_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"resource_name", TYPE_VARCHAR, 250, 0, false},
    {"creator_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"modified_at", TYPE_BIGINT, 8, 0, false},
    {"contents", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Share definitions: share_kind holds one of CAT_SHARE_KIND_TEXTS (NULL in older formats).
constexpr SystemColumn kShareDefinitions[] = {
    {"share_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"owner_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"share_name", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"share_kind", TYPE_VARCHAR, 16, 0, false},
};

// Link users: one row per user that receives shared changes; link_kind is a letter.
constexpr SystemColumn kLinkUsers[] = {
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"link_kind", TYPE_FIXCHAR, 1, 0, false},
    {"link_address", TYPE_LONG_VARCHAR, 0, 0, false},
    {"link_state", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Assignments of share definitions to link users; the two positions are transaction-log
// positions written as zero-padded decimal text (NULL while stopped).
constexpr SystemColumn kShareAssignments[] = {
    {"share_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"selector_value", TYPE_LONG_VARCHAR, 0, 0, false},
    {"start_position", TYPE_VARCHAR, 20, 0, false},
    {"current_position", TYPE_VARCHAR, 20, 0, false},
};

// User messages: language_id is always 0.
constexpr SystemColumn kUserMessages[] = {
    {"message_number", TYPE_INT, 4, 0, false},
    {"creator_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"message_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"language_id", TYPE_SMALLINT, 2, 0, false},
};

// Keyed by option_id and user_id, so a user has at most one value for an option.
constexpr SystemColumn kLinkOptionValues[] = {
    {"option_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"option_value", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Events: `enabled` holds the catalog's yes or no letter; event_kind NULL reads as 14; the
// handler as SQL text and as plain text; the condition as SQL text (NULL when none).
constexpr SystemColumn kEvents[] = {
    {"event_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"creator_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"event_name", TYPE_VARCHAR, 128, 0, false},
    {"enabled", TYPE_FIXCHAR, 1, 0, false},
    {"location", TYPE_VARCHAR, 128, 0, false},
    {"event_kind", TYPE_INT, 4, 0, false},
    {"handler_sql", TYPE_LONG_VARCHAR, 0, 0, false},
    {"handler_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"condition_sql", TYPE_LONG_VARCHAR, 0, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"handler_note", TYPE_LONG_VARCHAR, 0, 0, false},
};

// Event schedules: recurring 1 or 0; the interval unit by name.
constexpr SystemColumn kEventSchedules[] = {
    {"event_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"schedule_name", TYPE_VARCHAR, 128, 0, false},
    {"recurring", TYPE_TINYINT, 1, 0, false},
    {"start_time", TYPE_TIME, 8, 0, false},
    {"end_time", TYPE_TIME, 8, 0, false},
    {"start_date", TYPE_DATE, 4, 0, false},
    {"weekday_mask", TYPE_TINYINT, 1, 0, false},
    {"month_day_mask", TYPE_UNSIGNED_INT, 4, 0, false},
    {"interval_unit", TYPE_VARCHAR, 16, 0, false},
    {"interval_amount", TYPE_INT, 4, 0, false},
};

// Optimizer capture (optimizer/optimizer_capture.h, optimizer/README.md). Times are packed
// Timestamp64 values; DOUBLE cells hold the figure's IEEE bytes. Estimates: 3 the block's
// row estimate, 4 its pages read and written, 5 to 7 its read, write and processor time in
// milliseconds (the optimizer's microseconds divided by OPTCAP_TIME_SCALE, 1000).
constexpr SystemColumn kCaptureStatements[] = {
    {"statement_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"captured_at", TYPE_BIGINT, 8, 0, false},
    {"user_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"connection_number", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"text_hash", TYPE_UNSIGNED_INT, 4, 0, false},
    {"statement_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"rewritten_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"plan_text", TYPE_LONG_VARCHAR, 0, 0, false},
    {"plan_xml", TYPE_LONG_VARCHAR, 0, 0, false},
};
// Keyed by statement_id and sequence, which lets one statement have many values.
constexpr SystemColumn kCaptureValues[] = {
    {"statement_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"sequence", TYPE_UNSIGNED_INT, 4, 0, false},
    {"value", TYPE_BIGINT, 8, 0, false},
    {"expression_text", TYPE_LONG_VARCHAR, 0, 0, false},
};
// block_id alone is the key, so block ids must be unique across statements and not merely within
// one.
constexpr SystemColumn kCaptureBlocks[] = {
    {"block_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"statement_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"block_flags", TYPE_UNSIGNED_INT, 4, 0, false},
};
// The column numbers 3 to 7 in the comment above count from 0, as systab_column_position does;
// estimate_id is 0 and outcome is 2. With the scale of 1000, a read time of 2500 microseconds is
// kept as 2.5 in read_ms.
constexpr SystemColumn kCaptureEstimates[] = {
    {"estimate_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"block_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"outcome", TYPE_BIGINT, 8, 0, false},
    {"row_estimate", TYPE_DOUBLE, 8, 0, false},
    {"page_estimate", TYPE_DOUBLE, 8, 0, false},
    {"read_ms", TYPE_DOUBLE, 8, 0, false},
    {"write_ms", TYPE_DOUBLE, 8, 0, false},
    {"cpu_ms", TYPE_DOUBLE, 8, 0, false},
    {"decision_xml", TYPE_LONG_VARCHAR, 0, 0, false},
    {"decision_text", TYPE_LONG_VARCHAR, 0, 0, false},
};
// Keyed by block_table_id and not by the block and table, so the key allows one table to appear
// more than once in a block, for example under two correlation names.
constexpr SystemColumn kCaptureBlockTables[] = {
    {"block_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"block_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"table_position", TYPE_INT, 4, 0, false},
    {"correlation_name", TYPE_VARCHAR, 128, 0, false},
    {"table_rows", TYPE_DOUBLE, 8, 0, false},
};
// member_capture_id is a signed TYPE_INT and keeps 4 bytes in the narrow form; the other columns
// ending in "_id" are unsigned and shrink to 2.
constexpr SystemColumn kCaptureOrders[] = {
    {"order_row_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"block_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"estimate_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"member_capture_id", TYPE_INT, 4, 0, false},
    {"parent_row_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"statement_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"member_name", TYPE_VARCHAR, 128, 0, false},
    {"index_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"join_method", TYPE_SMALLINT, 2, 0, false},
};

// Takes the column array by reference so that N is deduced from it. The recorded column count
// therefore follows the array when a column is added or removed. The layout keeps a pointer to the
// array, so the array must outlive it; the constants above exist for the whole run.
template <size_t N>
constexpr SystemTableLayout layout(uint32_t id, const char* name, const SystemColumn (&columns)[N]) {
  return SystemTableLayout{id, name, columns, N};
}

// Searched from the front by systab_layout, so the order does not matter to lookups, but an id
// listed twice would yield its first entry. A new system table needs an entry here and one in
// kKeyCounts: without the first it has no layout, and without the second its key count reads as 0.
constexpr SystemTableLayout kLayouts[] = {
    layout(SYSTAB_TABLES, "systab_tables", kTables),
    layout(SYSTAB_COLUMNS, "systab_columns", kColumns),
    layout(SYSTAB_INDEXES, "systab_indexes", kIndexes),
    layout(SYSTAB_INDEX_COLUMNS, "systab_index_columns", kIndexColumns),
    layout(SYSTAB_FOREIGN_KEYS, "systab_foreign_keys", kForeignKeys),
    layout(SYSTAB_FK_COLUMNS, "systab_fk_columns", kFkColumns),
    layout(SYSTAB_FILES, "systab_files", kFiles),
    layout(SYSTAB_TRIGGERS, "systab_triggers", kTriggers),
    layout(SYSTAB_COLUMN_SETS, "systab_column_sets", kColumnSets),
    layout(SYSTAB_COLUMN_SET_MEMBERS, "systab_column_set_members", kColumnSetMembers),
    layout(SYSTAB_OBJECT_VALUES, "systab_object_values", kObjectValues),
    layout(SYSTAB_FILE_EXTRA, "systab_file_extra", kFileExtra),
    layout(SYSTAB_DB_PROPERTIES, "systab_db_properties", kDbProperties),
    layout(SYSTAB_TABLE_EXTRA, "systab_table_extra", kTableExtra),
    layout(SYSTAB_COLUMN_EXTRA, "systab_column_extra", kColumnExtra),
    layout(SYSTAB_INDEX_EXTRA, "systab_index_extra", kIndexExtra),
    layout(SYSTAB_CATALOG_OBJECTS, "systab_catalog_objects", kCatalogObjects),
    layout(SYSTAB_CATALOG_OBJECT_ROWS, "systab_catalog_object_rows", kCatalogObjectRows),
    layout(SYSTAB_NAMED_ID_TEXTS, "systab_named_id_texts", kNamedIdTexts),
    layout(SYSTAB_COLUMN_LINKS, "systab_column_links", kColumnLinks),
    layout(SYSTAB_NAMED_IDS, "systab_named_ids", kNamedIds),
    layout(SYSTAB_COLUMN_STATS, "systab_column_stats", kColumnStats),
    layout(SYSTAB_DISK_COST_MODEL, "systab_disk_cost_model", kDiskCostModel),
    layout(SYSTAB_USERS, "systab_users", kUsers),
    layout(SYSTAB_TABLE_GRANTS, "systab_table_grants", kTableGrants),
    layout(SYSTAB_COLUMN_GRANTS, "systab_column_grants", kColumnGrants),
    layout(SYSTAB_GROUP_MEMBERS, "systab_group_members", kGroupMembers),
    layout(SYSTAB_PROCEDURE_GRANTS, "systab_procedure_grants", kProcedureGrants),
    layout(SYSTAB_LOGIN_MAPPINGS, "systab_login_mappings", kLoginMappings),
    layout(SYSTAB_OPTION_SETTINGS, "systab_option_settings", kOptionSettings),
    layout(SYSTAB_PROCEDURES, "systab_procedures", kProcedures),
    layout(SYSTAB_PROCEDURE_PARAMS, "systab_procedure_params", kProcedureParams),
    layout(SYSTAB_USER_TYPES, "systab_user_types", kUserTypes),
    layout(SYSTAB_JAVA_ARCHIVES, "systab_java_archives", kJavaArchives),
    layout(SYSTAB_JAVA_CLASSES, "systab_java_classes", kJavaClasses),
    layout(SYSTAB_JAVA_RESOURCES, "systab_java_resources", kJavaResources),
    layout(SYSTAB_SHARE_DEFINITIONS, "systab_share_definitions", kShareDefinitions),
    layout(SYSTAB_LINK_USERS, "systab_link_users", kLinkUsers),
    layout(SYSTAB_SHARE_ASSIGNMENTS, "systab_share_assignments", kShareAssignments),
    layout(SYSTAB_USER_MESSAGES, "systab_user_messages", kUserMessages),
    layout(SYSTAB_LINK_OPTION_VALUES, "systab_link_option_values", kLinkOptionValues),
    layout(SYSTAB_EVENTS, "systab_events", kEvents),
    layout(SYSTAB_EVENT_SCHEDULES, "systab_event_schedules", kEventSchedules),
    layout(SYSTAB_COLLATIONS, "systab_collations", kCollations),
    layout(SYSTAB_COLLATION_TEXTS, "systab_collation_texts", kCollationTexts),
    layout(SYSTAB_CAPTURE_STATEMENTS, "systab_capture_statements", kCaptureStatements),
    layout(SYSTAB_CAPTURE_VALUES, "systab_capture_values", kCaptureValues),
    layout(SYSTAB_CAPTURE_BLOCKS, "systab_capture_blocks", kCaptureBlocks),
    layout(SYSTAB_CAPTURE_ESTIMATES, "systab_capture_estimates", kCaptureEstimates),
    layout(SYSTAB_CAPTURE_BLOCK_TABLES, "systab_capture_block_tables", kCaptureBlockTables),
    layout(SYSTAB_CAPTURE_ORDERS, "systab_capture_orders", kCaptureOrders),
};

// Leading key columns of each stored system table.
struct KeyCount {
  // Matches the table_id of an entry in kLayouts.
  uint32_t table_id;
  // Counts columns from the start of the layout, so key columns must stay in front and in key
  // order. Putting a column before them would silently change which ones form the key.
  uint32_t count;
};
// The counts hold for narrow and wide catalogs alike, because no column within these leading
// ranges is gated or wide-only. For SYSTAB_FK_COLUMNS, 3 means foreign_table_id, foreign_key_id
// and foreign_column_id, leaving primary_column_id outside the key.
constexpr KeyCount kKeyCounts[] = {{SYSTAB_TABLES, 1},       {SYSTAB_COLUMNS, 2},         {SYSTAB_INDEXES, 2},
                                   {SYSTAB_INDEX_COLUMNS, 3}, {SYSTAB_FOREIGN_KEYS, 2},    {SYSTAB_FK_COLUMNS, 3},
                                   {SYSTAB_FILES, 1},         {SYSTAB_TRIGGERS, 1},        {SYSTAB_COLUMN_SETS, 1},
                                   {SYSTAB_COLUMN_SET_MEMBERS, 3}, {SYSTAB_OBJECT_VALUES, 3},
                                   {SYSTAB_FILE_EXTRA, 1},    {SYSTAB_TABLE_EXTRA, 1},     {SYSTAB_CATALOG_OBJECTS, 1},
                                   {SYSTAB_CATALOG_OBJECT_ROWS, 2}, {SYSTAB_NAMED_ID_TEXTS, 2}, {SYSTAB_NAMED_IDS, 2},
                                   {SYSTAB_COLUMN_EXTRA, 2},  {SYSTAB_INDEX_EXTRA, 2},   {SYSTAB_COLUMN_LINKS, 3},
                                   {SYSTAB_DB_PROPERTIES, 1}, {SYSTAB_COLUMN_STATS, 2},
                                   {SYSTAB_DISK_COST_MODEL, 3},
                                   {SYSTAB_USERS, 1},         {SYSTAB_TABLE_GRANTS, 3},    {SYSTAB_COLUMN_GRANTS, 5},
                                   {SYSTAB_GROUP_MEMBERS, 2}, {SYSTAB_PROCEDURE_GRANTS, 2}, {SYSTAB_LOGIN_MAPPINGS, 1},
                                   {SYSTAB_OPTION_SETTINGS, 2}, {SYSTAB_PROCEDURES, 1}, {SYSTAB_PROCEDURE_PARAMS, 2},
                                   {SYSTAB_USER_TYPES, 1}, {SYSTAB_JAVA_ARCHIVES, 1}, {SYSTAB_JAVA_CLASSES, 1},
                                   {SYSTAB_JAVA_RESOURCES, 1},
                                   {SYSTAB_SHARE_DEFINITIONS, 1}, {SYSTAB_LINK_USERS, 1}, {SYSTAB_SHARE_ASSIGNMENTS, 2},
                                   {SYSTAB_USER_MESSAGES, 1}, {SYSTAB_LINK_OPTION_VALUES, 2},
                                   {SYSTAB_EVENTS, 1}, {SYSTAB_EVENT_SCHEDULES, 2},
                                   {SYSTAB_COLLATIONS, 1}, {SYSTAB_COLLATION_TEXTS, 1},
                                   {SYSTAB_CAPTURE_STATEMENTS, 1}, {SYSTAB_CAPTURE_VALUES, 2},
                                   {SYSTAB_CAPTURE_BLOCKS, 1}, {SYSTAB_CAPTURE_ESTIMATES, 1},
                                   {SYSTAB_CAPTURE_BLOCK_TABLES, 1}, {SYSTAB_CAPTURE_ORDERS, 1}};

// The null name ends the list, which cat_builtin_table_id relies on because it has no count. Names
// must be in lower case, since the lookup folds only the caller's text. SYSTAB_COLUMN_SET_TARGETS
// is not among the constants used in kLayouts, so a name found here need not have a layout.
constexpr BuiltinTableId kBuiltinIds[] = {
    {"systab_procedures", SYSTAB_PROCEDURES},
    {"systab_column_stats", SYSTAB_COLUMN_STATS},
    {"systab_column_set_targets", SYSTAB_COLUMN_SET_TARGETS},
    {nullptr, -1},
};

// Exact comparison of a counted text with a zero-terminated constant; case and trailing blanks
// matter. text may be null and need not be terminated, but fixed must be a real string because its
// length is taken first.
bool text_is(const char* text, size_t length, const char* fixed) {
  size_t n = std::strlen(fixed);
  // The lengths must agree before memcmp runs, so it never reads beyond the caller's length. The
  // null test comes first for the same reason.
  return text != nullptr && length == n && std::memcmp(text, fixed, n) == 0;
}

}  // namespace

// Finds a table's layout by scanning kLayouts, or gives null for an id that has none; callers must
// check. The result points into constant data, so it stays valid and is never freed.
const SystemTableLayout* systab_layout(uint32_t table_id) {
  for (const SystemTableLayout& l : kLayouts) {
    // The loop variable is a reference, so this is the address of the array element. Iterating by
    // value would return the address of a local copy that is gone on return.
    if (l.table_id == table_id) return &l;
  }
  return nullptr;
}

// Gives the zero-based cell of a column in a stored row of the given format, or -1 when the table
// or name is unknown or the format lacks the column. It walks the layout and counts the cells in
// front of the name. For table_name in SYSTAB_TABLES, capabilities 0 give 7 and 0x2 gives 11,
// because the four overflow and page count columns exist only in the wide form. The name must
// match exactly, including case.
int systab_column_position(uint32_t table_id, const char* name, uint32_t capabilities) {
  const SystemTableLayout* l = systab_layout(table_id);
  if (l == nullptr) return -1;
  // Either of the bits 0x2 and 0x8 is enough for the wide form. The same mask is used in
  // systab_column_present and systab_column_type; the three must agree, or positions and types
  // would describe different formats.
  bool wide = (capabilities & 0xA) != 0;
  int position = 0;
  for (size_t i = 0; i < l->column_count; ++i) {
    const SystemColumn& c = l->columns[i];
    // Same condition as systab_column_present. A change to one has to be made in the other, or a
    // column could be reported present and yet have no position.
    bool present = (!c.wide_only || wide) && (c.since_capability == 0 || (capabilities & c.since_capability) != 0);
    // The answer is taken before the counter moves, so position is the number of cells ahead of
    // this column. A known but absent column ends the search with -1.
    if (std::strcmp(c.name, name) == 0) return present ? position : -1;
    // An absent column gives up its cell only if it is marked as inserted; otherwise its place
    // stays reserved. With capabilities 0x4, storage_class is absent but still counted at 16, so
    // index_default is at 17, just as with 0x5. Counting only present columns would misplace
    // everything behind such a gap.
    if (present || !c.inserted) ++position;
  }
  return -1;
}

// Gives the number of leading key columns, or 0 for an id not in kKeyCounts. Passing that 0 to
// cat_system_column_row would mark no column as key and all as nullable.
uint32_t systab_key_column_count(uint32_t table_id) {
  for (const KeyCount& k : kKeyCounts) {
    if (k.table_id == table_id) return k.count;
  }
  return 0;
}

// Makes the list available outside the unnamed namespace. No length goes with it, so users must
// stop at the entry whose name is null.
const BuiltinTableId* BUILTIN_TABLE_IDS = kBuiltinIds;

// A column must pass both tests: the wide form if it is wide-only, and its capability bit if it
// has one. A gate of 0 means no capability is needed. This says nothing about reserved cells;
// those are the concern of systab_column_position.
bool systab_column_present(const SystemColumn& c, uint32_t capabilities) {
  const bool wide = (capabilities & 0xA) != 0;
  return (!c.wide_only || wide) && (c.since_capability == 0 || (capabilities & c.since_capability) != 0);
}

// Gives the type a column has in the stored format. Narrow catalogs keep 16-bit ids, so an
// unsigned 4-byte column whose name ends in "_id" becomes an unsigned smallint there. table_id
// changes this way; creator does not because of its name, nor does domain_id because of its type.
// Renaming a column to or from that ending thus changes its narrow storage type.
TypeCode systab_column_type(const SystemColumn& c, uint32_t capabilities) {
  const bool wide = (capabilities & 0xA) != 0;
  const size_t n = std::strlen(c.name);
  // The length test keeps the pointer c.name + n - 3 inside the string for short names.
  const bool id_column = n > 3 && std::strcmp(c.name + n - 3, "_id") == 0;
  if (!wide && id_column && c.type == TYPE_UNSIGNED_INT) return TYPE_UNSIGNED_SMALLINT;
  return c.type;
}

// Builds the SYSTAB_COLUMNS row that describes one column of a system table. index is the place in
// the full layout, not the cell position, and key_count is how many leading columns to mark as
// key. Returns false, leaving row untouched, when the table has no layout, the index is past its
// end or the format lacks the column. For example, index 7 of SYSTAB_TABLES fails with
// capabilities 0 and succeeds with 0x2, so a caller going through the indexes must skip failures
// and not stop at the first.
bool cat_system_column_row(uint32_t table_id, uint32_t index, uint32_t capabilities, uint32_t key_count,
                           CatalogRow* row) {
  const SystemTableLayout* l = systab_layout(table_id);
  if (l == nullptr || index >= l->column_count) return false;
  const SystemColumn& c = l->columns[index];
  if (!systab_column_present(c, capabilities)) return false;
  const TypeCode type = systab_column_type(c, capabilities);
  const bool key = index < key_count;
  // Positions are those of SYSTAB_COLUMNS itself, not of the table being described. The lookup can
  // give -1, which the casts below would turn into a huge index; this cannot happen for the names
  // used here because none of them is gated. Check for -1 before adding a gated one such as
  // max_identity.
  auto at = [capabilities](const char* name) { return systab_column_position(SYSTAB_COLUMNS, name, capabilities); };
  *row = CatalogRow{};
  // Cells 0 and 1 are written by number because table_id and column_id lead SYSTAB_COLUMNS in
  // every format.
  row->set_number(0, table_id);
  // Column ids start at 1 and follow the full layout, so they do not depend on the capabilities.
  // table_name of SYSTAB_TABLES, at index 11, has id 12 even where its cell position is 7.
  row->set_number(1, index + 1);
  row->set_text(static_cast<uint32_t>(at("primary_key")), key ? "Y" : "N");
  // Records the type after narrowing, so that it matches what the format stores.
  row->set_number(static_cast<uint32_t>(at("domain_id")), type);
  // Key columns are marked as not nullable; every other column is marked nullable, whatever its
  // use.
  row->set_text(static_cast<uint32_t>(at("nulls")), key ? "N" : "Y");
  const bool text = type == TYPE_VARCHAR || type == TYPE_FIXCHAR || type == TYPE_LONG_VARCHAR;
  // The layout gives the wide width, so a narrowed id needs 2 in place of its 4: table_id with
  // capabilities 0 is recorded as an unsigned smallint of width 2. Text columns keep their
  // declared width, which is 0 for long text.
  row->set_number(static_cast<uint32_t>(at("width")), text ? c.width : (type == TYPE_UNSIGNED_SMALLINT ? 2 : c.width));
  row->set_number(static_cast<uint32_t>(at("scale")), 0);
  row->set_text(static_cast<uint32_t>(at("column_name")), c.name);
  // Every cell of the row is present (NULL where not set), as a stored row reads back.
  const SystemTableLayout* columns = systab_layout(SYSTAB_COLUMNS);
  // Counts the cells a SYSTAB_COLUMNS row has in this format: 18 with bit 0x10 and 17 without.
  // Counting present columns gives the right length because the one gated column there is inserted
  // and leaves no reserved cell. A gated column that is not inserted would make this count fall
  // short of the last position plus one.
  uint32_t cells = 0;
  for (size_t i = 0; i < columns->column_count; ++i) {
    if (systab_column_present(columns->columns[i], capabilities)) ++cells;
  }
  // The last cell is remote_type, which is not set above, so putting NULL there overwrites nothing
  // while extending the row to its full length.
  if (cells > row->count) row->set_null(cells - 1);
  return true;
}

// Finds the id of a built-in table by name, ignoring the case of ASCII letters in the caller's
// text, or gives -1. The name is counted and need not be terminated. "SYSTAB_PROCEDURES" with
// length 17 matches; a null or empty name does not.
int32_t cat_builtin_table_id(const char* name, size_t length) {
  if (name == nullptr) return -1;
  for (const BuiltinTableId* b = BUILTIN_TABLE_IDS; b->name != nullptr; ++b) {
    // Equal lengths are required first, so the loop below can index both texts up to length
    // without running past either, and a mere prefix cannot match.
    if (std::strlen(b->name) != length) continue;
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) {
      char a = name[i];
      char c = b->name[i];
      // Folds only the caller's character and only A to Z, independent of the locale. An
      // upper-case letter in the built-in list would therefore never match.
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      same = a == c;
    }
    if (same) return b->table_id;
  }
  return -1;
}

// Turns a storage class text into its number: 1 local, 2 external, 3 remote. Anything else gives
// 6, including null, a different case or extra trailing blanks, so 6 means not recognised and is
// no error return.
int cat_storage_class_from_text(const char* text, size_t length) {
  if (text_is(text, length, CAT_STORAGE_TEXT_LOCAL)) return 1;
  if (text_is(text, length, CAT_STORAGE_TEXT_EXTERNAL)) return 2;
  if (text_is(text, length, CAT_STORAGE_TEXT_REMOTE)) return 3;
  return 6;
}

// Reverse of cat_storage_class_from_text for 1 to 3. Other values have no text and give null,
// including the 6 which that function returns for unknown text, so callers must test the result
// before using it as a string.
const char* cat_storage_class_text(int storage_class) {
  switch (storage_class) {
    case 1: return CAT_STORAGE_TEXT_LOCAL;
    case 2: return CAT_STORAGE_TEXT_EXTERNAL;
    case 3: return CAT_STORAGE_TEXT_REMOTE;
    default: return nullptr;
  }
}
