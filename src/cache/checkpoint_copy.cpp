// Checkpoint copies, the checkpoint of the free-page store and the restore walk.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cache/database_file.h"
#include "cache/database_file_internal.h"
#include "cache/checkpoint_journal.h"
#include "cache/page_bitmap.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/page_cache.h"
#include "platform/file_io.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"

namespace {

// Moves every entry of `from` into list B (full lists are written out as usual).
void move_to_b(DatabaseFile* f, FreePageList* from) {
  while (from->count > 0) {
    uint32_t e = from->entries[--from->count];
    // store takes the file lock: the caller holds it, and the mutex is recursive for its
    // exclusive owner.
    dbf_store_free_page(f, e, true);
  }
}

// Sets the next link of a free-list page through the cache.
void relink(DatabaseFile* f, uint32_t page, uint32_t next) {
  PageWriteGuard list_page = page_cache()->fix_write(f->set->database, page);
  dbf_touch_created(f, page - f->page_base);
  list_page.mark_changed();
  page_set_next(list_page.data(), next);
}

// A growth that never finished was found at page index `index`: the file is cut back to
// it and grown again by one group.
void cut_back_growth(DatabaseFile* f, uint32_t index) {
  DbFileSet* s = f->set;
  for (uint32_t p = index; p < f->page_count(); ++p) page_cache()->drop_page(s->database, f->page_base + p);
  // The journal's region lies behind the file's pages: the file is not cut short then (the
  // growth below rewrites the pages).
  if (s->journal == nullptr || cjn_state_end(s->journal) == 0) {
    int e = plat_file_set_size(f->os_file->handle, static_cast<uint64_t>(index) << s->page_shift);
    if (e != 0) fatal_system_error(f->name, ERR_FATAL_OS_ERROR, e);
    f->flush();
  }
  f->page_limit.store(index, std::memory_order_release);
  f->high_water = index;
  f->recorded_count = index;
  f->flags.fetch_and(~DBF_FLAG_OS_LARGER);
  dbf_grow(f, 1);
}

// The restore walk met file bytes that no checkpoint wrote (a list page that is not one, a
// copy naming a page past the file, a header page that is not sound): the file cannot be
// brought back to its checkpoint, so the database is refused. The console names the file
// and the page; the file keeps its changed mark, so every later open refuses it the same way.
int32_t restore_refused(DatabaseFile* f, uint32_t page) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", page - f->page_base);
  char text[512];
  msg_format(MSG_CHECKPOINT_RESTORE_DAMAGED, text, sizeof text, f->name != nullptr ? f->name : "", number);
  msg_print_line(text);
  return DBFILE_OPEN_FAILED;
}

// Puts a copy's image back as the page it names; false (nothing written) when the target
// is the header page and the one on disk is not sound.
bool put_back(DatabaseFile* f, uint32_t target, uint8_t* image) {
  DbFileSet* s = f->set;
  page_set_flag(image, PAGE_FLAG_FREED, false);
  if (target == 0) {
    // A header page: the one on disk must be sound; the image keeps the store's fields
    // (write_page patches them from the file's state).
    DbfBuffer disk = dbf_buffer(s->page_size);
    if (!f->read_page_quiet(0, disk.get()) || page_number(disk.get()) != f->page_base) return false;
    if (page_has_flag(disk.get(), PAGE_FLAG_FREED)) return false;
    // The format version and capability set stay as the file holds them: a change of them
    // was synced before it was reported done and is never taken back.
    if (f->header_file) hdr_keep_changed_fields(image, disk.get());
  }
  page_cache()->drop_page(s->database, f->page_base + target);
  f->write_page(target, image);
  return true;
}

}  // namespace

