// TRUNCATE TABLE's fast path (see dml_statements.h: stmt_truncate_table).
//
// The connection's truncate_with_auto_commit option gates it. On (the default), TRUNCATE
// first checks that the transaction may end now, as ROLLBACK does (81 distributed, 317 in an
// atomic operation, 311 in a log section), whichever way it then goes; Off, it deletes row
// by row as part of the transaction and checks nothing.
//
// A table of the engine's own storage that nothing else must hear of row by row (no trigger,
// not temporary, no foreign key of its own sharing a tree with the key it references, and
// every foreign key naming it belonging to a table without rows and keeping a tree of its
// own) is emptied as a definition statement: the
// connection's open work is committed first, the table is locked exclusively in the new
// transaction, every index is reset to an empty root and the row chain cut back to its first
// page, and the statement record (the text below, as the current user) is written and made
// durable before the statement answers; the commit that follows releases the lock.
//
// Nothing of the emptying is in the undo log: the statement record is how recovery sees it.
// The database file comes back after a crash as of its last checkpoint, and replay executes
// the record again at its place among the row changes. A crash before the record is durable
// therefore recovers the old rows (and the commit before it), one after it recovers none.
// The pages the emptying frees go back through the file's free-page store, which does not
// hand a page out again before the next checkpoint: a recovered file never finds a page
// both in the table and in another chain. A checkpoint cannot fall between the emptying and
// its record: the statement holds the database's modification gate meanwhile.
//
// The fast path needs both the undo logs and the transaction log of the database (without
// them a rollback, or a crash, would go back to the last checkpoint and bring the rows
// back), a transaction that may end here (not inside an atomic operation or a log section),
// and ALTER on the table. Otherwise the caller deletes row by row.
//
// Thread-safety: runs on the connection's task.
#include <string>
#include <vector>

#include "access/access_routines.h"
#include "catalog/catalog_row.h"
#include "catalog/column_def.h"
#include "catalog/catalog_store.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "catalog/user_directory.h"
#include "catalog/option_descriptors.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/option_services.h"
#include "runtime/queue_lock.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/query_nodes.h"
#include "statements/authority.h"
#include "statements/definition_support.h"
#include "statements/dml_statements.h"
#include "txn/log_records.h"
#include "txn/log_replay.h"
#include "txn/log_writer.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/table_access_services.h"
#include "values/table_cursor_services.h"

namespace {

// A name in double quotes, each quote doubled: no name can change the logged statement.
std::string truncate_quoted(const char* name) {
  std::string q = "\"";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '"') q += '"';
    q += *p;
  }
  return q + "\"";
}

// A foreign key whose entries live in the tree of the index it references (the old
// format's shared trees): emptying the table's trees page-wise would take other tables'
// entries with them.
constexpr uint32_t kSharedTreeForeignKey = IDX_FOREIGN_KEY | IDX_OLD_FORMAT;

// Whether the table is of the kind the fast path empties (the storage and the definition
// only; the transaction and the rights are looked at by the caller).
bool truncate_fast_table(TableDef* t) {
  if (t->database == nullptr || t->storage == nullptr || !t->has_flag(TDEF_HAS_STORAGE) ||
      t->has_flag(TDEF_SUPPLIED_TEMP) || t->storage_class != STORAGE_CLASS_LOCAL || t->kind != TABLE_KIND_BASE ||
      table_id_is_system(t->id())) {
    return false;
  }
  // Triggers must see each row go.
  for (void* list : t->trigger_lists) {
    if (list != nullptr) return false;
  }
  cat_table_ensure_indexes(t);
  if (err_pending()) return false;
  for (const IndexDef* index = t->indexes; index != nullptr; index = index->next) {
    if ((index->flags & kSharedTreeForeignKey) == kSharedTreeForeignKey) return false;
  }
  return true;
}

// Whether the rows of a referencing table must be checked row by row: its foreign key keeps
// its entries in a shared tree, or the table holds rows (each would have to be checked
// against the rows going). Unknown answers count as "must".
bool truncate_reference_blocks(TableDef* foreign, uint32_t key_id) {
  if (foreign == nullptr || foreign->storage == nullptr || foreign->storage->live_rows != 0) return true;
  cat_table_ensure_indexes(foreign);
  if (err_pending()) return true;
  for (const IndexDef* index = foreign->indexes; index != nullptr; index = index->next) {
    if ((index->flags & IDX_FOREIGN_KEY) != 0 && index->index_id == key_id && (index->flags & IDX_OLD_FORMAT) != 0) {
      return true;
    }
  }
  return false;
}

