// Paged hash tables in a real database file through the page cache: equivalence with an
// ordered model under seeded random operations across splits, directory doubling, merges and
// halving (uniform hashes, hashes crowded under one prefix, many keys per hash); the edge
// cases of full pages; the table after eviction and reopen; a crash during splits; damaged
// bucket and directory pages giving error 292.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>

#include "../cache/store_db_fixture.h"
#include "access/paged_hash_table.h"
#include "cache/page_directory.h"
#include "common/scale_test_support.h"
#include "runtime/error_state.h"

namespace paged_hash_table_test {

using store_test::DB;
using store_test::PAGE;
using store_test::in_task;

// Payload: u32 key (the search compares hash, then key), u32 value.
int search_by_key(const PagedHashTable* t, const uint8_t* page, uint32_t hash, const void* key, uint32_t* position) {
  uint32_t k;
  std::memcpy(&k, key, 4);
  uint32_t lo = 0, hi = page_count(page);
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    const uint8_t* e = pht_entry(t, page, mid);
    uint32_t h = pht_entry_hash(e), ek = le32_get(e + 4);
    if (h < hash || (h == hash && ek < k)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *position = lo;
  if (lo < page_count(page)) {
    const uint8_t* e = pht_entry(t, page, lo);
    return pht_entry_hash(e) == hash && le32_get(e + 4) == k ? 1 : 0;
  }
  return 0;
}

struct Payload {
  uint8_t bytes[8];
  Payload(uint32_t key, uint32_t value) {
    le32_put(bytes, key);
    le32_put(bytes + 4, value);
  }
};

using Model = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;  // (hash, key) -> value

class PagedHashTableTest : public store_test::StoreDbTest {
 public:
  void TearDown() override {
    stop_cache();
    StoreDbTest::TearDown();
  }
  static PagedHashTable* create(uint32_t file = 0) {
    return pht_create(DB, file, 8, nullptr, search_by_key, nullptr, nullptr);
  }
  static PagedHashTable* reopen(uint32_t root) { return pht_open(DB, root, 8, nullptr, search_by_key, nullptr, nullptr); }

  static uint32_t insert(PagedHashTable* t, uint32_t hash, uint32_t key, uint32_t value) {
    PhtCursor c;
    c.table = t;
    Payload p(key, value);
    uint32_t st = pht_insert(&c, hash, p.bytes);
    pht_close(&c);
    return st;
  }
  static uint32_t remove(PagedHashTable* t, uint32_t hash, uint32_t key) {
    PhtCursor c;
    // The change starts from a shared lookup, as the users' read-then-change does.
    pht_lookup(t, hash, &c);
    Payload p(key, 0);
    uint32_t st = pht_delete(&c, hash, p.bytes);
    pht_close(&c);
    return st;
  }
  static uint32_t update(PagedHashTable* t, uint32_t hash, uint32_t key, uint32_t value) {
    PhtCursor c;
    pht_lookup_for_update(t, hash, &c);
    Payload p(key, value);
    uint32_t st = pht_update(&c, hash, p.bytes);
    pht_close(&c);
    return st;
  }
  // Every (key, value) stored under `hash`, through lookup and next.
  static std::vector<std::pair<uint32_t, uint32_t>> under(PagedHashTable* t, uint32_t hash) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    PhtCursor c;
    for (int r = pht_lookup(t, hash, &c); r == 1; r = pht_next(&c))
      out.emplace_back(le32_get(c.payload), le32_get(c.payload + 4));
    pht_close(&c);
    return out;
  }
  static Model contents(PagedHashTable* t) {
    Model m;
    EXPECT_EQ(pht_visit(
                  t,
                  [](uint32_t h, const uint8_t* p, void* u) {
                    auto* mm = static_cast<Model*>(u);
                    EXPECT_TRUE(mm->emplace(std::make_pair(h, le32_get(p)), le32_get(p + 4)).second);
                  },
                  &m),
              uint32_t(ERR_SUCCESS));
    return m;
  }
  static void expect_same(PagedHashTable* t, const Model& model) {
    ASSERT_EQ(pht_check(t), uint32_t(ERR_SUCCESS)) << err_current_state()->args;
    EXPECT_EQ(pht_count(t), model.size());
    EXPECT_TRUE(contents(t) == model);
  }
};

// Hash generators of the runs.
enum class Keys { uniform, one_prefix, few_hashes };

uint32_t hash_for(Keys k, std::mt19937& rng) {
  switch (k) {
    case Keys::uniform:
      return rng();
    case Keys::one_prefix:
      // Every hash under one 6-bit prefix: the table splits only below it, so the directory
      // doubles well past the pages' number.
      return 0xA8000000u | (rng() & 0x03FFFFFFu);
    case Keys::few_hashes:
      // 3,000 distinct hashes with several keys each: equal hashes stay in one page.
      return (rng() % 3000) * 1431655u;
  }
  return 0;
}

struct RandomCase {
  const char* name;
  Keys keys;
  uint32_t seed;
};

// One run of seeded random operations against the model.
void run_random_case(const RandomCase& cs, uint32_t ops) {
  using T = PagedHashTableTest;

  std::mt19937 rng(cs.seed);
  PagedHashTable* t = T::create();
  ASSERT_NE(t, nullptr);
  // Capacity figures of 8-byte payloads on 4 KB pages.
  EXPECT_EQ(t->capacity, 339);
  EXPECT_EQ(t->credit_cap, 152);
  EXPECT_EQ(t->low_mark, 33);
  Model model;
  std::vector<std::pair<uint32_t, uint32_t>> present;
  uint32_t max_depth = 0;
  auto grow_then_shrink = [&](uint32_t steps, uint32_t insert_share) {
    for (uint32_t i = 0; i < steps; ++i) {
      uint32_t dice = rng() % 100;
      if (dice < insert_share || present.empty()) {
        uint32_t h = hash_for(cs.keys, rng), k = rng() % 8, v = rng();
        bool exists = model.count({h, k}) != 0;
        uint32_t st = T::insert(t, h, k, v);
        ASSERT_EQ(st, exists ? uint32_t(ERR_DUPLICATE_KEY) : uint32_t(ERR_SUCCESS)) << "insert " << i;
        if (!exists) {
          model[{h, k}] = v;
          present.emplace_back(h, k);
        }
      } else if (dice < insert_share + 10) {
        auto [h, k] = present[rng() % present.size()];
        uint32_t v = rng();
        ASSERT_EQ(T::update(t, h, k, v), uint32_t(ERR_SUCCESS));
        model[{h, k}] = v;
      } else if (dice < insert_share + 13) {
        // Absent keys: update and delete answer 371.
        uint32_t h = hash_for(cs.keys, rng), k = 100 + rng() % 8;
        ASSERT_EQ(T::update(t, h, k, 1), uint32_t(ERR_INDEX_ENTRY_MISSING));
        ASSERT_EQ(T::remove(t, h, k), uint32_t(ERR_INDEX_ENTRY_MISSING));
      } else {
        size_t j = rng() % present.size();
        auto [h, k] = present[j];
        present[j] = present.back();
        present.pop_back();
        ASSERT_EQ(T::remove(t, h, k), uint32_t(ERR_SUCCESS)) << "delete " << i;
        model.erase({h, k});
      }
      max_depth = std::max(max_depth, t->global_depth);
      if (i % 97 == 0) {
        auto [h, k] = present.empty() ? std::make_pair(0u, 0u) : present[rng() % present.size()];
        std::vector<std::pair<uint32_t, uint32_t>> expect;
        for (auto it = model.lower_bound({h, 0}); it != model.end() && it->first.first == h; ++it)
          expect.emplace_back(it->first.second, it->second);
        ASSERT_EQ(T::under(t, h), expect) << "hash " << h;
      }
    }
  };
  grow_then_shrink(ops, 70);
  T::expect_same(t, model);
  EXPECT_GE(max_depth, 5u);
  grow_then_shrink(ops / 2, 20);
  T::expect_same(t, model);
  // Deleting everything merges back to one page and depth 0.
  for (auto [h, k] : present) ASSERT_EQ(T::remove(t, h, k), uint32_t(ERR_SUCCESS));
  model.clear();
  T::expect_same(t, model);
  EXPECT_EQ(t->global_depth, 0u);
  EXPECT_EQ(t->page_count, 1u);
  EXPECT_EQ(t->full_depth_count, 1u);
  pht_destroy(t, true);
}

TEST_F(PagedHashTableTest, RandomOperationsMatchTheModelThroughSplitsMergesAndHalving) {
  const RandomCase cases[] = {{"uniform", Keys::uniform, 1}, {"one prefix", Keys::one_prefix, 2},
                              {"few hashes", Keys::few_hashes, 3}};
  const uint32_t ops = uint32_t(rowan_test::scaled(60000, 12000));
  start_cache(2048);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    for (const RandomCase& cs : cases) {
      // A failed internal check fails the case with its number. (No SCOPED_TRACE here: a
      // fiber may resume on another thread.)
      EXPECT_EQ(cache_test::fatal_code_of([&] { run_random_case(cs, ops); }), 0u) << cs.name;
    }
    clean_close();
  });
}

