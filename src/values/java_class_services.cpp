/*
 * Sends every question about installed Java classes through one replaceable service object, so
 * callers need no test for a missing registry. Each jcls_* routine fetches the current object
 * through jcls_services() and calls the matching virtual member. With nothing installed that
 * object is a plain base instance, whose members report the routine's name to service_unavailable
 * and give null where they return a value. The one piece of changing state is an atomic pointer,
 * which does not own its target.
 */
#include "values/java_class_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
JavaClassServices g_java_class_unavailable;
std::atomic<JavaClassServices*> g_java_class_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads below: a thread that sees the pointer also sees
// the finished object behind it. The previous implementation is not deleted, so its owner must do
// that.
void jcls_set_services(JavaClassServices* services) { g_java_class_services.store(services, std::memory_order_release); }
JavaClassServices* jcls_services() {
  JavaClassServices* s = g_java_class_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_java_class_unavailable;
}
// Tests the raw pointer, since jcls_services() hides a missing implementation behind the fallback;
// asking here records no error.
bool jcls_services_installed() { return g_java_class_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

JavaClassNode* JavaClassServices::find_installed(const char*) {
  service_unavailable("jcls_find_installed");
  return nullptr;
}
JavaClassNode* JavaClassServices::by_id(int32_t, int) {
  service_unavailable("jcls_by_id");
  return nullptr;
}
JavaClassNode* JavaClassServices::by_type_id(int16_t, int) {
  service_unavailable("jcls_by_type_id");
  return nullptr;
}
const char* JavaClassServices::name_text(const JavaClassNode*) {
  service_unavailable("jcls_name_text");
  return nullptr;
}
JavaClassNode* JavaClassServices::lookup_with_key(const char*, void**) {
  service_unavailable("jcls_lookup_with_key");
  return nullptr;
}
void JavaClassServices::mark_linked(JavaClassNode*) {
  service_unavailable("jcls_mark_linked");
}
void JavaClassServices::set_class_id(UserType*, int32_t) {
  service_unavailable("jcls_set_class_id");
}

// ---- The routines the callers call -------------------------------------------------------

JavaClassNode* jcls_find_installed(const char* name) { return jcls_services()->find_installed(name); }
JavaClassNode* jcls_by_id(int32_t class_id, int flag) { return jcls_services()->by_id(class_id, flag); }
JavaClassNode* jcls_by_type_id(int16_t type_id, int flag) { return jcls_services()->by_type_id(type_id, flag); }
const char* jcls_name_text(const JavaClassNode* node) { return jcls_services()->name_text(node); }
JavaClassNode* jcls_lookup_with_key(const char* name, void** out_key) { return jcls_services()->lookup_with_key(name, out_key); }
void jcls_mark_linked(JavaClassNode* node) { jcls_services()->mark_linked(node); }
void jcls_set_class_id(UserType* type, int32_t class_id) { jcls_services()->set_class_id(type, class_id); }
