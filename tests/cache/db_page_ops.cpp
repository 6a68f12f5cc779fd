#include "db_page_ops.h"
#include "runtime/engine_heap_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <mutex>
#include <string>

#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "cache/db_header.h"
#include "cache/large_memory.h"
#include "cache/page_header.h"
#include "cache/page_io_request.h"
#include "platform/file_faults.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

extern std::mutex g_test_write_log_mutex;
extern std::vector<uint64_t> g_test_write_log;
extern bool g_test_write_log_on;

namespace cache_test {

void run_with_cache_io(TaskMode mode, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    // As the server's start-up and shutdown: the page I/O requests and the idle writer live
    // while the task package runs (an idle-writer step posted to a package that ended would
    // never end its timer's expiry).
    bool io = g_page_cache != nullptr && g_page_io == nullptr;
    if (io) cache_io_start();
    struct Stop {
      bool io;
      ~Stop() {
        if (io) cache_io_stop();
      }
    } stop{io};
    body();
  });
}

void in_task(const std::function<void()>& body) {
  run_with_cache_io(getenv("ROWAN_TEST_THREADS") ? TaskMode::Thread : TaskMode::Fiber, [&] {
    TaskGroup group(1);
    group.spawn(body);
    group.wait();
  });
}

uint32_t fatal_code_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const TestFatalError& e) {
    // A failed internal check (six digits) stopped the server (291) as any fatal stop does;
    // the tests that expect one go on with the same database, so it runs again. A stop for a
    // system error keeps its state for the tests that read it.
    if (e.check_number >= 100000 && g_server_state.load() == ERR_FATAL) g_server_state.store(ERR_SUCCESS);
    return e.check_number;
  }
  return 0;
}

void in_exclusive(const std::function<void()>& body) {
  TaskContext* t = thr_current_task();
  ++t->exclusive_nesting;
  struct Leave {
    TaskContext* t;
    ~Leave() { --t->exclusive_nesting; }
  } leave{t};
  body();
}

namespace {
// ROWAN_TEST_CACHE_WINDOWS runs the tests' caches in large-memory mode: "memory" over
// physical pages, "emulated" over a paging file in the working directory. The cache has the
// budget's windows (as many buffers as a plain cache, so tests that keep every buffer busy
// at once still can) and twice as many pages: pages used beyond the windows are kept
// without one and mapped again when they are pinned.
std::string g_window_paging_file;
}  // namespace

const char* test_cache_window_mode() {
  const char* mode = std::getenv("ROWAN_TEST_CACHE_WINDOWS");
  return mode != nullptr && *mode != 0 ? mode : nullptr;
}

PageCache* start_test_cache(uint32_t shift, uint32_t budget) {
  PageCache* cache = nullptr;
  const char* mode = test_cache_window_mode();
  // Windows are whole system pages: a cache of smaller pages stays a plain one (large-memory
  // mode raises the page size instead, which such a test does not expect).
  if (mode != nullptr && shift >= 12) {
    if (std::strcmp(mode, "emulated") == 0) {
      g_window_paging_file = "rowan-test-paging-" + std::to_string(::getpid()) + ".bin";
      awe_emulation_enable(g_window_paging_file.c_str());
    }
    cache = PageCache::create_windowed(shift, budget * 2, budget);
    if (cache == nullptr) ADD_FAILURE() << "no cache in windows (" << mode << ")";
  } else {
    cache = PageCache::create(shift, budget);
  }
  // The cache installs itself as the heaps' page source; the test heaps keep theirs, so
  // that no heap page comes from (or outlives) the cache under test.
  page_source_set_services(test_heap_pages());
  g_page_cache = cache;
  return cache;
}

void stop_test_cache(PageCache** cache) {
  if (*cache == nullptr) return;
  g_page_cache = nullptr;
  PageCache::destroy(*cache);
  *cache = nullptr;
  if (!g_window_paging_file.empty()) {
    awe_emulation_disable();
    ::unlink(g_window_paging_file.c_str());
    g_window_paging_file.clear();
  }
}

