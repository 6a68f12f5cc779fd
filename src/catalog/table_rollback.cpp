// Rollback actions and replay services over stored tables (table_rollback.h).
#include "catalog/table_rollback.h"

#include <memory>
#include <vector>

#include "access/btree_entry.h"
#include "access/row_page.h"
#include "access/table_storage.h"
#include "catalog/catalog_store.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/java_class_registry.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "txn/distributed_transactions.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// The nodes of one row of a table, freed with the holder.
class RowNodes {
 public:
  explicit RowNodes(const RowLayout* layout) : nodes_(layout->column_count, nullptr) {
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      nodes_[i] = tcur_new_node(layout->columns[i]);
      if (nodes_[i] == nullptr) fatal_internal_error(CHECK_TCUR_UNDO_ROW, "no memory for a row being rolled back");
    }
  }
  ~RowNodes() {
    for (ExprNode* n : nodes_) tcur_free_node(n);
  }
  RowNodes(const RowNodes&) = delete;
  RowNodes& operator=(const RowNodes&) = delete;
  ExprNode* const* data() const { return nodes_.data(); }
  ExprNode* operator[](size_t i) const { return nodes_[i]; }

 private:
  std::vector<ExprNode*> nodes_;
};

RowLocator locator_of(const UndoRow& row) {
  RowLocator l;
  l.page = row.page;
  l.slot = row.slot;
  return l;
}

}  // namespace

// ---- rollback ----

