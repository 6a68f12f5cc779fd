// Per-table storage: TableStorage holds a table's two page chains (the primary chain with
// the first pieces of rows, the overflow chain with continuation pieces), their free-space
// hints and spare pages, and the table's row counters. RowLayout is the row layer's view
// of a table definition: the columns' stored forms and the table's storage indicators.
// TablePageCounts (cache/table_page_counts.h) counts, per table, the table's pages in the
// page cache.
//
// Thread-safety: the table lock (TableStorage::lock, a QueueLock) guards both chains
// (first and last page, counts, hints, spares) and every counter except the insert
// counter, which is changed with an atomic add and read bare as a change stamp. The row
// count is written under the lock too, but estimates read it without the lock: it is a
// TableRowCount, whose every access is a relaxed atomic load or store. The table
// lock is never held while waiting for a page pin: placement, the chain's last page and
// page release attach a page handle under the lock, release it, pin, and check again.
// Lock order: a page pin, then the table lock (the lock is taken with pins held, never
// the other way round).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "access/row_page.h"
#include "cache/page_guard.h"
#include "cache/table_page_counts.h"
#include "runtime/queue_lock.h"

class PageBitmap;
struct NumberSet;

// A table's row count: written under the table lock, read by estimates without it. Every
// access is a relaxed atomic load or store (a plain move on x86-64); an update is a load
// and a store, not an atomic read-modify-write, since the writers hold the table lock. A
// reader without the lock sees some recent count, never a torn one.
class TableRowCount {
 public:
  TableRowCount() = default;
  TableRowCount(uint64_t rows) : rows_(rows) {}  // NOLINT: used as the number it holds
  TableRowCount(const TableRowCount& other) : rows_(other.load()) {}
  TableRowCount& operator=(const TableRowCount& other) {
    store(other.load());
    return *this;
  }
  TableRowCount& operator=(uint64_t rows) {
    store(rows);
    return *this;
  }
  operator uint64_t() const { return load(); }  // NOLINT: reads as the number it holds
  uint64_t load() const { return rows_.load(std::memory_order_relaxed); }
  void store(uint64_t rows) { rows_.store(rows, std::memory_order_relaxed); }
  // The writer holds the table lock.
  TableRowCount& operator+=(uint64_t rows) {
    store(load() + rows);
    return *this;
  }
  TableRowCount& operator-=(uint64_t rows) {
    store(load() - rows);
    return *this;
  }
  TableRowCount& operator++() { return *this += 1; }
  TableRowCount& operator--() { return *this -= 1; }

 private:
  std::atomic<uint64_t> rows_{0};
};
class TypeDescriptor;
struct PageHandle;
struct ExprNode;

constexpr uint32_t CHAIN_MAX_HINTS = 5;
constexpr uint32_t CHAIN_MAX_SPARES = 8;
constexpr uint32_t CHAIN_RUN_PAGES = 8;
constexpr int32_t CHAIN_COUNT_UNKNOWN = -1;

struct FreeSpaceHint {
  uint32_t page;
  uint16_t free;
};

// One chain of row pages of a table (all fields under the table lock).
struct PageChain {
  uint32_t first = 0;
  uint32_t last = 0;
  int32_t page_count = CHAIN_COUNT_UNKNOWN;
  uint32_t hint_count = 0;
  uint32_t spare_count = 0;
  uint32_t least_free = 0;      // index of the least-free hint
  uint16_t reserve = 0;         // free bytes a page keeps for updates before taking new pieces
  FreeSpaceHint hints[CHAIN_MAX_HINTS] = {};
  uint32_t spares[CHAIN_MAX_SPARES] = {};  // formatted, linked, empty; taken from the end
  // The chain's first or last page (named by the table's definition, read from the file),
  // refused as damaged when the hints were seeded; 0 when both were sound. Nothing is placed
  // on such a chain: its ends would be fixed plainly.
  uint32_t damaged_end = 0;
};

// One column as the row format sees it.
struct RowColumn {
  const TypeDescriptor* type = nullptr;
  uint16_t param = 0;           // the type's parameter (length; precision and scale)
  uint16_t fixed_size = 0;      // stored length of a fixed-size type, 0 when variable
  bool nullable = false;
};

