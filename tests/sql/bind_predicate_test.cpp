// Predicate simplification and normal forms. The oracle: random conditions over nullable
// columns are bound, rewritten and evaluated in three-valued logic next to an untouched
// bound copy on random rows; a condition keeps its truth value (true, false, unknown) on
// every row, and a WHERE list keeps the rows it passes.
#include <random>
#include <set>

#include "bind_test_support.h"
#include "common/scale_test_support.h"
#include "sql/bind_rewrite.h"

namespace bind_predicate_test {

// The numbers carry the logic: t_and takes the smaller, t_or the larger and t_not subtracts from
// 2, so false < unknown < true must stay 0, 1, 2.
enum Truth { FALSE_ = 0, UNKNOWN_ = 1, TRUE_ = 2 };
// When null is set, v has no meaning and must not be read; the random rows below leave -1 in it.
struct Value {
  bool null;
  int64_t v;
};
using Row = std::vector<Value>;

// The cast checks nothing, so the caller must first know from the kind that the node has operands.
const OperatorNode* opn(const ParseNode* n) { return reinterpret_cast<const OperatorNode*>(n); }

// An evaluator of its own, independent of the rewrites: it knows only the node kinds the
// generator below writes and fails the test on any other.
Value value_of(const ParseNode* n, const Row& row) {
  switch (n->kind) {
    case PN_INTEGER: return {false, reinterpret_cast<const IntegerNode*>(n)->value};
    case PN_NULL: return {true, 0};
    case PN_PAREN: return value_of(opn(n)->operand[0], row);
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      EXPECT_NE(name->bound_table, nullptr);
      // The column handle serves directly as the index into the row; at() throws if it lies
      // outside.
      return row.at(size_t(name->column_handle));
    }
    case PN_ADD: case PN_SUBTRACT: case PN_MULTIPLY: {
      Value a = value_of(opn(n)->operand[0], row);
      Value b = value_of(opn(n)->operand[1], row);
      // NULL wins over any arithmetic shortcut: 0 * NULL is NULL, not 0.
      if (a.null || b.null) return {true, 0};
      return {false, n->kind == PN_ADD ? a.v + b.v : n->kind == PN_SUBTRACT ? a.v - b.v : a.v * b.v};
    }
    default:
      ADD_FAILURE() << "value kind " << n->kind;
      return {true, 0};
  }
}

// The final branch stands for PN_LT and would also take any kind not named before it, so callers
// pass comparison kinds only.
Truth compare(int32_t kind, Value a, Value b) {
  // Two NULLs do not compare equal here: NULL = NULL is unknown, and so is NULL <> NULL.
  if (a.null || b.null) return UNKNOWN_;
  bool r = kind == PN_EQ ? a.v == b.v : kind == PN_NE ? a.v != b.v : kind == PN_GT ? a.v > b.v
         : kind == PN_GE ? a.v >= b.v : kind == PN_LE ? a.v <= b.v : a.v < b.v;
  return r ? TRUE_ : FALSE_;
}

Truth t_and(Truth a, Truth b) { return Truth(std::min(int(a), int(b))); }
Truth t_or(Truth a, Truth b) { return Truth(std::max(int(a), int(b))); }
// Unknown maps to itself, 2 - 1 = 1, while true and false change places.
Truth t_not(Truth a) { return Truth(2 - int(a)); }

