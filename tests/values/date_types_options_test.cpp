// The date-type operations that read the connection: literals, picture text forms for
// host variables, the date-only demotion, the checks on write and the timestamp hash.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "byte_frames.h"
#include "function_call.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "values/date_functions.h"
#include "values/date_types.h"
#include "values/row_frame.h"
#include "values_test_support.h"

// Both setters change state that outlives a test, so TearDown puts the limit back to 0 and the
// flag back to false.
void test_db_set_block_limit(uint32_t limit);
void test_db_set_month_name_fix(bool on);

namespace date_types_options_test {

namespace {

using BufferFrame = ShortRowFrame;

// The option sources are installed as plain functions, which can't carry data of their own, so the
// values a test sets live in these globals.
std::map<int, uint32_t> g_words;
std::map<int, std::string> g_texts;
// An option the test has not set reads as 0, or as null for a text. Checking count first keeps the
// lookup from adding an entry to the map.
uint32_t word_source(int n) { return g_words.count(n) ? g_words[n] : 0; }
const char* text_source(int n) { return g_texts.count(n) ? g_texts[n].c_str() : nullptr; }

// Fixture that replaces the connection's options with the two maps. A test changes an option by
// writing to a map, even between two calls in the same test.
class DateTypeOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    // The maps are emptied before the sources go in, so each test starts with all options at 0 or
    // null.
    g_words.clear();
    g_texts.clear();
    test_date_set_option_source(word_source);
    test_date_set_option_text_source(text_source);
  }
  void TearDown() override {
    // Both sources are removed again so that later tests in the process do not read options
    // through this file's maps.
    test_date_set_option_source(nullptr);
    test_date_set_option_text_source(nullptr);
    test_db_set_month_name_fix(false);
    test_db_set_block_limit(0);
  }
};

// Builds a node and parses the text into it. The length excludes the terminator. The caller frees
// the node with test_free_node, also when the text was refused.
ExprNode* literal(int type_code, const char* text) {
  ExprNode* n = FunctionCall::new_node(type_code);
  n->type.descriptor->set_literal(n, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)));
  return n;
}

TEST_F(DateTypeOptions, TimestampToDateKeepsTheTimeUnlessDatesAreTruncated) {
  for (uint32_t truncate : {0u, 1u}) {
    // The option is set before setup_demotion and stays set through the run. The probe node only
    // receives the routine, which then runs on the call's own node: 10:30 on 2 January stays with
    // option 0 and becomes midnight with 1.
    g_words[DATE_OPTION_TRUNCATE_DATES] = truncate;
    FunctionCall call(TYPE_DATE);
    call.timestamp_arg(ts(2000, 1, 2, 10, 30));
    ExprNode probe{};
    type_descriptor_for(TYPE_DATE)->setup_demotion(&probe);
    call.run(probe.routine);
    EXPECT_EQ(call.node()->value.u32, truncate ? ts(2000, 1, 2).minutes : ts(2000, 1, 2, 10, 30).minutes);
  }
}

TEST_F(DateTypeOptions, Literals) {
  ExprNode* d = literal(TYPE_DATE, "2004-02-29 10:30");
  EXPECT_EQ(d->value.u32, ts(2004, 2, 29, 10, 30).minutes);
  test_free_node(d);
  g_words[DATE_OPTION_TRUNCATE_DATES] = 1;
  d = literal(TYPE_DATE, "2004-02-29 10:30");
  EXPECT_EQ(d->value.u32, ts(2004, 2, 29).minutes);
  test_free_node(d);

  g_words[DATE_OPTION_TIMESTAMP_PRECISION] = 1;
  // With an increment of 1000 the fraction is brought to a multiple of 1000 microseconds, so
  // 15123456 becomes 15123000. The seconds are part of this count.
  g_words[DATE_OPTION_TIMESTAMP_INCREMENT] = 1000;
  ExprNode* t = literal(TYPE_TIMESTAMP, "2004-02-29 10:30:15.123456");
  EXPECT_EQ(date_node_timestamp(t).minutes, ts(2004, 2, 29, 10, 30).minutes);
  EXPECT_EQ(date_node_timestamp(t).microseconds, 15123000u);
  test_free_node(t);
  ExprNode* time = literal(TYPE_TIME, "10:30:15.5");
  // A time has no date in its minute count: 10 * 60 + 30 = 630. Its 15.5 seconds are already a
  // multiple of the increment and stay as they are.
  EXPECT_EQ(date_node_timestamp(time).minutes, 630u);
  EXPECT_EQ(date_node_timestamp(time).microseconds, 15500000u);
  test_free_node(time);

  err_clear();
  // The text is 11 + 60 = 71 characters, longer than the part that is read, so the error's
  // argument shows where reading stops. The error state was cleared first, so the row found
  // afterwards comes from this literal.
  std::string long_text = "not a date ";
  long_text.append(60, 'x');
  ExprNode* bad = literal(TYPE_DATE, long_text.c_str());
  EXPECT_EQ(err_current_state()->row, err_row(ERR_CANNOT_CONVERT));
  EXPECT_EQ(std::string(err_current_state()->args), long_text.substr(0, DATE_LITERAL_MAX));  // 40 read
  EXPECT_NE(bad->flags & EXPR_NULL, 0u);
  test_free_node(bad);
}

