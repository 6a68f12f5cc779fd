// System and property functions: who may read connection properties and trace lines, the
// masking of secrets in connection parameters, server properties, and the text and list
// helpers of the family.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "function_call.h"
#include "runtime/message_numbers.h"
#include "runtime/properties.h"
#include "runtime/trace.h"
#include "test_system_connections.h"
#include "values/system_functions.h"

namespace {

// Registers the type descriptors before any test of this file builds a node.
class TypesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { type_register_builtins(); }
};
[[maybe_unused]] ::testing::Environment* const g_types_environment =
    ::testing::AddGlobalTestEnvironment(new TypesEnvironment);

struct SystemFunctionsTest : ::testing::Test {
  SysTestConnection alice{101, 7, false, "a1", "alice", "UID=alice;PWD=s3cret;ENG=demo"};
  SysTestConnection alice2{102, 7, false, "a2", "alice", "UID=alice"};
  SysTestConnection bob{103, 8, false, "b1", "bob", "UID=bob;PWD=hunter2"};
  SysTestConnection admin{104, 1, true, "dba", "dba", "UID=dba;PWD=sql"};
  void SetUp() override {
    for (auto* c : {&alice, &alice2, &bob, &admin}) sys_test_register(c);
  }
  void TearDown() override {
    test_sys_set_current_connection(nullptr);
    sys_test_clear_connections();
  }
  static uint32_t id(const SysTestConnection& c) { return prop_slot_hash(c.slot_value); }
  // CONNECTION_PROPERTY(n, id) as `reader`; "<null>" for NULL.
  std::string conn_prop(SysTestConnection* reader, int n, const SysTestConnection* target) {
    test_sys_set_current_connection(reader == nullptr ? nullptr : sys_test_connection(reader));
    FunctionCall call(TYPE_VARCHAR, 256);
    call.int_arg(n);
    if (target != nullptr) call.int_arg(id(*target));
    call.run(bif_connection_property);
    return call.is_null() ? "<null>" : call.text();
  }
};

TEST_F(SystemFunctionsTest, ConnectionPropertiesNeedSameUserOrDba) {
  const int kUser = 125;  // login name
  struct Case {
    SysTestConnection* reader;
    SysTestConnection* target;
    std::string expect;
  };
  const Case cases[] = {
      {&alice, nullptr, "alice"},   // own connection, by default
      {&alice, &alice, "alice"},    // own connection, by id
      {&alice, &alice2, "alice"},   // the same user's other connection
      {&alice, &bob, "<null>"},     // another user's connection
      {&bob, &admin, "<null>"},     // not even a DBA's
      {&admin, &bob, "bob"},        // DBA authority reads everyone
      {nullptr, &bob, "<null>"},    // no connection, no authority
  };
  for (const Case& c : cases)
    EXPECT_EQ(conn_prop(c.reader, kUser, c.target), c.expect)
        << (c.reader ? c.reader->user : "none") << " -> " << (c.target ? c.target->user : "self");
  // An id of 0 and an unknown id give NULL even for a DBA.
  test_sys_set_current_connection(sys_test_connection(&admin));
  FunctionCall zero(TYPE_VARCHAR, 256);
  zero.int_arg(kUser).int_arg(0).run(bif_connection_property);
  EXPECT_TRUE(zero.is_null());
  FunctionCall unknown(TYPE_VARCHAR, 256);
  unknown.int_arg(kUser).int_arg(12345).run(bif_connection_property);
  EXPECT_TRUE(unknown.is_null());
}

TEST_F(SystemFunctionsTest, ConnectionParametersNeverShowPasswords) {
  EXPECT_EQ(conn_prop(&alice, SYS_PROP_CONNECTION_PARAMETERS, nullptr), "UID=alice;PWD=***;ENG=demo");
  EXPECT_EQ(conn_prop(&admin, SYS_PROP_CONNECTION_PARAMETERS, &bob), "UID=bob;PWD=***");
  EXPECT_EQ(conn_prop(&alice, SYS_PROP_CONNECTION_PARAMETERS, &bob), "<null>");
}

