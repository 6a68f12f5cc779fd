// The engine as a resource manager of a distributed transaction coordinator: the
// process's resource-manager state (set up lazily, torn down when the coordinator goes
// down), the enlistment of a connection in an imported transaction, the coordinator's
// callbacks turned into events 10 (prepare), 11 (commit) and 12 (abort) of the
// connection's slot, the engine's answers, the client requests 137 (whereabouts) and 138
// (import), and the recovery question for a transaction that was prepared but not ended.
//
// The coordinator is reached through the interfaces of distributed_interfaces.h, its
// getter found by name in its proxy library (DtcProxyLibrary, installed by the server;
// until then set-up answers E_FAIL). The connection's slot and isolation level belong to
// the server: DtcConnectionServices, installed by it.
//
// Durability: a prepare is answered only after its DTC_PREPARE record is durable (write,
// sync, then PrepareRequestDone), never by a delayed flush. Commit and abort are answered
// with their real outcome. A transaction the coordinator has not decided stays in doubt:
// the engine never rolls it back on its own, unless the server was told to tolerate an
// unanswered question (dtc_set_outcome_settings), and then says so (message 8894).
//
// Thread-safety: the callbacks run on the coordinator's threads and only post work items
// and wait on the enlistment's semaphore; the event handlers and the requests run on the
// connection's task. g_dtc_rm's set-up is guarded by its state word (one task sets up,
// others wait) and its fields by its lock; an enlistment's count and waiter count are
// atomic, its connection is changed under its lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/error_codes.h"
#include "runtime/work.h"
#include "txn/distributed_interfaces.h"

struct TxnConnection;
class LogWriter;

// Slot events of a distributed transaction (the slot's event codes).
inline constexpr uint8_t SLOT_EVENT_DTC_DOWN = 3;
inline constexpr uint8_t SLOT_EVENT_DTC_PREPARE = 10;
inline constexpr uint8_t SLOT_EVENT_DTC_COMMIT = 11;
inline constexpr uint8_t SLOT_EVENT_DTC_ABORT = 12;

// The fixed names that are ours to choose: the coordinator's proxy library and the name the
// engine's resource manager registers under.
inline constexpr const char* DTC_PROXY_LIBRARY_NAME = "librowan_dtc_proxy.so";
inline constexpr const char* DTC_RESOURCE_MANAGER_NAME = "Rowan database server";
inline constexpr const char* DTC_GETTER_NAME = "DtcGetTransactionManager";

// The requests' error rows are ERR_DTC_* of runtime/error_codes.h.

// Largest prepare information the log and replay accept (an XA identifier's bound).
inline constexpr uint32_t DTC_PREPARE_INFO_MAX = 128;

// The coordinator's proxy library, found by name (installed by the server). Defaults: "not
// available", no library.
class DtcProxyLibrary {
 public:
  virtual ~DtcProxyLibrary() = default;
  // A handle, or nullptr when the library cannot be loaded.
  virtual void* load(const char* name);
  // The entry `name` of the library, or nullptr.
  virtual void* entry(void* library, const char* name);
  virtual void unload(void* library);
};
void dtc_set_proxy_library(DtcProxyLibrary* library);
DtcProxyLibrary* dtc_proxy_library();

class DtcEnlistment;

// A posted callback: event kind (3, 10, 11, 12) and its enlistment (one reference held).
class DtcWorkItem final : public WorkItem {
 public:
  DtcWorkItem(uint8_t kind, DtcEnlistment* enlistment);
  int run(TaskContext* task) override;
  const char* describe() const override { return "distributed transaction event"; }
  uint8_t kind;
  DtcEnlistment* enlistment;
};

