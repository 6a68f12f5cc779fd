// Catalog maintenance of a table's columns and names (table_columns_upkeep.h).
#include "catalog/table_columns_upkeep.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/index_storage.h"
#include "access/table_storage.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/page_release.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

uint32_t refuse(uint32_t status) {
  err_set(status);
  return status;
}

uint32_t refuse_named(uint32_t status, const char* name) {
  err_set1(status, name != nullptr ? name : "");
  return status;
}

uint32_t upkeep_recorded_or(uint32_t fallback) { return err_pending() ? err_current_number() : fallback; }

int columns_position(Database* db, const char* name) {
  return systab_column_position(SYSTAB_COLUMNS, name, db_dictionary(db)->capabilities);
}

int tables_position(Database* db, const char* name) {
  return systab_column_position(SYSTAB_TABLES, name, db_dictionary(db)->capabilities);
}

bool upkeep_same_name(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

std::string upkeep_cell_text(const CatalogRow& row, int at) {
  if (at < 0) return {};
  uint32_t length = 0;
  const char* text = row.text(static_cast<uint32_t>(at), &length);
  return text != nullptr ? std::string(text, length) : std::string();
}


// The row id of a table's row in system table `systab` keyed by (column 0, column 1).
bool find_row(Database* db, uint32_t systab, int64_t key0, int64_t key1, CatalogRowId* out) {
  CatalogCursor cursor(db, systab);
  if (!cursor) return false;
  tcur_key_value(cursor.get(), 0, key0);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    if (row.number(0) == key0 && row.number(1) == key1) {
      *out = at;
      return true;
    }
  }
  return false;
}

// Deletes the rows of system table `systab` whose columns c0 and c1 hold v0 and v1 (logged
// and undoable); the count, or -1 with the error recorded.
int32_t delete_rows_by_two_keys(Database* db, uint32_t systab, uint32_t c0, int64_t v0, uint32_t c1, int64_t v1) {
  CatalogStore* store = cat_store_of(db);
  if (store == nullptr || cat_store_table(store, systab) == nullptr) return 0;  // a table the file does not keep has no rows
  return cat_delete_rows_by_two_keys(db, systab, c0, v0, c1, v1);
}

// The start of a change of a table's definition in the current transaction: the table's
// figures saved into its row (a definition read back from the rows after a rollback has
// them), then the undo record that, on rollback, reads the definition again from its
// restored rows. Made before the first catalog row changes, so that the rollback reaches it
// after every row is back.
bool begin_definition_change(TableDef* t, CatalogTxn* txn) {
  if (!cat_current_txn(txn)) return false;
  if (!cat_save_table_counters(t, false)) return false;
  txn->undo->record_definition_changed(static_cast<int32_t>(t->id()));
  return true;
}

// The definition is read again from its rows (and a bound table bound again).
bool reinstall(Database* db, uint32_t table_id) {
  cat_unload_table_by_id(db, table_id);
  return db_table_definition_changed(db, table_id);
}

// ---- The planned columns -------------------------------------------------------------------

struct PlannedColumn {
  uint32_t id = 0;
  std::string name;
  TypeRef type{};
  bool nullable = false;
  bool key = false;
  const ColumnDef* old = nullptr;  // the column it continues, or none (added)
  bool layout_changed = false;     // type or nullability differs from the old column's
};

TypeRef type_of_row(const CatalogRow& row, int16_t user_type) {
  TypeRef type{};
  val_init_type(&type, static_cast<int>(row.number(3)), user_type);
  col_type_set_width_scale(&type, row.number(5), row.number(6));
  return type;
}

bool index_uses(const IndexDef* x, const ColumnDef* c) {
  for (uint32_t k = 0; k < x->key_count && x->keys != nullptr && k < x->key_capacity; ++k) {
    if (x->keys[k].column == c) return true;
  }
  return false;
}

PlannedColumn* planned_by_name(std::vector<PlannedColumn>* plan, const std::string& name) {
  for (PlannedColumn& p : *plan) {
    if (upkeep_same_name(p.name.c_str(), name.c_str())) return &p;
  }
  return nullptr;
}

// Whether an SQL text names `name` as an identifier (letter case ignored): plain words,
// "quoted" and [bracketed] identifiers count, string literals and comments do not. A word
// that only looks like the column (another table's column of that name, a function) counts
// too: a drop refused wrongly is safer than a check that can no longer be compiled.
bool text_names_column(const char* text, const char* name) {
  if (text == nullptr || name == nullptr || *name == 0) return false;
  const auto word_char = [](unsigned char ch) {
    return std::isalnum(ch) != 0 || ch == '_' || ch == '$' || ch == '#' || ch == '@' || ch >= 0x80;
  };
  const size_t n = std::strlen(name);
  const char* p = text;
  while (*p != 0) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '\'') {
      // A literal: '' inside it is a quote.
      for (++p; *p != 0; ++p) {
        if (*p == '\'' && p[1] == '\'') {
          ++p;
        } else if (*p == '\'') {
          ++p;
          break;
        }
      }
      continue;
    }
    if (ch == '-' && p[1] == '-') {
      while (*p != 0 && *p != '\n') ++p;
      continue;
    }
    if (ch == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      p = end != nullptr ? end + 2 : p + std::strlen(p);
      continue;
    }
    if (ch == '"' || ch == '[') {
      const char close = ch == '"' ? '"' : ']';
      const char* start = p + 1;
      const char* end = std::strchr(start, close);
      if (end == nullptr) end = start + std::strlen(start);
      if (static_cast<size_t>(end - start) == n && strncasecmp(start, name, n) == 0) return true;
      p = *end != 0 ? end + 1 : end;
      continue;
    }
    if (word_char(ch)) {
      const char* start = p;
      while (*p != 0 && word_char(static_cast<unsigned char>(*p))) ++p;
      if (static_cast<size_t>(p - start) == n && strncasecmp(start, name, n) == 0) return true;
      continue;
    }
    ++p;
  }
  return false;
}

