// Character sets and converters, checked against Python's codecs (charset_oracle.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "charconv_location.h"
#include "runtime/dynamic_library.h"
#include "values/charset_converter.h"
#include "values/charset_registry.h"
#include "values_test_support.h"

namespace {

// Each pair of hex digits becomes one byte, so "e282ac" gives three bytes. An odd last digit is
// ignored, and std::stoi throws when a pair holds no number.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The script writes "-" for a missing mapping; storing this text instead keeps it distinct from an
// empty value.
const std::string kNone = "<none>";  // no mapping in Python

// Answers of the Python script, read into memory. A texts entry is (set, UTF-8 text, the same text
// encoded in the set). Tests assert loaded before they use the maps.
struct Oracle {
  std::map<int, std::map<int, std::string>> decode;       // set -> byte -> utf-8 (kNone: none)
  std::map<int, std::map<int, std::string>> encode;       // set -> code point -> bytes
  std::vector<std::tuple<int, std::string, std::string>> texts;
  bool loaded = false;
};

// The script runs once, on the first call, and the static local keeps its output for the later
// tests. A line "D 2 128 e282ac" becomes decode[2][128] = the three bytes of the euro sign; E
// lines go the other way, and T lines carry two hex texts.
const Oracle& oracle() {
  static Oracle o = [] {
    Oracle result;
    std::string command = "python3 " + here() + "/charset_oracle.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    // A T line holds both texts in hex, hence the large buffer. fgets would split a longer line,
    // and its rest would be parsed as a line of its own.
    char line[1 << 16];
    while (fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream in(line);
      char kind;
      int set;
      in >> kind >> set;
      if (kind == 'D' || kind == 'E') {
        int key;
        std::string value;
        in >> key >> value;
        (kind == 'D' ? result.decode : result.encode)[set][key] = value == "-" ? kNone : unhex(value);
      } else if (kind == 'T') {
        std::string a, b;
        in >> a >> b;
        result.texts.emplace_back(set, unhex(a), unhex(b));
      }
    }
    // pclose waits for the script and gives its exit status, so a script that fails halfway leaves
    // loaded false although part of the maps is filled.
    result.loaded = pclose(pipe) == 0;
    return result;
  }();
  return o;
}

// Runs one whole conversion through a fresh converter. The buffer allows four output bytes for
// each input byte plus 16, so 3 bytes of input get 28. The output is handed over whatever the
// status, which lets tests check what was kept beside an error.
int convert(CharsetRegistry* registry, int target, int source, const std::string& in,
            std::string* out) {
  CharsetConverter converter(registry, target, source);
  std::vector<uint8_t> buffer(in.size() * 4 + 16);
  size_t length = 0;
  int status = converter.convert(buffer.data(), buffer.size(), &length,
                                 reinterpret_cast<const uint8_t*>(in.data()), in.size());
  out->assign(reinterpret_cast<char*>(buffer.data()), length);
  return status;
}

// The library directory is registered once for the suite, before the first conversion needs the
// library; each test then works with a registry of its own.
class CharsetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(dlib_add_directory(library_directory().c_str()), 1); }
  CharsetRegistry registry;
};

