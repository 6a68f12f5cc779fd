// The checkpoint journal of a database whose extended option word 0 has bit 9: instead of
// copying a page inside its file before its first change after a checkpoint, the page's
// image is appended to a journal region behind the database's own pages in the main file
// (in the overlay file when the database is opened through one: the files read through it
// are never written, and the overlay's pages, its directories among them, are journaled).
// A page may reach its place only when its image is on disk (database-file writes wait for
// it); after a failure the current images are written back, which returns every file to its
// checkpoint state. A checkpoint makes every image obsolete by flipping one bit per slot in
// the journal's slot bitmap; a state page (index 4 of the main file, or index 6 of the
// overlay file) says where the journal and its bitmap lie.
//
// Durability: images, then the slot bitmap pages, are written and synced before the state
// page that names them is written and synced; an image is synced before any database page
// is written after it was logged. Every failed data sync is fatal 437. The state page also
// records the checkpoint stamp its images belong to, so that images of a checkpoint whose
// header was already written are never put back. After a failure the journal may hold
// obsolete images among current ones (image writes lost): the next obsoleting reads those
// slots back and flips only the current ones, so that none becomes current again.
//
// Thread-safety: one QueueLock per journal serialises logging, waiting for durability,
// restoring, moving and the checkpoint; `pending` is read without it by page writers.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"

class DatabaseFile;
struct CacheFrame;
struct DbFileSet;

constexpr uint32_t CJN_STATE_INDEX = 4;              // the state page in the main file
constexpr uint32_t CJN_STATE_OVERLAY_PAGE = 0xE0000006u;
constexpr uint32_t CJN_STATE_MAGIC = 0xC4ECB017u;
constexpr uint32_t CJN_OFF_MAGIC = 20;
constexpr uint32_t CJN_OFF_WORDS = 24;               // start, end, first bitmap page, bitmap end, base
constexpr uint32_t CJN_OFF_WORDS_COPY = 44;
constexpr uint32_t CJN_OFF_STAMP = 64;               // checkpoint stamp of the images (and its copy at +68)
constexpr uint32_t CJN_STATE_FIELDS_END = 72;        // the normal page write clears 24 to here
constexpr uint32_t CJN_NONE = 0xFFFFFFFFu;

// Type-word bits of journal pages.
constexpr uint16_t CJN_IMAGE_BIT = 0x0008;           // complement of the slot's bit when written
constexpr uint16_t CJN_MARK_BIT = 0x0400;            // a page the caller marks
constexpr uint16_t CJN_BITMAP_BIT = 0x0800;          // a slot bitmap page

struct JournalMap {
  uint32_t slots_per_page = 0;   // B = (P - 20) x 8
  uint32_t base = CJN_NONE;      // first slot covered by the bitmap
  uint32_t limit = CJN_NONE;     // base + pages x B
  uint32_t first_bitmap = CJN_NONE;
  uint32_t bitmap_end = CJN_NONE;
  uint8_t* pages = nullptr;      // every bitmap page, in memory (capacity: page_capacity)
  uint32_t page_capacity = 0;
  bool changed = false;          // pages hold unsaved changes
  uint32_t next_slot = CJN_NONE; // none: no journal yet
  bool ready = false;
};

struct JournalBuffer {
  uint8_t* images = nullptr;     // C page images in their on-disk form
  uint32_t capacity = 0;         // C = max(16P, 65536) / P
  uint32_t count = 0;
  uint32_t first = CJN_NONE;     // position of the first image
  uint32_t highest_written = 0;  // one past the highest position written
};

struct CheckpointJournal {
  DbFileSet* set = nullptr;
  DatabaseFile* file = nullptr;  // the journal's file
  uint32_t start = CJN_NONE;     // lock
  uint32_t end = CJN_NONE;       // lock
  JournalMap map;                // lock
  JournalBuffer buffer;          // lock
  uint8_t* state_page = nullptr; // lock
  uint32_t state_index = CJN_STATE_INDEX;
  uint32_t stamp = 0;            // checkpoint stamp of the current images (lock)
  uint32_t reserved_end = 0;     // pages a growth claimed before the journal existed (lock)
  // Slots from the start up to here may hold images that are not current (a journal found
  // at open: image writes a failure lost, or images of older checkpoints): their bits are
  // flipped at the next obsoleting only where the image read back is current. Slots handed
  // out since are written, and their bits are flipped without reading (lock).
  uint32_t unsure_end = CJN_NONE;
  uint32_t saved[6] = {};        // the words the state page holds on disk (lock)
  QueueLock lock;
  std::atomic<bool> pending{false};  // images logged that are not yet durable
  // A write or sync of the journal failed (the database stopped) or a step under the lock
  // unwound half done: nothing may be reported durable again until the journal is reopened.
  bool broken = false;
  // Statistics.
  std::atomic<uint32_t> images_logged{0};
  std::atomic<uint32_t> buffer_writes{0};
  std::atomic<uint32_t> pages_written{0};
  std::atomic<uint32_t> bitmap_writes{0};
  std::atomic<uint32_t> flushes{0};
};