TEST_F(PagedHashTableTest, FullPagesOfIndistinguishableHashesRefuseAndNextStopsAtThePageEnd) {
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    PagedHashTable* t = create();
    ASSERT_NE(t, nullptr);
    // 339 entries whose hashes share their top 16 bits: the page cannot split.
    for (uint32_t i = 0; i < t->capacity; ++i) ASSERT_EQ(insert(t, 0x12340000u | i, 0, i), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(t->page_count, 1u);
    EXPECT_EQ(insert(t, 0x12340000u | 999, 0, 0), uint32_t(ERR_LOCK_NOT_AVAILABLE));
    // A hash outside the group gets room: the page splits until that hash has a page of its
    // own; the group's page stays full and keeps refusing its own hashes.
    EXPECT_EQ(insert(t, 0x90000000u, 0, 0), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(t, 0x12350000u, 0, 0), uint32_t(ERR_SUCCESS));  // next to the group
    EXPECT_EQ(insert(t, 0x1234FFFFu, 0, 0), uint32_t(ERR_LOCK_NOT_AVAILABLE));
    EXPECT_EQ(t->global_depth, 16u);
    EXPECT_EQ(pht_count(t), t->capacity + 2u);
    EXPECT_EQ(pht_check(t), uint32_t(ERR_SUCCESS));
    pht_destroy(t, true);

    // Entries under one hash: pht_next walks them in key order and stops at the page's end.
    t = create();
    for (uint32_t k = 0; k < 5; ++k) ASSERT_EQ(insert(t, 77, 4 - k, k), uint32_t(ERR_SUCCESS));
    ASSERT_EQ(insert(t, 78, 0, 0), uint32_t(ERR_SUCCESS));
    auto got = under(t, 77);
    ASSERT_EQ(got.size(), 5u);
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(got[k].first, k);
    PhtCursor c;
    EXPECT_EQ(pht_lookup(t, 76, &c), 0);
    EXPECT_EQ(c.position, 0u);
    pht_close(&c);
    EXPECT_EQ(pht_lookup(t, 78, &c), 1);
    EXPECT_EQ(pht_next(&c), 0);  // the page ends after it
    pht_close(&c);
    pht_destroy(t, true);
    clean_close();
  });
}

