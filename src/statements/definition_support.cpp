/*
 * Shared steps of the definition statements: opening a table for change, finding a dbspace,
 * checking column lists and compiling conditions. The openers look the table up by name or id,
 * refuse what may not be changed, and pass it to ddl_open_for_change, which locks it and then the
 * tables that refer to it. Failures are reported through the task's error state, with null, false
 * or DBSPACE_NONE as the result. Ownership of the TableDef reference matters throughout: a
 * function that returns null after opening or receiving a table has already released it.
 */
#include "statements/definition_support.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "optimizer/expr_translate.h"
#include "sql/parse_nodes.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "statements/authority.h"
#include "statements/statement_execution.h"
#include "statements/users_and_grants.h"
#include "txn/lock_manager.h"
#include "txn/table_id_limits.h"
#include "values/table_cursor_services.h"

namespace {

const char* table_name(const TableDef* t) { return t->name != nullptr ? name_text(t->name) : ""; }

// Both tests are needed: a global temporary table without TDEF_SUPPLIED_TEMP is not a declared
// one, and ddl_check_global_temp_free deals with that case.
bool declared_temporary(const TableDef* t) {
  return (t->kind == TABLE_KIND_TEMP_GLOBAL || t->kind == TABLE_KIND_TEMP_LOCAL) &&
         (t->flags.load(std::memory_order_relaxed) & TDEF_SUPPLIED_TEMP) != 0;
}

bool format_gate(uint16_t version, uint32_t message) {
  if (db_format_version(db_current()) >= version) return true;
  err_raise_message(message, nullptr);
  err_set_row(ERR_NEEDS_NEWER_FORMAT);
  return false;
}

// The name of a table id for an error text (the catalog's row), or its number.
void name_of_id(Database* db, uint32_t table_id, char* out, size_t size) {
  // The lookup hands over a reference to the name, so it is released once the text has been copied
  // out.
  if (InternedName* name = cat_table_name_by_id(db, table_id)) {
    std::snprintf(out, size, "%s", name_text(name));
    name_release(name);
    return;
  }
  std::snprintf(out, size, "%u", table_id);
}

}  // namespace

// Takes over the caller's reference: success returns the same pointer, while each failure releases
// it and returns null, so the caller must not touch the table afterwards. Error texts are built
// before the release because the name is read from the table.
TableDef* ddl_open_for_change(Database* db, TableDef* table) {
  if (table->database == nullptr) {
    err_raise_for_object(ERR_OBJECT_NOT_FOUND, table_name(table));
    table->release();
    return nullptr;
  }
  const uint32_t id = table->id();
  // A table whose id cannot be locked is returned at once, with neither its own lock nor those of
  // referencing tables taken.
  if (!table_id_is_lockable(id, dbcap_wide_ids(db->capability_word()))) return table;
  uint32_t status = lk_table_lock(id, LK_MODE_EXCLUSIVE, 0);
  if (status != ERR_SUCCESS) {
    err_raise_for_named(status, table_name(table));
    table->release();
    return nullptr;
  }
  // The referencing tables, in the order of their rows.
  std::vector<uint32_t> referencing;
  // The ids are gathered first and the cursor closed before the first of these locks is requested,
  // so no catalog read stays open during the locking.
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_FOREIGN_KEYS);
  if (c == nullptr) {
    table->release();
    return nullptr;
  }
  tcur_key_value(c, 2, id);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c, &row, &at) == 1) referencing.push_back(static_cast<uint32_t>(row.number(0)));
  tcur_close(c);
  // The fetch loop ends on any result but 1, so the pending error is what tells a failed read from
  // the end of the rows.
  if (err_pending()) {
    table->release();
    return nullptr;
  }
  for (uint32_t other : referencing) {
    status = lk_table_lock(other, LK_MODE_EXCLUSIVE, 0);
    if (status != ERR_SUCCESS) {
      // The error names the referencing table, not the table being changed.
      char name[129];
      name_of_id(db, other, name, sizeof(name));
      err_raise_for_named(status, name);
      table->release();
      return nullptr;
    }
  }
  return table;
}

