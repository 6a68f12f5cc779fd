// The undo log: recording, and the rollback and commit walks (see undo_log.h).
#include "txn/undo_log.h"

#include <cstring>

#include "cache/page_header.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/index_entry_locks.h"
#include "txn/txn_end.h"

// Reads the record stream forwards from the newest record; pages read to their end go back
// to the provider.
class UndoLog::Reader final : public ByteStream {
 public:
  explicit Reader(UndoLog* log) : log_(log) {}
  int read(void* bytes, size_t n) override {
    auto* out = static_cast<uint8_t*>(bytes);
    while (n > 0) {
      if (!normalise()) return 0;
      const uint32_t have = log_->page_size_ - log_->newest_offset_;
      const uint32_t take = n < have ? static_cast<uint32_t>(n) : have;
      const uint8_t* page = log_->provider_->fix(log_->newest_page_);
      std::memcpy(out, page + log_->newest_offset_, take);
      log_->provider_->unfix(log_->newest_page_, false);
      log_->newest_offset_ = static_cast<uint16_t>(log_->newest_offset_ + take);
      out += take;
      n -= take;
    }
    return 1;
  }
  void write(const void*, size_t) override { fatal_internal_error(CHECK_UNDO_STREAM_WRITE, "write to an undo read"); }
  void write_counted(const void*, size_t) override {
    fatal_internal_error(CHECK_UNDO_STREAM_WRITE, "write to an undo read");
  }
  // Moves past a page read to its end; false when the log is empty.
  bool normalise() {
    while (log_->newest_page_ != 0 && log_->newest_offset_ >= log_->page_size_) {
      const uint32_t done = log_->newest_page_;
      const uint32_t older = log_->provider_->previous_page(done);
      log_->provider_->release_page(done);
      --log_->pages_;
      log_->newest_page_ = older;
      log_->newest_offset_ = older != 0 ? log_->provider_->used_length(older) : 0;
      if (older == 0) log_->oldest_page_ = 0;
    }
    return log_->newest_page_ != 0;
  }
  // A field cut by the chain's end reads as 0 with the log damaged (see must).
  uint32_t u32() {
    uint8_t b[4] = {};
    if (!must(b, 4)) return 0;
    return le32_get(b);
  }
  int32_t table_id() {
    uint8_t b[4] = {};
    if (!must(b, log_->wide_ids_ ? 4 : 2)) return 0;
    return log_->wide_ids_ ? static_cast<int32_t>(le32_get(b)) : static_cast<int32_t>(b[0] | b[1] << 8);
  }
  void skip(uint32_t n) {
    uint8_t b[256];
    while (n > 0) {
      const uint32_t take = n < sizeof b ? n : static_cast<uint32_t>(sizeof b);
      if (!must(b, take)) return;
      n -= take;
    }
  }
  // The bytes of a field; a record cut by the chain's end is damage (refused or stopped at).
  bool must(uint8_t* b, uint32_t n) {
    if (read(b, n)) return true;
    return log_->refuse(CHECK_UNDO_CUT_RECORD, "undo record cut short");
  }

 private:
  UndoLog* log_;
};

const UndoLog::Handler UndoLog::kHandlers[UNDO_KINDS] = {
    &UndoLog::on_row_deleted,        &UndoLog::on_row_updated,       &UndoLog::on_row_inserted,
    &UndoLog::on_database_value,     &UndoLog::on_placeholder,       &UndoLog::on_temp_row_deleted,
    &UndoLog::on_temp_row_inserted,  &UndoLog::on_temp_row_updated,  &UndoLog::on_table_created,
    &UndoLog::on_index_created,      &UndoLog::on_definition_changed, &UndoLog::on_row_deleted_wide,
    &UndoLog::on_row_inserted_wide,
};

UndoLog::UndoLog(UndoPageProvider* provider, UndoActions* actions, uint16_t owner, bool wide_ids, bool savepoints)
    : provider_(provider),
      actions_(actions),
      owner_(owner),
      wide_ids_(wide_ids),
      savepoints_(savepoints),
      page_size_(provider->page_size()),
      first_data_(provider->first_data_offset()) {}

UndoLog::~UndoLog() {
  // Pages still chained go back to the provider.
  uint32_t page = newest_page_;
  while (page != 0) {
    const uint32_t older = provider_->previous_page(page);
    provider_->release_page(page);
    page = older;
  }
}