namespace {

// What a failed step does: with `refuse` (recovery) the caller is told (false), else the
// server stops on the internal check.
bool failed(bool refuse, uint32_t check, const char* what) {
  if (!refuse) fatal_internal_error(check, what);
  return false;
}

// A live rollback's step that met damage of the table's database (a row an index
// comparison reads, an index or row page: 292 reported, the database marked damaged)
// leaves that row or entry as it is and the walk goes on with the other records: the
// table check reports the damage, and a damaged user table does not stop the server.
// Recovery (`refuse`) refuses the record instead. Anything else is an internal check.
bool step_failed(bool refuse, const StoredTableRef* t, uint32_t check, const char* what) {
  if (!refuse) {
    if (t->storage->db != nullptr && stab_damage_reported(t->storage->db->cache_number)) return true;
    for (uint32_t i = 0; i < t->index_count; ++i) {
      if (stab_damage_reported(t->indexes[i]->database)) return true;
    }
  }
  return failed(refuse, check, what);
}

bool undelete_in(StoredTableRef* t, const UndoRow& row, bool refuse = false) {
  RowLocator l = locator_of(row);
  RowNodes values(t->layout);
  // Without its values the row's keys are unknown: it stays deleted.
  if (rowpg_read_row(&l, t->storage, t->layout, values.data()) != 0)
    return step_failed(refuse, t, CHECK_TCUR_UNDO_INDEX, "deleted row cannot be read");
  rowpg_unmark(&l, t->storage);
  const BtreeRowId id{row.page, row.slot};
  for (uint32_t i = 0; i < t->index_count; ++i) {
    if (btree_insert_row_key(t->indexes[i], values.data(), t->layout->column_count, id) != STAB_OK &&
        !step_failed(refuse, t, CHECK_TCUR_UNDO_INDEX, "index entry of a deleted row cannot be put back"))
      return false;
  }
  return true;
}

bool remove_inserted_in(StoredTableRef* t, const UndoRow& row, bool refuse = false) {
  RowLocator l = locator_of(row);
  RowNodes values(t->layout);
  const BtreeRowId id{row.page, row.slot};
  if (rowpg_read_row(&l, t->storage, t->layout, values.data()) != 0) {
    // Without its values the row's entries cannot be found: the row stays, delete-marked,
    // so that they name no freed slot.
    if (!step_failed(refuse, t, CHECK_TCUR_UNDO_INDEX, "inserted row cannot be read")) return false;
    rowpg_mark_deleted(&l, t->storage);
    return true;
  }
  bool kept = false;
  for (uint32_t i = 0; i < t->index_count; ++i) {
    if (btree_delete_row_key(t->indexes[i], values.data(), t->layout->column_count, id, nullptr) == STAB_OK) continue;
    if (!step_failed(refuse, t, CHECK_TCUR_UNDO_INDEX, "index entry of an inserted row cannot be removed"))
      return false;
    kept = true;
  }
  rowpg_mark_deleted(&l, t->storage);
  // An entry that could not leave still names the row: it stays, delete-marked.
  if (!kept) rowpg_delete_row(&l, t->storage, t->layout);
  return true;
}

void purge_deleted_in(StoredTableRef* t, const UndoRow& row) {
  RowLocator l = locator_of(row);
  rowpg_delete_row(&l, t->storage, t->layout);
}

// `check_row` (recovery, with `refuse`): the row is checked only once the entries are read,
// so that a commit walk, which reads and drops them, never looks at the row.
bool update_entries_in(StoredTableRef* t, const UndoRow& row, ByteStream* entries, bool restore, bool refuse = false,
                       TableUndoActions* check_row = nullptr) {
  const RowLayout* layout = t->layout;
  RowNodes old_values(layout);   // what the row holds now
  RowNodes restored(layout);     // the values to put back, EXPR_CHANGED
  std::vector<ExprNode*> back(old_values.data(), old_values.data() + layout->column_count);
  for (;;) {
    uint8_t d[2];
    if (!entries->read(d, 2)) return failed(refuse, CHECK_UNDO_OLD_VALUE_MISSING, "undo entry cut");
    const uint16_t desc = log_get16(d);
    const uint16_t column = desc & LOG_ENTRY_COLUMN_MASK;
    if (column >= layout->column_count)
      return failed(refuse, CHECK_UNDO_OLD_VALUE_MISSING, "undo entry column out of range");
    ExprNode* n = restored[column];
    tcur_clear_node(n);
    if (desc & LOG_ENTRY_NULL) {
      n->flags = EXPR_NULL | EXPR_EVALUATED;
    } else {
      if (!n->type.descriptor->read_stream(n, entries))
        return failed(refuse, CHECK_UNDO_OLD_VALUE_MISSING, "undo old value cut");
      n->flags = (n->flags | EXPR_EVALUATED) & ~EXPR_NULL;
    }
    n->flags |= EXPR_CHANGED;
    back[column] = n;
    if (desc & LOG_ENTRY_LAST) break;
  }
  if (!restore) return true;
  if (check_row != nullptr && !check_row->row_holds_for_update(t, row)) return false;
  RowLocator l = locator_of(row);
  if (rowpg_read_row(&l, t->storage, layout, old_values.data()) != 0)
    return step_failed(refuse, t, CHECK_TCUR_UNDO_INDEX, "updated row cannot be read");
  StabInstance inst;
  RowLock lock{};
  RowLock spare{};
  stab_init(&inst, t->storage, layout, t->object_number, &lock, &spare);
  inst.indexes = t->indexes;
  inst.index_count = t->index_count;
  // Only the indexes whose key the put-back changes have their entries changed.
  std::unique_ptr<bool[]> changed = std::make_unique<bool[]>(t->index_count + 1);
  tcur_changed_indexes(t, old_values.data(), back.data(), changed.get());
  const bool put_back =
      stab_update_row(&inst, BtreeRowId{row.page, row.slot}, old_values.data(), back.data(), changed.get()) == STAB_OK;
  stab_drop_access_method(&inst);
  if (!put_back) {
    // stab_update_row answers damage it met with the change, or its own put-back, undone
    // as far as it could be.
    return step_failed(refuse, t, CHECK_TCUR_UNDO_INDEX,
                       "old values of an updated row cannot be put back");
  }
  return true;
}

}  // namespace

bool TableUndoActions::refuse(uint32_t check, const char* what) {
  if (!refuse_) fatal_internal_error(check, what);
  damaged_ = true;
  return false;
}

