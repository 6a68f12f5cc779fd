// Cache memory sizing and resizing: see cache_sizing.h.
#include "cache/cache_sizing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "cache/large_memory.h"
#include "cache/page_cache.h"
#include "platform/address_space.h"
#include "platform/sysinfo.h"
#include "runtime/counters.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/queue_lock.h"
#include "runtime/startup_context.h"
#include "runtime/task.h"

namespace {

constexpr uint64_t KB = 1024;

// Works for any non-zero unit, not just powers of two, and leaves an exact multiple alone: 5000
// with a unit of 4096 gives 8192, and 8192 stays 8192. The sum v + unit - 1 must fit in 64 bits.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Rounds down: 4096 gives 12 and 5000 gives 12 as well. Both 0 and 1 give 0.
uint32_t log2_of(uint64_t v) {
  uint32_t s = 0;
  while ((uint64_t{1} << (s + 1)) <= v) ++s;
  return s;
}

// Rounds down to whole KB and saturates at 0xFFFFFFFF instead of wrapping, since the counters and
// message arguments it feeds are 32 bits wide.
uint32_t kb32(uint64_t bytes) { return static_cast<uint32_t>(std::min<uint64_t>(bytes / KB, 0xFFFFFFFFu)); }

// Table bytes of a plan: frames, buckets and the three rings as this cache keeps them.
constexpr uint64_t FRAME_BYTES = sizeof(CacheFrame);
constexpr uint64_t BUCKET_BYTES = sizeof(CacheBucket);
constexpr uint64_t RING_ENTRY_BYTES = sizeof(std::atomic<CacheFrame*>);
// What one page costs in tables (for the first estimate of the page count).
constexpr uint64_t TABLE_BYTES_PER_PAGE =
    CACHE_FRAMES_PER_PAGE * (FRAME_BYTES + BUCKET_BYTES) + 3 * 2 * CACHE_FRAMES_PER_PAGE * RING_ENTRY_BYTES;

void print_message(uint32_t number, uint32_t first = 0, uint32_t second = 0) {
  char text[300];
  msg_format(number, text, sizeof text, first, second);
  msg_print_line(text);
}

// `n` is a counter number, not an index; the array starts at SERVER_COUNTER_FIRST. Before the
// array exists the value is dropped, so a caller needs no check of its own. The slots are plain
// integers, hence the atomic_ref for the store.
void set_counter(int n, uint32_t value) {
  if (g_server_counters == nullptr) return;
  std::atomic_ref<uint32_t>(g_server_counters[n - SERVER_COUNTER_FIRST]).store(value, std::memory_order_relaxed);
}

}  // namespace

// The sizing state of a cache built by cache_create_sized. Guarded by `lock` unless said.
struct CacheSizeState {
  // grow and shrink take bucket locks while they hold this lock. Code that waits for it while
  // holding a bucket lock reverses that order and can deadlock.
  QueueLock lock;  // the resize lock
  // `minimum` and `maximum` are settled while the cache is created and stay fixed after that,
  // which is why they are read without the lock. grow and shrink replace `current` and `target`
  // together, under it.
  CacheSizePlan minimum, maximum, current, target;
  uint64_t minimum_bytes = 0, maximum_bytes = 0;  // the sizes the plans were made for
  uint32_t unit = 0;            // allocation unit (bytes)
  // Memory is committed and decommitted in whole units. With 1 KB pages on a 4 KB system page four
  // buffers share a unit, so one of them cannot be given back to the system alone.
  uint32_t pages_per_unit = 1;  // page buffers per unit (1 when the page is a unit or more)
  bool dynamic = false;
  uint32_t headroom = 0;        // maximum plan pages minus current plan pages (dynamic only)
  // The buffer region: reserved once for the maximum plan.
  void* buffer_raw = nullptr;
  uint64_t buffer_raw_bytes = 0;
  // Can be lower than the maximum plan first asked for, when the address space reservation came
  // out short. It bounds slot numbers and the lengths of `live` and `spare`.
  uint32_t max_pages = 0;       // buffer slots the region holds
  // The frame region: reserved once for the maximum plan's frames.
  void* frame_raw = nullptr;
  uint64_t frame_raw_bytes = 0;
  uint32_t max_frames = 0;
  // Can be higher than the cache's frame count, because commits are rounded up to system pages; a
  // later growth uses those frames without another commit.
  uint32_t frames_committed = 0;
  // Buffers wanted: slots below the limit; slots at or above are given back as they come free.
  uint32_t limit_pages = 0;
  // A live buffer may sit in `spare` or be held elsewhere in the cache; the flag does not tell
  // which. grow pushes a slot on `spare` only when this goes from 0 to 1, so a slot is there at
  // most once and max_pages entries are enough.
  uint8_t* live = nullptr;        // per slot: 1 while the buffer is committed and in circulation
  uint16_t* unit_live = nullptr;  // per unit: live buffers in it (0: decommitted)
  uint8_t** spare = nullptr;      // free buffers committed by growth (max_pages entries)
  uint32_t spare_count = 0;
  uint64_t peak_bytes = 0;        // largest current size so far (counter 114)
};

// ---- plans ----