void UndoLog::attach_chain(uint32_t oldest, uint32_t newest, uint32_t pages) {
  if (newest_page_ != 0) fatal_internal_error(CHECK_UNDO_ATTACH_NOT_EMPTY, "undo chain attached to a log in use");
  oldest_page_ = oldest;
  newest_page_ = newest;
  newest_offset_ = provider_->used_length(newest);
  pages_ = pages;
  records_ = 0;
}

// ---------------------------------------------------------------------------------------
// Recording

void UndoLog::start_page() {
  const uint32_t page = provider_->new_undo_page(owner_, newest_page_);
  if (page == 0) fatal_internal_error(CHECK_UNDO_NO_PAGE, "no undo page");
  if (newest_page_ == 0) oldest_page_ = page;
  newest_page_ = page;
  newest_offset_ = static_cast<uint16_t>(page_size_);
  ++pages_;
}

void UndoLog::prepend(const uint8_t* bytes, uint32_t n, bool may_span) {
  if (newest_page_ == 0) start_page();
  uint32_t free = newest_offset_ - first_data_;
  if (n > free && !may_span) {
    if (n > page_size_ - first_data_) fatal_internal_error(CHECK_UNDO_RECORD_TOO_LONG, "undo field longer than a page");
    start_page();
    free = newest_offset_ - first_data_;
  }
  if (n <= free) {
    uint8_t* page = provider_->fix(newest_page_);
    std::memcpy(page + newest_offset_ - n, bytes, n);
    provider_->unfix(newest_page_, true);
    newest_offset_ = static_cast<uint16_t>(newest_offset_ - n);
    provider_->set_used_length(newest_page_, newest_offset_);
    return;
  }
  // A run across pages: its tail takes the free bytes of this page (when more than 5), its
  // head goes to the end of new pages, so reading forwards returns the bytes in order.
  uint32_t remaining = n;
  if (free > 5) {
    uint8_t* page = provider_->fix(newest_page_);
    std::memcpy(page + first_data_, bytes + n - free, free);
    provider_->unfix(newest_page_, true);
    newest_offset_ = first_data_;
    provider_->set_used_length(newest_page_, newest_offset_);
    remaining -= free;
  }
  while (remaining > 0) {
    start_page();
    const uint32_t capacity = page_size_ - first_data_;
    const uint32_t take = remaining < capacity ? remaining : capacity;
    uint8_t* page = provider_->fix(newest_page_);
    std::memcpy(page + page_size_ - take, bytes + remaining - take, take);
    provider_->unfix(newest_page_, true);
    newest_offset_ = static_cast<uint16_t>(page_size_ - take);
    provider_->set_used_length(newest_page_, newest_offset_);
    remaining -= take;
  }
}

void UndoLog::put_header(uint8_t kind, const UndoRow& row) {
  uint8_t h[UNDO_HEADER_BYTES];
  h[0] = kind;
  le32_put(h + 1, row.page);
  h[5] = row.slot;
  prepend(h, UNDO_HEADER_BYTES, false);
}

void UndoLog::put_table_id(int32_t table) {
  uint8_t b[4];
  if (wide_ids_) {
    le32_put(b, static_cast<uint32_t>(table));
    prepend(b, 4, false);
  } else {
    le16_put(b, static_cast<uint16_t>(table));
    prepend(b, 2, false);
  }
}

void UndoLog::record_insert(const UndoRow& row, const UndoTable& table) {
  if (table.temporary && table.creator == 0) return;
  if (writes_records()) {
    if (table.temporary) {
      put_table_id(table.id);
      put_header(UNDO_TEMP_ROW_INSERTED, row);
    } else if (table.id > UNDO_NARROW_TABLE_MAX) {
      put_table_id(table.id);
      put_header(UNDO_ROW_INSERTED_WIDE, row);
    } else {
      put_header(UNDO_ROW_INSERTED, row);
    }
  }
  count_record();
}

void UndoLog::record_delete(const UndoRow& row, const UndoTable& table) {
  if (table.temporary && table.creator == 0) return;
  if (writes_records()) {
    if (table.temporary) {
      put_table_id(table.id);
      put_header(UNDO_TEMP_ROW_DELETED, row);
    } else if (table.id > UNDO_NARROW_TABLE_MAX) {
      put_table_id(table.id);
      put_header(UNDO_ROW_DELETED_WIDE, row);
    } else {
      put_header(UNDO_ROW_DELETED, row);
    }
  }
  count_record();
}

