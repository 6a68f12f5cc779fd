// Views and derived tables: expansion into bound copies, nested views, views over joins,
// declared column names, and the copy leaving the stored definition untouched.
#include "bind_test_support.h"

namespace {

TableRefNode* first_table(StatementRecord* s) {
  auto* q = static_cast<QuerySpecNode*>(s->detail);
  return q->body.tables != nullptr ? static_cast<TableRefNode*>(q->body.tables->element) : nullptr;
}

class BindViewTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    catalog_.add_view("v1", "select a, b from t where a > 0");
    catalog_.add_view("v2", "select b as bb from v1 where b < 9");  // a view over a view
    catalog_.add_view("vj", "select t.a, u.d from t join u on t.a = u.a");
    catalog_.add_view("vc", "select a, b from t", 1, {{"p"}, {"q"}});
    catalog_.add_view("vs", "select a from t union select x from w");
    catalog_.add_view("vbad", "select a + 1 from t");
    catalog_.add_view("vfew", "select a, b from t", 1, {{"p"}});
    catalog_.add_view("vmany", "select a from t", 1, {{"p"}, {"q"}});
  }
};

TEST_F(BindViewTest, ViewsExpandIntoBoundCopies) {
  struct Case {
    const char* sql;
    const char* printed;
    const char* expansion;
  } cases[] = {
      {"select * from v1", "select v1.a,v1.b from v1", "select t.a,t.b from t where t.a>0"},
      {"select * from v2", "select v2.bb from v2", "select v1.b as bb from v1 where v1.b<9"},
      {"select d from vj", "select vj.d from vj", "select t.a,u.d from t join u on t.a=u.a"},
      {"select p from vc where q = 1", "select vc.p from vc where vc.q=1", "select t.a,t.b from t"},
      {"select * from vs", "select vs.a from vs", "select t.a from t union select w.x from w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    BindOutcome o = bind(c.sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    EXPECT_EQ(o.printed, c.printed);
    TableRefNode* view = first_table(o.statement);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->bound.view_query, nullptr);
    EXPECT_EQ(print_query(view->bound.view_query), c.expansion);
  }
}

TEST_F(BindViewTest, NestedViewExpandsEachLevel) {
  BindOutcome o = bind("select bb from v2");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  TableRefNode* v2 = first_table(o.statement);
  auto* q2 = reinterpret_cast<QuerySpecNode*>(v2->bound.view_query);
  auto* v1 = static_cast<TableRefNode*>(q2->body.tables->element);
  ASSERT_NE(v1->bound.view_query, nullptr);
  EXPECT_EQ(print_query(v1->bound.view_query), "select t.a,t.b from t where t.a>0");
  EXPECT_EQ(v1->bound.view_parent, v2);
  // the stored definition stays as the catalog keeps it
  EXPECT_EQ(print_query(const_cast<ParseNode*>(catalog_.find("v1")->view_definition())),
            "select a,b from t where a>0");
}

TEST_F(BindViewTest, ViewAndDerivedColumnErrors) {
  struct Case {
    const char* sql;
    uint32_t row;
    const char* text1;
    const char* text2;
  } cases[] = {
      {"select * from vbad", ERR_VIEW_COLUMN_UNNAMED, "vbad", "1"},
      {"select * from vfew", ERR_VIEW_COLUMN_UNNAMED, "vfew", "2"},
      {"select * from vmany", ERR_TOO_MANY_COLUMN_NAMES, "vmany", "q"},
      {"select a from vc", ERR_COLUMN_NOT_FOUND, "a", ""},
      {"select * from (select a, b from t) as x, (select a from u) as x", ERR_TABLE_AMBIGUOUS, "x", ""},
      {"select * from (select a from t, u) as x", ERR_AMBIGUOUS_COLUMN, "a", ""},
      // a derived table sees no names of the block around it
      {"select * from t, (select b from u) as x", ERR_COLUMN_NOT_FOUND, "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    BindOutcome o = bind(c.sql);
    EXPECT_EQ(o.row, c.row);
    EXPECT_EQ(o.text1, c.text1);
    if (c.text2[0] != 0) {
      EXPECT_EQ(o.text2, c.text2);
    }
  }
}

TEST_F(BindViewTest, TableListHoldsEachTableOnce) {
  BindOutcome o = bind("select * from v1, t as k where exists (select 1 from t where t.a = k.b)");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_EQ(lists_[0]->count, 2);  // v1 and t
  EXPECT_EQ(catalog_.find("t")->refs_, 1);
  EXPECT_EQ(catalog_.find("v1")->refs_, 1);
}

}  // namespace

namespace {

// Binding again with the statement's open tables handed in copies the list: room for
// exactly ten more tables, each held once more; the old list stays the caller's.
TEST_F(BindTest, BindingAgainCopiesTheHandedInList) {
  BindOutcome first = bind("select a from t, w");
  ASSERT_EQ(first.row, ERR_SUCCESS);
  ASSERT_EQ(lists_.size(), 1u);
  BoundTableList* old = lists_[0];
  ASSERT_EQ(old->count, 2);
  std::string error;
  StatementRecord* s = bind_test_parse(heap_, "select b, d from t, u", &error);
  ASSERT_NE(s, nullptr) << error;
  BindRequest request = bind_request();
  BoundTableList* list = old;
  ASSERT_EQ(sql_bind_statement(request, s, &list), COM_OK);
  ASSERT_NE(list, old);
  lists_.push_back(list);
  EXPECT_EQ(list->capacity, 12);
  EXPECT_EQ(list->count, 3);  // t and w kept, u added
  EXPECT_EQ(catalog_.find("t")->refs_, 2);
  EXPECT_EQ(catalog_.find("w")->refs_, 2);
  EXPECT_EQ(catalog_.find("u")->refs_, 1);
}

}  // namespace

namespace {

// A bound statement opens its tables again by the names it recorded; a table gone since
// fails the re-open.
TEST_F(BindTest, ReopenByRecordedNames) {
  BindOutcome o = bind("select x from w, t where exists (select 1 from u)");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  BindRequest request{};
  request.catalog = &catalog_;
  request.connection = &connection_;
  request.list_allocator = heap_;
  BoundTableList* list = nullptr;
  ASSERT_EQ(sql_bind_reopen(request, o.statement, &list), COM_OK);
  ASSERT_NE(list, nullptr);
  lists_.push_back(list);
  ASSERT_EQ(list->count, 3);
  EXPECT_EQ(list->entries[0], catalog_.find("w"));
  EXPECT_EQ(list->entries[1], catalog_.find("t"));
  EXPECT_EQ(list->entries[2], catalog_.find("u"));
  catalog_.find("u")->name_ = "gone";
  ++connection_.version_;  // a changed definition moves the catalog's version
  BoundTableList* again = nullptr;
  err_clear();
  EXPECT_EQ(sql_bind_reopen(request, o.statement, &again), COM_E_FAIL);
  lists_.push_back(again);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_TABLE_NOT_FOUND});
  err_clear();
}

}  // namespace

namespace {

// A view that names itself (directly or through another) stops with "statement too
// complex" instead of expanding without end.
TEST_F(BindTest, CyclicViewsStop) {
  catalog_.add_view("va", "select a from vb");
  catalog_.add_view("vb", "select a from va");
  catalog_.add_view("vself", "select * from vself");
  EXPECT_EQ(bind("select a from va").row, ERR_STATEMENT_TOO_COMPLEX);
  EXPECT_EQ(bind("select * from vself").row, ERR_STATEMENT_TOO_COMPLEX);
}

}  // namespace
