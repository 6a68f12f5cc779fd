// Parsed stored texts held by definitions: a view's query (TableDef::view_definition) and
// the texts the catalog keeps parsed. A holder is a pageable-heap reference (the heap or the
// block the parsed form lives in, its use count) and the parsed form; pins and unpins are
// the reference's fast forms while the form stays resident, which every form set here does
// (the stay-resident word is set), so a pin is one atomic count change.
//
// Parsing goes through the stored-text parser the SQL component installs
// (cat_set_stored_text_parser, table_parts.h). A form the parser made is freed with its
// parser's release routine; a form set from a block of a pageable heap is freed with that
// heap, whose pages leave the database's counter 23 (pages of parsed definitions).
//
// Thread-safety: pin and unpin from any task holding the definition; set, parse and
// discard by the task that builds or frees the definition (no other user).
#pragma once

#include <cstdint>

#include "runtime/pageable_heap.h"

struct Database;
class TableDef;

struct ParsedTextHolder {
  PageableHeapRef ref;  // heap: the parsed form's block (0: empty); uses: its current users
  void* parsed = nullptr;
  void (*release)(void* parsed) = nullptr;  // the parser's; null: the form is a heap block
};

// The database counter of the pages held by parsed definitions.
inline constexpr uint32_t DB_COUNTER_PARSED_DEFINITION_PAGES = 23;

// An empty holder of the current definition's database.
void cat_heapref_init(ParsedTextHolder* holder, Database* db);
// The holder holds `parsed` with one use (its maker's) and no reloads. `release` frees it
// (null: `parsed` is a block of an engine heap, destroyed with that heap). A holder that
// held a form gives it up first.
void cat_heapref_set(ParsedTextHolder* holder, void* parsed, void (*release)(void* parsed));
// The holder holds the parsed form of `text` in `mode` (the installed parser's), unpinned
// after; a text that does not parse, or no parser, leaves it empty, with no error: the
// answer is still true (false only for a null holder).
bool cat_heapref_parse_text(ParsedTextHolder* holder, const char* text, uint32_t length, int32_t mode);
// Frees the held form (the holder becomes empty); the caller has no pins left.
void cat_heapref_clear(ParsedTextHolder* holder);

// The view's parsed definition with one use taken (null when it has none; no use then).
void* cat_view_def_pin(TableDef* table);
// Gives back the use of cat_view_def_pin (nothing for a view without one).
void cat_view_def_unpin(TableDef* table);
// Frees the view's parsed definition: its heap's pages leave counter 23 of `db`, then the
// form and the holder go (the definition then has none).
void cat_view_def_discard(Database* db, TableDef* table);
// Sets a view's parsed definition (a new holder, or the old one's form replaced).
void cat_view_def_set(TableDef* table, void* parsed, void (*release)(void* parsed));
