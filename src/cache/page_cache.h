// The page cache: the buffer manager of all databases (g_page_cache). It keeps one
// CacheFrame per cached page in a hash of bucket chains, hands callers PageHandles or
// fixed frames with shared (read) or exclusive (write) pins, replaces pages through free
// rings, a use ring with second chances and a clock sweep, and writes changed pages back
// (victim search, database flush in sorted batches, invalidation). Besides database pages
// it lends whole page buffers to engine heaps and page arenas (take_buffer/return_buffer).
//
// Thread-safety: every operation may be called from any task (never from a plain thread:
// the bucket locks are QueueLocks of the task package). A frame's fields, its bucket chain
// and its handle list are guarded by the bucket lock of the frame's page; the rings and
// the clock hand are atomics whose entries are hints re-checked under the bucket lock; the
// search lock serialises clock sweeps. Lock order: search lock, then one bucket lock at a
// time. No bucket lock is held across a read, a write or a wait. Pin and unpin do not
// allocate. A read pin on a page that other tasks already hold with read pins is taken and
// dropped without the bucket lock (FramePins), so a hot page does not serialise its
// readers; pins that start or end a page's use, write pins and waits take the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/page_source_services.h"
#include "cache/page_log_flush.h"
#include "runtime/queue_lock.h"

class DatabaseFile;
class PageCipher;
class PageIoRequest;
struct CacheSizePlan;
struct CacheSizeState;
class PageReadGuard;
class PageRunRead;
class PageWriteGuard;
struct PageHandle;
struct TablePageCountEntry;
struct TablePageCounts;
struct TaskContext;

// Frame flags.
constexpr uint8_t FRAME_WRITE_ORDERED = 0x01;
constexpr uint8_t FRAME_CHANGED = 0x02;
constexpr uint8_t FRAME_IN_RING_A = 0x04;
constexpr uint8_t FRAME_REUSABLE = 0x08;
constexpr uint8_t FRAME_NOT_VALID = 0x10;
constexpr uint8_t FRAME_LOG_ORDERED = 0x20;

// I/O state (high byte bits).
constexpr uint16_t FRAME_IO_WRITING = 0x0100;
constexpr uint16_t FRAME_IO_ISSUED = 0x0200;
constexpr uint16_t FRAME_IO_READING = 0x0400;
// Large-memory mode: the frame's pin was just granted while its page has no window; the
// pinning task maps one (PageCache::frame_wait_io) before it uses the bytes.
constexpr uint16_t FRAME_IO_WINDOW = 0x0800;

constexpr uint8_t FRAME_NO_DATABASE = 255;
constexpr uint32_t FIRST_TEMPORARY_PAGE = 0xF0000000u;

// Pin modes.
constexpr int PIN_WRITE = 0;
constexpr int PIN_READ = 1;

// Handle flags.
constexpr uint16_t HANDLE_PINNED = 0x4000;
constexpr uint16_t HANDLE_ATTACHED_BY_FIX = 0x0100;

// A frame's pin count. Lock holders change it under the bucket lock of the frame's page.
// Besides, while SHARED_OPEN is set, read pins are added (and dropped while others remain)
// without the lock: PageCache::fix_for_read's shared path. The bit promises that the frame
// holds a valid page whose bytes nobody changes (no owner, not being read or written, not
// reusable), and it stays set while the count falls to zero: a lock holder that wants to
// give the frame up, write it, give it an owner or make its bytes invalid first closes it
// (close_shared, or close_if_unpinned, which closes only an unpinned frame, in one atomic
// step with the test). After that the count changes only under the lock. The last unpin
// takes the lock unless it has nothing to do there: a waiter closes the frame before it
// waits, and an unpin whose age class would not change and whose frame is in the use ring
// leaves the rings and ages as they are (PageCache::unfix).
class FramePins {
 public:
  static constexpr uint32_t SHARED_OPEN = 0x80000000u;
  static constexpr uint32_t COUNT = 0x7FFFFFFFu;

