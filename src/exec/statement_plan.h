// The statement root: every executable statement has one StatementPlan (kind 3, or a root
// kind derived from it) over its operator tree. The root is a PlanIterator and adds two
// interfaces:
//   - the cursor interface (PlanCursor), through which the statement context, the client
//     cursor code, the statement executors and the plan builders drive the statement: open,
//     rewind, close, relative and absolute moves, row status, refresh, positioned update,
//     delete and insert, result columns, sub-plans, estimates;
//   - an ExprContext, through which nodes made while the plan runs are registered and
//     recycled per row and names are resolved against the cursor's change targets.
// A root owns its input tree, its ExprBuilder, its result columns, its sub-plans (each a
// StatementPlan whose owner it is), their result caches and its change-target records.
//
// Cursor positions: 1 before the first row, k + 1 on the k-th row from the start, -1 after
// the last row, -(k + 1) on the k-th row from the end; open and rewind set the position to
// the direction, and a move past an end keeps counting from the end it started at (so n + 2
// is after the last of n rows counted from the start). The row number reported to clients
// is position - 1 for positive and position + 1 for negative positions.
//
// The root implements the statement context's StatementCursor; what a root needs of its
// statement context and of the row drivers comes through PlanStatementHooks, which
// exec/statement_hooks.h installs (current-row locks and changed rows; positioned changes
// answer "not available" until the row executors are built).
//
// Thread-safety: a plan is driven by the task of its statement's connection only.
#pragma once

#include <cstdint>

#include "exec/exec_registry.h"
#include "exec/plan_protocol.h"
#include "exec/statement_context.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_iterator.h"

struct TableInstance;
class StatementContext;
class StatementPlan;
class MemoryMonitor;

// A sub-plan's result cache (kind 68, built by the sub-query result cache; heap tag 257):
// answers for the current values of the sub-plan's correlation parameters.
class SubqueryCache : public PlanElement {
 public:
  int kind() const override { return PLAN_KIND_SUBQUERY_CACHE; }
  int is_kind(int k) const override { return k == PLAN_KIND_SUBQUERY_CACHE ? 1 : PlanElement::is_kind(k); }
  // Truth cache: 2 true, 3 false, 0 not cached.
  virtual int lookup_truth() = 0;
  virtual void store_truth(bool answer) = 0;
  // Value cache: true when cached, with the value assigned to `target`.
  virtual bool lookup_value(ExprNode* target) = 0;
  virtual void store_value(const ExprNode* value) = 0;
  // Forgets every answer (the outer statement closed).
  virtual void reset() = 0;
};

// Makes the truth cache of a sub-plan over its correlation parameters and first result
// column, or null. Installed by the sub-query result cache; without one no cache is made.
using SubqueryCacheMaker = SubqueryCache* (*)(StatementPlan* plan, NodeList* parameters,
                                              ExprNode* first_column);
void plan_set_result_cache_maker(SubqueryCacheMaker maker);

// The table search of a statement root: found (1) when a node of the walked subtree scans
// the sought table instance.
class TableSearch final : public PlanSearch {
 public:
  explicit TableSearch(const TableInstance* sought) : sought_(sought) {}
  intptr_t visit(PlanIterator* node) override;

 private:
  const TableInstance* sought_;
};

// One column of a change target.
struct TargetColumn {
  TargetColumn* next;
  const char* name;
  void* column;      // ColumnDef
  ExprNode* node;    // the column's node in the plan
  bool updatable;
};

// One table a positioned change may touch.
struct ChangeTarget {
  ChangeTarget* next;
  int32_t creator;              // the table creator's user id
  const char* table_name;
  const char* correlation_name;  // null when the statement gives none
  uint32_t flags;               // TARGET_* (exec_registry.h)
  TargetColumn* columns;
  TableInstance* instance;
};

// A result column of the plan (heap tag 44).
struct ResultColumn {
  ResultColumn* next;
  ExprNode* expression;
  ExprNode* converted;  // cached converted node, cleared after every row
  void* source_column;
};

// What a statement root needs of its statement context and of the row drivers. Each hook
// has the "not available" answer until its owner installs one (plan_set_statement_hooks).
class PlanStatementHooks {
 public:
  virtual ~PlanStatementHooks() = default;
  // Locks the current rows of the root's scanned tables when the statement asks for it
  // (root is the statement's cursor, cursor flags 0x200 without 0x2000). Called after a
  // fetch or refetch that found a row. Default: nothing.
  virtual void lock_current_rows(StatementPlan* plan);
  // The table reports its current row changed since it was read. Default: false.
  virtual bool row_changed(TableInstance* instance);
  // The row changes of a positioned update, delete and insert. Default: 291.
  virtual int update_row(StatementPlan* plan, ChangeTarget* target);
  virtual int delete_row(StatementPlan* plan, ChangeTarget* target);
  virtual int insert_rows(StatementPlan* plan, ChangeTarget* target, int32_t* rows);
  // The user id of an owner name (-1 when unknown). Default: -1.
  virtual int32_t user_id_by_name(const char* owner);
};
void plan_set_statement_hooks(PlanStatementHooks* hooks);
PlanStatementHooks* plan_statement_hooks();

