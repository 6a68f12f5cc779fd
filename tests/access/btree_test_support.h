// Shared helpers of the B-tree tests: a bare page file of any page size in its own cache,
// index descriptions for integer, binary-string and two-column keys, key values as nodes,
// an independent model ordering of keys, a row source answering from the model's rows, and
// trees laid out directly (leaves through the leaf insertion, internal levels by hand)
// since splits are not part of the index pages yet.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../cache/db_page_ops.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_page.h"
#include "runtime/engine_heap.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_guard.h"
#include "runtime/error_codes.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/packed_decimal.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/collation.h"
#include "runtime/engine_heap.h"

struct DbFileSet;
// test_double_value_services.cpp: the database collation and blank padding the string
// types read (nullptr: the plain byte order).
void test_access_set_strings(const Collation* collation, bool padding);
// tests/cache/test_double_vbuf_database.cpp: a current database (block limit 0: none).
void test_vbuf_set_database(uint32_t block_limit, DbFileSet* files);

namespace btree_test {

constexpr uint8_t DB = 4;
constexpr uint32_t TABLE = 700;

// One key column value of the model: NULL, an integer or a byte string.
struct Col {
  bool null = false;
  int64_t i = 0;
  std::string s;
};
using Key = std::vector<Col>;

// Dec: DECIMAL(12,2) values, held by the model as hundredths in Col::i.
// Exact, NoCase and Dict: character keys under three database collations (see
// collated_order below).
enum class KeyKind { Int, Str, IntDescStr, Dec, Exact, NoCase, Dict };

inline bool is_collated(KeyKind k) { return k == KeyKind::Exact || k == KeyKind::NoCase || k == KeyKind::Dict; }

// The three collations' orders, written from their definitions rather than from the
// collation tables:
// - Exact: byte order, no padding (a proper prefix sorts first, "ab" < "ab ").
// - NoCase: ASCII letters folded, blank padding (the shorter text goes on with blanks, so
//   "ab" = "AB  ").
// - Dict: a case-sensitive dictionary order a < A < b < B ... < z < Z placed where 'A'
//   is in byte order, the other bytes keeping byte order around the letters; no padding.
inline int dict_rank(uint8_t c) {
  if (c <= 64) return c;
  if (c >= 'a' && c <= 'z') return 65 + 2 * (c - 'a');
  if (c >= 'A' && c <= 'Z') return 66 + 2 * (c - 'A');
  if (c <= 96) return 65 + 52 + (c - 91);
  return 65 + 52 + 6 + (c - 123);
}
inline int collated_order(KeyKind kind, const std::string& a, const std::string& b) {
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  if (kind == KeyKind::NoCase) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      auto fold = [](const std::string& s, size_t i) {
        int c = i < s.size() ? uint8_t(s[i]) : ' ';
        return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
      };
      int d = fold(a, i) - fold(b, i);
      if (d != 0) return sign(d);
    }
    return 0;
  }
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = uint8_t(a[i]), y = uint8_t(b[i]);
    int d = kind == KeyKind::Dict ? dict_rank(x) - dict_rank(y) : int(x) - int(y);
    if (d != 0) return sign(d);
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The collation tables of the three kinds, built once.
inline const Collation* collation_for(KeyKind kind) {
  static const Collation* tables[3] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    auto* exact = new Collation();
    cpt_init(exact);
    cpt_build_case_tables(exact, nullptr, false, false);
    auto* nocase = new Collation();
    cpt_init(nocase);
    cpt_build_case_tables(nocase, nullptr, true, true);
    // Dictionary order: the bytes listed in their sorting order, weights their places.
    std::vector<uint8_t> sequence;
    for (int c = 0; c < 'A'; ++c) sequence.push_back(uint8_t(c));
    for (int c = 0; c < 26; ++c) {
      sequence.push_back(uint8_t('a' + c));
      sequence.push_back(uint8_t('A' + c));
    }
    for (int c = 'A'; c < 256; ++c)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) sequence.push_back(uint8_t(c));
    uint8_t order[256];
    for (size_t i = 0; i < sequence.size(); ++i) order[sequence[i]] = uint8_t(i);
    auto* dict = new Collation();
    cpt_init(dict);
    cpt_build_case_tables(dict, order, false, true);
    tables[0] = exact;
    tables[1] = nocase;
    tables[2] = dict;
  });
  return kind == KeyKind::NoCase ? tables[1] : kind == KeyKind::Dict ? tables[2] : tables[0];
}

