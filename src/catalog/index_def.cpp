// Index definitions: building from catalog rows, key columns, foreign-key links, freeing
// and the cached statistics figures.
#include "catalog/index_def.h"

#include "catalog/external_records.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "catalog/catalog_row.h"
#include "catalog/column_def.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/table_def.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"

namespace {


// Null has two causes, a table with no database or a dictionary with no storage provider, so
// callers test the result before each use.
DictionaryStorage* storage_of(const TableDef* table) {
  return table->database == nullptr ? nullptr : db_dictionary(table->database)->storage;
}

// Grows the key array to hold `count` entries; new entries are cleared.
void grow_keys(IndexDef* index, uint32_t count) {
  if (count <= index->key_capacity) return;
  // Capacity starts at 4 and doubles until it fits: asking for 5 entries on an empty array goes
  // from 4 to 8.
  uint32_t capacity = index->key_capacity == 0 ? 4 : index->key_capacity;
  while (capacity < count) capacity *= 2;
  auto* keys = new IndexKeyEntry[capacity]();
  // Only the first key_count entries are live, so only they are carried over. key_count itself is
  // left for the caller to raise once the new entries are filled.
  for (uint32_t i = 0; i < index->key_count; ++i) keys[i] = index->keys[i];
  delete[] index->keys;
  index->keys = keys;
  index->key_capacity = capacity;
}

// A new root page from the provider; 0 with the error recorded.
uint32_t new_index_root(TableDef* table) {
  DictionaryStorage* s = storage_of(table);
  // Page 0 doubles as "no root": idx_compute_stats sees it and estimates from the row count
  // instead of sampling a tree.
  if (s == nullptr) {
    service_unavailable("allocate_index_root");
    return 0;
  }
  return s->allocate_index_root(table->database, table);
}

void raise_missing_column(uint32_t column_number) {
  // Sixteen bytes hold the ten digits of the largest 32-bit number and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%u", column_number);
  err_raise1(ERR_COLUMN_NOT_FOUND, text);
}

// Moves the three figures and nothing else; the callers that want the target to count as cached
// set IDX_STATS_CACHED themselves.
void copy_figures(IndexDef* target, const IndexDef* source) {
  target->entry_estimate = source->entry_estimate;
  target->growth_factor = source->growth_factor;
  target->depth = source->depth;
}

}  // namespace

// ---- IndexDef --------------------------------------------------------------------------------

IndexDef::~IndexDef() {
  // Destruction neither releases the name nor takes the index out of the table's list or the
  // foreign-key links. idx_free does the name and the foreign-key links before it deletes, so an
  // index should go through it.
  idx_free_external_record(this);
  if (storage != nullptr && table != nullptr) {
    // The provider needs the index while its storage pointer is still set, so the detach comes
    // before the pointer is cleared.
    if (DictionaryStorage* s = storage_of(table)) s->detach_index(this);
  }
  storage = nullptr;
  delete[] keys;
}

bool IndexDef::has_nullable_key() const {
  for (uint32_t i = 0; i < key_count; ++i) {
    // An entry can have no column: idx_set_key_column leaves cleared gaps when positions arrive
    // out of order.
    if (keys[i].column != nullptr && keys[i].column->accepts_null()) return true;
  }
  return false;
}

// With three keys, a caller starting at 0 gets the column of entry 1, then of entry 2, then the
// answer 2 with *position back at 0. The end shows only in *position, since the answer could also
// be a real column number.
uint32_t IndexDef::next_key_column(uint32_t* position) const {
  if (*position + 1 >= key_count) {
    *position = 0;
    return key_count == 0 ? 0 : key_count - 1;
  }
  ++*position;
  return keys[*position].column_number;
}

// ---- Building --------------------------------------------------------------------------------

IndexDef* idx_new(TableDef* table) {
  auto* index = new IndexDef();
  index->table = table;
  // Every definition starts as a primary key. idx_from_index_row and idx_from_fk_row clear the
  // bits that do not apply to theirs.
  index->flags = IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT | IDX_PRIMARY_KEY;
  DbDictionary* d = table->database == nullptr ? nullptr : db_dictionary(table->database);
  // Databases with narrow ids get the old format, in which a foreign key takes its statistics from
  // the index it references.
  if (d != nullptr && !d->wide_ids()) index->flags |= IDX_OLD_FORMAT;
  index->reference_word_b = 0;
  // System tables get the fixed word, a table without a database gets 0, and other tables get the
  // dictionary's default.
  index->option_word = table_id_is_system(table->id()) ? IDX_SYSTEM_OPTION_WORD
                                                       : (d == nullptr ? 0 : d->default_index_option);
  index->file_number = table->file_number;
  index->attr_code_b = 2;
  idx_stats_reset(index);
  return index;
}

