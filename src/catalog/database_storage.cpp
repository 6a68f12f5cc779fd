// Opening and closing the storage side of a database (see database_storage.h).
#include "catalog/database_storage.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "access/builtin_provider.h"
#include "access/estimate_service.h"
#include "access/row_page.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_log_flush.h"
#include "cache/paged_value_buffer.h"
#include "cache/table_page_counts.h"
#include "catalog/database_notice_lines.h"
#include "catalog/estimate_subjects.h"
#include "catalog/table_def.h"
#include "catalog/table_rollback.h"
#include "txn/log_services.h"
#include "values/table_cursor_services.h"
#include "values/type_descriptor.h"
#include "platform/file_io.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "txn/checkpoint.h"
#include "txn/distributed_transactions.h"
#include "txn/index_entry_locks.h"
#include "txn/log_reader.h"
#include "txn/log_replay.h"
#include "txn/stored_table_locks.h"
#include "txn/log_files.h"
#include "txn/log_writer.h"
#include "txn/row_change_log.h"
#include "txn/undo_pages.h"
#include "txn/provider_row_lock_service.h"

namespace {

// The main header's first bytes, decoded. 0 or a DbFileResult / errno.
int32_t read_main_header(const char* path, DbFileInfo* info, const char* key_text) {
  const int fd = plat_file_open_regular(path, O_RDONLY);
  if (fd < 0) return -fd;
  uint8_t header[HDR_SIZE];
  const int64_t n = plat_file_read_at(fd, header, sizeof header, 0);
  plat_file_close(fd);
  if (n != static_cast<int64_t>(sizeof header)) return DBFILE_NOT_DATABASE;
  return hdr_check_and_decode(info, header, key_text);
}

void directory_of(const char* path, char* out, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(out, size, ".");
  } else if (slash == path) {
    std::snprintf(out, size, "/");
  } else {
    std::snprintf(out, size, "%.*s", static_cast<int>(slash - path), path);
  }
}

}  // namespace

namespace {

void install_storage_services() {
  // The stored catalog's rows are read and written through the value types.
  type_register_builtins();
  tcur_set_services(cat_catalog_cursor_services());
  txn_set_services(cat_txn_services());
  log_set_services(cat_log_services());
  page_log_flush_install(log_page_flush_service());
  rowpg_install_row_services();
  cat_install_lock_services();
  txn_install_index_entry_services();
  txn_install_stored_table_services();
  txn_install_row_change_log();
  dbf_notice_install(db_notice_service());
  prov_builtin_install();
  txn_install_provider_row_lock_service();
  est_install_provider_service();
  // Long values larger than a heap block move to pages of the temporary file.
  vbuf_paged_install();
  // The catalog's keys, unless keys were installed before the first open (a test's).
  if (est_subject_services() == nullptr) est_set_subject_services(cat_estimate_subjects());
}

}  // namespace

// Once per process: a later call (the first open after a start-up that installed them)
// leaves what was installed over them in place.
void db_storage_install_services() {
  static std::once_flag installed;
  std::call_once(installed, install_storage_services);
}

