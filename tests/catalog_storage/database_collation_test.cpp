// The database collation from the catalog: a collation set by its label from table 14
// changes how names and character values compare and fold case, its texts come from table
// 34, an unknown label raises 233 and leaves the collation as it was, and a database whose
// file names a collation id opens with that collation.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog_row.h"
#include "common/task_trace.h"
#include "cache/db_header.h"
#include "catalog/database_collation.h"
#include "catalog/database_header.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog_open_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/engine_heap.h"
#include "values/collation.h"
#include "values/expr_node.h"

namespace database_collation_test {

using namespace catalog_open_support;

constexpr const char* kExactLabel = "exact";

// A long collation image that sorts by byte value and folds no case (case-sensitive), with
// ASCII letter, digit and blank classes.
std::vector<uint8_t> exact_image() {
  std::vector<uint8_t> image(CPT_IMAGE_SIZE);
  for (int b = 0; b < 256; ++b) {
    image[b] = uint8_t(b);                                              // sort order
    image[256 + b] = uint8_t(b);                                        // collation map
    image[512 + b] = uint8_t(b >= 'a' && b <= 'z' ? b - 32 : b);        // upper map
    image[768 + b] = uint8_t(b >= 'A' && b <= 'Z' ? b + 32 : b);        // lower map
    uint8_t cls = 0;
    if (b == ' ' || (b >= 9 && b <= 13)) cls = CPT_CLASS_BLANK;
    if (b >= '0' && b <= '9') cls = CPT_CLASS_DIGIT;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) cls = CPT_CLASS_LETTER;
    image[1024 + b] = cls;
  }
  return image;
}

// Table 14's row of the exact collation (id 7) and table 34's texts for it.
void insert_exact_rows(Database* db) {
  const std::vector<uint8_t> image = exact_image();
  CatalogRow row;
  row.set_number(0, 7);
  row.set_text(1, kExactLabel);
  row.set_text(2, "exact byte order");
  row.set_text(3, reinterpret_cast<const char*>(image.data()), uint32_t(image.size()));
  CatalogRowId at;
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLLATIONS, row, true), 1) << err_current_number();
  CatalogRow texts;
  texts.set_text(0, kExactLabel);
  texts.set_number(1, 7);
  texts.set_text(2, "utf-8");
  texts.set_text(3, "bytes in order, letter case kept");
  texts.set_text(4, "binary");
  texts.set_text(5, "respect");
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLLATION_TEXTS, texts, true), 1) << err_current_number();
}

int compare_values(const Database* db, const char* a, const char* b) {
  return coll_compare_sorted(reinterpret_cast<const uint8_t*>(a), std::strlen(a), reinterpret_cast<const uint8_t*>(b),
                             std::strlen(b), db->collation);
}

class DatabaseCollationTest : public CatalogFileTest {
 protected:
  void TearDown() override {
    db_set_collation_id_recorder(nullptr);
    CatalogFileTest::TearDown();
  }
};

TEST_F(DatabaseCollationTest, SetCollationChangesComparisonAndCaseAndUnknownGives233) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_NE(db->collation, nullptr);
    // The default collation ignores letter case.
    EXPECT_EQ(cset_compare_names("Orders", "ORDERS", db->collation), 0);
    EXPECT_GT(compare_values(db, "B", "a"), 0);
    insert_exact_rows(db);
    ASSERT_TRUE(txn_commit(&o->a->txn));

    struct Unknown {
      const char* name;
    };
    for (const Unknown& u : std::vector<Unknown>{{"no such collation"}, {""}, {"exac"}}) {
      TASK_TRACE(u.name);
      EXPECT_EQ(db_set_collation(db, u.name), uint32_t{ERR_UNKNOWN_COLLATION});
      EXPECT_EQ(err_current_number(), uint32_t{ERR_UNKNOWN_COLLATION});
      err_clear();
      EXPECT_EQ(db->header.collation_id, 0);
      EXPECT_EQ(cset_compare_names("Orders", "ORDERS", db->collation), 0);
    }

    // Labels are names: found in another letter case.
    ASSERT_EQ(db_set_collation(db, "EXACT"), uint32_t{ERR_SUCCESS}) << err_current_number();
    EXPECT_EQ(db->header.collation_id, 7);
    EXPECT_EQ(db->collation->case_insensitive, 0);
    EXPECT_NE(cset_compare_names("Orders", "ORDERS", db->collation), 0);
    EXPECT_EQ(cset_compare_names("Orders", "Orders", db->collation), 0);
    EXPECT_LT(compare_values(db, "B", "a"), 0);  // byte order now: upper case first
    EXPECT_EQ(db->collation->upper_map[uint8_t('q')], 'Q');
    EXPECT_EQ(db->case_table_block[uint8_t('q')], 'Q');
    char label[40];
    ASSERT_TRUE(db_collation_label(db, 7, label, sizeof label));
    EXPECT_STREQ(label, kExactLabel);
    EXPECT_FALSE(db_collation_label(db, 8, label, sizeof label));
    err_clear();
  });
}

