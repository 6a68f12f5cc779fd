// Helpers of the tests that run a database in a page cache: running a body as a task, the
// check number of a fatal stop, the exclusive section, a test database's file information,
// and pages filled, changed and read back with recognisable patterns.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cache/database_file.h"
#include <gtest/gtest.h>

#include "cache/page_cache.h"
#include "../runtime/task_harness.h"

namespace cache_test {

// Runs body as the task package's first task with the page I/O requests of the cache (if
// one is made) started around it; every cache test runs its tasks through it.
void run_with_cache_io(TaskMode mode, const std::function<void()>& body);
// Runs body as the only task of a task package (fibers; threads with ROWAN_TEST_THREADS).
void in_task(const std::function<void()>& body);
// Runs body and answers the check number of the fatal stop it raised (0 when none); after a
// failed internal check the server runs again (a system error's stop state is kept).
uint32_t fatal_code_of(const std::function<void()>& body);
// Runs body inside the database's exclusive section (checkpoints and flushes need it).
void in_exclusive(const std::function<void()>& body);

// A page cache of `budget` pages of 1 << shift bytes made the process's cache, and its end.
// A cache of `budget` pages for a test; in large-memory mode (test_cache_window_mode, from
// the environment) with fewer windows than pages.
PageCache* start_test_cache(uint32_t shift, uint32_t budget);
const char* test_cache_window_mode();
void stop_test_cache(PageCache** cache);

// Crashes: seed 0 loses every unsynced write together; another seed keeps, loses or tears
// each one on its own (test_file_crash). crash_seeds() answers {0, 1, 2} unless
// ROWAN_CRASH_SEEDS=n asks for seeds 1..n (from ROWAN_CRASH_SEED_BASE + 1 on), as
// scripts/crash-seeds.sh does.
std::vector<uint64_t> crash_seeds();
void set_crash_seed(uint64_t seed);
uint64_t crash_seed();
// Applies the crash of the current seed to the tracked files; answers the writes lost or torn.
uint32_t crash_disk();

// File information of a test database of `page_size` pages with the given stamp.
void init_test_info(DbFileInfo* info, uint32_t page_size, uint32_t stamp);
// Clears injected file faults, the server's stop state and the write log after a test.
void reset_test_state();

// `count` new pages of file 0, each filled with a pattern of its number and `seed`.
std::vector<uint32_t> fill_new_pages(PageCache* cache, uint8_t db, uint32_t count, uint32_t seed);
// Changes a page's content (pattern of `seed`) through the cache.
void change_page(PageCache* cache, uint8_t db, uint32_t page, uint32_t seed);
// A page as the cache has it, and page `index` of a file as stored.
std::vector<uint8_t> cached_page(PageCache* cache, uint8_t db, uint32_t page);
std::vector<uint8_t> disk_page(DatabaseFile* file, uint32_t index);

// Bare files: pages as they stand, without a database header.
using PageFill = std::function<void(uint32_t page, uint8_t* data)>;
// An unlinked temporary file of `pages` pages of `page_size` bytes, each filled by `fill`
// (by default its number in word 0 and zeros after it). Answers the descriptor, or -1.
int make_page_file(uint32_t pages, uint32_t page_size, const PageFill& fill = {});
// Reads `file` through `os` from the descriptor as a bare file of `pages` pages of
// 1 << shift bytes, and registers it as file 0 of `set`, the set of `database`.
void attach_bare_file(DatabaseFile* file, OsFile* os, int fd, const char* name, uint32_t shift,
                      uint32_t pages, DbFileSet* set, uint8_t database);

}  // namespace cache_test
