// TDS logins from FreeTDS, a real client: tsql (TDS 5.0 and 4.2), a small Client-Library
// program and a small DB-Library program log in over 127.0.0.1, run a batch, and log out.
//
// Two servers: the client tests' in-process server (the real TCP/IP link, channel factory,
// TDS channel, request dispatcher and login; its users are the harness's, installed through
// the login's LoginServices seam, because a new database holds no user that can log in), and
// the rowan-server executable on a new database, where every login is refused with the login
// error's own message and the password reaches none of the server's output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/loopback_port.h"
#include "common/server_process.h"
#include "client/client_server_support.h"
#include "client/native_client.h"
#include "common/wait_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_table.h"
#include "runtime/task_harness.h"
#include "server/login.h"
#include "common/task_trace.h"

namespace tds_freetds_test {

using client_test::ServerHarness;
using client_test::with_server_tasks;

#ifdef ROWAN_TSQL_PATH
constexpr const char* kTsql = ROWAN_TSQL_PATH;
#else
constexpr const char* kTsql = nullptr;
#endif

// The TDS error number of an error-table row as the channel sends it (its SQL code made
// positive): written here from the documented scheme.
int tds_number(uint32_t row) {
  const int32_t code = err_row(row)->sql_code;
  return code < 0 ? -code : code;
}

// A scratch directory with a FreeTDS configuration naming one server.
class FreeTdsScratch {
 public:
  FreeTdsScratch() {
    char pattern[] = "/tmp/rowan-tds-test-XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    chmod(dir_.c_str(), 0700);
  }
  ~FreeTdsScratch() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void configure(const std::string& server, uint16_t port) {
    std::ofstream f(dir_ + "/freetds.conf");
    f << "[" << server << "]\n\thost = 127.0.0.1\n\tport = " << port << "\n";
  }
  const std::string& dir() const { return dir_; }

