// Users and privileges over the native protocol: the DBA makes a user with a password; the
// user logs in with exactly that password (a wrong one, a case variant and an unknown user
// are refused); a table of the DBA's is closed to the user until GRANT SELECT and closed
// again after REVOKE; a user without DBA authority grants nothing to itself or to others;
// the user and its password outlive a server restart; and no file of the database holds
// the password's text (only a salted digest is stored).
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace users_and_grants_wire_test {

constexpr const char* kDba = "UID=admin;PWD=rowan;DBN=grants";
constexpr const char* kPassword = "Pw2-Secret";

using rowan_client::Outcome;

Outcome run(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::outcome_of(client->execute(sql));
}

// The first row of a query's result as texts (NULL for a null), empty when none came.
std::vector<std::string> first_row(rowan_client::NativeClient* client, const std::string& sql) {
  const rowan_client::Answer a = client->execute(sql);
  rowan_client::ResultSet result;
  if (!rowan_client::decode_result(a.items, &result) || result.rows.empty()) return {};
  std::vector<std::string> row;
  for (const auto& v : result.rows[0]) row.push_back(rowan_client::value_text(v).value_or("NULL"));
  return row;
}

std::string login_string(const std::string& user, const std::string& password) {
  return "UID=" + user + ";PWD=" + password + ";DBN=grants";
}

class UsersAndGrantsOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "grants")) << server_.log();
    ASSERT_TRUE(dba_.open_session(server_.port(), kDba, "grants-dba")) << server_.log();
    for (const char* sql : {"create table t (k int primary key, v int)", "insert into t values (1, 10)", "commit"}) {
      ok(&dba_, sql);
    }
  }
  static void ok(rowan_client::NativeClient* c, const std::string& sql) {
    const Outcome o = run(c, sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.sql_code << " " << o.sqlstate << " " << o.text;
  }
  static void refused(rowan_client::NativeClient* c, const std::string& sql, const char* text_part) {
    const Outcome o = run(c, sql);
    EXPECT_TRUE(o.whole) << sql;
    EXPECT_FALSE(o.ok) << sql << " was allowed";
    EXPECT_NE(o.text.find(text_part), std::string::npos) << sql << ": " << o.sql_code << " " << o.sqlstate << " "
                                                         << o.text;
    // Never the "not available" answer of a statement without its executor.
    EXPECT_EQ(o.text.find("not available"), std::string::npos) << sql << ": " << o.text;
  }
  bool logs_in(const std::string& user, const std::string& password) {
    rowan_client::NativeClient c;
    const bool in = c.open_session(server_.port(), login_string(user, password), "grants-user");
    if (in) c.disconnect();
    return in;
  }
  void expect_logins(const char* when) {
    SCOPED_TRACE(when);
    struct Case {
      const char* user;
      const char* password;
      bool admitted;
    };
    static constexpr Case kCases[] = {
        {"u2", kPassword, true},     {"u2", "pw2-secret", false}, {"u2", "PW2-SECRET", false},
        {"u2", "Pw2-Secre", false},  {"u2", "", false},           {"nobody", kPassword, false},
    };
    for (const Case& c : kCases) {
      EXPECT_EQ(logs_in(c.user, c.password), c.admitted) << c.user << " / '" << c.password << "'";
    }
  }

  rowan_test::ScratchServer server_;
  rowan_client::NativeClient dba_;
};

TEST_F(UsersAndGrantsOverTheWire, AUserLogsInAndReadsOnlyWhatIsGrantedUntilRevoked) {
  ok(&dba_, std::string("grant connect to u2 identified by '") + kPassword + "'");
  expect_logins("after GRANT CONNECT");

  rowan_client::NativeClient u2;
  ASSERT_TRUE(u2.open_session(server_.port(), login_string("u2", kPassword), "grants-u2")) << server_.log();
  refused(&u2, "select k, v from admin.t", "permission");

  ok(&dba_, "grant select on t to u2");
  ok(&u2, "select k, v from admin.t");
  // SELECT alone: no change of the table.
  refused(&u2, "insert into admin.t values (2, 20)", "permission");
  refused(&u2, "update admin.t set v = 0", "permission");
  refused(&u2, "delete from admin.t", "permission");
  ok(&u2, "rollback");

  ok(&dba_, "grant insert, update on t to u2");
  ok(&u2, "insert into admin.t values (2, 20)");
  ok(&u2, "update admin.t set v = v + 1 where k = 2");
  refused(&u2, "delete from admin.t where k = 2", "permission");
  ok(&u2, "commit");

  // A connected user's privileges and authorities are not taken or widened under it.
  const Outcome busy = run(&dba_, "revoke select, insert, update on t from u2");
  EXPECT_FALSE(busy.ok);
  EXPECT_NE(busy.text.find("u2"), std::string::npos) << busy.sql_code << " " << busy.text;
  ok(&u2, "select k, v from admin.t");
  u2.disconnect();
  ok(&dba_, "revoke select, insert, update on t from u2");
  rowan_client::NativeClient u2_again;
  ASSERT_TRUE(u2_again.open_session(server_.port(), login_string("u2", kPassword), "grants-u2-again"));
  refused(&u2_again, "select k, v from admin.t", "permission");
  refused(&u2_again, "insert into admin.t values (3, 30)", "permission");
  ok(&u2_again, "rollback");

  // A user without DBA authority grants no authority, makes no user and hands on no
  // privilege of a table it does not own.
  refused(&u2_again, "grant dba to u2", "u2");
  refused(&u2_again, "grant resource to u2", "u2");
  refused(&u2_again, "grant connect to u3 identified by 'x'", "u3");
  refused(&u2_again, "grant select on admin.t to u2", "t");
  EXPECT_FALSE(logs_in("u3", "x"));
  // A password change of its own is allowed: the old password no longer admits.
  ok(&u2_again, "grant connect to u2 identified by 'Other-Pw'");
  u2_again.disconnect();
  EXPECT_FALSE(logs_in("u2", kPassword));
  EXPECT_TRUE(logs_in("u2", "Other-Pw"));
  ok(&dba_, std::string("grant connect to u2 identified by '") + kPassword + "'");

  // A DBA's grant of DBA makes the user one.
  ok(&dba_, "grant dba to u2");
  rowan_client::NativeClient u2_dba;
  ASSERT_TRUE(u2_dba.open_session(server_.port(), login_string("u2", kPassword), "grants-u2-dba"));
  ok(&u2_dba, "select k, v from admin.t");
  u2_dba.disconnect();
}

