// Knobs of the test doubles that stand in for modules built later (engine heaps, page
// cache, database object, collation, queue lock, server state, character classes).
// The doubles live in test_double_*.cpp and go away when the real modules are merged.
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;

// Page cache double: whole pages aligned to the heap page size.
long test_page_cache_pages_out();
bool test_page_cache_owns(const void* page);

// Database double with a collation: case-insensitive (letters fold to upper case) or
// byte-exact.
Database* test_db_create(uint32_t block_limit, bool case_insensitive);
void test_db_destroy(Database* db);
// The database db_current answers on the calling thread.
void test_db_set_current(Database* db);
void test_db_set_case_insensitive(Database* db, bool case_insensitive);

// Gate fields of the database double: `run_locks` run locks (task numbers 1 to run_locks)
// and the state word; a storage provider whose enter notification answers `enter_result`,
// counting its notifications; the server's database list (number -> database or none).
void test_db_set_gate_state(Database* db, uint32_t run_locks, uint32_t state);
void test_db_set_state(Database* db, uint32_t state);
void test_db_set_provider(Database* db, bool present, uint32_t enter_result);
int test_db_provider_enters(const Database* db);
int test_db_provider_leaves(const Database* db);
int test_db_uses(const Database* db);
void test_db_list_set(uint32_t number, Database* db);
