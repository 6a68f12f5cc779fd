// A login that names a database file the server does not run starts it, when the server's
// start rule allows it (-gd all) and the file lies in the folder of a database the server
// runs; every other file a client names is refused: another folder, a link or ".." leading
// out of the folder, a missing file (462), a folder or a device, and any file at all under
// the rules "dba" (no user is verified before the database is found) and "none". Logins
// used to refuse every start (470).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "common/loopback_port.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace login_start_test {

using rowan_client::Answer;
using rowan_client::NativeClient;
using rowan_client::answered_ok;
using rowan_client::summary;

class LoginStartsADatabase : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rowan-loginstart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char other[] = "/tmp/rowan-loginstart-other-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    other_ = other;
    // Two database files made by servers of their own: one beside the server's database,
    // one in another folder.
    make_database(dir_ + "/extra.db", "mk1");
    make_database(other_ + "/outside.db", "mk2");
  }
  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
    server_.reset();
    (void)std::system(("rm -rf '" + dir_ + "' '" + other_ + "'").c_str());
  }
  void make_database(const std::string& file, const std::string& name) {
    const uint16_t port = rowan_test::free_loopback_port();
    rowan_test::ServerProcess maker(ROWAN_SERVER_PATH, rowan_test::server_arguments(name, port, file, "16m"), dir_);
    ASSERT_TRUE(maker.wait_for_output("ready for requests")) << maker.output();
    ASSERT_EQ(maker.stop(), 0) << maker.output();
  }
  void start_server(const std::string& rule, bool stop_with_last = false) {
    port_ = rowan_test::free_loopback_port();
    std::vector<std::string> arguments = rowan_test::server_arguments("main", port_, dir_ + "/main.db", "64m");
    arguments.insert(arguments.begin() + 2, {"-gd", rule});
    if (stop_with_last) arguments.insert(arguments.begin() + 2, "-ga");
    server_ = std::make_unique<rowan_test::ServerProcess>(ROWAN_SERVER_PATH, arguments, dir_);
    ASSERT_TRUE(server_->wait_for_output("ready for requests")) << server_->output();
  }
  Answer login(const std::string& connection_string, NativeClient* client) {
    if (!client->connect("127.0.0.1", port_)) return Answer{};
    rowan_client::ConnectReply reply;
    if (!client->negotiate(rowan_client::ConnectRequest{}, &reply)) return Answer{};
    return client->login(connection_string);
  }
  std::string dir_;
  std::string other_;
  uint16_t port_ = 0;
  std::unique_ptr<rowan_test::ServerProcess> server_;
};

