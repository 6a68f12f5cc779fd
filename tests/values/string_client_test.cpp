// Client value transfer: inline and long client values (raw and converted, in several
// pieces), NULL and failure forms, and sending values as short or long values. Converted
// bytes are checked against Python's codecs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>

#include "charconv_location.h"
#include "runtime/dynamic_library.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "test_string_services.h"
#include "values/charset_converter.h"
#include "values/charset_registry.h"
#include "values/expr_node.h"
#include "values/string_client.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values_test_support.h"

namespace {

constexpr int LATIN1 = 3;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Python's codecs as the oracle: the bytes decoded from one codec and encoded in another
// (errors="replace" on encoding, as the engine substitutes unmappable characters).
std::string python_recode(const std::string& bytes, const char* from, const char* to) {
  std::string cmd = "python3 -c \"import sys; sys.stdout.write(bytes.fromhex('" + hex(bytes) +
                    "').decode('" + from + "').encode('" + to + "').hex())\"";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::string bytes_out;
  for (size_t i = 0; i + 1 < out.size(); i += 2)
    bytes_out.push_back(char(std::stoi(out.substr(i, 2), nullptr, 16)));
  return bytes_out;
}

class StringClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    type_register_builtins();
    ASSERT_EQ(dlib_add_directory(library_directory().c_str()), 1);
  }
  void SetUp() override {
    err_clear();
    live_ = test_heap_live_blocks();
    test_strings_set_database(nullptr, false);
    conn_.channel = &channel_;
    test_strings_set_connection(&conn_);
    test_strings_set_converts(false);
  }
  void TearDown() override {
    test_strings_set_connection(nullptr);
    test_strings_set_converts(false);
    err_clear();
    EXPECT_EQ(test_heap_live_blocks(), live_) << "value blocks leaked";
  }
  // Reads the channel's pieces as one long value.
  ValueBuffer* read_long(CharsetConverter* converter) {
    return vbuf_read_from_client(&channel_, nullptr, CLIENT_LONG_MARK, nullptr, converter);
  }

  RecordingChannel channel_;
  TestConnectionState conn_;
  CharsetRegistry registry_;
  long live_ = 0;
};

TEST_F(StringClientTest, LongRawValueInThreePiecesArrivesWhole) {
  std::mt19937 rng(7);
  std::string whole;
  for (size_t size : {300u, 1500u, 900u}) {
    std::string p(size, '\0');
    for (char& c : p) c = char(rng());
    channel_.pieces.push_back(p);
    whole += p;
  }
  ValueBuffer* b = read_long(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(contents(b), whole);
  EXPECT_EQ(channel_.ended, 1);
  EXPECT_FALSE(err_pending());
  ref_release(b);
}

// The converted path once kept only the first piece of a long value: every piece must be
// converted, including characters split between two pieces.
TEST_F(StringClientTest, LongConvertedValueKeepsEveryPiece) {
  struct Case {
    int target, source;
    const char *from, *to;
    std::vector<std::string> pieces;
  };
  std::string latin;
  for (int i = 0; i < 700; ++i) latin.push_back(char(0x20 + (i * 37) % 0xE0));
  const std::string euro = "\xE2\x82\xAC";  // three UTF-8 bytes, split below
  std::vector<Case> cases = {
      {CSET_UTF8, LATIN1, "latin-1", "utf-8", {latin.substr(0, 200), latin.substr(200, 450), latin.substr(650)}},
      {CSET_UTF16, CSET_UTF8, "utf-8", "utf-16-le", {"ab" + euro.substr(0, 2), euro.substr(2) + "cd\xC3", "\xA9" + std::string(600, 'x')}},
      {LATIN1, CSET_UTF8, "utf-8", "latin-1", {std::string(520, 'a') + "\xC3", "\xA9z", "\xC3\xBC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    CharsetConverter converter(&registry_, c.target, c.source);
    ASSERT_EQ(converter.mode, CONV_EXTERNAL);
    channel_ = RecordingChannel{};
    channel_.pieces = c.pieces;
    std::string input;
    for (const auto& p : c.pieces) input += p;
    ValueBuffer* b = read_long(&converter);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hex(contents(b)), hex(python_recode(input, c.from, c.to)));
    EXPECT_EQ(channel_.judged, std::vector<int>{CONV_STATUS_OK});
    EXPECT_EQ(channel_.ended, 1);
    ref_release(b);
  }
}

TEST_F(StringClientTest, InvalidConverterInputGivesItsStatus) {
  CharsetConverter converter(&registry_, LATIN1, CSET_UTF8);
  // Malformed UTF-8 in the middle piece: status 5, judged by the channel.
  channel_.pieces = {"abc", "d\xFF\xFE" "e", "f"};
  channel_.accept = false;
  EXPECT_EQ(read_long(&converter), nullptr);
  EXPECT_EQ(channel_.judged, std::vector<int>{CONV_STATUS_INVALID});
  EXPECT_EQ(channel_.ended, 1);  // the channel stays in step

  // Accepted: the malformed bytes are skipped, never passed through.
  channel_ = RecordingChannel{};
  channel_.pieces = {"abc", "d\xFF\xFE" "e", "f"};
  ValueBuffer* b = read_long(&converter);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(channel_.judged, std::vector<int>{CONV_STATUS_INVALID});
  EXPECT_EQ(contents(b).find('\xFF'), std::string::npos);
  ref_release(b);

  // An inline value: the same status for the same fault; refused gives NULL.
  channel_ = RecordingChannel{};
  channel_.accept = false;
  const uint8_t bad[] = {'a', 0xC3};
  EXPECT_EQ(vbuf_read_from_client(&channel_, bad, 2, nullptr, &converter), nullptr);
  EXPECT_EQ(channel_.judged, std::vector<int>{CONV_STATUS_INVALID});
  EXPECT_FALSE(err_pending());
}

TEST_F(StringClientTest, InlineNullEmptyAndFailedReads) {
  const uint8_t text[] = "hello";
  ValueBuffer* b = vbuf_read_from_client(&channel_, text, 5, nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(contents(b), "hello");
  ref_release(b);

  CharsetConverter to_utf8(&registry_, CSET_UTF8, LATIN1);
  const uint8_t latin[] = {'a', 0xE9};
  b = vbuf_read_from_client(&channel_, latin, 2, nullptr, &to_utf8);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(contents(b), "a\xC3\xA9");
  ref_release(b);

  for (int nul = 252; nul <= 255; ++nul) {
    EXPECT_EQ(vbuf_read_from_client(&channel_, text, uint8_t(nul), nullptr, nullptr), nullptr);
    EXPECT_FALSE(err_pending());
  }

  // Length byte 251 with a total of 0: an empty value.
  channel_.pieces = {""};
  b = read_long(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 0u);
  ref_release(b);

  // A failed channel read: error 460 and no value.
  channel_ = RecordingChannel{};
  channel_.pieces = {"abc"};
  channel_.fail_reads = true;
  EXPECT_EQ(read_long(nullptr), nullptr);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_CLIENT_READ));
}

// A value that cannot be held in memory (no paged form yet) is refused with an error,
// never silently cut.
TEST_F(StringClientTest, ValueBeyondTheLargestBlockIsRefused) {
  channel_.pieces = {std::string(3000, 'a'), std::string(3000, 'b'), std::string(3000, 'c')};
  EXPECT_EQ(read_long(nullptr), nullptr);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_OUT_OF_MEMORY));
  EXPECT_EQ(channel_.ended, 1);
}

