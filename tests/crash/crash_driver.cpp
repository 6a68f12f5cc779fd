// The crash harness's driver (scripts/crash-harness.sh runs it round after round).
//
//   rowan_crash_driver work DIR SEED    the live run: a database file opened through
//                                       db_storage_open in DIR/db with its log (a mirror,
//                                       the checkpoint journal and the cache size chosen by
//                                       the seed) and a stored table of wide rows (an int key
//                                       with a unique index, a binary column of up to 200
//                                       bytes with a duplicate index whose pages split, a
//                                       long binary column from a few bytes to tens of
//                                       kilobytes, so rows grow into forwarding stubs and
//                                       long values). Three connections change it through
//                                       logged table cursors with their undo logs in the
//                                       database file; commits, rollbacks and checkpoints
//                                       that keep, renew or rename the log, some with
//                                       transactions open. It runs until killed (or 30 s).
//                                       Before each commit that changed rows it writes
//                                       "P <n> <digest>" to stdout (the digest of the rows the
//                                       commit will leave), after the commit returned "A <n>";
//                                       around each checkpoint "K <mode>" and "E <mode>" (0
//                                       log kept, 1 renewed, 2 renamed); "D" at its end.
//   rowan_crash_driver power DIR SEED   the same live run with every unsynced write tracked,
//                                       ended by a power loss chosen by the seed: between two
//                                       steps, or inside one (the k-th data sync of a file
//                                       fails, which stops the database between that sync's
//                                       writes and the sync). Each unsynced write is then
//                                       kept, lost or torn, and the process ends ("X" on
//                                       stdout, then "W <where>": the step, or the sync).
//   rowan_crash_driver check DIR ACKS   recovery of what either left in DIR/db: the database
//                                       opened through db_storage_open (checkpoint restore,
//                                       log and mirror reconciled), the table attached as its
//                                       figures were saved at that checkpoint, then
//                                       db_storage_recover (undo chains of transactions open
//                                       at the checkpoint, replay, open transactions rolled
//                                       back, a checkpoint). The rows must be exactly those of
//                                       the last acknowledged commit, or of the one commit
//                                       asked for after it (its record may have become
//                                       durable), with the table check clean over rows and
//                                       both indexes. Then the database goes on: one more
//                                       commit, a kill (cached pages lost), and a second
//                                       recovery must give the rows plus that one.
// Exit status 0 when the check holds (work, power: when the run did what it was asked), 1
// otherwise. Each prints one line of figures to stderr ("figures ..."), read by the script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "access/row_lock_test_support.h"
#include "cache/cache_test_services.h"
#include "cache/page_io_request.h"
#include "cache/paged_value_buffer.h"
#include "cache/store_db_fixture.h"
#include "catalog/database_storage.h"
#include "platform/file_faults.h"
#include "runtime/fatal_error.h"
#include "runtime/task_harness.h"
#include "runtime/work.h"
#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "txn/stored_table_locks.h"
#include "txn/log_files.h"
#include "txn/txn_test_support.h"
#include "txn/undo_pages.h"
#include "txn_storage/table_recovery_test_support.h"
#include "values/string_types.h"
#include "values/string_values.h"

void test_vbuf_set_database(uint32_t block_limit, DbFileSet* files);

namespace {

constexpr int32_t kTable = 100;
constexpr uint32_t kValueBlockLimit = 2048;
constexpr uint32_t kIntentTables = 5000;  // a lock id per live connection
// The contended runs' key locks: object kKeyLocks + k stands for key k (see contended_run).
constexpr uint32_t kKeyLocks = 6000;
constexpr uint32_t kColumns = 4;  // k INT, a INT, n BINARY(200), w LONG BINARY
constexpr uint32_t kNameWidth = 200;
constexpr uint32_t kKeysPerConnection = 240;
constexpr uint16_t kConnections = 3;
constexpr auto kWorkLimit = std::chrono::seconds(30);
constexpr uint32_t kFiguresMagic = 0x46494753;  // "FIGS"

struct Row {
  int32_t a = 0;
  std::string n;
  std::string w;
  bool operator==(const Row& o) const { return a == o.a && n == o.n && w == o.w; }
};
using Rows = std::map<int32_t, Row>;

uint64_t digest_of(const Rows& rows) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (const auto& [k, r] : rows) {
    const uint32_t lengths[2] = {static_cast<uint32_t>(r.n.size()), static_cast<uint32_t>(r.w.size())};
    mix(&k, sizeof k);
    mix(&r.a, sizeof r.a);
    mix(lengths, sizeof lengths);
    mix(r.n.data(), r.n.size());
    mix(r.w.data(), r.w.size());
  }
  return h;
}

// `n` bytes of a pattern named by `seed`.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// Progress of the live run: every step, commit and checkpoint moves it. The watchdog
// (start_watchdog) fails the run only when it stands still, whatever the machine's load.
std::atomic<uint64_t> g_progress{0};
void moved() { g_progress.fetch_add(1, std::memory_order_relaxed); }

// What each task of a live run is doing now (the connections by number less one, then the
// contended run's checkpoint task): the watchdog names it when nothing moves.
constexpr uint32_t kDoingSlots = 8;
std::atomic<const char*> g_doing[kDoingSlots] = {};
void doing(uint32_t slot, const char* what) {
  if (slot < kDoingSlots) g_doing[slot].store(what, std::memory_order_relaxed);
}

// Set as the power goes off: from then on no line is told (see power_loss).
std::atomic<bool> g_power_gone{false};

void say(const char* format, uint64_t a, uint64_t b) {
  moved();
  // A task still running as another one loses the power tells nothing after it: a commit
  // acknowledged then was never acknowledged before the loss.
  while (g_power_gone.load()) ::pause();
  char line[96];
  const int n = std::snprintf(line, sizeof line, format, a, b);
  // One write per line: a kill leaves whole lines behind it, at most one cut last line.
  if (n > 0 && write(1, line, static_cast<size_t>(n)) != n) std::_Exit(1);
}

// The digests a recovery may give: after the last acknowledged commit, or after the one
// commit asked for next.
struct Expected {
  uint64_t acked = 0;
  uint64_t acked_digest = digest_of({});
  bool pending = false;
  uint64_t pending_digest = 0;
  bool done = false;  // the run ended by itself: it was not killed
};

Expected read_acks(const std::string& file) {
  Expected e;
  std::ifstream in(file);
  std::string line;
  std::map<uint64_t, uint64_t> asked;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line cut by the kill
    std::istringstream words(line);
    char what = 0;
    uint64_t n = 0;
    uint64_t digest = 0;
    words >> what >> n >> digest;
    if (what == 'P') asked[n] = digest;
    if (what == 'A') {
      e.acked = n;
      e.acked_digest = asked.at(n);
    }
    if (what == 'D') e.done = true;
  }
  auto next = asked.find(e.acked + 1);
  if (next != asked.end()) {
    e.pending = true;
    e.pending_digest = next->second;
  }
  return e;
}

