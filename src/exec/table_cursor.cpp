// The planned table cursor: see table_cursor.h.
#include "exec/table_cursor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "access/table_storage.h"
#include "catalog/catalog_utils.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/row_delete.h"
#include "exec/row_insert.h"
#include "exec/row_update.h"
#include "exec/statement_context.h"
#include "exec/statement_handle.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

// Gives engine code a cursor over one table without a statement text: an open function sets up the
// statement and table instance, the caller adds columns, order and key conditions, and the first
// fetch, assignment or row operation builds the plan through prepare. Conditions count only before
// that point; afterwards the calls that add them do nothing. Values for a new or changed row are
// assigned to the instance, and inserts, updates and deletes then run through the statement-level
// drivers. A reset drops the plan and statement and starts again on the same table, while the
// nodes the cursor keeps live until it is deleted.
TableCursor::TableCursor() : builder_(this) {}

// The teardown comes first because the plan and statement may still point at the kept nodes. The
// null node is freed apart from the others: keep never lists it, so it is not freed twice.
TableCursor::~TableCursor() {
  teardown();
  for (ExprNode* n : kept_) expr_free_with_value(n);
  kept_.clear();
  if (null_node_ != nullptr) expr_free_with_value(null_node_);
}

ExprNode* TableCursor::finish_node(ExprNode* node) { return node; }

// Hands the node to the cursor, which frees it in its destructor. Null and the shared null node
// pass through, so a builder call can be wrapped directly. The search makes a second keep of the
// same node harmless; tcur_key_int, for one, keeps its literal and then passes it to a helper that
// keeps it again.
ExprNode* TableCursor::keep(ExprNode* node) {
  if (node == nullptr || node == null_node_) return node;
  if (std::find(kept_.begin(), kept_.end(), node) == kept_.end()) kept_.push_back(node);
  return node;
}

// With a column map, i is an index into the map, and a number past its end has no column. Without
// one, i is matched against the position of each column in the table's list.
ColumnDef* TableCursor::column(uint32_t i) const {
  if (table_ == nullptr) return nullptr;
  if (column_map_ != nullptr) return i < column_map_count_ ? column_map_[i] : nullptr;
  for (ColumnDef* c = table_->columns; c != nullptr; c = c->next)
    if (c->position == i) return c;
  return nullptr;
}

// Turns the caller's column number into the position in this table, which the plan and row_values_
// use. If map entry 5 is the column at position 3, then 5 becomes 3. Without a map the number
// comes back unchecked, so callers test column(i) first where a missing column matters.
uint32_t TableCursor::ordinal(uint32_t i) const {
  if (column_map_ == nullptr) return i;
  const ColumnDef* c = column(i);
  return c != nullptr ? c->position : UINT32_MAX;  // a column this format lacks: no entry
}

