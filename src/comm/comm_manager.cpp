// The communication manager: creation, settings, the pass and the sessions' lists. The
// link starts and the link set are in comm_links.cpp.
#include "comm/comm_manager.h"

#include "comm/packet_scramble.h"

#include <new>

#include "comm/comm_codes.h"
#include "comm/packet_pool.h"
#include "comm/session_stream.h"
#include "comm/stream_items.h"
#include "runtime/date_time.h"
#include "runtime/task.h"

// The manager's core holds the session lists, settings and deadlines that these functions work on.
// An accepted connection becomes a session on the active list and a node on the new-session list;
// a later pass starts its first read, polls the links, and runs the liveness and idle checks that
// yield the next deadline. Closed sessions are freed by a pass once their connection has finished.
// The core lock guards the active and closed lists, the settings and the next deadline, while a
// second lock guards the new-session nodes. Destruction drains the sessions before the links and
// finally the pools go.
CommManager* g_comm_manager = nullptr;
uint32_t g_comm_encryption_kinds = 0;
// While this is nonzero a pass leaves out the idle checks; the liveness checks still run.
std::atomic<int> g_system_suspended{0};

namespace {

// Signed, so subtracting the present time from a deadline already past gives a negative number
// instead of wrapping.
int64_t now_ms() { return static_cast<int64_t>(date_tick_clock()); }

// A notification node of the new-session list.
struct NewSessionNode : ListNode {
  SessionStream* session = nullptr;
};

}  // namespace

// ---- The manager interface -----------------------------------------------------------

bool CommManagerInterface::session_created(SessionStream* session) {
  // comm_stop_links clears the running flag, after which new sessions are refused here. The caller
  // treats this and a failed allocation alike and closes the session at once.
  if (running.load(std::memory_order_acquire) == 0) return false;
  session->long_items = long_item_state_create();
  return session->long_items != nullptr;
}

void CommManagerInterface::session_released(SessionStream* session) {
  long_item_state_free(session->long_items);
  session->long_items = nullptr;
}

// ---- Creation and destruction ----------------------------------------------------------

CommManager::CommManager(BufferPoolSet* pool_set) : pools(pool_set), iface(this) {
  // The core and its link set keep pointers to members of this same object, so a manager must stay
  // at the address where it was constructed.
  core.pools = pool_set;
  core.iface = &iface;
  core.manager = this;
  core.links.core = &core;
}

namespace {

// The drain at shutdown: passes until no session is left or about a second has gone.
void core_drain(CommCore* core) {
  // The drain has two phases. Until the time limit, ordinary passes let sessions end by
  // themselves; whatever is left on the active list afterwards is released one by one.
  core->stopping.store(1, std::memory_order_release);
  const uint64_t start = date_tick_clock();
  for (;;) {
    {
      CommLockGuard guard(&core->lock);
      if (list_is_empty(&core->active_sessions)) break;
    }
    if (date_tick_clock() - start > COMM_DRAIN_MS) break;
    // The thread yields only when a pass found no work, so a busy drain continues without a pause.
    if (!comm_core_pass(core)) thr_yield();
  }
  comm_links_stop_accepting(core);
  for (;;) {
    SessionStream* session = nullptr;
    {
      CommLockGuard guard(&core->lock);
      if (list_is_empty(&core->active_sessions)) break;
      // The head is fetched afresh each round instead of walking the list, because the release
      // runs after the guard has gone and the list may change. The loop relies on the release
      // taking the session off the active list.
      session = static_cast<SessionStream*>(core->active_sessions.next);
    }
    comm_session_release(session);
  }
  // Forced, so sessions are freed even if their connections have not reported that they finished.
  comm_free_closed_sessions(core, true);
}

}  // namespace

