// Every statement of the grammar's corpus binds or fails with one of the binder's listed
// errors; none crashes (the ASan build runs the same test). Generated queries over the
// fixture's own tables (so every name they use exists) bind and finish, or fail only with
// the errors of the constructs that the generator cannot keep from arising.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bind_test_support.h"
#include "grammar_corpus.h"

namespace {

TEST_F(BindTest, GrammarCorpusBindsOrFailsWithAListedError) {
  catalog_.add_table("o", {{"a"}, {"b"}});
  catalog_.add_view("v", "select a, b from t where a > 0");
  const std::set<uint32_t> listed = {
      ERR_SUCCESS,          ERR_TABLE_NOT_FOUND,      ERR_CORRELATION_NOT_FOUND,  ERR_AMBIGUOUS_COLUMN,
      ERR_TABLE_AMBIGUOUS,  ERR_AGGREGATE_INVALID,
      ERR_AGGREGATE_MISPLACED, ERR_AGGREGATE_LEVEL_CONFLICT, ERR_DUPLICATE_ALIAS, ERR_SELECT_LIST_WIDTH,
      ERR_VIEW_COLUMN_UNNAMED, ERR_TOO_MANY_COLUMN_NAMES, ERR_OWNER_MISMATCH,     ERR_SELECT_ITEM_NESTING,
      ERR_AGGREGATE_IN_ORDER_BY, ERR_VIEW_NOT_UPDATABLE, ERR_MESSAGE,             ERR_PERMISSION_DENIED,
      ERR_VIEW_DEFINITION,  ERR_COLUMN_ASSIGNED_TWICE, ERR_QUERY_NOT_UPDATABLE,  ERR_NAME_TOO_LONG,
  };
  int bound = 0;
  for (const char* sql : kGrammarCorpus) {
    SCOPED_TRACE(sql);
    BindOutcome o = bind(sql);
    // Queries and changes name only what the fixture has; an assignment may name a
    // variable the fixture's connection does not know (error 404). No statement meets a
    // construct the binder cannot bind (391).
    bool assignment = o.statement != nullptr && o.statement->kind == STMT_SET_VARIABLE;
    EXPECT_TRUE(listed.count(o.row) == 1 || (assignment && o.row == ERR_COLUMN_NOT_FOUND)) << o.row << " " << o.text1;
    if (o.row == ERR_SUCCESS) ++bound;
    if (std::getenv("BIND_CORPUS_TRACE") != nullptr) std::printf("%u %s | %s\n", unsigned(o.row), o.text1.c_str(), sql);
  }
  EXPECT_GT(bound, 0);
}

// Queries as a user writes them over the fixture's tables: every name exists, every
// subquery compared with a value has one column. The constructs come from a seeded
// generator: CASE with and without ELSE, EXISTS over stars, windows, subqueries nested up
// to three deep (correlated or not), IN and quantified comparisons, derived tables and
// views, INSERT ... VALUES holding subqueries.
class QueryGenerator {
 public:
  explicit QueryGenerator(uint32_t seed) : random_(seed) {}

  std::string statement() {
    serial_ = 0;
    switch (pick(10)) {
      case 0: return "insert into t (a, b) values (" + scalar_subquery({}, 1) + ", " + value({}, 1) + ")";
      case 1: return "insert into w values (" + value({}, 1) + ", " + scalar_subquery({}, 1) + ")";
      case 2: return "delete from t where " + condition({{"t", "t"}}, 1);
      case 3: return "update t set b = " + value({{"t", "t"}}, 1) + " where " + condition({{"t", "t"}}, 1);
      default: return query({}, 0);
    }
  }

 private:
  struct Table {
    std::string name;
    std::string alias;
  };
  using Scope = std::vector<Table>;

