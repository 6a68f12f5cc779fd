// The registry of user types and Java classes is built by the database open from the rows
// the previous run committed, and freed when the database stops.
#include <gtest/gtest.h>

#include <cstring>

#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/java_catalog_rows.h"
#include "catalog/java_class_registry.h"
#include "database_life_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace java_registry_open_test {

using namespace life_test;

// Commits two versions of one Java class in one run of a database, stops it, starts it again on
// the same file and checks the registry the second start built. The ids handed out in the first
// run, first and second, are what the later checks compare against, so the test has to write,
// commit, stop and restart in that order.
class JavaRegistryOpenTest : public DatabaseLifeTest {};

TEST_F(JavaRegistryOpenTest, ClassesInstalledInOneRunAreRegisteredByTheNextOpen) {
  const std::string a = dir_.file("java.db");
  write_file(a);
  start_cache(64);
  // A failed ASSERT returns from this lambda only, so stop_cache below still runs.
  in_life_task([&] {
    ASSERT_EQ(start(a, "java", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("java");
    ASSERT_NE(db, nullptr);
    EXPECT_GE(db->next_ids->java_type, JCLS_MIN_JAVA_TYPE_ID);
    int32_t first = 0, second = 0;
    {
      LifeConn c(1, db);
      // The current connection points at a local object, so it is reset to null before c goes out
      // of scope.
      current_conn() = &c;
      ASSERT_EQ(jcat_put_class(db, "app.Kept", 120, 0, 0, 0, 0, 0, true, false, &first), uint32_t{ERR_SUCCESS});
      // Same name and same type id 120 again: this adds a second row with a higher class id
      // instead of overwriting the first.
      ASSERT_EQ(jcat_put_class(db, "app.Kept", 120, 0, 0, 0, 0, 0, true, false, &second), uint32_t{ERR_SUCCESS});
      ASSERT_EQ(jcat_replace_class(db, "app.Kept", first, second, 0), uint32_t{ERR_SUCCESS});
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    EXPECT_GT(second, first);
    {
      int n = 0;
      CatalogRowCursor rc(db, SYSTAB_JAVA_CLASSES, false);
      while (rc.fetch() == 1) ++n;
      EXPECT_EQ(n, 2) << "before stop";
    }
    leave(db);
    EXPECT_EQ(db_stop("java", false, false), DBSTART_ROW_STARTED);

    ASSERT_EQ(start(a, "java", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("java");
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->dictionary.format_version, 37);  // classes are read from format 37 on
    {
      // 8 is the length of "app.Kept". The name leads to the newest version, and next_version runs
      // from newer to older.
      JavaClassNode* newest = jcls_find_node(db, "app.Kept", 8);
      ASSERT_NE(newest, nullptr);
      EXPECT_EQ(newest->class_id, second);
      ASSERT_NE(newest->next_version, nullptr);
      EXPECT_EQ(newest->next_version->class_id, first);
      // Both versions carry type id 120, and the lookup must give the newer one.
      EXPECT_EQ(jcls_by_type_id(db, 120, false), newest);
      // After the restart the class id counter stands at the highest committed id, not one past
      // it.
      EXPECT_EQ(db->next_ids->java_class, second);
      EXPECT_EQ(jcls_database_key(db), uint32_t(second));
    }
    EXPECT_GE(db->next_ids->java_type, JCLS_MIN_JAVA_TYPE_ID);
    leave(db);
    EXPECT_EQ(db_stop("java", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace java_registry_open_test