void UndoLog::record_update(const UndoRow& row, const UndoTable& table, const UndoColumnChange* changes,
                            uint32_t count) {
  if (table.temporary && table.creator == 0) return;
  if (count == 0) fatal_internal_error(CHECK_UNDO_UPDATE_WITHOUT_CHANGE, "update record without a changed column");
  if (writes_records()) {
    uint32_t total = 0;
    for (uint32_t i = count; i-- > 0;) {
      const UndoColumnChange& c = changes[i];
      if (c.old_bytes == nullptr && !c.old_null) fatal_internal_error(CHECK_UNDO_OLD_VALUE_MISSING, "old value missing");
      if (!c.old_null) prepend(c.old_bytes, c.old_length, true);
      uint16_t d = static_cast<uint16_t>(c.column & 0x1fff);
      if (c.new_type_flag) d |= 0x2000;
      if (c.old_null) d |= 0x4000;
      if (i == count - 1) d |= 0x8000;
      uint8_t b[2];
      le16_put(b, d);
      prepend(b, 2, false);
      total += 2 + (c.old_null ? 0 : c.old_length);
    }
    if (table.temporary) {
      uint8_t b[4];
      le32_put(b, total);
      prepend(b, 4, false);
    }
    put_table_id(table.id);
    put_header(table.temporary ? UNDO_TEMP_ROW_UPDATED : UNDO_ROW_UPDATED, row);
  }
  count_record();
}

void UndoLog::record_table_created(int32_t table) {
  if (writes_records()) {
    put_table_id(table);
    put_header(UNDO_TABLE_CREATED, UndoRow{});
  }
  count_record();
}

void UndoLog::record_index_created(int32_t table, uint32_t index) {
  if (writes_records()) {
    uint8_t b[4];
    le32_put(b, index);
    prepend(b, 4, false);
    put_table_id(table);
    put_header(UNDO_INDEX_CREATED, UndoRow{});
  }
  count_record();
}

void UndoLog::record_definition_changed(int32_t table) {
  if (writes_records()) {
    put_table_id(table);
    put_header(UNDO_DEFINITION_CHANGED, UndoRow{});
  }
  count_record();
}

void UndoLog::record_database_value(uint32_t value) {
  if (writes_records()) {
    uint8_t b[4];
    le32_put(b, value);
    prepend(b, 4, false);
    put_header(UNDO_DATABASE_VALUE, UndoRow{});
  }
  count_record();
}

void UndoLog::record_placeholder(uint32_t count) {
  if (count == 0) return;
  if (writes_records()) {
    uint8_t b[4];
    le32_put(b, count - 1);
    prepend(b, 4, false);
    put_header(UNDO_PLACEHOLDER, UndoRow{});
    records_ += count;
  } else {
    records_ += count;
  }
}

UndoPosition UndoLog::new_savepoint() {
  if (savepoints_) {
    savepoint_ = savepoint_ == -1 ? 1 : savepoint_ + 1;
    TxnDatabase* db = connection_ != nullptr ? connection_->database : nullptr;
    if (db != nullptr && db->extension != nullptr) db->extension->savepoint_created(connection_, savepoint_);
  }
  return position();
}

// ---------------------------------------------------------------------------------------
// Walking

bool UndoLog::kinds_with_row(uint8_t kind) {
  return kind != UNDO_DATABASE_VALUE && kind != UNDO_PLACEHOLDER && kind != UNDO_TABLE_CREATED &&
         kind != UNDO_INDEX_CREATED && kind != UNDO_DEFINITION_CHANGED;
}

bool UndoLog::refuse(uint32_t check, const char* what) {
  if (!refuse_damage_) {
    if (check == ERR_UNDO_UNKNOWN_KIND) fatal_system_error(nullptr, ERR_UNDO_UNKNOWN_KIND);
    fatal_internal_error(check, what);
  }
  damaged_ = true;
  return false;
}

