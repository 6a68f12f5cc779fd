// Page I/O requests and write ordering.
#include "cache/page_io_request.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/database_file_internal.h"
#include "platform/wait_event.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/work.h"

PageIoService* g_page_io = nullptr;

namespace {
int32_t g_pool_size = 0;  // records made by cache_io_start
// Counter 106 of the server counters: free request records.
uint32_t* free_request_counter() { return &g_server_counters[CTR_FREE_PAGE_REQUESTS - SERVER_COUNTER_FIRST]; }
void ctr_free_requests(int32_t delta) { ctr_add_server(CTR_FREE_PAGE_REQUESTS, static_cast<uint32_t>(delta)); }
}  // namespace

int32_t cache_io_free_requests() {
  return static_cast<int32_t>(std::atomic_ref<uint32_t>(*free_request_counter()).load(std::memory_order_acquire));
}

namespace {

PageIoRequest* g_requests[PAGE_IO_REQUESTS];

union RequestStorage {
  PageWriteRequest write;
  PageReadRequest read;
  PageRunReadRequest run;
  RequestStorage() {}
  ~RequestStorage() {}
};

// A request record and the buffer of its write's transformed bytes: the record is made
// anew for every use (the kind changes), the buffer stays with the slot.
struct RequestSlot {
  RequestStorage storage;  // first: a request's address is its slot's
  uint8_t* buffer;
};
uint32_t g_buffer_size = 0;

RequestSlot* slot_of(PageIoRequest* r) { return reinterpret_cast<RequestSlot*>(r); }

// ---- the page I/O threads ----
// Completions take bucket locks and wake tasks, so they run on threads that have a task
// record (the port's workers have none). In thread mode these threads also make the
// transfer itself. Started by cache_io_start, ended by cache_io_stop.
constexpr uint32_t PAGE_IO_THREADS = 2;

struct PageIoThreads {
  std::mutex mutex;
  // One unit per queued request, and one per thread at a stop: a count, not a condition
  // variable, so no wake-up can be lost (a request left queued while both threads sleep
  // would leave its page in transfer, and every task that needs it waiting, for ever).
  PlatSemaphore ready;
  PageIoRequest* head = nullptr;  // guarded by mutex
  PageIoRequest* tail = nullptr;  // guarded by mutex
  std::atomic<uint32_t> running{0};
};
// Never destroyed (a thread that ends may still touch the count while it leaves its wait);
// cache_io_start starts its threads again after a stop.
alignas(PageIoThreads) unsigned char g_io_threads_storage[sizeof(PageIoThreads)];
PageIoThreads* const g_io_threads_record = new (g_io_threads_storage) PageIoThreads();
// The threads' record while they run (between cache_io_start and cache_io_stop).
std::atomic<PageIoThreads*> g_io_threads_live{nullptr};

int32_t transfer_result(int32_t error, int64_t bytes, uint32_t length) {
  if (error != 0) return error;
  return static_cast<int32_t>(bytes - static_cast<int64_t>(length));
}

void page_io_thread_main(void* value) {
  auto* t = static_cast<PageIoThreads*>(value);
  for (;;) {
    PageIoRequest* r;
    t->ready.wait();  // a queued request's unit, or a stop's
    {
      std::lock_guard<std::mutex> g(t->mutex);
      // Empty only at a stop: requests are queued before their unit is posted, and each
      // unit taken takes at most one request.
      if (t->head == nullptr) break;
      r = t->head;
      t->head = r->queue_next;
      if (t->head == nullptr) t->tail = nullptr;
    }
    int32_t error;
    if (r->transfer_here) {
      // A thread without a fiber transfers on its own stack (through the platform layer).
      DatabaseFile* file = r->io_target;
      uint64_t offset = static_cast<uint64_t>(r->io_index) << file->page_shift;
      uint32_t lo = static_cast<uint32_t>(offset), hi = static_cast<uint32_t>(offset >> 32);
      error = r->io_write ? io_write_at(file->os_file, r->io_bytes, r->io_length, lo, hi)
                          : io_read_at(file->os_file, r->io_bytes, r->io_length, lo, hi);
    } else {
      error = transfer_result(r->transfer.io_error(), r->transfer.io_bytes(), r->io_length);
    }
    r->transfer_done(error);
  }
  t->running.fetch_sub(1, std::memory_order_acq_rel);
}

void queue_for_thread(PageIoRequest* r) {
  PageIoThreads* t = g_io_threads_record;
  {
    std::lock_guard<std::mutex> g(t->mutex);
    r->queue_next = nullptr;
    if (t->tail != nullptr) {
      t->tail->queue_next = r;
    } else {
      t->head = r;
    }
    t->tail = r;
  }
  t->ready.post(1);
}

void check_server_running() {
  if (g_server_state.load() != ERR_SUCCESS) fatal_system_error(nullptr, ERR_FATAL);
}

DatabaseFile* file_of(CacheFrame* f) {
  if (f->file == nullptr) f->file = db_file_of_page(f->database, cache_frame_page(f));
  if (f->file == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
  return f->file;
}

QueueLock* bucket_lock_of(CacheFrame* f) { return &page_cache()->bucket_of(cache_frame_page(f))->lock; }

// Write-ahead: the log of the frame's database is made durable up to `position` before the
// page's bytes may reach its file. Called with no lock held, in the writing task. A page
// that cannot be ordered after its log (no log installed) stops the database rather than
// reach the disk first.
// `request` (when given) is abandoned first, so that nothing waits for a write that will
// never be made.
void make_log_durable(CacheFrame* f, LogPosition position, PageIoRequest* request) {
  if (page_log_make_durable(f->database, position)) return;
  if (request != nullptr) cache_write_abandoned(request);
  fatal_system_error(f->file != nullptr ? f->file->name : nullptr, ERR_FATAL);
}

}  // namespace

void PageIoRequest::prepare(CacheFrame* f) {
  frame = f;
  result = 0;
  reserved = 0;
  ordered = 0;  // a write records it under the bucket lock when it starts
}

void PageTransfer::complete() { queue_for_thread(request); }

int32_t cache_io_submit(PageIoRequest* r, OsFile* file, uint64_t offset) {
  if (file == nullptr || file->handle < 0 || g_io_threads_live.load(std::memory_order_acquire) == nullptr) return EBADF;
  r->transfer.request = r;
  uint32_t lo = static_cast<uint32_t>(offset), hi = static_cast<uint32_t>(offset >> 32);
  if (!thr_fibers_enabled()) {
    // Thread mode posts transfers as work items for engine workers; a page I/O thread
    // makes them itself instead, so a page transfer never waits for a free worker.
    r->transfer_here = true;
    queue_for_thread(r);
    return 0;
  }
  r->transfer_here = false;
  return r->io_write ? io_submit_write(file, r->io_bytes, r->io_length, lo, hi, &r->transfer)
                     : io_submit_read(file, r->io_bytes, r->io_length, lo, hi, &r->transfer);
}

uint8_t* cache_io_request_buffer(PageIoRequest* r) { return slot_of(r)->buffer; }
uint32_t cache_io_request_buffer_size() { return g_buffer_size; }

namespace {
template <class T>
T* make_request(CacheFrame* frame) {
  PageIoRequest* r = cache_io_take_request();
  r->~PageIoRequest();
  T* made = new (r) T();
  made->record.request = made;
  made->prepare(frame);
  return made;
}
}  // namespace

PageWriteRequest* cache_io_make_write(CacheFrame* frame) { return make_request<PageWriteRequest>(frame); }
PageReadRequest* cache_io_make_read(CacheFrame* frame) { return make_request<PageReadRequest>(frame); }
PageRunReadRequest* cache_io_make_run_read(PageRunRead* run) {
  PageRunReadRequest* r = make_request<PageRunReadRequest>(nullptr);
  r->run_read = run;
  return r;
}

void cache_read_failed(CacheFrame* f) {
  QueueLock* lock = bucket_lock_of(f);
  lock_acquire(lock);
  f->flags |= FRAME_NOT_VALID;
  PageCache::frame_uncount(f);
  lock_release(lock);
}

void PageWriteRequest::transfer_done(int32_t error) {
  DatabaseFile* file = io_target;
  dbf_io_end(file);
  if (error != 0) {
    // The database stops first, so that every task woken by the write's end sees it.
    dbf_transfer_failed_stop(file, error, true);
    cache_write_abandoned(this);
    return;
  }
  run();
}

void PageReadRequest::transfer_done(int32_t error) {
  DatabaseFile* file = io_target;
  dbf_io_end(file);
  if (error != 0 || !file->end_read(io_index, io_bytes, count_database, count_connection)) cache_read_failed(frame);
  run();
}

void PageRunReadRequest::transfer_done(int32_t error) {
  PageRunRead* r = run_read;
  DatabaseFile* file = io_target;
  dbf_io_end(file);
  uint32_t size = file->page_size();
  uint32_t first = r->first_page - file->page_base;
  for (uint32_t i = 0; i < r->count; ++i) {
    if (!(r->mask >> i & 1)) continue;
    uint8_t* page = r->buffer + static_cast<size_t>(i) * size;
    if (error == 0 && file->end_read(first + i, page, count_database, count_connection)) continue;
    r->mask &= ~(1u << i);
    cache_read_failed(r->frames[i]);
    cache_read_done(r->frames[i]);
  }
  run();
}

void PageWriteRequest::run() {
  CacheFrame* f = frame;
  cache_write_done(f);
  cache_io_return_request(this);
}

void PageReadRequest::run() {
  CacheFrame* f = frame;
  cache_read_done(f);
  cache_io_return_request(this);
}

void PageRunReadRequest::run() {
  PageRunRead* r = run_read;
  cache_read_run_copy(r);
  cache_io_return_request(this);
}

void cache_read_run_copy(PageRunRead* run) {
  uint32_t size = page_cache()->page_size();
  for (uint32_t i = 0; i < run->count; ++i) {
    if (!(run->mask >> i & 1)) continue;
    CacheFrame* f = run->frames[i];
    std::memcpy(f->data, run->buffer + static_cast<size_t>(i) * size, size);
    cache_read_done(f);
  }
  run->done();
}

// ---- the idle writer's timer ----

namespace {
std::atomic<int32_t> g_transfers_active{0};  // page transfers started and not yet ended
std::atomic<uint32_t> g_last_transfer_end{0};  // thr_tick of the latest end
}  // namespace

void PageIoService::arm_once(int32_t ms) {
  if (!pending.exchange(true, std::memory_order_acq_rel)) timer_arm(this, ms);
}

void PageIoService::expire() {
  if (g_transfers_active.load(std::memory_order_acquire) > 0) {
    // A transfer is under way: its end arms the timer again. One that ended since the
    // look found the timer still pending, so arm it here in its place.
    pending.store(false, std::memory_order_release);
    if (g_transfers_active.load(std::memory_order_acquire) == 0) arm_once(PAGE_IO_IDLE_MS);
    timer_callback_done(this);
    return;
  }
  const int32_t quiet = static_cast<int32_t>(thr_tick() - g_last_transfer_end.load(std::memory_order_acquire));
  if (quiet >= 0 && quiet < PAGE_IO_IDLE_MS) {
    timer_arm(this, PAGE_IO_IDLE_MS - quiet);  // still pending
    timer_callback_done(this);
    return;
  }
  pending.store(false, std::memory_order_release);
  // The step takes bucket locks, request records and writes pages: it runs on an engine
  // worker task, never on the timer task.
  thr_post_work(&step_item);
}

void PageIoService::handle() {
  bool wrote = false;
  next_start = page_cache()->write_behind_step(FRAME_NO_DATABASE, next_start, &wrote);
  steps.fetch_add(1, std::memory_order_relaxed);
  // A step that met no writable page starts no transfer, so no completion re-arms the
  // timer: while changed pages remain (e.g. beyond the scanned entries) it looks again.
  if (!wrote && page_cache()->changed_pages_total() > 0) arm_once(PAGE_IO_IDLE_MS);
}

int PageIoService::StepItem::run(TaskContext* task) {
  sched_enter_shared(task);
  do {
    service->handle();
  } while (timer_callback_done(service) != 0);
  sched_leave_shared(task);
  return 1;
}

namespace {
PageIoService* page_io_service() { return std::atomic_ref<PageIoService*>(g_page_io).load(std::memory_order_acquire); }
}  // namespace

namespace {

// The write-ahead writer: a work item of the page I/O service, run by an engine worker
// task (a fatal stop during its writes unwinds that task as it would a victim search).
// Its state and cache are guarded by `mutex`, a leaf: asks are merged while a step is
// queued, and a cache that goes forgets a queued step and waits for a running one.
class WriteAheadItem final : public WorkItem {
 public:
  int run(TaskContext* task) override;
  const char* describe() const override { return "write-ahead page writer"; }

