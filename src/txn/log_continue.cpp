// Positioning the log writer after replay (see LogWriter::log_continue_at).
#include <cstring>

#include "platform/file_io.h"
#include "txn/log_writer.h"

int32_t LogWriter::log_continue_at(uint32_t page_number, uint32_t offset) {
  if (!open_) return static_cast<int32_t>(LogOpenResult::BAD_FILE);
  // A record ending exactly at a page's end is followed by the next page's first record.
  if (offset >= page_size_) {
    ++page_number;
    offset = LOG_FIRST_DATA_OFFSET;
  }
  if (page_number <= LOG_PAGE_BASE || offset < LOG_FIRST_DATA_OFFSET) return static_cast<int32_t>(LogOpenResult::BAD_FILE);
  const uint32_t index = log_page_index(page_number);
  uint16_t valid = 0;
  if (index < file_.allocated_pages) {
    if (plat_file_read_at(file_.fd, page_, page_size_, static_cast<uint64_t>(index) << page_shift_) !=
        static_cast<int64_t>(page_size_)) {
      return static_cast<int32_t>(LogOpenResult::BAD_FILE);
    }
    valid = log_page_valid_length(page_, page_size_, page_number);
  }
  if (valid == 0) {
    // Replay read nothing from this page: it starts empty.
    if (offset != LOG_FIRST_DATA_OFFSET) return static_cast<int32_t>(LogOpenResult::BAD_FILE);
    log_page_init(page_, page_size_, page_number);
  } else if (valid < offset) {
    return static_cast<int32_t>(LogOpenResult::BAD_FILE);
  }
  // The cut record's bytes go: the page's used length becomes the record boundary.
  std::memset(page_ + offset, 0, page_size_ - offset);
  page_number_ = page_number;
  offset_ = offset;
  durable_used_ = offset;
  durable_check_ = log_page_check(page_, static_cast<uint16_t>(offset));
  log_page_stamp(page_, static_cast<uint16_t>(offset), static_cast<uint16_t>(offset), durable_check_);
  // Later pages may hold the rest of the cut record (pages written ahead of the record's
  // end): formatted again, they read as the end of the log.
  if (index + 1 < file_.allocated_pages) format_pages(index + 1, file_.allocated_pages);
  write_current_page(true);
  sync_files();
  lock_acquire(&writer_lock_);
  flushed_.store(flush_mark(page_number_, offset_), std::memory_order_release);
  lock_release(&writer_lock_);
  return 0;
}
