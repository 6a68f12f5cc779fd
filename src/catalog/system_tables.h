// The registry of system tables and of the fixed texts of the catalog format: system-table
// ids, the one rule that tells system tables from user tables, the column names and types
// of the dictionary's system tables, and the texts the dictionary compares catalog cells
// with (table types, storage classes, default kinds, index attribute texts).
//
// All code that asks "is this a system table?" uses table_id_is_system; the lock
// manager and the table page counts use it too, so that no user table is ever treated as a
// system table (unlocked, uncounted).
//
// Thread-safety: constants and read-only tables only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "txn/table_id_limits.h"
#include "values/table_cursor_services.h"  // SYSTAB_USER_TYPES, SYSTAB_JAVA_CLASSES
#include "values/type_codes.h"

// ---- Table ids ---------------------------------------------------------------------------

// System tables have ids 0..62 (ids 1..62 are part of the database format); user tables
// start at 63. This is the engine's single floor, the lock manager's first lockable id: a
// table id below it is a system table (and takes no locks).
inline constexpr uint32_t kFirstUserTableId = TABLE_ID_FIRST_LOCKABLE;
inline constexpr uint32_t SYSTAB_FIRST_USER_ID = kFirstUserTableId;

// A table id below the floor names a system table. Internal tables (-1 read as 0xFFFFFFFF,
// 1000) are not system tables.
inline constexpr bool table_id_is_system(uint32_t table_id) { return table_id < kFirstUserTableId; }

// System tables whose storage objects the database caches (ids 0..7).
inline constexpr uint32_t SYSTAB_CACHED_STORAGE_COUNT = 8;

inline constexpr uint32_t SYSTAB_TABLES = 1;
inline constexpr uint32_t SYSTAB_COLUMNS = 2;
inline constexpr uint32_t SYSTAB_INDEXES = 3;
inline constexpr uint32_t SYSTAB_INDEX_COLUMNS = 4;
inline constexpr uint32_t SYSTAB_FOREIGN_KEYS = 5;
inline constexpr uint32_t SYSTAB_FK_COLUMNS = 6;
inline constexpr uint32_t SYSTAB_FILES = 7;
inline constexpr uint32_t SYSTAB_PROCEDURES = 15;
inline constexpr uint32_t SYSTAB_TRIGGERS = 17;
inline constexpr uint32_t SYSTAB_COLUMN_SETS = 20;
inline constexpr uint32_t SYSTAB_COLUMN_SET_MEMBERS = 21;
inline constexpr uint32_t SYSTAB_DB_PROPERTIES = 37;  // one row: the database property record
inline constexpr uint32_t SYSTAB_FILE_EXTRA = 38;
inline constexpr uint32_t SYSTAB_TABLE_EXTRA = 39;
inline constexpr uint32_t SYSTAB_COLUMN_EXTRA = 40;
inline constexpr uint32_t SYSTAB_INDEX_EXTRA = 41;
inline constexpr uint32_t SYSTAB_CATALOG_OBJECTS = 42;      // the catalog object cache's rows
inline constexpr uint32_t SYSTAB_CATALOG_OBJECT_ROWS = 43;  // (table id, object id) values
inline constexpr uint32_t SYSTAB_COLUMN_LINKS = 44;
inline constexpr uint32_t SYSTAB_NAMED_ID_TEXTS = 45;
inline constexpr uint32_t SYSTAB_NAMED_IDS = 46;
inline constexpr uint32_t SYSTAB_COLUMN_SET_TARGETS = 49;  // column 2: a column-set number
// The columns of table 49's rows (the database's own definitions make the table; the
// catalog's synchronisation helpers of catalog_utils.h read and write them by position):
// 0 the row id (cat_max_id_49); 1 the entry's kind text; 2 the column set (entry) it serves;
// 3 the sent position (a zero-padded decimal text, or a value); 4 an optional second key
// text; 5 left to the definitions; 6, 13 and 14 state texts; 7 and 12 NULL until set; 8 the
// confirmed position and 9 the resend position (texts as column 3); 10, 11, 15 and 16
// counters.
inline constexpr uint32_t SYNC_COL_ID = 0;
inline constexpr uint32_t SYNC_COL_KIND = 1;
inline constexpr uint32_t SYNC_COL_ENTRY = 2;
inline constexpr uint32_t SYNC_COL_SENT = 3;
inline constexpr uint32_t SYNC_COL_KEY_TEXT = 4;
inline constexpr uint32_t SYNC_COL_STATE_TEXTS[3] = {6, 13, 14};
inline constexpr uint32_t SYNC_COL_NULLS[2] = {7, 12};
inline constexpr uint32_t SYNC_COL_CONFIRMED = 8;
inline constexpr uint32_t SYNC_COL_RESEND = 9;
inline constexpr uint32_t SYNC_COL_COUNTERS[4] = {10, 11, 15, 16};
// The kind text of an entry that keeps its table's changes for others: such a table may
// not change freely (cat_table_sync_free). The state text of a new row (cat_init_sync_row).
inline constexpr const char* CAT_SYNC_KIND_PUBLISHED = "published";
inline constexpr const char* CAT_SYNC_STATE_NEW = "new";
// The keyword texts of cat_sync_setting, for keywords 1 to 4 in order (compared without
// letter case): a setting of the log writer, the sent position given, the sent position
// set to the log's durable position, the confirmed position given.
inline constexpr const char* const CAT_SYNC_KEYWORDS[4] = {"log_setting", "sent_position", "sent_position_now",
                                                          "confirmed_position"};