IndexDef* idx_new_primary(TableDef* table, uint32_t root_page) {
  // Tested before anything is allocated, so there is nothing to free on this path.
  if (root_page == 0) return nullptr;
  IndexDef* index = idx_new(table);
  index->index_id = 0;
  index->root_page = root_page;
  // System tables keep the system option word; user tables inherit the table's default.
  if (!table_id_is_system(table->id())) index->option_word = table->index_default;
  // The letter says which kind of index is the clustered one. 'P' settles it alone, while 'I' and
  // 'F' in the row builders also need clustered_id to match.
  if (table->clustered_kind == 'P') index->flags |= IDX_CLUSTERED;
  index->name = table->name;
  // The name is shared with the table, so the index takes a reference of its own, which idx_free
  // gives back.
  if (index->name != nullptr) name_add_ref(index->name);
  index->next = table->indexes;
  table->indexes = index;
  return index;
}

// The result is not yet in the table's list and has no key columns; the caller adds the keys from
// their own rows and links it.
IndexDef* idx_from_index_row(TableDef* table, const CatalogRow& row) {
  DbDictionary* d = db_dictionary(table->database);
  IndexDef* index = idx_new(table);
  // Takes back the primary-key defaults of idx_new but leaves IDX_UNIQUE on, and assumes
  // duplicates, until the uniqueness letter decides below.
  index->flags &= ~(IDX_OLD_FORMAT | IDX_UNIQUE_CONSTRAINT | IDX_PRIMARY_KEY);
  index->flags |= IDX_DUPLICATES;
  index->index_id = cat_value_id(d, row.number(1), false);
  if (table->clustered_kind == 'I' && table->clustered_id == index->index_id) index->flags |= IDX_CLUSTERED;
  bool temporary = table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL;
  if (temporary && table->storage_class != STORAGE_CLASS_EXTERNAL) {
    // Every instance of a temporary table has index pages of its own.
    index->root_page = new_index_root(table);
  } else {
    index->root_page = static_cast<uint32_t>(row.number(2));
  }
  // Without this capability cell 10 is not read and the word chosen by idx_new stands.
  if (d->has_capability(DB_CAP_INDEX_DEFAULT)) {
    index->option_word = table_id_is_system(table->id()) ? IDX_SYSTEM_OPTION_WORD
                                                         : static_cast<uint16_t>(row.number(10));
  }
  // 'Y', 'U' and 'M' drop IDX_DUPLICATES and 'N' drops IDX_UNIQUE. Any other letter keeps both
  // bits set above and counts as the primary kind.
  switch (row.letter(4)) {
    case 'Y':
      index->uniqueness = IDX_KIND_UNIQUE;
      index->flags |= IDX_UNIQUE;
      index->flags &= ~IDX_DUPLICATES;
      break;
    case 'U':
    case 'M':
      index->uniqueness = row.letter(4) == 'U' ? IDX_KIND_UNIQUE_CONSTRAINT : IDX_KIND_PRIMARY_CONSTRAINT;
      index->flags |= IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT;
      index->flags &= ~IDX_DUPLICATES;
      // The old-format bit was cleared above for every row, so with narrow ids only the constraint
      // letters 'U' and 'M' get it back; 'Y' and 'N' indexes stay without it.
      if (!d->wide_ids()) index->flags |= IDX_OLD_FORMAT;
      break;
    case 'N':
      index->uniqueness = IDX_KIND_NOT_UNIQUE;
      index->flags &= ~IDX_UNIQUE;
      break;
    default:
      index->uniqueness = IDX_KIND_PRIMARY;
      break;
  }
  index->file_number = static_cast<uint16_t>(row.number(3));
  return index;
}

IndexDef* idx_from_index_row_named(TableDef* table, const CatalogRow& row, CatalogRowId row_id) {
  IndexDef* index = idx_from_index_row(table, row);
  uint32_t length = 0;
  const char* name = row.text(6, &length);
  if (name != nullptr) index->name = name_table_intern(db_name_table(table->database), name, length);
  index->row_id = row_id;
  idx_load_external_record(index, &row);
  return index;
}

