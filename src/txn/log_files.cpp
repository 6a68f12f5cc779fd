// The log and its mirror as files: open, reconciliation, renewal, truncation and the header
// fields (see log_files.h).
#include "txn/log_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/database_file.h"
#include "cache/os_file.h"
#include "platform/file_io.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "txn/checkpoint.h"
#include "txn/log_records.h"
#include "txn/log_writer.h"
#include "txn/undo_log.h"

namespace {

constexpr uint32_t kMaxConnections = 1024;

DatabaseTxnServices g_log_files_unavailable;

DatabaseTxnServices* log_files_services_of(DatabaseLog* db) {
  return db->services != nullptr ? db->services : &g_log_files_unavailable;
}

bool exists(const char* path) { return plat_file_is_regular(path) == 0; }

struct PageBuffer {
  explicit PageBuffer(uint32_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size) == 0) bytes = static_cast<uint8_t*>(p);
  }
  ~PageBuffer() { std::free(bytes); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* bytes = nullptr;
};

// One file of the pair as the reconciliation sees it.
struct RawLog {
  const char* path = nullptr;
  int fd = -1;
  uint32_t pages = 0;
  bool header_ok = false;
  int32_t bad = 0;   // the result naming this file when it is bad
  ~RawLog() {
    if (fd >= 0) plat_file_close(fd);
  }
};

int32_t raw_open(RawLog* f, uint32_t page_shift, uint8_t* buffer) {
  f->fd = plat_file_open_regular(f->path, O_RDWR);
  if (f->fd < 0) return -f->fd;
  uint64_t size = 0;
  if (plat_file_size(f->fd, &size) != 0) return EIO;
  f->pages = static_cast<uint32_t>(size >> page_shift);
  LogHeaderFields fields;
  f->header_ok = f->pages > 0 &&
                 plat_file_read_at(f->fd, buffer, 1u << page_shift, 0) == static_cast<int64_t>(1u << page_shift) &&
                 log_header_read(buffer, 1u << page_shift, &fields);
  return 0;
}

bool raw_read(const RawLog* f, uint32_t index, uint8_t* buffer, uint32_t page_shift) {
  const uint32_t size = 1u << page_shift;
  return plat_file_read_at(f->fd, buffer, size, static_cast<uint64_t>(index) << page_shift) ==
         static_cast<int64_t>(size);
}

// The used length a reader takes from data page `index` (a page that fails its checks ends
// the log: it counts as empty).
uint32_t effective_used(const uint8_t* page, uint32_t page_shift, uint32_t index) {
  const uint16_t valid = log_page_valid_length(page, 1u << page_shift, LOG_PAGE_BASE + index);
  return valid == 0 ? LOG_FIRST_DATA_OFFSET : valid;
}

// Copies pages [start, source pages) and the header page from `src` to `dst`, gives `dst`
// the source's size and syncs it. 0 or the result of the failing file.
int32_t copy_log(const RawLog& src, const RawLog& dst, uint32_t start, uint32_t page_shift, uint8_t* buffer) {
  const uint32_t size = 1u << page_shift;
  for (uint32_t i = start == 0 ? 1 : start; i < src.pages; ++i) {
    if (!raw_read(&src, i, buffer, page_shift)) return src.bad;
    if (plat_file_write_at(dst.fd, buffer, size, static_cast<uint64_t>(i) << page_shift) != static_cast<int64_t>(size)) {
      return dst.bad;
    }
  }
  LogHeaderFields fields;
  if (!raw_read(&src, 0, buffer, page_shift) || !log_header_read(buffer, size, &fields)) return src.bad;
  // The data pages are durable before the header that makes the file a log again.
  if (plat_file_set_size(dst.fd, static_cast<uint64_t>(src.pages) << page_shift) != 0) return dst.bad;
  if (plat_file_sync_data(dst.fd) != 0) return dst.bad;
  if (plat_file_write_at(dst.fd, buffer, size, 0) != static_cast<int64_t>(size)) return dst.bad;
  if (plat_file_sync_data(dst.fd) != 0) return dst.bad;
  return 0;
}

