// Page directories whose bytes are damaged, a directory of three levels across a crash in a
// database that keeps its free pages in bitmaps, and the position a backward handle move
// leaves until the handle is pinned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "store_db_fixture.h"
#include "cache/page_directory.h"

namespace provider_pages_test {

using namespace store_test;

constexpr uint32_t E = (PAGE - DIR_OFF_ENTRIES) / 4;

class DirectoryStoreTest : public StoreDbTest {
 protected:
  // A target page for each key (plain new pages of the main file).
  uint32_t target() {
    PageWriteGuard g = dbf_new_page(DB, 0);
    return g.page();
  }
  void poke(uint32_t page, uint32_t offset, uint32_t value) {
    PageWriteGuard g = cache_->fix_update(DB, page);
    le32_put(g.data() + offset, value);
  }
};

// Damaged fields of a directory page (span, keys per entry, low key, a link that leads back
// up) are internal check 200403, raised before any entry outside the page is read or written.
TEST_F(DirectoryStoreTest, DamagedDirectoryPagesAreInternalChecksNotReadsOutsideThePage) {
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL, true), 0);
    struct Case {
      const char* what;
      bool two_levels;   // keys 1 and E + 1 stored: the root's entries 0 and 1 are children
      bool poke_child;   // the damage is on the root's first child, else on the root
      uint32_t offset;
      uint32_t value;    // 0: the root's own page number
      uint32_t key;
      bool lookup_fails;
      bool free_fails;
    };
    const Case cases[] = {
        {"leaf root spanning every key", false, false, DIR_OFF_SPAN, 0xFFFFFFFFu, 5000, true, false},
        {"root keys per entry too small for its span", true, false, DIR_OFF_KEYS_PER_ENTRY, 2, 5000, true, false},
        {"child keys per entry not the parent's / E", true, true, DIR_OFF_KEYS_PER_ENTRY, E, 1, true, true},
        {"child low key not where its parent entry says", true, true, DIR_OFF_LOW_KEY, 7, 1, false, false},
        {"root entry leading back to the root", true, false, DIR_OFF_ENTRIES + 4, 0, E + 1, true, true},
    };
    for (const Case& c : cases) {
      // No SCOPED_TRACE in a task: gtest's trace stack is per thread and a task may resume
      // on another worker after the fatal unwind.
      uint32_t root = dbf_dir_create(DB, 0);
      const uint32_t t0 = target(), t1 = target();
      dbf_dir_set(DB, root, 1, t0);
      if (c.two_levels) dbf_dir_set(DB, root, E + 1, t1);
      uint32_t page = c.poke_child ? le32_get(cached_page(root).data() + DIR_OFF_ENTRIES) : root;
      ASSERT_NE(page, 0u) << c.what;
      poke(page, c.offset, c.value == 0 ? root : c.value);
      if (c.lookup_fails) {
        EXPECT_EQ(fatal_code_of([&] { (void)dbf_dir_lookup(DB, root, c.key); }), CHECK_DIR_BAD_GEOMETRY) << c.what;
        g_server_state.store(ERR_SUCCESS);
      } else {
        EXPECT_EQ(dbf_dir_lookup(DB, root, c.key), 0u) << c.what;
      }
      EXPECT_EQ(fatal_code_of([&] { dbf_dir_set(DB, root, c.key, t1); }), CHECK_DIR_BAD_GEOMETRY) << c.what;
      g_server_state.store(ERR_SUCCESS);
      if (c.free_fails) {
        EXPECT_EQ(fatal_code_of([&] { dbf_dir_free(DB, root, false); }), CHECK_DIR_BAD_GEOMETRY) << c.what;
        g_server_state.store(ERR_SUCCESS);
      }
    }
    clean_close();
  });
  stop_cache();
}

