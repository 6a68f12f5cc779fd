// Reserved address space and the memory committed inside it: a range is reserved once
// (no memory behind it, no swap charged), parts of it are committed read-write as they are
// needed and decommitted again (their memory given back to the system, the range kept), and
// the whole range is released at the end. The page cache keeps its page buffers and frames
// this way, so that growth commits in place and nothing ever moves.
//
// Thread-safety: the calls may be made from any thread; callers keep their own record of
// what is committed.
#pragma once

#include <cstddef>
#include <cstdint>

// Reserves `bytes` (a multiple of the system page size) of address space with no access;
// nullptr when the system refuses (or the test limit below is passed).
void* plat_reserve(size_t bytes);
// Makes [p, p + bytes) read-write memory (zero-filled where it was never touched or was
// decommitted); false when the system refuses.
bool plat_commit(void* p, size_t bytes);
// Gives the memory of [p, p + bytes) back to the system and makes the range inaccessible
// again; the range stays reserved. False when the system refuses.
bool plat_decommit(void* p, size_t bytes);
// Releases a whole reserved range.
void plat_release(void* p, size_t bytes);

// Test hook: reservations larger than `bytes` fail (0: no limit), as on a system whose
// address space is short.
void test_plat_reserve_limit(uint64_t bytes);
