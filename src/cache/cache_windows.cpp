// Large-memory mode of the page cache: pages kept in physical pages (or the paging file's
// pages, large_memory.h) and a smaller set of windows mapped onto the pages of the frames in
// use (see PageCache::create_windowed).
//
// The cache's buffers are the windows; each window shows one physical page, and a frame that
// holds a window holds that page. A window can leave its frame while the frame stays idle
// and clean (window_take): the frame then keeps its page without a window
// (frame_physical_), and pinning it maps a window again (FRAME_IO_WINDOW, frame_wait_io).
// The victim search hands out windows together with their pages; a victim without a window
// gives its page, and a window is taken for it. Frames without a window are never changed,
// pinned, written or opened to lock-free read pins, so the write paths and the lock-free
// pins always find a window.
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cache/cache_sizing.h"
#include "cache/large_memory.h"
#include "cache/page_cipher.h"
#include "cache/page_cache.h"
#include "platform/address_space.h"
#include "platform/physical_pages.h"
#include "platform/sysinfo.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/task.h"

namespace {

// Passes of the window search that find nothing before the cache is declared exhausted:
// each waits for an outstanding request or yields, so pins held for a moment end first.
constexpr uint32_t WINDOW_SEARCH_WAITS = 4096;
// Writes of changed pages the window search starts before it waits once for a request.
constexpr uint32_t WINDOW_WRITE_PAUSE = 41;

// Emulated page numbers of physical page `physical` (system_pages of them, in order).
void emulated_pages(int32_t physical, uint32_t system_pages, uint64_t* out) {
  for (uint32_t k = 0; k < system_pages; ++k) out[k] = static_cast<uint64_t>(physical) * system_pages + k;
}

// An AES page cipher under a random key of 32 bytes (as 64 hexadecimal digits); none when
// the system gives no random bytes or the cipher cannot start.
PageCipher* paging_cipher_make() {
  uint8_t key[32];
  size_t got = 0;
  while (got < sizeof key) {
    ssize_t n = ::getrandom(key + got, sizeof key - got, 0);
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  char text[2 * sizeof key + 1];
  for (size_t i = 0; i < sizeof key; ++i) std::snprintf(text + 2 * i, 3, "%02x", key[i]);
  std::memset(key, 0, sizeof key);
  PageCipher* cipher = cipher_create_aes(text, 2 * sizeof key);
  std::memset(text, 0, sizeof text);
  if (cipher != nullptr && cipher->init() != 1) cipher = cipher_destroy(cipher);
  return cipher;
}

}  // namespace

PageCache* PageCache::create_windowed(uint32_t page_shift, uint32_t physical_pages, uint32_t windows) {
  if (page_shift < 12 || page_shift > 16 || physical_pages == 0 || windows == 0 || windows > physical_pages) {
    return nullptr;
  }
  const uint32_t page_size = 1u << page_shift;
  const uint32_t system_pages = page_size / AWE_EMULATED_PAGE;
  const size_t window_bytes = static_cast<size_t>(windows) << page_shift;
  const bool emulated = awe_emulation_enabled();
  // The windows: reserved address space, committed read-write for the emulation (which
  // copies pages in and out), mapped onto the physical pages otherwise.
  uint8_t* region = static_cast<uint8_t*>(plat_reserve(window_bytes));
  if (region == nullptr) return nullptr;
  int set = -1;
  PageCipher* own_cipher = nullptr;
  if (emulated && awe_emul_cipher() == nullptr) {
    // The paging file holds pages of every database, enciphered ones among them: its pages
    // are enciphered with a key nobody keeps beyond this process.
    own_cipher = paging_cipher_make();
    if (own_cipher == nullptr) {
      plat_release(region, window_bytes);
      return nullptr;
    }
    awe_emul_set_cipher(own_cipher);
  }
  if (emulated) {
    uint64_t count = 0;
    uint64_t n = static_cast<uint64_t>(physical_pages) * system_pages;
    auto* table = static_cast<uint64_t*>(mem_alloc(sizeof(uint64_t) * n));
    bool ok = table != nullptr && plat_commit(region, window_bytes) && awe_emul_set_windows(region, window_bytes) &&
              awe_emul_allocate(n, &count, table) && count == n;
    // Window i starts with physical page i (the frames' first pages, as a plain cache's
    // buffers): consecutive emulated pages from the table's start.
    ok = ok && awe_emul_map(region, static_cast<uint64_t>(windows) * system_pages, table);
    mem_free(table);
    if (!ok) {
      awe_emul_free();
      if (own_cipher != nullptr) {
        awe_emul_set_cipher(nullptr);
        cipher_destroy(own_cipher);
      }
      plat_release(region, window_bytes);
      return nullptr;
    }
  } else {
    set = plat_physical_create(static_cast<uint64_t>(physical_pages) << page_shift);
    if (set < 0 || !plat_physical_map(set, region, window_bytes, 0)) {
      plat_physical_free(set);
      plat_release(region, window_bytes);
      return nullptr;
    }
  }
  auto* frame_physical = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * physical_pages * 2));
  auto* window_physical = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * windows));
  if (frame_physical == nullptr || window_physical == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  for (uint32_t i = 0; i < physical_pages * 2; ++i) frame_physical[i] = -1;
  for (uint32_t w = 0; w < windows; ++w) window_physical[w] = static_cast<int32_t>(w);

  // Frames 0 .. windows - 1 hold the windows (and physical pages 0 .. windows - 1); frames
  // up to physical_pages - 1 hold the further physical pages without a window.
  PageCache* c = build(page_shift, windows, physical_pages * 2, physical_pages * 2, region, window_bytes, nullptr);
  c->windowed_ = true;
  c->windows_emulated_ = emulated;
  c->window_cipher_ = own_cipher;
  c->physical_set_ = set;
  c->window_count_ = windows;
  c->system_pages_ = system_pages;
  c->frame_physical_ = frame_physical;
  c->window_physical_ = window_physical;
  c->budget_.store(physical_pages, std::memory_order_relaxed);
  for (uint32_t i = windows; i < physical_pages; ++i) {
    CacheFrame* f = &c->frames_[i];
    CacheBucket* b = c->bucket_of(i);
    lock_acquire(&b->lock);
    frame_physical[i] = static_cast<int32_t>(i);
    f->flags = FRAME_IN_RING_A | FRAME_NOT_VALID;
    f->use_stamp = c->use_ring_.append(f);
    c->ring_a_.append(f);  // its ring B entry is passed over: the frame holds memory
    lock_release(&b->lock);
  }
  return c;
}

