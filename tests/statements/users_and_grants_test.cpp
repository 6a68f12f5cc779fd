// Users, groups, logins, table and column grants on a real database file: GRANT and REVOKE
// write the system tables in the connection's transaction, the authority checks answer from
// the loaded records, and passwords exist on disk only as salted digests.
#include "statements_test_support.h"

#include <random>

#include "cache/cache_test_support.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "catalog/user_drop.h"
#include "runtime/message_numbers.h"
#include "values/table_cursor_services.h"

namespace {

using namespace statements_test;

class UsersTest : public AuthFileTest {};

TEST_F(UsersTest, ConnectCreatesConsecutiveUsersInThePublicGroup) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"alice", "bob", "carol"};
    GrantStatement s = users_statement(GRANT_USER_CONNECT, names);
    s.first_id = 200;
    stmt_grant(s);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    for (uint32_t i = 0; i < 3; ++i) {
      CatalogUser* u = db_user_by_name_in(o->db, names[i]);
      ASSERT_NE(u, nullptr) << names[i];
      EXPECT_EQ(u->user_id, 200 + i);
      EXPECT_EQ(u->authority.load(), 0);
      const int32_t* ids = auth_effective_ids(u);
      ASSERT_NE(ids, nullptr);
      EXPECT_EQ(ids[0], static_cast<int32_t>(200 + i));
      EXPECT_EQ(ids[1], static_cast<int32_t>(USER_ID_PUBLIC));
      EXPECT_EQ(ids[2], -1);
      user_release(u);
    }
    // Without an explicit id the lowest free id from 101 is taken.
    std::vector<const char*> more{"dave"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, more));
    EXPECT_EQ(user_id_of(o->db, "dave"), 101);
    // Names compare without letter case; an unknown name is 407 when required.
    EXPECT_EQ(user_id_of(o->db, "ALICE"), 200);
    EXPECT_EQ(db_user_by_name_required("nobody"), nullptr);
    EXPECT_EQ(error_now(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();
  });
}

// New ids stop below the limit (0xFFFFFFF0 with 32-bit ids): the user that would reach it
// fails the statement (389), never taking an id of the built-in users.
TEST_F(UsersTest, NewUserIdsStopBelowTheLimit) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"last", "beyond"};
    GrantStatement s = users_statement(GRANT_USER_CONNECT, names);
    s.first_id = 0xFFFFFFEF;
    stmt_grant(s);
    EXPECT_EQ(error_now(), uint32_t{ERR_VALUE_OUT_OF_RANGE});
    EXPECT_NE(error_text().find("beyond"), std::string::npos);
    err_clear();
    EXPECT_EQ(user_id_of(o->db, "last"), -1) << "the statement was rolled back as a whole";
    EXPECT_EQ(user_id_of(o->db, "beyond"), -1);
    std::vector<const char*> one{"last"};
    GrantStatement ok = users_statement(GRANT_USER_CONNECT, one);
    ok.first_id = 0xFFFFFFEF;
    stmt_grant(ok);
    EXPECT_FALSE(err_pending()) << error_now();
    EXPECT_EQ(user_id_of(o->db, "last"), 0xFFFFFFEF);
  });
}

// A database still starting (state 0) makes no connection's user DBA: a plain user stays
// plain, so no client statement gains authority before the start ends.
TEST_F(UsersTest, StartingDatabaseGivesNoConnectionDbaAuthority) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"plain"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    const uint32_t plain = static_cast<uint32_t>(user_id_of(o->db, "plain"));
    o->db->state.store(DBSTATE_OPENING);
    as(plain);
    EXPECT_FALSE(auth_has_authority(AUTH_DBA, false));
    EXPECT_FALSE(auth_conn_is_dba(reinterpret_cast<Connection*>(&main_), false));
    std::vector<const char*> other{"plain2"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, other));
    EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
    err_clear();
    o->db->state.store(DBSTATE_RUNNING);
    as(USER_ID_SYSTEM);
  });
}

