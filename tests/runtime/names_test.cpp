#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalog/database.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/names.h"
#include "engine_heap_harness.h"
#include "task_harness.h"
#include "test_doubles.h"

namespace names_test {

class NameTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test_db_create(4044, true);
    table_ = db_name_table(db_);
    test_db_set_current(db_);
  }
  void TearDown() override {
    test_db_set_current(nullptr);
    test_db_destroy(db_);
  }
  size_t names_in_table() const {
    size_t n = 0;
    for (uint32_t i = 0; i < NAME_TABLE_BUCKETS; ++i) {
      for (InternedName* p = table_->buckets[i].first.load(); p != nullptr; p = p->next.load()) ++n;
    }
    return n;
  }
  Database* db_ = nullptr;
  NameTable* table_ = nullptr;
};

TEST_F(NameTableTest, SameTextTwiceIsOneNameWithTwoReferences) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    InternedName* a = name_intern("Customer", 8);
    InternedName* b = name_intern("Customer", 8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs.load(), 2);
    EXPECT_STREQ(name_text(a), "Customer");
    EXPECT_EQ(a->key_length(), 8u);
    EXPECT_EQ(a->text, a->key);
    EXPECT_EQ(a->canonical, a);
    EXPECT_FALSE(a->needs_quotes());
    EXPECT_EQ(name_intern(nullptr, 3), nullptr);
    name_release(a);
    name_release(b);
  });
}

TEST_F(NameTableTest, CaseVariantsShareOneCanonicalName) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    InternedName* first = name_intern("OrderLine", 9);
    InternedName* upper = name_intern("ORDERLINE", 9);
    InternedName* lower = name_intern("orderline", 9);
    EXPECT_NE(first, upper);
    EXPECT_EQ(upper->canonical, first);
    EXPECT_EQ(lower->canonical, first);
    EXPECT_EQ(first->refs.load(), 3);  // its own and one per variant
    for (const char* spelling : {"OrderLine", "ORDERLINE", "orderline", "oRdErLiNe"}) {
      InternedName* found = name_find(table_, spelling, 9);
      EXPECT_EQ(found, first) << spelling;
      name_release(found);
    }
    EXPECT_EQ(name_find(table_, "OrderLines", 10), nullptr);
    EXPECT_EQ(name_find(table_, "OrderLin", 8), nullptr);

    // Unreferenced variants go first; their canonical follows once nothing holds it.
    name_release(upper);
    name_release(lower);
    EXPECT_TRUE(name_table_purge(table_));
    EXPECT_EQ(first->refs.load(), 1);
    EXPECT_EQ(names_in_table(), 1u);
    name_release(first);
    EXPECT_TRUE(name_table_purge(table_));
    EXPECT_EQ(names_in_table(), 0u);
  });
}

TEST_F(NameTableTest, ByteExactCollationKeepsCaseVariantsApart) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    test_db_set_case_insensitive(db_, false);
    name_table_rehash(table_);
    InternedName* a = name_intern("abc", 3);
    InternedName* b = name_intern("ABC", 3);
    EXPECT_EQ(a->canonical, a);
    EXPECT_EQ(b->canonical, b);
    InternedName* f = name_find(table_, "ABC", 3);
    EXPECT_EQ(f, b);
    for (InternedName* n : {a, b, f}) name_release(n);
  });
}

