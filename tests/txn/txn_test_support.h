// Shared pieces of the transaction-end and replay tests and of the crash driver (its table's
// log description and connections): undo pages in memory, a model table (rows with a key
// index) changed and restored through the undo log's actions, connections that carry a real
// UndoLog and LogConnection, the model's row operations that record undo and write the real
// log records by hand (stored tables log through their cursors instead), and a replay target
// that applies row changes to the model through the same operations (what the catalog's
// table cursors do for real tables).
//
// The model table: id 100, three INT columns (type code 2, 4 bytes little-endian in the
// stream encoding, NOT NULL), row key = column 0, with a unique index on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"
#include "txn/log_records.h"
#include "txn/log_replay.h"
#include "txn/log_services.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

namespace txntest {

constexpr int32_t kTable = 100;
constexpr uint32_t kColumns = 3;
constexpr uint16_t kIntType = 2;
constexpr uint32_t kRowsPerPage = 200;

// Undo pages in memory: the provider's page operations with a used length, owner and link.
class MemUndoPages : public UndoPageProvider {
 public:
  explicit MemUndoPages(uint32_t size) : size_(size) {}
  uint32_t page_size() override { return size_; }
  uint16_t first_data_offset() override { return 20; }
  uint32_t new_undo_page(uint16_t owner, uint32_t previous) override {
    const uint32_t number = next_++;
    Page& p = pages_[number];
    p.bytes.assign(size_, 0xEE);
    p.owner = owner;
    p.previous = previous;
    p.used = static_cast<uint16_t>(size_);
    return number;
  }
  uint8_t* fix(uint32_t page) override { return pages_.at(page).bytes.data(); }
  void unfix(uint32_t, bool) override {}
  uint16_t used_length(uint32_t page) override { return pages_.at(page).used; }
  void set_used_length(uint32_t page, uint16_t used) override { pages_.at(page).used = used; }
  uint32_t previous_page(uint32_t page) override { return pages_.at(page).previous; }
  void release_page(uint32_t page) override { pages_.erase(page); }
  int32_t page_owner(uint32_t) override { return kTable; }
  size_t live() const { return pages_.size(); }

 protected:
  bool has(uint32_t page) const { return pages_.count(page) != 0; }

