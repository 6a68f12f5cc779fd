// Rowan's small distributed transaction coordinator (distributed_coordinator.h).
//
// Its objects (transaction manager, factory, resource managers, transactions, enlistments)
// belong to the coordinator and live as long as it does: their reference counts are kept,
// but the coordinator frees them. Objects of resource managers (sinks, resources) are held
// by reference and released when the coordinator is done with them.
#include "txn/distributed_coordinator.h"

#include <fcntl.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "cache/page_header.h"
#include "platform/file_io.h"
#include "txn/distributed_transactions.h"

namespace {

// Runs two-phase commit for transactions that resource managers join through COM-style interfaces.
// The importer turns a cookie back into a transaction object, Enlist() attaches a resource to it,
// decide() collects votes and records the outcome in the decision file, and deliver() tells the
// resources. One mutex in Impl guards the shared state. Prepare and outcome requests run on their
// own threads without it, and the answers return through the enlistment's methods, which signal
// one condition variable. open() must succeed before begin() hands out transactions; after a
// restart Reenlist() answers from the recorded decisions.
constexpr uint8_t kCookieMagic[4] = {'R', 'D', 'T', 'X'};
constexpr uint8_t kPrepareMagic[4] = {'R', 'D', 'T', 'P'};
constexpr uint8_t kDecisionMagic[4] = {'R', 'D', 'C', 'D'};
// Magic plus the 16-byte unit of work, 20 bytes in all. Import() refuses a cookie of another
// length.
constexpr uint32_t kCookieBytes = 4 + 16;
// 36 bytes: the magic at 0, the unit of work at 4 and the resource manager's GUID at 20.
// GetPrepareInfo() writes this layout and Reenlist() reads it back, so both must change together.
constexpr uint32_t kPrepareInfoBytes = 4 + 16 + 16;
constexpr char kWhereabouts[] = "rowan-dtc:local";

// 32-bit FNV-1a over the first `n` bytes. It detects a torn or damaged record; it is not a
// cryptographic check. Changing it makes open() stop at the first record of existing decision
// files.
uint32_t record_check(const uint8_t* bytes, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

// getrandom() may deliver fewer bytes than asked or be interrupted, so the loop continues from
// what it already has until the buffer is full.
void random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
}

}  // namespace

// PENDING means no answer yet. When the vote is counted, PENDING weighs the same as NO.
enum class CoordVote : uint8_t { PENDING, YES, NO };
// Only OK is final: phase two sets FAILED back to PENDING and asks that resource again on the next
// delivery.
enum class CoordAck : uint8_t { PENDING, OK, FAILED };

struct CoordEnlistment;
struct CoordTxn;

// The coordinator's object for one transaction as an ITransaction.
struct CoordTransactionObject final : ITransaction {
  DtcCoordinator::Impl* impl = nullptr;
  uint32_t number = 0;
  std::atomic<uint32_t> refs{0};
  ComResult query_interface(const InterfaceId& id, void** out) override {
    if (iid_equal(id, IID_IUnknown) || iid_equal(id, IID_ITransaction)) {
      add_ref();
      *out = static_cast<ITransaction*>(this);
      return DTC_S_OK;
    }
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return ++refs; }
  // Stops at 0 instead of wrapping, and reaching 0 destroys nothing, because the object is a
  // member of its CoordTxn.
  uint32_t release() override { return refs > 0 ? --refs : 0; }
};

// A second interface of an enlistment, embedded in it. It has no count of its own: identity and
// references go to `owner`, which Enlist() sets before the enlistment is handed out.
struct CoordPrepareInfo final : IPrepareInfo {
  CoordEnlistment* owner = nullptr;
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;
  ComResult GetPrepareInfoSize(uint32_t* size) override {
    *size = kPrepareInfoBytes;
    return DTC_S_OK;
  }
  ComResult GetPrepareInfo(uint8_t* buffer) override;
};

