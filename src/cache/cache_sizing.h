// Cache memory sizing and resizing: how large the page cache is made at start-up (page
// size, minimum, maximum and initial size, 64-bit byte counts, from the start-up record and
// the machine's memory), the layout of the cache for a byte budget (CacheSizePlan), and the
// growth and shrinking of a running cache within address space reserved once for its
// maximum (page buffers and frames are committed in place, so nothing ever moves).
//
// Growth commits buffers and frames: new buffers wait in the cache's free-buffer list until
// the victim search hands them out; new frames go to ring B. Shrinking lowers the buffer
// limit: every buffer above it that is free, or held by an idle clean unpinned frame, is
// decommitted at once; a buffer above it that is busy (pinned, changed, under I/O, lent)
// is decommitted when it next comes free (the victim search, a returned buffer), so a shrink
// never waits for tasks and never takes a page from under a pin. The frame array keeps its
// length: frames cost 128 bytes and are never freed, only re-keyed.
//
// Thread-safety: sizing runs before any task uses the cache; growth, shrinking and the
// retirement of a buffer take the cache's resize lock (lock order: the search lock, the
// resize lock, then one bucket lock; the retirement is entered with no lock held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct StartupContext;
class PageCache;

// Limits and defaults of the sizing (bytes).
constexpr uint64_t CACHE_FALLBACK_BYTES = 0x200000;        // 2 MB: the smallest default cache
constexpr uint64_t CACHE_GIVEN_SIZE_LIMIT = 0xF8000000;    // a given initial or maximum size
constexpr uint64_t CACHE_DEFAULT_INITIAL_LIMIT = 0x40000000;  // 1 GB: a default initial size
constexpr uint64_t CACHE_GROWTH_STEP = 0x40000;            // 256 KB: growth on demand
// A dynamic cache whose victim search takes as many buffers as the cache holds within this
// time grows (PageCache::grow_on_turnover); it looks every CACHE_TURNOVER_CHECK_EVERY
// victims.
constexpr uint32_t CACHE_TURNOVER_WINDOW_MS = 2000;
constexpr uint32_t CACHE_TURNOVER_CHECK_EVERY = 32;
// The window is measured over this share of the cache's buffers (and of the time), so
// that a cache filling with new or changed pages grows after writing out a quarter of
// them rather than all of them.
constexpr uint32_t CACHE_TURNOVER_SHARE = 4;
constexpr uint64_t CACHE_RESERVE_MIN_SHORTFALL = 0x8000;   // 32 KB: growth for a page budget
constexpr uint64_t CACHE_REGION_MIN_BYTES = 153600;        // the smallest region reserved
constexpr uint64_t CACHE_REGION_MIN_STEP = 0x8000;         // reservation back-off step floor
constexpr uint64_t CACHE_RESIZE_MIN_MOVE = 0xFFFF;         // smaller resize steps are ignored
constexpr uint64_t CACHE_RESIZE_FREE_MARGIN = 0x500000;    // 5 MB left to the system
constexpr uint32_t CACHE_RESIZE_PERIOD_MS = 60000;
constexpr uint64_t CACHE_LARGE_MEMORY_MIN_INITIAL = 0xB8000000;
constexpr uint64_t CACHE_LARGE_MEMORY_MIN_PHYSICAL = 0xC0000000;
constexpr uint64_t CACHE_LARGE_MEMORY_KEEP = 0x8000000;    // 128 MB left to the system
// Shares of physical memory: the default initial size is 1/16 of the total, the default
// maximum 1/4 of it, so a default cache stays well below physical memory.
constexpr uint32_t CACHE_DEFAULT_INITIAL_SHARE = 16;
constexpr uint32_t CACHE_DEFAULT_MAXIMUM_SHARE = 4;
// The resize task grows the cache without a working-set figure only when at least one
// request in 64 replaced a clean page.
constexpr uint32_t CACHE_RESIZE_REPLACEMENT_RATIO = 64;
// The plan's ceiling: at most 2^26 pages (the rings' 32-bit sequence numbers stay far from
// wrapping within one capacity).
constexpr uint32_t CACHE_PLAN_MAX_PAGES = 1u << 26;
// Frames per page buffer (free frames let a page keep its identity while its buffer
// serves another).
constexpr uint32_t CACHE_FRAMES_PER_PAGE = 2;

