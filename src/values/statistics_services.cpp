#include "values/statistics_services.h"

#include "runtime/service_unavailable.h"

namespace {
StatisticsServices g_unavailable;
StatisticsServices* g_services = nullptr;
}  // namespace

void stat_set_services(StatisticsServices* services) { g_services = services; }
StatisticsServices* stat_services() { return g_services != nullptr ? g_services : &g_unavailable; }

bool StatisticsServices::estimate(Database*, ExprNode*, ExprNode*, int, double*, uint32_t*) {
  service_unavailable("stat_estimate");
  return false;
}
const char* StatisticsServices::estimate_source_text(Database*, ExprNode*, uint32_t) {
  service_unavailable("stat_estimate_source_text");
  return nullptr;
}

bool stat_estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                   uint32_t* sources) {
  return stat_services()->estimate(db, column, value, mask, fraction, sources);
}
const char* stat_estimate_source_text(Database* db, ExprNode* column, uint32_t sources) {
  return stat_services()->estimate_source_text(db, column, sources);
}
