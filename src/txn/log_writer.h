// LogWriter: the transaction log of one open database. It appends records to a chain of log
// pages in the log file (and in the mirror file when one is configured), keeps the page
// being filled in memory, stages full pages in a 64 KB write-behind buffer and makes what was
// appended durable on request: at commit (group flush, optional delayed commit), at
// checkpoint and at close. The page format, positions and the torn-tail check are in
// log_format.h; the record writers of every kind are in log_records.h.
//
// Durability: the flushed position moves only after the data sync that covers it succeeded.
// A failed write or sync of the log (or mirror) is recorded on the file and stops the
// database with fatal error 437: the sync is never retried as if it had worked (the kernel
// may have dropped the dirty pages), every flush waiter is woken and stops as well, so no
// commit waiting for that flush is acknowledged.
//
// Thread-safety and lock order: the writer-busy protocol serialises whole records (a writer
// enters it, appends without holding a lock, and leaves); the writer lock guards the busy
// and waiting counts, the condition lists and the group-commit armed flag. The flushed
// position is one atomic word, stored under the writer lock after the sync that covers it
// succeeded and read without a lock: a committer whose position it covers leaves at once.
// Operating-system threads wait released (the flush that covers them ends their waits
// without handing the writer lock from one to the next, and a leaving writer hands the
// writer-busy section itself to the next waiting one); fibers wait to hold the writer lock
// again, which their run-next hand-over makes cheap (README.md, "Group commit in the two
// task modes"). The write-behind lock guards the staged pages; it may be taken with the
// writer lock held, never the other way round. The current page, its offset and the file fields other
// than the error status belong to the task inside the writer-busy section (or the flusher).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/timer.h"
#include "txn/byte_stream.h"
#include "txn/log_format.h"

struct LogConnection;
struct LogTable;
class LogWriter;

// One file the log is written to (the log, or its mirror).
struct LogFile {
  int fd = -1;
  char name[256] = {};
  uint32_t allocated_pages = 0;     // pages formatted in the file (header page included)
  uint32_t synced_pages = 0;        // pages the last sync covered the size of
  std::atomic<int32_t> status{0};   // 0, or the errno of the failed write or sync (sticky)
};

// The group-commit timer of delayed commits.
class LogGroupCommitTimer final : public Timer {
 public:
  explicit LogGroupCommitTimer(LogWriter* writer) : writer_(writer) {}
  void expire() override;
  void handle() override;

 private:
  LogWriter* writer_;
};

// Result of opening a log.
enum class LogOpenResult : int32_t {
  OK = 0,
  BAD_FILE = -29988,       // a page of the log does not read or does not pass the page check
  NO_NAME = -29966,
};

class LogWriter : public ByteStream {
 public:
  LogWriter(uint8_t database, uint32_t page_shift);
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Creates a new log file (format version and capability bits in its header), or opens an
  // existing one and continues after its last whole record. `mirror` may be nullptr.
  // Answers 0, an errno value of the failed file operation, or a LogOpenResult.
  int32_t log_open(const char* path, const char* mirror, bool create, uint16_t format_version,
                   uint32_t capabilities);
  // After replay of an opened log: the writer continues at (page, offset), the end of the
  // last complete record, so a record cut by a crash is overwritten, never followed. The
  // pages after it are formatted again and the log is synced. 0, or BAD_FILE.
  int32_t log_continue_at(uint32_t page_number, uint32_t offset);
  // Makes the log durable up to its end (when the server still runs) and closes the files.
  void log_close();
  // log_close, then the files' descriptors are given back (the log may then be deleted or
  // renamed). The writer cannot be opened again.
  void log_shutdown();
  // The position of the first data byte of a log created by the next log_open: a new log
  // continues the database's log space where the old one ended.
  void set_base_position(LogPosition base) { base_position_ = base; }
  // Pages of the log file (header page included) and whether a mirror is written.
  bool has_mirror() const { return has_mirror_; }
  const LogFile& mirror_file() const { return mirror_; }
  // Copies staged page `index` when it is in the write-behind buffer: 1, else 0.
  int log_read_staged_page(uint32_t index, uint8_t* buffer);
  // Inside the writer-busy protocol: stamps the current page with its used length and, when
  // `index` is its index and a buffer is given, copies it; answers the current page's index.
  uint32_t log_current_page_image(uint32_t index, uint8_t* buffer);
  // Writes the in-memory header fields (the shared flag, marked positions) to the header
  // page of both files and syncs, inside the writer-busy protocol.
  void log_rewrite_header(bool in_use) { log_store_header(in_use); }
  uint32_t header_flags = 0;           // LOG_HEADER_FLAG_SHARED (writer-busy section)
  LogPosition marked_first = ~0ull;    // marked positions (writer-busy section)
  LogPosition marked_second = ~0ull;

