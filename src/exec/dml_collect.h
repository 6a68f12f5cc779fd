// Rows of a searched UPDATE or DELETE collected before the first change, for a statement
// that reads the target's table again (in a sub-query, or named again in its FROM list
// under another correlation name): every row is judged against the table
// as the statement found it (a change made to an earlier row must not decide whether a
// later one qualifies). The row identifiers are collected by the statement's own fetch;
// each is then read again, by identifier, into the target instance, and changed.
//
// Thread-safety: the statement's task only.
#pragma once

#include <cstdint>
#include <vector>

#include "access/btree_page.h"

class StatementContext;
struct ExprNode;
struct TableInstance;

// Whether the statement's plan reads the instance's table through another instance: one
// of its own scans beside the target, or a sub-plan's (at any depth).
bool dml_statement_reads_target_again(StatementContext* context, const TableInstance* target);
// Fetches every qualifying row (at most `limit`, 0 for all) and keeps its identifier, once
// (a row the search finds again, joined to two rows of another table, is not kept twice).
// False with the error pending when a fetch failed.
bool dml_collect_rows(StatementContext* context, TableInstance* target, uint64_t limit, std::vector<BtreeRowId>* rows);
// Positions the target on a collected row and makes its column values read it: 1 on the
// row, 0 when the row went meanwhile, -1 with the error raised.
int dml_reposition_target(TableInstance* target, BtreeRowId row);

// Locks the target's current row for its change (tinst_lock_current_row for update): 1 on
// a row locked with the values it was read with; 2 when the lock came after the read (the
// values were read again under it and the caller judges the row again); 0 when the row
// went meanwhile; -1 with the lock's failure raised.
int dml_lock_target_row(TableInstance* target);
// The lock step of a positioned change (a client's cursor, WHERE CURRENT OF): the row a
// cursor stands on is locked for its change. A scan that read it without a row lock (level
// 0) left none attached: the lock is attached to the row's key now, under the connection's
// lock owner, taken exclusive and the row read again under it (a change committed since the
// fetch is never written over). Answers as dml_lock_target_row, except that a row that could
// not be locked (no lock owner) is 0: it may not be used.
int dml_lock_positioned_row(TableInstance* target);
// After a positioned change: the row lock the instance holds goes to its owner's kept locks
// (held to the transaction's end), so that the instance holds none when its scan moves on.
void dml_keep_positioned_lock(TableInstance* target);
// Reads the statement cursor's current row again and judges it again (the cursor moves on
// when it no longer qualifies): 1 on a row, 0 when it stands on none (the caller fetches
// on), -1 with the error raised.
int dml_refetch_current(StatementContext* context);

// The rows a searched change visits: the statement's fetch, or (when it reads the target's
// table again) the rows collected at construction, read again one by one.
class DmlChangedRows {
 public:
  DmlChangedRows(StatementContext* context, TableInstance* target, uint64_t limit);
  ~DmlChangedRows();
  DmlChangedRows(const DmlChangedRows&) = delete;
  DmlChangedRows& operator=(const DmlChangedRows&) = delete;
  // 1 on the next row (the target stands on it); 0 at the end or with the error pending.
  int next();
  bool collected() const { return collect_; }

 private:
  StatementContext* context_;
  TableInstance* target_;
  bool collect_;
  size_t at_ = 0;
  std::vector<BtreeRowId> rows_;
  // Collected rows of an UPDATE ... FROM: the values its SET list reads of the search's
  // other tables (their nodes in `carried_`), copied per row and given back with it.
  std::vector<ExprNode*> carried_;
  std::vector<ExprNode*> carried_values_;
  // Collected rows of an UPDATE: its assigned values (the SET list's), computed per row as
  // it was collected and given back to their nodes when the row is changed.
  std::vector<ExprNode*> computed_;
  std::vector<ExprNode*> computed_values_;
  // Rows changed after they were read again under a late lock (few: only rows another
  // connection held), each passed over when the scan meets it again.
  std::vector<BtreeRowId> judged_again_;
};
