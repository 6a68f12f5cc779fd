// The row operations of table cursors over stored tables (table_cursor.h).
#include "catalog/table_row_access.h"

#include <cstring>

#include "access/btree_entry.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "txn/undo_log.h"
#include "values/byte_stream.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// A value's stream form in memory: written once, then read back from the start.
class BytesStream final : public ByteStream {
 public:
  // Keeps only a pointer to the caller's vector, so the vector must outlive the stream. Writes
  // append at its end and reads advance pos_ from the start, so the two do not disturb each other.
  explicit BytesStream(std::vector<uint8_t>* bytes) : bytes_(bytes) {}
  int read(void* out, size_t n) override {
    // A read is all or nothing: with 10 bytes held and pos_ at 8, asking for 4 returns 0 and
    // leaves pos_ at 8. Since pos_ never passes the size, the subtraction cannot wrap.
    if (n > bytes_->size() - pos_) return 0;
    std::memcpy(out, bytes_->data() + pos_, n);
    pos_ += n;
    return 1;
  }
  void write(const void* in, size_t n) override {
    const auto* b = static_cast<const uint8_t*>(in);
    bytes_->insert(bytes_->end(), b, b + n);
  }
  void write_counted(const void* in, size_t n) override {
    // The length goes in front of the data as a single byte, so three bytes of data take four in
    // the stream.
    bytes_->push_back(static_cast<uint8_t>(n));
    write(in, n);
  }

 private:
  std::vector<uint8_t>* bytes_;
  size_t pos_ = 0;
};

bool is_null(const ExprNode* n) { return n == nullptr || (n->flags & EXPR_NULL) != 0; }

}  // namespace

ExprNode* tcur_new_node(const RowColumn& column) {
  auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
  if (n == nullptr) return nullptr;
  // Zeroing first gives every field not set below a defined start, so a later clear finds no value
  // to release.
  std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
  n->type.descriptor = column.type;
  n->type.param = column.param;
  n->flags = EXPR_NULL;
  return n;
}

void tcur_clear_node(ExprNode* node) {
  // The NULL flag alone does not prove there is nothing to release: a node may be NULL and still
  // own a value. Only a node that is NULL and owns nothing skips the release.
  if (!(node->flags & EXPR_NULL) || (node->flags & EXPR_OWNS_VALUE)) node->type.descriptor->release_value(node);
  // Replaces the whole flag word, so ownership, EXPR_EVALUATED and EXPR_CHANGED go with the value.
  // The type stays, which lets the node take a new value of the same column.
  node->flags = EXPR_NULL;
}

void tcur_free_node(ExprNode* node) {
  // Null is accepted because the constructor may leave null entries in its node lists and
  // key_equal frees its node even when none was made.
  if (node == nullptr) return;
  tcur_clear_node(node);
  heap_free(node);
}

void tcur_stream_bytes(ExprNode* node, std::vector<uint8_t>* out) {
  // NULL and a value with an empty stream form both append nothing, so callers that compare stream
  // forms must compare is_null first, as matches() and tcur_changed_indexes do.
  if (is_null(node)) return;
  BytesStream s(out);
  node->type.descriptor->write_stream(node, &s);
}

bool tcur_copy_value(ExprNode* to, ExprNode* from) {
  // The target is cleared before the source is read, so the two must be different nodes; a node
  // copied onto itself would end up NULL.
  tcur_clear_node(to);
  if (is_null(from)) {
    // EXPR_EVALUATED tells a NULL that was assigned from a node that was merely cleared.
    to->flags = EXPR_NULL | EXPR_EVALUATED;
    return true;
  }
  std::vector<uint8_t> bytes;
  tcur_stream_bytes(from, &bytes);
  return tcur_set_from_bytes(to, &bytes);
}

bool tcur_set_from_bytes(ExprNode* node, std::vector<uint8_t>* bytes) {
  tcur_clear_node(node);
  BytesStream s(bytes);
  if (!node->type.descriptor->read_stream(node, &s)) {
    tcur_clear_node(node);
    return false;
  }
  // The flags change only after a successful read, so a node never shows as non-NULL on the
  // strength of a failed one.
  node->flags |= EXPR_EVALUATED;
  node->flags &= ~EXPR_NULL;
  return true;
}