// Formats an empty state page (no journal) for a new database file.
void cjn_format_state_page(uint8_t* page, uint32_t page_number);
// Reads and checks the state page of the set's main file and loads the journal
// (internal error 201840 when it cannot be read, 201841 when it is invalid).
CheckpointJournal* cjn_create(DbFileSet* set);
void cjn_destroy(CheckpointJournal* journal);
// Journals a page before its first change since the checkpoint (the before-update hook).
void cjn_log_page(CheckpointJournal* journal, CacheFrame* frame, bool mark);
// Makes every image logged so far durable (a database page write calls it first).
void cjn_wait_durable(CheckpointJournal* journal);
// The end of a checkpoint: every image becomes obsolete (the cache was flushed).
void cjn_checkpoint(CheckpointJournal* journal);
void cjn_obsolete_all(CheckpointJournal* journal);
// Writes back the current images of pages of files first..last (only those carrying the
// mark when asked); answers the number written. Images of another checkpoint than the
// main header's are obsoleted instead.
uint32_t cjn_restore(CheckpointJournal* journal, uint32_t first_file, uint32_t last_file, bool marked_only);
// After a restore of the database from a backup: the journal must hold no pending image.
void cjn_reset(CheckpointJournal* journal);
// The journal's file needs pages below `position`: the journal moves behind it.
void cjn_make_room(CheckpointJournal* journal, uint32_t position);
// The journal end recorded in the state page (0 without a journal).
uint32_t cjn_state_end(CheckpointJournal* journal);
bool cjn_is_state_page(const CheckpointJournal* journal, const DatabaseFile* file, uint32_t index);
// The normal page write of the state page clears the journal's fields first.
void cjn_clear_state_fields(uint8_t* page);
// A normal page write of the state page while the journal runs carries the journal's
// durable words instead, so that it never erases them.
void cjn_patch_state_fields(const CheckpointJournal* journal, uint8_t* page);
// start, end, first bitmap page, bitmap end, base as held in memory.
void cjn_durable_state(const CheckpointJournal* journal, uint32_t out[5]);

// Internal-error numbers.
constexpr uint32_t CHECK_CJN_UNSAVED_BITMAP = 201800;
constexpr uint32_t CHECK_CJN_WRITTEN_BEYOND = 201801;
constexpr uint32_t CHECK_CJN_NOT_SET_UP = 201802;
constexpr uint32_t CHECK_CJN_NOT_SET_UP_FILE = 201803;
constexpr uint32_t CHECK_CJN_NOT_DURABLE = 201804;
constexpr uint32_t CHECK_CJN_FRAME_FILE = 201805;
constexpr uint32_t CHECK_CJN_MOVE_END = 201806;
constexpr uint32_t CHECK_CJN_NO_NEXT_SLOT = 201808;
constexpr uint32_t CHECK_CJN_RESET_PENDING = 201809;
constexpr uint32_t CHECK_CJN_RESET_MARKED = 201810;
constexpr uint32_t CHECK_CJN_RESTORE_READ = 201813;
constexpr uint32_t CHECK_CJN_BELOW_BUFFER = 201814;
constexpr uint32_t CHECK_CJN_BAD_GEOMETRY = 201817;
constexpr uint32_t CHECK_CJN_BITMAP_NUMBER = 201819;
constexpr uint32_t CHECK_CJN_BITMAP_IS_IMAGE = 201820;
constexpr uint32_t CHECK_CJN_BITMAP_FIRST_SLOT = 201821;
constexpr uint32_t CHECK_CJN_NOT_READY = 201822;
constexpr uint32_t CHECK_CJN_SLOT_IN_BITMAP = 201823;
constexpr uint32_t CHECK_CJN_LIMIT_BELOW_BITMAP = 201824;
constexpr uint32_t CHECK_CJN_BEYOND_BITMAP = 201826;
constexpr uint32_t CHECK_CJN_BITMAP_OUTSIDE = 201828;
constexpr uint32_t CHECK_CJN_GROWN_SINCE_OPEN = 201834;
constexpr uint32_t CHECK_CJN_BITMAP_NOT_BITMAP = 201837;
constexpr uint32_t CHECK_CJN_STATE_READ = 201840;
constexpr uint32_t CHECK_CJN_STATE_INVALID = 201841;
constexpr uint32_t CHECK_CJN_STATE_WRITE = 201842;
constexpr uint32_t CHECK_CJN_BELOW_WRITTEN = 201845;
constexpr uint32_t CHECK_CJN_SIZE_FAILED = 201846;
constexpr uint32_t CHECK_CJN_BUFFER_WRITE = 201847;
constexpr uint32_t CHECK_CJN_BITMAP_READ = 201849;
constexpr uint32_t CHECK_CJN_BITMAP_WRITE = 201851;
