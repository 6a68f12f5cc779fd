// Installs the value tests' service doubles (values_test_services.h) before the first test.
#include "java/java_services.h"
#include "values_test_services.h"

namespace {

// Registers the value tests' service doubles as the process-wide services. The doubles are
// members, so they are fully built before the constructor body passes their addresses on, and they
// live as long as the object that owns them.
struct Installer {
  ValuesTestDatabase database;
  ValuesTestOptions options;
  ValuesTestRows rows;
  ValuesTestPlans plans;
  ValuesTestStatistics statistics;
  ValuesTestTableAccess table_access;
  ValuesTestCursors cursors;
  ValuesTestConnection connection;
  ValuesTestLinks links;
  ValuesTestRequestLog request_log;
  ValuesTestServer server;
  ValuesTestJavaClasses java_classes;
  ValuesTestEvents events;
  ValuesTestProcedures procedures;

  Installer() {
    db_set_services(&database);
    dbopt_set_services(&options);
    row_set_services(&rows);
    plan_set_services(&plans);
    stat_set_services(&statistics);
    auth_set_services(&table_access);
    tcur_set_services(&cursors);
    conn_set_services(&connection);
    comm_set_services(&links);
    rlog_set_services(&request_log);
    srv_set_services(&server);
    jcls_set_services(&java_classes);
    evt_set_services(&events);
    proc_set_services(&procedures);
    java_install_services();  // the engine's own not-hosted Java services
  }
};

// Static initialization constructs this before main starts running tests. It must stay at
// namespace scope, since a shorter-lived object would leave the setters holding dangling pointers.
Installer g_installer;

}  // namespace