// Whether a text of the table other than the column's own names the column: the table's
// check, another column's check or computed text.
bool table_texts_name(const TableDef* t, const ColumnDef* column) {
  const char* name = column->name_text();
  if (text_names_column(t->check_text, name)) return true;
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    if (c == column) continue;
    if (text_names_column(c->check_text, name) || text_names_column(c->expression_text, name)) return true;
    if ((c->flags & COL_COMPUTED) != 0 && text_names_column(c->default_text, name)) return true;
  }
  return false;
}

struct ColumnPlan {
  std::vector<PlannedColumn> columns;
  bool rewrite = false;  // the row layout changes
};

// Checks every change against the definition and plans the new column list; 473 or the
// refusal (recorded). Added columns get their ids written into their rows.
uint32_t plan_changes(Database* db, TableDef* t, CatalogRowChange* changes, ColumnPlan* plan) {
  const int name_at = columns_position(db, "column_name");
  const bool has_rows = cat_table_row_count(t) > 0;
  uint32_t highest = 0;
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    PlannedColumn p;
    p.id = c->column_number;
    p.name = c->name_text() != nullptr ? c->name_text() : "";
    p.type = c->type;
    p.nullable = c->accepts_null();
    p.key = c->is_key();
    p.old = c;
    plan->columns.push_back(p);
    if (c->column_number > highest) highest = c->column_number;
  }
  for (CatalogRowChange* ch = changes; ch != nullptr; ch = ch->next) {
    const std::string name = upkeep_cell_text(ch->row, name_at);
    const char key_letter = ch->row.letter(2);
    const char nulls = ch->row.letter(4);
    switch (ch->kind) {
      case CAT_CHANGE_ADD_COLUMN: {
        const bool nullable = nulls == CAT_LETTER_YES;
        if (!nullable && has_rows && t->id() > 7) return refuse_named(ERR_NOT_NULL_COLUMN_ON_ROWS, name.c_str());
        if (nullable && key_letter != 0 && key_letter != CAT_LETTER_NO) return refuse_named(ERR_NULL_KEY_REFUSED, name.c_str());
        if (planned_by_name(&plan->columns, name) != nullptr) return refuse_named(ERR_VARIABLE_DECLARED, name.c_str());
        if (highest >= 0xFFFFFFF0u) return refuse_named(ERR_NO_COLUMN_ID_LEFT, name.c_str());
        PlannedColumn p;
        p.id = ++highest;
        p.name = name;
        p.type = type_of_row(ch->row, static_cast<int16_t>(ch->extra));
        if (p.type.descriptor == nullptr) return refuse_named(ERR_NOT_SUPPORTED, name.c_str());
        p.nullable = nullable;
        p.key = key_letter != 0 && key_letter != CAT_LETTER_NO;
        ch->row.set_number(1, p.id);
        plan->columns.push_back(p);
        plan->rewrite = true;
        break;
      }
      case CAT_CHANGE_MODIFY_COLUMN: {
        PlannedColumn* p = planned_by_name(&plan->columns, name);
        if (p == nullptr) return refuse_named(ERR_COLUMN_NOT_FOUND, name.c_str());
        ch->row.set_number(1, p->id);
        if (!ch->row.is_null(3)) {
          const TypeRef type = type_of_row(ch->row, p->type.user_type_id);
          if (type.descriptor == nullptr) return refuse_named(ERR_NOT_SUPPORTED, name.c_str());
          const bool changed = type.descriptor != p->type.descriptor || type.param != p->type.param;
          if (changed && p->old != nullptr) {
            // The indexes over the column are built again; one that foreign keys reference
            // cannot be.
            for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
              if (index_uses(x, p->old) && x->referencing_head != nullptr) {
                return refuse_named(ERR_TABLE_DEFINITION_CHANGED, name.c_str());
              }
            }
          }
          p->type = type;
          p->layout_changed = p->layout_changed || changed;
        }
        const bool nullable = nulls == CAT_LETTER_UNSPECIFIED || nulls == 0 ? p->nullable : nulls == CAT_LETTER_YES;
        // Neither a primary-key column nor a key column of a unique constraint (which
        // foreign keys may reference) takes NULL.
        if (nullable && !p->nullable && (p->key || (p->old != nullptr && cat_column_in_unique_key(t, p->old)))) {
          return refuse_named(ERR_NULL_KEY_REFUSED, name.c_str());
        }
        p->layout_changed = p->layout_changed || nullable != p->nullable;
        p->nullable = nullable;
        if (p->layout_changed) plan->rewrite = true;
        break;
      }
      case CAT_CHANGE_DROP_COLUMN: {
        PlannedColumn* p = planned_by_name(&plan->columns, name);
        if (p == nullptr) return refuse_named(ERR_COLUMN_NOT_FOUND, name.c_str());
        ch->row.set_number(1, p->id);
        if (p->old != nullptr) {
          for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
            if (index_uses(x, p->old)) return refuse_named(ERR_TABLE_DEFINITION_CHANGED, name.c_str());
          }
          if (table_texts_name(t, p->old)) return refuse_named(ERR_COLUMN_IN_CHECK, name.c_str());
        }
        plan->columns.erase(plan->columns.begin() + (p - plan->columns.data()));
        plan->rewrite = true;
        break;
      }
      case CAT_CHANGE_KEY_MEMBERSHIP: {
        PlannedColumn* p = planned_by_name(&plan->columns, name);
        if (p == nullptr) return refuse_named(ERR_COLUMN_NOT_FOUND, name.c_str());
        if (p->nullable) return refuse_named(ERR_NULL_KEY_REFUSED, name.c_str());
        ch->row.set_number(1, p->id);
        p->key = key_letter != 0 && key_letter != CAT_LETTER_NO;
        break;
      }
      default:
        return refuse(ERR_NOT_SUPPORTED);
    }
  }
  // A definition lists its key columns first, then the others, each by column id, and a
  // row holds the columns in that order: a change of key membership (or an added key
  // column) can move columns, and the rows then change layout.
  std::stable_sort(plan->columns.begin(), plan->columns.end(), [](const PlannedColumn& a, const PlannedColumn& b) {
    return a.key != b.key ? a.key : a.id < b.id;
  });
  for (size_t j = 0; j < plan->columns.size(); ++j) {
    const PlannedColumn& p = plan->columns[j];
    if (p.old != nullptr && p.old->position != j) plan->rewrite = true;
  }
  if (!has_rows) plan->rewrite = false;
  return ERR_SUCCESS;
}

