// Small tests and setters of a table instance's current row, read direction and table
// kind. The scans, the joins, the hash operators and the row changes read these words
// through here, so that each is read one way.
//
// Thread-safety: as the instance (driven by its statement's task only).
#pragma once

#include <cstdint>

#include "access/row_page.h"
#include "catalog/table_def.h"
#include "exec/table_instance.h"

// Whether the instance stands on a row (its row locator names a slot).
inline bool tinst_on_row(const TableInstance* inst) { return inst->stored.row.slot != ROW_SLOT_NONE; }

// Leaves the instance on no row: position 0, slot ROW_SLOT_NONE.
inline void tinst_clear_row(TableInstance* inst) { inst->stored.row = BtreeRowId{0, ROW_SLOT_NONE}; }

// Whether an index scan reads its range from the last key (forward fetches then move
// backward through the index).
inline bool tinst_descending(const TableInstance* inst) { return (inst->flags & TINST_DESCENDING) != 0; }

// Whether the stored part left a page since the last call: the flag is taken (cleared), so
// that each page edge asks for one yield.
inline bool tinst_take_crossed_page(TableInstance* inst) {
  const bool crossed = (inst->stored.flags & TINST_CROSSED_PAGE) != 0;
  inst->stored.flags &= ~TINST_CROSSED_PAGE;
  return crossed;
}

// The table's kind (an instance without a definition reads as a base table).
inline int32_t tinst_table_kind(const TableInstance* inst) {
  return inst->table != nullptr ? inst->table->kind : TABLE_KIND_BASE;
}
inline bool tinst_is_temporary(const TableInstance* inst) {
  const int32_t k = tinst_table_kind(inst);
  return k == TABLE_KIND_TEMP_GLOBAL || k == TABLE_KIND_TEMP_LOCAL;
}
// A table whose rows another provider serves (no row pages of ours).
inline bool tinst_is_provider_table(const TableInstance* inst) {
  return tinst_table_kind(inst) == TABLE_KIND_PROVIDER;
}
