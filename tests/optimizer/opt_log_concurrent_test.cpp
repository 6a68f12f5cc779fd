// The optimizer debug log shared by concurrent optimisations: eight threads each run many
// searches with the log enabled, opening and closing it per optimisation as the driver
// does. The stream is opened once (one header), never closed under a writer, and the file
// holds only whole lines of the known forms, as many search lines as plans were costed.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "optimizer/opt_log.h"
#include "optimizer/search_budget.h"
#include "optimizer/stats_estimates.h"

namespace opt_log_concurrent_test {

// Plan nodes of a query block as the log shows them.
class LogBlock final : public SearchBudgetBlock {
 public:
  uint32_t log_node_count() override { return 2; }
  void log_node(uint32_t i, int* kind, double* rows, const char** method, double* cost) override {
    *kind = static_cast<int>(10 + i);
    *rows = 100.0 * (i + 1);
    *method = i == 0 ? "table scan" : nullptr;
    *cost = 7.5;
  }
};

// One optimisation: a search of 4 levels with 3 alternatives each.
int32_t run_search(unsigned seed) {
  SearchBudget b;
  opt_log_open(&b);
  LogBlock block;
  constexpr int kLevels = 4;
  int16_t counts[kLevels], indexes[kLevels], values[kLevels];
  int32_t budgets[kLevels];
  budget_init(&b, &block, kLevels, counts, indexes, values, budgets, false, false);
  unsigned state = seed;
  auto next_cost = [&state] {
    state = state * 1103515245u + 12345u;
    PlanCost c;
    c.cpu_time = static_cast<float>((state >> 8) % 1000u) + 1.0f;
    return c;
  };
  // Depth first, as the enumerator goes.
  std::function<void()> descend = [&] {
    budget_enter_level(&b, 3);
    for (int i = 0;; ++i) {
      budget_set_value(&b, static_cast<int16_t>(i));
      budget_plan_costed(&b, next_cost());
      if (!budget_pruned(&b) && b.level > 0) descend();
      if (i + 1 >= 3 || budget_level_exhausted(&b)) break;
      budget_next_choice(&b);
    }
    budget_leave_level(&b);
  };
  descend();
  const int32_t plans = b.plans_costed;
  budget_stop(&b);
  opt_log_close();
  return plans;
}

bool known_line(const std::string& line) {
  static const char* const kPrefixes[] = {"# optimizer search log", "plans ", "level ", "best/cost ", "*** new best plan ",
                                          "prune", "stalled", "  level ", "  node ", "budget shrinks to ",
                                          "reset period", "plan cost "};
  for (const char* p : kPrefixes) {
    if (line.rfind(p, 0) == 0) return true;
  }
  return false;
}

TEST(OptLogConcurrentTest, EightConcurrentOptimisationsWriteWholeLinesToOneStream) {
  const std::string path = testing::TempDir() + "rowan_opt_log_concurrent." + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  std::snprintf(g_opt_log_path, sizeof g_opt_log_path, "%s", path.c_str());
  g_opt_log_reopen.store(false);
  g_opt_log_enabled.store(true);
  constexpr int kThreads = 8;
  constexpr int kSearches = 40;
  std::atomic<int64_t> plans{0};
  std::atomic<int> closed_under_writer{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &plans, &closed_under_writer] {
      for (int s = 0; s < kSearches; ++s) {
        plans.fetch_add(run_search(static_cast<unsigned>(t * 1000 + s)));
        // Another optimisation's close never takes the stream away.
        if (!opt_log_active()) closed_under_writer.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(closed_under_writer.load(), 0);
  EXPECT_TRUE(opt_log_active());
  opt_log_shutdown();
  EXPECT_FALSE(opt_log_active());
  g_opt_log_enabled.store(false);
  std::snprintf(g_opt_log_path, sizeof g_opt_log_path, "%s", OPT_LOG_DEFAULT_PATH);

  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  int64_t plan_lines = 0;
  int headers = 0;
  int starts = 0;
  size_t begin = 0;
  while (begin < all.size()) {
    const size_t end = all.find('\n', begin);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(begin, end - begin);
    EXPECT_TRUE(known_line(line)) << "torn or unknown line: [" << line << "]";
    if (line == OPT_LOG_HEADER) ++headers;
    if (line.rfind(std::string(OPT_LOG_HEADER) + ":", 0) == 0) ++starts;
    if (line.rfind("plans ", 0) == 0) ++plan_lines;
    begin = end + 1;
  }
  EXPECT_EQ(headers, 1);  // opened once
  EXPECT_EQ(starts, kThreads * kSearches);
  EXPECT_EQ(plan_lines, plans.load());
  std::remove(path.c_str());
}

}  // namespace opt_log_concurrent_test