  int pick(int n) { return int(random_() % uint32_t(n)); }
  std::string alias() { return "q" + std::to_string(++serial_); }
  static std::vector<std::string> columns(const std::string& table) {
    if (table == "t") return {"a", "b"};
    if (table == "u") return {"a", "d"};
    if (table == "w") return {"x", "y"};
    if (table == "v") return {"a", "b"};
    return {"z"};  // one
  }
  Table table() {
    static const char* const names[] = {"t", "u", "w", "v", "one"};
    return {names[pick(5)], alias()};
  }
  std::string column(const Scope& scope) {
    if (scope.empty()) return std::to_string(pick(100));
    // mostly the innermost block's tables, sometimes an enclosing one (a correlation)
    const Table& t = pick(4) == 0 ? scope[size_t(pick(int(scope.size())))] : scope.back();
    std::vector<std::string> c = columns(t.name);
    return t.alias + "." + c[size_t(pick(int(c.size())))];
  }
  std::string case_expression(const Scope& scope, int depth) {
    std::string e = "case";
    bool simple = pick(2) == 0;
    if (simple) e += " " + column(scope);
    for (int i = 0, n = 1 + pick(3); i < n; ++i) {
      e += " when " + (simple ? std::to_string(pick(10)) : condition(scope, depth + 1)) + " then " + value(scope, depth + 1);
    }
    if (pick(2) == 0) e += " else " + value(scope, depth + 1);
    return e + " end";
  }
  std::string value(const Scope& scope, int depth) {
    int n = depth >= 3 ? 3 : 7;
    switch (pick(n)) {
      case 0: return std::to_string(pick(1000));
      case 1: case 2: return column(scope);
      case 3: return "(" + value(scope, depth + 1) + " + " + value(scope, depth + 1) + ")";
      case 4: return case_expression(scope, depth);
      case 5: return scalar_subquery(scope, depth + 1);
      default: return "f(" + value(scope, depth + 1) + ", " + std::to_string(pick(5)) + ")";
    }
  }
  // FROM over one or two tables; the new tables join the scope.
  std::string from(Scope* scope, int depth) {
    Table a = table();
    std::string f = a.name + " " + a.alias;
    if (depth < 2 && pick(6) == 0) {
      // a derived table: its columns are named as the table's
      Table inner = table();
      std::vector<std::string> c = columns(inner.name);
      a = {inner.name, alias()};
      f = "(select " + inner.alias + "." + c[0] + (c.size() > 1 ? ", " + inner.alias + "." + c[1] : "") + " from " +
          inner.name + " " + inner.alias + ") as " + a.alias;
    }
    scope->push_back(a);
    if (pick(3) == 0) {
      Table b = table();
      scope->push_back(b);
      f += pick(2) == 0 ? ", " + b.name + " " + b.alias
                        : " join " + b.name + " " + b.alias + " on " + column(*scope) + " = " + column(*scope);
    }
    return f;
  }
  std::string scalar_subquery(Scope scope, int depth) {
    std::string f = from(&scope, depth);
    std::string q = "(select max(" + column(scope) + ") from " + f;
    if (depth < 3 && pick(2) == 0) q += " where " + condition(scope, depth + 1);
    return q + ")";
  }
  std::string one_column_query(Scope scope, int depth) {
    if (pick(4) == 0) return "(select * from one " + alias() + ")";
    std::string f = from(&scope, depth);
    std::string q = "(select " + column(scope) + " from " + f;
    if (depth < 3 && pick(2) == 0) q += " where " + condition(scope, depth + 1);
    return q + ")";
  }
  std::string exists(Scope scope, int depth) {
    std::string f = from(&scope, depth);
    std::string item = pick(3) == 0 ? "*" : pick(2) == 0 ? scope.back().alias + ".*" : "1";
    std::string q = "exists (select " + item + " from " + f;
    if (depth < 3 && pick(3) != 0) q += " where " + condition(scope, depth + 1);
    return q + ")";
  }
  std::string condition(const Scope& scope, int depth) {
    int n = depth >= 3 ? 3 : 9;
    switch (pick(n)) {
      case 0: return value(scope, depth + 1) + " = " + value(scope, depth + 1);
      case 1: return column(scope) + " is null";
      case 2: return column(scope) + " between " + std::to_string(pick(10)) + " and " + std::to_string(10 + pick(10));
      case 3: return exists(scope, depth + 1);
      case 4: return "not " + exists(scope, depth + 1);
      case 5: return column(scope) + (pick(2) == 0 ? " in " : " not in ") + one_column_query(scope, depth + 1);
      case 6: {
        static const char* const ops[] = {"> all ", "< any ", "= some ", "<> all "};
        return column(scope) + " " + ops[pick(4)] + one_column_query(scope, depth + 1);
      }
      case 7: return "(" + condition(scope, depth + 1) + " or " + condition(scope, depth + 1) + ")";
      default: return condition(scope, depth + 1) + " and " + condition(scope, depth + 1);
    }
  }
  std::string query(Scope scope, int depth) {
    std::string f = from(&scope, depth);
    std::string items;
    switch (pick(4)) {
      case 0: items = "*"; break;
      case 1: {  // windows: the block aggregates
        items = "sum(" + column(scope) + ") over (order by " + value(scope, 2) + (pick(2) == 0 ? " desc" : "") + ")";
        if (pick(2) == 0) items += ", count(*) over (order by " + column(scope) + ")";
        break;
      }
      default:
        items = value(scope, depth + 1);
        for (int i = 0, n = pick(3); i < n; ++i) items += ", " + value(scope, depth + 1);
        break;
    }
    std::string q = "select " + items + " from " + f;
    if (pick(3) != 0) q += " where " + condition(scope, depth + 1);
    return q;
  }