int32_t reconcile(const char* log_path, const char* mirror_path, uint32_t page_shift) {
  const uint32_t size = 1u << page_shift;
  PageBuffer a(size), b(size);
  if (a.bytes == nullptr || b.bytes == nullptr) return ENOMEM;
  RawLog log, mirror;
  log.path = log_path;
  log.bad = LOG_MIRROR_LOG_BAD;
  mirror.path = mirror_path;
  mirror.bad = LOG_MIRROR_MIRROR_BAD;
  if (int32_t r = raw_open(&log, page_shift, a.bytes)) return r;
  if (int32_t r = raw_open(&mirror, page_shift, a.bytes)) return r;
  if (!log.header_ok && !mirror.header_ok) {
    // Two empty files: a log never begun (its creation did not reach its header's sync).
    return log.pages == 0 && mirror.pages == 0 ? 0 : LOG_MIRROR_LOG_BAD;
  }
  if (!log.header_ok) return copy_log(mirror, log, 0, page_shift, a.bytes);
  if (!mirror.header_ok) return copy_log(log, mirror, 0, page_shift, a.bytes);

  // Both are logs: find the first data page where they differ. The file whose page holds
  // less is behind, and only when its bytes agree with the other's is it completed from it;
  // a disagreement refuses the open rather than copy one history over another.
  const uint32_t n = log.pages < mirror.pages ? log.pages : mirror.pages;
  const RawLog* source = log.pages >= mirror.pages ? &log : &mirror;
  const RawLog* dest = source == &log ? &mirror : &log;
  uint32_t start = n;
  for (uint32_t i = 1; i < n; ++i) {
    if (!raw_read(&log, i, a.bytes, page_shift)) return LOG_MIRROR_LOG_BAD;
    if (!raw_read(&mirror, i, b.bytes, page_shift)) return LOG_MIRROR_MIRROR_BAD;
    const uint32_t ul = effective_used(a.bytes, page_shift, i);
    const uint32_t um = effective_used(b.bytes, page_shift, i);
    const uint32_t common = ul < um ? ul : um;
    if (std::memcmp(a.bytes + LOG_FIRST_DATA_OFFSET, b.bytes + LOG_FIRST_DATA_OFFSET, common - LOG_FIRST_DATA_OFFSET) != 0) {
      return LOG_MIRROR_DISAGREE;
    }
    if (ul == um) continue;
    source = ul > um ? &log : &mirror;
    dest = source == &log ? &mirror : &log;
    // Later pages of the file that is behind may hold bytes a power loss kept while it lost
    // this page's later bytes (unsynced writes reach the disk in any order). None of them was
    // synced, as a sync covers every earlier write of its file, so no acknowledged commit is
    // there: the copy from the source replaces them.
    start = i;
    break;
  }
  if (start == n && log.pages == mirror.pages) return 0;
  return copy_log(*source, *dest, start, page_shift, a.bytes);
}

// A log file whose header page is not valid and whose first data page holds no record was
// being created when the server stopped: the header is synced before any page follows.
bool never_begun(const char* path, uint32_t page_shift) {
  const uint32_t size = 1u << page_shift;
  PageBuffer buffer(size);
  if (buffer.bytes == nullptr) return false;
  RawLog f;
  f.path = path;
  if (raw_open(&f, page_shift, buffer.bytes) != 0 || f.header_ok) return false;
  if (f.pages < 2) return true;
  if (!raw_read(&f, 1, buffer.bytes, page_shift)) return true;
  return log_page_valid_length(buffer.bytes, size, LOG_PAGE_BASE + 1) == 0;
}

// A new log continues the log space: its first record lies at the position the checkpoint
// recorded (the old log's end), so one position names the same point in either log. A
// database that has never been checkpointed records 0: its log starts at base 0.
LogPosition new_log_base(const DatabaseLog* db) {
  const LogPosition at = db->files != nullptr ? db->files->log_position : db->log_end;
  const LogPosition first = log_position_of(LOG_PAGE_BASE + 1, LOG_FIRST_DATA_OFFSET, db->page_shift, 0);
  return at >= first ? at - first : 0;
}

