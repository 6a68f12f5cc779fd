// Test double of the catalog's Java class registry, until the catalog lands: a list of
// class nodes that tests install (test_java_classes.h).
#include <map>
#include <memory>
#include <vector>

#include "values_test_services.h"
#include "values/java_class_services.h"
#include "test_java_classes.h"

namespace {
// The list owns the nodes through unique_ptr, so a node keeps its address when the vector grows,
// and pointers handed out earlier stay valid until test_jcls_clear.
std::vector<std::unique_ptr<TestJavaClassNode>> g_nodes;
std::map<const void*, int32_t> g_recorded;
bool g_special_present = false;
int32_t g_special[4] = {0, 0, 0, 0};
}  // namespace

// Frees the nodes, so pointers from test_jcls_add or a lookup dangle afterwards. The four special
// ids keep their values but cannot be read while the present flag is false.
void test_jcls_clear() {
  g_nodes.clear();
  g_recorded.clear();
  g_special_present = false;
}

TestJavaClassNode* test_jcls_add(const std::string& name, int32_t class_id, int16_t type_id) {
  auto node = std::make_unique<TestJavaClassNode>();
  node->name = name;
  node->class_id = class_id;
  node->type_id = type_id;
  g_nodes.push_back(std::move(node));
  return g_nodes.back().get();
}

// Answers -1 for a type that set_class_id has not recorded since the last clear.
int32_t test_jcls_recorded_class_id(const void* user_type) {
  auto it = g_recorded.find(user_type);
  return it == g_recorded.end() ? -1 : it->second;
}

void test_jcls_set_special_ids(bool present, int32_t a, int32_t b, int32_t c, int32_t d) {
  g_special_present = present;
  g_special[0] = a;
  g_special[1] = b;
  g_special[2] = c;
  g_special[3] = d;
}

// The match is exact and case-sensitive; of two nodes with the same name, the one added first
// wins.
JavaClassNode* ValuesTestJavaClasses::find_installed(const char* name) {
  for (auto& n : g_nodes)
    if (n->name == name) return test_jcls_opaque(n.get());
  return nullptr;
}
JavaClassNode* ValuesTestJavaClasses::by_id(int32_t class_id, int) {
  for (auto& n : g_nodes)
    if (n->class_id == class_id) return test_jcls_opaque(n.get());
  return nullptr;
}
// A type id of -1 finds nothing, even when a node carries -1 itself, so nodes without a type do
// not answer for one another.
JavaClassNode* ValuesTestJavaClasses::by_type_id(int16_t type_id, int) {
  for (auto& n : g_nodes)
    if (n->type_id == type_id && type_id != -1) return test_jcls_opaque(n.get());
  return nullptr;
}
const char* ValuesTestJavaClasses::name_text(const JavaClassNode* node) { return test_jcls_node(node)->name.c_str(); }
// The key is the node pointer itself, and a miss stores null in it as well.
JavaClassNode* ValuesTestJavaClasses::lookup_with_key(const char* name, void** out_key) {
  JavaClassNode* n = jcls_find_installed(name);
  if (out_key != nullptr) *out_key = n;
  return n;
}
void ValuesTestJavaClasses::mark_linked(JavaClassNode* node) { test_jcls_node(node)->flags |= 0x20; }
void ValuesTestJavaClasses::set_class_id(UserType* type, int32_t class_id) { g_recorded[type] = class_id; }
// When no special ids are set, the caller's array is left untouched.
bool ValuesTestDatabase::java_special_class_ids(Database*, int32_t out[4]) {
  if (!g_special_present) return false;
  for (int i = 0; i < 4; ++i) out[i] = g_special[i];
  return true;
}
