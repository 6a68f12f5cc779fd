// The storage object of an index definition. See index_storage.h.
#include "access/index_storage.h"

#include <algorithm>

#include "access/access_routines.h"
#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/index_flags.h"
#include "access/index_layout.h"
#include "access/index_scan.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/type_descriptor.h"

// Binds a table's storage and row layout to one B-tree view and runs the entry operations through
// that view. The constructor points the view at a row source held in the same object, so the view
// is usable only while the object lives. istore_describe fills in the ids and key columns and may
// switch the view to its trie form, after which create makes the root that find looks for.
IndexStorage::IndexStorage(TableStorage* storage, const RowLayout* layout)
    : rows_(storage, layout), table_(storage), layout_(layout) {
  index.rows = &rows_;
  index.handles = btree_cache_handle_notifier();
}

void IndexStorage::use_trie_form(uint32_t dbspace) {
  trie_keys_ = std::make_unique<TableTrieRowKeys>(table_, layout_);
  trie_ = std::make_unique<TrieIndex>();
  trie_->def = &index;
  trie_->rows = trie_keys_.get();
  // Only the low four bits are kept: 15 stays 15, while 16 would become 0.
  trie_->dbspace = dbspace & 0xf;
  // The form is offered only with the database option that orders NULL in each column's own
  // direction, as its keys do (a row source sorting for a build follows this).
  index.null_ordered = true;
  // The view borrows this pointer; trie_ stays the owner, and a second call would destroy the
  // earlier trie object.
  index.trie = trie_.get();
}

uint32_t IndexStorage::create(int mode, uint32_t file_number) {
  if (mode != ISTORE_MODE_ORDERING && mode != ISTORE_MODE_LOOKUP) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  // Both modes keep every entry: equal keys are ordered by their rows, and keys with NULL
  // columns are entries like any other.
  index.unique = false;
  index.index_flags = (index.index_flags & ~(IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT | IDX_PRIMARY_KEY)) | IDX_DUPLICATES;
  if (btree_create_index(&index, file_number, true) != 1) {
    const uint32_t e = err_current_number();
    // A failure that left no error number still returns a nonzero code, so callers cannot take it
    // for success.
    return e != ERR_SUCCESS ? e : uint32_t{ERR_TEXT_GENERATION};
  }
  return ERR_SUCCESS;
}

uint32_t IndexStorage::insert(ExprNode* const* row_values, uint32_t count, BtreeRowId row) {
  return btree_insert_row_key(&index, row_values, count, row);
}

uint32_t IndexStorage::remove(ExprNode* const* row_values, uint32_t count, BtreeRowId row) {
  return btree_delete_row_key(&index, row_values, count, row, nullptr);
}

int IndexStorage::find(ExprNode* const* key, uint32_t key_count, BtreeRowId* row) const {
  if (index.root == 0) return 0;
  // Surplus key values are cut off and a shorter key is passed as it is: with two key columns, a
  // count of 5 becomes 2 and a count of 1 stays 1.
  return istore_lookup_row(&index, key, std::min(key_count, index.key_columns), row);
}

int IndexStorage::empty(uint64_t live_rows) { return istore_reset(&index, live_rows, false); }

int IndexStorage::drop() { return istore_reset(&index, 0, true); }

// On a false return from the column loop, the ids and the columns before the bad one are already
// written, so the view must not be used.
bool istore_describe(IndexStorage* storage, uint8_t database, uint32_t page_size, uint32_t table_id,
                     uint32_t index_id, const RowLayout* layout, const uint32_t* columns, const bool* descending,
                     uint32_t key_count, uint32_t format_options, uint16_t option_word) {
  if (key_count == 0 || key_count > BTREE_MAX_KEY_COLUMNS) return false;
  BtreeIndex& x = storage->index;
  x.database = database;
  x.page_size = page_size;
  x.table_id = static_cast<uint16_t>(table_id);
  x.index_id = static_cast<uint16_t>(index_id);
  x.wide = !btree_layout_fits(false, page_size);
  x.key_columns = key_count;
  for (uint32_t i = 0; i < key_count; ++i) {
    // With columns {2, 0} and descending {false, true}, key column 0 reads row column 2 ascending
    // and key column 1 reads row column 0 descending.
    const uint32_t at = columns[i];
    if (layout == nullptr || at >= layout->column_count) return false;
    const RowColumn& c = layout->columns[at];
    BtreeKeyColumn& k = x.columns[i];
    k.type = c.type;
    k.param = c.param;
    k.ascending = descending == nullptr || !descending[i];
    k.max_key_length = c.type == nullptr ? 0 : c.type->max_stored_size(c.param);
    k.row_column = static_cast<uint16_t>(at);
  }
  // The layout is not null here, since at least one pass of the loop has checked it.
  if (idx_layout_apply(&x, format_options, option_word) == IndexForm::TRIE)
    storage->use_trie_form(layout->temporary ? DBF_FILE_TEMPORARY : 0);
  return true;
}
