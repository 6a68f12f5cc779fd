// The statement context: the execution context of one statement from its preparation to
// its end. It belongs to one connection and holds the statement's parameter values, the
// catalog tables it names, the provider parts of sub-statements served by other table
// providers, the plan builder while the plan is built, the cursor of the built plan, the
// expression builder in which the statement's expressions live, the type bindings the
// client asked for and the named entries of the statement. One call (sctx_destroy) tears
// down everything it owns, in a fixed order.
//
// Binding lists are chains of chunks of 32 entries; entry n lies in chunk n / 32 at
// position n % 32. Chunks come from the connection's free list (else the global heap) and
// are zeroed when taken; a destroyed context gives its chunks back to the connection.
//
// The plan builder and the plan's cursor are reached through the two small interfaces
// below (StatementPlanBuilder: the query optimizer; StatementCursor: the cursor interface
// of the statement root). Their owners implement them; the context calls nothing else of
// them.
//
// Thread-safety: a context belongs to its connection and is used by the one task that
// serves the connection; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/statement_api.h"
#include "values/node_vector.h"

class Connection;
class ExprBuilder;
class TableDef;
struct TableInstance;
struct InternedName;
class EngineHeap;
class RefObject;
class StatementContext;

// ---- Flags of a statement context ----------------------------------------------------------
inline constexpr uint32_t SCTX_OPTIMIZE_ONLY = 0x2;        // optimise without opening the plan
inline constexpr uint32_t SCTX_NO_POSITIONED_CHANGE = 0x8;
inline constexpr uint32_t SCTX_READ_ONLY = 0x10;            // also the binder's read-only flag
inline constexpr uint32_t SCTX_FORWARD_ONLY = 0x20;
inline constexpr uint32_t SCTX_FROM_PLAN_CACHE = 0x40;      // taken from a plan cache, or built after a stable lookup
inline constexpr uint32_t SCTX_OWN_STORAGE_ONLY = 0x80;     // every table is the engine's own (set at creation)
inline constexpr uint32_t SCTX_EXTENSION_ROWS = 0x100;
inline constexpr uint32_t SCTX_NO_ROWS = 0x200;
inline constexpr uint32_t SCTX_CURSOR_FLAG_800 = 0x400;     // copy of the preparation's cursor flag 0x800
inline constexpr uint32_t SCTX_TABLES_LOCKED = 0x800;
inline constexpr uint32_t SCTX_BOUND_ONLY = 0x1000;
inline constexpr uint32_t SCTX_DESCRIBE_ONLY = 0x2000;
inline constexpr uint32_t SCTX_SINGLE_TABLE = 0x8000;
inline constexpr uint32_t SCTX_CREATOR_FLAG = 0x10000;      // bit 0 of the creator's flag argument
inline constexpr uint32_t SCTX_BINDING_MODE_4 = 0x80000;

// ---- Binding chunks --------------------------------------------------------------------------
inline constexpr uint32_t SCTX_CHUNK_ENTRIES = 32;
inline constexpr uint8_t SCTX_ENTRY_PRESENT = 0x1;

struct BindingEntry {
  int16_t type_code;
  uint8_t flags;   // SCTX_ENTRY_PRESENT
  uint8_t spare;
  int32_t param;   // length, or precision and scale
};

// A link followed by 32 entries of 8 bytes. With 4-byte pointers a chunk took 4 + 32 * 8 =
// 260 bytes; here it is sizeof(void*) + 256 = 264.
struct BindingChunk {
  BindingChunk* next;
  BindingEntry entries[SCTX_CHUNK_ENTRIES];
};
static_assert(sizeof(BindingChunk) == sizeof(void*) + SCTX_CHUNK_ENTRIES * 8);

// The two binding lists: the client's result-column types (kept for the life of the
// cursor) and the bindings of one request (recycled at its end).
inline constexpr int SCTX_RESULT_BINDINGS = 0;
inline constexpr int SCTX_REQUEST_BINDINGS = 1;