// ---- Rows in the new layout ----------------------------------------------------------------

// Converts the rows of the old binding into the planned columns: each planned column that
// continues an old one takes its value converted to the new type; an added column is NULL.
class RowConverter {
 public:
  ~RowConverter() {
    for (ExprNode* n : owned_) {
      // A conversion may be a chain of one-operand steps down to its holder.
      while (n != nullptr && !is_holder(n)) {
        ExprNode* below = n->operand_count > 0 ? expr_pair(n, 0)->operand : nullptr;
        if (n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
        expr_free(n);
        n = below;
      }
    }
    for (ExprNode* n : holders_) tcur_free_node(n);
  }

  // 473, or the failure recorded.
  uint32_t build(const StoredTableRef* old_ref, const ColumnPlan& plan) {
    const RowLayout* layout = old_ref->layout;
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      ExprNode* n = tcur_new_node(layout->columns[i]);
      if (n == nullptr) return refuse(ERR_OUT_OF_MEMORY);
      holders_.push_back(n);
    }
    for (const PlannedColumn& p : plan.columns) {
      Target target;
      target.nullable = p.nullable;
      if (p.old != nullptr && p.old->position < holders_.size()) {
        target.source = p.old->position;
        ExprNode* holder = holders_[target.source];
        ExprNode* conv = holder;
        if (holder->type.descriptor != p.type.descriptor || holder->type.param != p.type.param) {
          TypeRef type = p.type;
          conv = g_default_expr_builder.convert_to_typeref(holder, &type, 0, true);
          if (conv == nullptr || conv == g_default_expr_builder.error_result() ||
              (conv != holder && conv->operand_count > 1)) {
            err_clear();
            return refuse_named(ERR_CANNOT_CONVERT, p.name.c_str());
          }
          if (conv != holder) owned_.push_back(conv);
        }
        target.node = conv;
      }
      targets_.push_back(target);
    }
    return ERR_SUCCESS;
  }

  // The current row of `from` converted: 473, or 390 (a value lost) / 365 (a NULL in a
  // column that no longer accepts one) recorded.
  uint32_t convert(const TableRowAccess& from) {
    for (uint32_t i = 0; i < holders_.size(); ++i) {
      tcur_clear_node(holders_[i]);
      expr_invalidate_dependents(holders_[i]);
      if ((from.value(i)->flags & EXPR_NULL) != 0) {
        holders_[i]->flags = EXPR_NULL | EXPR_EVALUATED;
      } else if (!tcur_copy_value(holders_[i], from.value(i))) {
        return refuse(ERR_OUT_OF_MEMORY);
      }
      holders_[i]->flags |= EXPR_EVALUATED;
    }
    for (const Target& t : targets_) {
      if (t.node == nullptr) continue;
      if (t.node != holders_[t.source]) expr_evaluate(t.node);
      if (err_pending()) {
        err_clear();
        return refuse(ERR_CANNOT_CONVERT);
      }
      if ((t.node->flags & EXPR_NULL) == 0) continue;
      if ((holders_[t.source]->flags & EXPR_NULL) == 0) return refuse(ERR_CANNOT_CONVERT);
      if (!t.nullable) return refuse(ERR_NULL_KEY_REFUSED);
    }
    return ERR_SUCCESS;
  }

