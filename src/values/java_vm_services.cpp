/*
 * Sends every jvm_* and java_* routine of the engine to one process-wide services object through a
 * virtual call. The object is looked up again on each call: an atomic pointer gives the installed
 * implementation, and while it is null a built-in fallback takes the call. The fallback is the
 * base class itself, whose members record a "service not available" error under the routine's name
 * and return that routine's failure value, so callers need no check for a missing implementation.
 * An implementation that overrides only some members gets the same failure answer for the rest.
 */
#include "values/java_vm_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
// The class has no data members, so this single instance can answer several tasks at once without
// locking.
JavaVmServices g_java_vm_unavailable;
// Null means nothing is installed. The pointer does not own its target, and its constant
// initialization makes it readable even by code that runs during static initialization.
std::atomic<JavaVmServices*> g_java_vm_services{nullptr};
}  // namespace

// The release store pairs with the acquire load in java_services, so a task that sees the pointer
// also sees the fully built object behind it. The previous object is neither deleted nor waited
// for: whoever installed it must keep it alive while calls may still be running in it.
void java_set_services(JavaVmServices* services) { g_java_vm_services.store(services, std::memory_order_release); }
JavaVmServices* java_services() {
  // The pointer is loaded once into a local so that the null test and the returned value agree
  // even if another store lands in between.
  JavaVmServices* s = g_java_vm_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_java_vm_unavailable;
}

// ---- The "not available" answers ---------------------------------------------------------

