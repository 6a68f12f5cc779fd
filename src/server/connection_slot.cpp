// The connection-slot table (allocation, release, numbering, lookup and iteration) and the
// slot's events: delivery on communication threads, draining on engine worker tasks.
#include "server/connection_slot.h"

#include <atomic>
#include <cstring>
#include <new>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/slot_session_services.h"

// A chunk: 32 entries, each a released-ring word in front of one slot.
struct ConnectionSlotEntry {
  ConnectionSlot* released = nullptr;
  // Raw storage, because each slot is constructed with its own number, which an array of
  // default-constructed slots could not give it. make_chunk constructs the slots here and
  // conn_slot_table_free must destroy them by hand.
  alignas(ConnectionSlot) unsigned char slot_bytes[sizeof(ConnectionSlot)];
  ConnectionSlot* slot() { return std::launder(reinterpret_cast<ConnectionSlot*>(slot_bytes)); }
};
struct ConnectionSlotChunk {
  uint32_t count = SLOT_CHUNK_SIZE;
  ConnectionSlotEntry entries[SLOT_CHUNK_SIZE];
};

namespace {

// Codes that queue in the ring; each is in it at most once, so it never overflows.
constexpr uint32_t RING_CODES = (1u << SLOT_EVENT_REQUEST) | (1u << SLOT_EVENT_REQUEST_2) |
                                (1u << SLOT_EVENT_CONNECT) | (1u << SLOT_EVENT_DTC_PREPARE) |
                                (1u << SLOT_EVENT_DTC_COMMIT) | (1u << SLOT_EVENT_DTC_ABORT) |
                                (1u << SLOT_EVENT_NONE);
// The check covers just the codes listed in RING_CODES. on_session_event puts every code it does
// not treat as sticky into the ring, so a new ring code has to be added to the list for the bound
// to hold.
static_assert(__builtin_popcount(RING_CODES) <= SLOT_RING_SIZE, "the ring holds every code at once");

// The fallback while no services are installed, so conn_slot_services never returns null. Its
// session operations still go on to the session services; the rest report the service as
// unavailable.
SlotServices g_unavailable_slot_services;
std::atomic<SlotServices*> g_slot_services{nullptr};

ConnectionSlotTable* server_table() { return &srv_default_server()->slots; }

bool slot_is_dtc_event(uint32_t code) {
  return code == SLOT_EVENT_DTC_PREPARE || code == SLOT_EVENT_DTC_COMMIT || code == SLOT_EVENT_DTC_ABORT;
}

// True while the ring or a sticky flag holds an event. The indexes are plain fields, so the caller
// holds the slot lock.
bool slot_has_pending(const ConnectionSlot* slot) {
  return slot->read_index != slot->write_index || (slot->flags.load(std::memory_order_relaxed) & SLOT_FLAGS_STICKY) != 0;
}

// Atomic read-modify-write although the callers that change flags hold the slot lock: try_claim
// reads the word before it takes the lock.
void slot_set_flags(ConnectionSlot* slot, uint32_t bits) { slot->flags.fetch_or(bits, std::memory_order_relaxed); }
void slot_clear_flags(ConnectionSlot* slot, uint32_t bits) { slot->flags.fetch_and(~bits, std::memory_order_relaxed); }

// Makes the chunk of slots from position `first` (a multiple of 32 plus 1).
ConnectionSlotChunk* make_chunk(uint32_t first) {
  void* block = mem_alloc_zeroed(sizeof(ConnectionSlotChunk));
  if (block == nullptr) return nullptr;
  auto* chunk = new (block) ConnectionSlotChunk();
  // All 32 slots are built, even when the capacity ends inside the chunk. With first 33 they get
  // the numbers 33 to 64, so a slot's initial number is its position in the table, counted from 1.
  for (uint32_t i = 0; i < SLOT_CHUNK_SIZE; ++i) new (chunk->entries[i].slot_bytes) ConnectionSlot(first + i);
  return chunk;
}

// Grows the table by one chunk (table lock held); false when full or out of memory.
bool grow_locked(ConnectionSlotTable* table) {
  const uint32_t created = table->created.load(std::memory_order_relaxed);
  if (created >= table->capacity) return false;
  ConnectionSlotChunk** index = table->chunks.load(std::memory_order_relaxed);
  if (index == nullptr) {
    // Rounded up so that a last partial chunk has an entry: a capacity of 40 gives (40 + 31) / 32
    // = 2 entries. The index is allocated once for the full capacity and never moves, so readers
    // may use it without the table lock.
    const uint32_t entries = (table->capacity + SLOT_CHUNK_SIZE - 1) / SLOT_CHUNK_SIZE;
    index = static_cast<ConnectionSlotChunk**>(mem_alloc_zeroed(sizeof(ConnectionSlotChunk*) * entries));
    if (index == nullptr) return false;
    table->chunks.store(index, std::memory_order_release);
  }
  ConnectionSlotChunk* chunk = make_chunk(created + 1);
  if (chunk == nullptr) return false;
  index[created / SLOT_CHUNK_SIZE] = chunk;
  // The count stops at the capacity: with 40, the second growth goes from 32 to 40, not 64. The
  // surplus slots of that chunk exist but conn_slot_at never returns them.
  const uint32_t grown = created + SLOT_CHUNK_SIZE < table->capacity ? created + SLOT_CHUNK_SIZE : table->capacity;
  // Stored last, with release order, after the chunk is in the index. A reader that loads this
  // count with acquire order and stays within it therefore finds the chunk pointer and its
  // constructed slots.
  table->created.store(grown, std::memory_order_release);
  return true;
}

// Claims `slot` when it is free: under its lock, the flag checked again.
bool try_claim(ConnectionSlot* slot) {
  // A cheap test without the lock, so a scan passes over busy slots without contending for them.
  // The second test, under the lock, decides between two tasks that both saw the slot free.
  if ((slot->flags.load(std::memory_order_acquire) & SLOT_FLAG_IN_USE) != 0) return false;
  QueueLockGuard g(&slot->lock);
  if ((slot->flags.load(std::memory_order_relaxed) & SLOT_FLAG_IN_USE) != 0) return false;
  slot_set_flags(slot, SLOT_FLAG_IN_USE);
  return true;
}

// Appends a code to the ring unless it is queued already (slot lock held).
void ring_append(ConnectionSlot* slot, uint32_t code) {
  const uint32_t bit = 1u << code;
  // A code that is still waiting is not queued twice, so a second request event before the first
  // is taken adds nothing to the ring or to the pending count.
  if ((slot->queued_codes & bit) != 0) return;
  slot->queued_codes |= bit;
  slot->ring[slot->write_index % SLOT_RING_SIZE] = static_cast<uint8_t>(code);
  ++slot->write_index;
  srv_default_server()->pending_slot_events.fetch_add(1, std::memory_order_relaxed);
}

// The next event to process (slot lock held), 0 when none: a cancel first, then the ring in
// order, then a drop, then the end.
uint32_t take_event(ConnectionSlot* slot) {
  const uint32_t flags = slot->flags.load(std::memory_order_relaxed);
  uint32_t code = 0;
  if ((flags & SLOT_FLAG_CANCEL_QUEUED) != 0) {
    slot_clear_flags(slot, SLOT_FLAG_CANCEL_QUEUED);
    code = SLOT_EVENT_CANCEL;
  } else if (slot->read_index != slot->write_index) {
    code = slot->ring[slot->read_index % SLOT_RING_SIZE];
    ++slot->read_index;
    // The bit is cleared when the event is taken, before it is processed, so the same code
    // arriving during processing is queued again and not lost.
    slot->queued_codes &= ~(1u << code);
  } else if ((flags & SLOT_FLAG_DROP_QUEUED) != 0) {
    slot_clear_flags(slot, SLOT_FLAG_DROP_QUEUED);
    code = SLOT_EVENT_DROP;
  } else if ((flags & SLOT_FLAG_END_QUEUED) != 0) {
    slot_clear_flags(slot, SLOT_FLAG_END_QUEUED);
    // Carries the end of the session past this event: conn_slot_process_events detaches and
    // releases the session only when its outermost run finishes, so work still in progress keeps
    // it until then.
    slot_set_flags(slot, SLOT_FLAG_SESSION_ENDED);
    code = SLOT_EVENT_SESSION_END;
  }
  // Balances the increment made at delivery, in ring_append or for a sticky flag in
  // on_session_event. conn_slot_release does the same for events that are never taken.
  if (code != 0) srv_default_server()->pending_slot_events.fetch_sub(1, std::memory_order_relaxed);
  return code;
}

// Event 9: ends the serving task's cancel state (the cancel is posted by then: delivery
// posts it under the slot lock before it queues the cancel).
void finish_cancel(TaskContext* task) { sched_clear_cancel(task); }

void process_event(ConnectionSlot* slot, TaskContext* task, uint32_t code) {
  SlotServices* services = conn_slot_services();
  switch (code) {
    case SLOT_EVENT_CANCEL:
      finish_cancel(task);
      services->acknowledge_cancel(conn_slot_channel(slot));
      break;
    case SLOT_EVENT_CONNECT:
      services->negotiate(slot);
      break;
    case SLOT_EVENT_DROP: {
      Server* server = srv_default_server();
      // The slot whose client asked the server to stop has its drop handled as a request event,
      // directly on this task; for other slots the drop closes the session.
      if (server->asking_slot.load(std::memory_order_acquire) == slot) {
        conn_slot_handle_request_event(slot, code);
        // This must follow the request event, because conn_slot_handle_request_event can write the
        // task's connection back into the slot when it finishes.
        QueueLockGuard g(&slot->lock);
        slot->connection = nullptr;
      } else {
        conn_slot_close_session(slot);
      }
      break;
    }
    case SLOT_EVENT_NONE:
      break;
    default:  // 1, 2, 3, 10, 11, 12
      conn_slot_handle_request_event(slot, code);
      break;
  }
}

}  // namespace

