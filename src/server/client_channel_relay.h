// RelayChannel: lets a statement whose work runs on another task send its messages through
// the connection's real channel, in the order they were produced. The executor builds the
// relay (on its stack) with the connection's channel as target, starts the work on a worker
// task and runs the owner loop (run_owner) on the connection's own task; the worker's
// send_message waits until the owner has delivered it. stop() ends the loop.
//
// A cancel of the owner's wait (the client cancelled) marks the owner interrupted: later
// messages are dropped (answer 0) and the worker's own task is cancelled, so the work ends;
// the owner then waits for stop().
//
// Thread-safety and lock order: every field below is guarded by the relay lock, a leaf; the
// target's send_message runs on the owner task with the lock released.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/queue_lock.h"
#include "runtime/task_wait.h"
#include "values/client_channel.h"

class RelayChannel final : public ClientChannel {
 public:
  explicit RelayChannel(ClientChannel* target) : target_(target) {}
  ~RelayChannel() override = default;

  // Worker side: hands the message to the owner and waits for its delivery.
  int send_message(uint8_t kind, int32_t value, const char* text) override;
  int error_without_connection(TaskContext* task) override;
  // Owner side: delivers messages until stop(); answers false when the owner was interrupted.
  bool run_owner();
  // Ends relaying: the target is cleared and the owner and a waiting worker are woken.
  void stop();

 private:
  QueueLock lock_;
  TaskWaitQueue owner_queue_;
  TaskWaitQueue worker_queue_;
  CondList stop_cond_;               // an interrupted owner waits here (a cancel cannot cut it)
  ClientChannel* target_ = nullptr;  // lock_; none once relaying stopped
  bool pending_ = false;             // lock_: a message waits for the owner
  bool owner_interrupted_ = false;   // lock_
  uint8_t kind_ = 0;                 // lock_: the pending message
  int32_t value_ = 0;
  std::string text_;
  int result_ = 0;
};
