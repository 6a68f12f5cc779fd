// Fuzz target: B-tree index pages as read from a database file, in both entry layouts (packed
// and wide), with and without the row-id room of shared trees. Byte 0 picks the page size,
// the layout, the row-id room, key sharing and one of four key descriptions (an integer, a
// stored prefix of a binary string, a descending integer with a string, a decimal); bytes 1
// to 9 are a search key value; the rest is the page (zero-filled to the page size).
// The page checks, the search inside the page and the comparison of a search key with every
// stored key must answer (BTREE_CORRUPT for a damaged page) without reading outside the page.
#include <cstdint>
#include <cstring>
#include <vector>

#include "access/btree_test_support.h"
#include "fuzz_check.h"
#include "fuzz_engine_heaps.h"
#include "runtime/error_state.h"

namespace {

// Row reads past a stored prefix: every row's column sorts equal to the search value.
class EqualRows final : public BtreeRowSource {
 public:
  int compare_column(const BtreeIndex*, BtreeRowId, uint32_t, ExprNode*) override { return 0; }
};

void one_input(const uint8_t* data, size_t size) {
  using namespace btree_test;
  constexpr size_t kKeyBytes = 9;
  if (size < 1 + kKeyBytes) return;
  const uint8_t mode = data[0];
  const uint32_t page_size = 1024u << (mode % 6);
  const uint8_t* value = data + 1;
  const uint8_t* in = data + 1 + kKeyBytes;
  const size_t in_length = size - 1 - kKeyBytes;
  if (in_length > page_size) return;

  static EqualRows rows;
  BtreeIndex index;
  static const KeyKind kKinds[] = {KeyKind::Int, KeyKind::Str, KeyKind::IntDescStr, KeyKind::Dec};
  describe_index(&index, kKinds[(mode >> 3) & 3], page_size);
  // Pages up to 4 KB exist in both layouts; larger ones only in the wide one.
  if (!index.wide && (mode & 0x20)) index.wide = true;
  index.old_format = (mode & 0x40) != 0;
  index.key_sharing = (mode & 0x80) != 0;
  index.rows = &rows;
  index.key_width = btree_max_key_size(&index);

  std::vector<uint8_t> page(page_size, 0);
  std::memcpy(page.data(), in, in_length);
  const uint8_t* p = page.data();
  const bool sound = btree_page_sound(p, page_size, index.wide);
  const int leaf_ok = btree_check_leaf(&index, p);
  const int internal_ok = btree_check_internal(&index, p);
  FUZZ_CHECK(!(leaf_ok && internal_ok), "a page passes as leaf and as internal page");
  FUZZ_CHECK(!leaf_ok || sound, "a leaf passes its check but not the page check");
  err_clear();

  // A search key from the value bytes, as the statement would give it.
  Key key;
  for (uint32_t c = 0; c < index.key_columns; ++c) {
    Col col;
    col.null = (value[0] >> c) & 1 && (value[0] & 0x80);
    const bool is_int = index.columns[c].type->type_code() != TYPE_BINARY;
    if (is_int) {
      int32_t v = 0;
      std::memcpy(&v, value + 1, 4);
      col.i = index.columns[c].type->type_code() == TYPE_DECIMAL ? v % 100000000 : v;
    } else {
      col.s.assign(reinterpret_cast<const char*>(value + 1), value[0] % 9);
    }
    key.push_back(col);
  }
  const uint32_t given = 1 + (value[0] >> 4) % index.key_columns;
  KeyNodes nodes;
  nodes.set(index, key);
  for (int upper = 0; upper < 2; ++upper) {
    IndexSearchKey search;
    ikey_init_from_values(&search, &index, nodes.data(), given, upper != 0);
    IndexSearchPos pos;
    const int code = btree_page_search(&index, &search, &pos, p);
    if (code != BTREE_CORRUPT && sound) FUZZ_CHECK(pos.position <= btree_count(p), "position beyond the entries");
    err_clear();
    // The search key against every stored key, each with the bytes to the page's end.
    if (!sound) continue;
    const uint32_t end = page_size - BTREE_HEADER_SIZE;
    const uint32_t room = index.old_format ? BTREE_ROW_ID_BYTES : 0;
    for (uint32_t i = 0; i < btree_count(p); ++i) {
      const uint32_t k = btree_entry_key_offset(btree_entry(p, i), index.wide);
      if (k + room > end) continue;
      (void)ikey_compare(&index, search.key, search.length - room, p + BTREE_HEADER_SIZE + k + room,
                         end - k - room, index.prefix_columns);
      if (btree_is_leaf(p)) (void)iscan_compare_bound(&index, &search, p, i);
      err_clear();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_over_engine_heaps(one_input, data, size);
  return 0;
}