TEST_F(UsersTest, TwoLookupsOfOneIdReadTheUsersTableOnce) {
  with_users([&](OpenDb* o) {
    CatalogUser* first = db_user_by_id_in(o->db, USER_ID_PUBLIC);
    CatalogUser* second = db_user_by_id_in(o->db, USER_ID_PUBLIC);
    ASSERT_NE(first, nullptr) << error_now() << " " << error_text();
    EXPECT_EQ(first, second) << "the second lookup is answered from the list";
    EXPECT_EQ(db_find_user(o->db, USER_ID_PUBLIC), first);
    user_release(first);
    user_release(first);
    user_release(second);
    EXPECT_EQ(db_find_user(o->db, 4242), nullptr);
  });
}

TEST_F(UsersTest, AuthorityGrantsFollowTheirRules) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"alice", "bob"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    ASSERT_FALSE(err_pending());
    const uint32_t alice = static_cast<uint32_t>(user_id_of(o->db, "alice"));
    // A user changes its own password with CONNECT alone.
    as(alice);
    std::vector<const char*> self{"alice"};
    std::vector<const char*> pw{"n3w-Secret"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, self, &pw));
    EXPECT_FALSE(err_pending()) << error_now() << " " << error_text();
    // Anything else needs DBA: 425 with message 8305 naming the user.
    struct Case {
      const char* what;
      uint8_t bits;
      const char* name;
    } refused[] = {{"own RESOURCE", AUTH_RESOURCE, "alice"}, {"CONNECT for another", GRANT_USER_CONNECT, "bob"}};
    for (const Case& c : refused) {
      TASK_TRACE(c.what);
      std::vector<const char*> n{c.name};
      stmt_grant(users_statement(c.bits, n));
      EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
      char expected[256];
      msg_format(MSG_GRANT_NOT_ALLOWED, expected, sizeof expected, c.name);
      EXPECT_EQ(error_text(), std::string(expected));
      err_clear();
    }
    as(USER_ID_SYSTEM);
    // SOLE authority: one holder only (304 naming it).
    stmt_grant(users_statement(AUTH_SOLE, self));
    EXPECT_FALSE(err_pending());
    std::vector<const char*> bob{"bob"};
    stmt_grant(users_statement(AUTH_SOLE, bob));
    EXPECT_EQ(error_now(), uint32_t{ERR_SOLE_AUTHORITY_HELD});
    EXPECT_NE(error_text().find("alice"), std::string::npos);
    err_clear();
    // DBA with grant option writes 'G'; the loaded record follows.
    GrantStatement dba = users_statement(AUTH_DBA, bob);
    dba.options |= GRANT_OPT_WITH_GRANT;
    stmt_grant(dba);
    CatalogUser* b = db_user_by_name_in(o->db, "bob");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->authority & AUTH_DBA, AUTH_DBA);
    user_release(b);
    // Only CONNECT creates users; other bits on an unknown name give 407.
    std::vector<const char*> ghost{"ghost"};
    stmt_grant(users_statement(AUTH_RESOURCE, ghost));
    EXPECT_EQ(error_now(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();
    // A password for user 0 or 2 is refused (8306).
    for (const char* builtin : {USER_NAME_SYSTEM, USER_NAME_PUBLIC}) {
      std::vector<const char*> n{builtin};
      std::vector<const char*> p{"x"};
      stmt_grant(users_statement(GRANT_USER_CONNECT, n, &p));
      EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE}) << builtin;
      err_clear();
    }
  });
}

