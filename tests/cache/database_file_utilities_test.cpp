// Database file utilities: the page compressor byte for byte against the independent writer
// (page_image_oracle.py), compressed copies expanded back to the identical file (plain and
// enciphered, free pages included), deciphered copies identical to the plain file, and the
// refusals: wrong key, unenciphered source, damaged offset tables and overrunning images.
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cache/database_file.h"
#include "cache/database_file_utilities.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/file_utility_service.h"
#include "cache/os_file.h"
#include "cache/page_cipher.h"
#include "cache/page_header.h"
#include "cache/storage_provider.h"
#include "cache/stored_page_image.h"
#include "cache/utility_page_transfer.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "runtime/date_time.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"

namespace database_file_utilities_test {

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint32_t PAGES = 40;
constexpr uint32_t STAMP = 0x4D2C0;  // bit 0 clear
const char* const KEY = "utility test key";

std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string oracle_path() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/page_image_oracle.py";
}

TEST(PageCompressor, StreamsAreByteForByteThoseOfTheIndependentWriter) {
  for (uint32_t size : {4096u, 1024u}) {
    std::string cmd = "python3 '" + oracle_path() + "' 7717 120 " + std::to_string(size) + " " +
                      std::to_string(PAGE_IMAGE_LITERAL_SEED);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string all;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) all.append(chunk, n);
    ASSERT_EQ(::pclose(pipe), 0);
    int pages = 0;
    for (size_t at = 0; at < all.size();) {
      size_t eol = all.find('\n', at);
      if (eol == std::string::npos) eol = all.size();
      std::string line = all.substr(at, eol - at);
      at = eol + 1;
      if (line.empty()) continue;
      size_t space = line.find(' ');
      std::vector<uint8_t> page = hex_bytes(line.substr(0, space));
      std::vector<uint8_t> expected = hex_bytes(line.substr(space + 1));
      // No SCOPED_TRACE here or below: a task may resume on another thread, and the trace
      // stack is the thread's.
      uint32_t length = page_compact(size, page.data());
      std::vector<uint8_t> out(2 * size);
      uint32_t got = page_compress_image(page.data(), length, out.data(), static_cast<uint32_t>(out.size()));
      ASSERT_EQ(got, expected.size()) << "page " << pages;
      EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), got)) << "page " << pages;
      // A capacity one byte short is refused rather than overrun.
      EXPECT_EQ(page_compress_image(page.data(), length, out.data(), got - 1), 0u) << "page " << pages;
      ++pages;
    }
    EXPECT_EQ(pages, 120);
  }
}

TEST(PageRangeList, AddKeepsOrderAcrossBlocksAndDuplicates) {
  PageRangeBlock* list = nullptr;
  std::mt19937 rng(5);
  std::vector<uint32_t> added;
  for (int i = 0; i < 500; ++i) {
    uint32_t p = rng() % 3000 | (i % 3 == 0 ? 0x80000000u : 0);
    list = prl_add(list, p, 16);
    added.push_back(p & 0x0FFFFFFFu);
  }
  list = prl_add(list, 7, 16);
  list = prl_add(list, 7, 16);  // once more
  size_t total = 0;
  for (PageRangeBlock* b = list; b != nullptr; b = b->next) {
    EXPECT_LE(b->count, 16u);
    EXPECT_TRUE(std::is_sorted(b->pages, b->pages + b->count));
    total += b->count;
  }
  EXPECT_EQ(total, added.size() + 2);
  for (uint32_t p : added) EXPECT_TRUE(prl_contains(list, p));
  for (uint32_t p = 3000; p < 3100; ++p) EXPECT_FALSE(prl_contains(list, p));
  prl_free(list);
}

// ---- files ----