std::string g_dir;
std::string g_acks;
uint32_t g_seed = 0;

// With ROWAN_CRASH_DUMP set, the acknowledged rows at the power loss and the recovered rows
// are written to DIR/acked.txt and DIR/recovered.txt (one line a row) for a failing seed.
const Rows* g_acked_rows = nullptr;
void dump_rows(const Rows& rows, const char* name) {
  if (std::getenv("ROWAN_CRASH_DUMP") == nullptr) return;
  std::ofstream out(g_dir + "/" + name);
  for (const auto& [k, r] : rows) {
    Rows one;
    one[k] = r;
    out << k << " a=" << r.a << " n=" << r.n.size() << " w=" << r.w.size() << " h=" << digest_of(one) << "\n";
  }
}

// The cache tests' database double, with the collation and padding of a database whose
// values compare byte by byte (the value code asks once a current database is set).
class CrashDatabaseDouble final : public CacheTestDatabase {
 public:
  const Collation* collation(const Database*) override { return nullptr; }
  bool blank_padding(const Database*) override { return false; }
};
CrashDatabaseDouble g_database_double;

// The lock manager's view of the database and its connections, for the contended runs: the
// database's lock tables (no database record is needed, only its address as a key) and the
// connection records' lock bookkeeping, over the cache tests' connection double.
class CrashLockDatabase final : public LockDatabaseServices {
 public:
  DatabaseLocks* database_locks(Database* database) override { return database == key() ? &locks : nullptr; }
  // A zeroed stand-in (this driver links the cache tests' own database record, so the
  // engine's is not visible here): the connection record reads the database number from
  // its first fields.
  static Database* key() {
    alignas(64) static unsigned char tag[4096];
    return reinterpret_cast<Database*>(tag);
  }
  DatabaseLocks locks;
};
CrashLockDatabase g_lock_database;

class CrashConnections final : public CacheTestConnection {
 public:
  Database* database(const Connection* c) override { return c->database; }
  LockOwner* lock_holder(Connection* c) override { return &c->lock_holder; }
  ConnectionLockRecords* lock_records(Connection* c) override { return &c->lock_records; }
  Connection* connection_by_slot_number(uint32_t number) override { return conn_by_slot_number(number); }
  uint32_t slot_number(const Connection* c) override { return c->number; }
  // Asked once for every lock wait registered (the wait graph names the waiter by it).
  uint32_t shown_id(const Connection* c) override {
    waits.fetch_add(1, std::memory_order_relaxed);
    return conn_slot_hash(c);
  }
  std::atomic<uint64_t> waits{0};
};
CrashConnections g_connections;

// The lock owner of the connection committing a change in a live run (none between commits),
// when it held locks as the commit began.
std::atomic<LockOwner*> g_committing{nullptr};

bool holds_locks(const LockOwner* owner) { return owner->kept_row_locks != nullptr || owner->requests != nullptr; }

// Statements of the contended runs refused by the lock manager (a deadlock), whose
// transactions were rolled back.
std::atomic<uint64_t> g_refused{0};

// What the seed chooses about the database.
struct Shape {
  bool mirror = false;
  bool journal = false;
  uint32_t budget = 512;  // cache pages
  bool open_at_checkpoint = false;  // checkpoints that keep the log may find transactions open
  bool contend = false;  // connections in tasks of their own over shared rows, with row locks

  explicit Shape(uint32_t seed) {
    std::mt19937 rng(seed ^ 0x5eed5eedu);
    mirror = rng() % 3 == 0;
    journal = rng() % 3 == 0;
    static const uint32_t budgets[] = {48, 96, 512};
    budget = budgets[rng() % 3];
    open_at_checkpoint = rng() % 2 == 0;
    // ROWAN_CRASH_CONTEND=1 or 0 decides for every seed (the script alternates it by round,
    // so that every run of rounds has contended ones); unset, the seed does.
    contend = rng() % 2 == 0;
    if (const char* c = std::getenv("ROWAN_CRASH_CONTEND"); c != nullptr && c[0] != 0) contend = c[0] == '1';
  }
};

// The folders above the log, for the checkpoint: the gate, the exclusive section, the
// connections and the table figures saved at each checkpoint.
class CrashDatabaseServices final : public DatabaseTxnServices {
 public:
  int gate_close(Connection*) override { return 1; }
  void gate_reopen(Connection*, int) override {}
  uint32_t enter_exclusive() override { return ++thr_current_task()->exclusive_nesting; }
  void leave_exclusive() override { --thr_current_task()->exclusive_nesting; }
  void scheduler_begin() override {}
  void scheduler_end() override {}
  bool scheduler_urgent() override { return false; }
  bool has_storage_extension() override { return false; }
  uint64_t extension_checkpoint_begin() override { return 0; }
  void extension_checkpoint_end() override {}
  void java_checkpoint() override {}
  void save_table_counters(bool) override {
    if (save_figures) save_figures();
  }
  void statistics_checkpoint() override {}
  uint32_t connections(TxnClient* out, uint32_t capacity) override {
    return ckpt_test::copy_clients(clients, out, capacity);
  }
  void release_memory() override {}
  void print_line(const char*) override {}

  std::function<void()> save_figures;
  std::vector<TxnClient> clients;
};

// What the catalog keeps of the table at a checkpoint.
using table_recovery_support::SavedTable;

// The table as the transaction log describes it.
struct WideLogTable {
  LogColumn columns[kColumns];
  uint16_t key[1] = {0};
  LogTable table;
  WideLogTable() {
    static const char* names[kColumns] = {"k", "a", "n", "w"};
    static const uint16_t types[kColumns] = {TYPE_INT, TYPE_INT, TYPE_BINARY, TYPE_LONG_BINARY};
    static const uint32_t widths[kColumns] = {4, 4, kNameWidth, 0};
    for (uint32_t i = 0; i < kColumns; ++i) {
      columns[i].name = LogName{names[i], 1, false};
      columns[i].type_code = types[i];
      columns[i].type_width = widths[i];
      columns[i].attributes = 0;
    }
    txntest::describe_log_table(&table, kTable, columns, kColumns, key);
  }
};

struct LiveConn : txntest::ModelConn {
  using txntest::ModelConn::ModelConn;
  std::set<int32_t> touched;
  std::string hold[2];  // the bytes its statement's binary values borrow
};

class CrashTable : public store_test::StoreDbTest {
 protected:
  void SetUp() override {
    store_test::StoreDbTest::SetUp();
    type_register_builtins();
    path_ = g_dir + "/db/store.db";
    services_.save_figures = [this] {
      if (ts_ != nullptr && figures_ != 0) write_figures(save());
    };
  }
  void TearDown() override {
    remove_test_services();
    store_test::StoreDbTest::TearDown();
  }

