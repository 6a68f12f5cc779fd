// Test double of the database's heap-page services (see test_double_heap_pages.h).
#include "test_double_heap_pages.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/pageable_heap.h"
#include "runtime/pageable_heap_pages.h"

namespace {

// Valid frame numbers run from 0 to 1023, so load_paged_page can use this value itself to mean
// that no frame was found.
constexpr uint32_t FRAMES = 1024;

struct SavedPage {
  std::vector<unsigned char> bytes;
  uint32_t frame;  // where it was saved from
};

struct DbState {
  bool can_page = true;
  PageableHeapRef* tracked = nullptr;
  QueueLock tracked_lock;
  int64_t counters[76] = {};
};

class TestHeapPages final : public HeapPageServices {
 public:
  void* alloc_page(Database*, int32_t* source) override {
    std::lock_guard<std::mutex> g(mutex_);
    return take(lowest_free(), source);
  }
  void free_page(Database*, void* page, int32_t source) override { give_back(page, source); }
  // Copies the page out but leaves its frame in use; the frame only becomes free through
  // release_frame or free_page.
  uint32_t save_page(Database*, void* page, int32_t source) override {
    std::lock_guard<std::mutex> g(mutex_);
    auto* p = static_cast<unsigned char*>(page);
    uint32_t reference = next_reference_++;
    saved_[reference] = SavedPage{std::vector<unsigned char>(p, p + g_heap_page_size), static_cast<uint32_t>(source)};
    ++saves_;
    return reference;
  }
  void release_frame(Database*, void* page, int32_t source) override {
    // Scribble over the frame, so that nothing can keep reading a page after it went out.
    std::memset(page, 0xA5, g_heap_page_size);
    // Comes after the scribbling because the frame can be handed out again as soon as it is given
    // back, and a later memset would wipe its new owner's page.
    give_back(page, source);
  }
  void* load_paged_page(Database*, uint32_t reference, int32_t* source) override {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = saved_.find(reference);
    if (it == saved_.end()) return nullptr;
    uint32_t frame = it->second.frame;
    // Even with SameFrame the page moves when its old frame has been taken in the meantime.
    if (placement_ == ReloadPlacement::OtherFrame || in_use_[frame]) {
      // Walk from the top, skipping the old frame, so that pages land elsewhere.
      frame = FRAMES;
      // The test sees 1024 and the body starts at 1023, so a page saved from frame 0 comes back in
      // frame 1023 if that is free, while alloc_page fills from the bottom.
      for (uint32_t f = FRAMES; f-- > 0;) {
        if (!in_use_[f] && f != it->second.frame) {
          frame = f;
          break;
        }
      }
      if (frame == FRAMES) std::abort();
    }
    void* page = take(frame, source);
    std::memcpy(page, it->second.bytes.data(), g_heap_page_size);
    // A reference is good for one load: a second load with it returns null. The erase must follow
    // the copy, which reads the saved bytes.
    saved_.erase(it);
    return page;
  }
  bool can_page(Database* db) override { return state(db).can_page; }
  PageableHeapRef** tracked_list(Database* db) override { return &state(db).tracked; }
  QueueLock* tracked_lock(Database* db) override { return &state(db).tracked_lock; }
  void count_database(Database* db, int counter, int32_t delta) override {
    std::lock_guard<std::mutex> g(mutex_);
    // Indexes the map directly because state() would lock mutex_ again, and std::mutex is not
    // recursive.
    states_[db].counters[counter] += delta;
  }

  // Creates the entry on first use, with paging allowed. The reference stays valid after the lock
  // is dropped, since std::map does not move its nodes and no entry is erased.
  DbState& state(Database* db) {
    std::lock_guard<std::mutex> g(mutex_);
    return states_[db];
  }
  uint32_t frames_in_use() {
    std::lock_guard<std::mutex> g(mutex_);
    uint32_t n = 0;
    for (bool b : in_use_) n += b ? 1 : 0;
    return n;
  }
  uint32_t saved() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<uint32_t>(saved_.size());
  }

  ReloadPlacement placement_ = ReloadPlacement::OtherFrame;
  uint32_t saves_ = 0;

 private:
  uint32_t lowest_free() {
    for (uint32_t f = 0; f < FRAMES; ++f) {
      if (!in_use_[f]) return f;
    }
    std::abort();
  }
  // The caller holds mutex_, as for lowest_free. The arena is allocated on the first call, which
  // fixes the page size for good: a later change of g_heap_page_size aborts.
  void* take(uint32_t frame, int32_t* source) {
    if (arena_ == nullptr) {
      arena_ = static_cast<unsigned char*>(std::aligned_alloc(g_heap_page_size, size_t{g_heap_page_size} * FRAMES));
      page_size_ = g_heap_page_size;
    }
    if (page_size_ != g_heap_page_size || in_use_[frame]) std::abort();
    in_use_[frame] = true;
    *source = static_cast<int32_t>(frame);
    return arena_ + size_t{frame} * page_size_;
  }
  // Takes mutex_ itself, so callers must not hold it.
  void give_back(void* page, int32_t source) {
    std::lock_guard<std::mutex> g(mutex_);
    auto frame = static_cast<uint32_t>(source);
    // A negative source turns into a huge unsigned number and fails the range check. A frame
    // returned twice, or a page address that does not match its frame, aborts as well.
    if (frame >= FRAMES || !in_use_[frame] || page != arena_ + size_t{frame} * page_size_) std::abort();
    in_use_[frame] = false;
  }

  std::mutex mutex_;
  unsigned char* arena_ = nullptr;
  uint32_t page_size_ = 0;
  bool in_use_[FRAMES] = {};
  std::map<uint32_t, SavedPage> saved_;
  uint32_t next_reference_ = 1;
  std::map<Database*, DbState> states_;
};

TestHeapPages g_pages;

}  // namespace

void test_heap_pages_install() { heap_set_page_services(&g_pages); }
void test_heap_pages_set_placement(ReloadPlacement placement) { g_pages.placement_ = placement; }
void test_heap_pages_set_can_page(Database* db, bool can_page) { g_pages.state(db).can_page = can_page; }
uint32_t test_heap_pages_frames_in_use() { return g_pages.frames_in_use(); }
uint32_t test_heap_pages_saved() { return g_pages.saved(); }
uint32_t test_heap_pages_saves() { return g_pages.saves_; }
int64_t test_heap_pages_counter(Database* db, int counter) {
  return g_pages.state(db).counters[counter];
}