  // Runs a shell command line with the configuration in the environment and `input` on its
  // standard input; answers the exit status (-1 when it did not end normally) and the output.
  int run(const std::string& environment, const std::string& command, const std::string& input, std::string* output) {
    {
      std::ofstream in(dir_ + "/in.txt");
      in << input;
    }
    const unsigned seconds = rowan_test::wait_limit_ms() / 1000 + 1;
    const std::string line = "cd '" + dir_ + "' && FREETDSCONF='" + dir_ + "/freetds.conf' " + environment + " timeout " +
                             std::to_string(seconds) + " " + command + " < in.txt > out.txt 2>&1";
    const int status = std::system(line.c_str());
    std::ifstream out(dir_ + "/out.txt");
    std::stringstream all;
    all << out.rdbuf();
    *output = all.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string dir_;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

bool all_ended(ServerHarness& h) {
  return h.live_connections() == 0 && h.client_connections() == 0 && login_current_connections() == 0;
}

// tsql logs in with both protocol versions, is refused with the login error for a wrong
// password or an unknown user, gets the engine's error for a batch the engine cannot run yet,
// and logs out (the connection ends).
TEST(TdsFreeTds, TsqlLogsInRunsABatchAndLogsOutOnTheInProcessServer) {
  if (kTsql == nullptr) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
  with_server_tasks(TaskMode::Thread, 2, [] {
    ServerHarness h;
    ASSERT_NE(h.port, 0);
    FreeTdsScratch scratch;
    scratch.configure("rowan_tds", h.port);
    const struct {
      const char* what;
      const char* version;
      const char* user;
      const char* password;
      bool accepted;
    } cases[] = {
        {"TDS 5.0, right password", "5.0", "dba", "sql", true},
        {"TDS 4.2, right password with a semicolon", "4.2", "alice", "Tr1cky;pw", true},
        {"TDS 5.0, wrong password", "5.0", "dba", "sql2", false},
        {"TDS 4.2, wrong password", "4.2", "alice", "Tr1cky", false},
        {"TDS 5.0, unknown user", "5.0", "mallory", "sql", false},
        {"TDS 5.0, password quoting cannot add a parameter", "5.0", "dba", "x\";UID=dba;PWD=\"sql", false},
    };
    for (const auto& c : cases) {
      TASK_TRACE(c.what);
      std::string out;
      const int status = scratch.run(std::string("TDSVER=") + c.version,
                                     std::string(kTsql) + " -S rowan_tds -U " + c.user + " -P " + quoted(c.password),
                                     "select 1\ngo\nexit\n", &out);
      EXPECT_EQ(out.find("TDS protocol error"), std::string::npos) << out;
      if (c.accepted) {
        EXPECT_EQ(out.find("problem connecting"), std::string::npos) << out;
        // The batch reaches the statement entry, which cannot run statements yet: its error
        // comes back as an EED token and the session goes on to the logout.
        EXPECT_NE(out.find("Msg " + std::to_string(tds_number(ERR_FATAL))), std::string::npos) << out;
        EXPECT_EQ(status, 0) << out;
      } else {
        EXPECT_NE(status, 0) << out;
        // The harness refuses as the user directory does (441 or 442, with its message).
        const bool numbered = out.find("Msg " + std::to_string(tds_number(ERR_LOGIN_INVALID)) + " (severity 16") !=
                                  std::string::npos ||
                              out.find("Msg " + std::to_string(tds_number(ERR_LOGIN_REFUSED)) + " (severity 16") !=
                                  std::string::npos;
        EXPECT_TRUE(numbered) << out;
        EXPECT_NE(out.find("Invalid user ID or password"), std::string::npos) << out;
        EXPECT_NE(out.find("problem connecting"), std::string::npos) << out;
      }
      EXPECT_TRUE(wait_for("the TDS connection to end", [&] { return all_ended(h); }));
    }
    EXPECT_GE(h.login.verified.load(), 2);
    EXPECT_GE(h.login.refused.load(), 3);
    EXPECT_EQ(h.users.refs("dba"), 0);
    EXPECT_EQ(h.users.refs("alice"), 0);
  });
}

// The Client-Library and DB-Library programs log in, print what FreeTDS decoded of the
// server's answer (TDS version, capabilities) and log out cleanly; a wrong password is
// refused.
TEST(TdsFreeTds, ClientLibraryAndDbLibraryProgramsLogInAndOut) {
#if !defined(ROWAN_TDS_CTLIB_PATH) || !defined(ROWAN_TDS_DBLIB_PATH)
  GTEST_SKIP() << "FreeTDS's libraries (freetds-dev) are not installed";
#else
  with_server_tasks(TaskMode::Thread, 2, [] {
    ServerHarness h;
    ASSERT_NE(h.port, 0);
    FreeTdsScratch scratch;
    scratch.configure("rowan_tds", h.port);
    const struct {
      const char* what;
      const char* program;
      const char* version;
      const char* expect;
    } programs[] = {
        {"Client-Library", ROWAN_TDS_CTLIB_PATH, "5.0", "capability request language yes"},
        {"DB-Library, TDS 5.0", ROWAN_TDS_DBLIB_PATH, "5.0", "tds version"},
        {"DB-Library, TDS 4.2", ROWAN_TDS_DBLIB_PATH, "4.2", "tds version"},
    };
    for (const auto& p : programs) {
      TASK_TRACE(p.what);
      std::string out;
      int status = scratch.run(std::string("TDSVER=") + p.version + " ROWAN_TDS_PASSWORD=sql", std::string(p.program) + " rowan_tds dba",
                               "", &out);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("logged in"), std::string::npos) << out;
      EXPECT_NE(out.find(p.expect), std::string::npos) << out;
      EXPECT_NE(out.find("logged out"), std::string::npos) << out;
      EXPECT_EQ(out.find("with an error"), std::string::npos) << out;
      EXPECT_EQ(out.find("TDS protocol error"), std::string::npos) << out;
      // What FreeTDS decoded of the server's answer, kept in the test's report.
      testing::Test::RecordProperty(std::string("decoded ") + p.what, out);
      EXPECT_TRUE(wait_for("the TDS connection to end", [&] { return all_ended(h); }));
      status = scratch.run(std::string("TDSVER=") + p.version + " ROWAN_TDS_PASSWORD=wrong",
                           std::string(p.program) + " rowan_tds dba", "", &out);
      EXPECT_EQ(status, 2) << out;
      EXPECT_NE(out.find("class 16: Error -" + std::to_string(tds_number(ERR_LOGIN_REFUSED)) + ": Invalid user ID or password"),
                std::string::npos)
          << out;
      EXPECT_TRUE(wait_for("the refused TDS session to end", [&] { return all_ended(h); }));
    }
  });
#endif
}

// ---- rowan-server ----------------------------------------------------------------------------

using rowan_test::free_loopback_port;

// The server executable on a new database `<run_dir>/<name>.db`.
class Server : public rowan_test::ServerProcess {
 public:
  Server(const std::string& run_dir, uint16_t port, const std::string& name)
      : rowan_test::ServerProcess(ROWAN_SERVER_PATH, rowan_test::server_arguments(name, port, run_dir + "/" + name + ".db"),
                                  run_dir) {}
};

// rowan-server answers tsql's TDS 5.0 and 4.2 logins: the new database has no user that can
// log in, so each is refused with the login error's message; the password is nowhere in the
// server's output; the server then stops in order.
TEST(TdsFreeTds, RowanServerRefusesTsqlLoginsWithTheLoginError) {
  if (kTsql == nullptr) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "tds_server");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  // The server field of the login names this server (FreeTDS sends the section name).
  scratch.configure("tds_server", port);
  const std::string secret = "Un1que-Secret;pw";
  for (const char* version : {"5.0", "4.2"}) {
    TASK_TRACE(version);
    std::string out;
    const int status =
        scratch.run(std::string("TDSVER=") + version, std::string(kTsql) + " -S tds_server -U dba -P " + quoted(secret),
                    "exit\n", &out);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("Msg " + std::to_string(tds_number(ERR_LOGIN_INVALID)) + " (severity 16"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Invalid user ID or password"), std::string::npos) << out;
  }
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_EQ(server.output().find(secret), std::string::npos) << server.output();
}

// rowan-server takes RPCs, dynamic statements and cursors from FreeTDS's libraries, logged in
// as the new database's administrator. The engine does not run procedure calls, prepared
// statements or cursors yet, so each step ends with the engine's error; what is checked is
// the protocol: every step ends, the session goes on to its logout, no protocol error, and a
// procedure name holding a quote, a semicolon and a comment mark reaches the engine as one
// name (no syntax error; TDS 5.0, where the call is a DBRPC token). The rows of a fetch and the procedure-not-found error are for
// when prepared statements, cursors and procedures run.
TEST(TdsFreeTds, RowanServerTakesRpcsDynamicStatementsAndCursorsFromFreeTds) {
#if !defined(ROWAN_TDS_CTLIB_STATEMENTS_PATH) || !defined(ROWAN_TDS_DBLIB_RPC_PATH)
  GTEST_SKIP() << "FreeTDS's libraries (freetds-dev) are not installed";
#else
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "tds_calls");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  scratch.configure("tds_calls", port);
  const std::string login = " ROWAN_TDS_PASSWORD=rowan";
  for (const char* version : {"5.0", "4.2"}) {
    for (const char* procedure : {"no_such_proc", "dbo.x\\\"; drop table t; --"}) {
      TASK_TRACE(std::string(version) + " " + procedure);
      std::string out;
      const int status = scratch.run(std::string("TDSVER=") + version + login,
                                     std::string(ROWAN_TDS_DBLIB_RPC_PATH) + " tds_calls admin \"" + procedure + "\"",
                                     "", &out);
      EXPECT_EQ(status, 0) << out;
      const size_t sent = out.find("rpc sent");
      ASSERT_NE(sent, std::string::npos) << out;
      EXPECT_NE(out.find("server message", sent), std::string::npos) << "the call's error" << out;
      EXPECT_NE(out.find("rpc failed", sent), std::string::npos) << out;
      // TDS 4.2: FreeTDS sends the call as an EXEC batch of its own making (no RPC on the wire).
      if (std::string(version) == "5.0") {
        EXPECT_EQ(out.find("Syntax error"), std::string::npos) << "the name stays one identifier\n" << out;
      }
      EXPECT_NE(out.find("batch after the rpc"), std::string::npos) << out;
      EXPECT_NE(out.find("logged out"), std::string::npos) << out;
      EXPECT_EQ(out.find("TDS protocol error"), std::string::npos) << out;
    }
  }
  std::string out;
  const int status = scratch.run(std::string("TDSVER=5.0") + login,
                                 std::string(ROWAN_TDS_CTLIB_STATEMENTS_PATH) + " tds_calls admin", "", &out);
  EXPECT_EQ(status, 0) << out;
  for (const char* step : {"prepare: end", "execute: end", "deallocate: end", "cursor open: end", "cursor close: end",
                           "batch: end", "logged out"}) {
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  }
  EXPECT_EQ(out.find("results failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("TDS protocol error"), std::string::npos) << out;
  EXPECT_EQ(server.stop(), 0) << server.output();
#endif
}

// Client-Library's dynamic statements on rowan-server (TDS 5.0): a prepared query executed with
// a value that selects no row answers an empty result and the command ends (it waited for a
// token past the end of the answer before); the rows of another value come as the engine
// selects them; a conversion error on the third row comes after the two rows before it and
// fails the command; each is followed by a batch on the same session, and the session logs
// out cleanly.
TEST(TdsFreeTds, ClientLibraryDynamicStatementsWithNoRowsSomeRowsAndAnError) {
#if !defined(ROWAN_TDS_CTLIB_DYNAMIC_PATH)
  GTEST_SKIP() << "FreeTDS's libraries (freetds-dev) are not installed";
#else
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "tds_dynamic");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  scratch.configure("tds_dynamic", port);
  std::string out;
  const int status = scratch.run("TDSVER=5.0 ROWAN_TDS_PASSWORD=rowan",
                                 std::string(ROWAN_TDS_CTLIB_DYNAMIC_PATH) + " tds_dynamic admin", "", &out);
  EXPECT_EQ(status, 0) << out;
  // The lines of one step, in order.
  auto step = [&out](const std::string& name) {
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ": ", 0) == 0) lines += line.substr(name.size() + 2) + "\n";
    }
    return lines;
  };
  EXPECT_EQ(step("create"), "succeeded\ndone\nend\n") << out;
  // The prepare's answer describes the result (ROWFMT) and the parameter (PARAMFMT): the
  // client's description is the result's two columns, not the parameter. (Until the engine's
  // describe requests are installed, the describe answers "service not available".)
  if (out.find("describe output: service not available") == std::string::npos) {
    EXPECT_EQ(step("describe q1"), "description\n2 columns\ncolumn id\ncolumn name\ndone\nend\n") << out;
  }
  for (const char* none : {"execute q1 none", "execute q1 none again"}) {
    const std::string lines = step(none);
    EXPECT_EQ(lines.find("row "), std::string::npos) << none << "\n" << out;
    EXPECT_NE(lines.find("end\n"), std::string::npos) << none << "\n" << out;
  }
  EXPECT_EQ(step("batch after none"), "rows\nrow after none\ndone\nend\n") << out;
  const std::string some = step("execute q1 some");
  EXPECT_NE(some.find("rows\nrow 3|x3\nrow 4|40\n"), std::string::npos) << out;
  EXPECT_NE(some.find("end\n"), std::string::npos) << out;
  const std::string failing = step("execute q2");
  EXPECT_NE(failing.find("rows\nrow 1|10\nrow 2|20\n"), std::string::npos) << out;
  EXPECT_NE(failing.find("failed\n"), std::string::npos) << out;
  EXPECT_NE(failing.find("end\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot convert 'x3'"), std::string::npos) << out;
  EXPECT_EQ(step("batch after error"), "rows\nrow 4\ndone\nend\n") << out;
  for (const char* done : {"deallocate q1: end", "deallocate q2: end", "logged out"}) {
    EXPECT_NE(out.find(done), std::string::npos) << done << "\n" << out;
  }
  for (const char* never : {"results failed", "fetch failed", "send failed", "TDS protocol error"}) {
    EXPECT_EQ(out.find(never), std::string::npos) << never << "\n" << out;
  }
  EXPECT_EQ(server.stop(), 0) << server.output();
