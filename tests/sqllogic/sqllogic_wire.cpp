// The SQL logic suite over the wire: for each .test file, a rowan-server on a temporary data
// folder and a free loopback port runs every record once through the project's client
// library (native protocol) and once through FreeTDS DB-Library (TDS 5.0), each on a new
// database of its own. Every statement also runs in an in-memory SQLite database in this
// process; a query SQLite accepts must give SQLite's rows too.
//
//   rowan-sqllogic-wire --server <rowan-server> [--protocol native|tds|both] file.test ...
//   rowan-sqllogic-wire --protocol sqlite file.test ...   (the files' rows against SQLite only)
//
// Values are compared as text: NULL, (empty) for an empty text, I columns as integers, R
// columns with three decimals. Exit status 0 when every record passed.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sybdb.h>
#include <sybfront.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_port.h"
#include "common/server_process.h"
#include "client/native_client.h"
#include "sqllogic/sqllogic_file.h"

namespace {

using sqllogic::Kind;
using sqllogic::Record;
using Rows = std::vector<std::vector<std::string>>;

// Filled from --server in main before a file is run, then read by Server::start. SQLite-only runs
// work without it.
std::string g_server_path;
const char* kAdminUser = "admin";
const char* kAdminPassword = "rowan";  // the default of a new database's setting

using rowan_test::free_loopback_port;

// A server on a new database in its own folder; stopped with SIGTERM.
struct Server {
  std::unique_ptr<rowan_test::ServerProcess> process;
  uint16_t port = 0;
  std::string dir, name;
  bool start(const std::string& database) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/rowan-sqllogic-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    // Stored as soon as the folder exists, so the destructor removes it even when a later step of
    // the start fails.
    dir = templ;
    port = free_loopback_port();
    // Process id and port together keep the names of runners working side by side apart. Tds later
    // uses the same name as its section in freetds.conf.
    name = "sqllogic" + std::to_string(getpid()) + "_" + std::to_string(port);
    process = std::make_unique<rowan_test::ServerProcess>(
        g_server_path, rowan_test::server_arguments(name, port, dir + "/" + database + ".db", "64m"), dir);
    if (process->wait_for_output("ready for requests")) return true;
    std::fprintf(stderr, "the server did not start:\n%s\n", output().c_str());
    return false;
  }
  std::string output() const { return process != nullptr ? process->output() : std::string(); }
  // The order matters: the process is stopped before its folder is deleted, and its output is
  // printed before reset(), because output() returns an empty string once the pointer is null.
  ~Server() {
    if (process != nullptr && process->stop() != 0)
      std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", output().c_str());
    process.reset();
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::perror("rm");
  }
};

// What one protocol answered for a record.
struct Outcome {
  bool ok = false;
  // Native fills this from the error record. Tds leaves it empty, and run_file then checks only
  // that the statement failed.
  std::string sqlstate;   // when known
  std::string message;
  // Kept apart from rows because a query may rightly return no rows: true with empty rows is an
  // empty result, while false makes run_file report "no result set".
  bool rows_read = false;  // the protocol gave its rows
  Rows rows;
};

std::string format_value(char type, const std::optional<std::string>& text, std::optional<double> number) {
  if (!text && !number) return "NULL";
  if (type == 'R' && number) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", *number);
    return b;
  }
  if (type == 'I' && number) return std::to_string(static_cast<long long>(std::llround(*number)));
  if (text && text->empty()) return "(empty)";
  return text ? *text : "NULL";
}

// ---- The protocols ----------------------------------------------------------------------

class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual const char* name() const = 0;
  // Must have returned true before run is called; run_file gives up on the file otherwise.
  virtual bool open(uint16_t port, const std::string& database) = 0;
  virtual Outcome run(const Record& r) = 0;
};

