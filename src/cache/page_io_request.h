// Page I/O requests: the fixed pool of 100 asynchronous page transfers (write one page, read
// one page, read a run of up to 32 pages), made through the completion port's I/O pool and
// completed on the page I/O threads (the port's workers carry no task record, and a
// completion takes bucket locks), and the write ordering they carry:
// a write may name a follower frame whose own write then waits (predecessor count in the
// low byte of the follower's I/O state, its request parked on the frame) until every
// predecessor's write completed; a write of a frame whose log position lies beyond the
// log's written position waits for the log. Also the synchronous write the file layer uses.
//
// Thread-safety: starts run in tasks, completions on the page I/O threads; both sides
// change the predecessor count, the follower link and the parked request only under the
// frame's bucket lock, so the last completing predecessor and a starting write agree on who
// starts the parked request. The pool is the task package's (its own lock); counter 106 of
// g_server_counters (free records) is a relaxed atomic counter.
//
// The idle writer: g_page_io is a timer that the file layer disarms when a page transfer
// starts and arms for 30 ms when one completes; its expiry posts a work item that runs one
// idle-writer step over all databases inside the shared section. The write-ahead writer:
// the victim search asks for a step (PageCache::write_ahead_step) that writes
// changed pages next in line for reuse before the search reaches them, so that a miss
// rarely writes. The item's mutex is a leaf; a step takes bucket locks one at a time and
// request records, as the victim search does.
#pragma once

#include <cstdint>

#include "runtime/completion_io.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/work.h"

struct CacheFrame;
struct Connection;
struct Database;
class DatabaseFile;
class PageCache;
class PageIoRequest;

// The pool's record: the task package links free records through the first word.
struct RequestRecord {
  RequestRecord* pool_link;
  PageIoRequest* request;
};

constexpr uint32_t PAGE_IO_REQUESTS = 100;
constexpr int CTR_FREE_PAGE_REQUESTS = 106;  // server counter: free request records

// The transfer of a request through the completion port's I/O pool (fiber mode). Its
// completion runs on a port worker, which has no task record and so may take no bucket
// lock: it only hands the request to a page I/O thread.
class PageTransfer final : public IoRequest {
 public:
  // complete() only queues the request for a page I/O thread: the pool thread does that.
  PageTransfer() { complete_on_pool = true; }
  void complete() override;
  PageIoRequest* request = nullptr;
};

class PageIoRequest : public CompletionPacket {
 public:
  // Links the request to its frame and clears the result. A write takes bit 0 of the
  // frame's flags when it starts, under the frame's bucket lock.
  void prepare(CacheFrame* frame);
  const char* describe() const override { return "page I/O"; }
  // The end of an asynchronous transfer, on a page I/O thread (outside any task): `error`
  // is 0, -(missing bytes) when short, else the errno. Ends the request (the completion
  // steps, the record back to the pool); nothing here unwinds.
  virtual void transfer_done(int32_t error) = 0;

  RequestRecord record{};
  uint32_t reserved = 0;   // always 0
  CacheFrame* frame = nullptr;
  uint8_t ordered = 0;     // the frame's flag 0x01 when the write started
  bool to_ring_a = false;  // a write of a frame marked reusable: a clean buffer for ring A at its end
  int32_t result = 0;

  // The transfer, filled by the file's starts (database_file.cpp).
  DatabaseFile* io_target = nullptr;  // the file transferred (the overlay for a moved page)
  uint32_t io_index = 0;              // page index in io_target
  uint8_t* io_bytes = nullptr;        // a write's prepared bytes; a read's buffer
  uint32_t io_length = 0;
  bool io_write = false;
  bool write_prepared = false;        // DatabaseFile::prepare_write ran
  bool write_at_once = false;         // a header or journal state page: patched and written
                                      // at once, from the frame
  bool transfer_here = false;         // thread mode: the page I/O thread transfers
  Database* count_database = nullptr;  // statistics of the starting task (kinds read)
  Connection* count_connection = nullptr;
  PageTransfer transfer;
  PageIoRequest* queue_next = nullptr;  // the page I/O threads' queue (their lock)
};

class PageWriteRequest final : public PageIoRequest {
 public:
  // Completion: cache_write_done, then the request goes back to the pool.
  void run() override;
  // A failed write stops the database; the page stays changed and its request goes back.
  void transfer_done(int32_t error) override;
};

class PageReadRequest final : public PageIoRequest {
 public:
  void run() override;
  // A read that failed (or whose page fails its check) leaves the frame's data not valid:
  // the task that fixes the page reads it again and stops with the failure's own error.
  void transfer_done(int32_t error) override;
};

constexpr uint32_t PAGE_RUN_MAX = 32;

// A read of up to 32 consecutive pages of one file in one transfer, owned by its caller (a
// scan). Bit i of `mask` asks for page first_page + i; prefetch_run clears the bits of pages
// already cached. `buffer` holds `count` pages (aligned to 4096 bytes: the file may be open
// for direct I/O). The caller keeps the record alive until done() has run.
class PageRunRead {
 public:
  virtual ~PageRunRead() = default;
  // Called before the transfer starts and after the pages reached their frames.
  virtual void prepare() {}
  virtual void done() {}

  uint8_t database = 0;
  DatabaseFile* file = nullptr;
  uint32_t first_page = 0;
  uint32_t count = 0;     // at most PAGE_RUN_MAX
  uint32_t mask = 0;
  uint8_t* buffer = nullptr;
  CacheFrame* frames[PAGE_RUN_MAX] = {};
};

