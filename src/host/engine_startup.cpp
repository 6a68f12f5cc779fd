// The engine's start-up sequence and its shutdown: see engine_startup.h.
#include "host/engine_startup.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "cache/cache_sizing.h"
#include "cache/page_cache.h"
#include "cache/page_io_request.h"
#include "catalog/database_file_table.h"
#include "catalog/heap_page_store.h"
#include "statements/statement_heap.h"
#include "catalog/database_list.h"
#include "comm/comm_manager.h"
#include "comm/link_properties.h"
#include "comm/native_channel.h"
#include "comm/protocol_settings.h"
#include "comm/negotiation.h"
#include "comm/slot_owner.h"
#include "comm/tcp_link.h"
#include "comm/value_service.h"
#include "host/command_line_options.h"
#include "host/process_entry.h"
#include "platform/file_io.h"
#include "platform/file_temp.h"
#include "runtime/cache_page_size.h"
#include "runtime/component_host.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/page_source_services.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/server_settings.h"
#include "runtime/shared_mutex.h"
#include "runtime/startup_context.h"
#include "runtime/task.h"
#include "runtime/task_registry.h"
#include "runtime/temp_directory.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/work.h"
#include "runtime/message_catalog.h"
#include "server/checkpoint_scheduler.h"
#include "server/client_channel.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "server/database_start_services.h"
#include "server/engine_services.h"
#include "server/login.h"
#include "server/request_dispatcher.h"
#include "server/request_log.h"
#include "server/server.h"
#include "server/server_stop.h"
#include "txn/distributed_transactions.h"
#include "server/server_stop_requests.h"
#include "server/startup_registry.h"
#include "server/startup_worker.h"
#include "sql/sql_component.h"
#include "statements/authority.h"
#include "statements/statement_execution.h"
#include "values/message_timestamp.h"
#include "values/type_descriptor.h"

std::atomic<bool> g_engine_stop_requested{false};
std::atomic<bool> g_engine_shut_down{false};