// Positions may come in any order. Setting position 2 on an empty key makes key_count 3 and leaves
// entries 0 and 1 cleared until their own columns arrive.
IndexDef* idx_set_key_column(IndexDef* index, ColumnDef* column, uint32_t position, bool ascending) {
  if (position >= index->key_count) {
    grow_keys(index, position + 1);
    // Clearing is needed even when the array did not grow: after key_count has been set back to 0,
    // the slots still hold entries of the earlier key.
    for (uint32_t i = index->key_count; i <= position; ++i) index->keys[i] = IndexKeyEntry{};
    index->key_count = position + 1;
  }
  IndexKeyEntry& entry = index->keys[position];
  entry.column = column;
  for (uint32_t i = 0; i < index->key_count; ++i) {
    if (i != position && index->keys[i].column == column) {
      // The later of the two positions takes the mark, whichever was set first: a column at
      // positions 0 and 3 marks entry 3.
      index->keys[i > position ? i : position].flags |= IDX_KEY_REPEATED;
    }
  }
  // Keeps the repeat mark the loop may just have set, and replaces the direction.
  entry.flags = (entry.flags & IDX_KEY_REPEATED) | (ascending ? IDX_KEY_ASCENDING : 0);
  entry.column_number = column == nullptr ? 0 : column->column_number;
  // A unique index of kind 'Y' over a nullable column may hold several NULL keys, so it carries
  // IDX_DUPLICATES beside IDX_UNIQUE. The constraint kinds do not get this.
  if (column != nullptr && column->accepts_null() && index->uniqueness == IDX_KIND_UNIQUE) {
    index->flags |= IDX_DUPLICATES;
  }
  return index;
}

// After a failure the entries added earlier stay in the index, so the caller must free it rather
// than use a partial key.
bool idx_add_key_column_values(TableDef* table, IndexDef* index, const CatalogRow& row) {
  DbDictionary* d = db_dictionary(table->database);
  uint32_t number = cat_value_id(d, row.number(3), false);
  ColumnDef* column = cat_table_column_by_number(table, number);
  if (column == nullptr) {
    // A key column row naming a column the table lacks: the catalog is inconsistent.
    raise_missing_column(number);
    return false;
  }
  // The key position is a 16-bit cell: a damaged row cannot ask for a larger key array.
  idx_set_key_column(index, column, static_cast<uint16_t>(row.number(2)), row.letter(4) == 'A');
  idx_load_external_record(index, nullptr);
  return true;
}

namespace {

// Narrow-id databases: the referenced index of a foreign key is the last SYSTAB_INDEXES
// row of the referenced table whose root page is the foreign key's (0 when none).
uint32_t referenced_index_by_root(TableDef* table, uint32_t referenced_table, uint32_t root) {
  DbDictionary* d = db_dictionary(table->database);
  CatalogCursor cursor(table->database, SYSTAB_INDEXES);
  // The answer 0 therefore also covers a cursor that could not be opened, not just a search
  // without a match.
  if (!cursor) return 0;
  tcur_key_value(cursor.get(), 0, referenced_table);
  uint32_t found = 0;
  CatalogRow row;
  CatalogRowId id;
  while (tcur_fetch_row(cursor.get(), &row, &id) != 0) {
    if (static_cast<uint32_t>(row.number(2)) == root) found = cat_value_id(d, row.number(1), false);
  }
  return found;
}

}  // namespace

