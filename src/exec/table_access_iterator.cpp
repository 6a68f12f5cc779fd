// The table access iterator: positioning, stepping, refetch and the scan lock. See
// table_access_iterator.h.
#include "exec/table_access_iterator.h"

#include "access/btree_handle_visitors.h"
#include "access/index_access.h"
#include "access/stored_table_read.h"
#include "catalog/database_object.h"
#include "catalog/option_descriptors.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/table_instance.h"
#include "exec/table_instance_row.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/service_unavailable.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "values/node_vector.h"

namespace {

// A database that has no database file (the built-in one): its "table" is the one row of
// current values.
bool database_without_file(const TableInstance* inst) {
  return inst->table != nullptr && inst->table->database != nullptr && !inst->table->database->has_file();
}
const char* table_name_of(const TableInstance* inst) { return inst->table_name != nullptr ? inst->table_name : ""; }

// Whether the connection asked for a cancel check at every row (background priority).
// Read as advice: without the connection or option services the answer is no.
bool connection_checks_each_row() {
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr || !conn_services_installed() || !dbopt_services_installed())
    return false;
  const OptionSet* set = conn_option_set(task->connection);
  return set != nullptr && dbopt_value_word(set, bopt_number(BOPT_BACKGROUND_PRIORITY)) == 1;
}

bool backward(int direction) { return direction != IT_FORWARD; }

// The rows the instance stands on: a move of its stored part (1 row, 0 end, else the
// failure status).
uint32_t move_first(TableAccessIterator* node, int direction) {
  TableInstance* inst = node->instance();
  const bool descending = tinst_descending(inst);
  return backward(direction) != descending ? stab_last(&inst->stored) : stab_first(&inst->stored);
}
uint32_t move_next(TableAccessIterator* node, int direction) {
  TableInstance* inst = node->instance();
  const bool descending = tinst_descending(inst);
  return backward(direction) != descending ? stab_prior(&inst->stored) : stab_next(&inst->stored);
}

// The status of a failed move or lock: raised for the table, result 3.
int fail_with(TableAccessIterator* node, uint32_t status) {
  dml_raise_error(status, table_name_of(node->instance()));
  if (!err_pending()) err_raise(status);
  return IT_ERROR;
}

// Whether the current row went since the instance positioned on it: no row, a row whose
// slot a delete emptied under the position, or one a delete marked (the instance lets the
// row's lock go then).
bool current_row_gone(TableInstance* inst) {
  StabInstance* s = &inst->stored;
  if (s->row.slot == ROW_SLOT_NONE) return true;
  if (!cache_handle_is_empty(&s->handle) && (cache_handle_flags(&s->handle) & HVIS_REMOVED) != 0) return true;
  if (StabLockServices* l = stab_lock_services(); l != nullptr && s->lock != nullptr && l->attached(s->lock) &&
                                                  (l->flags(s->lock) & STAB_LOCK_DELETED) != 0)
    return true;
  return !stab_revalidate(s);
}

// The connection's lock holder (null outside a connection).
LockOwner* current_lock_owner() {
  TaskContext* task = thr_current_task();
  ConnectionServices* s = lk_connection_services();
  if (task == nullptr || task->connection == nullptr || s == nullptr) return nullptr;
  return s->lock_holder(task->connection);
}

}  // namespace

// ---- the node ------------------------------------------------------------------------------

TableAccessIterator::TableAccessIterator(const AccessScanShape* shape) {
  if (shape == nullptr) return;
  if (shape->owner != nullptr) set_owning_plan(shape->owner->plan_object());
  instance_ = shape->instance;
  residual_ = shape->residual;
}

TableAccessIterator::~TableAccessIterator() {
  TableInstance* inst = instance_;
  instance_ = nullptr;
  if (inst == nullptr) return;
  // The factory that made the instance frees it; one made without a factory (a work
  // table's, a test's) is closed and freed here.
  const bool from_factory = inst->factory != nullptr;
  tinst_destroy(inst);
  if (!from_factory) {
    tinst_close(inst);
    delete inst;
  }
}

void TableAccessIterator::current_row_position(uint32_t* page, uint8_t* slot) {
  const AccRowPosition p = acc_current_row_record(this);
  *page = p.page;
  *slot = p.slot;
}

