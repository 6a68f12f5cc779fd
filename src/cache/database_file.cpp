// The database file object: open, create, attach and close, page transfers through the
// page transform, the before-update hook, the touched-page bitmap and I/O accounting.
#include "cache/database_file.h"
#include "cache/database_file_internal.h"
#include "cache/checkpoint_journal.h"
#include "cache/page_bitmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "cache/database_notices.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/page_cache.h"
#include "cache/page_directory.h"
#include "cache/page_io_request.h"
#include "cache/stored_page_image.h"
#include "runtime/server_settings.h"
#include "platform/file_io.h"
#include "runtime/completion_io.h"
#include "runtime/counters.h"
#include "runtime/task_context.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/task.h"

namespace {

// Fatal failures of transfers (server-state numbers).
constexpr uint32_t FATAL_SHORT_READ = ERR_FATAL;            // 291
constexpr uint32_t FATAL_OS_ERROR = ERR_FATAL_OS_ERROR;     // 287
constexpr uint32_t FATAL_LOG_FILE = ERR_FATAL_FILE_SYNC;    // 437: log file errors, failed syncs
constexpr uint32_t FATAL_DISK_FULL = 288;                   // a write found the disk full
constexpr uint32_t FATAL_SHORT_WRITE = 289;                 // a write moved fewer bytes
constexpr uint32_t FATAL_TABLE_READ = 282;                  // a compressed file's offset table
constexpr uint32_t MAX_PAGE_SIZE = 1u << HDR_MAX_PAGE_SHIFT;

std::atomic<DbFileSet*> g_file_sets[256];
// Cache numbers claimed by databases (dbf_claim_number).
std::atomic<bool> g_claimed_numbers[256];

void fail_transfer(DatabaseFile* f, int32_t r, bool writing) {
  if (r < 0) fatal_system_error(f->name, writing ? FATAL_SHORT_WRITE : FATAL_SHORT_READ);
  f->status = r;
  if (writing && r == ENOSPC) fatal_system_error(f->name, FATAL_DISK_FULL, r);
  fatal_system_error(f->name, f->number == DBF_FILE_LOG ? FATAL_LOG_FILE : FATAL_OS_ERROR, r);
}

// Header page of a database file: page type 1, the database's usable size, stamp and page
// size. Only checked for files of a database whose header was decoded.
void check_header_page(const DatabaseFile* f, const uint8_t* page) {
  const DbFileSet* s = f->set;
  if (s == nullptr || s->info == nullptr) return;
  if ((page_type(page)) != PAGE_TYPE_HEADER || page_area(page) != s->usable_size ||
      le32_get(page + HDR_OFF_STAMP) != s->stamp || le16_get(page + HDR_OFF_PAGE_SHIFT) != s->page_shift)
    fatal_internal_error(CHECK_DBF_BAD_HEADER_PAGE);
}

// The store's fields of a header page (caller holds the set's header lock).
void patch_header(const DatabaseFile* f, uint8_t* page) {
  const DbFileSet* s = f->set;
  if (s == nullptr) return;
  le32_put(page + HDR_OFF_PAGE_COUNT, f->header_page_count);
  if (f->second_count_on) {
    le32_put(page + HDR_OFF_FEATURES, le32_get(page + HDR_OFF_FEATURES) | HDR_FEATURE_SECOND_PAGE_COUNT);
    le32_put(page + HDR_OFF_SECOND_PAGE_COUNT, f->header_second_count);
  }
  if (f->number != DBF_FILE_TEMPORARY && f->number != DBF_FILE_LOG)
    le32_put(page + HDR_OFF_CHECKPOINT_STAMP, s->checkpoint_stamp);
  if (!f->header_file) return;
  if (s->format_version > 20) hdr_set_log_position(page, s->log_position);
  if (s->undo_chains_set) hdr_set_value_h(page, s->undo_chains);
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) {
    const DatabaseFile* g = s->files[n];
    if (g == nullptr || n == DBF_FILE_LOG || n == DBF_FILE_TEMPORARY) continue;
    if (n == DBF_FILE_OVERLAY && s->header_number != DBF_FILE_OVERLAY) continue;
    // A file read through the overlay has its chain head here too (its list pages live in
    // the overlay file); never a changed mark: the overlay's own restore covers it.
    if (g->os_file == nullptr || g->os_file->handle < 0) continue;
    if (dbf_uses_bitmaps(g)) le32_put(page + HDR_OFF_BITMAP_ROOTS + 4 * n, g->bitmap_root);
    uint32_t head = g->checkpoint_head == DBF_LIST_NONE ? 1 : g->checkpoint_head - g->page_base;
    uint32_t word = (head & ~HDR_FILE_WORD_CHANGED) |
                    ((g->flags.load() & DBF_FLAG_HEADER_MARKED) ? HDR_FILE_WORD_CHANGED : 0);
    hdr_set_file_word(page, n, word);
  }
}

// Files may be open for direct I/O: transfers use buffers aligned to 4096 bytes (cache
// buffers are; others go through a bounce buffer or an aligned allocation).
bool aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (FILE_DIRECT_ALIGNMENT - 1)) == 0; }

int32_t read_raw(DatabaseFile* f, uint32_t index, uint8_t* buffer) {
  uint32_t lo = static_cast<uint32_t>(static_cast<uint64_t>(index) << f->page_shift);
  uint32_t hi = static_cast<uint32_t>((static_cast<uint64_t>(index) << f->page_shift) >> 32);
  if (aligned(buffer)) return io_read_at(f->os_file, buffer, f->page_size(), lo, hi);
  alignas(4096) uint8_t bounce[MAX_PAGE_SIZE];
  int32_t r = io_read_at(f->os_file, bounce, f->page_size(), lo, hi);
  if (r == 0) std::memcpy(buffer, bounce, f->page_size());
  return r;
}

// Undoes the page transform of a page read from disk without stopping anything: false
// when the page cannot be deciphered or fails its check (a torn or foreign page).
bool transform_after_read_quiet(const PageTransform& t, uint8_t* buffer, uint32_t index) {
  uint8_t tmp[PAGE_SWAP_BYTES];
  std::memcpy(tmp, buffer, PAGE_SWAP_BYTES);
  std::memcpy(buffer, buffer + t.page_size - PAGE_SWAP_BYTES, PAGE_SWAP_BYTES);
  std::memcpy(buffer + t.page_size - PAGE_SWAP_BYTES, tmp, PAGE_SWAP_BYTES);
  if (t.enciphered) {
    if (t.cipher == nullptr) return false;
    t.cipher->decrypt(buffer + t.cipher_block, t.page_size - t.cipher_block, index);
  }
  return page_check_counts(buffer, t.page_size - PAGE_HEADER_SIZE, true) != 0;
}

uint32_t offset_low(uint32_t index, uint32_t shift) {
  return static_cast<uint32_t>(static_cast<uint64_t>(index) << shift);
}
uint32_t offset_high(uint32_t index, uint32_t shift) {
  return static_cast<uint32_t>((static_cast<uint64_t>(index) << shift) >> 32);
}

}  // namespace

uint8_t* dbf_buffer_alloc(size_t bytes) {
  void* raw = mem_alloc(bytes + 4096 + sizeof(void*));
  if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + 4095) & ~uintptr_t{4095};
  std::memcpy(reinterpret_cast<void*>(p - sizeof(void*)), &raw, sizeof raw);
  return reinterpret_cast<uint8_t*>(p);
}