// Positions are written as decimal texts of this many digits, zero-padded.
inline constexpr int CAT_SYNC_POSITION_DIGITS = 20;
// Optimizer capture (optimizer/optimizer_capture.h): statements, their values, query blocks,
// block estimates, block tables and the join orders the search reported. Column 0 of each is
// its row number (table 54: the statement's), numbered from 1 by the capture writers.
inline constexpr uint32_t SYSTAB_CAPTURE_STATEMENTS = 53;
inline constexpr uint32_t SYSTAB_CAPTURE_VALUES = 54;
inline constexpr uint32_t SYSTAB_CAPTURE_BLOCKS = 55;
inline constexpr uint32_t SYSTAB_CAPTURE_ESTIMATES = 56;
inline constexpr uint32_t SYSTAB_CAPTURE_BLOCK_TABLES = 57;
inline constexpr uint32_t SYSTAB_CAPTURE_ORDERS = 58;
inline constexpr uint32_t SYSTAB_COLUMN_STATS = 59;
inline constexpr uint32_t SYSTAB_DISK_COST_MODEL = 60;  // per-file disk transfer-time models
inline constexpr uint32_t SYSTAB_OBJECT_VALUES = 62;
// Users, grants and login mappings (statements/README.md describes their letters).
inline constexpr uint32_t SYSTAB_USERS = 9;            // one row per user or group
inline constexpr uint32_t SYSTAB_TABLE_GRANTS = 10;    // (table, grantee, grantor) privileges
inline constexpr uint32_t SYSTAB_COLUMN_GRANTS = 11;   // (table, column, grantee, grantor, privilege)
inline constexpr uint32_t SYSTAB_GROUP_MEMBERS = 13;   // (group, member)
inline constexpr uint32_t SYSTAB_PROCEDURE_GRANTS = 18;  // (procedure, user): EXECUTE
inline constexpr uint32_t SYSTAB_LOGIN_MAPPINGS = 30;  // (login name, user id)
// Option settings (user id, option name, setting text; user 2 is PUBLIC) and the parameters
// of stored procedures (procedure id, parameter number, ...): catalog/option_settings.h,
// catalog/procedure_cache.h.
inline constexpr uint32_t SYSTAB_OPTION_SETTINGS = 12;
inline constexpr uint32_t SYSTAB_PROCEDURE_PARAMS = 16;
// User types and installed Java classes (catalog/java_catalog_rows.h; the README gives the
// columns): 25 user types (SYSTAB_USER_TYPES, values/table_cursor_services.h), 31 Java
// archives, 32 Java classes with their versions (SYSTAB_JAVA_CLASSES, same header), 33 the
// resources of archives and the stored contents of classes.
inline constexpr uint32_t SYSTAB_JAVA_ARCHIVES = 31;
inline constexpr uint32_t SYSTAB_JAVA_RESOURCES = 33;
// The one-letter texts of a class row's usable-as-a-type column.
inline constexpr const char* JCAT_USABLE_TEXT = "Y";
inline constexpr const char* JCAT_NOT_USABLE_TEXT = "N";
// Rows removed with the objects and users that own them (catalog/catalog_object_rows.h,
// catalog/user_drop.h): share definitions and their assignments to link users, the link
// users and their option values, user messages, events and their schedules.
// src/catalog/README.md gives their columns.
inline constexpr uint32_t SYSTAB_SHARE_DEFINITIONS = 19;   // (share id, owner, name, remarks, kind text)
inline constexpr uint32_t SYSTAB_LINK_USERS = 22;          // (user id, link kind letter, address, state)
inline constexpr uint32_t SYSTAB_SHARE_ASSIGNMENTS = 23;   // (share id, user id, selector, positions)
inline constexpr uint32_t SYSTAB_USER_MESSAGES = 24;       // (message number, creator, text, language)
// User types (25, SYSTAB_USER_TYPES of values/table_cursor_services.h) are removed here by
// name and id; their layout is registered with the Java classes' tables.
inline constexpr uint32_t SYSTAB_LINK_OPTION_VALUES = 48;  // (option id, user id, value)
inline constexpr uint32_t SYSTAB_EVENTS = 51;              // (event id, creator, name, ...)
inline constexpr uint32_t SYSTAB_EVENT_SCHEDULES = 52;     // (event id, schedule name, ...)
// The kind text of a share definition (column share_kind, databases of format 41 and later
// outside 1000..1006) for kinds 0, 1 and 2; their first letters differ, so a reader of the
// letter alone tells them apart.
inline constexpr const char* CAT_SHARE_KIND_TEXTS[3] = {"plain", "keyed", "snapshot"};
// Collations: table 14 by id (id, label, name, definition image bytes in a long text) and table
// 34 by label (label, id, then four descriptive texts); catalog/database_collation.h reads
// them. The label of the default collation (collation id 0), and the label whose choice
// stores the id negated (the case-table variant switch of formats below 9).
inline constexpr uint32_t SYSTAB_COLLATIONS = 14;
inline constexpr uint32_t SYSTAB_COLLATION_TEXTS = 34;
inline constexpr const char* CAT_DEFAULT_COLLATION_LABEL = "default";
inline constexpr const char* CAT_VARIANT_COLLATION_LABEL = "default case variant";
inline constexpr uint32_t CAT_COLLATION_LABEL_MAX = 30;
// The database's internal table (made when the database opens).
inline constexpr uint32_t INTERNAL_TABLE_ID = 1000;

