// A table instance's life in a statement: creation through its table's factory with the
// access-cost factor, column entries, assigned values, the lock of the current row and the
// end of the instance. See table_instance.h.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "catalog/column_def.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "optimizer/expr_translate.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

std::atomic<TableInstanceFactory*> g_storage_factory{nullptr};
std::atomic<TableInstanceFactory*> g_provider_factory{nullptr};

// Catalog tables have ids up to this one; user tables lie above it.
constexpr uint32_t kLastSystemTableId = 62;
// A table without an id (an ad-hoc definition).
constexpr uint32_t kNoTableId = 0xFFFFFFFFu;

// Where the instance's own small records live: near its statement's context, else in the
// task heap.
void* near_instance(TableInstance* inst) { return inst->statement; }

}  // namespace

void tinst_set_storage_factory(TableInstanceFactory* factory) {
  g_storage_factory.store(factory, std::memory_order_release);
}

void tinst_set_provider_factory(TableInstanceFactory* factory) {
  g_provider_factory.store(factory, std::memory_order_release);
}

// ---- The stored-table factory ------------------------------------------------------------------

TableInstance* StoredTableInstanceFactory::create_instance(TableDef* table, void*) {
  StoredTableRef* ref = tables_ != nullptr ? tables_->find(static_cast<int32_t>(table->id())) : nullptr;
  return tinst_new_over_stored(ref, this);
}

void StoredTableInstanceFactory::instance_gone(TableInstance* inst) { tinst_delete_over_stored(inst); }

