// System information and small utilities used by start-up code, the page cache and the
// diagnostics: processors, page size and memory figures; a hex dump of a database page;
// the current date and time as a DateTime32; the server state; closures; and the two
// routines of the singly linked text lists.
//
// Thread-safety: every routine may be called from any thread; a page dump appends whole
// lines but dumps of one file from several threads may interleave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/fatal_error.h"

// ---- Machine ----
int sys_processor_count();
size_t sys_page_size();
uint64_t sys_total_physical_memory();
uint64_t sys_available_physical_memory();
// Bytes of address space still open to the process, or 0xFFFFFFFF when 4 GB or more.
uint32_t sys_available_virtual_memory();
// The process's memory use of a PlatProcessMemoryKind (platform/sysinfo.h); 0 when unknown.
uint64_t sys_process_memory(int kind);

// ---- Page dumps ----

// Suffix appended to a database file's name to name its page-dump file.
constexpr const char* SYS_PAGE_DUMP_SUFFIX = ".pagedump";

// Appends a hex dump of one page (page_size bytes) of the database file `database_file` to
// the file named after it with SYS_PAGE_DUMP_SUFFIX. Page contents are user data: the dump
// file is created with mode 0600, an existing one is narrowed to 0600, and a symbolic link
// or a file of another owner in its place is refused. Returns false when nothing was written.
bool mem_dump_page(const char* database_file, uint32_t page_size, const void* page, uint32_t page_number);
// The same to an explicit dump-file path (the worker of mem_dump_page).
bool mem_dump_page_to(const char* dump_path, uint32_t page_size, const void* page, uint32_t page_number);

// ---- Dates ----

// The current local date and time as a DateTime32: day number x 1440 + hours x 60 +
// minutes, or for years from 7911 on the day number with the top five bits set.
uint32_t date_now_minutes();
// The same for given broken-down values (month 0-11, day 1-31).
uint32_t date_minutes_from_parts(int year, int month, int day, int hour, int minute);
// Forwarders to the calendar library's relative-form conversions.
uint32_t date_from_epoch_minutes_fwd(uint32_t minutes);
uint32_t date_to_epoch_minutes_fwd(uint32_t date);

// ---- Tasks ----
// Sets the current task's page-mode word, which the page layer reads (reset per request).
// Does nothing outside the task package.
void sched_set_page_mode(uint32_t value);

// ---- Server state ----
inline uint32_t srv_get_state() { return g_server_state.load(std::memory_order_acquire); }

// ---- Closures ----
struct Closure {
  intptr_t (*routine)(void* argument);
  void* argument;
};
inline intptr_t closure_call(const Closure* closure) { return closure->routine(closure->argument); }

// ---- Singly linked text lists ----
struct StrListNode {
  StrListNode* next;
  const char* text;  // may be none
};

// Copies the texts into `destination` separated by `separator` (none before the first) and
// terminates it. A text is added (with its separator) only while separator, text and
// terminator still fit in `capacity`; the first that does not fit ends the copy. Answers
// the number of text characters stored, separators not counted.
size_t str_join_list(const StrListNode* list, char* destination, size_t capacity, char separator);
size_t str_list_count(const StrListNode* list);
