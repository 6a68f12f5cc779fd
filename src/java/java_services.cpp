// The Java services in the not-hosted state: see java_services.h. Each operation that
// needs the VM reports error 203 and answers the failure value of its contract.
#include "java/java_services.h"

#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

// The VM is not available: the error every Java operation reports in this build.
void not_hosted() { err_raise(ERR_JAVA_VM_UNAVAILABLE); }


// The not-hosted state of every Java service.
class NotHostedJavaVm final : public JavaVmServices {
 public:
  int ensure_for_database(Database*) override {
    not_hosted();
    return 0;
  }
  // Unlike its neighbours this raises no error: a connection simply has no holder, and null says
  // so.
  JavaHolder* connection_holder(Connection*) override {
    return nullptr;
  }
  JavaEnvironment* holder_get_env(JavaHolder*, Database*, int) override {
    not_hosted();
    return nullptr;
  }
  JavaRef holder_get_loader(JavaHolder*, JavaEnvironment*, JniEnv*) override {
    not_hosted();
    return nullptr;
  }
  // Null means that no environment was entered.
  JniEnv* enter(JavaEnvironment*, Connection*, int) override {
    not_hosted();
    return nullptr;
  }
  // Has nothing to undo, because enter hands out no environment. It raises no error, so an error
  // already reported by enter is not followed by a second one.
  void leave(JavaEnvironment*, JniEnv*) override {
  }
  const JavaClassNode* class_of_type(JavaEnvironment*, JniEnv*, int16_t) override {
    not_hosted();
    return nullptr;
  }
  JavaRef class_object(JavaEnvironment*, JniEnv*, JavaClassNode*) override {
    not_hosted();
    return nullptr;
  }
  int class_assignable(JavaEnvironment*, JniEnv*, const JavaClassNode*, const JavaClassNode*) override {
    not_hosted();
    return 0;
  }
  int is_instance(JavaEnvironment*, JniEnv*, JavaRef, const JavaClassNode*) override {
    not_hosted();
    return 0;
  }
  int lookup_class_entry(JavaEnvironment*, JniEnv*, JavaClassEntry* out, int16_t) override {
    // The entry is emptied before the error is raised, so a caller that looks at it despite the 0
    // finds default values and not leftovers from an earlier lookup. A null out is accepted.
    if (out != nullptr) *out = JavaClassEntry{};
    not_hosted();
    return 0;
  }
  // Failure is -1 here and in write_object, not 0 as in most of the int operations, so a caller
  // has to test each against its own failure value.
  int fetch_class_bytes(JavaEnvironment*, JniEnv*, Connection*, const char*, ExprNode*) override {
    not_hosted();
    return -1;
  }
  JavaRef cached_class(void*, JniEnv*, int) override {
    not_hosted();
    return nullptr;
  }
  // Answers 0 without raising: no Java code runs here, so there is no Java exception to turn into
  // an error.
  int after_throw(void*, JniEnv*, void*) override {
    return 0;
  }
  int check_object_stream(JavaEnvironment*, JniEnv*, Connection*, ValueInputStream*) override {
    not_hosted();
    return 0;
  }
  JavaRef read_object(JavaEnvironment*, JniEnv*, Connection*, ValueInputStream*) override {
    not_hosted();
    return nullptr;
  }
  int write_object(JavaEnvironment*, JniEnv*, Connection*, int, JavaRef, ExprNode*) override {
    not_hosted();
    return -1;
  }
  int support_call_a(JavaEnvironment*, JniEnv*, Connection*, int32_t) override {
    not_hosted();
    return 0;
  }
  int support_call_b(JavaEnvironment*, JniEnv*, Connection*, int32_t) override {
    not_hosted();
    return 0;
  }
  JavaRef new_global_ref(JniEnv*, JavaRef) override {
    not_hosted();
    return nullptr;
  }
  // new_global_ref gives out only null, so there is nothing to release. Staying silent lets
  // cleanup code call this and delete_local_ref without raising an error.
  void delete_global_ref(JniEnv*, JavaRef) override {
  }
  void delete_local_ref(JniEnv*, JavaRef) override {
  }
  // The 0 comes with a raised error, so it does not tell the caller that the two references
  // differ.
  int same_object(JniEnv*, JavaRef, JavaRef) override {
    not_hosted();
    return 0;
  }
  int call_equals(JniEnv*, const JavaClassEntry*, JavaRef, JavaRef, int* out_equal) override {
    // The result is set to a known value even though the call fails. The returned 0 is the
    // failure; *out_equal must not be read as "not equal".
    if (out_equal != nullptr) *out_equal = 0;
    not_hosted();
    return 0;
  }
  int call_compare(JniEnv*, const JavaClassEntry*, JavaRef, JavaRef, int* out_order) override {
    // An order of 0 would read as "equal", so the return value has to be tested before *out_order
    // is used.
    if (out_order != nullptr) *out_order = 0;
    not_hosted();
    return 0;
  }
  int string_to_value(JniEnv*, JavaRef, ExprNode*) override {
    not_hosted();
    return 0;
  }
  int object_to_text(JniEnv*, JavaRef, ExprNode*) override {
    not_hosted();
    return 0;
  }
  JavaRef value_to_object(JniEnv*, ExprNode*, int) override {
    not_hosted();
    return nullptr;
  }
  JavaRef value_to_object_of_class(JniEnv*, ExprNode*, const JavaClassNode*) override {
    not_hosted();
    return nullptr;
  }
  JavaRef object_to_class(JniEnv*, JavaRef, const JavaClassNode*, int) override {
    not_hosted();
    return nullptr;
  }
};

// One object serves every task: it has no data members, and its static lifetime keeps the pointer
// handed out by java_install_services valid until the process ends.
NotHostedJavaVm g_not_hosted;

}  // namespace

void java_install_services() { java_set_services(&g_not_hosted); }
