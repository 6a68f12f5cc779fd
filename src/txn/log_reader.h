// LogReader: reads the record bytes of a log file back, page by page, to the log's clean
// end: the end of the last page whose check holds, where a page that is not full ends the
// log. Replay parses records from it; a record cut by the end is not a record.
//
// Thread-safety: a reader belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "txn/log_format.h"

class LogReader {
 public:
  LogReader() = default;
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Opens the log file read-only and reads its header. 0, an errno value, or -29988 when the
  // header page is not a valid log header.
  int32_t open(const char* path);
  const LogHeaderFields& header() const { return header_; }
  // Copies n bytes to `destination`; 1, or 0 at the end of the log (then nothing is consumed
  // past the end and the reader stays at the end).
  int read_bytes(void* destination, size_t n);
  // Position of the next byte to read (a record's start: log_record_position rule).
  uint32_t page_number() const { return page_number_; }
  uint32_t offset() const { return offset_; }
  LogPosition position() const {
    return log_record_position(page_number_, offset_, header_.page_shift, header_.base);
  }
  // The used length of the page being read.
  uint32_t page_limit() const { return limit_; }
  bool at_end();

 private:
  bool next_page();

  int fd_ = -1;
  LogHeaderFields header_;
  uint32_t page_size_ = 0;
  uint8_t* page_ = nullptr;
  uint32_t page_number_ = LOG_PAGE_BASE;
  uint32_t offset_ = 0;
  uint32_t limit_ = 0;
  bool ended_ = false;
};