TEST_F(LoginStartsADatabase, OnlyFilesBesideTheServersDatabasesAndOnlyAsTheRuleAllows) {
  start_server("all");
  ASSERT_EQ(symlink((other_ + "/outside.db").c_str(), (dir_ + "/link.db").c_str()), 0);
  ASSERT_EQ(symlink(other_.c_str(), (dir_ + "/away").c_str()), 0);
  struct Case {
    const char* what;
    std::string connection;
    int32_t sql_code;  // 0: logged in
  };
  const std::string creds = "UID=admin;PWD=rowan;";
  const std::vector<Case> cases = {
      {"another folder", creds + "DBF=" + other_ + "/outside.db", -530},
      {"another folder by name@file", creds + "DBN=x@" + other_ + "/outside.db", -530},
      {"a link out of the folder", creds + "DBF=" + dir_ + "/link.db", -530},
      {"a linked folder", creds + "DBF=" + dir_ + "/away/outside.db", -530},
      {"dot-dot out of the folder", creds + "DBF=" + dir_ + "/../" + other_.substr(5) + "/outside.db", -530},
      {"a system file", creds + "DBN=x@/etc/passwd", -530},
      {"a missing file beside the database", creds + "DBF=" + dir_ + "/missing.db", -538},
      {"a missing file elsewhere", creds + "DBF=/nonexistent/missing.db", -530},
      {"the folder itself", creds + "DBN=x@" + dir_ + "/", -530},
      {"a file beside the database, named", creds + "DBN=extra;DBF=" + dir_ + "/extra.db", 0},
      {"the same database again, by name only", creds + "DBN=extra", 0},
      {"a file beside the database by name@file, through ..", creds + "DBN=again@" + dir_ + "/../" +
                                                                    dir_.substr(5) + "/extra.db", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeClient client;
    const Answer a = login(c.connection, &client);
    ASSERT_TRUE(a.well_formed && a.completed) << summary(a);
    if (c.sql_code == 0) {
      ASSERT_FALSE(a.error) << summary(a) << server_->output();
      EXPECT_TRUE(a.success);
      // The started database serves: a table made and read in it.
      EXPECT_TRUE(answered_ok(client.execute("create table if_new (k int primary key)")) ||
                  answered_ok(client.execute("select count(*) from if_new")));
      const Answer name = client.execute("select db_name()");
      rowan_client::ResultSet result;
      ASSERT_TRUE(rowan_client::decode_result(name.items, &result) && !result.rows.empty()) << summary(name);
      EXPECT_EQ(rowan_client::value_text(result.rows[0][0]).value_or("NULL"), "extra");
      client.disconnect();
    } else if (c.sql_code == -1) {
      // The same file under another name: the file is in use (refused by the start).
      ASSERT_TRUE(a.error) << summary(a);
    } else {
      ASSERT_TRUE(a.error) << summary(a);
      EXPECT_EQ(a.error->sql_code, c.sql_code) << summary(a);
      // The refusal names nothing of the file system beyond what the client sent.
      EXPECT_EQ(a.error->text.find("passwd:"), std::string::npos) << summary(a);
    }
    client.close();
  }
  // The refused files were never opened: no log was made beside them.
  EXPECT_NE(access((other_ + "/outside.db").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir_ + "/missing.db").c_str(), F_OK), -1);
}

TEST_F(LoginStartsADatabase, TheRulesDbaAndNoneRefuseEveryStart) {
  for (const char* rule : {"dba", "none"}) {
    SCOPED_TRACE(rule);
    start_server(rule);
    NativeClient client;
    const Answer a = login("UID=admin;PWD=rowan;DBN=extra;DBF=" + dir_ + "/extra.db", &client);
    ASSERT_TRUE(a.well_formed && a.error) << summary(a);
    EXPECT_EQ(a.error->sql_code, -530) << summary(a);
    client.close();
    // The server's own database still takes logins.
    NativeClient own;
    EXPECT_TRUE(login("UID=admin;PWD=rowan;DBN=main", &own).success);
    own.disconnect();
    EXPECT_EQ(server_->stop(), 0) << server_->output();
    server_.reset();
  }
}

// A database a login started takes the server's own switches: under -ga it stops when its
// last connection ends (and a later login by its name alone finds nothing, 462, while one
// naming the file starts it again); without -ga it keeps running. A login's start used to
// leave it running under -ga too.
TEST_F(LoginStartsADatabase, UnderGaALoginStartedDatabaseStopsWithItsLastConnection) {
  for (const bool ga : {true, false}) {
    SCOPED_TRACE(ga ? "-ga" : "no -ga");
    start_server("all", ga);
    const std::string start = "UID=admin;PWD=rowan;DBN=extra;DBF=" + dir_ + "/extra.db";
    {
      // Two connections: the database stays while one of them is left.
      NativeClient first, second;
      ASSERT_TRUE(login(start, &first).success) << server_->output();
      ASSERT_TRUE(login("UID=admin;PWD=rowan;DBN=extra", &second).success) << server_->output();
      first.disconnect();
      first.close();
      NativeClient third;
      EXPECT_TRUE(login("UID=admin;PWD=rowan;DBN=extra", &third).success) << server_->output();
      third.disconnect();
      third.close();
      second.disconnect();
      second.close();
    }
    // The last connection has ended: by name alone, under -ga, nothing is found any more.
    bool found = true;
    for (int i = 0; i < 200; ++i) {
      NativeClient probe;
      const Answer a = login("UID=admin;PWD=rowan;DBN=extra", &probe);
      ASSERT_TRUE(a.well_formed && a.completed) << summary(a);
      found = a.success;
      if (a.success) probe.disconnect();
      probe.close();
      if (found == !ga) break;
      usleep(20000);
    }
    EXPECT_EQ(found, !ga) << server_->output();
    // Named with its file it starts again and serves; the server's own database is untouched.
    NativeClient again;
    EXPECT_TRUE(login(start, &again).success) << server_->output();
    again.disconnect();
    again.close();
    // (Under -ga the server's own database would stop with the end of a connection to it,
    // and the server with it, its last database: it is left alone.)
    if (!ga) {
      NativeClient own;
      EXPECT_TRUE(login("UID=admin;PWD=rowan;DBN=main", &own).success) << server_->output();
      own.disconnect();
      own.close();
    }
    EXPECT_EQ(server_->stop(), 0) << server_->output();
    server_.reset();
  }
}

