// CREATE TABLE and tables made from queries (create_table.h).
#include "statements/create_table.h"

#include "statements/dml_checks.h"

#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include "catalog/catalog_create.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_checks.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/user_directory.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/sql_engine_calls.h"
#include "sql/statement_kinds.h"
#include "statements/authority.h"
#include "statements/create_index.h"
#include "statements/definition_bracket.h"
#include "statements/definition_support.h"
#include "statements/dml_checks.h"
#include "statements/drop_table.h"
#include "statements/table_rows.h"
#include "statements/users_and_grants.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// The computed-column letters are the format's from 37 on.
constexpr uint16_t kFormatComputedColumns = 37;
constexpr uint32_t kTextLimit = 128;

// Catalog column positions depend on the database's capabilities, so they are looked up by name
// instead of being fixed. The answer is -1 without a current database. Callers test columns such
// as column_type or check for >= 0 before writing them.
int systab_at(uint32_t table, const char* name) {
  Database* db = db_current();
  return db == nullptr ? -1 : systab_column_position(table, name, db_dictionary(db)->capabilities);
}

// A printed text (consumes the buffer); false when printing failed.
bool take_text(ValueBuffer* buffer, std::string* out) {
  if (buffer == nullptr) return false;
  const uint32_t n = vbuf_length(buffer);
  out->assign(n, '\0');
  const size_t got = vbuf_copy_out_range(buffer, 0, out->data(), n);
  // Cuts the text to what was really copied, so that a short copy leaves no null padding at its
  // end.
  out->resize(got);
  vbuf_release(buffer);
  return true;
}

bool print_expression(ParseNode* expression, std::string* out) {
  return take_text(sql_unparse_mode1_into(expression, false), out);
}

// A column's check as its condition's text (the kind-117 node holds the condition).
bool print_check(ParseNode* check, std::string* out) {
  return print_expression(reinterpret_cast<OperatorNode*>(check)->operand[0], out);
}

// The table's check as stored: the plain condition, or, when one of its checks has a
// constraint name, each check with its name (catalog/table_checks.h). A name that cannot
// be stored in that text is a syntax error.
bool print_table_check(const TableDefinition* def, std::string* out) {
  // One name among the checks is enough to store the text in parts; without names the whole
  // condition in def->check is printed as one.
  bool named = false;
  for (const ListCell* n = def->check_names; n != nullptr; n = n->next) named = named || n->element != nullptr;
  if (!named) return print_check(def->check, out);
  std::vector<TableCheckPart> parts;
  const ListCell* n = def->check_names;
  // Names and conditions are walked in step. If the name list ends first, the remaining checks are
  // stored without a name.
  for (const ListCell* c = def->check_parts; c != nullptr; c = c->next, n = n != nullptr ? n->next : nullptr) {
    TableCheckPart part;
    if (n != nullptr && n->element != nullptr) part.name = static_cast<const char*>(n->element);
    if (!print_check(static_cast<ParseNode*>(c->element), &part.condition)) return false;
    parts.push_back(std::move(part));
  }
  if (!cat_table_checks_text(parts, out)) {
    for (const TableCheckPart& p : parts) {
      if (p.name.find("*/") != std::string::npos || p.name.find("/*") != std::string::npos) {
        err_set1(ERR_SYNTAX, p.name.c_str());
        break;
      }
    }
    return false;
  }
  return true;
}

// Names match without regard to case, so PRIMARY KEY (ID) covers a column id. A table without a
// key clause matches nothing.
bool name_in(const KeyItem* key, const char* name) {
  if (key == nullptr) return false;
  for (const ListCell* c = key->columns; c != nullptr; c = c->next) {
    if (strcasecmp(static_cast<const char*>(c->element), name) == 0) return true;
  }
  return false;
}

