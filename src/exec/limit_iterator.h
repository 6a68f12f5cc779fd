// Row limits and constant rows.
//
// LimitIterator (kind 41) passes at most n rows of its input in either fetch direction, so
// that a scrolling cursor over a limited query sees exactly the first n rows: opened
// backward it reads the input forward to its n-th row and then walks back from there. Its
// position p is 0 before the first row, k on the input's k-th row (1 <= k <= n) and n + 1
// after the limited range.
//
// ConstRowsIterator (kind 47) returns the rows of a ConstRowSet (a VALUES list, or an IN
// list turned into a table) forward or backward; node flag CONST_ROWS_REVERSE reads the set
// from its last row. Its position is a row index: -1 before the first row, the row count
// after the last. A node without a set returns one row of no columns: the row a query
// without FROM computes its select list on.
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

class ConstRowSet;

// Node flag of a constant-row node: the set is read from its last row.
inline constexpr uint32_t CONST_ROWS_REVERSE = 0x40;

class LimitIterator final : public UnaryIterator {
 public:
  // shape: owner, input (the node limited), words[0] the limit (signed 32-bit).
  explicit LimitIterator(const NodeSpec* shape);
  int kind() const override { return PLAN_KIND_LIMIT; }
  int is_kind(int k) const override { return k == PLAN_KIND_LIMIT ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;

  int do_open(int direction) override;    // lim_open
  int do_rewind(int direction) override;  // lim_open, rewinding the input
  int do_next(int direction) override;    // lim_fetch
  int do_refetch(int direction) override;
  int do_close() override;                // lim_close

  int32_t limit() const { return limit_; }
  int32_t position() const { return position_; }

 private:
  friend int lim_open(LimitIterator* node, int direction, bool rewind);
  friend int lim_fetch(LimitIterator* node, int direction);
  friend int lim_close(LimitIterator* node);
  int32_t limit_ = 0;
  int32_t position_ = 0;
};

class ConstRowsIterator final : public PlanIterator {
 public:
  // shape: owner, parameter the ConstRowSet (null for the one empty row), words[0]
  // non-zero for the reverse order, words[1] non-zero when the node owns the set (it is
  // destroyed with the node; otherwise the set is only named).
  explicit ConstRowsIterator(const NodeSpec* shape);
  ~ConstRowsIterator() override;
  int kind() const override { return PLAN_KIND_CONST_ROWS; }
  int is_kind(int k) const override { return k == PLAN_KIND_CONST_ROWS ? 1 : PlanIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  void* source() override { return rows_; }

  int do_open(int direction) override;  // crs_open
  int do_rewind(int direction) override { return do_open(direction); }
  int do_next(int direction) override;  // crs_fetch
  int do_refetch(int) override { return IT_ROW_AGAIN; }
  int do_close() override { return IT_OK; }

  int32_t position() const { return position_; }
  ConstRowSet* rows() const { return rows_; }

 private:
  bool moving_forward(int direction) const;
  int32_t row_total() const;
  int32_t position_ = -1;
  ConstRowSet* rows_ = nullptr;
  bool owns_rows_ = false;
};

// Builders: the node near the shape's owner, or null (417 raised) when memory ran out.
LimitIterator* it_new_limit(const NodeSpec* shape);
ConstRowsIterator* it_new_const_rows(const NodeSpec* shape);

int lim_open(LimitIterator* node, int direction, bool rewind);
int lim_fetch(LimitIterator* node, int direction);
int lim_close(LimitIterator* node);
