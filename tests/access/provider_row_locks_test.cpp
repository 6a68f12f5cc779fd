// The provider's row-lock table over the real lock manager and a paged hash table in the
// temporary file: keys sharing a hash, conflicts naming their holder, stamps, the qualified
// count, markers kept exactly while a watcher or the stamp list needs them (a table of
// cases), a full bucket page refusing the lock with 350, the release of a key not held
// (200300), and an empty table after every connection's transaction ends.
#include <cstring>

#include "../cache/db_page_ops.h"
#include "access/paged_hash_table.h"
#include "provider_row_locks_test_support.h"
#include "txn/lock_manager_internal.h"

namespace provider_row_locks_test {

using store_test::in_task;

constexpr LockMode X = LK_MODE_EXCLUSIVE;
constexpr LockMode S = LK_MODE_SHARED;

class ProviderRowLocksTest : public plk_test::ProviderRowLocksFixture {
 protected:
  LockMode acquire(int c, uint32_t page, uint8_t slot, LockMode mode, uint32_t* holder = nullptr) {
    uint32_t h = 0;
    LockMode r = plk_change(plk_, conn(c), page, slot, mode, mode, &h);
    if (holder != nullptr) *holder = h;
    return r;
  }
  void release(int c, uint32_t page, uint8_t slot) {
    uint32_t h = 0;
    plk_change(plk_, conn(c), page, slot, LK_MODE_NONE, LK_MODE_NONE | LK_PROVIDER_RELEASE, &h);
  }
  // Markers and entries by kind.
  struct Census {
    uint32_t markers = 0, flagged_markers = 0, entries = 0;
  };
  Census census() {
    Census out;
    pht_visit(
        plk_->table,
        [](uint32_t, const uint8_t* p, void* u) {
          auto* c = static_cast<Census*>(u);
          const bool marker = le16_get(p + 4) == LK_CHANGE_MARKER && le16_get(p + 6) == 0;
          if (marker) {
            ++c->markers;
            c->flagged_markers += p[9] != 0;
          } else {
            ++c->entries;
          }
        },
        &out);
    return out;
  }
  void set_stamp_list(LockStampEntry* entry, uint32_t oldest) {
    QueueLockGuard g(&lock_db_.locks.stamps.lock);
    lock_db_.locks.stamps.first = entry;
    lock_db_.locks.stamps.oldest = oldest;
  }
};

TEST_F(ProviderRowLocksTest, KeysSharingAHashAreToldApartByTheirSlot) {
  make_connections(2);
  start_cache(256);
  in_task([&] {
    open_with_table();
    EXPECT_EQ(plk_hash(5 + (1u << 20), 0), plk_hash(5, 1));
    // The page comes back from the hash and the slot.
    for (uint32_t page : {5u, 0x0ABCDEF1u, 0xEFFFFFFFu})
      for (uint8_t slot : {uint8_t(0), uint8_t(7), uint8_t(255)}) {
        EXPECT_EQ(plk_page_of(plk_hash(page, slot), slot), page);
      }
    EXPECT_EQ(acquire(0, 5 + (1u << 20), 0, X), LK_MODE_NONE);
    EXPECT_EQ(acquire(0, 5, 1, S), LK_MODE_NONE);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 5 + (1u << 20), 0), X);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 5, 1), S);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 5, 0), LK_MODE_NONE);
    // Another connection conflicts on the exclusive key only, and learns its holder.
    uint32_t holder = 0;
    EXPECT_EQ(acquire(1, 5, 1, S), LK_MODE_NONE);
    EXPECT_EQ(acquire(1, 5 + (1u << 20), 0, S, &holder), LK_PROVIDER_CONFLICT);
    EXPECT_EQ(holder, 1u);
    EXPECT_EQ(owner(0)->provider_entries, 2);
    EXPECT_EQ(owner(1)->provider_entries, 1);
    // The lock listing sees every entry with its page.
    struct Seen {
      uint32_t count = 0;
      bool shared_key = false;
    } seen;
    EXPECT_EQ(plk_visit(
                  plk_,
                  [](Database*, void* u, uint32_t page, uint8_t slot, LockMode mode, uint32_t) {
                    auto* s = static_cast<Seen*>(u);
                    ++s->count;
                    if (page == 5 + (1u << 20) && slot == 0 && mode == X) s->shared_key = true;
                    return 1;
                  },
                  &seen),
              1);
    EXPECT_EQ(seen.count, 3u);
    EXPECT_TRUE(seen.shared_key);
    plk_release_all(plk_, conn(0));
    plk_release_all(plk_, conn(1));
    EXPECT_EQ(plk_entry_count(plk_), 0u);
    EXPECT_EQ(owner(0)->provider_entries, 0);
    close_table();
  });
}

