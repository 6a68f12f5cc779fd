// ColumnDef: the in-memory definition of one column of a table (the data dictionary's
// column list). Columns belong to their TableDef; its list holds the key columns first and,
// within each group, ascending column numbers, and that order is the order of values in a
// stored row (position = index in the list). The nullable columns of the list own the bits
// of a stored row's null bitmap.
//
// Columns are built from SYSTAB_COLUMNS rows (col_from_columns_row), from explicit
// attributes (cat_table_add_column) or copied for a cloned table (ColumnDef::copy,
// ColumnDef::copy_bare), and freed with their table (col_free_list).
//
// Thread-safety: a column changes only while its table's definition is built, replaced or
// changed under the database's exclusive section; readers hold a reference on the table.
// The auto-number maximum is changed by the row writers under the table's own lock.
#pragma once

#include <cstdint>

#include "catalog/column_stats_record.h"
#include "values/type_descriptor.h"

struct Database;
struct InternedName;
struct CatalogRow;
class TableDef;

// Column flags.
inline constexpr uint32_t COL_NULLABLE = 0x1;
inline constexpr uint32_t COL_KEY = 0x2;
inline constexpr uint32_t COL_KEY_LETTER_M = 0x4;
inline constexpr uint32_t COL_FIXED_SIZE = 0x8;
inline constexpr uint32_t COL_SOLE_UNIQUE_KEY = 0x10;
inline constexpr uint32_t COL_TRIGGER_COLUMN = 0x20;  // set by the trigger loader
inline constexpr uint32_t COL_AUTONUMBER = 0x40;
inline constexpr uint32_t COL_GLOBAL_AUTONUMBER = 0x80;
inline constexpr uint32_t COL_DEFAULT_KIND_3 = 0x100;
inline constexpr uint32_t COL_DEFAULT_KIND_4 = 0x200;
inline constexpr uint32_t COL_DEFAULT_KIND_5 = 0x400;
inline constexpr uint32_t COL_DEFAULT_KIND_6 = 0x800;
inline constexpr uint32_t COL_DEFAULT_KINDS = 0xFC0;
inline constexpr uint32_t COL_COMPUTED = 0x1000;
inline constexpr uint32_t COL_TEXTS_CARRIED = 0x2000;
inline constexpr uint32_t COL_BUILT = 0x4000;
inline constexpr uint32_t COL_SYNTHETIC = 0x8000;
// The column's check was offered to the precompiler (catalog/column_check.h); the record,
// when one was made, is `check_record`. (0x8000 was taken by COL_SYNTHETIC.)
inline constexpr uint32_t COL_CHECK_PRECOMPILED = 0x10000;

// Position of a column not numbered yet.
inline constexpr uint32_t COL_POSITION_NONE = 0xFFFF;

class ColumnDef {
 public:
  int64_t autonumber_max = 0;
  int64_t partition_size = 0;
  uint32_t extra_words[2] = {0, 0};
  void* extra_record = nullptr;  // storage class 2 (not loaded by this module)
  TableDef* table = nullptr;
  ColumnDef* next = nullptr;
  InternedName* name = nullptr;  // one reference
  TypeRef type{};
  uint32_t flags = 0;
  uint32_t column_number = 0;
  uint32_t position = COL_POSITION_NONE;
  char* default_text = nullptr;     // owned unless the table has TDEF_SHARED_STRINGS
  char* expression_text = nullptr;  // computed columns
  char* check_text = nullptr;
  ColumnStatsRecord stats;
  void* value_list = nullptr;  // catalog maintenance's list of values (not built here)
  uint8_t* check_record = nullptr;  // the precompiled check (col_precompile_check), or null
  char* remote_text = nullptr;
  int32_t remote_number = 0;

  ColumnDef() = default;
  ColumnDef(const ColumnDef&) = delete;
  ColumnDef& operator=(const ColumnDef&) = delete;
  virtual ~ColumnDef();

  // New columns for another TableDef: `copy` duplicates the default and expression texts
  // and keeps COL_COMPUTED and COL_TEXTS_CARRIED; `copy_bare` leaves them out.
  static ColumnDef* copy(const ColumnDef* source, TableDef* new_table);
  static ColumnDef* copy_bare(const ColumnDef* source, TableDef* new_table);

  // The column interface.
  uint32_t number() const { return column_number; }
  int16_t type_code() const { return type.descriptor == nullptr ? int16_t{0} : type.descriptor->type_code(); }
  bool accepts_null() const { return (flags & COL_NULLABLE) != 0; }
  bool is_key() const { return (flags & COL_KEY) != 0; }
  // For decimals the precision, otherwise the length the type derives from its parameter.
  uint32_t width() const;
  // Decimals only, else 0.
  uint32_t scale() const;
  const char* name_text() const;
  int16_t user_type_id() const { return type.user_type_id; }
  bool has_default_kind_6() const { return (flags & COL_DEFAULT_KIND_6) != 0; }
  uint32_t owning_table_id() const;
  // The table's counter saving test: the low byte is 64 or more exactly when an
  // auto-number kind is set.
  bool is_autonumbered() const { return (flags & 0xFF) >= 64; }
};

// True for the decimal base codes (3 and 27).
bool col_type_is_decimal(const TypeRef& type);
// Gives a TypeRef its width and scale as a catalog row states them.
void col_type_set_width_scale(TypeRef* type, int64_t width, int64_t scale);

// Builds a column from a SYSTAB_COLUMNS row and links it into the table. `user_type` 0
// takes the row's user type. nullptr with the error recorded on failure.
ColumnDef* col_from_columns_row(TableDef* table, const CatalogRow& row, int16_t user_type);
// col_from_columns_row with the row's user type, then numbers the table's columns.
ColumnDef* cat_table_add_column_row(Database* db, TableDef* table, const CatalogRow& row);
// A column from explicit attributes (internal and provider tables).
ColumnDef* cat_table_add_column(TableDef* table, uint32_t column_number, const char* name,
                                int type_code, int64_t width, int64_t scale, bool nullable);
// Inserts a column at its place in the table's list (key columns first, then ascending
// column numbers; an equal number goes after the existing one).
void cat_table_link_column(TableDef* table, ColumnDef* column);
// The default kind of the column's default text (flags 0x40..0x800, partition size).
void col_parse_default_kind(TableDef* table, ColumnDef* column);
// The initial auto-number maximum; `row` may be null.
void col_init_autonumber_max(ColumnDef* column, const CatalogRow* row);
// Builds the TypeRef of a SYSTAB_COLUMNS row and writes back the width and scale it made
// of them (positions 5 and 6).
void col_normalize_columns_row(TypeRef* out, Database* db, CatalogRow* row, int16_t user_type);
// Frees a list of columns (their texts too when `free_texts`).
void col_free_list(ColumnDef* first, bool free_texts);

// Row positions of SYSTAB_COLUMNS that move with capability 0x10 (the saved auto-number
// maximum inserted at position 8).
struct ColumnRowLayout {
  uint32_t name;
  uint32_t default_text;
  uint32_t check_text;
  uint32_t user_type;
  uint32_t class_letter;
  uint32_t remote_text;
  uint32_t remote_number;
  bool saved_max;  // position 8 holds the saved auto-number maximum
};
ColumnRowLayout col_row_layout(uint32_t capabilities);
