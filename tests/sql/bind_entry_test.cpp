// The binder's entries on the component (slots 14 to 22), re-opening a bound statement by
// its catalog stamp, and data changes joined with their FROM lists.
#include <new>

#include "bind_test_support.h"
#include "runtime/memory.h"
#include "sql/sql_engine_calls.h"

namespace bind_entry_test {

// The component object the engine reaches the binder through; slots are stateless.
class ComponentBindTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    void* memory = mem_alloc(sizeof(SqlComponent));
    ASSERT_NE(memory, nullptr);
    component_ = new (memory) SqlComponent(nullptr, 0);
    component_->add_ref();
  }
  void TearDown() override {
    ValueService* saved = g_sql_value_service;
    g_sql_value_service = nullptr;  // the component releases the service it was given
    component_->release();
    g_sql_value_service = saved;
    BindTest::TearDown();
  }

  StatementRecord* parse(const std::string& sql) {
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error);
    EXPECT_NE(s, nullptr) << sql << ": " << error;
    return s;
  }
  ParseNode* first_item(StatementRecord* s) {
    return static_cast<ParseNode*>(static_cast<QuerySpecNode*>(s->detail)->select_list->element);
  }

  SqlComponentInterface* component_ = nullptr;
  // The component's bind entry with this test's classifier, heaps, catalog and connection.
  ComResult component_bind(StatementRecord* s, BoundTableList** list, int32_t mode = 0, ParseNode* expression = nullptr,
                           const ParseOptions* options = nullptr, BindHostVariables* host = nullptr) {
    return component_->bind(test_ascii_classifier(), heap_, heap_, &catalog_, &connection_, host,
                            options != nullptr ? options : &options_, mode, s, expression, list);
  }
  ParseOptions options_ = test_options(0);
};

class TestHostVariables final : public BindHostVariables {
 public:
  bool host_variable_type(int32_t number, BindColumnType* out) override {
    if (number != 0) return false;
    *out = BindColumnType{TYPE_DECIMAL, uint16_t(10 | (2 << 8)), true};
    return true;
  }
};

TEST_F(ComponentBindTest, BindFinishAndBindAgainThroughTheSlots) {
  StatementRecord* s = parse("select a, c from t where a = 1 and exists (select 1 from u where u.a = t.a)");
  ASSERT_NE(s, nullptr);
  BoundTableList* list = nullptr;
  err_clear();
  ASSERT_EQ(component_bind(s, &list), COM_OK);
  lists_.push_back(list);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 2);
  EXPECT_NE(s->flags & STMT_FLAG_BOUND, 0u);
  ASSERT_EQ(component_->bind_finish(test_ascii_classifier(), heap_, &connection_, &catalog_, &options_, s, list), COM_OK);
  EXPECT_EQ(test_print(heap_, s, SQLGEN_MODE_STATEMENT, 0).text,
            "select t.a,t.c from t where t.a=1 and exists(select 1 from u where u.a=t.a)");

  BoundTableList* again = nullptr;
  ASSERT_EQ(component_->bind_again(heap_, &catalog_, &connection_, s, &again), COM_OK);
  lists_.push_back(again);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->count, 2);
  EXPECT_EQ(again->entries[0], catalog_.find("t"));
  EXPECT_EQ(again->entries[1], catalog_.find("u"));
  bind_statement_release(s);

  // A failing bind answers E_FAIL with the error recorded and still hands its list back.
  StatementRecord* bad = parse("select zz from t");
  BoundTableList* bad_list = nullptr;
  err_clear();
  EXPECT_EQ(component_bind(bad, &bad_list), COM_E_FAIL);
  lists_.push_back(bad_list);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_COLUMN_NOT_FOUND});
  err_clear();
}

// The per-call words come from the options block: word 7 (nested) skips the permission
// check that refuses user 2 otherwise.
TEST_F(ComponentBindTest, PerCallWordsComeFromTheOptions) {
  connection_.user_ = 2;
  StatementRecord* s = parse("select a from t");
  BoundTableList* list = nullptr;
  err_clear();
  EXPECT_EQ(component_bind(s, &list), COM_E_FAIL);
  lists_.push_back(list);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_MESSAGE});
  err_clear();
  ParseOptions nested = options_;
  nested.nested = 1;
  StatementRecord* again = parse("select a from t");
  list = nullptr;
  EXPECT_EQ(component_bind(again, &list, 0, nullptr, &nested), COM_OK);
  lists_.push_back(list);
  err_clear();
}