  // The services the storage layers need of folders not built yet, as test doubles: all
  // installed here, after db_storage_open installed the product ones, and nowhere else.
  void install_test_services() {
    stab_set_lock_services(&locks_);
    txn_set_services(&txn_services_);
    log_set_services(&log_services_);
    // Long values beyond a block spill to the database's temporary pages.
    vbuf_paged_install();
    db_set_services(&g_database_double);
    test_vbuf_set_database(kValueBlockLimit, &storage_.files);
  }
  void remove_test_services() {
    test_vbuf_set_database(0, nullptr);
    txn_set_services(nullptr);
    log_set_services(nullptr);
    stab_set_lock_services(nullptr);
  }

  // Before and after each open: the open installs the product services once, over these.
  DatabaseStorageConfig config() {
    DatabaseStorageConfig c;
    c.number = store_test::DB;
    c.file = path_.c_str();
    c.log_name = "ck.log";
    c.mirror_name = shape_.mirror ? "ck.mlg" : nullptr;
    c.services = &services_;
    return c;
  }
  // A new database in DIR/db (an earlier one goes), opened with its new log.
  void create_database() {
    std::filesystem::remove_all(g_dir + "/db");
    std::filesystem::create_directories(g_dir + "/db");
    write_new_file(shape_.journal ? HDR_EXT0_JOURNAL : 0);
    install_test_services();
    ASSERT_EQ(db_storage_open(&storage_, config()), 0);
    install_test_services();
  }
  int32_t open_database() {
    install_test_services();
    const int32_t r = db_storage_open(&storage_, config());
    install_test_services();
    return r;
  }

