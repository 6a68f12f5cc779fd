// The query optimizer's switches, memory budget, cursor-settings negotiation and the
// user-supplied plan file, as tables of cases.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "optimizer/cursor_settings.h"
#include "optimizer/optimizer.h"
#include "platform/file_identity.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/type_codes.h"

namespace optimizer_driver_test {

// The character i places from the end sets switch i, and a switch without a character is off. Each
// call rewrites the whole set, which is why the cases can share one object.
TEST(OptimizerSwitches, ReadFromTheEndOfTheOptionText) {
  OptimizerSwitches sw{};
  optsw_from_text(&sw, "101");
  EXPECT_EQ(sw.on[0], 1);
  EXPECT_EQ(sw.on[1], 0);
  EXPECT_EQ(sw.on[2], 1);
  for (uint32_t i = 3; i < OPT_SWITCH_COUNT; ++i) EXPECT_EQ(sw.on[i], 0) << i;
  // 45 characters: the first 6 are beyond the 39th from the end and ignored.
  optsw_from_text(&sw, (std::string(6, '1') + std::string(39, '0')).c_str());
  for (uint32_t i = 0; i < OPT_SWITCH_COUNT; ++i) EXPECT_EQ(sw.on[i], 0) << i;
  // The character x turns a switch on just as 1 does, and the six leading zeros fall outside the
  // range read.
  optsw_from_text(&sw, (std::string(6, '0') + std::string(39, 'x')).c_str());
  for (uint32_t i = 0; i < OPT_SWITCH_COUNT; ++i) EXPECT_EQ(sw.on[i], 1) << i;
  // The previous text left every switch on, so this shows that missing characters turn switches
  // off rather than leave them as they were.
  optsw_from_text(&sw, "");
  for (uint32_t i = 0; i < OPT_SWITCH_COUNT; ++i) EXPECT_EQ(sw.on[i], 0) << i;
  optsw_from_text(&sw, nullptr);
  EXPECT_EQ(sw.on[0], 0);
  // Forcing saves a copy and turns on the fixed set only.
  optsw_from_text(&sw, "1");
  ASSERT_TRUE(optsw_force_on(&sw, nullptr));
  ASSERT_NE(sw.saved, nullptr);
  // The copy dates from before the forcing: the text "1" had set switch 0 only, so saved[9] is 0
  // while on[9] is now 1.
  EXPECT_EQ(sw.saved[0], 1);
  EXPECT_EQ(sw.saved[9], 0);
  for (uint32_t i : {9u, 14u, 16u, 17u, 22u, 34u, 35u, 36u, 37u, 38u}) EXPECT_EQ(sw.on[i], 1) << i;
  for (uint32_t i = 23; i <= 32; ++i) EXPECT_EQ(sw.on[i], 0) << i;
  optsw_release(&sw);
}

// The budget is the smaller of half the pool, rounded down, and the usable pages: 1001 and 900
// give 500, while 1000 and 300 give 300. A zero on either side gives 0.
TEST(OptimizerBudget, HalfThePoolAtMostTheUsablePages) {
  struct Case {
    uint32_t pool, usable, budget;
  };
  for (const Case& c : {Case{1000, 300, 300}, Case{1000, 800, 500}, Case{1001, 900, 500}, Case{0, 10, 0},
                        Case{10, 0, 0}}) {
    EXPECT_EQ(opt_memory_budget(c.pool, c.usable), c.budget) << c.pool << "/" << c.usable;
  }
}

// A planner's answers as the negotiation sees them.
class AnswerPlanner final : public CursorPlannerAnswers {
 public:
  AnswerPlanner(int kind, bool update, int e, bool f) : kind_(kind), update_(update), e_(e), f_(f) {}
  int planner_kind() override { return kind_; }
  bool update_capable() override { return update_; }
  int capability_e() override { return e_; }
  bool capability_f() override { return f_; }
  // Fixed at false, so the cases below say nothing about a planner that answers true here.
  bool capability_third() override { return false; }
  int access_field() override { return access; }
  void set_access_field(int v) override { access = v; }
  int access = 5;

