// The checkpoint journal: slot allocation over a slot bitmap, logging of page images,
// flushing and persisting, obsoleting at a checkpoint, restoring after a failure and
// moving the journal behind a growing file.
#include "cache/checkpoint_journal.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "cache/database_file.h"
#include "cache/database_file_internal.h"
#include "cache/db_header.h"
#include "cache/page_cache.h"
#include "cache/page_cipher.h"
#include "cache/page_header.h"
#include "cache/utility_page_transfer.h"
#include "platform/file_io.h"
#include "runtime/completion_io.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"

namespace {

constexpr uint16_t BITMAP_TYPE_WORD = CJN_BITMAP_BIT | PAGE_TYPE_SPECIAL;

// Holds the journal lock for a scope; a fatal unwind releases it too, and marks the journal
// broken: its memory may name images, bitmap bits or a state whose write or sync failed, so
// a later caller (e.g. a close after the stop) must not persist over it or report its
// images durable. A broken journal stops every caller that would rely on it.
struct JournalLock {
  explicit JournalLock(CheckpointJournal* j)
      : journal(j), unwinding(std::uncaught_exceptions()) {
    lock_acquire(&j->lock);
    if (j->broken) {
      lock_release(&j->lock);
      fatal_system_error(j->file->name, ERR_FATAL);
    }
  }
  ~JournalLock() {
    if (std::uncaught_exceptions() > unwinding) journal->broken = true;
    lock_release(&journal->lock);
  }
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
  CheckpointJournal* journal;
  int unwinding;
};

uint32_t psize(const CheckpointJournal* j) { return j->set->page_size; }

uint32_t bitmap_pages(const CheckpointJournal* j) { return j->map.bitmap_end - j->map.first_bitmap; }

bool in_bitmap(const CheckpointJournal* j, uint32_t position) {
  return j->map.first_bitmap != CJN_NONE && position >= j->map.first_bitmap && position < j->map.bitmap_end;
}

uint8_t* bitmap_page(CheckpointJournal* j, uint32_t i) { return j->map.pages + static_cast<size_t>(i) * psize(j); }

void reserve_bitmap_pages(CheckpointJournal* j, uint32_t count) {
  if (count <= j->map.page_capacity) return;
  uint32_t capacity = std::max(count, j->map.page_capacity * 2);
  uint8_t* pages = dbf_buffer_alloc(static_cast<size_t>(capacity) * psize(j));
  if (j->map.pages != nullptr) {
    std::memcpy(pages, j->map.pages, static_cast<size_t>(j->map.page_capacity) * psize(j));
    dbf_buffer_free(j->map.pages);
  }
  j->map.pages = pages;
  j->map.page_capacity = capacity;
}

// ---- raw transfers of the journal's file (not through the page write, which waits for
// the journal) ----

uint64_t byte_offset(const CheckpointJournal* j, uint32_t position) {
  return static_cast<uint64_t>(position) << j->set->page_shift;
}

void raw_write(CheckpointJournal* j, uint32_t position, const uint8_t* data, uint32_t pages, uint32_t check) {
  DatabaseFile* f = j->file;
  uint64_t off = byte_offset(j, position);
  dbf_io_begin(f);
  int32_t r = io_write_at(f->os_file, data, pages * psize(j), static_cast<uint32_t>(off),
                          static_cast<uint32_t>(off >> 32));
  dbf_io_end(f);
  if (r != 0) fatal_internal_error(check, f->name);
}

int32_t raw_read(CheckpointJournal* j, uint32_t position, uint8_t* data, uint32_t pages) {
  DatabaseFile* f = j->file;
  uint64_t off = byte_offset(j, position);
  dbf_io_begin(f);
  int32_t r = io_read_at(f->os_file, data, pages * psize(j), static_cast<uint32_t>(off),
                         static_cast<uint32_t>(off >> 32));
  dbf_io_end(f);
  return r;
}

// The on-disk form of a page for a journal position, and back (false: not a page).
void to_disk(CheckpointJournal* j, const uint8_t* page, uint8_t* out, uint32_t position) {
  page_transform_for_write(j->set->transform, page, out, position);
}

bool from_disk(CheckpointJournal* j, uint8_t* page, uint32_t position) {
  const PageTransform& t = j->set->transform;
  uint32_t size = t.page_size;
  uint8_t tmp[PAGE_SWAP_BYTES];
  std::memcpy(tmp, page, PAGE_SWAP_BYTES);
  std::memcpy(page, page + size - PAGE_SWAP_BYTES, PAGE_SWAP_BYTES);
  std::memcpy(page + size - PAGE_SWAP_BYTES, tmp, PAGE_SWAP_BYTES);
  if (t.enciphered) {
    if (t.cipher == nullptr) return false;
    t.cipher->decrypt(page + t.cipher_block, size - t.cipher_block, position);
  }
  return page_check_counts(page, size - PAGE_HEADER_SIZE, true) != 0;
}

// ---- the slot bitmap ----

// Byte and bit of a slot's bit; 201826 beyond the bitmap.
uint8_t* slot_byte(CheckpointJournal* j, uint32_t slot, uint8_t* mask) {
  JournalMap& m = j->map;
  if (slot < m.base || slot >= m.limit) fatal_internal_error(CHECK_CJN_BEYOND_BITMAP);
  uint32_t rel = slot - m.base;
  uint32_t i = rel / m.slots_per_page;
  if (i >= bitmap_pages(j)) fatal_internal_error(CHECK_CJN_BEYOND_BITMAP);
  uint32_t k = rel % m.slots_per_page;
  *mask = static_cast<uint8_t>(1u << (k % 8));
  return bitmap_page(j, i) + PAGE_HEADER_SIZE + k / 8;
}

bool slot_bit(CheckpointJournal* j, uint32_t slot) {
  uint8_t mask;
  return (*slot_byte(j, slot, &mask) & mask) != 0;
}

// A journal page read back (on-disk form, undone here in place) is a current image: a page,
// not a bitmap page, whose image bit is the complement of its slot's bit.
bool image_current(CheckpointJournal* j, uint8_t* page, uint32_t position) {
  if (in_bitmap(j, position) || position < j->map.base || position >= j->map.limit) return false;
  if (!from_disk(j, page, position)) return false;
  uint16_t tw = page_type_word(page);
  if (tw & CJN_BITMAP_BIT) return false;
  return ((tw & CJN_IMAGE_BIT) != 0) != slot_bit(j, position);
}

void set_slot_bit(CheckpointJournal* j, uint32_t slot, bool on) {
  uint8_t mask;
  uint8_t* b = slot_byte(j, slot, &mask);
  *b = static_cast<uint8_t>(on ? (*b | mask) : (*b & ~mask));
  j->map.changed = true;
}

void format_bitmap_page(CheckpointJournal* j, uint32_t i) {
  uint8_t* p = bitmap_page(j, i);
  std::memset(p, 0, psize(j));
  le32_put(p + PAGE_OFF_BACK, j->map.base + i * j->map.slots_per_page);
}

// Writes every bitmap page at its position (number, next link and type word set there).
void write_bitmap(CheckpointJournal* j) {
  uint32_t k = bitmap_pages(j);
  uint8_t* out = dbf_buffer_alloc(psize(j));
  for (uint32_t i = 0; i < k; ++i) {
    uint8_t* p = bitmap_page(j, i);
    uint32_t position = j->map.first_bitmap + i;
    page_set_number(p, j->file->page_base + position);
    page_set_type_word(p, BITMAP_TYPE_WORD);
    page_set_count(p, static_cast<uint16_t>(j->map.slots_per_page / 8));
    page_set_area(p, 0);
    page_set_next(p, i + 1 < k ? position + 1 : 0);
    to_disk(j, p, out, position);
    raw_write(j, position, out, 1, CHECK_CJN_BITMAP_WRITE);
  }
  dbf_buffer_free(out);
  j->map.changed = false;
  j->bitmap_writes.fetch_add(k, std::memory_order_relaxed);
}

// ---- the state page ----

void state_words(const CheckpointJournal* j, uint32_t w[6]) {
  w[0] = j->start;
  w[1] = j->end;
  w[2] = j->map.first_bitmap;
  w[3] = j->map.bitmap_end;
  w[4] = j->map.base;
  w[5] = j->stamp;
}

void put_state(uint8_t* page, const uint32_t w[6]) {
  for (uint32_t k = 0; k < 5; ++k) {
    le32_put(page + CJN_OFF_WORDS + 4 * k, w[k]);
    le32_put(page + CJN_OFF_WORDS_COPY + 4 * k, w[k]);
  }
  le32_put(page + CJN_OFF_STAMP, w[5]);
  le32_put(page + CJN_OFF_STAMP + 4, w[5]);
}

void write_state(CheckpointJournal* j) {
  uint32_t w[6];
  state_words(j, w);
  put_state(j->state_page, w);
  uint8_t* out = dbf_buffer_alloc(psize(j));
  to_disk(j, j->state_page, out, j->state_index);
  raw_write(j, j->state_index, out, 1, CHECK_CJN_STATE_WRITE);
  dbf_buffer_free(out);
  j->file->flush();
  std::memcpy(j->saved, w, sizeof w);
}

// ---- flushing and persisting ----

void flush_buffer(CheckpointJournal* j) {
  JournalBuffer& b = j->buffer;
  if (b.count == 0) return;
  raw_write(j, b.first, b.images, b.count, CHECK_CJN_BUFFER_WRITE);
  b.highest_written = std::max(b.highest_written, b.first + b.count);
  j->buffer_writes.fetch_add(1, std::memory_order_relaxed);
  j->pages_written.fetch_add(b.count, std::memory_order_relaxed);
  b.count = 0;
  b.first = CJN_NONE;
}

// Images, then bitmap pages, synced; then the state page when its words changed, synced.
// Only then may a page whose image was logged be written.
void persist(CheckpointJournal* j) {
  flush_buffer(j);
  if (j->map.changed) write_bitmap(j);
  j->file->flush();
  j->flushes.fetch_add(1, std::memory_order_relaxed);
  uint32_t w[6];
  state_words(j, w);
  if (std::memcmp(w, j->saved, sizeof w) != 0) write_state(j);
  j->pending.store(false, std::memory_order_release);
}

// ---- slot allocation ----

// No journal yet: one bitmap page at the file's current end.
void create_journal(CheckpointJournal* j) {
  JournalMap& m = j->map;
  // Behind the file's pages, and behind any growth under way (it claimed its pages first).
  uint32_t start = std::max({j->file->page_count(), j->state_index + 1, j->reserved_end});
  j->start = start;
  m.base = m.first_bitmap = start;
  m.bitmap_end = start + 1;
  m.limit = start + m.slots_per_page;
  m.next_slot = start + 1;
  j->end = start + 1;
  j->buffer.count = 0;
  j->buffer.first = CJN_NONE;
  j->buffer.highest_written = start + 1;
  j->stamp = j->set->checkpoint_stamp;
  j->unsure_end = start;
  reserve_bitmap_pages(j, 1);
  format_bitmap_page(j, 0);
  m.changed = true;
  // The bitmap is on disk before the state page names it.
  persist(j);
}

// Moves the bitmap to `place` with `pages` pages (one more than before when growing).
void place_bitmap(CheckpointJournal* j, uint32_t place, uint32_t pages) {
  JournalMap& m = j->map;
  uint32_t old = bitmap_pages(j);
  reserve_bitmap_pages(j, pages);
  for (uint32_t i = old; i < pages; ++i) format_bitmap_page(j, i);
  m.limit = m.base + pages * m.slots_per_page;
  m.first_bitmap = place;
  m.bitmap_end = place + pages;
  for (uint32_t p = place; p < place + pages; ++p) set_slot_bit(j, p, false);
  j->end = std::max(j->end, m.bitmap_end);
  m.changed = true;
}

uint32_t take_slot(CheckpointJournal* j) {
  JournalMap& m = j->map;
  if (!m.ready) fatal_internal_error(CHECK_CJN_NOT_READY);
  if (m.next_slot == CJN_NONE) create_journal(j);
  if (m.limit < m.bitmap_end) fatal_internal_error(CHECK_CJN_LIMIT_BELOW_BITMAP);
  uint32_t s = m.next_slot;
  if (in_bitmap(j, s)) {
    if (s != m.first_bitmap) fatal_internal_error(CHECK_CJN_SLOT_IN_BITMAP);
    s = m.bitmap_end;
  }
  if (s >= m.limit) {
    // The bitmap grows by one page and moves to the slots at hand; its old places stay
    // unused until the next obsoleting.
    flush_buffer(j);
    uint32_t pages = bitmap_pages(j) + 1;
    place_bitmap(j, s, pages);
    s = m.bitmap_end;
  }
  m.next_slot = s + 1;
  j->end = std::max(j->end, s + 1);
  return s;
}

// Makes every image from the start to `upto` obsolete, leaving the bitmap's positions
// before and after its move alone; the next slot becomes the start. A slot handed out since
// the journal was last known clean holds this interval's image: its bit flips. Below
// `unsure_end` a slot may hold an image that is already obsolete (lost image writes, older
// intervals), which a flip would make current again, to be put back over newer pages after
// the next failure: there the image is read back and only a current one flips.
void obsolete(CheckpointJournal* j, uint32_t upto) {
  JournalMap& m = j->map;
  flush_buffer(j);
  uint32_t handed = m.next_slot != CJN_NONE ? m.next_slot : j->start;
  uint32_t unsure = j->unsure_end == CJN_NONE ? j->start : std::max(j->unsure_end, j->start);
  uint32_t old_first = m.first_bitmap;
  uint32_t old_end = m.bitmap_end;
  uint32_t k = bitmap_pages(j);
  uint32_t place = upto;
  if (in_bitmap(j, place)) place = m.bitmap_end;
  uint32_t pages = place + k > m.limit ? k + 1 : k;
  place_bitmap(j, place, pages);
  uint32_t size = psize(j);
  uint32_t on_disk = file_size_blocks(j->file->os_file, j->set->page_shift);
  uint8_t* run = j->buffer.images;  // empty: flushed above
  uint32_t stop = std::min(upto, m.limit);
  for (uint32_t at = j->start; at < stop; at += j->buffer.capacity) {
    uint32_t n = std::min(j->buffer.capacity, stop - at);
    // Read back only a run that holds a slot not known to be written in this interval.
    bool read = at < unsure || at + n > handed;
    uint32_t readable = 0;
    if (read && at < on_disk) {
      readable = std::min(n, on_disk - at);
      if (raw_read(j, at, run, readable) != 0) fatal_internal_error(CHECK_CJN_RESTORE_READ, j->file->name);
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t s = at + i;
      if (s >= old_first && s < old_end) continue;
      if (in_bitmap(j, s)) continue;
      bool flip;
      if (s >= unsure && s < handed) {
        flip = true;
      } else {
        flip = i < readable && image_current(j, run + static_cast<size_t>(i) * size, s);
      }
      if (flip) set_slot_bit(j, s, !slot_bit(j, s));
    }
  }
  // Every slot of the journal now holds an obsolete image or none.
  j->unsure_end = j->start;
  m.next_slot = j->start;
  j->stamp = j->set->checkpoint_stamp;
  j->buffer.highest_written = j->start;
  persist(j);
}

void load_bitmap(CheckpointJournal* j) {
  JournalMap& m = j->map;
  uint32_t k = bitmap_pages(j);
  reserve_bitmap_pages(j, k);
  for (uint32_t i = 0; i < k; ++i) {
    uint32_t position = m.first_bitmap + i;
    uint8_t* p = bitmap_page(j, i);
    if (raw_read(j, position, p, 1) != 0) fatal_internal_error(CHECK_CJN_BITMAP_READ, j->file->name);
    if (!from_disk(j, p, position)) fatal_internal_error(CHECK_CJN_BITMAP_NOT_BITMAP);
    if (page_number(p) != j->file->page_base + position) fatal_internal_error(CHECK_CJN_BITMAP_NUMBER);
    if (page_type_word(p) & CJN_IMAGE_BIT) fatal_internal_error(CHECK_CJN_BITMAP_IS_IMAGE);
    if (!(page_type_word(p) & CJN_BITMAP_BIT)) fatal_internal_error(CHECK_CJN_BITMAP_NOT_BITMAP);
    if (le32_get(p + PAGE_OFF_BACK) != m.base + i * m.slots_per_page) fatal_internal_error(CHECK_CJN_BITMAP_FIRST_SLOT);
  }
  m.changed = false;
}

bool state_valid(const uint8_t* page, uint32_t number) {
  if (le32_get(page + CJN_OFF_MAGIC) != CJN_STATE_MAGIC) return false;
  if (page_type(page) != PAGE_TYPE_SPECIAL || page_number(page) != number) return false;
  for (uint32_t k = 0; k < 5; ++k)
    if (le32_get(page + CJN_OFF_WORDS + 4 * k) != le32_get(page + CJN_OFF_WORDS_COPY + 4 * k)) return false;
  return le32_get(page + CJN_OFF_STAMP) == le32_get(page + CJN_OFF_STAMP + 4);
}

}  // namespace

