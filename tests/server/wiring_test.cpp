// The server's installation of the engine's services: once installed, the lower folders'
// seams answer from the engine (no "not available" error), and removing them puts the
// "not available" answers back.
#include <gtest/gtest.h>

#include "catalog/database_statistics.h"
#include "exec/memory_monitor.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "server/engine_services.h"
#include "values/statistics_services.h"

namespace engine_services_test {

TEST(EngineServices, InstalledServicesAnswerFromTheEngine) {
  srv_install_engine_services();
  err_clear();
  // The memory monitor counts the worker tasks running (none in this test).
  EXPECT_EQ(memmon_services()->engine_worker_tasks(), 0u);
  EXPECT_FALSE(err_pending());
  // Predicates ask execution: a node that is no column reference reads no column.
  EXPECT_EQ(pred_table_services()->column_of(nullptr), nullptr);
  EXPECT_FALSE(pred_table_accepts_search_arguments(nullptr));
  EXPECT_FALSE(err_pending());
  // Index scans report to the statistics.
  EXPECT_NE(it_scan_feedback(), nullptr);
  // The values layer's estimate asks the manager: no database, no manager, no estimate,
  // and no error.
  double fraction = 0;
  uint32_t sources = 0;
  EXPECT_FALSE(stat_estimate(nullptr, nullptr, nullptr, 2, &fraction, &sources));
  EXPECT_FALSE(err_pending());

  srv_remove_engine_services();
  EXPECT_EQ(it_scan_feedback(), nullptr);
  EXPECT_EQ(memmon_services()->engine_worker_tasks(), 0u);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
  err_clear();
  EXPECT_EQ(pred_table_services()->column_of(nullptr), nullptr);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
  err_clear();
}

}  // namespace engine_services_test