uint16_t definition_flags(const TableDefinition* def, int32_t kind) {
  uint16_t flags = 0;
  // Kind 65 and the declare statement are temporary whatever the definition's own flags say; kind
  // 64 adds nothing by itself.
  if ((def->flags & TABLEDEF_LOCAL_TEMPORARY) != 0 || kind == 65 || kind == STMT_DECLARE_TEMP_TABLE) {
    flags |= DDL_TABLE_TEMPORARY;
  }
  if ((def->flags & TABLEDEF_GLOBAL_TEMPORARY) != 0) flags |= DDL_TABLE_TEMPORARY | DDL_TABLE_GLOBAL | DDL_TABLE_OPTION_10;
  // Rows that go at commit: the row's column 4, the definition's TDEF_TEMP_LAST_PAGE_ONE.
  // Without the clause (or with ON COMMIT PRESERVE ROWS) they stay.
  if ((def->flags & TABLEDEF_DELETE_ROWS) != 0) flags |= DDL_TABLE_OPTION_8;
  if ((def->flags & TABLEDEF_EXISTING) != 0) flags |= DDL_TABLE_PROXY;
  return flags;
}

// Drops a table this statement made: the loaded definition (the bracket's rollback takes
// its rows back), or a declared temporary table from the connection's list.
// `give_back`: the statement's own rollback follows (a stand-alone statement): the pages
// the table took go back first.
void drop_new_table(Database* db, uint32_t table_id, bool declared, bool give_back = false) {
  if (table_id == 0) return;
  // The error that made the statement fail is set aside: the drop runs on a clean error state, its
  // own errors are discarded, and the first error is pending again afterwards.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  if (declared) {
    uint32_t status = ERR_SUCCESS;
    if (TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE)) {
      cat_table_unload(t);
      t->release();
    }
  } else {
    // Its pages go back before the rollback takes its rows: nothing else has seen them.
    if (give_back) cat_give_back_new_table_pages(db, table_id);
    cat_drop_table_by_id(db, table_id);
  }
  err_clear();
  err_restore_state(&saved);
  err_free_saved(&saved);
}

