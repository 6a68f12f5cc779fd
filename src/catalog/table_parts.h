// The later stages of a table's definition, loaded when first needed: its indexes and
// foreign keys (with the links between a foreign key and the index it references, in both
// directions), its triggers in twelve ordered lists, and its column sets; and the index
// range locks of index and plan code.
//
// Thread-safety: one task loads a table's indexes (or column sets) at a time, the others
// wait on the definition's load waiters. A task inside the exclusive section, or the
// loading task itself when it comes back through a foreign key, does not wait and goes on
// with what is loaded so far. Referenced tables are locked shared before their definition
// is used.
#pragma once

#include <cstdint>

#include "catalog/table_def.h"
#include "runtime/names.h"

class IndexDef;
class ColumnDef;
struct StoredTableRef;

// Trigger event bits and their letters (SYSTAB_TRIGGERS column 2).
inline constexpr uint32_t TRIG_EVENT_INSERT = 0x1;
inline constexpr uint32_t TRIG_EVENT_DELETE = 0x2;
inline constexpr uint32_t TRIG_EVENT_UPDATE = 0x4;
inline constexpr uint32_t TRIG_EVENT_UPDATE_COLUMNS = 0x8;
// Trigger flags.
inline constexpr uint32_t TRIG_FLAG_ROW = 0x1;             // set at load; cleared by timings 'P' and 'S'
inline constexpr uint32_t TRIG_FLAG_CACHE_RELEASE = 0x4;  // the procedure cache releases it
inline constexpr uint32_t TRIGGER_LIST_COUNT = 12;

class TriggerDef {
 public:
  TriggerDef* next = nullptr;
  uint32_t trigger_id = 0;
  uint32_t events = 0;
  int32_t timing = 0;
  int32_t refs = 0;
  uint32_t flags = 0;
  uint16_t order = 0;
  InternedName* name = nullptr;  // one reference
  // The trigger's procedure text, as stored, and the procedure the installed binder made of
  // it (null without a binder); the copies of one trigger row share the procedure.
  char* procedure_text = nullptr;
  void* procedure = nullptr;
  int32_t first_order = -1;
  int32_t second_order = 0;
  int32_t referential_action = 0;
  TableDef* table = nullptr;

  // A copy sharing nothing the original frees (its own name reference and text).
  TriggerDef* copy() const;
  // Drops one reference; the last frees the record.
  void release();
};

// The procedure cache binds a trigger's procedure text (installed by the procedure layer;
// null removes it, and triggers then keep their texts only). `bind` answers the bound
// procedure, or null with the task's error set when the text does not bind (the table's
// trigger load then stops there). `release` gives a bound procedure back; it answers
// false when the procedure is still in use: the trigger is then only marked
// (TRIG_FLAG_CACHE_RELEASE) and left to the cache, which frees it with cat_trigger_free.
struct TriggerProcedureBinder {
  void* (*bind)(Database* db, const TriggerDef* trigger) = nullptr;
  bool (*release)(void* procedure, TriggerDef* trigger) = nullptr;
};
void cat_set_trigger_binder(const TriggerProcedureBinder* binder);
// Frees a trigger record the cache kept (its name reference, text and the record).
void cat_trigger_free(TriggerDef* trigger);

// The built-in option of a connection that puts referential-action triggers after the
// others of their event (its value 1).
inline constexpr int OPT_REFERENTIAL_TRIGGERS_AFTER = 40;
// The list number of an event base (insert 0, delete 4, update 8) for a trigger: a trigger
// of a referential action goes to base + 2 when `referential_after`, else to the base;
// any other adds its timing code when it is 1, 2 or 3.
uint32_t cat_trigger_list_number(uint32_t event_base, const TriggerDef* trigger, bool referential_after);
// Whether the current connection's option puts referential triggers after the others
// (false for a task without a connection).
bool cat_referential_triggers_after();