 private:
  struct Page {
    std::vector<uint8_t> bytes;
    uint16_t owner = 0;
    uint32_t previous = 0;
    uint16_t used = 0;
  };
  uint32_t size_;
  uint32_t next_ = 1;
  std::map<uint32_t, Page> pages_;
};

struct ModelRow {
  int32_t v[kColumns] = {};
  bool present = true;
  bool operator==(const ModelRow& o) const {
    return present == o.present && std::memcmp(v, o.v, sizeof v) == 0;
  }
};

// Rows by row id and the unique key index (key -> row id) that the undo actions keep exact.
struct ModelStore {
  std::map<uint64_t, ModelRow> rows;
  std::map<int32_t, uint64_t> index;
  uint64_t next_row = 1;
  // The visible rows by key, with a check that the index names exactly the present rows.
  std::map<int32_t, std::vector<int32_t>> by_key(bool* index_exact = nullptr) const {
    std::map<int32_t, std::vector<int32_t>> out;
    size_t present = 0;
    bool exact = true;
    for (const auto& [id, row] : rows) {
      if (!row.present) continue;
      ++present;
      out[row.v[0]] = {row.v[0], row.v[1], row.v[2]};
      auto it = index.find(row.v[0]);
      if (it == index.end() || it->second != id) exact = false;
    }
    if (present != index.size()) exact = false;
    if (index_exact != nullptr) *index_exact = exact;
    return out;
  }
};

inline UndoRow undo_row_of(uint64_t id) {
  UndoRow r;
  r.page = static_cast<uint32_t>(id / kRowsPerPage + 1);
  r.slot = static_cast<uint8_t>(id % kRowsPerPage);
  r.table = kTable;
  return r;
}
inline uint64_t row_id_of(const UndoRow& r) { return static_cast<uint64_t>(r.page - 1) * kRowsPerPage + r.slot; }

inline void put_int(uint8_t* b, int32_t v) { log_put32(b, static_cast<uint32_t>(v)); }
inline int32_t get_int(const uint8_t* b) { return static_cast<int32_t>(log_get32(b)); }

// What the access methods do on rollback and commit, over the model.
class ModelUndoActions final : public UndoActions {
 public:
  explicit ModelUndoActions(ModelStore* s) : s_(s) {}
  bool table_exists(int32_t table) override { return table == kTable; }
  void undelete_row(const UndoRow& row) override {
    ModelRow& r = s_->rows.at(row_id_of(row));
    r.present = true;
    s_->index[r.v[0]] = row_id_of(row);
  }
  void remove_inserted_row(const UndoRow& row) override {
    const uint64_t id = row_id_of(row);
    s_->index.erase(s_->rows.at(id).v[0]);
    s_->rows.erase(id);
  }
  void update_entries(const UndoRow& row, ByteStream* entries, bool restore) override {
    ModelRow& r = s_->rows.at(row_id_of(row));
    for (;;) {
      uint8_t d[2];
      if (!entries->read(d, 2)) return;
      const uint16_t desc = log_get16(d);
      uint8_t b[4];
      if (!(desc & LOG_ENTRY_NULL) && !entries->read(b, 4)) return;
      const uint16_t col = desc & LOG_ENTRY_COLUMN_MASK;
      if (restore && col < kColumns) {
        if (col == 0) s_->index.erase(r.v[0]);
        r.v[col] = get_int(b);
        if (col == 0) s_->index[r.v[0]] = row_id_of(row);
      }
      if (desc & LOG_ENTRY_LAST) return;
    }
  }
  void settle_row(const UndoRow&) override {}
  void restore_database_value(uint32_t) override {}
  void drop_table(int32_t) override {}
  void drop_index(int32_t, uint32_t) override {}
  void unload_table(int32_t) override {}

 private:
  ModelStore* s_;
};

// The log's description of table "dba"."t" number `id`: `count` columns, keyed (uniquely) by
// the first alone, with `key` the one-entry key column list.
inline void describe_log_table(LogTable* table, int32_t id, LogColumn* columns, uint32_t count, uint16_t* key) {
  table->id = id;
  table->owner = LogName{"dba", 3, false};
  table->name = LogName{"t", 1, false};
  table->column_slots = count;
  table->columns = columns;
  table->column_count = count;
  table->row_key_index = 0;
  table->key_columns = key;
  table->key_column_count = 1;
  table->has_unique_key = true;
}

// The model table as the log describes it.
struct ModelLogTable {
  LogColumn columns[kColumns];
  uint16_t key[1] = {0};
  LogTable table;
  ModelLogTable() {
    static const char* names[kColumns] = {"k", "a", "b"};
    for (uint32_t i = 0; i < kColumns; ++i) {
      columns[i].name = LogName{names[i], 1, false};
      columns[i].type_code = kIntType;
      columns[i].type_width = 4;
      columns[i].attributes = 0;
    }
    describe_log_table(&table, kTable, columns, kColumns, key);
  }
};

// A connection: its transaction state, log view and undo log.
struct ModelConn {
  ModelConn(uint16_t number, TxnDatabase* db, UndoPageProvider* pages, UndoActions* actions)
      : undo(pages, actions, number, false, true) {
    log.number = number;
    log.login_user = LogName{"u", 1, false};
    txn.database = db;
    txn.log = &log;
    txn.undo = &undo;
    undo.set_connection(&txn);
  }
  // A pending foreign-key violation as the index layer records it, in a lock owner that
  // holds nothing else (none: the violation resolved, and no owner to release).
  void pend_violation(bool pending) {
    violation = PendingRiEntry{nullptr, nullptr, 0, 0, 1};
    violation_owner.pending_ri = pending ? &violation : nullptr;
    txn.locks = pending ? &violation_owner : nullptr;
  }
  LogConnection log;
  UndoLog undo;
  TxnConnection txn;
  LockOwner violation_owner;
  PendingRiEntry violation{};
};

// Row operations as statement execution performs them: the change, its undo record, its log
// record (when `w` is given and open).
struct ModelOps {
  ModelStore* store;
  ModelLogTable* shape;

