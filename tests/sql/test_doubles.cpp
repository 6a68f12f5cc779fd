// Test doubles for the services the SQL front end and the component host use from modules
// that have not landed yet (the database object, privileges, the statement-trace hook, the
// connection site), installed through their services, and the shared fixtures of
// sql_test_support.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <vector>

#include "runtime/component_host.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "sql/keywords.h"
#include "sql/sql_component.h"
#include "sql_test_services.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

SqlParseSite g_test_site{};
bool g_test_site_set = false;
int g_tree_allocators_live = 0;

RecordedError test_recorded_error() {
  const ErrorState* state = err_current_state();
  RecordedError e{err_row_number(err_state_row(state)), "", ""};
  const size_t used = state->arg_used;
  const size_t first = strnlen(state->args, used);
  e.text1.assign(state->args, first);
  if (first + 1 < used) e.text2.assign(state->args + first + 1, strnlen(state->args + first + 1, used - first - 1));
  return e;
}

ValueBuffer* test_text_buffer(const std::string& text) {
  return vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
}

// ---- no current database: buffers are sized by the heap's oversize limit; privileges
// are granted for the bit 1 only; the statement-trace hook does nothing
Database* SqlTestDatabase::current() { return nullptr; }
int SqlTestGrants::has_privilege(const void*, const void*, int32_t, uint32_t privilege_bits, uint32_t) {
  return (privilege_bits & 1) != 0 ? 1 : 0;
}
void SqlTestStatements::no_op(void*) {}

namespace {
struct Installer {
  SqlTestDatabase database;
  SqlTestGrants grants;
  SqlTestStatements statements;
  SqlTestConnection connection;
  Installer() {
    conn_set_services(&connection);
    db_set_services(&database);
    grant_set_services(&grants);
    stmt_set_services(&statements);
  }
};
Installer g_installer;
}  // namespace

// ---- connection site and counters (the engine heaps count their pages per connection)
uint32_t* SqlTestConnection::counter_array(Connection*) {
  static uint32_t counters[128];
  return counters;
}

namespace {
// A node allocator owning every block it hands out, so a destroyed tree frees all.
class TreeAllocator final : public HeapAllocatorObject {
 public:
  void* alloc(size_t size, uint32_t) override {
    void* p = std::calloc(1, size == 0 ? 1 : size);
    blocks.push_back(p);
    return p;
  }
  void free(void*) override {}
  void* realloc(void* block, size_t size) override {
    void* p = std::realloc(block, size);
    for (auto& b : blocks) {
      if (b == block) b = p;
    }
    return p;
  }
  ~TreeAllocator() override {
    for (void* p : blocks) std::free(p);
  }
  std::vector<void*> blocks;
};
}  // namespace

bool SqlTestConnection::current_parse_site(SqlParseSite* out) {
  if (!g_test_site_set) return false;
  *out = g_test_site;
  return true;
}
std::vector<HeapAllocatorObject*> g_live_tree_allocators;

HeapAllocatorObject* SqlTestConnection::new_tree_allocator() {
  ++g_tree_allocators_live;
  g_live_tree_allocators.push_back(new TreeAllocator());
  return g_live_tree_allocators.back();
}
void SqlTestConnection::destroy_tree_allocator(HeapAllocatorObject* allocator) {
  --g_tree_allocators_live;
  std::erase(g_live_tree_allocators, allocator);
  delete allocator;
}
void test_free_tree_allocators() {
  while (!g_live_tree_allocators.empty()) conn_destroy_tree_allocator(g_live_tree_allocators.back());
}
HeapAllocatorObject* SqlTestConnection::task_allocator() { return new TreeAllocator(); }
void SqlTestConnection::release_task_allocator(HeapAllocatorObject* allocator) { delete allocator; }

// ---- classifier
namespace {
int ascii_compare(const char* a, const char* b, const uint8_t*) { return strcasecmp(a, b); }
int ascii_compare_n(const char* a, const char* b, size_t n, const void*) { return strncasecmp(a, b, n); }
struct AsciiTables {
  uint8_t weights[256];
  uint8_t classes[256];
  ClassifierCollation collation;
  AsciiTables() {
    for (int i = 0; i < 256; ++i) {
      weights[i] = uint8_t(i);
      uint8_t c = 0;
      if ((i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) c |= COLL_CLASS_LETTER;
      if (i >= '0' && i <= '9') c |= COLL_CLASS_DIGIT;
      if (i == ' ' || i == '\t') c |= COLL_CLASS_BLANK;
      classes[i] = c;
    }
    collation = {0, ascii_compare, ascii_compare_n, weights, classes, 0};
  }
};
}  // namespace

CharClassifier* test_ascii_classifier() {
  static AsciiTables tables;
  static CharClassifier* classifier = [] {
    auto* c = new CharClassifier(&tables.collation);
    c->add_ref();
    // The component's class initialisation, without a component (it needs no state).
    lex_build_keyword_hash();
    lex_prepare_keyword_groups();
    sqlc_init_char_classes(c);
    return c;
  }();
  return classifier;
}

ParseOptions test_options(uint32_t flags) {
  ParseOptions o{};
  o.option_flags = flags;
  o.token_buffer_size = 4096;
  o.max_precision = 30;
  o.error_level = 3;
  o.warning_level = 3;
  return o;
}