Truth truth_of(const ParseNode* n, const Row& row) {
  switch (n->kind) {
    case PN_PAREN: return truth_of(opn(n)->operand[0], row);
    case PN_AND: return t_and(truth_of(opn(n)->operand[0], row), truth_of(opn(n)->operand[1], row));
    case PN_OR: return t_or(truth_of(opn(n)->operand[0], row), truth_of(opn(n)->operand[1], row));
    case PN_NOT: return t_not(truth_of(opn(n)->operand[0], row));
    case PN_IS_NULL: return value_of(opn(n)->operand[0], row).null ? TRUE_ : FALSE_;
    // The IS tests turn three values into two: unknown is true gives false, not unknown. A rewrite
    // below such a test therefore cannot trade unknown for false without changing the result.
    case PN_IS_TRUE: return truth_of(opn(n)->operand[0], row) == TRUE_ ? TRUE_ : FALSE_;
    case PN_IS_FALSE: return truth_of(opn(n)->operand[0], row) == FALSE_ ? TRUE_ : FALSE_;
    case PN_IS_UNKNOWN: return truth_of(opn(n)->operand[0], row) == UNKNOWN_ ? TRUE_ : FALSE_;
    case PN_BETWEEN: {
      Value v = value_of(opn(n)->operand[0], row);
      // Both bounds count even if one is NULL: 5 between null and 3 is unknown and false, hence
      // false, and its negation is true. Returning unknown for any NULL bound would be wrong.
      return t_and(compare(PN_GE, v, value_of(opn(n)->operand[1], row)),
                   compare(PN_LE, v, value_of(opn(n)->operand[2], row)));
    }
    case PN_IN_LIST: {
      Value v = value_of(opn(n)->operand[0], row);
      // False is the neutral start for or. With the list (1, null), the value 1 gives true, while
      // 2 gives false or unknown, which is unknown, so its negation does not pass the row either.
      Truth r = FALSE_;
      // The second operand of an IN list is a chain of list cells, not a parse node, and has to be
      // cast as such.
      for (auto* l = reinterpret_cast<const ListCell*>(opn(n)->operand[1]); l != nullptr; l = l->next) {
        r = t_or(r, compare(PN_EQ, v, value_of(static_cast<const ParseNode*>(l->element), row)));
      }
      return r;
    }
    default:
      break;
  }
  // The range test relies on the six comparison kinds being numbered in one block from PN_EQ to
  // PN_LT.
  if (n->kind >= PN_EQ && n->kind <= PN_LT) {
    return compare(n->kind, value_of(opn(n)->operand[0], row), value_of(opn(n)->operand[1], row));
  }
  ADD_FAILURE() << "condition kind " << n->kind;
  return UNKNOWN_;
}

// The elements are joined by and, and an empty list is true: a WHERE list from which
// simplification removed everything passes each row.
Truth list_truth(const ListCell* list, const Row& row) {
  Truth r = TRUE_;
  for (; list != nullptr; list = list->next) r = t_and(r, truth_of(static_cast<const ParseNode*>(list->element), row));
  return r;
}

// Random conditions over the columns a, b, c, d; atoms come from a small pool so that
// branches share predicates (what the normal forms look for).
class ConditionGenerator {
 public:
  explicit ConditionGenerator(uint32_t seed) : rng_(seed) {}
  std::string condition(int depth) {
    // A fresh pool of four atoms for each condition; tree() then draws from it repeatedly, so the
    // same predicate can turn up in several branches.
    pool_.clear();
    for (int i = 0; i < 4; ++i) pool_.push_back(atom());
    return tree(depth);
  }

