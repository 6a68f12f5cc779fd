// Loops of single-row INSERT, DELETE and UPDATE statements, each its own committed
// transaction, on a small page cache: after every statement the task heap holds exactly the
// blocks it held before the loop, and the cache's frames (pins, attached handles, buffers
// lent to the heaps) are back at their level. The server's cache ran out (-533) after about
// 4,000 single-row INSERTs with a 2 MB cache: each INSERT ... VALUES left the conversion
// nodes of its values (and the value buffers they held) on the task heap, and each statement
// that failed before its plan was built left its planners, lists and join tables there.
#include "dml_test_support.h"

#include "cache/page_cache.h"
#include "runtime/engine_heap.h"
#include "statements/dml_statements.h"
#include "values/operator_environment.h"

namespace dml_test {
namespace {

// Blocks in use on the task heap (the heap every statement's leftovers would stay on).
uint32_t task_heap_blocks() {
  uint32_t n = 0;
  heap_walk(heap_current(), [](void*, void* count) {
    ++*static_cast<uint32_t*>(count);
    return 1;
  }, &n);
  return n;
}

struct MemoryLevel {
  uint32_t heap_blocks;
  uint32_t pinned;
  uint32_t with_handles;
  long buffers_lent;
};

MemoryLevel memory_level() {
  const CacheCensus c = page_cache()->census();
  return {task_heap_blocks(), c.pinned, c.with_handles, c.buffers_lent};
}

class DmlMemoryTest : public DmlFileTest {
 protected:
  // Creates and binds a table (its CREATE TABLE, then its indexes).
  void make(const std::string& create, const char* name, const std::vector<std::string>& indexes = {}) {
    ASSERT_EQ(run(create), uint32_t{ERR_SUCCESS}) << create << ": " << last_error;
    for (const std::string& i : indexes) ASSERT_EQ(run(i), uint32_t{ERR_SUCCESS}) << i << ": " << last_error;
    bind_table(name);
  }
  // The rows of a query as the client sees them; the query must succeed.
  std::string query(const std::string& text) {
    channel_.clear();
    const uint32_t r = run(text);
    EXPECT_EQ(r, uint32_t{ERR_SUCCESS}) << text << ": " << last_error;
    return rows_seen(channel_);
  }
  // Runs `sql`, expecting `want` (the row when it must fail), then COMMIT: each statement its
  // own transaction, as the server runs a client's statements.
  void statement(const std::string& sql, uint32_t want = ERR_SUCCESS) {
    const uint32_t r = run(sql);
    if (want == ERR_SUCCESS) {
      ASSERT_TRUE(r == ERR_SUCCESS || r == DML_WARNING_NOTHING_CHANGED) << sql << ": " << last_error;
    } else {
      ASSERT_EQ(last_row, want) << sql << ": " << last_error;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
  }
  // The level after `sql` is not above `level`; names the statement that moved it. The task
  // heap may give blocks back that the warm-up left (seen under AddressSanitizer on a busy
  // machine: two fewer, at different statements); the level then follows it down, so a statement that leaves
  // even one block behind still fails.
  void at_level(MemoryLevel& level, const std::string& sql, int step) {
    const MemoryLevel now = memory_level();
    ASSERT_LE(now.heap_blocks, level.heap_blocks) << "task heap blocks after statement " << step << ": " << sql;
    level.heap_blocks = now.heap_blocks;
    ASSERT_EQ(now.pinned, level.pinned) << "pinned frames after statement " << step << ": " << sql;
    ASSERT_EQ(now.with_handles, level.with_handles) << "frames with handles after statement " << step << ": " << sql;
    ASSERT_LE(now.buffers_lent, level.buffers_lent) << "buffers lent after statement " << step << ": " << sql;
  }
  capture::CaptureChannel channel_;
};

// A cache of 512 pages of 4 KB: with about 330 bytes left per INSERT the old code ran out
// after some 6,000 statements; the loops run about 30,000 (8,000 per kind) and check every
// one (the old code fails at the first INSERT).
TEST_F(DmlMemoryTest, SingleRowStatementsGiveEverythingBackAfterEachStatement) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    thr_current_task()->flags |= TASK_FLAG_CONVERSION_ERRORS;
    make("CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR(40) NULL, c NUMERIC(10,2) NULL)", "t",
         {"CREATE INDEX t_b ON t (b)"});
    make("CREATE TABLE d (id INTEGER DEFAULT AUTOINCREMENT PRIMARY KEY, v INTEGER NULL, "
         "note VARCHAR(9) NULL DEFAULT 'n/a')",
         "d");
    make("CREATE TABLE k (a INTEGER PRIMARY KEY, b INTEGER NULL, "
         "s VARCHAR(10) DEFAULT 'x')",
         "k");
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    // One of each kind first: lists and pools that grow once (the connection's lock requests,
    // the owner's kept blocks) reach their size.
    const std::vector<std::pair<std::string, uint32_t>> warm = {
        {"INSERT INTO t VALUES (-1, 'w', 1.5)", ERR_SUCCESS},
        {"UPDATE t SET b = 'v', c = 2 WHERE a = -1", ERR_SUCCESS},
        {"DELETE FROM t WHERE a = -1", ERR_SUCCESS},
        {"INSERT INTO d (v) VALUES (1)", ERR_SUCCESS},
        {"INSERT INTO k (a, b) VALUES (1, 2)", ERR_SUCCESS},
        {"DELETE FROM k WHERE a = 1", ERR_SUCCESS},
        {"DELETE FROM d WHERE v = 1", ERR_SUCCESS},
        {"INSERT INTO t VALUES ('x', 'x', 1)", ERR_CANNOT_CONVERT},
        {"DELETE FROM t WHERE a = CAST('x' AS INTEGER)", ERR_CANNOT_CONVERT},
    };
    for (int round = 0; round < 3; ++round) {
      for (const auto& [sql, want] : warm) {
        statement(sql, want);
        if (HasFatalFailure()) return;
      }
    }
    MemoryLevel level = memory_level();
#ifdef ROWAN_ASAN
    const int rows = 2000;  // every statement is still checked; the loops are slow there
#else
    const int rows = 8000;
#endif
    int step = 0;
    auto check = [&](const std::string& sql, uint32_t want = ERR_SUCCESS) {
      statement(sql, want);
      if (!HasFatalFailure()) at_level(level, sql, ++step);
    };
    // INSERTs (conversions of every value: the literals are not of the columns' types).
    for (int i = 0; i < rows && !HasFatalFailure(); ++i) {
      check("INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + "', " +
            std::to_string(i) + ".25)");
    }
    // UPDATEs and DELETEs by key.
    for (int i = 0; i < rows / 2 && !HasFatalFailure(); ++i) {
      check("UPDATE t SET b = 'u" + std::to_string(i) + "' WHERE a = " + std::to_string(i));
    }
    for (int i = 0; i < rows && !HasFatalFailure(); ++i) check("DELETE FROM t WHERE a = " + std::to_string(i));
    // Mixed: insert and delete the same key, defaults and autoincrement, refused statements
    // (a conversion refused in the VALUES, and in a condition before any plan is built).
    const int mixed = rows / 7 * 7;  // whole rounds: every insert is followed by its delete
    for (int i = 0; i < mixed && !HasFatalFailure(); ++i) {
      const std::string k = std::to_string(100000 + i);
      switch (i % 7) {
        case 0: check("INSERT INTO t VALUES (" + k + ", 'm', NULL)"); break;
        case 1: check("DELETE FROM t WHERE a = " + std::to_string(100000 + i - 1)); break;
        case 2: check("INSERT INTO d (v) VALUES (" + k + ")"); break;
        case 3: check("INSERT INTO t VALUES ('k" + k + "', 'm', 1)", ERR_CANNOT_CONVERT); break;
        case 4: check("DELETE FROM t WHERE a = CAST('k" + k + "' AS INTEGER)", ERR_CANNOT_CONVERT); break;
        case 5: check("INSERT INTO k (a, b) VALUES (" + k + ", " + k + ")"); break;
        default: check("DELETE FROM k WHERE a = " + std::to_string(100000 + i - 1)); break;
      }
    }
    for (int i = 2; i < mixed && !HasFatalFailure(); i += 7) check("DELETE FROM d WHERE v = " + std::to_string(100000 + i));
    if (HasFatalFailure()) {
      stop();
      return;
    }
    EXPECT_EQ(query("SELECT a FROM t"), "");
    EXPECT_EQ(query("SELECT id FROM d"), "");
    EXPECT_EQ(query("SELECT a FROM k"), "");
    stop();
  });
}

}  // namespace
}  // namespace dml_test