void dbf_buffer_free(uint8_t* p) {
  if (p == nullptr) return;
  void* raw;
  std::memcpy(&raw, p - sizeof(void*), sizeof raw);
  mem_free(raw);
}

// ---- object ----

DatabaseFile::DatabaseFile() {
  file_init(&own_file);
  os_file = &own_file;
}

namespace {
void free_touched(TouchedChunk* c) {
  while (c != nullptr) {
    TouchedChunk* next = c->next;
    for (uint64_t* b : c->blocks) mem_free(b);
    mem_free(c);
    c = next;
  }
}
}  // namespace

DatabaseFile::~DatabaseFile() {
  // Nobody else uses the file any more (and this may run outside any task): no lock.
  free_touched(touched);
  touched = nullptr;
  for (FreePageList* l : {&list_a, &list_b, &list_c}) {
    mem_free(l->entries);
    l->entries = nullptr;
  }
  if (own_file.handle >= 0) file_close(&own_file);
  file_destroy(&own_file);
}

void DatabaseFile::before_update(CacheFrame* frame) { dbf_before_update(this, frame); }

int DatabaseFile::check_page(const void* buffer, uint32_t page) {
  uint32_t failed = dbf_check_fixed_page(this, page, static_cast<const uint8_t*>(buffer));
  if (failed != 0) fatal_internal_error(failed);
  return 0;
}

namespace {

void count_task(int counter) {
  TaskContext* t = thr_current_task();
  if (t != nullptr) ctr_add(t->database, t->connection, counter, 1);
}

void count_read(const uint8_t*) { count_task(CTR_PAGE_READS); }

// Pages read by kind: row pages, index pages with 5-byte child entries, other index pages.
void count_read_kind(const uint8_t* page) {
  uint32_t type = page_type(page);
  if (type == PAGE_TYPE_ROW) count_task(CTR_ROW_PAGES_READ);
  if (type == PAGE_TYPE_INDEX) count_task((page_type_word(page) & 0x20) ? CTR_INDEX_PAGES_WIDE_READ : CTR_INDEX_PAGES_READ);
}

}  // namespace

bool DatabaseFile::read_page(uint32_t index, uint8_t* buffer) {
  if (set != nullptr && index != 0 && (flags.load(std::memory_order_relaxed) & DBF_FLAG_COMPRESSED_RO)) {
    read_page_compressed(index, buffer);
    return true;
  }
  if (set != nullptr && overlay_root != 0 && number != DBF_FILE_OVERLAY) {
    // The file is only read: a page changed since the overlay was made lives in the
    // overlay file, found through the file's overlay directory. A damaged directory page
    // or a target outside the overlay file refuses the read like damaged bytes, and marks
    // the database damaged.
    uint32_t moved = 0;
    const uint32_t damaged = dbf_dir_find_checked(set->database, overlay_root, index, &moved);
    if (damaged != 0) {
      dbf_mark_damaged(set->database, damaged);
      return false;
    }
    if (moved != 0) {
      DatabaseFile* overlay = set->files[DBF_FILE_OVERLAY];
      const uint32_t at = moved - overlay->page_base;
      if ((moved & ~DBF_INDEX_MASK) != overlay->page_base || at == 0 ||
          at >= overlay->page_limit.load(std::memory_order_acquire)) {
        dbf_mark_damaged(set->database, moved);
        return false;
      }
      return overlay->read_page(at, buffer);
    }
  }
  dbf_io_begin(this);
  int32_t r = read_raw(this, index, buffer);
  dbf_io_end(this);
  if (r != 0) fail_transfer(this, r, false);
  count_read(buffer);
  if (set == nullptr) return true;  // a bare file: pages as they stand
  if (index == 0) {
    check_header_page(this, buffer);
    return true;
  }
  // A missing cipher is the server's state, not the file's: that still stops.
  if (set->transform.enciphered && set->transform.cipher == nullptr) fatal_internal_error(CHECK_CIPHER_READ_NONE);
  if (!transform_after_read_quiet(set->transform, buffer, index)) return false;
  count_read_kind(buffer);
  return true;
}

void dbf_read_page_or_stop(DatabaseFile* f, uint32_t index, uint8_t* buffer) {
  if (f->read_page(index, buffer)) return;
  fatal_internal_error(page_type(buffer) == PAGE_TYPE_ROW ? CHECK_PAGE_ROW_COUNTS : CHECK_PAGE_FREE_LIST_COUNTS);
}

void DatabaseFile::read_page_compressed(uint32_t index, uint8_t* buffer) {
  // Offsets of the stored image: table entries index - 1 and index, from byte offset P.
  uint32_t size = page_size();
  uint8_t bounds[8];
  uint64_t at = static_cast<uint64_t>(size) + 4ull * (index - 1);
  dbf_io_begin(this);
  int ok = at + 8 <= 0xFFFFFFFFull && file_read_at(os_file, bounds, 8, static_cast<uint32_t>(at), 1);
  dbf_io_end(this);
  if (!ok) fatal_system_error(name, FATAL_TABLE_READ);
  uint32_t start = le32_get(bounds);
  uint32_t end = le32_get(bounds + 4);
  uint32_t length = (end - start) & 0xFFFF;
  // Bounded input: an image never spans more than a page, and lies after the table.
  if (end < start || end - start > size || start < size) fatal_internal_error(CHECK_IMAGE_EXPANSION);
  if (length != 0) {
    dbf_io_begin(this);
    ok = file_read_at(os_file, buffer, length, start, 1);
    dbf_io_end(this);
    if (!ok) fail_transfer(this, -1, false);
  }
  page_load_stored_image(size, buffer, page_base, length, index, true);
}

void DatabaseFile::read_run(uint32_t first_index, uint32_t count, uint32_t mask, uint8_t* buffer) {
  uint32_t size = page_size();
  uint64_t bytes = static_cast<uint64_t>(size) * count;
  DbfBuffer bounce;
  uint8_t* target = buffer;
  if (!aligned(buffer)) {
    bounce = dbf_buffer(bytes);
    target = bounce.get();
  }
  dbf_io_begin(this);
  int32_t r = io_read_at(os_file, target, static_cast<uint32_t>(bytes), offset_low(first_index, page_shift),
                         offset_high(first_index, page_shift));
  dbf_io_end(this);
  if (r != 0) fail_transfer(this, r, false);
  if (target != buffer) std::memcpy(buffer, target, bytes);
  if (set == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (!(mask >> i & 1)) continue;
    uint8_t* page = buffer + static_cast<uint64_t>(i) * size;
    if (first_index + i == 0) {
      check_header_page(this, page);
    } else {
      page_transform_after_read(set->transform, page, first_index + i);
    }
  }
}

bool DatabaseFile::read_page_quiet(uint32_t index, uint8_t* buffer) {
  if (read_raw(this, index, buffer) != 0) return false;
  if (set == nullptr || index == 0) return true;
  return transform_after_read_quiet(set->transform, buffer, index);
}