// ---- Services ---------------------------------------------------------------------------

void SlotServices::dispatch_requests(RequestJob*) { service_unavailable("req_dispatch_requests"); }
void SlotServices::negotiate(ConnectionSlot* slot) { conn_session_services()->negotiate(slot); }
void SlotServices::error_without_connection(ClientChannel*, uint32_t) {
  service_unavailable("error_without_connection");
}
void SlotServices::acknowledge_cancel(ClientChannel*) { service_unavailable("acknowledge_cancel"); }
// The session's operations belong to the communication layer (slot_session_services.h).
void SlotServices::close_session(SessionStream* session, uint32_t reason) {
  conn_session_services()->close_session(session, reason);
}
void SlotServices::release_session(SessionStream* session) { conn_session_services()->release_session(session); }
void SlotServices::wake_session(SessionStream* session) { conn_session_services()->wake_session(session); }
ClientChannel* SlotServices::session_channel(SessionStream* session) {
  return conn_session_services()->session_channel(session);
}
void SlotServices::request_stop_again(Server*) { service_unavailable("srv_request_stop"); }

// Keeps the pointer without taking ownership, so the object must outlive its use. Passing null
// brings back the fallback services.
void conn_set_slot_services(SlotServices* services) { g_slot_services.store(services, std::memory_order_release); }
SlotServices* conn_slot_services() {
  SlotServices* s = g_slot_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_slot_services;
}

