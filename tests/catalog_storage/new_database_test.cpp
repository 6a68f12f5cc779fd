// A new database made by the engine's routine: the file closed, opened again through the
// storage open and the catalog at open, its system tables listed with their rows (the
// main file's row, the built-in users), a table created through the catalog's table
// creation, and found again after a reopen. Also the refusals: an existing file is never
// overwritten, a bad page size makes no file. The administrator a caller names is made with
// DBA authority, joins PUBLIC, and keeps only a salted digest of its password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "catalog/new_database.h"
#include "platform/file_faults.h"
#include "catalog/system_tables.h"
#include "runtime/digest.h"
#include "catalog/user_directory.h"
#include "catalog/table_row_access.h"
#include "catalog_open_test_support.h"

namespace new_database_test {

using namespace catalog_open_support;

class NewDatabaseTest : public CatalogFileTest {
 protected:
  NewDatabaseDesc desc() const {
    NewDatabaseDesc d;
    d.file = path_.c_str();
    d.page_size = store_test::PAGE;
    d.stamp = info_.stamp;
    d.cache_number = store_test::DB;
    return d;
  }
  // Every row of a system table as (number of column 0, text of column `text_at`).
  static std::set<std::pair<int64_t, std::string>> rows_of(Database* db, uint32_t table, uint32_t text_at) {
    std::set<std::pair<int64_t, std::string>> out;
    CatalogCursor c(db, table);
    EXPECT_TRUE(c) << "table " << table;
    if (!c) return out;
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(c.get(), &row, &at) == 1) {
      uint32_t n = 0;
      const char* text = row.text(text_at, &n);
      out.emplace(row.number(0), text == nullptr ? std::string("<null>") : std::string(text, n));
    }
    return out;
  }
};

TEST_F(NewDatabaseTest, MadeClosedReopenedAndATableCreatedSurvivesAReopen) {
  start_cache(512);
  uint32_t orders = 0;
  store_test::in_task([&] {
    ASSERT_EQ(cat_create_new_database(desc()), 0);
    // Reopened as any existing database: the storage open and the catalog at open.
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    // Every stored system table has its SYSTAB_TABLES row, under the registry's name.
    const auto tables = rows_of(o->db, SYSTAB_TABLES, uint32_t(systab_column_position(SYSTAB_TABLES, "table_name",
                                                                                      o->dict()->capabilities)));
    std::set<std::pair<int64_t, std::string>> want_tables;
    for (uint32_t id : SYSTAB_STORED_IDS) want_tables.emplace(int64_t(id), systab_layout(id)->name);
    EXPECT_EQ(tables, want_tables);
    // The main file's row and the built-in users.
    const auto files = rows_of(o->db, SYSTAB_FILES, 2);
    EXPECT_EQ(files, (std::set<std::pair<int64_t, std::string>>{{0, CAT_MAIN_DBSPACE_NAME}}));
    EXPECT_EQ(rows_of(o->db, SYSTAB_FILES, 1),
              (std::set<std::pair<int64_t, std::string>>{{0, path_}}));
    const auto users = rows_of(o->db, SYSTAB_USERS, USERS_COL_NAME);
    EXPECT_EQ(users, (std::set<std::pair<int64_t, std::string>>{{USER_ID_SYSTEM, USER_NAME_SYSTEM},
                                                                {USER_ID_PUBLIC, USER_NAME_PUBLIC}}));
    // The system definitions load from the new rows.
    for (uint32_t id = SYSTAB_TABLES; id <= SYSTAB_FILES; ++id) {
      TableDef* t = cat_system_table_def(o->db, id);
      ASSERT_NE(t, nullptr) << id;
      EXPECT_EQ(t->column_count, systab_layout(id)->column_count) << id;
    }
    orders = create_table(o->db, "orders", 5);
    ASSERT_GE(orders, kFirstUserTableId);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, "orders", &status);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->id(), orders);
    EXPECT_EQ(t->column_count, 2u);
    t->release();
    close(std::move(again));
  });
  stop_cache();
}

// A chosen stamp never marks the database enciphered: every one of several new databases
// opens as a plain one.
TEST_F(NewDatabaseTest, ChosenStampsMakePlainDatabases) {
  start_cache(512);
  store_test::in_task([&] {
    for (int i = 0; i < 8; ++i) {
      std::remove(path_.c_str());
      NewDatabaseDesc d = desc();
      d.stamp = 0;
      ASSERT_EQ(cat_create_new_database(d), 0) << i;
      std::ifstream in(path_, std::ios::binary);
      std::vector<char> header(HDR_OFF_STAMP + 4);
      in.read(header.data(), std::streamsize(header.size()));
      const uint32_t stamp = le32_get(reinterpret_cast<const uint8_t*>(header.data()) + HDR_OFF_STAMP);
      EXPECT_EQ(stamp & DB_STAMP_ENCRYPTED, 0u) << i;
      EXPECT_NE(stamp, 0u) << i;
      info_.stamp = stamp;
      auto o = open(CatalogOpen::OPEN);
      ASSERT_NE(o, nullptr) << i;
      close(std::move(o));
    }
  });
  stop_cache();
}

