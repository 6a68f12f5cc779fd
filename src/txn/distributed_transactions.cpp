// The engine's resource manager of distributed transactions (distributed_transactions.h).
#include "txn/distributed_transactions.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/error_state.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/service_unavailable.h"
#include "txn/log_records.h"
#include "txn/log_writer.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

namespace {

// ---- installed services ----------------------------------------------------------------------

DtcProxyLibrary g_no_library;
DtcProxyLibrary* g_library = nullptr;
DtcConnectionServices g_no_connections;
DtcConnectionServices* g_connections = nullptr;

// ---- the sink ----------------------------------------------------------------------------------

// The IResourceManagerSink handed to the factory. Its count starts at 0; its own TMDown
// releases it once, and it is deleted when the count goes below 0.
class DtcSink final : public IResourceManagerSink {
 public:
  ComResult query_interface(const InterfaceId& id, void** out) override {
    if (iid_equal(id, IID_IUnknown) || iid_equal(id, IID_IResourceManagerSink)) {
      add_ref();
      *out = static_cast<IResourceManagerSink*>(this);
      return DTC_S_OK;
    }
    *out = nullptr;
    return DTC_E_FAIL;
  }
  uint32_t add_ref() override { return static_cast<uint32_t>(++count_); }
  uint32_t release() override {
    const int32_t now = --count_;
    if (now < 0) delete this;
    return static_cast<uint32_t>(now);
  }
  ComResult TMDown() override;

