// The statement context's life, binding lists, named entries and table list, and the
// connection services it reads.
#include "exec/statement_context.h"

#include <cstring>
#include <new>

#include "catalog/table_def.h"
#include "exec/exec_registry.h"
#include "exec/statement_connection.h"
#include "exec/table_instance.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/lock_manager.h"
#include "values/value_buffer.h"

// ---- Connection services -------------------------------------------------------------------

BindingChunk** StatementConnectionServices::free_binding_chunks(Connection*) {
  service_unavailable("conn_free_binding_chunks");
  return nullptr;
}

int StatementConnectionServices::isolation_setting(const Connection*) {
  service_unavailable("conn_isolation_setting");
  return -1;
}

int16_t* StatementConnectionServices::cursor_number(Connection*) {
  service_unavailable("conn_cursor_number");
  return nullptr;
}

namespace {

// Stands in while nothing is installed, so callers can use the services without a null check and
// get each member's failure value.
StatementConnectionServices g_unavailable_connection_services;
std::atomic<StatementConnectionServices*> g_connection_services{nullptr};

}  // namespace

void sctx_set_connection_services(StatementConnectionServices* services) {
  // Pairs with the acquire load in sctx_connection_services: a task that sees the pointer also
  // sees the object fully built. Just the pointer is stored, so the object must outlive its use.
  g_connection_services.store(services, std::memory_order_release);
}

StatementConnectionServices* sctx_connection_services() {
  StatementConnectionServices* s = g_connection_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_connection_services;
}

// ---- Binding chunks ------------------------------------------------------------------------

