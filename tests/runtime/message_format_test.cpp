/*
 * Checks how message templates turn into text: placeholders are filled from variadic arguments,
 * from an array or from a block of NUL-separated texts, and a post-pass then treats the remaining
 * percent signs. Further tests cover cut output, the texts for error and result codes, and the
 * presence of a text for the named messages. Those that look numbers up need the real catalog,
 * while the plain formatting tests bring their own templates.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>

#include "runtime/error_table.h"
#include "runtime/message_catalog.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "runtime/strings_paths.h"

namespace {

// One formatting call with its result. The call is wrapped in a function because the variadic
// arguments differ in number and type from case to case.
struct FormatCase {
  const char* what;
  std::function<int(char*, int)> run;
  const char* expected;
};

}  // namespace

TEST(MessageFormat, PlaceholderTypesAndPostPass) {
  // A placeholder is a number with an optional type between exclamation marks, text when the type
  // is left out. Narrow types cut the argument: x4 turns 0x12345 into 2345, and c keeps 0x78 of
  // 0x178, an x. What is not a placeholder goes to the post-pass, which turns %% into %, %n into a
  // line break and drops the percent sign before a digit, so a%0b becomes a0b. Inserted arguments
  // are left out of that pass, so 50%n survives.
  const FormatCase cases[] = {
      {"plain text argument", [](char* b, int n) { return msg_format_text(b, n, "<%1>", "abc"); }, "<abc>"},
      {"text2 suffix", [](char* b, int n) { return msg_format_text(b, n, "%1!s!.", "t"); }, "t."},
      {"int", [](char* b, int n) { return msg_format_text(b, n, "%1!d!", -5); }, "-5"},
      {"long", [](char* b, int n) { return msg_format_text(b, n, "%1!ld!", -2147483647 - 1); }, "-2147483648"},
      {"unsigned", [](char* b, int n) { return msg_format_text(b, n, "%1!u!", 4294967295u); }, "4294967295"},
      {"unsigned long", [](char* b, int n) { return msg_format_text(b, n, "%1!lu!", 7u); }, "7"},
      {"char", [](char* b, int n) { return msg_format_text(b, n, "[%1!c!]", 0x178); }, "[x]"},
      {"int64", [](char* b, int n) { return msg_format_text(b, n, "%1!lld!", -9000000000000LL); }, "-9000000000000"},
      {"uint64", [](char* b, int n) { return msg_format_text(b, n, "%1!llu!", 18446744073709551615ULL); }, "18446744073709551615"},
      {"hex4 of the low 16 bits", [](char* b, int n) { return msg_format_text(b, n, "%1 %2!x4!", "a", 0x12345); }, "a 2345"},
      {"hex8 zero-padded", [](char* b, int n) { return msg_format_text(b, n, "%1!x8!", 0xABC); }, "00000ABC"},
      {"no-placeholder suffix", [](char* b, int n) { return msg_format_text(b, n, "%1!!", "unused"); }, "1!!"},
      {"percent zero is text", [](char* b, int n) { return msg_format_text(b, n, "a%0b"); }, "a0b"},
      {"skipped number consumes a 32-bit argument",
       [](char* b, int n) { return msg_format_text(b, n, "%1 %3", "a", 7, "c"); }, "a c"},
      {"mixed order", [](char* b, int n) { return msg_format_text(b, n, "%2!d! before %1", "one", 2); }, "2 before one"},
      {"repeated number: only the last is a placeholder",
       [](char* b, int n) { return msg_format_text(b, n, "%1 and %1", "X"); }, "1 and X"},
      {"null text argument", [](char* b, int n) { return msg_format_text(b, n, "<%1>", static_cast<const char*>(nullptr)); }, "<(null)>"},
      {"doubled percent", [](char* b, int n) { return msg_format_text(b, n, "100%%"); }, "100%"},
      {"escape pair", [](char* b, int n) { return msg_format_text(b, n, "a%nb"); }, "a\nb"},
      {"arguments are not post-processed", [](char* b, int n) { return msg_format_text(b, n, "%1%%", "50%n"); }, "50%n%"},
      {"array: missing entries", [](char* b, int n) {
         // The null entry ends the array, so %3 prints (null) although a text follows.
         const char* texts[] = {"a", nullptr, "c"};
         return msg_format_text_argv(b, n, "%1 %2 %3", texts); }, "a (null) (null)"},
      {"array: non-text types print the text", [](char* b, int n) {
         const char* texts[] = {"12"};
         return msg_format_text_argv(b, n, "%1!d!", texts); }, "12"},
      {"block: printf markers", [](char* b, int n) {
         // The 4 bytes are a, NUL, b, NUL. The %d marker prints 0 and takes no text, so the second
         // %s still gets b.
         return msg_format_block(b, n, "file %s line %d: %s", "a\0b", 4); }, "file a line 0: b"},
      {"block: missing texts are empty", [](char* b, int n) {
         return msg_format_block(b, n, "%s-%s", "a", 2); }, "a-"},
  };
  for (const FormatCase& c : cases) {
    char buffer[256];
    int n = c.run(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.expected) << c.what;
    EXPECT_EQ(n, static_cast<int>(std::string(c.expected).size())) << c.what;
  }
}

TEST(MessageFormat, BufferLimits) {
  char b[16];
  // The non-NUL filling proves that the empty string comes from the call with size 1, which has
  // room for the NUL alone.
  std::memset(b, 'z', sizeof b);
  EXPECT_EQ(msg_format_text(b, 1, "abc"), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(msg_format_text(b, 4, "abcdef"), 3);
  EXPECT_STREQ(b, "abc");
  // Of the 5 bytes that fit, a takes one and the argument four, so the z after it is lost.
  EXPECT_EQ(msg_format_text(b, 6, "a%1z", "123456"), 5);  // the argument is cut too
  EXPECT_STREQ(b, "a1234");
  // Cut output skips the post-pass: the doubled percent stays as it is.
  EXPECT_EQ(msg_format_text(b, 5, "ab%%cdef"), 4);
  EXPECT_STREQ(b, "ab%%");
  EXPECT_EQ(msg_format_text(b, 0, "abc"), 0);
  EXPECT_EQ(b[0], 'a');  // size 0 writes nothing
  char big[300];
  std::string arg(400, 'q');
  EXPECT_EQ(msg_format_text(big, sizeof big, "%1", arg.c_str()), 299);
}

TEST(MessageFormat, CatalogMessagesAndCodes) {
  char b[256];
  ASSERT_GT(msg_format(MSG_INTERNAL_ERROR, b, sizeof b, 101501u), 0) << "catalog not found";
  EXPECT_NE(std::string(b).find("101501"), std::string::npos) << b;
  EXPECT_EQ(std::string(msg_error_code_text(ENOENT, b, sizeof b)), "No such file or directory");
  // Codes without a text of their own get the general wording with the number filled in.
  EXPECT_EQ(std::string(msg_error_code_text(1, b, sizeof b)), "Operating-system error 1");
  EXPECT_EQ(std::string(msg_error_code_text(40, b, sizeof b)), "Operating-system error 40");
  EXPECT_EQ(std::string(msg_error_code_text(0, b, sizeof b)), "No error");
  // An unknown result code ignores the two extra texts; the known one below puts both into its
  // message.
  EXPECT_EQ(std::string(msg_result_code_text(-12345, b, sizeof b, "x", "y")), "Operating-system error -12345");
  EXPECT_EQ(std::string(msg_result_code_text(-29979, b, sizeof b, "libx.so", "(gone)")),
            "Library libx.so could not be found or loaded (gone)");
  EXPECT_EQ(msg_result_code_severity(-29979), 16);
  EXPECT_EQ(msg_result_code_severity(-1), 7);
  // A number without a text still names itself.
  EXPECT_GT(msg_format_by_number(14321, b, sizeof b, nullptr, 0), 0);
  EXPECT_NE(std::string(b).find("14321"), std::string::npos);
  // Recorded arguments fill an error text.
  msg_format_by_number(MSG_ERROR_TEXT_BASE + 389, b, sizeof b, "77\0", 3);
  EXPECT_NE(std::string(b).find("77"), std::string::npos) << b;
  char hex[9];
  str_hex8(0xDEADBEEF, hex);
  EXPECT_STREQ(hex, "DEADBEEF");
}

// A block's last text need not be NUL-terminated inside the block length: the length bounds
// it, and nothing after the block is read (the bytes past the length here are still mapped,
// so a read past the block shows as text in the output).
TEST(MessageFormat, BlockLengthBoundsTheLastText) {
  char b[256];
  EXPECT_EQ(msg_format_block(b, sizeof b, "%1", "9XYZ", 1), 1);
  EXPECT_STREQ(b, "9");
  // Five bytes cover ab, NUL and cd, so EF lies outside the block.
  EXPECT_EQ(msg_format_block(b, sizeof b, "%s-%s", "ab\0cdEF", 5), 5);
  EXPECT_STREQ(b, "ab-cd");
  EXPECT_EQ(msg_format_block(b, sizeof b, "<%s>", "", 0), 2);
  EXPECT_STREQ(b, "<>");
  msg_format_by_number(MSG_ERROR_TEXT_BASE + 389, b, sizeof b, "77XYZ", 2);
  std::string text = b;
  EXPECT_NE(text.find("77"), std::string::npos) << text;
  EXPECT_EQ(text.find("XYZ"), std::string::npos) << text;
}

namespace {

// Cuts this file's path at the last "/tests/", so "/x/tests/runtime/a.cpp" gives "/x". A path
// without that part comes back whole, and opening the header then fails in the test.
std::string source_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

}  // namespace

// Every named message number, and the text of every error row with a settled meaning, has
// an English text; numbers with placeholders are checked by the cases above.
TEST(MessageCatalogFile, EveryNamedMessageHasAText) {
  std::ifstream header(source_dir() + "/src/runtime/message_numbers.h");
  ASSERT_TRUE(header.good());
  int checked = 0;
  for (std::string line; std::getline(header, line);) {
    char name[80];
    unsigned long n = 0;
    // Takes lines of the form NAME = number and skips the rest; the field width 79 leaves room for
    // the NUL in name.
    if (std::sscanf(line.c_str(), " %79[A-Z0-9_] = %lu,", name, &n) != 2) continue;
    if (std::strncmp(name, "MSG_", 4) != 0) continue;
    if (std::strcmp(name, "MSG_ERROR_TEXT_BASE") == 0 || std::strcmp(name, "MSG_HIGH_CATALOG_BASE") == 0) continue;
    char b[257];
    EXPECT_GT(msg_get_text(static_cast<uint32_t>(n), b, sizeof b), 0) << name << " = " << n;
    ++checked;
  }
  // Guards against a header layout that the pattern no longer matches, which would let the loop
  // pass without checking anything.
  EXPECT_GT(checked, 60);
  int real = 0;
  for (int r = 0; r < ERROR_TABLE_ROWS; ++r) {
    if (g_error_table[r].provisional || r == ERR_SUCCESS) continue;
    char b[257];
    EXPECT_GT(msg_get_text(g_error_table[r].message, b, sizeof b), 0) << "error row " << r;
    ++real;
  }
  // Fails if so many rows turn provisional that the loop checks too little.
  EXPECT_GE(real, 95);
}

// In a double-byte character set a trail byte equal to '%' is no placeholder.
TEST(MessageFormat, DoubleByteTrailBytesAreNotPercentSigns) {
  MbcsClassTable saved = g_mbcs_class_table;
  ASSERT_TRUE(mbcs_build_class_table_for(&g_mbcs_class_table, "SHIFT_JIS"));
  // 0x81 0x25 is one character whose second byte has the code of '%'.
  const char text[] = {'a', '\x81', '%', '1', ' ', '%', '1', 0};
  char b[32];
  // The pair 0x81 0x25 is copied whole and the 1 after it is plain text; only the second %1 takes
  // X, which makes 6 bytes.
  int n = msg_format_text(b, sizeof b, text, "X");
  // The table is global, so it is put back before the result is checked.
  g_mbcs_class_table = saved;
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)), std::string("a\x81%1 X"));
}
