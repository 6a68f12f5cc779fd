// The date, time and timestamp type descriptors: stored and stream forms, comparison,
// index keys (with the keys that stand for several values), host binding of DateParts
// areas and the promotions between the date-time types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "byte_frames.h"
#include "date_test_clock.h"
#include "values/byte_stream.h"
#include "values/date_types.h"
#include "values/row_frame.h"
#include "values_test_support.h"

namespace date_types_test {

namespace {

using BufferFrame = ShortRowFrame;

// Fixture whose helpers return nodes by value, so the tests keep them on the stack and free
// nothing.
class DateTypes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }

  // Nodes start out null, so a test that reads or binds into one also sees whether the operation
  // cleared the flag. The descriptor must be in place before init_params is called through it.
  static ExprNode node_of(int type_code) {
    ExprNode n{};
    n.type.descriptor = type_descriptor_for(type_code);
    n.type.descriptor->init_params(&n.type);
    n.flags = EXPR_NULL;
    return n;
  }
  // Assigning the flags, instead of adding to them, removes the null mark that node_of sets.
  static ExprNode date_node(DateTime32 v) {
    ExprNode n = node_of(TYPE_DATE);
    n.value.u32 = v;
    n.flags = EXPR_EVALUATED;
    return n;
  }
  // The flags are left to date_node_set_timestamp. The type code can also be TYPE_TIME, as a time
  // is held in the same pair of minutes and microseconds.
  static ExprNode timestamp_node(const Timestamp64& t, int type_code = TYPE_TIMESTAMP) {
    ExprNode n = node_of(type_code);
    date_node_set_timestamp(&n, t);
    return n;
  }
  static std::string hex(const uint8_t* b, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      s += d[b[i] >> 4];
      s += d[b[i] & 15];
    }
    return s;
  }
};

// Dates are stored as minutes from 29 February 1600, wrapped to 32 bits. The minute before is
// minus one, ffffffff, while the much later year 7911 gives c603881d, so stored words cannot be
// ordered as plain numbers. The test takes each value through a row and a stream and back.
TEST_F(DateTypes, StoredFormsAreTheRelativeForm) {
  const TypeDescriptor* date = type_descriptor_for(TYPE_DATE);
  uint8_t row[8] = {};
  BufferFrame frame(row);
  // A null stored form means that only the round trip is checked.
  struct Case {
    DateTime32 v;
    const char* stored;
  } cases[] = {
      {at(1600, 2, 29), "00000000"},
      {at(1600, 2, 28, 23, 59), "ffffffff"},
      {date_from_ymd(1, 1, 7911), "1d8803c6"},  // 0xC603881D, little-endian
      {at(2000, 1, 1, 12, 30), nullptr},
      {at(1, 1, 1), nullptr},
  };
  for (const Case& c : cases) {
    ExprNode n = date_node(c.v);
    EXPECT_EQ(date->write_row(&n, &frame), 4u);
    if (c.stored) {
      EXPECT_EQ(hex(row, 4), c.stored);
    }
    ExprNode back = node_of(TYPE_DATE);
    EXPECT_EQ(date->read_row(&back, &frame), 4u);
    EXPECT_EQ(back.value.u32, c.v);
    // Reading must clear the null mark that node_of set and mark the node evaluated.
    EXPECT_EQ(back.flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_EVALUATED);
    // compare_stored sets a value against the row's bytes directly, so it must agree with what
    // read_row gives for the same row.
    EXPECT_EQ(date->compare_stored(&n.value, &frame), TYPE_CMP_EQUAL);
    VectorStream stream;
    EXPECT_EQ(date->write_stream(&n, &stream), 1);
    // The stream holds the same four bytes as the row, so the relative form is shared by both.
    EXPECT_EQ(hex(stream.bytes.data(), 4), hex(row, 4));
    ExprNode streamed = node_of(TYPE_DATE);
    EXPECT_EQ(date->read_stream(&streamed, &stream), 1);
    EXPECT_EQ(streamed.value.u32, c.v);
    // The single value has been consumed, so a second read must report 0 and not success.
    EXPECT_EQ(date->read_stream(&streamed, &stream), 0);  // nothing left
  }

  const TypeDescriptor* ts = type_descriptor_for(TYPE_TIMESTAMP);
  // One minute past the origin is stored as 01 00 00 00, followed by 1234567 microseconds
  // (0x12d687) as 87 d6 12 00. Only the minutes are relative to the origin.
  ExprNode t = timestamp_node(Timestamp64{at(1600, 2, 29, 0, 1), 1234567});
  EXPECT_EQ(ts->write_row(&t, &frame), 8u);
  EXPECT_EQ(hex(row, 8), "0100000087d61200");
  ExprNode tb = node_of(TYPE_TIMESTAMP);
  ts->read_row(&tb, &frame);
  EXPECT_EQ(ts->compare(&tb.value, &t.value), TYPE_CMP_EQUAL);

  // A time is stored as its value bytes, with no relative form.
  const TypeDescriptor* time = type_descriptor_for(TYPE_TIME);
  // The minutes 630 (0x276) give 76 02 00 00, and 5000000 microseconds (0x4c4b40) give 40 4b 4c
  // 00. Taking the origin away from the minutes, as for a timestamp, would change the first four
  // bytes.
  ExprNode tm = timestamp_node(Timestamp64{630, 5000000}, TYPE_TIME);
  EXPECT_EQ(time->write_row(&tm, &frame), 8u);
  EXPECT_EQ(hex(row, 8), "76020000404b4c00");
  EXPECT_EQ(time->compare_stored(&tm.value, &frame), TYPE_CMP_EQUAL);
}

