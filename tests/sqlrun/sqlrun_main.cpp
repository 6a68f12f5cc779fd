// rowan-sqlrun: the runner's command-line driver. Reads SQL statements separated by ';'
// from standard input and runs each against the database file, printing result rows in the
// runner's stable text form or the error as "error <row> <SQLSTATE> <message>".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "sqlrun.h"

int main(int argc, char** argv) {
  bool create = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--create") == 0) create = true;
    else if (file == nullptr) file = argv[i];
    else file = nullptr, argc = 0;
  }
  if (file == nullptr) {
    std::fprintf(stderr, "usage: rowan-sqlrun [--create] DATABASE-FILE < statements.sql\n");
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
    size_t start = 0;
    while (start < input.size()) {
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