 private:
  std::atomic<int32_t> count_{0};
};

// ---- the resource-manager state --------------------------------------------------------------

struct DtcRm {
  std::atomic<int32_t> state{DTC_RM_NONE};
  std::mutex lock;                        // guards the fields below after set-up
  DtcUuid guid{};
  void* library = nullptr;                // kept until dtc_unload
  DtcGetTransactionManagerFn getter = nullptr;
  ComObject* manager = nullptr;           // the transaction manager (IUnknown)
  IResourceManagerFactory* factory = nullptr;  // during set-up only
  DtcSink* sink = nullptr;
  IResourceManager* rm = nullptr;
  uint8_t* whereabouts = nullptr;
  uint32_t whereabouts_size = 0;
};

DtcRm g_dtc_rm;

void uuid_create(DtcUuid* out) {
  size_t got = 0;
  while (got < sizeof out->bytes) {
    const ssize_t r = getrandom(out->bytes + got, sizeof out->bytes - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
  out->bytes[6] = static_cast<uint8_t>((out->bytes[6] & 0x0f) | 0x40);  // a random (version 4) UUID
  out->bytes[8] = static_cast<uint8_t>((out->bytes[8] & 0x3f) | 0x80);
}

ComResult DtcSink::TMDown() {
  DtcRm& s = g_dtc_rm;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // A sink of an earlier set-up (its coordinator replaced since) tears nothing down.
    if (s.sink != this) {
      release();
      return DTC_S_OK;
    }
    if (s.manager != nullptr) s.manager->release();
    if (s.rm != nullptr) s.rm->release();
    if (s.factory != nullptr) s.factory->release();
    s.manager = nullptr;
    s.rm = nullptr;
    s.factory = nullptr;
    delete[] s.whereabouts;
    s.whereabouts = nullptr;
    s.whereabouts_size = 0;
    s.sink = nullptr;
  }
  // The state word stays 2: imports answer E_FAIL until a recovery query sets up again.
  release();
  return DTC_S_OK;
}

// The connection's enlistment attached (enlisted flag 1, marks-reset flag 0) or cleared.
void conn_set_dtc(TxnConnection* c, DtcEnlistment* e) {
  c->enlistment = e;
  c->distributed_enlisted = e != nullptr;
  c->marks_reset = false;
  if (e == nullptr) c->released_for_local = false;
}

}  // namespace

// ---- services ----------------------------------------------------------------------------------

void* DtcProxyLibrary::load(const char*) {
  service_unavailable("dtc_proxy_load");
  return nullptr;
}
void* DtcProxyLibrary::entry(void*, const char*) {
  service_unavailable("dtc_proxy_entry");
  return nullptr;
}
void DtcProxyLibrary::unload(void*) {}
void dtc_set_proxy_library(DtcProxyLibrary* library) { g_library = library; }
DtcProxyLibrary* dtc_proxy_library() { return g_library != nullptr ? g_library : &g_no_library; }

void DtcConnectionServices::mark_pending_decision(TxnConnection*) { service_unavailable("dtc_mark_pending_decision"); }
void DtcConnectionServices::post(DtcWorkItem* item) { thr_post_work(item); }
bool DtcConnectionServices::deliver_event(TxnConnection*, uint8_t) {
  service_unavailable("dtc_deliver_event");
  return false;
}
int16_t DtcConnectionServices::set_isolation(TxnConnection*, int16_t) {
  service_unavailable("dtc_set_isolation");
  return -1;
}
void DtcConnectionServices::prepared(TxnConnection*, const uint8_t*, uint32_t) {}
void DtcConnectionServices::outcome_reached(TxnConnection*) {}
void dtc_set_connection_services(DtcConnectionServices* services) { g_connections = services; }
DtcConnectionServices* dtc_connection_services() {
  return g_connections != nullptr ? g_connections : &g_no_connections;
}

// ---- DtcEnlistment -----------------------------------------------------------------------------

DtcEnlistment::DtcEnlistment() = default;

DtcEnlistment::~DtcEnlistment() {
  if (coordinator != nullptr) coordinator->release();
  delete[] prepare_info;
  TxnConnection* c = connection_;
  if (c != nullptr && c->enlistment == this) {
    c->enlistment = nullptr;
    c->distributed_enlisted = false;
    c->marks_reset = false;
  }
}

ComResult DtcEnlistment::query_interface(const InterfaceId& id, void** out) {
  if (iid_equal(id, IID_IUnknown) || iid_equal(id, IID_ITransactionResourceAsync)) {
    add_ref();
    *out = static_cast<ITransactionResourceAsync*>(this);
    return DTC_S_OK;
  }
  *out = nullptr;
  return DTC_E_FAIL;
}

uint32_t DtcEnlistment::add_ref() { return static_cast<uint32_t>(++references); }

uint32_t DtcEnlistment::release() {
  const int32_t now = --references;
  if (now == 0) delete this;
  return static_cast<uint32_t>(now);
}

void DtcEnlistment::semaphore_release() {
  std::lock_guard<std::mutex> g(lock_);
  if (count_ < 1) ++count_;  // maximum count 1
  signal_.notify_one();
}

void DtcEnlistment::semaphore_wait() {
  std::unique_lock<std::mutex> held(lock_);
  const uint64_t all = release_all_;
  signal_.wait(held, [this, all] { return count_ > 0 || release_all_ != all; });
  if (release_all_ == all) --count_;
}

void DtcEnlistment::semaphore_release_all() {
  std::lock_guard<std::mutex> g(lock_);
  ++release_all_;
  signal_.notify_all();
}

TxnConnection* DtcEnlistment::connection() const {
  std::lock_guard<std::mutex> g(lock_);
  return connection_;
}
void DtcEnlistment::attach(TxnConnection* c) {
  std::lock_guard<std::mutex> g(lock_);
  connection_ = c;
}
void DtcEnlistment::detach() {
  std::lock_guard<std::mutex> g(lock_);
  connection_ = nullptr;
  signal_.notify_all();
}

// A coordinator thread waits until the slot queued its event (dtc_release_waiter), or until
// the connection let the enlistment go (detached, dtc_wake_all_waiters). The waiter is
// counted under the lock together with the release-all mark it started from, so that a
// release-all that counted it also lets it go; a connection detached before or while it
// waits leaves nothing to wait for.
void DtcEnlistment::wait_for_slot() {
  std::unique_lock<std::mutex> held(lock_);
  const uint64_t all = release_all_;
  ++waiting;
  signal_.wait(held, [this, all] { return count_ > 0 || release_all_ != all || connection_ == nullptr; });
  if (release_all_ == all && connection_ != nullptr) --count_;
  --waiting;
}

namespace {

// A commit (event 11) or abort (12) request on an enlistment whose connection settled the
// outcome itself before it ended (dtc_settle_prepared): answered with what was done. False
// when nothing was settled.
bool answer_settled(DtcEnlistment* e, uint8_t kind) {
  const uint8_t settled = e->settled.load();
  if (settled == DTC_SETTLED_NONE || e->coordinator == nullptr) return false;
  const uint8_t wanted = kind == SLOT_EVENT_DTC_COMMIT ? DTC_SETTLED_COMMITTED : DTC_SETTLED_ROLLED_BACK;
  const ComResult outcome = settled == wanted ? DTC_S_OK : DTC_E_FAIL;
  if (kind == SLOT_EVENT_DTC_COMMIT) e->coordinator->CommitRequestDone(outcome);
  else e->coordinator->AbortRequestDone(outcome);
  return true;
}

}  // namespace

ComResult DtcEnlistment::PrepareRequest(bool, uint32_t, bool, bool) {
  IPrepareInfo* info = nullptr;
  if (coordinator == nullptr ||
      coordinator->query_interface(IID_IPrepareInfo, reinterpret_cast<void**>(&info)) != DTC_S_OK || info == nullptr)
    return DTC_E_UNEXPECTED;
  uint32_t size = 0;
  if (info->GetPrepareInfoSize(&size) != DTC_S_OK || size == 0 || size > DTC_PREPARE_INFO_MAX) {
    info->release();
    return DTC_E_UNEXPECTED;
  }
  uint8_t* buffer = new uint8_t[size];
  if (info->GetPrepareInfo(buffer) != DTC_S_OK) {
    delete[] buffer;
    info->release();
    return DTC_E_UNEXPECTED;
  }
  info->release();
  delete[] prepare_info;
  prepare_info = buffer;
  prepare_info_size = size;
  TxnConnection* c = connection();
  if (c != nullptr) dtc_connection_services()->mark_pending_decision(c);
  dtc_connection_services()->post(new DtcWorkItem(SLOT_EVENT_DTC_PREPARE, this));
  if (c != nullptr) wait_for_slot();
  return DTC_S_OK;
}

ComResult DtcEnlistment::CommitRequest(uint32_t, const XACTUOW*) {
  TxnConnection* c = connection();
  if (c != nullptr) c->released_for_local = true;
  dtc_connection_services()->post(new DtcWorkItem(SLOT_EVENT_DTC_COMMIT, this));
  if (c != nullptr) wait_for_slot();
  return DTC_S_OK;
}

ComResult DtcEnlistment::AbortRequest(const void*, bool, const XACTUOW*) {
  TxnConnection* c = connection();
  if (c == nullptr) {
    answer_settled(this, SLOT_EVENT_DTC_ABORT);
    return DTC_S_OK;
  }
  dtc_connection_services()->mark_pending_decision(c);
  c->released_for_local = true;
  dtc_connection_services()->post(new DtcWorkItem(SLOT_EVENT_DTC_ABORT, this));
  wait_for_slot();
  return DTC_S_OK;
}

// The coordinator hands its reference over with the call: released here in both cases.
ComResult DtcEnlistment::TMDown() {
  if (connection() != nullptr) dtc_connection_services()->post(new DtcWorkItem(SLOT_EVENT_DTC_DOWN, this));
  release();
  return DTC_S_OK;
}

// ---- DtcWorkItem -------------------------------------------------------------------------------

DtcWorkItem::DtcWorkItem(uint8_t k, DtcEnlistment* e) : kind(k), enlistment(e) { e->add_ref(); }

int DtcWorkItem::run(TaskContext*) {
  DtcEnlistment* e = enlistment;
  if (kind != SLOT_EVENT_DTC_DOWN) {
    TxnConnection* c = e->connection();
    if (c == nullptr && answer_settled(e, kind)) {
      // The connection settled the outcome itself before it ended: answered with that.
    } else if (c != nullptr && !dtc_connection_services()->deliver_event(c, kind)) {
      // No slot takes it: the coordinator thread goes, and a prepare is refused. A commit
      // or abort stays unanswered: the transaction stays in doubt until the coordinator asks
      // again (Reenlist after a restart), never decided here.
      if (kind == SLOT_EVENT_DTC_PREPARE && e->coordinator != nullptr)
        e->coordinator->PrepareRequestDone(DTC_E_FAIL, nullptr, nullptr);
      dtc_release_waiter(e);
    }
  }
  e->release();
  delete this;
  return 1;
}

// ---- the resource-manager state --------------------------------------------------------------

ComResult dtc_init() {
  DtcRm& s = g_dtc_rm;
  std::lock_guard<std::mutex> g(s.lock);
  s.state.store(DTC_RM_SETTING_UP);
  uuid_create(&s.guid);
  DtcProxyLibrary* lib = dtc_proxy_library();
  if (s.library == nullptr) {
    s.library = lib->load(DTC_PROXY_LIBRARY_NAME);
    if (s.library == nullptr) {
      s.state.store(DTC_RM_NONE);
      return DTC_E_FAIL;
    }
    s.getter = reinterpret_cast<DtcGetTransactionManagerFn>(lib->entry(s.library, DTC_GETTER_NAME));
    if (s.getter == nullptr) {
      lib->unload(s.library);
      s.library = nullptr;
      s.state.store(DTC_RM_NONE);
      return DTC_E_FAIL;
    }
  }
  void* manager = nullptr;
  ComResult r = s.getter(nullptr, nullptr, IID_IUnknown, 0, 0, nullptr, &manager);
  if (r != DTC_S_OK || manager == nullptr) {
    s.manager = nullptr;
    s.state.store(DTC_RM_NONE);
    return r != DTC_S_OK ? r : DTC_E_FAIL;
  }
  s.manager = static_cast<ComObject*>(manager);
  void* factory = nullptr;
  r = s.manager->query_interface(IID_IResourceManagerFactory, &factory);
  if (r != DTC_S_OK) {
    s.manager->release();
    s.manager = nullptr;
    s.state.store(DTC_RM_NONE);
    return r;
  }
  s.factory = static_cast<IResourceManagerFactory*>(factory);
  DtcSink* sink = new DtcSink();
  IResourceManager* rm = nullptr;
  r = s.factory->Create(&s.guid, DTC_RESOURCE_MANAGER_NAME, sink, &rm);
  s.factory->release();
  s.factory = nullptr;
  if (r != DTC_S_OK) {
    s.manager->release();
    s.manager = nullptr;
    delete sink;
    s.rm = nullptr;
    s.state.store(DTC_RM_NONE);
    return r;
  }
  s.sink = sink;
  s.rm = rm;
  s.state.store(DTC_RM_SET_UP);
  return DTC_S_OK;
}

int32_t dtc_rm_state() { return g_dtc_rm.state.load(); }

namespace {

// Set-up when nobody did it yet; while another task sets up, wait for it.
ComResult dtc_ensure_set_up() {
  for (;;) {
    const int32_t state = g_dtc_rm.state.load();
    if (state == DTC_RM_SET_UP) return DTC_S_OK;
    if (state == DTC_RM_NONE) {
      int32_t expected = DTC_RM_NONE;
      if (g_dtc_rm.state.compare_exchange_strong(expected, DTC_RM_SETTING_UP)) return dtc_init();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

ComResult dtc_get_whereabouts(const uint8_t** buffer, uint32_t* size) {
  *buffer = nullptr;
  *size = 0;
  if (const ComResult r = dtc_ensure_set_up(); r != DTC_S_OK) return r;
  DtcRm& s = g_dtc_rm;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.manager == nullptr) return DTC_E_FAIL;
  if (s.whereabouts == nullptr) {
    void* face = nullptr;
    ComResult r = s.manager->query_interface(IID_ITransactionImportWhereabouts, &face);
    if (r != DTC_S_OK) return r;
    auto* where = static_cast<ITransactionImportWhereabouts*>(face);
    uint32_t n = 0;
    r = where->GetWhereaboutsSize(&n);
    if (r == DTC_S_OK && n == 0) r = DTC_E_FAIL;
    uint32_t used = 0;
    if (r == DTC_S_OK) {
      s.whereabouts = new uint8_t[n];
      s.whereabouts_size = n;
      r = where->GetWhereabouts(n, s.whereabouts, &used);
      if (r == DTC_S_OK && (used == 0 || used > n)) r = DTC_E_FAIL;
    }
    where->release();
    if (r != DTC_S_OK) {
      delete[] s.whereabouts;
      s.whereabouts = nullptr;
      s.whereabouts_size = 0;
      return r;
    }
    s.whereabouts_size = used;
  }
  *buffer = s.whereabouts;
  *size = s.whereabouts_size;
  return DTC_S_OK;
}

ComResult dtc_import_transaction(uint32_t size, const uint8_t* cookie, DtcEnlistment** out, TxnConnection* c) {
  *out = nullptr;
  DtcRm& s = g_dtc_rm;
  ComObject* manager = nullptr;
  IResourceManager* rm = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.manager == nullptr || s.rm == nullptr) return DTC_E_FAIL;
    manager = s.manager;
    rm = s.rm;
    manager->add_ref();
    rm->add_ref();
  }
  auto done = [&](ComResult r) {
    manager->release();
    rm->release();
    return r;
  };
  void* face = nullptr;
  ComResult r = manager->query_interface(IID_ITransactionImporter, &face);
  if (r != DTC_S_OK) return done(r);
  auto* importer = static_cast<ITransactionImporter*>(face);
  void* unknown = nullptr;
  r = importer->Import(size, cookie, IID_IUnknown, &unknown);
  importer->release();
  if (r != DTC_S_OK) return done(r);
  void* txn_face = nullptr;
  r = static_cast<ComObject*>(unknown)->query_interface(IID_ITransaction, &txn_face);
  static_cast<ComObject*>(unknown)->release();
  if (r != DTC_S_OK) return done(r);
  auto* transaction = static_cast<ITransaction*>(txn_face);
  DtcEnlistment* e = new DtcEnlistment();
  int32_t isolation = ISOLATIONLEVEL_UNSPECIFIED;
  r = rm->Enlist(transaction, e, &e->uow, &isolation, &e->coordinator);
  transaction->release();
  if (r != DTC_S_OK) {
    e->release();
    return done(r);
  }
  int16_t level = -1;
  switch (isolation) {
    case ISOLATIONLEVEL_CHAOS:
    case ISOLATIONLEVEL_READUNCOMMITTED: level = 0; break;
    case ISOLATIONLEVEL_READCOMMITTED: level = 1; break;
    case ISOLATIONLEVEL_REPEATABLEREAD: level = 2; break;
    case ISOLATIONLEVEL_SERIALIZABLE: level = 3; break;
    default: break;
  }
  e->saved_isolation = level == -1 ? -1 : dtc_connection_services()->set_isolation(c, level);
  e->attach(c);
  *out = e;
  return done(DTC_S_OK);
}

uint32_t dtc_release_enlistment(DtcEnlistment* e) {
  const int16_t level = e->saved_isolation;
  TxnConnection* c = e->connection();
  if (c != nullptr && c->enlistment == e) conn_set_dtc(c, nullptr);
  e->detach();
  dtc_wake_all_waiters(e);
  e->release();
  return static_cast<uint16_t>(level);
}

int dtc_query_outcome(const uint8_t* prepare_info, uint32_t size, bool* not_committed, uint32_t timeout_ms) {
  *not_committed = true;
  DtcRm& s = g_dtc_rm;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.rm == nullptr && s.state.load() == DTC_RM_SET_UP) s.state.store(DTC_RM_NONE);  // the coordinator went down
  }
  if (dtc_ensure_set_up() != DTC_S_OK) return 0;
  IResourceManager* rm = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    rm = s.rm;
    if (rm == nullptr) return 0;
    rm->add_ref();
  }
  int32_t status = 0;
  const ComResult r = rm->Reenlist(prepare_info, size, timeout_ms, &status);
  rm->release();
  if (r != DTC_S_OK) return 0;
  *not_committed = status != XACTSTAT_COMMITTED;
  return 1;
}

