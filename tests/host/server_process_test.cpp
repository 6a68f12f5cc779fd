// The rowan-server executable, run as a user would: started on a temporary run directory
// with a TCP/IP link on 127.0.0.1 and an ephemeral port, it prints its ready line, accepts a
// connection and stops in order on SIGTERM or SIGINT with exit status 0; a second server of
// the same name is refused; the handshake pipe receives the start status; refused options
// and failed starts end with their start status and leave nothing running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/loopback_port.h"
#include "common/task_trace.h"
#include "client/native_client.h"
#include "common/scale_test_support.h"
#include "common/server_process.h"
#include "common/wait_test_support.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace server_process_test {

using Clock = std::chrono::steady_clock;

using rowan_test::free_loopback_port;

bool connect_to(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

using rowan_test::loopback_links;

// The server executable with this test's arguments (tests/common/server_process.h).
class ServerProcess : public rowan_test::ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& arguments, const std::string& run_dir, int keep_fd = -1,
                const std::string& notify_socket = "",
                const std::vector<std::pair<std::string, std::string>>& environment = {})
      : rowan_test::ServerProcess(ROWAN_SERVER_PATH, arguments, run_dir, {keep_fd, notify_socket, environment}) {}
};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rowan-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + run_dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // A small cache keeps the start quick.
  std::vector<std::string> serve(const std::string& name, uint16_t port) {
    return {"-n", name, "-ch", "32m", "-x", loopback_links(port)};
  }
  std::string run_dir_;
};

size_t position(const std::string& text, const std::string& what) {
  size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing \"" << what << "\" in:\n" << text;
  return at;
}

