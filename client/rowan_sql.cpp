// rowan-sql: the project's command-line client of the native protocol (over the client
// library of client/, written from doc/native-protocol.md).
//
//   rowan-sql [-h host] [-p port] [-u user] [-d database] [-s server] [SQL ...]
//
// Runs each SQL argument, or else the statements read from standard input (a statement
// ends with a line that ends in ';' or with a line "go"), one request each. The password
// is never taken from the command line (other local users can read it in /proc): it comes
// from ROWAN_PASSWORD, else from the file ROWAN_PASSWORD_FILE names, else from a prompt on
// the terminal without echo. Each statement prints "ok", or "error <SQL code> <SQLSTATE>
// <text>", and the messages the server sent with it; a query prints its column names and
// rows (tab-separated) and their count first, an INSERT, UPDATE or DELETE the rows it
// changed ("(N rows affected)"). When every statement succeeded the tool commits before it
// disconnects, so a change made by one run is there for the next; after a failure it
// disconnects without committing, and the server rolls the open work back. Exit status: 0,
// 1 when a statement (or the closing commit) failed, 2 when the connection or the login
// failed.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "client/native_client.h"

namespace {

using namespace rowan_client;

void wipe(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

// The password of the settings, or asked on the controlling terminal without echo.
bool read_password(std::string* out) {
  if (const char* given = std::getenv("ROWAN_PASSWORD")) {
    *out = given;
    return true;
  }
  if (const char* file = std::getenv("ROWAN_PASSWORD_FILE")) {
    std::ifstream in(file);
    if (!in || !std::getline(in, *out)) return false;
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
  }
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios old{};
  const bool restore = tcgetattr(fileno(tty), &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char line[512];
  const bool ok = std::fgets(line, sizeof line, tty) != nullptr;
  if (restore) tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  if (ok) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    out->assign(line, n);
  }
  volatile char* p = line;
  for (size_t i = 0; i < sizeof line; ++i) p[i] = 0;
  return ok;
}

// A connection-string value, quoted when it holds ';' or a quote.
std::string quoted(const std::string& value) {
  if (value.find_first_of(";'") == std::string::npos) return value;
  std::string q = "'";
  for (char c : value) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

// Prints a query's rows: the column names, then one line per row, values separated by tabs
// (NULL for a null value).
void show_rows(const Answer& a) {
  ResultSet result;
  if (!decode_result(a.items, &result)) return;
  std::string line;
  for (size_t c = 0; c < result.columns.size(); ++c) line += (c ? "\t" : "") + result.columns[c].name;
  std::printf("%s\n", line.c_str());
  for (const auto& row : result.rows) {
    line.clear();
    for (size_t c = 0; c < row.size(); ++c) {
      const std::optional<std::string> text = value_text(row[c]);
      line += (c ? "\t" : "") + (text ? *text : std::string("NULL"));
    }
    std::printf("%s\n", line.c_str());
  }
  std::printf("(%zu row%s)\n", result.rows.size(), result.rows.size() == 1 ? "" : "s");
}

// Prints the answer's outcome; true when the statement succeeded.
bool show(const Answer& a) {
  show_rows(a);
  for (const Item& item : a.items)
    if (item.code == 135 && !a.error) std::printf("message %.*s\n", int(item.data.size()), reinterpret_cast<const char*>(item.data.data()));
  if (a.failure != Answer::Failure::none || !a.well_formed) {
    std::printf("error: no answer was read (%s)\n", failure_text(a.failure));
    return false;
  }
  if (a.error) {
    std::printf("error %d %s %s\n", a.error->sql_code, a.error->sqlstate.c_str(), a.error->text.c_str());
    return false;
  }
  // A statement without a result set that counted rows (INSERT, UPDATE, DELETE): the
  // request's row-count info item (kind 2), -1 when it counted none.
  ResultSet result;
  const std::optional<uint32_t> count = info_of(a, 2);
  if (!decode_result(a.items, &result) && count && static_cast<int32_t>(*count) >= 0) {
    std::printf("(%u row%s affected)\n", *count, *count == 1 ? "" : "s");
  }
  std::printf("ok\n");
  return true;
}

// Statements of standard input: a line ending in ';' or a line "go" ends one.
std::vector<std::string> read_statements(std::istream& in) {
  std::vector<std::string> statements;
  std::string current, line;
  auto finish = [&] {
    const size_t first = current.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) statements.push_back(current.substr(first));
    current.clear();
  };
  while (std::getline(in, line)) {
    std::string trimmed = line;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    if (trimmed == "go" || trimmed == "GO") {
      finish();
      continue;
    }
    if (!trimmed.empty() && trimmed.back() == ';') {
      trimmed.pop_back();
      current += trimmed;
      finish();
      continue;
    }
    current += line + "\n";
  }
  finish();
  return statements;
}

int usage() {
  std::fprintf(stderr,
               "Usage: rowan-sql [-h host] [-p port] [-u user] [-d database] [-s server] [SQL ...]\n"
               "The password comes from ROWAN_PASSWORD, ROWAN_PASSWORD_FILE or a prompt.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", user = "admin", database, server;
  int port = 2638;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() != 2 || a[0] != '-') break;
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    switch (a[1]) {
      case 'h': host = value; break;
      case 'p': port = std::atoi(value); break;
      case 'u': user = value; break;
      case 'd': database = value; break;
      case 's': server = value; break;
      default: return usage();
    }
  }
  if (port <= 0 || port > 65535) return usage();
  std::vector<std::string> statements(argv + i, argv + argc);
  if (statements.empty()) statements = read_statements(std::cin);

  std::string password;
  if (!read_password(&password)) {
    std::fprintf(stderr, "rowan-sql: no password (set ROWAN_PASSWORD or ROWAN_PASSWORD_FILE, or run on a terminal)\n");
    return 2;
  }
  NativeClient client;
  ConnectReply reply;
  if (!client.connect(host, uint16_t(port)) || !client.negotiate(ConnectRequest{}, &reply) || reply.refusal != 0) {
    std::fprintf(stderr, "rowan-sql: cannot connect to %s:%d\n", host.c_str(), port);
    wipe(&password);
    return 2;
  }
  std::string connection = "UID=" + quoted(user) + ";PWD=" + quoted(password);
  if (!database.empty()) connection += ";DBN=" + quoted(database);
  if (!server.empty()) connection += ";ENG=" + quoted(server);
  const Answer login = client.login(connection, "rowan-sql");
  wipe(&password);
  wipe(&connection);
  if (!login.well_formed || login.error || !login.success) {
    if (login.error)
      std::fprintf(stderr, "rowan-sql: login refused: %d %s %s\n", login.error->sql_code, login.error->sqlstate.c_str(),
                   login.error->text.c_str());
    else
      std::fprintf(stderr, "rowan-sql: login failed\n");
    return 2;
  }
  int status = 0;
  for (const std::string& sql : statements) {
    if (!show(client.execute(sql))) status = 1;
    std::fflush(stdout);
  }
  if (status == 0) {
    const Answer done = client.execute("commit");
    if (!done.well_formed || done.error) {
      std::fprintf(stderr, "rowan-sql: the closing commit failed\n");
      show(done);
      status = 1;
    }
  } else {
    std::fprintf(stderr, "rowan-sql: a statement failed; nothing is committed (the server rolls back open work)\n");
  }
  client.disconnect();
  client.close();
  return status;
}
