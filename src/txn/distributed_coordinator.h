// Rowan's own small distributed transaction coordinator: enough of a transaction manager
// to drive the engine's resource manager through the two phases and to answer the outcome
// of a prepared transaction after a failure. Applications (and tests) begin a transaction,
// export it as a cookie that a client hands to the server (request 138), and commit or
// abort it; resource managers enlist through the interfaces of distributed_interfaces.h.
//
// Durability: the coordinator's decisions go to its decision file, one 32-byte record per
// decision (commit, abort, or done once every enlistment acknowledged the outcome), each
// written and synced before anything relies on it: no CommitRequest is sent before the
// commit record is durable. A transaction the file names committed is committed; one it
// names aborted, or that it does not name at all once the coordinator restarted, is
// aborted (presumed abort). While the coordinator that began a transaction is still
// deciding it, Reenlist waits up to its time-out and then answers XACT_E_REENLISTTIMEOUT:
// the transaction stays in doubt.
//
// The proxy library: dtc_coordinator_proxy() answers the DtcProxyLibrary
// (distributed_transactions.h) through which the engine finds this coordinator's
// transaction-manager getter by the library name; the server installs it when it is
// configured to use this coordinator.
//
// Thread-safety: every operation may be called from any thread; the coordinator's lock
// guards its transactions, enlistments and the decision file. Callbacks into resource
// managers run on threads of the coordinator, outside the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "txn/distributed_interfaces.h"

class DtcProxyLibrary;

// Decision-file record kinds.
inline constexpr uint8_t DTC_DECISION_COMMIT = 1;
inline constexpr uint8_t DTC_DECISION_ABORT = 2;
inline constexpr uint8_t DTC_DECISION_DONE = 3;
inline constexpr uint32_t DTC_DECISION_RECORD_BYTES = 32;

// A transaction's state at the coordinator.
enum class DtcTxnState : uint8_t {
  ACTIVE,       // open for enlistment and work
  PREPARING,    // phase one running
  COMMITTING,   // commit decided (durable); phase two running or not yet acknowledged by all
  ABORTING,     // abort decided; phase two running or not yet acknowledged by all
  COMMITTED,    // every enlistment acknowledged the commit
  ABORTED,      // every enlistment acknowledged the abort
};

class DtcCoordinator {
 public:
  DtcCoordinator();
  ~DtcCoordinator();
  DtcCoordinator(const DtcCoordinator&) = delete;
  DtcCoordinator& operator=(const DtcCoordinator&) = delete;

  // Opens the decision file (created when missing) and reads the outcomes it records; a
  // record cut or damaged at the end is ignored (it was never acknowledged). 0 or errno.
  int32_t open(const char* path);
  // Closes the file (the coordinator keeps no other state on disk).
  void close();

  // ---- applications ----
  // A new transaction (its unit of work random); its number, 0 when the coordinator is down.
  uint32_t begin();
  // The cookie that exports transaction `txn` to a resource manager's importer.
  std::vector<uint8_t> export_cookie(uint32_t txn);
  // Phase one then phase two. DTC_S_OK: committed and acknowledged by every enlistment;
  // XACT_E_ABORTED: a vote was no (or missing within the vote time-out) and the
  // transaction was aborted; any other failure: committed, but an enlistment has not
  // acknowledged it (it learns the outcome by Reenlist).
  ComResult commit(uint32_t txn);
  // Phase one and the durable decision only, without telling the enlistments: answers
  // DTC_S_OK for a commit decision or XACT_E_ABORTED.
  ComResult decide(uint32_t txn);
  // Phase two of a decided transaction: the outcome sent to every enlistment that has not
  // acknowledged it. DTC_S_OK when all acknowledged, else the first failure.
  ComResult deliver(uint32_t txn);
  // Decides abort (durably) and tells the enlistments.
  ComResult abort(uint32_t txn);
  // Abort decided durably, without telling anyone (a transaction whose application went
  // away after the enlistments prepared).
  ComResult decide_abort(uint32_t txn);
  DtcTxnState state(uint32_t txn);
  // The coordinator goes down: every resource manager's sink and every enlistment's
  // resource is told (TMDown); later calls of its objects answer XACT_E_CONNECTION_DOWN.
  void go_down();

  // Time-outs (milliseconds): waiting for the votes of phase one, and for the
  // acknowledgements of phase two.
  uint32_t vote_timeout_ms = 30000;
  uint32_t ack_timeout_ms = 30000;

  // Figures for tests: decision records written and synced.
  uint32_t decisions_written() const;

  // The transaction manager as the proxy library's getter answers it (one reference).
  ComResult get_transaction_manager(const InterfaceId& id, void** out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The proxy library over `coordinator` (kept alive by the caller while installed): its name
// is DTC_PROXY_LIBRARY_NAME, its one entry DtcGetTransactionManager.
DtcProxyLibrary* dtc_coordinator_proxy(DtcCoordinator* coordinator);
