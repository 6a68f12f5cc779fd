// Client cursors over a statement root: scrolling fetches against a model (rows, status rows,
// row numbers, rows counted under a row limit), the edge cases of counting, forward-only
// cursors, prefetch and the pending position. (Long values in chunks:
// tests/exec_storage/cursor_long_value_chunks_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/cursor_fetch.h"
#include "exec/exec_registry.h"
#include "exec/rows_test_support.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/connection_flags.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "exec/cursor_test_support.h"
#include "sqlrun/capture_channel.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "common/task_trace.h"

namespace cursor_fetch_test {

using namespace cursor_test;

using capture::CaptureChannel;
using capture::Event;

// The model of a client cursor, written from the rules of scrolling and counting: the row
// index k (0 before the first row, n + 1 after the last), the end positions count from, and
// the four counting figures.
struct FetchModel {
  int32_t n;
  std::set<int32_t> deleted;
  uint32_t limit = 0;
  int32_t k = 0;
  int origin = 1;
  int32_t counted = 0, moving = 0;
  uint32_t high = 0, low = 0;
  int last = 3;  // the status the last fetch ended with

  int status() const {
    if (k < 1 || k > n) return 3;
    return deleted.count(k) != 0 ? 2 : 0;
  }
  int64_t row_number() const { return origin > 0 ? k : -(n + 1 - k); }
  int relative(int64_t m) {
    k = static_cast<int32_t>(std::clamp<int64_t>(k + m, 0, n + 1));
    return status();
  }
  int absolute(int32_t m, bool step_back) {
    origin = m >= 0 ? 1 : -1;
    k = m > 0 ? std::min<int64_t>(m, n + 1) : m < 0 ? std::max<int64_t>(int64_t(n) + 1 + m, 0) : 0;
    int s = status();
    if (s == 3 && step_back) s = relative(-1);
    return s;
  }