TEST_F(UsersTest, GroupsRefuseCyclesAndNonGroups) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"g1", "g2", "u"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    std::vector<const char*> groups{"g1", "g2"};
    stmt_grant(users_statement(AUTH_GROUP, groups));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    // g2 joins g1; u joins g2: u's ids are u, PUBLIC, g2, g1 (depth-first, each once).
    std::vector<const char*> g2{"g2"};
    std::vector<const char*> in_g1{"g1"};
    GrantStatement m = users_statement(GRANT_USER_MEMBERSHIP, g2);
    m.groups = in_g1.data();
    m.group_count = 1;
    stmt_grant(m);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    std::vector<const char*> u{"u"};
    GrantStatement mu = users_statement(GRANT_USER_MEMBERSHIP, u);
    mu.groups = g2.data();
    mu.group_count = 1;
    stmt_grant(mu);
    ASSERT_FALSE(err_pending());
    CatalogUser* user = db_user_by_name_in(o->db, "u");
    const int32_t* ids = auth_effective_ids(user);
    std::vector<int32_t> got;
    for (const int32_t* p = ids; *p != -1; ++p) got.push_back(*p);
    const int32_t id_u = static_cast<int32_t>(user_id_of(o->db, "u"));
    const int32_t id_g1 = static_cast<int32_t>(user_id_of(o->db, "g1"));
    const int32_t id_g2 = static_cast<int32_t>(user_id_of(o->db, "g2"));
    EXPECT_EQ(got, (std::vector<int32_t>{id_u, 2, id_g2, id_g1}));
    user_release(user);
    // g1 joining g2 would close a cycle: 424.
    GrantStatement cycle = users_statement(GRANT_USER_MEMBERSHIP, in_g1);
    cycle.groups = g2.data();
    cycle.group_count = 1;
    stmt_grant(cycle);
    EXPECT_EQ(error_now(), uint32_t{ERR_GROUP_CYCLE});
    err_clear();
    // A member of a user that is not a group: 423.
    GrantStatement not_group = users_statement(GRANT_USER_MEMBERSHIP, g2);
    not_group.groups = u.data();
    not_group.group_count = 1;
    stmt_grant(not_group);
    EXPECT_EQ(error_now(), uint32_t{ERR_NOT_A_GROUP});
    err_clear();
    // Twice the same membership: 280.
    stmt_grant(mu);
    EXPECT_EQ(error_now(), uint32_t{ERR_ALREADY_MEMBER});
    err_clear();
    // Revoking GROUP from g2 removes its memberships: u's ids lose g2 and g1.
    stmt_revoke(users_statement(AUTH_GROUP, g2));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    user = db_user_by_name_in(o->db, "u");
    ids = auth_effective_ids(user);
    got.clear();
    for (const int32_t* p = ids; *p != -1; ++p) got.push_back(*p);
    EXPECT_EQ(got, (std::vector<int32_t>{id_u, 2}));
    user_release(user);
  });
}