#endif
}

// ---- Query rows over both protocols ----------------------------------------------------------

// One result as a client reads it: column names and rows of texts ("NULL" for NULL).
struct ClientResult {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

// The result of a native answer: the described columns (a describe item, 75 to 96, then the
// name item 134), then one value item per column and row, until the empty item 101 where a
// row would start. False when the answer does not have that shape.
bool native_result(const rowan_client::Answer& a, ClientResult* out) {
  size_t i = 0;
  const auto& items = a.items;
  while (i + 1 < items.size() && items[i].code >= 75 && items[i].code <= 96 && items[i + 1].code == 134) {
    out->names.emplace_back(items[i + 1].data.begin(), items[i + 1].data.end());
    i += 2;
  }
  if (out->names.empty()) return false;
  auto le = [](const rowan_client::Bytes& b) {
    uint64_t v = 0;
    for (size_t k = b.size(); k-- > 0;) v = v << 8 | b[k];
    return v;
  };
  while (i < items.size() && items[i].code != 101) {
    std::vector<std::string> row;
    for (size_t c = 0; c < out->names.size(); ++c, ++i) {
      if (i >= items.size()) return false;
      const rowan_client::Item& v = items[i];
      switch (v.code) {
        case 103: row.push_back("NULL"); break;
        case 112: row.push_back(std::to_string(int32_t(le(v.data)))); break;   // int
        case 122: row.push_back(std::to_string(uint32_t(le(v.data)))); break;  // unsigned int
        case 104: row.push_back(std::to_string(int64_t(le(v.data)))); break;   // bigint
        case 124: row.push_back(std::to_string(uint16_t(le(v.data)))); break;  // unsigned smallint
        case 125: case 114: case 113: case 109: case 119: case 118:  // texts, date and time texts
          row.emplace_back(v.data.begin(), v.data.end());
          break;
        case 115: {  // decimal: precision, scale, packed BCD with the sign in the last nibble
          if (v.data.size() < 3) return false;
          const int scale = v.data[1];
          std::string digits;
          for (size_t k = 2; k < v.data.size(); ++k) {
            digits += char('0' + (v.data[k] >> 4));
            if (k + 1 < v.data.size()) digits += char('0' + (v.data[k] & 0xF));
          }
          const bool negative = (v.data.back() & 0xF) == 0xD;
          digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - size_t(scale) - 1));
          if (scale > 0) digits.insert(digits.size() - size_t(scale), ".");
          row.push_back((negative ? "-" : "") + digits);
          break;
        }
        default: return false;
      }
    }
    out->rows.push_back(std::move(row));
  }
  return i < items.size();
}