// Reached through sched_run_guarded in conn_slot_handle_request_event, which hands over the slot,
// the event code and the status found while attaching the connection.
void RequestJob::run() { conn_slot_services()->dispatch_requests(this); }

// ---- The slot ------------------------------------------------------------------------------

ConnectionSlot::ConnectionSlot(uint32_t slot_number) : number(slot_number) { work.slot = this; }

int SlotWorkItem::run(TaskContext*) {
  conn_slot_process_events(slot);
  return 1;
}

void ConnectionSlot::set_session(SessionStream* new_session) {
  QueueLockGuard g(&lock);
  session = new_session;
}

// The lock keeps serving_task in place between the test and the post, since
// conn_slot_process_events sets and clears it under the same lock. With no serving task there is
// nobody to wake.
void ConnectionSlot::wake_task() {
  QueueLockGuard g(&lock);
  if (serving_task != nullptr) sched_post_connection_wake(serving_task);
}

// The counterpart of wake_task, called by the task that needs more data. It must not hold the slot
// lock here, because wake_task takes that lock to post the wake.
void ConnectionSlot::wait_for_data() {
  TaskContext* task = thr_current_task();
  if (task != nullptr) sched_wait_connection_wake(task);
}

// Delivery only records the event and, if need be, cancels the serving task or posts the slot's
// work item; processing happens in conn_slot_process_events. More-data codes bypass the queue,
// because the task that is already reading the request consumes them.
void ConnectionSlot::on_session_event(uint32_t code) {
  if (code == SLOT_EVENT_MORE_DATA_4 || code == SLOT_EVENT_MORE_DATA_5 || code == SLOT_EVENT_MORE_DATA_14 ||
      code == SLOT_EVENT_MORE_DATA_15) {
    wake_task();
    return;
  }
  if (code == 0 || code > SLOT_EVENT_MORE_DATA_15 || code == SLOT_EVENT_CANCEL_DONE) return;
  lock_acquire(&lock);
  // While a distributed-transaction outcome is being delivered, other events wait for it.
  while (dtc_in_progress != 0 && !slot_is_dtc_event(code)) {
    // Without a connection that is enlisted there is no outcome left to wait for, so the mark is
    // dropped and this event goes on. Otherwise the wait could last for ever.
    if (connection == nullptr || !conn_dtc_enlisted(connection)) {
      dtc_in_progress = 0;
      break;
    }
    ++dtc_waiters;
    cond_wait(&dtc_cond, &lock);
    --dtc_waiters;
  }
  const uint32_t current = flags.load(std::memory_order_relaxed);
  // Read after the wait, because the session may have ended meanwhile. Once its end is queued,
  // later events are discarded.
  if ((current & SLOT_FLAG_CLOSED) != 0) {
    lock_release(&lock);
    return;
  }
  // Taken before this event is recorded. Only the event that finds nothing queued and no task
  // serving posts the work item; later ones are picked up by the same drain. Three requests events
  // or cancels arriving in a burst thus cause one post.
  const bool idle = !slot_has_pending(this) && serving_task == nullptr;
  bool cancel_task = false;
  if (code == SLOT_EVENT_CANCEL || code == SLOT_EVENT_DROP || code == SLOT_EVENT_SESSION_END) {
    if (serving_task == nullptr) {
      // No task can be cancelled yet, so the cancel is left on the slot, and
      // conn_slot_process_events posts it to whichever task takes the slot next.
      slot_set_flags(this, SLOT_FLAG_CANCEL_PENDING);
    } else {
      cancel_task = true;
    }
    uint32_t sticky = code == SLOT_EVENT_CANCEL ? SLOT_FLAG_CANCEL_QUEUED
                      : code == SLOT_EVENT_DROP ? SLOT_FLAG_DROP_QUEUED
                                                : (SLOT_FLAG_END_QUEUED | SLOT_FLAG_CLOSED);
    const uint32_t queued = sticky & SLOT_FLAGS_STICKY;
    // Counted only if the flag is not set yet: two cancels before a drain raise the pending count
    // by 1, matching the single decrement in take_event.
    if ((current & queued) == 0) srv_default_server()->pending_slot_events.fetch_add(1, std::memory_order_relaxed);
    slot_set_flags(this, sticky);
  } else {
    ring_append(this, code);
  }
  // The outcome is already in the ring at this point and the slot lock is still held, so events
  // released by the broadcast queue behind it. A prepare does not end the wait.
  if (code == SLOT_EVENT_DTC_COMMIT || code == SLOT_EVENT_DTC_ABORT) {
    dtc_in_progress = 0;
    cond_broadcast_if_waiting(&dtc_cond);
  }
  if (slot_is_dtc_event(code) && connection != nullptr) conn_signal_dtc(connection);
  if (cancel_task) {
    // Still under the slot lock, so the task cannot finish with this slot and move on to other
    // work before the cancel reaches it.
    sched_cancel_task(serving_task);
    lock_release(&lock);
  } else if (idle) {
    lock_release(&lock);
    // Posted after the unlock, since the worker that picks the item up begins by taking this lock.
    thr_post_work(&work);
  } else {
    lock_release(&lock);
  }
}