IndexDef* idx_from_fk_row(TableDef* table, const CatalogRow& row, CatalogRowId row_id) {
  DbDictionary* d = db_dictionary(table->database);
  IndexDef* fk = idx_new(table);
  // IDX_OLD_FORMAT is kept where idx_new set it; the statistics code relies on it to find foreign
  // keys that use the referenced index's figures.
  fk->flags &= ~(IDX_PRIMARY_KEY | IDX_UNIQUE);
  fk->flags |= IDX_FOREIGN_KEY;
  if (row.letter(5) == 'Y') fk->flags |= IDX_DUPLICATES;
  if (row.letter(4) == 'Y') fk->flags |= IDX_FK_LETTER_4;
  fk->index_id = static_cast<uint32_t>(row.number(1));
  if (table->clustered_kind == 'F' && table->clustered_id == fk->index_id) fk->flags |= IDX_CLUSTERED;
  fk->referenced_table_id = cat_value_id(d, row.number(2), true);
  if (d->has_capability(DB_CAP_INDEX_DEFAULT)) fk->option_word = static_cast<uint16_t>(row.number(10));
  uint32_t root = static_cast<uint32_t>(row.number(3));
  // With wide ids the row names the referenced index itself. With narrow ids it gives only a root
  // page, which is matched against the referenced table's index rows.
  if (d->wide_ids()) {
    fk->reference_word_b = cat_value_id(d, row.number(8), false);
  } else if (table->has_flag(TDEF_HAS_STORAGE)) {
    // For referenced tables with ids below this limit no rows are searched and the word stays 0.
    fk->reference_word_b = fk->referenced_table_id < SYSTAB_CACHED_STORAGE_COUNT
                               ? 0
                               : referenced_index_by_root(table, fk->referenced_table_id, root);
  } else {
    fk->reference_word_b = root;
  }
  fk->root_page = root;
  if (table->kind == TABLE_KIND_TEMP_GLOBAL) {
    if (d->wide_ids()) {
      // A global temporary table's foreign key has index pages of its own.
      fk->root_page = new_index_root(table);
    } else {
      // Without 32-bit ids it shares the root of its referenced index, which the index
      // loader links once the referenced table is loaded; until then it has none.
      fk->reference_word_b = 0;
      // Root 0 also keeps idx_compute_stats from sampling until a root is set.
      fk->root_page = 0;
    }
  }
  uint32_t length = 0;
  const char* name = row.text(6, &length);
  if (name != nullptr) fk->name = name_table_intern(db_name_table(table->database), name, length);
  fk->row_id = row_id;
  return fk;
}

bool idx_add_fk_column_values(TableDef* table, IndexDef* fk, const CatalogRow& row) {
  DbDictionary* d = db_dictionary(table->database);
  uint32_t number = cat_value_id(d, row.number(2), false);
  ColumnDef* column = cat_table_column_by_number(table, number);
  if (column == nullptr) {
    raise_missing_column(number);
    return false;
  }
  uint32_t referenced = cat_value_id(d, row.number(3), false);
  // Room comes first because the shift below writes one entry past the current count.
  grow_keys(fk, fk->key_count + 1);
  uint32_t at = fk->key_count;
  // Insertion from the back: with referenced columns 2 and 5 present, adding 3 moves 5 to entry 2
  // and puts 3 at entry 1. An equal number goes before the older entry.
  while (at > 0 && fk->keys[at - 1].column_number >= referenced) {
    fk->keys[at] = fk->keys[at - 1];
    --at;
  }
  fk->keys[at] = IndexKeyEntry{column, referenced, IDX_KEY_ASCENDING};
  ++fk->key_count;
  idx_load_external_record(fk, nullptr);
  return true;
}

namespace {

// Reads the row of a system table at a row id; false when it is gone (or the cursor
// cannot be had, with the error recorded).
bool read_row_at(TableDef* table, uint32_t system_table, CatalogRowId row_id, CatalogRow* row) {
  CatalogCursor cursor(table->database, system_table);
  return cursor && tcur_fetch_at(cursor.get(), row_id, row) != 0;
}

}  // namespace

// Gives an index without key columns and outside the table's list; idx_add_key_column_row then
// adds its keys one row at a time.
IndexDef* idx_load_index_row(TableDef* table, CatalogRowId row_id) {
  CatalogRow row;
  if (!read_row_at(table, SYSTAB_INDEXES, row_id, &row)) return nullptr;
  return idx_from_index_row_named(table, row, row_id);
}

bool idx_add_key_column_row(TableDef* table, IndexDef* index, CatalogRowId row_id) {
  CatalogRow row;
  if (!read_row_at(table, SYSTAB_INDEX_COLUMNS, row_id, &row)) return false;
  return idx_add_key_column_values(table, index, row);
}

IndexDef* idx_load_fk_row(TableDef* table, CatalogRowId row_id) {
  CatalogRow row;
  if (!read_row_at(table, SYSTAB_FOREIGN_KEYS, row_id, &row)) return nullptr;
  return idx_from_fk_row(table, row, row_id);
}

