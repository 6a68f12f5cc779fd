// Database files: one DatabaseFile per file of an open database (main file 0, further files,
// the transaction log 13, the overlay file 14, the temporary file 15; the top 4 bits of a
// page number select the file). A file owns its OsFile, knows its page range and counts,
// reads and writes pages for the page cache through the on-disk page transform, runs the
// before-update hook the cache calls before the first change of a page since its last
// write, hands out and takes back free pages (three in-memory lists over a chain of
// free-list pages on disk), grows in groups of 33 pages, and takes a checkpoint copy of a
// page before its first change after a checkpoint so that the file can be brought back to
// its checkpoint state after a failure (restore walk at attach).
//
// Durability: a checkpoint copy is written and synced, and the file's "changed since the
// checkpoint" bit in the main header is written and synced, before the hook returns, so
// both are on disk before the original page can be overwritten. A failed data sync of a
// database file is fatal (437): the server stops, the sync is never retried as if it had
// worked. Growth makes its pages durable before any of them is handed out.
//
// Thread-safety: the file lock (a SharedMutexWord, taken exclusively) guards the free-page
// lists, the page counts other than page_limit, the growth fields and the checkpoint head;
// the touched-page bitmap has its own QueueLock; page_limit, changed_pages, flags and the
// in-flight count are atomics. Lock order: a page pin, then the file lock, then further
// page pins (list pages); the main header page is pinned without the file lock held.
// DbFileSet registration is done before and after the database admits tasks.
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/os_file.h"
#include "cache/page_guard.h"
#include "cache/page_header.h"
#include "runtime/queue_lock.h"
#include "runtime/shared_mutex.h"

struct CacheFrame;
struct CheckpointJournal;
struct Connection;
struct Database;
struct DbFileInfo;
struct TempPageStack;
class PageBitmap;
struct DbFileSet;
class PageIoRequest;

constexpr uint32_t DBF_MAX_FILES = 16;
constexpr uint32_t DBF_FILE_LOG = 13;
constexpr uint32_t DBF_FILE_OVERLAY = 14;
constexpr uint32_t DBF_FILE_TEMPORARY = 15;
constexpr uint32_t DBF_FILE_SPAN = 0x10000000;  // page numbers per file
constexpr uint32_t DBF_INDEX_MASK = 0x0FFFFFFF;
constexpr uint32_t DBF_LIST_NONE = 0xFFFFFFFF;  // a list without a head page
constexpr uint32_t DBF_ENTRY_ALT = 0x80000000;  // bit 31 of a free-list entry
constexpr uint32_t DBF_GROUP_PAGES = 33;        // one free-list page and 32 free pages
constexpr uint32_t DBF_GROUP_ENTRIES = 32;
// The page index a free-list entry names (the entry without its alternate bit).
constexpr uint32_t dbf_entry_index(uint32_t entry) { return entry & ~DBF_ENTRY_ALT; }

// File flags.
constexpr uint32_t DBF_FLAG_CHANGED = 0x01;         // pages allocated or changed since the checkpoint
constexpr uint32_t DBF_FLAG_HEADER_MARKED = 0x02;   // the main header's word carries the changed bit
constexpr uint32_t DBF_FLAG_COMPRESSED_RO = 0x04;
constexpr uint32_t DBF_FLAG_GROWING = 0x08;
constexpr uint32_t DBF_FLAG_OS_LARGER = 0x10;       // the OS file holds more pages than recorded
constexpr uint32_t DBF_FLAG_NO_RUN_READS = 0x20;    // run reads are not used on this file
constexpr uint32_t DBF_FLAG_FREE_LIST_DAMAGED = 0x40;  // list A's chain was dropped as damaged (reported)

// Start flags of a database (the few this module reads).
constexpr uint32_t DB_START_READ_ONLY = 0x08;
constexpr uint32_t DB_START_NO_HEADER_LINK_CHECK = 0x04;
constexpr uint32_t DB_START_CUT_BROKEN_CHAIN = 0x40000;

// One in-memory free-page list: head free-list page (DBF_LIST_NONE = none), entries.
struct FreePageList {
  uint32_t head = DBF_LIST_NONE;
  uint16_t count = 0;
  uint32_t* entries = nullptr;  // capacity: the database's entries per list page
};