// From here on, events other than the distributed-transaction ones block in on_session_event until
// a commit or abort is delivered, the connection proves not to be enlisted, or the slot is
// released.
void conn_slot_flag_dtc(ConnectionSlot* slot) {
  QueueLockGuard g(&slot->lock);
  slot->dtc_in_progress = 1;
}

// ---- Draining -----------------------------------------------------------------------------

void conn_slot_process_events(ConnectionSlot* slot) {
  TaskContext* task = thr_current_task();
  Server* server = srv_default_server();
  lock_acquire(&slot->lock);
  // The previous owner and the task's previous slot are kept so that a nested run can put them
  // back.
  TaskContext* outer_task = slot->serving_task;
  ConnectionSlot* outer_slot = task->connection_slot;
  slot->serving_task = task;
  task->connection_slot = slot;
  if ((slot->flags.load(std::memory_order_relaxed) & SLOT_FLAG_CANCEL_PENDING) != 0) {
    slot_clear_flags(slot, SLOT_FLAG_CANCEL_PENDING);
    // Hands over a cancel that arrived while no task served the slot; the request about to run
    // will then see it.
    sched_cancel_task(task);
  }
  ++slot->run_nesting;
  for (;;) {
    const uint32_t code = take_event(slot);
    // The lock stays held from this empty result until serving_task is cleared below. An event
    // delivered later therefore finds the slot idle and posts new work, instead of counting on a
    // drain that has already stopped looking.
    if (code == 0) break;
    lock_release(&slot->lock);
    server->slot_events_in_progress.fetch_add(1, std::memory_order_relaxed);
    server->slot_events_processed.fetch_add(1, std::memory_order_relaxed);
    // Each event starts without an error left by the one before it, on this slot or in whatever
    // the worker ran earlier.
    err_clear();
    err_free_saved();
    process_event(slot, task, code);
    server->slot_events_in_progress.fetch_sub(1, std::memory_order_relaxed);
    lock_acquire(&slot->lock);
  }
  task->connection_slot = outer_slot;
  SessionStream* ended = nullptr;
  bool ask_stop = false;
  // Only the outermost run gives the slot up. Returning from depth 2 to 1 restores the outer
  // serving task; going from 1 to 0 clears the cancel, the serving task and an ended session.
  if (--slot->run_nesting == 0) {
    // A cancel posted for this slot's events ends with them; a later one sets the pending
    // flag again (no task serves the slot from here on).
    sched_clear_cancel(task);
    slot->serving_task = nullptr;
    if ((slot->flags.load(std::memory_order_relaxed) & SLOT_FLAG_SESSION_ENDED) != 0) {
      slot_clear_flags(slot, SLOT_FLAG_SESSION_ENDED);
      ended = slot->session;
      slot->session = nullptr;
      ask_stop = server->asking_slot.load(std::memory_order_acquire) == slot;
    }
  } else {
    slot->serving_task = outer_task;
  }
  lock_release(&slot->lock);
  // The session was detached under the lock, so no other task can find it through the slot. The
  // calls into the services then run without the lock.
  if (ended != nullptr) conn_slot_services()->release_session(ended);
  if (ask_stop) conn_slot_services()->request_stop_again(server);
}

