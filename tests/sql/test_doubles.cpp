// Test doubles for the services the SQL front end and the component host use from modules
// that have not landed yet (error recording, message texts, engine heaps,
// privileges, the statement-trace hook, component assertions, the connection site).
// Delete each one when its real module is merged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <vector>

#include "runtime/component_host.h"
#include "catalog/database.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "sql/keywords.h"
#include "sql/sql_component.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

std::vector<RecordedError> g_recorded_errors;
int g_error_clears = 0;
SqlParseSite g_test_site{};
bool g_test_site_set = false;
int g_tree_allocators_live = 0;
long g_heap_blocks_live = 0;

struct ErrorTableRow {
  int32_t code;
};

void err_set(uint32_t n, const ErrorTableRow*) { g_recorded_errors.push_back({n, "", ""}); }
void err_set1(uint32_t n, const char* t, const ErrorTableRow*) { g_recorded_errors.push_back({n, t ? t : "", ""}); }
void err_set2(uint32_t n, const char* a, const char* b, const ErrorTableRow*) {
  g_recorded_errors.push_back({n, a ? a : "", b ? b : ""});
}
void err_raise1(uint32_t n, const char* t) { g_recorded_errors.push_back({n, t ? t : "", ""}); }
void err_clear() { ++g_error_clears; }
const ErrorTableRow* err_row_by_code(int32_t) { return nullptr; }
int msg_get_text(uint32_t number, char* buffer, int size) {
  if (number == 9546) return std::snprintf(buffer, size_t(size), " on line ");
  return 0;
}

ValueBuffer* test_text_buffer(const std::string& text) {
  return vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
}

// ---- engine heaps over the C heap (tagged blocks are not tracked by heap here)
void* heap_alloc(void*, uint32_t, size_t size) {
  if (size == 0) return nullptr;
  ++g_heap_blocks_live;
  return std::malloc(size);
}
void heap_free(void* block) {
  if (block == nullptr) return;
  --g_heap_blocks_live;
  std::free(block);
}
void* heap_realloc(void* block, size_t size) { return std::realloc(block, size); }
// Large enough that test statements fit one in-memory buffer.
uint32_t g_heap_oversize_limit = 1u << 20;
uint32_t heap_oversize_limit() { return g_heap_oversize_limit; }

// ---- no current database: buffers are sized by the heap's oversize limit
Database* db_current() { return nullptr; }
uint32_t db_block_limit(const Database*) { return g_heap_oversize_limit; }

int grant_has_privilege(const void*, const void*, int32_t, uint32_t privilege_bits, uint32_t) {
  return (privilege_bits & 1) != 0 ? 1 : 0;
}
void stmt_no_op(void*) {}

void fatal_component_assert(const char* a, const char* b, const char* c) {
  throw std::runtime_error(std::string("component assertion: ") + a + " " + b + " " + c);
}

// ---- connection site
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

bool conn_current_parse_site(SqlParseSite* out) {
  if (!g_test_site_set) return false;
  *out = g_test_site;
  return true;
}
std::vector<HeapAllocatorObject*> g_live_tree_allocators;

HeapAllocatorObject* conn_new_tree_allocator() {
  ++g_tree_allocators_live;
  g_live_tree_allocators.push_back(new TreeAllocator());
  return g_live_tree_allocators.back();
}
void conn_destroy_tree_allocator(HeapAllocatorObject* allocator) {
  --g_tree_allocators_live;
  std::erase(g_live_tree_allocators, allocator);
  delete allocator;
}
void test_free_tree_allocators() {
  while (!g_live_tree_allocators.empty()) conn_destroy_tree_allocator(g_live_tree_allocators.back());
}
HeapAllocatorObject* conn_task_allocator() { return new TreeAllocator(); }
void conn_release_task_allocator(HeapAllocatorObject* allocator) { delete allocator; }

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
