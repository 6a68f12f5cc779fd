// IndexDef: the in-memory definition of one index of a table (primary key, ordinary index
// or foreign key) with its key columns and the optimizer's statistics figures (entry
// estimate, growth factor, depth), cached until the index changes. Index definitions
// belong to their TableDef: the primary-key index first in its list, then the indexes,
// then the foreign keys.
//
// Thread-safety: index definitions change only while their table's definition is built,
// replaced or changed under the database's exclusive section. The three statistics
// figures are written without a lock by whichever task computes them, together, from one
// storage report; readers take them as one (possibly slightly stale) estimate.
#pragma once

#include <cstdint>

#include "access/index_flags.h"
#include "catalog/table_row_access.h"

struct InternedName;
struct CatalogRow;
class ColumnDef;
class TableDef;
class IndexStorage;

// Index flags: access/index_flags.h.

// Uniqueness kinds.
inline constexpr int32_t IDX_KIND_PRIMARY = 0;
inline constexpr int32_t IDX_KIND_UNIQUE = 1;             // 'Y'
inline constexpr int32_t IDX_KIND_UNIQUE_CONSTRAINT = 2;  // 'U'
inline constexpr int32_t IDX_KIND_PRIMARY_CONSTRAINT = 3; // 'M'
inline constexpr int32_t IDX_KIND_NOT_UNIQUE = 4;         // 'N'

// Option word of system-table indexes.
inline constexpr uint16_t IDX_SYSTEM_OPTION_WORD = 10;
// The database's default option word for the indexes of new user tables (low byte: the
// stored key-prefix limit; kind bits clear: the B-tree form). Ten bytes hold every
// fixed-width key column whole, so a search compares stored keys without reading rows.
// Each table keeps the word it was made with in its catalog row, and each index its own,
// so tables made before this default keep the layouts they were stored with.
inline constexpr uint16_t IDX_USER_DEFAULT_OPTION_WORD = 10;

// Key entry flags.
inline constexpr uint32_t IDX_KEY_ASCENDING = 0x1;
inline constexpr uint32_t IDX_KEY_REPEATED = 0x2;

struct IndexKeyEntry {
  ColumnDef* column = nullptr;
  uint32_t column_number = 0;  // foreign keys: the referenced column's number
  uint32_t flags = 0;
};

class IndexDef {
 public:
  IndexStorage* storage = nullptr;
  // What the dictionary storage made `storage` with, when it made it (its detach frees it).
  void* storage_owner = nullptr;
  void* extra_record = nullptr;  // storage class 2 (not loaded by this module)
  int32_t record_dirty = 0;
  int32_t no_catalog_row = 0;
  int32_t attributes_loaded = 0;
  int32_t creator = -1;
  int32_t attr_code_a = 0;
  double entry_estimate = -1.0;
  float growth_factor = -1.0f;
  int16_t depth = 0;
  void* key_descriptors = nullptr;
  int32_t attr_code_b = 2;
  IndexDef* next = nullptr;
  TableDef* table = nullptr;
  uint32_t count_word = 0;
  uint64_t change_counter = 0;
  uint32_t index_id = 0;
  uint16_t file_number = 0;
  InternedName* name = nullptr;  // one reference
  CatalogRowId row_id{};
  int32_t uniqueness = IDX_KIND_PRIMARY;
  // Foreign key: referenced table id. Referenced index: head of its referencing list.
  uint32_t referenced_table_id = 0;
  IndexDef* referencing_head = nullptr;
  // Foreign key: referenced index id. Referenced index: bit 0 while its list is loaded.
  uint32_t reference_word_b = 0;
  IndexDef* referenced_index = nullptr;
  IndexDef* next_referencing = nullptr;
  uint32_t root_page = 0;
  uint32_t flags = 0;
  uint32_t key_count = 0;
  uint16_t option_word = 0;
  uint16_t entry_size = 0;
  IndexKeyEntry* keys = nullptr;  // key_capacity entries; index = key position
  uint32_t key_capacity = 0;