// Attaches the slot's connection and its database to the task, runs the request under the
// scheduler's guard, and stores whatever connection the task has afterwards back in the slot. The
// job also runs when attaching fails, with the failure as its status.
void conn_slot_handle_request_event(ConnectionSlot* slot, uint32_t code) {
  TaskContext* task = thr_current_task();
  SlotServices* services = conn_slot_services();
  const uint32_t state = g_server_state.load(std::memory_order_acquire);
  if (state != ERR_SUCCESS) {
    services->error_without_connection(conn_slot_channel(slot), state);
    return;
  }
  Connection* connection = slot->connection;
  uint32_t status = ERR_SUCCESS;
  if (connection != nullptr) {
    // A result of 0 means the database could not be entered. The task then enters the shared state
    // instead, as the other two failure branches do, and the last line of the function leaves it
    // by testing the status.
    if (sched_set_database(task, conn_get_database(connection)) == 0) {
      sched_enter_shared(task);
      status = ERR_DATABASE_NOT_AVAILABLE;
    } else if (conn_request_state(connection) == CONN_REQUEST_DISCONNECTING) {
      // Undoes the sched_set_database that has just succeeded, because a disconnecting connection
      // gets no further requests.
      sched_clear_database(task);
      sched_enter_shared(task);
      status = ERR_NO_CONNECTION;
    } else {
      conn_set_serving_task(connection, task);
      sched_set_connection(task, connection);
    }
  } else {
    sched_enter_shared(task);
    status = ERR_NO_CONNECTION;
  }
  uint32_t event_code = code;
  RequestJob job(slot, &event_code, status);
  sched_run_guarded(task, &job);
  // Read again because the server may have failed while the job ran; in that case the task's
  // connection is not written back and the client gets the state as its error.
  if (g_server_state.load(std::memory_order_acquire) == ERR_SUCCESS) {
    // The second test covers a slot that began without a connection, with status
    // ERR_NO_CONNECTION, and whose request created one. In the opposite case, success with a null
    // task connection, the request ended the connection and the slot is cleared.
    if (status == ERR_SUCCESS || task->connection != nullptr) {
      Connection* current = task->connection;
      {
        QueueLockGuard g(&slot->lock);
        slot->connection = current;
      }
      if (current != nullptr) conn_set_serving_task(current, nullptr);
      sched_set_connection(task, nullptr);
    }
    sched_clear_database(task);
  } else {
    services->error_without_connection(conn_slot_channel(slot), g_server_state.load(std::memory_order_acquire));
  }
  if (status != ERR_SUCCESS) sched_leave_shared(task);
}

// ---- The table ------------------------------------------------------------------------------

void conn_slot_table_init(ConnectionSlotTable* table, uint32_t capacity) {
  table->capacity = capacity;
  table->created.store(0, std::memory_order_relaxed);
  table->chunks.store(nullptr, std::memory_order_relaxed);
}

// Takes no lock, so no other task may still use the table. With 40 slots created the loop visits
// chunks 0 and 1, and destroys all 32 slots of each because make_chunk built them all. A freed
// table can grow again from empty.
void conn_slot_table_free(ConnectionSlotTable* table) {
  ConnectionSlotChunk** index = table->chunks.load(std::memory_order_acquire);
  if (index == nullptr) return;
  const uint32_t created = table->created.load(std::memory_order_acquire);
  for (uint32_t c = 0; c * SLOT_CHUNK_SIZE < created; ++c) {
    ConnectionSlotChunk* chunk = index[c];
    if (chunk == nullptr) continue;
    for (auto& entry : chunk->entries) entry.slot()->~ConnectionSlot();
    chunk->~ConnectionSlotChunk();
    mem_free(chunk);
  }
  mem_free(index);
  table->chunks.store(nullptr, std::memory_order_relaxed);
  table->created.store(0, std::memory_order_relaxed);
}

