// rowan-sqlrun: the runner's command-line driver. Reads SQL statements separated by ';'
// from standard input and runs each against the database file, printing result rows in the
// runner's stable text form or the error as "error <row> <SQLSTATE> <message>".
// `--user NAME --password TEXT` logs in as that user before the first statement; a line
// `\connect NAME PASSWORD` in the input logs in as another (GRANT, REVOKE and SET OPTION
// then run for that user), and `\option [USER] NAME` prints an option's value as an option
// query answers it (the current user's without USER).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sqlrun.h"

int main(int argc, char** argv) {
  bool create = false;
  const char* file = nullptr;
  const char* user = nullptr;
  const char* password = "";
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--create") == 0) create = true;
    else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) user = argv[++i];
    else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) password = argv[++i];
    else if (file == nullptr && argv[i][0] != '-') file = argv[i];
    else usage = true;
  }
  if (file == nullptr || usage) {
    std::fprintf(stderr,
                 "usage: rowan-sqlrun [--create] [--user NAME --password TEXT] DATABASE-FILE < statements.sql\n");
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return sqlrun::sqlrun_run_in_engine(1024, [&]() -> int {
    sqlrun::RunError e;
    auto runner = sqlrun::Runner::open(file, create, &e);
    if (runner == nullptr) {
      std::printf("error %s\n", e.text().c_str());
      return 1;
    }
    int status = 0;
    if (user != nullptr && !runner->connect(user, password, &e)) {
      std::printf("error %s\n", e.text().c_str());
      runner->close();
      return 1;
    }
    size_t start = 0;
    while (start < input.size()) {
      const size_t first = input.find_first_not_of(" \t\r\n", start);
      if (first != std::string::npos && input[first] == '\\') {
        // A command line: the word after the backslash, then its blank-separated arguments.
        size_t line_end = input.find('\n', first);
        if (line_end == std::string::npos) line_end = input.size();
        std::istringstream line(input.substr(first + 1, line_end - first - 1));
        start = line_end + 1;
        std::string command;
        std::vector<std::string> args;
        line >> command;
        for (std::string word; line >> word;) args.push_back(word);
        bool ok = false;
        if (command == "connect" && (args.size() == 1 || args.size() == 2)) {
          ok = runner->connect(args[0], args.size() == 2 ? args[1] : std::string(), &e);
        } else if (command == "option" && (args.size() == 1 || args.size() == 2)) {
          std::string value;
          ok = runner->option_value(args.size() == 2 ? args[0] : std::string(), args.back(), &value, &e);
          if (ok) std::printf("%s\n", value.c_str());
        } else {
          e = sqlrun::RunError{0, "42000", "unknown command \\" + command};
        }
        if (!ok) {
          std::printf("error %s\n", e.text().c_str());
          status = 1;
        }
        continue;
      }
      size_t end = input.find(';', start);
      if (end == std::string::npos) end = input.size();
      const std::string statement = input.substr(start, end - start);
      start = end + 1;
      if (statement.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      std::vector<sqlrun::Row> rows;
      if (runner->run_sql(statement, &rows, &e)) {
        std::fputs(sqlrun::format_rows(rows).c_str(), stdout);
      } else {
        std::printf("error %s\n", e.text().c_str());
        status = 1;
      }
    }
    runner->close();
    return status;
  });
}