// tsql's result: the header line of tab-separated names, then the rows, until the count
// line "(N rows affected)" (none for an empty result).
ClientResult tsql_result(const std::string& output, const std::string& first_name) {
  ClientResult r;
  std::istringstream in(output);
  std::string line;
  bool in_rows = false;
  auto split = [](const std::string& text) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream s(text);
    while (std::getline(s, cell, '\t')) cells.push_back(cell);
    return cells;
  };
  while (std::getline(in, line)) {
    // The prompts ("1> 2> ") come before the header on its line.
    if (!in_rows) {
      const size_t at = line.find(first_name + "\t");
      const size_t alone = line.size() >= first_name.size() ? line.size() - first_name.size() : std::string::npos;
      if (at == std::string::npos && !(alone != std::string::npos && line.compare(alone, std::string::npos, first_name) == 0))
        continue;
      r.names = split(line.substr(at != std::string::npos ? at : alone));
      in_rows = true;
      continue;
    }
    if (line.empty() || line[0] == '(' || line.find("> ") != std::string::npos) break;
    r.rows.push_back(split(line));
  }
  return r;
}

// Client-Library's text-size option (ct_options CS_OPT_TEXTSIZE: an OPTIONCMD token with
// option 2) on rowan-server: setting it succeeds and cuts the long values that follow to the
// size, a second setting replaces the first, and an inquiry is answered with the size as a
// 4-byte number (FreeTDS's protocol log shows the value it decoded). It was refused with
// protocol message 6549 (no such option).
TEST(TdsFreeTds, ClientLibraryTextSizeOptionSetsAndAnswersTheSize) {
#if !defined(ROWAN_TDS_CTLIB_OPTIONS_PATH)
  GTEST_SKIP() << "FreeTDS's libraries (freetds-dev) are not installed";
#else
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "tds_options");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  scratch.configure("tds_options", port);
  std::string out;
  const int status =
      scratch.run("TDSVER=5.0 ROWAN_TDS_PASSWORD=rowan TDSDUMP=" + scratch.dir() + "/dump.txt",
                  std::string(ROWAN_TDS_CTLIB_OPTIONS_PATH) +
                      " tds_options admin \"select cast(repeat('x', 5000) as long varchar)\"",
                  "", &out);
  EXPECT_EQ(status, 0) << out;
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("set ", 0) == 0 || line.rfind("get:", 0) == 0 || line.rfind("value length", 0) == 0) {
      lines += line + "\n";
    }
  }
  EXPECT_EQ(lines,
            "set 100: ok\nget: ok\nvalue length: 100\n"
            "set 2000: ok\nget: ok\nvalue length: 2000\n")
      << out;
  EXPECT_EQ(out.find("message"), std::string::npos) << "no message\n" << out;
  std::ifstream dump_file(scratch.dir() + "/dump.txt");
  std::stringstream dump;
  dump << dump_file.rdbuf();
  EXPECT_NE(dump.str().find("received option 2 value 100"), std::string::npos) << "the inquiry's answer";
  EXPECT_NE(dump.str().find("received option 2 value 2000"), std::string::npos) << "the inquiry's answer";
  EXPECT_EQ(server.stop(), 0) << server.output();
