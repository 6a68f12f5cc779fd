// A database used through the built-in provider's table only: files opened and closed, table
// storage made, rows stored, read, changed and removed, the large-table test, a directory, a
// checkpoint; and the errors its operations answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "row_test_support.h"
#include "access/builtin_provider.h"
#include "access/stored_table.h"
#include "access/table_check.h"
#include "cache/page_bitmap.h"
#include "cache/dbfile_result.h"
#include "cache/page_directory.h"
#include "runtime/counters.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/fatal_error.h"

namespace provider_paths_test {

using namespace row_test;
using store_test::DB;
using store_test::PAGE;

class ProviderPathsTest : public RowTableTest {
 protected:
  const ProviderOps* ops = prov_builtin_ops();

  void open_through_provider() {
    write_new_file(HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL);
    info_.ext_options[0] = HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL;
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, store_test::SHIFT, &info_);
    dbf_set_register(set_.get());
    ASSERT_EQ(ops->dbf_open_database_files(set_.get(), path_.c_str(), FILE_OPEN_READ_WRITE, nullptr), 0);
    file_ = ops->dbf_file_object(set_.get(), 0);
    ASSERT_NE(file_, nullptr);
    rowdb_ = RowStoreDb{};
    rowdb_.cache_number = DB;
    rowdb_.files = set_.get();
    rowdb_.wide_table_ids = true;
    ops->dbf_set_page_size(&rowdb_, PAGE);
    ts_ = ops->tstore_create(nullptr, &rowdb_, -1);
    ts_->primary.page_count = 0;
    ts_->overflow.page_count = 0;
  }
  void close_through_provider() {
    ops->tstore_destroy(ts_);
    ts_ = nullptr;
    cache_->invalidate_database(DB, false);
    ops->dbf_close_all(set_.get(), 0);
    dbf_set_unregister(set_.get());
    file_ = nullptr;
    set_.reset();
  }
  RowValues row_of(uint32_t i) {
    RowValues v;
    v.present = {true, true};
    v.bytes = {std::string(250, char('a' + i % 26)), std::to_string(i)};
    return v;
  }
  RowLocator put(uint32_t i) {
    RowNodes nodes = nodes_for(row_of(i));
    RowLocator loc;
    ops->row_insert(&loc, ts_, &layout_, nodes.pointers());
    drop_nodes(nodes);
    return loc;
  }
  static void expect_not_available() {
    ErrorState* e = err_current_state();
    ASSERT_NE(e->row, nullptr);
    EXPECT_LT(e->row->sql_code, 0);
    err_clear();
  }
};

