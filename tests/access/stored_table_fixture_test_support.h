// The stored-table fixture the access tests share: a new table of the row tests with the
// database's long-value registry, the test's row-lock double installed for the whole test,
// the instance's list of indexes, and indexes of one binary column of table 500 whose
// leaves keep eight bytes of the key (longer equal prefixes are decided by reading the
// rows). One fixture per test; not thread-safe beyond what the table's own latches give.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "access/btree_handle_visitors.h"
#include "access/index_flags.h"
#include "access/long_value.h"
#include "access/stored_table.h"
#include "row_test_support.h"

namespace row_test {

inline void open_binary_column_index(BtreeIndex* index, uint16_t id, uint32_t table_column, bool unique,
                                     BtreeRowSource* rows) {
  index->database = store_test::DB;
  index->page_size = store_test::PAGE;
  index->table_id = 500;
  index->index_id = id;
  index->wide = !btree_layout_fits(false, store_test::PAGE);
  index->key_columns = index->prefix_columns = 1;
  index->columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_BINARY), 254, true, 254, uint16_t(table_column)};
  index->last_column_bytes = 8;
  index->key_width = btree_max_key_size(index);
  index->unique = unique;
  index->index_flags = unique ? IDX_UNIQUE : IDX_DUPLICATES;
  index->root = btree_create_root(store_test::DB, store_test::PAGE, index->wide, 0, 500);
  ASSERT_NE(index->root, 0u);
  index->rows = rows;
  index->handles = btree_cache_handle_notifier();
}

// `Locks` is the row-lock double (a StabLockServices) every stored-table call of the test
// goes through.
template <class Locks>
class StoredTableFixture : public RowTableTest {
 protected:
  void SetUp() override {
    RowTableTest::SetUp();
    stab_set_lock_services(&locks_);
  }
  void TearDown() override {
    stab_set_lock_services(nullptr);
    if (cache_ != nullptr) stop_cache();
    RowTableTest::TearDown();
  }

  // Opens a new table with the long-value registry the database keeps.
  void open_new_table() {
    open_table(true);
    rowdb_.long_values = lv_registry_create();
  }
  void close_new_table() {
    LongValueRegistry* r = rowdb_.long_values;
    close_table();
    lv_registry_free(r);
  }

  void init(StabInstance* inst, RowLock* lock, RowLock* spare, uint8_t isolation = 0) {
    stab_init(inst, ts_, &layout_, 7, lock, spare);
    inst->isolation = isolation;
    inst->indexes = index_list_.data();
    inst->index_count = static_cast<uint32_t>(index_list_.size());
  }
  void init(StabInstance* inst, uint8_t isolation = 0) { init(inst, &lock_, &spare_, isolation); }

  // Column 0 a short binary, column 1 a long binary.
  void make_long_layout() {
    cols_.assign(2, RowColumn{});
    cols_[0].type = type_descriptor_for(TYPE_BINARY);
    cols_[0].param = 254;
    cols_[0].nullable = true;
    cols_[1].type = type_descriptor_for(TYPE_LONG_BINARY);
    cols_[1].param = 0;
    cols_[1].nullable = true;
    layout_ = RowLayout{};
    layout_.table_id = 500;
    layout_.column_count = 2;
    layout_.columns = cols_.data();
    layout_.user_table = true;
    rowlayout_finish(&layout_);
  }
  // `n` pseudo-random bytes, the same for the same seed.
  static std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 23);
    }
    return s;
  }

  // The value a node holds, "<null>" for NULL.
  static std::string bytes_of(ExprNode* n) {
    if (n->flags & EXPR_NULL) return "<null>";
    ValueBufferCore* b = val_buffer(n);
    std::string out(b->length, '\0');
    b->copy_out(out.data(), b->length);
    return out;
  }
  // Fresh NULL nodes for the layout's columns.
  RowNodes fresh_nodes() {
    RowNodes n(layout_.column_count);
    for (uint32_t i = 0; i < layout_.column_count; ++i) {
      n[i].type.descriptor = cols_[i].type;
      n[i].type.param = cols_[i].param;
      n[i].flags = EXPR_NULL;
    }
    return n;
  }

  Locks locks_;
  RowLock lock_{};
  RowLock spare_{};
  std::vector<BtreeIndex*> index_list_;
};

}  // namespace row_test
