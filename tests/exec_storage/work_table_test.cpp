// Work tables in a real database file's temporary storage: keyed work tables against an
// ordered model over random rows with NULL keys, emptied and refilled with the same scan and
// the same index, lookup indexes that keep equal keys, rows updated with their entries
// moved, no transaction-log records and no row locks, and the temporary file's pages given
// back at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "access/index_scan.h"
#include "access/index_storage.h"
#include "access/row_page.h"
#include "access/table_storage_ops.h"
#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "catalog/table_def.h"
#include "catalog_open_test_support.h"
#include "common/scale_test_support.h"
#include "exec/table_instance.h"
#include "exec/work_table.h"
#include "exec/work_table_group.h"
#include "values/aggregate_functions.h"
#include "runtime/counters.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"

namespace work_table_test {

using namespace catalog_open_support;

constexpr int kNullShare = 30;  // of 300: a tenth of the first keys are NULL
using Key = std::pair<std::optional<int32_t>, int32_t>;

// Input rows: (k1 INT nullable, k2 INT NOT NULL, v INT) as evaluated value nodes.
class InputRow {
 public:
  InputRow() {
    vec_ = expr_vector_new(nullptr, 3);
    for (uint32_t i = 0; i < 3; ++i) {
      ExprNode* n = g_default_expr_builder.new_null(TYPE_INT);
      *expr_vector_at(vec_, i) = n;
    }
    expr_mark_nullable(node(0));
    expr_mark_not_null(node(1));
    expr_mark_not_null(node(2));
  }
  ~InputRow() { expr_vector_free_with_nodes(vec_); }
  InputRow(const InputRow&) = delete;
  InputRow& operator=(const InputRow&) = delete;
  ExprNode* node(uint32_t i) { return *expr_vector_at(vec_, i); }
  NodeVector* vector() { return vec_; }
  void set(std::optional<int32_t> k1, int32_t k2, int32_t v) {
    put(node(0), k1);
    put(node(1), k2);
    put(node(2), v);
  }

 private:
  static void put(ExprNode* n, std::optional<int32_t> v) {
    if (!v) {
      n->flags = (n->flags | EXPR_NULL | EXPR_EVALUATED);
      return;
    }
    n->type.descriptor->set_int(n, *v);
    n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }
  NodeVector* vec_;
};

std::optional<int32_t> int_value(ExprNode* n) {
  if ((n->flags & EXPR_NULL) != 0) return std::nullopt;
  std::vector<uint8_t> b;
  tcur_stream_bytes(n, &b);
  EXPECT_EQ(b.size(), 4u);
  if (b.size() != 4) return std::nullopt;
  return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

using Row = std::tuple<std::optional<int32_t>, std::optional<int32_t>, std::optional<int32_t>>;

// Every row of the instance in storage order, read through the instance's own row reads.
std::multiset<Row> read_back(TableInstance* inst, NodeVector* columns) {
  std::multiset<Row> rows;
  for (uint32_t r = wt_fetch(inst, true); r == 1; r = wt_fetch(inst, false)) {
    rows.emplace(int_value(*expr_vector_at(columns, 0)), int_value(*expr_vector_at(columns, 1)),
                 int_value(*expr_vector_at(columns, 2)));
  }
  EXPECT_FALSE(err_pending()) << err_current_number();
  return rows;
}

// Every row of the instance in the order of a work-table index, each read by its row id
// through the instance's own row read.
std::multiset<Row> read_back_by_index(TableInstance* inst, NodeVector* columns, IndexDef* index) {
  std::multiset<Row> rows;
  IndexScan scan(&index->storage->index);
  BtreeRowId id;
  for (int r = scan.first(&id); r == ISCAN_ROW; r = scan.next(&id)) {
    EXPECT_EQ(wt_fetch_row(inst, id), 1u);
    rows.emplace(int_value(*expr_vector_at(columns, 0)), int_value(*expr_vector_at(columns, 1)),
                 int_value(*expr_vector_at(columns, 2)));
  }
  EXPECT_FALSE(err_pending()) << err_current_number();
  return rows;
}

// The temporary file of the open database.
DatabaseFile* temp_file(OpenDb*) { return db_file_of_page(store_test::DB, FIRST_TEMPORARY_PAGE); }

// The pages of a file that are neither free-list entries nor free-list pages: the file's
// page count less its three free lists in memory and the pages of their chains.
// A work table of InputRow's three columns with one instance and the instance's column
// nodes, made and freed as the tests that read rows back through the instance need them.
struct OpenWorkTable {
  WorkTable wt;
  TableInstance* inst = nullptr;
  NodeVector* columns = nullptr;

  // Makes the table, its instance and its column nodes, checking each step (named by `label`).
  void open(InputRow& in, const std::string& label) {
    wt_create(&wt, &wt);
    ASSERT_NE(wt.definition, nullptr) << label;
    ASSERT_TRUE(wt_add_columns(&wt, in.vector())) << label;
    inst = wt_new_instance(&wt, nullptr);
    ASSERT_NE(inst, nullptr) << label;
    columns = wt_column_nodes(&wt, inst, 0);
    ASSERT_NE(columns, nullptr) << label;
  }
  void close() {
    expr_vector_free(inst->current_values);
    inst->current_values = nullptr;
    wt_free_column_nodes(columns);
    tinst_destroy(inst);
    wt_destroy(&wt);
  }
};

uint32_t pages_in_use(DatabaseFile* f) {
  uint32_t free = f->list_a.count + f->list_b.count + f->list_c.count;
  for (uint32_t head : {f->list_a.head, f->list_b.head, f->list_c.head}) {
    for (uint32_t p = head; p != 0 && p != DBF_LIST_NONE && p - f->page_base < f->page_count();) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, p);
      if (!g) break;
      free += page_count(g.data()) + 1;
      p = page_next(g.data());
    }
  }
  return f->page_count() - free;
}