int TableAccessIterator::do_open(int) { return acc_open(this); }
int TableAccessIterator::do_rewind(int) { return acc_rewind(this); }
int TableAccessIterator::do_first(int direction) { return acc_first_fetch_table(this, direction); }
int TableAccessIterator::do_next(int direction) { return acc_next_fetch(this, direction); }
int TableAccessIterator::do_refetch(int direction) { return acc_refetch(this, direction); }
int TableAccessIterator::do_close() { return acc_close(this); }

// ---- operations --------------------------------------------------------------------------

static void acc_note_yield_option(TableAccessIterator* node);

void acc_reset_buffers(TableAccessIterator* node) {
  if (node->instance() != nullptr) dml_reset_row_buffer(node->instance());
  if (NodeVector* out = node->output_row(); out != nullptr) expr_vector_invalidate(out);
  if (node->expressions() != nullptr) nodelist_invalidate_all(node->expressions());
}

int acc_open(TableAccessIterator* node) {
  acc_reset_buffers(node);
  return IT_OK;
}

int acc_rewind(TableAccessIterator* node) {
  node->scan_end(0);
  node->zero_rows();
  acc_reset_buffers(node);
  TableInstance* inst = node->instance();
  // The next fetch positions afresh from an edge.
  cache_handle_release(&inst->stored.handle);
  tinst_clear_row(inst);
  node->set_state_flags(IT_FETCHED, false);
  return IT_OK;
}

int acc_close(TableAccessIterator* node) {
  node->scan_end(0);
  acc_reset_buffers(node);
  TableInstance* inst = node->instance();
  // The range the positioning opened goes with its position and row lock.
  stab_drop_access_method(&inst->stored);
  tinst_clear_row(inst);
  return IT_OK;
}

uint32_t acc_scan_lock(TableAccessIterator* node) {
  TableInstance* inst = node->instance();
  const BtreeIndex* index = inst->stored.path;
  const uint32_t key2 = index != nullptr ? LK_INDEX_KEY_BASE + index->index_id : ACC_TABLE_SCAN_LOCK_KEY;
  LockOwner* owner = current_lock_owner();
  if (owner == nullptr) {
    service_unavailable("scan lock of a connection");
    return ERR_FATAL;
  }
  const uint32_t st = lk_owner_lock(owner, inst->table_id, key2, ACC_SCAN_LOCK_MODE, 0);
  return st == ERR_SUCCESS ? STAB_OK : st;
}

int acc_row_ok(TableAccessIterator* node) {
  PredicateNode* p = node->residual();
  TableInstance* inst = node->instance();
  const bool on_row = tinst_on_row(inst);
  if (p != nullptr && pred_evaluate(p) != PRED_TRUE) return 0;
  if (!on_row) return 1;
  // Below level 3 nothing keeps other tasks from the row: it is read before it is
  // answered, as its consumers would read it later, so that a row a rollback or delete
  // takes away meanwhile is not answered as NULLs. A row that went (here or while the
  // condition read it) leaves the instance on no row: it is not there.
  if (inst->stored.isolation < 3 && !tinst_is_temporary(inst) && !dml_load_current_row(inst)) return 0;
  return tinst_on_row(inst) ? 1 : 0;
}

// Positions on the first row of the prepared range (or table) and applies the residual
// predicate: the part of a first fetch after the range is set.
static int acc_position_first(TableAccessIterator* node, int direction) {
  TableInstance* inst = node->instance();
  const uint32_t st = move_first(node, direction);
  if (st > 1) return fail_with(node, st);
  if (st == 0) {
    node->scan_end(1);
    return IT_NO_ROW;
  }
  node->count_row();
  while (!acc_row_ok(node)) {
    if (const int r = acc_step(node, direction); r != IT_OK) return r;
  }
  (void)inst;
  return IT_OK;
}

// The steps every first fetch starts with: the row counter, the scan lock at isolation 3,
// fresh buffers and a fresh scan. IT_OK to go on.
static int acc_prepare_first(TableAccessIterator* node) {
  TableInstance* inst = node->instance();
  node->zero_rows();
  acc_note_yield_option(node);
  if (inst->stored.isolation >= 3 && !tinst_is_provider_table(inst) && !tinst_is_temporary(inst)) {
    const uint32_t st = acc_scan_lock(node);
    if (st != STAB_OK) return fail_with(node, st);
  }
  acc_reset_buffers(node);
  return IT_OK;
}

