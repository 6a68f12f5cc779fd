// The Java object type (code 25): a value of a Java class installed in the database, the
// class named by the TypeRef's user type id. A value lives in two forms: its serialized
// bytes, held in a node of type 26, which is what rows, streams, keys and clients see, and
// a global reference to a live object in the Java VM, which comparisons and Java calls
// use. The forms are converted into each other on demand through the Java services
// (values/java_vm_services.h); a value read from a row is not rebuilt until something needs
// the object, and a value whose serialized form is current is stored without the VM.
// Every operation that needs the VM raises error 203 when the VM cannot be entered and
// fails.
//
// Thread-safety: descriptors are immutable after start-up; a value record belongs to its
// node, which belongs to one task.
#pragma once

#include <cstdint>

#include "values/java_vm_services.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

class IoStream;

// Internal check: an operation the Java object type does not provide.
inline constexpr uint32_t JAVA_CHECK_UNSUPPORTED = 102900;
// The type parameter of every Java object type.
inline constexpr uint16_t JAVA_TYPE_PARAM = 32767;
// Built-in option: Java values are sent serialized by the Java side when 1.
inline constexpr int JAVA_OPTION_SEND_SERIALIZED = 84;
// Value text in the serialization error is cut to this many characters.
inline constexpr uint32_t JAVA_ERROR_TEXT_MAX = 32;

// Flags of a JavaValueRecord.
inline constexpr uint8_t JAVA_VALUE_STALE = 0x01;       // the object is stale or missing
inline constexpr uint8_t JAVA_VALUE_SERIALIZED = 0x02;  // the serialized form is current

// The value slot of a Java object node points to it (heap tag HEAP_TAG_JAVA_VALUE); the
// node owns it (EXPR_OWNS_VALUE).
struct JavaValueRecord {
  ExprNode* serialized;        // type-26 node of the serialized bytes; null until needed
  JavaRef object;              // global reference, or null
  JavaClassEntry class_entry;  // filled by the class lookup
  int16_t class_id;            // the node's user type id
  uint8_t flags;               // JAVA_VALUE_*
};

class JavaObjectType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  void init_params(TypeRef* type) const override;
  void set_params(ExprNode* node, int first, int second) const override;
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override;
  uint32_t stored_size(ExprNode* node) const override;
  int read_stream(ExprNode* node, ByteStream* stream) const override;
  int write_stream(ExprNode* node, ByteStream* stream) const override;
  uint32_t stream_size(ExprNode* node) const override;
  void set_int(ExprNode* node, int32_t value) const override;
  // The bytes are one JavaRef (a pointer-wide object reference).
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override;
  // Host type 25: the object reference (a JavaRef) into the buffer; answers its size, 0
  // for a NULL node or when the object cannot be had.
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override;
  void release_value(ExprNode* node) const override;
  void reset_value(ExprNode* node, int second) const override;
  int equal(const ValueSlot* a, const ValueSlot* b) const override;
  int compare(const ValueSlot* a, const ValueSlot* b) const override;
  int identical(const ValueSlot* a, const ValueSlot* b) const override;
  int compare_exact(const ValueSlot* a, const ValueSlot* b) const override;
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override;
  uint32_t digest(ExprNode* node) const override;
  uint32_t hash(ExprNode* node) const override;
  void convert(ExprNode* node, ExprNode* operand) const override;
  void assign(ExprNode* node, ExprNode* source) const override;
  double as_double(ExprNode* node) const override;
  double granularity(int scale) const override;
  char* jni_signature(const TypeRef* type, char* buffer, size_t size) const override;
  int java_convert(ExprNode* node, ExprNode* target, int kind) const override;
  int java_from_serialized(ExprNode* source, ExprNode* target) const override;
  void java_refresh(ExprNode* node) const override;
  int bind_host(ExprNode* node, void** value_address) const override;
  int send_value(Connection* connection, ExprNode* node, uint32_t count,
                 int host_type) const override;
};

// The record of a Java object node, or null (a NULL node may have none).
inline JavaValueRecord* java_value_record(const ExprNode* node);
// Makes the node's record and its empty serialized node when missing; null when memory
// runs out.
JavaValueRecord* java_value_ensure_record(ExprNode* node);
// Stores a global reference to the object as the node's object (deleting the old one):
// the object is current and the serialized form is not. False with error 383 when the
// reference cannot be made.
bool java_value_set_reference(ExprNode* node, JniEnv* jni, JavaRef object);
// Rebuilds the node's object from a serialized node (error 215 when it cannot be).
bool java_value_deserialize(ExprNode* node, ExprNode* serialized, JavaEnvironment* env,
                            JniEnv* jni);
// Rebuilds the object only when it is stale; marks the record current.
bool java_value_ensure_object(ExprNode* node, JavaEnvironment* env, JniEnv* jni);

// A task's entry into the Java VM around one operation.
struct JavaEntry {
  JavaEnvironment* env = nullptr;
  JniEnv* jni = nullptr;
  JavaRef loader = nullptr;
};
// Makes the VM available for the current connection's database and enters it; false with
// error 203 (or the first error already pending) when that cannot be done.
bool java_enter_vm(JavaEntry* entry);
void java_leave_vm(JavaEntry* entry);

// ---- Callbacks offered to the Java side ---------------------------------------------------
// The installed class of a name ('/' read as '.'): its user type's descriptor, or null.
const TypeDescriptor* java_class_type_by_name(const char* name, int flag);
// The class name of a class id, only for a Java class type not linked to a user type.
const char* java_class_name_by_id(int32_t class_id);
// A local reference to the VM object of an installed class, or null (error 383 when the
// reference cannot be made, 203 without the VM). The caller deletes the reference.
JavaRef java_class_object_by_id(int32_t class_id, JniEnv* jni);
// The two value routines of the Java support library for the current connection: the
// library's result, a Java exception reported as a server error; 0 without the VM.
int jnative_value_call_a(int32_t value);
int jnative_value_call_b(int32_t value);
// Column of the class bytes in the Java-classes system table.
inline constexpr int JAVA_CLASS_BYTES_COLUMN = 10;
// A stream over a class's bytes (column 10 of its Java-classes row; when that is NULL and
// the class is known, the bytes the VM gives, error 216 when it cannot). False, with no
// stream, when there is no such row, the bytes cannot be had, or an error is pending.
// The caller deletes the stream.
bool java_class_bytes_stream(int32_t class_id, IoStream** out_stream);
// Forwarders to a stream object's operations (a null stream gives 0). Seek whence 0, 1, 2
// are from the start, the position and the end; any other whence v answers v - 2.
int64_t jstream_read(IoStream* stream, void* buffer, uint32_t count);
int64_t jstream_seek(IoStream* stream, int64_t offset, int whence);
int jstream_write(IoStream* stream, const void* bytes, uint32_t count);
int jstream_flush(IoStream* stream);
int jstream_close(IoStream* stream);

inline JavaValueRecord* java_value_record(const ExprNode* node) {
  return static_cast<JavaValueRecord*>(node->value.ptr);
}
