// Column definitions: building from SYSTAB_COLUMNS rows and from explicit attributes,
// ordering, copying and release.
#include "catalog/column_def.h"

#include "catalog/column_check.h"

#include "catalog/external_records.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "catalog/catalog_row.h"
#include "catalog/catalog_text.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/table_def.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/type_codes.h"

// ---- Texts -----------------------------------------------------------------------------------

char* cat_text_dup(const char* text, size_t length, size_t limit) {
  // A null text stays null, so callers can tell "no text" from an empty one, which gets its own
  // one-byte copy.
  if (text == nullptr) return nullptr;
  // A limit of 0 means no cap. Otherwise the cut is counted in bytes: length 300 with limit 254
  // copies 254 bytes into a 255-byte block.
  if (limit != 0 && length > limit) length = limit;
  // Allocated with new[], so the copy must be released with cat_text_free, whose delete[] also
  // accepts null.
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char* cat_text_dup(const char* text) { return text == nullptr ? nullptr : cat_text_dup(text, std::strlen(text)); }

void cat_text_free(char* text) { delete[] text; }

namespace {

char* dup_cell(const CatalogRow& row, uint32_t i, size_t limit = 0) {
  uint32_t length = 0;
  const char* text = row.text(i, &length);
  return cat_text_dup(text, length, limit);
}

InternedName* intern_name(Database* db, const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  return name_table_intern(db_name_table(db), text, length);
}


}  // namespace

// ---- Types -----------------------------------------------------------------------------------

bool col_type_is_decimal(const TypeRef& type) {
  if (type.descriptor == nullptr) return false;
  int16_t base = type.descriptor->base_code();
  return base == TYPE_DECIMAL || base == TYPE_DECIMAL_ALT;
}

void col_type_set_width_scale(TypeRef* type, int64_t width, int64_t scale) {
  if (type->descriptor == nullptr) return;
  // Decimals are tested first because they pack both numbers into the parameter; string types keep
  // only the width, and for other types both arguments are ignored.
  if (col_type_is_decimal(*type)) {
    type->param = type_param_decimal(static_cast<int>(width), static_cast<int>(scale));
  } else if (type->descriptor->has_class(TYPE_CLASS_STRING)) {
    type->param = static_cast<uint16_t>(width);
  }
}

// ---- ColumnDef -------------------------------------------------------------------------------

ColumnDef::~ColumnDef() {
  // Only the check record, the external record and the statistics go here. The name reference and
  // the texts are left to col_free_list, since only its caller knows whether the column owns its
  // texts.
  col_free_precompiled_check(this);
  colx_free(this);
  colstats_destroy(&stats);
}

uint32_t ColumnDef::width() const {
  if (type.descriptor == nullptr) return 0;
  if (col_type_is_decimal(type)) return type_param_precision(type.param);
  if (type.descriptor->has_class(TYPE_CLASS_STRING)) return type.param;
  return type.descriptor->max_stored_size(type.param);
}

uint32_t ColumnDef::scale() const { return col_type_is_decimal(type) ? type_param_scale(type.param) : 0; }

const char* ColumnDef::name_text() const { return name == nullptr ? nullptr : ::name_text(name); }

uint32_t ColumnDef::owning_table_id() const { return table == nullptr ? 0 : table->id(); }

namespace {

// Shared part of both copies. The result is not linked into new_table's list, and it has no
// default text, expression text or check record: the record is owned by the source column, and
// sharing the pointer would free it twice.
ColumnDef* copy_common(const ColumnDef* source, TableDef* new_table) {
  auto* c = new ColumnDef();
  c->autonumber_max = source->autonumber_max;
  c->partition_size = source->partition_size;
  c->extra_words[0] = source->extra_words[0];
  c->extra_words[1] = source->extra_words[1];
  colx_copy(source, c);
  c->table = new_table;
  c->column_number = source->column_number;
  c->position = source->position;
  c->name = source->name;
  // The interned name is shared rather than duplicated, so the copy takes its own reference, which
  // col_free_list later gives back.
  if (c->name != nullptr) name_add_ref(c->name);
  c->type = source->type;
  // The copy operation expects an initialised target, so this call has to come first.
  colstats_init(&c->stats);
  colstats_copy(&c->stats, const_cast<ColumnStatsRecord*>(&source->stats));
  c->check_text = cat_text_dup(source->check_text);
  c->remote_text = cat_text_dup(source->remote_text);
  c->remote_number = source->remote_number;
  // The two masked flags describe the source only; for example 0xC007 becomes 0x4003, keeping the
  // nullable, key and built bits.
  c->flags = source->flags & ~(COL_KEY_LETTER_M | COL_SYNTHETIC);
  return c;
}

}  // namespace

ColumnDef* ColumnDef::copy(const ColumnDef* source, TableDef* new_table) {
  ColumnDef* c = copy_common(source, new_table);
  c->default_text = cat_text_dup(source->default_text);
  c->expression_text = cat_text_dup(source->expression_text);
  return c;
}

ColumnDef* ColumnDef::copy_bare(const ColumnDef* source, TableDef* new_table) {
  ColumnDef* c = copy_common(source, new_table);
  // The expression text was not copied, so a flag left set would announce a computed column
  // without an expression. The default kind bits and the partition size do stay.
  c->flags &= ~(COL_COMPUTED | COL_TEXTS_CARRIED);
  return c;
}

// ---- Row layout ------------------------------------------------------------------------------

ColumnRowLayout col_row_layout(uint32_t capabilities) {
  // The saved maximum at position 8 pushes every later field up by one: the name is at 8 without
  // the capability and at 9 with it, the default text at 10 or 11. Positions below 8 do not move.
  uint32_t s = (capabilities & DB_CAP_SAVED_AUTONUMBER) != 0 ? 1 : 0;
  return ColumnRowLayout{8 + s, 10 + s, 11 + s, 12 + s, 14 + s, 15 + s, 16 + s, s != 0};
}

// ---- Ordering --------------------------------------------------------------------------------

void cat_table_link_column(TableDef* table, ColumnDef* column) {
  bool key = column->is_key();
  // Walking the address of each link lets an insertion at the head, in the middle or at the end
  // use the same two assignments. The list must already be in order.
  ColumnDef** link = &table->columns;
  while (*link != nullptr) {
    ColumnDef* listed = *link;
    // With keys 1 and 3 followed by non-keys 2 and 5, a new key 2 passes key 1 and stops before
    // key 3; a new non-key 2 passes both keys and the existing 2 and stops before 5.
    bool pass = (listed->is_key() && !key) ||
                (listed->is_key() == key && column->column_number >= listed->column_number);
    if (!pass) break;
    link = &listed->next;
  }
  column->next = *link;
  *link = column;
}

// ---- Default kinds ---------------------------------------------------------------------------

namespace {

bool collation_equal(const Collation* c, const char* text, const char* keyword, size_t n) {
  // Without a usable collation the comparison falls back to exact bytes, which makes the keywords
  // case-sensitive.
  if (c != nullptr && c->compare_n != nullptr) {
    return c->compare_n(c, reinterpret_cast<const uint8_t*>(text),
                        reinterpret_cast<const uint8_t*>(keyword), n) == 0;
  }
  return std::strncmp(text, keyword, n) == 0;
}

bool default_is(const Collation* c, const char* text, const char* keyword) {
  // Counting one byte past the longer string brings the terminator into the comparison, so a text
  // that merely starts with the keyword does not match: lengths 2 and 3 compare 4 bytes.
  return collation_equal(c, text, keyword, std::max(std::strlen(text), std::strlen(keyword)) + 1);
}

// The decimal number after the first '(' up to ')' or the end; saturates at the 64-bit
// limits; no digits give 0.
int64_t parse_partition_size(const char* open) {
  const char* p = open + 1;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (!negative) {
      // Tested before multiplying, so the sum cannot overflow. At 922337203685477580 a digit 7
      // still fits and gives INT64_MAX, while a digit 8 makes the bound 922337203685477579 and
      // saturates.
      if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
      value = value * 10 + digit;
    } else {
      // Negative numbers are built downwards, because INT64_MIN has no positive counterpart to
      // negate at the end.
      if (value < (INT64_MIN + digit) / 10) return INT64_MIN;
      value = value * 10 - digit;
    }
  }
  return value;
}

}  // namespace

