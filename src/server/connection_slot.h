// Connection slots: every client session and every internal connection owns a numbered
// ConnectionSlot. The session delivers event codes to its slot (on_session_event, on
// communication threads); the slot queues them and has one engine worker task at a time
// drain them (conn_slot_process_events, run by the slot's embedded work item), with the
// slot's connection and database attached to that task while a request runs.
//
// Slots live in the server's ConnectionSlotTable: chunks of 32, created on demand up to the
// table's capacity, never freed while the server runs. A slot number keeps the slot's
// position (1-based) in its low 16 bits and a generation in bits 16 to 30, which advances
// each time a connection takes the slot, so that the connection id of a closed connection
// (conn_slot_hash of the number) never finds the connection that later took the slot.
// The id is an identifier, never a credential: it is easy to compute from the number.
//
// Events: request events (1, 2), connect (7), distributed-transaction outcomes (10 to 12)
// and 13 queue in an eight-code ring, each code at most once (a code already queued is not
// queued again), so the ring never overflows. Session end (3), drop (8) and cancel (6) are
// sticky flags of the slot that no later event can overwrite; the drain takes a cancel
// first, then the ring in order, then a drop, then the end.
//
// Thread-safety: a slot's lock guards its session, connection, serving task, ring, flags
// and run nesting; it is never held while an event is processed or while the slot's work
// item is posted. The allocation scan reads the table without its lock and claims a slot
// under the slot's lock; growth and the chunk index are guarded by the table lock. Lock
// order: table lock, then a slot lock; a slot lock before a task's wait-state lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/task_registry.h"
#include "runtime/work.h"
#include "txn/distributed_transactions.h"

class Connection;
class ClientChannel;
class SessionStream;
struct Server;
struct TaskContext;

// Slot event codes. The distributed-transaction outcomes (10 prepare, 11 commit, 12 abort)
// are named where the transaction code delivers them (txn/distributed_transactions.h).
inline constexpr uint8_t SLOT_EVENT_REQUEST = 1;
inline constexpr uint8_t SLOT_EVENT_REQUEST_2 = 2;
inline constexpr uint8_t SLOT_EVENT_SESSION_END = 3;
inline constexpr uint8_t SLOT_EVENT_MORE_DATA_4 = 4;
inline constexpr uint8_t SLOT_EVENT_MORE_DATA_5 = 5;
inline constexpr uint8_t SLOT_EVENT_CANCEL = 6;
inline constexpr uint8_t SLOT_EVENT_CONNECT = 7;
inline constexpr uint8_t SLOT_EVENT_DROP = 8;
inline constexpr uint8_t SLOT_EVENT_CANCEL_DONE = 9;
inline constexpr uint8_t SLOT_EVENT_NONE = 13;
inline constexpr uint8_t SLOT_EVENT_MORE_DATA_14 = 14;
inline constexpr uint8_t SLOT_EVENT_MORE_DATA_15 = 15;
static_assert(SLOT_EVENT_DTC_PREPARE == 10 && SLOT_EVENT_DTC_COMMIT == 11 && SLOT_EVENT_DTC_ABORT == 12);

// Slot flags.
enum SlotFlag : uint32_t {
  SLOT_FLAG_CLOSED = 0x1,           // the session ended: no further events
  SLOT_FLAG_IN_USE = 0x2,
  SLOT_FLAG_CANCEL_PENDING = 0x4,   // a cancel arrived while no task served the slot
  SLOT_FLAG_SESSION_ENDED = 0x8,    // the end was taken; the outermost drain releases the session
  // Sticky events waiting for the drain (each is one flag: it cannot be lost or doubled).
  SLOT_FLAG_END_QUEUED = 0x10,
  SLOT_FLAG_DROP_QUEUED = 0x20,
  SLOT_FLAG_CANCEL_QUEUED = 0x40,
};
inline constexpr uint32_t SLOT_FLAGS_STICKY = SLOT_FLAG_END_QUEUED | SLOT_FLAG_DROP_QUEUED | SLOT_FLAG_CANCEL_QUEUED;

inline constexpr uint32_t SLOT_RING_SIZE = 8;
inline constexpr uint8_t SLOT_DATABASE_NONE = 255;
inline constexpr uint32_t SLOT_CHUNK_SIZE = 32;
inline constexpr uint32_t SLOT_POSITION_MASK = 0xffff;
inline constexpr uint32_t SLOT_GENERATION_SHIFT = 16;
inline constexpr uint32_t SLOT_GENERATION_MASK = 0x7fff;

