// The built-in provider's twelve estimate slots (est_*) over the EstimateCache of each open
// database: the access folder's ProviderEstimateService, installed into the provider at
// start-up (est_install_provider_service). The storage open binds the database's cache to
// its page-cache number (est_bind) and opens it through the est_open slot; the close saves
// and closes it (est_save, est_close) and unbinds it.
//
// The slots that name a table, a column or a constant value pass the catalog's objects
// (TableDef, ColumnDef, ExprNode), which this folder cannot read: the catalog installs an
// EstimateSubjectServices that says which database, table id, column number and flags and
// which value hash they stand for. Without it those slots record nothing and answer -1.0.
//
// Thread-safety: bind and unbind run while the database admits no task; the slots read the
// per-number pointers without a lock (atomics). The caches are thread-safe (estimate_cache.h).
#pragma once

#include <cstdint>

#include "access/estimate_cache.h"

struct ExprNode;

struct EstSubject {
  uint8_t database = 0;       // page-cache number
  uint32_t table_id = 0;
  uint32_t column = 0;        // the column's own number (columns only)
  uint32_t column_flags = 0;  // EST_COLUMN_* (columns only)
};

class EstimateSubjectServices {
 public:
  // False when the object cannot be keyed (then nothing is recorded or answered).
  virtual bool table(void* table, EstSubject* out) = 0;
  virtual bool column(void* column, EstSubject* out) = 0;
  virtual bool value(ExprNode* value, EstValue* out) = 0;
  // The statistics' lower bound of a column, when they give one.
  virtual bool statistics_lower(void* statistics, double* out) = 0;

 protected:
  ~EstimateSubjectServices() = default;
};

void est_install_provider_service();
// nullptr uninstalls.
void est_set_subject_services(EstimateSubjectServices* services);
// The installed keys' services, or null.
EstimateSubjectServices* est_subject_services();
// The cache of page-cache database `number` (its `database` field is set to the number).
void est_bind(uint8_t number, EstimateCache* cache);
void est_unbind(uint8_t number);
EstimateCache* est_cache_of(uint8_t number);
