// The communication layer's manager, as the runtime's low-memory hook reaches it.
//
// The communication layer registers its buffer release with the C heap wrappers while its
// manager runs: mem_set_release_routine(release, g_comm_manager) (runtime/memory.h), with
// a routine that calls comm_release_buffers.
//
// Thread-safety: comm_release_buffers may be called from any thread.
#pragma once

struct CommManager;

// Frees the buffers the manager can spare; nonzero when it released memory.
int comm_release_buffers(CommManager* manager);