int32_t open_writer(DatabaseLog* db, const char* path, const char* mirror, bool create) {
  // Owned here until it opened: a stop unwinding out of the open frees it too.
  std::unique_ptr<LogWriter> writer(new LogWriter(db->database, db->page_shift));
  if (create) writer->set_base_position(new_log_base(db));
  const int32_t r = writer->log_open(path, mirror, create, db->log_format_version, db->log_capabilities);
  if (r != 0) return r;
  db->writer = writer.release();
  log_register_writer(db->writer);
  return 0;
}

void close_writer(DatabaseLog* db) {
  LogWriter* w = db->writer;
  if (w == nullptr) return;
  if (w->is_open()) {
    w->writer_enter();
    db->log_end = w->log_end_position();
    w->writer_leave();
  }
  log_unregister_writer(w);
  w->log_shutdown();
  db->writer = nullptr;
  delete w;
}

struct Paths {
  char log[DB_LOG_PATH_BYTES];
  char mirror[DB_LOG_PATH_BYTES];
  bool has_mirror = false;
};

bool paths_of(const DatabaseLog* db, Paths* p) {
  if (!dblog_path(db, db->log_name, p->log, sizeof p->log)) return false;
  p->has_mirror = dblog_path(db, db->mirror_name, p->mirror, sizeof p->mirror);
  return true;
}

bool has_open_transaction(const TxnClient& c) {
  return (c.undo != nullptr && !c.undo->empty()) ||
         (c.log != nullptr && (c.log->txn_flags & TXN_FLAG_BEGIN_WRITTEN) != 0);
}

bool any_client_transaction(DatabaseLog* db) {
  TxnClient clients[kMaxConnections];
  uint32_t n = log_files_services_of(db)->connections(clients, kMaxConnections);
  if (n > kMaxConnections) n = kMaxConnections;
  for (uint32_t i = 0; i < n; ++i) {
    if (clients[i].client && has_open_transaction(clients[i])) return true;
  }
  return false;
}

void remove_file(const char* path) {
  const int r = plat_file_unlink(path);
  // Already gone is as good as removed; any other failure leaves an old log that a later
  // open would take for the current one.
  if (r != 0 && r != ENOENT) fatal_internal_error(CHECK_LOG_RENEWAL);
}

}  // namespace

int32_t log_reconcile_mirror(DatabaseLog* db) {
  Paths p;
  if (!paths_of(db, &p)) return static_cast<int32_t>(LogOpenResult::NO_NAME);
  if (!p.has_mirror) return 0;
  return reconcile(p.log, p.mirror, db->page_shift);
}

int32_t log_open_files(DatabaseLog* db, const char* log_name, const char* mirror_name, uint32_t flags) {
  if (log_name == nullptr || log_name[0] == 0) return static_cast<int32_t>(LogOpenResult::NO_NAME);
  std::snprintf(db->log_name, sizeof db->log_name, "%s", log_name);
  std::snprintf(db->mirror_name, sizeof db->mirror_name, "%s", mirror_name != nullptr ? mirror_name : "");
  Paths p;
  if (!paths_of(db, &p)) {
    db->log_name[0] = 0;
    db->mirror_name[0] = 0;
    return ENAMETOOLONG;
  }
  const bool create = (flags & LOG_OPEN_CREATE) != 0;
  const bool log_there = exists(p.log);
  const bool mirror_there = p.has_mirror && exists(p.mirror);
  auto forget = [db](int32_t r) {
    db->log_name[0] = 0;
    db->mirror_name[0] = 0;
    return r;
  };
  if (!log_there && !mirror_there) {
    if (!create) return forget(ENOENT);
    const int32_t r = open_writer(db, p.log, p.has_mirror ? p.mirror : nullptr, true);
    return r == 0 ? 0 : forget(r);
  }
  if (p.has_mirror) {
    // The missing one of the pair is made empty and filled by the reconciliation.
    const char* missing = !log_there ? p.log : (!mirror_there ? p.mirror : nullptr);
    if (missing != nullptr) {
      const int fd = plat_file_create_new(missing, 0600);
      if (fd < 0) return forget(-fd);
      plat_file_close(fd);
    }
    const int32_t r = reconcile(p.log, p.mirror, db->page_shift);
    if (r != 0) return forget(r);
  }
  if (never_begun(p.log, db->page_shift)) {
    // Made again from scratch at the base the database header records.
    remove_file(p.log);
    if (p.has_mirror) remove_file(p.mirror);
    const int32_t r = open_writer(db, p.log, p.has_mirror ? p.mirror : nullptr, true);
    return r == 0 ? 0 : forget(r);
  }
  const int32_t r = open_writer(db, p.log, p.has_mirror ? p.mirror : nullptr, false);
  return r == 0 ? 0 : forget(r);
}