TEST_F(DateTypes, SizesAndBytes) {
  const TypeDescriptor* date = type_descriptor_for(TYPE_DATE);
  const TypeDescriptor* ts = type_descriptor_for(TYPE_TIMESTAMP);
  ExprNode d = date_node(at(2000, 1, 2));
  ExprNode t = timestamp_node(Timestamp64{at(2000, 1, 2), 7});
  // The param sizes come from init_params, which node_of calls: 4 bytes for a date and 8 for a
  // timestamp.
  EXPECT_EQ(d.type.param, 4);
  EXPECT_EQ(t.type.param, 8);
  EXPECT_EQ(date->max_stored_size(0), 4);
  EXPECT_EQ(ts->stream_size(&t), 8u);
  uint8_t out[8];
  uint32_t n = 0;
  date->get_bytes(&d, out, &n);
  EXPECT_EQ(n, 4u);
  ts->get_bytes(&t, out, &n);
  EXPECT_EQ(n, 8u);
  // The microseconds follow the four bytes of minutes, low byte first, so the value 7 is seen at
  // offset 4.
  EXPECT_EQ(out[4], 7);
  // The double form counts minutes, as a date's does, so the two scales agree.
  ExprNode later = timestamp_node(Timestamp64{at(2000, 1, 2), 30000007});
  // The two timestamps are 30000007 - 7 = 30000000 microseconds apart, which is 30 seconds or half
  // a minute.
  EXPECT_DOUBLE_EQ(ts->as_double(&later) - ts->as_double(&t), 0.5);
  EXPECT_DOUBLE_EQ(ts->as_double(&t), date->as_double(&d) + 7 * DATE_DOUBLE_MICROSECOND);
  EXPECT_EQ(ts->has_numeric_form(), 1);
}

