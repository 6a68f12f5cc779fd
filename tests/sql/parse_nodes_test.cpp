// Parse-tree builders, lists and the node-kind registry.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/lexer.h"
#include "sql/parse_nodes.h"
#include "sql/parser.h"
#include "sql_test_support.h"

namespace {

// Calls the parse-tree builders directly, without lexing any text, and checks the nodes, lists and
// flags they produce. The tests of a fixture work on its context ctx_: they set option flags or a
// parameter number there, call a builder and inspect the node. A refusal arrives as a ParseAbandon
// exception with the reason left in ctx_.status. Function calls also need a lookup service, so a
// derived fixture puts a small function table into the global service pointer for the length of
// each test.
class NodeTest : public TreeBuildingTest {
 protected:
  const char* name(const char* text) { return parse_intern_text(&ctx_, PN_NAME_TEXT, text, -1); }
  NameNode* plain(const char* text) { return parse_new_name(&ctx_, nullptr, nullptr, name(text)); }

};

// The class decides which struct a node header may be cast to, so a kind filed under the wrong
// class would make code read the wrong fields.
TEST_F(NodeTest, RegistryMatchesTheShapes) {
  for (int k : {7, 13, 22, 23, 29, 31, 32, 33, 38, 43, 109}) {
    EXPECT_EQ(g_parse_node_kinds[k].tag, TAG_UNARY_NODE) << k;
    EXPECT_EQ(parse_node_class(k), PNC_UNARY) << k;
  }
  for (int k : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 14, 37, 45, 50}) EXPECT_EQ(parse_node_class(k), PNC_BINARY) << k;
  EXPECT_EQ(parse_node_class(25), PNC_OPERAND_LIST);
  EXPECT_EQ(parse_node_class(26), PNC_OPERAND_LIST);
  for (int k : {27, 28, 41, 42, 46}) EXPECT_EQ(parse_node_class(k), PNC_TERNARY) << k;
  EXPECT_EQ(parse_node_class(39), PNC_CALL);
  for (int k = 64; k <= 80; ++k) EXPECT_EQ(parse_node_class(k), PNC_JOIN) << k;
  for (int k : {83, 84, 85}) EXPECT_EQ(parse_node_class(k), PNC_NAME) << k;
  EXPECT_EQ(parse_node_class(60), PNC_QUERY);
  // A kind number outside the known groups lands in the catch-all class.
  EXPECT_EQ(parse_node_class(500), PNC_OTHER);
}

// Each use of a name gets its own node, since a node carries per-use state, but both point at one
// interned text. The names can therefore be compared by pointer.
TEST_F(NodeTest, SameNameTwiceSharesOneTextNode) {
  NameNode* a = plain("col");
  NameNode* b = plain("col");
  EXPECT_NE(a, b);
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(text_node_of(a->name)->header.kind, PN_NAME_TEXT);
  EXPECT_EQ(a->name_flags, 0x18u);
}

TEST_F(NodeTest, QualifiedNamesOfUpToThreeParts) {
  // Names are joined pairwise from the left, as a parser meets the dots: first a.b, then (a.b).c,
  // then ((a.b).c).d.
  auto* ab = parse_new_qualified_name(&ctx_, 0, &plain("a")->header, &plain("b")->header);
  auto* abc = parse_new_qualified_name(&ctx_, 0, &ab->header, &plain("c")->header);
  // The equivalent is a flat name with owner, qualifier and name. Three parts fill it exactly: a,
  // b and c.
  ASSERT_NE(abc->equivalent, nullptr);
  EXPECT_STREQ(abc->equivalent->owner, "a");
  EXPECT_STREQ(abc->equivalent->qualifier, "b");
  EXPECT_STREQ(abc->equivalent->name, "c");
  EXPECT_NE(abc->qflags & 1, 0u);
  auto* abcd = parse_new_qualified_name(&ctx_, 0, &abc->header, &plain("d")->header);
  // A fourth part has no field to go to, so there is no flat form and bit 0 of the flags, set for
  // three parts, is clear.
  EXPECT_EQ(abcd->equivalent, nullptr);
  EXPECT_EQ(abcd->qflags & 1, 0u);
  // A left side that is not a name cannot be flattened either. The flag word is exactly 2, so bit
  // 0 is clear here as well.
  auto* with_literal = parse_new_qualified_name(&ctx_, 1, parse_new_leaf(&ctx_, PN_NULL), &plain("x")->header);
  EXPECT_EQ(with_literal->equivalent, nullptr);
  EXPECT_EQ(with_literal->qflags, 2u);
}

