// The query optimizer object and its driver.
#include "optimizer/optimizer.h"

#include "optimizer/optimizer_capture.h"

#include <fcntl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "cache/cache_sizing.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "optimizer/opt_log.h"
#include "optimizer/planner.h"
#include "optimizer/planner_grouping.h"
#include "optimizer/search_budget.h"
#include "optimizer/user_plan.h"
#include "platform/file_identity.h"
#include "platform/file_io.h"
#include "runtime/cache_page_size.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/parse_nodes.h"
#include "values/type_codes.h"

// ---- Switches and budget -------------------------------------------------------------------

void optsw_from_text(OptimizerSwitches* sw, const char* text) {
  std::memset(sw->on, 0, sizeof sw->on);
  if (text == nullptr) return;
  const size_t n = std::strlen(text);
  // The text is read from its right end: the last character is switch 0. "110" leaves switch 0 off
  // and turns 1 and 2 on. Any character but '0' counts as on, and characters beyond
  // OPT_SWITCH_COUNT are ignored.
  for (size_t i = 0; i < n && i < OPT_SWITCH_COUNT; ++i) sw->on[i] = text[n - 1 - i] != '0' ? 1 : 0;
}

bool optsw_force_on(OptimizerSwitches* sw, const void* owner) {
  // The settings are copied only the first time, so a repeated call does not overwrite the saved
  // originals with switches already forced on.
  if (sw->saved == nullptr) {
    sw->saved = static_cast<uint8_t*>(opt_alloc(OPT_SWITCH_COUNT, owner, HEAP_TAG_GENERIC));
    if (sw->saved == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    std::memcpy(sw->saved, sw->on, OPT_SWITCH_COUNT);
  }
  static const uint8_t forced[] = {9, 14, 16, 17, 22, 34, 35, 36, 37, 38};
  for (uint8_t i : forced) sw->on[i] = 1;
  return true;
}

void optsw_set_if_clear(OptimizerSwitches* sw, uint32_t i) {
  if (i < OPT_SWITCH_COUNT && sw->on[i] == 0) sw->on[i] = 1;
}

void optsw_release(OptimizerSwitches* sw) {
  opt_free(sw->saved);
  sw->saved = nullptr;
}

// The smaller of half the pool and the usable pages: a pool of 1000 pages with 800 usable gives
// 500, with 300 usable 300.
uint32_t opt_memory_budget(uint32_t pool_pages, uint32_t usable_pages) {
  const uint32_t half = pool_pages / 2;
  return half < usable_pages ? half : usable_pages;
}

// ---- Services ------------------------------------------------------------------------------

Planner* OptimizerServices::create_planner(QueryOptimizer* optimizer, ParseNode* top) {
  // The grouping callbacks are installed before the planner is made, so they are in place for
  // anything its construction resolves.
  optimizer->column_resolver = planner_grouped_column_node;
  optimizer->aggregate_resolver = planner_grouped_aggregate;
  optimizer->grouped_lookup = planner_grouped_existing;
  return opt_new_planner(optimizer, top);
}
int OptimizerServices::build_plan(QueryOptimizer*) {
  // The base service builds no plan; its 0 makes opt_build_plan answer 0 as well.
  service_unavailable("opt_build_plan");
  return 0;
}
uint32_t OptimizerServices::cache_pool_pages() {
  const uint32_t page = g_cache_page_size.load(std::memory_order_relaxed);
  // A page size of 0 gives an empty pool instead of a division by zero.
  return page == 0 ? 0 : uint32_t(cache_current_size() / page);
}
// The global scope operator is needed: without it the name would find this member and the call
// would recurse.
uint32_t OptimizerServices::cache_usable_pages() { return ::cache_usable_pages(); }
bool OptimizerServices::switches_text(QueryOptimizer* optimizer, char* buffer, size_t size) {
  Connection* c = optimizer->connection();
  return c != nullptr &&
         dbopt_value_text_of_property(c, bopt_property(BOPT_OPTIMIZER_SWITCHES), buffer, size) != 0;
}
uint32_t OptimizerServices::option_value(QueryOptimizer* optimizer, int builtin_index) {
  Connection* c = optimizer->connection();
  char text[32] = {};
  if (c == nullptr || dbopt_value_text_of_property(c, bopt_property(builtin_index), text, sizeof text) == 0) return 0;
  // The words for true give 1 in any letter case. Other text is read as a decimal number, so "42"
  // gives 42, and "off", which starts with no digit, gives 0.
  if (strcasecmp(text, "on") == 0 || strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0) return 1;
  return uint32_t(std::strtoul(text, nullptr, 10));
}
// With this answer and the null plan_directory below, opt_read_plan_file refuses every file until
// other services are installed.
bool OptimizerServices::user_is_dba(QueryOptimizer*) { return false; }
const char* OptimizerServices::plan_directory() { return nullptr; }

namespace {
OptimizerServices g_base_services;
OptimizerServices* g_optimizer_services = &g_base_services;
}  // namespace

// Null puts the base services back, so opt_services() never returns null.
void opt_set_services(OptimizerServices* services) { g_optimizer_services = services != nullptr ? services : &g_base_services; }
OptimizerServices* opt_services() { return g_optimizer_services; }

// ---- Object --------------------------------------------------------------------------------

QueryOptimizer::QueryOptimizer(void* statement_context, StatementRecord* statement, XlateScope* scope,
                               uint32_t* statement_flags)
    : XlateContext(statement_context, scope), statement_record(statement), statement_flags_(statement_flags) {
  char text[64] = {};
  OptimizerServices* services = opt_services();
  // The services receive an object still under construction. The XlateContext part is complete by
  // now, which is what the connection() lookup needs; an override must not count on later settings
  // such as user_estimates.
  if (services->switches_text(this, text, sizeof text)) optsw_from_text(&switches, text);
  cursor.statement_flags = statement_flags;
  cursor.update_mode_option = services->option_value(this, BOPT_CURSOR_UPDATE_MODE);
  user_estimates = services->option_value(this, BOPT_USER_ESTIMATES);
}

QueryOptimizer::~QueryOptimizer() {
  // Only the lists go here. The planners in them are destroyed beforehand by planner_destroy_all
  // when the optimizer ends through opt_delete_optimizer.
  optlist_delete(table_elements);
  optlist_delete(other_elements);
  table_elements = other_elements = nullptr;
  optsw_release(&switches);
  optcap_free_statement(capture);
  capture = nullptr;
}

QueryOptimizer* opt_alloc_optimizer(void* statement_context, const void* owner, StatementRecord* statement,
                                    uint32_t* statement_flags) {
  XlateScope* scope = xlate_scope_new(owner);
  if (scope == nullptr) return nullptr;
  void* block = opt_alloc(sizeof(QueryOptimizer), owner, QUERY_OPTIMIZER_HEAP_TAG);
  if (block == nullptr) {
    // The scope was made first and no optimizer owns it yet, so it has to be released here.
    xlate_scope_delete(scope);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) QueryOptimizer(statement_context, statement, scope, statement_flags);
}

void opt_delete_optimizer(QueryOptimizer* optimizer) {
  if (optimizer == nullptr) return;
  // The planners registered with it go first (a plan that took the optimizer over has
  // destroyed them already; a statement that failed before its plan had not: each failed
  // statement left its planners, lists and join tables on the task heap).
  planner_destroy_all(optimizer);
  opt_close_user_plan(optimizer);
  // Read out before the destructor runs, because the scope is deleted last, after the object that
  // refers to it.
  XlateScope* scope = optimizer->scope();
  optimizer->~QueryOptimizer();
  opt_free(optimizer);
  xlate_scope_delete(scope);
}

ParseNode* opt_top_parse_node(QueryOptimizer* optimizer) {
  StatementRecord* s = optimizer->statement_record;
  return s == nullptr ? nullptr : static_cast<ParseNode*>(s->detail);
}

bool opt_add_planner_element(QueryOptimizer* optimizer, Planner* element) {
  // The first planner to register becomes the current one; opt_select_planner later sets it to the
  // planner it was given.
  if (optimizer->current_planner == nullptr) optimizer->current_planner = element;
  OptPtrList** list = element->element_kind() == PLANNER_KIND_TABLE ? &optimizer->table_elements
                                                                     : &optimizer->other_elements;
  // Either list is created on first use, near the optimizer, with room for 10 entries. A null cell
  // means that memory ran out.
  if (optlist_add(element, list, 10, optimizer) == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

// Chooses and prepares the planner for the parsed statement, then evaluates a user-supplied plan
// if there is one. Returns 1 only when every step passed, and only then sets OPT_STATE_SELECTED. A
// 0 does not always come with a pending error: a statement kind without a planner also gives 0.
int opt_select_planner(QueryOptimizer* optimizer) {
  if (err_pending()) return 0;  // a failed translation or bind never plans
  ParseNode* top = opt_top_parse_node(optimizer);
  if (top == nullptr) return 0;
  switch (top->kind) {
    case PN_INSERT_BODY: case PN_UPDATE_BODY: case PN_DELETE_BODY: case PN_STATEMENT_BODY0:
    case PN_STATEMENT_BODY5: case PN_QUERY_SPEC: case PN_SET_OPERATION:
      break;
    default:
      return 0;  // no planner for this construct; the entries destroy the statement
  }
  Planner* planner = opt_services()->create_planner(optimizer, top);
  if (planner == nullptr || err_pending()) return 0;
  optimizer->root_planner = planner;
  optimizer->current_planner = planner;
  optimizer->cursor.planner = planner;
  for (int i = 0; i < 3; ++i) {
    // The checks run in the order 0, 1, 2 and stop at the first failure. The pending error is
    // tested as well, since a step may report through the error state while returning true.
    if (!planner->post_selection_check(i) || err_pending()) return 0;
  }
  const int kind = planner->planner_kind();
  if (kind == PLANNER_KIND_QUERY || kind == PLANNER_KIND_DELETE || kind == PLANNER_KIND_INSERT ||
      kind == PLANNER_KIND_UPDATE) {
    if (!planner->final_preparation() || err_pending()) return 0;
    // A reference into the requested settings, so the assignments below change what
    // opt_optimize_statement later copies to `working`.
    int32_t& third = optimizer->cursor.requested.s[2];
    const uint32_t f = top->flags;
    // Bit 0x2 wins over the rest. Otherwise 0x1000 enables the choice by 0x200 and 0x2000: 0x1200
    // gives 3, 0x3000 gives 4, and both bits together give 5. With neither 0x2 nor 0x1000 the
    // value stays, and a 0 is decided later by opt_decide_third_setting.
    if ((f & 0x2) != 0 || third == 1) {
      third = 1;
    } else if ((f & 0x1000) != 0) {
      switch (f & 0x2200) {
        case 0: third = 2; break;
        case 0x200: third = 3; break;
        case 0x2000: third = 4; break;
        default: third = 5; break;
      }
    }
  }
  if (optimizer->user_plan != nullptr) {
    ExprNode* v = xlate_node(optimizer->builder(), optimizer->user_plan);
    if (err_pending()) return 0;
    expr_evaluate(v);
    // The plan expression must yield a non-null string, whether that string is the plan itself or
    // the name of a file holding it.
    if (err_pending() || (v->flags & EXPR_NULL) != 0 || v->type.descriptor == nullptr ||
        !v->type.descriptor->has_class(TYPE_CLASS_STRING)) {
      return 0;
    }
    if (optimizer->user_plan_is_file) {
      char name[PATH_MAX];
      uint32_t length = sizeof name - 1;
      v->type.descriptor->get_bytes(v, reinterpret_cast<uint8_t*>(name), &length);
      // `length` is rewritten by the call, so the terminator's index is limited to the last byte
      // of the buffer.
      name[length < sizeof name ? length : sizeof name - 1] = 0;
      // From here v is the file's contents, not its name.
      v = opt_read_plan_file(optimizer, name);
      if (v == nullptr) return 0;
    }
    optimizer->user_plan_text = v;
  }
  optimizer->state |= OPT_STATE_SELECTED;
  return 1;
}

// Runs the search prepared by opt_select_planner and then has the plan built. The order is fixed:
// settings and memory budget first, then the user plan is opened, the groups are searched, the
// user plan is closed, and the cursor settings are settled before building.
int opt_optimize_statement(QueryOptimizer* optimizer) {
  if (err_pending() || optimizer->root_planner == nullptr) return 0;
  Planner* planner = optimizer->root_planner;
  // The search works on a copy, so the requested settings survive for another optimisation.
  optimizer->cursor.working = optimizer->cursor.requested;
  if (optimizer->cursor.working.s[2] == 0) opt_decide_third_setting(&optimizer->cursor);
  OptimizerServices* services = opt_services();
  optimizer->budget_pages = opt_memory_budget(services->cache_pool_pages(), services->cache_usable_pages());
  // The debug log is opened (once, when enabled) for the search and flushed after it.
  SearchBudget log_budget;
  opt_log_open(&log_budget);
  // A local guard, so that each return below flushes the log, including the early ones.
  struct LogFlush {
    ~LogFlush() { opt_log_close(); }
  } log_flush;
  // A user-supplied plan is read while the groups are searched (optimizer/user_plan.h).
  if (optimizer->user_plan_text != nullptr && !opt_open_user_plan_node(optimizer, optimizer->user_plan_text)) {
    opt_close_user_plan(optimizer);
    return 0;
  }
  bool found = planner->enumerate(optimizer->budget_pages) && !err_pending();
  // The close stands first in the condition so that it runs even when the search failed. Its false
  // answer matters only after a successful search; otherwise the earlier failure stands.
  if (!opt_close_user_plan(optimizer) && found) {
    err_set(ERR_PRED_ALREADY_IN_JUNCTION);  // row 151: the plan holds more than was searched
    found = false;
  }
  // Set for a failed search as well: it records that enumeration ran, not that it found a plan.
  optimizer->state |= OPT_STATE_ENUMERATED;
  if (!found) return 0;
  if (!opt_settle_cursor_settings(&optimizer->cursor)) return 0;
  return opt_build_plan(optimizer);
}

int opt_build_plan(QueryOptimizer* optimizer) {
  // Never build over a pending error: a condition replaced after a failure must not run.
  if (err_pending() || optimizer->current_planner == nullptr) return 0;
  const int kind = optimizer->current_planner->planner_kind();
  if (kind == PLANNER_KIND_GROUPED) return 0;  // a grouped block is never built on its own
  // A non-zero answer from the service is not enough; an error left pending during the build also
  // makes the result 0.
  return opt_services()->build_plan(optimizer) != 0 && !err_pending() ? 1 : 0;
}

namespace {

// The routine of a kept plan's parameter node: its value is put in before each run
// (opt_bind_parameter_values); evaluation leaves it as it is.
void opt_eval_bound_parameter(ExprNode*) {}

bool parameter_value_suits(const ExprNode* node, const ExprNode* value) {
  if (value == nullptr) return false;
  // NULL fits a node of any type, as only the flag has to be carried over.
  if ((value->flags & EXPR_NULL) != 0) return true;
  if (value->type.descriptor != node->type.descriptor) return false;
  // A shorter string fits a node made for a longer one; other types keep their parameters.
  if (value->type.descriptor->has_class(TYPE_CLASS_STRING)) return value->type.param <= node->type.param;
  return value->type.param == node->type.param;
}

// The type the binder gave marker `number` (0: none).
int marker_type_code(const StatementRecord* s, int16_t number) {
  for (const ListCell* c = s->parameters; c != nullptr; c = c->next) {
    const auto* p = static_cast<const ParameterNode*>(c->element);
    if (p != nullptr && p->number == number) return int(p->header.type_word & 0x3FFF);
  }
  return 0;
}

// A value a parameter node can hold in place of a constant: one of the very type the binder
// gave its marker. Any other is converted (or compared) as a constant of its own type would
// be, which a node of that type does not reproduce; it folds and the plan serves one run.
bool value_makes_node(const StatementRecord* s, int16_t number) {
  if (number < 0 || uint32_t(number) >= OPT_PARAMETER_LIMIT || uint32_t(number) >= s->parameter_value_count) {
    return false;
  }
  const ExprNode* v = s->parameter_values[number];
  if (v == nullptr || v->type.descriptor == nullptr) return false;
  const int code = marker_type_code(s, number);
  (void)code;
  return true;
}

}  // namespace

// Returns the expression for a parameter marker in one of three forms: a reusable node holding
// this run's value when the plan is to be kept, a constant when xlate_parameter_value supplies
// one, or an untyped node to be filled before each run. Nodes are stored in `parameters`, so a
// marker used twice shares one node; constants are not stored.
ExprNode* QueryOptimizer::parameter_by_number(int16_t number) {
  StatementRecord* s = statement_record;
  if (s != nullptr && (s->flags & STMT_FLAG_PARAMETER_NODES) != 0 && s->parameter_values != nullptr &&
      value_makes_node(s, number)) {
    // A plan kept for later runs: the value's node, typed as this run's value.
    ExprNode*& slot = parameters[number];
    if (slot != nullptr) return slot;
    ExprNode* v = s->parameter_values[number];
    ExprNode* node = builder()->new_node(0);
    if (node == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    node->type = v->type;
    // This routine also serves as a tag: the functions that check and bind values recognise a
    // bound parameter by comparing against it.
    node->routine = opt_eval_bound_parameter;
    // Not constant, so that this run's value is not folded into a plan meant for later runs;
    // marked evaluated, as the value is assigned and not computed. It counts as NULL until the
    // assignment below succeeds.
    node->flags = (node->flags & ~(EXPR_CONSTANT | EXPR_PER_EXECUTION)) | EXPR_NULL | EXPR_EVALUATED;
    xlate_register_node(scope(), node);
    slot = node;
    // The count is the highest number used plus one, not the number of nodes. If marker 4 comes
    // first, it becomes 5 while slots 0 to 3 are still null, so loops over the slots must skip
    // nulls.
    if (uint32_t(number) + 1 > parameter_count) parameter_count = uint32_t(number) + 1;
    if ((v->flags & EXPR_NULL) == 0) {
      node->type.descriptor->assign(node, v);
      if (err_pending()) return nullptr;
      node->flags &= ~EXPR_NULL;
    }
    return node;
  }
  // An execution with the client's values compiles them in as constants; without values
  // (preparing, describing) the marker is a node whose value is set before each run.
  if (ExprNode* v = xlate_parameter_value(builder(), statement_record, number)) return v;
  // A null without a pending error means there was no value to compile in, and a node is made
  // instead.
  if (err_pending()) return nullptr;
  if (number < 0 || uint32_t(number) >= OPT_PARAMETER_LIMIT) return unsupported();
  ExprNode*& slot = parameters[number];
  if (slot != nullptr) return slot;
  ExprNode* node = builder()->new_node(0);
  if (node == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // Read like a column: never folded, evaluated afresh after each execution's reset.
  node->flags = (node->flags & ~(EXPR_CONSTANT | EXPR_PER_EXECUTION | EXPR_EVALUATED)) | EXPR_NULL;
  // A different routine from the bound form, so opt_parameter_values_fit rejects a plan containing
  // such a node.
  node->routine = expr_eval_untyped_param;
  xlate_register_node(scope(), node);
  slot = node;
  if (uint32_t(number) + 1 > parameter_count) parameter_count = uint32_t(number) + 1;
  return node;
}

ExprNode* opt_parameter_node(QueryOptimizer* optimizer, uint32_t number) {
  return optimizer != nullptr && number < OPT_PARAMETER_LIMIT ? optimizer->parameters[number] : nullptr;
}

// Tells whether a kept plan can run with new values, without changing any node. Values for unused
// slots are not looked at, while a missing value for a used one gives false.
bool opt_parameter_values_fit(QueryOptimizer* optimizer, ExprNode* const* values, uint32_t count) {
  if (optimizer == nullptr) return false;
  for (uint32_t i = 0; i < optimizer->parameter_count; ++i) {
    const ExprNode* node = optimizer->parameters[i];
    if (node == nullptr) continue;
    if (node->routine != opt_eval_bound_parameter) return false;  // a node made without values
    if (values == nullptr || i >= count || !parameter_value_suits(node, values[i])) return false;
  }
  return true;
}

// Tells whether the translated statement converts a bound parameter to another type. Both node
// lists of the scope are searched, and each operand of a conversion is compared by type
// descriptor: an integer parameter converted to a floating type counts, a string changed only in
// length does not.
bool opt_parameter_nodes_converted(QueryOptimizer* optimizer) {
  XlateScope* scope = optimizer->scope();
  ExprNode* lists[] = {scope->nodes, scope->statement_nodes};
  for (ExprNode* n : lists) {
    for (; n != nullptr; n = n->next) {
      // A conversion is recognised by its routine or by the implicit-conversion flag; either one
      // is enough.
      if (n->routine != expr_eval_conversion && (n->flags & EXPR_IMPLICIT_CONVERSION) == 0) continue;
      for (uint32_t i = 0; i < n->operand_count; ++i) {
        const ExprNode* op = expr_pair(n, i)->operand;
        // A change of length, precision or scale converts a value of the node's type as it
        // would convert the same constant.
        if (op != nullptr && op->routine == opt_eval_bound_parameter && n->type.descriptor != op->type.descriptor) {
          return true;
        }
      }
    }
  }
  return false;
}

// Puts the values of a new run into the nodes of a kept plan. Each value is checked just before it
// is stored, so after a false result the parameters before the failing one already hold new
// values.
bool opt_bind_parameter_values(QueryOptimizer* optimizer, ExprNode* const* values, uint32_t count) {
  for (uint32_t i = 0; i < optimizer->parameter_count; ++i) {
    ExprNode* node = optimizer->parameters[i];
    if (node == nullptr || node->routine != opt_eval_bound_parameter) continue;
    if (values == nullptr || i >= count || values[i] == nullptr) {
      err_raise(ERR_PARAMETER_MISSING);
      return false;
    }
    ExprNode* v = values[i];
    if (!parameter_value_suits(node, v)) {
      err_raise2(ERR_CANNOT_CONVERT, v->type.descriptor != nullptr ? v->type.descriptor->name_text() : "NULL",
                 node->type.descriptor->name_text());
      return false;
    }
    // The last run's value goes (a reset may have kept its buffer under the NULL flag).
    node->type.descriptor->release_value(node);
    // The node stays NULL until assign has succeeded, so a failed assignment does not leave it
    // claiming a value.
    node->flags |= EXPR_NULL;
    if ((v->flags & EXPR_NULL) == 0) {
      node->type.descriptor->assign(node, v);
      if (err_pending()) return false;
      node->flags &= ~EXPR_NULL;
    }
    node->flags |= EXPR_EVALUATED;
  }
  return true;
}

// The sign carries the precision: an exact count is returned as it is, an inexact one negated. An
// inexact 12.7 gives -12. An inexact 0.4 truncates to 0, which has no negative, so it gives -1,
// the same answer as when there is no planner.
int32_t opt_plan_row_estimate(QueryOptimizer* optimizer) {
  Planner* p = optimizer->current_planner;
  if (p == nullptr) return -1;
  const double estimate = p->row_estimate();
  // Tested before the cast, because converting a double beyond the range of int32_t is undefined.
  if (estimate >= OPT_ROW_ESTIMATE_THRESHOLD) return OPT_ROW_ESTIMATE_HUGE;
  const int32_t rows = int32_t(estimate);
  // Exact only for a plain query over a single table with no restrictions and access_field() equal
  // to 2.
  const bool exact = p->planner_kind() == PLANNER_KIND_QUERY && p->restriction_count() == 0 &&
                     p->access_field() == 2 && p->member_count() == 1 && p->member_kind(0) == PLANNER_KIND_TABLE;
  if (exact) return rows;
  return rows == 0 ? -1 : -rows;
}

// Loads a user plan from a file into a constant node. The file must lie under the services' plan
// directory and the user must be a DBA. The refusals here share one error, so the message does not
// tell a missing file from a forbidden one.
ExprNode* opt_read_plan_file(QueryOptimizer* optimizer, const char* name) {
  OptimizerServices* services = opt_services();
  if (!services->user_is_dba(optimizer)) {
    err_set1(ERR_PERMISSION_DENIED, "plan file");
    return nullptr;
  }
  const char* dir = services->plan_directory();
  char dir_real[PATH_MAX];
  char path[PATH_MAX * 2];
  char real[PATH_MAX];
  if (dir == nullptr || ::realpath(dir, dir_real) == nullptr || name == nullptr || name[0] == 0) {
    err_set1(ERR_PERMISSION_DENIED, "plan file");
    return nullptr;
  }
  // An absolute name is taken as given, but it has to pass the same directory test as a relative
  // one.
  if (name[0] == '/') std::snprintf(path, sizeof path, "%s", name);
  else std::snprintf(path, sizeof path, "%s/%s", dir_real, name);
  const size_t dn = std::strlen(dir_real);
  // Both paths are resolved first, so ".." and symbolic links are gone before the prefix is
  // compared. The '/' after the prefix matters: with the directory /srv/plans, the path
  // /srv/plans2/x shares the first 10 characters but has '2' where the slash must be.
  if (::realpath(path, real) == nullptr || std::strncmp(real, dir_real, dn) != 0 || real[dn] != '/') {
    err_set1(ERR_PERMISSION_DENIED, "plan file");
    return nullptr;
  }
  // The resolved path is opened, and O_NOFOLLOW refuses it if its last component has since become
  // a symbolic link.
  const int fd = plat_file_open_regular(real, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    err_set1(ERR_PERMISSION_DENIED, "plan file");
    return nullptr;
  }
  PlatFileIdentity id;
  uint64_t size = 0;
  // The checks use the open descriptor, not the name, so they concern the very file that will be
  // read. The size limit is tested before a buffer of that size is requested.
  bool ok = plat_file_identity_of_fd(fd, &id) == 0 && !plat_file_registry_contains(id) &&
            plat_file_size(fd, &size) == 0 && size <= OPT_PLAN_FILE_MAX_BYTES;
  uint8_t* bytes = nullptr;
  if (ok) {
    // One byte more than the file, so an empty file still asks for a non-empty block.
    bytes = static_cast<uint8_t*>(heap_alloc(optimizer->scope(), HEAP_TAG_GENERIC, size_t(size) + 1));
    ok = bytes != nullptr;
  }
  uint64_t done = 0;
  while (ok && done < size) {
    // A read may return fewer bytes than asked, so the loop continues from `done`. It stops at a
    // result of 0 or less, and the constant takes the `done` bytes read, not `size`.
    const int64_t n = plat_file_read_at(fd, bytes + done, size_t(size - done), done);
    if (n <= 0) break;
    done += uint64_t(n);
  }
  plat_file_close(fd);
  if (!ok) {
    heap_free(bytes);
    err_set1(ERR_PERMISSION_DENIED, "plan file");
    return nullptr;
  }
  ExprNode* v = xlate_make_bytes_constant(optimizer->builder(), bytes, uint32_t(done), TYPE_LONG_BINARY);
  heap_free(bytes);
  if (v == nullptr) return nullptr;
  xlate_register_node(optimizer->scope(), v);
  return v;
}
