// Transactions open across a checkpoint: their undo records from before it live in undo
// pages of the database file, which the checkpoint writes and names in the main header.
// After a crash (cached changes lost, unsynced writes dropped) the reopened database finds
// those chains, gives them to the replay connections of the same numbers, replays the log
// from the checkpoint, and the transactions still open at the end are rolled back over both
// their old and their replayed records: the rows are exactly the acknowledged commits, the
// table check passes, and a checkpoint after recovery records no chain any more.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/scale_test_support.h"
#include "table_recovery_test_support.h"
#include "catalog/database_storage.h"
#include "txn/undo_pages.h"

namespace open_undo_recovery_test {

using table_recovery_support::LiveConn;
using table_recovery_support::Rows;
using table_recovery_support::SavedTable;
using table_recovery_support::TableRecoveryTest;

class OpenUndoRecoveryTest : public TableRecoveryTest {
 protected:
  struct Figures {
    int open_at_checkpoint = 0;   // connections with an open transaction at a checkpoint
    int chains_recovered = 0;
    int committed_across = 0;     // transactions open at a checkpoint, committed after it
    uint32_t longest_chain = 0;   // pages
  };

  // Page `index` of the file as the cache holds it (the ends the write exchanges put back).
  std::vector<uint8_t> file_page(uint32_t index) { return store_test::read_file_page(path_, index); }
  // Writes `image` (the cache's form) as page `index` of the file, past the write's checks.
  void put_file_page(uint32_t index, std::vector<uint8_t> image) {
    store_test::write_file_page(path_, index, std::move(image));
  }

  // The test database as the storage opens it, with its log.
  DatabaseStorageConfig storage_config() {
    DatabaseStorageConfig config;
    config.number = store_test::DB;
    config.file = path_.c_str();
    config.log_name = "ck.log";
    config.services = &services_;
    return config;
  }

  // The log record of a change, as statement execution writes it.
  void logged(LiveConn* c, const std::vector<int32_t>* old_row, const std::vector<int32_t>* new_row, int changed) {
    uint8_t ob[3][4];
    uint8_t nb[3][4];
    LogValue o[3];
    LogValue n[3];
    for (int i = 0; i < 3; ++i) {
      if (old_row != nullptr) {
        txntest::put_int(ob[i], (*old_row)[i]);
        o[i].bytes = ob[i];
        o[i].length = 4;
      }
      if (new_row != nullptr) {
        txntest::put_int(nb[i], (*new_row)[i]);
        n[i].bytes = nb[i];
        n[i].length = 4;
        if (i == changed) n[i].flags = LOG_VALUE_CHANGED;
      }
    }
    LogRowChange ch;
    ch.table = &shape_.table;
    ch.old_values = old_row != nullptr ? o : nullptr;
    ch.new_values = new_row != nullptr ? n : nullptr;
    if (old_row == nullptr) log_write_insert(db_.writer, &c->log, &ch);
    else if (new_row == nullptr) log_write_delete(db_.writer, &c->log, &ch);
    else log_write_update(db_.writer, &c->log, &ch);
  }

  // One change of connection `ci` on one of its own keys (row locks would keep them apart).
  void change(std::mt19937& rng, LiveConn* c, size_t ci, size_t conns, Rows& live) {
    const int32_t k = static_cast<int32_t>((rng() % 80) * conns + ci);
    TableRowAccess cur(&ref_, &c->undo);
    const uint32_t what = rng() % 100;
    if (!live.count(k) || what < 20) {
      if (live.count(k)) return;
      const std::vector<int32_t> r = random_row(k, rng);
      for (uint32_t i = 0; i < 3; ++i) set(&cur, i, r[i]);
      ASSERT_EQ(cur.insert(), STAB_OK);
      logged(c, nullptr, &r, -1);
      live[k] = r;
    } else if (what < 70) {
      ASSERT_EQ(find(&cur, k), 1u);
      const auto [col, v] = random_change(rng);
      std::vector<int32_t> r = live[k];
      if (r[col] == v) return;
      set(&cur, col, v);
      ASSERT_EQ(cur.update(), STAB_OK);
      const std::vector<int32_t> old_row = r;
      r[col] = v;
      logged(c, &old_row, &r, col);
      live[k] = r;
    } else {
      ASSERT_EQ(find(&cur, k), 1u);
      ASSERT_EQ(cur.remove(), STAB_OK);
      logged(c, &live[k], nullptr, -1);
      live.erase(k);
    }
    c->touched.insert(k);
  }