namespace {
std::atomic<bool> g_outcome_failure_tolerated{false};
std::atomic<uint32_t> g_outcome_timeout_ms{DTC_OUTCOME_DEFAULT_TIMEOUT_MS};
}  // namespace

void dtc_set_outcome_settings(bool tolerate_failure, int32_t timeout_ms) {
  g_outcome_failure_tolerated.store(tolerate_failure, std::memory_order_relaxed);
  g_outcome_timeout_ms.store(timeout_ms < 0 ? DTC_OUTCOME_DEFAULT_TIMEOUT_MS : static_cast<uint32_t>(timeout_ms),
                             std::memory_order_relaxed);
}
bool dtc_outcome_failure_tolerated() { return g_outcome_failure_tolerated.load(std::memory_order_relaxed); }
uint32_t dtc_outcome_timeout_ms() { return g_outcome_timeout_ms.load(std::memory_order_relaxed); }

void dtc_unload() {
  DtcRm& s = g_dtc_rm;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.library != nullptr) dtc_proxy_library()->unload(s.library);
  s.library = nullptr;
  s.getter = nullptr;
}

void test_dtc_reset() {
  DtcRm& s = g_dtc_rm;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.manager != nullptr) s.manager->release();
  if (s.rm != nullptr) s.rm->release();
  s.manager = nullptr;
  s.rm = nullptr;
  s.factory = nullptr;
  s.sink = nullptr;  // the coordinator still holds it: its TMDown (or its end) releases it
  delete[] s.whereabouts;
  s.whereabouts = nullptr;
  s.whereabouts_size = 0;
  if (s.library != nullptr) dtc_proxy_library()->unload(s.library);
  s.library = nullptr;
  s.getter = nullptr;
  s.state.store(DTC_RM_NONE);
}

