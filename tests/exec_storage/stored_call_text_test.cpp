// Plan output of a call of a stored function over a real database file: a procedure the
// cache holds (or loads from its catalog row) prints as "owner"."name"(arguments), names
// quoted for reading back; an id with no procedure, or an id not yet known, prints by its
// leaves; the lookup leaves the caller's error state as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "catalog/procedure_cache.h"
#include "catalog/user_directory.h"
#include "catalog_open_test_support.h"
#include "exec/expr_printer.h"
#include "exec/text_sink.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/system_functions.h"
#include "values/type_codes.h"

using namespace catalog_open_support;

namespace {

class Out final : public TextSink {
 public:
  void write(const char* text, ptrdiff_t length) override {
    out.append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  }
  void put_char(char c) override { out.push_back(c); }
  std::string out;
};

class StoredCallTextTest : public CatalogFileTest {
 protected:
  static void add_procedure(Database* db, uint32_t id, uint32_t owner, const char* name) {
    CatalogRowCursor c(db, SYSTAB_PROCEDURES, true);
    ASSERT_TRUE(c.usable());
    c.set_number(0, id);
    c.set_number(1, owner);
    c.set_text(2, name, static_cast<uint32_t>(std::strlen(name)));
    c.set_text(3, "begin end", 9);
    c.set_text(5, "N", 1);
    ASSERT_TRUE(c.write(true, id));
  }
};

// A call node: operand 0 the procedure's id, then the arguments (the literals are freed
// with the node's operands by the caller).
ExprNode* call_node(ExprNode* id, ExprNode* a, ExprNode* b) {
  ExprNode* n = g_default_expr_builder.new_node(3);
  n->routine = bif_plan_subquery;
  n->flags = 0;
  expr_pair(n, 0)->operand = id;
  expr_pair(n, 1)->operand = a;
  expr_pair(n, 2)->operand = b;
  return n;
}

std::string printed(ExprNode* node) {
  Out out;
  ExprPrinter printer(&out);
  expr_printer_reset(&printer, nullptr);
  printer.print_expression(node);
  return out.out;
}

TEST_F(StoredCallTextTest, ACachedFunctionPrintsByOwnerAndName) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    add_procedure(db, 10, 1, "net \"price\"");
    ASSERT_TRUE(txn_commit(&o->a->txn));

    ExprNode* id = g_default_expr_builder.new_literal_int(10, TYPE_SMALLINT, 0);
    ExprNode* missing = g_default_expr_builder.new_literal_int(11, TYPE_SMALLINT, 0);
    ExprNode* a = g_default_expr_builder.new_literal_int(5, TYPE_INT, 0);
    ExprNode* b = g_default_expr_builder.new_string_literal("x");
    ExprNode* call = call_node(id, a, b);
    ExprNode* unknown = call_node(missing, a, b);
    ASSERT_TRUE(call != nullptr && unknown != nullptr);

    // Loaded from its catalog row on the first print, then a cache hit.
    const ProcedureObject* p = pcache_get_by_id(10);
    ASSERT_NE(p, nullptr);
    const std::string owner = p->owner != nullptr && p->owner->name != nullptr ? p->owner->name : "<unknown>";
    const std::string expected = "\"" + owner + "\".\"net \"\"price\"\"\"( 5,  'x')";
    EXPECT_EQ(printed(call), expected);
    EXPECT_EQ(printed(call), expected);
    // No procedure of the id: the generic form, and no error for the statement.
    err_raise1(ERR_PROCEDURE_NOT_FOUND, "kept");
    const uint32_t before = err_current_number();
    EXPECT_EQ(printed(unknown), "expr(  11,  5,  'x' )");
    EXPECT_EQ(err_current_number(), before);
    err_clear();
    // A call whose id is not evaluated yet prints by its leaves too.
    id->flags &= ~EXPR_EVALUATED;
    EXPECT_EQ(printed(call), "expr( ,  5,  'x' )");
    id->flags |= EXPR_EVALUATED;

    expr_free(call);
    expr_free(unknown);
    for (ExprNode* n : {id, missing, a, b}) expr_free_with_value(n);
    pcache_empty(db);
  });
}

}  // namespace