int acc_first_fetch_table(TableAccessIterator* node, int direction) {
  TableInstance* inst = node->instance();
  // The table's own pages: no index on the path.
  if (inst->stored.path != nullptr) {
    stab_drop_access_method(&inst->stored);
    inst->stored.path = nullptr;
  }
  if (const int r = acc_prepare_first(node); r != IT_OK) return r;
  if (database_without_file(inst)) return acc_row_ok(node) ? IT_OK : IT_NO_ROW;
  if (tinst_is_provider_table(inst)) {
    service_unavailable("rows of a remote table");
    return IT_ERROR;
  }
  if (inst->stored.storage == nullptr) {
    service_unavailable("stored part of a table");
    return IT_ERROR;
  }
  const uint32_t st = stab_set_range(&inst->stored, nullptr, 0, false, nullptr, 0, false);
  if (st != STAB_OK) return fail_with(node, st);
  return acc_position_first(node, direction);
}

// Used by the index scan's first fetch (table_scan_iterator.cpp).
int acc_first_fetch_range(TableAccessIterator* node, int direction, ExprNode* const* lower, uint32_t lower_count,
                          bool lower_exclusive, ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive) {
  TableInstance* inst = node->instance();
  if (const int r = acc_prepare_first(node); r != IT_OK) return r;
  if (inst->stored.storage == nullptr) {
    service_unavailable("stored part of a table");
    return IT_ERROR;
  }
  const uint32_t st =
      stab_set_range(&inst->stored, lower, lower_count, lower_exclusive, upper, upper_count, upper_exclusive);
  if (st != STAB_OK) return fail_with(node, st);
  return acc_position_first(node, direction);
}

int acc_step(TableAccessIterator* node, int direction) {
  TableInstance* inst = node->instance();
  acc_reset_buffers(node);
  // A yield point at each row for connections at background priority and, for every
  // scan, at each page the scan leaves; a cancel there ends the scan.
  const bool crossed = tinst_take_crossed_page(inst);
  if ((crossed || tinst_is_temporary(inst) || (inst->flags & TINST_YIELD_EACH_ROW) != 0) && sched_yield(1) != 0) {
    err_raise(ERR_INTERRUPTED);
    return IT_ERROR;
  }
  if (database_without_file(inst)) return IT_NO_ROW;
  if (tinst_is_provider_table(inst)) {
    service_unavailable("rows of a remote table");
    return IT_ERROR;
  }
  const uint32_t st = move_next(node, direction);
  if (st > 1) return fail_with(node, st);
  if (st == 0) {
    node->scan_end(1);
    return IT_NO_ROW;
  }
  node->count_row();
  return IT_OK;
}

int acc_next_fetch(TableAccessIterator* node, int direction) {
  for (;;) {
    if (const int r = acc_step(node, direction); r != IT_OK) return r;
    if (acc_row_ok(node)) return IT_OK;
  }
}

int acc_refetch(TableAccessIterator* node, int direction) {
  TableInstance* inst = node->instance();
  acc_reset_buffers(node);
  if (database_without_file(inst)) return IT_ROW_AGAIN;
  if (current_row_gone(inst)) return acc_next_fetch(node, direction);
  // The row read again may no longer qualify (another transaction changed it before this
  // one locked it): the scan moves on as a fetch would.
  if (!acc_row_ok(node)) return err_pending() ? IT_ERROR : acc_next_fetch(node, direction);
  return IT_ROW_AGAIN;
}

int acc_refetch_keyed(TableAccessIterator* node, int direction, int (*in_range)(TableAccessIterator* node)) {
  TableInstance* inst = node->instance();
  acc_reset_buffers(node);
  if (database_without_file(inst)) return IT_ROW_AGAIN;
  StabInstance* s = &inst->stored;
  // The handle marks its index entry removed also when only the key changed: whether the
  // row went is asked of the row itself.
  bool gone = !tinst_on_row(inst);
  if (!gone) {
    if (StabLockServices* l = stab_lock_services();
        l != nullptr && s->lock != nullptr && l->attached(s->lock) && (l->flags(s->lock) & STAB_LOCK_DELETED) != 0) {
      gone = true;
    }
  }
  if (!gone) gone = !stab_revalidate(s);
  if (gone) return acc_next_fetch(node, direction);
  const int inside = in_range(node);
  if (inside < 0) return IT_ERROR;
  if (inside == 0 || !acc_row_ok(node)) return err_pending() ? IT_ERROR : acc_next_fetch(node, direction);
  return IT_ROW_AGAIN;
}