ConnectionSlot* conn_slot_at(ConnectionSlotTable* table, uint32_t position) {
  const uint32_t created = table->created.load(std::memory_order_acquire);
  if (position == 0 || position > created) return nullptr;
  ConnectionSlotChunk** index = table->chunks.load(std::memory_order_acquire);
  // Positions count from 1: position 33 is entry 0 of chunk 1. Position 0 and anything past the
  // created count give null, which is what ends the iterations.
  return index[(position - 1) / SLOT_CHUNK_SIZE]->entries[(position - 1) % SLOT_CHUNK_SIZE].slot();
}

ConnectionSlot* conn_slot_allocate(ConnectionSlotTable* table) {
  uint32_t start = table->scan_cursor.load(std::memory_order_relaxed);
  uint32_t scanned = 0;
  for (;;) {
    uint32_t created = table->created.load(std::memory_order_acquire);
    while (scanned < created) {
      // The shared cursor only grows and is reduced by the current count: 70 with 64 slots gives
      // 6, hence position 7. Concurrent callers draw different values and so tend to probe
      // different slots.
      const uint32_t position = table->scan_cursor.fetch_add(1, std::memory_order_relaxed) % created;
      ++scanned;
      ConnectionSlot* slot = conn_slot_at(table, position + 1);
      if (try_claim(slot)) return slot;
    }
    QueueLockGuard g(&table->lock);
    // Another task may have grown the table meanwhile.
    if (table->created.load(std::memory_order_relaxed) > created) continue;
    // The table is extended only after the scan has made as many probes as there are slots. When
    // it is full or memory runs out, the message is printed and the caller gets null.
    if (!grow_locked(table)) break;
    ConnectionSlot* first = conn_slot_at(table, created + 1);
    QueueLockGuard s(&first->lock);
    slot_set_flags(first, SLOT_FLAG_IN_USE);
    return first;
  }
  static_cast<void>(start);
  char text[256];
  msg_format(MSG_NO_CONNECTION_SLOT, text, sizeof(text));
  msg_print_line(text);
  return nullptr;
}

ConnectionSlot* conn_slot_allocate_for_session(int) { return conn_slot_allocate(server_table()); }
ConnectionSlot* conn_slot_allocate_internal() { return conn_slot_allocate(server_table()); }

void conn_slot_release(ConnectionSlot* slot) {
  {
    QueueLockGuard g(&slot->lock);
    // Threads blocked in on_session_event wait for an outcome this slot will no longer receive, so
    // the mark is cleared and they are woken.
    if (slot->dtc_waiters != 0) {
      slot->dtc_in_progress = 0;
      cond_broadcast_if_waiting(&slot->dtc_cond);
    }
    // Queued events that nobody will drain leave the pending count.
    uint32_t dropped = slot->write_index - slot->read_index;
    const uint32_t flags = slot->flags.load(std::memory_order_relaxed);
    // Each queued event was counted once: two codes in the ring and one sticky drop take 3 off the
    // pending count.
    dropped += __builtin_popcount(flags & SLOT_FLAGS_STICKY);
    if (dropped != 0) srv_default_server()->pending_slot_events.fetch_sub(static_cast<int32_t>(dropped));
    slot->session = nullptr;
    slot->connection = nullptr;
    slot->serving_task = nullptr;
    slot->read_index = 0;
    slot->write_index = 0;
    slot->queued_codes = 0;
    // try_claim may see the slot free as soon as this is stored, but it still needs the slot lock,
    // so the new owner starts after the remaining fields are reset.
    slot->flags.store(0, std::memory_order_release);
    slot->dtc_in_progress = 0;
    slot->work.runner = nullptr;
  }
  ConnectionSlotTable* table = server_table();
  const uint32_t created = table->created.load(std::memory_order_acquire);
  const uint32_t position = slot->number.load(std::memory_order_relaxed) & SLOT_POSITION_MASK;
  // conn_slot_claim_position can take a slot from the table of any server passed to it, so the
  // release is recorded only when the default server's table really has this slot at its position.
  if (created != 0 && conn_slot_at(table, position) == slot) {
    const uint32_t at = table->release_index.fetch_add(1, std::memory_order_relaxed) % created;
    ConnectionSlotChunk** index = table->chunks.load(std::memory_order_acquire);
    index[at / SLOT_CHUNK_SIZE]->entries[at % SLOT_CHUNK_SIZE].released = slot;
  }
}