// Login verification, the table of cases; passwords never reach the files.
// The catalog cursors of the running engine, except that system table 9 cannot be opened
// (the open fails with its error pending, as a failed read of the table would).
class UsersTableFails final : public TableCursorServices {
 public:
  explicit UsersTableFails(TableCursorServices* lower) : lower(lower) {}
  TableCursorServices* lower;
  TableCursor* open_system_table(void* statement, int table, void* plan, int flags) override {
    return lower->open_system_table(statement, table, plan, flags);
  }
  void key_int(TableCursor* cursor, int column, int32_t value) override { lower->key_int(cursor, column, value); }
  int fetch(TableCursor* cursor, int mode) override { return lower->fetch(cursor, mode); }
  ExprNode* column_node(TableCursor* cursor, int column) override { return lower->column_node(cursor, column); }
  void release(TableCursor* cursor) override { lower->release(cursor); }
  CatalogRead* open_catalog(Database* db, uint32_t table) override {
    if (table == SYSTAB_USERS) {
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    return lower->open_catalog(db, table);
  }
  void key_value(CatalogRead* cursor, uint32_t column, int64_t value) override { lower->key_value(cursor, column, value); }
  int fetch_row(CatalogRead* cursor, CatalogRow* row, CatalogRowId* row_id) override {
    return lower->fetch_row(cursor, row, row_id);
  }
  int fetch_at(CatalogRead* cursor, CatalogRowId row_id, CatalogRow* row) override {
    return lower->fetch_at(cursor, row_id, row);
  }
  void close(CatalogRead* cursor) override { lower->close(cursor); }
  TableCursor* planned_open(Database* db, uint32_t table_id) override { return lower->planned_open(db, table_id); }
  void planned_all_columns(TableCursor* cursor) override { lower->planned_all_columns(cursor); }
  void planned_key(TableCursor* cursor, uint32_t column, int64_t value) override {
    lower->planned_key(cursor, column, value);
  }
  void planned_order_by(TableCursor* cursor, uint32_t column, bool ascending) override {
    lower->planned_order_by(cursor, column, ascending);
  }
  void planned_row_limit(TableCursor* cursor, uint32_t n) override { lower->planned_row_limit(cursor, n); }
  int planned_fetch(TableCursor* cursor, int direction) override { return lower->planned_fetch(cursor, direction); }
  ExprNode* planned_value(TableCursor* cursor, uint32_t column) override {
    return lower->planned_value(cursor, column);
  }
  uint64_t planned_delete_rows(TableCursor* cursor) override { return lower->planned_delete_rows(cursor); }
  void planned_release(TableCursor* cursor) override { lower->planned_release(cursor); }
};

// A users table that cannot be read admits nobody: no record is made up for the name (so no
// authority is invented), the failed read's error stays pending, and a user whose record is
// already listed is refused too, its stored password being unreadable. Once the table reads
// again the same login succeeds.
TEST_F(UsersTest, AnUnreadableUsersTableRefusesEveryLogin) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"alice"};
    std::vector<const char*> pw{"Pw-0ne!x"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names, &pw));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    UserAuth* listed = auth_verify_login("alice", "Pw-0ne!x", false);
    ASSERT_NE(listed, nullptr) << error_now();
    user_release(listed);

    UsersTableFails failing(tcur_services());
    tcur_set_services(&failing);
    for (const char* name : {"alice", "nobody", USER_NAME_SYSTEM, USER_NAME_PUBLIC}) {
      TASK_TRACE(name);
      err_clear();
      EXPECT_EQ(auth_verify_login(name, "Pw-0ne!x", false), nullptr);
      EXPECT_TRUE(err_pending());
    }
    err_clear();
    EXPECT_EQ(db_user_by_name_in(o->db, "nobody"), nullptr);
    err_clear();
    tcur_set_services(failing.lower);

    UserAuth* again = auth_verify_login("alice", "Pw-0ne!x", false);
    EXPECT_NE(again, nullptr) << error_now();
    if (again != nullptr) user_release(again);
    EXPECT_EQ(db_find_user(o->db, 0xFFFFFFEEu), nullptr);
  });
}