  // The converted row assigned to `to`'s columns (planned column j at position j).
  bool assign(TableRowAccess* to) {
    for (uint32_t j = 0; j < targets_.size(); ++j) {
      const Target& t = targets_[j];
      if (t.node == nullptr || (t.node->flags & EXPR_NULL) != 0) {
        to->set_null(j);
      } else if (!to->set_value(j, t.node)) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Target {
    ExprNode* node = nullptr;  // null: an added column (NULL)
    uint32_t source = 0;
    bool nullable = true;
  };
  bool is_holder(const ExprNode* n) const {
    for (const ExprNode* h : holders_) {
      if (h == n) return true;
    }
    return false;
  }
  std::vector<ExprNode*> holders_;
  std::vector<ExprNode*> owned_;
  std::vector<Target> targets_;
};

// Every row converted without writing: 473 or the first failure recorded.
uint32_t check_rows_convert(StoredTableRef* old_ref, const ColumnPlan& plan) {
  RowConverter conv;
  if (const uint32_t built = conv.build(old_ref, plan); built != ERR_SUCCESS) return built;
  TableRowAccess from(old_ref, nullptr);
  if (!from.usable()) return refuse(ERR_OUT_OF_MEMORY);
  for (;;) {
    const uint32_t at = from.fetch_next();
    if (at == 0) return ERR_SUCCESS;
    if (at > 1) return upkeep_recorded_or(at);
    if (const uint32_t s = conv.convert(from); s != ERR_SUCCESS) return s;
  }
}

// Every row of the old binding copied into the new one (its storage and indexes), neither
// logged nor recorded for undo: the new storage is reached only through the catalog rows
// of this transaction. 473 or the failure recorded.
uint32_t copy_rows(StoredTableRef* old_ref, StoredTableRef* new_ref, const ColumnPlan& plan) {
  RowConverter conv;
  if (const uint32_t built = conv.build(old_ref, plan); built != ERR_SUCCESS) return built;
  TableRowAccess from(old_ref, nullptr);
  TableRowAccess to(new_ref, nullptr);
  if (!from.usable() || !to.usable()) return refuse(ERR_OUT_OF_MEMORY);
  for (;;) {
    const uint32_t at = from.fetch_next();
    if (at == 0) return ERR_SUCCESS;
    if (at > 1) return upkeep_recorded_or(at);
    if (const uint32_t s = conv.convert(from); s != ERR_SUCCESS) return s;
    to.clear_values();
    if (!conv.assign(&to)) return upkeep_recorded_or(ERR_OUT_OF_MEMORY);
    if (const uint32_t s = to.insert(); s != STAB_OK) return upkeep_recorded_or(s);
  }
}

// ---- Catalog rows of the changes -----------------------------------------------------------

bool set_cell(Database* db, CatalogRowId at, uint32_t systab, int column, const CatalogCell& cell) {
  if (column < 0) return true;  // the database's rows have no such column
  return cat_row_set_column(db, at, systab, static_cast<uint32_t>(column), &cell);
}

uint32_t write_column_rows(Database* db, TableDef* t, CatalogRowChange* changes) {
  for (CatalogRowChange* ch = changes; ch != nullptr; ch = ch->next) {
    const int64_t column_id = ch->row.number(1);
    if (ch->kind == CAT_CHANGE_ADD_COLUMN) {
      CatalogRow row = ch->row;
      row.set_number(0, t->id());
      const char nulls[1] = {ch->row.letter(4) == CAT_LETTER_YES ? CAT_LETTER_YES : CAT_LETTER_NO};
      row.set_text(4, nulls, 1);
      const char key[1] = {ch->row.letter(2) == 0 ? CAT_LETTER_NO : ch->row.letter(2)};
      row.set_text(2, key, 1);
      if (ch->extra != 0) {
        const int at = columns_position(db, "user_type");
        if (at >= 0) row.set_number(static_cast<uint32_t>(at), ch->extra);
      }
      CatalogRowId at;
      if (cat_insert_system_row(db, &at, SYSTAB_COLUMNS, row, true) != 1) return upkeep_recorded_or(ERR_FATAL);
      continue;
    }
    CatalogRowId at;
    if (!cat_column_row_id(db, t->id(), column_id, &at)) return refuse(ERR_COLUMN_NOT_FOUND);
    bool ok = true;
    switch (ch->kind) {
      case CAT_CHANGE_MODIFY_COLUMN: {
        if (!ch->row.is_null(3)) {
          ok = set_cell(db, at, SYSTAB_COLUMNS, 3, catalog_number_cell(ch->row.number(3))) &&
               set_cell(db, at, SYSTAB_COLUMNS, 5, catalog_number_cell(ch->row.number(5))) &&
               set_cell(db, at, SYSTAB_COLUMNS, 6, catalog_number_cell(ch->row.number(6)));
        }
        const char nulls = ch->row.letter(4);
        if (ok && nulls != CAT_LETTER_UNSPECIFIED && nulls != 0) ok = set_cell(db, at, SYSTAB_COLUMNS, 4, catalog_text_cell(nulls == CAT_LETTER_YES ? CAT_COLUMN_YES_TEXT : CAT_COLUMN_NO_TEXT));
        break;
      }
      case CAT_CHANGE_DROP_COLUMN:
        // Its column privileges, then its row.
        ok = delete_rows_by_two_keys(db, SYSTAB_COLUMN_GRANTS, 0, t->id(), 1, column_id) >= 0 &&
             delete_rows_by_two_keys(db, SYSTAB_COLUMN_STATS, 0, t->id(), 1, column_id) >= 0 &&
             delete_rows_by_two_keys(db, SYSTAB_COLUMNS, 0, t->id(), 1, column_id) == 1;
        break;
      case CAT_CHANGE_KEY_MEMBERSHIP: {
        const char letter = ch->row.letter(2);
        const char* text = letter == CAT_LETTER_KEY_SECOND_FORM ? CAT_COLUMN_KEY_SECOND_FORM_TEXT
                           : letter != 0 && letter != CAT_LETTER_NO ? CAT_COLUMN_YES_TEXT
                                                                    : CAT_COLUMN_NO_TEXT;
        ok = set_cell(db, at, SYSTAB_COLUMNS, 2, catalog_text_cell(text));
        break;
      }
      default:
        break;
    }
    if (!ok) return upkeep_recorded_or(ERR_FATAL);
  }
  return ERR_SUCCESS;
}

// New storage for a table with rows: a fresh first page and fresh roots for the primary key
// and every index, written into the table's and the indexes' rows.
uint32_t write_new_storage_rows(Database* db, TableDef* t) {
  DbDictionary* d = db_dictionary(db);
  if (d->storage == nullptr) return refuse(ERR_DATABASE_NOT_AVAILABLE);
  CatalogRow table_row;
  if (!cat_read_system_row(db, SYSTAB_TABLES, t->row_id, &table_row)) return upkeep_recorded_or(ERR_OBJECT_NOT_FOUND);
  const uint32_t first = d->storage->allocate_table_page(db, static_cast<uint16_t>(table_row.number(1)), t->id());
  if (first == 0) return upkeep_recorded_or(ERR_FATAL);
  bool ok = set_cell(db, t->row_id, SYSTAB_TABLES, 2, catalog_number_cell(0)) &&
            set_cell(db, t->row_id, SYSTAB_TABLES, 3, catalog_number_cell(first)) &&
            set_cell(db, t->row_id, SYSTAB_TABLES, 4, catalog_number_cell(first));
  if (ok && d->wide_ids()) {
    ok = set_cell(db, t->row_id, SYSTAB_TABLES, 7, CatalogCell{}) && set_cell(db, t->row_id, SYSTAB_TABLES, 8, CatalogCell{}) &&
         set_cell(db, t->row_id, SYSTAB_TABLES, 9, catalog_number_cell(1)) && set_cell(db, t->row_id, SYSTAB_TABLES, 10, CatalogCell{});
  }
  if (!ok) return upkeep_recorded_or(ERR_FATAL);
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) != 0 || x->storage == nullptr) continue;
    const uint32_t root = d->storage->allocate_index_root(db, t);
    if (root == 0) return upkeep_recorded_or(ERR_FATAL);
    if (x->is_primary_key()) {
      ok = set_cell(db, t->row_id, SYSTAB_TABLES, tables_position(db, "primary_root"), catalog_number_cell(root));
    } else {
      CatalogRowId at;
      ok = find_row(db, SYSTAB_INDEXES, t->id(), x->index_id, &at) && set_cell(db, at, SYSTAB_INDEXES, 2, catalog_number_cell(root));
    }
    if (!ok) return upkeep_recorded_or(ERR_FATAL);
  }
  return ERR_SUCCESS;
}

