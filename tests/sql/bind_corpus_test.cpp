// Every statement of the grammar's corpus binds or fails with one of the binder's listed
// errors; none crashes (the ASan build runs the same test).
#include <cstdio>
#include <cstdlib>
#include <set>

#include "bind_test_support.h"
#include "grammar_corpus.h"

namespace {

TEST_F(BindTest, GrammarCorpusBindsOrFailsWithAListedError) {
  catalog_.add_table("o", {{"a"}, {"b"}});
  catalog_.add_view("v", "select a, b from t where a > 0");
  const std::set<uint32_t> listed = {
      ERR_SUCCESS,          ERR_TABLE_NOT_FOUND,      ERR_COLUMN_NOT_FOUND,       ERR_CORRELATION_NOT_FOUND,
      ERR_AMBIGUOUS_COLUMN, ERR_TABLE_AMBIGUOUS,      ERR_NO_MATCHING_OPERATOR,   ERR_AGGREGATE_INVALID,
      ERR_AGGREGATE_MISPLACED, ERR_AGGREGATE_LEVEL_CONFLICT, ERR_DUPLICATE_ALIAS, ERR_SELECT_LIST_WIDTH,
      ERR_VIEW_COLUMN_UNNAMED, ERR_TOO_MANY_COLUMN_NAMES, ERR_OWNER_MISMATCH,     ERR_SELECT_ITEM_NESTING,
      ERR_AGGREGATE_IN_ORDER_BY, ERR_VIEW_NOT_UPDATABLE, ERR_MESSAGE,             ERR_PERMISSION_DENIED,
      ERR_VIEW_DEFINITION,  ERR_COLUMN_ASSIGNED_TWICE, ERR_QUERY_NOT_UPDATABLE,  ERR_NAME_TOO_LONG,
  };
  int bound = 0;
  for (const char* sql : kGrammarCorpus) {
    SCOPED_TRACE(sql);
    BindOutcome o = bind(sql);
    EXPECT_EQ(listed.count(o.row), 1u) << o.row << " " << o.text1;
    if (o.row == ERR_SUCCESS) ++bound;
    if (std::getenv("BIND_CORPUS_TRACE") != nullptr) std::printf("%u %s | %s\n", unsigned(o.row), o.text1.c_str(), sql);
  }
  EXPECT_GT(bound, 0);
}

}  // namespace