// A directory grown to three levels in a database with page bitmaps and the journal: the
// checkpoint's directory comes back after a crash that dropped every unsynced write, and
// freeing it returns every page to the free set.
TEST_F(DirectoryStoreTest, AThreeLevelDirectorySurvivesACrashAndFreesBackIntoTheBitmap) {
  const uint32_t ext0 = HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL;
  // Seed 0 loses every unsynced write; the others keep, lose or tear each one on its own.
  for (uint64_t seed : cache_test::crash_seeds()) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    cache_test::set_crash_seed(seed);
    std::remove(path_.c_str());
    std::map<uint32_t, uint32_t> stored;
    uint32_t root = 0;
    start_cache(128);
    in_task([&] {
      ASSERT_EQ(open_db(ext0, true), 0);
      root = dbf_dir_create(DB, 0);
      for (uint32_t key : {0u, 1u, E, E + 5, E * E, E * E + 3 * E + 2}) {
        stored[key] = target();
        dbf_dir_set(DB, root, key, stored[key]);
      }
      // Three levels: the root's keys per entry is E * E.
      EXPECT_EQ(le32_get(cached_page(root).data() + DIR_OFF_KEYS_PER_ENTRY), E * E);
      EXPECT_GE(set_->directory_pages.load(), 5);
      checkpoint();
      test_file_track_unsynced(true);
      // After the checkpoint: more keys and a changed entry, written but never synced.
      for (uint32_t key : {2u * E * E, 3u, E * E + 1}) dbf_dir_set(DB, root, key, target());
      dbf_dir_set(DB, root, E, target());
      flush_all();
    });
    in_task([&] { crash(); });
    start_cache(128);
    in_task([&] {
      ASSERT_EQ(open_db(ext0, false), 0);
      for (const auto& [key, page] : stored) EXPECT_EQ(dbf_dir_lookup(DB, root, key), page) << key;
      for (uint32_t key : {2u * E * E, 3u, E * E + 1}) EXPECT_EQ(dbf_dir_lookup(DB, root, key), 0u) << key;
      std::vector<uint32_t> targets;
      dbf_dir_for_each(DB, root, [](void* c, uint32_t, uint32_t p) {
        static_cast<std::vector<uint32_t>*>(c)->push_back(p);
      }, &targets);
      EXPECT_EQ(targets.size(), stored.size());
      // Freed with its targets: every one of them is free again once checkpointed.
      dbf_dir_free(DB, root, true);
      checkpoint();
      std::vector<uint32_t> free_now = members(file_->free_map);
      for (const auto& [key, page] : stored)
        EXPECT_TRUE(std::binary_search(free_now.begin(), free_now.end(), page)) << page;
      EXPECT_TRUE(std::binary_search(free_now.begin(), free_now.end(), root));
      clean_close();
    });
    in_task([&] {
      ASSERT_EQ(open_db(ext0, false), 0);
      std::vector<uint32_t> free_again = members(file_->free_map);
      EXPECT_TRUE(std::binary_search(free_again.begin(), free_again.end(), root));
      clean_close();
    });
    stop_cache();
  }
}

// handle_prev leaves the handle unset on the previous page of the set; the read pin places
// it on that page's last entry (0 on an empty page).
TEST_F(DirectoryStoreTest, ABackwardHandleMoveLandsOnThePreviousPagesLastEntryWhenPinned) {
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(3, 5);
    {
      PageWriteGuard g = cache_->fix_update(DB, pages[0]);
      page_set_count(g.data(), 9);  // nine entries
    }
    {
      PageWriteGuard g = cache_->fix_update(DB, pages[1]);
      page_set_count(g.data(), 0);  // empty
    }
    PageBitmap* set = pbm_create(PAGE, 0, DB);
    ASSERT_NE(set, nullptr);
    for (uint32_t p : pages) set->set(p);
    struct Case {
      uint32_t from;
      uint32_t to;
      uint16_t position;
    };
    for (const Case& c : {Case{pages[1], pages[0], 8}, Case{pages[2], pages[1], 0}}) {
      PageHandle h{};
      cache_handle_fix_page(&h, DB, c.from, PIN_READ);
      h.flags = static_cast<uint16_t>(h.flags | 0x400);
      ASSERT_EQ(set->handle_prev(&h), 1);
      EXPECT_EQ(cache_handle_page(&h), c.to);
      EXPECT_EQ(h.position, PBM_POSITION_LAST);
      EXPECT_NE(h.flags & 0x400, 0);
      ASSERT_EQ(pbm_handle_pin_read(&h), &h);
      EXPECT_EQ(h.position, c.position);
      cache_handle_release(&h);
    }
    // No previous page: nothing moves.
    PageHandle first{};
    cache_handle_fix_page(&first, DB, pages[0], PIN_READ);
    EXPECT_EQ(set->handle_prev(&first), 0);
    cache_handle_release(&first);
    PageHandle none{};
    EXPECT_EQ(pbm_handle_pin_read(&none), nullptr);
    set->destroy(true);
    clean_close();
  });
  stop_cache();
}