TableDef* ddl_open_table_for_change(const TableNameRecord* name, uint32_t privilege_bits, bool keep) {
  TableDef* table = auth_open_table_def_checked(name, privilege_bits);
  if (table == nullptr) return nullptr;
  // With `keep`, a table without TDEF_HAS_STORAGE is returned without the exclusive locks. This
  // comes before the temporary-table test, so a declared temporary table lacking that flag is
  // accepted too.
  if (keep && (table->flags.load(std::memory_order_relaxed) & TDEF_HAS_STORAGE) == 0) return table;
  if (declared_temporary(table)) {
    err_set1(ERR_OBJECT_NOT_FOUND, table_name(table));
    table->release();
    return nullptr;
  }
  return ddl_open_for_change(db_current(), table);
}

// Unlike the other two openers, this one does not refuse declared temporary tables.
TableDef* ddl_open_table_ref_for_change(const TableNameRecord* name, uint32_t privilege_bits) {
  TableDef* table = auth_open_table_def_checked(name, privilege_bits);
  return table != nullptr ? ddl_open_for_change(db_current(), table) : nullptr;
}

TableDef* ddl_open_table_id_for_change(uint32_t table_id) {
  uint32_t status = ERR_SUCCESS;
  TableDef* table = cat_get_table_status(&status, table_id, LK_MODE_SHARED);
  if (table == nullptr) {
    // A null table with no status still needs an error, so it is reported as not found.
    err_set(status != ERR_SUCCESS ? status : uint32_t{ERR_OBJECT_NOT_FOUND});
    return nullptr;
  }
  if (declared_temporary(table)) {
    err_set1(ERR_OBJECT_NOT_FOUND, table_name(table));
    table->release();
    return nullptr;
  }
  return ddl_open_for_change(db_current(), table);
}

bool ddl_require_format_20() { return format_gate(20, MSG_NEEDS_NEWER_FORMAT_DEFINITION_20); }
bool ddl_require_format_27() { return format_gate(27, MSG_NEEDS_NEWER_FORMAT_DEFINITION_27); }

uint32_t ddl_lookup_dbspace(const char* name, int32_t* storage_kind) {
  Database* db = db_current();
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_FILES);
  if (c == nullptr) return DBSPACE_NONE;
  CatalogRow row;
  CatalogRowId at;
  bool found = false;
  while (tcur_fetch_row(c, &row, &at) == 1) {
    uint32_t length = 0;
    const char* text = row.text(2, &length);
    // The row's text comes with a length and is copied to add a terminator. The limit of 128 keeps
    // buffer[length] inside the 129 bytes; longer names are skipped.
    if (text == nullptr || length > 128) continue;
    char buffer[129];
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    if (cset_compare_names(buffer, name, db_collation(db)) == 0) {
      found = true;
      break;
    }
  }
  tcur_close(c);
  if (!found) {
    err_set1(ERR_DBSPACE_NOT_FOUND, name);
    return DBSPACE_NONE;
  }
  // `row` still holds the match, since the loop stopped on it before another fetch.
  const uint32_t file = static_cast<uint32_t>(row.number(0));
  int32_t kind = TABLE_STORE_ORDINARY;
  // Column 3 is read only when one of the two low capability bits is set; otherwise the dbspace
  // counts as ordinary.
  if ((db->capability_word() & 0x3) != 0 && !row.is_null(3)) {
    kind = static_cast<int32_t>(row.number(3));
  }
  // Written before the open below is tried, so it may be set even when DBSPACE_NONE is returned;
  // callers must go by the return value.
  if (storage_kind != nullptr) *storage_kind = kind;
  if (kind == TABLE_STORE_ORDINARY && cat_open_dbspace(file) == 0) {
    err_set1(ERR_DBSPACE_NOT_FOUND, name);
    return DBSPACE_NONE;
  }
  return file;
}

