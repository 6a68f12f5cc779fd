// The transaction log writer: appending, pages, write-behind, growth and flushing (see
// log_writer.h).
#include "txn/log_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "txn/log_services.h"
#include "txn/log_reader.h"

namespace {

uint8_t* alloc_pages(uint32_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, bytes) != 0) return nullptr;
  std::memset(p, 0, bytes);
  return static_cast<uint8_t*>(p);
}

}  // namespace

LogWriter::LogWriter(uint8_t database, uint32_t page_shift)
    : database_(database), page_shift_(page_shift), page_size_(1u << page_shift) {}

LogWriter::~LogWriter() {
  timer_close(&timer_);
  if (file_.fd >= 0) plat_file_close(file_.fd);
  if (mirror_.fd >= 0) plat_file_close(mirror_.fd);
  std::free(page_);
  std::free(behind_);
}

// ---------------------------------------------------------------------------------------
// Opening and closing

int32_t LogWriter::log_open(const char* path, const char* mirror, bool create, uint16_t format_version,
                            uint32_t capabilities) {
  if (path == nullptr || path[0] == 0) return static_cast<int32_t>(LogOpenResult::NO_NAME);
  if (page_shift_ < 9 || page_shift_ > 15) return EINVAL;  // the used length is a u16
  page_ = alloc_pages(page_size_);
  behind_capacity_ = LOG_WRITE_BEHIND_BYTES / page_size_;
  behind_ = alloc_pages(LOG_WRITE_BEHIND_BYTES);
  if (page_ == nullptr || behind_ == nullptr) return ENOMEM;
  std::snprintf(file_.name, sizeof file_.name, "%s", path);
  // Whatever this log is, no definition has been written to it by this writer.
  log_clear_table_marks();
  if (!create) return open_existing(path, mirror);

  format_version_ = format_version;
  capabilities_ = capabilities;
  LogFile* files[2] = {&file_, has_mirror_ ? &mirror_ : nullptr};
  if (mirror != nullptr && mirror[0] != 0) {
    has_mirror_ = true;
    std::snprintf(mirror_.name, sizeof mirror_.name, "%s", mirror);
    files[1] = &mirror_;
  }
  LogHeaderFields fields;
  fields.format_version = format_version;
  fields.capabilities = capabilities;
  fields.page_shift = static_cast<uint8_t>(page_shift_);
  fields.flags = LOG_HEADER_FLAG_IN_USE | header_flags;
  fields.base = base_position_;
  fields.marked_first = marked_first;
  fields.marked_second = marked_second;
  log_header_write(page_, page_size_, fields);
  // The header page is durable before any data page is written: a log whose header did
  // not survive a crash never held a durable record, and may be made again.
  for (LogFile* f : files) {
    if (f == nullptr) continue;
    const int fd = plat_file_create_new(f->name, 0600);
    if (fd < 0) return -fd;
    f->fd = fd;
    if (plat_file_write_at(fd, page_, page_size_, 0) != static_cast<int64_t>(page_size_)) return EIO;
    f->allocated_pages = 1;
    const int r = plat_file_sync_data(fd);
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (r != 0) return r;
    f->synced_pages = 1;
  }
  page_number_ = LOG_PAGE_BASE + 1;
  offset_ = LOG_FIRST_DATA_OFFSET;
  log_page_init(page_, page_size_, page_number_);
  durable_used_ = LOG_FIRST_DATA_OFFSET;
  durable_check_ = log_get32(page_ + LOG_OFF_CHECK);
  open_ = true;
  last_table_id = 0;
  last_connection_id = 0;
  // The header and the first formatted pages are durable before the first record.
  extend(1);
  write_current_page(true);
  sync_files();
  flushed_.store(flush_mark(page_number_, offset_), std::memory_order_release);
  return 0;
}

