// Small helpers the row changes (delete, update) share.
#pragma once

#include <cstdint>

#include "catalog/table_def.h"
#include "exec/table_instance.h"

// The name errors about the instance's table carry.
inline const char* dml_instance_name(const TableInstance* inst) {
  if (inst->table_name != nullptr) return inst->table_name;
  const char* n = inst->table != nullptr ? inst->table->name_text() : nullptr;
  return n != nullptr ? n : "";
}

inline uint32_t dml_instance_column_count(const TableInstance* inst) {
  return inst->table != nullptr ? inst->table->column_count : inst->stored.layout->column_count;
}

// The referential actions of an after-row list that turn the statement-end check on.
inline constexpr uint32_t DML_END_CHECK_ACTION_KINDS = 0xE;