void tcur_changed_indexes(const StoredTableRef* table, ExprNode* const* old_values, ExprNode* const* new_values,
                          bool* changed) {
  const uint32_t columns = table->layout->column_count;
  // Per column: 0 not compared yet, 1 same value, 2 another value.
  constexpr uint32_t kSmall = 64;
  // Tables of up to 64 columns use this stack array and need no allocation for the marks; wider
  // ones use the vector.
  uint8_t small[kSmall];
  std::vector<uint8_t> large;
  uint8_t* seen = small;
  if (columns > kSmall) {
    large.assign(columns, 0);
    seen = large.data();
  } else {
    std::memset(small, 0, sizeof small);
  }
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  // Compares a column on first demand and remembers the answer, so a column that is part of
  // several index keys is put into stream form once.
  auto differs = [&](uint32_t column) {
    if (column >= columns) return true;  // not a row column: keep the entry in step regardless
    if (seen[column] == 0) {
      ExprNode* o = old_values[column];
      ExprNode* n = new_values[column];
      // update() starts its new values as a copy of the current node pointers, so an unassigned
      // column has the same node on both sides and is settled here without reading its value.
      bool same = o == n;
      // When just one side is NULL, same stays false. Two NULLs count as equal, and two values are
      // equal when their stream forms match byte for byte.
      if (!same && is_null(o) == is_null(n)) {
        same = is_null(o);
        if (!same) {
          a.clear();
          b.clear();
          tcur_stream_bytes(o, &a);
          tcur_stream_bytes(n, &b);
          same = a == b;
        }
      }
      seen[column] = same ? 1 : 2;
    }
    return seen[column] == 2;
  };
  for (uint32_t i = 0; i < table->index_count; ++i) {
    const BtreeIndex* index = table->indexes[i];
    bool c = false;
    // Stops at the first key column that differs, since one is enough to require a new entry.
    for (uint32_t j = 0; j < index->key_columns && j < BTREE_MAX_KEY_COLUMNS && !c; ++j) {
      // BTREE_ROW_COLUMN_AT_KEY means key column j is row column j; otherwise the index names the
      // row column itself.
      const uint32_t column =
          index->columns[j].row_column == BTREE_ROW_COLUMN_AT_KEY ? j : index->columns[j].row_column;
      c = differs(column);
    }
    changed[i] = c;
  }
}

TableRowAccess::TableRowAccess(StoredTableRef* table, UndoLog* undo, TxnConnection* logged) : table_(table), undo_(undo) {
  const uint32_t n = table->layout->column_count;
  // Each column gets two nodes, one for the row read and one for the value to be written. insert()
  // and update() later swap them instead of copying values.
  current_.assign(n, nullptr);
  assigned_.assign(n, nullptr);
  is_assigned_.assign(n, false);
  for (uint32_t i = 0; i < n; ++i) {
    current_[i] = tcur_new_node(table->layout->columns[i]);
    assigned_[i] = tcur_new_node(table->layout->columns[i]);
    // Construction goes on after a failed allocation and only clears usable_, so callers must
    // check usable() before any other operation.
    if (current_[i] == nullptr || assigned_[i] == nullptr) usable_ = false;
  }
  // The instance is given the addresses of this object's own locks, which is one reason the class
  // cannot be copied.
  stab_init(&inst_, table->storage, table->layout, table->object_number, &lock_, &spare_);
  inst_.indexes = table->indexes;
  inst_.index_count = table->index_count;
  if (logged != nullptr && table->log_table != nullptr) inst_.log = StabLogTarget{logged, table->log_table};
  // Inserts and deletes record their undo entries inside the stored-table operation, right
  // after the log record, so that no checkpoint falls between the two.
  if (undo != nullptr) inst_.undo = StabUndoTarget{undo, table->creator, 0};
}

TableRowAccess::~TableRowAccess() {
  // The probe's bounds were set from nodes that keys_ owns, so it goes before those nodes are
  // freed.
  probe_.reset();
  stab_drop_access_method(&inst_);
  for (ExprNode* n : current_) tcur_free_node(n);
  for (ExprNode* n : assigned_) tcur_free_node(n);
  for (auto& [c, n] : keys_) tcur_free_node(n);
}