void DatabaseFile::write_page(uint32_t index, const uint8_t* buffer) {
  if (set != nullptr && overlay_root != 0 && number != DBF_FILE_OVERLAY) {
    // Never the original: the page's image goes to its page of the overlay file.
    uint32_t moved = dbf_dir_lookup(set->database, overlay_root, index);
    if (moved == 0) fatal_internal_error(CHECK_DBF_OVERLAID_UNMAPPED);
    DatabaseFile* overlay = set->files[DBF_FILE_OVERLAY];
    overlay->write_page(moved - overlay->page_base, buffer);
    return;
  }
  // Write-ahead of the checkpoint journal: every image logged so far is on disk before a
  // page of the database reaches its place.
  if (set != nullptr && set->journal != nullptr && dbf_journaled(this)) cjn_wait_durable(set->journal);
  int32_t r = write_page_now(index, buffer);
  if (r != 0) fail_transfer(this, r, true);
  count_task(CTR_PAGE_WRITES);
}

int32_t DatabaseFile::write_page_now(uint32_t index, const uint8_t* buffer) {
  // The transform works on a copy: readers holding a pin still see the page image.
  alignas(4096) uint8_t out[MAX_PAGE_SIZE];
  const uint8_t* data = buffer;
  bool header_locked = false;
  if (set != nullptr) {
    if (set->journal != nullptr && cjn_is_state_page(set->journal, this, index)) {
      std::memcpy(out, buffer, page_size());
      cjn_patch_state_fields(set->journal, out);
      page_transform_for_write(set->transform, out, out, index);
    } else if (index == 0) {
      // The fields checked are not among those patched: checked before the lock is taken,
      // so a failing check never leaves it held.
      check_header_page(this, buffer);
      std::memcpy(out, buffer, page_size());
      lock_acquire(&set->header_lock);
      header_locked = true;
      patch_header(this, out);
    } else {
      page_transform_for_write(set->transform, buffer, out, index);
    }
    data = out;
  }
  dbf_io_begin(this);
  int32_t r = io_write_at(os_file, data, page_size(), offset_low(index, page_shift),
                          offset_high(index, page_shift));
  dbf_io_end(this);
  if (header_locked) lock_release(&set->header_lock);
  return r;
}

// ---- asynchronous page transfers ----

namespace {

// The write of a request whose start failed or was never made: the request goes back and
// the frame's I/O ends with the page still changed, also when a fatal stop unwinds.
struct AbandonOnUnwind {
  PageIoRequest* request;
  ~AbandonOnUnwind() {
    if (request != nullptr) cache_write_abandoned(request);
  }
};

uint64_t page_offset(const DatabaseFile* f, uint32_t index) { return static_cast<uint64_t>(index) << f->page_shift; }

void note_task_counters(PageIoRequest* r) {
  TaskContext* t = thr_current_task();
  r->count_database = t != nullptr ? t->database : nullptr;
  r->count_connection = t != nullptr ? t->connection : nullptr;
}

}  // namespace

void dbf_transfer_failed_stop(DatabaseFile* f, int32_t r, bool writing) {
  if (r < 0) {
    fatal_system_stop(f->name, writing ? FATAL_SHORT_WRITE : FATAL_SHORT_READ);
    return;
  }
  f->status = r;
  if (writing && r == ENOSPC) {
    fatal_system_stop(f->name, FATAL_DISK_FULL, r);
    return;
  }
  fatal_system_stop(f->name, f->number == DBF_FILE_LOG ? FATAL_LOG_FILE : FATAL_OS_ERROR, r);
}

void DatabaseFile::prepare_write(PageIoRequest* request) {
  CacheFrame* f = request->frame;
  DatabaseFile* target = this;
  uint32_t index = f->file_page - page_base;
  if (set != nullptr && overlay_root != 0 && number != DBF_FILE_OVERLAY) {
    // Never the original: the page's image goes to its page of the overlay file.
    uint32_t moved = dbf_dir_lookup(set->database, overlay_root, index);
    if (moved == 0) fatal_internal_error(CHECK_DBF_OVERLAID_UNMAPPED);
    target = set->files[DBF_FILE_OVERLAY];
    index = moved - target->page_base;
  }
  request->io_target = target;
  request->io_index = index;
  request->io_write = true;
  request->write_prepared = true;
  request->write_at_once = false;
  DbFileSet* s = target->set;
  // Write-ahead of the checkpoint journal: the page's image (logged when it was first
  // changed, before this write was issued) is on disk before the page.
  if (s != nullptr && s->journal != nullptr && dbf_journaled(target)) cjn_wait_durable(s->journal);
  uint32_t size = target->page_size();
  uint8_t* out = cache_io_request_buffer(request);
  bool state_page = s != nullptr && s->journal != nullptr && cjn_is_state_page(s->journal, target, index);
  if (index == 0 || state_page || out == nullptr || size > cache_io_request_buffer_size()) {
    // Written at once from the frame: a header page gets the store's fields (under the
    // set's header lock) and the journal's state page the journal's durable state at the
    // moment of the write, never an older copy landing after a newer one.
    request->write_at_once = true;
    request->io_bytes = f->data;
    return;
  }
  if (s == nullptr) {
    std::memcpy(out, f->data, size);
  } else {
    page_transform_for_write(s->transform, f->data, out, index);
  }
  request->io_bytes = out;
  request->io_length = size;
}

int DatabaseFile::start_write(PageIoRequest* request) {
  AbandonOnUnwind abandon{request};
  if (!request->write_prepared) prepare_write(request);
  DatabaseFile* target = request->io_target;
  // A parked write is started by its last predecessor's completion, outside any task:
  // there a failure stops the database without unwinding.
  bool in_task = thr_current_task() != nullptr;
  if (request->write_at_once) {
    int32_t r = target->write_page_now(request->io_index, request->io_bytes);
    if (r != 0) {
      if (in_task) fail_transfer(target, r, true);
      dbf_transfer_failed_stop(target, r, true);
      return 0;  // abandoned
    }
    if (in_task) count_task(CTR_PAGE_WRITES);
    abandon.request = nullptr;
    request->run();
    return 0;
  }
  dbf_io_begin(target);
  if (in_task) count_task(CTR_PAGE_WRITES);
  if (cache_io_submit(request, target->os_file, page_offset(target, request->io_index)) == 0) {
    abandon.request = nullptr;  // the completion owns it now
    return 1;
  }
  dbf_io_end(target);
  if (in_task) fatal_internal_error(CHECK_DBF_WRITE_NOT_QUEUED);
  fatal_system_stop(target->name, ERR_FATAL);
  return 0;  // abandoned
}

void dbf_write_run(PageIoRequest* const* requests, uint32_t count) {
  // Owned here: every path ends each request (completed, or abandoned before a stop).
  struct Owned {
    PageIoRequest* const* requests;
    uint32_t count;
    ~Owned() {
      for (uint32_t i = 0; i < count; ++i) cache_write_abandoned(requests[i]);
    }
  } owned{requests, count};
  DatabaseFile* target = requests[0]->io_target;
  const uint32_t size = target->page_size();
  const uint32_t first = requests[0]->io_index;
  DbfBuffer block = dbf_buffer(static_cast<size_t>(size) * count);
  for (uint32_t i = 0; i < count; ++i) {
    if (requests[i]->io_target != target || requests[i]->io_index != first + i || requests[i]->write_at_once)
      fatal_internal_error(CHECK_DBF_RUN_NOT_CONSECUTIVE);
    std::memcpy(block.get() + static_cast<size_t>(i) * size, requests[i]->io_bytes, size);
  }
  dbf_io_begin(target);
  const int32_t r = io_write_at(target->os_file, block.get(), size * count, offset_low(first, target->page_shift),
                                offset_high(first, target->page_shift));
  dbf_io_end(target);
  if (r != 0) fail_transfer(target, r, true);  // the requests are abandoned on the way out
  owned.count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    count_task(CTR_PAGE_WRITES);
    requests[i]->run();
  }
}

