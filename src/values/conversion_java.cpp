// Conversions between SQL values and Java objects. Each goes through the connection's Java
// VM (values/java_vm_services.h); without a VM for the database the node stays NULL and the
// task carries error 203.
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/conversion.h"
#include "values/java_object_type.h"
#include "values/value_buffer.h"

namespace {

ExprNode* java_operand_of(ExprNode* node) { return node->operands[0].operand; }

void java_set_null(ExprNode* node) { node->flags |= EXPR_NULL | EXPR_EVALUATED; }

bool java_operand_null(ExprNode* node) {
  ExprNode* op = java_operand_of(node);
  return op == nullptr || (op->flags & EXPR_NULL) != 0;
}

const JavaClassNode* java_class_of(const ExprNode* node, JavaEntry* e) {
  return jvm_class_of_type(e->env, e->jni, node->type.user_type_id);
}

// The operand's live object (rebuilt when stale), or null.
JavaRef operand_object(ExprNode* operand, JavaEntry* e) {
  if (java_value_record(operand) == nullptr) return nullptr;
  if (!java_value_ensure_object(operand, e->env, e->jni)) return nullptr;
  return java_value_record(operand)->object;
}

// Makes an object of a value (form 1 or 2, or 0 for the node's class).
// The converted object (a local reference) becomes the node's value, or the conversion is
// refused when there is none; either way the VM is left.
void keep_converted(ExprNode* node, ExprNode* operand, JavaEntry* e, JavaRef local) {
  if (local == nullptr) {
    type_raise_cannot_convert_node(node, operand);
  } else {
    java_value_set_reference(node, e->jni, local);
    jvm_delete_local_ref(e->jni, local);
  }
  java_leave_vm(e);
}

void to_java(ExprNode* node, int form) {
  java_set_null(node);
  if (java_operand_null(node)) return;
  JavaEntry e;
  if (!java_enter_vm(&e)) return;
  ExprNode* operand = java_operand_of(node);
  JavaRef local = form == 0 ? jvm_value_to_object_of_class(e.jni, operand, java_class_of(node, &e))
                            : jvm_value_to_object(e.jni, operand, form);
  keep_converted(node, operand, &e, local);
}

// The operand (or the node) must be a Java value and the VM must be at hand before a
// type's Java operation is called: other types have no Java operations in this build.
bool java_ready(const ExprNode* value) {
  if (value == nullptr || value->type.descriptor == nullptr ||
      value->type.descriptor->base_code() != TYPE_JAVA_OBJECT) {
    err_raise(ERR_JAVA_VM_UNAVAILABLE);
    return false;
  }
  JavaEntry e;
  if (!java_enter_vm(&e)) return false;
  java_leave_vm(&e);
  return true;
}

void java_to_value(ExprNode* node, bool skip_null) {
  ExprNode* operand = java_operand_of(node);
  if (java_operand_null(node)) {
    if (skip_null) return java_set_null(node);
    node->type.descriptor->release_value(node);
    return java_set_null(node);
  }
  if (!java_ready(operand)) return java_set_null(node);
  // The serialized form of the node's own class is the client form; any other target
  // gets the value form.
  const int kind = operand->type.user_type_id == node->type.user_type_id ? JAVA_SERIALIZE_CLIENT
                                                                         : JAVA_SERIALIZE_VALUE;
  if (!operand->type.descriptor->java_convert(operand, node, kind)) java_set_null(node);
}

}  // namespace

void conv_java_to_text(ExprNode* node) {
  java_set_null(node);
  if (java_operand_null(node)) return;
  JavaEntry e;
  if (!java_enter_vm(&e)) return;
  ExprNode* operand = java_operand_of(node);
  JavaRef object = operand_object(operand, &e);
  bool ok = object != nullptr && jvm_object_to_text(e.jni, object, node) != 0;
  java_leave_vm(&e);
  if (!ok) return type_raise_cannot_convert_node(node, operand);
  uint32_t length = 0;
  const uint8_t* bytes = conv_string_bytes(node, &length);
  if (node->type.param != CONV_NO_LENGTH && length > node->type.param) {
    // Longer than the declared length: refused with its text.
    type_raise_cannot_convert(reinterpret_cast<const char*>(bytes), length, node);
  }
}

void conv_to_java_form_a(ExprNode* node) { to_java(node, 1); }
void conv_to_java_form_b(ExprNode* node) { to_java(node, 2); }
void conv_to_java_of_class(ExprNode* node) { to_java(node, 0); }

void conv_java_cast(ExprNode* node) {
  java_set_null(node);
  if (java_operand_null(node)) return;
  JavaEntry e;
  if (!java_enter_vm(&e)) return;
  ExprNode* operand = java_operand_of(node);
  JavaRef object = operand_object(operand, &e);
  JavaRef local = object == nullptr
                      ? nullptr
                      : jvm_object_to_class(e.jni, object, java_class_of(node, &e),
                                            (node->flags & EXPR_CONVERSION_REQUESTED) != 0);
  keep_converted(node, operand, &e, local);
}

void conv_java_to_value(ExprNode* node) { java_to_value(node, false); }
void conv_java_to_value_nonnull(ExprNode* node) { java_to_value(node, true); }

void conv_java_convert(ExprNode* node) {
  ExprNode* operand = java_operand_of(node);
  if (java_operand_null(node)) return java_set_null(node);
  if (!java_ready(operand)) return java_set_null(node);
  if (operand->type.descriptor->java_convert(operand, node, JAVA_SERIALIZE_ROW))
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  else
    java_set_null(node);
}

void conv_text_to_java_checked(ExprNode* node) {
  if (java_operand_null(node)) return java_set_null(node);
  ExprNode* operand = java_operand_of(node);
  uint32_t length = 0;
  const uint8_t* bytes = conv_string_bytes(operand, &length);
  if (length > 0 && bytes[0] == '!') {
    // Marked as already in the Java form: taken as it is.
    node->type.descriptor->assign(node, operand);
    return;
  }
  // Otherwise a Java object of the node's class is made from the text, and its stored
  // form made current.
  conv_to_java_of_class(node);
  JavaValueRecord* r = java_value_record(node);
  if ((node->flags & EXPR_NULL) == 0 && r != nullptr && r->serialized != nullptr)
    node->type.descriptor->java_convert(node, r->serialized, JAVA_SERIALIZE_ROW);
}

void conv_java_refresh(ExprNode* node) {
  ExprNode* operand = java_operand_of(node);
  if (operand == nullptr || (operand->flags & EXPR_NULL) != 0) return java_set_null(node);
  if (!java_ready(node) || !java_ready(operand)) return java_set_null(node);
  node->type.descriptor->java_refresh(operand);
  node->type.descriptor->assign(node, operand);
}