// The order matters: sessions refer to the pools and connections, so they are drained first, then
// the links go, then leftover notification nodes, and the pools last.
CommManager::~CommManager() {
  core_drain(&core);
  comm_links_destroy(&core);
  {
    CommLockGuard guard(&core.new_sessions_lock);
    while (!list_is_empty(&core.new_sessions)) {
      ListNode* node = core.new_sessions.next;
      list_node_unlink(node);
      node->~ListNode();
      comm_free(node);
    }
  }
  comm_free(core.settings.comm_log_directory);
  core.settings.comm_log_directory = nullptr;
  pool_set_destroy(pools);
  pools = nullptr;
}

int comm_manager_create(CommManager** out, CommStartupWorker* worker, uint16_t packet_size,
                        const CommCallbacks* callbacks, uint32_t owns_worker) {
  *out = nullptr;
  // Each failure returns 1 with the out pointer still null. The pool set belongs to this function
  // until the manager is constructed, so the failed allocation below has to destroy it.
  if (!comm_store_callbacks(callbacks)) return 1;
  BufferPoolSet* pools = pool_set_create(packet_size);
  if (pools == nullptr) return 1;
  void* block = comm_alloc(sizeof(CommManager));
  if (block == nullptr) {
    pool_set_destroy(pools);
    return 1;
  }
  // The native connection request and its reply are always obfuscated.
  if (comm_packet_scrambler() == nullptr) comm_set_packet_scrambler(packet_scrambler_routines());
  auto* manager = new (block) CommManager(pools);
  manager->worker = worker;
  manager->owns_worker = owns_worker;
  manager->core.worker = worker;
  manager->core.links.worker = worker;
  *out = manager;
  return 0;
}

void comm_manager_destroy(CommManager* manager, bool also_worker) {
  if (manager == nullptr) return;
  // Read before the manager's memory is freed. The worker is deleted last because the destructor
  // still runs passes on a core that points to it.
  CommStartupWorker* worker = manager->worker;
  manager->~CommManager();
  comm_free(manager);
  if (also_worker && worker != nullptr) delete worker;
}

// ---- Settings ------------------------------------------------------------------------

void comm_set_protocol_settings(CommManager* manager, const ProtocolSettings* settings) {
  CommLockGuard guard(&manager->core.lock);
  // The manager takes over the directory string: it is freed here when replaced, or in the
  // destructor. Passing the same pointer back in must not free it, since the stored settings still
  // use it.
  char* old_directory = manager->core.settings.comm_log_directory;
  manager->core.settings = *settings;
  if (old_directory != settings->comm_log_directory) comm_free(old_directory);
  manager->core.flags.fetch_or(CORE_SETTINGS_PRESENT, std::memory_order_acq_rel);
}

void comm_set_liveness_default(CommManager* manager, int16_t seconds) {
  CommLockGuard guard(&manager->core.lock);
  manager->core.settings.liveness_timeout = seconds;
}

namespace {

// The stored settings of a manager (its core's copy), or the process's record.
ProtocolSettings settings_of(const CommManager* manager) {
  // The result is a copy made under the lock, but its directory pointer still refers to the
  // manager's string, which may be freed once the lock is dropped. The callers here take only the
  // numeric timeouts from it.
  if (manager == nullptr) return g_protocol_settings;
  auto* core = const_cast<CommCore*>(&manager->core);
  CommLockGuard guard(&core->lock);
  if ((core->flags.load(std::memory_order_acquire) & CORE_SETTINGS_PRESENT) == 0) return g_protocol_settings;
  return core->settings;
}

}  // namespace

int16_t comm_default_liveness_timeout(const CommManager* manager) {
  const int16_t seconds = settings_of(manager).liveness_timeout;
  // Only the "not given" marker is replaced by the default; every other stored value is returned
  // unchanged.
  return seconds == COMM_LIVENESS_NOT_GIVEN ? COMM_DEFAULT_LIVENESS_SECONDS : seconds;
}

int16_t comm_default_idle_timeout(const CommManager* manager) { return settings_of(manager).idle_timeout; }

