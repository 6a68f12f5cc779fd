// The predicate kinds against a brute-force three-valued evaluator: random values with
// NULLs of every type class for comparisons, ranges, IN lists, LIKE and IS NULL, and random
// nested trees of AND, OR, NOT, truth tests and truth maps. Every evaluation result and
// every node's evaluation and true counts must be exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "predicate_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "values/like_pattern.h"

namespace predicate_kinds_test {

using namespace pred_test;

// Google Test builds a new fixture object for each test, so every test starts from a cleared error
// state and the same random sequence, whichever other tests ran before it.
class PredicateKinds : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override {
    const ErrorTableRow* row = err_current_state()->row;
    // No row and the ERR_SUCCESS row both count as "no error"; any other row means that some call
    // in the test raised an error nobody cleared.
    EXPECT_TRUE(row == nullptr || row == err_row(ERR_SUCCESS)) << "an error was left pending";
    err_clear();
  }
  // The fixed seed makes a failure repeatable. Adding or removing a draw shifts all values that
  // follow it in the same test.
  std::mt19937 rng{4242};
};

// Gives 1 to 6, the same span of comparison kinds that the first test walks in order.
int random_kind(std::mt19937& rng) { return 1 + int(rng() % 6); }

// The predicates are built once per type class and then evaluated for 400 rows. Only the values
// inside the three variable nodes change, so the counters add up over all rows and can be compared
// with the tallies at the end.
TEST_F(PredicateKinds, ComparisonsAndRangesOfEveryTypeClass) {
  for (int tc = 0; tc < TC_COUNT; ++tc) {
    TestPredContext ctx;
    NodePool pool;
    ExprNode* a = pool.variable(tc);
    ExprNode* b = pool.variable(tc);
    ExprNode* c = pool.variable(tc);
    // The kind is kept beside the predicate because the oracle has to be told which comparison to
    // make.
    struct Cmp {
      CmpPred* p;
      int kind;
    };
    std::vector<Cmp> cmps;
    for (int k = 1; k <= 6; ++k) cmps.push_back({pred_new_comparison(&ctx, k, a, b, nullptr, nullptr, nullptr, nullptr), k});
    struct Rng {
      RangePred* p;
      int low_kind, high_kind;
    };
    std::vector<Rng> ranges;
    // Both choices for each bound give four ranges: open, half-open either way, and closed.
    for (int lk : {CMP_KIND_GT, CMP_KIND_GE})
      for (int hk : {CMP_KIND_LT, CMP_KIND_LE})
        ranges.push_back({pred_new_range(&ctx, a, b, c, nullptr, nullptr, nullptr, lk, hk), lk, hk});
    IsNullPred* is_null = pred_new_is_null(&ctx, a);
    std::vector<uint64_t> cmp_true(cmps.size()), range_true(ranges.size());
    uint64_t null_true = 0;
    const int rows = 400;
    for (int r = 0; r < rows; ++r) {
      const Datum da = random_datum(tc, rng, 0.15);
      const Datum db = random_datum(tc, rng, 0.15);
      const Datum dc = random_datum(tc, rng, 0.15);
      // The predicates hold pointers to these nodes, so a new value must be written into the node,
      // while the oracle works from the datums themselves.
      NodePool::set(a, tc, da);
      NodePool::set(b, tc, db);
      NodePool::set(c, tc, dc);
      for (size_t i = 0; i < cmps.size(); ++i) {
        const int want = oracle_compare(tc, cmps[i].kind, da, db);
        ASSERT_EQ(pred_evaluate(cmps[i].p), want) << type_class_name(tc) << " kind " << cmps[i].kind << " row " << r;
        cmp_true[i] += want == PRED_TRUE;
      }
      for (size_t i = 0; i < ranges.size(); ++i) {
        // low <op> value and value <op> high, in three-valued AND.
        const int lo = oracle_compare(tc, ranges[i].low_kind, da, db);
        const int hi = oracle_compare(tc, ranges[i].high_kind, da, dc);
        // False is tested before unknown, because one false bound settles an AND. With a NULL low
        // bound and a value above the high one, lo is unknown and hi is false, so the range is
        // false. Bounds in the wrong order need no special case: no value meets both, so the
        // result cannot be true.
        const int want = (lo == PRED_FALSE || hi == PRED_FALSE) ? PRED_FALSE
                         : (lo == PRED_UNKNOWN || hi == PRED_UNKNOWN) ? PRED_UNKNOWN
                                                                       : PRED_TRUE;
        ASSERT_EQ(pred_evaluate(ranges[i].p), want) << type_class_name(tc) << " range " << i << " row " << r;
        range_true[i] += want == PRED_TRUE;
      }
      // IS NULL has only two outcomes; a NULL operand gives true here, not unknown.
      ASSERT_EQ(pred_evaluate(is_null), da.null ? PRED_TRUE : PRED_FALSE);
      null_true += da.null;
    }
    for (size_t i = 0; i < cmps.size(); ++i) {
      // Each predicate is evaluated exactly once per row, so its count must equal the number of
      // rows, whatever the results were.
      EXPECT_EQ(cmps[i].p->evaluation_count, uint64_t(rows));
      EXPECT_EQ(cmps[i].p->true_count, cmp_true[i]) << type_class_name(tc) << " kind " << cmps[i].kind;
    }
    for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].p->true_count, range_true[i]);
    EXPECT_EQ(is_null->true_count, null_true);
  }
}

