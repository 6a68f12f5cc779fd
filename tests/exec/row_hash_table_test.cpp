// The row hash table against a std::unordered_multimap model with the same key equality
// and NULL rules, at several salts, and the layout's edge cases: a stored hash of
// 0xFFFFFFFF, eight keys in one bucket, a deletion moving the chain's last entry, NULL keys,
// duplicate chains, the release of long values before the heap goes, and the growth of the
// bucket array under a filled table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/row_hash_table.h"
#include "exec/row_store.h"
#include "rows_test_support.h"
#include "runtime/segarray.h"
#include "values/aggregate_functions.h"

namespace row_hash_table_test {

using namespace rows_test;

// Two key columns (INT, VARCHAR; either may be NULL) and one payload column (INT).
using Key = std::pair<std::optional<int32_t>, std::optional<std::string>>;
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<int64_t>()(k.first ? *k.first : -1) * 31 + std::hash<std::string>()(k.second ? *k.second : "~");
  }
};

struct HashFixture : ::testing::Test {
  NoDatabaseInstalled no_database;
  EngineHeap* heap = nullptr;
  RowHashTable table{};
  NodeVector* row = nullptr;  // key int, key text, payload

  void SetUp() override {
    heap = heap_create_shared(HEAP_PAGE_CACHE);
    row = vector_of({typed_node(TYPE_INT), typed_node(TYPE_VARCHAR), typed_node(TYPE_INT)});
  }
  void TearDown() override {
    if (table.buckets != nullptr) {
      rht_release_rows(&table, row);
      rht_free(&table);
    }
    free_nodes(row);
    heap_destroy(&heap);
    err_clear();
  }
  void init(uint32_t buckets, uint32_t keys = 2) {
    rht_clear(&table);
    ASSERT_TRUE(rht_init(&table, heap, buckets, keys));
    rowstore_init(table.row_store, heap, row);
  }
  void load(const Key& k, int32_t payload) {
    if (k.first) {
      set_int(*expr_vector_at(row, 0), *k.first);
    } else {
      set_null(*expr_vector_at(row, 0));
    }
    if (k.second) {
      set_text(*expr_vector_at(row, 1), *k.second);
    } else {
      set_null(*expr_vector_at(row, 1));
    }
    set_int(*expr_vector_at(row, 2), payload);
  }
  // Inserts a row with three link slots (back link) or one (duplicates allowed).
  char* insert(const Key& k, int32_t payload, uint32_t salt, bool back_link) {
    load(k, payload);
    HashProbe p;
    hprobe_init(&p);
    p.salt = salt;
    char* found = rht_find(&table, row, &p);
    if (back_link && found != nullptr) return nullptr;
    char* r = rowstore_new_row(table.row_store, true, back_link, back_link);
    rowstore_pack(table.row_store, r, row, -1);
    EXPECT_TRUE(rht_insert(&table, r, &p));
    return r;
  }
  char* find(const Key& k, uint32_t salt) {
    load(k, 0);
    HashProbe p;
    hprobe_init(&p);
    p.salt = salt;
    return rht_find(&table, row, &p);
  }
  int32_t payload_of(char* r) {
    rowstore_unpack(table.row_store, r, row);
    return (*expr_vector_at(row, 2))->value.i32;
  }
  // Checks the structural invariants of every bucket.
  void check_invariants() {
    for (uint32_t b = 0; b < table.bucket_count; ++b) {
      HashBlock** link = static_cast<HashBlock**>(chunkbuf_elem(table.buckets, b));
      for (HashBlock* block = *link; block != nullptr; link = &block->next, block = block->next) {
        bool free_seen = false;
        for (uint32_t i = 0; i < HASH_BLOCK_ENTRIES; ++i) {
          if (block->hashes[i] == ROW_HASH_FREE) {
            free_seen = true;
            continue;
          }
          ASSERT_FALSE(free_seen) << "used slot after a free one";
          ASSERT_EQ(block->hashes[i] & 1u, 0u);
          char* r = block->rows[i];
          if ((row_flags(r) & ROW_FLAG_LINK3) != 0) {
            ASSERT_EQ(*reinterpret_cast<HashBlock***>(row_link(r, 2)), link);
          }
        }
        ASSERT_NE(block->hashes[0], ROW_HASH_FREE) << "empty block in a chain";
        if (free_seen) {
          ASSERT_EQ(block->next, nullptr) << "free slots before the last block";
        }
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % HASH_BLOCK_ALIGN, 0u);
      }
    }
  }
};