// A named entry: a name of the statement, the expression translated from it and an object
// of the caller. 16 bytes with 4-byte pointers; four pointers here.
struct NamedEntry {
  NamedEntry* next;
  char* name;         // private copy (heap tag 1)
  ExprNode* expression;
  void* object;
};

// The counted list of the catalog tables the statement names. With 4-byte pointers it took
// 8 + 4 * capacity bytes; here offsetof(items) + sizeof(void*) * capacity.
struct SctxTableList {
  uint32_t capacity;
  uint32_t count;
  TableDef* items[1];  // capacity entries
};
inline constexpr uint32_t SCTX_TABLE_LIST_STEP = 10;

// What the context asks of its plan builder (the query optimizer).
class StatementPlanBuilder {
 public:
  // The builder's expression builder.
  virtual ExprBuilder* expr_builder() = 0;
  // Whether the statement is optimised already (the builder's done bit).
  virtual bool optimized() const = 0;
  // Optimises the statement (opt_optimize_statement): 1 on success, 0 with the error pending.
  virtual int optimize_statement() = 0;
  // Deletes the builder together with its companion object.
  virtual void destroy() = 0;

 protected:
  ~StatementPlanBuilder() = default;
};

// What the context asks of the cursor interface of its plan root.
class StatementCursor {
 public:
  // The plan's expression builder.
  virtual ExprBuilder* expr_builder() = 0;
  // Opens the plan: 1 on success, 0 with the error pending.
  virtual int open() = 0;
  // Rewinds the plan to before its first row.
  virtual void rewind() = 0;
  // Closes the cursor and answers its close result.
  virtual int close() = 0;
  // Destroys the plan (the root owns its operator tree).
  virtual void destroy_plan() = 0;
  // The plan's first table instance (instances chain through their next link).
  virtual TableInstance* first_table_instance() = 0;

 protected:
  ~StatementCursor() = default;
};

// A holder of one object that the cursor's close destroys.
class CursorAuxiliary {
 public:
  virtual void destroy() = 0;

 protected:
  ~CursorAuxiliary() = default;
};

// The converted-value cache: the last value converted to another character set and its
// column (a reference-counted value, released before every fetch).
struct ConvertedValueCache {
  RefObject* value;
  int32_t column;
};

// The teardown of a system-table cursor's context (the table cursor owns it).
using SctxTableCursorTeardown = void (*)(StatementContext* context);
// Deletes the table cursor a direct single-table statement runs on (exec/direct_table.h).
using SctxDirectCursorDelete = void (*)(StatementContext* context, void* cursor);

class StatementContext {
 public:
  StatementContext() : api(this) {}
  StatementContext(const StatementContext&) = delete;
  StatementContext& operator=(const StatementContext&) = delete;

  NodeList parameters{};        // parameter value nodes keyed by parameter number
  int32_t rows_counted{};       // maintained by the fetch code
  int32_t moving_position{};
  uint32_t high_water{};
  uint32_t low_water{};
  Connection* connection{};
  SctxProviderParts* provider_parts{};
  BindingChunk* bindings[2]{};
  NamedEntry* named_entries{};
  int16_t row_position{};
  int16_t position_base{};
  uint32_t fetch_accumulator{};
  int16_t isolation{};
  uint16_t cursor_flags{};
  SctxTableList* tables{};
  uint32_t flags{};
  ConvertedValueCache converted{};
  StatementApi api;           // the statement's own API object
  void* sub_statements{};       // record of the SQL component (u32 count, then the sub-statements)
  EngineHeap* sub_statement_heap{};  // the heap it lives in, destroyed with the context
  int16_t cursor_number{};
  StatementPlanBuilder* plan_builder{};
  StatementCursor* cursor{};
  SctxTableCursorTeardown table_cursor_teardown{};  // set: a system-table cursor's context
  void* direct_cursor{};        // the table cursor of a direct statement, deleted first with the context
  SctxDirectCursorDelete direct_cursor_delete{};
  ExprBuilder* expr_builder{};
  CursorAuxiliary* cursor_auxiliary{};
  void* capture_writer{};       // the optimizer-capture writer (heap block), freed with the context
};

