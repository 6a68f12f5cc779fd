// Default time stamps and the integer values of autoincrement columns: the stamp after a
// given one (increment, the minute carried over at 59,999,999 microseconds, across midnight
// too), the advance of a database's last stamp, and 8 threads taking stamps from one word
// at once (every stamp distinct and each thread's strictly increasing), in the same minute
// and across the minute's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/scale_test_support.h"
#include "exec/row_insert.h"
#include "runtime/date_time.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace row_stamps_test {

// 2026-12-15 as a day number: (date(2026, 12, 15) - date(1900, 1, 1)).days + 693902 with
// Python's datetime, 1900-01-01 being day 693902 of the calendar library.
constexpr uint32_t kDay = 740271;
constexpr DateTime32 at(uint32_t minute_of_day, uint32_t day = kDay) { return day * DATE_MINUTES_PER_DAY + minute_of_day; }

TEST(RowStampsTest, TheDayNumberOfTheCasesIsTheCalendarsOwn) {
  EXPECT_EQ(date_day_number_of(2026, 12, 15), kDay);
}

TEST(RowStampsTest, TheStampAfterCarriesIntoTheNextMinuteOnce) {
  struct Case {
    const char* name;
    Timestamp64 last;
    uint32_t increment;
    Timestamp64 want;
  };
  const Case cases[] = {
      {"same minute", {at(600), 1000}, 1000, {at(600), 2000}},
      {"increment 0 counts as 1", {at(600), 5}, 0, {at(600), 6}},
      {"last microsecond of the minute", {at(600), 59999999}, 1, {at(601), 0}},
      {"carry keeps the rest", {at(600), 59999990}, 20, {at(601), 10}},
      {"across midnight", {at(1439), 59999999}, 1, {at(0, kDay + 1), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timestamp64 got = dml_stamp_after(c.last, c.increment);
    EXPECT_EQ(got.minutes, c.want.minutes);
    EXPECT_EQ(got.microseconds, c.want.microseconds);
  }
}

TEST(RowStampsTest, AStampTheClockWouldNotAdvanceIsTheLastPlusTheIncrement) {
  std::atomic<uint64_t> last{0};
  const Timestamp64 now{at(700), 500};
  Timestamp64 a = dml_advance_stamp(&last, now, 10);
  EXPECT_EQ(dml_pack_stamp(a), dml_pack_stamp(now)) << "a later clock is taken as it is";
  Timestamp64 b = dml_advance_stamp(&last, now, 10);
  EXPECT_EQ(b.minutes, at(700));
  EXPECT_EQ(b.microseconds, 510u);
  Timestamp64 earlier{at(699), 59999999};
  Timestamp64 c = dml_advance_stamp(&last, earlier, 10);
  EXPECT_EQ(c.microseconds, 520u) << "a clock that went back does not take the stamps back";
  EXPECT_EQ(last.load(), dml_pack_stamp(c));
}

// 8 threads take stamps from one word with the same clock reading: every stamp is distinct,
// each thread's are strictly increasing, and together they are exactly the stamps that
// follow the first by the increment, across the minute's end.
TEST(RowStampsConcurrentTest, EightThreadsGetDistinctIncreasingStamps) {
  struct Case {
    const char* name;
    Timestamp64 clock;
  };
  const Case cases[] = {{"inside a minute", {at(800), 1000}}, {"at the minute's end", {at(800), 59999000}}};
  const int per_thread = static_cast<int>(rowan_test::scaled(20000, 2000));
  constexpr int kThreads = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> last{0};
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[size_t(t)].reserve(size_t(per_thread));
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < per_thread; ++i) got[size_t(t)].push_back(dml_pack_stamp(dml_advance_stamp(&last, c.clock, 1)));
      });
    }
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (const auto& v : got) {
      for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]) << "a thread's stamps go up";
      all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no stamp twice";
    // The stamps are the clock's and its successors by 1 microsecond, without a gap.
    Timestamp64 want = c.clock;
    for (uint64_t w : all) {
      ASSERT_EQ(w, dml_pack_stamp(want));
      want = dml_stamp_after(want, 1);
    }
    const Timestamp64 final_stamp = dml_unpack_stamp(all.back());
    if (c.clock.microseconds > 59000000) {
      EXPECT_EQ(final_stamp.minutes, at(801)) << "the stamps crossed into the next minute";
    }
  }
}

TEST(RowStampsTest, IntegerValuesOfTheNumericTypes) {
  struct Case {
    int type;
    int64_t value;
  };
  const Case cases[] = {{TYPE_INT, -5}, {TYPE_INT, 2147483647}, {TYPE_BIGINT, int64_t{1} << 40},
                        {TYPE_SMALLINT, -300}, {TYPE_TINYINT, 200}, {TYPE_UNSIGNED_INT, 4000000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ExprNode* n = g_default_expr_builder.new_null(c.type);
    switch (c.type) {
      case TYPE_INT: n->value.i32 = static_cast<int32_t>(c.value); break;
      case TYPE_BIGINT: n->value.i64 = c.value; break;
      case TYPE_SMALLINT: n->value.i16 = static_cast<int16_t>(c.value); break;
      case TYPE_TINYINT: n->value.u8 = static_cast<uint8_t>(c.value); break;
      case TYPE_UNSIGNED_INT: n->value.u32 = static_cast<uint32_t>(c.value); break;
    }
    n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    EXPECT_EQ(dml_value_as_int64(n), c.value);
    n->flags |= EXPR_NULL;
    EXPECT_EQ(dml_value_as_int64(n), 0) << "NULL";
    expr_free_with_value(n);
  }
}

}  // namespace row_stamps_test
