// The index part of the table check. See btree_table_check.h.
#include "access/btree_table_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "access/trie_index.h"
#include "cache/page_bitmap.h"
#include "cache/row_set.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_wait.h"

namespace {

constexpr uint32_t MAX_DEPTH = 64;

// The key bytes of leaf entry i (sound page), without the row-id room's interpretation.
std::string leaf_key(const BtreeIndex* index, const uint8_t* page, uint32_t i) {
  uint32_t k = btree_entry_key_offset(btree_entry(page, i), index->wide);
  uint32_t next = k;
  uint32_t n = btree_count(page);
  for (uint32_t j = i + 1; j <= n && next == k; ++j) next = btree_entry_key_offset(btree_entry(page, j), index->wide);
  return std::string(reinterpret_cast<const char*>(page + BTREE_HEADER_SIZE + k), next - k);
}

std::string internal_key(const BtreeIndex* index, const uint8_t* page, uint32_t i) {
  uint32_t k = btree_entry_key_offset(btree_entry(page, i), index->wide);
  uint32_t end = index->page_size - BTREE_HEADER_SIZE;
  uint32_t len = std::min(btree_internal_slot(index), end - k);
  return std::string(reinterpret_cast<const char*>(page + BTREE_HEADER_SIZE + k), len);
}

// ikey_compare of two stored keys (a as the target), past the row-id room.
int compare_keys(const BtreeIndex* index, const std::string& a, const std::string& b) {
  uint32_t room = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  if (a.size() < room || b.size() < room) return BTREE_CORRUPT;
  return ikey_compare(index, reinterpret_cast<const uint8_t*>(a.data()) + room, uint32_t(a.size() - room),
                      reinterpret_cast<const uint8_t*>(b.data()) + room, uint32_t(b.size() - room),
                      index->prefix_columns);
}

int fail(BtreeCheckResult* result, int finding, uint32_t page) {
  result->finding = finding;
  result->page = page;
  return finding;
}

// The leaves the chain walk met, as a sorted list (the table check's usual modes).
struct SortedLeaves {
  std::vector<uint32_t> pages;
  bool seen(uint32_t page) const { return std::find(pages.begin(), pages.end(), page) != pages.end(); }
  bool add(uint32_t page) {
    pages.push_back(page);
    return true;
  }
  void done_adding() { std::sort(pages.begin(), pages.end()); }
  // Removes a met leaf; false when the walk did not meet it.
  bool take(uint32_t page) {
    auto it = std::lower_bound(pages.begin(), pages.end(), page);
    if (it == pages.end() || *it != page) return false;
    pages.erase(it);
    return true;
  }
  bool left(uint32_t* page) const {
    if (pages.empty()) return false;
    *page = pages.front();
    return true;
  }
};

// The leaves as a page bitmap whose chunks live in the temporary file: a large index's
// leaf set is bounded by the cache rather than by the heap.
struct BitmapLeaves {
  PageBitmap* bitmap;
  bool seen(uint32_t page) const { return bitmap->test(page) != 0; }
  bool add(uint32_t page) {
    bitmap->set(page);
    return true;
  }
  void done_adding() {}
  bool take(uint32_t page) {
    if (!bitmap->test(page)) return false;
    bitmap->clear(page);
    return true;
  }
  bool left(uint32_t* page) const {
    // Results carry the temporary file's bits, so a found page is never 0.
    uint32_t p = bitmap->next(0);
    if (p == 0) return false;
    *page = p & 0x0FFFFFFFu;
    return true;
  }
};

template <typename Leaves>
struct TreeWalk {
  const BtreeIndex* index;
  Leaves* leaves;  // met leaves are taken out as the tree reaches them
  BtreeCheckResult* result;
  int leaf_depth = -1;

