// What the system functions need of the optimizer's statistics: the estimated share of a
// column's rows that satisfy a comparison, and a description of the estimate's source.
// Declared here until the statistics module lands; that module implements them.
//
// Thread-safety: the statistics service takes the database's statistics locks.
#pragma once

#include <cstdint>

struct Database;
struct ExprNode;

// Kinds of source an estimate may come from (bits of the reported word).
inline constexpr uint32_t STAT_SOURCE_ANY = 29;
inline constexpr uint32_t STAT_SOURCE_16 = 16;
inline constexpr uint32_t STAT_SOURCE_12 = 12;

// The estimate for `column` (a column-reference node), the optional value (null: none;
// converted by the service to the column's type) and the comparison mask (1 greater,
// 2 equal, 4 less): the fraction of rows and, in *sources, the kinds of source used.
// False when the value converts to NULL while the operand is not NULL (no estimate).
bool stat_estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                   uint32_t* sources);
// A description of the source of the last estimate of that column; null when none.
const char* stat_estimate_source_text(Database* db, ExprNode* column, uint32_t sources);