  static void end_transaction(LiveConn* c, bool commit, Rows& live, Rows& acked) {
    if (commit) {
      ASSERT_TRUE(txn_commit(&c->txn));
      for (int32_t t : c->touched) {
        if (live.count(t)) acked[t] = live[t];
        else acked.erase(t);
      }
    } else {
      ASSERT_TRUE(txn_rollback(&c->txn));
      for (int32_t t : c->touched) {
        if (acked.count(t)) live[t] = acked[t];
        else live.erase(t);
      }
    }
    c->touched.clear();
  }

  // The recovery as the database open's steps, one by one.
  void recover_by_steps(const SavedTable& saved, const Rows& acked, int open_at_last_checkpoint, uint32_t seed,
                        Figures* figures) {
    ASSERT_EQ(open_db(ext0_, false), 0);
    const LogPosition from = hdr_get_log_position(disk_page(0).data());
    attach_table(&saved);
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    DatabaseUndoPages pages(store_test::DB);
    UndoChain chains[4];
    uint32_t lengths[4] = {};
    uint32_t count = 0;
    ASSERT_EQ(pages.recorded_chains(dbf_read_undo_chains(set_.get()), chains, 4, &count, lengths), 0);
    EXPECT_EQ(count, static_cast<uint32_t>(open_at_last_checkpoint));
    figures->chains_recovered += static_cast<int>(count);
    {
      TableReplayServices replay(&db, &pages, &tables_, false);
      for (uint32_t i = 0; i < count; ++i) {
        pages.adopt_chain(chains[i], lengths[i]);
        replay.attach_undo_chain(chains[i], lengths[i]);
      }
      replay_set_services(&replay);
      LogReader reader;
      ASSERT_EQ(reader.open(log_path().c_str()), 0);
      EXPECT_EQ(log_replay(&reader, from, LogReplayMode::REPLAY).status, 0);
      replay.end_all_connections();
      replay_set_services(nullptr);
    }
    EXPECT_EQ(rows(), acked) << "seed " << seed;
    EXPECT_EQ(pages.pages_in_use(), 0u);
    // The checkpoint after recovery records no chain.
    page_log_flush_install(log_page_flush_service());
    init_log_state();
    ASSERT_EQ(log_open_files(&db_, "ck.log", nullptr, LOG_OPEN_CREATE), 0);
    db_.undo_pages = &pages;
    checkpoint_now();
    db_.undo_pages = nullptr;
    EXPECT_EQ(hdr_get_value_h(disk_page(0).data()), 0u);
    detach_table();
    cache_->invalidate_database(store_test::DB, false);
    drop_writer();
    page_log_flush_install(nullptr);
    close_db();
  }