namespace {

StartupRecord* g_record = nullptr;         // the start arguments' record, until srv_run frees it
std::atomic<int> g_start_status{0};
std::atomic<bool> g_engine_stopping{false};
std::atomic<bool> g_final_cleanup_done{false};
std::atomic<bool> g_diagnostics{false};
char* g_server_name_copy = nullptr;        // the name the communication start uses
NativeChannelMaker g_native_channel_maker = nullptr;
uint32_t g_workers_started = 0;
bool g_page_io_started = false;           // cache_io_start ran (stopped at shutdown)

// ---- Services the lower folders reach ----

class HostStopServices final : public ServerStopServices {
 public:
  void request_shutdown() override { gui_request_shutdown(); }
  void stop_links() override { srv_stop_links(); }
};
HostStopServices g_stop_services;

// The communication manager's start-up worker: owners are connection slots; a wake reaches
// the server's start-up worker, whose service thread runs the passes.
class HostCommWorker final : public CommStartupWorker {
 public:
  SessionOwner* owner_for_session(CommOwnerWord) override { return comm_slot_owner_create(); }
  void wake() override {
    if (StartupWorker* w = g_startup_worker; w != nullptr) w->wake();
  }
};
HostCommWorker* g_comm_worker = nullptr;

class HostPassHooks final : public StartupWorkerPassHooks {
 public:
  int run_timers() override { return g_comm_manager != nullptr ? comm_run_timers(g_comm_manager) : 0; }
  bool next_deadline(uint32_t* ms) override {
    if (g_comm_manager == nullptr) return false;
    bool set = comm_next_deadline(g_comm_manager, ms);
    // Released sessions are freed once their connections have finished: look again soon.
    if (comm_closed_sessions_waiting(g_comm_manager) && (!set || *ms > SLOT_WORKER_CLOSED_RECHECK_MS)) {
      *ms = SLOT_WORKER_CLOSED_RECHECK_MS;
      set = true;
    }
    return set;
  }
};
HostPassHooks g_pass_hooks;

void* comm_allocate(size_t size) { return mem_alloc(size); }
void comm_release(void* block) { mem_free(block); }
void* comm_reallocate(void* block, size_t size) { return mem_realloc(block, size); }
void comm_message(CommOwnerWord, const char* line) {
  char text[COMM_LINE_SIZE + 1];
  std::snprintf(text, sizeof text, "%s", line);
  text[std::strcspn(text, "\n")] = '\0';
  msg_print_line(text);
}
void comm_error_message(CommOwnerWord owner, const char* line) {
  comm_message(owner, line);
  msg_print_line("");
}
int comm_diagnostics(CommOwnerWord) { return srv_is_diagnostic() ? 1 : 0; }

// ---- Work items ----

struct DatabaseStartRequest final : WorkItem {
  StartupRecord* record = nullptr;
  uint32_t index = 0;
  Semaphore* done = nullptr;
  int run(TaskContext*) override;
};

int DatabaseStartRequest::run(TaskContext*) {
  StartupDatabaseEntry& e = record->entries[index];
  DatabaseStartDesc desc{e.file_name, e.database_name, e.open_flags, e.key_text, record->context.recovery_file_name,
                         e.prompt_for_key, e.make_when_absent};
  Database* database = nullptr;
  e.start_result = srv_database_start_services()->start_database(desc, &database);
  e.database = database;
  Semaphore* semaphore = done;
  delete this;
  sem_post(semaphore);
  return 1;
}

// Starts every database of the record in parallel, one work item each on the engine worker
// tasks, and returns when all have ended; each entry's start_result holds its outcome.
void srv_run_database_start(StartupRecord* r) {
  const uint32_t count = r->context.database_count;
  Semaphore done;
  for (uint32_t k = 1; k <= count; ++k) {
    auto* request = new DatabaseStartRequest();
    request->record = r;
    request->index = k;
    request->done = &done;
    req_post_work(request);
  }
  for (uint32_t k = 1; k <= count; ++k) sem_wait(&done);
}

// Passed on from task to task: each engine worker task that takes it posts it again and
// ends.
struct FinalWorkItem final : WorkItem {
  int run(TaskContext*) override {
    thr_post_work(this);
    return 0;
  }
};
FinalWorkItem* g_final_item = nullptr;

void engine_worker_main() { req_worker_task_main(nullptr); }

uint32_t count_or_zero(const StartupRecord* r) { return r->context.database_count; }

void show_error(MessageNumber number, const char* argument) {
  char text[512];
  msg_format(number, text, sizeof text, argument);
  msg_show_error_box(text, 0);
}

void print_numbered(MessageNumber number, const char* a1, const char* a2 = nullptr, const char* a3 = nullptr) {
  char text[512];
  msg_format(number, text, sizeof text, a1, a2, a3);
  msg_print_line(text);
}

// Hands the record's settings to the layers that read them.
void apply_settings(StartupRecord* r) {
  ServerOptionSettings& s = r->settings;
  g_stop_engine_rule.store(s.stop_engine_rule);
  g_stop_database_rule.store(s.stop_database_rule);
  // Who may load and unload data (-gl) and use the database-file statements (-gu).
  g_load_unload_rule = s.load_rule;
  g_file_admin_rule = s.utility_rule;
  g_processors_used = s.processors_used;
  g_completion_workers = s.completion_workers;
  thr_request_thread_mode(s.thread_mode != 0);
  g_diagnostics.store(s.diagnostics != 0);
  g_server_option_flags = r->entries[0].open_flags;
  srv_set_stop_flags(r->entries[0].open_flags);
  // The request log (-zr/-hz level, -zo file, -zs size limit): a file that cannot be
  // opened leaves its entries on the console.
  const int32_t request_log_level =
      s.request_log_level >= 0 ? s.request_log_level : g_request_log_level.load(std::memory_order_relaxed);
  if (!rlog_start(request_log_level, r->context.request_log_name, r->context.request_log_size_limit)) {
    msg_print_line("Request log: the file cannot be opened; entries go to the console");
  }
  // -zl: statement texts are captured (each connection keeps its last one) for the request
  // log; the switch the log's property reads and the server's switch are the same setting.
  if (s.statement_capture) {
    srv_set_statement_text_retention(true);
    g_request_log_statement_capture.store(true);
  }
  // -tmf, -tmt: a failed outcome question tolerated, and the time the coordinator is given.
  dtc_set_outcome_settings(s.coordinator_tolerant != 0, s.coordinator_timeout);
  g_server_name = s.server_name;
  if (s.trace_size_limit != 0) trc_set_size_limit(s.trace_size_limit);
  // The priority class: idle runs at the lowest priority, high above normal (which needs the
  // privilege to raise it; without it the server keeps the normal priority).
  if (s.priority_class != 0) {
    const int nice_value = s.priority_class == 0x40 ? 19 : s.priority_class == 0x80 ? -5 : 0;
    if (setpriority(PRIO_PROCESS, 0, nice_value) != 0) {
      // Not allowed to raise it: stays as it was.
    }
  }
  // Packet compression: -pc grants it to every client that can compress; -pt is the
  // threshold of clients that name none.
  g_negotiation_defaults.compression_forced = s.compression_allowed != 0;
  if (s.compression_threshold != 0) g_negotiation_defaults.compression_threshold = uint16_t(s.compression_threshold);
  // The encryption kinds move to the communication layer's list.
  g_comm_encryption_kinds = s.encryption_kinds;
  while (!list_is_empty(&s.encryption_list)) {
    ListNode* n = s.encryption_list.next;
    list_node_unlink(n);
    list_insert_before(&g_comm_encryption_list, n);
  }
  r->protocol.encryption_kinds = &g_comm_encryption_list;
  // The native channel's factory, in the process's settings and in the record's (which the
  // manager takes); a maker installed with srv_set_native_channel_maker takes its place.
  comm_install_channel_factory(&g_protocol_settings);
  comm_install_channel_factory(&r->protocol);
  if (g_native_channel_maker != nullptr) {
    r->protocol.create_channel = srv_create_client_channel;
    r->protocol.destroy_channel = srv_destroy_client_channel;
  }
  g_startup_context = &r->context;
}

}  // namespace