 private:
  int kind_;
  bool update_;
  int e_;
  bool f_;
};

// The third setting is built from bits in combination: 0x1000 gives 2, adding 0x200 gives 3,
// adding 0x2000 gives 4, and both give 5. Without 0x1000 the other two give 0, and 0x2 overrides
// them all with 1. For the first two settings 0x4 wins over 0x80. A third setting of 0 means not
// yet chosen.
TEST(CursorSettings, RequestedSettingsFromFlags) {
  struct Case {
    uint32_t flags;
    int32_t first, second, third, fifth, sixth;
  };
  const Case cases[] = {
      {0x4, 3, 3, 0, 2, 2},        {0x4000, 3, 3, 0, 1, 2},    {0x400, 1, 1, 0, 3, 1},
      {0x80, 1, 2, 0, 3, 2},       {0x100, 2, 2, 0, 3, 2},     {0x0, 3, 3, 0, 3, 2},
      {0x4 | 0x80, 3, 3, 0, 2, 2}, {0x2, 3, 3, 1, 3, 2},       {0x1000, 3, 3, 2, 3, 2},
      {0x1200, 3, 3, 3, 3, 2},     {0x3000, 3, 3, 4, 3, 2},    {0x3200, 3, 3, 5, 3, 2},
      {0x3202, 3, 3, 1, 3, 2},     {0x2200, 3, 3, 0, 3, 2},
  };
  for (const Case& c : cases) {
    CursorNegotiation n{};
    opt_cursor_settings_from_flags(&n, c.flags);
    const int32_t* s = n.requested.s;
    EXPECT_EQ(s[0], c.first) << std::hex << c.flags;
    EXPECT_EQ(s[1], c.second) << std::hex << c.flags;
    EXPECT_EQ(s[2], c.third) << std::hex << c.flags;
    EXPECT_EQ(s[4], c.fifth) << std::hex << c.flags;
    EXPECT_EQ(s[5], c.sixth) << std::hex << c.flags;
  }
}

TEST(CursorSettings, NegotiationDecisionTable) {
  struct Case {
    const char* what;
    uint32_t flags;  // requested cursor flags; ~0u: no request at all
    int kind;
    bool update;
    int e;
    bool f;
    bool granted;  // false: error 494
    int32_t first, second, third, fourth;
    uint32_t described;
    bool setting_four_flag;
  };
  // Refused rows list settings too, because the negotiation leaves its last attempt in place:
  // 0x3200 asks for a third setting of 5, ends at 3 and is then described as 0x1200. The statement
  // flag is expected exactly in the rows whose fourth setting is 4.
  const Case cases[] = {
      {"no flags", 0x0, 3, true, 0, false, true, 3, 3, 1, 0, 0x2, false},
      {"0x4 described as 0x4", 0x4, 3, true, 1, false, true, 3, 3, 2, 1, 0x4, false},
      {"third 5 without F ends at 3: refused", 0x3200, 3, true, 2, false, false, 3, 3, 3, 0, 0x1200, false},
      {"third 5 with F", 0x3200, 3, true, 0, true, true, 1, 3, 5, 4, 0x3200, true},
      {"0x80 with F", 0x80, 3, true, 0, true, true, 1, 2, 2, 4, 0x80, true},
      {"0x80 without F or E: refused", 0x80, 3, true, 0, false, false, 1, 1, 1, 1, 0x402, false},
      {"0x100 with E", 0x100, 3, true, 1, false, true, 2, 2, 2, 2, 0x100, false},
      {"insert 0x400", 0x400, 7, true, 0, false, true, 1, 1, 2, 1, 0x400, false},
      {"read-only plan refuses a firm third", 0x1000, 3, false, 0, false, false, 3, 3, 1, 1, 0x2, false},
      {"no request at all (E 0)", ~0u, 3, true, 0, false, true, 3, 3, 1, 0, 0x2, false},
      {"no request at all (F)", ~0u, 6, false, 1, true, true, 3, 3, 1, 1, 0x2, false},
      {"no request at all (insert)", ~0u, 7, true, 0, true, true, 3, 3, 2, 1, 0x0, false},
  };
  for (const Case& c : cases) {
    AnswerPlanner planner(c.kind, c.update, c.e, c.f);
    uint32_t sctx_flags = 0;
    CursorNegotiation n{};
    n.planner = &planner;
    n.statement_flags = &sctx_flags;
    // Without a request the structure stays zeroed, so the third setting is 0 and is decided below
    // from the planner's answers.
    if (c.flags != ~0u) opt_cursor_settings_from_flags(&n, c.flags);
    // The order matters: the request is copied, a third setting of 0 is decided, and only then is
    // the whole settled. Settling changes working, which is what the checks below read.
    n.working = n.requested;
    if (n.working.s[2] == 0) opt_decide_third_setting(&n);
    // Clearing first makes sure that an error found afterwards comes from this row.
    err_clear();
    const bool granted = opt_settle_cursor_settings(&n);
    EXPECT_EQ(granted, c.granted) << c.what;
    if (!c.granted) {
      EXPECT_EQ(err_current_number(), uint32_t(ERR_CURSOR_SETTINGS_REFUSED)) << c.what;
    } else {
      EXPECT_FALSE(err_pending()) << c.what;
    }
    err_clear();
    const int32_t* w = n.working.s;
    EXPECT_EQ(w[0], c.first) << c.what;
    EXPECT_EQ(w[1], c.second) << c.what;
    EXPECT_EQ(w[2], c.third) << c.what;
    EXPECT_EQ(w[3], c.fourth) << c.what;
    EXPECT_EQ(opt_cursor_flags_from_settings(&n), c.described) << c.what;
    // The negotiation sets this bit through n.statement_flags, which points at the row's own
    // sctx_flags.
    EXPECT_EQ((sctx_flags & SCTX_CURSOR_SETTING_FOUR) != 0, c.setting_four_flag) << c.what;
  }
}

TEST(CursorSettings, TheMarkIsDescribedAndOption69ChoosesTheThirdSetting) {
  AnswerPlanner planner(3, true, 0, false);
  CursorNegotiation n{};
  n.planner = &planner;
  n.mark = true;
  n.update_mode_option = 0;
  // With the option at 0 the choice follows the plan: 2 if it can update, 1 if it is read-only.
  // The second call replaces the 2 left by the first, so an earlier choice does not stick.
  opt_decide_third_setting(&n);
  EXPECT_EQ(n.working.s[2], 2);
  AnswerPlanner read_only(3, false, 0, false);
  n.planner = &read_only;
  opt_decide_third_setting(&n);
  EXPECT_EQ(n.working.s[2], 1);
  EXPECT_NE(opt_cursor_flags_from_settings(&n) & CURSOR_FLAG_MARK, 0u);
}

// ---- User-supplied plan files ---------------------------------------------------------------

class PlanFileServices final : public OptimizerServices {
 public:
  bool user_is_dba(QueryOptimizer*) override { return dba; }
  // An empty dir stands for no configured directory and is reported as null.
  const char* plan_directory() override { return dir.empty() ? nullptr : dir.c_str(); }
  bool dba = true;
  std::string dir;
};

// Each test gets its own temporary tree: a plan inside the plan directory, a file beside that
// directory, and a link inside it that points to the outside file.
class PlanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/rowan-planfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(mkdir((root_ + "/plans").c_str(), 0700), 0);
    write(root_ + "/plans/good.plan", "<plan>t1</plan>");
    write(root_ + "/outside.plan", "<plan>secret</plan>");
    ASSERT_EQ(symlink((root_ + "/outside.plan").c_str(), (root_ + "/plans/link.plan").c_str()), 0);
    services_.dir = root_ + "/plans";
    opt_set_services(&services_);
    optimizer_ = opt_alloc_optimizer(nullptr, nullptr, nullptr, &flags_);
    ASSERT_NE(optimizer_, nullptr);
  }
  void TearDown() override {
    opt_delete_optimizer(optimizer_);
    // The global services pointer refers to a member of this fixture, so it is reset before the
    // fixture goes away, and only after the optimizer has been deleted.
    opt_set_services(nullptr);
    std::system(("rm -rf " + root_).c_str());
    err_clear();
  }
  // ASSERT_NE needs a function that returns void. A failure leaves only this function, and SetUp
  // carries on.
  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Folds both outcomes into one string, the file's text or the refusal with its error number, so
  // a single comparison checks result and error. The error is cleared first so that the number
  // belongs to this call.
  std::string read(const char* name) {
    err_clear();
    ExprNode* v = opt_read_plan_file(optimizer_, name);
    if (v == nullptr) return "<refused " + std::to_string(err_current_number()) + ">";
    uint8_t buf[64];
    // n goes in as the buffer's capacity and comes back as the length, so the text needs no
    // terminator. Plan texts used here must fit in 64 bytes.
    uint32_t n = sizeof buf;
    v->type.descriptor->get_bytes(v, buf, &n);
    return std::string(reinterpret_cast<char*>(buf), n);
  }

  std::string root_;
  PlanFileServices services_;
  uint32_t flags_ = 0;
  QueryOptimizer* optimizer_ = nullptr;
};