Key random_key(std::mt19937& rng) {
  Key k;
  if (rng() % 8 != 0) k.first = static_cast<int32_t>(rng() % 300);
  if (rng() % 8 != 0) k.second = std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4));
  return k;
}

TEST_F(HashFixture, RandomWorkAgainstAMultimapModelAtSeveralSalts) {
  for (uint32_t salt : {0u, 1u, 5u, 9u}) {
    SCOPED_TRACE(salt);
    init(97);
    std::mt19937 rng(100 + salt);
    std::unordered_map<Key, std::pair<char*, int32_t>, KeyHash> model;  // entry row and payload
    int32_t next_payload = 1;
    for (int step = 0; step < 6000; ++step) {
      const Key k = random_key(rng);
      const uint32_t op = rng() % 10;
      if (op < 5) {
        char* r = insert(k, next_payload, salt, true);
        if (model.count(k) != 0) {
          ASSERT_EQ(r, nullptr);
        } else {
          ASSERT_NE(r, nullptr);
          model[k] = {r, next_payload};
        }
        ++next_payload;
      } else if (op < 8) {
        char* r = find(k, salt);
        auto it = model.find(k);
        if (it == model.end()) {
          ASSERT_EQ(r, nullptr);
        } else {
          ASSERT_EQ(r, it->second.first);
          ASSERT_EQ(payload_of(r), it->second.second);
        }
      } else {
        auto it = model.find(k);
        if (it != model.end()) {
          rht_delete(&table, it->second.first);
          rowstore_release_row_values(table.row_store, it->second.first);
          model.erase(it);
          ASSERT_EQ(find(k, salt), nullptr);
        }
      }
      if (step % 1000 == 999) check_invariants();
    }
    // Iteration gives every entry once.
    std::set<char*> seen;
    HashProbe p;
    hprobe_init(&p);
    for (char* r = rht_first(&table, &p); r != nullptr; r = rht_next(&table, &p)) {
      ASSERT_TRUE(seen.insert(r).second);
      ASSERT_EQ(rht_entry_row(&p), r);
    }
    EXPECT_EQ(seen.size(), model.size());
    for (auto& [k, v] : model) EXPECT_EQ(seen.count(v.first), 1u);
    EXPECT_EQ(table.inserted - table.deleted, model.size());
    rht_release_rows(&table, row);
    rht_free(&table);
  }
}

TEST_F(HashFixture, DuplicateKeysChainNewestFirstAgainstAMultimap) {
  init(13);
  std::unordered_multimap<Key, int32_t, KeyHash> model;
  std::map<Key, std::vector<int32_t>> order;
  std::mt19937 rng(3);
  for (int32_t i = 1; i <= 2000; ++i) {
    const Key k = random_key(rng);
    insert(k, i, 0, false);
    model.emplace(k, i);
    order[k].push_back(i);
  }
  size_t entries = 0, rows = 0;
  HashProbe p;
  hprobe_init(&p);
  for (char* r = rht_first(&table, &p); r != nullptr; r = rht_next(&table, &p)) {
    ++entries;
    std::vector<int32_t> chain;
    for (char* c = rht_entry_row(&p); c != nullptr; c = rht_chain_next(&p)) chain.push_back(payload_of(c));
    rows += chain.size();
    // The chain's key, then newest first.
    rowstore_unpack(table.row_store, r, row);
    Key k;
    const ExprNode* k0 = *expr_vector_at(row, 0);
    const ExprNode* k1 = *expr_vector_at(row, 1);
    if ((k0->flags & EXPR_NULL) == 0) k.first = k0->value.i32;
    if ((k1->flags & EXPR_NULL) == 0) k.second = text_of(k1);
    std::vector<int32_t> expected = order[k];
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(chain, expected);
    ASSERT_EQ(model.count(k), chain.size());
  }
  EXPECT_EQ(entries, order.size());
  EXPECT_EQ(rows, model.size());
  // A row without a link slot cannot join a chain: refused, nothing changed.
  const Key k = order.begin()->first;
  load(k, -1);
  hprobe_init(&p);
  ASSERT_NE(rht_find(&table, row, &p), nullptr);
  char* lone = rowstore_new_row(table.row_store, false, false, false);
  rowstore_pack(table.row_store, lone, row, -1);
  const uint32_t inserted = table.inserted;
  EXPECT_FALSE(rht_insert(&table, lone, &p));
  EXPECT_EQ(table.inserted, inserted);
  EXPECT_EQ(payload_of(lone), -1);
  rowstore_release_row_values(table.row_store, lone);
}

