// The catalog's upkeep of indexes, primary keys and foreign keys. Each operation keeps
// three things in step: the rows of SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS,
// SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS (and the referential rows of SYSTAB_TRIGGERS),
// the loaded TableDef's IndexDef list, and the index storage the table's binding uses.
//
// Every row change runs in the current connection's transaction (schema_upkeep.h): it is
// logged and recorded for undo, so a rollback or a crash before the commit brings the rows
// back, and the loaded definition is read again from them (an undo record "definition
// changed" is written before the first row of a drop changes).
//
// A declared temporary table (TDEF_SUPPLIED_TEMP) keeps no catalog rows: its indexes and
// keys change in memory only.
//
// Thread-safety: runs on the connection's task inside the statement's table locks (the
// definition statement's bracket, exclusive on the table).
#pragma once

#include <cstdint>
#include <vector>

#include "access/index_layout.h"
#include "catalog/catalog_row.h"

struct Database;
class TableDef;
class IndexDef;

// The long-key form of an index is the bit-trie kind of its option word
// (access/index_layout.h: IDX_OPTION_KIND_TRIE within IDX_OPTION_KIND_MASK), recomputed for
// user tables of databases whose format offers it (IDX_FORMAT_TRIE_AVAILABLE in the
// capability word). A word with this bit was chosen by its creator and is never recomputed.
inline constexpr uint16_t IDX_OPTION_CHOSEN = 0x1000;
// The long-key form applies to keys of more than this many bytes.
inline constexpr uint32_t IDX_LONG_KEY_MIN_BYTES = 10;

// Internal checks of the catalog's definition upkeep.
inline constexpr uint32_t CHECK_CAT_INDEX_ROW_COUNT = 102800;   // an index drop removed not one row
inline constexpr uint32_t CHECK_CAT_INDEX_COLUMN_ROW = 102809;  // an index column row not inserted
inline constexpr uint32_t CHECK_CAT_FK_COLUMN_ROW = 102811;     // a foreign-key column row not inserted

// 1 + the highest id among the table's indexes, primary key and foreign keys (one
// numbering); 1 when it has none. The table's indexes are loaded first.
uint32_t cat_next_index_id(TableDef* table);

// The key-byte limit of the long-key form for a page size: min(page_size / 8 - 6, 250).
uint32_t cat_long_key_limit(uint32_t page_size);
// Recomputes the long-key kind of an index's option word (user tables of databases with
// IDX_FORMAT_TRIE_AVAILABLE; a word with IDX_OPTION_CHOSEN, or of an index with the pending-
// build mark, is left alone; a foreign key follows
// the key it references) and stores a changed word in memory and in its catalog row.
// False with the error recorded.
bool cat_index_update_key_flags(IndexDef* index);

// The pending-build mark (IDX_BUILD_PENDING) of an index of a stored table, set while its
// tree is built from the table's rows: on, the table's pending-work row (SYSTAB_OBJECT_VALUES
// under CAT_OBJVAL_TABLE_NAME, the table id and OBJVAL_KIND_INDEX_BUILD, the index id as its
// value) is written in the current transaction; off, it is deleted. Without the object-value
// table only the flag changes. A caller's pending error is kept when clearing. False with the
// error recorded.
bool cat_mark_index_build(TableDef* table, IndexDef* index, bool pending);
// At the load of a table's indexes: the index its pending-work row names (a build that never
// finished in a committed state) carries the mark. Such a table takes no new index or key
// from a statement (7) until the marked index is dropped, which deletes the row; the index's
// option word is not recomputed meanwhile.
void cat_table_note_pending_build(TableDef* table);
// Whether one of the table's loaded indexes carries the pending-build mark.
bool cat_table_build_pending(const TableDef* table);

// Deletes every row of system table n whose two integer columns equal the values (logged
// and undoable); the number deleted, or -1 with the error recorded.
int32_t cat_delete_rows_by_two_keys(Database* db, uint32_t table, uint32_t column_a, int64_t value_a,
                                    uint32_t column_b, int64_t value_b);

