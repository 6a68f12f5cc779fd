// The in-process SQL runner: test and bench support that drives a real database file in
// the calling process. A runner creates a new database (the engine's new-database routine,
// catalog/new_database.h) and starts it, or starts an existing one, as the server does
// (db_start_database: the database object made and listed, opened with recovery when the
// last run did not end cleanly, started), creates tables through the catalog's table
// creation, loads rows in bulk through table instances, reads them back with a table scan,
// commits and rolls back, and reports every error as its row, SQLSTATE and message text,
// after which the database stays usable. Its close is the database's (db_close, with the
// final checkpoint).
//
// Thread-safety: a runner is used by the one engine task that opened it; several runners
// may be open at once on that task (each call makes its database the current one). The
// process must run inside the engine's task package with a page cache
// (sqlrun_run_in_engine does both).
#pragma once

#include <cstdlib>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct CurCompileOptions;

namespace sqlrun {

// An error as a client sees it.
struct RunError {
  uint32_t row = 0;       // the error table's row (473: none)
  std::string sqlstate;   // five characters
  std::string message;    // the formatted message text
  std::string text() const { return std::to_string(row) + " " + sqlstate + " " + message; }
};

// Column types the runner loads and prints.
enum class ColumnType { INT, BIGINT, VARCHAR, LONG_VARCHAR };

struct ColumnShape {
  std::string name;
  ColumnType type = ColumnType::INT;
  uint32_t width = 0;     // VARCHAR length
  bool nullable = true;
  bool key = false;       // part of the primary key
};

// One value: NULL, a number, or a text.
struct Cell {
  bool null = true;
  int64_t number = 0;
  std::string text;
  bool is_text = false;
  static Cell null_cell() { return Cell{}; }
  static Cell of(int64_t v) { return Cell{false, v, {}, false}; }
  static Cell of(std::string s) { return Cell{false, 0, std::move(s), true}; }
};
using Row = std::vector<Cell>;

// Rows in the runner's stable text form: one line per row, cells separated by '|', NULL as
// "NULL", numbers in decimal, texts as they are.
std::string format_rows(const std::vector<Row>& rows);
// Each row formatted alone, the lines sorted: rows compared as a multiset.
std::vector<std::string> sorted_row_lines(const std::vector<Row>& rows);
// A row as the value list of an SQL INSERT ("NULL", numbers in decimal, texts quoted with
// their quotes doubled), for loading the same rows into SQLite.
std::string sql_values_text(const Row& row);
// What the seeded comparisons against SQLite add to their seeds: SQLRUN_SEED_OFFSET in the
// environment (0 without it), so a longer run can take new seeds; a failure prints the seed.
inline uint32_t seed_offset() {
  const char* v = std::getenv("SQLRUN_SEED_OFFSET");
  return v != nullptr ? uint32_t(std::strtoul(v, nullptr, 10)) : 0u;
}

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The administrator a new database is made with (user 1, DBA authority).
  static constexpr const char* kAdminName = "DBA";
  static constexpr const char* kAdminPassword = "sql";

  // Creates a new database file (create) or opens an existing one; null with *error set.
  static std::unique_ptr<Runner> open(const std::string& file, bool create, RunError* error);
  // The clean close (a checkpoint); the destructor closes too.
  void close();

