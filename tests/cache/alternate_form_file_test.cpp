// New files of the alternate form: the header's fields for each description (a table of
// option flags, page sizes and ciphers), read back the way a database reads a file (header
// check with the alternate magic, decode with the key, every page through its transform),
// the names on page 3 and the journal's state page; refusals leave row 233.
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/alternate_form_file.h"
#include "cache/checkpoint_journal.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_cipher.h"
#include "cache/page_header.h"
#include "cache/utility_page_transfer.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace alternate_form_file_test {

namespace {

// Creates small files from descriptions, then reopens each one through the ordinary read routines,
// so writer and reader are checked against each other rather than against stored bytes. A table
// pairs each description with the feature and option words its header must carry. The fixture owns
// the open files and their scratch directory, while every create and read runs inside a task.
// Within a case the order matters: the header is decoded first, because the resulting file info
// drives the reading of the later pages.
struct FormCase {
  const char* name;
  AlternateFormDesc desc;
  uint32_t features;
  uint32_t option0;
};

// One description is altered from case to case, so a setting stays in force until it is
// overwritten: the names and value_m reach all four cases, and the AES case is enciphered only
// because the case before it turned that on.
std::vector<FormCase> form_cases() {
  std::vector<FormCase> cases;
  AlternateFormDesc d;
  d.first_name = "alpha.log";
  d.second_name = "beta.log";
  d.value_m = 0x1234;
  cases.push_back({"plain, 4 KB", d, 0x460, (0xF09D + 0x30000) | 0x1C0000 | 0x640 | 0x100});
  d.page_shift = 10;
  d.flags = ALT_FLAG_GIVES_FEATURE_2 | ALT_FLAG_GIVES_OPTION_800;
  d.option_17_refused = true;
  // The option word works out as 0x1DFEDD against 0x1FF7DD in the other cases: bit 17 (0x20000) is
  // gone because the option is refused, 0x800 is added, and 0x100 is not expected.
  cases.push_back({"1 KB, flags 0x41, option 17 refused", d, 0x462, (0xF89D + 0x10000) | 0x1C0000 | 0x640});
  d.page_shift = 11;
  d.flags = 0x2;
  d.option_17_refused = false;
  d.enciphered = true;
  cases.push_back({"2 KB, flag 0x2, scrambled", d, 0x461, (0xF09D + 0x30000) | 0x1C0000 | 0x640 | 0x100});
  d.page_shift = 13;
  d.flags = 0x4 | 0x1;
  d.cipher_kind = CIPHER_KIND_AES;
  d.key_text = "alternate key";
  cases.push_back({"8 KB, flags 0x5, AES", d, 0x463, (0xF09D + 0x30000) | 0x1C0000 | 0x640 | 0x100});
  return cases;
}

class AlternateForm : public ::testing::Test {
 protected:
  void TearDown() override { cache_test::reset_test_state(); }
  // The fixture keeps ownership; the returned pointer stays valid when files_ grows, since the
  // vector moves only the unique_ptrs.
  OsFile* make(const std::string& name) {
    files_.push_back(std::make_unique<OsFile>());
    OsFile* f = files_.back().get();
    file_init_named(f, dir_.file(name).c_str());
    EXPECT_EQ(file_open(f, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0),
              FILE_OPEN_OK);
    return f;
  }
  // Runs after TearDown but before the members are destroyed, so every file is closed while dir_
  // still exists.
  ~AlternateForm() override {
    for (auto& f : files_) {
      file_close(f.get());
      file_destroy(f.get());
    }
  }
  ScratchDir dir_;
  std::vector<std::unique_ptr<OsFile>> files_;
};

TEST_F(AlternateForm, NewFilesReadBackAsTheirDescriptionSays) {
  for (const FormCase& c : form_cases()) {
    TASK_TRACE(c.name);
    cache_test::in_task([&] {
      // The first eight characters name the file ("1 KB, fl.db"), so a new case needs a name that
      // differs within them.
      OsFile* f = make(std::string(c.name).substr(0, 8) + ".db");
      ASSERT_EQ(dbu_create_alternate(c.desc, f), 1) << c.name << ": " << err_current_number();
      const uint32_t P = 1u << c.desc.page_shift;
      ASSERT_EQ(file_size64(f), uint64_t{5} * P);
      uint8_t header[HDR_SIZE];
      ASSERT_EQ(file_read_at(f, header, HDR_SIZE, 0, 1), 1);
      // The same bytes must fail without the alternate flag and pass with it.
      EXPECT_EQ(hdr_check(nullptr, header, HDR_TAG_MAIN, HDR_TAG_MAIN, false), DBFILE_NOT_DATABASE);
      ASSERT_EQ(hdr_check(nullptr, header, HDR_TAG_MAIN, HDR_TAG_MAIN, true), DBFILE_OK);
      DbFileInfo info;
      dbinfo_init(&info);
      ASSERT_EQ(hdr_decode(&info, header, c.desc.key_text), DBFILE_OK);
      EXPECT_EQ(info.page_size, P);
      EXPECT_EQ(info.features, c.features);
      EXPECT_EQ(info.ext_options[0], c.option0);
      EXPECT_EQ(le32_get(header + HDR_OFF_PAGE_COUNT), 5u);
      EXPECT_EQ(hdr_file_word(header, 0), 5u);
      EXPECT_EQ(le32_get(header + HDR_OFF_VALUE_M), 0x1234u);
      EXPECT_EQ((info.stamp & DB_STAMP_ENCRYPTED) != 0, c.desc.enciphered);
      EXPECT_EQ(info.cipher != nullptr, c.desc.enciphered);
      // The scrambled case is enciphered without a key, so only the AES case can try a wrong one.
      if (c.desc.key_text != nullptr) {
        DbFileInfo wrong;
        dbinfo_init(&wrong);
        EXPECT_EQ(hdr_decode(&wrong, header, "another key"), DBFILE_WRONG_KEY);
        dbinfo_release(&wrong);
      }
      // Every page passes its check through the transform; none lies plain when enciphered.
      std::vector<uint8_t> page(P), raw(P);
      for (uint32_t i = 1; i < 5; ++i) {
        ASSERT_EQ(dbu_read_page(f, page.data(), i, &info, false), 1) << "page " << i;
        EXPECT_EQ(le32_get(page.data()), i);
        ASSERT_EQ(file_read_at(f, raw.data(), P, i, P), 1);
        // Checks both directions: the stored bytes must differ from the decoded ones when
        // enciphered and equal them when not.
        EXPECT_EQ(std::memcmp(raw.data() + PAGE_HEADER_SIZE, page.data() + PAGE_HEADER_SIZE, 64) != 0,
                  c.desc.enciphered)
            << "page " << i;
        if (i <= 2) {
          EXPECT_EQ(page_type(page.data()), PAGE_TYPE_ROW);
          EXPECT_EQ(le16_get(page.data() + PAGE_OFF_OWNER), i);
          EXPECT_EQ(le16_get(page.data() + PAGE_OFF_COUNT), 1);
          EXPECT_EQ(std::memcmp(page.data() + 22, ALT_FILL_TEXT, sizeof ALT_FILL_TEXT - 1), 0);
        } else if (i == 3) {
          const char* first = nullptr;
          const char* second = nullptr;
          ASSERT_EQ(hdr_names_page_get(page.data(), P - PAGE_HEADER_SIZE, &first, &second), DBFILE_OK);
          EXPECT_STREQ(first, "alpha.log");
          EXPECT_STREQ(second, "beta.log");
        } else {
          // Only page 4 gets here.
          EXPECT_EQ(le32_get(page.data() + 20), 0xC4ECB017u);
        }
      }
      dbinfo_release(&info);
    });
  }
}

TEST_F(AlternateForm, RefusedDescriptionsAreRow233) {
  struct Refusal {
    const char* name;
    AlternateFormDesc desc;
  };
  std::vector<Refusal> refusals;
  AlternateFormDesc d;
  d.page_shift = 9;
  refusals.push_back({"page size of 512 bytes", d});
  // Starting afresh leaves each description with its own single reason to be refused.
  d = AlternateFormDesc{};
  d.enciphered = true;
  d.key_text = "key";
  d.cipher_kind = 3;
  refusals.push_back({"cipher kind 3", d});
  d = AlternateFormDesc{};
  d.page_shift = 10;
  // 1100 characters cannot fit a page of 1 << 10 = 1024 bytes; being static, the string outlives
  // the pointer taken from it.
  static const std::string long_name(1100, 'n');
  d.first_name = long_name.c_str();
  refusals.push_back({"a name longer than the names page", d});
  for (const Refusal& r : refusals) {
    TASK_TRACE(r.name);
    cache_test::in_task([&] {
      // The size is read before make() adds a file, giving refused0, refused1 and refused2.
      OsFile* f = make(std::string("refused") + std::to_string(files_.size()) + ".db");
      EXPECT_EQ(dbu_create_alternate(r.desc, f), 0);
      EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_FILE_TRANSFER_FAILED));
    });
  }
}

}  // namespace

}  // namespace alternate_form_file_test