// One resource's part in one transaction. Impl::enlistments owns it, while CoordTxn and the caller
// threads hold plain pointers. `vote` and `ack` are written by the resource manager's answers
// under the coordinator's lock.
struct CoordEnlistment final : ITransactionEnlistmentAsync {
  DtcCoordinator::Impl* impl = nullptr;
  // The transaction's number, not a pointer; GetPrepareInfo() looks it up under the lock.
  uint32_t txn = 0;
  DtcUuid rm{};
  // Becomes nullptr once phase two has finished or the coordinator has gone down, so code that
  // walks the enlistments in phase two has to test it.
  ITransactionResourceAsync* resource = nullptr;  // one reference held
  CoordVote vote = CoordVote::PENDING;
  CoordAck ack = CoordAck::PENDING;
  bool told_down = false;
  std::atomic<uint32_t> refs{0};
  CoordPrepareInfo info;
  ComResult query_interface(const InterfaceId& id, void** out) override {
    if (iid_equal(id, IID_IUnknown) || iid_equal(id, IID_ITransactionEnlistmentAsync)) {
      add_ref();
      *out = static_cast<ITransactionEnlistmentAsync*>(this);
      return DTC_S_OK;
    }
    // IPrepareInfo is answered by the embedded member, but the reference is counted on the
    // enlistment, where the member's release() also goes.
    if (iid_equal(id, IID_IPrepareInfo)) {
      add_ref();
      *out = static_cast<IPrepareInfo*>(&info);
      return DTC_S_OK;
    }
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return ++refs; }
  uint32_t release() override { return refs > 0 ? --refs : 0; }
  ComResult PrepareRequestDone(ComResult result, void* moniker, const void* reason) override;
  ComResult CommitRequestDone(ComResult result) override;
  ComResult AbortRequestDone(ComResult result) override;
};

ComResult CoordPrepareInfo::query_interface(const InterfaceId& id, void** out) {
  return owner->query_interface(id, out);
}
uint32_t CoordPrepareInfo::add_ref() { return owner->add_ref(); }
uint32_t CoordPrepareInfo::release() { return owner->release(); }

// `state` goes from ACTIVE through PREPARING to COMMITTING or ABORTING, and from there to
// COMMITTED or ABORTED once all outstanding resources have acknowledged. An explicit abort skips
// PREPARING.
struct CoordTxn {
  uint32_t number = 0;
  XACTUOW uow{};
  DtcTxnState state = DtcTxnState::ACTIVE;
  CoordTransactionObject object;
  std::vector<CoordEnlistment*> enlistments;
};

struct CoordResourceManager final : IResourceManager {
  DtcCoordinator::Impl* impl = nullptr;
  DtcUuid guid{};
  IResourceManagerSink* sink = nullptr;  // one reference held
  std::atomic<uint32_t> refs{0};
  ComResult query_interface(const InterfaceId& id, void** out) override {
    if (iid_equal(id, IID_IUnknown) || iid_equal(id, IID_IResourceManager)) {
      add_ref();
      *out = static_cast<IResourceManager*>(this);
      return DTC_S_OK;
    }
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return ++refs; }
  uint32_t release() override { return refs > 0 ? --refs : 0; }
  ComResult Enlist(ITransaction* transaction, ITransactionResourceAsync* resource, XACTUOW* uow, int32_t* isolation,
                   ITransactionEnlistmentAsync** enlistment) override;
  ComResult Reenlist(const uint8_t* prepare_info, uint32_t size, uint32_t timeout_ms, int32_t* status) override;
};

// The transaction manager and its three other faces.
struct CoordManager;
// This and the next two structs are members of CoordManager. They share its reference count, and
// asking one of them for an interface gives the same answer as asking the manager.
struct CoordFactory final : IResourceManagerFactory {
  CoordManager* tm = nullptr;
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;
  ComResult Create(const DtcUuid* guid, const char* name, IResourceManagerSink* sink, IResourceManager** out) override;
};
struct CoordWhereabouts final : ITransactionImportWhereabouts {
  CoordManager* tm = nullptr;
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;
  ComResult GetWhereaboutsSize(uint32_t* size) override {
    *size = sizeof kWhereabouts - 1;
    return DTC_S_OK;
  }
  // A buffer shorter than the 15 characters of the text is refused before anything is written. The
  // terminating zero is not part of the whereabouts.
  ComResult GetWhereabouts(uint32_t size, uint8_t* buffer, uint32_t* used) override {
    if (size < sizeof kWhereabouts - 1) return DTC_E_FAIL;
    std::memcpy(buffer, kWhereabouts, sizeof kWhereabouts - 1);
    *used = sizeof kWhereabouts - 1;
    return DTC_S_OK;
  }
};
struct CoordImporter final : ITransactionImporter {
  CoordManager* tm = nullptr;
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;
  ComResult Import(uint32_t size, const uint8_t* cookie, const InterfaceId& id, void** out) override;
};
// Its own base is the plain ComObject, which is what IID_IUnknown yields from any of the faces, so
// a client can compare identities. The faces' `tm` pointers are set in Impl's constructor.
struct CoordManager final : ComObject {
  DtcCoordinator::Impl* impl = nullptr;
  std::atomic<uint32_t> refs{0};
  CoordFactory factory;
  CoordWhereabouts whereabouts;
  CoordImporter importer;
  ComResult query_interface(const InterfaceId& id, void** out) override {
    void* face = nullptr;
    if (iid_equal(id, IID_IUnknown)) face = static_cast<ComObject*>(this);
    else if (iid_equal(id, IID_IResourceManagerFactory)) face = static_cast<IResourceManagerFactory*>(&factory);
    else if (iid_equal(id, IID_ITransactionImportWhereabouts))
      face = static_cast<ITransactionImportWhereabouts*>(&whereabouts);
    else if (iid_equal(id, IID_ITransactionImporter)) face = static_cast<ITransactionImporter*>(&importer);
    *out = face;
    if (face == nullptr) return COM_E_NOINTERFACE;
    add_ref();
    return DTC_S_OK;
  }
  uint32_t add_ref() override { return ++refs; }
  uint32_t release() override { return refs > 0 ? --refs : 0; }
};