int JavaVmServices::ensure_for_database(Database*) {
  service_unavailable("jvm_ensure_for_database");
  return 0;
}
// A null holder is also the answer for a connection with no Java state, so only the recorded error
// tells the two cases apart.
JavaHolder* JavaVmServices::connection_holder(Connection*) {
  service_unavailable("jvm_connection_holder");
  return nullptr;
}
JavaEnvironment* JavaVmServices::holder_get_env(JavaHolder*, Database*, int) {
  service_unavailable("jvm_holder_get_env");
  return nullptr;
}
JavaRef JavaVmServices::holder_get_loader(JavaHolder*, JavaEnvironment*, JniEnv*) {
  service_unavailable("jvm_holder_get_loader");
  return nullptr;
}
// Null means that no entry was made, so there is nothing for leave to end.
JniEnv* JavaVmServices::enter(JavaEnvironment*, Connection*, int) {
  service_unavailable("jvm_enter");
  return nullptr;
}
void JavaVmServices::leave(JavaEnvironment*, JniEnv*) {
  service_unavailable("jvm_leave");
}
const JavaClassNode* JavaVmServices::class_of_type(JavaEnvironment*, JniEnv*, int16_t) {
  service_unavailable("jvm_class_of_type");
  return nullptr;
}
JavaRef JavaVmServices::class_object(JavaEnvironment*, JniEnv*, JavaClassNode*) {
  service_unavailable("jvm_class_object");
  return nullptr;
}
// Zero also reads as a plain "not assignable"; the recorded error is the only sign that the
// question was never answered.
int JavaVmServices::class_assignable(JavaEnvironment*, JniEnv*, const JavaClassNode*, const JavaClassNode*) {
  service_unavailable("jvm_class_assignable");
  return 0;
}
int JavaVmServices::is_instance(JavaEnvironment*, JniEnv*, JavaRef, const JavaClassNode*) {
  service_unavailable("jvm_is_instance");
  return 0;
}
// The entry is cleared first, so a reused one cannot keep class or method pointers from an earlier
// lookup: all its pointers become null and its generation 0. A null out is accepted.
int JavaVmServices::lookup_class_entry(JavaEnvironment*, JniEnv*, JavaClassEntry* out, int16_t) {
  if (out != nullptr) *out = JavaClassEntry{};
  service_unavailable("jvm_lookup_class_entry");
  return 0;
}
// Here 0 means success, unlike in the lookups above, so the failure value has to be -1.
int JavaVmServices::fetch_class_bytes(JavaEnvironment*, JniEnv*, Connection*, const char*, ExprNode*) {
  service_unavailable("jvm_fetch_class_bytes");
  return -1;
}
JavaRef JavaVmServices::cached_class(void*, JniEnv*, int) {
  service_unavailable("java_cached_class");
  return nullptr;
}
// Zero is also the answer when no Java exception was pending, so the result alone does not show
// that the check was skipped.
int JavaVmServices::after_throw(void*, JniEnv*, void*) {
  service_unavailable("java_after_throw");
  return 0;
}
int JavaVmServices::check_object_stream(JavaEnvironment*, JniEnv*, Connection*, ValueInputStream*) {
  service_unavailable("jvm_check_object_stream");
  return 0;
}
JavaRef JavaVmServices::read_object(JavaEnvironment*, JniEnv*, Connection*, ValueInputStream*) {
  service_unavailable("jvm_read_object");
  return nullptr;
}
// As with fetch_class_bytes, 0 would mean success, hence -1. The target node is left untouched.
int JavaVmServices::write_object(JavaEnvironment*, JniEnv*, Connection*, int, JavaRef, ExprNode*) {
  service_unavailable("jvm_write_object");
  return -1;
}
int JavaVmServices::support_call_a(JavaEnvironment*, JniEnv*, Connection*, int32_t) {
  service_unavailable("jvm_support_call_a");
  return 0;
}
int JavaVmServices::support_call_b(JavaEnvironment*, JniEnv*, Connection*, int32_t) {
  service_unavailable("jvm_support_call_b");
  return 0;
}
JavaRef JavaVmServices::new_global_ref(JniEnv*, JavaRef) {
  service_unavailable("jvm_new_global_ref");
  return nullptr;
}
void JavaVmServices::delete_global_ref(JniEnv*, JavaRef) {
  service_unavailable("jvm_delete_global_ref");
}
void JavaVmServices::delete_local_ref(JniEnv*, JavaRef) {
  service_unavailable("jvm_delete_local_ref");
}
// No comparison is made, not even of the pointers: passing the same reference twice still answers
// 0, which reads as "different objects".
int JavaVmServices::same_object(JniEnv*, JavaRef, JavaRef) {
  service_unavailable("jvm_same_object");
  return 0;
}
// The return value says whether the call worked and *out_equal carries the verdict. Both are 0
// here, so a caller must test the return value before believing "not equal".
int JavaVmServices::call_equals(JniEnv*, const JavaClassEntry*, JavaRef, JavaRef, int* out_equal) {
  if (out_equal != nullptr) *out_equal = 0;
  service_unavailable("jvm_call_equals");
  return 0;
}
// The cleared *out_order of 0 would read as "same order", so the verdict counts only when the
// return value is nonzero.
int JavaVmServices::call_compare(JniEnv*, const JavaClassEntry*, JavaRef, JavaRef, int* out_order) {
  if (out_order != nullptr) *out_order = 0;
  service_unavailable("jvm_call_compare");
  return 0;
}
int JavaVmServices::string_to_value(JniEnv*, JavaRef, ExprNode*) {
  service_unavailable("jvm_string_to_value");
  return 0;
}
int JavaVmServices::object_to_text(JniEnv*, JavaRef, ExprNode*) {
  service_unavailable("jvm_object_to_text");
  return 0;
}
JavaRef JavaVmServices::value_to_object(JniEnv*, ExprNode*, int) {
  service_unavailable("jvm_value_to_object");
  return nullptr;
}
JavaRef JavaVmServices::value_to_object_of_class(JniEnv*, ExprNode*, const JavaClassNode*) {
  service_unavailable("jvm_value_to_object_of_class");
  return nullptr;
}
JavaRef JavaVmServices::object_to_class(JniEnv*, JavaRef, const JavaClassNode*, int) {
  service_unavailable("jvm_object_to_class");
  return nullptr;
}

// ---- The routines -------------------------------------------------------------------------