StoredTableRef* TableUndoActions::table_of(const UndoRow& row) {
  if (damaged_) return nullptr;
  StoredTableRef* t = tables_->find(row.table);
  if (t == nullptr) refuse(CHECK_UNDO_TABLE_MISSING, "table of an undo record missing");
  return t;
}

bool TableUndoActions::row_holds(StoredTableRef* t, const UndoRow& row, bool deleted) {
  if (!refuse_) return true;
  RowLocator l = locator_of(row);
  // A row number out of its page, a page of another table, pieces or values that do not
  // hold: refused before any of the row is read for its keys.
  if (row.slot == ROW_SLOT_NONE || rowpg_check_row(&l, t->storage, t->layout) != 0)
    return refuse(CHECK_UNDO_TABLE_MISSING, "row of an undo record damaged");
  rowpg_fix_read(&l, t->storage->db);
  const uint16_t word = piece_word(l.piece);
  rowpg_unfix(&l);
  if ((word & PIECE_CONTINUATION) != 0 || ((word & PIECE_DELETED) != 0) != deleted)
    return refuse(CHECK_UNDO_TABLE_MISSING, "row of an undo record in another state");
  return true;
}

bool TableUndoActions::row_holds_for_update(StoredTableRef* t, const UndoRow& row) {
  return row_holds(t, row, false);
}

void TableUndoActions::undelete_row(const UndoRow& row) {
  StoredTableRef* t = table_of(row);
  if (t == nullptr || !row_holds(t, row, true)) return;
  if (!undelete_in(t, row, refuse_)) damaged_ = true;
}

void TableUndoActions::remove_inserted_row(const UndoRow& row) {
  StoredTableRef* t = table_of(row);
  if (t == nullptr || !row_holds(t, row, false)) return;
  if (!remove_inserted_in(t, row, refuse_)) damaged_ = true;
}

void TableUndoActions::purge_deleted_row(const UndoRow& row) {
  StoredTableRef* t = table_of(row);
  if (t == nullptr || !row_holds(t, row, true)) return;
  purge_deleted_in(t, row);
}

void TableUndoActions::update_entries(const UndoRow& row, ByteStream* entries, bool restore) {
  StoredTableRef* t = table_of(row);
  if (t == nullptr) return;
  if (!update_entries_in(t, row, entries, restore, refuse_, refuse_ ? this : nullptr)) damaged_ = true;
}

// ---- a connection's undo actions ----

ConnectionUndoActions::~ConnectionUndoActions() {
  for (auto& b : bound_) b->table->release();
}

StoredTableRef* ConnectionUndoActions::temporary_table(int32_t id) {
  for (const auto& b : bound_) {
    if (b->binding.ref.id == id) return &b->binding.ref;
  }
  TableDef* t = cat_find_temp_table(temps_, static_cast<uint32_t>(id));
  if (t == nullptr) return nullptr;
  auto b = std::make_unique<Bound>();
  // The walk runs on the connection's task, which drops none of its tables meanwhile; the
  // reference is held all the same until the walk ends.
  t->add_ref();
  b->table = t;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  const bool bound = cat_bind_stored_table(t, &b->binding);
  err_restore_state(&saved);
  err_free_saved(&saved);
  if (!bound) {
    // A definition without storage or columns holds no rows to take back.
    t->release();
    return nullptr;
  }
  bound_.push_back(std::move(b));
  return &bound_.back()->binding.ref;
}

bool ConnectionUndoActions::temporary_table_exists(int32_t table) { return temporary_table(table) != nullptr; }

StoredTableRef* ConnectionUndoActions::temporary_of(const UndoRow& row) {
  StoredTableRef* t = temporary_table(row.table);
  if (t == nullptr) fatal_internal_error(CHECK_UNDO_TABLE_MISSING, "temporary table of an undo record missing");
  return t;
}

bool ConnectionUndoActions::emptied_at_commit(const UndoRow& row) const {
  for (const auto& b : bound_) {
    if (b->binding.ref.id == row.table) return b->table->has_flag(TDEF_TEMP_LAST_PAGE_ONE);
  }
  return false;
}