void log_delete(DatabaseLog* db, TxnClient* current) {
  (void)current;
  if (db->log_name[0] == 0) return;
  Paths p;
  if (!paths_of(db, &p)) fatal_internal_error(CHECK_LOG_RENEWAL);
  close_writer(db);
  // Every record of the old log is covered by the checkpoint the main header names; a log
  // that ends after that position still holds changes nothing else has.
  if (db->files != nullptr && db->files->log_position != db->log_end) fatal_internal_error(CHECK_LOG_RENEWAL);
  remove_file(p.log);
  if (p.has_mirror) remove_file(p.mirror);
}

ErrorRow log_restart(DatabaseLog* db, ErrorRow status) {
  Paths p;
  if (!paths_of(db, &p)) return ERR_FATAL_FILE_SYNC;
  // The database keeps a log: it never goes on without one. A new log that cannot be made
  // (its creation, header write or sync failed) stops the database.
  if (const int32_t r = open_writer(db, p.log, p.has_mirror ? p.mirror : nullptr, true)) {
    fatal_system_error(p.log, ERR_FATAL_FILE_SYNC, r > 0 ? r : EIO);
  }
  LogWriter* w = db->writer;
  TxnClient clients[kMaxConnections];
  uint32_t n = log_files_services_of(db)->connections(clients, kMaxConnections);
  if (n > kMaxConnections) n = kMaxConnections;
  bool with_open = false;
  if (db->open_transactions_across_restart) {
    for (uint32_t i = 0; i < n; ++i) {
      if (clients[i].client && clients[i].log != nullptr && clients[i].log->begin_position != 0) with_open = true;
    }
  }
  if (with_open) {
    log_write_restart_open(w);
  } else {
    log_write_log_start(w);
  }
  if (status == ERR_SUCCESS) {
    LogPosition oldest = ~0ull;
    for (uint32_t i = 0; i < n; ++i) {
      LogConnection* c = clients[i].log;
      if (!clients[i].client || c == nullptr) continue;
      if (with_open && clients[i].undo != nullptr && !clients[i].undo->empty()) {
        c->txn_flags |= TXN_FLAG_OPEN_ACROSS_RESTART;
        ++w->restart_open_transactions;
        c->log_flags |= LOG_CONN_CONNECT_WRITTEN | LOG_CONN_USER_WRITTEN;
        log_write_open_transaction(w, c);
        if (c->begin_position < oldest) oldest = c->begin_position;
      } else {
        c->log_flags &= ~(LOG_CONN_CONNECT_WRITTEN | LOG_CONN_USER_WRITTEN);
      }
    }
    if (with_open) log_set_header_fields(db, oldest);
    w->last_checkpoint = 0;
  }
  // The first records are durable before the log is used: a commit's flush covers them,
  // but a database that stops before any commit reopens from a whole log.
  w->log_flush_now();
  return status;
}

ErrorRow log_truncate_begin(DatabaseLog* db, TxnClient* current, int keep) {
  if (db->services == nullptr) {
    service_unavailable("modification gate close");
    return ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS;
  }
  Connection* connection = current != nullptr ? current->connection : nullptr;
  if (db->services->gate_close(connection) != 1) return ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS;
  db->services->enter_exclusive();
  if (db->open_transactions_across_restart && keep == 0) {
    if (db->writer != nullptr) db->writer->log_flush_now();
    return ERR_SUCCESS;
  }
  if (any_client_transaction(db)) {
    db->services->leave_exclusive();
    db->services->gate_reopen(connection, 0);
    return ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS;
  }
  return ERR_SUCCESS;
}

