// The undo pages of a database in its main file (see undo_pages.h).
#include "txn/undo_pages.h"

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "runtime/fatal_error.h"
#include "txn/checkpoint.h"

namespace {

// The operations of the database's provider: undo pages are taken from and given back through
// its page operations; the header size, the older-page link and the owning table of a row
// page are its layout.
const ProviderOps* header_ops(uint8_t database) { return txn_storage_provider(database)->ops; }

}  // namespace

DatabaseUndoPages::DatabaseUndoPages(uint8_t database) : database_(database) {}

DatabaseUndoPages::~DatabaseUndoPages() {
  for (Fixed& f : fixed_) f.guard.release();
}

uint32_t DatabaseUndoPages::page_size() { return page_cache()->page_size(); }

uint16_t DatabaseUndoPages::first_data_offset() {
  return static_cast<uint16_t>(header_ops(database_)->page_header_size());
}

uint32_t DatabaseUndoPages::new_undo_page(uint16_t owner, uint32_t previous) {
  PageWriteGuard g(page_cache(), header_ops(database_)->dbf_new_page(database_, 0));
  if (!g) return 0;
  uint8_t* p = g.data();
  page_set_type_word(p, static_cast<uint16_t>((page_type_word(p) & ~PAGE_TYPE_MASK) | PAGE_TYPE_WORK));
  page_set_count(p, static_cast<uint16_t>(page_size() >= 0x10000 ? 0xFFFF : page_size()));
  le16_put(p + PAGE_OFF_OWNER, owner);
  page_set_next(p, previous);
  const uint32_t page = g.page();
  g.release();
  chain_added(owner, page, previous);
  return page;
}

DatabaseUndoPages::Fixed* DatabaseUndoPages::find(uint32_t page) {
  for (Fixed& f : fixed_)
    if (f.count != 0 && f.page == page) return &f;
  return nullptr;
}

uint8_t* DatabaseUndoPages::fix(uint32_t page) {
  lock_acquire(&fixed_lock_);
  if (Fixed* f = find(page)) {
    ++f->count;
    uint8_t* data = f->guard.data();
    lock_release(&fixed_lock_);
    return data;
  }
  // Every slot taken: each holder is one task between its fix and unfix of its own page
  // (a fix of the page it holds finds its slot above), so a slot frees without needing one.
  Fixed* slot = nullptr;
  for (;;) {
    for (Fixed& f : fixed_)
      if (f.count == 0) {
        slot = &f;
        break;
      }
    if (slot != nullptr) break;
    cond_wait(&slot_free_, &fixed_lock_);
  }
  slot->count = 1;
  slot->page = page;
  lock_release(&fixed_lock_);
  // The fix is taken with the lock released (a read may wait); the slot is ours meanwhile.
  // Fixed for update: the before-update hook runs before any record byte changes.
  PageWriteGuard g = page_cache()->fix_update(database_, page);
  if (page_type(g.data()) != PAGE_TYPE_WORK) fatal_internal_error(CHECK_UNDO_NOT_UNDO_PAGE);
  uint8_t* data = g.data();
  slot->guard = std::move(g);
  return data;
}

void DatabaseUndoPages::unfix(uint32_t page, bool changed) {
  (void)changed;  // fixed for update: the page is marked changed already
  lock_acquire(&fixed_lock_);
  Fixed* f = find(page);
  if (f == nullptr) {
    lock_release(&fixed_lock_);
    fatal_internal_error(CHECK_UNDO_PAGE_NOT_FIXED);
  }
  PageWriteGuard g;
  if (--f->count == 0) {
    g = std::move(f->guard);
    cond_signal_if_waiting(&slot_free_);
  }
  lock_release(&fixed_lock_);
  g.release();
}

uint16_t DatabaseUndoPages::used_length(uint32_t page) {
  const uint8_t* p = fix(page);
  const uint16_t used = page_count(p);
  unfix(page, false);
  return used;
}

