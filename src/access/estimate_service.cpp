// The provider's estimate slots over the caches of the open databases (estimate_service.h).
#include "access/estimate_service.h"

#include <atomic>

#include "cache/dbfile_result.h"
#include "cache/storage_provider.h"
#include "runtime/error_codes.h"

namespace {

// Connects the storage provider's estimate slots to the cache bound to each database number. A
// slot finds its cache by number, or asks the installed subject services to turn a catalog object
// into a database number and ids, and then calls the matching est_ function. Pointers to caches
// and services are held here without ownership, so whoever binds or installs them must keep them
// alive until they are replaced or cleared. When no cache is found, notes do nothing, fraction
// queries give EST_UNKNOWN, and open and reset report DBFILE_NOT_AVAILABLE.
std::atomic<EstimateCache*> g_caches[256];
std::atomic<EstimateSubjectServices*> g_subjects{nullptr};

EstimateCache* cache_of(uint8_t number) { return g_caches[number].load(std::memory_order_acquire); }

EstimateSubjectServices* subjects() { return g_subjects.load(std::memory_order_acquire); }

// The subject is meaningful only when a cache comes back. Null also covers a database with no
// cache bound.
EstimateCache* table_cache(void* table, EstSubject* s) {
  EstimateSubjectServices* k = subjects();
  return k != nullptr && table != nullptr && k->table(table, s) ? cache_of(s->database) : nullptr;
}

// For the note slots the service must fill in table id, column number and flags as well as the
// database, since they take all of these from the subject.
EstimateCache* column_cache(void* column, EstSubject* s) {
  EstimateSubjectServices* k = subjects();
  return k != nullptr && column != nullptr && k->column(column, s) ? cache_of(s->database) : nullptr;
}

// A value the cache can key; none (nothing stored or answered for it) otherwise.
const EstValue* value_of(ExprNode* value, EstValue* out) {
  EstimateSubjectServices* k = subjects();
  // The result points into the caller's own EstValue. A null travels on as an unusable value:
  // notes drop it, est_get answers unknown and est_threshold_for answers 1.0.
  return k != nullptr && value != nullptr && k->value(value, out) ? out : nullptr;
}

// Null makes the note functions fall back to the cache's own threshold.
const double* lower_of(void* statistics, double* out) {
  EstimateSubjectServices* k = subjects();
  return k != nullptr && statistics != nullptr && k->statistics_lower(statistics, out) ? out : nullptr;
}

int32_t status_of(uint32_t row) { return row == uint32_t(ERR_SUCCESS) ? 0 : int32_t(row); }

class EstimateService final : public ProviderEstimateService {
 public:
  int32_t open(uint8_t d) override {
    EstimateCache* c = cache_of(d);
    return c != nullptr ? status_of(est_open(c)) : DBFILE_NOT_AVAILABLE;
  }
  void close(uint8_t d) override {
    if (EstimateCache* c = cache_of(d)) est_close(c);
  }
  void save(uint8_t d) override {
    if (EstimateCache* c = cache_of(d)) est_save(c);
  }
  int32_t reset(uint8_t d) override {
    EstimateCache* c = cache_of(d);
    return c != nullptr ? status_of(est_reset(c)) : DBFILE_NOT_AVAILABLE;
  }
  void note_column(void* table, uint32_t column, double f, uint32_t extra) override {
    EstSubject s;
    // A table subject brings no column flags, so the flag word tested for EST_COLUMN_NO_ESTIMATES
    // is the caller's extra argument.
    if (EstimateCache* c = table_cache(table, &s)) est_note_column(c, s.table_id, column, extra, f);
  }
  void note_value(void* column, void* statistics, ExprNode* value, uint32_t op, double f, double lower,
                  uint32_t) override {
    EstSubject s;
    EstValue v;
    double bound = 0;
    if (EstimateCache* c = column_cache(column, &s)) {
      // Any nonzero lower counts as true, which lets a small fraction remove an entry and a lower
      // one replace it. v and bound live on this stack frame, long enough for the call.
      est_note_value(c, s.table_id, s.column, s.column_flags, value_of(value, &v), int(op), f, lower != 0,
                     lower_of(statistics, &bound));
    }
  }
  void note_value2(void* column, void* statistics, ExprNode* value, double f, double lower, uint32_t) override {
    EstSubject s;
    EstValue v;
    double bound = 0;
    if (EstimateCache* c = column_cache(column, &s)) {
      est_note_value2(c, s.table_id, s.column, s.column_flags, value_of(value, &v), f, lower != 0,
                      lower_of(statistics, &bound));
    }
  }
  double get(void* table, uint32_t column, uint32_t op, ExprNode* value) override {
    EstSubject s;
    EstValue v;
    EstimateCache* c = table_cache(table, &s);
    return c != nullptr ? est_get(c, s.table_id, column, int(op), value_of(value, &v)) : EST_UNKNOWN;
  }
  double get2(void* table, uint32_t column, ExprNode* value) override {
    EstSubject s;
    EstValue v;
    EstimateCache* c = table_cache(table, &s);
    return c != nullptr ? est_get2(c, s.table_id, column, value_of(value, &v)) : EST_UNKNOWN;
  }
  double get_column(void* table, uint32_t column) override {
    EstSubject s;
    EstimateCache* c = table_cache(table, &s);
    return c != nullptr ? est_get_column(c, s.table_id, column) : EST_UNKNOWN;
  }
  double threshold(uint8_t d) override {
    EstimateCache* c = cache_of(d);
    return c != nullptr ? est_threshold(c) : EST_UNKNOWN;
  }
  double threshold_for(void* column, ExprNode* value) override {
    EstSubject s;
    EstValue v;
    EstimateCache* c = column_cache(column, &s);
    // Two different answers: -1.0 when no cache is found, but 1.0 when there is one and the value
    // cannot be keyed.
    return c != nullptr ? est_threshold_for(c, value_of(value, &v)) : EST_UNKNOWN;
  }
};

EstimateService g_service;

}  // namespace

void est_install_provider_service() { prov_install_estimate_service(&g_service); }
void est_set_subject_services(EstimateSubjectServices* services) { g_subjects.store(services); }
EstimateSubjectServices* est_subject_services() { return subjects(); }

void est_bind(uint8_t number, EstimateCache* cache) {
  // The number is set before the release store, so a thread that loads the pointer through
  // cache_of also sees it. Binding null has the effect of est_unbind.
  if (cache != nullptr) cache->database = number;
  g_caches[number].store(cache, std::memory_order_release);
}
// Only the pointer is cleared; saving and closing the cache have to come first, because the slots
// can no longer reach it afterwards.
void est_unbind(uint8_t number) { g_caches[number].store(nullptr, std::memory_order_release); }
EstimateCache* est_cache_of(uint8_t number) { return cache_of(number); }
