// The procedure cache: lookups by id and by name, loads from tables 15 and 16, eviction of
// stale objects, invalidation, and the connection's procedure slots.
#include "catalog/procedure_cache.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_object_rows.h"
#include "catalog/catalog_row.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/shared_mutex.h"
#include "runtime/task.h"

namespace {

// Table 15 columns.
constexpr uint32_t kProcId = 0;
constexpr uint32_t kProcCreator = 1;
constexpr uint32_t kProcName = 2;
constexpr uint32_t kProcDefinition = 3;
constexpr uint32_t kProcReplicate = 5;
// Table 16 columns.
constexpr uint32_t kParamProcId = 0;
constexpr uint32_t kParamKind = 2;
constexpr uint32_t kParamModeIn = 3;
constexpr uint32_t kParamModeOut = 4;
constexpr uint32_t kParamType = 5;
constexpr uint32_t kParamWidth = 6;
constexpr uint32_t kParamScale = 7;
constexpr uint32_t kParamName = 8;
constexpr uint32_t kParamDefault = 10;
constexpr uint32_t kParamUserType = 11;
// Formats from which table 15's `replicate` cell and table 16's user type are read.
constexpr uint16_t kFormatReplicate = 20;
constexpr uint16_t kFormatUserType = 37;

// Gives the database's `procedures` field as a typed list head by reference, so assigning to
// head(db) changes the field itself. Reading it needs procedure_lock; changing it needs the lock
// exclusively.
ProcedureObject*& head(Database* db) { return *reinterpret_cast<ProcedureObject**>(&db->procedures); }

// The copy comes from malloc and is given back with std::free in free_params and free_object. A
// length of 0 gives an empty string, not null, and null is the answer only when memory runs out.
char* procedure_copy_text(const char* text, uint32_t length) {
  char* c = static_cast<char*>(std::malloc(length + 1));
  if (c == nullptr) return nullptr;
  if (length > 0) std::memcpy(c, text, length);
  c[length] = '\0';
  return c;
}

// Null when the database has no name table or the cell has no text. An object left without a name
// never matches in procedure_same_name, so it can be found by id but not by name.
InternedName* intern(Database* db, const char* text, uint32_t length) {
  NameTable* names = db_name_table(db);
  return names == nullptr || text == nullptr ? nullptr : name_table_intern(names, text, length);
}

// With a collation, names are equal when the collation says so, which need not mean equal bytes;
// without one the bytes must match. load_by_name_locked applies the same rule to the table's rows,
// so the cache and the table agree on what a name matches.
bool procedure_same_name(const Database* db, const InternedName* a, const char* b) {
  if (a == nullptr) return false;
  return db->collation != nullptr ? cset_compare_names(name_text(a), b, db->collation) == 0
                                  : std::strcmp(name_text(a), b) == 0;
}

void free_params(ProcParam* p) {
  // Frees the whole chain; `next` is read before the node is deleted. An empty chain is fine,
  // which lets pcache_load_params call this for an object that has no parameters yet.
  while (p != nullptr) {
    ProcParam* next = p->next;
    if (p->name != nullptr) name_release(p->name);
    std::free(p->default_text);
    delete p;
    p = next;
  }
}

// Gives back everything the object holds: parameters, owner record, parsed definition, name and
// text. The list is not touched, so an object that was linked must be unlinked first; load_one
// calls this for one that never was.
void free_object(ProcedureObject* p) {
  free_params(p->params);
  if (p->owner != nullptr) db_user_release(p->owner);
  cat_heapref_clear(&p->definition);
  if (p->name != nullptr) name_release(p->name);
  std::free(p->definition_text);
  delete p;
}

// The owner's record from the user directory; none while the directory answers "not
// available" (the object then carries no owner record, and the error is not kept).
CatalogUser* owner_record(uint32_t owner_id) {
  ErrorState saved;
  err_save_state(&saved);
  CatalogUser* user = db_user_by_id(owner_id);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return user;
}

ProcedureObject* find_id_locked(Database* db, uint32_t id) {
  for (ProcedureObject* p = head(db); p != nullptr; p = p->next)
    if (p->proc_id == id) return p;
  return nullptr;
}

// Both conditions are needed for eviction. An object marked for reload with active_count 1 is
// still served, since a caller is running it; once the count is back to 0 the next lookup removes
// it and reads the rows again.
bool stale_and_idle(const ProcedureObject* p) {
  return (p->flags.load(std::memory_order_relaxed) & PROC_NEEDS_RELOAD) != 0 &&
         p->active_count.load(std::memory_order_acquire) == 0;
}

void unlink_locked(Database* db, ProcedureObject* object) {
  // `at` points at the link that leads to the object, either the list head or some `next`, so
  // removing the first entry needs no special case. The caller holds the lock exclusively.
  for (ProcedureObject** at = &head(db); *at != nullptr; at = &(*at)->next) {
    if (*at == object) {
      *at = object->next;
      object->next = nullptr;
      return;
    }
  }
}

// Builds an object from one row but does not link it; the callers push it on the list. Null means
// that the parameters could not be read, and everything built so far has been freed.
ProcedureObject* load_one(Database* db, const CatalogRow& row) {
  auto* p = new ProcedureObject();
  p->proc_id = static_cast<uint32_t>(row.number(kProcId));
  p->owner_id = static_cast<uint32_t>(row.number(kProcCreator));
  uint32_t length = 0;
  const char* name = row.text(kProcName, &length);
  p->name = intern(db, name, length);
  p->owner = owner_record(p->owner_id);
  cat_heapref_init(&p->definition, db);
  const char* text = row.text(kProcDefinition, &length);
  if (text != nullptr) {
    p->definition_text = procedure_copy_text(text, length);
    (void)cat_heapref_parse_text(&p->definition, text, length, PROC_PARSE_MODE);
  }
  if (db->header.format_version >= kFormatReplicate && row.letter(kProcReplicate) == 'Y')
    p->flags.fetch_or(PROC_REPLICATED, std::memory_order_relaxed);
  // Runs after the name is set, because a procedure without a stored result row gets a result
  // parameter that carries the procedure's name.
  if (!pcache_load_params(db, p, p->proc_id, p->name != nullptr ? name_text(p->name) : "")) {
    free_object(p);
    return nullptr;
  }
  return p;
}

// Loads the rows of table 15 whose name equals `name` (the caller holds the lock
// exclusively); the first loaded object, or null. *rows: the rows of that name.
ProcedureObject* load_by_name_locked(Database* db, const char* name, bool* failed, uint32_t* rows) {
  *rows = 0;
  // No key is set on this cursor, so the rows are all visited and each name is compared here,
  // under the collation if there is one.
  CatalogRowCursor cursor(db, SYSTAB_PROCEDURES, false);
  if (!cursor.usable()) {
    *failed = true;
    return nullptr;
  }
  ProcedureObject* first = nullptr;
  for (;;) {
    const int r = cursor.fetch();
    // A negative answer is an error and 0 is the end of the rows. Objects linked before an error
    // stay in the cache, so the caller must look at `failed` and not only at the returned pointer.
    if (r < 0) *failed = true;
    if (r <= 0) break;
    CatalogRow row;
    cursor.row(&row);
    uint32_t length = 0;
    const char* text = row.text(kProcName, &length);
    if (text == nullptr) continue;
    const std::string row_name(text, length);
    const bool equal = db->collation != nullptr ? cset_compare_names(row_name.c_str(), name, db->collation) == 0
                                                : row_name == name;
    if (!equal) continue;
    // Counted before the cache is searched, so rows whose objects were already loaded count too.
    // The caller relies on this: two owners with a procedure of the same name give 2, even if one
    // of them was cached.
    ++*rows;
    // An id already cached is reused; loading it again would put two objects with the same id on
    // the list.
    ProcedureObject* p = find_id_locked(db, static_cast<uint32_t>(row.number(kProcId)));
    if (p == nullptr) {
      p = load_one(db, row);
      if (p == nullptr) {
        *failed = true;
        break;
      }
      p->next = head(db);
      head(db) = p;
    }
    if (first == nullptr) first = p;
  }
  return first;
}

}  // namespace