int32_t LogWriter::open_existing(const char* path, const char* mirror) {
  // Continue after the last whole record: records are parsed by replay; without it the
  // clean end of the page chain is taken, which is a record boundary for every log this
  // writer produced (a page's used length only ever covers whole flushes).
  LogReader reader;
  int32_t r = reader.open(path);
  if (r != 0) return r;
  format_version_ = reader.header().format_version;
  capabilities_ = reader.header().capabilities;
  base_position_ = reader.header().base;
  last_checkpoint = reader.header().last_checkpoint;
  header_flags = reader.header().flags & ~LOG_HEADER_FLAG_IN_USE;
  marked_first = reader.header().marked_first;
  marked_second = reader.header().marked_second;
  if ((1u << reader.header().page_shift) != page_size_) return static_cast<int32_t>(LogOpenResult::BAD_FILE);
  while (!reader.at_end()) {
    uint8_t skip[256];
    const uint32_t n = reader.page_limit() - reader.offset();
    if (reader.read_bytes(skip, n < sizeof skip ? n : sizeof skip) == 0) break;
  }
  const int fd = plat_file_open_regular(path, O_RDWR);
  if (fd < 0) return -fd;
  file_.fd = fd;
  uint64_t size = 0;
  if (plat_file_size(fd, &size) != 0) return EIO;
  file_.allocated_pages = file_.synced_pages = static_cast<uint32_t>(size >> page_shift_);
  if (mirror != nullptr && mirror[0] != 0) {
    // The mirror was brought into agreement with the log before the open (log_files.h).
    std::snprintf(mirror_.name, sizeof mirror_.name, "%s", mirror);
    const int mfd = plat_file_open_regular(mirror, O_RDWR);
    if (mfd < 0) return -mfd;
    mirror_.fd = mfd;
    has_mirror_ = true;
    mirror_.allocated_pages = mirror_.synced_pages = file_.allocated_pages;
  }
  page_number_ = reader.page_number() == LOG_PAGE_BASE ? LOG_PAGE_BASE + 1 : reader.page_number();
  const uint32_t index = log_page_index(page_number_);
  if (index > file_.allocated_pages) return static_cast<int32_t>(LogOpenResult::BAD_FILE);
  // A log that ends with its last page (a new log whose first pages did not survive a
  // crash: its header is synced first) goes on in a page made at the next write.
  const bool beyond = index == file_.allocated_pages;
  if (!beyond && plat_file_read_at(fd, page_, page_size_, static_cast<uint64_t>(index) << page_shift_) !=
                     static_cast<int64_t>(page_size_)) {
    return static_cast<int32_t>(LogOpenResult::BAD_FILE);
  }
  const uint16_t valid = beyond ? 0 : log_page_valid_length(page_, page_size_, page_number_);
  if (valid == 0) {
    log_page_init(page_, page_size_, page_number_);
    offset_ = LOG_FIRST_DATA_OFFSET;
  } else {
    offset_ = valid;
    // Bytes beyond the valid length are a torn flush: never part of the log.
    std::memset(page_ + valid, 0, page_size_ - valid);
  }
  durable_used_ = offset_;
  durable_check_ = log_page_check(page_, static_cast<uint16_t>(offset_));
  log_page_stamp(page_, static_cast<uint16_t>(offset_), static_cast<uint16_t>(offset_), durable_check_);
  open_ = true;
  last_table_id = 0;
  last_connection_id = 0;
  flushed_.store(flush_mark(page_number_, offset_), std::memory_order_release);
  return 0;
}

namespace {

// Generations of once-per-log marks; 0 is never taken, so a new object's marks are clear.
std::atomic<uint64_t> g_marks_generations{0};

}  // namespace