// What the connection side provides (the server installs it). Defaults: "not available".
class DtcConnectionServices {
 public:
  virtual ~DtcConnectionServices() = default;
  // The slot of the connection holds a pending distributed decision: its other events wait
  // until event 11 or 12 arrives.
  virtual void mark_pending_decision(TxnConnection* c);
  // Posts the item (the engine's work queue). Default: thr_post_work.
  virtual void post(DtcWorkItem* item);
  // Delivers event 10, 11 or 12 to the connection's slot, which calls dtc_release_waiter
  // once it queued it and has the connection's task run dtc_handle_event. False when the
  // connection has no slot to take it.
  virtual bool deliver_event(TxnConnection* c, uint8_t event);
  // Sets the connection's isolation level (0 to 3) and answers the previous one.
  virtual int16_t set_isolation(TxnConnection* c, int16_t level);
  // The connection's transaction is prepared (its record durable): the prepare information,
  // kept by the connection so that it can ask for the outcome itself should it end before
  // the outcome arrives. Default: nothing kept.
  virtual void prepared(TxnConnection* c, const uint8_t* info, uint32_t size);
  // The connection's prepared transaction ended (event 11 or 12 handled, or settled): what
  // `prepared` kept goes. Default: nothing.
  virtual void outcome_reached(TxnConnection* c);
};
void dtc_set_connection_services(DtcConnectionServices* services);
DtcConnectionServices* dtc_connection_services();

// The engine's ITransactionResourceAsync for one imported transaction.
class DtcEnlistment final : public ITransactionResourceAsync {
 public:
  DtcEnlistment();
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;
  ComResult PrepareRequest(bool retaining, uint32_t flags, bool want_moniker, bool single_phase) override;
  ComResult CommitRequest(uint32_t flags, const XACTUOW* new_uow) override;
  ComResult AbortRequest(const void* reason, bool retaining, const XACTUOW* new_uow) override;
  ComResult TMDown() override;

  // The semaphore (initial count 0, maximum 1) the coordinator's threads wait on.
  void semaphore_release();
  void semaphore_wait();
  // Lets every thread waiting now go, however many there are (a release per waiter would
  // lose all but one of them to the maximum count of 1).
  void semaphore_release_all();

  TxnConnection* connection() const;
  void attach(TxnConnection* c);
  void detach();

  std::atomic<int32_t> waiting{0};       // coordinator threads waiting on the semaphore
  std::atomic<int32_t> references{1};
  int16_t saved_isolation = -1;          // -1: the connection's level was not changed
  XACTUOW uow{};
  ITransactionEnlistmentAsync* coordinator = nullptr;
  uint32_t prepare_info_size = 0;
  uint8_t* prepare_info = nullptr;       // filled at prepare
  // The prepare record is durable and the transaction has not ended yet (set and cleared
  // on the connection's task, read by a checkpoint holding the exclusive section).
  std::atomic<bool> prepared{false};
  // The outcome the engine settled itself after asking the coordinator (dtc_settle_prepared;
  // DTC_SETTLED_*): the coordinator's later commit or abort request on the detached
  // enlistment is answered with it.
  std::atomic<uint8_t> settled{0};

 private:
  ~DtcEnlistment();
  void wait_for_slot();
  mutable std::mutex lock_;             // guards connection_ and the semaphore count
  std::condition_variable signal_;
  uint32_t count_ = 0;                  // the semaphore's count (0 or 1)
  uint64_t release_all_ = 0;            // raised by semaphore_release_all
  TxnConnection* connection_ = nullptr;
};

// ---- the resource-manager state (one per process) ----

enum DtcRmState : int32_t { DTC_RM_NONE = 0, DTC_RM_SETTING_UP = 1, DTC_RM_SET_UP = 2 };

