// The engine-side bind calls over the real binder: which component slots a bind reaches
// (bind, bind again, the second stage once), the per-call words of its options copy, the
// bind modes, the statement heap held for the whole bind with its page accounting, the
// refusal of subqueries on databases that cannot page heaps, and what a failure leaves.
#include <vector>

#include "bind_test_support.h"
#include "sql/sql_engine_calls.h"
#include "sql/sql_parse_site.h"
#include "sql/statement_services.h"

namespace engine_bind_calls_test {

// A component whose binder slots run the binder itself and note what they were given.
class BinderComponent final : public SqlComponentStub {
 public:
  ComResult parse(ValueStreamObject*, const CharClassifier*, HeapAllocatorObject*, HeapAllocatorObject*, void*, void*,
                  const ParseOptions*, SqlStatusRecord*, StatementRecord**, int32_t) override {
    return COM_E_FAIL;
  }
  ComResult bind_again(HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                       StatementRecord* statement, BoundTableList** tables) override {
    ++binds_again;
    BindRequest r{};
    r.list_allocator = list_allocator;
    r.catalog = catalog;
    r.connection = connection;
    return sql_bind_reopen(r, statement, tables);
  }
  ComResult bind(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                 HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                 BindHostVariables* host_variables, const ParseOptions* options, int32_t expression_mode,
                 StatementRecord* statement, ParseNode* expression, BoundTableList** tables) override {
    ++binds;
    seen = *options;
    heap_locked_during_bind = locked != nullptr && *locked;
    if (pages != nullptr) *pages += grow_by;  // the bind allocates on the statement heap
    BindRequest r{classifier, statement_allocator, list_allocator, catalog, connection, options, {}, host_variables,
                  expression_mode != 0 ? expression : nullptr};
    sql_bind_call_words(options, r.call_words);
    return sql_bind_statement(r, statement, tables);
  }
  ComResult bind_finish(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                        BindConnection* connection, BindCatalog* catalog, const ParseOptions* options,
                        StatementRecord* statement, BoundTableList* tables) override {
    ++finishes;
    BindRequest r{classifier, statement_allocator, statement_allocator, catalog, connection, options, {}, nullptr,
                  nullptr};
    sql_bind_call_words(options, r.call_words);
    return sql_bind_finish(r, statement, tables);
  }

  int binds = 0, binds_again = 0, finishes = 0;
  ParseOptions seen{};
  const bool* locked = nullptr;
  bool heap_locked_during_bind = false;
  uint32_t* pages = nullptr;
  uint32_t grow_by = 0;
};

// Statement execution's side: the site of each bind and the connection's statement heap.
class StatementDouble final : public StatementServices {
 public:
  bool bind_site(StatementRecord*, StatementRecord*, SqlBindSite* out) override {
    *out = site;
    ++sites;
    return true;
  }
  void release_bind_site(SqlBindSite*) override { ++released; }
  bool has_statement_heap() override { return heap; }
  void lock_statement_heap() override {
    EXPECT_FALSE(locked) << "the statement heap's lock is taken twice";
    locked = true;
    ++locks;
  }
  void unlock_statement_heap() override {
    EXPECT_TRUE(locked);
    locked = false;
  }
  uint32_t statement_heap_pages() override { return pages; }
  int32_t statement_heap_owner() override { return owner; }
  uint32_t* bind_nesting() override { return &nesting; }
  void add_bind_pages(int64_t n, bool second) override { (second ? second_counter : first_counter) += n; }

  SqlBindSite site{};
  bool heap = true;
  bool locked = false;
  int locks = 0, sites = 0, released = 0;
  uint32_t pages = 10;
  int32_t owner = 5;
  uint32_t nesting = 0;
  int64_t first_counter = 0, second_counter = 0;
};

class EngineBindCalls : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    options_ = test_options(0);
    g_test_site = SqlParseSite{};
    g_test_site.component = &component_;
    g_test_site.classifier = test_ascii_classifier();
    g_test_site.options = &options_;
    g_test_site_set = true;
    statements_.site = SqlBindSite{&catalog_, &connection_, nullptr, heap_, heap_, false, true};
    previous_ = stmt_services();
    stmt_set_services(&statements_);
    component_.locked = &statements_.locked;
    component_.pages = &statements_.pages;
  }
  void TearDown() override {
    stmt_set_services(previous_);
    g_test_site_set = false;
    BindTest::TearDown();
  }
  StatementRecord* parsed(const std::string& sql) {
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error);
    EXPECT_NE(s, nullptr) << sql << ": " << error;
    return s;
  }
  // Keeps the list for TearDown's release.
  BoundTableList** list() {
    lists_.push_back(nullptr);
    return &lists_.back();
  }

  BinderComponent component_;
  StatementDouble statements_;
  StatementServices* previous_ = nullptr;
  ParseOptions options_{};
};