// Chain of chunks of 100 pointers to 64-byte blocks of bits (512 pages per block).
constexpr uint32_t TOUCHED_BLOCK_BITS = 512;
constexpr uint32_t TOUCHED_CHUNK_BLOCKS = 100;
struct TouchedChunk {
  TouchedChunk* next;
  uint64_t* blocks[TOUCHED_CHUNK_BLOCKS];
};

class DatabaseFile {
 public:
  DatabaseFile();
  virtual ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // The before-update hook (dbf_before_update): runs before the first change of a fixed
  // page after its last write; the caller holds the write pin.
  virtual void before_update(CacheFrame* frame);
  // The page check run on every completed fix (dbf_check_fixed_page without a report).
  virtual int check_page(const void* buffer, uint32_t page);

  // Synchronous transfers of page `index` of this file through the page transform. A
  // failed transfer is fatal (read: 291 short, 287 OS error or 437 for the log file; write:
  // 289 short, 288 disk full, else as for reads); the functions return only after the
  // transfer. A page read whose counts fail the page check (damaged bytes) answers false
  // with the bytes left in `buffer` and stops nothing: the caller refuses the page
  // (dbf_read_page_or_stop for callers that cannot). Header pages always answer true.
  virtual bool read_page(uint32_t index, uint8_t* buffer);
  virtual void write_page(uint32_t index, const uint8_t* buffer);
  // The transfer of write_page after the journal's write-ahead: the page transform (a
  // header page gets the store's fields under the set's header lock), the write; answers 0,
  // -(missing bytes) when short, else the errno, and stops nothing.
  int32_t write_page_now(uint32_t index, const uint8_t* buffer);
  virtual void write_pages(const uint8_t* buffer, uint32_t first_index, uint32_t count);
  // Data sync; a failure is fatal 437 (never retried as if it had worked).
  virtual void flush();
  // Sync after setting the OS size to the current page count.
  virtual void flush_and_set_size();
  // The bytes a write request will transfer, made in the starting task before the write
  // is started or parked behind another: the page of a file read through an overlay goes
  // to its overlay page; every logged journal image is made durable first; the page
  // transform works on the request's own buffer (readers keep seeing the page). A header
  // page is only checked here: its store fields are patched in under the set's header
  // lock when it is written. Failures stop the task here, never on a completion.
  virtual void prepare_write(PageIoRequest* request);
  // Asynchronous starts of a page I/O request: answer 0 when the transfer completed at once
  // (the completion has then run), 1 when it is under way (its completion runs on a page
  // I/O thread). Transfers go through the completion port's I/O pool in fiber mode.
  // A transfer that cannot be queued is internal error 201123 (write), 201124 (read) or
  // 201125 (run read). Header pages, the journal's state page (written), compressed files
  // and pages of a file read through an overlay (read) transfer at once.
  virtual int start_write(PageIoRequest* request);
  virtual int start_read(PageIoRequest* request);
  // A run read (the request is a PageRunReadRequest): the run's pages in one transfer.
  virtual int start_run_read(PageIoRequest* request);
  // The end of an asynchronous read of page `index` into `buffer`: undoes the page
  // transform and counts the page's kind for the starting task's database and connection.
  // False (nothing stopped) when the page does not pass the transform's check.
  bool end_read(uint32_t index, uint8_t* buffer, Database* database, Connection* connection);
  // Reads `count` consecutive pages from `first_index` into `buffer` in one transfer and
  // undoes the page transform of the pages whose bit is set in `mask` (the others are left
  // as read). Failures are fatal as for read_page.
  // Page `index` (at least 1) of a compressed file opened read-only: its stored image from
  // the offset table, expanded. A failing table read is fatal 282.
  void read_page_compressed(uint32_t index, uint8_t* buffer);
  void read_run(uint32_t first_index, uint32_t count, uint32_t mask, uint8_t* buffer);