TEST_F(PagedHashTableTest, SiblingsMergeWhenTheyFitOnePageAndTheDirectoryHalves) {
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    PagedHashTable* t = create();
    // Filling the one page splits it: depth 1, two pages, the directory doubled.
    std::vector<uint32_t> hashes;
    for (uint32_t i = 0; i < t->capacity; ++i) hashes.push_back(i * 12669481u);
    for (uint32_t h : hashes) ASSERT_EQ(insert(t, h, 0, 0), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(t->global_depth, 1u);
    EXPECT_EQ(t->page_count, 2u);
    EXPECT_EQ(t->full_depth_count, 2u);
    EXPECT_EQ(t->slots[0], dbf_dir_lookup(DB, t->root, 0));
    EXPECT_EQ(t->slots[1], dbf_dir_lookup(DB, t->root, 1));
    EXPECT_NE(t->slots[0], t->slots[1]);
    // Deleting until the pages fit one merges them only once a page's credit allows it.
    uint32_t removed = 0;
    while (t->page_count == 2) {
      ASSERT_LT(removed, hashes.size());
      ASSERT_EQ(remove(t, hashes[removed], 0), uint32_t(ERR_SUCCESS));
      ++removed;
    }
    EXPECT_EQ(t->global_depth, 0u);
    // The first page to come down to its credit (its count at the split less the low mark)
    // merged: at least a low mark's worth of deletes, and the two fit one page with room.
    EXPECT_GE(removed, uint32_t(t->low_mark));
    EXPECT_LE(pht_count(t), uint32_t(t->capacity - t->low_mark));
    EXPECT_EQ(pht_check(t), uint32_t(ERR_SUCCESS));
    pht_destroy(t, true);
    clean_close();
  });
}