namespace {

// The manager pointer is read on each call, so these services also answer while no manager exists,
// from the process's own settings record.
class CommDefaults final : public CommDefaultsServices {
 public:
  bool liveness_timeout(int32_t* seconds) override {
    *seconds = comm_default_liveness_timeout(g_comm_manager);
    return true;
  }
  bool idle_timeout(int32_t* minutes) override {
    *minutes = comm_default_idle_timeout(g_comm_manager);
    return true;
  }
};

CommDefaults g_comm_defaults;

}  // namespace

void comm_install_defaults_services() { comm_defaults_set_services(&g_comm_defaults); }

// ---- Sessions: accept, free --------------------------------------------------------------

bool comm_accept_connection(CommCore* core, LinkConnection* connection, CommLink* link, CommOwnerWord owner) {
  // False means that no session was built for the connection. Once the SessionStream is
  // constructed the result is true even when it is refused, because the session then carries the
  // connection to its end.
  if (core->worker == nullptr) return false;
  SessionOwner* slot = core->worker->owner_for_session(owner);
  if (slot == nullptr) return false;
  void* block = comm_alloc(sizeof(SessionStream));
  if (block == nullptr) {
    slot->session_gone();  // the owner made for the session goes back
    return false;
  }
  auto* session = new (block) SessionStream(core, connection, link, core->pools->default_pool, slot, owner);
  // Allocated ahead of its use, so a shortage shows before the session joins the active list. A
  // session without a pool takes the same refusal path.
  auto* node_block = session->pool != nullptr ? comm_alloc(sizeof(NewSessionNode)) : nullptr;
  if (node_block == nullptr || !core->iface->session_created(session)) {
    // Refused (the manager stops) or memory short: the session is closed at once and the
    // next pass frees it, with its connection, once the connection has finished.
    comm_free(node_block);
    comm_session_release(session);
    return true;
  }
  {
    CommLockGuard guard(&core->lock);
    list_insert_before(&core->active_sessions, session);
  }
  // Attach: bind the connection, queue the first read for the next pass, wake the thread.
  connection->attach_session(session);
  auto* node = new (node_block) NewSessionNode();
  node->session = session;
  {
    CommLockGuard guard(&core->new_sessions_lock);
    // The back pointer lets comm_core_forget_new_session withdraw the node if the session ends
    // before a pass has started it.
    session->new_session_node = node;
    list_insert_before(&core->new_sessions, node);
  }
  if (link->link_type() == LINK_TYPE_SHARED_MEMORY) {
    // Makes the next pass run the liveness checks at once, even when the stored deadline lies
    // further ahead.
    core->flags.fetch_or(CORE_RECOMPUTE_DEADLINES, std::memory_order_acq_rel);
  }
  // Woken only after the node is queued, so the pass this triggers can find the session.
  core->worker->wake();
  return true;
}

// Takes a session's notification node off the new-session list (its destructor).
void comm_core_forget_new_session(CommCore* core, SessionStream* session) {
  CommLockGuard guard(&core->new_sessions_lock);
  ListNode* node = session->new_session_node;
  // Null means start_new_sessions has already used the node. Both functions clear the pointer
  // under this lock, so the node is freed once.
  if (node == nullptr) return;
  session->new_session_node = nullptr;
  list_node_unlink(node);
  node->~ListNode();
  comm_free(node);
}

bool comm_closed_sessions_waiting(CommManager* manager) {
  CommLockGuard guard(&manager->core.lock);
  return !list_is_empty(&manager->core.closed_sessions);
}