// Numbers 0, 1 and 57 have no entry. Name lookup ignores case and takes aliases, so "utf-8" and
// "UTF8" both give 55, and cset_number turns a failed lookup into 0.
TEST_F(CharsetTest, EntriesAndLookups) {
  EXPECT_EQ(cset_entry(0), nullptr);
  EXPECT_EQ(cset_entry(1), nullptr);
  EXPECT_EQ(cset_entry(57), nullptr);
  ASSERT_NE(cset_entry(56), nullptr);
  EXPECT_STREQ(cset_entry(56)->name, "UTF-16LE");
  EXPECT_STREQ(cset_entry(55)->name, "UTF-8");
  EXPECT_EQ(cset_number(registry.find_charset("no such set")), 0);
  EXPECT_EQ(cset_number(registry.find_charset("utf-8")), 55);
  EXPECT_EQ(cset_number(registry.find_charset("UTF8")), 55);
  EXPECT_EQ(cset_number(registry.find_charset("cp1252")), 2);
  EXPECT_EQ(cset_number(registry.find_charset("iso_1")), 3);
  // Every set is found by its own name, converter id and code page.
  for (int i = 2; i < CSET_COUNT; ++i) {
    const CharsetEntry* e = cset_entry(i);
    EXPECT_EQ(registry.find_charset(e->name), e) << i;
    EXPECT_EQ(registry.find_converter_id(e->converter_id), e) << i;
    // A code page of -1 means the set has none, so there is nothing to look up.
    if (e->code_page != -1) {
      EXPECT_EQ(registry.find_code_page(e->code_page), e) << i;
    }
  }
  EXPECT_STREQ(cset_charset_name_of_code_page(1251), "windows-1251");
  EXPECT_STREQ(cset_charset_name_of_code_page(4242), "");
  EXPECT_STREQ(registry.find_alias("deutsch")->names[2], "de");
  // Unknown names and ids fall back instead of giving null: an unknown alias yields the us_english
  // entry, and an unknown language id the last entry of the language table.
  EXPECT_STREQ(registry.find_alias("nope")->names[0], "us_english");
  EXPECT_STREQ(cset_find_language_by_id(0x0419)->names[2], "ru");
  EXPECT_EQ(cset_find_language_by_id(0x7777), &g_cset_languages[CSET_LANGUAGE_COUNT - 1]);
  EXPECT_TRUE(cset_name_means_default(nullptr));
  EXPECT_TRUE(cset_name_means_default("DEFAULT"));
  EXPECT_FALSE(cset_name_means_default("utf-8"));
}

// Locale names have the form language.charset. The character set decides: KOI8-R with "french"
// gives the Russian locale, and only an unknown set gives "default".
TEST_F(CharsetTest, Locales) {
  EXPECT_STREQ(cset_locale_name("windows-1252", "german"), "de.windows-1252");
  EXPECT_STREQ(cset_locale_name("KOI8-R", "french"), "ru.KOI8-R");  // first of the set
  EXPECT_STREQ(cset_locale_name("unknown", "french"), "default");
  EXPECT_STREQ(cset_locale_charset_name("ja.Shift_JIS"), "Shift_JIS");
  EXPECT_EQ(cset_find_locale("not a locale"), cset_default_locale());
  // The second argument joins a language bit with CSET_LOCALE_EXACT. For set 2, bit 1 finds the
  // French locale, while bit 19 has no match and gives null.
  const LocaleEntry* exact = registry.find_locale(2, (1u << 1) | CSET_LOCALE_EXACT);
  ASSERT_NE(exact, nullptr);
  EXPECT_STREQ(exact->name, "fr.windows-1252");
  EXPECT_EQ(registry.find_locale(2, (1u << 19) | CSET_LOCALE_EXACT), nullptr);
  char text[16];
  EXPECT_EQ(cset_locale_languages_text(text, sizeof text, ",", "pl.ISO-8859-2"), 1);
  EXPECT_STREQ(text, "pl");
  // The result 0 covers two cases: an unknown locale, where the buffer still receives "default",
  // and a buffer too small, as 2 bytes are for "pl" and its terminator.
  EXPECT_EQ(cset_locale_languages_text(text, sizeof text, ",", "nope"), 0);
  EXPECT_STREQ(text, "default");
  EXPECT_EQ(cset_locale_languages_text(text, 2, ",", "pl.ISO-8859-2"), 0);
}