int DatabaseFile::start_read(PageIoRequest* request) {
  CacheFrame* f = request->frame;
  uint32_t index = cache_frame_page(f) - page_base;
  bool at_once = index == 0 || !aligned(f->data) ||
                 (set != nullptr && ((flags.load(std::memory_order_relaxed) & DBF_FLAG_COMPRESSED_RO) ||
                                     (overlay_root != 0 && number != DBF_FILE_OVERLAY)));
  if (at_once) {
    // A page that fails its check stays not valid: the fix that wants it reads it again.
    if (!read_page(index, f->data)) cache_read_failed(f);
    return 0;
  }
  request->io_target = this;
  request->io_index = index;
  request->io_bytes = f->data;
  request->io_length = page_size();
  request->io_write = false;
  note_task_counters(request);
  dbf_io_begin(this);
  count_read(f->data);
  if (cache_io_submit(request, os_file, page_offset(this, index)) == 0) return 1;
  dbf_io_end(this);
  // Nothing will end the read: the frame is left not valid for the next fix to read.
  cache_read_failed(f);
  cache_read_done(f);
  cache_io_return_request(request);
  fatal_internal_error(CHECK_DBF_READ_NOT_QUEUED);
}

int DatabaseFile::start_run_read(PageIoRequest* request) {
  PageRunRead* run = static_cast<PageRunReadRequest*>(request)->run_read;
  uint32_t first = run->first_page - page_base;
  if ((first == 0 && (run->mask & 1)) || !aligned(run->buffer)) {
    read_run(first, run->count, run->mask, run->buffer);
    return 0;
  }
  request->io_target = this;
  request->io_index = first;
  request->io_bytes = run->buffer;
  request->io_length = run->count << page_shift;
  request->io_write = false;
  note_task_counters(request);
  dbf_io_begin(this);
  if (cache_io_submit(request, os_file, page_offset(this, first)) == 0) return 1;
  dbf_io_end(this);
  for (uint32_t i = 0; i < run->count; ++i) {
    if (!(run->mask >> i & 1)) continue;
    cache_read_failed(run->frames[i]);
    cache_read_done(run->frames[i]);
  }
  run->mask = 0;
  run->done();
  cache_io_return_request(request);
  fatal_internal_error(CHECK_DBF_RUN_READ_NOT_QUEUED);
}

bool DatabaseFile::end_read(uint32_t index, uint8_t* buffer, Database* database, Connection* connection) {
  if (set == nullptr) return true;  // a bare file: pages as they stand
  if (!transform_after_read_quiet(set->transform, buffer, index)) return false;
  uint32_t type = page_type(buffer);
  if (type == PAGE_TYPE_ROW) ctr_add(database, connection, CTR_ROW_PAGES_READ, 1);
  if (type == PAGE_TYPE_INDEX)
    ctr_add(database, connection, (page_type_word(buffer) & 0x20) ? CTR_INDEX_PAGES_WIDE_READ : CTR_INDEX_PAGES_READ, 1);
  return true;
}

void DatabaseFile::write_pages(const uint8_t* buffer, uint32_t first_index, uint32_t count) {
  if (set != nullptr && overlay_root != 0 && number != DBF_FILE_OVERLAY) fatal_internal_error(CHECK_DBF_OVERLAID_STORE);
  uint32_t size = page_size();
  uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (set != nullptr && set->journal != nullptr && dbf_journaled(this)) cjn_wait_durable(set->journal);
  DbfBuffer out_block = dbf_buffer(bytes);
  uint8_t* out = out_block.get();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* page = buffer + static_cast<uint64_t>(i) * size;
    uint8_t* dst = out + static_cast<uint64_t>(i) * size;
    if (set != nullptr && first_index + i != 0) {
      page_transform_for_write(set->transform, page, dst, first_index + i);
    } else {
      std::memcpy(dst, page, size);
    }
  }
  dbf_io_begin(this);
  int32_t r = io_write_at(os_file, out, static_cast<uint32_t>(bytes), offset_low(first_index, page_shift),
                          offset_high(first_index, page_shift));
  dbf_io_end(this);
  out_block.reset();
  if (r != 0) fail_transfer(this, r, true);
}

void DatabaseFile::flush() {
  if (set != nullptr && overlay_root != 0 && number != DBF_FILE_OVERLAY) {
    // Its changed pages were written to the overlay file.
    set->files[DBF_FILE_OVERLAY]->flush();
    return;
  }
  if (!file_flush(os_file)) fatal_system_error(name, ERR_FATAL_FILE_SYNC);
}

void DatabaseFile::flush_and_set_size() {
  if (set != nullptr && overlay_root != 0 && number != DBF_FILE_OVERLAY) fatal_internal_error(CHECK_DBF_OVERLAID_STORE);
  uint64_t bytes = static_cast<uint64_t>(page_count()) << page_shift;
  int e = plat_file_set_size(os_file->handle, bytes);
  if (e != 0) fail_transfer(this, e, true);
  flush();
}

// ---- sets ----

void dbf_set_init(DbFileSet* set, uint8_t database, uint32_t page_shift, const DbFileInfo* info) {
  set->database = database;
  set->page_shift = page_shift;
  set->page_size = 1u << page_shift;
  set->usable_size = set->page_size - PAGE_HEADER_SIZE;
  set->transform.page_size = set->page_size;
  set->info = const_cast<DbFileInfo*>(info);
  set->damaged_page.store(0, std::memory_order_relaxed);  // a mark lasts one open
  if (info != nullptr) {
    set->stamp = info->stamp;
    set->ext_options0 = info->ext_options[0];
    set->log_position = info->log_position;
    set->transform.cipher = info->cipher;
    set->transform.cipher_block = info->cipher_block_size;
    set->transform.enciphered = (info->stamp & DB_STAMP_ENCRYPTED) != 0 || info->cipher != nullptr;
  }
  set->entries_per_list_page =
      (set->ext_options0 & HDR_EXT0_SIZED_FREE_LIST) ? (set->page_size - 28) / 4 : DBF_GROUP_ENTRIES;
}