  // The table in the open database: new (empty chains, new index roots) or as saved.
  void attach_table(const SavedTable* saved) {
    cols_.assign(kColumns, RowColumn{});
    cols_[0].type = cols_[1].type = type_descriptor_for(TYPE_INT);
    cols_[2].type = type_descriptor_for(TYPE_BINARY);
    cols_[2].param = kNameWidth;
    cols_[3].type = type_descriptor_for(TYPE_LONG_BINARY);
    layout_ = RowLayout{};
    layout_.table_id = kTable;
    layout_.column_count = kColumns;
    layout_.columns = cols_.data();
    layout_.user_table = true;
    // The contended runs insert as a table with key-range locking does: the new row stays
    // hidden until its exclusive lock is held (the next row locked against phantoms), so
    // no other connection reaches it before its transaction ends.
    layout_.key_range_locking = shape_.contend;
    rowlayout_finish(&layout_);
    ts_ = table_recovery_support::open_row_storage(&rowdb_, &storage_.files, &layout_, saved);
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    for (uint32_t i = 0; i < 2; ++i) {
      indexes_[i] = std::make_unique<BtreeIndex>();
      BtreeIndex* index = indexes_[i].get();
      index->database = store_test::DB;
      index->page_size = store_test::PAGE;
      index->table_id = kTable;
      index->index_id = static_cast<uint16_t>(i + 1);
      index->wide = !btree_layout_fits(false, store_test::PAGE);
      index->key_columns = index->prefix_columns = 1;
      // The unique index on the key; the duplicate one on the binary column (its wide keys
      // split leaves and inner pages within a few hundred rows).
      index->columns[0] = i == 0 ? BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, true, 4, 0}
                                 : BtreeKeyColumn{type_descriptor_for(TYPE_BINARY), kNameWidth, true, kNameWidth, 2};
      index->whole_key = true;
      index->key_width = btree_max_key_size(index);
      index->unique = i == 0;
      index->key_range_locking = layout_.key_range_locking;
      index->index_flags = i == 0 ? IDX_UNIQUE : IDX_DUPLICATES;
      index->root = saved != nullptr ? saved->roots[i]
                                     : btree_create_root(store_test::DB, store_test::PAGE, index->wide, 0, kTable);
      ASSERT_NE(index->root, 0u);
      index->rows = source_.get();
      index->handles = btree_cache_handle_notifier();
      index_list_[i] = index;
    }
    ref_ = StoredTableRef{};
    ref_.id = kTable;
    ref_.storage = ts_;
    ref_.layout = &layout_;
    ref_.object_number = 7;
    ref_.indexes = index_list_;
    ref_.index_count = 2;
    ref_.key_columns = key_;
    ref_.key_count = 1;
    ref_.log_table = &shape_log_.table;
    tables_ = StoredTableDirectory{};
    tables_.add(&ref_);
  }
  SavedTable save() const {
    SavedTable s;
    s.primary = ts_->primary;
    s.overflow = ts_->overflow;
    s.rows = ts_->live_rows;
    s.roots[0] = indexes_[0]->root;
    s.roots[1] = indexes_[1]->root;
    return s;
  }
  void detach_table() {
    if (ts_ == nullptr) return;
    LongValueRegistry* r = rowdb_.long_values;
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    lv_registry_free(r);
  }

  // The figures page: the table as of each checkpoint, written by the checkpoint's
  // save_table_counters (as the catalog saves its tables' figures), so that the checkpoint
  // holds them with the rows.
  void write_figures(const SavedTable& s) {
    PageWriteGuard f = cache_->fix_update(store_test::DB, figures_);
    uint8_t* p = f.data() + PAGE_HEADER_SIZE;
    const uint32_t words[] = {kFiguresMagic,
                              s.primary.first,
                              s.primary.last,
                              static_cast<uint32_t>(s.primary.page_count),
                              s.primary.reserve,
                              s.overflow.first,
                              s.overflow.last,
                              static_cast<uint32_t>(s.overflow.page_count),
                              static_cast<uint32_t>(s.rows),
                              static_cast<uint32_t>(s.rows >> 32),
                              s.roots[0],
                              s.roots[1]};
    for (uint32_t i = 0; i < std::size(words); ++i) le32_put(p + 4 * i, words[i]);
  }
  bool read_figures(SavedTable* s) {
    const std::vector<uint8_t> bytes = cached_page(figures_);
    const uint8_t* p = bytes.data() + PAGE_HEADER_SIZE;
    auto word = [&](uint32_t i) { return le32_get(p + 4 * i); };
    if (word(0) != kFiguresMagic) return false;
    s->primary.first = word(1);
    s->primary.last = word(2);
    s->primary.page_count = static_cast<int32_t>(word(3));
    s->primary.reserve = static_cast<uint16_t>(word(4));
    s->overflow.first = word(5);
    s->overflow.last = word(6);
    s->overflow.page_count = static_cast<int32_t>(word(7));
    s->rows = word(8) | (uint64_t{word(9)} << 32);
    s->roots[0] = word(10);
    s->roots[1] = word(11);
    return true;
  }
  void checkpoint_now() { ASSERT_EQ(ckpt_database(&storage_.log, nullptr, 1, 0, 0), ERR_SUCCESS); }
  // A checkpoint of the given mode: the log kept (0), renewed (1) or renamed away (2). One
  // that ends the log is traced: the main header naming it must be written and synced, with
  // no write of the main file after that sync, before the old log is unlinked or renamed.
  void checkpoint_mode(uint32_t mode) {
    if (mode != 0) {
      test_file_trace_take();
      test_file_trace(true);
    }
    if (mode == 2) {
      ASSERT_EQ(log_truncate_begin(&storage_.log, nullptr, 0), ERR_SUCCESS);
      char renamed[DB_LOG_PATH_BYTES + 16];
      ASSERT_EQ(log_truncate(&storage_.log, nullptr, 0, renamed, sizeof renamed), ERR_SUCCESS);
    } else {
      storage_.log.renew_log_after_checkpoint = mode == 1;
      checkpoint_now();
      storage_.log.renew_log_after_checkpoint = false;
    }
    if (mode != 0) {
      test_file_trace(false);
      const std::string log = g_dir + "/db/ck.log";
      ckpt_test::expect_header_durable_before_log_removal(test_file_trace_take(), path_,
                                                          mode == 1 ? "unlink " + log : "rename " + log + " ");
    }
  }

  static void set_int(TableRowAccess* cur, uint32_t column, int32_t v) {
    ExprNode* node = cur->new_value(column);
    tcur_clear_node(node);
    node->type.descriptor->set_int(node, v);
  }
  // Binary values are lent to the cursor (as a long literal lends its bytes), from a string
  // that outlives the statement: a single in-memory buffer would keep only its first block.
  static void set_bytes(TableRowAccess* cur, uint32_t column, const std::string& v, std::string* hold) {
    *hold = v;
    ExprNode* node = cur->new_value(column);
    tcur_clear_node(node);
    node->flags &= ~EXPR_NULL;
    val_take_buffer(node, BorrowedBytesBuffer::make(reinterpret_cast<const uint8_t*>(hold->data()),
                                                    static_cast<uint32_t>(hold->size()), node));
    ASSERT_EQ(val_buffer(node)->length, v.size());
  }
  static void set_row(TableRowAccess* cur, int32_t k, const Row& r, std::string* hold) {
    set_int(cur, 0, k);
    set_int(cur, 1, r.a);
    set_bytes(cur, 2, r.n, &hold[0]);
    set_bytes(cur, 3, r.w, &hold[1]);
  }
  static uint32_t find(TableRowAccess* cur, int32_t k) {
    ExprNode* key = tcur_new_node(RowColumn{type_descriptor_for(TYPE_INT), 0, 0, false});
    key->type.descriptor->set_int(key, k);
    cur->key_equal(0, key);
    tcur_free_node(key);
    return cur->fetch_next();
  }
  static int32_t int_of(ExprNode* n) {
    std::vector<uint8_t> b;
    tcur_stream_bytes(n, &b);
    return b.size() == 4 ? txntest::get_int(b.data()) : INT32_MIN;
  }
  static std::string bytes_of(ExprNode* n) {
    if (n->flags & EXPR_NULL) return "<null>";
    ValueBufferCore* b = val_buffer(n);
    std::string out(b->length, '\0');
    b->copy_out(out.data(), b->length);
    return out;
  }
  // A new row's values: few distinct binary keys of many lengths (duplicates), and a long
  // column mostly short, often a good part of a page (an update that grows a row moves it
  // behind a forwarding stub), sometimes long (a long value over pages of its own).
  static Row random_row(std::mt19937& rng) {
    Row r;
    r.a = static_cast<int32_t>(rng() % 10);
    r.n = random_name(rng);
    r.w = random_long(rng);
    return r;
  }
  static std::string random_name(std::mt19937& rng) {
    const uint32_t family = rng() % 40;
    return pattern(1 + (family * 37 + rng() % 8) % kNameWidth, family);
  }
  static std::string random_long(std::mt19937& rng) {
    const uint32_t kind = rng() % 10;
    const uint32_t length = kind < 5 ? rng() % 60 : kind < 8 ? 300 + rng() % 1500 : 3000 + rng() % 20000;
    return pattern(length, rng());
  }

  Rows rows() {
    Rows out;
    TableRowAccess c(&ref_, nullptr);
    while (c.fetch_next() == 1) {
      Row r;
      const int32_t k = int_of(c.value(0));
      r.a = int_of(c.value(1));
      r.n = bytes_of(c.value(2));
      r.w = bytes_of(c.value(3));
      out[k] = r;
    }
    EXPECT_EQ(ts_->live_rows, out.size());
    TableCheckIndex list[] = {{indexes_[0].get(), "by_key", IDX_UNIQUE_CONSTRAINT}, {indexes_[1].get(), "by_n", 0}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << err_current_state()->args;
    err_clear();
    return out;
  }

  // The lock manager for the live runs: the database's lock tables, a connection record per
  // live connection, and the stored table's row locks on them (in place of the single
  // connection's double).
  void start_lock_manager(std::vector<std::unique_ptr<Connection>>* records) {
    lk_set_database_services(&g_lock_database);
    conn_set_services(&g_connections);
    ASSERT_EQ(lk_tables_create(CrashLockDatabase::key(), false), ERR_SUCCESS);
    txn_install_stored_table_services();
    for (uint16_t n = 1; n <= kConnections; ++n)
      records->push_back(std::make_unique<Connection>(n, CrashLockDatabase::key()));
  }

  // The live run (inside a task) over the open database and table: three connections change
  // it for `steps` steps (each connection its own keys, as row locks would keep them apart),
  // commit, roll back and checkpoint. `before_step` is called before each step.
  void live_run(std::mt19937& rng, uint64_t steps, const std::function<void(uint64_t)>& before_step) {
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = storage_.log.writer;
    TableUndoActions actions(&tables_);
    std::vector<std::unique_ptr<Connection>> records;
    start_lock_manager(&records);
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<LiveConn>> conns;
    for (uint16_t n = 1; n <= kConnections; ++n) {
      conns.push_back(std::make_unique<LiveConn>(n, &db, storage_.undo_pages, &actions));
      conns.back()->txn.locks = &records[n - 1]->lock_holder;
    }
    services_.clients.clear();
    for (size_t i = 0; i < conns.size(); ++i)
      services_.clients.push_back(TxnClient{records[i].get(), &conns[i]->log, &conns[i]->undo, true});
    TaskContext* task = thr_current_task();
    Rows acked;
    Rows live;
    g_acked_rows = &acked;
    uint64_t commits = 0;
    auto commit = [&](LiveConn* c) {
      Rows after = acked;
      for (int32_t t : c->touched) {
        if (live.count(t)) after[t] = live[t];
        else after.erase(t);
      }
      const bool told = !c->touched.empty();
      if (told) say("P %" PRIu64 " %" PRIu64 "\n", commits + 1, digest_of(after));
      // A commit that changed rows holds their row locks until its record is durable.
      g_committing = told && holds_locks(c->txn.locks) ? c->txn.locks : nullptr;
      ASSERT_TRUE(txn_commit(&c->txn));
      g_committing = nullptr;
      acked = after;
      c->touched.clear();
      if (told) say("A %" PRIu64 " %" PRIu64 "\n", ++commits, 0);
    };
    for (uint64_t step = 0; step < steps; ++step) {
      moved();
      if (before_step) before_step(step);
      const size_t ci = rng() % conns.size();
      LiveConn* c = conns[ci].get();
      task->connection = records[ci].get();
      const int32_t k = static_cast<int32_t>((rng() % kKeysPerConnection) * conns.size() + ci);
      const uint32_t what = rng() % 100;
      // A change first takes the connection's lock on its part of the table, held to the
      // transaction's end as a statement's intent lock is (these cursors' row locks last
      // their statement).
      if (what < 76 && lk_table_lock(kIntentTables + static_cast<uint32_t>(ci), LK_MODE_EXCLUSIVE, 0) != ERR_SUCCESS) {
        ADD_FAILURE() << "connection " << ci << " could not lock its part of the table";
        return;
      }
      TableRowAccess cur(&ref_, &c->undo, &c->txn);
      if (what < 36) {
        if (live.count(k)) continue;
        const Row r = random_row(rng);
        set_row(&cur, k, r, c->hold);
        ASSERT_EQ(cur.insert(), STAB_OK);
        live[k] = r;
        c->touched.insert(k);
      } else if (what < 62) {
        if (!live.count(k)) continue;
        ASSERT_EQ(find(&cur, k), 1u);
        Row r = live[k];
        const uint32_t column = 1 + rng() % 3;
        if (column == 1) {
          r.a = static_cast<int32_t>(rng() % 10);
          set_int(&cur, 1, r.a);
        } else if (column == 2) {
          r.n = random_name(rng);
          set_bytes(&cur, 2, r.n, &c->hold[0]);
        } else {
          r.w = random_long(rng);
          set_bytes(&cur, 3, r.w, &c->hold[1]);
        }
        if (r == live[k]) continue;
        ASSERT_EQ(cur.update(), STAB_OK);
        live[k] = r;
        c->touched.insert(k);
      } else if (what < 76) {
        if (!live.count(k)) continue;
        ASSERT_EQ(find(&cur, k), 1u);
        ASSERT_EQ(cur.remove(), STAB_OK);
        live.erase(k);
        c->touched.insert(k);
      } else if (what < 93) {
        commit(c);
        if (HasFatalFailure()) return;
      } else if (what < 97) {
        ASSERT_TRUE(txn_rollback(&c->txn));
        for (int32_t t : c->touched) {
          if (acked.count(t)) live[t] = acked[t];
          else live.erase(t);
        }
        c->touched.clear();
      } else {
        const uint32_t mode = rng() % 3;
        // A checkpoint that ends the log finds every transaction ended; one that keeps it
        // may find some open (their undo chains are recorded in the main header).
        if (mode != 0 || !shape_.open_at_checkpoint) {
          for (auto& other : conns) {
            commit(other.get());
            if (HasFatalFailure()) return;
          }
        }
        say("K %" PRIu64 " %" PRIu64 "\n", mode, 0);
        checkpoint_mode(mode);
        if (HasFatalFailure()) return;
        say("E %" PRIu64 " %" PRIu64 "\n", mode, 0);
        // A renewed log has a writer of its own.
        db.log = storage_.log.writer;
      }
    }
    services_.clients.clear();
    task->connection = nullptr;
    ASSERT_EQ(rows(), live);
  }

  // The contended run (inside a task): each connection in a task of its own, all over one
  // range of keys, so that they wait for each other's row locks (the lock manager's, held to
  // the transaction's end) and now and then deadlock (the refused statement's transaction is
  // rolled back). Commits are told in the order they happen; a checkpoint (keeping, renewing
  // or renaming the log) waits until every connection has ended its transaction and parked.
  // `at_step` is called before each step (any task).
  void contended_run(uint32_t seed, uint64_t steps, const std::function<void(uint64_t)>& at_step) {
    std::vector<std::unique_ptr<Connection>> records;
    start_lock_manager(&records);
    if (HasFatalFailure()) return;
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = storage_.log.writer;
    TableUndoActions actions(&tables_);
    std::vector<std::unique_ptr<LiveConn>> conns;
    services_.clients.clear();
    for (uint16_t n = 1; n <= kConnections; ++n) {
      conns.push_back(std::make_unique<LiveConn>(n, &db, storage_.undo_pages, &actions));
      conns.back()->txn.locks = &records[n - 1]->lock_holder;
      services_.clients.push_back(TxnClient{records[n - 1].get(), &conns.back()->log, &conns.back()->undo, true});
    }
    struct Shared {
      QueueLock lock;
      CondList cond;
      Rows acked;           // guarded by lock
      uint64_t commits = 0;  // guarded by lock
      bool checkpoint = false;  // guarded by lock: connections park when set
      uint32_t parked = 0;      // guarded by lock
      uint32_t running = kConnections;  // guarded by lock
      std::atomic<uint64_t> steps{0};
      std::atomic<uint32_t> live{kConnections};
      // For each key, the log's end as the last commit that changed it began: that commit's
      // record lies beyond, so whoever gets the key's lock or its row's lock after the
      // commit released them must find the log durable past it.
      std::atomic<LogPosition> committed_from[kKeysPerConnection] = {};
    } sh;
    // A lock just granted on key k (its key lock or its row's lock): the commit that held it
    // last is durable, since its locks went only after its record was.
    auto check_durable = [&](int32_t k, const char* which) {
      const LogPosition from = sh.committed_from[k].load(std::memory_order_acquire);
      LogWriter* w = db.log;
      if (from == 0 || w == nullptr) return;
      const LogPosition durable = w->log_durable_position();
      if (durable <= from) {
        std::printf("Failure: the %s of key %d was granted before the commit that held it was durable "
                    "(durable %" PRIu64 ", the commit's record after %" PRIu64 ")\n",
                    which, k, durable, from);
        std::fflush(stdout);
        ADD_FAILURE() << "a lock of key " << k << " released before its commit was durable";
      }
    };
    TaskGroup tasks(kConnections + 1);
    for (uint32_t i = 0; i < kConnections; ++i) {
      tasks.spawn([&, i] {
        TaskContext* task = thr_current_task();
        task->connection = records[i].get();
        task->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
        task->lock_timeout_ms = 0;
        LiveConn* c = conns[i].get();
        std::mt19937 rng(seed * 131 + i);
        std::map<int32_t, std::optional<Row>> mine;  // the transaction's rows as it leaves them
        auto roll_back = [&] {
          EXPECT_TRUE(txn_rollback(&c->txn));
          mine.clear();
        };
        auto commit = [&] {
          lock_acquire(&sh.lock);
          Rows after = sh.acked;
          for (const auto& [k, r] : mine) {
            if (r) after[k] = *r;
            else after.erase(k);
          }
          if (!mine.empty()) say("P %" PRIu64 " %" PRIu64 "\n", sh.commits + 1, digest_of(after));
          if (!mine.empty() && db.log != nullptr) {
            db.log->writer_enter();
            const LogPosition from = db.log->log_end_position();
            db.log->writer_leave();
            for (const auto& [k, r] : mine) sh.committed_from[k].store(from, std::memory_order_release);
          }
          // Commits are one at a time (under the lock): the power-loss check of the locks
          // a stopped commit must still hold applies to this one.
          g_committing = !mine.empty() && holds_locks(c->txn.locks) ? c->txn.locks : nullptr;
          doing(i, "in txn_commit, holding the run's lock");
          EXPECT_TRUE(txn_commit(&c->txn));
          g_committing = nullptr;
          sh.acked = after;
          if (!mine.empty()) say("A %" PRIu64 " %" PRIu64 "\n", ++sh.commits, 0);
          lock_release(&sh.lock);
          mine.clear();
        };
        // The key's lock: a change of key k's row holds object kKeyLocks + k exclusively to
        // its transaction's end. A delete takes the row's index entries away at once and
        // brings them back only if it is rolled back, and a cursor's update takes every
        // entry of the row out and puts it back (waiting for key-range locks in between):
        // without the key's lock an insert of the same key could pass the open change and
        // leave its rollback, or the update itself, a duplicate key.
        auto lock_key = [&](int32_t k) {
          return lk_table_lock(kKeyLocks + static_cast<uint32_t>(k), LK_MODE_EXCLUSIVE, 0);
        };
        // Locks the row the cursor is on in the row-lock table (shared or exclusive), kept
        // with the connection until its transaction ends, and reads it again under the lock:
        // 1 when it is still key k's row, 0 when it went (or its slot now holds another key)
        // while the lock was waited for, or the lock manager's refusal (a deadlock).
        auto lock_row = [&](TableRowAccess* on, int32_t k, bool shared) -> uint32_t {
          StabLockServices* s = stab_lock_services();
          const BtreeRowId id = on->row_id();
          RowLock lock{};
          uint32_t answer = STAB_MODE_NONE;
          const uint32_t st =
              s->attach_acquire(&lock, id.page, id.slot, shared ? STAB_MODE_SHARED : STAB_MODE_EXCLUSIVE, &answer);
          if (st != STAB_OK) {
            if (s->attached(&lock)) s->release(&lock, STAB_MODE_NONE);
            return st;
          }
          s->release(&lock, s->mode(&lock));
          const uint32_t found = on->position_at(id);
          if (found != 1) return found;
          return int_of(on->value(0)) == k ? 1 : 0;
        };
        // A row read under its shared lock holds what the last commit that changed it left,
        // or what this transaction made of it: never another transaction's open change.
        auto check_read = [&](TableRowAccess& on, int32_t k, const std::map<int32_t, std::optional<Row>>& own) {
          Row r;
          r.a = int_of(on.value(1));
          r.n = bytes_of(on.value(2));
          r.w = bytes_of(on.value(3));
          std::optional<Row> expected;
          if (auto it = own.find(k); it != own.end()) {
            expected = it->second;
          } else {
            lock_acquire(&sh.lock);
            if (auto a = sh.acked.find(k); a != sh.acked.end()) expected = a->second;
            lock_release(&sh.lock);
          }
          if (!expected || !(*expected == r)) {
            std::printf("Failure: connection %u read key %d under a shared lock and found a change not committed\n",
                        i + 1, k);
            std::fflush(stdout);
            ADD_FAILURE() << "key " << k << " read under a shared lock is not the committed row";
          }
        };
        auto refused = [&](uint32_t status) {
          if (std::getenv("ROWAN_CRASH_DUMP") != nullptr) std::fprintf(stderr, "refused %u\n", status);
          g_refused.fetch_add(1, std::memory_order_relaxed);
          EXPECT_NE(status, 0u);
          roll_back();
        };
        for (;;) {
          const uint64_t step = sh.steps.fetch_add(1);
          moved();
          doing(i, "between steps");
          if (at_step) at_step(step);
          if (step >= steps || HasFailure()) break;
          lock_acquire(&sh.lock);
          const bool park = sh.checkpoint;
          lock_release(&sh.lock);
          if (park) {
            doing(i, "committing to park for a checkpoint");
            commit();
            doing(i, "parked for a checkpoint");
            lock_acquire(&sh.lock);
            ++sh.parked;
            cond_broadcast_if_waiting(&sh.cond);
            while (sh.checkpoint) cond_wait(&sh.cond, &sh.lock);
            --sh.parked;
            lock_release(&sh.lock);
            continue;
          }
          const int32_t k = static_cast<int32_t>(rng() % kKeysPerConnection);
          const uint32_t what = rng() % 100;
          TableRowAccess cur(&ref_, &c->undo, &c->txn);
          if (what < 84) {
            // Changes hold the key's lock first (see lock_key); reads do not.
            const bool keyed = what < 76;
            doing(i, keyed ? "waiting for a key lock" : "reading");
            uint32_t st = keyed ? lock_key(k) : STAB_OK;
            doing(i, "finding its key");
            if (keyed && st == STAB_OK) check_durable(k, "key lock");
            const uint32_t found = st == STAB_OK ? find(&cur, k) : st;
            if (found > 1) {
              refused(found);
              continue;
            }
            if (what < 36) {
              if (found == 1) continue;
              doing(i, "inserting");
              TableRowAccess ins(&ref_, &c->undo, &c->txn);
              const Row r = random_row(rng);
              set_row(&ins, k, r, c->hold);
              st = ins.insert();
              if (st == STAB_OK) mine[k] = r;
              else refused(st);
              continue;
            }
            if (found != 1) continue;
            // Updates, deletes and reads lock the row found (reads shared, the rest
            // exclusively), to the transaction's end, and read it again under the lock.
            doing(i, what >= 76 ? "waiting for a shared row lock" : "waiting for an exclusive row lock");
            const uint32_t locked = lock_row(&cur, k, what >= 76);
            doing(i, what < 62 ? "updating" : what < 76 ? "deleting" : "reading under its row lock");
            if (locked > 1) {
              refused(locked);
              continue;
            }
            if (locked == 0) continue;
            check_durable(k, "row lock");
            if (what < 62) {
              Row r = random_row(rng);
              set_int(&cur, 1, r.a);
              set_bytes(&cur, 2, r.n, &c->hold[0]);
              set_bytes(&cur, 3, r.w, &c->hold[1]);
              st = cur.update();
              if (st == STAB_OK) mine[k] = r;
              else refused(st);
            } else if (what < 76) {
              st = cur.remove();
              if (st == STAB_OK) mine[k] = std::nullopt;
              else refused(st);
            } else {
              check_read(cur, k, mine);
            }
          } else if (what < 95) {
            doing(i, "committing");
            commit();
          } else {
            doing(i, "rolling back");
            roll_back();
          }
        }
        doing(i, "committing at its end");
        commit();
        doing(i, "ended");
        lock_acquire(&sh.lock);
        --sh.running;
        cond_broadcast_if_waiting(&sh.cond);
        lock_release(&sh.lock);
        sh.live.fetch_sub(1);
      });
    }
    tasks.spawn([&] {
      std::mt19937 rng(seed * 7 + 3);
      uint64_t next = 100;
      for (;;) {
        doing(kConnections, "waiting for its next step");
        while (sh.steps.load() < next && sh.live.load() > 0) thr_yield();
        if (sh.live.load() == 0 || HasFailure()) break;
        doing(kConnections, "waiting for the connections to park");
        lock_acquire(&sh.lock);
        sh.checkpoint = true;
        while (sh.parked < sh.running) cond_wait(&sh.cond, &sh.lock);
        lock_release(&sh.lock);
        const uint32_t mode = rng() % 3;
        doing(kConnections, mode == 0 ? "checkpointing (log kept)" : mode == 1 ? "checkpointing (log renewed)"
                                                                              : "checkpointing (log renamed)");
        say("K %" PRIu64 " %" PRIu64 "\n", mode, 0);
        checkpoint_mode(mode);
        say("E %" PRIu64 " %" PRIu64 "\n", mode, 0);
        db.log = storage_.log.writer;
        lock_acquire(&sh.lock);
        sh.checkpoint = false;
        cond_broadcast_if_waiting(&sh.cond);
        lock_release(&sh.lock);
        next = sh.steps.load() + 100 + rng() % 300;
      }
    });
    tasks.wait();
    services_.clients.clear();
    Rows acked;
    lock_acquire(&sh.lock);
    acked = sh.acked;
    lock_release(&sh.lock);
    ASSERT_EQ(rows(), acked);
  }

  // Opens the database left in DIR/db and recovers it; answers the rows.
  Rows open_and_recover(uint32_t* rolled_back) {
    const int32_t opened = open_database();
    EXPECT_EQ(opened, 0);
    if (opened != 0) return {};
    SavedTable saved;
    EXPECT_TRUE(read_figures(&saved));
    attach_table(&saved);
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = storage_.log.writer;
    DatabaseRecovery r;
    r.tables = &tables_;
    r.txn = &db;
    const DatabaseRecoveryResult result = db_storage_recover(&storage_, r);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.checkpoint, ERR_SUCCESS);
    if (rolled_back != nullptr) *rolled_back = result.rolled_back;
    if (result.status != 0) return {};
    return rows();
  }
  // The process dies: cached pages lost, the log let go as it is.
  void kill_database() {
    detach_table();
    db_storage_abandon(&storage_);
  }

  void remember_where() {
    std::ofstream where(g_dir + "/db.where");
    where << figures_ << "\n";
  }
  bool read_where() {
    std::ifstream where(g_dir + "/db.where");
    return static_cast<bool>(where >> figures_);
  }

  // The new database, its table and figures page, checkpointed; the checkpoints save the
  // figures from here on.
  void start_database() {
    create_database();
    if (HasFatalFailure()) return;
    attach_table(nullptr);
    figures_ = fill_new_pages(1, 0)[0];
    checkpoint_now();
    remember_where();
  }

  Shape shape_{g_seed};
  DatabaseStorage storage_;
  CrashDatabaseServices services_;
  row_test::PlainRowLocks locks_;
  txntest::CountingTxnServices txn_services_;
  txntest::QuietLogServices log_services_;
  std::vector<RowColumn> cols_;
  RowLayout layout_;
  RowStoreDb rowdb_;
  TableStorage* ts_ = nullptr;
  std::unique_ptr<StabRowSource> source_;
  std::unique_ptr<BtreeIndex> indexes_[2];
  BtreeIndex* index_list_[2] = {};
  uint32_t key_[1] = {0};
  WideLogTable shape_log_;
  StoredTableRef ref_;
  StoredTableDirectory tables_;
  uint32_t figures_ = 0;
};