TEST(SystemMask, PasswordLikeKeysAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"UID=u;PWD=p", "UID=u;PWD=***"},
      {"pwd=p;uid=u", "pwd=***;uid=u"},
      {"Password=abc;Host=127.0.0.1", "Password=***;Host=127.0.0.1"},
      {"NewPassword=x", "NewPassword=***"},
      {"DBKEY=k1;EncryptionKey=k2", "DBKEY=***;EncryptionKey=***"},
      {" PWD =a b c;X=1", " PWD =***;X=1"},
      {"PWD={a;b=c};UID=u", "PWD=***;UID=u"},     // a braced value hides its semicolons
      {"PWD=;UID=u", "PWD=***;UID=u"},            // even an empty one: no length shown
      {"FLAG;PWD=x;", "FLAG;PWD=***;"},           // entries without values, trailing ';'
      {"PWD=x=y;Z=1", "PWD=***;Z=1"},
      {"Monkey=1", "Monkey=***"},                 // ends in "key": masked (conservative)
      {"UID=pwd", "UID=pwd"},                     // a value that looks like a key is a value
      // Quoted secrets: a semicolon or a doubled quote inside never ends the masked part.
      {"PWD='a;b';UID=u", "PWD=***;UID=u"},
      {"PWD=\"x;y=z\";UID=u", "PWD=***;UID=u"},
      {"PWD= 'it''s;secret' ;UID=u", "PWD=***;UID=u"},
      {"PWD='never closed;UID=u", "PWD=***"},     // unterminated: masked to the end
      {"PWD=(a;b);UID=u", "PWD=***;UID=u"},
      // A secret written inside another entry's quoted or bracketed value.
      {"LINKS=tcpip(host=h;PWD=p2);UID=u", "LINKS=tcpip(host=h;PWD=***;UID=u"},
      {"APP='x;Password=p3';UID=u", "APP='x;Password=***;UID=u"},
      {"X={PWD=s};Y=1", "X={PWD=***};Y=1"},
      {"LINKS=tcpip(host=h,pwd=zz,port=1)", "LINKS=tcpip(host=h,pwd=***,port=1)"},
      {"A=PWD=s", "A=PWD=***"},                   // conservative: masked
  };
  for (const Case& c : cases) {
    char out[256];
    size_t n = sys_mask_parameter_text(c.in, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
    EXPECT_EQ(std::string(out), c.out);
  }
  // A small buffer cuts the text and never overruns.
  char small[8];
  EXPECT_EQ(sys_mask_parameter_text("UID=u;PWD=secret", small, sizeof small), 7u);
  EXPECT_STREQ(small, "UID=u;P");
  EXPECT_EQ(sys_mask_parameter_text(nullptr, small, sizeof small), 0u);
}

// The trace ring is process-wide: open it once for this suite, guarded by a mutex.
std::mutex g_ring_mutex;
void ring_lock() { g_ring_mutex.lock(); }
void ring_unlock() { g_ring_mutex.unlock(); }

TEST_F(SystemFunctionsTest, ServerPropertiesAndTraceLines) {
  trc_open(nullptr, 4, ring_lock, ring_unlock);
  trc_write(0, "I. 12/14 09:00:00. Starting server");
  trc_write(0, "no dot here");
  int last = trc_ring_line_count();
  // Find the numbers of the two lines just written.
  char probe[128];
  int with_dot = -1, without_dot = -1;
  for (int n = last - 3; n <= last + 1; ++n) {
    if (trc_ring_line_copy(n, probe, sizeof probe) < 0) continue;
    if (std::string(probe) == "I. 12/14 09:00:00. Starting server") with_dot = n;
    if (std::string(probe) == "no dot here") without_dot = n;
  }
  ASSERT_GE(with_dot, 0);
  ASSERT_GE(without_dot, 0);

  auto server = [&](SysTestConnection* reader, int property, int64_t n, bool second = true,
                    bool null_second = false) {
    test_sys_set_current_connection(reader == nullptr ? nullptr : sys_test_connection(reader));
    FunctionCall call(TYPE_VARCHAR, 512);
    call.int_arg(property);
    if (null_second) call.null_arg(TYPE_INT);
    else if (second) call.int_arg(n);
    call.run(bif_server_property);
    return call.is_null() ? std::string("<null>") : call.text();
  };
  char year[8];
  DateParts today{};
  date_parts_today(&today);
  std::snprintf(year, sizeof year, "%u", unsigned(today.year));
  EXPECT_EQ(server(&admin, 141, 0, false), "400");
  EXPECT_EQ(server(&alice, 141, 0, false), "400");
  EXPECT_EQ(server(&admin, 142, 0, false), std::to_string(last));
  EXPECT_EQ(server(&admin, 143, with_dot), "I. 12/14 09:00:00. Starting server");
  EXPECT_EQ(server(&admin, 144, with_dot), "12/14 09:00:00. Starting server");
  EXPECT_EQ(server(&admin, 144, without_dot), "no dot here");
  EXPECT_EQ(server(&admin, 145, with_dot), std::string(year) + "/" + std::string("I. 12/14 09:00:00. Starting server").substr(0, 14));
  EXPECT_EQ(server(&admin, 143, last + 100), "<null>");  // not in the ring
  EXPECT_EQ(server(&admin, 145, last + 100), "<null>");
  // Trace lines are for DBAs only.
  EXPECT_EQ(server(&alice, 143, with_dot), "<null>");
  EXPECT_EQ(server(&alice, 144, with_dot), "<null>");
  EXPECT_EQ(server(nullptr, 143, with_dot), "<null>");
  // A second operand of 0 only for 143 to 145; a NULL one always gives NULL.
  EXPECT_EQ(server(&admin, 141, 0), "<null>");
  EXPECT_EQ(server(&admin, 116, 0), "<null>");
  EXPECT_EQ(server(&admin, 141, 0, true, true), "<null>");
  EXPECT_NE(server(&admin, 143, 0), "");  // accepted (NULL or a line, never refused)
  // Neither listed nor a counter.
  EXPECT_EQ(server(&admin, 99999, 0, false), "<null>");
  EXPECT_EQ(server(&admin, 192, 0, false), PROP_YES_TEXT);
  trc_close();
}