// Growing the bucket array moves every entry to the bucket of its key's hash under the new
// count: every key is found again with its chain of equal rows, newest first; an entry's
// back link names its new block, so a deletion after the growth takes out the right entry.
TEST_F(HashFixture, GrowingMovesEveryEntryWithItsChainAndBackLink) {
  for (uint32_t salt : {0u, 3u}) {
    SCOPED_TRACE(salt);
    init(7);
    std::mt19937 rng(40 + salt);
    std::map<Key, std::vector<int32_t>> chains;  // payloads newest first
    std::map<Key, char*> linked;                  // entries made with a back link
    // Keys with an even (or no) integer are single entries with a back link; the others
    // chain their duplicates.
    const auto back_linked = [](const Key& k) { return !k.first || *k.first % 2 == 0; };
    const auto verify = [&] {
      check_invariants();
      size_t entries = 0;
      HashProbe it;
      hprobe_init(&it);
      for (char* r = rht_first(&table, &it); r != nullptr; r = rht_next(&table, &it)) ++entries;
      ASSERT_EQ(entries, chains.size());
      for (const auto& [k, payloads] : chains) {
        load(k, 0);
        HashProbe p;
        hprobe_init(&p);
        p.salt = salt;
        ASSERT_NE(rht_find(&table, row, &p), nullptr);
        std::vector<int32_t> got;
        for (char* c = rht_entry_row(&p); c != nullptr; c = rht_chain_next(&p)) got.push_back(payload_of(c));
        ASSERT_EQ(got, payloads);
      }
    };
    int32_t payload = 1;
    const uint32_t counts[] = {31, 97, 401, 1601};
    for (uint32_t count : counts) {
      for (int i = 0; i < 700; ++i, ++payload) {
        const Key k = random_key(rng);
        const bool link = back_linked(k);
        char* r = insert(k, payload, salt, link);
        if (link && linked.count(k) != 0) {
          ASSERT_EQ(r, nullptr);
          continue;
        }
        if (link) linked[k] = r;
        auto& c = chains[k];
        c.insert(c.begin(), payload);
      }
      const uint32_t inserted = table.inserted;
      ASSERT_TRUE(rht_grow(&table, count, row, salt));
      ASSERT_EQ(table.bucket_count, count);
      EXPECT_EQ(table.inserted, inserted);
      verify();
    }
    // A count that does not grow is refused, the table as it was.
    EXPECT_FALSE(rht_grow(&table, table.bucket_count, row, salt));
    EXPECT_FALSE(rht_grow(&table, 5, row, salt));
    EXPECT_EQ(table.bucket_count, 1601u);
    // Deletions through the back links the growth set.
    uint32_t n = 0;
    for (auto it = linked.begin(); it != linked.end(); ++n) {
      if (n % 2 == 0) {
        ++it;
        continue;
      }
      rht_delete(&table, it->second);
      rowstore_release_row_values(table.row_store, it->second);
      chains.erase(it->first);
      ASSERT_EQ(find(it->first, salt), nullptr);
      it = linked.erase(it);
    }
    verify();
    // A count beyond what a bucket array can hold is cut to the largest.
    ASSERT_TRUE(rht_grow(&table, UINT32_MAX, row, salt));
    EXPECT_EQ(table.bucket_count, chunkbuf_max_count(sizeof(HashBlock*), nullptr));
    verify();
    rht_release_rows(&table, row);
    rht_free(&table);
  }
}

TEST_F(HashFixture, NullKeysMatchNullsOnlyInTheSameColumns) {
  init(7);
  ASSERT_NE(insert({std::nullopt, std::nullopt}, 1, 0, true), nullptr);
  EXPECT_EQ(insert({std::nullopt, std::nullopt}, 2, 0, true), nullptr);  // same entry
  ASSERT_NE(insert({5, std::nullopt}, 3, 0, true), nullptr);
  ASSERT_NE(insert({std::nullopt, std::string("5")}, 4, 0, true), nullptr);
  ASSERT_NE(insert({0, std::string("")}, 5, 0, true), nullptr);  // zero and empty are values
  EXPECT_EQ(payload_of(find({std::nullopt, std::nullopt}, 0)), 1);
  EXPECT_EQ(payload_of(find({5, std::nullopt}, 0)), 3);
  EXPECT_EQ(payload_of(find({0, std::string("")}, 0)), 5);
  EXPECT_EQ(find({5, std::string("5")}, 0), nullptr);
}

