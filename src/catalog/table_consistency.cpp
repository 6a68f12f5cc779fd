// The consistency check of one table. See table_consistency.h.
#include "catalog/table_consistency.h"

#include <cstring>
#include <map>
#include <vector>

#include "access/btree_page.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "catalog/catalog_row.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// Carries the table id and the caller's text through the checks. Each check ends at the first
// mismatch it meets and hands back the false from fail, so one run names one difference and the
// checks behind it do not run.
struct ConsistencyReport {
  uint32_t table_id;
  std::string* out;
  // Gives false in every case, so a check can end with a single return of this call. A null out
  // drops the text but not the result.
  bool fail(const std::string& what) {
    if (out != nullptr) *out = "table " + std::to_string(table_id) + ": " + what;
    return false;
  }
};

// A cell without text becomes the mark <null>, so it stays distinct from a cell holding an empty
// text when the two sides are compared as strings.
std::string consistency_text_cell(const CatalogRow& row, uint32_t at) {
  uint32_t length = 0;
  const char* text = row.text(at, &length);
  return text != nullptr ? std::string(text, length) : std::string("<null>");
}

// The mark for a missing name differs from the <null> of a cell without text, so a row without a
// name never matches a definition without one.
std::string name_of(const InternedName* name) { return name != nullptr ? std::string(name_text(name)) : "<none>"; }

// Every row of a system table whose column 0 holds the id (read whole; a check, not a hot
// path). False when the table cannot be read.
bool rows_of_table(Database* db, uint32_t systab, uint32_t table_id, std::vector<CatalogRow>* out) {
  CatalogCursor cursor(db, systab);
  if (!cursor) return false;
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    // The same row object is filled again by the next fetch, so a match is copied into the list.
    if (row.number(0) == static_cast<int64_t>(table_id)) out->push_back(row);
  }
  return true;
}

// Column places depend on the database's capabilities, so they are looked up by name. Callers take
// a negative result as a column these rows do not have and skip its comparison.
int position(Database* db, uint32_t systab, const char* name) {
  return systab_column_position(systab, name, db_dictionary(db)->capabilities);
}

bool check_table_row(Database* db, const TableDef* t, const IndexDef* primary, ConsistencyReport* r) {
  std::vector<CatalogRow> rows;
  if (!rows_of_table(db, SYSTAB_TABLES, t->id(), &rows)) return r->fail("its row of the table of tables cannot be read");
  // Both no row and a second row for the id are refused here, so rows[0] below exists and is the
  // only candidate.
  if (rows.size() != 1) return r->fail(std::to_string(rows.size()) + " rows in the table of tables (one expected)");
  const CatalogRow& row = rows[0];
  const int name_at = position(db, SYSTAB_TABLES, "table_name");
  if (name_at >= 0 && consistency_text_cell(row, uint32_t(name_at)) != name_of(t->name)) {
    return r->fail("name: row '" + consistency_text_cell(row, uint32_t(name_at)) + "', definition '" + name_of(t->name) + "'");
  }
  if (row.number(6) != int64_t{t->owner}) {
    return r->fail("creator: row " + std::to_string(row.number(6)) + ", definition " + std::to_string(t->owner));
  }
  // A definition without storage has no first page to compare, so the cell is left unchecked for
  // it.
  if (t->storage != nullptr && row.number(3) != int64_t{t->storage->primary.first}) {
    return r->fail("first page: row " + std::to_string(row.number(3)) + ", storage " +
                   std::to_string(t->storage->primary.first));
  }
  // A table without a primary key must have 0 in its root cell; with one, the cell must name the
  // page that the key's definition holds.
  const int64_t root = primary != nullptr ? int64_t{primary->root_page} : 0;
  if (row.number(5) != root) {
    return r->fail("primary-key root: row " + std::to_string(row.number(5)) + ", definition " + std::to_string(root));
  }
  return true;
}