TEST(SystemProperties, NamesAndNumbersRoundTrip) {
  for (int n : {116, 125, 193, 0, 225}) {
    FunctionCall name(TYPE_VARCHAR, 128);
    name.int_arg(n).run(bif_property_name);
    ASSERT_FALSE(name.is_null()) << n;
    EXPECT_EQ(name.text(), prop_name_by_number(n));
    FunctionCall number(TYPE_INT);
    number.text_arg(name.text()).run(bif_property_number);
    ASSERT_FALSE(number.is_null());
    EXPECT_EQ(number.node()->value.i32, n);
  }
  FunctionCall missing(TYPE_INT);
  missing.text_arg("NoSuchPropertyName").run(bif_property_number);
  EXPECT_TRUE(missing.is_null());
  FunctionCall bad(TYPE_VARCHAR, 128);
  bad.int_arg(-1).run(bif_property_name);
  EXPECT_TRUE(bad.is_null());
}

TEST(SystemFunctions, EstimateMasks) {
  struct Case {
    const char* text;
    int mask;  // -1: refused
  } cases[] = {{"<", 4},  {"=", 2},  {">", 1},  {"<=", 6}, {">=", 3},  {"<>", 5}, {"!=", 5},
               {"~=", 5}, {"!<", 3}, {"~<", 3}, {"!>", 6}, {"~>", 6},  {"=<", -1}, {"", -1},
               {"==", -1}, {"<=>", -1}};
  for (const Case& c : cases) {
    int mask = -1;
    bool ok = sys_estimate_compare_mask(c.text, &mask);
    EXPECT_EQ(ok, c.mask >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(mask, c.mask) << c.text;
    }
  }
  int mask = 0;
  EXPECT_FALSE(sys_estimate_compare_mask(nullptr, &mask));
}

TEST(SystemFunctions, LongValueLocator) {
  uint8_t out[16];
  sys_long_value_locator(5, 7, 9, out);
  const uint8_t expect[16] = {5, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0x07, 0x09, 0x05, 0x00};
  // 329991 = 0x050907
  EXPECT_EQ(0x050907u, 329991u);
  EXPECT_EQ(std::memcmp(out, expect, 16), 0);
}

TEST(SystemFunctions, ListPosition) {
  struct Case {
    int value;
    std::vector<int> list;  // INT32_MIN stands for NULL
    int expect;
  } cases[] = {{3, {1, 3, 5}, 2}, {3, {1, INT32_MIN, 3}, 2}, {3, {1, 5}, 3}, {1, {1}, 1}};
  for (const Case& c : cases) {
    FunctionCall call(TYPE_INT);
    call.int_arg(c.value);
    for (int v : c.list) v == INT32_MIN ? call.null_arg(TYPE_INT) : call.int_arg(v);
    call.run(bif_list_position);
    ASSERT_FALSE(call.is_null());
    EXPECT_EQ(call.node()->value.i32, c.expect);
  }
  FunctionCall text(TYPE_INT);
  text.text_arg("b").text_arg("a").text_arg("b").run(bif_list_position);
  EXPECT_EQ(text.node()->value.i32, 2);
  FunctionCall null_value(TYPE_INT);
  null_value.null_arg(TYPE_INT).int_arg(1).run(bif_list_position);
  EXPECT_TRUE(null_value.is_null());
}