  // ---- fields the page cache reads ----
  OsFile* os_file = nullptr;              // page transfers go through this file
  const char* name = nullptr;             // for fatal reports
  uint32_t page_base = 0;                 // page number of the file's first page
  std::atomic<uint32_t> page_limit{0};    // current page count: pages at or beyond base +
                                          // limit do not exist
  std::atomic<int32_t> changed_pages{0};  // cached pages of this file with flag 0x02
  uint32_t page_shift = 12;               // the database's page size

  // ---- the file object ----
  OsFile own_file;                        // the OsFile the file owns
  DbFileSet* set = nullptr;               // the database's files (none for bare files)
  uint32_t page_end = 0;                  // base + 0x10000000
  uint32_t pages_at_open = 0;             // page count at open / at the last checkpoint (file lock)
  uint32_t high_water = 0;                // high-water page count (file lock)
  uint32_t growth_boundary = DBF_FILE_SPAN;  // pages at or above are being created (file lock)
  FreePageList list_a;                    // pages to hand out (file lock)
  FreePageList list_b;                    // not reusable before the next checkpoint (file lock)
  FreePageList list_c;                    // reusable at once (file lock)
  uint32_t checkpoint_head = DBF_LIST_NONE;  // head free-list page at the last checkpoint
                                             // (written under the file lock and the set's
                                             // header lock)
  uint32_t first_written_b = DBF_LIST_NONE;  // first list page written from B since then
  uint32_t first_written_c = DBF_LIST_NONE;  // and from C
  TouchedChunk* touched = nullptr;        // guarded by touched_lock
  QueueLock touched_lock;
  uint32_t overlay_root = 0;              // not overlaid
  uint32_t saved_image_root = 0;          // no saved images (saved_image_lock)
  uint32_t saved_image_limit = 0;         // page count when the saved images started
  uint8_t number = 0;                     // file number
  std::atomic<uint32_t> flags{0};         // DBF_FLAG_*
  uint16_t permission_mode = 0;
  int32_t status = 0;                     // 0, an OS error number or a DbFileResult
  SharedMutexWord file_lock;              // growth and the free-page store
  SharedMutexWord saved_image_lock;
  std::atomic<int32_t> io_in_flight{0};
  // The store's fields of the file's own header page, patched into every write of it
  // (written under the set's header lock): +28 page count at the last checkpoint, +198 the
  // second page count (kept when second_count_on).
  uint32_t header_page_count = 0;
  uint32_t header_second_count = 0;
  bool second_count_on = false;
  uint32_t recorded_count = 0;            // page count the header gave at open
  bool header_file = false;               // this file holds the database's main header
  // Free pages in page bitmaps (databases with page bitmaps; file lock): the free set, the
  // pages freed since the checkpoint (not reused before the next one) and the pages
  // reusable at once; the free set's chain head saved at the last checkpoint (also read
  // by header writers under the set's header lock).
  PageBitmap* free_map = nullptr;
  PageBitmap* freed_map = nullptr;
  PageBitmap* reuse_map = nullptr;
  uint32_t bitmap_root = 0;
  bool attach_deferred = false;           // the store's attach waits for the journal's restore
  // The disk transfer-time model of the file (optimizer/disk_model.h): band sizes in pages
  // (ascending), the cost of one random page read within a band of each size, and the
  // costs that price page writes. Set at the database's open and by calibration or reset,
  // inside the database's exclusive section; read by the optimizer without a lock.
  uint32_t model_bands[8] = {};
  uint32_t model_read_costs[8] = {};
  uint32_t model_write_costs[8] = {};

  // Reads a page through the transform without failing: false when the transfer fails
  // or the page does not pass the page check (restore walk over possibly torn pages).
  bool read_page_quiet(uint32_t index, uint8_t* buffer);
  uint32_t page_size() const { return 1u << page_shift; }
  uint32_t page_count() const { return page_limit.load(std::memory_order_acquire); }
};