// Whether a foreign key naming this table keeps TRUNCATE from its fast path: one whose
// table holds rows or that shares a tree (truncate_reference_blocks). Foreign keys of empty
// tables do not: no row of theirs can name a row that goes. -1 with the error recorded
// when the catalog cannot be read. Sound only while the referencing tables cannot gain
// rows: the fast path asks again under their exclusive locks.
int truncate_referenced(Database* db, uint32_t table_id) {
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_FOREIGN_KEYS);
  if (c == nullptr) return -1;
  tcur_key_value(c, 2, table_id);
  CatalogRow row;
  CatalogRowId at;
  std::vector<std::pair<uint32_t, uint32_t>> keys;  // (referencing table, foreign key id)
  while (tcur_fetch_row(c, &row, &at) == 1) {
    keys.emplace_back(static_cast<uint32_t>(row.number(0)), static_cast<uint32_t>(row.number(1)));
  }
  tcur_close(c);
  if (err_pending()) return -1;
  for (const auto& [foreign_id, key_id] : keys) {
    uint32_t status = ERR_SUCCESS;
    TableDef* foreign = cat_get_table_status(&status, foreign_id, LK_MODE_NONE);
    if (foreign == nullptr) {
      err_clear();
      return 1;
    }
    const bool blocks = truncate_reference_blocks(foreign, key_id);
    foreign->release();
    if (err_pending()) return -1;
    if (blocks) return 1;
  }
  return 0;
}

// The owner's name of a table (the creator's user record), or empty when it cannot be had.
std::string truncate_owner_name(TableDef* t) {
  CatalogUser* owner = db_user_by_id_in(t->database, t->owner);
  std::string name = owner != nullptr && owner->name != nullptr ? owner->name : "";
  if (owner != nullptr) user_release(owner);
  return name;
}

// The connection's truncate_with_auto_commit option (option number 144); its default (On)
// where no connection or option services answer.
uint32_t truncate_option(Connection* connection) {
  if (connection == nullptr || !conn_services_installed() || !dbopt_services_installed()) {
    return uint32_t(g_option_descriptors[BOPT_TRUNCATE_WITH_AUTO_COMMIT].default_value);
  }
  const OptionSet* set = conn_option_set(connection);
  return set != nullptr ? dbopt_value_word(set, bopt_number(BOPT_TRUNCATE_WITH_AUTO_COMMIT))
                        : uint32_t(g_option_descriptors[BOPT_TRUNCATE_WITH_AUTO_COMMIT].default_value);
}

// The emptied table's cached statistics describe rows that are gone: each index's figures
// (entry estimate, depth, growth) are computed again from its empty tree when next asked,
// and each column's equality selectivity learned from the old rows is unknown again.
void truncate_reset_statistics(TableDef* t) {
  for (IndexDef* index = t->indexes; index != nullptr; index = index->next) idx_stats_reset(index);
  for (ColumnDef* column = t->columns; column != nullptr; column = column->next) {
    lock_acquire(&column->stats.lock);
    column->stats.equality_selectivity = -1.0;
    lock_release(&column->stats.lock);
  }
}

LogWriter* truncate_open_log(const TxnConnection* c) {
  if (c->database == nullptr || !(c->database->start_flags & DB_START_TRANSACTION_LOG)) return nullptr;
  LogWriter* w = c->database->log;
  return w != nullptr && w->is_open() ? w : nullptr;
}

// The statement record of the emptying, as the current user, made durable (the commit after
// it writes nothing when nothing else changed). Nothing while replay runs (no open log).
void truncate_log_statement(TxnConnection* c, const std::string& text) {
  LogWriter* w = truncate_open_log(c);
  if (w == nullptr || c->log == nullptr) return;
  UserAuth* user = auth_current_user();
  const std::string user_name = user != nullptr && user->name != nullptr ? user->name : "";
  if (user != nullptr) user_release(user);
  // The text as a character value of the log: a length byte below 255, or 255 and the
  // length in four bytes (least significant first), then the bytes.
  std::string encoded;
  const uint32_t length = static_cast<uint32_t>(text.size());
  if (length < 255) {
    encoded.push_back(static_cast<char>(length));
  } else {
    encoded.push_back(static_cast<char>(255));
    for (int i = 0; i < 4; ++i) encoded.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  encoded += text;
  LogValue value;
  value.bytes = reinterpret_cast<const uint8_t*>(encoded.data());
  value.length = static_cast<uint32_t>(encoded.size());
  const LogName saved = c->log->effective_user;
  // A user name record holds at most 127 bytes; a longer one is the connection's own.
  if (!user_name.empty() && user_name.size() <= 127) {
    c->log->effective_user.text = user_name.data();
    c->log->effective_user.length = static_cast<uint8_t>(user_name.size());
    c->log->effective_user.quoted = false;
  }
  LogEnd end;
  log_write_statement(w, c->log, &value, 1, 0, 1, &end);
  c->log->effective_user = saved;
  if (end.set) log_commit_flush(w, c->log, end);
}

}  // namespace