  // ---- record streams ----
  int read(void* bytes, size_t n) override { return log_read_bytes(bytes, n); }
  void write(const void* bytes, size_t n) override { log_append_bytes(bytes, n); }
  void write_counted(const void* bytes, size_t n) override { log_append_name(bytes, static_cast<uint8_t>(n)); }
  int log_read_bytes(void* destination, size_t n);
  void log_append_bytes(const void* source, size_t n);
  void log_append_name(const void* text, uint8_t length_byte);
  // The fast path of log_append_bytes while the bytes fit in the current page.
  void log_append(const void* source, size_t n) {
    if (offset_ + n <= page_size_) {
      __builtin_memcpy(page_ + offset_, source, n);
      offset_ = static_cast<uint32_t>(offset_ + n);
      dirty_ = true;
    } else {
      log_append_bytes(source, n);
    }
  }
  void log_append_u8(uint8_t v) { log_append(&v, 1); }
  void log_append_u16(uint16_t v) { uint8_t b[2]; log_put16(b, v); log_append(b, 2); }
  void log_append_u32(uint32_t v) { uint8_t b[4]; log_put32(b, v); log_append(b, 4); }
  void log_append_u64(uint64_t v) { uint8_t b[8]; log_put64(b, v); log_append(b, 8); }
  // An id of the log's id width (4 bytes with the wide-id capability, else the low 16 bits).
  void log_append_id(int64_t id) {
    if (wide_ids()) log_append_u32(static_cast<uint32_t>(id)); else log_append_u16(static_cast<uint16_t>(id));
  }

  // ---- the writer-busy protocol ----
  void writer_enter();
  void writer_leave();

  // ---- positions ----
  LogPosition log_position_now() const {
    return log_record_position(page_number_, offset_, page_shift_, base_position_);
  }
  LogPosition log_end_position() const { return log_position_of(page_number_, offset_, page_shift_, base_position_); }
  // Current page number and offset, for a commit's flush (read inside the writer-busy section).
  uint32_t current_page_number() const { return page_number_; }
  uint32_t current_offset() const { return offset_; }
  LogPosition base_position() const { return base_position_; }
  void log_flushed_position(uint32_t* page_number, uint32_t* offset, LogPosition* base);
  LogPosition log_durable_position();
  // Returns 1 once the flushed position differs from (page, offset).
  int log_wait_flushed_change(uint32_t page_number, uint32_t offset);

  // ---- flushing ----
  // Writes the current page and syncs; the flushed position becomes the current one. Called
  // by the flusher (inside the writer-busy protocol).
  void log_flush();
  // Returns when the log is durable up to (page, offset), or, with `delayed` (the
  // connection's delayed-commit option), at once with the group-commit timer armed.
  void log_flush_to(uint32_t page_number, uint32_t offset, bool force, bool delayed);
  void log_flush_if_current(uint32_t page_number, uint32_t offset, LogPosition base, bool delayed);
  // log_flush inside the writer-busy protocol (group-commit timer, close).
  void log_flush_now();
  // Rewrites the log header page (and the mirror's) with the last checkpoint position and
  // the in-use mark, then syncs; called by the flusher or at close.
  void log_store_header(bool in_use);
  // Extends the file by `pages` formatted pages and flushes, inside the writer-busy protocol.
  void log_preallocate(uint32_t pages);

  // ---- record headers (the record writers are in log_records.cpp) ----
  int log_prepare_table(LogConnection* c, LogTable* t, bool with_definitions);
  int log_write_header(LogConnection* c, int kind, LogTable* t, LogPosition* out);
  int log_begin_record(LogConnection* c, int kind, LogTable* t, LogPosition* out);

  // ---- once-per-log marks ----
  // A definition written once per log (a table's TABLE_DEF, a procedure's PROC_DEF) carries
  // the generation of the marks that were current when it was written; marks of any other
  // generation read as clear. log_clear_table_marks (at every log_open and every full
  // checkpoint) takes a new generation, process-wide unique, so every definition is written
  // again before its object's next record: a reader that starts at the new log's first
  // record, or at the checkpoint, finds it. Clearing so costs nothing however many tables
  // the database has and walks no list of the folders above under the writer-busy section.
  // Inside the writer-busy section (or while the log opens).
  void log_clear_table_marks();
  uint64_t marks_generation() const { return marks_generation_; }

