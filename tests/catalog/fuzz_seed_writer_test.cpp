// Writes the seed corpus of the catalog-row fuzz target (tests/fuzz) from the rows the
// catalog's layouts give a table with columns of several kinds, an index with its key
// columns and a foreign key with its columns, for every capability variant. Run by hand when
// the layouts change (one command line):
//   ROWAN_FUZZ_SEED_DIR=tests/fuzz/corpus build/release/tests/test_catalog
//     --gtest_also_run_disabled_tests --gtest_filter='FuzzSeeds*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../runtime/task_harness.h"
#include "catalog/system_tables.h"
#include "catalog_test_support.h"

namespace fuzz_seed_writer_test {

// The target's encoding: a table code, a cell count, then per cell a tag (0 NULL; 1 a small
// number in the tag's upper bits; 2 a number in 8 bytes; 3 a text of the tag's upper bits'
// length, then its bytes).
const uint32_t kTables[] = {SYSTAB_TABLES,  SYSTAB_COLUMNS,     SYSTAB_INDEXES,     SYSTAB_INDEX_COLUMNS,
                            SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS, SYSTAB_COLUMN_SETS, SYSTAB_COLUMN_SET_TARGETS};

void encode(std::vector<uint8_t>* out, uint32_t table, const FixtureRow& row) {
  uint8_t code = 0;
  while (kTables[code] != table) ++code;
  out->push_back(code);
  out->push_back(static_cast<uint8_t>(row.cells.size()));
  for (const FixtureCell& c : row.cells) {
    if (c.is_null) {
      out->push_back(0);
    } else if (c.is_text) {
      const size_t n = std::min<size_t>(c.text.size(), 63);
      out->push_back(static_cast<uint8_t>(n << 2 | 3));
      out->insert(out->end(), c.text.begin(), c.text.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (c.number >= -32 && c.number < 32) {
      out->push_back(static_cast<uint8_t>((c.number << 2) | 1));
    } else {
      out->push_back(2);
      for (int b = 0; b < 8; ++b) out->push_back(static_cast<uint8_t>(static_cast<uint64_t>(c.number) >> (8 * b)));
    }
  }
}

TEST(FuzzSeeds, DISABLED_WriteCatalogRows) {
  const char* base = std::getenv("ROWAN_FUZZ_SEED_DIR");
  if (base == nullptr) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  struct Variant {
    uint32_t capabilities;
    uint16_t format_version;
  };
  const Variant variants[] = {{0x0, 41}, {0x0, 36}, {0x2, 41}, {0x8, 41}, {0xA, 41}, {0x10, 41}, {0x4, 41}, {0x1E, 41}};
  run_in_package(TaskMode::Fiber, [&] {
    for (uint8_t v = 0; v < 8; ++v) {
      Database* db = test_catalog_db_create(variants[v].capabilities, variants[v].format_version);
      const DbDictionary& d = *db_dictionary(db);
      std::vector<uint8_t> out = {v};
      FixtureRow row;
      fill_tables_row(&row, d, TablesRowFields{});
      encode(&out, SYSTAB_TABLES, row);
      ColumnsRowFields c;
      c.column_number = 2, c.key = 'Y', c.name = "id";
      row = FixtureRow{};
      fill_columns_row(&row, d, c);
      encode(&out, SYSTAB_COLUMNS, row);
      c = ColumnsRowFields{};
      c.column_number = 1, c.type = TYPE_VARCHAR, c.nullable = 'Y', c.width = 300, c.name = "note";
      c.check_text = "note <> ''";
      row = FixtureRow{};
      fill_columns_row(&row, d, c);
      encode(&out, SYSTAB_COLUMNS, row);
      c = ColumnsRowFields{};
      c.column_number = 3, c.type = TYPE_BIGINT, c.width = 8, c.name = "serial";
      c.default_text = "GLOBAL AUTOINCREMENT(1000)", c.saved_max = 777;
      row = FixtureRow{};
      fill_columns_row(&row, d, c);
      encode(&out, SYSTAB_COLUMNS, row);
      c = ColumnsRowFields{};
      c.column_number = 4, c.type = TYPE_DECIMAL, c.width = 15, c.scale = 2, c.name = "total";
      c.default_text = "note || id", c.class_letter = 'C';
      row = FixtureRow{};
      fill_columns_row(&row, d, c);
      encode(&out, SYSTAB_COLUMNS, row);
      FixtureRow ix;
      ix.set(0, 70), ix.set(1, 3), ix.set(2, 0x510), ix.set(3, 0), ix.set_text(4, "U"), ix.set(5, 5);
      ix.set_text(6, "u_ab"), ix.set(10, 44);
      encode(&out, SYSTAB_INDEXES, ix);
      FixtureRow k;
      k.set(0, 70), k.set(1, 3), k.set(2, 0), k.set(3, 2), k.set_text(4, "A");
      encode(&out, SYSTAB_INDEX_COLUMNS, k);
      k = FixtureRow{};
      k.set(0, 70), k.set(1, 3), k.set(2, 1), k.set(3, 1), k.set_text(4, "D");
      encode(&out, SYSTAB_INDEX_COLUMNS, k);
      FixtureRow fk;
      fk.set(0, 70), fk.set(1, 1), fk.set(2, 81), fk.set(3, 0x520), fk.set_text(4, "N"), fk.set_text(5, "Y");
      fk.set_text(6, "parent"), fk.set(8, 0), fk.set(10, 45);
      encode(&out, SYSTAB_FOREIGN_KEYS, fk);
      k = FixtureRow{};
      k.set(0, 70), k.set(1, 1), k.set(2, 2), k.set(3, 1);
      encode(&out, SYSTAB_FK_COLUMNS, k);
      std::ofstream f(std::string(base) + "/catalog_rows/variant-" + std::to_string(v), std::ios::binary);
      f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
      test_catalog_db_destroy(db);
    }
  });
}

}  // namespace fuzz_seed_writer_test