 private:
  // Both bounds of the distribution are inclusive, so this yields 0 to n - 1 and n must be at
  // least 1. The standard leaves the distribution's algorithm to the library, so a seed may give
  // other conditions elsewhere.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string column() { return std::string(1, char('a' + pick(4))); }
  std::string value() {
    // Three draws in seven give a bare column. The others offer folding material: a constant
    // product, or a column with + 0 or - 0, next to + 1, which may not be dropped.
    switch (pick(7)) {
      case 0: return std::to_string(pick(4));
      case 1: return "(" + column() + " + " + std::to_string(pick(2)) + ")";
      case 2: return "(" + std::to_string(pick(3)) + " * " + std::to_string(pick(3)) + ")";
      case 3: return "(" + column() + " - 0)";
      default: return column();
    }
  }
  std::string comparison() {
    static const char* ops[] = {"=", "<>", ">", ">=", "<=", "<"};
    return ops[pick(6)];
  }
  std::string atom() {
    switch (pick(12)) {
      case 0: return value() + " is null";
      case 1: return value() + " is not null";
      case 2: {
        // The first element is a number, so a list never consists of NULL alone; up to two more
        // follow, each NULL one time in six.
        std::string list = std::to_string(pick(4));
        for (int n = pick(3); n > 0; --n) list += ", " + (pick(6) == 0 ? std::string("null") : std::to_string(pick(4)));
        return value() + (pick(3) == 0 ? " not in (" : " in (") + list + ")";
      }
      case 3: return value() + (pick(2) == 0 ? " between " : " not between ") + value() + " and " + value();
      case 4: {
        // One column on both sides: a = a is true or unknown but never false, and a < a is false
        // or unknown, so neither may become a plain constant where unknown matters.
        std::string c = column();
        return c + " " + comparison() + " " + c;
      }
      case 5: return std::to_string(pick(3)) + " " + comparison() + " " + std::to_string(pick(3));
      // A comparison with the NULL literal is unknown on each row under the ANSI option that the
      // fixture sets.
      case 6: return value() + " " + comparison() + " null";
      default: return value() + " " + comparison() + " " + value();
    }
  }
  std::string tree(int depth) {
    if (depth == 0 || pick(4) == 0) {
      // Two leaves in three come from the pool and the rest are new atoms, which mixes shared and
      // unshared terms in one tree.
      std::string a = pick(3) == 0 ? atom() : pool_[size_t(pick(int(pool_.size())))];
      if (pick(8) == 0) {
        // These tests make the difference between false and unknown visible higher up, so a
        // rewrite that confuses the two inside the parentheses shows in the result.
        static const char* tests[] = {" is true", " is false", " is unknown", " is not true", " is not unknown"};
        return "(" + a + ")" + tests[pick(5)];
      }
      return a;
    }
    switch (pick(5)) {
      case 0: return "not (" + tree(depth - 1) + ")";
      case 1: case 2: return "(" + tree(depth - 1) + " and " + tree(depth - 1) + ")";
      default: return "(" + tree(depth - 1) + " or " + tree(depth - 1) + ")";
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> pool_;
};

// The printer's spacing is its own business: texts are compared without blanks.
std::string squeezed(const std::string& s) {
  // Blanks inside string literals and between keywords vanish as well, so expected texts must be
  // squeezed too or written without blanks, as in t.a=nulland.
  std::string out;
  for (char ch : s) {
    if (ch != ' ') out += ch;
  }
  return out;
}

class PredicateTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    // Four columns, matching the four values of the rows built by the tests.
    catalog_.add_table("t4", {{"a"}, {"b"}, {"c"}, {"d"}});
    options_ = test_options(0);
    options_.option_flags |= OPTION_ANSI_NULL_COMPARISON;
    // The pointer refers to the fixture's own member, so a test can change a flag in options_
    // between two statements.
    bind_options_ = &options_;
  }
  BindContext context() {
    BindContext c{};
    c.classifier = test_ascii_classifier();
    c.statement_allocator = heap_;
    c.list_allocator = heap_;
    // The flags are read when the context is made; a context built before a change of options_
    // keeps the old ones.
    c.option_flags = options_.option_flags;
    return c;
  }
  QuerySpecNode* bound_query(const std::string& sql) {
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, ERR_SUCCESS) << sql << ": " << o.text1;
    // The failed expectation above does not stop the test, so a binding error yields nullptr here
    // and the callers must assert on it before use.
    return o.row == ERR_SUCCESS ? static_cast<QuerySpecNode*>(o.statement->detail) : nullptr;
  }
  // The statement after simplification, printed.
  std::string simplified(const std::string& sql) {
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, ERR_SUCCESS) << sql << ": " << o.text1;
    if (o.row != ERR_SUCCESS) return "";
    BindContext c = context();
    pred_simplify_tree(&c, static_cast<ParseNode*>(o.statement->detail));
    EXPECT_FALSE(bind_error_pending());
    return test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text;
  }
  // Builds new cells around a copy of each element, so that rewriting the original list leaves the
  // copy's conditions as they were bound. An empty list gives nullptr.
  ListCell* copy_list(BindContext* c, const ListCell* list) {
    ListCell* out = nullptr;
    for (; list != nullptr; list = list->next) {
      ParseNode* e = bind_copy_bound_expression(c, static_cast<const ParseNode*>(list->element));
      EXPECT_NE(e, nullptr);
      // The append returns the list's head, which must be stored again: the first call starts from
      // nullptr.
      out = bind_list_append(c, out, e);
    }
    return out;
  }

  ParseOptions options_{};
};