  // ---- state ----
  bool is_open() const { return open_; }
  bool wide_ids() const { return (capabilities_ & LOG_CAP_WIDE_IDS) == LOG_CAP_WIDE_IDS; }
  uint16_t format_version() const { return format_version_; }
  uint32_t capabilities() const { return capabilities_; }
  uint32_t page_size() const { return page_size_; }
  uint8_t database() const { return database_; }
  const LogFile& file() const { return file_; }
  // Data syncs issued by this log (log and mirror), for group-commit figures.
  uint64_t sync_count() const { return syncs_.load(std::memory_order_relaxed); }
  // Flushes that found their position durable already or were served by another's sync.
  uint64_t flush_requests() const { return flush_requests_.load(std::memory_order_relaxed); }
  bool group_commit_armed();

  // Last ids written (record headers; inside the writer-busy section).
  int64_t last_table_id = -1;
  uint16_t last_connection_id = 0;
  LogPosition last_checkpoint = ~0ull;
  // Database flag: every flush is forced.
  bool force_every_flush = false;
  // Milliseconds a delayed commit may wait for its flush (option 56).
  int32_t delayed_commit_ms = 500;
  // Count of transactions open across a log restart (commit bookkeeping).
  int32_t restart_open_transactions = 0;
  LogPosition restart_marked_position = 0;

 private:
  friend class LogGroupCommitTimer;
  void write_current_page(bool force);
  void stage_page();
  void drain_staged();
  void drain_staged_locked();
  void extend(uint32_t pages_needed);
  void format_pages(uint32_t from, uint32_t to);
  bool write_pages(const uint8_t* buffer, uint32_t first_index, uint32_t count);
  bool stopped() const;
  void sync_files();
  // The flushed position as one comparable word: page number above, offset below.
  static constexpr uint64_t flush_mark(uint32_t page_number, uint32_t offset) {
    return static_cast<uint64_t>(page_number) << 32 | offset;
  }
  // Writes the current page and the staged ones and syncs (the flusher, inside the
  // writer-busy protocol); answers the mark of the position now durable.
  uint64_t write_and_sync();
  // Stores the durable mark `at` and takes the flush waiters off their list: those that wait
  // to hold the writer lock again (fibers) and the change waiters are signalled here, the
  // released ones are answered for the caller to signal once it has let the lock go.
  CondList publish_flushed_locked(uint64_t at);
  [[noreturn]] void stop(LogFile* file, int error);
  void check_stopped();
  // Waits for the writer-busy section, holding the writer lock with busy_ set. True: it
  // returns without the lock, owning the section (or with the database stopped). False
  // (a fiber): it returns holding the lock, to look at busy_ again.
  bool wait_for_busy_locked();
  // Gives up the writer-busy section: to the first waiting writer, else it is free and one
  // flush waiter is woken to flush for the others.
  void leave_busy_locked();
  int32_t open_existing(const char* path, const char* mirror);

  uint32_t page_number_ = LOG_PAGE_BASE + 1;  // the page being filled
  uint32_t offset_ = LOG_FIRST_DATA_OFFSET;   // next byte to write
  uint8_t* page_ = nullptr;                    // image of the current page
  uint32_t durable_used_ = LOG_FIRST_DATA_OFFSET;  // used length of the page's last written image
  uint32_t durable_check_ = 0;                     // and its check
  bool dirty_ = false;
  bool open_ = false;

  uint8_t database_;
  uint32_t page_shift_;
  uint32_t page_size_;
  uint16_t format_version_ = 41;
  uint32_t capabilities_ = 0;
  LogPosition base_position_ = 0;
  uint64_t marks_generation_ = 0;

  // Guarded by writer_lock_.
  QueueLock writer_lock_;
  int32_t busy_ = 0;
  int32_t waiting_writers_ = 0;
  CondList waiting_list_;
  // Committers waiting for a flush. Every publication of a flushed position takes them all,
  // so each one on the list waits for a position beyond the flushed one.
  CondList flush_waiters_;
  CondList change_waiters_;  // log_wait_flushed_change (waits holding the lock)
  bool group_commit_armed_ = false;
  // The flushed position (flush_mark); stored under the writer lock, read without it.
  std::atomic<uint64_t> flushed_{flush_mark(LOG_PAGE_BASE + 1, LOG_FIRST_DATA_OFFSET)};

  // Guarded by behind_lock_.
  QueueLock behind_lock_;
  uint8_t* behind_ = nullptr;
  uint32_t behind_capacity_ = 0;
  uint32_t behind_count_ = 0;
  uint32_t behind_first_ = 0;

  LogFile file_;
  LogFile mirror_;
  bool has_mirror_ = false;
  LogGroupCommitTimer timer_{this};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> flush_requests_{0};
};

// The log flush service of the page cache (write-ahead): writers register under their
// database number; start-up installs the service with page_log_flush_install.
class PageLogFlushService;
void log_register_writer(LogWriter* writer);
void log_unregister_writer(LogWriter* writer);
PageLogFlushService* log_page_flush_service();
