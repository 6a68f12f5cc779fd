// Table locks, row locks, latches, visitors and the stamp list of one task: what a lock
// call leaves in the tables, use counts through commit and disconnect, the id bounds.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "catalog/table_def.h"
#include "lock_test_support.h"
#include "runtime/error_state.h"

namespace lock_manager_test {

namespace {

using locktest::LockWorld;
using locktest::serve;

// The lock calls under test act for the connection of the current task, so each body runs inside a
// task. An ASSERT in a body leaves only that lambda, not the test around it.
void in_package(const std::function<void()>& body) { locktest::run_as_task(TaskMode::Thread, body); }

// An id outside the range is no error: the call still answers success but leaves neither a head
// nor a request. The wide setting moves the upper bound only, so 0x8000 is lockable when wide and
// not when narrow, while 62 is refused in both.
TEST(LockTables, TableIdsOutsideTheLockableRangeAreNotLocked) {
  struct Case {
    bool wide;
    uint32_t id;
    bool locked;
  };
  const Case cases[] = {
      {false, 1, false},     {false, 62, false},     {false, TABLE_ID_FIRST_LOCKABLE, true},
      {false, 99, true},     {false, 0x7fff, true},  {false, 0x8000, false},
      {true, 0x8000, true},  {true, 0xfff00000, false}, {true, 62, false},
  };
  for (const Case& c : cases) {
    in_package([&] {
      // A fresh world for each case keeps the count of heads at exactly 0 or 1.
      LockWorld w(1, c.wide);
      serve(w.conn(0));
      EXPECT_EQ(lk_table_lock(c.id, LK_MODE_EXCLUSIVE, 1), ERR_SUCCESS);
      EXPECT_EQ(lk_table_counts(&w.db).heads_in_use, c.locked ? 1 : 0) << std::hex << c.id << " wide " << c.wide;
      EXPECT_EQ(lk_owner_holds(w.owner(0), c.id, LK_TABLE_KEY, LK_MODE_EXCLUSIVE), c.locked ? 1 : 0);
      // The lock was taken with a use count of 1, which would carry it past the end of the
      // transaction, so the count is dropped first. For the ids that were not locked the call has
      // nothing to undo.
      lk_table_unuse(c.id);
      lk_release_at_end();
    });
  }
}

TEST(LockTables, CombinedModesUseCountsAndTheEndOfATransaction) {
  in_package([] {
    LockWorld w(2);
    serve(w.conn(0));
    LockOwner* a = w.owner(0);
    // Shared then exclusive is exclusive; index kinds on two numbers widen to all.
    EXPECT_EQ(lk_table_lock(200, LK_MODE_SHARED, 0), ERR_SUCCESS);
    EXPECT_EQ(lk_table_lock(200, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
    // Both calls ended in one request whose mode was raised in place, so a single lookup shows the
    // combined mode.
    EXPECT_EQ(lk_owner_request(a, 200, LK_TABLE_KEY)->mode, LK_MODE_EXCLUSIVE);
    EXPECT_EQ(lk_owner_lock(a, 201, LK_INDEX_KEY_BASE + 3, LK_MODE_QUALIFIED_A | 3, 0), ERR_SUCCESS);
    EXPECT_EQ(lk_owner_lock(a, 201, LK_INDEX_KEY_BASE + 3, LK_MODE_QUALIFIED_A | 5, 0), ERR_SUCCESS);
    // Numbers 3 and 5 cannot both be kept in one qualifier, so the request widens to the qualifier
    // for all numbers instead of keeping the first or the last.
    EXPECT_EQ(lk_owner_request(a, 201, LK_INDEX_KEY_BASE + 3)->mode, LK_MODE_QUALIFIED_A | LK_QUALIFIER_ALL);
    // A used table lock and a kept one survive the commit; the others go.
    EXPECT_EQ(lk_table_lock(202, LK_MODE_SHARED, 1), ERR_SUCCESS);
    // This lock has a use count of 0, so it is the keep flag alone that carries it over the
    // commit.
    EXPECT_EQ(lk_table_lock(203, LK_MODE_SHARED | LK_KEEP_AT_END, 0), ERR_SUCCESS);
    // Re-locking in a covered mode only counts.
    EXPECT_EQ(lk_table_lock(202, LK_MODE_SHARED, 2), ERR_SUCCESS);
    // The first call counted 1 and the second added 2.
    EXPECT_EQ(lk_owner_request(a, 202, LK_TABLE_KEY)->use_count, 3);
    lk_table_unuse(202);
    // Two of the three uses are gone. The one left is what holds 202 through the release below.
    lk_table_unuse(202);
    lk_release_at_end();
    EXPECT_EQ(lk_owner_holds(a, 200, LK_TABLE_KEY, LK_MODE_SHARED), 0);
    EXPECT_EQ(lk_owner_holds(a, 202, LK_TABLE_KEY, LK_MODE_SHARED), 1);
    EXPECT_EQ(lk_owner_holds(a, 203, LK_TABLE_KEY, LK_MODE_SHARED), 1);
    // The heads left are those of 202 and 203; the table lock on 200 and the index lock on 201
    // went with the transaction.
    EXPECT_EQ(lk_table_counts(&w.db).heads_in_use, 2);
    // Another connection cannot take what the first still holds, without waiting.
    EXPECT_EQ(lk_owner_try_lock(w.owner(1), 203, LK_TABLE_KEY, LK_MODE_EXCLUSIVE), 0);
    // This succeeds and makes the second connection a holder too, so the exclusive try further
    // down raises its own shared lock and can only pass once the first connection has let go.
    EXPECT_EQ(lk_owner_try_lock(w.owner(1), 203, LK_TABLE_KEY, LK_MODE_SHARED), 1);
    // The disconnect releases everything.
    conn_release_lock_holder(w.conn(0));
    EXPECT_EQ(lk_owner_try_lock(w.owner(1), 203, LK_TABLE_KEY, LK_MODE_EXCLUSIVE), 1);
    // The disconnect drops the mode but the request itself can still be looked up;
    // lk_owner_release_unused is called for what remains of it.
    EXPECT_EQ(lk_owner_request(a, 203, LK_TABLE_KEY)->mode, LK_MODE_NONE);
    lk_owner_release_unused(a);
    conn_release_lock_holder(w.conn(1));
    EXPECT_EQ(lk_table_counts(&w.db).heads_in_use, 0);
  });
}

TEST(LockTables, ReleasedRequestsAreReusedBeforeAnythingIsAllocated) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    for (uint32_t id = 100; id < 110; ++id) EXPECT_EQ(lk_table_lock(id, LK_MODE_SHARED, 0), ERR_SUCCESS);
    // Taken while the ten locks are held, so the totals already include the requests and heads
    // that the later rounds have to live on.
    const LockTableCounts before = lk_table_counts(&w.db);
    lk_release_at_end();
    EXPECT_EQ(w.conn(0)->lock_records.pooled_requests, 10u);
    // No round holds more than ten locks at once, and each gives them back before the next begins,
    // so the ten pooled requests are enough for fifty locks. Other ids and another mode show that
    // reuse does not depend on the old key.
    for (int round = 0; round < 5; ++round) {
      for (uint32_t id = 300; id < 310; ++id) EXPECT_EQ(lk_table_lock(id, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
      lk_release_at_end();
    }
    const LockTableCounts after = lk_table_counts(&w.db);
    EXPECT_EQ(after.requests_allocated, before.requests_allocated);
    EXPECT_EQ(after.heads_allocated, before.heads_allocated);
  });
}

TEST(LockTables, OneOwnersReleaseOfAKeyNeedsAUseCountOfZero) {
  in_package([] {
    LockWorld w(2);
    serve(w.conn(0));
    EXPECT_EQ(lk_owner_lock(w.owner(0), 500, 260, LK_MODE_EXCLUSIVE, 1), ERR_SUCCESS);
    // The use count is still 1, so this release must change nothing; the refused try on the next
    // line proves it. Only after the unuse does the same call free the key.
    lk_owner_release(w.owner(0), 500, 260);
    EXPECT_EQ(lk_owner_try_lock(w.owner(1), 500, 260, LK_MODE_SHARED), 0);
    lk_owner_unuse(w.owner(0), 500, 260);
    lk_owner_release(w.owner(0), 500, 260);
    EXPECT_EQ(lk_owner_try_lock(w.owner(1), 500, 260, LK_MODE_SHARED), 1);
  });
}

TEST(RowLocks, AttachAcquireTransferAndRelease) {
  in_package([] {
    LockWorld w(2);
    serve(w.conn(0));
    RowLock a, moved;
    EXPECT_EQ(lk_row_attach_acquire(&a, RowKey{0x1234, 7}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
    EXPECT_EQ(a.mode, LK_MODE_EXCLUSIVE);
    EXPECT_EQ(lk_table_counts(&w.db).row_locks_attached, 1);
    // The move carries key and mode over to the new lock and leaves the old one detached. The key
    // is not given up in between.
    lk_row_transfer(&a, &moved);
    EXPECT_EQ(a.bucket, nullptr);
    EXPECT_EQ(a.mode, LK_MODE_NONE);
    EXPECT_EQ(moved.mode, LK_MODE_EXCLUSIVE);
    EXPECT_EQ(moved.key1, 0x1234u);
    // Re-attaching releases the old key first.
    lk_row_attach(&moved, RowKey{0x1234, 8}, 1, 0);
    // The new attachment starts without a mode, although the lock held its old key exclusively.
    // The argument 1 shows up as the deleted mark.
    EXPECT_EQ(moved.mode, LK_MODE_NONE);
    EXPECT_EQ(moved.flags, ROWLOCK_DELETED_MARK);
    lk_row_attach_object(&a, 77);
    EXPECT_EQ(a.key2, LK_OBJECT_ROW_SLOT);
    EXPECT_EQ(a.flags, ROWLOCK_OBJECT_KEY);
    EXPECT_EQ(lk_row_acquire(&a, LK_MODE_SHARED, nullptr), ERR_SUCCESS);
    // An attached lock counts as a key even when it holds no mode: moved has only its attachment,
    // a holds shared.
    EXPECT_EQ(lk_table_counts(&w.db).row_keys, 2);
    lk_row_release_if_attached(&moved);
    lk_row_release(&a, LK_MODE_NONE);
    // The release above has already detached a, so this call has to be harmless on a detached
    // lock.
    lk_row_release_if_attached(&a);
    EXPECT_EQ(lk_table_counts(&w.db).row_keys, 0);
  });
}

TEST(RowLocks, ManyKeysInOneBucketGrowAndShrinkItsIndex) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    // Keys whose key1 xor key2 agree modulo 229 share a bucket.
    constexpr int COUNT = 5000;
    std::vector<RowLock> locks(COUNT);
    for (int i = 0; i < COUNT; ++i) {
      // Slot 0 leaves the xor equal to the page, so the pages 0, 229, 458 and so on have the
      // remainder 0 and crowd into one bucket.
      const uint32_t page = static_cast<uint32_t>(i) * LK_HASH_BUCKETS;
      EXPECT_EQ(lk_row_attach_acquire(&locks[static_cast<size_t>(i)], RowKey{page, 0}, LK_MODE_EXCLUSIVE, nullptr),
                ERR_SUCCESS);
    }
    EXPECT_EQ(lk_table_counts(&w.db).row_keys, COUNT);
    // Release every other one, then check the rest is still found (backward shifts).
    for (int i = 0; i < COUNT; i += 2) lk_row_release(&locks[static_cast<size_t>(i)], LK_MODE_NONE);
    for (int i = 1; i < COUNT; i += 2) {
      // Marking has to find the entry again through the index, so a survivor lost when its
      // neighbours were removed would show up here.
      lk_row_mark_changed(&locks[static_cast<size_t>(i)]);
      EXPECT_EQ(locks[static_cast<size_t>(i)].flags & ROWLOCK_PAGE_CHANGED, ROWLOCK_PAGE_CHANGED);
    }
    for (int i = 1; i < COUNT; i += 2) lk_row_release(&locks[static_cast<size_t>(i)], LK_MODE_NONE);
    EXPECT_EQ(lk_table_counts(&w.db).row_keys, 0);
  });
}

TEST(RowLocks, ExclusiveLatchReleaseMarksTheKeysRowLocks) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    struct Case {
      int32_t kind;
      uint8_t marks;
    };
    for (const Case c : {Case{LATCH_EXCLUSIVE_MARK_ALL, ROWLOCK_PAGE_CHANGED | ROWLOCK_LATCH_CHANGED},
                         Case{LATCH_EXCLUSIVE, ROWLOCK_LATCH_CHANGED}, Case{LATCH_SHARED, 0}}) {
      RowLock one, two, other;
      // The three locks attach before the latch is taken, since the release marks what is attached
      // to the key. The third differs in its slot only, which shows that the marks go by the full
      // key and not by the page.
      lk_row_attach(&one, RowKey{40, 1}, 0, 0);
      lk_row_attach(&two, RowKey{40, 1}, 0, 0);
      lk_row_attach(&other, RowKey{40, 2}, 0, 0);
      PageLatch latch;
      lk_latch_acquire(&latch, &w.db, RowKey{40, 1}, c.kind);
      EXPECT_EQ(latch.kind, c.kind);
      if (c.kind != LATCH_SHARED) {
        // A latch asked for without waiting is refused while an exclusive one is held.
        PageLatch refused;
        // The try returns at once and the answer is in the latch's kind. A waiting request here
        // would never end, because the same task holds the exclusive latch.
        lk_latch_acquire(&refused, &w.db, RowKey{40, 1}, LATCH_TRY_SHARED);
        EXPECT_EQ(refused.kind, LATCH_NOT_HELD);
        lk_latch_release(&refused);  // nothing for kind 0
      } else {
        PageLatch shared;
        lk_latch_acquire(&shared, &w.db, RowKey{40, 1}, LATCH_TRY_SHARED);
        // The try form is only a way of asking: once granted, the latch records the plain shared
        // kind.
        EXPECT_EQ(shared.kind, LATCH_SHARED);
        lk_latch_release(&shared);
      }
      lk_latch_release(&latch);
      // The flags are read after the release, which is the step that sets them: both marks for the
      // mark-all kind, the latch mark alone for plain exclusive, nothing for shared.
      EXPECT_EQ(one.flags, c.marks) << c.kind;
      EXPECT_EQ(two.flags, c.marks) << c.kind;
      EXPECT_EQ(other.flags, 0) << c.kind;
      lk_row_release(&one, LK_MODE_NONE);
      lk_row_release(&two, LK_MODE_NONE);
      lk_row_release(&other, LK_MODE_NONE);
    }
  });
}

