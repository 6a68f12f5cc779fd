// Table, column and unique-constraint rows (table_rows.h).
#include "statements/table_rows.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_maintenance.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/user_directory.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "statements/authority.h"
#include "values/decimal_types.h"
#include "values/type_codes.h"

namespace {

// Texts are cut to the catalog's name width.
constexpr uint32_t kNameLimit = 128;

// Counts bytes up to kNameLimit. Null counts as 0, and a 200-byte name counts as 128, so set_text
// stores its first 128 bytes.
uint32_t cut(const char* text) {
  const size_t n = text == nullptr ? 0 : std::strlen(text);
  return static_cast<uint32_t>(n > kNameLimit ? kNameLimit : n);
}

// Looks a catalog column up by name, because its position depends on the database's capabilities.
// A negative result means there is no such column to write; the callers test for it where a column
// is optional (storage_class, user_type).
int position(uint32_t table, const char* name) {
  Database* db = db_current();
  return db == nullptr ? -1 : systab_column_position(table, name, db_dictionary(db)->capabilities);
}

// Either of the two low bits is enough: capabilities 0x1 or 0x2 pass, 0x4 alone does not. It gates
// the storage_class text of a table row and columns 8 and 9 of an index row.
bool named_form_capability(const DbDictionary* d) { return (d->capabilities & 0x3u) != 0; }

// The free-space setting as stored: the statement's value OR-ed with the database's default
// unless it carries bit 0x40000000.
int64_t free_space_setting(const DbDictionary* d, int32_t value) {
  // The cast to 16 bits drops the marker bit itself: 0x40000064 is stored as 0x64, with no default
  // mixed in.
  if ((static_cast<uint32_t>(value) & 0x40000000u) != 0) return static_cast<uint16_t>(value);
  // The default is OR-ed in, not added or used as a fallback: a value of 0x0A with a default of
  // 0x100 is stored as 0x10A.
  return static_cast<uint16_t>(static_cast<uint32_t>(value) | d->default_index_option);
}

}  // namespace

const char* ddl_storage_kind_text(int32_t storage_kind) { return cat_storage_class_text(storage_kind); }

