// SET [TEMPORARY] OPTION and option queries for the current connection: the permission
// rules, the stored settings of system table 12 (catalog/option_settings.h), the new value
// applied to the database's and the connection's option sets, and the follow-up work of the
// special options (A auditing, B return_date_time_as_string, C empty_string_is_null,
// D client_library_label, E capture_tables; the names are the option registry's,
// catalog/option_descriptors.h).
//
// Authority, user lookups, the definition bracket and the audit records belong to statement
// execution: they are reached through OptionStatementServices, which it installs; until then
// every call answers "not available" (291) and the statement is refused. The client channel's
// notices of options B, C and D go through OptionChannelNotices in the same way.
//
// Thread-safety: runs on the task of the current connection. A permanent setting runs inside
// the database's exclusive section; the database's own set is changed under its options_lock.
#pragma once

#include <cstdint>
#include <string>

class Connection;
struct Database;

// What SET OPTION needs of statement execution (auth_conn_is_dba, auth_is_user_or_dba,
// auth_user_id_by_name, stmt_begin_definition / stmt_end_definition, audit_kind1/2/4).
class OptionStatementServices {
 public:
  virtual ~OptionStatementServices() = default;
  // Whether the current connection's user has DBA authority.
  virtual bool conn_is_dba();
  // Whether the current user is `user_id` or has DBA authority.
  virtual bool is_user_or_dba(uint32_t user_id);
  // The id of a user name; -1 when unknown (the caller raises 407).
  virtual int64_t user_id_by_name(const char* name);
  // The current connection's user id; -1 when it has none.
  virtual int64_t current_user_id();
  // The kind word of a user (2: a group like PUBLIC, which temporary settings may name).
  virtual uint32_t user_kind(uint32_t user_id);
  // The definition bracket of a permanent setting: begin answers true when it may start;
  // end commits (ok) or rolls back as definition statements do.
  virtual bool begin_definition();
  virtual void end_definition(bool ok);
  // Audit records of kinds 1, 2 and 4 (audit_kind1 / audit_kind2 / audit_kind4).
  virtual void audit_kind1(uint32_t number);
  virtual void audit_kind2(const char* option_name);
  virtual void audit_kind4(uint32_t number);
};
void dbopt_set_statement_services(OptionStatementServices* services);
OptionStatementServices* dbopt_statement_services();

// What the client channel is told after options B, C and D change.
class OptionChannelNotices {
 public:
  virtual ~OptionChannelNotices() = default;
  virtual void date_time_as_string(Connection* connection, bool on);
  virtual void empty_string_is_null(Connection* connection, bool is_zero);
  virtual void client_library_label(Connection* connection, const char* text);
};
void dbopt_set_channel_notices(OptionChannelNotices* notices);

// A setting's value: a text, or NULL (removes a user's stored row).
struct OptionSettingValue {
  const char* text = nullptr;
  bool is_null = false;
};
// The value of a setting sent by the client with the request: wire kind 101 is NULL, kind
// 107 shorter than 251 bytes a text (copied into *storage); anything else error 460.
bool dbopt_setting_from_wire(int wire_kind, const char* bytes, uint32_t length, std::string* storage,
                             OptionSettingValue* out);

// The SET [TEMPORARY] OPTION statement. `flag`: the statement form's flag, 0 for internal
// callers (which may create a PUBLIC setting of an option with no PUBLIC row yet). A null
// user name is the current user. True when the setting was made; otherwise the error is
// recorded and the sets and table 12 are unchanged.
bool dbopt_set_statement(uint16_t flag, bool temporary, const char* user_name, const char* option_name,
                         const OptionSettingValue& value);

// The same for a given connection (the current task's connection in the form above).
bool dbopt_set_statement_of(Connection* connection, uint16_t flag, bool temporary, const char* user_name,
                            const char* option_name, const OptionSettingValue& value);

// An option query: the user's value (the connection's own set for the current user, the
// database's for PUBLIC, the user's stored setting over PUBLIC's otherwise) as text in *out.
// An option the server does not know is answered from table 12 (474 when there is no row).
// False with the error recorded.
bool dbopt_query(const char* user_name, const char* option_name, std::string* out);
bool dbopt_query_of(Connection* connection, const char* user_name, const char* option_name, std::string* out);

// Special option keywords: auditing turns on, and capture tables are made, only for this
// text (any letter case).
inline constexpr const char* OPT_SPECIAL_ON_TEXT = "On";

// ---- Compatibility SET statements --------------------------------------------------------
// The statement as its parse node carries it: the statement's text (the argument of 359), an
// optional name and qualifier, a number, an on/off switch (non-zero: on), the kind (1..33) and
// the value's form.
inline constexpr uint32_t COMPAT_FORM_SWITCH = 1;
inline constexpr uint32_t COMPAT_FORM_NUMBER = 2;
inline constexpr uint32_t COMPAT_FORM_TEXT = 4;
inline constexpr uint32_t COMPAT_FORM_CLIENT_VALUE = 0x80;
struct CompatSetStatement {
  const char* text = nullptr;
  const char* name = nullptr;
  const char* qualifier = nullptr;
  int64_t number = 0;
  uint32_t on = 0;
  uint32_t kind = 0;
  uint32_t form = 0;
};
// The two names the dialect fixes: kind 13 takes only this name, kind 30 none or this one.
inline constexpr const char* COMPAT_KIND13_NAME = "ansi_nulls";
inline constexpr const char* COMPAT_KIND30_NAME = "arithabort";
// Executes a compatibility SET statement on the connection: the kinds that set an option
// set it on the connection's own set at level 3 (temporary) with notification and copy the
// options into the task; 359, 267 as the kind's rules say; kinds that are accepted without
// effect do nothing. Kind 7 sets the text size (Connection::channel_value: the number capped
// at the channel's query_value(1), 0 giving its query_value(0)). Kinds 1 and 5 (the
// connection's words C1 and C2 from a statement heap or a variable) and a statement that
// arrives with client values wait for the statement heap and the result consumer: they
// answer "not available" (291). False with the error recorded.
bool dbopt_set_compat(Connection* connection, const CompatSetStatement& statement, bool has_result);
// The kind of a second-dialect connection setting (SET name ON|OFF|n) by its name (any
// letter case): textsize 7, rowcount 3, quoted_identifier 2, fmtonly and chained (the
// additions below); 0 for a name not known here.
int dbopt_compat_kind(const char* name);
// A Rowan addition to the dialect's kinds (numbered above the grammar's own kinds, 34 among
// them, which stays refused): SET CHAINED ON|OFF sets the connection's
// chained_transactions option (a TDS session starts with it off: each statement commits).
inline constexpr uint32_t COMPAT_KIND_CHAINED = 200;
// Another: SET FMTONLY ON|OFF (Connection::format_only): a query describes its columns and
// sends no rows, as TDS clients that read a table's columns that way (bulk copy out) expect.
inline constexpr uint32_t COMPAT_KIND_FORMAT_ONLY = 201;