AccRowPosition acc_current_row_record(const TableAccessIterator* node) {
  const TableInstance* inst = node->instance();
  AccRowPosition p;
  if (inst == nullptr || !tinst_on_row(inst)) return p;
  p.page = inst->stored.row.page;
  p.slot = inst->stored.row.slot;
  return p;
}

namespace {

// What restoring a position and repositioning share: a range when none is open, fresh
// buffers. False with the failure raised.
bool prepare_position(TableAccessIterator* node) {
  TableInstance* inst = node->instance();
  if (inst->stored.method == nullptr) {
    const uint32_t st = stab_set_range(&inst->stored, nullptr, 0, false, nullptr, 0, false);
    if (st != STAB_OK) {
      fail_with(node, st);
      return false;
    }
  }
  acc_reset_buffers(node);
  return true;
}

void on_row(TableAccessIterator* node) {
  node->set_state(IT_STATE_ON_ROW);
  node->set_state_flags(IT_FETCHED, true);
  node->instance()->flags &= ~TINST_ROW_CACHED;
}

}  // namespace

uint32_t acc_restore_position(TableAccessIterator* node, const AccRowPosition* position) {
  if (!prepare_position(node)) return err_current_number();
  TableInstance* inst = node->instance();
  const uint32_t st = stab_set_row(&inst->stored, BtreeRowId{position->page, position->slot});
  if (st != STAB_OK) {
    fail_with(node, st);
    return st;
  }
  if (inst->current_values != nullptr) expr_vector_evaluate(inst->current_values);
  on_row(node);
  return STAB_OK;
}

int acc_reposition(TableAccessIterator* node, const AccRowPosition* position) {
  if (!prepare_position(node)) return IT_ERROR;
  TableInstance* inst = node->instance();
  bool found = false;
  const uint32_t st = stab_fetch_by_id(&inst->stored, BtreeRowId{position->page, position->slot}, nullptr, &found);
  if (st != STAB_OK) {
    dml_raise_error(st, table_name_of(inst));
    return IT_ERROR;
  }
  if (!found) return IT_NO_ROW;
  on_row(node);
  return IT_OK;
}

int acc_reposition_key(TableAccessIterator* node, BtreeIndex* index, ExprNode* const* keys, uint32_t count) {
  if (!prepare_position(node)) return IT_ERROR;
  TableInstance* inst = node->instance();
  bool found = false;
  const uint32_t st = stab_fetch_by_index(&inst->stored, index, keys, count, nullptr, &found);
  if (st != STAB_OK) {
    dml_raise_error(st, table_name_of(inst));
    return IT_ERROR;
  }
  if (!found) return IT_NO_ROW;
  on_row(node);
  return IT_OK;
}

int acc_reposition_relative(TableAccessIterator* node, int64_t rows) {
  TableInstance* inst = node->instance();
  if (!tinst_on_row(inst)) return IT_NO_ROW;
  if (rows == 0) {
    acc_reset_buffers(node);
    if (current_row_gone(inst)) return IT_NO_ROW;
    on_row(node);
    return IT_OK;
  }
  const int direction = rows > 0 ? IT_FORWARD : IT_BACKWARD;
  for (int64_t left = rows > 0 ? rows : -rows; left > 0; --left) {
    if (const int r = acc_next_fetch(node, direction); r != IT_OK) return r;
  }
  on_row(node);
  return IT_OK;
}

// Reads the option once per first fetch; kept on the instance for its steps.
static void acc_note_yield_option(TableAccessIterator* node) {
  TableInstance* inst = node->instance();
  if (connection_checks_each_row()) inst->flags |= TINST_YIELD_EACH_ROW;
  else inst->flags &= ~TINST_YIELD_EACH_ROW;
}
