// Installs the value tests' service doubles (values_test_services.h) before the first test.
#include "values_test_services.h"

namespace {

struct Installer {
  ValuesTestDatabase database;
  ValuesTestOptions options;
  ValuesTestRows rows;
  ValuesTestPlans plans;
  ValuesTestStatistics statistics;
  ValuesTestTableAccess table_access;
  ValuesTestCursors cursors;

  Installer() {
    db_set_services(&database);
    dbopt_set_services(&options);
    row_set_services(&rows);
    plan_set_services(&plans);
    stat_set_services(&statistics);
    auth_set_services(&table_access);
    tcur_set_services(&cursors);
  }
};

Installer g_installer;

}  // namespace
