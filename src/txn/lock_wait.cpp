// Lock waits: the wait-for graph between connections, deadlock detection when a wait
// begins, blocking with interruption and time-out, and the wakers.
//
// A waiting connection has one edge to every connection that held a conflicting lock when
// it last scanned, so the graph holds every dependency and not just one of them: a
// connection blocked by two holders is part of a cycle through either. Edges are added
// together with the cycle search, under the wait-graph lock, and removed only when the
// wait ends; so every cycle is found by the wait that closes it, and by no other.
#include <cstdlib>

#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"
#include "runtime/timer.h"
#include "txn/lock_manager_internal.h"
#include "txn/lock_services.h"

namespace {

std::atomic<LockDeadlockObserver> g_deadlock_observer{nullptr};

void push_mark(ConnectionLockRecords* c, uint32_t stamp, ConnectionLockRecords** stack) {
  if (c->search_mark == stamp) return;
  c->search_mark = stamp;
  c->search_next = *stack;
  *stack = c;
}

// Whether the waiter is reachable from one of its blockers over the edges of registered
// waits. Wait-graph lock held.
bool closes_cycle_locked(DatabaseLocks* db, LockWait* wait) {
  if (++db->search_stamp == 0) ++db->search_stamp;
  const uint32_t stamp = db->search_stamp;
  ConnectionLockRecords* stack = nullptr;
  for (LockWaitEdge* e = wait->edges; e != nullptr; e = e->next_of_wait) push_mark(e->blocker, stamp, &stack);
  while (stack != nullptr) {
    ConnectionLockRecords* c = stack;
    stack = c->search_next;
    if (c == wait->waiter) return true;
    if (c->blocked == nullptr) continue;
    for (LockWaitEdge* e = c->blocked->edges; e != nullptr; e = e->next_of_wait) push_mark(e->blocker, stamp, &stack);
  }
  return false;
}

void unlink_edge_locked(LockWaitEdge* e) {
  if (e->prev_of_blocker != nullptr) {
    e->prev_of_blocker->next_of_blocker = e->next_of_blocker;
  } else {
    e->blocker->waiters = e->next_of_blocker;
  }
  if (e->next_of_blocker != nullptr) e->next_of_blocker->prev_of_blocker = e->prev_of_blocker;
  e->prev_of_blocker = e->next_of_blocker = nullptr;
}

// Ends a registered wait: its edges leave the blockers' lists, its connection is no longer
// blocked, the result is stored and, when `post`, the task is told.
void end_wait_locked(LockWait* wait, uint32_t result, bool post) {
  for (LockWaitEdge* e = wait->edges; e != nullptr; e = e->next_of_wait) unlink_edge_locked(e);
  wait->registered = false;
  wait->result = result;
  wait->waiter->blocked = nullptr;
  wait->waiter->blocker_shown_id = 0;
  wait->task->wait_result = result;
  if (post) sched_post_reason(wait->task, TASK_LOCK_GRANTED);
}

uint32_t shown_id_of(ConnectionLockRecords* blocker) {
  LockConnectionServices* s = lk_connection_services();
  return s != nullptr && blocker->holder != nullptr ? s->shown_id(blocker->holder->connection) : 0;
}

void take_blocker_user(ConnectionLockRecords* waiter, ConnectionLockRecords* blocker) {
  LockConnectionServices* s = lk_connection_services();
  InternedName* name =
      s != nullptr && blocker->holder != nullptr ? s->login_user_name(blocker->holder->connection) : nullptr;
  if (name != nullptr) name_add_ref(name);
  name_release(waiter->blocker_user);
  waiter->blocker_user = name;
}

}  // namespace

void test_lk_set_deadlock_observer(LockDeadlockObserver observer) {
  g_deadlock_observer.store(observer, std::memory_order_release);
}

bool lk_wait_reserve_edges(ConnectionLockRecords* records, uint32_t count) {
  while (records->pooled_edges < count) {
    auto* e = static_cast<LockWaitEdge*>(mem_alloc_zeroed(sizeof(LockWaitEdge)));
    if (e == nullptr) return false;
    e->next_of_wait = records->edge_pool;
    records->edge_pool = e;
    ++records->pooled_edges;
  }
  return true;
}

void lk_free_edge_pool(ConnectionLockRecords* records) {
  while (LockWaitEdge* e = records->edge_pool) {
    records->edge_pool = e->next_of_wait;
    mem_free(e);
  }
  records->pooled_edges = 0;
  name_release(records->blocker_user);
  records->blocker_user = nullptr;
}

void lk_wait_begin(LockWait* wait, LockOwner* owner, uint32_t kind, uint32_t key1, uint32_t key2) {
  wait->task = thr_current_task();
  wait->waiter = owner->records;
  wait->database_locks = owner->database_locks;
  wait->edges = nullptr;
  wait->kind = kind;
  wait->key1 = key1;
  wait->key2 = key2;
  wait->registered = false;
  wait->result = ERR_SUCCESS;
}

bool lk_wait_add_blocker(LockWait* wait, ConnectionLockRecords* blocker) {
  if (blocker == wait->waiter) return true;
  for (LockWaitEdge* e = wait->edges; e != nullptr; e = e->next_of_wait) {
    if (e->blocker == blocker) return true;
  }
  ConnectionLockRecords* own = wait->waiter;
  LockWaitEdge* e = own->edge_pool;
  if (e == nullptr) return false;
  own->edge_pool = e->next_of_wait;
  --own->pooled_edges;
  e->wait = wait;
  e->blocker = blocker;
  e->prev_of_blocker = e->next_of_blocker = nullptr;
  e->next_of_wait = wait->edges;
  wait->edges = e;
  return true;
}

