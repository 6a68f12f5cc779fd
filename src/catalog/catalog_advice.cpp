// The catalog's advice lines (see catalog_advice.h).
#include "catalog/catalog_advice.h"

#include <cinttypes>
#include <cstdio>

#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "runtime/server_settings.h"

namespace {

// Maps an advice kind to its message number; 0 stands for a kind without a line and makes
// cat_advise stop before it formats anything.
uint32_t advice_message(uint32_t kind) {
  switch (kind) {
    case CAT_ADVICE_NO_ROW_KEY:
      return MSG_ADVICE_NO_ROW_KEY;
    case CAT_ADVICE_DUPLICATE_INDEX:
      return MSG_ADVICE_DUPLICATE_INDEX;
    case CAT_ADVICE_AUTONUMBER_NO_INDEX:
      return MSG_ADVICE_AUTONUMBER_NO_INDEX;
    default:
      return 0;
  }
}

// Compares position by position, so the same columns in another order are a different key. Of the
// flags only the direction bit counts. An index without a key array matches nothing, not even
// another one without an array.
bool same_key(const IndexDef* a, const IndexDef* b) {
  if (a->key_count != b->key_count || a->keys == nullptr || b->keys == nullptr) return false;
  for (uint32_t k = 0; k < a->key_count; ++k) {
    const IndexKeyEntry& x = a->keys[k];
    const IndexKeyEntry& y = b->keys[k];
    if (x.column != y.column || x.column_number != y.column_number ||
        (x.flags & IDX_KEY_ASCENDING) != (y.flags & IDX_KEY_ASCENDING))
      return false;
  }
  return true;
}

}  // namespace

bool cat_advise(Database*, uint32_t kind, const char* owner, const char* table, int64_t value, const char* text) {
  const uint32_t message = advice_message(kind);
  if (message == 0) return false;
  if ((g_server_option_flags & (SERVER_OPTION_QUIET | SERVER_OPTION_NO_ADVICE)) != 0) return false;
  // Room for two names of 130 characters, the dot and the terminator: 130 + 1 + 130 + 1 = 262. A
  // longer name is cut by snprintf.
  char table_text[2 * 130 + 2];
  if (owner != nullptr && owner[0] != '\0') {
    std::snprintf(table_text, sizeof table_text, "%s.%s", owner, table != nullptr ? table : "");
  } else {
    std::snprintf(table_text, sizeof table_text, "%s", table != nullptr ? table : "");
  }
  char second[130];
  // Each message takes two texts, the table and a second one. Only the row key advice fills the
  // second from `value`; the other kinds use `text`, and a null becomes an empty string.
  if (kind == CAT_ADVICE_NO_ROW_KEY) {
    std::snprintf(second, sizeof second, "%" PRId64, value);
  } else {
    std::snprintf(second, sizeof second, "%s", text != nullptr ? text : "");
  }
  char line[512];
  msg_format(message, line, sizeof line, table_text, second);
  msg_print_line(line);
  return true;
}

uint32_t cat_report_duplicate_indexes(const TableDef* t) {
  if (t == nullptr || t->database == nullptr || table_id_is_system(t->id())) return 0;
  const DbDictionary* d = db_dictionary(t->database);
  if (d == nullptr || !d->wide_ids()) return 0;
  uint32_t printed = 0;
  for (const IndexDef* earlier = t->indexes; earlier != nullptr; earlier = earlier->next) {
    // Starting behind `earlier` visits each pair once and never compares an index with itself; the
    // index named in the line is the one further down the list.
    for (const IndexDef* later = earlier->next; later != nullptr; later = later->next) {
      if ((later->flags & IDX_FOREIGN_KEY) != 0 && earlier->is_primary_key()) continue;
      if (!same_key(earlier, later)) continue;
      const char* table = t->name != nullptr ? name_text(t->name) : "";
      const char* index = later->name != nullptr ? name_text(later->name) : "";
      // Only lines really printed are counted, so a quiet server gives 0 even when indexes repeat.
      if (cat_advise(t->database, CAT_ADVICE_DUPLICATE_INDEX, nullptr, table, 0, index)) ++printed;
    }
  }
  return printed;
}