// The files of one open database and what this module needs of the database. The database
// object owns one and registers it under its cache number while it is open.
struct DbFileSet {
  uint8_t database = 0;                   // the database's number in the page cache
  uint32_t page_shift = 12;
  uint32_t page_size = 4096;
  uint32_t usable_size = 4076;
  DbFileInfo* info = nullptr;             // the decoded main header (new files' headers)
  PageTransform transform{};              // cipher of the database (none: not enciphered)
  uint32_t stamp = 0;                     // header +42
  uint32_t ext_options0 = 0;              // extended option word 0
  uint32_t start_flags = 0;
  uint32_t page_limit = DBF_INDEX_MASK;   // largest page index the database may use
  uint32_t entries_per_list_page = DBF_GROUP_ENTRIES;
  bool freed_page_marking = false;        // the provider's freed-page marking option
  uint16_t format_version = 41;
  uint32_t checkpoint_stamp = 0;          // written at +150 by each checkpoint
  // The log position recovery replays from (+182 of the main header): the log's end when
  // the last checkpoint was taken. Changed only by the checkpoint, under the header lock in
  // the same hold that writes the main header naming that checkpoint, so no header write
  // ever pairs a new position with the pages of an older checkpoint.
  uint64_t log_position = 0;
  // Value H of the main header (+240): the undo chains of the transactions open at the last
  // checkpoint (txn/undo_pages.h gives its form). Changed, like the log position, only by
  // the checkpoint in the hold that writes the main header naming it; until the first
  // checkpoint of this open (`undo_chains_set` clear) header writes keep the stored value.
  uint64_t undo_chains = 0;
  bool undo_chains_set = false;
  // The file that holds the database's main header: 0, or 14 in the overlay form (the
  // database opened through an overlay file; the other files are then only read).
  uint8_t header_number = 0;
  DatabaseFile* files[DBF_MAX_FILES] = {};
  bool owns_file[DBF_MAX_FILES] = {};     // created by dbf_open_number, freed by dbf_close_all
  std::atomic<uint32_t> io_in_flight{0};
  std::atomic<uint32_t> io_total{0};
  std::atomic<uint32_t> checkpoints{0};
  std::atomic<uint32_t> pages_grown{0};
  std::atomic<int32_t> directory_pages{0}; // directory pages in use (statistics)
  std::atomic<uint32_t> idle_writes{0};    // pages written by the idle writer (statistics)
  QueueLock header_lock;                  // held across patching and writing a header page
  CheckpointJournal* journal = nullptr;   // with the checkpoint journal (created at open)
  // The first page a reader refused as damaged since the open (dbf_mark_damaged), 0 while
  // none was; set once.
  std::atomic<uint32_t> damaged_page{0};
};

// Fills a set for a database with the given page size and decoded main header (may be
// nullptr: not enciphered, default options).
void dbf_set_init(DbFileSet* set, uint8_t database, uint32_t page_shift, const DbFileInfo* info);
// Claims a free cache number for a database: the lowest below `limit` that no set is
// registered under and no other claim holds; -1 when none is left. The claim lasts until
// dbf_release_number; a set registered under a number it did not claim is the caller's
// affair (storage-level users pick their numbers themselves).
int dbf_claim_number(uint32_t limit);
void dbf_release_number(uint8_t database);
// Makes the set's files reachable through db_file_of_page, or unreachable.
void dbf_set_register(DbFileSet* set);
void dbf_set_unregister(DbFileSet* set);
DbFileSet* dbf_set_of(uint8_t database);
// Marks the database damaged: a reader refused one of its pages (row or index page, long
// value chain) with error 292. The first mark names the database's file and the page on
// the console (message 9789) and is kept until the database closes; later ones change
// nothing. The pages stay as they are: the reader has already refused the one it met.
void dbf_mark_damaged(uint8_t database, uint32_t page);
// The first page refused as damaged since the database opened, 0 when none was (the
// database is then not marked damaged).
uint32_t dbf_damaged_page(uint8_t database);

// The file of `database` that holds `page` (top 4 bits select it), or nullptr.
DatabaseFile* db_file_of_page(uint8_t database, uint32_t page);

// ---- file object ----
void dbf_base_init(DatabaseFile* file, DbFileSet* set, uint32_t file_number);
// Opens (or with FILE_OPEN_CREATE creates) the file; `header` (page size bytes) receives
// the file's header page. 0, 2 (no name), 13 (create with truncate of an existing file),
// an OS error number or a DbFileResult.
int32_t dbf_open(DatabaseFile* file, const char* name, uint32_t open_flags, const char* base_path,
                 uint8_t* header);