bool cache_plan_size(uint64_t budget, uint32_t page_shift, uint32_t unit, CacheSizePlan* plan) {
  *plan = CacheSizePlan{};
  const uint64_t page = uint64_t{1} << page_shift;
  // A unit smaller than a page would make per_unit 0 and the remainder below a division by zero.
  if (unit < page) unit = static_cast<uint32_t>(page);
  const uint32_t per_unit = static_cast<uint32_t>(unit / page);
  budget = round_up(std::max<uint64_t>(budget, 1), unit);
  const uint64_t ceiling = round_up(uint64_t{CACHE_PLAN_MAX_PAGES} * (page + TABLE_BYTES_PER_PAGE), unit);
  budget = std::min(budget, ceiling);
  plan->total_bytes = budget;
  // A first guess that charges each page its full table cost. A result of 0 means the budget
  // cannot hold even one page with its tables.
  const uint64_t estimate = budget / (page + TABLE_BYTES_PER_PAGE);
  if (estimate == 0) return false;
  // Each table is rounded up to the unit and its count raised to fill it.
  const uint64_t frame_table = round_up(estimate * CACHE_FRAMES_PER_PAGE * FRAME_BYTES, unit);
  const uint64_t frames = frame_table / FRAME_BYTES;
  const uint64_t bucket_table = round_up(frames * BUCKET_BYTES, unit);
  // Rounding up gives the tables spare entries. With 8-byte entries and a 4096-byte unit, 100
  // frames need 800 bytes, the table takes 4096, and the capacity becomes 512.
  const uint64_t ring_ab_table = round_up(frames * RING_ENTRY_BYTES, unit);
  const uint64_t use_ring_table = round_up(estimate * RING_ENTRY_BYTES, unit);
  const uint64_t tables = frame_table + bucket_table + 2 * ring_ab_table + use_ring_table;
  // Also keeps the unsigned subtraction below from wrapping when rounding has made the tables as
  // large as the budget.
  if (tables >= budget) return false;
  uint64_t pages = (budget - tables) / page;
  // The buffers must fill whole units, as they are committed that way: with 4 pages per unit, 103
  // pages become 100.
  pages -= pages % per_unit;
  pages = std::min<uint64_t>(pages, CACHE_PLAN_MAX_PAGES);
  if (pages == 0) return false;
  plan->frame_count = static_cast<uint32_t>(std::min<uint64_t>(frames, uint64_t{CACHE_PLAN_MAX_PAGES} * CACHE_FRAMES_PER_PAGE));
  // The estimate charges more for rings than the tables really take, so the final page count can
  // exceed it. Raising the frame count here keeps CACHE_FRAMES_PER_PAGE frames for each page.
  plan->frame_count = std::max<uint32_t>(plan->frame_count, static_cast<uint32_t>(pages * CACHE_FRAMES_PER_PAGE));
  plan->bucket_count = static_cast<uint32_t>(std::min<uint64_t>(bucket_table / BUCKET_BYTES, 0xFFFFFFFFu));
  plan->page_count = static_cast<uint32_t>(pages);
  plan->ring_a_capacity = static_cast<uint32_t>(ring_ab_table / RING_ENTRY_BYTES);
  plan->ring_b_capacity = plan->ring_a_capacity;
  plan->use_ring_capacity = static_cast<uint32_t>(use_ring_table / RING_ENTRY_BYTES);
  plan->frame_budget = plan->page_count;
  plan->buffer_bytes = pages * page;
  return true;
}

// ---- start-up sizing ----

CacheSizeChoice cache_choose_sizes(const CacheSizeInputs& in) {
  // Works only on its inputs: messages are collected for the caller to print. The early returns
  // leave `built` unset, and cache_create_sized then gives no cache.
  CacheSizeChoice c;
  c.dynamic = in.dynamic;
  c.page_shift = std::clamp<uint32_t>(in.page_shift, 10, 15);
  const uint32_t system_page = std::max<uint32_t>(in.system_page_size, 1);
  uint64_t page = uint64_t{1} << c.page_shift;
  const uint64_t available = in.available_physical;

  // The conditions are tested in order and the first that fails leaves its message; sizing then
  // goes on as for an ordinary cache. A request for large memory that cannot be met is therefore
  // not an error.
  if (in.large_memory) {
    if (!in.physical_routines) {
      c.messages.push_back({MSG_LARGE_MEMORY_NO_ROUTINES, 0, 0});
    } else if (!in.lock_pages_privilege) {
      c.messages.push_back({MSG_LARGE_MEMORY_NO_PRIVILEGE, 0, 0});
    } else if (in.cache_initial_bytes != 0 && in.cache_initial_bytes < CACHE_LARGE_MEMORY_MIN_INITIAL) {
      c.messages.push_back({MSG_LARGE_MEMORY_INITIAL_SMALL, CACHE_LARGE_MEMORY_MIN_INITIAL / KB, 0});
    } else if (available < CACHE_LARGE_MEMORY_MIN_PHYSICAL) {
      c.messages.push_back({MSG_LARGE_MEMORY_TOO_LITTLE, CACHE_LARGE_MEMORY_MIN_PHYSICAL / KB, available / KB});
    } else {
      c.large_memory = true;
      c.dynamic = false;
      // Large memory needs pages of at least a system page. With 1 KB pages on a 4 KB system page
      // the shift goes from 10 to 12, and `page` must follow because the unit below is derived
      // from it.
      if (page < system_page) {
        c.page_shift = log2_of(system_page);
        page = uint64_t{1} << c.page_shift;
        c.messages.push_back({MSG_LARGE_MEMORY_PAGE_SIZE, page, 0});
      }
      if (in.cache_min_bytes != 0 || in.cache_max_bytes != 0) {
        c.messages.push_back({MSG_LARGE_MEMORY_LIMITS_IGNORED, 0, 0});
      }
    }
  }
  // The larger of the two sizes: 1 KB pages on a 4 KB system page give 4096, 8 KB pages give 8192.
  // Either way a unit holds whole pages and can be committed by itself.
  c.unit = static_cast<uint32_t>(std::max<uint64_t>(page, system_page));

  // Initial size. A given size is taken as given (within its limit); the default is a share
  // of physical memory, within the database files to be started, 2 MB to 1 GB.
  uint64_t initial = in.cache_initial_bytes;
  const bool initial_given = initial != 0;
  if (initial_given) {
    // The comparison keeps the subtraction from wrapping when less than CACHE_LARGE_MEMORY_KEEP is
    // available; the size is then 0 and no cache is built.
    initial = c.large_memory ? std::min(initial, available > CACHE_LARGE_MEMORY_KEEP ? available - CACHE_LARGE_MEMORY_KEEP : 0)
                             : std::min(initial, CACHE_GIVEN_SIZE_LIMIT);
  } else {
    initial = c.large_memory ? (available > CACHE_LARGE_MEMORY_KEEP ? available - CACHE_LARGE_MEMORY_KEEP : 0)
                             : in.total_physical / CACHE_DEFAULT_INITIAL_SHARE;
    // The physical memory figure is missing or too small to take a share of, so there is nothing
    // to base later resizing on: the cache gets the fallback size and stays fixed.
    if (initial == 0 && !c.large_memory) {
      initial = CACHE_FALLBACK_BYTES;
      c.dynamic = false;
    } else {
      // The files' total caps the share first and the lower bound comes after it, so files of 500
      // KB still give the 2 MB floor. With no files known the floor is used directly.
      initial = in.files_total == 0 ? CACHE_FALLBACK_BYTES : std::min(initial, in.files_total);
      initial = std::max(initial, CACHE_FALLBACK_BYTES);
      if (!c.large_memory) initial = std::min(initial, CACHE_DEFAULT_INITIAL_LIMIT);
    }
  }
  if (initial == 0) return c;  // large memory with nothing to spare

  if (c.large_memory) {
    c.initial = c.minimum = c.maximum = initial;
    c.built = true;
    return c;
  }
  // Minimum and maximum.
  const uint64_t min_given = in.cache_min_bytes, max_given = std::min(in.cache_max_bytes, CACHE_GIVEN_SIZE_LIMIT);
  // Compares the limits as they were given, before the maximum is cut to CACHE_GIVEN_SIZE_LIMIT.
  // Contradictory limits give no cache.
  if (in.cache_min_bytes != 0 && in.cache_max_bytes != 0 && in.cache_max_bytes < in.cache_min_bytes) return c;
  // Only a default initial size bends to the limits. A given one stands, and the limits are moved
  // around it below.
  if (!initial_given) {
    if (min_given != 0) initial = std::max(initial, min_given);
    if (max_given != 0) initial = std::min(initial, max_given);
  }
  uint64_t minimum = min_given != 0 ? min_given : initial;
  uint64_t maximum = max_given != 0 ? max_given
                                    : std::min(in.total_physical / CACHE_DEFAULT_MAXIMUM_SHARE, CACHE_GIVEN_SIZE_LIMIT);
  if (maximum == 0) return c;
  // Establishes minimum <= initial <= maximum, which the clamps in later resizing rely on. A given
  // initial size of 100 MB with a minimum of 200 MB lowers the minimum to 100 MB; one of 300 MB
  // with a maximum of 200 MB raises the maximum to 300 MB.
  minimum = std::min(minimum, initial);
  maximum = std::max(maximum, initial);
  c.initial = initial;
  c.minimum = minimum;
  c.maximum = maximum;
  c.built = true;
  return c;
}