// A brute-force IN: any row equal gives true; else unknown when any row is unknown.
int oracle_in(int tc, const std::vector<Datum>& probe, const std::vector<std::vector<Datum>>& rows) {
  bool unknown = false;
  for (const auto& row : rows) {
    // A row is the AND of its column comparisons. The probe (1, NULL) against (2, 5) is false
    // through the first column, but against (1, 5) it is unknown.
    bool row_unknown = false;
    bool row_false = false;
    for (size_t c = 0; c < probe.size(); ++c) {
      const int m = oracle_compare(tc, CMP_KIND_EQ, probe[c], row[c]);
      row_false |= m == PRED_FALSE;
      row_unknown |= m == PRED_UNKNOWN;
    }
    // This must come before the unknown test: a row with one false column cannot match, whatever
    // its NULLs might stand for, so it must not make the whole list unknown.
    if (row_false) continue;
    // One matching row outweighs unknown rows seen earlier, so the search can end here.
    if (!row_unknown) return PRED_TRUE;
    unknown = true;
  }
  return unknown ? PRED_UNKNOWN : PRED_FALSE;
}

// For each type class and list size, a list is filled, finished and then probed. The oracle
// searches the rows as they were added, duplicates and NULLs included, so sorting and removing
// duplicates must not change any result.
TEST_F(PredicateKinds, InListsOfOneToFortyValues) {
  for (int tc = 0; tc < TC_COUNT; ++tc) {
    for (uint32_t size = 1; size <= 40; ++size) {
      // Sizes 3, 10, 17, 24, 31 and 38 get two columns.
      const uint32_t columns = size % 7 == 3 ? 2 : 1;  // some two-column lists
      TestPredContext ctx;
      NodePool pool;
      std::vector<ExprNode*> probe_nodes;
      for (uint32_t c = 0; c < columns; ++c) probe_nodes.push_back(pool.variable(tc));
      InListPred* p = pred_new_in_list(&ctx, probe_nodes.data(), columns);
      ASSERT_NE(p, nullptr);
      std::vector<std::vector<Datum>> rows;
      std::vector<ExprNode*> tail_variables;  // rows that hold a value which is no constant
      std::vector<std::vector<Datum>*> variable_rows;
      for (uint32_t i = 0; i < size; ++i) {
        std::vector<Datum> row;
        std::vector<ExprNode*> nodes;
        // The first row cannot be a duplicate, since there is no earlier row to draw from and the
        // modulo below would divide by zero.
        const bool duplicate = i > 0 && rng() % 4 == 0;
        const bool variable = size > 5 && rng() % 13 == 0;
        for (uint32_t c = 0; c < columns; ++c) {
          // Each column picks its source row separately, so in a two-column list a "duplicate" may
          // combine values of two rows into a new pair.
          Datum d = duplicate ? rows[rng() % rows.size()][c] : random_datum(tc, rng, 0.08);
          row.push_back(d);
          if (variable && c == 0) {
            ExprNode* v = pool.variable(tc);
            // The variable keeps this value through all probes, so the copy in rows stays right
            // for the oracle.
            NodePool::set(v, tc, d);
            tail_variables.push_back(v);
            nodes.push_back(v);
          } else {
            nodes.push_back(pool.constant(tc, d));
          }
        }
        rows.push_back(row);
        ASSERT_TRUE(pred_in_list_add_row(p, nodes.data()));
      }
      // Finishing comes after the last row and before the first evaluation; the sorted part is
      // examined only from here on.
      pred_in_list_finish(p);
      // The sorted part: the distinct constant rows without NULLs, in order.
      std::set<std::vector<std::string>> distinct;
      for (uint32_t i = 0; i < p->sorted_count; ++i) {
        for (uint32_t c = 0; c < columns; ++c) ASSERT_EQ(p->row(i)[c]->flags & EXPR_NULL, 0u);
        if (i > 0) {
          const ExprNode* x = p->row(i - 1)[0];
          const ExprNode* y = p->row(i)[0];
          // Only the first column is compared, and equal neighbours are allowed: two distinct rows
          // such as (3, 1) and (3, 2) share their first value.
          ASSERT_NE(x->type.descriptor->compare(&x->value, &y->value), TYPE_CMP_GREATER)
              << type_class_name(tc) << " size " << size;
        }
      }
      uint64_t want_true = 0;
      const int probes = 60;
      for (int k = 0; k < probes; ++k) {
        std::vector<Datum> probe;
        for (uint32_t c = 0; c < columns; ++c) {
          // Mostly values from the list, so that hits are common.
          Datum d = rng() % 3 != 0 ? rows[rng() % rows.size()][c] : random_datum(tc, rng, 0.1);
          probe.push_back(d);
          NodePool::set(probe_nodes[c], tc, d);
        }
        const int want = oracle_in(tc, probe, rows);
        ASSERT_EQ(pred_evaluate(p), want) << type_class_name(tc) << " size " << size << " probe " << k;
        want_true += want == PRED_TRUE;
      }
      EXPECT_EQ(p->evaluation_count, uint64_t(probes));
      EXPECT_EQ(p->true_count, want_true);
      uint64_t hits = 0;
      // Hits are summed over all kept rows, not just the sorted ones. The sum must equal the
      // number of true results, so a true probe may not be credited to two duplicate rows.
      for (uint32_t i = 0; i < p->row_count; ++i) hits += *p->hits(i);
      EXPECT_EQ(hits, want_true);
    }
  }
}