// dbf_open plus the free-page store: reads the head of the free-list chain from the main
// header and, when the file was marked changed since its last checkpoint, restores the
// checkpoint copies (an interrupted growth is cut back and grown again).
int32_t dbf_attach(DatabaseFile* file, const char* name, uint32_t open_flags, const char* base_path);
void dbf_close(DatabaseFile* file, bool remove);
// Releases the store (lists, touched bitmap) and closes the file.
void dbf_detach(DatabaseFile* file, bool remove);
// Opens file n of the database once (creating the set's file objects up to n) and answers
// it, or nullptr with *status set: -29997 when `expected_stamp` (not 0) matches neither the
// file's checkpoint stamp nor its last-write stamp, -29993 when such a file cannot be
// attached, else the attach status.
DatabaseFile* dbf_open_number(DbFileSet* set, const char* name, uint32_t file_number,
                              uint32_t open_flags, const char* base_path, uint32_t expected_stamp,
                              int32_t* status);
// At database start: the header file (file 0), then the temporary file (15, read-write,
// created and truncated). 0 or the first failing status.
int32_t dbf_open_database_files(DbFileSet* set, const char* name, uint32_t open_flags, const char* base_path);
// Closes every file: the temporary file first (deleted), then the others from the highest
// number down, kept (or, with `drop`, deleted). File objects the set created are freed.
void dbf_close_all(DbFileSet* set, bool drop);

// Fixes page `index` as a new page (no read) with a fresh header and runs the hook. An index above the database's page limit is fatal 274.
[[nodiscard]] PageWriteGuard dbf_new_page_header(DatabaseFile* file, uint32_t index, bool alternate);
void dbf_before_update(DatabaseFile* file, CacheFrame* frame);
// 201100 when the page's first word is not its number, 201101 when a non-temporary page
// carries PAGE_FLAG_FREED; 0 when fine.
uint32_t dbf_check_fixed_page(DatabaseFile* file, uint32_t page, const uint8_t* data);

// I/O in flight.
void dbf_io_begin(DatabaseFile* file);
void dbf_io_end(DatabaseFile* file);
void dbf_io_drain(DatabaseFile* file);

// Touched-page bitmap: answers whether the bit was set before.
bool dbf_touch(DatabaseFile* file, uint32_t index);
bool dbf_is_touched(DatabaseFile* file, uint32_t index);
void dbf_touched_reset(DatabaseFile* file);

// True for the files whose pages the checkpoint journal keeps images of (with bit 9 of
// extended option word 0): files 0 to 12, and the overlay file in the overlay form.
bool dbf_journaled(const DatabaseFile* file);

// Rewrites the header page of `file` from disk with the store's fields patched in, then
// syncs the file (a failed sync is fatal).
void dbf_rewrite_header_page(DatabaseFile* file);

// ---- free-page store, growth, checkpoint copies (free_page_store.cpp, checkpoint_copy.cpp) ----