// Expression mode binds the one expression (no block: names are variables); host
// variables take the type the outer statement declares, or none without one.
TEST_F(ComponentBindTest, ExpressionModeAndHostVariableTypes) {
  StatementRecord* s = parse("select v_local + 1");
  ParseNode* e = bind_strip_wrappers(first_item(s));
  BoundTableList* list = nullptr;
  err_clear();
  ASSERT_EQ(component_bind(s, &list, 1, e), COM_OK);
  auto* sum = reinterpret_cast<OperatorNode*>(e);
  EXPECT_EQ(sum->operand[0]->type_word & 0x3FFF, TYPE_SMALLINT);
  EXPECT_EQ(component_bind(s, &list, 1), COM_E_FAIL);  // expression mode without an expression
  err_clear();

  TestHostVariables host;
  const struct {
    BindHostVariables* host;
    uint16_t code;
    uint16_t param;
  } cases[] = {{&host, TYPE_DECIMAL, uint16_t(10 | (2 << 8))}, {nullptr, 0, 0}};
  for (const auto& k : cases) {
    StatementRecord* q = parse("select a from t where a = ?");
    list = nullptr;
    err_clear();
    ASSERT_EQ(component_bind(q, &list, 0, nullptr, nullptr, k.host), COM_OK);
    lists_.push_back(list);
    auto* where = static_cast<OperatorNode*>(static_cast<QuerySpecNode*>(q->detail)->common.conditions->element);
    ParseNode* marker = where->operand[1];
    ASSERT_EQ(marker->kind, PN_PARAMETER);
    EXPECT_EQ(marker->type_word & 0x3FFF, k.code);
    EXPECT_EQ(marker->type_param, k.param);
  }
  err_clear();
}

TEST_F(ComponentBindTest, NodeServices) {
  StatementRecord* s = parse("select (a) as k, (7), a + 1, a + 1, a + 2 from t");
  ListCell* items = static_cast<QuerySpecNode*>(s->detail)->select_list;
  auto* k = static_cast<ParseNode*>(items->element);
  NameNode* column = component_->column_reference_of(k);
  ASSERT_NE(column, nullptr);
  EXPECT_STREQ(column->name, "a");
  EXPECT_EQ(component_->column_reference_of(static_cast<ParseNode*>(items->next->next->element)), nullptr);
  auto* seven = static_cast<ParseNode*>(items->next->element);
  if (seven->kind == PN_SELECT_ITEM) seven = reinterpret_cast<OperatorNode*>(seven)->operand[0];
  ASSERT_EQ(seven->kind, PN_PAREN);
  EXPECT_EQ(component_->unwrap_value(seven), 7);
  EXPECT_EQ(component_->unwrap_value(static_cast<ParseNode*>(items->next->next->element)), 0);
  EXPECT_EQ(component_->unwrap_node(k), &column->header);
  auto* a1 = static_cast<ParseNode*>(items->next->next->element);
  auto* a1_again = static_cast<ParseNode*>(items->next->next->next->element);
  auto* a2 = static_cast<ParseNode*>(items->next->next->next->next->element);
  EXPECT_TRUE(component_->translation_service(test_ascii_classifier(), &connection_, &options_, a1, a1_again));
  EXPECT_FALSE(component_->translation_service(test_ascii_classifier(), &connection_, &options_, a1, a2));
}