TEST(LockListing, VisitorsSeeEveryHeldLockWithItsHolder) {
  in_package([] {
    LockWorld w(2);
    // The connections are served in turn by one task, and each lock belongs to the one served when
    // it was taken. The listings number them from 1, so w.conn(0) appears as @1 and w.conn(1) as
    // @2.
    serve(w.conn(1));
    EXPECT_EQ(lk_table_lock(150, LK_MODE_SHARED, 0), ERR_SUCCESS);
    RowLock r2;
    EXPECT_EQ(lk_row_attach_acquire(&r2, RowKey{900, 3}, LK_MODE_SHARED, nullptr), ERR_SUCCESS);
    serve(w.conn(0));
    EXPECT_EQ(lk_table_lock(150, LK_MODE_SHARED, 0), ERR_SUCCESS);
    EXPECT_EQ(lk_table_lock(151, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
    // An index key of the same table. The table listing below must leave it out, which is why 151
    // is expected there once only.
    EXPECT_EQ(lk_owner_lock(w.owner(0), 151, LK_INDEX_KEY_BASE + 2, LK_MODE_QUALIFIED_A | 2, 0), ERR_SUCCESS);
    RowLock r1, idle;
    EXPECT_EQ(lk_row_attach_acquire(&r1, RowKey{900, 3}, LK_MODE_QUALIFIED_B | 4, nullptr), ERR_SUCCESS);
    // Attached but holding no mode, so the row listing must not show it.
    lk_row_attach(&idle, RowKey{901, 0}, 0, 0);

    std::multiset<std::string> tables;
    EXPECT_EQ(lk_table_locks_visit(
                  [](uint32_t id, LockMode mode, uint32_t slot, void* cookie) {
                    char text[16];
                    lk_mode_text(mode, text, sizeof text);
                    static_cast<std::multiset<std::string>*>(cookie)->insert(std::to_string(id) + text + "@" +
                                                                             std::to_string(slot));
                    return 1;
                  },
                  &tables),
              1);
    // A multiset ignores the order of the walk but still catches an entry listed twice.
    EXPECT_EQ(tables, (std::multiset<std::string>{"150S@1", "150S@2", "151E@1"}));
    std::multiset<std::string> rows;
    EXPECT_EQ(lk_row_locks_visit(
                  [](Database*, void* cookie, uint32_t key1, uint32_t key2, LockMode mode, uint32_t slot) {
                    char text[16];
                    lk_mode_text(mode, text, sizeof text);
                    static_cast<std::multiset<std::string>*>(cookie)->insert(
                        std::to_string(key1) + "/" + std::to_string(key2) + text + "@" + std::to_string(slot));
                    return 1;
                  },
                  &rows),
              1);
    EXPECT_EQ(rows, (std::multiset<std::string>{"900/3SP4@1", "900/3S@2"}));
    // A visitor's 0 stops the walk.
    int calls = 0;
    // The comma expression counts the call and then returns 0, which ends the walk; the visit
    // passes that 0 on as its own result. Two holders of 150 and one of 151 would otherwise give
    // three calls.
    EXPECT_EQ(lk_table_locks_visit([](uint32_t, LockMode, uint32_t, void* c) { return ++*static_cast<int*>(c), 0; },
                                   &calls),
              0);
    EXPECT_EQ(calls, 1);
    lk_row_release(&r1, LK_MODE_NONE);
    lk_row_release(&idle, LK_MODE_NONE);
    lk_row_release(&r2, LK_MODE_NONE);
  });
}

// Keys of one hash bucket on pages far apart (the row-lock table is locked in parts other
// than the hash buckets): the listing still goes in hash-bucket order, and a latch still marks exactly the row
// locks of its own key.
TEST(LockListing, RowLocksListBucketByBucketAcrossPageRegions) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    std::vector<RowKey> keys;
    std::mt19937 rng(11);
    // The fixed seed makes the keys the same in each run. The remainder of 255 keeps slots at 0 to
    // 254, so that slot plus one, the form LockKey::row uses, still fits a byte.
    for (int i = 0; i < 600; ++i) {
      keys.push_back(RowKey{static_cast<uint32_t>(rng()), static_cast<uint8_t>(rng() % 255)});
    }
    // The same bucket (xor equal modulo 229) on pages far apart, in different parts.
    for (uint32_t page : {7u, 7u + 229u * 4096u, 7u + 229u * 65536u, 7u + 229u * 16777216u}) keys.push_back(RowKey{page, 0});
    std::vector<RowLock> locks(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      // Duplicate random keys only share their entry; the model is the set of keys.
      EXPECT_EQ(lk_row_attach_acquire(&locks[i], keys[i], LK_MODE_SHARED, nullptr), ERR_SUCCESS);
    }
    struct Seen {
      std::vector<uint32_t> buckets;
      // The walk reports held locks, not distinct keys, so a key drawn twice is expected twice. A
      // set would hide a missing entry.
      std::multiset<uint64_t> keys;
    } seen;
    EXPECT_EQ(lk_row_locks_visit(
                  [](Database*, void* cookie, uint32_t key1, uint32_t key2, LockMode, uint32_t) {
                    auto* s = static_cast<Seen*>(cookie);
                    s->buckets.push_back(lk_bucket_of(key1, key2));
                    // The slot fills the low eight bits, so page and slot pack into one number
                    // without overlap: page 7 and slot 0 give 1792.
                    s->keys.insert((uint64_t{key1} << 8) | key2);
                    return 1;
                  },
                  &seen),
              1);
    std::multiset<uint64_t> expected;
    for (const RowKey& k : keys) expected.insert((uint64_t{k.page} << 8) | k.slot);
    EXPECT_EQ(seen.keys, expected);
    EXPECT_TRUE(std::is_sorted(seen.buckets.begin(), seen.buckets.end()));
    // A visitor's 0 stops the walk at the first lock listed.
    std::vector<uint32_t> first;
    EXPECT_EQ(lk_row_locks_visit(
                  [](Database*, void* cookie, uint32_t key1, uint32_t key2, LockMode, uint32_t) {
                    static_cast<std::vector<uint32_t>*>(cookie)->push_back(lk_bucket_of(key1, key2));
                    return 0;
                  },
                  &first),
              0);
    // The walk that was stopped saw one lock, in the same bucket where the full walk began.
    EXPECT_EQ(first, std::vector<uint32_t>{seen.buckets.front()});

    // The list holds 600 random keys and then the four chosen ones, so far is index 603 and the
    // loop below checks 600 to 602, the other three of that bucket.
    const size_t far = keys.size() - 1;  // page 7 + 229 * 2^24, bucket of page 7
    PageLatch latch;
    lk_latch_acquire(&latch, &w.db, keys[far], LATCH_EXCLUSIVE);
    lk_latch_release(&latch);
    EXPECT_EQ(locks[far].flags & ROWLOCK_LATCH_CHANGED, ROWLOCK_LATCH_CHANGED);
    for (size_t i = keys.size() - 4; i < far; ++i) EXPECT_EQ(locks[i].flags & ROWLOCK_LATCH_CHANGED, 0) << i;
    for (RowLock& l : locks) lk_row_release(&l, LK_MODE_NONE);
  });
}