// Keys sort like the values, and where two different values share a key the key says
// so (date_key_needs_recheck).
TEST_F(DateTypes, KeysFollowTheOrderAndMarkSharedKeys) {
  const TypeDescriptor* date = type_descriptor_for(TYPE_DATE);
  std::vector<DateTime32> values;
  // A step of 997 days samples the whole range without trying each day. The minute changes with
  // the day and stays within 0 to 1439 through the remainder.
  for (uint32_t day = DATE_FIRST_DAY; day <= DATE_LAST_DAY; day += 997) {
    values.push_back(date_from_day_minute(day, (day * 7) % 1440));
  }
  // The sampling would miss the edges, so these are added: both sides of the 1600 origin, both
  // sides of the minute where date keys reach their top value, the turn of the year 7911 and the
  // last day of 9999.
  for (DateTime32 v : {at(1600, 2, 29), at(1600, 2, 28, 23, 59), at(4083, 3, 23, 2, 7), at(4083, 3, 23, 2, 8),
                       at(7910, 12, 31, 23, 59), date_from_ymd(1, 1, 7911), date_from_ymd(12, 31, 9999)}) {
    values.push_back(v);
  }
  // The loop below compares neighbours only, so the values must be in order first.
  std::sort(values.begin(), values.end());
  std::vector<std::vector<uint8_t>> keys;
  for (DateTime32 v : values) {
    ExprNode n = date_node(v);
    std::vector<uint8_t> key(4);
    EXPECT_EQ(date->key_encode(key.data(), 4, &n), 4u);
    keys.push_back(key);
  }
  // memcmp compares bytes as unsigned from the first on, so the keys must put their high bytes
  // first. Keys may be equal for different values, but never go down; where they are equal, the
  // key must ask for a recheck, or a lookup could take one value for the other.
  for (size_t i = 1; i < values.size(); ++i) {
    int order = std::memcmp(keys[i - 1].data(), keys[i].data(), 4);
    ASSERT_LE(order, 0) << i;
    if (order == 0 && values[i - 1] != values[i]) {
      EXPECT_TRUE(date_key_needs_recheck(TYPE_DATE, keys[i].data(), 4)) << values[i];
    }
  }
  // The last date with a key of its own below the top is 23 March 4083 02:07. One minute later the
  // key is 0xFFFFFFFF, and the year 7911 gives that same key. Below the origin the key word is the
  // value itself; at the origin it is 0x80000000.
  EXPECT_NE(date_key_word(at(4083, 3, 23, 2, 7)), 0xFFFFFFFFu);
  EXPECT_EQ(date_key_word(at(4083, 3, 23, 2, 8)), 0xFFFFFFFFu);
  EXPECT_EQ(date_key_word(date_from_ymd(1, 1, 7911)), 0xFFFFFFFFu);
  EXPECT_EQ(date_key_word(at(1600, 2, 28, 23, 59)), at(1600, 2, 28, 23, 59));
  EXPECT_EQ(date_key_word(at(1600, 2, 29)), 0x80000000u);
  uint8_t key[4];
  ExprNode mid = date_node(at(2000, 1, 1));
  date->key_encode(key, 4, &mid);
  EXPECT_FALSE(date_key_needs_recheck(TYPE_DATE, key, 4));
  // A prefix shorter than the key.
  uint8_t two[2];
  // key_prefix returns the bytes it wrote, 2, while key_encode returns the full key length, 4,
  // although it had room for only 2. Both must fill the room with the start of the full key.
  EXPECT_EQ(date->key_prefix(two, 2, &mid), 2u);
  EXPECT_EQ(date->key_encode(two, 2, &mid), 4u);
  EXPECT_EQ(std::memcmp(two, key, 2), 0);
  // The same key that needed no recheck at full length needs one when cut to 2 bytes, as other
  // dates share that prefix.
  EXPECT_TRUE(date_key_needs_recheck(TYPE_DATE, key, 2));

  const TypeDescriptor* ts = type_descriptor_for(TYPE_TIMESTAMP);
  uint8_t tkey[8], tkey2[8];
  // A timestamp from 1500 gets the key of the 1600 origin with the same microseconds. The key
  // alone cannot tell the two apart, so it asks for a recheck even when the value is the origin
  // itself.
  ExprNode before = timestamp_node(Timestamp64{at(1500, 1, 1), 5});
  ExprNode origin = timestamp_node(Timestamp64{at(1600, 2, 29), 5});
  EXPECT_EQ(ts->key_encode(tkey, 8, &before), 8u);
  ts->key_encode(tkey2, 8, &origin);
  EXPECT_EQ(std::memcmp(tkey, tkey2, 8), 0);  // the same key for two different values
  EXPECT_TRUE(date_key_needs_recheck(TYPE_TIMESTAMP, tkey, 8));
  // Timestamp keys do not top out where date keys do: the last microsecond of 7910 and the first
  // of 7911 get different keys in the right order, and the later one needs no recheck.
  ExprNode later = timestamp_node(Timestamp64{date_from_ymd(1, 1, 7911), 0});
  ExprNode earlier = timestamp_node(Timestamp64{at(7910, 12, 31, 23, 59), 59999999});
  ts->key_encode(tkey, 8, &earlier);
  ts->key_encode(tkey2, 8, &later);
  EXPECT_LT(std::memcmp(tkey, tkey2, 8), 0);
  EXPECT_FALSE(date_key_needs_recheck(TYPE_TIMESTAMP, tkey2, 8));
  uint8_t row[8];
  BufferFrame frame(row);
  ts->write_row(&later, &frame);
  uint8_t stored_key[8];
  // The key made straight from the stored row must equal the one encoded from the node, or entries
  // made one way would not be found by the other.
  EXPECT_EQ(ts->key_prefix_stored(stored_key, 8, &frame), 8u);
  EXPECT_EQ(std::memcmp(stored_key, tkey2, 8), 0);
}

