// Callbacks that the Java side calls into the value layer: class lookups by name and by
// id, and the forwarders of the server's stream objects. See java_object_type.h.
#include <cstring>

#include "values/java_class_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/java_object_type.h"
#include "values/operator_environment.h"
#include "values/table_cursor_services.h"
#include "values/user_types.h"
#include "values/value_buffer.h"
#include "values/value_stream.h"

// ---- Callbacks for the Java side ------------------------------------------------------------

const TypeDescriptor* java_class_type_by_name(const char* name, int) {
  // Without a name there is nothing to look up; null is also the answer for a name that is too
  // long, not installed or without a user type.
  if (name == nullptr) return nullptr;
  char dotted[256];
  size_t n = std::strlen(name);
  // The buffer holds 255 characters and the terminator. A name of 256 characters is refused rather
  // than cut short, because a shortened name could match another class.
  if (n >= sizeof dotted) return nullptr;
  // Running to i == n copies the terminator too. The length does not change (java/util/Date
  // becomes java.util.Date, 14 characters both ways), so n still serves utype_find.
  for (size_t i = 0; i <= n; ++i) dotted[i] = name[i] == '/' ? '.' : name[i];
  // The node itself is not used: the registry only decides whether the class is installed before
  // the user type is looked up.
  if (jcls_find_installed(dotted) == nullptr) return nullptr;
  UserType* u = utype_find(dotted, n, true);
  return u;
}

const char* java_class_name_by_id(int32_t class_id) {
  JavaClassNode* node = jcls_by_id(class_id, 0);
  return node == nullptr ? nullptr : jcls_name_text(node);
}

int64_t jstream_read(IoStream* stream, void* buffer, uint32_t count) {
  if (stream == nullptr) return 0;
  uint32_t got = 0;
  if (!stream->read(buffer, count, &got)) return -1;
  // The 64-bit result keeps every 32-bit count apart from the -1 of a failed read.
  return got;
}

int64_t jstream_seek(IoStream* stream, int64_t offset, int whence) {
  if (stream == nullptr) return 0;
  if (whence < 0 || whence > 2) return whence - 2;
  if (!stream->seek(offset, whence)) return -1;
  // Answers where the stream now stands, which for a relative seek differs from the offset passed
  // in.
  return stream->position();
}

int jstream_write(IoStream* stream, const void* bytes, uint32_t count) {
  if (stream == nullptr) return 0;
  return stream->write(bytes, count) ? int(count) : -1;
}

int jstream_flush(IoStream* stream) { return stream == nullptr ? 0 : 1; }

int jstream_close(IoStream* stream) {
  if (stream == nullptr) return 0;
  // The Java side's pointer is dead after this. It ends the life of streams such as the one
  // java_class_bytes_stream creates with new.
  delete stream;
  return 1;
}

// Looks for the bytes in the class's catalog row first and asks the VM only when that column is
// NULL. True means *out_stream is set and now belongs to the caller; in every other case it is
// null.
bool java_class_bytes_stream(int32_t class_id, IoStream** out_stream) {
  *out_stream = nullptr;
  if (err_pending()) return false;
  TableCursor* cursor = tcur_sys_open(nullptr, SYSTAB_JAVA_CLASSES, nullptr, 0);
  if (cursor == nullptr) return false;
  tcur_sys_key_int(cursor, 0, class_id);
  bool ok = false;
  if (tcur_sys_fetch(cursor, 1) != 0) {
    ExprNode* bytes = tcur_sys_column_node(cursor, JAVA_CLASS_BYTES_COLUMN);
    ExprNode* fetched = nullptr;
    if ((bytes == nullptr || (bytes->flags & EXPR_NULL) != 0)) {
      // Not stored: a known class's bytes come from the VM.
      JavaClassNode* node = jcls_by_id(class_id, 0);
      JavaEntry e;
      if (node != nullptr && java_enter_vm(&e)) {
        fetched = expr_new_null_detached(nullptr, TYPE_LONG_BINARY_ALT);
        if (fetched != nullptr &&
            jvm_fetch_class_bytes(e.env, e.jni, op_current_connection(), jcls_name_text(node),
                                  fetched) != 0)
          err_raise1(ERR_JAVA_OBJECT_SERIALISE, jcls_name_text(node));
        java_leave_vm(&e);
      }
      bytes = fetched;
    }
    // A failed fetch still leaves a node in bytes, so the pending error is tested as well before a
    // stream is built on it.
    if (bytes != nullptr && (bytes->flags & EXPR_NULL) == 0 && !err_pending()) {
      auto* buffer = static_cast<ValueBufferCore*>(bytes->value.ptr);
      *out_stream = new ValueInputStream(buffer, op_current_connection());
      ok = true;
    }
    // Only the node made here for the VM's answer is freed; one that came from the cursor is left
    // to the cursor.
    if (fetched != nullptr) {
      fetched->type.descriptor->release_value(fetched);
      expr_free(fetched);
    }
  }
  tcur_sys_release(cursor);
  return ok;
}

JavaRef java_class_object_by_id(int32_t class_id, JniEnv* jni) {
  JavaClassNode* node = jcls_by_id(class_id, 0);
  if (node == nullptr) return nullptr;
  JavaEntry e;
  if (!java_enter_vm(&e)) return nullptr;
  JavaRef object = jvm_class_object(e.env, jni != nullptr ? jni : e.jni, node);
  java_leave_vm(&e);
  // An error already raised inside the VM is more precise, so the general one is added only when
  // none is pending.
  if (object == nullptr && !err_pending()) err_raise(ERR_JAVA_REFERENCE);
  return object;
}

namespace {

int value_call(int32_t value, bool first) {
  JavaEntry e;
  if (!java_enter_vm(&e)) return 0;
  Connection* connection = op_current_connection();
  int result = first ? jvm_support_call_a(e.env, e.jni, connection, value)
                     : jvm_support_call_b(e.env, e.jni, connection, value);
  // Runs before java_leave_vm, which clears the environment pointers it needs.
  java_after_throw(e.env, e.jni, nullptr);
  java_leave_vm(&e);
  return result;
}

}  // namespace

int jnative_value_call_a(int32_t value) { return value_call(value, true); }
int jnative_value_call_b(int32_t value) { return value_call(value, false); }