// The row layer's view of a table definition.
struct RowLayout {
  uint32_t table_id = 0;
  const char* name = nullptr;   // the table's name, which errors about its index entries carry
  uint32_t column_count = 0;
  uint32_t nullable_count = 0;  // columns with a bit in the null bitmap
  const RowColumn* columns = nullptr;
  bool user_table = false;      // created by a user (creator id not 0)
  bool temporary = false;       // pages in the temporary file
  bool grow_at_end = false;     // new pieces go to the chain's last page or a new page
  bool keep_empty_pages = false;  // emptied primary-chain pages stay linked
  bool long_values = false;     // a column may hold a long value (set by rowlayout_finish)
  bool key_range_locking = false;  // inserts lock the next row against phantoms (stab_insert_logged)
  bool latched = false;         // row changes and reads serialise per row on page latches
};
// Counts the nullable columns of a layout and notes whether a column may hold long values.
void rowlayout_finish(RowLayout* layout);

class TableStorage {
 public:
  TableStorage() = default;
  // The copy takes every field, the lock word included (copied free).
  TableStorage(const TableStorage& other);
  TableStorage& operator=(const TableStorage&) = delete;
  virtual ~TableStorage();

  // The derived form the provider makes: both chains empty, count unknown, attached to the
  // database (reserves) and to the table's stored percent free (negative: none).
  static TableStorage* create(void* heap, RowStoreDb* db, int32_t percent_free);
  static void destroy(TableStorage* storage);

  // The operations of the storage object (the provider's interface; the row updates,
  // delete marks and truncation join them with the row-update module).
  // Stores a new row (no suggested page).
  virtual void insert_row(RowLocator* out, const RowLayout* layout, ExprNode* const* values);
  // Reads a row into the wanted columns' nodes.
  virtual uint32_t read_row(const RowLocator* row, const RowLayout* layout, ExprNode* const* dest);
  // Gives the page bitmap's buffers and holding pages back and forgets it.
  virtual void drop_page_bitmap();
  // attach database: overflow reserve 0, primary 100 bytes for pages up to 1024, else 200.
  virtual void attach_database(RowStoreDb* db);
  // Primary reserve = percent of the page size (capped at page size - 27); negative: no change.
  virtual void set_percent_free(RowStoreDb* db, int32_t percent);
  // Seeds both chains' hints (and spares) after the table is opened.
  virtual void seed_hints(const RowLayout* layout);
  void set_reserve(uint16_t reserve) { primary.reserve = reserve; }
  uint16_t reserve() const { return primary.reserve; }

  QueueLock lock;                          // the table lock
  RowStoreDb* db = nullptr;
  PageBitmap* page_bitmap = nullptr;       // the table's pages, when kept
  NumberSet* page_set = nullptr;           // pages this storage's allocation added, when kept
                                           // (made with new; emptied and freed with the storage)
  PageChain primary;
  PageChain overflow;
  TableRowCount live_rows;                 // written under the lock, read bare by estimates
  uint64_t rows_at_checkpoint = 0;         // the row count at the last checkpoint (catalog's)
  uint64_t stored_records = 0;
  uint32_t counters_changed = 0;
  uint16_t use_count = 0;
  uint16_t change_counter = 0;
  uint32_t delete_counter = 0;
  uint32_t chain_change_counter = 0;
  std::atomic<uint32_t> insert_counter{0};
};

// ---- rows (row_store.cpp) ----
// Values are given per column in column-list order; a null entry or a node with EXPR_NULL
// is NULL. A suggested page (a handle on a page of the table, or none) is tried first for
// an insert, without looking at the reserve; the handle stays the caller's when the row
// went there, and is released otherwise.

// Stores a new live row; counts it (live rows, stored records, change and insert counters).
void rowpg_insert(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
                  PageHandle* suggested);
inline void rowpg_insert_no_hint(RowLocator* out, TableStorage* ts, const RowLayout* layout,
                                 ExprNode* const* values) {
  rowpg_insert(out, ts, layout, values, nullptr);
}
// A run of inserts by a table's one writer (work tables): the page the last row went to
// stays pinned for update between rows, so a row that fits there costs one piece placement
// and one turn of the table lock (no fix, no hint search). While the run holds its page
// nothing else may fix that page (a temporary page is fixed for writing even to read it,
// and the holder would wait on itself): the writer ends the run before the table is read,
// changed otherwise, emptied or dropped. Rows with long values, or that need more than one
// piece, go through rowpg_insert.
struct RowAppendRun {
  PageWriteGuard page;
  uint32_t filled = 0;  // slots [0, filled) of the page hold pieces
};
// Stores a new live row as rowpg_insert does, on the run's page when it fits.
void rowpg_append(RowLocator* out, RowAppendRun* run, TableStorage* ts, const RowLayout* layout,
                  ExprNode* const* values);