TEST_F(NodeTest, ParameterNumbers) {
  ParameterNode* p0 = parse_new_parameter(&ctx_, name("?"));
  ParameterNode* p1 = parse_new_parameter(&ctx_, name("?"));
  // A number set in the context, as the lexer does for "?(5)", wins over the running count that
  // gave 0 and 1.
  ctx_.parameter_number = 5;
  ParameterNode* p5 = parse_new_parameter(&ctx_, name("?"));
  EXPECT_EQ(p0->number, 0);
  EXPECT_EQ(p1->number, 1);
  EXPECT_EQ(p5->number, 5);
  // Back to the value the lexer reports for a marker without a number.
  ctx_.parameter_number = -1;
  ParameterNode* h = parse_find_or_add_parameter(&ctx_, name("host"));
  // Looking up the same host name again returns the existing node instead of adding a second one.
  EXPECT_EQ(parse_find_or_add_parameter(&ctx_, name("host")), h);
  int count = 0;
  for (ListCell* c = ctx_.root->parameters; c != nullptr; c = c->next) ++count;
  // Three markers and one host variable; the repeated lookup added nothing.
  EXPECT_EQ(count, 4);
}

TEST_F(NodeTest, TypeChecks) {
  // The option flags are changed between the calls because the same type code is accepted,
  // replaced or refused depending on them. The context is used again after each refusal, so the
  // status is checked right after the throw it belongs to.
  ctx_.option_flags = 0x8000;
  EXPECT_THROW(parse_make_type(&ctx_, 3, 129, 0), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_SYNTAX));
  EXPECT_THROW(parse_make_type(&ctx_, 9, 0, 0), ParseAbandon);
  // The size picks the type: 25 turns type 4 into type 5, while 10 leaves it at 4.
  EXPECT_EQ(parse_make_type(&ctx_, 4, 25, 0)->type_code, 5);
  EXPECT_EQ(parse_make_type(&ctx_, 4, 10, 0)->type_code, 4);
  EXPECT_EQ(parse_make_type(&ctx_, 3, 10, 2)->length, 10);
  // The second size may not exceed the first: 10 and 2 pass above, 2 and 5 do not.
  EXPECT_THROW(parse_make_type(&ctx_, 3, 2, 5), ParseAbandon);
  ctx_.option_flags = 0;
  EXPECT_THROW(parse_make_type(&ctx_, 20, -1, 0), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_NEEDS_NEWER_FORMAT));
  EXPECT_EQ(parse_make_type(&ctx_, 27, 10, 0)->type_code, 3);
  // With this flag, type 4 without a size (-1) becomes type 5.
  ctx_.option_flags = 0x200;
  EXPECT_EQ(parse_make_type(&ctx_, 4, -1, 0)->type_code, 5);
}

TEST_F(NodeTest, NamesAreLimitedTo128Bytes) {
  // One byte over the limit of 128.
  std::string long_name(129, 'n');
  EXPECT_THROW(parse_new_table_ref(&ctx_, nullptr, nullptr, name(long_name.c_str()), nullptr), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_NAME_TOO_LONG));
  TableRefNode* t = parse_new_table_ref(&ctx_, name("o"), nullptr, name("t"), nullptr);
  // A new table reference is not all zeros: the slot starts at -1 and this hint at 255.
  EXPECT_EQ(t->table_slot, -1);
  EXPECT_EQ(t->hints[3], 255);
}