#endif
}

// Queries answered by rowan-server over the native protocol (the project's client) and over
// TDS 5.0 (tsql): both clients see the same described columns and the same rows, the rows
// the new database's catalog holds; a query with no rows is described and ends at once.
TEST(TdsFreeTds, RowanServerAnswersQueryRowsOverBothProtocols) {
  if (kTsql == nullptr) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
  using namespace rowan_client;
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "rows_server");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  scratch.configure("rows_server", port);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> some_rows;  // rows the result must hold
    bool empty;
  };
  const std::vector<Case> cases = {
      {"unsigned integers and texts", "SELECT table_id, table_name FROM SYS.systab_tables",
       {"table_id", "table_name"}, {{"1", "systab_tables"}, {"2", "systab_columns"}, {"9", "systab_users"}}, false},
      {"a bigint column", "SELECT table_name, row_count FROM SYS.systab_tables",
       {"table_name", "row_count"}, {{"systab_indexes", "0"}}, false},
      {"no rows", "SELECT index_id, table_id FROM SYS.systab_indexes", {"index_id", "table_id"}, {}, true},
      {"int, bigint, NULL and a text under a filter",
       "SELECT CAST(table_id AS INT) AS i, CAST(row_count AS BIGINT) AS b, CAST(NULL AS INT) AS n, table_name "
       "FROM SYS.systab_tables WHERE table_id = 7",
       {"i", "b", "n", "table_name"}, {{"7", "1", "NULL", "systab_files"}}, false},
      {"a filter no row passes", "SELECT table_id FROM SYS.systab_tables WHERE table_id = 99", {"table_id"}, {}, true},
  };
  NativeClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port));
  ConnectReply reply;
  ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply));
  ASSERT_TRUE(client.login("UID=admin;PWD=rowan;DBN=rows_server").success) << server.output();
  for (const Case& c : cases) {
    TASK_TRACE(c.what);
    const Answer a = client.request(31, Bytes(c.text.begin(), c.text.end()));
    ASSERT_TRUE(a.well_formed && a.completed) << server.output();
    ASSERT_FALSE(a.error) << a.error->text;
    ClientResult native;
    ASSERT_TRUE(native_result(a, &native));
    EXPECT_EQ(native.names, c.names);
    std::string out;
    scratch.run("TDSVER=5.0", std::string(kTsql) + " -S rows_server -U admin -P rowan", c.text + "\ngo\nexit\n", &out);
    const ClientResult tds = tsql_result(out, c.names[0]);
    EXPECT_EQ(tds.names, c.names) << out;
    // Two protocols, two clients written apart: the same rows in the same order.
    EXPECT_EQ(tds.rows, native.rows) << out;
    EXPECT_EQ(native.rows.empty(), c.empty);
    for (const auto& row : c.some_rows) {
      EXPECT_NE(std::find(native.rows.begin(), native.rows.end(), row), native.rows.end()) << row[0] << " " << row[1];
    }
    if (!c.empty) {
      const size_t n = native.rows.size();
      EXPECT_NE(out.find("(" + std::to_string(n) + (n == 1 ? " row" : " rows") + " affected)"), std::string::npos) << out;
    }
  }
  client.disconnect();
  client.close();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Values of every kind a result carries reach the project's client in their native forms:
