// The sessions' owner over the engine's connection slot, the layer's start-up worker with
// its service thread, and the layer's answers to the slot's session seam. See slot_owner.h.
#include "comm/slot_owner.h"

#include <chrono>
#include <new>

#include "comm/comm_log.h"
#include "comm/comm_manager.h"
#include "comm/negotiation.h"
#include "comm/session_stream.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"
#include "server/connection_slot.h"
#include "server/slot_session_services.h"

// ---- The owner -----------------------------------------------------------------------------

void SlotSessionOwner::set_session(SessionStream* new_session) {
  session = new_session;
  slot->set_session(new_session);
}

void SlotSessionOwner::deliver_event(int32_t code) {
  if (code > 0) slot->on_session_event(static_cast<uint32_t>(code));
}

bool SlotSessionOwner::wait(int) {
  // The slot's wait for more data, with its answer: a cancel cuts it short.
  TaskContext* task = thr_current_task();
  if (task == nullptr) return false;
  return sched_wait_connection_wake(task) == 1;
}

bool SlotSessionOwner::request_running() {
  // A request waiting in the slot's ring for a worker counts as well: the idle clock runs
  // only while the session waits for its client, not while its request waits for the
  // engine (every worker busy with other connections' statements).
  QueueLockGuard guard(&slot->lock);
  return slot->serving_task != nullptr || slot->read_index != slot->write_index;
}

void SlotSessionOwner::session_gone() {
  bool release = false;
  {
    QueueLockGuard guard(&slot->lock);
    if (slot->session == session) slot->session = nullptr;
    // A slot still draining or with events queued (a forced free at shutdown) is left
    // taken: its work item may still run.
    const bool pending = slot->read_index != slot->write_index ||
                         (slot->flags.load(std::memory_order_relaxed) & SLOT_FLAGS_STICKY) != 0;
    release = slot->connection == nullptr && slot->serving_task == nullptr && slot->run_nesting == 0 && !pending;
  }
  ConnectionSlot* owned = slot;
  this->~SlotSessionOwner();
  comm_free(this);
  if (release) conn_slot_release(owned);
}

SessionOwner* comm_slot_owner_create() {
  ConnectionSlot* slot = conn_slot_allocate_for_session(0);
  if (slot == nullptr) return nullptr;
  void* block = comm_alloc(sizeof(SlotSessionOwner));
  if (block == nullptr) {
    conn_slot_release(slot);
    return nullptr;
  }
  return new (block) SlotSessionOwner(slot);
}

ConnectionSlot* comm_owner_slot(SessionOwner* owner) {
  auto* slot_owner = dynamic_cast<SlotSessionOwner*>(owner);
  return slot_owner != nullptr ? slot_owner->slot : nullptr;
}

ConnectionSlot* comm_session_slot(SessionStream* session) {
  return session != nullptr ? comm_owner_slot(session->owner) : nullptr;
}

// ---- The start-up worker and its service thread ---------------------------------------------

SlotStartupWorker::~SlotStartupWorker() { stop_service(); }

SessionOwner* SlotStartupWorker::owner_for_session(CommOwnerWord) { return comm_slot_owner_create(); }

void SlotStartupWorker::wake() {
  std::lock_guard<std::mutex> guard(lock_);
  woken_ = true;
  changed_.notify_all();
}

bool SlotStartupWorker::start_service(CommManager* manager) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) return true;
    manager_ = manager;
    stop_ = false;
    woken_ = true;  // the first wait returns at once
    running_ = true;
  }
  if (thr_create_os_thread(&SlotStartupWorker::service_main, this, 0) == nullptr) {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    manager_ = nullptr;
    return false;
  }
  return true;
}

void SlotStartupWorker::stop_service() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!running_) return;
  stop_ = true;
  changed_.notify_all();
  changed_.wait(guard, [this] { return !running_; });
  manager_ = nullptr;
}

uint64_t SlotStartupWorker::passes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passes_;
}

void SlotStartupWorker::service_main(void* worker) { static_cast<SlotStartupWorker*>(worker)->run(); }

void SlotStartupWorker::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    if (!woken_) {
      uint32_t wait_ms = COMM_MAX_WAIT_MS;
      CommManager* manager = manager_;
      guard.unlock();
      uint32_t left = 0;
      if (comm_next_deadline(manager, &left) && left < wait_ms) wait_ms = left;
      // A released session is freed once its connection has finished, which no one
      // announces: look again soon.
      if (wait_ms > SLOT_WORKER_CLOSED_RECHECK_MS && comm_closed_sessions_waiting(manager)) {
        wait_ms = SLOT_WORKER_CLOSED_RECHECK_MS;
      }
      guard.lock();
      if (!woken_ && !stop_ && wait_ms > 0) {
        changed_.wait_for(guard, std::chrono::milliseconds(wait_ms), [this] { return woken_ || stop_; });
      }
      if (stop_) break;
    }
    woken_ = false;
    CommManager* manager = manager_;
    guard.unlock();
    while (comm_run_timers(manager) != 0) {
    }
    guard.lock();
    ++passes_;
  }
  running_ = false;
  changed_.notify_all();
}

// ---- The slot's session seam ----------------------------------------------------------------

namespace {

class CommSessionServices final : public SlotSessionServices {
 public:
  void negotiate(ConnectionSlot* slot) override { conn_slot_negotiate(slot); }

  void close_session(SessionStream* session, uint32_t reason) override {
    // A drop (a time-out, a drop by another connection) also ends the session for the
    // slot: nothing else would (comm_session_drop).
    if (reason == SLOT_EVENT_DROP) {
      comm_session_drop(session);
    } else {
      comm_session_close(session);
    }
  }

  // The release wakes the worker for the pass that frees the session and gives the slot back.
  void release_session(SessionStream* session) override { comm_session_release(session); }

  void wake_session(SessionStream* session) override {
    if (session->owner != nullptr) session->owner->deliver_event(SESSION_EVENT_MORE_DATA);
  }

  ClientChannel* session_channel(SessionStream* session) override {
    return comm_session_get_owner(session);
  }

  void log_login(SessionStream* session, const char* user, uint32_t connection_number) override {
    char directory[COMM_LOG_PATH_MAX + 1];
    comm_log_directory_copy(session, directory);
    comm_log_login_line(session, directory, user, connection_number);
  }

  void log_connection_end(SessionStream* session, int32_t first, int32_t second) override {
    char directory[COMM_LOG_PATH_MAX + 1];
    comm_log_directory_copy(session, directory);
    comm_log_end_line(session, directory, first, second);
  }
};

CommSessionServices g_comm_session_services;

}  // namespace

void comm_install_slot_services() { conn_set_session_services(&g_comm_session_services); }

void comm_remove_slot_services() {
  if (conn_session_services() == &g_comm_session_services) conn_set_session_services(nullptr);
}