void col_parse_default_kind(TableDef* table, ColumnDef* column) {
  // Earlier results are cleared first so the function can run again after the default text
  // changes. The table's flags are only ever set here, as other columns may rely on them.
  column->autonumber_max = 0;
  column->flags &= ~COL_DEFAULT_KINDS;
  const char* text = column->default_text;
  if (text == nullptr) return;
  const Collation* c = table->database == nullptr ? nullptr : db_collation(table->database);
  if (default_is(c, text, CAT_DEFAULT_KEYWORDS[0])) {
    column->flags |= COL_AUTONUMBER;
    // This kind matches by prefix, since a partition size in parentheses may follow. The length
    // test ensures the text holds at least the bytes compared.
    table->set_flag(TDEF_AUTONUMBER);
  } else if (std::strlen(text) >= CAT_GLOBAL_AUTONUMBER_PREFIX &&
             collation_equal(c, text, CAT_DEFAULT_KEYWORDS[1], CAT_GLOBAL_AUTONUMBER_PREFIX)) {
    column->flags |= COL_GLOBAL_AUTONUMBER;
    table->set_flag(TDEF_AUTONUMBER);
    if (const char* open = std::strchr(text, '(')) {
      column->partition_size = parse_partition_size(open);
    } else {
      int16_t code = column->type_code();
      // Without a stated size, the 32-bit integer types get 2^16 values per partition, leaving
      // room for 65536 partitions in 2^32; other types get 2^32.
      column->partition_size = (code == TYPE_INT || code == TYPE_UNSIGNED_INT) ? 65536 : 4294967296LL;
    }
  } else if (default_is(c, text, CAT_DEFAULT_KEYWORDS[2])) {
    column->flags |= COL_DEFAULT_KIND_3;
    table->set_flag(TDEF_DEFAULT_KIND_34);
  } else if (default_is(c, text, CAT_DEFAULT_KEYWORDS[3])) {
    column->flags |= COL_DEFAULT_KIND_4;
    table->set_flag(TDEF_DEFAULT_KIND_34);
  } else if (default_is(c, text, CAT_DEFAULT_KEYWORDS[4])) {
    column->flags |= COL_DEFAULT_KIND_5;
    table->set_flag(TDEF_DEFAULT_KIND_5);
  } else if (default_is(c, text, CAT_DEFAULT_KEYWORDS[5])) {
    column->flags |= COL_DEFAULT_KIND_6;
  }
}