// 0 or a failure (DTC_E_FAIL for a missing library or getter).
ComResult dtc_init();
// The whereabouts bytes (owned by the resource-manager state).
ComResult dtc_get_whereabouts(const uint8_t** buffer, uint32_t* size);
ComResult dtc_import_transaction(uint32_t size, const uint8_t* cookie, DtcEnlistment** out, TxnConnection* c);
// Detaches, lets waiting coordinator threads go and releases: the saved isolation level
// in the low 16 bits.
uint32_t dtc_release_enlistment(DtcEnlistment* e);
// 1 when the coordinator answered (*not_committed set), else 0.
int dtc_query_outcome(const uint8_t* prepare_info, uint32_t size, bool* not_committed, uint32_t timeout_ms);
// The server's settings of the outcome question (start-up options): whether a question the
// coordinator cannot answer is tolerated (the transaction is then rolled back), and how
// long the coordinator is asked (milliseconds; a negative value keeps the default). Set
// before databases start; read without a lock.
inline constexpr uint32_t DTC_OUTCOME_DEFAULT_TIMEOUT_MS = 30000;
void dtc_set_outcome_settings(bool tolerate_failure, int32_t timeout_ms);
bool dtc_outcome_failure_tolerated();
uint32_t dtc_outcome_timeout_ms();
void dtc_unload();
TxnConnection* dtc_enlistment_connection(DtcEnlistment* e);
// The engine's answers. Prepare: the DTC_PREPARE record written and durable before the
// answer (E_FAIL when `failed`, or when the record could not be made durable). Commit and
// abort answer `outcome`, the real result of the local commit or rollback.
void dtc_prepare_done(DtcEnlistment* e, bool failed);
void dtc_commit_done(DtcEnlistment* e, ComResult outcome);
void dtc_abort_done(DtcEnlistment* e, ComResult outcome);
void dtc_release_waiter(DtcEnlistment* e);
// A checkpoint's step: the connection's prepare record written again and made durable when
// its transaction is prepared and not ended, so that a recovery replaying from the
// checkpoint finds it prepared.
void dtc_log_prepared_again(LogWriter* w, TxnConnection* c);
void dtc_wake_all_waiters(DtcEnlistment* e);
// State word, for tests and the whereabouts wait.
int32_t dtc_rm_state();
// Forgets the resource-manager state entirely (tests; the library stays as dtc_unload
// leaves it).
void test_dtc_reset();

// ---- the connection side (run on the connection's task) ----

// Events 10, 11 and 12 of the connection's slot.
void dtc_handle_event(TxnConnection* c, uint8_t event);
// Request 137: the whereabouts bytes, or ERR_DTC_SERVICES_FAILED (78).
ErrorRow dtc_request_whereabouts(const uint8_t** bytes, uint32_t* size);
// Request 138: `length` 0 ends the enlistment; else 80 (still enlisted, its transaction not
// ended since), 79 (uncommitted changes), 437 (the log refused: the database stopped) or
// 78 (the import failed); ERR_SUCCESS when enlisted. A prepared transaction that has not
// heard its outcome answers 80 either way.
ErrorRow dtc_request_enlist(TxnConnection* c, const uint8_t* cookie, uint16_t length);
// Ends the connection's enlistment (empty cookie, disconnect): the transaction rolled back,
// the isolation level restored. False, with nothing done, while the transaction is
// prepared and waits for the coordinator's outcome.
bool dtc_end_enlistment(TxnConnection* c);

// Whether the connection's transaction is prepared and waits for the coordinator's outcome.
bool dtc_connection_prepared(const TxnConnection* c);
// A connection that ends before the outcome of its prepared transaction arrived settles it
// as the coordinator answered when asked (`committed`): the whole transaction committed or
// rolled back, its end logged, the enlistment let go. The coordinator's phase-two request,
// should it come later, is answered with what was done. False (nothing done) when the
// transaction is not prepared; a commit that fails leaves the transaction open without its
// enlistment (its later commit request answers E_FAIL).
inline constexpr uint8_t DTC_SETTLED_NONE = 0;
inline constexpr uint8_t DTC_SETTLED_COMMITTED = 1;
inline constexpr uint8_t DTC_SETTLED_ROLLED_BACK = 2;
inline constexpr uint8_t DTC_SETTLED_FAILED = 3;
bool dtc_settle_prepared(TxnConnection* c, bool committed);

// Recovery of a connection that replay left with a prepared transaction. A question the
// coordinator cannot answer leaves it in doubt, unless the server tolerates that
// (dtc_outcome_failure_tolerated): message 8894 is printed and the transaction rolled back.
enum class DtcRecovery : uint8_t {
  NONE,        // no prepared transaction
  COMMITTED,   // the coordinator answered commit: committed
  ROLLED_BACK, // the coordinator answered abort (or could not answer, tolerated): rolled back
  IN_DOUBT,    // the coordinator could not answer: nothing done
};
DtcRecovery dtc_recover_connection(TxnConnection* c, uint32_t timeout_ms);

// Replay of the records 43, 44 and 46 on the replay connection.
bool dtc_replay_prepared(TxnConnection* c, uint16_t format, const uint8_t* info, uint32_t length);
void dtc_replay_forget(TxnConnection* c);
void dtc_replay_leave(TxnConnection* c);
// A connection's recovery fields freed (its end).
void dtc_free_recovery(TxnConnection* c);