void dbf_take_checkpoint_copy(DatabaseFile* f, CacheFrame* frame) {
  DbFileSet* s = f->set;
  // The allocation marks the file changed in the main header (written and synced) first.
  uint32_t entry = dbf_alloc_page(f, false);
  uint32_t p = dbf_entry_index(entry);
  bool alt = (entry & DBF_ENTRY_ALT) == 0;
  DbfBuffer image_block = dbf_buffer(s->page_size);
  uint8_t* image = image_block.get();
  std::memcpy(image, frame->data, s->page_size);
  page_set_flag(image, PAGE_FLAG_FREED, true);
  page_set_flag(image, PAGE_FLAG_ALT, alt);
  // The copy is on disk before the caller may change the original, so before the original
  // can be written: no cached image of the copy's page stays behind.
  page_cache()->drop_page(s->database, f->page_base + p);
  f->write_page(p, image);
  f->flush();
  image_block.reset();
  dbf_store_free_page(f, p | (alt ? DBF_ENTRY_ALT : 0), true);
}

namespace {

// Runs the before-update hook of every holding page of the set outside the set's lock (a
// checkpoint copy taken by the hook may add a page to the set); repeated until no chunk
// was added meanwhile.
void prepare_holding_pages(PageBitmap* m) {
  PageCache* c = page_cache();
  for (uint32_t done = 0;;) {
    uint32_t seen = 0;
    for (uint32_t k = 0; k < m->chunk_count; ++k) {
      if (m->chunks[k].bits == nullptr) continue;
      ++seen;
      (void)c->fix_update(m->database, m->chunks[k].holding_page);  // the hook is the point
    }
    if (seen == done) return;
    done = seen;
  }
}

// The checkpoint of a file's page bitmaps: the reuse set and the free set are merged into
// the set of pages freed since the checkpoint, which is saved and becomes the free set.
void checkpoint_bitmaps(DatabaseFile* f) {
  DbFileSet* s = f->set;
  PageBitmap* merged = f->freed_map;
  // Covering the other sets' holding pages may take pages from them: merge again until
  // nothing had to be created.
  for (;;) {
    merged->merge(f->reuse_map);
    merged->merge(f->free_map);
    int free_covered = merged->ensure_cover(f->free_map);
    int reuse_covered = merged->ensure_cover(f->reuse_map);
    if (free_covered && reuse_covered) break;
  }
  // The emptied sets give their chunks' pages back to the merged set (covered, so this
  // allocates nothing): a page that held a chunk of a set not saved would otherwise be
  // owned by nobody after the next open.
  for (PageBitmap* m : {f->free_map, f->reuse_map}) {
    for (uint32_t c = 0; c < m->chunk_count; ++c) {
      PageBitmapChunk* ch = &m->chunks[c];
      uint32_t holding = ch->holding_page;
      m->give_back(ch);
      ch->holding_page = 0;
      if (holding != 0) merged->set(holding);
    }
    m->lowest_hint = PBM_NONE_GROUP;
    m->full_byte_hint = PBM_NONE_GROUP;
  }
  prepare_holding_pages(merged);
  merged->save();
  uint32_t root = merged->first_saved_page();
  f->freed_map = f->free_map;
  f->free_map = merged;
  lock_acquire(&s->header_lock);
  f->header_page_count = f->page_count();
  f->bitmap_root = root == 0 ? 0 : root - f->page_base;
  lock_release(&s->header_lock);
  f->pages_at_open = f->page_count();
  dbf_touched_reset(f);
  f->flags.fetch_and(~DBF_FLAG_CHANGED);
}

}  // namespace

