/*
 * Pins down the results of the character-class table, the string helpers and the path helpers on
 * Linux. Functions that walk text depend on the global g_mbcs_class_table, so the tests for
 * double-byte sets swap it through CharsetScope, and the length test expects to find it built for
 * UTF-8. Paths are largely checked by tables of cases, each run through several functions. Where a
 * buffer is too small, the tests look at the return value and also at what was left in the buffer.
 */
#include "runtime/strings_paths.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>

#include "runtime/memory.h"

namespace {

// Switches the process table to another character set for one test and restores it.
class CharsetScope {
 public:
  // The copy is taken in the initializer list, before the body overwrites the table. The
  // destructor puts it back even when a failed ASSERT returns early from the test.
  explicit CharsetScope(const char* charset) : saved_(g_mbcs_class_table) {
    mbcs_build_class_table_for(&g_mbcs_class_table, charset);
  }
  ~CharsetScope() { g_mbcs_class_table = saved_; }

 private:
  MbcsClassTable saved_;
};

// Turns a null result into a marker text, so that a missing extension can be compared and printed
// like a string.
std::string s(const char* p) { return p == nullptr ? std::string("<none>") : std::string(p); }

}  // namespace

TEST(MbcsClassTable, Utf8LengthsAndCaseForms) {
  EXPECT_EQ(mbcs_char_length('a'), 1);
  EXPECT_EQ(mbcs_char_length(0xC3), 2);
  EXPECT_EQ(mbcs_char_length(0xE2), 3);
  EXPECT_EQ(mbcs_char_length(0xF0), 4);
  EXPECT_EQ(mbcs_char_length(0x80), 1);  // stray continuation byte
  EXPECT_EQ(mbcs_to_upper('q'), 'Q');
  EXPECT_EQ(mbcs_to_lower('Q'), 'q');
  EXPECT_EQ(mbcs_to_upper('1'), '1');
  EXPECT_EQ(g_mbcs_class_table.cls['a'] & MBCS_LOWER_MASK, 'a');
  EXPECT_EQ(g_mbcs_class_table.cls['5'] & (MBCS_LOWER_MASK | MBCS_UPPER_MASK), 0u);
}

TEST(MbcsClassTable, BuildKeepsForeignBitsAndRunsOnce) {
  MbcsClassTable t{};
  // The preset high bits show that a build replaces only MBCS_OWN_BITS and leaves the rest of each
  // word as it was.
  for (auto& w : t.cls) w = 0xABC00000u;
  EXPECT_TRUE(mbcs_build_class_table_for(&t, "Shift_JIS"));
  EXPECT_TRUE(t.built);
  EXPECT_TRUE(t.has_lead_bytes);
  EXPECT_EQ(t.cls[0x95] & ~MBCS_OWN_BITS, 0xABC00000u);
  EXPECT_EQ((t.cls[0x95] & MBCS_LENGTH_MASK) >> MBCS_LENGTH_SHIFT, 2u);
  EXPECT_EQ((t.cls[0xA5] & MBCS_LENGTH_MASK) >> MBCS_LENGTH_SHIFT, 1u);  // half-width kana
  mbcs_build_class_table(&t);  // already built: stays Shift_JIS
  EXPECT_EQ((t.cls[0x95] & MBCS_LENGTH_MASK) >> MBCS_LENGTH_SHIFT, 2u);

  MbcsClassTable latin{};
  EXPECT_TRUE(mbcs_build_class_table_for(&latin, "ISO-8859-1"));
  EXPECT_FALSE(latin.has_lead_bytes);
  // The lower-case form is kept in the word itself: 0xC9 carries 0xE9.
  EXPECT_EQ((latin.cls[0xC9] & MBCS_LOWER_MASK), 0xE9u);  // E acute
  MbcsClassTable unknown{};
  EXPECT_FALSE(mbcs_build_class_table_for(&unknown, "NO-SUCH-SET"));
  EXPECT_FALSE(unknown.has_lead_bytes);
}