TEST_F(ProviderRowLocksTest, StampsQualifiedCountsAndChangesOfOneEntry) {
  make_connections(2);
  start_cache(256);
  in_task([&] {
    open_with_table();
    // Re-acquiring an exclusive lock already held takes a new stamp.
    acquire(0, 40, 2, X);
    const uint32_t first = plk_last_change(plk_, 40, 2, 0);
    EXPECT_EQ(acquire(0, 40, 2, X), X);
    const uint32_t second = plk_last_change(plk_, 40, 2, 0);
    EXPECT_EQ(second, first + 1);
    // A shared request over it changes nothing and takes no stamp.
    EXPECT_EQ(acquire(0, 40, 2, S), X);
    EXPECT_EQ(plk_last_change(plk_, 40, 2, 0), second);
    // Qualified modes are counted while the entry has one.
    const LockMode kind_a3 = LK_MODE_QUALIFIED_A | 3, kind_a5 = LK_MODE_QUALIFIED_A | 5;
    acquire(0, 41, 0, kind_a3);
    EXPECT_EQ(owner(0)->provider_qualified_entries, 1);
    EXPECT_EQ(acquire(0, 41, 0, kind_a5), kind_a3);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 41, 0), LK_MODE_QUALIFIED_A | LK_QUALIFIER_ALL);
    EXPECT_EQ(owner(0)->provider_qualified_entries, 1);
    // Kept in a plain mode (the lock manager's release to a lower mode): no longer qualified.
    uint32_t h = 0;
    EXPECT_EQ(plk_change(plk_, conn(0), 41, 0, LK_MODE_NONE, S | LK_PROVIDER_KEEP, &h),
              LK_MODE_QUALIFIED_A | LK_QUALIFIER_ALL);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 41, 0), S);
    EXPECT_EQ(owner(0)->provider_qualified_entries, 0);
    // Kind A against kind B of another index: compatible; of the same index: conflict.
    EXPECT_EQ(acquire(1, 42, 0, LK_MODE_QUALIFIED_B | 4), LK_MODE_NONE);
    EXPECT_EQ(acquire(0, 42, 0, kind_a3), LK_MODE_NONE);
    EXPECT_EQ(acquire(0, 42, 0, LK_MODE_QUALIFIED_A | 4, &h), LK_PROVIDER_CONFLICT);
    EXPECT_EQ(h, 2u);
    // A change that only the lock manager keeps is not recorded.
    EXPECT_EQ(plk_change(plk_, conn(1), 43, 0, X, X | LK_LOCAL_ONLY, &h), LK_MODE_NONE);
    EXPECT_EQ(plk_held_mode(plk_, conn(1), 43, 0), LK_MODE_NONE);
    plk_release_all(plk_, conn(0));
    plk_release_all(plk_, conn(1));
    EXPECT_EQ(plk_entry_count(plk_), 0u);
    EXPECT_EQ(owner(0)->provider_qualified_entries, 0);
    close_table();
  });
}

