// Fixtures of the client-cursor tests: a scrollable input of numbered rows, a statement
// context whose cursor is a root over it, and what a client saw of a fetch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "exec/cursor_fetch.h"
#include "exec/exec_registry.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "sqlrun/capture_channel.h"
#include "values/expr_node.h"
#include "values/type_codes.h"

namespace cursor_test {

using capture::Event;

// A scrollable input over rows 1..n whose output node holds the row number; rows in
// `deleted` report deleted through the instance's lock record; `long_value`, when set, is
// the value of a second, long binary column on every row.
class NumberedRows final : public PlanIterator {
 public:
  int32_t n = 0;
  int32_t k = 0;  // 0 before the first row, n + 1 after the last
  std::set<int32_t> deleted;
  TableInstance instance;
  ExprNode* value = nullptr;
  ExprNode* long_column = nullptr;

  static NumberedRows* make(int32_t rows) {
    void* block = plan_alloc(sizeof(NumberedRows), nullptr, HEAP_TAG_PLAN_TABLE_SCAN);
    auto* in = new (block) NumberedRows();
    in->n = rows;
    in->value = g_default_expr_builder.new_literal_int(0, TYPE_INT, 0);
    return in;
  }
  ~NumberedRows() override {
    expr_free(value);
    if (long_column != nullptr) {
      long_column->type.descriptor->release_value(long_column);
      expr_free(long_column);
    }
  }

  TableInstance* scanned_instance() override { return &instance; }
  int do_open(int d) override { return place(d == IT_FORWARD ? 0 : n + 1); }
  int do_rewind(int d) override { return place(d == IT_FORWARD ? 0 : n + 1); }
  int do_next(int d) override {
    const int32_t to = k + (d == IT_FORWARD ? 1 : -1);
    if (to < 1) return place(0), IT_NO_ROW;
    if (to > n) return place(n + 1), IT_NO_ROW;
    place(to);
    return IT_OK;
  }
  int do_refetch(int) override { return k >= 1 && k <= n ? IT_OK : IT_NO_ROW; }
  int do_close() override { return IT_OK; }

 private:
  int place(int32_t to) {
    k = to;
    value->value.i64 = 0;
    value->value.i32 = to;
    instance.row_lock.lock.flags = deleted.count(to) != 0 ? ROWLOCK_DELETED_MARK : 0;
    return IT_OK;
  }
};

// A context whose cursor is an opened root over `rows` numbered rows; column 0 bound as INT
// and an extra binding asking for the row number.
struct Cursor {
  StatementContext* context = nullptr;
  StatementPlan* plan = nullptr;
  NumberedRows* input = nullptr;

  explicit Cursor(int32_t rows, bool with_row_number = true) {
    err_clear();
    context = sctx_create(nullptr, 0);
    input = NumberedRows::make(rows);
    NodeSpec shape;
    shape.input = context;
    plan = StatementPlan::create(&shape);
    plan->set_input(input);
    plan->add_result_column(input->value, nullptr);
    sctx_set_plan_root(context, plan);
    sctx_set_entry(context, TYPE_INT, 0, 0, SCTX_RESULT_BINDINGS);
    if (with_row_number) sctx_set_entry(context, CUR_BIND_ROW_NUMBER, 4, 1, SCTX_RESULT_BINDINGS);
    EXPECT_EQ(plan->open_cursor(), 1);
  }
  ~Cursor() { sctx_destroy(context); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
};

// What the client sees of one fetch: (value, row number, status row) per row, and status
// rows without a row as value -1.
struct Seen {
  int64_t value;
  int64_t row_number;
  uint32_t status;
  bool operator==(const Seen& o) const { return value == o.value && row_number == o.row_number && status == o.status; }
};

inline std::vector<Seen> seen_of(const std::vector<Event>& events) {
  std::vector<Seen> out;
  Seen cur{-1, 0, 0};
  bool open = false;
  for (const Event& e : events) {
    if (e.kind == Event::COLUMN) {
      cur.value = e.number;
      open = true;
    } else if (e.kind == Event::EXTRA) {
      cur.row_number = e.number;
    } else if (e.kind == Event::STATUS) {
      cur.status = static_cast<uint32_t>(e.number);
      out.push_back(open ? cur : Seen{-1, 0, cur.status});
      cur = Seen{-1, 0, 0};
      open = false;
    }
  }
  return out;
}

inline std::string describe(const std::vector<Seen>& s) {
  std::string t;
  for (const Seen& x : s) {
    t += "(" + std::to_string(x.value) + "," + std::to_string(x.row_number) + "," + std::to_string(x.status) + ")";
  }
  return t;
}

}  // namespace cursor_test
