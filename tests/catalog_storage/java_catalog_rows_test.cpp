// The catalog rows of Java classes, archives and resources over a real catalog: replacing a
// class keeps one current row, removing a package matches its name exactly (no character
// of it stands for another) and updates the registry, a class of an archive is removed only
// with it, and an archive removed with keep-classes leaves its classes on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "catalog_open_test_support.h"
#include "java_catalog_test_support.h"

using namespace catalog_open_support;
using namespace java_catalog_support;

namespace {

class JavaCatalogRowsTest : public CatalogFileTest {};

std::set<std::string> names_in(Database* db, uint32_t table, uint32_t column) {
  std::set<std::string> names;
  for (const CatalogRow& row : rows_of(db, table)) names.insert(text_of(row, column));
  return names;
}

TEST_F(JavaCatalogRowsTest, ReplacingTwiceLeavesOneCurrentRow) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    const int32_t v1 = install(db, "pkg.Shape", 110);
    const int32_t v2 = install(db, "pkg.Shape", 110, 0, v1);
    const int32_t v3 = install(db, "pkg.Shape", 110, 0, v2);
    int current = 0;
    for (const CatalogRow& row : rows_of(db, SYSTAB_JAVA_CLASSES)) {
      const int64_t id = row.number(0);
      if (row.is_null(1)) {
        ++current;
        EXPECT_EQ(id, v3);
        EXPECT_EQ(row.number(4), 110);  // the type stays with the current row
      } else {
        EXPECT_EQ(row.number(1), v3) << id;  // every older row points at the newest
        EXPECT_TRUE(row.is_null(4)) << id;
        EXPECT_TRUE(row.is_null(7)) << id;
      }
    }
    EXPECT_EQ(current, 1);
    // Replacing a row that is not there: 265 with the name.
    EXPECT_EQ(jcat_replace_class(db, "pkg.Shape", 999, v3, 0), uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
    // An update of a missing class is 265; of a present one changes its columns.
    EXPECT_EQ(jcat_put_class(db, "pkg.None", JCLS_NO_TYPE_ID, 999, 0, 0, 0, 0, false, true, nullptr),
              uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
    EXPECT_EQ(jcat_put_class(db, "pkg.Shape", 110, v3, 0, 0, 7, 9, false, true, nullptr), uint32_t{ERR_SUCCESS});
    for (const CatalogRow& row : rows_of(db, SYSTAB_JAVA_CLASSES))
      if (row.number(0) == v3) {
        EXPECT_EQ(text_of(row, 6), JCAT_NOT_USABLE_TEXT);
        EXPECT_EQ(row.number(9), (int64_t{7} << 32) | 9);
      }

    // Removing the class takes every version, its type row and its registry entry.
    EXPECT_EQ(jcat_remove_class(db, "pkg.Shape"), uint32_t{ERR_SUCCESS});
    EXPECT_TRUE(rows_of(db, SYSTAB_JAVA_CLASSES).empty());
    EXPECT_TRUE(rows_of(db, SYSTAB_USER_TYPES).empty());
    EXPECT_EQ(jcls_find_node(db, "pkg.Shape", 9), nullptr);
    EXPECT_EQ(jcat_remove_class(db, "pkg.Shape"), uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
  });
}

TEST_F(JavaCatalogRowsTest, RemovingPackageMatchesItsNameExactly) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    // "_" and "%" of a package name are plain characters: "a_b" is not "axb", and a package
    // whose name merely starts with "a_b" is another package.
    install(db, "a_b.One", 101);
    install(db, "a_b.Two");
    install(db, "axb.Three", 102);
    install(db, "a_bc.Four", 103);
    install(db, "a_b2.Five");
    install(db, "a%b.Six");
    install(db, "ab.Seven");
    const int32_t contents = [&] {
      int32_t id = 0;
      const uint8_t bytes[] = {1, 2, 3};
      EXPECT_EQ(jcat_put_resource(db, nullptr, 0, 0, bytes, 3, 0, 0, false, false, &id), uint32_t{ERR_SUCCESS});
      return id;
    }();
    int32_t with_contents = 0;
    ASSERT_EQ(jcat_put_class(db, "a_b.Eight", JCLS_NO_TYPE_ID, 0, 0, contents, 0, 0, false, false, &with_contents),
              uint32_t{ERR_SUCCESS});

