// The interfaces between a resource manager and a distributed transaction coordinator, in
// the component style of runtime/component_host.h (interface query, add reference,
// release): the coordinator's transaction manager, resource-manager factory, resource
// manager, importer, whereabouts, transactions and enlistments, and the two objects the
// resource manager gives it (its sink and, per transaction, its ITransactionResourceAsync).
// The coordinator behind them is ours (distributed_coordinator.h); the engine's resource
// manager (distributed_transactions.h) reaches it only through these interfaces and the
// transaction-manager getter it finds by name in the coordinator's proxy library.
//
// Thread-safety: the coordinator's objects may be called from any thread; the engine's
// callbacks run on the coordinator's threads, never on engine tasks.
#pragma once

#include <cstdint>

#include "runtime/component_host.h"

// ---- results and values ------------------------------------------------------------------

inline constexpr ComResult DTC_S_OK = 0;
// E_FAIL and E_UNEXPECTED as the coordinator's interfaces answer them (E_NOINTERFACE is
// COM_E_NOINTERFACE of the component host).
inline constexpr ComResult DTC_E_FAIL = COM_E_FAIL;  // 0x80004005
inline constexpr ComResult DTC_E_UNEXPECTED = int32_t(0x8000FFFFu);
// The coordinator's refusals.
inline constexpr ComResult XACT_E_NOTRANSACTION = int32_t(0x8004D00Au);  // unknown cookie or transaction
inline constexpr ComResult XACT_E_NOENLIST = int32_t(0x8004D00Du);       // no longer open for enlistment
inline constexpr ComResult XACT_E_REENLISTTIMEOUT = int32_t(0x8004D01Eu); // no outcome within the time-out
inline constexpr ComResult XACT_E_ABORTED = int32_t(0x8004D019u);        // the outcome is abort
inline constexpr ComResult XACT_E_CONNECTION_DOWN = int32_t(0x8004D01Cu); // the coordinator went down

// Outcome of a transaction as Reenlist answers it.
inline constexpr int32_t XACTSTAT_ABORTED = 0x200;
inline constexpr int32_t XACTSTAT_COMMITTED = 0x400;

// Isolation levels of an enlistment.
inline constexpr int32_t ISOLATIONLEVEL_UNSPECIFIED = -1;
inline constexpr int32_t ISOLATIONLEVEL_CHAOS = 0x10;
inline constexpr int32_t ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
inline constexpr int32_t ISOLATIONLEVEL_READCOMMITTED = 0x1000;
inline constexpr int32_t ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
inline constexpr int32_t ISOLATIONLEVEL_SERIALIZABLE = 0x100000;

// A GUID (a resource manager's) and a transaction's unit of work: 16 bytes each.
struct DtcUuid {
  uint8_t bytes[16];
};
struct XACTUOW {
  uint8_t bytes[16];
};
inline bool uow_equal(const XACTUOW& a, const XACTUOW& b) {
  for (int i = 0; i < 16; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}

// ---- interface ids (first word "RDTC", second the interface) -------------------------------

inline constexpr InterfaceId IID_IUnknown = IID_COMPONENT_BASE;
inline constexpr InterfaceId IID_IResourceManagerFactory = {{0x52445443u, 0x01u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_IResourceManager = {{0x52445443u, 0x02u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_IResourceManagerSink = {{0x52445443u, 0x03u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_ITransactionImportWhereabouts = {{0x52445443u, 0x04u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_ITransactionImporter = {{0x52445443u, 0x05u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_ITransaction = {{0x52445443u, 0x06u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_ITransactionResourceAsync = {{0x52445443u, 0x07u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_ITransactionEnlistmentAsync = {{0x52445443u, 0x08u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_IPrepareInfo = {{0x52445443u, 0x09u, 0x2600u, 0x1u, 0x0u}};

// ---- interfaces ------------------------------------------------------------------------------

// The coordinator's transaction: only identified and held by the resource manager.
class ITransaction : public ComObject {
 protected:
  ~ITransaction() = default;
};

// The engine's object for one enlisted transaction; the coordinator calls it to drive the
// two phases and answers through the enlistment's ITransactionEnlistmentAsync.
class ITransactionResourceAsync : public ComObject {
 public:
  virtual ComResult PrepareRequest(bool retaining, uint32_t flags, bool want_moniker, bool single_phase) = 0;
  virtual ComResult CommitRequest(uint32_t flags, const XACTUOW* new_uow) = 0;
  virtual ComResult AbortRequest(const void* reason, bool retaining, const XACTUOW* new_uow) = 0;
  virtual ComResult TMDown() = 0;

 protected:
  ~ITransactionResourceAsync() = default;
};

// The coordinator's side of one enlistment: the resource manager's answers.
class ITransactionEnlistmentAsync : public ComObject {
 public:
  virtual ComResult PrepareRequestDone(ComResult result, void* moniker, const void* reason) = 0;
  virtual ComResult CommitRequestDone(ComResult result) = 0;
  virtual ComResult AbortRequestDone(ComResult result) = 0;

 protected:
  ~ITransactionEnlistmentAsync() = default;
};

// What the resource manager keeps of a prepared enlistment to ask for its outcome later.
class IPrepareInfo : public ComObject {
 public:
  virtual ComResult GetPrepareInfoSize(uint32_t* size) = 0;
  virtual ComResult GetPrepareInfo(uint8_t* buffer) = 0;

 protected:
  ~IPrepareInfo() = default;
};

// Told when the coordinator goes down.
class IResourceManagerSink : public ComObject {
 public:
  virtual ComResult TMDown() = 0;

 protected:
  ~IResourceManagerSink() = default;
};

class IResourceManager : public ComObject {
 public:
  // Enlists `resource` in `transaction`: its unit of work, the isolation level the
  // transaction asks for and the coordinator's enlistment (one reference for the caller).
  virtual ComResult Enlist(ITransaction* transaction, ITransactionResourceAsync* resource, XACTUOW* uow,
                           int32_t* isolation, ITransactionEnlistmentAsync** enlistment) = 0;
  // The outcome of a prepared transaction after a failure (`status`: XACTSTAT_*);
  // XACT_E_REENLISTTIMEOUT when the coordinator has not decided within `timeout_ms`.
  virtual ComResult Reenlist(const uint8_t* prepare_info, uint32_t size, uint32_t timeout_ms, int32_t* status) = 0;

 protected:
  ~IResourceManager() = default;
};

class IResourceManagerFactory : public ComObject {
 public:
  virtual ComResult Create(const DtcUuid* guid, const char* name, IResourceManagerSink* sink,
                           IResourceManager** out) = 0;

 protected:
  ~IResourceManagerFactory() = default;
};

class ITransactionImportWhereabouts : public ComObject {
 public:
  virtual ComResult GetWhereaboutsSize(uint32_t* size) = 0;
  virtual ComResult GetWhereabouts(uint32_t size, uint8_t* buffer, uint32_t* used) = 0;

 protected:
  ~ITransactionImportWhereabouts() = default;
};

class ITransactionImporter : public ComObject {
 public:
  virtual ComResult Import(uint32_t size, const uint8_t* cookie, const InterfaceId& id, void** out) = 0;

 protected:
  ~ITransactionImporter() = default;
};

// The proxy library's entry: the transaction manager as `id` (host and manager name null:
// the local coordinator).
using DtcGetTransactionManagerFn = ComResult (*)(const char* host, const char* manager_name, const InterfaceId& id,
                                                 uint32_t options, uint32_t config_size, void* reserved, void** out);
