// See client_server_support.h.
#include "client/client_server_support.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "catalog/user_directory.h"
#include "comm/comm_callbacks.h"
#include "comm/comm_manager.h"
#include "comm/native_channel.h"
#include "comm/protocol_settings.h"
#include "comm/session_stream.h"
#include "comm/slot_owner.h"
#include "comm/tcp_link.h"
#include "runtime/engine_heap_harness.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/work.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "server/request_dispatcher.h"
#include "server/server.h"
#include "txn/lock_services.h"

namespace client_test {

namespace {

// Runs a Rowan server inside the test process and answers its login and user requests from a small
// fixed table. The ServerHarness constructor installs the service seams, then creates the
// database, the server, the communication manager and the listening link; its destructor takes
// them down. A login checks its password in TestLogin against the TestUsers map and takes a
// counted user record, while find_database binds the harness's one database to the current task.
// with_server_tasks registers worker tasks first, runs the test body, which creates the harness,
// and then stops the workers.
struct ClientEnvironment : testing::Environment {
  void SetUp() override {
    // gtest can set environments up again when a run is repeated; the flag keeps the heaps and the
    // message catalog to one initialization per process.
    static bool done = false;
    if (done) return;
    done = true;
    test_heaps_init(4096);
    msg_catalog_open(nullptr, nullptr, nullptr);
  }
};
// gtest owns the environment and deletes it. The variable exists so that registration happens
// during static initialization, before the tests start.
[[maybe_unused]] testing::Environment* const g_client_environment =
    testing::AddGlobalTestEnvironment(new ClientEnvironment);

void* cb_alloc(size_t size) { return std::malloc(size); }
void cb_free(void* block) { std::free(block); }
void* cb_realloc(void* block, size_t size) { return std::realloc(block, size); }
void cb_line(CommOwnerWord, const char*) {}
int cb_diagnostics(CommOwnerWord) { return 0; }
const CommCallbacks kServerCallbacks = {cb_alloc, cb_free, cb_realloc, cb_line, cb_line, cb_diagnostics, cb_line, 0};

class StopItem final : public WorkItem {
 public:
  int run(TaskContext*) override { return 0; }
};

// Passwords are compared in constant time, as the user directory does.
bool same_secret(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  // A length difference already sets diff, so a matching prefix is not enough: stored "sql"
  // against given "sq" starts at 1 and stays nonzero. The loop has no early exit and reads 0 past
  // the end of the stored password.
  uint8_t diff = static_cast<uint8_t>(a.size() != n);
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(b[i] ^ (i < a.size() ? a[i] : 0));
  return diff == 0;
}

}  // namespace

// ---- Users -----------------------------------------------------------------------------------

TestUsers::TestUsers() {
  uint32_t id = 1;
  // The map iterates in name order, not in the order written here, so alice gets id 1 and dba id
  // 2.
  for (const auto& [name, password] : std::map<std::string, std::string>{{"dba", "sql"}, {"alice", "Tr1cky;pw"}}) {
    auto* record = new CatalogUser();
    record->user_id = id++;
    record->name = static_cast<char*>(mem_dup(name.c_str(), name.size() + 1));
    users[name] = Entry{password, record};
  }
}

TestUsers::~TestUsers() {
  // Records are freed whatever their reference count, so nothing may still hold a user when the
  // table goes.
  for (auto& [name, entry] : users) {
    mem_free(entry.record->name);
    delete entry.record;
  }
}

CatalogUser* TestUsers::user_by_id(uint32_t id) {
  for (auto& [name, entry] : users) {
    if (entry.record->user_id == id) {
      // Both lookups hand out a counted reference, which the caller gives back through
      // user_release.
      entry.record->refs.fetch_add(1);
      return entry.record;
    }
  }
  return nullptr;
}

CatalogUser* TestUsers::user_by_name(const char* name) {
  auto it = users.find(name != nullptr ? name : "");
  if (it == users.end()) return nullptr;
  it->second.record->refs.fetch_add(1);
  return it->second.record;
}

const char* TestUsers::user_name(const CatalogUser* user) { return user != nullptr ? user->name : ""; }
uint32_t TestUsers::user_id_of(const CatalogUser* user) { return user != nullptr ? user->user_id : 0; }
void TestUsers::user_release(CatalogUser* user) {
  // Only the count drops; the record lives until the table is destroyed. Tests can therefore check
  // that a user's count is back at 0 once all connections have ended.
  if (user != nullptr) user->refs.fetch_sub(1);
}

int32_t TestUsers::refs(const char* name) { return users.at(name).record->refs.load(); }

// ---- Login -------------------------------------------------------------------------------------

CatalogUser* TestLogin::verify_user(Database*, const char* user, const char* password) {
  // A null user is looked up as the empty name, which is not in the table, and so is refused like
  // an unknown one.
  auto it = users->users.find(user != nullptr ? user : "");
  if (it == users->users.end()) {
    refused.fetch_add(1);
    err_raise(ERR_LOGIN_INVALID);
    return nullptr;
  }
  // The null check must come first, because same_secret takes the length of the given password.
  if (password == nullptr || !same_secret(it->second.password, password)) {
    refused.fetch_add(1);
    err_raise(ERR_LOGIN_REFUSED);
    return nullptr;
  }
  verified.fetch_add(1);
  // The lookup adds the reference that release_user later drops.
  return users->user_by_name(user);
}

void TestLogin::release_user(CatalogUser* user) { users->user_release(user); }

Database* TestLogin::find_database(const char* name, const char*) {
  // A null name means the only database; any other name than "demo" finds nothing.
  if (name != nullptr && std::strcmp(name, "demo") != 0) return nullptr;
  TaskContext* task = thr_current_task();
  // Binding the task comes before the reference and the use count, so a failure here leaves
  // nothing to undo.
  if (sched_set_database(task, database) == 0) return nullptr;
  db_add_ref(database);
  database_uses.fetch_add(1);
  return database;
}

void TestLogin::release_database(Database* db) {
  TaskContext* task = thr_current_task();
  // The task is unbound only if it is bound to this very database, and before the reference that
  // keeps the database alive is dropped.
  if (task != nullptr && task->database == db) sched_clear_database(task);
  database_uses.fetch_sub(1);
  db_release(db);
}

// ---- The server ---------------------------------------------------------------------------------

ServerHarness::ServerHarness(uint32_t connection_limit) {
  // These seams are in place before the database is created, and the destructor clears them only
  // after releasing it.
  db_set_services(&users);
  dbopt_set_services(cat_option_services());
  lk_set_database_services(cat_lock_database_services());
  conn_install_services();
  DatabaseStartArgs args;
  args.header.page_size = 4096;
  args.header.format_version = 41;
  // Must agree with the page size above: 1 << 12 is 4096.
  args.page_shift = 12;
  args.no_file = true;
  args.name = "demo";
  args.file_path = "demo";
  database = db_create_started(args);
  EXPECT_NE(database, nullptr);
  if (database != nullptr && database->options == nullptr) {
    EXPECT_TRUE(dbopt_set_create(&database->options, database, nullptr, false));
  }
  login.users = &users;
  login.database = database;
  login_set_services(&login);

  // The global server is set aside here and put back by the destructor.
  previous = g_server.exchange(nullptr);
  server = srv_create_server(connection_limit);
  worker = new SlotStartupWorker;
  comm_set_packet_scrambler(nullptr);
  EXPECT_EQ(comm_manager_create(&manager, worker, 1460, &kServerCallbacks, 1), 0);
  ProtocolSettings settings;
  comm_protocol_settings_defaults(&settings);
  comm_install_channel_factory(&settings);
  comm_set_protocol_settings(manager, &settings);
  comm_install_slot_services();
  req_install_dispatcher();

  TcpLinkConfig config;
  std::snprintf(config.addresses[0], sizeof config.addresses[0], "%s", "127.0.0.1");
  config.address_count = 1;
  // Port 0 lets the system pick a free port; the number is read back from the link once it has
  // started.
  config.ports[0] = 0;
  config.port_count = 1;
  uint32_t status = LINK_CONSTRUCT_PENDING;
  link = tcp_link_create(worker, manager, "rowan_client_test", config, &status);
  EXPECT_NE(link, nullptr);
  if (link != nullptr) {
    const int32_t answer = link->start(manager->pools->default_pool, 0);
    EXPECT_EQ(answer, LINK_DONE);
    if (answer == LINK_DONE) {
      // The manager's list is changed under its lock. If the start fails, the link is deleted
      // instead and port stays 0, which a test can check.
      CommLockGuard guard(&manager->core.links.lock);
      list_insert_before(&manager->core.links.links, link);
      port = link->port;
    } else {
      delete link;
      link = nullptr;
    }
  }
  EXPECT_TRUE(worker->start_service(manager));
}

ServerHarness::~ServerHarness() {
  // The service thread stops before the manager it works on is destroyed.
  worker->stop_service();
  // The sessions still open end with their connections before the manager goes.
  comm_manager_destroy(manager, true);
  req_remove_dispatcher();
  comm_remove_slot_services();
  comm_set_packet_scrambler(nullptr);
  // Slot numbers start at 1, so the bound includes the last one created.
  for (uint32_t p = 1; p <= server->slots.created.load(); ++p) conn_slot_at(&server->slots, p)->flags.store(0);
  srv_release_server(server);
  g_server.store(previous);
  login_set_services(nullptr);
  if (database != nullptr) db_release(database);
  conn_set_services(nullptr);
  lk_set_database_services(nullptr);
  dbopt_set_services(nullptr);
  db_set_services(nullptr);
}

uint32_t ServerHarness::live_connections() {
  uint32_t n = 0;
  for (uint32_t p = 1; p <= server->slots.created.load(); ++p) {
    ConnectionSlot* slot = conn_slot_at(&server->slots, p);
    // Each slot is locked on its own, so the total is no snapshot of one moment; tests poll until
    // it settles.
    QueueLockGuard g(&slot->lock);
    if (slot->connection != nullptr) ++n;
  }
  return n;
}

uint32_t ServerHarness::client_connections() {
  QueueLockGuard g(&server->mutex);
  return server->client_connections;
}

void with_server_tasks(TaskMode mode, int workers, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    TaskGroup group(workers);
    std::atomic<int> registered{0};
    for (int w = 0; w < workers; ++w) {
      group.spawn([&registered] {
        sched_task_register();
        registered.fetch_add(1);
        thr_work_loop();
        sched_task_unregister();
      });
    }
    // The database made by the body takes run locks for the task numbers that exist then.
    wait_for("the worker tasks to register", [&] { return registered.load() == workers; });
    TaskGroup main(1);
    main.spawn(body);
    main.wait("the test body");
    // One item for each worker, since the group's wait ends only when all have left their loops.
    // The vector outlives that wait because the queue is given pointers into it.
    std::vector<StopItem> stops(static_cast<size_t>(workers));
    for (auto& s : stops) thr_post_work(&s);
    group.wait("the worker tasks to stop");
  });
}

}  // namespace client_test