TEST_F(ProviderRowLocksTest, MarkersAreKeptExactlyWhileAWatcherOrTheStampListNeedsThem) {
  struct Case {
    const char* name;
    bool watcher;
    bool stamp_list;        // a stamp list entry exists
    bool list_before_lock;  // its oldest stamp lies before the lock's stamp (in range)
    bool exclusive;
    uint32_t markers;       // left after the release
    uint32_t flagged;
  };
  const Case cases[] = {
      {"no watcher, empty stamp list", false, false, false, true, 0, 0},
      {"watcher, exclusive", true, false, false, true, 1, 1},
      {"watcher, shared", true, false, false, false, 0, 0},
      {"stamp list covering the stamp", false, true, true, true, 1, 0},
      {"stamp list newer than the stamp", false, true, false, true, 0, 0},
      {"stamp list, shared", false, true, true, false, 0, 0},
  };
  make_connections(2);
  start_cache(256);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::remove(path_.c_str());
    in_task([&] {
      open_with_table();
      LockStampEntry entry;
      const uint32_t now = lock_db_.locks.change_stamp.load();
      if (cs.watcher) {
        ASSERT_EQ(plk_watch(plk_, conn(1)), ERR_SUCCESS);
      }
      acquire(0, 900, 3, cs.exclusive ? X : S);
      acquire(0, 901, 3, S);  // a shared lock never leaves a marker
      // Later changes elsewhere; the list's oldest stamp lies at or before the lock's stamp
      // (now + 1), or after it.
      lock_db_.locks.change_stamp.fetch_add(5);
      if (cs.stamp_list) set_stamp_list(&entry, cs.list_before_lock ? now : now + 3);
      plk_release_all(plk_, conn(0));
      Census c = census();
      EXPECT_EQ(c.entries, 0u);
      EXPECT_EQ(c.markers, cs.markers);
      EXPECT_EQ(c.flagged_markers, cs.flagged);
      EXPECT_EQ(plk_changed_while_watched(plk_, 900, 3), cs.flagged != 0 ? 1 : 0);
      EXPECT_EQ(owner(0)->provider_entries, 0);
      if (cs.markers != 0) {
        // The marker's stamp is the row's last change, and the marker conflicts with nobody.
        EXPECT_EQ(plk_last_change(plk_, 900, 3, 0), now + 1);
        EXPECT_EQ(acquire(1, 900, 3, S), LK_MODE_NONE);
        release(1, 900, 3);
        // An exclusive lock takes the marker over with its flag.
        EXPECT_EQ(acquire(0, 900, 3, X), LK_MODE_NONE);
        EXPECT_EQ(census().markers, 0u);
        EXPECT_EQ(plk_changed_while_watched(plk_, 900, 3), cs.flagged != 0 ? 1 : 0);
      }
      // Once nobody needs them, a release drops them.
      if (cs.watcher) plk_unwatch(plk_, conn(1));
      EXPECT_EQ(plk_watcher(plk_), nullptr);
      set_stamp_list(nullptr, 0);
      plk_release_all(plk_, conn(0));
      plk_release_all(plk_, conn(1));
      EXPECT_EQ(plk_entry_count(plk_), 0u);
      close_table();
    });
  }
}

TEST_F(ProviderRowLocksTest, OnlyOneConnectionWatches) {
  make_connections(2);
  start_cache(256);
  in_task([&] {
    open_with_table();
    EXPECT_EQ(plk_watch(plk_, conn(0)), ERR_SUCCESS);
    EXPECT_EQ(plk_watch(plk_, conn(0)), ERR_SUCCESS);
    EXPECT_EQ(plk_watch(plk_, conn(1)), PLK_STATUS_WATCHED);
    plk_unwatch(plk_, conn(1));  // not the watcher: it stays
    EXPECT_EQ(plk_watcher(plk_), conn(0));
    EXPECT_EQ(owner(1)->provider_release_needed, 1u);
    plk_release_all(plk_, conn(1));
    EXPECT_EQ(owner(1)->provider_release_needed, 0u);
    plk_unwatch(plk_, conn(0));
    EXPECT_EQ(plk_watcher(plk_), nullptr);
    close_table();
  });
}

