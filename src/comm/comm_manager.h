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

#include "comm/protocol_settings.h"
#include "runtime/comm_link_services.h"

// The manager's state grows with the communication layer; the settings come first: the
// manager's own copy of the protocol settings start-up handed to it, which the engine may
// change while sessions run.
struct CommManager {
  ProtocolSettings settings;
};

// The server's communication manager; null until the communication start-up creates it.
extern CommManager* g_comm_manager;

// Frees the buffers the manager can spare; nonzero when it released memory.
int comm_release_buffers(CommManager* manager);

// The manager's default liveness time-out in seconds (COMM_DEFAULT_LIVENESS_SECONDS when
// its settings do not give one) and default idle time-out in minutes. Without a manager,
// the process's settings (g_protocol_settings) that start-up hands to it.
int16_t comm_default_liveness_timeout(const CommManager* manager);
int16_t comm_default_idle_timeout(const CommManager* manager);

// Installs the layer's CommDefaultsServices (comm_defaults_set_services), answering the two
// routines above for g_comm_manager. At start-up, before tasks run.
void comm_install_defaults_services();