TEST_F(NodeTest, ListOperations) {
  int v[4];
  ListCell* l = nullptr;
  for (int i = 0; i < 3; ++i) l = list_append(&ctx_, l, &v[i]);
  // LIST_NOTHING is a marker, not an element; appending it leaves the list as it was.
  l = list_append(&ctx_, l, LIST_NOTHING);
  // The result has to be stored, because prepending changes the head. The list is now v3, v0, v1,
  // v2.
  l = list_prepend(&ctx_, l, &v[3]);
  // Follows next until null, so it would also expose a list that was left without its end.
  auto order = [](ListCell* c) {
    std::vector<void*> out;
    for (; c != nullptr; c = c->next) out.push_back(c->element);
    return out;
  };
  EXPECT_EQ(order(l), (std::vector<void*>{&v[3], &v[0], &v[1], &v[2]}));
  l = list_reverse(l);
  EXPECT_EQ(order(l), (std::vector<void*>{&v[2], &v[1], &v[0], &v[3]}));
  ListCell* before = nullptr;
  ListCell* second = l->next;
  // Takes out v1 and reports the cell in front of it, here the head holding v2.
  l = list_remove_cell(l, second, &before);
  EXPECT_EQ(before, l);
  EXPECT_EQ(order(l), (std::vector<void*>{&v[2], &v[0], &v[3]}));
  // Removing the head returns the new head and reports null, as no cell stood in front of it.
  l = list_remove_cell(l, l, &before);
  EXPECT_EQ(before, nullptr);
  EXPECT_EQ(order(list_concat(nullptr, l)), (std::vector<void*>{&v[0], &v[3]}));
}

// A name whose qualifier matches a scope name, whatever its case, adds its column to the list with
// the same index. NEW_ROW.c1 and new_row.c1 count once, new_row.c2 is the second entry, and
// other.c3 matches nothing.
TEST_F(NodeTest, CorrelationScopeCollectsColumnsOnce) {
  CorrelationScope scope{};
  scope.names[0] = "old_row";
  scope.names[1] = "new_row";
  ctx_.correlation_scope = &scope;
  parse_new_name(&ctx_, nullptr, name("NEW_ROW"), name("c1"));
  parse_new_name(&ctx_, nullptr, name("new_row"), name("c1"));
  parse_new_name(&ctx_, nullptr, name("new_row"), name("c2"));
  parse_new_name(&ctx_, nullptr, name("other"), name("c3"));
  int n = 0;
  for (ListCell* c = scope.columns[1]; c != nullptr; c = c->next) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(scope.columns[0], nullptr);
}

}  // namespace

#include "sql/sql_component.h"

namespace {

// A function table of two functions: "f" (1 to 2 arguments) and "datepart" (keyword first
// argument, 2 arguments), and the aggregate "total" that accepts the extra form.
class FunctionTable final : public ValueService {
 public:
  // Hands out the same object for any interface asked for.
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  // The table is a member of the fixture, so its lifetime does not depend on reference counts and
  // the number is constant.
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  // Returns 0 for a known name and -1 otherwise. The flags are cleared before the names are
  // compared, so nothing carries over from an earlier lookup; the number and argument limits are
  // written only on a match.
  int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args, int32_t* aggregate,
                          int32_t*, int32_t* check, int32_t*, int32_t* keyword_first, int32_t*,
                          int32_t* requires_extra) override {
    *check = 0;
    *aggregate = 0;
    *keyword_first = 0;
    *requires_extra = 0;
    if (std::strcmp(name, "f") == 0) {
      *number = 7, *min_args = 1, *max_args = 2;
      return 0;
    }
    if (std::strcmp(name, "datepart") == 0) {
      *number = 8, *min_args = 2, *max_args = 2, *keyword_first = 1;
      return 0;
    }
    if (std::strcmp(name, "total") == 0) {
      *number = 9, *min_args = 1, *max_args = 1, *aggregate = 1;
      return 0;
    }
    return -1;
  }
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}
};

class CallTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // Set after the base fixture is ready. The call builder finds its functions through this
    // global.
    g_sql_value_service = &table_;
  }
  void TearDown() override {
    // Cleared before the fixture goes away, since the pointer refers to its member table_.
    g_sql_value_service = nullptr;
    NodeTest::TearDown();
  }
  // Builds the argument list in the order given; an empty set gives null, which means no
  // arguments.
  ListCell* args(std::initializer_list<ParseNode*> nodes) {
    ListCell* l = nullptr;
    for (ParseNode* n : nodes) l = list_append(&ctx_, l, n);
    return l;
  }
  FunctionTable table_;
};