bool idx_add_fk_column_row(TableDef* table, IndexDef* fk, CatalogRowId row_id) {
  CatalogRow row;
  if (!read_row_at(table, SYSTAB_FK_COLUMNS, row_id, &row)) return false;
  return idx_add_fk_column_values(table, fk, row);
}

// Goes by the flag rather than by list position, so it still works if another index stands first.
IndexDef* cat_table_primary_index(const TableDef* table) {
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    if (i->is_primary_key()) return i;
  }
  return nullptr;
}

// A table with no index marked clustered answers its primary key, or null when it has none.
IndexDef* cat_table_clustered_index(const TableDef* table) {
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    if ((i->flags & IDX_CLUSTERED) != 0) return i;
  }
  return cat_table_primary_index(table);
}

IndexDef* cat_table_build_primary_index(TableDef* table) {
  IndexDef** link = &table->indexes;
  while (*link != nullptr && !(*link)->is_primary_key()) link = &(*link)->next;
  IndexDef* index = *link;
  if (index == nullptr) return nullptr;
  *link = index->next;
  // The index is out of the table's list while its key is rebuilt, and goes back in at the front
  // whether or not the attach succeeds.
  index->next = nullptr;

  // Setting the count to 0 makes idx_set_key_column treat every position as new, which clears old
  // columns and repeat marks while the array is reused.
  index->key_count = 0;
  uint32_t k = 0;
  // Stops at the first column that is not a key, so the key columns must lead the table's column
  // list.
  for (ColumnDef* c = table->columns; c != nullptr && c->is_key(); c = c->next) {
    idx_set_key_column(index, c, k++, true);
  }
  // A table without storage has nothing to attach and counts as attached, so its index gets
  // IDX_ATTACHED as well.
  bool attached = true;
  if (table->has_flag(TDEF_HAS_STORAGE)) {
    if ((index->flags & IDX_UNIQUE) != 0 && index->key_count == 1) {
      index->keys[0].column->flags |= COL_SOLE_UNIQUE_KEY;
    }
    DictionaryStorage* s = storage_of(table);
    if (s == nullptr) {
      service_unavailable("attach_index");
      attached = false;
    } else {
      attached = s->attach_index(index);
    }
  }
  index->next = table->indexes;
  table->indexes = index;
  if (attached) index->flags |= IDX_ATTACHED;
  idx_load_external_record(index, nullptr);
  index->creator = static_cast<int32_t>(table->owner);
  index->attr_code_a = 1;
  index->attr_code_b = 2;
  // Null after a failed attach does not mean the index is gone: it is linked in the table's list,
  // just without IDX_ATTACHED.
  return attached ? index : nullptr;
}

void idx_copy_key_columns(const IndexDef* source, IndexDef* target) {
  // The target's array is freed before the copy, so source and target must be different indexes.
  // The ColumnDef pointers are shared, not duplicated.
  delete[] target->keys;
  target->keys = nullptr;
  // Capacity and count must be 0 here, or grow_keys could take the freed array as still in place
  // or copy entries from it.
  target->key_capacity = 0;
  target->key_count = 0;
  grow_keys(target, source->key_count);
  for (uint32_t i = 0; i < source->key_count; ++i) target->keys[i] = source->keys[i];
  target->key_count = source->key_count;
  target->count_word = source->count_word;
}

void cat_table_append_index(TableDef* table, IndexDef* index) {
  IndexDef** link = &table->indexes;
  while (*link != nullptr) link = &(*link)->next;
  // Overwrites the index's own link, so the index must not be in a list already.
  index->next = nullptr;
  *link = index;
}

// ---- Freeing and foreign-key links -----------------------------------------------------------

void idx_free(IndexDef* index) {
  // The table's index list is not touched here, so the caller must have unlinked the index from it
  // first.
  if ((index->flags & IDX_FOREIGN_KEY) != 0) idx_unlink_fk(index);
  if (index->referencing_head != nullptr && (index->flags & IDX_FOREIGN_KEY) == 0) {
    // Foreign keys of other tables must not keep pointing at a freed index.
    for (IndexDef* fk = index->referencing_head; fk != nullptr;) {
      // Read before the link is cleared two lines below, or the walk would end after one key.
      IndexDef* next = fk->next_referencing;
      fk->referenced_index = nullptr;
      fk->next_referencing = nullptr;
      // Without this bit idx_compute_stats estimates from the row count instead of sampling a
      // tree.
      fk->flags &= ~IDX_ATTACHED;
      fk = next;
    }
    index->referencing_head = nullptr;
  }
  name_release(index->name);
  index->name = nullptr;
  delete index;
}

