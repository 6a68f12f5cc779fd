// Reading the log to its clean end (see log_reader.h).
#include "txn/log_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

LogReader::~LogReader() {
  if (fd_ >= 0) plat_file_close(fd_);
  std::free(page_);
}

int32_t LogReader::open(const char* path) {
  fd_ = plat_file_open_regular(path, O_RDONLY);
  if (fd_ < 0) {
    const int32_t e = -fd_;
    fd_ = -1;
    return e;
  }
  // The shift is taken unverified from the first 60 bytes because the page size is needed to read
  // the whole page; its range bounds the allocation.
  uint8_t first[LOG_HDR_BYTES];
  if (plat_file_read_at(fd_, first, sizeof first, 0) != static_cast<int64_t>(sizeof first)) return -29988;
  const uint8_t shift = first[LOG_HDR_OFF_PAGE_SHIFT];
  if (shift < 9 || shift > 15) return -29988;
  page_size_ = 1u << shift;
  page_ = static_cast<uint8_t*>(std::malloc(page_size_));
  if (page_ == nullptr) return ENOMEM;
  if (plat_file_read_at(fd_, page_, page_size_, 0) != static_cast<int64_t>(page_size_) ||
      !log_header_read(page_, page_size_, &header_)) {
    return -29988;
  }
  // Positioned before the first data page: the first read moves onto it.
  page_number_ = LOG_PAGE_BASE;
  // Looking like the end of a full page is what lets next_page() go on to index 1; a smaller limit
  // would end the log at once.
  offset_ = limit_ = page_size_;
  return 0;
}

bool LogReader::next_page() {
  // Only a full page continues on the next one; the page being filled was the last.
  if (ended_ || limit_ < page_size_) {
    ended_ = true;
    return false;
  }
  const uint32_t next = page_number_ + 1;
  // Page number 0xD0000001 wraps to index 1; the product is 64-bit because offsets can pass 4 GiB.
  const uint64_t at = static_cast<uint64_t>(log_page_index(next)) * page_size_;
  if (plat_file_read_at(fd_, page_, page_size_, at) != static_cast<int64_t>(page_size_)) {
    ended_ = true;
    return false;
  }
  const uint16_t valid = log_page_valid_length(page_, page_size_, next);
  if (valid == 0) {
    ended_ = true;
    return false;
  }
  // Moved only after the page proved valid, so at the end the position stays just behind the last
  // good byte.
  page_number_ = next;
  offset_ = LOG_FIRST_DATA_OFFSET;
  limit_ = valid;
  return true;
}

bool LogReader::at_end() {
  while (offset_ >= limit_) {
    if (!next_page()) return true;
  }
  return false;
}

int LogReader::read_bytes(void* destination, size_t n) {
  auto* out = static_cast<uint8_t*>(destination);
  while (n > 0) {
    if (offset_ >= limit_ && !next_page()) return 0;
    // A 100-byte read at offset 4076 of a full 4096-byte page takes 20 bytes here and 80 from
    // offset 20 of the next page. If the log ends in between, the first part is already consumed.
    const size_t take = n < limit_ - offset_ ? n : limit_ - offset_;
    std::memcpy(out, page_ + offset_, take);
    out += take;
    offset_ = static_cast<uint32_t>(offset_ + take);
    n -= take;
  }
  return 1;
}