// The option set a user works with overlays the database's options: it is built once and
// shared while the database's options stay the same, and rebuilt at the next lookup after
// they change; a holder of the old set keeps its values.
TEST_F(UsersTest, AChangeOfTheDatabaseOptionsRebuildsTheMergedSetAtTheNextLookup) {
  with_users([&](OpenDb* o) {
    const bool own_options = o->db->options == nullptr;
    if (own_options) {
      ASSERT_TRUE(dbopt_set_create(&o->db->options, o->db, nullptr, false));
    }
    std::vector<const char*> names{"carol"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    CatalogUser* u = db_user_by_name_in(o->db, "carol");
    ASSERT_NE(u, nullptr);
    const int n = bopt_number(BOPT_BLANK_PADDING);
    OptionSet* first = user_effective_options(u);
    ASSERT_NE(first, nullptr) << error_now() << " " << error_text();
    OptionSet* same = user_effective_options(u);
    EXPECT_EQ(same, first) << "built once while the database's options stay";
    const uint32_t before = dbopt_set_value_word(first, n);
    const uint32_t after = before == 0 ? 1 : 0;
    ASSERT_TRUE(db_options_set_public(o->db, n, after));
    OptionSet* rebuilt = user_effective_options(u);
    ASSERT_NE(rebuilt, nullptr) << error_now();
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ(dbopt_set_value_word(rebuilt, n), after);
    EXPECT_EQ(dbopt_set_value_word(first, n), before);
    EXPECT_EQ(user_effective_options(u), rebuilt);
    // Dropping the cached sets makes the next lookup build a new one with the same values.
    user_drop_cached_options(u);
    OptionSet* fresh = user_effective_options(u);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(dbopt_set_value_word(fresh, n), after);
    for (OptionSet* s : {first, same, rebuilt, rebuilt, fresh}) dbopt_set_drop(s);
    user_drop_cached_options(u);
    user_release(u);
    if (own_options) {
      dbopt_set_drop(o->db->options);
      o->db->options = nullptr;
    }
  });
}

// A statement that needs the database to itself: refused with 349 naming the other
// connection's user while one exists, and "not available" without the connection layer.
TEST_F(UsersTest, ASoleConnectionIsRequiredOnlyWhileAnotherClientUsesTheDatabase) {
  with_users([&](OpenDb*) {
    EXPECT_TRUE(stmt_require_sole_connection());
    EXPECT_FALSE(err_pending());
    user_connections_.other_client = "bob";
    EXPECT_FALSE(stmt_require_sole_connection());
    EXPECT_EQ(error_now(), uint32_t{ERR_USER_IN_USE});
    EXPECT_NE(error_text().find("bob"), std::string::npos) << error_text();
    err_clear();
    user_connections_.other_client.clear();
    stmt_set_user_connection_services(nullptr);
    EXPECT_FALSE(stmt_require_sole_connection());
    EXPECT_EQ(error_now(), uint32_t{ERR_FATAL});
    EXPECT_NE(error_text().find("not available"), std::string::npos) << error_text();
    err_clear();
    stmt_set_user_connection_services(&user_connections_);
  });
}

TEST_F(UsersTest, LoginsAreCheckedAgainstSaltedDigestsOnly) {
  const char* kPassword = "Tr1cky-Passw0rd";
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"alice", "bob"};
    std::vector<const char*> pw{kPassword};
    GrantStatement s = users_statement(GRANT_USER_CONNECT, names, &pw);
    stmt_grant(s);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    struct Case {
      const char* what;
      const char* name;
      const char* password;
      bool integrated;
      uint32_t error;  // ERR_SUCCESS: admitted
    } cases[] = {
        {"right password", "alice", kPassword, false, ERR_SUCCESS},
        {"name in other case", "ALICE", kPassword, false, ERR_SUCCESS},
        {"wrong password", "alice", "Tr1cky-Passw0rD", false, ERR_LOGIN_REFUSED},
        {"password in lower case", "alice", "tr1cky-passw0rd", false, ERR_LOGIN_REFUSED},
        {"empty password", "alice", "", false, ERR_LOGIN_REFUSED},
        {"NULL password", "alice", nullptr, false, ERR_LOGIN_REFUSED},
        {"user without a password", "bob", "", false, ERR_LOGIN_REFUSED},
        {"unknown user", "mallory", kPassword, false, ERR_LOGIN_INVALID},
        {"user 0", USER_NAME_SYSTEM, "", false, ERR_LOGIN_REFUSED},
        {"user 2", USER_NAME_PUBLIC, "", false, ERR_LOGIN_REFUSED},
        {"integrated, user has a password", "alice", nullptr, true, ERR_SUCCESS},
        {"integrated, user without password", "bob", nullptr, true, ERR_LOGIN_REFUSED},
        {"no name", "", kPassword, false, ERR_QUALIFIER_NOT_FOUND},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      err_clear();
      UserAuth* u = auth_verify_login(c.name, c.password, c.integrated);
      if (c.error == ERR_SUCCESS) {
        ASSERT_NE(u, nullptr) << error_now();
        EXPECT_TRUE(u->has_password.load());
        user_release(u);
      } else {
        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(error_now(), c.error);
      }
    }
    err_clear();
    // The row holds a 36-byte digest, never the text.
    CatalogRow row;
    CatalogRowId at;
    CatalogRead* c = tcur_open_catalog(o->db, SYSTAB_USERS);
    ASSERT_NE(c, nullptr);
    int with_digest = 0;
    while (tcur_fetch_row(c, &row, &at) == 1) {
      uint32_t length = 0;
      const char* text = row.text(USERS_COL_PASSWORD, &length);
      if (text == nullptr) continue;
      EXPECT_EQ(length, DIGEST_SIZE);
      EXPECT_EQ(std::string(text, length).find("Tr1cky"), std::string::npos);
      ++with_digest;
    }
    tcur_close(c);
    EXPECT_EQ(with_digest, 1);
    // A new password replaces the digest; the old one stops working.
    std::vector<const char*> one{"alice"};
    std::vector<const char*> pw2{"S3c0nd-Pw!"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, one, &pw2));
    EXPECT_EQ(auth_verify_login("alice", kPassword, false), nullptr);
    err_clear();
    UserAuth* u = auth_verify_login("alice", "S3c0nd-Pw!", false);
    EXPECT_NE(u, nullptr);
    user_release(u);
    ASSERT_TRUE(ckpt_database(&o->storage.log, nullptr, 1, 0, 0) == uint32_t{ERR_SUCCESS});
  });
  // Neither the database file nor the log holds the password text.
  for (const char* file : {"store.db", "catalog.log"}) {
    const std::string bytes = read_whole_file(dir_.file(file));
    EXPECT_FALSE(bytes.empty()) << file;
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << file;
    EXPECT_EQ(bytes.find("S3c0nd-Pw!"), std::string::npos) << file;
  }
}