class Native final : public Protocol {
 public:
  const char* name() const override { return "native"; }
  bool open(uint16_t port, const std::string& database) override {
    rowan_client::ConnectReply reply;
    // The steps depend on each other and stop at the first that fails: connect, negotiate, then
    // the login below. A nonzero refusal in the reply counts as failure too.
    if (!client_.connect("127.0.0.1", port) || !client_.negotiate(rowan_client::ConnectRequest{}, &reply) ||
        reply.refusal != 0)
      return false;
    const auto a = client_.login(std::string("UID=") + kAdminUser + ";PWD=" + kAdminPassword + ";DBN=" + database,
                                 "rowan-sqllogic");
    return a.well_formed && !a.error && a.success;
  }
  Outcome run(const Record& r) override {
    Outcome o;
    const rowan_client::Answer a = client_.execute(r.sql);
    if (!a.well_formed) {
      o.message = "the answer could not be read";
      return o;
    }
    // A warning (a positive SQL code: nothing changed, no row) comes as an error record too;
    // the statement still succeeded.
    o.ok = !a.error || a.error->sql_code > 0;
    if (a.error && !o.ok) {
      o.sqlstate = a.error->sqlstate;
      o.message = std::to_string(a.error->sql_code) + " " + a.error->text;
    }
    rowan_client::ResultSet result;
    // Rows are decoded only for a statement that succeeded. When decoding gives no result set,
    // rows_read stays false.
    if (o.ok && rowan_client::decode_result(a.items, &result)) {
      o.rows_read = true;
      for (const auto& row : result.rows) {
        std::vector<std::string> out;
        for (size_t c = 0; c < row.size(); ++c) {
          // Columns beyond the record's type letters are treated as text. Statements have no type
          // letters, so their columns are all text.
          const char type = c < r.types.size() ? r.types[c] : 'T';
          const std::optional<std::string> text = rowan_client::value_text(row[c]);
          std::optional<double> number;
          if (text && (type == 'I' || type == 'R')) {
            char* end = nullptr;
            const double v = std::strtod(text->c_str(), &end);
            // The whole text must parse: "12" becomes 12, while "12abc" stops at 'a' and stays
            // text. The first test rejects an empty string, where strtod consumes nothing and end
            // already points at the terminator.
            if (end != text->c_str() && *end == '\0') number = v;
          }
          out.push_back(format_value(type, text, number));
        }
        o.rows.push_back(std::move(out));
      }
    }
    return o;
  }
  ~Native() override {
    if (client_.is_open()) client_.disconnect();
  }

 private:
  rowan_client::NativeClient client_;
};

// DB-Library calls its handlers as plain functions without a user pointer, so what they learn
// travels through these globals. Tds::run resets both before a statement and reads them after it.
std::string g_tds_message;
int g_tds_severity = 0;

int tds_message_handler(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  // Severities up to 10 are informational in this protocol and leave the statement successful. Of
  // several errors, the last message is the one kept.
  if (severity > 10) {
    g_tds_severity = severity;
    g_tds_message = std::to_string(number) + " " + (text != nullptr ? text : "");
  }
  return 0;
}
int tds_error_handler(DBPROCESS*, int severity, int, int, char* text, char*) {
  // Takes the maximum so that a client-side error cannot lower the severity a server message has
  // already set.
  g_tds_severity = std::max(g_tds_severity, severity);
  // A server message, when there is one, says more than the library's own follow-up error, so it
  // is not overwritten.
  if (g_tds_message.empty()) g_tds_message = std::string("client: ") + (text != nullptr ? text : "");
  // Makes the failing library call return FAIL to its caller, where run or open handles it.
  return INT_CANCEL;
}