TEST_F(PredicateTest, RewritesKeepTheThreeValuedTruthOfRandomConditions) {
  ConditionGenerator generator(20261214);
  std::mt19937 rng(7);
  const uint64_t count = rowan_test::scaled(600, 60);
  int rewritten = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The depth runs through 1, 2, 3, 4 in turn, so small conditions are tried as often as deep
    // ones.
    std::string condition = generator.condition(int(1 + i % 4));
    SCOPED_TRACE(condition);
    QuerySpecNode* q = bound_query("select 1 from t4 where " + condition);
    ASSERT_NE(q, nullptr);
    BindContext c = context();
    // Both copies must be taken before pred_simplify_list runs on the query's own conditions. The
    // second one gives pred_simplify_expression a tree of its own, apart from the reference.
    ListCell* reference = copy_list(&c, q->common.conditions);
    ListCell* expression_input = copy_list(&c, q->common.conditions);
    ASSERT_FALSE(bind_error_pending());
    // Only the first element is simplified, yet the result is compared with the truth of the whole
    // list, so the check needs the binder to deliver the WHERE condition as one element.
    ParseNode* expression = pred_simplify_expression(&c, static_cast<ParseNode*>(expression_input->element));
    ListCell* list = pred_simplify_list(&c, q->common.conditions, PRED_SEARCH);
    ASSERT_FALSE(bind_error_pending());
    ASSERT_NE(expression, nullptr);
    // Counts a change of the list's head only; a rewrite that keeps the first cell is not seen. It
    // serves the final check that the loop did not merely compare unchanged conditions.
    rewritten += list != q->common.conditions;
    for (int r = 0; r < 40; ++r) {
      Row row;
      for (int k = 0; k < 4; ++k) {
        // One value in five is NULL, drawn as -1; the others, 0 to 3, cover the range of the
        // generator's plain literals, so equalities hold often enough to matter.
        int v = std::uniform_int_distribution<int>(-1, 3)(rng);
        row.push_back(Value{v < 0, v});
      }
      Truth want = list_truth(reference, row);
      // The expression form must keep all three values, since an expression may stand below a not
      // or an is unknown, where false and unknown lead to different results.
      ASSERT_EQ(truth_of(expression, row), want) << "row " << r;
      // Unknown and false both filter the row out of a WHERE list.
      ASSERT_EQ(list_truth(list, row) == TRUE_, want == TRUE_) << "row " << r;
    }
  }
  EXPECT_GT(rewritten, 0);
}

// The outer-join simplification's null-rejection test: whenever it answers yes for a
// condition and a table, the condition is not true on a row whose columns of that table are
// all NULL. Conditions over one table, so that row is the all-NULL row.
TEST_F(PredicateTest, NullRejectionNeverClaimsAConditionThatHoldsOnNulls) {
  ConditionGenerator generator(1861);
  const uint64_t count = rowan_test::scaled(2000, 200);
  int rejecting = 0;
  Row nulls(4, Value{true, 0});
  for (uint64_t i = 0; i < count; ++i) {
    std::string condition = generator.condition(int(1 + i % 4));
    SCOPED_TRACE(condition);
    QuerySpecNode* q = bound_query("select 1 from t4 where " + condition);
    ASSERT_NE(q, nullptr);
    auto* item = reinterpret_cast<FromItemNode*>(q->common.inner);
    // The cast above is unchecked; this confirms that the query's input is a single FROM item
    // before its table is read.
    ASSERT_EQ(item->common.header.kind, PN_FROM_ITEM);
    TableRefNode* side = item->table;
    BindContext c = context();
    for (int pass = 0; pass < 2; ++pass) {
      // As written, and as the simplification leaves it (the form the test meets).
      ParseNode* e = static_cast<ParseNode*>(q->common.conditions->element);
      // The simplification works on a copy, which leaves the bound condition in the query as it
      // was.
      if (pass == 1) e = pred_simplify_expression(&c, bind_copy_bound_expression(&c, e));
      ASSERT_NE(e, nullptr);
      // Only a yes is a claim that can be refuted. A no for a condition that does reject NULLs
      // passes here, since it merely forgoes a simplification.
      if (!oj_rejects_nulls(e, &side, 1)) continue;
      ++rejecting;
      EXPECT_NE(truth_of(e, nulls), TRUE_);
    }
  }
  // Guards against a test that always answers no, which would pass the loop unchecked. With 2000
  // conditions and two passes, more than 200 of the 4000 answers must be yes.
  EXPECT_GT(rejecting, int(count / 10));
}

