// The definition bracket on a real database file (a statement's catalog changes commit
// together or not at all, also across a crash) and the audit records written to its log.
#include "statements_test_support.h"

#include "cache/cache_test_support.h"
#include "txn/checkpoint.h"

namespace {

using namespace statements_test;

class BracketTest : public AuthFileTest {};

TEST_F(BracketTest, DefinitionCommitsTheOpenWorkFirst) {
  with_users([&](OpenDb* o) {
    const uint32_t table = create_table(o->db, "open_work", 5);
    ASSERT_NE(table, 0u);
    std::vector<const char*> n{"alice"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, n));
    ASSERT_FALSE(err_pending());
    // The table created before the statement was committed with it: a rollback now keeps it.
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, table, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    t->release();
    EXPECT_NE(user_id_of(o->db, "alice"), -1);
  });
}

TEST_F(BracketTest, AFailingStatementLeavesNothingBehindOnDiskOrInMemory) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> users{"alice"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, users));
    CatalogUser* alice = db_user_by_name_in(o->db, "alice");
    ASSERT_NE(alice, nullptr);
    // DBA for alice, then an unknown name: the statement fails as a whole.
    std::vector<const char*> two{"alice", "ghost"};
    stmt_grant(users_statement(AUTH_DBA, two));
    EXPECT_EQ(error_now(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();
    EXPECT_EQ(alice->authority & AUTH_DBA, 0) << "the loaded record lost what the rollback took back";
    CatalogRow row;
    CatalogRowId at;
    CatalogRead* c = tcur_open_catalog(o->db, SYSTAB_USERS);
    tcur_key_value(c, USERS_COL_ID, alice->user_id);
    ASSERT_EQ(tcur_fetch_row(c, &row, &at), 1);
    EXPECT_EQ(cat_letter_code(row.letter(4)), 0) << "the row's DBA letter is back to no";
    tcur_close(c);
    user_release(alice);
    // New users of a failing statement are not created: x, then a password for PUBLIC.
    std::vector<const char*> names{"x", USER_NAME_PUBLIC};
    std::vector<const char*> pw{"p1", "p2"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names, &pw));
    EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
    err_clear();
    EXPECT_EQ(user_id_of(o->db, "x"), -1);
  });
}

TEST_F(BracketTest, CrashInsideADefinitionLeavesTheCatalogAsBefore) {
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ready(o.get());
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    std::vector<const char*> kept{"kept"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, kept));
    ASSERT_FALSE(err_pending());
    // A definition started and never ended: its rows are logged but not committed.
    ASSERT_TRUE(stmt_begin_definition());
    std::vector<const char*> lost{"lost"};
    GrantStatement s = users_statement(GRANT_USER_CONNECT, lost);
    s.options = 0;  // inside the bracket opened above
    stmt_grant(s);
    ASSERT_FALSE(err_pending());
    ASSERT_NE(user_id_of(o->db, "lost"), -1);
    // Another connection's commit makes the log records durable.
    o->use(o->b.get());
    ASSERT_EQ(objval_write_int(o->db, "marker", 1, 1, 7), 1);
    ASSERT_TRUE(txn_commit(&o->b->txn));
    finish(o.get());
    crash(std::move(o));
  });
  stop_cache();
  cache_test::crash_disk();
  test_file_track_unsynced(false);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN, false);
    ASSERT_NE(o, nullptr);
    DatabaseRecovery r;
    r.tables = &o->directory;
    r.txn = &o->storage.txn;
    r.db = o->db;
    r.wide_ids = true;
    const DatabaseRecoveryResult result = db_storage_recover(&o->storage, r);
    ASSERT_EQ(result.status, 0) << err_current_number() << " " << err_current_state()->args;
    EXPECT_EQ(cat_open_catalog(o->db), 1);
    o->db->run_flags.fetch_and(~DBRUN_NO_FILE);
    EXPECT_NE(user_id_of(o->db, "kept"), -1);
    EXPECT_EQ(user_id_of(o->db, "lost"), -1);
    users_release(o->db);
    close(std::move(o));
  });
  stop_cache();
}

// Counts the occurrences of a text in a byte string.
size_t count_of(const std::string& bytes, const std::string& text) {
  size_t n = 0;
  for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) ++n;
  return n;
}

TEST_F(BracketTest, AuditRecordsReachTheLogWithPasswordsMasked) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"owner", "reader"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    const uint32_t owner = static_cast<uint32_t>(user_id_of(o->db, "owner"));
    const uint32_t reader = static_cast<uint32_t>(user_id_of(o->db, "reader"));
    ASSERT_NE(create_table(o->db, "audited_table", owner), 0u);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    EXPECT_FALSE(audit_enabled());
    o->db->run_flags.fetch_or(DBRUN_AUDIT);
    EXPECT_TRUE(audit_enabled());
    // Privileged work (recovery) is not audited.
    thr_current_task()->flags |= TASK_FLAG_PRIVILEGED;
    EXPECT_FALSE(audit_enabled());
    thr_current_task()->flags &= ~TASK_FLAG_PRIVILEGED;
    // A refused check of three privileges: one record per bit, in bit order.
    as(reader);
    TableNameRecord name{"owner", "audited_table"};
    EXPECT_EQ(auth_open_table_def_checked(&name, PRIV_SELECT | PRIV_INSERT | PRIV_DELETE), nullptr);
    err_clear();
    audit_statement_text("GRANT CONNECT TO reader, owner identified by 'S3cr3t-''x''' , plain9", o->db);
    audit_connect(nullptr, true, "reader", o->db);
    o->db->run_flags.fetch_and(~DBRUN_AUDIT);
    as(USER_ID_SYSTEM);
    (void)reader;
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
  const std::string log = read_whole_file(dir_.file("catalog.log"));
  EXPECT_EQ(count_of(log, "owner.audited_table"), 3u);
  const size_t s = log.find("SELECT");
  const size_t i = log.find("INSERT");
  const size_t d = log.find("DELETE");
  ASSERT_NE(s, std::string::npos);
  EXPECT_LT(s, i);
  EXPECT_LT(i, d);
  EXPECT_EQ(log.find("S3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("plain9"), std::string::npos);
  EXPECT_EQ(count_of(log, AUDIT_PASSWORD_MASK), 2u);
}

TEST(AuditMaskTest, PasswordsAfterIdentifiedByAreMasked) {
  struct Case {
    const char* in;
    const char* out;
    int masked;
  } cases[] = {
      {"GRANT CONNECT TO a IDENTIFIED BY secret", "GRANT CONNECT TO a IDENTIFIED BY ********", 1},
      {"grant connect to a identified   by 'it''s'", "grant connect to a identified   by ********", 1},
      {"GRANT CONNECT TO a,b IDENTIFIED BY \"x y\", z", "GRANT CONNECT TO a,b IDENTIFIED BY ********, ********", 2},
      {"SELECT identified_by FROM t", "SELECT identified_by FROM t", 0},
      {"x IDENTIFIED BY 'unterminated", "x IDENTIFIED BY ********", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[256];
    EXPECT_EQ(audit_mask_passwords(c.in, out, sizeof out), c.masked);
    EXPECT_STREQ(out, c.out);
  }
}

}  // namespace