DatabaseRecoveryResult db_storage_recover(DatabaseStorage* s, const DatabaseRecovery& r) {
  DatabaseRecoveryResult out;
  if (!s->open || r.tables == nullptr || r.txn == nullptr) {
    out.status = DBFILE_NOT_DATABASE;
    return out;
  }
  // The chains as the checkpoint restore left the main header and the undo pages.
  std::vector<UndoChain> chains(kUndoChains);
  std::vector<uint32_t> lengths(kUndoChains);
  uint32_t count = 0;
  const uint64_t recorded = dbf_read_undo_chains(&s->files);
  out.status = s->undo_pages->recorded_chains(recorded, chains.data(), kUndoChains, &count, lengths.data());
  if (out.status == 0 && count > kUndoChains) {
    chains.resize(count);
    lengths.resize(count);
    out.status = s->undo_pages->recorded_chains(recorded, chains.data(), count, &count, lengths.data());
  }
  if (out.status != 0) return out;
  out.chains = count;
  LogWriter* writer = r.txn->log;
  r.txn->log = nullptr;
  {
    TableReplayServices replay(r.txn, s->undo_pages, r.tables, r.wide_ids);
    replay.undo_actions()->set_database(r.db, r.txn);
    for (uint32_t i = 0; i < count; ++i) {
      s->undo_pages->adopt_chain(chains[i], lengths[i]);
      replay.attach_undo_chain(chains[i], lengths[i]);
    }
    ReplayServices* before = replay_services();
    replay_set_services(&replay);
    char path[DB_LOG_PATH_BYTES];
    if (s->log.keeps_log && dblog_path(&s->log, s->log.log_name, path, sizeof path)) {
      LogReader reader;
      const int32_t opened = reader.open(path);
      if (opened != 0) {
        out.status = opened;
      } else {
        const LogReplayResult result = log_replay(&reader, s->files.log_position, LogReplayMode::REPLAY);
        out.status = result.status;
        out.records = result.records;
        // The log goes on at the end of the last complete record: a record the crash cut
        // (its first pages written ahead, its end never) is overwritten, not followed by
        // records that a later replay would read as its missing end.
        if (out.status == 0 && s->log.writer != nullptr && s->log.writer->is_open())
          out.status = s->log.writer->log_continue_at(result.end_page, result.end_offset);
      }
    }
    // A transaction replay found prepared ends as the coordinator decided. One it cannot
    // answer for stays in doubt: nothing is rolled back and the database does not open.
    if (out.status == 0) {
      for (TxnConnection* c : replay.connections()) {
        switch (dtc_recover_connection(c, r.dtc_timeout_ms)) {
          case DtcRecovery::COMMITTED: ++out.dtc_committed; break;
          case DtcRecovery::ROLLED_BACK: ++out.dtc_rolled_back; break;
          case DtcRecovery::IN_DOUBT: ++out.in_doubt; break;
          case DtcRecovery::NONE: break;
        }
      }
      if (out.in_doubt != 0) out.status = DB_RECOVERY_IN_DOUBT;
    }
    // What is left open is rolled back. After a failed replay nothing is: the state is not
    // one the undo records were written against, and the caller abandons it.
    out.rolled_back = static_cast<uint32_t>(replay.open_connections());
    if (out.status == 0) replay.end_all_connections();
    // A walk that met a damaged undo record (a chain the checkpoint left, read from the
    // file) stopped where it was: the database is refused as for a damaged log.
    if (out.status == 0 && replay.undo_damaged()) {
      out.status = LOG_REPLAY_BAD_LOG;
      err_clear();
    }
    if (out.status != 0) {
      out.rolled_back = 0;
      replay.abandon_connections();
    }
    replay_set_services(before);
  }
  r.txn->log = writer;
  if (out.status != 0) return out;
  // The recovered state made the checkpoint (the chains ended, so none is recorded). Until
  // it is durable a crash recovers again from the one before, as if this had not run.
  out.checkpoint = ckpt_database(&s->log, r.current, 1, 0, 0);
  return out;
}

namespace {

// The files' open failed or the storage closed: the attach, registration and counts go too
// when the open made them.
void let_attach_go(DatabaseStorage* s) {
  if (s->attached_by_open) db_storage_detach(s);
  s->attached_by_open = false;
}

// A failed open after the files' open: the pages it read (a journal's restore, the overlay's
// directory) leave the cache before their file objects end.
void let_files_go(DatabaseStorage* s) {
  page_cache()->invalidate_database(s->files.database, true);
  s->provider->ops->dbf_close_all(&s->files, 0);
  let_attach_go(s);
}

}  // namespace

int32_t db_storage_attach(DatabaseStorage* s, const DatabaseStorageConfig& c, bool claim_number) {
  if (s->open || s->attached || c.file == nullptr) return DBFILE_NOT_DATABASE;
  s->provider = prov_builtin_provider();
  if (s->provider == nullptr) return DBFILE_COMPONENT_LOAD_FAILED;
  dbinfo_init(&s->info);
  if (int32_t r = read_main_header(c.file, &s->info, c.key_text)) {
    dbinfo_release(&s->info);
    return r;
  }
  uint8_t number = c.number;
  if (claim_number) {
    const int claimed = dbf_claim_number(DB_STORAGE_CLAIM_LIMIT);
    if (claimed < 0) {
      dbinfo_release(&s->info);
      return DBFILE_OPEN_FAILED;
    }
    number = static_cast<uint8_t>(claimed);
    s->claimed = true;
  }
  dbf_set_init(&s->files, number, db_page_shift_of(s->info.page_size), &s->info);
  s->files.format_version = s->info.format_version;
  if (c.read_only) s->files.start_flags |= DB_START_READ_ONLY;
  s->files.start_flags |= c.start_flags;
  prov_set_database_provider(number, s->provider);
  s->attached = true;
  return 0;
}

