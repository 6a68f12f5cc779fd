// The login: a client session becomes a connection through request 16 (or 18, integrated).
// The login reads the client's connection string, finds (or, where the rules allow,
// starts) the database it names, verifies the user's password against the database's user
// directory, creates the Connection in the session's slot, runs the database's login
// procedure and answers the connection id. Request 7 checks a connection string without
// logging in; request 3 changes the client's time zone.
//
// Safety: every login verifies its user (auth_verify_login): naming a live connection's id
// grants nothing. The password is read into one buffer that is wiped before the request
// ends; it never reaches a message, a trace, the request log or a capture file. A failed
// login releases everything it took on every path and the count of current connections
// comes back down. Integrated logins answer 331 over TCP/IP (only a local socket knows the
// peer's operating-system user). The database's login_mode is enforced: Standard refuses
// integrated logins (355), Integrated refuses standard ones (354).
//
// Thread-safety: the login runs on the task serving the slot; the server mutex guards the
// login counters and the database search.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/request_dispatcher.h"

class Connection;
struct CatalogUser;
struct Database;
struct StringVector;

// Server login counters (under the server mutex) and switches.
struct LoginCounters {
  uint32_t total_logins = 0;      // never decreases
  uint32_t current = 0;           // counted at step 3; down on a failed login and at disconnect
};
extern LoginCounters g_login_counters;
extern std::atomic<uint32_t> g_logins_disabled;  // set: logins fail with 446
extern std::atomic<uint32_t> g_login_attempts;
// The server's name (login_check_server_name); empty: any name is accepted.
void login_set_server_name(const char* name);

// Whether the connection-id handle of a login reply means "no connection".
inline constexpr uint32_t LOGIN_NO_HANDLE = 0xFFFFFFFFu;
// The largest connection string a login reads (the long form included).
inline constexpr uint32_t LOGIN_TEXT_LIMIT = 32767;
// login_result status of a refused login.
inline constexpr int LOGIN_RESULT_REFUSED = 3;
// The time-zone offset bound of request 3, in minutes (exclusive).
inline constexpr int32_t LOGIN_TIMEZONE_LIMIT = 1441;

// What the login needs of the user directory and of the database list: the real ones by
// default (auth_verify_login, the server's database list); tests install doubles.
class LoginServices {
 public:
  virtual ~LoginServices() = default;
  // The user's record (one reference) when the password matches; none with the error
  // recorded (441 / 442 / 407).
  virtual CatalogUser* verify_user(Database* database, const char* user, const char* password);
  virtual void release_user(CatalogUser* user);
  // A running database by name (or the default one when name is empty), with a use taken
  // and made the task's database; none when there is none.
  virtual Database* find_database(const char* name, const char* file);
  // Drops the task's database (the use taken by find_database).
  virtual void release_database(Database* database);
  // Starts a database for a connection (db_start); "not available" until the database
  // life cycle offers it.
  virtual uint32_t start_database(const char* name, const char* file, const char* options);
};
void login_set_services(LoginServices* services);  // null: the real ones
LoginServices* login_services();

// Requests 16 and 18.
void login_handle_request(RequestCall& call);
// A file a client names to be started: its folder (links and ".." resolved) must be the
// folder of a database the server runs (compared by identity), else 470; the file must
// then exist as a regular file in that folder (462 when missing, 470 for anything else).
// The resolved path goes to `resolved` (at least PATH_MAX bytes).
uint32_t login_resolve_start_file(const char* file, char* resolved, size_t size);
// Request 7.
void req_check_login(RequestCall& call);
// Request 3.
void req_set_client_timezone(RequestCall& call);

// Finds the database of a parameter list; false with 462 / 445 / 470 recorded.
bool login_find_database(const StringVector& params, bool autostart_allowed, Database** out, bool* started);
// Starts a database for a connection by the start rule; the status (473 started).
uint32_t db_start_for_connection(Connection* connection, const StringVector& params, const char* name,
                                 const char* file);
// False with 439 recorded when the list names another server.
bool login_check_server_name(const StringVector& params);
// The database's login_mode option (PUBLIC), by its keyword's value.
inline constexpr uint32_t LOGIN_MODE_STANDARD = 0;    // standard logins only
inline constexpr uint32_t LOGIN_MODE_INTEGRATED = 1;  // integrated logins, standard ones only for marked users
inline constexpr uint32_t LOGIN_MODE_MIXED = 2;       // both
uint32_t login_mode_of(Database* database);
// Whether the database's login mode admits a login of this kind; false with the error
// recorded: 355 an integrated login in Standard mode, 354 a standard login in Integrated
// mode, 331 an integrated login otherwise (no link here knows the peer's operating-system
// user).
bool login_mode_permits(Database* database, bool integrated);
// Runs the login procedure named by the connection's login_procedure option (the name,
// optionally owner-qualified as owner.name) on the new connection: the statement is
// "call [owner].[name]" with each part a bracket-quoted identifier, never the option's text
// pasted into SQL. The server's default channel stands in for the client's while it runs.
// An error of SQLSTATE 28000 refuses the login with 441, one of WW012 refuses it with that
// error; any other outcome (including a name that cannot be quoted, which holds ']' or a
// control character, and a procedure that does not exist) is cleared and the login
// proceeds. False refuses the login (the error recorded).
bool login_run_login_procedure(Connection* connection);
// The call statement of a login-procedure name (above) into `out`; false when the name is
// empty, too long or cannot be quoted.
bool login_procedure_call_text(const char* name, std::string* out);
// The end of a connection's login count (the disconnect).
void login_count_disconnect();
// The current-connection count (read under the server mutex).
uint32_t login_current_connections();