TxnConnection* dtc_enlistment_connection(DtcEnlistment* e) { return e != nullptr ? e->connection() : nullptr; }

void dtc_release_waiter(DtcEnlistment* e) { e->semaphore_release(); }

void dtc_wake_all_waiters(DtcEnlistment* e) {
  // Every waiting thread at once: releasing the semaphore once per waiter would let only
  // one go while the count stays at its maximum of 1, and leave the others blocked forever.
  e->semaphore_release_all();
}

// ---- the engine's answers ----------------------------------------------------------------------

void dtc_prepare_done(DtcEnlistment* e, bool failed) {
  if (e == nullptr) return;
  TxnConnection* c = e->connection();
  // A prepare promises that the transaction survives a crash until the outcome arrives: a
  // database that keeps no log cannot keep that promise and votes no.
  if (!failed && (c == nullptr || c->database == nullptr || !(c->database->start_flags & DB_START_TRANSACTION_LOG)))
    failed = true;
  if (!failed) {
    LogWriter* w = c->database->log;
    if (w == nullptr || !w->is_open() || c->log == nullptr) {
      failed = true;  // a prepare no log holds could not survive a crash
    } else {
      const LogEnd end = log_write_dtc_prepare(w, c->log, 0, e->prepare_info, e->prepare_info_size);
      if (!end.set) {
        failed = true;
      } else {
        // Durable before the answer: never a delayed flush. A failed sync stops the database
        // inside the flush, so the prepare is then never answered as prepared.
        w->log_flush_if_current(end.page_number, end.offset, end.base, false);
      }
    }
  }
  if (!failed) {
    e->prepared.store(true);
    dtc_connection_services()->prepared(c, e->prepare_info, e->prepare_info_size);
  }
  if (e->coordinator != nullptr) e->coordinator->PrepareRequestDone(failed ? DTC_E_FAIL : DTC_S_OK, nullptr, nullptr);
}