void comm_free_closed_sessions(CommCore* core, bool forced) {
  // Sessions are moved to this local list under the core lock and destroyed after it is released,
  // so their destructors, which take the new-session lock, do not run with the core lock held by
  // this function.
  ListNode freeing;
  {
    CommLockGuard guard(&core->lock);
    for (ListNode* n = core->closed_sessions.next; n != &core->closed_sessions;) {
      auto* session = static_cast<SessionStream*>(n);
      // Advanced before the session is unlinked, since unlinking changes the links the loop would
      // follow.
      n = n->next;
      const bool closing = session->closed.load(std::memory_order_acquire) != 0;
      if (forced || (closing && (session->connection == nullptr || session->connection->finished()))) {
        list_node_unlink(session);
        list_insert_before(&freeing, session);
      }
    }
  }
  while (!list_is_empty(&freeing)) {
    auto* session = static_cast<SessionStream*>(freeing.next);
    list_node_unlink(session);
    // Has to come before the destructor, because it reads and clears the session's long-item
    // state.
    core->iface->session_released(session);
    session->~SessionStream();
    comm_free(session);
  }
}

// ---- The pass --------------------------------------------------------------------------

namespace {

// Step 3: the first read of every new session.
void start_new_sessions(CommCore* core) {
  // Takes one node per round and gives up the lock in between, so an accept can add sessions while
  // a long list is being worked off.
  for (;;) {
    SessionStream* session = nullptr;
    {
      CommLockGuard guard(&core->new_sessions_lock);
      if (list_is_empty(&core->new_sessions)) return;
      auto* node = static_cast<NewSessionNode*>(core->new_sessions.next);
      session = node->session;
      session->new_session_node = nullptr;
      list_node_unlink(node);
      node->~NewSessionNode();
      comm_free(node);
      // Started under the list's lock, so that a session being freed meanwhile (its
      // destructor takes this lock to drop its node) is not started after its end.
      if (session->connection != nullptr) session->connection->start_receiving();
    }
  }
}

}  // namespace

bool comm_core_pass(CommCore* core) {
  const int64_t t0 = now_ms();
  // Compares with the deadline stored by the previous pass. For a deadline at 100000 ms, a pass at
  // 135000 ms is 35000 ms late and is reported; one at 120000 ms is not.
  if (core->previous_deadline != COMM_NO_DEADLINE && t0 - core->previous_deadline > 30000) {
    comm_diag_text("Communication pass at %lld ms is %lld ms late for its deadline", static_cast<long long>(t0),
                   static_cast<long long>(t0 - core->previous_deadline));
  }
  bool work = false;
  comm_free_closed_sessions(core, false);
  // Buffers a shared-memory client has finished with become free again. (Trimming the
  // pools' free lists is the low-memory hook's, comm_trim_memory: a pass that trimmed would
  // free half of every free list each time and allocate it again under load.)
  pool_set_reclaim(core->pools);
  const int64_t t1 = now_ms();
  start_new_sessions(core);
  pool_set_reclaim(core->pools);
  const int64_t t2 = now_ms();
  if (comm_poll_links(core)) work = true;
  const int64_t t3 = now_ms();
  {
    CommLockGuard guard(&core->lock);
    const int64_t now = now_ms();
    // Liveness checks run when the deadline is due or a recompute was requested. The deadline is
    // then rebuilt as the smallest value the sessions return: 9000 and 7000 give 7000. With no
    // sessions it stays at COMM_NO_DEADLINE.
    if (core->next_deadline <= now || (core->flags.load(std::memory_order_acquire) & CORE_RECOMPUTE_DEADLINES) != 0) {
      core->next_deadline = COMM_NO_DEADLINE;
      for (ListNode* n = core->active_sessions.next; n != &core->active_sessions; n = n->next) {
        const int64_t next = session_liveness_check(static_cast<SessionStream*>(n), now);
        if (next < core->next_deadline) core->next_deadline = next;
      }
      core->flags.fetch_and(static_cast<uint8_t>(~CORE_RECOMPUTE_DEADLINES), std::memory_order_acq_rel);
      work = true;
    }
  }
  const int64_t t4 = now_ms();
  // Unlike the liveness step, this one runs without waiting for the deadline. It can only bring
  // the deadline forward, and it does not count as work in the result.
  if (g_system_suspended.load(std::memory_order_acquire) == 0) {
    CommLockGuard guard(&core->lock);
    const int64_t now = now_ms();
    for (ListNode* n = core->active_sessions.next; n != &core->active_sessions; n = n->next) {
      const int64_t next = session_idle_check(static_cast<SessionStream*>(n), now);
      if (next < core->next_deadline) core->next_deadline = next;
    }
  }
  const int64_t t5 = now_ms();
  if (t5 - t0 > 10000) {
    // The five figures are, in order, freeing closed sessions, starting new ones, polling links,
    // liveness checks and idle checks.
    comm_diag_text("Slow communication pass: %lld, %lld, %lld, %lld and %lld ms", static_cast<long long>(t1 - t0),
                   static_cast<long long>(t2 - t1), static_cast<long long>(t3 - t2), static_cast<long long>(t4 - t3),
                   static_cast<long long>(t5 - t4));
  }
  CommLockGuard guard(&core->lock);
  // Kept for the lateness test at the start of the next pass.
  core->previous_deadline = core->next_deadline;
  return work;
}