// A null context leaves the settings at their defaults; the system's figures are filled in either
// way.
CacheSizeInputs cache_size_inputs(const StartupContext* context, uint64_t files_total) {
  CacheSizeInputs in;
  if (context != nullptr) {
    in.cache_min_bytes = context->cache_min_bytes;
    in.cache_max_bytes = context->cache_max_bytes;
    in.cache_initial_bytes = context->cache_initial_bytes;
    in.dynamic = context->dynamic_cache != 0;
    in.large_memory = context->large_memory_cache != 0;
    in.address_space_cap = context->address_space_cap;
    in.page_shift = context->page_shift;
  }
  in.system_page_size = static_cast<uint32_t>(plat_page_size());
  in.total_physical = plat_total_physical_memory();
  in.available_physical = plat_available_physical_memory();
  in.files_total = files_total;
  // Physical pages need no privilege here (platform/physical_pages.h); the paging-file
  // emulation reports its own memory.
  in.physical_routines = true;
  in.lock_pages_privilege = true;
  if (awe_emulation_enabled()) in.available_physical = AWE_EMULATED_PHYSICAL;
  return in;
}

void* cache_region_reserve_backoff(uint64_t bytes, uint32_t unit, uint64_t* reserved) {
  *reserved = 0;
  // From here on a binary search: `low` is the largest size that could be reserved and `high` the
  // smallest that could not. If 1024 MB fails, 512 MB is tried; if that succeeds, 768 MB, and if
  // that fails, 640 MB, until the step falls under CACHE_REGION_MIN_STEP.
  bytes = round_up(std::max<uint64_t>(bytes, CACHE_REGION_MIN_BYTES), unit);
  void* best = nullptr;
  uint64_t best_size = 0, low = 0, high = bytes, size = bytes;
  for (;;) {
    void* p = plat_reserve(size);
    if (p != nullptr) {
      // The new region is reserved before the old one is released, so a failed attempt leaves the
      // best one so far in hand.
      plat_release(best, best_size);
      best = p;
      best_size = size;
      low = size;
      if (size == bytes) break;
    } else {
      high = size;
    }
    uint64_t step = (high - low) / 2 / unit * unit;
    if (step < CACHE_REGION_MIN_STEP || step == 0) break;
    size = low + step;
    if (size < CACHE_REGION_MIN_BYTES) size = round_up(CACHE_REGION_MIN_BYTES, unit);
    // Reached when the size was lifted to the minimum and that size has already failed; trying it
    // again would loop for ever.
    if (size >= high) break;
  }
  if (best != nullptr && best_size < CACHE_REGION_MIN_BYTES) {
    plat_release(best, best_size);
    return nullptr;
  }
  *reserved = best_size;
  return best;
}

// ---- building ----

PageCache* cache_build_sized(uint32_t page_shift, uint32_t budget, uint32_t frame_count, uint32_t max_frames,
                             uint8_t* region, size_t region_bytes, CacheFrame* frames, CacheSizeState* state) {
  PageCache* c = PageCache::build(page_shift, budget, frame_count, max_frames, region, region_bytes, frames);
  c->sizing_ = state;
  // The address is set only when the region has slots above the limit. Otherwise it is left alone,
  // as there is no buffer to give back.
  if (state->limit_pages < state->max_pages) {
    c->retire_from_.store(region + (static_cast<size_t>(state->limit_pages) << page_shift), std::memory_order_release);
  }
  return c;
}

