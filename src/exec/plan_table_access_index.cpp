// Index access plans: an index scan bounded by the key bounds of the member's chosen access
// path, driven by IN lists when the path has them (plan_builder.h).
#include "exec/plan_builder.h"
#include "runtime/service_unavailable.h"
#include "values/node_vector.h"

bool plan_path_has_index(const AccessPath* path) {
  // Access paths come with the access-path analysis; until then every member is scanned.
  (void)path;
  return false;
}

PlanIterator* plan_build_index_access(PlanBuilder*, JoinTable*, NodeVector* columns, NodeVector* assigned) {
  expr_vector_free(columns);
  expr_vector_free(assigned);
  service_unavailable("index access plan");
  return nullptr;
}

PlanIterator* plan_build_in_list_drivers(PlanBuilder*, NodeVector*, JoinTable*, bool, NodeVector*, NodeVector*) {
  service_unavailable("IN-list drivers");
  return nullptr;
}