class Tds final : public Protocol {
 public:
  // The TDS login names the server it wants: the configuration's section is the server's name.
  Tds(const std::string& dir, const std::string& server_name) : dir_(dir), server_name_(server_name) {}
  const char* name() const override { return "tds"; }
  // The database name is unused here: the login selects the server by name.
  bool open(uint16_t port, const std::string&) override {
    const std::string conf = dir_ + "/freetds.conf";
    {
      // The inner block closes the stream, which flushes the file to disk before dbopen needs it.
      std::ofstream f(conf);
      f << "[" << server_name_ << "]\n\thost = 127.0.0.1\n\tport = " << port << "\n\ttds version = 5.0\n";
    }
    // The last argument allows overwriting. Each test file has its own server and folder, so a
    // value left from the previous one would point to a deleted configuration.
    setenv("FREETDSCONF", conf.c_str(), 1);
    if (dbinit() == FAIL) return false;
    // Both handlers are installed before dbopen, so the reason for a refused login reaches
    // g_tds_message, which run_file prints.
    dbmsghandle(tds_message_handler);
    dberrhandle(tds_error_handler);
    LOGINREC* login = dblogin();
    DBSETLUSER(login, kAdminUser);
    DBSETLPWD(login, kAdminPassword);
    DBSETLAPP(login, "rowan-sqllogic");
    process_ = dbopen(login, server_name_.c_str());
    dbloginfree(login);
    return process_ != nullptr;
  }
  Outcome run(const Record& r) override {
    Outcome o;
    g_tds_message.clear();
    g_tds_severity = 0;
    bool failed = dbcmd(process_, r.sql.c_str()) == FAIL || dbsqlexec(process_) == FAIL;
    RETCODE rc;
    // Results must be read through to NO_MORE_RESULTS before the connection can take the next
    // command. The failed flag also ends this loop when the row loop below gives up.
    while (!failed && (rc = dbresults(process_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) {
        failed = true;
        break;
      }
      const int columns = dbnumcols(process_);
      // A result without columns comes from a statement that returns no rows, such as an INSERT.
      if (columns == 0) continue;
      // Set before the first row is fetched, so an empty result set still counts as one. Rows of
      // several result sets in one record are appended to the same list.
      o.rows_read = true;
      // A dead connection answers FAIL for ever, never NO_MORE_ROWS.
      for (STATUS status; (status = dbnextrow(process_)) != NO_MORE_ROWS;) {
        if (status == FAIL) {
          failed = true;
          break;
        }
        std::vector<std::string> row;
        // DB-Library numbers columns from 1, the type letters start at 0: column 1 uses types[0].
        for (int c = 1; c <= columns; ++c) {
          const char type = size_t(c - 1) < r.types.size() ? r.types[size_t(c - 1)] : 'T';
          row.push_back(value(c, type));
        }
        o.rows.push_back(row);
      }
    }
    // Discards what is left of the failed command, so that the next record does not meet its
    // pending results.
    if (failed) dbcancel(process_);
    // Both signs are needed: a call may return FAIL, or the server may report an error through the
    // message handler.
    o.ok = !failed && g_tds_severity <= 10;
    o.message = g_tds_message;
    return o;
  }
  ~Tds() override {
    if (process_ != nullptr) dbclose(process_);
    dbexit();
  }

 private:
  std::string value(int column, char type) {
    BYTE* data = dbdata(process_, column);
    const DBINT length = dbdatlen(process_, column);
    // NULL is a null pointer together with length zero. A zero length alone is not enough, since
    // an empty text has that as well.
    if (data == nullptr && length == 0) return format_value(type, std::nullopt, std::nullopt);
    const int source = dbcoltype(process_, column);
    if (type == 'I' || type == 'R') {
      DBFLT8 number = 0;
      // dbconvert returns the length of the result, or -1 on failure. A value that does not
      // convert to a number falls through to the text conversion below.
      if (dbconvert(process_, source, data, length, SYBFLT8, reinterpret_cast<BYTE*>(&number), sizeof number) > 0)
        return format_value(type, std::string(), number);
    }
    // Text can be longer than the binary value: the 4-byte integer -2147483648 needs 11
    // characters, and gets 4 * 4 + 64 = 80 bytes here.
    std::vector<char> text(size_t(length) * 4 + 64);
    const DBINT n = dbconvert(process_, source, data, length, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                              DBINT(text.size()));
    return format_value(type, std::string(text.data(), n > 0 ? size_t(n) : 0), std::nullopt);
  }
  std::string dir_;
  std::string server_name_;
  DBPROCESS* process_ = nullptr;
};

// ---- SQLite -----------------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  // One in-memory database lasts for a whole test file, so tables made by one record are there for
  // the following ones.
  Sqlite() { sqlite3_open(":memory:", &db); }
  ~Sqlite() { sqlite3_close(db); }
  // The rows of the statement, or nothing when SQLite does not accept it.
  std::optional<Rows> run(const Record& r) {
    sqlite3_stmt* st = nullptr;
    // SQLite gives SQLITE_OK with a null statement for text holding only blanks or comments; that
    // counts as not accepted. Finalizing a null statement does nothing.
    if (sqlite3_prepare_v2(db, r.sql.c_str(), -1, &st, nullptr) != SQLITE_OK || st == nullptr) {
      sqlite3_finalize(st);
      return std::nullopt;
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const char type = size_t(c) < r.types.size() ? r.types[size_t(c)] : 'T';
        // The type is read before the value, because sqlite3_column_text may convert the cell and
        // the reported type is undefined after that.
        const int t = sqlite3_column_type(st, c);
        if (t == SQLITE_NULL) row.push_back("NULL");
        else if (t == SQLITE_INTEGER || t == SQLITE_FLOAT)
          row.push_back(type == 'T' ? reinterpret_cast<const char*>(sqlite3_column_text(st, c))
                                    : format_value(type, std::string(), sqlite3_column_double(st, c)));
        else
          row.push_back(format_value(type, std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))),
                                     std::nullopt));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    // The loop also ends on an error, such as a violated constraint. Rows read up to then are
    // dropped, and the caller sees no answer instead of a partial one.
    if (rc != SQLITE_DONE) return std::nullopt;
    return rows;
  }
};