  UndoTable undo_table() const {
    UndoTable t;
    t.id = kTable;
    return t;
  }
  bool insert(ModelConn* c, LogWriter* w, int32_t k, int32_t a, int32_t b) {
    if (store->index.count(k)) return false;
    const uint64_t id = store->next_row++;
    ModelRow r;
    r.v[0] = k;
    r.v[1] = a;
    r.v[2] = b;
    store->rows[id] = r;
    store->index[k] = id;
    c->undo.record_insert(undo_row_of(id), undo_table());
    if (w != nullptr && w->is_open()) {
      uint8_t bytes[kColumns][4];
      LogValue values[kColumns];
      for (uint32_t i = 0; i < kColumns; ++i) {
        put_int(bytes[i], r.v[i]);
        values[i].bytes = bytes[i];
        values[i].length = 4;
      }
      LogRowChange ch;
      ch.table = &shape->table;
      ch.new_values = values;
      log_write_insert(w, &c->log, &ch);
    }
    return true;
  }
  bool update(ModelConn* c, LogWriter* w, int32_t k, uint32_t col, int32_t value) {
    auto it = store->index.find(k);
    if (it == store->index.end() || col >= kColumns) return false;
    if (col == 0 && store->index.count(value)) return false;
    ModelRow& r = store->rows.at(it->second);
    const uint64_t id = it->second;
    if (r.v[col] == value) return false;
    uint8_t old_bytes[kColumns][4];
    uint8_t new_bytes[kColumns][4];
    LogValue olds[kColumns];
    LogValue news[kColumns];
    for (uint32_t i = 0; i < kColumns; ++i) {
      put_int(old_bytes[i], r.v[i]);
      put_int(new_bytes[i], i == col ? value : r.v[i]);
      olds[i].bytes = old_bytes[i];
      olds[i].length = 4;
      news[i].bytes = new_bytes[i];
      news[i].length = 4;
      if (i == col) news[i].flags = LOG_VALUE_CHANGED;
    }
    UndoColumnChange change;
    change.column = static_cast<uint16_t>(col);
    change.old_bytes = old_bytes[col];
    change.old_length = 4;
    c->undo.record_update(undo_row_of(id), undo_table(), &change, 1);
    if (col == 0) {
      store->index.erase(r.v[0]);
      store->index[value] = id;
    }
    r.v[col] = value;
    if (w != nullptr && w->is_open()) {
      LogRowChange ch;
      ch.table = &shape->table;
      ch.old_values = olds;
      ch.new_values = news;
      log_write_update(w, &c->log, &ch);
    }
    return true;
  }
  bool remove(ModelConn* c, LogWriter* w, int32_t k) {
    auto it = store->index.find(k);
    if (it == store->index.end()) return false;
    const uint64_t id = it->second;
    store->rows.at(id).present = false;
    store->index.erase(it);
    c->undo.record_delete(undo_row_of(id), undo_table());
    if (w != nullptr && w->is_open()) {
      uint8_t key_bytes[kColumns][4] = {};
      LogValue olds[kColumns];
      put_int(key_bytes[0], k);
      olds[0].bytes = key_bytes[0];
      olds[0].length = 4;
      LogRowChange ch;
      ch.table = &shape->table;
      ch.old_values = olds;
      log_write_delete(w, &c->log, &ch);
    }
    return true;
  }
};

// The log's services of a database without Java classes waiting and without listeners.
class QuietLogServices final : public LogServices {
 public:
  void log_file_grew(uint8_t, uint64_t) override {}
  void advise_no_row_key(uint8_t, const LogTable*) override {}
  uint32_t take_pending_java_classes(uint8_t, uint32_t*, LogValue*, uint32_t) override { return 0; }
};

// Transaction services of a single-task database without gate contention, counting what
// commit and rollback asked for.
class CountingTxnServices : public TxnServices {
 public:
  uint32_t exclusive_nesting() override { return nesting; }
  void leave_exclusive() override { --nesting; }
  void enter_exclusive() override { ++nesting; }
  bool gate_is_clear() override { return true; }
  void gate_enter(TxnConnection*) override { ++gate_entries; }
  void gate_leave_all(TxnConnection*) override { ++gate_leaves; }
  void end_transaction_cursors(TxnConnection*) override {}
  void free_savepoints(TxnConnection*) override {}
  void reset_transaction_marks(TxnConnection*) override {}
  void note_commit_in_request(TxnConnection*) override {}
  bool empty_temporary_tables_at_commit(TxnConnection*) override { return true; }
  int32_t max_temporary_table_id(TxnConnection*) override { return -1; }
  uint32_t checkpoint(TxnDatabase*) override {
    ++checkpoints;
    return ERR_SUCCESS;
  }
  void discard_since_checkpoint(TxnDatabase*) override { ++discards; }
  void foreign_key_names(TxnConnection*, uint32_t, uint32_t index_id, const char** table, const char** name) override {
    static const char* const names[] = {"fk_0", "fk_a", "fk_b"};
    *table = "child";
    *name = index_id < 3 ? names[index_id] : "";
  }
  void yield_repeatedly() override {}
  // Counted from every connection's task (the distributed tests drive several at once).
  std::atomic<uint32_t> nesting{0};
  std::atomic<int> gate_entries{0};
  std::atomic<int> gate_leaves{0};
  std::atomic<int> checkpoints{0};
  std::atomic<int> discards{0};
};

// The connections of a replay into a model store: by number, each with a real undo log, its
// work rolled back when the replay ends it. Row changes go through `ops_` (recording undo,
// writing no log); what a row record means is the subclass's.
class ModelReplayConnections : public ReplayServices {
 public:
  ModelReplayConnections(TxnDatabase* db, ModelStore* store, ModelLogTable* shape)
      : db_(db), pages_(4096), actions_(store), ops_{store, shape} {}
  TxnConnection* connection(uint16_t number) override {
    auto& c = conns_[number];
    if (!c) c = std::make_unique<ModelConn>(number, db_, &pages_, &actions_);
    return &c->txn;
  }
  void end_connection(TxnConnection* c) override {
    txn_rollback_work(c);
    conns_.erase(c->log->number);
  }
  // As the catalog's replay: a connection replay found prepared stays for recovery.
  void end_all_connections() override {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->txn.dtc_replay_state == TXN_DTC_PREPARED) {
        ++it;
        continue;
      }
      txn_rollback_work(&it->second->txn);
      it = conns_.erase(it);
    }
  }
  size_t open_connections() const { return conns_.size(); }
  // The replay's connection of that number, or null when it has none (none made here).
  TxnConnection* existing(uint16_t number) {
    auto it = conns_.find(number);
    return it == conns_.end() ? nullptr : &it->second->txn;
  }

 protected:
  ModelConn* conn_of(TxnConnection* tc) { return conns_.at(tc->log->number).get(); }

  TxnDatabase* db_;
  MemUndoPages pages_;
  ModelUndoActions actions_;
  ModelOps ops_;
  std::map<uint16_t, std::unique_ptr<ModelConn>> conns_;
};