// A database file of PAGES pages as a writer would leave it: row pages with repeated text
// (compressible), row pages of noise (stored whole), one free-list page naming free pages
// that hold what the expansion makes of a free page, and the free chain's head in the header.
class UtilityFiles : public ::testing::Test {
 protected:
  void SetUp() override { cache_test::init_test_info(&plain_, PAGE, STAMP); }
  void TearDown() override {
    for (OsFile* f : open_) file_close(f);
    for (OsFile* f : open_) {
      file_destroy(f);
      delete f;
    }
    dbinfo_release(&enciphered_);
    cache_test::reset_test_state();
  }
  OsFile* open(const std::string& name, bool create) {
    auto* f = new OsFile();
    file_init_named(f, dir_.file(name).c_str());
    uint32_t flags = FILE_OPEN_READ_WRITE | (create ? FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE : 0);
    EXPECT_EQ(file_open(f, flags, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
    open_.push_back(f);
    return f;
  }
  static void free_image(uint8_t* page, uint32_t i) {
    page_init_new(page, i, false, PAGE - PAGE_HEADER_SIZE);
    page_set_type_word(page, static_cast<uint16_t>((page_type_word(page) & ~PAGE_FLAG_ALT) | PAGE_TYPE_ROW));
    page_set_count(page, 0);
    std::memset(page + PAGE_HEADER_SIZE, 0, PAGE - PAGE_HEADER_SIZE);
  }
  // Writes the database through dbu_write_page with `info` (its cipher, if any).
  void write_database(OsFile* f, DbFileInfo* info, bool enciphered) {
    std::vector<uint8_t> page(PAGE);
    hdr_build(page.data(), info, 41, HDR_TAG_MAIN);
    le32_put(page.data() + HDR_OFF_PAGE_COUNT, PAGES);
    hdr_set_file_word(page.data(), 0, FREE_LIST);  // the chain's head
    // A compressed copy drops the second page count (the expanded file has none).
    hdr_feature_clear(page.data(), HDR_FEATURE_SECOND_PAGE_COUNT);
    if (enciphered) {
      uint32_t words[4] = {HDR_EXT0_CIPHERS, 0, 0, 0};
      hdr_feature_set(page.data(), HDR_FEATURE_EXTENDED_OPTIONS);
      hdr_set_ext_options(page.data(), words);
      le32_put(page.data() + HDR_OFF_STAMP, STAMP | DB_STAMP_ENCRYPTED);
      le32_put(page.data() + HDR_OFF_CIPHER_KIND, CIPHER_KIND_AES);
      uint8_t check[16];
      std::memcpy(check, CIPHER_KEY_CHECK_TEXT, 16);
      info->cipher->encrypt(check, 16, STAMP | DB_STAMP_ENCRYPTED);
      std::memcpy(page.data() + HDR_OFF_KEY_CHECK, check, 16);
    } else {
      // The plain form of the same header: what a deciphered copy writes.
      uint32_t words[4] = {HDR_EXT0_CIPHERS, 0, 0, 0};
      hdr_feature_set(page.data(), HDR_FEATURE_EXTENDED_OPTIONS);
      hdr_set_ext_options(page.data(), words);
    }
    ASSERT_EQ(dbu_write_page(f, page.data(), 0, info, false), 1);
    std::mt19937 rng(99);
    for (uint32_t i = 1; i < PAGES; ++i) {
      std::memset(page.data(), 0, PAGE);
      if (is_free(i)) {
        free_image(page.data(), i);
      } else if (i % 5 == 0) {
        // A special page of noise: not compacted, and its stream is not smaller.
        page_init_new(page.data(), i, false, PAGE - PAGE_HEADER_SIZE);
        page_set_type_word(page.data(), PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
        for (uint32_t k = 6; k < PAGE; ++k) page[k] = static_cast<uint8_t>(rng());
      } else if (i == FREE_LIST) {
        page_init_new(page.data(), i, false, PAGE - PAGE_HEADER_SIZE);
        page_set_type_word(page.data(), PAGE_FLAG_NEW | PAGE_TYPE_FREE_LIST);
        uint32_t count = 0;
        for (uint32_t p = PAGES - 1; p > 0; --p) {
          if (is_free(p)) le32_put(page.data() + PAGE_HEADER_SIZE + 4 * count++, p);
        }
        page_set_count(page.data(), static_cast<uint16_t>(count));
        page_set_area(page.data(), PAGE - PAGE_HEADER_SIZE);
        le32_put(page.data() + 14, 0);  // the last list page
      } else {
        page_init_new(page.data(), i, false, PAGE - PAGE_HEADER_SIZE);
        page_set_type_word(page.data(), PAGE_FLAG_NEW | PAGE_TYPE_ROW);
        // Three row pieces at the end of the page; the gap in between stays zero.
        const uint32_t rows = 3, piece = 400;
        page_set_count(page.data(), rows);
        const uint32_t area = PAGE - PAGE_HEADER_SIZE - rows * piece;
        page_set_area(page.data(), static_cast<uint16_t>(area));
        for (uint32_t r = 0; r < rows; ++r) {
          le16_put(page.data() + PAGE_HEADER_SIZE + 2 * r, static_cast<uint16_t>(area + r * piece));
          uint8_t* at = page.data() + PAGE_HEADER_SIZE + area + r * piece;
          for (uint32_t k = 0; k < piece; ++k) {
            at[k] = static_cast<uint8_t>("row text of a page "[k % 19] + i);
          }
        }
      }
      ASSERT_EQ(dbu_write_page(f, page.data(), i, info, true), 1) << i;
    }
    ASSERT_EQ(file_flush(f), 1);
  }
  static bool is_free(uint32_t i) { return i % 9 == 4; }
  std::string bytes(const std::string& name) { return read_whole_file(dir_.file(name)); }
  void make_enciphered_info() {
    cache_test::init_test_info(&enciphered_, PAGE, STAMP | DB_STAMP_ENCRYPTED);
    enciphered_.cipher = cipher_create_aes(KEY, static_cast<uint32_t>(std::strlen(KEY)));
    ASSERT_EQ(enciphered_.cipher->init(), 1);
    enciphered_.cipher_kind = CIPHER_KIND_AES;
    enciphered_.cipher_block_size = 16;
    enciphered_.ext_options[0] = HDR_EXT0_CIPHERS;
  }

  static constexpr uint32_t FREE_LIST = 3;
  ScratchDir dir_;
  DbFileInfo plain_;
  DbFileInfo enciphered_{};
  std::vector<OsFile*> open_;
};

TEST_F(UtilityFiles, CompressThenExpandGivesTheIdenticalFile) {
  cache_test::in_task([&] {
    OsFile* source = open("plain.db", true);
    write_database(source, &plain_, false);
    OsFile* packed = open("plain.cdb", true);
    ASSERT_EQ(dbu_compress(source, "plain.db", nullptr, packed), 1) << err_current_number();
    // The compressed file's layout: flag, table, images, padding.
    std::string c = bytes("plain.cdb");
    EXPECT_EQ(c.size() % 512, 0u);
    EXPECT_LT(c.size(), PAGE * PAGES / 3);
    const auto* cb = reinterpret_cast<const uint8_t*>(c.data());
    EXPECT_NE(le16_get(cb + HDR_OFF_VERSION) & HDR_VERSION_COMPRESSED, 0);
    uint32_t* table = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(dbu_read_offset_table(packed, PAGE, c.size(), &table, &n));
    EXPECT_EQ(n, PAGES);
    std::vector<uint8_t> page(PAGE);
    for (uint32_t i = 1; i < PAGES; ++i) {
      const uint32_t length = table[i] - table[i - 1];
      if (is_free(i)) {
        EXPECT_EQ(length, 0u) << "page " << i;
      } else if (i % 5 == 0) {
        EXPECT_EQ(length, PAGE) << "page " << i;  // noise: the whole page
      } else {
        EXPECT_LT(length, PAGE / 4) << "page " << i;
      }
      // Each image loads as the reader of compressed files loads it.
      std::memcpy(page.data(), cb + table[i - 1], length);
      page_load_stored_image(PAGE, page.data(), 0, length, i, true);
      std::vector<uint8_t> original(PAGE);
      ASSERT_EQ(dbu_read_page(source, original.data(), i, &plain_, true), 1);
      EXPECT_EQ(page, original);
    }
    mem_free(table);
    OsFile* expanded = open("plain.expanded.db", true);
    ASSERT_EQ(dbu_expand(packed, "plain.cdb", nullptr, expanded), 1) << err_current_number();
    // A compressed source only.
    OsFile* again = open("again.db", true);
    EXPECT_EQ(dbu_expand(source, "plain.db", nullptr, again), 0);
    EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_FILE_NOT_ACCEPTED));
    EXPECT_EQ(dbu_compress(packed, "plain.cdb", nullptr, again), 0);
    EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_FILE_NOT_ACCEPTED));
  });
  EXPECT_TRUE(bytes("plain.expanded.db") == bytes("plain.db")) << "plain.expanded.db";
}