TEST_F(DateTypes, CompareGivesOneOutcome) {
  const TypeDescriptor* ts = type_descriptor_for(TYPE_TIMESTAMP);
  // The values are listed in ascending order, so comparing the indexes gives the expected outcome
  // for every pair. The second and third show that a minute outweighs any microseconds.
  const Timestamp64 values[] = {{at(2000, 1, 1), 0}, {at(2000, 1, 1), 1}, {at(2000, 1, 1, 0, 1), 0},
                                {date_from_ymd(1, 1, 7911), 0}};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      ExprNode a = timestamp_node(values[i]), b = timestamp_node(values[j]);
      int want = i < j ? TYPE_CMP_LESS : (i == j ? TYPE_CMP_EQUAL : TYPE_CMP_GREATER);
      EXPECT_EQ(ts->compare(&a.value, &b.value), want) << i << " " << j;
      EXPECT_EQ(ts->equal(&a.value, &b.value), i == j ? 1 : 0);
    }
  }
  const TypeDescriptor* date = type_descriptor_for(TYPE_DATE);
  // The two days lie on either side of the turn to 7911, where the order must hold for dates as
  // well.
  ExprNode a = date_node(at(7910, 12, 31)), b = date_node(date_from_ymd(1, 1, 7911));
  EXPECT_EQ(date->compare(&a.value, &b.value), TYPE_CMP_LESS);
}

TEST_F(DateTypes, HostPartsAndBinding) {
  const TypeDescriptor* ts = type_descriptor_for(TYPE_TIMESTAMP);
  // The 30250000 microseconds hold the seconds too and are split on the way out into 30 seconds
  // and 250000 microseconds. The month comes out as 1 for February, and the return value is the 16
  // bytes of the area.
  ExprNode t = timestamp_node(Timestamp64{at(2000, 2, 29, 13, 45), 30250000});
  DateParts parts{};
  EXPECT_EQ(ts->get_host(&t, &parts, sizeof parts, TYPE_TIMESTAMP_FIXED), 16);
  EXPECT_EQ(parts.year, 2000);
  EXPECT_EQ(parts.month, 1);
  EXPECT_EQ(parts.day, 29);
  EXPECT_EQ(parts.second, 30);
  EXPECT_EQ(parts.microseconds, 250000u);
  EXPECT_DEATH(ts->get_host(&t, &parts, sizeof parts, 7), "103100");

  // The area just filled is now used as input for three types. A timestamp gets back the original
  // value, a date keeps the minute but has no room for the seconds, and a time drops the date: 13
  // * 60 + 45 = 825 minutes.
  void* address = &parts;
  ExprNode back = node_of(TYPE_TIMESTAMP);
  EXPECT_EQ(ts->bind_host(&back, &address), 1);
  EXPECT_EQ(ts->compare(&back.value, &t.value), TYPE_CMP_EQUAL);
  ExprNode d = node_of(TYPE_DATE);
  EXPECT_EQ(d.type.descriptor->bind_host(&d, &address), 1);
  EXPECT_EQ(d.value.u32, at(2000, 2, 29, 13, 45));
  ExprNode tm = node_of(TYPE_TIME);
  EXPECT_EQ(tm.type.descriptor->bind_host(&tm, &address), 1);
  EXPECT_EQ(date_node_timestamp(&tm).minutes, 13u * 60 + 45);
  EXPECT_EQ(date_node_timestamp(&tm).microseconds, 30250000u);
}

