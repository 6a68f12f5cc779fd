// Work tables and keyed work tables. See work_table.h.
#include "exec/work_table.h"

#include <cstring>
#include <new>
#include <vector>

#include "access/index_layout.h"
#include "access/index_scan.h"
#include "access/index_storage.h"
#include "access/stored_table.h"
#include "access/table_storage_ops.h"
#include "catalog/catalog_store.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/temp_table_defs.h"
#include "exec/plan_support.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/service_unavailable.h"
#include "txn/lock_manager.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

namespace {

// The instances of work tables: over the table's storage and layout, at isolation 0, with
// no connection to log for and no undo log (the temporary file is never logged).
class WorkTableInstances final : public TableInstanceFactory {
 public:
  // Work tables have no id to be found by: their instances come from wt_new_instance.
  TableInstance* create_instance(TableDef*, void*) override {
    service_unavailable("table instance of a work table by its definition");
    return nullptr;
  }
  // The binding must exist already: wt_new_instance calls layout_of first, which makes it.
  TableInstance* make(WorkTable* wt) {
    auto* inst = new (std::nothrow) TableInstance();
    if (inst == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    // The instance is given the address of the layout held inside wt->binding. That is why
    // kwt_free ends the instance before wt_destroy deletes the binding.
    tinst_open(inst, wt->definition->storage, &wt->binding->layout, nullptr, 0, 0, 0, 0);
    tinst_set_undo(inst, nullptr);
    inst->factory = this;
    return inst;
  }
  void instance_gone(TableInstance* inst) override {
    tinst_close(inst);
    delete inst;
  }
};
// One factory serves every work table: the class adds no fields of its own, and make gets its
// table as an argument.
WorkTableInstances g_instances;

// The entries of a vector as one array in column order: flat vectors as they are, chunked
// ones copied into `copy`.
ExprNode* const* entries_of(NodeVector* v, std::vector<ExprNode*>* copy) {
  if (v->flat != 0) return reinterpret_cast<ExprNode* const*>(v->slots);
  // Only the pointers are copied, not the nodes. The array returned lives in `v` or in `copy`, so
  // a caller keeps both alive and unresized while it uses the result.
  copy->resize(v->count);
  for (uint32_t i = 0; i < v->count; ++i) (*copy)[i] = *expr_vector_at(v, i);
  return copy->data();
}

BtreeRowId row_id_of(const RowLocator& l) { return BtreeRowId{l.page, l.slot}; }

// The row layout of the definition once its columns are fixed; null with the error
// recorded when it cannot be made.
const RowLayout* layout_of(WorkTable* wt) {
  // The first successful call fixes the columns: wt_add_columns refuses once a binding exists, so
  // the layout cannot fall behind the definition.
  if (wt->binding != nullptr) return &wt->binding->layout;
  if (wt->definition == nullptr) return nullptr;
  auto* b = new (std::nothrow) StoredTableBinding();
  if (b == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (!cat_bind_stored_table(wt->definition, b)) {
    delete b;
    return nullptr;
  }
  // Pages in the temporary file; no log description is used (instances name no log).
  b->layout.temporary = true;
  b->layout.user_table = false;
  // Published only when complete. A failed bind leaves wt->binding null, so a later call starts
  // over instead of finding half a layout.
  wt->binding = b;
  return &b->layout;
}

// Removes the entries of the first `made` indexes of a row again (a refused change).
void remove_entries(WorkTable* wt, ExprNode* const* values, uint32_t n, BtreeRowId row, uint32_t made) {
  // `made` is a position in the definition's list, counted as wt_insert_row counts it, with
  // indexes that have no storage included. If the third index refuses a row, made is 2: the first
  // two lose their entry and the third is not touched. Results are ignored because the caller
  // already has a failure to report.
  uint32_t i = 0;
  for (IndexDef* x = wt->definition->indexes; x != nullptr && i < made; x = x->next, ++i) {
    if (x->storage != nullptr) (void)x->storage->remove(values, n, row);
  }
}

// Whether the key of index `x` differs between two rows (NULL-ness or stored form).
bool key_changed(const IndexDef* x, ExprNode* const* old_values, ExprNode* const* new_values,
                 std::vector<uint8_t>* a, std::vector<uint8_t>* b) {
  for (uint32_t k = 0; k < x->key_count; ++k) {
    // The column's position, not the key ordinal k, selects the value: both arrays hold whole rows
    // in column order.
    const uint32_t at = x->keys[k].column->position;
    ExprNode* o = old_values[at];
    ExprNode* v = new_values[at];
    const bool on = o == nullptr || (o->flags & EXPR_NULL) != 0;
    const bool vn = v == nullptr || (v->flags & EXPR_NULL) != 0;
    if (on != vn) return true;
    if (on) continue;
    // The caller lends the two buffers and they are reused for each key column, so they are
    // emptied before every pair.
    a->clear();
    b->clear();
    tcur_stream_bytes(o, a);
    tcur_stream_bytes(v, b);
    if (*a != *b) return true;
  }
  return false;
}

}  // namespace

// ---- The work table ---------------------------------------------------------------------------

void wt_create(WorkTable* wt, void* owner, StatementContext* statement) {
  *wt = WorkTable{};
  wt->owner = owner;
  wt->statement = statement;
  wt->definition = cat_new_temp_table_def(nullptr, TDEF_WORK_TABLE);
  // The record starts with index_count 0, so the definition's index list is emptied to agree with
  // it.
  if (wt->definition != nullptr) cat_table_free_indexes(wt->definition);
}

bool wt_add_columns(WorkTable* wt, NodeVector* expressions) {
  TableDef* t = wt->definition;
  // A binding means the layout has been built from the present columns; a column added after that
  // would be absent from it.
  if (t == nullptr || wt->binding != nullptr || expressions == nullptr) return false;
  for (uint32_t i = 0; i < expressions->count; ++i) {
    ExprNode* e = *expr_vector_at(expressions, i);
    if (e == nullptr) return false;
    auto* c = new (std::nothrow) WorkTableColumn();
    if (c == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    colstats_init(&c->stats);
    c->table = t;
    const bool nullable = plan_expr_nullable(e);
    // Only the pointer is kept. wt_column_nodes reads the expression through it later, so the
    // expression has to live at least until then.
    c->source = e;
    c->type = e->type;
    c->flags = COL_BUILT | COL_SYNTHETIC | (nullable ? COL_NULLABLE : 0u);
    // Number and position both take the count before it is raised, so ordinals are dense and start
    // at 0: three expressions on an empty definition become columns 0, 1 and 2. Columns added
    // before a failure stay linked and counted.
    c->column_number = t->column_count;
    c->position = t->column_count;
    cat_table_link_column(t, c);
    ++t->column_count;
    if (nullable) cat_table_add_nullable(t);
  }
  return true;
}

TableInstance* wt_new_instance(WorkTable* wt, StatementContext* statement) {
  if (layout_of(wt) == nullptr) return nullptr;
  TableInstance* inst = g_instances.make(wt);
  if (inst == nullptr) return nullptr;
  TableDef* t = wt->definition;
  // make opened the instance from storage and layout alone, so the definition, its id and the
  // statement are attached here.
  inst->table = t;
  inst->table_id = t->id();
  inst->isolation = 0;
  // Worked out once, from the rows stored at the moment of this call; this code does not refresh
  // it as rows are inserted.
  inst->access_cost = tinst_access_cost_factor(static_cast<double>(tstore_row_count(t->storage)));
  tinst_set_statement(inst, statement);
  return inst;
}

NodeVector* wt_column_nodes(WorkTable* wt, TableInstance* inst, int flag) {
  const RowLayout* layout = layout_of(wt);
  if (layout == nullptr) return nullptr;
  TableDef* t = wt->definition;
  const uint32_t n = t->column_count;
  NodeVector* out = expr_vector_new(nullptr, n);
  if (out == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The instance's vector is made once and reused by a later call, which replaces its entries with
  // the new nodes. It names the same nodes as the returned vector, so a row read through the
  // instance shows up in the caller's nodes without copying.
  if (inst->current_values == nullptr) {
    inst->current_values = expr_vector_new(nullptr, n);
    if (inst->current_values == nullptr) {
      expr_vector_free(out);
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    // Entries are placed by position and not by list order, so they line up with the layout's
    // columns.
    const uint32_t i = c->position;
    if (tinst_column_entry(inst, c) == nullptr) {
      wt_free_column_nodes(out);
      return nullptr;
    }
    ExprNode* node = tcur_new_node(layout->columns[i]);
    if (node == nullptr) {
      wt_free_column_nodes(out);
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    node->type = c->type;
    node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
    if (c->accepts_null()) {
      expr_mark_nullable(node);
    } else {
      expr_mark_not_null(node);
    }
    // The node describes itself as the expression that produced the column.
    ExprNode* source = static_cast<WorkTableColumn*>(c)->source;
    if (source != nullptr) {
      // Links do not pile up when one work table feeds another. If the expression is a node
      // flagged EXPR_HAS_SOURCE whose source is E, the new node is linked to E and not to that
      // node.
      void* link = (source->flags & EXPR_HAS_SOURCE) != 0 ? source->source : source;
      expr_set_source(node, link);
    }
    *expr_vector_at(out, i) = node;
    *expr_vector_at(inst->current_values, i) = node;
    (void)flag;  // registration with an expression context comes with the column-reference nodes
  }
  return out;
}

// Frees the nodes themselves, so any other vector that names them must no longer be used. An
// instance's current_values is such a vector; kwt_free drops it before calling this.
void wt_free_column_nodes(NodeVector* nodes) {
  if (nodes == nullptr) return;
  for (uint32_t i = 0; i < nodes->count; ++i) {
    ExprNode** at = expr_vector_at(nodes, i);
    tcur_free_node(*at);
    *at = nullptr;
  }
  expr_vector_free(nodes);
}

const RowLayout* wt_row_layout(WorkTable* wt) { return layout_of(wt); }

uint32_t wt_insert_row(WorkTable* wt, TableInstance* inst, NodeVector* values) {
  const RowLayout* layout = layout_of(wt);
  if (layout == nullptr) return err_current_number();
  TableDef* t = wt->definition;
  std::vector<ExprNode*> copy;
  ExprNode* const* v = entries_of(values, &copy);
  const uint32_t n = layout->column_count;
  // The lock record the storage's insert fills: the row, and a row lock when the insert
  // took one (the row layer takes none; a lock left there goes at once all the same).
  struct {
    RowLocator row;
    RowLockHolder lock;
  } record;
  // The index_count test also covers an index created while a run is registered: from then on rows
  // take the ordinary insert.
  if (wt->append_run != nullptr && wt->index_count == 0) {
    record.row.clear();
    rowpg_append(&record.row, wt->append_run, t->storage, layout, v);
  } else {
    tstore_insert(&record.row, t->storage, layout, v);
  }
  // A missing row or a pending error both count as failure. When no error number was recorded, out
  // of memory is reported, so the caller never gets ERR_SUCCESS for a row that was not stored.
  if (record.row.is_none() || err_pending()) {
    const uint32_t e = err_current_number();
    return e != ERR_SUCCESS ? e : uint32_t{ERR_OUT_OF_MEMORY};
  }
  lk_row_release_if_attached(&record.lock.lock);
  const BtreeRowId row = row_id_of(record.row);
  inst->stored.row = row;
  uint32_t made = 0;
  // The step ++made also runs on `continue`, so skipped indexes are counted as well, as
  // remove_entries expects.
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next, ++made) {
    if (x->storage == nullptr) continue;
    const uint32_t st = x->storage->insert(v, n, row);
    if (st == ERR_SUCCESS) continue;
    // Entries leave before the row does, so no index names a row that is already gone.
    remove_entries(wt, v, n, row, made);
    rowpg_delete_row(&record.row, t->storage, layout);
    // The refused row had been made current above. Clearing the slot makes a following
    // wt_update_row answer ERR_CURSOR_NOT_ON_ROW.
    inst->stored.row = BtreeRowId{0, ROW_SLOT_NONE};
    // An error the index recorded itself is kept; the bare status is recorded only when nothing is
    // pending.
    if (!err_pending()) err_set(st);
    return st;
  }
  return ERR_SUCCESS;
}

uint32_t wt_update_row(WorkTable* wt, TableInstance* inst, NodeVector* values) {
  wt_end_append(wt);
  const RowLayout* layout = layout_of(wt);
  if (layout == nullptr) return err_current_number();
  // The row to rewrite is whatever the last insert or fetch left current; there is no other way to
  // name it here.
  if (inst->stored.row.slot == ROW_SLOT_NONE) {
    err_set(ERR_CURSOR_NOT_ON_ROW);
    return ERR_CURSOR_NOT_ON_ROW;
  }
  TableDef* t = wt->definition;
  const uint32_t n = layout->column_count;
  std::vector<ExprNode*> copy;
  ExprNode* const* v = entries_of(values, &copy);
  RowLocator loc;
  loc.page = inst->stored.row.page;
  loc.slot = inst->stored.row.slot;
  // Old and new entries both use this id. The method relies on the rewritten row staying at the
  // same page and slot, which is also why entries with an unchanged key can be left alone.
  const BtreeRowId row = inst->stored.row;
  // Without indexes the row is only rewritten.
  if (wt->index_count == 0) {
    tstore_update(&loc, t->storage, layout, v);
    return err_pending() ? err_current_number() : uint32_t{ERR_SUCCESS};
  }
  // The old values, for the entries that move.
  std::vector<ExprNode*> old(n, nullptr);
  // Frees the old-value nodes on every return below, early failures included. It is declared after
  // `old`, so it runs while that vector still exists.
  struct Free {
    std::vector<ExprNode*>* nodes;
    ~Free() {
      for (ExprNode* x : *nodes) tcur_free_node(x);
    }
  } free_old{&old};
  for (uint32_t i = 0; i < n; ++i) {
    old[i] = tcur_new_node(layout->columns[i]);
    if (old[i] == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return ERR_OUT_OF_MEMORY;
    }
  }
  // Read before the rewrite: the old values are needed to find the old entries and to restore the
  // row if an index refuses.
  tstore_read(&loc, t->storage, layout, old.data());
  if (err_pending()) return err_current_number();
  bool changed[WT_MAX_INDEXES] = {};
  std::vector<uint8_t> a, b;
  uint32_t i = 0;
  // Every index is judged before any is touched. The flags are matched by list position in the
  // loops below, so the list must not change in between.
  for (IndexDef* x = t->indexes; x != nullptr && i < WT_MAX_INDEXES; x = x->next, ++i) {
    changed[i] = x->storage != nullptr && key_changed(x, old.data(), v, &a, &b);
  }
  // Old entries out, the row rewritten, new entries in.
  i = 0;
  for (IndexDef* x = t->indexes; x != nullptr && i < WT_MAX_INDEXES; x = x->next, ++i) {
    if (changed[i]) (void)x->storage->remove(old.data(), n, row);
  }
  tstore_update(&loc, t->storage, layout, v);
  i = 0;
  for (IndexDef* x = t->indexes; x != nullptr && i < WT_MAX_INDEXES; x = x->next, ++i) {
    if (!changed[i]) continue;
    const uint32_t st = x->storage->insert(v, n, row);
    if (st == ERR_SUCCESS) continue;
    // Put back: the new entries made so far leave, the old row and all its entries return.
    uint32_t j = 0;
    // Stops before i, because the index that refused holds no new entry.
    for (IndexDef* y = t->indexes; y != nullptr && j < i; y = y->next, ++j) {
      if (changed[j]) (void)y->storage->remove(v, n, row);
    }
    tstore_update(&loc, t->storage, layout, old.data());
    j = 0;
    // Runs over all indexes, not just those before i, since the old entries were taken out of
    // every changed index at the start. With indexes 0, 1 and 2 changed and 1 refusing, the new
    // entry leaves index 0 and the old ones return to 0, 1 and 2.
    for (IndexDef* y = t->indexes; y != nullptr && j < WT_MAX_INDEXES; y = y->next, ++j) {
      if (changed[j]) (void)y->storage->insert(old.data(), n, row);
    }
    if (!err_pending()) err_set(st);
    return st;
  }
  return err_pending() ? err_current_number() : uint32_t{ERR_SUCCESS};
}

IndexDef* wt_create_index(WorkTable* wt, const uint32_t* columns, const bool* ascending, uint32_t count, int mode,
                          uint16_t index_flags) {
  wt_end_append(wt);
  const RowLayout* layout = layout_of(wt);
  if (layout == nullptr || count == 0 || wt->index_count >= WT_MAX_INDEXES) return nullptr;
  TableDef* t = wt->definition;
  IndexDef* x = idx_new(t);
  x->flags = index_flags;
  x->uniqueness = IDX_KIND_NOT_UNIQUE;
  // The id is the count before this index is added, so the first gets 0.
  x->index_id = wt->index_count;
  x->file_number = t->file_number;
  x->referenced_table_id = 0;
  // Work-table keys are stored whole up to the longest prefix an index option allows.
  x->option_word = IDX_OPTION_LIMIT_MASK;
  for (uint32_t i = 0; i < count; ++i) {
    ColumnDef* c = cat_table_column_by_number(t, columns[i]);
    if (c == nullptr) {
      idx_free(x);
      err_set(ERR_COLUMN_NOT_FOUND);
      return nullptr;
    }
    // A null `ascending` makes every key column ascending.
    idx_set_key_column(x, c, i, ascending == nullptr || ascending[i]);
  }
  // The storage is created only if the setup succeeded. On either failure the storage goes first
  // and the pointer is nulled, so idx_free does not meet a deleted object. Nothing has been linked
  // to the table yet, so there is nothing to undo there.
  if (!cat_index_setup(x, layout) || x->storage->create(mode, t->file_number) != ERR_SUCCESS) {
    delete x->storage;
    x->storage = nullptr;
    idx_free(x);
    return nullptr;
  }
  x->root_page = x->storage->index.root;
  // The list grows at its front while index_views grows at its end. After creating A and then B,
  // the list reads B, A and the views read A, B, so a position in one must not be used in the
  // other.
  x->next = t->indexes;
  t->indexes = x;
  wt->index_views[wt->index_count++] = &x->storage->index;
  return x;
}

WtAppendRun::WtAppendRun(WorkTable* wt) : wt_(wt) {
  // The table stores the address of this object's run_, so the object must stay in place until
  // end() takes the pointer back.
  if (wt_->append_run == nullptr) {
    wt_->append_run = &run_;
  } else {
    wt_ = nullptr;  // a run is open already: this one adds nothing
  }
}

// Can be called twice: the first call clears wt_, so the destructor after an explicit end() does
// nothing. An object that found another run open has a null wt_ from the start and leaves that run
// alone.
void WtAppendRun::end() {
  if (wt_ == nullptr) return;
  if (wt_->append_run == &run_) wt_->append_run = nullptr;
  rowpg_append_end(&run_);
  wt_ = nullptr;
}

// Ends the run's work but leaves it registered: append_run is not cleared, so a later insert into
// a table without indexes goes through the same run again. Only WtAppendRun::end takes the pointer
// away.
void wt_end_append(WorkTable* wt) {
  if (wt->append_run != nullptr) rowpg_append_end(wt->append_run);
}

int wt_empty(WorkTable* wt) {
  wt_end_append(wt);
  const RowLayout* layout = layout_of(wt);
  // Without a layout no row can have been inserted, so the table counts as emptied.
  if (layout == nullptr) return 1;
  // The last argument is what sets this apart from wt_destroy, which passes true to give up the
  // pages as well.
  return tstore_clear(wt->definition->storage, layout, wt->index_views, wt->index_count, false);
}

void wt_destroy(WorkTable* wt) {
  wt_end_append(wt);
  TableDef* t = wt->definition;
  // A null definition means wt_create failed or the table is destroyed already, so a second call
  // is harmless.
  if (t == nullptr) return;
  if (t->storage != nullptr) {
    if (wt->binding != nullptr) {
      (void)tstore_clear(t->storage, &wt->binding->layout, wt->index_views, wt->index_count, true);
    } else {
      // No columns were ever fixed: only the first page is there.
      RowLayout empty{};
      empty.table_id = t->id();
      empty.temporary = true;
      rowpg_truncate(t->storage, &empty, true);
    }
  }
  // The clear above reads the layout inside the binding, so definition and binding are released
  // only after it.
  cat_temp_table_def_free(t);
  delete wt->binding;
  wt->binding = nullptr;
  wt->definition = nullptr;
  wt->index_count = 0;
}

namespace {

// The instance's column nodes made fresh for a read: the old values go, and whatever used
// them is stale.
ExprNode* const* fresh_nodes(TableInstance* inst, std::vector<ExprNode*>* copy) {
  ExprNode* const* v = entries_of(inst->current_values, copy);
  for (uint32_t i = 0; i < inst->current_values->count; ++i) {
    if (v[i] == nullptr) continue;
    tcur_clear_node(v[i]);
    expr_invalidate_dependents(v[i]);
  }
  return v;
}

}  // namespace

uint32_t wt_fetch(TableInstance* inst, bool first) {
  const uint32_t r = first ? stab_first(&inst->stored) : stab_next(&inst->stored);
  // The nodes are refreshed only once a row is found, so at the end of the table they still hold
  // the last row's values. An instance without column nodes is just moved to the row.
  if (r != 1 || inst->current_values == nullptr) return r;
  std::vector<ExprNode*> copy;
  const uint32_t status = stab_read_current(&inst->stored, fresh_nodes(inst, &copy));
  if (status != STAB_OK) return err_pending() ? err_current_number() : status;
  // The read can answer STAB_OK and still leave an error pending, so the error state is asked
  // before success is reported.
  return err_pending() ? err_current_number() : 1u;
}

uint32_t wt_fetch_row(TableInstance* inst, BtreeRowId row) {
  std::vector<ExprNode*> copy;
  // Unlike wt_fetch, this clears the nodes before the lookup, so an id that holds no row leaves
  // them without values.
  ExprNode* const* v = inst->current_values == nullptr ? nullptr : fresh_nodes(inst, &copy);
  bool found = false;
  const uint32_t st = stab_fetch_by_id(&inst->stored, row, v, &found);
  if (st != STAB_OK) return st;
  if (!found) return 0;
  return err_pending() ? err_current_number() : 1u;
}

uint64_t wt_row_count(const WorkTable* wt) {
  return wt->definition == nullptr || wt->definition->storage == nullptr ? 0 : tstore_row_count(wt->definition->storage);
}

// ---- Keyed work tables -------------------------------------------------------------------------

NodeVector* kwt_init(KeyedWorkTable* k, void* node, uint32_t key_count, NodeVector* input,
                     StatementContext* statement) {
  // This resets without freeing, so a state that still owns a table has to go through kwt_free
  // first.
  kwt_clear(k);
  k->node = node;
  k->key_count = key_count;
  k->input = input;
  void* block = heap_alloc(nullptr, HEAP_TAG_WORK_TABLE, sizeof(WorkTable));
  auto* wt = block == nullptr ? nullptr : new (block) WorkTable();
  if (wt == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  k->table = wt;
  // Each ownership flag is set as soon as its part exists. The failure returns below free nothing;
  // the caller's kwt_free then releases just the parts that were made.
  k->owns_table = true;
  wt_create(wt, node, statement);
  if (wt->definition == nullptr || !wt_add_columns(wt, input)) return nullptr;
  k->instance = wt_new_instance(wt, statement);
  if (k->instance == nullptr) return nullptr;
  k->columns = wt_column_nodes(wt, k->instance, 1);
  if (k->columns == nullptr) return nullptr;
  k->owns_columns = true;
  // With no key columns there is no index: kwt_find then answers 0 each time and kwt_insert_new
  // stores every row.
  if (key_count > 0) {
    k->index = kwt_create_lookup_index(wt, key_count);
    if (k->index == nullptr) return nullptr;
  }
  return k->columns;
}

IndexDef* kwt_create_lookup_index(WorkTable* wt, uint32_t key_count) {
  // Only the index is cut short; k->key_count keeps the full length. If the key has two columns
  // more than an index can hold, the index covers the leading ones and find_wide_key compares the
  // last two.
  const uint32_t n = key_count < BTREE_MAX_KEY_COLUMNS ? key_count : BTREE_MAX_KEY_COLUMNS;
  uint32_t cols[BTREE_MAX_KEY_COLUMNS];
  bool asc[BTREE_MAX_KEY_COLUMNS];
  for (uint32_t i = 0; i < n; ++i) {
    cols[i] = i;
    asc[i] = true;
  }
  return wt_create_index(wt, cols, asc, n, ISTORE_MODE_LOOKUP, IDX_DUPLICATES);
}

void kwt_free(KeyedWorkTable* k) {
  if (k->owns_columns) {
    // The instance's row-value vector names the same nodes: it goes first.
    if (k->instance != nullptr) {
      expr_vector_free(k->instance->current_values);
      k->instance->current_values = nullptr;
    }
    wt_free_column_nodes(k->columns);
  }
  if (k->owns_table) {
    // The instance was opened over the table's storage and layout, so it ends before they do.
    if (k->instance != nullptr) tinst_destroy(k->instance);
    if (k->table != nullptr) {
      wt_destroy(k->table);
      // The record was built by placement new in heap_alloc memory, so it takes an explicit
      // destructor call and heap_free in place of delete.
      k->table->~WorkTable();
      heap_free(k->table);
    }
  }
  kwt_clear(k);
}

void kwt_clear(KeyedWorkTable* k) { *k = KeyedWorkTable{}; }

void kwt_set(KeyedWorkTable* k, void* node, uint32_t key_count, WorkTable* table, TableInstance* instance,
             void* scan, IndexDef* index, NodeVector* input, NodeVector* output) {
  k->node = node;
  k->key_count = key_count;
  k->table = table;
  k->instance = instance;
  k->scan = scan;
  k->index = index;
  k->input = input;
  k->columns = output;
  // With both flags false, kwt_free only zeroes the state, and the parts stay with the node that
  // built them.
  k->owns_columns = false;
  k->owns_table = false;
}

namespace {

// Whether two values are the same key value: NULL equal to NULL, others by their type's
// comparison (as the index compares them).
bool same_key_value(ExprNode* a, ExprNode* b) {
  const bool a_null = (a->flags & EXPR_NULL) != 0;
  const bool b_null = (b->flags & EXPR_NULL) != 0;
  if (a_null || b_null) return a_null == b_null;
  // The comparison of a's type is applied to both values, so they must share a type; find_wide_key
  // gives its read nodes the key's types for this reason.
  return a->type.descriptor->compare(&a->value, &b->value) == TYPE_CMP_EQUAL;
}

// A key longer than the index's: the index holds its leading columns, so the rows whose
// leading columns equal the key's (NULL equal to NULL) are read in turn and the rest of
// their key compared. 1 found (k->found set), 0 none, -1 on a failure (the task's error).
int find_wide_key(KeyedWorkTable* k, ExprNode* const* key, BtreeIndex* index) {
  const uint32_t lead = index->key_columns;
  const uint32_t n = k->key_count;
  const RowLayout* layout = layout_of(k->table);
  if (layout == nullptr || layout->column_count < n) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return -1;
  }
  // Nodes to read the remaining key columns into, typed as the key's.
  std::vector<ExprNode*> read(layout->column_count, nullptr);
  auto free_read = [&] {
    for (ExprNode* r : read) {
      if (r == nullptr) continue;
      r->type.descriptor->release_value(r);
      heap_free(r);
    }
  };
  // Only the columns the index does not cover get a node. With 3 indexed columns, a key of 5 and a
  // table of 7, entries 3 and 4 are filled and the others stay null.
  for (uint32_t i = lead; i < n; ++i) {
    read[i] = expr_new_null_detached(nullptr, key[i]->type.descriptor->type_code());
    if (read[i] == nullptr) {
      free_read();
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      return -1;
    }
    read[i]->type = key[i]->type;
  }
  IndexScan scan(index);
  // Both bounds are the same leading key values, which narrows the scan to rows equal in those
  // columns.
  scan.set_bounds(key, lead, false, key, lead, false, true);
  BtreeRowId id;
  int r = scan.first(&id);
  int result = 0;
  for (; r == ISCAN_ROW && result == 0; r = scan.next(&id)) {
    RowLocator at;
    at.page = id.page;
    at.slot = id.slot;
    for (uint32_t i = lead; i < n; ++i) {
      // Values of the previous row are released and the node goes back to an unevaluated NULL, so
      // nothing carries over into the next comparison.
      read[i]->type.descriptor->release_value(read[i]);
      read[i]->flags = (read[i]->flags | EXPR_NULL) & ~EXPR_EVALUATED;
    }
    tstore_read(&at, k->table->definition->storage, layout, read.data());
    if (err_pending()) {
      result = -1;
      break;
    }
    bool same = true;
    for (uint32_t i = lead; i < n && same; ++i) same = same_key_value(key[i], read[i]);
    if (same) {
      // The id is copied here because the loop step still calls scan.next once after a match and
      // may overwrite it.
      k->found = id;
      result = 1;
    }
  }
  // r is consulted only when nothing matched: after a match it belongs to the extra step. No match
  // is a plain 0 only if the scan reached ISCAN_END; any other stop is a failure.
  if (result == 0 && r != ISCAN_END) result = -1;
  if (result == -1 && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
  free_read();
  return result;
}

}  // namespace

int kwt_find(KeyedWorkTable* k, NodeVector* key) {
  // Without an index nothing can be looked up, and the answer is "not found" rather than an error.
  if (k->index == nullptr || k->index->storage == nullptr) return 0;
  std::vector<ExprNode*> copy;
  ExprNode* const* v = entries_of(key, &copy);
  BtreeIndex* index = &k->index->storage->index;
  // The scan is used only when the key is wider than the index and the tree has a root page;
  // otherwise the storage's own find answers.
  if (k->key_count > index->key_columns && index->root != 0) return find_wide_key(k, v, index);
  return k->index->storage->find(v, k->key_count, &k->found);
}

int kwt_insert_new(KeyedWorkTable* k) {
  // Only the key expressions are evaluated before the lookup, so a duplicate row never costs the
  // evaluation of its other columns.
  for (uint32_t i = 0; i < k->key_count; ++i) {
    if (ExprNode* e = *expr_vector_at(k->input, i)) expr_evaluate(e);
  }
  if (err_pending()) return 3;
  // The lookup is what keeps rows distinct: the index is not unique and would accept an equal key.
  // For key values 5, 5, 7 the answers are 2, 0, 2.
  const int found = kwt_find(k, k->input);
  if (found == 1) return 0;
  // Any answer other than 0 or 1 is a failed lookup; storing the row then could add a duplicate.
  if (found != 0) return 3;
  expr_vector_evaluate(k->input);
  if (err_pending()) return 3;
  return wt_insert_row(k->table, k->instance, k->input) == ERR_SUCCESS ? 2 : 3;
}
