// Values of every data type travel from the project's client to a running rowan-server and
// back: each goes in as a parameter value item of a prepared statement and comes out as a
// result column's value item, unchanged. Three paths per value: `SELECT CAST(? AS type)`,
// `SELECT ?` where the value's own type is kept, and a row of a table column of the type
// (INSERT with the parameter, SELECT of the column). NULL of each type; long values of 0,
// 250, 251, 252 bytes and of 1 MB in both directions (the long form and its chunks).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace value_round_trip_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

// Value item codes (doc/native-protocol.md, section 5).
enum : uint8_t {
  kNull = 103,
  kSmallint = 117,
  kUnsignedSmallint = 124,
  kInt = 112,
  kUnsignedInt = 122,
  kReal = 116,
  kDouble = 111,
  kBigint = 104,
  kUnsignedBigint = 123,
  kDate = 109,
  kTimestamp = 119,
  kTime = 118,
  kDecimal = 115,
  kChar = 107,
  kVarchar = 125,
  kLongVarchar = 114,
  kBinary = 105,
  kLongBinary = 113,
  kTinyint = 121,
  kBit = 106,
  kFixedTimestamp = 120,
};

Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
template <class T>
Bytes raw(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// Packed BCD: precision, scale, two digits a byte, the last half-byte the sign.
Bytes bcd(uint8_t precision, uint8_t scale, const std::string& digits, bool negative) {
  Bytes b{precision, scale};
  std::string d = digits;
  if (d.size() % 2 == 0) d.insert(0, "0");  // digits and the sign fill whole bytes
  for (size_t i = 0; i < d.size(); i += 2) {
    const uint8_t hi = uint8_t(d[i] - '0');
    const uint8_t lo = i + 1 < d.size() ? uint8_t(d[i + 1] - '0') : (negative ? 0xD : 0xC);
    b.push_back(uint8_t(hi << 4 | lo));
  }
  return b;
}
Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(random());
  return b;
}
std::string letters(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, 'a');
  for (auto& c : s) c = char('a' + random() % 26);
  return s;
}

std::string hex(const Bytes& b, size_t limit = 48) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < limit; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  if (b.size() > limit) s += "... (" + std::to_string(b.size()) + " bytes)";
  return s;
}

std::string show(const Answer& a) {
  std::string s = "items:";
  for (size_t i = 0; i < a.items.size() && i < 40; ++i) s += " " + std::to_string(a.items[i].code);
  if (a.error) s += " error " + std::to_string(a.error->sql_code) + " " + a.error->sqlstate + " '" + a.error->text + "'";
  return s;
}

struct Value {
  uint8_t code = kNull;
  Bytes data;
  uint32_t full_length = 0;  // item 102 ahead of the value (0: none)
};