void srv_set_native_channel_maker(NativeChannelMaker maker) { g_native_channel_maker = maker; }

SqlComponentInterface* srv_install_sql_component() {
  static std::once_flag once;
  static SqlComponentInterface* component = nullptr;
  std::call_once(once, [] {
    // Kept for the life of the process, as the component it holds (no destructor at exit
    // runs while parked engine threads may still read the component).
    auto* host = new ComponentHost();
    comm_install_value_service(host);
    if (sqlc_create_component(COMPONENT_INTERFACE_VERSION, host, 0) != COM_OK || host->sql_component == nullptr) return;
    void* own = nullptr;
    // The reference taken here is the process's own, never released.
    if (host->sql_component->component->query_interface(IID_SQL_COMPONENT, &own) == COM_OK)
      component = static_cast<SqlComponentInterface*>(own);
    // The connections' parse sites name it.
    stmt_set_sql_component(component);
  });
  return component;
}

bool srv_is_diagnostic() { return g_diagnostics.load(); }

uint32_t srv_worker_count(int32_t setting) {
  if (setting <= 0) return 20;
  if (setting == 1) return 2;
  return uint32_t(setting);
}

uint32_t srv_worker_stack_bytes(int32_t setting) {
  if (setting <= 0) return 0;
  const uint64_t bytes = uint64_t(setting) * 4;
  return bytes > 32768 ? 32768 : uint32_t(bytes);
}

uint64_t srv_thread_address_space(uint32_t workers, uint32_t completion_workers) {
  return uint64_t(workers + completion_workers + 6) * 32 * 1024;
}

ClientChannel* srv_create_client_channel(SessionStream* session, int type) {
  if (type == 1 && g_native_channel_maker != nullptr) return g_native_channel_maker(session);
  return nullptr;  // TDS waits for its channel; other types have none
}

void srv_destroy_client_channel(ClientChannel* channel) { delete channel; }

StartupRecord* srv_start_from_args(int count, char** vector, int* status) {
  StartupRecord* record = opts_parse_command_line(count, vector, status);
  if (record == nullptr) {
    srv_final_cleanup();
    return nullptr;
  }
  // A second server of the same name: its lock file is held.
  const int lock = host_take_server_lock(record->settings.server_name);
  if (lock != 0) {
    if (lock == 1) {
      show_error(MSG_SRV_RUNNING_SAME_NAME, record->settings.server_name);
    } else {
      char text[512];
      msg_format(MSG_SRV_LOCK_FAILED, text, sizeof text, record->settings.server_name, errno);
      msg_show_error_box(text, 0);
    }
    srv_free_startup_context(record);
    *status = SRV_START_USAGE;
    return nullptr;
  }
  return record;
}