TEST_F(CallTest, BuiltinAndOtherCalls) {
  ParseNode* one = &parse_new_integer(&ctx_, 1)->header;
  FunctionCallNode* f = parse_new_function_call(&ctx_, &plain("f")->header, args({one}), nullptr, true);
  EXPECT_EQ(f->header.kind, PN_BUILTIN_CALL);
  EXPECT_EQ(f->function_number, 7);
  EXPECT_EQ(f->count, 1u);
  // Three arguments exceed the maximum of two that the table gives for "f".
  EXPECT_THROW(parse_new_function_call(&ctx_, &plain("f")->header, args({one, one, one}), nullptr, true), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_WRONG_ARGUMENT_COUNT));
  EXPECT_THROW(parse_new_function_call(&ctx_, &plain("nosuch")->header, nullptr, nullptr, true), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_FUNCTION_NOT_FOUND));
  // With this flag an unknown name is no longer an error: it becomes an ordinary call with
  // function number 0.
  ctx_.option_flags = 0x8;
  FunctionCallNode* other = parse_new_function_call(&ctx_, &plain("nosuch")->header, nullptr, nullptr, true);
  EXPECT_EQ(other->header.kind, PN_FUNCTION_CALL);
  EXPECT_EQ(other->function_number, 0);
  // An owner-qualified name is never looked up.
  auto* owned = parse_new_qualified_name(&ctx_, 0, &plain("dbo")->header, &plain("f")->header);
  EXPECT_EQ(parse_new_function_call(&ctx_, &owned->header, args({one}), nullptr, true)->header.kind, PN_FUNCTION_CALL);
  FunctionCallNode* marked = parse_new_marked_call(&ctx_, &plain("f")->header, args({one}));
  EXPECT_NE(marked->call_flags & CALL_MARKED, 0u);
}

TEST_F(CallTest, KeywordFirstArgumentsAndExtraForms) {
  ParseNode* one = &parse_new_integer(&ctx_, 1)->header;
  // The keyword argument is passed as a plain name. The builder matches it without regard to case
  // and leaves the code it found in column_handle.
  NameNode* unit = plain("MM");
  FunctionCallNode* d = parse_new_function_call(&ctx_, &plain("datepart")->header, args({&unit->header, one}), nullptr, true);
  EXPECT_NE(d->call_flags & CALL_KEYWORD_FIRST_ARG, 0u);
  EXPECT_EQ(unit->column_handle, 3);
  EXPECT_THROW(parse_new_function_call(&ctx_, &plain("datepart")->header, args({&plain("fortnight")->header, one}),
                                       nullptr, true),
               ParseAbandon);
  // An integer in the keyword position is refused although the argument count is right.
  EXPECT_THROW(parse_new_function_call(&ctx_, &plain("datepart")->header, args({one, one}), nullptr, true), ParseAbandon);
  // Its address only serves as a non-null extra form; "total" accepts it as an aggregate and "f"
  // does not.
  int extra = 0;
  EXPECT_NE(parse_new_function_call(&ctx_, &plain("total")->header, args({one}), &extra, true)->call_flags &
                CALL_AGGREGATE_EXTRA,
            0u);
  EXPECT_THROW(parse_new_function_call(&ctx_, &plain("f")->header, args({one}), &extra, true), ParseAbandon);
}

// The two conditions are joined by one PN_AND under the check node. The comparison gets
// parentheses around it, the existing conjunction does not, and a single condition becomes the
// operand as it is.
TEST_F(NodeTest, CheckNodesWrapAndJoinTwoConditions) {
  ParseNode* a = parse_new_binary(&ctx_, PN_EQ, &plain("a")->header, &plain("b")->header);
  ParseNode* b = parse_new_binary(&ctx_, PN_AND, &plain("c")->header, &plain("d")->header);
  auto* check = reinterpret_cast<OperatorNode*>(parse_new_check(&ctx_, a, b, 1));
  EXPECT_EQ(check->header.kind, PN_CHECK);
  EXPECT_EQ(check->header.flags, 1u);
  auto* joined = reinterpret_cast<OperatorNode*>(check->operand[0]);
  ASSERT_EQ(joined->header.kind, PN_AND);
  EXPECT_EQ(joined->operand[0]->kind, PN_PAREN);
  EXPECT_EQ(joined->operand[1], b);  // already a conjunction: not wrapped
  auto* single = reinterpret_cast<OperatorNode*>(parse_new_check(&ctx_, a, nullptr, 0));
  EXPECT_EQ(single->operand[0], a);
}

}  // namespace