  std::mutex mutex;
  std::condition_variable ended;
  bool queued = false;         // posted and not yet taken by a worker
  bool running = false;
  bool closed = false;         // its page I/O service stopped: no step any more
  PageCache* cache = nullptr;  // the cache of the queued or running step; none: forgotten
  WriteAheadItem* retired_next = nullptr;
};

std::atomic<WriteAheadItem*> g_ahead{nullptr};
std::atomic<uint32_t> g_ahead_steps{0};
// Items of stopped page I/O services: kept, closed, until the process ends, since a task
// may still hold one it looked up before the stop, and a queued one may still be run (a
// package without worker tasks never runs it).
std::mutex g_retired_mutex;
WriteAheadItem* g_retired = nullptr;  // guarded by g_retired_mutex

int WriteAheadItem::run(TaskContext*) {
  PageCache* c;
  {
    std::lock_guard<std::mutex> g(mutex);
    queued = false;
    c = closed ? nullptr : cache;
    running = c != nullptr;
  }
  if (c == nullptr) return 1;
  c->write_ahead_step();
  g_ahead_steps.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(mutex);
  running = false;
  cache = nullptr;
  ended.notify_all();
  return 1;
}

}  // namespace

void cache_io_write_ahead(PageCache* cache) {
  WriteAheadItem* item = g_ahead.load(std::memory_order_acquire);
  if (item == nullptr) return;
  {
    std::lock_guard<std::mutex> g(item->mutex);
    if (item->closed || item->queued || item->running) return;
    item->queued = true;
    item->cache = cache;
  }
  thr_post_work(item);
}

void cache_io_write_ahead_forget(PageCache* cache) {
  WriteAheadItem* item = g_ahead.load(std::memory_order_acquire);
  if (item == nullptr) return;
  std::unique_lock<std::mutex> g(item->mutex);
  if (item->queued && item->cache == cache) item->cache = nullptr;
  item->ended.wait(g, [item, cache] { return !(item->running && item->cache == cache); });
}

uint32_t cache_io_write_ahead_steps() { return g_ahead_steps.load(std::memory_order_relaxed); }

void cache_io_transfer_started() { g_transfers_active.fetch_add(1, std::memory_order_acq_rel); }

void cache_io_transfer_done() {
  g_last_transfer_end.store(thr_tick(), std::memory_order_release);
  g_transfers_active.fetch_sub(1, std::memory_order_acq_rel);
  if (PageIoService* io = page_io_service()) io->arm_once(PAGE_IO_IDLE_MS);
}

// ---- pool ----

void cache_io_start() {
  void* service = mem_alloc(sizeof(PageIoService));
  if (service == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  PageIoService* io = new (service) PageIoService();
  io->step_item.service = io;
  g_buffer_size = page_cache()->page_size();
  for (uint32_t i = 0; i < PAGE_IO_REQUESTS; ++i) {
    void* raw = heap_alloc(g_global_heap, HEAP_TAG_PAGE_IO_REQUEST, sizeof(RequestSlot));
    if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    auto* slot = static_cast<RequestSlot*>(raw);
    slot->buffer = dbf_buffer_alloc(g_buffer_size);
    PageIoRequest* r = new (&slot->storage) PageWriteRequest();
    r->record.request = r;
    g_requests[i] = r;
    thr_request_pool_add(&r->record);
  }
  PageIoThreads* threads = g_io_threads_record;
  for (uint32_t i = 0; i < PAGE_IO_THREADS; ++i) {
    threads->running.fetch_add(1, std::memory_order_acq_rel);
    if (thr_create_os_thread(page_io_thread_main, threads, 0) == nullptr) {
      threads->running.fetch_sub(1, std::memory_order_acq_rel);
      // Without one thread no page transfer could ever end.
      if (i == 0) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    }
  }
  g_io_threads_live.store(threads, std::memory_order_release);
  {
    void* raw = mem_alloc(sizeof(WriteAheadItem));
    if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    g_ahead.store(new (raw) WriteAheadItem(), std::memory_order_release);
  }
  ctr_free_requests(PAGE_IO_REQUESTS);
  g_pool_size = PAGE_IO_REQUESTS;
  std::atomic_ref<PageIoService*>(g_page_io).store(io, std::memory_order_release);
}

void cache_io_stop() {
  PageIoService* io = page_io_service();
  if (io != nullptr) {
    std::atomic_ref<PageIoService*>(g_page_io).store(nullptr, std::memory_order_release);
    timer_close(io);  // waits for a step under way
  }
  if (WriteAheadItem* item = g_ahead.exchange(nullptr, std::memory_order_acq_rel)) {
    // No step starts any more; one running ends first (its writes are waited for below).
    {
      std::unique_lock<std::mutex> g(item->mutex);
      item->closed = true;
      item->cache = nullptr;
      item->ended.wait(g, [item] { return !item->running; });
    }
    std::lock_guard<std::mutex> g(g_retired_mutex);
    item->retired_next = g_retired;
    g_retired = item;
  }
  cache_io_wait_all();
  // Every record is back: take them out of the task package's pool for good.
  for (int32_t i = 0; i < g_pool_size; ++i) (void)thr_request_pool_remove();
  g_pool_size = 0;
  if (PageIoThreads* t = g_io_threads_live.exchange(nullptr, std::memory_order_acq_rel)) {
    // A unit for each running thread: each finds the queue empty and ends.
    t->ready.post(t->running.load(std::memory_order_acquire));
    while (t->running.load(std::memory_order_acquire) != 0) thr_sleep(1);
  }
  // Freed only now: a transfer that was still ending may have looked the service up just
  // before it was unset, and arms its (closed) timer through it.
  if (io != nullptr) {
    io->~PageIoService();
    mem_free(io);
  }
  for (PageIoRequest*& r : g_requests) {
    if (r == nullptr) continue;
    RequestSlot* slot = slot_of(r);
    r->~PageIoRequest();
    dbf_buffer_free(slot->buffer);
    heap_free(slot);
    r = nullptr;
  }
  ctr_free_requests(-static_cast<int32_t>(PAGE_IO_REQUESTS));
}

PageIoRequest* cache_io_take_request() {
  for (;;) {
    RequestRecord* r = thr_request_pool_take();
    if (r != nullptr) {
      ctr_free_requests(-1);
      return r->request;
    }
    thr_wait_request_or_work();
  }
}

void cache_io_return_request(PageIoRequest* request) {
  if (request->to_ring_a) page_cache()->ring_a_write_ended();
  ctr_free_requests(1);
  thr_request_pool_return(&request->record);
}

void cache_io_wait_all() {
  while (g_pool_size > 0 && cache_io_free_requests() < g_pool_size) {
    if (thr_wait_request_or_work() == 0) thr_sleep(1);
  }
}

// ---- writes ----

void cache_write_frame(CacheFrame* frame, CacheFrame* follower) {
  cache_start_write(cache_io_make_write(frame), follower);
}

void cache_start_write(PageIoRequest* request, CacheFrame* follower) {
  if (cache_write_prepare(request, follower)) file_of(request->frame)->start_write(request);
}

bool cache_write_prepare(PageIoRequest* request, CacheFrame* follower) {
  if (g_server_state.load() != ERR_SUCCESS) {
    // The caller marked the frame as being written: a write that never starts ends it (the
    // page stays changed), or a later invalidation or close would wait for it for ever.
    cache_write_abandoned(request);
    fatal_system_error(nullptr, ERR_FATAL);
  }
  CacheFrame* f = request->frame;
  LogPosition position = 0;
  bool ordered = false;
  {
    // The page's bytes are fixed while the write is issued (fixes wait for the I/O state),
    // so its log position cannot grow meanwhile; the log comes first, before anything of
    // the write is prepared.
    QueueLock* lock = bucket_lock_of(f);
    lock_acquire(lock);
    position = f->log_position;
    ordered = (f->flags & FRAME_LOG_ORDERED) != 0;
    lock_release(lock);
    if (ordered) {
      make_log_durable(f, position, request);
      lock_acquire(lock);
      f->io_state &= 0xFF00;
      f->flags &= static_cast<uint8_t>(~FRAME_LOG_ORDERED);
      f->io_follower = nullptr;
      lock_release(lock);
    }
  }
  {
    // The bytes are made now, in this task: a journal sync or a check that fails stops it
    // here, before the write is parked or started.
    struct AbandonOnUnwind {
      PageIoRequest* request;
      ~AbandonOnUnwind() {
        if (request != nullptr) cache_write_abandoned(request);
      }
    } abandon{request};
    if (ordered && !page_log_is_durable(f->database, position)) {
      fatal_internal_error(CHECK_CACHE_WRITE_AHEAD_OF_LOG, "a page write would reach its file ahead of its log");
    }
    file_of(f)->prepare_write(request);
    abandon.request = nullptr;
  }
  if (follower != nullptr) {
    QueueLock* fl = bucket_lock_of(follower);
    lock_acquire(fl);
    follower->flags |= FRAME_WRITE_ORDERED;
    follower->io_state = static_cast<uint16_t>((follower->io_state & 0xFF00) | ((follower->io_state + 1) & 0xFF));
    lock_release(fl);
  }
  QueueLock* lock = bucket_lock_of(f);
  lock_acquire(lock);
  request->ordered = f->flags & FRAME_WRITE_ORDERED;
  f->flags &= static_cast<uint8_t>(~FRAME_WRITE_ORDERED);
  f->io_state |= FRAME_IO_WRITING | FRAME_IO_ISSUED;
  if (f->io_state & 0xFF) {
    // The last predecessor to complete starts it.
    f->io_parked = request;
    lock_release(lock);
    return false;
  }
  f->io_follower = follower;
  lock_release(lock);
  return true;
}

void cache_write_frames(CacheFrame* const* frames, uint32_t count, uint32_t* taken) {
  // Requests prepared and not yet written: a stop unwinding out of a later frame's
  // preparation abandons them (their frames stay changed).
  struct Pending {
    PageIoRequest* requests[CACHE_WRITE_RUN_MAX];
    uint32_t n = 0;
    ~Pending() {
      for (uint32_t i = 0; i < n; ++i) cache_write_abandoned(requests[i]);
    }
    void start() {
      if (n == 1) {
        PageIoRequest* r = requests[0];
        n = 0;
        r->io_target->start_write(r);
      } else if (n > 1) {
        const uint32_t k = n;
        n = 0;  // dbf_write_run owns them now, on every path
        dbf_write_run(requests, k);
      }
    }
  } pending;
  for (uint32_t i = 0; i < count; ++i) {
    // Requests held for a run are not in flight: while the pool runs low the run goes out
    // first, so that waiting for a request never waits on requests this task holds.
    if (pending.n > 0 && cache_io_free_requests() < static_cast<int32_t>(2 * CACHE_WRITE_RUN_MAX)) pending.start();
    *taken = i + 1;
    PageIoRequest* request = cache_io_make_write(frames[i]);
    if (!cache_write_prepare(request, nullptr)) continue;  // parked behind a predecessor
    // Prepared and not yet handed on: a stop while the run before it goes out abandons it.
    struct Held {
      PageIoRequest* request;
      ~Held() {
        if (request != nullptr) cache_write_abandoned(request);
      }
    } held{request};
    if (request->write_at_once) {
      pending.start();
      held.request = nullptr;
      request->io_target->start_write(request);
      continue;
    }
    if (pending.n > 0) {
      const PageIoRequest* last = pending.requests[pending.n - 1];
      if (last->io_target != request->io_target || last->io_index + 1 != request->io_index ||
          pending.n == CACHE_WRITE_RUN_MAX)
        pending.start();
    }
    held.request = nullptr;
    pending.requests[pending.n++] = request;
  }
  pending.start();
}

void cache_write_done(CacheFrame* f) {
  QueueLock* lock = bucket_lock_of(f);
  lock_acquire(lock);
  CacheFrame* follower = (f->flags & FRAME_LOG_ORDERED) ? nullptr : f->io_follower;
  f->io_follower = nullptr;
  f->flags &= static_cast<uint8_t>(~FRAME_LOG_ORDERED);
  lock_release(lock);
  if (follower != nullptr) {
    QueueLock* fl = bucket_lock_of(follower);
    lock_acquire(fl);
    follower->io_state = static_cast<uint16_t>((follower->io_state & 0xFF00) | ((follower->io_state - 1) & 0xFF));
    if ((follower->io_state & 0xFF) == 0) {
      if (follower->io_state & FRAME_IO_ISSUED) {
        PageIoRequest* parked = follower->io_parked;
        follower->io_parked = nullptr;
        follower->io_follower = nullptr;
        lock_release(fl);
        if (parked != nullptr) file_of(follower)->start_write(parked);
        fl = nullptr;
      } else if (follower->io_state == 0) {
        cond_broadcast_if_waiting(&follower->io_waiters);
        page_cache()->frame_requeue(follower);
      }
    }
    if (fl != nullptr) lock_release(fl);
  }
  page_cache()->write_complete(f);
}

void cache_write_abandoned(PageIoRequest* request) {
  CacheFrame* f = request->frame;
  QueueLock* lock = bucket_lock_of(f);
  lock_acquire(lock);
  CacheFrame* follower = f->io_follower;
  f->io_follower = nullptr;
  f->io_state &= static_cast<uint16_t>(~(FRAME_IO_WRITING | FRAME_IO_ISSUED));
  if (f->io_state == 0) cond_broadcast_if_waiting(&f->io_waiters);
  lock_release(lock);
  if (follower != nullptr) {
    // The follower's write must not start after a predecessor that never reached the file.
    QueueLock* fl = bucket_lock_of(follower);
    lock_acquire(fl);
    follower->io_state = static_cast<uint16_t>((follower->io_state & 0xFF00) | ((follower->io_state - 1) & 0xFF));
    PageIoRequest* parked = follower->io_parked;
    if ((follower->io_state & 0xFF) == 0 && parked != nullptr) {
      follower->io_parked = nullptr;
      follower->io_state &= static_cast<uint16_t>(~(FRAME_IO_WRITING | FRAME_IO_ISSUED));
      lock_release(fl);
      cache_io_return_request(parked);
      lock_acquire(fl);
    }
    if (follower->io_state == 0) cond_broadcast_if_waiting(&follower->io_waiters);
    lock_release(fl);
  }
  cache_io_return_request(request);
}

void cache_read_done(CacheFrame* f) {
  QueueLock* lock = bucket_lock_of(f);
  lock_acquire(lock);
  // The page's bytes arrived (or the read failed and left the frame not valid): counted for
  // the table they name.
  page_cache()->frame_count_owner(f);
  f->io_state &= static_cast<uint16_t>(~FRAME_IO_READING);
  if (f->io_state == 0) {
    cond_broadcast_if_waiting(&f->io_waiters);
    page_cache()->frame_requeue(f);
  }
  lock_release(lock);
}

void cache_write_now(CacheFrame* f) {
  check_server_running();
  if (f->flags & FRAME_LOG_ORDERED) {
    const LogPosition position = f->log_position;
    make_log_durable(f, position, nullptr);
    if (!page_log_is_durable(f->database, position)) {
      fatal_internal_error(CHECK_CACHE_WRITE_AHEAD_OF_LOG, "a page write would reach its file ahead of its log");
    }
    QueueLock* lock = bucket_lock_of(f);
    lock_acquire(lock);
    f->io_state &= 0xFF00;
    f->flags &= static_cast<uint8_t>(~FRAME_LOG_ORDERED);
    f->io_follower = nullptr;
    lock_release(lock);
  }
  if (f->io_state & (FRAME_IO_WRITING | FRAME_IO_READING)) page_cache()->wait_io(f);
  QueueLock* lock = bucket_lock_of(f);
  lock_acquire(lock);
  f->io_state |= FRAME_IO_WRITING;
  lock_release(lock);
  DatabaseFile* file = file_of(f);
  file->write_page(f->file_page - file->page_base, f->data);
  cache_write_done(f);
}

void cache_write_now_and_sync(CacheFrame* f) {
  cache_write_now(f);
  file_of(f)->flush();
}

uint32_t cache_write_behind_step(uint8_t database, uint32_t start) {
  return page_cache()->write_behind_step(database, start);
}
