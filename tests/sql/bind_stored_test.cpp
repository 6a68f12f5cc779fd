// Stored column defaults and view check options, bound with the statement.
#include "bind_test_support.h"

namespace bind_stored_test {

class StoredTest : public BindTest {
 protected:
  // A stored value expression as the catalog keeps it: the one select item of
  // "select <text> from <table>", parsed (any function name allowed) into the catalog's heap.
  const ParseNode* stored_value(const std::string& table, const std::string& text) {
    ParseOptions options = test_options(POPT_ANY_FUNCTION);
    ValueBuffer* buffer = test_text_buffer("select " + text + " from " + table);
    ValueStreamObject source;
    source.attach(buffer);
    vbuf_release(buffer);
    char message[128] = {};
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    parse_statement(&source, test_ascii_classifier(), catalog_.heap_, catalog_.heap_, nullptr, nullptr, &options, &status,
                    &tree, PARSE_MODE_STATEMENTS);
    EXPECT_EQ(status.row, ERR_SUCCESS) << text << ": " << message;
    if (tree == nullptr) return nullptr;
    return bind_strip_wrappers(
        static_cast<ParseNode*>(static_cast<QuerySpecNode*>(tree->detail)->select_list->element));
  }
  std::string print(ParseNode* expression) {
    return expression == nullptr ? "<none>" : test_print(heap_, expression, SQLGEN_MODE_EXPRESSION, 0).text;
  }
  static TableRefNode* first_table(StatementRecord* s) {
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    return reinterpret_cast<FromItemNode*>(q->common.inner)->table;
  }
  // The base table a chain of one-table views selects from.
  static TableRefNode* base_under(TableRefNode* ref) {
    for (int i = 0; ref != nullptr && ref->bound.view_query != nullptr && i < 64; ++i) {
      auto* q = reinterpret_cast<QuerySpecNode*>(ref->bound.view_query);
      ParseNode* from = q->common.inner;
      if (from != nullptr && from->kind == PN_GROUPING) from = reinterpret_cast<GroupingNode*>(from)->common.inner;
      ref = reinterpret_cast<FromItemNode*>(from)->table;
    }
    return ref;
  }
};

// A default is bound in its table's scope with '@' naming its own column; one that reads
// its own column is a condition on it (a domain's check) and joins the check condition.
TEST_F(StoredTest, StoredDefaults) {
  const struct {
    const char* check;             // the table's stored check, or null
    const char* default_b;         // column b's stored default
    const char* check_printed;     // the bound check condition
    const char* defaults_printed;  // the bound default of b, or "<none>"
    uint32_t row;
  } cases[] = {
      {nullptr, "a + 1", "<none>", "s.a+1", ERR_SUCCESS},
      {nullptr, "@b > 0", "s.b>0", "<none>", ERR_SUCCESS},
      {"a < b", "@b between 1 and 9", "s.a<s.b and s.b between 1 and 9", "<none>", ERR_SUCCESS},
      {nullptr, "b * 2 < 10", "s.b*2<10", "<none>", ERR_SUCCESS},
      {nullptr, "current date", "<none>", "current date", ERR_SUCCESS},
      {nullptr, "d + 1", "", "", ERR_COLUMN_NOT_FOUND},
      {nullptr, "restricted_fn(a)", "", "", ERR_ROUTINE_NOT_FOUND},
  };
  catalog_.routine_classes_["restricted_fn"] = 3;
  TestTable* s = catalog_.add_table("s", {{"a"}, {"b"}, {"k"}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.default_b);
    s->check_ = k.check != nullptr ? catalog_.stored("s", k.check) : nullptr;
    s->defaults_[1] = stored_value("s", k.default_b);
    BindOutcome o = bind("select x.k from s as x where x.a = 1");
    ASSERT_EQ(o.row, k.row) << o.text1;
    if (k.row != ERR_SUCCESS) continue;
    TableRefNode* ref = first_table(o.statement);
    EXPECT_EQ(print(ref->bound.check), k.check_printed);
    if (ref->bound.defaults == nullptr) {
      EXPECT_STREQ(k.defaults_printed, "<none>");
    } else {
      auto* pair = static_cast<OperatorNode*>(ref->bound.defaults->element);
      auto* column = reinterpret_cast<NameNode*>(pair->operand[0]);
      EXPECT_STREQ(column->name, "b");
      EXPECT_EQ(column->bound_table, ref);
      EXPECT_EQ(print(pair->operand[1]), k.defaults_printed);
    }
    EXPECT_EQ(ref->correlation, std::string("x"));  // restored after the stored expressions
  }
  // Defaults are not attached when the per-call words say so.
  s->check_ = nullptr;
  s->defaults_[1] = stored_value("s", "@b > 0");
  for (uint32_t word : {uint32_t(BIND_WORD_NO_CURSOR_MARKS), uint32_t(BIND_WORD_NO_STORED)}) {
    BindRequest request = bind_request();
    request.call_words[word] = 1;
    std::string error;
    StatementRecord* st = bind_test_parse(heap_, "select a from s", &error);
    BoundTableList* list = nullptr;
    ASSERT_EQ(bind_parsed(request, st, &list), COM_OK);
    EXPECT_EQ(first_table(st)->bound.check, nullptr);
  }
}

// A view WITH CHECK OPTION carries its condition, and those of the views under it that
// have none of their own, down to the base table's check condition, the columns replaced
// by what the views select for them.
TEST_F(StoredTest, ViewCheckOptions) {
  catalog_.find("t")->check_ = catalog_.stored("t", "b <> 7");
  catalog_.add_view("v1", "select a, b from t where a > 0")->check_option_ = true;
  catalog_.add_view("v2", "select a, b + 1 as b1 from v1 where b < 5");
  catalog_.add_view("v3", "select a, b1 from v2 where b1 < 9")->check_option_ = true;
  catalog_.add_view("v4", "select a from v2 where a < 3");
  catalog_.add_view("vj", "select t.a from t, u where t.a = u.a")->check_option_ = true;
  catalog_.add_view("vg", "select a, count(*) as n from t group by a")->check_option_ = true;
  const struct {
    const char* sql;
    const char* check;  // the base table's check condition
  } cases[] = {
      {"select a from v1", "t.b<>7 and t.a>0"},
      {"select a from v2", "t.b<>7 and t.a>0"},
      {"select a from v3", "t.b<>7 and t.a>0 and((t.b)+1)<9 and(t.b)<5"},
      {"select a from v4", "t.b<>7 and t.a>0"},
      {"select a from vj", "t.b<>7"},
      {"select a from vg", "<none>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    BindOutcome o = bind(k.sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    TableRefNode* base = base_under(first_table(o.statement));
    if (std::strcmp(k.sql, "select a from vj") == 0) {
      auto* q = reinterpret_cast<QuerySpecNode*>(first_table(o.statement)->bound.view_query);
      base = static_cast<TableRefNode*>(q->body.tables->element);
    }
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base->table, "t");
    EXPECT_EQ(print(base->bound.check), k.check);
  }
  // Changes through a view whose check option reaches no base table are refused, also
  // through a view over it.
  catalog_.add_view("vjj", "select a from vj");
  for (const char* sql : {"insert into vj (a) values (1)", "update vj set a = 1", "delete from vg",
                          "insert into vjj (a) values (1)"}) {
    SCOPED_TRACE(sql);
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, ERR_VIEW_NOT_UPDATABLE);
  }
  for (const char* sql : {"insert into v3 (a) values (1)", "update v1 set a = 1", "delete from v3 where a = 2"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bind(sql).row, ERR_SUCCESS);
  }
}

}  // namespace bind_stored_test

