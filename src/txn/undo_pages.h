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
// The provider also keeps the chains it handed out (connection, oldest, newest page)
// (`chains`).
//
// Undo chains open at a checkpoint: a transaction open while the checkpoint runs keeps its
// undo records from before it in pages the checkpoint writes, and recovery must find them.
// The checkpoint records them through value H of the main header (+240, u64): low word the
// newest page of the first chain (0: none), high word the number of chains. The newest page
// of each chain names the newest page of the next one in its chain back link (+10), which
// undo pages use for nothing else (0 ends the list). The pages are written by the same
// checkpoint before the header that names them (record_chains runs before the flush), and
// since every page of the file goes back to that checkpoint on a restore, the list and the
// chains it names are read back as they were. The oldest page and the owner are those of
// the pages: the chain is walked through its older-page links.
//
// Thread-safety: each connection's undo log uses its own pages; the chain table has a lock
// of its own. A page is fixed only between fix and unfix of one task, which holds at most
// one page fixed; at most kUndoFixedPages pages per provider are fixed at once, and a fix
// that finds every slot taken waits until an unfix frees one (a fix of the page cache may
// wait for a read or a latch, so more connections than slots can be inside fix at once).
#pragma once

#include <cstdint>

#include "cache/dbfile_result.h"
#include "cache/page_guard.h"
#include "runtime/queue_lock.h"
#include "txn/undo_log.h"

constexpr uint32_t kUndoFixedPages = 8;
constexpr uint32_t kUndoChains = 256;

// The undo chains value H records do not hold together: the file is damaged, and the open
// is refused as for any file that is not a whole database.
constexpr int32_t UNDO_CHAINS_DAMAGED = DBFILE_NOT_DATABASE;

struct UndoChain {
  uint16_t owner = 0;
  uint32_t oldest = 0;
  uint32_t newest = 0;
  // The read point in the newest page as its undo log holds it (record_chains stores it
  // as the page's used length; 0: the page's own stands).
  uint16_t used = 0;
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

  // At a checkpoint, before its flush: links the chains' newest pages into the list value H
  // names, each with its used length as the log holds it (a walk keeps its read point in
  // memory until it ends), and answers value H (0 for no chain).
  uint64_t record_chains(const UndoChain* chains, uint32_t count);
  // At database open, from value H as the checkpoint restored it: the chains recorded (up to
  // `capacity` copied, *count set to how many; pages[i], when given, the length of chain i),
  // each checked page by page (an undo page of
  // the main file, one owner, the used length within the page, no longer than the file). 0,
  // or UNDO_CHAINS_DAMAGED when the list or a chain does not hold together.
  int32_t recorded_chains(uint64_t value_h, UndoChain* out, uint32_t capacity, uint32_t* count, uint32_t* pages);
  // A recorded chain taken over by a connection's undo log at open.
  void adopt_chain(const UndoChain& chain, uint32_t pages);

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
  CondList slot_free_;              // fixes waiting for a slot, under fixed_lock_
  QueueLock chain_lock_;
  UndoChain chains_[kUndoChains];  // guarded by chain_lock_; owner 0 and newest 0 = free
  uint32_t pages_ = 0;             // guarded by chain_lock_
};
