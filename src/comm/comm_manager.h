// The communication manager: the one object through which the engine runs its client
// communication.
//
// Start-up creates it (comm_manager_create) with the engine's callback table and packet
// size, hands it the protocol settings (comm_set_protocol_settings), and starts the links:
// shared memory first, then those of the links option text or the default list. From then
// on the manager does nothing of its own accord: the communication service thread calls
// comm_run_timers until it answers 0 and sleeps until comm_next_deadline (at most 30 s).
// Each call is one pass that frees closed sessions, starts reading on new sessions, turns
// newly accepted connections into sessions and runs the sessions' time-out checks. At
// shutdown comm_stop_links refuses new sessions and stops the links, and
// comm_manager_destroy drains the sessions for about a second before closing the rest.
//
// The low-memory hook of the C heap wrappers (runtime/memory.h) reaches the manager through
// comm_trim_memory (the one routine that frees what the layer can spare).
//
// Thread-safety and lock order: the core lock guards the session lists, the deadlines and
// the settings copy; the link set and the new-session list have their own locks, which may
// be taken with the core lock held. A session's lock may be taken with the core lock held,
// never the other way round. Links are started under comm_link_start_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/comm_callbacks.h"
#include "comm/comm_lock.h"
#include "comm/link.h"
#include "comm/protocol_settings.h"
#include "runtime/comm_link_services.h"
#include "runtime/lists.h"

struct BufferPoolSet;
struct BufferPool;
struct CommCore;
struct CommManager;
struct SessionStream;

inline constexpr int64_t COMM_NO_DEADLINE = INT64_MAX;
inline constexpr uint32_t COMM_MAX_WAIT_MS = 30000;
inline constexpr uint32_t COMM_DRAIN_MS = 1000;
inline constexpr uint32_t COMM_SHARED_MEMORY_CHECK_MS = 5000;
// The requested communication-encryption kinds as a set of bits (start-up sets it); the
// value that stands for "only the external library" refuses the links it cannot carry.
inline constexpr uint32_t COMM_ENCRYPTION_EXTERNAL_ONLY = 4;
extern uint32_t g_comm_encryption_kinds;
// Set while the machine is suspended: the pass runs no idle checks.
extern std::atomic<int> g_system_suspended;

// The small object through which the core asks the manager about sessions.
class CommManagerInterface {
 public:
  explicit CommManagerInterface(CommManager* owner) : manager(owner) {}
  virtual ~CommManagerInterface() = default;
  // False when the manager no longer runs; otherwise gives the session its long-item state.
  virtual bool session_created(SessionStream* session);
  // Frees that state.
  virtual void session_released(SessionStream* session);

  std::atomic<uint8_t> running{1};  // 1 from creation until comm_stop_links
  CommManager* manager;
};

// The running links.
struct LinkSet {
  CommCore* core = nullptr;
  ListNode links;  // CommLinks; guarded by lock
  CommLock lock;
  CommStartupWorker* worker = nullptr;
};

// Core flags.
enum : uint8_t {
  CORE_SETTINGS_PRESENT = 0x01,
  CORE_RECOMPUTE_DEADLINES = 0x02,
};

struct CommCore {
  std::atomic<uint32_t> next_session_number{1};
  ListNode active_sessions;  // guarded by lock
  ListNode closed_sessions;  // guarded by lock
  ListNode new_sessions;     // notification nodes; guarded by new_sessions_lock
  CommLock new_sessions_lock;
  CommLock lock;
  BufferPoolSet* pools = nullptr;
  CommManagerInterface* iface = nullptr;
  ProtocolSettings settings{};  // guarded by lock
  std::atomic<uint8_t> flags{0};
  int64_t next_deadline = COMM_NO_DEADLINE;      // guarded by lock
  int64_t previous_deadline = COMM_NO_DEADLINE;  // the pass's own
  LinkSet links;
  std::atomic<uint32_t> stopping{0};
  CommStartupWorker* worker = nullptr;
  CommManager* manager = nullptr;
};

struct CommManager : ListNode {
  explicit CommManager(BufferPoolSet* pool_set);
  ~CommManager() override;

  BufferPoolSet* pools = nullptr;
  CommManagerInterface iface;
  CommCore core;
  CommStartupWorker* worker = nullptr;
  uint32_t owns_worker = 0;
  uint16_t links_started = 0;
  // The transport-encryption library's state comes with that library; nothing loads it yet.
  uint8_t encryption_library_loaded = 0;
};

// The server's communication manager; null until the communication start-up creates it.
extern CommManager* g_comm_manager;
// The lock of link starts from the option text.
extern CommLock comm_link_start_lock;