// Age is measured as the distance back from the current stamp in 32-bit arithmetic, not by
// comparing values. With the current stamp at 5, 0xfffffff0 lies 21 back, 0xfffffffe lies 7 back
// and 5 lies 0 back, although 5 is the smallest number.
TEST(LockStamps, OldestStampFollowsRemovalsAcrossTheCounterWrap) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    w.locks.change_stamp = 0xfffffff0u;
    LockStampEntry first, second, third;
    lk_stamp_add(&first);
    w.locks.change_stamp = 0xfffffffeu;
    lk_stamp_add(&second);
    w.locks.change_stamp = 5;  // wrapped
    lk_stamp_add(&third);
    // Starts as true so that the false expected below must have been written by the call.
    bool empty = true;
    EXPECT_EQ(lk_stamp_oldest(&w.db, &empty), 0xfffffff0u);
    EXPECT_FALSE(empty);
    lk_stamp_remove(&third);  // not the oldest: stays
    EXPECT_EQ(lk_stamp_oldest(&w.db, &empty), 0xfffffff0u);
    // The entry is added again under the current stamp, which is still 5, so it is once more the
    // newest of the three.
    lk_stamp_add(&third);
    lk_stamp_remove(&first);  // the oldest: the next oldest behind the current stamp
    EXPECT_EQ(lk_stamp_oldest(&w.db, &empty), 0xfffffffeu);
    lk_stamp_remove(&second);
    EXPECT_EQ(lk_stamp_oldest(&w.db, &empty), 5u);
    w.locks.change_stamp = 9;
    lk_stamp_remove(&third);
    // With no entry left the answer is the current stamp itself, and empty is what tells this
    // apart from a real entry stamped 9.
    EXPECT_EQ(lk_stamp_oldest(&w.db, &empty), 9u);
    EXPECT_TRUE(empty);
  });
}

