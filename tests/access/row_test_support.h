// Shared helpers of the row storage tests: a table of binary-string columns stored in a
// real database file through the page cache, values made from a seed so that expected rows
// are recomputed instead of kept, and the chain walk that checks a chain's links.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../cache/store_db_fixture.h"
#include "access/row_page.h"
#include "access/table_storage.h"
#include "catalog/system_tables.h"
#include "runtime/engine_heap.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace row_test {

using store_test::in_task;
using cache_test::fatal_code_of;

// One row as the tests describe it: per column NULL or its bytes.
// Zeroed expression nodes of one row, each in an engine heap block as the engine's nodes are
// (a value set on a node is allocated next to it); given back when the holder goes.
class RowNodes {
 public:
  explicit RowNodes(uint32_t count) : nodes_(count) {
    for (ExprNode*& n : nodes_) {
      n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
      std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
    }
  }
  RowNodes(RowNodes&&) noexcept = default;
  RowNodes(const RowNodes&) = delete;
  RowNodes& operator=(const RowNodes&) = delete;
  RowNodes& operator=(RowNodes&&) = delete;
  ~RowNodes() {
    for (ExprNode* n : nodes_) heap_free(n);
  }
  ExprNode& operator[](size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  // The nodes as the row routines take them.
  ExprNode* const* pointers() const { return nodes_.data(); }

 private:
  std::vector<ExprNode*> nodes_;
};

struct RowValues {
  std::vector<bool> present;
  std::vector<std::string> bytes;
};

inline void register_types_once() {
  static bool done = false;
  if (!done) {
    type_register_builtins();
    done = true;
  }
}

// A table of `columns` nullable BINARY(254) columns in the database of StoreDbTest.
class RowTableTest : public store_test::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    register_types_once();
  }

  void make_layout(uint32_t columns, uint32_t table_id = 500) {
    cols_.assign(columns, RowColumn{});
    for (auto& c : cols_) {
      c.type = type_descriptor_for(TYPE_BINARY);
      c.param = 254;
      c.nullable = true;
    }
    layout_ = RowLayout{};
    layout_.table_id = table_id;
    layout_.column_count = columns;
    layout_.columns = cols_.data();
    // The catalog's rule: ids below its floor are system tables.
    layout_.user_table = !table_id_is_system(table_id);
    rowlayout_finish(&layout_);
  }

  // Opens (or creates) the database and attaches the table's storage; a new table's chains
  // are empty with known counts, a reopened one takes the figures saved at close.
  void open_table(bool create) {
    ASSERT_EQ(open_db(ext0_, create), 0);
    rowdb_ = RowStoreDb{};
    rowdb_.cache_number = store_test::DB;
    rowdb_.files = set_.get();
    rowdb_.wide_table_ids = wide_ids_;
    rowdb_.page_runs = page_runs_;
    rowdb_.page_order_scans = page_order_;
    rowpg_storage_sizes(&rowdb_, store_test::PAGE);
    ts_ = TableStorage::create(nullptr, &rowdb_, -1);
    if (create) {
      ts_->primary.page_count = 0;
      ts_->overflow.page_count = 0;
    } else {
      ts_->primary = saved_primary_;
      ts_->overflow = saved_overflow_;
      ts_->live_rows = saved_rows_;
      ts_->stored_records = saved_rows_;
      rowpg_hints_rebuild(ts_, &layout_, &ts_->primary);
      rowpg_hints_rebuild(ts_, &layout_, &ts_->overflow);
    }
  }

  // Saves the chain figures as the catalog would, writes everything and closes.
  void close_table() {
    saved_primary_ = PageChain{};
    saved_primary_.first = ts_->primary.first;
    saved_primary_.last = ts_->primary.last;
    saved_primary_.page_count = ts_->primary.page_count;
    saved_primary_.reserve = ts_->primary.reserve;
    saved_overflow_ = PageChain{};
    saved_overflow_.first = ts_->overflow.first;
    saved_overflow_.last = ts_->overflow.last;
    saved_overflow_.page_count = ts_->overflow.page_count;
    saved_rows_ = ts_->live_rows;
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    flush_all();
    checkpoint();
    clean_close();
  }

  // Nodes for a row (owned by the caller through `nodes`).
  RowNodes nodes_for(const RowValues& row) {
    RowNodes nodes(layout_.column_count);
    for (uint32_t i = 0; i < layout_.column_count; ++i) {
      nodes[i].type.descriptor = cols_[i].type;
      nodes[i].type.param = cols_[i].param;
      if (row.present[i]) {
        val_set_bytes(&nodes[i], row.bytes[i].data(), static_cast<uint32_t>(row.bytes[i].size()));
      } else {
        nodes[i].flags = EXPR_NULL | EXPR_EVALUATED;
      }
    }
    return nodes;
  }
  static void drop_nodes(RowNodes& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!(nodes[i].flags & EXPR_NULL)) val_drop_owned(&nodes[i]);
  }

  RowLocator insert(const RowValues& row) {
    RowNodes nodes = nodes_for(row);
    RowLocator loc;
    rowpg_insert_no_hint(&loc, ts_, &layout_, nodes.pointers());
    drop_nodes(nodes);
    return loc;
  }

  RowValues read(const RowLocator& loc) {
    RowNodes nodes(layout_.column_count);
    std::vector<ExprNode*> ptrs;
    for (uint32_t i = 0; i < layout_.column_count; ++i) {
      nodes[i].type.descriptor = cols_[i].type;
      nodes[i].type.param = cols_[i].param;
      nodes[i].flags = EXPR_NULL;
      ptrs.push_back(&nodes[i]);
    }
    rowpg_read_row(&loc, ts_, &layout_, ptrs.data());
    RowValues out;
    for (size_t i = 0; i < nodes.size(); ++i) {
      ExprNode& n = nodes[i];
      bool present = !(n.flags & EXPR_NULL);
      out.present.push_back(present);
      std::string s;
      if (present) {
        ValueBufferCore* b = val_buffer(&n);
        s.resize(b->length);
        b->copy_out(s.data(), b->length);
      }
      out.bytes.push_back(s);
    }
    drop_nodes(nodes);
    return out;
  }

  // Walks a chain by its links: answers the pages in order and checks every back link.
  std::vector<uint32_t> walk(const PageChain& chain) {
    std::vector<uint32_t> pages;
    uint32_t back = 0;
    for (uint32_t p = chain.first; p != 0;) {
      CacheFrame* f = cache_->fix_for_read(store_test::DB, p);
      EXPECT_EQ(page_back(f->data), back) << "page " << p;
      EXPECT_EQ(page_type(f->data), PAGE_TYPE_ROW);
      pages.push_back(p);
      back = p;
      p = page_next(f->data);
      cache_->unfix(f);
      if (pages.size() > 1000000) break;
    }
    if (!pages.empty()) {
      EXPECT_EQ(pages.back(), chain.last);
    }
    return pages;
  }

  std::vector<RowColumn> cols_;
  RowLayout layout_;
  RowStoreDb rowdb_;
  TableStorage* ts_ = nullptr;
  bool wide_ids_ = true;
  bool page_runs_ = false;
  bool page_order_ = true;  // the database lets table scans follow page bitmaps
  uint32_t ext0_ = 0;  // extended option word 0 of a created database
  PageChain saved_primary_;
  PageChain saved_overflow_;
  uint64_t saved_rows_ = 0;
};

}  // namespace row_test