bool TableRowAccess::key_equal(uint32_t column, ExprNode* value) {
  if (column >= table_->layout->column_count) {
    err_set(ERR_NOT_SUPPORTED);
    return false;
  }
  ExprNode* n = tcur_new_node(table_->layout->columns[column]);
  // The value is copied into a node of the column's own type through the stream form, so the
  // source must be of that type too.
  if (n == nullptr || !tcur_copy_value(n, value)) {
    tcur_free_node(n);
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  // keys_ owns the node from here on. A second condition on the same column is added beside the
  // first, and a row must then meet both.
  keys_.emplace_back(column, n);
  rewind();
  return true;
}

void TableRowAccess::clear_keys() {
  for (auto& [c, n] : keys_) tcur_free_node(n);
  keys_.clear();
  rewind();
}

void TableRowAccess::rewind() {
  probe_.reset();
  // With started_ false the next fetch calls first instead of next and may choose an index again.
  // Conditions and assigned values are kept.
  started_ = false;
  row_ = BtreeRowId{0, ROW_SLOT_NONE};
}

uint32_t TableRowAccess::read_current() {
  for (ExprNode* n : current_) tcur_clear_node(n);
  if (stab_read_current(&inst_, current_.data()) == STAB_OK) return STAB_OK;
  // A damaged row (error 292 recorded): the cursor is on no row.
  row_ = BtreeRowId{0, ROW_SLOT_NONE};
  // Prefers the number recorded in the task and falls back to a fixed one, so a failed read still
  // gives the caller an error code.
  return err_pending() ? err_current_number() : uint32_t{ERR_TEXT_GENERATION};
}

// Equality of the stored forms: the key images of the log are the stored values themselves.
bool TableRowAccess::matches() {
  for (const auto& [column, want] : keys_) {
    ExprNode* have = current_[column];
    // NULL equals NULL here, unlike in an SQL comparison: a NULL condition selects the rows whose
    // column is NULL. Without conditions every row matches.
    if (is_null(have) != is_null(want)) return false;
    if (is_null(have)) continue;
    have_bytes_.clear();
    want_bytes_.clear();
    tcur_stream_bytes(have, &have_bytes_);
    tcur_stream_bytes(want, &want_bytes_);
    if (have_bytes_ != want_bytes_) return false;
  }
  return true;
}

// An index whose every key column has a non-NULL condition value: its equality probe.
bool TableRowAccess::start_probe() {
  for (uint32_t i = 0; i < table_->index_count; ++i) {
    BtreeIndex* index = table_->indexes[i];
    // A quick rejection: two conditions cannot fill a key of three columns. Passing it proves
    // nothing yet, as several conditions may name the same column.
    if (index->key_columns == 0 || index->key_columns > keys_.size()) continue;
    probe_values_.assign(index->key_columns, nullptr);
    bool usable = true;
    for (uint32_t j = 0; j < index->key_columns && usable; ++j) {
      const uint32_t column =
          index->columns[j].row_column == BTREE_ROW_COLUMN_AT_KEY ? j : index->columns[j].row_column;
      // Puts the condition values into key order. For an index on row columns 2 and 0 with the
      // conditions 0 = 5 and 2 = 7, probe_values_ becomes 7, 5. If a column has two conditions the
      // later one is used, and matches() still checks both.
      for (const auto& [c, value] : keys_) {
        if (c == column && !is_null(value)) probe_values_[j] = value;
      }
      usable = probe_values_[j] != nullptr;
    }
    if (!usable) continue;
    probe_ = std::make_unique<IndexScan>(index);
    // The same values bound the scan on both sides, which narrows it to one key. The first index
    // that fits is taken; no choice is made between several.
    probe_->set_bounds(probe_values_.data(), index->key_columns, false, probe_values_.data(), index->key_columns,
                       false);
    return true;
  }
  return false;
}

uint32_t TableRowAccess::fetch_probed() {
  for (;;) {
    BtreeRowId id;
    const int r = started_ ? probe_->next(&id) : probe_->first(&id);
    started_ = true;
    if (r != ISCAN_ROW) {
      row_ = BtreeRowId{0, ROW_SLOT_NONE};
      probe_.reset();
      if (r == ISCAN_END) return 0;
      // A scan that failed without recording an error still has to yield an error number, as 0
      // would read as the end of the rows.
      if (!err_pending()) err_set(ERR_ROW_NOT_FOUND);
      return err_current_number();
    }
    // An index entry whose row is not found gives 0 here, and the loop moves on to the next entry.
    const uint32_t found = position_at(id);
    if (found > 1) return found;
    // The index may cover only some of the conditions, so all of them are tested again on the row
    // itself.
    if (found == 1 && matches()) return 1;
  }
}

uint32_t TableRowAccess::fetch_next() {
  // The choice between probe and table scan is made only at the start of a pass, so a pass does
  // not change its method midway.
  if (!started_ && probe_ == nullptr && !keys_.empty()) start_probe();
  if (probe_ != nullptr) return fetch_probed();
  for (;;) {
    const uint32_t r = started_ ? stab_next(&inst_) : stab_first(&inst_);
    started_ = true;
    if (r != 1) {
      row_ = BtreeRowId{0, ROW_SLOT_NONE};
      return r;
    }
    // Set before the values are read, because read_current() takes the position back if the row is
    // damaged.
    row_ = inst_.row;
    if (const uint32_t st = read_current(); st != STAB_OK) return st;
    if (matches()) return 1;
  }
}

uint32_t TableRowAccess::position_at(BtreeRowId id) {
  for (ExprNode* n : current_) tcur_clear_node(n);
  bool found = false;
  const uint32_t st = stab_fetch_by_id(&inst_, id, current_.data(), &found);
  if (st != STAB_OK) return st;
  row_ = found ? id : BtreeRowId{0, ROW_SLOT_NONE};
  return found ? 1 : 0;
}

ExprNode* TableRowAccess::new_value(uint32_t column) {
  // Marked before the caller has filled the node, so a node left untouched is written as NULL. The
  // column must be within the layout.
  is_assigned_[column] = true;
  return assigned_[column];
}

bool TableRowAccess::set_value(uint32_t column, ExprNode* source) {
  if (column >= assigned_.size() || !tcur_copy_value(assigned_[column], source)) {
    // The range test comes first in the condition above, so an unknown column never indexes
    // assigned_; the same test here tells the two failures apart.
    err_set(column >= assigned_.size() ? ERR_NOT_SUPPORTED : ERR_OUT_OF_MEMORY);
    return false;
  }
  is_assigned_[column] = true;
  return true;
}

void TableRowAccess::set_null(uint32_t column) {
  tcur_clear_node(assigned_[column]);
  // An assigned NULL is not the same as no assignment: update() writes the first and leaves the
  // column alone for the second.
  assigned_[column]->flags = EXPR_NULL | EXPR_EVALUATED;
  is_assigned_[column] = true;
}

void TableRowAccess::clear_values() {
  for (uint32_t i = 0; i < assigned_.size(); ++i) {
    tcur_clear_node(assigned_[i]);
    is_assigned_[i] = false;
  }
}

// A refused change (unique index, lock) leaves its error in the task for the caller.
uint32_t TableRowAccess::refused(uint32_t status) {
  // An error already recorded is more specific than the status, so it is kept.
  if (!err_pending()) err_set(status);
  return status;
}

uint32_t TableRowAccess::row_error() {
  err_set(ERR_ROW_NOT_FOUND);
  return ERR_ROW_NOT_FOUND;
}

uint32_t TableRowAccess::insert() {
  for (uint32_t i = 0; i < assigned_.size(); ++i) {
    if (!is_assigned_[i]) set_null(i);
  }
  TaskContext* task = thr_current_task();
  sched_defer_gate_waits(task);
  const uint32_t st = stab_insert(&inst_, assigned_.data());
  // Resumed before the status is looked at, so that the deferral ends on success and failure
  // alike.
  sched_resume_gate_waits(task);
  if (st != STAB_OK) {
    clear_values();
    return refused(st);
  }
  row_ = inst_.row;
  // The current values become the inserted row.
  for (uint32_t i = 0; i < assigned_.size(); ++i) std::swap(current_[i], assigned_[i]);
  // After the swap the assigned nodes hold the previous row's values, so this releases those and
  // not the inserted row's.
  clear_values();
  return STAB_OK;
}

uint32_t TableRowAccess::update() {
  if (!on_row()) return row_error();
  const uint32_t n = table_->layout->column_count;
  // Starts as the current row's nodes, and the loop replaces just the assigned ones, so the update
  // gets a full row.
  std::vector<ExprNode*> new_values(current_);
  std::vector<std::vector<uint8_t>> old_bytes;
  std::vector<UndoColumnChange> changes;
  // Room for every column up front keeps the outer vector from reallocating while the entries in
  // changes point into its buffers.
  old_bytes.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!is_assigned_[i]) continue;
    new_values[i] = assigned_[i];
    assigned_[i]->flags |= EXPR_CHANGED;
    old_bytes.emplace_back();
    tcur_stream_bytes(current_[i], &old_bytes.back());
    UndoColumnChange c;
    c.column = static_cast<uint16_t>(i);
    c.old_null = is_null(current_[i]);
    c.old_bytes = c.old_null ? nullptr : old_bytes.back().data();
    c.old_length = static_cast<uint32_t>(old_bytes.back().size());
    // An empty stream form still names its (non-NULL) value.
    static const uint8_t kNone = 0;
    if (!c.old_null && c.old_bytes == nullptr) c.old_bytes = &kNone;
    changes.push_back(c);
  }
  // With nothing assigned there is no change to write, log or record, so the row counts as
  // updated.
  if (changes.empty()) return STAB_OK;
  // The change, its log record and its undo entry run with gate waits deferred, so that no
  // checkpoint falls between the log record and the undo entry.
  TaskContext* task = thr_current_task();
  sched_defer_gate_waits(task);
  // Only the indexes whose key changes have their entries taken out and put back.
  if (index_changed_size_ < table_->index_count) {
    index_changed_ = std::make_unique<bool[]>(table_->index_count);
    index_changed_size_ = table_->index_count;
  }
  bool* changed = index_changed_.get();
  tcur_changed_indexes(table_, current_.data(), new_values.data(), changed);
  const uint32_t st = stab_update_row(&inst_, row_, current_.data(), new_values.data(), changed);
  // Recorded only once the row has changed. The entries still point into old_bytes and kNone, so
  // those must stay alive through this call.
  if (st == STAB_OK && undo_ != nullptr) {
    UndoTable t;
    t.id = table_->id;
    t.temporary = table_->layout->temporary;
    t.creator = table_->creator;
    undo_->record_update(UndoRow{row_.page, row_.slot, table_->id}, t, changes.data(),
                         static_cast<uint32_t>(changes.size()));
  }
  sched_resume_gate_waits(task);
  // Must come before the swap below, or the mark would move into the current row's nodes with the
  // new values.
  for (uint32_t i = 0; i < n; ++i) assigned_[i]->flags &= ~EXPR_CHANGED;
  if (st != STAB_OK) {
    clear_values();
    return refused(st);
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Only assigned columns trade places; the others keep the value already read. clear_values()
    // then releases the old values.
    if (is_assigned_[i]) std::swap(current_[i], assigned_[i]);
  }
  clear_values();
  return STAB_OK;
}

uint32_t TableRowAccess::remove() {
  if (!on_row()) return row_error();
  // Without an undo log nothing could bring the row back, so it is removed outright instead of
  // being marked.
  if (undo_ == nullptr) {
    const uint32_t st = stab_delete_row(&inst_, row_, current_.data());
    if (st != STAB_OK) return refused(st);
    row_ = BtreeRowId{0, ROW_SLOT_NONE};
    return st;
  }
  // The index entries go, the delete is logged and recorded for undo; the row keeps its
  // slot under its deleted mark until the transaction ends.
  TaskContext* task = thr_current_task();
  sched_defer_gate_waits(task);
  const uint32_t st = stab_delete_row_marked(&inst_, row_, current_.data());
  sched_resume_gate_waits(task);
  // A refused delete returns before the position is dropped, so the cursor stays on the row.
  if (st != STAB_OK) return refused(st);
  row_ = BtreeRowId{0, ROW_SLOT_NONE};
  return STAB_OK;
}