namespace {

// Also used for a state that is only partly built, when creation fails. The state was constructed
// in place in mem_alloc memory, so its destructor is run by hand before the memory is freed.
// Frames and buffers lie in the two regions released here and must no longer be in use.
void state_free(CacheSizeState* s) {
  if (s == nullptr) return;
  plat_release(s->buffer_raw, s->buffer_raw_bytes);
  plat_release(s->frame_raw, s->frame_raw_bytes);
  mem_free(s->live);
  mem_free(s->unit_live);
  mem_free(s->spare);
  s->~CacheSizeState();
  mem_free(s);
}

// Called under the resize lock, or during creation. The peak only rises, so a shrink leaves it
// where it was.
void publish_sizes(CacheSizeState* s, uint64_t current) {
  s->peak_bytes = std::max(s->peak_bytes, current);
  set_counter(CTR_CACHE_CURRENT_KB, kb32(current));
  set_counter(CTR_CACHE_MINIMUM_KB, kb32(s->minimum.total_bytes));
  set_counter(CTR_CACHE_MAXIMUM_KB, kb32(s->maximum.total_bytes));
  set_counter(CTR_CACHE_PEAK_KB, kb32(s->peak_bytes));
}

// Must follow each change of the current plan, since cache_usable_pages adds this figure to the
// pages there are. A cache of fixed size has no headroom, even if its maximum is larger.
void update_headroom(CacheSizeState* s) {
  s->headroom = s->dynamic && s->maximum.page_count > s->current.page_count ? s->maximum.page_count - s->current.page_count : 0;
}

}  // namespace

// Chooses the sizes, makes the three plans, reserves address space for the largest and commits
// memory for the current one only. Later growth thus never moves a buffer or a frame. Failures
// return null with the state freed; on success the cache holds the state until
// cache_sizing_release.
PageCache* cache_create_sized(const CacheSizeInputs& inputs) {
  CacheSizeChoice choice = cache_choose_sizes(inputs);
  for (const CacheSizeMessage& m : choice.messages) {
    print_message(m.number, static_cast<uint32_t>(m.first), static_cast<uint32_t>(m.second));
  }
  if (!choice.built) return nullptr;
  if (choice.large_memory) return cache_create_large_memory(choice, inputs);
  void* raw = mem_alloc(sizeof(CacheSizeState));
  if (raw == nullptr) return nullptr;
  CacheSizeState* s = new (raw) CacheSizeState();
  s->unit = choice.unit;
  s->dynamic = choice.dynamic;
  const uint32_t page_shift = choice.page_shift;
  const uint64_t page = uint64_t{1} << page_shift;
  s->pages_per_unit = static_cast<uint32_t>(std::max<uint64_t>(choice.unit / page, 1));
  s->minimum_bytes = choice.minimum;
  s->maximum_bytes = choice.maximum;
  if (!cache_plan_size(choice.minimum, page_shift, s->unit, &s->minimum) ||
      !cache_plan_size(choice.maximum, page_shift, s->unit, &s->maximum) ||
      !cache_plan_size(choice.initial, page_shift, s->unit, &s->current)) {
    state_free(s);
    return nullptr;
  }
  // Address space for the largest size, once.
  uint64_t reserved = 0;
  s->buffer_raw = cache_region_reserve_backoff(s->maximum.buffer_bytes, s->unit, &reserved);
  s->buffer_raw_bytes = reserved;
  // A region too small for the maximum can still serve, but one that cannot hold even the minimum
  // plan is given up.
  if (s->buffer_raw == nullptr || reserved < s->minimum.buffer_bytes) {
    state_free(s);
    return nullptr;
  }
  if (reserved < s->maximum.buffer_bytes) {
    print_message(MSG_CACHE_ADDRESS_SPACE_SHORT, kb32(reserved));
    // The reservation is cut to whole units: 103 pages' worth with 4 pages per unit gives 100. The
    // maximum plan, and the current one if it is larger, are lowered to fit.
    const uint32_t pages = static_cast<uint32_t>(reserved / page / s->pages_per_unit * s->pages_per_unit);
    s->maximum.page_count = s->maximum.frame_budget = pages;
    s->maximum.buffer_bytes = uint64_t{pages} * page;
    s->maximum.total_bytes = std::min(s->maximum.total_bytes, reserved);
    if (s->current.page_count > pages) {
      s->current.page_count = s->current.frame_budget = pages;
      s->current.buffer_bytes = uint64_t{pages} * page;
    }
    if (s->minimum.page_count > pages) {
      state_free(s);
      return nullptr;
    }
  }
  s->max_pages = s->maximum.page_count;
  s->max_frames = std::max(s->maximum.frame_count, s->max_pages * CACHE_FRAMES_PER_PAGE);
  s->current.frame_count = std::max(s->current.frame_count, s->current.page_count);
  const uint64_t system_page = std::max<uint64_t>(inputs.system_page_size, 1);
  s->frame_raw_bytes = round_up(uint64_t{s->max_frames} * FRAME_BYTES, system_page);
  s->frame_raw = plat_reserve(s->frame_raw_bytes);
  const uint64_t frames_bytes = round_up(uint64_t{s->current.frame_count} * FRAME_BYTES, system_page);
  const uint64_t buffer_bytes = uint64_t{s->current.page_count} * page;
  s->live = static_cast<uint8_t*>(mem_alloc(s->max_pages));
  const uint32_t units = (s->max_pages + s->pages_per_unit - 1) / s->pages_per_unit;
  s->unit_live = static_cast<uint16_t*>(mem_alloc(sizeof(uint16_t) * units));
  s->spare = static_cast<uint8_t**>(mem_alloc(sizeof(uint8_t*) * s->max_pages));
  // The order matters: the commits come last, so they run only once the frame region and the three
  // arrays are known to exist.
  if (s->frame_raw == nullptr || s->live == nullptr || s->unit_live == nullptr || s->spare == nullptr ||
      !plat_commit(s->frame_raw, frames_bytes) || !plat_commit(s->buffer_raw, buffer_bytes)) {
    state_free(s);
    return nullptr;
  }
  std::memset(s->live, 0, s->max_pages);
  std::memset(s->unit_live, 0, sizeof(uint16_t) * units);
  // The first slots start out live without passing through `spare`, as they are handed over with
  // the cache itself. Counting them per unit here lets the first shrink find out when a unit is
  // empty.
  for (uint32_t i = 0; i < s->current.page_count; ++i) {
    s->live[i] = 1;
    ++s->unit_live[i / s->pages_per_unit];
  }
  // Only frames that lie wholly within the committed bytes count; the limit is needed because
  // rounding up may leave room for more than max_frames.
  s->frames_committed = static_cast<uint32_t>(std::min<uint64_t>(frames_bytes / FRAME_BYTES, s->max_frames));
  s->limit_pages = s->current.page_count;
  s->target = s->current;
  update_headroom(s);
  PageCache* c = cache_build_sized(page_shift, s->current.page_count, s->current.frame_count, s->max_frames,
                                   static_cast<uint8_t*>(s->buffer_raw), s->buffer_raw_bytes,
                                   static_cast<CacheFrame*>(s->frame_raw), s);
  publish_sizes(s, s->current.total_bytes);
  return c;
}

