// The row-change log records of stored tables. See row_change_log.h.
#include "txn/row_change_log.h"

#include <cstring>
#include <vector>

#include "access/stored_table.h"
#include "txn/log_records.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/byte_stream.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// The stream forms of a row's values, as the record writers take them. Rows of a few
// hundred bytes stay in the inline buffer; longer ones spill to the heap.
class RowImages final : public ByteStream {
 public:
  RowImages(const RowLayout* layout, ExprNode* const* values, uint16_t changed_flag) {
    const uint32_t n = layout->column_count;
    values_ = n <= kInlineColumns ? inline_values_ : (spill_values_.resize(n), spill_values_.data());
    std::vector<uint32_t> offsets_spill;
    uint32_t inline_offsets[kInlineColumns];
    uint32_t* offsets = n <= kInlineColumns ? inline_offsets : (offsets_spill.resize(n), offsets_spill.data());
    for (uint32_t i = 0; i < n; ++i) {
      ExprNode* v = values[i];
      values_[i] = LogValue{};
      offsets[i] = used_;
      if (v == nullptr || (v->flags & EXPR_NULL) != 0) {
        values_[i].null = true;
      } else {
        v->type.descriptor->write_stream(v, this);
      }
      values_[i].length = used_ - offsets[i];
      if (v != nullptr && (v->flags & EXPR_CHANGED) != 0) values_[i].flags = changed_flag;
    }
    // The bytes stay where they are from here on.
    const uint8_t* base = bytes();
    for (uint32_t i = 0; i < n; ++i)
      if (!values_[i].null) values_[i].bytes = base + offsets[i];
  }
  RowImages(const RowImages&) = delete;
  RowImages& operator=(const RowImages&) = delete;

  const LogValue* values() const { return values_; }

  int read(void*, size_t) override { return 0; }
  void write(const void* in, size_t n) override {
    if (spill_.empty() && used_ + n <= sizeof inline_bytes_) {
      std::memcpy(inline_bytes_ + used_, in, n);
    } else {
      if (spill_.empty()) spill_.assign(inline_bytes_, inline_bytes_ + used_);
      const auto* b = static_cast<const uint8_t*>(in);
      spill_.insert(spill_.end(), b, b + n);
    }
    used_ += static_cast<uint32_t>(n);
  }
  void write_counted(const void* in, size_t n) override {
    const uint8_t length = static_cast<uint8_t>(n);
    write(&length, 1);
    write(in, n);
  }

 private:
  static constexpr uint32_t kInlineColumns = 32;
  const uint8_t* bytes() const { return spill_.empty() ? inline_bytes_ : spill_.data(); }

  uint8_t inline_bytes_[1024];
  std::vector<uint8_t> spill_;
  uint32_t used_ = 0;
  LogValue inline_values_[kInlineColumns];
  std::vector<LogValue> spill_values_;
  LogValue* values_;
};

// The open log of the target's database, or none.
LogWriter* log_of(const StabLogTarget& target) {
  TxnConnection* c = target.connection;
  if (c == nullptr || c->log == nullptr || c->database == nullptr || target.table == nullptr) return nullptr;
  TxnDatabase* db = c->database;
  if ((db->start_flags & DB_START_TRANSACTION_LOG) == 0 || db->log == nullptr || !db->log->is_open()) return nullptr;
  return db->log;
}

// A temporary table's rows are never logged: its change (which has its undo record) is only
// counted, and no image of it is made.
bool temporary(const StabLogTarget& target) {
  return target.table != nullptr && (target.table->storage_kind == 3 || target.table->storage_kind == 4);
}

uint64_t count_unlogged(LogWriter* w, const StabLogTarget& target) {
  log_count_unlogged_change(w, target.connection->log, target.table);
  return 0;
}

using RecordWrite = void (*)(LogWriter*, LogConnection*, const LogRowChange*, LogPosition*);

// Writes one row-change record of the target's table with the given images (either may be
// absent); answers where the record ends.
uint64_t write_row_change(LogWriter* w, const StabLogTarget& target, RecordWrite write, const LogValue* old_values,
                          const LogValue* new_values) {
  LogRowChange ch;
  ch.table = target.table;
  ch.old_values = old_values;
  ch.new_values = new_values;
  LogPosition end = 0;
  write(w, target.connection->log, &ch, &end);
  return end;
}

class TxnRowChangeLog final : public StabLogServices {
 public:
  uint64_t log_insert(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* values) override {
    LogWriter* w = log_of(target);
    if (w == nullptr) return 0;
    if (temporary(target)) return count_unlogged(w, target);
    RowImages row(layout, values, 0);
    return write_row_change(w, target, log_write_insert, nullptr, row.values());
  }
  uint64_t log_update(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* old_values,
                      ExprNode* const* new_values) override {
    LogWriter* w = log_of(target);
    if (w == nullptr) return 0;
    if (temporary(target)) {
      // As its undo record: only an update that changed a column counts.
      for (uint32_t i = 0; i < layout->column_count; ++i) {
        if (new_values[i] != nullptr && (new_values[i]->flags & EXPR_CHANGED) != 0) return count_unlogged(w, target);
      }
      return 0;
    }
    RowImages old_row(layout, old_values, 0);
    RowImages new_row(layout, new_values, LOG_VALUE_CHANGED);
    return write_row_change(w, target, log_write_update, old_row.values(), new_row.values());
  }
  uint64_t log_row_touch(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* old_values,
                         ExprNode* const* new_values) override {
    LogWriter* w = log_of(target);
    if (w == nullptr || temporary(target)) return 0;
    RowImages old_row(layout, old_values, 0);
    RowImages new_row(layout, new_values, LOG_VALUE_CHANGED);
    LogRowChange ch;
    ch.table = target.table;
    ch.old_values = old_row.values();
    ch.new_values = new_row.values();
    log_write_row_reference(w, target.connection->log, &ch);
    return 0;
  }
  uint64_t log_delete(const StabLogTarget& target, const RowLayout* layout, ExprNode* const* old_values) override {
    LogWriter* w = log_of(target);
    if (w == nullptr) return 0;
    if (temporary(target)) return count_unlogged(w, target);
    RowImages old_row(layout, old_values, 0);
    return write_row_change(w, target, log_write_delete, old_row.values(), nullptr);
  }
};

TxnRowChangeLog g_row_change_log;

// The undo entries of inserts and marked deletes in the connection's undo log: the row and
// its table.
class TxnRowChangeUndo final : public StabUndoServices {
 public:
  void record_insert(const StabUndoTarget& target, const RowLayout* layout, BtreeRowId row) override {
    const UndoTable t = table_of(target, layout);
    target.undo->record_insert(UndoRow{row.page, row.slot, t.id}, t);
  }
  void record_delete(const StabUndoTarget& target, const RowLayout* layout, BtreeRowId row) override {
    const UndoTable t = table_of(target, layout);
    target.undo->record_delete(UndoRow{row.page, row.slot, t.id}, t);
  }

 private:
  static UndoTable table_of(const StabUndoTarget& target, const RowLayout* layout) {
    UndoTable t;
    t.id = static_cast<int32_t>(layout->table_id);
    t.temporary = layout->temporary;
    t.creator = target.creator;
    t.flags = target.flags;
    return t;
  }
};

TxnRowChangeUndo g_row_change_undo;

}  // namespace

StabUndoServices* txn_row_change_undo_services() { return &g_row_change_undo; }

void txn_install_row_change_log() {
  stab_set_log_services(&g_row_change_log);
  stab_set_undo_services(&g_row_change_undo);
}
