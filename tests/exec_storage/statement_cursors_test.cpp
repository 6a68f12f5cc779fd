// The work-table cursors over a real stored table t(k unique, a, note): a static cursor
// copies rows lazily (exactly one more per forward fetch past the copies; all of them at a
// backward open, which stands after the last row at position rows + 2) and keeps showing
// its copies after the table changed; a keyset cursor re-reads its base rows, so it shows
// values changed since it was opened, reports a row deleted meanwhile with status 2 and a
// row deleted and put back under the same key (at another place) with status 1, and an
// absolute move to -1 copies every row and lands on the last one. The table is changed
// through the row drivers of another statement instance between the cursor's moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "common/task_trace.h"
#include "catalog/database_flags.h"
#include "exec/plan_protocol.h"
#include "exec/exec_registry.h"
#include "exec/plan_text.h"
#include "exec/text_sink.h"
#include "exec/tree_dumper.h"
#include "exec/text_output_support.h"
#include "exec/xml_plan.h"
#include "exec/statement_cursors.h"
#include "exec/statement_roots.h"
#include "exec/table_scan_iterator.h"
#include "row_drivers_support.h"

namespace statement_cursors_test {

using row_drivers::int_node;
using row_drivers::int_of;

class StatementCursorsTest : public row_drivers::RowDriversTest {
 protected:
  // A query root over a table scan of t (its own instance), result columns k and a.
  PlanCursor* query_over_t() {
    NodeSpec shape;
    shape.input = nullptr;  // the fixture's context is no heap block: nodes go to the task heap
    PlanCursor* query = plan_new_root_scrollable(&shape);
    EXPECT_NE(query, nullptr);
    TableInstance* reader = sctx_new_table_instance(nullptr, table);
    EXPECT_NE(reader, nullptr);
    reader->table = table;
    reader->table_name = "t";
    AccessScanShape scan_shape;
    scan_shape.owner = query;
    scan_shape.instance = reader;
    TableScanIterator* scan = it_new_table_scan(&scan_shape);
    EXPECT_NE(scan, nullptr);
    query->set_input(scan);
    StatementPlan* plan = query->plan_object();
    EXPECT_TRUE(plan->add_result_column(dml_ensure_column_node(reader, columns[0]), columns[0]));
    EXPECT_TRUE(plan->add_result_column(dml_ensure_column_node(reader, columns[1]), columns[1]));
    return query;
  }

  // The cursor root of `kind` wrapping a query over t, its result row bound.
  WorkTableRoot* cursor_over_t(int kind) {
    PlanCursor* query = query_over_t();
    NodeSpec shape;
    shape.input = nullptr;  // the fixture's context is no heap block: nodes go to the task heap
    PlanCursor* cursor = kind == PLAN_KIND_STATIC_CURSOR ? plan_new_static_cursor(&shape) : plan_new_keyset_cursor(&shape);
    EXPECT_NE(cursor, nullptr);
    auto* root = static_cast<WorkTableRoot*>(cursor->plan_object());
    root->set_source(query->plan_object(), false);
    int flag = 0;
    NodeVector* row = query->plan_object()->bind_output(nullptr, &flag);
    shown_ = root->bind_output(row, &flag);
    EXPECT_NE(shown_, nullptr) << err_current_number();
    EXPECT_EQ(flag, 1);
    return root;
  }

  // (k, a) of the row the cursor shows.
  std::pair<int32_t, int32_t> shown() {
    ExprNode* k = *expr_vector_at(shown_, 0);
    ExprNode* a = *expr_vector_at(shown_, 1);
    expr_evaluate(k);
    expr_evaluate(a);
    return {int_of(k), int_of(a)};
  }

  // The stand-in database of the fixture is made without a file; this one has the test's
  // file, which the scans read.
  void fill(int32_t rows) {
    thr_current_task()->database->run_flags.fetch_and(~DBRUN_NO_FILE);
    for (int32_t k = 1; k <= rows; ++k) ASSERT_EQ(insert(k, k * 10, "n"), 0u) << k;
  }
  void delete_key(int32_t k) {
    cursor.ids = ids_of({k});
    ASSERT_EQ(dml_delete_all_rows(&statement, 0), 1u);
  }
  void update_a(int32_t k, int32_t a) {
    cursor.ids = ids_of({k});
    assign(nullptr, int_node(a), nullptr);
    ASSERT_EQ(dml_update_all_rows(&statement, 0), 1u);
  }