void idx_link_fk(IndexDef* fk, IndexDef* referenced) {
  // For a foreign key IDX_ATTACHED means linked to its referenced index. The key must not be on a
  // referencing list already, since its link is overwritten.
  fk->referenced_index = referenced;
  fk->next_referencing = referenced->referencing_head;
  referenced->referencing_head = fk;
  fk->flags |= IDX_ATTACHED;
}

void idx_unlink_fk(IndexDef* fk) {
  IndexDef* referenced = fk->referenced_index;
  // Does nothing for a key that is not linked, so idx_free can call it for any foreign key.
  if (referenced == nullptr) return;
  for (IndexDef** link = &referenced->referencing_head; *link != nullptr; link = &(*link)->next_referencing) {
    if (*link == fk) {
      *link = fk->next_referencing;
      break;
    }
  }
  // Bit 0 says the referencing list is loaded; with a key taken out, that no longer holds.
  referenced->reference_word_b &= ~1u;
  fk->referenced_index = nullptr;
  fk->next_referencing = nullptr;
}

void idx_free_referencing_fks(IndexDef* index) {
  IndexDef* fk = index->referencing_head;
  index->referencing_head = nullptr;
  while (fk != nullptr) {
    IndexDef* next = fk->next_referencing;
    // Clearing this first makes the idx_unlink_fk call inside idx_free return at once, so it does
    // not work on the list being walked.
    fk->referenced_index = nullptr;
    fk->next_referencing = nullptr;
    // Each key belongs to its own table, which may differ from the index's table, and must leave
    // that table's list before it is freed.
    TableDef* owner = fk->table;
    for (IndexDef** link = &owner->indexes; *link != nullptr; link = &(*link)->next) {
      if (*link == fk) {
        *link = fk->next;
        break;
      }
    }
    idx_free(fk);
    fk = next;
  }
  index->reference_word_b &= ~1u;
}

// ---- Statistics ------------------------------------------------------------------------------

void idx_stats_reset(IndexDef* index) {
  // -1 stands for "not known" in the estimate and the growth factor; clearing the cached bit makes
  // the next reader work the figures out.
  index->entry_estimate = -1.0;
  index->growth_factor = -1.0f;
  index->depth = 0;
  index->change_counter = 0;
  index->flags &= ~IDX_STATS_CACHED;
}

// Takes one of three routes: unknown figures for a table not stored locally, a sample of the tree
// for an attached index with pages, and otherwise an estimate from the row count.
int idx_compute_stats(IndexDef* index, bool propagate) {
  TableDef* table = index->table;
  if (table->storage_class != STORAGE_CLASS_LOCAL) {
    index->entry_estimate = -1.0;
    index->depth = 0;
    index->growth_factor = -1.0f;
    // Unknown figures are not marked as cached, yet the call reports success.
    index->flags &= ~IDX_STATS_CACHED;
    return 0;
  }
  DictionaryStorage* s = storage_of(table);
  if (s == nullptr) {
    service_unavailable("idx_compute_stats");
    return ERR_FATAL;
  }
  bool kind_ok = table->kind == TABLE_KIND_BASE || table->kind == TABLE_KIND_TEMP_GLOBAL ||
                 table->kind == TABLE_KIND_TEMP_LOCAL;
  if ((index->flags & IDX_ATTACHED) != 0 && index->root_page != 0 && kind_ok) {
    IndexDef* source = index;
    IndexDef* shared = nullptr;
    // In the old format a foreign key uses the tree of the key it references, so that tree is
    // sampled. A primary key is itself the shared index whose figures its foreign keys may take.
    if ((index->flags & IDX_OLD_FORMAT) != 0) {
      if ((index->flags & IDX_FOREIGN_KEY) != 0) {
        shared = index->referenced_index;
        if (shared != nullptr && (shared->flags & IDX_ATTACHED) != 0) source = shared;
      } else if (index->is_primary_key()) {
        shared = index;
      }
    }
    int result = s->sample_index_shape(source);
    // Returns before the cached bit and the change counter are touched, so the figures are not
    // newly marked as fresh.
    if (result != 0) return result;
    if (source != index) copy_figures(index, source);
    if (propagate && shared != nullptr && (shared->flags & IDX_ATTACHED) != 0) {
      for (IndexDef* fk = shared->referencing_head; fk != nullptr; fk = fk->next_referencing) {
        // Only linked foreign keys that still name this table as their referenced table take the
        // sampled figures.
        if ((fk->flags & (IDX_ATTACHED | IDX_FOREIGN_KEY)) == (IDX_ATTACHED | IDX_FOREIGN_KEY) &&
            fk->referenced_table_id == shared->table->id()) {
          copy_figures(fk, source);
          fk->flags |= IDX_STATS_CACHED;
          fk->change_counter = 0;
        }
      }
    }
    // Only sampled figures are marked as cached; the row-count estimate below clears the bit, so
    // it is worked out again at each read.
    index->flags |= IDX_STATS_CACHED;
    index->change_counter = 0;
    return 0;
  }
  double rows = static_cast<double>(cat_table_row_count(table));
  index->entry_estimate = rows;
  int16_t depth = 0;
  // Starts as "not known" and ends up in growth_factor, which on this route holds the provider's
  // leaf-page figure.
  float leaf_pages = -1.0f;
  int result = s->estimate_index_levels(table->database, rows, index->entry_size, &depth, &leaf_pages);
  index->depth = depth;
  index->growth_factor = leaf_pages;
  index->flags &= ~IDX_STATS_CACHED;
  return result;
}