TEST_F(ComponentBindTest, CopyTreeModes) {
  BindOutcome o = bind("select a, b from t where a > 1 order by b");
  ASSERT_EQ(o.row, ERR_SUCCESS);
  HeapAllocatorObject* target = conn_new_tree_allocator();
  void* copy = nullptr;
  ASSERT_EQ(component_->copy_tree(test_ascii_classifier(), target, &catalog_, &connection_, &options_, o.statement, &copy,
                                  0, 0),
            COM_OK);
  auto* s = static_cast<StatementRecord*>(copy);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, STMT_SELECT);
  EXPECT_NE(s->detail, o.statement->detail);
  EXPECT_EQ(test_print(heap_, s, SQLGEN_MODE_STATEMENT, 0).text, o.printed);

  ParseNode* item = first_item(o.statement);
  ASSERT_EQ(component_->copy_tree(test_ascii_classifier(), target, &catalog_, &connection_, &options_, item, &copy, 1, 0),
            COM_OK);
  EXPECT_NE(copy, item);
  ParseNode* copied = bind_strip_wrappers(static_cast<ParseNode*>(copy));
  ASSERT_EQ(copied->kind, PN_NAME);
  EXPECT_STREQ(reinterpret_cast<NameNode*>(copied)->name, "a");

  ListCell* ordering = static_cast<QuerySpecNode*>(o.statement->detail)->common.ordering;
  ASSERT_EQ(component_->copy_tree(test_ascii_classifier(), target, &catalog_, &connection_, &options_, ordering, &copy, 2,
                                  0),
            COM_OK);
  auto* cells = static_cast<ListCell*>(copy);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(cells->value, ordering->value);
  EXPECT_NE(cells->element, ordering->element);

  // Creating a temporary table from a query: a new insert body over copies of the target
  // and the query.
  StatementRecord* into = parse("select a into #tmp from t where a > 2");
  ASSERT_EQ(into->kind, STMT_SELECT_INTO_TEMP);
  ASSERT_EQ(component_->copy_tree(test_ascii_classifier(), target, &catalog_, &connection_, &options_, into, &copy, 0, 0),
            COM_OK);
  auto* into_copy = static_cast<StatementRecord*>(copy);
  ASSERT_EQ(into_copy->kind, STMT_SELECT_INTO_TEMP);
  auto* insert = static_cast<InsertBodyNode*>(into_copy->detail);
  auto* original = static_cast<InsertBodyNode*>(into->detail);
  EXPECT_NE(insert->target, original->target);
  EXPECT_STREQ(insert->target->table, "#tmp");
  ASSERT_NE(insert->query, nullptr);
  EXPECT_NE(insert->query, original->query);
  EXPECT_EQ(print_query(insert->query), print_query(original->query));

  // What it cannot copy it refuses, handing nothing out.
  BindOutcome update = bind("update t set a = 1");
  const struct {
    const void* source;
    int32_t mode;
    int32_t flag;
  } refused[] = {{update.statement, 0, 0}, {item, 5, 0}, {item, -1, 0}};
  for (const auto& r : refused) {
    copy = &copy;
    err_clear();
    EXPECT_EQ(component_->copy_tree(test_ascii_classifier(), target, &catalog_, &connection_, &options_, r.source, &copy,
                                    r.mode, r.flag),
              COM_E_FAIL)
        << r.mode;
    EXPECT_EQ(copy, nullptr);
  }
  err_clear();
  conn_destroy_tree_allocator(target);
}

// Calls of routines of class 3 may not stand in a stored definition.
TEST_F(ComponentBindTest, DefinitionServiceFindsRestrictedCalls) {
  catalog_.routine_classes_["restricted_fn"] = 3;
  catalog_.routine_classes_["plain_fn"] = 1;
  ParseOptions any = test_options(POPT_ANY_FUNCTION);
  const struct {
    const char* sql;
    const char* found;
  } cases[] = {
      {"select restricted_fn(a) from t", "restricted_fn"},
      {"select 1 from t where a > 1 + restricted_fn(b)", "restricted_fn"},
      {"select 1 from t where exists (select 1 from u where plain_fn(restricted_fn(d)) = 1)", "restricted_fn"},
      {"select plain_fn(a), f(b) from t", nullptr},
      {"select a from t", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    ValueBuffer* text = test_text_buffer(k.sql);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    char message[128] = {};
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    parse_statement(&source, test_ascii_classifier(), heap_, heap_, nullptr, nullptr, &any, &status, &tree,
                    PARSE_MODE_STATEMENTS);
    ASSERT_EQ(status.row, ERR_SUCCESS) << message;
    const char* name = nullptr;
    err_clear();
    bool found = component_->definition_service(test_ascii_classifier(), &connection_, &catalog_, &options_,
                                                static_cast<ParseNode*>(tree->detail), &name);
    EXPECT_EQ(found, k.found != nullptr);
    if (k.found != nullptr) {
      EXPECT_STREQ(name, k.found);
      // Without an out pointer the call is error 1 naming the routine.
      EXPECT_TRUE(component_->definition_service(test_ascii_classifier(), &connection_, &catalog_, &options_,
                                                 static_cast<ParseNode*>(tree->detail), nullptr));
      RecordedError e = test_recorded_error();
      EXPECT_EQ(e.row, uint32_t{ERR_ROUTINE_NOT_FOUND});
      EXPECT_EQ(e.text1, k.found);
    }
    err_clear();
  }
}

// A bound statement re-opens its tables by name the first time and after every catalog
// change; under an unchanged catalog it reuses the interfaces it cached, each asked whether
// it still stands for the same definition.
TEST_F(BindTest, ReopenFollowsTheCatalogStamp) {
  BindOutcome o = bind("select x from w, t where exists (select 1 from u)");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  BindRequest request{};
  request.catalog = &catalog_;
  request.connection = &connection_;
  request.list_allocator = heap_;
  auto reopen = [&](ComResult expected) {
    BoundTableList* list = nullptr;
    err_clear();
    EXPECT_EQ(sql_bind_reopen(request, o.statement, &list), expected);
    lists_.push_back(list);
    return list;
  };
  const struct {
    const char* step;
    int version_moves;
    bool valid;
    int lookups;        // tables opened by name in this step
    int revalidations;  // cached tables asked in this step (of w)
    ComResult result;
    uint32_t row;
  } steps[] = {
      {"first re-open after binding: by name", 0, true, 3, 0, COM_OK, ERR_SUCCESS},
      {"unchanged catalog: cached", 0, true, 0, 1, COM_OK, ERR_SUCCESS},
      {"unchanged again: cached", 0, true, 0, 1, COM_OK, ERR_SUCCESS},
      {"a cached table refuses: the statement must be bound again", 0, false, 0, 1, COM_E_FAIL,
       ERR_TABLE_DEFINITION_CHANGED},
      {"catalog changed: by name", 1, false, 3, 0, COM_OK, ERR_SUCCESS},
      {"unchanged after that: cached", 0, true, 0, 1, COM_OK, ERR_SUCCESS},
  };
  TestTable* w = catalog_.find("w");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    connection_.version_ += uint32_t(step.version_moves);
    w->valid_ = step.valid;
    int lookups = catalog_.lookups_;
    int revalidations = w->revalidations_;
    BoundTableList* list = reopen(step.result);
    EXPECT_EQ(catalog_.lookups_ - lookups, step.lookups);
    EXPECT_EQ(w->revalidations_ - revalidations, step.revalidations);
    EXPECT_EQ(test_recorded_error().row, step.row);
    if (step.result == COM_OK) {
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->count, 3);
      EXPECT_EQ(list->entries[0], w);
    }
    err_clear();
  }
  // The cached references go with the statement.
  int held = w->refs_;
  bind_statement_release(o.statement);
  EXPECT_EQ(w->refs_, held - 1);
}