// While one login starts a database, three clients keep naming it: each login either finds
// no database yet (-538) or is served, after the start has ended, by the started database
// (its statement answers as that database). No client login, user check or statement runs
// on a database still in its start (the state in which every check would take any user for
// a DBA). The count of logins sent while the start ran is printed, not asserted: it depends
// on timing.
TEST_F(LoginStartsADatabase, LoginsDuringAStartWaitForItsEnd) {
  start_server("all", true);
  const std::string start = "UID=admin;PWD=rowan;DBN=extra;DBF=" + dir_ + "/extra.db";
  std::map<std::string, int> outcomes;
  std::atomic<int> served_during_start{0};  // logins sent before the starting one was answered
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> started{false}, stop{false};
    std::vector<std::string> seen[3];
    std::vector<std::thread> others;
    for (int k = 0; k < 3; ++k) {
      others.emplace_back([&, k] {
        // Until the starting login has been answered, and once more after it.
        bool last = false;
        while (!last) {
          last = started.load();
          NativeClient client;
          const Answer a = login("UID=admin;PWD=rowan;DBN=extra", &client);
          if (!a.well_formed || !a.completed) {
            seen[k].push_back("no answer");
          } else if (a.error) {
            seen[k].push_back("error " + std::to_string(a.error->sql_code));
          } else {
            // Served: the database answers a statement as itself.
            const Answer name = client.execute("select db_name()");
            rowan_client::ResultSet result;
            const bool named = rowan_client::decode_result(name.items, &result) && !result.rows.empty() &&
                               rowan_client::value_text(result.rows[0][0]).value_or("NULL") == "extra";
            seen[k].push_back(named ? "served" : "served badly: " + summary(name));
            if (named && !last) ++served_during_start;
            client.disconnect();
          }
          client.close();
          if (stop.load()) break;
        }
      });
    }
    NativeClient starter;
    const Answer a = login(start, &starter);
    started.store(true);
    EXPECT_TRUE(a.success) << summary(a) << server_->output();
    for (std::thread& t : others) t.join();
    stop.store(true);
    starter.disconnect();
    starter.close();
    for (const auto& list : seen) {
      for (const std::string& outcome : list) {
        ++outcomes[outcome];
        EXPECT_TRUE(outcome == "served" || outcome == "error -538") << outcome;
      }
    }
    // Under -ga the database stops with its last connection: wait until it is gone.
    for (int i = 0; i < 200; ++i) {
      NativeClient probe;
      const Answer gone = login("UID=admin;PWD=rowan;DBN=extra", &probe);
      const bool found = gone.success;
      if (found) probe.disconnect();
      probe.close();
      if (!found) break;
      usleep(20000);
    }
    if (HasFailure()) break;
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%s: %d\n", outcome.c_str(), count);
  std::printf("served, sent while the start ran: %d\n", served_during_start.load());
  EXPECT_GT(outcomes["served"], 0);
}

}  // namespace login_start_test
