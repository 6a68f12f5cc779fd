// The estimate cache's keys of the catalog's objects (see estimate_subjects.h).
#include "catalog/estimate_subjects.h"

#include "access/estimate_service.h"
#include "cache/database_file.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/table_def.h"
#include "runtime/database_services.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

// The cache reads the value's node flags as they are.
static_assert(EST_VALUE_KEYED == EXPR_EVALUATED);
static_assert(EST_VALUE_LOOSE_A == EXPR_CONSTANT && EST_VALUE_LOOSE_B == EXPR_PER_EXECUTION);

namespace {

class CatalogEstimateSubjects final : public EstimateSubjectServices {
 public:
  bool table(void* t, EstSubject* out) override {
    auto* def = static_cast<TableDef*>(t);
    if (def == nullptr || def->database == nullptr) return false;
    DbFileSet* set = db_file_set(def->database);
    if (set == nullptr) return false;
    out->database = set->database;
    out->table_id = def->id();
    return true;
  }
  bool column(void* c, EstSubject* out) override {
    auto* def = static_cast<ColumnDef*>(c);
    if (def == nullptr || def->table == nullptr || !table(def->table, out)) return false;
    out->column = def->column_number;
    const TypeDescriptor* d = def->type.descriptor;
    out->column_flags = d == nullptr || d->has_class(TYPE_CLASS_LONG) ? EST_COLUMN_NO_ESTIMATES : 0;
    return true;
  }
  bool value(ExprNode* v, EstValue* out) override {
    if (v == nullptr || (v->flags & EXPR_EVALUATED) == 0) return false;
    out->is_null = (v->flags & EXPR_NULL) != 0;
    if (!out->is_null) {
      const TypeDescriptor* d = v->type.descriptor;
      if (d == nullptr || d->has_class(TYPE_CLASS_LONG)) return false;
      out->hash = d->hash(v);
    }
    // The node's flag word as the cache reads it: bit 1 (evaluated) keys the value, bits 8
    // and 13 (constant, per execution) let it be recorded from the threshold on.
    out->flags = v->flags;
    return true;
  }
  bool statistics_lower(void*, double*) override { return false; }
};

CatalogEstimateSubjects g_subjects;

}  // namespace

EstimateSubjectServices* cat_estimate_subjects() { return &g_subjects; }