// The bind entry itself re-opens the tables a bound statement recorded before it binds
// anything: with the re-open-only word nothing else happens; a cached table whose
// definition changed fails the bind with 419 and the list still goes to the caller.
TEST_F(BindTest, BindReopensRecordedTablesFirst) {
  BindOutcome o = bind("select x from w, t where exists (select 1 from u)");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  auto* recorded = static_cast<TableRefDescriptorList*>(o.statement->bound[0]);
  ASSERT_NE(recorded, nullptr);
  BindRequest request = bind_request();
  request.call_words[BIND_WORD_REOPEN_ONLY] = 1;
  TestTable* w = catalog_.find("w");
  const struct {
    const char* step;
    int version_moves;
    bool valid;
    int lookups;
    ComResult result;
    uint32_t row;
  } steps[] = {
      {"first: by name", 0, true, 3, COM_OK, ERR_SUCCESS},
      {"unchanged catalog: cached", 0, true, 0, COM_OK, ERR_SUCCESS},
      {"a cached table changed", 0, false, 0, COM_E_FAIL, ERR_TABLE_DEFINITION_CHANGED},
      {"catalog moved on: by name again", 1, false, 3, COM_OK, ERR_SUCCESS},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    connection_.version_ += uint32_t(step.version_moves);
    w->valid_ = step.valid;
    int lookups = catalog_.lookups_;
    BoundTableList* list = nullptr;
    EXPECT_EQ(bind_parsed(request, o.statement, &list), step.result);
    ASSERT_NE(list, nullptr);  // the caller's, also on failure
    EXPECT_EQ(test_recorded_error().row, step.row);
    EXPECT_EQ(catalog_.lookups_ - lookups, step.lookups);
    if (step.result == COM_OK) {
      ASSERT_EQ(list->count, 3);
      EXPECT_EQ(list->entries[0], w);
      EXPECT_EQ(list->entries[1], catalog_.find("t"));
      EXPECT_EQ(list->entries[2], catalog_.find("u"));
      EXPECT_EQ(static_cast<TableRefDescriptorList*>(o.statement->bound[0]), recorded);
    }
    err_clear();
  }
  w->valid_ = true;
}