void col_init_autonumber_max(ColumnDef* column, const CatalogRow* row) {
  // Relies on the flags and partition size that col_parse_default_kind sets, so it has to run
  // after it.
  if ((column->flags & (COL_AUTONUMBER | COL_GLOBAL_AUTONUMBER)) == 0) return;
  const DbDictionary* d = column->table == nullptr || column->table->database == nullptr
                              ? nullptr
                              : db_dictionary(column->table->database);
  // A saved maximum takes precedence over a computed one. A null row, as for a column not read
  // from the catalog, skips this branch.
  if (row != nullptr && d != nullptr && d->has_capability(DB_CAP_SAVED_AUTONUMBER)) {
    column->autonumber_max = row->number(8);
  } else if ((column->flags & COL_GLOBAL_AUTONUMBER) != 0 && d != nullptr) {
    int64_t product = 0;
    // The maximum starts at the beginning of this database's partition: global id 3 with size
    // 65536 gives 196608.
    if (__builtin_mul_overflow(d->global_id, column->partition_size, &product)) {
      // An overflowing product has no zero factor, so differing signs mean the true result was
      // negative and the lower limit applies.
      product = (d->global_id < 0) != (column->partition_size < 0) ? INT64_MIN : INT64_MAX;
    }
    column->autonumber_max = product;
  } else {
    column->autonumber_max = 0;
  }
}