// Fails the run when nothing moved (no step, commit or checkpoint) for ROWAN_CRASH_STALL_S
// seconds (60 when unset): a hang, named by what each task was doing, where a fixed limit
// on the whole run would fail a slow run on a loaded machine as well. Runs on a thread of
// its own, outside the task package; the run's task waits are left unlimited (main).
void start_watchdog() {
  uint32_t stall_s = 60;
  if (const char* text = std::getenv("ROWAN_CRASH_STALL_S"); text != nullptr && std::atol(text) > 0)
    stall_s = static_cast<uint32_t>(std::atol(text));
  std::thread([stall_s] {
    uint64_t last = g_progress.load();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const uint64_t now = g_progress.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - since < std::chrono::seconds(stall_s)) continue;
      std::string tasks;
      for (uint32_t i = 0; i < kDoingSlots; ++i) {
        const char* what = g_doing[i].load();
        if (what == nullptr) continue;
        tasks += (i < kConnections ? " connection " + std::to_string(i + 1) : std::string(" checkpoint task")) +
                 ": " + what + ";";
      }
      PageCache* cache = page_cache();
      const CacheCensus c = cache != nullptr ? cache->census() : CacheCensus{};
      char line[1024];
      std::snprintf(line, sizeof line,
                    "Failure: nothing moved for %u s after %llu steps, commits and checkpoints;%s "
                    "%llu lock waits, %llu statements refused; cache frames %u (pinned %u, changed %u, in "
                    "transfer %u)\n",
                    stall_s, static_cast<unsigned long long>(now), tasks.c_str(),
                    static_cast<unsigned long long>(g_connections.waits.load()),
                    static_cast<unsigned long long>(g_refused.load()), c.frames, c.pinned, c.changed, c.in_io);
      std::fputs(line, stdout);
      std::fflush(stdout);
      std::fputs(line, stderr);
      std::_Exit(1);
    }
  }).detach();
}