TEST_F(PredicateKinds, InListSortCutOverAndDuplicates) {
  struct Case {
    uint32_t distinct;
    uint32_t copies;  // each value this many times
    uint32_t nulls;
    bool partitioned;
  };
  // 21 rows stay unpartitioned and 22 are partitioned. The case with 11 values twice shows that
  // duplicates count towards the limit, and the one with 21 values and 3 NULLs that NULL rows do
  // not.
  const Case cases[] = {
      {21, 1, 0, false}, {22, 1, 0, true}, {21, 1, 3, false}, {11, 2, 0, true},  // 22 rows before removal
      {1, 5, 1, false},  {40, 1, 0, true},
  };
  for (const Case& c : cases) {
    TestPredContext ctx;
    NodePool pool;
    ExprNode* probe = pool.variable(TC_INT);
    InListPred* p = pred_new_in_list(&ctx, &probe, 1);
    std::vector<int64_t> values;
    // The values are multiples of 3 from -30 upwards, so -30 is in every list and 1 in none; the
    // probes below depend on both.
    for (uint32_t i = 0; i < c.distinct; ++i)
      for (uint32_t k = 0; k < c.copies; ++k) values.push_back(int64_t(i) * 3 - 30);
    std::shuffle(values.begin(), values.end(), rng);
    // INT64_MIN marks a NULL until the datums are made; the generated values never come near it.
    // The added 1 lets a NULL land at the very end too.
    for (uint32_t i = 0; i < c.nulls; ++i) values.insert(values.begin() + rng() % (values.size() + 1), INT64_MIN);
    for (int64_t v : values) {
      Datum d;
      d.null = v == INT64_MIN;
      d.n = v;
      ExprNode* n = pool.constant(TC_INT, d);
      ASSERT_TRUE(pred_in_list_add_row(p, &n));
    }
    pred_in_list_finish(p);
    EXPECT_EQ(p->partitions > 0, c.partitioned) << c.distinct << "x" << c.copies;
    EXPECT_EQ(p->sorted_count, c.distinct);
    // Duplicates collapse but each NULL row stays: five copies and one NULL leave 2 rows. The
    // estimate follows this count, 0.05 * 2 = 0.1 here, while 21 rows would give 1.05 and are
    // capped at 1.
    EXPECT_EQ(p->row_count, c.distinct + c.nulls);
    // The estimate counts each value once (0.05 each without statistics).
    EXPECT_DOUBLE_EQ(p->estimate.selectivity, std::min(1.0, 0.05 * (c.distinct + c.nulls)));
    // A value in the list is found; one outside is unknown with a NULL row, else false.
    NodePool::set(probe, TC_INT, Datum{false, -30, {}});
    EXPECT_EQ(pred_evaluate(p), PRED_TRUE);
    NodePool::set(probe, TC_INT, Datum{false, 1, {}});
    EXPECT_EQ(pred_evaluate(p), c.nulls > 0 ? PRED_UNKNOWN : PRED_FALSE);
  }
}