  // The recovery through the database open of the storage: db_storage_open (which installs
  // the storage services of the process) and db_storage_recover.
  void recover_through_storage_open(const SavedTable& saved, const Rows& acked, int open_at_last_checkpoint,
                                    uint32_t seed, Figures* figures) {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, storage_config()), 0);
    attach_table(&saved);
    rowdb_.files = &storage.files;
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = storage.log.writer;
    services_.clients.clear();
    DatabaseRecovery recovery;
    recovery.tables = &tables_;
    recovery.txn = &db;
    const DatabaseRecoveryResult result = db_storage_recover(&storage, recovery);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.checkpoint, ERR_SUCCESS);
    EXPECT_EQ(result.chains, static_cast<uint32_t>(open_at_last_checkpoint));
    EXPECT_EQ(db.log, storage.log.writer);
    figures->chains_recovered += static_cast<int>(result.chains);
    EXPECT_EQ(rows(), acked) << "seed " << seed;
    EXPECT_EQ(storage.undo_pages->pages_in_use(), 0u);
    // The checkpoint that ended the recovery records no chain.
    {
      std::vector<uint8_t> header(store_test::PAGE);
      std::ifstream f(path_, std::ios::binary);
      f.read(reinterpret_cast<char*>(header.data()), store_test::PAGE);
      EXPECT_EQ(hdr_get_value_h(header.data()), 0u);
    }
    detach_table();
    thr_current_task()->exclusive_nesting = 1;
    db_storage_close(&storage, nullptr);
    thr_current_task()->exclusive_nesting = 0;
  }

  void round(uint32_t seed, Figures* figures, bool through_storage_open) {
    std::mt19937 rng(seed);
    cache_test::set_crash_seed(rng());
    Rows acked;
    SavedTable saved;
    int open_at_last_checkpoint = 0;
    start_cache(512);
    cache_test::in_task([&] {
      saved = start_crash_round();
      DatabaseUndoPages pages(store_test::DB);
      db_.undo_pages = &pages;
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      db.log = db_.writer;
      TableUndoActions actions(&tables_);
      std::vector<std::unique_ptr<LiveConn>> conns;
      for (uint16_t n = 1; n <= 3; ++n) conns.push_back(std::make_unique<LiveConn>(n, &db, &pages, &actions));
      services_.clients.clear();
      for (auto& c : conns) services_.clients.push_back(TxnClient{nullptr, &c->log, &c->undo, true});
      // Committed rows to change, then work left open by connection 1 long enough to span
      // undo pages, and some by the others.
      Rows live;
      for (int i = 0; i < 120; ++i) {
        const size_t ci = rng() % conns.size();
        change(rng, conns[ci].get(), ci, conns.size(), live);
        if (HasFatalFailure()) return;
      }
      for (auto& c : conns) end_transaction(c.get(), true, live, acked);
      const int checkpoints = 1 + static_cast<int>(rng() % 2);
      std::set<LiveConn*> open_at_checkpoint;
      for (int k = 0; k < checkpoints; ++k) {
        const int steps = 700 + static_cast<int>(rng() % 300);
        for (int i = 0; i < steps; ++i) {
          const size_t ci = (rng() % 4 == 0) ? 1 + rng() % 2 : 0;
          change(rng, conns[ci].get(), ci, conns.size(), live);
          if (HasFatalFailure()) return;
        }
        checkpoint_now();
        saved = save();
        open_at_last_checkpoint = 0;
        for (auto& c : conns)
          if (!c->undo.empty()) {
            ++open_at_last_checkpoint;
            open_at_checkpoint.insert(c.get());
            figures->longest_chain = std::max(figures->longest_chain, c->undo.pages_in_use());
          }
        figures->open_at_checkpoint += open_at_last_checkpoint;
      }
      EXPECT_EQ(hdr_get_value_h(disk_page(0).data()) >> 32, static_cast<uint64_t>(open_at_last_checkpoint));
      // After the checkpoint: more changes; some transactions open at it end (a commit keeps
      // the changes from before the checkpoint, a rollback takes them back).
      const int after = static_cast<int>(rng() % 200);
      for (int i = 0; i < after; ++i) {
        const size_t ci = rng() % conns.size();
        LiveConn* c = conns[ci].get();
        const uint32_t what = rng() % 100;
        if (what < 90) {
          change(rng, c, ci, conns.size(), live);
        } else {
          const bool commit = what < 96;
          if (commit && open_at_checkpoint.count(c) && !c->touched.empty()) ++figures->committed_across;
          open_at_checkpoint.erase(c);
          end_transaction(c, commit, live, acked);
        }
        if (HasFatalFailure()) return;
      }
      ASSERT_EQ(rows(), live);
      services_.clients.clear();
      conns.clear();  // (their pages are given back in the cache only, which the crash drops)
      db_.undo_pages = nullptr;
      detach_table();
      crash_all();
    });
    if (HasFatalFailure()) return;
    restart_after_crash();
    if (through_storage_open) {
      cache_test::in_task([&] { recover_through_storage_open(saved, acked, open_at_last_checkpoint, seed, figures); });
    } else {
      cache_test::in_task([&] { recover_by_steps(saved, acked, open_at_last_checkpoint, seed, figures); });
    }
    stop_cache();
    test_file_faults_reset();
  }

  txntest::ModelLogTable shape_;
};

