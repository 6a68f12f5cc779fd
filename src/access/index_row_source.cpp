// The sorted row source of index builds.
#include "access/index_row_source.h"

#include <algorithm>
#include <cstring>

#include "access/row_fix_internal.h"
#include "access/row_page.h"
#include "access/table_storage.h"
#include "cache/page_header.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/task_wait.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

TableIndexRowSource::~TableIndexRowSource() { close(); }

void TableIndexRowSource::close() {
  for (ExprNode* n : nodes_) {
    if (n == nullptr) continue;
    if (!(n->flags & EXPR_NULL)) n->type.descriptor->release_value(n);
    heap_free(n);
  }
  nodes_.clear();
  ids_.clear();
  order_.clear();
  at_ = 0;
}

uint32_t TableIndexRowSource::prepare() {
  close();
  key_count_ = std::min(index_->key_columns, BTREE_MAX_KEY_COLUMNS);
  uint32_t columns[BTREE_MAX_KEY_COLUMNS];
  for (uint32_t c = 0; c < key_count_; ++c) {
    const uint16_t rc = index_->columns[c].row_column;
    columns[c] = rc == BTREE_ROW_COLUMN_AT_KEY ? c : rc;
    if (columns[c] >= layout_->column_count) return ERR_TEXT_GENERATION;
  }
  std::vector<ExprNode*> dest(layout_->column_count, nullptr);
  uint32_t page;
  {
    QueueLockGuard g(&storage_->lock);
    page = storage_->primary.first;
  }
  for (uint32_t hops = 0; page != 0 && hops < (1u << 28); ++hops) {
    std::vector<uint8_t> live;
    uint32_t next;
    {
      // The chain's links come from the file: a damaged page ends the build with 292.
      PageReadGuard g = rowfix_read_linked(storage_->db, page);
      if (!g) return rowfix_report_damaged(storage_->db, layout_, page);
      const uint8_t* data = g.data();
      const uint32_t n = rowpg_slot_count(data);
      for (uint32_t s = 0; s < n; ++s) {
        if (rowpg_slot_offset(data, s) == 0) continue;
        const uint8_t* p = rowfix_piece_at(data, s);
        if (!piece_has(p, PIECE_CONTINUATION | PIECE_HIDDEN | PIECE_DELETED)) live.push_back(uint8_t(s));
      }
      next = page_next(data);
    }
    for (uint8_t slot : live) {
      if (sched_yield(1) != 0) return ERR_INTERRUPTED;
      const size_t base = nodes_.size();
      for (uint32_t c = 0; c < key_count_; ++c) {
        auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
        if (n == nullptr) return ERR_OUT_OF_MEMORY;
        std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
        const RowColumn& col = layout_->columns[columns[c]];
        n->type.descriptor = col.type;
        n->type.param = col.param;
        n->flags = EXPR_NULL;
        nodes_.push_back(n);
        dest[columns[c]] = n;
      }
      RowLocator l;
      l.page = page;
      l.slot = slot;
      const uint32_t read = rowpg_read_row(&l, storage_, layout_, dest.data());
      for (uint32_t c = 0; c < key_count_; ++c) dest[columns[c]] = nullptr;
      if (read != 0) return read;
      (void)base;
      ids_.push_back(BtreeRowId{page, slot});
    }
    page = next;
  }
  // The index's order: the key columns in their directions (NULL first, or with the
  // database's NULL ordering last in a descending column), then the row id.
  order_.resize(ids_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  const uint32_t k = key_count_;
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    for (uint32_t c = 0; c < k; ++c) {
      const ExprNode* x = nodes_[size_t(a) * k + c];
      const ExprNode* y = nodes_[size_t(b) * k + c];
      const bool xn = (x->flags & EXPR_NULL) != 0, yn = (y->flags & EXPR_NULL) != 0;
      const bool asc = index_->columns[c].ascending;
      if (xn || yn) {
        if (xn && yn) continue;
        const bool null_last = index_->null_ordered && !asc;
        return xn != null_last;
      }
      int r = x->type.descriptor->compare(&x->value, &y->value);
      if (r == TYPE_CMP_EQUAL) continue;
      return (r == TYPE_CMP_LESS) == asc;
    }
    return btree_row_id_order(ids_[a], ids_[b]) == IDXPOS_LESS;
  });
  at_ = 0;
  return ERR_SUCCESS;
}

ExprNode* const* TableIndexRowSource::next(BtreeRowId* row) {
  if (at_ >= order_.size()) return nullptr;
  const uint32_t i = order_[at_++];
  *row = ids_[i];
  return nodes_.data() + size_t(i) * key_count_;
}

TableIndexRowSource* tacc_index_row_source(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout,
                                           uint32_t* status) {
  auto* source = new TableIndexRowSource(index, storage, layout);
  *status = source->prepare();
  if (*status != ERR_SUCCESS) {
    delete source;
    return nullptr;
  }
  return source;
}

uint32_t istore_build_bottom_up(BtreeIndex* index, TableStorage* storage, const RowLayout* layout) {
  uint32_t status = ERR_SUCCESS;
  TableIndexRowSource* source = tacc_index_row_source(index, storage, layout, &status);
  if (source == nullptr) return status;
  int r = btree_build_from_rows(index, source);
  delete source;
  return r == BTREE_CORRUPT ? uint32_t(ERR_TEXT_GENERATION) : uint32_t(r);
}