void dtc_log_prepared_again(LogWriter* w, TxnConnection* c) {
  DtcEnlistment* e = c->enlistment;
  if (e == nullptr || !e->prepared.load() || c->log == nullptr || w == nullptr || !w->is_open()) return;
  const LogEnd end = log_write_dtc_prepare(w, c->log, 0, e->prepare_info, e->prepare_info_size);
  if (end.set) w->log_flush_if_current(end.page_number, end.offset, end.base, false);
}

namespace {

void log_enlistment_end(TxnConnection* c) {
  if (c == nullptr || c->database == nullptr || !(c->database->start_flags & DB_START_TRANSACTION_LOG)) return;
  LogWriter* w = c->database->log;
  if (w != nullptr && w->is_open() && c->log != nullptr) log_write_dtc_end(w, c->log);
}

// The prepared transaction ended: the connection's copy of its prepare information goes.
void end_prepared(DtcEnlistment* e) {
  if (!e->prepared.exchange(false)) return;
  TxnConnection* c = e->connection();
  if (c != nullptr) dtc_connection_services()->outcome_reached(c);
}

}  // namespace

void dtc_commit_done(DtcEnlistment* e, ComResult outcome) {
  if (e == nullptr) return;
  if (outcome == DTC_S_OK) end_prepared(e);
  if (e->coordinator != nullptr) e->coordinator->CommitRequestDone(outcome);
  if (outcome == DTC_S_OK) log_enlistment_end(e->connection());
}

