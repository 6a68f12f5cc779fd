// Shared fixture pieces of the operator and conversion tests: running a body as an engine
// task with a connection, the option doubles' hooks, a decimal descriptor with value
// storage, literal builders and reading the task's error.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task_harness.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/packed_decimal.h"
#include "values/value_buffer.h"

void test_option_set_word(int index, uint32_t word);
void test_option_set_text(int index, const char* record);
void test_option_clear_all();
void test_task_decimal_settings(int precision, int scale);

namespace optest {

inline Connection* fake_connection() {
  static int token;
  return reinterpret_cast<Connection*>(&token);
}

// Runs `body` as an engine task whose connection reads the test option set.
inline void run_as_task(const std::function<void()>& body, uint32_t task_flags = 0) {
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* t = thr_current_task();
      t->connection = fake_connection();
      t->flags |= task_flags;
      body();
      err_clear();
    });
    group.wait();
  });
}

// The error arguments recorded with the task's current error.
inline std::vector<std::string> error_args() {
  std::vector<std::string> out;
  const ErrorState* s = err_current_state();
  if (s == nullptr) return out;
  size_t i = 0;
  while (i < s->arg_used) {
    std::string a(s->args + i);
    i += a.size() + 1;
    out.push_back(a);
  }
  return out;
}

// A decimal descriptor whose values live in blocks of their own, standing in for the
// decimal family's value storage while a scope holds it in the type table.
class TestDecimalType final : public DecimalBaseType {
 public:
  TestDecimalType() : DecimalBaseType("decimal", TYPE_DECIMAL, 3, 3, 0x14, 115, 85, 3, 4) {}
  void* writable_value(ExprNode* node) const override {
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    if ((node->flags & EXPR_OWNS_VALUE) == 0 || node->value.ptr == nullptr) {
      node->value.ptr = heap_alloc(nullptr, 345, DEC_MAX_BYTES);
      node->flags |= EXPR_OWNS_VALUE;
    }
    return node->value.ptr;
  }
  void release_value(ExprNode* node) const override {
    if ((node->flags & EXPR_OWNS_VALUE) != 0 && node->value.ptr != nullptr)
      heap_free(node->value.ptr);
    node->value.ptr = nullptr;
    node->flags = (node->flags | EXPR_NULL) & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE);
  }
};

class DecimalStorageScope {
 public:
  DecimalStorageScope() : saved_(g_type_descriptors[TYPE_DECIMAL]) {
    g_type_descriptors[TYPE_DECIMAL] = &type_;
  }
  ~DecimalStorageScope() { g_type_descriptors[TYPE_DECIMAL] = saved_; }
  DecimalStorageScope(const DecimalStorageScope&) = delete;
  DecimalStorageScope& operator=(const DecimalStorageScope&) = delete;

 private:
  const TypeDescriptor* saved_;
  TestDecimalType type_;
};

inline ExprBuilder& builder() { return g_default_expr_builder; }

inline ExprNode* int_node(int32_t v, int type_code = TYPE_INT) {
  return builder().new_literal_int(v, type_code, 0);
}
inline ExprNode* null_node(int type_code) { return builder().new_null(type_code); }
template <typename T>
ExprNode* raw_node(T value, int type_code) {
  ExprNode* n = builder().new_node(0);
  val_init_type(&n->type, type_code, 0);
  std::memcpy(n->value.bytes, &value, sizeof value);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  return n;
}
// A decimal literal of the type table's decimal descriptor (a DecimalStorageScope must
// be alive).
inline ExprNode* decimal_node(const char* text, int precision, int scale) {
  ExprNode* n = builder().new_node(0);
  val_init_type(&n->type, TYPE_DECIMAL, 0);
  n->type.param = type_param_decimal(precision, scale);
  auto* out = static_cast<PackedDecimal*>(n->type.descriptor->writable_value(n));
  EXPECT_TRUE(dec_parse(text, 0, out, precision));
  n->flags |= EXPR_CONSTANT;
  return n;
}
inline std::string decimal_text(const ExprNode* n) {
  char text[200];
  dec_to_text(static_cast<const PackedDecimal*>(n->value.ptr), text, sizeof text - 1);
  return text;
}
inline ExprNode* string_node(const std::string& bytes, int type_code = TYPE_VARCHAR) {
  ExprNode* n = builder().new_node(0);
  val_init_type(&n->type, type_code, 0);
  n->type.param = static_cast<uint16_t>(bytes.size() == 0 ? 1 : bytes.size());
  n->value.ptr = vbuf_new_from_bytes(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_OWNS_VALUE | EXPR_CONSTANT;
  return n;
}
inline std::string string_value(const ExprNode* n) {
  auto* b = static_cast<ValueBufferCore*>(n->value.ptr);
  std::string s(b->length, '\0');
  b->copy_out(s.data(), b->length);
  return s;
}

// Frees a tree, releasing the string buffers that the string family does not release yet.
inline void free_tree(ExprNode* n) {
  if (n == nullptr) return;
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    ExprNode* op = expr_pair(n, i)->operand;
    expr_pair(n, i)->operand = nullptr;
    free_tree(op);
  }
  if (n->type.descriptor != nullptr && n->type.descriptor->has_class(TYPE_CLASS_STRING) &&
      (n->flags & EXPR_OWNS_VALUE) != 0 && n->value.ptr != nullptr) {
    ref_release(static_cast<ValueBufferCore*>(n->value.ptr));
    n->value.ptr = nullptr;
  }
  n->operand_count = 0;
  expr_free_tree(n);
}

}  // namespace optest