void PageCache::windows_release() {
  if (windows_emulated_) {
    awe_emul_free();
    if (window_cipher_ != nullptr) {
      awe_emul_set_cipher(nullptr);
      window_cipher_ = cipher_destroy(window_cipher_);
    }
  } else {
    plat_physical_free(physical_set_);
  }
  physical_set_ = -1;
  mem_free(frame_physical_);
  mem_free(window_physical_);
  frame_physical_ = nullptr;
  window_physical_ = nullptr;
  windowed_ = false;
}

uint8_t* PageCache::window_for_frame(CacheFrame* f) {
  // The caller keeps the frame (pinned or under I/O): its physical page stays its own.
  int32_t physical = frame_physical_[f - frames_];
  uint8_t* window = window_take();
  window_map(window, physical);
  return window;
}

void PageCache::window_map(uint8_t* window, int32_t physical) {
  if (windows_emulated_) {
    uint64_t pages[16];
    emulated_pages(physical, system_pages_, pages);
    if (!awe_emul_map(window, system_pages_, pages)) fatal_system_error(nullptr, ERR_FATAL_PAGE_READ);
  } else if (!plat_physical_map(physical_set_, window, page_size_, static_cast<uint64_t>(physical) << page_shift_)) {
    fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  }
  window_physical_[window_index(window)] = physical;
  window_maps_.fetch_add(1, std::memory_order_relaxed);
  ctr_add_server(CTR_CACHE_REMAPS, 1);
}