// ---- Building --------------------------------------------------------------------------------

namespace {

int16_t row_user_type(const CatalogRow& row, const ColumnRowLayout& l) {
  // A row may be too short to have this field, so the count is checked before the cell is read; 0
  // stands for no user type.
  if (row.count >= l.user_type + 1 && !row.is_null(l.user_type)) {
    return static_cast<int16_t>(row.number(l.user_type));
  }
  return 0;
}

void finish_link(TableDef* table, ColumnDef* column) {
  // The key and nullable flags must be final by now: the key flag decides the place in the list,
  // and the nullable flag whether the table counts the column among its nullable ones.
  cat_table_link_column(table, column);
  if (column->accepts_null()) cat_table_count_nullable(table);
  ++table->column_count;
}

}  // namespace

void col_normalize_columns_row(TypeRef* out, Database* db, CatalogRow* row, int16_t user_type) {
  ColumnRowLayout l = col_row_layout(db_dictionary(db)->capabilities);
  // A nonzero argument overrides the type in the row.
  if (user_type == 0) user_type = row_user_type(*row, l);
  val_init_type(out, static_cast<int>(row->number(3)), user_type);
  col_type_set_width_scale(out, row->number(5), row->number(6));
  // The row gets back what the type really holds, not what was asked for. For types that are
  // neither decimal nor string the stated width is replaced by the maximum stored size, and
  // position 6 stays untouched.
  if (col_type_is_decimal(*out)) {
    row->set_number(5, type_param_precision(out->param));
    row->set_number(6, type_param_scale(out->param));
  } else if (out->descriptor != nullptr) {
    row->set_number(5, out->descriptor->has_class(TYPE_CLASS_STRING)
                           ? out->param
                           : out->descriptor->max_stored_size(out->param));
  }
}

