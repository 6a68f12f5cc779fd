// Change-target descriptors of data changes (see change_target.h).
#include "optimizer/change_target.h"

#include "catalog/table_def.h"
#include "optimizer/join_table.h"
#include "optimizer/opt_node.h"
#include "optimizer/planner.h"
#include "optimizer/planner_kind.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "sql/parse_nodes.h"

namespace {

// The planner kind is tested before the downcast, because table_planner may hold a planner that is
// not a TablePlanner; such a member, or one without a planner, gives null.
TableDef* member_base_table(const JoinTable* table) {
  auto* planner = static_cast<BasePlanner*>(table->table_planner);
  if (planner == nullptr || planner->planner_kind() != PLANNER_KIND_TABLE) return nullptr;
  return static_cast<TablePlanner*>(planner)->table;
}

bool changes_rows(BasePlanner* planner) {
  switch (planner->planner_kind()) {
    case PLANNER_KIND_DELETE: case PLANNER_KIND_UPDATE: case PLANNER_KIND_INSERT: return true;
    default: return false;
  }
}

}  // namespace

bool opt_is_change_target(const JoinTable* table) {
  return table != nullptr && table->reference != nullptr &&
         (table->reference->bound.marks & TREF_MARK_CHANGE_TARGET) != 0 && member_base_table(table) != nullptr;
}

bool opt_change_target(JoinTable* table) {
  // True here means nothing is left to do: the member is no target, or it already has its
  // descriptor, which a second call must not replace.
  if (!opt_is_change_target(table) || table->change_target != nullptr) return true;
  TableDef* def = member_base_table(table);
  auto* record = static_cast<OptChangeTarget*>(opt_alloc(sizeof(OptChangeTarget), table, HEAP_TAG_GENERIC));
  if (record == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  // Temporary tables get flags 0x6 (usable, no insert), other tables 0x4.
  const bool temporary = def->kind == TABLE_KIND_TEMP_GLOBAL || def->kind == TABLE_KIND_TEMP_LOCAL;
  *record = OptChangeTarget{def, int32_t(def->owner), def->name_text(), table->reference->correlation,
                            OPT_TARGET_USABLE | (temporary ? OPT_TARGET_NO_INSERT : 0u)};
  // From here the member holds the record until it is taken.
  table->change_target = record;
  return true;
}

bool planner_change_targets(BasePlanner* planner) {
  if (planner == nullptr || !changes_rows(planner)) return true;
  OptPtrList* members = planner->member_list();
  const uint32_t n = optlist_count(members);
  for (uint32_t i = 0; i < n; ++i) {
    auto* t = static_cast<JoinTable*>(optlist_get(members, i));
    // Empty slots and other reference kinds are skipped, not treated as failures.
    if (t == nullptr || (t->reference_kind != JOIN_REF_ORDINARY && t->reference_kind != JOIN_REF_INSERT_SOURCE)) {
      continue;
    }
    // Descriptors made for earlier members stay on them when a later one fails.
    if (!opt_change_target(t)) return false;
  }
  return true;
}

OptChangeTarget* opt_take_change_target(JoinTable* table) {
  if (table == nullptr) return nullptr;
  auto* record = static_cast<OptChangeTarget*>(table->change_target);
  // Clearing the member's pointer passes ownership to the caller, so a second take returns null.
  table->change_target = nullptr;
  return record;
}

void opt_change_target_free(OptChangeTarget* target) { opt_free(target); }