// The column rows of a table definition (steps 9 to 14). False with the error recorded.
bool add_columns(Database* db, const TableDefinition* def, uint32_t table_id, uint16_t flags, int32_t storage_kind) {
  const DbDictionary* d = db_dictionary(db);
  const int name_at = systab_at(SYSTAB_COLUMNS, "column_name");
  const int default_at = systab_at(SYSTAB_COLUMNS, "default");
  const int check_at = systab_at(SYSTAB_COLUMNS, "check");
  const int class_at = systab_at(SYSTAB_COLUMNS, "column_type");
  const int key_at = systab_at(SYSTAB_COLUMNS, "primary_key");
  static const char kKeyYes = 'Y';
  static const char kKeySecond = CAT_LETTER_KEY_SECOND_FORM;
  static const char kComputed = CAT_LETTER_COMPUTED;
  static const char kOrdinary = CAT_LETTER_ORDINARY;
  for (const ListCell* c = def->columns; c != nullptr; c = c->next) {
    const auto* column = static_cast<const ColumnItem*>(c->element);
    CatalogRow row;
    row.set_number(0, table_id);
    const std::string name(column->name != nullptr ? column->name : "");
    row.set_text(static_cast<uint32_t>(name_at), name.data(),
                 static_cast<uint32_t>(name.size() > kTextLimit ? kTextLimit : name.size()));
    DdlDomain domain;
    // The domain record filled here supplies the default and check texts used further down when
    // the column has none of its own.
    const uint32_t typed = ddl_fill_column_type(&row, column, &domain);
    if (typed == ERR_NEEDS_NEWER_FORMAT) {
      err_set1(ERR_NEEDS_NEWER_FORMAT, name.c_str());
      return false;
    }
    if (typed != ERR_SUCCESS) {
      if (!err_pending()) err_set1(typed, name.c_str());
      return false;
    }
    // Default: the printed expression, an auto-number, or the domain's.
    std::string default_text;
    const bool computed = column->compute != nullptr;
    // All four sources share the catalog's default column and the first match wins: computed
    // expression, explicit default, auto-number keyword, domain default. A column with both
    // DEFAULT 5 and the identity flag therefore stores the printed 5.
    if (computed) {
      if (d->format_version < kFormatComputedColumns) {
        err_set1(ERR_GENERATED_COLUMN_FORMAT, name.c_str());
        return false;
      }
      if (!print_expression(column->compute, &default_text)) {
        if (!err_pending()) err_set1(ERR_FATAL, name.c_str());
        return false;
      }
    } else if (column->default_value != nullptr) {
      if (!print_expression(column->default_value, &default_text)) {
        if (!err_pending()) err_set1(ERR_FATAL, name.c_str());
        return false;
      }
    } else if ((column->flags & COLUMN_IDENTITY) != 0) {
      default_text = CAT_DEFAULT_KEYWORDS[0];
    } else if (domain.default_text != nullptr) {
      default_text = domain.default_text;
    }
    if (default_text.size() > kTextLimit) {
      // A default the catalog cannot keep whole is refused rather than cut into another one.
      err_set2(ERR_NOT_SUPPORTED, name.c_str(), "a default or computed expression longer than 128 characters");
      return false;
    }
    if (!default_text.empty() || computed) {
      row.set_text(static_cast<uint32_t>(default_at), default_text.data(), static_cast<uint32_t>(default_text.size()));
    }
    if (d->format_version >= kFormatComputedColumns && class_at >= 0) {
      row.set_text(static_cast<uint32_t>(class_at), computed ? &kComputed : &kOrdinary, 1);
    }
    // Column check: the column's own, else the domain's.
    std::string check_text;
    if (column->check != nullptr) {
      if (!print_check(column->check, &check_text)) {
        if (!err_pending()) err_set1(ERR_FATAL, name.c_str());
        return false;
      }
    } else if (domain.check_text != nullptr) {
      check_text = domain.check_text;
    }
    if (!check_text.empty()) {
      if (!ddl_check_condition_size(db, static_cast<uint32_t>(check_text.size()))) return false;
      if (check_at >= 0) {
        row.set_text(static_cast<uint32_t>(check_at), check_text.data(), static_cast<uint32_t>(check_text.size()));
      }
    }
    // Primary key.
    if (name_in(def->primary_key, name.c_str()) || (column->flags & COLUMN_PRIMARY_KEY) != 0) {
      row.set_text(static_cast<uint32_t>(key_at), (flags & DDL_TABLE_SECOND_FORM) != 0 ? &kKeySecond : &kKeyYes, 1);
    }
    (void)storage_kind;
    // The row's text fields point into name, default_text and check_text, so these strings must
    // live until this call has written the row.
    const uint32_t added = cat_add_column(db, &row, flags & DDL_TABLE_PASS_TO_COLUMNS);
    if (added != ERR_SUCCESS) {
      // An error recorded by the catalog wins over the bare status. A refused null key is reported
      // with the table's name as well as the column's; other statuses carry the column alone.
      if (!err_pending()) {
        if (added == ERR_NULL_KEY_REFUSED) {
          const char* table = def->table != nullptr ? def->table->table : "";
          err_set2(added, name.c_str(), table);
        } else {
          err_set1(added, name.c_str());
        }
      }
      return false;
    }
  }
  return true;
}

// The constraint indexes: the UNIQUE table constraints, then each column's UNIQUE.
bool add_constraints(Database* db, const TableDefinition* def, uint32_t table_id, uint32_t creator, uint32_t file,
                     const char* table_name, uint16_t flags, int32_t storage_kind) {
  (void)db;
  const int32_t free_space = def->value >= 0 ? def->value : 0;
  for (const ListCell* c = def->keys; c != nullptr; c = c->next) {
    const auto* key = static_cast<const KeyItem*>(c->element);
    ddl_add_unique_constraint(nullptr, creator, table_id, file, key->columns, (flags & DDL_TABLE_SECOND_FORM) != 0,
                              free_space, table_name, storage_kind);
    // The call's result is not used: failure shows in the error state, which has to be tested
    // after each index.
    if (err_pending()) return false;
  }
  for (const ListCell* c = def->columns; c != nullptr; c = c->next) {
    const auto* column = static_cast<const ColumnItem*>(c->element);
    if ((column->flags & COLUMN_UNIQUE) == 0) continue;
    // Wraps the column's name as a one-cell key list on the stack, which lasts for the call. Value
    // 1 counts as ascending by the test in ddl_create_index, where only 2 means descending.
    ListCell one{nullptr, const_cast<char*>(column->name), 1};
    ddl_add_unique_constraint(nullptr, creator, table_id, file, &one, (flags & DDL_TABLE_SECOND_FORM) != 0, free_space,
                              table_name, storage_kind);
    if (err_pending()) return false;
  }
  return true;
}

}  // namespace