// A node of the fixed type takes another type from the parts it is given. A zero date makes a
// time. A zero time makes a date when set as a literal but a timestamp when bound, which is why
// each case lists two results. Parts that form no valid value are refused either way.
TEST_F(DateTypes, FixedTimestampTakesTheTypeOfItsParts) {
  const TypeDescriptor* fixed = type_descriptor_for(TYPE_TIMESTAMP_FIXED);
  // The month argument counts from 0, so 1 is February and 12 is already out of range.
  auto parts = [](int y, int m0, int d, int hh, int mi, int ss, uint32_t us) {
    DateParts p{};
    p.year = uint16_t(y);
    p.month = uint8_t(m0);
    p.day = uint8_t(d);
    p.hour = uint8_t(hh);
    p.minute = uint8_t(mi);
    p.second = uint8_t(ss);
    p.microseconds = us;
    return p;
  };
  struct Case {
    DateParts p;
    int literal_type;  // type after set_literal, 0 = refused
    int bound_type;    // type after bind_host, 0 = refused
  } cases[] = {
      {parts(0, 0, 0, 10, 30, 5, 7), TYPE_TIME, TYPE_TIME},
      {parts(2000, 1, 29, 0, 0, 0, 0), TYPE_DATE, TYPE_TIMESTAMP},
      {parts(2000, 1, 29, 0, 0, 0, 1), TYPE_TIMESTAMP, TYPE_TIMESTAMP},
      {parts(2000, 1, 30, 0, 0, 0, 0), 0, 0},  // 30 February
      {parts(2000, 12, 1, 0, 0, 0, 0), 0, 0},  // month 12
      {parts(2000, 0, 0, 0, 0, 0, 0), 0, 0},
      {parts(2000, 0, 1, 24, 0, 0, 0), 0, 0},
      {parts(2000, 0, 1, 0, 60, 0, 0), 0, 0},
      {parts(0, 0, 0, 0, 0, 0, 1000000), 0, 0},
      {parts(0, 3, 0, 0, 0, 0, 0), 0, 0},  // a month without a year
  };
  for (const Case& c : cases) {
    // Each case gets a fresh node for each route, since a successful call replaces the node's
    // descriptor.
    for (int binding = 0; binding < 2; ++binding) {
      ExprNode n = node_of(TYPE_TIMESTAMP_FIXED);
      if (binding) {
        void* address = const_cast<DateParts*>(&c.p);
        // bind_host returns 1 for refused parts as well, so a caller learns of the refusal only
        // from the node's flags.
        EXPECT_EQ(fixed->bind_host(&n, &address), 1);
      } else {
        fixed->set_literal(&n, reinterpret_cast<const uint8_t*>(&c.p), sizeof c.p);
      }
      const int want = binding ? c.bound_type : c.literal_type;
      const std::string what = std::to_string(c.p.year) + "-" + std::to_string(c.p.month) + "-" +
                               std::to_string(c.p.day) + (binding ? " bound" : " literal");
      if (want == 0) {
        // A refused value is marked as type_raise_cannot_convert marks it.
        EXPECT_TRUE(n.flags & EXPR_PER_EXECUTION) << what;
        EXPECT_EQ(n.type.descriptor->type_code(), TYPE_DATE) << what;
        EXPECT_TRUE(n.flags & EXPR_NULL) << what;
        continue;
      }
      EXPECT_FALSE(n.flags & EXPR_PER_EXECUTION) << what;
      // The type is read from the node and not from fixed, because the descriptor in the node is
      // what changed. This is an ASSERT because the code below chooses how to read the value by
      // that type.
      ASSERT_EQ(n.type.descriptor->type_code(), want) << what;
      EXPECT_FALSE(n.flags & EXPR_NULL) << what;
      DateParts back{};
      // A date keeps its value in u32 alone, while a time or timestamp must be read as the pair of
      // minutes and microseconds.
      if (want == TYPE_DATE) {
        date_to_parts(n.value.u32, &back);
      } else {
        date_timestamp_to_parts(date_node_timestamp(&n), &back);
      }
      EXPECT_EQ(back.hour, c.p.hour) << what;
      EXPECT_EQ(back.minute, c.p.minute) << what;
      EXPECT_EQ(back.microseconds, c.p.microseconds) << what;
      // A time carries no date, so there is no day to compare.
      if (want != TYPE_TIME) {
        EXPECT_EQ(back.day, c.p.day) << what;
      }
    }
  }
  ExprNode n = node_of(TYPE_TIMESTAMP_FIXED);
  // Five bytes cannot be a DateParts area, so the literal is refused by its length.
  fixed->set_literal(&n, reinterpret_cast<const uint8_t*>("short"), 5);
  EXPECT_TRUE(n.flags & EXPR_PER_EXECUTION);
  EXPECT_TRUE(n.flags & EXPR_NULL);
}

