// Parsed stored texts held by definitions (see parsed_text_holder.h).
#include "catalog/parsed_text_holder.h"

#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"

namespace {

ParsedTextHolder* view_holder(const TableDef* t) {
  return t != nullptr ? static_cast<ParsedTextHolder*>(t->view_definition) : nullptr;
}

// Pages of the form's heap (0 for a parser's own form).
uint32_t form_pages(const ParsedTextHolder* h) {
  // A form with its own release routine is not a heap block, so it has no heap whose pages could
  // be counted; an empty holder also gives 0.
  if (h->parsed == nullptr || h->release != nullptr) return 0;
  return heap_page_count(h->parsed);
}

}  // namespace

// Overwrites the fields without freeing anything, so it is for a new or already cleared holder; a
// form still held would be lost.
void cat_heapref_init(ParsedTextHolder* h, Database* db) {
  h->ref.heap = 0;
  h->ref.uses.store(0);
  h->ref.stay_resident.store(0);
  h->ref.reloads = 0;
  h->ref.database = db;
  h->parsed = nullptr;
  h->release = nullptr;
}

void cat_heapref_clear(ParsedTextHolder* h) {
  if (h->parsed != nullptr) {
    if (h->release != nullptr) {
      h->release(h->parsed);
    } else {
      // The heap is found from the block itself and destroyed whole, so everything else allocated
      // in that heap goes with the form.
      EngineHeap* heap = heap_of(h->parsed);
      heap_destroy(&heap);
    }
  }
  h->parsed = nullptr;
  h->release = nullptr;
  h->ref.heap = 0;
  h->ref.uses.store(0);
  h->ref.stay_resident.store(0);
  h->ref.reloads = 0;
}

void cat_heapref_set(ParsedTextHolder* h, void* parsed, void (*release)(void* parsed)) {
  // The old form is freed before the new one is stored, so `parsed` must not be the form the
  // holder already has.
  cat_heapref_clear(h);
  if (parsed == nullptr) return;
  h->parsed = parsed;
  h->release = release;
  h->ref.heap = reinterpret_cast<uintptr_t>(parsed);
  h->ref.reloads = 0;
  // Resident for good: pins and unpins are atomic counts.
  h->ref.stay_resident.store(1);
  h->ref.uses.store(1);
}

bool cat_heapref_parse_text(ParsedTextHolder* h, const char* text, uint32_t length, int32_t mode) {
  if (h == nullptr) return false;
  // Cleared before any test, so a missing parser or a failed parse leaves the holder empty and not
  // with the previous text's form.
  cat_heapref_clear(h);
  const StoredTextParser* parser = cat_stored_text_parser();
  if (parser == nullptr || parser->parse == nullptr || text == nullptr) return true;
  void* parsed = parser->parse(text, length, mode);
  if (parsed == nullptr) return true;
  cat_heapref_set(h, parsed, parser->release);
  // Takes back the one use that cat_heapref_set counted: uses goes 0, 1, 0, and later users add
  // their own.
  heap_ref_unpin_fast(&h->ref);
  return true;
}

void* cat_view_def_pin(TableDef* t) {
  ParsedTextHolder* h = view_holder(t);
  if (h == nullptr || h->parsed == nullptr) return nullptr;
  heap_ref_pin_fast(&h->ref);
  return h->parsed;
}

void cat_view_def_unpin(TableDef* t) {
  ParsedTextHolder* h = view_holder(t);
  // The same test as in cat_view_def_pin, so a pin that returned null is matched by an unpin that
  // changes nothing. The form must stay the same between the two calls, or the counts no longer
  // pair up.
  if (h == nullptr || h->parsed == nullptr) return;
  heap_ref_unpin_fast(&h->ref);
}

void cat_view_def_discard(Database* db, TableDef* t) {
  ParsedTextHolder* h = view_holder(t);
  if (h == nullptr) return;
  if (h->parsed != nullptr) heap_ref_pin_fast(&h->ref);
  // Counted before the clear below, which destroys the heap the pages are read from.
  const uint32_t pages = form_pages(h);
  if (pages != 0 && db != nullptr) {
    if (uint32_t* counters = db_counter_array(db)) counters[DB_COUNTER_PARSED_DEFINITION_PAGES] -= pages;
  }
  cat_heapref_clear(h);
  delete h;
  t->view_definition = nullptr;
}

void cat_view_def_set(TableDef* t, void* parsed, void (*release)(void* parsed)) {
  ParsedTextHolder* h = view_holder(t);
  // An existing holder is kept and only its form replaced; the first call makes one bound to the
  // table's database.
  if (h == nullptr) {
    h = new ParsedTextHolder();
    cat_heapref_init(h, t->database);
    t->view_definition = h;
  }
  cat_heapref_set(h, parsed, release);
  // The maker's use is not kept: users pin.
  if (h->parsed != nullptr) heap_ref_unpin_fast(&h->ref);
}