int stmt_truncate_fast(Connection* connection, const TableNameRecord* name, int64_t* rows) {
  if (err_pending()) return 0;
  CatalogTxn catalog;
  if (!cat_current_txn(&catalog) || catalog.txn == nullptr) {
    err_clear();
    return 0;
  }
  TxnConnection* c = catalog.txn;
  // A logged TRUNCATE run again by replay empties the table as it did, or fails: deleting
  // row by row instead would leave the rows to the transaction's end, which the log does
  // not hold for it. Replay asks no option: the log holds a TRUNCATE that ran this way.
  const bool replaying = (c->flags & TXN_CONN_REPLAYING_STATEMENT) != 0;
  if (!replaying) {
    const uint32_t gate = truncate_option(connection);
    // On: the statement may end the transaction, so it must be able to now (as ROLLBACK
    // asks), whichever way it then goes. Off: row by row inside the transaction.
    if (gate == 1 && !txn_end_allowed(c)) {
      if (rows != nullptr) *rows = 0;
      return 1;
    }
    if (gate == 0) return 0;
  }
  auto not_fast = [replaying](const char* why, TableDef* t) {
    if (t != nullptr) t->release();
    if (!replaying) {
      err_clear();
      return 0;
    }
    if (!err_pending()) err_raise1(ERR_PERMISSION_DENIED, why);
    return 1;
  };
  if (c->internal || c->undo == nullptr || c->database == nullptr || c->atomic_op_start != -1 ||
      c->open_log_sections > 0 || (c->database->start_flags & DB_START_UNDO_LOGS) == 0 ||
      (c->database->start_flags & DB_START_TRANSACTION_LOG) == 0) {
    return not_fast("TRUNCATE of this transaction", nullptr);
  }
  // The lookup alone: the row-by-row path checks its own right (DELETE).
  TableDef* t = auth_open_table_def_checked(name, 0);
  if (t == nullptr) return replaying ? 1 : not_fast("TRUNCATE", nullptr);
  Database* db = t->database;
  if (!truncate_fast_table(t)) return not_fast("TRUNCATE of this table", t);
  if (!auth_check_owner_or_privilege(t->owner, t->id(), PRIV_ALTER)) return not_fast("TRUNCATE (ALTER)", t);
  const int referenced = truncate_referenced(db, t->id());
  if (referenced != 0) return not_fast("TRUNCATE of a table a foreign key names", t);
  const std::string owner = truncate_owner_name(t);
  if (owner.empty()) return not_fast("TRUNCATE of a table without an owner", t);
  const std::string text = "TRUNCATE TABLE " + truncate_quoted(owner.c_str()) + "." + truncate_quoted(t->name_text());
  // A definition statement from here on: the open work is committed first, so that nothing
  // of it can be rolled back over the emptied table.
  if (!txn_commit(c)) {
    t->release();
    return 1;
  }
  // The table (and the tables whose keys could name it) locked for the change in the new
  // transaction; ddl_open_for_change releases the definition when it refuses.
  TableDef* locked = ddl_open_for_change(db, t);
  if (locked == nullptr) return 1;
  t = locked;
  // Between the commit and the lock another connection may have dropped the table (its
  // pages given back), made another of that name, or given it a trigger or a foreign key
  // naming it: the name is looked up again under the lock, and only the same definition,
  // still fit, is emptied. Otherwise the rows go row by row in the new transaction (or, while
  // replaying, the statement fails: the log cannot hold such a change at this point).
  TableDef* again = auth_open_table_def_checked(name, 0);
  const bool same = again == t && truncate_fast_table(t) && truncate_referenced(db, t->id()) == 0;
  if (again != nullptr) again->release();
  if (!same) {
    if (replaying && !err_pending()) err_raise_for_named(ERR_OBJECT_NOT_FOUND, name->table);
    return not_fast("TRUNCATE of a table changed meanwhile", t);
  }
  TxnServices* s = txn_services();
  if (s->exclusive_nesting() == 0) s->gate_enter(c);
  int64_t count = 0;
  StoredTableBinding binding;
  if (cat_bind_stored_table(t, &binding)) {
    count = static_cast<int64_t>(t->storage->live_rows);
    if (tstore_truncate(t->storage, &binding.layout, binding.ref.indexes, binding.ref.index_count, false) == 1 &&
        !err_pending()) {
      truncate_reset_statistics(t);
      truncate_log_statement(c, text);
    } else if (!err_pending()) {
      // A damaged index page stops the emptying (the task's error is set by then).
      err_raise_for_named(ERR_TEXT_GENERATION, t->name_text());
    }
  }
  t->release();
  // The commit ends the modification gate's entry and releases the lock; a failure is rolled
  // back (the emptying itself is not in the undo log: the table stays empty).
  if (err_pending()) {
    txn_rollback(c);
  } else {
    txn_commit(c);
  }
  if (rows != nullptr) *rows = count;
  return 1;
}