struct Case {
  std::string name;
  const char* type;  // the SQL type of the cast and of the table column
  Value in;
  // What the column answers when it is not the value as sent (another form of the same
  // value, e.g. a CHAR padded to its length).
  std::optional<Value> out = std::nullopt;
  bool keeps_type = true;  // SELECT ? answers the value in its own item code
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The cases: each type's limits and a middle value.
std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"tinyint 0", "tinyint", {kTinyint, {0}}});
  c.push_back({"tinyint 255", "tinyint", {kTinyint, {255}}});
  c.push_back({"bit 1", "bit", {kBit, {1}}});
  c.push_back({"bit 0", "bit", {kBit, {0}}});
  c.push_back({"smallint -32768", "smallint", {kSmallint, le(uint64_t(int64_t(-32768)), 2)}});
  c.push_back({"smallint 32767", "smallint", {kSmallint, le(32767, 2)}});
  c.push_back({"unsigned smallint 65535", "unsigned smallint", {kUnsignedSmallint, le(65535, 2)}});
  c.push_back({"int -2147483648", "int", {kInt, le(uint64_t(int64_t(INT32_MIN)), 4)}});
  c.push_back({"int 2147483647", "int", {kInt, le(INT32_MAX, 4)}});
  c.push_back({"unsigned int 4294967295", "unsigned int", {kUnsignedInt, le(UINT32_MAX, 4)}});
  c.push_back({"bigint min", "bigint", {kBigint, le(uint64_t(INT64_MIN), 8)}});
  c.push_back({"bigint max", "bigint", {kBigint, le(uint64_t(INT64_MAX), 8)}});
  c.push_back({"unsigned bigint max", "unsigned bigint", {kUnsignedBigint, le(UINT64_MAX, 8)}});
  c.push_back({"real 1.5", "real", {kReal, raw(1.5f)}});
  c.push_back({"real minus 3.25e-20", "real", {kReal, raw(-3.25e-20f)}});
  c.push_back({"double pi", "double", {kDouble, raw(3.141592653589793)}});
  c.push_back({"double -1e300", "double", {kDouble, raw(-1e300)}});
  c.push_back({"decimal 12345.67", "decimal(10,2)", {kDecimal, bcd(10, 2, "0001234567", false)}});
  c.push_back({"decimal minus 0.01", "decimal(10,2)", {kDecimal, bcd(10, 2, "0000000001", true)}});
  c.push_back({"numeric 30 digits", "numeric(30,6)",
               {kDecimal, bcd(30, 6, "123456789012345678901234567890", false)}});
  c.push_back({"date", "date", {kDate, text("2024-02-29")}});
  c.push_back({"date far", "date", {kDate, text("9999-12-31")}});
  c.push_back({"time", "time", {kTime, text("23:59:58.123456")}});
  c.push_back({"timestamp", "timestamp", {kTimestamp, text("2001-07-04 12:34:56.789012")}});
  {
    // The fixed layout: u16 year, u8 month 0-11, u8 weekday, u16 day of year, u8 day, hour,
    // minute, second, u32 microseconds; it answers as a TIMESTAMP.
    Bytes fixed = le(2001, 2);
    fixed.push_back(6);
    fixed.push_back(3);
    const Bytes yday = le(185, 2);
    fixed.insert(fixed.end(), yday.begin(), yday.end());
    for (uint8_t b : {uint8_t(4), uint8_t(12), uint8_t(34), uint8_t(56)}) fixed.push_back(b);
    const Bytes micro = le(789012, 4);
    fixed.insert(fixed.end(), micro.begin(), micro.end());
    c.push_back({"fixed layout timestamp", "timestamp", {kFixedTimestamp, fixed},
                 Value{kTimestamp, text("2001-07-04 12:34:56.789012")}, false});
  }
  c.push_back({"decimal as text", "decimal(10,2)", {kDecimal, text("-98.7")},
               Value{kDecimal, bcd(10, 2, "0000009870", true)}, false});
  c.push_back({"char(5) full", "char(5)", {kChar, text("abcde")}, std::nullopt, false});
  c.push_back({"varchar", "varchar(300)", {kVarchar, text("hello, world")}});
  c.push_back({"varchar empty", "varchar(10)", {kVarchar, {}}});
  c.push_back({"varchar 250", "varchar(300)", {kVarchar, text(letters(250, 1))}});
  c.push_back({"varchar 251", "varchar(300)", {kVarchar, text(letters(251, 2))}});
  c.push_back({"varchar utf-8", "varchar(40)", {kVarchar, text("gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac")}});
  c.push_back({"binary(4)", "binary(4)", {kBinary, {0, 1, 0xFE, 0xFF}}, std::nullopt, false});
  c.push_back({"varbinary", "varbinary(300)", {kBinary, {0, 0, 7, 0}}, std::nullopt, false});
  for (size_t n : {size_t(0), size_t(250), size_t(251), size_t(252), size_t(1) << 20}) {
    c.push_back({"long binary " + std::to_string(n), "long binary", {kLongBinary, pattern(n, uint32_t(n))}});
    c.push_back({"long varchar " + std::to_string(n), "long varchar", {kLongVarchar, text(letters(n, uint32_t(n) + 7))}});
  }
  return c;
}