TEST_F(ProviderPathsTest, ATableLivesThroughTheProviderOperations) {
  make_layout(2);
  start_cache(256);
  in_task([&] {
    open_through_provider();
    // Rows in, until the primary chain holds 99 pages and then 100: the large-table test
    // turns at 100.
    std::vector<RowLocator> rows;
    uint32_t i = 0;
    while (ts_->primary.page_count < 99) rows.push_back(put(i++));
    EXPECT_EQ(ops->tstore_is_large(ts_), 0);
    EXPECT_EQ(ops->pbm_table_is_large(ts_), 0);
    while (ts_->primary.page_count < 100) rows.push_back(put(i++));
    EXPECT_EQ(ops->pbm_table_is_large(ts_), 1);
    // A count not known is counted along the chain, and a damaged link ends the count
    // where it stands instead of reading past the file.
    const int32_t known = ts_->primary.page_count;
    ts_->primary.page_count = CHAIN_COUNT_UNKNOWN;
    EXPECT_EQ(ops->pbm_table_is_large(ts_), 1);
    std::vector<uint32_t> chain = walk(ts_->primary);
    ASSERT_GE(chain.size(), 100u);
    uint32_t saved_next;
    {
      PageWriteGuard g = cache_->fix_update(DB, chain[49]);
      saved_next = page_next(g.data());
      page_set_next(g.data(), 0x0FFFFFF0u);
    }
    EXPECT_EQ(ops->pbm_table_is_large(ts_), 0);
    {
      PageWriteGuard g = cache_->fix_update(DB, chain[49]);
      page_set_next(g.data(), saved_next);
    }
    ts_->primary.page_count = known;
    EXPECT_EQ(ops->pbm_table_is_large(nullptr), 0);

    // Read, change and remove rows through the row slots.
    EXPECT_EQ(read(rows[7]).bytes, row_of(7).bytes);
    EXPECT_EQ(ops->row_page_owner(&rowdb_, rows[7].page), int32_t(page_owner_encode(layout_.table_id)));
    {
      RowNodes nodes = nodes_for(row_of(1000));
      for (size_t c = 0; c < nodes.size(); ++c) nodes[c].flags |= EXPR_CHANGED;  // every value assigned
      ops->row_update(&rows[7], ts_, &layout_, nodes.pointers());
      drop_nodes(nodes);
    }
    EXPECT_EQ(read(rows[7]).bytes, row_of(1000).bytes);
    const uint64_t live = ts_->live_rows;
    ops->row_delete(&rows[8], ts_, &layout_, 0);
    EXPECT_EQ(ts_->live_rows, live - 1);
    EXPECT_EQ(ops->tstore_check(ts_, &layout_, nullptr, 0, TCHK_MODE_ROWS, "t"), 0);

    // A directory and a checkpoint through the table.
    const uint32_t root = ops->dir_create(DB, 0);
    ops->dir_set(DB, root, 7, rows[0].page);
    EXPECT_EQ(ops->dir_lookup(DB, root, 7), rows[0].page);
    EXPECT_EQ(ops->dir_lookup(DB, root, 8), 0u);
    ops->dir_free(DB, root, 0);
    // The checkpoint runs inside the exclusive section, as the engine calls it.
    cache_test::in_exclusive([&] { EXPECT_EQ(ops->dbf_checkpoint(set_.get(), nullptr, nullptr), 0); });
    EXPECT_EQ(ops->dbf_file_changed_test(set_.get(), 0), 0);
    PageWriteGuard fresh_page(page_cache(), ops->dbf_new_page(DB, 0));
    ASSERT_TRUE(fresh_page);
    const uint32_t fresh = fresh_page.page();
    EXPECT_NE(fresh, 0u);
    fresh_page.release();
    EXPECT_EQ(ops->dbf_file_changed_test(set_.get(), 0), 1);
    EXPECT_EQ(ops->dbf_file_exists(set_.get(), 0), 1);
    EXPECT_EQ(ops->dbf_file_exists(set_.get(), 5), 0);
    EXPECT_EQ(ops->dbf_file_pages(set_.get(), 0), file_->page_count());
    EXPECT_STREQ(ops->dbf_file_name(set_.get(), 0), file_->name);

    // An instance's position: a backward move leaves it unset, the read pin places it on
    // the page's last entry; the release lets the page and the caller's flags go.
    {
      StabInstance inst;
      ops->tinst_init(&inst, ts_, &layout_, 0, nullptr, nullptr);
      cache_handle_fix_page(&inst.handle, DB, rows[0].page, PIN_READ);
      const uint16_t slots = page_count(inst.handle.frame->data);
      cache_handle_unpin(&inst.handle);
      inst.handle.position = PBM_POSITION_LAST;
      cache_handle_set_flags(&inst.handle, static_cast<uint16_t>(inst.handle.flags | 0x3000));
      ASSERT_EQ(ops->tinst_position_pin_read(&inst), &inst.handle);
      EXPECT_EQ(inst.handle.position, slots - 1);
      ops->tinst_position_release(&inst);
      EXPECT_TRUE(cache_handle_is_empty(&inst.handle));
      EXPECT_EQ(inst.handle.flags & 0x3000, 0);
      ops->tinst_release_access_method(&inst);
    }

    // Truncation empties the table.
    EXPECT_EQ(ops->tstore_truncate(ts_, &layout_, nullptr, 0, 1), 1);
    EXPECT_EQ(ts_->live_rows, 0u);
    EXPECT_EQ(ops->pbm_table_is_large(ts_), 0);
    close_through_provider();
  });
  stop_cache();
}