// The definition read from the change's rows hands the pages it took to the rollback.
// The caller's pending error (a failed copy) is kept.
void take_new_pages_back_on_rollback(Database* db, uint32_t table_id, uint32_t position, uint32_t root) {
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  uint32_t status = 0;
  if (TableDef* fresh = cat_table_load(db, table_id, &status)) {
    cat_release_taken_pages_on_rollback(fresh, position, root);
    fresh->release();
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
}

TableDef* table_of_changes(Database* db, CatalogRowChange* changes, uint32_t* status) {
  const uint32_t id = cat_value_id(db_dictionary(db), changes->row.number(0), true);
  TableDef* t = cat_table_load(db, id, status);
  if (t != nullptr) cat_table_ensure_indexes(t);
  return t;
}

}  // namespace

CatalogRowChange* cat_change_append(CatalogRowChange** list, const TableDef* table) {
  auto* node = new CatalogRowChange;
  node->row.set_number(0, table != nullptr ? table->id() : 0);
  CatalogRowChange** link = list;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  return node;
}

void cat_free_value_list(CatalogRowChange* list) {
  while (list != nullptr) {
    CatalogRowChange* next = list->next;
    if (list->owns_row != 0) delete list;
    list = next;
  }
}

// Back to `savepoint`: the catalog rows, then (through the undo record "definition
// changed") the definition and its binding. The caller's pending error is kept.
void upkeep_roll_back(const CatalogTxn& txn, const UndoPosition& savepoint) {
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  if (txn.txn != nullptr) {
    txn_rollback_to_savepoint(txn.txn, savepoint.records, savepoint.savepoint);
  } else {
    txn.undo->roll_back_to(savepoint);
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
}

uint32_t cat_alter_columns(Database* db, CatalogRowChange* changes) {
  if (changes == nullptr) return ERR_SUCCESS;
  uint32_t status = 0;
  TableDef* t = table_of_changes(db, changes, &status);
  if (t == nullptr) return upkeep_recorded_or(ERR_OBJECT_NOT_FOUND);
  const uint32_t table_id = t->id();
  ColumnPlan plan;
  uint32_t s = plan_changes(db, t, changes, &plan);
  StoredTableRef* old_ref = nullptr;
  if (s == ERR_SUCCESS && plan.rewrite) {
    if (!db_bind_table(db, table_id) || (old_ref = db_stored_table(db, table_id)) == nullptr) {
      s = upkeep_recorded_or(ERR_OBJECT_NOT_FOUND);
    } else {
      // Every row must convert before anything changes.
      s = check_rows_convert(old_ref, plan);
    }
  }
  if (s != ERR_SUCCESS) {
    t->release();
    return s;
  }
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) {
    t->release();
    return upkeep_recorded_or(ERR_FATAL);
  }
  const UndoPosition savepoint = txn.undo->position();
  if (!begin_definition_change(t, &txn)) {
    t->release();
    return upkeep_recorded_or(ERR_FATAL);
  }
  s = write_column_rows(db, t, changes);
  if (s == ERR_SUCCESS && plan.rewrite) s = write_new_storage_rows(db, t);
  // The definition of the new rows, and its binding; the old binding (old_ref) stays
  // readable until the close.
  if (s == ERR_SUCCESS && !reinstall(db, table_id)) s = upkeep_recorded_or(ERR_FATAL);
  if (s == ERR_SUCCESS && plan.rewrite) {
    StoredTableRef* new_ref = db_stored_table(db, table_id);
    s = new_ref == nullptr || new_ref == old_ref ? upkeep_recorded_or(ERR_FATAL) : copy_rows(old_ref, new_ref, plan);
    // The new storage is named only by this change's rows: a rollback to before the change
    // (below on failure, or the transaction's later) gives its pages back.
    take_new_pages_back_on_rollback(db, table_id, savepoint.records, 0);
    // The new pages are described by no log record: the commit checkpoints first.
    if (s == ERR_SUCCESS && txn.txn != nullptr) txn.txn->flags |= TXN_CONN_DEFINITION_PAGES;
    // The old definition still holds the old storage (rows and trees), which no row names
    // now: its pages go back once the change has committed.
    if (s == ERR_SUCCESS) cat_release_table_pages_at_commit(t);
  }
  t->release();
  // Back to before the change: the rows of the catalog, then the definition and binding.
  if (s != ERR_SUCCESS) upkeep_roll_back(txn, savepoint);
  return s;
}