// A relative name is looked up in the plan directory, and an absolute one is accepted if it lies
// inside. All refusals carry the same error, so a caller cannot tell a missing file from a
// forbidden one.
TEST_F(PlanFileTest, OnlyADbaReadsFilesInsideThePlanDirectory) {
  const std::string refused = "<refused " + std::to_string(ERR_PERMISSION_DENIED) + ">";
  EXPECT_EQ(read("good.plan"), "<plan>t1</plan>");
  EXPECT_EQ(read((root_ + "/plans/good.plan").c_str()), "<plan>t1</plan>");
  EXPECT_EQ(read("../outside.plan"), refused);
  EXPECT_EQ(read((root_ + "/outside.plan").c_str()), refused);
  // The link's own name lies inside the directory, so a check of the path text alone would accept
  // it; what counts is where it leads.
  EXPECT_EQ(read("link.plan"), refused) << "a link out of the directory";
  EXPECT_EQ(read("missing.plan"), refused);
  EXPECT_EQ(read(""), refused);
  // A file the server holds open as a database, log or mirror file is never read.
  PlatFileIdentity id;
  ASSERT_EQ(plat_file_identity_of_path((root_ + "/plans/good.plan").c_str(), &id), 0);
  plat_file_registry_lock();
  // The file is registered by identity rather than by name, with the fixture as the owner key that
  // the removal below uses.
  ASSERT_TRUE(plat_file_registry_insert(id, this));
  plat_file_registry_unlock();
  EXPECT_EQ(read("good.plan"), refused);
  plat_file_registry_lock();
  plat_file_registry_remove(this);
  plat_file_registry_unlock();
  // Reading works again once the entry is gone, so the refusal came from the registration and was
  // not remembered.
  EXPECT_EQ(read("good.plan"), "<plan>t1</plan>");
  services_.dba = false;
  EXPECT_EQ(read("good.plan"), refused);
  // Restored so that the last refusal can only come from the missing directory.
  services_.dba = true;
  services_.dir.clear();
  EXPECT_EQ(read("good.plan"), refused) << "no plan directory configured";
}

}  // namespace optimizer_driver_test