TEST(SystemFunctions, IsNumeric) {
  struct Case {
    const char* text;
    int expect;
  } cases[] = {{"12", 1},      {"-1.5e3", 1}, {" 7  ", 1},   {"1e999", 0}, {"abc", 0}, {"", 0},
               {"12abc", 0},   {"0x1A", 0},   {"inf", 0},    {"nan", 0},   {".5", 1},  {"1 2", 0}};
  for (const Case& c : cases) {
    FunctionCall call(TYPE_INT);
    call.text_arg(c.text).run(bif_is_numeric);
    EXPECT_EQ(call.node()->value.i32, c.expect) << c.text;
  }
  FunctionCall null_text(TYPE_INT);
  null_text.null_arg(TYPE_VARCHAR).run(bif_is_numeric);
  EXPECT_FALSE(null_text.is_null());
  EXPECT_EQ(null_text.node()->value.i32, 0);
}

TEST(SystemFunctions, StrFormatsToWidth) {
  struct Case {
    double v;
    int width, decimals;  // width 0: default
    const char* expect;   // nullptr: NULL
  } cases[] = {
      {123.456, 0, 0, "       123"},
      {123.456, 8, 2, "  123.46"},
      {123.456, 6, 2, "123.46"},
      {123.456, 5, 2, "123.5"},      // fewer decimals fit
      {123.456, 4, 2, " 123"},       // the point at the edge: no decimals
      {123456.0, 3, 0, "***"},       // too wide even without decimals
      {-1.5, 4, 1, "-1.5"},
      {1.0, 256, 0, nullptr},        // width above 255
  };
  for (const Case& c : cases) {
    // The fixture has no double operands: build with an int, then make operand 1 a double.
    FunctionCall real(TYPE_VARCHAR, 255);
    real.int_arg(0);
    if (c.width != 0) real.int_arg(c.width).int_arg(c.decimals);
    real.run(bif_str);  // first run with the placeholder builds the pairs
    ExprNode* first = expr_pair(real.node(), 0)->operand;
    first->type.descriptor = type_descriptor_for(TYPE_DOUBLE);
    first->value.f64 = c.v;
    real.run(bif_str);
    if (c.expect == nullptr) {
      EXPECT_TRUE(real.is_null()) << c.v;
    } else {
      ASSERT_FALSE(real.is_null()) << c.v << " " << c.width;
      EXPECT_EQ(real.text(), c.expect) << c.v << " " << c.width;
    }
  }
}

TEST(SystemFunctions, Stuff) {
  struct Case {
    const char* s;
    int start, length;
    const char* insert;
    const char* expect;  // nullptr: NULL
  } cases[] = {
      {"abcdef", 2, 3, "XY", "aXYef"}, {"abcdef", 1, 0, "Z", "Zabcdef"}, {"abcdef", 6, 10, "", "abcde"},
      {"abcdef", 7, 1, "Z", nullptr},  {"abcdef", 0, 1, "Z", nullptr},   {"abcdef", 2, -1, "Z", nullptr},
      {"", 1, 0, "Z", nullptr},
  };
  for (const Case& c : cases) {
    FunctionCall call(TYPE_VARCHAR, 255);
    call.text_arg(c.s).int_arg(c.start).int_arg(c.length).text_arg(c.insert).run(bif_stuff);
    if (c.expect == nullptr) {
      EXPECT_TRUE(call.is_null()) << c.s << " " << c.start;
    } else {
      ASSERT_FALSE(call.is_null()) << c.s << " " << c.start;
      EXPECT_EQ(call.text(), c.expect);
    }
  }
}

}  // namespace

namespace {
// Message texts come from the catalog (here the values tests' msg_format double, which
// answers the month names in German and nothing for December's long name).
TEST(SystemFunctions, MessageText) {
  FunctionCall january(TYPE_VARCHAR, 256);
  january.int_arg(MSG_DATE_LONG_MONTH_FIRST).run(bif_message_text);
  ASSERT_FALSE(january.is_null());
  EXPECT_EQ(january.text(), "Januar");
  for (int64_t n : {int64_t(MSG_DATE_LONG_MONTH_FIRST) + 11, int64_t(0), int64_t(-5)}) {
    FunctionCall none(TYPE_VARCHAR, 256);
    none.int_arg(n).run(bif_message_text);
    EXPECT_TRUE(none.is_null()) << n;
  }
}
}  // namespace