TEST_F(ServerProcessTest, ServesAndStopsInOrderOnEachStopSignal) {
  const struct {
    int signal;
    const char* shown;
  } cases[] = {{SIGTERM, "(Terminated)"}, {SIGINT, "(Interrupt)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const uint16_t port = free_loopback_port();
    ServerProcess server(serve("Alpha", port), run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    EXPECT_TRUE(connect_to(port));
    server.signal(c.signal);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    const std::string& out = server.output();
    const size_t started = position(out, "Server starting at");
    const size_t link = position(out, "The TCPIP link started");
    const size_t ready = position(out, "ready for requests");
    const size_t stopping = position(out, std::string("The server is stopping ") + c.shown);
    const size_t server_line = position(out, "Server \"Alpha\" (" + run_dir_ + ") stopped at");
    const size_t stopped = position(out, "The server has stopped");
    EXPECT_LT(started, link);
    EXPECT_LT(link, ready);
    EXPECT_LT(ready, stopping);
    EXPECT_LT(stopping, server_line);
    EXPECT_LT(server_line, stopped);
    // Nothing listens any more.
    EXPECT_FALSE(connect_to(port));
  }
}

TEST_F(ServerProcessTest, SecondServerOfTheSameNameIsRefused) {
  const uint16_t port = free_loopback_port();
  ServerProcess first(serve("shared", port), run_dir_);
  ASSERT_TRUE(first.wait_for_output("ready for requests")) << first.output();
  ServerProcess second(serve("SHARED", free_loopback_port()), run_dir_);
  EXPECT_EQ(second.wait_exit(), 255);
  EXPECT_NE(second.output().find("A server named \"SHARED\" is already running"), std::string::npos)
      << second.output();
  // Another name in the same run directory starts.
  const uint16_t other_port = free_loopback_port();
  ServerProcess other(serve("other", other_port), run_dir_);
  ASSERT_TRUE(other.wait_for_output("ready for requests")) << other.output();
  EXPECT_TRUE(connect_to(port));
  EXPECT_TRUE(connect_to(other_port));
  first.signal(SIGTERM);
  other.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(other.wait_exit(), 0);
  // Once the first has stopped, its name is free again.
  ServerProcess again(serve("shared", free_loopback_port()), run_dir_);
  ASSERT_TRUE(again.wait_for_output("ready for requests")) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

// Reads the 4-byte status from the handshake pipe (-1 when none came).
int64_t read_status(int fd) {
  uint8_t bytes[4];
  size_t got = 0;
  while (got < 4) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(rowan_test::wait_limit_ms())) <= 0) return -1;
    ssize_t n = read(fd, bytes + got, 4 - got);
    if (n <= 0) return -1;
    got += size_t(n);
  }
  return int64_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// A loopback port the test holds with a listening socket of its own.
struct BusyPort {
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST_F(ServerProcessTest, HandshakePipeReceivesTheStartStatusOnce) {
  const uint16_t port = free_loopback_port();
  BusyPort busy;
  const struct {
    const char* name;
    std::vector<std::string> extra;  // after the handshake option
    int64_t status;
    int exit_status;  // -1: a running server, stopped by the test
  } cases[] = {
      {"started", serve("hand", port), 0, -1},
      {"refused option", {"-n", "hand", "-p", "5"}, 255, 255},
      {"link cannot start", {"-n", "hand", "-ch", "32m", "-x", loopback_links(busy.port)}, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> arguments = {"-hn", "1," + std::to_string(getpid()) + ":" + std::to_string(fds[1])};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    ServerProcess server(arguments, run_dir_, fds[1]);
    close(fds[1]);
    EXPECT_EQ(read_status(fds[0]), c.status) << server.output();
    if (c.exit_status < 0) {
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_exit(), 0);
    } else {
      EXPECT_EQ(server.wait_exit(), c.exit_status);
      // While the launching process waits for the status, no usage text appears.
      EXPECT_EQ(server.output().find("Usage:"), std::string::npos) << server.output();
    }
    // Written once: the pipe is closed after the status.
    char more;
    EXPECT_EQ(read(fds[0], &more, 1), 0);
    close(fds[0]);
  }
}

TEST_F(ServerProcessTest, RefusedOrFailedStartsEndWithTheirStatus) {
  // A port the test itself holds: the link cannot start there.
  BusyPort busy;
  const uint16_t busy_port = busy.port;

  const uint16_t port = free_loopback_port();
  // An absent file is made (-cr) when it can be: in a directory that does not exist it cannot.
  const std::string missing = run_dir_ + "/no-such-directory/missing.db";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* shown;
  } cases[] = {
      {"no arguments", {}, 255, "Usage: rowan-server"},
      {"question mark", {"-?"}, 255, "Database options"},
      {"unknown option", {"-n", "x", "-kq"}, 255, "The option \"-kq\" is not valid"},
      // One-letter options take what follows as their value: -n twice.
      {"option read as its prefix", {"-n", "x", "-nonsense"}, 255, "The option \"-n onsense\" is not valid"},
      {"refused value", {"-n", "x", "-p", "299"}, 255, "The option \"-p 299\" is not valid"},
      {"refused links", {"-n", "x", "-x", "carrierpigeon"}, 255, "The option \"-x carrierpigeon\" is not valid"},
      {"version", {"-v"}, 255, "version 1.0"},
      {"no name", {"-q"}, 255, "No server name"},
      {"busy port", {"-n", "x", "-ch", "32m", "-x", loopback_links(busy_port)}, 6, "Rowan server error"},
      {"missing database", {"-n", "x", "-ch", "32m", "-x", loopback_links(port), missing, "-cr"}, 2, "missing.db"},
      {"two databases of one name", {"-n", "x", "-ch", "32m", run_dir_ + "/a.db", run_dir_ + "/b/a.db"}, 255,
       "Two databases are named \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.arguments, run_dir_);
    EXPECT_EQ(server.wait_exit(), c.status) << server.output();
    EXPECT_NE(server.output().find(c.shown), std::string::npos) << server.output();
    // Nothing was left listening.
    EXPECT_FALSE(connect_to(port));
  }
}

// The native channel is joined to the server process: a client over loopback negotiates and
// its logins are answered, well-formed, with the documented refusals (no database runs, so
// none can succeed); the server then stops in order on SIGTERM.
TEST_F(ServerProcessTest, NativeChannelAnswersLoginsOverLoopback) {
  using namespace rowan_client;
  const uint16_t port = free_loopback_port();
  ServerProcess server(serve("channel_server", port), run_dir_);
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  const struct {
    const char* what;
    std::string text;
    int32_t sql_code;
  } cases[] = {
      {"unknown database", "UID=dba;PWD=sql;DBN=elsewhere", -538},
      {"no database named", "UID=dba;PWD=sql;ENG=channel_server", -538},
      // The database is looked up before the server name is compared.
      {"wrong server name", "UID=dba;PWD=sql;ENG=elsewhere", -538},
  };
  for (const auto& c : cases) {
    NativeClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port)) << c.what;
    ConnectReply reply;
    ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply)) << c.what << "\n" << server.output();
    ASSERT_EQ(reply.refusal, 0) << c.what;
    const Answer a = client.login(c.text);
    EXPECT_TRUE(a.well_formed) << c.what;
    ASSERT_TRUE(a.error) << c.what << "\n" << server.output();
    EXPECT_EQ(a.error->sql_code, c.sql_code) << c.what << ": " << a.error->text;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