// Returns the new table id, or -1 with the error recorded; int64_t has room for any uint32_t id
// beside the -1. With standalone set, a table that is not declared gets its definition bracket
// opened and ended here. Without it the bracket belongs to the caller, whose rollback takes the
// rows back.
int64_t ddl_create_table(StatementRecord* statement, bool from_procedure, bool standalone) {
  Database* db = db_current();
  if (db == nullptr || statement == nullptr || statement->detail == nullptr) {
    service_unavailable("CREATE TABLE without a database");
    return -1;
  }
  const auto* def = static_cast<const TableDefinition*>(statement->detail);
  const char* table_name = def->table != nullptr ? def->table->table : nullptr;
  const char* owner = def->table != nullptr ? def->table->owner : nullptr;
  if (table_name == nullptr || def->columns == nullptr) {
    err_raise_416("a table needs a name and a column");
    return -1;
  }
  DbDictionary* d = db_dictionary(db);
  uint16_t flags = definition_flags(def, statement->kind);
  if (standalone) flags |= DDL_TABLE_STANDALONE;
  // A declared table skips the bracket, the engine entry and the RESOURCE test below, and on
  // failure is dropped by unloading its definition, not through the catalog.
  const bool declared = ddl_is_declared_temp(flags);
  const bool temporary = (flags & DDL_TABLE_TEMPORARY) != 0;

  // Forms refused before anything is taken or written.
  if (def->references != nullptr) {
    err_set2(ERR_NOT_SUPPORTED, DDL_TEXT_FOREIGN_KEY, table_name);
    return -1;
  }
  // The storage kind: a storage extension keeps the tables of a database that has one.
  int32_t kind = db->extension != nullptr ? TABLE_STORE_EXTENSION : TABLE_STORE_ORDINARY;
  const uint32_t run = db->run_flags.load(std::memory_order_relaxed);
  // These modes override the choice of an extension, and so does a call from a procedure while the
  // database's state is 0: such tables are ordinary even where an extension is present.
  if ((run & (DBRUN_READONLY_MODE | DBRUN_MODE3)) != 0) kind = TABLE_STORE_ORDINARY;
  if (from_procedure && db->state.load(std::memory_order_relaxed) == 0) kind = TABLE_STORE_ORDINARY;
  if (def->location != nullptr || (flags & DDL_TABLE_PROXY) != 0) {
    // No remote-table component exists: every remote form is refused here, before any lock.
    err_raise_416((flags & DDL_TABLE_PROXY) != 0 ? DDL_TEXT_PROXY_TABLE : DDL_TEXT_REMOTE_TABLE);
    return -1;
  }
  if ((flags & DDL_TABLE_SECOND_FORM) != 0 && kind == TABLE_STORE_ORDINARY) {
    err_raise_416(DDL_TEXT_SECOND_FORM);
    return -1;
  }

  // 1. The bracket, the exclusive section and the RESOURCE authority.
  TaskContext* task = thr_current_task();
  bool entered = false;
  if (!declared) {
    // The bracket comes first and the engine second. If the bracket cannot be opened nothing is
    // held yet, so a plain return is enough; every later failure has to undo both.
    if (standalone && !stmt_begin_definition()) return -1;
    sched_enter_engine(task, kind == TABLE_STORE_EXTENSION ? 1 : 0, 0);
    entered = true;
    // The fail() lambda does not exist yet, so this branch undoes the steps itself. No row has
    // been written, hence there is nothing to drop.
    if (!auth_has_authority(AUTH_RESOURCE, true)) {
      err_raise_message(MSG_DBA_NEEDED, table_name);
      sched_leave_engine(task);
      if (standalone) stmt_end_definition();
      return -1;
    }
  }
  uint32_t table_id = 0;
  // Captures table_id by reference: while it is 0 the drop does nothing, and once the table row is
  // written the same lambda drops that table. The drop must come before the bracket's end, whose
  // rollback removes the rows.
  auto fail = [&]() -> int64_t {
    drop_new_table(db, table_id, declared, standalone && !declared);
    if (!declared && standalone) stmt_end_definition();
    if (entered) sched_leave_engine(task);
    return -1;
  };
  if (kind == TABLE_STORE_EXTENSION) {
    service_unavailable("tables of a storage extension");
    return fail();
  }

  // 3. File placement.
  const uint32_t file = temporary ? 15u : 0u;
  CatalogRow row;
  // The same number, 15 for a temporary table and 0 otherwise, is later passed on for the
  // constraint indexes, so table and indexes agree on the file.
  row.set_number(1, file);
  // 6. The free-space setting.
  const int default_at = systab_at(SYSTAB_TABLES, "index_default");
  // Written only when capability bit 0x4 is set and this catalog has the column. ddl_create_index
  // tests the same bit for its index row.
  if (default_at >= 0 && (d->capabilities & 0x4u) != 0) {
    row.set_number(static_cast<uint32_t>(default_at), d->default_index_option);
  }
  // 7. The table check: its condition printed back, kept in the row's definition text (the
  // row points at the text until it is written).
  std::string check_text;
  if (def->check != nullptr) {
    if (!print_table_check(def, &check_text)) {
      if (!err_pending()) err_set1(ERR_FATAL, table_name);
      return fail();
    }
    if (!ddl_check_condition_size(db, static_cast<uint32_t>(check_text.size()))) return fail();
    const int check_at = systab_at(SYSTAB_TABLES, "view_definition");
    if (check_at >= 0) {
      row.set_text(static_cast<uint32_t>(check_at), check_text.data(), static_cast<uint32_t>(check_text.size()));
    }
  }
  // 8. The table row.
  if (ddl_write_table_row(nullptr, &row, owner, table_name, flags, true, kind) != 1) return fail();
  // The row now holds the id and the creator, which are read back from it. Until table_id is set
  // here, fail() has no table to drop.
  table_id = static_cast<uint32_t>(row.number(0));
  const uint32_t creator = static_cast<uint32_t>(row.number(static_cast<uint32_t>(systab_at(SYSTAB_TABLES, "creator"))));
  // 9 to 14. The columns.
  if (!add_columns(db, def, table_id, flags, kind)) return fail();
  if (cat_finish_table_columns(db, table_id) != ERR_SUCCESS) return fail();
  // 15. The constraint indexes.
  if (!add_constraints(db, def, table_id, creator, file, table_name, flags, kind)) return fail();
  if (err_pending()) return fail();
  // 16. The new definition, and its percent free.
  uint32_t status = ERR_SUCCESS;
  // Reads the new table back as a loaded definition, which the check compilation and the
  // percent-free setting work on. The reference has to be released on each way out below.
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) {
    if (!err_pending()) err_set1(status, table_name);
    return fail();
  }
  // Every check compiles over the table's columns.
  if (!ddl_compile_table_checks(t)) {
    t->release();
    return fail();
  }
  // A negative value means that no percentage was given and is skipped. The id test leaves out the
  // tables numbered up to SYSTAB_OBJECT_VALUES.
  if (def->value >= 0 && def->value <= 100 && table_id > SYSTAB_OBJECT_VALUES) {
    if (!cat_set_table_percent_free(t, 0, def->value)) {
      t->release();
      return fail();
    }
  }
  t->release();
  if (table_id == SYSTAB_TABLES) db->run_flags.fetch_or(DBRUN_FILL_NEXT_IDS_A, std::memory_order_relaxed);
  // 17. The end.
  if (!declared && standalone) {
    stmt_end_definition();
    // Ending the bracket shows a failure only through the error state. fail() cannot be used any
    // more, since it would end the bracket a second time.
    if (err_pending()) {
      // The commit failed: nothing of the table stays.
      drop_new_table(db, table_id, false);
      if (entered) sched_leave_engine(task);
      return -1;
    }
  }
  if (entered) sched_leave_engine(task);
  return table_id;
}

