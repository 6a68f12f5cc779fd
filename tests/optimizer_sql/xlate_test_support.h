// Helpers of the translation tests: statements are parsed and bound through the real SQL
// front end (the binder's test catalog and connection of tests/sql), then translated with
// a test compile context whose column references are value nodes the test sets row by
// row; SQLite (in process) evaluates the same expressions and conditions as the oracle.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bind_test_support.h"
#include "optimizer/expr_translate.h"
#include "optimizer/pred_translate.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "sql/query_nodes.h"
#include "values/function_tables.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace xlate_test {

// The value service of the parse: the engine's own function catalogue.
class CatalogueFunctions final : public ValueService {
 public:
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args, int32_t* aggregate,
                          int32_t* further, int32_t* check, int32_t* by_name, int32_t* keyword_first, int32_t* bit4,
                          int32_t* requires_extra) override {
    return bif_lookup_function(name, number, min_args, max_args, aggregate, further, check, by_name, keyword_first,
                               bit4, requires_extra);
  }
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}
};

// A column of the test table: its value node and its type.
struct TestColumnNode {
  ExprNode* node;
  int type_code;
};

// The compile context of the tests: column references by name answer the table's value
// nodes; a name it does not know is untranslatable (no node).
class TestXlateContext final : public XlateContext {
 public:
  explicit TestXlateContext(XlateScope* scope) : XlateContext(nullptr, scope) {}
  ExprNode* column_unqualified(NameNode* name) override {
    auto it = columns.find(name->name);
    return it == columns.end() ? nullptr : it->second;
  }
  ExprNode* column_qualified(NameNode* name) override { return column_unqualified(name); }
  uint32_t statement_flags() override { return flags; }
  ParseNode* user_estimate_of(ParseNode*) override { return estimate; }
  PredicateNode* predicate_of(ParseNode*) override {
    ++subquery_questions;
    return subquery_answer;
  }

  std::map<std::string, ExprNode*> columns;
  uint32_t flags = 0;
  ParseNode* estimate = nullptr;            // the user estimate of every condition
  PredicateNode* subquery_answer = nullptr;  // the answer for sub-query conditions
  int subquery_questions = 0;
};

// Value nodes of columns (heap blocks), set per row.
inline ExprNode* new_column_node(int type_code, uint16_t param) {
  const size_t size = expr_node_block_size(2);
  auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, size));
  std::memset(static_cast<void*>(n), 0, size);
  val_init_type(&n->type, type_code, 0);
  if (param != 0) n->type.param = param;
  n->routine = expr_eval_constant;
  n->flags = EXPR_EVALUATED | EXPR_NULL | EXPR_LEAF | EXPR_COLUMN_REF;
  return n;
}

inline void release_value(ExprNode* n) {
  if ((n->flags & EXPR_OWNS_VALUE) != 0) n->type.descriptor->release_value(n);
  n->flags &= ~EXPR_OWNS_VALUE;
}

inline void free_column_node(ExprNode* n) {
  release_value(n);
  heap_free(n);
}

// A row value: NULL, an integer or a text.
struct Cell {
  bool null = true;
  int64_t n = 0;
  std::string s;
};