// The packet-compression threshold (-pt) reaches the negotiation: it is the threshold of a
// client that names none. (Whether -pc's grant shows is the session's: a loopback session
// gets no compression, asked for or not.)
TEST_F(ServerProcessTest, CompressionThresholdReachesTheNegotiation) {
  using namespace rowan_client;
  const struct {
    const char* what;
    std::vector<std::string> options;
    uint16_t threshold;
  } cases[] = {
      {"defaults", {}, 0},
      {"-pc -pt 700", {"-pc", "-pt", "700"}, 700},
  };
  for (const auto& c : cases) {
    const uint16_t port = free_loopback_port();
    std::vector<std::string> arguments = serve("packing", port);
    arguments.insert(arguments.begin(), c.options.begin(), c.options.end());
    ServerProcess server(arguments, run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << c.what << "\n" << server.output();
    NativeClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port)) << c.what;
    ConnectRequest request;
    request.options = 2;  // can compress
    ConnectReply reply;
    ASSERT_TRUE(client.negotiate(request, &reply)) << c.what << "\n" << server.output();
    EXPECT_EQ(reply.refusal, 0) << c.what;
    EXPECT_EQ(reply.compression_threshold, c.threshold) << c.what;
    client.close();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << c.what << "\n" << server.output();
  }
}

// One command starts the server on a database it makes when the file is absent; its logins
// are answered over loopback; after SIGTERM the same command opens the file again (and does
// not make it anew).
TEST_F(ServerProcessTest, MakesAnAbsentDatabaseServesLoginsAndOpensItAgain) {
  using namespace rowan_client;
  const std::string file = run_dir_ + "/fresh.db";
  struct stat st{};
  ASSERT_NE(stat(file.c_str(), &st), 0);
  ino_t first_inode = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start: made" : "second start: opened");
    const uint16_t port = free_loopback_port();
    std::vector<std::string> arguments = serve("fresh_server", port);
    arguments.push_back(file);
    arguments.push_back("-cr");
    ServerProcess server(arguments, run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    EXPECT_NE(server.output().find("Database fresh started"), std::string::npos) << server.output();
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (round == 0) {
      first_inode = st.st_ino;
    } else {
      EXPECT_EQ(st.st_ino, first_inode) << "the existing file was replaced";
      // The SIGTERM stop closed the database with its checkpoint: nothing to recover.
      EXPECT_EQ(server.output().find("recovering"), std::string::npos) << server.output();
    }
    NativeClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    ConnectReply reply;
    ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply)) << server.output();
    ASSERT_EQ(reply.refusal, 0);
    // No user of that name and password: the login is answered, and refused.
    const Answer a = client.login("UID=dba;PWD=sql;DBN=fresh");
    EXPECT_TRUE(a.well_formed);
    ASSERT_TRUE(a.error) << server.output();
    EXPECT_NE(a.error->sql_code, 0) << a.error->text;
    client.close();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
  }
}

