// The direct-path entries: the process switch, the service seam (the eligibility answers 0
// and the builds "not available" until the table cursor installs its answers), and the
// cursor flags a direct plan accepts.
#include <gtest/gtest.h>

#include <atomic>

#include "exec/direct_table.h"
#include "exec/statement_context.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

class EligibleEverything final : public DirectTableServices {
 public:
  int query_eligible(StatementContext*, void*) override { return 1; }
  void switch_cursor_mode(StatementContext*) override { switches.fetch_add(1); }
  std::atomic<int> switches{0};
};

TEST(DirectTableTest, SwitchAndServiceSeam) {
  StatementContext statement;
  // Without the table cursor's answers nothing is eligible and a build is "not available".
  EXPECT_EQ(direct_query_eligible(&statement, nullptr), 0);
  err_clear();
  EXPECT_EQ(direct_insert_build(&statement, nullptr), 0);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
  err_clear();
  EligibleEverything services;
  direct_set_services(&services);
  EXPECT_EQ(direct_query_eligible(&statement, nullptr), 1);
  g_direct_table_path.store(0);
  EXPECT_EQ(direct_query_eligible(&statement, nullptr), 0);  // the switch cleared: optimizer path
  g_direct_table_path.store(1);
  direct_set_services(nullptr);
}

TEST(DirectTableTest, AcceptedCursorFlags) {
  StatementContext statement;
  statement.cursor_number = 4;
  EligibleEverything services;
  direct_set_services(&services);
  struct Case {
    uint32_t flags;
    int32_t number;
    int expected;
  } cases[] = {
      {0, -1, 1},     {0x80, -1, 0},   {0x400, -1, 0}, {0x800, -1, 0},    {0x2000, -1, 0},
      {0x2200, -1, 0}, {0x200, -1, 1}, {0, 4, 1},      {0, 5, 0},         {0x100, -1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.flags << " number " << std::dec << k.number);
    EXPECT_EQ(sctx_accepts_cursor_flags(&statement, k.flags, k.number), k.expected);
  }
  EXPECT_EQ(services.switches.load(), 1);  // only the accepted 0x100 switched the mode
  direct_set_services(nullptr);
}

}  // namespace
