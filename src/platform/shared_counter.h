// A counter shared by every process of the same user on the machine: a POSIX shared
// memory object of 8 bytes (marker word, counter word), mode 0600, guarded by an
// open-file-description lock on the object itself. The lock belongs to the process's
// open description, so a process that dies while holding it releases it.
//
// An object found with another owner or with any group or other access is refused, so
// that no other user can read or steer the values.
//
// Thread-safety: one handle may be used from several threads; each draw is serialised
// inside the process by the handle's mutex and across processes by the file lock.
#pragma once

#include <cstdint>

struct PlatSharedCounter;

constexpr uint32_t PLAT_SHARED_COUNTER_MARKER = 0x0DBA0DBAu;

// Opens or creates the counter `name` (a shared-memory name starting with '/'). A new
// counter starts at `seed`. nullptr on failure (errno set).
PlatSharedCounter* plat_shared_counter_open(const char* name, uint32_t seed);
// Stores the counter's current value in *value and advances it; false on failure.
bool plat_shared_counter_next(PlatSharedCounter* counter, uint32_t* value);
void plat_shared_counter_close(PlatSharedCounter* counter);
// Removes the name (open handles keep working); false when it did not exist.
bool plat_shared_counter_remove(const char* name);