int gui_start_server(int count, char** vector) {
  int status = 0;
  StartupRecord* record = srv_start_from_args(count, vector, &status);
  if (record == nullptr) {
    gui_finish_handshake(status);
    return status == SRV_START_USAGE ? SRV_START_USAGE : SRV_START_REFUSED_LINE;
  }
  apply_settings(record);
  g_record = record;
  struct Start {
    int status;
  } start{0};
  const bool ran = thr_run_as_first_task(
      [](void* data) {
        auto* s = static_cast<Start*>(data);
        sched_task_register();
        if (thr_start_task_thread(&srv_engine_thread_main, THREAD_STACK_SIZE, 0) == nullptr) {
          s->status = SRV_START_NO_MEMORY;
        } else {
          s->status = gui_thread_main();
        }
        sched_task_unregister();
      },
      &start, 0);
  status = ran ? start.status : SRV_START_NO_MEMORY;
  if (status != 0) gui_finish_handshake(status);
  host_release_server_lock();
  return status;
}

void srv_engine_thread_main() {
  sched_task_register();
  const int status = srv_run(g_record);
  g_record = nullptr;
  g_start_status.store(status);
  sched_task_unregister();
  host_post_event(HOST_EVENT_START_DONE);
}

int srv_engine_start_status() { return g_start_status.load(); }

int srv_run(StartupRecord* record) {
  // The server name stays for the whole run (g_server_name); the rest of the record goes.
  g_server_name_copy = record->settings.server_name;
  record->settings.server_name = nullptr;
  g_server_name = g_server_name_copy;
  int status = srv_initialise(record);
  if (status != 0) {
    g_startup_context = nullptr;
    srv_free_startup_context(record);
    return status;
  }
  status = srv_start_communication(record, g_server_name_copy != nullptr ? g_server_name_copy : SRV_DEFAULT_SERVER_NAME);
  if (status != 0) {
    srv_shutdown();
    g_startup_context = nullptr;
    srv_free_startup_context(record);
    return status;
  }
  print_numbered(MSG_SRV_READY, nullptr);
  g_startup_context = nullptr;
  srv_free_startup_context(record);
  return 0;
}