// The connection id: (slot number x CONN_ID_FACTOR) mod 2^31, decoded with its inverse.
inline constexpr uint32_t CONN_ID_FACTOR = 569851433;
inline constexpr uint32_t CONN_ID_INVERSE = 1057308185;
inline constexpr uint32_t conn_id_of_slot_number(uint32_t slot_number) {
  return static_cast<uint32_t>(uint64_t{slot_number} * CONN_ID_FACTOR) & 0x7fffffffu;
}
inline constexpr uint32_t conn_slot_number_of_id(uint32_t id) {
  return static_cast<uint32_t>(uint64_t{id} * CONN_ID_INVERSE) & 0x7fffffffu;
}

class ConnectionSlot;

// The slot's embedded work item: drains the slot on the engine worker task that runs it.
class SlotWorkItem final : public WorkItem {
 public:
  int run(TaskContext* task) override;
  const char* describe() const override { return "connection slot"; }
  ConnectionSlot* slot = nullptr;
};

class ConnectionSlot {
 public:
  ConnectionSlot(uint32_t slot_number);
  virtual ~ConnectionSlot() = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The operations the session calls, in slot order (the first is the destructor).
  // The session is going away (called once by its destructor): nothing to do, the outermost
  // drain releases the session.
  virtual void session_gone() {}
  // A task reading the session found no data: waits until more arrives or a cancel.
  virtual void wait_for_data();
  // Posts the connection loop's wake to the serving task.
  virtual void wake_task();
  // Delivers an event code (communication threads).
  virtual void on_session_event(uint32_t code);
  // Called by nobody.
  virtual void unused_operation() {}
  // Called once by the session's constructor.
  virtual void set_session(SessionStream* new_session);

  QueueLock lock;
  SessionStream* session = nullptr;      // lock
  Connection* connection = nullptr;      // lock (read without it by its serving task)
  TaskContext* serving_task = nullptr;   // lock
  uint8_t ring[SLOT_RING_SIZE] = {};     // lock
  uint32_t read_index = 0;               // lock
  uint32_t write_index = 0;              // lock
  uint32_t queued_codes = 0;             // lock: bit c set while code c is in the ring
  std::atomic<uint32_t> number;          // written under lock; read without it by lookups
  std::atomic<uint8_t> database_number{SLOT_DATABASE_NONE};  // likewise
  std::atomic<uint32_t> flags{0};        // written under lock (the scan reads IN_USE without it)
  int32_t run_nesting = 0;               // lock
  SlotWorkItem work;
  // The distributed-transaction wait of event delivery: while an outcome is being
  // delivered, other events wait (on the delivering thread) until commit or abort arrives.
  uint32_t dtc_in_progress = 0;          // lock
  uint32_t dtc_waiters = 0;              // lock
  CondList dtc_cond;                     // waits release and retake lock
};

// One table of slots (inside the Server).
struct ConnectionSlotChunk;
struct ConnectionSlotTable {
  QueueLock lock;                              // guards growth and the chunk index
  std::atomic<ConnectionSlotChunk**> chunks{nullptr};  // capacity / 32 entries, rounded up
  uint32_t capacity = 0;
  std::atomic<uint32_t> created{0};            // written under lock
  std::atomic<uint32_t> scan_cursor{0};
  std::atomic<uint32_t> release_index{0};
  std::atomic<uint32_t> read_index{0};
};

// The functor built for one request event: its run is the request dispatcher's loop.
class RequestJob final : public TaskWork {
 public:
  RequestJob(ConnectionSlot* job_slot, uint32_t* job_code, uint32_t job_status)
      : slot(job_slot), code(job_code), status(job_status) {}
  void run() override;
  ConnectionSlot* slot;
  uint32_t* code;      // the event code
  uint32_t status;     // 473 usable, 436 no connection, 462 database not available
};