TEST_F(PredicateTest, NamedSimplifications) {
  struct Case {
    const char* where;
    const char* expected;  // the WHERE part of the printed statement
  };
  // The limits matter as much as the rewrites. Folding accepts 2147483646 but leaves 2147483646 +
  // 1, 65536 * 65536 and the negative 1 - 2 as written. 'x' = 'x' folds while 'x' < 'y' stays.
  // Turning a = a into is not null changes unknown to false for a NULL, which is allowed because
  // WHERE drops the row either way.
  const Case cases[] = {
      {"a = 3 * 4", "t.a = 12"},
      {"a = 2147483646 + 0", "t.a = 2147483646"},
      {"a = 2147483646 + 1", "t.a = 2147483646+1"},
      {"a = 65536 * 65536", "t.a = 65536*65536"},
      {"a = 1 - 2", "t.a = 1-2"},
      {"a + 0 = b - 0 and 0 + a = 0 - b", "t.a = t.b and t.a = 0-t.b"},
      {"1 = 1 and a = 1", "t.a = 1"},
      {"1 = 2 and a = 1", "1 = 0"},
      {"a in (5)", "t.a = 5"},
      {"not (a > 1 and b = 2)", "t.a <= 1 or t.b <> 2"},
      {"not not a = 1", "t.a = 1"},
      {"a = 1 and b = 2 and a = 1", "t.a = 1 and t.b = 2"},
      {"(a = 1 and b = 2) or (a = 1 and c = 'x')", "t.a = 1 and (t.b = 2 or t.c = 'x')"},
      {"a in (1, 2) or a in (3, 4)", "t.a in (1,2,3,4)"},
      {"a = 1 or b = 2", "t.a = 1 or t.b = 2"},
      {"a = a", "t.a is not null"},
      {"'x' = 'x' and 'x' < 'y'", "'x' < 'y'"},
      {"a between 1 and 3 and 2 between 1 and 3", "t.a between 1 and 3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    std::string printed = simplified(std::string("select 1 from t where ") + k.where);
    size_t at = printed.find("where ");
    ASSERT_NE(at, std::string::npos) << printed;
    // The 6 is the length of "where " with its blank; the comparison covers everything after it,
    // so an extra condition at the end fails too.
    EXPECT_EQ(squeezed(printed.substr(at + 6)), squeezed(k.expected));
  }
}

TEST_F(PredicateTest, NullComparisonsFollowTheDialectOption) {
  std::string ansi = simplified("select 1 from t where a = null and b <> null");
  // The fixture's SetUp switched the ANSI option on, so the comparison must survive as written
  // instead of becoming an is null test.
  EXPECT_NE(squeezed(ansi).find("t.a=nulland"), std::string::npos) << ansi;
  // Clearing the flag in options_ reaches both the binder's options and the context that
  // simplified() builds next.
  options_.option_flags &= ~OPTION_ANSI_NULL_COMPARISON;
  std::string dialect = simplified("select 1 from t where a = null and b <> null");
  EXPECT_NE(dialect.find("t.a is null and t.b is not null"), std::string::npos) << dialect;
}

TEST_F(PredicateTest, ConversionsStayWithinTheirBudgetAndCopySharedTerms) {
  // Ten two-term disjunctions sharing a column: the conjunctive-to-disjunctive product is
  // 2^10 clauses, beyond the budget, so the condition stays as written.
  std::string where;
  for (int i = 0; i < 10; ++i) {
    if (i != 0) where += " and ";
    where += "(a = " + std::to_string(i) + " or b = " + std::to_string(i) + ")";
  }
  std::string printed = simplified("select 1 from t where " + where);
  // Finding the first two disjunctions still joined by and shows that the product was not carried
  // out.
  EXPECT_NE(squeezed(printed).find("(t.a=0ort.b=0)and(t.a=1ort.b=1)"), std::string::npos) << printed;

  // A shared term stands once per clause after conversion, each use a node of its own.
  QuerySpecNode* q = bound_query("select 1 from t where (a = 1 or b = 2) and (a = 1 or b = 3) and (c = 'x' or a = 1)");
  ASSERT_NE(q, nullptr);
  BindContext c = context();
  ParseNode* whole = static_cast<ParseNode*>(q->common.conditions->element);
  // Calls the normal-form step directly, without the other simplifications. Multiplied out, three
  // two-term disjunctions give 2^3 = 8 combinations, with a = 1 occurring in each of the three
  // factors.
  ParseNode* r = nf_rewrite(&c, whole);
  std::set<const ParseNode*> nodes;
  std::vector<const ParseNode*> stack{r};
  int count = 0;
  while (!stack.empty()) {
    const ParseNode* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    ++count;
    // insert reports false for an address already visited, which means two parents point to one
    // node; a later change made in place for one clause would then alter the other.
    EXPECT_TRUE(nodes.insert(n).second) << "a node with two parents";
    // Only operators with known operands are followed; names and literals are recorded as leaves.
    if (n->kind == PN_AND || n->kind == PN_OR || (n->kind >= PN_EQ && n->kind <= PN_LT)) {
      stack.push_back(opn(n)->operand[0]);
      stack.push_back(opn(n)->operand[1]);
    } else if (n->kind == PN_PAREN || n->kind == PN_NOT) {
      stack.push_back(opn(n)->operand[0]);
    }
  }
  // A null result would leave the count at zero and the walk without any finding, so this makes it
  // fail.
  EXPECT_GT(count, 0);
}

}  // namespace bind_predicate_test