ConnectionSlot* conn_slot_claim_position(Server* server, uint32_t position, Connection* connection) {
  ConnectionSlotTable* table = &server->slots;
  if (position == 0 || position > table->capacity) return nullptr;
  // Grows one chunk at a time until the position exists: from an empty table, position 70 takes
  // three growths if the capacity allows. The count is checked again under the table lock because
  // another task may have grown it.
  while (table->created.load(std::memory_order_acquire) < position) {
    QueueLockGuard g(&table->lock);
    if (table->created.load(std::memory_order_relaxed) >= position) break;
    if (!grow_locked(table)) return nullptr;
  }
  ConnectionSlot* slot = conn_slot_at(table, position);
  // The caller wants exactly this position, so an occupied slot gives null and no other slot is
  // tried.
  if (!try_claim(slot)) return nullptr;
  QueueLockGuard g(&slot->lock);
  slot->connection = connection;
  return slot;
}

void conn_slot_set_database(ConnectionSlot* slot, uint8_t database_number) {
  QueueLockGuard g(&slot->lock);
  slot->database_number.store(database_number, std::memory_order_release);
  if (database_number == SLOT_DATABASE_NONE) return;
  const uint32_t number = slot->number.load(std::memory_order_relaxed);
  // Each assignment of a database advances the generation while the position stays, so an id from
  // an earlier use of the slot no longer matches in conn_slot_lock_by_id. The mask makes the
  // generation wrap to 0 after its largest value. Setting no database returns earlier and leaves
  // the number alone.
  const uint32_t generation = ((number >> SLOT_GENERATION_SHIFT) + 1) & SLOT_GENERATION_MASK;
  slot->number.store((number & SLOT_POSITION_MASK) | (generation << SLOT_GENERATION_SHIFT), std::memory_order_release);
}

// ---- Lookup and iteration ----------------------------------------------------------------

Connection* conn_by_slot_number(uint32_t number) {
  Server* server = g_server.load(std::memory_order_acquire);
  if (server == nullptr) return nullptr;
  ConnectionSlot* slot = conn_slot_at(&server->slots, number & SLOT_POSITION_MASK);
  return slot != nullptr ? slot->connection : nullptr;
}

// A non-null result comes back with the slot lock held, and the caller must release it; on null
// nothing is held.
ConnectionSlot* conn_slot_lock_by_id(uint32_t connection_id) {
  Server* server = g_server.load(std::memory_order_acquire);
  if (server == nullptr) return nullptr;
  const uint32_t number = conn_slot_number_of_id(connection_id);
  ConnectionSlot* slot = conn_slot_at(&server->slots, number & SLOT_POSITION_MASK);
  if (slot == nullptr) return nullptr;
  lock_acquire(&slot->lock);
  // Compares the whole number, generation included, under the lock that conn_slot_set_database
  // also takes, so number and database are seen as a consistent pair.
  if (slot->number.load(std::memory_order_relaxed) == number &&
      slot->database_number.load(std::memory_order_relaxed) != SLOT_DATABASE_NONE) {
    return slot;
  }
  lock_release(&slot->lock);
  return nullptr;
}

// On success the slot lock taken by the lookup is still held, which keeps the slot's connection
// from being replaced while the caller uses it. The caller must unlock the slot; on null the lock
// is already released.
Connection* conn_by_id(uint32_t connection_id) {
  ConnectionSlot* slot = conn_slot_lock_by_id(connection_id);
  if (slot == nullptr) return nullptr;
  if (slot->connection == nullptr) {
    lock_release(&slot->lock);
    return nullptr;
  }
  return slot->connection;
}

ConnectionSlot* conn_slot_table_first() {
  Server* server = g_server.load(std::memory_order_acquire);
  return server != nullptr ? conn_slot_at(&server->slots, 1) : nullptr;
}

ConnectionSlot* conn_slot_table_next(ConnectionSlot* slot) {
  Server* server = g_server.load(std::memory_order_acquire);
  if (server == nullptr || slot == nullptr) return nullptr;
  return conn_slot_at(&server->slots, (slot->number.load(std::memory_order_relaxed) & SLOT_POSITION_MASK) + 1);
}

namespace {
ConnectionSlot* next_with_database(ConnectionSlot* slot, uint8_t database_number) {
  for (; slot != nullptr; slot = conn_slot_table_next(slot)) {
    // Both fields are read without the slot lock, so the result is a candidate: a caller that
    // needs the connection to stay must lock the slot and look again.
    if (slot->database_number.load(std::memory_order_acquire) == database_number && slot->connection != nullptr) {
      return slot;
    }
  }
  return nullptr;
}
}  // namespace

ConnectionSlot* conn_slot_first(uint8_t database_number) {
  return next_with_database(conn_slot_table_first(), database_number);
}