// ---- Comparing ----------------------------------------------------------------------------

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  // Two hex digits and the terminator for one byte; the 16 bytes of an MD5 digest give 32
  // characters.
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// The values of the rows in the record's order, as the file writes them.
std::vector<std::string> result_lines(const Record& r, Rows rows, int threshold) {
  // Sorting compares text, so "10" comes before "9". For the rows (3,1) and (2,4), rowsort yields
  // 2 4 3 1 and valuesort yields 1 2 3 4. The rows are a copy, so the caller's order is kept.
  if (r.sort == sqllogic::Sort::Rows) std::sort(rows.begin(), rows.end());
  std::vector<std::string> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  if (r.sort == sqllogic::Sort::Values) std::sort(values.begin(), values.end());
  // Hashing comes after sorting, since the digest depends on the order. With a threshold of 8,
  // eight values are listed and nine become a single line, which is compared with the one line in
  // the file. Zero turns hashing off.
  if (threshold > 0 && int(values.size()) > threshold) {
    std::string all;
    for (const auto& v : values) all += v + "\n";
    return {std::to_string(values.size()) + " values hashing to " + md5_hex(all)};
  }
  return values;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x + "\n";
  return s;
}

struct Totals {
  // sqlite_compared counts comparisons, not records: in run_file the same record is also counted
  // as passed or failed.
  int passed = 0, failed = 0, skipped = 0, sqlite_compared = 0;
};

// Runs a file through one protocol; false on a failure to start.
bool run_file(const std::string& path, const std::vector<Record>& records, const char* protocol, Totals* totals) {
  // Declared before the client so that it is destroyed after it: the client disconnects first,
  // then the server stops and the folder with freetds.conf goes away.
  Server server;
  const std::string database = "logic";
  if (!server.start(database)) {
    // main ignores the return value, so a start that fails has to be counted here to reach the
    // exit status.
    ++totals->failed;
    return false;
  }
  std::unique_ptr<Protocol> p;
  if (std::strcmp(protocol, "native") == 0) p = std::make_unique<Native>();
  else p = std::make_unique<Tds>(server.dir, server.name);
  if (!p->open(server.port, database)) {
    std::fprintf(stderr, "%s [%s]: login failed %s\n%s\n", path.c_str(), protocol, g_tds_message.c_str(),
                 server.output().c_str());
    ++totals->failed;
    return false;
  }
  Sqlite sqlite;
  int threshold = 0;
  const std::vector<std::string> names = {"rowan", protocol};
  for (const Record& r : records) {
    if (r.kind == Kind::Halt) break;
    if (r.kind == Kind::HashThreshold) {
      threshold = r.threshold;
      continue;
    }
    const bool on_sqlite = sqllogic::applies(r, {"sqlite"});
    // Runs before the protocol's own skip test. A record skipped on the wire, for instance one
    // under "onlyif sqlite" that creates a table, still has to change the SQLite database, or
    // later queries there would lack its effect.
    std::optional<Rows> lite = on_sqlite ? sqlite.run(r) : std::nullopt;
    if (!sqllogic::applies(r, names)) {
      ++totals->skipped;
      continue;
    }
    const Outcome o = p->run(r);
    // Stays empty as long as the record passes; a non-empty text is both the verdict and the
    // message printed below.
    std::string fault;
    if (r.kind == Kind::StatementOk && !o.ok) fault = "failed: " + o.message;
    if (r.kind == Kind::StatementError) {
      if (o.ok) fault = "succeeded, an error was expected";
      else if (!r.sqlstate.empty() && !o.sqlstate.empty() && o.sqlstate != r.sqlstate)
        fault = "SQLSTATE " + o.sqlstate + ", expected " + r.sqlstate + ": " + o.message;
    }
    if (r.kind == Kind::Query) {
      const std::vector<std::string> expected = r.expected;
      if (!o.ok) {
        fault = "failed: " + o.message;
      } else if (o.rows_read) {
        const auto got = result_lines(r, o.rows, threshold);
        if (got != expected) fault = "rows differ; got\n" + joined(got) + "expected\n" + joined(expected);
      } else {
        fault = "no result set";
      }
      // SQLite is consulted only when the protocol's rows already match the file. A query that
      // SQLite rejects, or that is marked not to run there, leaves lite empty and is judged by the
      // protocol alone.
      if (fault.empty() && lite) {
        ++totals->sqlite_compared;
        const auto from_sqlite = result_lines(r, *lite, threshold);
        if (from_sqlite != expected) fault = "SQLite gives\n" + joined(from_sqlite) + "the file expects\n" + joined(expected);
      }
    }
    if (fault.empty()) {
      ++totals->passed;
    } else {
      ++totals->failed;
      std::fprintf(stderr, "%s:%d [%s] %s\n  %s\n", path.c_str(), r.line, protocol, fault.c_str(), r.sql.c_str());
    }
  }
  return true;
}

