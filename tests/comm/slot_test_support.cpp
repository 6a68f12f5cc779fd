// See slot_test_support.h.
#include "comm/slot_test_support.h"

#include <cstring>

#include "comm/client_params.h"
#include "comm/packet_scramble.h"
#include "comm/session_stream.h"
#include "runtime/engine_heap_harness.h"
#include "runtime/task.h"
#include "runtime/work.h"

namespace slottest {

using namespace commtest;

namespace {
// Requests that run on engine worker tasks (the slots' guarded runs) make task heaps: the
// engine heaps are set up once, over the test page source, before any test runs.
struct EngineHeapEnvironment : testing::Environment {
  // GoogleTest can set environments up again when a run is repeated, and the static flag keeps the
  // heaps from being initialised a second time in the same process.
  void SetUp() override {
    static bool done = false;
    if (done) return;
    done = true;
    test_heaps_init(4096);
  }
};
[[maybe_unused]] testing::Environment* const g_engine_heap_environment =
    testing::AddGlobalTestEnvironment(new EngineHeapEnvironment);
}  // namespace

void RecordingSlotServices::dispatch_requests(RequestJob* job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(*job->code);
  }
  // The callback runs after the lock is released, so it may itself call requests() or count();
  // both take the same non-recursive mutex and would deadlock if it were still held here.
  if (on_request) on_request(job->slot, *job->code);
}

std::vector<uint32_t> RecordingSlotServices::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

size_t RecordingSlotServices::count(uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (uint32_t c : requests_) n += c == code ? 1 : 0;
  return n;
}

SlotHarness::SlotHarness(uint16_t packet_size, bool service_thread, uint32_t connection_limit) {
  take_lines();
  callback_log().diagnostics = false;
  callback_log().fail_after = -1;
  // The global server is emptied and its old value kept, so that the destructor can put it back.
  previous = g_server.exchange(nullptr);
  server = srv_create_server(connection_limit);
  worker = new SlotStartupWorker;
  EXPECT_EQ(comm_manager_create(&manager, worker, packet_size, test_callbacks(), 1), 0);
  ProtocolSettings defaults;
  comm_protocol_settings_defaults(&defaults);
  comm_set_protocol_settings(manager, &defaults);
  comm_install_slot_services();
  conn_set_slot_services(&services);
  link = new TestLink(LINK_TYPE_TCPIP);
  if (service_thread) {
    EXPECT_TRUE(worker->start_service(manager));
  }
}

SlotHarness::~SlotHarness() {
  // The service thread has to stop before the manager it was started with is destroyed, and the
  // link is deleted after the manager because accepted connections were made over it.
  worker->stop_service();
  if (manager != nullptr) comm_manager_destroy(manager, true);
  delete link;
  conn_set_slot_services(nullptr);
  comm_remove_slot_services();
  comm_set_packet_scrambler(nullptr);
  // Slot positions count from 1, so the last slot is at created itself and the loop includes it.
  for (uint32_t p = 1; p <= server->slots.created.load(); ++p) conn_slot_at(&server->slots, p)->flags.store(0);
  srv_release_server(server);
  g_server.store(previous);
}

SessionStream* SlotHarness::accept(TestConnection** connection) {
  auto* made = new TestConnection;
  // On refusal the connection is deleted here, null is returned and the caller's pointer is left
  // as it was.
  if (!comm_accept_connection(&manager->core, made, link, 0)) {
    delete made;
    return nullptr;
  }
  if (connection != nullptr) *connection = made;
  return made->session;
}

bool SlotHarness::pump_until(const char* what, const std::function<bool()>& condition) {
  return wait_for(what, [&] {
    // The condition is tested on both sides of the pass: one that already holds costs no pass, and
    // one the pass makes true is seen at once.
    if (condition()) return true;
    comm_run_timers(manager);
    return condition();
  });
}

uint32_t SlotHarness::slots_in_use() {
  uint32_t n = 0;
  for (uint32_t p = 1; p <= server->slots.created.load(); ++p) {
    if ((conn_slot_at(&server->slots, p)->flags.load() & SLOT_FLAG_IN_USE) != 0) ++n;
  }
  return n;
}

namespace {
class StopWorkerItem final : public WorkItem {
 public:
  int run(TaskContext*) override { return 0; }
};
}  // namespace

void with_workers(TaskMode mode, int workers, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    TaskGroup group(workers);
    for (int w = 0; w < workers; ++w) {
      group.spawn([] {
        sched_task_register();
        thr_work_loop();
        sched_task_unregister();
      });
    }
    TaskGroup main(1);
    main.spawn(body);
    main.wait("the test body");
    // The items are posted by address, so the vector gets its full size at once and lives until
    // the group wait below is over. They are posted after the body has ended, one for each worker,
    // so slots are still drained while the body runs.
    std::vector<StopWorkerItem> stops(static_cast<size_t>(workers));
    for (auto& s : stops) thr_post_work(&s);
    group.wait("the worker tasks to stop");
  });
}

Bytes connect_packet(const ConnectRecord& record) {
  // The body is one length byte followed by the record. Scrambling comes last because it works on
  // the finished packet, whose status byte already carries the scrambled flag.
  Bytes body(CONNECT_RECORD_SIZE + 1);
  body[0] = CONNECT_RECORD_SIZE;
  connect_record_encode(record, body.data() + 1);
  Bytes bytes = packet(PACKET_TYPE_CONNECT, PACKET_STATUS_END_OF_MESSAGE | PACKET_STATUS_SCRAMBLED, body);
  packet_scramble(bytes.data());
  return bytes;
}

ConnectRecord connect_request() {
  ConnectRecord r;
  r.record_length = CONNECT_RECORD_SIZE;
  r.version = 2;
  r.encryption_level = 6;
  r.protocol_level = 6;
  r.packet_size = 1460;
  r.liveness_timeout = -1;
  r.idle_timeout = -1;
  std::memcpy(r.charset_name, "utf8", 4);
  return r;
}

bool decode_reply(Bytes bytes, ConnectRecord* reply) {
  // The size test comes first because it covers every byte read below: 4 header bytes, the length
  // byte at offset 4 and the record from offset 5. The length byte is compared after unscrambling,
  // and since the packet is passed by value the caller's bytes do not change.
  if (bytes.size() < 4 + 1 + CONNECT_RECORD_SIZE || bytes[0] != PACKET_TYPE_CONNECT) return false;
  if ((bytes[1] & PACKET_STATUS_SCRAMBLED) != 0) packet_unscramble(bytes.data());
  if (bytes[4] != CONNECT_RECORD_SIZE) return false;
  return connect_record_decode(bytes.data() + 5, CONNECT_RECORD_SIZE, reply);
}

}  // namespace slottest