// The string is built from the returned length, not from a terminator. The size passed must not
// exceed the 64 bytes of buf.
std::string host_text(ExprNode* n, int host_type, uint32_t size = 64) {
  char buf[64];
  int len = n->type.descriptor->get_host(n, buf, size, host_type);
  return std::string(buf, size_t(len));
}

TEST_F(DateTypeOptions, HostTextsFollowThePictures) {
  ExprNode* d = FunctionCall::new_node(TYPE_DATE);
  d->value.u32 = ts(2004, 2, 9).minutes;
  EXPECT_EQ(host_text(d, TYPE_DATE), "2004-02-09");
  g_texts[DATE_OPTION_DATE_PICTURE] = "Mmm dd, yyyy";
  EXPECT_EQ(host_text(d, TYPE_DATE), "Feb 09, 2004");
  EXPECT_EQ(host_text(d, TYPE_DATE, 6), "Feb 09");  // bounded by the host buffer

  // French month names come in the OEM code page; the database's flag adjusts them.
  g_texts[DATE_OPTION_DATE_PICTURE] = "Fmmm";
  // The byte 0x82 is an e with an acute accent in the OEM code pages 437 and 850; 0xE9 is the same
  // letter in Windows-1252. The letter v after each escape is not a hex digit, so it ends the
  // escape.
  EXPECT_EQ(host_text(d, TYPE_DATE), "f\x82v");
  test_db_set_block_limit(4000);
  test_db_set_month_name_fix(true);
  EXPECT_EQ(host_text(d, TYPE_DATE), "f\xE9v");
  test_free_node(d);

  ExprNode* t = FunctionCall::new_node(TYPE_TIMESTAMP);
  date_node_set_timestamp(t, ts(2004, 2, 9, 13, 5, 7, 250));
  EXPECT_EQ(host_text(t, TYPE_TIMESTAMP), "2004-02-09 13:05:07.000250");
  // The host type, not the node's type, chooses the picture, so a timestamp asked for as a time
  // gives only its time of day.
  EXPECT_EQ(host_text(t, TYPE_TIME), "13:05:07.000250");
  // In these pictures mm is the month and nn the minute: 9 February 13:05 gives 02 and 05.
  g_texts[DATE_OPTION_TIMESTAMP_PICTURE] = "yyyy/mm/dd hh.nn";
  g_texts[DATE_OPTION_TIME_PICTURE] = "hh:nn";
  EXPECT_EQ(host_text(t, TYPE_TIMESTAMP), "2004/02/09 13.05");
  EXPECT_EQ(host_text(t, TYPE_TIME), "13:05");
  test_free_node(t);
}

TEST_F(DateTypeOptions, WritesCheckTheOptions) {
  uint8_t row[8];
  BufferFrame frame(row);
  ExprNode* d = FunctionCall::new_node(TYPE_DATE);
  d->value.u32 = ts(2004, 2, 9, 10, 30).minutes;
  EXPECT_EQ(d->type.descriptor->write_row(d, &frame), 4u);  // a time of day is allowed
  g_words[DATE_OPTION_TRUNCATE_DATES] = 1;
  // EXPECT_DEATH runs the call in a child process and looks for the number in its error output, so
  // this process goes on with its node and frame intact.
  EXPECT_DEATH(d->type.descriptor->write_row(d, &frame), "105400");
  test_free_node(d);

  ExprNode* t = FunctionCall::new_node(TYPE_TIMESTAMP);
  // One second and 1500 microseconds are held as 1001500, which is written while no precision is
  // set. An increment of 1000 leaves a remainder of 500 and the write is refused; 1002000 below
  // divides evenly and passes.
  date_node_set_timestamp(t, ts(2004, 2, 9, 10, 30, 1, 1500));
  EXPECT_EQ(t->type.descriptor->write_row(t, &frame), 8u);
  g_words[DATE_OPTION_TIMESTAMP_PRECISION] = 1;
  g_words[DATE_OPTION_TIMESTAMP_INCREMENT] = 1000;
  EXPECT_DEATH(t->type.descriptor->write_row(t, &frame), "103102");
  date_node_set_timestamp(t, ts(2004, 2, 9, 10, 30, 1, 2000));
  EXPECT_EQ(t->type.descriptor->write_row(t, &frame), 8u);
  test_free_node(t);
}

// Equal values must hash alike whichever node holds them. The unequal check covers just this pair,
// one microsecond apart, and is no promise that different values never collide.
TEST_F(DateTypeOptions, EqualTimestampsHashAlike) {
  ExprNode* a = FunctionCall::new_node(TYPE_TIMESTAMP);
  ExprNode* b = FunctionCall::new_node(TYPE_TIMESTAMP);
  date_node_set_timestamp(a, ts(2004, 2, 9, 10, 30, 1, 5));
  date_node_set_timestamp(b, ts(2004, 2, 9, 10, 30, 1, 5));
  EXPECT_EQ(a->type.descriptor->hash(a), b->type.descriptor->hash(b));
  date_node_set_timestamp(b, ts(2004, 2, 9, 10, 30, 1, 6));
  EXPECT_NE(a->type.descriptor->hash(a), b->type.descriptor->hash(b));
  test_free_node(a);
  test_free_node(b);
}

}  // namespace

}  // namespace date_types_options_test
