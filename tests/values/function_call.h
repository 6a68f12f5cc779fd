// A small fixture for calling evaluation routines directly: typed operand nodes and a
// result node with as many operand pairs as the call needs, outside any builder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "values/date_types.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"
#include "values_test_support.h"

// Calls one evaluation routine on hand-made operands. The argument methods append already
// evaluated nodes to one list and return the fixture, so calls chain in operand order. The first
// run builds the result node from that list and links the operands into it; later runs reuse that
// node, so an argument added after the first run is not linked. The result readers dereference the
// result node and therefore need a run first. The fixture owns the operands and the result, and
// its destructor frees them.
class FunctionCall {
 public:
  explicit FunctionCall(int result_type, uint16_t param = 0) : result_type_(result_type), param_(param) {}
  ~FunctionCall() {
    release_result();
    for (ExprNode* n : operands_) release(n);
    test_free_node(node_);
  }

  static ExprNode* new_node(int type_code) {
    auto* n = test_node_block(2);
    n->type.descriptor = type_descriptor_for(type_code);
    n->type.descriptor->init_params(&n->type);
    n->flags = EXPR_EVALUATED;
    return n;
  }

  // The type code picks the slot member: 70000 as TYPE_SMALLINT is cut to 16 bits and stored as
  // 4464. Codes not listed here go to the 32-bit member.
  FunctionCall& int_arg(int64_t v, int type_code = TYPE_INT) {
    ExprNode* n = new_node(type_code);
    if (type_code == TYPE_SMALLINT) n->value.i16 = int16_t(v);
    else if (type_code == TYPE_BIGINT || type_code == TYPE_UNSIGNED_BIGINT) n->value.i64 = v;
    else n->value.i32 = int32_t(v);
    operands_.push_back(n);
    return *this;
  }
  FunctionCall& double_arg(double v, int type_code = TYPE_DOUBLE) {
    ExprNode* n = new_node(type_code);
    if (type_code == TYPE_REAL) n->value.f32 = float(v);
    else n->value.f64 = v;
    operands_.push_back(n);
    return *this;
  }
  FunctionCall& date_arg(DateTime32 v) {
    ExprNode* n = new_node(TYPE_DATE);
    n->value.u32 = v;
    operands_.push_back(n);
    return *this;
  }
  FunctionCall& timestamp_arg(const Timestamp64& t, int type_code = TYPE_TIMESTAMP) {
    ExprNode* n = new_node(type_code);
    date_node_set_timestamp(n, t);
    operands_.push_back(n);
    return *this;
  }
  // A declared length of 0 means the text's own size, so "abc" gets type param 3. The ownership
  // flag makes release() drop the buffer reference.
  FunctionCall& text_arg(const std::string& text, uint16_t declared = 0) {
    ExprNode* n = new_node(TYPE_VARCHAR);
    n->type.param = declared != 0 ? declared : uint16_t(text.size());
    n->value.ptr = static_cast<ValueBufferCore*>(vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr));
    n->flags |= EXPR_OWNS_VALUE;
    operands_.push_back(n);
    return *this;
  }
  FunctionCall& null_arg(int type_code) {
    ExprNode* n = new_node(type_code);
    n->flags |= EXPR_NULL;
    operands_.push_back(n);
    return *this;
  }

  // Builds the result node (once) and runs the routine on it.
  ExprNode* run(ExprRoutine routine) {
    if (node_ == nullptr) {
      uint32_t count = uint32_t(operands_.size());
      node_ = test_node_block(count);
      node_->type.descriptor = type_descriptor_for(result_type_);
      node_->type.descriptor->init_params(&node_->type);
      if (param_ != 0) node_->type.param = param_;
      node_->operand_count = count;
      for (uint32_t i = 0; i < count; ++i) *expr_pair(node_, i) = ExprOperandPair{EXPR_NO_VALUE_LINK, operands_[i]};
    }
    // Clears a NULL flag left by an earlier run but keeps the ownership flag, without which the
    // previous value's buffer would no longer be known as owned and releasable.
    node_->flags = (node_->flags & EXPR_OWNS_VALUE) | EXPR_EVALUATED;
    node_->routine = routine;
    routine(node_);
    return node_;
  }

  ExprNode* node() { return node_; }
  ExprNode* arg(size_t i) { return operands_[i]; }
  bool is_null() const { return (node_->flags & EXPR_NULL) != 0; }
  // A null buffer pointer reads as an empty string; the NULL flag is not consulted, so check
  // is_null() to tell the two apart.
  std::string text() const {
    auto* b = static_cast<ValueBufferCore*>(node_->value.ptr);
    if (b == nullptr) return {};
    std::string s(b->length, '\0');
    b->copy_out(s.data(), b->length);
    return s;
  }
  Timestamp64 timestamp() const { return date_node_timestamp(node_); }

 private:
  // The buffer reference goes first, because the pointer to it lives in the node being freed.
  static void release(ExprNode* n) {
    if ((n->flags & EXPR_OWNS_VALUE) != 0 && n->value.ptr != nullptr)
      ref_release(static_cast<ValueBufferCore*>(n->value.ptr));
    test_free_node(n);
  }
  void release_result() {
    if (node_ != nullptr && (node_->flags & EXPR_OWNS_VALUE) != 0 && node_->value.ptr != nullptr)
      ref_release(static_cast<ValueBufferCore*>(node_->value.ptr));
  }

  int result_type_;
  uint16_t param_;
  std::vector<ExprNode*> operands_;
  ExprNode* node_ = nullptr;
};