void UndoLog::walk(int64_t n, bool commit) {
  Reader reader(this);
  bool first = true;
  // A log found damaged walks no more: what it would undo next rests on the damaged record.
  while (!damaged_ && n != 0 && reader.normalise()) {
    if (!first) {
      // A yield point between records: a long rollback lets other tasks run.
      ++yields_;
      if (thr_current() != nullptr) thr_yield();
    }
    first = false;
    uint8_t h[UNDO_HEADER_BYTES];
    if (!reader.must(h, UNDO_HEADER_BYTES)) break;
    if (h[0] >= UNDO_KINDS) {
      refuse(ERR_UNDO_UNKNOWN_KIND, "unknown undo record kind");
      break;
    }
    UndoRow row;
    row.page = le32_get(h + 1);
    row.slot = h[5];
    // Records of no row (a database value, a placeholder, a table or index created, a
    // definition changed) are written with page 0 and the no-row slot: anything else is a
    // damaged record, or a row record whose kind byte was damaged into one of these.
    if (!kinds_with_row(h[0]) && (row.page != 0 || row.slot != UNDO_NO_SLOT)) {
      refuse(CHECK_UNDO_ROW_IN_RECORD_OF_NO_ROW, "undo record of no row names a row");
      break;
    }
    walk_consumed_ = 1;
    kHandlers[h[0]](this, &reader, row, commit);
    if (!damaged_ && refuse_damage_ && actions_->damaged()) damaged_ = true;
    if (damaged_) break;
    const int64_t consumed = walk_consumed_;
    records_ = records_ > consumed ? static_cast<uint32_t>(records_ - consumed) : 0;
    if (n > 0) {
      // A placeholder cannot be divided: its records have no undo content, so consuming the
      // whole run ends the walk there instead of running on to the transaction's start.
      n = n > consumed ? n - consumed : 0;
    }
  }
  if (damaged_) {
    // The walk ends at the damaged record: the pages stay as they are (the caller abandons
    // the state they describe), and the task is told, so that replay stops on it.
    if (!err_pending()) err_set(ERR_TEXT_GENERATION);
    actions_->walk_ended();
    return;
  }
  reader.normalise();
  if (newest_page_ != 0) provider_->set_used_length(newest_page_, newest_offset_);
  if (newest_page_ == 0) records_ = 0;
  actions_->walk_ended();
  actions_->walk_finished(this, commit, commit ? 0 : records_);
}

void UndoLog::roll_back(int64_t n, int32_t savepoint) {
  TxnConnection* c = connection_;
  uint32_t* txn_flags = c != nullptr && c->log != nullptr ? &c->log->txn_flags : nullptr;
  TxnDatabase* db = c != nullptr ? c->database : nullptr;
  // The marks of a walk back: the observer's request is taken (it hears of this rollback
  // only), the connection is rolling back, and the task defers foreign-key checks, since
  // an undone change may leave a reference open until an older record is undone too.
  bool observed = false;
  if (txn_flags != nullptr) {
    observed = (*txn_flags & TXN_FLAG_ROLLBACK_OBSERVED) != 0;
    *txn_flags = (*txn_flags & ~TXN_FLAG_ROLLBACK_OBSERVED) | TXN_FLAG_ROLLING_BACK;
  }
  // Undoing puts rows and index entries back under the locks the transaction holds: it
  // waits for no key-range lock (a wait could end in a deadlock, and an undo step that
  // fails stops the server).
  TaskContext* task = thr_current_task();
  const uint32_t deferred = task != nullptr ? task->flags & TASK_FLAG_DEFER_FK_CHECKS : 0;
  if (task != nullptr) task->flags |= TASK_FLAG_DEFER_FK_CHECKS;
  if (observed && db != nullptr && db->rollback_observer != nullptr) db->rollback_observer->rollback_starting(c);
  {
    BtreePutBackScope put_back;
    walk(n, false);
  }
  if (db != nullptr && db->extension != nullptr && savepoint != -1) db->extension->rolled_back_to(c, savepoint);
  if (task != nullptr) task->flags = (task->flags & ~TASK_FLAG_DEFER_FK_CHECKS) | deferred;
  if (txn_flags != nullptr) *txn_flags &= ~TXN_FLAG_ROLLING_BACK;
}

void UndoLog::roll_back_to(const UndoPosition& position) {
  if (!savepoints_) {
    // Without savepoint support nothing was written: the whole transaction goes.
    roll_back_all();
    records_ = 0;
    return;
  }
  if (position.records >= records_) return;
  roll_back(static_cast<int64_t>(records_ - position.records), position.savepoint);
}

void UndoLog::commit() {
  if (connection_ != nullptr && connection_->log != nullptr) connection_->log->txn_flags &= ~TXN_FLAG_ROLLBACK_OBSERVED;
  walk(-1, true);
  records_ = 0;
}

// ---------------------------------------------------------------------------------------
// Per-kind handlers

// The table of a narrow row record is the owner of its row page: a page number that names
// no row page of the file (or a row of no table) is damage.
bool UndoLog::owner_table(UndoLog* log, const UndoRow& row, int32_t* table) {
  const int32_t owner = log->provider_->page_owner(row.page);
  if (owner > UNDO_NARROW_TABLE_MAX) return log->refuse(CHECK_UNDO_OWNER_OUT_OF_RANGE, "row page owner out of range");
  if (owner < 0) return log->refuse(CHECK_UNDO_TABLE_MISSING, "table of an undo record missing");
  *table = owner;
  return true;
}

