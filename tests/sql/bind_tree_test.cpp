// Tree copy and node services: a copied query prints as the original and shares no node
// with it; structural equality looks through wrappers and mirrored comparisons.
#include <set>

#include "bind_test_support.h"

namespace {

class BindTreeTest : public BindTest {
 protected:
  BindContext context() {
    BindContext c{};
    c.classifier = test_ascii_classifier();
    c.statement_allocator = heap_;
    c.list_allocator = heap_;
    return c;
  }
  ParseNode* query(const std::string& sql) {
    StatementRecord* s = bind_test_parse(heap_, sql, nullptr);
    EXPECT_NE(s, nullptr) << sql;
    return s != nullptr ? static_cast<ParseNode*>(s->detail) : nullptr;
  }
  // The condition of "select 1 from t where <condition>".
  ParseNode* condition(const std::string& text) {
    auto* q = reinterpret_cast<QuerySpecNode*>(query("select 1 from t where " + text));
    return q != nullptr && q->common.conditions != nullptr ? static_cast<ParseNode*>(q->common.conditions->element)
                                                           : nullptr;
  }
};

void collect(const ParseNode* n, std::set<const void*>* seen);
void collect_list(const ListCell* l, std::set<const void*>* seen) {
  for (; l != nullptr; l = l->next) {
    seen->insert(l);
    collect(static_cast<const ParseNode*>(l->element), seen);
  }
}
void collect(const ParseNode* n, std::set<const void*>* seen) {
  if (n == nullptr) return;
  seen->insert(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: case PNC_BINARY: case PNC_TERNARY: {
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_BINARY ? 2 : 3;
      for (int i = 0; i < count; ++i) collect(reinterpret_cast<const OperatorNode*>(n)->operand[i], seen);
      break;
    }
    case PNC_QUERY: case PNC_JOIN: {
      auto* q = reinterpret_cast<const QueryCommon*>(n);
      collect_list(q->conditions, seen);
      collect(q->inner, seen);
      collect(q->right, seen);
      if (n->kind == PN_QUERY_SPEC) collect_list(reinterpret_cast<const QuerySpecNode*>(n)->select_list, seen);
      if (n->kind == PN_FROM_ITEM) seen->insert(reinterpret_cast<const FromItemNode*>(n)->table);
      break;
    }
    default:
      break;
  }
}

TEST_F(BindTreeTest, CopiesPrintAsTheOriginalAndShareNoNode) {
  const char* texts[] = {
      "select a, b + 1 as k from t where a in (1, 2) and b between 1 and 3 order by 1",
      "select x.a from (select a from t) as x join u on x.a = u.a where exists (select 1 from w) group by x.a",
      "select a from t union all select d from u except select x from w",
      "select 'text', 1.25, 0x0f, count(*), f(a, 2), -a, cast(a as varchar(5)) from t",
  };
  BindContext c = context();
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    ParseNode* original = query(sql);
    ASSERT_NE(original, nullptr);
    ParseNode* copy = bind_clone_node(&c, original);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(print_query(copy), print_query(original));
    std::set<const void*> a;
    std::set<const void*> b;
    collect(original, &a);
    collect(copy, &b);
    for (const void* p : b) EXPECT_EQ(a.count(p), 0u);
  }
}

TEST_F(BindTreeTest, StructuralEquality) {
  BindContext c = context();
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"a < b", "b > a", true},  {"a <= b", "b >= a", true}, {"a < b", "a > b", false},
      {"a + 1 = 2", "(a + 1) = 2", true}, {"a = 'x'", "a = 'x'", true}, {"a = 'x'", "a = 'y'", false},
      {"f(a) = 1", "f(a) = 1", true},     {"f(a) = 1", "f(b) = 1", false}, {"a = 1.5", "a = 1.5", true},
      {"t.a = 1", "a = 1", false},        {"a in (1, 2)", "a in (1, 2)", true}, {"a in (1, 2)", "a in (2, 1)", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.a) + " vs " + k.b);
    ParseNode* x = condition(k.a);
    ParseNode* y = condition(k.b);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(bind_expressions_equal(&c, x, y, true), k.equal);
  }
}

TEST_F(BindTreeTest, StripWrappersAndBuilders) {
  BindContext c = context();
  IntegerNode* one = bind_make_int_literal(&c, 1);
  ParseNode* paren = bind_make_unary(&c, PN_PAREN, &one->header);
  EXPECT_EQ(bind_strip_wrappers(paren), &one->header);
  ParseNode* both = bind_and_conditions(&c, bind_make_binary(&c, PN_OR, paren, paren), &one->header);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->kind, PN_AND);
  EXPECT_EQ(reinterpret_cast<OperatorNode*>(both)->operand[0]->kind, PN_PAREN);  // the OR keeps its brackets
}

}  // namespace

namespace {

// A tree deeper than the stack allows stops with "statement too complex", and so does its
// copy; nothing runs off the stack. Dotted names too long for their buffer are refused.
TEST_F(BindTreeTest, DeepTreesAndLongNamesFailCleanly) {
  run_as_task([&] {
    BindContext c = context();
    BindScope scope{};
    bind_scope_enter(&c, &scope, nullptr);
    ParseNode* deep = &bind_make_int_literal(&c, 1)->header;
    for (int i = 0; i < 200000; ++i) deep = bind_make_unary(&c, PN_NOT, deep);
    err_clear();
    EXPECT_EQ(bind_expression(&c, deep), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_STATEMENT_TOO_COMPLEX});
    err_clear();
    EXPECT_EQ(bind_clone_node(&c, deep), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_STATEMENT_TOO_COMPLEX});
    err_clear();

    // Every part is first tried as a column; a name that may reach external members is
    // then offered whole, and its text does not fit.
    c.connection = &connection_;
    connection_.external_names_ = true;
    std::string part(400, 'n');
    NameNode* left = bind_make_name(&c, part.c_str(), part.c_str());
    NameNode* right = bind_make_name(&c, nullptr, part.c_str());
    auto* dotted = static_cast<QualifiedNameNode*>(bind_alloc(&c, sizeof(QualifiedNameNode), TAG_QUALIFIED_NAME));
    dotted->header.kind = PN_QUALIFIED_NAME;
    dotted->left = &left->header;
    dotted->right = &right->header;
    EXPECT_EQ(bind_dotted_name(&c, dotted), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NAME_TOO_LONG});
    err_clear();
    bind_scope_leave(&c, &scope);
  });
}

}  // namespace
