// The services of Java in the database that the engine calls, declared with the value
// layer, their lowest caller: making a Java VM available to a database, entering and
// leaving it for a task, the class lookups, the serialization of Java objects through the
// database's Java support library, the object references and method calls that Java
// values need, and the conversions between SQL values and Java objects. The Java folder
// installs its implementation with java_set_services at start-up (src/java: this build's
// not-hosted state, which raises error 203 where the VM is needed); the jvm_* and java_*
// routines below forward to it. Until one is installed, every routine records "service not
// available" (internal error row 291) and answers its failure value.
//
// Thread-safety: java_set_services is called once at start-up, before tasks run; the
// services act on the calling task.
#pragma once

#include <cstddef>
#include <cstdint>

struct Connection;
struct Database;
struct ExprNode;
class IoStream;
class ValueInputStream;

// Opaque records of the Java layer.
struct JavaEnvironment;  // a database's Java environment
struct JavaHolder;       // a connection's hold on its Java environment
struct JniEnv;           // the JNI environment of a task inside the VM
struct JavaClassNode;    // a class node of the database's Java class registry
using JavaRef = void*;   // a JNI object reference (local or global)

// What the class lookup fills in for a Java value: the VM class and its two methods of
// interest (null when the class has none of its own).
struct JavaClassEntry {
  JavaRef vm_class;
  void* equals_method;   // an equality method of the class's own (one inherited unchanged
                         // from the root class counts as none)
  void* compare_method;  // the ordering method, or null
  uint32_t generation;   // the VM class generation the entry was filled for
};

// Serialization kinds of jvm_write_object.
inline constexpr int JAVA_SERIALIZE_ROW = 1;     // the stored form
inline constexpr int JAVA_SERIALIZE_VALUE = 3;   // a value of another type
inline constexpr int JAVA_SERIALIZE_CLIENT = 5;  // the form sent to clients

