// The cache's resize task: a timer whose expiry posts one pass to an engine worker task;
// the pass samples the counters and the memory figures and resizes the cache (see
// cache_sizing.h).
#include <algorithm>
#include <atomic>
#include <new>

#include "cache/cache_sizing.h"
#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "platform/sysinfo.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/system_info.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "runtime/timer.h"
#include "runtime/work.h"

bool g_cache_resize_diagnostic = false;

namespace {

class CacheResizer final : public Timer {
 public:
  void expire() override;

  class PassItem final : public WorkItem {
   public:
    int run(TaskContext* task) override;
    const char* describe() const override { return "cache resize"; }
    CacheResizer* resizer = nullptr;
  };
  PassItem pass_item;
  int32_t period_ms = CACHE_RESIZE_PERIOD_MS;
  bool started = false;            // the first pass ran (pass item only)
  CacheResizeSample previous{};    // pass item only
  void pass();
};

std::atomic<CacheResizer*> g_resizer{nullptr};
std::atomic<uint32_t> g_resizer_passes{0};

uint32_t server_counter(int n) {
  uint32_t v = 0;
  return ctr_get_server(n, &v) ? v : 0;
}

void CacheResizer::expire() {
  // The pass takes the resize and bucket locks: it runs on an engine worker task, never on
  // the timer task. Expiries that come while it runs are counted by the timer, not run
  // twice at once (two passes never overlap).
  thr_post_work(&pass_item);
}

void CacheResizer::pass() {
  const CacheResizeSample latest = cache_resize_sample_now();
  if (started) {
    (void)cache_resize_apply(cache_resize_gather(previous, latest));
  }
  started = true;
  previous = latest;
  g_resizer_passes.fetch_add(1, std::memory_order_relaxed);
}

int CacheResizer::PassItem::run(TaskContext* task) {
  CacheResizer* r = resizer;
  // One pass per expiry; the timer is armed again before the expiry ends (once it has
  // ended, a stop may free the resizer).
  do {
    sched_enter_shared(task);
    r->pass();
    sched_leave_shared(task);
    timer_arm(r, r->period_ms);
  } while (timer_callback_done(r) != 0);
  return 1;
}

}  // namespace

CacheResizeSample cache_resize_sample_now() {
  CacheResizeSample s;
  s.requests = server_counter(CTR_SERVER_CACHE_REQUESTS);
  s.hits = server_counter(CTR_SERVER_CACHE_HITS);
  s.reads = server_counter(CTR_FILE_PAGE_READS);
  s.replacements = server_counter(CTR_CLEAN_PAGES_TAKEN);
  s.tick = thr_tick();
  return s;
}

uint64_t cache_open_files_total() {
  uint64_t total = 0;
  for (uint32_t d = 0; d < 256; ++d) {
    DbFileSet* set = dbf_set_of(static_cast<uint8_t>(d));
    if (set == nullptr) continue;
    for (uint32_t k = 0; k < DBF_MAX_FILES; ++k) {
      if (k == DBF_FILE_LOG) continue;
      const DatabaseFile* f = set->files[k];
      if (f == nullptr || f->os_file == nullptr) continue;
      total += uint64_t{f->page_count()} << f->page_shift;
    }
  }
  return total;
}

CacheResizeInputs cache_resize_gather(const CacheResizeSample& previous, const CacheResizeSample& latest) {
  CacheResizeInputs in;
  in.previous = previous;
  in.latest = latest;
  in.working_set = sys_process_memory(PLAT_MEM_RESIDENT);
  in.available_physical = sys_available_physical_memory();
  PageCache* c = page_cache();
  const uint64_t page = c != nullptr ? c->page_size() : 0;
  const int64_t peak = g_heap_pages_peak.load(std::memory_order_relaxed);
  in.heap_peak_bytes = peak > 0 ? static_cast<uint64_t>(peak) * page : 0;
  in.target_plan_bytes = cache_target_plan_bytes();
  in.current = cache_current_size();
  in.minimum = cache_minimum_size();
  in.maximum = cache_maximum_size();
  in.files_total = cache_open_files_total();
  return in;
}

int cache_resize_apply(const CacheResizeInputs& inputs) {
  if (!cache_dynamic_sizing()) return 0;
  const CacheResizeDecision d = cache_resize_decide(inputs);
  if (!d.resize) return 0;
  if (g_cache_resize_diagnostic) {
    char text[300];
    msg_format(MSG_CACHE_RESIZE_MEMORY, text, sizeof text,
               static_cast<uint32_t>(std::min<uint64_t>(inputs.available_physical / 1024, 0xFFFFFFFFu)));
    msg_print_line(text);
  }
  return cache_resize_to(d.target);
}

uint32_t cache_resizer_passes() { return g_resizer_passes.load(std::memory_order_relaxed); }

void cache_resizer_start(int32_t period_ms) {
  if (!cache_dynamic_sizing() || g_resizer.load(std::memory_order_acquire) != nullptr) return;
  void* raw = mem_alloc(sizeof(CacheResizer));
  if (raw == nullptr) return;  // the cache keeps its size; growth on demand still works
  CacheResizer* r = new (raw) CacheResizer();
  r->pass_item.resizer = r;
  r->period_ms = period_ms > 0 ? period_ms : static_cast<int32_t>(CACHE_RESIZE_PERIOD_MS);
  g_resizer.store(r, std::memory_order_release);
  timer_arm(r, r->period_ms);
}

void cache_resizer_stop() {
  CacheResizer* r = g_resizer.exchange(nullptr, std::memory_order_acq_rel);
  if (r == nullptr) return;
  timer_close(r);  // waits for a pass under way (it ends its expiry last)
  r->~CacheResizer();
  mem_free(r);
}