// A chain of pages given back head by head: each call frees the head and answers the next
// page fixed for update; the chain's end, a link to the head itself and a link past the
// file end the walk (none), and the connection's counter 52 goes down by one page a call.
TEST_F(ProviderPathsTest, FreeChainHeadAnswersTheNextPageUntilTheChainEnds) {
  make_layout(2);
  start_cache(64);
  in_task([&] {
    open_through_provider();
    struct Case {
      const char* name;
      uint32_t pages;     // in the chain
      int last_link;      // the last page's link: 0 none, 1 itself, 2 past the file
    };
    const Case cases[] = {{"three pages", 3, 0}, {"one page", 1, 0}, {"a loop to itself", 2, 1},
                          {"a link past the file", 2, 2}};
    for (const Case& c : cases) {
      std::vector<uint32_t> chain;
      for (uint32_t i = 0; i < c.pages; ++i) {
        PageWriteGuard g(cache_, ops->dbf_new_page(DB, 0));
        chain.push_back(g.page());
      }
      for (uint32_t i = 0; i < c.pages; ++i) {
        PageWriteGuard g = cache_->fix_update(DB, chain[i]);
        uint32_t next = i + 1 < c.pages ? chain[i + 1] : 0;
        if (i + 1 == c.pages && c.last_link == 1) next = chain[i];
        if (i + 1 == c.pages && c.last_link == 2) next = set_->files[0]->page_count() + 5;
        page_set_next(g.data(), next);
      }
      CacheFrame* at = cache_->fix_for_update(DB, chain[0]);
      std::vector<uint32_t> met;
      while (at != nullptr) {
        met.push_back(cache_frame_page(at));
        at = ops->dbf_free_chain_head(nullptr, at);
      }
      EXPECT_EQ(met, chain) << c.name;
      // Every page of the chain went back to one of its file's free sets.
      DatabaseFile* file = set_->files[0];
      for (uint32_t p : chain) {
        EXPECT_TRUE(file->free_map->test(p) || file->freed_map->test(p) || file->reuse_map->test(p))
            << c.name << " page " << p;
      }
    }
    // The connection's counter (and its database's) counts the page given back.
    static int fake_connection;
    auto* conn = reinterpret_cast<Connection*>(&fake_connection);
    uint32_t before = 0, after = 0;
    ASSERT_TRUE(ctr_get_connection(conn, CTR_CHAIN_PAGES, &before));
    PageWriteGuard g(cache_, ops->dbf_new_page(DB, 0));
    page_set_next(g.data(), 0);
    EXPECT_EQ(ops->dbf_free_chain_head(conn, g.detach()), nullptr);
    ASSERT_TRUE(ctr_get_connection(conn, CTR_CHAIN_PAGES, &after));
    EXPECT_EQ(after, before - 1);
    err_clear();  // the test's connection names no database
    close_through_provider();
  });
  stop_cache();
}