TEST_F(UtilityFiles, EncipheredCopiesDecipherAndRoundTripWithTheKey) {
  make_enciphered_info();
  cache_test::in_task([&] {
    OsFile* plain = open("plain.db", true);
    write_database(plain, &plain_, false);
    OsFile* secret = open("secret.db", true);
    write_database(secret, &enciphered_, true);
    // Deciphered: the plain file, byte for byte, and every page passes its check.
    OsFile* deciphered = open("deciphered.db", true);
    ASSERT_EQ(dbu_decipher_copy(secret, "secret.db", KEY, deciphered), 1) << err_current_number();
    DbFileInfo info;
    dbinfo_init(&info);
    uint8_t header[HDR_SIZE];
    ASSERT_EQ(file_read_at(deciphered, header, HDR_SIZE, 0, 1), 1);
    ASSERT_EQ(hdr_check_and_decode(&info, header, nullptr), 0);
    std::vector<uint8_t> page(PAGE);
    for (uint32_t i = 1; i < PAGES; ++i) EXPECT_EQ(dbu_read_page(deciphered, page.data(), i, &info, true), 1) << i;
    dbinfo_release(&info);
    // Refusals: wrong key, no key, a source that is not enciphered.
    OsFile* other = open("other.db", true);
    EXPECT_EQ(dbu_decipher_copy(secret, "secret.db", "not the key", other), 0);
    EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_KEY_WRONG_OR_MISSING));
    EXPECT_EQ(dbu_compress(secret, "secret.db", nullptr, other), 0);
    EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_KEY_WRONG_OR_MISSING));
    EXPECT_EQ(dbu_decipher_copy(plain, "plain.db", KEY, other), 0);
    EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_MESSAGE_TEXT));
    // Compressed with the key and expanded with it: the enciphered file again.
    OsFile* packed = open("secret.cdb", true);
    ASSERT_EQ(dbu_compress(secret, "secret.db", KEY, packed), 1) << err_current_number();
    OsFile* expanded = open("secret.expanded.db", true);
    ASSERT_EQ(dbu_expand(packed, "secret.cdb", KEY, expanded), 1) << err_current_number();
  });
  EXPECT_TRUE(bytes("deciphered.db") == bytes("plain.db")) << "deciphered.db";
  EXPECT_TRUE(bytes("secret.expanded.db") == bytes("secret.db")) << "secret.expanded.db";
  EXPECT_FALSE(bytes("secret.db") == bytes("plain.db"));
}