void db_storage_register(DatabaseStorage* s) {
  if (!s->attached || s->registered) return;
  dbf_set_register(&s->files);
  s->registered = true;
}

// The cache counts the database's pages per table from before its files open (a journal's
// restore, the catalog's first reads) until it let go of them.
void db_storage_count_pages(DatabaseStorage* s) {
  if (!s->registered || s->page_counts != nullptr) return;
  s->page_counts = tabpages_create();
  if (PageCache* cache = page_cache()) cache->set_table_page_counts(s->files.database, s->page_counts);
}

void db_storage_detach(DatabaseStorage* s) {
  if (s->open) return;
  // After the cache's invalidation of the database: no frame counts into them any more.
  if (s->page_counts != nullptr) {
    if (PageCache* cache = page_cache()) cache->set_table_page_counts(s->files.database, nullptr);
    tabpages_free(s->page_counts);
    s->page_counts = nullptr;
  }
  if (s->registered) dbf_set_unregister(&s->files);
  s->registered = false;
  if (s->attached) {
    prov_set_database_provider(s->files.database, nullptr);
    dbinfo_release(&s->info);
  }
  s->attached = false;
  if (s->claimed) dbf_release_number(s->files.database);
  s->claimed = false;
}

int32_t db_storage_open(DatabaseStorage* s, const DatabaseStorageConfig& c) {
  db_storage_install_services();
  if (s->open || c.file == nullptr) return DBFILE_NOT_DATABASE;
  s->attached_by_open = !s->attached;
  if (s->attached_by_open) {
    if (int32_t r = db_storage_attach(s, c, false)) {
      s->attached_by_open = false;
      return r;
    }
    db_storage_register(s);
    db_storage_count_pages(s);
  }
  const uint8_t number = s->files.database;
  const uint32_t shift = s->files.page_shift;
  const bool read_only = (s->files.start_flags & DB_START_READ_ONLY) != 0;
  // The restore walk (or the journal's images) brings the files back to the checkpoint the
  // main header names, whose log position recovery replays from.
  if (int32_t r = s->provider->ops->dbf_open_database_files(
          &s->files, c.file, read_only ? FILE_OPEN_READ_ONLY : FILE_OPEN_READ_WRITE, nullptr)) {
    let_files_go(s);
    return r;
  }
  DatabaseLog& log = s->log;
  log = DatabaseLog();
  log.database = number;
  log.page_shift = shift;
  log.files = &s->files;
  log.services = c.services != nullptr ? c.services : &s->services;
  log.read_only = read_only;
  log.renew_log_after_checkpoint = c.renew_log_after_checkpoint;
  log.open_transactions_across_restart = c.open_transactions_across_restart;
  log.log_format_version = s->info.format_version;
  directory_of(c.file, log.directory, sizeof log.directory);
  std::snprintf(log.file_path, sizeof log.file_path, "%s", c.file);
  const char* slash = std::strrchr(c.file, '/');
  std::snprintf(log.name, sizeof log.name, "%s", c.name != nullptr ? c.name : (slash != nullptr ? slash + 1 : c.file));
  log.keeps_log = c.log_name != nullptr && c.log_name[0] != 0;
  if (log.keeps_log) {
    // Pages outstanding: the main file was marked changed after its last checkpoint (the
    // restore walk just took it back there), so the last run did not end cleanly and its
    // commits since that checkpoint are only in the log. A missing log is then made anew
    // only when nothing is outstanding; otherwise the open fails rather than come up
    // without them.
    const DatabaseFile* main = s->files.files[s->files.header_number];
    const bool outstanding = main != nullptr && (main->flags.load() & DBF_FLAG_HEADER_MARKED) != 0;
    const int32_t r =
        log_open_files(&log, c.log_name, c.mirror_name, read_only || outstanding ? 0 : LOG_OPEN_CREATE);
    if (r != 0) {
      let_files_go(s);
      return r == ENOENT && outstanding ? DB_STORAGE_NO_LOG_FILE : r;
    }
  }
  if (c.catalog != CatalogOpen::NONE) {
    const int32_t r = c.catalog == CatalogOpen::CREATE ? cat_store_create(&s->catalog, &s->files, s->info.page_size)
                                                       : cat_store_open(&s->catalog, &s->files, s->info.page_size);
    if (r != 0) {
      if (LogWriter* w = log.writer) {
        log_unregister_writer(w);
        delete w;
        log.writer = nullptr;
      }
      let_files_go(s);
      return r;
    }
    s->services.set_catalog(&s->catalog);
  }
  s->undo_pages = new DatabaseUndoPages(number);
  log.undo_pages = s->undo_pages;
  s->txn.start_flags = DB_START_UNDO_LOGS | (log.keeps_log ? DB_START_TRANSACTION_LOG : 0);
  s->txn.state = TXN_DB_OPEN;
  s->txn.log = log.writer;
  cat_register_txn_database(&s->txn, &s->log);
  s->open = true;
  // The provider's row-lock table, in the temporary file, from now until the close.
  if (c.lock_database != nullptr) {
    txn_plk_bind(number, c.lock_database, s->files.start_flags, nullptr);
    s->row_lock_table = true;
    if (const int32_t r = s->provider->ops->plk_create(number)) {
      db_storage_abandon(s);
      return r;
    }
  }
  // The estimate cache: loaded from the header's fields, or made new.
  if (c.estimates && !read_only) {
    s->estimates.database_start_flags = s->files.start_flags;
    est_bind(number, &s->estimates);
    s->estimates_open = true;
    if (const int32_t r = s->provider->ops->est_open(number)) {
      db_storage_abandon(s);
      return r;
    }
  }
  return 0;
}