void ConnectionUndoActions::undelete_row(const UndoRow& row) {
  if (!row.temporary) return database_->undelete_row(row);
  undelete_in(temporary_of(row), row);
}

void ConnectionUndoActions::remove_inserted_row(const UndoRow& row) {
  if (!row.temporary) return database_->remove_inserted_row(row);
  remove_inserted_in(temporary_of(row), row);
}

void ConnectionUndoActions::update_entries(const UndoRow& row, ByteStream* entries, bool restore) {
  if (!row.temporary) return database_->update_entries(row, entries, restore);
  update_entries_in(temporary_of(row), row, entries, restore);
}

void ConnectionUndoActions::settle_row(const UndoRow& row) {
  if (!row.temporary) database_->settle_row(row);
}

void ConnectionUndoActions::purge_deleted_row(const UndoRow& row) {
  if (!row.temporary) return database_->purge_deleted_row(row);
  // The commit emptied a table whose rows go at commit before it settled the records: its
  // pages hold none of them any more.
  StoredTableRef* t = temporary_of(row);
  if (emptied_at_commit(row)) return;
  purge_deleted_in(t, row);
}

void ConnectionUndoActions::walk_ended() {
  for (auto& b : bound_) b->table->release();
  bound_.clear();
  database_->walk_ended();
}

void TableUndoActions::restore_database_value(uint32_t value) {
  if (txn_db_ == nullptr) {
    service_unavailable("undo_restore_database_value");
    return;
  }
  txn_restore_database_value(txn_db_, value);
}

bool TableUndoActions::gives_pages_back() const {
  // Only a database with its run-time state has its pages in the file's store.
  return db_ != nullptr && db_page_releases(db_) != nullptr;
}

void TableUndoActions::drop_table(int32_t table) {
  if (db_ == nullptr) {
    service_unavailable("undo_drop_table");
    return;
  }
  // The table's storage goes back when this rollback's walk ends (its table row, still
  // there now, is taken back by an older record); its binding leaves the directory, so
  // that nothing reaches those pages through it again.
  const uint32_t id = static_cast<uint32_t>(table);
  if (DbDictionary* d = db_dictionary(db_); d != nullptr && gives_pages_back()) {
    if (TableDef* t = cat_find_loaded_table(&d->tables, id)) {
      (void)releases_.add_created_table(t);
      t->release();
    }
  }
  cat_drop_table_by_id(db_, id);
  db_table_creation_undone(db_, id);
}

void TableUndoActions::drop_index(int32_t table, uint32_t index) {
  if (db_ == nullptr) {
    service_unavailable("undo_drop_index");
    return;
  }
  cat_forget_index_def(db_, static_cast<uint32_t>(table), index, gives_pages_back() ? &releases_ : nullptr);
  if (StoredTableRef* t = tables_->find(table); t != nullptr && t->index_count > 0) {
    const BtreeIndex* last = t->indexes[t->index_count - 1];
    if (last != nullptr && last->index_id == index) --t->index_count;
  }
}

void TableUndoActions::unload_table(int32_t table) {
  if (db_ == nullptr) {
    service_unavailable("undo_unload_table");
    return;
  }
  // The registry of types and Java classes follows its restored rows; the table's own
  // definition never changed.
  if (table == JCLS_ROWS_MARKER_TABLE) {
    jcls_registry_reload(db_);
    return;
  }
  cat_unload_table_by_id(db_, static_cast<uint32_t>(table));
  // A bound table follows its restored rows (its columns, pages and indexes as they were).
  db_table_definition_changed(db_, static_cast<uint32_t>(table));
}

// ---- replay ----

TableReplayServices::Conn::Conn(uint16_t number, TxnDatabase* db, UndoPageProvider* pages, UndoActions* actions,
                                bool wide)
    : undo(pages, actions, number, wide, true) {
  // The chains recovery takes over were read from the file: a damaged record refuses the
  // recovery instead of stopping the server.
  undo.set_refuse_damage(true);
  log.number = number;
  txn.database = db;
  txn.log = &log;
  txn.undo = &undo;
  undo.set_connection(&txn);
}