TEST_F(NameTableTest, LongNamesKeepTheirFullText) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    std::string long_name(200, 'x');
    long_name[150] = 'A';
    InternedName* n = name_intern(long_name.data(), long_name.size());
    EXPECT_EQ(n->key_length(), 128u);
    EXPECT_EQ(n->text_len, 200u);
    EXPECT_EQ(std::string(name_text(n)), long_name.substr(0, 128));
    EXPECT_EQ(std::string(n->text, n->text_len), long_name);
    InternedName* found = name_find(table_, long_name.data(), long_name.size());
    EXPECT_EQ(found, n);

    // Another text with the same first 128 bytes is another name.
    std::string other = long_name;
    other[150] = 'B';
    InternedName* m = name_intern(other.data(), other.size());
    EXPECT_NE(m, n);
    EXPECT_EQ(std::string(m->text, m->text_len), other);

    // Texts above 510 bytes are cut.
    std::string huge(700, 'q');
    InternedName* h = name_intern(huge.data(), huge.size());
    EXPECT_EQ(h->text_len, NAME_TEXT_MAX);
    EXPECT_EQ(name_intern(huge.data(), 510), h);
    for (InternedName* x : {n, found, m, h, h}) name_release(x);
  });
}

TEST_F(NameTableTest, PurgeOfReferencedNamesFreesNothing) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    InternedName* a = name_intern("alpha", 5);
    InternedName* b = name_intern("beta", 4);
    EXPECT_FALSE(name_table_purge(table_));
    EXPECT_EQ(names_in_table(), 2u);
    name_release(a);
    name_release(b);
    EXPECT_TRUE(name_table_purge(table_));
  });
}

TEST_F(NameTableTest, RehashMovesNamesToTheirNewBuckets) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    test_db_set_case_insensitive(db_, false);
    name_table_rehash(table_);
    std::vector<InternedName*> held;
    for (const char* s : {"a", "Zed", "m1", "Table_7", "q", "xylophone"}) held.push_back(name_intern(s, strlen(s)));
    test_db_set_case_insensitive(db_, true);  // the collation changes
    name_table_rehash(table_);
    for (InternedName* n : held) {
      uint32_t b = name_bucket(db_collation(db_), n->text, n->key_length());
      bool there = false;
      for (InternedName* p = table_->buckets[b].first.load(); p != nullptr; p = p->next.load()) there |= p == n;
      EXPECT_TRUE(there) << n->text;
      InternedName* f = name_find(table_, n->text, n->text_len);
      EXPECT_EQ(f, n);
      name_release(f);
    }
    EXPECT_EQ(names_in_table(), held.size());
    for (InternedName* n : held) name_release(n);
  });
}

TEST_F(NameTableTest, BucketHashUsesLengthAndEndWeights) {
  // Case-insensitive weights: 'a' weighs as 'A'.
  EXPECT_EQ(name_bucket(db_collation(db_), "", 0), 0u);
  EXPECT_EQ(name_bucket(db_collation(db_), "ab", 2), (2 + 4 * 'A' + 2 * 'B') % 47u);
  EXPECT_EQ(name_bucket(db_collation(db_), "AB", 2), name_bucket(db_collation(db_), "ab", 2));
  std::string long_name(300, 'k');
  long_name[127] = 'z';
  EXPECT_EQ(name_bucket(db_collation(db_), long_name.data(), 300), (128 + 4 * 'K' + 2 * 'Z') % 47u);
}

TEST_F(NameTableTest, DestroyAfterAFatalErrorFreesNothing) {
  // Bucket insertions take a QueueLock, which needs a task of the package.
  run_in_package(TaskMode::Thread, [&] {
    Database* db = test_db_create(4044, true);
    NameTable* t = db_name_table(db);
    name_table_intern(t, "kept", 4);
    g_server_state = ERR_FATAL;
    name_table_destroy(t);
    EXPECT_NE(t->buckets, nullptr);  // other tasks may still hold names
    g_server_state = ERR_SUCCESS;
    test_db_destroy(db);  // now everything goes (the ASan build checks for leaks)
  });
}