void dbf_checkpoint_file(DatabaseFile* f) {
  DbFileSet* s = f->set;
  SharedMutexLock guard(&f->file_lock);
  // A file read through an overlay file: its header page is one of its pages moved to the
  // overlay, changed through the cache like them, so that a failure before the main header
  // names this checkpoint brings back the count of the previous one with the directory.
  if (f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY && f->page_count() != f->header_page_count)
    dbf_overlaid_header_count(f);
  if (dbf_uses_bitmaps(f)) {
    checkpoint_bitmaps(f);
    return;
  }
  // 1. The new free-list page.
  uint32_t n_entry = dbf_alloc_page(f, true);
  uint32_t n = dbf_entry_index(n_entry);
  // 2. The file's header receives the current page count with the checkpoint.
  lock_acquire(&s->header_lock);
  f->header_page_count = f->page_count();
  lock_release(&s->header_lock);
  // 3. Everything free goes to list B; list A's chain on disk stays as it is.
  move_to_b(f, &f->list_c);
  move_to_b(f, &f->list_a);
  // Writing out full B lists may have loaded further list pages of A's chain (their entries
  // and the pages themselves are in B now): the chain goes on after the last one loaded.
  uint32_t a_head = f->list_a.head != DBF_LIST_NONE ? f->list_a.head : f->page_base + f->page_count();
  // 4. Join the chain: [C's pages] -> N -> [B's pages] -> A's remaining chain.
  FreePageList& b = f->list_b;
  uint32_t after_n = a_head;
  if (b.head != DBF_LIST_NONE) {
    relink(f, f->first_written_b, a_head);
    after_n = b.head;
  }
  uint32_t start = f->page_base + n;
  if (b.count > 0) {
    PageWriteGuard list_page = page_cache()->fix_blank(s->database, f->page_base + n);
    uint8_t* p = list_page.data();
    std::sort(b.entries, b.entries + b.count,
              [](uint32_t x, uint32_t y) { return dbf_entry_index(x) > dbf_entry_index(y); });
    page_init_new(p, f->page_base + n, (n_entry & DBF_ENTRY_ALT) != 0, s->usable_size);
    page_set_count(p, b.count);
    page_set_next(p, after_n);
    for (uint32_t i = 0; i < b.count; ++i) le32_put(p + PAGE_HEADER_SIZE + 4 * i, b.entries[i]);
    dbf_touch_created(f, n);
    list_page.mark_changed();
  } else {
    // Nothing to list: N is not needed; it was free at the checkpoint before and is not
    // listed anywhere now, so the chain simply skips it (one page stays unused).
    start = after_n;
  }
  if (f->first_written_c != DBF_LIST_NONE) {
    relink(f, f->first_written_c, start);
    start = f->list_c.head;
  }
  // 5. The chain's start is the head for the next interval (read by header writers).
  lock_acquire(&s->header_lock);
  f->checkpoint_head = start;
  lock_release(&s->header_lock);
  f->pages_at_open = f->page_count();
  dbf_touched_reset(f);
  f->list_a.head = start;
  f->list_a.count = f->list_b.count = f->list_c.count = 0;
  f->list_b.head = f->list_c.head = DBF_LIST_NONE;
  f->first_written_b = f->first_written_c = DBF_LIST_NONE;
  f->flags.fetch_and(~DBF_FLAG_CHANGED);
}