TEST(LockServices, WithoutServicesLockCallsAnswerTheInternalError) {
  in_package([] {
    conn_set_services(nullptr);
    Connection* none = nullptr;
    // The task must not keep a connection either: the call is meant to find neither services nor a
    // connection, and to answer with an error code instead of going on.
    thr_current_task()->connection = none;
    EXPECT_EQ(lk_table_lock(100, LK_MODE_SHARED, 0), ERR_FATAL);
    // The services go back before w is destroyed at the end of the body, and the error left by the
    // failed call is cleared so that it does not reach later code.
    locktest::install_services();
    err_clear();
  });
}

// A table definition's object-wide row key is reached through the catalog's services: the
// key carries the table id, and conflicts with a lock on the same key taken by number.
// Without the services the call answers the internal error and leaves the lock detached.
TEST(RowLocks, OwnerObjectKeyComesFromTheTableDefinition) {
  in_package([] {
    LockWorld w(2);
    serve(w.conn(0));
    TableDef def;
    def.table_id.store(4321);
    RowLock a;
    // Unset on purpose, so that the first attach fails whatever an earlier test installed.
    lk_set_catalog_services(nullptr);
    EXPECT_EQ(lk_row_attach_owner_object(&a, &def), ERR_FATAL);
    EXPECT_FALSE(lk_row_is_attached(&a));
    // The failed attach leaves an error behind, which must not be mistaken for one of the calls
    // that follow.
    err_clear();
    cat_install_lock_services();
    EXPECT_EQ(lk_row_attach_owner_object(&a, &def), ERR_SUCCESS);
    EXPECT_EQ(a.key1, 4321u);
    EXPECT_EQ(a.key2, LK_OBJECT_ROW_SLOT);
    EXPECT_EQ(a.flags, ROWLOCK_OBJECT_KEY);
    EXPECT_EQ(lk_row_acquire(&a, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
    // Another connection asking for the same key by number without waiting is refused.
    serve(w.conn(1));
    // One task serves both connections, so a real wait could never end: the holder would not run
    // again to release. With no_wait set the conflict comes back as an error code.
    w.conn(1)->lock_records.no_wait = 1;
    RowLock b;
    lk_row_attach_object(&b, 4321);
    EXPECT_EQ(lk_row_acquire(&b, LK_MODE_SHARED, nullptr), ERR_LOCK_NOT_AVAILABLE);
    lk_row_release_if_attached(&b);
    w.conn(1)->lock_records.no_wait = 0;
    // The task goes back to the first connection, which took a, before a is released.
    serve(w.conn(0));
    lk_row_release_if_attached(&a);
    EXPECT_EQ(lk_table_counts(&w.db).row_keys, 0);
    // Leaves the catalog services unset, as this test found or made them at its start, so the next
    // test has to install what it needs.
    lk_set_catalog_services(nullptr);
  });
}

}  // namespace

namespace {

// Random attaches, moves and releases of row locks on keys that share buckets, against a
// model of which locks each key holds; the listing must show exactly the model.
TEST(RowLocks, RandomAttachAndReleaseKeepTheKeyIndexExact) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    constexpr int LOCKS = 600;
    std::vector<RowLock> locks(LOCKS);
    std::map<std::pair<uint32_t, uint32_t>, int> model;  // key -> attached locks
    std::mt19937 rng(12345);
    for (int step = 0; step < 200000; ++step) {
      // Each step picks one of the 600 locks and flips it: an attached lock is released, a
      // detached one takes a random key. About half are attached at a time once the run has
      // settled.
      RowLock& l = locks[rng() % LOCKS];
      if (l.bucket != nullptr) {
        // Counted down before the release, while the lock still has its key. The key read here
        // must equal the page and slot counted up below, or the model would drift.
        --model[{l.key1, l.key2}];
        lk_row_release(&l, LK_MODE_NONE);
      } else {
        // Pages that fall into a handful of buckets, so that probe runs are long.
        const RowKey k{static_cast<uint32_t>((rng() % 300) * LK_HASH_BUCKETS + rng() % 3), static_cast<uint8_t>(rng() % 2)};
        ASSERT_EQ(lk_row_attach_acquire(&l, k, LK_MODE_SHARED, nullptr), ERR_SUCCESS);
        ++model[{k.page, k.slot}];
      }
      // Walking the whole table is dear, so the comparison runs at step 0, then at each 20000th
      // step and after the last one, eleven times in all.
      if (step % 20000 == 0 || step == 199999) {
        std::map<std::pair<uint32_t, uint32_t>, int> seen;
        lk_row_locks_visit(
            [](Database*, void* cookie, uint32_t key1, uint32_t key2, LockMode, uint32_t) {
              ++(*static_cast<std::map<std::pair<uint32_t, uint32_t>, int>*>(cookie))[{key1, key2}];
              return 1;
            },
            &seen);
        // Released keys stay in the model with a count of 0, while the listing has no entry for
        // them, so they are erased before the two maps are compared. The erase returns the next
        // position, which keeps the loop valid.
        for (auto it = model.begin(); it != model.end();) it = it->second == 0 ? model.erase(it) : std::next(it);
        ASSERT_EQ(seen, model) << "step " << step;
      }
    }
    for (RowLock& l : locks) lk_row_release_if_attached(&l);
  });
}

}  // namespace