  // One fetch; fills what the client sees and the error expected; answers the result.
  int fetch(int32_t p, int32_t rows, bool absolute_move, bool step_back, std::vector<Seen>* seen, uint32_t* error) {
    *error = 0;
    const bool refetch = !absolute_move && p == 0;
    int mode = 0;
    int s = 3;
    int32_t sent = 0;
    bool out = false;
    if (limit != 0) {
      if (!absolute_move) {
        mode = p >= 1 ? 1 : 2;
      } else {
        moving = 0;
        high = low = 0;
        if (p == 1) counted = 0;
      }
      const int64_t allowed = int64_t(limit) + (refetch ? 1 : 0) - counted;
      if (allowed <= 0) {
        out = true;
        if (rows > 0) {
          seen->push_back({-1, 0, 474});
        } else {
          *error = 474;
        }
      } else if (rows > allowed) {
        rows = static_cast<int32_t>(allowed);
      }
    }
    if (!out) {
      s = absolute_move ? absolute(p, step_back) : relative(p);
      if (rows <= 0) {
        if (s == 2) *error = 363;
        if (s == 3) *error = 474;
        if (s == 0) sent = 1;
      } else {
        for (;;) {
          if (s == 0) {
            seen->push_back({k, row_number(), 473});
            if (++sent >= rows) break;
            s = relative(1);
            continue;
          }
          if (s == 2) seen->push_back({-1, 0, 363});
          if (s == 3) seen->push_back({-1, 0, 474});
          break;
        }
      }
    }
    int32_t c = sent;
    if (refetch && c > 0) --c;
    if (mode == 0) {
      counted += c;
    } else if (mode == 1) {
      moving += c;
      if (moving > 0 && uint32_t(moving) > high) {
        high = uint32_t(moving);
        counted += c;
      }
    } else {
      moving -= c;
      if (moving <= 0 && int64_t(1) - moving > int64_t(low)) {
        low = uint32_t(1 - moving);
        counted += c;
      }
    }
    last = s;
    return s == 0 ? 1 : 0;
  }
};

TEST(CursorFetchTest, ScrollingFollowsTheModel) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  std::mt19937 rng(9104);
  for (int32_t rows = 0; rows <= 100; rows += (rows < 12 ? 1 : 11)) {
    for (int round = 0; round < 3; ++round) {
      Cursor cursor(rows);
      FetchModel model{rows, {}};
      for (int32_t r = 1; r <= rows; ++r) {
        if (rng() % 9 == 0) {
          cursor.input->deleted.insert(r);
          model.deleted.insert(r);
        }
      }
      const uint32_t limits[] = {0, 1, 5, 10, 37};
      channel.limit = model.limit = limits[rng() % 5];
      std::uniform_int_distribution<int32_t> step(-rows - 3, rows + 3);
      for (int move = 0; move < 80; ++move) {
        const bool absolute = rng() % 3 == 0;
        const int32_t p = rng() % 6 == 0 ? 0 : (rng() % 4 == 0 ? 1 : step(rng));
        const int32_t n = static_cast<int32_t>(rng() % 8);
        const bool step_back = rng() % 2 == 0;
        TASK_TRACE("rows " + std::to_string(rows) + " limit " + std::to_string(model.limit) + " move " +
                     std::to_string(move) + (absolute ? " absolute " : " relative ") + std::to_string(p) + " n " +
                     std::to_string(n) + (step_back ? " step back" : ""));
        channel.clear();
        err_clear();
        std::vector<Seen> want;
        uint32_t want_error = 0;
        const int want_result = model.fetch(p, n, absolute, step_back, &want, &want_error);
        const int got = cur_scroll_fetch(cursor.context, p, n, 0, absolute, false, false, step_back);
        const std::vector<Seen> saw = seen_of(channel.events);
        ASSERT_EQ(describe(saw), describe(want));
        ASSERT_EQ(got, want_result);
        ASSERT_EQ(err_current_number(), want_error == 0 ? 473u : want_error);
        ASSERT_EQ(cursor.context->rows_counted, model.counted);
        ASSERT_EQ(channel.rows_reported, model.counted);
        if (cursor.plan->on_row()) {
          ASSERT_EQ(cursor.input->k, model.k);
        }
        // The connection's flags: failure after an error; else the end of rows at the limit
        // or when the fetch ended on no row.
        // (474 is a warning: the end of rows, not a failure.)
        const bool want_end = want_error != 363 && ((model.limit != 0 && uint32_t(model.counted) >= model.limit) ||
                                                    model.last == 3);
        ASSERT_EQ((channel.flag_word & CONN_FLAG_FAILURE) != 0, want_error == 363);
        ASSERT_EQ((channel.flag_word & CONN_FLAG_END_OF_ROWS) != 0, want_end);
      }
    }
  }
  err_clear();
}