TEST_F(DateTypes, PromotionsAndDemotions) {
  // Fixes the current day, so the promotion of a time, which takes its date from today, has a
  // result that can be written down.
  TodayIs today(2026, 12, 14);
  ExprNode operand = date_node(at(2000, 1, 2, 10, 30));
  ExprNode n = node_of(TYPE_TIMESTAMP);
  n.operand_count = 1;
  n.operands[0].operand = &operand;
  // A promotion is set up through the descriptor of the operand's type, here a date, on the node
  // that takes the result. It leaves a routine in the node, which must be there before it is
  // called.
  type_descriptor_for(TYPE_DATE)->setup_promotion(&n);
  ASSERT_NE(n.routine, nullptr);
  n.routine(&n);
  EXPECT_EQ(date_node_timestamp(&n).minutes, at(2000, 1, 2, 10, 30));
  EXPECT_EQ(date_node_timestamp(&n).microseconds, 0u);

  // A time becomes today at that time; a timestamp keeps only its time of day.
  ExprNode time = timestamp_node(Timestamp64{630, 1500000}, TYPE_TIME);
  // The node is used again with another operand, so the setup has to run again to replace the
  // routine chosen for a date.
  n.operands[0].operand = &time;
  type_descriptor_for(TYPE_TIME)->setup_promotion(&n);
  n.routine(&n);
  EXPECT_EQ(date_node_timestamp(&n).minutes, at(2026, 12, 14, 10, 30));
  EXPECT_EQ(date_node_timestamp(&n).microseconds, 1500000u);

  ExprNode stamp = timestamp_node(Timestamp64{at(2000, 1, 2, 23, 59), 42});
  ExprNode t = node_of(TYPE_TIME);
  t.operand_count = 1;
  t.operands[0].operand = &stamp;
  // A demotion is set up through the descriptor of the result's type, here a time, and not the
  // operand's as for a promotion.
  type_descriptor_for(TYPE_TIME)->setup_demotion(&t);
  t.routine(&t);
  // Only the minutes within the day remain, 23 * 60 + 59 = 1439, and the microseconds pass through
  // unchanged.
  EXPECT_EQ(date_node_timestamp(&t).minutes, 1439u);
  EXPECT_EQ(date_node_timestamp(&t).microseconds, 42u);

  // The node still holds the result of the last run. A null operand must turn it null and still
  // mark it evaluated, so null counts as a finished result.
  stamp.flags |= EXPR_NULL;
  t.routine(&t);
  EXPECT_TRUE(t.flags & EXPR_NULL);
  EXPECT_TRUE(t.flags & EXPR_EVALUATED);
}

TEST_F(DateTypes, TimeWithADateIsNotStored) {
  const TypeDescriptor* time = type_descriptor_for(TYPE_TIME);
  // A time's minutes must stay within one day. Here they also carry the date 1 January 2000, and
  // since a time is stored without a relative form, the write is refused with an error that ends
  // the process.
  ExprNode n = timestamp_node(Timestamp64{at(2000, 1, 1, 10, 0), 0}, TYPE_TIME);
  uint8_t row[8];
  BufferFrame frame(row);
  EXPECT_DEATH(time->write_row(&n, &frame), "103101");
}

}  // namespace

}  // namespace date_types_test
