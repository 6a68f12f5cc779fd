// Clearing a database's recorded names through the provider's file utility: inline in the
// header buffer, or on the names page the header links to (the link checked first: a page
// outside the file, of another kind or 0 is refused and nothing is written).
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <cstring>

#include "store_db_fixture.h"
#include "cache/dbfile_result.h"
#include "cache/file_utility_service.h"
#include "cache/storage_provider.h"

namespace file_utility_names_test {

namespace {

using namespace store_test;

class NamesClearTest : public StoreDbTest {};

TEST_F(NamesClearTest, NamesAreClearedInlineOrOnTheLinkedNamesPage) {
  dbu_install_file_utility_service();
  ProviderFileUtilityService* utility = prov_file_utility_service();
  ASSERT_NE(utility, nullptr);
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    const uint32_t usable = PAGE - PAGE_HEADER_SIZE;
    uint32_t names_page = 0;
    {
      PageWriteGuard f = dbf_new_page(DB, 0);
      names_page = f.page();
      page_set_type_word(f.data(), static_cast<uint16_t>(page_type_word(f.data()) | PAGE_TYPE_SPECIAL));
      // A new page's body holds whatever its buffer held last: the names start empty.
      std::memset(f.data() + PAGE_HEADER_SIZE, 0, usable);
      ASSERT_EQ(hdr_names_page_set(f.data(), usable, "first.log", "second.log"), DBFILE_OK);
    }
    const uint32_t other_page = fill_new_pages(1, 9)[0];
    struct Case {
      const char* name;
      uint32_t link;
      int32_t answer;
    };
    const Case refused[] = {
        {"no page", 0, DBFILE_BAD_NAMES_PAGE},
        {"past the file", file_->page_count() + 5, DBFILE_BAD_NAMES_PAGE},
        {"a page of another kind", other_page, DBFILE_BAD_NAMES_PAGE},
    };
    const std::vector<uint8_t> other_before = cached_page(other_page);
    for (const Case& c : refused) {
      TASK_TRACE(c.name);
      uint8_t header[HDR_SIZE] = {};
      hdr_feature_set(header, HDR_FEATURE_NAMES_PAGE);
      le32_put(header + HDR_OFF_NAME, c.link);
      EXPECT_EQ(utility->clear_names(header, set_.get()), c.answer);
    }
    EXPECT_EQ(cached_page(other_page), other_before);
    // The names page: both names cleared and the page written at once.
    uint8_t header[HDR_SIZE] = {};
    hdr_feature_set(header, HDR_FEATURE_NAMES_PAGE);
    le32_put(header + HDR_OFF_NAME, names_page);
    EXPECT_EQ(utility->clear_names(header, set_.get()), DBFILE_OK);
    std::vector<uint8_t> on_disk = cache_test::disk_page(file_, names_page & DBF_INDEX_MASK);
    const char* first = nullptr;
    const char* second = nullptr;
    ASSERT_EQ(hdr_names_page_get(on_disk.data(), usable, &first, &second), DBFILE_OK);
    EXPECT_STREQ(first, "");
    EXPECT_STREQ(second, "");
    // Inline: the caller's header buffer.
    uint8_t inline_header[HDR_SIZE] = {};
    ASSERT_EQ(hdr_names_set_inline(inline_header, "inline.log"), DBFILE_OK);
    EXPECT_EQ(utility->clear_names(inline_header, set_.get()), DBFILE_OK);
    for (uint32_t i = 0; i < HDR_NAME_BYTES; ++i) EXPECT_EQ(inline_header[HDR_OFF_NAME + i], 0) << i;
    clean_close();
  });
  stop_cache();
}

}  // namespace

}  // namespace file_utility_names_test