TEST(CursorFetchTest, CountingEdgeCases) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  {
    // A relative fetch of 0 refetches the current row and does not count it.
    Cursor cursor(10);
    ASSERT_EQ(cur_scroll_fetch(cursor.context, 3, 1, 0, false, false, false, false), 1);
    EXPECT_EQ(cursor.context->rows_counted, 1);
    channel.clear();
    ASSERT_EQ(cur_scroll_fetch(cursor.context, 0, 1, 0, false, false, false, false), 1);
    EXPECT_EQ(describe(seen_of(channel.events)), describe({{3, 3, 473}}));
    EXPECT_EQ(cursor.context->rows_counted, 1);
    EXPECT_EQ(channel.statement_count, 0);
  }
  {
    // A limit of 10 with 10 rows counted: a fetch of 5 ends with status 3 and row 474.
    Cursor cursor(30);
    channel.limit = 10;
    ASSERT_EQ(cur_scroll_fetch(cursor.context, 1, 10, 0, false, false, false, false), 1);
    EXPECT_EQ(cursor.context->rows_counted, 10);
    EXPECT_NE(channel.flag_word & CONN_FLAG_END_OF_ROWS, 0u);
    channel.clear();
    EXPECT_EQ(cur_scroll_fetch(cursor.context, 1, 5, 0, false, false, false, false), 0);
    EXPECT_EQ(channel.status_rows(), std::vector<uint32_t>{474});
    EXPECT_EQ(cursor.input->k, 10);  // the cursor did not move
    // Positioning only (no rows wanted) raises 474 instead.
    channel.clear();
    EXPECT_EQ(cur_scroll_fetch(cursor.context, 1, 0, 0, false, false, false, false), 0);
    EXPECT_EQ(err_current_number(), 474u);
    EXPECT_TRUE(channel.events.empty());
    err_clear();
    // An absolute fetch of row 1 starts counting anew.
    EXPECT_EQ(cur_scroll_fetch(cursor.context, 1, 2, 0, true, false, false, false), 1);
    EXPECT_EQ(cursor.context->rows_counted, 2);
    channel.limit = 0;
  }
  {
    // An absolute fetch past the end with step back stands on the last row.
    Cursor cursor(7);
    channel.clear();
    EXPECT_EQ(cur_scroll_fetch(cursor.context, 1000, 1, 0, true, false, false, true), 1);
    EXPECT_EQ(describe(seen_of(channel.events)), describe({{7, 7, 473}}));
    // Without step back: no row, status row 474.
    channel.clear();
    EXPECT_EQ(cur_scroll_fetch(cursor.context, 1000, 1, 0, true, false, false, false), 0);
    EXPECT_EQ(channel.status_rows(), std::vector<uint32_t>{474});
    // Row numbers 0x7FFFFFFF and 0x80000000 raise 61.
    for (int32_t p : {INT32_MAX, INT32_MIN}) {
      err_clear();
      EXPECT_EQ(cur_fetch_one(cursor.context, p, 0, true, false), CURSOR_FAILED);
      EXPECT_EQ(err_current_number(), 61u);
    }
    err_clear();
  }
  {
    // A forward-only cursor accepts relative moves of 0 and 1 only.
    Cursor cursor(5);
    cursor.context->flags |= SCTX_FORWARD_ONLY;
    struct Move {
      int32_t p;
      bool absolute;
      bool accepted;
    };
    for (const Move m : {Move{1, false, true}, Move{0, false, true}, Move{2, false, false}, Move{-1, false, false},
                         Move{1, true, false}, Move{0, true, false}}) {
      TASK_TRACE(std::to_string(m.p) + (m.absolute ? " absolute" : " relative"));
      err_clear();
      const int status = cur_fetch_one(cursor.context, m.p, 0, m.absolute, false);
      if (m.accepted) {
        EXPECT_NE(status, CURSOR_FAILED);
        EXPECT_FALSE(err_pending());
      } else {
        EXPECT_EQ(status, CURSOR_FAILED);
        EXPECT_EQ(err_current_number(), 210u);
      }
    }
    err_clear();
  }
  {
    // A failed status send turns the fetch into a failure: failure flag set, end cleared.
    Cursor cursor(3);
    channel.fail_status_sends_after = 1;
    EXPECT_EQ(cur_scroll_fetch(cursor.context, 1, 3, 0, false, false, false, false), 0);
    EXPECT_NE(channel.flag_word & CONN_FLAG_FAILURE, 0u);
    EXPECT_EQ(channel.flag_word & CONN_FLAG_END_OF_ROWS, 0u);
    channel.fail_status_sends_after = -1;
  }
}