// Allocates a page in the file of `page` and returns it fixed for update with a fresh header.
[[nodiscard]] PageWriteGuard dbf_new_page(uint8_t database, uint32_t page);
// An entry: page index in bits 0-30 and the page's PAGE_FLAG_ALT state in bit 31.
uint32_t dbf_alloc_page(DatabaseFile* file, bool from_list_c);
// Takes 8 consecutive free pages (one whole byte of the free sets, growing the file when
// none is free) from a file that keeps its free pages in bitmaps; answers the first page's
// index. 0 for a file that keeps free lists: the caller then takes single pages.
uint32_t dbf_alloc_run8(DatabaseFile* file);
// Frees a page the caller holds fixed for write (the guard's fix is given up).
void dbf_free_page(DatabaseFile* file, PageWriteGuard page);
// The temporary-page counter (CTR_TEMPORARY_PAGES) of the current task's connection and
// database: dbf_new_page_header counts every page of the temporary file it formats,
// dbf_free_page every one it frees, so whatever takes or gives back temporary pages (rows,
// indexes and their splits, runs) is counted once, in one place.
void dbf_count_temporary_pages(int32_t delta);
void dbf_store_free_page(DatabaseFile* file, uint32_t entry, bool keep_in_b);
// A connection ends: the pages on its temporary-page stack go back to the temporary file's
// lists (the set's temporary file; nothing when it is not open), and the stack is empty.
void dbf_temp_stack_release(DbFileSet* set, TempPageStack* stack);
// Growth by n groups of 33 pages; the caller holds the file lock.
void dbf_grow(DatabaseFile* file, uint32_t groups);
// Groups of one growth step for the page size (8, 4, 2, then 1).
uint32_t dbf_growth_step(uint32_t page_size);
// The provider's growth: extends the file by at least `pages` pages.
void dbf_extend(DatabaseFile* file, uint32_t pages);
void dbf_mark_file_changed(DbFileSet* set, DatabaseFile* file, bool on);
void dbf_take_checkpoint_copy(DatabaseFile* file, CacheFrame* frame);
void dbf_checkpoint_file(DatabaseFile* file);
// The checkpoint of the store: every changed page written and synced, the headers rewritten
// and synced, the main header last; with `log_position` the main header also records it as
// the position recovery starts from, and with `undo_chains` the undo chains open at it.
void dbf_checkpoint_files(DbFileSet* set, const uint64_t* log_position = nullptr,
                          const uint64_t* undo_chains = nullptr);
// Value H of the main header as the checkpoint restored it (read through the cache, which
// holds the restored header page when the restore walk put it back). 0 when there is no
// header file.
uint64_t dbf_read_undo_chains(DbFileSet* set);
// The restore walk over list A's chain from the checkpoint head to `stop_page`: every
// checkpoint copy made since the checkpoint goes back to the page it names. A growth that
// never finished is cut back. Damaged bytes (a list page that is not one, a copy naming a
// page past the file, an unsound header page) refuse the file: DBFILE_OPEN_FAILED with
// message 9788 naming the file and the page, else DBFILE_OK. (Start flags 0x40000 with
// 0x04 cut a broken chain instead.)
int32_t dbf_restore_checkpoint_copies(DatabaseFile* file, uint32_t stop_page);
// DBFILE_OK, or the restore walk's refusal of a file.
int32_t dbf_reset_after_restore(DbFileSet* set);

// ---- page bitmaps (free_page_store.cpp) ----
// True when the file keeps its free pages in page bitmaps.
bool dbf_uses_bitmaps(const DatabaseFile* file);
// A new page of the file of `base_page` to hold a chunk of a page bitmap: allocated, fixed as
// a new page, released at once (written by the bitmap's save).
uint32_t dbf_bitmap_chunk_page(uint8_t database, uint32_t base_page);
// Creates the file's three sets and loads the free set from the chain at `root` (0: empty).
// DBFILE_OK, or DBFILE_OPEN_FAILED when the chain does not hold together (damaged file
// bytes: message 9791 names the file and the page; the caller refuses the open).
int32_t dbf_bitmaps_open(DatabaseFile* file, uint32_t root);
void dbf_bitmaps_close(DatabaseFile* file);
// The rest of dbf_attach that must follow the journal's restore (the restore walk, the
// free set's load): run by dbf_open_database_files and dbf_open_number. DBFILE_OK, or the
// restore walk's refusal of the file (the caller refuses the open).
int32_t dbf_attach_finish(DatabaseFile* file);
// After a failure: pages created since the checkpoint go back to the free set (the file as
// of the checkpoint did not have them), and without the journal the OS file is cut back to
// the page count.
void dbf_bitmaps_after_failure(DatabaseFile* file);
// ---- the overlay form and saved images (overlay_file.cpp) ----