TEST_F(OpenUndoRecoveryTest, TransactionsOpenAtACheckpointAreRolledBackAfterACrash) {
  // ROWAN_OPEN_UNDO_ROUNDS runs more rounds by hand.
  const char* more = std::getenv("ROWAN_OPEN_UNDO_ROUNDS");
  const int rounds = more != nullptr ? std::atoi(more) : static_cast<int>(rowan_test::scaled(8, 3));
  Figures figures;
  for (int r = 0; r < rounds; ++r) {
    round(9100 + static_cast<uint32_t>(r), &figures, r % 2 == 1);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(figures.open_at_checkpoint, 0);
  EXPECT_GT(figures.chains_recovered, 0);
  EXPECT_GT(figures.longest_chain, 1u) << "no chain spanned pages";
  std::printf("open at checkpoints %d, chains recovered %d, committed across %d, longest chain %u pages\n",
              figures.open_at_checkpoint, figures.chains_recovered, figures.committed_across, figures.longest_chain);
}

// The order on disk: the chain's pages (the newest one carries the list link) are written and
// synced before the main header that names them is written, and that header is synced.
TEST_F(OpenUndoRecoveryTest, TraceShowsChainPagesSyncedBeforeTheHeaderNamingThem) {
  start_cache(128);
  cache_test::in_task([&] {
    open_all(true);
    DatabaseUndoPages pages(store_test::DB);
    db_.undo_pages = &pages;
    StoredTableDirectory none;
    TableUndoActions actions(&none);
    UndoLog log(&pages, &actions, 4, false, true);
    for (uint32_t i = 0; i < 700; ++i) log.record_database_value(i);
    ASSERT_GT(log.pages_in_use(), 1u);
    services_.clients = {TxnClient{nullptr, nullptr, &log, true}};
    test_file_trace(true);
    checkpoint_now();
    const std::vector<std::string> trace = test_file_trace_take();
    test_file_trace(false);
    services_.clients.clear();
    db_.undo_pages = nullptr;
    EXPECT_EQ(hdr_get_value_h(disk_page(0).data()), (uint64_t{1} << 32) | log.newest_page());
    auto write_of = [&](uint32_t page) {
      return "write " + path_ + " @" + std::to_string(uint64_t{page} * store_test::PAGE) + "+";
    };
    auto last = [&](const std::string& prefix, size_t end) {
      size_t at = trace.size();
      for (size_t i = 0; i < end && i < trace.size(); ++i)
        if (trace[i].rfind(prefix, 0) == 0) at = i;
      return at;
    };
    const size_t header = last(write_of(0), trace.size());
    ASSERT_LT(header, trace.size()) << "the main header was not written";
    const size_t newest = last(write_of(log.newest_page()), header);
    const size_t oldest = last(write_of(log.oldest_page()), header);
    ASSERT_LT(newest, header) << "the newest undo page was not written before the header";
    ASSERT_LT(oldest, header) << "the oldest undo page was not written before the header";
    const size_t sync = last("fdatasync " + path_, header);
    EXPECT_LT(std::max(newest, oldest), sync);
    EXPECT_LT(sync, header);
    bool synced_after = false;
    for (size_t i = header + 1; i < trace.size(); ++i) synced_after |= trace[i] == "fdatasync " + path_;
    EXPECT_TRUE(synced_after) << "the header naming the chains was not synced";
    log.roll_back_all();
    clean_close_all();
  });
  stop_cache();
}

// Value H and the pages it names come from the file: every way they can fail to hold
// together refuses the open with an error instead of walking into another page.
TEST_F(OpenUndoRecoveryTest, DamagedChainListsAreRefused) {
  start_cache(128);
  cache_test::in_task([&] {
    open_all(true);
    DatabaseUndoPages pages(store_test::DB);
    const uint32_t p1 = pages.new_undo_page(5, 0);
    const uint32_t p2 = pages.new_undo_page(5, p1);
    pages.set_used_length(p2, static_cast<uint16_t>(store_test::PAGE - 40));
    const UndoChain chain{5, p1, p2};
    const uint64_t h = pages.record_chains(&chain, 1);
    EXPECT_EQ(h, (uint64_t{1} << 32) | p2);
    UndoChain out[2];
    uint32_t lengths[2] = {};
    uint32_t count = 0;
    ASSERT_EQ(pages.recorded_chains(h, out, 2, &count, lengths), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[0].owner, 5);
    EXPECT_EQ(out[0].oldest, p1);
    EXPECT_EQ(out[0].newest, p2);
    EXPECT_EQ(lengths[0], 2u);
    EXPECT_EQ(pages.recorded_chains(0, out, 2, &count, lengths), 0);
    EXPECT_EQ(count, 0u);

    struct Case {
      const char* what;
      uint64_t value;
    };
    const Case values[] = {
        {"more chains counted than listed", (uint64_t{2} << 32) | p2},
        {"a count without a page", uint64_t{1} << 32},
        {"a page without a count", p2},
        {"a page beyond the file", (uint64_t{1} << 32) | 0x0FFFFFF0u},
        {"a page of another file", (uint64_t{1} << 32) | 0x10000001u},
        {"a page that is no undo page", (uint64_t{1} << 32) | pages_[0]},
    };
    for (const Case& c : values) {
      EXPECT_EQ(pages.recorded_chains(c.value, out, 2, &count, lengths), UNDO_CHAINS_DAMAGED) << c.what;
    }
    // Damage in the pages themselves, each mended again after.
    struct PageCase {
      const char* what;
      uint32_t page;
      uint32_t offset;
      uint32_t width;
      uint32_t value;
    };
    const PageCase damaged[] = {
        {"a loop in the older-page links", p1, PAGE_OFF_NEXT, 4, p2},
        {"a page of another owner", p1, PAGE_OFF_OWNER, 2, 6},
        {"a used length inside the page header", p2, PAGE_OFF_COUNT, 2, 3},
        {"an older page's used length beyond the page", p1, PAGE_OFF_COUNT, 2, store_test::PAGE + 1},
        {"an older page's used length inside the page header", p1, PAGE_OFF_COUNT, 2, 19},
        {"a next chain that is no undo page", p2, PAGE_OFF_BACK, 4, pages_[1]},
    };
    for (const PageCase& c : damaged) {
      uint8_t* p = pages.fix(c.page);
      uint8_t keep[4];
      std::memcpy(keep, p + c.offset, c.width);
      if (c.width == 4) le32_put(p + c.offset, c.value);
      else le16_put(p + c.offset, static_cast<uint16_t>(c.value));
      pages.unfix(c.page, true);
      EXPECT_EQ(pages.recorded_chains(h, out, 2, &count, lengths), UNDO_CHAINS_DAMAGED) << c.what;
      p = pages.fix(c.page);
      std::memcpy(p + c.offset, keep, c.width);
      pages.unfix(c.page, true);
    }
    EXPECT_EQ(pages.recorded_chains(h, out, 2, &count, lengths), 0);
    // Damage in the file's own bytes of a chain page, read from there again: the walk
    // refuses a page whose bytes fail the cache's read check, hold another page's image or
    // carry the freed mark, where the cache's checks of a plain fix stopped the server.
    struct FileCase {
      const char* what;
      void (*damage)(uint8_t* page);
    };
    const FileCase in_file[] = {
        {"a row page whose count runs past its area",
         [](uint8_t* p) {
           page_set_type_word(p, PAGE_TYPE_ROW);
           page_set_count(p, 0xFFFF);
         }},
        {"another page's image", [](uint8_t* p) { le32_put(p + PAGE_OFF_NUMBER, le32_get(p + PAGE_OFF_NUMBER) + 1); }},
        {"a page marked freed", [](uint8_t* p) { page_set_flag(p, PAGE_FLAG_FREED, true); }},
    };
    for (const FileCase& c : in_file) {
      for (const uint32_t page : {p1, p2}) {
        flush_all();
        cache_->invalidate_database(store_test::DB, false);
        const std::vector<uint8_t> kept = file_page(page);
        std::vector<uint8_t> bad = kept;
        c.damage(bad.data());
        put_file_page(page, bad);
        EXPECT_EQ(pages.recorded_chains(h, out, 2, &count, lengths), UNDO_CHAINS_DAMAGED) << c.what << ", page " << page;
        EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS)) << c.what;
        cache_->invalidate_database(store_test::DB, true);
        put_file_page(page, kept);
      }
    }
    EXPECT_EQ(pages.recorded_chains(h, out, 2, &count, lengths), 0);
    clean_close_all();
  });
}