// Installs a kind's collation and padding as the current database's for a scope.
class CollationScope {
 public:
  explicit CollationScope(KeyKind kind) : active_(is_collated(kind)) {
    if (!active_) return;
    test_access_set_strings(collation_for(kind), kind == KeyKind::NoCase);
    test_vbuf_set_database(heap_oversize_limit(), nullptr);
  }
  ~CollationScope() {
    if (!active_) return;
    test_vbuf_set_database(0, nullptr);
    test_access_set_strings(nullptr, false);
  }
  CollationScope(const CollationScope&) = delete;
  CollationScope& operator=(const CollationScope&) = delete;

 private:
  bool active_;
};

// Compares keys as the index must order them, from the values themselves.
struct KeyOrder {
  KeyKind kind;
  int col(const Col& a, const Col& b, bool is_int, bool ascending) const {
    if (a.null || b.null) return a.null == b.null ? 0 : (a.null ? -1 : 1);
    int r = is_int ? (a.i < b.i ? -1 : a.i > b.i ? 1 : 0)
            : is_collated(kind) ? collated_order(kind, a.s, b.s)
                                : (a.s < b.s ? -1 : a.s > b.s ? 1 : 0);
    return ascending ? r : -r;
  }
  int operator()(const Key& a, const Key& b) const {
    for (size_t c = 0; c < a.size() && c < b.size(); ++c) {
      bool is_int = kind == KeyKind::Int || kind == KeyKind::Dec || (kind == KeyKind::IntDescStr && c == 0);
      bool asc = !(kind == KeyKind::IntDescStr && c == 0);
      int r = col(a[c], b[c], is_int, asc);
      if (r != 0) return r;
    }
    return 0;
  }
};

inline void register_types_once() {
  static std::once_flag once;
  std::call_once(once, [] { type_register_builtins(); });
}

// Nodes holding a key's values (owned here).
class KeyNodes {
 public:
  KeyNodes() = default;
  KeyNodes(const KeyNodes&) = delete;
  KeyNodes& operator=(const KeyNodes&) = delete;
  ~KeyNodes() { clear(); }
  void set(const BtreeIndex& index, const Key& key) {
    clear();
    // Each node in a heap block of its own: the engine heaps keep a value beside its node.
    for (size_t c = 0; c < key.size(); ++c) {
      auto* block = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
      std::memset(static_cast<void*>(block), 0, sizeof(ExprNode));
      nodes_.push_back(block);
    }
    for (size_t c = 0; c < key.size(); ++c) {
      ExprNode& n = *nodes_[c];
      n.type.descriptor = index.columns[c].type;
      n.type.param = index.columns[c].param;
      if (key[c].null) {
        n.flags = EXPR_NULL | EXPR_EVALUATED;
      } else if (n.type.descriptor->type_code() == TYPE_INT) {
        n.type.descriptor->set_int(&n, int32_t(key[c].i));
        n.flags = EXPR_EVALUATED;
      } else if (n.type.descriptor->type_code() == TYPE_DECIMAL) {
        int64_t v = key[c].i;
        char text[40];
        std::snprintf(text, sizeof text, "%s%lld.%02lld", v < 0 ? "-" : "", (long long)(std::llabs(v) / 100),
                      (long long)(std::llabs(v) % 100));
        PackedDecimal buf[64];
        dec_parse_digits(text, 0, buf, 20);
        n.type.descriptor->set_literal(&n, buf, index.columns[c].param);
        n.flags |= EXPR_EVALUATED;  // keeps the ownership of the value set_literal made
      } else {
        val_set_bytes(&n, key[c].s.data(), uint32_t(key[c].s.size()));
      }
    }
    ptrs_.assign(nodes_.begin(), nodes_.end());
  }
  ExprNode* const* data() const { return ptrs_.data(); }
  uint32_t size() const { return uint32_t(ptrs_.size()); }
  ExprNode* at(size_t i) { return nodes_[i]; }

