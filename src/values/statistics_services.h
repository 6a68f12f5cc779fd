// What the system functions need of the optimizer's statistics: the estimated share of a
// column's rows that satisfy a comparison, and a description of the estimate's source.
// The statistics module installs the implementation with stat_set_services at start-up;
// stat_estimate and stat_estimate_source_text forward to it.
//
// Until an implementation is installed, both record "service not available" (internal
// error row 291) and answer their failure values (no estimate, no text).
//
// Thread-safety: stat_set_services is called once at start-up, before tasks run; the
// statistics service takes the database's statistics locks.
#pragma once

#include <cstdint>

struct Database;
struct ExprNode;
struct SelEstimate;  // optimizer/predicate.h

// Kinds of source an estimate may come from (bits of the reported word).
inline constexpr uint32_t STAT_SOURCE_ANY = 29;
inline constexpr uint32_t STAT_SOURCE_16 = 16;
inline constexpr uint32_t STAT_SOURCE_12 = 12;

// Each member answers the routine of the same name without the stat_ prefix; the base
// implementation of every member is the "not available" answer.
class StatisticsServices {
 public:
  virtual ~StatisticsServices() = default;
  virtual bool estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                        uint32_t* sources);
  virtual const char* estimate_source_text(Database* db, ExprNode* column, uint32_t sources);

  // Predicate estimates and feedback (optimizer/predicate_classes.h), asked only for a
  // database that has a statistics manager. An estimate member reads the allowed source
  // mask from estimate->source, fills *estimate and answers true, or answers false and
  // leaves it as it was. Kinds are comparison kinds (1 greater, 2 equal, 4 less combined).
  // `observed` is the share of the scanned rows for which the predicate held.
  virtual bool estimate_comparison(Database* db, ExprNode* column, ExprNode* other_column, ExprNode* value,
                                   int kind, SelEstimate* estimate);
  virtual bool estimate_between(Database* db, ExprNode* column, ExprNode* low, ExprNode* high, bool low_strict,
                                bool high_strict, SelEstimate* estimate);
  virtual bool estimate_is_null(Database* db, ExprNode* column, SelEstimate* estimate);
  virtual bool estimate_pattern(Database* db, ExprNode* subject, ExprNode* pattern_text, SelEstimate* estimate);
  virtual void feedback_comparison(Database* db, ExprNode* column, int kind, ExprNode* value,
                                   const SelEstimate* prior, double observed);
  virtual void feedback_between(Database* db, ExprNode* column, ExprNode* low, ExprNode* high, bool low_strict,
                                bool high_strict, const SelEstimate* prior, double observed);
  virtual void feedback_is_null(Database* db, ExprNode* column, const SelEstimate* prior, double observed);
  virtual void feedback_pattern(Database* db, ExprNode* subject, ExprNode* pattern_text,
                                const SelEstimate* prior, double observed);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void stat_set_services(StatisticsServices* services);
// The installed implementation, or the "not available" one; never null.
StatisticsServices* stat_services();

// The estimate for `column` (a column-reference node), the optional value (null: none;
// converted by the service to the column's type) and the comparison mask (1 greater,
// 2 equal, 4 less): the fraction of rows and, in *sources, the kinds of source used.
// False when the value converts to NULL while the operand is not NULL (no estimate), and
// without the service.
bool stat_estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                   uint32_t* sources);
// A description of the source of the last estimate of that column; null when none.
const char* stat_estimate_source_text(Database* db, ExprNode* column, uint32_t sources);