int dbf_claim_number(uint32_t limit) {
  if (limit > 256) limit = 256;
  for (uint32_t n = 0; n < limit; ++n) {
    if (g_file_sets[n].load(std::memory_order_acquire) != nullptr) continue;
    bool expected = false;
    if (g_claimed_numbers[n].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return int(n);
  }
  return -1;
}

void dbf_release_number(uint8_t database) { g_claimed_numbers[database].store(false, std::memory_order_release); }

void dbf_set_register(DbFileSet* set) { g_file_sets[set->database].store(set, std::memory_order_release); }

void dbf_set_unregister(DbFileSet* set) {
  DbFileSet* expected = set;
  g_file_sets[set->database].compare_exchange_strong(expected, nullptr);
}

DbFileSet* dbf_set_of(uint8_t database) { return g_file_sets[database].load(std::memory_order_acquire); }

DatabaseFile* db_file_of_page(uint8_t database, uint32_t page) {
  DbFileSet* s = dbf_set_of(database);
  return s != nullptr ? s->files[page >> 28] : nullptr;
}

// ---- open and close ----

void dbf_base_init(DatabaseFile* f, DbFileSet* set, uint32_t file_number) {
  f->set = set;
  f->number = static_cast<uint8_t>(file_number);
  f->page_base = file_number * DBF_FILE_SPAN;
  f->page_end = f->page_base + DBF_FILE_SPAN;  // 0 for file 15: wraps
  f->page_shift = set->page_shift;
  f->pages_at_open = 0;
  f->high_water = 0;
  f->page_limit.store(0);
  f->growth_boundary = DBF_FILE_SPAN;
  for (FreePageList* l : {&f->list_a, &f->list_b, &f->list_c}) {
    l->head = DBF_LIST_NONE;
    l->count = 0;
    if (l->entries == nullptr) {
      l->entries = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * (set->entries_per_list_page + 1)));
      if (l->entries == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    }
  }
  f->checkpoint_head = DBF_LIST_NONE;
  f->first_written_b = f->first_written_c = DBF_LIST_NONE;
  f->flags.store(f->flags.load() & ~0x1Fu);
  f->header_file = file_number == set->header_number;
  set->files[file_number] = f;
}

int32_t dbf_open(DatabaseFile* f, const char* name, uint32_t open_flags, const char* base_path,
                 uint8_t* header) {
  DbFileSet* s = f->set;
  OsFile* os = f->os_file;
  char* made = nullptr;
  if (name == nullptr) {
    made = file_make_temp();
    if (made == nullptr) return f->status = 2;
    open_flags &= ~FILE_OPEN_CREATE;
    open_flags |= FILE_OPEN_TRUNCATE;
  } else {
    made = file_make_full_path(base_path, name, nullptr);
    if (made == nullptr) return f->status = 2;
  }
  file_set_name(os, made);
  heap_free(made);
  f->name = os->name;
  open_flags |= FILE_OPEN_BINARY;
  if ((s->start_flags & DB_START_READ_ONLY) && f->number != DBF_FILE_TEMPORARY)
    open_flags &= ~(FILE_OPEN_WRITE_ONLY | FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE);
  uint32_t options = (g_server_option_flags & 0x02) ? FILE_OPTION_BUFFERED : 0;

  bool is_new = false;
  if (open_flags & FILE_OPEN_CREATE) {
    OsFile probe;
    file_init_named(&probe, os->name);
    if (file_open(&probe, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, FILE_MODE_READ_WRITE,
                  FILE_OPTION_BUFFERED) == FILE_OPEN_OK) {
      file_close(&probe);
      if (open_flags & FILE_OPEN_TRUNCATE) {
        file_destroy(&probe);
        file_clear_name(os);
        f->name = nullptr;
        return f->status = 13;
      }
    } else {
      is_new = true;
    }
    file_destroy(&probe);
  }
  if (name == nullptr) is_new = true;
  bool writing = (open_flags & (FILE_OPEN_READ_WRITE | FILE_OPEN_WRITE_ONLY)) != 0;
  uint32_t share = (writing || (open_flags & (FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE)))
                       ? FILE_SHARE_EXCLUSIVE : FILE_SHARE_DENY_WRITE;
  int32_t rc = file_open(os, open_flags, share, FILE_MODE_READ_WRITE, options);
  int32_t status = 0;
  if (rc != FILE_OPEN_OK) status = errno != 0 ? errno : dbfile_result_of_open(rc);
  if (status == 0) (void)file_get_mode(os, &f->permission_mode);

  if (status == 0 && !is_new) {
    uint8_t probe_header[HDR_SIZE];
    status = hdr_read_and_check(s->info, probe_header, os, f->page_base, f->page_base, false);
    if (status == 0 && (le16_get(probe_header + HDR_OFF_VERSION) & HDR_VERSION_COMPRESSED)) {
      if (writing) status = DBFILE_COMPRESSED;
      else f->flags.fetch_or(DBF_FLAG_COMPRESSED_RO);
    }
  }
  if (status != 0) {
    if (os->handle >= 0) file_close(os);
    file_clear_name(os);
    f->name = nullptr;
    return f->status = status;
  }

  if (is_new) {
    f->pages_at_open = f->high_water = f->recorded_count = 1;
    f->page_limit.store(1);
    f->header_page_count = 1;
    f->header_second_count = 1;
    f->second_count_on = s->format_version >= 33;
    DbFileInfo scratch;
    DbFileInfo* info = s->info;
    if (info == nullptr) {
      dbinfo_init(&scratch);
      scratch.page_size = s->page_size;
      scratch.stamp = s->stamp;
      info = &scratch;
    }
    hdr_build(header, info, s->format_version, f->page_base);
    if (f->header_file) f->checkpoint_head = f->page_base + 1;
    f->write_page(0, header);
    f->flush_and_set_size();
    return f->status = 0;
  }

  f->read_page(0, header);
  // A file in many pieces on disk reads slowly: the database keeps a notice of it. The
  // notice is information only: without a database object to keep it (no notice service
  // installed) the open neither counts the pieces nor leaves an error in the task.
  if (f->number != DBF_FILE_LOG && dbf_notice_service() != nullptr) {
    uint32_t fragments = file_count_fragments(os);
    if (fragments > 1) {
      char count_text[16];
      std::snprintf(count_text, sizeof count_text, "%u", fragments);
      (void)dbf_record_notice(s->database, DB_NOTICE_FILE_FRAGMENTS, f->name != nullptr ? f->name : "", count_text);
    }
  }
  uint32_t on_disk = file_size_blocks(os, s->page_shift);
  uint32_t count = le32_get(header + HDR_OFF_PAGE_COUNT);
  f->header_page_count = count;
  f->second_count_on = hdr_feature_test(header, HDR_FEATURE_SECOND_PAGE_COUNT);
  f->header_second_count = le32_get(header + HDR_OFF_SECOND_PAGE_COUNT);
  if (f->second_count_on) {
    if (f->header_second_count > count) count = f->header_second_count;
  }
  if (f->header_file) s->checkpoint_stamp = le32_get(header + HDR_OFF_CHECKPOINT_STAMP);
  // An overlaid file's pages beyond the original's end live in the overlay file.
  bool overlaid = f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY;
  if (!(f->flags.load() & DBF_FLAG_COMPRESSED_RO) && !overlaid) {
    if (on_disk < count) {
      // Fewer pages than the header records: the file was cut short (or its count word is
      // damaged). File bytes, not the server's state: the open is refused.
      char count_text[16];
      std::snprintf(count_text, sizeof count_text, "%u", count);
      char text[FILE_PATH_BUFFER + 100];
      msg_format(MSG_FILE_SHORTER_THAN_RECORDED, text, sizeof text, f->name != nullptr ? f->name : "", count_text);
      msg_print_line(text);
      file_close(os);
      file_clear_name(os);
      f->name = nullptr;
      return f->status = DBFILE_OPEN_FAILED;
    }
    // More pages on disk than recorded: a growth that did not finish; the attach walk
    // finds it and cuts the file back.
    // With the checkpoint journal the pages beyond the count are the journal's.
    if (on_disk > count && f->number != DBF_FILE_LOG && !(s->ext_options0 & HDR_EXT0_JOURNAL)) {
      char text[FILE_PATH_BUFFER + 100];
      msg_format(MSG_FILE_LARGER_THAN_RECORDED, text, sizeof text, f->name != nullptr ? f->name : "");
      msg_print_line(text);
      f->flags.fetch_or(DBF_FLAG_OS_LARGER);
    }
  }
  f->pages_at_open = f->high_water = f->recorded_count = count;
  f->page_limit.store(count);
  return f->status = 0;
}