  // The count (16 bits, as the frame's count has always been).
  operator uint16_t() const { return static_cast<uint16_t>(word_.load(std::memory_order_relaxed) & COUNT); }
  // Sets the count of a closed frame nobody pins (a spare becoming a page's frame).
  FramePins& operator=(uint32_t count) {
    word_.store(count, std::memory_order_relaxed);
    return *this;
  }
  FramePins& operator++() {
    word_.fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  // Drops one pin under the lock; answers the count left. Acquire: the page reads of
  // lock-free pins dropped before happen before whatever the lock holder does next.
  uint32_t drop_locked() { return (word_.fetch_sub(1, std::memory_order_acq_rel) - 1) & COUNT; }
  // Under the lock, on a closed frame (only lock holders change its word).
  void open_shared_locked() {
    word_.store(word_.load(std::memory_order_relaxed) | SHARED_OPEN, std::memory_order_release);
  }
  void close_shared() { word_.fetch_and(COUNT, std::memory_order_acq_rel); }
  // Under the lock: true, with the frame closed, when nobody pins it; false (left as it
  // is) when pinned.
  bool close_if_unpinned() {
    uint32_t s = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((s & COUNT) != 0) return false;
      if (s == 0 || word_.compare_exchange_weak(s, 0, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
  }
  bool is_open() const { return (word_.load(std::memory_order_relaxed) & SHARED_OPEN) != 0; }
  // A read pin without the lock; false when the frame is not open.
  bool try_add_shared() {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while (s & SHARED_OPEN) {
      if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // Drops a read pin without the lock; false when the lock is needed. The last pin goes
  // this way only when `may_end` (the caller found nothing for the last unpin to do).
  bool try_drop_shared(bool may_end) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & SHARED_OPEN) && ((s & COUNT) >= 2 || ((s & COUNT) == 1 && may_end))) {
      if (word_.compare_exchange_weak(s, s - 1, std::memory_order_release, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  bool is_last_pin_open() const { return word_.load(std::memory_order_relaxed) == (SHARED_OPEN | 1); }

 private:
  std::atomic<uint32_t> word_{0};
};

// One page slot; all live in the cache's frame array and only change identity. Each takes
// two cache lines: the first holds what a lock-free read pin reads (identity, buffer, file,
// use-ring stamp and age class), the second the pin word, which every pin and unpin of the
// page writes, beside fields touched only under the lock by waits and writes. Tasks pinning
// one hot page then pass the pin word's line between them, while the identity they check
// stays in every reader's cache; pins of neighbouring frames share no line.
struct alignas(64) CacheFrame {
  CacheFrame* next;             // bucket chain
  std::atomic<uint32_t> page;   // written under the bucket lock; read bare by ring consumers
                                // only to find the bucket to lock
  uint8_t database;             // FRAME_NO_DATABASE = no page
  uint8_t flags;                // FRAME_*
  uint16_t io_state;            // low byte: writes to wait for; high byte FRAME_IO_*
  TaskContext* owner;           // the write pin's task
  PageHandle* handles;
  DatabaseFile* file;
  uint8_t* data;                // page buffer or nullptr
  // Sequence number in the use ring (0 = none) and the age class at the last unpin: written
  // under the bucket lock, read bare by a lock-free last unpin, which may end a pin without
  // the lock only when the unpin under the lock would change neither.
  std::atomic<uint32_t> use_stamp;
  uint8_t age_changes;
  uint8_t age_divisor;
  std::atomic<uint8_t> age_class;
  uint32_t file_page;
  // The version of the frame's bytes, a new one (the next multiple of 8) whenever they may
  // change: a write pin granted, the bytes made valid or replaced; changed under the bucket
  // lock. Bit 0 is the check mark: set by a caller that checked the bytes under a read pin
  // (cache_frame_note_checked) or by a write pin's owner that vouches for them
  // (cache_frame_vouch_checked); it holds until the next change. Bit 1, set when a write pin
  // is granted on marked bytes, tells the owner they were checked before its pin. Bit 2 is
  // set while a write pin is held (readers need not read `owner` to know).
  std::atomic<uint32_t> content_version;
  alignas(64) FramePins pin_count;  // see FramePins: atomic, mostly under the bucket lock
  CondList pin_waiters;
  LogPosition log_position;     // with FRAME_LOG_ORDERED: the log position of the last change
  CondList io_waiters;
  // Write ordering (page I/O requests): while this frame's write is under way, the frame
  // whose write waits for it; while this frame's write waits for predecessors (low byte of
  // io_state), its parked request.
  CacheFrame* io_follower;
  PageIoRequest* io_parked;
  // The table page count (table_page_counts.h) that counts this frame's page: the entry of
  // the table its valid bytes name, or none (not valid, not a counted table's page, or its
  // database keeps no counts). Counted when a read makes the bytes valid and again when a
  // write pin ends; taken off wherever the frame stops holding the page.
  TablePageCountEntry* counted;
  // All of the above are guarded by the bucket lock of `page`.
};
static_assert(sizeof(CacheFrame) == 128, "a frame takes two cache lines");

// A caller's hold on a frame, embedded in the caller's structures. A cleared handle has
// no frame and flags 0. Another task may move an unpinned handle to another page
// (PageCache::move_page_handles and its visitors, under the bucket lock): its owner then
// reads the handle's fields only through the handle operations or after pinning it, except
// `frame` and `flags`, which the move stores atomically (cache_handle_set_flags) so that the
// owner may read them between moves without the lock (cache_handle_is_empty,
// cache_handle_flags), seeing the handle as it stood before or after a move.
struct PageHandle {
  PageHandle* next;                     // next handle of the same frame
  std::atomic<QueueLock*> bucket_lock;  // the bucket of the frame (may change while waiting)
  CacheFrame* frame;                    // nullptr = empty
  uint16_t position;                    // kept for the caller
  uint16_t flags;                       // HANDLE_PINNED, HANDLE_ATTACHED_BY_FIX, 0x1000/0x2000 the caller's
};

// Where a handle goes when the page under it changes (the answer of a visitor).
constexpr int HANDLE_VISIT_STAY = 0;       // stays on the page
constexpr int HANDLE_VISIT_TO_FIRST = 1;   // goes to the first named page
constexpr int HANDLE_VISIT_TO_SECOND = 2;  // goes to the second named page

// Tells PageCache::move_page_handles where each handle of a changing page goes. One
// subclass per kind of page change; objects are built on the stack by the changing task,
// carrying the change's parameters as their own fields. visit() runs under the page's
// bucket lock on the changing task: it may read and change the handle's position and flags
// (except HANDLE_PINNED) and nothing else, the flags only through cache_handle_set_flags;
// it must not call the cache.
class PageHandleVisitor {
 public:
  // HANDLE_VISIT_STAY, HANDLE_VISIT_TO_FIRST or HANDLE_VISIT_TO_SECOND.
  virtual int visit(PageHandle* handle) = 0;

 protected:
  PageHandleVisitor() = default;
  PageHandleVisitor(const PageHandleVisitor&) = default;
  PageHandleVisitor& operator=(const PageHandleVisitor&) = default;
  ~PageHandleVisitor() = default;
};

// A fixed-capacity ring of frames addressed by sequence numbers (0 is never handed out).
struct PageRing {
  uint32_t capacity = 0;
  std::atomic<uint32_t> head{1};
  std::atomic<uint32_t> tail{1};
  std::atomic<CacheFrame*>* entries = nullptr;

  uint32_t append(CacheFrame* frame);
  // Consumes the oldest live sequence number; 0 when exhausted.
  uint32_t take();
  // Entries appended and not yet taken (stale ones included).
  uint32_t count() const {
    return std::min(head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire), capacity);
  }
  CacheFrame* entry(uint32_t sequence) const {
    return entries[sequence % capacity].load(std::memory_order_acquire);
  }
};

// A bucket fills one cache line, so tasks on pages of neighbouring buckets do not share
// a line. Its `shared` entries name frames recently opened for lock-free read pins (one
// entry per page of the bucket by the page's bits above the bucket index); they are hints,
// checked against the frame after the pin.
constexpr uint32_t BUCKET_SHARED_HINTS = 6;
struct alignas(64) CacheBucket {
  QueueLock lock;
  CacheFrame* first = nullptr;  // guarded by lock
  std::atomic<CacheFrame*> shared[BUCKET_SHARED_HINTS] = {};
};
static_assert(sizeof(CacheBucket) == 64, "one bucket per cache line");

// Memory of a big transfer buffer (run reads, sorts): committed by alloc_big_buffer.
struct BigBuffer {
  uint32_t reserved = 0;
  uint8_t* base = nullptr;
  uint32_t committed = 0;  // 1 after a successful allocation
  size_t bytes = 0;
};

// The cache interface (its table of operations): the heap-page source the runtime declares
// (runtime/page_source_services.h). PageCache::create installs the cache as that source.
class PageCacheBase : public PageSourceServices {
 public:
  // Whole buffers for private use (engine heaps): taken by the victim search, aligned to
  // the page size; `physical_index` is -1 (no large-memory mode).
  void* take_buffer(int32_t* physical_index) override = 0;
  void return_buffer(void* buffer, int32_t physical_index) override = 0;
};

// What the frames hold at one moment (PageCache::census): a snapshot read without the
// bucket locks, exact while no task changes frames (tests and diagnostics between
// statements); buffers lent to the heaps beside it.
struct CacheCensus {
  uint32_t frames = 0;        // frames made
  uint32_t with_buffer = 0;   // frames holding a page buffer
  uint32_t pinned = 0;        // frames with a pin (read or write)
  uint32_t with_handles = 0;  // frames with page handles attached (kept from reuse)
  uint32_t changed = 0;       // frames whose page awaits its write (0x02)
  uint32_t in_io = 0;         // frames with a transfer under way or waited for
  long buffers_lent = 0;      // page buffers the heaps hold (take_buffer less return_buffer)
};

class PageCache : public PageCacheBase {
  friend PageCache* cache_build_sized(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*, size_t, CacheFrame*,
                                      CacheSizeState*);
  friend void cache_sizing_release(PageCache*, CacheSizeState*);
  friend void cache_sizing_report(const PageCache*);

 public:
  // A cache of `frame_budget` page buffers of 2^page_shift bytes and twice as many frames.
  static PageCache* create(uint32_t page_shift, uint32_t frame_budget);
  // Large-memory mode (cache_windows.cpp): a cache of `physical_pages` pages kept in
  // physical pages (or, with the paging-file emulation on, in pages of that file) and
  // `windows` page-sized windows of address space (at most `physical_pages`) mapped onto the
  // pages of the frames in use. A frame keeps its page without a window while its window
  // serves another frame; pinning it maps a window again. Page shifts 12 to 16; none when
  // the pages or the windows cannot be had. The cache neither grows nor shrinks.
  static PageCache* create_windowed(uint32_t page_shift, uint32_t physical_pages, uint32_t windows);
  // Ends a cache of create() once no task uses it (tasks' spare frames go with it).
  static void destroy(PageCache* cache);
  ~PageCache() override;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  void* take_buffer(int32_t* physical_index) override;
  void return_buffer(void* buffer, int32_t physical_index) override;
  // A short step of the idle writer over all databases, resuming where the last step
  // stopped: 8 frames swept, at most 16 use-ring entries looked at. Every changing commit
  // runs five (its repeated yield point): the idle writer's full step there took about a
  // sixth of the server's processor time under the OLTP benchmark.
  void service_step(int argument) override;

  // Guarded fixes (page_guard.h): the guard gives the fix up when it ends.
  PageReadGuard fix_read(uint8_t database, uint32_t page);
  PageWriteGuard fix_write(uint8_t database, uint32_t page);
  PageWriteGuard fix_update(uint8_t database, uint32_t page);
  PageWriteGuard fix_blank(uint8_t database, uint32_t page);

  void mark_reusable(CacheFrame* frame);
  // Forgets a cached page: its changes are dropped and its next fix reads it from the file.
  void drop_page(uint8_t database, uint32_t page);
  void unfix_discard(CacheFrame* frame);
  // Drops one pin and starts the page's write (when changed), ordered before `follower`'s
  // write when one is named; with pins left, returns once the write completed.
  void unfix_and_write(CacheFrame* frame, CacheFrame* follower = nullptr);
  void unfix_and_write_keep(CacheFrame* frame, CacheFrame* follower = nullptr);
  CacheFrame* fix_no_read(uint8_t database, uint32_t page);
  CacheFrame* fix_for_read(uint8_t database, uint32_t page);
  // A page named by a link read from another page (a child of an index page, the next page
  // of a chain, an entry's row): fixed for reading only when the page lies inside its file
  // (not its header page) and its image is the page asked for and passes the file's page
  // check (not freed);
  // otherwise nothing stays fixed and the answer is null, so that damaged links are
  // refused by the reader instead of stopping the server.
  CacheFrame* fix_for_read_linked(uint8_t database, uint32_t page);
  PageReadGuard fix_read_linked(uint8_t database, uint32_t page);
  // fix_for_read_linked that first tries `hint`, a frame the caller saw holding the page
  // before (or null): when that frame still holds it and is open for lock-free reads, it is
  // pinned without the bucket's lookup. A stale hint (another page, another cache's frame)
  // only falls back to the lookup.
  CacheFrame* fix_for_read_linked_hinted(uint8_t database, uint32_t page, const CacheFrame* hint);
  PageReadGuard fix_read_linked_hinted(uint8_t database, uint32_t page, const CacheFrame* hint);
  // The same refusal with a write pin (the page not marked for update), and with the
  // before-update hook run (fix_update_linked): a link read from a page that is about to
  // change (a child on a descent for update, a neighbour leaf or chain page).
  CacheFrame* fix_for_write_linked(uint8_t database, uint32_t page);
  PageWriteGuard fix_update_linked(uint8_t database, uint32_t page);
  // Whether the page lies inside a file of the database (a fix would read it from there).
  bool page_inside_file(uint8_t database, uint32_t page) const;
  CacheFrame* fix_for_update(uint8_t database, uint32_t page);
  CacheFrame* fix_for_write(uint8_t database, uint32_t page);
  int upgrade_fix(CacheFrame* frame);
  // upgrade_fix answering the frame now fixed for update (another frame when the page had to
  // be fixed again and went out of the cache meanwhile).
  CacheFrame* upgrade_fix_frame(CacheFrame* frame, bool* in_place = nullptr);
  void downgrade_fix(CacheFrame* frame);
  void mark_for_update(CacheFrame* frame);
  // Records the log position of a change to a frame the caller holds with a write pin;
  // the page is not written before the log is durable up to the highest such position.
  void set_log_position(CacheFrame* frame, LogPosition position);
  void unfix(CacheFrame* frame);
  void wait_io(CacheFrame* frame);
  uint32_t frame_budget() const { return budget_.load(std::memory_order_relaxed); }
  uint32_t pages_in_use() const;
  void invalidate_database(uint8_t database, bool drop_changes);
  void invalidate_file(uint8_t database, uint32_t file_number);
  // Frames whose file page differs from their page (moved to an overlay), changes dropped.
  void invalidate_moved_pages(uint8_t database);
  void flush_database(uint8_t database);
  // Writes every changed page of the database, temporary pages included, and gives up the
  // buffers of the unpinned ones; the caller is inside the database's exclusive section.
  void flush_and_discard(uint8_t database);
  // Fixes the page for write (reading it when needed), takes its buffer out of the cache
  // and drops the fix: the buffer holds the page and is the caller's (return_buffer).
  uint8_t* take_page_buffer(uint8_t database, uint32_t page, int32_t* physical_index);
  // `count` times `size` bytes of fresh read-write memory; internal error 101413 when the
  // system refuses.
  uint8_t* alloc_big_buffer(uint32_t count, uint32_t size, BigBuffer* buffer);
  void free_big_buffer(BigBuffer* buffer);
  // Starts an asynchronous read of a page that is not cached: 1 when a read was started
  // (or one is under way), 0 when the page is cached, pinned or outside its file.
  int prefetch_page(uint8_t database, uint32_t page);
  // prefetch_page in the current task's database (0 when the task has none open).
  int prefetch_page_current(uint32_t page);
  // Fixes `page` of `file`'s database for write as a page whose content the caller makes:
  // nothing is read, changes the frame held are dropped, the frame's file page becomes
  // `file_page` (the page's place on disk when the file moved it). A given `buffer` (one
  // the caller took from the cache, holding the image to keep) replaces the frame's own;
  // otherwise a frame without a buffer gets one. Answers the frame, fixed for write.
  // `database` is the cache number of the file's database (a file outside a set has none).
  CacheFrame* fix_new_page(uint8_t database, DatabaseFile* file, uint32_t page, uint32_t file_page,
                           uint8_t* buffer, int32_t physical_index);
  // Prints the cache's size messages (current size; minimum and maximum size).
  void report_size() const;
  // Starts a read of the run's wanted pages that are not cached, in one transfer: frames
  // are made for them (stored at their index of run->frames, the others cleared) and the
  // mask keeps only their bits. Nothing is started (0) when the file does not allow run
  // reads, remaps its pages, the run leaves the file or every page is cached; else 1.
  int prefetch_run(PageRunRead* run);
  // Copies the cached image of a page into `out` under a read pin: 1 when the page was
  // resident with valid data, else 0 (nothing is read).
  int copy_if_cached(uint8_t database, uint32_t page, uint8_t* out);
  // One step of the idle writer: sweeps 50 frames, then starts the write of the first
  // changed, idle frame of the database (any database: FRAME_NO_DATABASE) among at most 500
  // use-ring entries from `start`; answers the sequence number to start at next time.
  // `sweep` and `scan` give other counts (the yield points' short service step).
  uint32_t write_behind_step(uint8_t database, uint32_t start, bool* wrote = nullptr, uint32_t sweep = 50,
                             uint32_t scan = 500);
  // The write-ahead writer's step (a posted work item): starts the writes of the changed,
  // cold, idle pages among the next use-ring entries the victim search will reach, whose
  // log positions are already durable, so that they come back clean and reusable (ring A)
  // before a miss needs them. Answers the writes started.
  uint32_t write_ahead_step();
  // Writes the victim search started itself (a miss that had to write a changed page) and
  // writes the write-ahead writer started.
  uint64_t victim_writes() const { return victim_writes_.load(std::memory_order_relaxed); }
  uint64_t ahead_writes() const { return ahead_writes_.load(std::memory_order_relaxed); }
  // Victim searches that wrote at least one changed page themselves.
  uint64_t writing_searches() const { return writing_searches_.load(std::memory_order_relaxed); }
  // A write that brings a clean buffer to ring A gave its request back (written or not).
  void ring_a_write_ended() { ring_a_writes_.fetch_sub(1, std::memory_order_acq_rel); }
  // Changed pages of every database (below the temporary pages).
  int64_t changed_pages_total() const;
  // The frames' states counted (see CacheCensus).
  CacheCensus census() const;
  // The per-table cached-page counts of a database (table_page_counts.h), installed while
  // it is open: from then on its pages are counted as they enter, change owner and leave.
  // Installing none takes every frame's page off the old counts first (the database is
  // closed: nothing of it is read or pinned meanwhile), so the counts may be freed after.
  void set_table_page_counts(uint8_t database, TablePageCounts* counts);
  TablePageCounts* table_page_counts(uint8_t database) const {
    return database < FRAME_NO_DATABASE ? page_counts_[database].load(std::memory_order_acquire) : nullptr;
  }
  // Bucket lock held (or the frame the caller's alone): counts the frame's page for the
  // table its bytes name now, through the database provider's page-owner slot, moving it
  // off the count it was in; a frame not holding valid bytes is counted for none. A page
  // kept without a window (large-memory mode) stays as it was counted.
  void frame_count_owner(CacheFrame* frame);
  // The frame stops holding its page: off its count. Bucket lock held.
  static void frame_uncount(CacheFrame* frame) {
    if (__builtin_expect(frame->counted != nullptr, 0)) uncount_entry(frame);
  }

  // Asks `visitor` about every handle on the frame of (database, page) and moves those it
  // sends away to the frame of `first_page` or `second_page` (found, or made from the
  // task's spare without a read), attached and unpinned; a handle sent to page 0 is left
  // without a frame (its position and flags stay for its owner to see). A handle pinned
  // on the page loses its pin, and the page's pin waiters are woken. Handles move from
  // page to page while the calling task holds its handle_move_lock, which they name in
  // between: their owners' handle operations wait for the move to end.
  void move_page_handles(PageHandleVisitor* visitor, uint8_t database, uint32_t page, uint32_t first_page,
                         uint32_t second_page);
  // Gives the task's spare frame back to the free frames; the task package calls it when
  // a task ends (until then an ended task's spare stays out of use).
  void release_spare(TaskContext* task);

  uint32_t page_size() const { return page_size_; }
  uint32_t page_shift() const { return page_shift_; }
  uint32_t frame_count() const { return frame_count_.load(std::memory_order_acquire); }

  // Sizing (cache_sizing.cpp; a cache of create() has no sizing state and neither grows
  // nor shrinks). grow commits the plan's buffers and frames (0 when the plan is smaller
  // than the current one, beyond the reservation, or memory cannot be committed: nothing
  // changes); shrink lowers the buffer limit to the plan's pages and gives back every buffer
  // above it that is free or idle, the busy ones as they come free (0 when the plan is
  // larger than the current one).
  int grow(const CacheSizePlan& plan);
  int shrink(const CacheSizePlan& plan);
  CacheSizeState* sizing() const { return sizing_; }
  // Buffers committed and in circulation (held by frames, lent, or free).
  uint32_t committed_buffers() const { return budget_.load(std::memory_order_relaxed); }
  // Changed pages of a database (flag 0x02), below the temporary pages.
  int32_t changed_pages(uint8_t database) const {
    return db_changed_[database].load(std::memory_order_relaxed);
  }
  // Buffers lent through take_buffer and not yet returned.
  long buffers_lent() const { return lent_.load(std::memory_order_relaxed); }
  bool owns_buffer(const void* p) const {
    return p >= region_ && p < region_ + region_bytes_;
  }
  // Large-memory mode: on, the windows made, and the mappings done so far (counter 115
  // counts them too).
  bool windowed() const { return windowed_; }
  uint32_t window_count() const { return window_count_; }
  uint64_t window_maps() const { return window_maps_.load(std::memory_order_relaxed); }
  // The frame holds a page's memory: a buffer, or (large-memory mode) a physical page
  // without a window. Under the frame's bucket lock.
  bool frame_holds_memory(const CacheFrame* f) const {
    return f->data != nullptr || (windowed_ && frame_physical_[f - frames_] >= 0);
  }

  // Internal operations shared by the handle code (page_cache.cpp, page_handle.cpp).
  // The bucket count is a power of two, so page modulo the count is a mask.
  CacheBucket* bucket_of(uint32_t page) { return &buckets_[page & (bucket_count_ - 1)]; }
  // Puts `f` first in `b`'s chain and notes the bucket's group as used. Under b's lock.
  void link_first(CacheBucket* b, CacheFrame* f) {
    f->next = b->first;
    b->first = f;
    const size_t group = static_cast<size_t>(b - buckets_) / BUCKETS_PER_GROUP;
    std::atomic<uint64_t>& word = used_groups_[group / 64];
    const uint64_t bit = uint64_t{1} << (group % 64);
    if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_release);
  }
  // Whether any bucket of the group starting at bucket `i` ever held a frame. A frame
  // linked after the check is one a scan visiting the buckets in turn could miss anyway.
  bool bucket_group_used(uint32_t i) const {
    const size_t group = i / BUCKETS_PER_GROUP;
    return (used_groups_[group / 64].load(std::memory_order_acquire) & (uint64_t{1} << (group % 64))) != 0;
  }
  // The frame of (database, page) in the bucket, moved to the front of its chain; none when
  // absent. The caller holds the bucket lock.
  static CacheFrame* bucket_find_to_front(CacheBucket* b, uint8_t database, uint32_t page);
  CacheFrame* fix_frame(uint8_t database, uint32_t page, int mode, CacheBucket** bucket_out);
  // A read pin on a cached, valid page taken beside other read pins without the bucket
  // lock; none when the page is not open for such pins (the caller takes the lock).
  CacheFrame* fix_read_shared(uint8_t database, uint32_t page);
  // The lock-free read pin of frame `f` when it holds (database, page); null otherwise.
  CacheFrame* pin_shared_if_holds(CacheFrame* f, uint8_t database, uint32_t page);
  void count_shared_hit(TaskContext* task);
  // Opens a frame the caller holds with a read pin for lock-free read pins when it is in a
  // state that allows them (valid, no owner, no I/O). The caller holds the bucket lock.
  void frame_open_shared_locked(CacheFrame* frame, CacheBucket* bucket);
  // Reads the fixed frame's page when needed and releases the bucket lock. False (the
  // frame left not valid, still pinned) when `check` is off and the page read fails its
  // check; with `check` such a page is internal error 201417 / 201425 (the fix undone).
  bool fix_complete(CacheFrame* frame, CacheBucket* bucket, bool check = true);
  // The checks after a fix (the file's page check, the page number), without a lock.
  void fix_check(TaskContext* task, CacheFrame* frame);
  void frame_unpin_locked(CacheFrame* frame);
  void frame_requeue(CacheFrame* frame);
  // End of a write: write bits cleared, changes dropped, waiters woken, frame requeued.
  void write_complete(CacheFrame* frame);
  // Ends the write mark of a frame whose write was never handed to a request.
  void write_not_started(CacheFrame* frame);
  // Waits until no transfer of the pinned frame is under way (releasing the bucket lock
  // meanwhile); first maps a window for a pin granted with FRAME_IO_WINDOW.
  void frame_wait_io(CacheFrame* frame, CacheBucket* bucket);
  void frame_before_update(CacheFrame* frame);
  CacheFrame* find_or_reference(uint8_t database, uint32_t page, CacheBucket** bucket_out);
  void ensure_spare();
  void ensure_spare(TaskContext* task);

 private:
  PageCache() = default;
  // The common part of both creations: `region` holds the buffers of the first `budget`
  // frames, `frames` (or a fresh allocation when none) room for `max_frames` frames of which
  // `frame_count` are made; buckets and rings are sized for `max_frames`.
  static PageCache* build(uint32_t page_shift, uint32_t budget, uint32_t frame_count, uint32_t max_frames,
                          uint8_t* region, size_t region_bytes, CacheFrame* frames);
  // The buffer is above the shrink's limit: decommitted (true), or kept when a growth raised
  // the limit meanwhile (false). Entered with no lock held.
  bool retire_buffer(uint8_t* buffer);
  bool buffer_retiring(const uint8_t* buffer) const {
    const uint8_t* from = retire_from_.load(std::memory_order_acquire);
    return from != nullptr && buffer >= from;
  }
  // Makes frame i a free frame in the bucket of its index, with `buffer` (ring A and the
  // use ring) or without (ring B).
  void make_free_frame(uint32_t i, uint8_t* buffer);
  // A buffer of the free-buffer list (filled by growth), or none.
  uint8_t* take_spare_buffer();
  // Growth by the victim search when no frame could be found: true when the cache grew.
  bool grow_on_demand();
  // Growth of a dynamic cache that turns over too fast (cache_sizing.cpp): `victims` is
  // the victim count just reached. When the victim search has taken a share
  // (CACHE_TURNOVER_SHARE) of the buffers the cache holds within that share of
  // CACHE_TURNOVER_WINDOW_MS (the first window opens at the first victim), or with one page request in
  // CACHE_RESIZE_REPLACEMENT_RATIO needing a victim, the pages in use do not fit: the
  // cache doubles (at least CACHE_GROWTH_STEP more), up to its maximum and to the
  // bytes of the open database files (and a quarter more) and the heaps' buffers, rather than reading and
  // writing the same pages over and over until the resize task's next pass.
  void grow_on_turnover(uint32_t victims);
  // Large-memory mode (cache_windows.cpp). A buffer for frame `f`, which the caller keeps
  // (pinned or under I/O) with no lock held: its own physical page mapped into a window
  // when it has one, else the victim search's buffer.
  uint8_t* frame_buffer(CacheFrame* f) {
    if (__builtin_expect(windowed_, 0) && frame_physical_[f - frames_] >= 0) return window_for_frame(f);
    return find_victim();
  }
  uint8_t* window_for_frame(CacheFrame* f);
  // Gives `f` (bucket lock held) the buffer `buffer`; its physical page is the window's.
  void frame_set_buffer(CacheFrame* f, uint8_t* buffer) {
    f->data = buffer;
    if (__builtin_expect(windowed_, 0)) frame_physical_[f - frames_] = -1;
  }
  // A window taken from an idle, clean frame (which keeps its physical page), with nothing
  // mapped in it; a stop (467) when none comes free.
  uint8_t* window_take();
  // Maps physical page `physical` into `window` (a failed transfer of the emulation stops
  // the server) and counts the mapping.
  void window_map(uint8_t* window, int32_t physical);
  // Maps a window for a frame pinned with FRAME_IO_WINDOW (bucket lock held, released
  // meanwhile).
  void frame_window_fill(CacheFrame* f, CacheBucket* b);
  void windows_release();
  uint32_t window_index(const uint8_t* window) const {
    return static_cast<uint32_t>(static_cast<size_t>(window - region_) >> page_shift_);
  }

  uint8_t frame_age(uint32_t stamp) const;
  // frame_age(stamp) == age, without frame_age's divide (the test of every unpin).
  bool frame_age_is(uint32_t stamp, uint8_t age) const;
  static void uncount_entry(CacheFrame* frame);
  // Counts a buffer the victim search found; every few, a write-ahead step is posted.
  void victim_taken();
  // Starts the write of `f` (marked reusable and being written, unpinned and closed), whose
  // clean buffer goes to ring A when it ends; counted in ring_a_writes_ until then.
  void start_ring_a_write(CacheFrame* f);
  // Moves the write-ahead writer's next entry back to use-ring entry `stamp` if it passed it.
  void ahead_look_back(uint32_t stamp);
  uint8_t* find_victim();
  CacheFrame* claim_read_frame(CacheBucket* b, CacheFrame* f, TaskContext* task, uint8_t database, uint32_t page,
                               DatabaseFile* file);
  bool bucket_holds(CacheBucket* bucket, CacheFrame* frame) const;
  CacheBucket* lock_frame_bucket(CacheFrame* frame);
  CacheFrame* take_free_frame(uint8_t* buffer);
  bool clock_sweep(int kind, uint32_t count);
  void sweep_or_grow(int kind);
  // False when the page read fails its check (the frame is then left not valid).
  bool read_frame(CacheFrame* frame, CacheBucket* bucket);
  void drop_changes_locked(CacheFrame* frame);
  void flush_scan(uint8_t database, int selector, bool include_temporary, bool discard);
  void invalidate_scan(uint8_t database, int selector, bool drop_changes);
  void unlink_from_bucket(CacheBucket* bucket, CacheFrame* frame);

  uint32_t page_shift_ = 0;
  uint32_t page_size_ = 0;
  uint32_t bucket_count_ = 0;
  uint32_t bucket_shift_ = 0;  // log2 of bucket_count_
  // Scans over every bucket (flushes, invalidation) pass over the groups of buckets no frame
  // was ever linked into: the array is sized for the largest cache, mostly never touched.
  static constexpr uint32_t BUCKETS_PER_GROUP = 64;  // one 4 KB page of buckets
  std::atomic<uint64_t>* used_groups_ = nullptr;     // one bit per group, set for good
  CacheBucket* buckets_ = nullptr;
  void* buckets_memory_ = nullptr;  // the zero-page mapping of buckets_
  size_t buckets_bytes_ = 0;
  PageRing ring_a_;    // frames with a reusable buffer
  PageRing ring_b_;    // frames without buffer
  PageRing use_ring_;  // idle frames with a buffer, by (re-)entry
  std::atomic<uint32_t> frame_count_{0};  // raised by growth after the new frames are made
  CacheFrame* frames_ = nullptr;
  void* frames_memory_ = nullptr;  // the allocation frames_ is aligned within
  uint8_t* region_ = nullptr;  // the page buffers
  size_t region_bytes_ = 0;
  std::atomic<uint32_t> clock_hand_{0};
  std::atomic<uint32_t> budget_{0};  // buffers committed (growth and shrink change it)
  QueueLock search_lock_;
  CacheSizeState* sizing_ = nullptr;             // cache_sizing.cpp; none for create()
  std::atomic<uint8_t*> retire_from_{nullptr};   // buffers at or above go back (shrink)
  std::atomic<uint32_t> spare_buffers_{0};       // buffers in the sizing's free list
  std::atomic<int32_t> db_changed_[256] = {};
  std::atomic<TablePageCounts*> page_counts_[256] = {};  // set_table_page_counts
  std::atomic<long> lent_{0};
  std::atomic<uint32_t> service_start_{0};  // where service_step goes on
  std::atomic<uint32_t> victims_taken_{0};   // buffers the victim search found
  // The turnover window (grow_on_turnover): the victim count and tick it started at.
  std::atomic<uint32_t> turnover_from_{0};
  std::atomic<uint32_t> turnover_tick_{0};
  bool turnover_started_ = false;  // under the resize lock
  uint32_t turnover_requests_ = 0;  // page requests (counter) at the window's start; the same
  std::atomic<uint64_t> victim_writes_{0};
  std::atomic<uint64_t> ahead_writes_{0};
  std::atomic<uint64_t> writing_searches_{0};
  std::atomic<uint32_t> ahead_next_{0};      // the use-ring entry the next write-ahead step looks at
  std::atomic<int32_t> ring_a_writes_{0};  // writes under way that bring ring A a clean buffer
  // Large-memory mode (cache_windows.cpp); region_ holds the windows. Entries are changed
  // under the bucket lock of the frame that holds the page or window, or by the one task
  // that holds a window taken from every frame.
  bool windowed_ = false;
  bool windows_emulated_ = false;    // pages in the paging file (large_memory.h)
  PageCipher* window_cipher_ = nullptr;  // the paging file's own random-key cipher
  int physical_set_ = -1;            // the physical pages (platform/physical_pages.h)
  uint32_t window_count_ = 0;
  uint32_t system_pages_ = 1;        // 4096-byte pages per cache page
  int32_t* frame_physical_ = nullptr;   // per frame: its physical page while it has no window, else -1
  int32_t* window_physical_ = nullptr;  // per window: the physical page it shows, -1 none
  std::atomic<uint32_t> window_hand_{0};
  std::atomic<uint64_t> window_maps_{0};
};

// The server's cache (created at start-up).
extern PageCacheBase* g_page_cache;
inline PageCache* page_cache() { return static_cast<PageCache*>(g_page_cache); }

// Pins a frame of `bucket` (its lock held) in `mode` for `task`: 1 pinned; 0 when the task
// waited for an incompatible pin (the lock was released meanwhile), or when the last
// lock-free read pin ended while it closed the frame to wait (nobody would have woken it):
// either way, look the page up again.
int cache_frame_try_pin(CacheFrame* frame, PageCache* cache, CacheBucket* bucket, int mode, TaskContext* task);
// Tests: `hook` runs in cache_frame_try_pin when a pin is about to wait, between its look at
// the pins and the frame's close to lock-free pins, with the bucket lock held (nullptr:
// none). It lets a test end a lock-free read pin at exactly that point.
void test_cache_set_pin_wait_hook(void (*hook)(CacheFrame* frame));

// Handle operations (each takes and releases the bucket lock itself).
PageHandle* cache_handle_pin(PageHandle* handle, int mode);
void cache_handle_unpin(PageHandle* handle);
void cache_handle_release(PageHandle* handle);
void cache_handle_copy(PageHandle* handle, const PageHandle* source);
inline void cache_handle_copy_from(PageHandle* handle, const PageHandle* source) { cache_handle_copy(handle, source); }
void cache_handle_assign(PageHandle* handle, const PageHandle* source);
void cache_handle_attach_pinned(PageHandle* handle, CacheFrame* frame);
void cache_handle_attach(PageHandle* handle, CacheFrame* frame, uint16_t position);
void cache_handle_reference(PageHandle* handle, uint8_t database, uint32_t page);
void cache_handle_reference_at(PageHandle* handle, uint8_t database, uint32_t page, uint16_t position);
void cache_handle_fix_page(PageHandle* handle, uint8_t database, uint32_t page, int mode);
int cache_handle_move(PageHandle* handle, uint32_t page, uint16_t position);
void cache_handle_refix(PageHandle* handle, uint32_t page, int mode);
// Runs the before-update hook of a frame the caller holds with a write pin.
void cache_frame_before_update(CacheFrame* frame);
void cache_handle_before_update(PageHandle* handle);
// Pins the handle's frame for writing and runs the before-update hook; none when the handle
// has no frame.
PageHandle* cache_handle_pin_for_update(PageHandle* handle);
// Gives the handle's pin to the caller (who unfixes the frame); the handle stays attached,
// unpinned. None when the handle holds no pin.
CacheFrame* cache_handle_take_pin(PageHandle* handle);
// cache_handle_take_pin, then cache_handle_release, under one hold of the bucket lock.
CacheFrame* cache_handle_take_pin_and_release(PageHandle* handle);
// cache_handle_pin_for_update, then cache_handle_take_pin_and_release, taking the bucket
// lock once when no transfer of the page is under way: the frame fixed for update (the
// before-update hook run) for the caller to unfix, or none when the handle had no frame.
// The handle is released either way.
CacheFrame* cache_handle_pin_for_update_and_release(PageHandle* handle);

// Inline members of the handle and frame records.
inline void* cache_handle_data(const PageHandle* h) { return h->frame->data; }
inline uint32_t cache_handle_page(const PageHandle* h) { return h->frame->page.load(std::memory_order_relaxed); }
inline bool cache_handle_is_pinned(const PageHandle* h) { return (h->flags & HANDLE_PINNED) != 0; }
// The owner's reads of what a page-handle move of another task may change meanwhile (see
// PageHandle): atomic loads, plain moves on x86, in place of taking the bucket lock.
inline bool cache_handle_is_empty(const PageHandle* h) {
  return std::atomic_ref<CacheFrame*>(const_cast<CacheFrame*&>(h->frame)).load(std::memory_order_acquire) == nullptr;
}
inline uint16_t cache_handle_flags(const PageHandle* h) {
  return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(h->flags)).load(std::memory_order_acquire);
}
// The store of a handle's flags by a page-handle visitor, which changes another task's handle.
inline void cache_handle_set_flags(PageHandle* h, uint16_t flags) {
  std::atomic_ref<uint16_t>(h->flags).store(flags, std::memory_order_release);
}
inline void cache_handle_init(PageHandle* h) {
  h->next = nullptr;
  h->bucket_lock.store(nullptr, std::memory_order_relaxed);
  h->frame = nullptr;
  h->position = 0;
  h->flags = 0;
}
inline uint32_t cache_frame_page(const CacheFrame* f) { return f->page.load(std::memory_order_relaxed); }

// Check marks. A page format whose every fix checks the page's bytes (row pages) checks a
// frame once per change of its bytes: under a pin, a frame whose version has bit 0 set was
// checked by that format and has not changed since. Only the row layer sets the mark.
inline uint32_t cache_frame_version(const CacheFrame* f) { return f->content_version.load(std::memory_order_acquire); }
inline bool cache_frame_is_checked(const CacheFrame* f) { return (cache_frame_version(f) & 1u) != 0; }
// Under the caller's write pin: the bytes carried the mark when the pin was granted (a
// second write pin of the same owner clears this).
inline bool cache_frame_checked_at_grant(const CacheFrame* f) { return (cache_frame_version(f) & 2u) != 0; }
// The owner of the write pin vouches that the bytes it leaves passed the check: it checked
// them (or found them checked at its grant) and changed them only in ways that keep them
// sound. The mark goes with the next change as any other. Nothing is marked unless the
// caller's write pin is the frame's only pin (a second pin of the owner, or the upgrade of
// the owner's pin, takes the mark away: changes may follow through it).
void cache_frame_vouch_checked(CacheFrame* f);
// Marks the bytes checked: `seen` is the version read before the check, under a pin the
// caller still holds. Nothing is marked when a write pin is held on the frame (its owner may
// change the bytes at any time) or the version moved meanwhile.
inline void cache_frame_note_checked(CacheFrame* f, uint32_t seen) {
  if ((seen & 5u) != 0) return;
  f->content_version.compare_exchange_strong(seen, seen | 1u, std::memory_order_acq_rel, std::memory_order_relaxed);
}
// A look at the page under an unpinned handle without a pin: when the handle still names
// `frame`, whose bytes are valid, not being read, under no write pin and at `version` (a
// marked version the caller saw on that frame under a pin), answers them with the handle's bucket lock held in
// *held: no write pin can be granted and no visitor can move the handle until
// cache_handle_peek_end, so the bytes stay as they were checked. The caller may change the
// handle's position and its own flag bits meanwhile, and calls nothing else of the cache.
// Answers nullptr (no lock held) otherwise; the caller then pins the handle.
const uint8_t* cache_handle_peek(PageHandle* handle, const CacheFrame* frame, uint32_t version, QueueLock** held);
void cache_handle_peek_end(QueueLock* held);
inline bool cache_frame_is_changed(const CacheFrame* f) { return (f->flags & FRAME_CHANGED) != 0; }