// These bodies need the complete CoordManager, so they can only be defined after it.
#define COORD_FORWARD(Type)                                                                              \
  ComResult Type::query_interface(const InterfaceId& id, void** out) { return tm->query_interface(id, out); } \
  uint32_t Type::add_ref() { return tm->add_ref(); }                                                     \
  uint32_t Type::release() { return tm->release(); }
COORD_FORWARD(CoordFactory)
COORD_FORWARD(CoordWhereabouts)
COORD_FORWARD(CoordImporter)
#undef COORD_FORWARD

struct DtcCoordinator::Impl {
  std::mutex lock;                 // guards everything below
  std::condition_variable changed; // a vote, an acknowledgement or a decision arrived
  int fd = -1;
  // Also gives the place of the next append: with 2 records in the file the next one is written at
  // twice the record size.
  uint32_t records = 0;            // records in the decision file
  uint32_t written = 0;            // decision records written and synced by this coordinator
  // Set when a decision could not be written or go_down() ran; a successful open() clears it.
  // While it is set, new work is answered with XACT_E_CONNECTION_DOWN.
  bool down = false;
  // Starts at 1 because begin() uses 0 to say that no transaction was made.
  uint32_t next_number = 1;
  // Finished transactions stay in the map, so state() and deliver() can still answer for them.
  std::map<uint32_t, std::unique_ptr<CoordTxn>> txns;
  std::vector<std::pair<XACTUOW, uint8_t>> decided;  // from the file and written since
  std::vector<std::unique_ptr<CoordResourceManager>> rms;
  // Owned through unique_ptr so that the addresses held by transactions, threads and clients stay
  // valid when the vector grows.
  std::vector<std::unique_ptr<CoordEnlistment>> enlistments;
  std::vector<std::thread> callers; // threads calling into resource managers
  CoordManager manager;
  uint32_t ack_timeout_ms = 0;     // of the phase two running

  Impl() {
    manager.impl = this;
    manager.factory.tm = &manager;
    manager.whereabouts.tm = &manager;
    manager.importer.tm = &manager;
  }