// The collation id as the main header of a file holds it (read past the engine).
int16_t file_collation_id(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  uint8_t bytes[2] = {};
  f.seekg(HDR_OFF_COLLATION_ID);
  f.read(reinterpret_cast<char*>(bytes), 2);
  return int16_t(uint16_t(bytes[0] | bytes[1] << 8));
}

// What the open does after the catalog loads, then checks that names and character values
// compare and fold case under the exact collation.
void expect_exact_collation_after_open(Database* db) {
  ASSERT_TRUE(db_open_collation(db));
  EXPECT_FALSE(err_pending()) << err_current_number();
  EXPECT_EQ(db->header.collation_id, 7);
  EXPECT_NE(cset_compare_names("Items", "ITEMS", db->collation), 0);
  EXPECT_EQ(cset_compare_names("Items", "Items", db->collation), 0);
  EXPECT_LT(compare_values(db, "Z", "a"), 0);
  EXPECT_EQ(db->collation->upper_map[uint8_t('q')], 'Q');
  EXPECT_EQ(db->case_table_block[uint8_t('q')], 'Q');
  ASSERT_NE(db->collation->texts[0], nullptr);
  EXPECT_STREQ(db->collation->texts[0], kExactLabel);
  char charset[64];
  db_charset_name(db, charset, sizeof charset);
  EXPECT_NE(charset[0], 0);
}

// A collation set on a database is kept in its file's main header, synced before the set
// is reported done: the database reopens with it after a clean close and after a crash that
// loses every unsynced write (whose reopen puts the checkpoint's header image back).
TEST_F(DatabaseCollationTest, ADatabaseReopensWithTheCollationItsFileKeeps) {
  for (const bool crash_before_close : {false, true}) {
    TASK_TRACE(crash_before_close ? "crash" : "clean close");
    write_new_file(0);
    ASSERT_EQ(file_collation_id(path_), 0);
    test_file_track_unsynced(crash_before_close);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      insert_exact_rows(o->db);
      ASSERT_TRUE(txn_commit(&o->a->txn));
      ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
      ASSERT_EQ(db_set_collation(o->db, kExactLabel), uint32_t{ERR_SUCCESS}) << err_current_number();
      EXPECT_EQ(file_collation_id(path_), 7) << "on disk when the set returns";
      if (crash_before_close) crash(std::move(o));
      else close(std::move(o));
    });
    stop_cache();
    if (crash_before_close) {
      cache_test::crash_disk();
      test_file_track_unsynced(false);
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(file_collation_id(path_), 7);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN);
      ASSERT_NE(o, nullptr);
      expect_exact_collation_after_open(o->db);
      close(std::move(o));
    });
    stop_cache();
    EXPECT_EQ(file_collation_id(path_), 7) << "kept by the restore and the close";
  }
}

// A file made before the id was kept has 0 there and opens with the default collation,
// even when its catalog holds other collations; an id whose row is gone keeps the default.
TEST_F(DatabaseCollationTest, AFileWithoutACollationIdOpensWithTheDefault) {
  struct Case {
    const char* name;
    int16_t id_in_file;
  };
  for (const Case& c : {Case{"no id kept", 0}, Case{"id without a row", 9}}) {
    TASK_TRACE(c.name);
    write_new_file(0);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      insert_exact_rows(o->db);
      ASSERT_TRUE(txn_commit(&o->a->txn));
      if (c.id_in_file != 0) {
        ASSERT_TRUE(db_store_collation_id(o->db, c.id_in_file));
      }
      close(std::move(o));
    });
    stop_cache();
    EXPECT_EQ(file_collation_id(path_), c.id_in_file);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN);
      ASSERT_NE(o, nullptr);
      Database* db = o->db;
      db->header.collation_id = 7;  // whatever the record held, the file decides
      ASSERT_TRUE(db_open_collation(db));
      EXPECT_FALSE(err_pending()) << err_current_number();
      EXPECT_EQ(db->header.collation_id, c.id_in_file);
      EXPECT_EQ(cset_compare_names("Items", "ITEMS", db->collation), 0);
      EXPECT_GT(compare_values(db, "Z", "a"), 0);
      close(std::move(o));
    });
    stop_cache();
  }
}

