// The optimizer switches (built-in option 89) a SQL-text test sets, installed over the
// optimizer services for its lifetime: switch i is the i-th digit from the end, and a switch
// that is on suppresses the method it guards. Every other answer is the installed services'.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "optimizer/optimizer.h"

namespace sqlrun {

class OptimizerSwitches final : public OptimizerServices {
 public:
  OptimizerSwitches() : previous_(opt_services()) { opt_set_services(this); }
  ~OptimizerSwitches() override { opt_set_services(previous_); }
  OptimizerSwitches(const OptimizerSwitches&) = delete;
  OptimizerSwitches& operator=(const OptimizerSwitches&) = delete;
  // Switches the listed ones on, the others off.
  void set(const std::vector<int>& on) {
    text_.assign(OPT_SWITCH_COUNT, '0');
    for (int i : on) text_[text_.size() - 1 - size_t(i)] = '1';
  }
  Planner* create_planner(QueryOptimizer* o, ParseNode* top) override { return previous_->create_planner(o, top); }
  int build_plan(QueryOptimizer* o) override { return previous_->build_plan(o); }
  uint32_t cache_pool_pages() override { return previous_->cache_pool_pages(); }
  uint32_t cache_usable_pages() override { return previous_->cache_usable_pages(); }
  bool switches_text(QueryOptimizer*, char* buffer, size_t size) override {
    if (text_.empty() || size <= text_.size()) return false;
    std::copy(text_.begin(), text_.end(), buffer);
    buffer[text_.size()] = '\0';
    return true;
  }
  uint32_t option_value(QueryOptimizer* o, int index) override { return previous_->option_value(o, index); }
  bool user_is_dba(QueryOptimizer* o) override { return previous_->user_is_dba(o); }
  const char* plan_directory() override { return previous_->plan_directory(); }

 private:
  OptimizerServices* previous_;
  std::string text_;
};

}  // namespace sqlrun