// SELECT ... INTO a temporary table binds as an INSERT of the query into the table (which
// its executor created first). Executed again, the table may be gone: the re-open leaves
// its slot empty instead of failing, while any other table that is gone fails it.
TEST_F(BindTest, QueryIntoTemporaryTable) {
  TestTable* tmp = catalog_.add_table("#tmp", {{"a"}});
  BindOutcome o = bind("select a into #tmp from t where b > 2");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  EXPECT_EQ(o.printed, "select t.a into [#tmp] from t where t.b>2");
  ASSERT_FALSE(lists_.empty());
  BoundTableList* list = lists_.back();
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(list->entries[0], tmp);
  EXPECT_EQ(list->entries[1], catalog_.find("t"));
  EXPECT_EQ(bind("select zz into #tmp from t").row, ERR_COLUMN_NOT_FOUND);

  BindRequest request = bind_request();
  request.call_words[BIND_WORD_REOPEN_ONLY] = 1;
  tmp->name_ = "dropped";
  ++connection_.version_;
  BoundTableList* again = nullptr;
  ASSERT_EQ(bind_parsed(request, o.statement, &again), COM_OK) << test_recorded_error().text1;
  EXPECT_EQ(test_recorded_error().row, uint32_t{ERR_SUCCESS});
  ASSERT_EQ(again->count, 2);
  EXPECT_EQ(again->entries[0], nullptr);
  EXPECT_EQ(again->entries[1], catalog_.find("t"));
  catalog_.find("t")->name_ = "t_gone";
  ++connection_.version_;
  EXPECT_EQ(bind_parsed(request, o.statement, &again), COM_E_FAIL);
  EXPECT_EQ(test_recorded_error().row, uint32_t{ERR_TABLE_NOT_FOUND});
  err_clear();
  catalog_.find("t_gone")->name_ = "t";
}

// A query whose result must be updatable (a cursor opened for update) fails with 68 when
// it is not.
TEST_F(BindTest, QueryThatMustBeUpdatable) {
  const struct {
    const char* sql;
    uint32_t row;
  } cases[] = {
      {"select a, b from t where a > 1", ERR_SUCCESS},
      {"select a, count(*) from t group by a", ERR_QUERY_NOT_UPDATABLE},
      {"select distinct a from t", ERR_QUERY_NOT_UPDATABLE},
      {"select a from t union select x from w", ERR_QUERY_NOT_UPDATABLE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, k.sql, &error);
    ASSERT_NE(s, nullptr) << error;
    reinterpret_cast<QueryCommon*>(s->detail)->query_flags |= 0x1000;
    BindRequest request = bind_request();
    BoundTableList* list = nullptr;
    ComResult r = bind_parsed(request, s, &list);
    EXPECT_EQ(test_recorded_error().row, k.row);
    EXPECT_EQ(r == COM_OK, k.row == ERR_SUCCESS);
    err_clear();
  }
}

// A row limit keeps a DELETE on the short path only when it is one row, or two rows
// starting at the first.
TEST_F(BindTest, RowLimitsOfTheShortPath) {
  const struct {
    int32_t count;  // -1: no limit
    int32_t start;  // -1: none
    bool simple;
  } cases[] = {{-1, -1, true}, {0, -1, true}, {1, -1, true}, {2, 1, true}, {2, -1, false}, {2, 2, false}, {3, 1, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.count << " start " << k.start);
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, "delete from t where a = 1", &error);
    ASSERT_NE(s, nullptr) << error;
    auto* body = static_cast<DeleteBodyNode*>(s->detail);
    RowLimitNode limit{};
    IntegerNode count{};
    IntegerNode start{};
    count.header.kind = start.header.kind = PN_INTEGER;
    count.value = k.count;
    start.value = k.start;
    limit.form = 2;
    limit.count = &count.header;
    limit.start = k.start >= 0 ? &start.header : nullptr;
    if (k.count >= 0) body->body.value = &limit;
    BindRequest request = bind_request();
    BoundTableList* list = nullptr;
    ASSERT_EQ(bind_parsed(request, s, &list), COM_OK);
    EXPECT_EQ((s->flags & STMT_FLAG_SIMPLE_CHANGE) != 0, k.simple);
    body->body.value = nullptr;
  }
}

