// The capture tables stay enabled after the server is killed before its next checkpoint:
// SET OPTION PUBLIC.capture_tables = 'On' answers success only once the file's header holds
// the capability, and the restart's restore of the checkpoint's page images (which puts the
// header page back too) keeps it. A connection of the restarted server turns capture on and
// its statements land in the capture tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace capture_tables_kill_test {

using rowan_client::NativeClient;
using rowan_client::Outcome;

constexpr const char* kLogin = "UID=admin;PWD=rowan;DBN=capkill";

Outcome run(NativeClient* client, const std::string& sql) { return rowan_client::outcome_of(client->execute(sql)); }

std::string value(NativeClient* client, const std::string& sql) {
  const std::vector<std::string> r = rowan_client::query_rows(client, sql);
  return r.size() == 1 ? r[0] : std::string();
}

// Capture is accepted and a statement run under it lands in the capture tables.
void expect_capture_runs(NativeClient* client, const char* when) {
  const Outcome o = run(client, "set temporary option optimizer_capture = 'On'");
  ASSERT_TRUE(o.ok) << "capture refused " << when << ": " << o.sql_code << " " << o.sqlstate << " " << o.text;
  const std::string before = value(client, "select count(*) from sys.systab_capture_statements where statement_text"
                                           " like 'select sum(t.v) from t where %'");
  ASSERT_FALSE(before.empty()) << when;
  EXPECT_EQ(value(client, "select sum(v) from t where id < 3"), "30") << when;
  ASSERT_TRUE(run(client, "set temporary option optimizer_capture = 'Off'").ok) << when;
  EXPECT_EQ(value(client, "select count(*) from sys.systab_capture_statements"
                          " where statement_text like 'select sum(t.v) from t where %'"),
            std::to_string(std::stoi(before) + 1))
      << "the captured statement's row " << when;
}

TEST(CaptureTablesKill, TheCapabilitySurvivesAKillBeforeTheNextCheckpoint) {
  struct Case {
    const char* name;
    bool work_after;  // committed changes between the statement and the kill
  };
  for (const Case& c : {Case{"killed right after the statement", false}, Case{"killed after later work", true}}) {
    SCOPED_TRACE(c.name);
    rowan_test::ScratchServer server;
    ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "capkill")) << server.log();
    {
      NativeClient client;
      ASSERT_TRUE(client.open_session(server.port(), kLogin, "capture-kill-test")) << server.log();
      for (const char* sql : {"create table t (id int primary key, v int)", "insert into t values (1, 10), (2, 20)",
                              "commit"}) {
        const Outcome o = run(&client, sql);
        ASSERT_TRUE(o.ok) << sql << ": " << o.sql_code << " " << o.text;
      }
      EXPECT_FALSE(run(&client, "set temporary option optimizer_capture = 'On'").ok) << "refused before";
      Outcome o = run(&client, "set option public.capture_tables = 'On'");
      ASSERT_TRUE(o.ok) << o.sql_code << " " << o.sqlstate << " " << o.text;
      if (c.work_after) {
        for (const char* sql : {"insert into t values (3, 30)", "update t set v = v + 1 where id = 3", "commit"}) {
          o = run(&client, sql);
          ASSERT_TRUE(o.ok) << sql << ": " << o.sql_code << " " << o.text;
        }
      }
      o = run(&client, "set temporary option optimizer_capture = 'On'");
      ASSERT_TRUE(o.ok) << "accepted before the kill: " << o.sql_code << " " << o.text;
    }
    ASSERT_TRUE(server.kill_and_restart()) << server.log();
    {
      NativeClient again;
      ASSERT_TRUE(again.open_session(server.port(), kLogin, "capture-kill-test")) << server.log();
      ASSERT_NO_FATAL_FAILURE(expect_capture_runs(&again, "after the kill"));
      if (c.work_after) {
        EXPECT_EQ(value(&again, "select sum(v) from t"), "61") << "the later work was recovered";
      }
    }
    // The restarted server read the header before its restore; a clean restart reads the
    // header the restore left.
    ASSERT_TRUE(server.restart()) << server.log();
    NativeClient last;
    ASSERT_TRUE(last.open_session(server.port(), kLogin, "capture-kill-test")) << server.log();
    ASSERT_NO_FATAL_FAILURE(expect_capture_runs(&last, "after the clean restart"));
  }
}

}  // namespace capture_tables_kill_test