 private:
  void clear() {
    for (ExprNode* n : nodes_) {
      if (!(n->flags & EXPR_NULL) && n->type.descriptor != nullptr) {
        if (n->type.descriptor->type_code() == TYPE_DECIMAL) dec_node_release(n);
        else if (n->type.descriptor->type_code() != TYPE_INT) val_drop_owned(n);
      }
      heap_free(n);
    }
    nodes_.clear();
    ptrs_.clear();
  }
  std::vector<ExprNode*> nodes_;
  std::vector<ExprNode*> ptrs_;
};

inline uint64_t row_key(BtreeRowId r) { return (uint64_t(r.page) << 8) | r.slot; }

// The rows' key columns, answered from the model (the table's rows in the server).
class ModelRows final : public BtreeRowSource {
 public:
  explicit ModelRows(KeyKind kind) : order_{kind} {}
  void put(BtreeRowId row, const Key& key) {
    std::lock_guard<std::mutex> g(mutex_);
    rows_[row_key(row)] = key;
  }
  // The row becomes one the comparisons cannot read (BTREE_ROW_UNREADABLE).
  void forget(BtreeRowId row) {
    std::lock_guard<std::mutex> g(mutex_);
    rows_.erase(row_key(row));
  }
  int compare_column(const BtreeIndex* index, BtreeRowId row, uint32_t column, ExprNode* value) override {
    Key k;
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = rows_.find(row_key(row));
      if (it == rows_.end()) return BTREE_ROW_UNREADABLE;
      k = it->second;
    }
    reads.fetch_add(1);
    const Col& c = k[column];
    if (index->columns[column].type->type_code() == TYPE_DECIMAL || is_collated(order_.kind)) {
      // The row's value as a node, compared by its type (character values under the
      // current database's collation, as the table's rows compare).
      if (c.null || (value->flags & EXPR_NULL))
        return (c.null && (value->flags & EXPR_NULL)) ? 0 : (c.null ? -1 : 1);
      KeyNodes row_nodes;
      row_nodes.set(*index, k);
      int r = index->columns[column].type->compare(&row_nodes.at(column)->value, &value->value);
      return r == TYPE_CMP_LESS ? -1 : r == TYPE_CMP_GREATER ? 1 : 0;
    }
    Col v;
    if (value->flags & EXPR_NULL) {
      v.null = true;
    } else if (index->columns[column].type->type_code() == TYPE_INT) {
      v.i = value->value.i32;
    } else {
      uint8_t buf[512];
      uint32_t len = sizeof buf;
      value->type.descriptor->get_bytes(value, buf, &len);
      v.s.assign(reinterpret_cast<const char*>(buf), len);
    }
    bool is_int = index->columns[column].type->type_code() == TYPE_INT;
    // Ascending order here: the index applies the column's direction.
    return order_.col(c, v, is_int, true);
  }
  std::atomic<uint64_t> reads{0};

 private:
  KeyOrder order_;
  std::mutex mutex_;
  std::map<uint64_t, Key> rows_;
};