TEST_F(ProviderRowLocksTest, AFullBucketPageRefusesTheLockWith350AndReleasingANonHeldKeyIsInternal200300) {
  make_connections(2);
  start_cache(256);
  in_task([&] {
    open_with_table();
    // Keys whose hashes agree in their top 16 bits fill one page that cannot split.
    const uint32_t capacity = plk_->table->capacity;
    EXPECT_EQ(capacity, (store_test::PAGE - 28) / 14);
    serve_connection(0);
    std::vector<RowLock> locks(capacity + 1);
    for (uint32_t i = 0; i < capacity; ++i) {
      const uint32_t page = plk_page_of(0x5A5A0000u | i, 0);
      ASSERT_EQ(lk_row_attach_acquire(&locks[i], RowKey{page, 0}, S, nullptr), ERR_SUCCESS) << i;
    }
    const uint32_t page = plk_page_of(0x5A5A0000u | capacity, 0);
    EXPECT_EQ(lk_row_attach_acquire(&locks[capacity], RowKey{page, 0}, S, nullptr), ERR_LOCK_NOT_AVAILABLE);
    EXPECT_EQ(locks[capacity].mode, LK_MODE_NONE);
    EXPECT_EQ(owner(0)->provider_entries, int32_t(capacity));
    // Other keys still get in: the pages split around the full group; their count follows
    // the table's.
    for (uint32_t i = 0; i < 3000; ++i) {
      RowLock l;
      ASSERT_EQ(lk_row_attach_acquire(&l, RowKey{100000 + i, 1}, S, nullptr), ERR_SUCCESS);
      lk_row_release(&l, l.mode);
    }
    EXPECT_GT(plk_->table->page_count, 10u);
    EXPECT_EQ(plk_->temp_pages.load(), int32_t(plk_->table->page_count));
    for (RowLock& l : locks) lk_row_release_if_attached(&l);
    lk_release_at_end();
    EXPECT_EQ(plk_entry_count(plk_), 0u);
    // Emptied, the pages merged back (each merge lowering the count).
    EXPECT_EQ(plk_->table->page_count, 1u);
    EXPECT_EQ(plk_->table->global_depth, 0u);
    EXPECT_EQ(plk_->temp_pages.load(), int32_t(plk_->table->page_count));
    // Releasing a key the connection does not hold stops with 200300.
    EXPECT_EQ(cache_test::fatal_code_of([&] { release(1, 77, 1); }), CHECK_PLK_RELEASE_MISSING);
    close_table();
  });
}

TEST_F(ProviderRowLocksTest, TheLockManagerKeepsRowsLockedUntilTheTransactionEnds) {
  make_connections(2);
  start_cache(256);
  in_task([&] {
    open_with_table();
    serve_connection(0);
    RowLock a, b;
    ASSERT_EQ(lk_row_attach_acquire(&a, RowKey{300, 1}, X, nullptr), ERR_SUCCESS);
    ASSERT_EQ(lk_row_attach_acquire(&b, RowKey{301, 1}, S, nullptr), ERR_SUCCESS);
    // The access methods let their RowLocks go in their own mode: the provider keeps them.
    lk_row_release(&a, a.mode);
    lk_row_release(&b, b.mode);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 300, 1), X);
    EXPECT_EQ(plk_held_mode(plk_, conn(0), 301, 1), S);
    // Another connection is refused without waiting (it may not wait here).
    lock_test::serve(conn(1), false);
    RowLock c;
    EXPECT_EQ(lk_row_attach_acquire(&c, RowKey{300, 1}, S, nullptr), ERR_LOCK_NOT_AVAILABLE);
    EXPECT_EQ(lk_row_attach_acquire(&c, RowKey{301, 1}, S, nullptr), ERR_SUCCESS);
    lk_row_release_if_attached(&c);
    lk_release_at_end();
    serve_connection(0);
    lk_release_at_end();
    EXPECT_EQ(plk_entry_count(plk_), 0u);
    EXPECT_EQ(owner(0)->provider_entries, 0);
    EXPECT_EQ(owner(1)->provider_entries, 0);
    close_table();
  });
}

}  // namespace provider_row_locks_test