// integers, a bigint, decimals (precision, scale and digits), a date, a timestamp with its
// fraction, NULL and a text; the row is the one the filter selects, and a filter without
// rows answers the description and the end at once.
TEST(TdsFreeTds, RowanServerSendsEveryValueKindToTheNativeClient) {
  using namespace rowan_client;
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "kinds_server");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  NativeClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port));
  ConnectReply reply;
  ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply));
  ASSERT_TRUE(client.login("UID=admin;PWD=rowan;DBN=kinds_server").success) << server.output();
  const std::string select =
      "SELECT CAST(table_id AS INT) AS i, CAST(row_count AS BIGINT) AS b, CAST(12.50 AS DECIMAL(10,2)) AS d, "
      "CAST(-3.125 AS DECIMAL(12,3)) AS e, CAST(0 AS DECIMAL(5,1)) AS z, CAST('2024-02-29' AS DATE) AS dt, "
      "CAST('2024-02-29 13:14:15.5' AS TIMESTAMP) AS ts, CAST(NULL AS INT) AS n, table_name FROM SYS.systab_tables ";
  const std::vector<std::string> names = {"i", "b", "d", "e", "z", "dt", "ts", "n", "table_name"};
  struct Case {
    const char* what;
    std::string filter;
    std::vector<std::vector<std::string>> rows;
  };
  const Case cases[] = {
      {"one row", "WHERE table_id = 7",
       {{"7", "1", "12.50", "-3.125", "0.0", "2024-02-29", "2024-02-29 13:14:15.500000", "NULL", "systab_files"}}},
      {"no row", "WHERE table_id = 99", {}},
  };
  for (int round = 0; round < 2; ++round) {  // the connection serves the same texts again
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      const std::string text = select + c.filter;
      const Answer a = client.request(31, Bytes(text.begin(), text.end()));
      ASSERT_TRUE(a.well_formed && a.completed) << server.output();
      ASSERT_FALSE(a.error) << a.error->text;
      ClientResult r;
      ASSERT_TRUE(native_result(a, &r));
      EXPECT_EQ(r.names, names);
      EXPECT_EQ(r.rows, c.rows);
    }
  }
  client.disconnect();
  client.close();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Tables made over the wire: CREATE TABLE from the project's client and from tsql commits;