// Makes its refusals first (owner, authority, built-in owners, duplicate name), then fills the row
// and has the catalog create the table. A 0 from any check therefore means that cat_create_table
// or cat_create_declared_temp was not reached.
int ddl_write_table_row(Connection* /*connection*/, CatalogRow* row, const char* owner, const char* table_name,
                        uint16_t flags, bool has_definition, int32_t storage_kind) {
  Database* db = db_current();
  if (db == nullptr) {
    err_set1(ERR_FATAL, "no database");
    return 0;
  }
  DbDictionary* d = db_dictionary(db);
  // 1. The owner.
  const int64_t owner_id = auth_user_id_by_name(owner);
  if (owner_id < 0) return 0;  // 407 recorded by the lookup
  if (!auth_is_user_or_dba(static_cast<uint32_t>(owner_id), true)) {
    err_raise_message(MSG_NO_SELECT_PERMISSION, table_name);
    return 0;
  }
  // 2. The built-in owners only for user 0.
  if (owner_id == USER_ID_SYSTEM || owner_id == USER_ID_PUBLIC) {
    // The user record has to be released, so the answer is taken into user0 before that. With no
    // current user the answer is false, and the built-in owners are refused.
    UserAuth* me = auth_current_user();
    const bool user0 = me != nullptr && me->user_id == USER_ID_SYSTEM;
    if (me != nullptr) user_release(me);
    if (!user0) {
      err_raise_message(MSG_DBA_NEEDED, table_name);
      return 0;
    }
  }
  const int creator_at = position(SYSTAB_TABLES, "creator");
  row->set_number(static_cast<uint32_t>(creator_at), owner_id);
  // 3. A table of that owner and name must not exist (a declared temporary table is the
  // connection's own: its name is checked in the connection's list).
  const bool declared = ddl_is_declared_temp(flags);
  if (!declared) {
    // A list of one owner closed by NAMECACHE_NONE: a table of the same name under another owner
    // does not stand in the way.
    const uint32_t owners[] = {static_cast<uint32_t>(owner_id), NAMECACHE_NONE};
    uint32_t status = ERR_SUCCESS;
    TableDef* existing = cat_find_table_by_name(owners, table_name, &status);
    if (existing != nullptr) {
      // The lookup hands back a held definition, which is released although only its existence
      // matters.
      existing->release();
      err_set1(ERR_VARIABLE_DECLARED, table_name);
      return 0;
    }
    err_clear();  // not found is the answer wanted
  } else if (TableList* list = cat_connection_tables_if_any()) {
    // Only names are compared here, not owners, and letter case does not count: a declared table
    // Items blocks a second one called ITEMS.
    for (TableDef* t = list->head; t != nullptr; t = t->next) {
      const char* name = t->name_text();
      if (name != nullptr && strcasecmp(name, table_name) == 0) {
        err_set1(ERR_VARIABLE_DECLARED, table_name);
        return 0;
      }
    }
  }
  // 4. Name and kind text.
  row->set_text(static_cast<uint32_t>(position(SYSTAB_TABLES, "table_name")), table_name, cut(table_name));
  // The kind text needs both the column and the capability; without either, the row goes to the
  // catalog with no kind text and creation goes on.
  const int kind_at = position(SYSTAB_TABLES, "storage_class");
  if (kind_at >= 0 && named_form_capability(d)) {
    row->set_text(static_cast<uint32_t>(kind_at), ddl_storage_kind_text(storage_kind));
  }
  uint32_t status = ERR_SUCCESS;
  uint32_t id = 0;
  if ((flags & DDL_TABLE_TEMPORARY) != 0) {
    // 5. Temporary definitions.
    row->set_number(4, (flags & DDL_TABLE_OPTION_8) != 0 ? 1 : 0);
    // Column 3 stays 0 for a declared table and becomes 1 for a global one. Flags 0x04 take the
    // declared path; flags 0x24 (temporary and global) set 1 and go through cat_create_table like
    // a permanent table.
    row->set_number(3, 0);
    if (declared) {
      status = cat_create_declared_temp(db, row, &id);
    } else {
      row->set_number(3, 1);
      status = cat_create_table(db, nullptr, row, false, &id);
    }
  } else {
    // 6. Other tables.
    status = cat_create_table(db, nullptr, row, false, &id);
  }
  (void)has_definition;
  // 7.
  if (status != ERR_SUCCESS) {
    // An error the catalog recorded itself is more exact than the bare status, so the status is
    // used only when nothing is pending.
    if (!err_pending()) err_set1(status, table_name);
    return 0;
  }
  // The id exists only once the catalog has created the table. Callers read it from column 0 for
  // the column and constraint rows that follow.
  row->set_number(0, id);
  return 1;
}