TEST_F(UsersTest, RevokeConnectDropsTheUserAndItsRows) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"alice", "bob"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    const uint32_t alice = static_cast<uint32_t>(user_id_of(o->db, "alice"));
    // Users 0 and 2 stay (8307); a connected user stays (349).
    for (const char* builtin : {USER_NAME_SYSTEM, USER_NAME_PUBLIC}) {
      std::vector<const char*> n{builtin};
      stmt_revoke(users_statement(GRANT_USER_CONNECT, n));
      EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE}) << builtin;
      err_clear();
    }
    user_connections_.in_use.insert(alice);
    std::vector<const char*> a{"alice"};
    stmt_revoke(users_statement(GRANT_USER_CONNECT, a));
    EXPECT_EQ(error_now(), uint32_t{ERR_USER_IN_USE});
    err_clear();
    user_connections_.in_use.clear();
    // A non-DBA may not revoke (8307).
    as(static_cast<uint32_t>(user_id_of(o->db, "bob")));
    stmt_revoke(users_statement(GRANT_USER_CONNECT, a));
    EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
    err_clear();
    as(USER_ID_SYSTEM);
    stmt_revoke(users_statement(GRANT_USER_CONNECT, a));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    EXPECT_EQ(user_id_of(o->db, "alice"), -1);
    CatalogRow row;
    CatalogRowId at;
    CatalogRead* c = tcur_open_catalog(o->db, SYSTAB_GROUP_MEMBERS);
    tcur_key_value(c, 1, alice);
    EXPECT_EQ(tcur_fetch_row(c, &row, &at), 0) << "the membership in PUBLIC went with the user";
    tcur_close(c);
  });
}

// The table drop the statement layer will install, standing in: the table's rows go.
uint32_t revoke_test_drop_table(Database* db, uint32_t table_id) {
  if (cat_delete_rows_by_key(db, SYSTAB_COLUMNS, 0, table_id) < 0) return err_current_number();
  if (cat_delete_rows_by_key(db, SYSTAB_TABLES, 0, table_id) < 0) return err_current_number();
  cat_unload_table_by_id(db, table_id);
  return ERR_SUCCESS;
}

