/*
 * Routes row-share estimates and feedback to an installed StatisticsServices object, kept in one
 * plain pointer that is not owned here. stat_services() picks that object or a static fallback
 * whose members record the failure and answer false, null or nothing. Two free functions forward
 * to it; the predicate estimates and the feedback members have no forwarder here and are reached
 * through the object stat_services() returns.
 */
#include "values/statistics_services.h"

#include "runtime/service_unavailable.h"

namespace {
StatisticsServices g_statistics_unavailable;
StatisticsServices* g_statistics_services = nullptr;
}  // namespace

void stat_set_services(StatisticsServices* services) { g_statistics_services = services; }
StatisticsServices* stat_services() { return g_statistics_services != nullptr ? g_statistics_services : &g_statistics_unavailable; }

// *fraction and *sources stay unwritten on this path, so a caller may read them only after true.
bool StatisticsServices::estimate(Database*, ExprNode*, ExprNode*, int, double*, uint32_t*) {
  service_unavailable("stat_estimate");
  return false;
}
const char* StatisticsServices::estimate_source_text(Database*, ExprNode*, uint32_t) {
  service_unavailable("stat_estimate_source_text");
  return nullptr;
}

// The SelEstimate is left untouched, so the allowed source mask the caller put in it survives the
// failure.
bool StatisticsServices::estimate_comparison(Database*, ExprNode*, ExprNode*, ExprNode*, int, SelEstimate*) {
  service_unavailable("stat_estimate_comparison");
  return false;
}
bool StatisticsServices::estimate_between(Database*, ExprNode*, ExprNode*, ExprNode*, bool, bool, SelEstimate*) {
  service_unavailable("stat_estimate_between");
  return false;
}
bool StatisticsServices::estimate_is_null(Database*, ExprNode*, SelEstimate*) {
  service_unavailable("stat_estimate_is_null");
  return false;
}
bool StatisticsServices::estimate_pattern(Database*, ExprNode*, ExprNode*, SelEstimate*) {
  service_unavailable("stat_estimate_pattern");
  return false;
}
// Feedback has no result, so the recorded error is the only sign that the observed share was
// dropped.
void StatisticsServices::feedback_comparison(Database*, ExprNode*, int, ExprNode*, const SelEstimate*, double) {
  service_unavailable("stat_feedback_comparison");
}
void StatisticsServices::feedback_between(Database*, ExprNode*, ExprNode*, ExprNode*, bool, bool,
                                          const SelEstimate*, double) {
  service_unavailable("stat_feedback_between");
}
void StatisticsServices::feedback_is_null(Database*, ExprNode*, const SelEstimate*, double) {
  service_unavailable("stat_feedback_is_null");
}
void StatisticsServices::feedback_pattern(Database*, ExprNode*, ExprNode*, const SelEstimate*, double) {
  service_unavailable("stat_feedback_pattern");
}

bool stat_estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                   uint32_t* sources) {
  return stat_services()->estimate(db, column, value, mask, fraction, sources);
}
const char* stat_estimate_source_text(Database* db, ExprNode* column, uint32_t sources) {
  return stat_services()->estimate_source_text(db, column, sources);
}