TEST_F(NewDatabaseTest, RefusalsLeaveNoFileAndNeverOverwrite) {
  start_cache(512);
  store_test::in_task([&] {
    struct Case {
      const char* name;
      uint32_t page_size;
      bool empty_name;
      int32_t want;
      uint32_t stamp = 0x6B6B0;
    };
    const Case cases[] = {{"page size not a power of two", 3000, false, EINVAL},
                          {"page size too small", 512, false, EINVAL},
                          {"page size too large", 65536, false, EINVAL},
                          {"no file name", 4096, true, EINVAL},
                          {"a stamp that says enciphered", 4096, false, EINVAL, 0x6B6B1}};
    for (const Case& c : cases) {
      NewDatabaseDesc d = desc();
      d.page_size = c.page_size;
      d.stamp = c.stamp;
      if (c.empty_name) d.file = "";
      EXPECT_EQ(cat_create_new_database(d), c.want) << c.name;
      struct stat st;
      EXPECT_NE(stat(path_.c_str(), &st), 0) << c.name << ": a file was left";
    }
    // An existing file (say, another database) is not touched.
    {
      std::ofstream out(path_, std::ios::binary);
      out << "not a database";
    }
    EXPECT_EQ(cat_create_new_database(desc()), EEXIST);
    std::ifstream in(path_, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not a database");
  });
  stop_cache();
}

// A failed write or sync of the first pages answers the error that call gave, whatever
// errno held (it used to be read from errno, which the failing call need not have set), and
// leaves no file.
TEST_F(NewDatabaseTest, AFailedWriteOrSyncAnswersItsOwnError) {
  start_cache(512);
  store_test::in_task([&] {
    struct Case {
      const char* name;
      FileFaultOp op;
      int error;
    } cases[] = {{"write", FileFaultOp::WRITE, ENOSPC}, {"sync", FileFaultOp::SYNC, EDQUOT}};
    for (const Case& c : cases) {
      test_file_faults_reset();
      test_file_fail_op(c.op, c.error);
      errno = ENOTTY;  // what an earlier, unrelated call left
      EXPECT_EQ(cat_write_new_database_file(desc()), c.error) << c.name;
      EXPECT_EQ(test_file_faults_fired(), 1u) << c.name;
      test_file_faults_reset();
      struct stat st;
      EXPECT_NE(stat(path_.c_str(), &st), 0) << c.name << ": a file was left";
    }
  });
  stop_cache();
}

// The administrator the caller names: its row (DBA and RESOURCE, a 36-byte digest that
// verifies the password and no other), its PUBLIC membership; the password's text is
// nowhere in the file. A name without a password is refused and leaves no file.
TEST_F(NewDatabaseTest, AdministratorIsMadeWithADigestOnly) {
  start_cache(512);
  const std::string password = "Zq7-uncommon-admin-secret";
  store_test::in_task([&] {
    NewDatabaseDesc refused = desc();
    refused.admin.name = "admin";
    EXPECT_EQ(cat_create_new_database(refused), EINVAL);
    refused.admin.password = "";
    EXPECT_EQ(cat_create_new_database(refused), EINVAL);
    struct stat st;
    EXPECT_NE(stat(path_.c_str(), &st), 0);

    NewDatabaseDesc d = desc();
    d.admin.name = "admin";
    d.admin.password = password.c_str();
    ASSERT_EQ(cat_create_new_database(d), 0);
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(rows_of(o->db, SYSTAB_USERS, USERS_COL_NAME),
              (std::set<std::pair<int64_t, std::string>>{{USER_ID_SYSTEM, USER_NAME_SYSTEM},
                                                         {CAT_ADMIN_USER_ID, "admin"},
                                                         {USER_ID_PUBLIC, USER_NAME_PUBLIC}}));
    bool seen = false;
    {
      CatalogCursor c(o->db, SYSTAB_USERS);
      ASSERT_TRUE(c);
      CatalogRow row;
      CatalogRowId at;
      while (tcur_fetch_row(c.get(), &row, &at) == 1) {
        if (row.number(USERS_COL_ID) != CAT_ADMIN_USER_ID) continue;
        seen = true;
        uint32_t n = 0;
        const char* stored = row.text(USERS_COL_PASSWORD, &n);
        ASSERT_EQ(n, DIGEST_SIZE);
        const auto* digest = reinterpret_cast<const uint8_t*>(stored);
        EXPECT_TRUE(digest_check_salted(digest, "admin", password.c_str(), false));
        EXPECT_FALSE(digest_check_salted(digest, "admin", "rowan", false));
        for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
          if (a.min_format > CAT_NEW_DATABASE_FORMAT) continue;
          uint32_t m = 0;
          const char* letter = row.text(a.column, &m);
          ASSERT_EQ(m, 1u);
          const bool granted = a.bit == AUTH_DBA || a.bit == AUTH_RESOURCE;
          EXPECT_EQ(letter[0], granted ? CAT_LETTER_YES : CAT_LETTER_NO) << int(a.bit);
        }
      }
    }
    EXPECT_TRUE(seen);
    {
      std::set<std::pair<int64_t, int64_t>> members;
      CatalogCursor c(o->db, SYSTAB_GROUP_MEMBERS);
      ASSERT_TRUE(c);
      CatalogRow row;
      CatalogRowId at;
      while (tcur_fetch_row(c.get(), &row, &at) == 1) members.emplace(row.number(0), row.number(1));
      EXPECT_EQ(members, (std::set<std::pair<int64_t, int64_t>>{{USER_ID_PUBLIC, CAT_ADMIN_USER_ID}}));
    }
    close(std::move(o));
  });
  stop_cache();
  std::ifstream in(path_, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find(password), std::string::npos);
}

}  // namespace new_database_test