// ---- Column layouts of the dictionary's system tables ------------------------------------

// One column of a system table as the registry names it. `since_capability` is the
// capability bit whose presence gives the column a meaning (0: always); `wide_only` columns
// exist only in databases with 32-bit catalog ids. A column marked `inserted` is left out
// of rows that lack it and the columns after it move up; the others keep their positions
// (trailing columns a format lacks are simply not there). Type codes are the value layer's
// (values/type_codes.h); the names are those the SQL front end spells for the catalog.
struct SystemColumn {
  const char* name;
  TypeCode type;
  uint16_t width;
  uint32_t since_capability;
  bool wide_only;
  bool inserted = false;
};

struct SystemTableLayout {
  uint32_t table_id;
  const char* name;
  const SystemColumn* columns;
  size_t column_count;
};

// The layouts of the stored system tables (SYSTAB_STORED_IDS) in the widest form
// (32-bit ids, every capability); nullptr for other ids. These are also the bootstrap
// descriptions of the system tables: a new database's SYSTAB_COLUMNS rows for them are
// written from these lists, and the definitions built at open from them must equal the
// definitions read back from those rows.
const SystemTableLayout* systab_layout(uint32_t table_id);
// The stored system tables in the order a new database makes them.
inline constexpr uint32_t SYSTAB_STORED_IDS[] = {SYSTAB_TABLES,       SYSTAB_COLUMNS,      SYSTAB_INDEXES,
                                                 SYSTAB_INDEX_COLUMNS, SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS,
                                                 SYSTAB_FILES,        SYSTAB_TRIGGERS,     SYSTAB_COLUMN_SETS,
                                                 SYSTAB_COLUMN_SET_MEMBERS, SYSTAB_OBJECT_VALUES,
                                                 SYSTAB_FILE_EXTRA,   SYSTAB_TABLE_EXTRA,  SYSTAB_CATALOG_OBJECTS,
                                                 SYSTAB_CATALOG_OBJECT_ROWS, SYSTAB_NAMED_ID_TEXTS, SYSTAB_NAMED_IDS,
                                                 SYSTAB_COLUMN_EXTRA, SYSTAB_COLUMN_LINKS, SYSTAB_DB_PROPERTIES,
                                                 SYSTAB_COLUMN_STATS, SYSTAB_DISK_COST_MODEL,
                                                 SYSTAB_USERS,        SYSTAB_TABLE_GRANTS, SYSTAB_COLUMN_GRANTS,
                                                 SYSTAB_GROUP_MEMBERS, SYSTAB_PROCEDURE_GRANTS, SYSTAB_LOGIN_MAPPINGS,
                                                 SYSTAB_OPTION_SETTINGS, SYSTAB_PROCEDURES, SYSTAB_PROCEDURE_PARAMS,
                                                 SYSTAB_USER_TYPES, SYSTAB_JAVA_ARCHIVES, SYSTAB_JAVA_CLASSES,
                                                 SYSTAB_JAVA_RESOURCES,
                                                 SYSTAB_SHARE_DEFINITIONS, SYSTAB_LINK_USERS, SYSTAB_SHARE_ASSIGNMENTS,
                                                 SYSTAB_USER_MESSAGES, SYSTAB_LINK_OPTION_VALUES,
                                                 SYSTAB_EVENTS, SYSTAB_EVENT_SCHEDULES,
                                                 SYSTAB_COLLATIONS, SYSTAB_COLLATION_TEXTS,
                                                 SYSTAB_CAPTURE_STATEMENTS, SYSTAB_CAPTURE_VALUES, SYSTAB_CAPTURE_BLOCKS,
                                                 SYSTAB_CAPTURE_ESTIMATES, SYSTAB_CAPTURE_BLOCK_TABLES, SYSTAB_CAPTURE_ORDERS,
                                                 SYSTAB_INDEX_EXTRA};