void DatabaseUndoPages::set_used_length(uint32_t page, uint16_t used) {
  uint8_t* p = fix(page);
  page_set_count(p, used);
  unfix(page, true);
}

uint32_t DatabaseUndoPages::previous_page(uint32_t page) {
  const uint8_t* p = fix(page);
  const uint32_t previous = header_ops(database_)->page_next_link(p);
  unfix(page, false);
  return previous;
}

void DatabaseUndoPages::release_page(uint32_t page) {
  PageWriteGuard g = page_cache()->fix_write(database_, page);
  if (page_type(g.data()) != PAGE_TYPE_WORK) fatal_internal_error(CHECK_UNDO_NOT_UNDO_PAGE);
  const uint16_t owner = le16_get(g.data() + PAGE_OFF_OWNER);
  const ProviderOps* ops = header_ops(database_);
  const uint32_t previous = ops->page_next_link(g.data());
  if (db_file_of_page(database_, page) == nullptr) fatal_internal_error(CHECK_UNDO_NOT_UNDO_PAGE);
  ops->dbf_free_page(g.detach());
  chain_released(page, owner, previous);
}

int32_t DatabaseUndoPages::page_owner(uint32_t row_page) {
  // The page number comes from an undo record, which recovery reads from the file: it is
  // fixed as a link, so a number outside the database's files (or its header page), a page
  // holding another page's image, a freed page or bytes that fail the read check answer
  // "no table" instead of stopping in the cache.
  PageReadGuard g = page_cache()->fix_read_linked(database_, row_page);
  if (!g) return -1;
  // The provider answers -1 for a page that is not a row page of the database's files. Ids
  // above 0x7fff are stored as bit 15 plus their low bits: the undo log refuses them.
  ProviderPageOwner owner;
  header_ops(database_)->page_owner_info(g.data(), &owner);
  return owner.table_id;
}

void DatabaseUndoPages::chain_added(uint16_t owner, uint32_t page, uint32_t previous) {
  lock_acquire(&chain_lock_);
  ++pages_;
  UndoChain* free_slot = nullptr;
  for (UndoChain& c : chains_) {
    if (c.newest != 0 && c.owner == owner && c.newest == previous && previous != 0) {
      c.newest = page;
      lock_release(&chain_lock_);
      return;
    }
    if (c.newest == 0 && free_slot == nullptr) free_slot = &c;
  }
  if (free_slot != nullptr) *free_slot = UndoChain{owner, page, page};
  lock_release(&chain_lock_);
}

void DatabaseUndoPages::chain_released(uint32_t page, uint16_t owner, uint32_t previous) {
  lock_acquire(&chain_lock_);
  if (pages_ > 0) --pages_;
  for (UndoChain& c : chains_) {
    if (c.newest == 0 || c.owner != owner) continue;
    if (c.newest == page) {
      // Pages are given back newest first: the chain shrinks to the older page.
      if (previous == 0 || c.oldest == page) {
        c = UndoChain{};
      } else {
        c.newest = previous;
      }
      break;
    }
    if (c.oldest == page) {
      // A chain walked oldest first (commit) loses its oldest page.
      c = UndoChain{};
      break;
    }
  }
  lock_release(&chain_lock_);
}

uint32_t DatabaseUndoPages::chains(UndoChain* out, uint32_t capacity) {
  lock_acquire(&chain_lock_);
  uint32_t n = 0;
  for (const UndoChain& c : chains_) {
    if (c.newest == 0) continue;
    if (n < capacity) out[n] = c;
    ++n;
  }
  lock_release(&chain_lock_);
  return n;
}

uint32_t DatabaseUndoPages::pages_in_use() {
  lock_acquire(&chain_lock_);
  const uint32_t n = pages_;
  lock_release(&chain_lock_);
  return n;
}

uint64_t DatabaseUndoPages::record_chains(const UndoChain* chains, uint32_t count) {
  // Newest last, so that the list reads in the order given.
  uint32_t next = 0;
  for (uint32_t i = count; i-- > 0;) {
    uint8_t* p = fix(chains[i].newest);
    page_set_back(p, next);
    if (chains[i].used != 0) page_set_count(p, chains[i].used);
    unfix(chains[i].newest, true);
    next = chains[i].newest;
  }
  return count == 0 ? 0 : (static_cast<uint64_t>(count) << 32) | next;
}