// A bitmap chain whose bytes are damaged is a broken chain (the load answers the page where
// it broke, nothing stops), never a chunk table grown past what a file can hold or a read
// beyond the file; the copy reader stops at such a page too.
TEST_F(DirectoryStoreTest, ADamagedBitmapChainIsABrokenChainNotAGrownTable) {
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL, true), 0);
    const uint32_t chunk_bits = (PAGE - 32) * 8;
    PageBitmap* saved = pbm_create(PAGE, 0, DB);
    ASSERT_NE(saved, nullptr);
    for (uint32_t p : {5u, 9u, chunk_bits + 3, 2 * chunk_bits + 1}) saved->set(p);
    saved->save();
    const uint32_t head = saved->first_saved_page();
    ASSERT_NE(head, 0u);
    PageBitmap* loaded = pbm_create(PAGE, 0, DB);
    EXPECT_EQ(loaded->load_chain(head), 0u);
    EXPECT_EQ(members(loaded), members(saved));
    loaded->destroy(true);
    struct Case {
      const char* what;
      uint32_t offset;
      uint32_t value;
      bool word16;
    };
    const Case cases[] = {
        {"chunk number no file can have", 6, 0xFFFF, true},
        {"next link into another file", 14, FIRST_TEMPORARY_PAGE + 1, false},
        {"next link beyond the file", 14, 0x0FFFFFF0u, false},
        {"a next link of 0 ends the chain", 14, 0, false},
        {"page type of a row page", 4, PAGE_FLAG_NEW | PAGE_TYPE_ROW, true},
    };
    for (const Case& c : cases) {
      std::vector<uint8_t> before = cached_page(head);
      {
        PageWriteGuard g = cache_->fix_update(DB, head);
        if (c.word16) {
          le16_put(g.data() + c.offset, static_cast<uint16_t>(c.value));
        } else {
          le32_put(g.data() + c.offset, c.value);
        }
      }
      PageBitmap* b = pbm_create(PAGE, 0, DB);
      if (c.offset == 14 && c.value == 0) {
        EXPECT_EQ(b->load_chain(head), 0u);  // a chain that simply ends: only the first chunk
        EXPECT_EQ(members(b), (std::vector<uint32_t>{5, 9})) << c.what;
      } else {
        uint32_t broken = 0;
        EXPECT_EQ(fatal_code_of([&] { broken = b->load_chain(head); }), 0u) << c.what;
        EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS)) << c.what;
        EXPECT_NE(broken, 0u) << c.what;
        EXPECT_LE(b->chunk_count, 3u) << c.what;
      }
      b->destroy(true);
      PageWriteGuard g = cache_->fix_update(DB, head);
      std::memcpy(g.data(), before.data(), PAGE);
    }
    saved->destroy(true);
    clean_close();
  });
  stop_cache();
}

// A key above the root's span is absent without a deeper page being read: with the root's
// child made unreadable as a directory, keys above the span still answer 0 while a key
// inside it meets the damaged child.
TEST_F(DirectoryStoreTest, AKeyAboveTheSpanIsAbsentWithoutTouchingDeeperPages) {
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL, true), 0);
    const uint32_t root = dbf_dir_create(DB, 0);
    dbf_dir_set(DB, root, 0, target());
    EXPECT_EQ(set_->directory_pages.load(), 1);  // key 0 in an empty directory: the root only
    dbf_dir_set(DB, root, E, target());
    const uint32_t child = le32_get(cached_page(root).data() + DIR_OFF_ENTRIES);
    ASSERT_NE(child, 0u);
    const uint32_t span = le32_get(cached_page(root).data() + DIR_OFF_SPAN);
    EXPECT_EQ(span, E * E - 1);
    uint16_t word;
    {
      PageWriteGuard g = cache_->fix_update(DB, child);
      word = page_type_word(g.data());
      page_set_type_word(g.data(), PAGE_TYPE_WORK);
    }
    for (uint32_t key : {span + 1, span + 2, 0xFFFFFFFFu}) EXPECT_EQ(dbf_dir_lookup(DB, root, key), 0u) << key;
    EXPECT_EQ(fatal_code_of([&] { (void)dbf_dir_lookup(DB, root, 0); }), CHECK_DIR_NOT_DIRECTORY);
    g_server_state.store(ERR_SUCCESS);
    {
      PageWriteGuard g = cache_->fix_update(DB, child);
      page_set_type_word(g.data(), word);
    }
    clean_close();
  });
  stop_cache();
}

}  // namespace provider_pages_test
