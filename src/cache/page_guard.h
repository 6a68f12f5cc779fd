// Page guards: scope objects that hold one fixed page of the cache and give the fix up when
// they end (every return path, and an unwinding fatal error too). A guard is two words,
// movable, never copied, and allocates nothing; an empty guard (default-made, moved from,
// released) holds nothing.
//
//   PageReadGuard g = page_cache()->fix_read(db, page);     // shared pin, page read if needed
//   PageWriteGuard w = page_cache()->fix_update(db, page);  // exclusive pin, hook has run
//   w.data()[...] = ...;  w.set_log_position(lsn);          // the change, then its log position
//
// fix_write pins exclusively without the before-update hook: call mark_changed() before the
// first change of the page (the hook runs once between two writes of a page). fix_blank
// pins a page whose content the caller creates in full; it is not read.
//
// Thread-safety: a guard belongs to the task that fixed the page (write pins are owned by
// that task); it may be moved between that task's objects, not handed to another task.
#pragma once

#include <cstdint>
#include <utility>

#include "cache/page_cache.h"

class PageWriteGuard;

class PageReadGuard {
 public:
  PageReadGuard() noexcept = default;
  // Takes over a read pin the caller holds on `frame` (from the frame-level fix calls).
  PageReadGuard(PageCache* cache, CacheFrame* frame) noexcept : cache_(cache), frame_(frame) {}
  PageReadGuard(PageReadGuard&& other) noexcept
      : cache_(other.cache_), frame_(std::exchange(other.frame_, nullptr)) {}
  PageReadGuard& operator=(PageReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      cache_ = other.cache_;
      frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
  }
  PageReadGuard(const PageReadGuard&) = delete;
  PageReadGuard& operator=(const PageReadGuard&) = delete;
  ~PageReadGuard() { release(); }

  explicit operator bool() const noexcept { return frame_ != nullptr; }
  const uint8_t* data() const noexcept { return frame_->data; }
  uint32_t page() const noexcept { return cache_frame_page(frame_); }
  CacheFrame* frame() const noexcept { return frame_; }

  // Gives the fix up now (nothing when empty).
  void release() noexcept {
    if (frame_ != nullptr) cache_->unfix(std::exchange(frame_, nullptr));
  }
  // Hands the pin to the caller (e.g. to a PageHandle); the guard is left empty.
  [[nodiscard]] CacheFrame* detach() noexcept { return std::exchange(frame_, nullptr); }
  // Turns the shared fix into an exclusive one with the before-update hook run. Other
  // readers are waited for; the page may have to be fixed again meanwhile (its bytes
  // may then have changed: read them again). This guard is left empty. `in_place`, when
  // given, tells whether the pin turned exclusive without being let go (then nobody
  // changed the bytes since this guard's fix).
  PageWriteGuard upgrade(bool* in_place = nullptr);

 private:
  PageCache* cache_ = nullptr;
  CacheFrame* frame_ = nullptr;
};

class PageWriteGuard {
 public:
  PageWriteGuard() noexcept = default;
  // Takes over a write pin the caller holds on `frame`.
  PageWriteGuard(PageCache* cache, CacheFrame* frame) noexcept : cache_(cache), frame_(frame) {}
  PageWriteGuard(PageWriteGuard&& other) noexcept
      : cache_(other.cache_), frame_(std::exchange(other.frame_, nullptr)) {}
  PageWriteGuard& operator=(PageWriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      cache_ = other.cache_;
      frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
  }
  PageWriteGuard(const PageWriteGuard&) = delete;
  PageWriteGuard& operator=(const PageWriteGuard&) = delete;
  ~PageWriteGuard() { release(); }

  explicit operator bool() const noexcept { return frame_ != nullptr; }
  uint8_t* data() const noexcept { return frame_->data; }
  uint32_t page() const noexcept { return cache_frame_page(frame_); }
  CacheFrame* frame() const noexcept { return frame_; }

  // Runs the before-update hook unless the page is already marked changed; call it before
  // the first change of a page fixed with fix_write or fix_blank.
  void mark_changed() { cache_->mark_for_update(frame_); }
  // Records the log position of the change just made: the page is written only once the
  // log is durable up to it.
  void set_log_position(LogPosition position) { cache_->set_log_position(frame_, position); }

  void release() noexcept {
    if (frame_ != nullptr) cache_->unfix(std::exchange(frame_, nullptr));
  }
  // Gives the fix up and starts the page's write (when changed); the frame becomes
  // reusable once written.
  void release_and_write() { cache_->unfix_and_write(std::exchange(frame_, nullptr)); }
  // Gives the fix up and forgets the page's changes (a page that is being freed).
  void release_discard() { cache_->unfix_discard(std::exchange(frame_, nullptr)); }
  // Keeps a shared fix: other readers may fix the page again.
  PageReadGuard downgrade() {
    cache_->downgrade_fix(frame_);
    return PageReadGuard(cache_, std::exchange(frame_, nullptr));
  }
  [[nodiscard]] CacheFrame* detach() noexcept { return std::exchange(frame_, nullptr); }

 private:
  PageCache* cache_ = nullptr;
  CacheFrame* frame_ = nullptr;
};

inline PageWriteGuard PageReadGuard::upgrade(bool* in_place) {
  CacheFrame* f = std::exchange(frame_, nullptr);
  return PageWriteGuard(cache_, cache_->upgrade_fix_frame(f, in_place));
}

inline PageReadGuard PageCache::fix_read(uint8_t database, uint32_t page) {
  return PageReadGuard(this, fix_for_read(database, page));
}
inline PageReadGuard PageCache::fix_read_linked(uint8_t database, uint32_t page) {
  return PageReadGuard(this, fix_for_read_linked(database, page));
}
inline PageReadGuard PageCache::fix_read_linked_hinted(uint8_t database, uint32_t page, const CacheFrame* hint) {
  return PageReadGuard(this, fix_for_read_linked_hinted(database, page, hint));
}
inline PageWriteGuard PageCache::fix_update_linked(uint8_t database, uint32_t page) {
  PageWriteGuard guard(this, fix_for_write_linked(database, page));
  if (guard) guard.mark_changed();
  return guard;
}
inline PageWriteGuard PageCache::fix_write(uint8_t database, uint32_t page) {
  return PageWriteGuard(this, fix_for_write(database, page));
}
inline PageWriteGuard PageCache::fix_update(uint8_t database, uint32_t page) {
  // The hook may stop the task: the guard already holds the pin then.
  PageWriteGuard guard(this, fix_for_write(database, page));
  guard.mark_changed();
  return guard;
}
inline PageWriteGuard PageCache::fix_blank(uint8_t database, uint32_t page) {
  return PageWriteGuard(this, fix_no_read(database, page));
}
