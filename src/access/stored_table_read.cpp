// The stored-table instance's further read operations. See stored_table_read.h.
#include "access/stored_table_read.h"

#include <vector>

#include "access/btree_handle_visitors.h"
#include "access/index_scan.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// A probe and lock that keeps meeting a changed row gives up after this many rounds
// rather than spin: each round needs another writer to change the key's row meanwhile.
constexpr uint32_t MAX_PROBE_ROUNDS = 10000;

// The access method's move, with the lock attached (not acquired): the row reached
// becomes the current row.
void note_current(StabInstance* inst, bool on_row) {
  inst->row = on_row ? inst->method->current : BtreeRowId{0, ROW_SLOT_NONE};
  inst->flags &= ~TINST_VALUES_LOADED;
  if (inst->method->crossed_page) {
    inst->flags |= TINST_CROSSED_PAGE;
    inst->method->crossed_page = false;
  }
}

bool on_row(const StabInstance* inst) {
  return !cache_handle_is_empty(&inst->handle) && (inst->handle.flags & HVIS_STATE_MASK) == SCAN_STATE_ON_ROW;
}

}  // namespace

uint32_t stab_fetch_by_index(StabInstance* inst, BtreeIndex* index, ExprNode* const* keys, uint32_t count,
                             ExprNode* const* values, bool* found) {
  *found = false;
  StabLockServices* s = stab_lock_services();
  if (s == nullptr) {
    service_unavailable("fetch through an index");
    return ERR_FATAL;
  }
  for (uint32_t round = 0; round < MAX_PROBE_ROUNDS; ++round) {
    BtreeRowId id{};
    int r = istore_lookup_row(index, keys, count, &id);
    if (r == BTREE_CORRUPT) return ERR_TEXT_GENERATION;
    if (r == 0) return STAB_OK;
    uint32_t st = stab_fetch_by_id_locked(inst, id, nullptr, found);
    if (st != STAB_OK) return st;
    // The row went, or changed, while its lock was waited for: its key may have left it
    // for another row. The fetch stands only when the key still names this row.
    const bool changed = !*found || (s->attached(inst->lock) && (s->flags(inst->lock) & STAB_LOCK_CHANGED) != 0);
    if (changed) {
      BtreeRowId again{};
      r = istore_lookup_row(index, keys, count, &again);
      if (r == BTREE_CORRUPT) return ERR_TEXT_GENERATION;
      if (r == 0 || !(again == id) || !*found) {
        if (s->attached(inst->lock)) s->release(inst->lock, s->mode(inst->lock));
        inst->row = BtreeRowId{0, ROW_SLOT_NONE};
        *found = false;
        // The key names no row now, or still names a row that is not there (marked
        // deleted by a transaction not yet ended): nothing to fetch.
        if (r == 0 || again == id) return STAB_OK;
        continue;
      }
    }
    uint32_t read = STAB_OK;
    if (*found && values != nullptr) read = stab_read_current(inst, values);
    if (*found) stab_release_after_read(inst);
    return read;
  }
  // Writers kept changing the key's row faster than it could be locked: report the row
  // as not found rather than a row the key may no longer name.
  *found = false;
  return STAB_OK;
}

int stab_move_to_end(StabInstance* inst, bool last) {
  if (inst->method == nullptr && stab_access_method(inst) != STAB_OK) return 0;
  AccessMethod* m = inst->method;
  if (!last) {
    inst->handle.flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
    m->first(&inst->handle);
    if (!cache_handle_is_empty(&inst->handle) && m->lock_current(&inst->handle, inst->lock, false) == 1) {
      // The first slot holds the row: the next move starts after it.
      inst->handle.flags &= static_cast<uint16_t>(~HVIS_REMOVED);
    } else {
      m->next(&inst->handle, inst->lock, false);
    }
  } else {
    inst->handle.flags |= HVIS_BACKWARD;
    m->last(&inst->handle);
    m->prior(&inst->handle, inst->lock, false);
  }
  note_current(inst, on_row(inst));
  return cache_handle_is_empty(&inst->handle) ? 0 : 1;
}

int stab_step(StabInstance* inst, bool backward) {
  if (inst->method == nullptr) return stab_move_to_end(inst, backward);
  AccessMethod* m = inst->method;
  if (backward) m->prior(&inst->handle, inst->lock, false);
  else m->next(&inst->handle, inst->lock, false);
  const bool reached = on_row(inst);
  note_current(inst, reached);
  return reached ? 1 : 0;
}

int stab_column_value(StabInstance* inst, ExprNode* const* values, uint32_t column) {
  if (inst->row.slot == ROW_SLOT_NONE || column >= inst->layout->column_count || values[column] == nullptr) return 0;
  ExprNode* node = values[column];
  const bool loaded = (inst->flags & TINST_VALUES_LOADED) != 0;
  if (loaded && (node->flags & EXPR_EVALUATED)) return 1;
  // The nodes that hold a value from an earlier row give it up; a node of this row's
  // values that is already evaluated keeps it.
  std::vector<ExprNode*> wanted(inst->layout->column_count, nullptr);
  for (uint32_t c = 0; c < inst->layout->column_count; ++c) {
    ExprNode* n = values[c];
    if (n == nullptr) continue;
    if ((n->flags & EXPR_EVALUATED) && loaded && c != column) continue;
    if (!(n->flags & EXPR_NULL) && n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
    n->flags = (n->flags & ~EXPR_EVALUATED) | EXPR_NULL;
    wanted[c] = n;
  }
  // A damaged row: 0 (no value), with error 292 recorded.
  return stab_read_current(inst, wanted.data()) == STAB_OK ? 1 : 0;
}

StabCostFlags stab_cost_flags(const StabInstance* inst, bool special_kind) {
  StabCostFlags f{0, 4};
  if ((cache_handle_is_empty(&inst->handle) && !special_kind) || (inst->handle.flags & HVIS_BACKWARD) != 0)
    f.first = 1;
  return f;
}
