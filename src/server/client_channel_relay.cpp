// See client_channel_relay.h.
#include "server/client_channel_relay.h"

#include "runtime/task.h"
#include "runtime/task_context.h"

int RelayChannel::send_message(uint8_t kind, int32_t value, const char* text) {
  QueueLockGuard g(&lock_);
  for (;;) {
    if (target_ == nullptr) return 0;
    if (owner_interrupted_) {
      sched_cancel_task(thr_current_task());
      return 0;
    }
    if (!pending_) {
      kind_ = kind;
      value_ = value;
      text_ = text != nullptr ? text : "";
      pending_ = true;
      sched_wake_first(&owner_queue_);
      // Until the owner has delivered this message (or relaying ended).
      while (pending_ && target_ != nullptr && !owner_interrupted_) {
        if (sched_wait_in_queue(&worker_queue_, &lock_) == 0) break;
      }
      if (!pending_) return result_;
      // Not delivered: the owner was interrupted (the work is cancelled) or relaying ended.
      pending_ = false;
      if (owner_interrupted_) sched_cancel_task(thr_current_task());
      return 0;
    }
    // Another worker's message is still pending: wait for its delivery first.
    if (sched_wait_in_queue(&worker_queue_, &lock_) == 0) return 0;
  }
}

int RelayChannel::error_without_connection(TaskContext* task) {
  ClientChannel* target = nullptr;
  {
    QueueLockGuard g(&lock_);
    target = target_;
  }
  return target != nullptr ? target->error_without_connection(task) : 0;
}

bool RelayChannel::run_owner() {
  QueueLockGuard g(&lock_);
  while (target_ != nullptr) {
    if (!pending_) {
      if (sched_wait_in_queue(&owner_queue_, &lock_) == 0) {
        // The client cancelled: no more messages; wait until the executor stops relaying.
        owner_interrupted_ = true;
        sched_wake_all(&worker_queue_);
        while (target_ != nullptr) cond_wait(&stop_cond_, &lock_);
        return false;
      }
      continue;
    }
    ClientChannel* target = target_;
    const uint8_t kind = kind_;
    const int32_t value = value_;
    const std::string text = text_;
    lock_release(&lock_);
    const int result = target->send_message(kind, value, text.c_str());
    lock_acquire(&lock_);
    result_ = result;
    pending_ = false;
    sched_wake_all(&worker_queue_);
  }
  return !owner_interrupted_;
}

void RelayChannel::stop() {
  QueueLockGuard g(&lock_);
  target_ = nullptr;
  sched_wake_all(&owner_queue_);
  sched_wake_all(&worker_queue_);
  cond_broadcast(&stop_cond_);
}