// Fills only the type part of a row the caller owns, and writes nothing to the catalog. Values are
// set in steps, and later steps may overwrite earlier ones, so after an error the row is partly
// filled and must not be used.
uint32_t ddl_fill_column_type(CatalogRow* row, const ColumnItem* column, DdlDomain* out_domain) {
  Database* db = db_current();
  const DbDictionary* d = db == nullptr ? nullptr : db_dictionary(db);
  const int nulls = position(SYSTAB_COLUMNS, "nulls");
  const int key = position(SYSTAB_COLUMNS, "primary_key");
  const int code_at = position(SYSTAB_COLUMNS, "domain_id");
  const int width_at = position(SYSTAB_COLUMNS, "width");
  const int scale_at = position(SYSTAB_COLUMNS, "scale");
  const int estimate_at = position(SYSTAB_COLUMNS, "estimate");
  const int user_type_at = position(SYSTAB_COLUMNS, "user_type");
  const DataTypeSpec* type = column->type;
  // 1. The domain (the SQL front end resolved its base type and null rule already).
  if (out_domain != nullptr) *out_domain = DdlDomain{};
  if (type != nullptr && type->user_type != 0 && user_type_at >= 0) {
    row->set_number(static_cast<uint32_t>(user_type_at), type->user_type);
  }
  // 2. Nullability, key letter and column 7.
  char letter = CAT_LETTER_UNSPECIFIED;
  // NOT NULL is tested first, so it wins if both flags are set. With neither flag the letter stays
  // unspecified, which is stored as U and not as Y.
  if ((column->flags & COLUMN_NOT_NULL) != 0) {
    letter = 'N';
  } else if ((column->flags & COLUMN_NULL) != 0) {
    letter = 'Y';
  } else if (out_domain != nullptr && out_domain->null_letter != 0) {
    letter = out_domain->null_letter == 'U' ? CAT_LETTER_UNSPECIFIED : out_domain->null_letter == 'Y' ? 'Y' : 'N';
  }
  // The letters have no terminating NUL, so each set_text call that uses them must pass the length
  // 1.
  static const char kLetters[] = {'N', 'Y', 'U'};
  const char* text = letter == 'N' ? &kLetters[0] : letter == 'Y' ? &kLetters[1] : &kLetters[2];
  row->set_text(static_cast<uint32_t>(nulls), text, 1);
  // Each column starts with key letter N, whatever its nullability.
  row->set_text(static_cast<uint32_t>(key), &kLetters[0], 1);
  row->set_number(static_cast<uint32_t>(estimate_at), 0);
  // 3. The type.
  if (type == nullptr) {
    // A type name the front end could not resolve (it parses without a catalog) names no
    // type this database knows: refused as the parser refuses it, never a column of no type.
    if (column->user_type_name != nullptr) {
      err_raise1(ERR_SYNTAX, column->user_type_name);
      return ERR_SYNTAX;
    }
    // A column with neither a type nor a type name gets code 0 and succeeds; its width and scale
    // are not set here.
    row->set_number(static_cast<uint32_t>(code_at), 0);
    return ERR_SUCCESS;
  }
  row->set_number(static_cast<uint32_t>(code_at), type->type_code);
  row->set_number(static_cast<uint32_t>(width_at), type->length);
  row->set_number(static_cast<uint32_t>(scale_at), type->scale);
  // 4. A type the database's format lacks.
  if (type->type_code == TYPE_TINYINT && d != nullptr && d->format_version < 20) return ERR_NEEDS_NEWER_FORMAT;
  // 5. Widths not given.
  if (type->length != -1) return ERR_SUCCESS;
  // Each case replaces the -1 already written as the width, so it does not stay in the row.
  // Decimals also get a default scale, the character and binary types listed get width 1, and the
  // rest get 0.
  switch (type->type_code) {
    case TYPE_DECIMAL:
    case TYPE_DECIMAL_ALT:
      row->set_number(static_cast<uint32_t>(width_at), DEC_DEFAULT_PRECISION);
      row->set_number(static_cast<uint32_t>(scale_at), DEC_DEFAULT_SCALE);
      break;
    case TYPE_STRING:
    case TYPE_FIXCHAR:
    case TYPE_VARCHAR:
    case TYPE_BINARY:
    case TYPE_LONG_BINARY_ALT:
    case TYPE_BINARY_ALT:
      row->set_number(static_cast<uint32_t>(width_at), 1);
      break;
    default:
      // The type's own width.
      row->set_number(static_cast<uint32_t>(width_at), 0);
      break;
  }
  return ERR_SUCCESS;
}

// Joins the table name, the catalog's fixed head text and the column names, with a separator
// between columns and an end mark after the last. Long input is shortened, so two long constraints
// can give the same text.
void ddl_constraint_index_name(const char* const* column_names, size_t count, const char* table_name,
                               char out[DDL_INDEX_NAME_SIZE]) {
  constexpr size_t kLimit = DDL_INDEX_NAME_SIZE - 1;
  std::string name(table_name != nullptr ? table_name : "");
  if (name.size() > kLimit) name.resize(kLimit);
  const size_t table_length = name.size();
  if (table_length < kLimit) name.append(CAT_INDEX_NAME_HEAD);
  if (name.size() > kLimit) name.resize(kLimit);
  // The room for columns shrinks with the table name: 10 characters leave 108. It is signed
  // because a table name of 127 characters gives -9, which must skip the loop and not wrap to a
  // huge count.
  long room = 118 - static_cast<long>(table_length);
  for (size_t i = 0; i < count && room > 0; ++i) {
    const char* c = column_names[i] != nullptr ? column_names[i] : "";
    const size_t n = std::strlen(c);
    name.append(c, std::min(n, static_cast<size_t>(room)));
    // The full length is taken off even when the name was cut, which ends the loop. With room 5
    // and a 20-character column, 5 characters are added and room becomes 5 - 20 - 1 = -16.
    room -= static_cast<long>(n);
    name.push_back(i + 1 < count ? CAT_INDEX_NAME_SEPARATOR : CAT_INDEX_NAME_END);
    room -= 1;
  }
  // The head text and the marks are not fully covered by room, so this last cut is what keeps the
  // copy and its NUL within the 128 bytes of out.
  if (name.size() > kLimit) name.resize(kLimit);
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
}