// The layout of the cache for one byte budget.
struct CacheSizePlan {
  uint64_t total_bytes = 0;  // the budget rounded up to the allocation unit
  uint32_t frame_count = 0;
  uint32_t bucket_count = 0;
  uint32_t page_count = 0;
  uint32_t ring_a_capacity = 0;
  uint32_t use_ring_capacity = 0;
  uint32_t ring_b_capacity = 0;
  uint32_t frame_budget = 0;  // frames that get a page buffer
  uint32_t reserved = 0;
  uint64_t buffer_bytes = 0;
};

// Plans a cache of `budget` bytes with pages of 2^page_shift bytes and allocation unit
// `unit` (a power of two, at least the page size): false (plan of 0 pages) when the budget
// leaves nothing for pages. The page count is a multiple of the pages per unit.
bool cache_plan_size(uint64_t budget, uint32_t page_shift, uint32_t unit, CacheSizePlan* plan);

// What start-up sizing is given besides the start-up record.
struct CacheSizeInputs {
  uint64_t cache_min_bytes = 0;      // 0: not given
  uint64_t cache_max_bytes = 0;
  uint64_t cache_initial_bytes = 0;
  bool dynamic = true;
  bool large_memory = false;         // asked for
  uint64_t address_space_cap = 0;
  uint32_t page_shift = 0;           // from the record (raised to at least 10)
  uint32_t system_page_size = 4096;
  uint64_t total_physical = 0;
  uint64_t available_physical = 0;
  uint64_t files_total = 0;          // bytes of the database files to be started
  bool physical_routines = false;    // large-memory routines present
  bool lock_pages_privilege = false;
};

// One message start-up sizing prints: its number and up to two arguments.
struct CacheSizeMessage {
  uint32_t number;
  uint64_t first;
  uint64_t second;
};

// The sizes start-up sizing chose.
struct CacheSizeChoice {
  bool built = false;  // false: the cache cannot be built (message 5076)
  uint32_t page_shift = 0;
  uint32_t unit = 0;   // allocation unit: the larger of the page and the system page
  uint64_t initial = 0, minimum = 0, maximum = 0;
  bool dynamic = false;
  bool large_memory = false;
  std::vector<CacheSizeMessage> messages;
};

// Steps 1 to 4 of start-up sizing: the page size, large-memory mode, the initial, minimum
// and maximum sizes. A pure function of its inputs.
CacheSizeChoice cache_choose_sizes(const CacheSizeInputs& in);

// The inputs start-up sizing takes from the start-up record and the machine.
CacheSizeInputs cache_size_inputs(const StartupContext* context, uint64_t files_total);

// Reserves up to `bytes` of address space, backing off by halving steps on refusal and
// trying larger again on success, never below CACHE_REGION_MIN_BYTES; answers the base and
// the reserved size (a multiple of `unit`), or nullptr.
void* cache_region_reserve_backoff(uint64_t bytes, uint32_t unit, uint64_t* reserved);

// Large-memory mode (cache_windows.cpp): the chosen initial size in physical pages, and as
// many windows as the address space allows (less 64 MB, within the record's cap); none when
// the pages or windows cannot be had. The cache neither grows nor shrinks.
PageCache* cache_create_large_memory(const CacheSizeChoice& choice, const CacheSizeInputs& inputs);