// Links an object for every row the cursor yields, unless its id is already cached, and returns
// the one for the first row. The caller positions the cursor and holds procedure_lock exclusively,
// since the list is changed here.
ProcedureObject* pcache_load_rows(Database* db, CatalogRowCursor* cursor) {
  ProcedureObject* first = nullptr;
  for (;;) {
    const int r = cursor->fetch();
    if (r <= 0) break;
    CatalogRow row;
    cursor->row(&row);
    ProcedureObject* p = find_id_locked(db, static_cast<uint32_t>(row.number(kProcId)));
    if (p == nullptr) {
      p = load_one(db, row);
      // A failed load ends the loop, but an object from an earlier row is still returned; null
      // means that not even the first row gave one.
      if (p == nullptr) break;
      p->next = head(db);
      head(db) = p;
    }
    if (first == nullptr) first = p;
  }
  return first;
}

// Builds the new chain aside and swaps it in only after the last row was read, so on false the
// object keeps the parameters it had.
bool pcache_load_params(Database* db, ProcedureObject* object, uint32_t proc_id, const char* proc_name) {
  CatalogRowCursor cursor(db, SYSTAB_PROCEDURE_PARAMS, false);
  if (!cursor.usable() || !cursor.key(kParamProcId, proc_id)) return false;
  ProcParam* first = nullptr;
  // `tail` is the address of the link to fill next, first the head and then each node's `next`, so
  // the parameters keep the order in which the cursor returns them.
  ProcParam** tail = &first;
  ProcParam* last = nullptr;
  uint16_t ordinary = 0;
  for (;;) {
    const int r = cursor.fetch();
    if (r < 0) {
      free_params(first);
      return false;
    }
    if (r == 0) break;
    CatalogRow row;
    cursor.row(&row);
    auto* p = new ProcParam();
    p->kind = static_cast<uint32_t>(row.number(kParamKind));
    const char in = row.letter(kParamModeIn);
    const char out = row.letter(kParamModeOut);
    // Y/N gives IN and N/Y gives OUT. Every other pair, N/N included, is taken as INOUT.
    p->mode = in == 'Y' && out == 'N' ? PROC_MODE_IN : (in == 'N' && out == 'Y' ? PROC_MODE_OUT : PROC_MODE_INOUT);
    p->type_code = static_cast<uint16_t>(row.number(kParamType));
    // The width passes through 16 bits before it is widened, so the field holds 0 to 65535
    // whatever the cell says.
    p->width = static_cast<uint32_t>(static_cast<uint16_t>(row.number(kParamWidth)));
    p->scale = static_cast<uint16_t>(row.number(kParamScale));
    p->user_type = db->header.format_version >= kFormatUserType ? static_cast<uint16_t>(row.number(kParamUserType)) : 0;
    uint32_t length = 0;
    if (const char* name = row.text(kParamName, &length)) p->name = intern(db, name, length);
    if (const char* text = row.text(kParamDefault, &length)) {
      p->default_text = procedure_copy_text(text, length);
      p->default_kind = 4;
    }
    p->is_result = p->kind == PROC_PARAM_RESULT ? 1 : 0;
    if (p->kind == PROC_PARAM_ORDINARY) ++ordinary;
    *tail = p;
    tail = &p->next;
    last = p;
  }
  // Only the last row is tested. Two ordinary parameters with no result row give a chain of three,
  // the third being a default result named after the procedure, while user_param_count stays 2. A
  // procedure with no rows gets the result alone.
  if (last == nullptr || last->kind != PROC_PARAM_RESULT) {
    auto* r = new ProcParam();
    r->name = intern(db, proc_name, static_cast<uint32_t>(std::strlen(proc_name)));
    r->type_code = PROC_RESULT_TYPE_CODE;
    r->width = PROC_RESULT_WIDTH;
    r->kind = PROC_PARAM_RESULT;
    r->mode = PROC_MODE_OUT;
    r->is_result = 1;
    *tail = r;
  }
  free_params(object->params);
  object->params = first;
  object->user_param_count = ordinary;
  return true;
}

