// Read-ahead of a page-order table scan in 64 KB groups: a ScanPrefetch owns a transfer
// buffer of one group (65536 / page size pages) and reads the table's pages of one group
// of its page bitmap into the cache in one transfer (PageCache::prefetch_run). It is
// counted: the scan holds one reference and every read under way another, so a scan that
// ends while its read is in flight only marks the record cancelled and the read's
// completion lets it go.
//
// Thread-safety: the reference count and the cancel flag are atomics; a read completes on
// the cache's I/O side, where only done() touches the record. One scan starts reads, and
// only while no read of the record is under way (reference count below 2).
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/page_cache.h"
#include "cache/page_io_request.h"

class ScanPrefetch final : public PageRunRead {
 public:
  // A record for reads of `database`'s file that holds `first_page` (its file bits);
  // none when the group of this page size does not fit one transfer or memory is refused.
  static ScanPrefetch* create(uint8_t database, uint32_t first_page, uint32_t page_size);
  // The scan lets go (cancelled when a read is still under way).
  void cancel();
  // Starts the read of the table's pages of the group at `group_first` (bit i of `bits`:
  // page group_first + i). 1 when a transfer started; 0 when a read is still under way,
  // every page is cached, or the file does not take run reads.
  int start(uint32_t group_first, uint32_t bits);
  uint32_t unit() const { return unit_; }
  bool busy() const { return refs_.load(std::memory_order_acquire) >= 2; }

  void done() override { release(); }

 private:
  ScanPrefetch() = default;
  ~ScanPrefetch() override;
  void release();

  std::atomic<int32_t> refs_{1};
  std::atomic<bool> cancelled_{false};
  uint32_t unit_ = 0;
  uint32_t file_bits_ = 0;
  BigBuffer big_{};
};