TEST_F(EngineBindCalls, BindsThenFinishesOnceAndABoundStatementIsOnlyReopened) {
  StatementRecord* s = parsed("select a from t where b = 1");
  BoundTableList** tables = list();
  ASSERT_EQ(sql_bind_statement(nullptr, s, 0, 0, 0, 0, tables), s);
  EXPECT_EQ(component_.binds, 1);
  EXPECT_EQ(component_.finishes, 1);
  EXPECT_TRUE(component_.heap_locked_during_bind);
  EXPECT_EQ(s->flags & (STMT_FLAG_BOUND | STMT_FLAG_FINISHED), STMT_FLAG_BOUND | STMT_FLAG_FINISHED);
  ASSERT_NE(*tables, nullptr);
  EXPECT_EQ((*tables)->count, 1);
  // The heap is held for the bind and its pages counted in the database's first counter.
  EXPECT_EQ(statements_.locks, 1);
  EXPECT_FALSE(statements_.locked);
  EXPECT_EQ(statements_.nesting, 0u);
  EXPECT_EQ(statements_.first_counter, 0);  // the bind took no page of the heap
  EXPECT_EQ(statements_.sites, statements_.released);

  // Bound before: the tables are opened again, nothing is bound or finished again, and the
  // heap's lock is not taken.
  BoundTableList** again = list();
  ASSERT_EQ(sql_bind_statement(nullptr, s, 0, 0, 0, 0, again), s);
  EXPECT_EQ(component_.binds, 1);
  EXPECT_EQ(component_.binds_again, 1);
  EXPECT_EQ(component_.finishes, 1);
  EXPECT_EQ(statements_.locks, 1);
  ASSERT_NE(*again, nullptr);
  EXPECT_EQ((*again)->count, 1);

  // Bound before but its plan is gone: nothing at all.
  statements_.site.has_plan = false;
  EXPECT_EQ(sql_bind_statement(nullptr, s, 0, 0, 0, 0, list()), nullptr);
  EXPECT_EQ(component_.binds_again, 1);
  EXPECT_EQ(statements_.sites, statements_.released);
}

TEST_F(EngineBindCalls, PagesTheBindTookGoToTheCounterTheHeapsOwnerChooses) {
  struct Case {
    int32_t owner;
    bool second;
  };
  // A negative owner number counts in the second counter, except 0x80000000.
  for (const Case& k : {Case{5, false}, Case{-3, true}, Case{int32_t(0x80000000u), false}}) {
    SCOPED_TRACE(k.owner);
    statements_.owner = k.owner;
    statements_.first_counter = statements_.second_counter = 0;
    component_.grow_by = 2;
    ASSERT_NE(sql_bind_statement(nullptr, parsed("select 1 from t"), 0, 0, 0, 0, list()), nullptr);
    EXPECT_EQ(k.second ? statements_.second_counter : statements_.first_counter, 2);
    EXPECT_EQ(k.second ? statements_.first_counter : statements_.second_counter, 0);
  }
}

TEST_F(EngineBindCalls, PerCallWordsReachTheOptionsCopy) {
  statements_.site.outer_unfinished = true;
  StatementRecord* s = parsed("select a from t");
  ASSERT_NE(sql_bind_statement(nullptr, s, 1, 2, 3, 5, list()), nullptr);
  EXPECT_EQ(component_.seen.bind_p1, 1u);
  EXPECT_EQ(component_.seen.bind_p2, 2u);
  EXPECT_EQ(component_.seen.bind_p3, 3u);
  EXPECT_EQ(component_.seen.bind_p5, 5u);
  EXPECT_EQ(component_.seen.nested, 0u);
  EXPECT_EQ(component_.seen.outer_statement_flag, 1u);
  // An outer statement with flag 0x1000 leaves the second stage to later.
  EXPECT_EQ(component_.finishes, 0);
  EXPECT_EQ(s->flags & STMT_FLAG_FINISHED, 0u);

  statements_.site.outer_unfinished = false;
  StatementRecord* n = parsed("select a from t");
  ASSERT_NE(sql_bind_nested_statement(nullptr, n, 7, list()), nullptr);
  EXPECT_EQ(component_.seen.bind_p2, 7u);
  EXPECT_EQ(component_.seen.nested, 1u);
  EXPECT_EQ(component_.seen.outer_statement_flag, 0u);
  EXPECT_EQ(component_.finishes, 1);
}

TEST_F(EngineBindCalls, NestedBindSkipsPermissionChecks) {
  connection_.user_ = 2;  // no right on w
  EXPECT_EQ(sql_bind_statement(nullptr, parsed("select x from w"), 0, 0, 0, 0, list()), nullptr);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_MESSAGE));
  err_clear();
  EXPECT_NE(sql_bind_nested_statement(nullptr, parsed("select x from w"), 0, list()), nullptr);
}