// Tries under the shared lock first and takes it exclusively only on a miss or for a stale idle
// object. The object is returned with the lock released and active_count unchanged.
ProcedureObject* pcache_get_by_id(uint32_t proc_id) {
  Database* db = db_current();
  if (db == nullptr) return nullptr;
  mtx_lock_shared(&db->procedure_lock);
  for (;;) {
    ProcedureObject* p = find_id_locked(db, proc_id);
    // A stale object still running is answered; an idle one is a miss (evicted, reloaded),
    // so that a changed definition is seen by id as it is by name.
    if (p != nullptr && !stale_and_idle(p)) {
      mtx_unlock(&db->procedure_lock);
      return p;
    }
    // A nonzero answer means that the lock was held all the way through, so `p` from the shared
    // search is still good. After 0 another task may have freed it or loaded the id, hence the new
    // search.
    if (mtx_upgrade(&db->procedure_lock) == 0) {
      // The lock was given up meanwhile: look again, now exclusively.
      p = find_id_locked(db, proc_id);
      if (p != nullptr && !stale_and_idle(p)) {
        mtx_unlock(&db->procedure_lock);
        return p;
      }
    }
    if (p != nullptr) pcache_remove(db, p, false);
    ProcedureObject* loaded = nullptr;
    // Ids with the PROC_PRIVATE_ID bit are not looked up in the table; such a procedure is found
    // only while its object is cached.
    if ((proc_id & PROC_PRIVATE_ID) == 0) {
      CatalogRowCursor cursor(db, SYSTAB_PROCEDURES, false);
      if (cursor.usable() && cursor.key(kProcId, proc_id)) loaded = pcache_load_rows(db, &cursor);
    }
    mtx_unlock(&db->procedure_lock);
    return loaded;
  }
}