// ---- interface ----

void cjn_format_state_page(uint8_t* page, uint32_t page_number) {
  std::memset(page, 0, PAGE_HEADER_SIZE + CJN_STATE_FIELDS_END);
  page_set_number(page, page_number);
  page_set_type_word(page, PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
  le32_put(page + CJN_OFF_MAGIC, CJN_STATE_MAGIC);
  uint32_t none[6] = {CJN_NONE, CJN_NONE, CJN_NONE, CJN_NONE, CJN_NONE, 0};
  put_state(page, none);
}

CheckpointJournal* cjn_create(DbFileSet* s) {
  // Behind the pages of the database's header file: the main file, or the overlay file
  // when the database is opened through one (the other files are then only read).
  DatabaseFile* f = s->files[s->header_number];
  if (f == nullptr || f->os_file->handle < 0) fatal_internal_error(CHECK_CJN_NOT_SET_UP_FILE);
  void* raw = mem_alloc(sizeof(CheckpointJournal));
  if (raw == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  auto* j = new (raw) CheckpointJournal();
  j->set = s;
  j->file = f;
  j->state_index = f->number == DBF_FILE_OVERLAY ? (CJN_STATE_OVERLAY_PAGE & DBF_INDEX_MASK) : CJN_STATE_INDEX;
  j->map.slots_per_page = (s->page_size - PAGE_HEADER_SIZE) * 8;
  j->buffer.capacity = std::max(16 * s->page_size, 65536u) / s->page_size;
  j->buffer.images = dbf_buffer_alloc(static_cast<size_t>(j->buffer.capacity) * s->page_size);
  j->state_page = dbf_buffer_alloc(s->page_size);
  DbFileInfo scratch;
  const DbFileInfo* info = s->info;
  if (info == nullptr) {
    dbinfo_init(&scratch);
    scratch.page_size = s->page_size;
    info = &scratch;
  }
  if (!dbu_read_page(f->os_file, j->state_page, j->state_index, info, false)) {
    cjn_destroy(j);
    fatal_internal_error(CHECK_CJN_STATE_READ, f->name);
  }
  if (!state_valid(j->state_page, f->page_base + j->state_index)) {
    cjn_destroy(j);
    fatal_internal_error(CHECK_CJN_STATE_INVALID, f->name);
  }
  uint32_t w[6];
  for (uint32_t k = 0; k < 5; ++k) w[k] = le32_get(j->state_page + CJN_OFF_WORDS + 4 * k);
  w[5] = le32_get(j->state_page + CJN_OFF_STAMP);
  std::memcpy(j->saved, w, sizeof w);
  bool present = w[0] != CJN_NONE && w[0] != 0 && w[1] != CJN_NONE && w[1] != 0;
  if (present) {
    j->start = w[0];
    j->end = w[1];
    j->map.first_bitmap = w[2];
    j->map.bitmap_end = w[3];
    j->map.base = w[4];
    j->stamp = w[5];
    j->map.limit = j->map.base + (j->map.bitmap_end - j->map.first_bitmap) * j->map.slots_per_page;
    if (j->map.first_bitmap < j->map.base || j->map.limit < j->map.bitmap_end ||
        j->map.first_bitmap >= j->map.bitmap_end || j->start < j->state_index + 1) {
      cjn_destroy(j);
      fatal_internal_error(CHECK_CJN_BAD_GEOMETRY);
    }
    load_bitmap(j);
    j->buffer.highest_written = j->start;
    // What the journal holds after a failure is not known until it is read.
    j->unsure_end = j->end;
  } else {
    j->start = j->end = CJN_NONE;
    j->stamp = 0;
    uint32_t none[6] = {CJN_NONE, CJN_NONE, CJN_NONE, CJN_NONE, CJN_NONE, 0};
    std::memcpy(j->saved, none, sizeof none);
  }
  // Nothing is logged before the journal's images were restored or obsoleted.
  j->map.ready = false;
  j->map.next_slot = CJN_NONE;
  return j;
}

void cjn_destroy(CheckpointJournal* j) {
  if (j == nullptr) return;
  dbf_buffer_free(j->buffer.images);
  dbf_buffer_free(j->state_page);
  dbf_buffer_free(j->map.pages);
  j->~CheckpointJournal();
  mem_free(j);
}

void cjn_log_page(CheckpointJournal* j, CacheFrame* frame, bool mark) {
  if (j == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
  if (frame->database != j->set->database) fatal_internal_error(CHECK_CJN_FRAME_FILE);
  JournalLock hold(j);
  uint32_t d = take_slot(j);
  bool bit = slot_bit(j, d);
  JournalBuffer& b = j->buffer;
  if (b.count > 0 && (d != b.first + b.count || b.count == b.capacity)) flush_buffer(j);
  if (b.count > 0 && d < b.first) fatal_internal_error(CHECK_CJN_BELOW_BUFFER);
  if (d < b.highest_written) fatal_internal_error(CHECK_CJN_BELOW_WRITTEN);
  if (b.count == 0) b.first = d;
  uint32_t size = psize(j);
  uint8_t* image = dbf_buffer_alloc(size);
  std::memcpy(image, frame->data, size);
  uint16_t tw = page_type_word(image);
  tw = static_cast<uint16_t>(tw & ~(CJN_IMAGE_BIT | CJN_BITMAP_BIT | CJN_MARK_BIT));
  if (!bit) tw |= CJN_IMAGE_BIT;
  if (mark) tw |= CJN_MARK_BIT;
  page_set_type_word(image, tw);
  to_disk(j, image, b.images + static_cast<size_t>(b.count) * size, d);
  dbf_buffer_free(image);
  ++b.count;
  j->end = std::max(j->end, d + 1);
  j->images_logged.fetch_add(1, std::memory_order_relaxed);
  j->pending.store(true, std::memory_order_release);
}

void cjn_wait_durable(CheckpointJournal* j) {
  if (j == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
  if (!j->pending.load(std::memory_order_acquire)) return;
  JournalLock hold(j);
  if (j->pending.load(std::memory_order_acquire)) persist(j);
  if (j->buffer.count != 0) fatal_internal_error(CHECK_CJN_NOT_DURABLE);
}

void cjn_checkpoint(CheckpointJournal* j) {
  if (j == nullptr) return;
  JournalLock hold(j);
  JournalMap& m = j->map;
  if (m.next_slot == CJN_NONE && j->start == CJN_NONE) {
    m.ready = true;
    return;
  }
  if (m.next_slot == CJN_NONE) {
    if (!m.ready) fatal_internal_error(CHECK_CJN_NO_NEXT_SLOT);
    m.next_slot = j->start;
  }
  persist(j);
  obsolete(j, m.next_slot);
  m.ready = true;
}

void cjn_obsolete_all(CheckpointJournal* j) {
  JournalLock hold(j);
  if (j->start == CJN_NONE) return;
  obsolete(j, j->end);
}

namespace {

// The main header's image goes back with the format version and capability set the file
// holds now (hdr_keep_changed_fields): a change of them was synced before it was reported
// done and is never taken back. A header that cannot be read leaves the image as it is.
void keep_header_changes(DatabaseFile* target, uint8_t* image) {
  DbfBuffer current = dbf_buffer(target->page_size());
  if (target->read_page_quiet(0, current.get()) && page_type(current.get()) == PAGE_TYPE_HEADER)
    hdr_keep_changed_fields(image, current.get());
}

}  // namespace

uint32_t cjn_restore(CheckpointJournal* j, uint32_t first_file, uint32_t last_file, bool marked_only) {
  if (j == nullptr) fatal_internal_error(CHECK_CJN_NOT_SET_UP);
  JournalLock hold(j);
  JournalMap& m = j->map;
  DbFileSet* s = j->set;
  if (j->start == CJN_NONE) {
    m.ready = true;
    return 0;
  }
  if (j->stamp != s->checkpoint_stamp) {
    // The images belong to a checkpoint that completed (the header was written after every
    // page): putting them back would undo it. They are obsolete.
    m.ready = true;
    obsolete(j, m.next_slot != CJN_NONE ? std::max(m.next_slot, j->end) : j->end);
    return 0;
  }
  flush_buffer(j);
  uint32_t size = psize(j);
  uint32_t on_disk = file_size_blocks(j->file->os_file, s->page_shift);
  uint32_t stop = m.next_slot != CJN_NONE ? m.next_slot : j->end;
  stop = std::min(stop, on_disk);
  uint32_t run_pages = j->buffer.capacity;
  uint8_t* run = j->buffer.images;
  uint32_t last_current = CJN_NONE;
  uint32_t written = 0;
  bool touched[DBF_MAX_FILES] = {};
  for (uint32_t at = j->start; at < stop; at += run_pages) {
    uint32_t n = std::min(run_pages, stop - at);
    if (raw_read(j, at, run, n) != 0) fatal_internal_error(CHECK_CJN_RESTORE_READ, j->file->name);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t position = at + i;
      uint8_t* p = run + static_cast<size_t>(i) * size;
      if (!image_current(j, p, position)) continue;
      uint16_t tw = page_type_word(p);
      last_current = position;
      uint32_t page = page_number(p);
      uint32_t file_number = page >> 28;
      if (file_number < first_file || file_number > last_file) continue;
      if (marked_only && !(tw & CJN_MARK_BIT)) continue;
      DatabaseFile* target = s->files[file_number];
      if (target == nullptr || target->os_file->handle < 0) continue;
      page_set_type_word(p, static_cast<uint16_t>(tw & ~(CJN_IMAGE_BIT | CJN_MARK_BIT)));
      if (page == target->page_base && target->header_file) keep_header_changes(target, p);
      page_cache()->drop_page(s->database, page);
      target->write_page(page - target->page_base, p);
      touched[file_number] = true;
      ++written;
    }
  }
  // The restored pages are durable before anything may log over their images.
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n)
    if (touched[n]) s->files[n]->flush();
  m.next_slot = last_current == CJN_NONE ? j->start : last_current + 1;
  j->buffer.highest_written = m.next_slot;
  m.ready = true;
  return written;
}

void cjn_reset(CheckpointJournal* j) {
  JournalLock hold(j);
  JournalMap& m = j->map;
  if (j->start != CJN_NONE && m.next_slot != CJN_NONE && m.next_slot != j->start &&
      !(m.next_slot == m.bitmap_end && m.first_bitmap == j->start))
    fatal_internal_error(CHECK_CJN_RESET_PENDING);
  DatabaseFile* f = j->file;
  int e = plat_file_set_size(f->os_file->handle, static_cast<uint64_t>(f->page_count()) << j->set->page_shift);
  if (e != 0) fatal_internal_error(CHECK_CJN_SIZE_FAILED, f->name);
  j->start = j->end = CJN_NONE;
  j->unsure_end = CJN_NONE;
  m.base = m.limit = m.first_bitmap = m.bitmap_end = CJN_NONE;
  m.next_slot = CJN_NONE;
  m.changed = false;
  j->buffer.count = 0;
  j->buffer.first = CJN_NONE;
  j->stamp = 0;
  write_state(j);
  m.ready = true;
}

void cjn_make_room(CheckpointJournal* j, uint32_t position) {
  if (j == nullptr) return;
  JournalLock hold(j);
  JournalMap& m = j->map;
  if (j->start == CJN_NONE) {
    j->reserved_end = std::max(j->reserved_end, position);
    return;
  }
  if (position <= j->start) return;
  persist(j);
  // The whole journal is copied behind both the position and its own end, so source and
  // target never overlap; the state page names the copy only once it is durable.
  uint32_t target = std::max(position, j->end);
  uint32_t delta = target - j->start;
  uint32_t size = psize(j);
  uint32_t on_disk = file_size_blocks(j->file->os_file, j->set->page_shift);
  uint8_t* run = j->buffer.images;
  for (uint32_t at = j->start; at < j->end; at += j->buffer.capacity) {
    uint32_t n = std::min(j->buffer.capacity, j->end - at);
    uint32_t readable = at >= on_disk ? 0 : std::min(n, on_disk - at);
    if (readable > 0 && raw_read(j, at, run, readable) != 0) fatal_internal_error(CHECK_CJN_RESTORE_READ, j->file->name);
    std::memset(run + static_cast<size_t>(readable) * size, 0, static_cast<size_t>(n - readable) * size);
    for (uint32_t i = 0; i < readable; ++i) {
      uint8_t* p = run + static_cast<size_t>(i) * size;
      uint32_t from = at + i;
      if (in_bitmap(j, from)) continue;  // rewritten from memory below
      uint8_t* copy = dbf_buffer_alloc(size);
      std::memcpy(copy, p, size);
      // Slots never written hold no page: they move as they are.
      if (from_disk(j, copy, from)) to_disk(j, copy, p, from + delta);
      dbf_buffer_free(copy);
    }
    raw_write(j, at + delta, run, n, CHECK_CJN_BUFFER_WRITE);
  }
  j->start += delta;
  j->end += delta;
  m.first_bitmap += delta;
  m.bitmap_end += delta;
  m.base += delta;
  m.limit += delta;
  if (m.next_slot != CJN_NONE) m.next_slot += delta;
  if (j->unsure_end != CJN_NONE) j->unsure_end = std::max(j->unsure_end, j->start - delta) + delta;
  j->buffer.highest_written += delta;
  for (uint32_t i = 0; i < bitmap_pages(j); ++i) le32_put(bitmap_page(j, i) + PAGE_OFF_BACK, m.base + i * m.slots_per_page);
  m.changed = true;
  persist(j);
}

uint32_t cjn_state_end(CheckpointJournal* j) {
  if (j == nullptr || j->start == CJN_NONE) return 0;
  return j->end;
}

bool cjn_is_state_page(const CheckpointJournal* j, const DatabaseFile* f, uint32_t index) {
  return j != nullptr && f == j->file && index == j->state_index;
}

void cjn_clear_state_fields(uint8_t* page) {
  std::memset(page + CJN_OFF_WORDS, 0, CJN_STATE_FIELDS_END - CJN_OFF_WORDS);
}

void cjn_patch_state_fields(const CheckpointJournal* j, uint8_t* page) { put_state(page, j->saved); }

void cjn_durable_state(const CheckpointJournal* j, uint32_t out[5]) {
  out[0] = j->start;
  out[1] = j->end;
  out[2] = j->map.first_bitmap;
  out[3] = j->map.bitmap_end;
  out[4] = j->map.base;
}
