// Page I/O requests and write ordering.
#include "cache/page_io_request.h"

#include <atomic>
#include <cstring>
#include <new>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "runtime/counters.h"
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

void PageIoService::expire() {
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
  if (!wrote && page_cache()->changed_pages_total() > 0) timer_arm(this, PAGE_IO_IDLE_MS);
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

void cache_io_transfer_started() {
  if (PageIoService* io = page_io_service()) timer_arm(io, -1);
}

void cache_io_transfer_done() {
  if (PageIoService* io = page_io_service()) timer_arm(io, PAGE_IO_IDLE_MS);
}

// ---- the file's starts (this form transfers at once) ----

int DatabaseFile::start_write(PageIoRequest* request) {
  CacheFrame* f = request->frame;
  // A failed write stops the database inside write_page and unwinds the task: the request
  // goes back and the frame's I/O ends (still changed), so nobody waits for it for ever.
  struct AbandonOnUnwind {
    PageIoRequest* request;
    ~AbandonOnUnwind() {
      if (request != nullptr) cache_write_abandoned(request);
    }
  } abandon{request};
  write_page(f->file_page - page_base, f->data);
  abandon.request = nullptr;
  request->run();
  return 0;
}

int DatabaseFile::start_read(PageIoRequest* request) {
  CacheFrame* f = request->frame;
  read_page(cache_frame_page(f) - page_base, f->data);
  return 0;
}

int DatabaseFile::start_run_read(PageIoRequest* request) {
  PageRunRead* run = static_cast<PageRunReadRequest*>(request)->run_read;
  read_run(run->first_page - page_base, run->count, run->mask, run->buffer);
  return 0;
}

// ---- pool ----

void cache_io_start() {
  void* service = mem_alloc(sizeof(PageIoService));
  if (service == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  PageIoService* io = new (service) PageIoService();
  io->step_item.service = io;
  for (uint32_t i = 0; i < PAGE_IO_REQUESTS; ++i) {
    void* raw = mem_alloc(sizeof(RequestStorage));
    if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    PageIoRequest* r = new (raw) PageWriteRequest();
    r->record.request = r;
    g_requests[i] = r;
    thr_request_pool_add(&r->record);
  }
  ctr_free_requests(PAGE_IO_REQUESTS);
  g_pool_size = PAGE_IO_REQUESTS;
  std::atomic_ref<PageIoService*>(g_page_io).store(io, std::memory_order_release);
}

void cache_io_stop() {
  if (PageIoService* io = page_io_service()) {
    std::atomic_ref<PageIoService*>(g_page_io).store(nullptr, std::memory_order_release);
    timer_close(io);  // waits for a step under way
    io->~PageIoService();
    mem_free(io);
  }
  cache_io_wait_all();
  // Every record is back: take them out of the task package's pool for good.
  for (int32_t i = 0; i < g_pool_size; ++i) (void)thr_request_pool_remove();
  g_pool_size = 0;
  for (PageIoRequest*& r : g_requests) {
    if (r == nullptr) continue;
    r->~PageIoRequest();
    mem_free(r);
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
  PageIoRequest* r = cache_io_take_request();
  r->~PageIoRequest();
  PageWriteRequest* w = new (r) PageWriteRequest();
  w->record.request = w;
  w->prepare(frame);
  cache_start_write(w, follower);
}

void cache_start_write(PageIoRequest* request, CacheFrame* follower) {
  if (g_server_state.load() != ERR_SUCCESS) {
    // The caller marked the frame as being written: a write that never starts ends it (the
    // page stays changed), or a later invalidation or close would wait for it for ever.
    cache_write_abandoned(request);
    fatal_system_error(nullptr, ERR_FATAL);
  }
  CacheFrame* f = request->frame;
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
  if (!(f->flags & FRAME_LOG_ORDERED)) {
    if (f->io_state & 0xFF) {
      // The last predecessor to complete starts it.
      f->io_parked = request;
      lock_release(lock);
      return;
    }
    f->io_follower = follower;
    lock_release(lock);
    file_of(f)->start_write(request);
    return;
  }
  // The page's bytes are fixed while the write is issued (fixes wait for the I/O state), so
  // its log position cannot grow meanwhile.
  LogPosition position = f->log_position;
  lock_release(lock);
  make_log_durable(f, position, request);
  lock_acquire(lock);
  f->io_state &= 0xFF00;
  f->flags &= static_cast<uint8_t>(~FRAME_LOG_ORDERED);
  f->io_follower = nullptr;
  lock_release(lock);
  file_of(f)->start_write(request);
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
    make_log_durable(f, f->log_position, nullptr);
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