    EXPECT_EQ(jcat_remove_package(db, "a_b"), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(names_in(db, SYSTAB_JAVA_CLASSES, 5),
              (std::set<std::string>{"axb.Three", "a_bc.Four", "a_b2.Five", "a%b.Six", "ab.Seven"}));
    EXPECT_EQ(names_in(db, SYSTAB_USER_TYPES, 6), (std::set<std::string>{"axb.Three", "a_bc.Four"}));
    EXPECT_TRUE(rows_of(db, SYSTAB_JAVA_RESOURCES).empty());  // the removed class's contents
    // The registry follows the rows.
    EXPECT_EQ(jcls_find_node(db, "a_b.One", 7), nullptr);
    EXPECT_EQ(jcls_find_node(db, "a_b.Two", 7), nullptr);
    EXPECT_EQ(jcls_by_type_id(db, 101, false), nullptr);
    for (const char* kept : {"axb.Three", "a_bc.Four", "a_b2.Five", "a%b.Six", "ab.Seven"})
      EXPECT_NE(jcls_find_node(db, kept, std::strlen(kept)), nullptr) << kept;

    // "a%" names no package; "a" is not "a%b" or "ab"; nothing goes.
    EXPECT_EQ(jcat_remove_package(db, "a%"), uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
    EXPECT_EQ(jcat_remove_package(db, "a"), uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
    EXPECT_EQ(rows_of(db, SYSTAB_JAVA_CLASSES).size(), 5u);
    EXPECT_EQ(jcat_remove_package(db, "a%b"), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(names_in(db, SYSTAB_JAVA_CLASSES, 5),
              (std::set<std::string>{"axb.Three", "a_bc.Four", "a_b2.Five", "ab.Seven"}));
  });
}

TEST_F(JavaCatalogRowsTest, ArchivesAndTheirClasses) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    int32_t kept = 0, dropped = 0;
    ASSERT_EQ(jcat_add_archive(db, 5, "kept.jar", "first", 1, 2, &kept), uint32_t{ERR_SUCCESS});
    ASSERT_EQ(jcat_add_archive(db, 5, "dropped.jar", nullptr, 1, 2, &dropped), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(dropped, kept + 1);
    int32_t found = 0;
    EXPECT_EQ(cat_java_archive_id(db, &found, "dropped.jar"), 1);
    EXPECT_EQ(found, dropped);
    EXPECT_EQ(cat_java_archive_id(db, &found, "DROPPED.JAR"), 0);
    ASSERT_EQ(jcat_update_archive(db, 6, "second", 3, 4, kept), uint32_t{ERR_SUCCESS});
    for (const CatalogRow& row : rows_of(db, SYSTAB_JAVA_ARCHIVES))
      if (row.number(0) == kept) {
        EXPECT_EQ(row.number(1), 6);
        EXPECT_EQ(text_of(row, 3), "second");
        EXPECT_EQ(row.number(4), (int64_t{1} << 32) | 2);
        EXPECT_EQ(row.number(5), (int64_t{3} << 32) | 4);
      }

    const int32_t k1 = install(db, "k.One", 130, kept);
    const int32_t k2 = install(db, "k.One", 130, kept, k1);
    install(db, "d.Two", 131, dropped);
    const int32_t d3 = install(db, "d.Three", JCLS_NO_TYPE_ID, dropped);
    install(db, "d.Three", JCLS_NO_TYPE_ID, dropped, d3);
    int32_t resource = 0;
    const uint8_t bytes[] = {9};
    ASSERT_EQ(jcat_put_resource(db, "d/res.txt", 0, dropped, bytes, 1, 0, 0, false, false, &resource),
              uint32_t{ERR_SUCCESS});
    int32_t kept_resource = 0;
    ASSERT_EQ(jcat_put_resource(db, "k/res.txt", 0, kept, bytes, 1, 0, 0, false, false, &kept_resource),
              uint32_t{ERR_SUCCESS});

    // A class of an archive is removed only with it.
    EXPECT_EQ(jcat_remove_class(db, "k.One"), uint32_t{ERR_JAVA_CLASS_IN_ARCHIVE});
    err_clear();
    EXPECT_EQ(rows_of(db, SYSTAB_JAVA_CLASSES).size(), 5u);
    EXPECT_NE(jcls_find_node(db, "k.One", 5), nullptr);

    // Keep-classes: the classes and the resource stay, on their own.
    EXPECT_EQ(jcat_remove_archive(db, "kept.jar", true), uint32_t{ERR_SUCCESS});
    for (const CatalogRow& row : rows_of(db, SYSTAB_JAVA_CLASSES)) {
      if (text_of(row, 5) == "k.One") {
        EXPECT_TRUE(row.is_null(3));
      }
    }
    for (const CatalogRow& row : rows_of(db, SYSTAB_JAVA_RESOURCES)) {
      if (row.number(0) == kept_resource) {
        EXPECT_TRUE(row.is_null(1));
      }
    }
    EXPECT_EQ(jcls_by_id(db, k2, false)->archive_id, 0);
    EXPECT_EQ(cat_java_archive_id(db, &found, "kept.jar"), 0);
    // Now installed on its own, the class can be removed by itself.
    EXPECT_EQ(jcat_remove_class(db, "k.One"), uint32_t{ERR_SUCCESS});

    // Without keep-classes: every version, its types, registry entries and resources go.
    EXPECT_EQ(jcat_remove_archive(db, "dropped.jar", false), uint32_t{ERR_SUCCESS});
    EXPECT_TRUE(rows_of(db, SYSTAB_JAVA_CLASSES).empty());
    EXPECT_TRUE(rows_of(db, SYSTAB_USER_TYPES).empty());
    EXPECT_TRUE(rows_of(db, SYSTAB_JAVA_ARCHIVES).empty());
    EXPECT_EQ(rows_of(db, SYSTAB_JAVA_RESOURCES).size(), 1u);  // k/res.txt, on its own
    EXPECT_EQ(jcls_find_node(db, "d.Two", 5), nullptr);
    EXPECT_EQ(jcls_find_node(db, "d.Three", 7), nullptr);
    EXPECT_EQ(jcls_by_type_id(db, 131, false), nullptr);
    EXPECT_EQ(jcat_remove_archive(db, "dropped.jar", false), uint32_t{ERR_JAVA_ARCHIVE_NOT_FOUND});
    err_clear();

    // An archive counter that is not available (a file without the archives table) refuses
    // with 434 and writes nothing.
    const int32_t saved = db->next_ids->java_archive;
    ASSERT_GT(saved, 0);
    db->next_ids->java_archive = -1;
    EXPECT_EQ(jcat_add_archive(db, 1, "x.jar", nullptr, 0, 0, nullptr), uint32_t{ERR_VARIABLE_DECLARED});
    err_clear();
    EXPECT_TRUE(rows_of(db, SYSTAB_JAVA_ARCHIVES).empty());
    EXPECT_EQ(db->next_ids->java_archive, -1);
    db->next_ids->java_archive = saved;
  });
}