// Pairs the two sides by column id: the rows go into a map, the definition's list is walked, and
// each matched row is taken out. A column that finds no row, or a row left at the end, is a
// difference in one direction or the other.
bool check_columns(Database* db, const TableDef* t, ConsistencyReport* r) {
  std::vector<CatalogRow> rows;
  if (!rows_of_table(db, SYSTAB_COLUMNS, t->id(), &rows)) return r->fail("its column rows cannot be read");
  // The map points into rows, so that vector must not grow or be reordered once the map is filled.
  std::map<int64_t, const CatalogRow*> by_id;
  for (const CatalogRow& row : rows) {
    if (!by_id.emplace(row.number(1), &row).second) {
      return r->fail("two rows for column id " + std::to_string(row.number(1)));
    }
  }
  const int name_at = position(db, SYSTAB_COLUMNS, "column_name");
  const int default_at = position(db, SYSTAB_COLUMNS, "default");
  const int letter_at = position(db, SYSTAB_COLUMNS, "column_type");
  const int check_at = position(db, SYSTAB_COLUMNS, "check");
  // Rows of format 36 or older read no computed letter, so their default cell is compared as a
  // plain default even if a column_type cell exists.
  const bool reads_letter = db_dictionary(db)->format_version > 36 && letter_at >= 0;
  uint32_t listed = 0;
  uint32_t nullable = 0;
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    ++listed;
    if (c->accepts_null()) ++nullable;
    const std::string what = "column " + std::to_string(c->column_number) + " (" + name_of(c->name) + ")";
    auto it = by_id.find(c->column_number);
    if (it == by_id.end()) return r->fail(what + " has no row");
    const CatalogRow& row = *it->second;
    if (name_at >= 0 && consistency_text_cell(row, uint32_t(name_at)) != name_of(c->name)) {
      return r->fail(what + ": row names it '" + consistency_text_cell(row, uint32_t(name_at)) + "'");
    }
    // The row's domain, width and scale are turned into a type the way a definition holds one, and
    // the results are compared instead of the raw numbers. The user type id comes from the
    // definition itself, so this comparison says nothing about it.
    TypeRef stated{};
    val_init_type(&stated, static_cast<int>(row.number(3)), c->type.user_type_id);
    col_type_set_width_scale(&stated, row.number(5), row.number(6));
    if (stated.descriptor != c->type.descriptor || stated.param != c->type.param) {
      return r->fail(what + ": row type " + std::to_string(row.number(3)) + " width " + std::to_string(row.number(5)) +
                     " scale " + std::to_string(row.number(6)) + ", definition type " + std::to_string(c->type_code()) +
                     " parameter " + std::to_string(c->type.param));
    }
    // Only 'Y' means nullable here; any other letter has to go with a column that refuses nulls.
    if ((row.letter(4) == 'Y') != c->accepts_null()) {
      return r->fail(what + ": row nulls letter '" + consistency_text_cell(row, 4) + "', definition " +
                     (c->accepts_null() ? "nullable" : "not null"));
    }
    // Anything but 'N' counts as key membership, so 'Y' and 'M' are treated alike.
    if ((row.letter(2) != 'N') != c->is_key()) {
      return r->fail(what + ": row key letter '" + consistency_text_cell(row, 2) + "', definition " +
                     (c->is_key() ? "key column" : "not a key column"));
    }
    // The default cell holds the default, or with the computed letter the expression.
    if (default_at >= 0) {
      // One cell serves two fields, and the letter decides which. With the computed letter and the
      // cell "a+1", expression_text must be "a+1", default_text must be null and COL_COMPUTED must
      // be set. With an ordinary letter the same cell must be in default_text, with no expression
      // and the flag clear.
      const bool computed = reads_letter && row.letter(uint32_t(letter_at)) == CAT_LETTER_COMPUTED;
      const char* held = computed ? c->expression_text : c->default_text;
      const char* other = computed ? c->default_text : c->expression_text;
      const std::string cell = consistency_text_cell(row, uint32_t(default_at));
      // The flag is expected only when the letter is computed and the definition holds an
      // expression, so a computed letter over an empty definition text goes with a clear flag.
      if (cell != (held != nullptr ? std::string(held) : "<null>") || other != nullptr ||
          ((c->flags & COL_COMPUTED) != 0) != (computed && held != nullptr)) {
        return r->fail(what + ": row " + (computed ? "expression" : "default") + " '" + cell + "', definition default '" +
                       (c->default_text != nullptr ? c->default_text : "<null>") + "' expression '" +
                       (c->expression_text != nullptr ? c->expression_text : "<null>") + "'");
      }
    }
    // The check text (a text longer than the load keeps is cut: the kept part must match).
    if (check_at >= 0) {
      const std::string cell = consistency_text_cell(row, uint32_t(check_at));
      const std::string held = c->check_text != nullptr ? std::string(c->check_text) : "<null>";
      // A kept text of 511 bytes against a cell of 600 passes if the first 511 bytes agree. A kept
      // text of 510 bytes against the same cell is a difference, because it is too short to have
      // been cut.
      const bool cut = c->check_text != nullptr && held.size() >= 511 && cell.size() > held.size() &&
                       cell.compare(0, held.size(), held) == 0;
      if (cell != held && !cut) return r->fail(what + ": row check '" + cell + "', definition '" + held + "'");
    }
    // Taking the row out also catches a column number listed twice in the definition: the second
    // one finds no row.
    by_id.erase(it);
  }
  if (!by_id.empty()) {
    return r->fail("column id " + std::to_string(by_id.begin()->first) + " has a row but no column in the definition");
  }
  // The definition's stored counts are compared with what the walk found, since the row
  // comparisons above do not look at them.
  if (listed != t->column_count) {
    return r->fail("column count " + std::to_string(t->column_count) + ", " + std::to_string(listed) + " columns listed");
  }
  if (nullable != t->nullable_count) {
    return r->fail("nullable count " + std::to_string(t->nullable_count) + ", " + std::to_string(nullable) +
                   " nullable columns listed");
  }
  return true;
}