// The predicate takes a pattern that is already compiled, as a binary constant. The expected
// result comes from calling the matcher on the same bytes, so the loop checks the predicate's NULL
// handling and counting around it; the closing cases check the meaning of an escape.
TEST_F(PredicateKinds, LikeWithEscapeAgreesWithTheMatcher) {
  TestPredContext ctx;
  NodePool pool;
  ExprNode* subject = pool.variable(TC_VARCHAR);
  const char* patterns[] = {"a%", "%b", "_a%", "a!%%", "!_a", "%!!%", "[ab]c%", "", "%", "a_!%"};
  for (const char* text : patterns) {
    for (bool with_escape : {false, true}) {
      const uint8_t escape = with_escape ? '!' : 0;
      std::vector<uint8_t> compiled(64);
      uint32_t length = 0;
      const int ok = like_compile(reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), escape,
                                  compiled.data(), uint32_t(compiled.size()), false, &length);
      err_clear();  // a pattern that is invalid without escape: skip it
      if (ok != 1) continue;
      // The buffer is cut to the compiled length, so that the pattern constant carries no unused
      // bytes behind the code.
      compiled.resize(length);
      Datum code;
      code.null = false;
      code.s.assign(compiled.begin(), compiled.end());
      ExprNode* pattern = pool.constant(TC_BINARY, code);
      LikePred* p = pred_new_like(&ctx, subject, pattern, nullptr);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->cost_class, PRED_COST_CLASS_PATTERN);
      uint64_t want_true = 0;
      for (int r = 0; r < 120; ++r) {
        Datum d = random_datum(TC_VARCHAR, rng, 0.1);
        // Literal wildcard and escape characters are added to some subjects, so that patterns with
        // escaped characters have something to match.
        if (!d.null && rng() % 4 == 0) d.s += rng() % 2 ? "%" : "_";
        if (!d.null && rng() % 5 == 0) d.s.insert(0, "!");
        NodePool::set(subject, TC_VARCHAR, d);
        const int want = d.null ? PRED_UNKNOWN
                                : (like_match_bytes(reinterpret_cast<const uint8_t*>(d.s.data()), uint32_t(d.s.size()),
                                                    compiled.data(), length) == 1
                                       ? PRED_TRUE
                                       : PRED_FALSE);
        ASSERT_EQ(pred_evaluate(p), want) << text << " '" << d.s << "'";
        want_true += want == PRED_TRUE;
      }
      // The count is compared before the pattern becomes NULL. That change is made in the node
      // itself, which is harmless to later rounds as each makes its own pattern node.
      EXPECT_EQ(p->true_count, want_true);
      // A NULL pattern is unknown for every subject.
      NodePool::set(pattern, TC_BINARY, Datum{});
      EXPECT_EQ(pred_evaluate(p), PRED_UNKNOWN);
    }
  }
  // Escaped wildcards are literal.
  Datum d{false, 0, "a%"};
  NodePool::set(subject, TC_VARCHAR, d);
  std::vector<uint8_t> compiled(32);
  uint32_t n = 0;
  // The three bytes compile to an "a" followed by a literal percent sign. "a%" therefore matches,
  // while "ab" does not, though it would if the percent sign were still a wildcard.
  ASSERT_EQ(like_compile(reinterpret_cast<const uint8_t*>("a!%"), 3, '!', compiled.data(), 32, false, &n), 1);
  compiled.resize(n);
  ExprNode* pattern = pool.constant(TC_BINARY, Datum{false, 0, std::string(compiled.begin(), compiled.end())});
  LikePred* p = pred_new_like(&ctx, subject, pattern, nullptr);
  EXPECT_EQ(pred_evaluate(p), PRED_TRUE);
  NodePool::set(subject, TC_VARCHAR, Datum{false, 0, "ab"});
  EXPECT_EQ(pred_evaluate(p), PRED_FALSE);
}

