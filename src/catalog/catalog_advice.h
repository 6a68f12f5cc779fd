// The catalog's advice: console lines that point at a table or index a user may want to
// change (a logged table without a row key, an index that repeats another, an auto-number
// column without an index to find its highest value), each a numbered message. No line is
// printed while the server runs quiet (SERVER_OPTION_QUIET) or without advice
// (SERVER_OPTION_NO_ADVICE).
//
// Thread-safety: any task; a line is printed whole.
#pragma once

#include <cstdint>

struct Database;
class TableDef;

inline constexpr uint32_t CAT_ADVICE_NO_ROW_KEY = 1;           // value: the row count
inline constexpr uint32_t CAT_ADVICE_DUPLICATE_INDEX = 4;      // text: the later index
inline constexpr uint32_t CAT_ADVICE_AUTONUMBER_NO_INDEX = 7;  // text: the column

// Prints the advice line of `kind` for the table named `table` (its owner's name first
// when given, "owner.table"); answers whether a line was printed (false for a suppressed
// line and for a kind without a line).
bool cat_advise(Database* db, uint32_t kind, const char* owner, const char* table, int64_t value, const char* text);

// Advice kind 4 for every index of the table whose key repeats an earlier index's: same
// key column count and, position by position, the same column, referenced column number
// and direction. A foreign key after a primary key is not reported (it is expected to
// share its key). Only tables of a database with 32-bit catalog ids and an owner (user
// tables). Answers the number of lines printed.
uint32_t cat_report_duplicate_indexes(const TableDef* table);
