// The sessions' owner in the engine: the connection slot (server/connection_slot.h).
//
// SlotSessionOwner is the layer's SessionOwner over one ConnectionSlot: the session's
// events go to the slot's event delivery, a reader's wait is the serving task's wait for
// the connection-loop wake, and "a request runs" means that a task is draining the slot.
// It is made with the slot for each accepted connection (comm_slot_owner_create, through
// SlotStartupWorker::owner_for_session) and freed when the session is gone; then the slot
// goes back to the table unless a connection still holds it (the connection's destructor
// releases it then) or a task still drains it (at shutdown only; the slot stays taken).
//
// SlotStartupWorker is the layer's start-up worker: it hands out those owners and runs the
// communication service thread, which calls comm_run_timers until it answers 0 and then
// sleeps until comm_next_deadline (at most COMM_MAX_WAIT_MS) or a wake; while released
// sessions wait for their connections to finish, at most SLOT_WORKER_CLOSED_RECHECK_MS.
//
// CommSessionServices answers the slot's session seam (server/slot_session_services.h):
// negotiation (conn_slot_negotiate, negotiation.h), close, release, wake and channel.
// comm_install_slot_services installs it; comm_remove_slot_services takes it out.
//
// Thread-safety: the owner's operations run on whatever thread completes a transport read
// or on the session's reading task, never with a session lock held; the slot's own lock
// guards what they read and change. The service thread's state is guarded by its mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "comm/link.h"

class ConnectionSlot;
struct CommManager;

inline constexpr uint32_t SLOT_WORKER_CLOSED_RECHECK_MS = 20;

class SlotSessionOwner final : public SessionOwner {
 public:
  explicit SlotSessionOwner(ConnectionSlot* owner_slot) : slot(owner_slot) {}
  void session_gone() override;
  bool wait(int reason) override;
  void deliver_event(int32_t code) override;
  bool request_running() override;
  void set_session(SessionStream* new_session) override;

  ConnectionSlot* const slot;
  SessionStream* session = nullptr;  // set once by the session's constructor
};

// A slot of the server's table with its owner; null (the slot given back) when no slot is
// free (message 10287 on the console) or memory is short.
SessionOwner* comm_slot_owner_create();
// The slot behind an owner this module made; null for any other owner.
ConnectionSlot* comm_owner_slot(SessionOwner* owner);
// The session's slot, or null when its owner is not a slot.
ConnectionSlot* comm_session_slot(SessionStream* session);

class SlotStartupWorker final : public CommStartupWorker {
 public:
  SlotStartupWorker() = default;
  ~SlotStartupWorker() override;
  SessionOwner* owner_for_session(CommOwnerWord owner) override;
  void wake() override;

  // Starts the service thread over the manager's passes; false when the thread could not
  // be made. The manager must outlive stop_service.
  bool start_service(CommManager* manager);
  // Ends the service thread and waits for it (no-op when not running).
  void stop_service();
  // Passes run by the service thread so far.
  uint64_t passes() const;

 private:
  static void service_main(void* worker);
  void run();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  CommManager* manager_ = nullptr;  // lock_
  bool running_ = false;            // lock_: the thread runs
  bool stop_ = false;               // lock_
  bool woken_ = false;              // lock_
  uint64_t passes_ = 0;             // lock_
};

// Installs the layer's answers to the slot's session seam (start-up, tests' fixtures).
void comm_install_slot_services();
void comm_remove_slot_services();
