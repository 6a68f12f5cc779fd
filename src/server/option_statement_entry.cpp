// What SET OPTION needs of statement execution and of the client channel, installed by the
// server with the engine's services, and the statement's entry from a parsed statement.
#include "server/option_statement_entry.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "catalog/audit_records.h"
#include "catalog/option_settings.h"
#include "catalog/user_directory.h"
#include "optimizer/expr_translate.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "runtime/memory.h"
#include "server/connection.h"
#include "server/prepared_statements.h"
#include "server/request_dispatcher.h"
#include "server/option_statement.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "statements/authority.h"
#include "statements/definition_bracket.h"
#include "values/client_channel.h"
#include "values/conversion.h"
#include "values/expr_node.h"

namespace {

Database* task_database() {
  TaskContext* task = thr_current_task();
  Connection* c = task != nullptr ? task->connection : nullptr;
  return c != nullptr ? c->database : nullptr;
}

// Authority, users, the definition bracket and the audit records of statement execution.
class EngineOptionServices final : public OptionStatementServices {
 public:
  bool conn_is_dba() override {
    TaskContext* task = thr_current_task();
    return auth_conn_is_dba(task != nullptr ? task->connection : nullptr, true);
  }
  bool is_user_or_dba(uint32_t user_id) override { return auth_is_user_or_dba(user_id, true); }
  int64_t user_id_by_name(const char* name) override { return auth_user_id_by_name(name); }
  int64_t current_user_id() override {
    UserAuth* user = auth_current_user();
    const int64_t id = user != nullptr ? int64_t{user->user_id} : int64_t{-1};
    user_release(user);
    return id;
  }
  // A group (PUBLIC among them) takes temporary settings for its members.
  uint32_t user_kind(uint32_t user_id) override {
    if (user_id == OPT_PUBLIC_USER_ID) return 2;
    CatalogUser* user = db_user_by_id_in(task_database(), user_id);
    const bool group = user != nullptr && (user->authority.load(std::memory_order_relaxed) & AUTH_GROUP) != 0;
    user_release(user);
    return group ? 2 : 0;
  }
  bool begin_definition() override { return stmt_begin_definition(); }
  // stmt_end_definition commits when no error is pending and rolls back otherwise; a
  // refused store always leaves its error pending.
  void end_definition(bool ok) override {
    if (!ok && !err_pending()) err_raise(ERR_FATAL);
    stmt_end_definition();
  }
  void audit_kind1(uint32_t number) override { ::audit_kind1(int32_t(number), task_database()); }
  // The option's name goes with the record as its text.
  void audit_kind2(const char* option_name) override {
    audit_text(task_database(), "%s", option_name != nullptr ? option_name : "");
  }
  void audit_kind4(uint32_t number) override { ::audit_kind4(int32_t(number), task_database()); }
};

// The client channel after options B, C and D change (the same calls the login makes).
class EngineOptionNotices final : public OptionChannelNotices {
 public:
  void date_time_as_string(Connection* connection, bool on) override {
    if (connection->client_channel != nullptr) connection->client_channel->set_option_a(on);
  }
  void empty_string_is_null(Connection* connection, bool is_zero) override {
    if (connection->client_channel != nullptr) connection->client_channel->set_option_b(is_zero);
  }
  void client_library_label(Connection* connection, const char* text) override {
    if (connection->client_channel != nullptr) connection->client_channel->set_conversion_policy(text);
  }
};

EngineOptionServices g_option_services;
EngineOptionNotices g_option_notices;

// The setting text of the statement's value: a name as written, a text literal as it is,
// anything else evaluated and formatted as text. False with the error recorded.
bool setting_text(ParseNode* value, std::string* storage, OptionSettingValue* out) {
  *out = OptionSettingValue{};
  if (value == nullptr || value->kind == PN_NULL) {
    out->is_null = true;
    return true;
  }
  if (value->kind == PN_NAME) {
    const auto* name = reinterpret_cast<const NameNode*>(value);
    if (name->qualifier == nullptr && name->owner == nullptr && name->name != nullptr) {
      storage->assign(name->name);
      out->text = storage->c_str();
      return true;
    }
  }
  if (value->kind == PN_STRING_TEXT) {
    const auto* text = reinterpret_cast<const TextNode*>(value);
    storage->assign(text->text, text->length);
    out->text = storage->c_str();
    return true;
  }
  XlateScope* scope = xlate_scope_new(nullptr);
  if (scope == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  {
    XlateContext translation(nullptr, scope);
    ExprNode* v = xlate_node(translation.builder(), value);
    if (v != nullptr && !err_pending() && (v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
    if (v != nullptr && !err_pending()) {
      if ((v->flags & EXPR_NULL) != 0) {
        out->is_null = true;
      } else {
        char text[256];  // a setting text is shorter than the 251 bytes a client may send
        val_format_text(v, text, sizeof text);
        storage->assign(text);
        out->text = storage->c_str();
      }
    }
  }
  xlate_scope_delete(scope);
  return !err_pending();
}

}  // namespace

void srv_install_option_statement_services() {
  dbopt_set_statement_services(&g_option_services);
  dbopt_set_channel_notices(&g_option_notices);
}

void srv_remove_option_statement_services() {
  dbopt_set_channel_notices(nullptr);
  dbopt_set_statement_services(nullptr);
}

uint32_t srv_execute_set_option(Connection* connection, StatementRecord* statement) {
  const auto* d = static_cast<const StatementDetail*>(statement->detail);
  if (d == nullptr || d->name2 == nullptr) {
    err_raise1(ERR_STATEMENT_NOT_SUPPORTED, "SET OPTION");
    return err_current_number();
  }
  std::string storage;
  OptionSettingValue value;
  if (!setting_text(d->value, &storage, &value)) return err_current_number();
  const bool temporary = (d->flags & 1) != 0;
  (void)dbopt_set_statement_of(connection, 1, temporary, d->name, d->name2, value);
  return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
}

namespace {

// The connection option whose value the client caches (task request flag 2 tells it).
constexpr int OPT_CLIENT_CACHED = 108;

uint32_t client_cached_option(Connection* c) {
  OptionSet* set = conn_option_set(c);
  return set != nullptr ? dbopt_value_word(set, OPT_CLIENT_CACHED) : 0;
}

// The option name and the user name of requests 49 and 50; 460 when they cannot be read or
// the option name is missing.
bool read_option_names(RequestCall& call, char** option, char** user) {
  if (call.channel->read_two_strings(option, user) && *option != nullptr) return true;
  *option = static_cast<char*>(mem_free(*option));
  *user = static_cast<char*>(mem_free(*user));
  err_raise(ERR_CLIENT_READ);
  return false;
}

}  // namespace

void req_set_option(RequestCall& call) {
  Connection* c = call.connection;
  const uint32_t before = client_cached_option(c);
  const ClientRequest& r = *call.request;
  if (r.data == nullptr || r.length == 0 || r.length == CLIENT_REQUEST_LONG_FORM) {
    err_raise(ERR_CLIENT_READ);
  } else {
    const bool temporary = (r.data[0] & 1) != 0;
    char* option = nullptr;
    char* user = nullptr;
    if (read_option_names(call, &option, &user)) {
      Database* db = c->database;
      const bool built_in = db != nullptr && (db->run_flags.load(std::memory_order_relaxed) & DBRUN_NO_FILE) != 0;
      if (!built_in) {
        OptionSettingValue none;
        none.is_null = true;
        (void)dbopt_set_statement_of(c, 0, temporary, user, option, none);
      }
    }
    mem_free(option);
    mem_free(user);
  }
  if (client_cached_option(c) != before) call.task->request_flags |= TASK_REQ_OPTION_CHANGED;
  call.channel->end_of_request(c, 1, 1);
}

void req_set_option_public(RequestCall& call) {
  Connection* c = call.connection;
  char* option = nullptr;
  char* user = nullptr;
  if (read_option_names(call, &option, &user) && (user == nullptr || strcasecmp(user, "PUBLIC") != 0)) {
    OptionSettingValue none;
    none.is_null = true;
    (void)dbopt_set_statement_of(c, 1, false, user, option, none);
  }
  mem_free(option);
  mem_free(user);
  call.channel->completion(COMPLETION_POSITIONED, static_cast<int32_t>(c->completion_value), c->row_count_to_report);
  c->row_count_to_report = -1;
  call.channel->end_of_request(c, 1, 1);
}
