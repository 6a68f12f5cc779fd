// The access tests' doubles of the database object, the connection, the server, the options
// and the executor, installed through their service seams before the first test: the cache
// tests' doubles (tests/cache/cache_test_services.h: no gate, run lock or provider, scratch
// counters) plus what the value types ask when they write and read row forms. The access
// tests store integers and binary strings, whose row forms want the plain defaults: no
// database collation, no padding, no options, no client. The collated-key tests set a
// collation and the padding flag for their run (test_access_set_strings).
#include "cache/cache_test_services.h"
#include "runtime/option_services.h"
#include "values/plan_services.h"
#include "access/row_page.h"

namespace {

const Collation* g_access_collation = nullptr;
bool g_access_padding = false;

class AccessTestDatabase final : public CacheTestDatabase {
 public:
  const Collation* collation(const Database*) override { return g_access_collation; }
  NameTable* name_table(Database*) override { return nullptr; }
  bool blank_padding(const Database*) override { return g_access_padding; }
  uint16_t format_version(const Database*) override { return 41; }
  bool month_name_fix(const Database*) override { return false; }
  uint32_t java_setting(Database*) override { return 0; }
  uint32_t flags_word(const Database*) override { return 0; }
};

class AccessTestConnection final : public CacheTestConnection {
 public:
  ClientChannel* client_channel(Connection*) override { return nullptr; }
  OptionSet* option_set(const Connection*) override { return nullptr; }
  bool client_blank_padding(const Connection*) override { return false; }
};

class AccessTestServer final : public CacheTestServer {
 public:
  bool converts_characters() override { return false; }
};

class AccessTestOptions final : public OptionServices {
 public:
  uint32_t value_word(const OptionSet*, int) override { return 0; }
  void* value_ptr(const OptionSet*, int) override { return nullptr; }
};

class AccessTestPlans final : public PlanServices {
 public:
  bool column_row_position(const ExprNode*, ValueRowPosition*) override { return false; }
};

struct Installer {
  AccessTestDatabase database;
  AccessTestConnection connection;
  AccessTestServer server;
  AccessTestOptions options;
  AccessTestPlans plans;
  Installer() {
    db_set_services(&database);
    conn_set_services(&connection);
    srv_set_services(&server);
    dbopt_set_services(&options);
    plan_set_services(&plans);
    rowpg_install_row_services();
  }
};
Installer g_access_test_services;

}  // namespace

void test_access_set_strings(const Collation* collation, bool padding) {
  g_access_collation = collation;
  g_access_padding = padding;
}