// Binding in full a statement that recorded its tables keeps their slots: the tables it
// names again are found in the re-opened list, a table it names anew is added after them
// in both lists.
TEST_F(BindTest, BindOverRecordedTablesKeepsTheirSlots) {
  BindOutcome first = bind("select x from w, t");
  ASSERT_EQ(first.row, ERR_SUCCESS) << first.text1;
  std::string error;
  StatementRecord* s = bind_test_parse(heap_, "select a from t where exists (select 1 from u)", &error);
  ASSERT_NE(s, nullptr) << error;
  s->bound[0] = first.statement->bound[0];  // as if this statement had recorded them
  first.statement->bound[0] = nullptr;
  BindRequest request = bind_request();
  BoundTableList* list = nullptr;
  ASSERT_EQ(bind_parsed(request, s, &list), COM_OK);
  ASSERT_EQ(list->count, 3);
  EXPECT_EQ(list->entries[0], catalog_.find("w"));
  EXPECT_EQ(list->entries[1], catalog_.find("t"));
  EXPECT_EQ(list->entries[2], catalog_.find("u"));
  auto* q = static_cast<QuerySpecNode*>(s->detail);
  EXPECT_EQ(static_cast<FromItemNode*>(static_cast<void*>(q->common.inner))->table->table_slot, 1);
  auto* d = static_cast<TableRefDescriptorList*>(s->bound[0]);
  ASSERT_EQ(d->count, 3);
  EXPECT_STREQ(d->entries[2].table, "u");
  bind_statement_release(s);
}

struct ErrorCase {
  const char* sql;
  uint32_t row;
  const char* text1;
};

TEST_F(BindTest, UpdateAssignmentErrors) {
  const ErrorCase cases[] = {
      {"update t set v_local = 1", ERR_UPDATE_ASSIGNS_NO_COLUMN, ""},
      {"update t set a = 1, a = 2", ERR_COLUMN_ASSIGNED_TWICE, "a"},
      {"update t set t.b = 1, b = 2", ERR_COLUMN_ASSIGNED_TWICE, "b"},
      {"update t set d = 1 from u", ERR_COLUMN_NOT_FOUND, "d"},
      {"update t set zz = 1", ERR_COLUMN_NOT_FOUND, "zz"},
      {"update t set v_local = 1, a = 2", ERR_SUCCESS, ""},
      {"update t set a = u.d from u where u.a = t.b", ERR_SUCCESS, ""},
      // SET names the target's columns: they are bound before the FROM list
      {"update t set t.a = 1, u.a = 2 from t, u where u.d = t.b", ERR_CORRELATION_NOT_FOUND, "u"},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.sql);
    BindOutcome o = bind(e.sql);
    EXPECT_EQ(o.row, e.row) << o.text1;
    if (e.text1[0] != 0) {
      EXPECT_EQ(o.text1, e.text1);
    }
  }
}

// A positioned UPDATE whose body lists protected columns: with the cursor-updatability
// rules a listed column may not be assigned (67); over more than one table it is refused
// (418).
TEST_F(BindTest, PositionedUpdateRules) {
  ParseOptions rules = test_options(0);
  rules.option_flags |= 0x20000;
  const struct {
    const char* sql;
    const char* listed;  // the protected columns, as a select list over t
    bool rules;
    uint32_t row;
    const char* text1;
  } cases[] = {
      {"update t set a = 1, b = 2 where current of c1", "select b from t", true, ERR_COLUMN_LISTED_AND_ASSIGNED, "b"},
      {"update t set a = 1, b = 2 where current of c1", "select b from t", false, ERR_SUCCESS, ""},
      {"update t set a = 1 where current of c1", "select b, c from t", true, ERR_SUCCESS, ""},
      {"update t set a = 1 where current of c1", "select zz from t", true, ERR_COLUMN_NOT_FOUND, "zz"},
      {"update t set a = 1 from t, u where current of c1", nullptr, false, ERR_UPDATE_ASSIGNS_NO_COLUMN, ""},
      {"update t set a = 1 from t, u", nullptr, false, ERR_SUCCESS, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, k.sql, &error);
    ASSERT_NE(s, nullptr) << error;
    auto* body = static_cast<UpdateBodyNode*>(s->detail);
    if (k.listed != nullptr) {
      StatementRecord* l = bind_test_parse(heap_, k.listed, &error);
      ASSERT_NE(l, nullptr) << error;
      body->protected_columns = static_cast<QuerySpecNode*>(l->detail)->select_list;
    }
    BindRequest request = bind_request();
    request.options = k.rules ? &rules : nullptr;
    BoundTableList* list = nullptr;
    ComResult r = bind_parsed(request, s, &list);
    RecordedError e = test_recorded_error();
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS);
    EXPECT_EQ(e.row, k.row);
    if (k.text1[0] != 0) {
      EXPECT_EQ(e.text1, k.text1);
    }
    err_clear();
  }
}