// 0 created, 1 bad callback table or memory short.
int comm_manager_create(CommManager** out, CommStartupWorker* worker, uint16_t packet_size,
                        const CommCallbacks* callbacks, uint32_t owns_worker);
// Deletes the manager (drain, links, sessions, pools) and, with the flag, the worker.
void comm_manager_destroy(CommManager* manager, bool also_worker);
// Copies the settings into the core (the log directory text is the manager's from now on).
void comm_set_protocol_settings(CommManager* manager, const ProtocolSettings* settings);
void comm_set_liveness_default(CommManager* manager, int16_t seconds);
// The stored liveness time-out in seconds (120 when not given), the idle time-out in
// minutes. Without a manager, the process's settings (g_protocol_settings).
int16_t comm_default_liveness_timeout(const CommManager* manager);
int16_t comm_default_idle_timeout(const CommManager* manager);
// Installs the layer's CommDefaultsServices for g_comm_manager (start-up).
void comm_install_defaults_services();

// Link starts: see the README. `message` holds COMM_LINE_SIZE bytes.
bool comm_start_shared_memory(CommManager* manager, const char* server_name, uint32_t* started, char* message,
                              CommOwnerWord owner);
bool comm_start_links_from_text(const char* links_text, CommManager* manager, const char* server_name,
                                uint32_t* started, char* message, CommOwnerWord owner);
bool comm_start_default_links(CommManager* manager, const char* server_name, uint32_t* started, char* message,
                              CommOwnerWord owner);
// True when the text is acceptable; otherwise the message is in the buffer.
bool comm_validate_links_text(const char* links_text, char* message);
// A LinkStartResult.
int32_t comm_link_factory(CommManager* manager, int32_t link_type, const char* server_name,
                          const char* options_text, CommOwnerWord owner);
// The failure text of folded start bits for a link type (0: none) into a 256-byte buffer.
void comm_link_failure_text(uint32_t bits, char* message, int32_t link_type);

// The constructor of one link type, installed by the module that provides the transport
// (and by tests). Without one the factory answers LINK_START_UNAVAILABLE for the type.
// `status` starts at LINK_CONSTRUCT_PENDING; a null result with status
// LINK_CONSTRUCT_SETUP_FAILED or LINK_CONSTRUCT_OPTIONS_REFUSED says why.
using CommLinkConstructor = CommLink* (*)(CommStartupWorker* worker, CommManager* manager, const char* server_name,
                                          const char* options_text, CommOwnerWord owner, uint32_t* status);
void comm_set_link_constructor(int32_t link_type, CommLinkConstructor constructor);

// One pass: 5 when it did work (call again at once), else 0.
int comm_run_timers(CommManager* manager);
// False when no deadline is set; else true with the milliseconds left (0 when passed).
bool comm_next_deadline(CommManager* manager, uint32_t* milliseconds);
// Whether released sessions wait for their connections to finish (a pass frees them then).
bool comm_closed_sessions_waiting(CommManager* manager);
// Refuses new sessions and tells every link to stop.
void comm_stop_links(CommManager* manager);
// The low-memory hook: frees finished closed sessions, spare session buffers, pool and
// link memory; true when anything was released.
bool comm_trim_memory(CommManager* manager);
// Every session's receive, send and activity times become now.
void comm_reset_all_timers(CommManager* manager);
// Brings the next deadline forward to now + seconds when that is earlier.
void comm_arm_deadline(CommCore* core, uint32_t seconds);

// Link set (under its lock).
bool comm_link_running(CommCore* core, int32_t link_type);
// Collects accepted connections from every link into sessions; true when any was accepted.
bool comm_poll_links(CommCore* core);
void comm_links_stop(CommCore* core);
void comm_links_stop_accepting(CommCore* core);
bool comm_links_trim(CommCore* core);
void comm_links_destroy(CommCore* core);

// Turns an accepted connection into a session: true when the session took the connection
// (also when the manager refused the session: it is closed at once and freed by a pass);
// false when no owner or no memory was there, and the caller still holds the connection.
bool comm_accept_connection(CommCore* core, LinkConnection* connection, CommLink* link, CommOwnerWord owner);
// The pass (comm_run_timers) and the sessions' freeing.
bool comm_core_pass(CommCore* core);
void comm_free_closed_sessions(CommCore* core, bool forced);
// The session's per-pass time-out checks; each returns the time of its next check.
int64_t session_liveness_check(SessionStream* session, int64_t now);
int64_t session_idle_check(SessionStream* session, int64_t now);