  CoordTxn* find(uint32_t number) {
    auto it = txns.find(number);
    return it == txns.end() ? nullptr : it->second.get();
  }
  CoordTxn* find(const XACTUOW& uow) {
    for (auto& [n, t] : txns)
      if (uow_equal(t->uow, uow)) return t.get();
    return nullptr;
  }
  // The outcome the decision file (or this run) recorded: 0 none.
  uint8_t recorded(const XACTUOW& uow) const {
    // The last commit or abort entry wins, and DONE is passed over because it says only that
    // delivery finished. For the entries COMMIT, DONE of one unit of work the answer is COMMIT.
    uint8_t kind = 0;
    for (const auto& [u, k] : decided)
      if (uow_equal(u, uow)) kind = k == DTC_DECISION_DONE ? kind : k;
    return kind;
  }
  // Appends a decision record and syncs it (under the lock). False: the coordinator stops.
  bool write_decision(const CoordTxn* t, uint8_t kind) {
    // Layout: magic at 0, kind at 4, unit of work at 8, number at 24, check at 28. The check
    // covers the 28 bytes before it, and unused bytes are zero. open() reads the same offsets.
    uint8_t r[DTC_DECISION_RECORD_BYTES] = {};
    std::memcpy(r, kDecisionMagic, 4);
    r[4] = kind;
    std::memcpy(r + 8, t->uow.bytes, 16);
    le32_put(r + 24, t->number);
    le32_put(r + 28, record_check(r, 28));
    if (fd < 0 || plat_file_write_at(fd, r, sizeof r, uint64_t(records) * sizeof r) != int64_t(sizeof r) ||
        plat_file_sync_data(fd) != 0) {
      // A decision that may not be durable is not one: the coordinator stops rather than
      // tell anyone an outcome a restart could contradict.
      down = true;
      return false;
    }
    // Counted only after the sync succeeded. A failed write leaves `records` unchanged and is not
    // added to `decided`.
    ++records;
    ++written;
    decided.emplace_back(t->uow, kind);
    return true;
  }
  // The lock must be released while joining: the threads call into resource managers, whose
  // answers take this same lock, so joining with it held could deadlock. The list is swapped out
  // first, so threads added meanwhile are left for a later call. Callers must expect shared state
  // to have changed on return.
  void join_callers(std::unique_lock<std::mutex>& held) {
    std::vector<std::thread> threads;
    threads.swap(callers);
    held.unlock();
    for (auto& t : threads) t.join();
    held.lock();
  }
  // Runs `call` for each enlistment of `t` on a thread of its own; the lock is held.
  template <class Call>
  void call_each(CoordTxn* t, Call call) {
    for (CoordEnlistment* e : t->enlistments) {
      // Holds a count for the time of the call; the thread gives it back after the resource
      // manager returns.
      e->add_ref();
      callers.emplace_back([e, call] {
        call(e);
        e->release();
      });
    }
  }
  // Phase two: the decided outcome to every enlistment not yet acknowledged; the lock held.
  ComResult phase_two(std::unique_lock<std::mutex>& held, CoordTxn* t) {
    // Any state other than COMMITTING is treated as an abort here, so deliver() lets only
    // COMMITTING and ABORTING through.
    const bool commit = t->state == DtcTxnState::COMMITTING;
    for (CoordEnlistment* e : t->enlistments) {
      // Makes a repeated delivery cheap: if one of two resources acknowledged and the other
      // failed, the next call asks only the second.
      if (e->ack == CoordAck::OK || e->resource == nullptr) continue;
      // Clears an earlier FAILED, otherwise the wait below would take the old answer for the new
      // one.
      e->ack = CoordAck::PENDING;
      e->add_ref();
      callers.emplace_back([e, commit] {
        if (commit) e->resource->CommitRequest(0, nullptr);
        else e->resource->AbortRequest(nullptr, false, nullptr);
        e->release();
      });
    }
    // One deadline for all resources together, not one for each.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ack_timeout_ms);
    auto all_answered = [&] {
      for (CoordEnlistment* e : t->enlistments)
        if (e->resource != nullptr && e->ack == CoordAck::PENDING) return false;
      return true;
    };
    while (!all_answered() && !down) {
      if (changed.wait_until(held, until) == std::cv_status::timeout) break;
    }
    ComResult result = DTC_S_OK;
    for (CoordEnlistment* e : t->enlistments) {
      if (e->resource == nullptr || e->ack == CoordAck::OK) continue;
      // The first missing acknowledgement in enlistment order decides the error: FAILED gives
      // DTC_E_FAIL, no answer in time gives XACT_E_REENLISTTIMEOUT. Either way the state stays
      // COMMITTING or ABORTING, so deliver() can be called again.
      if (result == DTC_S_OK) result = e->ack == CoordAck::FAILED ? DTC_E_FAIL : XACT_E_REENLISTTIMEOUT;
    }
    // `result` is fixed before the lock is given up here. An acknowledgement arriving during the
    // join does not change this answer, but the next delivery finds it.
    join_callers(held);
    if (result == DTC_S_OK && !down) {
      // DONE is written only after every resource still held has acknowledged, and before the
      // references to them are dropped.
      if (!write_decision(t, DTC_DECISION_DONE)) return DTC_E_FAIL;
      t->state = commit ? DtcTxnState::COMMITTED : DtcTxnState::ABORTED;
      for (CoordEnlistment* e : t->enlistments) {
        if (e->resource != nullptr) e->resource->release();
        e->resource = nullptr;
      }
    }
    return result;
  }
};

ComResult CoordPrepareInfo::GetPrepareInfo(uint8_t* buffer) {
  std::lock_guard<std::mutex> g(owner->impl->lock);
  CoordTxn* t = owner->impl->find(owner->txn);
  if (t == nullptr) return DTC_E_UNEXPECTED;
  std::memcpy(buffer, kPrepareMagic, 4);
  std::memcpy(buffer + 4, t->uow.bytes, 16);
  std::memcpy(buffer + 20, owner->rm.bytes, 16);
  return DTC_S_OK;
}