// Writes a small map file and reads it back. 3249 is 57 times 57 and is accepted; 3250 is no
// square, so the read fails although the map and its cell are as before.
TEST_F(CharsetTest, MapFileNeedsASquareCellCount) {
  // mkstemp replaces the X characters in place, so the path has to be a writable array.
  char path[] = "/tmp/rowan-mapfile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file is four zero bytes, one byte with the header length, the marker with the decimal cell
  // count, zeros up to 512 + side * side * 4, and then the 128-byte map. For side 57 the map
  // starts at 13508. A failed ASSERT in here leaves only the lambda, not the test.
  auto write_file = [&](long cells, int side) {
    std::string header = std::string(CSET_MAP_FILE_MARKER) + std::to_string(cells);
    std::string data(4, '\0');
    data.push_back(static_cast<char>(header.size()));
    data += header;
    size_t matrix = 512;
    data.resize(matrix + static_cast<size_t>(side) * side * 4, '\0');
    size_t map_at = data.size();
    std::string map(128, '\0');
    for (int i = 0; i < 128; ++i) map[i] = static_cast<char>(255 - i);
    data += map;
    // The cell of (target 3, source 2) points at the map.
    size_t cell = (3 + 2 * static_cast<size_t>(side)) * 4;
    // Bit 30 is joined with the file offset of the map: 13508 is 0x34C4, so the word is
    // 0x400034C4, stored low byte first as C4 34 00 40.
    uint32_t word = 0x40000000u | static_cast<uint32_t>(map_at);
    for (int i = 0; i < 4; ++i) data[cell + i] = static_cast<char>(word >> (8 * i));
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  };
  uint8_t map[128];
  write_file(3249, 57);
  ASSERT_TRUE(cset_read_map_file(path, 3, 2, map));
  EXPECT_EQ(map[0], 255);
  EXPECT_FALSE(cset_read_map_file(path, 4, 2, map));  // no map for that pair
  write_file(3250, 57);
  EXPECT_FALSE(cset_read_map_file(path, 3, 2, map));
  close(fd);
  unlink(path);
}

// The two set numbers decide the mode: equal sets are copied, source 0 or 1 means no conversion,
// the pair 3 and 2 uses a byte map, and UTF-8 from set 2 needs the external library.
TEST_F(CharsetTest, ModesAndPlainCopies) {
  CharsetConverter same(&registry, 2, 2);
  EXPECT_EQ(same.mode, CONV_SAME);
  CharsetConverter none(&registry, 2, 0);
  EXPECT_EQ(none.mode, CONV_NONE);
  CharsetConverter binary(&registry, 55, 1);
  EXPECT_EQ(binary.mode, CONV_NONE);
  uint8_t in[] = {0x80, 0xFF, 0x00, 'a'};
  uint8_t out[3];
  size_t length = 0;
  // A copy into too little room still writes what fits, here 3 of 4 bytes, and reports the
  // shortage by its status.
  EXPECT_EQ(same.convert(out, sizeof out, &length, in, sizeof in), CONV_STATUS_SHORT);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(out, in, 3), 0);
  CharsetConverter map(&registry, 3, 2);
  EXPECT_EQ(map.mode, CONV_MAP);
  for (int b = 0; b < 128; ++b) EXPECT_EQ(map.map[b], b);
  // Asking twice must give the same pointer, so the map is kept and shared and callers do not own
  // it. A pair with UTF-8 has no byte map and gives null.
  EXPECT_EQ(cset_conversion_map(&registry, 3, 2, true, true),
            cset_conversion_map(&registry, 3, 2, true, true));
  EXPECT_EQ(cset_conversion_map(&registry, 55, 2, true, true), nullptr);
  CharsetConverter external(&registry, 55, 2);
  EXPECT_EQ(external.mode, CONV_EXTERNAL);
  // Changing the sets of a live converter has to choose the mode again, here from external to a
  // plain copy.
  external.set_charsets(2, 2);
  EXPECT_EQ(external.mode, CONV_SAME);
}

