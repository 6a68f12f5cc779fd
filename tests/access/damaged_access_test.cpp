// Damaged bytes of a table's pages met by the access methods: a page of the row chain or of
// an index, written into the file damaged one way per case (counts the cache's read check
// refuses, another page's image, a freed page, a page of another table, not a row page, a
// chain link beyond the file), is refused where it is read. The scan, the index build, the
// index entry operations, and a row's read, update and delete meeting a damaged
// continuation piece or long-value chain end with error 292 and the server goes on: no
// internal check. Meeting the damage marks the database damaged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/btree_page.h"
#include "access/row_stream.h"
#include "access/stored_table.h"
#include "access/table_check.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "cache/page_header.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "values/string_types.h"
#include "stored_table_fixture_test_support.h"

namespace damaged_access_test {

using namespace row_test;

// One way to damage a page image (the cache's form). `other` is a page number of the same
// file that is not this page.
struct Damage {
  const char* what;
  void (*apply)(std::vector<uint8_t>& page, uint32_t other);
};

const Damage kRowPageDamage[] = {
    {"counts past the area",
     [](std::vector<uint8_t>& p, uint32_t) {
       page_set_area(p.data(), static_cast<uint16_t>(store_test::PAGE - PAGE_HEADER_SIZE));
       page_set_count(p.data(), static_cast<uint16_t>((store_test::PAGE - PAGE_HEADER_SIZE) / 2 + 1));
     }},
    {"another page's image", [](std::vector<uint8_t>& p, uint32_t other) { le32_put(p.data(), other); }},
    {"a freed page", [](std::vector<uint8_t>& p, uint32_t) { page_set_flag(p.data(), PAGE_FLAG_FREED, true); }},
    {"a page of another table", [](std::vector<uint8_t>& p, uint32_t) { page_set_owner(p.data(), 777); }},
    {"not a row page", [](std::vector<uint8_t>& p, uint32_t) { page_set_type_word(p.data(), BTREE_PAGE_TYPE); }},
    {"pieces past the page",
     [](std::vector<uint8_t>& p, uint32_t) {
       // Every byte after the slot table: no piece length fits.
       std::fill(p.begin() + PAGE_HEADER_SIZE + 2 * page_count(p.data()), p.end(), uint8_t{0xFF});
     }},
};

class DamagedAccessTest : public StoredTableFixture<PlainRowLocks> {
 protected:
  // Page `index` of the closed file as the cache holds it (ends exchanged back).
  std::vector<uint8_t> raw_page(uint32_t index) { return store_test::read_file_page(path_, index); }
  void put_raw_page(uint32_t index, std::vector<uint8_t> image) {
    store_test::write_file_page(path_, index, std::move(image));
  }