// Builds the cache from the start-up record (messages printed, g_page_cache set): 1, or 0
// when it cannot be built (the caller prints message 5076 and ends with status 4).
int cache_create_from_context(const StartupContext* context, uint64_t files_total);
// The same from explicit inputs (the start-up record's route and the tests').
PageCache* cache_create_sized(const CacheSizeInputs& inputs);

// The running cache's sizes (g_page_cache): committed bytes of page buffers.
uint64_t cache_current_size();
uint64_t cache_minimum_size();
uint64_t cache_maximum_size();
// Resizes g_page_cache toward `target` bytes (clamped between its minimum and maximum):
// 1 when the size changed, 0 when not (equal, a step below 64 KB, or nothing could be
// committed or freed).
int cache_resize_to(uint64_t target);
// 1 when `n` pages can be taken from the cache for other uses (growing it when
// `may_grow` and within the maximum).
int cache_reserve_pages(uint32_t n, bool may_grow);
// Pages the cache can still hand out: its growth headroom plus the idle pages.
uint32_t cache_usable_pages();

// The resize task's figures at one expiry.
struct CacheResizeSample {
  uint32_t requests = 0;      // counter 103
  uint32_t hits = 0;          // counter 102
  uint32_t reads = 0;         // counter 104
  uint32_t replacements = 0;  // counter 110
  uint32_t tick = 0;          // milliseconds
};
struct CacheResizeInputs {
  CacheResizeSample previous, latest;
  uint64_t working_set = 0;         // 0: not reported
  uint64_t available_physical = 0;
  uint64_t heap_peak_bytes = 0;     // engine heap's peak pages times the page size
  uint64_t target_plan_bytes = 0;
  uint64_t current = 0, minimum = 0, maximum = 0;
  uint64_t files_total = 0;         // open database files except the log
};
struct CacheResizeDecision {
  bool resize = false;
  uint64_t target = 0;
  bool grow_allowed = false;
};
// Steps 2 to 4 of the resize task (a pure function).
CacheResizeDecision cache_resize_decide(const CacheResizeInputs& in);

// The resize task (dynamic sizing only): every `period_ms` (CACHE_RESIZE_PERIOD_MS at the
// server) its timer posts one pass to an engine worker task; a pass samples the cache's
// counters (requests 103, hits 102, file reads 104, clean replacements 110), the process's
// working set and the free memory, and resizes the cache toward cache_resize_decide's
// target. The first pass only keeps its sample. Started after the page I/O service and
// stopped (the timer closed, a pass under way waited for) before it; both on a task.
void cache_resizer_start(int32_t period_ms);
void cache_resizer_stop();
// The figures of one pass as the server has them now (previous sample given).
CacheResizeSample cache_resize_sample_now();
CacheResizeInputs cache_resize_gather(const CacheResizeSample& previous, const CacheResizeSample& latest);
// Applies one pass's figures to g_page_cache: 1 when its size changed. With
// g_cache_resize_diagnostic set, a resize first prints message 9229 (free memory in KB).
int cache_resize_apply(const CacheResizeInputs& inputs);
extern bool g_cache_resize_diagnostic;
// Passes the resize task has run (the first, sample-only one included).
uint32_t cache_resizer_passes();
// Bytes of the files of every open database except the transaction log (the target's
// ceiling: a cache larger than its data has nothing to hold).
uint64_t cache_open_files_total();
// Whether g_page_cache sizes itself (dynamic sizing on), and its target plan's bytes.
bool cache_dynamic_sizing();
uint64_t cache_target_plan_bytes();

// Internal steps shared with page_cache.cpp.
struct CacheFrame;
struct CacheSizeState;
PageCache* cache_build_sized(uint32_t page_shift, uint32_t budget, uint32_t frame_count, uint32_t max_frames,
                             uint8_t* region, size_t region_bytes, CacheFrame* frames, CacheSizeState* state);
void cache_sizing_release(PageCache* cache, CacheSizeState* state);
void cache_sizing_report(const PageCache* cache);