int32_t DatabaseUndoPages::recorded_chains(uint64_t value_h, UndoChain* out, uint32_t capacity, uint32_t* count,
                                           uint32_t* pages) {
  *count = 0;
  const uint32_t expected = static_cast<uint32_t>(value_h >> 32);
  uint32_t newest = static_cast<uint32_t>(value_h);
  if ((newest == 0) != (expected == 0)) return UNDO_CHAINS_DAMAGED;
  DbFileSet* set = dbf_set_of(database_);
  DatabaseFile* main = set != nullptr ? set->files[0] : nullptr;
  if (newest == 0) return 0;
  if (main == nullptr) return UNDO_CHAINS_DAMAGED;
  const uint32_t file_pages = main->page_count();
  const uint32_t size = page_size();
  // A page of the chain: in the main file, an undo page, of `owner` (0: any). Its number
  // came from the file, so it is fixed as a link: a page whose bytes fail the read check or
  // hold another page's image is refused here, before any plain fix of it can stop.
  auto undo_page = [&](uint32_t page, uint16_t* owner, uint32_t* back, uint32_t* older, uint16_t* used) {
    if ((page >> 28) != 0 || page == 0 || page >= file_pages) return false;
    PageReadGuard g = page_cache()->fix_read_linked(database_, page);
    if (!g) return false;
    const uint8_t* p = g.data();
    if (page_number(p) != page || page_type(p) != PAGE_TYPE_WORK) return false;
    const uint16_t o = le16_get(p + PAGE_OFF_OWNER);
    if (o == 0 || (*owner != 0 && o != *owner)) return false;
    *owner = o;
    *back = page_back(p);
    *older = header_ops(database_)->page_next_link(p);
    *used = page_count(p);
    return true;
  };
  uint32_t total = 0;
  while (newest != 0) {
    if (*count == expected) return UNDO_CHAINS_DAMAGED;
    UndoChain c;
    uint32_t next_chain = 0;
    uint32_t older = 0;
    uint16_t used = 0;
    if (!undo_page(newest, &c.owner, &next_chain, &older, &used)) return UNDO_CHAINS_DAMAGED;
    // Every page's used length, not only the newest's: a rollback that reaches an older page
    // starts reading it there.
    if (used < first_data_offset() || used > size) return UNDO_CHAINS_DAMAGED;
    c.newest = newest;
    c.oldest = newest;
    uint32_t length = 1;
    while (older != 0) {
      // A chain longer than the file has a loop.
      if (length >= file_pages) return UNDO_CHAINS_DAMAGED;
      uint32_t ignored_back = 0;
      uint32_t page = older;
      if (!undo_page(page, &c.owner, &ignored_back, &older, &used)) return UNDO_CHAINS_DAMAGED;
      if (used < first_data_offset() || used > size) return UNDO_CHAINS_DAMAGED;
      c.oldest = page;
      ++length;
    }
    for (uint32_t i = 0; i < *count && i < capacity; ++i)
      if (out[i].owner == c.owner) return UNDO_CHAINS_DAMAGED;  // one chain per connection
    if (*count < capacity) {
      out[*count] = c;
      if (pages != nullptr) pages[*count] = length;
    }
    ++*count;
    total += length;
    if (total > file_pages) return UNDO_CHAINS_DAMAGED;
    newest = next_chain;
  }
  return *count == expected ? 0 : UNDO_CHAINS_DAMAGED;
}

void DatabaseUndoPages::adopt_chain(const UndoChain& chain, uint32_t pages) {
  lock_acquire(&chain_lock_);
  pages_ += pages;
  for (UndoChain& c : chains_) {
    if (c.newest == 0) {
      c = chain;
      break;
    }
  }
  lock_release(&chain_lock_);
}