class WorkTableTest : public CatalogFileTest {};

// Rows appended through an append run read back as rows inserted one by one do, with the
// same row count, on no more pages, and with far fewer page requests to the cache (the run
// keeps its page pinned): across many pages (a full page let go, the next one pinned), with
// NULLs, and after the table is emptied while the run is open (the run's page goes first;
// the next row pins a page of its own). Destroying the table gives every page back.
TEST_F(WorkTableTest, AppendRunKeepsTheRowsCountsAndPagesOfPlainInserts) {
  in_new_catalog([&](OpenDb* o) {
    DatabaseFile* file = temp_file(o);
    ASSERT_NE(file, nullptr);
    const uint32_t baseline = pages_in_use(file);
    struct Case {
      int rows;
      int empty_after;  // the table is emptied after this row (-1: never)
    };
    const Case cases[] = {{1, -1}, {3000, -1}, {3000, 1234}, {20000, 19999}, {20000, 0}};
    std::mt19937 rng(55);
    for (const Case& c : cases) {
      const std::string label = std::to_string(c.rows) + " rows, emptied after " + std::to_string(c.empty_after);
      std::vector<Row> input;
      for (int i = 0; i < c.rows; ++i) {
        const uint32_t r = rng();
        input.emplace_back(r % 10 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(r >> 8)), int32_t(i),
                           int32_t(r % 1000));
      }
      const std::multiset<Row> want(input.begin() + (c.empty_after + 1), input.end());
      std::multiset<Row> got[2];
      uint32_t pages[2] = {};
      uint64_t counted[2] = {};
      uint32_t requests[2] = {};
      for (int appended = 0; appended < 2; ++appended) {
        InputRow in;
        OpenWorkTable table;
        ASSERT_NO_FATAL_FAILURE(table.open(in, label));
        auto& [wt, inst, columns] = table;
        uint32_t before = 0, after = 0;
        ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &before);
        {
          std::optional<WtAppendRun> run;
          if (appended == 1) run.emplace(&wt);
          for (int i = 0; i < c.rows; ++i) {
            const Row& r = input[size_t(i)];
            in.set(std::get<0>(r), *std::get<1>(r), *std::get<2>(r));
            ASSERT_EQ(wt_insert_row(&wt, inst, in.vector()), uint32_t(ERR_SUCCESS)) << label << ", row " << i;
            if (i == c.empty_after) {
              ASSERT_EQ(wt_empty(&wt), 1) << label;
            }
          }
        }
        ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &after);
        requests[appended] = after - before;
        pages[appended] = pages_in_use(file) - baseline;
        counted[appended] = tstore_row_count(wt.definition->storage);
        got[appended] = read_back(inst, columns);
        table.close();
        EXPECT_EQ(pages_in_use(file), baseline) << label;
      }
      EXPECT_TRUE(got[0] == want) << label << ": plain inserts read back " << got[0].size() << " of " << want.size();
      EXPECT_TRUE(got[1] == want) << label << ": appended rows read back " << got[1].size() << " of " << want.size();
      EXPECT_EQ(counted[0], want.size()) << label;
      EXPECT_EQ(counted[1], want.size()) << label;
      EXPECT_LE(pages[1], pages[0]) << label;
      // A plain insert asks the cache for its page at least once per row.
      if (c.rows >= 3000) {
        EXPECT_LT(requests[1] * 10, requests[0]) << label;
      }
    }
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// Reading a work table back row by row asks the cache for each page about once, not for
// each row (the scan reads a row from a copy of its piece taken under the page's unchanged
// version), and the rows read so equal the rows stored: one row, rows over many pages, with
// NULLs. A row changed after the scan reached it reads with its new values: the copy is not
// taken from bytes that changed since the scan's move.
TEST_F(WorkTableTest, ScanReadsAskForEachPageOnceAndSeeChangedRows) {
  in_new_catalog([&](OpenDb*) {
    std::mt19937 rng(56);
    for (int rows : {1, 3000, 20000}) {
      const std::string label = std::to_string(rows) + " rows";
      InputRow in;
      OpenWorkTable table;
      ASSERT_NO_FATAL_FAILURE(table.open(in, label));
      auto& [wt, inst, columns] = table;
      std::multiset<Row> want;
      {
        WtAppendRun run(&wt);
        for (int i = 0; i < rows; ++i) {
          const uint32_t r = rng();
          const std::optional<int32_t> k1 = r % 7 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(r >> 4));
          in.set(k1, i, int32_t(r % 1000));
          ASSERT_EQ(wt_insert_row(&wt, inst, in.vector()), uint32_t(ERR_SUCCESS)) << label;
          want.emplace(k1, i, int32_t(r % 1000));
        }
      }
      std::multiset<Row> got;
      std::set<uint32_t> seen_pages;
      uint32_t before = 0, after = 0;
      ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &before);
      for (uint32_t r = wt_fetch(inst, true); r == 1; r = wt_fetch(inst, false)) {
        got.emplace(int_value(*expr_vector_at(columns, 0)), int_value(*expr_vector_at(columns, 1)),
                    int_value(*expr_vector_at(columns, 2)));
        seen_pages.insert(inst->stored.row.page);
      }
      ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &after);
      EXPECT_FALSE(err_pending()) << label << ": " << err_current_number();
      const uint32_t pages = uint32_t(seen_pages.size());
      EXPECT_TRUE(got == want) << label << ": read back " << got.size() << " of " << want.size();
      // A page entered is fixed as a link and pinned by the scan: a few requests a page (3
      // measured), a few for the table's edges, and none a row (reading each row from its
      // page asked twice a row).
      EXPECT_LE(after - before, 4 * pages + 8) << label << " over " << pages << " pages";

      // The first row, changed under the scan's position, then read again as the current row.
      ASSERT_EQ(wt_fetch(inst, true), 1u) << label;
      const BtreeRowId id = inst->stored.row;
      in.set(-5, -6, -7);
      ASSERT_EQ(wt_update_row(&wt, inst, in.vector()), uint32_t(ERR_SUCCESS)) << label;
      ASSERT_EQ(wt_fetch_row(inst, id), 1u) << label;
      EXPECT_EQ(int_value(*expr_vector_at(columns, 0)), -5) << label;
      EXPECT_EQ(int_value(*expr_vector_at(columns, 1)), -6) << label;
      EXPECT_EQ(int_value(*expr_vector_at(columns, 2)), -7) << label;
      // And the next move finds the rows after it as stored.
      if (rows > 1) {
        ASSERT_EQ(wt_fetch(inst, false), 1u) << label;
        EXPECT_NE(int_value(*expr_vector_at(columns, 1)), -6) << label;
      }

      table.close();
    }
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

