// Test doubles of the character sets of the server and the database and of the
// connection's last error, until the catalog, server and connection modules are merged.
// Tests set what they answer through the test_text_* hooks (test_string_services.h).
#include "values/client_channel.h"
#include "server/connection_task.h"
#include "test_string_services.h"
#include "values/charset_registry.h"
#include "values_test_services.h"

namespace {
int g_server_charset = 2;    // windows-1252
int g_database_charset = 2;
const ErrorState* g_last_error = nullptr;
}  // namespace

void test_text_set_charsets(int server, int database) {
  g_server_charset = server;
  g_database_charset = database;
}
void test_text_set_last_error(const ErrorState* state) { g_last_error = state; }

int ValuesTestDatabase::charset(const Database*) { return g_database_charset; }
int ValuesTestServer::charset() { return g_server_charset; }
CharsetRegistry* ValuesTestServer::charset_registry() { return cset_process_registry(); }
const ErrorState* ValuesTestConnection::last_error(const Connection*) { return g_last_error; }