TableReplayServices::TableReplayServices(TxnDatabase* db, UndoPageProvider* pages, const StoredTableDirectory* tables,
                                         bool wide_ids)
    : db_(db), pages_(pages), tables_(tables), wide_ids_(wide_ids), actions_(tables) {
  actions_.set_database(nullptr, db);
  actions_.set_refuse_damage(true);
}

TableReplayServices::~TableReplayServices() {
  end_all_connections();
  abandon_connections();  // prepared ones nobody resolved: their memory only
}

TxnConnection* TableReplayServices::connection(uint16_t number) {
  auto& c = conns_[number];
  if (!c) c = std::make_unique<Conn>(number, db_, pages_, &actions_, wide_ids_);
  return &c->txn;
}

void TableReplayServices::attach_undo_chain(const UndoChain& chain, uint32_t pages) {
  TxnConnection* c = connection(chain.owner);
  c->undo->attach_chain(chain.oldest, chain.newest, pages);
  c->log->txn_flags |= TXN_FLAG_BEGIN_WRITTEN;
}

void TableReplayServices::end_connection(TxnConnection* c) {
  txn_rollback_work(c);
  dtc_free_recovery(c);
  conns_.erase(c->log->number);
}

void TableReplayServices::abandon_connections() {
  for (auto& [n, c] : conns_) dtc_free_recovery(&c->txn);
  conns_.clear();
}

bool TableReplayServices::undo_damaged() const {
  if (actions_.damaged()) return true;
  for (const auto& [n, c] : conns_)
    if (c->undo.damaged()) return true;
  return false;
}

void TableReplayServices::end_all_connections() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (undo_damaged()) return;
    TxnConnection* c = &it->second->txn;
    if (c->dtc_replay_state == TXN_DTC_PREPARED) {
      ++it;  // in doubt until the coordinator answers
      continue;
    }
    txn_rollback_work(c);
    if (it->second->undo.damaged()) return;  // kept: abandoned by the caller
    dtc_free_recovery(c);
    it = conns_.erase(it);
  }
}

std::vector<TxnConnection*> TableReplayServices::connections() {
  std::vector<TxnConnection*> out;
  out.reserve(conns_.size());
  for (auto& [n, c] : conns_) out.push_back(&c->txn);
  return out;
}

namespace {

// Reads one value of a column from the record body; false when the body ended.
bool read_value(ByteStream* in, ExprNode* node) {
  tcur_clear_node(node);
  if (!node->type.descriptor->read_stream(node, in)) {
    tcur_clear_node(node);
    return false;
  }
  node->flags = (node->flags | EXPR_EVALUATED) & ~EXPR_NULL;
  return true;
}

// A row image: the null bitmap of the nullable columns (most significant bit first, set =
// present), then the present values in column order.
bool read_row_image(ByteStream* in, const RowLayout* layout, const RowNodes& values) {
  std::vector<uint8_t> bits((layout->nullable_count + 7) / 8);
  if (!bits.empty() && !in->read(bits.data(), bits.size())) return false;
  uint32_t nullable = 0;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    bool present = true;
    if (layout->columns[i].nullable) {
      present = (bits[nullable / 8] & (0x80u >> (nullable % 8))) != 0;
      ++nullable;
    }
    if (!present) {
      tcur_clear_node(values[i]);
      values[i]->flags = EXPR_NULL | EXPR_EVALUATED;
    } else if (!read_value(in, values[i])) {
      return false;
    }
  }
  return true;
}

// A cursor operation's answer as replay takes it: a failure is always left in the task's
// error state, so that replay stops on it rather than going on past a change not made.
ReplayApply applied(uint32_t status) {
  if (status == STAB_OK) return ReplayApply::APPLIED;
  if (!err_pending()) err_set(status);
  return ReplayApply::FAILED;
}

}  // namespace