void log_truncate_abandon(DatabaseLog* db, TxnClient* current) {
  DatabaseTxnServices* s = log_files_services_of(db);
  s->leave_exclusive();
  s->gate_reopen(current != nullptr ? current->connection : nullptr, 0);
}

ErrorRow log_truncate(DatabaseLog* db, TxnClient* current, int delete_log, char* new_name, size_t new_name_size) {
  if (new_name != nullptr && new_name_size > 0) new_name[0] = 0;
  // The checkpoint first, with the old log still open: its record and the main header that
  // names it (and the log end recovery starts from) are durable before the old log is
  // deleted or renamed, so a stop at any step finds either the old log or a checkpoint
  // that needs nothing of it.
  ckpt_run_steps(db, current);
  const ErrorRow status = ERR_SUCCESS;
  if (delete_log != 0) {
    log_delete(db, current);
  } else {
    Paths p;
    if (!paths_of(db, &p)) fatal_internal_error(CHECK_LOG_RENEWAL);
    close_writer(db);
    if (db->files != nullptr && db->files->log_position != db->log_end) fatal_internal_error(CHECK_LOG_RENEWAL);
    char renamed[DB_LOG_PATH_BYTES + 16] = {};
    char mirror_renamed[DB_LOG_PATH_BYTES + 16] = {};
    // The rename syncs both directories before it answers.
    if (file_rename_unique(p.log, renamed, p.has_mirror ? p.mirror : nullptr, mirror_renamed) != 1) {
      const int err = errno;
      // Still under their names: the old log goes on (the checkpoint needs none of it).
      if (exists(p.log) && (!p.has_mirror || exists(p.mirror))) {
        if (open_writer(db, p.log, p.has_mirror ? p.mirror : nullptr, false) != 0) {
          fatal_system_error(p.log, ERR_FATAL_FILE_SYNC, err);
        }
        DatabaseTxnServices* s = log_files_services_of(db);
        s->leave_exclusive();
        s->gate_reopen(current != nullptr ? current->connection : nullptr, 0);
        return ERR_FATAL_FILE_SYNC;
      }
      // Renamed, but whether the new names are durable is unknown: stop rather than begin a
      // log beside a name that may come back.
      fatal_system_error(p.log, ERR_FATAL_FILE_SYNC, err);
    }
    if (new_name != nullptr && new_name_size > 0) std::snprintf(new_name, new_name_size, "%s", renamed);
  }
  const ErrorRow restarted = log_restart(db, status);
  DatabaseTxnServices* s = log_files_services_of(db);
  s->leave_exclusive();
  s->gate_reopen(current != nullptr ? current->connection : nullptr, 0);
  return restarted;
}

void log_set_header_flag(DatabaseLog* db, bool on) {
  LogWriter* w = db->writer;
  if (w == nullptr || !w->is_open()) return;
  w->writer_enter();
  if (on) {
    w->header_flags |= LOG_HEADER_FLAG_SHARED;
  } else {
    w->header_flags &= ~LOG_HEADER_FLAG_SHARED;
  }
  w->log_rewrite_header(true);
  w->writer_leave();
}

void log_set_header_fields(DatabaseLog* db, LogPosition position) {
  LogWriter* w = db->writer;
  if (w == nullptr || !w->is_open()) return;
  w->writer_enter();
  w->marked_first = position;
  w->marked_second = ~0ull;
  w->log_rewrite_header(true);
  w->writer_leave();
}

void log_note_header_position(DatabaseLog* db, LogPosition position) {
  LogWriter* w = db->writer;
  if (!db->open_transactions_across_restart || w == nullptr || !w->is_open()) return;
  w->writer_enter();
  if (w->marked_first != ~0ull && w->marked_second == ~0ull) {
    w->marked_second = position;
    w->log_rewrite_header(true);
  }
  w->writer_leave();
}

void log_mark_not_in_use(DatabaseLog* db) {
  LogWriter* w = db->writer;
  if (w == nullptr || !w->is_open()) return;
  w->writer_enter();
  w->log_rewrite_header(false);
  w->writer_leave();
}