inline void set_column(ExprNode* n, const Cell& c) {
  expr_invalidate(n);
  release_value(n);
  n->flags &= ~(EXPR_NULL | EXPR_EVALUATED);
  if (c.null) {
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  if (n->type.descriptor->has_class(TYPE_CLASS_STRING)) {
    std::vector<uint8_t> bytes(2 + c.s.size());
    bytes[0] = uint8_t(c.s.size());
    bytes[1] = uint8_t(c.s.size() >> 8);
    std::memcpy(bytes.data() + 2, c.s.data(), c.s.size());
    const uint16_t param = n->type.param;
    n->type.descriptor->set_literal(n, bytes.data(), uint32_t(bytes.size()));
    n->type.param = param;
  } else {
    n->type.descriptor->set_int(n, int32_t(c.n));
  }
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// A value as text for comparison with SQLite: NULL, a number (%.6g) or the bytes.
inline std::string value_text(ExprNode* n) {
  if (n == nullptr) return "<none>";
  expr_evaluate(n);
  if ((n->flags & EXPR_NULL) != 0 || n->type.descriptor == nullptr) return "NULL";
  char buf[64];
  if (n->type.descriptor->has_class(TYPE_CLASS_NUMERIC)) {
    std::snprintf(buf, sizeof buf, "%.6g", n->type.descriptor->as_double(n));
    return buf;
  }
  if (n->type.descriptor->has_class(TYPE_CLASS_STRING)) {
    ValueBufferCore* b = val_buffer(n);
    std::string s(b->length, '\0');
    if (b->length > 0) vbuf_read_range(b, 0, s.data(), b->length);
    return s;
  }
  return "<other>";
}

// SQLite in process.
class Sqlite {
 public:
  Sqlite() {
    sqlite3_open(":memory:", &db_);
    exec("PRAGMA case_sensitive_like = ON");
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg != nullptr ? msg : "?");
      sqlite3_free(msg);
    }
  }
  // Every row of a one-column query, as value texts.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      char buf[64];
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_NULL: out.push_back("NULL"); break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          std::snprintf(buf, sizeof buf, "%.6g", sqlite3_column_double(st, 0));
          out.push_back(buf);
          break;
        default: out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Parses and binds statements over table t (a SMALLINT, b INT, c INT, s VARCHAR(10)) and
// translates their parts in a fresh scope per test.
class XlateSqlTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    type_register_builtins();
    g_sql_value_service = &catalogue_;
    catalog_.add_table("tx", {{"a", TYPE_SMALLINT}, {"b", TYPE_INT}, {"c", TYPE_INT}, {"s", TYPE_VARCHAR, 10}});
    scope_ = xlate_scope_new(nullptr);
    ASSERT_NE(scope_, nullptr);
    ctx_ = new TestXlateContext(scope_);
    columns_["a"] = {new_column_node(TYPE_SMALLINT, 0), TYPE_SMALLINT};
    columns_["b"] = {new_column_node(TYPE_INT, 0), TYPE_INT};
    columns_["c"] = {new_column_node(TYPE_INT, 0), TYPE_INT};
    columns_["s"] = {new_column_node(TYPE_VARCHAR, 10), TYPE_VARCHAR};
    for (auto& [name, col] : columns_) ctx_->columns[name] = col.node;
  }
  void TearDown() override {
    delete ctx_;
    xlate_scope_delete(scope_);
    for (auto& [name, col] : columns_) free_column_node(col.node);
    err_clear();
    BindTest::TearDown();
  }

  QuerySpecNode* bind_query(const std::string& sql) {
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << sql << ": " << o.text1;
    if (o.statement == nullptr || o.row != ERR_SUCCESS) return nullptr;
    return static_cast<QuerySpecNode*>(o.statement->detail);
  }
  // The select items of "select <items> from tx", bound.
  std::vector<ParseNode*> items_of(const std::string& items) {
    std::vector<ParseNode*> out;
    QuerySpecNode* q = bind_query("select " + items + " from tx");
    if (q == nullptr) return out;
    for (ListCell* c = q->select_list; c != nullptr; c = c->next) {
      auto* item = static_cast<ParseNode*>(c->element);
      out.push_back(item->kind == PN_SELECT_ITEM ? reinterpret_cast<OperatorNode*>(item)->operand[0] : item);
    }
    return out;
  }
  // The WHERE conjuncts of "select 1 from tx where <condition>", bound.
  std::vector<ParseNode*> where_of(const std::string& condition) {
    std::vector<ParseNode*> out;
    QuerySpecNode* q = bind_query("select 1 from tx where " + condition);
    if (q == nullptr) return out;
    for (ListCell* c = q->common.conditions; c != nullptr; c = c->next) out.push_back(static_cast<ParseNode*>(c->element));
    return out;
  }
  // The condition translated: the AND of its conjuncts.
  PredicateNode* condition(const std::string& text) {
    std::vector<ParseNode*> parts = where_of(text);
    PredicateNode* p = nullptr;
    for (ParseNode* part : parts) {
      PredicateNode* q = xlate_condition(ctx_->builder(), part);
      if (p == nullptr) {
        p = q;
      } else {
        PredicateNode* m = pred_merge_junction(PRED_KIND_AND, p, q);
        p = m != nullptr ? m : pred_new_and(ctx_, p, q);
      }
    }
    if (err_pending()) {
      char message[256] = {};
      err_format_text(err_current_state(), message, sizeof message);
      ADD_FAILURE() << text << ": error " << err_current_number() << " " << message;
    }
    return p;
  }
  ExprNode* expression(const std::string& text) {
    std::vector<ParseNode*> items = items_of(text);
    EXPECT_EQ(items.size(), 1u) << text;
    return items.empty() ? nullptr : xlate_node(ctx_->builder(), items[0]);
  }
  void set_row(const std::map<std::string, Cell>& row) {
    for (auto& [name, cell] : row) set_column(columns_[name].node, cell);
  }

  CatalogueFunctions catalogue_;
  XlateScope* scope_ = nullptr;
  TestXlateContext* ctx_ = nullptr;
  std::map<std::string, TestColumnNode> columns_;
};

}  // namespace xlate_test
