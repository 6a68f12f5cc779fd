// The stored text of a table's named checks: written and split back exactly (names with
// blanks, colons, digits and quotes; conditions with parentheses, strings and " and "),
// read by the SQL reader as one condition, and refused or left whole when it is not what
// the writer makes (a plain condition, a cut or altered text, an opening that lies about
// the lengths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/table_checks.h"

namespace {

std::vector<TableCheckPart> parts_of(const std::string& text) {
  std::vector<TableCheckPart> parts;
  if (!cat_table_checks_split(text.data(), text.size(), &parts)) return {};
  return parts;
}

TEST(TableChecksText, NamesAndConditionsComeBackExactly) {
  const std::vector<std::vector<TableCheckPart>> cases = {
      {{"positive", "qty >= 0"}},
      {{"lo_hi", "lo <= hi"}, {"", "k < 1000"}, {"n 3", "s <> ') and (' and t = 'x*/'"}},
      {{"", "a = 1"}, {"12:x 9", "(b) = (c)"}},
      {{"\"quoted\"", "f(a, b) is null"}, {"", ""}},
  };
  for (const auto& parts : cases) {
    std::string text;
    ASSERT_TRUE(cat_table_checks_text(parts, &text));
    const std::vector<TableCheckPart> back = parts_of(text);
    ASSERT_EQ(back.size(), parts.size()) << text;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(back[i].name, parts[i].name) << text;
      EXPECT_EQ(back[i].condition, parts[i].condition) << text;
    }
    // After the opening comment, the conditions joined as one.
    const size_t end = text.find("*/ ");
    ASSERT_NE(end, std::string::npos);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? " and (" : "(") + parts[i].condition + ")";
    EXPECT_EQ(text.substr(end + 3), joined);
  }
}

TEST(TableChecksText, ANameThatWouldEndOrOpenTheCommentIsNotWritten) {
  std::string text = "unchanged";
  EXPECT_FALSE(cat_table_checks_text({{"a*/b", "x = 1"}}, &text));
  EXPECT_FALSE(cat_table_checks_text({{"", "x = 1"}, {"/*", "y = 1"}}, &text));
  EXPECT_EQ(text, "unchanged");
}

TEST(TableChecksText, OtherTextsAreNotSplit) {
  std::string good;
  ASSERT_TRUE(cat_table_checks_text({{"n1", "a > 0"}, {"n2", "b > 0"}}, &good));
  std::vector<std::string> bad = {
      "a > 0",
      "(a > 0) and (b > 0)",
      "/*check names*/ ",
      "/*check names 2:n1 4*/ (a > 0)",
      "/*check names 2:n1 99*/ (a > 0)",
      "/*check names 99:n1 5*/ (a > 0)",
      "/*check names 2:n1 5 2:n2 5*/ (a > 0) or (b > 0)",
      "/*check names 2:n1 5*/ (a > 0) trailing",
      "/*check names 2:n1 9999999999*/ (a > 0)",
      "/*check names 2:n1 -5*/ (a > 0)",
  };
  for (size_t cut = 0; cut < good.size(); ++cut) bad.push_back(good.substr(0, cut));
  for (const std::string& text : bad) EXPECT_TRUE(parts_of(text).empty()) << text;
  std::vector<TableCheckPart> parts;
  EXPECT_FALSE(cat_table_checks_split(nullptr, 0, &parts));
}

}  // namespace
