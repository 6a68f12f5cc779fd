// Fuzz target: system-table rows as the dictionary reads them. The input is a database
// variant (byte 0: capability set and format version of the catalog layouts) and a list of
// rows, each a system table and its cells (NULL, a number or a text); the rows are served
// by the catalog tests' cursor double. Table 70 is then loaded whole (its SYSTAB_TABLES row,
// its columns, primary index and figures) and every index, index column, foreign key and
// foreign-key column row is built into a definition of it. Damaged rows must end in an
// error, never in a crash or a read outside a cell.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/catalog_test_support.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "fuzz_check.h"
#include "optimizer/column_stats.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/task_harness.h"
#include "values/type_descriptor.h"

namespace {

struct Variant {
  uint32_t capabilities;
  uint16_t format_version;
};
const Variant kVariants[] = {{0x0, 41}, {0x0, 36}, {0x2, 41}, {0x8, 41}, {0xA, 41}, {0x10, 41}, {0x4, 41}, {0x1E, 41}};
const uint32_t kTables[] = {SYSTAB_TABLES,  SYSTAB_COLUMNS,     SYSTAB_INDEXES,     SYSTAB_INDEX_COLUMNS,
                            SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS, SYSTAB_COLUMN_SETS, SYSTAB_COLUMN_SET_TARGETS};

struct CheckStop {
  uint32_t number;
};
void on_stop(uint32_t number) { throw CheckStop{number}; }

// Reads the rows into the cursor double, each also kept in `extra` with its row id.
void parse_rows(const uint8_t* p, const uint8_t* end, FixtureCursorService* cursors, std::vector<FixtureRow>* extra) {
  while (end - p >= 2) {
    const uint32_t table = kTables[p[0] % 8];
    const uint32_t cells = p[1] % 26;
    p += 2;
    FixtureRow row;
    for (uint32_t i = 0; i < cells && p < end; ++i) {
      const uint8_t tag = *p++;
      switch (tag % 4) {
        case 0:
          row.set_null(i);
          break;
        case 1: {
          int64_t v = static_cast<int8_t>(tag) >> 2;
          row.set(i, v);
          break;
        }
        case 2: {
          uint64_t v = 0;
          for (int b = 0; b < 8 && p < end; ++b) v |= uint64_t{*p++} << (8 * b);
          row.set(i, static_cast<int64_t>(v));
          break;
        }
        default: {
          const size_t n = std::min<size_t>(tag >> 2, static_cast<size_t>(end - p));
          row.set_text(i, std::string(reinterpret_cast<const char*>(p), n));
          p += n;
          break;
        }
      }
    }
    FixtureRow& added = cursors->add(table);
    const CatalogRowId id = added.id;
    added = row;
    added.id = id;
    extra->push_back(added);
  }
}

void one_input(const uint8_t* data, size_t size) {
  static TestDictionaryStorage storage;
  static const bool ready = [] {
    type_register_builtins();
    optcol_install_column_stats();
    fatal_set_stop_hook(on_stop);
    return true;
  }();
  (void)ready;
  FixtureCursorService rows;
  tcur_set_services(&rows);
  const Variant v = kVariants[data[0] % 8];
  std::vector<FixtureRow> listed;
  parse_rows(data + 1, data + size, &rows, &listed);
  run_in_package(TaskMode::Fiber, [&] {
    Database* db = test_catalog_db_create(v.capabilities, v.format_version);
    db_dictionary(db)->storage = &storage;
    db_dictionary(db)->global_id = 3;
    try {
      uint32_t status = 0;
      TableDef* t = cat_table_load(db, 70, &status);
      err_clear();
      if (t != nullptr) {
        IndexDef* index = nullptr;
        IndexDef* fk = nullptr;
        for (const FixtureRow& r : listed) {
          CatalogRow row;
          fixture_to_catalog_row(r, &row);
          const uint32_t table = r.id.slot;
          if (table == SYSTAB_INDEXES) {
            if (index != nullptr) cat_table_append_index(t, index);
            index = idx_from_index_row_named(t, row, r.id);
          } else if (table == SYSTAB_INDEX_COLUMNS && index != nullptr) {
            (void)idx_add_key_column_values(t, index, row);
          } else if (table == SYSTAB_FOREIGN_KEYS) {
            if (fk != nullptr) cat_table_append_index(t, fk);
            fk = idx_from_fk_row(t, row, r.id);
          } else if (table == SYSTAB_FK_COLUMNS && fk != nullptr) {
            (void)idx_add_fk_column_values(t, fk, row);
          } else if (table == SYSTAB_COLUMNS) {
            TypeRef type{};
            CatalogRow copy = row;
            col_normalize_columns_row(&type, db, &copy, 0);
          }
          err_clear();
        }
        if (index != nullptr) cat_table_append_index(t, index);
        if (fk != nullptr) cat_table_append_index(t, fk);
        t->release();
      }
    } catch (const CheckStop&) {
      // An internal check met on a damaged row: the finding wanted.
    }
    err_clear();
    g_server_state.store(473);
    test_catalog_db_destroy(db);
  });
  tcur_set_services(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  one_input(data, size);
  return 0;
}
