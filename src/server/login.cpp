// The login (login.h).
#include "server/login.h"
#include "server/server_stop.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "catalog/audit_records.h"
#include "catalog/database.h"
#include "catalog/database_list.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/database_start.h"
#include "catalog/option_set.h"
#include "catalog/user_directory.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/option_services.h"
#include "runtime/parameter_string.h"
#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "server/client_channel_texts.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/slot_session_services.h"
#include "server/statement_entry.h"
#include "statements/users_and_grants.h"

LoginCounters g_login_counters;
std::atomic<uint32_t> g_logins_disabled{0};
std::atomic<uint32_t> g_login_attempts{0};

namespace {

LoginServices g_real_login_services;
std::atomic<LoginServices*> g_server_login_services{nullptr};

// The server's name; guarded by the server mutex.
char g_login_server_name[251] = "";

// The message of a refused time-zone offset.
constexpr uint32_t MSG_TIMEZONE_REFUSED = 10072;

// The connection-string vector of one login; the password entry is wiped at the end.
struct LoginParams {
  StringVector vector;
  bool parsed = false;
  ~LoginParams() {
    if (!parsed) return;
    wipe_password();
    strvec_free(&vector);
  }
  void wipe_password() {
    if (vector.entries == nullptr || vector.count <= CONN_PARAM_PASSWORD) return;
    if (char* pw = vector.entries[CONN_PARAM_PASSWORD]) {
      volatile char* w = pw;
      for (size_t i = 0; pw[i] != '\0'; ++i) w[i] = 0;
    }
  }
  const char* entry(int n) const {
    if (!parsed || vector.entries == nullptr || n >= vector.count) return nullptr;
    const char* e = vector.entries[n];
    return e != nullptr && e[0] != '\0' ? e : nullptr;
  }
};

bool read_and_parse(ClientChannel* channel, const ClientRequest& request, LoginParams* params) {
  const char* text = nullptr;
  uint32_t length = 0;
  char* owned = nullptr;
  if (request.data != nullptr && request.length != 0) {
    text = reinterpret_cast<const char*>(request.data);
    length = request.length;
  } else if (request.length == CLIENT_REQUEST_LONG_FORM) {
    uint32_t total = 0;
    if (!channel->read_long_first_length(&total) || total > LOGIN_TEXT_LIMIT) {
      channel->end_long_value();
      err_raise(ERR_CLIENT_READ);
      return false;
    }
    owned = static_cast<char*>(mem_alloc(total + 1));
    uint32_t have = 0;
    while (have < total) {
      uint32_t got = 0;
      if (!channel->read_bytes(owned + have, total - have, &got) || got == 0) break;
      have += got;
    }
    const bool ended = channel->end_long_value() != 0;
    if (have != total || !ended) {
      volatile char* w = owned;
      for (uint32_t i = 0; i < have; ++i) w[i] = 0;
      mem_free(owned);
      err_raise(ERR_CLIENT_READ);
      return false;
    }
    text = owned;
    length = total;
  } else {
    err_raise(ERR_CLIENT_READ);
    return false;
  }
  params->parsed = channel->parse_parameters(text, length, &params->vector) != 0;
  if (owned != nullptr) {
    volatile char* w = owned;
    for (uint32_t i = 0; i < length; ++i) w[i] = 0;
    mem_free(owned);
  }
  if (!params->parsed) err_raise(ERR_CLIENT_READ);
  return params->parsed;
}

// The parameter text kept with the connection: every entry but the password.
char* connection_text(LoginParams* params) {
  char* saved = nullptr;
  if (params->vector.count > CONN_PARAM_PASSWORD) {
    saved = params->vector.entries[CONN_PARAM_PASSWORD];
    params->vector.entries[CONN_PARAM_PASSWORD] = nullptr;
  }
  char* text = param_format_connection(&params->vector);
  if (params->vector.count > CONN_PARAM_PASSWORD) params->vector.entries[CONN_PARAM_PASSWORD] = saved;
  return text;
}

bool database_audits(const Database* db) {
  return db != nullptr && (db->run_flags.load(std::memory_order_acquire) & DBRUN_AUDIT) != 0;
}

bool database_stopping(Database* db) {
  const uint32_t state = db->state.load(std::memory_order_acquire);
  return state == 2 || state == 3;
}

}  // namespace

