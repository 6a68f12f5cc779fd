// The page cache object: lookup, pins, replacement and write-back. Handle operations are
// in page_handle.cpp.
#include "cache/page_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/cache_sizing.h"
#include "cache/page_cache_internal.h"
#include "cache/page_io_request.h"
#include "cache/storage_provider.h"
#include "cache/table_page_counts.h"
#include "runtime/cache_page_size.h"
#include "runtime/completion_io.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/system_info.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace {

// A page reached through a link: the frame when it holds that page and passes the file's
// check of a fixed page, else none (the fix undone).
CacheFrame* keep_if_page_sound(PageCache* cache, CacheFrame* f, uint32_t page) {
  uint32_t first;
  std::memcpy(&first, f->data, sizeof first);
  if (first != page || (f->file != nullptr && dbf_check_fixed_page(f->file, page, f->data) != 0)) {
    cache->unfix(f);
    return nullptr;
  }
  return f;
}

constexpr uint32_t FLUSH_BATCH = 256;       // changed pages written per sorted batch
constexpr uint32_t VICTIM_WRITE_PAUSE = 41;  // writes started by one search between waits
constexpr uint32_t SWEEP_FIRST = 50;         // frames the clock sweep looks at first
constexpr uint32_t SERVICE_SWEEP = 8;        // frames a yield point's service step sweeps
constexpr uint32_t SERVICE_SCAN = 16;        // use-ring entries it looks at for a write
// A yield point's service step sweeps and writes only while changed pages hold at least
// 1/SERVICE_CHANGED_SHARE of the cache's buffers. Below that the victim search, the
// write-ahead writer, the idle writer and checkpoints keep the cache clean enough; a step
// there would only put database-file writes on the path of every changing commit (its five
// steps run before the commit's log flush), where they slowed each commit at one connection
// by a quarter or more, mostly by rewriting the pages the next transactions change again.
constexpr uint32_t SERVICE_CHANGED_SHARE = 8;
// The write-ahead writer keeps a window of clean buffers (a quarter of the buffers, 32 to
// 1024) waiting in ring A or being written: each step writes the next cold, changed pages of
// the use ring the victim search reaches, looks at no more than twice the window, and leaves
// 16 request records for the tasks' own transfers. The victim search asks for a step every
// 8 buffers it takes while ring A is below half the window, and whenever it had to write a
// changed page itself; with ring A empty
// and writes of reusable pages under way it waits for one of them (up to 64 times) first.
constexpr uint32_t AHEAD_WINDOW_MIN = 32, AHEAD_WINDOW_MAX = 1024;
constexpr int32_t AHEAD_SPARE_REQUESTS = 16;
constexpr uint32_t AHEAD_KICK_EVERY = 8;
constexpr uint32_t AHEAD_WAITS = 64;

// Clock-sweep kinds.
constexpr int SWEEP_ANY = 0;
constexpr int SWEEP_BUFFER = 1;
constexpr int SWEEP_NO_BUFFER = 3;

bool frame_idle(const CacheFrame* f) {
  return f->pin_count == 0 && f->handles == nullptr && f->io_state == 0;
}

TaskContext* current_task() { return thr_current_task(); }

// A fixed page that is not the page asked for: its image goes to the page-dump file of its
// database before the task stops, so the damage can be looked at.
[[noreturn]] __attribute__((noinline, cold)) void cache_wrong_page_stop(CacheFrame* f, uint32_t page) {
  DatabaseFile* file = f->file;
  DbFileSet* set = file != nullptr ? file->set : dbf_set_of(f->database);
  DatabaseFile* main = set != nullptr ? set->files[set->header_number] : nullptr;
  const char* name = main != nullptr && main->name != nullptr ? main->name : (file != nullptr ? file->name : nullptr);
  (void)mem_dump_page(name, page_cache()->page_size(), f->data, page);
  fatal_internal_error(101412, "page number mismatch on a fixed page");
}

void* align_line(void* p) {
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + 63) & ~static_cast<uintptr_t>(63));
}

}  // namespace

// ---- rings ----

uint32_t PageRing::append(CacheFrame* frame) {
  uint32_t s = head.fetch_add(1, std::memory_order_acq_rel);
  if (s == 0) {
    // Sequence 0 means "not in the ring": skip it after a wrap.
    entries[0].store(nullptr, std::memory_order_relaxed);
    s = head.fetch_add(1, std::memory_order_acq_rel);
  }
  entries[s % capacity].store(frame, std::memory_order_release);
  uint32_t t = tail.load(std::memory_order_relaxed);
  while (s - t >= capacity && !tail.compare_exchange_weak(t, s - capacity + 1, std::memory_order_relaxed)) {
  }
  return s;
}

uint32_t PageRing::take() {
  uint32_t c = tail.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t h = head.load(std::memory_order_acquire);
    uint32_t from = c;
    if (h - c >= capacity) c = h - (capacity - 1);
    if (c == 0) c = 1;
    if (h == c) return 0;
    uint32_t next = c + 1 == 0 ? 1 : c + 1;
    if (tail.compare_exchange_weak(from, next, std::memory_order_acq_rel)) return c;
    c = from;
  }
}

// ---- creation ----

// Asks the system to back a region of buffers with large pages where it can (advice only;
// refused or unsupported, the region keeps system pages). Fixes of random pages across a
// cache of many megabytes otherwise miss the address translation cache nearly every time:
// in a paged hash table's lookups that cost more than the page search itself.
static void prefer_large_pages(void* region, size_t bytes) {
#ifdef MADV_HUGEPAGE
  (void)::madvise(region, bytes, MADV_HUGEPAGE);
#else
  (void)region;
  (void)bytes;
#endif
}

namespace {

// The bucket array and the rings are sized for the largest cache the process may grow to,
// which can be far more than it ever uses. They come from anonymous pages, which read as
// zero until written: an all-zero bucket is an empty, free bucket and an all-zero ring
// entry is an empty one (the cache tests check both), so nothing is written here and only
// the parts in use take memory.
void* zeroed_table(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  return p;
}

size_t ring_bytes(const PageRing* r) { return sizeof(std::atomic<CacheFrame*>) * size_t{r->capacity}; }

}  // namespace

PageCache* PageCache::create(uint32_t page_shift, uint32_t frame_budget) {
  size_t region_bytes = static_cast<size_t>(frame_budget) << page_shift;
  void* region = ::mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) fatal_internal_error(101413);
  prefer_large_pages(region, region_bytes);
  return build(page_shift, frame_budget, frame_budget * 2, frame_budget * 2, static_cast<uint8_t*>(region),
               region_bytes, nullptr);
}