// A page visitor keeping the entries whose value is a multiple of the argument.
void keep_multiples(PagedHashTable* t, uint8_t* page, void*, void* argument) {
  const uint32_t m = *static_cast<const uint32_t*>(argument);
  uint32_t out = 0;
  for (uint32_t i = 0; i < page_count(page); ++i) {
    const uint8_t* e = pht_entry(t, page, i);
    if (le32_get(e + 8) % m != 0) continue;
    std::memmove(pht_entry(t, page, out++), e, t->entry_size);
  }
  page_set_count(page, static_cast<uint16_t>(out));
}

TEST_F(PagedHashTableTest, PageVisitorsDropEntriesAndPagesMergeAsTheWalkGoes) {
  start_cache(1024);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    PagedHashTable* t = pht_create(DB, 0, 8, nullptr, search_by_key, nullptr, keep_multiples);
    std::mt19937 rng(21);
    Model model;
    for (uint32_t i = 0; i < 30000; ++i) {
      uint32_t h = rng();
      if (model.emplace(std::make_pair(h, 0u), i).second) {
        ASSERT_EQ(insert(t, h, 0, i), uint32_t(ERR_SUCCESS));
      }
    }
    const uint32_t pages = t->page_count;
    for (uint32_t m : {4u, 7u, 1000000u}) {
      ASSERT_EQ(pht_visit_pages(t, &m), uint32_t(ERR_SUCCESS));
      for (auto it = model.begin(); it != model.end();) it = it->second % m != 0 ? model.erase(it) : std::next(it);
      expect_same(t, model);
    }
    EXPECT_LT(t->page_count, pages / 4);
    EXPECT_EQ(pht_count(t), 1u);  // value 0 alone is a multiple of everything
    EXPECT_EQ(t->global_depth, 0u);
    pht_destroy(t, true);
    clean_close();
  });
}

TEST_F(PagedHashTableTest, ContentSurvivesEvictionAndReopenInTheMainAndTheTemporaryFile) {
  const uint32_t n = uint32_t(rowan_test::scaled(60000, 15000));
  Model model;
  uint32_t root = 0;
  // A cache of 64 pages against some 250 bucket pages: pages leave and come back.
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    std::mt19937 rng(11);
    PagedHashTable* t = create();
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t h = rng(), v = rng();
      if (model.emplace(std::make_pair(h, 1u), v).second) {
        ASSERT_EQ(insert(t, h, 1, v), uint32_t(ERR_SUCCESS));
      }
    }
    expect_same(t, model);
    root = pht_root(t);
    pht_destroy(t, false);  // the pages stay; the root is what a user records

    // The same in the temporary file (page numbers from 0xF0000000).
    PagedHashTable* tmp = create(0xF0000000u);
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(pht_root(tmp) & 0xF0000000u, 0xF0000000u);
    Model m2;
    for (uint32_t i = 0; i < n / 4; ++i) {
      uint32_t h = rng();
      if (m2.emplace(std::make_pair(h, 2u), i).second) {
        ASSERT_EQ(insert(tmp, h, 2, i), uint32_t(ERR_SUCCESS));
      }
    }
    expect_same(tmp, m2);
    pht_destroy(tmp, true);
    flush_all();
    checkpoint();
    clean_close();
  });
  stop_cache();
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, false), 0);
    PagedHashTable* t = reopen(root);
    ASSERT_NE(t, nullptr) << err_current_state()->args;
    expect_same(t, model);
    // It works on after the reopen.
    for (auto it = model.begin(); it != model.end();) {
      ASSERT_EQ(remove(t, it->first.first, it->first.second), uint32_t(ERR_SUCCESS));
      it = model.erase(it);
      if (model.size() % 3 == 0 && it != model.end()) ++it;
    }
    expect_same(t, model);
    pht_destroy(t, true);
    clean_close();
  });
}