int srv_initialise(StartupRecord* r) {
  msg_log_open(r->context.trace_file_name);
  const bool quiet = (r->entries[0].open_flags & DBF_QUIET) != 0;
  if (!quiet) {
    msg_print_line(SRV_BANNER_FIRST_LINE);
    char line[512];
    for (MessageNumber n = MSG_SRV_BANNER_FIRST; msg_get_text(n, line, sizeof line) > 0; ++n) msg_print_line(line);
    msg_print_line("");
  }
  // Database names: derived from the file names where not given; duplicates refused.
  for (uint32_t i = 1; i <= r->context.database_count; ++i) {
    StartupDatabaseEntry& e = r->entries[i];
    if (e.database_name == nullptr) {
      char* name = nullptr;
      if (db_name_from_file(e.file_name, &name) && name != nullptr) {
        e.database_name = strdup(name);
        mem_free(name);
      }
      if (e.database_name == nullptr) {
        char text[512];
        msg_format(MSG_SRV_DATABASE_UNNAMED, text, sizeof text, SRV_UNNAMED_DATABASE_TEXT, e.file_name);
        msg_show_error_box(text, 0);
        return SRV_START_USAGE;
      }
    }
    for (uint32_t j = 1; j < i; ++j) {
      if (strcasecmp(r->entries[j].database_name, e.database_name) == 0) {
        show_error(MSG_SRV_DUPLICATE_DATABASE, e.database_name);
        show_error(MSG_SRV_NAMES_REFUSED, nullptr);
        return SRV_START_USAGE;
      }
    }
  }
  // Leftover temporary files of ended instances, only in this user's own directory.
  if (const char* base = file_temp_dir_from_env(); base != nullptr) {
    uint32_t removed = 0;
    plat_temp_remove_stale(base, SRV_TEMP_FILE_PREFIX, &removed);
  }
  // The page size: 2 KB without databases, else at least 1 KB and the largest of the files'
  // headers; a given size stays in force.
  uint32_t shift = count_or_zero(r) == 0 ? 11 : 10;
  for (uint32_t i = 1; i <= r->context.database_count; ++i) {
    const uint32_t file_shift = srv_database_start_services()->file_page_shift(r->entries[i].file_name);
    if (file_shift > shift) shift = file_shift;
  }
  if (r->context.page_shift != 0) {
    if (r->context.page_shift < shift) print_numbered(MSG_SRV_PAGE_SIZE_SMALL, nullptr);
  } else {
    r->context.page_shift = shift;
  }
  // The page cache, which becomes the engine heaps' page source; then the global heap on a
  // page of its own.
  // The default cache is sized within the bytes of the database files to be started.
  uint64_t files_total = 0;
  for (uint32_t i = 1; i <= r->context.database_count; ++i) {
    const char* name = r->entries[i].file_name;
    const int fd = name != nullptr ? plat_file_open_regular(name, O_RDONLY) : -1;
    if (fd < 0) continue;  // a file the start makes, or one it will refuse
    uint64_t bytes = 0;
    if (plat_file_size(fd, &bytes) == 0) files_total += bytes;
    plat_file_close(fd);
  }
  if (cache_create_from_context(&r->context, files_total) == 0) {
    show_error(MSG_CACHE_NOT_BUILT, nullptr);
    return SRV_START_NO_MEMORY;
  }
  {
    int32_t physical = -1;
    void* page = page_source_take_buffer(&physical);
    if (page == nullptr) {
      show_error(MSG_CACHE_NOT_BUILT, nullptr);
      return SRV_START_NO_MEMORY;
    }
    heap_init_shared(page, physical, g_cache_page_size.load());
  }
  // The page-I/O service: every write of a cached page takes one of its request records.
  cache_io_start();
  g_page_io_started = true;
  // With dynamic sizing the cache follows its load and the free memory from here on.
  cache_resizer_start(static_cast<int32_t>(CACHE_RESIZE_PERIOD_MS));
  // The SQL language component, which resolves built-in function names through the
  // engine's value service; then the server object, the data types, the services of the
  // lower folders.
  if (srv_install_sql_component() == nullptr) return SRV_START_NO_MEMORY;
  Server* server = srv_create_server(uint32_t(r->settings.connection_limit));
  if (server == nullptr) return SRV_START_NO_MEMORY;
  type_register_builtins();
  srv_set_stop_services(&g_stop_services);
  srv_install_database_life();
  srv_install_engine_services();
  conn_install_user_services();
  // Statement heaps and other pageable heaps are written out to the databases' temporary
  // files; their records' relocation data is registered before any heap is made.
  db_install_heap_page_services();
  scope_register_relocation();
  ckpt_scheduler_install_hooks();
  // Engine worker tasks.
  const uint32_t workers = srv_worker_count(r->settings.worker_count);
  // A fiber's stack is never smaller than the package's own (1 MiB with its guard page): the
  // setting's 32 KB bound was made for another machine's stacks.
  const uint32_t stack = std::max(srv_worker_stack_bytes(r->settings.task_stack_setting), THREAD_STACK_SIZE);
  const uint32_t before = srv_engine_worker_tasks();
  g_workers_started = 0;
  for (uint32_t i = 0; i < workers; ++i) {
    if (thr_start_task_thread(&engine_worker_main, stack, 0) == nullptr) break;
    ++g_workers_started;
  }
  while (srv_engine_worker_tasks() < before + g_workers_started) thr_yield();
  // Every database in parallel, one work item each; then the results in entry order.
  const uint32_t count = r->context.database_count;
  // The terminal prompt for a missing key is asked only when a database asked for it (-ep);
  // otherwise a start without its key fails as one with a missing key.
  bool prompt_for_key = false;
  for (uint32_t k = 1; k <= count; ++k) prompt_for_key = prompt_for_key || r->entries[k].prompt_for_key != 0;
  db_set_key_sources(nullptr, prompt_for_key);
  if (count > 0) {
    srv_run_database_start(r);
    bool key_failed = false, failed = false, quiet_stop = false;
    for (uint32_t k = 1; k <= count; ++k) {
      const StartupDatabaseEntry& e = r->entries[k];
      if (e.start_result == DB_START_OK) continue;
      if (e.start_result == DB_START_QUIET_STOP) {
        quiet_stop = true;
        continue;
      }
      if (e.start_result == DB_START_NOT_AVAILABLE) {
        show_error(MSG_SRV_DATABASE_UNAVAILABLE, e.file_name);
      } else {
        char text[384];
        // The result's text names the file when the start gave no text of its own.
        msg_format_result_code(e.start_result, text, sizeof text, e.text_a[0] != '\0' ? e.text_a : e.file_name, nullptr);
        msg_show_error_box(text, 0);
      }
      if (e.start_result == DB_START_KEY_MISSING || e.start_result == DB_START_KEY_WRONG) key_failed = true;
      else failed = true;
    }
    if (key_failed || failed || quiet_stop) {
      srv_shutdown();
      return key_failed ? SRV_START_KEY_WRONG : failed ? SRV_START_DATABASE_FAILED : SRV_START_QUIET_STOP;
    }
  }
  std::srand(1);
  return 0;
}