// Runs for a fresh cursor and again after a teardown. With own_statement the cursor owns the
// statement from the first assignments on, even when init then fails: the caller deletes or
// releases the cursor and must not destroy the statement itself.
bool TableCursor::init(TableDef* table, StatementContext* statement, bool own_statement, uint32_t reopen_word,
                           uint16_t open_word) {
  table_ = table;
  statement_ = statement;
  own_statement_ = own_statement;
  reopen_word_ = reopen_word;
  open_word_ = open_word;
  // The null node outlives a teardown, so a reset cursor uses the same one again.
  if (null_node_ == nullptr) {
    null_node_ = builder_.new_null(TYPE_INT);
    if (null_node_ == nullptr) return false;
    null_node_->flags |= EXPR_CONSTANT;
  }
  statement_->flags |= SCTX_FLAG_TABLE_CURSOR;
  // The system table mark has to be set before init, since the map is loaded only here. Teardown
  // leaves the mark alone, so a reset loads the map again.
  if ((flags_ & TCUR_FLAG_SYSTEM_TABLE) != 0) {
    statement_->flags |= SCTX_FLAG_SYSTEM_TABLE_CURSOR;
    // Column numbers of a system table are positions in the registry's layout.
    column_map_ = cat_column_map(table, &column_map_count_);
  }
  instance_ = sctx_open_table_instance(statement_, table);
  if (instance_ == nullptr) return false;
  instance_->statement = statement_;
  holder_ = new (std::nothrow) CursorPlanHolder();
  if (holder_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  tcur_plan_init(holder_, open_word_);
  holder_->column_count = table->column_count;
  holder_->null_node = null_node_;
  statement_->expr_builder = &builder_;
  // From here until prepare, conditions are accepted and teardown destroys the instance itself.
  flags_ |= TCUR_FLAG_PLAN_UNBUILT;
  // Only a cursor that was prepared before has entries here. They point at nodes of the old plan
  // and must not be read after a reset.
  if (!row_values_.empty()) row_values_.assign(table->column_count, nullptr);
  opened = false;
  return true;
}

// Each pointer is tested and then cleared, so this works on a cursor whose init stopped halfway
// and may run twice, as when a reset cursor is deleted. Kept nodes and the null node stay for the
// next init.
void TableCursor::teardown() {
  // Before the plan is built nothing else owns the instance. Once prepare has cleared the flag the
  // plan does, and destroying it here would free it twice.
  if ((flags_ & TCUR_FLAG_PLAN_UNBUILT) != 0 && instance_ != nullptr) tinst_destroy(instance_);
  instance_ = nullptr;
  if (statement_ != nullptr) {
    if (root_ != nullptr) {
      // The context's close destroys the plan it holds.
      if (statement_->cursor == static_cast<StatementCursor*>(root_)) {
        sctx_close_cursor(statement_);
      } else {
        root_->close_cursor();
        root_->destroy_plan();
      }
      root_ = nullptr;
    }
    // A borrowed statement outlives the cursor and would be left pointing at a builder that is a
    // member of it. A builder someone else has set since is not touched.
    if (statement_->expr_builder == &builder_) statement_->expr_builder = nullptr;
    if (own_statement_) sctx_destroy(statement_);
    statement_ = nullptr;
  }
  delete holder_;
  holder_ = nullptr;
  flags_ &= ~TCUR_FLAG_PLAN_UNBUILT;
  opened = false;
}

// Builds the plan at most once. Later calls only answer whether there is a root, so a failed build
// is not tried again until the cursor is reset.
bool TableCursor::prepare() {
  if ((flags_ & TCUR_FLAG_PLAN_UNBUILT) == 0) return root_ != nullptr;
  flags_ &= ~TCUR_FLAG_PLAN_UNBUILT;  // from here the plan (or its root) owns the instance
  const bool built = tcur_plan_build(holder_, this);
  if (!built) {
    // A build that fails without raising an error is reported as out of memory, so a false result
    // comes with an error pending.
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    if (root_ == nullptr) {  // nothing took the instance
      tinst_destroy(instance_);
      instance_ = nullptr;
    }
    return false;
  }
  if (holder_->deliver.empty()) return true;
  // One entry per table column, indexed by position, so that a number from ordinal finds its node
  // directly.
  if (row_values_.empty()) row_values_.assign(table_->column_count, nullptr);
  uint32_t running = 0;
  const ResultColumn* rc = root_->result_columns();
  (void)rc;
  // Entries go by column position, not by delivery order: with columns at positions 4 and 1
  // delivered in that order, node 0 lands in entry 4 and node 1 in entry 1. A delivered item
  // without a column takes its running number instead.
  for (size_t i = 0; i < holder_->deliver.size(); ++i, ++running) {
    ColumnDef* c = holder_->deliver[i].column;
    const uint32_t at = c != nullptr ? c->position : running;
    // A position past the table's column count gets no entry.
    if (at < row_values_.size()) row_values_[at] = holder_->delivered_nodes[i];
  }
  return true;
}

// ---- Open, reset, release --------------------------------------------------------------------

TableCursor* tcur_open_table(void* owner, TableDef* table, uint32_t reopen_word, uint16_t open_word) {
  if (table == nullptr) return nullptr;
  StatementContext* s = sctx_create(owner, 1);
  if (s == nullptr) return nullptr;
  auto* cursor = new (std::nothrow) TableCursor();
  // The cursor does not own the statement yet, so it is destroyed by hand here. After init has
  // been called, deleting the cursor does that.
  if (cursor == nullptr) {
    sctx_destroy(s);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (!cursor->init(table, s, true, reopen_word, open_word)) {
    delete cursor;
    return nullptr;
  }
  return cursor;
}

TableCursor* tcur_open_system_table_id(void* owner, uint32_t table_id, uint32_t reopen_word, uint16_t open_word) {
  return tcur_open_database_system_table(owner, db_current(), table_id, reopen_word, open_word);
}

// The loaded table definition carries a reference of its own, which is given back on success and
// failure alike once init has run.
TableCursor* tcur_open_database_system_table(void* owner, Database* db, uint32_t table_id, uint32_t reopen_word,
                                             uint16_t open_word) {
  uint32_t status = 0;
  // Only ids from 1 up to, but not including, SYSTAB_FIRST_USER_ID are loaded; any other id, or a
  // null database, gives a null cursor.
  TableDef* table = db != nullptr && table_id >= 1 && table_id < SYSTAB_FIRST_USER_ID ? cat_table_load(db, table_id, &status)
                                                                                      : nullptr;
  if (table == nullptr) return nullptr;
  StatementContext* s = sctx_create(owner, 1);
  auto* cursor = s != nullptr ? new (std::nothrow) TableCursor() : nullptr;
  // False here covers two cases: without a statement there is nothing to undo, and without a
  // cursor the statement is destroyed below.
  bool ok = cursor != nullptr;
  if (ok) {
    cursor->mark_system_table();
    ok = cursor->init(table, s, true, reopen_word, open_word);
  } else if (s != nullptr) {
    sctx_destroy(s);
    err_raise(ERR_OUT_OF_MEMORY);
  }
  table->release();  // the instance holds its own reference
  if (!ok) {
    // Deleting a null cursor does nothing, so the cases where none was made end here too.
    delete cursor;
    return nullptr;
  }
  return cursor;
}

// Works on the first table of a statement that already exists. The cursor only borrows the
// statement, which must stay alive as long as the cursor uses it.
TableCursor* tcur_open_statement_table(StatementContext* statement, uint16_t open_word) {
  if (statement == nullptr || statement->tables == nullptr || statement->tables->count == 0) return nullptr;
  auto* cursor = new (std::nothrow) TableCursor();
  if (cursor == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (!cursor->init(statement->tables->items[0], statement, false, 0, open_word)) {
    delete cursor;
    return nullptr;
  }
  return cursor;
}

// Brings the cursor back to a state without plan or conditions, with the same table, open words
// and row limit. The new statement belongs to the cursor even when the earlier one was borrowed.
// On false the cursor is only partly set up and should be released, as tcur_reuse does.
bool tcur_reset(TableCursor* cursor) {
  TableDef* table = cursor->table();
  const uint32_t limit = cursor->row_limit();
  const uint32_t reopen_word = cursor->reopen_word();
  const uint16_t open_word = cursor->open_word();
  table->add_ref();  // the instance's reference goes with the teardown
  cursor->teardown();
  StatementContext* s = sctx_create(nullptr, 1);
  bool ok = s != nullptr && cursor->init(table, s, true, reopen_word, open_word);
  cursor->set_row_limit(limit);
  table->release();
  return ok;
}

TableCursor* tcur_reuse(TableCursor** slot, void* owner, uint32_t table_id, uint32_t reopen_word,
                            uint16_t open_word) {
  // A cursor already in the slot keeps its own table and words; table_id and the words passed here
  // count only when the slot is empty. One slot should therefore serve one table with one set of
  // words.
  if (*slot != nullptr) {
    if (tcur_reset(*slot)) return *slot;
    // A half-initialised cursor is no use to the next caller either.
    tcur_release(*slot);
    *slot = nullptr;
    return nullptr;
  }
  *slot = tcur_open_system_table_id(owner, table_id, reopen_word, open_word);
  return *slot;
}

void tcur_release(TableCursor* cursor) { delete cursor; }

// ---- Delivered columns, conditions --------------------------------------------------------------

namespace {

// The gate of the calls that add columns, order or conditions: it is false for a null cursor and
// from the first prepare on, which turns them into no-ops.
bool tcur_unbuilt(TableCursor* cursor) {
  return cursor != nullptr && cursor->plan_holder() != nullptr && (cursor->flags() & TCUR_FLAG_PLAN_UNBUILT) != 0;
}

// A value converted to the column's type (the node itself when it has the type already).
ExprNode* tcur_to_column_type(TableCursor* cursor, ColumnDef* column, ExprNode* node) {
  if (node == nullptr) return nullptr;
  // This makes the cursor the owner of the node, so only nodes made for the cursor may come here.
  // tcur_key_node does its own conversion for that reason.
  cursor->keep(node);
  if (node->type.descriptor == column->type.descriptor) return node;
  ExprNode* converted = cursor->builder()->convert_to_typeref(node, &column->type, 0, true);
  // Getting the shared null node back counts as a failed conversion. The null answer makes
  // tcur_add_key add no condition.
  if (converted == nullptr || converted == cursor->null_node()) return nullptr;
  if (converted != node) {
    cursor->keep(converted);
    expr_evaluate(converted);
  }
  return converted;
}

void tcur_add_key(TableCursor* cursor, uint32_t i, ExprNode* value, int case_rule) {
  if (!tcur_unbuilt(cursor) || value == nullptr) return;
  tcur_plan_key(cursor->plan_holder(), cursor->ordinal(i), value, case_rule);
}

}  // namespace

void tcur_plan_all_columns(TableCursor* cursor) {
  if (!tcur_unbuilt(cursor)) return;
  for (ColumnDef* c = cursor->table()->columns; c != nullptr; c = c->next) tcur_plan_column_def(cursor, c);
}

ExprNode* tcur_plan_column(TableCursor* cursor, uint32_t i) {
  if (!tcur_unbuilt(cursor)) return nullptr;
  ColumnDef* c = cursor->column(i);
  return c == nullptr ? nullptr : tcur_plan_column_def(cursor, c);
}

// The delivered node is the instance's node for the column's position, registered with the plan
// holder; prepare later files the delivered nodes under their positions.
ExprNode* tcur_plan_column_def(TableCursor* cursor, ColumnDef* column) {
  if (!tcur_unbuilt(cursor) || column == nullptr) return nullptr;
  ExprNode* n = dml_ensure_column_node_at(cursor->instance(), column->position);
  if (n != nullptr) tcur_plan_add_node(cursor->plan_holder(), n, column);
  return n;
}

void tcur_plan_order_by_column(TableCursor* cursor, uint32_t i, bool ascending) {
  // The column is tested first because ordinal would turn a missing one into UINT32_MAX and pass
  // that to the plan.
  if (!tcur_unbuilt(cursor) || cursor->column(i) == nullptr) return;
  tcur_plan_order_by(cursor->plan_holder(), cursor->ordinal(i), ascending);
}

void tcur_plan_use_index(TableCursor* cursor, BtreeIndex* index) {
  if (!tcur_unbuilt(cursor)) return;
  tcur_plan_choose_index(cursor->plan_holder(), index);
}

void tcur_key_int(TableCursor* cursor, uint32_t i, int32_t value) {
  if (!tcur_unbuilt(cursor)) return;
  ColumnDef* c = cursor->column(i);
  if (c == nullptr) return;
  ExprNode* n = cursor->keep(cursor->builder()->new_literal_int(value, TYPE_INT, 0));
  tcur_add_key(cursor, i, tcur_to_column_type(cursor, c, n), 0);
}

void tcur_key_text(TableCursor* cursor, uint32_t i, const char* text, int use_case_rule) {
  if (!tcur_unbuilt(cursor) || text == nullptr) return;
  ColumnDef* c = cursor->column(i);
  if (c == nullptr) return;
  Database* db = db_current();
  // Case rule 1 reaches the plan only when the caller asks for it and bit 0x2 is set in the
  // current database's header flags. In every other case the key gets rule 0.
  const bool fold = use_case_rule != 0 && db != nullptr && (db->header.header_flags & 0x2u) != 0;
  ExprNode* n = cursor->keep(cursor->builder()->new_string_literal(text));
  tcur_add_key(cursor, i, tcur_to_column_type(cursor, c, n), fold ? 1 : 0);
}

// Unlike a text key, the pattern stays a string literal and is not converted to the column's type.
void tcur_key_like(TableCursor* cursor, uint32_t i, const char* pattern) {
  if (!tcur_unbuilt(cursor) || pattern == nullptr || cursor->column(i) == nullptr) return;
  ExprNode* n = cursor->keep(cursor->builder()->new_string_literal(pattern));
  if (n != nullptr) tcur_plan_like(cursor->plan_holder(), cursor->ordinal(i), n);
}

// The caller's node is not kept: it stays the caller's to free and must live as long as the plan
// uses it. Only a node made by the conversion passes to the cursor.
void tcur_key_node(TableCursor* cursor, uint32_t i, ExprNode* node) {
  if (!tcur_unbuilt(cursor)) return;
  ColumnDef* c = cursor->column(i);
  if (c == nullptr || node == nullptr) return;
  if (node->type.descriptor == c->type.descriptor) {
    tcur_add_key(cursor, i, node, 0);
    return;
  }
  ExprNode* converted = cursor->builder()->convert_to_typeref(node, &c->type, 0, true);
  if (converted == nullptr || converted == cursor->null_node()) return;
  if (converted != node) cursor->keep(converted);
  tcur_add_key(cursor, i, converted, 0);
}

void tcur_key_null(TableCursor* cursor, uint32_t i) {
  if (!tcur_unbuilt(cursor) || cursor->column(i) == nullptr) return;
  tcur_plan_key(cursor->plan_holder(), cursor->ordinal(i), cursor->null_node(), 0);
}

// The bounds are read as 64-bit integers and converted to the column's type. If either conversion
// fails, no range is added, not even the half that worked.
void tcur_key_range(TableCursor* cursor, uint32_t i, int low_code, const int64_t* low, int high_code,
                    const int64_t* high) {
  if (!tcur_unbuilt(cursor) || low == nullptr || high == nullptr) return;
  ColumnDef* c = cursor->column(i);
  if (c == nullptr) return;
  ExprNode* lo = tcur_to_column_type(cursor, c, cursor->builder()->new_bigint_literal(low));
  ExprNode* hi = tcur_to_column_type(cursor, c, cursor->builder()->new_bigint_literal(high));
  if (lo == nullptr || hi == nullptr) return;
  tcur_plan_range(cursor->plan_holder(), cursor->ordinal(i), low_code, lo, high_code, hi);
}

void tcur_set_row_limit(TableCursor* cursor, uint32_t n) {
  if (cursor != nullptr) cursor->set_row_limit(n);
}

// ---- Running -----------------------------------------------------------------------------------

bool tcur_prepare(TableCursor* cursor) { return cursor != nullptr && cursor->prepare(); }

// The first call builds and opens the plan; later calls only move it. 0 is also the answer when
// the build or the open failed, so a caller that must tell the cases apart looks at the pending
// error.
int tcur_fetch(TableCursor* cursor, int direction) {
  if (!tcur_prepare(cursor)) return 0;
  StatementPlan* root = cursor->plan();
  // tcur_change_rows clears this flag after closing the plan, so a fetch after such a change opens
  // it again and starts over.
  if (!cursor->opened) {
    if (root->open_cursor() == 0) return 0;
    cursor->opened = true;
  }
  return cur_fetch_row(cursor->statement_context(), direction);
}

ExprNode* tcur_row_value(TableCursor* cursor, uint32_t i) {
  ExprNode* n = cursor->row_value(cursor->ordinal(i));
  // The scan invalidates its expressions between rows, so the value is evaluated for the row the
  // cursor stands on now.
  if (n != nullptr) expr_evaluate(n);
  return n;
}

// ---- Values of the new row ----------------------------------------------------------------------

namespace {

// The tcur_set functions end here. Because it prepares the plan, the first value assigned to an
// existing column also closes the cursor to further conditions, so keys have to be added before
// values.
void tcur_assign(TableCursor* cursor, uint32_t i, ExprNode* value) {
  if (cursor == nullptr || value == nullptr) return;
  ColumnDef* c = cursor->column(i);
  if (c == nullptr) return;  // a column the table lacks: nothing assigned
  if (!tcur_prepare(cursor)) return;
  TableInstance* inst = cursor->instance() != nullptr ? cursor->instance() : sctx_first_table_instance(cursor->statement_context());
  if (inst == nullptr) return;
  if (tinst_assign_value(inst, c, value)) inst->flags |= TINST_VALUES_ASSIGNED;
}

// Starts from a NULL of the wanted type and turns it into an evaluated constant. The caller must
// write the value field right away, since the node no longer says it is NULL.
ExprNode* tcur_constant(TableCursor* cursor, int type_code) {
  ExprNode* n = cursor->keep(cursor->builder()->new_null(type_code));
  if (n == nullptr) return nullptr;
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  return n;
}

}  // namespace

void tcur_set_int(TableCursor* cursor, uint32_t i, int32_t v) {
  if (cursor == nullptr) return;
  ColumnDef* c = cursor->column(i);
  if (c == nullptr) return;
  tcur_assign(cursor, i, cursor->keep(cursor->builder()->new_literal_int(v, TYPE_INT, 0)));
}

// A null text assigns nothing; it does not set the column to NULL, which takes tcur_set_null.
void tcur_set_text(TableCursor* cursor, uint32_t i, const char* text) {
  if (cursor == nullptr || text == nullptr) return;
  tcur_assign(cursor, i, cursor->keep(cursor->builder()->new_string_literal(text)));
}

void tcur_set_bytes(TableCursor* cursor, uint32_t i, const uint8_t* bytes, uint32_t length) {
  if (cursor == nullptr) return;
  tcur_assign(cursor, i, cursor->keep(cursor->builder()->new_fixchar_literal(bytes, length)));
}

// The node is used as it is and is not kept: the caller still owns it and must leave it alive
// until the row operation is done. tcur_set_copy removes that duty.
void tcur_set_node(TableCursor* cursor, uint32_t i, ExprNode* node) { tcur_assign(cursor, i, node); }

void tcur_set_copy(TableCursor* cursor, uint32_t i, ExprNode* node) {
  if (cursor == nullptr || node == nullptr) return;
  // The source is evaluated first so that the copy takes its present value. After that the caller
  // may change or free its own node.
  expr_evaluate(node);
  ExprNode* copy = cursor->keep(cursor->builder()->new_value_copy(node));
  if (copy == nullptr) return;
  expr_evaluate(copy);
  copy->flags |= EXPR_CONSTANT;
  tcur_assign(cursor, i, copy);
}

void tcur_set_null(TableCursor* cursor, uint32_t i) {
  if (cursor == nullptr) return;
  tcur_assign(cursor, i, cursor->null_node());
}

void tcur_set_uint(TableCursor* cursor, uint32_t i, uint32_t v) {
  if (cursor == nullptr) return;
  ExprNode* n = tcur_constant(cursor, TYPE_UNSIGNED_INT);
  if (n != nullptr) n->value.u32 = v;
  tcur_assign(cursor, i, n);
}

// The value is stored as the raw 32-bit word of a date; nothing is converted or range checked
// here.
void tcur_set_date(TableCursor* cursor, uint32_t i, uint32_t v) {
  if (cursor == nullptr) return;
  ExprNode* n = tcur_constant(cursor, TYPE_DATE);
  if (n != nullptr) n->value.u32 = v;
  tcur_assign(cursor, i, n);
}

void tcur_set_timestamp(TableCursor* cursor, uint32_t i, uint32_t high, uint32_t low) {
  if (cursor == nullptr) return;
  ExprNode* n = tcur_constant(cursor, TYPE_TIMESTAMP);
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 4294967298.
  if (n != nullptr) n->value.u64 = (uint64_t{high} << 32) | low;
  tcur_assign(cursor, i, n);
}

void tcur_set_value(TableCursor* cursor, uint32_t i, uint64_t v) {
  if (cursor == nullptr) return;
  tcur_assign(cursor, i, cursor->keep(cursor->builder()->new_unsigned_bigint_literal(&v)));
}

void tcur_set_double(TableCursor* cursor, uint32_t i, double d) {
  if (cursor == nullptr) return;
  ExprNode* n = tcur_constant(cursor, TYPE_DOUBLE);
  if (n != nullptr) n->value.f64 = d;
  tcur_assign(cursor, i, n);
}

// Only looks: unlike the tcur_set functions it does not build the plan, so conditions can still be
// added afterwards.
ExprNode* tcur_assigned_value(TableCursor* cursor, uint32_t i) {
  if (cursor == nullptr || cursor->column(i) == nullptr) return nullptr;
  TableInstance* inst = cursor->instance();
  return inst != nullptr ? tinst_assigned_value(inst, cursor->ordinal(i)) : nullptr;
}

// ---- Row operations -------------------------------------------------------------------------------

namespace {

// The rows a statement-level change visits: the plan's rows collected first (by locator),
// then stood on one by one. A change never meets a row twice, even when it moves the row
// within the index the plan reads (an update of a key column) or forwards it.
class CollectedRows final : public StatementCursor, public DmlRowSource {
 public:
  CollectedRows(TableInstance* inst, ExprBuilder* builder) : inst_(inst), builder_(builder) {}
  ExprBuilder* expr_builder() override { return builder_; }
  int open() override {
    next_ = 0;
    return 1;
  }
  void rewind() override { next_ = 0; }
  int close() override { return 1; }
  // Nothing to destroy: the object lives on the stack of the function that runs the change, and
  // the instance is not its own.
  void destroy_plan() override {}
  TableInstance* first_table_instance() override { return inst_; }
  int fetch_next() override {
    if (next_ >= rows.size()) return 0;
    // Standing on a row means putting its locator into the instance. The buffer still holds values
    // of the row before, so it is reset with each move.
    inst_->stored.row = rows[next_++];
    dml_reset_row_buffer(inst_);
    return 1;
  }
  std::vector<BtreeRowId> rows;

 private:
  TableInstance* inst_;
  ExprBuilder* builder_;
  size_t next_ = 0;
};

// Runs the plan to its end collecting the rows, then hands the statement the collected
// rows in place of the plan for `change`; the plan comes back afterwards.
template <typename Change>
uint64_t tcur_change_rows(TableCursor* cursor, Change change) {
  if (!tcur_prepare(cursor)) return 0;
  StatementPlan* root = cursor->plan();
  StatementContext* s = cursor->statement_context();
  TableInstance* inst = cursor->instance();
  // An open cursor goes back to its start, so the change covers the plan's whole result and not
  // just the rows after the current one.
  if (cursor->opened) {
    if (root->rewind_cursor() == 0) return 0;
  } else {
    if (root->open_cursor() == 0) return 0;
    cursor->opened = true;
  }
  CollectedRows collected(inst, root->expr_builder());
  int32_t not_moved = 0;
  for (;;) {
    const int r = root->move_relative(1, &not_moved);
    // End of rows and failure both leave the loop; the error check after it tells them apart, and
    // on an error no row has been changed yet.
    if (r != CURSOR_ROW && r != CURSOR_ROW_UPDATED) break;
    collected.rows.push_back(inst->stored.row);
  }
  if (err_pending()) return 0;
  // The scan is closed before the first change, so no open position is left in pages or index
  // entries that the change is about to alter.
  root->close_cursor();
  cursor->opened = false;
  inst->flags |= TINST_VALUES_ASSIGNED;
  StatementCursor* plan = s->cursor;
  s->cursor = &collected;
  const uint64_t n = change(s);
  // The plan has to come back because the collected rows are a local object, and because teardown
  // recognises the plan to close by comparing the statement's cursor with the root.
  s->cursor = plan;
  return n;
}

}  // namespace

// Looks at the table's count of live rows without scanning. The cursor's conditions play no part,
// and a missing cursor, table or storage counts as empty.
int tcur_table_is_empty(TableCursor* cursor) {
  if (cursor == nullptr || cursor->statement_context() == nullptr) return 1;
  const TableStorage* storage = cursor->table() != nullptr ? cursor->table()->storage : nullptr;
  return storage == nullptr || storage->live_rows.load() == 0 ? 1 : 0;
}

uint32_t tcur_insert_row(TableCursor* cursor) {
  if (!tcur_prepare(cursor)) return err_current_number();
  return dml_insert_row(cursor->statement_context(), cursor->instance());
}

// The result is the count from the update driver, but 0 also comes back when preparing, opening or
// collecting failed.
uint64_t tcur_update_rows(TableCursor* cursor) {
  return tcur_change_rows(cursor, [](StatementContext* s) { return dml_update_all_rows(s, 0); });
}

namespace {
// A change of the current row alone, through the statement-level driver over that row.
template <typename Change>
uint32_t tcur_change_current(TableCursor* cursor, Change change) {
  if (!tcur_prepare(cursor)) return err_current_number();
  TableInstance* inst = cursor->instance();
  StatementPlan* root = cursor->plan();
  // All three are needed: a plan that is open, a root that stands on a row, and an instance that
  // holds a locator to hand on.
  if (!cursor->opened || !root->on_row() || inst->stored.row.slot == ROW_SLOT_NONE) {
    err_set1(ERR_CURSOR_NOT_ON_ROW, inst->table_name != nullptr ? inst->table_name : "");
    return err_current_number();
  }
  StatementContext* s = cursor->statement_context();
  CollectedRows current(inst, root->expr_builder());
  // With a single locator in the list the driver meets one row and then the end. The plan itself
  // is neither closed nor rewound, unlike in tcur_change_rows.
  current.rows.push_back(inst->stored.row);
  inst->flags |= TINST_VALUES_ASSIGNED;
  StatementCursor* plan = s->cursor;
  s->cursor = &current;
  change(s);
  s->cursor = plan;
  // The driver's row count is dropped; success is judged by the pending error alone, so an error
  // left pending from before the call would be answered as well.
  return err_pending() ? err_current_number() : 0;
}
}  // namespace

uint32_t tcur_update_current_row(TableCursor* cursor) {
  return tcur_change_current(cursor, [](StatementContext* s) { return dml_update_all_rows(s, 0); });
}

uint32_t tcur_delete_current_row(TableCursor* cursor) {
  return tcur_change_current(cursor, [](StatementContext* s) { return dml_delete_all_rows(s, 0); });
}

// All rows here means all rows the plan returns: conditions added before the plan was built limit
// what is deleted.
uint64_t tcur_delete_all_rows(TableCursor* cursor) {
  return tcur_change_rows(cursor, [](StatementContext* s) { return dml_delete_all_rows(s, 0); });
}