ComResult CoordEnlistment::PrepareRequestDone(ComResult result, void*, const void*) {
  std::lock_guard<std::mutex> g(impl->lock);
  // The first vote stands; later calls do not change it. Any result other than DTC_S_OK, even
  // another success code, counts as NO.
  if (vote == CoordVote::PENDING) vote = result == DTC_S_OK ? CoordVote::YES : CoordVote::NO;
  impl->changed.notify_all();
  return DTC_S_OK;
}
ComResult CoordEnlistment::CommitRequestDone(ComResult result) {
  std::lock_guard<std::mutex> g(impl->lock);
  // Unlike a vote, an acknowledgement overwrites the earlier one, so a resource that first failed
  // can still report success.
  ack = result == DTC_S_OK ? CoordAck::OK : CoordAck::FAILED;
  impl->changed.notify_all();
  return DTC_S_OK;
}
// Commit and abort acknowledgements share one field, as a transaction has only one outcome to
// deliver.
ComResult CoordEnlistment::AbortRequestDone(ComResult result) { return CommitRequestDone(result); }

// `guid` must not be null, while `sink` may be. The caller receives one counted reference, but the
// object itself stays owned by Impl::rms.
ComResult CoordFactory::Create(const DtcUuid* guid, const char*, IResourceManagerSink* sink, IResourceManager** out) {
  DtcCoordinator::Impl* impl = tm->impl;
  std::lock_guard<std::mutex> g(impl->lock);
  *out = nullptr;
  if (impl->down) return XACT_E_CONNECTION_DOWN;
  auto rm = std::make_unique<CoordResourceManager>();
  rm->impl = impl;
  rm->guid = *guid;
  rm->sink = sink;
  if (sink != nullptr) sink->add_ref();
  rm->add_ref();
  *out = rm.get();
  impl->rms.push_back(std::move(rm));
  return DTC_S_OK;
}

ComResult CoordImporter::Import(uint32_t size, const uint8_t* cookie, const InterfaceId& id, void** out) {
  DtcCoordinator::Impl* impl = tm->impl;
  std::lock_guard<std::mutex> g(impl->lock);
  *out = nullptr;
  if (impl->down) return XACT_E_CONNECTION_DOWN;
  // The length is tested before the magic is compared, so a short cookie is not read past its end.
  if (size != kCookieBytes || cookie == nullptr || std::memcmp(cookie, kCookieMagic, 4) != 0)
    return XACT_E_NOTRANSACTION;
  XACTUOW uow;
  std::memcpy(uow.bytes, cookie + 4, 16);
  CoordTxn* t = impl->find(uow);
  if (t == nullptr) return XACT_E_NOTRANSACTION;
  // Once voting has begun, the transaction can no longer be joined.
  if (t->state != DtcTxnState::ACTIVE) return XACT_E_NOENLIST;
  // Called with the lock held, which works because the transaction object's query_interface() only
  // touches its own count.
  return t->object.query_interface(id, out);
}

ComResult CoordResourceManager::Enlist(ITransaction* transaction, ITransactionResourceAsync* resource, XACTUOW* uow,
                                       int32_t* isolation, ITransactionEnlistmentAsync** enlistment) {
  std::lock_guard<std::mutex> g(impl->lock);
  *enlistment = nullptr;
  if (impl->down) return XACT_E_CONNECTION_DOWN;
  // Only a transaction of this coordinator (its own ITransaction object) can be enlisted in.
  CoordTxn* t = nullptr;
  for (auto& [n, candidate] : impl->txns)
    if (static_cast<ITransaction*>(&candidate->object) == transaction) t = candidate.get();
  if (t == nullptr || resource == nullptr) return XACT_E_NOTRANSACTION;
  // Keeps the list of enlistments fixed from PREPARING on. decide() and phase two walk that list
  // and give up the lock in between, so a late entry could miss its prepare request.
  if (t->state != DtcTxnState::ACTIVE) return XACT_E_NOENLIST;
  auto e = std::make_unique<CoordEnlistment>();
  e->impl = impl;
  e->txn = t->number;
  e->rm = guid;
  e->info.owner = e.get();
  e->resource = resource;
  resource->add_ref();
  e->add_ref();
  *uow = t->uow;
  *isolation = ISOLATIONLEVEL_SERIALIZABLE;
  *enlistment = e.get();
  t->enlistments.push_back(e.get());
  impl->enlistments.push_back(std::move(e));
  return DTC_S_OK;
}