// ---- Life ------------------------------------------------------------------------------------
// A new context (heap tag 41, zeroed, in `heap`: a block of it or 0 for the task heap) for
// the current task's connection: embedded API initialised, flag 0x80 set, flag 0x10000 equal
// to bit 0 of `flag`. Null when memory ran out (417 raised).
StatementContext* sctx_create(void* heap, uint32_t flag);
// Level -1 takes the connection's isolation setting; the two switches become flags 0x10
// and 0x20.
void sctx_set_isolation(StatementContext* context, int level, bool read_only, bool forward_only);
// Stores the plan builder and takes the context's expression builder from it (null clears
// both).
void sctx_attach_plan_builder(StatementContext* context, StatementPlanBuilder* builder);
// Stores the plan's cursor and takes the expression builder from the plan (null clears both).
void sctx_set_plan_root(StatementContext* context, StatementCursor* cursor);
// Destroys the plan builder and clears the link.
void sctx_drop_plan_builder(StatementContext* context);
// 1 when the statement is ready to run: optimises when a builder is attached and not done
// (a failure drops it and answers 0); with flag 0x2 keeps the builder and answers 1;
// otherwise drops the builder and opens the plan through its cursor.
int sctx_optimize(StatementContext* context);
// Once per context: locks every table instance's table (mode shared, one hold added) and
// sets the instance's table-lock flag. ERR_SUCCESS or the lock failure (raised).
uint32_t sctx_lock_tables(StatementContext* context);
// The plan's first table instance (null without a plan).
TableInstance* sctx_first_table_instance(StatementContext* context);
// Rewinds the plan cursor.
void sctx_cursor_rewind(StatementContext* context);
// Destroys the cursor auxiliary, closes the cursor (its result; 1 without cursor),
// destroys the plan, clears the cursor and expression-builder links and drops the
// converted-value cache.
int sctx_close_cursor(StatementContext* context);
// Tears the context down (null: nothing); see statement_context.cpp for the order.
void sctx_destroy(StatementContext* context);

// ---- Binding lists ---------------------------------------------------------------------------
// The entry n of a list when present, else null.
BindingEntry* sctx_find_entry(StatementContext* context, uint32_t n, int list);
// Sets entry n (creating the chunks up to it): null when memory ran out (417 raised) or n
// is above SCTX_MAX_BINDING_ENTRY (389 raised).
BindingEntry* sctx_set_entry(StatementContext* context, int16_t type_code, int32_t param, uint32_t n, int list);
void sctx_clear_entry(StatementContext* context, uint32_t n, int list);
// Entries present in a list.
uint32_t sctx_count_entries(StatementContext* context, int list);
// Gives a chain of chunks back to the connection's free list.
void sctx_recycle_chunks(Connection* connection, BindingChunk* chain);
// Frees every chunk of the connection's free list (the connection's end).
void sctx_free_chunk_list(BindingChunk** list);

// ---- Named entries and tables ----------------------------------------------------------------
// Records an entry (a copy of the name, the expression translated from it, the object) at
// the head of the list: 1, or 0 when translation or memory failed. The name is translated
// through `translate` (the statement's translation of an identifier, parse-node kind 83),
// which answers null on failure.
using SctxNameTranslator = ExprNode* (*)(ExprBuilder* builder, const char* name, void* cookie);
int sctx_add_named_expression(StatementContext* context, const char* name, void* object, SctxNameTranslator translate,
                              void* cookie);
// The named entry of a name, or null.
NamedEntry* sctx_find_named_entry(StatementContext* context, const char* name);
// Adds a table to the context's table list (one reference taken): false when memory ran out.
bool sctx_add_table(StatementContext* context, TableDef* table);
// Releases every table of a list except provider tables (kind 6), then frees the list.
void sctx_free_table_list(SctxTableList* list);