void dtc_abort_done(DtcEnlistment* e, ComResult outcome) {
  if (e == nullptr) return;
  if (outcome == DTC_S_OK) end_prepared(e);
  if (e->coordinator != nullptr) e->coordinator->AbortRequestDone(outcome);
  if (outcome == DTC_S_OK) log_enlistment_end(e->connection());
}

// ---- the connection side -----------------------------------------------------------------------

namespace {

// The whole transaction commits, whatever BEGIN levels are open: the coordinator decided
// for all of it. A refused commit changes nothing.
bool commit_whole(TxnConnection* c) {
  c->released_for_local = true;
  const uint16_t nesting = c->nesting;
  c->nesting = 0;
  const bool committed = txn_commit(c);
  if (committed) txn_services()->free_savepoints(c);
  else c->nesting = nesting;
  return committed;
}

}  // namespace

void dtc_handle_event(TxnConnection* c, uint8_t event) {
  DtcEnlistment* e = c->enlistment;
  switch (event) {
    case SLOT_EVENT_DTC_PREPARE: {
      const char* table = nullptr;
      const char* foreign_key = nullptr;
      if (txn_pending_ri_error(c, &table, &foreign_key) == ERR_FK_NO_PARENT) err_set2(ERR_FK_NO_PARENT, foreign_key, table);
      dtc_prepare_done(e, err_pending());
      break;
    }
    case SLOT_EVENT_DTC_COMMIT: {
      // The answer is the real outcome.
      const bool committed = commit_whole(c);
      dtc_commit_done(e, committed && !err_pending() ? DTC_S_OK : DTC_E_FAIL);
      break;
    }
    case SLOT_EVENT_DTC_ABORT: {
      if (e == nullptr || e->connection() == nullptr) break;
      c->released_for_local = true;
      const bool pending = err_pending();
      const bool rolled_back = txn_rollback(c);
      const ComResult outcome = rolled_back && (pending || !err_pending()) ? DTC_S_OK : DTC_E_FAIL;
      dtc_abort_done(e, outcome);
      break;
    }
    default: break;
  }
}