// ---- Services -------------------------------------------------------------------------------

CatalogUser* LoginServices::verify_user(Database*, const char* user, const char* password) {
  return auth_verify_login(user, password, false);
}
void LoginServices::release_user(CatalogUser* user) { user_release(user); }
Database* LoginServices::find_database(const char* name, const char* file) {
  DatabaseList* list = srv_database_list();
  if (list == nullptr) return nullptr;
  return db_find_for_connect(list, name, file);
}
void LoginServices::release_database(Database* database) {
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->database == database) sched_clear_database(task);
  db_release(database);
}
uint32_t LoginServices::start_database(const char* name, const char* file, const char* options) {
  DatabaseStartEntry entry;
  entry.file_name = file;
  entry.database_name = name;
  const uint32_t row = db_start(&entry, options);
  return row == DBSTART_ROW_STARTED ? uint32_t{ERR_SUCCESS} : row;
}

void login_set_services(LoginServices* services) { g_server_login_services.store(services, std::memory_order_release); }
LoginServices* login_services() {
  LoginServices* s = g_server_login_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_real_login_services;
}

void login_set_server_name(const char* name) {
  QueueLockGuard g(&srv_default_server()->mutex);
  std::snprintf(g_login_server_name, sizeof g_login_server_name, "%s", name != nullptr ? name : "");
}

void login_count_disconnect() {
  QueueLockGuard g(&srv_default_server()->mutex);
  if (g_login_counters.current > 0) --g_login_counters.current;
}

uint32_t login_current_connections() {
  QueueLockGuard g(&srv_default_server()->mutex);
  return g_login_counters.current;
}

// ---- Steps of the login ----------------------------------------------------------------------

bool login_check_server_name(const StringVector& params) {
  const char* named = params.count > CONN_PARAM_SERVER_NAME ? params.entries[CONN_PARAM_SERVER_NAME] : nullptr;
  if (named == nullptr || named[0] == '\0') return true;
  bool same = true;
  {
    QueueLockGuard g(&srv_default_server()->mutex);
    same = g_login_server_name[0] == '\0' || strcasecmp(named, g_login_server_name) == 0;
  }
  if (!same) err_raise1(ERR_WRONG_SERVER_NAME, named);
  return same;
}

