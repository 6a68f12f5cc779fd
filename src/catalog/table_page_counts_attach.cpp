// A table definition's entry in its database's table page counts (table_def.h).
#include "access/table_storage.h"
#include "catalog/table_def.h"

void tabpages_attach_table(TablePageCounts* counts, TableDef* table) {
  if (!table->has_flag(TDEF_HAS_STORAGE)) return;
  if (table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL) return;
  if (table->id() < TABPAGES_FIRST_ID) return;
  table->page_count_entry = tabpages_entry(counts, table->id());
}