// Every byte of every single-byte set to UTF-8 and back, and every pair's byte map.
TEST_F(CharsetTest, SingleByteSetsAgreeWithPython) {
  const Oracle& o = oracle();
  ASSERT_TRUE(o.loaded);
  for (const auto& [set, bytes] : o.decode) {
    for (const auto& [b, utf8] : bytes) {
      std::string got;
      int status = convert(&registry, CSET_UTF8, set, std::string(1, static_cast<char>(b)), &got);
      // A byte without a character must fail without writing anything; there is then nothing to
      // convert back.
      if (utf8 == kNone) {
        EXPECT_EQ(status, CONV_STATUS_INVALID) << "set " << set << " byte " << b;
        EXPECT_EQ(got, "") << "set " << set << " byte " << b;
        continue;
      }
      EXPECT_EQ(status, CONV_STATUS_OK) << "set " << set << " byte " << b;
      EXPECT_EQ(got, utf8) << "set " << set << " byte " << b;
      std::string back;
      EXPECT_EQ(convert(&registry, set, CSET_UTF8, utf8, &back), CONV_STATUS_OK);
      EXPECT_EQ(back, std::string(1, static_cast<char>(b))) << "set " << set << " byte " << b;
    }
  }
  // Pairs: the map byte is Python's strict encoding of the decoded character, 0x1A when
  // there is none.
  auto decode_point = [&](int set, int b) -> int {
    // The first byte tells the length: below 0x80 one byte, below 0xE0 two, otherwise three. E2 82
    // AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Four-byte forms are not handled, so the sets in the
    // decode map must stay below U+10000. The result -1 stands for no character.
    const std::string& u = o.decode.at(set).at(b);
    if (u == kNone) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(u.data());
    if (p[0] < 0x80) return p[0];
    if (p[0] < 0xE0) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  };
  for (const auto& [source, sb] : o.decode) {
    for (const auto& [target, tb] : o.decode) {
      if (source == target) continue;
      ConversionMap* m = cset_conversion_map(&registry, target, source, false, true);
      ASSERT_NE(m, nullptr);
      ASSERT_TRUE(m->built);
      for (int b = 128; b < 256; ++b) {
        int point = decode_point(source, b);
        int want = 0x1A;
        if (point >= 0) {
          // at() throws when the script listed no entry for this point, so it must give each
          // target an E line, if only "-", for every point that another set decodes to.
          const std::string& e = o.encode.at(target).at(point);
          if (e != kNone && e.size() == 1) want = static_cast<uint8_t>(e[0]);
        }
        ASSERT_EQ(m->map[b], want) << "source " << source << " target " << target << " byte " << b;
      }
    }
  }
}

// The euro sign's three bytes become a single 0x1A and conversion goes on to the 'b'. The literals
// are split because 'b' is a hex digit and would otherwise join the escape before it.
TEST_F(CharsetTest, UnmappableCharactersAreReportedAsLossy) {
  std::string out;
  // The euro sign has no Latin-1 byte.
  EXPECT_EQ(convert(&registry, 3, CSET_UTF8, "a\xE2\x82\xAC" "b", &out), CONV_STATUS_LOSSY);
  EXPECT_EQ(out, "a\x1A" "b");
}

// Whole texts go through in both directions, so lead and trail bytes must stay in step over many
// characters.
TEST_F(CharsetTest, MultiByteSetsAgreeWithPython) {
  const Oracle& o = oracle();
  ASSERT_TRUE(o.loaded);
  for (const auto& [set, utf8, encoded] : o.texts) {
    std::string got;
    EXPECT_EQ(convert(&registry, set, CSET_UTF8, utf8, &got), CONV_STATUS_OK) << set;
    EXPECT_EQ(got, encoded) << "set " << set << " length " << utf8.size();
    std::string back;
    EXPECT_EQ(convert(&registry, CSET_UTF8, set, encoded, &back), CONV_STATUS_OK) << set;
    EXPECT_EQ(back, utf8) << "set " << set;
  }
}

TEST_F(CharsetTest, InvalidInputGivesStatusNotGarbage) {
  // Bad sequences are dropped without a substitute, and good bytes on both sides stay. A loose
  // decoder would read C0 AF as 0x2F and ED A0 80 as the surrogate D800. The inputs hold no zero
  // byte, since they pass as C strings.
  struct Case {
    const char* input;
    const char* kept;
  } cases[] = {
      {"a\xFF" "b", "ab"},
      {"a\xC0\xAF" "b", "ab"},            // overlong
      {"a\xED\xA0\x80" "b", "ab"},        // encoded surrogate
      {"ab\xE2\x82", "ab"},               // cut at the end
      {"\xF8\x88\x80\x80\x80", ""},       // five-byte form
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(convert(&registry, 3, CSET_UTF8, c.input, &out), CONV_STATUS_INVALID) << c.input;
    EXPECT_EQ(out, c.kept);
  }
  std::string out;
  // Shift_JIS: a lead byte without its trail at the end.
  EXPECT_EQ(convert(&registry, CSET_UTF8, 49, "a\x82", &out), CONV_STATUS_INVALID);
  EXPECT_EQ(out, "a");
}