  // A table owned by `owner` (user id), committed with the caller's next commit; false
  // with *error set (the table is then not made).
  bool create_table(const std::string& name, const std::vector<ColumnShape>& columns, RunError* error,
                    uint32_t owner = 1);
  // An index of a table, built from the rows the table holds; it serves later opens of the
  // file too. `descending` per column (empty: all ascending). False with *error set.
  bool create_index(const std::string& name, const std::string& table, const std::vector<std::string>& columns,
                    bool unique, RunError* error, const std::vector<bool>& descending = {});
  // Appends rows (cells in column order) in the current transaction. A refused row is put
  // back whole and ends the call with false; the rows before it stay in the transaction
  // (rollback takes them out).
  bool load_rows(const std::string& table, const std::vector<Row>& rows, RunError* error);
  // Every row of the table, in storage order.
  bool read_rows(const std::string& table, std::vector<Row>* rows, RunError* error);
  // The connection the next calls work in, 0 to kConnections - 1 (each has its own
  // transaction; the runner starts in connection 0).
  static constexpr int kConnections = 4;
  void use_connection(int n);
  // The row whose first column (an INT key) is `key` changed to `row` (every cell) or
  // deleted, in the current transaction; false with *error (no such row: ERR_FATAL).
  bool update_row(const std::string& table, int64_t key, const Row& row, RunError* error);
  bool delete_row(const std::string& table, int64_t key, RunError* error);
  // The storage check of the table's rows and every index bound with it; false with
  // *error when it finds a fault.
  bool check_table(const std::string& table, RunError* error);
  // A checkpoint of the database now (transactions may be open).
  bool checkpoint(RunError* error);
  // The database abandoned as a kill leaves it: no final checkpoint, cached changes
  // dropped (the next open recovers). The runner is closed afterwards.
  void kill();
  bool commit(RunError* error);
  // Logs in as a named user: the engine's login check (a wrong password 441, as an unknown
  // name) and a server connection whose user that is, with the user's options (the
  // database's overlaid with the user's stored settings). GRANT, REVOKE and SET [TEMPORARY]
  // OPTION given to run_sql then run for that connection with the engine's permission
  // rules. A refused login keeps the user logged in before. False with *error set.
  bool connect(const std::string& user, const std::string& password, RunError* error);
  // The logged-in user's name ("" before the first connect).
  std::string user_name() const;
  // An option's value as an option query answers it: the connection's own for the current
  // user (user empty), PUBLIC's or another user's stored setting over PUBLIC's. Needs a login.
  bool option_value(const std::string& user, const std::string& option, std::string* value, RunError* error);
  bool rollback(RunError* error);
  // Runs a query's SQL text (sqlrun_sql.h); its rows go to *rows.
  bool run_sql(const std::string& text, std::vector<Row>* rows, RunError* error);
  // A statement prepared once (its id in *id) and run again with new host-parameter
  // values (`?` markers numbered from 0 in order, of the declared types); drop ends it.
  bool prepare(const std::string& text, int* id, RunError* error, const std::vector<ColumnType>& parameter_types = {});
  bool execute(int id, const Row& parameters, std::vector<Row>* rows, RunError* error, std::string* plan = nullptr);
  void drop_prepared(int id);
  // The same, with the plan described into *plan (sqlrun_sql.h says how).
  bool run_sql_plan(const std::string& text, std::vector<Row>* rows, std::string* plan, RunError* error);
  // Runs a query, then writes its plan's tree dump (exec/tree_dumper.h) into *dump.
  bool run_sql_dump(const std::string& text, std::vector<Row>* rows, std::string* dump, RunError* error);
  // Runs a query, then gives the two cost figures its plan's root was handed (the page
  // total, then the time total).
  bool run_sql_costs(const std::string& text, std::vector<Row>* rows, float* pages, float* time, RunError* error);
  // Runs a query, then gives its plan in an explain format as the plan functions' value and
  // as the informational text sent to a client (sqlrun_sql.h, SqlSession::plan_texts).
  bool run_sql_plan_texts(const std::string& text, int format, std::string* value, std::string* message,
                          RunError* error);
  // Runs a query and gives, per result column, whether its client description says it may
  // be NULL.
  bool describe_nullable(const std::string& text, std::vector<bool>* nullable, RunError* error);
  // Runs a query and describes its result columns as the explain functions' description
  // mode does, with declared result types (SqlSession::describe_declared).
  bool describe_declared(const std::string& text, const CurCompileOptions* options, std::vector<std::string>* out,
                         RunError* error);

  struct State;

 private:
  explicit Runner(std::unique_ptr<State> state);
  bool bind_tables(RunError* error);
  bool change_row(const std::string& table, int64_t key, const Row* row, RunError* error);
  void end(bool abandon);
  std::unique_ptr<State> state_;
};

// Runs `body` as an engine task with the engine heaps, the task package and a page cache of
// `cache_pages` pages of 4 KiB (a database's pages must not be larger). For the
// command-line driver and benchmarks; GoogleTest mains already run their tests as tasks
// and call sqlrun_run_with_cache.
int sqlrun_run_in_engine(uint32_t cache_pages, const std::function<int()>& body);
// Runs `body` in a task with a page cache, from inside an engine task package.
void sqlrun_run_with_cache(uint32_t cache_pages, const std::function<void()>& body);

}  // namespace sqlrun