bool dtc_connection_prepared(const TxnConnection* c) {
  return c != nullptr && c->enlistment != nullptr && c->enlistment->prepared.load();
}

bool dtc_settle_prepared(TxnConnection* c, bool committed) {
  DtcEnlistment* e = c->enlistment;
  if (e == nullptr || !e->prepared.load()) return false;
  c->released_for_local = true;
  bool ended = false;
  // An error the caller has pending is not this end's: kept aside meanwhile.
  ErrorState saved;
  const bool pending = err_pending();
  if (pending) {
    err_save_state(&saved);
    err_clear();
  }
  if (committed) {
    ended = commit_whole(c) && !err_pending();
  } else {
    ended = txn_rollback(c) && !err_pending();
  }
  if (pending) err_restore_state(&saved);
  if (ended) {
    end_prepared(e);
    log_enlistment_end(c);
  }
  e->settled.store(!ended ? DTC_SETTLED_FAILED : committed ? DTC_SETTLED_COMMITTED : DTC_SETTLED_ROLLED_BACK);
  e->prepared.store(false);
  const int16_t saved_level = static_cast<int16_t>(dtc_release_enlistment(e) & 0xffff);
  if (saved_level != -1) dtc_connection_services()->set_isolation(c, saved_level);
  return ended;
}

ErrorRow dtc_request_whereabouts(const uint8_t** bytes, uint32_t* size) {
  if (dtc_get_whereabouts(bytes, size) != DTC_S_OK) {
    *bytes = nullptr;
    *size = 0;
    err_set(ERR_DTC_SERVICES_FAILED);
    return ERR_DTC_SERVICES_FAILED;
  }
  return ERR_SUCCESS;
}

bool dtc_end_enlistment(TxnConnection* c) {
  DtcEnlistment* e = c->enlistment;
  if (e == nullptr) return true;
  // A prepared transaction belongs to the coordinator's decision: the engine does not roll
  // it back on its own.
  if (e->prepared.load()) return false;
  const uint32_t level = dtc_release_enlistment(e);
  // The connection's transaction does not outlive its enlistment.
  const bool pending = err_pending();
  ErrorState saved;
  if (pending) {
    err_save_state(&saved);
    err_clear();
  }
  txn_rollback(c);
  if (pending) err_restore_state(&saved);
  const int16_t saved_level = static_cast<int16_t>(level & 0xffff);
  if (saved_level != -1) dtc_connection_services()->set_isolation(c, saved_level);
  return true;
}