  std::mt19937 random_;
  int serial_ = 0;
};

TEST_F(BindTest, GeneratedQueriesBindAndFinish) {
  catalog_.add_table("one", {{"z"}});
  catalog_.add_view("v", "select a, b from t where a > 0");
  ParseOptions options = test_options(0);
  bind_options_ = &options;
  // What an ordinary query may still meet: none of these is an unknown name (404) or a
  // construct the binder does not know (391).
  const std::set<uint32_t> listed = {ERR_SUCCESS, ERR_NOT_IN_GROUP_BY, ERR_AGGREGATE_INVALID, ERR_STATEMENT_TOO_COMPLEX};
  QueryGenerator generator(20261215);
  int finished = 0;
  const int count = 2500;
  // how many statements hold each construct the generator is meant to reach
  const char* const constructs[] = {"case", " else ", "exists (select *", ".*", " over (", "values (", " in (select",
                                    " all (", "(select max("};
  std::vector<int> seen(std::size(constructs));
  for (int i = 0; i < count; ++i) {
    std::string sql = generator.statement();
    SCOPED_TRACE(sql);
    for (size_t k = 0; k < seen.size(); ++k) seen[k] += sql.find(constructs[k]) != std::string::npos;
    BindOutcome o = bind(sql);
    ASSERT_EQ(listed.count(o.row), 1u) << o.row << " " << o.text1;
    if (o.row != ERR_SUCCESS && std::getenv("BIND_CORPUS_TRACE") != nullptr) std::printf("%u %s | %s\n", unsigned(o.row), o.text1.c_str(), sql.c_str());
    if (o.row != ERR_SUCCESS) continue;
    RecordedError e{};
    ComResult r = finish_bound(o.statement, &e);
    ASSERT_EQ(listed.count(e.row), 1u) << e.row << " " << e.text1;
    if (r != COM_OK && std::getenv("BIND_CORPUS_TRACE") != nullptr) std::printf("%u %s | %s\n", unsigned(e.row), e.text1.c_str(), sql.c_str());
    if (r != COM_OK) continue;
    ++finished;
    EXPECT_FALSE(test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text.empty());
  }
  // Almost every generated statement is one the binder takes.
  EXPECT_GT(finished, count * 3 / 4);
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_GT(seen[k], count / 50) << constructs[k];
  if (std::getenv("BIND_CORPUS_TRACE") != nullptr) std::printf("generated %d, finished %d\n", count, finished);
}

}  // namespace