// The table stays the caller's on failure; nothing is released here. Names are compared under the
// database collation, so where it ignores case the list (a, b, A) is refused at i = 0, j = 2,
// before any column is looked up.
bool ddl_check_column_list(TableDef* table, const char* const* names, uint32_t count, bool allow_nullable) {
  const Collation* collation = db_collation(table->database);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = i + 1; j < count; ++j) {
      if (cset_compare_names(names[i], names[j], collation) == 0) {
        err_raise_416(names[i]);
        return false;
      }
    }
    const ColumnDef* column = nullptr;
    for (ColumnDef* c = table->columns; c != nullptr && column == nullptr; c = c->next) {
      if (cset_compare_names(c->name_text(), names[i], collation) == 0) column = c;
    }
    if (column == nullptr) {
      err_set1(ERR_COLUMN_NOT_FOUND, names[i]);
      return false;
    }
    if (!allow_nullable && column->accepts_null()) {
      err_set2(ERR_NULL_KEY_REFUSED, names[i], table_name(table));
      return false;
    }
  }
  return true;
}

bool ddl_check_condition_size(Database* db, uint32_t compiled_size) {
  // The limit itself is refused: with a block size of 4096, 4095 passes and 4096 does not.
  if (compiled_size < db->max_block_size) return true;
  err_raise_416("the compiled condition is too large");
  return false;
}

// Null has two meanings: with an error pending the compilation failed, without one there was no
// condition to compile. The domain check text is used only when `text` is null, and becomes a
// plain string literal.
ExprNode* ddl_compile_condition(Database* db, Connection* connection, int32_t storage_kind, const char* text,
                                uint32_t text_flags, const char* domain_check_text, ExprBuilder* builder) {
  if (builder == nullptr) return nullptr;
  if (text == nullptr) {
    if (domain_check_text == nullptr) return nullptr;
    ExprNode* literal = builder->new_string_literal(domain_check_text);
    if (literal == nullptr && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return literal;
  }
  if ((text_flags & DDL_CONDITION_EXTENSION_FORM) != 0 && storage_kind == TABLE_STORE_ORDINARY) {
    err_raise_416(DDL_TEXT_CONDITION_FORM);
    return nullptr;
  }
  const auto length = static_cast<uint32_t>(std::strlen(text));
  // Here the size test is applied to the source text's length, which stops an oversized condition
  // before it is parsed; without a database it is skipped.
  if (db != nullptr && !ddl_check_condition_size(db, length)) return nullptr;
  // The text is the SQL component's own printing (names that need quotes are written as
  // double-quoted identifiers): read with quoted identifiers on, whatever the connection's
  // setting ("my col" > 0 would otherwise compare a string).
  StatementRecord* parsed = stmt_exec_parse_generated(connection, text, length, PARSE_MODE_EXPRESSION);
  if (parsed == nullptr) {
    if (!err_pending()) err_raise(ERR_SYNTAX);
    return nullptr;
  }
  auto* condition = static_cast<ParseNode*>(parsed->detail);
  // The parser may wrap the expression in a body node; the condition proper is then its head.
  if (condition != nullptr && condition->kind == PN_EXPRESSION_BODY) {
    condition = reinterpret_cast<ExpressionBodyNode*>(condition)->head;
  }
  ExprNode* flag = nullptr;
  if (condition == nullptr) {
    err_raise(ERR_SYNTAX);
  } else {
    flag = xlate_condition_not_false_flag(builder, condition);
    if (flag == nullptr && !err_pending()) err_raise(ERR_SYNTAX);
  }
  // Freed only after translation, which reads the parse nodes. The flag was made through `builder`
  // and is still returned after this.
  stmt_exec_free(parsed);
  return err_pending() ? nullptr : flag;
}

// True means carry on with the reference still held. False means the table has been released,
// unlike a failure of ddl_check_column_list.
bool ddl_check_global_temp_free(Connection* connection, Database* db, TableDef* table) {
  if (table->kind != TABLE_KIND_TEMP_GLOBAL || table->has_flag(TDEF_SUPPLIED_TEMP)) return true;
  if (!stmt_user_connection_services()->table_in_use_elsewhere(db, connection, table)) return true;
  // The connection layer's own error (it could not answer) stays.
  if (!err_pending()) err_set1(ERR_TABLE_LOADED_ELSEWHERE, table_name(table));
  table->release();
  return false;
}
