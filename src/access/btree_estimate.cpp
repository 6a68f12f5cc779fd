// Index estimates over B-tree pages.
#include "access/btree_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "access/trie_index.h"
#include "cache/page_cache.h"

namespace {

// The soundness check covers the offset of every entry's key, so later searches stay inside the
// page. The table field at byte 18 then refuses a sound page that carries another table's field.
bool is_index_page(const BtreeIndex* index, const uint8_t* d) {
  return btree_page_sound(d, index->page_size, index->wide) &&
         btree_get16(d + 18) == btree_table_field(index->table_id);
}

bool estimate_is_root(const BtreeIndex* index, const uint8_t* d) {
  return is_index_page(index, d) && (btree_flags(d) & BTREE_ROOT);
}

// A child reached from a parent: an index page of the table, not a root.
bool is_child(const BtreeIndex* index, const uint8_t* d) {
  return is_index_page(index, d) && !(btree_flags(d) & BTREE_ROOT);
}

// The state must not be 0: shifts and XORs leave a zero state at zero, and every draw would then
// be 0.
uint64_t next_random(uint64_t* state) {
  // xorshift64*: enough to spread the descents.
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1Dull;
}

}  // namespace

// One path from the root narrows an interval: lo is its left edge, width its share of all entries,
// and d the product of the per-page totals, which at a leaf comes near the tree's entry count.
double btree_estimate_position(const BtreeIndex* index, ExprNode* const* values, uint32_t count, bool upper,
                               uint64_t table_rows, double* num, double* den) {
  *num = 0;
  *den = 1;
  if (table_rows == 0 || index->root == 0) return BTREE_ESTIMATE_EMPTY;
  if (index->trie != nullptr) {
    if (trie_ready_root(index->trie) != 1) return -1;
    return trie_estimate_position(index->trie, values, count, upper, table_rows, num, den);
  }
  IndexSearchKey key;
  ikey_init_from_values(&key, index, values, count, upper);
  IndexSearchPos pos;
  // Entries with equal keys are ordered by row id, so the highest id puts the upper bound behind
  // them and the lowest puts the lower bound in front.
  pos.target = upper ? BtreeRowId{0xFFFFFFFFu, 255} : BtreeRowId{0, 0};
  const_cast<BtreeIndex*>(index)->searches.fetch_add(1, std::memory_order_relaxed);
  PageReadGuard g = page_cache()->fix_read_linked(index->database, index->root);
  if (!g || !estimate_is_root(index, g.data())) {
    btree_report_corrupt(index, index->root);
    return -1;
  }
  // The key's place as an interval of the entries: each internal page splits its
  // interval among its children, the rightmost child weighted by how full it is against
  // a sibling (the right edge of a tree is where pages are left part full).
  double lo = 0, width = 1, d = 1;
  auto fanout_of = [](const uint8_t* page) -> double {
    return btree_is_leaf(page) ? std::max<uint32_t>(btree_count(page), 1) : btree_page_fanout(page);
  };
  for (uint32_t level = 0;; ++level) {
    const uint8_t* page = g.data();
    // The page search takes an entry of the cached row as equal without comparing it, so the flag
    // must be cleared before it is first read and again for each page.
    pos.equal_row_valid = false;
    int r = btree_page_search(index, &key, &pos, page);
    if (r == BTREE_ROW_FAILED) return -1;
    if (r == BTREE_CORRUPT) {
      btree_report_corrupt(index, g.page());
      return -1;
    }
    const uint32_t entries = btree_count(page);
    if (btree_is_leaf(page)) {
      const double m = std::max<uint32_t>(entries, 1);
      // An empty leaf has position 0 and m 1, so it adds nothing and cannot divide by zero.
      lo += width * std::min<double>(pos.position, m) / m;
      d *= m;
      break;
    }
    const uint32_t p = std::min(pos.position, entries);
    // A lower bound stays at the left edge, so two bounds of a key that stop on the same page
    // still differ by half its interval.
    if (level >= 1 && d > BTREE_ESTIMATE_STOP) {
      // Deep enough: the key lies somewhere in this page's interval.
      lo += upper ? width / 2 : 0;
      break;
    }
    // Returns an empty guard for a zero link, a link to the page itself or a page that is no
    // child, with the damage already reported, so callers test only the guard.
    auto fix_child = [&](uint32_t i) {
      const uint32_t child = btree_child_at(page, i);
      PageReadGuard c;
      if (child != 0 && child != g.page()) c = page_cache()->fix_read_linked(index->database, child);
      if (c && !is_child(index, c.data())) c.release();
      if (!c) btree_report_corrupt(index, child);
      return c;
    };
    PageReadGuard c = fix_child(p);
    if (!c || level > 64) return -1;
    double weight = 1;
    if (entries > 0) {
      // The rightmost child is measured against its left neighbour; for another child the
      // rightmost one is fetched, since its fill decides the total either way.
      PageReadGuard sibling = fix_child(p == entries ? entries - 1 : entries);
      if (!sibling) return -1;
      const double typical = p == entries ? fanout_of(sibling.data()) : fanout_of(c.data());
      const double last = p == entries ? fanout_of(c.data()) : fanout_of(sibling.data());
      weight = std::min(1.0, last / typical);
    }
    // With 3 entries there are 4 children; if the last is a quarter full, the total is 3.25. Child
    // 1 then starts at 1/3.25 = 0.31 with that same width, while child 3 starts at 0.92 with width
    // 0.08.
    const double total = entries + weight + BTREE_ESTIMATE_FANOUT_EXTRA;
    lo += width * p / total;
    width *= (p == entries ? weight : 1.0) / total;
    d *= total;
    g = std::move(c);
  }
  const double n = lo * d;
  *num = n;
  *den = d;
  return std::clamp(n / d, 0.0, 1.0);
}