// Reads an UPDATE record's column entries (a descriptor, then a 4-byte value) up to the one
// marked last, as (column, value) pairs; false when the record is cut.
inline bool read_update_entries(ByteStream* in, std::vector<std::pair<uint32_t, int32_t>>* sets) {
  uint8_t b[4];
  for (;;) {
    uint8_t d[2];
    if (!in->read(d, 2)) return false;
    const uint16_t desc = log_get16(d);
    if (!in->read(b, 4)) return false;
    sets->emplace_back(desc & LOG_ENTRY_COLUMN_MASK, get_int(b));
    if (desc & LOG_ENTRY_LAST) return true;
  }
}

// Replay into the model table (kTable).
class ModelReplay final : public ModelReplayConnections {
 public:
  ModelReplay(TxnDatabase* db, ModelStore* store, ModelLogTable* shape)
      : ModelReplayConnections(db, store, shape) {}
  bool table_defined(int32_t table) override { return table == kTable; }
  ReplayApply apply_row(TxnConnection* tc, const ReplayRowChange& change) override {
    ModelConn* c = conn_of(tc);
    ByteStream* in = change.body;
    uint8_t b[4];
    switch (change.kind) {
      case LOGREC_INSERT: {
        int32_t v[kColumns];
        for (uint32_t i = 0; i < kColumns; ++i) {
          if (!in->read(b, 4)) return ReplayApply::CUT;
          v[i] = get_int(b);
        }
        ++applied;
        return ops_.insert(c, nullptr, v[0], v[1], v[2]) ? ReplayApply::APPLIED : ReplayApply::NOT_FOUND;
      }
      case LOGREC_UPDATE: {
        if (!in->read(b, 4)) return ReplayApply::CUT;
        const int32_t key = get_int(b);
        std::vector<std::pair<uint32_t, int32_t>> sets;
        if (!read_update_entries(in, &sets)) return ReplayApply::CUT;
        if (!ops_.store->index.count(key)) return ReplayApply::NOT_FOUND;
        int32_t k = key;
        for (auto [col, value] : sets) {
          ops_.update(c, nullptr, k, col, value);
          if (col == 0) k = value;
        }
        ++applied;
        return ReplayApply::APPLIED;
      }
      case LOGREC_DELETE: {
        if (!in->read(b, 4)) return ReplayApply::CUT;
        ++applied;
        return ops_.remove(c, nullptr, get_int(b)) ? ReplayApply::APPLIED : ReplayApply::NOT_FOUND;
      }
      default:
        err_set(ERR_NOT_SUPPORTED);
        return ReplayApply::FAILED;
    }
  }
  int applied = 0;
};