int comm_run_timers(CommManager* manager) { return comm_core_pass(&manager->core) ? 5 : 0; }

bool comm_next_deadline(CommManager* manager, uint32_t* milliseconds) {
  CommLockGuard guard(&manager->core.lock);
  if (manager->core.next_deadline == COMM_NO_DEADLINE) return false;
  // A deadline already past gives 0, and a wait too long for 32 bits is capped. With the deadline
  // at 10500 and the clock at 10000 the result is 500.
  const int64_t left = manager->core.next_deadline - now_ms();
  *milliseconds = left <= 0 ? 0 : left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
  return true;
}

void comm_arm_deadline(CommCore* core, uint32_t seconds) {
  CommLockGuard guard(&core->lock);
  const int64_t at = now_ms() + static_cast<int64_t>(seconds) * 1000;
  // A deadline can only be brought forward here; a later one is ignored because the earlier pass
  // will compute the next.
  if (at < core->next_deadline) core->next_deadline = at;
}

void comm_stop_links(CommManager* manager) {
  // Cleared before the links stop, so a connection accepted in the meantime is refused by
  // session_created.
  manager->iface.running.store(0, std::memory_order_release);
  comm_links_stop(&manager->core);
}

bool comm_trim_memory(CommManager* manager) {
  CommCore* core = &manager->core;
  // Freeing closed sessions reports no result of its own, so a drop in the number of buffers also
  // counts as memory released.
  const int64_t before = pool_buffers_in_existence();
  comm_free_closed_sessions(core, false);
  bool released = false;
  {
    CommLockGuard guard(&core->lock);
    for (ListNode* n = core->active_sessions.next; n != &core->active_sessions; n = n->next) {
      auto* session = static_cast<SessionStream*>(n);
      // Each session's pool is handed back before the shared pool set is trimmed below.
      pool_hand_back(session->pool);
      if (session->connection != nullptr && session->connection->trim()) released = true;
    }
  }
  if (pool_trim(core->pools)) released = true;
  if (comm_links_trim(core)) released = true;
  return released || pool_buffers_in_existence() < before;
}

void comm_reset_all_timers(CommManager* manager) {
  CommLockGuard guard(&manager->core.lock);
  // One clock value serves all sessions and all three stamps, so time measured from them starts
  // again at this moment.
  const uint64_t now = date_tick_clock();
  for (ListNode* n = manager->core.active_sessions.next; n != &manager->core.active_sessions; n = n->next) {
    auto* session = static_cast<SessionStream*>(n);
    session->last_receive.store(now, std::memory_order_relaxed);
    session->last_send.store(now, std::memory_order_relaxed);
    session->last_activity.store(now, std::memory_order_relaxed);
  }
}