// Without a given initial size the cache starts within the bytes of the database files it
// serves (at least 2 MB): a database of 12 MB gets a cache of 12 MB, not the 2 MB of an
// empty start.
TEST_F(ServerProcessTest, TheDefaultCacheIsSizedByTheDatabaseFiles) {
  const std::string file = run_dir_ + "/sized.db";
  struct Round {
    const char* name;
    off_t file_bytes;  // 0: as made
    const char* shown;
  };
  const Round rounds[] = {
      {"made: a small file, the smallest cache", 0, "Page cache size: 2048 KB"},
      {"12 MB of file", 12 << 20, "Page cache size: 12288 KB"},
  };
  for (const Round& r : rounds) {
    TASK_TRACE(r.name);
    if (r.file_bytes != 0) {
      ASSERT_EQ(truncate(file.c_str(), r.file_bytes), 0);
    }
    const uint16_t port = free_loopback_port();
    std::vector<std::string> arguments = serve("sized_server", port);
    arguments.push_back(file);
    arguments.push_back("-cr");
    ServerProcess server(arguments, run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    EXPECT_NE(server.output().find(r.shown), std::string::npos) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
  }
}

// A file is made only when its entry names -cr and nothing is at the path: an absent file
// without -cr, and a damaged file, a directory or a dangling symbolic link with it, fail the
// start with status 2 and are left as they were.
TEST_F(ServerProcessTest, MakesAFileOnlyWhenAskedAndNothingIsAtThePath) {
  const std::string damaged = run_dir_ + "/damaged.db";
  const std::string damaged_bytes(8192, 'x');
  {
    std::ofstream out(damaged, std::ios::binary);
    out << damaged_bytes;
  }
  const std::string directory = run_dir_ + "/directory.db";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string link = run_dir_ + "/dangling.db";
  const std::string link_target = run_dir_ + "/link-target.db";
  ASSERT_EQ(symlink(link_target.c_str(), link.c_str()), 0);
  const std::string plain = run_dir_ + "/not-asked.db";
  const struct {
    const char* what;
    std::string file;
    bool make;
  } cases[] = {
      {"absent, no -cr", plain, false},
      {"damaged file", damaged, true},
      {"a directory", directory, true},
      {"dangling symbolic link", link, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = serve("absent_server", free_loopback_port());
    arguments.push_back(c.file);
    if (c.make) arguments.push_back("-cr");
    ServerProcess server(arguments, run_dir_);
    EXPECT_EQ(server.wait_exit(), 2) << server.output();
  }
  struct stat st{};
  EXPECT_NE(lstat(plain.c_str(), &st), 0) << "a file was made without -cr";
  EXPECT_NE(lstat(link_target.c_str(), &st), 0) << "a file was made through a symbolic link";
  std::ifstream in(damaged, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, damaged_bytes) << "the damaged file was changed";
}

// The administrator of a database the server makes: its name and password come from the
// setting (the environment, a file only its owner may read, else admin / rowan). The right
// password logs in over loopback, a wrong one is refused; the password is in neither the
// server's output nor, in clear, the database file. A password file others may read is
// refused and no database is made.
TEST_F(ServerProcessTest, AdministratorOfANewDatabaseLogsInWithTheSettingsPassword) {
  using namespace rowan_client;
  const std::string secret = "Kv9-settings-admin-password";
  const std::string file_secret = "Fp4-from-the-password-file";
  const std::string password_file = run_dir_ + "/admin.pw";
  {
    FILE* f = std::fopen(password_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((file_secret + "\n").c_str(), f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"from the environment", {{"ROWAN_ADMIN_PASSWORD", secret}}, "admin", secret},
      {"from a file", {{"ROWAN_ADMIN_PASSWORD_FILE", password_file}, {"ROWAN_ADMIN_USER", "boss"}}, "boss", file_secret},
      {"the defaults", {}, "admin", "rowan"},
  };
  ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "made" + std::to_string(round++);
    const std::string file = run_dir_ + "/" + name + ".db";
    const uint16_t port = free_loopback_port();
    std::vector<std::string> arguments = serve(name + "_server", port);
    arguments.push_back(file);
    arguments.push_back("-cr");
    ServerProcess server(arguments, run_dir_, -1, "", c.environment);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    // A wrong password is refused; the right one logs in.
    for (const std::string& password : {c.password + "x", c.password}) {
      const bool right = password == c.password;
      NativeClient client;
      ASSERT_TRUE(client.connect("127.0.0.1", port));
      ConnectReply reply;
      ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply)) << server.output();
      ASSERT_EQ(reply.refusal, 0);
      const Answer a = client.login("UID=" + c.user + ";PWD=" + password + ";DBN=" + name);
      EXPECT_TRUE(a.well_formed);
      if (right) {
        EXPECT_FALSE(a.error) << "the right password was refused: " << (a.error ? a.error->text : "") << "\n"
                              << server.output();
        EXPECT_TRUE(a.success);
      } else {
        ASSERT_TRUE(a.error) << "a wrong password was admitted";
        EXPECT_NE(a.error->sql_code, 0);
      }
      client.close();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    // (The default password is a word of the server's own output and of the run directory's
    // name, so only the chosen passwords are looked for.)
    if (c.password == "rowan") continue;
    EXPECT_EQ(server.output().find(c.password), std::string::npos) << "the password reached the output";
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(content.empty());
    EXPECT_EQ(content.find(c.password), std::string::npos) << "the password is in the file in clear";
  }
  // A password file its group or others may read is refused: the start fails, nothing is made.
  ASSERT_EQ(chmod(password_file.c_str(), 0640), 0);
  const std::string refused_file = run_dir_ + "/refused.db";
  std::vector<std::string> arguments = serve("refused_server", free_loopback_port());
  arguments.push_back(refused_file);
  arguments.push_back("-cr");
  ServerProcess refused(arguments, run_dir_, -1, "", {{"ROWAN_ADMIN_PASSWORD_FILE", password_file}});
  EXPECT_NE(refused.wait_exit(), 0) << refused.output();
  EXPECT_EQ(refused.output().find("ready for requests"), std::string::npos) << refused.output();
  EXPECT_EQ(refused.output().find(file_secret), std::string::npos);
  struct stat st{};
  EXPECT_NE(stat(refused_file.c_str(), &st), 0) << "a database was made with a refused password file";
}

// Several databases named on the command line are started together (each on a worker task
// of its own) before the server reports itself ready: every one is served, each with its
// own rows, and a second start opens them all again with what was committed.
TEST_F(ServerProcessTest, SeveralDatabasesNamedAtStartUpAreAllServed) {
  using namespace rowan_client;
  const std::string secret = "Several-db-pw-3";
  const std::vector<std::string> names = {"north", "south", "east", "west"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "made" : "opened again");
    const uint16_t port = free_loopback_port();
    std::vector<std::string> arguments = serve("several_server", port);
    for (const std::string& n : names) {
      arguments.push_back(run_dir_ + "/" + n + ".db");
      arguments.push_back("-cr");
    }
    ServerProcess server(arguments, run_dir_, -1, "", {{"ROWAN_ADMIN_PASSWORD", secret}});
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    for (const std::string& n : names) {
      EXPECT_NE(server.output().find("Database " + n + " started"), std::string::npos) << server.output();
      NativeClient client;
      ASSERT_TRUE(client.open_session(port, "UID=admin;PWD=" + secret + ";DBN=" + n)) << n << "\n" << server.output();
      if (round == 0) {
        Answer a = client.execute("CREATE TABLE place (name VARCHAR(20) PRIMARY KEY)");
        ASSERT_FALSE(a.error) << n << ": " << a.error->text;
        a = client.execute("INSERT INTO place VALUES ('" + n + "')");
        ASSERT_FALSE(a.error) << n << ": " << a.error->text;
        a = client.execute("COMMIT");
        ASSERT_FALSE(a.error) << n << ": " << a.error->text;
      }
      const Answer count = client.execute("SELECT COUNT(*) FROM place WHERE name = '" + n + "'");
      ASSERT_FALSE(count.error) << n << ": " << count.error->text;
      client.close();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
  }
}

// Statement texts over 250 bytes come in the client's long form; those of some kilobytes
// and 64 KB used to stop the server (an internal check, every later login -709). Then one
// connection runs a long stream of committed statements (an update, an insert and a query
// each committed) and a new connection is still served. (The log flush that once made the
// victim search sync for ever is shown exactly by the log writer's own test.)
TEST_F(ServerProcessTest, LongTextsAndAStreamOfCommittedStatementsAreServed) {
  using namespace rowan_client;
  const uint16_t port = free_loopback_port();
  std::vector<std::string> arguments = serve("stream_server", port);
  arguments.push_back(run_dir_ + "/stream.db");
  arguments.push_back("-cr");
  const std::string secret = "Stream-pw-31";
  ServerProcess server(arguments, run_dir_, -1, "", {{"ROWAN_ADMIN_PASSWORD", secret}});
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  auto log_in = [&](NativeClient& client) {
    if (!client.connect("127.0.0.1", port)) return false;
    ConnectReply reply;
    if (!client.negotiate(ConnectRequest{}, &reply)) return false;
    return client.login("UID=admin;PWD=" + secret + ";DBN=stream").success;
  };
  NativeClient client;
  ASSERT_TRUE(log_in(client)) << server.output();
  auto run = [&](const std::string& what, const std::string& text) {
    const Answer a = client.execute(text);
    EXPECT_TRUE(a.completed) << what << "\n" << server.output();
    EXPECT_TRUE(a.success) << what << ": " << (a.error ? a.error->text : "no completion") << "\n" << server.output();
    return a.success;
  };
  ASSERT_TRUE(run("create acct", "CREATE TABLE acct (k INT PRIMARY KEY, n INT, pad VARCHAR(900))"));
  ASSERT_TRUE(run("create hist", "CREATE TABLE hist (h INT PRIMARY KEY, k INT, pad VARCHAR(100))"));
  ASSERT_TRUE(client.commit().success);

  // Ten inserts of long texts (a literal of up to 900 bytes, a comment), then 64 KB texts.
  for (int k = 0; k < 10; ++k) {
    const std::string text = "INSERT INTO acct VALUES (" + std::to_string(k) + ", 0, '" +
                             std::string(90 * (k + 1), char('a' + k)) + "') /*" + std::string(200, '-') + "*/";
    ASSERT_GT(text.size(), 250u);
    ASSERT_TRUE(run("long insert " + std::to_string(k), text));
  }
  ASSERT_TRUE(client.commit().success);
  const struct {
    const char* what;
    std::string text;
  } long_texts[] = {
      {"64 KB of comment", "SELECT k, n FROM acct WHERE k = 9 /*" + std::string(65536, '*') + "*/"},
      {"64 KB of blanks", std::string(65536, ' ') + "UPDATE acct SET n = n + 1 WHERE k = 3"},
      {"one text of just under 4 KB", "SELECT pad FROM acct WHERE k = 1 --" + std::string(4030, 'x')},
  };
  for (const auto& c : long_texts) ASSERT_TRUE(run(c.what, c.text));
  ASSERT_TRUE(client.commit().success);

  // A prepared query run by request 24 or 26 answers its rows and its completion only: the
  // item closing its (empty) parameter list used to be read as a request of its own and
  // answered by a second, failing answer (-583) after the rows.
  {
    const Answer p = client.prepare("SELECT k, n FROM acct WHERE k < 3");
    ASSERT_TRUE(p.success && p.statement_handle) << server.output();
    Bytes stream = NativeClient::le32(*p.statement_handle);
    stream.push_back(0);
    stream.push_back(0);
    for (int round = 0; round < 2; ++round) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "request 26" : "request 24");
        const Answer a = streamed ? client.request(26, stream) : client.execute_prepared(*p.statement_handle);
        EXPECT_TRUE(a.well_formed && a.completed && a.success);
        EXPECT_FALSE(a.error) << a.error->sql_code << " " << a.error->text;
      }
    }
    EXPECT_TRUE(client.drop_statement(*p.statement_handle).success);
  }

  const uint64_t rounds = rowan_test::scaled(5000, 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * rowan_test::wait_limit_ms());
  const std::string filler(80, 'h');
  for (uint64_t i = 0; i < rounds; ++i) {
    const std::string k = std::to_string(i % 10);
    const std::string steps[] = {
        "UPDATE acct SET n = n + 1 WHERE k = " + k,
        "INSERT INTO hist VALUES (" + std::to_string(i) + ", " + k + ", '" + filler + "')",
        "SELECT n FROM acct WHERE k = " + k,
    };
    for (const std::string& step : steps) {
      ASSERT_TRUE(run("round " + std::to_string(i), step));
      ASSERT_TRUE(client.commit().success) << "commit of round " << i << "\n" << server.output();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the committed statements after round " << i << " of " << rounds;
  }
  // A new connection still logs in and is served.
  NativeClient second;
  ASSERT_TRUE(log_in(second)) << server.output();
  EXPECT_TRUE(second.execute("SELECT n FROM acct WHERE k = 0").success);
  second.close();
  client.close();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

TEST_F(ServerProcessTest, DatabaseKeyNeverReachesTheOutput) {
  const std::string secret = "correct-horse-battery";
  ServerProcess server({"-n", "k", "-ch", "32m", "-x", loopback_links(free_loopback_port()), run_dir_ + "/k.db", "-ek", secret}, run_dir_);
  EXPECT_EQ(server.wait_exit(), 2);
  EXPECT_EQ(server.output().find(secret), std::string::npos) << server.output();
  ServerProcess refused({"-n", "k", run_dir_ + "/k.db", "-ek", ""}, run_dir_);
  EXPECT_EQ(refused.wait_exit(), 255);
}

TEST_F(ServerProcessTest, ReadinessAndStoppingAreNotified) {
  const std::string path = run_dir_ + "/notify";
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto receive = [&]() -> std::string {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, int(rowan_test::wait_limit_ms())) <= 0) return "";
    char buffer[256];
    ssize_t n = recv(listener, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  };
  ServerProcess server(serve("notified", free_loopback_port()), run_dir_, -1, path);
  EXPECT_EQ(receive(), "READY=1");
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(server.wait_exit(), 0);
  close(listener);
}

}  // namespace server_process_test