// What the request service gets from the modules built on top of the slots: the request
// dispatcher's loop, the connection negotiation, the client channel's answers without a
// connection and its cancel acknowledgement, and the session's close, release and wake (the
// communication layer sits above). The base answers "not available" (291) in the task's
// error state and does nothing else, except for the negotiation and the session's
// operations, which it forwards to the communication layer's SlotSessionServices
// (slot_session_services.h).
class SlotServices {
 public:
  virtual ~SlotServices() = default;
  virtual void dispatch_requests(RequestJob* job);                 // req_dispatch_requests
  virtual void negotiate(ConnectionSlot* slot);                    // conn_slot_negotiate
  virtual void error_without_connection(ClientChannel* channel, uint32_t server_state);
  virtual void acknowledge_cancel(ClientChannel* channel);        // cancel acknowledgement, flush
  virtual void close_session(SessionStream* session, uint32_t reason);  // comm_session_close
  virtual void release_session(SessionStream* session);           // comm_session_release
  virtual void wake_session(SessionStream* session);              // the session's own wake
  virtual ClientChannel* session_channel(SessionStream* session); // the session's channel
  virtual void request_stop_again(Server* server);                // srv_request_stop, quiet
};
void conn_set_slot_services(SlotServices* services);
SlotServices* conn_slot_services();

// ---- The table ----------------------------------------------------------------------
void conn_slot_table_init(ConnectionSlotTable* table, uint32_t capacity);
// Frees every chunk (the slots must be free).
void conn_slot_table_free(ConnectionSlotTable* table);
// A free slot marked in use, or none (message 10287 on the console) when none is free and
// the table is full.
ConnectionSlot* conn_slot_allocate(ConnectionSlotTable* table);
ConnectionSlot* conn_slot_allocate_for_session(int session_kind);
ConnectionSlot* conn_slot_allocate_internal();
void conn_slot_release(ConnectionSlot* slot);
// Claims the slot at `position` of the server's table (made when it does not exist yet)
// for `connection`; none when the position is beyond the capacity or the slot is in use.
ConnectionSlot* conn_slot_claim_position(Server* server, uint32_t position, Connection* connection);
// Stores the database number; a number other than 255 starts a new generation.
void conn_slot_set_database(ConnectionSlot* slot, uint8_t database_number);
// The slot at a position (1-based), none beyond the created ones; no lock.
ConnectionSlot* conn_slot_at(ConnectionSlotTable* table, uint32_t position);

// ---- Lookup and iteration over g_server's table ---------------------------------------
// The connection of the slot at the position (low 16 bits of `number`); no lock.
Connection* conn_by_slot_number(uint32_t number);
ConnectionSlot* conn_slot_lock_by_id(uint32_t connection_id);
// The connection with its slot still locked (the caller releases it), or none.
Connection* conn_by_id(uint32_t connection_id);
ConnectionSlot* conn_slot_first(uint8_t database_number);
ConnectionSlot* conn_slot_next(ConnectionSlot* slot);
ConnectionSlot* conn_slot_table_first();
ConnectionSlot* conn_slot_table_next(ConnectionSlot* slot);
// Walks connection ids: 1 with the next id stored, 0 when none is left. 255 = any database.
int conn_next_id(uint8_t database_filter, uint32_t* id);
uint32_t conn_count_clients();
ClientChannel* conn_slot_channel(ConnectionSlot* slot);
void conn_slot_close_session(ConnectionSlot* slot);
void conn_slot_session_wake(ConnectionSlot* slot);

// ---- Events ---------------------------------------------------------------------------
void conn_slot_process_events(ConnectionSlot* slot);
void conn_slot_handle_request_event(ConnectionSlot* slot, uint32_t code);
// Marks the slot's distributed-transaction outcome as being delivered.
void conn_slot_flag_dtc(ConnectionSlot* slot);

// ---- Engine worker tasks --------------------------------------------------------------
// Body of an engine worker task: registers, runs the work loop, unregisters.
void req_worker_task_main(void* argument);
// The engine worker tasks inside their work loop now.
uint32_t srv_engine_worker_tasks();
// A work item of the request service: its own work, then a task reset (1: go on).
class RequestWorkItem : public WorkItem {
 public:
  virtual void work(TaskContext* task) = 0;
  // The channel told when the server failed during a guarded item.
  virtual ClientChannel* channel() { return nullptr; }
  int run(TaskContext* task) override;
  bool guarded = false;   // run through req_run_guarded_item
};
int req_run_item(RequestWorkItem* item, TaskContext* task);
int req_run_guarded_item(RequestWorkItem* item, TaskContext* task);