namespace bind_stored_test {

// Arguments given by name (a function whose arguments name tables): each becomes a
// reference to the named table's first column, or to the column written after it.
TEST_F(BindTest, ArgumentsGivenByName) {
  const struct {
    const char* sql;
    uint32_t row;
    const char* text;  // printed statement, or the error's text
  } cases[] = {
      {"select tabfn(t) from t", ERR_SUCCESS, "select tabfn(t.a) from t"},
      {"select tabfn(x) from t as x", ERR_SUCCESS, "select tabfn(x.a) from t as x"},
      {"select tabfn(t.c, u) from t, u", ERR_SUCCESS, "select tabfn(t.c,u.a) from t,u"},
      {"select tabfn(v) from (select c as k from t) as v", ERR_SUCCESS, "select tabfn(v.k) from(select t.c as k from t) as v"},
      {"select 1 from t where exists (select tabfn(t) from u)", ERR_SUCCESS,
       "select 1 from t where exists(select tabfn(t.a) from u)"},
      {"select tabfn(q) from t", ERR_CORRELATION_NOT_FOUND, "q"},
      {"select tabfn(t.zz) from t", ERR_COLUMN_NOT_FOUND, "zz"},
      {"select tabfn(a + 1) from t", ERR_NO_MATCHING_OPERATOR, "tabfn"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    BindOutcome o = bind(k.sql);
    EXPECT_EQ(o.row, k.row) << o.text1;
    EXPECT_EQ(k.row == ERR_SUCCESS ? o.printed : o.text1, k.text);
  }
  // The argument is typed as the column it stands for.
  BindOutcome o = bind("select tabfn(t.c) from t");
  auto* call = reinterpret_cast<FunctionCallNode*>(
      bind_strip_wrappers(static_cast<ParseNode*>(static_cast<QuerySpecNode*>(o.statement->detail)->select_list->element)));
  auto* arg = static_cast<ParseNode*>(call->arguments->element);
  EXPECT_EQ(arg->type_word & 0x3FFF, TYPE_VARCHAR);
  EXPECT_EQ(arg->type_param, 20);
}

}  // namespace bind_stored_test

namespace bind_stored_test {

class DottedNameTest : public BindTest {
 protected:
  NameNode* name(const char* owner, const char* qualifier, const char* text) {
    auto* n = static_cast<NameNode*>(heap_->alloc(sizeof(NameNode), TAG_NAME_NODE));
    std::memset(static_cast<void*>(n), 0, sizeof(NameNode));
    n->header.kind = PN_NAME;
    n->owner = owner, n->qualifier = qualifier, n->name = text;
    n->name_flags = 0x18;
    return n;
  }
  // a.b.c... as the parser's dotted-name chain: each level of at most three parts carries
  // its column-name form.
  QualifiedNameNode* dotted(const std::vector<const char*>& parts) {
    ParseNode* left = &name(nullptr, nullptr, parts[0])->header;
    QualifiedNameNode* q = nullptr;
    for (size_t i = 1; i < parts.size(); ++i) {
      q = static_cast<QualifiedNameNode*>(heap_->alloc(sizeof(QualifiedNameNode), TAG_QUALIFIED_NAME));
      std::memset(static_cast<void*>(q), 0, sizeof(QualifiedNameNode));
      q->header.kind = PN_QUALIFIED_NAME;
      q->left = left;
      q->right = &name(nullptr, nullptr, parts[i])->header;
      q->qflags = 1;
      if (i == 1) q->equivalent = name(nullptr, parts[0], parts[1]);
      if (i == 2) q->equivalent = name(parts[0], parts[1], parts[2]);
      left = &q->header;
    }
    return q;
  }
};

// a.b.c resolves with the longest qualifier first (owner a, table b, column c); shorter
// forms (column b of table a, member c) only where names may reach external members, and
// then the connection may accept the whole text as an external member.
TEST_F(DottedNameTest, LongestPrefixFirst) {
  const struct {
    std::vector<const char*> parts;
    bool external;
    uint32_t row;
    const char* text1;
    int resolved_level;  // 0 the whole name, 1 its prefix, -1 none, 2 an external member
  } cases[] = {
      {{"owner1", "t", "a"}, false, ERR_SUCCESS, "", 0},
      {{"t", "a"}, false, ERR_SUCCESS, "", 0},
      {{"t", "a", "m"}, false, ERR_CORRELATION_NOT_FOUND, "a", -1},
      {{"t", "a", "m"}, true, ERR_SUCCESS, "", 1},
      {{"t", "zz", "m"}, true, ERR_CORRELATION_NOT_FOUND, "zz", -1},
      {{"t", "zz", "accepted"}, true, ERR_SUCCESS, "", 2},
      {{"nobody", "t", "a"}, false, ERR_OWNER_MISMATCH, "nobody", -1},
      {{"p", "q", "r", "s"}, false, ERR_CORRELATION_NOT_FOUND, "q", -1},
  };
  connection_.accepted_.insert("t.zz.accepted");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.parts[0]) + "." + k.parts[1] + (k.parts.size() > 2 ? std::string(".") + k.parts[2] : ""));
    connection_.external_names_ = k.external;
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, "select 1 from t", &error);
    ASSERT_NE(s, nullptr) << error;
    QualifiedNameNode* d = dotted(k.parts);
    static_cast<QuerySpecNode*>(s->detail)->select_list->element = d;
    BoundTableList* list = nullptr;
    ComResult r = bind_parsed(bind_request(), s, &list);
    RecordedError e = test_recorded_error();
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS);
    EXPECT_EQ(e.row, k.row);
    if (k.text1[0] != 0) {
      EXPECT_EQ(e.text1, k.text1);
    }
    err_clear();
    if (k.resolved_level == 0) {
      ASSERT_NE(d->equivalent, nullptr);
      EXPECT_NE(d->equivalent->bound_table, nullptr);
    } else if (k.resolved_level == 1) {
      auto* prefix = reinterpret_cast<QualifiedNameNode*>(d->left);
      EXPECT_NE(prefix->equivalent->bound_table, nullptr);
      EXPECT_STREQ(prefix->equivalent->name, "a");
    } else if (k.resolved_level == 2) {
      EXPECT_NE(d->qflags & 0x4, 0u);
    }
  }
}

}  // namespace bind_stored_test