namespace bind_predicate_test {

// Quantified subqueries over a second table s5 (v, w), evaluated by their definition: the
// rewritten WHERE list must keep the rows the written one keeps, on random fillings of both
// tables with NULLs.
struct Tables {
  // One row of t4 and the whole content of s5; the subqueries run over the latter for this single
  // outer row.
  Row outer;
  std::vector<Row> inner;
};

// Declared ahead because passes() and truth_in() call each other: a subquery's WHERE is itself a
// condition. The inner pointer is the current s5 row, or nullptr outside a subquery.
Truth truth_in(const ParseNode* n, const Tables& t, const Row* inner);
Value value_in(const ParseNode* n, const Tables& t, const Row* inner) {
  if (n->kind == PN_NAME) {
    auto* name = reinterpret_cast<const NameNode*>(n);
    auto* ref = static_cast<const TableRefNode*>(name->bound_table);
    EXPECT_NE(ref, nullptr);
    // The handle alone is ambiguous, since columns of both tables index from the start of their
    // own row; the bound table decides which row is read, also for a t4 column used inside the
    // subquery.
    bool of_s5 = ref != nullptr && std::string(ref->table) == "s5";
    EXPECT_TRUE(!of_s5 || inner != nullptr);
    return of_s5 ? inner->at(size_t(name->column_handle)) : t.outer.at(size_t(name->column_handle));
  }
  if (n->kind == PN_PAREN) return value_in(opn(n)->operand[0], t, inner);
  // Literals read no row, so the outer row is passed only to satisfy the signature.
  if (n->kind == PN_INTEGER || n->kind == PN_NULL) return value_of(n, t.outer);
  ADD_FAILURE() << "value kind " << n->kind;
  return {true, 0};
}

const QuerySpecNode* query_of(const ParseNode* n) {
  while (n != nullptr && n->kind == PN_PAREN) n = opn(n)->operand[0];
  EXPECT_TRUE(n != nullptr && n->kind == PN_QUERY_SPEC);
  return reinterpret_cast<const QuerySpecNode*>(n);
}

// A subquery row must satisfy the conditions attached to the FROM part as well as those of the
// WHERE list; unknown drops it just like false.
bool passes(const QuerySpecNode* q, const Tables& t, const Row& row) {
  auto* from = reinterpret_cast<const QueryCommon*>(q->common.inner);
  Truth r = TRUE_;
  for (const ListCell* l = from->conditions; l != nullptr; l = l->next) r = t_and(r, truth_in(static_cast<const ParseNode*>(l->element), t, &row));
  for (const ListCell* l = q->common.conditions; l != nullptr; l = l->next) r = t_and(r, truth_in(static_cast<const ParseNode*>(l->element), t, &row));
  return r == TRUE_;
}

// The select list may hold a wrapper node or the bare expression; either way only the first column
// is used.
const ParseNode* item_of(const QuerySpecNode* q) {
  auto* item = static_cast<const ParseNode*>(q->select_list->element);
  return item->kind == PN_SELECT_ITEM ? opn(item)->operand[0] : item;
}

Truth truth_in(const ParseNode* n, const Tables& t, const Row* inner) {
  switch (n->kind) {
    case PN_PAREN: return truth_in(opn(n)->operand[0], t, inner);
    case PN_AND: return t_and(truth_in(opn(n)->operand[0], t, inner), truth_in(opn(n)->operand[1], t, inner));
    case PN_OR: return t_or(truth_in(opn(n)->operand[0], t, inner), truth_in(opn(n)->operand[1], t, inner));
    case PN_NOT: return t_not(truth_in(opn(n)->operand[0], t, inner));
    case PN_IS_NULL: return value_in(opn(n)->operand[0], t, inner).null ? TRUE_ : FALSE_;
    // EXISTS is true or false, never unknown, so a quantified comparison turned into EXISTS can
    // agree with the original on the rows kept but not on each truth value.
    case PN_EXISTS: {
      const QuerySpecNode* q = query_of(opn(n)->operand[0]);
      for (const Row& row : t.inner) {
        if (passes(q, t, row)) return TRUE_;
      }
      return FALSE_;
    }
    default:
      break;
  }
  if (n->kind < PN_EQ || n->kind > PN_LT) {
    ADD_FAILURE() << "condition kind " << n->kind;
    return UNKNOWN_;
  }
  const ParseNode* right = opn(n)->operand[1];
  while (right->kind == PN_PAREN) right = opn(right)->operand[0];
  Value x = value_in(opn(n)->operand[0], t, inner);
  if (right->kind != PN_SOME && right->kind != PN_ALL) return compare(n->kind, x, value_in(right, t, inner));
  // By definition: ANY is the disjunction of the comparisons with the subquery's rows
  // (false over none), ALL their conjunction (true over none).
  const QuerySpecNode* q = query_of(opn(right)->operand[0]);
  // Each start is neutral for its connective and is also the answer for no rows. For x = 2 over
  // the rows 1 and NULL, = any gives false or unknown, <> all gives true and unknown: both end
  // unknown.
  Truth r = right->kind == PN_SOME ? FALSE_ : TRUE_;
  for (const Row& row : t.inner) {
    // Rows are filtered before the comparison, so a NULL in a row the subquery drops cannot make
    // the result unknown.
    if (!passes(q, t, row)) continue;
    Truth one = compare(n->kind, x, value_in(item_of(q), t, &row));
    r = right->kind == PN_SOME ? t_or(r, one) : t_and(r, one);
  }
  return r;
}

class QuantifiedGenerator {
 public:
  explicit QuantifiedGenerator(uint32_t seed) : rng_(seed) {}
  std::string tree(int depth) {
    if (depth == 0 || pick(3) == 0) return atom();
    switch (pick(4)) {
      case 0: return "not (" + tree(depth - 1) + ")";
      case 1: return "(" + tree(depth - 1) + " and " + tree(depth - 1) + ")";
      case 2: return "(" + tree(depth - 1) + " or " + tree(depth - 1) + ")";
      // A negation over a disjunction, in addition to the plain not, makes negated quantified
      // comparisons frequent, also several under one not.
      default: return "not (" + tree(depth - 1) + " or " + tree(depth - 1) + ")";
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string outer() { return std::string("t4.") + char('a' + pick(4)); }
  std::string subquery() {
    std::string where;
    switch (pick(5)) {
      // The cases cover a correlated subquery, a NULL test, a constant filter, a correlated filter
      // combined with a bound on v, and no WHERE at all.
      case 0: where = " where s5.w = " + outer(); break;
      case 1: where = " where s5.w is not null"; break;
      case 2: where = " where s5.w > " + std::to_string(pick(3)); break;
      // The bound on v is unknown for a NULL v, so this subquery, when it selects v, never returns
      // NULL.
      case 3: where = " where s5.w <> " + outer() + " and s5.v < 3"; break;
      default: break;
    }
    return "(select s5." + std::string(pick(4) == 0 ? "w" : "v") + " from s5" + where + ")";
  }
  std::string atom() {
    static const char* ops[] = {"=", "<>", ">", ">=", "<=", "<"};
    std::string x = pick(6) == 0 ? std::to_string(pick(3)) : outer();
    // Four of the six cases are quantified; the other two supply ordinary predicates to sit beside
    // them in the tree.
    switch (pick(6)) {
      case 0: return x + " in " + subquery();
      case 1: return x + " not in " + subquery();
      case 2: return x + " " + ops[pick(6)] + " all " + subquery();
      case 3: return outer() + " is null";
      case 4: return outer() + " " + ops[pick(6)] + " " + std::to_string(pick(3));
      default: return x + " " + ops[pick(6)] + " any " + subquery();
    }
  }
  std::mt19937 rng_;
};

TEST_F(PredicateTest, NegatedQuantifiedComparisonsKeepTheRowsTheyPass) {
  // Must precede the first bind that mentions s5. The two columns match the two values of each
  // inner row built below.
  catalog_.add_table("s5", {{"v"}, {"w"}});
  QuantifiedGenerator generator(1215);
  std::mt19937 rng(11);
  auto value = [&rng]() {
    int v = std::uniform_int_distribution<int>(-1, 3)(rng);
    return Value{v < 0, v};
  };
  const uint64_t count = rowan_test::scaled(300, 60);
  int expanded = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::string sql = "select 1 from t4 where " + generator.tree(int(1 + i % 3));
    SCOPED_TRACE(sql);
    // The written form, bound and left alone, next to one bound again and rewritten.
    QuerySpecNode* reference = bound_query(sql);
    QuerySpecNode* q = bound_query(sql);
    ASSERT_TRUE(reference != nullptr && q != nullptr);
    BindContext c = context();
    pred_rewrite_quantified_comparisons(&c, &q->common.header);
    // Runs after the comparison rewrite on the same query, and its result is added up to show that
    // expansions took place.
    expanded += bind_rewrite_quantified_subqueries(&c, &q->common.header);
    ASSERT_FALSE(bind_error_pending());
    for (int r = 0; r < 30; ++r) {
      Tables t;
      for (int k = 0; k < 4; ++k) t.outer.push_back(value());
      // Zero rows are drawn too: there ANY is false and ALL is true even when the left side is
      // NULL, a case that a rewrite based on comparing values could miss.
      for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) t.inner.push_back({value(), value()});
      Truth want = TRUE_;
      for (ListCell* l = reference->common.conditions; l != nullptr; l = l->next) want = t_and(want, truth_in(static_cast<ParseNode*>(l->element), t, nullptr));
      Truth got = TRUE_;
      for (ListCell* l = q->common.conditions; l != nullptr; l = l->next) got = t_and(got, truth_in(static_cast<ParseNode*>(l->element), t, nullptr));
      // Only the rows kept are compared, because an expansion may give false where the definition
      // gives unknown.
      ASSERT_EQ(got == TRUE_, want == TRUE_) << "round " << r;
    }
  }
  // With 300 statements the total must exceed 75, so the agreement above cannot rest on statements
  // left unexpanded.
  EXPECT_GT(expanded, int(count / 4));
}

}  // namespace bind_predicate_test