void dbf_checkpoint_files(DbFileSet* s, const uint64_t* log_position, const uint64_t* undo_chains) {
  bool done[DBF_MAX_FILES] = {};
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr || n == DBF_FILE_TEMPORARY || n == DBF_FILE_LOG) continue;
    if (!(f->flags.load() & DBF_FLAG_CHANGED)) continue;
    dbf_checkpoint_file(f);
    done[n] = true;
  }
  // Every changed page, the new free-list pages among them, reaches the disk and is synced
  // before a header names the new chain; a failed sync stops the server here.
  page_cache()->flush_database(s->database);
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr || n == DBF_FILE_TEMPORARY || f->os_file->handle < 0) continue;
    if (f->overlay_root != 0) {
      // Every change of it is in the overlay file now: the next first change of a page
      // moves it to a new overlay page, leaving this checkpoint's image in place.
      dbf_touched_reset(f);
      continue;
    }
    dbf_io_drain(f);
    if (done[n] || n == DBF_FILE_LOG || (f->flags.load() & DBF_FLAG_HEADER_MARKED)) f->flush();
  }
  DatabaseFile* main = s->files[s->header_number];
  if (main == nullptr) return;
  // Every file of the database carries the new checkpoint stamp (+150); the main header
  // last, with the new chain heads and the changed marks cleared.
  lock_acquire(&s->header_lock);
  s->checkpoint_stamp += 1;
  lock_release(&s->header_lock);
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr || f == main || n == DBF_FILE_LOG || n == DBF_FILE_TEMPORARY || f->os_file->handle < 0) continue;
    if (f->overlay_root != 0) continue;
    dbf_rewrite_header_page(f);
  }
  DatabaseFile* first = s->files[0];
  if (first != nullptr && (first->flags.load() & DBF_FLAG_HEADER_MARKED) &&
      !(s->start_flags & DB_START_NO_HEADER_LINK_CHECK)) {
    // A main header page is no link of a chain: one that carries links was overwritten by a
    // chain's page, and clearing the mark that makes the next attach restore the file would
    // hide it.
    DbfBuffer header = dbf_buffer(main->page_size());
    main->read_page(0, header.get());
    if (le32_get(header.get() + HDR_OFF_CHAIN_2) != 0) fatal_internal_error(CHECK_DBF_HEADER_NEXT_LINK);
    if (le32_get(header.get() + HDR_OFF_CHAIN_1) != 0) fatal_internal_error(CHECK_DBF_HEADER_BACK_LINK);
  }
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    DatabaseFile* f = s->files[n];
    if (f != nullptr) f->flags.fetch_and(~DBF_FLAG_HEADER_MARKED);
  }
  if (log_position != nullptr) {
    lock_acquire(&s->header_lock);
    s->log_position = *log_position;
    lock_release(&s->header_lock);
  }
  if (undo_chains != nullptr) {
    lock_acquire(&s->header_lock);
    s->undo_chains = *undo_chains;
    s->undo_chains_set = true;
    lock_release(&s->header_lock);
  }
  dbf_rewrite_header_page(main);
  // Only now, with the header naming the new checkpoint durable, are the journal's images
  // obsolete (the state page records the checkpoint they belong to).
  if (s->journal != nullptr) cjn_checkpoint(s->journal);
  s->checkpoints.fetch_add(1, std::memory_order_relaxed);
}

uint64_t dbf_read_undo_chains(DbFileSet* s) {
  DatabaseFile* main = s->files[s->header_number];
  if (main == nullptr) return 0;
  PageReadGuard g = page_cache()->fix_read(s->database, main->page_base);
  return hdr_get_value_h(g.data());
}