// ---- Nested trees ------------------------------------------------------------------------------

// The oracle's twin of one predicate: its own evaluation and its expected counters.
struct Twin {
  PredicateNode* p = nullptr;
  // Empty for inner nodes; the oracle uses this to tell leaves from the rest.
  std::function<int()> leaf;  // leaves: the brute-force result
  std::vector<Twin*> operands;
  uint64_t evaluations = 0;
  uint64_t trues = 0;
};

// Recomputes a tree beside the real one. eval counts a visit and compute finds the result, calling
// eval again for operands, so a twin's counters grow only when its node should have been
// evaluated.
class TreeOracle {
 public:
  // The map owns the twins through pointers, so a Twin* stays valid while more nodes are added.
  std::map<PredicateNode*, std::unique_ptr<Twin>> twins;

  Twin* twin(PredicateNode* p) { return twins.at(p).get(); }

  int eval(Twin* t) {
    const int r = compute(t);
    ++t->evaluations;
    t->trues += r == PRED_TRUE;
    return r;
  }

 private:
  int compute(Twin* t) {
    if (t->leaf) return t->leaf();
    const int k = t->p->kind();
    if (k == PRED_KIND_AND || k == PRED_KIND_OR) {
      // In the junction's own operand order, stopping at the first decisive result.
      const int decisive = k == PRED_KIND_AND ? PRED_FALSE : PRED_TRUE;
      bool unknown = false;
      // The order is read from the live operand list, since the junction chooses it. In an AND
      // whose first operand is false, the later ones are not visited and their expected counts
      // stay unchanged; an unknown does not stop the walk.
      for (PredicateNode* op = t->p->first_operand(); op != nullptr; op = op->operand_link) {
        const int r = eval(twin(op));
        if (r == decisive) return decisive;
        unknown |= r == PRED_UNKNOWN;
      }
      return unknown ? PRED_UNKNOWN : (k == PRED_KIND_AND ? PRED_TRUE : PRED_FALSE);
    }
    // All remaining kinds have one operand, which is evaluated every time.
    const int r = eval(twin(t->p->first_operand()));
    switch (k) {
      case PRED_KIND_NOT: return r == PRED_UNKNOWN ? r : (r == PRED_TRUE ? PRED_FALSE : PRED_TRUE);
      // The three truth tests turn unknown into a plain true or false, so they never return
      // unknown themselves.
      case PRED_KIND_IS_TRUE: return r == PRED_TRUE ? PRED_TRUE : PRED_FALSE;
      case PRED_KIND_IS_FALSE: return r == PRED_FALSE ? PRED_TRUE : PRED_FALSE;
      case PRED_KIND_IS_UNKNOWN: return r == PRED_UNKNOWN ? PRED_TRUE : PRED_FALSE;
      default: {
        // The cast relies on truth maps being the only kind left at this point.
        auto* m = static_cast<UnaryPred*>(t->p);
        return r == PRED_TRUE ? m->if_true : (r == PRED_FALSE ? m->if_false : m->if_unknown);
      }
    }
  }
};

