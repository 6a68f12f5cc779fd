/*
 * Parses connection strings into a vector with one slot per keyword and checks the slots, the
 * status and the text handed back on refusal. Inputs cover keyword items, the positional form, a
 * start line and defaults from an environment variable; accepted results also go through the
 * formatter and are parsed again. A vector is freed before it is filled again, after a refusal
 * too, because the offending text is held in it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "runtime/memory.h"
#include "runtime/parameter_string.h"
#include "runtime/settings.h"

namespace {

class ParamTest : public ::testing::Test {
 protected:
  // Paths that do not exist keep the machine's own settings files from changing the results.
  void SetUp() override { test_cfg_set_files("/nonexistent/rowan.ini", "/nonexistent/m", "/nonexistent/u"); }
  // The environment variable and the file paths are process-wide, so both are reset for the next
  // test. The vector may already have been freed by the test body, so strvec_free has to accept
  // that.
  void TearDown() override {
    strvec_free(&v_);
    unsetenv("ROWAN_DEFAULT_PARAMETERS");
    test_cfg_set_files(nullptr, nullptr, nullptr);
  }
  // A null slot means the item was not given; the marker keeps that apart from an empty value and
  // avoids building a string from null.
  std::string entry(int i) const { return v_.entries[i] != nullptr ? v_.entries[i] : "<none>"; }
  // On refusal the offending text sits one past the last keyword slot, at index count.
  std::string error() const { return entry(v_.count); }
  StringVector v_;
};

}  // namespace

TEST_F(ParamTest, ItemsQuotesAndBlanks) {
  ASSERT_EQ(param_parse_connection("  uid = dba ;PWD='se;cret'  ", &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_USER), "dba");
  EXPECT_EQ(entry(CONN_PARAM_PASSWORD), "se;cret");
  strvec_free(&v_);
  // A doubled quote inside a quoted value stands for one quote, and the empty items between
  // semicolons are skipped.
  ASSERT_EQ(param_parse_connection("UserID=\"a\"\"b\";;;DBN=x", &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_USER), "a\"b");
  EXPECT_EQ(entry(CONN_PARAM_DATABASE_NAME), "x");
  strvec_free(&v_);
  // A later item replaces an earlier one; long and alternate names are the same keyword.
  const std::string text = "uid=a;UserID=b;EngineName=" + std::string(50, 'e');
  ASSERT_EQ(param_parse_connection(text.c_str(), &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_USER), "b");
  EXPECT_EQ(entry(CONN_PARAM_SERVER_NAME).size(), 40u);  // the server name is cut to 40
}

TEST_F(ParamTest, Refusals) {
  struct Case {
    const char* text;
    ParamStatus status;
    const char* offending;
  };
  // The text reported depends on the failure: just the keyword for color, just the value for 200,
  // but the whole string for an open quote or bracket or a missing equals sign. The positional
  // form takes three values, so the fourth, d, is refused.
  const Case cases[] = {
      {"uid=a;color=blue", PARAM_UNKNOWN_KEYWORD, "color"},
      {"uid='open", PARAM_UNTERMINATED_QUOTE, "uid='open"},
      {"links=tcpip(host=a;port=1", PARAM_UNBALANCED_BRACKET, "links=tcpip(host=a;port=1"},
      {"uid=a{b}", PARAM_INVALID_VALUE, "uid=a{b}"},
      {"cbsize=200", PARAM_INVALID_VALUE, "200"},
      {"uid=a;pwd", PARAM_NO_EQUALS, "uid=a;pwd"},
      {"a,b,c,d", PARAM_INVALID_VALUE, "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param_parse_connection(c.text, &v_), c.status) << c.text;
    EXPECT_EQ(error(), c.offending) << c.text;
    strvec_free(&v_);
  }
}

TEST_F(ParamTest, BracketsValidatorsAndPositionalForm) {
  // The semicolon inside the brackets belongs to the value, so port does not become an item of its
  // own. Slots 10, 19 and 18 hold links, comp and cbsize.
  ASSERT_EQ(param_parse_connection("links=tcpip(host=a;port=2638);comp=on;cbsize=1460", &v_), PARAM_OK);
  EXPECT_EQ(entry(10), "tcpip(host=a;port=2638)");
  EXPECT_EQ(entry(19), "YES");  // canonical text of its list
  EXPECT_EQ(entry(18), "1460");
  strvec_free(&v_);
  // Without keywords the values are taken by position as user, password and database file, and the
  // database name is derived from the file name.
  ASSERT_EQ(param_parse_connection("dba, sql , /data/sales.db", &v_), PARAM_OK);
  EXPECT_EQ(v_.flags & STRVEC_POSITIONAL, STRVEC_POSITIONAL);
  EXPECT_EQ(entry(CONN_PARAM_USER), "dba");
  EXPECT_EQ(entry(CONN_PARAM_PASSWORD), "sql");
  EXPECT_EQ(entry(CONN_PARAM_DATABASE_FILE), "/data/sales.db");
  EXPECT_EQ(entry(CONN_PARAM_DATABASE_NAME), "sales");
  char name[32];
  EXPECT_EQ(path_name_part("c:\\dir/x@y.tar.gz", name, sizeof name), 1);
  EXPECT_STREQ(name, "y");
}

TEST_F(ParamTest, StartLineIsCutOutFirst) {
  // The start line runs to the first semicolon outside brackets, so its blanks, options and the
  // bracketed port=5 stay in one value.
  ASSERT_EQ(param_parse_connection("uid=a;start=rowan-server -x (tcpip;port=5) -n s1;dbn=d", &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_START_LINE), "rowan-server -x (tcpip;port=5) -n s1");
  EXPECT_EQ(entry(CONN_PARAM_USER), "a");
  EXPECT_EQ(entry(CONN_PARAM_DATABASE_NAME), "d");
  strvec_free(&v_);
  EXPECT_EQ(param_parse_connection("start=srv -ec {a;b", &v_), PARAM_UNBALANCED_BRACKET);
}

TEST_F(ParamTest, DefaultsFillWhatWasNotGiven) {
  setenv("ROWAN_DEFAULT_PARAMETERS", "uid=def;pwd=defpw;dbn=defdb;idle=60", 1);
  ASSERT_EQ(param_parse_connection("uid=me;dbn=mine", &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_USER), "me");
  EXPECT_EQ(entry(CONN_PARAM_PASSWORD), "<none>");  // the default password is not for "me"
  EXPECT_EQ(entry(CONN_PARAM_DATABASE_NAME), "mine");
  EXPECT_EQ(entry(21), "60");
  strvec_free(&v_);
  // With no user given, the default user and password are taken together.
  ASSERT_EQ(param_parse_connection("dbn=mine", &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_USER), "def");
  EXPECT_EQ(entry(CONN_PARAM_PASSWORD), "defpw");
  strvec_free(&v_);
  // A bad default fails the whole parse even though the caller's own string is valid, and the
  // error names the keyword from the variable.
  setenv("ROWAN_DEFAULT_PARAMETERS", "bogus=1", 1);
  EXPECT_EQ(param_parse_connection("uid=me", &v_), PARAM_UNKNOWN_KEYWORD);
  EXPECT_EQ(error(), "bogus");
}

TEST_F(ParamTest, FormatReadsBack) {
  // The quoted password contains text that looks like a dbn item; formatting must quote it so that
  // it stays a value.
  ASSERT_EQ(param_parse_connection("uid=a;pwd='x;dbn=evil';links=tcpip(port=1)", &v_), PARAM_OK);
  char* text = param_format_connection(&v_);
  ASSERT_NE(text, nullptr);
  StringVector back;
  ASSERT_EQ(param_parse_connection(text, &back), PARAM_OK) << text;
  EXPECT_STREQ(back.entries[CONN_PARAM_PASSWORD], "x;dbn=evil");
  EXPECT_EQ(back.entries[CONN_PARAM_DATABASE_NAME], nullptr);  // no item smuggled in
  EXPECT_STREQ(back.entries[10], "tcpip(port=1)");
  strvec_free(&back);
  mem_free(text);
  text = param_format(&v_, PARAM_TABLE_CONNECTION, true, ", ");
  EXPECT_EQ(std::string(text).rfind("UID=\"a\", ", 0), 0u) << text;
  mem_free(text);
  StringVector empty;
  ASSERT_TRUE(strvec_alloc(&empty, CONN_PARAM_COUNT));
  // A vector with no items formats to null, not to an empty string, so callers have to test the
  // result before using it.
  EXPECT_EQ(param_format_connection(&empty), nullptr);
  strvec_free(&empty);
  StringVector locale;
  EXPECT_EQ(param_parse_typed("CharSet=UTF-8;Language=de", &locale, PARAM_TABLE_LOCALE), PARAM_OK);
  EXPECT_STREQ(locale.entries[1], "de");
  strvec_free(&locale);
}

// Whatever a parameter string reads to, its formatted text reads back to the same items; an
// input that cannot be written that way is refused when it is read.
TEST_F(ParamTest, EveryAcceptedStringFormatsToTextThatReadsBack) {
  const std::string long_name = std::string(50, 'n');
  const std::string cases[] = {
      "uid=u;pwd='a{b'",
      "start=;start=(()",
      "u,p,/data/" + long_name + ".db",
      "eng=" + long_name,
      "start=a;uid='x start=y'",
      "uid='x;start=y'",
      "uid=a;StartLine='b;c'",
      "links='a;b'",
      "links=(a(b)c);enc={x{y}}",
      "start=srv -x (a;b) -n s;StartLine=q",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    StringVector first;
    // Refusal is an allowed outcome here; only accepted strings must survive the round trip. The
    // vector is still freed, since it may hold the error text.
    if (param_parse_connection(text.c_str(), &first) != PARAM_OK) {
      strvec_free(&first);
      continue;
    }
    char* formatted = param_format_connection(&first);
    ASSERT_NE(formatted, nullptr);
    StringVector second;
    EXPECT_EQ(param_parse_connection(formatted, &second), PARAM_OK) << formatted;
    // The null check keeps a failed second parse from being indexed; that failure is already
    // reported above.
    for (int i = 0; i < first.count && second.entries != nullptr; ++i) {
      const std::string a = first.entries[i] != nullptr ? first.entries[i] : "<none>";
      const std::string b = second.entries[i] != nullptr ? second.entries[i] : "<none>";
      EXPECT_EQ(a, b) << "entry " << i << " of " << formatted;
    }
    // Freed only after the loop, because the failure messages print this text.
    mem_free(formatted);
    strvec_free(&second);
    strvec_free(&first);
  }
  // A brace in a quoted value is kept; an unbalanced bracket is refused by every reader.
  ASSERT_EQ(param_parse_connection("uid=u;pwd='a{b'", &v_), PARAM_OK);
  EXPECT_EQ(entry(CONN_PARAM_PASSWORD), "a{b");
  strvec_free(&v_);
  // The second start value opens two brackets and closes one, so the string is refused although
  // the first start item is empty and valid.
  EXPECT_EQ(param_parse_connection("start=;start=(()", &v_), PARAM_UNBALANCED_BRACKET);
  strvec_free(&v_);
  EXPECT_EQ(param_parse_connection("links=a(b(c)", &v_), PARAM_UNBALANCED_BRACKET);
  strvec_free(&v_);
  // One database file gives one server name, whichever form names it.
  ASSERT_EQ(param_parse_connection(("u,p,/data/" + long_name + ".db").c_str(), &v_), PARAM_OK);
  // The server name derived from the file is cut to 40 characters, while the database name keeps
  // all 50.
  EXPECT_EQ(entry(CONN_PARAM_SERVER_NAME), long_name.substr(0, 40));
  EXPECT_EQ(entry(CONN_PARAM_DATABASE_NAME), long_name);
}