TEST_F(ProviderPathsTest, OperationsAnswerTheirErrors) {
  make_layout(2);
  start_cache(64);
  in_task([&] {
    open_through_provider();
    RowLocator row = put(1);
    // Value M is kept only with extended option bit 15.
    uint32_t m = 7;
    EXPECT_EQ(ops->hdr_value_m_get(set_.get(), &m), 0);
    EXPECT_EQ(m, 7u);
    EXPECT_EQ(ops->hdr_value_m_set(set_.get(), 9), 0);
    set_->ext_options0 |= 0x8000;
    EXPECT_EQ(ops->hdr_value_m_set(set_.get(), 9), 1);
    EXPECT_EQ(ops->hdr_value_m_get(set_.get(), &m), 1);
    EXPECT_EQ(m, 9u);
    EXPECT_EQ(le32_get(cache_test::disk_page(file_, 0).data() + HDR_OFF_VALUE_M), 9u);
    // Header changes of a database without its files.
    EXPECT_EQ(ops->hdr_clear_chain_links(nullptr), DBFILE_OPEN_FAILED);
    uint32_t old_magic = 0;
    EXPECT_EQ(ops->hdr_set_main_magic(set_.get(), 0xDA7ABD55u, &old_magic), 0);
    EXPECT_EQ(old_magic, 0xDA7ABA5Eu);
    EXPECT_EQ(ops->hdr_set_main_magic(set_.get(), old_magic, nullptr), 0);
    // A file number beyond the sixteen files.
    int32_t status = 0;
    EXPECT_EQ(ops->dbf_open_file(set_.get(), "x.db", 16, FILE_OPEN_READ_WRITE, nullptr, &status), nullptr);
    EXPECT_EQ(status, DBFILE_OPEN_FAILED);
    EXPECT_EQ(ops->dbf_file_object(set_.get(), 99), nullptr);
    // A page re-fixed for a table that does not own it.
    for (int for_update : {0, 1}) {
      CacheFrame* fixed = ops->dbf_fix_owned(DB, row.page, for_update, layout_.table_id);
      ASSERT_NE(fixed, nullptr);
      if (for_update != 0) {
        PageWriteGuard g(page_cache(), fixed);
        EXPECT_EQ(g.page(), row.page);
      } else {
        PageReadGuard g(page_cache(), fixed);
        EXPECT_EQ(g.page(), row.page);
      }
      EXPECT_EQ(cache_test::fatal_code_of([&] { ops->dbf_fix_owned(DB, row.page, for_update, layout_.table_id + 1); }),
                CHECK_PROV_WRONG_OWNER)
          << for_update;
    }
    g_server_state.store(ERR_SUCCESS);
    // Families whose services are not installed answer "not available" with their failure
    // value.
    EXPECT_EQ(ops->est_threshold(DB), -1.0);
    expect_not_available();
    EXPECT_EQ(ops->est_open(DB), DBFILE_NOT_AVAILABLE);
    expect_not_available();
    EXPECT_EQ(ops->plk_held_mode(nullptr, 5), 0x10000u);
    expect_not_available();
    EXPECT_EQ(ops->plk_create(DB), DBFILE_NOT_AVAILABLE);
    expect_not_available();
    EXPECT_EQ(ops->dbu_compress("a", nullptr, "b", 0), DBFILE_NOT_AVAILABLE);
    expect_not_available();
    close_through_provider();
  });
  stop_cache();
}

// An installed service receives the calls of its family.
TEST(ProviderServices, AnInstalledRowLockServiceReceivesItsSlots) {
  struct Recorder final : ProviderRowLockService {
    std::vector<std::string> calls;
    uint32_t change(Connection*, uint64_t key, uint32_t, uint32_t, uint32_t* holder) override {
      calls.push_back("change");
      *holder = 3;
      return uint32_t(key);
    }
    uint32_t watch(Connection*) override { return calls.push_back("watch"), 473; }
    Connection* watcher(uint8_t) override { return calls.push_back("watcher"), nullptr; }
    void unwatch(Connection*) override { calls.push_back("unwatch"); }
    int changed_while_watched(Connection*, uint64_t) override { return calls.push_back("changed"), 1; }
    uint32_t held_mode(Connection*, uint64_t) override { return calls.push_back("held"), 0x8000; }
    void release_all(Connection*) override { calls.push_back("release_all"); }
    uint32_t last_change(uint8_t, uint64_t, uint32_t floor) override { return calls.push_back("last"), floor + 1; }
    int32_t create(uint8_t) override { return calls.push_back("create"), 0; }
    void destroy(uint8_t) override { calls.push_back("destroy"); }
    void visit(uint8_t, ProviderLockVisit, void*) override { calls.push_back("visit"); }
  } recorder;
  prov_install_row_lock_service(&recorder);
  const ProviderOps* ops = prov_builtin_ops();
  uint32_t holder = 0;
  EXPECT_EQ(ops->plk_change(nullptr, 42, 0, 0, &holder), 42u);
  EXPECT_EQ(holder, 3u);
  EXPECT_EQ(ops->plk_watch(nullptr), 473u);
  EXPECT_EQ(ops->plk_watcher(1), nullptr);
  ops->plk_unwatch(nullptr);
  EXPECT_EQ(ops->plk_changed_while_watched(nullptr, 1), 1);
  EXPECT_EQ(ops->plk_held_mode(nullptr, 1), 0x8000u);
  ops->plk_release_all(nullptr);
  EXPECT_EQ(ops->plk_last_change(1, 1, 10), 11u);
  EXPECT_EQ(ops->plk_create(1), 0);
  ops->plk_destroy(1);
  ops->plk_visit(1, nullptr, nullptr);
  prov_install_row_lock_service(nullptr);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"change", "watch", "watcher", "unwatch", "changed", "held",
                                                       "release_all", "last", "create", "destroy", "visit"}));
}