TEST_F(UtilityFiles, DamagedOffsetTablesAndImagesAreRefused) {
  struct Damage {
    const char* name;
    uint32_t word;   // table word to change
    int64_t delta;   // added to it
    uint32_t error;  // the row of the refusal
  } cases[] = {
      {"first word not after a whole table", 0, 2, ERR_FILE_NOT_ACCEPTED},
      {"table longer than the file", 0, 1 << 24, ERR_FILE_NOT_ACCEPTED},
      {"image ends before it starts", 5, -(static_cast<int64_t>(PAGE) * 2), ERR_FILE_NOT_ACCEPTED},
      {"image longer than a page", 3, PAGE + 1, ERR_FILE_NOT_ACCEPTED},
      {"last word past the file", PAGES - 1, 1 << 20, ERR_FILE_NOT_ACCEPTED},
      {"image cut short", 1, -3, ERR_FILE_TRANSFER_FAILED},
  };
  cache_test::in_task([&] {
    OsFile* source = open("plain.db", true);
    write_database(source, &plain_, false);
    OsFile* packed = open("plain.cdb", true);
    ASSERT_EQ(dbu_compress(source, "plain.db", nullptr, packed), 1);
  });
  const std::string good = bytes("plain.cdb");
  for (const Damage& d : cases) {
    TASK_TRACE(d.name);
    std::string bad = good;
    auto* word = reinterpret_cast<uint8_t*>(&bad[PAGE + 4 * d.word]);
    le32_put(word, static_cast<uint32_t>(le32_get(word) + d.delta));
    write_whole_file(dir_.file("bad.cdb"), bad);
    cache_test::in_task([&] {
      OsFile* f = open("bad.cdb", false);
      OsFile* out = open("bad.expanded.db", true);
      EXPECT_EQ(dbu_expand(f, "bad.cdb", nullptr, out), 0);
      EXPECT_EQ(err_current_number(), d.error);
      file_close(f);
      file_close(out);
    });
  }
}