inline constexpr size_t SYSTAB_STORED_COUNT = sizeof(SYSTAB_STORED_IDS) / sizeof(SYSTAB_STORED_IDS[0]);
struct CatalogRow;
// Whether a registry column exists in the rows of a database with the capability set, and
// its type there (ids are 16-bit without 32-bit ids).
bool systab_column_present(const SystemColumn& column, uint32_t capabilities);
TypeCode systab_column_type(const SystemColumn& column, uint32_t capabilities);
// The bootstrap description of column `index` of a system table as its SYSTAB_COLUMNS row
// in the layout of the capability set (the first `key_count` columns are key columns, not
// nullable; the others nullable); false when the column is not in that layout.
bool cat_system_column_row(uint32_t table_id, uint32_t index, uint32_t capabilities, uint32_t key_count,
                           CatalogRow* row);
// The number of leading key columns of a stored system table (marked 'Y' in their
// SYSTAB_COLUMNS rows); 0 for other ids.
uint32_t systab_key_column_count(uint32_t table_id);
// The position of a named column in the rows of a database with the given capability set
// (32-bit ids with bit 0x2 or 0x8); -1 when the table or the column is unknown or the rows
// lack it.
int systab_column_position(uint32_t table_id, const char* name, uint32_t capabilities);

// ---- Fixed texts of the catalog format ---------------------------------------------------

// Table type texts of a SYSTAB_TABLES row (cat_table_from_tables_row).
inline constexpr const char* CAT_TYPE_TEXT_BASE = "BASE";          // any other text: kind 1
inline constexpr const char* CAT_TYPE_TEXT_GLOBAL_TEMP = "GBL TEMP";  // 8 characters: kind 3
inline constexpr const char* CAT_TYPE_TEXT_LOCAL_TEMP = "LCL TEMP";   // 8 characters: kind 4
inline constexpr const char* CAT_TYPE_TEXT_VIEW = "VIEW";             // 4 characters: kind 2
inline constexpr const char* CAT_TYPE_TEXT_OTHER = "OTH";             // 3 characters: kind 5

// Storage-class texts (cat_storage_class_from_text / cat_storage_class_text).
inline constexpr const char* CAT_STORAGE_TEXT_LOCAL = "DB";     // class 1
inline constexpr const char* CAT_STORAGE_TEXT_EXTERNAL = "XS";  // class 2
inline constexpr const char* CAT_STORAGE_TEXT_REMOTE = "LINK";  // class 3

// The one-letter text of SYSTAB_TABLES position 11 (15) that sets table flag 0x2000.
inline constexpr const char* CAT_FLAG_LETTER_TEXT = "Y";
// The name of the internal table 1000 and the prefix of unnamed provider columns.
inline constexpr const char* CAT_INTERNAL_TABLE_NAME = "rowan_internal_table";
inline constexpr const char* CAT_PROVIDER_COLUMN_PREFIX = "column_";