uint32_t cat_rename_table(TableDef* table, const char* new_name) {
  Database* db = table->database;
  const int name_at = tables_position(db, "table_name");
  {
    CatalogCursor cursor(db, SYSTAB_TABLES);
    if (!cursor) return upkeep_recorded_or(ERR_FATAL);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(6) == int64_t{table->owner} && upkeep_same_name(upkeep_cell_text(row, name_at).c_str(), new_name)) {
        return refuse_named(ERR_VARIABLE_DECLARED, new_name);
      }
    }
  }
  {
    // A trigger's text names its table: it would no longer be found by it.
    CatalogCursor cursor(db, SYSTAB_TRIGGERS);
    CatalogRow row;
    CatalogRowId at;
    const int table_at = systab_column_position(SYSTAB_TRIGGERS, "table_id", db_dictionary(db)->capabilities);
    while (cursor && table_at >= 0 && tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(static_cast<uint32_t>(table_at)) == int64_t{table->id()}) {
        return refuse_named(ERR_TABLE_NAMED_BY_TRIGGER, table->name_text());
      }
    }
  }
  CatalogTxn txn;
  if (!begin_definition_change(table, &txn)) return upkeep_recorded_or(ERR_FATAL);
  const uint32_t id = table->id();
  // The name cache forgets the old name with the definition (reinstall).
  if (!cat_set_table_name(db, table->row_id, new_name)) return upkeep_recorded_or(ERR_FATAL);
  return reinstall(db, id) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
}

uint32_t cat_rename_column(TableDef* table, const char* old_name, const char* new_name) {
  Database* db = table->database;
  if (cat_table_column_by_name(table, new_name) != nullptr) return refuse_named(ERR_VARIABLE_DECLARED, new_name);
  ColumnDef* c = cat_table_column_by_name(table, old_name);
  if (c == nullptr) return refuse_named(ERR_COLUMN_NOT_FOUND, old_name);
  CatalogRowId at;
  if (!cat_column_row_id(db, table->id(), c->column_number, &at)) return refuse_named(ERR_COLUMN_NOT_FOUND, old_name);
  CatalogTxn txn;
  if (!begin_definition_change(table, &txn)) return upkeep_recorded_or(ERR_FATAL);
  if (!cat_set_column_name(db, at, new_name)) return upkeep_recorded_or(ERR_FATAL);
  return reinstall(db, table->id()) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
}

namespace {

// One text cell of a column's row replaced (and the computed letter written when the
// database's rows have one): 473 or the failure recorded.
uint32_t set_column_text(TableDef* table, const char* column_name, const char* cell, const char* text, char letter) {
  Database* db = table->database;
  ColumnDef* c = cat_table_column_by_name(table, column_name);
  if (c == nullptr) return refuse_named(ERR_COLUMN_NOT_FOUND, column_name);
  CatalogRowId at;
  if (!cat_column_row_id(db, table->id(), c->column_number, &at)) return refuse_named(ERR_COLUMN_NOT_FOUND, column_name);
  CatalogTxn txn;
  if (!begin_definition_change(table, &txn)) return upkeep_recorded_or(ERR_FATAL);
  bool ok = set_cell(db, at, SYSTAB_COLUMNS, columns_position(db, cell), catalog_text_cell(text));
  if (ok && letter != 0) {
    const char letter_text[2] = {letter, 0};
    ok = set_cell(db, at, SYSTAB_COLUMNS, columns_position(db, "column_type"), catalog_text_cell(letter_text));
  }
  if (!ok) return upkeep_recorded_or(ERR_FATAL);
  return reinstall(db, table->id()) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
}

}  // namespace

uint32_t cat_set_column_default_text(TableDef* table, const char* column_name, const char* text) {
  return set_column_text(table, column_name, "default", text, CAT_LETTER_ORDINARY);
}

uint32_t cat_set_column_default_expr(TableDef* table, const char* column_name, const char* text) {
  // The second text shares the default's cell; the computed letter tells them apart, which
  // rows of an older format (or without the letter's column) cannot.
  const DbDictionary* d = db_dictionary(table->database);
  if (d->format_version <= 36 || columns_position(table->database, "column_type") < 0) {
    return refuse_named(ERR_NOT_SUPPORTED, column_name);
  }
  return set_column_text(table, column_name, "default", text, text != nullptr ? CAT_LETTER_COMPUTED : CAT_LETTER_ORDINARY);
}

uint32_t cat_set_column_compute_text(TableDef* table, const char* column_name, const char* text) {
  const uint32_t limit = table->storage != nullptr && table->storage->db != nullptr ? table->storage->db->page_size : 0;
  if (text != nullptr && limit > 0 && std::strlen(text) >= limit) return refuse_named(ERR_NOT_SUPPORTED, column_name);
  if (columns_position(table->database, "check") < 0) return refuse_named(ERR_NOT_SUPPORTED, column_name);
  return set_column_text(table, column_name, "check", text, 0);
}

uint32_t cat_set_table_check(TableDef* table, const char* text) {
  Database* db = table->database;
  CatalogTxn txn;
  if (!begin_definition_change(table, &txn)) return upkeep_recorded_or(ERR_FATAL);
  if (!cat_set_table_definition(db, table->row_id, text)) return upkeep_recorded_or(ERR_FATAL);
  return reinstall(db, table->id()) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
}

