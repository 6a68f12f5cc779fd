// Hooks of the Java class registry double (test_double_java_classes.cpp): the value-layer
// tests install class nodes by name, class id and type id, and read what the user-type
// code recorded on them.
#pragma once

#include <cstdint>
#include <string>

struct JavaClassNode;

// The double's class node; the seam sees it as the opaque JavaClassNode.
struct TestJavaClassNode {
  std::string name;
  int32_t class_id = 0;
  int16_t type_id = -1;
  uint32_t flags = 0;  // 0x20: linked to a user type
};

void test_jcls_clear();
inline JavaClassNode* test_jcls_opaque(TestJavaClassNode* node) { return reinterpret_cast<JavaClassNode*>(node); }
inline TestJavaClassNode* test_jcls_node(JavaClassNode* node) { return reinterpret_cast<TestJavaClassNode*>(node); }
inline const TestJavaClassNode* test_jcls_node(const JavaClassNode* node) {
  return reinterpret_cast<const TestJavaClassNode*>(node);
}
TestJavaClassNode* test_jcls_add(const std::string& name, int32_t class_id, int16_t type_id);
// The class id recorded for a user type (jcls_set_class_id), or -1.
int32_t test_jcls_recorded_class_id(const void* user_type);
// The database's special class ids (all 0 and absent when `present` is false).
void test_jcls_set_special_ids(bool present, int32_t a, int32_t b, int32_t c, int32_t d);
