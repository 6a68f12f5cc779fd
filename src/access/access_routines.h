// The access methods and their neighbours under the names their callers use: the table
// scan's operations (tblscan_*), the index scan's (iscan_*), the index storage's upkeep
// (istore_*), the table storage's (tstore_*), the long values' (lv_*) and the creation of
// a B-tree index. Query execution and the catalog call these; the classes behind them
// (TableScan, IndexAccess, TableStorage, StoredLongValue, the B-tree pages) keep the logic,
// and the routines are thin entry points over them. Two have their own steps here:
// istore_reset (an index emptied page by page) and tstore_truncate (a table emptied with
// its indexes).
//
// Thread-safety: as the classes they reach (a scan belongs to one task; the table storage
// and index pages are changed under their own locks and page fixes).
#pragma once

#include <cstdint>

#include "access/index_access.h"
#include "access/long_value.h"
#include "access/stored_table.h"

// ---- table scans --------------------------------------------------------------------------
// A scan over a table's row pages (in chain order, or in page order over a complete page
// bitmap), on the engine heap; tblscan_destroy gives it back.
TableScan* tblscan_new(TableStorage* ts, const RowLayout* layout, uint32_t object_number);
void tblscan_destroy(TableScan* scan);
// Resets the position figures and prepares the scan (page order, page counting, read-ahead).
uint32_t tblscan_open(TableScan* scan);
// A table scan takes no bounds: nothing changes.
void tblscan_set_bounds(TableScan* scan);
uint32_t tblscan_stamp(const TableScan* scan);
bool tblscan_end_key(const TableScan* scan, uint32_t* page, uint8_t* slot);
uint32_t tblscan_lock_mode(const TableScan* scan, bool on_row);
void tblscan_first(TableScan* scan, PageHandle* h);
void tblscan_last(TableScan* scan, PageHandle* h);
void tblscan_next(TableScan* scan, PageHandle* h, RowLock* lock, bool lock_end);
void tblscan_prior(TableScan* scan, PageHandle* h, RowLock* lock, bool lock_end);
int tblscan_lock_current(TableScan* scan, PageHandle* h, RowLock* lock, bool lock_end);
int tblscan_check_position(TableScan* scan, PageHandle* h);
void tblscan_lock_object(TableScan* scan, RowLock* lock);
// Rows and their pieces from the handle's position to the end of the table.
void tblscan_count_rows(TableScan* scan, PageHandle* h, uint64_t* rows, uint64_t* pieces);

// ---- index scans --------------------------------------------------------------------------
// An index scan on the engine heap (istore_create_scan gives the same object as an
// AccessMethod); iscan_destroy gives it back.
IndexAccess* iscan_new(BtreeIndex* index);
void iscan_destroy(IndexAccess* scan);
// Key values in key order; see IndexAccess::set_bounds.
void iscan_set_bounds(IndexAccess* scan, ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                      ExprNode* const* upper, uint32_t upper_count);
uint32_t iscan_open(IndexAccess* scan);
uint32_t iscan_stamp(const IndexAccess* scan);
bool iscan_end_key(const IndexAccess* scan, uint32_t* page, uint8_t* slot);
uint32_t iscan_lock_mode(const IndexAccess* scan, bool on_row);
void iscan_first(IndexAccess* scan, PageHandle* h);
void iscan_last(IndexAccess* scan, PageHandle* h);
void iscan_next(IndexAccess* scan, PageHandle* h, RowLock* lock, bool lock_end);
void iscan_prior(IndexAccess* scan, PageHandle* h, RowLock* lock, bool lock_end);
int iscan_lock_current(IndexAccess* scan, PageHandle* h, RowLock* lock, bool lock_end);
int iscan_check_position(IndexAccess* scan, PageHandle* h);
void iscan_lock_object(IndexAccess* scan, RowLock* lock);

// ---- index storage ------------------------------------------------------------------------
// The row of the first entry whose key equals the values: 1 with the RowLock attached to it
// (mode none), 0 when there is none, BTREE_CORRUPT with the task's error set (a damaged
// page, or no lock service installed).
int istore_lookup_and_lock(const BtreeIndex* index, ExprNode* const* values, uint32_t count, RowLock* lock);
// Empties an index: its change figure grows by `live_rows` (1 when 0), every page below the
// root is freed (pages of the temporary file are uncounted), and the root becomes an empty
// root leaf, or is freed too with `drop_root` (the index then has no root). Scans on the
// freed pages lose them. 1 done, BTREE_CORRUPT for a damaged page (the task's error set;
// pages met before it are freed). The caller holds the table so that no change runs.
int istore_reset(BtreeIndex* index, uint64_t live_rows, bool drop_root);
// The root of a new index in database file `file_number` (its page-number base), set as
// the index's root: 1 done, or done already without storage (`has_storage` false: the
// table keeps no pages); 0 when the file is not open or the layout cannot address the
// page (the task's error set).
int btree_create_index(BtreeIndex* index, uint32_t file_number, bool has_storage);

// ---- table storage ------------------------------------------------------------------------
// The provider's storage object of a table: both chains empty, attached to the database
// and to the table's stored percent free (negative: none).
TableStorage* tstore_create(void* heap, RowStoreDb* db, int32_t percent_free);
// Truncation with indexes: each index is emptied first (istore_reset, keeping its root),
// then the rows (rowpg_truncate; with `drop_all` every page, else the first page kept).
// 1 done, BTREE_CORRUPT when an index page is damaged (the rows are then left alone).
int tstore_truncate(TableStorage* ts, const RowLayout* layout, BtreeIndex* const* indexes, uint32_t index_count,
                    bool drop_all);

// ---- long values --------------------------------------------------------------------------
inline constexpr uint32_t lv_in_row_size() { return LV_FIELD_SIZE; }
// The stored field (in-row form) into a node: the prefix for a node declared shorter, else
// a StoredLongValue over the chain.
// False (node NULL, error 292 recorded) for a damaged field or chain (lv_read_field).
bool lv_load(const uint8_t* field, TableStorage* ts, const RowLayout* layout, ExprNode* node);
// A value of 255 bytes or more in the long form: its chain is stored (a delete-pending
// chain of the same table taken back), then the field written.
void lv_store(uint8_t* field, TableStorage* ts, const RowLayout* layout, ValueBufferCore* value);
// Opens a reader over a stored value at an offset.
void lv_open_reader(StoredLongValue* value, ValueBufferReader* frame, uint32_t offset);