TEST_F(JavaCatalogRowsTest, ContentsOfClassesAndResources) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    const int32_t id = install(db, "c.Bytes");
    std::vector<uint8_t> out;
    bool is_null = false;
    EXPECT_EQ(jcat_class_contents(db, id, &out, &is_null), uint32_t{ERR_SUCCESS});
    EXPECT_TRUE(is_null);
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(jcat_set_class_contents(db, id, bytes.data(), bytes.size()), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(jcat_class_contents(db, id, &out, &is_null), uint32_t{ERR_SUCCESS});
    EXPECT_FALSE(is_null);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(jcat_class_contents(db, id + 50, &out, &is_null), uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
    EXPECT_EQ(jcat_set_class_contents(db, id + 50, bytes.data(), 1), uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();

    // A resource's contents kept on update when asked, replaced otherwise.
    int32_t r = 0;
    ASSERT_EQ(jcat_put_resource(db, "r.txt", 0, 0, bytes.data(), 10, 0, 0, false, false, &r), uint32_t{ERR_SUCCESS});
    const uint8_t other[] = {42};
    ASSERT_EQ(jcat_put_resource(db, nullptr, r, 0, other, 1, 0, 0, true, true, nullptr), uint32_t{ERR_SUCCESS});
    ASSERT_EQ(jcat_resource_contents(db, r, &out), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
    ASSERT_EQ(jcat_put_resource(db, nullptr, r, 0, other, 1, 0, 0, true, false, nullptr), uint32_t{ERR_SUCCESS});
    ASSERT_EQ(jcat_resource_contents(db, r, &out), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(out, std::vector<uint8_t>{42});
    EXPECT_EQ(jcat_put_resource(db, "gone", r + 9, 0, other, 1, 0, 0, true, false, nullptr),
              uint32_t{ERR_JAVA_CLASS_ENTRY_MISSING});
    err_clear();
  });
}

}  // namespace