// Called by a resource manager that holds prepare information and needs the outcome. It waits up
// to `timeout_ms` for a decision; with 0 it looks once and then times out if the transaction is
// still running undecided.
ComResult CoordResourceManager::Reenlist(const uint8_t* info, uint32_t size, uint32_t timeout_ms, int32_t* status) {
  std::unique_lock<std::mutex> held(impl->lock);
  if (impl->down) return XACT_E_CONNECTION_DOWN;
  if (info == nullptr || size != kPrepareInfoBytes || std::memcmp(info, kPrepareMagic, 4) != 0) return DTC_E_FAIL;
  XACTUOW uow;
  std::memcpy(uow.bytes, info + 4, 16);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (impl->down) return XACT_E_CONNECTION_DOWN;
    // Checked again after each wake-up, since `changed` is also signalled for votes and
    // acknowledgements of other transactions.
    const uint8_t kind = impl->recorded(uow);
    if (kind != 0) {
      *status = kind == DTC_DECISION_COMMIT ? XACTSTAT_COMMITTED : XACTSTAT_ABORTED;
      return DTC_S_OK;
    }
    // Not decided: a transaction this coordinator is still running stays in doubt until
    // it decides; one it does not know was never decided commit (presumed abort).
    if (impl->find(uow) == nullptr) {
      *status = XACTSTAT_ABORTED;
      return DTC_S_OK;
    }
    // A decision recorded just as the deadline passes is still reported: the second test fails and
    // the loop reads it.
    if (impl->changed.wait_until(held, until) == std::cv_status::timeout && impl->recorded(uow) == 0)
      return XACT_E_REENLISTTIMEOUT;
  }
}

// ---- DtcCoordinator --------------------------------------------------------------------------

DtcCoordinator::DtcCoordinator() : impl_(std::make_unique<Impl>()) {}

// The caller threads are joined first because they use enlistments that Impl owns. The file is
// closed last.
DtcCoordinator::~DtcCoordinator() {
  {
    std::unique_lock<std::mutex> held(impl_->lock);
    impl_->join_callers(held);
  }
  // A coordinator that ends goes down for its resource managers (their references to its
  // objects go with that).
  go_down();
  close();
}

// Returns 0 or a positive errno value; the platform calls report errors as negative ones, hence
// the sign changes. Opening twice without close() answers EBUSY.
int32_t DtcCoordinator::open(const char* path) {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->fd >= 0) return EBUSY;
  int fd = plat_file_open(path, O_RDWR | O_NOFOLLOW, 0);
  // A new file is made with its directory synced, so that its name survives a crash.
  if (fd == -ENOENT) fd = plat_file_create_new(path, 0600);
  if (fd < 0) return -fd;
  uint64_t size = 0;
  if (const int r = plat_file_size(fd, &size); r != 0) {
    plat_file_close(fd);
    return r < 0 ? -r : r;
  }
  impl_->decided.clear();
  uint32_t n = 0;
  // Only whole records are read. With two good records followed by a cut one, `n` ends at 2 and
  // the next append overwrites the cut bytes.
  for (uint64_t at = 0; at + DTC_DECISION_RECORD_BYTES <= size; at += DTC_DECISION_RECORD_BYTES) {
    uint8_t r[DTC_DECISION_RECORD_BYTES];
    if (plat_file_read_at(fd, r, sizeof r, at) != int64_t(sizeof r)) break;
    if (std::memcmp(r, kDecisionMagic, 4) != 0 || le32_get(r + 28) != record_check(r, 28) || r[4] < DTC_DECISION_COMMIT ||
        r[4] > DTC_DECISION_DONE)
      break;  // a record a crash cut: never acknowledged, and everything after it is newer
    XACTUOW uow;
    std::memcpy(uow.bytes, r + 8, 16);
    impl_->decided.emplace_back(uow, r[4]);
    // Keeps numbers from being reused across restarts: if the highest recorded number is 7, the
    // next transaction gets at least 8.
    impl_->next_number = std::max(impl_->next_number, le32_get(r + 24) + 1);
    ++n;
  }
  impl_->fd = fd;
  impl_->records = n;
  impl_->down = false;
  return 0;
}

// May be called repeatedly. Without a file begin() answers 0, and an attempt to write a decision
// takes the coordinator down.
void DtcCoordinator::close() {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->fd >= 0) plat_file_close(impl_->fd);
  impl_->fd = -1;
}

// Writes nothing to the file. If the process ends before a decision, no trace is left, and
// Reenlist() later answers aborted for the unknown unit of work.
uint32_t DtcCoordinator::begin() {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->down || impl_->fd < 0) return 0;
  auto t = std::make_unique<CoordTxn>();
  t->number = impl_->next_number++;
  random_bytes(t->uow.bytes, sizeof t->uow.bytes);
  t->object.impl = impl_.get();
  t->object.number = t->number;
  // Read before the move below, after which `t` is empty.
  const uint32_t n = t->number;
  impl_->txns.emplace(n, std::move(t));
  return n;
}