// The cursor interface of a statement root.
class PlanCursor : public PlanOwner {
 public:
  virtual void destroy_plan() = 0;
  virtual PlanIterator* input() = 0;
  virtual ExprBuilder* expr_builder() = 0;
  virtual int32_t position() const = 0;
  virtual StatementContext* statement_context() const = 0;
  // Change targets.
  virtual void set_change_targets(ChangeTarget* targets) = 0;
  virtual ChangeTarget* change_targets() const = 0;
  // Positioned changes: true when the change was made.
  virtual bool update_current(bool report_count) = 0;
  virtual bool delete_current(const char* owner, const char* table, bool check) = 0;
  virtual int32_t insert_rows(bool check) = 0;
  // Moves.
  virtual int open_cursor() = 0;
  virtual int rewind_cursor() = 0;
  virtual int close_cursor() = 0;
  virtual int move_relative(int32_t n, int32_t* rows_not_moved) = 0;
  virtual int move_absolute(int32_t n, int32_t* rows_not_moved) = 0;
  virtual int refresh_current() = 0;
  virtual bool on_row() const = 0;
  virtual int row_status() = 0;
  virtual ResultColumn* result_columns() const = 0;
  // Construction and plan-tree operations.
  virtual void set_input(PlanIterator* input) = 0;
  virtual void set_owner_plan(StatementPlan* owner) = 0;
  virtual void set_next_sub_plan(StatementPlan* next) = 0;
  virtual StatementPlan* next_sub_plan() const = 0;
  virtual void set_row_estimate(int32_t rows) = 0;
  virtual int32_t row_estimate() const = 0;
  virtual void set_cost_figures(float first, float second) = 0;
  virtual void set_read_only(bool on) = 0;

 protected:
  ~PlanCursor() = default;
};

// A root is also the StatementCursor through which its statement context opens, rewinds,
// closes and destroys it (sctx_set_plan_root).
class StatementPlan : public PlanIterator, public PlanCursor, public StatementCursor, public ExprContext {
 public:
  // A generic root (kind 3, heap tag 212) near the node description's heap_near, or null
  // when memory ran out. The description's input is the StatementContext; its owner is null.
  static StatementPlan* create(const NodeSpec* shape);
  explicit StatementPlan(const NodeSpec* shape);