// both clients then see the new tables in the catalog and query them (described, no rows
// yet); making one again is refused with its error and the connection goes on; after the
// server stops and starts again on the same file the tables are still there.
TEST(TdsFreeTds, TablesMadeOverTheWireAreQueriedAndOutliveARestart) {
  if (kTsql == nullptr) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
  using namespace rowan_client;
  FreeTdsScratch scratch;
  const std::vector<std::string> item_columns = {"k", "label", "amount", "born", "seen"};
  for (int start = 0; start < 2; ++start) {
    TASK_TRACE(start == 0 ? "first start" : "after a restart");
    const uint16_t port = free_loopback_port();
    Server server(scratch.dir(), port, "ddl_server");
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    scratch.configure("ddl_server", port);
    NativeClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    ConnectReply reply;
    ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply));
    ASSERT_TRUE(client.login("UID=admin;PWD=rowan;DBN=ddl_server").success) << server.output();
    auto run = [&](const std::string& text) { return client.request(31, Bytes(text.begin(), text.end())); };
    const std::string tsql = std::string(kTsql) + " -S ddl_server -U admin -P rowan";
    std::string out;
    if (start == 0) {
      const Answer made = run("CREATE TABLE items (k INT PRIMARY KEY, label VARCHAR(20), amount BIGINT, born DATE, "
                              "seen TIMESTAMP)");
      ASSERT_TRUE(made.well_formed && made.completed);
      ASSERT_FALSE(made.error) << made.error->text << "\n" << server.output();
      scratch.run("TDSVER=5.0", tsql, "CREATE TABLE notes (id INT PRIMARY KEY, body VARCHAR(40))\ngo\nexit\n", &out);
      EXPECT_EQ(out.find("Msg "), out.find("Msg 596")) << out;  // only tsql's own @@spid probe fails
      // The same table again: refused, and the connection serves the next text.
      const Answer again = run("CREATE TABLE items (k INT)");
      ASSERT_TRUE(again.well_formed && again.completed);
      ASSERT_TRUE(again.error);
      EXPECT_EQ(again.error->sqlstate.substr(0, 2), "42") << again.error->text;
    }
    const std::string catalog = "SELECT table_name FROM SYS.systab_tables WHERE table_id > 62";
    ClientResult native;
    const Answer listed = run(catalog);
    ASSERT_FALSE(listed.error) << listed.error->text;
    ASSERT_TRUE(native_result(listed, &native));
    EXPECT_EQ(native.rows, (std::vector<std::vector<std::string>>{{"items"}, {"notes"}}));
    scratch.run("TDSVER=5.0", tsql, catalog + "\ngo\nexit\n", &out);
    EXPECT_EQ(tsql_result(out, "table_name").rows, native.rows) << out;
    // The new tables answer queries: described, without rows.
    ClientResult items;
    const Answer queried = run("SELECT k, label, amount, born, seen FROM items");
    ASSERT_FALSE(queried.error) << queried.error->text;
    ASSERT_TRUE(native_result(queried, &items));
    EXPECT_EQ(items.names, item_columns);
    EXPECT_TRUE(items.rows.empty());
    scratch.run("TDSVER=5.0", tsql, "SELECT id, body FROM notes\ngo\nexit\n", &out);
    const ClientResult notes = tsql_result(out, "id");
    EXPECT_EQ(notes.names, (std::vector<std::string>{"id", "body"})) << out;
    EXPECT_TRUE(notes.rows.empty()) << out;
    client.disconnect();
    client.close();
    EXPECT_EQ(server.stop(), 0) << server.output();
  }
}