void db_storage_attach_dictionary(DatabaseStorage* s, DbDictionary* dictionary) {
  s->services.set_dictionary(dictionary);
  if (s->catalog.open) cat_store_attach_dictionary(&s->catalog, dictionary);
}

namespace {

// The catalog's objects go (its figures were saved by the checkpoint, when there was one).
void let_catalog_go(DatabaseStorage* s) {
  cat_unregister_txn_database(&s->txn);
  s->txn.log = nullptr;
  s->services.set_catalog(nullptr);
  s->services.set_dictionary(nullptr);
  cat_store_close(&s->catalog);
}

}  // namespace

namespace {

// The estimate cache goes (its pages stay in the file); `save`: its figures go to the main
// header first.
void let_estimates_go(DatabaseStorage* s, bool save) {
  if (!s->estimates_open) return;
  if (save) s->provider->ops->est_save(s->files.database);
  s->provider->ops->est_close(s->files.database);
  est_unbind(s->files.database);
  s->estimates_open = false;
}

// The provider's row-lock table goes first: its pages are temporary-file pages.
void let_row_lock_table_go(DatabaseStorage* s) {
  if (!s->row_lock_table) return;
  s->provider->ops->plk_destroy(s->files.database);
  txn_plk_unbind(s->files.database);
  s->row_lock_table = false;
}

}  // namespace

void db_storage_abandon(DatabaseStorage* s) {
  if (!s->open) return;
  let_estimates_go(s, false);
  let_row_lock_table_go(s);
  let_catalog_go(s);
  s->log.undo_pages = nullptr;
  delete s->undo_pages;
  s->undo_pages = nullptr;
  // Nothing of this open reaches the files: its cached changes go unwritten, the log is let
  // go as a crash would leave it.
  page_cache()->invalidate_database(s->files.database, true);
  if (LogWriter* w = s->log.writer) {
    log_unregister_writer(w);
    delete w;
    s->log.writer = nullptr;
  }
  s->provider->ops->dbf_close_all(&s->files, 0);
  s->open = false;
  let_attach_go(s);
}

void db_storage_close(DatabaseStorage* s, TxnClient* current) {
  if (!s->open) return;
  // Saved before the final checkpoint, which writes the header page.
  let_estimates_go(s, true);
  let_row_lock_table_go(s);
  DatabaseLog& log = s->log;
  ckpt_run_steps(&log, current);
  if (log.renew_log_after_checkpoint && log.keeps_log && !log.read_only) {
    log_delete(&log, current);
    if (log_restart(&log, ERR_SUCCESS) != ERR_SUCCESS) fatal_internal_error(CHECK_LOG_RENEWAL);
  }
  let_catalog_go(s);
  log.undo_pages = nullptr;
  delete s->undo_pages;
  s->undo_pages = nullptr;
  // Pages written after their log, then the log closed (its in-use mark cleared).
  page_cache()->invalidate_database(s->files.database, false);
  if (LogWriter* w = log.writer) {
    log_unregister_writer(w);
    w->log_shutdown();
    delete w;
    log.writer = nullptr;
  }
  s->provider->ops->dbf_close_all(&s->files, 0);
  s->open = false;
  let_attach_go(s);
}
