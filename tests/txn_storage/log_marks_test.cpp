// Definitions written once per log after a checkpoint: two tables, one with a column set
// (logged with whole rows and column-set codes) and one with a row key, changed by three
// connections; a checkpoint that renews the log (or keeps it); changes again; a crash that
// drops the unsynced writes; and a recovery from the new log (or from the checkpoint's
// position in the kept one). Every row record replays against the table's definition as a
// TABLE_DEF of the replayed part gave it, the independent reader finds that TABLE_DEF before
// each table's first row record, and the rows equal the acknowledged commits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "ckpt_test_support.h"
#include "common/scale_test_support.h"
#include "common/task_trace.h"
#include "platform/file_faults.h"
#include "runtime/error_state.h"
#include "txn/lock_test_support.h"
#include "txn/log_replay.h"
#include "txn/log_test_support.h"
#include "txn/txn_test_support.h"

namespace log_marks_test {

using namespace txntest;

constexpr int32_t kSetTable = 300;        // a column set with a key expression: whole rows
constexpr int32_t kKeyTable = 301;        // the row key is column 0
constexpr int32_t kKeyOffset = 1000000;   // the key table's rows in the shared model store
using Row = std::vector<int32_t>;
using Rows = std::map<int32_t, Row>;      // by key (+ kKeyOffset for the key table)

// The two tables as the log describes them.
struct Shapes {
  ModelLogTable set_shape;
  ModelLogTable key_shape;
  LogColumnSet set;
  int32_t set_columns[2] = {1, 2};
  uint8_t expression[2] = {1, 'a'};   // the key expression's SQL text, as a character value
  Shapes() {
    set.id = 5;
    set.has_key_expression = true;
    set.key_expression = LogValue{expression, 2, false, 0};
    set.columns = set_columns;
    set.column_count = 2;
    set_shape.table.id = kSetTable;
    set_shape.table.name = LogName{"s", 1, false};
    set_shape.table.column_sets = &set;
    set_shape.table.column_set_count = 1;
    set_shape.table.row_key_index = -1;  // chosen by the log: whole rows, for the column set
    key_shape.table.id = kKeyTable;
    key_shape.table.name = LogName{"k", 1, false};
  }
};

// One row's values in their stream forms, and the column set's key (a character value made
// of column 1, so that updates of that column change the key: code 4).
struct Image {
  uint8_t bytes[kColumns][4];
  LogValue values[kColumns];
  uint8_t key_bytes[16];
  LogValue key;
  Image(const Row& r, int32_t changed = -1) {
    for (uint32_t i = 0; i < kColumns; ++i) {
      put_int(bytes[i], r[i]);
      values[i] = LogValue{bytes[i], 4, false, static_cast<uint16_t>(static_cast<int32_t>(i) == changed ? LOG_VALUE_CHANGED : 0)};
    }
    const int n = std::snprintf(reinterpret_cast<char*>(key_bytes + 1), sizeof key_bytes - 1, "a%d", r[1]);
    key_bytes[0] = static_cast<uint8_t>(n);
    key = LogValue{key_bytes, static_cast<uint32_t>(n + 1), false, 0};
  }
};

// The changes of a live connection, logged by hand as statement execution logs them.
struct Live {
  LogConnection log;
  std::set<int32_t> touched;
};

// Replay into one model store holding both tables (the key table's keys shifted), with real
// undo logs: every row record must come with its table's logged definition.
class TwoTableReplay final : public ModelReplayConnections {
 public:
  explicit TwoTableReplay(TxnDatabase* db) : ModelReplayConnections(db, &store, nullptr) {}
  bool table_defined(int32_t table) override { return table == kSetTable || table == kKeyTable; }
  ReplayApply apply_row(TxnConnection* tc, const ReplayRowChange& change) override {
    const ReplayTable* shape = change.shape;
    const bool set_table = change.table == kSetTable;
    if (shape == nullptr || shape->columns.size() != kColumns ||
        shape->sets.size() != (set_table ? 1u : 0u) || shape->key.size() != (set_table ? 0u : 1u)) {
      ++without_definition;
      err_set(ERR_NOT_SUPPORTED);
      return ReplayApply::FAILED;
    }
    ModelConn* c = conn_of(tc);
    const int32_t shift = set_table ? 0 : kKeyOffset;
    ByteStream* in = change.body;
    uint8_t b[4];
    int32_t v[kColumns];
    auto read_row = [&](uint32_t columns) {
      for (uint32_t i = 0; i < columns; ++i) {
        if (!in->read(b, 4)) return false;
        v[i] = get_int(b);
      }
      return true;
    };
    // Whole rows identify a row of the column-set table; the key column the other's.
    const uint32_t key_columns = set_table ? kColumns : 1;
    switch (change.kind) {
      case LOGREC_INSERT:
        if (!read_row(kColumns)) return ReplayApply::CUT;
        return ops_.insert(c, nullptr, v[0] + shift, v[1], v[2]) ? ReplayApply::APPLIED : ReplayApply::NOT_FOUND;
      case LOGREC_DELETE: {
        if (!read_row(key_columns)) return ReplayApply::CUT;
        if (!matches(v[0] + shift, v, key_columns)) return ReplayApply::NOT_FOUND;
        return ops_.remove(c, nullptr, v[0] + shift) ? ReplayApply::APPLIED : ReplayApply::NOT_FOUND;
      }
      case LOGREC_UPDATE: {
        if (!read_row(key_columns)) return ReplayApply::CUT;
        const int32_t key = v[0] + shift;
        if (!matches(key, v, key_columns)) return ReplayApply::NOT_FOUND;
        std::vector<std::pair<uint32_t, int32_t>> sets;
        if (!read_update_entries(in, &sets)) return ReplayApply::CUT;
        for (auto [col, value] : sets) {
          if (col == 0 || col >= kColumns) return ReplayApply::NOT_FOUND;  // keys never change here
          ops_.update(c, nullptr, key, col, value);
        }
        return ReplayApply::APPLIED;
      }
      default:
        err_set(ERR_NOT_SUPPORTED);
        return ReplayApply::FAILED;
    }
  }
  // The logged image equals the stored row (a whole-row image names every column).
  bool matches(int32_t key, const int32_t* v, uint32_t columns) const {
    auto it = store.index.find(key);
    if (it == store.index.end()) return false;
    const ModelRow& r = store.rows.at(it->second);
    for (uint32_t i = 1; i < columns; ++i)
      if (r.v[i] != v[i]) return false;
    return true;
  }
  void load(const Rows& rows) {
    for (const auto& [k, r] : rows) {
      ModelRow m;
      m.v[0] = k;
      m.v[1] = r[1];
      m.v[2] = r[2];
      const uint64_t id = store.next_row++;
      store.rows[id] = m;
      store.index[k] = id;
    }
  }
  Rows rows() const {
    Rows out;
    for (const auto& [k, id] : store.index) {
      const ModelRow& r = store.rows.at(id);
      out[k] = {r.v[0] >= kKeyOffset ? r.v[0] - kKeyOffset : r.v[0], r.v[1], r.v[2]};
    }
    return out;
  }