namespace {

// Row images are read by the table's layout; the definition the replayed log gave the table
// must describe the same image (columns and which of them own a null bit), else the bytes
// would be read as other values.
bool image_agrees(const ReplayTable* shape, const RowLayout* layout) {
  if (shape == nullptr) return true;
  if (shape->columns.size() != layout->column_count) return false;
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    if (((shape->columns[i].attributes & LOG_COLUMN_NULLABLE) != 0) != layout->columns[i].nullable) return false;
  }
  return true;
}

}  // namespace

ReplayApply TableReplayServices::apply_row(TxnConnection* tc, const ReplayRowChange& change) {
  StoredTableRef* t = tables_->find(change.table);
  if (t == nullptr) {
    err_set(ERR_NOT_SUPPORTED);
    return ReplayApply::FAILED;
  }
  // A log whose definition of the table disagrees with the table is a bad log for it.
  if (!image_agrees(change.shape, t->layout)) return ReplayApply::NOT_FOUND;
  auto it = conns_.find(tc->log->number);
  if (it == conns_.end()) {
    err_set(ERR_NOT_SUPPORTED);
    return ReplayApply::FAILED;
  }
  const RowLayout* layout = t->layout;
  ByteStream* in = change.body;
  TableRowAccess cursor(t, &it->second->undo);
  if (!cursor.usable()) {
    err_set(ERR_OUT_OF_MEMORY);
    return ReplayApply::FAILED;
  }
  RowNodes values(layout);
  if (change.kind == LOGREC_INSERT) {
    if (!read_row_image(in, layout, values)) return ReplayApply::CUT;
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      if (!cursor.set_value(i, values[i])) return ReplayApply::FAILED;
    }
    return applied(cursor.insert());
  }
  // The key image names the row: the row key's values, or the whole row.
  std::vector<uint32_t> key;
  if (change.shape != nullptr && !change.shape->key.empty()) {
    for (int32_t k : change.shape->key) key.push_back(static_cast<uint32_t>(k));
  } else {
    key.assign(t->key_columns, t->key_columns + t->key_count);
  }
  const bool whole_row = key.empty() || change.kind == LOGREC_UPDATE_BY_ROW;
  if (whole_row) {
    if (!read_row_image(in, layout, values)) return ReplayApply::CUT;
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      if (!cursor.key_equal(i, values[i])) return ReplayApply::FAILED;
    }
  } else {
    for (uint32_t k : key) {
      if (k >= layout->column_count) return ReplayApply::NOT_FOUND;
      if (!read_value(in, values[k])) return ReplayApply::CUT;
      if (!cursor.key_equal(k, values[k])) return ReplayApply::FAILED;
    }
  }
  const bool has_entries = change.kind == LOGREC_UPDATE || change.kind == LOGREC_UPDATE_FLAGGED ||
                           change.kind == LOGREC_UPDATE_BY_ROW || change.kind == LOGREC_UPDATE_ALL;
  if (has_entries) {
    for (;;) {
      uint8_t d[2];
      if (!in->read(d, 2)) return ReplayApply::CUT;
      const uint16_t desc = log_get16(d);
      const uint16_t column = desc & LOG_ENTRY_COLUMN_MASK;
      if (column >= layout->column_count) return ReplayApply::NOT_FOUND;
      ExprNode* n = cursor.new_value(column);
      tcur_clear_node(n);
      if (desc & LOG_ENTRY_NULL) {
        n->flags = EXPR_NULL | EXPR_EVALUATED;
      } else if (!read_value(in, n)) {
        return ReplayApply::CUT;
      }
      if (desc & LOG_ENTRY_LAST) break;
    }
  }
  if (change.kind == LOGREC_UPDATE_ALL) return ReplayApply::APPLIED;  // applied to nothing
  const uint32_t found = cursor.fetch_next();
  if (found > 1) return applied(found);
  if (found == 0) return ReplayApply::NOT_FOUND;
  switch (change.kind) {
    case LOGREC_ROW_REFERENCE:
      return ReplayApply::APPLIED;
    case LOGREC_DELETE:
      return applied(cursor.remove());
    default:
      return applied(cursor.update());
  }
}