// The six default keyword texts of column defaults, in the order col_parse_default_kind
// tests them. They are the texts the SQL front end prints for the default nodes (kinds 108,
// 109, 113, 114, 115 and 116) from its keyword table (a test compares them). The second is
// exactly 20 characters and may be followed by "(<partition size>)".
inline constexpr const char* const CAT_DEFAULT_KEYWORDS[6] = {
    "autoincrement", "global autoincrement", "timestamp", "utc timestamp", "last user",
    "row handler"};
inline constexpr size_t CAT_GLOBAL_AUTONUMBER_PREFIX = 20;

// Index attribute texts of SYSTAB_INDEXES positions 8 (code A, eleven texts, the first
// the local storage-class text) and 9 (code B, four texts, the second and third the
// local and external storage-class texts).
inline constexpr const char* const CAT_INDEX_ATTR_A_TEXTS[11] = {
    "DB", "BTREE", "TRIE", "HASH", "CLUSTER", "TEXT", "SPATIAL", "COMPRESS", "REVERSE",
    "ORDERED", "VIRTUAL"};
inline constexpr const char* const CAT_INDEX_ATTR_B_TEXTS[4] = {"NONE", "DB", "XS", "LINK"};

// The texts of a Boolean catalog cell (tcur_set_column_bool_text); only the first letter is
// tested (tcur_column_is_t: 'T').
inline constexpr const char* CAT_BOOL_TRUE_TEXT = "TRUE";
inline constexpr const char* CAT_BOOL_FALSE_TEXT = "FALSE";
// The names of table 2's two placeholder key columns while the system tables load.
inline constexpr const char* CAT_PLACEHOLDER_COLUMN_NAMES[2] = {"bootstrap_table_id", "bootstrap_column_id"};
// A table created by user 0 under this name (while the id counter is above 62) raises the
// database's format version (the newest system table's name).
inline constexpr const char* CAT_NEWEST_SYSTEM_TABLE_NAME = "systab_object_values";

// The object-value name under which a table's values are kept (SYSTAB_OBJECT_VALUES
// column 0; the table id and the value kind are the two numbers).
inline constexpr const char* CAT_OBJVAL_TABLE_NAME = "table";

// Names that user 0's tables take fixed ids for (the system tables a catalog upgrade
// script creates); -1: the name has no fixed id. Ended by a null name.
struct BuiltinTableId {
  const char* name;
  int32_t table_id;
};
extern const BuiltinTableId* BUILTIN_TABLE_IDS;
// The fixed id of a name (compared without letter case), or -1.
int32_t cat_builtin_table_id(const char* name, size_t length);

// Storage class from a storage-class text (1, 2, 3, else 6) and the text of a class
// (nullptr for classes without one).
int cat_storage_class_from_text(const char* text, size_t length);
const char* cat_storage_class_text(int storage_class);

// The opening of a table check text that names its constraints (table_checks.h): an SQL
// comment, so that the text stays one condition for every reader of the whole text.
inline constexpr const char* CAT_CHECK_NAMES_OPENING = "/*check names";

// Fixed texts of the catalog interface objects' rows (catalog_interface.h).
// SYSTAB_FILE_EXTRA column 4: codes 1, 2 and 3 (any other text reads as code 0; code 0 is
// written as NULL).
inline constexpr const char* const CAT_FILE_EXTRA_CODE_TEXTS[3] = {"PRIMARY", "MIRROR", "ARCHIVE"};
// The text a named-id text row takes when its object holds none.
inline constexpr const char* CAT_NAMED_TEXT_DEFAULT = "";
// The one-letter text of a set flag (table 42 column 4); a clear flag writes the other.
inline constexpr const char* CAT_OBJECT_FLAG_SET_TEXT = "Y";
inline constexpr const char* CAT_OBJECT_FLAG_CLEAR_TEXT = "N";
// SYSTAB_COLUMN_LINKS column 9: link kinds 1, 2 and 3 (any other text reads as 0); a kind
// outside 1..3 is written as the fourth text.
inline constexpr const char* const CAT_LINK_KIND_TEXTS[3] = {"INCLUDE", "MAP", "AS"};
inline constexpr const char* CAT_LINK_KIND_OTHER_TEXT = "OTHER";