int32_t dbf_attach(DatabaseFile* f, const char* name, uint32_t open_flags, const char* base_path) {
  DbFileSet* s = f->set;
  DbfBuffer header_block = dbf_buffer(s->page_size);
  uint8_t* header = header_block.get();
  int32_t rc = dbf_open(f, name, open_flags, base_path, header);
  if (rc != 0) return rc;
  uint32_t root = 0;
  DatabaseFile* header_file = s->files[s->header_number];
  if (f->overlay_root != 0) {
    // Read through the overlay: the file itself never changes, so there is nothing to
    // restore here; the overlay file's own restore brings back the directory, and with it
    // every page of this file moved there, its list pages and its header (page count)
    // among them. The store starts from the chain head the main header recorded at the
    // checkpoint.
    f->flags.fetch_and(~DBF_FLAG_HEADER_MARKED);
    header_file->read_page(0, header);
    uint32_t head = hdr_file_word(header, f->number) & ~HDR_FILE_WORD_CHANGED;
    f->checkpoint_head = f->page_base + (head == 0 ? 1 : head);
    f->list_a.head = f->checkpoint_head;
    f->bitmap_root = le32_get(header + HDR_OFF_BITMAP_ROOTS + 4 * f->number);
    // With the journal the overlay file's images go back first: the store opens after.
    if (s->ext_options0 & HDR_EXT0_JOURNAL) {
      f->attach_deferred = true;
      return 0;
    }
    if (dbf_uses_bitmaps(f) && dbf_bitmaps_open(f, f->bitmap_root) != DBFILE_OK) {
      dbf_close(f, false);
      file_clear_name(f->os_file);
      f->name = nullptr;
      return f->status = DBFILE_OPEN_FAILED;
    }
    return 0;
  }
  if (f->high_water == 1 && !f->header_file && header_file != nullptr) {
    // A new file: its chain starts at the end of the file; the main header records it
    // (not the temporary file's: the header has no word for it, and a read-only database
    // must not write its header).
    f->flags.fetch_and(~DBF_FLAG_HEADER_MARKED);
    f->checkpoint_head = f->page_base + 1;
    if (f->number != DBF_FILE_TEMPORARY) dbf_rewrite_header_page(header_file);
  } else if (f->high_water == 1) {
    f->flags.fetch_and(~DBF_FLAG_HEADER_MARKED);
    f->checkpoint_head = f->page_base + 1;
  } else {
    DatabaseFile* main = header_file;
    if (main != f) main->read_page(0, header);
    uint32_t word = hdr_file_word(header, f->number);
    uint32_t head = word & ~HDR_FILE_WORD_CHANGED;
    f->checkpoint_head = f->page_base + (head == 0 ? 1 : head);
    if (word & HDR_FILE_WORD_CHANGED) f->flags.fetch_or(DBF_FLAG_HEADER_MARKED);
    if (f->number < DBF_MAX_FILES) root = le32_get(header + HDR_OFF_BITMAP_ROOTS + 4 * f->number);
  }
  header_block.reset();
  f->list_a.head = f->checkpoint_head;
  f->bitmap_root = root;
  // With the checkpoint journal the journal's images go back first (the restore walk and
  // the free set must see the files as of the checkpoint).
  if ((s->ext_options0 & HDR_EXT0_JOURNAL) && dbf_journaled(f) &&
      (s->journal != nullptr || f->header_file)) {
    f->attach_deferred = true;
    return 0;
  }
  if (dbf_uses_bitmaps(f) && (f->flags.load() & DBF_FLAG_HEADER_MARKED)) {
    // Without the journal, checkpoint copies of a file whose free pages are kept in bitmaps
    // are listed nowhere on disk: the file cannot be brought back to its checkpoint, and it
    // is not opened as if it had been.
    dbf_close(f, false);
    file_clear_name(f->os_file);
    f->name = nullptr;
    return f->status = DBFILE_OPEN_FAILED;
  }
  return dbf_attach_finish(f);
}

int32_t dbf_attach_finish(DatabaseFile* f) {
  DbFileSet* s = f->set;
  f->attach_deferred = false;
  if (f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY) {
    return dbf_uses_bitmaps(f) ? dbf_bitmaps_open(f, f->bitmap_root) : DBFILE_OK;
  }
  bool changed = (f->flags.load() & DBF_FLAG_HEADER_MARKED) != 0;
  if (dbf_uses_bitmaps(f)) {
    if (const int32_t opened = dbf_bitmaps_open(f, f->bitmap_root); opened != DBFILE_OK) return opened;
    if (changed || (f->flags.load() & DBF_FLAG_OS_LARGER)) dbf_bitmaps_after_failure(f);
    return DBFILE_OK;
  }
  if (changed || (f->flags.load() & DBF_FLAG_OS_LARGER)) {
    uint32_t on_disk = file_size_blocks(f->os_file, s->page_shift);
    const int32_t restored = dbf_restore_checkpoint_copies(f, f->page_base + on_disk);
    if (restored != DBFILE_OK) return restored;
    f->list_a.head = f->checkpoint_head;
    f->list_a.count = f->list_b.count = f->list_c.count = 0;
    f->list_b.head = f->list_c.head = DBF_LIST_NONE;
    f->first_written_b = f->first_written_c = DBF_LIST_NONE;
    f->pages_at_open = f->page_count();
    f->flags.fetch_or(DBF_FLAG_CHANGED);
  }
  return DBFILE_OK;
}

void dbf_close(DatabaseFile* f, bool remove) {
  OsFile* os = f->os_file;
  if (os->handle < 0) return;
  bool writing = (os->open_flags & (FILE_OPEN_READ_WRITE | FILE_OPEN_WRITE_ONLY)) != 0;
  file_close(os);
  if (remove) {
    if (os->name != nullptr) {
      (void)plat_file_set_writable(os->name, true);
      bool removed = false;
      int e = plat_file_unlink(os->name, &removed);
      if (e != 0) f->status = e;
    }
    file_clear_name(os);
    f->name = nullptr;
  } else if (writing) {
    // Database files stay read-only on disk while no server has them open.
    file_make_read_only(os);
  }
}

void dbf_detach(DatabaseFile* f, bool remove) {
  DbFileSet* s = f->set;
  // A file still marked changed keeps its mark on disk: the next attach restores its
  // checkpoint state, as after any other failure.
  dbf_touched_reset(f);
  for (FreePageList* l : {&f->list_a, &f->list_b, &f->list_c}) l->count = 0;
  dbf_bitmaps_close(f);
  dbf_close(f, remove);
  if (s != nullptr && s->files[f->number] == f) s->files[f->number] = nullptr;
}