// A shipped collation ("binary", id 1) needs no row: it is set by its label (any case) on a
// catalog that has none, kept in the header, and applied again with its texts when the file
// reopens; an unknown label still gives 233. A stored row of the same id comes first.
TEST_F(DatabaseCollationTest, AShippedCollationIsSetAndReopenedWithoutARow) {
  for (const bool own_row : {false, true}) {
    TASK_TRACE(own_row ? "a row of id 1 stored" : "no row");
    write_new_file(0);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      Database* db = o->db;
      EXPECT_EQ(cset_compare_names("Items", "ITEMS", db->collation), 0);
      ASSERT_EQ(db_set_collation(db, "Binary"), uint32_t{ERR_SUCCESS}) << err_current_number();
      EXPECT_EQ(db->header.collation_id, 1);
      EXPECT_NE(cset_compare_names("Items", "ITEMS", db->collation), 0);
      EXPECT_LT(compare_values(db, "Z", "a"), 0);
      EXPECT_EQ(db->collation->upper_map[uint8_t('q')], 'Q');
      ASSERT_NE(db->collation->texts[0], nullptr);
      EXPECT_STREQ(db->collation->texts[0], "binary");
      EXPECT_EQ(db_set_collation(db, "binar"), uint32_t{ERR_UNKNOWN_COLLATION});
      err_clear();
      EXPECT_EQ(db->header.collation_id, 1);
      if (own_row) {
        // Id 1 stored with the exact image but a label of its own: the row decides.
        const std::vector<uint8_t> image = exact_image();
        CatalogRow row;
        row.set_number(0, 1);
        row.set_text(1, "stored one");
        row.set_text(2, "stored");
        row.set_text(3, reinterpret_cast<const char*>(image.data()), uint32_t(image.size()));
        CatalogRowId at;
        ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLLATIONS, row, true), 1) << err_current_number();
        ASSERT_TRUE(txn_commit(&o->a->txn));
      }
      close(std::move(o));
    });
    stop_cache();
    EXPECT_EQ(file_collation_id(path_), 1);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN);
      ASSERT_NE(o, nullptr);
      Database* db = o->db;
      ASSERT_TRUE(db_open_collation(db));
      EXPECT_FALSE(err_pending()) << err_current_number();
      EXPECT_EQ(db->header.collation_id, 1);
      EXPECT_NE(cset_compare_names("Items", "ITEMS", db->collation), 0);
      EXPECT_LT(compare_values(db, "Z", "a"), 0);
      char label[40];
      EXPECT_EQ(db_collation_label(db, 1, label, sizeof label), own_row);
      err_clear();
      if (!own_row) {
        ASSERT_NE(db->collation->texts[0], nullptr);
        EXPECT_STREQ(db->collation->texts[0], "binary");
      }
      close(std::move(o));
    });
    stop_cache();
  }
}

TEST_F(DatabaseCollationTest, CharacterCountsAndTextCopiesOfValues) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    // A collation whose bytes 0xC0.. lead multi-byte characters (UTF-8 lead classes).
    Collation utf8;
    cpt_init(&utf8);
    cpt_build_case_tables(&utf8, nullptr, false, false);
    for (int b = 0xC0; b <= 0xDF; ++b) utf8.class_bits[b] |= 1;
    for (int b = 0xE0; b <= 0xEF; ++b) utf8.class_bits[b] |= 2;
    cpt_finish(&utf8, false);
    ExprNode* text = g_default_expr_builder.new_string_literal("caf\xc3\xa9 \xe4\xb8\xad!");
    ASSERT_NE(text, nullptr);
    struct Case {
      const char* what;
      const Collation* collation;
      uint32_t want;
    };
    for (const Case& c : {Case{"single-byte: bytes", db->collation, 10}, Case{"multi-byte: characters", &utf8, 7}}) {
      TASK_TRACE(c.what);
      EXPECT_EQ(text_char_length(text, c.collation), c.want);
    }
    ExprNode* null_text = g_default_expr_builder.new_null(TYPE_VARCHAR);
    EXPECT_EQ(text_char_length(null_text, db->collation), 0u);
    EXPECT_EQ(value_to_text(null_text, 10), nullptr);

    char* cut = value_to_text(text, 4);
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(cut, "caf\xc3");
    heap_free(cut);
    char* whole = value_to_text_limited(db, text);
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(whole, "caf\xc3\xa9 \xe4\xb8\xad!");
    heap_free(whole);
    text->type.descriptor->release_value(text);
    expr_free(text);
    expr_free(null_text);
    EXPECT_FALSE(err_pending());
  });
}

}  // namespace database_collation_test