ConnectionSlot* conn_slot_next(ConnectionSlot* slot) {
  // The filter is read from the slot itself, so the walk follows the database number the slot
  // holds now, not the one given to conn_slot_first.
  const uint8_t database_number = slot->database_number.load(std::memory_order_acquire);
  return next_with_database(conn_slot_table_next(slot), database_number);
}

int conn_next_id(uint8_t database_filter, uint32_t* id) {
  Server* server = g_server.load(std::memory_order_acquire);
  if (server == nullptr) return 0;
  // The id passed in is the cursor: 0 starts at position 1, and the id of a slot at position 5
  // resumes at 6. Only the position counts, so the walk continues even if that connection has
  // ended meanwhile.
  uint32_t position = *id == 0 ? 0 : conn_slot_number_of_id(*id) & SLOT_POSITION_MASK;
  for (ConnectionSlot* slot = conn_slot_at(&server->slots, position + 1); slot != nullptr;
       slot = conn_slot_table_next(slot)) {
    const uint8_t number = slot->database_number.load(std::memory_order_acquire);
    if (number == SLOT_DATABASE_NONE) continue;
    // SLOT_DATABASE_NONE as the filter means every database; slots that have none were skipped
    // just before.
    if (database_filter != SLOT_DATABASE_NONE && number != database_filter) continue;
    *id = conn_id_of_slot_number(slot->number.load(std::memory_order_acquire));
    return 1;
  }
  return 0;
}

uint32_t conn_count_clients() {
  uint32_t count = 0;
  for (ConnectionSlot* slot = conn_slot_table_first(); slot != nullptr; slot = conn_slot_table_next(slot)) {
    // Slots without a session, such as those of internal connections, are not counted. No locks
    // are taken, so the total is a snapshot that may already be out of date.
    if (slot->session != nullptr && slot->database_number.load(std::memory_order_acquire) != SLOT_DATABASE_NONE) {
      ++count;
    }
  }
  return count;
}

// Falls back to the server's default channel when there is no slot, no session or no channel for
// the session, so error reports still have a destination.
ClientChannel* conn_slot_channel(ConnectionSlot* slot) {
  if (slot != nullptr && slot->session != nullptr) {
    if (ClientChannel* channel = conn_slot_services()->session_channel(slot->session)) return channel;
  }
  return srv_default_server()->default_channel;
}

void conn_slot_close_session(ConnectionSlot* slot) {
  SessionStream* session = slot->session;
  if (session != nullptr) conn_slot_services()->close_session(session, SLOT_EVENT_DROP);
}

void conn_slot_session_wake(ConnectionSlot* slot) {
  if (slot->session != nullptr) conn_slot_services()->wake_session(slot->session);
}

// ---- Engine worker tasks --------------------------------------------------------------------

namespace {
// Engine worker tasks running their work loop (the memory monitor's fair share divides by it).
std::atomic<uint32_t> g_engine_worker_tasks{0};
}  // namespace

uint32_t srv_engine_worker_tasks() { return g_engine_worker_tasks.load(std::memory_order_relaxed); }

void req_worker_task_main(void*) {
  sched_task_register();
  // Counted only between registration and the end of the loop, so the total covers tasks that can
  // take work, not those starting up or leaving.
  g_engine_worker_tasks.fetch_add(1, std::memory_order_relaxed);
  thr_work_loop();
  g_engine_worker_tasks.fetch_sub(1, std::memory_order_relaxed);
  sched_task_unregister();
}

int req_run_item(RequestWorkItem* item, TaskContext* task) {
  item->work(task);
  // Resets the task's state after the item, so that nothing of it carries over to the next item
  // this worker runs.
  sched_task_reset(task);
  return 1;
}

namespace {
// Adapts a work item to the TaskWork interface that sched_run_guarded takes. It lives on the
// caller's stack and owns neither pointer, which is enough because the guarded run finishes before
// the caller returns.
class GuardedItemWork final : public TaskWork {
 public:
  GuardedItemWork(RequestWorkItem* work_item, TaskContext* work_task) : item(work_item), task(work_task) {}
  void run() override { item->work(task); }
  RequestWorkItem* item;
  TaskContext* task;
};
}  // namespace

int req_run_guarded_item(RequestWorkItem* item, TaskContext* task) {
  GuardedItemWork work(item, task);
  sched_run_guarded(task, &work);
  // Checked after the item has run: if the server is in a failed state by then, the client on the
  // item's channel is told, since the item may not have answered.
  const uint32_t state = g_server_state.load(std::memory_order_acquire);
  if (state != ERR_SUCCESS) conn_slot_services()->error_without_connection(item->channel(), state);
  sched_task_reset(task);
  return 1;
}

int RequestWorkItem::run(TaskContext* task) { return guarded ? req_run_guarded_item(this, task) : req_run_item(this, task); }