using KeyedRows = std::map<int32_t, std::vector<int32_t>>;

// A storage workload of several connections over the model table, logged for real: inserts,
// updates (also of the key), deletes, savepoints and rollbacks to them, commits, rollbacks,
// and transactions left open. Each connection changes only its own keys (key % connections
// == its index), as row locks would keep them apart. `committed` is what every acknowledged
// commit left: the rows a recovery must give back exactly.
class Workload {
 public:
  Workload(TxnDatabase* db, int connections, uint32_t seed, uint32_t keys_each = 40)
      : rng_(seed), keys_each_(keys_each) {
    for (int i = 0; i < connections; ++i) {
      conns_.push_back(std::make_unique<ModelConn>(static_cast<uint16_t>(i + 1), db, &pages_, &actions_));
    }
    marks_.resize(conns_.size());
    touched_.resize(conns_.size());
  }
  // One step; true when it was a commit that returned (was acknowledged).
  bool step(LogWriter* w) {
    const size_t i = rng_() % conns_.size();
    ModelConn* c = conns_[i].get();
    const int32_t k = key(i);
    const uint32_t r = rng_() % 100;
    if (r < 30) {
      if (ops_.insert(c, w, k, static_cast<int32_t>(rng_() % 1000), static_cast<int32_t>(rng_() % 1000))) {
        touched_[i].insert(k);
      }
    } else if (r < 48) {
      if (ops_.update(c, w, k, 1 + rng_() % 2, static_cast<int32_t>(rng_() % 1000))) touched_[i].insert(k);
    } else if (r < 53) {
      const int32_t to = key(i);
      if (ops_.update(c, w, k, 0, to)) {
        touched_[i].insert(k);
        touched_[i].insert(to);
      }
    } else if (r < 63) {
      if (ops_.remove(c, w, k)) touched_[i].insert(k);
    } else if (r < 68) {
      marks_[i].push_back(c->undo.new_savepoint());
    } else if (r < 72) {
      if (!marks_[i].empty()) {
        const size_t at = rng_() % marks_[i].size();
        const UndoPosition m = marks_[i][at];
        // The product's rollback to a savepoint: its ROLLBACK_TO record (through the
        // database's log), then the walk.
        txn_rollback_to_savepoint(&c->txn, m.records, m.savepoint);
        marks_[i].resize(at + 1);
      }
    } else if (r < 88) {
      KeyedRows after = committed;
      for (int32_t t : touched_[i]) {
        auto it = store.index.find(t);
        if (it == store.index.end()) {
          after.erase(t);
        } else {
          const ModelRow& row = store.rows.at(it->second);
          after[t] = {row.v[0], row.v[1], row.v[2]};
        }
      }
      if (before_commit) before_commit(after);
      if (!txn_commit(&c->txn)) return false;
      committed = std::move(after);
      touched_[i].clear();
      marks_[i].clear();
      ++commits;
      return true;
    } else {
      txn_rollback(&c->txn);
      touched_[i].clear();
      marks_[i].clear();
    }
    return false;
  }
  // Rolls back the open transactions without logging (the live model's end of the run).
  void abandon() {
    for (auto& c : conns_) c->undo.roll_back_all();
  }