TEST_F(StringClientTest, ClientValueUsesTheConnectionsConverter) {
  ConverterPair pair{CharsetConverter(&registry_, CSET_UTF8, LATIN1),
                     CharsetConverter(&registry_, LATIN1, CSET_UTF8)};
  channel_.converters = &pair;
  const uint8_t latin[] = {0xFC};
  // The server does not convert: bytes as they came.
  ValueBuffer* b = vbuf_read_client_value(test_strings_connection(), latin, 1, nullptr);
  EXPECT_EQ(contents(b), "\xFC");
  ref_release(b);
  test_strings_set_converts(true);
  b = vbuf_read_client_value(test_strings_connection(), latin, 1, nullptr);
  EXPECT_EQ(contents(b), "\xC3\xBC");
  ref_release(b);
}

TEST_F(StringClientTest, SendingShortLongConvertedAndAnnounced) {
  ConverterPair pair{CharsetConverter(&registry_, CSET_UTF8, LATIN1),
                     CharsetConverter(&registry_, LATIN1, CSET_UTF8)};
  channel_.converters = &pair;
  TypeRef fixchar{type_descriptor_for(TYPE_FIXCHAR), 0, 20};

  struct Case {
    std::string value;
    int wire;
    uint32_t limit;
    bool converts;
    bool pad_option;
    std::string sent;
    int shorts, longs;
    uint32_t announced;
  };
  std::string big(1000, 'q');
  std::vector<Case> cases = {
      {"abc", 7, 100, false, false, "abc", 1, 0, 3},
      {big, 10, 5000, false, false, big, 0, 1, 1000},
      {big, 10, 10, false, false, big.substr(0, 10), 1, 0, 1000},
      // Converted for character wire types, never for the binary kinds.
      {"\xC3\xBC", 7, 100, true, false, "\xFC", 1, 0, 1},
      {"\xC3\xBC", 11, 100, true, false, "\xC3\xBC", 1, 0, 2},
      // Fixed character values announce their declared length when the database pads
      // output and option 64 is on.
      {"ab", 8, 100, false, true, "ab", 1, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 8) + " wire " + std::to_string(c.wire));
    channel_ = RecordingChannel{};
    channel_.converters = &pair;
    test_strings_set_converts(c.converts);
    test_db_set_block_limit(heap_oversize_limit());
    test_strings_set_database(nullptr, false, 41, c.pad_option ? 1 : 0);
    conn_.options[STR_OPTION_HOST_PAD_RESULT] = c.pad_option ? 1 : 0;
    ValueBuffer* v = vbuf_new_from_bytes(c.value.data(), uint32_t(c.value.size()), nullptr);
    EXPECT_EQ(vbuf_write_to_client(test_strings_connection(), &fixchar, v, c.wire, c.limit, nullptr), 1);
    EXPECT_EQ(channel_.sent, c.sent);
    EXPECT_EQ(channel_.short_sends, c.shorts);
    EXPECT_EQ(channel_.long_begins, c.longs);
    EXPECT_EQ(channel_.long_ends, c.longs);
    EXPECT_EQ(channel_.announced, c.announced);
    ref_release(v);
    test_db_set_block_limit(0);
  }
}

}  // namespace