void UndoLog::on_row_deleted(UndoLog* log, Reader*, const UndoRow& row, bool commit) {
  UndoRow r = row;
  if (!owner_table(log, row, &r.table)) return;
  if (commit) {
    log->actions_->purge_deleted_row(r);
  } else {
    log->actions_->undelete_row(r);
  }
}

void UndoLog::on_row_deleted_wide(UndoLog* log, Reader* reader, const UndoRow& row, bool commit) {
  UndoRow r = row;
  r.table = reader->table_id();
  if (log->damaged_) return;
  if (commit) {
    log->actions_->purge_deleted_row(r);
  } else {
    log->actions_->undelete_row(r);
  }
}

void UndoLog::on_temp_row_deleted(UndoLog* log, Reader* reader, const UndoRow& row, bool commit) {
  UndoRow r = row;
  r.table = reader->table_id();
  r.temporary = true;
  if (log->damaged_ || !log->actions_->temporary_table_exists(r.table)) return;
  if (commit) {
    log->actions_->purge_deleted_row(r);
  } else {
    log->actions_->undelete_row(r);
  }
}

void UndoLog::on_row_inserted(UndoLog* log, Reader*, const UndoRow& row, bool commit) {
  UndoRow r = row;
  if (commit) {
    // Settling needs no table, and the row's page is not read: the walk goes newest first,
    // so a delete of the row later in this transaction has purged it already, and a page
    // the purges emptied went back to the file (or to another table since).
    log->actions_->settle_row(r);
    return;
  }
  if (!owner_table(log, row, &r.table)) return;
  log->actions_->remove_inserted_row(r);
}

void UndoLog::on_row_inserted_wide(UndoLog* log, Reader* reader, const UndoRow& row, bool commit) {
  UndoRow r = row;
  r.table = reader->table_id();
  if (log->damaged_) return;
  if (commit) {
    log->actions_->settle_row(r);
  } else {
    log->actions_->remove_inserted_row(r);
  }
}

void UndoLog::on_temp_row_inserted(UndoLog* log, Reader* reader, const UndoRow& row, bool commit) {
  UndoRow r = row;
  r.table = reader->table_id();
  r.temporary = true;
  if (log->damaged_ || !log->actions_->temporary_table_exists(r.table)) return;
  if (commit) {
    log->actions_->settle_row(r);
  } else {
    log->actions_->remove_inserted_row(r);
  }
}

void UndoLog::on_row_updated(UndoLog* log, Reader* reader, const UndoRow& row, bool commit) {
  UndoRow r = row;
  r.table = reader->table_id();
  if (log->damaged_) return;
  if (!log->actions_->table_exists(r.table)) {
    log->refuse(commit ? CHECK_UNDO_UPDATE_TABLE_MISSING_AT_COMMIT : CHECK_UNDO_UPDATE_TABLE_MISSING,
                "table of an update record missing");
    return;
  }
  log->actions_->update_entries(r, reader, !commit);
}

void UndoLog::on_temp_row_updated(UndoLog* log, Reader* reader, const UndoRow& row, bool commit) {
  UndoRow r = row;
  r.table = reader->table_id();
  r.temporary = true;
  const uint32_t bytes = reader->u32();
  if (log->damaged_) return;
  if (commit || !log->actions_->temporary_table_exists(r.table)) {
    reader->skip(bytes);
    return;
  }
  log->actions_->update_entries(r, reader, true);
}

void UndoLog::on_database_value(UndoLog* log, Reader* reader, const UndoRow&, bool commit) {
  const uint32_t value = reader->u32();
  if (!commit && !log->damaged_) log->actions_->restore_database_value(value);
}

void UndoLog::on_placeholder(UndoLog* log, Reader* reader, const UndoRow&, bool) {
  log->walk_consumed_ = static_cast<int64_t>(reader->u32()) + 1;
}

void UndoLog::on_table_created(UndoLog* log, Reader* reader, const UndoRow&, bool commit) {
  const int32_t table = reader->table_id();
  if (!commit && !log->damaged_) log->actions_->drop_table(table);
}

void UndoLog::on_index_created(UndoLog* log, Reader* reader, const UndoRow&, bool commit) {
  const int32_t table = reader->table_id();
  const uint32_t index = reader->u32();
  if (!commit && !log->damaged_) log->actions_->drop_index(table, index);
}

void UndoLog::on_definition_changed(UndoLog* log, Reader* reader, const UndoRow&, bool commit) {
  const int32_t table = reader->table_id();
  if (!commit && !log->damaged_) log->actions_->unload_table(table);
}