int srv_start_communication(StartupRecord* r, const char* server_name) {
  char name[SRV_NAME_MAX + 1];
  std::snprintf(name, sizeof name, "%s", server_name);
  for (char* p = name; *p != '\0'; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));

  g_startup_worker = new StartupWorker(r->context.stop_time, &g_pass_hooks);
  g_comm_worker = new HostCommWorker();
  static const CommCallbacks callbacks = {comm_allocate, comm_release, comm_reallocate, comm_message,
                                          comm_error_message, comm_diagnostics, comm_message, 0};
  CommManager* manager = nullptr;
  if (comm_manager_create(&manager, g_comm_worker, r->protocol.packet_size, &callbacks, 0) != 0) {
    delete g_startup_worker;
    g_startup_worker = nullptr;
    delete g_comm_worker;
    g_comm_worker = nullptr;
    show_error(MSG_SRV_COMM_NOT_STARTED, nullptr);
    return SRV_START_COMM_FAILED;
  }
  g_comm_manager = manager;
  // No transport-encryption library is built: kind 2 alone refuses the start, else it is
  // left out.
  if ((g_comm_encryption_kinds & 4) != 0) {
    if (g_comm_encryption_kinds == 4) {
      show_error(MSG_SRV_TLS_UNAVAILABLE, nullptr);
      return SRV_START_COMM_FAILED;
    }
    for (ListNode* n = g_comm_encryption_list.next; n != &g_comm_encryption_list;) {
      auto* e = static_cast<CommEncryptionEntry*>(n);
      n = n->next;
      if (e->kind == 2) {
        list_node_unlink(e);
        std::free(e->parameters);
        delete e;
      }
    }
    g_comm_encryption_kinds &= ~4u;
    if (srv_is_diagnostic()) print_numbered(MSG_SRV_TLS_DROPPED, nullptr);
  }
  // The shared-memory transport is not built yet: the host installs no constructor for it,
  // so it is started as switched off rather than failing every start.
  r->protocol.shared_memory_off = 1;
  comm_set_protocol_settings(manager, &r->protocol);
  comm_install_defaults_services();
  comm_install_link_services();
  comm_install_slot_services();
  req_install_dispatcher();
  srv_install_stop_requests();
  login_set_server_name(g_server_name_copy != nullptr ? g_server_name_copy : server_name);
  tcp_link_install();

  char message[COMM_LINE_SIZE] = {};
  uint32_t started = 0;
  bool ok = comm_start_shared_memory(manager, name, &started, message, 0);
  if (ok || started != 0) {
    uint32_t more = 0;
    message[0] = '\0';
    ok = r->settings.links_text != nullptr
             ? comm_start_links_from_text(r->settings.links_text, manager, name, &more, message, 0)
             : comm_start_default_links(manager, name, &more, message, 0);
    if (ok && srv_start_comm_service_thread(g_startup_worker)) return 0;
  }
  if (message[0] != '\0') {
    message[std::strcspn(message, "\n")] = '\0';
    msg_show_error_box(message, 0);
  }
  return SRV_START_COMM_FAILED;
}

// ---- Stop ----------------------------------------------------------------------------------

void srv_stop_links() {
  if (g_comm_manager != nullptr) comm_stop_links(g_comm_manager);
}

void srv_shutdown_communication() {
  if (g_startup_worker != nullptr) g_startup_worker->stop();
  if (CommManager* manager = g_comm_manager; manager != nullptr) {
    while (comm_run_timers(manager) == 5) {
    }
    comm_manager_destroy(manager, false);
    g_comm_manager = nullptr;
  }
  delete g_comm_worker;
  g_comm_worker = nullptr;
  delete g_startup_worker;
  g_startup_worker = nullptr;
}

