// Test doubles of the database, connection, option and row services that the string and
// numeric type operations and the client value transfer reach, until those modules are
// merged. A test sets the collation, the padding flag and the connection's state through
// the test_* hooks (test_string_services.h).
#include "values_test_services.h"
#include "catalog/database.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "values/client_channel.h"
#include "test_string_services.h"
#include "values/collation.h"
#include "values/row_frame.h"

namespace {
bool g_padding = false;
uint16_t g_format = 41;
uint32_t g_db_flags = 0;
TestConnectionState* g_connection = nullptr;
bool g_converts = false;
}  // namespace

const Collation* test_ascii_collation() {
  static Collation* collation = [] {
    auto* c = new Collation();
    cpt_init(c);
    cpt_build_case_tables(c, nullptr, false, false);
    cpt_finish(c, false);
    return c;
  }();
  return collation;
}

const Collation* test_utf8_collation() {
  static Collation* collation = [] {
    auto* c = new Collation();
    cpt_init(c);
    cpt_build_case_tables(c, nullptr, false, false);
    for (int b = 0xC0; b <= 0xDF; ++b) c->class_bits[b] |= 1;
    for (int b = 0xE0; b <= 0xEF; ++b) c->class_bits[b] |= 2;
    for (int b = 0xF0; b <= 0xF7; ++b) c->class_bits[b] |= 3;
    cpt_finish(c, false);
    return c;
  }();
  return collation;
}

void test_strings_set_database(const Collation* collation, bool padding, uint16_t format,
                               uint32_t flags) {
  test_db_set_collation(collation);
  g_padding = padding;
  g_format = format;
  g_db_flags = flags;
}
void test_strings_set_connection(TestConnectionState* state) { g_connection = state; }
void test_strings_set_converts(bool converts) { g_converts = converts; }
Connection* test_strings_connection() { return reinterpret_cast<Connection*>(g_connection); }

bool ValuesTestDatabase::blank_padding(const Database*) { return g_padding; }
uint16_t ValuesTestDatabase::format_version(const Database*) { return g_format; }
uint32_t ValuesTestDatabase::flags_word(const Database*) { return g_db_flags; }
uint32_t ValuesTestRows::long_reference_size(const Database*) { return 12; }

ClientChannel* ValuesTestConnection::client_channel(Connection* c) {
  return c != nullptr ? reinterpret_cast<TestConnectionState*>(c)->channel : nullptr;
}
bool ValuesTestConnection::client_blank_padding(const Connection* c) {
  return c != nullptr && reinterpret_cast<const TestConnectionState*>(c)->client_blank_padding;
}
bool ValuesTestServer::converts_characters() { return g_converts; }
bool ValuesTestPlans::column_row_position(const ExprNode*, ValueRowPosition* out) {
  *out = ValueRowPosition{7, 9, 3, 2, false};
  return true;
}
// db_name_table: test_double_database.cpp (the user-type tests intern names).