  ModelStore store;  // constructed after the base, which only keeps its address
  int without_definition = 0;
};

class LogMarksTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    txn_set_services(&txn_services_);
    log_set_services(&log_services_);
    dir_ = logtest::scratch_dir(std::string("marks_") + (GetParam() ? "renew" : "keep"));
  }
  void TearDown() override {
    test_file_faults_reset();
    txn_set_services(nullptr);
    log_set_services(nullptr);
  }

  CountingTxnServices txn_services_;
  QuietLogServices log_services_;
  ckpt_test::TestTxnServices services_;
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Renewal, LogMarksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Renewed" : "Kept"; });

// One round: changes, the checkpoint, changes again, the crash, the recovery.
TEST_P(LogMarksTest, DefinitionsAreLoggedAgainAfterACheckpointAndRecoveryDecodesWithThem) {
  const bool renew = GetParam();
  locktest::run_as_task(TaskMode::Thread, [&] {
    const int rounds = rowan_test::scaled(6, 2);
    for (int round = 0; round < rounds; ++round) {
      TASK_TRACE(round);
      std::mt19937 rng(static_cast<uint32_t>(round) * 977 + (renew ? 1 : 2));
      const std::string cmd = "rm -f '" + dir_ + "'/m.log*";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      DatabaseLog db;
      db.database = 1;
      db.page_shift = 12;
      db.services = &services_;
      db.keeps_log = true;
      db.renew_log_after_checkpoint = renew;
      std::snprintf(db.directory, sizeof db.directory, "%s", dir_.c_str());
      ASSERT_EQ(log_open_files(&db, "m.log", nullptr, LOG_OPEN_CREATE), 0);
      test_file_track_unsynced(true);
      Shapes shapes;
      std::vector<std::unique_ptr<Live>> conns;
      services_.clients.clear();
      for (uint16_t n = 1; n <= 3; ++n) {
        conns.push_back(std::make_unique<Live>());
        conns.back()->log.number = n;
        conns.back()->log.login_user = LogName{"u", 1, false};
        services_.clients.push_back(TxnClient{nullptr, &conns.back()->log, nullptr, true});
      }
      Rows acked, live;
      auto commit = [&](Live* c) {
        LogEnd end;
        log_write_commit(db.writer, &c->log, nullptr, &end);
        log_commit_flush(db.writer, &c->log, end);
        for (int32_t k : c->touched) {
          if (live.count(k)) acked[k] = live[k];
          else acked.erase(k);
        }
        c->touched.clear();
      };
      auto run = [&](int steps) {
        for (int step = 0; step < steps; ++step) {
          const size_t ci = rng() % conns.size();
          Live* c = conns[ci].get();
          const bool set_table = rng() % 2 == 0;
          LogTable* t = set_table ? &shapes.set_shape.table : &shapes.key_shape.table;
          const int32_t k = static_cast<int32_t>((rng() % 40) * conns.size() + ci);
          const int32_t stored = k + (set_table ? 0 : kKeyOffset);
          LogRowChange ch;
          ch.table = t;
          ch.has_set_values = set_table;
          const uint32_t what = rng() % 100;
          if (what < 35) {
            if (live.count(stored)) continue;
            const Row r{k, static_cast<int32_t>(rng() % 10), static_cast<int32_t>(rng() % 1000)};
            Image img(r);
            ch.new_values = img.values;
            ch.set_new_keys = &img.key;
            log_write_insert(db.writer, &c->log, &ch);
            live[stored] = r;
          } else if (what < 60) {
            if (!live.count(stored)) continue;
            const Row before = live[stored];
            Row after = before;
            const int col = 1 + static_cast<int>(rng() % 2);
            after[col] = static_cast<int32_t>(rng() % (col == 1 ? 10 : 1000));
            if (after == before) continue;
            Image old_img(before), new_img(after, col);
            ch.old_values = old_img.values;
            ch.new_values = new_img.values;
            ch.set_old_keys = &old_img.key;
            ch.set_new_keys = &new_img.key;
            log_write_update(db.writer, &c->log, &ch);
            live[stored] = after;
          } else if (what < 72) {
            if (!live.count(stored)) continue;
            Image img(live[stored]);
            ch.old_values = img.values;
            ch.set_old_keys = &img.key;
            log_write_delete(db.writer, &c->log, &ch);
            live.erase(stored);
          } else if (what < 92) {
            commit(c);
            continue;
          } else {
            log_write_rollback(db.writer, &c->log);
            for (int32_t t2 : c->touched) {
              if (acked.count(t2)) live[t2] = acked[t2];
              else live.erase(t2);
            }
            c->touched.clear();
            continue;
          }
          c->touched.insert(stored);
        }
      };
      run(100 + static_cast<int>(rng() % 300));
      // Between transactions: every connection ends its own, then the checkpoint.
      for (auto& c : conns) commit(c.get());
      ASSERT_EQ(ckpt_database(&db, nullptr, 1, 0, 0), ERR_SUCCESS);
      const Rows at_checkpoint = acked;
      ASSERT_EQ(live, acked);
      // Recovery reads the renewed log from its first record, or the kept one from the
      // checkpoint's end.
      LogPosition from = 0;
      if (!renew) {
        db.writer->writer_enter();
        from = db.writer->log_end_position();
        db.writer->writer_leave();
      }
      run(100 + static_cast<int>(rng() % 600));
      // The crash: unsynced writes dropped; open transactions stay as they are.
      test_file_crash(rng());
      test_file_faults_reset();
      log_unregister_writer(db.writer);
      delete db.writer;
      db.writer = nullptr;
      services_.clients.clear();

      const std::string path = dir_ + "/m.log";
      TxnDatabase txn_db;
      txn_db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      TwoTableReplay replay(&txn_db);
      replay.load(at_checkpoint);
      replay_set_services(&replay);
      LogReader reader;
      ASSERT_EQ(reader.open(path.c_str()), 0);
      const LogReplayResult result = log_replay(&reader, from, LogReplayMode::REPLAY);
      replay.end_all_connections();
      replay_set_services(nullptr);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(replay.without_definition, 0);
      Rows want;
      for (const auto& [k, r] : acked) want[k] = r;
      EXPECT_EQ(replay.rows(), want);

      // The independent reader: from the recovery's start, each table's TABLE_DEF comes
      // before its first row record.
      int status = 0;
      const std::string out = logtest::run_log_reader(path, &status);
      EXPECT_TRUE(status == 0 || out.find("cut by the end of the log") != std::string::npos) << out;
      std::istringstream lines(out);
      std::string line;
      std::set<std::string> defined;
      int row_records = 0;
      while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '@') continue;
        if (std::stoull(line.substr(1)) < from) continue;
        const size_t k = line.find(" kind=");
        const size_t t = line.find(" table=");
        if (k == std::string::npos || t == std::string::npos) continue;
        const int kind = std::atoi(line.c_str() + k + 6);
        const std::string table = line.substr(t + 7, line.find(' ', t + 7) - (t + 7));
        if (kind == LOGREC_TABLE_DEF) defined.insert(table);
        if (kind == LOGREC_INSERT || kind == LOGREC_UPDATE || kind == LOGREC_DELETE) {
          ++row_records;
          EXPECT_TRUE(defined.count(table)) << "row record of table " << table << " before its definition: " << line;
        }
      }
      EXPECT_GT(row_records, 0);
      EXPECT_EQ(defined.size(), 2u) << out;
    }
  });
}

}  // namespace log_marks_test