// ---- Tables made from queries ----------------------------------------------------------------

std::vector<std::string> ddl_result_column_names(const DdlResultColumn* columns, size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  size_t unnamed = 0;
  for (size_t i = 0; i < count; ++i) {
    const DdlResultColumn& c = columns[i];
    // The select list's name wins over the described one; null and empty both count as missing.
    const char* own = c.select_name != nullptr && *c.select_name != '\0' ? c.select_name : c.described_name;
    if (own != nullptr && *own != '\0') {
      names.emplace_back(own);
      continue;
    }
    std::string name(CAT_DEFAULT_COLUMN_NAME);
    // The first unnamed column takes the bare default name and later ones add a number: three of
    // them get the name, the name with 1 and the name with 2. Named columns in between do not
    // advance the count.
    if (unnamed > 0) name += std::to_string(unnamed);
    ++unnamed;
    names.push_back(std::move(name));
  }
  return names;
}

// Adds a query's result columns to a table whose row already exists, then finishes the column
// phase. Apart from the case without a database, each failure drops the table here before false is
// returned.
bool ddl_add_result_columns(Connection* /*connection*/, const CatalogRow& table_row, const char* const* explicit_names,
                            size_t explicit_count, const DdlResultColumn* columns, size_t count) {
  Database* db = db_current();
  if (db == nullptr) {
    service_unavailable("result columns without a database");
    return false;
  }
  const DbDictionary* d = db_dictionary(db);
  const uint32_t table_id = static_cast<uint32_t>(table_row.number(0));
  // Whether the table is declared is found out before the first failure that drops it, because
  // drop_new_table treats the two kinds differently. A table that is not loaded counts as not
  // declared.
  TableDef* probe = cat_get_loaded_table(db, table_id);
  const bool declared = probe != nullptr && probe->has_flag(TDEF_SUPPLIED_TEMP);
  if (probe != nullptr) probe->release();
  if (explicit_names != nullptr && explicit_count != count) {
    err_set1(ERR_VIEW_DEFINITION, "the column names and the query's columns differ in number");
    drop_new_table(db, table_id, declared);
    return false;
  }
  const std::vector<std::string> names = ddl_result_column_names(columns, count);
  const int name_at = systab_at(SYSTAB_COLUMNS, "column_name");
  const int key_at = systab_at(SYSTAB_COLUMNS, "primary_key");
  const int code_at = systab_at(SYSTAB_COLUMNS, "domain_id");
  const int nulls_at = systab_at(SYSTAB_COLUMNS, "nulls");
  const int width_at = systab_at(SYSTAB_COLUMNS, "width");
  const int scale_at = systab_at(SYSTAB_COLUMNS, "scale");
  const int estimate_at = systab_at(SYSTAB_COLUMNS, "estimate");
  const int class_at = systab_at(SYSTAB_COLUMNS, "column_type");
  static const char kNo = 'N';
  static const char kYes = 'Y';
  static const char kOrdinary = CAT_LETTER_ORDINARY;
  for (size_t i = 0; i < count; ++i) {
    const DdlResultColumn& c = columns[i];
    // Both arms of the condition give a temporary string, whose life the reference extends to the
    // end of the loop body, past cat_add_column.
    const std::string& name = explicit_names != nullptr ? std::string(explicit_names[i]) : names[i];
    CatalogRow row;
    row.set_number(0, table_id);
    row.set_text(static_cast<uint32_t>(key_at), &kNo, 1);
    row.set_number(static_cast<uint32_t>(code_at), c.type_code);
    row.set_text(static_cast<uint32_t>(nulls_at), c.nullable ? &kYes : &kNo, 1);
    int64_t width = c.width;
    const TypeDescriptor* type = type_descriptor_for(c.type_code);
    // A string column described with width 0 is stored with width 1; other types keep their 0.
    if (width == 0 && type != nullptr && type->has_class(TYPE_CLASS_STRING)) width = 1;
    row.set_number(static_cast<uint32_t>(width_at), width);
    row.set_number(static_cast<uint32_t>(scale_at), c.scale);
    row.set_number(static_cast<uint32_t>(estimate_at), 0);
    if (d->format_version >= kFormatComputedColumns && class_at >= 0) {
      row.set_text(static_cast<uint32_t>(class_at), &kOrdinary, 1);
    }
    row.set_text(static_cast<uint32_t>(name_at), name.data(),
                 static_cast<uint32_t>(name.size() > kTextLimit ? kTextLimit : name.size()));
    const uint32_t added = cat_add_column(db, &row, 0);
    if (added != ERR_SUCCESS) {
      if (!err_pending()) err_set1(added, name.c_str());
      drop_new_table(db, table_id, declared);
      return false;
    }
  }
  if (cat_finish_table_columns(db, table_id) != ERR_SUCCESS) {
    drop_new_table(db, table_id, declared);
    return false;
  }
  return true;
}