// An unknown number gives an empty vector. The cookie carries the unit of work rather than the
// number, and Import() searches by it.
std::vector<uint8_t> DtcCoordinator::export_cookie(uint32_t txn) {
  std::lock_guard<std::mutex> g(impl_->lock);
  CoordTxn* t = impl_->find(txn);
  if (t == nullptr) return {};
  std::vector<uint8_t> cookie(kCookieBytes);
  std::memcpy(cookie.data(), kCookieMagic, 4);
  std::memcpy(cookie.data() + 4, t->uow.bytes, 16);
  return cookie;
}

// Phase one. It leaves the transaction COMMITTING or ABORTING, and the resources hear the outcome
// only when deliver() runs.
ComResult DtcCoordinator::decide(uint32_t txn) {
  Impl* impl = impl_.get();
  std::unique_lock<std::mutex> held(impl->lock);
  CoordTxn* t = impl->find(txn);
  if (t == nullptr) return XACT_E_NOTRANSACTION;
  if (impl->down) return XACT_E_CONNECTION_DOWN;
  if (t->state != DtcTxnState::ACTIVE) return t->state == DtcTxnState::COMMITTING ? DTC_S_OK : XACT_E_ABORTED;
  // Set before the lock is first released, so that a second decide() or an abort cannot start
  // while votes are collected.
  t->state = DtcTxnState::PREPARING;
  impl->call_each(t, [](CoordEnlistment* e) { e->resource->PrepareRequest(false, 0, false, false); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(vote_timeout_ms);
  auto all_voted = [&] {
    for (CoordEnlistment* e : t->enlistments)
      if (e->vote == CoordVote::PENDING) return false;
    return true;
  };
  while (!all_voted() && !impl->down) {
    if (impl->changed.wait_until(held, until) == std::cv_status::timeout) break;
  }
  bool commit = !impl->down;
  for (CoordEnlistment* e : t->enlistments)
    if (e->vote != CoordVote::YES) commit = false;
  // The outcome was computed before this join, so a YES that arrives during it comes too late to
  // turn an abort into a commit.
  impl->join_callers(held);
  if (impl->down) return XACT_E_CONNECTION_DOWN;
  // The decision is durable before anyone hears it.
  if (!impl->write_decision(t, commit ? DTC_DECISION_COMMIT : DTC_DECISION_ABORT)) return DTC_E_FAIL;
  // Every enlistment hears the outcome, also one that voted no: a resource manager ends
  // its transaction on the outcome, not on its own vote.
  t->state = commit ? DtcTxnState::COMMITTING : DtcTxnState::ABORTING;
  impl->changed.notify_all();
  return commit ? DTC_S_OK : XACT_E_ABORTED;
}

ComResult DtcCoordinator::deliver(uint32_t txn) {
  std::unique_lock<std::mutex> held(impl_->lock);
  // At least 1 ms, so a configured 0 still sets a deadline in the future.
  impl_->ack_timeout_ms = std::max<uint32_t>(ack_timeout_ms, 1);
  CoordTxn* t = impl_->find(txn);
  if (t == nullptr) return XACT_E_NOTRANSACTION;
  if (impl_->down) return XACT_E_CONNECTION_DOWN;
  if (t->state == DtcTxnState::COMMITTED || t->state == DtcTxnState::ABORTED) return DTC_S_OK;
  if (t->state != DtcTxnState::COMMITTING && t->state != DtcTxnState::ABORTING) return DTC_E_UNEXPECTED;
  return impl_->phase_two(held, t);
}

// Delivery also runs after an abort decision, so that the resources are told. The caller then gets
// XACT_E_ABORTED whatever the delivery answered; a delivery error shows only after a commit
// decision.
ComResult DtcCoordinator::commit(uint32_t txn) {
  const ComResult decided = decide(txn);
  const ComResult delivered = deliver(txn);
  if (decided == XACT_E_ABORTED) return XACT_E_ABORTED;
  if (decided != DTC_S_OK) return decided;
  return delivered;
}

// Decides an abort without asking for votes. Repeating it on an aborting or aborted transaction
// succeeds and writes no second record.
ComResult DtcCoordinator::decide_abort(uint32_t txn) {
  std::lock_guard<std::mutex> g(impl_->lock);
  CoordTxn* t = impl_->find(txn);
  if (t == nullptr) return XACT_E_NOTRANSACTION;
  if (impl_->down) return XACT_E_CONNECTION_DOWN;
  if (t->state == DtcTxnState::COMMITTING || t->state == DtcTxnState::COMMITTED) return DTC_E_UNEXPECTED;
  if (t->state == DtcTxnState::ABORTING || t->state == DtcTxnState::ABORTED) return DTC_S_OK;
  if (t->state == DtcTxnState::PREPARING) return DTC_E_UNEXPECTED;  // decide() is deciding it
  if (!impl_->write_decision(t, DTC_DECISION_ABORT)) return DTC_E_FAIL;
  t->state = DtcTxnState::ABORTING;
  impl_->changed.notify_all();
  return DTC_S_OK;
}

ComResult DtcCoordinator::abort(uint32_t txn) {
  const ComResult r = decide_abort(txn);
  if (r != DTC_S_OK) return r;
  return deliver(txn);
}

DtcTxnState DtcCoordinator::state(uint32_t txn) {
  std::lock_guard<std::mutex> g(impl_->lock);
  CoordTxn* t = impl_->find(txn);
  // An unknown number is answered as aborted, the same presumption Reenlist() makes.
  return t != nullptr ? t->state : DtcTxnState::ABORTED;
}

// Collects the pointers under the lock and clears them there, so a second call, such as the one
// from the destructor, does not notify the same object twice. Resources of finished transactions
// were already released and are not told.
void DtcCoordinator::go_down() {
  std::vector<IResourceManagerSink*> sinks;
  std::vector<ITransactionResourceAsync*> resources;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->down = true;
    // Wakes decide(), phase two and Reenlist(), whose loops test `down`.
    impl_->changed.notify_all();
    for (auto& rm : impl_->rms) {
      if (rm->sink != nullptr) sinks.push_back(rm->sink);
      rm->sink = nullptr;
    }
    for (auto& e : impl_->enlistments) {
      if (e->resource != nullptr && !e->told_down) {
        e->told_down = true;
        resources.push_back(e->resource);
        e->resource = nullptr;
      }
    }
  }
  // Outside the lock. The coordinator's reference to a resource goes with its TMDown; a
  // sink's TMDown releases the sink's own count, the coordinator then its reference.
  for (ITransactionResourceAsync* r : resources) r->TMDown();
  for (IResourceManagerSink* s : sinks) {
    s->TMDown();
    s->release();
  }
}

uint32_t DtcCoordinator::decisions_written() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->written;
}