DatabaseFile* dbf_open_number(DbFileSet* s, const char* name, uint32_t n, uint32_t open_flags,
                              const char* base_path, uint32_t expected_stamp, int32_t* status) {
  *status = 0;
  if (n >= DBF_MAX_FILES) {
    *status = 2;
    return nullptr;
  }
  for (uint32_t i = 0; i <= n; ++i) {
    if (s->files[i] != nullptr) continue;
    void* raw = mem_alloc(sizeof(DatabaseFile));
    if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    dbf_base_init(new (raw) DatabaseFile(), s, i);
    s->owns_file[i] = true;
  }
  DatabaseFile* f = s->files[n];
  if (f->os_file->handle >= 0) return f;
  if (dbf_is_overlay_form(s) && n < DBF_FILE_OVERLAY) {
    // Only read: every change goes to the overlay file, found through the directory.
    open_flags &= ~(FILE_OPEN_WRITE_ONLY | FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE);
    // Every directory page is checked once here: pages read through a damaged directory
    // would be other pages' images. Such a database is refused, and the server goes on.
    if (const uint32_t damaged = dbf_overlay_directory_damage(s->database, n); damaged != 0) {
      DatabaseFile* overlay = s->files[DBF_FILE_OVERLAY];
      char number[16];
      std::snprintf(number, sizeof number, "%u", damaged - overlay->page_base);
      char text[FILE_PATH_BUFFER + 160];
      msg_format(MSG_OVERLAY_DIRECTORY_DAMAGED, text, sizeof text, overlay->name != nullptr ? overlay->name : "",
                 number);
      msg_print_line(text);
      *status = DBFILE_OPEN_FAILED;
      return nullptr;
    }
    f->overlay_root = dbf_overlay_directory(s->database, n, (s->ext_options0 & HDR_EXT0_JOURNAL) == 0);
    if (f->overlay_root == 0) {
      *status = DBFILE_SECONDARY_NOT_OPENED;
      return nullptr;
    }
  }
  auto give_up = [&](int32_t why) {
    dbf_detach(f, false);
    s->files[n] = f;  // the object stays for a later open of the number
    *status = why;
    return nullptr;
  };
  int32_t rc = dbf_attach(f, name, open_flags, base_path);
  if (rc != 0) return give_up(expected_stamp != 0 ? DBFILE_SECONDARY_NOT_OPENED : rc);
  if (f->attach_deferred && s->journal != nullptr) {
    // A further file of a journaled database: its images go back before its store opens.
    if (!(s->start_flags & DB_START_READ_ONLY)) cjn_restore(s->journal, n, n, false);
    if (const int32_t finished = dbf_attach_finish(f); finished != DBFILE_OK) return give_up(finished);
  }
  if (expected_stamp != 0) {
    alignas(4096) uint8_t header[MAX_PAGE_SIZE];
    f->read_page(0, header);
    uint32_t checkpoint_stamp = le32_get(header + HDR_OFF_CHECKPOINT_STAMP);
    uint32_t written_stamp = file_dos_datetime(f->os_file);
    if (expected_stamp != checkpoint_stamp && expected_stamp != written_stamp)
      return give_up(DBFILE_STAMP_MISMATCH);
  }
  return f;
}

namespace {

// The first word of a file's header page: 0 for a database's main file, 0xE0000000 for an
// overlay file. 0 when it cannot be read (the open reports why).
uint32_t header_tag(const char* name, const char* base_path) {
  char* full = file_make_full_path(base_path, name, nullptr);
  if (full == nullptr) return 0;
  OsFile probe;
  file_init_named(&probe, full);
  heap_free(full);
  uint32_t tag = 0;
  if (file_open(&probe, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, FILE_MODE_READ_WRITE, FILE_OPTION_BUFFERED) ==
      FILE_OPEN_OK) {
    uint8_t word[4];
    if (file_read_at(&probe, word, 4, 0, 1)) tag = le32_get(word);
    file_close(&probe);
  }
  file_destroy(&probe);
  return tag;
}

}  // namespace

int32_t dbf_open_database_files(DbFileSet* s, const char* name, uint32_t open_flags, const char* base_path) {
  int32_t status = 0;
  if (name != nullptr && header_tag(name, base_path) == OVERLAY_HEADER_PAGE) {
    // The overlay form: the overlay file is the header file; the main file's name is the
    // one the overlay recorded (inline in its header or on its names page).
    s->header_number = DBF_FILE_OVERLAY;
    DatabaseFile* overlay = dbf_open_number(s, name, DBF_FILE_OVERLAY, open_flags, base_path, 0, &status);
    if (overlay == nullptr) return status;
    overlay->header_file = true;
    if (s->files[0] != nullptr) s->files[0]->header_file = false;
    if (s->ext_options0 & HDR_EXT0_JOURNAL) {
      // The journal lies in the overlay file. Its images go back before anything reads a
      // directory page (the open of the main file does, through the cache): the main file's
      // header and every page read through the overlay are then those of the checkpoint.
      if (s->journal == nullptr) s->journal = cjn_create(s);
      if (!(s->start_flags & DB_START_READ_ONLY)) cjn_restore(s->journal, DBF_FILE_OVERLAY, DBF_FILE_OVERLAY, false);
      if (overlay->attach_deferred) {
        if (const int32_t finished = dbf_attach_finish(overlay); finished != DBFILE_OK) return finished;
      }
    }
    DbfBuffer header = dbf_buffer(s->page_size);
    overlay->read_page(0, header.get());
    const char* first = nullptr;
    const char* second = nullptr;
    char main_name[HDR_NAME_BYTES + 1] = {};
    if (hdr_names_get_inline(header.get(), &first, &second) == DBFILE_OK && first[0] != '\0') {
      std::strncpy(main_name, first, HDR_NAME_BYTES);
    } else {
      overlay->read_page(OVERLAY_NAMES_PAGE - overlay->page_base, header.get());
      if (hdr_names_page_get(header.get(), s->usable_size, &first, &second) != DBFILE_OK) return DBFILE_BAD_NAMES_PAGE;
      std::strncpy(main_name, first, HDR_NAME_BYTES);
    }
    // A relative name is relative to the overlay file's directory.
    const char* main_base = base_path != nullptr ? base_path : overlay->name;
    if (dbf_open_number(s, main_name, 0, FILE_OPEN_READ_ONLY, main_base, 0, &status) == nullptr) return status;
  } else if (dbf_open_number(s, name, 0, open_flags, base_path, 0, &status) == nullptr) {
    return status;
  }
  DatabaseFile* main = s->files[0];
  if (s->ext_options0 & HDR_EXT0_JOURNAL) {
    // The journal comes first: its current images bring the file back to its checkpoint
    // (images of a checkpoint that completed are obsoleted instead), then the store opens.
    if (s->journal == nullptr) s->journal = cjn_create(s);
    if (!(s->start_flags & DB_START_READ_ONLY)) cjn_restore(s->journal, 0, DBF_FILE_LOG - 1, false);
    if (main->attach_deferred) {
      if (const int32_t finished = dbf_attach_finish(main); finished != DBFILE_OK) return finished;
    }
  }
  DatabaseFile* temp = dbf_open_number(s, nullptr, DBF_FILE_TEMPORARY,
                                       FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE,
                                       base_path, 0, &status);
  return temp != nullptr ? 0 : status;
}