namespace {

// The identity of a directory.
struct FolderId {
  dev_t device;
  ino_t inode;
};

bool folder_of(const char* path, FolderId* out) {
  std::string folder(path);
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *out = FolderId{st.st_dev, st.st_ino};
  return true;
}

// Whether a folder holds the file of a database the server runs: the folders the operator
// gave the server are the only ones a client may start files from.
bool folder_of_a_running_database(const FolderId& wanted) {
  DatabaseList* list = srv_database_list();
  if (list == nullptr) return false;
  std::vector<std::string> paths;
  {
    QueueLockGuard g(list->lock);
    for (uint32_t i = 0; i < list->high_water; ++i) {
      const Database* db = list->slots[i].database;
      if (db != nullptr && db->file_path != nullptr && db->file_path[0] != '\0') paths.emplace_back(db->file_path);
    }
  }
  for (const std::string& path : paths) {
    char resolved[PATH_MAX];
    FolderId id{};
    if (realpath(path.c_str(), resolved) != nullptr && folder_of(resolved, &id) && id.device == wanted.device &&
        id.inode == wanted.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t login_resolve_start_file(const char* file, char* resolved, size_t size) {
  if (file == nullptr || file[0] == '\0' || size < PATH_MAX) {
    err_raise(ERR_DATABASE_NOT_AVAILABLE);
    return ERR_DATABASE_NOT_AVAILABLE;
  }
  // The folder the client named, with every link and ".." resolved, must be one a running
  // database's file lies in (compared by identity); only then is the file itself looked at,
  // so that nothing tells a client whether a file exists elsewhere.
  std::string folder(file);
  const size_t slash = folder.rfind('/');
  const std::string leaf = slash == std::string::npos ? folder : folder.substr(slash + 1);
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  char folder_resolved[PATH_MAX];
  FolderId wanted{};
  struct stat folder_st {};
  if (leaf.empty() || leaf == "." || leaf == ".." || realpath(folder.c_str(), folder_resolved) == nullptr ||
      stat(folder_resolved, &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
    err_raise(ERR_DATABASE_START_REFUSED);
    return ERR_DATABASE_START_REFUSED;
  }
  wanted = FolderId{folder_st.st_dev, folder_st.st_ino};
  if (!folder_of_a_running_database(wanted)) {
    err_raise(ERR_DATABASE_START_REFUSED);
    return ERR_DATABASE_START_REFUSED;
  }
  // The file: it must exist as a regular file (a login never makes one), and a link must
  // not lead out of the folder.
  if (realpath(file, resolved) == nullptr) {
    err_raise(ERR_DATABASE_NOT_AVAILABLE);
    return ERR_DATABASE_NOT_AVAILABLE;
  }
  struct stat st {};
  FolderId final_folder{};
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || !folder_of(resolved, &final_folder) ||
      final_folder.device != wanted.device || final_folder.inode != wanted.inode) {
    err_raise(ERR_DATABASE_START_REFUSED);
    return ERR_DATABASE_START_REFUSED;
  }
  return ERR_SUCCESS;
}

uint32_t db_start_for_connection(Connection* connection, const StringVector& params, const char* name,
                                 const char* file) {
  // The built-in database is not a file of the client's choosing: it takes itself as file,
  // and db_start refuses any other (470).
  const bool builtin = name != nullptr && db_is_builtin_name(name);
  if (!builtin) {
    // At a login there is no connection yet: the rule "dba" refuses, as it must for a user
    // not yet verified.
    const int32_t rule = g_stop_database_rule.load(std::memory_order_acquire);
    bool allowed = false;
    switch (rule) {
      case STOP_RULE_DBA: allowed = connection != nullptr && conn_has_authority(connection, 0); break;
      case STOP_RULE_NOBODY: allowed = false; break;
      case STOP_RULE_ANYONE: allowed = true; break;
      default: allowed = false; break;
    }
    if (!allowed) {
      err_raise(ERR_DATABASE_START_REFUSED);
      return ERR_DATABASE_START_REFUSED;
    }
    if (file == nullptr || file[0] == '\0') {
      err_raise(ERR_DATABASE_NOT_AVAILABLE);
      return ERR_DATABASE_NOT_AVAILABLE;
    }
  }
  char resolved[PATH_MAX];
  const char* start_file = file;
  if (!builtin || (file != nullptr && file[0] != '\0' && !db_is_builtin_name(file))) {
    const uint32_t checked = builtin ? uint32_t{ERR_SUCCESS} : login_resolve_start_file(file, resolved, sizeof resolved);
    if (checked != ERR_SUCCESS) return checked;
    if (!builtin) start_file = resolved;
  }
  // Start switches from a client are not taken: the server's own apply.
  (void)params;
  const uint32_t status = login_services()->start_database(name, start_file, nullptr);
  if (status != ERR_SUCCESS && !err_pending()) err_raise(status);
  return status;
}

bool login_find_database(const StringVector& params, bool, Database** out, bool* started) {
  *out = nullptr;
  *started = false;
  TaskContext* task = thr_current_task();
  if (task->database != nullptr) {
    *out = task->database;
    return true;
  }
  const char* name = params.count > CONN_PARAM_DATABASE_NAME ? params.entries[CONN_PARAM_DATABASE_NAME] : nullptr;
  const char* file = params.count > CONN_PARAM_DATABASE_FILE ? params.entries[CONN_PARAM_DATABASE_FILE] : nullptr;
  if (name != nullptr && name[0] == '\0') name = nullptr;
  if (file != nullptr && file[0] == '\0') file = nullptr;
  // "name@file" without a file parameter names a file to start under that name.
  std::string split_name;
  if (file == nullptr && name != nullptr && std::strchr(name, '@') != nullptr) {
    const char* at = std::strchr(name, '@');
    split_name.assign(name, size_t(at - name));
    file = at[1] != '\0' ? at + 1 : nullptr;
    name = split_name.empty() ? nullptr : split_name.c_str();
  }
  if (srv_default_server()->stop_state.load(std::memory_order_acquire) != SRV_RUNNING) {
    err_raise(ERR_SERVER_STOPPING);
    return false;
  }
  // Without a name, the name is the file's (its name part without directory and extension).
  char derived[129];
  if (name == nullptr && file != nullptr) {
    if (path_name_part(file, derived, sizeof derived) <= 0) {
      err_raise(ERR_DATABASE_NOT_AVAILABLE);
      return false;
    }
    name = derived;
  }
  Database* db = login_services()->find_database(name, nullptr);
  if (db == nullptr && file != nullptr) {
    // Not running: started here when the rule and the file allow it, then found as any
    // running database (another login may have started it meanwhile: 468 is then no error).
    const uint32_t status = db_start_for_connection(nullptr, params, name, file);
    if (status == DB_LIST_DUPLICATE_NAME) err_clear();
    if (status != ERR_SUCCESS && status != DB_LIST_DUPLICATE_NAME) {
      if (!err_pending()) err_raise(ERR_DATABASE_NOT_AVAILABLE);
      return false;
    }
    db = login_services()->find_database(name, nullptr);
    *started = db != nullptr && status == ERR_SUCCESS;
  }
  if (db == nullptr) {
    err_raise(ERR_DATABASE_NOT_AVAILABLE);
    return false;
  }
  *out = db;
  return true;
}

namespace {

// A part of a procedure name as a bracket-quoted identifier; false for a part that a bracket
// cannot hold (']', which brackets cannot escape, or a control character) or an empty one.
bool append_bracketed(std::string* out, const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  if (begin == end) return false;
  out->push_back('[');
  for (const char* p = begin; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == ']' || c < 0x20 || c == 0x7F) return false;
    out->push_back(static_cast<char>(c));
  }
  out->push_back(']');
  return true;
}

// The longest login-procedure name read from the option.
constexpr size_t kLoginProcedureNameLimit = 128;
const uint32_t kSqlstateInvalidAuthorization = err_pack_sqlstate("28000");
const uint32_t kSqlstateLoginProcedureRefusal = err_pack_sqlstate("WW012");

}  // namespace

bool login_procedure_call_text(const char* name, std::string* out) {
  out->clear();
  const size_t length = std::strlen(name);
  if (length == 0 || length > kLoginProcedureNameLimit) return false;
  out->assign("call ");
  const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
  if (dot != nullptr && !append_bracketed(out, name, dot)) return false;
  if (dot != nullptr) out->push_back('.');
  return append_bracketed(out, dot != nullptr ? dot + 1 : name, name + length);
}

bool login_run_login_procedure(Connection* connection) {
  char name[kLoginProcedureNameLimit + 2];
  if (!dbopt_value_text(connection, bopt_number(BOPT_LOGIN_PROCEDURE), name, sizeof name) || name[0] == '\0') {
    err_clear();
    return true;
  }
  std::string text;
  if (!login_procedure_call_text(name, &text)) return true;
  // The procedure's answers go to the default channel, not into the client's login answer.
  ClientChannel* client = connection->client_channel;
  Server* server = srv_default_server();
  if (server != nullptr && server->default_channel != nullptr) connection->client_channel = server->default_channel;
  StatementRecord* statement = req_compile_text(connection, text.data(), static_cast<uint32_t>(text.size()), 0);
  if (statement != nullptr) {
    req_execute_statement(connection, statement, 0, 0, 0);
    req_statement_services()->free_statement(statement);
  }
  connection->client_channel = client;
  if (!err_pending()) {
    err_clear();
    return true;
  }
  const uint32_t state = err_current_row()->sqlstate;
  if (state == kSqlstateInvalidAuthorization) {
    err_set(ERR_LOGIN_INVALID);
    return false;
  }
  if (state == kSqlstateLoginProcedureRefusal) return false;
  err_clear();
  return true;
}

// ---- Login mode ------------------------------------------------------------------------------------

uint32_t login_mode_of(Database* database) {
  mtx_lock_shared(&database->options_lock);
  const uint32_t mode =
      database->options != nullptr ? dbopt_set_value_word(database->options, bopt_number(BOPT_LOGIN_MODE)) : 0;
  mtx_unlock(&database->options_lock);
  return mode;
}

// Error-table rows of the login modes (runtime/error_table.cpp).
constexpr uint32_t kRowStandardLoginNotPermitted = 354;
constexpr uint32_t kRowIntegratedLoginNotPermitted = 355;

bool login_mode_permits(Database* database, bool integrated) {
  const uint32_t mode = login_mode_of(database);
  if (integrated) {
    // Standard refuses the request; the other modes allow it, but only a local socket knows
    // the peer's operating-system user, and no link here is one.
    err_raise(mode == LOGIN_MODE_STANDARD ? kRowIntegratedLoginNotPermitted : uint32_t(ERR_INTEGRATED_LOGIN_FAILED));
    return false;
  }
  // Integrated: standard logins only for users marked for them, and no user carries such a
  // mark yet.
  if (mode == LOGIN_MODE_INTEGRATED) {
    err_raise(kRowStandardLoginNotPermitted);
    return false;
  }
  return true;
}

// ---- Request 16 / 18 ------------------------------------------------------------------------------

void login_handle_request(RequestCall& call) {
  g_login_attempts.fetch_add(1, std::memory_order_relaxed);
  ClientChannel* channel = call.channel;
  TaskContext* task = call.task;
  Server* server = srv_default_server();
  LoginServices* services = login_services();
  LoginParams params;
  Connection* created = nullptr;
  Database* database = nullptr;
  bool counted = false;
  bool ok = false;
  char* app = nullptr;
  int integrated = 0;
  do {
    if (call.request->type == REQ_TYPE_LOGIN_INTEGRATED) {
      err_raise(ERR_INTEGRATED_LOGIN_FAILED);
      break;
    }
    {
      QueueLockGuard g(&server->mutex);
      ++g_login_counters.total_logins;
      ++g_login_counters.current;
      counted = true;
      if (g_logins_disabled.load(std::memory_order_acquire) != 0) {
        err_raise(ERR_LOGINS_DISABLED);
      } else if (g_login_counters.current > server->connection_limit) {
        err_raise(ERR_CONNECTION_LIMIT);
      }
    }
    if (err_pending()) break;
    if (!read_and_parse(channel, *call.request, &params)) break;
    if (!channel->read_application_item(&app, &integrated)) {
      err_raise(ERR_CLIENT_READ);
      break;
    }
    uint32_t previous_handle = 0;
    // The connection handle the client names is read and ignored: naming a live
    // connection's id grants nothing, every login verifies its user.
    if (!channel->read_handle_item(&previous_handle) || !channel->expect_end()) {
      err_raise(ERR_CLIENT_READ);
      break;
    }
    const bool utility = app != nullptr && strcasecmp(app, LOGIN_UTILITY_APPLICATION) == 0;
    bool started = false;
    if (!login_find_database(params.vector, false, &database, &started)) break;
    channel->update_conversion(database);
    if (!login_check_server_name(params.vector)) break;
    if (database_stopping(database)) {
      err_raise(ERR_DATABASE_NOT_AVAILABLE);
      break;
    }
    if (!login_mode_permits(database, integrated != 0)) break;
    CatalogUser* user = services->verify_user(database, params.entry(CONN_PARAM_USER), params.entry(CONN_PARAM_PASSWORD));
    params.wipe_password();
    if (user == nullptr) {
      if (!err_pending()) err_raise(ERR_LOGIN_INVALID);
      // No connection yet: the writer has no log view to write the refusal through.
      if (database_audits(database)) audit_connect(nullptr, false, nullptr, database);
      break;
    }
    char* text = connection_text(&params);
    ConnectionCreateArgs args;
    args.slot = call.slot;
    args.server_counted = 1;
    args.name = params.entry(CONN_PARAM_CONNECTION_NAME);
    args.param_text = text;
    // The utility database marks its connections as a utility application does.
    args.kind_bit0 = utility || (database->run_flags.load(std::memory_order_relaxed) & DBRUN_UTILITY) != 0 ? 1 : 0;
    created = conn_create(args);
    mem_free(text);
    if (created == nullptr) {
      services->release_user(user);
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      break;
    }
    conn_attach_channel(created, channel);
    sched_set_connection(task, created);
    conn_set_serving_task(created, task);
    conn_set_login_user(created, user);
    // The connect record of an audited database, through the new connection's log view.
    if (database_audits(database)) audit_connect(created, true, user->name, database);
    services->release_user(user);
    if (!login_run_login_procedure(created)) break;
    ok = true;
  } while (false);
  params.wipe_password();
  mem_free(app);

  const uint32_t id = created != nullptr ? conn_id_of_slot_number(call.slot->number) : LOGIN_NO_HANDLE;
  if (ok) {
    channel->login_result(0);
    channel->connection_handle(id);
    if (call.slot->session != nullptr) {
      conn_session_services()->log_login(call.slot->session, params.entry(CONN_PARAM_USER), created->number);
    }
    channel->end_of_request(created, 1, 0);
    return;
  }
  channel->login_result(LOGIN_RESULT_REFUSED);
  channel->connection_handle(id);
  channel->end_of_request(nullptr, 1, 0);
  if (created != nullptr) {
    // The error stays the login's: the disconnect's own outcome is not reported.
    ErrorState saved;
    err_save_state(&saved);
    conn_set_serving_task(created, nullptr);
    sched_set_connection(task, nullptr);
    {
      QueueLockGuard g(&call.slot->lock);
      if (call.slot->connection == created) call.slot->connection = nullptr;
    }
    conn_disconnect(created, false);
    err_restore_state(&saved);
  }
  if (database != nullptr) services->release_database(database);
  if (counted) login_count_disconnect();
}

// ---- Request 7 ----------------------------------------------------------------------------------

void req_check_login(RequestCall& call) {
  TaskContext* task = call.task;
  LoginParams params;
  Database* found = nullptr;
  const bool had_database = task->database != nullptr;
  if (read_and_parse(call.channel, *call.request, &params)) {
    params.wipe_password();
    bool started = false;
    if (login_check_server_name(params.vector)) login_find_database(params.vector, false, &found, &started);
  }
  call.channel->send_error(task);
  if (found != nullptr && !had_database) login_services()->release_database(found);
}

// ---- Request 3 ------------------------------------------------------------------------------------

namespace {

void apply_client_timezone(RequestCall& call) {
  const ClientRequest& r = *call.request;
  Connection* c = call.connection;
  if (r.data == nullptr || r.length < 4) {
    err_raise(ERR_CLIENT_READ);
    return;
  }
  int32_t offset = 0;
  std::memcpy(&offset, r.data, sizeof offset);
  if (offset >= LOGIN_TIMEZONE_LIMIT || offset <= -LOGIN_TIMEZONE_LIMIT) {
    char line[200];
    char number[16];
    std::snprintf(number, sizeof number, "%d", offset);
    const char* texts[1] = {number};
    if (msg_format_argv(MSG_TIMEZONE_REFUSED, line, sizeof line, texts) > 0) msg_print_line(line);
    return;
  }
  if (c == nullptr || c->options == nullptr) return;
  // The connection's own option set (a shared one is copied first), so that no other
  // connection sees this client's zone.
  if (c->options->refs.load(std::memory_order_acquire) > 1) {
    auto* copy = static_cast<OptionSet*>(mem_alloc(sizeof(OptionSet)));
    new (copy) OptionSet();
    if (!dbopt_set_copy(copy, c->options)) {
      dbopt_set_drop(copy);
      err_raise(ERR_OUT_OF_MEMORY);
      return;
    }
    OptionSet* old = c->options;
    c->options = copy;
    dbopt_set_drop(old);
  }
  c->options->tz_offset_minutes = offset;
}

}  // namespace

void req_set_client_timezone(RequestCall& call) {
  apply_client_timezone(call);
  call.channel->end_of_request(call.connection, 1, 1);
}