// Each quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
// early. A null name gives an empty pair of quotes.
std::string ddl_quote_identifier(const char* name) {
  std::string out("\"");
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
    if (*p == '"') out.push_back('"');
    out.push_back(*p);
  }
  out.push_back('"');
  return out;
}

std::string ddl_create_statement_text(const char* owner, const char* table, const DdlResultColumn* columns,
                                      size_t count) {
  // Only builds text; nothing is executed here. Column names come from ddl_result_column_names, so
  // they agree with those ddl_add_result_columns gives when it has no explicit names.
  std::string text("CREATE TABLE ");
  if (owner != nullptr && *owner != '\0') {
    text.append(ddl_quote_identifier(owner));
    text.push_back('.');
  }
  text += ddl_quote_identifier(table);
  text += " (";
  const std::vector<std::string> names = ddl_result_column_names(columns, count);
  for (size_t i = 0; i < count; ++i) {
    const DdlResultColumn& c = columns[i];
    if (i > 0) text += ",";
    text += ddl_quote_identifier(names[i].c_str());
    text += " ";
    const TypeDescriptor* type = type_descriptor_for(c.type_code);
    // These three codes are spelled with a fixed keyword. Others use the descriptor's name, and a
    // code without a descriptor becomes integer.
    switch (c.type_code) {
      case TYPE_STRING:
      case TYPE_FIXCHAR: text += "char"; break;
      case TYPE_BINARY_ALT: text += "varbinary"; break;
      default: text += type != nullptr ? type->name() : "integer"; break;
    }
    // Types with class bit 0x02 but not 0x08 take a length of at least 1, so width 0 prints (1).
    // The decimal codes take two numbers: width 10 and scale 2 print (10,2).
    if (type != nullptr && (type->class_flags() & 0x02u) != 0 && (type->class_flags() & 0x08u) == 0) {
      text.push_back('(');
      text.append(std::to_string(c.width > 0 ? c.width : 1));
      text.push_back(')');
    } else if (c.type_code == TYPE_DECIMAL || c.type_code == TYPE_DECIMAL_ALT) {
      text.push_back('(');
      text.append(std::to_string(c.width));
      text.push_back(',');
      text.append(std::to_string(c.scale));
      text.push_back(')');
    }
    text += c.nullable ? " NULL" : " NOT NULL";
  }
  text += ")";
  return text;
}