// The file's expected rows against SQLite alone (checks a file as it is written).
void run_sqlite_only(const std::string& path, const std::vector<Record>& records, Totals* totals) {
  Sqlite sqlite;
  int threshold = 0;
  for (const Record& r : records) {
    if (r.kind == Kind::Halt) break;
    if (r.kind == Kind::HashThreshold) {
      threshold = r.threshold;
      continue;
    }
    if (!sqllogic::applies(r, {"sqlite"})) continue;
    // Statements run as well, because the queries after them need their tables and rows. They are
    // then counted as skipped, having no rows to compare.
    const std::optional<Rows> lite = sqlite.run(r);
    if (r.kind != Kind::Query || !lite) {
      ++totals->skipped;
      continue;
    }
    ++totals->sqlite_compared;
    const auto got = result_lines(r, *lite, threshold);
    if (got == r.expected) {
      ++totals->passed;
    } else {
      ++totals->failed;
      std::fprintf(stderr, "%s:%d [sqlite] gives\n%sexpected\n%s  %s\n", path.c_str(), r.line, joined(got).c_str(),
                   joined(r.expected).c_str(), r.sql.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::vector<const char*> protocols = {"native", "tds"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      g_server_path = argv[++i];
    } else if (a == "--protocol" && i + 1 < argc) {
      const std::string p = argv[++i];
      if (p == "native") protocols = {"native"};
      else if (p == "tds") protocols = {"tds"};
      else if (p == "sqlite") protocols = {"sqlite"};
      else if (p != "both") return 2;
    } else {
      files.push_back(a);
    }
  }
  // protocols has at least one entry in each case above, so the first can be read. Only the SQLite
  // mode does without a server path.
  if ((g_server_path.empty() && std::strcmp(protocols[0], "sqlite") != 0) || files.empty()) {
    std::fprintf(stderr, "Usage: rowan-sqllogic-wire --server <rowan-server> [--protocol native|tds|both|sqlite] file.test ...\n");
    return 2;
  }
  // Writing to a connection the server has closed then returns an error instead of ending this
  // process, so the failure can be reported and the remaining files still run.
  signal(SIGPIPE, SIG_IGN);
  Totals totals;
  for (const std::string& path : files) {
    std::vector<Record> records;
    std::string error;
    // A file that cannot be parsed counts as one failure and does not stop the others. A parsed
    // one is read once and its records serve each protocol in turn.
    if (!sqllogic::read_file(path, &records, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      ++totals.failed;
      continue;
    }
    for (const char* protocol : protocols) {
      if (std::strcmp(protocol, "sqlite") == 0) run_sqlite_only(path, records, &totals);
      else run_file(path, records, protocol, &totals);
    }
  }
  std::printf("sqllogic over the wire: %d passed, %d failed, %d skipped; %d queries compared with SQLite\n",
              totals.passed, totals.failed, totals.skipped, totals.sqlite_compared);
  // Skipped records do not affect the status.
  return totals.failed == 0 ? 0 : 1;
}