// A damaged chain list found by the storage's recovery refuses the open, and the open's
// abandon leaves the files as they were (no rollback, no checkpoint over them).
TEST_F(OpenUndoRecoveryTest, DamagedChainListRefusesTheRecoveryAndLeavesTheFile) {
  start_cache(128);
  cache_test::in_task([&] {
    open_all(true);
    clean_close_all();
  });
  {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t h[8];
    const uint64_t value = (uint64_t{1} << 32) | pages_[0];
    for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(value >> (8 * i));
    f.seekp(HDR_OFF_VALUE_H);
    f.write(reinterpret_cast<const char*>(h), 8);
  }
  const std::string before = ckpt_test::file_bytes(path_);
  start_cache(128);
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, storage_config()), 0);
    StoredTableDirectory none;
    TxnDatabase db;
    DatabaseRecovery recovery;
    recovery.tables = &none;
    recovery.txn = &db;
    const DatabaseRecoveryResult result = db_storage_recover(&storage, recovery);
    EXPECT_EQ(result.status, UNDO_CHAINS_DAMAGED);
    EXPECT_EQ(result.rolled_back, 0u);
    db_storage_abandon(&storage);
    EXPECT_FALSE(storage.open);
  });
  stop_cache();
  EXPECT_EQ(ckpt_test::file_bytes(path_), before);
}

