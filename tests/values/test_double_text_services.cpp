// Test doubles of the collation text services, the character sets of the server and the
// database and the connection's last error, until the catalog, server and connection
// modules are merged. Tests set what they answer through the test_text_* hooks
// (test_string_services.h) and read what the comparison and similarity were asked.
#include <string>

#include "catalog/database.h"
#include "server/client_channel.h"
#include "server/connection_task.h"
#include "test_string_services.h"
#include "values/charset_registry.h"
#include "values/collation.h"

namespace {
int g_server_charset = 2;    // windows-1252
int g_database_charset = 2;
int g_similarity = 0;
int g_compare_scale = 1;
TextServiceCall g_last_call;
const ErrorState* g_last_error = nullptr;
}  // namespace

void test_text_set_charsets(int server, int database) {
  g_server_charset = server;
  g_database_charset = database;
}
void test_text_set_similarity(int answer) { g_similarity = answer; }
void test_text_set_compare_scale(int scale) { g_compare_scale = scale; }
const TextServiceCall& test_text_last_call() { return g_last_call; }
void test_text_set_last_error(const ErrorState* state) { g_last_error = state; }

int db_charset(const Database*) { return g_database_charset; }
int srv_charset() { return g_server_charset; }
CharsetRegistry* srv_charset_registry() { return cset_process_registry(); }
const ErrorState* conn_last_error(const Connection*) { return g_last_error; }

// Weight by weight, then the shorter text first; the answer is scaled so that tests see
// whether callers reduce it to its sign.
int coll_compare_sorted(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                        const Collation* weights) {
  g_last_call = {std::string(reinterpret_cast<const char*>(a), a_length),
                 std::string(reinterpret_cast<const char*>(b), b_length), weights};
  for (size_t i = 0; i < a_length && i < b_length; ++i) {
    int wa = weights != nullptr ? weights->sort_table[a[i]] : a[i];
    int wb = weights != nullptr ? weights->sort_table[b[i]] : b[i];
    if (wa != wb) return (wa - wb) * g_compare_scale;
  }
  return (int(a_length) - int(b_length)) * g_compare_scale;
}

int coll_similarity(const uint8_t* a, const uint8_t* a_end, const uint8_t* b, const uint8_t* b_end,
                    const Collation* collation) {
  g_last_call = {std::string(reinterpret_cast<const char*>(a), size_t(a_end - a)),
                 std::string(reinterpret_cast<const char*>(b), size_t(b_end - b)), collation};
  return g_similarity;
}
