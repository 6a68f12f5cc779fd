// Group read-ahead of page-order table scans. See scan_prefetch.h.
#include "access/scan_prefetch.h"

#include <new>

#include "runtime/memory.h"

namespace {
constexpr uint32_t GROUP_BYTES = 65536;
}  // namespace

ScanPrefetch* ScanPrefetch::create(uint8_t database, uint32_t first_page, uint32_t page_size) {
  // Pages per group: 8192-byte pages give 8, while a page size above 65536 gives 0 and no record
  // is made.
  uint32_t unit = GROUP_BYTES / page_size;
  if (unit == 0 || unit > PAGE_RUN_MAX) return nullptr;
  void* raw = mem_alloc(sizeof(ScanPrefetch));
  if (raw == nullptr) return nullptr;
  auto* p = new (raw) ScanPrefetch();
  p->unit_ = unit;
  p->database = database;
  // The top four bits are kept here; start() puts them back over the low 28 bits of a group's page
  // number.
  p->file_bits_ = first_page & 0xF0000000u;
  p->buffer = page_cache()->alloc_big_buffer(unit, page_size, &p->big_);
  if (p->buffer == nullptr) {
    p->~ScanPrefetch();
    mem_free(raw);
    return nullptr;
  }
  return p;
}

ScanPrefetch::~ScanPrefetch() {
  if (big_.committed) page_cache()->free_big_buffer(&big_);
}

void ScanPrefetch::release() {
  // fetch_sub answers the count before: at 2 the other holder still needs the record, at 1 this
  // call destroys it.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~ScanPrefetch();
  mem_free(this);
}

void ScanPrefetch::cancel() {
  // Marked before the release, since the record may be freed after it.
  if (busy()) cancelled_.store(true, std::memory_order_release);
  release();
}

int ScanPrefetch::start(uint32_t group_first, uint32_t bits) {
  if (busy() || bits == 0) return 0;
  // Counted before the hand-over, because the read may complete and call done() before
  // prefetch_run returns.
  refs_.fetch_add(1, std::memory_order_acq_rel);
  file = nullptr;
  first_page = file_bits_ | (group_first & 0x0FFFFFFFu);
  count = unit_;
  mask = bits;
  if (page_cache()->prefetch_run(this) == 1) return 1;
  // Nothing started: no completion will let the reference go.
  refs_.fetch_sub(1, std::memory_order_acq_rel);
  return 0;
}
