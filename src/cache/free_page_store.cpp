// The free-page store of a database file: allocation, freeing, free-list pages and growth.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cache/database_file.h"
#include "runtime/counters.h"
#include "runtime/connection_services.h"
#include "runtime/task_context.h"
#include "cache/database_file_internal.h"
#include "cache/checkpoint_journal.h"
#include "cache/page_bitmap.h"
#include "cache/db_header.h"
#include "cache/page_cache.h"
#include "platform/file_io.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"

namespace {

// Sorts entries descending by index (taking from the end hands out the lowest index
// first); two entries for one page are internal error 201112.
void sort_entries(uint32_t* entries, uint32_t count) {
  std::sort(entries, entries + count,
            [](uint32_t a, uint32_t b) { return dbf_entry_index(a) > dbf_entry_index(b); });
  for (uint32_t i = 1; i < count; ++i)
    if (dbf_entry_index(entries[i]) == dbf_entry_index(entries[i - 1])) fatal_internal_error(CHECK_DBF_DUPLICATE_ENTRY);
}

// Builds a free-list page image: header as new (type 0), count, next link, entries.
void build_list_page(uint8_t* page, uint32_t number, bool alternate, uint32_t usable,
                     uint32_t* entries, uint32_t count, uint32_t next) {
  if (count == 0) fatal_internal_error(CHECK_DBF_EMPTY_LIST_WRITTEN);
  sort_entries(entries, count);
  page_init_new(page, number, alternate, usable);
  page_set_count(page, static_cast<uint16_t>(count));
  page_set_next(page, next);
  for (uint32_t i = 0; i < count; ++i) le32_put(page + PAGE_HEADER_SIZE + 4 * i, entries[i]);
}

// Writes a list as a free-list page at `index` through the cache (the checkpoint's flush
// writes it). The page is marked touched first, so the hook takes no copy of it.
void write_list_page(DatabaseFile* f, uint32_t index, bool alternate, FreePageList* list, uint32_t next) {
  DbFileSet* s = f->set;
  PageWriteGuard page = page_cache()->fix_blank(s->database, f->page_base + index);
  build_list_page(page.data(), f->page_base + index, alternate, s->usable_size, list->entries,
                  list->count, next);
  dbf_touch_created(f, index);
  page.mark_changed();
}

uint32_t alloc_locked(DatabaseFile* f, bool from_list_c);
void store_locked(DatabaseFile* f, uint32_t entry, bool keep_in_b);

// Whether a free-list page read from the file holds together: its type, a count within
// the page, entries that name pages of this file other than its header page and the list
// page itself, in the descending order every written list page has (so no page twice),
// and a next link inside the file or at its end (a growth's last list page).
bool free_list_page_sound(const DatabaseFile* f, uint32_t head, const uint8_t* p) {
  const DbFileSet* s = f->set;
  if (page_type(p) != PAGE_TYPE_FREE_LIST) return false;
  const uint32_t count = page_count(p);
  if (count == 0 || count > s->entries_per_list_page) return false;
  const uint32_t pages = f->page_count();
  const uint32_t own = head - f->page_base;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = dbf_entry_index(le32_get(p + PAGE_HEADER_SIZE + 4 * i));
    if (index == 0 || index >= pages || index == own) return false;
    if (i > 0 && index >= previous) return false;
    previous = index;
  }
  // The last list page of a growth links to the end of the file: the next growth's.
  const uint32_t next = page_next(p);
  return next == 0 || (next >= f->page_base && next - f->page_base != 0 && next - f->page_base <= pages);
}

// Drops list A's chain from `head` on: none of its pages is handed out (they stay unused
// until the file is rebuilt), and the damage is reported once per file on the console.
void free_list_damaged(DatabaseFile* f, uint32_t head) {
  f->list_a.head = DBF_LIST_NONE;
  f->list_a.count = 0;
  if (f->flags.fetch_or(DBF_FLAG_FREE_LIST_DAMAGED) & DBF_FLAG_FREE_LIST_DAMAGED) return;
  // The database is damaged too; this line already names the file and the page.
  uint32_t none = 0;
  if (f->set != nullptr) f->set->damaged_page.compare_exchange_strong(none, head);
  char number[16];
  std::snprintf(number, sizeof number, "%u", head - f->page_base);
  char text[512];
  msg_format(MSG_FREE_LIST_DAMAGED, text, sizeof text, f->name != nullptr ? f->name : "", number);
  msg_print_line(text);
}

}  // namespace