// Works like the column check, with rows and definition paired by index id, and adds two things:
// the root page must agree between storage, definition and row, and the key columns must agree in
// order.
bool check_indexes(Database* db, const TableDef* t, ConsistencyReport* r) {
  std::vector<CatalogRow> rows;
  std::vector<CatalogRow> key_rows;
  if (!rows_of_table(db, SYSTAB_INDEXES, t->id(), &rows) || !rows_of_table(db, SYSTAB_INDEX_COLUMNS, t->id(), &key_rows)) {
    return r->fail("its index rows cannot be read");
  }
  std::map<int64_t, const CatalogRow*> by_id;
  for (const CatalogRow& row : rows) {
    if (!by_id.emplace(row.number(1), &row).second) {
      return r->fail("two rows for index id " + std::to_string(row.number(1)));
    }
  }
  const int name_at = position(db, SYSTAB_INDEXES, "index_name");
  for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    // Foreign keys stand in the same list as the indexes but are not compared here; the binding
    // check leaves them out as well.
    if ((x->flags & IDX_FOREIGN_KEY) != 0) continue;
    const std::string what = x->is_primary_key() ? std::string("the primary key")
                                                 : "index " + std::to_string(x->index_id) + " (" + name_of(x->name) + ")";
    // Storage first: every index of a stored table has its tree, rooted where the
    // definition says.
    if (t->storage != nullptr) {
      if (x->storage == nullptr) return r->fail(what + " has no index storage");
      if (x->storage->index.root != x->root_page) {
        return r->fail(what + ": storage root " + std::to_string(x->storage->index.root) + ", definition root " +
                       std::to_string(x->root_page));
      }
    }
    // This has to follow the storage test above, so that the primary key's tree is still checked.
    // Its root cell was already compared in check_table_row.
    if (x->is_primary_key()) continue;  // its row is the table's (primary-key root)
    auto it = by_id.find(x->index_id);
    if (it == by_id.end()) return r->fail(what + " has no row");
    const CatalogRow& row = *it->second;
    if (name_at >= 0 && consistency_text_cell(row, uint32_t(name_at)) != name_of(x->name)) {
      return r->fail(what + ": row names it '" + consistency_text_cell(row, uint32_t(name_at)) + "'");
    }
    if (row.number(2) != int64_t{x->root_page}) {
      return r->fail(what + ": row root " + std::to_string(row.number(2)) + ", definition root " +
                     std::to_string(x->root_page));
    }
    // The map sorts the key rows by sequence, so the order in which the scan met them does not
    // matter. Two rows with one sequence fall together and show up as a count that is too small.
    std::map<int64_t, int64_t> keys;  // sequence -> column id
    for (const CatalogRow& k : key_rows) {
      if (k.number(1) == int64_t{x->index_id}) keys[k.number(2)] = k.number(3);
    }
    if (keys.size() != x->key_count) {
      return r->fail(what + ": " + std::to_string(keys.size()) + " key rows, " + std::to_string(x->key_count) +
                     " key columns");
    }
    // Key rows are matched by rank, not by sequence value: sequences 1 and 3 are compared with
    // keys[0] and keys[1].
    uint32_t k = 0;
    for (const auto& [sequence, column_id] : keys) {
      // The key array may be absent or shorter than key_count; such a place is reported as "none"
      // instead of being read.
      const ColumnDef* c = x->keys != nullptr && k < x->key_capacity ? x->keys[k].column : nullptr;
      if (c == nullptr || int64_t{c->column_number} != column_id) {
        return r->fail(what + ": key row " + std::to_string(sequence) + " names column " + std::to_string(column_id) +
                       ", definition " + (c == nullptr ? std::string("none") : std::to_string(c->column_number)));
      }
      // An equal column number is not enough: the key must point at a column of this very
      // definition, not at one of another loaded copy.
      if (c->table != t) return r->fail(what + ": key column " + std::to_string(column_id) + " belongs to another definition");
      ++k;
    }
    by_id.erase(it);
  }
  if (!by_id.empty()) {
    return r->fail("index id " + std::to_string(by_id.begin()->first) + " has a row but no index in the definition");
  }
  return true;
}