namespace bind_stored_test {

// A type named by a user type is resolved through the catalog when the parse has one; a
// bit column on a format before 37 is the user type "bit". Without a catalog the name
// stands alone, and a statement prints with the user type's name either way.
TEST_F(BindTest, UserTypesResolvedThroughTheCatalog) {
  catalog_.user_types_["money_t"] = {BindColumnType{TYPE_DECIMAL, uint16_t(10 | (2 << 8)), true}, 5, 'Y'};
  catalog_.user_types_["code_t"] = {BindColumnType{TYPE_VARCHAR, 12, false}, 6, 'N'};
  catalog_.user_types_["free_t"] = {BindColumnType{TYPE_INT, 0, true}, 7, 0};
  const struct {
    const char* sql;
    bool with_catalog;
    uint32_t format_flags;  // 0x8000: format 37 or later
    bool bit_known;         // the catalog holds the user type "bit"
    uint32_t row;
    const char* text;       // the error's text
    uint16_t type_code;     // of the first column (0: no type resolved)
    int32_t length;
    uint16_t scale;
    uint16_t user_type;
  } cases[] = {
      {"create table z (a money_t, b int)", true, 0x8000, false, ERR_SUCCESS, "", TYPE_DECIMAL, 10, 2, 5},
      {"create table z (a code_t)", true, 0x8000, false, ERR_SUCCESS, "", TYPE_VARCHAR, 12, 0, 6},
      {"create table z (a free_t)", true, 0x8000, false, ERR_SUCCESS, "", TYPE_INT, 0, 0, 7},
      {"create table z (a money_t)", false, 0x8000, false, ERR_SUCCESS, "", 0, 0, 0, 0},
      {"create table z (a nope_t)", true, 0x8000, false, ERR_SYNTAX, "nope_t", 0, 0, 0, 0},
      {"create table z (a bit)", true, 0x8000, false, ERR_SUCCESS, "", TYPE_BIT, -1, 0, 0},
      {"create table z (a bit)", true, 0, true, ERR_SUCCESS, "", TYPE_BIT, -1, 0, 9},
      {"create table z (a bit)", true, 0, false, ERR_SYNTAX, "bit", 0, 0, 0, 0},
      {"create table z (a bit)", false, 0, false, ERR_SYNTAX, "bit", 0, 0, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.sql) + (k.with_catalog ? " (catalog)" : "") + (k.format_flags != 0 ? " (37)" : ""));
    if (k.bit_known) {
      catalog_.user_types_["bit"] = {BindColumnType{TYPE_BIT, 1, false}, 9, 0};
    } else {
      catalog_.user_types_.erase("bit");
    }
    ParseOptions options = test_options(k.format_flags);
    ValueBuffer* text = test_text_buffer(k.sql);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    char message[128] = {};
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    err_clear();
    parse_statement(&source, test_ascii_classifier(), heap_, heap_, k.with_catalog ? &catalog_ : nullptr, nullptr,
                    &options, &status, &tree, PARSE_MODE_STATEMENTS);
    EXPECT_EQ(status.row, k.row) << message;
    err_clear();
    if (k.row != ERR_SUCCESS) {
      EXPECT_NE(std::string(message).find(k.text), std::string::npos) << message;
      continue;
    }
    ASSERT_NE(tree, nullptr);
    auto* def = static_cast<TableDefinition*>(tree->detail);
    auto* column = static_cast<ColumnItem*>(def->columns->element);
    if (k.type_code == 0) {
      EXPECT_EQ(column->type, nullptr);
    } else {
      ASSERT_NE(column->type, nullptr);
      EXPECT_EQ(column->type->type_code, k.type_code);
      EXPECT_EQ(column->type->length, k.length);
      EXPECT_EQ(column->type->scale, k.scale);
      EXPECT_EQ(column->type->user_type, k.user_type);
    }
    // The user type's null rule holds for a column that sets none; a bit is not null.
    if (column->user_type_name != nullptr && k.with_catalog) {
      char rule = catalog_.user_types_[column->user_type_name].null_rule;
      EXPECT_EQ((column->flags & COLUMN_NULL) != 0, rule == 'Y');
      if (rule == 'N') {
        EXPECT_NE(column->flags & COLUMN_NOT_NULL, 0u);
      }
    }
    if (k.type_code == TYPE_BIT) {
      EXPECT_NE(column->flags & COLUMN_NOT_NULL, 0u);
    }
    std::string printed = test_print(heap_, tree, SQLGEN_MODE_STATEMENT, 0).text;
    std::string expected_type = column->user_type_name != nullptr ? column->user_type_name : "bit";
    EXPECT_NE(printed.find("a " + expected_type), std::string::npos) << printed;
  }
}

}  // namespace bind_stored_test
