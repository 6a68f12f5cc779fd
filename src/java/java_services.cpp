// The Java services in the not-hosted state: see java_services.h. Each operation that
// needs the VM reports error 203 and answers the failure value of its contract.
#include "java/java_services.h"

#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

// The VM is not available: the error every Java operation reports in this build.
void not_hosted() { err_raise(ERR_JAVA_VM_UNAVAILABLE); }

}  // namespace

int jvm_ensure_for_database(Database*) {
  not_hosted();
  return 0;
}

JavaHolder* jvm_connection_holder(Connection*) { return nullptr; }

JavaEnvironment* jvm_holder_get_env(JavaHolder*, Database*, int) {
  not_hosted();
  return nullptr;
}

JavaRef jvm_holder_get_loader(JavaHolder*, JavaEnvironment*, JniEnv*) {
  not_hosted();
  return nullptr;
}

JniEnv* jvm_enter(JavaEnvironment*, Connection*, int) {
  not_hosted();
  return nullptr;
}

// Nothing was entered, so there is nothing to leave.
void jvm_leave(JavaEnvironment*, JniEnv*) {}

const JavaClassNode* jvm_class_of_type(JavaEnvironment*, JniEnv*, int16_t) {
  not_hosted();
  return nullptr;
}

JavaRef jvm_class_object(JavaEnvironment*, JniEnv*, JavaClassNode*) {
  not_hosted();
  return nullptr;
}

int jvm_class_assignable(JavaEnvironment*, JniEnv*, const JavaClassNode*, const JavaClassNode*) {
  not_hosted();
  return 0;
}

int jvm_is_instance(JavaEnvironment*, JniEnv*, JavaRef, const JavaClassNode*) {
  not_hosted();
  return 0;
}

int jvm_lookup_class_entry(JavaEnvironment*, JniEnv*, JavaClassEntry* out, int16_t) {
  if (out != nullptr) *out = JavaClassEntry{};
  not_hosted();
  return 0;
}

int jvm_fetch_class_bytes(JavaEnvironment*, JniEnv*, Connection*, const char*, ExprNode*) {
  not_hosted();
  return -1;
}

JavaRef java_cached_class(void*, JniEnv*, int) {
  not_hosted();
  return nullptr;
}

// No Java code ran, so no Java exception can be pending.
int java_after_throw(void*, JniEnv*, void*) { return 0; }

int jvm_check_object_stream(JavaEnvironment*, JniEnv*, Connection*, ValueInputStream*) {
  not_hosted();
  return 0;
}

JavaRef jvm_read_object(JavaEnvironment*, JniEnv*, Connection*, ValueInputStream*) {
  not_hosted();
  return nullptr;
}

int jvm_write_object(JavaEnvironment*, JniEnv*, Connection*, int, JavaRef, ExprNode*) {
  not_hosted();
  return -1;
}

int jvm_support_call_a(JavaEnvironment*, JniEnv*, Connection*, int32_t) {
  not_hosted();
  return 0;
}

int jvm_support_call_b(JavaEnvironment*, JniEnv*, Connection*, int32_t) {
  not_hosted();
  return 0;
}

JavaRef jvm_new_global_ref(JniEnv*, JavaRef) {
  not_hosted();
  return nullptr;
}

// Without a VM no reference was ever made; deleting one is a no-op.
void jvm_delete_global_ref(JniEnv*, JavaRef) {}
void jvm_delete_local_ref(JniEnv*, JavaRef) {}

int jvm_same_object(JniEnv*, JavaRef, JavaRef) {
  not_hosted();
  return 0;
}

int jvm_call_equals(JniEnv*, const JavaClassEntry*, JavaRef, JavaRef, int* out_equal) {
  if (out_equal != nullptr) *out_equal = 0;
  not_hosted();
  return 0;
}

int jvm_call_compare(JniEnv*, const JavaClassEntry*, JavaRef, JavaRef, int* out_order) {
  if (out_order != nullptr) *out_order = 0;
  not_hosted();
  return 0;
}

int jvm_string_to_value(JniEnv*, JavaRef, ExprNode*) {
  not_hosted();
  return 0;
}

int jvm_object_to_text(JniEnv*, JavaRef, ExprNode*) {
  not_hosted();
  return 0;
}

JavaRef jvm_value_to_object(JniEnv*, ExprNode*, int) {
  not_hosted();
  return nullptr;
}

JavaRef jvm_value_to_object_of_class(JniEnv*, ExprNode*, const JavaClassNode*) {
  not_hosted();
  return nullptr;
}

JavaRef jvm_object_to_class(JniEnv*, JavaRef, const JavaClassNode*, int) {
  not_hosted();
  return nullptr;
}