uint8_t* PageCache::window_take() {
  uint32_t writes = 0;
  for (uint32_t pass = 0;; ++pass) {
    const uint32_t n = frame_count_.load(std::memory_order_acquire);
    // The first round passes over pages used lately (the newer half of the use ring) and
    // takes the window of an older or reusable one; the second takes any it finds.
    for (uint32_t k = 0; k < 2 * n; ++k) {
      CacheFrame* f = &frames_[window_hand_.fetch_add(1, std::memory_order_relaxed) % n];
      CacheBucket* b = lock_frame_bucket(f);
      if (b == nullptr) continue;
      const bool recent = k < n && !(f->flags & (FRAME_IN_RING_A | FRAME_NOT_VALID)) && frame_age(f->use_stamp) >= 64;
      if (f->data == nullptr || recent || f->io_state != 0 || f->owner != nullptr ||
          !f->pin_count.close_if_unpinned()) {
        lock_release(&b->lock);
        continue;
      }
      if (f->flags & FRAME_CHANGED) {
        // A changed page keeps its window until it is written: its write starts here (as
        // the victim search's does), and its window is free to take once it ends.
        f->flags |= FRAME_REUSABLE;
        f->io_state |= FRAME_IO_WRITING;
        lock_release(&b->lock);
        victim_writes_.fetch_add(1, std::memory_order_relaxed);
        start_ring_a_write(f);
        if (++writes == 1) writing_searches_.fetch_add(1, std::memory_order_relaxed);
        if (writes % WINDOW_WRITE_PAUSE == 0) thr_wait_request_or_work();
        continue;
      }
      uint8_t* window = f->data;
      const uint32_t w = window_index(window);
      f->data = nullptr;
      frame_physical_[f - frames_] = window_physical_[w];
      window_physical_[w] = -1;
      if (windows_emulated_) {
        // The page goes back to the paging file before anyone maps it elsewhere: a pin of
        // the frame waits for the transfer and then maps a window of its own.
        f->io_state |= FRAME_IO_READING;
        lock_release(&b->lock);
        const bool written = awe_emul_map(window, system_pages_, nullptr) != 0;
        lock_acquire(&b->lock);
        if (!written) {
          lock_release(&b->lock);
          fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
        }
        f->io_state &= static_cast<uint16_t>(~FRAME_IO_READING);
        if (f->io_state == 0) cond_broadcast_if_waiting(&f->io_waiters);
      }
      lock_release(&b->lock);
      return window;
    }
    if (pass >= WINDOW_SEARCH_WAITS) fatal_system_error(nullptr, ERR_FATAL_CACHE_EXHAUSTED);
    if (thr_wait_request_or_work() == 0) thr_yield();
  }
}

void PageCache::frame_window_fill(CacheFrame* f, CacheBucket* b) {
  // Others pinning the frame meanwhile wait as for a read; the pin keeps its page.
  f->io_state = FRAME_IO_READING;
  const int32_t physical = frame_physical_[f - frames_];
  lock_release(&b->lock);
  uint8_t* window = window_take();
  window_map(window, physical);
  lock_acquire(&b->lock);
  f->data = window;
  frame_physical_[f - frames_] = -1;
  f->io_state &= static_cast<uint16_t>(~FRAME_IO_READING);
  if (f->io_state == 0) cond_broadcast_if_waiting(&f->io_waiters);
}

PageCache* cache_create_large_memory(const CacheSizeChoice& choice, const CacheSizeInputs& inputs) {
  const uint32_t shift = std::max<uint32_t>(choice.page_shift, 12);
  const uint64_t page = uint64_t{1} << shift;
  const uint64_t pages = std::min<uint64_t>(choice.initial / page, UINT32_MAX / 2);
  if (pages == 0) return nullptr;
  // The windows' address space: what is available less 64 MB (all of it when less is),
  // within the record's cap.
  constexpr uint64_t KEEP_VIRTUAL = 0x4000000;
  uint64_t virtual_bytes = plat_available_virtual_memory();
  if (virtual_bytes > KEEP_VIRTUAL) virtual_bytes -= KEEP_VIRTUAL;
  if (inputs.address_space_cap != 0) virtual_bytes = std::min(virtual_bytes, inputs.address_space_cap);
  const uint64_t windows = std::min<uint64_t>(pages, virtual_bytes / page);
  if (windows == 0) return nullptr;
  return PageCache::create_windowed(shift, static_cast<uint32_t>(pages), static_cast<uint32_t>(windows));
}
