// The registry of types and Java classes across rollbacks: installing, replacing and
// removing classes, packages and archives, then rolling back the whole transaction or to a
// savepoint, leaves the registry equal to what its rows say (every version by name, class
// id, type id, usable mark and archive), and a node whose version survives stays the same
// object (a task may hold it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <functional>
#include <tuple>

#include "catalog_open_test_support.h"
#include "common/task_trace.h"
#include "java_catalog_test_support.h"
#include "catalog/catalog_object_rows.h"
#include "runtime/names.h"
#include "txn/txn_end.h"
#include "values/collation.h"

using namespace catalog_open_support;
using namespace java_catalog_support;

namespace {

// One version: name, class id, type id, Java class, usable, archive id.
using Version = std::tuple<std::string, int32_t, int16_t, bool, bool, int32_t>;

std::set<Version> registry_versions(Database* db) {
  std::set<Version> out;
  jcls_for_each(
      db,
      [](JavaClassNode* newest, void* context) {
        auto* set = static_cast<std::set<Version>*>(context);
        for (JavaClassNode* v = newest; v != nullptr; v = v->next_version) {
          set->insert(Version{std::string(name_text(v->name)), v->class_id, v->type_id, v->is_java_class(),
                              (v->flags() & JCLS_USABLE) != 0, v->archive_id});
        }
      },
      &out);
  return out;
}

// What the rows say, read here column by column: every class row is a version; every type
// row that is not a Java class's is a domain under its upper-case name.
std::set<Version> row_versions(Database* db) {
  std::set<Version> out;
  for (const CatalogRow& row : rows_of(db, SYSTAB_JAVA_CLASSES)) {
    out.insert(Version{text_of(row, 5), static_cast<int32_t>(row.number(0)),
                       row.is_null(4) ? JCLS_NO_TYPE_ID : static_cast<int16_t>(row.number(4)), true,
                       text_of(row, 6) == JCAT_USABLE_TEXT, row.is_null(3) ? 0 : static_cast<int32_t>(row.number(3))});
  }
  for (const CatalogRow& row : rows_of(db, SYSTAB_USER_TYPES)) {
    if (row.number(2) == TYPE_JAVA_OBJECT) continue;
    std::string name = text_of(row, 6);
    if (db->collation != nullptr)
      cpt_map_string(db->collation, reinterpret_cast<uint8_t*>(name.data()), db->collation->upper_map);
    out.insert(Version{name, 0, static_cast<int16_t>(row.number(0)), false, true, 0});
  }
  return out;
}

// The newest version of each name as the lookups see it.
std::set<std::string> visible_names(Database* db, std::initializer_list<const char*> names) {
  std::set<std::string> out;
  for (const char* n : names)
    if (jcls_find_node(db, n, std::strlen(n)) != nullptr) out.insert(n);
  return out;
}

class JavaRegistryRollbackTest : public CatalogFileTest {};

#define EXPECT_REGISTRY_FOLLOWS_ROWS(db, what)                                   \
  do {                                                                           \
    EXPECT_EQ(registry_versions(db), row_versions(db)) << (what);                \
    EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS}) << (what);            \
  } while (0)