// The records of a chain a checkpoint recorded are read from the file at recovery. Each
// case writes one open change through the engine (its undo record the chain's newest),
// checkpoints, crashes and damages one field of that record in the file: the recovery is
// refused as a damaged log, the server does not stop, and nothing is checkpointed over the
// file. The same chains undamaged roll back to the committed rows.
TEST_F(OpenUndoRecoveryTest, DamagedUndoRecordsRefuseTheRecoveryWithoutAStop) {
  enum class Change { insert, update, erase };
  constexpr int64_t kUndamaged = -1;
  constexpr int64_t kTheUndoPage = -2;   // the value: the chain's own (undo) page
  constexpr int64_t kAnIndexPage = -3;   // the value: the first index's root page
  // A record of no row written after the change (so the newest, the one damaged): a
  // database value (kind 3), a table created (8), an index created (9), a definition
  // changed (10). Their fields hold nothing the file can confirm: a damaged value, table or
  // index is applied like a sound one (harmlessly: the rows stay those acknowledged), while
  // a row named in their header (which is always page 0, no slot) or a record cut short is
  // refused; so is a row record whose kind byte was damaged into one of them.
  enum class NoRow : uint8_t { none = 0, value = UNDO_DATABASE_VALUE, table = UNDO_TABLE_CREATED,
                               index = UNDO_INDEX_CREATED, definition = UNDO_DEFINITION_CHANGED };
  struct Case {
    const char* what;
    Change change;
    uint32_t offset;  // from the record's first byte; kUsedWord: the page's used length
    uint32_t width;
    int64_t value;
    NoRow extra = NoRow::none;
    bool applied = false;  // damaged, yet the recovery goes on (nothing to check it against)
  };
  constexpr uint32_t kUsedWord = 0xFFFFFFFFu;
  const Case cases[] = {
      {"an insert, undamaged", Change::insert, 0, 1, kUndamaged},
      {"an update, undamaged", Change::update, 0, 1, kUndamaged},
      {"a delete, undamaged", Change::erase, 0, 1, kUndamaged},
      {"an unknown kind", Change::insert, 0, 1, 13},
      {"an insert read as a delete of a live row", Change::insert, 0, 1, UNDO_ROW_DELETED},
      {"a delete read as an insert of a deleted row", Change::erase, 0, 1, UNDO_ROW_INSERTED},
      {"an update read as a wide delete (the table id from the entries)", Change::update, 0, 1,
       UNDO_ROW_DELETED_WIDE},
      {"a row page beyond the file", Change::insert, 1, 4, 0x0FFFFFF0},
      {"a row page of another file", Change::insert, 1, 4, 0x10000001},
      {"row page 0 (the header)", Change::insert, 1, 4, 0},
      {"a row page that is the undo page", Change::insert, 1, 4, kTheUndoPage},
      {"a row page that is an index page", Change::erase, 1, 4, kAnIndexPage},
      {"an update's row page that is an index page", Change::update, 1, 4, kAnIndexPage},
      {"a slot beyond the page's slots", Change::insert, 5, 1, 200},
      {"the no-row slot", Change::erase, 5, 1, UNDO_NO_SLOT},
      {"an update's slot beyond the page's slots", Change::update, 5, 1, 77},
      {"an update of a table that is not there", Change::update, 6, 2, 999},
      {"an update entry of a column the table lacks", Change::update, 8, 2, 0x8000 | 40},
      {"an update entry list without its last entry", Change::update, 8, 2, 1},
      {"a used length that cuts the record", Change::insert, kUsedWord, 2, store_test::PAGE - 3},
      {"an insert read as a database value", Change::insert, 0, 1, UNDO_DATABASE_VALUE},
      {"a delete read as a table created", Change::erase, 0, 1, UNDO_TABLE_CREATED},
      {"an update read as an index created", Change::update, 0, 1, UNDO_INDEX_CREATED},
      {"an insert read as a definition changed", Change::insert, 0, 1, UNDO_DEFINITION_CHANGED},
      {"a database value, undamaged", Change::insert, 0, 1, kUndamaged, NoRow::value},
      {"a database value naming a row page", Change::insert, 1, 4, 0x3A91C2E7, NoRow::value},
      {"a database value naming a slot", Change::insert, 5, 1, 0x5C, NoRow::value},
      {"a database value of random bytes", Change::insert, 6, 4, 0x9E3779B9, NoRow::value, true},
      {"a database value cut by the used length", Change::insert, kUsedWord, 2, store_test::PAGE - 7, NoRow::value},
      {"a table created, undamaged", Change::update, 0, 1, kUndamaged, NoRow::table},
      {"a table created naming a row page", Change::update, 1, 4, 0x00010002, NoRow::table},
      {"a table created naming a slot", Change::update, 5, 1, 0, NoRow::table},
      {"a table created of a random table id", Change::update, 6, 2, 0xB5A3, NoRow::table, true},
      {"a table created cut by the used length", Change::update, kUsedWord, 2, store_test::PAGE - 7, NoRow::table},
      {"an index created, undamaged", Change::erase, 0, 1, kUndamaged, NoRow::index},
      {"an index created naming a row page", Change::erase, 1, 4, 0xFFFFFFFF, NoRow::index},
      {"an index created naming a slot", Change::erase, 5, 1, 1, NoRow::index},
      {"an index created of a random table id", Change::erase, 6, 2, 0x7D1E, NoRow::index, true},
      {"an index created of a random index number", Change::erase, 8, 4, 0xC0DEFACE, NoRow::index, true},
      {"an index created cut by the used length", Change::erase, kUsedWord, 2, store_test::PAGE - 11, NoRow::index},
      {"a definition changed, undamaged", Change::insert, 0, 1, kUndamaged, NoRow::definition},
      {"a definition changed naming a row page", Change::insert, 1, 4, 0x00000063, NoRow::definition},
      {"a definition changed naming a slot", Change::insert, 5, 1, 254, NoRow::definition},
      {"a definition changed of a random table id", Change::insert, 6, 2, 0x4F2B, NoRow::definition, true},
      {"a definition changed cut by the used length", Change::insert, kUsedWord, 2, store_test::PAGE - 7,
       NoRow::definition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows acked;
    SavedTable saved;
    start_cache(512);
    cache_test::in_task([&] {
      saved = start_crash_round();
      DatabaseUndoPages pages(store_test::DB);
      db_.undo_pages = &pages;
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      db.log = db_.writer;
      TableUndoActions actions(&tables_);
      auto conn = std::make_unique<LiveConn>(uint16_t{1}, &db, &pages, &actions);
      services_.clients.clear();
      services_.clients.push_back(TxnClient{nullptr, &conn->log, &conn->undo, true});
      for (int32_t k = 1; k <= 6; ++k) {
        TableRowAccess cur(&ref_, &conn->undo);
        const std::vector<int32_t> r{k, k % 3, 10 * k};
        for (uint32_t i = 0; i < 3; ++i) set(&cur, i, r[i]);
        ASSERT_EQ(cur.insert(), STAB_OK);
        logged(conn.get(), nullptr, &r, -1);
        acked[k] = r;
      }
      ASSERT_TRUE(txn_commit(&conn->txn));
      {
        TableRowAccess cur(&ref_, &conn->undo);
        if (c.change == Change::insert) {
          const std::vector<int32_t> r{100, 1, 1000};
          for (uint32_t i = 0; i < 3; ++i) set(&cur, i, r[i]);
          ASSERT_EQ(cur.insert(), STAB_OK);
          logged(conn.get(), nullptr, &r, -1);
        } else if (c.change == Change::update) {
          ASSERT_EQ(find(&cur, 2), 1u);
          set(&cur, 1, 7);
          ASSERT_EQ(cur.update(), STAB_OK);
          const std::vector<int32_t> after{2, 7, 20};
          logged(conn.get(), &acked[2], &after, 1);
        } else {
          ASSERT_EQ(find(&cur, 3), 1u);
          ASSERT_EQ(cur.remove(), STAB_OK);
          logged(conn.get(), &acked[3], nullptr, -1);
        }
      }
      // The record of no row, as the catalog writes it: the table and index of the test's
      // table, the database value the transaction found.
      switch (c.extra) {
        case NoRow::none: break;
        case NoRow::value: conn->undo.record_database_value(0x11); break;
        case NoRow::table: conn->undo.record_table_created(shape_.table.id); break;
        case NoRow::index: conn->undo.record_index_created(shape_.table.id, 1); break;
        case NoRow::definition: conn->undo.record_definition_changed(shape_.table.id); break;
      }
      checkpoint_now();
      saved = save();
      ASSERT_EQ(hdr_get_value_h(disk_page(0).data()) >> 32, 1u);
      services_.clients.clear();
      conn.reset();  // (its pages are given back in the cache only, which the crash drops)
      db_.undo_pages = nullptr;
      detach_table();
      crash_all();
    });
    if (HasFatalFailure()) return;
    // The newest record of the one chain starts at its page's used length.
    std::vector<uint8_t> header(store_test::PAGE);
    {
      std::ifstream f(path_, std::ios::binary);
      f.read(reinterpret_cast<char*>(header.data()), store_test::PAGE);
    }
    const uint32_t newest = static_cast<uint32_t>(hdr_get_value_h(header.data()));
    ASSERT_NE(newest, 0u);
    std::vector<uint8_t> image = file_page(newest);
    const uint32_t used = page_count(image.data());
    ASSERT_LE(used + UNDO_HEADER_BYTES, store_test::PAGE);
    const uint8_t expected_kind = c.extra != NoRow::none          ? static_cast<uint8_t>(c.extra)
                                  : c.change == Change::insert ? static_cast<uint8_t>(UNDO_ROW_INSERTED)
                                  : c.change == Change::update ? static_cast<uint8_t>(UNDO_ROW_UPDATED)
                                                               : static_cast<uint8_t>(UNDO_ROW_DELETED);
    ASSERT_EQ(image[used], expected_kind);
    restart_after_crash();
    cache_test::in_task([&] {
      DatabaseStorage storage;
      ASSERT_EQ(db_storage_open(&storage, storage_config()), 0);
      // The open's restore brought the file back to the checkpoint; the damage goes in after
      // it, as a file damaged at rest would be read.
      flush_all();
      cache_->invalidate_database(store_test::DB, false);
      image = file_page(newest);
      ASSERT_EQ(image[page_count(image.data())], expected_kind);
      if (c.value != kUndamaged) {
        const uint32_t at = c.offset == kUsedWord ? PAGE_OFF_COUNT : used + c.offset;
        const uint32_t value = c.value == kTheUndoPage   ? newest
                               : c.value == kAnIndexPage ? saved.roots[0]
                                                         : static_cast<uint32_t>(c.value);
        if (c.width == 4) le32_put(image.data() + at, value);
        else if (c.width == 2) le16_put(image.data() + at, static_cast<uint16_t>(value));
        else image[at] = static_cast<uint8_t>(value);
        put_file_page(newest, image);
      }
      attach_table(&saved);
      rowdb_.files = &storage.files;
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      db.log = storage.log.writer;
      services_.clients.clear();
      DatabaseRecovery recovery;
      recovery.tables = &tables_;
      recovery.txn = &db;
      const DatabaseRecoveryResult result = db_storage_recover(&storage, recovery);
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      if (c.value == kUndamaged || c.applied) {
        if (c.extra == NoRow::table || c.extra == NoRow::index || c.extra == NoRow::definition) {
          // The undo of a definition record reaches the catalog's loaded definitions, which
          // this recovery has none of (no database record): "service not available", and
          // the rows are left to the other records.
          EXPECT_TRUE(err_pending());
          err_clear();
        }
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.chains, 1u);
        EXPECT_EQ(rows(), acked);
        detach_table();
        thr_current_task()->exclusive_nesting = 1;
        db_storage_close(&storage, nullptr);
        thr_current_task()->exclusive_nesting = 0;
      } else {
        EXPECT_EQ(result.status, LOG_REPLAY_BAD_LOG);
        EXPECT_EQ(result.rolled_back, 0u);
        EXPECT_EQ(result.checkpoint, ERR_SUCCESS);  // none was made
        EXPECT_FALSE(err_pending());
        detach_table();
        db_storage_abandon(&storage);
      }
    });
    stop_cache();
    test_file_faults_reset();
    if (c.value != kUndamaged && !c.applied) {
      // No checkpoint was made over the refused state: the header still names the chain.
      std::ifstream f(path_, std::ios::binary);
      f.read(reinterpret_cast<char*>(header.data()), store_test::PAGE);
      EXPECT_EQ(static_cast<uint32_t>(hdr_get_value_h(header.data())), newest);
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace open_undo_recovery_test
