// Change targets of data changes handed to the plan root (see plan_change_targets.h).
#include "exec/plan_change_targets.h"

#include <cstring>
#include <new>

#include "exec/exec_registry.h"
#include "exec/plan_builder.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "optimizer/change_target.h"
#include "optimizer/optimizer.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"

// Moves the optimizer's description of a changed table into the plan: the descriptor is taken from
// the JoinTable, rebuilt as a ChangeTarget in the root's heap, linked at the list's end, then
// freed. The flag word is copied across untranslated, so both sets of constants must keep equal
// values.
static_assert(OPT_TARGET_NO_INSERT == TARGET_NO_INSERT && OPT_TARGET_USABLE == TARGET_USABLE,
              "a descriptor's flags are the change target's");

bool plan_hand_change_target(PlanBuilder* builder, JoinTable* table, TableInstance* instance) {
  OptChangeTarget* record = opt_take_change_target(table);
  if (record == nullptr) return true;
  const auto* sctx = static_cast<const StatementContext*>(builder->optimizer->statement());
  StatementPlan* root = builder->current_root != nullptr ? builder->current_root->plan_object() : nullptr;
  bool ok = true;
  // A missing statement context counts as permission. When this test fails, `ok` stays true, so a
  // skipped target is not reported as an error.
  if (root != nullptr && (sctx == nullptr || (sctx->flags & (SCTX_NO_POSITIONED_CHANGE | SCTX_READ_ONLY)) == 0)) {
    // The correlation name is the statement's: copied behind the record, since the plan may
    // outlive the statement's tree.
    const size_t name_size = record->correlation != nullptr ? std::strlen(record->correlation) + 1 : 0;
    // One block holds both record and name: correlation "emp" adds 4 bytes, terminator included,
    // while a null correlation adds none and leaves `name` null.
    void* block = heap_alloc(root, HEAP_TAG_PLAN_ROOT, sizeof(ChangeTarget) + name_size);
    if (block == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      ok = false;
    } else {
      char* name = nullptr;
      if (name_size != 0) {
        name = static_cast<char*>(block) + sizeof(ChangeTarget);
        std::memcpy(name, record->correlation, name_size);
      }
      auto* target = new (block) ChangeTarget{nullptr, record->creator, record->table_name, name, record->flags,
                                              nullptr, instance};
      ChangeTarget** tail = nullptr;
      ChangeTarget* first = root->change_targets();
      if (first == nullptr) {
        root->set_change_targets(target);
      } else {
        // Walks links rather than nodes, stopping at the null `next` of the last target, so
        // targets keep the order they were handed over.
        for (tail = &first->next; *tail != nullptr; tail = &(*tail)->next) {}
        *tail = target;
      }
    }
  }
  // Also reached after a failed allocation, since the descriptor was taken from the table above.
  opt_change_target_free(record);
  return ok;
}