ComResult DtcCoordinator::get_transaction_manager(const InterfaceId& id, void** out) {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->down || impl_->fd < 0) {
      *out = nullptr;
      return XACT_E_CONNECTION_DOWN;
    }
  }
  return impl_->manager.query_interface(id, out);
}

// ---- the proxy library -----------------------------------------------------------------------

namespace {

// Not owned. It has to be replaced or set to nullptr before the coordinator it points to is
// destroyed, because the getter uses it without any lifetime check.
std::atomic<DtcCoordinator*> g_proxy_coordinator{nullptr};

ComResult coordinator_get_transaction_manager(const char* host, const char* manager_name, const InterfaceId& id,
                                              uint32_t, uint32_t, void*, void** out) {
  *out = nullptr;
  DtcCoordinator* c = g_proxy_coordinator.load();
  // Only the local coordinator is known.
  if (c == nullptr || host != nullptr || manager_name != nullptr) return XACT_E_CONNECTION_DOWN;
  return c->get_transaction_manager(id, out);
}

// Stands in for a loaded shared library: load() gives a handle, entry() the getter's address. The
// handle is the object's own address, which entry() compares to reject foreign handles.
class CoordinatorProxy final : public DtcProxyLibrary {
 public:
  void* load(const char* name) override {
    if (name == nullptr || std::strcmp(name, DTC_PROXY_LIBRARY_NAME) != 0) return nullptr;
    return g_proxy_coordinator.load() != nullptr ? this : nullptr;
  }
  void* entry(void* library, const char* name) override {
    if (library != this || name == nullptr || std::strcmp(name, DTC_GETTER_NAME) != 0) return nullptr;
    // The caller must cast this back to the getter's exact signature before calling it.
    return reinterpret_cast<void*>(&coordinator_get_transaction_manager);
  }
  // Nothing to free, as the proxy is a static object.
  void unload(void*) override {}
};

CoordinatorProxy g_coordinator_proxy;

}  // namespace

// There is one coordinator for the whole process, and a later call replaces the earlier one.
// Passing nullptr makes load() answer nullptr and the getter answer XACT_E_CONNECTION_DOWN.
DtcProxyLibrary* dtc_coordinator_proxy(DtcCoordinator* coordinator) {
  g_proxy_coordinator.store(coordinator);
  return &g_coordinator_proxy;
}