TEST_F(JavaRegistryRollbackTest, RollbackOfEachChangeLeavesTheRegistryAsItsRows) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    int32_t archive = 0;
    ASSERT_EQ(jcat_add_archive(db, 1, "lib.jar", nullptr, 0, 0, &archive), uint32_t{ERR_SUCCESS});
    const int32_t shape = install(db, "pkg.Shape", 110);
    install(db, "pkg.Point");
    install(db, "other.Thing", 111);
    install(db, "lib.Inner", 112, archive);
    add_type_row(db, 120, "money", TYPE_BIGINT);
    ASSERT_TRUE(jcls_note_rows_change());
    JavaClassVersion domain;
    domain.name = "MONEY";
    domain.name_length = 5;
    domain.java_class = false;
    domain.type_id = 120;
    domain.usable = true;
    ASSERT_NE(jcls_add_version(db, domain), nullptr);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    const std::set<Version> committed = registry_versions(db);
    ASSERT_EQ(committed, row_versions(db));
    ASSERT_EQ(committed.size(), 5u);
    JavaClassNode* held = find(db, "pkg.Shape");
    ASSERT_NE(held, nullptr);
    const int32_t last_class = db->next_ids->java_class;

    struct Case {
      const char* what;
      std::function<void()> change;
      bool removes_shape = false;  // its node goes with the change
    };
    const Case cases[] = {
        {"a new class", [&] { install(db, "pkg.Circle", 113); }},
        {"a new version", [&] { install(db, "pkg.Shape", 110, 0, shape); }},
        {"a class removed", [&] { EXPECT_EQ(jcat_remove_class(db, "pkg.Shape"), uint32_t{ERR_SUCCESS}); }, true},
        {"a package removed", [&] { EXPECT_EQ(jcat_remove_package(db, "pkg"), uint32_t{ERR_SUCCESS}); }, true},
        {"an archive removed", [&] { EXPECT_EQ(jcat_remove_archive(db, "lib.jar", false), uint32_t{ERR_SUCCESS}); }},
        {"an archive removed keeping its classes",
         [&] { EXPECT_EQ(jcat_remove_archive(db, "lib.jar", true), uint32_t{ERR_SUCCESS}); }},
        {"a domain's row removed", [&] {
           EXPECT_EQ(cat_delete_type_by_name(db, "money"), uint32_t{ERR_SUCCESS});
           EXPECT_TRUE(jcls_remove(db, "MONEY", 5));
         }},
        {"every kind at once", [&] {
           install(db, "pkg.Circle", 113);
           install(db, "pkg.Shape", 110, 0, shape);
           EXPECT_EQ(jcat_remove_package(db, "other"), uint32_t{ERR_SUCCESS});
           EXPECT_EQ(jcat_remove_archive(db, "lib.jar", false), uint32_t{ERR_SUCCESS});
         }},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      c.change();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_NE(registry_versions(db), committed);  // the change reached the registry
      ASSERT_TRUE(txn_rollback(&o->a->txn));
      EXPECT_REGISTRY_FOLLOWS_ROWS(db, "after the rollback");
      EXPECT_EQ(registry_versions(db), committed);
      // A version that survived is still the node a task may hold.
      if (c.removes_shape) {
        held = find(db, "pkg.Shape");
        ASSERT_NE(held, nullptr);
      }
      EXPECT_EQ(find(db, "pkg.Shape"), held);
      EXPECT_EQ(jcls_by_type_id(db, 110, false), held);
      EXPECT_EQ(jcls_by_id(db, shape, false), held);
      // Ids handed out are not handed out again.
      EXPECT_GE(db->next_ids->java_class, last_class);
    }
    EXPECT_EQ(visible_names(db, {"pkg.Shape", "pkg.Point", "other.Thing", "lib.Inner", "MONEY", "pkg.Circle"}),
              (std::set<std::string>{"pkg.Shape", "pkg.Point", "other.Thing", "lib.Inner", "MONEY"}));
  });
}

TEST_F(JavaRegistryRollbackTest, RollbackToASavepointKeepsTheChangesBeforeIt) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    const int32_t shape = install(db, "pkg.Shape", 110);
    install(db, "pkg.Point");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    const std::set<Version> committed = registry_versions(db);

    // Before the savepoint: a new class and a new version of another.
    install(db, "pkg.Circle", 113);
    const int32_t shape2 = install(db, "pkg.Shape", 110, 0, shape);
    const std::set<Version> at_savepoint = row_versions(db);
    ASSERT_NE(find(db, "pkg.Circle"), nullptr);
    const UndoPosition sp = o->a->undo.new_savepoint();

    // After it: the package goes (every version of Shape among it), then a class comes back
    // under an old name.
    EXPECT_EQ(jcat_remove_package(db, "pkg"), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(find(db, "pkg.Circle"), nullptr);
    install(db, "pkg.Point", 114);

    txn_rollback_to_savepoint(&o->a->txn, sp.records, sp.savepoint);
    EXPECT_REGISTRY_FOLLOWS_ROWS(db, "after the rollback to the savepoint");
    EXPECT_EQ(registry_versions(db), at_savepoint);
    EXPECT_NE(find(db, "pkg.Circle"), nullptr);
    JavaClassNode* newest = find(db, "pkg.Shape");
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->class_id, shape2);
    ASSERT_NE(newest->next_version, nullptr);
    EXPECT_EQ(newest->next_version->class_id, shape);

    // A rollback to a position with no registry change in between changes nothing.
    const UndoPosition again = o->a->undo.new_savepoint();
    txn_rollback_to_savepoint(&o->a->txn, again.records, again.savepoint);
    EXPECT_EQ(registry_versions(db), at_savepoint);

    // The whole transaction: back to what was committed.
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    EXPECT_REGISTRY_FOLLOWS_ROWS(db, "after the whole rollback");
    EXPECT_EQ(registry_versions(db), committed);
    EXPECT_EQ(find(db, "pkg.Circle"), nullptr);
  });
}

}  // namespace