void LogWriter::log_clear_table_marks() {
  marks_generation_ = g_marks_generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

void LogWriter::log_store_header(bool in_use) {
  LogHeaderFields fields;
  fields.format_version = format_version_;
  fields.capabilities = capabilities_;
  fields.page_shift = static_cast<uint8_t>(page_shift_);
  fields.flags = (in_use ? LOG_HEADER_FLAG_IN_USE : 0) | header_flags;
  fields.base = base_position_;
  fields.last_checkpoint = last_checkpoint;
  fields.marked_first = marked_first;
  fields.marked_second = marked_second;
  uint8_t* header = alloc_pages(page_size_);
  if (header == nullptr) fatal_system_error(file_.name, ERR_FATAL_FILE_SYNC, ENOMEM);
  log_header_write(header, page_size_, fields);
  drain_staged();
  const bool written = write_pages(header, 0, 1);
  std::free(header);
  if (!written) check_stopped();
  sync_files();
}

void LogWriter::log_close() {
  if (!open_) return;
  if (g_server_state.load(std::memory_order_acquire) == ERR_SUCCESS && file_.status.load() == 0) {
    log_flush_to(page_number_, offset_, true, false);
    // A clean close clears the in-use mark.
    writer_enter();
    log_store_header(false);
    writer_leave();
  }
  timer_cancel(&timer_);
  open_ = false;
}

void LogWriter::log_shutdown() {
  log_close();
  timer_close(&timer_);
  if (file_.fd >= 0) plat_file_close(file_.fd);
  if (mirror_.fd >= 0) plat_file_close(mirror_.fd);
  file_.fd = -1;
  mirror_.fd = -1;
}

int LogWriter::log_read_staged_page(uint32_t index, uint8_t* buffer) {
  lock_acquire(&behind_lock_);
  const bool staged = behind_count_ != 0 && index >= behind_first_ && index - behind_first_ < behind_count_;
  if (staged) {
    std::memcpy(buffer, behind_ + (static_cast<size_t>(index - behind_first_) << page_shift_), page_size_);
  }
  lock_release(&behind_lock_);
  return staged ? 1 : 0;
}

uint32_t LogWriter::log_current_page_image(uint32_t index, uint8_t* buffer) {
  log_page_stamp(page_, static_cast<uint16_t>(offset_), static_cast<uint16_t>(durable_used_), durable_check_);
  const uint32_t current = log_page_index(page_number_);
  if (buffer != nullptr && index == current) std::memcpy(buffer, page_, page_size_);
  return current;
}

// ---------------------------------------------------------------------------------------
// The writer-busy protocol

void LogWriter::writer_enter() {
  lock_acquire(&writer_lock_);
  for (;;) {
    if (busy_ == 0 || stopped()) {
      busy_ = 1;
      lock_release(&writer_lock_);
      break;
    }
    if (wait_for_busy_locked()) break;
  }
  check_stopped();
}

bool LogWriter::wait_for_busy_locked() {
  ++waiting_writers_;
  if (thr_current()->is_fiber) {
    // A fiber is handed the writer lock back by the leaver's worker (its run-next), at no
    // more cost than a switch, and the waiters so pass through the lock in turn: a flusher
    // that wants the lock back after its sync queues behind every committer it woke.
    cond_wait(&waiting_list_, &writer_lock_);
    --waiting_writers_;
    return false;
  }
  // An operating-system thread waits released: the leaver hands it the section (busy_
  // stays set and the leaver counts it out), so it owns the section when it wakes, without
  // the writer lock. Handing the lock to each waiting thread in turn would cost a kernel
  // wake-up per waiter on top of the one that ends its wait.
  cond_wait_released(&waiting_list_, &writer_lock_);
  return true;
}

void LogWriter::leave_busy_locked() {
  if (waiting_writers_ != 0) {
    Waiter* next = waiting_list_.cond_first();
    if (next != nullptr && cond_waits_released(next)) {
      --waiting_writers_;  // busy_ stays set: the section is the woken writer's now
    } else {
      busy_ = 0;  // a fiber (or one already moved to the lock) takes it itself
    }
    cond_signal_if_waiting(&waiting_list_);
    return;
  }
  busy_ = 0;
  // One flush waiter flushes for all: each on the list waits for a position beyond the
  // flushed one, so the one woken takes the writer-busy section and flushes (or, finding
  // it taken, waits again for the holder's leave to wake the next).
  cond_signal_if_waiting(&flush_waiters_);
}

void LogWriter::writer_leave() {
  lock_acquire(&writer_lock_);
  leave_busy_locked();
  lock_release(&writer_lock_);
}

// ---------------------------------------------------------------------------------------
// Appending

int LogWriter::log_read_bytes(void* destination, size_t n) {
  // The writer's read point is its write point: there is nothing beyond it. Replay reads
  // through a LogReader.
  (void)destination;
  return n == 0 ? 1 : 0;
}

void LogWriter::log_append_bytes(const void* source, size_t n) {
  const auto* in = static_cast<const uint8_t*>(source);
  size_t fit = page_size_ - offset_;
  if (fit > n) fit = n;
  std::memcpy(page_ + offset_, in, fit);
  offset_ = static_cast<uint32_t>(offset_ + fit);
  dirty_ = true;
  in += fit;
  n -= fit;
  if (n == 0) return;
  const uint32_t capacity = page_size_ - LOG_FIRST_DATA_OFFSET;
  const uint32_t needed = static_cast<uint32_t>((n + capacity - 1) / capacity);
  const uint32_t index = log_page_index(page_number_);
  if (file_.allocated_pages < index + 1 + needed) extend(index + 1 + needed - file_.allocated_pages);
  while (n > 0) {
    write_current_page(false);
    ++page_number_;
    log_page_init(page_, page_size_, page_number_);
    durable_used_ = LOG_FIRST_DATA_OFFSET;
    durable_check_ = log_get32(page_ + LOG_OFF_CHECK);
    offset_ = LOG_FIRST_DATA_OFFSET;
    const size_t take = n < capacity ? n : capacity;
    std::memcpy(page_ + offset_, in, take);
    offset_ = static_cast<uint32_t>(offset_ + take);
    dirty_ = true;
    in += take;
    n -= take;
  }
}

void LogWriter::log_append_name(const void* text, uint8_t length_byte) {
  log_append_u8(length_byte);
  log_append(text, length_byte & 0x7f);
}

// ---------------------------------------------------------------------------------------
// Pages

void LogWriter::check_stopped() {
  if (file_.status.load(std::memory_order_acquire) != 0) stop(&file_, file_.status.load());
  if (has_mirror_ && mirror_.status.load(std::memory_order_acquire) != 0) stop(&mirror_, mirror_.status.load());
}

void LogWriter::stop(LogFile* file, int error) {
  int32_t expected = 0;
  file->status.compare_exchange_strong(expected, error == 0 ? EIO : error);
  // Every task waiting for a flush must learn that it will not come.
  lock_acquire(&writer_lock_);
  cond_broadcast_if_waiting(&flush_waiters_);
  cond_broadcast_if_waiting(&change_waiters_);
  cond_broadcast_if_waiting(&waiting_list_);
  lock_release(&writer_lock_);
  fatal_system_error(file->name, ERR_FATAL_FILE_SYNC, error);
}

bool LogWriter::stopped() const {
  return file_.status.load(std::memory_order_acquire) != 0 ||
         (has_mirror_ && mirror_.status.load(std::memory_order_acquire) != 0);
}

bool LogWriter::write_pages(const uint8_t* buffer, uint32_t first_index, uint32_t count) {
  const size_t bytes = static_cast<size_t>(count) << page_shift_;
  const uint64_t at = static_cast<uint64_t>(first_index) << page_shift_;
  LogFile* files[2] = {&file_, has_mirror_ ? &mirror_ : nullptr};
  for (LogFile* f : files) {
    if (f == nullptr) continue;
    const int64_t r = plat_file_write_at(f->fd, buffer, bytes, at);
    if (r != static_cast<int64_t>(bytes)) {
      // Recorded here; the caller stops once it holds no lock.
      int32_t expected = 0;
      f->status.compare_exchange_strong(expected, r < 0 ? static_cast<int32_t>(-r) : EIO);
      return false;
    }
  }
  return true;
}

void LogWriter::write_current_page(bool force) {
  check_stopped();
  const uint32_t index = log_page_index(page_number_);
  if (index >= file_.allocated_pages) extend(1);
  const uint32_t check_before = durable_check_;
  log_page_stamp(page_, static_cast<uint16_t>(offset_), static_cast<uint16_t>(durable_used_), check_before);
  bool armed;
  lock_acquire(&writer_lock_);
  armed = group_commit_armed_;
  lock_release(&writer_lock_);
  if (force || armed) {
    drain_staged();
    write_pages(page_, index, 1);
  } else {
    stage_page();
  }
  check_stopped();
  durable_used_ = offset_;
  durable_check_ = log_get32(page_ + LOG_OFF_CHECK);
  dirty_ = false;
  if (armed && !force) log_flush();
}

void LogWriter::stage_page() {
  lock_acquire(&behind_lock_);
  if (behind_count_ == behind_capacity_) {
    drain_staged_locked();
    if (behind_count_ != 0) {
      lock_release(&behind_lock_);
      return;  // the write failed: the caller stops
    }
  }
  if (behind_count_ == 0) behind_first_ = log_page_index(page_number_);
  std::memcpy(behind_ + (static_cast<size_t>(behind_count_) << page_shift_), page_, page_size_);
  ++behind_count_;
  lock_release(&behind_lock_);
}

void LogWriter::drain_staged_locked() {
  if (behind_count_ == 0) return;
  if (write_pages(behind_, behind_first_, behind_count_)) behind_count_ = 0;
}

void LogWriter::drain_staged() {
  lock_acquire(&behind_lock_);
  drain_staged_locked();
  lock_release(&behind_lock_);
}

void LogWriter::extend(uint32_t pages_needed) {
  drain_staged();
  const uint32_t unit = LOG_WRITE_BEHIND_BYTES >> page_shift_;
  uint32_t grow = pages_needed > LOG_GROWTH_MIN_PAGES ? pages_needed : LOG_GROWTH_MIN_PAGES;
  uint32_t target = file_.allocated_pages + grow;
  target = (target + unit - 1) / unit * unit;
  format_pages(file_.allocated_pages, target);
  check_stopped();
  if (LogServices* services = log_services()) {
    services->log_file_grew(database_, static_cast<uint64_t>(file_.allocated_pages) << page_shift_);
  } else {
    service_unavailable("file-growth event of the log file");
  }
}

void LogWriter::format_pages(uint32_t from, uint32_t to) {
  // Formatted pages carry their number and an empty, checked body, so a reader that meets
  // one finds the end of the log and never a stale record.
  lock_acquire(&behind_lock_);
  while (from < to) {
    const uint32_t n = to - from < behind_capacity_ ? to - from : behind_capacity_;
    for (uint32_t i = 0; i < n; ++i) {
      log_page_init(behind_ + (static_cast<size_t>(i) << page_shift_), page_size_, LOG_PAGE_BASE + from + i);
    }
    if (!write_pages(behind_, from, n)) break;
    from += n;
    file_.allocated_pages = from;
    if (has_mirror_) mirror_.allocated_pages = from;
  }
  lock_release(&behind_lock_);
}

void LogWriter::sync_files() {
  LogFile* files[2] = {&file_, has_mirror_ ? &mirror_ : nullptr};
  for (LogFile* f : files) {
    if (f == nullptr) continue;
    const int r = plat_file_sync_data(f->fd);
    syncs_.fetch_add(1, std::memory_order_relaxed);
    // Never retried: the kernel may have dropped the dirty pages already.
    if (r != 0) stop(f, r);
    f->synced_pages = f->allocated_pages;
  }
}

// ---------------------------------------------------------------------------------------
// Flushing

uint64_t LogWriter::write_and_sync() {
  lock_acquire(&writer_lock_);
  group_commit_armed_ = false;
  lock_release(&writer_lock_);
  timer_cancel(&timer_);
  if (dirty_) write_current_page(true);
  drain_staged();
  check_stopped();
  sync_files();  // stops the database (never returns) when a sync fails
  return flush_mark(page_number_, offset_);
}

CondList LogWriter::publish_flushed_locked(uint64_t at) {
  flushed_.store(at, std::memory_order_release);
  cond_broadcast_if_waiting(&change_waiters_);
  return cond_broadcast_relocking(&flush_waiters_);
}

void LogWriter::log_flush() {
  const uint64_t at = write_and_sync();
  lock_acquire(&writer_lock_);
  CondList covered = publish_flushed_locked(at);
  lock_release(&writer_lock_);
  // Signalled with the lock free: each waiter finds its position covered and leaves.
  cond_broadcast_if_waiting(&covered);
}

void LogWriter::log_flush_to(uint32_t page_number, uint32_t offset, bool force, bool delayed) {
  if (force_every_flush) force = true;
  // A position at a page's start (inside its header, where no record lies) is the end of
  // the page before: the writer marks a full page as (page, page size) until its next
  // record moves it on, and a target of (page + 1, 0) would never be reached, each round
  // syncing again for ever.
  if (offset < LOG_FIRST_DATA_OFFSET && page_number > LOG_PAGE_BASE + 1) {
    --page_number;
    offset = page_size_;
  }
  const uint64_t target = flush_mark(page_number, offset);
  // A position a finished flush covered is durable: no lock needed.
  if (!stopped() && target <= flushed_.load(std::memory_order_acquire)) {
    flush_requests_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool flusher = false;
  lock_acquire(&writer_lock_);
  for (;;) {
    lock_acquire(&behind_lock_);
    drain_staged_locked();
    lock_release(&behind_lock_);
    if (stopped()) {
      lock_release(&writer_lock_);
      check_stopped();
    }
    if (target <= flushed_.load(std::memory_order_relaxed)) break;
    if (force) {
      if (!flusher) {
        if (busy_ != 0 && !stopped()) {
          if (!wait_for_busy_locked()) continue;  // a fiber: look again
          lock_acquire(&writer_lock_);  // handed the section (or the database stopped)
        } else {
          busy_ = 1;
        }
        flusher = true;
        continue;
      }
    } else {
      if (busy_ != 0 || waiting_writers_ != 0) {
        if (thr_current()->is_fiber) {
          // Handed the lock back on the flusher's worker: see wait_for_busy_locked.
          cond_wait(&flush_waiters_, &writer_lock_);
          continue;
        }
        // An operating-system thread waits released: the flush that covers its position
        // wakes it, and every other waiter it covered, at once, and they leave without the
        // writer lock (re-taking it one after the other would cost a kernel wake-up each).
        cond_wait_released(&flush_waiters_, &writer_lock_);
        if (!stopped() && target <= flushed_.load(std::memory_order_acquire)) {
          flush_requests_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        lock_acquire(&writer_lock_);
        continue;
      }
      if (delayed) {
        // Delayed commit: acknowledged before it is durable; the timer flushes soon after.
        if (!group_commit_armed_) {
          group_commit_armed_ = true;
          timer_arm(&timer_, delayed_commit_ms);
        }
        // Woken to flush for the waiters (leave_busy_locked)? The next of them does.
        cond_signal_if_waiting(&flush_waiters_);
        lock_release(&writer_lock_);
        flush_requests_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      busy_ = 1;
      flusher = true;
    }
    lock_release(&writer_lock_);
    const uint64_t at = write_and_sync();
    lock_acquire(&writer_lock_);
    CondList covered = publish_flushed_locked(at);
    lock_release(&writer_lock_);
    // The waiters are woken while this task still holds the writer-busy section: those
    // that commit again at once queue as waiting writers, and no flush starts before they
    // have appended (the next sync covers them all, not just the first to come back).
    cond_broadcast_if_waiting(&covered);
    lock_acquire(&writer_lock_);
    leave_busy_locked();
    flusher = false;
    lock_release(&writer_lock_);
    if (target <= at) {
      flush_requests_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    lock_acquire(&writer_lock_);
  }
  if (flusher) leave_busy_locked();
  lock_release(&writer_lock_);
  flush_requests_.fetch_add(1, std::memory_order_relaxed);
}

void LogWriter::log_flush_if_current(uint32_t page_number, uint32_t offset, LogPosition base, bool delayed) {
  if (base != base_position_) return;
  log_flush_to(page_number, offset, false, delayed);
}

void LogWriter::log_flush_now() {
  writer_enter();
  log_flush();
  writer_leave();
}

void LogWriter::log_preallocate(uint32_t pages) {
  writer_enter();
  extend(pages);
  log_flush();
  writer_leave();
}

bool LogWriter::group_commit_armed() {
  lock_acquire(&writer_lock_);
  const bool armed = group_commit_armed_;
  lock_release(&writer_lock_);
  return armed;
}

void LogWriter::log_flushed_position(uint32_t* page_number, uint32_t* offset, LogPosition* base) {
  const uint64_t at = flushed_.load(std::memory_order_acquire);
  *page_number = static_cast<uint32_t>(at >> 32);
  *offset = static_cast<uint32_t>(at);
  *base = base_position_;
}

LogPosition LogWriter::log_durable_position() {
  uint32_t p, o;
  LogPosition b;
  log_flushed_position(&p, &o, &b);
  return log_position_of(p, o, page_shift_, b);
}

int LogWriter::log_wait_flushed_change(uint32_t page_number, uint32_t offset) {
  const uint64_t mark = flush_mark(page_number, offset);
  lock_acquire(&writer_lock_);
  while (flushed_.load(std::memory_order_relaxed) == mark && file_.status.load() == 0) {
    cond_wait(&change_waiters_, &writer_lock_);
  }
  const int changed = flushed_.load(std::memory_order_relaxed) != mark;
  lock_release(&writer_lock_);
  return changed;
}

void LogGroupCommitTimer::expire() { timer_callback_end(this); }

void LogGroupCommitTimer::handle() {
  if (writer_->group_commit_armed()) writer_->log_flush_now();
}