void dbf_mark_damaged(uint8_t database, uint32_t page) {
  DbFileSet* s = dbf_set_of(database);
  if (s == nullptr) return;
  uint32_t none = 0;
  if (!s->damaged_page.compare_exchange_strong(none, page != 0 ? page : 1)) return;
  DatabaseFile* f = s->files[page >> 28];
  if (f == nullptr) f = s->files[s->header_number];
  char number[16];
  std::snprintf(number, sizeof number, "%u", f != nullptr ? page - f->page_base : page);
  char text[512];
  msg_format(MSG_DATABASE_DAMAGED, text, sizeof text, f != nullptr && f->name != nullptr ? f->name : "", number);
  msg_print_line(text);
}

uint32_t dbf_damaged_page(uint8_t database) {
  DbFileSet* s = dbf_set_of(database);
  return s != nullptr ? s->damaged_page.load(std::memory_order_relaxed) : 0;
}

namespace {

// Loads the next free-list page of list A's chain into list A (growing at the end of file).
void load_list_a(DatabaseFile* f) {
  DbFileSet* s = f->set;
  uint32_t end = f->page_base + f->page_count();
  uint32_t head = f->list_a.head != DBF_LIST_NONE ? f->list_a.head : end;
  if (head == end) {
    dbf_grow(f, dbf_growth_step(s->page_size));
    head = end;  // the first free-list page of the growth
  }
  // The chain's links and entries are file bytes: a list page that does not hold together
  // is left alone with the rest of its chain, and growth serves the allocations instead.
  PageReadGuard page = page_cache()->fix_read_linked(s->database, head);
  const uint8_t* p = page ? page.data() : nullptr;
  uint32_t count = p != nullptr ? page_count(p) : 0;
  if (p == nullptr || !free_list_page_sound(f, head, p)) {
    page.release();
    free_list_damaged(f, head);
    return;
  }
  uint32_t next = page_next(p);
  for (uint32_t i = 0; i < count; ++i) f->list_a.entries[i] = le32_get(p + PAGE_HEADER_SIZE + 4 * i);
  bool alt = page_has_flag(p, PAGE_FLAG_ALT);
  page.release();
  f->list_a.count = static_cast<uint16_t>(count);
  f->list_a.head = next == 0 ? DBF_LIST_NONE : next;
  // The list page is free now. It stays in list B until the next checkpoint whatever its
  // state: the restore walk follows the chain through it. The temporary file has no restore
  // walk: its list page is reusable at once.
  store_locked(f, (head - f->page_base) | (alt ? DBF_ENTRY_ALT : 0), f->number != DBF_FILE_TEMPORARY);
}

// The temporary file keeps nothing across a checkpoint (no checkpoint relinks its lists):
// once list A is used up, the pages freed into lists B and C, and the list pages written
// for them, are handed out again before the file grows.
uint32_t temporary_reuse_locked(DatabaseFile* f) {
  if (f->list_b.count > 0) return f->list_b.entries[--f->list_b.count];
  // List A's chain is used up when it has no head or leads to the end of the file (where
  // the next growth's list pages will be).
  if (f->list_a.head == DBF_LIST_NONE || f->list_a.head == f->page_base + f->page_count()) {
    for (FreePageList* l : {&f->list_c, &f->list_b}) {
      if (l->head == DBF_LIST_NONE) continue;
      f->list_a.head = l->head;
      l->head = DBF_LIST_NONE;
      if (l == &f->list_c) f->first_written_c = DBF_LIST_NONE;
      else f->first_written_b = DBF_LIST_NONE;
      break;
    }
  }
  return 0;
}

uint32_t alloc_locked(DatabaseFile* f, bool from_list_c) {
  if (f->flags.load() & DBF_FLAG_GROWING) fatal_internal_error(CHECK_DBF_ALLOC_IN_GROWTH);
  f->flags.fetch_or(DBF_FLAG_CHANGED);
  if (from_list_c && f->list_c.count > 0) return f->list_c.entries[--f->list_c.count];
  if (f->number == DBF_FILE_TEMPORARY && f->list_a.count == 0) {
    if (const uint32_t entry = temporary_reuse_locked(f); entry != 0) return entry;
  }
  while (f->list_a.count == 0) load_list_a(f);
  return f->list_a.entries[--f->list_a.count];
}

void store_locked(DatabaseFile* f, uint32_t entry, bool keep_in_b) {
  DbFileSet* s = f->set;
  uint32_t index = dbf_entry_index(entry);
  if (index > DBF_INDEX_MASK) fatal_internal_error(CHECK_DBF_INDEX_RANGE);
  uint32_t full = s->entries_per_list_page - 1;
  if (!keep_in_b) {
    FreePageList& c = f->list_c;
    if (c.count >= full) {
      // The freed page itself becomes the list page.
      write_list_page(f, index, (entry & DBF_ENTRY_ALT) != 0, &c, c.head == DBF_LIST_NONE ? 0 : c.head);
      if (f->first_written_c == DBF_LIST_NONE) f->first_written_c = f->page_base + index;
      c.head = f->page_base + index;
      c.count = 0;
      return;
    }
    c.entries[c.count++] = entry;
    return;
  }
  FreePageList& b = f->list_b;
  if (b.count >= full) {
    uint32_t kept = b.entries[--b.count];
    uint32_t page = alloc_locked(f, false);
    write_list_page(f, dbf_entry_index(page), (page & DBF_ENTRY_ALT) != 0, &b, b.head == DBF_LIST_NONE ? 0 : b.head);
    if (f->first_written_b == DBF_LIST_NONE) f->first_written_b = f->page_base + dbf_entry_index(page);
    b.head = f->page_base + dbf_entry_index(page);
    b.count = 0;
    b.entries[b.count++] = kept;
  }
  b.entries[b.count++] = entry;
}

// Allocation from the page bitmaps: the reuse set, then the free set; growth when both are
// empty. The caller holds the file lock.
uint32_t alloc_from_bitmaps(DatabaseFile* f) {
  f->flags.fetch_or(DBF_FLAG_CHANGED);
  for (;;) {
    uint32_t page = f->reuse_map->take_lowest();
    if (page == 0) page = f->free_map->take_lowest();
    if (page != 0) {
      uint32_t index = page & DBF_INDEX_MASK;
      if (index >= f->page_count() || index == 0) fatal_internal_error(CHECK_DBF_BITMAP_BEYOND_FILE);
      return index;
    }
    dbf_grow(f, dbf_growth_step(f->set->page_size));
  }
}

// New pages [first, end) of the file join the free set. A page that falls in a chunk the
// set does not have yet holds that chunk itself, so adding pages never allocates.
void add_new_pages_to_free_set(DatabaseFile* f, uint32_t first, uint32_t end) {
  for (uint32_t i = first; i < end; ++i) {
    uint32_t page = f->page_base + i;
    if (f->free_map->ensure_chunk(page, page) == page) continue;
    f->free_map->set(page);
  }
}

bool overlaid(const DatabaseFile* f) { return f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY; }

// New pages of a file read through an overlay file go through the cache: the hook moves
// each to a page of the overlay file and records it in the file's directory, so the
// original file is never written. The cache writes them with the next flush; a failure
// before the checkpoint leaves none of them in the directory the overlay brings back.
void write_new_pages_to_overlay(DatabaseFile* f, const uint8_t* images, uint32_t first, uint32_t count) {
  DbFileSet* s = f->set;
  for (uint32_t k = 0; k < count; ++k) {
    PageWriteGuard page = page_cache()->fix_blank(s->database, f->page_base + first + k);
    std::memcpy(page.data(), images + static_cast<size_t>(k) * s->page_size, s->page_size);
    page.mark_changed();
  }
}

// Growth with page bitmaps: bare new headers, written in batches, then the free set.
void grow_bitmap_pages(DatabaseFile* f, uint32_t old, uint32_t pages) {
  DbFileSet* s = f->set;
  constexpr uint32_t BATCH = DBF_GROUP_PAGES;
  DbfBuffer block = dbf_buffer(static_cast<size_t>(BATCH) * s->page_size);
  for (uint32_t at = 0; at < pages; at += BATCH) {
    uint32_t n = std::min(BATCH, pages - at);
    std::memset(block.get(), 0, static_cast<size_t>(n) * s->page_size);
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* p = block.get() + static_cast<size_t>(k) * s->page_size;
      page_init_new(p, f->page_base + old + at + k, false, s->usable_size);
      page_cache()->drop_page(s->database, f->page_base + old + at + k);
    }
    if (overlaid(f)) {
      write_new_pages_to_overlay(f, block.get(), old + at, n);
    } else {
      f->write_pages(block.get(), old + at, n);
    }
  }
}

}  // namespace