class PageRunReadRequest final : public PageIoRequest {
 public:
  // Completion: the file's end of the run read, cache_read_run_copy, back to the pool.
  void run() override;
  // Pages that failed (the whole run after a failed transfer) are left not valid, as a
  // failed one-page read.
  void transfer_done(int32_t error) override;
  PageRunRead* run_read = nullptr;
};

// Hands a started transfer to the completion port's I/O pool (fiber mode) or to a page I/O
// thread (thread mode). 0 when queued; else the errno (no completion follows).
int32_t cache_io_submit(PageIoRequest* request, OsFile* file, uint64_t offset);
// The page-size buffer of a request record for a write's transformed bytes (aligned for
// direct I/O).
uint8_t* cache_io_request_buffer(PageIoRequest* request);
uint32_t cache_io_request_buffer_size();
// A request record taken from the pool (waiting while none is free) made a request of the
// kind for `frame` (or for the run).
PageWriteRequest* cache_io_make_write(CacheFrame* frame);
PageReadRequest* cache_io_make_read(CacheFrame* frame);
PageRunReadRequest* cache_io_make_run_read(PageRunRead* run);
// Marks a frame whose read did not deliver its page as not valid (before its read ends).
void cache_read_failed(CacheFrame* frame);

// Copies page i of the run's buffer into frame i for every bit i of the mask, ends each
// frame's read, then calls the run's done().
void cache_read_run_copy(PageRunRead* run);

// The idle writer's timer. Its expiry posts `step_item`; the item runs the step for all
// databases inside sched_enter_shared and keeps the next start sequence.
class PageIoService final : public Timer {
 public:
  void expire() override;
  void handle() override;
  class StepItem final : public WorkItem {
   public:
    int run(TaskContext* task) override;
    const char* describe() const override { return "idle page writer"; }
    PageIoService* service = nullptr;
  };
  StepItem step_item;
  uint32_t next_start = 1;  // use-ring sequence where the next scan starts (step item only)
  std::atomic<uint32_t> steps{0};
  // The timer is armed (or its expiry is being decided). Set by whoever arms it, cleared
  // by the expiry that posts a step or finds a transfer under way.
  std::atomic<bool> pending{false};
  // Arms the timer for `ms` unless it is armed already.
  void arm_once(int32_t ms);
};
extern PageIoService* g_page_io;
constexpr int32_t PAGE_IO_IDLE_MS = 30;
// The file layer's notices: a page transfer starts (the idle writer is disarmed) or
// completed (armed for 30 ms, so it runs only after 30 ms without a new transfer).
// Transfers only count themselves and note when the last one ended; the timer is armed
// when none is armed, and its expiry waits out the rest of the 30 quiet milliseconds (or
// the transfers still under way) before it posts a step. So no transfer takes the timer
// list's lock while the files are busy, and the step still runs 30 ms after the last end.
void cache_io_transfer_started();
void cache_io_transfer_done();

// The write-ahead writer: a work item of the page I/O service that runs
// PageCache::write_ahead_step on an engine worker task. Asks for a step of `cache`
// (nothing without started page I/O; an ask while a step is queued or running is merged
// into it).
void cache_io_write_ahead(PageCache* cache);
// Drops a queued step of `cache` and returns once none of its steps runs (before the
// cache goes).
void cache_io_write_ahead_forget(PageCache* cache);
// Write-ahead steps run since start-up.
uint32_t cache_io_write_ahead_steps();

void cache_io_start();
void cache_io_stop();
// Waits (running priority work) while the pool is empty.
PageIoRequest* cache_io_take_request();
void cache_io_return_request(PageIoRequest* request);
void cache_io_wait_all();
// Free request records (100 after cache_io_start while none is taken).
int32_t cache_io_free_requests();

// Every write of a cached page goes through these (victim search, flush, invalidation,
// unfix-and-write, the idle writer, the file layer's synchronous write): a frame flagged
// FRAME_LOG_ORDERED is written only after the log is durable up to its log position
// (PageLogFlushService), and a follower's write waits for its predecessors'.
void cache_write_frame(CacheFrame* frame, CacheFrame* follower);
void cache_start_write(PageIoRequest* request, CacheFrame* follower);
// The steps of cache_start_write before the transfer: the log made durable first, the
// bytes made in this task (DatabaseFile::prepare_write), the frame marked issued. False
// when the write was parked behind a predecessor (its last completion starts it); true
// when the caller starts it now.
bool cache_write_prepare(PageIoRequest* request, CacheFrame* follower);
// Writes of frames the caller marked as being written (a flush's batch sorted by page),
// without followers: each gets its request and is prepared in order; pages that follow
// each other in one file go out as one transfer of up to CACHE_WRITE_RUN_MAX pages
// (dbf_write_run, in this task), a page alone as before; a run goes out early while fewer
// than two runs' worth of requests are free. *taken counts the frames handed to a request
// so far (a stop unwinding out leaves the rest to the caller).
constexpr uint32_t CACHE_WRITE_RUN_MAX = 32;
void cache_write_frames(CacheFrame* const* frames, uint32_t count, uint32_t* taken);
void cache_write_done(CacheFrame* frame);
void cache_read_done(CacheFrame* frame);
// A write that never reached its file (the database stopped on the way): the frame's I/O
// ends with the page still changed, a follower's parked write is not started, and the
// request goes back.
void cache_write_abandoned(PageIoRequest* request);
// Synchronous write of a frame the caller holds; the second form then syncs the file.
void cache_write_now(CacheFrame* frame);
void cache_write_now_and_sync(CacheFrame* frame);
// The idle writer's step over one database (or all: FRAME_NO_DATABASE).
uint32_t cache_write_behind_step(uint8_t database, uint32_t start);