TEST_F(HashFixture, SaltsMoveBucketsButKeepTheStoredHash) {
  init(1009);
  uint32_t moved = 0;
  for (int32_t i = 0; i < 50; ++i) {
    load({i, std::string("k")}, 0);
    uint32_t s0 = 0, s1 = 0;
    const uint32_t b0 = rht_hash(&table, row, 0, &s0);
    const uint32_t b1 = rht_hash(&table, row, 1, &s1);
    EXPECT_EQ(s0, s1);
    EXPECT_EQ(s0 & 1u, 0u);
    if (b0 % 1009 != b1 % 1009) ++moved;
  }
  EXPECT_GT(moved, 40u);
}

TEST_F(HashFixture, AKeyWhoseFoldedHashIsAllOnesIsStoredWithBitZeroClear) {
  init(11, 1);
  // f = (h * (h + 1)) ^ h is odd exactly when h is odd; search an integer key whose fold
  // is 0xFFFFFFFF (found by scanning h values reachable from one INT key).
  const TypeDescriptor* d = type_descriptor_for(TYPE_INT);
  ExprNode* probe = *expr_vector_at(row, 0);
  int32_t key = 0;
  bool found_one = false;
  for (int64_t v = 0; v < 50000000 && !found_one; ++v) {
    set_int(probe, int32_t(v));
    const uint32_t h = ROW_HASH_SEED * 5u + d->hash(probe);
    if (((h * (h + 1u)) ^ h) == 0xFFFFFFFFu) {
      key = int32_t(v);
      found_one = true;
    }
  }
  if (!found_one) GTEST_SKIP() << "no INT key folds to all ones in the range searched";
  set_int(probe, key);
  uint32_t stored = 0;
  rht_hash(&table, row, 0, &stored);
  EXPECT_EQ(stored, 0xFFFFFFFEu);
  ASSERT_NE(insert({key, std::nullopt}, 9, 0, true), nullptr);
  EXPECT_EQ(payload_of(find({key, std::nullopt}, 0)), 9);
}

