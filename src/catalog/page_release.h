// Pages that a committed definition change leaves unreachable, given back once the
// transaction that made the change has committed.
//
// Dropping a stored table, rewriting a table into new storage (a column change over rows)
// and dropping an index or a primary key leave pages that no catalog row names any more:
// the table's row chains and index trees, the old storage of a rewritten table, the tree
// of a dropped index. They must stay taken while the transaction is open, since a rollback
// brings the old rows back with the pages they name. So the change hands what it gave up
// to the database's list (`cat_release_table_pages_at_commit`,
// `cat_release_index_pages_at_commit`), tagged with the transaction's undo log and its
// record count at that point:
// - the commit walk of that log gives the pages back (rows, then every tree), once the
//   catalog rows are checked again: a page still named by the table's row or one of its
//   index rows is never freed (a held entry whose change was taken back some other way is
//   then dropped without freeing);
// - a rollback walk that goes back past the entry drops it (the pages stay the restored
//   table's);
// - the close of the database drops what is left (an open transaction is rolled back).
// The other way round, a table or index that a transaction created is given up by that
// transaction's rollback: the undo of the creation (reached after every later record, but
// before the creation's own catalog rows are taken back) hands its storage over
// (`add_created_table`, `add_created_index`), and the end of the same walk frees it once
// the rows are read again and name none of its pages (otherwise it is dropped unfreed).
// A change can also take pages that only its own rows name: the new storage of a table
// rewritten for a column change, the tree of a primary key made over a table's rows. The
// change hands them over as it takes them (`cat_release_taken_pages_on_rollback`), tagged
// with the undo log and its record count before the change: a rollback walk that goes back
// that far frees them at its end (once the restored rows name none of them), and the commit
// walk drops the entry (the pages are the table's).
// Freed pages go back through the file's free-page store, which keeps a page freed since
// the last checkpoint from being taken again before the next one; a crash before that
// checkpoint recovers the file as of the checkpoint (pages still taken), and replay does
// not free them again: at worst they stay taken, never used twice.
//
// Thread-safety: entries are added and settled by the connection tasks of their
// transactions; the list is guarded by its own lock (a leaf), and the pages are freed
// outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/queue_lock.h"

class TableDef;
struct IndexDef;
class UndoLog;
struct StoredTableBinding;

class PageReleaseList {
 public:
  PageReleaseList();
  ~PageReleaseList();
  PageReleaseList(const PageReleaseList&) = delete;
  PageReleaseList& operator=(const PageReleaseList&) = delete;

  // The whole storage of `table` (its row chains and the trees of its indexes as they are
  // loaded now); a reference on the definition is taken. False when the table has no pages
  // of its own to give (nothing held).
  bool add_table(const UndoLog* log, uint32_t position, TableDef* table);
  // The tree of `index`, which has left `table`'s index list: owned from here (freed with
  // the entry); a reference on the table is taken. False when nothing is held (the caller
  // still owns the index).
  bool add_index(const UndoLog* log, uint32_t position, TableDef* table, IndexDef* index);
  // A table whose creation a rollback walking on the current task is undoing (or is about
  // to undo: the next walk on this task): its whole storage (as add_table) is freed when
  // that walk ends. The caller drops the definition and its binding next. A table already
  // held so is not held twice (false).
  bool add_created_table(TableDef* table);
  // The tree of `index`, created by the transaction and unlinked from `table` by the undo
  // of its creation: owned from here, freed when the walk ends (as add_index).
  bool add_created_index(TableDef* table, IndexDef* index);
  // Pages the change that began at `position` of `log` took for `table`: with `root` 0 the
  // table's whole storage as it is loaded now (a rewrite's new storage: its row chains and
  // every tree), else the one tree at `root`. A rollback of the log to `position` or before
  // frees them; its commit drops the entry. A reference on the table is taken; the trees
  // are held as copies of their descriptions (the definition's index list may change
  // meanwhile). False when nothing is held.
  bool add_taken(const UndoLog* log, uint32_t position, TableDef* table, uint32_t root);
  // The end of a walk of `log`: a commit gives the log's entries' pages back; a rollback
  // that left `records_left` records drops the entries added after that point, and frees
  // the creations its own walk undid.
  void walk_finished(const UndoLog* log, bool commit, uint32_t records_left);
  // Every entry dropped without freeing (the database closes).
  void discard_all();
  size_t held() const;

 private:
  struct Entry;
  bool hold_table(std::unique_ptr<Entry> e, TableDef* table);
  bool hold_index(std::unique_ptr<Entry> e, TableDef* table, IndexDef* index);
  static void release_taken(Entry* e);
  void hold(std::unique_ptr<Entry> e);
  bool created_table_held(uint32_t table_id) const;
  static void release(Entry* e);
  static void discard(Entry* e);
  mutable QueueLock lock_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // The entry count, read without the lock: a walk of a list that holds nothing (every
  // commit and rollback but those after a drop or rewrite) takes no lock.
  std::atomic<size_t> count_{0};
};

// The current transaction's commit gives back every page of `table` (dropped or
// rewritten into new storage; called after the change's catalog rows were written).
// Nothing is held for a table without a database runtime, a temporary table or one without
// storage. Never fails the change.
void cat_release_table_pages_at_commit(TableDef* table);
// The same for the tree of `index`, unlinked from `table` with its rows deleted: true when
// the list took the index (it frees it), false when the caller still owns it.
bool cat_release_index_pages_at_commit(TableDef* table, IndexDef* index);
// A rollback of the current transaction to `position` (the undo log's record count before
// the change) or before gives back the pages the change took for `table` (root 0: its whole
// storage as loaded now; else the tree at `root`). Called once the change's catalog rows
// name the pages; never fails the change.
void cat_release_taken_pages_on_rollback(TableDef* table, uint32_t position, uint32_t root);
