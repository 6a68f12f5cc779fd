// Server stop requests and the stop state: see server_stop.h.
#include "server/server_stop.h"

#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/server.h"

// Decides whether a stop is allowed and hands it on to the host. The checks only compute an error
// row and change no server state, while the stop itself goes through the installed services. The
// steps for stopping with the last database do nothing unless SRV_FLAG_STOP_WITH_LAST is set, and
// srv_stop_links_for_asker needs the state to be announced first.
std::atomic<int32_t> g_stop_engine_rule{STOP_RULE_DBA};
std::atomic<int32_t> g_stop_database_rule{STOP_RULE_DBA};

namespace {

// Stands in until services are installed, so srv_stop_services never answers null.
ServerStopServices g_unavailable_stop_services;
std::atomic<ServerStopServices*> g_stop_services{nullptr};
std::atomic<uint32_t> g_stop_flags{0};

ConnectionSlot* current_slot() {
  // A thread unknown to the task runtime has no slot; callers then leave asking_slot as it was.
  TaskContext* task = thr_current() != nullptr ? thr_current_task() : nullptr;
  return task != nullptr ? task->connection_slot : nullptr;
}

bool stop_with_last() { return (g_stop_flags.load(std::memory_order_relaxed) & SRV_FLAG_STOP_WITH_LAST) != 0; }

}  // namespace

void ServerStopServices::request_shutdown() { service_unavailable("gui_request_shutdown"); }
void ServerStopServices::stop_links() { service_unavailable("srv_stop_links"); }

void srv_set_stop_services(ServerStopServices* services) { g_stop_services.store(services); }
ServerStopServices* srv_stop_services() {
  ServerStopServices* s = g_stop_services.load();
  return s != nullptr ? s : &g_unavailable_stop_services;
}

void srv_set_stop_flags(uint32_t flags) { g_stop_flags.store(flags, std::memory_order_relaxed); }
uint32_t srv_stop_flags() { return g_stop_flags.load(std::memory_order_relaxed); }

uint32_t srv_stop_rule_check(int32_t rule, const StopRequester& requester) {
  if (!requester.has_connection) return SRV_STOP_ROW_NOT_ALLOWED;
  switch (rule) {
    case STOP_RULE_DBA:
      return requester.is_dba ? 0 : SRV_STOP_ROW_NOT_ALLOWED;
    case STOP_RULE_ANYONE:
      return 0;
    case STOP_RULE_NOBODY:
    default:
      return SRV_STOP_ROW_NOT_ALLOWED;
  }
}

uint32_t srv_stop_engine_statement_check(bool forced, const StopRequester& requester, uint32_t clients) {
  // The rule comes first, so a requester it refuses gets row 470 even when other clients are
  // connected. Forcing skips the client count below, not the rule.
  if (uint32_t row = srv_stop_rule_check(g_stop_engine_rule.load(), requester); row != 0) return row;
  // The count includes the requester: unforced, 1 client passes and 2 give row 435.
  if (!forced && clients != (requester.has_connection ? 1u : 0u)) return SRV_STOP_ROW_OTHER_CLIENTS;
  return 0;
}

uint32_t srv_stop_engine_check(const uint8_t* body, uint32_t length, const StopRequester& requester,
                               uint32_t clients) {
  if (body == nullptr || length < 1) return SRV_STOP_ROW_NO_BODY;
  return srv_stop_engine_statement_check((body[0] & 1) != 0, requester, clients);
}

uint32_t srv_stop_database_check(const uint8_t* body, uint32_t length, const StopRequester& requester,
                                 bool* unconditional) {
  if (body == nullptr || length < 1) return SRV_STOP_ROW_NO_BODY;
  // Set before the rule is checked, so the caller receives it even on a refusal; without a body it
  // stays untouched.
  if (unconditional != nullptr) *unconditional = (body[0] & 1) != 0;
  return srv_stop_rule_check(g_stop_database_rule.load(), requester);
}

void srv_request_stop(bool suppress_notification) {
  (void)suppress_notification;
  if (Server* server = g_server.load(); server != nullptr) {
    // Stored before the shutdown request, so the asker is already known when the host acts on it.
    if (ConnectionSlot* slot = current_slot(); slot != nullptr) server->asking_slot.store(slot);
  }
  srv_stop_services()->request_shutdown();
}

bool srv_announce_stop(Server* server) {
  if (!stop_with_last()) return false;
  uint32_t expected = SRV_RUNNING;
  // Of several callers only one wins the exchange, and a state already past running is never set
  // back.
  return server->stop_state.compare_exchange_strong(expected, SRV_STOP_ANNOUNCED);
}

bool srv_stop_links_for_asker(Server* server) {
  if (!stop_with_last() || server->stop_state.load() != SRV_STOP_ANNOUNCED) return false;
  srv_stop_services()->stop_links();
  if (ConnectionSlot* slot = current_slot(); slot != nullptr) server->asking_slot.store(slot);
  return true;
}

int srv_stop_if_last_database(Server* server, uint32_t databases_left) {
  if (!stop_with_last()) return 0;
  {
    // Check and store share one hold of the mutex, so two callers here cannot both announce. The
    // block ends before stop_links, so the host's code does not run under this lock.
    QueueLockGuard guard(&server->mutex);
    if (databases_left != 0) return 0;
    if (server->stop_state.load() != SRV_RUNNING) return 0;
    server->stop_state.store(SRV_STOP_ANNOUNCED);
  }
  srv_stop_services()->stop_links();
  if (ConnectionSlot* slot = current_slot(); slot != nullptr) server->asking_slot.store(slot);
  return 1;
}