// The letters of the users' and grants' letter columns (SYSTAB_USERS columns 3 to 8,
// SYSTAB_TABLE_GRANTS columns 4 to 10, SYSTAB_COLUMN_GRANTS column 5): no, yes, and yes
// with the right to grant it on. Each is read in either letter case; written upper case.
inline constexpr char CAT_LETTER_NO = 'N';
inline constexpr char CAT_LETTER_YES = 'Y';
inline constexpr char CAT_LETTER_GRANT = 'G';
// The letter of a cell as a code: 0 no (or NULL, or any other text), 1 yes, 2 grantable.
inline int cat_letter_code(char letter) {
  if (letter == CAT_LETTER_YES || letter == CAT_LETTER_YES + 32) return 1;
  if (letter == CAT_LETTER_GRANT || letter == CAT_LETTER_GRANT + 32) return 2;
  return 0;
}

// ---- Texts and letters of the definition statements --------------------------------------
// (statements/table_rows.h and catalog/catalog_create.h write them; the loaders above read
// them: column_def.cpp the computed letter, index_def.cpp the order and uniqueness letters.)
// SYSTAB_COLUMNS nulls: a column row that leaves nullability to the catalog (no NULL or
// NOT NULL and no domain rule); the catalog resolves it when the column is added (a
// primary-key column NOT NULL, any other NULL). Rows never keep it.
inline constexpr char CAT_LETTER_UNSPECIFIED = 'U';
// SYSTAB_INDEX_COLUMNS order: ascending, descending.
inline constexpr char CAT_LETTER_ASC = 'A';
inline constexpr char CAT_LETTER_DESC = 'D';
// SYSTAB_COLUMNS column_type (format 37 and later): computed, ordinary.
inline constexpr char CAT_LETTER_COMPUTED = 'C';
inline constexpr char CAT_LETTER_ORDINARY = 'R';
// SYSTAB_COLUMNS primary_key of a key column of the second constraint form.
inline constexpr char CAT_LETTER_KEY_SECOND_FORM = 'M';
// The texts the column changes write (catalog/table_columns_upkeep.h): primary_key and
// nulls 'Y' and 'N' (CAT_LETTER_YES / CAT_LETTER_NO), and primary_key 'M'. A change row's
// nulls letter 'U' (CAT_LETTER_UNSPECIFIED) keeps the column's nullability; it is never
// written. The same letters the loader reads (column_def.cpp) and the SQL front end prints.
inline constexpr const char* CAT_COLUMN_YES_TEXT = "Y";
inline constexpr const char* CAT_COLUMN_NO_TEXT = "N";
inline constexpr const char* CAT_COLUMN_KEY_SECOND_FORM_TEXT = "M";
// SYSTAB_INDEXES unique: unique index, ordinary index, UNIQUE constraint, second form.
inline constexpr char CAT_INDEX_UNIQUE = 'Y';
inline constexpr char CAT_INDEX_NOT_UNIQUE = 'N';
inline constexpr char CAT_INDEX_UNIQUE_CONSTRAINT = 'U';
inline constexpr char CAT_INDEX_SECOND_FORM = 'M';
// Foreign keys (catalog/index_maintenance.h). SYSTAB_FOREIGN_KEYS: the referenced key's id
// (32-bit id layout; the 16-bit layout names it by its root in column 3) and the option
// word. SYSTAB_TRIGGERS: a referential-action trigger of a primary table names the foreign
// key it serves by the foreign table (first_order) and the key id (second_order); a drop of
// the key deletes those rows while the database numbers trigger rows (next_ids.table_17).
inline constexpr uint32_t CAT_FK_REFERENCED_KEY_COLUMN = 8;
inline constexpr uint32_t CAT_FK_OPTION_WORD_COLUMN = 10;
inline constexpr uint32_t CAT_TRIGGER_FK_TABLE_COLUMN = 5;
inline constexpr uint32_t CAT_TRIGGER_FK_KEY_COLUMN = 6;
// A role name made for a foreign key without one: the base (the primary table's name unless
// the caller gives another) cut to 125 bytes at a character boundary, then nothing or a
// decimal number from 1; the first of 1000 tries that no key of the table has.
inline constexpr size_t CAT_ROLE_BASE_MAX_BYTES = 125;
inline constexpr uint32_t CAT_ROLE_NAME_TRIES = 1000;
// The name of a constraint's index: "<table><head><column>,<column>)", at most 127 characters.
inline constexpr const char* CAT_INDEX_NAME_HEAD = " (";
inline constexpr char CAT_INDEX_NAME_SEPARATOR = ',';
inline constexpr char CAT_INDEX_NAME_END = ')';
// The name of an unnamed result column of a table made from a query: ten characters, then
// the count of the unnamed columns before it (none for the first).
inline constexpr const char* CAT_DEFAULT_COLUMN_NAME = "expression";