// The cache is made the running one before its size is reported. Returns 0, with g_page_cache
// untouched, when no cache could be made.
int cache_create_from_context(const StartupContext* context, uint64_t files_total) {
  PageCache* c = cache_create_sized(cache_size_inputs(context, files_total));
  if (c == nullptr) return 0;
  g_page_cache = c;
  c->report_size();
  return 1;
}

void cache_sizing_release(PageCache*, CacheSizeState* state) { state_free(state); }

void cache_sizing_report(const PageCache* cache) {
  CacheSizeState* s = cache->sizing_;
  print_message(MSG_CACHE_SIZE, kb32(s->current.total_bytes));
  print_message(MSG_CACHE_SIZE_LIMITS, kb32(s->minimum.total_bytes), kb32(s->maximum.total_bytes));
}

// ---- growth and shrinking ----

namespace {

// Under the resize lock: the buffer leaves circulation; its unit is decommitted when it
// was the unit's last live buffer. A slot already out of circulation is left alone (false):
// counted out twice, its unit's count would wrap, the unit would never count as empty
// again, and a growth would put its slots back in circulation without committing them.
bool retire_locked(CacheSizeState* s, uint8_t* region, uint32_t page_shift, uint32_t slot) {
  if (s->live[slot] == 0) return false;
  s->live[slot] = 0;
  const uint32_t unit = slot / s->pages_per_unit;
  // With 4 pages per unit, slots 4 to 7 form unit 1: retiring 4, 5 and 6 only lowers the count,
  // and retiring 7 gives the memory back. After that the address must not be touched until a
  // growth commits the unit again.
  if (--s->unit_live[unit] == 0) {
    (void)plat_decommit(region + (static_cast<size_t>(unit) * s->pages_per_unit << page_shift),
                        static_cast<size_t>(s->pages_per_unit) << page_shift);
  }
  return true;
}

}  // namespace

