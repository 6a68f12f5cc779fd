// The part of a database file object that the page cache uses: where a page lives, the
// before-update hook and the page check. The file object itself (growth, page directories,
// redirection, free pages) is built with the database-file module; this header is its
// owner's declaration for the cache.
//
// Thread-safety: the counters and the page limit are atomics; the operations may be called
// from any task holding the pin the cache documents next to each call.
#pragma once

#include <atomic>
#include <cstdint>

struct OsFile;
struct CacheFrame;

class DatabaseFile {
 public:
  virtual ~DatabaseFile() = default;
  // Operation 1: runs before the first change of a fixed page after its last write (the
  // caller holds the write pin; the cache then marks the frame changed).
  virtual void before_update(CacheFrame* frame) = 0;
  // The page check run on every completed fix: 0/1 fine, 2 and 3 are counted.
  virtual int check_page(const void* buffer, uint32_t page) = 0;

  OsFile* os_file = nullptr;             // page transfers go through this file
  const char* name = nullptr;            // for fatal reports
  uint32_t page_base = 0;                // page number of the file's first page
  std::atomic<uint32_t> page_limit{0};   // pages at or beyond base + limit do not exist
  std::atomic<int32_t> changed_pages{0};  // cached pages of this file with flag 0x02
};

// The file of `database` that holds `page` (top 4 bits select it), or nullptr.
DatabaseFile* db_file_of_page(uint8_t database, uint32_t page);