struct ColumnSetMember {
  ColumnSetMember* next = nullptr;
  uint32_t position = 0;
};
struct ColumnSetEntry {
  ColumnSetEntry* next = nullptr;
  ColumnSetMember* members = nullptr;
  uint32_t number = 0;
  char* definition_text = nullptr;  // column 2, as stored
  char* condition_text = nullptr;   // column 3
  // Their parsed forms (null: no parser installed, no text, or a text that did not parse),
  // freed with the routine of the parser that made them.
  void* definition_parsed = nullptr;
  void* condition_parsed = nullptr;
  void (*release_parsed)(void* parsed) = nullptr;
};

// The parse modes of a column set's two texts.
inline constexpr int32_t COLSET_PARSE_DEFINITION = 3;
inline constexpr int32_t COLSET_PARSE_CONDITION = 8;
// The SQL component parses stored texts for the catalog (installed at start-up; null
// removes it): `parse` answers the parsed form of a text in a mode, or null when it does
// not parse; `release` frees a parsed form. A text that does not parse leaves no error.
struct StoredTextParser {
  void* (*parse)(const char* text, uint32_t length, int32_t mode) = nullptr;
  void (*release)(void* parsed) = nullptr;
};
void cat_set_stored_text_parser(const StoredTextParser* parser);
// The installed parser, or null.
const StoredTextParser* cat_stored_text_parser();

// Loads the indexes and foreign keys once (only the flag in a server stopping state).
void cat_table_ensure_indexes(TableDef* table);
// `key`: the referenced table whose load led here, or -1 (0xFFFFFFFF).
void cat_table_load_indexes(TableDef* table, uint32_t key);
// The table a foreign key references, loaded, linked and locked shared (one reference the
// caller releases); null when it cannot be had (the foreign key's IDX_ATTACHED cleared).
TableDef* cat_fk_referenced_table(IndexDef* fk);
// Loads the foreign keys of other tables that reference the index. 473, or the first
// lock or load status.
uint32_t cat_load_referencing_fks(IndexDef* index);
uint32_t cat_table_load_referencing_fks(TableDef* table);
void cat_fk_link_referenced(TableDef* referenced, IndexDef* fk);
// Marks a sole unique key column, attaches the index storage, sets IDX_ATTACHED.
bool cat_index_attach(IndexDef* index);

void cat_table_load_triggers(TableDef* table);
// The trigger list n (0..11) of a table.
TriggerDef* cat_table_trigger_list(const TableDef* table, uint32_t n);
void cat_table_free_triggers(TableDef* table);

void cat_table_ensure_column_lists(TableDef* table);
void cat_table_load_column_lists(TableDef* table);
ColumnSetEntry* cat_table_column_sets(const TableDef* table);
void cat_table_free_column_sets(TableDef* table);

// Auto-number maxima: the highest value of an auto-numbered column (a global one: within
// the database's partition [g x s, (g + 1) x s)); 0, or g x s for a global column, on an
// empty table; 0 on a read-only database.
void cat_column_compute_max(TableDef* table, ColumnDef* column);
void cat_table_compute_maxima(TableDef* table);
// The highest non-NULL integer value of a stored table's column within [low, high), in
// *out with *found: from the last entries of an index whose first key column it is
// (ascending) when the table has one, else from a read of every row. True when the index
// answered.
bool cat_stored_column_max(StoredTableRef* table, uint32_t position, int64_t low, int64_t high, int64_t* out,
                           bool* found);
// Recomputes the maxima of every listed table with a global auto-number column whose
// maximum lies outside the database's partition.
void cat_tables_check_partitions(TableList* list);

// The index range locks: the qualified mode on (table id, index id + 257; 8447 without an
// index), tried without waiting (1 granted, 0 refused) or taken with a wait (lock status).
int cat_lock_index_range(TableDef* table, IndexDef* index);
uint32_t cat_lock_index_range_wait(TableDef* table, IndexDef* index);
