#include "catalog/system_tables.h"

#include <cstring>

namespace {

constexpr uint32_t kCapIndexDefault = 0x4;
constexpr uint32_t kCapSavedMax = 0x10;
constexpr uint32_t kCapStorageClass = 0x1;
constexpr uint32_t kCapProviderObject = 0x80;

// Widest form: 32-bit ids and every capability. Positions follow the catalog row layout
// of the dictionary's builders.
constexpr SystemColumn kTables[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"row_count", TYPE_BIGINT, 8, 0, false},
    {"first_page", TYPE_UNSIGNED_INT, 4, 0, false},
    {"last_page", TYPE_UNSIGNED_INT, 4, 0, false},
    {"primary_root", TYPE_UNSIGNED_INT, 4, 0, false},
    {"creator", TYPE_UNSIGNED_INT, 4, 0, false},
    {"first_overflow_page", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"last_overflow_page", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"page_count", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"overflow_page_count", TYPE_UNSIGNED_INT, 4, 0, true, true},
    {"table_name", TYPE_VARCHAR, 128, 0, false},
    {"table_type", TYPE_FIXCHAR, 8, 0, false},
    {"view_definition", TYPE_LONG_VARCHAR, 0, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"replicate", TYPE_FIXCHAR, 1, 0, false},
    {"existing_object", TYPE_FIXCHAR, 1, 0, false},
    {"remote_location", TYPE_LONG_VARCHAR, 0, 0, false},
    {"remote_object_type", TYPE_FIXCHAR, 1, 0, false},
    {"remote_number", TYPE_INT, 4, 0, false},
    {"storage_class", TYPE_FIXCHAR, 4, kCapStorageClass, false},
    {"index_default", TYPE_UNSIGNED_SMALLINT, 2, kCapIndexDefault, false},
    {"provider_object", TYPE_UNSIGNED_INT, 4, kCapProviderObject, false},
};

constexpr SystemColumn kColumns[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"primary_key", TYPE_FIXCHAR, 1, 0, false},
    {"domain_id", TYPE_SMALLINT, 2, 0, false},
    {"nulls", TYPE_FIXCHAR, 1, 0, false},
    {"width", TYPE_UNSIGNED_INT, 4, 0, false},
    {"scale", TYPE_SMALLINT, 2, 0, false},
    {"estimate", TYPE_INT, 4, 0, false},
    {"max_identity", TYPE_BIGINT, 8, kCapSavedMax, false, true},
    {"column_name", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"default", TYPE_LONG_VARCHAR, 0, 0, false},
    {"check", TYPE_LONG_VARCHAR, 0, 0, false},
    {"user_type", TYPE_SMALLINT, 2, 0, false},
    {"format_str", TYPE_FIXCHAR, 1, 0, false},
    {"column_type", TYPE_FIXCHAR, 1, 0, false},
    {"remote_name", TYPE_VARCHAR, 128, 0, false},
    {"remote_type", TYPE_INT, 4, 0, false},
};

constexpr SystemColumn kIndexes[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"root", TYPE_UNSIGNED_INT, 4, 0, false},
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"unique", TYPE_FIXCHAR, 1, 0, false},
    {"creator", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_name", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"index_type", TYPE_VARCHAR, 8, 0, false},
    {"index_owner", TYPE_VARCHAR, 4, 0, false},
    {"option_word", TYPE_UNSIGNED_SMALLINT, 2, kCapIndexDefault, false},
};

constexpr SystemColumn kIndexColumns[] = {
    {"table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"index_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"sequence", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"order", TYPE_FIXCHAR, 1, 0, false},
};

constexpr SystemColumn kForeignKeys[] = {
    {"foreign_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"foreign_key_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"primary_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"root", TYPE_UNSIGNED_INT, 4, 0, false},
    {"check_on_commit", TYPE_FIXCHAR, 1, 0, false},
    {"nulls", TYPE_FIXCHAR, 1, 0, false},
    {"role", TYPE_VARCHAR, 128, 0, false},
    {"remarks", TYPE_LONG_VARCHAR, 0, 0, false},
    {"primary_index_id", TYPE_UNSIGNED_INT, 4, 0, true, false},
    {"not_enforced", TYPE_FIXCHAR, 1, 0, false},
    {"option_word", TYPE_UNSIGNED_SMALLINT, 2, kCapIndexDefault, false},
};

constexpr SystemColumn kFkColumns[] = {
    {"foreign_table_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"foreign_key_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"foreign_column_id", TYPE_UNSIGNED_INT, 4, 0, false},
    {"primary_column_id", TYPE_UNSIGNED_INT, 4, 0, false},
};

constexpr SystemColumn kFiles[] = {
    {"file_id", TYPE_UNSIGNED_SMALLINT, 2, 0, false},
    {"file_name", TYPE_LONG_VARCHAR, 0, 0, false},
    {"dbspace_name", TYPE_VARCHAR, 128, 0, false},
    {"store_type", TYPE_TINYINT, 1, 0, false},
};

template <size_t N>
constexpr SystemTableLayout layout(uint32_t id, const char* name, const SystemColumn (&columns)[N]) {
  return SystemTableLayout{id, name, columns, N};
}

constexpr SystemTableLayout kLayouts[] = {
    layout(SYSTAB_TABLES, "systab_tables", kTables),
    layout(SYSTAB_COLUMNS, "systab_columns", kColumns),
    layout(SYSTAB_INDEXES, "systab_indexes", kIndexes),
    layout(SYSTAB_INDEX_COLUMNS, "systab_index_columns", kIndexColumns),
    layout(SYSTAB_FOREIGN_KEYS, "systab_foreign_keys", kForeignKeys),
    layout(SYSTAB_FK_COLUMNS, "systab_fk_columns", kFkColumns),
    layout(SYSTAB_FILES, "systab_files", kFiles),
};

bool text_is(const char* text, size_t length, const char* fixed) {
  size_t n = std::strlen(fixed);
  return text != nullptr && length == n && std::memcmp(text, fixed, n) == 0;
}

}  // namespace

const SystemTableLayout* systab_layout(uint32_t table_id) {
  for (const SystemTableLayout& l : kLayouts) {
    if (l.table_id == table_id) return &l;
  }
  return nullptr;
}

int systab_column_position(uint32_t table_id, const char* name, uint32_t capabilities) {
  const SystemTableLayout* l = systab_layout(table_id);
  if (l == nullptr) return -1;
  bool wide = (capabilities & 0xA) != 0;
  int position = 0;
  for (size_t i = 0; i < l->column_count; ++i) {
    const SystemColumn& c = l->columns[i];
    bool present = (!c.wide_only || wide) && (c.since_capability == 0 || (capabilities & c.since_capability) != 0);
    if (std::strcmp(c.name, name) == 0) return present ? position : -1;
    if (present || !c.inserted) ++position;
  }
  return -1;
}

int cat_storage_class_from_text(const char* text, size_t length) {
  if (text_is(text, length, CAT_STORAGE_TEXT_LOCAL)) return 1;
  if (text_is(text, length, CAT_STORAGE_TEXT_EXTERNAL)) return 2;
  if (text_is(text, length, CAT_STORAGE_TEXT_REMOTE)) return 3;
  return 6;
}

const char* cat_storage_class_text(int storage_class) {
  switch (storage_class) {
    case 1: return CAT_STORAGE_TEXT_LOCAL;
    case 2: return CAT_STORAGE_TEXT_EXTERNAL;
    case 3: return CAT_STORAGE_TEXT_REMOTE;
    default: return nullptr;
  }
}