// Lets the run's page go (the page keeps the row layer's check mark).
void rowpg_append_end(RowAppendRun* run);
// Stores the row invisible (PIECE_DELETED | PIECE_HIDDEN on its first piece); counts a
// stored record only.
void rowpg_insert_hidden(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values,
                         PageHandle* suggested);
// Stores a PIECE_HIDDEN record (a placeholder row of the index code) in the owner's primary
// chain, one bitmap bit per value; no counter changes.
void rowpg_store_record(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// Places one piece of a long value in the owner's overflow chain (the primary chain without
// 32-bit table ids): the payload is capped at the largest piece (PIECE_CONTINUED when
// capped); PIECE_HIDDEN for the first piece, PIECE_CONTINUATION for the others. The page is
// answered fixed in `held`; *payload receives the length placed.
void rowpg_place_overflow_piece(RowLocator* out, PageWriteGuard* held, TableStorage* ts, const RowLayout* layout,
                                uint32_t* payload, bool first);
// Reads a row into `dest` (entries for the wanted columns; others null). A wanted node must
// come NULL and not evaluated (internal error 200000); it leaves evaluated. The row's
// pieces are fixed as links: a row whose bytes do not hold its values (a piece refused by
// the page check, a broken link, a value beyond its piece, a damaged long-value chain) is
// damage: error 292 is recorded for the table and the answer is ERR_TEXT_GENERATION (the
// nodes read so far keep their values, the others stay NULL); 0 when read.
uint32_t rowpg_read_row(const RowLocator* row, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest);
// The same read, for a reader that holds no lock on the row and decides itself what a
// failure means: 0 when read; else the page where the row's bytes did not hold its values,
// not reported (a row another task removed meanwhile fails so too), or UINT32_MAX when a
// long value's read already reported its chain's damage.
uint32_t rowpg_read_row_unreported(const RowLocator* row, const TableStorage* ts, const RowLayout* layout,
                                   ExprNode* const* dest);
// The same read from a copy of the row's first piece (`length` bytes, the piece's own length
// word first) taken from page `page` while that page's bytes were sound and unchanged: the
// row's values when the piece holds the whole row and the table keeps no long values (0),
// else `page` with no node touched, or `page` after a part of the nodes was read when the
// values do not fit the piece (not reported, as rowpg_read_row_unreported).
uint32_t rowpg_read_row_copy(const uint8_t* piece, uint32_t length, uint32_t page, const TableStorage* ts,
                            const RowLayout* layout, ExprNode* const* dest);
// The first pieces of the chains of a row's long values; 0, or ERR_TEXT_GENERATION with
// error 292 recorded for a damaged row.
uint32_t rowpg_row_long_chains(const RowLocator* row, const TableStorage* ts, const RowLayout* layout,
                               std::vector<std::pair<uint32_t, uint8_t>>* chains);
// Whether a row can be changed or removed without meeting damaged bytes: every piece on a
// sound page of the table reached through links that hold, its values inside their pieces
// and every long value's chain whole. 0, or ERR_TEXT_GENERATION with error 292 recorded.
// The changes that follow fix the row's pages plainly: they were just found sound.
uint32_t rowpg_check_row(const RowLocator* row, const TableStorage* ts, const RowLayout* layout);
// Whether new pieces may be placed on the table's chains: 0, or ERR_TEXT_GENERATION with
// error 292 recorded when the hints' seeding found a chain's first or last page damaged.
uint32_t rowpg_check_chain_ends(const TableStorage* ts, const RowLayout* layout);
// Removes every piece of the record from its first piece on; `count` subtracts one
// stored record and, for a visible row, one live row.
void rowpg_remove_pieces(const RowLocator* row, TableStorage* ts, const RowLayout* layout, bool count);
// Stored bytes of a row in its pieces' payloads (bitmap and values), for tests and checks;
// the pieces walked stop at a damaged link (0 pieces when the first is refused).
uint32_t rowpg_row_payload(const RowLocator* row, const TableStorage* ts, uint32_t* pieces);

// Removes the continuation pieces from (page, slot) on (no counting).
void rowpg_remove_continuations(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot);
// Rewrites the whole row from a complete value vector keeping its locator: in place when
// the new first piece fits the old one's place and its page's free space, else the first
// piece becomes a forwarding stub (7 bytes) naming the row's new first piece in the
// overflow chain. A stub whose row fits again takes the data back.
void rowpg_rewrite_row(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// Where the row's data starts: 1 and the stub's target when the first piece is a
// forwarding stub, else 0 and the row itself.
uint32_t rowpg_first_data_piece(const RowLocator* row, const TableStorage* ts, uint32_t* page, uint8_t* slot);

// ---- row updates, delete marks and truncation (row_update.cpp) ----
// Nodes carrying EXPR_CHANGED are the assigned values; the others keep their stored value.
// Changes the assigned values in place when each keeps its stored size and NULL-ness, else
// rewrites the row (the locator stays). Adds 1 to the change counter.
void rowpg_update(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// 1 when done in place, 0 when the row must be rebuilt (nothing changed then).
int rowpg_update_in_place(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
void rowpg_update_rebuild(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// Sets the deleted mark (live rows -1; change and delete counters +1).
void rowpg_mark_deleted(const RowLocator* row, TableStorage* ts);
// Clears the deleted and hidden marks (live rows +1; change and insert counters +1).
void rowpg_unmark(const RowLocator* row, TableStorage* ts);
// Marks the row deleted and, unless the database keeps deleted rows for savepoints,
// removes it at once.
void rowpg_delete(const RowLocator* row, TableStorage* ts, const RowLayout* layout, bool keep_marked);
// Removes a row (its long values' chains first: a chain still read by someone stays until
// its last reader lets go).
void rowpg_delete_row(const RowLocator* row, TableStorage* ts, const RowLayout* layout);
// Releases the table's pages: with drop_all every page, else all but the primary chain's
// first page, which is emptied and kept. Both row counts become 0.
void rowpg_truncate(TableStorage* ts, const RowLayout* layout, bool drop_all);

// Write-ahead for a logged row change: every page of the row (its first piece, a forwarding
// stub's target and the continuation pieces) is written only once the log is durable up to
// `position`. Pages of the temporary file are never logged and are left alone.
void rowpg_note_log_position(const RowLocator* row, const TableStorage* ts, uint64_t position);

// The temporary-page counter of the current task's connection and database is kept by the
// database file itself (dbf_count_temporary_pages): every page of the temporary file it
// formats counts one up, every one it frees one down.

// ---- chains (row_chain.cpp) ----
// Places a piece (header word: flags | payload length) in a chain; answers its locator in
// `out` (frame and piece set) and its page fixed for update in `held`.
// The table figures a new row changes, applied under the table lock the placement takes
// anyway for its hint (one lock round trip per insert instead of two).
struct RowCountChange {
  uint32_t live_rows = 0;
  uint32_t stored_records = 0;
  uint32_t changes = 0;
};
void rowpg_place_piece(RowLocator* out, PageWriteGuard* held, TableStorage* ts, const RowLayout* layout,
                       PageChain* chain, uint16_t flags, uint32_t payload, const RowCountChange* counts = nullptr);
// Records a page's free space among its chain's hints (and `counts` when given, under the
// same hold of the table lock).
void rowpg_hint_update(TableStorage* ts, PageChain* chain, uint32_t page, uint32_t free,
                       const RowCountChange* counts = nullptr);
// Applies `counts` (the caller holds the table lock).
inline void rowpg_apply_counts_locked(TableStorage* ts, const RowCountChange& counts) {
  ts->live_rows += counts.live_rows;
  ts->stored_records += counts.stored_records;
  ts->change_counter = static_cast<uint16_t>(ts->change_counter + counts.changes);
  ts->counters_changed = 1;
}
// Seeds a chain's hints after the table is opened or truncated, and takes the trailing
// empty pages of a chain that grows by runs back as spares.
void rowpg_hints_rebuild(TableStorage* ts, const RowLayout* layout, PageChain* chain);
// Releases an emptied page the caller holds fixed for update (the fix is given up).
void rowpg_release_page(TableStorage* ts, const RowLayout* layout, PageWriteGuard page);
// Whether a chain grows by runs of 8 pages with spares (takes the table lock; the caller
// must not hold it).
bool rowpg_needs_spare_runs(TableStorage* ts, const RowLayout* layout, const PageChain* chain);
// The chain a page belongs to.
inline PageChain* tstore_chain_of(TableStorage* ts, const uint8_t* page) {
  return rowpg_in_overflow_chain(page) ? &ts->overflow : &ts->primary;
}

// Table page counts: cache/table_page_counts.h.