bool dbf_uses_bitmaps(const DatabaseFile* f) {
  return f->set != nullptr && (f->set->ext_options0 & HDR_EXT0_PAGE_BITMAPS) != 0 &&
         f->number != DBF_FILE_TEMPORARY && f->number != DBF_FILE_LOG;
}

uint32_t dbf_bitmap_chunk_page(uint8_t database, uint32_t base_page) {
  DbFileSet* s = dbf_set_of(database);
  DatabaseFile* f = s != nullptr ? s->files[base_page >> 28] : nullptr;
  if (f == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
  uint32_t entry = dbf_alloc_page(f, true);
  (void)dbf_new_page_header(f, dbf_entry_index(entry), (entry & DBF_ENTRY_ALT) != 0);
  return f->page_base + dbf_entry_index(entry);
}

int32_t dbf_bitmaps_open(DatabaseFile* f, uint32_t root) {
  DbFileSet* s = f->set;
  SharedMutexLock guard(&f->file_lock);
  for (PageBitmap** m : {&f->free_map, &f->freed_map, &f->reuse_map}) {
    if (*m == nullptr) *m = pbm_create(s->page_size, f->page_base, s->database);
    if (*m == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  }
  f->bitmap_root = root;
  if (root == 0) return DBFILE_OK;
  const uint32_t broken = f->free_map->load_chain(f->page_base + (root & DBF_INDEX_MASK));
  if (broken == 0) return DBFILE_OK;
  // The free set cannot be known: handing out a page it does not list as free is no safer
  // than missing one it does, so the database is not opened.
  char number[16];
  std::snprintf(number, sizeof number, "%u", broken - f->page_base);
  char text[512];
  msg_format(MSG_PAGE_BITMAPS_DAMAGED, text, sizeof text, f->name != nullptr ? f->name : "", number);
  msg_print_line(text);
  return DBFILE_OPEN_FAILED;
}

void dbf_bitmaps_close(DatabaseFile* f) {
  for (PageBitmap** m : {&f->free_map, &f->freed_map, &f->reuse_map}) {
    if (*m != nullptr) (*m)->destroy(true);
    *m = nullptr;
  }
}

void dbf_bitmaps_after_failure(DatabaseFile* f) {
  DbFileSet* s = f->set;
  SharedMutexLock guard(&f->file_lock);
  uint32_t at_checkpoint = f->header_page_count;
  uint32_t count = f->page_count();
  if (at_checkpoint < 1) at_checkpoint = 1;
  if (!(s->ext_options0 & HDR_EXT0_JOURNAL) && (f->flags.load() & DBF_FLAG_OS_LARGER)) {
    // Pages of a growth that never reached the header: the file is cut back to its count.
    int e = plat_file_set_size(f->os_file->handle, static_cast<uint64_t>(count) << s->page_shift);
    if (e != 0) fatal_system_error(f->name, ERR_FATAL_OS_ERROR, e);
    f->flush();
    f->flags.fetch_and(~DBF_FLAG_OS_LARGER);
  }
  // The free set saved at the checkpoint knows nothing of pages created since.
  if (count > at_checkpoint) add_new_pages_to_free_set(f, at_checkpoint, count);
  f->pages_at_open = count;
  f->flags.fetch_or(DBF_FLAG_CHANGED);
}

uint32_t dbf_growth_step(uint32_t page_size) {
  if (page_size <= 1024) return 8;
  if (page_size <= 2048) return 4;
  if (page_size <= 4096) return 2;
  return 1;
}

void dbf_mark_file_changed(DbFileSet* s, DatabaseFile* f, bool on) {
  if (f->number == DBF_FILE_TEMPORARY || f->number == DBF_FILE_LOG || f->overlay_root != 0) return;
  DatabaseFile* main = s->files[s->header_number];
  if (main == nullptr) return;
  if (on) {
    if (f->flags.fetch_or(DBF_FLAG_HEADER_MARKED) & DBF_FLAG_HEADER_MARKED) return;
  } else {
    f->flags.fetch_and(~DBF_FLAG_HEADER_MARKED);
  }
  // Written and synced now: the mark must be on disk before any page of the file is
  // overwritten after the checkpoint, or the next attach would not restore the file.
  dbf_rewrite_header_page(main);
}

namespace {

// The current connection's stack of freed temporary pages; none for a task without a
// connection (start-up, the server's own tasks), which uses the lists.
TempPageStack* temp_stack() {
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr) return nullptr;
  return conn_services()->temp_page_stack(task->connection);
}

}  // namespace

uint32_t dbf_alloc_page(DatabaseFile* f, bool from_list_c) {
  if (f->number == DBF_FILE_TEMPORARY) {
    TempPageStack* stack = temp_stack();
    if (stack != nullptr && stack->count > 0) return stack->pages[--stack->count];
  }
  dbf_mark_file_changed(f->set, f, true);
  SharedMutexLock guard(&f->file_lock);
  if (dbf_uses_bitmaps(f)) {
    if (f->flags.load() & DBF_FLAG_GROWING) fatal_internal_error(CHECK_DBF_ALLOC_IN_GROWTH);
    // The store opens only after the journal's restore (dbf_attach_finish).
    if (f->free_map == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
    return alloc_from_bitmaps(f);
  }
  return alloc_locked(f, from_list_c);
}

uint32_t dbf_alloc_run8(DatabaseFile* f) {
  if (!dbf_uses_bitmaps(f)) return 0;
  dbf_mark_file_changed(f->set, f, true);
  SharedMutexLock guard(&f->file_lock);
  if (f->flags.load() & DBF_FLAG_GROWING) fatal_internal_error(CHECK_DBF_ALLOC_IN_GROWTH);
  if (f->free_map == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
  f->flags.fetch_or(DBF_FLAG_CHANGED);
  for (;;) {
    uint32_t page = f->reuse_map->take_byte();
    if (page == 0) page = f->free_map->take_byte();
    if (page != 0) {
      uint32_t index = page & DBF_INDEX_MASK;
      if (index == 0 || index + 8 > f->page_count()) fatal_internal_error(CHECK_DBF_BITMAP_BEYOND_FILE);
      return index;
    }
    // A growth step adds at least 33 pages at the end: at least three whole bytes.
    dbf_grow(f, dbf_growth_step(f->set->page_size));
  }
}

void dbf_store_free_page(DatabaseFile* f, uint32_t entry, bool keep_in_b) {
  if (f->number == DBF_FILE_TEMPORARY && dbf_entry_index(entry) <= DBF_INDEX_MASK) {
    TempPageStack* stack = temp_stack();
    if (stack != nullptr && stack->count < stack->capacity && stack->count < TempPageStack::CAPACITY) {
      stack->pages[stack->count++] = entry;
      return;
    }
  }
  SharedMutexLock guard(&f->file_lock);
  if (dbf_uses_bitmaps(f)) {
    uint32_t index = dbf_entry_index(entry);
    if (index > DBF_INDEX_MASK) fatal_internal_error(CHECK_DBF_INDEX_RANGE);
    if (f->free_map == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
    (keep_in_b ? f->freed_map : f->reuse_map)->set(f->page_base + index);
    return;
  }
  store_locked(f, entry, keep_in_b);
}

void dbf_temp_stack_release(DbFileSet* s, TempPageStack* stack) {
  if (stack == nullptr || stack->count == 0) return;
  DatabaseFile* f = s != nullptr ? s->files[DBF_FILE_TEMPORARY] : nullptr;
  if (f == nullptr || f->os_file == nullptr || f->os_file->handle < 0) {
    stack->count = 0;  // the temporary file is gone, and its pages with it
    return;
  }
  SharedMutexLock guard(&f->file_lock);
  while (stack->count > 0) store_locked(f, stack->pages[--stack->count], false);
}

void dbf_count_temporary_pages(int32_t delta) {
  // The counters wrap modulo 2^32: a subtraction is the addition of its complement.
  TaskContext* t = thr_current_task();
  if (t != nullptr) ctr_add(t->database, t->connection, CTR_TEMPORARY_PAGES, static_cast<uint32_t>(delta));
}

void dbf_free_page(DatabaseFile* f, PageWriteGuard frame) {
  DbFileSet* s = f->set;
  uint8_t* data = frame.data();
  uint32_t page = frame.page();
  if (page_number(data) == 0) fatal_internal_error(CHECK_DBF_FREE_ZERO_PAGE);
  if (page >= FIRST_TEMPORARY_PAGE) dbf_count_temporary_pages(-1);
  uint32_t index = page - f->page_base;
  bool touched = dbf_is_touched(f, index) || index >= f->pages_at_open;
  bool alt = page_has_flag(data, PAGE_FLAG_ALT);
  bool typed = page_type(data) != PAGE_TYPE_FREE_LIST;
  if (!s->freed_page_marking || page >= FIRST_TEMPORARY_PAGE || !touched) {
    frame.release_discard();
  } else {
    frame.mark_changed();
    page_set_flag(data, PAGE_FLAG_FREED, true);
    frame.release();
  }
  // A page changed since the checkpoint has its checkpoint image in a copy: reusable now.
  // Otherwise its image is the checkpoint's and must survive until the next one. Pages of
  // the temporary file have no checkpoint image to keep: reusable at once.
  const bool keep_in_b = page < FIRST_TEMPORARY_PAGE && !(typed && touched);
  dbf_store_free_page(f, index | (alt ? DBF_ENTRY_ALT : 0), keep_in_b);
}

PageWriteGuard dbf_new_page(uint8_t database, uint32_t page) {
  DbFileSet* s = dbf_set_of(database);
  DatabaseFile* f = s != nullptr ? s->files[page >> 28] : nullptr;
  if (f == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
  uint32_t entry = dbf_alloc_page(f, true);
  return dbf_new_page_header(f, dbf_entry_index(entry), (entry & DBF_ENTRY_ALT) != 0);
}

namespace {

// Records a grown file's new page count in its header (the temporary file has no header word
// for it; an overlaid file's header is never written).
void record_grown_count(DatabaseFile* f, uint32_t count) {
  if (f->number == DBF_FILE_TEMPORARY || f->overlay_root != 0) return;
  DbFileSet* s = f->set;
  lock_acquire(&s->header_lock);
  f->second_count_on = true;
  f->header_second_count = count;
  lock_release(&s->header_lock);
  dbf_rewrite_header_page(f);
}

}  // namespace

void dbf_grow(DatabaseFile* f, uint32_t groups) {
  DbFileSet* s = f->set;
  uint32_t old = f->page_count();
  f->flags.fetch_or(DBF_FLAG_GROWING);
  f->growth_boundary = old;
  // An overlaid file's original keeps its size: its new pages live in the overlay file.
  if (f->recorded_count > 0 && (s->ext_options0 & HDR_EXT0_JOURNAL) == 0 && !overlaid(f)) {
    uint32_t on_disk = file_size_blocks(f->os_file, s->page_shift);
    if (on_disk != f->high_water) fatal_internal_error(CHECK_DBF_OS_SIZE);
  }
  uint32_t size = s->page_size;
  uint32_t pages = groups * DBF_GROUP_PAGES;
  // The journal lies behind the file's pages: it moves out of the way first.
  if (s->journal != nullptr && f == s->journal->file) cjn_make_room(s->journal, old + pages);
  if (dbf_uses_bitmaps(f)) {
    grow_bitmap_pages(f, old, pages);
    f->page_limit.store(old + pages, std::memory_order_release);
    f->high_water = old + pages;
    f->flush();
    // The header records the new count before any new page is handed out: after a failure
    // the free set gets back every page beyond the checkpoint's count.
    record_grown_count(f, old + pages);
    add_new_pages_to_free_set(f, old, old + pages);
    s->pages_grown.fetch_add(pages, std::memory_order_relaxed);
    f->flags.fetch_and(~DBF_FLAG_GROWING);
    f->growth_boundary = DBF_FILE_SPAN;
    return;
  }
  DbfBuffer block = dbf_buffer(static_cast<size_t>(pages) * size);
  uint8_t* buffer = block.get();
  std::memset(buffer, 0, static_cast<size_t>(pages) * size);
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t i = old + g * DBF_GROUP_PAGES;
    uint8_t* list = buffer + static_cast<size_t>(g) * DBF_GROUP_PAGES * size;
    uint32_t entries[DBF_GROUP_ENTRIES];
    for (uint32_t k = 0; k < DBF_GROUP_ENTRIES; ++k) entries[k] = i + 1 + k;
    FreePageList l;
    l.entries = entries;
    l.count = DBF_GROUP_ENTRIES;
    build_list_page(list, f->page_base + i, false, s->usable_size, entries, DBF_GROUP_ENTRIES,
                    f->page_base + i + DBF_GROUP_PAGES);
    for (uint32_t k = 1; k < DBF_GROUP_PAGES; ++k) {
      uint8_t* p = list + static_cast<size_t>(k) * size;
      page_init_new(p, f->page_base + i + k, false, s->usable_size);
      page_set_flag(p, PAGE_FLAG_FREED, true);
    }
  }
  if (overlaid(f)) {
    // Nothing of the growth reaches the original. Its pages count from now on, and reach
    // the overlay's disk with its next flush; the checkpoint records the new count in the
    // file's header (an overlay page too). A failure before then loses them together with
    // the directory entries that named them, so no page is marked unfinished.
    write_new_pages_to_overlay(f, buffer, old, pages);
    block.reset();
    f->page_limit.store(old + pages, std::memory_order_release);
    f->high_water = old + pages;
    if (f->list_a.head == DBF_LIST_NONE || f->list_a.head == f->page_base + old) f->list_a.head = f->page_base + old;
    s->pages_grown.fetch_add(pages, std::memory_order_relaxed);
    f->flags.fetch_and(~DBF_FLAG_GROWING);
    f->growth_boundary = DBF_FILE_SPAN;
    return;
  }
  // Until the growth is complete its first list page carries a count no finished list page
  // has; the restore walk cuts the file back to that page when it finds it.
  page_set_count(buffer, static_cast<uint16_t>(s->entries_per_list_page + 1));
  // Pages of the growth may be cached from before a cut-back: drop them.
  for (uint32_t k = 0; k < pages; ++k) page_cache()->drop_page(s->database, f->page_base + old + k);
  f->write_pages(buffer, old, pages);
  f->page_limit.store(old + pages, std::memory_order_release);
  f->high_water = old + pages;
  f->flush();
  // The new count reaches the header before the mark is cleared, and the mark is cleared
  // durably before any page of the growth is handed out: a failure in between leaves
  // either the mark (cut back at attach) or a finished growth.
  record_grown_count(f, old + pages);
  page_set_count(buffer, DBF_GROUP_ENTRIES);
  f->write_page(old, buffer);
  f->flush();
  block.reset();
  if (f->list_a.head == DBF_LIST_NONE || f->list_a.head == f->page_base + old) f->list_a.head = f->page_base + old;
  s->pages_grown.fetch_add(pages, std::memory_order_relaxed);
  f->flags.fetch_and(~DBF_FLAG_GROWING);
  f->growth_boundary = DBF_FILE_SPAN;
}

void dbf_extend(DatabaseFile* f, uint32_t pages) {
  SharedMutexLock guard(&f->file_lock);
  dbf_grow(f, (pages + DBF_GROUP_PAGES - 1) / DBF_GROUP_PAGES);
}
