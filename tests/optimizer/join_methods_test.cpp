// Join methods: the registry of the thirteen codes against the rules stated per code, the
// candidates a member gets (single-member groups, suppressing switches, members without
// join predicates, nested blocks), and the method set's choose, reset, save, restore and
// collect over a member double that records what the set asks of it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "optimizer/cost_estimator.h"
#include "optimizer/estimate_constants.h"
#include "optimizer/join_methods.h"
#include "optimizer/optimizer.h"
#include "optimizer/row_estimator.h"
#include "optimizer/stats_estimates.h"
#include "runtime/heap_tags.h"

namespace join_methods_test {

class Slot final : public OptNode {};

// A member of a group whose predicate list has `predicates` entries; predicate i refers to
// the tables in `tables[i]` (positions of a table list of 4).
class MemberDouble final : public JoinMethodMember {
 public:
  MemberDouble(bool group, bool several, std::vector<std::set<uint32_t>> tables, std::set<uint32_t> join,
               std::set<uint32_t> all)
      : group_(group), several_(several), table_sets_(tables) {
    for (size_t i = 0; i < tables.size(); ++i) optlist_add(opt_new<Slot>(nullptr, HEAP_TAG_GENERIC), &predicates_, 8, nullptr);
    for (int i = 0; i < 4; ++i) optlist_add(opt_new<Slot>(nullptr, HEAP_TAG_GENERIC), &table_list_, 8, nullptr);
    if (predicates_ == nullptr) optlist_add(opt_new<Slot>(nullptr, HEAP_TAG_GENERIC), &predicates_, 8, nullptr);
    join_ = make(predicates_, join);
    all_ = make(predicates_, all);
    for (const std::set<uint32_t>& t : tables) refs_.push_back(make(table_list_, t));
    std::memset(&switches, 0, sizeof switches);
  }
  ~MemberDouble() {
    optbits_delete(join_);
    optbits_delete(all_);
    for (OptBitSet* s : refs_) optbits_delete(s);
    for (OptPtrList* l : {predicates_, table_list_}) {
      optlist_clear(l, true);
      optlist_delete(l);
    }
  }
  OptBitSet* tables(std::set<uint32_t> t) {
    refs_.push_back(make(table_list_, t));
    return refs_.back();
  }

  bool member_is_group() override { return group_; }
  const void* member_owner() override { return nullptr; }
  const OptimizerSwitches* member_switches() override { return &switches; }
  bool enclosing_has_several_members() override { return several_; }
  bool enclosing_combines_two_blocks() override { return two_blocks; }
  bool member_flag_bit2() override { return flag_bit2; }
  OptBitSet* member_join_predicates() override { return join_; }
  OptBitSet* member_predicates() override { return all_; }
  const OptBitSet* predicate_tables(uint32_t p) override { return p < refs_.size() ? refs_[p] : nullptr; }
  void mark_predicate(uint32_t p, bool applied) override { marks[p] = applied; }
  int apply_method(JoinMethod* m) override {
    applied.push_back(m->code);
    return 7;
  }
  void method_restored(JoinMethod* m, const OptBitSet*) override { restored.push_back(m->code); }
  bool join_cost_figures(JoinMethod*, StatsJoinCostInput* in, Database** db) override {
    *db = nullptr;
    in->inner_rows = 100.0;
    in->outer_rows = 0.0;
    in->result_rows = 10.0;
    in->outer_cost.cpu_time = 5.0f;
    return true;
  }
  void set_outer_is_build(bool b) override { outer_build = b; }
  double join_result_rows(JoinMethod* m) override { return 10.0 * m->code; }

  OptimizerSwitches switches;
  bool two_blocks = false;
  bool flag_bit2 = false;
  std::map<uint32_t, bool> marks;
  std::vector<int> applied;
  std::vector<int> restored;
  bool outer_build = true;