// Builds the index row and its key rows in memory, then passes both to cat_create_index in one
// call. It returns nothing, so the caller must look at the error state to learn whether the index
// was made.
void ddl_add_unique_constraint(Connection* /*connection*/, uint32_t creator, uint32_t table_id, uint32_t file_number,
                               const ListCell* columns, bool second_form, int32_t free_space, const char* table_name,
                               int32_t storage_kind) {
  Database* db = db_current();
  if (db == nullptr) {
    err_set1(ERR_FATAL, "no database");
    return;
  }
  DbDictionary* d = db_dictionary(db);
  // 1. The second form needs a table kind that has it.
  if (second_form && storage_kind == STORAGE_CLASS_LOCAL) {
    err_raise_416(DDL_TEXT_SECOND_FORM);
    return;
  }
  // 2, 3. The index row.
  CatalogRow index;
  if (named_form_capability(d)) {
    index.set_text(8, CAT_INDEX_ATTR_A_TEXTS[0]);
    index.set_text(9, CAT_INDEX_ATTR_B_TEXTS[1]);
  }
  // Columns 0 and 5 carry the table id and the creator; VALIDATE INDEX reads both back from
  // SYSTAB_INDEXES to find the table and to check the owner.
  index.set_number(5, creator);
  index.set_number(0, table_id);
  index.set_number(3, file_number);
  // 4. The name.
  std::vector<const char*> names;
  // The vector borrows the texts of the parsed list, so the list must outlive this call.
  for (const ListCell* c = columns; c != nullptr; c = c->next) names.push_back(static_cast<const char*>(c->element));
  char name[DDL_INDEX_NAME_SIZE];
  // The name follows the order as written, while the keys are sorted later. UNIQUE (b, a) on
  // columns 2 and 1 puts b before a in the name but has the keys 1, 2.
  ddl_constraint_index_name(names.data(), names.size(), table_name, name);
  // 5. Key rows, the columns found on the table (a shared lock for the lookup).
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_SHARED);
  if (t == nullptr) {
    if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, table_name);
    return;
  }
  std::vector<CatalogRow> keys;
  for (const char* column_name : names) {
    ColumnDef* c = cat_table_column_by_name(t, column_name);
    if (c == nullptr) {
      // The definition is released on this early exit too. The key rows collected so far are local
      // and vanish, and no index has been created.
      t->release();
      err_set2(ERR_COLUMN_NOT_FOUND, column_name, table_name);
      return;
    }
    CatalogRow key;
    key.set_number(3, c->column_number);
    static const char kAsc = CAT_LETTER_ASC;
    key.set_text(4, &kAsc, 1);
    keys.push_back(key);
  }
  // The key rows hold column numbers and not pointers into the definition, so it can go before the
  // index is created.
  t->release();
  // 6. In the table's column order, whatever order the constraint named them in.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const CatalogRow& a, const CatalogRow& b) { return a.number(3) < b.number(3); });
  // 7. Uniqueness letter and free space.
  static const char kLetters[] = {CAT_INDEX_UNIQUE_CONSTRAINT, CAT_INDEX_SECOND_FORM};
  index.set_text(4, second_form ? &kLetters[1] : &kLetters[0], 1);
  // This column depends on capability bit 0x4, separately from the two bits that gate columns 8
  // and 9.
  if ((d->capabilities & 0x4u) != 0) index.set_number(10, free_space_setting(d, free_space));
  // 8. The catalog makes the index.
  uint32_t index_id = 0;
  const uint32_t result = cat_create_index(db, &index, name, &keys, false, &index_id);
  if (result != ERR_SUCCESS && !err_pending()) err_set2(result, name, table_name);
}