// Names inline at +46, or on a names page the header names: read through the page cache and
// left fixed for the caller; a malformed page or a number outside the files is -29966.
TEST_F(ProviderPathsTest, NamesInlineAndOnTheNamesPage) {
  make_layout(2);
  start_cache(64);
  in_task([&] {
    open_through_provider();
    std::vector<uint8_t> header(PAGE, 0);
    const char* first = nullptr;
    const char* second = nullptr;
    PageHandle h{};
    EXPECT_EQ(ops->hdr_names_set(header.data(), set_.get(), "main name", "ignored", nullptr), 0);
    EXPECT_EQ(ops->hdr_names_get(header.data(), set_.get(), &first, &second, &h), 0);
    EXPECT_STREQ(first, "main name");
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(cache_handle_is_empty(&h));
    EXPECT_EQ(ops->hdr_names_set(header.data(), set_.get(), std::string(40, 'x').c_str(), nullptr, nullptr),
              DBFILE_NAME_TOO_LONG);

    // A names page.
    uint32_t names;
    {
      PageWriteGuard g = dbf_new_page(DB, 0);
      names = g.page();
      ops->page_new_special_header(g.data(), PAGE, 1);
      std::memcpy(g.data() + 20, "one\0two\0", 8);
      EXPECT_EQ(ops->hdr_names_set(header.data(), set_.get(), "first", "second", g.data()), 0);  // inline still
      ops->hdr_feature_set(header.data(), HDR_FEATURE_NAMES_PAGE);
      le32_put(header.data() + HDR_OFF_NAME, names);
      EXPECT_EQ(ops->hdr_names_set(header.data(), set_.get(), "the first name", "2nd", g.data()), 0);
      EXPECT_EQ(ops->hdr_names_set(header.data(), set_.get(), std::string(PAGE, 'y').c_str(), nullptr, g.data()),
                DBFILE_NAME_TOO_LONG);
    }
    ASSERT_EQ(ops->hdr_names_get(header.data(), set_.get(), &first, &second, &h), 0);
    EXPECT_STREQ(first, "the first name");
    EXPECT_STREQ(second, "2nd");
    EXPECT_FALSE(cache_handle_is_empty(&h));
    cache_handle_release(&h);
    // Damaged: no terminator in the usable size; a number beyond the file; page 0.
    {
      PageWriteGuard g = cache_->fix_update(DB, names);
      std::memset(g.data() + 20, 'z', PAGE - 20);
    }
    EXPECT_EQ(ops->hdr_names_get(header.data(), set_.get(), &first, &second, &h), DBFILE_BAD_NAMES_PAGE);
    EXPECT_TRUE(cache_handle_is_empty(&h));
    for (uint32_t bad : {0x0FFFFFF0u, 0u}) {
      le32_put(header.data() + HDR_OFF_NAME, bad);
      EXPECT_EQ(ops->hdr_names_get(header.data(), set_.get(), &first, &second, &h), DBFILE_BAD_NAMES_PAGE) << bad;
      EXPECT_TRUE(cache_handle_is_empty(&h));
    }
    close_through_provider();
  });
  stop_cache();
}

}  // namespace provider_paths_test