 private:
  static OptBitSet* make(OptPtrList* universe, const std::set<uint32_t>& members) {
    if (members.empty()) return nullptr;
    OptBitSet* s = optbits_new(nullptr, universe);
    for (uint32_t m : members) optbits_add(s, m);
    return s;
  }
  bool group_;
  bool several_;
  std::vector<std::set<uint32_t>> table_sets_;
  OptPtrList* predicates_ = nullptr;
  OptPtrList* table_list_ = nullptr;
  OptBitSet* join_ = nullptr;
  OptBitSet* all_ = nullptr;
  std::vector<OptBitSet*> refs_;
};

std::vector<int> codes_of(const JoinMethodSet* set) {
  std::vector<int> out;
  for (uint32_t i = 0; i < set->candidate_count(); ++i) out.push_back(set->candidate(i)->code);
  return out;
}

TEST(JoinMethodsTest, RegistryStatesClassSwitchAndSidePerCode) {
  struct Row {
    int code;
    int method_class;
    int switch_number;
    bool group;
    bool ordered;
  } rows[] = {{1, 0, 19, false, false}, {2, 1, 37, false, false}, {3, 2, 22, false, true}, {4, 2, 16, false, false},
              {5, 0, 23, false, false}, {6, 0, 20, true, false},  {7, 1, 38, true, false},  {8, 2, 34, true, true},
              {9, 2, 17, true, false},  {10, 0, 21, true, false}, {11, 2, 35, true, true}};
  std::set<std::string> names;
  for (const Row& r : rows) {
    const JoinMethodInfo* info = join_method_info(r.code);
    ASSERT_NE(info, nullptr) << r.code;
    EXPECT_EQ(info->code, r.code);
    EXPECT_EQ(join_method_class(r.code), r.method_class) << r.code;
    EXPECT_EQ(info->switch_number, r.switch_number) << r.code;
    EXPECT_EQ(info->for_group, r.group) << r.code;
    EXPECT_EQ(info->ordered, r.ordered) << r.code;
    EXPECT_EQ(info->carries == JoinMethodCarries::join_predicates, r.method_class != 0) << r.code;
    names.insert(info->name);
    OptimizerSwitches sw{};
    EXPECT_FALSE(join_method_suppressed(&sw, r.code));
    sw.on[r.switch_number] = 1;
    EXPECT_TRUE(join_method_suppressed(&sw, r.code)) << r.code;
  }
  EXPECT_EQ(join_method_class(JOIN_METHOD_NONE), -1);
  EXPECT_EQ(join_method_class(JOIN_METHOD_UNSET), -1);
  EXPECT_EQ(join_method_info(0), nullptr);
  EXPECT_EQ(join_method_info(14), nullptr);
  names.insert(join_method_info(12)->name);
  names.insert(join_method_info(13)->name);
  EXPECT_EQ(names.size(), 13u);  // the legend names every code apart
  EXPECT_EQ(join_method_info(1)->sees, JoinMethodSees::placed);
  EXPECT_EQ(join_method_info(5)->sees, JoinMethodSees::placed);
  EXPECT_EQ(join_method_info(4)->sees, JoinMethodSees::outer_member);
  EXPECT_EQ(join_method_info(7)->sees, JoinMethodSees::link);
  EXPECT_EQ(join_method_info(9)->sees, JoinMethodSees::nothing);
  // The trace: opening, name, closing; nothing between them for an unknown code.
  std::string trace;
  auto write = [](void* sink, const char* text) { *static_cast<std::string*>(sink) += text; };
  opt_trace_method_name(write, &trace, 4);
  EXPECT_EQ(trace, std::string(JOIN_METHOD_TRACE_OPEN) + "hash join" + JOIN_METHOD_TRACE_CLOSE);
  trace.clear();
  opt_trace_method_name(write, &trace, 40);
  EXPECT_EQ(trace, std::string(JOIN_METHOD_TRACE_OPEN) + JOIN_METHOD_TRACE_CLOSE);
}

TEST(JoinMethodsTest, CandidatesFollowTheMemberAndTheSwitches) {
  // Predicate 0 joins tables {0, 1}; predicate 1 is local to table 1.
  const std::vector<std::set<uint32_t>> refs = {{0, 1}, {1}};
  struct Case {
    const char* name;
    bool group, several, two_blocks, flag_bit2;
    std::set<uint32_t> join;
    int switch_on;
    std::vector<int> expected;
  } cases[] = {
      {"table", false, true, false, false, {0}, -1, {4, 2, 3, 1}},
      {"table with flag bit 2", false, true, false, true, {0}, -1, {4, 2, 3, 5, 1}},
      {"only member of its group", false, false, false, true, {0}, -1, {}},
      {"switch 16 suppresses code 4", false, true, false, false, {0}, 16, {2, 3, 1}},
      {"no join predicate: class 0 only", false, true, false, true, {}, -1, {5, 1}},
      {"group", true, true, false, false, {0}, -1, {9, 7, 8, 6}},
      {"group of two nested blocks", true, true, true, false, {0}, -1, {11, 10}},
      {"group without join predicates", true, true, false, false, {}, -1, {6}},
      {"single-member group", true, false, false, false, {0}, -1, {}},
  };
  for (const Case& c : cases) {
    MemberDouble m(c.group, c.several, refs, c.join, {0, 1});
    m.two_blocks = c.two_blocks;
    m.flag_bit2 = c.flag_bit2;
    if (c.switch_on >= 0) m.switches.on[c.switch_on] = 1;
    JoinMethodSet* set = join_method_set_create(&m);
    ASSERT_NE(set, nullptr) << c.name;
    EXPECT_EQ(codes_of(set), c.expected) << c.name;
    EXPECT_EQ(set->current.code, JOIN_METHOD_UNSET) << c.name;
    EXPECT_EQ(set->current.flags & JOIN_RECORD_RESET, JOIN_RECORD_RESET) << c.name;
    for (uint32_t i = 0; i < set->candidate_count(); ++i) {
      JoinMethod* jm = set->candidate(i);
      EXPECT_EQ(jm->kind(), jm->ordered() ? JOIN_METHOD_KIND_ORDERED : JOIN_METHOD_KIND_PLAIN);
      ASSERT_NE(jm->rows, nullptr);
      ASSERT_NE(jm->cost, nullptr);
      // Class-0 methods carry all of the member's predicates, the others its join ones.
      EXPECT_EQ(optbits_count(jm->predicates), join_method_class(jm->code) == 0 ? 2u : 1u) << c.name << jm->code;
    }
    // A member placed with no method: code 12, nothing marked.
    EXPECT_EQ(set->choose(nullptr), 1);
    EXPECT_EQ(set->current.code, JOIN_METHOD_NONE);
    opt_destroy(set);
  }
}

TEST(JoinMethodsTest, ChooseResetSaveRestoreAndCollect) {
  // Predicate 0 joins {0, 1}, predicate 1 joins {1, 2}, predicate 2 is local to {1}.
  MemberDouble m(false, true, {{0, 1}, {1, 2}, {1}}, {0, 1}, {0, 1, 2});
  JoinMethodSet* set = join_method_set_create(&m);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(codes_of(set), (std::vector<int>{4, 2, 3, 1}));
  JoinMethod* hash = set->candidate(0);
  JoinMethod* keyed = set->candidate(1);
  JoinMethod* loops = set->candidate(3);

  // Collect: class 1 offers code 2 only when one of its join predicates refers to the
  // evaluable tables alone.
  JoinMethod* out[4];
  OptBitSet* just0 = m.tables({0});
  OptBitSet* first_two = m.tables({0, 1});
  OptBitSet* all = m.tables({0, 1, 2, 3});
  EXPECT_EQ(set->collect(out, 4, just0, 1), 0u);
  ASSERT_EQ(set->collect(out, 4, first_two, 1), 1u);
  EXPECT_EQ(out[0], keyed);
  EXPECT_EQ(set->collect(out, 4, first_two, 2), 2u);
  EXPECT_EQ(set->collect(out, 1, all, 2), 1u);  // bounded by the room given
  EXPECT_EQ(set->collect(out, 4, just0, 0), 1u);  // class 0 needs no evaluable predicate
  EXPECT_TRUE(set->has_class(0));
  EXPECT_TRUE(set->has_class(1));

  // Choose a method: its code, the apply result, its predicates in the record.
  EXPECT_EQ(set->choose(hash), 7);
  EXPECT_EQ(set->current.code, 4);
  EXPECT_EQ(optbits_count(set->current.predicates), 2u);
  set->save(0);
  EXPECT_EQ(set->choose(loops), 7);
  set->save(1);
  // Reset unmarks what the current record held.
  m.marks.clear();
  EXPECT_EQ(set->reset(), loops);
  EXPECT_EQ(set->current.code, JOIN_METHOD_UNSET);
  EXPECT_EQ(m.marks.size(), 3u);
  for (const auto& [p, on] : m.marks) EXPECT_FALSE(on) << p;
  // Restore slot 0: the hash join back, its predicates marked, its estimators recomputed.
  m.marks.clear();
  set->restore(0);
  EXPECT_EQ(set->current.code, 4);
  EXPECT_EQ(set->current.method, hash);
  EXPECT_EQ(m.marks, (std::map<uint32_t, bool>{{0, true}, {1, true}}));
  EXPECT_EQ(m.restored, std::vector<int>{4});
  // A slot saved with code 12 restores no method and marks nothing.
  set->choose(nullptr);
  set->save(1);
  m.marks.clear();
  m.restored.clear();
  set->restore(1);
  EXPECT_EQ(set->current.code, JOIN_METHOD_NONE);
  EXPECT_EQ(set->current.method, nullptr);
  EXPECT_TRUE(m.marks.empty());
  EXPECT_TRUE(m.restored.empty());

  // The methods' estimators: rows from the member, cost from the join cost.
  hash->rows->compute();
  EXPECT_EQ(hash->rows->rows, 40.0);
  EXPECT_EQ(hash->rows->answer(), 40.0);
  EXPECT_EQ(hash->rows->value, 100);
  loops->cost->compute();
  // A nested loop after no outer rows: the outer figures plus E x G.
  EXPECT_FLOAT_EQ(loops->cost->cost.cpu_time, 5.0f + 10.0f * static_cast<float>(STATS_ROW_CPU_FACTOR));
  m.outer_build = false;
  hash->cost->compute();
  EXPECT_TRUE(m.outer_build);  // 0 outer rows <= 100: the outer input is built on
  opt_destroy(set);
}

}  // namespace join_methods_test
