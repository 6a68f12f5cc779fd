// DatabaseUndoPages: the undo pages of one open database, as the undo log reaches them
// (UndoPageProvider). Undo pages are ordinary pages of the main database file, taken from
// and given back to its free-page store through the page cache: they are checkpointed with
// the data they take back, so a transaction open at a checkpoint can still be rolled back
// after a failure that restores that checkpoint.
//
// Page layout (the 20-byte page header, then records): type PAGE_TYPE_WORK, count word =
// the used length (the lowest offset in use; records fill the page from its end), owner
// word = the owning connection's number, next link = the older page of the chain (0: none).
//
// The provider also keeps the chains it handed out (connection, oldest, newest page) for
// the checkpoint and for recovery's attach (`chains`).
//
// Thread-safety: each connection's undo log uses its own pages; the chain table has a lock
// of its own. A page is fixed only between fix and unfix of one task; at most
// kUndoFixedPages pages per provider are fixed at once.
#pragma once

#include <cstdint>

#include "cache/page_guard.h"
#include "runtime/queue_lock.h"
#include "txn/undo_log.h"

constexpr uint32_t kUndoFixedPages = 8;
constexpr uint32_t kUndoChains = 256;

// Internal checks.
constexpr uint32_t CHECK_UNDO_TOO_MANY_FIXED = 100711;
constexpr uint32_t CHECK_UNDO_PAGE_NOT_FIXED = 100712;
constexpr uint32_t CHECK_UNDO_NOT_UNDO_PAGE = 100713;

struct UndoChain {
  uint16_t owner = 0;
  uint32_t oldest = 0;
  uint32_t newest = 0;
};

class DatabaseUndoPages final : public UndoPageProvider {
 public:
  explicit DatabaseUndoPages(uint8_t database);
  ~DatabaseUndoPages() override;

  uint32_t page_size() override;
  uint16_t first_data_offset() override;
  uint32_t new_undo_page(uint16_t owner, uint32_t previous) override;
  uint8_t* fix(uint32_t page) override;
  void unfix(uint32_t page, bool changed) override;
  uint16_t used_length(uint32_t page) override;
  void set_used_length(uint32_t page, uint16_t used) override;
  uint32_t previous_page(uint32_t page) override;
  void release_page(uint32_t page) override;
  int32_t page_owner(uint32_t row_page) override;

  // The chains in use: up to `capacity` copied, the count answered.
  uint32_t chains(UndoChain* out, uint32_t capacity);
  uint32_t pages_in_use();

 private:
  struct Fixed {
    uint32_t page = 0;
    uint32_t count = 0;  // nested fixes of the page
    PageWriteGuard guard;
  };
  Fixed* find(uint32_t page);
  void chain_added(uint16_t owner, uint32_t page, uint32_t previous);
  void chain_released(uint32_t page, uint16_t owner, uint32_t previous);

  uint8_t database_;
  QueueLock fixed_lock_;
  Fixed fixed_[kUndoFixedPages];   // guarded by fixed_lock_
  QueueLock chain_lock_;
  UndoChain chains_[kUndoChains];  // guarded by chain_lock_; owner 0 and newest 0 = free
  uint32_t pages_ = 0;             // guarded by chain_lock_
};