  // Keys of the subtree must lie between lo (its left separator) and hi (its own).
  int walk(uint32_t page, uint32_t depth, const std::string* lo, const std::string* hi) {
    if (depth > MAX_DEPTH) return fail(result, TCHK_BAD_INTERNAL, page);
    PageReadGuard g = page_cache()->fix_read_linked(index->database, page);
    if (!g) return fail(result, TCHK_BAD_INTERNAL, page);
    const uint8_t* d = g.data();
    if ((btree_flags(d) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE || ((btree_flags(d) & BTREE_ROOT) != 0) != (depth == 0))
      return fail(result, TCHK_BAD_INTERNAL, page);
    if (btree_is_leaf(d)) {
      if (leaf_depth < 0) leaf_depth = int(depth);
      if (int(depth) != leaf_depth) return fail(result, TCHK_BAD_INTERNAL, page);
      if (!leaves->take(page)) return fail(result, TCHK_BAD_INTERNAL, page);
      uint32_t n = btree_count(d);
      if (n == 0) return TCHK_OK;
      if (lo != nullptr) {
        int r = compare_keys(index, *lo, leaf_key(index, d, 0));
        if (r == BTREE_CORRUPT || (r & IDXPOS_LESS)) return fail(result, TCHK_BAD_INTERNAL, page);
      }
      if (hi != nullptr) {
        int r = compare_keys(index, *hi, leaf_key(index, d, n - 1));
        if (r == BTREE_CORRUPT || (r & IDXPOS_GREATER)) return fail(result, TCHK_BAD_INTERNAL, page);
      }
      return TCHK_OK;
    }
    if (!btree_check_internal(index, d)) return fail(result, TCHK_BAD_INTERNAL, page);
    uint32_t n = btree_count(d);
    std::vector<std::string> keys;
    std::vector<uint32_t> children;
    for (uint32_t i = 0; i < n; ++i) keys.push_back(internal_key(index, d, i));
    for (uint32_t i = 0; i <= n; ++i) children.push_back(btree_child_at(d, i));
    g.release();
    for (uint32_t i = 0; i < n; ++i) {
      if (lo != nullptr) {
        int r = compare_keys(index, *lo, keys[i]);
        if (r == BTREE_CORRUPT || (r & IDXPOS_LESS)) return fail(result, TCHK_BAD_INTERNAL, page);
      }
      if (hi != nullptr) {
        int r = compare_keys(index, *hi, keys[i]);
        if (r == BTREE_CORRUPT || (r & IDXPOS_GREATER)) return fail(result, TCHK_BAD_INTERNAL, page);
      }
    }
    for (uint32_t i = 0; i <= n; ++i) {
      if (children[i] == 0 || children[i] == page) return fail(result, TCHK_BAD_INTERNAL, page);
      const std::string* clo = i == 0 ? lo : &keys[i - 1];
      const std::string* chi = i == n ? hi : &keys[i];
      int r = walk(children[i], depth + 1, clo, chi);
      if (r != TCHK_OK) return r;
    }
    return TCHK_OK;
  }
};

// The chain walk. An entry the verifier refuses is `refused` (3 for a row that does not
// carry the entry, 2 for a row missing from the table's row set); with `cancellable` the
// request's cancel is looked at for every entry.
template <typename Leaves>
int walk_leaves(const BtreeIndex* index, uint64_t live_rows, BtreeEntryVerifier* verifier, BtreeCheckResult* result,
                Leaves* met, int refused = TCHK_UNREACHED, bool cancellable = false) {
  *result = BtreeCheckResult{};
  if (index->root == 0) return TCHK_OK;
  uint32_t page = index->root;
  // Down the leftmost path to the first leaf.
  for (uint32_t depth = 0;; ++depth) {
    if (depth > MAX_DEPTH) return fail(result, TCHK_BAD_INTERNAL, page);
    PageReadGuard g = page_cache()->fix_read_linked(index->database, page);
    if (!g) return fail(result, TCHK_BAD_INTERNAL, page);
    const uint8_t* d = g.data();
    if ((btree_flags(d) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE) return fail(result, TCHK_BAD_INTERNAL, page);
    if (btree_is_leaf(d)) break;
    if (!btree_check_internal(index, d)) return fail(result, TCHK_BAD_INTERNAL, page);
    page = btree_child_at(d, 0);
    if (page == 0) return fail(result, TCHK_BAD_INTERNAL, g.page());
  }
  uint32_t previous = 0;
  std::string last_key;
  bool have_last = false;
  while (page != 0) {
    if (met->seen(page)) return fail(result, TCHK_BAD_LEAF, page);
    PageReadGuard g = page_cache()->fix_read_linked(index->database, page);
    if (!g) return fail(result, TCHK_BAD_LEAF, page);
    const uint8_t* d = g.data();
    if (!btree_check_leaf(index, d) || btree_prev_leaf(d) != previous ||
        btree_get16(d + 18) != btree_table_field(index->table_id))
      return fail(result, TCHK_BAD_LEAF, page);
    uint32_t n = btree_count(d);
    if (n > 0 && have_last) {
      int r = compare_keys(index, last_key, leaf_key(index, d, 0));
      if (r == BTREE_CORRUPT || (r & IDXPOS_LESS)) return fail(result, TCHK_BAD_LEAF, page);
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = btree_entry(d, i);
      if (index->old_format && !index->wide && btree_entry_unpack(e, false).index_id != index->index_id) continue;
      ++result->entries;
      if (cancellable && sched_yield(1) != 0) return fail(result, TCHK_CANCELLED, page);
      if (verifier != nullptr) {
        std::string key = leaf_key(index, d, i);
        if (!verifier->verify_entry(index, btree_entry_row(e), reinterpret_cast<const uint8_t*>(key.data()),
                                    uint32_t(key.size())))
          return fail(result, refused, page);
      }
    }
    if (n > 0) {
      last_key = leaf_key(index, d, n - 1);
      have_last = true;
    }
    met->add(page);
    ++result->leaves;
    previous = page;
    page = btree_next_leaf(d);
  }
  if (result->entries > live_rows) return fail(result, TCHK_BAD_LEAF, 0);
  return TCHK_OK;
}

// Entries must name rows of the table's row set.
class RowSetVerifier final : public BtreeEntryVerifier {
 public:
  explicit RowSetVerifier(const RowSet* rows) : rows_(rows) {}
  bool verify_entry(const BtreeIndex*, BtreeRowId row, const uint8_t*, uint32_t) override {
    return row.slot != 255 && rowset_contains(rows_, row.page, row.slot) != 0;
  }

 private:
  const RowSet* rows_;
};

template <typename Leaves>
int walk_tree(const BtreeIndex* index, Leaves* leaves, BtreeCheckResult* result) {
  if (index->root == 0) return TCHK_OK;
  {
    // A root that is a leaf has no tree above it to walk.
    PageReadGuard g = page_cache()->fix_read_linked(index->database, index->root);
    if (!g) return fail(result, TCHK_BAD_INTERNAL, index->root);
    if ((btree_flags(g.data()) & BTREE_TYPE_MASK) == BTREE_PAGE_TYPE && btree_is_leaf(g.data())) {
      leaves->take(index->root);
      return TCHK_OK;
    }
  }
  TreeWalk<Leaves> walk{index, leaves, result};
  int r = walk.walk(index->root, 0, nullptr, nullptr);
  if (r != TCHK_OK) return r;
  uint32_t page;
  if (leaves->left(&page)) return fail(result, TCHK_UNREACHED, page);
  return TCHK_OK;
}

}  // namespace

namespace {

// A bit-trie index: the whole-index check (nodes, keys in order within their page keys,
// links, same-as-next bits; each entry's key rebuilt from its row) and no more entries than
// rows. A page the check refuses is a bad leaf.
int check_trie_index(const BtreeIndex* index, uint64_t live_rows, BtreeCheckResult* result) {
  *result = BtreeCheckResult{};
  if (index->root == 0) return TCHK_OK;
  if (trie_ready_root(index->trie) != 1) return fail(result, TCHK_BAD_LEAF, index->root);
  TrieCheckResult t;
  if (trie_check_index(index->trie, &t) != 1) return fail(result, TCHK_BAD_LEAF, t.page != 0 ? t.page : index->root);
  result->entries = t.entries;
  result->leaves = t.leaves;
  if (t.entries > live_rows) return fail(result, TCHK_BAD_LEAF, index->root);
  return TCHK_OK;
}

}  // namespace

int tchk_walk_index(const BtreeIndex* index, uint64_t live_rows, BtreeEntryVerifier* verifier,
                    BtreeCheckResult* result) {
  if (index->trie != nullptr) return check_trie_index(index, live_rows, result);
  SortedLeaves met;
  return walk_leaves(index, live_rows, verifier, result, &met);
}

int tchk_check_index(const BtreeIndex* index, uint64_t live_rows, BtreeEntryVerifier* verifier,
                     BtreeCheckResult* result) {
  if (index->trie != nullptr) return check_trie_index(index, live_rows, result);
  SortedLeaves met;
  int r = walk_leaves(index, live_rows, verifier, result, &met);
  if (r != TCHK_OK || index->root == 0) return r;
  met.done_adding();
  TreeWalk<SortedLeaves> walk{index, &met, result};
  r = walk.walk(index->root, 0, nullptr, nullptr);
  if (r != TCHK_OK) return r;
  uint32_t left;
  if (met.left(&left)) return fail(result, TCHK_UNREACHED, left);
  return TCHK_OK;
}

int tchk_index_pages(const BtreeIndex* index, PageBitmap* leaves, BtreeCheckResult* result) {
  // A bit-trie index's tree is checked whole by its own check (check_trie_index).
  if (index->trie != nullptr) return TCHK_OK;
  BitmapLeaves set{leaves};
  return walk_tree(index, &set, result);
}

int tchk_index_against_rows(const BtreeIndex* index, const RowSet* rows, uint64_t live_rows,
                            BtreeCheckResult* result) {
  *result = BtreeCheckResult{};
  // Every entry's row is read by the bit-trie check (its key is rebuilt from it): a row
  // that is gone fails that read.
  if (index->trie != nullptr) return check_trie_index(index, live_rows, result);
  PageBitmap* leaves = pbm_create(index->page_size, ROWSET_BITMAP_BASE, index->database);
  if (leaves == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return fail(result, TCHK_NO_MEMORY, 0);
  }
  BitmapLeaves set{leaves};
  RowSetVerifier verifier(rows);
  int r = walk_leaves(index, live_rows, &verifier, result, &set, TCHK_BAD_LEAF, true);
  if (r == TCHK_OK) r = walk_tree(index, &set, result);
  // The chunks' holding pages were taken from the temporary file: they go back with it.
  leaves->release_and_free();
  leaves->destroy(true);
  return r;
}
