/*
 * Exercises the database file header in memory and on disk: a header is built from a DbFileInfo,
 * single fields are altered through small little-endian helpers, and the result goes to the
 * checking, decoding, naming and recognising functions, whose status codes and outputs are
 * compared with literal values. The helpers address fields by byte offset, so that a layout change
 * shows up even when building and decoding still agree with each other. Cases start from a fresh
 * or copied header, because some of the tested functions write into the bytes they are given. The
 * last test turns the storage status codes into message texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache_test_support.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"

namespace {

constexpr uint32_t STAMP = 0x13572468;  // bit 0 clear: not enciphered

// Assembles the value byte by byte, so it does not depend on the host's byte order or on
// alignment. The top byte is cast before its shift because a uint8_t promotes to int, where 0x80
// << 24 would not fit.
uint32_t rd32(const std::vector<uint8_t>& h, uint32_t off) {
  return h[off] | h[off + 1] << 8 | h[off + 2] << 16 | static_cast<uint32_t>(h[off + 3]) << 24;
}
uint64_t rd64(const std::vector<uint8_t>& h, uint32_t off) {
  return rd32(h, off) | static_cast<uint64_t>(rd32(h, off + 4)) << 32;
}
void wr16(std::vector<uint8_t>& h, uint32_t off, uint16_t v) {
  h[off] = static_cast<uint8_t>(v);
  h[off + 1] = static_cast<uint8_t>(v >> 8);
}
void wr32(std::vector<uint8_t>& h, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) h[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void wr64(std::vector<uint8_t>& h, uint32_t off, uint64_t v) {
  wr32(h, off, static_cast<uint32_t>(v));
  wr32(h, off + 4, static_cast<uint32_t>(v >> 32));
}

// The usable size is the page size less the 20-byte page header. The four option words and the log
// position hold distinct values so that a swapped or truncated field is noticed; the position
// exceeds 32 bits, and its low half alone is 0x10. The extended-options feature must be set for
// the option words to decode.
DbFileInfo base_info(uint32_t page_size = 4096) {
  DbFileInfo info;
  dbinfo_init(&info);
  info.stamp = STAMP;
  info.page_size = page_size;
  info.usable_page_size = page_size - 20;
  info.features = HDR_FEATURE_EXTENDED_OPTIONS;
  info.ext_options[0] = HDR_EXT0_PAGE_BITMAPS;
  info.ext_options[1] = 0x11111111;
  info.ext_options[2] = 0x22222222;
  info.ext_options[3] = 0x33333333;
  info.expected_log_position = 0x0000000500000010ull;
  return info;
}

// The info is passed by pointer and is not const, so callers hand in an object of their own. The
// buffer is one whole page and starts as zeros.
std::vector<uint8_t> build(DbFileInfo* info, uint16_t version, uint32_t tag) {
  std::vector<uint8_t> page(info->page_size);
  hdr_build(page.data(), info, version, tag);
  return page;
}

}  // namespace

// The bytes a new main-file header holds, field by field.
TEST(DbHeader, BuildIsByteExact) {
  // The info carries a non-zero expected log position, yet the bytes below expect zeros in the old
  // position field: a main-file header does not take that position, while a log-file header does.
  DbFileInfo info = base_info();
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_MAIN);
  const uint8_t expected_first[48] = {
      0x00, 0x00, 0x00, 0x00,              // page tag
      0x41, 0x00,                          // page type and flags
      0x00, 0x00,                          // entry count
      0xEC, 0x0F,                          // usable size 4076
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // chain links, owner
      0x5E, 0xBA, 0x7A, 0xDA,              // magic
      0x29, 0x00,                          // version 41
      0x0C, 0x00,                          // page-size shift 12
      0x01, 0x00, 0x00, 0x00,              // page count
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // values K, L, old log position
      0x68, 0x24, 0x57, 0x13,              // stamp
      0x00, 0x00};                         // empty name
  EXPECT_EQ(std::memcmp(h.data(), expected_first, sizeof expected_first), 0);
  EXPECT_EQ(rd32(h, HDR_OFF_FEATURES), HDR_FEATURE_EXTENDED_OPTIONS | HDR_FEATURE_SECOND_PAGE_COUNT);
  EXPECT_EQ(rd32(h, HDR_OFF_SECOND_PAGE_COUNT), 1u);
  EXPECT_EQ(rd64(h, HDR_OFF_VALUE_F), 0u);
  EXPECT_EQ(rd32(h, HDR_OFF_EXT_OPTIONS + 4), 0x11111111u);
  EXPECT_EQ(rd64(h, HDR_OFF_VALUE_I), ~0ull);
  EXPECT_EQ(rd64(h, HDR_OFF_VALUE_J), ~0ull);
  for (uint32_t i = HDR_SIZE; i < h.size(); ++i) ASSERT_EQ(h[i], 0) << i;
  // Format 32 databases get no second page count.
  std::vector<uint8_t> old = build(&info, 32, HDR_TAG_MAIN);
  // The same info serves both builds. The first result has the second-page-count feature and a
  // count of 1, and this one must have neither, so the version argument decides and no feature bit
  // may stay behind in the info.
  EXPECT_EQ(rd32(old, HDR_OFF_FEATURES), HDR_FEATURE_EXTENDED_OPTIONS);
  EXPECT_EQ(rd32(old, HDR_OFF_SECOND_PAGE_COUNT), 0u);
}

// A new header whose caller set option words but no feature word: the header says it holds
// them, so that they read back (a journal database reopens with its journal); without any
// option word the feature stays clear.
TEST(DbHeader, ANewHeaderCarriesItsOptionWordsWithoutTheCallersFeatureBit) {
  struct Case {
    const char* what;
    uint32_t words[4];
  };
  const Case cases[] = {
      {"no option word", {0, 0, 0, 0}},
      {"the journal", {HDR_EXT0_JOURNAL, 0, 0, 0}},
      {"the journal and page bitmaps", {HDR_EXT0_JOURNAL | HDR_EXT0_PAGE_BITMAPS, 0, 0, 0}},
      {"a later word only", {0, 0, 0x80000001u, 0}},
  };
  for (const Case& c : cases) {
    for (uint32_t tag : {HDR_TAG_MAIN, HDR_TAG_OVERLAY}) {
      DbFileInfo info = base_info();
      // base_info sets the extended-options feature, which would hide what is tested here, so it
      // is cleared. The copy below then replaces all four option words, including the three
      // non-zero ones a case may not want.
      info.features = 0;
      std::memcpy(info.ext_options, c.words, sizeof c.words);
      std::vector<uint8_t> h = build(&info, 41, tag);
      const bool any = (c.words[0] | c.words[1] | c.words[2] | c.words[3]) != 0;
      EXPECT_EQ((rd32(h, HDR_OFF_FEATURES) & HDR_FEATURE_EXTENDED_OPTIONS) != 0, any) << c.what << " tag " << tag;
      uint32_t words[4];
      hdr_decode_ext_options(h.data(), words);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], c.words[i]) << c.what << " tag " << tag << " word " << i;
      DbFileInfo out;
      dbinfo_init(&out);
      // Only the main-file tag goes through the full check and decode. For the overlay tag the
      // option words are read directly from the bytes above, which needs no validation.
      if (tag == HDR_TAG_MAIN) {
        ASSERT_EQ(hdr_check_and_decode(&out, h.data(), nullptr), DBFILE_OK) << c.what;
        EXPECT_EQ(out.ext_options[0], c.words[0]) << c.what;
      }
      dbinfo_release(&out);
    }
  }
}

// Every refusal status of the validation, and its passes.
TEST(DbHeader, CheckStatuses) {
  DbFileInfo info = base_info();
  const std::vector<uint8_t> main = build(&info, 41, HDR_TAG_MAIN);
  // One row alters a valid main header and names the first accepted tag, whether the alternate
  // magic is asked for, and the status due. The second accepted tag is the overlay's in every row.
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
    uint32_t tag1;
    bool alternate;
    int32_t expected;
  };
  // The rows fix the edges of the accepted ranges: versions 10 and 41 pass while 9 and 42 fail,
  // and page shift 15 (32768 bytes) passes while 9 (512) and 16 (65536) fail. The high bit of the
  // version word marks a compressed file and does not count towards the version. Asking for the
  // alternate magic excludes the plain one, so the flag selects a form and does not widen the
  // choice.
  const Case cases[] = {
      {"valid", [](std::vector<uint8_t>&) {}, HDR_TAG_MAIN, false, DBFILE_OK},
      {"wrong tag", [](std::vector<uint8_t>& h) { wr32(h, 0, 0x10000000); }, HDR_TAG_MAIN, false,
       DBFILE_NOT_DATABASE},
      {"wrong magic", [](std::vector<uint8_t>& h) { wr32(h, 20, 0xDA7ABA5F); }, HDR_TAG_MAIN, false,
       DBFILE_NOT_DATABASE},
      {"alternate not allowed", [](std::vector<uint8_t>& h) { wr32(h, 20, HDR_MAGIC_ALTERNATE); },
       HDR_TAG_MAIN, false, DBFILE_NOT_DATABASE},
      {"alternate allowed", [](std::vector<uint8_t>& h) { wr32(h, 20, HDR_MAGIC_ALTERNATE); },
       HDR_TAG_MAIN, true, DBFILE_OK},
      {"plain magic where alternate asked", [](std::vector<uint8_t>&) {}, HDR_TAG_MAIN, true,
       DBFILE_NOT_DATABASE},
      {"overlay, any magic",
       [](std::vector<uint8_t>& h) {
         // A header that matches the overlay tag is accepted without a test of its magic:
         // 0x12345678 is not the plain value 0xDA7ABA5E, and the status is still DBFILE_OK.
         wr32(h, 0, HDR_TAG_OVERLAY);
         wr32(h, 20, 0x12345678);
       },
       HDR_TAG_MAIN, false, DBFILE_OK},
      {"version 9", [](std::vector<uint8_t>& h) { wr16(h, 24, 9); }, HDR_TAG_MAIN, false,
       DBFILE_BAD_VERSION},
      {"version 10", [](std::vector<uint8_t>& h) { wr16(h, 24, 10); }, HDR_TAG_MAIN, false, DBFILE_OK},
      {"version 42", [](std::vector<uint8_t>& h) { wr16(h, 24, 42); }, HDR_TAG_MAIN, false,
       DBFILE_BAD_VERSION},
      {"version 50", [](std::vector<uint8_t>& h) { wr16(h, 24, 50); }, HDR_TAG_MAIN, false,
       DBFILE_BAD_VERSION},
      {"version 1000", [](std::vector<uint8_t>& h) { wr16(h, 24, 1000); }, HDR_TAG_MAIN, false,
       DBFILE_BAD_VERSION},
      {"compressed 41", [](std::vector<uint8_t>& h) { wr16(h, 24, 0x8000 | 41); }, HDR_TAG_MAIN, false,
       DBFILE_OK},
      {"page shift 9", [](std::vector<uint8_t>& h) { wr16(h, 26, 9); }, HDR_TAG_MAIN, false,
       DBFILE_NOT_DATABASE},
      {"page shift 16", [](std::vector<uint8_t>& h) { wr16(h, 26, 16); }, HDR_TAG_MAIN, false,
       DBFILE_NOT_DATABASE},
      {"page shift 15", [](std::vector<uint8_t>& h) { wr16(h, 26, 15); }, HDR_TAG_MAIN, false, DBFILE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs its own copy, since the check can rewrite the version word in the buffer as
    // well as the row's own change.
    std::vector<uint8_t> h = main;
    c.change(h);
    EXPECT_EQ(hdr_check(nullptr, h.data(), c.tag1, HDR_TAG_OVERLAY, c.alternate), c.expected);
  }
  // A stored 50 is rewritten as 1000 in the caller's copy, the compressed bit kept.
  std::vector<uint8_t> h = main;
  wr16(h, 24, 0x8000 | 50);
  EXPECT_EQ(hdr_check(nullptr, h.data(), HDR_TAG_MAIN, HDR_TAG_OVERLAY, false), DBFILE_BAD_VERSION);
  EXPECT_EQ(h[24] | h[25] << 8, 0x8000 | 1000);
}

// A log-file header's position against the database's log position A and expected B.
TEST(DbHeader, LogHeaderPositions) {
  // Both positions lie above 32 bits, so a comparison of low halves would fail: a - 1 is
  // 0xFFFFFFFF, whose low half is greater than that of a, which is 0, and it must still count as
  // older.
  const uint64_t a = 0x100000000ull;
  const uint64_t b = 0x100000800ull;
  struct Case {
    uint64_t p;
    int32_t expected;
  };
  // Only the two exact positions are accepted. Below A the log is older, above B it is newer, and
  // anything strictly between them, such as a + 1, has a status of its own.
  const Case cases[] = {{a, DBFILE_OK},
                        {b, DBFILE_OK},
                        {a - 1, DBFILE_LOG_OLDER},
                        {b + 1, DBFILE_LOG_NEWER},
                        {a + 1, DBFILE_LOG_BETWEEN},
                        {0, DBFILE_LOG_OLDER}};
  for (const Case& c : cases) {
    DbFileInfo info = base_info();
    // The same info plays two parts in turn. While building, the expected position is what gets
    // written into the log header; afterwards A and B are set to describe the database that the
    // header is checked against. Setting B before the build would write the wrong position.
    info.expected_log_position = c.p;
    std::vector<uint8_t> h = build(&info, 41, HDR_TAG_LOG);
    EXPECT_EQ(rd32(h, HDR_OFF_OLD_LOG_POSITION), static_cast<uint32_t>(c.p));
    info.log_position = a;
    info.expected_log_position = b;
    EXPECT_EQ(hdr_check(&info, h.data(), HDR_TAG_LOG, HDR_TAG_LOG, false), c.expected) << c.p;
    // An accepted header also updates the info: its log position becomes the one found in the
    // header, so accepting b moves it from A to B.
    if (c.expected == DBFILE_OK) {
      EXPECT_EQ(info.log_position, c.p);
    }
  }
  // A log header with the alternate magic passes only when the alternate form is allowed.
  DbFileInfo info = base_info();
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_LOG);
  wr32(h, 20, HDR_MAGIC_ALTERNATE);
  EXPECT_EQ(hdr_check(nullptr, h.data(), HDR_TAG_LOG, HDR_TAG_LOG, false), DBFILE_NOT_DATABASE);
  EXPECT_EQ(hdr_check(nullptr, h.data(), HDR_TAG_LOG, HDR_TAG_LOG, true), DBFILE_OK);
}

// Round trip through build, check and decode for the versions the format has, with the
// fields each version carries.
TEST(DbHeader, RoundTripAcrossVersions) {
  for (uint16_t version : {10, 20, 21, 25, 31, 32, 33, 37, 38, 40, 41}) {
    SCOPED_TRACE(version);
    // The page size varies with the version so that several shifts are covered: version 25 gives
    // 25 % 6 = 1 and 2048 bytes, version 41 gives 5 and 32768 bytes.
    DbFileInfo info = base_info(1u << (10 + version % 6));
    info.value_a = 0xA0A0A0A0;
    info.value_b = 0xB0B0B0B0;
    info.value_c = 0xC0C0;
    info.value_d = 0xD0D0D0D0;
    info.value_e = 0xE0E0E0E0;
    info.value_g = 0x0102030405060708ull;
    info.tail_words[4] = 0x44;
    info.tail_words[5] = 0x55;
    std::vector<uint8_t> h = build(&info, version, HDR_TAG_LOG);
    hdr_store_values(&info, h.data(), 0xCAFEF00D, 0xBEEF);
    // A newly built header holds 0 for this value, so a recognisable one is written by hand.
    // Versions from 38 on must return it, and earlier ones must return all ones whatever the bytes
    // say.
    wr64(h, HDR_OFF_VALUE_F, 0x1111222233334444ull);
    if (version <= 20) wr64(h, HDR_OFF_LOG_POSITION, 0xFFFFFFFFFFFFFFFFull);  // ignored there
    DbFileInfo check = base_info();
    check.log_position = info.log_position;
    // The check accepts a position equal to A or to B, and this pair suits both formats. For a
    // position of 0x500000010, A is the whole value, which newer versions store, and B is 0x10,
    // which is all that version 20 and below can hold.
    check.expected_log_position = static_cast<uint32_t>(info.log_position);
    ASSERT_EQ(hdr_check(&check, h.data(), HDR_TAG_LOG, HDR_TAG_LOG, false), DBFILE_OK);
    DbFileInfo out;
    dbinfo_init(&out);
    ASSERT_EQ(hdr_decode(&out, h.data(), nullptr), DBFILE_OK);
    EXPECT_EQ(out.stamp, STAMP);
    EXPECT_EQ(out.page_size, info.page_size);
    EXPECT_EQ(out.usable_page_size, info.page_size - 20);
    EXPECT_EQ(out.format_version, version);
    EXPECT_EQ(out.compressed, 0u);
    // Format 20 and below keep a 32-bit position at +38.
    EXPECT_EQ(out.log_position, version <= 20 ? static_cast<uint32_t>(info.log_position) : info.log_position);
    // Below version 32 these fields are not taken from the header, although the bytes are there.
    // Decoding supplies all ones for values A and E, but 0 for value C.
    bool v32 = version >= 32;
    EXPECT_EQ(out.value_a, v32 ? 0xA0A0A0A0u : 0xFFFFFFFFu);
    EXPECT_EQ(out.value_c, v32 ? 0xC0C0u : 0u);
    EXPECT_EQ(out.value_e, v32 ? 0xE0E0E0E0u : 0xFFFFFFFFu);
    EXPECT_EQ(out.value_f, version >= 38 ? 0x1111222233334444ull : ~0ull);
    EXPECT_EQ(out.value_g, version >= 41 ? 0x0102030405060708ull : ~0ull);
    // The flag was not set in the info the header came from; it appears in the decoded features
    // for version 25 and for no other version in the list.
    EXPECT_EQ(out.features & HDR_FEATURE_FORMAT25, version == 25 ? HDR_FEATURE_FORMAT25 : 0u);
    EXPECT_EQ(out.ext_options[3], 0x33333333u);
    EXPECT_EQ(out.tail_words[4], 0xFFFFFFFFu);  // tail words need option bit 16
    EXPECT_EQ(out.cipher, nullptr);
    EXPECT_EQ(rd32(h, HDR_OFF_VALUE_K), 0xCAFEF00Du);
  }
}

TEST(DbHeader, ExtendedOptionsAndTailWords) {
  DbFileInfo info = base_info();
  info.ext_options[0] = HDR_EXT0_TAIL_WORDS;
  info.tail_words[4] = 0x4444;
  info.tail_words[5] = 0x5555;
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_MAIN);
  // The tail words are stored by this call after the build. They are read back because the option
  // bit for them is set; the round-trip test stores similar words without that bit and gets all
  // ones.
  hdr_store_values(&info, h.data(), 0, 0);
  DbFileInfo out;
  dbinfo_init(&out);
  ASSERT_EQ(hdr_check_and_decode(&out, h.data(), nullptr), DBFILE_OK);
  EXPECT_EQ(out.tail_words[0], 0xFFFFFFFFu);  // value I as written
  EXPECT_EQ(out.tail_words[4], 0x4444u);
  EXPECT_EQ(out.tail_words[5], 0x5555u);
  // Without the extended-options feature the words are zero; other format: word 0 = 2.
  hdr_feature_clear(h.data(), HDR_FEATURE_EXTENDED_OPTIONS);
  uint32_t words[4];
  hdr_decode_ext_options(h.data(), words);
  EXPECT_EQ(words[0], 0u);
  wr16(h, 24, 50);
  // The feature bit is still clear here, so the 2 comes from the version word alone.
  hdr_decode_ext_options(h.data(), words);
  EXPECT_EQ(words[0], 2u);
}

TEST(DbHeader, CipherStatuses) {
  const char* key = "open sesame, please";
  DbFileInfo enc = base_info();
  // The low stamp bit marks the database as enciphered. Together with the cipher option and the
  // cipher kind it makes decoding look for a key; with the bit clear, as in the round-trip test,
  // decoding leaves the cipher null.
  enc.stamp = STAMP | DB_STAMP_ENCRYPTED;
  enc.ext_options[0] |= HDR_EXT0_CIPHERS;
  enc.cipher_kind = CIPHER_KIND_AES;
  enc.cipher = cipher_create_aes(key, static_cast<uint32_t>(std::strlen(key)));
  const std::vector<uint8_t> h = build(&enc, 41, HDR_TAG_MAIN);
  dbinfo_release(&enc);
  // The key check field holds a known 16-byte text enciphered with the key. If it were stored as
  // plain text, a wrong key could not be told from the right one.
  EXPECT_NE(std::memcmp(h.data() + HDR_OFF_KEY_CHECK, CIPHER_KEY_CHECK_TEXT, 16), 0);

  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t ext0_clear;
    const char* key;
    int32_t expected;
    uint32_t block_size;
  };
  // The wrong key differs from the right one only in the case of its last letter. An empty key
  // counts as no key. The last two rows fall back to the scrambler, which needs no key and reports
  // block size 0: one has kind 0, and the other keeps the AES kind but lacks the option bit, so
  // the kind field is not consulted.
  const Case cases[] = {
      {"right key", CIPHER_KIND_AES, 0, key, DBFILE_OK, 16},
      {"wrong key", CIPHER_KIND_AES, 0, "open sesame, pleasE", DBFILE_WRONG_KEY, 0},
      {"no key", CIPHER_KIND_AES, 0, nullptr, DBFILE_NO_KEY, 0},
      {"empty key", CIPHER_KIND_AES, 0, "", DBFILE_NO_KEY, 0},
      {"kind 3", 3, 0, key, DBFILE_UNKNOWN_CIPHER, 0},
      {"library not configured", CIPHER_KIND_LIBRARY, 0, key, DBFILE_CIPHER_NOT_READY, 0},
      {"kind 0: scrambler", CIPHER_KIND_SCRAMBLER, 0, nullptr, DBFILE_OK, 0},
      {"no option bit 6: scrambler", CIPHER_KIND_AES, HDR_EXT0_CIPHERS, nullptr, DBFILE_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> copy = h;
    // Only the kind and the option bit change; the key check bytes stay as AES wrote them. An
    // unknown or unconfigured kind therefore gets its own status even though the right key is
    // supplied.
    wr32(copy, HDR_OFF_CIPHER_KIND, c.kind);
    wr32(copy, HDR_OFF_EXT_OPTIONS, rd32(copy, HDR_OFF_EXT_OPTIONS) & ~c.ext0_clear);
    DbFileInfo out;
    dbinfo_init(&out);
    EXPECT_EQ(hdr_decode(&out, copy.data(), c.key), c.expected);
    // A cipher object exists exactly when decoding succeeded, so no failure leaves a half-prepared
    // one in the info.
    EXPECT_EQ(out.cipher != nullptr, c.expected == DBFILE_OK);
    if (c.expected == DBFILE_OK) {
      EXPECT_EQ(out.cipher_block_size, c.block_size);
      EXPECT_EQ(out.cipher->init(), 1);
    }
    dbinfo_release(&out);
  }
}

TEST(DbHeader, ReadFromFiles) {
  ScratchDir dir;
  DbFileInfo info = base_info();
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_MAIN);
  write_whole_file(dir.file("main.db"), std::string(h.begin(), h.end()));
  wr16(h, 24, 0x8000 | 41);
  write_whole_file(dir.file("packed.db"), std::string(h.begin(), h.end()));
  // These bytes still carry the compressed bit set above, yet the status expected later is
  // DBFILE_NOT_DATABASE: a file too short for a header is refused before compression is
  // considered.
  write_whole_file(dir.file("short.db"), std::string(h.begin(), h.begin() + 359));
  DbFileInfo other = base_info();
  // Adding 2 gives a different database stamp and leaves bit 0 clear, so the file is foreign but
  // not enciphered.
  other.stamp = STAMP + 2;
  std::vector<uint8_t> o = build(&other, 41, 0x10000000);
  write_whole_file(dir.file("other.db"), std::string(o.begin(), o.end()));

  // One OsFile serves all the files in turn and is initialised anew here, so the previous file
  // must be destroyed before each further call.
  auto open = [&](const char* name, OsFile* f) {
    file_init_named(f, dir.file(name).c_str());
    ASSERT_EQ(file_open(f, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, FILE_MODE_READ_WRITE, 0), 0);
  };
  uint8_t buffer[HDR_SIZE];
  OsFile f;
  open("main.db", &f);
  DbFileInfo out;
  dbinfo_init(&out);
  EXPECT_EQ(hdr_open_main(&f, &out, buffer, false, false, nullptr), DBFILE_OK);
  EXPECT_EQ(out.page_size, 4096u);
  // The magic's place now holds the file's date-time word.
  uint32_t dos = file_dos_datetime(&f);
  EXPECT_EQ(std::memcmp(buffer + HDR_OFF_MAGIC, &dos, 4), 0);
  file_destroy(&f);

  open("packed.db", &f);
  EXPECT_EQ(hdr_open_main(&f, &out, buffer, false, false, nullptr), DBFILE_COMPRESSED);
  // The fifth argument decides whether a compressed file is accepted. When it is, the decoded info
  // reports the compression, so the caller can still tell.
  EXPECT_EQ(hdr_open_main(&f, &out, buffer, false, true, nullptr), DBFILE_OK);
  EXPECT_EQ(out.compressed, 1u);
  file_destroy(&f);

  open("short.db", &f);
  EXPECT_EQ(hdr_open_main(&f, &out, buffer, false, false, nullptr), DBFILE_NOT_DATABASE);
  file_destroy(&f);

  // A further file of another database.
  open("other.db", &f);
  DbFileInfo mine = base_info();
  // The stamp is compared only when there is an info to compare it with. The same file passes in
  // the next call, which gives none.
  EXPECT_EQ(hdr_read_and_check(&mine, buffer, &f, 0x10000000, 0x10000000, false), DBFILE_OTHER_DATABASE);
  EXPECT_EQ(hdr_read_and_check(nullptr, buffer, &f, 0x10000000, 0x10000000, false), DBFILE_OK);
  file_destroy(&f);
}

TEST(DbHeader, Recognisers) {
  DbFileInfo info = base_info();
  info.features |= HDR_FEATURE_COMPONENTS;
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_MAIN);
  uint32_t shift = 0;
  uint32_t components = 0;
  EXPECT_TRUE(hdr_is_builtin_format(h.data(), 1024, &shift, &components));
  EXPECT_EQ(shift, 12u);
  EXPECT_EQ(components, 1u);
  EXPECT_FALSE(hdr_is_other_format(h.data(), 1024, &shift, &components));
  // Version word 50 belongs to the other format.
  std::vector<uint8_t> fifty = h;
  wr16(fifty, 24, 50);
  EXPECT_FALSE(hdr_is_builtin_format(fifty.data(), 1024, &shift, &components));
  // The other format: the same fields four bytes further on.
  std::vector<uint8_t> other(1024, 0);
  wr32(other, 24, HDR_MAGIC_ALTERNATE);
  wr16(other, 28, 50);
  wr16(other, 30, 13);
  wr32(other, 160, 0);
  EXPECT_TRUE(hdr_is_other_format(other.data(), 1024, &shift, &components));
  EXPECT_EQ(shift, 13u);
  EXPECT_EQ(components, 0u);
  EXPECT_FALSE(hdr_is_builtin_format(other.data(), 1024, &shift, &components));
  // Too short to hold the fields: not recognised, never read beyond the bytes given.
  EXPECT_FALSE(hdr_is_builtin_format(h.data(), 100, &shift, &components));
  // A length of 3 or 2 is treated as a caller's error and raises the fatal error, whereas 100
  // bytes merely yield false.
  EXPECT_THROW(hdr_is_builtin_format(h.data(), 3, &shift, &components), TestFatalError);
  EXPECT_THROW(hdr_is_other_format(h.data(), 2, &shift, &components), TestFatalError);
}

TEST(DbHeader, Names) {
  DbFileInfo info = base_info();
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_MAIN);
  // The inline field has to hold the terminator too: 39 letters and a zero make 40 bytes, and a
  // 40-letter name is refused.
  std::string fits(39, 'n');
  EXPECT_EQ(hdr_names_set_inline(h.data(), fits.c_str()), DBFILE_OK);
  const char* first = nullptr;
  const char* second = nullptr;
  ASSERT_EQ(hdr_names_get_inline(h.data(), &first, &second), DBFILE_OK);
  EXPECT_EQ(std::string(first), fits);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(hdr_names_set_inline(h.data(), std::string(40, 'n').c_str()), DBFILE_NAME_TOO_LONG);
  std::memset(h.data() + HDR_OFF_NAME, 'x', HDR_NAME_BYTES);  // no terminator
  EXPECT_EQ(hdr_names_get_inline(h.data(), &first, &second), DBFILE_BAD_NAMES_PAGE);

  // Names page: 1024-byte page, usable 1004.
  std::vector<uint8_t> page(1024, 0);
  // The names start after the 20-byte page header. The 18 bytes are 10 letters and a zero, then 6
  // letters and a zero.
  std::memcpy(page.data() + 20, "first-name\0second\0", 18);
  ASSERT_EQ(hdr_names_page_get(page.data(), 1004, &first, &second), DBFILE_OK);
  EXPECT_STREQ(first, "first-name");
  EXPECT_STREQ(second, "second");
  // A null second name means keep the present one. Shortening the first name moves the second
  // down: "f1" with its zero takes 3 bytes and "second" with its zero 7, so the names end at byte
  // 29 and the old remains from byte 30 on must be cleared.
  ASSERT_EQ(hdr_names_page_set(page.data(), 1004, "f1", nullptr), DBFILE_OK);
  // The second name follows directly, zeros after it.
  EXPECT_EQ(std::memcmp(page.data() + 20, "f1\0second\0", 10), 0);
  for (int i = 30; i < 1024; ++i) ASSERT_EQ(page[i], 0) << i;
  ASSERT_EQ(hdr_names_page_set(page.data(), 1004, "a-much-longer-first", "2nd"), DBFILE_OK);
  ASSERT_EQ(hdr_names_page_get(page.data(), 1004, &first, &second), DBFILE_OK);
  EXPECT_STREQ(first, "a-much-longer-first");
  EXPECT_STREQ(second, "2nd");
  // The last argument 1 selects the second name, and the first stays. That one takes 20 bytes with
  // its zero, so 990 letters need 20 + 991 = 1011 bytes, more than 1004, while 980 need 1001 and
  // fit.
  EXPECT_EQ(hdr_names_replace(page.data(), std::string(990, 'z').c_str(), 1004, 1), DBFILE_NAME_TOO_LONG);
  EXPECT_EQ(hdr_names_replace(page.data(), std::string(980, 'z').c_str(), 1004, 1), DBFILE_OK);
  // Malformed: no second terminator within the usable size.
  std::vector<uint8_t> bad(64, 'q');
  // The first name ends properly at byte 30, but bytes 31 to 63, up to the usable end at 20 + 44,
  // hold no zero. Replacing is refused too, even for the first name.
  bad[30] = 0;
  EXPECT_EQ(hdr_names_page_get(bad.data(), 44, &first, &second), DBFILE_BAD_NAMES_PAGE);
  EXPECT_EQ(hdr_names_replace(bad.data(), "x", 44, 0), DBFILE_BAD_NAMES_PAGE);
}

TEST(DbHeader, Accessors) {
  DbFileInfo info = base_info();
  std::vector<uint8_t> h = build(&info, 41, HDR_TAG_MAIN);
  wr16(h, 24, 0x8000 | 30);
  // Setting the version returns the previous word with its compressed bit and keeps that bit in
  // the header; reading the version strips it.
  EXPECT_EQ(hdr_set_version(h.data(), 41), 0x8000 | 30);
  EXPECT_EQ(hdr_get_version(h.data()), 41);
  EXPECT_EQ(h[25] & 0x80, 0x80);
  hdr_file_word_set_flag(h.data(), 15, HDR_FILE_WORD_CHANGED, true);
  EXPECT_TRUE(hdr_file_word_flag(h.data(), 15, HDR_FILE_WORD_CHANGED));
  // Word 15 is the last of sixteen four-byte words, hence offset 60. Index 16 is a fatal error.
  EXPECT_EQ(rd32(h, HDR_OFF_FILE_WORDS + 60), HDR_FILE_WORD_CHANGED);
  EXPECT_THROW(hdr_file_word(h.data(), 16), TestFatalError);
  // The position is stored twice: in full, and as its low 32 bits in the old field, where older
  // formats look for it.
  hdr_set_log_position(h.data(), 0x123456789ull);
  EXPECT_EQ(rd32(h, HDR_OFF_OLD_LOG_POSITION), 0x23456789u);
  EXPECT_EQ(hdr_get_log_position(h.data()), 0x123456789ull);
  hdr_feature_clear(h.data(), HDR_FEATURE_SECOND_PAGE_COUNT);
  // The build stored a count of 1, but without the feature bit it is not believed, so even 1 is
  // reported as different. Setting the count makes it valid again.
  EXPECT_EQ(hdr_second_page_count_differs(h.data(), 1), 1);
  hdr_set_second_page_count(h.data(), 77);
  EXPECT_EQ(hdr_second_page_count_differs(h.data(), 77), 0);
  EXPECT_EQ(hdr_second_page_count_differs(h.data(), 78), 1);
  std::vector<uint8_t> stamped = h;
  wr32(stamped, 20, 0);
  wr16(stamped, 24, 0x8000 | 35);
  hdr_stamp_current_format_page(stamped.data());
  EXPECT_EQ(rd32(stamped, 20), HDR_MAGIC);
  EXPECT_EQ(stamped[24] | stamped[25] << 8, 0x8000 | 41);
}

// Every storage result code that reaches a user reads as a sentence of its own, with the
// file's name, never as an operating-system error number.
TEST(StorageResultTexts, EveryStorageResultHasItsMessage) {
  char probe[64];
  // Checks first that the message catalog can be reached, so that its absence gives one clear
  // failure here and not one for every code.
  ASSERT_GT(msg_format(MSG_INTERNAL_ERROR, probe, sizeof probe, 1u), 0) << "catalog not found";
  // The list is kept by hand, so a new status code is covered only once it is added here.
  const int32_t codes[] = {DBFILE_NOT_DATABASE,  DBFILE_OPEN_FAILED,     DBFILE_BAD_VERSION,
                           DBFILE_STAMP_MISMATCH, DBFILE_UNKNOWN_KIND,   DBFILE_READ_ONLY_LOG,
                           DBFILE_OTHER_DATABASE, DBFILE_SECONDARY_NOT_OPENED, DBFILE_COMPRESSED,
                           DBFILE_LOG_OLDER,      DBFILE_LOG_NEWER,      DBFILE_LOG_BETWEEN,
                           DBFILE_COMPONENT_MISSING, DBFILE_COMPONENT_LOAD_FAILED,
                           DBFILE_SQL_COMPONENT_REFUSED, DBFILE_COMPONENT_VERSION_REFUSED,
                           DBFILE_SHARING_VIOLATION, DBFILE_WRONG_KEY, DBFILE_NO_KEY,
                           DBFILE_UNKNOWN_CIPHER, DBFILE_CIPHER_NOT_READY, DBFILE_BAD_NAMES_PAGE,
                           DBFILE_NAME_TOO_LONG,  DBFILE_ALREADY_OPEN};
  for (int32_t code : codes) {
    char text[256];
    std::string s = msg_result_code_text(code, text, sizeof text, "main.db", "");
    EXPECT_EQ(s.find("Operating-system error"), std::string::npos) << code << ": " << s;
    EXPECT_NE(s.find("main.db"), std::string::npos) << code << ": " << s;
    EXPECT_EQ(msg_result_code_severity(code), 16) << code;
  }
}