void dbf_close_all(DbFileSet* s, bool drop) {
  auto finish = [&](uint32_t n, bool remove) {
    DatabaseFile* f = s->files[n];
    if (f == nullptr) return;
    bool owned = s->owns_file[n];
    dbf_detach(f, remove);
    s->files[n] = nullptr;
    if (owned) {
      s->owns_file[n] = false;
      f->~DatabaseFile();
      mem_free(f);
    }
  };
  finish(DBF_FILE_TEMPORARY, true);
  cjn_destroy(s->journal);
  s->journal = nullptr;
  for (uint32_t n = DBF_FILE_TEMPORARY; n-- > 0;) {
    DatabaseFile* f = s->files[n];
    finish(n, drop && f != nullptr && f->overlay_root == 0);
  }
}

void dbf_rewrite_header_page(DatabaseFile* f) {
  if (f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY) fatal_internal_error(CHECK_DBF_OVERLAID_STORE);
  uint32_t size = f->page_size();
  alignas(4096) uint8_t page[MAX_PAGE_SIZE];
  // Under the header lock from the read to the write: a concurrent write of the header page
  // (the cache's) either lands before the read or after, and both carry the fields patched.
  lock_acquire(&f->set->header_lock);
  int32_t r = io_read_at(f->os_file, page, size, 0, 0);
  int32_t w = r;
  if (r == 0) {
    patch_header(f, page);
    w = io_write_at(f->os_file, page, size, 0, 0);
  }
  lock_release(&f->set->header_lock);
  if (r != 0) fail_transfer(f, r, false);
  if (w != 0) fail_transfer(f, w, true);
  f->flush();
}

// ---- pages ----

PageWriteGuard dbf_new_page_header(DatabaseFile* f, uint32_t index, bool alternate) {
  DbFileSet* s = f->set;
  if (index > s->page_limit) fatal_system_error(f->name, 274);
  PageWriteGuard page = page_cache()->fix_blank(s->database, f->page_base + index);
  page_init_new(page.data(), f->page_base + index, alternate, s->usable_size);
  dbf_touch_created(f, index);
  page.mark_changed();
  if (f->number == DBF_FILE_TEMPORARY) dbf_count_temporary_pages(1);
  return page;
}

void dbf_before_update(DatabaseFile* f, CacheFrame* frame) {
  uint32_t page = cache_frame_page(frame);
  if (page >= FIRST_TEMPORARY_PAGE || f->set == nullptr) return;
  // A frame written to the overlay file names that file; the page belongs to its own.
  if ((page >> 28) != f->number) {
    f = f->set->files[page >> 28];
    if (f == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
  }
  uint32_t index = page - f->page_base;
  if (f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY) {
    dbf_relocate_to_overlay(f, frame);
    return;
  }
  // While a backup runs: the image the backup must see, before the first change since.
  dbf_save_image(f, index, frame->data);
  if (dbf_touch(f, index)) return;
  // First change since the checkpoint of a page that existed then: its image is copied
  // (durably) before the caller may change it, or journaled (durable before the page is
  // written).
  if (index >= f->pages_at_open) return;
  if ((f->set->ext_options0 & HDR_EXT0_JOURNAL) == 0) {
    dbf_take_checkpoint_copy(f, frame);
    return;
  }
  if (!dbf_journaled(f)) return;
  if (f->set->journal == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
  // The file counts as changed, so that the next checkpoint resets its touched pages: a page
  // still marked touched after it would skip its image at its next first change, and a
  // crash during the checkpoint after could not bring it back.
  f->flags.fetch_or(DBF_FLAG_CHANGED);
  dbf_mark_file_changed(f->set, f, true);
  cjn_log_page(f->set->journal, frame, false);
}

uint32_t dbf_check_fixed_page(DatabaseFile* f, uint32_t page, const uint8_t* data) {
  if (page_number(data) != page) return CHECK_DBF_WRONG_PAGE;
  if (page < FIRST_TEMPORARY_PAGE && f->set != nullptr && page_has_flag(data, PAGE_FLAG_FREED) &&
      (page & DBF_INDEX_MASK) != 0)
    return CHECK_DBF_FREED_FIXED;
  return 0;
}

// ---- I/O accounting ----

void dbf_io_begin(DatabaseFile* f) {
  cache_io_transfer_started();
  f->io_in_flight.fetch_add(1, std::memory_order_relaxed);
  if (f->set != nullptr) {
    f->set->io_in_flight.fetch_add(1, std::memory_order_relaxed);
    f->set->io_total.fetch_add(1, std::memory_order_relaxed);
  }
}

void dbf_io_end(DatabaseFile* f) {
  f->io_in_flight.fetch_sub(1, std::memory_order_release);
  if (f->set != nullptr) f->set->io_in_flight.fetch_sub(1, std::memory_order_relaxed);
  cache_io_transfer_done();
}

void dbf_io_drain(DatabaseFile* f) {
  while (f->io_in_flight.load(std::memory_order_acquire) > 0) thr_sleep(1);
}

// ---- touched pages ----

namespace {

uint64_t* touched_block(DatabaseFile* f, uint32_t index, bool create) {
  uint32_t block = index / TOUCHED_BLOCK_BITS;
  uint32_t chunk = block / TOUCHED_CHUNK_BLOCKS;
  TouchedChunk** link = &f->touched;
  for (uint32_t i = 0;; ++i) {
    if (*link == nullptr) {
      if (!create) return nullptr;
      auto* c = static_cast<TouchedChunk*>(mem_alloc(sizeof(TouchedChunk)));
      if (c == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
      std::memset(static_cast<void*>(c), 0, sizeof *c);
      *link = c;
    }
    if (i == chunk) break;
    link = &(*link)->next;
  }
  uint64_t*& b = (*link)->blocks[block % TOUCHED_CHUNK_BLOCKS];
  if (b == nullptr) {
    if (!create) return nullptr;
    b = static_cast<uint64_t*>(mem_alloc(TOUCHED_BLOCK_BITS / 8));
    if (b == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    std::memset(b, 0, TOUCHED_BLOCK_BITS / 8);
  }
  return b;
}

}  // namespace

bool dbf_touch(DatabaseFile* f, uint32_t index) {
  lock_acquire(&f->touched_lock);
  uint64_t* b = touched_block(f, index, true);
  uint64_t bit = uint64_t{1} << (index % 64);
  uint64_t& word = b[(index % TOUCHED_BLOCK_BITS) / 64];
  bool was = (word & bit) != 0;
  word |= bit;
  lock_release(&f->touched_lock);
  return was;
}

bool dbf_journaled(const DatabaseFile* f) {
  if (f->number < DBF_FILE_LOG) return true;
  return f->number == DBF_FILE_OVERLAY && f->set != nullptr && dbf_is_overlay_form(f->set);
}

void dbf_touch_created(DatabaseFile* f, uint32_t index) {
  if (f->overlay_root != 0 && f->number != DBF_FILE_OVERLAY) return;
  dbf_touch(f, index);
}

bool dbf_is_touched(DatabaseFile* f, uint32_t index) {
  lock_acquire(&f->touched_lock);
  uint64_t* b = touched_block(f, index, false);
  bool was = b != nullptr && (b[(index % TOUCHED_BLOCK_BITS) / 64] >> (index % 64) & 1) != 0;
  lock_release(&f->touched_lock);
  return was;
}

void dbf_touched_reset(DatabaseFile* f) {
  lock_acquire(&f->touched_lock);
  TouchedChunk* c = f->touched;
  f->touched = nullptr;
  lock_release(&f->touched_lock);
  free_touched(c);
}