namespace {
std::atomic<uint64_t> g_crash_seed{0};
}  // namespace

std::vector<uint64_t> crash_seeds() {
  const char* n = std::getenv("ROWAN_CRASH_SEEDS");
  if (n == nullptr) return {0, 1, 2};
  const char* b = std::getenv("ROWAN_CRASH_SEED_BASE");
  uint64_t base = b != nullptr ? std::strtoull(b, nullptr, 10) : 0;
  std::vector<uint64_t> seeds;
  for (uint64_t i = 1, count = std::strtoull(n, nullptr, 10); i <= count; ++i) seeds.push_back(base + i);
  return seeds;
}

void set_crash_seed(uint64_t seed) { g_crash_seed.store(seed); }
uint64_t crash_seed() { return g_crash_seed.load(); }

uint32_t crash_disk() {
  uint64_t seed = g_crash_seed.load();
  return seed == 0 ? test_file_drop_unsynced() : test_file_crash(seed);
}

void init_test_info(DbFileInfo* info, uint32_t page_size, uint32_t stamp) {
  dbinfo_init(info);
  info->page_size = page_size;
  info->usable_page_size = page_size - PAGE_HEADER_SIZE;
  info->stamp = stamp;
  info->format_version = 41;
}

void reset_test_state() {
  test_file_faults_reset();
  g_server_state.store(ERR_SUCCESS);
  std::lock_guard<std::mutex> g(g_test_write_log_mutex);
  g_test_write_log_on = false;
  g_test_write_log.clear();
}

std::vector<uint32_t> fill_new_pages(PageCache* cache, uint8_t db, uint32_t count, uint32_t seed) {
  std::vector<uint32_t> pages;
  uint32_t size = cache->page_size();
  for (uint32_t i = 0; i < count; ++i) {
    PageWriteGuard f = dbf_new_page(db, 0);
    uint32_t page = f.page();
    uint8_t* p = f.data();
    page_set_type_word(p, static_cast<uint16_t>(page_type_word(p) | PAGE_TYPE_INDEX));
    for (uint32_t k = PAGE_HEADER_SIZE; k + 4 <= size; k += 4) le32_put(p + k, page * 2654435761u + k + seed);
    f.release();
    pages.push_back(page);
  }
  return pages;
}

void change_page(PageCache* cache, uint8_t db, uint32_t page, uint32_t seed) {
  PageWriteGuard f = cache->fix_update(db, page);
  for (uint32_t k = PAGE_HEADER_SIZE; k + 4 <= cache->page_size(); k += 8) le32_put(f.data() + k, seed ^ k);
}

std::vector<uint8_t> cached_page(PageCache* cache, uint8_t db, uint32_t page) {
  PageReadGuard f = cache->fix_read(db, page);
  return std::vector<uint8_t>(f.data(), f.data() + cache->page_size());
}

std::vector<uint8_t> disk_page(DatabaseFile* file, uint32_t index) {
  std::vector<uint8_t> p(file->page_size());
  file->read_page(index, p.data());
  return p;
}

int make_page_file(uint32_t pages, uint32_t page_size, const PageFill& fill) {
  char name[] = "/tmp/rowan-pages-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return -1;
  ::unlink(name);
  std::vector<uint8_t> buf(page_size);
  for (uint32_t p = 0; p < pages; ++p) {
    std::fill(buf.begin(), buf.end(), 0);
    if (fill) {
      fill(p, buf.data());
    } else {
      std::memcpy(buf.data(), &p, 4);
    }
    if (::pwrite(fd, buf.data(), page_size, static_cast<off_t>(p) * page_size) != static_cast<ssize_t>(page_size)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void attach_bare_file(DatabaseFile* file, OsFile* os, int fd, const char* name, uint32_t shift,
                      uint32_t pages, DbFileSet* set, uint8_t database) {
  file_init(os);
  os->handle = fd;
  file->os_file = os;
  file->name = name;
  file->page_shift = shift;
  file->page_limit.store(pages);
  set->database = database;
  set->files[0] = file;
  dbf_set_register(set);
}

}  // namespace cache_test