TEST_F(UsersTest, RevokeConnectDropsWhatTheUserOwnsOrNothing) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"carol"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    const uint32_t carol = static_cast<uint32_t>(user_id_of(o->db, "carol"));
    const uint32_t table = catalog_open_support::create_table(o->db, "carols", carol);
    ASSERT_NE(table, 0u);
    CatalogRow execute;
    execute.set_number(0, 40);
    execute.set_number(1, carol);
    CatalogRow mapping;
    mapping.set_text(0, "carol_login");
    mapping.set_number(1, carol);
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_PROCEDURE_GRANTS, execute, true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_LOGIN_MAPPINGS, mapping, true), 1);
    auto rows_naming = [&](uint32_t t, uint32_t column) {
      CatalogRead* c = tcur_open_catalog(o->db, t);
      tcur_key_value(c, column, carol);
      CatalogRow row;
      CatalogRowId id;
      int n = 0;
      while (tcur_fetch_row(c, &row, &id) == 1) ++n;
      tcur_close(c);
      return n;
    };
    // Without a table drop the user who owns a table stays, with every row.
    std::vector<const char*> c{"carol"};
    stmt_revoke(users_statement(GRANT_USER_CONNECT, c));
    EXPECT_EQ(error_now(), uint32_t{ERR_FATAL});
    err_clear();
    EXPECT_EQ(user_id_of(o->db, "carol"), int64_t{carol});
    EXPECT_EQ(rows_naming(SYSTAB_PROCEDURE_GRANTS, 1), 1);
    EXPECT_EQ(rows_naming(SYSTAB_LOGIN_MAPPINGS, 1), 1);
    EXPECT_EQ(rows_naming(SYSTAB_TABLES, 6), 1);
    // With one, the table, the EXECUTE grant and the login mapping go with the user.
    static const UserDropServices services{revoke_test_drop_table, nullptr};
    cat_set_user_drop_services(&services);
    stmt_revoke(users_statement(GRANT_USER_CONNECT, c));
    cat_set_user_drop_services(nullptr);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    EXPECT_EQ(user_id_of(o->db, "carol"), -1);
    EXPECT_EQ(rows_naming(SYSTAB_PROCEDURE_GRANTS, 1), 0);
    EXPECT_EQ(rows_naming(SYSTAB_LOGIN_MAPPINGS, 1), 0);
    EXPECT_EQ(rows_naming(SYSTAB_TABLES, 6), 0);
  });
}

TEST_F(UsersTest, LoginMappingsMapAndRefuseReservedTargets) {
  with_users([&](OpenDb* o) {
    (void)o;
    std::vector<const char*> names{"alice", "guest"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    auto map = [&](const char* login, const char* target) {
      std::vector<const char*> l{login};
      std::vector<const char*> t{target};
      GrantStatement s;
      s.form = GRANT_FORM_LOGIN_MAPPING;
      s.names = l.data();
      s.name_count = 1;
      s.groups = t.data();
      s.group_count = 1;
      stmt_grant(s);
    };
    char out[129];
    // No mapping and no default: 407.
    EXPECT_EQ(auth_login_mapping_lookup("os_alice", out, sizeof out), 0);
    EXPECT_EQ(error_now(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();
    map("os_alice", "alice");
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    ASSERT_EQ(auth_login_mapping_lookup("OS_Alice", out, sizeof out), 1);
    EXPECT_STREQ(out, "alice");
    map("os_alice", "guest");
    EXPECT_EQ(error_now(), uint32_t{ERR_LOGIN_ALREADY_MAPPED});
    err_clear();
    map("os_root", USER_NAME_SYSTEM);
    EXPECT_EQ(error_now(), uint32_t{ERR_LOGIN_TARGET_RESERVED});
    err_clear();
    map(LOGIN_DEFAULT_NAME, "guest");
    EXPECT_EQ(error_now(), uint32_t{ERR_DEFAULT_LOGIN_MAPPING});
    err_clear();
    map("os_nobody", "nobody");
    EXPECT_EQ(error_now(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();
    // Revoking a mapping that does not exist: 279; an existing one goes.
    GrantStatement r;
    r.form = GRANT_FORM_LOGIN_MAPPING;
    std::vector<const char*> missing{"os_missing"};
    r.names = missing.data();
    r.name_count = 1;
    stmt_revoke(r);
    EXPECT_EQ(error_now(), uint32_t{ERR_NO_LOGIN_MAPPING});
    err_clear();
    std::vector<const char*> existing{"os_alice"};
    r.names = existing.data();
    stmt_revoke(r);
    EXPECT_FALSE(err_pending()) << error_now();
    EXPECT_EQ(auth_login_mapping_lookup("os_alice", out, sizeof out), 0);
    err_clear();
  });
}

}  // namespace