// UPDATE granted on some columns only: the table's key is not its first column, so a
// column's place in the row (key columns first) differs from its number; the grant must
// cover exactly the columns it names, for the user's next statements, and go with REVOKE.
TEST_F(UsersAndGrantsOverTheWire, AnUpdateGrantOnColumnsCoversExactlyThoseColumns) {
  for (const char* sql : {"create table c (a int, k int primary key, v int, w int)",
                          "insert into c values (1, 1, 10, 100)", "commit"}) {
    ok(&dba_, sql);
  }
  ok(&dba_, std::string("grant connect to u3 identified by '") + kPassword + "'");
  ok(&dba_, "grant update (v, a) on c to u3");
  struct Case {
    const char* sql;
    bool allowed;
  };
  static constexpr Case kGranted[] = {
      {"update admin.c set v = 5 where k = 1", true},
      {"update admin.c set a = 2", true},
      {"update admin.c set v = 6, a = 3", true},
      {"update admin.c set w = 5", false},
      {"update admin.c set k = 9", false},
      {"update admin.c set v = 7, w = 7", false},
      {"select v from admin.c", false},
      {"delete from admin.c", false},
      {"insert into admin.c values (2, 2, 20, 200)", false},
  };
  rowan_client::NativeClient u3;
  ASSERT_TRUE(u3.open_session(server_.port(), login_string("u3", kPassword), "grants-u3")) << server_.log();
  for (const Case& c : kGranted) {
    if (c.allowed) {
      ok(&u3, c.sql);
    } else {
      refused(&u3, c.sql, "permission");
    }
  }
  ok(&u3, "commit");
  // The granted columns changed, the others did not.
  EXPECT_EQ(first_row(&dba_, "select a, k, v, w from c"), (std::vector<std::string>{"3", "1", "6", "100"}));
  u3.disconnect();

  ok(&dba_, "revoke update (v) on c from u3");
  rowan_client::NativeClient u3_again;
  ASSERT_TRUE(u3_again.open_session(server_.port(), login_string("u3", kPassword), "grants-u3-again"));
  refused(&u3_again, "update admin.c set v = 8", "permission");
  ok(&u3_again, "update admin.c set a = 4");
  ok(&u3_again, "commit");
  u3_again.disconnect();
  ok(&dba_, "revoke update (a) on c from u3");
  rowan_client::NativeClient u3_last;
  ASSERT_TRUE(u3_last.open_session(server_.port(), login_string("u3", kPassword), "grants-u3-last"));
  refused(&u3_last, "update admin.c set a = 5", "permission");
  refused(&u3_last, "update admin.c set v = 5", "permission");
  ok(&u3_last, "rollback");
}

TEST_F(UsersAndGrantsOverTheWire, TheLoginOutlivesARestartAndNoFileHoldsThePassword) {
  ok(&dba_, std::string("grant connect to u2 identified by '") + kPassword + "'");
  ok(&dba_, "grant select on t to u2");
  dba_.disconnect();
  ASSERT_TRUE(server_.restart()) << server_.log();
  expect_logins("after a restart");
  rowan_client::NativeClient u2;
  ASSERT_TRUE(u2.open_session(server_.port(), login_string("u2", kPassword), "grants-u2")) << server_.log();
  ok(&u2, "select k, v from admin.t");
  u2.disconnect();
  ASSERT_EQ(server_.stop(), 0);

  // The database file, its log and every other file the server wrote.
  const std::string dir = server_.dir();
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  bool saw_database = false;
  for (const std::string& path : files) {
    const std::string bytes = rowan_test::read_whole_file(path);
    saw_database = saw_database || (path.size() > 3 && path.compare(path.size() - 3, 3, ".db") == 0 && !bytes.empty());
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << path << " holds the password";
  }
  EXPECT_TRUE(saw_database) << dir;
}

}  // namespace users_and_grants_wire_test