void srv_post_final_work_item() {
  if (g_final_item == nullptr) g_final_item = new FinalWorkItem();
  thr_post_work(g_final_item);
}

void srv_remove_tray_icon() {}

void srv_stop_and_wait() {
  if (g_engine_shut_down.load()) return;
  gui_post_close();
  while (!g_engine_shut_down.load()) usleep(10000);
}  // the tray icon is a state-only object on Linux

int srv_stop_activity() {
  Server* server = g_server.load();
  if (server == nullptr) return 0;
  {
    QueueLockGuard guard(&server->mutex);
    server->stop_state.store(SRV_STOPPING);
  }
  srv_stop_links();
  srv_database_start_services()->close_all_databases();
  srv_shutdown_communication();
  // The idle writer's steps run on engine worker tasks: its timer closes while they still
  // take work (a step posted after they ended would never run, and the close would wait
  // for it for ever).
  if (g_page_io_started) {
    cache_resizer_stop();  // its passes run on the worker tasks too
    cache_io_stop();
    g_page_io_started = false;
  }
  srv_post_final_work_item();
  // After a fatal error a worker may wait for ever on what an unwound task held: the wait
  // for the workers is bounded then, and the stop goes on without them.
  const bool failed = g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SRV_FATAL_STOP_WAIT_MS);
  while (srv_engine_worker_tasks() != 0) {
    if (failed && std::chrono::steady_clock::now() > give_up) break;
    thr_yield();
  }
  srv_remove_tray_icon();
  {
    QueueLockGuard guard(&server->mutex);
    server->stop_state.store(SRV_STOPPED);
  }
  return 1;
}

void srv_shutdown() {
  if (srv_stop_activity() == 0) return;
  if (g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS) {
    // After a fatal error, tasks that never ended may still reach the engine's services and
    // the server record: nothing they use is freed. The stop is reported and the process
    // ends (host_exit_after_fatal_stop), leaving the databases to their next start's recovery.
    char run_dir[1024] = {};
    host_run_directory(run_dir, sizeof run_dir);
    srv_log_database_event(3, g_server_name != nullptr ? g_server_name : SRV_DEFAULT_SERVER_NAME, run_dir);
    return;
  }
  timer_service_stop();
  srv_remove_engine_services();
  rlog_stop();
  srv_remove_stop_requests();
  srv_set_stop_services(nullptr);
  if (Server* server = g_server.load(); server != nullptr && conn_count_clients() == 0) srv_release_server(server);
  // The server's "path" is its run directory, where its lock file lives.
  char run_dir[1024] = {};
  host_run_directory(run_dir, sizeof run_dir);
  srv_log_database_event(3, g_server_name != nullptr ? g_server_name : SRV_DEFAULT_SERVER_NAME, run_dir);
  srv_final_cleanup();
  msg_log_close();
}

void srv_stop_engine() {
  if (g_engine_stopping.exchange(true)) return;
  srv_shutdown();
  g_engine_shut_down.store(true);
  print_numbered(MSG_SRV_STOPPED, nullptr);
}

void srv_log_database_event(int kind, const char* name, const char* path) {
  if ((g_server_option_flags & SERVER_OPTION_QUIET) != 0 || kind < 0 || kind > 3) return;
  char when[100];
  msg_format_timestamp(when, sizeof when, date_now());
  const char* shown = path != nullptr ? path : "";
  if (kind == 1 || kind == 2) {
    const char* slash = std::strrchr(shown, '/');
    if (slash != nullptr) shown = slash + 1;
  }
  static constexpr MessageNumber numbers[] = {MSG_SRV_DATABASE_STARTED, MSG_SRV_DATABASE_STARTING,
                                              MSG_SRV_DATABASE_STOPPED, MSG_SRV_SERVER_STOPPED};
  char line[512];
  msg_format(numbers[kind], line, sizeof line, name != nullptr ? name : "", shown, when);
  msg_print_line(line);
}

void srv_final_cleanup() {
  if (g_final_cleanup_done.exchange(true)) return;
  while (!list_is_empty(&g_comm_encryption_list)) {
    auto* e = static_cast<CommEncryptionEntry*>(g_comm_encryption_list.next);
    list_node_unlink(e);
    std::free(e->parameters);
    delete e;
  }
  g_comm_encryption_kinds = 0;
  g_server_name = nullptr;
  std::free(g_server_name_copy);
  g_server_name_copy = nullptr;
}