ErrorRow dtc_request_enlist(TxnConnection* c, const uint8_t* cookie, uint16_t length) {
  // A prepared transaction waits for the coordinator's outcome: neither an empty cookie
  // nor a new import ends it (that would roll it back on the engine's own).
  if (c->enlistment != nullptr && (c->enlistment->prepared.load() || (length != 0 && !c->marks_reset))) {
    err_set(ERR_DTC_ALREADY_ENLISTED);
    return ERR_DTC_ALREADY_ENLISTED;
  }
  if (length == 0) {
    dtc_end_enlistment(c);
    return ERR_SUCCESS;
  }
  if (c->enlistment != nullptr) dtc_end_enlistment(c);
  if (err_pending()) return ERR_SUCCESS;
  if (c->undo != nullptr && !c->undo->empty()) {
    err_set(ERR_DTC_UNCOMMITTED_WORK);
    return ERR_DTC_UNCOMMITTED_WORK;
  }
  // The log must take the transaction: a stopped log (a failed write or sync) refuses it.
  LogWriter* w = nullptr;
  if (c->database != nullptr && (c->database->start_flags & DB_START_TRANSACTION_LOG)) {
    w = c->database->log;
    if (w == nullptr || !w->is_open() || w->file().status.load() != 0 || c->database->state != TXN_DB_OPEN) {
      err_set(ERR_FATAL_FILE_SYNC);
      return ERR_FATAL_FILE_SYNC;
    }
  }
  DtcEnlistment* e = nullptr;
  if (dtc_import_transaction(length, cookie, &e, c) != DTC_S_OK || e == nullptr) {
    if (w != nullptr && c->log != nullptr) log_write_dtc_end(w, c->log);
    err_set(ERR_DTC_SERVICES_FAILED);
    return ERR_DTC_SERVICES_FAILED;
  }
  conn_set_dtc(c, e);
  return ERR_SUCCESS;
}

// ---- recovery ----------------------------------------------------------------------------------

bool dtc_replay_prepared(TxnConnection* c, uint16_t, const uint8_t* info, uint32_t length) {
  if (length > DTC_PREPARE_INFO_MAX) return false;
  dtc_free_recovery(c);
  if (length != 0) {
    c->prepare_info = new uint8_t[length];
    std::memcpy(c->prepare_info, info, length);
  }
  c->prepare_info_size = length;
  c->dtc_replay_state = TXN_DTC_PREPARED;
  c->distributed_enlisted = true;
  return true;
}

void dtc_replay_forget(TxnConnection* c) { dtc_free_recovery(c); }

void dtc_replay_leave(TxnConnection* c) {
  dtc_free_recovery(c);
  c->distributed_enlisted = false;
  c->released_for_local = false;
}

void dtc_free_recovery(TxnConnection* c) {
  delete[] c->prepare_info;
  c->prepare_info = nullptr;
  c->prepare_info_size = 0;
  c->dtc_replay_state = TXN_DTC_NONE;
}

DtcRecovery dtc_recover_connection(TxnConnection* c, uint32_t timeout_ms) {
  if (c->dtc_replay_state == TXN_DTC_NONE) return DtcRecovery::NONE;
  bool not_committed = true;
  const uint8_t state = c->dtc_replay_state;
  DtcRecovery result = DtcRecovery::NONE;
  if (dtc_query_outcome(c->prepare_info, c->prepare_info_size, &not_committed, timeout_ms) == 0) {
    // No answer: the transaction stays prepared (its changes and its prepare information
    // kept) until the coordinator can decide, unless the server was told to tolerate an
    // unanswered question: then it is rolled back, and said so.
    if (!dtc_outcome_failure_tolerated()) return DtcRecovery::IN_DOUBT;
    char id[16];
    std::snprintf(id, sizeof(id), "%u", c->log != nullptr ? unsigned{c->log->number} : 0u);
    char text[300];
    msg_format(MSG_DTC_OUTCOME_UNKNOWN_ROLLED_BACK, text, sizeof(text), id);
    msg_print_line(text);
    not_committed = true;
  }
  if (!not_committed) {
    if (state == TXN_DTC_PREPARED) {
      c->released_for_local = true;
      txn_commit_work(c);
      c->nesting = 0;
    }
    result = DtcRecovery::COMMITTED;
  } else if (state == TXN_DTC_PREPARED) {
    c->released_for_local = true;
    txn_rollback_work(c);
    c->nesting = 0;
    result = DtcRecovery::ROLLED_BACK;
  }
  dtc_free_recovery(c);
  c->distributed_enlisted = false;
  c->released_for_local = false;
  return result;
}