uint32_t cat_create_primary_key(TableDef* table) {
  Database* db = table->database;
  const uint32_t id = table->id();
  if (cat_table_primary_index(table) != nullptr) return ERR_SUCCESS;
  bool has_key = false;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) has_key = has_key || c->is_key();
  if (!has_key) return ERR_SUCCESS;
  if (table->has_flag(TDEF_SUPPLIED_TEMP) || !table->has_flag(TDEF_HAS_STORAGE)) return refuse(ERR_NOT_SUPPORTED);
  DbDictionary* d = db_dictionary(db);
  if (d->storage == nullptr) return refuse(ERR_DATABASE_NOT_AVAILABLE);
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return upkeep_recorded_or(ERR_FATAL);
  const UndoPosition savepoint = txn.undo->position();
  if (!begin_definition_change(table, &txn)) return upkeep_recorded_or(ERR_FATAL);
  // An empty tree named by the table's row; the definition read again describes it as
  // every later reader will, and the rows' entries go in through that description.
  const uint32_t root = d->storage->allocate_index_root(db, table);
  uint32_t s = root == 0 ? upkeep_recorded_or(ERR_FATAL) : uint32_t{ERR_SUCCESS};
  if (s == ERR_SUCCESS &&
      !set_cell(db, table->row_id, SYSTAB_TABLES, tables_position(db, "primary_root"), catalog_number_cell(root))) {
    s = upkeep_recorded_or(ERR_FATAL);
  }
  if (s == ERR_SUCCESS && txn.txn != nullptr) txn.txn->flags |= TXN_CONN_DEFINITION_PAGES;
  StoredTableRef* old_ref = db_stored_table(db, id);
  if (s == ERR_SUCCESS && !reinstall(db, id)) s = upkeep_recorded_or(ERR_FATAL);
  if (s == ERR_SUCCESS) {
    uint32_t status = 0;
    TableDef* fresh = cat_table_load(db, id, &status);
    IndexDef* primary = fresh != nullptr ? cat_table_primary_index(fresh) : nullptr;
    StoredTableRef* ref = db_stored_table(db, id);
    if (primary == nullptr || primary->storage == nullptr || ref == nullptr || ref == old_ref) {
      s = upkeep_recorded_or(ERR_FATAL);
    } else {
      // Only this change's row names the tree: a rollback to before the change (below on
      // failure, or the transaction's later) gives its pages back.
      cat_release_taken_pages_on_rollback(fresh, savepoint.records, root);
      TableRowAccess rows(ref, nullptr);
      if (!rows.usable()) s = refuse(ERR_OUT_OF_MEMORY);
      std::vector<ExprNode*> values(ref->layout->column_count);
      while (s == ERR_SUCCESS) {
        const uint32_t at = rows.fetch_next();
        if (at == 0) break;
        if (at > 1) {
          s = upkeep_recorded_or(at);
          break;
        }
        for (uint32_t i = 0; i < values.size(); ++i) values[i] = rows.value(i);
        const uint32_t put = primary->storage->insert(values.data(), static_cast<uint32_t>(values.size()), rows.row_id());
        if (put != ERR_SUCCESS) s = upkeep_recorded_or(put);
      }
    }
    if (fresh != nullptr) fresh->release();
  }
  // The row and the definition back as they were; the tree goes back with them.
  if (s != ERR_SUCCESS) upkeep_roll_back(txn, savepoint);
  return s;
}

// ---- Primary keys and key columns ----------------------------------------------------------

namespace {


// Key-membership changes of a table's columns, the names held here (a change's texts must
// outlive it).
class KeyChanges {
 public:
  KeyChanges() = default;
  KeyChanges(const KeyChanges&) = delete;
  KeyChanges& operator=(const KeyChanges&) = delete;
  ~KeyChanges() { cat_free_value_list(list_); }

  void add(Database* db, const TableDef* t, const char* name, char letter) {
    names_.push_back(std::make_unique<std::string>(name != nullptr ? name : ""));
    letters_.push_back(std::make_unique<char>(letter));
    CatalogRowChange* ch = cat_change_append(&list_, t);
    ch->kind = CAT_CHANGE_KEY_MEMBERSHIP;
    ch->row.set_text(2, letters_.back().get(), 1);
    ch->row.set_text(4, &kUnchanged, 1);
    const int at = columns_position(db, "column_name");
    if (at >= 0) ch->row.set_text(static_cast<uint32_t>(at), names_.back()->c_str());
  }
  CatalogRowChange* list() const { return list_; }

 private:
  static constexpr char kUnchanged = CAT_LETTER_UNSPECIFIED;
  CatalogRowChange* list_ = nullptr;
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<char>> letters_;
};

// The tables whose keys the definition statements change: stored base tables (a temporary
// table's key is made with the table).
bool keyed_table(const TableDef* t) {
  return t->kind == TABLE_KIND_BASE && t->has_flag(TDEF_HAS_STORAGE) && !t->has_flag(TDEF_SUPPLIED_TEMP);
}

// cat_create_primary_key on the definition read from the current rows.
uint32_t create_key_on_fresh(Database* db, uint32_t table_id) {
  uint32_t status = 0;
  TableDef* fresh = cat_table_load(db, table_id, &status);
  if (fresh == nullptr) return upkeep_recorded_or(ERR_OBJECT_NOT_FOUND);
  cat_table_ensure_indexes(fresh);
  const uint32_t s = cat_create_primary_key(fresh);
  fresh->release();
  return s;
}

}  // namespace

uint32_t cat_set_primary_key(TableDef* table, CatalogRowChange* changes, uint16_t key_flags, bool refuse_system) {
  Database* db = table->database;
  const uint32_t id = table->id();
  cat_table_ensure_indexes(table);
  if (cat_table_primary_index(table) != nullptr) return refuse_named(ERR_PRIMARY_KEY_EXISTS, table->name_text());
  if (refuse_system && (table_id_is_system(id) || table->kind != TABLE_KIND_BASE)) {
    return refuse_named(ERR_SYSTEM_TABLE_DEFINITION, table->name_text());
  }
  if (!keyed_table(table)) return refuse_named(ERR_NOT_SUPPORTED, table->name_text());
  for (CatalogRowChange* ch = changes; ch != nullptr; ch = ch->next) {
    if (cat_value_id(db_dictionary(db), ch->row.number(0), true) != id) return refuse(ERR_NOT_SUPPORTED);
  }
  // Every change checked (and the rows' conversion tried) before anything is written.
  {
    ColumnPlan plan;
    const uint32_t s = plan_changes(db, table, changes, &plan);
    if (s != ERR_SUCCESS) return s;
  }
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return upkeep_recorded_or(ERR_FATAL);
  const UndoPosition savepoint = txn.undo->position();
  uint32_t s = begin_definition_change(table, &txn) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
  // The key's option word is the table's (its primary key takes it when loaded).
  if (s == ERR_SUCCESS && db_dictionary(db)->has_capability(DB_CAP_INDEX_DEFAULT) &&
      !cat_set_table_index_default(db, table->row_id, key_flags)) {
    s = upkeep_recorded_or(ERR_FATAL);
  }
  if (s == ERR_SUCCESS && changes != nullptr) s = cat_alter_columns(db, changes);
  if (s == ERR_SUCCESS && changes == nullptr && !reinstall(db, id)) s = upkeep_recorded_or(ERR_FATAL);
  if (s == ERR_SUCCESS) s = create_key_on_fresh(db, id);
  if (s != ERR_SUCCESS) upkeep_roll_back(txn, savepoint);
  return s;
}