// A bare page file of `pages` pages of 1 << shift bytes in a cache of `budget` pages.
class BtreeFile {
 public:
  BtreeFile(uint32_t shift, uint32_t pages, uint32_t budget) : shift_(shift), pages_(pages) {
    fd_ = cache_test::make_page_file(pages, 1u << shift);
    cache_test::attach_bare_file(&file_, &os_, fd_, "btree.db", shift, pages, &set_, DB);
    cache_ = cache_test::start_test_cache(shift, budget);
  }
  ~BtreeFile() {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&set_);
    set_.files[0] = nullptr;
    if (fd_ >= 0) ::close(fd_);
    cache_test::reset_test_state();
  }
  uint32_t page_size() const { return 1u << shift_; }
  uint32_t new_page() {
    EXPECT_LT(next_page_, pages_);
    return next_page_++;
  }

 private:
  class BareFile : public DatabaseFile {
   public:
    void before_update(CacheFrame*) override {}
    int check_page(const void*, uint32_t) override { return 0; }
  };
  uint32_t shift_;
  uint32_t pages_;
  int fd_ = -1;
  OsFile os_{};
  BareFile file_;
  DbFileSet set_;
  PageCache* cache_ = nullptr;
  uint32_t next_page_ = 1;
};

// The index description of a key kind on pages of `page_size` bytes.
inline void describe_index(BtreeIndex* index, KeyKind kind, uint32_t page_size) {
  register_types_once();
  index->database = DB;
  index->page_size = page_size;
  index->table_id = TABLE;
  index->index_id = 3;
  index->wide = !btree_layout_fits(false, page_size);
  const TypeDescriptor* int_type = type_descriptor_for(TYPE_INT);
  const TypeDescriptor* bin = type_descriptor_for(TYPE_BINARY);
  switch (kind) {
    case KeyKind::Int:
      index->key_columns = index->prefix_columns = 1;
      index->columns[0] = BtreeKeyColumn{int_type, 0, true, 4};
      index->whole_key = true;
      break;
    case KeyKind::Str:
      // Sixteen-byte strings of which eight are stored: equal prefixes go to the rows.
      index->key_columns = index->prefix_columns = 1;
      index->columns[0] = BtreeKeyColumn{bin, 254, true, 254};
      index->last_column_bytes = 8;
      break;
    case KeyKind::Dec:
      // Ten stored bytes: longer encodings are decided by the rows.
      index->key_columns = index->prefix_columns = 1;
      index->columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_DECIMAL), type_param_decimal(12, 2), true, 10};
      index->last_column_bytes = 4;
      break;
    case KeyKind::Exact:
    case KeyKind::NoCase:
    case KeyKind::Dict:
      // Character strings of up to 20 bytes of which eight are stored: longer ones and
      // equal prefixes go to the rows.
      index->key_columns = index->prefix_columns = 1;
      index->columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_VARCHAR), 254, true, 254};
      index->last_column_bytes = 8;
      break;
    case KeyKind::IntDescStr:
      index->key_columns = index->prefix_columns = 2;
      index->columns[0] = BtreeKeyColumn{int_type, 0, false, 4};
      index->columns[1] = BtreeKeyColumn{bin, 254, true, 254};
      index->last_column_bytes = 5;
      break;
  }
  index->key_width = btree_max_key_size(index);
}

// Formats an empty leaf (not a root) at `page`.
inline void format_page(const BtreeIndex& index, uint32_t page, uint16_t flags) {
  PageWriteGuard g = page_cache()->fix_blank(DB, page);
  g.mark_changed();
  uint8_t* d = g.data();
  std::memset(d, 0, index.page_size);
  btree_put32(d, page);
  btree_put16(d + 4, BTREE_PAGE_TYPE | flags);
  btree_put16(d + 8, index.page_size - BTREE_HEADER_SIZE);
  btree_put16(d + 18, btree_table_field(index.table_id));
  if (flags & BTREE_LEAF) btree_entry_set_key_offset(d + BTREE_HEADER_SIZE, index.wide, index.page_size - BTREE_HEADER_SIZE);
}

struct Entry {
  Key key;
  BtreeRowId row;
};

// Appends an entry at the end of a leaf through the leaf insertion (no room: false).
inline bool append_to_leaf(BtreeIndex* index, uint32_t leaf, const Entry& e) {
  KeyNodes nodes;
  nodes.set(*index, e.key);
  IndexSearchKey key;
  ikey_init_from_values(&key, index, nodes.data(), nodes.size(), false);
  PageWriteGuard g = page_cache()->fix_update(DB, leaf);
  IndexSearchPos pos;
  pos.target = e.row;
  pos.position = btree_count(g.data());
  // No search ran: the neighbour's key is compared in full (shared when equal).
  pos.run_offset = 0xffff;
  return btree_leaf_insert(index, &key, &pos, &g, false) == 1;
}