// `owner_ids` is a list ended by -1, tried in order. The status becomes success only on a hit, so
// null arguments and a failed load are answered as not found as well.
ProcedureObject* pcache_find_by_name(const int32_t* owner_ids, const char* name, uint32_t* status) {
  *status = ERR_PROCEDURE_NOT_FOUND;
  Database* db = db_current();
  if (db == nullptr || name == nullptr || owner_ids == nullptr) return nullptr;
  mtx_lock_shared(&db->procedure_lock);
  bool exclusive = false;
  // Round 0 searches what is cached and round 1 searches again after the rows were loaded. A
  // restart does not advance the round, and it can happen only once, because `exclusive` is set
  // before the upgrade is tried.
  for (int round = 0; round < 2;) {
    bool restart = false;
    for (const int32_t* owner = owner_ids; *owner != -1 && !restart; ++owner) {
      ProcedureObject* p = head(db);
      while (p != nullptr) {
        if (!procedure_same_name(db, p->name, name)) {
          p = p->next;
          continue;
        }
        if (p->owner_id == static_cast<uint32_t>(*owner)) {
          if (!stale_and_idle(p)) {
            mtx_unlock(&db->procedure_lock);
            *status = ERR_SUCCESS;
            return p;
          }
          if (!exclusive) {
            exclusive = true;
            if (mtx_upgrade(&db->procedure_lock) == 0) {
              // The lock was given up during the upgrade, so `p` and the position in the list may
              // be gone; the search starts over from the first owner.
              restart = true;
              break;
            }
          }
          pcache_remove(db, p, false);
          // The removed object took its `next` link with it, so the scan goes back to the head.
          p = head(db);
          continue;
        }
        // This object is the only one of its name but belongs to another owner, so the rest of the
        // list cannot help; the scan moves on to the next owner.
        if ((p->flags.load(std::memory_order_relaxed) & PROC_NAME_COMPLETE) != 0) break;
        p = p->next;
      }
    }
    if (restart) continue;
    if (round == 1) break;
    // Not cached: load every row of the name once, then search again.
    if (!exclusive) {
      exclusive = true;
      // When the lock was given up, another task may have loaded the name meanwhile, so the cache
      // is searched again before the table is read.
      if (mtx_upgrade(&db->procedure_lock) == 0) continue;
    }
    bool failed = false;
    uint32_t rows = 0;
    ProcedureObject* first = load_by_name_locked(db, name, &failed, &rows);
    if (failed) {
      mtx_unlock(&db->procedure_lock);
      return nullptr;
    }
    // Marks from earlier loads are cleared on every object of the name, since one set when the
    // name had a single row would be wrong once a second row exists.
    for (ProcedureObject* p = head(db); p != nullptr; p = p->next)
      if (procedure_same_name(db, p->name, name)) p->flags.fetch_and(~PROC_NAME_COMPLETE, std::memory_order_relaxed);
    // Only the one procedure of its name may end a scan: marking one of several would hide
    // the others' owners (a procedure that exists reported as not found).
    if (first != nullptr && rows == 1) first->flags.fetch_or(PROC_NAME_COMPLETE, std::memory_order_relaxed);
    round = 1;
  }
  mtx_unlock(&db->procedure_lock);
  return nullptr;
}

// Unlinks and frees at once without looking at active_count; the caller decides whether that is
// allowed and holds the lock exclusively.
void pcache_remove(Database* db, ProcedureObject* object, bool) {
  unlink_locked(db, object);
  free_object(object);
}

// True says that a cached object was evicted. False only means that none was cached; the catalog
// rows are not touched either way.
bool pcache_drop_by_id(uint32_t proc_id) {
  Database* db = db_current();
  if (db == nullptr) return false;
  mtx_lock(&db->procedure_lock);
  ProcedureObject* p = find_id_locked(db, proc_id);
  if (p != nullptr) pcache_remove(db, p, false);
  mtx_unlock(&db->procedure_lock);
  return p != nullptr;
}

// A procedure that is not cached is no error here; the answer is that of the row deletion alone.
uint32_t pcache_drop_and_delete(Database* db, uint32_t proc_id) {
  mtx_lock(&db->procedure_lock);
  if (ProcedureObject* p = find_id_locked(db, proc_id)) pcache_remove(db, p, false);
  mtx_unlock(&db->procedure_lock);
  return cat_delete_procedure_rows(db, proc_id);
}

