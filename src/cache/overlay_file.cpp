// The overlay form of a database (opened through an overlay file, file 14: the other files
// are only read, every changed page lives in the overlay file and is found through the
// file's overlay directory), and saved-image directories, through which a backup reads
// every page as it was when the backup started.
#include <cstring>

#include "cache/database_file.h"
#include "cache/database_file_internal.h"
#include "cache/db_header.h"
#include "cache/page_cache.h"
#include "cache/page_directory.h"
#include "runtime/fatal_error.h"

namespace {

uint32_t saved_root(const DatabaseFile* f) {
  return std::atomic_ref<const uint32_t>(f->saved_image_root).load(std::memory_order_acquire);
}

// The frame's writes go to its overlay page directly: no directory lookup is needed while
// the cache writes it (a flush may hold the directory's pages under write at that time).
void write_to_overlay(CacheFrame* frame, DatabaseFile* overlay, uint32_t overlay_page) {
  QueueLock* lock = &page_cache()->bucket_of(cache_frame_page(frame))->lock;
  lock_acquire(lock);
  frame->file = overlay;
  frame->file_page = overlay_page;
  lock_release(lock);
}

}  // namespace

bool dbf_is_overlay_form(const DbFileSet* s) { return s->header_number == DBF_FILE_OVERLAY; }

void dbf_relocate_to_overlay(DatabaseFile* f, CacheFrame* frame) {
  DbFileSet* s = f->set;
  DatabaseFile* overlay = s->files[DBF_FILE_OVERLAY];
  uint32_t index = cache_frame_page(frame) - f->page_base;
  uint32_t old = dbf_dir_lookup(s->database, f->overlay_root, index);
  // A running backup of the overlay file keeps the overlay page's image as it was.
  if (old != 0) dbf_save_image(overlay, old - overlay->page_base, frame->data);
  if (dbf_touch(f, index)) {
    // Moved once since the checkpoint: it stays there.
    if (old == 0) fatal_internal_error(CHECK_DBF_OVERLAID_UNMAPPED);
    write_to_overlay(frame, overlay, old);
    return;
  }
  bool old_alt = page_has_flag(frame->data, PAGE_FLAG_ALT);
  // A new overlay page for every first change since the checkpoint: the previous one keeps
  // the checkpoint's image, which the overlay file's restore walk brings back through its
  // directory pages after a failure.
  uint32_t entry = dbf_alloc_page(overlay, true);
  uint32_t moved = overlay->page_base + (entry & ~DBF_ENTRY_ALT);
  if (saved_root(overlay) != 0) {
    DbfBuffer previous = dbf_buffer(s->page_size);
    if (overlay->read_page_quiet(moved - overlay->page_base, previous.get()))
      dbf_save_image(overlay, moved - overlay->page_base, previous.get());
  }
  // No cached image may stand for the overlay page under its own number.
  page_cache()->drop_page(s->database, moved);
  page_set_flag(frame->data, PAGE_FLAG_ALT, (entry & DBF_ENTRY_ALT) != 0);
  dbf_dir_set(s->database, f->overlay_root, index, moved);
  if (old != 0) dbf_store_free_page(overlay, (old - overlay->page_base) | (old_alt ? DBF_ENTRY_ALT : 0), true);
  write_to_overlay(frame, overlay, moved);
}

void dbf_overlaid_header_count(DatabaseFile* f) {
  DbFileSet* s = f->set;
  PageWriteGuard header = page_cache()->fix_write(s->database, f->page_base);
  header.mark_changed();
  le32_put(header.data() + HDR_OFF_PAGE_COUNT, f->page_count());
}

void dbf_save_image(DatabaseFile* f, uint32_t index, const uint8_t* image) {
  if (saved_root(f) == 0) return;
  DbFileSet* s = f->set;
  SharedMutexLock guard(&f->saved_image_lock);
  uint32_t root = f->saved_image_root;
  if (root == 0 || index >= f->saved_image_limit) return;
  if (dbf_dir_lookup(s->database, root, index) != 0) return;  // saved once: the start's image
  uint32_t temp;
  {
    PageWriteGuard t = dbf_new_page(s->database, FIRST_TEMPORARY_PAGE);
    temp = t.page();
    std::memcpy(t.data(), image, s->page_size);
    page_set_number(t.data(), temp);
  }
  dbf_dir_set(s->database, root, index, temp);
}

void dbf_saved_images_start(DbFileSet* s) {
  // Pages changed and not yet written would not run the hook again before their next
  // write: written now, every later first change saves the page's image.
  page_cache()->flush_database(s->database);
  DbfBuffer header = dbf_buffer(s->page_size);
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr || n == DBF_FILE_LOG || n == DBF_FILE_TEMPORARY || f->os_file->handle < 0) continue;
    if (dbf_is_overlay_form(s) && n != DBF_FILE_OVERLAY) continue;
    uint32_t root = dbf_dir_create(s->database, FIRST_TEMPORARY_PAGE);
    {
      SharedMutexLock guard(&f->saved_image_lock);
      f->saved_image_limit = f->page_count();
      std::atomic_ref<uint32_t>(f->saved_image_root).store(root, std::memory_order_release);
    }
    // Header pages are written outside the cache: their image is taken now.
    f->read_page(0, header.get());
    dbf_save_image(f, 0, header.get());
  }
}

void dbf_saved_images_end(DbFileSet* s) {
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr) continue;
    uint32_t root;
    {
      SharedMutexLock guard(&f->saved_image_lock);
      root = f->saved_image_root;
      std::atomic_ref<uint32_t>(f->saved_image_root).store(0, std::memory_order_release);
    }
    if (root != 0) dbf_dir_free(s->database, root, true);
  }
}

int dbf_backup_read_page(DbFileSet* s, uint32_t n, uint32_t index, uint8_t* buffer) {
  if (n >= DBF_MAX_FILES) return 1;
  DatabaseFile* f = s->files[n];
  if (f == nullptr || f->os_file == nullptr || f->os_file->handle < 0) return 1;
  uint32_t root = saved_root(f);
  uint32_t limit = f->page_count();
  if (root != 0) {
    SharedMutexLock guard(&f->saved_image_lock);
    limit = f->saved_image_limit;
  }
  if (n == DBF_FILE_LOG && index + 1 == limit) return 2;
  if (index >= limit) return 3;
  // As stored: the cache's image when the page is resident (it may not be written yet),
  // else the file's. A page changed since the start has its image saved before the change,
  // so the saved image is looked for after the page was read.
  uint32_t page = f->page_base + index;
  PageCache* c = page_cache();
  if (index == 0 || !c->copy_if_cached(s->database, page, buffer)) dbf_read_page_or_stop(f, index, buffer);
  if (root != 0) {
    uint32_t temp;
    {
      SharedMutexLock guard(&f->saved_image_lock);
      temp = dbf_dir_lookup(s->database, root, index);
    }
    if (temp != 0) {
      PageReadGuard t = c->fix_read(s->database, temp);
      std::memcpy(buffer, t.data(), s->page_size);
      t.release();
      page_set_number(buffer, page);
    }
  }
  return 0;
}