  RowValues row_of(uint32_t k) {
    RowValues r;
    r.present.assign(layout_.column_count, true);
    char key[16];
    std::snprintf(key, sizeof key, "k%06u", k);
    r.bytes.assign(layout_.column_count, std::string(60, static_cast<char>('a' + k % 26)));
    r.bytes[0] = key;
    return r;
  }
  uint32_t insert(StabInstance* inst, const RowValues& v) {
    RowNodes nodes = long_nodes_for(v);
    const uint32_t st = stab_insert_row(inst, nodes.pointers());
    drop_nodes(nodes);
    return st;
  }
  // Nodes for a row whose values longer than 254 bytes are borrowed from `v` (which must
  // outlive the nodes), as a long value reaches the row layer.
  RowNodes long_nodes_for(const RowValues& v) {
    RowNodes nodes(layout_.column_count);
    for (uint32_t i = 0; i < layout_.column_count; ++i) {
      nodes[i].type.descriptor = cols_[i].type;
      nodes[i].type.param = cols_[i].param;
      if (!v.present[i]) {
        nodes[i].flags = EXPR_NULL | EXPR_EVALUATED;
      } else if (v.bytes[i].size() > 254) {
        val_take_buffer(&nodes[i], BorrowedBytesBuffer::make(reinterpret_cast<const uint8_t*>(v.bytes[i].data()),
                                                             static_cast<uint32_t>(v.bytes[i].size()), &nodes[i]));
      } else {
        val_set_bytes(&nodes[i], v.bytes[i].data(), static_cast<uint32_t>(v.bytes[i].size()));
      }
    }
    return nodes;
  }
  // The rows a scan reached and its last answer (0 at the end, 1 never, else the error).
  uint32_t scan(bool forward, uint32_t* rows) {
    StabInstance inst;
    init(&inst);
    *rows = 0;
    uint32_t r = forward ? stab_first(&inst) : stab_last(&inst);
    for (; r == 1 && *rows < 100000; r = forward ? stab_next(&inst) : stab_prior(&inst)) ++*rows;
    stab_drop_access_method(&inst);
    return r;
  }
  // The pages of the primary chain, in order.
  std::vector<uint32_t> chain_pages() {
    std::vector<uint32_t> pages;
    for (uint32_t p = ts_->primary.first; p != 0 && pages.size() < 10000;) {
      pages.push_back(p);
      PageReadGuard g = cache_->fix_read(store_test::DB, p);
      p = page_next(g.data());
    }
    return pages;
  }
};

// A damaged page of the row chain (the table's first page, or one inside the chain) ends a
// scan in either direction with error 292 naming the table, and an index build over the
// table with the same error; a damaged next link ends the forward scan the same way.
TEST_F(DamagedAccessTest, ScansAndIndexBuildsRefuseDamagedRowPages) {
  make_layout(2);
  struct Where {
    const char* what;
    size_t index;  // in the chain
  };
  const Where places[] = {{"first page", 0}, {"inside the chain", 2}};
  for (const Where& at : places) {
    for (const Damage& d : kRowPageDamage) {
      SCOPED_TRACE(std::string(d.what) + " on the " + at.what);
      start_cache(256);
      std::vector<uint32_t> pages;
      in_task([&] {
        open_new_table();
        StabInstance inst;
        init(&inst);
        for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(insert(&inst, row_of(k)), STAB_OK);
        stab_drop_access_method(&inst);
        pages = chain_pages();
        close_new_table();
      });
      ASSERT_GE(pages.size(), 4u);
      std::vector<uint8_t> image = raw_page(pages[at.index]);
      d.apply(image, pages[at.index + 1]);
      put_raw_page(pages[at.index], image);
      in_task([&] {
        open_table(false);
        rowdb_.long_values = lv_registry_create();
        for (bool forward : {true, false}) {
          err_clear();
          uint32_t rows = 0;
          const uint32_t answer = scan(forward, &rows);
          // Backward, a damaged first page is reached last (and a page whose owner is the
          // only damage may still be walked to: its rows are not the table's).
          EXPECT_EQ(answer, uint32_t(ERR_TEXT_GENERATION)) << (forward ? "forward" : "backward");
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
          EXPECT_LT(rows, 300u);
        }
        StabRowSource source(ts_, &layout_);
        BtreeIndex index;
        open_binary_column_index(&index, 3, 0, false, &source);
        err_clear();
        EXPECT_EQ(istore_build_from_table(&index, ts_, &layout_), uint32_t(ERR_TEXT_GENERATION));
        EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
        LongValueRegistry* r = rowdb_.long_values;
        TableStorage::destroy(ts_);
        ts_ = nullptr;
        lv_registry_free(r);
        clean_close();
      });
      stop_cache();
    }
  }
}

// A next link beyond the file, or to the page itself (the page otherwise sound), ends the
// forward scan with 292; the backward scan, which follows the back links, reaches every row.
TEST_F(DamagedAccessTest, ADamagedNextLinkEndsTheForwardScan) {
  make_layout(2);
  for (bool to_itself : {false, true}) {
    SCOPED_TRACE(to_itself ? "linked to itself" : "beyond the file");
    start_cache(256);
    std::vector<uint32_t> pages;
    in_task([&] {
      open_new_table();
      StabInstance inst;
      init(&inst);
      for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(insert(&inst, row_of(k)), STAB_OK);
      stab_drop_access_method(&inst);
      pages = chain_pages();
      close_new_table();
    });
    ASSERT_GE(pages.size(), 3u);
    std::vector<uint8_t> image = raw_page(pages[1]);
    page_set_next(image.data(), to_itself ? pages[1] : 0x00FFFFF0u);
    put_raw_page(pages[1], image);
    in_task([&] {
      open_table(false);
      rowdb_.long_values = lv_registry_create();
      uint32_t rows = 0;
      EXPECT_EQ(scan(true, &rows), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_GT(rows, 0u);
      EXPECT_LT(rows, 300u);
      EXPECT_EQ(scan(false, &rows), 0u);
      EXPECT_EQ(rows, 300u);
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      LongValueRegistry* r = rowdb_.long_values;
      TableStorage::destroy(ts_);
      ts_ = nullptr;
      lv_registry_free(r);
      clean_close();
    });
    stop_cache();
  }
}

// Index page damage met by the entry operations, which fix pages for update: the index's
// first leaf damaged one way per case (counts the read check refuses, another page's image,
// a freed page), and the root's first child link sent beyond the file. An insert whose key
// belongs there and a delete of a row whose entry is there answer an error, the row table
// stays as it was, and the server goes on.
TEST_F(DamagedAccessTest, IndexEntryChangesRefuseDamagedIndexPages) {
  make_layout(2);
  struct Case {
    const char* what;
    bool on_root;  // the damage is to the root's first child link
    void (*apply)(std::vector<uint8_t>& page, uint32_t other);
  };
  const Case cases[] = {
      {"leaf: counts the read check refuses", false,
       [](std::vector<uint8_t>& p, uint32_t) {
         page_set_type_word(p.data(), PAGE_TYPE_ROW);
         page_set_area(p.data(), static_cast<uint16_t>(store_test::PAGE - PAGE_HEADER_SIZE));
         page_set_count(p.data(), static_cast<uint16_t>((store_test::PAGE - PAGE_HEADER_SIZE) / 2 + 1));
       }},
      {"leaf: another page's image", false, [](std::vector<uint8_t>& p, uint32_t other) { le32_put(p.data(), other); }},
      {"leaf: a freed page", false,
       [](std::vector<uint8_t>& p, uint32_t) { page_set_flag(p.data(), PAGE_FLAG_FREED, true); }},
      {"root: first child beyond the file", true,
       [](std::vector<uint8_t>& p, uint32_t) { btree_put32(p.data() + 28, 0x00FFFFF0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_cache(256);
    BtreeIndex index;
    uint32_t root = 0, leaf = 0;
    uint32_t second_leaf_first = 0;  // the row whose entry opens the second leaf
    const uint32_t rows = 1500;
    std::vector<BtreeRowId> ids;
    in_task([&] {
      open_new_table();
      StabRowSource source(ts_, &layout_);
      open_binary_column_index(&index, 3, 0, false, &source);
      index_list_ = {&index};
      StabInstance inst;
      init(&inst);
      for (uint32_t k = 0; k < rows; ++k) {
        ASSERT_EQ(insert(&inst, row_of(k)), STAB_OK);
        ids.push_back(inst.row);
      }
      stab_drop_access_method(&inst);
      root = index.root;
      PageReadGuard g = cache_->fix_read(store_test::DB, root);
      ASSERT_FALSE(btree_is_leaf(g.data())) << "the index needs more than one level";
      leaf = btree_child_at(g.data(), 0);
      const uint32_t second = btree_child_at(g.data(), 1);
      g.release();
      PageReadGuard l2 = cache_->fix_read(store_test::DB, second);
      ASSERT_EQ(btree_prev_leaf(l2.data()), leaf);
      const BtreeRowId opens = btree_entry_row(btree_entry(l2.data(), 0));
      l2.release();
      second_leaf_first = static_cast<uint32_t>(std::find(ids.begin(), ids.end(), opens) - ids.begin());
      ASSERT_LT(second_leaf_first, rows);
      index_list_.clear();
      close_new_table();
    });
    const uint32_t target = c.on_root ? root : leaf;
    std::vector<uint8_t> image = raw_page(target);
    c.apply(image, target == root ? leaf : root);
    put_raw_page(target, image);
    in_task([&] {
      open_table(false);
      rowdb_.long_values = lv_registry_create();
      StabRowSource source(ts_, &layout_);
      index.rows = &source;
      index_list_ = {&index};
      StabInstance inst;
      init(&inst);
      // A key before every other: its entry belongs to the first leaf.
      RowValues first = row_of(0);
      first.bytes[0] = "a";
      err_clear();
      EXPECT_NE(insert(&inst, first), uint32_t(STAB_OK));
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_EQ(ts_->live_rows, uint64_t{rows});
      // Row 0's entry is on the first leaf.
      RowNodes old_values = nodes_for(row_of(0));
      err_clear();
      EXPECT_NE(stab_delete_row(&inst, ids[0], old_values.pointers()), uint32_t(STAB_OK));
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      drop_nodes(old_values);
      EXPECT_EQ(ts_->live_rows, uint64_t{rows});
      if (!c.on_root) {
        // The entry that opens the second leaf: its removal changes the first leaf's run
        // flag, so the first leaf is checked before anything changes.
        RowNodes opener = nodes_for(row_of(second_leaf_first));
        err_clear();
        EXPECT_NE(stab_delete_row(&inst, ids[second_leaf_first], opener.pointers()), uint32_t(STAB_OK));
        EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
        drop_nodes(opener);
        EXPECT_EQ(ts_->live_rows, uint64_t{rows});
      }
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      stab_drop_access_method(&inst);
      index_list_.clear();
      LongValueRegistry* r = rowdb_.long_values;
      TableStorage::destroy(ts_);
      ts_ = nullptr;
      lv_registry_free(r);
      clean_close();
    });
    stop_cache();
  }
}

// A row whose first piece is sound but whose other bytes are damaged: a continuation piece's
// page, a long value's chain page (its first piece or one further on), or the row's own
// page, each damaged one way per case (the kinds above). The row's read, its update, its
// delete and its delete mark end with error 292 and change nothing; the database is marked
// damaged (it was not before the damage was met), and the server goes on.
TEST_F(DamagedAccessTest, RowChangesAndReadsRefuseDamagedPiecesAndChains) {
  enum class Target { continuation, chain_first, chain_later, own_page };
  struct Where {
    const char* what;
    Target target;
  };
  const Where places[] = {{"a continuation piece's page", Target::continuation},
                          {"a long value chain's first page", Target::chain_first},
                          {"a long value chain's later page", Target::chain_later},
                          {"the row's own page", Target::own_page}};
  for (const Where& at : places) {
    for (const Damage& d : kRowPageDamage) {
      SCOPED_TRACE(std::string(d.what) + " on " + at.what);
      const bool wide = at.target == Target::continuation || at.target == Target::own_page;
      // Wide: 20 values of 250 bytes, more than a page; long: a 20,000-byte long value.
      if (wide) {
        make_layout(20);
      } else {
        make_long_layout();
      }
      RowValues value;
      value.present.assign(layout_.column_count, true);
      if (wide) {
        for (uint32_t c = 0; c < 20; ++c) value.bytes.push_back(pattern(250, c + 1));
      } else {
        value.bytes = {"key", pattern(20000, 7)};
      }
      start_cache(256);
      BtreeRowId id{};
      uint32_t target = 0, other = 0;
      in_task([&] {
        open_new_table();
        StabInstance inst;
        init(&inst);
        for (uint32_t k = 0; k < 3; ++k) ASSERT_EQ(insert(&inst, value), STAB_OK);
        id = inst.row;  // the last row
        stab_drop_access_method(&inst);
        RowLocator l;
        l.page = id.page;
        l.slot = id.slot;
        PageReadGuard g = cache_->fix_read(store_test::DB, id.page);
        const uint8_t* first = rowpg_piece_at(const_cast<uint8_t*>(g.data()), id.slot);
        if (at.target == Target::own_page) {
          target = id.page;
        } else if (at.target == Target::continuation) {
          ASSERT_TRUE(piece_has(first, PIECE_CONTINUED));
          target = piece_next_page(first);
        } else {
          g.release();
          std::vector<std::pair<uint32_t, uint8_t>> chains;
          ASSERT_EQ(rowpg_row_long_chains(&l, ts_, &layout_, &chains), 0u);
          ASSERT_EQ(chains.size(), 1u);
          target = chains[0].first;
          if (at.target == Target::chain_later) {
            // The chain's second page (a piece on a page of its own).
            uint32_t page = chains[0].first;
            uint8_t slot = chains[0].second;
            while (page == chains[0].first) {
              PageReadGuard c = cache_->fix_read(store_test::DB, page);
              const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(c.data()), slot);
              ASSERT_TRUE(piece_has(p, PIECE_CONTINUED));
              page = piece_next_page(p);
              slot = piece_next_slot(p);
            }
            target = page;
          }
        }
        if (g) g.release();
        other = target == id.page ? ts_->primary.first : id.page;
        EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u);
        close_new_table();
      });
      ASSERT_NE(target, 0u);
      if (at.target != Target::own_page) {
        ASSERT_NE(target, id.page);
      }
      std::vector<uint8_t> image = raw_page(target);
      d.apply(image, other != target ? other : target + 1);
      put_raw_page(target, image);
      in_task([&] {
        open_table(false);
        rowdb_.long_values = lv_registry_create();
        EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u);
        const uint64_t live = ts_->live_rows;
        RowLocator l;
        l.page = id.page;
        l.slot = id.slot;
        {
          RowNodes read = fresh_nodes();
          std::vector<ExprNode*> dest;
          for (uint32_t c = 0; c < layout_.column_count; ++c) dest.push_back(&read[c]);
          err_clear();
          EXPECT_EQ(rowpg_read_row(&l, ts_, &layout_, dest.data()), uint32_t(ERR_TEXT_GENERATION)) << "read";
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
          for (uint32_t c = 0; c < layout_.column_count; ++c) {
            if (!(read[c].flags & EXPR_NULL)) layout_.columns[c].type->release_value(&read[c]);
          }
        }
        EXPECT_NE(dbf_damaged_page(store_test::DB), 0u) << "the database is not marked damaged";
        StabInstance inst;
        init(&inst);
        {
          // A fetch by row id reads the row: it answers the damage, found nothing and keeps
          // no position. (A row id on a damaged page names no row of the table at all: no
          // row is found, as for any id that is not the table's.)
          RowNodes read = fresh_nodes();
          std::vector<ExprNode*> dest;
          for (uint32_t c = 0; c < layout_.column_count; ++c) dest.push_back(&read[c]);
          err_clear();
          bool found = true;
          const uint32_t fetched = stab_fetch_by_id(&inst, id, dest.data(), &found);
          EXPECT_FALSE(found);
          EXPECT_EQ(inst.row.slot, ROW_SLOT_NONE);
          if (at.target == Target::own_page) {
            EXPECT_EQ(fetched, uint32_t(STAB_OK)) << "fetch";
          } else {
            EXPECT_EQ(fetched, uint32_t(ERR_TEXT_GENERATION)) << "fetch";
            EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
          }
          for (uint32_t c = 0; c < layout_.column_count; ++c) EXPECT_TRUE(read[c].flags & EXPR_NULL) << "column " << c;
          for (uint32_t c = 0; c < layout_.column_count; ++c) {
            if (!(read[c].flags & EXPR_NULL)) layout_.columns[c].type->release_value(&read[c]);
          }
        }
        RowNodes old_values = long_nodes_for(value);
        RowValues changed = value;
        changed.bytes[0] = wide ? pattern(250, 99) : "new";
        RowNodes new_values = long_nodes_for(changed);
        new_values[0].flags |= EXPR_CHANGED;
        err_clear();
        EXPECT_NE(stab_update_row(&inst, id, old_values.pointers(), new_values.pointers(), nullptr), uint32_t(STAB_OK))
            << "update";
        EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
        err_clear();
        EXPECT_NE(stab_delete_row(&inst, id, old_values.pointers()), uint32_t(STAB_OK)) << "delete";
        EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
        err_clear();
        EXPECT_NE(stab_delete_row_marked(&inst, id, old_values.pointers()), uint32_t(STAB_OK)) << "delete mark";
        EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
        EXPECT_EQ(ts_->live_rows, live);
        new_values[0].flags &= ~EXPR_CHANGED;
        drop_nodes(old_values);
        drop_nodes(new_values);
        stab_drop_access_method(&inst);
        EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
        err_clear();
        LongValueRegistry* r = rowdb_.long_values;
        TableStorage::destroy(ts_);
        ts_ = nullptr;
        lv_registry_free(r);
        clean_close();
      });
      stop_cache();
    }
  }
}

// A row stream unfixed over a row's page fixes it again as a link: when the page left the
// cache meanwhile and comes back from the file damaged (one way per case), the fix answers
// error 292 with nothing fixed instead of stopping the server.
TEST_F(DamagedAccessTest, AStreamFixRefusesItsPageDamagedInTheFile) {
  make_layout(2);
  for (const Damage& d : kRowPageDamage) {
    SCOPED_TRACE(d.what);
    start_cache(256);
    BtreeRowId id{};
    uint32_t other = 0;
    in_task([&] {
      open_new_table();
      StabInstance inst;
      init(&inst);
      for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(insert(&inst, row_of(k)), STAB_OK);
      id = inst.row;
      stab_drop_access_method(&inst);
      other = ts_->primary.first != id.page ? ts_->primary.first : ts_->primary.last;
      close_new_table();
    });
    ASSERT_NE(other, id.page);
    in_task([&] {
      open_table(false);
      rowdb_.long_values = lv_registry_create();
      {
        RowStream s(&layout_, &rowdb_);
        rowpg_stream_attach(&s, id.page, id.slot);
        rowpg_stream_unfix(&s);
        // Sound, the page comes back with the position.
        EXPECT_EQ(rowpg_stream_fix(&s), 0u);
        EXPECT_EQ(s.data, s.payload_start());
        rowpg_stream_unfix(&s);
        std::vector<uint8_t> image = raw_page(id.page);
        d.apply(image, other);
        put_raw_page(id.page, image);
        cache_->drop_page(store_test::DB, id.page);
        err_clear();
        EXPECT_EQ(rowpg_stream_fix(&s), uint32_t(ERR_TEXT_GENERATION));
        EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
        EXPECT_FALSE(s.is_fixed());
        EXPECT_EQ(dbf_damaged_page(store_test::DB), id.page);
      }
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      err_clear();
      LongValueRegistry* r = rowdb_.long_values;
      TableStorage::destroy(ts_);
      ts_ = nullptr;
      lv_registry_free(r);
      clean_close();
    });
    stop_cache();
  }
}

// The table's first or last page, named by its definition and fixed plainly by the
// placements and the chain's growth, damaged one way per case: the seeding of the free-space
// hints reads both ends as links, so an insert and an update answer error 292 naming the
// page, the database is marked damaged, and the server goes on (before: the insert stopped
// with 201417, 201100, 201101 or 200604). A scan still reaches the rows before the damage.
TEST_F(DamagedAccessTest, InsertsAndUpdatesRefuseATableWhoseChainEndIsDamaged) {
  make_layout(2);
  for (bool last : {false, true}) {
    for (const Damage& d : kRowPageDamage) {
      SCOPED_TRACE(std::string(d.what) + (last ? " on the last page" : " on the first page"));
      start_cache(256);
      std::vector<uint32_t> pages;
      BtreeRowId middle{};
      in_task([&] {
        open_new_table();
        StabInstance inst;
        init(&inst);
        for (uint32_t k = 0; k < 300; ++k) {
          ASSERT_EQ(insert(&inst, row_of(k)), STAB_OK);
          if (k == 150) middle = inst.row;
        }
        stab_drop_access_method(&inst);
        pages = chain_pages();
        close_new_table();
      });
      ASSERT_GE(pages.size(), 4u);
      const uint32_t target = last ? pages.back() : pages.front();
      ASSERT_NE(middle.page, target);
      std::vector<uint8_t> image = raw_page(target);
      d.apply(image, pages[1]);
      put_raw_page(target, image);
      in_task([&] {
        uint32_t inserted = 0, updated = 0;
        EXPECT_EQ(fatal_code_of([&] {
          open_table(false);
          rowdb_.long_values = lv_registry_create();
          StabInstance inst;
          init(&inst);
          err_clear();
          inserted = insert(&inst, row_of(1000));
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
          RowValues grown = row_of(150);
          grown.bytes[1].assign(grown.bytes[1].size(), 'z');
          RowValues old = row_of(150);
          RowNodes old_nodes = long_nodes_for(old);
          RowNodes new_nodes = long_nodes_for(grown);
          err_clear();
          updated = stab_update_row(&inst, middle, old_nodes.pointers(), new_nodes.pointers(), nullptr);
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
          drop_nodes(old_nodes);
          drop_nodes(new_nodes);
          stab_drop_access_method(&inst);
        }), 0u);
        EXPECT_EQ(inserted, uint32_t(ERR_TEXT_GENERATION));
        EXPECT_EQ(updated, uint32_t(ERR_TEXT_GENERATION));
        EXPECT_EQ(dbf_damaged_page(store_test::DB), target);
        EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
        g_server_state.store(ERR_SUCCESS);
        cache_->invalidate_database(store_test::DB, true);
        LongValueRegistry* r = rowdb_.long_values;
        if (ts_ != nullptr) TableStorage::destroy(ts_);
        ts_ = nullptr;
        lv_registry_free(r);
        close_db();
      });
      stop_cache();
    }
  }
}

}  // namespace damaged_access_test