  NodeVector* shown_ = nullptr;
};

std::string compact_text(StatementPlan* plan) {
  text_output_test::CaptureFrame frame(16);
  plan_text_compact(plan, &frame);
  return frame.text();
}
std::string xml_text(StatementPlan* plan) {
  text_output_test::CaptureFrame frame(16);
  xml_plan_write(nullptr, plan, &frame, true);
  return frame.text();
}

// The plan texts show the cursor root over the query it wraps (the work-table scan and a
// keyset cursor's base-table scans are the root's own machinery); the XML plan shows the
// root with the wrapped query's tree as its one child; the tree dump writes the wrapped
// plan, the work-table scan and (keyset) the base-table scans with their stored locator
// and key values, and completes.
void expect_plan_output(StatementPlan* root, const char* compact, const char* name, bool keyset) {
  EXPECT_EQ(compact_text(root), compact);
  text_output_test::CaptureFrame frame(16);
  plan_text_indented(root, &frame);
  const std::string indented = frame.text();
  EXPECT_EQ(indented, std::string("(main ") + plan_operator_text(root) + "\n    (Scan <unknown>)\n)\n");
  const std::string xml = xml_text(root);
  EXPECT_NE(xml.find(name), std::string::npos) << xml;
  size_t nodes = 0;
  for (size_t at = xml.find("<node"); at != std::string::npos; at = xml.find("<node", at + 1)) ++nodes;
  EXPECT_EQ(nodes, 3u) << "root, wrapped query, its table scan: " << xml;
  text_output_test::CaptureFrame dump_frame(16);
  StringSink sink(&dump_frame);
  EXPECT_EQ(dump_statement_plan_entry(root, &sink), 1) << err_current_number();
  const std::string dump = dump_frame.text();
  EXPECT_EQ(dump.find(DUMP_LABEL_SCAN_ENTRY) != std::string::npos, keyset) << dump;
  EXPECT_NE(dump.find(DUMP_LABEL_STATEMENT_PLAN), dump.rfind(DUMP_LABEL_STATEMENT_PLAN)) << "the wrapped plan: " << dump;
  EXPECT_FALSE(err_pending()) << err_current_number();
}

TEST_F(StatementCursorsTest, StaticCursorCopiesLazilyForwardAndEverythingWhenOpenedBackward) {
  in_new_catalog([&](row_drivers::OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    constexpr int32_t kRows = 12;
    fill(kRows);
    WorkTableRoot* root = cursor_over_t(PLAN_KIND_STATIC_CURSOR);
    ASSERT_EQ(root->kind(), PLAN_KIND_STATIC_CURSOR);
    EXPECT_EQ(root->is_kind(PLAN_KIND_WORK_TABLE_ROOT), 1);
    EXPECT_EQ(root->is_kind(PLAN_KIND_STATEMENT), 1);
    EXPECT_EQ(root->child_count(), 2u);

    // Opened backward: every row is copied first and the cursor stands after the last.
    ASSERT_EQ(it_open(root, IT_BACKWARD), IT_OK);
    EXPECT_EQ(root->rows_copied(), uint32_t(kRows));
    EXPECT_EQ(root->position(), kRows + 2);
    std::vector<int32_t> backward;
    while (it_fetch(root, IT_BACKWARD) == IT_OK) {
      backward.push_back(shown().first);
      EXPECT_EQ(root->position(), shown().first + 1);
      EXPECT_EQ(shown().second, shown().first * 10);
      EXPECT_EQ(root->row_status(), CURSOR_ROW);
    }
    EXPECT_EQ(root->row_status(), CURSOR_NO_ROW);
    EXPECT_EQ(root->position(), 1);
    ASSERT_EQ(backward.size(), size_t(kRows));
    for (int32_t i = 0; i < kRows; ++i) EXPECT_EQ(backward[size_t(i)], kRows - i);
    ASSERT_EQ(it_close(root), IT_OK);

    // Opened forward: nothing is copied until fetched, then exactly one row per fetch.
    ASSERT_EQ(it_open(root, IT_FORWARD), IT_OK);
    EXPECT_EQ(root->rows_copied(), 0u);
    EXPECT_EQ(root->position(), 1);
    for (int32_t i = 1; i <= 5; ++i) {
      TASK_TRACE(i);
      ASSERT_EQ(it_fetch(root, IT_FORWARD), IT_OK);
      EXPECT_EQ(root->rows_copied(), uint32_t(i));
      EXPECT_EQ(shown().first, i);
      EXPECT_EQ(root->position(), i + 1);
    }
    // Back over the copies copies nothing.
    ASSERT_EQ(it_fetch(root, IT_BACKWARD), IT_OK);
    EXPECT_EQ(shown().first, 4);
    ASSERT_EQ(it_fetch(root, IT_BACKWARD), IT_OK);
    EXPECT_EQ(root->rows_copied(), 5u);
    // Forward again over the copies, then one new copy per fetch.
    for (int32_t k = 4; k <= 7; ++k) {
      ASSERT_EQ(it_fetch(root, IT_FORWARD), IT_OK);
      EXPECT_EQ(shown().first, k);
      EXPECT_EQ(root->rows_copied(), uint32_t(k > 5 ? k : 5));
    }
    // The copies do not change when the table does.
    update_a(6, 999);
    delete_key(7);
    ASSERT_EQ(it_fetch(root, IT_BACKWARD), IT_OK);
    EXPECT_EQ(shown(), std::make_pair(6, 60));
    EXPECT_EQ(root->row_status(), CURSOR_ROW);
    ASSERT_EQ(it_fetch(root, IT_FORWARD), IT_OK);
    EXPECT_EQ(shown(), std::make_pair(7, 70));
    // Rows not copied yet are read as they are now: 8 .. kRows, past the deleted 7.
    int32_t last = 7;
    while (it_fetch(root, IT_FORWARD) == IT_OK) {
      EXPECT_EQ(shown().first, last + 1);
      last = shown().first;
    }
    EXPECT_EQ(last, kRows);
    EXPECT_EQ(root->rows_copied(), uint32_t(kRows));
    EXPECT_TRUE(root->input_exhausted());
    EXPECT_EQ(root->position(), kRows + 2);
    // Absolute and relative moves over the copies.
    int32_t not_moved = 0;
    EXPECT_EQ(root->move_absolute(-1, &not_moved), CURSOR_ROW);
    EXPECT_EQ(shown().first, kRows);
    EXPECT_EQ(root->move_absolute(3, &not_moved), CURSOR_ROW);
    EXPECT_EQ(shown().first, 3);
    EXPECT_EQ(root->move_relative(2, &not_moved), CURSOR_ROW);
    EXPECT_EQ(shown().first, 5);
    EXPECT_EQ(root->move_relative(100, &not_moved), CURSOR_NO_ROW);
    EXPECT_GT(not_moved, 0);
    ASSERT_EQ(it_close(root), IT_OK);
    EXPECT_EQ(root->rows_copied(), 0u);
    expect_plan_output(root, "Static[Statement[<unknown><seq>]]", "Static cursor", false);
    root->destroy_plan();
    drop_table();
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

TEST_F(StatementCursorsTest, KeysetCursorReReadsRowsAndReportsUpdatedAndDeletedOnes) {
  in_new_catalog([&](row_drivers::OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    constexpr int32_t kRows = 10;
    fill(kRows);
    auto* root = static_cast<KeysetCursorPlan*>(cursor_over_t(PLAN_KIND_KEYSET_CURSOR));
    ASSERT_EQ(root->kind(), PLAN_KIND_KEYSET_CURSOR);
    EXPECT_EQ(root->entry_count(), 1u);
    EXPECT_EQ(root->child_count(), 3u);

    ASSERT_EQ(it_open(root, IT_FORWARD), IT_OK);
    for (int32_t k = 1; k <= 3; ++k) {
      ASSERT_EQ(it_fetch(root, IT_FORWARD), IT_OK);
      EXPECT_EQ(shown(), std::make_pair(k, k * 10));
      EXPECT_EQ(root->rows_copied(), uint32_t(k));
    }
    // An absolute move to -1 copies every row and lands on the last.
    int32_t not_moved = 0;
    EXPECT_EQ(root->move_absolute(-1, &not_moved), CURSOR_ROW);
    EXPECT_EQ(root->rows_copied(), uint32_t(kRows));
    EXPECT_EQ(shown(), std::make_pair(kRows, kRows * 10));
    EXPECT_EQ(root->position(), kRows + 1);

    // Changes made after the keyset was built.
    update_a(2, 222);     // in place: the row shows its new value, status 0
    delete_key(4);        // gone: status 2
    delete_key(6);        // deleted and put back under the same key: found again, status 1
    ASSERT_EQ(insert(6, 666, "again"), 0u);

    struct Case {
      int32_t n;
      int status;        // of the move
      int status_after;  // of the row status asked next
      int32_t k, a;
    };
    // A row found again under its key answers 1 once: its keyset entry is rewritten with the
    // new place, and later reads find it there (0).
    const Case cases[] = {{1, CURSOR_ROW, CURSOR_ROW, 1, 10},
                          {2, CURSOR_ROW, CURSOR_ROW, 2, 222},
                          {4, CURSOR_ROW_DELETED, CURSOR_ROW_DELETED, 0, 0},
                          {6, CURSOR_ROW_UPDATED, CURSOR_ROW, 6, 666},
                          {-1, CURSOR_ROW, CURSOR_ROW, kRows, kRows * 10},
                          {-5, CURSOR_ROW, CURSOR_ROW, 6, 666},
                          {-7, CURSOR_ROW_DELETED, CURSOR_ROW_DELETED, 0, 0}};
    for (const Case& c : cases) {
      TASK_TRACE(c.n);
      EXPECT_EQ(root->move_absolute(c.n, &not_moved), c.status);
      EXPECT_EQ(root->row_status(), c.status_after);
      if (c.status != CURSOR_ROW_DELETED) {
        EXPECT_EQ(shown(), std::make_pair(c.k, c.a));
        EXPECT_EQ(root->position(), c.n > 0 ? c.n + 1 : c.n + kRows + 2);
      }
    }

    // Scrolling steps over the rows in keyset order, the deleted one included.
    ASSERT_EQ(it_rewind(root, IT_FORWARD), IT_OK);
    std::vector<int> statuses;
    while (it_fetch(root, IT_FORWARD) == IT_OK) statuses.push_back(root->row_status());
    ASSERT_EQ(statuses.size(), size_t(kRows));
    EXPECT_EQ(statuses[3], CURSOR_ROW_DELETED);
    EXPECT_EQ(root->position(), kRows + 2);

    // Moves beyond either end stand at that end with the rows not moved.
    EXPECT_EQ(root->move_absolute(kRows + 3, &not_moved), CURSOR_NO_ROW);
    EXPECT_EQ(not_moved, 2);
    EXPECT_EQ(root->state(), IT_STATE_AFTER_LAST);
    EXPECT_EQ(root->move_absolute(-(kRows + 4), &not_moved), CURSOR_NO_ROW);
    EXPECT_EQ(not_moved, -4);  // the target -2 counted from position 2, the first row
    EXPECT_EQ(root->state(), IT_STATE_BEFORE_FIRST);

    // Opened backward: the whole keyset first, after the last row; read backward it holds
    // every row of the table once (the deleted row is gone from the new keyset).
    ASSERT_EQ(it_close(root), IT_OK);
    ASSERT_EQ(it_open(root, IT_BACKWARD), IT_OK);
    EXPECT_EQ(root->rows_copied(), uint32_t(kRows - 1));
    EXPECT_EQ(root->position(), kRows + 1);
    std::map<int32_t, int32_t> seen;
    while (it_fetch(root, IT_BACKWARD) == IT_OK) {
      EXPECT_EQ(root->row_status(), CURSOR_ROW);
      EXPECT_TRUE(seen.emplace(shown().first, shown().second).second);
    }
    std::map<int32_t, int32_t> expected;
    for (int32_t k = 1; k <= kRows; ++k) expected[k] = k == 2 ? 222 : k == 6 ? 666 : k * 10;
    expected.erase(4);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(root->position(), 1);
    ASSERT_EQ(it_close(root), IT_OK);
    expect_plan_output(root, "Keyset[Statement[<unknown><seq>]]", "Keyset cursor", true);
    root->destroy_plan();
    drop_table();
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

}  // namespace statement_cursors_test