// The bucket comes from a multiplication by the table's divisor: it must equal the hash
// modulo the count for every 32-bit hash and count, the extremes included.
TEST(RowHashBucketIndex, EqualsTheHashModuloTheCount) {
  const uint32_t counts[] = {1, 2, 3, 7, 1009, 2039, 8191, 32749, 131071, 1u << 17, 524287, 2097143,
                             0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  std::mt19937 rng(54);
  for (const uint32_t count : counts) {
    RowHashTable t{};
    t.bucket_count = count;
    t.bucket_divisor = rht_bucket_divisor(count);
    std::vector<uint32_t> hashes = {0, 1, count - 1, count, count + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (int i = 0; i < 20000; ++i) hashes.push_back(rng());
    for (const uint32_t h : hashes) {
      ASSERT_EQ(rht_bucket_index(&t, h), h % count) << "hash " << h << " count " << count;
    }
  }
}

// A bucket count beyond what one bucket array can hold is cut to the largest it can (it
// stopped the server with an internal check before), and the table works.
TEST_F(HashFixture, ABucketCountBeyondTheArrayLimitIsCutToTheLargest) {
  const uint32_t largest = chunkbuf_max_count(sizeof(HashBlock*), nullptr);
  ASSERT_LT(largest, 0xFFFFFFFFu);
  init(0xFFFFFFFFu);
  EXPECT_EQ(table.bucket_count, largest);
  for (int32_t i = 0; i < 100; ++i) ASSERT_NE(insert({i, std::string("w")}, i, 0, true), nullptr);
  for (int32_t i = 0; i < 100; ++i) {
    char* r = find({i, std::string("w")}, 0);
    ASSERT_NE(r, nullptr) << "key " << i;
    EXPECT_EQ(payload_of(r), i);
  }
}

// Keys of equal stored hash but different values in one bucket: the block test finds
// several candidate slots, and every candidate's key is compared, in the first block and
// in a later one; a key absent from the table is not taken for its namesake.
TEST_F(HashFixture, KeysSharingAStoredHashAreToldApartInAndAcrossBlocks) {
  init(1, 1);  // one bucket; the INT column is the whole key
  ExprNode* probe = *expr_vector_at(row, 0);
  std::unordered_map<uint32_t, int32_t> seen;
  std::vector<std::pair<int32_t, int32_t>> pairs;  // two keys of one stored hash each
  for (int32_t v = 0; v < 5000000 && pairs.size() < 2; ++v) {
    set_int(probe, v);
    uint32_t stored = 0;
    rht_hash(&table, row, 0, &stored);
    auto [it, added] = seen.emplace(stored, v);
    if (!added) pairs.emplace_back(it->second, v);
  }
  ASSERT_EQ(pairs.size(), 2u) << "too few INT keys share a stored hash in the range searched";
  const auto [x, y] = pairs[0];
  const auto [p, q] = pairs[1];
  // x in slot 0; y, of x's stored hash, is absent.
  ASSERT_NE(insert({x, std::nullopt}, 0, 0, true), nullptr);
  EXPECT_EQ(find({y, std::nullopt}, 0), nullptr);
  // y in slot 2, p in slot 6 of the first block; q in the second block.
  const std::vector<int32_t> order = {x, 1000000001, y, 1000000002, 1000000003, 1000000004, p,
                                      1000000005, q};
  for (size_t i = 1; i < order.size(); ++i) {
    ASSERT_NE(insert({order[i], std::nullopt}, int32_t(i), 0, true), nullptr) << "key " << order[i];
  }
  check_invariants();
  for (size_t i = 0; i < order.size(); ++i) {
    char* r = find({order[i], std::nullopt}, 0);
    ASSERT_NE(r, nullptr) << "key " << order[i];
    EXPECT_EQ(payload_of(r), int32_t(i)) << "key " << order[i];
  }
}

TEST_F(HashFixture, EightKeysInOneBucketAndADeletionMovesTheLastEntry) {
  init(1);  // every key in bucket 0
  std::vector<char*> rows;
  for (int32_t i = 0; i < 8; ++i) rows.push_back(insert({i, std::string("x")}, 100 + i, 0, true));
  HashBlock* first = *static_cast<HashBlock**>(chunkbuf_elem(table.buckets, 0));
  ASSERT_NE(first->next, nullptr);
  HashBlock* second = first->next;
  EXPECT_EQ(second->rows[0], rows[7]);
  EXPECT_EQ(second->hashes[1], ROW_HASH_FREE);
  check_invariants();
  // Deleting the third moves the eighth into its slot and frees the second block.
  rht_delete(&table, rows[2]);
  EXPECT_EQ(first->rows[2], rows[7]);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(table.free_blocks, second);
  EXPECT_EQ(*reinterpret_cast<HashBlock***>(row_link(rows[7], 2)),
            static_cast<HashBlock**>(chunkbuf_elem(table.buckets, 0)));
  check_invariants();
  for (int32_t i = 0; i < 8; ++i) {
    char* r = find({i, std::string("x")}, 0);
    if (i == 2) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(payload_of(r), 100 + i);
    }
  }
  // The freed block serves the next chain growth.
  rowstore_release_row_values(table.row_store, rows[2]);
  insert({2, std::string("x")}, 200, 0, true);
  insert({8, std::string("x")}, 208, 0, true);
  EXPECT_EQ(first->next, second);
  check_invariants();
  // Deleting everything leaves an empty bucket.
  for (int32_t i = 0; i <= 8; ++i) {
    char* r = find({i, std::string("x")}, 0);
    ASSERT_NE(r, nullptr);
    rht_delete(&table, r);
    rowstore_release_row_values(table.row_store, r);
  }
  EXPECT_EQ(*static_cast<HashBlock**>(chunkbuf_elem(table.buckets, 0)), nullptr);
  HashProbe p;
  hprobe_init(&p);
  EXPECT_EQ(rht_first(&table, &p), nullptr);
}

TEST_F(HashFixture, ReleasingRowsDropsEveryLongValueOnce) {
  // Values near the largest in-memory block, on duplicate chains and single entries; the
  // test holds one reference of each to see the table drop exactly its own.
  init(5);
  std::vector<RefObject*> held;
  std::mt19937 rng(11);
  for (int32_t i = 0; i < 300; ++i) {
    const Key k{static_cast<int32_t>(rng() % 40), std::string(2000 + rng() % 1500, char('a' + i % 26))};
    load(k, i);
    RefObject* b = static_cast<RefObject*>(val_buffer(*expr_vector_at(row, 1)));
    ref_add(b);
    held.push_back(b);
    HashProbe p;
    hprobe_init(&p);
    rht_find(&table, row, &p);
    char* r = rowstore_new_row(table.row_store, true, false, false);
    rowstore_pack(table.row_store, r, row, -1);
    ASSERT_TRUE(rht_insert(&table, r, &p));
  }
  for (RefObject* b : held) ASSERT_EQ(b->ref_count, 2);
  rht_release_rows(&table, row);
  for (RefObject* b : held) EXPECT_EQ(b->ref_count, 1);
  rht_free(&table);
  heap_destroy(&heap);  // the rows go with the heap; the values stay with the test
  for (RefObject* b : held) ref_release(b);
  heap = heap_create_shared(HEAP_PAGE_CACHE);
}

}  // namespace row_hash_table_test