  ModelStore store;
  ModelLogTable shape;
  KeyedRows committed;
  uint64_t commits = 0;
  // Told the rows a commit will leave, before it is asked for.
  std::function<void(const KeyedRows&)> before_commit;

 private:
  int32_t key(size_t i) {
    return static_cast<int32_t>((rng_() % keys_each_) * conns_.size() + i);
  }
  std::mt19937 rng_;
  uint32_t keys_each_;
  MemUndoPages pages_{1024};
  ModelUndoActions actions_{&store};
  ModelOps ops_{&store, &shape};
  std::vector<std::unique_ptr<ModelConn>> conns_;
  std::vector<std::vector<UndoPosition>> marks_;
  std::vector<std::set<int32_t>> touched_;
};

// FNV-1a over the rows, for comparing states across processes.
inline uint64_t rows_digest(const KeyedRows& rows) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](int32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
      h *= 1099511628211ull;
    }
  };
  for (const auto& [k, values] : rows) {
    mix(k);
    for (int32_t v : values) mix(v);
  }
  return h;
}

// Replays the log at `path` into a fresh model, ends every connection (rolling back open
// transactions) and answers the rows with the replay's result; `index_exact` tells whether
// the key index names exactly the present rows.
inline KeyedRows recover_rows(const std::string& path, LogReplayResult* result, bool* index_exact) {
  TxnDatabase db;
  db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;  // the log is not open while replaying
  ModelStore store;
  ModelLogTable shape;
  ModelReplay replay(&db, &store, &shape);
  replay_set_services(&replay);
  LogReader reader;
  if (const int32_t opened = reader.open(path.c_str()); opened != 0) {
    result->status = opened;  // an errno value, or -29988: no valid header page
    replay_set_services(nullptr);
    return {};
  }
  *result = log_replay(&reader, 0, LogReplayMode::REPLAY);
  replay.end_all_connections();
  replay_set_services(nullptr);
  return store.by_key(index_exact);
}

}  // namespace txntest
