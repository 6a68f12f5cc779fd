// The SQL logic suite's file format (sqllogictest), read the same way by every runner:
//
//   statement ok                 the statement succeeds
//   statement error [SQLSTATE]   it fails (with that SQLSTATE, when given)
//   query <types> [nosort|rowsort|valuesort] [label]
//   SELECT ...
//   ----
//   expected values, one per line (NULL; (empty) for an empty text; R values as %.3f)
//   hash-threshold N             more than N values: the file holds "n values hashing to
//                                <md5 of the values, each followed by a newline>"
//   skipif <name> / onlyif <name>  the next record only for/without the engine or protocol
//                                  named (rowan, native, tds, sqlite)
//   halt                         the rest of the file is skipped
//
// A record ends at a blank line; '#' starts a comment line. Header only.
#pragma once

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sqllogic {

enum class Kind { StatementOk, StatementError, Query, HashThreshold, Halt };
enum class Sort { None, Rows, Values };

struct Record {
  Kind kind = Kind::StatementOk;
  int line = 0;                       // of the record's first line
  std::string sql;
  std::string sqlstate;               // statement error: the expected SQLSTATE, or empty
  std::string types;                  // query: one letter per column (I, R, T)
  Sort sort = Sort::None;
  std::vector<std::string> expected;  // query: values as written
  int threshold = 0;                  // hash-threshold
  std::vector<std::string> skip_if, only_if;
};

inline std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Reads a file; false with *error set when a record cannot be read.
inline bool read_file(const std::string& path, std::vector<Record>* records, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  std::vector<std::string> skip_if, only_if;
  size_t i = 0;
  auto blank = [&](size_t at) { return lines[at].find_first_not_of(" \t") == std::string::npos; };
  while (i < lines.size()) {
    if (blank(i) || lines[i][0] == '#') {
      ++i;
      continue;
    }
    const std::vector<std::string> w = split_words(lines[i]);
    Record r;
    r.line = int(i + 1);
    if (w[0] == "skipif" || w[0] == "onlyif") {
      if (w.size() < 2) {
        *error = path + ":" + std::to_string(i + 1) + ": no name";
        return false;
      }
      (w[0] == "skipif" ? skip_if : only_if).push_back(w[1]);
      ++i;
      continue;
    }
    if (w[0] == "hash-threshold" && w.size() == 2) {
      r.kind = Kind::HashThreshold;
      r.threshold = std::stoi(w[1]);
      records->push_back(r);
      ++i;
      continue;
    }
    if (w[0] == "halt") {
      r.kind = Kind::Halt;
      records->push_back(r);
      break;
    }
    if (w[0] == "statement" && w.size() >= 2 && (w[1] == "ok" || w[1] == "error")) {
      r.kind = w[1] == "ok" ? Kind::StatementOk : Kind::StatementError;
      if (w.size() >= 3) r.sqlstate = w[2];
    } else if (w[0] == "query" && w.size() >= 2) {
      r.kind = Kind::Query;
      r.types = w[1];
      if (w.size() >= 3) {
        if (w[2] == "rowsort") r.sort = Sort::Rows;
        else if (w[2] == "valuesort") r.sort = Sort::Values;
        else if (w[2] != "nosort") {
          *error = path + ":" + std::to_string(i + 1) + ": unknown sort " + w[2];
          return false;
        }
      }
    } else {
      *error = path + ":" + std::to_string(i + 1) + ": unknown record: " + lines[i];
      return false;
    }
    ++i;
    std::string sql;
    while (i < lines.size() && !blank(i) && lines[i] != "----") {
      sql += (sql.empty() ? "" : "\n") + lines[i];
      ++i;
    }
    if (sql.empty()) {
      *error = path + ":" + std::to_string(r.line) + ": no SQL text";
      return false;
    }
    r.sql = sql;
    if (i < lines.size() && lines[i] == "----") {
      if (r.kind != Kind::Query) {
        *error = path + ":" + std::to_string(r.line) + ": results after a statement";
        return false;
      }
      ++i;
      while (i < lines.size() && !blank(i)) r.expected.push_back(lines[i++]);
    }
    r.skip_if = skip_if;
    r.only_if = only_if;
    skip_if.clear();
    only_if.clear();
    records->push_back(r);
  }
  return true;
}

// Whether the record runs on `name` (an engine or protocol name).
inline bool applies(const Record& r, const std::vector<std::string>& names) {
  for (const std::string& s : r.skip_if)
    for (const std::string& n : names)
      if (s == n) return false;
  if (r.only_if.empty()) return true;
  for (const std::string& o : r.only_if)
    for (const std::string& n : names)
      if (o == n) return true;
  return false;
}

}  // namespace sqllogic