// The engine worker that runs the write-ahead writer's steps (posted by misses): the runs end
// the process, so it is never stopped.
void start_engine_worker() {
  static TaskGroup* workers = new TaskGroup(1);
  workers->spawn([] { thr_work_loop(); });
}

class CrashKill : public CrashTable {};

TEST_F(CrashKill, Work) {
  std::mt19937 rng(g_seed);
  start_cache(shape_.budget);
  cache_test::in_task([&] {
    start_engine_worker();
    start_watchdog();
    start_database();
    if (HasFatalFailure()) return;
    const auto started = std::chrono::steady_clock::now();
    auto at_step = [&](uint64_t step) {
      if (step % 64 == 0 && std::chrono::steady_clock::now() - started > kWorkLimit) {
        say("D %" PRIu64 " %" PRIu64 "\n", 0, 0);
        std::_Exit(0);
      }
    };
    if (shape_.contend) contended_run(g_seed, ~0ull, at_step);
    else live_run(rng, ~0ull, at_step);
    std::_Exit(HasFailure() ? 1 : 0);
  });
}

// The power loss: each unsynced write kept, lost or torn by the seed, then the process ends
// at once (no unwinding: nothing after the loss reaches the files).
uint64_t g_power_seed = 0;
void power_loss(const char* where) {
  // A check of the run failed (its message is on stdout): the round fails.
  if (::testing::Test::HasFailure()) std::_Exit(1);
  // The other tasks of a contended run go on meanwhile: they tell no more lines, and once
  // the file operations under way have ended none of theirs reaches the files (they wait),
  // so the crash below is the state of the files at the loss and the lines before "X" what
  // was acknowledged before it.
  say("X %" PRIu64 " %" PRIu64 "\n", 0, 0);
  g_power_gone.store(true);
  test_file_power_off();
  if (g_acked_rows != nullptr) dump_rows(*g_acked_rows, "acked.txt");
  const uint32_t changed = test_file_crash(g_power_seed | 1);
  PageCache* cache = page_cache();
  std::fprintf(stderr, "figures power-loss %s %u unsynced writes lost or torn; %llu pages written by misses, %llu by the write-ahead writer; %llu lock waits, %llu statements refused by the lock manager\n",
               where, changed, static_cast<unsigned long long>(cache != nullptr ? cache->victim_writes() : 0),
               static_cast<unsigned long long>(cache != nullptr ? cache->ahead_writes() : 0),
               static_cast<unsigned long long>(g_connections.waits.load()),
               static_cast<unsigned long long>(g_refused.load()));
  std::_Exit(0);
}
// A stop that the failed sync caused is the moment of the power loss; any other stop is a
// failure of the run.
void power_loss_at_stop(uint32_t number) {
  // A commit that stops at its log's sync still holds its row locks: none may have been
  // released before the record is durable.
  LockOwner* committing = g_committing.load();
  if (committing != nullptr && !holds_locks(committing)) {
    std::printf("Failure: a commit stopped before its record was durable had released its locks\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  if (test_file_faults_fired() != 0) power_loss("inside-step");
  std::fprintf(stderr, "the database stopped (%u) with no failed sync\n", number);
  std::_Exit(1);
}

#include <execinfo.h>
void stack_at_stop(uint32_t number) {
  std::fprintf(stderr, "stop %u\n", number);
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  std::_Exit(3);
}

class CrashPower : public CrashTable {};

TEST_F(CrashPower, Work) {
  std::mt19937 rng(g_seed);
  g_power_seed = rng();
  const bool inside = rng() % 2 == 0;
  const uint64_t steps = 100 + rng() % 2500;
  const uint32_t sync = rng() % 300;
  start_cache(shape_.budget);
  cache_test::in_task([&] {
    start_engine_worker();
    start_watchdog();
    test_file_track_unsynced(true);
    start_database();
    if (HasFatalFailure()) return;
    const bool self_check = std::getenv("ROWAN_CRASH_SELF_CHECK") != nullptr;
    if (self_check) fatal_set_stop_hook(stack_at_stop);
    if (inside && !self_check) {
      // The sync-th data sync from here on fails: the database stops between that sync's
      // writes and the sync, and the stop is the moment of the power loss.
      fatal_set_stop_hook(power_loss_at_stop);
      test_file_fail_op(FileFaultOp::SYNC, EIO, sync);
    }
    std::function<void(uint64_t)> at_step = [&](uint64_t step) {
      if (step == steps) power_loss("between-steps");
    };
    if (shape_.contend) contended_run(g_seed, self_check ? steps : steps + 1, self_check ? nullptr : at_step);
    else live_run(rng, self_check ? steps : steps + 1, at_step);
    if (self_check) {
      checkpoint_now();
      const Rows before = rows();
      cache_->invalidate_database(store_test::DB, false);
      const Rows after = rows();
      g_dir += "/sc";
      std::filesystem::create_directories(g_dir);
      dump_rows(before, "before.txt");
      dump_rows(after, "after.txt");
      EXPECT_TRUE(before == after);
      std::_Exit(HasFailure() ? 1 : 0);
    }
    std::_Exit(1);  // the run failed before the power loss
  });
}

class CrashCheck : public CrashTable {};

TEST_F(CrashCheck, Recover) {
  const Expected e = read_acks(g_acks);
  if (!read_where()) {
    // Stopped before the database and its first checkpoint were there: nothing acknowledged.
    EXPECT_EQ(e.acked, 0u);
    return;
  }
  if (e.done) return;  // not killed: nothing to recover
  Rows recovered;
  uint32_t rolled_back = 0;
  start_cache(shape_.budget);
  cache_test::in_task([&] {
    recovered = open_and_recover(&rolled_back);
    dump_rows(recovered, "recovered.txt");
    if (HasFailure()) return;
    const uint64_t digest = digest_of(recovered);
    ASSERT_TRUE(digest == e.acked_digest || (e.pending && digest == e.pending_digest))
        << recovered.size() << " rows; acknowledged commit " << e.acked << " does not match"
        << (e.pending ? " (nor does the one asked for after it)" : "");
    // The database goes on from here: one more row committed to its log.
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = storage_.log.writer;
    TableUndoActions actions(&tables_);
    Row extra{7, "extra", pattern(5000, 9)};
    {
      LiveConn c(9, &db, storage_.undo_pages, &actions);
      TableRowAccess cur(&ref_, &c.undo, &c.txn);
      set_row(&cur, -1, extra, c.hold);
      ASSERT_EQ(cur.insert(), STAB_OK);
      ASSERT_TRUE(txn_commit(&c.txn));
    }
    recovered[-1] = extra;
    kill_database();
  });
  stop_cache();
  if (HasFailure()) return;
  start_cache(shape_.budget);
  cache_test::in_task([&] {
    EXPECT_EQ(open_and_recover(nullptr), recovered) << "the commit after the recovery was lost";
    kill_database();
  });
  stop_cache();
  size_t long_rows = 0;
  for (const auto& [k, r] : recovered) long_rows += r.w.size() >= 3000 ? 1 : 0;
  std::fprintf(stderr, "figures check acked %" PRIu64 " rows %zu long %zu rolled-back %u mirror %d journal %d budget %u\n",
               e.acked, recovered.size(), long_rows, rolled_back, shape_.mirror ? 1 : 0, shape_.journal ? 1 : 0,
               shape_.budget);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s work|power DIR SEED | check DIR ACKS SEED\n", argv[0]);
    return 2;
  }
  // The live runs' task waits have no limit of their own: the watchdog fails a run that
  // stands still, however long a loaded machine makes a run that moves.
  const std::string mode = argv[1];
  if (mode != "check") setenv("ROWAN_TEST_WAIT_S", "86400", 0);
  const char* filters[][2] = {{"work", "CrashKill.Work"}, {"power", "CrashPower.Work"}, {"check", "CrashCheck.Recover"}};
  for (const auto& [name, test] : filters) {
    if (mode != name) continue;
    g_dir = argv[2];
    if (mode == "check") {
      g_acks = argv[3];
      if (argc == 5) g_seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    } else {
      g_seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    }
    std::string filter = std::string("--gtest_filter=") + test;
    char brief[] = "--gtest_brief=1";
    char* args[] = {argv[0], filter.data(), brief, nullptr};
    return run_cache_tests(3, args);
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
