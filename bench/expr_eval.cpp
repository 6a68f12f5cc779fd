// Expression evaluation: a 10-node integer expression (4 column leaves, 6 operators) over
// a million rows whose column values change every row. Each row invalidates the four
// leaves (as the row code does when it moves to the next row) and evaluates the root.
// Beside it, the reference: the same arithmetic written as plain C++ over the same rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/option_services.h"
#include "runtime/database_services.h"
#include "runtime/memory.h"
#include "bench_heaps.h"
#include "values/conversion.h"
#include "values/expr_node.h"
#include "values/expr_plan.h"


namespace {
// No current database and no option set: the integer expressions read neither.
class BenchDatabase final : public DatabaseServices {
 public:
  Database* current() override { return nullptr; }
};
class BenchOptions final : public OptionServices {
 public:
  uint32_t value_word(const OptionSet*, int) override { return 0; }
  void* value_ptr(const OptionSet*, int) override { return nullptr; }
};
struct BenchServicesInstaller {
  BenchDatabase database;
  BenchOptions options;
  BenchServicesInstaller() {
    db_set_services(&database);
    dbopt_set_services(&options);
  }
} g_bench_services;
}  // namespace

namespace {

constexpr int kRows = 1000000;

struct Rows {
  std::vector<int64_t> a, b, c, d;
  Rows() : a(kRows), b(kRows), c(kRows), d(kRows) {
    uint64_t x = 88172645463325252ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return int64_t(x % 1000);
    };
    for (int i = 0; i < kRows; ++i) {
      a[i] = next();
      b[i] = next();
      c[i] = next();
      d[i] = next();
    }
  }
};

const Rows& rows() {
  static Rows r;
  return r;
}

// ((a + b) * (c - d) + (a * d)) - b
inline int64_t reference(int64_t a, int64_t b, int64_t c, int64_t d) {
  return ((a + b) * (c - d) + (a * d)) - b;
}

int64_t g_cell[4];

void eval_cell(ExprNode* n) { n->value.i64 = *static_cast<const int64_t*>(n->source); }
void eval_add(ExprNode* n) {
  n->value.i64 = n->operands[0].operand->value.i64 + n->operands[1].operand->value.i64;
}
void eval_sub(ExprNode* n) {
  n->value.i64 = n->operands[0].operand->value.i64 - n->operands[1].operand->value.i64;
}
void eval_mul(ExprNode* n) {
  n->value.i64 = n->operands[0].operand->value.i64 * n->operands[1].operand->value.i64;
}

struct Tree {
  ExprNode* leaf[4];
  ExprNode* root;
  std::vector<ExprNode*> all;
  ExprNode* make(ExprRoutine r, ExprNode* x, ExprNode* y) {
    ExprNode* n = g_default_expr_builder.new_node(y == nullptr ? 0 : 2);
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->routine = r;
    if (y != nullptr) {
      n->operands[0].operand = x;
      n->operands[1].operand = y;
    }
    all.push_back(n);
    return n;
  }
  Tree() {
    type_register_builtins();
    for (int i = 0; i < 4; ++i) {
      leaf[i] = make(eval_cell, nullptr, nullptr);
      leaf[i]->source = &g_cell[i];
    }
    ExprNode *a = leaf[0], *b = leaf[1], *c = leaf[2], *d = leaf[3];
    ExprNode* sum = make(eval_add, a, b);
    ExprNode* diff = make(eval_sub, c, d);
    ExprNode* prod = make(eval_mul, sum, diff);
    ExprNode* ad = make(eval_mul, a, d);
    ExprNode* left = make(eval_add, prod, ad);
    root = make(eval_sub, left, b);
  }
  ~Tree() {
    for (auto it = all.rbegin(); it != all.rend(); ++it) expr_free(*it);
  }
};

int64_t reference_total() {
  const Rows& r = rows();
  int64_t total = 0;
  for (int i = 0; i < kRows; ++i) total += reference(r.a[i], r.b[i], r.c[i], r.d[i]);
  return total;
}

void BM_ExprNodes10Over1MRows(benchmark::State& state) {
  const Rows& r = rows();
  Tree tree;
  const int64_t want = reference_total();
  if (tree.all.size() != 10) state.SkipWithError("tree is not 10 nodes");
  for (auto _ : state) {
    int64_t total = 0;
    for (int i = 0; i < kRows; ++i) {
      g_cell[0] = r.a[i];
      g_cell[1] = r.b[i];
      g_cell[2] = r.c[i];
      g_cell[3] = r.d[i];
      for (ExprNode* l : tree.leaf) expr_invalidate(l);
      expr_evaluate(tree.root);
      total += tree.root->value.i64;
    }
    benchmark::DoNotOptimize(total);
    if (total != want) state.SkipWithError("wrong total");
  }
  state.counters["ns_per_row"] = benchmark::Counter(
      double(kRows) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExprNodes10Over1MRows)->Unit(benchmark::kMillisecond);

// The same rows through the expression's plan (every leaf changes each row). The nodes are
// known not to be NULL, as NOT NULL integer columns and arithmetic on them are: a plan
// needs that fact for operands that a NULL beside them would leave unevaluated.
void BM_ExprPlan10Over1MRows(benchmark::State& state) {
  const Rows& r = rows();
  Tree tree;
  const int64_t want = reference_total();
  for (ExprNode* n : tree.all) expr_mark_not_null(n);
  ExprPlan* plan = expr_plan_build(tree.root, nullptr);
  if (plan == nullptr || plan->step_count != 10) {
    state.SkipWithError("no plan of 10 steps");
    return;
  }
  for (auto _ : state) {
    int64_t total = 0;
    for (int i = 0; i < kRows; ++i) {
      g_cell[0] = r.a[i];
      g_cell[1] = r.b[i];
      g_cell[2] = r.c[i];
      g_cell[3] = r.d[i];
      expr_plan_run(plan);
      total += tree.root->value.i64;
    }
    benchmark::DoNotOptimize(total);
    if (total != want) state.SkipWithError("wrong total");
  }
  expr_plan_free(plan);
  state.counters["ns_per_row"] = benchmark::Counter(
      double(kRows) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExprPlan10Over1MRows)->Unit(benchmark::kMillisecond);

void BM_ReferencePlainCpp(benchmark::State& state) {
  const Rows& r = rows();
  const int64_t want = reference_total();
  for (auto _ : state) {
    int64_t total = 0;
    for (int i = 0; i < kRows; ++i) {
      benchmark::DoNotOptimize(r.a[i]);
      total += reference(r.a[i], r.b[i], r.c[i], r.d[i]);
    }
    benchmark::DoNotOptimize(total);
    if (total != want) state.SkipWithError("wrong total");
  }
  state.counters["ns_per_row"] = benchmark::Counter(
      double(kRows) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferencePlainCpp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main_in_task(argc, argv, 4096); }