void lk_wait_clear_blockers(LockWait* wait) {
  ConnectionLockRecords* own = wait->waiter;
  while (LockWaitEdge* e = wait->edges) {
    wait->edges = e->next_of_wait;
    e->wait = nullptr;
    e->blocker = nullptr;
    e->next_of_wait = own->edge_pool;
    own->edge_pool = e;
    ++own->pooled_edges;
  }
}

uint32_t lk_wait_register(LockWait* wait) {
  TaskContext* task = wait->task;
  if (task == nullptr || (task->flags & TASK_FLAG_MAY_WAIT_FOR_LOCKS) == 0) {
    lk_wait_clear_blockers(wait);
    return ERR_LOCK_NOT_AVAILABLE;
  }
  // No blocker other than the task's own connection: nothing to wait for, scan again.
  if (wait->edges == nullptr) return ERR_SUCCESS;
  DatabaseLocks* db = wait->database_locks;
  ConnectionLockRecords* own = wait->waiter;
  uint32_t result = ERR_SUCCESS;
  lock_acquire(&db->wait_lock);
  if (closes_cycle_locked(db, wait)) {
    result = ERR_DEADLOCK;
    if (LockDeadlockObserver observer = g_deadlock_observer.load(std::memory_order_acquire)) {
      observer(own->holder != nullptr ? own->holder->connection : nullptr);
    }
  } else if (task->exclusive_nesting != 0 || own->no_wait.load(std::memory_order_relaxed) != 0) {
    result = ERR_LOCK_NOT_AVAILABLE;
  } else {
    for (LockWaitEdge* e = wait->edges; e != nullptr; e = e->next_of_wait) {
      ConnectionLockRecords* b = e->blocker;
      e->prev_of_blocker = nullptr;
      e->next_of_blocker = b->waiters;
      if (b->waiters != nullptr) b->waiters->prev_of_blocker = e;
      b->waiters = e;
    }
    // The first blocker found is the one shown (the edge list is newest first).
    LockWaitEdge* first = wait->edges;
    while (first->next_of_wait != nullptr) first = first->next_of_wait;
    own->blocked = wait;
    own->blocker_shown_id = shown_id_of(first->blocker);
    take_blocker_user(own, first->blocker);
    wait->registered = true;
    task->wait_result = ERR_SUCCESS;
  }
  lock_release(&db->wait_lock);
  if (result != ERR_SUCCESS) {
    task->wait_result = result;
    lk_wait_clear_blockers(wait);
  }
  return result;
}

uint32_t lk_wait_for_grant(LockWait* wait) {
  TaskContext* task = wait->task;
  DatabaseLocks* db = wait->database_locks;
  ConnectionLockRecords* own = wait->waiter;
  const uint32_t timeout = task->lock_timeout_ms;
  TaskWakeTimer timer(task, TASK_TIMER);
  uint16_t reasons = TASK_GATE | TASK_COUNTED | TASK_LOCK_GRANTED;
  if (timeout != 0) {
    reasons |= TASK_TIMER;
    timer_arm(&timer, timeout > TIMER_MAX_MS ? -1 : static_cast<int32_t>(timeout));
  }
  uint16_t got = 0;
  uint32_t result;
  for (;;) {
    lock_acquire(&db->wait_lock);
    if (!wait->registered) {
      result = wait->result;
      lock_release(&db->wait_lock);
      break;
    }
    uint32_t end = 0;
    if ((got & TASK_COUNTED) != 0) {
      end = ERR_LOCK_WAIT_LAST_TASK;
    } else if ((got & TASK_CANCEL) != 0) {
      end = ERR_INTERRUPTED;
    } else if ((got & TASK_GATE) != 0) {
      end = ERR_LOCK_WAIT_GATE;
    } else if ((got & TASK_TIMER) != 0 || task->exclusive_nesting != 0 ||
               own->no_wait.load(std::memory_order_relaxed) != 0) {
      end = ERR_LOCK_NOT_AVAILABLE;
    }
    if (end != 0) {
      end_wait_locked(wait, end, false);
      result = end;
      lock_release(&db->wait_lock);
      break;
    }
    lock_release(&db->wait_lock);
    got = sched_block(task, reasons);
  }
  if (timeout != 0) timer_close(&timer);
  // Nobody posts to an ended wait: a grant or expiry still pending belongs to this one.
  lock_acquire(&task->wait_state_lock);
  task->pending_task_reasons &= static_cast<uint16_t>(~(TASK_LOCK_GRANTED | TASK_TIMER));
  lock_release(&task->wait_state_lock);
  lk_wait_clear_blockers(wait);
  return result;
}

void lk_wake_waiters_on_key(DatabaseLocks* db, ConnectionLockRecords* blocker, uint32_t kind, uint32_t key1,
                            uint32_t key2) {
  lock_acquire(&db->wait_lock);
  LockWaitEdge* next;
  for (LockWaitEdge* e = blocker->waiters; e != nullptr; e = next) {
    // One edge per wait and blocker: ending this wait never removes the next edge.
    next = e->next_of_blocker;
    LockWait* w = e->wait;
    if (w->kind == kind && w->key1 == key1 && w->key2 == key2) end_wait_locked(w, ERR_SUCCESS, true);
  }
  lock_release(&db->wait_lock);
}

void lk_wake_all_waiters(DatabaseLocks* db, ConnectionLockRecords* blocker) {
  lock_acquire(&db->wait_lock);
  while (LockWaitEdge* e = blocker->waiters) end_wait_locked(e->wait, ERR_SUCCESS, true);
  lock_release(&db->wait_lock);
}