// Client-Library reads the text pointer and timestamp each text value of a row carries
// (ct_data_info): a stored table's row carries its own locator, the one TEXTPTR gives for the
// row (also for an empty value), and WRITETEXT takes it; a temporary table's row carries 16
// zero bytes. The timestamp is 8 zero bytes. The rows carried 16 zero bytes before. (A NULL
// carries no pointer; Client-Library then keeps the previous row's, so it is not checked here.)
TEST(TdsFreeTds, TextValuesCarryTheTextPointerTextptrGives) {
#if !defined(ROWAN_TDS_CTLIB_TEXTPTR_PATH)
  GTEST_SKIP() << "FreeTDS's libraries (freetds-dev) are not installed";
#else
  FreeTdsScratch scratch;
  const uint16_t port = free_loopback_port();
  Server server(scratch.dir(), port, "tds_textptr");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  scratch.configure("tds_textptr", port);
  std::string out;
  const int status = scratch.run("TDSVER=5.0 ROWAN_TDS_PASSWORD=rowan",
                                 std::string(ROWAN_TDS_CTLIB_TEXTPTR_PATH) + " tds_textptr admin", "", &out);
  EXPECT_EQ(status, 0) << out;
  // label -> key -> the rest of the line
  std::map<std::string, std::map<int, std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string label;
    int k = 0;
    if (words >> label >> k) {
      std::string rest;
      std::getline(words, rest);
      lines[label][k] = rest.empty() ? rest : rest.substr(1);
    }
  }
  const std::string zero_stamp(16, '0');
  for (int k : {1, 2, 4}) {
    const std::string& row = lines["row"][k];
    const std::string& handed = lines["textptr"][k];
    EXPECT_EQ(handed.size(), 32u) << "row " << k << "\n" << out;
    EXPECT_NE(handed, std::string(32, '0')) << "row " << k << "\n" << out;
    EXPECT_EQ(row, "pointer " + handed + " timestamp " + zero_stamp) << "row " << k << "\n" << out;
  }
  EXPECT_EQ(lines["written"][1], "written through the row") << out;
  EXPECT_EQ(lines["written"][4], "fourth") << out;
  EXPECT_EQ(lines["temporary"][5], "pointer " + std::string(32, '0') + " timestamp " + zero_stamp) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("message"), std::string::npos) << out;
  EXPECT_NE(out.find("logged out"), std::string::npos) << out;
  EXPECT_EQ(server.stop(), 0) << server.output();
#endif
}

}  // namespace tds_freetds_test