// The first descent finds the depth, which sets how many more follow. Fan-outs are summed per
// level, and the product of the averages above the leaves estimates the number of leaves.
int btree_sample_shape(const BtreeIndex* index, uint64_t table_rows, uint64_t seed, BtreeShape* shape) {
  *shape = BtreeShape{};
  // A bit-trie index's pages are not B-tree pages: no sample of them (as no tree).
  if (index->root == 0 || index->trie != nullptr) return 0;
  const_cast<BtreeIndex*>(index)->searches.fetch_add(1, std::memory_order_relaxed);
  // An old-format tree is still sampled here, because its entry figure comes from its pages and
  // not from table_rows.
  if (table_rows == 0 && !index->old_format) {
    shape->depth = 1;
    shape->entries = 0;
    shape->growth = 1;
    return 1;
  }
  constexpr uint32_t MAX_DEPTH = 15;
  constexpr uint32_t MAX_VISITS = 100;
  double fanout_sum[MAX_DEPTH] = {};
  uint32_t visits[MAX_DEPTH] = {};
  // Keeps the generator's state nonzero; seeds 4 and 5 therefore choose the same descents.
  uint64_t state = seed | 1;
  uint32_t descents = 1, depth = 0, total = 0;
  for (uint32_t round = 0; round < descents && total < MAX_VISITS; ++round) {
    PageReadGuard g = page_cache()->fix_read_linked(index->database, index->root);
    if (!g || !estimate_is_root(index, g.data())) return btree_report_corrupt(index, index->root);
    uint32_t level = 0;
    for (;;) {
      const uint8_t* page = g.data();
      const bool leaf = btree_is_leaf(page);
      const uint32_t fan = leaf ? btree_count(page) : btree_page_fanout(page);
      fanout_sum[level] += fan;
      ++visits[level];
      ++total;
      // The level limit keeps the array indexes in range. The visit limit can cut a later descent
      // short of its leaf, but not the first, which sees at most 15 pages.
      if (leaf || level + 1 >= MAX_DEPTH || total >= MAX_VISITS) break;
      const uint32_t child = btree_child_at(page, uint32_t(next_random(&state) % fan));
      if (child == 0 || child == g.page()) return btree_report_corrupt(index, g.page());
      PageReadGuard c = page_cache()->fix_read_linked(index->database, child);
      if (!c || !is_child(index, c.data())) return btree_report_corrupt(index, child);
      g = std::move(c);
      ++level;
    }
    if (round == 0) {
      depth = level + 1;
      if (depth == 1) break;
      PageReadGuard r = page_cache()->fix_read_linked(index->database, index->root);
      if (!r) return btree_report_corrupt(index, index->root);
      // The visit limit still applies: a root with 300 children at depth 2 asks for 300 descents,
      // but 100 visits at two pages each end the loop after 50.
      descents = depth == 2 ? std::max<uint32_t>(10, btree_page_fanout(r.data())) : depth == 3 ? 15 : 20;
    }
  }
  shape->depth = depth;
  shape->pages_visited = total;
  double growth = 1;
  for (uint32_t l = 0; l + 1 < depth && l < MAX_DEPTH; ++l)
    if (visits[l] > 0) growth *= fanout_sum[l] / visits[l];
  const uint32_t leaf_level = std::min(depth, MAX_DEPTH) - 1;
  const double leaf_fan = visits[leaf_level] > 0 ? fanout_sum[leaf_level] / visits[leaf_level] : 0;
  shape->growth = growth;
  // A lone leaf gives its own count. An old-format tree averaging 80 entries per leaf with a
  // growth of 6000 gives 480000.
  if (depth == 1) shape->entries = leaf_fan;
  else shape->entries = index->old_format ? leaf_fan * growth : double(table_rows);
  return 1;
}