TEST_F(CharsetTest, TwoByteUnicodeIsCopiedDirectly) {
  std::string out;
  EXPECT_EQ(convert(&registry, CSET_UTF16, CSET_UTF8, "A\xC3\xA9", &out), CONV_STATUS_OK);
  // The length is given because the text holds zero bytes: U+00E9 is C3 A9 in UTF-8 and E9 00
  // here.
  EXPECT_EQ(out, std::string("A\0\xE9\0", 4));
  EXPECT_EQ(convert(&registry, CSET_UTF8, CSET_UTF16, std::string("A\0\xE9\0", 4), &out),
            CONV_STATUS_OK);
  EXPECT_EQ(out, "A\xC3\xA9");
  // An odd byte at the end is half a character.
  EXPECT_EQ(convert(&registry, CSET_UTF8, CSET_UTF16, std::string("A\0B", 3), &out),
            CONV_STATUS_INVALID);
  EXPECT_EQ(out, "A");
  // A high surrogate at the end of the input has no partner.
  EXPECT_EQ(convert(&registry, CSET_UTF8, CSET_UTF16, std::string("A\0\x3D\xD8", 4), &out),
            CONV_STATUS_INVALID);
  EXPECT_EQ(out, "A");
}

// The state carries the unfinished pair from one piece to the next. The last argument says whether
// the input ends: with false a half pair is no error yet, with true the pair must be complete.
// Both calls write on into the same buffer, so n1 + n2 is the total, 1 + 4 bytes.
TEST_F(CharsetTest, SurrogatePairSplitAcrossPiecesCompletes) {
  // U+1D11E as UTF-16LE is 34 D8 1E DD; feed the halves in two pieces.
  CharsetConverter converter(&registry, CSET_UTF8, CSET_UTF16);
  ASSERT_EQ(converter.mode, CONV_EXTERNAL);
  uint8_t out[16];
  ConversionState state;
  conv_state_init(&state, &converter, out, sizeof out);
  const uint8_t first[] = {'x', 0, 0x34, 0xD8};
  const uint8_t second[] = {0x1E, 0xDD};
  size_t n1 = 0, n2 = 0;
  conv_state_feed(&state, first, sizeof first);
  EXPECT_EQ(cset_convert_stream_chunk(&state, &n1, false), CONV_STATUS_OK);
  conv_state_feed(&state, second, sizeof second);
  EXPECT_EQ(cset_convert_stream_chunk(&state, &n2, true), CONV_STATUS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n1 + n2), "x\xF0\x9D\x84\x9E");
}

// Eight characters of two bytes each need 16 bytes, and 5 are given. The length may stay below 5,
// as half a character is of no use in the last byte.
TEST_F(CharsetTest, ShortDestinationReportsStatus) {
  CharsetConverter converter(&registry, 49, CSET_UTF8);
  std::string text = "日本語のテキスト";
  uint8_t out[5];
  size_t length = 0;
  EXPECT_EQ(converter.convert(out, sizeof out, &length,
                              reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            CONV_STATUS_SHORT);
  EXPECT_LE(length, sizeof out);
}

// Loading needs an absolute path inside a directory added before; a bare name gives null, and a
// relative directory is refused with 0.
TEST(DynamicLibraryTest, OnlyTrustedAbsolutePathsLoad) {
  EXPECT_EQ(dlib_load("librowan_charconv.so"), nullptr);  // never a search
  EXPECT_EQ(dlib_load("/usr/lib/x86_64-linux-gnu/libz.so.1"), nullptr);  // not a trusted directory
  EXPECT_EQ(dlib_add_directory("relative/dir"), 0);
  std::string dir = library_directory();
  ASSERT_EQ(dlib_add_directory(dir.c_str()), 1);
  // The path leaves the directory and comes back to it, so it loads although its text differs from
  // the one that was added.
  void* library = dlib_load((dir + "/../icu_conv/librowan_charconv.so").c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_NE(dlib_symbol(library, CHARCONV_ENTRY_NAMES[CHARCONV_ENTRY_OPEN]), nullptr);
  EXPECT_EQ(dlib_symbol(library, "no_such_entry"), nullptr);
  dlib_unload(library);
  char path[PATH_MAX];
  // The search gives a nonzero result when the file is found, and 0 for a name that carries a path
  // of its own.
  EXPECT_GT(dlib_find_library(CHARCONV_LIBRARY_FILE, path, sizeof path), 0u);
  EXPECT_EQ(dlib_find_library("../etc/passwd", path, sizeof path), 0u);
}

}  // namespace