namespace {

void ensure_stats(IndexDef* index) {
  if ((index->flags & IDX_STATS_CACHED) != 0) return;
  IndexDef* referenced = index->referenced_index;
  // An old-format foreign key borrows figures its referenced index already has cached, which saves
  // sampling the same tree again.
  if ((index->flags & IDX_FOREIGN_KEY) != 0 && (index->flags & IDX_OLD_FORMAT) != 0 && referenced != nullptr &&
      (referenced->flags & (IDX_ATTACHED | IDX_STATS_CACHED)) == (IDX_ATTACHED | IDX_STATS_CACHED)) {
    copy_figures(index, referenced);
    index->flags |= IDX_STATS_CACHED;
    return;
  }
  (void)idx_compute_stats(index, false);
}

}  // namespace

// ensure_stats drops the status of the computation, so after a failure the reader gets the figures
// as they stand, such as -1 after a reset.
double cat_index_row_estimate(IndexDef* index) {
  ensure_stats(index);
  return index->entry_estimate;
}

float cat_index_growth_factor(IndexDef* index) {
  ensure_stats(index);
  return index->growth_factor;
}

int16_t cat_index_depth(IndexDef* index) {
  ensure_stats(index);
  return index->depth;
}

int idx_stats_refresh_score(const IndexDef* index, int32_t* out_score) {
  *out_score = 0;
  const TableDef* table = index->table;
  if (table->storage == nullptr) return 0;
  int64_t rows = cat_table_row_count(table);
  uint64_t changes = index->change_counter;
  // With no rows there is no share to take, so the changes alone give the score: 1000 changes
  // score 30. A single change scores 0 but still returns 1.
  if (rows <= 0) {
    if (changes == 0) return 0;
    *out_score = static_cast<int32_t>(std::log10(static_cast<double>(changes)) * IDX_REFRESH_SCORE_SCALE);
    return 1;
  }
  // Whole percent, capped at 100. Of 1000 rows, 49 changes give 4 and are ignored below, while 50
  // give 5 and count.
  int64_t share = changes >= static_cast<uint64_t>(rows) ? 100 : static_cast<int64_t>(changes) * 100 / rows;
  if (share < 5) return 0;
  int32_t score = (index->flags & IDX_OLD_FORMAT) != 0 ? 8 : 0;
  if (rows >= 1000) {
    // In larger tables size and share add up: 10000 rows with 2000 changes score 40 + 20 = 60, or
    // 68 in the old format.
    score = static_cast<int32_t>(std::log10(static_cast<double>(rows)) * IDX_REFRESH_SCORE_SCALE + share + score);
  } else {
    // Under 1000 rows the share only decides whether to refresh; the score is a flat 15, or 23 in
    // the old format.
    score += 15;
  }
  *out_score = score;
  return 1;
}