TEST_F(PagedHashTableTest, CrashDuringSplitsReopensAtTheCheckpointAndPassesItsCheck) {
  for (uint64_t seed : cache_test::crash_seeds()) {
    SCOPED_TRACE(::testing::Message() << "crash seed " << seed);
    cache_test::set_crash_seed(seed);
    std::remove(path_.c_str());
    Model at_checkpoint;
    uint32_t root = 0;
    start_cache(64);
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      std::mt19937 rng(uint32_t(seed) + 5);
      PagedHashTable* t = create();
      for (uint32_t i = 0; i < 8000; ++i) {
        uint32_t h = rng();
        if (at_checkpoint.emplace(std::make_pair(h, 0u), i).second) {
          ASSERT_EQ(insert(t, h, 0, i), uint32_t(ERR_SUCCESS));
        }
      }
      root = pht_root(t);
      flush_all();
      checkpoint();
      test_file_track_unsynced(true);
      // Splits, doubling and merges after the checkpoint; some of their pages reach the
      // file (evictions and a flush), the crash drops or tears whatever was not synced.
      for (uint32_t i = 0; i < 30000; ++i) {
        uint32_t h = rng();
        uint32_t st = insert(t, h, 0, i);
        ASSERT_TRUE(st == ERR_SUCCESS || st == ERR_DUPLICATE_KEY);
        if (i == 15000) flush_all();
      }
      pht_destroy(t, false);
    });
    in_task([&] { crash(); });
    start_cache(64);
    in_task([&] {
      ASSERT_EQ(open_db(0, false), 0);
      PagedHashTable* t = reopen(root);
      ASSERT_NE(t, nullptr) << err_current_state()->args;
      expect_same(t, at_checkpoint);
      pht_destroy(t, true);
      clean_close();
    });
    stop_cache();
  }
}

TEST_F(PagedHashTableTest, DamagedBucketAndDirectoryPagesGiveError292) {
  struct Damage {
    const char* name;
    std::function<void(uint8_t* page, uint32_t page_no)> apply;
    bool directory;  // damage the directory root instead of a bucket page
  };
  const Damage damages[] = {
      {"count above the capacity", [](uint8_t* p, uint32_t) { page_set_count(p, 0xFFFF); }, false},
      {"local depth 40", [](uint8_t* p, uint32_t) { le16_put(p + PHT_OFF_DEPTH, 40); }, false},
      {"prefix outside the depth", [](uint8_t* p, uint32_t) { le32_put(p + PHT_OFF_PREFIX, 0xFFFFFFFF); }, false},
      {"wrong page type", [](uint8_t* p, uint32_t) { page_set_type_word(p, PAGE_TYPE_ROW); }, false},
      {"next link past the file", [](uint8_t* p, uint32_t) { page_set_next(p, 0x0FFFFFF0); }, false},
      {"entries out of order",
       [](uint8_t* p, uint32_t) {
         uint8_t tmp[12];
         std::memcpy(tmp, p + PHT_OFF_ENTRIES, 12);
         std::memcpy(p + PHT_OFF_ENTRIES, p + PHT_OFF_ENTRIES + 12, 12);
         std::memcpy(p + PHT_OFF_ENTRIES + 12, tmp, 12);
       },
       false},
      {"directory keys per entry 0", [](uint8_t* p, uint32_t) { le32_put(p + DIR_OFF_KEYS_PER_ENTRY, 0); }, true},
      {"directory entry past the file",
       [](uint8_t* p, uint32_t) { le32_put(p + DIR_OFF_ENTRIES + 4, 0x0FFFFFF0); }, true},
  };
  start_cache(256);
  for (const Damage& dm : damages) {
    SCOPED_TRACE(dm.name);
    std::remove(path_.c_str());
    uint32_t root = 0, victim = 0;
    std::vector<uint32_t> hashes;
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      PagedHashTable* t = create();
      for (uint32_t i = 0; i < 1000; ++i) {
        hashes.push_back(i * 2654435761u);
        ASSERT_EQ(insert(t, hashes.back(), 0, i), uint32_t(ERR_SUCCESS));
      }
      ASSERT_GE(t->global_depth, 2u);
      root = pht_root(t);
      victim = dm.directory ? root : t->slots[1];
      // The table object is still open when the page goes bad under it: its lookups on that
      // page answer PHT_DAMAGED with 292, and its check finds it.
      {
        PageWriteGuard g = cache_->fix_update(DB, victim);
        dm.apply(g.data(), victim);
      }
      if (!dm.directory) {
        uint32_t h = hashes[0];
        for (uint32_t x : hashes)
          if (t->slots[x >> (32 - t->global_depth)] == victim) h = x;
        err_clear();
        PhtCursor c;
        int r = pht_lookup(t, h, &c);
        pht_close(&c);
        if (r == PHT_DAMAGED) {
          EXPECT_EQ(err_current_number(), 292u);
        } else {
          // Damage the header checks cannot see (order, links) is the check's to find.
          EXPECT_EQ(pht_check(t), 292u);
        }
      }
      err_clear();
      EXPECT_EQ(pht_check(t), 292u);
      EXPECT_EQ(err_current_number(), 292u);
      pht_destroy(t, false);
      flush_all();
      checkpoint();
      clean_close();
    });
    // Opening the damaged table is refused with 292; nothing stops the server.
    in_task([&] {
      ASSERT_EQ(open_db(0, false), 0);
      err_clear();
      EXPECT_EQ(reopen(root), nullptr);
      EXPECT_EQ(err_current_number(), 292u);
      err_clear();
      clean_close();
    });
  }
}