int btree_leaf_fill(const BtreeIndex* index, uint64_t table_rows, double* fraction, uint32_t* leaves) {
  *fraction = 0;
  *leaves = 0;
  if (index->root == 0 || index->trie != nullptr) return 0;
  PageReadGuard g = page_cache()->fix_read_linked(index->database, index->root);
  if (!g || !estimate_is_root(index, g.data())) return btree_report_corrupt(index, index->root);
  // An internal root over a table without rows is not walked: the answer is one leaf with a used
  // fraction of 0.
  if (table_rows == 0 && !index->old_format && !btree_is_leaf(g.data())) {
    *leaves = 1;
    return 1;
  }
  for (uint32_t level = 0; !btree_is_leaf(g.data()); ++level) {
    const uint32_t child = btree_child_at(g.data(), 0);
    if (child == 0 || child == g.page() || level > 64) return btree_report_corrupt(index, g.page());
    PageReadGuard c = page_cache()->fix_read_linked(index->database, child);
    if (!c || !is_child(index, c.data())) return btree_report_corrupt(index, child);
    g = std::move(c);
  }
  const uint32_t p = index->page_size;
  uint64_t used = 0;
  uint32_t count = 0;
  for (;;) {
    const uint8_t* d = g.data();
    // The child check also passes internal pages, so a next link leading to one is caught here
    // before the page is read as a leaf.
    if (!btree_is_leaf(d)) return btree_report_corrupt(index, g.page());
    used += p - uint32_t(std::max<int32_t>(btree_leaf_free_space(d), 0));
    ++count;
    const uint32_t next = btree_next_leaf(d);
    if (next == 0) break;
    if (count == 0xffffffffu) return btree_report_corrupt(index, g.page());
    // One leaf at a time: the next is fixed after this one goes (a walk never holds two).
    const uint32_t here = g.page();
    g.release();
    PageReadGuard c = page_cache()->fix_read_linked(index->database, next);
    // The back link must name the leaf just left, whose number was saved because the released
    // guard no longer holds it.
    if (!c || !is_child(index, c.data()) || btree_prev_leaf(c.data()) != here)
      return btree_report_corrupt(index, next);
    g = std::move(c);
  }
  *leaves = count;
  *fraction = double(used) / (double(count) * p);
  return 1;
}

void btree_estimate_levels(uint32_t page_size, uint64_t rows, uint32_t entry_size, uint32_t* levels,
                           uint64_t* leaf_pages) {
  constexpr double LEAF_FILL = 0.75;     // leaves grown by splits are about three quarters full
  constexpr double INTERNAL_FILL = 0.75;
  const uint64_t per_leaf = std::max<uint64_t>(1, (page_size - BTREE_HEADER_SIZE) / (uint64_t(entry_size) + 8));
  if (rows < per_leaf) {
    *levels = 1;
    *leaf_pages = 1;
    return;
  }
  // With 100 entries per leaf, 100 rows need 100/75, rounded up to 2 leaves, while 99 rows took
  // the single-leaf answer above.
  const uint64_t leaves = uint64_t(std::ceil(double(rows) / (double(per_leaf) * LEAF_FILL)));
  // The floor of 2 makes the loop below shrink q even when keys nearly fill a page.
  const double fanout =
      std::max(2.0, double((page_size - BTREE_HEADER_SIZE) / (uint64_t(entry_size) + 12)) * INTERNAL_FILL);
  uint32_t l = 1;
  double q = double(leaves);
  // Each pass adds the level above: 13334 leaves at a fan-out of 60 need 223 pages, then 4, then
  // 1, which gives 4 levels.
  while (q > 1.0 && l < 64) {
    q = std::ceil(q / fanout);
    ++l;
  }
  *levels = l;
  *leaf_pages = std::max<uint64_t>(1, leaves);
}
