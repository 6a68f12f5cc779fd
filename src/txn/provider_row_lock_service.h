// The built-in provider's row-lock operations (its eleven plk_* slots) over the
// ProviderRowLockTable of each database: the transaction folder's ProviderRowLockService,
// installed into the provider at start-up (txn_install_provider_row_lock_service).
//
// The slots name a database by its page-cache number and a row by the provider's 64-bit row
// key (prov_row_key: page in the low word, slot above). Before plk_create can make the table
// of a database number, the storage open binds that number to the lock manager's Database
// and the database's start flags (txn_plk_bind); plk_destroy frees the table, and
// txn_plk_unbind forgets the binding. A connection's calls find its table through the
// connection's database (ConnectionServices::database).
//
// Thread-safety: bind, create, destroy and unbind run while the database admits no task
// (its open and close); the per-number entries are read by the slots of its tasks without a
// lock (atomic pointers). The table's own operations are thread-safe (provider_row_locks.h).
#pragma once

#include <cstdint>

#include "txn/provider_row_locks.h"

struct Database;

// Installs the service into the provider (idempotent).
void txn_install_provider_row_lock_service();
// Binds page-cache database `number` to the lock manager's database and its start flags
// (PLK_START_NO_TABLE: no table is made). `heap`: of the table object (nullptr: the
// engine heap's default).
void txn_plk_bind(uint8_t number, Database* database, uint32_t start_flags, void* heap);
void txn_plk_unbind(uint8_t number);
// The table of a database number (none when not made or not bound).
ProviderRowLockTable* txn_plk_table(uint8_t number);