// Writes an internal page: separators (copies of the last entry of each child but the
// last) and children.
inline void write_internal(const BtreeIndex& index, uint32_t page, bool root, const std::vector<Entry>& separators,
                           const std::vector<uint32_t>& children) {
  format_page(index, page, root ? BTREE_ROOT : 0);
  PageWriteGuard g = page_cache()->fix_update(DB, page);
  uint8_t* d = g.data();
  uint32_t slot = btree_internal_slot(&index);
  uint32_t heap = index.page_size - BTREE_HEADER_SIZE;
  uint32_t n = uint32_t(separators.size());
  for (uint32_t i = 0; i < n; ++i) {
    KeyNodes nodes;
    nodes.set(index, separators[i].key);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index, nodes.data(), nodes.size(), false);
    heap -= slot;
    std::memcpy(d + BTREE_HEADER_SIZE + heap, key.area, key.length);
    uint8_t* e = d + BTREE_HEADER_SIZE + i * BTREE_INTERNAL_ENTRY;
    btree_put32(e, separators[i].row.page);
    e[4] = separators[i].row.slot;
    BtreeEntryWord w;
    w.index_id = index.index_id;
    w.key_offset = heap;
    btree_entry_pack(e, index.wide, w);
    btree_put32(e + 8, children[i]);
  }
  btree_put32(d + BTREE_HEADER_SIZE + n * BTREE_INTERNAL_ENTRY + 8, children[n]);
  btree_put16(d + 6, n);
  btree_put16(d + 8, heap);
  EXPECT_GE(heap, BTREE_INTERNAL_ENTRY * (n + 1));
}

// A two-level tree of sorted entries: leaves filled to `per_leaf` entries each (or until
// full), linked both ways, under an internal root at `root`. Answers the leaves.
inline std::vector<uint32_t> build_tree(BtreeIndex* index, BtreeFile* file, const std::vector<Entry>& sorted,
                                        uint32_t per_leaf) {
  uint32_t root = file->new_page();
  index->root = root;
  std::vector<uint32_t> leaves;
  std::vector<Entry> separators;
  size_t i = 0;
  while (i < sorted.size() || leaves.empty()) {
    uint32_t leaf = file->new_page();
    format_page(*index, leaf, BTREE_LEAF);
    if (!leaves.empty()) {
      PageWriteGuard g = page_cache()->fix_update(DB, leaf);
      btree_put32(g.data() + 10, leaves.back());
      PageWriteGuard p = page_cache()->fix_update(DB, leaves.back());
      btree_put32(p.data() + 14, leaf);
    }
    uint32_t put = 0;
    while (i < sorted.size() && put < per_leaf && append_to_leaf(index, leaf, sorted[i])) {
      ++i;
      ++put;
    }
    EXPECT_GT(put, 0u);
    if (put == 0) break;
    if (i < sorted.size()) separators.push_back(sorted[i - 1]);
    leaves.push_back(leaf);
  }
  if (leaves.size() == 1) {
    // One leaf: it becomes the root's content.
    PageReadGuard src = page_cache()->fix_read(DB, leaves[0]);
    PageWriteGuard dst = page_cache()->fix_update(DB, root);
    std::memcpy(dst.data(), src.data(), index->page_size);
    btree_put32(dst.data(), root);
    btree_put16(dst.data() + 4, btree_flags(dst.data()) | BTREE_ROOT);
    return {root};
  }
  write_internal(*index, root, true, separators, leaves);
  return leaves;
}

// A root leaf at a new page of the file.
inline void make_root_leaf(BtreeIndex* index, BtreeFile* file) {
  index->root = file->new_page();
  format_page(*index, index->root, BTREE_ROOT | BTREE_LEAF);
}

}  // namespace btree_test
