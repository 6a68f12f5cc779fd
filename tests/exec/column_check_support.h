// Column-check test support shared by the execution tests and their real-database twin:
// parse trees of check shapes, columns of a type, and the comparison of each precompiled
// check with the general evaluation of the same check over a pool of values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/column_check.h"
#include "catalog/column_def.h"
#include "exec/dml_columns.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/operator_tables.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace column_check_support {

// Parse-tree records of a check, kept alive by the maker.
class Tree {
 public:
  ParseNode* name(const char* column, const char* qualifier = nullptr) {
    auto* n = make<NameNode>(PN_NAME);
    n->name = column;
    n->qualifier = qualifier;
    return &n->header;
  }
  ParseNode* integer(int32_t v) {
    auto* n = make<IntegerNode>(PN_INTEGER);
    n->value = v;
    return &n->header;
  }
  ParseNode* number(int32_t v) {  // an integer, negative ones under a unary minus
    return v < 0 ? op(PN_NEGATE, integer(-v)) : integer(v);
  }
  ParseNode* text(const char* s) {
    const size_t len = std::strlen(s);
    blocks_.emplace_back(new char[sizeof(TextNode) + len + 1]());
    auto* n = reinterpret_cast<TextNode*>(blocks_.back().get());
    n->header.kind = PN_STRING_TEXT;
    n->length = static_cast<uint16_t>(len);
    std::memcpy(n->text, s, len + 1);
    return &n->header;
  }
  ParseNode* op(int32_t kind, ParseNode* a, ParseNode* b = nullptr, ParseNode* c = nullptr) {
    auto* n = make<OperatorNode>(kind);
    n->operand[0] = a;
    n->operand[1] = b;
    n->operand[2] = c;
    return &n->header;
  }
  ParseNode* in_list(ParseNode* column, const std::vector<ParseNode*>& values) {
    ListCell* first = nullptr;
    ListCell** link = &first;
    for (ParseNode* v : values) {
      blocks_.emplace_back(new char[sizeof(ListCell)]());
      auto* cell = reinterpret_cast<ListCell*>(blocks_.back().get());
      cell->element = v;
      *link = cell;
      link = &cell->next;
    }
    return op(PN_IN_LIST, column, reinterpret_cast<ParseNode*>(first));
  }