  // ---- PlanElement / PlanIterator ----
  void destroy(uint32_t flags) override;
  int kind() const override { return PLAN_KIND_STATEMENT; }
  int is_kind(int k) const override { return k == PLAN_KIND_STATEMENT ? 1 : PlanIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  uint32_t child_count() const override { return 1; }
  PlanIterator* child(uint32_t) const override { return input_; }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  // A sub-plan's value: its scalar evaluation for the current outer row.
  void value(ExprNode* node) override { evaluate_scalar(node); }
  int32_t counter() override { return position_; }

  // ---- PlanOwner / PlanCursor ----
  StatementPlan* plan_object() override { return this; }
  void* heap_owner() override { return this; }
  void destroy_plan() override { destroy(1); }
  PlanIterator* input() override { return input_; }
  ExprBuilder* expr_builder() override { return builder_; }
  int32_t position() const override { return position_; }
  StatementContext* statement_context() const override { return statement_; }
  void set_change_targets(ChangeTarget* targets) override { targets_ = targets; }
  ChangeTarget* change_targets() const override { return targets_; }
  bool update_current(bool report_count) override;
  bool delete_current(const char* owner, const char* table, bool check) override;
  int32_t insert_rows(bool check) override;
  int open_cursor() override;
  int rewind_cursor() override;
  int close_cursor() override;
  int move_relative(int32_t n, int32_t* rows_not_moved) override;
  int move_absolute(int32_t n, int32_t* rows_not_moved) override;
  int refresh_current() override;
  bool on_row() const override { return state() == IT_STATE_ON_ROW; }
  int row_status() override;
  ResultColumn* result_columns() const override { return columns_; }
  void set_input(PlanIterator* input) override { input_ = input; }
  void set_owner_plan(StatementPlan* owner) override { set_owning_plan(owner); }
  void set_next_sub_plan(StatementPlan* next) override { next_sub_plan_ = next; }
  StatementPlan* next_sub_plan() const override { return next_sub_plan_; }
  void set_row_estimate(int32_t rows) override { row_estimate_ = rows; }
  int32_t row_estimate() const override { return row_estimate_; }
  float first_cost() const { return cost_first_; }  // the first cost figure (statement cost)
  float second_cost() const { return cost_second_; }
  // Whether the planner handed the root its cost figures (a root built otherwise has none).
  bool has_cost_figures() const { return cost_figures_set_; }
  void set_cost_figures(float first, float second) override {
    cost_first_ = first;
    cost_second_ = second;
    cost_figures_set_ = true;
  }
  void set_read_only(bool on) override {
    flags_ = on ? (flags_ | SPLAN_FLAG_READ_ONLY) : (flags_ & ~SPLAN_FLAG_READ_ONLY);
  }

  // ---- StatementCursor ----
  int open() override { return open_cursor(); }
  void rewind() override { rewind_cursor(); }
  int close() override { return close_cursor(); }
  TableInstance* first_table_instance() override { return table_instances_; }
  // The statement's table instances, chained through their next link, as the plan builder
  // made them. The root names them only: whoever made an instance ends it (tinst_destroy).
  void set_table_instances(TableInstance* first) { table_instances_ = first; }

  // ---- ExprContext ----
  void* statement() override { return statement_; }
  void* node_heap() override { return this; }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode* node) override { register_node(node); }
  ExprNode* register_aggregate(ExprNode* node) override { return register_node(node); }
  ExprNode* error_result() override { return nullptr; }
  void* aux_object() override { return static_cast<PlanCursor*>(this); }
  void release_nodes() override { recycle_row_nodes(); }
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t) override {}
  ExprNode* finish_node(ExprNode* node) override { return register_node(node); }

  // Registers a node made for this plan. While the plan runs (state not idle) the node is
  // per-row (EXPR_PLAN_HELD) and recycled after the row; before, it lives with the plan.
  ExprNode* register_node(ExprNode* node);
  ExprNode* register_row_node(ExprNode* node) { return register_node(node); }
  // After a row: clears the converted node of every result column and frees the per-row
  // nodes (only when some were made).
  void recycle_row_nodes();
  uint32_t row_node_count() const { return row_nodes_.count; }
  // The column node of (correlation name, column name) among the change targets; null
  // when none (error 403 when two targets of the same table match).
  ExprNode* resolve_name(const char* correlation, const char* column);
  ChangeTarget* find_target_by_names(const char* correlation, const char* table);

  // ---- Result columns, sub-plans ----
  // Appends a result column (heap tag 44); false when memory ran out.
  bool add_result_column(ExprNode* expression, void* source_column);
  // Adds a correlation parameter (a node through which the sub-plan reads its outer row).
  bool add_correlation_parameter(ExprNode* parameter);
  // The correlation parameters, in the order they were added.
  const NodeList* correlation_parameters() const { return &correlation_; }
  // Installs the sub-plan list (linked through next_sub_plan): each gets this plan as owner
  // and its 1-based number.
  void set_sub_plans(StatementPlan* first);
  StatementPlan* first_sub_plan() const { return first_sub_plan_; }
  uint32_t sub_plan_number() const { return sub_plan_number_; }
  // Gives the correlation parameters the values of the outer row (one entry per parameter,
  // in the parameters' order) and makes it current.
  void bind_outer_row(ExprNode* const* outer_row);
  // Existence test for the outer row: true when the sub-plan yields a row.
  bool evaluate_exists(ExprNode* const* outer_row);
  // Scalar value for the current outer row (bind_outer_row first when correlated): the
  // first result column of the only row, assigned to `target`; NULL without a row; a
  // second row raises 374.
  void evaluate_scalar(ExprNode* target, ExprNode* const* outer_row = nullptr);
  // Makes the sub-plan's result cache when caching is on (g_subplan_result_cache) and the
  // plan is correlated and has result columns; the cache is reset when the outer plan
  // closes.
  void attach_result_cache();
  SubqueryCache* result_cache() const { return cache_; }

  // ---- Change targets ----
  // The change targets, made on first use for a plan that reads one table in place: a
  // chain of filters, guards, row locks, measures and row limits over one scan of the
  // plan's one table instance, whose table has its own stored rows. A plan that sorts,
  // groups, joins or reads a work table delivers no stored row to change: null with 368
  // raised. Read-only plans: 245.
  ChangeTarget* ensure_change_targets();
  // The target a positioned delete names (owner and table may be null: then the only
  // target); errors 368, 406, 410.
  ChangeTarget* find_target(const char* owner, const char* table);

  // Table instances of the change targets: of a record, of the first target, of the only
  // target (null when there are several or none).
  static TableInstance* target_instance_of(const ChangeTarget* target) {
    return target != nullptr ? target->instance : nullptr;
  }
  TableInstance* first_target_instance() const { return target_instance_of(targets_); }
  TableInstance* single_target_instance() const {
    return targets_ != nullptr && targets_->next == nullptr ? targets_->instance : nullptr;
  }
  // The instances the plan's scans read (sub-plans aside), null-terminated, collected once;
  // null when no scan reads a table (or memory ran out: asked again at the next call).
  TableInstance* const* scanned_tables() {
    if (!scanned_built_) build_scanned_tables();
    return scanned_;
  }
  // Whether a scan of the plan (sub-plans aside) reads the instance.
  bool scans_table(const TableInstance* instance);
  // The outermost plan along the owning plans, and its expression builder.
  StatementPlan* top_plan();
  ExprBuilder* top_expr_builder() { return top_plan()->builder_; }

  // The statement's memory monitor (kind 66), which the hash operators ask before they
  // take more memory.
  MemoryMonitor* memory_monitor() const { return monitor_; }

  uint32_t plan_flags() const { return flags_; }

  // An object the plan owns from its construction on (the statement's optimizer with its
  // translation scope): released after the tree and the sub-plans are gone.
  void set_owned_object(void* object, void (*release)(void*)) {
    owned_object_ = object;
    owned_release_ = release;
  }
  void* owned_object() const { return owned_object_; }
  // The owned object when it was handed over with that release routine, else null.
  void* owned_object(void (*release)(void*)) const { return owned_release_ == release ? owned_object_ : nullptr; }
  // The top planner's cost record (five words and two flag bits), for plan statistics.
  void set_cost_record(const uint32_t* words, uint8_t flags) {
    for (int i = 0; i < 5; ++i) cost_words_[i] = words[i];
    cost_flags_ = flags;
  }
  const uint32_t* cost_record_words() const { return cost_words_; }
  uint8_t cost_record_flags() const { return cost_flags_; }
  void set_plan_flags(uint32_t bits, bool on) { flags_ = on ? (flags_ | bits) : (flags_ & ~bits); }

 protected:
  ~StatementPlan() override;
  // The work-table cursors keep their own count of rows (kinds 9 and 10).
  void set_position(int32_t position) { position_ = position; }
  // Whether a cursor move may run: false when an error is pending or the plan failed (28).
  bool cursor_usable();

 private:  // error pending or failed plan (error 28) answer false
  void forget_deleted_rows();  // a move clears TARGET_ROW_DELETED
  void prepare_sub_plan_run(ExprNode* const* outer_row);
  void build_scanned_tables();
  void reset_sub_plan_caches();
  // Table locks of a root's statement: a shared lock with one hold on the table of every
  // instance of the plan and its sub-plans (one call per instance), taken when the root
  // opens and held back when it closes (the lock itself stays to the transaction's end, or
  // past it while a hold remains). An exclusive table lock of another connection keeps the
  // statement waiting (or refused, as the connection's blocking options say); share locks
  // and the writers' change locks do not conflict. A refusal is raised with the table's
  // name. tinst_destroy gives back a hold still held.
  static uint32_t hold_tables(StatementPlan* plan);
  static void release_table_holds(StatementPlan* plan);

  int32_t position_ = 1;
  StatementContext* statement_ = nullptr;
  PlanIterator* input_ = nullptr;
  ExprBuilder* builder_ = nullptr;
  ResultColumn* columns_ = nullptr;
  NodeList correlation_{};
  StatementPlan* first_sub_plan_ = nullptr;
  StatementPlan* next_sub_plan_ = nullptr;
  ChangeTarget* targets_ = nullptr;
  TableInstance* table_instances_ = nullptr;  // named, not owned
  NodeList owned_nodes_{};  // nodes registered before the plan ran
  NodeList row_nodes_{};    // per-row nodes, recycled after every row
  ExprNode* const* outer_row_ = nullptr;
  uint32_t flags_ = SPLAN_FLAG_DEFAULT;
  SubqueryCache* cache_ = nullptr;
  MemoryMonitor* monitor_ = nullptr;  // made with the plan, armed again at every open
  uint32_t sub_plan_number_ = 0;
  TableInstance** scanned_ = nullptr;  // null-terminated, built on first use
  bool scanned_built_ = false;
  int32_t row_estimate_ = -1;
  float cost_first_ = 0;
  float cost_second_ = 0;
  bool cost_figures_set_ = false;
  void* owned_object_ = nullptr;
  void (*owned_release_)(void*) = nullptr;
  uint32_t cost_words_[5] = {};
  uint8_t cost_flags_ = 0;
};