// Random bytes of random bucket and directory pages changed in the cache: opening, checking
// and looking up never read outside a page and answer a result or 292, never a stop.
TEST_F(PagedHashTableTest, RandomlyDamagedPagesNeverStopTheServer) {
  const uint32_t rounds = uint32_t(rowan_test::scaled(400, 80));
  start_cache(512);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    PagedHashTable* t = create();
    std::mt19937 rng(31);
    std::vector<uint32_t> hashes;
    for (uint32_t i = 0; i < 4000; ++i) {
      hashes.push_back(rng());
      ASSERT_EQ(insert(t, hashes.back(), 0, i), uint32_t(ERR_SUCCESS));
    }
    std::vector<uint32_t> pages;
    for (uint32_t p = t->slots[0]; p != 0;) {
      pages.push_back(p);
      PageReadGuard g = cache_->fix_read(DB, p);
      p = page_next(g.data());
    }
    pages.push_back(t->root);
    uint32_t damaged_answers = 0, opened = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
      const uint32_t victim = pages[rng() % pages.size()];
      std::vector<uint8_t> saved(PAGE);
      {
        PageWriteGuard g = cache_->fix_update(DB, victim);
        std::memcpy(saved.data(), g.data(), PAGE);
        const uint32_t changes = 1 + rng() % 4;
        for (uint32_t k = 0; k < changes; ++k) {
          // Mostly the header and the first entries, where the counts and links are.
          const uint32_t off = rng() % 2 == 0 ? rng() % 40 : rng() % PAGE;
          g.data()[off] = static_cast<uint8_t>(rng());
        }
      }
      const uint32_t code = cache_test::fatal_code_of([&] {
        err_clear();
        PagedHashTable* again = reopen(t->root);
        if (again != nullptr) {
          ++opened;
          uint32_t st = pht_check(again);
          EXPECT_TRUE(st == ERR_SUCCESS || st == 292u) << st;
          pht_destroy(again, false);
        } else {
          EXPECT_EQ(err_current_number(), 292u);
        }
        for (uint32_t i = 0; i < hashes.size(); i += 37) {
          err_clear();
          PhtCursor c;
          int res = pht_lookup(t, hashes[i], &c);
          while (res == 1) res = pht_next(&c);
          pht_close(&c);
          EXPECT_TRUE(res == 0 || res == PHT_DAMAGED) << res;
          damaged_answers += res == PHT_DAMAGED;
        }
      });
      EXPECT_EQ(code, 0u) << "round " << r;
      EXPECT_EQ(cache_test::fatal_code_of([&] {
                  // Written whole without a look at the damaged bytes (a fix would refuse them).
                  PageWriteGuard g = cache_->fix_blank(DB, victim);
                  g.mark_changed();
                  std::memcpy(g.data(), saved.data(), PAGE);
                }),
                0u)
          << "restore " << r;
    }
    EXPECT_GT(damaged_answers, 0u);
    err_clear();
    EXPECT_EQ(pht_check(t), uint32_t(ERR_SUCCESS));
    pht_destroy(t, true);
    clean_close();
  });
}

}  // namespace paged_hash_table_test