TEST_F(WorkTableTest, KeyedInsertAgainstModelThenEmptiedAndRefilled) {
  in_new_catalog([&](OpenDb* o) {
    LogWriter* log = o->storage.log.writer;
    ASSERT_NE(log, nullptr);
    const LogPosition log_before = log->log_end_position();
    InputRow in;
    KeyedWorkTable k;
    NodeVector* columns = kwt_init(&k, &k, 2, in.vector(), nullptr);
    ASSERT_NE(columns, nullptr) << err_current_number();
    ASSERT_NE(k.index, nullptr);
    // The columns say what they store: k1 nullable, k2 and v not.
    TableDef* t = k.table->definition;
    EXPECT_TRUE(t->has_flag(TDEF_WORK_TABLE));
    EXPECT_EQ(t->file_number, 15);
    EXPECT_EQ(t->nullable_count, 1u);
    EXPECT_TRUE(cat_table_column_by_number(t, 0)->accepts_null());
    EXPECT_FALSE(cat_table_column_by_number(t, 1)->accepts_null());
    EXPECT_TRUE((*expr_vector_at(columns, 0))->flags & EXPR_NULLABLE);

    const uint64_t n = rowan_test::scaled(100000, 5000);
    std::mt19937 rng(54201);
    std::vector<std::tuple<std::optional<int32_t>, int32_t, int32_t>> input;
    for (uint64_t i = 0; i < n; ++i) {
      const int32_t a = static_cast<int32_t>(rng() % 300);
      std::optional<int32_t> k1 = a < kNullShare ? std::nullopt : std::optional<int32_t>(a - 150);
      input.emplace_back(k1, static_cast<int32_t>(rng() % 97) - 48, static_cast<int32_t>(rng()));
    }
    auto fill = [&](std::map<Key, int32_t>* model) {
      for (const auto& [k1, k2, v] : input) {
        in.set(k1, k2, v);
        const bool fresh = model->emplace(Key{k1, k2}, v).second;
        const int r = kwt_insert_new(&k);
        ASSERT_EQ(r, fresh ? 2 : 0) << "key (" << (k1 ? *k1 : -999) << ", " << k2 << ")";
        // Never a row lock left with the instance.
        ASSERT_EQ(k.instance->row_lock.lock.bucket, nullptr);
      }
    };
    std::map<Key, int32_t> model;
    fill(&model);
    if (HasFatalFailure()) return;
    std::multiset<Row> expected;
    for (const auto& [key, v] : model) expected.emplace(key.first, key.second, v);
    EXPECT_EQ(wt_row_count(k.table), model.size());
    const std::multiset<Row> first = read_back_by_index(k.instance, columns, k.index);
    EXPECT_EQ(first, expected);
    // The instance's scan of the table's pages (many pages of the temporary file) gives the
    // same rows.
    EXPECT_EQ(read_back(k.instance, columns), expected);

    // Emptied and refilled: the same rows, the same index (made once, its root kept).
    IndexDef* index = k.index;
    const uint32_t root = index->storage->index.root;
    ASSERT_EQ(wt_empty(k.table), 1);
    EXPECT_EQ(wt_row_count(k.table), 0u);
    EXPECT_TRUE(read_back_by_index(k.instance, columns, k.index).empty());
    std::map<Key, int32_t> again;
    fill(&again);
    if (HasFatalFailure()) return;
    EXPECT_EQ(read_back_by_index(k.instance, columns, k.index), first);
    EXPECT_EQ(read_back(k.instance, columns), first);
    EXPECT_EQ(k.index, index);
    EXPECT_EQ(t->indexes, index);
    EXPECT_EQ(index->next, nullptr);
    EXPECT_EQ(index->storage->index.root, root);

    // The temporary file is never logged.
    EXPECT_EQ(log->log_end_position(), log_before);
    kwt_free(&k);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

TEST_F(WorkTableTest, LookupIndexKeepsEqualKeysAndUpdatesMoveEntries) {
  in_new_catalog([&](OpenDb* o) {
    (void)o;
    InputRow in;
    OpenWorkTable table;
    ASSERT_NO_FATAL_FAILURE(table.open(in, "lookup index table"));
    auto& [wt, inst, columns] = table;
    const uint32_t cols[] = {1};
    const bool asc[] = {true};
    IndexDef* x = wt_create_index(&wt, cols, asc, 1, ISTORE_MODE_LOOKUP, IDX_DUPLICATES);
    ASSERT_NE(x, nullptr);
    // An unknown mode is refused and attaches nothing.
    EXPECT_EQ(wt_create_index(&wt, cols, asc, 1, 7, IDX_DUPLICATES), nullptr);
    EXPECT_EQ(wt.index_count, 1u);
    err_clear();

    // Every key stored 40 times: every row goes in, every entry is in the index.
    std::map<int32_t, int> per_key;
    for (int i = 0; i < 200; ++i) {
      const int32_t key = i % 5;
      in.set(i, key, i);
      ASSERT_EQ(wt_insert_row(&wt, inst, in.vector()), uint32_t{ERR_SUCCESS}) << err_current_number();
      ++per_key[key];
    }
    auto entries_of = [&](int32_t key) {
      InputRow probe;
      probe.set(0, key, 0);
      ExprNode* v = probe.node(1);
      IndexScan scan(&x->storage->index);
      scan.set_bounds(&v, 1, false, &v, 1, false);
      int count = 0;
      BtreeRowId row;
      for (int r = scan.first(&row); r == ISCAN_ROW; r = scan.next(&row)) ++count;
      return count;
    };
    for (const auto& [key, count] : per_key) EXPECT_EQ(entries_of(key), count) << key;
    EXPECT_EQ(wt_row_count(&wt), 200u);

    // An update that changes the key moves the row's entry; one that keeps it does not.
    ASSERT_EQ(wt_fetch(inst, true), 1u);
    const std::optional<int32_t> old_key = int_value(*expr_vector_at(columns, 1));
    ASSERT_TRUE(old_key.has_value());
    in.set(-1, 77, -1);
    ASSERT_EQ(wt_update_row(&wt, inst, in.vector()), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(entries_of(77), 1);
    EXPECT_EQ(entries_of(*old_key), per_key[*old_key] - 1);
    in.set(-2, 77, -2);
    ASSERT_EQ(wt_update_row(&wt, inst, in.vector()), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(entries_of(77), 1);
    std::multiset<Row> rows = read_back(inst, columns);
    EXPECT_EQ(rows.count(Row{-2, 77, -2}), 1u);
    EXPECT_EQ(rows.size(), 200u);

    table.close();
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// A row of a work table whose first piece claims a continuation through a link past the
// end of the temporary file (its page otherwise sound, so the scan reaches it): the
// instance's scan read and its read by row id answer error 292 instead of a row of NULLs,
// and the server goes on; mended, the row reads again.
TEST_F(WorkTableTest, DamagedRowReadsAnswerTheDamage) {
  in_new_catalog([&](OpenDb*) {
    InputRow in;
    KeyedWorkTable k;
    NodeVector* columns = kwt_init(&k, &k, 2, in.vector(), nullptr);
    ASSERT_NE(columns, nullptr) << err_current_number();
    for (int i = 0; i < 50; ++i) {
      in.set(i, i, i * 7);
      ASSERT_EQ(kwt_insert_new(&k), 2);
    }
    ASSERT_EQ(wt_fetch(k.instance, true), 1u);
    const BtreeRowId id = k.instance->stored.row;
    const std::optional<int32_t> v = int_value(*expr_vector_at(columns, 2));
    uint8_t saved[PIECE_HEADER_SIZE + PIECE_LINK_SIZE];
    {
      PageWriteGuard g = page_cache()->fix_update(store_test::DB, id.page);
      std::memcpy(saved, rowpg_piece_at(g.data(), id.slot), sizeof saved);
      uint8_t* piece = rowpg_piece_at(g.data(), id.slot);
      le16_put(piece, uint16_t(le16_get(piece) | PIECE_CONTINUED));
      piece_set_next(piece, 0x0FFFFFF0u, 0);
    }
    err_clear();
    EXPECT_EQ(wt_fetch(k.instance, true), uint32_t(ERR_TEXT_GENERATION)) << "scan read";
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    err_clear();
    EXPECT_EQ(wt_fetch_row(k.instance, id), uint32_t(ERR_TEXT_GENERATION)) << "read by row id";
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
    err_clear();
    {
      PageWriteGuard g = page_cache()->fix_update(store_test::DB, id.page);
      std::memcpy(rowpg_piece_at(g.data(), id.slot), saved, sizeof saved);
    }
    EXPECT_EQ(wt_fetch_row(k.instance, id), 1u);
    EXPECT_EQ(int_value(*expr_vector_at(columns, 2)), v);
    kwt_free(&k);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

TEST_F(WorkTableTest, DestroyGivesTheTemporaryPagesBack) {
  in_new_catalog([&](OpenDb* o) {
    DatabaseFile* file = temp_file(o);
    ASSERT_NE(file, nullptr);
    const uint32_t baseline = pages_in_use(file);
    auto run = [&](int rows) {
      InputRow in;
      KeyedWorkTable k;
      ASSERT_NE(kwt_init(&k, &k, 2, in.vector(), nullptr), nullptr);
      for (int i = 0; i < rows; ++i) {
        in.set(i, i % 13, i);
        ASSERT_EQ(kwt_insert_new(&k), 2);
      }
      EXPECT_GT(pages_in_use(file), baseline + 100);
      kwt_free(&k);
    };
    // Every page the work table took (rows, index) is free again after its end, round
    // after round.
    for (int round = 0; round < 3; ++round) {
      run(30000);
      if (HasFatalFailure()) return;
      EXPECT_EQ(pages_in_use(file), baseline) << "round " << round;
    }
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// The database's temporary-page counter follows the temporary file: every page a work
// table takes (row pages, the index's root and the pages its splits make) counts one up,
// every page it gives back one down, so the counter equals the pages in use beyond the
// start and returns to its start, round after round; the freed pages are taken again (the
// file does not grow after the first round).
TEST_F(WorkTableTest, TemporaryPageCounterFollowsTheFileAndPagesAreReused) {
  in_new_catalog([&](OpenDb* o) {
    thr_current_task()->database = o->db;
    DatabaseFile* file = temp_file(o);
    ASSERT_NE(file, nullptr);
    const uint32_t baseline = pages_in_use(file);
    auto counter = [&] {
      uint32_t v = 0;
      EXPECT_TRUE(ctr_get_database(o->db, CTR_TEMPORARY_PAGES, &v));
      return static_cast<int32_t>(v);
    };
    const int32_t counted = counter();
    uint32_t size_after_first = 0;
    for (int round = 0; round < 3; ++round) {
      InputRow in;
      KeyedWorkTable k;
      ASSERT_NE(kwt_init(&k, &k, 2, in.vector(), nullptr), nullptr);
      for (int i = 0; i < 20000; ++i) {
        in.set(i, i * 7919 % 20011, i);  // keys in scattered order: the index splits
        ASSERT_EQ(kwt_insert_new(&k), 2);
      }
      EXPECT_EQ(counter() - counted, static_cast<int32_t>(pages_in_use(file) - baseline)) << "round " << round;
      kwt_free(&k);
      EXPECT_EQ(counter(), counted) << "round " << round;
      EXPECT_EQ(pages_in_use(file), baseline) << "round " << round;
      if (round == 0) size_after_first = file->page_count();
      else EXPECT_EQ(file->page_count(), size_after_first) << "round " << round << ": the freed pages were taken again";
    }
    thr_current_task()->database = nullptr;
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// Grouping 100,000 random rows by (k1 nullable, k2) with COUNT(v) and MAX(v), v NULL in
// some rows, against an ordered model; a NULL argument gives warning 482 with the switch on.
TEST_F(WorkTableTest, GroupRowsAgainstModel) {
  in_new_catalog([&](OpenDb* o) {
    (void)o;
    InputRow src;
    ExprNode* v = src.node(2);
    expr_mark_nullable(v);
    auto aggregate = [&](ExprRoutine routine) {
      ExprNode* n = g_default_expr_builder.new_node(1);
      n->routine = routine;
      val_init_type(&n->type, TYPE_INT, 0);
      expr_pair(n, 0)->operand = v;
      n->flags |= EXPR_AGGREGATE;
      expr_mark_nullable(n);
      return n;
    };
    ExprNode* count = aggregate(bif_count_step);
    ExprNode* max = aggregate(bif_max_step);
    NodeVector* input = expr_vector_new(nullptr, 4);
    *expr_vector_at(input, 0) = src.node(0);
    *expr_vector_at(input, 1) = src.node(1);
    *expr_vector_at(input, 2) = count;
    *expr_vector_at(input, 3) = max;
    GroupWorkTable g;
    gwt_init(&g, true);
    NodeVector* columns = kwt_init(&g.keyed, &g, 2, input, nullptr);
    ASSERT_NE(columns, nullptr) << err_current_number();
    ASSERT_TRUE(gwt_begin(&g));

    struct Group {
      int32_t count = 0;
      std::optional<int32_t> max;
    };
    std::map<Key, Group> model;
    const uint64_t n = rowan_test::scaled(100000, 5000);
    std::mt19937 rng(54209);
    bool warned = false;
    for (uint64_t i = 0; i < n; ++i) {
      const int32_t a = static_cast<int32_t>(rng() % 200);
      std::optional<int32_t> k1 = a < 20 ? std::nullopt : std::optional<int32_t>(a - 100);
      const int32_t k2 = static_cast<int32_t>(rng() % 31);
      const bool null_v = rng() % 10 == 0;
      const int32_t value = static_cast<int32_t>(rng() % 1000000) - 500000;
      src.set(k1, k2, value);
      if (null_v) v->flags |= EXPR_NULL;
      const auto [it, fresh] = model.try_emplace(Key{k1, k2});
      if (!null_v) {
        ++it->second.count;
        if (!it->second.max || value > *it->second.max) it->second.max = value;
      }
      err_clear();
      const int r = gwt_add_row(&g);
      ASSERT_EQ(r, fresh ? 2 : 0) << i;
      // The warning exactly for the rows with a NULL argument.
      EXPECT_EQ(err_current_number() == ERR_NULL_ELIMINATED_IN_AGGREGATE, null_v) << i;
      warned |= null_v;
    }
    err_clear();
    EXPECT_TRUE(warned);
    // Each stored group with both its keys: (k1, k2, COUNT, MAX).
    using GroupRow = std::tuple<std::optional<int32_t>, std::optional<int32_t>, std::optional<int32_t>, std::optional<int32_t>>;
    std::multiset<GroupRow> expected;
    for (const auto& [key, group] : model) expected.emplace(key.first, key.second, group.count, group.max);
    std::multiset<GroupRow> stored;
    for (uint32_t r = wt_fetch(g.keyed.instance, true); r == 1; r = wt_fetch(g.keyed.instance, false)) {
      auto col = [&](uint32_t c) { return int_value(*expr_vector_at(columns, c)); };
      stored.emplace(col(0), col(1), col(2), col(3));
    }
    EXPECT_EQ(stored.size(), model.size());
    EXPECT_EQ(stored, expected);
    gwt_end(&g);
    kwt_free(&g.keyed);
    expr_vector_free(input);
    expr_free(count);
    expr_free(max);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

}  // namespace work_table_test