// The header file of a database is an overlay file (its first word is 0xE0000000).
bool dbf_is_overlay_form(const DbFileSet* set);
// The before-update hook's step for a file read through the overlay: the first change since
// the checkpoint moves the page to a new page of the overlay file (the previous overlay page
// stays as the checkpoint's image until the next checkpoint).
void dbf_relocate_to_overlay(DatabaseFile* file, CacheFrame* frame);
// At the checkpoint of a file read through the overlay that grew: its header page (a page
// of the file moved to the overlay like the others) receives the current page count at +28
// through the cache. The original file's header is never written.
void dbf_overlaid_header_count(DatabaseFile* file);
// Saves the image of page `index` of `file` (`image`: page size bytes) in the file's
// saved-image directory, once, while a backup runs and the page existed at its start.
void dbf_save_image(DatabaseFile* file, uint32_t index, const uint8_t* image);
// Starts saved-image directories for every open file (in the overlay form only for the
// overlay file): an empty directory in the temporary file with the header page's image as
// entry 0. Ending them frees the directories and the pages they name.
void dbf_saved_images_start(DbFileSet* set);
void dbf_saved_images_end(DbFileSet* set);
// The backup's read of page `index` of file n as it was when the saved images started, with
// the page transform undone: 0 delivered, 1 file n is not open, 2 the log file's current
// last page (not delivered here), 3 beyond the file (beyond its count at the start).
int dbf_backup_read_page(DbFileSet* set, uint32_t file_number, uint32_t index, uint8_t* buffer);

// Internal-error numbers of the module.
constexpr uint32_t CHECK_DBF_COUNTS_AT_OPEN = 100101;
constexpr uint32_t CHECK_DBF_WRONG_PAGE = 201100;
constexpr uint32_t CHECK_DBF_FREED_FIXED = 201101;
constexpr uint32_t CHECK_DBF_NOT_FREE_LIST = 201102;
constexpr uint32_t CHECK_DBF_EMPTY_LIST_WRITTEN = 201103;
constexpr uint32_t CHECK_DBF_HEADER_NEXT_LINK = 201104;
constexpr uint32_t CHECK_DBF_HEADER_BACK_LINK = 201105;
constexpr uint32_t CHECK_DBF_ALLOC_IN_GROWTH = 201109;
constexpr uint32_t CHECK_DBF_EMPTY_LIST_PAGE = 201110;
constexpr uint32_t CHECK_DBF_INDEX_RANGE = 201111;
constexpr uint32_t CHECK_DBF_DUPLICATE_ENTRY = 201112;
constexpr uint32_t CHECK_DBF_RESTORE_HEADER_NUMBER = 201114;
constexpr uint32_t CHECK_DBF_RESTORE_HEADER_FREED = 201115;
constexpr uint32_t CHECK_DBF_BROKEN_CHAIN = 201116;
constexpr uint32_t CHECK_DBF_UNSAVED_AT_CLOSE = 201117;
constexpr uint32_t CHECK_DBF_OS_SIZE = 201119;
constexpr uint32_t CHECK_DBF_BAD_HEADER_PAGE = 201120;
// read_page for readers of pages that no damage can reach (written by this server since
// the open, or checked before): a page failing its check is internal error 201417 (row
// page) or 201425 (free-list page).
void dbf_read_page_or_stop(DatabaseFile* f, uint32_t index, uint8_t* buffer);
// Writes prepared write requests of consecutive pages of one file (none written at once)
// as one transfer in this task, then runs each one's completion. A failed transfer stops
// the task (287/288/289) with every request abandoned and its page still changed.
void dbf_write_run(PageIoRequest* const* requests, uint32_t count);
constexpr uint32_t CHECK_DBF_RUN_NOT_CONSECUTIVE = 201193;
constexpr uint32_t CHECK_DBF_FREE_ZERO_PAGE = 201121;
constexpr uint32_t CHECK_DBF_COPY_BEYOND_FILE = 201122;
constexpr uint32_t CHECK_DBF_WRITE_NOT_QUEUED = 201123;
constexpr uint32_t CHECK_DBF_READ_NOT_QUEUED = 201124;
constexpr uint32_t CHECK_DBF_RUN_READ_NOT_QUEUED = 201125;
// A page bitmap names a page outside its file (a corrupt saved free set).
constexpr uint32_t CHECK_DBF_BITMAP_BEYOND_FILE = 201128;
// A file read through an overlay file is never written in place: a direct write, header
// rewrite or size change of it is refused (its pages, new ones included, reach the overlay
// through the cache), and a write of a page without an overlay page would reach the original.
constexpr uint32_t CHECK_DBF_OVERLAID_STORE = 201126;
constexpr uint32_t CHECK_DBF_OVERLAID_UNMAPPED = 201127;