TEST(CursorFetchTest, PrefetchSendsAheadAndTheClientsPositionIsKept) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  Cursor cursor(20);
  ASSERT_EQ(cur_scroll_fetch(cursor.context, 1, 1, 0, false, false, false, false), 1);
  // Refused at accumulator 500 and when not on a row.
  cursor.context->fetch_accumulator = 500;
  EXPECT_EQ(cur_prefetch_rows(cursor.context, 5, 10, 0), 0);
  cursor.context->fetch_accumulator = 499;
  channel.clear();
  EXPECT_EQ(cur_prefetch_rows(cursor.context, 5, 3, 0), 1);
  EXPECT_EQ(describe(seen_of(channel.events)), describe({{2, 2, 473}, {3, 3, 473}, {4, 4, 473}}));
  EXPECT_EQ(cursor.context->position_base, 3);
  EXPECT_EQ(cursor.context->row_position, -3);
  EXPECT_EQ(cursor.input->k, 4);
  // The client is still on row 1: the next relative fetch of 1 gives row 2.
  channel.clear();
  EXPECT_EQ(cur_scroll_fetch(cursor.context, 1, 1, 0, false, false, false, false), 1);
  EXPECT_EQ(describe(seen_of(channel.events)), describe({{2, 2, 473}}));
  EXPECT_EQ(cursor.context->row_position, 0);
  // Prefetch again, then the client says it went on to row 4: the cursor syncs back.
  EXPECT_EQ(cur_prefetch_rows(cursor.context, 4, 4, 0), 1);  // rows 3..6
  EXPECT_EQ(cursor.input->k, 6);
  cur_update_row_counters(cursor.context, 2);  // the client moved two rows on: it is on row 4
  EXPECT_EQ(cursor.context->row_position, -2);
  EXPECT_EQ(cur_sync_position(cursor.context), 1);
  EXPECT_EQ(cursor.input->k, 4);
  EXPECT_EQ(cursor.context->row_position, 0);
  // Syncing onto a deleted row raises 363.
  cursor.input->deleted.insert(3);
  cursor.context->row_position = -1;
  EXPECT_EQ(cur_sync_position(cursor.context), 0);
  EXPECT_EQ(err_current_number(), 363u);
  err_clear();
  // At the end, with "report end after prefetch", the end counts as sent and raises 474.
  channel.flag_word |= CONN_FLAG_REPORT_END_AFTER_PREFETCH;
  ASSERT_EQ(cur_fetch_one(cursor.context, 19, 0, true, false), CURSOR_ROW);
  cursor.context->row_position = 0;
  cursor.context->position_base = 0;
  channel.clear();
  EXPECT_EQ(cur_prefetch_rows(cursor.context, 5, 5, 0), 1);
  EXPECT_EQ(describe(seen_of(channel.events)), describe({{20, 20, 473}}));
  EXPECT_EQ(err_current_number(), 474u);
  err_clear();
  channel.flag_word = 0;
}

TEST(CursorFetchTest, ExtraBindingsAndRecordedWarnings) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  Cursor cursor(3);  // column 0 bound, entry 1 the row number
  sctx_set_entry(cursor.context, TYPE_INT, 4, 2, SCTX_RESULT_BINDINGS);  // any other code: an empty column
  ASSERT_EQ(cur_fetch_one(cursor.context, -1, 0, true, false), CURSOR_ROW);  // the last row, counted from the end
  channel.clear();
  ASSERT_EQ(cur_send_current_row(cursor.context, CURSOR_ROW, true), 1);
  ASSERT_EQ(channel.events.size(), 4u);
  EXPECT_EQ(channel.events[0].kind, Event::COLUMN);
  EXPECT_EQ(channel.events[0].number, 3);
  EXPECT_EQ(channel.events[1].kind, Event::EXTRA);
  EXPECT_EQ(channel.events[1].number, -1);  // row numbers from the end are negative
  EXPECT_EQ(channel.events[2].kind, Event::EMPTY);
  EXPECT_EQ(channel.events[3].number, 473);
  // A recorded warning goes to the client in place of 473, and is cleared.
  err_raise_if_clear(478);
  channel.clear();
  ASSERT_EQ(cur_send_current_row(cursor.context, CURSOR_ROW, true), 1);
  EXPECT_EQ(channel.status_rows(), std::vector<uint32_t>{478});
  EXPECT_EQ(err_current_number(), 473u);
  // Without a result column binding nothing of the row is sent; a row ended is reported
  // for no value.
  EXPECT_EQ(cur_send_row_or_end(cursor.context, cursor.input->value, 7, SCTX_RESULT_BINDINGS), 1);
  channel.clear();
  EXPECT_EQ(cur_send_row_or_end(cursor.context, nullptr, 0, SCTX_RESULT_BINDINGS), 1);
  ASSERT_EQ(channel.events.size(), 1u);
  EXPECT_EQ(channel.events[0].kind, Event::END);
}

}  // namespace cursor_fetch_test