const ProcedureObject* pcache_find_running(Database* db, uint32_t owner_id) {
  mtx_lock_shared(&db->procedure_lock);
  const ProcedureObject* found = nullptr;
  for (ProcedureObject* p = head(db); p != nullptr && found == nullptr; p = p->next) {
    if (p->owner_id == owner_id && p->active_count.load(std::memory_order_acquire) > 0) found = p;
  }
  mtx_unlock(&db->procedure_lock);
  return found;
}

// `procedure` is only compared by address and never read through, so a pointer to an object
// evicted earlier can be passed; it gives false unless a cached object now has that address.
bool pcache_is_running(Database* db, const void* procedure) {
  if (procedure == nullptr) return false;
  mtx_lock_shared(&db->procedure_lock);
  bool running = false;
  for (ProcedureObject* p = head(db); p != nullptr; p = p->next) {
    if (p == procedure) {
      running = p->active_count.load(std::memory_order_acquire) > 0;
      break;
    }
  }
  mtx_unlock(&db->procedure_lock);
  return running;
}

void pcache_invalidate(Database* db) {
  TaskContext* task = thr_current_task();
  if (task != nullptr) sched_enter_engine(task, 0, 0);
  mtx_lock(&db->procedure_lock);
  ProcedureObject* p = head(db);
  while (p != nullptr) {
    // Read before the object may be freed by pcache_remove.
    ProcedureObject* next = p->next;
    if (p->active_count.load(std::memory_order_acquire) != 0) {
      // A running object cannot be freed under its caller, so it is only marked; a later lookup
      // that finds it idle evicts it through stale_and_idle.
      p->flags.fetch_or(PROC_NEEDS_RELOAD, std::memory_order_relaxed);
    } else {
      pcache_remove(db, p, false);
    }
    p = next;
  }
  mtx_unlock(&db->procedure_lock);
  if (task != nullptr) sched_leave_engine(task);
}

void pcache_empty(Database* db) {
  mtx_lock(&db->procedure_lock);
  while (head(db) != nullptr) pcache_remove(db, head(db), false);
  mtx_unlock(&db->procedure_lock);
}

// Returns the index of the first empty slot, growing the array when there is none, or -1 with an
// error raised. Null marks an empty slot, so `object` must not be null or its slot would be handed
// out again.
int pcache_reserve_slot(Database* db, ProcedureSlotTable* table, ProcedureObject* object) {
  for (uint16_t i = 0; i < table->capacity; ++i) {
    if (table->slots[i] == nullptr) {
      table->slots[i] = object;
      return i;
    }
  }
  const uint32_t wanted = static_cast<uint32_t>(table->capacity) * sizeof(void*) + 24;
  // All limits are tested before anything is allocated, so on failure the table is as it was. The
  // last one keeps capacity plus growth within 16 bits; a wrapped sum would give an array smaller
  // than the one being copied.
  if (thr_stack_remaining() < PROC_SLOT_STACK_NEEDED || db == nullptr || db->max_block_size < wanted ||
      table->capacity > UINT16_MAX - PROC_SLOT_GROWTH) {
    err_raise(ERR_STACK_TOO_LOW);
    return -1;
  }
  const uint16_t capacity = static_cast<uint16_t>(table->capacity + PROC_SLOT_GROWTH);
  auto** slots = static_cast<ProcedureObject**>(mem_alloc(sizeof(ProcedureObject*) * capacity));
  if (slots == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return -1;
  }
  for (uint16_t i = 0; i < capacity; ++i) slots[i] = i < table->capacity ? table->slots[i] : nullptr;
  // The old capacity is the index of the first added slot: a full table of 8 hands out slot 8.
  const int slot = table->capacity;
  mem_free(table->slots);
  table->slots = slots;
  table->capacity = capacity;
  table->slots[slot] = object;
  return slot;
}

void pcache_release_slot(ProcedureSlotTable* table, int slot) {
  // An index outside the table is ignored, so the -1 of a failed pcache_reserve_slot may be passed
  // here.
  if (slot >= 0 && slot < table->capacity) table->slots[slot] = nullptr;
}

void pcache_free_slots(ProcedureSlotTable* table) {
  mem_free(table->slots);
  // With no slots and capacity 0 the table can be used again: the next reservation finds nothing
  // to scan and allocates a new array.
  table->slots = nullptr;
  table->capacity = 0;
}