// WHERE CURRENT OF names a cursor, which is no column or variable of the statement (even
// when a column has its name), or a host variable typed like any other. The positioned
// forms print back as written and never take the short path nor join their FROM lists.
// Under the cursor-updatability rules, a column the connection's cursor protects may not
// be assigned (67); a cursor the connection does not hold yet is checked when it runs.
TEST_F(BindTest, PositionedChangesNameTheirCursor) {
  ParseOptions rules = test_options(0);
  rules.option_flags |= 0x20000;
  connection_.cursors_["c1"] = {{catalog_.find("t"), 1}};  // column b of t
  connection_.cursors_["cu"] = {{catalog_.find("u"), 1}};  // column d of u
  const struct {
    const char* sql;
    bool rules;
    uint32_t row;
    const char* text1;
    const char* printed;
    int32_t cursor_kind;
  } cases[] = {
      {"update t set a = 1 where current of c1", true, ERR_SUCCESS, "", "update t set a=1 where current of c1", PN_NAME},
      {"update t set b = 1 where current of c1", true, ERR_COLUMN_LISTED_AND_ASSIGNED, "b", "", 0},
      {"update t set t.b = a where current of c1", true, ERR_COLUMN_LISTED_AND_ASSIGNED, "b", "", 0},
      {"update t set b = 1 where current of c1", false, ERR_SUCCESS, "", "update t set b=1 where current of c1", PN_NAME},
      {"update t set b = 1 where current of cu", true, ERR_SUCCESS, "", "update t set b=1 where current of cu", PN_NAME},
      {"update t set b = 1 where current of c_later", true, ERR_SUCCESS, "", "update t set b=1 where current of c_later",
       PN_NAME},
      {"update t set a = 2 where current of a", true, ERR_SUCCESS, "", "update t set a=2 where current of a", PN_NAME},
      {"update t set a = 2 where current of ?", true, ERR_SUCCESS, "", "update t set a=2 where current of ?",
       PN_PARAMETER},
      {"update t set zz = 2 where current of c1", true, ERR_COLUMN_NOT_FOUND, "zz", "", 0},
      {"delete from t where current of c1", true, ERR_SUCCESS, "", "delete from t where current of c1", PN_NAME},
      {"delete from t where current of ?", false, ERR_SUCCESS, "", "delete from t where current of ?", PN_PARAMETER},
      {"delete t from t, u where current of c1", false, ERR_SUCCESS, "", "delete from t from t,u where current of c1",
       PN_NAME},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    bind_options_ = k.rules ? &rules : nullptr;
    BindOutcome o = bind(k.sql);
    EXPECT_EQ(o.row, k.row) << o.text1;
    if (k.text1[0] != 0) {
      EXPECT_EQ(o.text1, k.text1);
    }
    if (o.row != ERR_SUCCESS) continue;
    EXPECT_EQ(o.printed, k.printed);
    EXPECT_EQ(o.statement->flags & STMT_FLAG_SIMPLE_CHANGE, 0u);
    auto* body = static_cast<QueryCommon*>(o.statement->detail);
    auto* cursor = static_cast<ParseNode*>(o.statement->kind == STMT_UPDATE
                                               ? static_cast<UpdateBodyNode*>(o.statement->detail)->cursor
                                               : static_cast<DeleteBodyNode*>(o.statement->detail)->cursor);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->kind, k.cursor_kind);
    if (cursor->kind == PN_NAME) {
      auto* name = reinterpret_cast<NameNode*>(cursor);
      EXPECT_EQ(name->bound_table, nullptr);  // never a column, even one of the same name
      EXPECT_NE(name->name_flags & 0x4, 0u);
    }
    if (o.statement->kind == STMT_DELETE && static_cast<DeleteBodyNode*>(o.statement->detail)->from_list != nullptr) {
      EXPECT_EQ(body->inner, static_cast<DeleteBodyNode*>(o.statement->detail)->from_list);  // not joined
    }
  }
  bind_options_ = nullptr;
}

