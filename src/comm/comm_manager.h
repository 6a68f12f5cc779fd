// The communication layer's manager, as the runtime's low-memory hook reaches it.
//
// The communication layer registers its buffer release with the C heap wrappers while its
// manager runs: mem_set_release_routine(release, g_comm_manager) (runtime/memory.h), with
// a routine that calls comm_release_buffers.
//
// Thread-safety: comm_release_buffers may be called from any thread; the default
// time-outs read the settings the manager was given before its links started.
#pragma once

#include <cstdint>

struct CommManager;
struct ProtocolSettings;

// The server's communication manager; null until the communication start-up creates it.
extern CommManager* g_comm_manager;

// Frees the buffers the manager can spare; nonzero when it released memory.
int comm_release_buffers(CommManager* manager);

// The manager's default liveness time-out in seconds (COMM_DEFAULT_LIVENESS_SECONDS when
// its settings do not give one) and default idle time-out in minutes. Without a manager,
// the process's settings (g_protocol_settings) that start-up hands to it.
int16_t comm_default_liveness_timeout(const CommManager* manager);
int16_t comm_default_idle_timeout(const CommManager* manager);
// The settings a manager keeps; the manager module defines it (weak so that programs
// without that module link; callers test its address).
[[gnu::weak]] const ProtocolSettings* comm_manager_settings(const CommManager* manager);