PageCache* PageCache::build(uint32_t page_shift, uint32_t frame_budget, uint32_t frame_count, uint32_t max_frames,
                            uint8_t* region, size_t region_bytes, CacheFrame* frames) {
  void* raw = mem_alloc(sizeof(PageCache));
  if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  PageCache* c = new (raw) PageCache();
  c->page_shift_ = page_shift;
  c->page_size_ = 1u << page_shift;
  g_cache_page_size.store(c->page_size_, std::memory_order_relaxed);
  c->budget_.store(frame_budget, std::memory_order_relaxed);
  c->frame_count_.store(frame_count, std::memory_order_relaxed);
  // Buckets are sized for the largest frame count, so growth never rehashes.
  c->bucket_count_ = 1;
  while (c->bucket_count_ < max_frames) {
    c->bucket_count_ <<= 1;
    ++c->bucket_shift_;
  }
  c->region_bytes_ = region_bytes;
  c->region_ = region;
  // Buckets and frames start on cache-line boundaries, so tasks on neighbouring pages do
  // not share a line.
  c->buckets_bytes_ = sizeof(CacheBucket) * size_t{c->bucket_count_};
  c->buckets_memory_ = zeroed_table(c->buckets_bytes_);
  if (frames == nullptr) {
    c->frames_memory_ = mem_alloc(sizeof(CacheFrame) * frame_count + alignof(CacheFrame));
    if (c->frames_memory_ == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    frames = static_cast<CacheFrame*>(align_line(c->frames_memory_));
  }
  if (c->buckets_memory_ == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  c->buckets_ = static_cast<CacheBucket*>(c->buckets_memory_);
  const size_t groups = (size_t{c->bucket_count_} + BUCKETS_PER_GROUP - 1) / BUCKETS_PER_GROUP;
  c->used_groups_ = static_cast<std::atomic<uint64_t>*>(mem_alloc_zeroed(sizeof(uint64_t) * ((groups + 63) / 64)));
  c->frames_ = frames;
  for (PageRing* r : {&c->ring_a_, &c->ring_b_, &c->use_ring_}) {
    r->capacity = max_frames * 2;
    r->entries = static_cast<std::atomic<CacheFrame*>*>(zeroed_table(ring_bytes(r)));
  }
  // Frames without a page sit in the bucket of their own index; the first `budget` hold
  // a buffer and start as reusable (ring A and the use ring), the rest are free (ring B).
  for (uint32_t i = 0; i < frame_count; ++i) {
    c->make_free_frame(i, i < frame_budget ? c->region_ + (static_cast<size_t>(i) << page_shift) : nullptr);
  }
  page_source_set_services(c);
  return c;
}

void PageCache::make_free_frame(uint32_t i, uint8_t* buffer) {
  CacheFrame* f = new (&frames_[i]) CacheFrame();
  f->page.store(i, std::memory_order_relaxed);
  f->database = FRAME_NO_DATABASE;
  f->flags = FRAME_IN_RING_A | FRAME_NOT_VALID;
  f->age_class = 128;
  f->age_divisor = 128;
  link_first(bucket_of(i), f);
  if (buffer != nullptr) {
    f->data = buffer;
    f->use_stamp = use_ring_.append(f);
    ring_a_.append(f);
  } else {
    f->flags = FRAME_NOT_VALID;
    ring_b_.append(f);
  }
}

void PageCache::destroy(PageCache* cache) {
  if (cache == nullptr) return;
  // No write-ahead step of this cache runs or follows once it is gone.
  cache_io_write_ahead_forget(cache);
  if (page_source_services() == cache) page_source_set_services(nullptr);
  cache->~PageCache();
  mem_free(cache);
}

PageCache::~PageCache() {
  if (sizing_ != nullptr) {
    cache_sizing_release(this, sizing_);  // the reserved buffer and frame regions
  } else {
    ::munmap(region_, region_bytes_);
  }
  if (windowed_) windows_release();
  for (PageRing* r : {&ring_a_, &ring_b_, &use_ring_}) ::munmap(r->entries, ring_bytes(r));
  mem_free(frames_memory_);
  ::munmap(buckets_memory_, buckets_bytes_);
  mem_free(used_groups_);
}

// ---- lookup helpers ----

bool PageCache::bucket_holds(CacheBucket* bucket, CacheFrame* frame) const {
  for (CacheFrame* f = bucket->first; f != nullptr; f = f->next) {
    if (f == frame) return true;
  }
  return false;
}

// Locks the bucket that holds `frame`; nullptr when the frame is in no chain (a spare).
CacheBucket* PageCache::lock_frame_bucket(CacheFrame* frame) {
  for (;;) {
    uint32_t page = frame->page.load(std::memory_order_relaxed);
    CacheBucket* b = bucket_of(page);
    lock_acquire(&b->lock);
    if (frame->page.load(std::memory_order_relaxed) == page && bucket_holds(b, frame)) return b;
    bool moved = frame->page.load(std::memory_order_relaxed) != page;
    lock_release(&b->lock);
    if (!moved) return nullptr;
  }
}

void PageCache::unlink_from_bucket(CacheBucket* bucket, CacheFrame* frame) {
  for (CacheFrame** p = &bucket->first; *p != nullptr; p = &(*p)->next) {
    if (*p == frame) {
      *p = frame->next;
      frame->next = nullptr;
      return;
    }
  }
}

uint8_t PageCache::frame_age(uint32_t stamp) const {
  uint32_t h = use_ring_.head.load(std::memory_order_relaxed);
  uint32_t t = use_ring_.tail.load(std::memory_order_relaxed);
  uint32_t span = h - t;
  uint32_t off = stamp - t;
  if (stamp == 0 || off >= span) return 128;
  if (span < (1u << 24)) return static_cast<uint8_t>((off * 128) / span);  // 32-bit divide
  return static_cast<uint8_t>((static_cast<uint64_t>(off) * 128) / span);
}

bool PageCache::frame_age_is(uint32_t stamp, uint8_t age) const {
  uint32_t h = use_ring_.head.load(std::memory_order_relaxed);
  uint32_t t = use_ring_.tail.load(std::memory_order_relaxed);
  uint32_t span = h - t;
  uint32_t off = stamp - t;
  if (stamp == 0 || off >= span) return age == 128;
  if (age >= 128) return false;
  // floor(off * 128 / span) == age: age * span <= off * 128 < (age + 1) * span.
  const uint64_t scaled = static_cast<uint64_t>(off) * 128;
  const uint64_t low = static_cast<uint64_t>(age) * span;
  return scaled >= low && scaled - low < span;
}

// ---- table page counts ----

void PageCache::uncount_entry(CacheFrame* f) {
  f->counted->count.fetch_sub(1, std::memory_order_relaxed);
  f->counted = nullptr;
}

void PageCache::frame_count_owner(CacheFrame* f) {
  TablePageCountEntry* now = nullptr;
  if (!(f->flags & FRAME_NOT_VALID)) {
    // Large-memory mode: a page kept without a window is cached as it was counted.
    if (f->data == nullptr) return;
    const uint32_t page = f->page.load(std::memory_order_relaxed);
    // Temporary pages belong to no counted table: no owner to ask for.
    TablePageCounts* counts = page < FIRST_TEMPORARY_PAGE ? table_page_counts(f->database) : nullptr;
    if (counts != nullptr) {
      if (StorageProvider* provider = prov_of_database(f->database)) {
        ProviderPageOwner owner{-1, 0, 0};
        provider->ops->page_owner_info(f->data, &owner);
        if (owner.table_id >= int32_t{TABPAGES_FIRST_ID}) {
          const uint32_t key = static_cast<uint32_t>(owner.table_id) & (TABPAGES_KEYS - 1);
          // Mostly the table it was counted for: no lookup.
          now = f->counted != nullptr && f->counted->key == key && tabpages_owns(counts, f->counted)
                    ? f->counted
                    : tabpages_entry(counts, static_cast<uint32_t>(owner.table_id));
        }
      }
    }
  }
  if (now == f->counted) return;
  if (f->counted != nullptr) f->counted->count.fetch_sub(1, std::memory_order_relaxed);
  if (now != nullptr) now->count.fetch_add(1, std::memory_order_relaxed);
  f->counted = now;
}

void PageCache::set_table_page_counts(uint8_t database, TablePageCounts* counts) {
  if (database >= FRAME_NO_DATABASE) return;
  TablePageCounts* old = page_counts_[database].exchange(counts, std::memory_order_acq_rel);
  if (old == nullptr || old == counts) return;
  // No frame may keep an entry of counts about to be freed, whatever it holds now.
  const uint32_t frames = frame_count_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < frames; ++i) {
    CacheFrame* f = &frames_[i];
    CacheBucket* b = lock_frame_bucket(f);
    if (b == nullptr) {
      // A spare of a task: it holds no page, so nothing counts it.
      continue;
    }
    if (tabpages_owns(old, f->counted)) uncount_entry(f);
    lock_release(&b->lock);
  }
}

// ---- pins ----

namespace {

// Tests: runs on the way to a pin wait, between the look at the pins and the close.
std::atomic<void (*)(CacheFrame*)> g_pin_wait_hook{nullptr};

}  // namespace

void test_cache_set_pin_wait_hook(void (*hook)(CacheFrame* frame)) {
  g_pin_wait_hook.store(hook, std::memory_order_release);
}

int cache_frame_try_pin(CacheFrame* f, PageCache* cache, CacheBucket* bucket, int mode, TaskContext* task) {
  // A write pin closes the frame to lock-free read pins in the same step as it finds it
  // unpinned; a read pin may meet lock-free ones coming and going.
  if (mode == PIN_WRITE ? f->pin_count.close_if_unpinned() : f->pin_count == 0) {
    ++f->pin_count;
    f->owner = mode == PIN_WRITE ? task : nullptr;
    if (mode == PIN_WRITE) cache_frame_write_granted(f);
    f->flags &= static_cast<uint8_t>(~(FRAME_IN_RING_A | FRAME_REUSABLE));
    // Large-memory mode: a page kept without a window gets one before it is used (the
    // caller waits for the frame's transfers, frame_wait_io, which maps it).
    if (__builtin_expect(f->data == nullptr, 0) && f->io_state == 0 && cache->frame_holds_memory(f)) {
      f->io_state = FRAME_IO_WINDOW;
    }
    return 1;
  }
  if ((f->owner == nullptr && mode == PIN_READ) || f->owner == task) {
    // The owner may have changed the bytes under its first pin, and may change them under
    // this one: neither the mark nor the grant's note of it holds any longer.
    if (mode == PIN_WRITE) f->content_version.fetch_and(~3u, std::memory_order_acq_rel);
    ++f->pin_count;
    f->flags &= static_cast<uint8_t>(~FRAME_REUSABLE);
    if (__builtin_expect(f->data == nullptr, 0) && f->io_state == 0 && cache->frame_holds_memory(f)) {
      f->io_state = FRAME_IO_WINDOW;
    }
    return 1;
  }
  // The last unpin must take the lock to wake this waiter. Once the frame is closed every
  // unpin takes it; but a lock-free read pin may have ended the last pin between the look
  // above and the close, without the lock and without waking anybody: then the frame is
  // free now and nobody would wake this waiter. The caller looks again instead.
  if (void (*hook)(CacheFrame*) = g_pin_wait_hook.load(std::memory_order_acquire)) hook(f);
  f->pin_count.close_shared();
  if (static_cast<uint16_t>(f->pin_count) == 0) return 0;
  cond_wait(&f->pin_waiters, &bucket->lock);
  return 0;
}

void cache_frame_vouch_checked(CacheFrame* f) {
  // Only the owner calls it under its pin: nobody else changes `owner` meanwhile. Under a
  // second pin of its own the owner may still change the bytes through the first one.
  if ((f->content_version.load(std::memory_order_relaxed) & 4u) == 0 || f->owner != thr_current_task() ||
      static_cast<uint16_t>(f->pin_count) != 1)
    return;
  uint32_t v = f->content_version.load(std::memory_order_relaxed);
  while ((v & 1u) == 0 &&
         !f->content_version.compare_exchange_weak(v, v | 1u, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void PageCache::frame_requeue(CacheFrame* f) {
  if (!frame_idle(f)) return;
  if (f->flags & FRAME_REUSABLE) {
    f->flags &= static_cast<uint8_t>(~FRAME_REUSABLE);
    if (frame_holds_memory(f)) {
      f->flags |= FRAME_IN_RING_A;
      ring_a_.append(f);
    } else {
      ring_b_.append(f);
    }
  }
  if (f->use_stamp == 0 && frame_holds_memory(f)) {
    f->age_changes = 0;
    f->age_divisor = 128;
    f->age_class = 128;
    f->use_stamp = use_ring_.append(f);
  }
}

void PageCache::frame_unpin_locked(CacheFrame* f) {
  if (f->pin_count.drop_locked() != 0) return;
  if (f->owner != nullptr) {
    cache_frame_write_ended(f);
    // The owner may have made the page another table's (a new page, a page taken over).
    frame_count_owner(f);
  }
  f->owner = nullptr;
  cond_broadcast_if_waiting(&f->pin_waiters);
  uint8_t age = frame_age(f->use_stamp);
  if (age != f->age_class) {
    if (f->age_changes < 128) ++f->age_changes;
    f->age_class = age;
  }
  frame_requeue(f);
}

void PageCache::frame_wait_io(CacheFrame* f, CacheBucket* bucket) {
  for (;;) {
    if (f->io_state == 0) {
      // Large-memory mode: a pinned page whose window went while a transfer was under way
      // (the emulation's write-back) gets one now.
      if (__builtin_expect(windowed_, 0) && f->data == nullptr && f->pin_count != 0 && frame_holds_memory(f)) {
        f->io_state = FRAME_IO_WINDOW;
        continue;
      }
      return;
    }
    if (__builtin_expect(f->io_state == FRAME_IO_WINDOW, 0)) {
      frame_window_fill(f, bucket);
      continue;
    }
    cond_wait(&f->io_waiters, &bucket->lock);
  }
}

void PageCache::ensure_spare(TaskContext* task) {
  if (__builtin_expect(task->cache_spare_frame == nullptr, 0)) task->cache_spare_frame = take_free_frame(nullptr);
}

void PageCache::ensure_spare() { ensure_spare(current_task()); }

void PageCache::release_spare(TaskContext* task) {
  CacheFrame* f = static_cast<CacheFrame*>(task->cache_spare_frame);
  if (f == nullptr) return;
  task->cache_spare_frame = nullptr;
  // A spare holds no page: it goes back into the bucket of its frame index.
  uint32_t index = static_cast<uint32_t>(f - frames_);
  CacheBucket* b = bucket_of(index);
  lock_acquire(&b->lock);
  f->database = FRAME_NO_DATABASE;
  f->page.store(index, std::memory_order_relaxed);
  link_first(b, f);
  ring_b_.append(f);
  lock_release(&b->lock);
}

CacheFrame* PageCache::bucket_find_to_front(CacheBucket* b, uint8_t database, uint32_t page) {
  CacheFrame* prev = nullptr;
  CacheFrame* f = b->first;
  while (f != nullptr && !(f->database == database && f->page.load(std::memory_order_relaxed) == page)) {
    prev = f;
    f = f->next;
  }
  if (f != nullptr && prev != nullptr) {
    prev->next = f->next;
    f->next = b->first;
    b->first = f;
  }
  return f;
}

// Finds and pins (database, page), or makes the task's spare its frame. Returns with the
// bucket lock held.
CacheFrame* PageCache::fix_frame(uint8_t database, uint32_t page, int mode, CacheBucket** bucket_out) {
  ThreadRecord* me = thr_current();
  TaskContext* task = me->task();
  ensure_spare(task);
  CacheBucket* b = bucket_of(page);
  *bucket_out = b;
  lock_acquire_node(&b->lock, me);
  for (;;) {
    CacheFrame* f = bucket_find_to_front(b, database, page);
    if (f != nullptr) {
      if (!cache_frame_try_pin(f, this, b, mode, task)) continue;
      if (f->io_state != 0) frame_wait_io(f, b);
      return f;
    }
    // Not cached: the spare becomes the page's frame.
    f = static_cast<CacheFrame*>(task->cache_spare_frame);
    task->cache_spare_frame = nullptr;
    frame_uncount(f);
    f->database = database;
    f->page.store(page, std::memory_order_relaxed);
    f->file_page = page;
    f->file = nullptr;
    f->handles = nullptr;
    f->age_changes = 0;
    f->age_divisor = static_cast<uint8_t>(std::min<uint32_t>(frame_age(f->use_stamp) + 1u, 128u));
    f->age_class = 128;
    f->use_stamp = 0;
    f->pin_count = 1;
    f->flags = static_cast<uint8_t>((f->flags | FRAME_NOT_VALID) & ~(FRAME_IN_RING_A | FRAME_REUSABLE));
    cache_frame_bytes_change(f);
    if (mode == PIN_READ) {
      f->io_state = FRAME_IO_READING;
      f->owner = nullptr;
    } else {
      f->owner = task;
      cache_frame_write_granted(f);
    }
    link_first(b, f);
    if (f->data == nullptr) {
      lock_release(&b->lock);
      uint8_t* buffer = frame_buffer(f);
      ensure_spare(task);
      lock_acquire(&b->lock);
      frame_set_buffer(f, buffer);
      std::memcpy(f->data, &page, sizeof page);
    }
    return f;
  }
}

bool PageCache::read_frame(CacheFrame* f, CacheBucket* b) {
  // Bucket lock held: the read bit keeps others waiting while the lock is released.
  f->flags &= static_cast<uint8_t>(~FRAME_NOT_VALID);
  cache_frame_bytes_change(f);
  f->io_state |= FRAME_IO_READING;
  uint32_t page = f->page.load(std::memory_order_relaxed);
  if (f->data == nullptr) {
    lock_release(&b->lock);
    uint8_t* buffer = frame_buffer(f);
    lock_acquire(&b->lock);
    frame_set_buffer(f, buffer);
  }
  DatabaseFile* file = db_file_of_page(f->database, page);
  if (file == nullptr || page - file->page_base >= file->page_limit.load(std::memory_order_acquire)) {
    lock_release(&b->lock);
    fatal_system_error(file != nullptr ? file->name : nullptr, ERR_FATAL_PAGE_READ);
  }
  f->file = file;
  f->file_page = page;
  lock_release(&b->lock);
  // Through the file's page transform; a failed transfer stops the server there. Damaged
  // bytes (counts that fail the page check) leave the frame not valid: the next fix reads
  // the page again.
  const bool sound = file->read_page(page - file->page_base, f->data);
  lock_acquire(&b->lock);
  if (!sound) f->flags |= FRAME_NOT_VALID;
  frame_count_owner(f);
  f->io_state &= static_cast<uint16_t>(~FRAME_IO_READING);
  if (f->io_state == 0) {
    cond_broadcast_if_waiting(&f->io_waiters);
    frame_requeue(f);
  }
  return sound;
}

void PageCache::frame_open_shared_locked(CacheFrame* f, CacheBucket* b) {
  // A pin waiter must be woken by the last unpin, which then has to take the lock.
  if (f->owner != nullptr || f->io_state != 0 || f->data == nullptr || f->use_stamp == 0 ||
      !f->pin_waiters.cond_is_empty() || (f->flags & (FRAME_NOT_VALID | FRAME_REUSABLE | FRAME_IN_RING_A))) {
    return;
  }
  uint32_t page = f->page.load(std::memory_order_relaxed);
  std::atomic<CacheFrame*>& hint = b->shared[(page >> bucket_shift_) % BUCKET_SHARED_HINTS];
  if (hint.load(std::memory_order_relaxed) != f) hint.store(f, std::memory_order_release);
  if (!f->pin_count.is_open()) f->pin_count.open_shared_locked();
}

CacheFrame* PageCache::fix_read_shared(uint8_t database, uint32_t page) {
  CacheBucket* b = bucket_of(page);
  return pin_shared_if_holds(b->shared[(page >> bucket_shift_) % BUCKET_SHARED_HINTS].load(std::memory_order_acquire),
                             database, page);
}

CacheFrame* PageCache::pin_shared_if_holds(CacheFrame* f, uint8_t database, uint32_t page) {
  if (f == nullptr || f->page.load(std::memory_order_relaxed) != page || !f->pin_count.try_add_shared()) return nullptr;
  // The hint may have named the frame while it held another page: now that it is pinned
  // its identity cannot change, so this check is final.
  if (f->database != database || f->page.load(std::memory_order_relaxed) != page) {
    unfix(f);
    return nullptr;
  }
  return f;
}

bool PageCache::fix_complete(CacheFrame* f, CacheBucket* b, bool check) {
  TaskContext* task = current_task();
  ctr_add(task->database, task->connection, CTR_CACHE_REQUESTS, 1);
  bool sound = true;
  if (f->flags & FRAME_NOT_VALID) {
    ctr_add_server_striped(CTR_SERVER_CACHE_REQUESTS, 1);
    sound = read_frame(f, b);
  } else {
    ctr_add(task->database, task->connection, CTR_CACHE_HITS, 1);
    ctr_add_server_striped_pair(CTR_SERVER_CACHE_REQUESTS, CTR_SERVER_CACHE_HITS);
  }
  if (sound) frame_open_shared_locked(f, b);
  lock_release(&b->lock);
  if (!sound) {
    if (!check) return false;
    // A plain fix has no way to refuse the page: its reader trusts the counts.
    const uint32_t number = page_type(f->data) == PAGE_TYPE_ROW ? CHECK_PAGE_ROW_COUNTS : CHECK_PAGE_FREE_LIST_COUNTS;
    unfix(f);
    fatal_internal_error(number);
  }
  if (check) fix_check(task, f);
  return true;
}

void PageCache::fix_check(TaskContext* task, CacheFrame* f) {
  uint32_t page = f->page.load(std::memory_order_relaxed);
  if (f->file != nullptr) {
    int check = f->file->check_page(f->data, page);
    if (check == 2) ctr_add(task->database, task->connection, CTR_PAGE_CHECK_RESULT_2, 1);
    if (check == 3) ctr_add(task->database, task->connection, CTR_PAGE_CHECK_RESULT_3, 1);
  }
  uint32_t first;
  std::memcpy(&first, f->data, sizeof first);
  if (__builtin_expect(first != page, 0)) cache_wrong_page_stop(f, page);
}

// ---- changes ----

void PageCache::frame_before_update(CacheFrame* f) {
  // The caller holds the write pin, so only it may set the flag; the bucket lock orders
  // the flag word against the victim search and the flush.
  if (f->flags & FRAME_CHANGED) return;
  uint32_t page = f->page.load(std::memory_order_relaxed);
  if (f->file == nullptr) f->file = db_file_of_page(f->database, page);
  if (f->file != nullptr) f->file->before_update(f);
  CacheBucket* b = bucket_of(page);
  lock_acquire(&b->lock);
  if (!(f->flags & FRAME_CHANGED)) {
    f->flags |= FRAME_CHANGED;
    if (page < FIRST_TEMPORARY_PAGE) {
      if (f->file != nullptr) f->file->changed_pages.fetch_add(1, std::memory_order_relaxed);
      db_changed_[f->database].fetch_add(1, std::memory_order_relaxed);
      ahead_look_back(f->use_stamp);
    }
  }
  lock_release(&b->lock);
}

void PageCache::drop_changes_locked(CacheFrame* f) {
  if (!(f->flags & FRAME_CHANGED)) return;
  f->flags &= static_cast<uint8_t>(~(FRAME_WRITE_ORDERED | FRAME_CHANGED | FRAME_LOG_ORDERED));
  f->log_position = 0;
  if (f->page.load(std::memory_order_relaxed) < FIRST_TEMPORARY_PAGE) {
    if (f->file != nullptr) f->file->changed_pages.fetch_sub(1, std::memory_order_relaxed);
    db_changed_[f->database].fetch_sub(1, std::memory_order_relaxed);
  }
}

void PageCache::write_complete(CacheFrame* f) {
  CacheBucket* b = bucket_of(f->page.load(std::memory_order_relaxed));
  lock_acquire(&b->lock);
  f->io_state &= static_cast<uint16_t>(~(FRAME_IO_WRITING | FRAME_IO_ISSUED));
  drop_changes_locked(f);  // the write made the page clean
  if (f->io_state == 0) {
    cond_broadcast_if_waiting(&f->io_waiters);
    frame_requeue(f);
  }
  lock_release(&b->lock);
}

void PageCache::write_not_started(CacheFrame* f) {
  CacheBucket* b = bucket_of(f->page.load(std::memory_order_relaxed));
  lock_acquire(&b->lock);
  f->io_state &= static_cast<uint16_t>(~FRAME_IO_WRITING);  // still changed: nothing was written
  if (f->io_state == 0) cond_broadcast_if_waiting(&f->io_waiters);
  lock_release(&b->lock);
}

// ---- replacement ----

uint8_t* PageCache::find_victim() {
  uint32_t ahead_waits = 0;
  for (;;) {
    // 0. Buffers a growth committed.
    if (spare_buffers_.load(std::memory_order_relaxed) != 0) {
      if (uint8_t* buffer = take_spare_buffer()) return buffer;
    }
    // 1. Ring A: clean idle frames marked reusable.
    while (uint32_t s = ring_a_.take()) {
      CacheFrame* f = ring_a_.entry(s);
      if (f == nullptr) continue;
      CacheBucket* b = lock_frame_bucket(f);
      if (b == nullptr) continue;
      if ((f->flags & FRAME_IN_RING_A) && f->io_state == 0 && frame_holds_memory(f) && !(f->flags & FRAME_CHANGED) &&
          f->pin_count.close_if_unpinned()) {
        uint8_t* buffer = f->data;
        int32_t physical = buffer == nullptr ? frame_physical_[f - frames_] : -1;
        frame_set_buffer(f, nullptr);
        f->flags = static_cast<uint8_t>((f->flags & ~FRAME_IN_RING_A) | FRAME_NOT_VALID);
        frame_uncount(f);
        ring_b_.append(f);
        lock_release(&b->lock);
        if (physical >= 0) {
          // Large-memory mode: the victim's page had no window; it gets one.
          buffer = window_take();
          window_map(buffer, physical);
        } else if (buffer_retiring(buffer) && retire_buffer(buffer)) {
          continue;  // a shrink's
        }
        victim_taken();
        return buffer;
      }
      lock_release(&b->lock);
    }
    // Ring A is empty while writes of reusable pages are under way (mostly the write-ahead
    // writer's): each brings a clean buffer to ring A as it ends. Wait for one rather than
    // write changed pages here; other searches may take those buffers first, so a bounded
    // number of times.
    if (ahead_waits < AHEAD_WAITS && ring_a_writes_.load(std::memory_order_acquire) > 0) {
      ++ahead_waits;
      if (thr_wait_request_or_work() != 0) continue;
    }
    // 2. The use ring, with second chances by reuse score.
    uint32_t threshold = 0, chances = 0, writes = 0;
    bool look_again = false;
    while (uint32_t s = use_ring_.take()) {
      CacheFrame* f = use_ring_.entry(s);
      if (f == nullptr) continue;
      CacheBucket* b = lock_frame_bucket(f);
      if (b == nullptr) continue;
      if (f->use_stamp != s) {
        lock_release(&b->lock);
        continue;
      }
      // Out of the use ring, the frame's last unpin has to put it back: under the lock.
      f->pin_count.close_shared();
      f->use_stamp = 0;
      if (f->pin_count != 0 || f->io_state != 0 || !frame_holds_memory(f)) {
        lock_release(&b->lock);
        continue;
      }
      uint32_t score = f->age_changes;
      if (f->age_divisor < 128 && f->age_divisor != 0) score = score * 128 / f->age_divisor;
      if (score / 2 > threshold) {
        f->use_stamp = use_ring_.append(f);
        lock_release(&b->lock);
        if (threshold <= 10) {
          if (++chances > 5) {
            chances = 0;
            ++threshold;
          }
        } else if (threshold < 255) {
          ++threshold;
        }
        continue;
      }
      if (!f->pin_count.close_if_unpinned()) {
        lock_release(&b->lock);
        continue;
      }
      if (f->flags & FRAME_CHANGED) {
        // Never reuse a changed page before its write: write it and search on.
        f->flags |= FRAME_REUSABLE;
        f->io_state |= FRAME_IO_WRITING;
        lock_release(&b->lock);
        // Through a request, so the write keeps the log's and the followers' order. The
        // write-ahead writer should have met it first: it looks further ahead now.
        victim_writes_.fetch_add(1, std::memory_order_relaxed);
        cache_io_write_ahead(this);
        start_ring_a_write(f);
        if (++writes == 1) writing_searches_.fetch_add(1, std::memory_order_relaxed);
        if (writes % VICTIM_WRITE_PAUSE == 0) thr_wait_request_or_work();
        thr_yield();
        // Writes that ended meanwhile (this search's own among them) put clean buffers in
        // ring A: take one of those rather than write more.
        if (ring_a_.count() != 0) {
          look_again = true;
          break;
        }
        continue;
      }
      uint8_t* buffer = f->data;
      int32_t physical = buffer == nullptr ? frame_physical_[f - frames_] : -1;
      frame_set_buffer(f, nullptr);
      f->flags = static_cast<uint8_t>((f->flags & ~FRAME_IN_RING_A) | FRAME_NOT_VALID);
      frame_uncount(f);
      ring_b_.append(f);
      lock_release(&b->lock);
      ctr_add_server(CTR_CLEAN_PAGES_TAKEN, 1);
      if (physical >= 0) {
        buffer = window_take();
        window_map(buffer, physical);
      } else if (buffer_retiring(buffer) && retire_buffer(buffer)) {
        continue;  // a shrink's
      }
      victim_taken();
      return buffer;
    }
    if (look_again) continue;
    // 3. Both rings exhausted. Buffers under an outstanding transfer come back with its
    // completion (a read's frame enters the use ring, a written one ring A): wait for one
    // and search again before the cache is declared exhausted.
    if (thr_wait_request_or_work() != 0) continue;
    sweep_or_grow(SWEEP_BUFFER);
  }
}

CacheFrame* PageCache::take_free_frame(uint8_t* buffer) {
  for (;;) {
    while (uint32_t s = ring_b_.take()) {
      CacheFrame* f = ring_b_.entry(s);
      if (f == nullptr) continue;
      CacheBucket* b = lock_frame_bucket(f);
      if (b == nullptr) continue;
      if (frame_holds_memory(f) || f->handles != nullptr || f->io_state != 0 || (f->flags & FRAME_CHANGED) ||
          !f->pin_count.close_if_unpinned()) {
        lock_release(&b->lock);
        continue;
      }
      if (buffer == nullptr) {
        unlink_from_bucket(b, f);
        f->database = FRAME_NO_DATABASE;
        f->file = nullptr;
        f->flags = static_cast<uint8_t>((f->flags & ~FRAME_IN_RING_A) | FRAME_NOT_VALID);
        frame_uncount(f);
        lock_release(&b->lock);
        return f;
      }
      f->data = buffer;
      uint32_t page = f->page.load(std::memory_order_relaxed);
      std::memcpy(buffer, &page, sizeof page);
      f->flags |= FRAME_NOT_VALID | FRAME_IN_RING_A;
      frame_uncount(f);
      if (f->use_stamp == 0) f->use_stamp = use_ring_.append(f);
      ring_a_.append(f);
      lock_release(&b->lock);
      return f;
    }
    if (thr_wait_request_or_work() != 0) continue;
    sweep_or_grow(SWEEP_NO_BUFFER);
  }
}

bool PageCache::clock_sweep(int kind, uint32_t count) {
  bool met = false;
  for (uint32_t i = 0; i < count; ++i) {
    CacheFrame* f = &frames_[clock_hand_.fetch_add(1, std::memory_order_relaxed) % frame_count_.load(std::memory_order_acquire)];
    CacheBucket* b = lock_frame_bucket(f);
    if (b == nullptr) continue;
    if (frame_idle(f)) {
      if (!frame_holds_memory(f)) {
        ring_b_.append(f);
        if (kind == SWEEP_ANY || kind == SWEEP_NO_BUFFER) met = true;
      } else {
        uint32_t h = use_ring_.head.load(std::memory_order_relaxed);
        uint32_t t = use_ring_.tail.load(std::memory_order_relaxed);
        if (f->use_stamp == 0 || f->use_stamp - t >= h - t || use_ring_.entry(f->use_stamp) != f) {
          f->use_stamp = use_ring_.append(f);
        }
        if (f->flags & FRAME_IN_RING_A) ring_a_.append(f);
        if (kind == SWEEP_ANY || kind == SWEEP_BUFFER) met = true;
      }
    }
    lock_release(&b->lock);
  }
  return met;
}

void PageCache::sweep_or_grow(int kind) {
  lock_acquire(&search_lock_);
  bool met = clock_sweep(kind, SWEEP_FIRST) || clock_sweep(kind, frame_count_.load(std::memory_order_acquire));
  // Nothing met: a sized cache grows by a step within its maximum (its new buffers and
  // frames are then there for the search); otherwise a cache whose every frame is pinned
  // ends the task rather than waiting for ever.
  if (!met && sizing_ != nullptr) met = grow_on_demand();
  lock_release(&search_lock_);
  if (!met) fatal_system_error(nullptr, ERR_FATAL_CACHE_EXHAUSTED);
}

// ---- buffers for heaps ----

void* PageCache::take_buffer(int32_t* physical_index) {
  *physical_index = -1;
  void* p = find_victim();
  lent_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void PageCache::return_buffer(void* buffer, int32_t) {
  lent_.fetch_sub(1, std::memory_order_relaxed);
  if (buffer_retiring(static_cast<uint8_t*>(buffer)) && retire_buffer(static_cast<uint8_t*>(buffer))) return;
  take_free_frame(static_cast<uint8_t*>(buffer));
}

// ---- fix operations ----

CacheFrame* PageCache::fix_for_read(uint8_t database, uint32_t page) {
  if (CacheFrame* f = fix_read_shared(database, page)) {
    TaskContext* task = current_task();
    if (task->database != nullptr || task->connection != nullptr) {
      ctr_add(task->database, task->connection, CTR_CACHE_REQUESTS, 1);
      ctr_add(task->database, task->connection, CTR_CACHE_HITS, 1);
    }
    ctr_add_server_striped_pair(CTR_SERVER_CACHE_REQUESTS, CTR_SERVER_CACHE_HITS);
    fix_check(task, f);
    return f;
  }
  CacheBucket* b;
  CacheFrame* f = fix_frame(database, page, PIN_READ, &b);
  fix_complete(f, b);
  return f;
}

bool PageCache::page_inside_file(uint8_t database, uint32_t page) const {
  DatabaseFile* file = db_file_of_page(database, page);
  return file != nullptr && page - file->page_base < file->page_limit.load(std::memory_order_acquire);
}

void PageCache::count_shared_hit(TaskContext* task) {
  if (task->database != nullptr || task->connection != nullptr) {
    ctr_add(task->database, task->connection, CTR_CACHE_REQUESTS, 1);
    ctr_add(task->database, task->connection, CTR_CACHE_HITS, 1);
  }
  ctr_add_server_striped_pair(CTR_SERVER_CACHE_REQUESTS, CTR_SERVER_CACHE_HITS);
}

CacheFrame* PageCache::fix_for_read_linked_hinted(uint8_t database, uint32_t page, const CacheFrame* hint) {
  // Frames stay where they are for the cache's life; a hint outside them (another cache's)
  // is never read.
  const uint32_t frames = frame_count();
  if (hint == nullptr || hint < frames_ || hint >= frames_ + frames || (page & DBF_INDEX_MASK) == 0 ||
      !page_inside_file(database, page)) {
    return fix_for_read_linked(database, page);
  }
  CacheFrame* f = pin_shared_if_holds(const_cast<CacheFrame*>(hint), database, page);
  if (f == nullptr) return fix_for_read_linked(database, page);
  count_shared_hit(current_task());
  return keep_if_page_sound(this, f, page);
}

CacheFrame* PageCache::fix_for_read_linked(uint8_t database, uint32_t page) {
  // A file's header page (index 0) is never the target of a link.
  if ((page & DBF_INDEX_MASK) == 0 || !page_inside_file(database, page)) return nullptr;
  CacheFrame* f = fix_read_shared(database, page);
  if (f != nullptr) {
    count_shared_hit(current_task());
  } else {
    CacheBucket* b;
    f = fix_frame(database, page, PIN_READ, &b);
    if (!fix_complete(f, b, false)) {
      unfix(f);  // damaged bytes: refused like a wrong page
      return nullptr;
    }
  }
  return keep_if_page_sound(this, f, page);
}

CacheFrame* PageCache::fix_for_write_linked(uint8_t database, uint32_t page) {
  if ((page & DBF_INDEX_MASK) == 0 || !page_inside_file(database, page)) return nullptr;
  CacheBucket* b;
  CacheFrame* f = fix_frame(database, page, PIN_WRITE, &b);
  if (!fix_complete(f, b, false)) {
    unfix(f);  // damaged bytes: refused like a wrong page
    return nullptr;
  }
  return keep_if_page_sound(this, f, page);
}

CacheFrame* PageCache::fix_for_write(uint8_t database, uint32_t page) {
  CacheBucket* b;
  CacheFrame* f = fix_frame(database, page, PIN_WRITE, &b);
  fix_complete(f, b);
  return f;
}

CacheFrame* PageCache::fix_for_update(uint8_t database, uint32_t page) {
  CacheFrame* f = fix_for_write(database, page);
  frame_before_update(f);
  return f;
}

CacheFrame* PageCache::fix_no_read(uint8_t database, uint32_t page) {
  CacheBucket* b;
  CacheFrame* f = fix_frame(database, page, PIN_WRITE, &b);
  if (f->data == nullptr) {
    lock_release(&b->lock);
    uint8_t* buffer = frame_buffer(f);
    lock_acquire(&b->lock);
    frame_set_buffer(f, buffer);
    std::memcpy(buffer, &page, sizeof page);
  }
  if (f->file == nullptr) f->file = db_file_of_page(database, page);
  // The caller writes the whole page: whatever was on disk is not wanted, and a later fix
  // must not read it back over the new content.
  f->flags &= static_cast<uint8_t>(~FRAME_NOT_VALID);
  cache_frame_bytes_change(f);
  lock_release(&b->lock);
  return f;
}

void PageCache::mark_for_update(CacheFrame* f) { frame_before_update(f); }

void PageCache::unfix(CacheFrame* f) {
  // Unpinned without the lock when the unpin under the lock would change nothing but the
  // count: another pin remains, or the frame sits in the use ring and its age class stays.
  bool may_end = false;
  if (f->pin_count.is_last_pin_open()) {
    uint32_t stamp = f->use_stamp.load(std::memory_order_relaxed);
    may_end = stamp != 0 && frame_age_is(stamp, f->age_class.load(std::memory_order_relaxed));
  }
  if (f->pin_count.try_drop_shared(may_end)) return;
  // A pinned frame keeps its identity, so its bucket is found without a chain walk.
  CacheBucket* b = bucket_of(f->page.load(std::memory_order_relaxed));
  lock_acquire(&b->lock);
  frame_unpin_locked(f);
  // A page just changed is usually read next (the next insertion into the same leaf, a
  // descent through the same inner page): reopened now, those reads take no lock.
  if (f->pin_count == 0) frame_open_shared_locked(f, b);
  lock_release(&b->lock);
}

void PageCache::mark_reusable(CacheFrame* f) {
  CacheBucket* b = lock_frame_bucket(f);
  if (b == nullptr) return;
  // Lock-free read pins would not clear the mark again as pins under the lock do.
  f->pin_count.close_shared();
  f->flags |= FRAME_REUSABLE;
  lock_release(&b->lock);
}

void PageCache::unfix_discard(CacheFrame* f) {
  CacheBucket* b = lock_frame_bucket(f);
  drop_changes_locked(f);
  f->flags |= FRAME_REUSABLE;
  frame_unpin_locked(f);
  lock_release(&b->lock);
}

void PageCache::unfix_and_write_keep(CacheFrame* f, CacheFrame* follower) {
  CacheBucket* b = lock_frame_bucket(f);
  bool write = (f->flags & FRAME_CHANGED) && !(f->io_state & FRAME_IO_WRITING);
  if (write) {
    // Further read pins wait for the write, as they do under the lock.
    f->pin_count.close_shared();
    f->io_state |= FRAME_IO_WRITING;
  }
  frame_unpin_locked(f);
  // Pins still held (the caller's own further fix, or readers) see the buffer while it is
  // written: the write is waited for here, so nobody changes the page under the transfer.
  bool still_pinned = f->pin_count != 0;
  lock_release(&b->lock);
  if (!write) return;
  cache_write_frame(f, follower);
  if (still_pinned) wait_io(f);
}

void PageCache::unfix_and_write(CacheFrame* f, CacheFrame* follower) {
  mark_reusable(f);
  unfix_and_write_keep(f, follower);
}

void PageCache::drop_page(uint8_t database, uint32_t page) {
  CacheBucket* b = bucket_of(page);
  TaskContext* task = current_task();
  lock_acquire(&b->lock);
  for (;;) {
    CacheFrame* f = b->first;
    while (f != nullptr && !(f->database == database && f->page.load(std::memory_order_relaxed) == page)) f = f->next;
    if (f == nullptr) break;
    if (!cache_frame_try_pin(f, this, b, PIN_WRITE, task)) continue;
    frame_wait_io(f, b);
    drop_changes_locked(f);
    // The frame's bytes are no longer the page's: the dropped changes are gone, and the
    // caller may have put other bytes on disk beneath it. The next fix reads the page.
    f->flags |= FRAME_REUSABLE | FRAME_NOT_VALID;
    frame_uncount(f);
    frame_unpin_locked(f);
    break;
  }
  lock_release(&b->lock);
}

CacheFrame* PageCache::upgrade_fix_frame(CacheFrame* f, bool* in_place) {
  if (in_place != nullptr) *in_place = true;
  TaskContext* task = current_task();
  CacheBucket* b = lock_frame_bucket(f);
  if (f->owner != task) {
    // From here on the count changes only under the lock, so "the only pin" stays true.
    f->pin_count.close_shared();
    if (f->pin_count == 1) {
      f->owner = task;
      cache_frame_write_granted(f);
      // A write of the page may still be reading the buffer (unfix_and_write by another
      // reader): the new owner changes it only after the transfer.
      frame_wait_io(f, b);
    } else {
      // Other readers hold it: wait for them through a new fix. The frame may leave the
      // cache once the last reader goes, so the new fix answers the frame to use.
      uint8_t database = f->database;
      uint32_t page = f->page.load(std::memory_order_relaxed);
      frame_unpin_locked(f);
      lock_release(&b->lock);
      if (in_place != nullptr) *in_place = false;
      return fix_for_update(database, page);
    }
  } else {
    // The owner's pin (a temporary page is served with a write pin for reading too) turns
    // into one for changes: a mark the bytes carry no longer holds.
    f->content_version.fetch_and(~3u, std::memory_order_acq_rel);
  }
  lock_release(&b->lock);
  frame_before_update(f);
  return f;
}

int PageCache::upgrade_fix(CacheFrame* f) {
  bool in_place;
  (void)upgrade_fix_frame(f, &in_place);
  return in_place ? 1 : 0;
}

void PageCache::set_log_position(CacheFrame* f, LogPosition position) {
  CacheBucket* b = bucket_of(f->page.load(std::memory_order_relaxed));
  lock_acquire(&b->lock);
  // A write-order link and a log position share no field here, but the write path treats
  // them as exclusive: a frame that waits for the log names no follower.
  if (!(f->flags & FRAME_LOG_ORDERED) || position > f->log_position) f->log_position = position;
  f->flags |= FRAME_LOG_ORDERED;
  lock_release(&b->lock);
}

void PageCache::downgrade_fix(CacheFrame* f) {
  CacheBucket* b = lock_frame_bucket(f);
  if (f->owner != nullptr) {
    cache_frame_write_ended(f);
    frame_count_owner(f);
  }
  f->owner = nullptr;
  cond_broadcast_if_waiting(&f->pin_waiters);
  lock_release(&b->lock);
}

void PageCache::wait_io(CacheFrame* f) {
  CacheBucket* b = lock_frame_bucket(f);
  if (b == nullptr) return;
  frame_wait_io(f, b);
  lock_release(&b->lock);
  if (g_server_state.load() != ERR_SUCCESS) fatal_system_error(nullptr, ERR_FATAL);
}

uint32_t PageCache::pages_in_use() const {
  return use_ring_.head.load(std::memory_order_relaxed) - use_ring_.tail.load(std::memory_order_relaxed);
}

// ---- write-back ----

// Selector: -1 every file of the database, otherwise the file number (page >> 28).
void PageCache::flush_scan(uint8_t database, int selector, bool include_temporary, bool discard) {
  CacheFrame* batch[FLUSH_BATCH];
  uint32_t n = 0;
  TaskContext* task = current_task();
  auto write_batch = [&] {
    std::sort(batch, batch + n, [](const CacheFrame* a, const CacheFrame* b) {
      return a->page.load(std::memory_order_relaxed) < b->page.load(std::memory_order_relaxed);
    });
    // A write that stops the database unwinds out of the batch: the frames after it were
    // marked as being written but never handed to a request, so their marks end here.
    struct EndUnstarted {
      PageCache* cache;
      CacheFrame** batch;
      uint32_t next, n;
      ~EndUnstarted() {
        for (uint32_t i = next; i < n; ++i) cache->write_not_started(batch[i]);
      }
    } unstarted{this, batch, 0, n};
    // Pages that follow each other go out together: one transfer per run, not per page.
    cache_write_frames(batch, n, &unstarted.next);
    n = 0;
  };
  auto matches = [&](const CacheFrame* f) {
    uint32_t page = f->page.load(std::memory_order_relaxed);
    if (f->database != database) return false;
    if (page >= FIRST_TEMPORARY_PAGE && !include_temporary) return false;
    return selector < 0 || static_cast<int>(page >> 28) == selector;
  };
  for (uint32_t i = 0; i < bucket_count_; ++i) {
    if (i % BUCKETS_PER_GROUP == 0 && !bucket_group_used(i)) {
      i += BUCKETS_PER_GROUP - 1;
      continue;
    }
    CacheBucket* b = &buckets_[i];
    lock_acquire(&b->lock);
  restart:
    for (CacheFrame* f = b->first; f != nullptr; f = f->next) {
      if (!matches(f)) continue;
      if ((f->flags & FRAME_CHANGED) && !(f->io_state & FRAME_IO_WRITING)) {
        // A page under another task's write pin may be half changed: wait for the pin.
        if (f->owner != nullptr && f->owner != task) {
          cond_wait(&f->pin_waiters, &b->lock);
          goto restart;
        }
        f->pin_count.close_shared();
        f->io_state |= FRAME_IO_WRITING;
        batch[n++] = f;
      }
      if (discard && !(f->flags & FRAME_NOT_VALID) && f->pin_count.close_if_unpinned()) {
        f->flags |= FRAME_REUSABLE;
        if (!(f->io_state & FRAME_IO_WRITING)) {
          f->flags |= FRAME_NOT_VALID;
          frame_uncount(f);
          frame_requeue(f);
        }
      }
      if (n == FLUSH_BATCH) {
        lock_release(&b->lock);
        write_batch();
        lock_acquire(&b->lock);
        goto restart;
      }
    }
    lock_release(&b->lock);
  }
  write_batch();
  // Writes started by other tasks (victim searches) finish before the flush returns.
  for (uint32_t i = 0; i < bucket_count_; ++i) {
    if (i % BUCKETS_PER_GROUP == 0 && !bucket_group_used(i)) {
      i += BUCKETS_PER_GROUP - 1;
      continue;
    }
    CacheBucket* b = &buckets_[i];
    lock_acquire(&b->lock);
  again:
    for (CacheFrame* f = b->first; f != nullptr; f = f->next) {
      if (matches(f) && f->io_state != 0) {
        frame_wait_io(f, b);
        goto again;
      }
    }
    lock_release(&b->lock);
  }
  // A write that failed on its completion stopped the database and left its page changed:
  // the flush must not return as if every page had reached its file.
  if (g_server_state.load() != ERR_SUCCESS) fatal_system_error(nullptr, ERR_FATAL);
}

void PageCache::flush_and_discard(uint8_t database) {
  if (current_task()->exclusive_nesting == 0) fatal_internal_error(101403, "flush outside the exclusive section");
  flush_scan(database, -1, true, true);
}

void PageCache::invalidate_moved_pages(uint8_t database) { invalidate_scan(database, -2, true); }

uint8_t* PageCache::take_page_buffer(uint8_t database, uint32_t page, int32_t* physical_index) {
  *physical_index = -1;
  CacheFrame* f = fix_for_write(database, page);
  CacheBucket* b = bucket_of(page);
  lock_acquire(&b->lock);
  // The write pin excludes every other user; a write under way was waited for by the fix.
  uint8_t* buffer = f->data;
  f->data = nullptr;
  drop_changes_locked(f);
  f->flags |= FRAME_NOT_VALID | FRAME_REUSABLE;
  frame_uncount(f);
  frame_unpin_locked(f);
  lock_release(&b->lock);
  lent_.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

uint8_t* PageCache::alloc_big_buffer(uint32_t count, uint32_t size, BigBuffer* buffer) {
  *buffer = BigBuffer{};
  size_t bytes = static_cast<size_t>(count) * size;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatal_internal_error(101413, "big buffer refused by the system");
  buffer->base = static_cast<uint8_t*>(p);
  buffer->bytes = bytes;
  buffer->committed = 1;
  return buffer->base;
}

void PageCache::free_big_buffer(BigBuffer* buffer) {
  if (buffer->committed) ::munmap(buffer->base, buffer->bytes);
  *buffer = BigBuffer{};
}

void PageCache::flush_database(uint8_t database) {
  if (current_task()->exclusive_nesting == 0) fatal_internal_error(101403, "flush outside the exclusive section");
  flush_scan(database, -1, false, false);
}

void PageCache::invalidate_scan(uint8_t database, int selector, bool drop_changes) {
  // A stopped server writes nothing more; its frames still let go of the file objects,
  // which may end with the database.
  const bool stopped = g_server_state.load() != ERR_SUCCESS;
  for (uint32_t i = 0; i < bucket_count_; ++i) {
    if (i % BUCKETS_PER_GROUP == 0 && !bucket_group_used(i)) {
      i += BUCKETS_PER_GROUP - 1;
      continue;
    }
    CacheBucket* b = &buckets_[i];
    lock_acquire(&b->lock);
  restart:
    for (CacheFrame* f = b->first; f != nullptr; f = f->next) {
      uint32_t page = f->page.load(std::memory_order_relaxed);
      if (f->database != database) continue;
      if (selector == -2 ? f->file_page == page : (selector >= 0 && static_cast<int>(page >> 28) != selector)) continue;
      // A frame already given up (dropped, discarded, or revived without its page by a
      // returned buffer) still names the file it last held a page of: the name goes too,
      // or the next database of this number, finding the frame for the same page, would
      // reach the freed file object through it.
      if (stopped || ((f->flags & FRAME_NOT_VALID) && (f->flags & FRAME_IN_RING_A))) {
        if (f->io_state == 0) f->file = nullptr;  // a transfer under way still uses it
        // Nothing counts the page of a database that goes (its counts go with it).
        frame_uncount(f);
        continue;
      }
      // Its bytes are about to stop being the page's: no more lock-free read pins.
      f->pin_count.close_shared();
      if (f->io_state != 0) {
        frame_wait_io(f, b);
        goto restart;
      }
      if (page < FIRST_TEMPORARY_PAGE && (f->flags & FRAME_CHANGED) && !drop_changes) {
        // Throwing the buffer away would lose the change: write it first.
        f->io_state |= FRAME_IO_WRITING;
        lock_release(&b->lock);
        cache_write_frame(f, nullptr);
        lock_acquire(&b->lock);
        goto restart;  // finds it under I/O and waits for the write
      }
      f->flags |= FRAME_NOT_VALID;
      frame_uncount(f);
      if (page < FIRST_TEMPORARY_PAGE) {
        if (drop_changes) drop_changes_locked(f);
      } else {
        f->flags &= static_cast<uint8_t>(~FRAME_CHANGED);
      }
      // The file object may end with the database: a frame found again later looks its
      // file up afresh.
      f->file = nullptr;
      if (!(f->flags & FRAME_IN_RING_A) && frame_holds_memory(f)) {
        f->flags |= FRAME_IN_RING_A;
        ring_a_.append(f);
      }
    }
    lock_release(&b->lock);
  }
}

void PageCache::invalidate_database(uint8_t database, bool drop_changes) {
  invalidate_scan(database, -1, drop_changes);
}

void PageCache::invalidate_file(uint8_t database, uint32_t file_number) {
  // The file is being closed: its changed pages reach the disk, in sorted batches, and are
  // made durable before their buffers are given up.
  flush_scan(database, static_cast<int>(file_number), false, false);
  invalidate_scan(database, static_cast<int>(file_number), false);
  DatabaseFile* file = db_file_of_page(database, file_number << 28);
  if (file != nullptr && file->os_file != nullptr && !file_flush(file->os_file)) {
    fatal_system_error(file->name, ERR_FATAL_FILE_SYNC);
  }
}

// ---- asynchronous reads and the idle writer ----

// Makes `f` (a frame of bucket `b` without valid data and without users) or, when `f` is
// null, the task's spare frame the frame that a read of `page` fills: entered in the bucket,
// marked reading (fixes of the page wait until the data arrived), given a buffer. Called
// with the bucket lock held; returns with it released.
CacheFrame* PageCache::claim_read_frame(CacheBucket* b, CacheFrame* f, TaskContext* task, uint8_t database,
                                       uint32_t page, DatabaseFile* file) {
  if (f != nullptr) {
    // A cached descriptor without data: read it again.
    f->age_changes = 0;
    f->age_divisor = static_cast<uint8_t>(std::min<uint32_t>(f->age_class + 1u, 129u));
    f->age_class = 128;
  } else {
    f = static_cast<CacheFrame*>(task->cache_spare_frame);
    task->cache_spare_frame = nullptr;
    frame_uncount(f);
    f->database = database;
    f->page.store(page, std::memory_order_relaxed);
    f->handles = nullptr;
    f->owner = nullptr;
    f->pin_count = 0;
    f->age_changes = 0;
    f->age_divisor = static_cast<uint8_t>(std::min<uint32_t>(frame_age(f->use_stamp) + 1u, 128u));
    f->age_class = 128;
    f->use_stamp = 0;
    f->flags = static_cast<uint8_t>((f->flags | FRAME_NOT_VALID) & ~(FRAME_IN_RING_A | FRAME_REUSABLE));
    link_first(b, f);
  }
  f->io_state |= FRAME_IO_READING;
  f->file = file;
  f->file_page = page;
  if (f->data == nullptr) {
    lock_release(&b->lock);
    uint8_t* buffer = frame_buffer(f);
    ensure_spare(task);
    lock_acquire(&b->lock);
    frame_set_buffer(f, buffer);
    std::memcpy(f->data, &page, sizeof page);
  }
  f->flags &= static_cast<uint8_t>(~FRAME_NOT_VALID);
  cache_frame_bytes_change(f);
  lock_release(&b->lock);
  return f;
}

int PageCache::prefetch_page(uint8_t database, uint32_t page) {
  DatabaseFile* file = db_file_of_page(database, page);
  if (file == nullptr || page - file->page_base >= file->page_limit.load(std::memory_order_acquire)) return 0;
  TaskContext* task = current_task();
  ensure_spare(task);
  CacheBucket* b = bucket_of(page);
  lock_acquire(&b->lock);
  CacheFrame* f = bucket_find_to_front(b, database, page);
  if (f != nullptr && (!(f->flags & FRAME_NOT_VALID) || f->pin_count != 0 || f->io_state != 0)) {
    int under_io = f->io_state != 0 ? 1 : 0;
    lock_release(&b->lock);
    return under_io;
  }
  f = claim_read_frame(b, f, task, database, page, file);
  PageReadRequest* read = cache_io_make_read(f);
  if (file->start_read(read) == 0) {
    cache_read_done(f);
    cache_io_return_request(read);
  }
  return 1;
}

int PageCache::prefetch_page_current(uint32_t page) {
  Database* db = db_current();
  DbFileSet* set = db != nullptr ? db_file_set(db) : nullptr;
  if (set == nullptr) return 0;
  return prefetch_page(set->database, page);
}

CacheFrame* PageCache::fix_new_page(uint8_t database, DatabaseFile* file, uint32_t page, uint32_t file_page,
                                    uint8_t* buffer, int32_t) {
  CacheBucket* b;
  CacheFrame* f = fix_frame(database, page, PIN_WRITE, &b);
  // The caller makes the page: what the frame held of it (changes included) is gone.
  drop_changes_locked(f);
  f->file_page = file_page;
  f->file = file_page == page ? file : db_file_of_page(database, file_page);
  f->flags &= static_cast<uint8_t>(~FRAME_NOT_VALID);
  cache_frame_bytes_change(f);
  uint8_t* own = nullptr;
  if (buffer != nullptr && buffer != f->data) {
    own = f->data;
    f->data = buffer;
  }
  lock_release(&b->lock);
  if (buffer != nullptr) {
    // The caller's buffer came from take_buffer or take_page_buffer: the cache has it back.
    lent_.fetch_sub(1, std::memory_order_relaxed);
    if (own != nullptr && !(buffer_retiring(own) && retire_buffer(own))) take_free_frame(own);
  } else if (f->data == nullptr) {
    uint8_t* fresh = frame_buffer(f);
    lock_acquire(&b->lock);
    frame_set_buffer(f, fresh);
    lock_release(&b->lock);
  }
  return f;
}

void PageCache::report_size() const {
  // The cache neither grows nor shrinks: its minimum and maximum are its size.
  if (sizing_ != nullptr) {
    cache_sizing_report(this);
    return;
  }
  uint32_t kb = static_cast<uint32_t>((static_cast<uint64_t>(frame_budget()) * page_size_) >> 10);
  char text[200];
  msg_format(MSG_CACHE_SIZE, text, sizeof text, kb);
  msg_print_line(text);
  if (windowed_) {
    // Large-memory mode: the physical pages in use and the windows' address space.
    const uint32_t window_kb = static_cast<uint32_t>(region_bytes_ >> 10);
    msg_format(MSG_LARGE_MEMORY_SIZE, text, sizeof text, kb, window_kb);
    msg_print_line(text);
    return;
  }
  msg_format(MSG_CACHE_SIZE_LIMITS, text, sizeof text, kb, kb);
  msg_print_line(text);
}

int PageCache::copy_if_cached(uint8_t database, uint32_t page, uint8_t* out) {
  TaskContext* task = current_task();
  CacheBucket* b = bucket_of(page);
  lock_acquire(&b->lock);
  for (;;) {
    CacheFrame* f = bucket_find_to_front(b, database, page);
    if (f == nullptr || !frame_holds_memory(f) || ((f->flags & FRAME_NOT_VALID) && f->io_state == 0)) break;
    if (!cache_frame_try_pin(f, this, b, PIN_READ, task)) continue;
    if (f->io_state != 0) frame_wait_io(f, b);
    bool valid = !(f->flags & FRAME_NOT_VALID) && f->data != nullptr;
    lock_release(&b->lock);
    if (valid) std::memcpy(out, f->data, page_size_);
    lock_acquire(&b->lock);
    frame_unpin_locked(f);
    lock_release(&b->lock);
    return valid ? 1 : 0;
  }
  lock_release(&b->lock);
  return 0;
}

int PageCache::prefetch_run(PageRunRead* run) {
  DatabaseFile* file = run->file != nullptr ? run->file : db_file_of_page(run->database, run->first_page);
  if (file == nullptr || run->count == 0 || run->count > PAGE_RUN_MAX) return 0;
  // Compressed files keep images of varying length, overlaid files remap pages: page by page.
  if ((file->flags.load(std::memory_order_relaxed) & (DBF_FLAG_NO_RUN_READS | DBF_FLAG_COMPRESSED_RO)) ||
      file->overlay_root != 0)
    return 0;
  uint32_t first = run->first_page & DBF_INDEX_MASK;
  if (run->first_page - first != file->page_base ||
      static_cast<uint64_t>(first) + run->count > file->page_limit.load(std::memory_order_acquire))
    return 0;
  run->file = file;
  std::memset(run->frames, 0, sizeof run->frames);
  uint32_t mask = run->mask & (run->count == 32 ? ~0u : (1u << run->count) - 1);
  TaskContext* task = current_task();
  for (uint32_t i = 0; i < run->count; ++i) {
    if (!(mask >> i & 1)) continue;
    uint32_t page = run->first_page + i;
    ensure_spare(task);
    CacheBucket* b = bucket_of(page);
    lock_acquire(&b->lock);
    CacheFrame* f = bucket_find_to_front(b, run->database, page);
    if (f != nullptr && (!(f->flags & FRAME_NOT_VALID) || f->pin_count != 0 || f->io_state != 0)) {
      lock_release(&b->lock);
      mask &= ~(1u << i);
      continue;
    }
    f = claim_read_frame(b, f, task, run->database, page, file);
    run->frames[i] = f;
  }
  run->mask = mask;
  if (mask == 0) return 0;
  PageRunReadRequest* read = cache_io_make_run_read(run);
  run->prepare();
  if (file->start_run_read(read) == 0) {
    cache_read_run_copy(run);
    cache_io_return_request(read);
  }
  return 1;
}

int64_t PageCache::changed_pages_total() const {
  int64_t total = 0;
  for (const auto& n : db_changed_) total += n.load(std::memory_order_relaxed);
  return total;
}

CacheCensus PageCache::census() const {
  CacheCensus c;
  c.frames = frame_count_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < c.frames; ++i) {
    const CacheFrame* f = &frames_[i];
    if (frame_holds_memory(f)) ++c.with_buffer;
    if (f->pin_count != 0) ++c.pinned;
    if (f->handles != nullptr) ++c.with_handles;
    if ((f->flags & FRAME_CHANGED) != 0) ++c.changed;
    if (f->io_state != 0) ++c.in_io;
  }
  c.buffers_lent = lent_.load(std::memory_order_relaxed);
  return c;
}

namespace {
// Changed pages (below the temporary pages, every database) hold at least an eighth of
// the buffers: only then do the yield points' service steps sweep and write.
bool service_step_wanted(const PageCache* cache) {
  const int64_t changed = cache->changed_pages_total();
  return changed > 0 && static_cast<uint64_t>(changed) * SERVICE_CHANGED_SHARE >= cache->frame_budget();
}
}  // namespace

void PageCache::service_step(int) {
  if (!service_step_wanted(this)) return;
  uint32_t start = service_start_.load(std::memory_order_relaxed);
  service_start_.store(write_behind_step(FRAME_NO_DATABASE, start, nullptr, SERVICE_SWEEP, SERVICE_SCAN),
                       std::memory_order_relaxed);
}

uint32_t PageCache::write_behind_step(uint8_t database, uint32_t start, bool* wrote, uint32_t sweep, uint32_t scan) {
  if (wrote != nullptr) *wrote = false;
  lock_acquire(&search_lock_);
  clock_sweep(SWEEP_ANY, sweep);
  lock_release(&search_lock_);
  uint32_t head = use_ring_.head.load(std::memory_order_acquire);
  uint32_t tail = use_ring_.tail.load(std::memory_order_acquire);
  uint32_t n = std::min<uint32_t>(head - tail, scan);
  if (n == 0) return start;
  if (start - tail >= head - tail) start = tail;  // outside the live range
  auto qualifies = [&](const CacheFrame* f) {
    uint32_t page = f->page.load(std::memory_order_relaxed);
    return f->data != nullptr && (database == FRAME_NO_DATABASE || f->database == database) &&
           f->database != FRAME_NO_DATABASE && page < FIRST_TEMPORARY_PAGE && (f->flags & FRAME_CHANGED) &&
           f->io_state == 0 && f->pin_count == 0;
  };
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = start + i;
    CacheFrame* f = use_ring_.entry(s);
    if (f == nullptr) continue;
    // The frame's fields are read only under its bucket lock: the idle writer runs beside
    // tasks that fix, read ahead and take buffers from frames.
    CacheBucket* b = lock_frame_bucket(f);
    if (b == nullptr) continue;
    if (!qualifies(f) || !f->pin_count.close_if_unpinned()) {
      lock_release(&b->lock);
      continue;
    }
    f->io_state |= FRAME_IO_WRITING;
    uint8_t owner_database = f->database;
    lock_release(&b->lock);
    PageWriteRequest* w = cache_io_make_write(f);
    if (wrote != nullptr) *wrote = true;
    if (DbFileSet* owner = dbf_set_of(owner_database)) owner->idle_writes.fetch_add(1, std::memory_order_relaxed);
    cache_start_write(w, nullptr);
    return s + 1;
  }
  return start + n;
}

void PageCache::victim_taken() {
  const uint32_t n = victims_taken_.fetch_add(1, std::memory_order_relaxed);
  // A step is asked for once ring A (clean buffers waiting, and writes under way that bring
  // one) is down to half the window: the step then fills it back in one go, where a step
  // every few buffers would post work (a thread woken, the searching task often preempted
  // for it) to write a handful of pages each time.
  if (n % AHEAD_KICK_EVERY == 0 && changed_pages_total() > 0) {
    const uint32_t window = std::clamp<uint32_t>(frame_budget() / 4, AHEAD_WINDOW_MIN, AHEAD_WINDOW_MAX);
    const int32_t writing = ring_a_writes_.load(std::memory_order_relaxed);
    if (uint64_t{ring_a_.count()} + uint64_t(writing > 0 ? writing : 0) < window / 2) cache_io_write_ahead(this);
  }
  if (sizing_ != nullptr && n % CACHE_TURNOVER_CHECK_EVERY == 0) grow_on_turnover(n + 1);
}

void PageCache::start_ring_a_write(CacheFrame* f) {
  PageWriteRequest* w = cache_io_make_write(f);
  w->to_ring_a = true;
  ring_a_writes_.fetch_add(1, std::memory_order_acq_rel);
  cache_start_write(w, nullptr);
}

void PageCache::ahead_look_back(uint32_t stamp) {
  // A page changed after the write-ahead writer passed its entry (clean then) would wait
  // for the victim search to write it: move the writer's next entry back to it.
  if (stamp == 0) return;
  const uint32_t tail = use_ring_.tail.load(std::memory_order_relaxed);
  uint32_t next = ahead_next_.load(std::memory_order_relaxed);
  while (stamp - tail < next - tail &&
         !ahead_next_.compare_exchange_weak(next, stamp, std::memory_order_relaxed)) {
  }
}

uint32_t PageCache::write_ahead_step() {
  const uint32_t window = std::clamp<uint32_t>(frame_budget() / 4, AHEAD_WINDOW_MIN, AHEAD_WINDOW_MAX);
  // Clean buffers waiting in ring A are what the next misses take: the step keeps about a
  // window of them (waiting or being written) ahead of the victim search.
  const uint32_t waiting = std::min(ring_a_.count(), window);
  if (waiting >= window) return 0;
  const uint32_t tail = use_ring_.tail.load(std::memory_order_acquire);
  const uint32_t head = use_ring_.head.load(std::memory_order_acquire);
  // Entries an earlier step looked at are not looked at again while still ahead of the
  // victim search, except from the first one it left for a passing reason (pinned, being
  // transferred, log not yet durable). A step looks at no more than twice the window.
  uint32_t from = ahead_next_.load(std::memory_order_relaxed);
  if (from - tail > head - tail) from = tail;  // behind the tail: the search passed it
  uint32_t again = 0;
  // Durable log positions only grow: one look per database (with no lock held) tells which
  // pages may be written without making the log wait (the write would force it otherwise).
  PageLogFlushService* log = page_log_flush_service();
  LogPosition durable[256];
  bool known[256] = {};
  uint32_t started = 0, looked = 0;
  uint32_t s = from;
  for (; s != head && waiting + started < window && looked < 2 * window; ++s) {
    if (cache_io_free_requests() < AHEAD_SPARE_REQUESTS) break;
    CacheFrame* f = s == 0 ? nullptr : use_ring_.entry(s);
    CacheBucket* b = f != nullptr ? lock_frame_bucket(f) : nullptr;
    if (b == nullptr) continue;
    if (f->use_stamp != s || f->data == nullptr) {
      lock_release(&b->lock);
      continue;
    }
    const uint8_t database = f->database;
    if (database != FRAME_NO_DATABASE && (f->flags & FRAME_LOG_ORDERED) && log != nullptr && !known[database]) {
      // (Not counted: the same entry is looked at again.)
      lock_release(&b->lock);
      durable[database] = log->durable_position(database);
      known[database] = true;
      --s;  // the same entry again, under the lock
      continue;
    }
    ++looked;
    const uint32_t page = f->page.load(std::memory_order_relaxed);
    uint32_t score = f->age_changes;
    if (f->age_divisor < 128 && f->age_divisor != 0) score = score * 128 / f->age_divisor;
    // What the victim search takes at its first threshold: a page it would give a second
    // chance (a hot page) is not written ahead, so hot pages are not written over and over.
    if (database == FRAME_NO_DATABASE || page >= FIRST_TEMPORARY_PAGE || !(f->flags & FRAME_CHANGED) ||
        score / 2 != 0) {
      lock_release(&b->lock);
      continue;
    }
    const bool passing = f->io_state != 0 || f->owner != nullptr ||
                         ((f->flags & FRAME_LOG_ORDERED) && (log == nullptr || f->log_position > durable[database]));
    if (passing || !f->pin_count.close_if_unpinned()) {
      lock_release(&b->lock);
      if (again == 0) again = s;
      continue;
    }
    // Written, it comes back clean and, unless pinned again meanwhile, goes to ring A,
    // where the victim search looks first.
    f->flags |= FRAME_REUSABLE;
    f->io_state |= FRAME_IO_WRITING;
    lock_release(&b->lock);
    ahead_writes_.fetch_add(1, std::memory_order_relaxed);
    start_ring_a_write(f);
    ++started;
  }
  ahead_next_.store(again != 0 ? again : s, std::memory_order_relaxed);
  return started;
}