// Deletes the foreign keys of other tables (and of the table itself) that reference a key
// of table `table_id`: `key` the referenced index, or null for every key of the table.
// Each key's SYSTAB_FK_COLUMNS rows, its referential SYSTAB_TRIGGERS rows (when the
// database numbers them) and its SYSTAB_FOREIGN_KEYS row go. The number of keys deleted,
// or -1 with the error recorded. The loaded definitions are the caller's.
int32_t cat_drop_referencing_fks(Database* db, uint32_t table_id, const IndexDef* key);

// Removes an index, primary key or foreign key that the caller has already unlinked from
// the table's list: its catalog rows (and those of the foreign keys that reference it, whose
// definitions leave their tables), the table's binding, then the definition. The caller's
// pending error state is kept. ERR_SUCCESS, or the status with the error recorded.
uint32_t cat_drop_index_rows(TableDef* table, IndexDef* index);
// Takes an index out of its table's list without dropping it; false when it is not there.
bool cat_unlink_index(TableDef* table, IndexDef* index);
// Unlinks and drops an index (cat_drop_index_rows), then reads the table's triggers again
// when foreign keys that went with it had referential triggers on the table. 376 when the
// index is not in the table's list.
uint32_t cat_drop_index_reload_triggers(TableDef* table, IndexDef* index);
// Finds the table and its index (not a foreign key) by id, unlinks it and drops it.
// ERR_INDEX_NOT_FOUND (376) when the table has no such index.
uint32_t cat_drop_index_def(Database* db, uint32_t table_id, uint32_t index_id);

// Creates an index. `index_row` holds the table id (0), file (3), uniqueness letter (4),
// creator (5) and optionally the option word (10); the index id (1), root page (2) and
// name (6, at most 128 characters) are filled here. Each key row holds the column id (3)
// and order letter (4). With `refuse_system`, a system table or a table that is not a
// plain or temporary table is refused (ERR_SYSTEM_TABLE_DEFINITION, 7). The tree is built
// from the table's rows (a unique index over duplicate keys fails with the build's rule,
// nothing left behind); 434 when the table has an index of that name; 433 when the index
// row could not be written. ERR_SUCCESS with the new id in *out_index_id.
uint32_t cat_create_index(Database* db, CatalogRow* index_row, const char* name, std::vector<CatalogRow>* keys,
                          bool refuse_system, uint32_t* out_index_id);
uint32_t cat_create_index_on(TableDef* table, CatalogRow* index_row, const char* name, std::vector<CatalogRow>* keys,
                             bool refuse_system, uint32_t* out_index_id);

// Creates a foreign key. `key_row` holds the foreign table id (0), primary table id (2),
// its letters (4, 5, 9) and optionally a role name (6); the key id (1), root (3, 0: foreign
// keys keep no tree of their own) and referenced key id (8) are filled here. Without a role
// name one is made from `base_name` (the primary table's name when null): the base, then
// the base followed by 1, 2, ... up to 1000 tries, the first that no foreign key of the
// table has. Each column row holds the foreign column id (2) and the primary column id
// (3). `referenced_key`: the id of the primary table's key (0 its primary key). 7 as for
// indexes; 434 when the key row could not be written or no role name was free.
// ERR_SUCCESS with the new id in *out_key_id.
uint32_t cat_create_foreign_key(Database* db, CatalogRow* key_row, const char* base_name, uint32_t referenced_key,
                                std::vector<CatalogRow>* columns, bool refuse_system, uint32_t* out_key_id);
uint32_t cat_create_foreign_key_on(TableDef* table, CatalogRow* key_row, const char* base_name,
                                   uint32_t referenced_key, std::vector<CatalogRow>* columns, bool refuse_system,
                                   uint32_t* out_key_id);

// Drops the foreign key of a table with the role name (letter case ignored): the primary
// table is locked exclusively first. ERR_COLUMN_NOT_FOUND (404) with the name when the
// table has no such key.
uint32_t cat_drop_foreign_key(Database* db, uint32_t table_id, const char* role_name);
uint32_t cat_drop_foreign_key_on(TableDef* table, const char* role_name);