namespace {

// The forms are checked while compiling, so a changed layout stops the build and not only this
// test.
TEST(LockKeys, KeyFormsAndTheirTests) {
  constexpr LockKey t = LockKey::table(300);
  static_assert(t.is_table() && !t.below_table() && !t.above_table());
  // 300 xor 256 is 44, which is below 229 and so is also the bucket.
  static_assert(t.hash() == (300u ^ 256u) && t.bucket() == (300u ^ 256u) % 229);
  constexpr LockKey r = LockKey::row(0x1234, 7);
  // The slot is stored as one more than its number: slot 7 gives the byte 8, and 256 + 8 is 264.
  // Row keys thus sort above the table key, and the object-wide key below it.
  static_assert(r.above_table() && r.slot_byte() == 8 && r.key2 == 264);
  static_assert(LockKey::object_wide().is_object_wide() && LockKey::object_wide().below_table());
  static_assert(LockKey::from_word(r.word()) == r && !(r == t));
}

TEST(LockKeys, AHeldRowLockGoesWithItsScopeAndSharedOwnerLocksNeedNoCount) {
  in_package([] {
    LockWorld w(1);
    serve(w.conn(0));
    {
      RowLockHolder a, b;
      EXPECT_FALSE(lk_row_is_attached(&a.lock));
      EXPECT_EQ(lk_row_attach_acquire(&a.lock, RowKey{77, 1}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
      lk_row_attach(&b.lock, RowKey{77, 1}, 0, 0);
      EXPECT_TRUE(lk_row_same_key(&a.lock, &b.lock));
      EXPECT_TRUE(lk_row_holds_nothing(&b.lock));
      // Both locks count as attached, although they share one key and b holds no mode.
      EXPECT_EQ(lk_table_counts(&w.db).row_locks_attached, 2);
    }
    // Nothing released the two locks by name; the holders did it when they left the scope.
    EXPECT_EQ(lk_table_counts(&w.db).row_locks_attached, 0);
    EXPECT_EQ(lk_owner_lock_exclusive(w.owner(0), LockKey::table(400)), ERR_SUCCESS);
    // A lock taken through this short form has no use count, so the end of the transaction frees
    // it without an unuse first.
    EXPECT_EQ(lk_owner_request(w.owner(0), 400, LK_TABLE_KEY)->use_count, 0);
    lk_release_at_end();
    EXPECT_EQ(lk_owner_holds(w.owner(0), 400, LK_TABLE_KEY, LK_MODE_SHARED), 0);
  });
}

}  // namespace

namespace {

TEST(LockTables, AConnectionDestroyedWithoutItsDisconnectLeavesNoRequestBehind) {
  in_package([] {
    LockWorld w(1);
    // Slot 50 is not one of the world's own connections, so the test can destroy this one itself.
    auto gone = std::make_unique<Connection>(static_cast<uint16_t>(50), &w.db);
    serve(gone.get());
    EXPECT_EQ(lk_table_lock(700, LK_MODE_EXCLUSIVE, 1), ERR_SUCCESS);
    // Destroyed while it still holds an exclusive lock with a use count of 1, which an ordinary
    // end of transaction would have left in place. The try that follows passes only if the
    // destructor released it.
    gone.reset();
    EXPECT_EQ(lk_owner_try_lock(w.owner(0), 700, LK_TABLE_KEY, LK_MODE_EXCLUSIVE), 1);
    EXPECT_EQ(conn_by_slot_number(50), nullptr);
    // The task was last set to serve the destroyed connection, so it is given a live one before
    // the world is taken down.
    serve(w.conn(0));
  });
}

}  // namespace

}  // namespace lock_manager_test