TableInstance* tinst_new_over_stored(const StoredTableRef* ref, TableInstanceFactory* factory) {
  if (ref == nullptr || ref->storage == nullptr || ref->layout == nullptr) {
    // The catalog has no stored part loaded for the definition.
    if (!err_pending()) service_unavailable("stored part of a table");
    return nullptr;
  }
  auto* inst = new (std::nothrow) TableInstance();
  if (inst == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  tinst_open(inst, ref->storage, ref->layout, ref->indexes, ref->index_count, ref->object_number, 0, 0);
  tinst_set_undo(inst, nullptr, ref->creator);
  // The table's log description; the row drivers name the connection (dml_attach_transaction).
  inst->stored.log.table = ref->log_table;
  inst->factory = factory;
  return inst;
}

void tinst_delete_over_stored(TableInstance* inst) {
  tinst_close(inst);
  delete inst;
}

// ---- Creation ------------------------------------------------------------------------------------

const char* tinst_error_name(const TableInstance* inst) {
  if (inst->table_name != nullptr) return inst->table_name;
  const char* n = inst->table != nullptr ? inst->table->name_text() : nullptr;
  return n != nullptr ? n : "";
}

uint32_t tinst_column_total(const TableInstance* inst) {
  return inst->table != nullptr ? inst->table->column_count : inst->stored.layout->column_count;
}

double tinst_access_cost_factor(double rows) {
  if (rows == TINST_ACCESS_COST_NO_ESTIMATE) return TINST_ACCESS_COST_DEFAULT;
  return std::pow(TINST_ACCESS_COST_BASE, std::log10(rows)) / rows;
}

TableInstance* sctx_new_table_instance(void* owner, TableDef* table) {
  const bool own_storage = table->has_flag(TDEF_HAS_STORAGE);
  TableInstanceFactory* factory =
      (own_storage ? g_storage_factory : g_provider_factory).load(std::memory_order_acquire);
  if (factory == nullptr) {
    service_unavailable(own_storage ? "table instance of a stored table" : "table instance of the storage provider");
    return nullptr;
  }
  TableInstance* inst = factory->create_instance(table, owner);
  if (inst == nullptr) return nullptr;
  inst->factory = factory;
  inst->table = table;
  inst->table_id = table->id();
  const double rows = static_cast<double>(cat_table_row_count(table));
  inst->access_cost = tinst_access_cost_factor(rows);
  return inst;
}

TableInstance* sctx_open_table_instance(StatementContext* context, TableDef* table) {
  TableInstance* inst = sctx_new_table_instance(context, table);
  if (inst == nullptr) return nullptr;
  table->add_ref();
  inst->flags |= TINST_TABLE_REFERENCED;
  inst->name_ref = table->name;
  if (inst->name_ref != nullptr) name_add_ref(inst->name_ref);
  inst->table_name = table->name_text();
  inst->next = nullptr;
  inst->isolation = table->has_flag(TDEF_OWNED_BASE) ? static_cast<uint8_t>(context->isolation) : 0;
  inst->stored.isolation = inst->isolation;
  tinst_set_statement(inst, context);
  return inst;
}

void tinst_set_statement(TableInstance* inst, StatementContext* context) { inst->statement = context; }

// ---- Columns and assigned values -----------------------------------------------------------------

TinstColumnEntry* tinst_column_entry(TableInstance* inst, ColumnDef* column) {
  TinstColumnEntry** link = &inst->columns;
  while (*link != nullptr && (*link)->column->column_number < column->column_number) link = &(*link)->next;
  if (*link != nullptr && (*link)->column == column) return *link;
  auto* e = static_cast<TinstColumnEntry*>(heap_alloc(near_instance(inst), HEAP_TAG_TINST_COLUMN,
                                                      sizeof(TinstColumnEntry)));
  if (e == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  e->column = column;
  e->owner = inst;
  e->next = *link;
  *link = e;
  return e;
}

bool tinst_add_all_columns(TableInstance* inst) {
  TableDef* t = inst->table;
  if (t == nullptr) return true;
  if (t->id() > kLastSystemTableId && t->id() != kNoTableId && err_pending()) return true;
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    if (tinst_column_entry(inst, c) == nullptr) return false;
  }
  return true;
}

namespace {

// Each kept node once (a node handed over twice is still freed once).
void free_made_nodes(TableInstance* inst) {
  std::vector<ExprNode*>& made = inst->made_nodes;
  if (made.size() > 1) {
    std::sort(made.begin(), made.end());
    made.erase(std::unique(made.begin(), made.end()), made.end());
  }
  for (ExprNode* n : made) expr_free_with_value(n);
  inst->made_nodes.clear();
}

}  // namespace

void tinst_keep_made_node(TableInstance* inst, ExprNode* node) { inst->made_nodes.push_back(node); }

void tinst_keep_conversion_chain(TableInstance* inst, ExprNode* converted, ExprNode* value) {
  for (ExprNode* n = converted; n != nullptr && n != value;
       n = n->operand_count > 0 ? expr_pair(n, 0)->operand : nullptr) {
    inst->made_nodes.push_back(n);
  }
}

void tinst_clear_assigned(TableInstance* inst) {
  if (inst->assigned != nullptr) {
    for (uint32_t i = 0; i < inst->assigned->count; ++i) *expr_vector_at(inst->assigned, i) = nullptr;
  }
  free_made_nodes(inst);
}

ExprNode* tinst_combine_values(ExprBuilder* builder, ExprNode* earlier, ExprNode* later) {
  return expr_combine_values(builder, earlier, later);
}

bool tinst_assign_value(TableInstance* inst, ColumnDef* column, ExprNode* value) {
  TableDef* t = inst->table;
  const uint32_t count = t != nullptr ? t->column_count : 0;
  if (column->position >= count) {
    err_raise(ERR_COLUMN_NOT_FOUND);
    return false;
  }
  void* near = near_instance(inst);
  if (inst->assigned == nullptr) {
    inst->assigned = expr_vector_new(near, count);
    inst->assigned_second = inst->assigned != nullptr ? expr_vector_new(near, count) : nullptr;
    if (inst->assigned == nullptr || inst->assigned_second == nullptr) {
      expr_vector_free(inst->assigned);
      inst->assigned = nullptr;
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
  }
  ExprBuilder* builder = inst->statement != nullptr && inst->statement->expr_builder != nullptr
                             ? inst->statement->expr_builder
                             : &g_default_expr_builder;
  // The default builder's nodes are nobody's: the instance keeps them until its values are
  // cleared (a statement's builder keeps its own).
  const bool keep_made = builder == &g_default_expr_builder;
  // A value of the column's own type needs no conversion node.
  const TypeRef& want = column->type;
  const bool same_type = value->type.descriptor == want.descriptor && value->type.param == want.param &&
                         value->type.user_type_id == want.user_type_id;
  ExprNode* converted = same_type ? value : builder->convert_to_typeref(value, &want, 0, true);
  if (converted == nullptr || converted == builder->error_result()) {
    err_raise(ERR_CANNOT_CONVERT);
    return false;
  }
  if (keep_made && converted != value) tinst_keep_conversion_chain(inst, converted, value);
  ExprNode** slot = expr_vector_at(inst->assigned, column->position);
  ExprNode* node = converted;
  if (*slot != nullptr) {
    node = tinst_combine_values(builder, *slot, converted);
    if (node == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    if (keep_made) inst->made_nodes.push_back(node);
  }
  if (column->type.descriptor != nullptr && column->type.descriptor->type_code() == TYPE_JAVA_OBJECT) {
    node = builder->new_value_copy(node);
    if (node == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    if (keep_made) inst->made_nodes.push_back(node);
  }
  *slot = node;
  inst->flags |= TINST_VALUES_ASSIGNED;
  return true;
}

bool tinst_assign_column(TinstColumnEntry* entry, ExprNode* value) {
  return tinst_assign_value(entry->owner, entry->column, value);
}

ExprNode* tinst_assigned_value(TableInstance* inst, uint32_t position) {
  if (inst->assigned == nullptr || position >= inst->assigned->count) return nullptr;
  return *expr_vector_at(inst->assigned, position);
}

// ---- The current row's lock ----------------------------------------------------------------------

namespace {

// The lock manager's marks on a row lock, by meaning: the row was deleted when the lock
// was attached; the row's page changed under a fully marking latch (a delete took the row
// away); the row changed under a latch and must be read again.
bool marked_gone(uint8_t flags) { return (flags & (ROWLOCK_DELETED_MARK | ROWLOCK_PAGE_CHANGED)) != 0; }
bool marked_reread(uint8_t flags) { return (flags & ROWLOCK_LATCH_CHANGED) != 0; }

void discard_current_row(TableInstance* inst, LockMode answer) {
  lk_row_release(&inst->row_lock.lock, answer);
  inst->stored.row = BtreeRowId{0, ROW_SLOT_NONE};
  inst->held_mode = LK_MODE_NONE;
}

// The row's values read again under the lock it now holds (when the instance has them).
// False for a damaged row (error 292 recorded by the read) or no memory (raised).
bool reread_current_row(TableInstance* inst) {
  if (inst->current_values == nullptr || inst->stored.layout == nullptr) return true;
  const uint32_t n = inst->current_values->count;
  if (n == 0) return true;
  // The stored part reads into an array in column-list order.
  ExprNode* stack_nodes[32];
  ExprNode** nodes = n <= 32 ? stack_nodes : new (std::nothrow) ExprNode*[n];
  if (nodes == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // A read fills fresh nodes only: the old value goes, and what used it is stale.
    ExprNode* node = *expr_vector_at(inst->current_values, i);
    nodes[i] = node;
    if (node == nullptr) continue;
    if ((node->flags & EXPR_NULL) == 0 || (node->flags & EXPR_OWNS_VALUE) != 0) node->type.descriptor->release_value(node);
    node->flags = (node->flags & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE)) | EXPR_NULL;
    expr_invalidate_dependents(node);
  }
  const uint32_t status = stab_read_current(&inst->stored, nodes);
  if (nodes != stack_nodes) delete[] nodes;
  return status == STAB_OK;
}

}  // namespace

int tinst_lock_current_row(TableInstance* inst, bool for_update) {
  RowLock* lock = &inst->row_lock.lock;
  const TableDef* t = inst->table;
  const int32_t kind = t != nullptr ? t->kind : TABLE_KIND_BASE;
  const bool attached = lk_row_is_attached(lock);
  // Other tasks mark the lock's flags under its bucket lock: read them through it.
  const uint8_t marks = attached ? lk_row_flags(lock) : 0;
  // The flag tells of this call only.
  inst->flags &= ~TINST_ROW_READ_AGAIN;
  // 1. Temporary tables are the connection's own: only a row that went is refused.
  if (kind == TABLE_KIND_TEMP_GLOBAL || kind == TABLE_KIND_TEMP_LOCAL) return (marks & ROWLOCK_PAGE_CHANGED) != 0 ? 0 : 1;
  // 2. No row, or a provider's table.
  if ((!attached && inst->stored.row.slot == ROW_SLOT_NONE) || kind == TABLE_KIND_PROVIDER) return 1;
  if (!attached) return 0;
  // 3. Catalog tables (creator 0) take no row locks.
  if (t != nullptr && t->owner == 0) return marked_gone(marks) ? 0 : 1;
  // 4. The mode the isolation level asks for.
  LockMode mode = LK_MODE_SHARED;
  if (for_update) {
    const uint32_t status = lk_table_lock(inst->table_id, LK_MODE_QUALIFIED_B | LK_QUALIFIER_TABLE, 0);
    if (status != ERR_SUCCESS) {
      dml_raise_error(status, inst->table_name);
      return 0;
    }
    mode = LK_MODE_EXCLUSIVE;
  } else if (inst->isolation == 0 || inst->isolation == 3) {
    return marked_gone(marks) ? 0 : 1;
  } else if (inst->isolation == 1) {
    mode = LK_LOCAL_ONLY;
  }
  // 5. The row lock. A lock for update the instance did not hold yet comes after the row was
  // read: another transaction may have changed the row and committed in between, and only
  // latched tables mark the locks such changes pass over, so the row is read again.
  const bool locked_late = for_update && lk_mode_combine(lock->mode, mode) != lock->mode;
  LockMode answer = LK_MODE_NONE;
  const uint32_t status = lk_row_acquire(lock, mode, &answer);
  if (status != ERR_SUCCESS) {
    dml_raise_error(status, inst->table_name);
    return 0;
  }
  const uint8_t granted_marks = lk_row_flags(lock);
  if (marked_gone(granted_marks)) {
    discard_current_row(inst, answer);
    return 0;
  }
  // A row deleted meanwhile in a table whose changes mark no locks is found gone here.
  if (inst->stored.storage != nullptr && !stab_revalidate(&inst->stored)) {
    inst->held_mode = LK_MODE_NONE;
    return 0;
  }
  const bool read_again = marked_reread(granted_marks) || locked_late;
  if (read_again && inst->stored.storage != nullptr) inst->flags |= TINST_ROW_READ_AGAIN;
  if (read_again && inst->stored.storage != nullptr && !reread_current_row(inst)) {
    // A row whose bytes are damaged cannot be used: the read's error stands.
    inst->held_mode = LK_MODE_NONE;
    return 0;
  }
  inst->held_mode = inst->isolation == 0 ? LK_MODE_NONE : LK_MODE_SHARED;
  return 1;
}

// ---- Owned records and the end ----------------------------------------------------------------------

TinstPair* tinst_new_pair(TableInstance* inst, void* first, void* second) {
  struct Block {
    TinstOwnedBlock link;
    TinstPair pair;
  };
  auto* b = static_cast<Block*>(heap_alloc(near_instance(inst), HEAP_TAG_TINST_PAIR, sizeof(Block)));
  if (b == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  b->pair = TinstPair{first, second};
  b->link.next = inst->owned_blocks;
  inst->owned_blocks = &b->link;
  return &b->pair;
}

TinstColumnLink* tinst_new_column_link(TableInstance* inst, uint32_t position, ColumnDef* column) {
  struct Block {
    TinstOwnedBlock link;
    TinstColumnLink column;
  };
  auto* b = static_cast<Block*>(heap_alloc(near_instance(inst), HEAP_TAG_TINST_PAIR, sizeof(Block)));
  if (b == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  b->column = TinstColumnLink{position, inst, column};
  b->link.next = inst->owned_blocks;
  inst->owned_blocks = &b->link;
  return &b->column;
}

void tinst_destroy(TableInstance* inst) {
  if (inst == nullptr) return;
  for (TinstOwnedBlock* b = inst->owned_blocks; b != nullptr;) {
    TinstOwnedBlock* next = b->next;
    heap_free(b);
    b = next;
  }
  inst->owned_blocks = nullptr;
  for (TinstColumnEntry* e = inst->columns; e != nullptr;) {
    TinstColumnEntry* next = e->next;
    heap_free(e);
    e = next;
  }
  inst->columns = nullptr;
  // The column-reference nodes the instance made (dml_ensure_column_node) go with it;
  // nodes its owner put there stay the owner's.
  if (inst->current_values != nullptr) {
    dml_reset_row_buffer(inst);
    NodeVector* v = inst->current_values;
    for (uint32_t i = 0; i < v->count; ++i) {
      ExprNode** slot = expr_vector_at(v, i);
      // Nodes the statement's translation registered (a plan's column nodes) are its own.
      if (*slot == nullptr || (*slot)->routine != dml_eval_column || ((*slot)->flags & XLATE_NODE_REGISTERED) != 0) continue;
      ExprNode* n = *slot;
      if ((n->flags & EXPR_NULL) == 0 || (n->flags & EXPR_OWNS_VALUE) != 0) n->type.descriptor->release_value(n);
      heap_free(n);
      *slot = nullptr;
    }
  }
  free_made_nodes(inst);
  for (NodeVector** v : {&inst->current_values, &inst->assigned, &inst->assigned_second, &inst->further_values,
                         &inst->expected_values, &inst->preset_values}) {
    expr_vector_free(*v);
    *v = nullptr;
  }
  name_release(inst->name_ref);
  name_release(inst->correlation);
  inst->name_ref = inst->correlation = nullptr;
  // What the end still needs once the factory has the instance back.
  TableDef* table = inst->table;
  const uint32_t table_id = inst->table_id;
  const bool table_locked = (inst->flags & TINST_TABLE_LOCK_HELD) != 0;
  const bool referenced = (inst->flags & TINST_TABLE_REFERENCED) != 0;
  lk_row_release_if_attached(&inst->row_lock.lock);
  if (inst->factory != nullptr) inst->factory->instance_gone(inst);
  if (table_locked) lk_table_unuse(table_id);
  // The reference taken at the open goes whatever the table's kind: a definition without an
  // id keeps no other owner of that reference.
  if (referenced && table != nullptr) table->release();
}