namespace {

// A zeroed chunk: from the connection's free list, else a new one. Chunks outlive the
// context that took them (they go back to the connection), so new ones come from the
// global heap, never from the context's heap, which may be destroyed before the
// connection ends.
BindingChunk* take_chunk(StatementContext* context) {
  BindingChunk** free_list = nullptr;
  // The list stays null without a connection, and also when the service is unavailable. Both cases
  // fall through to a new allocation.
  if (context->connection != nullptr) free_list = sctx_connection_services()->free_binding_chunks(context->connection);
  BindingChunk* chunk = nullptr;
  if (free_list != nullptr && *free_list != nullptr) {
    chunk = *free_list;
    *free_list = chunk->next;
  } else {
    chunk = static_cast<BindingChunk*>(heap_alloc(g_global_heap, HEAP_TAG_BINDING_CHUNK, sizeof(BindingChunk)));
    if (chunk == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  // A recycled chunk still carries its old entries and link. Clearing it removes the present bits
  // and ends the chain here, which sctx_set_entry relies on when it hooks the chunk in.
  std::memset(chunk, 0, sizeof(BindingChunk));
  return chunk;
}

// Returns a reference so that callers can replace the head itself. Any list number other than 0
// means the second list.
BindingChunk*& list_head(StatementContext* context, int list) { return context->bindings[list != 0 ? 1 : 0]; }

}  // namespace

// The quotient picks the chunk and the remainder the slot: with C entries per chunk, entry 2C+3 is
// slot 3 of the third chunk. A chain that is too short and a slot not marked present both give
// null.
BindingEntry* sctx_find_entry(StatementContext* context, uint32_t n, int list) {
  BindingChunk* chunk = list_head(context, list);
  for (uint32_t i = n / SCTX_CHUNK_ENTRIES; chunk != nullptr && i > 0; --i) chunk = chunk->next;
  if (chunk == nullptr) return nullptr;
  BindingEntry* e = &chunk->entries[n % SCTX_CHUNK_ENTRIES];
  return (e->flags & SCTX_ENTRY_PRESENT) != 0 ? e : nullptr;
}

BindingEntry* sctx_set_entry(StatementContext* context, int16_t type_code, int32_t param, uint32_t n, int list) {
  // Checked before the walk, because the loop below adds every missing chunk up to the one that
  // holds n; the limit bounds that growth.
  if (n > SCTX_MAX_BINDING_ENTRY) {
    err_raise(ERR_VALUE_OUT_OF_RANGE);
    return nullptr;
  }
  // Walks by the address of the link, not the chunk, so a missing chunk is hooked in the same way
  // at the head and at the end of the chain.
  BindingChunk** link = &list_head(context, list);
  for (uint32_t i = n / SCTX_CHUNK_ENTRIES;; --i) {
    if (*link == nullptr) {
      *link = take_chunk(context);
      // Chunks linked before the failure stay in the chain; they are zeroed, so they count as
      // having no entries.
      if (*link == nullptr) return nullptr;
    }
    if (i == 0) break;
    link = &(*link)->next;
  }
  BindingEntry* e = &(*link)->entries[n % SCTX_CHUNK_ENTRIES];
  e->type_code = type_code;
  e->param = param;
  e->flags |= SCTX_ENTRY_PRESENT;
  return e;
}

// Drops just the present bit. The chunk stays linked and keeps its place, since entry numbers
// depend on chunk positions.
void sctx_clear_entry(StatementContext* context, uint32_t n, int list) {
  if (BindingEntry* e = sctx_find_entry(context, n, list)) e->flags &= static_cast<uint8_t>(~SCTX_ENTRY_PRESENT);
}

// Counts the entries present, not the highest number used: with entries 0 and 7 set the answer is
// 2.
uint32_t sctx_count_entries(StatementContext* context, int list) {
  uint32_t count = 0;
  for (BindingChunk* c = list_head(context, list); c != nullptr; c = c->next) {
    for (const BindingEntry& e : c->entries) count += (e.flags & SCTX_ENTRY_PRESENT) != 0 ? 1 : 0;
  }
  return count;
}

// Puts the whole chain in front of the connection's free list. The entries are not cleared here,
// as take_chunk does that on reuse, and the caller must drop its own pointer to the chain
// afterwards.
void sctx_recycle_chunks(Connection* connection, BindingChunk* chain) {
  if (chain == nullptr) return;
  BindingChunk** free_list = connection != nullptr ? sctx_connection_services()->free_binding_chunks(connection) : nullptr;
  if (free_list == nullptr) {
    // No connection to keep them: they are freed.
    sctx_free_chunk_list(&chain);
    return;
  }
  BindingChunk* last = chain;
  while (last->next != nullptr) last = last->next;
  last->next = *free_list;
  *free_list = chain;
}

void sctx_free_chunk_list(BindingChunk** list) {
  BindingChunk* c = *list;
  *list = nullptr;
  while (c != nullptr) {
    // The link is read before the chunk that holds it is freed.
    BindingChunk* next = c->next;
    heap_free(c);
    c = next;
  }
}

// ---- Life ------------------------------------------------------------------------------------

StatementContext* sctx_create(void* heap, uint32_t flag) {
  void* block = heap_alloc(heap, HEAP_TAG_STATEMENT_CONTEXT, sizeof(StatementContext));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto* context = new (block) StatementContext();
  TaskContext* task = thr_current_task();
  // Without a current task the context has no connection; its binding chunks are then allocated
  // and freed instead of recycled.
  context->connection = task != nullptr ? task->connection : nullptr;
  context->flags = SCTX_OWN_STORAGE_ONLY | ((flag & 1) != 0 ? SCTX_CREATOR_FLAG : 0);
  // Column -1 with a null value is the empty state that drop_converted_value also restores.
  context->converted.column = -1;
  return context;
}

void sctx_set_isolation(StatementContext* context, int level, bool read_only, bool forward_only) {
  // Level -1 asks for the connection's own setting; any other level is stored as given.
  if (level == -1) {
    level = sctx_connection_services()->isolation_setting(context->connection);
    if (level < 0) level = 0;  // without the setting (291 raised) the lowest level
  }
  context->isolation = static_cast<int16_t>(level);
  // Both bits are cleared first, so a later call can also turn them off.
  context->flags = (context->flags & ~(SCTX_READ_ONLY | SCTX_FORWARD_ONLY)) | (read_only ? SCTX_READ_ONLY : 0) |
                   (forward_only ? SCTX_FORWARD_ONLY : 0);
}

// The context takes the builder over: sctx_drop_plan_builder destroys it. Until a cursor is set,
// expressions are built with the builder's own expression builder.
void sctx_attach_plan_builder(StatementContext* context, StatementPlanBuilder* builder) {
  context->plan_builder = builder;
  context->expr_builder = builder != nullptr ? builder->expr_builder() : nullptr;
}

void sctx_set_plan_root(StatementContext* context, StatementCursor* cursor) {
  context->cursor = cursor;
  context->expr_builder = cursor != nullptr ? cursor->expr_builder() : nullptr;
}

void sctx_drop_plan_builder(StatementContext* context) {
  StatementPlanBuilder* builder = context->plan_builder;
  if (builder == nullptr) return;
  // With a cursor set, expr_builder already belongs to the plan and must survive the builder;
  // without one it would point into the object destroyed below.
  const bool builder_expressions = context->cursor == nullptr;
  context->plan_builder = nullptr;
  // The expression builder was the optimizer's until a plan took over.
  if (builder_expressions) context->expr_builder = nullptr;
  builder->destroy();
}

// Runs the optimizer unless the builder has already optimized, then opens the cursor. With no
// builder attached it goes straight to opening. Answers 1 on success, else 0.
int sctx_optimize(StatementContext* context) {
  StatementPlanBuilder* builder = context->plan_builder;
  if (builder != nullptr && !builder->optimized() && builder->optimize_statement() == 0) {
    sctx_drop_plan_builder(context);
    return 0;
  }
  // An optimize-only statement keeps its builder attached and opens nothing.
  if ((context->flags & SCTX_OPTIMIZE_ONLY) != 0) return 1;
  sctx_drop_plan_builder(context);
  if (context->cursor == nullptr) return 0;
  return context->cursor->open() != 0 ? 1 : 0;
}

TableInstance* sctx_first_table_instance(StatementContext* context) {
  return context->cursor != nullptr ? context->cursor->first_table_instance() : nullptr;
}

uint32_t sctx_lock_tables(StatementContext* context) {
  if ((context->flags & SCTX_TABLES_LOCKED) != 0) return ERR_SUCCESS;
  context->flags |= SCTX_TABLES_LOCKED;
  for (TableInstance* inst = sctx_first_table_instance(context); inst != nullptr; inst = inst->next) {
    // An instance that already holds its table lock is passed over, so the lock is not requested
    // again for it.
    if ((inst->flags & TINST_TABLE_LOCK_HELD) != 0) continue;
    const uint32_t status = lk_table_lock(inst->table_id, LK_MODE_SHARED, 1);
    if (status != ERR_SUCCESS) {
      err_raise(status);
      return status;
    }
    inst->flags |= TINST_TABLE_LOCK_HELD;
  }
  return ERR_SUCCESS;
}

void sctx_cursor_rewind(StatementContext* context) {
  if (context->cursor != nullptr) context->cursor->rewind();
}

namespace {

void drop_converted_value(StatementContext* context) {
  // Gives back the one reference held here; the reset below makes a second call harmless.
  if (context->converted.value != nullptr) ref_release(context->converted.value);
  context->converted.value = nullptr;
  context->converted.column = -1;
}

}  // namespace

// Ends the auxiliary object first, then the cursor and its plan. Answers what the cursor's close
// answered, or 1 when there was no cursor, so a second call does no harm.
int sctx_close_cursor(StatementContext* context) {
  if (CursorAuxiliary* aux = context->cursor_auxiliary) {
    context->cursor_auxiliary = nullptr;
    aux->destroy();
  }
  int result = 1;
  if (StatementCursor* cursor = context->cursor) {
    // The result is kept while the plan is destroyed, so a failed close still frees the plan.
    result = cursor->close();
    cursor->destroy_plan();
  }
  context->cursor = nullptr;
  // The expression builder came from the cursor, so it must not outlive it.
  context->expr_builder = nullptr;
  drop_converted_value(context);
  return result;
}

void sctx_destroy(StatementContext* context) {
  if (context == nullptr) return;
  // A context with this hook is ended by the hook alone; none of the steps below run for it.
  if (context->table_cursor_teardown != nullptr) {
    context->table_cursor_teardown(context);
    return;
  }
  if (void* direct = context->direct_cursor) {
    context->direct_cursor = nullptr;
    context->direct_cursor_delete(context, direct);
  }
  // Must come before the cursor is closed, because it looks at the cursor to decide whose
  // expression builder is in use.
  sctx_drop_plan_builder(context);
  heap_free(context->capture_writer);
  context->capture_writer = nullptr;
  sctx_close_cursor(context);
  nodelist_clear(&context->parameters);
  // Taken by reference so the context's own head is cleared once its chunks have gone back to the
  // connection.
  for (BindingChunk*& chain : context->bindings) {
    sctx_recycle_chunks(context->connection, chain);
    chain = nullptr;
  }
  sctx_free_table_list(context->tables);
  context->tables = nullptr;
  if (SctxProviderParts* parts = context->provider_parts) {
    context->provider_parts = nullptr;
    // Open parts are closed and handed back to their providers while the part objects still exist;
    // their memory goes in the next call.
    sctx_close_provider_parts(parts, true);
    sctx_free_provider_parts(parts);
  }
  context->api.set_result_table(nullptr);
  context->api.destroy();
  if (context->sub_statement_heap != nullptr) heap_destroy(&context->sub_statement_heap);
  context->sub_statements = nullptr;
  for (NamedEntry* e = context->named_entries; e != nullptr;) {
    // The link is read before the entry is freed. The name is a separate block and is freed with
    // it; the expression is not freed here.
    NamedEntry* next = e->next;
    heap_free(e->name);
    heap_free(e);
    e = next;
  }
  context->named_entries = nullptr;
  // The object was built by placement new in a heap block, so its destructor is run by hand before
  // the block is freed.
  context->~StatementContext();
  heap_free(context);
}

// ---- Named entries and tables ----------------------------------------------------------------

int sctx_add_named_expression(StatementContext* context, const char* name, void* object, SctxNameTranslator translate,
                              void* cookie) {
  // Translation comes before any allocation, so a missing translator or a null answer leaves
  // nothing to undo. No error is raised here for either case.
  ExprNode* expression = translate != nullptr ? translate(context->expr_builder, name, cookie) : nullptr;
  if (expression == nullptr) return 0;
  const size_t length = std::strlen(name);
  auto* copy = static_cast<char*>(heap_alloc(context, HEAP_TAG_GENERIC, length + 1));
  auto* entry = static_cast<NamedEntry*>(heap_alloc(context, HEAP_TAG_NAMED_ENTRY, sizeof(NamedEntry)));
  // Either allocation may have failed alone, so both are handed back.
  if (copy == nullptr || entry == nullptr) {
    heap_free(copy);
    heap_free(entry);
    err_raise(ERR_OUT_OF_MEMORY);
    return 0;
  }
  std::memcpy(copy, name, length + 1);
  entry->name = copy;
  entry->expression = expression;
  entry->object = object;
  // New entries go to the front, so of two entries with the same name sctx_find_named_entry finds
  // the later one.
  entry->next = context->named_entries;
  context->named_entries = entry;
  return 1;
}

NamedEntry* sctx_find_named_entry(StatementContext* context, const char* name) {
  for (NamedEntry* e = context->named_entries; e != nullptr; e = e->next) {
    // The comparison is exact, case included.
    if (std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

bool sctx_add_table(StatementContext* context, TableDef* table) {
  SctxTableList* list = context->tables;
  if (list == nullptr || list->count == list->capacity) {
    // Grows by a fixed step: with step S the first table makes room for S, and table S+1 for 2S.
    const uint32_t capacity = (list != nullptr ? list->capacity : 0) + SCTX_TABLE_LIST_STEP;
    const size_t bytes = offsetof(SctxTableList, items) + sizeof(TableDef*) * capacity;
    auto* grown = static_cast<SctxTableList*>(heap_alloc(context, HEAP_TAG_GENERIC, bytes));
    // On failure the old list stays in place and the new table is neither stored nor counted.
    if (grown == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    grown->capacity = capacity;
    grown->count = list != nullptr ? list->count : 0;
    // The references move with the pointers, so no table is counted again when the list grows.
    for (uint32_t i = 0; i < grown->count; ++i) grown->items[i] = list->items[i];
    heap_free(list);
    context->tables = list = grown;
  }
  // Provider tables (kind 6) are the provider's: the list neither counts nor releases them.
  if (table->kind != TABLE_KIND_PROVIDER) table->add_ref();
  // Duplicates are not looked for: a table added twice takes two places and, unless it is a
  // provider's, two references.
  list->items[list->count++] = table;
  return true;
}

void sctx_free_table_list(SctxTableList* list) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < list->count; ++i) {
    TableDef* t = list->items[i];
    // Mirrors sctx_add_table, one release for each reference taken there; a table's kind must
    // therefore not change while it is listed.
    if (t != nullptr && t->kind != TABLE_KIND_PROVIDER) t->release();
  }
  heap_free(list);
}