int jvm_ensure_for_database(Database* database) { return java_services()->ensure_for_database(database); }
JavaHolder* jvm_connection_holder(Connection* connection) { return java_services()->connection_holder(connection); }
// The environment comes from the holder, and jvm_enter then takes that environment, so the calls
// run in the order holder, environment, entry.
JavaEnvironment* jvm_holder_get_env(JavaHolder* holder, Database* database, int create) { return java_services()->holder_get_env(holder, database, create); }
JavaRef jvm_holder_get_loader(JavaHolder* holder, JavaEnvironment* env, JniEnv* jni) { return java_services()->holder_get_loader(holder, env, jni); }
JniEnv* jvm_enter(JavaEnvironment* env, Connection* connection, int attach) { return java_services()->enter(env, connection, attach); }
// The services are looked up afresh here, so replacing the implementation between jvm_enter and
// jvm_leave would send the two halves of one entry to different objects. Installing once, before
// tasks run, rules that out.
void jvm_leave(JavaEnvironment* env, JniEnv* jni) { java_services()->leave(env, jni); }
const JavaClassNode* jvm_class_of_type(JavaEnvironment* env, JniEnv* jni, int16_t type_id) { return java_services()->class_of_type(env, jni, type_id); }
JavaRef jvm_class_object(JavaEnvironment* env, JniEnv* jni, JavaClassNode* node) { return java_services()->class_object(env, jni, node); }
int jvm_class_assignable(JavaEnvironment* env, JniEnv* jni, const JavaClassNode* a, const JavaClassNode* b) { return java_services()->class_assignable(env, jni, a, b); }
int jvm_is_instance(JavaEnvironment* env, JniEnv* jni, JavaRef object, const JavaClassNode* class_node) { return java_services()->is_instance(env, jni, object, class_node); }
int jvm_lookup_class_entry(JavaEnvironment* env, JniEnv* jni, JavaClassEntry* out, int16_t class_id) { return java_services()->lookup_class_entry(env, jni, out, class_id); }
int jvm_fetch_class_bytes(JavaEnvironment* env, JniEnv* jni, Connection* connection, const char* class_name, ExprNode* target) { return java_services()->fetch_class_bytes(env, jni, connection, class_name, target); }
JavaRef java_cached_class(void* java_state, JniEnv* jni, int index) { return java_services()->cached_class(java_state, jni, index); }
int java_after_throw(void* state_or_env, JniEnv* jni, void* reserved) { return java_services()->after_throw(state_or_env, jni, reserved); }
int jvm_check_object_stream(JavaEnvironment* env, JniEnv* jni, Connection* connection, ValueInputStream* stream) { return java_services()->check_object_stream(env, jni, connection, stream); }
JavaRef jvm_read_object(JavaEnvironment* env, JniEnv* jni, Connection* connection, ValueInputStream* stream) { return java_services()->read_object(env, jni, connection, stream); }
// Test the result against 0 rather than for truth: success is 0 and failure is -1, which is
// nonzero. The kind is one of the JAVA_SERIALIZE_* values and is passed on unchecked.
int jvm_write_object(JavaEnvironment* env, JniEnv* jni, Connection* connection, int kind, JavaRef object, ExprNode* target) { return java_services()->write_object(env, jni, connection, kind, object, target); }
int jvm_support_call_a(JavaEnvironment* env, JniEnv* jni, Connection* connection, int32_t value) { return java_services()->support_call_a(env, jni, connection, value); }
int jvm_support_call_b(JavaEnvironment* env, JniEnv* jni, Connection* connection, int32_t value) { return java_services()->support_call_b(env, jni, connection, value); }
JavaRef jvm_new_global_ref(JniEnv* jni, JavaRef object) { return java_services()->new_global_ref(jni, object); }
// JNI keeps global and local references apart, so each must be released through the routine of its
// own kind.
void jvm_delete_global_ref(JniEnv* jni, JavaRef object) { java_services()->delete_global_ref(jni, object); }
void jvm_delete_local_ref(JniEnv* jni, JavaRef object) { java_services()->delete_local_ref(jni, object); }
int jvm_same_object(JniEnv* jni, JavaRef a, JavaRef b) { return java_services()->same_object(jni, a, b); }
// The entry must have been filled by jvm_lookup_class_entry. Its equals_method is null when the
// class has no equality method of its own, and this forwarder does not check for that.
int jvm_call_equals(JniEnv* jni, const JavaClassEntry* entry, JavaRef a, JavaRef b, int* out_equal) { return java_services()->call_equals(jni, entry, a, b, out_equal); }
int jvm_call_compare(JniEnv* jni, const JavaClassEntry* entry, JavaRef a, JavaRef b, int* out_order) { return java_services()->call_compare(jni, entry, a, b, out_order); }
int jvm_string_to_value(JniEnv* jni, JavaRef string, ExprNode* target) { return java_services()->string_to_value(jni, string, target); }
int jvm_object_to_text(JniEnv* jni, JavaRef object, ExprNode* target) { return java_services()->object_to_text(jni, object, target); }
JavaRef jvm_value_to_object(JniEnv* jni, ExprNode* value, int form) { return java_services()->value_to_object(jni, value, form); }
JavaRef jvm_value_to_object_of_class(JniEnv* jni, ExprNode* value, const JavaClassNode* class_node) { return java_services()->value_to_object_of_class(jni, value, class_node); }
JavaRef jvm_object_to_class(JniEnv* jni, JavaRef object, const JavaClassNode* class_node, int cast) { return java_services()->object_to_class(jni, object, class_node, cast); }