// Each member answers the routine of its name with the jvm_ or java_ prefix; the base
// implementation of every member is the "not available" answer (internal error 291 and
// the failure value the routine documents, with its out-parameters cleared).
class JavaVmServices {
 public:
  virtual ~JavaVmServices() = default;
  virtual int ensure_for_database(Database* database);  // jvm_ensure_for_database
  virtual JavaHolder* connection_holder(Connection* connection);  // jvm_connection_holder
  virtual JavaEnvironment* holder_get_env(JavaHolder* holder, Database* database, int create);  // jvm_holder_get_env
  virtual JavaRef holder_get_loader(JavaHolder* holder, JavaEnvironment* env, JniEnv* jni);  // jvm_holder_get_loader
  virtual JniEnv* enter(JavaEnvironment* env, Connection* connection, int attach);  // jvm_enter
  virtual void leave(JavaEnvironment* env, JniEnv* jni);  // jvm_leave
  virtual const JavaClassNode* class_of_type(JavaEnvironment* env, JniEnv* jni, int16_t type_id);  // jvm_class_of_type
  virtual JavaRef class_object(JavaEnvironment* env, JniEnv* jni, JavaClassNode* node);  // jvm_class_object
  virtual int class_assignable(JavaEnvironment* env, JniEnv* jni, const JavaClassNode* a, const JavaClassNode* b);  // jvm_class_assignable
  virtual int is_instance(JavaEnvironment* env, JniEnv* jni, JavaRef object, const JavaClassNode* class_node);  // jvm_is_instance
  virtual int lookup_class_entry(JavaEnvironment* env, JniEnv* jni, JavaClassEntry* out, int16_t class_id);  // jvm_lookup_class_entry
  virtual int fetch_class_bytes(JavaEnvironment* env, JniEnv* jni, Connection* connection, const char* class_name, ExprNode* target);  // jvm_fetch_class_bytes
  virtual JavaRef cached_class(void* java_state, JniEnv* jni, int index);  // java_cached_class
  virtual int after_throw(void* state_or_env, JniEnv* jni, void* reserved);  // java_after_throw
  virtual int check_object_stream(JavaEnvironment* env, JniEnv* jni, Connection* connection, ValueInputStream* stream);  // jvm_check_object_stream
  virtual JavaRef read_object(JavaEnvironment* env, JniEnv* jni, Connection* connection, ValueInputStream* stream);  // jvm_read_object
  virtual int write_object(JavaEnvironment* env, JniEnv* jni, Connection* connection, int kind, JavaRef object, ExprNode* target);  // jvm_write_object
  virtual int support_call_a(JavaEnvironment* env, JniEnv* jni, Connection* connection, int32_t value);  // jvm_support_call_a
  virtual int support_call_b(JavaEnvironment* env, JniEnv* jni, Connection* connection, int32_t value);  // jvm_support_call_b
  virtual JavaRef new_global_ref(JniEnv* jni, JavaRef object);  // jvm_new_global_ref
  virtual void delete_global_ref(JniEnv* jni, JavaRef object);  // jvm_delete_global_ref
  virtual void delete_local_ref(JniEnv* jni, JavaRef object);  // jvm_delete_local_ref
  virtual int same_object(JniEnv* jni, JavaRef a, JavaRef b);  // jvm_same_object
  virtual int call_equals(JniEnv* jni, const JavaClassEntry* entry, JavaRef a, JavaRef b, int* out_equal);  // jvm_call_equals
  virtual int call_compare(JniEnv* jni, const JavaClassEntry* entry, JavaRef a, JavaRef b, int* out_order);  // jvm_call_compare
  virtual int string_to_value(JniEnv* jni, JavaRef string, ExprNode* target);  // jvm_string_to_value
  virtual int object_to_text(JniEnv* jni, JavaRef object, ExprNode* target);  // jvm_object_to_text
  virtual JavaRef value_to_object(JniEnv* jni, ExprNode* value, int form);  // jvm_value_to_object
  virtual JavaRef value_to_object_of_class(JniEnv* jni, ExprNode* value, const JavaClassNode* class_node);  // jvm_value_to_object_of_class
  virtual JavaRef object_to_class(JniEnv* jni, JavaRef object, const JavaClassNode* class_node, int cast);  // jvm_object_to_class
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void java_set_services(JavaVmServices* services);
// The installed implementation, or the "not available" one; never null.
JavaVmServices* java_services();


// ---- The VM for a database and a task ---------------------------------------------------
// Nonzero when the Java VM is available for the database.
int jvm_ensure_for_database(Database* database);
// The connection's Java holder (none when the connection has no Java state).
JavaHolder* jvm_connection_holder(Connection* connection);
// The database's Java environment (a reference taken on first use when `create`), or null.
JavaEnvironment* jvm_holder_get_env(JavaHolder* holder, Database* database, int create);
// The holder's class loader reference, or null.
JavaRef jvm_holder_get_loader(JavaHolder* holder, JavaEnvironment* env, JniEnv* jni);
// Enters the VM for the task: its JNI environment, or null. jvm_leave ends one entry.
JniEnv* jvm_enter(JavaEnvironment* env, Connection* connection, int attach);
void jvm_leave(JavaEnvironment* env, JniEnv* jni);

// ---- Classes ------------------------------------------------------------------------------
// The class node of the Java class that a user type id names, as the VM sees it (loading
// it when needed), or null.
const JavaClassNode* jvm_class_of_type(JavaEnvironment* env, JniEnv* jni, int16_t type_id);
// A local reference to the VM class object of a class node (loading it), or null.
JavaRef jvm_class_object(JavaEnvironment* env, JniEnv* jni, JavaClassNode* node);
// 1 when class a is class b or assignable to it.
int jvm_class_assignable(JavaEnvironment* env, JniEnv* jni, const JavaClassNode* a,
                         const JavaClassNode* b);
// 1 when the object is an instance of the node's class.
int jvm_is_instance(JavaEnvironment* env, JniEnv* jni, JavaRef object,
                    const JavaClassNode* class_node);
// Fills the class entry of a Java value's class; nonzero on success (error 265 when the
// class is missing).
int jvm_lookup_class_entry(JavaEnvironment* env, JniEnv* jni, JavaClassEntry* out,
                           int16_t class_id);
// The class's bytes into the node; 0 on success.
int jvm_fetch_class_bytes(JavaEnvironment* env, JniEnv* jni, Connection* connection,
                          const char* class_name, ExprNode* target);
// Loads entry `index` of the Java layer's class cache on first use; a global class
// reference, or null.
JavaRef java_cached_class(void* java_state, JniEnv* jni, int index);
// After an exception was thrown from native code: reports a pending Java exception as a
// server error; answers its status (0 when nothing was pending).
int java_after_throw(void* state_or_env, JniEnv* jni, void* reserved);

// ---- Serialized objects ------------------------------------------------------------------
// Nonzero when the serialized bytes of the stream are acceptable.
int jvm_check_object_stream(JavaEnvironment* env, JniEnv* jni, Connection* connection,
                            ValueInputStream* stream);
// A local reference to the object read from the serialized bytes, or null after a Java
// exception.
JavaRef jvm_read_object(JavaEnvironment* env, JniEnv* jni, Connection* connection,
                        ValueInputStream* stream);
// Serializes the object into the target type-26 node by the kind: 0 on success, -1 after
// a Java exception.
int jvm_write_object(JavaEnvironment* env, JniEnv* jni, Connection* connection, int kind,
                     JavaRef object, ExprNode* target);
// The Java support library's two value routines: their result.
int jvm_support_call_a(JavaEnvironment* env, JniEnv* jni, Connection* connection,
                       int32_t value);
int jvm_support_call_b(JavaEnvironment* env, JniEnv* jni, Connection* connection,
                       int32_t value);

// ---- References and methods --------------------------------------------------------------
// A new global reference to the object, or null.
JavaRef jvm_new_global_ref(JniEnv* jni, JavaRef object);
void jvm_delete_global_ref(JniEnv* jni, JavaRef object);
void jvm_delete_local_ref(JniEnv* jni, JavaRef object);
// 1 when the two references name the same object.
int jvm_same_object(JniEnv* jni, JavaRef a, JavaRef b);
// Calls the class's equality method: nonzero on success with *out_equal set.
int jvm_call_equals(JniEnv* jni, const JavaClassEntry* entry, JavaRef a, JavaRef b,
                    int* out_equal);
// Calls the class's ordering method: nonzero on success with *out_order (<0, 0, >0).
int jvm_call_compare(JniEnv* jni, const JavaClassEntry* entry, JavaRef a, JavaRef b,
                     int* out_order);

// ---- Conversions between values and Java objects -------------------------------------------
// A Java string into a server text in the target node: nonzero on success.
int jvm_string_to_value(JniEnv* jni, JavaRef string, ExprNode* target);
// The object's text (a string object as it is, another object through its text method)
// into the target string node: nonzero on success.
int jvm_object_to_text(JniEnv* jni, JavaRef object, ExprNode* target);
// A value as a Java object: forms 1 and 2 (the VM's choice of class), or of the class of
// a class node. A local reference, or null when the VM refuses.
JavaRef jvm_value_to_object(JniEnv* jni, ExprNode* value, int form);
JavaRef jvm_value_to_object_of_class(JniEnv* jni, ExprNode* value,
                                     const JavaClassNode* class_node);
// The object cast (cast nonzero) or converted to the node's class: a local reference, or
// null when refused.
JavaRef jvm_object_to_class(JniEnv* jni, JavaRef object, const JavaClassNode* class_node,
                            int cast);