int64_t ddl_create_table_from_query(StatementRecord* /*statement*/, bool /*from_procedure*/) {
  service_unavailable("cur_prepare_query_quiet");
  return -1;
}

// ---- Executors by statement kind -------------------------------------------------------------

namespace {

int64_t run_create_table(StatementRecord* s) { return ddl_create_table(s, false); }
// Unlike ddl_create_table, which answers -1, this one answers 0 on failure, so a caller has to
// read the result by kind or look at the error state.
int64_t run_create_index(StatementRecord* s) { return ddl_create_index(s); }
int64_t run_from_query(StatementRecord* s) { return ddl_create_table_from_query(s, false); }
int64_t run_grant(StatementRecord* s) { return stmt_execute_grant_record(s, false); }
int64_t run_revoke(StatementRecord* s) { return stmt_execute_grant_record(s, true); }
int64_t run_drop_table(StatementRecord* s) { return ddl_drop_table(s); }

}  // namespace

// Maps a statement kind to the function that runs it. Null means that the kind has no executor
// here, so the caller must test the result before calling it.
DefinitionExecutor stmt_definition_executor(int32_t kind) {
  switch (kind) {
    case STMT_CREATE_TABLE:
    // Kinds 64 and 65 also run through ddl_create_table, where definition_flags makes 65 a
    // temporary table.
    case 64:
    case 65:
    case STMT_DECLARE_TEMP_TABLE:
      return run_create_table;
    case STMT_CREATE_INDEX:
      return run_create_index;
    case STMT_DROP_TABLE:
      return run_drop_table;
    case STMT_SELECT_INTO_TEMP:
      return run_from_query;
    case STMT_GRANT:
      return run_grant;
    case STMT_REVOKE:
      return run_revoke;
    default:
      return nullptr;
  }
}
