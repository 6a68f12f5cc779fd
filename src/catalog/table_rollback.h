// The catalog's side of rollback and log replay over stored tables.
//
// TableUndoActions: what the undo log's walk does to stored tables (txn/undo_log.h): an
// insert taken back loses its index entries and its row; a delete taken back has its deleted
// mark cleared (the row never left its slot, so it returns at its own row id) and its index
// entries put back; an update taken back has the old values written again with the changed
// indexes' entries moved; at commit a deleted row leaves its slot.
//
// TableReplayServices: the replay services of a database (txn/log_replay.h): connections by
// number, each with its undo log over the database's undo pages, and the logged row changes
// applied through table cursors (so replayed changes are recorded for undo as the originals
// were, and a transaction left open is rolled back like any other). Row images are read by
// the table's layout, so a record whose table the replayed log defined with another image
// (other columns, other null bits) stops replay as a bad log rather than being misread.
//
// Thread-safety: both belong to the one task that opens (and recovers) the database, or to
// the connection's task for the undo actions; the tables' storage and indexes are changed
// under their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "catalog/catalog_store.h"
#include "catalog/page_release.h"
#include "catalog/table_row_access.h"
#include "txn/log_records.h"
#include "txn/log_replay.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "txn/undo_pages.h"

struct TableList;

class TableUndoActions final : public UndoActions {
 public:
  explicit TableUndoActions(const StoredTableDirectory* tables) : tables_(tables) {}
  // The database whose loaded definitions (`db`) and database-level values (`txn_db`) the
  // undo of definitions and values reaches; without one those records are "not available".
  void set_database(Database* db, TxnDatabase* txn_db) {
    db_ = db;
    txn_db_ = txn_db;
  }
  bool table_exists(int32_t table) override { return tables_->find(table) != nullptr; }
  // The database's actions know no connection's temporary tables: records of them (the
  // chain of a transaction open at a checkpoint, rolled back by recovery) are passed over,
  // their rows having gone with the temporary file.
  bool temporary_table_exists(int32_t) override { return false; }
  void undelete_row(const UndoRow& row) override;
  void remove_inserted_row(const UndoRow& row) override;
  void update_entries(const UndoRow& row, ByteStream* entries, bool restore) override;
  void settle_row(const UndoRow&) override {}
  void purge_deleted_row(const UndoRow& row) override;
  // A database-level value goes back to the database (txn_restore_database_value).
  void restore_database_value(uint32_t value) override;
  // A table created in the transaction loses its loaded definition (cat_drop_table_by_id)
  // and its binding (db_table_creation_undone); the rows written after its table row were
  // undone before this record is reached, the table row itself is undone next. Its
  // storage is given back at the end of the walk (page_release.h).
  void drop_table(int32_t table) override;
  // An index created in the transaction loses its definition (cat_forget_index_def) and,
  // when the directory's view of the table ends with it, leaves that view too (an index
  // created in a transaction is the last of its table until older records are undone).
  // Its tree is given back at the end of the walk.
  void drop_index(int32_t table, uint32_t index) override;
  // A changed definition is unloaded, to be read again from its restored catalog rows; the
  // record of the Java classes' table (JCLS_ROWS_MARKER_TABLE) rebuilds the registry of types
  // and Java classes from its restored rows instead (jcls_registry_reload).
  void unload_table(int32_t table) override;
  // The end of a walk settles the pages the log's committed changes gave up (page_release.h).
  void walk_finished(const UndoLog* log, bool commit, uint32_t records_left) override {
    releases_.walk_finished(log, commit, records_left);
  }
  PageReleaseList* page_releases() { return &releases_; }
  // Recovery's actions check each record against the tables before acting: a row record
  // names a row of its table (rowpg_check_row) in the state its kind leaves (deleted for
  // a delete, present for an insert or update), an update's entries name columns of the
  // table and hold their old values, and the indexes take the keys back. A record that
  // fails is refused (damaged() answers true, the walk stops, nothing of it is applied);
  // without the mark such a record stops the server as an internal check.
  void set_refuse_damage(bool on) { refuse_ = on; }
  bool damaged() const override { return damaged_; }
  // row_holds for the row of an update record (read after its entries).
  bool row_holds_for_update(StoredTableRef* t, const UndoRow& row);

 private:
  StoredTableRef* table_of(const UndoRow& row);
  // The row of a row record, checked when damage is refused: the row holds (its pieces and
  // values) and its first piece carries the deleted mark exactly when `deleted`.
  bool row_holds(StoredTableRef* t, const UndoRow& row, bool deleted);
  bool refuse(uint32_t check, const char* what);
  bool refuse_ = false;
  bool damaged_ = false;
  bool gives_pages_back() const;
  PageReleaseList releases_;
  const StoredTableDirectory* tables_;
  Database* db_ = nullptr;
  TxnDatabase* txn_db_ = nullptr;
};