TEST_F(EngineBindCalls, ProcedureStatementsAreFinishedByKind) {
  struct Case {
    const char* sql;
    bool finished_now;  // the second stage ran during the bind
    bool marked;        // marked finished
  };
  // Mode 0 for assignments and expressions (always finished), 1 for the rest: a query
  // waits; an ALTER TABLE is finished only when it carries its whole-table query.
  const Case cases[] = {
      {"set v_local = (select max(a) from t)", true, true},
      {"set v_local = 1", true, true},
      {"select a from t", false, false},
      {"delete from t where a = 1", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    StatementRecord* s = parsed(k.sql);
    const int before = component_.finishes;
    ASSERT_EQ(sql_bind_in_procedure(nullptr, s, nullptr, 0, list()), s) << test_recorded_error().text1;
    EXPECT_EQ(component_.finishes - before, k.finished_now ? 1 : 0);
    EXPECT_EQ((s->flags & STMT_FLAG_FINISHED) != 0, k.marked);
    EXPECT_NE(s->flags & STMT_FLAG_BOUND, 0u);
  }
}

TEST_F(EngineBindCalls, DatabaseThatCannotPageHeapsRefusesSelectWithSubqueries) {
  g_test_site.database_flags = 0x800;
  TestTable* t = catalog_.find("t");
  BoundTableList** tables = list();
  EXPECT_EQ(sql_bind_statement(nullptr, parsed("select a from t where a in (select a from u)"), 0, 0, 0, 0, tables),
            nullptr);
  RecordedError e = test_recorded_error();
  EXPECT_EQ(e.row, uint32_t(ERR_MESSAGE));
  EXPECT_EQ(*tables, nullptr);  // released: no table stays held
  EXPECT_EQ(t->refs_, 0);
  EXPECT_FALSE(statements_.locked);
  EXPECT_EQ(statements_.nesting, 0u);
  err_clear();
  EXPECT_NE(sql_bind_statement(nullptr, parsed("select a from t where a = 1"), 0, 0, 0, 0, list()), nullptr);
}

TEST_F(EngineBindCalls, FailedBindAnswersNullAndReleasesItsTables) {
  TestTable* t = catalog_.find("t");
  BoundTableList** tables = list();
  EXPECT_EQ(sql_bind_statement(nullptr, parsed("select nosuch from t"), 0, 0, 0, 0, tables), nullptr);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_COLUMN_NOT_FOUND));
  EXPECT_EQ(*tables, nullptr);
  EXPECT_EQ(t->refs_, 0);
  EXPECT_EQ(component_.finishes, 0);
  EXPECT_FALSE(statements_.locked);
  EXPECT_EQ(statements_.nesting, 0u);
  err_clear();
  // Without statement execution's site nothing is bound.
  stmt_set_services(nullptr);
  EXPECT_EQ(sql_bind_statement(nullptr, parsed("select a from t"), 0, 0, 0, 0, list()), nullptr);
  EXPECT_EQ(component_.binds, 1);
}

// Word 13 of the options (p5 of sql_bind_statement): the second stage settles the joins and
// stops; the outer join that a null-rejecting WHERE makes inner stays as written.
TEST_F(EngineBindCalls, StopAfterJoinsWordLeavesTheRewritesOut) {
  const char* sql = "select t.a from t left outer join u on t.a = u.a where u.d = 3";
  StatementRecord* full = parsed(sql);
  ASSERT_NE(sql_bind_statement(nullptr, full, 0, 0, 0, 0, list()), nullptr);
  StatementRecord* stopped = parsed(sql);
  ASSERT_NE(sql_bind_statement(nullptr, stopped, 0, 0, 0, 1, list()), nullptr);
  const std::string a = test_print(heap_, full, SQLGEN_MODE_STATEMENT, 0).text;
  const std::string b = test_print(heap_, stopped, SQLGEN_MODE_STATEMENT, 0).text;
  EXPECT_EQ(a.find("left outer join"), std::string::npos) << a;
  EXPECT_NE(b.find("left outer join"), std::string::npos) << b;
  // Old-style outer joins are still turned into join trees with the word set.
  StatementRecord* old_style = parsed("select t.a from t, u where t.a *= u.a");
  ASSERT_NE(sql_bind_statement(nullptr, old_style, 0, 0, 0, 1, list()), nullptr) << test_recorded_error().text1;
  EXPECT_NE(test_print(heap_, old_style, SQLGEN_MODE_STATEMENT, 0).text.find("left outer join"), std::string::npos);
}

}  // namespace engine_bind_calls_test