 private:
  template <class T>
  T* make(int32_t kind) {
    blocks_.emplace_back(new char[sizeof(T)]());
    auto* n = reinterpret_cast<T*>(blocks_.back().get());
    reinterpret_cast<ParseNode*>(n)->kind = kind;
    return n;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// A named column of a type, freed (with its record) at the end.
struct Column {
  ColumnDef def;
  Column(const char* name, int type_code, uint16_t param = 0) {
    // A name of its own (no database here: names compare exactly).
    def.name = InternedName::create(name, static_cast<uint32_t>(std::strlen(name)), static_cast<uint32_t>(std::strlen(name)));
    val_init_type(&def.type, type_code, 0);
    if (param != 0) def.type.param = param;
  }
  ~Column() {
    col_free_precompiled_check(&def);
    mem_free(def.name);
    def.name = nullptr;
  }
};

inline ExprBuilder& builder() { return g_default_expr_builder; }

// A constant of the column's type made the way general evaluation sees it.
inline ExprNode* constant_of(const ColumnDef& c, const std::string& literal, bool is_text) {
  ExprNode* lit = is_text ? builder().new_string_literal(literal.c_str())
                          : builder().new_literal_int(std::stoi(literal), TYPE_INT, 0);
  if (c.type_code() == TYPE_INT || is_text == false) return lit;
  return builder().convert_to_typeref(lit, &c.type, 0, true);
}

inline ExprNode* compare(int mask, ExprNode* a, ExprNode* b) {
  ExprNode* ops[3] = {builder().new_literal_int(mask, TYPE_INT, 0), a, b};
  return builder().build_operator(ops, 3, g_op_compare.table, false, false);
}

// The general expression's answer: NULL passes, false refuses.
inline bool general_accepts(ExprNode* e) {
  expr_evaluate(e);
  if (e->flags & EXPR_NULL) return true;
  return val_int_of(e) != 0;
}

struct Shape {
  const char* name;
  int kind;                       // PN_GT ... PN_IN_LIST, PN_BETWEEN, PN_AND
  std::vector<std::string> constants;
  int second_kind = 0;            // PN_AND: the second comparison's kind
};

inline int mask_of(int kind) {
  switch (kind) {
    case PN_GT: return 1;
    case PN_GE: return 3;
    case PN_LT: return 4;
    case PN_LE: return 6;
    default: return 2;
  }
}

struct TypeCase {
  const char* name;
  int type_code;
  uint16_t param;
  bool text;
  std::vector<std::string> samples;  // values drawn from (as literals of the column's type)
};

// For random values drawn from each type's pool, the precompiled form of each check shape
// (24 rounds per type) accepts exactly what the general evaluation of the same check
// accepts. Adds the checks compiled to *compiled.
inline void check_shapes_against_evaluation(const std::vector<TypeCase>& types, uint32_t seed, int* compiled_out) {
  std::mt19937 rng(seed);
  int& compiled = *compiled_out;
  for (const TypeCase& t : types) {
    const std::vector<std::string>& pool = t.samples;
    auto pick = [&] { return pool[rng() % pool.size()]; };
    for (int round = 0; round < 24; ++round) {
      Shape s;
      switch (round % 7) {
        case 0: s = {"gt", PN_GT, {pick()}}; break;
        case 1: s = {"ge", PN_GE, {pick()}}; break;
        case 2: s = {"lt", PN_LT, {pick()}}; break;
        case 3: s = {"le", PN_LE, {pick()}}; break;
        case 4: s = {"between", PN_BETWEEN, {pick(), pick()}}; break;
        case 5: s = {"in", PN_IN_LIST, {pick(), pick(), pick(), pick()}}; break;
        default: s = {"and", PN_AND, {pick(), pick()}, static_cast<int>(PN_GT + rng() % 4)}; break;
      }
      const int first_kind = s.kind == PN_AND ? static_cast<int>(PN_GT + rng() % 4) : s.kind;
      Column col("c", t.type_code, t.param);
      Tree tree;
      auto lit = [&](const std::string& v) { return t.text ? tree.text(v.c_str()) : tree.number(std::stoi(v)); };
      ParseNode* check = nullptr;
      switch (s.kind) {
        case PN_BETWEEN: check = tree.op(PN_BETWEEN, tree.name("c"), lit(s.constants[0]), lit(s.constants[1])); break;
        case PN_IN_LIST: {
          std::vector<ParseNode*> vals;
          for (const auto& v : s.constants) vals.push_back(lit(v));
          check = tree.in_list(tree.name("c"), vals);
          break;
        }
        case PN_AND:
          check = tree.op(PN_AND, tree.op(first_kind, tree.name("c"), lit(s.constants[0])),
                          tree.op(PN_PAREN, tree.op(s.second_kind, tree.name("c"), lit(s.constants[1]))));
          break;
        default: check = tree.op(s.kind, tree.name("c"), lit(s.constants[0])); break;
      }
      check = tree.op(PN_CHECK, tree.op(PN_PAREN, check));
      ASSERT_EQ(col_precompile_check(&col.def, &builder(), check), 1)
          << t.name << " " << s.name << " " << err_current_number() << " " << err_current_state()->args;
      ASSERT_NE(col.def.check_record, nullptr);
      ++compiled;
      // A second call does nothing.
      EXPECT_EQ(col_precompile_check(&col.def, &builder(), check), 0);
      EXPECT_NE(col.def.check_record, nullptr);
      // The general expression over a value node of the column's type.
      ExprNode* value = builder().new_null(t.type_code);
      value->type = col.def.type;
      auto general_of = [&](int kind, const std::string& k) {
        return compare(mask_of(kind), value, constant_of(col.def, k, t.text));
      };
      ExprNode* general = nullptr;
      switch (s.kind) {
        case PN_BETWEEN:
          general = builder().new_binary_operator(&g_op_and, general_of(PN_GE, s.constants[0]),
                                                  general_of(PN_LE, s.constants[1]));
          break;
        case PN_IN_LIST: {
          general = general_of(PN_IN_LIST, s.constants[0]);
          for (size_t i = 1; i < s.constants.size(); ++i)
            general = builder().new_binary_operator(&g_op_or, general, general_of(PN_IN_LIST, s.constants[i]));
          break;
        }
        case PN_AND:
          general = builder().new_binary_operator(&g_op_and, general_of(first_kind, s.constants[0]),
                                                  general_of(s.second_kind, s.constants[1]));
          break;
        default: general = general_of(s.kind, s.constants[0]); break;
      }
      ASSERT_NE(general, nullptr);
      for (const std::string& v : pool) {
        ExprNode* source = constant_of(col.def, v, t.text);
        if (!t.text && t.type_code != TYPE_INT) source = builder().convert_to_typeref(source, &col.def.type, 0, true);
        expr_evaluate(source);
        ASSERT_EQ(source->flags & EXPR_NULL, 0u);
        value->flags &= ~EXPR_NULL;
        expr_assign(value, source);
        value->flags |= EXPR_EVALUATED;
        expr_invalidate_dependents(value);
        const bool want = general_accepts(general);
        EXPECT_EQ(dml_check_value_terms(col.def.check_record, value), want)
            << t.name << " " << s.name << " value " << v << " constants " << s.constants[0];
        EXPECT_FALSE(err_pending()) << err_current_state()->args;
      }
    }
  }
}

}  // namespace column_check_support