// The provider's operations over named files: copies go to new files only (an existing
// target is refused and kept, a failed copy leaves nothing behind), and compress, expand
// and decipher by name give the same bytes as the copies over open files.
TEST_F(UtilityFiles, TheProviderCopiesNamedFilesIntoNewFilesOnly) {
  make_enciphered_info();
  dbu_install_file_utility_service();
  ProviderFileUtilityService* utility = prov_file_utility_service();
  ASSERT_NE(utility, nullptr);
  auto present = [&](const char* name) {
    std::FILE* f = std::fopen(dir_.file(name).c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
  };
  auto path = [&](const char* name) { return dir_.file(name); };
  cache_test::in_task([&] {
    OsFile* plain = open("plain.db", true);
    write_database(plain, &plain_, false);
    file_close(plain);
    OsFile* secret = open("secret.db", true);
    write_database(secret, &enciphered_, true);
    file_close(secret);
    EXPECT_EQ(utility->compress(path("plain.db").c_str(), nullptr, path("plain.cdb").c_str(), 0), 1);
    EXPECT_EQ(utility->expand(path("plain.cdb").c_str(), nullptr, path("plain.expanded.db").c_str(), 0), 1);
    EXPECT_EQ(utility->decipher_copy(path("secret.db").c_str(), KEY, path("deciphered.db").c_str()), 1);
    // Refusals, each leaving the target as it was (or absent).
    struct Refusal {
      const char* name;
      const char* source;
      const char* key;
      const char* target;
      uint32_t error;
      bool target_existed;
    };
    const Refusal refusals[] = {
        {"target exists", "plain.db", nullptr, "plain.cdb", ERR_FILE_TRANSFER_FAILED, true},
        {"no source", "absent.db", nullptr, "new.cdb", ERR_FILE_TRANSFER_FAILED, false},
        {"wrong key", "secret.db", "not the key", "wrong.db", ERR_KEY_WRONG_OR_MISSING, false},
        {"compressed source compressed again", "plain.cdb", nullptr, "twice.cdb", ERR_FILE_NOT_ACCEPTED, false},
    };
    const std::string kept = bytes("plain.cdb");
    for (const Refusal& r : refusals) {
      TASK_TRACE(r.name);
      const int32_t rc = std::strcmp(r.name, "wrong key") == 0
                             ? utility->decipher_copy(path(r.source).c_str(), r.key, path(r.target).c_str())
                             : utility->compress(path(r.source).c_str(), r.key, path(r.target).c_str(), 0);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(err_current_number(), r.error);
      EXPECT_EQ(present(r.target), r.target_existed);
    }
    EXPECT_TRUE(bytes("plain.cdb") == kept);
  });
  EXPECT_TRUE(bytes("plain.expanded.db") == bytes("plain.db"));
  EXPECT_TRUE(bytes("deciphered.db") == bytes("plain.db"));
}

// Which file words of a header say "changed since the checkpoint", and the checkpoint's
// date beside them.
TEST(FileUtilityHeaders, ChangedFilesAreTheWordsWithTheirHighBit) {
  dbu_install_file_utility_service();
  ProviderFileUtilityService* utility = prov_file_utility_service();
  ASSERT_NE(utility, nullptr);
  struct Case {
    const char* name;
    uint32_t changed_word;  // 16: none
    int except_log;
    int answer;
  };
  const Case cases[] = {
      {"none", 16, 0, 0},         {"main file", 0, 0, 1},       {"a further file", 7, 1, 1},
      {"log file", 13, 0, 1},     {"log file ignored", 13, 1, 0}, {"overlay file", 14, 1, 1},
      {"word 15 is no file's", 15, 0, 0},
  };
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    uint8_t header[HDR_SIZE] = {};
    for (uint32_t n = 0; n < 16; ++n) hdr_set_file_word(header, n, 40 + n);
    if (c.changed_word < 16) hdr_set_file_word(header, c.changed_word, hdr_file_word(header, c.changed_word) | HDR_FILE_WORD_CHANGED);
    le32_put(header + HDR_OFF_CHECKPOINT_STAMP, 29000000);
    uint32_t date = 0;
    EXPECT_EQ(utility->files_changed(header, &date, c.except_log), c.answer);
    EXPECT_EQ(date, date_from_epoch_minutes(29000000));
  }
}

}  // namespace

}  // namespace database_file_utilities_test