TEST(MbcsClassTable, ProcessCharsetDefaultsToUtf8) {
  const char* cs = mbcs_process_charset();
  ASSERT_NE(cs, nullptr);
  EXPECT_GT(std::strlen(cs), 0u);
  // Each of the three variables may name another character set, so the default can be checked only
  // when none of them is set.
  if (std::getenv("LC_ALL") == nullptr && std::getenv("LC_CTYPE") == nullptr &&
      std::getenv("LANG") == nullptr) {
    EXPECT_STREQ(cs, "UTF-8");
  }
}

TEST(MbcsWalk, NeverStepsOverTerminator) {
  // 0xE2 announces three bytes, but the terminator comes after two. Stepping the full length would
  // land on the x at index 4, beyond the end of the string.
  const char truncated[] = {'a', static_cast<char>(0xE2), static_cast<char>(0x82), 0, 'x', 0};
  const char* p = truncated;
  p = mbcs_next(p);
  EXPECT_EQ(p, truncated + 1);
  p = mbcs_next(p);
  EXPECT_EQ(p, truncated + 3);  // stops on the NUL inside the character
}

TEST(Strings, DupFindAsciiWide) {
  EXPECT_EQ(str_dup(nullptr), nullptr);
  char* d = str_dup("Rowan");
  EXPECT_STREQ(d, "Rowan");
  mem_free(d);

  const char* text = "Hello Database World";
  EXPECT_EQ(str_find(text, "database"), text + 6);
  EXPECT_EQ(str_find(text, "WORLD"), text + 15);
  // The needle is one character longer than what is left of the text, so the comparison has to end
  // at the terminator without a match.
  EXPECT_EQ(str_find(text, "worlds"), nullptr);
  EXPECT_EQ(str_find(text, ""), text);
  EXPECT_EQ(str_find(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_EQ(str_find(text, nullptr), nullptr);
  EXPECT_EQ(str_find("", "a"), nullptr);

  EXPECT_TRUE(str_is_ascii(nullptr, 5));
  EXPECT_TRUE(str_is_ascii("plain", 5));
  EXPECT_FALSE(str_is_ascii("caf\xC3\xA9", 5));
  // Only the 3 bytes asked for count; the first non-ASCII byte is at offset 3.
  EXPECT_TRUE(str_is_ascii("caf\xC3\xA9", 3));

  EXPECT_EQ(str_wide_length(u"abc"), 3u);
  EXPECT_EQ(str_wide_length(u""), 0u);
  EXPECT_EQ(str_wide_length(nullptr), 0u);
}

TEST(Strings, FindOnDoubleByteSetIgnoresTrailBytes) {
  CharsetScope sjis("CP932");
  // 0x81 0x61 is one character whose second byte is the code of 'a'.
  const char text[] = "\x81\x61x";
  EXPECT_EQ(str_find(text, "A"), nullptr);
  EXPECT_EQ(str_find(text, "a"), nullptr);
  // Case is still ignored for the single-byte character behind the pair, at offset 2.
  EXPECT_EQ(str_find(text, "X"), text + 2);
  EXPECT_EQ(str_find(text, "\x81\x61"), text);
}

TEST(Strings, AppendHex) {
  char buf[32] = "id=";
  // The digits go behind the text already in the buffer, in lower case and without leading zeros.
  EXPECT_TRUE(str_append_hex(buf, sizeof buf, 0xDEADBEEFu));
  EXPECT_STREQ(buf, "id=deadbeef");
  char z[8] = "";
  EXPECT_TRUE(str_append_hex(z, sizeof z, 0));
  EXPECT_STREQ(z, "0");
  char small[6] = "ab";
  // Six bytes hold ab, three digits and the terminator. The leading digits 123 are kept, 45 is
  // dropped, and false reports the cut.
  EXPECT_FALSE(str_append_hex(small, sizeof small, 0x12345));
  EXPECT_STREQ(small, "ab123");
  char big[24] = "";
  EXPECT_TRUE(str_append_hex(big, sizeof big, UINT64_MAX));
  EXPECT_STREQ(big, "ffffffffffffffff");
}

TEST(Paths, SeparatorsAndNames) {
  struct Case {
    const char* path;
    const char* file_name;
    const char* extension;  // nullptr: none
    const char* base_name;
    const char* stripped;
  };
  // Each row gives one path and what the four operations make of it. A path ending in a separator
  // has an empty file name, and stripping it changes nothing.
  const Case cases[] = {
      {"/var/lib/rowan/demo.db", "demo.db", ".db", "demo", "/var/lib/rowan/"},
      {"demo.db", "demo.db", ".db", "demo", ""},
      {"dir.d/noext", "noext", nullptr, "noext", "dir.d/"},  // dot only in the directory
      {"a/b.c.d", "b.c.d", ".d", "b.c", "a/"},              // two dots keep the first
      {"/", "", nullptr, "", "/"},
      {"dir/", "", nullptr, "", "dir/"},
      {"C:\\data\\x.db", "C:\\data\\x.db", ".db", "C:\\data\\x", ""},  // no separators on Linux
      {"", "", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(s(path_file_name(c.path)), c.file_name);
    EXPECT_EQ(s(path_extension(c.path)), s(c.extension));
    char buf[64];
    EXPECT_TRUE(path_copy_file_name(c.path, buf, sizeof buf));
    EXPECT_STREQ(buf, c.file_name);
    EXPECT_TRUE(path_base_name(c.path, buf, sizeof buf));
    EXPECT_STREQ(buf, c.base_name);
    // The base-name call has overwritten buf and path_strip_file_name works in place, so the whole
    // path is copied in again.
    std::strcpy(buf, c.path);
    path_strip_file_name(buf);
    EXPECT_STREQ(buf, c.stripped);
  }
  const char* p = "/a/b/c";
  EXPECT_EQ(path_first_separator(p, PATH_SEP_ANY), p);
  // The separators are at offsets 0, 2 and 4, so the first and the last search must give different
  // answers.
  EXPECT_EQ(path_last_separator(p, PATH_SEP_NATIVE), p + 4);
  EXPECT_EQ(path_last_separator("abc", PATH_SEP_ALL), nullptr);
  const char* login = "domain\\user";
  EXPECT_EQ(path_first_backslash(login), login + 6);
  EXPECT_EQ(path_first_backslash("plain"), nullptr);
  EXPECT_EQ(path_file_name(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(path_extension(static_cast<const char*>(nullptr)), nullptr);
}

TEST(Paths, DoubleByteTrailIsNoBackslash) {
  CharsetScope sjis("Shift_JIS");
  // 0x95 0x5C is one character whose second byte has the backslash code.
  const char name[] = "\x95\x5C.txt";
  EXPECT_EQ(path_first_backslash(name), nullptr);
  EXPECT_EQ(path_extension(name), name + 2);
  char buf[4];
  // A cut never splits the two-byte character.
  EXPECT_FALSE(path_copy_file_name("d/\x95\x5C\x95\x5C", buf, sizeof buf));
  // Three bytes would fit beside the terminator, but the third is only half of the second
  // character, so the copy stops after two.
  EXPECT_STREQ(buf, "\x95\x5C");
  // After the a and the terminator one byte is left, too little for the pair, so it stays unused.
  EXPECT_FALSE(path_copy_file_name("d/a\x95\x5C", buf, 3));
  EXPECT_STREQ(buf, "a");
}

TEST(Paths, AppendSeparator) {
  char dir[16] = "/tmp";
  char* end = path_append_separator(dir, sizeof dir);
  EXPECT_STREQ(dir, "/tmp/");
  EXPECT_EQ(end, dir + 5);
  end = path_append_separator(dir, sizeof dir);  // already ends with one
  EXPECT_STREQ(dir, "/tmp/");
  EXPECT_EQ(end, dir + 5);
  // An empty path has to stay empty: a separator added to it would turn the current directory into
  // the root.
  char empty[4] = "";
  EXPECT_EQ(path_append_separator(empty, sizeof empty), empty);  // current directory
  EXPECT_STREQ(empty, "");
  char drive[8] = "C:";  // a colon is an ordinary character on Linux
  path_append_separator(drive, sizeof drive);
  EXPECT_STREQ(drive, "C:/");
  // Three characters and the terminator already fill the buffer. Null reports that, and the text
  // is left whole.
  char full[4] = "abc";
  EXPECT_EQ(path_append_separator(full, sizeof full), nullptr);
  EXPECT_STREQ(full, "abc");
}

TEST(Paths, DefaultReplaceAndMakeName) {
  struct Case {
    const char* name;
    const char* ext;
    const char* with_default;
    const char* replaced;
  };
  // The extension may be given with or without its dot, and a dot in the directory part does not
  // count as one. With a null extension the default leaves x.y.z alone, while replacing removes
  // the last part and gives x.y.
  const Case cases[] = {
      {"demo", "db", "demo.db", "demo.db"},
      {"demo", ".db", "demo.db", "demo.db"},
      {"demo.log", "db", "demo.log", "demo.db"},
      {"a.b/demo", "db", "a.b/demo.db", "a.b/demo.db"},
      {"x.y.z", nullptr, "x.y.z", "x.y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[32];
    std::strcpy(buf, c.name);
    EXPECT_TRUE(path_default_extension(buf, sizeof buf, c.ext));
    EXPECT_STREQ(buf, c.with_default);
    std::strcpy(buf, c.name);
    EXPECT_TRUE(path_replace_extension(buf, sizeof buf, c.ext));
    EXPECT_STREQ(buf, c.replaced);
  }
  char tight[8] = "demo";
  // The full name demo.dbx needs 9 bytes with its terminator, one more than the buffer has. The
  // test asks only that the text is still terminated, not how much of the extension was written.
  EXPECT_FALSE(path_default_extension(tight, sizeof tight, "dbx"));
  EXPECT_LT(std::strlen(tight), sizeof tight);

  char out[64];
  // The file name is taken out of the second path and put behind the directory. The extension is
  // added to the one already there, so demo.db becomes demo.db.log.
  EXPECT_TRUE(path_make_name("/srv/logs/", "/data/demo.db", out, sizeof out, "log"));
  EXPECT_STREQ(out, "/srv/logs/demo.db.log");
  EXPECT_TRUE(path_make_name("", "demo", out, sizeof out, ".tmp"));
  EXPECT_STREQ(out, "demo.tmp");
  EXPECT_FALSE(path_make_name("/a/very/long/directory/", "name", out, 16, "x"));
}

TEST(Paths, DiskFreeSpaceAgreesWithStatvfs) {
  uint64_t free_bytes = 0;
  uint64_t total = 0;
  // The file itself may be absent because the figures are those of the file system holding its
  // directory, here /tmp/.
  ASSERT_EQ(path_disk_free_space("/tmp/some-file-that-need-not-exist", &free_bytes, &total), 1);
  struct statvfs st {};
  ASSERT_EQ(statvfs("/tmp/", &st), 0);
  EXPECT_EQ(total, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  // Free space can change between the two calls, so only its upper bound is checked, while the
  // total is compared exactly.
  EXPECT_LE(free_bytes, total);
  EXPECT_EQ(path_disk_free_space("relative-name", &free_bytes, nullptr), 1);  // current directory
  EXPECT_EQ(path_disk_free_space("/no/such/directory/file", &free_bytes, &total), 0);
  EXPECT_EQ(path_disk_free_space(nullptr, &free_bytes, &total), 0);
}