int32_t dbf_restore_checkpoint_copies(DatabaseFile* f, uint32_t stop) {
  DbFileSet* s = f->set;
  SharedMutexLock guard(&f->file_lock);
  uint32_t size = s->page_size;
  DbfBuffer list_block = dbf_buffer(size);
  DbfBuffer image_block = dbf_buffer(size);
  uint8_t* list = list_block.get();
  uint8_t* image = image_block.get();
  uint32_t on_disk = file_size_blocks(f->os_file, s->page_shift);
  uint32_t cur = f->checkpoint_head;
  uint32_t prev = DBF_LIST_NONE;
  // A chain holds each page of the file once at most: a longer walk goes round a loop.
  for (uint32_t hops = 0; cur != stop && cur != DBF_LIST_NONE; ++hops) {
    uint32_t idx = cur - f->page_base;
    bool sound = hops <= on_disk && idx < on_disk && f->read_page_quiet(idx, list) && page_number(list) == cur &&
                 page_type(list) == PAGE_TYPE_FREE_LIST &&
                 page_count(list) <= s->entries_per_list_page + 1;
    if (!sound) {
      if (idx >= f->recorded_count && idx <= on_disk) {
        // Beyond the recorded count: pages of a growth that did not reach the disk. A
        // growth starts at most at the file's end: a link past it is damage, never a
        // reason to grow the file to it.
        cut_back_growth(f, idx);
        break;
      }
      if ((s->start_flags & DB_START_CUT_BROKEN_CHAIN) && (s->start_flags & DB_START_NO_HEADER_LINK_CHECK)) {
        if (prev == DBF_LIST_NONE) {
          f->checkpoint_head = stop;
        } else {
          dbf_read_page_or_stop(f, prev - f->page_base, list);
          page_set_next(list, stop);
          f->write_page(prev - f->page_base, list);
          f->flush();
        }
        break;
      }
      return restore_refused(f, cur);
    }
    uint32_t next = page_next(list);
    uint32_t count = page_count(list);
    if (count == s->entries_per_list_page + 1) {
      cut_back_growth(f, idx);
      break;
    }
    if (next == 0) break;
    bool restored = false;
    for (uint32_t k = count; k-- > 0;) {
      uint32_t e = le32_get(list + PAGE_HEADER_SIZE + 4 * k);
      uint32_t p = dbf_entry_index(e);
      if (p >= on_disk || !f->read_page_quiet(p, image)) continue;
      bool alt = page_has_flag(image, PAGE_FLAG_ALT);
      uint32_t named = page_number(image);
      // A copy made since the checkpoint: its alternate bit differs from the one its
      // entry recorded when the page was free at the checkpoint.
      if (alt == ((e & DBF_ENTRY_ALT) != 0) || !page_has_flag(image, PAGE_FLAG_FREED)) continue;
      if (named - f->page_base >= DBF_FILE_SPAN) continue;
      uint32_t target = named - f->page_base;
      if (target >= f->page_count() || !put_back(f, target, image)) {
        // The pages already put back are those of the checkpoint: made durable, they stay.
        if (restored) f->flush();
        return restore_refused(f, cur);
      }
      le32_put(list + PAGE_HEADER_SIZE + 4 * k, p | (alt ? DBF_ENTRY_ALT : 0));
      restored = true;
    }
    if (restored) {
      // The restored pages are durable before their entries stop naming valid copies.
      f->flush();
      uint32_t* entries = reinterpret_cast<uint32_t*>(image);
      for (uint32_t k = 0; k < count; ++k) entries[k] = le32_get(list + PAGE_HEADER_SIZE + 4 * k);
      std::sort(entries, entries + count,
                [](uint32_t x, uint32_t y) { return dbf_entry_index(x) > dbf_entry_index(y); });
      if (count == 0) fatal_internal_error(CHECK_DBF_EMPTY_LIST_WRITTEN);
      for (uint32_t k = 0; k < count; ++k) le32_put(list + PAGE_HEADER_SIZE + 4 * k, entries[k]);
      page_cache()->drop_page(s->database, cur);
      f->write_page(idx, list);
      f->flush();
    }
    prev = cur;
    cur = next;
  }
  return DBFILE_OK;
}

int32_t dbf_reset_after_restore(DbFileSet* s) {
  if (s->journal != nullptr) {
    cjn_reset(s->journal);
    return DBFILE_OK;
  }
  page_cache()->flush_database(s->database);
  for (uint32_t n = DBF_MAX_FILES; n-- > 0;) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr || n == DBF_FILE_LOG || n == DBF_FILE_TEMPORARY) continue;
    if (!(f->flags.load() & DBF_FLAG_CHANGED)) continue;
    f->flush();
    if (f->overlay_root == 0) {
      const int32_t restored = dbf_restore_checkpoint_copies(f, f->page_base + f->page_count());
      if (restored != DBFILE_OK) return restored;
    }
    SharedMutexLock guard(&f->file_lock);
    f->list_a.head = f->checkpoint_head;
    f->list_a.count = f->list_b.count = f->list_c.count = 0;
    f->list_b.head = f->list_c.head = DBF_LIST_NONE;
    f->first_written_b = f->first_written_c = DBF_LIST_NONE;
    dbf_touched_reset(f);
    f->pages_at_open = f->header_second_count > f->header_page_count && f->second_count_on
                           ? f->header_second_count : f->header_page_count;
    f->flags.fetch_or(DBF_FLAG_CHANGED);
  }
  return DBFILE_OK;
}