// The case's name as an identifier (letters, digits and underscores).
std::string case_name(const std::string& name) {
  std::string out;
  for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

// A decimal's text without the zeros its scale adds ("12.50" and "12.5000" are one number).
std::string number_of(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string t = *text;
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

class ValueRoundTrip : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new rowan_test::ScratchServer;
    ASSERT_TRUE(server_->start(ROWAN_SERVER_PATH, "values")) << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(client_.open_session(server_->port(), "UID=admin;PWD=rowan;DBN=values", "value-round-trip-test"))
        << server_->log();
  }

  // Prepares `sql`, executes it once with one parameter value (NULL or an item) and drops the
  // statement; nullopt (and a failure) when the prepare is refused.
  std::optional<Answer> execute_with(const std::string& sql, const Value& parameter) {
    const Answer p = client_.prepare(sql);
    if (p.error || !p.statement_handle) {
      ADD_FAILURE() << "prepare " << sql << ": " << show(p);
      return std::nullopt;
    }
    Bytes items;
    if (parameter.code == kNull) {
      rowan_client::put_empty(&items, kNull);
    } else {
      rowan_client::put_item(&items, parameter.code, parameter.data);
    }
    const Answer a = client_.execute_prepared(*p.statement_handle, 0, items);
    client_.drop_statement(*p.statement_handle);
    return a;
  }

  // Prepares `sql`, executes it with one parameter value and answers the single column of
  // the single row; nullopt (and a failure) when the answer is not such a result.
  std::optional<Value> one_value(const std::string& sql, const Value& parameter) {
    const std::optional<Answer> answer = execute_with(sql, parameter);
    if (!answer) return std::nullopt;
    const Answer& a = *answer;
    rowan_client::ResultSet result;
    if (a.error || !rowan_client::decode_result(a.items, &result) || result.rows.size() != 1 ||
        result.rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": no one-value result: " << show(a);
      return std::nullopt;
    }
    const rowan_client::ResultValue& v = result.rows[0][0];
    return Value{v.code, v.data, v.full_length};
  }

  // Runs a statement with one parameter (no result expected).
  bool run_with(const std::string& sql, const Value& parameter) {
    const std::optional<Answer> answer = execute_with(sql, parameter);
    if (!answer) return false;
    const Answer& a = *answer;
    const rowan_client::Outcome o = rowan_client::outcome_of(a);
    if (!o.ok) ADD_FAILURE() << sql << ": " << o.sql_code << " " << o.sqlstate << " " << o.text;
    return o.ok;
  }
  bool run(const std::string& sql) {
    const rowan_client::Outcome o = rowan_client::outcome_of(client_.execute(sql));
    if (!o.ok) ADD_FAILURE() << sql << ": " << o.sql_code << " " << o.sqlstate << " " << o.text;
    return o.ok;
  }
  std::optional<Value> column_value(const std::string& sql) {
    const Answer a = client_.execute(sql);
    rowan_client::ResultSet result;
    if (a.error || !rowan_client::decode_result(a.items, &result) || result.rows.size() != 1 ||
        result.rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": no one-value result: " << show(a);
      return std::nullopt;
    }
    return Value{result.rows[0][0].code, result.rows[0][0].data, result.rows[0][0].full_length};
  }

  static void expect_same(const std::optional<Value>& got, const Value& want, const std::string& path) {
    if (!got) return;
    EXPECT_EQ(int(got->code), int(want.code)) << path;
    if (want.code == kDecimal) {
      // The same number; the server may pack it with its own precision.
      rowan_client::ResultValue g{got->code, got->data, 0}, w{want.code, want.data, 0};
      EXPECT_EQ(number_of(rowan_client::value_text(g)), number_of(rowan_client::value_text(w))) << path;
      return;
    }
    EXPECT_TRUE(got->data == want.data) << path << ": got " << hex(got->data) << " (full length item " << got->full_length
                                        << "), want " << hex(want.data);
  }

  static rowan_test::ScratchServer* server_;
  NativeClient client_;
};
rowan_test::ScratchServer* ValueRoundTrip::server_ = nullptr;

// One case per value; each on a connection of its own, its table named after the case.
class EveryType : public ValueRoundTrip, public testing::WithParamInterface<Case> {};

TEST_P(EveryType, ThroughACastAParameterAndATableColumn) {
  const Case& c = GetParam();
  const Value want = c.out.value_or(c.in);
  expect_same(one_value(std::string("select cast(? as ") + c.type + ")", c.in), want, "cast");
  if (c.keeps_type) expect_same(one_value("select ?", c.in), want, "select ?");
  const std::string t = "v_" + case_name(c.name);
  if (!run("create table " + t + " (v " + c.type + ")")) return;
  if (run_with("insert into " + t + " values (?)", c.in)) {
    expect_same(column_value("select v from " + t), want, "table column");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, EveryType, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return case_name(info.param.name); });

TEST_F(ValueRoundTrip, NullOfEveryType) {
  std::set<std::string> seen;
  for (const Case& c : cases()) {
    const std::string type = c.type;
    if (!seen.insert(type).second) continue;  // one NULL per type
    SCOPED_TRACE(type);
    expect_same(one_value("select cast(? as " + type + ")", Value{}), Value{}, "cast");
    expect_same(column_value("select cast(null as " + type + ")"), Value{}, "a NULL column");
  }
}

}  // namespace value_round_trip_test
