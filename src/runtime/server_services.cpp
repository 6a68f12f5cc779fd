/*
 * Lets code reach the server's data and run state through replaceable objects instead of calling
 * the server directly. It keeps two separate sets, one for databases and character sets and one
 * for run state, each with its own atomic pointer and its own stand-by object. The free routines
 * fetch the current object and pass their arguments on unchanged. With no object installed, the
 * call lands in the base class, which records the routine's name and returns a failure value.
 * Installing one set leaves the other unavailable, so start-up has to install both.
 */
#include "runtime/server_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
// The base class can be instantiated because its members have bodies. An implementation that
// overrides only some of them keeps the failure answers for the others.
ServerServices g_server_unavailable;
std::atomic<ServerServices*> g_server_services{nullptr};
}  // namespace

// Only the pointer is stored, and ownership stays with the caller. Release ordering publishes the
// object's contents along with its address.
void srv_set_services(ServerServices* services) { g_server_services.store(services, std::memory_order_release); }
ServerServices* srv_services() {
  ServerServices* s = g_server_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_server_unavailable;
}
bool srv_services_installed() { return g_server_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

DatabaseList* ServerServices::database_list() {
  service_unavailable("srv_database_list");
  return nullptr;
}
// The buffer is not touched, so after a failure it still holds the text the caller put in.
bool ServerServices::db_name_by_number(int, char*, size_t) {
  service_unavailable("srv_db_name_by_number");
  return false;
}
bool ServerServices::charset_record_text(int, char*, size_t) {
  service_unavailable("srv_charset_record_text");
  return false;
}
// A setting that is off also reads as false, so a caller that must tell the two apart asks
// srv_services_installed as well.
bool ServerServices::converts_characters() {
  service_unavailable("srv_converts_characters");
  return false;
}
CharsetRegistry* ServerServices::charset_registry() {
  service_unavailable("srv_charset_registry");
  return nullptr;
}
// Returns -1 because 0 could be taken for a character-set number.
int ServerServices::charset() {
  service_unavailable("srv_charset");
  return -1;
}

// ---- The routines the callers call -------------------------------------------------------

DatabaseList* srv_database_list() { return srv_services()->database_list(); }
bool srv_db_name_by_number(int database_number, char* text, size_t size) { return srv_services()->db_name_by_number(database_number, text, size); }
bool srv_charset_record_text(int record, char* text, size_t size) { return srv_services()->charset_record_text(record, text, size); }
bool srv_converts_characters() { return srv_services()->converts_characters(); }
CharsetRegistry* srv_charset_registry() { return srv_services()->charset_registry(); }
int srv_charset() { return srv_services()->charset(); }

// ---- The server's run state --------------------------------------------------------------

namespace {
ServerStateServices g_state_unavailable;
std::atomic<ServerStateServices*> g_state_services{nullptr};
}  // namespace

void srv_state_set_services(ServerStateServices* services) {
  g_state_services.store(services, std::memory_order_release);
}
ServerStateServices* srv_state_services() {
  // A single load serves both the test and the result, so a removal by another thread in between
  // cannot make this return null.
  ServerStateServices* s = g_state_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_state_unavailable;
}
bool srv_state_services_installed() { return g_state_services.load(std::memory_order_acquire) != nullptr; }

// The picture is ignored and no terminator is written, so the text may be used only when the
// answer is not -1.
int ServerStateServices::start_time_text(const char*, char*, size_t) {
  service_unavailable("srv_state_start_time_text");
  return -1;
}
int ServerStateServices::stop_time_text(const char*, char*, size_t) {
  service_unavailable("srv_state_stop_time_text");
  return -1;
}
bool ServerStateServices::login_refusal(bool*) {
  service_unavailable("srv_state_login_refusal");
  return false;
}
bool ServerStateServices::statement_text_retention(bool*) {
  service_unavailable("srv_state_statement_text_retention");
  return false;
}
// Every kind gets the same answer here, including the valid SRV_TIMES_* values, so -1 alone does
// not show that the kind was wrong.
int ServerStateServices::process_times_text(int, char*, size_t) {
  service_unavailable("srv_state_process_times_text");
  return -1;
}

int srv_state_start_time_text(const char* picture, char* text, size_t size) {
  return srv_state_services()->start_time_text(picture, text, size);
}
int srv_state_stop_time_text(const char* picture, char* text, size_t size) {
  return srv_state_services()->stop_time_text(picture, text, size);
}
bool srv_state_login_refusal(bool* on) { return srv_state_services()->login_refusal(on); }
bool srv_state_statement_text_retention(bool* on) { return srv_state_services()->statement_text_retention(on); }
int srv_state_process_times_text(int kind, char* text, size_t size) {
  return srv_state_services()->process_times_text(kind, text, size);
}