ColumnDef* col_from_columns_row(TableDef* table, const CatalogRow& row, int16_t user_type) {
  Database* db = table->database;
  DbDictionary* d = db_dictionary(db);
  ColumnRowLayout l = col_row_layout(d->capabilities);

  auto* c = new ColumnDef();
  // Done straight after construction because the destructor hands this record to colstats_destroy.
  colstats_init(&c->stats);
  c->table = table;
  c->column_number = cat_value_id(d, row.number(1), false);
  c->position = COL_POSITION_NONE;
  uint32_t length = 0;
  const char* name = row.text(l.name, &length);
  c->name = intern_name(db, name, length);

  // Texts: a computed column's expression, or the default.
  if (d->format_version > 36 && row.letter(l.class_letter) == 'C') {
    c->expression_text = dup_cell(row, l.default_text);
    if (c->expression_text != nullptr) c->flags |= COL_COMPUTED;
  } else {
    c->default_text = dup_cell(row, l.default_text);
    c->flags &= ~(COL_COMPUTED | COL_TEXTS_CARRIED);
  }
  if (c->default_text != nullptr) table->set_flag(TDEF_HAS_DEFAULT);
  if (row.has(l.check_text)) {
    uint32_t limit = db_block_limit(db);
    // One byte below the block limit is the most kept: a limit of 4096 keeps 4095 bytes. A limit
    // of 0 passes 0 on, which means no cap.
    c->check_text = dup_cell(row, l.check_text, limit > 0 ? limit - 1 : 0);
  }

  // Type.
  if (user_type == 0) user_type = row_user_type(row, l);
  val_init_type(&c->type, static_cast<int>(row.number(3)), user_type);
  col_type_set_width_scale(&c->type, row.number(5), row.number(6));
  if (c->type.descriptor == nullptr) {
    // A damaged row: the column is listed (and freed with its table) and the load stops.
    char text[64];
    std::snprintf(text, sizeof text, "type code %lld of column %u", static_cast<long long>(row.number(3)),
                  c->column_number);
    err_raise1(ERR_NOT_SUPPORTED, text);
  }

  // Flags.
  if (row.letter(4) == 'Y') c->flags |= COL_NULLABLE;
  char key_letter = row.letter(2);
  // Every letter other than N makes a key column; M sets its own flag in addition.
  if (key_letter != 'N') c->flags |= COL_KEY;
  if (key_letter == 'M') c->flags |= COL_KEY_LETTER_M;
  if (c->type.descriptor != nullptr && c->type.descriptor->has_class(TYPE_CLASS_INLINE)) {
    c->flags |= COL_FIXED_SIZE;
  }
  c->flags |= COL_BUILT;

  // The type must be set before this, since the default partition size depends on the type code,
  // and the maximum on the next line needs the kind and the size found here.
  col_parse_default_kind(table, c);
  col_init_autonumber_max(c, &row);

  if (c->type.descriptor != nullptr && c->type.descriptor->has_class(TYPE_CLASS_STRING) && c->width() > 254) {
    table->set_flag(TDEF_WIDE_STRING);
  }
  if (table->storage_class == STORAGE_CLASS_REMOTE) {
    c->remote_text = dup_cell(row, l.remote_text);
    c->remote_number = static_cast<int32_t>(row.number(l.remote_number));
  }
  finish_link(table, c);
  if (table->storage_class == STORAGE_CLASS_EXTERNAL) colx_load(c, false);
  return c;
}

ColumnDef* cat_table_add_column_row(Database* /*db*/, TableDef* table, const CatalogRow& row) {
  ColumnDef* c = col_from_columns_row(table, row, 0);
  // Numbering is repeated after the insertion because a key column or a low number can land ahead
  // of existing columns and shift their positions.
  cat_table_number_columns(table);
  return c;
}

ColumnDef* cat_table_add_column(TableDef* table, uint32_t column_number, const char* name, int type_code,
                                int64_t width, int64_t scale, bool nullable) {
  auto* c = new ColumnDef();
  colstats_init(&c->stats);
  c->table = table;
  c->column_number = column_number;
  c->position = COL_POSITION_NONE;
  if (name != nullptr && table->database != nullptr) c->name = intern_name(table->database, name, std::strlen(name));
  // Marks the column as not read from the catalog. No default text is set, so no default kind is
  // parsed, and the position stays unassigned until the caller numbers the table's columns.
  c->flags = COL_SYNTHETIC | COL_BUILT;
  if (nullable) c->flags |= COL_NULLABLE;
  val_init_type(&c->type, type_code, 0);
  col_type_set_width_scale(&c->type, width, scale);
  if (c->type.descriptor != nullptr && c->type.descriptor->has_class(TYPE_CLASS_INLINE)) {
    c->flags |= COL_FIXED_SIZE;
  }
  finish_link(table, c);
  return c;
}

void col_free_list(ColumnDef* first, bool free_texts) {
  while (first != nullptr) {
    // The successor is read before the column is deleted.
    ColumnDef* next = first->next;
    name_release(first->name);
    first->name = nullptr;
    // Pass false when the texts belong to someone else, as with a table that has
    // TDEF_SHARED_STRINGS; freeing them here would leave the owner with dangling pointers.
    if (free_texts) {
      cat_text_free(first->expression_text);
      cat_text_free(first->default_text);
      cat_text_free(first->check_text);
      cat_text_free(first->remote_text);
    }
    delete first;
    first = next;
  }
}