uint32_t cat_drop_primary_key(TableDef* table) {
  Database* db = table->database;
  const uint32_t id = table->id();
  cat_table_ensure_indexes(table);
  IndexDef* primary = cat_table_primary_index(table);
  if (primary == nullptr) return refuse_named(ERR_NO_PRIMARY_KEY, table->name_text());
  if (!keyed_table(table)) return refuse_named(ERR_NOT_SUPPORTED, table->name_text());
  KeyChanges changes;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->is_key()) changes.add(db, table, c->name_text(), CAT_LETTER_NO);
  }
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return upkeep_recorded_or(ERR_FATAL);
  const UndoPosition savepoint = txn.undo->position();
  uint32_t s = begin_definition_change(table, &txn) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
  // First the key: its root leaves the table's row, the foreign keys that reference it go
  // (their tables read again), the binding loses its tree. Then the columns leave the key,
  // their rows moved when the row order changes.
  if (s == ERR_SUCCESS &&
      !set_cell(db, table->row_id, SYSTAB_TABLES, tables_position(db, "primary_root"), catalog_number_cell(0))) {
    s = upkeep_recorded_or(ERR_FATAL);
  }
  if (s == ERR_SUCCESS) {
    for (IndexDef** link = &table->indexes; *link != nullptr; link = &(*link)->next) {
      if (*link == primary) {
        *link = primary->next;
        primary->next = nullptr;
        break;
      }
    }
    s = cat_drop_index_rows(table, primary);
  }
  if (s == ERR_SUCCESS && !reinstall(db, id)) s = upkeep_recorded_or(ERR_FATAL);
  if (s == ERR_SUCCESS && changes.list() != nullptr) s = cat_alter_columns(db, changes.list());
  if (s != ERR_SUCCESS) upkeep_roll_back(txn, savepoint);
  return s;
}

uint32_t cat_set_key_columns(TableDef* table, const char* const* names, uint32_t count, char key_letter,
                             uint16_t key_flags, bool refuse_system) {
  KeyChanges changes;
  const char letter = key_letter == CAT_LETTER_KEY_SECOND_FORM ? CAT_LETTER_KEY_SECOND_FORM : CAT_LETTER_YES;
  for (uint32_t i = 0; i < count; ++i) changes.add(table->database, table, names[i], letter);
  return cat_set_primary_key(table, changes.list(), key_flags, refuse_system);
}

uint32_t cat_add_column_and_key(Database* db, const CatalogRow& row) {
  CatalogRowChange change;
  change.owns_row = 0;
  change.row = row;
  change.kind = CAT_CHANGE_ADD_COLUMN;
  const char key = row.letter(2);
  if (key == 0 || key == CAT_LETTER_NO) return cat_alter_columns(db, &change);
  // A key column: the column, then the primary key over the key columns when the table has
  // none. A key that exists is read again with the new column: its tree is empty when the
  // table is (a NOT NULL column is refused on a user table with rows), and a table with
  // rows has every tree built anew by the column change. Both or neither.
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return upkeep_recorded_or(ERR_FATAL);
  const UndoPosition savepoint = txn.undo->position();
  uint32_t s = cat_alter_columns(db, &change);
  if (s != ERR_SUCCESS) return s;
  s = create_key_on_fresh(db, cat_value_id(db_dictionary(db), row.number(0), true));
  if (s != ERR_SUCCESS) upkeep_roll_back(txn, savepoint);
  return s;
}

bool cat_column_row_id(Database* db, uint32_t table_id, uint32_t column_id, CatalogRowId* out) {
  if (find_row(db, SYSTAB_COLUMNS, table_id, column_id, out)) return true;
  *out = CatalogRowId{0, CAT_NO_ROW_SLOT};
  return false;
}

bool cat_column_in_unique_key(const TableDef* table, const ColumnDef* column) {
  for (const IndexDef* x = table->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_UNIQUE_CONSTRAINT) != 0 && (x->flags & IDX_FOREIGN_KEY) == 0 && index_uses(x, column)) return true;
  }
  return false;
}

uint32_t cat_clear_table_checks(TableDef* table) {
  Database* db = table->database;
  const int check_at = columns_position(db, "check");
  // Rows of format 20 and later keep a check text per column.
  const bool column_checks = db_dictionary(db)->format_version >= 20 && check_at >= 0;
  std::vector<CatalogRowId> rows;
  if (column_checks) {
    for (const ColumnDef* c = table->columns; c != nullptr; c = c->next) {
      if (c->check_text == nullptr) continue;
      CatalogRowId at;
      if (!cat_column_row_id(db, table->id(), c->column_number, &at)) return refuse_named(ERR_COLUMN_NOT_FOUND, c->name_text());
      rows.push_back(at);
    }
  }
  CatalogTxn txn;
  if (!begin_definition_change(table, &txn)) return upkeep_recorded_or(ERR_FATAL);
  if (!cat_set_table_definition(db, table->row_id, nullptr)) return upkeep_recorded_or(ERR_FATAL);
  for (const CatalogRowId& at : rows) {
    if (!set_cell(db, at, SYSTAB_COLUMNS, check_at, CatalogCell{})) return upkeep_recorded_or(ERR_FATAL);
  }
  return reinstall(db, table->id()) ? uint32_t{ERR_SUCCESS} : upkeep_recorded_or(ERR_FATAL);
}
