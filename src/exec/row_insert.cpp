// Row insertion. See row_insert.h.
#include "exec/row_insert.h"

#include <new>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "access/index_flags.h"
#include "access/index_scan.h"
#include "exec/dml_collect.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/row_update.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/trigger_context.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "runtime/task_context.h"
#include "txn/txn_end.h"
#include "values/date_functions.h"
#include "values/date_types.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

// ---- seams ----

bool dml_can_fetch(StatementContext* context) {
  // A null context leaves `c` null, and a dynamic_cast of a null pointer gives null, so that case
  // ends in the refusal below without a test of its own.
  StatementCursor* c = context != nullptr ? context->cursor : nullptr;
  if (dynamic_cast<DmlRowSource*>(c) != nullptr || dynamic_cast<PlanCursor*>(c) != nullptr) return true;
  service_unavailable("row source of a statement");
  return false;
}

// Gives 1 for a row, 0 at the end and -1 on failure when the cursor is a PlanCursor, which is
// moved on by one row; a DmlRowSource's own answer is passed through unchanged.
// dml_insert_all_rows goes on only for 1, so it tells the end from a failure by the pending error.
int dml_fetch_next(StatementContext* context) {
  StatementCursor* c = context->cursor;
  if (auto* source = dynamic_cast<DmlRowSource*>(c); source != nullptr) return source->fetch_next();
  auto* plan = dynamic_cast<PlanCursor*>(c);
  if (plan == nullptr) return -1;
  int32_t not_moved = 0;
  const int r = plan->move_relative(1, &not_moved);
  if (r == CURSOR_ROW || r == CURSOR_ROW_UPDATED) return 1;
  // A cursor can report no row because it failed, so this counts as the plain end only while no
  // error is pending.
  return r == CURSOR_NO_ROW && !err_pending() ? 0 : -1;
}

// The fallback used until a compiler is installed. Its null makes dml_fill_column_default return
// with the column's slot unassigned.
ExprNode* DmlDefaultCompiler::compile_default(ExprBuilder*, const ColumnDef*) {
  service_unavailable("stored default of a column");
  return nullptr;
}

namespace {
DmlDefaultCompiler g_default_compiler_none;
// Never null: it starts at the fallback and dml_set_default_compiler stores the fallback in place
// of null, so dml_fill_column_default calls through it without a test.
std::atomic<DmlDefaultCompiler*> g_default_compiler{&g_default_compiler_none};

// Which builder is returned also decides who keeps the nodes: set_default_value compares it with
// g_default_expr_builder and then hands the nodes to the instance.
ExprBuilder* builder_of(TableInstance* inst) {
  StatementContext* s = inst->statement;
  return s != nullptr && s->expr_builder != nullptr ? s->expr_builder : &g_default_expr_builder;
}

const char* column_name(const ColumnDef* c) {
  const char* n = c->name_text();
  return n != nullptr ? n : "";
}

const char* table_name(const TableInstance* inst) {
  if (inst->table_name != nullptr) return inst->table_name;
  const char* n = inst->table != nullptr ? inst->table->name_text() : nullptr;
  return n != nullptr ? n : "";
}

}  // namespace

void dml_set_default_compiler(DmlDefaultCompiler* compiler) {
  // The release store pairs with the acquire load in dml_fill_column_default: a task that sees the
  // new pointer also sees the compiler object as it was set up before this call.
  g_default_compiler.store(compiler != nullptr ? compiler : &g_default_compiler_none, std::memory_order_release);
}

// ---- time stamps ----

Timestamp64 dml_stamp_after(const Timestamp64& last, uint32_t increment) {
  // A zero increment would return `last` itself, and dml_advance_stamp relies on a stamp that is
  // later.
  if (increment == 0) increment = 1;
  Timestamp64 t = last;
  uint64_t micros = uint64_t(t.microseconds) + increment;
  // Carries into the minute: microsecond 59,999,999 plus 1 gives 60,000,000, which becomes
  // microsecond 0 of the next minute. The sum is made in 64 bits, so it cannot wrap before the
  // test.
  if (micros >= DATE_MICROS_PER_MINUTE) {
    micros -= DATE_MICROS_PER_MINUTE;
    t.minutes = date_add_minutes(t.minutes, 1);
  }
  t.microseconds = static_cast<uint32_t>(micros);
  return t;
}

