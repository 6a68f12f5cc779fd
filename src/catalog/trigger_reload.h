// A table's trigger lists read again after a change of its keys.
//
// Dropping a key that foreign keys reference deletes their referential-action trigger rows
// from the primary table's triggers; a definition that stays loaded through the change
// (an index dropped from it) would otherwise keep firing those triggers. Referential
// triggers sit in the delete and update lists 4, 6, 8 and 10, so a table with entries there
// has its lists freed and read again from the rows as they are now. (Every database keeps
// triggers on: there is no per-database switch for them.) A definition that is read again
// whole after a change (unloaded and loaded from its rows) reads its triggers with it.
//
// Thread-safety: inside the definition statement (the database's exclusive section, the
// table locked exclusively), like the changes that call it.
#pragma once

class TableDef;

// Whether the table's loaded trigger lists 4, 6, 8 or 10 hold an entry.
bool cat_table_has_referential_trigger_lists(const TableDef* table);
// Frees and reads again the table's trigger lists when its parts are loaded (otherwise
// they are read with them). False with the error recorded when the rows cannot be read.
bool cat_reload_triggers(TableDef* table);
// cat_reload_triggers when lists 4, 6, 8 or 10 hold an entry; true otherwise.
bool cat_reload_triggers_after_key_change(TableDef* table);
