// The procedure cache of a database: the stored procedures (procedures, functions, and the
// procedures behind triggers and events) that have been used, one ProcedureObject each with
// its name, owner, parsed definition (a ParsedTextHolder) and parameter list. Lookups go by
// procedure id or by name for a list of owners; a miss loads the procedure from system
// table 15 and its parameters from table 16. Definition statements invalidate or drop
// entries: an object marked PROC_NEEDS_RELOAD is stale and is evicted and reloaded at the
// next lookup (by id or by name) once no activation runs it.
//
// Thread-safety: the list (Database::procedures) is guarded by Database::procedure_lock:
// lookups hold it shared and upgrade it to evict or load (a lost upgrade repeats the search);
// removal by id takes it exclusively; pcache_invalidate and pcache_empty run inside the
// database's exclusive section and take it exclusively too. An object's active_count
// changes atomically; a non-zero count keeps the object from eviction.
// Lock order: procedure_lock, then the catalog's locks (table 15 and 16 reads).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "catalog/parsed_text_holder.h"

struct Database;
struct InternedName;
struct CatalogUser;
class CatalogRowCursor;

// ProcedureObject::flags.
inline constexpr uint32_t PROC_NAME_COMPLETE = 0x1;  // the only cached procedure of its name, loaded by name
inline constexpr uint32_t PROC_REPLICATED = 0x4;      // table 15's `replicate` reads 'Y'
inline constexpr uint32_t PROC_NEEDS_RELOAD = 0x400;  // stale: evicted at the next lookup unless active
inline constexpr uint32_t PROC_FOR_EVENT = 0x800;
// Ids with this bit are private objects that never come from table 15.
inline constexpr uint32_t PROC_PRIVATE_ID = 0x80000000u;

// Parameter kinds (table 16 column 2) and modes (from the two mode letters).
inline constexpr uint32_t PROC_PARAM_ORDINARY = 0;
inline constexpr uint32_t PROC_PARAM_RESULT = 4;
inline constexpr uint32_t PROC_MODE_IN = 0;     // 'Y', 'N'
inline constexpr uint32_t PROC_MODE_OUT = 1;    // 'N', 'Y'
inline constexpr uint32_t PROC_MODE_INOUT = 2;  // anything else
// The appended result parameter's type and width when the list has none.
inline constexpr uint16_t PROC_RESULT_TYPE_CODE = 2;
inline constexpr uint32_t PROC_RESULT_WIDTH = 4;

// The parse mode of stored procedure texts given to the SQL component's stored-text parser.
inline constexpr int32_t PROC_PARSE_MODE = 1;

struct ProcParam {
  ProcParam* next = nullptr;
  InternedName* name = nullptr;  // referenced; none when the row's name is NULL
  uint16_t type_code = 0;
  uint32_t width = 0;
  uint16_t scale = 0;
  uint16_t user_type = 0;
  char* default_text = nullptr;  // the row's default text (C heap), or none
  uint32_t kind = 0;
  uint32_t mode = 0;
  uint32_t default_kind = 0;     // 0 none, 4 an expression kept as text
  uint32_t is_result = 0;
};

struct ProcedureObject {
  ProcedureObject* next = nullptr;  // procedure_lock
  InternedName* name = nullptr;     // referenced
  uint32_t proc_id = 0;
  uint32_t owner_id = 0;
  ParsedTextHolder definition;      // the parsed definition (empty when the text did not parse)
  uint16_t user_param_count = 0;
  std::atomic<int32_t> active_count{0};
  ProcParam* params = nullptr;
  CatalogUser* owner = nullptr;     // the owner's record, released with the object; none without users
  char* definition_text = nullptr;  // the stored text (C heap)
  std::atomic<uint32_t> flags{0};
};

// Lookups in the current database (null without one). Each answers the object or null; a
// failed catalog read leaves its error recorded.
ProcedureObject* pcache_get_by_id(uint32_t proc_id);
// `owner_ids` ends with -1, in order of preference. *status: 473 found, 319 not found (the
// catalog was read once for the name).
ProcedureObject* pcache_find_by_name(const int32_t* owner_ids, const char* name, uint32_t* status);
// Loads every row the cursor on table 15 delivers (objects already cached are kept) and
// answers the first; the caller holds procedure_lock exclusively.
ProcedureObject* pcache_load_rows(Database* db, CatalogRowCursor* cursor);
// The parameters of a procedure from table 16, in row order, with a result parameter
// appended when the last is not one. False when table 16 could not be read.
bool pcache_load_params(Database* db, ProcedureObject* object, uint32_t proc_id, const char* proc_name);
// Unlinks (the caller holds procedure_lock exclusively) and frees an object.
void pcache_remove(Database* db, ProcedureObject* object, bool for_trigger);
// Removes the cached object of an id (procedure_lock taken exclusively); false when none.
bool pcache_drop_by_id(uint32_t proc_id);
// Removes the cached object of an id (procedure_lock taken exclusively) and deletes the
// procedure's catalog rows (cat_delete_procedure_rows): ERR_SUCCESS, or the error row
// recorded. The caller has made sure no activation runs the object.
uint32_t pcache_drop_and_delete(Database* db, uint32_t proc_id);
// The first cached object of an owner that an activation runs, or null (procedure_lock
// taken shared; the pointer is for the caller's message, inside the exclusive section).
const ProcedureObject* pcache_find_running(Database* db, uint32_t owner_id);
// Whether a procedure handed out by the cache (a trigger's bound procedure) is a cached
// object that an activation runs.
bool pcache_is_running(Database* db, const void* procedure);
// Inside the exclusive section: active objects become stale, the others are freed.
void pcache_invalidate(Database* db);
// Frees every object (at close; none may be active).
void pcache_empty(Database* db);

// An activation of an object: a non-zero count keeps it cached.
inline void pcache_activate(ProcedureObject* p) { p->active_count.fetch_add(1, std::memory_order_acq_rel); }
inline void pcache_deactivate(ProcedureObject* p) { p->active_count.fetch_sub(1, std::memory_order_acq_rel); }

// A connection's procedure slots: {capacity, slots} in one block.
struct ProcedureSlotTable {
  uint16_t capacity = 0;
  ProcedureObject** slots = nullptr;  // engine heap; capacity entries
};
// Stack the task must have left to grow the slot table, and the growth step.
inline constexpr size_t PROC_SLOT_STACK_NEEDED = 5120;
inline constexpr uint16_t PROC_SLOT_GROWTH = 5;
// Takes the first empty slot for the object, growing the table by 5 slots when full (only
// with 5120 bytes of stack left and a block the database's max_block_size holds); -1 with
// error 310 otherwise. The interpreter pushes the slot's activation.
int pcache_reserve_slot(Database* db, ProcedureSlotTable* table, ProcedureObject* object);
void pcache_release_slot(ProcedureSlotTable* table, int slot);
void pcache_free_slots(ProcedureSlotTable* table);