TEST_F(PredicateKinds, NestedTreesMatchTheBruteForceEvaluator) {
  for (int tree = 0; tree < 60; ++tree) {
    TestPredContext ctx;
    NodePool pool;
    TreeOracle oracle;
    const int tc = tree % TC_COUNT;
    std::vector<ExprNode*> vars;
    // The leaves capture this vector by reference and read its current values, so it must outlive
    // them and keep its three elements.
    std::vector<Datum> row(3);
    for (int i = 0; i < 3; ++i) vars.push_back(pool.variable(tc));

    std::function<PredicateNode*(int)> build = [&](int depth) -> PredicateNode* {
      // From depth 3 on only leaves are drawn, which bounds the recursion. 0 compares two
      // variables, 1 a variable with a constant, 2 is IS NULL, 3 and 4 are AND, 5 and 6 OR, 7 NOT,
      // 8 a truth test and 9 a truth map.
      const uint32_t choice = rng() % (depth >= 3 ? 3 : 10);
      PredicateNode* p = nullptr;
      auto twin = std::make_unique<Twin>();
      if (choice < 3) {
        const int i = int(rng() % 3);
        if (choice == 2) {
          p = pred_new_is_null(&ctx, vars[size_t(i)]);
          twin->leaf = [&row, i] { return row[size_t(i)].null ? PRED_TRUE : PRED_FALSE; };
        } else {
          const int j = int(rng() % 3);
          const int kind = random_kind(rng);
          Datum constant = random_datum(tc, rng, 0.05);
          const bool with_constant = choice == 1;
          ExprNode* right = with_constant ? pool.constant(tc, constant) : vars[size_t(j)];
          p = pred_new_comparison(&ctx, kind, vars[size_t(i)], right, nullptr, nullptr, nullptr, nullptr);
          // Everything but the row is captured by value, because these locals are gone when the
          // leaf runs.
          twin->leaf = [&row, tc, i, j, kind, constant, with_constant] {
            return oracle_compare(tc, kind, row[size_t(i)], with_constant ? constant : row[size_t(j)]);
          };
        }
      } else if (choice < 7) {
        const int kind = choice < 5 ? PRED_KIND_AND : PRED_KIND_OR;
        PredicateNode* a = build(depth + 1);
        PredicateNode* b = build(depth + 1);
        // Random estimates drive the operand order.
        a->estimate.selectivity = double(rng() % 5) / 4.0;
        b->estimate.selectivity = double(rng() % 5) / 4.0;
        JunctionPred* j = kind == PRED_KIND_AND ? pred_new_and(&ctx, a, b) : pred_new_or(&ctx, a, b);
        // Up to two more operands give junctions of two to four. Each comes from a fresh build, as
        // a node has a single operand_link and can sit in only one list.
        for (uint32_t extra = rng() % 3; extra > 0; --extra) {
          PredicateNode* c = build(depth + 1);
          c->estimate.selectivity = double(rng() % 5) / 4.0;
          // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
          EXPECT_TRUE(pred_junction_add(j, c));
        }
        p = j;
      } else {
        PredicateNode* op = build(depth + 1);
        switch (choice) {
          case 7: p = pred_new_not(&ctx, op); break;
          case 8: {
            const uint32_t t = rng() % 3;
            p = t == 0 ? pred_new_is_true(&ctx, op) : t == 1 ? pred_new_is_false(&ctx, op) : pred_new_is_unknown(&ctx, op);
            break;
          }
          default:
            // The conversion to int comes before the subtraction; in unsigned arithmetic 0 - 1
            // would wrap instead of giving -1.
            p = pred_new_truth_map(&ctx, op, int(rng() % 3) - 1, int(rng() % 3) - 1, int(rng() % 3) - 1);
        }
      }
      twin->p = p;
      // Each constructor must return a node of its own. Were an operand handed back instead, its
      // twin would be overwritten here.
      oracle.twins[p] = std::move(twin);
      return p;
    };
    PredicateNode* root = build(0);
    ASSERT_EQ(ctx.failed, 0);
    // A copy in another compile context decides alike.
    TestPredContext other;
    // Copied before any evaluation, so that both roots count the same rows from the start.
    PredicateNode* copy = root->copy_into(&other);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind(), root->kind());
    for (int r = 0; r < 150; ++r) {
      for (int i = 0; i < 3; ++i) {
        row[size_t(i)] = random_datum(tc, rng, 0.2);
        // The datum feeds the oracle and the node feeds the predicates, so the two must be set
        // together.
        NodePool::set(vars[size_t(i)], tc, row[size_t(i)]);
      }
      const int want = oracle.eval(oracle.twin(root));
      ASSERT_EQ(pred_evaluate(root), want) << "tree " << tree << " row " << r;
      ASSERT_EQ(pred_evaluate(copy), want) << "copy of tree " << tree << " row " << r;
    }
    EXPECT_EQ(copy->true_count, root->true_count);
    // Counts are checked for inner nodes too. This catches a junction that evaluates too many or
    // too few operands even though its result is right.
    for (auto& [p, t] : oracle.twins) {
      EXPECT_EQ(p->evaluation_count, t->evaluations) << "tree " << tree << " " << p->class_name();
      EXPECT_EQ(p->true_count, t->trues) << "tree " << tree << " " << p->class_name();
    }
  }
}

}  // namespace predicate_kinds_test