// The undo actions of one client connection: rows of its declared temporary tables (undo
// kinds 5, 6, 7; their ids are the connection's own, unknown to the database's directory)
// are found in its list of temporary tables and changed over their pages in the temporary
// file; every other record goes to the database's actions. A table is bound once per walk
// (held by a reference until the walk ends). A table dropped since the change, gone with
// its pages, passes its records over (its id is never handed out again while the
// connection lasts). At commit a table whose rows go at commit was emptied before the walk:
// its deleted rows are not looked for.
// Thread-safety: the connection's task alone (its undo log's walks).
class ConnectionUndoActions final : public UndoActions {
 public:
  ConnectionUndoActions(UndoActions* database, TableList* temps) : database_(database), temps_(temps) {}
  ~ConnectionUndoActions() override;
  ConnectionUndoActions(const ConnectionUndoActions&) = delete;
  ConnectionUndoActions& operator=(const ConnectionUndoActions&) = delete;
  bool table_exists(int32_t table) override { return database_->table_exists(table); }
  bool temporary_table_exists(int32_t table) override;
  void undelete_row(const UndoRow& row) override;
  void remove_inserted_row(const UndoRow& row) override;
  void update_entries(const UndoRow& row, ByteStream* entries, bool restore) override;
  void settle_row(const UndoRow& row) override;
  void purge_deleted_row(const UndoRow& row) override;
  void restore_database_value(uint32_t value) override { database_->restore_database_value(value); }
  void drop_table(int32_t table) override { database_->drop_table(table); }
  void drop_index(int32_t table, uint32_t index) override { database_->drop_index(table, index); }
  void unload_table(int32_t table) override { database_->unload_table(table); }
  void walk_ended() override;
  void walk_finished(const UndoLog* log, bool commit, uint32_t records_left) override {
    database_->walk_finished(log, commit, records_left);
  }

 private:
  struct Bound {
    TableDef* table = nullptr;  // one reference
    StoredTableBinding binding;
  };
  StoredTableRef* temporary_table(int32_t id);
  StoredTableRef* temporary_of(const UndoRow& row);
  bool emptied_at_commit(const UndoRow& row) const;
  UndoActions* database_;
  TableList* temps_;
  std::vector<std::unique_ptr<Bound>> bound_;
};

class TableReplayServices final : public ReplayServices {
 public:
  TableReplayServices(TxnDatabase* db, UndoPageProvider* pages, const StoredTableDirectory* tables, bool wide_ids);
  ~TableReplayServices() override;
  TxnConnection* connection(uint16_t number) override;
  void end_connection(TxnConnection* c) override;
  // Rolls back every connection's open transaction, stopping at the first walk that met a
  // damaged undo record (undo_damaged; the rest are left for abandon_connections).
  void end_all_connections() override;
  // Whether a walk of this recovery met a damaged undo record (its state is to be abandoned).
  bool undo_damaged() const;
  // The connections dropped without ending their transactions (a recovery that failed: its
  // state is discarded, never rolled back over).
  void abandon_connections();
  bool table_defined(int32_t table) override { return tables_->find(table) != nullptr; }
  ReplayApply apply_row(TxnConnection* c, const ReplayRowChange& change) override;
  // Before the log is replayed: the undo chain of a transaction open at the last checkpoint
  // goes to the connection of its number (made here, as replay would make it), whose
  // transaction is then open, so that the replay's own records for it land on top and its
  // end (a logged commit or rollback, or the end of recovery) covers the changes from before
  // the checkpoint too. `pages` is the chain's length.
  void attach_undo_chain(const UndoChain& chain, uint32_t pages);
  size_t open_connections() const { return conns_.size(); }
  // The replay's connections (a prepared distributed transaction among them is resolved
  // by the end of recovery before the rest are ended).
  std::vector<TxnConnection*> connections();
  TableUndoActions* undo_actions() { return &actions_; }

 private:
  struct Conn {
    Conn(uint16_t number, TxnDatabase* db, UndoPageProvider* pages, UndoActions* actions, bool wide);
    LogConnection log;
    UndoLog undo;
    TxnConnection txn;
  };
  TxnDatabase* db_;
  UndoPageProvider* pages_;
  const StoredTableDirectory* tables_;
  bool wide_ids_;
  TableUndoActions actions_;
  std::map<uint16_t, std::unique_ptr<Conn>> conns_;
};