TEST_F(NameTableTest, ConcurrentInternAndFindAgree) {
  constexpr int kTasks = 8;
  constexpr int kNames = 300;
  std::vector<std::string> texts;
  for (int i = 0; i < kNames; ++i) texts.push_back("name_" + std::to_string(i * 7919 % 1000));
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    std::vector<std::vector<InternedName*>> got(kTasks, std::vector<InternedName*>(kNames));
    std::atomic<int> mismatches{0};
    run_in_package(mode, [&] {
      TaskGroup group(kTasks);
      for (int t = 0; t < kTasks; ++t) {
        group.spawn([&, t] {
          for (int round = 0; round < 3; ++round) {
            for (int k = 0; k < kNames; ++k) {
              int i = (k + t * 37 + round * 11) % kNames;
              std::string spelling = texts[i];
              if ((t + round) % 2 == 1) {
                for (char& c : spelling) c = static_cast<char>(toupper(c));
              }
              InternedName* n = name_table_intern(table_, spelling.data(), spelling.size());
              InternedName* f = name_find(table_, texts[i].data(), texts[i].size());
              if (f == nullptr || f != n->canonical) mismatches++;
              name_release(f);
              if (round == 0) {
                got[t][i] = n->canonical;
              } else if (got[t][i] != n->canonical) {
                mismatches++;
              }
              name_release(n);
              if (k % 50 == 0) thr_yield();  // interleave the fibers too
            }
          }
        });
      }
      group.wait();
    });
    EXPECT_EQ(mismatches.load(), 0);
    // Every task saw one canonical name per distinct text.
    for (int t = 1; t < kTasks; ++t) EXPECT_EQ(got[t], got[0]);
    // At most two names per text (one per spelling), and no references left.
    EXPECT_LE(names_in_table(), 2u * kNames);
    EXPECT_TRUE(name_table_purge(table_));
    while (name_table_purge(table_)) {
    }  // canonical names whose variants went in another bucket's pass
    EXPECT_EQ(names_in_table(), 0u);
  }
}

TEST(NameHashes, HashBytesAndCombine) {
  EXPECT_EQ(hash_bytes("", 0), 0x43551CF3u);
  const unsigned char one = 1;
  EXPECT_EQ(hash_bytes(&one, 1), 5u * 0x43551CF3u + 1);
  // A whole word is read little-endian.
  const unsigned char word[4] = {1, 2, 3, 4};
  EXPECT_EQ(hash_bytes(word, 4), 5u * 0x43551CF3u + 0x04030201u);
  const unsigned char five[5] = {1, 2, 3, 4, 9};
  EXPECT_EQ(hash_bytes(five, 5), 5u * (5u * 0x43551CF3u + 0x04030201u) + 9);
  EXPECT_EQ(hash_combine(1, 2), 5u + 2u - 0x6CB02C45u);
}

TEST_F(NameTableTest, SmallTextRoutines) {
  const Collation* c = db_collation(db_);
  EXPECT_EQ(cset_compare_names(nullptr, nullptr, c), 0);
  EXPECT_EQ(cset_compare_names(nullptr, "a", c), -1);
  EXPECT_EQ(cset_compare_names("a", nullptr, c), 1);
  EXPECT_EQ(cset_compare_names("Sales", "SALES", c), 0);
  EXPECT_LT(cset_compare_names("Sale", "Sales", c), 0);
  std::string a(200, 'a'), b(200, 'a');
  b[150] = 'b';
  EXPECT_EQ(cset_compare_names(a.c_str(), b.c_str(), c), 0);  // at most 128 bytes compared

  long before = test_heap_used_blocks();
  char* d = str_dup_len("hello world", 5);
  EXPECT_STREQ(d, "hello");
  EXPECT_EQ(heap_block_tag(d), 1);
  heap_free(d);
  d = str_dup_len("whole", -1);
  EXPECT_STREQ(d, "whole");
  heap_free(d);
  EXPECT_EQ(str_dup_len(nullptr, 3), nullptr);
  EXPECT_EQ(test_heap_used_blocks(), before);

  char text[] = "a.b.c";
  EXPECT_STREQ(str_replace_char(text, '.', '/'), "a/b/c");
  EXPECT_EQ(str_replace_char(nullptr, 'a', 'b'), nullptr);
}

}  // namespace names_test
