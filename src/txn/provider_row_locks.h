// The built-in file provider's row-lock table: a second record of every row lock of a
// database, one entry per (connection, row key) with the connection's combined mode, in a
// paged hash table (access/paged_hash_table.h) in the database's temporary file. The lock
// manager reports every row-lock change to it (RowLockProvider::change, installed as the
// row-lock table's provider) and calls release_all at the end of a connection's
// transaction: a row stays locked here until then, although the access methods' RowLocks
// went long before. An exclusive lock that ends can leave a change marker (mode 0x9000,
// owner 0) carrying the stamp of its last change, so that readers can tell whether a row
// changed after a moment; one connection may register as the change watcher, and while it
// is registered every marker is kept and flagged for it.
//
// Entry (the hash, then a 10-byte payload):
//   +0 u32 key hash  +4 u32 stamp (exclusive modes)  +8 u16 mode (low 16 bits)
//   +10 u16 owner (connection slot number, 0 in a marker)  +12 u8 slot  +13 u8 watched
// ordered by hash, slot, owner. The hash of (page, slot) is ((page ^ (slot << 20)) x
// 1585607627) mod 2^32, which can be inverted: the page number is not stored.
//
// Thread-safety: every entry change happens under the paged table's exclusive lock; the
// lock manager calls change() with its provider mutex held shared and release_all() with it
// held exclusively. The watcher is changed under the stamp list's lock; the stamp counter is
// the database's atomic change stamp. A connection's counters in its LockOwner belong to
// the task that serves it.
#pragma once

#include <atomic>
#include <cstdint>

#include "txn/lock_manager.h"

struct PagedHashTable;

inline constexpr uint32_t PLK_PAYLOAD = 10;
// plk_watch while another connection watches (error-table row 292).
inline constexpr uint32_t PLK_STATUS_WATCHED = 292;
inline constexpr uint32_t PLK_HASH_MULTIPLIER = 1585607627u;  // 0x5E8273CB
inline constexpr uint32_t PLK_HASH_INVERSE = 4085094883u;     // 0xF37D99E3, its inverse mod 2^32
// A database start flag: no row-lock table.
inline constexpr uint32_t PLK_START_NO_TABLE = 0x10;
// Markers kept by a release beyond which the database's oldest stamp is moved up, and by
// how much past the oldest kept stamp.
inline constexpr uint32_t PLK_MARKER_LIMIT = 100000;
inline constexpr uint32_t PLK_MARKER_STAMP_STEP = 10000;

// Internal checks.
inline constexpr uint32_t CHECK_PLK_RELEASE_MISSING = 200300;
inline constexpr uint32_t CHECK_PLK_REWRITE_FAILED = 200301;
inline constexpr uint32_t CHECK_PLK_MARKER_DELETE = 200302;
inline constexpr uint32_t CHECK_PLK_INSERT_FAILED = 200303;
inline constexpr uint32_t CHECK_PLK_PAGE_ORDER = 200304;

inline constexpr uint32_t plk_hash(uint32_t page, uint8_t slot) {
  return (page ^ (static_cast<uint32_t>(slot) << 20)) * PLK_HASH_MULTIPLIER;
}
inline constexpr uint32_t plk_page_of(uint32_t hash, uint8_t slot) {
  return (hash * PLK_HASH_INVERSE) ^ (static_cast<uint32_t>(slot) << 20);
}

class ProviderRowLockTable final : public RowLockProvider {
 public:
  // plk_change: see the .cpp.
  LockMode change(Connection* connection, uint32_t page, uint8_t slot, LockMode requested, LockMode change,
                  uint32_t* holder) override;
  // plk_release_all.
  void release_all(Connection* connection) override;

  Database* database = nullptr;
  DatabaseLocks* locks = nullptr;
  PagedHashTable* table = nullptr;
  Connection* watcher = nullptr;               // guarded by locks->stamps.lock
  std::atomic<uint32_t> markers_kept{0};       // by the last release-all (statistics)
  // Bucket pages of the table in the temporary file (the database's count of such pages;
  // the paged table keeps it as its page counter).
  std::atomic<int32_t> temp_pages{0};
};

// Creates the table of a database (in the temporary file of cache database `cache_db`) and
// installs it as the lock manager's provider of the database; none when `start_flags` has
// PLK_START_NO_TABLE, or when memory or services are missing.
ProviderRowLockTable* plk_create(Database* database, uint8_t cache_db, uint32_t start_flags, void* heap);
// Removes it from the lock manager and frees it with its pages.
void plk_destroy(ProviderRowLockTable* table);

LockMode plk_change(ProviderRowLockTable* table, Connection* connection, uint32_t page, uint8_t slot,
                    LockMode requested, LockMode change, uint32_t* holder);
// 473, or 292 when another connection watches.
uint32_t plk_watch(ProviderRowLockTable* table, Connection* connection);
Connection* plk_watcher(ProviderRowLockTable* table);
// Clears the watcher when it is this connection; sets the connection's release-needed word
// in every case (its next release-all runs).
void plk_unwatch(ProviderRowLockTable* table, Connection* connection);
// 1 when an exclusive entry or a marker of the key carries the watched flag.
int plk_changed_while_watched(ProviderRowLockTable* table, uint32_t page, uint8_t slot);
// The mode of the connection's entry on the key, or LK_MODE_NONE.
LockMode plk_held_mode(ProviderRowLockTable* table, Connection* connection, uint32_t page, uint8_t slot);
void plk_release_all(ProviderRowLockTable* table, Connection* connection);
// The newest stamp among the key's exclusive entries and markers, at least `floor`; a
// result outside the stamp list's oldest stamp up to the current stamp becomes the current.
uint32_t plk_last_change(ProviderRowLockTable* table, uint32_t page, uint8_t slot, uint32_t floor);
// callback(database, user, page, slot, mode, owner) for every entry of a page below
// 0xF0000000 while it answers non-zero; 0 when a callback stopped the walk, else 1.
int plk_visit(ProviderRowLockTable* table,
              int (*callback)(Database* database, void* user, uint32_t page, uint8_t slot, LockMode mode,
                              uint32_t owner),
              void* user);
// The entry count (all connections and markers).
uint32_t plk_entry_count(ProviderRowLockTable* table);