  IndexDef() = default;
  IndexDef(const IndexDef&) = delete;
  IndexDef& operator=(const IndexDef&) = delete;
  virtual ~IndexDef();

  bool is_primary_key() const { return (flags & IDX_PRIMARY_KEY) != 0; }
  // Whether any key column accepts NULL.
  bool has_nullable_key() const;
  // The next key column number after `*position` (0 starts); at the end *position is 0
  // and key_count - 1 is answered.
  uint32_t next_key_column(uint32_t* position) const;
};

// ---- Building ------------------------------------------------------------------------------

IndexDef* idx_new(TableDef* table);
// The primary-key index of a root page, linked at the front of the table's list; null
// when the root page is 0.
IndexDef* idx_new_primary(TableDef* table, uint32_t root_page);
IndexDef* idx_from_index_row(TableDef* table, const CatalogRow& row);
// idx_from_index_row with the name of position 6 and the row id.
IndexDef* idx_from_index_row_named(TableDef* table, const CatalogRow& row, CatalogRowId row_id);
// A SYSTAB_INDEX_COLUMNS row: the named column at its key position; false when the row
// names a column the table does not have (recorded as ERR_COLUMN_NOT_FOUND).
bool idx_add_key_column_values(TableDef* table, IndexDef* index, const CatalogRow& row);
// A foreign key from its SYSTAB_FOREIGN_KEYS row.
IndexDef* idx_from_fk_row(TableDef* table, const CatalogRow& row, CatalogRowId row_id);
// A SYSTAB_FK_COLUMNS row, kept sorted by referenced column number.
bool idx_add_fk_column_values(TableDef* table, IndexDef* fk, const CatalogRow& row);
// The same from the catalog rows at row ids (SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS,
// SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS): a row that is gone gives null (adds nothing).
IndexDef* idx_load_index_row(TableDef* table, CatalogRowId row_id);
bool idx_add_key_column_row(TableDef* table, IndexDef* index, CatalogRowId row_id);
IndexDef* idx_load_fk_row(TableDef* table, CatalogRowId row_id);
bool idx_add_fk_column_row(TableDef* table, IndexDef* fk, CatalogRowId row_id);
IndexDef* idx_set_key_column(IndexDef* index, ColumnDef* column, uint32_t position, bool ascending);
// Rebuilds the primary-key index's key from the table's leading key columns and links it
// at the front of the list; null when the table has none.
IndexDef* cat_table_build_primary_index(TableDef* table);
IndexDef* cat_table_primary_index(const TableDef* table);
IndexDef* cat_table_clustered_index(const TableDef* table);
void idx_copy_key_columns(const IndexDef* source, IndexDef* target);
// Appends an index at the end of the table's list.
void cat_table_append_index(TableDef* table, IndexDef* index);

// ---- Freeing and foreign-key links ---------------------------------------------------------

void idx_free(IndexDef* index);
// Links a foreign key to its referenced index (the head of that index's referencing list).
void idx_link_fk(IndexDef* fk, IndexDef* referenced);
void idx_unlink_fk(IndexDef* fk);
// Unlinks every foreign key of the index's referencing list from its own table and frees it.
void idx_free_referencing_fks(IndexDef* index);

// ---- Statistics ----------------------------------------------------------------------------

double cat_index_row_estimate(IndexDef* index);
float cat_index_growth_factor(IndexDef* index);
int16_t cat_index_depth(IndexDef* index);
void idx_stats_reset(IndexDef* index);
// 0, or the provider's result.
int idx_compute_stats(IndexDef* index, bool propagate);
// 1 when the statistics deserve a refresh (score written), else 0.
int idx_stats_refresh_score(const IndexDef* index, int32_t* out_score);
// The scale factor of the refresh score.
inline constexpr double IDX_REFRESH_SCORE_SCALE = 10.0;