// Compares by address, not by content: the bound table must use the same storage and index objects
// as the definition. Only the row layout is compared value by value.
bool check_binding(Database* db, const TableDef* t, ConsistencyReport* r) {
  const StoredTableRef* ref = db_stored_table(db, t->id());
  if (ref == nullptr) return true;  // not bound (yet): nothing to compare
  if (ref->storage != t->storage) return r->fail("the bound table's storage is not the definition's");
  std::vector<const BtreeIndex*> defined;
  for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    // Collects the trees in the definition's list order, the primary key's included, because the
    // binding must keep them in that order too.
    if (x->storage != nullptr && (x->flags & IDX_FOREIGN_KEY) == 0) defined.push_back(&x->storage->index);
  }
  // Equal counts are settled first, which keeps defined[i] in range in the loop below.
  if (ref->index_count != defined.size()) {
    return r->fail("the bound table keeps " + std::to_string(ref->index_count) + " indexes, the definition " +
                   std::to_string(defined.size()));
  }
  for (uint32_t i = 0; i < ref->index_count; ++i) {
    if (ref->indexes[i] != defined[i]) return r->fail("bound index " + std::to_string(i) + " is not the definition's");
  }
  const RowLayout* layout = ref->layout;
  if (layout == nullptr || layout->column_count != t->column_count) {
    return r->fail("the bound row layout has " + std::to_string(layout != nullptr ? layout->column_count : 0) +
                   " columns, the definition " + std::to_string(t->column_count));
  }
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    // The layout is indexed by the column's position, not its column number, and the position is
    // tested before it is used.
    if (c->position >= layout->column_count) {
      return r->fail("column " + std::to_string(c->column_number) + " has no place in the bound row layout");
    }
    const RowColumn& rc = layout->columns[c->position];
    if (rc.type != c->type.descriptor || rc.param != c->type.param || rc.nullable != c->accepts_null()) {
      return r->fail("column " + std::to_string(c->column_number) + " differs from its place in the bound row layout");
    }
  }
  return true;
}

}  // namespace

// True when rows, definition and binding agree; otherwise false, with the first difference in the
// text if the caller gave one.
bool cat_check_table_consistency(Database* db, uint32_t table_id, std::string* difference) {
  ConsistencyReport report{table_id, difference};
  if (db == nullptr || db_dictionary(db) == nullptr) return report.fail("no database");
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table_id, &status);
  if (t == nullptr) {
    // The failed load is reported through the text and its status number, so the recorded error is
    // cleared and does not linger for the caller.
    err_clear();
    return report.fail("no definition (load status " + std::to_string(status) + ")");
  }
  // Comes before the first walk of the index list, since the search for the primary key and the
  // later checks all read that list.
  cat_table_ensure_indexes(t);
  const IndexDef* primary = nullptr;
  for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if (x->is_primary_key()) primary = x;
  }
  // The checks stop at the first that fails. check_indexes relies on check_table_row having
  // compared the primary key's root with the table's row.
  const bool ok = check_table_row(db, t, primary, &report) && check_columns(db, t, &report) &&
                  check_indexes(db, t, &report) && check_binding(db, t, &report);
  // Reached whether the checks passed or not, so the loaded definition is given back on both ways
  // out; it is not used after this.
  t->release();
  // Agreement leaves an empty text, so nothing from an earlier call stays in the caller's string.
  if (ok && difference != nullptr) difference->clear();
  return ok;
}