// Hands out stamps that strictly increase for one `last` word, whatever the clock does. If the
// clock is past the last stamp it is used as it is; otherwise the last stamp plus the increment
// is. With last at (minute 100, microsecond 500), the same clock reading and increment 1, the
// result is (100, 501).
Timestamp64 dml_advance_stamp(std::atomic<uint64_t>* last, const Timestamp64& now, uint32_t increment) {
  const uint64_t wanted = dml_pack_stamp(now);
  uint64_t seen = last->load(std::memory_order_acquire);
  for (;;) {
    // The packed word orders as the (minute, microsecond) pair does, unsigned.
    const uint64_t next = wanted > seen ? wanted : dml_pack_stamp(dml_stamp_after(dml_unpack_stamp(seen), increment));
    // A failed exchange reloads `seen` with the other task's stamp, so `next` is worked out again
    // from it and two tasks never leave with the same stamp.
    if (last->compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return dml_unpack_stamp(next);
  }
}

Timestamp64 dml_next_timestamp(Database* db, uint32_t increment, bool utc) {
  Timestamp64 now;
  date_now_timestamp(&now);
  date_apply_timestamp_precision(&now);
  // Local time less the zone's offset in whole minutes: an offset of 7200 seconds takes off 120
  // minutes.
  if (utc) now.minutes = date_add_minutes(now.minutes, -int64_t(date_utc_offset_seconds() / 60));
  // Without a database there is no last stamp to advance, so two calls may return equal stamps.
  // Local and UTC stamps advance separately, each in its own word.
  if (db == nullptr) return now;
  return dml_advance_stamp(utc ? &db->last_utc_stamp : &db->last_local_stamp, now, increment);
}

namespace {

// Puts a default-made value into the column's assigned slot (converted to the column's
// type; replacing whatever the slot held), marked as the default's.
bool set_default_value(TableInstance* inst, ColumnDef* column, ExprNode* value) {
  TableDef* t = inst->table;
  if (t == nullptr || column->position >= t->column_count) {
    err_raise(ERR_COLUMN_NOT_FOUND);
    return false;
  }
  // A statement that assigned no column has no vector yet; it is made with one slot per table
  // column, since slots are found by column position.
  if (inst->assigned == nullptr) {
    inst->assigned = expr_vector_new(nullptr, t->column_count);
    if (inst->assigned == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
  }
  ExprBuilder* b = builder_of(inst);
  // The default builder's nodes (the value, made by the caller with it, and its conversion)
  // are nobody's: the instance keeps them until its values are cleared.
  const bool keep_made = b == &g_default_expr_builder;
  if (keep_made) tinst_keep_made_node(inst, value);
  const TypeRef& want = column->type;
  ExprNode* node = value;
  // The type parameter counts as well as the descriptor: a value of the right type but another
  // parameter still goes through the conversion.
  if (value->type.descriptor != want.descriptor || value->type.param != want.param) {
    node = b->convert_to_typeref(value, &want, 0, true);
    if (node == nullptr || node == b->error_result()) {
      // The converter may already have raised a more exact error; the general one is raised only
      // when nothing is pending.
      if (!err_pending()) err_raise(ERR_CANNOT_CONVERT);
      return false;
    }
    if (keep_made) tinst_keep_conversion_chain(inst, node, value);
  }
  // The mark is what later rows look for in the slot: dml_fill_column_default makes a marked value
  // again in the row pass, and refresh_in_place overwrites marked nodes only. An unmarked node
  // counts as the statement's own value.
  node->flags |= EXPR_BUILDER_MARK;
  value->flags |= EXPR_BUILDER_MARK;
  *expr_vector_at(inst->assigned, column->position) = node;
  // dml_target_instance finds the insert's target by this flag, so an instance filled only by
  // defaults must carry it too.
  inst->flags |= TINST_VALUES_ASSIGNED;
  return true;
}

// The TIMESTAMP constant at the start of a default node's first-operand chain.
ExprNode* stamp_constant_of(ExprNode* node) {
  // When the column is not a TIMESTAMP, the slot holds a conversion whose operand is the constant
  // made by dml_assign_timestamp. The walk goes down first operands until it meets a TIMESTAMP
  // node, and gives null if the chain ends without one.
  while (node != nullptr && node->type.descriptor != nullptr && node->type.descriptor->type_code() != TYPE_TIMESTAMP &&
         node->operand_count > 0)
    node = expr_pair(node, 0)->operand;
  return node != nullptr && node->type.descriptor != nullptr && node->type.descriptor->type_code() == TYPE_TIMESTAMP
             ? node
             : nullptr;
}

// A default-made node of the previous row, given this row's value in place: true when done.
bool refresh_in_place(ExprNode* slot_node, const Timestamp64* stamp, const int64_t* number) {
  // A node without the mark came from the statement, for instance an explicit NULL that the
  // default replaces. It is left alone, and the caller builds a new node instead.
  if (slot_node == nullptr || (slot_node->flags & EXPR_BUILDER_MARK) == 0) return false;
  if (stamp != nullptr) {
    ExprNode* c = stamp_constant_of(slot_node);
    if (c == nullptr) return false;
    date_node_set_timestamp(c, *stamp);
    c->flags = (c->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    // Whatever was computed from the old stamp must not be reused. If the slot holds a conversion
    // above the constant, it is evaluated again here, so that the slot is ready to be stored.
    expr_invalidate_dependents(c);
    if (slot_node != c) {
      expr_invalidate(slot_node);
      expr_evaluate(slot_node);
    }
    return true;
  }
  const int code = slot_node->type.descriptor != nullptr ? slot_node->type.descriptor->type_code() : 0;
  // Only a bare constant can be overwritten. A slot holding a conversion has an operand and is
  // refused, as are types other than the three below; assign_number then builds a fresh literal.
  if ((slot_node->flags & EXPR_CONSTANT) == 0 || slot_node->operand_count != 0) return false;
  if (code == TYPE_BIGINT || code == TYPE_UNSIGNED_BIGINT) slot_node->value.i64 = *number;
  else if (code == TYPE_INT) slot_node->value.i32 = static_cast<int32_t>(*number);
  else return false;
  slot_node->flags = (slot_node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  expr_invalidate_dependents(slot_node);
  return true;
}

}  // namespace

// Tries to reuse the node made for the previous row, so that a long insert does not build new
// nodes for each row; only when that is refused is a constant built and put into the slot.
bool dml_assign_timestamp(TableInstance* inst, ColumnDef* column, const Timestamp64& stamp) {
  ExprNode* slot = inst->assigned != nullptr ? *expr_vector_at(inst->assigned, column->position) : nullptr;
  if (refresh_in_place(slot, &stamp, nullptr)) return true;
  ExprBuilder* b = builder_of(inst);
  ExprNode* c = b->new_null(TYPE_TIMESTAMP);
  if (c == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  date_node_set_timestamp(c, stamp);
  // The node was made as a NULL, so the NULL flag must go, or the stamp just set would still be
  // read as NULL.
  c->flags = (c->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  c = b->finish_node(c);
  return set_default_value(inst, column, c);
}

// ---- autoincrement ----

int64_t dml_partition_end(const TableDef* table, const ColumnDef* column) {
  const DbDictionary* d = table->database != nullptr ? db_dictionary(table->database) : nullptr;
  const int64_t id = d != nullptr ? d->global_id : 0x7fffffff;
  // The last value of this database's partition, itself still usable: with global id 2 and a
  // partition size of 1000 it is 3000.
  return (id + 1) * column->partition_size;
}

namespace {
bool global_id_unset(const TableDef* table) {
  const DbDictionary* d = table->database != nullptr ? db_dictionary(table->database) : nullptr;
  return d == nullptr || d->global_id == 0x7fffffff;
}
}  // namespace

// Reserves `count` consecutive numbers and returns the first: with the maximum at 10 and a count
// of 3, it returns 11 and leaves the maximum at 13. For a global column 0 means that nothing was
// reserved.
int64_t dml_next_autoincrement(TableDef* table, ColumnDef* column, int64_t count) {
  const bool global = (column->flags & COL_GLOBAL_AUTONUMBER) != 0;
  const int64_t end = global ? dml_partition_end(table, column) : 0;
  int64_t first;
  int64_t now;
  {
    // Reading and raising the maximum are one step under the table's lock; otherwise two tasks
    // could reserve the same numbers.
    QueueLockGuard g(&table->load_lock);
    first = column->autonumber_max + 1;
    column->autonumber_max += count;
    now = column->autonumber_max;
    // Takes the reservation back when the database has no global id or the range would pass the
    // partition's end. With the end at 3000 and the maximum at 2999, a count of 2 reaches 3001, so
    // the maximum returns to 2999.
    if (global && (global_id_unset(table) || now > end)) {
      column->autonumber_max -= count;
      return 0;
    }
  }
  // Near the partition's end the database's event of kind 13 is due; events are not built
  // yet (the event service answers nothing), so nothing is fired here.
  return first;
}

// NULL, a missing node and type codes outside 1 to 23 all give 0, so a caller that must tell NULL
// from zero tests the flag first, as the autoincrement code does.
int64_t dml_value_as_int64(ExprNode* node) {
  if (node == nullptr || (node->flags & EXPR_NULL) != 0 || node->type.descriptor == nullptr) return 0;
  const int code = node->type.descriptor->type_code();
  switch (code) {
    case TYPE_SMALLINT:
    case TYPE_INTERNAL_INT16: return node->value.i16;
    case TYPE_INT: return node->value.i32;
    case TYPE_TINYINT: return node->value.u8;
    case TYPE_BIGINT: return node->value.i64;
    case TYPE_UNSIGNED_INT: return node->value.u32;
    case TYPE_UNSIGNED_SMALLINT: return node->value.u16;
    case TYPE_UNSIGNED_BIGINT: return static_cast<int64_t>(node->value.u64);
    default: break;
  }
  if (code < 1 || code > 23) return 0;
  // Types without a case above go through a double, and the cast drops the fraction: 3.7 gives 3.
  return static_cast<int64_t>(node->type.descriptor->as_double(node));
}

namespace {

// A value that refers to columns waits for the row pass.
bool refers_to_columns(ExprNode* v) {
  // Searches the whole operand tree, so a column deep inside an expression also makes the value
  // wait.
  if (v == nullptr) return false;
  if ((v->flags & EXPR_COLUMN_REF) != 0) return true;
  for (uint32_t i = 0; i < v->operand_count; ++i) {
    ExprNode* op = expr_pair(v, i)->operand;
    if (op != nullptr && refers_to_columns(op)) return true;
  }
  return false;
}

bool assign_number(TableInstance* inst, ColumnDef* column, int64_t n) {
  ExprNode* slot = inst->assigned != nullptr ? *expr_vector_at(inst->assigned, column->position) : nullptr;
  if (refresh_in_place(slot, nullptr, &n)) return true;
  ExprBuilder* b = builder_of(inst);
  // The 64-bit column types get a literal that keeps all 64 bits. Other types start from an INT,
  // which set_default_value converts to the column's type.
  const int code = column->type_code();
  ExprNode* lit = code == TYPE_BIGINT || code == TYPE_UNSIGNED_BIGINT
                      ? b->new_bigint_literal(&n)
                      : b->new_literal_int(static_cast<int32_t>(n), TYPE_INT, 0);
  if (lit == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  return set_default_value(inst, column, lit);
}

}  // namespace

// Makes the column's value when the statement gave none. The kinds are tried in a fixed order:
// autoincrement, time stamp, login user, then the stored default; a column that has one of the
// first three never reaches its stored default. `row_pass` is 0 before rows are read,
// DML_FIRST_ROW_PASS for the first row and DML_ROW_PASS when values made earlier must be made
// again.
void dml_fill_column_default(ColumnDef* column, StatementContext* context, int row_pass, TableInstance* inst) {
  const uint32_t f = column->flags;
  const bool autoinc = (f & (COL_AUTONUMBER | COL_GLOBAL_AUTONUMBER)) != 0;
  const bool stamp = (f & (COL_DEFAULT_KIND_3 | COL_DEFAULT_KIND_4)) != 0;
  const bool user = (f & COL_DEFAULT_KIND_5) != 0;
  if (!autoinc && !stamp && !user && column->default_text == nullptr) return;
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return;
  ExprNode* v = tinst_assigned_value(inst, column->position);
  if (v != nullptr && (v->flags & EXPR_BUILDER_MARK) != 0) {
    // A value this routine made: the row pass of a later row makes it again; the statement
    // pass and the first row keep it (no autoincrement value is reserved twice).
    if (row_pass != DML_ROW_PASS) return;
    v = nullptr;
  }
  if (autoinc) {
    const bool global = (f & COL_GLOBAL_AUTONUMBER) != 0;
    if (v != nullptr) {
      // Before a row is read a column reference has no value to evaluate, so the decision is put
      // off to the row pass.
      if (row_pass == 0 && refers_to_columns(v)) return;
      if ((v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
      if (err_pending()) return;
      if ((v->flags & EXPR_NULL) == 0) {
        const int64_t n = dml_value_as_int64(v);
        TableDef* t = inst->table;
        QueueLockGuard g(&t->load_lock);
        // An explicit number above the maximum moves it, so that later generated numbers do not
        // repeat it: with the maximum at 10, inserting 50 makes 51 the next one, while inserting 7
        // changes nothing. In a global column a number beyond the partition's end is kept in the
        // row but does not move the maximum.
        if (n > column->autonumber_max && (!global || n <= dml_partition_end(t, column))) {
          column->autonumber_max = n;
          conn->generated = n;
        }
        return;
      }
      // An explicit NULL stays when the column allows it; otherwise it is replaced by a generated
      // number.
      if (column->accepts_null()) return;
    }
    const int64_t n = dml_next_autoincrement(inst->table, column, 1);
    // Zero means failure only for a global column. A plain column whose maximum was -1 really gets
    // the number 0, so there it is assigned.
    if (n != 0 || !global) {
      conn->generated = n;
      assign_number(inst, column, n);
    }
    return;
  }
  if (stamp || user) {
    if (v != nullptr) {
      if (row_pass == 0 && refers_to_columns(v)) return;
      if ((v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
      if (err_pending()) return;
      // The same rule as for autoincrement: an explicit value wins, and an explicit NULL gives way
      // to the default only where the column refuses NULL.
      if ((v->flags & EXPR_NULL) == 0 || column->accepts_null()) return;
    }
    if (stamp) {
      Database* db = inst->table != nullptr ? inst->table->database : nullptr;
      dml_assign_timestamp(inst, column,
                           dml_next_timestamp(db, conn->timestamp_increment, (f & COL_DEFAULT_KIND_4) != 0));
      return;
    }
    const char* name = conn->login_user != nullptr ? conn->login_user : "";
    ExprNode* lit = builder_of(inst)->new_string_literal(name);
    if (lit == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return;
    }
    set_default_value(inst, column, lit);
    return;
  }
  // Unlike the kinds above, a stored default does not replace an explicit NULL: any node in the
  // slot keeps it out.
  if (v != nullptr) return;
  ExprNode* d = g_default_compiler.load(std::memory_order_acquire)->compile_default(builder_of(inst), column);
  if (d == nullptr) return;
  tinst_assign_value(inst, column, d);
}

TableInstance* dml_target_instance(StatementContext* context) {
  for (TableInstance* i = context != nullptr ? sctx_first_table_instance(context) : nullptr; i != nullptr; i = i->next)
    if ((i->flags & TINST_VALUES_ASSIGNED) != 0) return i;
  err_set(ERR_NO_ROW_IDENTIFIER);
  return nullptr;
}

void dml_fill_defaults(StatementContext* context, int flag, TableInstance* inst) {
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return;
  conn->generated = 0;
  if (inst == nullptr) inst = dml_target_instance(context);
  if (inst == nullptr) {
    // Having no target is no failure here, so the error that dml_target_instance set is cleared
    // again.
    err_clear();
    return;
  }
  TableDef* t = inst->table;
  if (t == nullptr || !t->has_flag(TDEF_HAS_DEFAULT)) return;
  for (ColumnDef* c = t->columns; c != nullptr && !err_pending(); c = c->next) dml_fill_column_default(c, context, flag, inst);
}

// ---- the insert core ----

void dml_attach_transaction(TableInstance* inst, DmlConnectionState* conn) {
  // Rows in the temporary file (a connection's declared temporary table) keep undo entries
  // too; their log description writes no record (only the connection's unlogged count).
  TxnConnection* txn = conn != nullptr ? conn->txn : nullptr;
  if (inst->stored.log.table != nullptr) inst->stored.log.connection = txn;
  // Without a transaction the instance gets a null undo log, which also drops one left by an
  // earlier statement; the undo creator and flags stay as they were.
  UndoLog* undo = txn != nullptr ? txn->undo : nullptr;
  tinst_set_undo(inst, undo, inst->stored.undo.creator, inst->stored.undo.flags);
}

// Looks for the stored row with the primary key of the assigned values. Gives 1 with `inst`
// positioned on the row and the row locked, 0 when there is no such row, and -1 with an error
// raised.
int dml_find_existing_row(TableInstance* inst) {
  // The primary key's tree: the one of the definition's primary-key index, else one the
  // storage flags as the primary key.
  BtreeIndex* primary = nullptr;
  const IndexDef* key = inst->table != nullptr ? cat_table_primary_index(inst->table) : nullptr;
  for (uint32_t i = 0; i < inst->stored.index_count && primary == nullptr; ++i) {
    BtreeIndex* b = inst->stored.indexes[i];
    if (key != nullptr ? b->index_id == static_cast<uint16_t>(key->index_id) : (b->index_flags & IDX_PRIMARY_KEY) != 0)
      primary = b;
  }
  if (primary == nullptr) {
    err_raise1(ERR_NO_PRIMARY_KEY, table_name(inst));
    return -1;
  }
  const uint32_t n = tinst_column_total(inst);
  ExprNode* keys[BTREE_MAX_KEY_COLUMNS] = {};
  const uint32_t count = primary->key_columns;
  // The count is checked before use because `keys` has room for BTREE_MAX_KEY_COLUMNS values only.
  if (count == 0 || count > BTREE_MAX_KEY_COLUMNS) {
    err_raise1(ERR_NO_PRIMARY_KEY, table_name(inst));
    return -1;
  }
  for (uint32_t k = 0; k < count; ++k) {
    // An index column marked BTREE_ROW_COLUMN_AT_KEY sits in the row at its key position: key
    // column 1 is then row column 1.
    const uint32_t column = primary->columns[k].row_column == BTREE_ROW_COLUMN_AT_KEY ? k : primary->columns[k].row_column;
    ExprNode* v = column < n ? tinst_assigned_value(inst, column) : nullptr;
    if (v == nullptr) return 0;  // a key the defaults make is a new one
    if ((v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
    if (err_pending()) return -1;
    if ((v->flags & EXPR_NULL) != 0) return 0;  // a key column holds no NULL
    keys[k] = v;
  }
  // The row the key names, locked for its change. A lock that came after the read (another
  // transaction changed the row meanwhile) is judged again: the row must still hold the key.
  for (uint32_t round = 0; round < 100; ++round) {
    BtreeRowId row{};
    const int found = istore_lookup_row(primary, keys, count, &row);
    if (found == BTREE_CORRUPT) {
      if (!err_pending()) err_raise(ERR_TEXT_GENERATION);
      return -1;
    }
    if (found == 0) return 0;
    const int at = dml_reposition_target(inst, row);
    if (at < 0) return -1;
    // The row could not be positioned on after the lookup found it, so the key is looked up afresh
    // in the next round.
    if (at == 0) continue;
    const int locked = dml_lock_positioned_row(inst);
    if (locked < 0) return -1;
    if (locked == 0) {
      if (err_pending()) return -1;
      continue;
    }
    // An answer of 1 needs no second look. Any other positive answer leads to a new lookup, which
    // must name the same row; if the key has moved or gone, the lock is passed on and another
    // round starts.
    if (locked == 1) return 1;
    BtreeRowId again{};
    const int still = istore_lookup_row(primary, keys, count, &again);
    if (still == BTREE_CORRUPT) {
      if (!err_pending()) err_raise(ERR_TEXT_GENERATION);
      return -1;
    }
    if (still == 1 && again == row) return 1;
    dml_keep_positioned_lock(inst);
  }
  // Writers kept moving the key from row to row faster than it could be locked.
  err_raise1(ERR_LOCK_NOT_AVAILABLE, table_name(inst));
  return -1;
}

// Stores one row from the instance's assigned values and returns 0 or an error number. The order
// matters: existing row, defaults, evaluation, before trigger, NULL checks, store, after trigger.
// `*out` receives the generated number, or the autonumbered column's value once the row is built.
uint32_t dml_insert_prepared_row(TableDef* table, StatementContext* context, TriggerContext* triggers,
                                 TableInstance* inst, bool reset, int64_t* out, TableInstance* existing,
                                 DmlExistingRow* how) {
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return err_current_number();
  if (reset && (inst->flags & TINST_ROW_CACHED) != 0) dml_reset_row_buffer(inst);
  if (err_pending()) return err_current_number();
  if (existing != nullptr) {
    const int mode = how != nullptr ? how->mode : DML_EXISTING_UPDATE;
    if (how != nullptr) how->outcome = DML_ROW_INSERTED;
    if (mode != DML_EXISTING_ERROR) {
      // The lookup comes before the defaults are made, so a row that turns out to exist uses up no
      // autoincrement number. DML_EXISTING_ERROR skips the lookup and goes straight to the insert.
      const int found = dml_find_existing_row(existing);
      if (found < 0) return err_current_number();
      if (found == 1) {
        *out = conn->generated;
        uint32_t st = 0;
        if (mode == DML_EXISTING_UPDATE) {
          st = dml_update_row_at(context, existing);
          if (how != nullptr) how->outcome = DML_ROW_UPDATED;
        } else if (how != nullptr) {
          how->outcome = DML_ROW_SKIPPED;
        }
        // The row's lock stays with the transaction; the instance holds none for the next row.
        dml_keep_positioned_lock(existing);
        return err_pending() ? err_current_number() : st;
      }
    }
    // A new row: its defaults are made now.
    conn->generated = 0;
    // DML_ROW_PASS is needed because the slots may still hold default values made for the previous
    // row; those are made again, while the statement's own values stay.
    if (table->has_flag(TDEF_HAS_DEFAULT))
      for (ColumnDef* c = table->columns; c != nullptr && !err_pending(); c = c->next)
        dml_fill_column_default(c, context, DML_ROW_PASS, inst);
    if (err_pending()) return err_current_number();
  }
  const uint32_t n = table->column_count;
  if (inst->assigned == nullptr) {
    inst->assigned = expr_vector_new(nullptr, n);
    if (inst->assigned == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return ERR_OUT_OF_MEMORY;
    }
  }
  // The assigned values, evaluated.
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* v = *expr_vector_at(inst->assigned, i);
    if (v != nullptr && (v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
  }
  if (err_pending()) return err_current_number();
  *out = conn->generated;
  const uint32_t tf = triggers != nullptr ? triggers->flags : 0;
  // Triggers may change the new values. The saved ones are put back on the way out, after success
  // as after failure, so that a change made for one row does not reach the next.
  if ((tf & TRG_ROW) != 0) trg_save_new_values(triggers);
  if ((tf & (TRG_BEFORE_ROW | TRG_INSTEAD_OF)) != 0) {
    trg_fire(triggers, TRG_BASE_INSERT + 0);
    // An INSTEAD OF trigger takes the place of the insert: the function ends here with 0 and
    // stores no row.
    if (err_pending() || (tf & TRG_INSTEAD_OF) != 0) {
      trg_restore_new_values(triggers);
      return err_pending() ? err_current_number() : 0;
    }
    // Values a trigger assigned are evaluated too.
    for (uint32_t i = 0; i < n; ++i) {
      ExprNode* v = *expr_vector_at(inst->assigned, i);
      if (v != nullptr && (v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
    }
  }
  // The complete row: unassigned columns hold NULL.
  ExprNode* stack_row[32];
  std::vector<ExprNode*> heap_row;
  ExprNode** row = stack_row;
  // Tables of up to 32 columns use the stack array and need no allocation per row.
  if (n > 32) {
    heap_row.assign(n, nullptr);
    row = heap_row.data();
  }
  std::vector<ExprNode*> nulls;
  uint32_t status = 0;
  const bool recovering = (dml_task_flags() & DML_TASK_RECOVERY) != 0;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    const uint32_t p = c->position;
    if (p >= n) continue;
    ExprNode* v = *expr_vector_at(inst->assigned, p);
    if (v == nullptr) {
      v = g_default_expr_builder.new_null(c->type_code());
      if (v == nullptr) {
        err_raise(ERR_OUT_OF_MEMORY);
        status = ERR_OUT_OF_MEMORY;
        break;
      }
      // new_null is given only the type code; the copy brings the column's full type, parameter
      // included.
      v->type = c->type;
      nulls.push_back(v);
    }
    row[p] = v;
    if (c->is_autonumbered() && (v->flags & EXPR_NULL) == 0) {
      const int64_t k = dml_value_as_int64(v);
      conn->last_inserted = k;
      *out = k;
      // During recovery the rows arrive with their numbers already set, so the maximum is raised
      // from them: a row with 120 lifts a maximum of 100 to 120, and later inserts go on from 121.
      if (recovering && k > c->autonumber_max) c->autonumber_max = k;
    }
    // Tested after the before trigger has run, so a trigger can still supply a value for a column
    // that refuses NULL.
    if ((v->flags & EXPR_NULL) != 0 && !c->accepts_null()) {
      err_set2(ERR_NULL_KEY_REFUSED, column_name(c), table_name(inst));
      status = ERR_NULL_KEY_REFUSED;
      break;
    }
  }
  if (status == 0 && !err_pending()) {
    // Computed values may rest on assigned values that have changed since the last row, so they
    // are invalidated before the row is stored.
    dml_invalidate_computed(inst);
    if (err_pending()) {
      status = err_current_number();
    } else if (const uint32_t st = tinst_insert_row(inst, row); st != STAB_OK) {
      status = st;
    }
  } else if (status == 0) {
    status = err_current_number();
  }
  if (status == 0) {
    if ((tf & TRG_AFTER_ROW) != 0) trg_fire(triggers, TRG_BASE_INSERT + 2);
    if ((tf & TRG_ROW) != 0) trg_restore_new_values(triggers);
    if ((tf & TRG_STATEMENT) != 0 && !err_pending()) trg_store_transition_rows(triggers);
    if (err_pending()) status = err_current_number();
  } else if ((tf & TRG_ROW) != 0) {
    trg_restore_new_values(triggers);
  }
  // The NULL nodes belong to this function and `row` points at them, so they are freed only after
  // the insert, on the failing paths too.
  for (ExprNode* x : nulls) expr_free_with_value(x);
  return status;
}

uint32_t dml_insert_row(StatementContext* context, TableInstance* inst, TableInstance* existing) {
  if (inst == nullptr) inst = dml_target_instance(context);
  if (inst == nullptr) return err_current_number();
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return err_current_number();
  dml_attach_transaction(inst, conn);
  TriggerContext tc;
  if (!trg_begin(&tc, inst, TRG_BASE_INSERT)) {
    // trg_end is called even when trg_begin fails, so each path out of this function after
    // trg_begin passes through it.
    trg_end(&tc);
    return err_current_number();
  }
  int64_t value = 0;
  dml_insert_prepared_row(inst->table, context, &tc, inst, true, &value, existing);
  if (!err_pending() && (tc.flags & TRG_AFTER_STATEMENT) != 0) {
    conn->rows_affected = 1;
    trg_fire(&tc, TRG_BASE_INSERT + 3);
  }
  // Set again after the triggers, because inserts they run on this connection also write
  // last_inserted; the statement's own value must be the one left.
  if (!err_pending()) conn->last_inserted = value;
  const uint32_t st = trg_end(&tc);
  return err_pending() ? err_current_number() : st;
}

// Inserts each row the cursor delivers and returns how many went through. An error ends the loop
// and stays pending, so the count alone does not show success.
uint64_t dml_insert_all_rows(StatementContext* context) {
  TableInstance* inst = dml_target_instance(context);
  if (inst == nullptr) return 0;
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr || !dml_can_fetch(context)) return 0;
  dml_attach_transaction(inst, conn);
  TriggerContext tc;
  if (!trg_begin(&tc, inst, TRG_BASE_INSERT)) {
    trg_end(&tc);
    return 0;
  }
  TableDef* t = inst->table;
  // Stamps and autonumbers differ from row to row and are made again for each; other defaults are
  // made once, at the first row, and stay in their slots.
  const bool refill = t->has_flag(TDEF_DEFAULT_KIND_34) || t->has_flag(TDEF_AUTONUMBER);
  int64_t value = conn->generated;
  uint64_t count = 0;
  for (;;) {
    if (dml_fetch_next(context) != 1) break;
    if (count == 0 || refill) {
      conn->generated = 0;
      if (t->has_flag(TDEF_HAS_DEFAULT))
        for (ColumnDef* c = t->columns; c != nullptr && !err_pending(); c = c->next)
          dml_fill_column_default(c, context, count == 0 ? DML_FIRST_ROW_PASS : DML_ROW_PASS, inst);
    }
    // A limit of 0 means no limit. With a limit of 10 the loop ends when the eleventh row has been
    // fetched, and that row is not stored.
    if (conn->insert_row_limit != 0 && count >= conn->insert_row_limit) break;
    if (err_pending()) break;
    dml_insert_prepared_row(t, context, &tc, inst, true, &value, nullptr);
    if (err_pending()) break;
    // Rows taken over by an INSTEAD OF trigger count too, since they come back without an error.
    ++count;
  }
  if (!err_pending()) {
    // The statement trigger fires once after the loop, also when the cursor gave no row, and sees
    // the number of rows in rows_affected.
    if ((tc.flags & TRG_AFTER_STATEMENT) != 0) {
      conn->rows_affected = static_cast<int64_t>(count);
      trg_fire(&tc, TRG_BASE_INSERT + 3);
    }
    if (!err_pending()) conn->last_inserted = value;
  }
  trg_end(&tc);
  return count;
}

// Fires no triggers and does not attach the transaction: the row is stored with the log and undo
// settings the instance already has.
uint32_t dml_insert_into_instance(StatementContext* context, TableInstance* inst) {
  int64_t value = 0;
  return dml_insert_prepared_row(inst->table, context, nullptr, inst, true, &value, nullptr);
}

uint32_t dml_insert_plain(StatementContext* context) {
  TableInstance* inst = dml_target_instance(context);
  if (inst == nullptr) return err_current_number();
  int64_t value = 0;
  // Differs from dml_insert_into_instance in finding the target itself and in passing false for
  // `reset`, which leaves a cached row buffer as it is.
  return dml_insert_prepared_row(inst->table, context, nullptr, inst, false, &value, nullptr);
}
