// Statements a user sends to a running rowan-server over the native protocol (the
// project's client library): SET [TEMPORARY] OPTION for the connection, for PUBLIC and
// stored across a restart, with its refusals; VALIDATE TABLE and VALIDATE INDEX, on sound
// tables, on names that do not exist and on a table whose row page was damaged on disk
// (the check's finding is the statement's error and the server goes on); CREATE TABLE of a
// table that exists. Each of these used to answer an internal error ("not available", 709)
// or another statement's message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

namespace server_statements_test {

using rowan_client::Answer;
using rowan_client::NativeClient;

constexpr const char* kPassword = "Statements-pw-7";

// One database served from a temporary folder; started again on the same file on demand.
class Served {
 public:
  Served() {
    char pattern[] = "/tmp/rowan-statements-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Served() {
    process_.reset();
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // `cache`: the cache's size, fixed (no growth) when given.
  bool start(const std::string& cache = "") {
    port_ = rowan_test::free_loopback_port();
    std::vector<std::string> arguments = rowan_test::server_arguments("stmts" + std::to_string(getpid()), port_, file(),
                                                                      cache.empty() ? "32m" : cache);
    if (!cache.empty()) arguments.insert(arguments.begin() + 2, {"-c", cache});
    process_ = std::make_unique<rowan_test::ServerProcess>(
        ROWAN_SERVER_PATH, arguments, dir_,
        rowan_test::ServerEnvironment{-1, "", {{"ROWAN_ADMIN_PASSWORD", kPassword}}});
    return process_->wait_for_output("ready for requests");
  }
  int stop(int signal_number = SIGTERM) { return process_ != nullptr ? process_->stop(signal_number) : -1; }
  bool wait_for_output(const std::string& text) { return process_ != nullptr && process_->wait_for_output(text); }
  bool alive() { return process_ != nullptr && process_->alive(); }
  std::string log() const { return process_ != nullptr ? process_->output() : std::string(); }
  std::string file() const { return dir_ + "/stmts.db"; }
  bool log_in(NativeClient& client) {
    rowan_client::ConnectReply reply;
    if (!client.connect("127.0.0.1", port_) || !client.negotiate(rowan_client::ConnectRequest{}, &reply) ||
        reply.refusal != 0)
      return false;
    const Answer a = client.login(std::string("UID=admin;PWD=") + kPassword + ";DBN=stmts", "statements-test");
    return a.well_formed && !a.error && a.success;
  }

 private:
  std::unique_ptr<rowan_test::ServerProcess> process_;
  uint16_t port_ = 0;
  std::string dir_;
};

// The answer's SQL code: 0 for success (a warning counts as success), else the error's.
int code_of(const Answer& a) {
  if (!a.well_formed || !a.completed) return 1;  // no whole answer
  if (!a.error || a.error->sql_code > 0) return 0;
  return a.error->sql_code;
}
std::string text_of(const Answer& a) { return a.error ? a.error->text : std::string(); }

// A conversion that fails while option conversion_errors is on and gives NULL when it is off.
constexpr const char* kBadConversion = "INSERT INTO conv VALUES (CAST('abc' AS INT))";

TEST(ServerStatements, SetOptionForTheConnectionForPublicAndAcrossARestart) {
  Served server;
  ASSERT_TRUE(server.start()) << server.log();
  NativeClient first, second;
  ASSERT_TRUE(server.log_in(first)) << server.log();
  ASSERT_TRUE(server.log_in(second)) << server.log();
  ASSERT_EQ(code_of(first.execute("CREATE TABLE conv (v INT)")), 0);
  ASSERT_EQ(code_of(first.commit()), 0);

  // The statement's forms and refusals: SQL code 0 for success.
  const struct {
    const char* sql;
    int code;
    const char* text;  // a part of the error's text
  } cases[] = {
      {"SET TEMPORARY OPTION lock_wait_timeout = 5", 0, ""},
      {"SET OPTION lock_wait_timeout = 6", 0, ""},
      {"SET OPTION PUBLIC.lock_wait_timeout = 7", 0, ""},
      {"SET OPTION PUBLIC.lock_wait_timeout = 3 + 4", 0, ""},
      {"SET TEMPORARY OPTION date_order = 'DMY'", 0, ""},
      {"SET TEMPORARY OPTION date_order = YMD", 0, ""},
      {"SET OPTION admin.date_order = 'MDY'", 0, ""},
      {"SET OPTION admin.date_order =", 0, ""},  // the user's row removed again
      {"SET TEMPORARY OPTION blocking = ON", 0, ""},
      {"SET OPTION no_such_option = 1", -640, "no_such_option"},
      {"SET TEMPORARY OPTION no_such_option = 1", -640, "no_such_option"},
      {"SET TEMPORARY OPTION blocking = 'maybe'", -641, "blocking"},
      {"SET OPTION PUBLIC.conversion_errors = 12", -641, "conversion_errors"},
      {"SET OPTION nobody.blocking = 'On'", -593, "nobody"},
  };
  for (const auto& c : cases) {
    const Answer a = first.execute(c.sql);
    EXPECT_EQ(code_of(a), c.code) << c.sql << ": " << text_of(a) << "\n" << server.log();
    EXPECT_NE(text_of(a).find(c.text), std::string::npos) << c.sql << ": " << text_of(a);
    EXPECT_EQ(text_of(a).find("not available"), std::string::npos) << c.sql;
  }

  // A temporary setting is the connection's own.
  ASSERT_EQ(code_of(first.execute("SET TEMPORARY OPTION conversion_errors = 'Off'")), 0) << server.log();
  EXPECT_EQ(code_of(first.execute(kBadConversion)), 0);
  EXPECT_EQ(code_of(second.execute(kBadConversion)), -610);
  ASSERT_EQ(code_of(first.execute("SET TEMPORARY OPTION conversion_errors = 'On'")), 0);
  EXPECT_EQ(code_of(first.execute(kBadConversion)), -610);

  // The user's own permanent setting is loaded at the user's next login, and its removal too,
  // while another connection of the user keeps the user's record (and its shared option set)
  // listed: the removal used to leave the next login with the old value.
  ASSERT_EQ(code_of(first.execute("SET OPTION conversion_errors = 'Off'")), 0) << server.log();
  {
    NativeClient same_user;
    ASSERT_TRUE(server.log_in(same_user));
    EXPECT_EQ(code_of(same_user.execute(kBadConversion)), 0) << server.log();
    EXPECT_EQ(code_of(same_user.commit()), 0);
  }
  ASSERT_EQ(code_of(first.execute("SET OPTION conversion_errors =")), 0) << server.log();
  {
    NativeClient after_removal;
    ASSERT_TRUE(server.log_in(after_removal));
    EXPECT_EQ(code_of(after_removal.execute(kBadConversion)), -610) << server.log();
  }
  // PUBLIC's stored setting reaches a new connection and outlives a restart.
  ASSERT_EQ(code_of(first.execute("SET OPTION PUBLIC.conversion_errors = 'Off'")), 0) << server.log();
  {
    NativeClient third;
    ASSERT_TRUE(server.log_in(third));
    EXPECT_EQ(code_of(third.execute(kBadConversion)), 0);
    EXPECT_EQ(code_of(third.commit()), 0);
  }
  first.close();
  second.close();
  ASSERT_EQ(server.stop(), 0) << server.log();
  ASSERT_TRUE(server.start()) << server.log();
  NativeClient again;
  ASSERT_TRUE(server.log_in(again)) << server.log();
  EXPECT_EQ(code_of(again.execute(kBadConversion)), 0) << server.log();
  ASSERT_EQ(code_of(again.execute("SET OPTION PUBLIC.conversion_errors = 'On'")), 0);
  NativeClient fresh;
  ASSERT_TRUE(server.log_in(fresh));
  EXPECT_EQ(code_of(fresh.execute(kBadConversion)), -610);
  fresh.close();
  again.close();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The transaction log of the served database read back by the independent reader
// (tests/txn/log_reader.py): its lines, or the reader's complaint.
std::string read_log_records(const std::string& log_path, int* status) {
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  const std::string cmd = "python3 '" + here + "/../txn/log_reader.py' '" + log_path + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

// The audit entries of one subtype (AUDIT records, kind 41) in the reader's lines.
std::vector<std::string> audit_lines(const std::string& records, int subtype) {
  std::vector<std::string> found;
  const std::string mark = "AUDIT";
  const std::string sub = "subtype=" + std::to_string(subtype) + " ";
  size_t at = 0;
  while (at < records.size()) {
    size_t end = records.find('\n', at);
    if (end == std::string::npos) end = records.size();
    const std::string line = records.substr(at, end - at);
    if (line.find(mark) != std::string::npos && (line + " ").find(sub) != std::string::npos) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// Auditing set for PUBLIC writes its change and a connect record for every login, and stays
// on when the database starts again: the open turns it on from the stored option.
TEST(ServerStatements, AuditingRecordsLoginsAndOutlivesARestart) {
  Served server;
  ASSERT_TRUE(server.start()) << server.log();
  {
    NativeClient first;
    ASSERT_TRUE(server.log_in(first)) << server.log();
    ASSERT_EQ(code_of(first.execute("SET OPTION PUBLIC.auditing = 'On'")), 0) << server.log();
    ASSERT_EQ(code_of(first.commit()), 0);
    NativeClient second;
    ASSERT_TRUE(server.log_in(second)) << server.log();
    EXPECT_EQ(code_of(second.execute("CREATE TABLE audited (v INT)")), 0);
    EXPECT_EQ(code_of(second.commit()), 0);
  }
  ASSERT_EQ(server.stop(), 0) << server.log();
  const std::string log_path = server.file().substr(0, server.file().rfind('.')) + ".log";
  int status = 0;
  std::string records = read_log_records(log_path, &status);
  ASSERT_EQ(status, 0) << records;
  // The change of state (subtype 1, byte 1) and the second login (subtype 7, success, the
  // user's name first of its three texts).
  bool turned_on = false;
  for (const std::string& line : audit_lines(records, 1)) turned_on |= line.find("byte=1") != std::string::npos;
  EXPECT_TRUE(turned_on) << records;
  const std::vector<std::string> before = audit_lines(records, 7);
  ASSERT_EQ(before.size(), 1u) << records;
  EXPECT_NE(before[0].find("byte=1 texts=admin|"), std::string::npos) << before[0];

  // Started again: a login is still audited, without any SET OPTION since.
  ASSERT_TRUE(server.start()) << server.log();
  {
    NativeClient third;
    ASSERT_TRUE(server.log_in(third)) << server.log();
    EXPECT_EQ(code_of(third.execute("INSERT INTO audited VALUES (1)")), 0);
    EXPECT_EQ(code_of(third.commit()), 0);
  }
  ASSERT_EQ(server.stop(), 0) << server.log();
  records = read_log_records(log_path, &status);
  ASSERT_EQ(status, 0) << records;
  const std::vector<std::string> after = audit_lines(records, 7);
  ASSERT_EQ(after.size(), 2u) << records;
  EXPECT_NE(after[1].find("byte=1 texts=admin|"), std::string::npos) << after[1];

  // Killed after committed work, started again: the recovery writes no audit record; the
  // log gains only the next login's.
  ASSERT_TRUE(server.start()) << server.log();
  {
    NativeClient fourth;
    ASSERT_TRUE(server.log_in(fourth)) << server.log();
    EXPECT_EQ(code_of(fourth.execute("INSERT INTO audited VALUES (2)")), 0);
    EXPECT_EQ(code_of(fourth.commit()), 0);
    server.stop(SIGKILL);
  }
  records = read_log_records(log_path, &status);
  ASSERT_EQ(status, 0) << records;
  const size_t at_kill = audit_lines(records, 7).size() + audit_lines(records, 1).size();
  std::vector<std::string> every_before;
  for (int subtype = 0; subtype < 64; ++subtype)
    for (const std::string& line : audit_lines(records, subtype)) every_before.push_back(line);
  ASSERT_TRUE(server.start()) << server.log();
  {
    NativeClient fifth;
    ASSERT_TRUE(server.log_in(fifth)) << server.log();
  }
  ASSERT_EQ(server.stop(), 0) << server.log();
  records = read_log_records(log_path, &status);
  ASSERT_EQ(status, 0) << records;
  std::vector<std::string> every_after;
  for (int subtype = 0; subtype < 64; ++subtype)
    for (const std::string& line : audit_lines(records, subtype)) every_after.push_back(line);
  EXPECT_EQ(every_after.size(), every_before.size() + 1) << records;
  EXPECT_EQ(audit_lines(records, 7).size() + audit_lines(records, 1).size(), at_kill + 1) << records;
  EXPECT_EQ(audit_lines(records, 7).size(), 4u) << records;
}

TEST(ServerStatements, CreatingATableThatExistsNamesTheTable) {
  Served server;
  ASSERT_TRUE(server.start()) << server.log();
  NativeClient client;
  ASSERT_TRUE(server.log_in(client)) << server.log();
  ASSERT_EQ(code_of(client.execute("CREATE TABLE twice (a INT PRIMARY KEY)")), 0);
  const Answer a = client.execute("CREATE TABLE twice (b INT)");
  EXPECT_EQ(code_of(a), -566);
  EXPECT_EQ(text_of(a), "Item 'twice' already exists");
  client.close();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The page of the database file that holds `marker` (a row's text), or -1.
long page_holding(const std::string& file, const std::string& marker, long page_size) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find(marker);
  return at == std::string::npos ? -1 : long(at / size_t(page_size));
}

TEST(ServerStatements, ValidateChecksTablesAndIndexesAndReportsADamagedPage) {
  Served server;
  ASSERT_TRUE(server.start()) << server.log();
  NativeClient client;
  ASSERT_TRUE(server.log_in(client)) << server.log();
  const char* setup[] = {
      "CREATE TABLE sound (k INT PRIMARY KEY, n INT, t VARCHAR(2000))",
      "CREATE INDEX sound_n ON sound (n)",
      "CREATE TABLE hurt (k INT PRIMARY KEY, t VARCHAR(200))",
  };
  for (const char* s : setup) ASSERT_EQ(code_of(client.execute(s)), 0) << s << "\n" << server.log();
  for (int k = 0; k < 200; ++k) {
    const std::string row = "INSERT INTO sound VALUES (" + std::to_string(k) + ", " + std::to_string(k % 7) + ", '" +
                            std::string(size_t(k * 5), 'v') + "')";
    ASSERT_EQ(code_of(client.execute(row)), 0) << row;
  }
  // Rows enough for several pages, the marked one last (not on the table's first page, which
  // the open reads).
  for (int k = 0; k < 80; ++k) {
    const std::string row = "INSERT INTO hurt VALUES (" + std::to_string(k) + ", '" + std::string(150, 'h') + "')";
    ASSERT_EQ(code_of(client.execute(row)), 0) << row;
  }
  ASSERT_EQ(code_of(client.execute("INSERT INTO hurt VALUES (80, 'HURT-ROW-MARKER-0123456789')")), 0);
  ASSERT_EQ(code_of(client.commit()), 0);

  const struct {
    const char* sql;
    int code;
    const char* text;
  } cases[] = {
      {"VALIDATE TABLE sound", 0, ""},
      {"VALIDATE TABLE admin.sound", 0, ""},
      {"VALIDATE INDEX sound.sound_n", 0, ""},
      {"VALIDATE TABLE hurt", 0, ""},
      {"VALIDATE INDEX sound.no_such_index", -624, "Index 'no_such_index' not found"},
      {"VALIDATE TABLE no_such_table", -594, "no_such_table"},
  };
  for (const auto& c : cases) {
    const Answer a = client.execute(c.sql);
    EXPECT_EQ(code_of(a), c.code) << c.sql << ": " << text_of(a) << "\n" << server.log();
    EXPECT_NE(text_of(a).find(c.text), std::string::npos) << c.sql << ": " << text_of(a);
  }
  client.close();
  ASSERT_EQ(server.stop(), 0) << server.log();

  // Damage the row page of `hurt` on disk (the bytes after its page header), then check.
  const long page = page_holding(server.file(), "HURT-ROW-MARKER", 4096);
  ASSERT_GE(page, 1) << "the row's page";
  ASSERT_EQ(chmod(server.file().c_str(), 0600), 0);
  {
    std::fstream f(server.file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(page * 4096 + 20);
    const std::string junk(40, char(0xEE));
    f.write(junk.data(), std::streamsize(junk.size()));
    ASSERT_TRUE(f.good());
  }
  ASSERT_TRUE(server.start()) << server.log();
  NativeClient after;
  ASSERT_TRUE(server.log_in(after)) << server.log();
  const Answer damaged = after.execute("VALIDATE TABLE hurt");
  EXPECT_EQ(code_of(damaged), -708) << text_of(damaged) << "\n" << server.log();
  EXPECT_NE(text_of(damaged).find("hurt"), std::string::npos) << text_of(damaged);
  // The server goes on: the sound table still checks clean and is served.
  EXPECT_EQ(code_of(after.execute("VALIDATE TABLE sound")), 0) << server.log();
  EXPECT_EQ(code_of(after.execute("SELECT n FROM sound WHERE k = 3")), 0);
  after.close();
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// A server whose small fixed cache runs out under concurrent sorts and joins stops with a
// fatal error (-533); SIGTERM then still stops it in bounded time (it used to wait for ever
// for the exclusive section of a database whose holder the fatal error had unwound), the
// database is left for recovery, and the next start recovers it and serves it.
TEST(ServerStatements, StopSignalEndsAServerAfterAFatalError) {
  Served server;
  ASSERT_TRUE(server.start("300k")) << server.log();
  {
    NativeClient client;
    ASSERT_TRUE(server.log_in(client)) << server.log();
    ASSERT_EQ(code_of(client.execute("CREATE TABLE big (a INT PRIMARY KEY, b INT, c VARCHAR(2000))")), 0);
    for (int i = 0; i < 3000; ++i) {
      const std::string row = "INSERT INTO big VALUES (" + std::to_string(i) + ", " + std::to_string(i % 97) + ", '" +
                              std::string(size_t(i % 1500), 'z') + "')";
      ASSERT_EQ(code_of(client.execute(row)), 0) << row << "\n" << server.log();
    }
    ASSERT_EQ(code_of(client.commit()), 0);
    client.close();
  }
  // Rounds of twelve connections sorting and joining at once until the cache gives out. A
  // fatal error outside any task's recovery frame ends the process by itself: the server is
  // then started again and loaded again, since the stop signal is what is tried here. Such
  // an end can also come just as the signal is sent; the log then holds neither stop message,
  // and the round is tried again.
  bool stopped = false;
  int status = -1;
  for (int attempt = 0; attempt < 6 && !stopped; ++attempt) {
    if (!server.alive()) {
      ASSERT_TRUE(server.start("300k")) << server.log();
    }
    bool failed = false;
    for (int round = 0; round < 10 && !failed; ++round) {
      std::vector<std::thread> load;
      for (int t = 0; t < 12; ++t) {
        load.emplace_back([&server] {
          NativeClient c;
          if (!server.log_in(c)) return;
          (void)c.execute("SELECT b, COUNT(*), MAX(c) FROM big GROUP BY b ORDER BY 3");
          (void)c.execute("SELECT * FROM big x, big y WHERE x.b = y.a ORDER BY x.c");
          c.close();
        });
      }
      for (std::thread& t : load) t.join();
      failed = server.log().find("Fatal server error") != std::string::npos;
    }
    if (!failed) continue;
    // A process that ends by itself does so at once; one still up after a moment stays up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!server.alive()) continue;
    // The stop ends the process within the wait limit (stop() answers -1 otherwise), with
    // the status of a failed server.
    status = server.stop(SIGTERM);
    const std::string log = server.log();
    stopped = status != 1 || log.find("was not closed after the server's fatal error") != std::string::npos ||
              log.find("The server has stopped") != std::string::npos;
  }
  ASSERT_TRUE(stopped) << "the small cache never ran out with the server staying up\n" << server.log();
  EXPECT_EQ(status, 1) << server.log();
  EXPECT_NE(server.log().find("was not closed after the server's fatal error"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("The server has stopped"), std::string::npos) << server.log();

  // The next start recovers the database; its table checks clean.
  ASSERT_TRUE(server.start()) << server.log();
  NativeClient again;
  ASSERT_TRUE(server.log_in(again)) << server.log();
  EXPECT_EQ(code_of(again.execute("VALIDATE TABLE big")), 0) << server.log();
  again.close();
  EXPECT_EQ(server.stop(SIGINT), 0) << server.log();
}

// The number of records of a kind (its reader name, "UPDATE") in the reader's lines.
int records_named(const std::string& records, const std::string& name) {
  int n = 0;
  size_t at = 0;
  const std::string mark = " " + name + " ";
  while (at < records.size()) {
    size_t end = records.find('\n', at);
    if (end == std::string::npos) end = records.size();
    if ((records.substr(at, end - at) + " ").find(mark) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

// An UPDATE that assigns columns their current values changes no row, so it writes no
// record to the transaction log; one that changes rows writes an update record per row.
// Read back by the independent reader after each committed step.
TEST(ServerStatements, AssigningAColumnItsValueWritesNoLogRecord) {
  Served server;
  ASSERT_TRUE(server.start()) << server.log();
  const std::string log_path = server.file().substr(0, server.file().rfind('.')) + ".log";
  NativeClient c;
  ASSERT_TRUE(server.log_in(c)) << server.log();
  for (const char* sql : {"CREATE TABLE same (k INT PRIMARY KEY, a INT NULL, note VARCHAR(20) NULL)",
                          "CREATE INDEX same_a ON same (a)",
                          "INSERT INTO same VALUES (1, 10, 'x'), (2, NULL, 'y'), (3, 30, NULL)"}) {
    ASSERT_EQ(code_of(c.execute(sql)), 0) << sql << "\n" << server.log();
  }
  ASSERT_EQ(code_of(c.commit()), 0);
  int status = 0;
  std::string records = read_log_records(log_path, &status);
  ASSERT_EQ(status, 0) << records;
  int updates = records_named(records, "UPDATE");
  struct Case {
    const char* sql;
    int update_records;
  };
  const Case cases[] = {
      {"UPDATE same SET a = a", 0},
      {"UPDATE same SET note = note, a = a WHERE k > 1", 0},
      {"UPDATE same SET a = 10 WHERE k = 1", 0},
      {"UPDATE same SET a = '30' WHERE k = 3", 0},
      {"UPDATE same SET a = a + 1 WHERE k = 1", 1},
      {"UPDATE same SET note = 'z'", 3},
      {"UPDATE same SET note = 'z' WHERE k < 3", 0},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(code_of(c.execute(k.sql)), 0) << k.sql << "\n" << server.log();
    ASSERT_EQ(code_of(c.commit()), 0);
    records = read_log_records(log_path, &status);
    ASSERT_EQ(status, 0) << records;
    updates += k.update_records;
    EXPECT_EQ(records_named(records, "UPDATE"), updates) << k.sql << "\n" << records;
  }
  c.close();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace server_statements_test