// Pops buffers until one lies below the limit; null means none was left. The cache must have a
// sizing state. The count is copied to spare_buffers_ at the end, so that it can be read without
// the lock.
uint8_t* PageCache::take_spare_buffer() {
  CacheSizeState* s = sizing_;
  uint8_t* buffer = nullptr;
  lock_acquire(&s->lock);
  while (s->spare_count != 0 && buffer == nullptr) {
    uint8_t* b = s->spare[--s->spare_count];
    const uint32_t slot = static_cast<uint32_t>((b - region_) >> page_shift_);
    if (slot < s->limit_pages) {
      buffer = b;
    } else if (retire_locked(s, region_, page_shift_, slot)) {
      // A shrink came after the growth that committed it.
      budget_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  spare_buffers_.store(s->spare_count, std::memory_order_relaxed);
  lock_release(&s->lock);
  return buffer;
}

// True means the buffer is out of circulation and its memory may be gone, so the caller must drop
// the pointer; false leaves it with the caller. The limit is tested under the lock, so a growth
// that has just raised it keeps the buffer.
bool PageCache::retire_buffer(uint8_t* buffer) {
  CacheSizeState* s = sizing_;
  if (s == nullptr) return false;
  const uint32_t slot = static_cast<uint32_t>((buffer - region_) >> page_shift_);
  lock_acquire(&s->lock);
  const bool retire = slot >= s->limit_pages && retire_locked(s, region_, page_shift_, slot);
  if (retire) budget_.fetch_sub(1, std::memory_order_relaxed);
  lock_release(&s->lock);
  return retire;
}

// Works in two stages under the resize lock: memory is committed first, where a failure can still
// be backed out of, then limit, buffers and frames are changed, where nothing can fail. A plan
// smaller than the current one or beyond the region is refused with 0.
int PageCache::grow(const CacheSizePlan& plan_in) {
  CacheSizeState* s = sizing_;
  if (s == nullptr) return 0;
  CacheSizePlan plan = plan_in;
  lock_acquire(&s->lock);
  if (plan.page_count < s->current.page_count || plan.page_count > s->max_pages) {
    lock_release(&s->lock);
    return 0;
  }
  const uint32_t old_frames = frame_count_.load(std::memory_order_relaxed);
  // The frame array does not get shorter, so a plan with fewer frames than there are now keeps the
  // present number.
  plan.frame_count = std::clamp(std::max(plan.frame_count, plan.page_count), old_frames, s->max_frames);
  // Commit first: a failure changes nothing.
  if (plan.frame_count > s->frames_committed) {
    const size_t system_page = plat_page_size();
    // Rounded down to a system page, because the last counted frame may end in the middle of one;
    // the next frame would begin in that same page.
    const size_t from = static_cast<size_t>(s->frames_committed) * sizeof(CacheFrame) / system_page * system_page;
    const size_t to = std::min<size_t>(round_up(static_cast<size_t>(plan.frame_count) * sizeof(CacheFrame), system_page),
                                       s->frame_raw_bytes);
    if (!plat_commit(static_cast<uint8_t*>(s->frame_raw) + from, to - from)) {
      lock_release(&s->lock);
      return 0;
    }
    // Recorded at once: if a buffer commit fails below, these frames stay committed and the next
    // growth finds them ready.
    s->frames_committed = static_cast<uint32_t>(std::min<size_t>(to / sizeof(CacheFrame), s->max_frames));
  }
  const size_t unit_bytes = static_cast<size_t>(s->pages_per_unit) << page_shift_;
  uint32_t committed_units_from = UINT32_MAX;
  for (uint32_t slot = 0; slot < plan.page_count; slot += s->pages_per_unit) {
    const uint32_t unit = slot / s->pages_per_unit;
    // A unit with a live buffer is still committed. The others, never used or emptied by a shrink,
    // need a commit before their slots can go out.
    if (s->unit_live[unit] != 0) continue;
    if (!plat_commit(region_ + static_cast<size_t>(unit) * unit_bytes, unit_bytes)) {
      // Give back the units committed here (none of them is live yet).
      for (uint32_t u = committed_units_from; u < unit; ++u) {
        // The range may include units that were in use before this call. Those have live buffers
        // and must be left alone; the test tells them from the ones committed here.
        if (s->unit_live[u] == 0) (void)plat_decommit(region_ + static_cast<size_t>(u) * unit_bytes, unit_bytes);
      }
      lock_release(&s->lock);
      return 0;
    }
    if (committed_units_from == UINT32_MAX) committed_units_from = unit;
  }
  // Raise the limit, then put the new buffers in circulation.
  s->limit_pages = plan.page_count;
  retire_from_.store(s->limit_pages < s->max_pages ? region_ + (static_cast<size_t>(s->limit_pages) << page_shift_)
                                                   : nullptr,
                     std::memory_order_release);
  uint32_t added = 0;
  for (uint32_t slot = 0; slot < plan.page_count; ++slot) {
    // A slot above the old limit may still be live, its buffer having been busy during the shrink.
    // It was never taken off the budget and must not be added twice. After a shrink from 100 to 80
    // pages with slot 90 busy the budget is 81; growing back to 100 adds 19.
    if (s->live[slot] != 0) continue;
    s->live[slot] = 1;
    ++s->unit_live[slot / s->pages_per_unit];
    s->spare[s->spare_count++] = region_ + (static_cast<size_t>(slot) << page_shift_);
    ++added;
  }
  budget_.fetch_add(added, std::memory_order_relaxed);
  // New frames: made whole, put in their buckets and ring B, then counted.
  for (uint32_t i = old_frames; i < plan.frame_count; ++i) {
    CacheBucket* b = bucket_of(i);
    lock_acquire(&b->lock);
    make_free_frame(i, nullptr);
    lock_release(&b->lock);
  }
  // Stored with release order after the frames are complete, so a reader that loads the count with
  // acquire order, as shrink does, does not see an unfinished frame.
  frame_count_.store(plan.frame_count, std::memory_order_release);
  spare_buffers_.store(s->spare_count, std::memory_order_relaxed);
  s->current = plan;
  s->target = plan;
  update_headroom(s);
  const uint64_t size = s->current.total_bytes;
  publish_sizes(s, size);
  lock_release(&s->lock);
  print_message(MSG_CACHE_RESIZED, kb32(size));
  return 1;
}

// Gives back what is free now and leaves the rest to follow: a busy buffer above the limit goes
// when it reaches retire_buffer or take_spare_buffer. The plan counts as current at once, so the
// budget can stay above its page count for a while.
int PageCache::shrink(const CacheSizePlan& plan) {
  CacheSizeState* s = sizing_;
  if (s == nullptr) return 0;
  lock_acquire(&s->lock);
  if (plan.page_count > s->current.page_count) {
    lock_release(&s->lock);
    return 0;
  }
  // The limit is lowered before the sweep, so that buffers coming free while it runs are already
  // judged by the new limit.
  s->limit_pages = plan.page_count;
  uint8_t* from = region_ + (static_cast<size_t>(s->limit_pages) << page_shift_);
  retire_from_.store(from, std::memory_order_release);
  // Free buffers above the limit go at once.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s->spare_count; ++i) {
    uint8_t* b = s->spare[i];
    if (b >= from) {
      if (retire_locked(s, region_, page_shift_, static_cast<uint32_t>((b - region_) >> page_shift_))) {
        budget_.fetch_sub(1, std::memory_order_relaxed);
      }
    } else {
      s->spare[kept++] = b;
    }
  }
  s->spare_count = kept;
  spare_buffers_.store(kept, std::memory_order_relaxed);
  // Buffers of idle, clean, unpinned frames above the limit: the frame keeps its identity
  // without a buffer (not valid, ring B), as after the victim search took its buffer.
  const uint32_t frames = frame_count_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < frames; ++i) {
    CacheFrame* f = &frames_[i];
    CacheBucket* b = lock_frame_bucket(f);
    if (b == nullptr) continue;
    uint8_t* buffer = f->data;
    // close_if_unpinned comes last because it changes the frame: the pin count is closed only once
    // the other conditions hold. A changed page is passed over, since its contents would be lost
    // with the buffer.
    if (buffer != nullptr && buffer >= from && f->handles == nullptr && f->io_state == 0 &&
        !(f->flags & FRAME_CHANGED) && f->pin_count.close_if_unpinned()) {
      f->data = nullptr;
      f->flags = static_cast<uint8_t>((f->flags & ~(FRAME_IN_RING_A | FRAME_REUSABLE)) | FRAME_NOT_VALID);
      frame_uncount(f);
      ring_b_.append(f);
      if (retire_locked(s, region_, page_shift_, static_cast<uint32_t>((buffer - region_) >> page_shift_))) {
        budget_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    lock_release(&b->lock);
  }
  CacheSizePlan next = plan;
  next.frame_count = frame_count_.load(std::memory_order_relaxed);  // the frame array keeps its length
  s->current = next;
  s->target = next;
  update_headroom(s);
  const uint64_t size = s->current.total_bytes;
  publish_sizes(s, size);
  lock_release(&s->lock);
  print_message(MSG_CACHE_RESIZED, kb32(size));
  return 1;
}

// The size is read without the lock, but grow tests the plan again under it and refuses one that a
// larger growth has overtaken. A step that would pass the maximum is refused here, not cut to fit.
bool PageCache::grow_on_demand() {
  CacheSizeState* s = sizing_;
  CacheSizePlan plan;
  if (!cache_plan_size(s->current.total_bytes + CACHE_GROWTH_STEP, page_shift_, s->unit, &plan)) return false;
  if (plan.total_bytes > s->maximum.total_bytes || plan.page_count > s->max_pages) return false;
  return grow(plan) != 0;
}

// `victims` is a running count, and the window is the stretch of it since turnover_from_. When a
// window closes, its speed decides whether the cache may grow, up to what the open files and lent
// buffers could use. Does nothing for a cache that is fixed in size or windowed.
void PageCache::grow_on_turnover(uint32_t victims) {
  CacheSizeState* s = sizing_;
  if (s == nullptr || !s->dynamic || windowed_) return;
  uint32_t from = turnover_from_.load(std::memory_order_relaxed);
  // The first victim opens the first window, so that the first burst is measured; each
  // later window is a share of the cache, so that a burst of new or changed pages (an
  // insert) grows the cache after writing out that share rather than all of it.
  const bool first = victims <= CACHE_TURNOVER_CHECK_EVERY && from == 0;
  if (!first && victims - from < std::max<uint32_t>(budget_.load(std::memory_order_relaxed) / CACHE_TURNOVER_SHARE, 1)) return;
  // One search closes the window and opens the next.
  if (!turnover_from_.compare_exchange_strong(from, victims, std::memory_order_relaxed)) return;
  const uint32_t now = thr_tick();
  uint32_t requests = 0;
  (void)ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests);
  lock_acquire(&s->lock);
  const uint32_t started = turnover_tick_.exchange(now, std::memory_order_relaxed);
  const uint32_t requests_before = turnover_requests_;
  // A plain field, so it is read and replaced under the lock, together with the tick the window
  // started at.
  turnover_requests_ = requests;
  // Too fast: the share turned over within its part of the window, or with one page
  // request in CACHE_RESIZE_REPLACEMENT_RATIO or more needing a victim (a cache that reads
  // from disk turns over slowly, but it turns over all the same).
  const bool fast = turnover_started_ && !first &&
                    (now - started <= CACHE_TURNOVER_WINDOW_MS / CACHE_TURNOVER_SHARE ||
                     uint64_t{requests - requests_before} <= uint64_t{victims - from} * CACHE_RESIZE_REPLACEMENT_RATIO);
  // Set after `fast` is worked out: the first window has no earlier tick or request count to be
  // measured against.
  turnover_started_ = true;
  const uint64_t current = s->current.total_bytes;
  const uint64_t maximum = s->maximum.total_bytes;
  lock_release(&s->lock);
  if (!fast || current >= maximum) return;
  // What the cache may usefully hold: the open files' pages with a quarter more for the
  // files' growth, and the buffers lent to heaps.
  const long lent = lent_.load(std::memory_order_relaxed);
  const uint64_t files = cache_open_files_total();
  // For 400 MB of open files this asks for 500 MB, provided CACHE_GROWTH_STEP is no more than 100
  // MB, plus the lent buffers. The count of lent buffers is signed and is ignored unless positive.
  const uint64_t wanted = files + std::max(files / 4, CACHE_GROWTH_STEP) + (lent > 0 ? uint64_t(lent) << page_shift_ : 0);
  // One window at most doubles the cache, or adds one growth step if that is more: 64 MB may
  // become 128 MB, subject to the maximum and to what is wanted.
  const uint64_t target = std::min({current + std::max(current, CACHE_GROWTH_STEP), maximum, wanted});
  if (target <= current) return;
  CacheSizePlan plan;
  if (!cache_plan_size(target, page_shift_, s->unit, &plan) || plan.total_bytes > maximum ||
      plan.page_count > s->max_pages) {
    return;
  }
  (void)grow(plan);
}

// ---- the running cache's sizes ----

namespace {

CacheSizeState* sized_cache(PageCache** cache) {
  *cache = page_cache();
  return *cache != nullptr ? (*cache)->sizing() : nullptr;
}

}  // namespace

// A cache without a sizing state is measured by its buffers alone, frame budget times page size,
// without tables. With no cache the size is 0.
uint64_t cache_current_size() {
  PageCache* c;
  CacheSizeState* s = sized_cache(&c);
  if (s == nullptr) return c != nullptr ? uint64_t{c->frame_budget()} * c->page_size() : 0;
  lock_acquire(&s->lock);
  uint64_t v = s->current.total_bytes;
  lock_release(&s->lock);
  return v;
}

uint64_t cache_minimum_size() {
  PageCache* c;
  CacheSizeState* s = sized_cache(&c);
  return s != nullptr ? s->minimum.total_bytes : cache_current_size();
}

uint64_t cache_maximum_size() {
  PageCache* c;
  CacheSizeState* s = sized_cache(&c);
  return s != nullptr ? s->maximum.total_bytes : cache_current_size();
}

// Returns 1 only when the size was changed; a target that comes to the present size gives 0, as a
// failure does. The current size may change after it is read here, so grow and shrink check the
// plan again under the lock.
int cache_resize_to(uint64_t target) {
  PageCache* c;
  CacheSizeState* s = sized_cache(&c);
  if (s == nullptr) return 0;
  target = std::clamp(target, s->minimum.total_bytes, s->maximum.total_bytes);
  CacheSizePlan plan;
  if (!cache_plan_size(target, c->page_shift(), s->unit, &plan)) return 0;
  // Planning rounds the budget up to a unit and caps it, so the plan can fall outside limits that
  // the clamped target met.
  if (plan.total_bytes < s->minimum.total_bytes || plan.total_bytes > s->maximum.total_bytes) return 0;
  const uint64_t current = cache_current_size();
  if (plan.total_bytes == current) return 0;
  if (plan.total_bytes > current) return c->grow(plan);
  return c->shrink(plan);
}

// Returns 1 when `n` pages are there already or the cache could be grown for them. A growth that
// would pass the maximum is refused, not made in part.
int cache_reserve_pages(uint32_t n, bool may_grow) {
  PageCache* c = page_cache();
  if (c == nullptr) return 0;
  if (n <= c->pages_in_use()) return 1;
  CacheSizeState* s = c->sizing();
  if (!may_grow || s == nullptr) return 0;
  const uint64_t page = c->page_size();
  uint32_t available = c->pages_in_use();
  if (n <= available) return 1;
  // Small shortfalls are raised to a minimum so that repeated requests do not each cause a tiny
  // resize: 16 missing pages of 4 KB are 64 KB, and the larger of that and
  // CACHE_RESERVE_MIN_SHORTFALL is used.
  const uint64_t shortfall = std::max<uint64_t>(uint64_t{n - available} * page, CACHE_RESERVE_MIN_SHORTFALL);
  CacheSizePlan plan;
  if (!cache_plan_size(cache_current_size() + shortfall, c->page_shift(), s->unit, &plan)) return 0;
  if (plan.total_bytes > s->maximum.total_bytes) return 0;
  return c->grow(plan);
}

// Counts pages the cache could still grow by as well as those it has. Without a sizing state there
// is no headroom to add.
uint32_t cache_usable_pages() {
  PageCache* c = page_cache();
  if (c == nullptr) return 0;
  CacheSizeState* s = c->sizing();
  uint32_t headroom = 0;
  if (s != nullptr) {
    lock_acquire(&s->lock);
    headroom = s->headroom;
    lock_release(&s->lock);
  }
  return headroom + c->pages_in_use();
}

bool cache_dynamic_sizing() {
  PageCache* c;
  CacheSizeState* s = sized_cache(&c);
  return s != nullptr && s->dynamic;
}

uint64_t cache_target_plan_bytes() {
  PageCache* c;
  CacheSizeState* s = sized_cache(&c);
  if (s == nullptr) return cache_current_size();
  lock_acquire(&s->lock);
  uint64_t v = s->target.total_bytes;
  lock_release(&s->lock);
  return v;
}

// ---- the resize task's decision ----

CacheResizeDecision cache_resize_decide(const CacheResizeInputs& in) {
  // Depends only on its inputs and changes nothing, so it can be tried with made-up samples. It
  // sets a target first and then decides whether moving there is allowed.
  CacheResizeDecision d;
  const CacheResizeSample& p = in.previous;
  const CacheResizeSample& q = in.latest;
  // A counter that went down was reset or wrapped, and the differences below are then meaningless.
  // Growth is ruled out for this pass; shrinking does not depend on them.
  const bool backwards = q.requests < p.requests || q.hits < p.hits || q.reads < p.reads ||
                         q.replacements < p.replacements || q.tick < p.tick;
  const uint32_t requests = q.requests - p.requests, replacements = q.replacements - p.replacements;
  // Growth needs evidence from the interval: at least 1000 ticks, some requests, some replacements
  // and some page reads. An idle cache does not grow, however much memory is free.
  bool grow = !backwards && q.tick - p.tick >= 1000 && requests != 0 && replacements != 0 && q.reads != p.reads;
  uint64_t target;
  if (in.working_set == 0) {
    // Without a working set figure memory cannot be judged, so growth must be earned by pressure:
    // at least one request in CACHE_RESIZE_REPLACEMENT_RATIO has to have needed a replacement.
    if (uint64_t{replacements} * CACHE_RESIZE_REPLACEMENT_RATIO < requests) grow = false;
    target = std::min(in.heap_peak_bytes + in.target_plan_bytes, in.maximum);
  } else {
    // Memory the process holds plus what is free is what it could have: 300 MB resident and 500 MB
    // available give 800 MB, less the margin. The inner min stops the subtraction at 0.
    const uint64_t u = in.available_physical + in.working_set;
    target = std::clamp(u - std::min(u, CACHE_RESIZE_FREE_MARGIN), in.minimum, in.maximum);
    if (in.files_total == 0) {
      grow = false;
    } else {
      // The files' total can pull the target below the minimum; cache_resize_to clamps it again
      // before anything is changed.
      target = std::min({target, in.files_total, in.maximum});
    }
  }
  d.target = target;
  d.grow_allowed = grow;
  // Shrinking needs no activity, only a known working set, since without one the target says
  // nothing about memory being short.
  const bool allowed = target > in.current ? grow : (target < in.current && in.working_set != 0);
  const uint64_t diff = target > in.current ? target - in.current : in.current - target;
  // A difference of exactly CACHE_RESIZE_MIN_MOVE or less is ignored, so small swings in free
  // memory do not move the cache back and forth.
  d.resize = allowed && diff > CACHE_RESIZE_MIN_MOVE;
  return d;
}