// The FROM tree of a change: the target alone; a FROM list that does not name the target
// joined with it; one that names it, with the target's reference merged into that entry.
// The statement still prints as written.
TEST_F(BindTest, ChangesJoinTheirFromLists) {
  const struct {
    const char* sql;
    bool joined;  // the FROM list joined with the target, else the target merged into it
    const char* printed;
  } cases[] = {
      {"delete from t from u where t.a = u.a", true, "delete from t from u where t.a=u.a"},
      {"delete from t from t, u where t.a = u.d", false, "delete from t from t,u where t.a=u.d"},
      {"delete from t from u, t where t.a = u.d", false, "delete from t from u,t where t.a=u.d"},
      {"update t set a = 1 from u where t.b = u.d", true, "update t set t.a=1 from u where t.b=u.d"},
      {"update t set a = u.d from t join u on t.b = u.a", false, "update t set t.a=u.d from t join u on t.b=u.a"},
      {"update t set b = x.b from t x where x.a = t.a", true, "update t set t.b=x.b from t as x where x.a=t.a"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    BindOutcome o = bind(k.sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    EXPECT_EQ(o.printed, k.printed);
    ParseNode* target = nullptr;
    ParseNode* from_list = nullptr;
    QueryCommon* common = nullptr;
    BodyBlock* block = nullptr;
    if (o.statement->kind == STMT_DELETE) {
      auto* d = static_cast<DeleteBodyNode*>(o.statement->detail);
      target = d->target, from_list = d->from_list, common = &d->common, block = &d->body;
    } else {
      auto* u = static_cast<UpdateBodyNode*>(o.statement->detail);
      target = u->target, from_list = u->from_list, common = &u->common, block = &u->body;
    }
    TableRefNode* ref = reinterpret_cast<FromItemNode*>(target)->table;
    EXPECT_NE(ref->bound.marks & TREF_MARK_CHANGE_TARGET, 0u);
    if (k.joined) {
      ASSERT_EQ(common->inner->kind, JOIN_COMMA);
      EXPECT_EQ(reinterpret_cast<QueryCommon*>(common->inner)->inner, from_list);
      ParseNode* right = reinterpret_cast<QueryCommon*>(from_list)->right;
      ASSERT_NE(right, nullptr);
      ASSERT_EQ(right->kind, PN_FROM_ITEM);
      EXPECT_EQ(reinterpret_cast<FromItemNode*>(right)->table, ref);
    } else {
      EXPECT_EQ(common->inner, from_list);
      // The target's reference is now the FROM list's entry: one reference of t in the
      // block, holding every column the statement names of t.
      int of_t = 0;
      for (ListCell* l = block->tables; l != nullptr; l = l->next) {
        auto* t = static_cast<TableRefNode*>(l->element);
        if (std::strcmp(t->table, "t") == 0) {
          ++of_t;
          EXPECT_EQ(t, ref);
        }
      }
      EXPECT_EQ(of_t, 1);
      EXPECT_EQ(ref->bound.ring, ref);
      for (ListCell* l = ref->bound.columns; l != nullptr; l = l->next) {
        EXPECT_EQ(static_cast<NameNode*>(l->element)->bound_table, ref);
      }
    }
  }
  // The second stage takes the joined forms and the statements still print as written.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    BindOutcome o = bind(k.sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    RecordedError e{};
    EXPECT_EQ(finish_bound(o.statement, &e), COM_OK) << e.row;
    EXPECT_EQ(test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text, k.printed);
  }
  // Without a FROM list the target alone is the FROM tree.
  BindOutcome plain = bind("delete from t where a = 1");
  ASSERT_EQ(plain.row, ERR_SUCCESS);
  auto* d = static_cast<DeleteBodyNode*>(plain.statement->detail);
  EXPECT_EQ(d->common.inner, d->target);
  EXPECT_NE(plain.statement->flags & STMT_FLAG_SIMPLE_CHANGE, 0u);
}

}  // namespace bind_entry_test

namespace bind_entry_test {

// A nested bind with the outer statement's tables handed in drops the tables released
// after a nested bind (kind 6) from its new list: released once, never again when the
// list goes.
TEST_F(BindTest, NestedBindDropsReleasedTables) {
  BindOutcome first = bind("select a from t, w");
  ASSERT_EQ(first.row, ERR_SUCCESS);
  BoundTableList* old = lists_[0];
  TestTable* w = catalog_.find("w");
  w->kind_ = BIND_TABLE_RELEASED;
  std::string error;
  StatementRecord* s = bind_test_parse(heap_, "select a from t", &error);
  ASSERT_NE(s, nullptr) << error;
  BindRequest request = bind_request();
  request.call_words[BIND_WORD_NESTED] = 1;
  int held = w->refs_;
  BoundTableList* list = old;
  ASSERT_EQ(sql_bind_statement(request, s, &list), COM_OK);
  lists_.push_back(list);
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(list->entries[0], catalog_.find("t"));
  EXPECT_EQ(list->entries[1], nullptr);
  EXPECT_EQ(w->refs_, held);  // the copy's reference was given back at once
  w->kind_ = BIND_TABLE_BASE;
}

}  // namespace bind_entry_test
