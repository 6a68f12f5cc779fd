/*
 * Routes the dbopt_* calls to whichever OptionServices object is installed, or to a base-class
 * object whose members report the missing service and answer a failure value. The forwarders look
 * up the target on each call, so an installation takes effect from the next call on and callers
 * need no null check.
 */
#include "runtime/option_services.h"

#include "runtime/service_unavailable.h"

namespace {
OptionServices g_option_unavailable;
OptionServices* g_option_services = nullptr;
}  // namespace

// Stores the pointer without taking ownership, so the object must live as long as it is installed.
void dbopt_set_services(OptionServices* services) { g_option_services = services; }
OptionServices* dbopt_services() { return g_option_services != nullptr ? g_option_services : &g_option_unavailable; }
bool dbopt_services_installed() { return g_option_services != nullptr; }

void OptionServices::apply_to_task(Connection*, TaskContext*) { service_unavailable("dbopt_apply_to_task"); }
int OptionServices::property_number(const char*) {
  service_unavailable("dbopt_property_number");
  return -1;
}
const char* OptionServices::property_name(int) {
  service_unavailable("dbopt_property_name");
  return nullptr;
}
const char* OptionServices::property_second_text(int) {
  service_unavailable("dbopt_property_second_text");
  return nullptr;
}
// Leaves an empty text, so a caller that ignores the false result still reads a terminated string;
// with size 0 the buffer is not touched.
bool OptionServices::value_text(Connection*, int, char* buffer, size_t size) {
  service_unavailable("dbopt_value_text");
  if (size > 0) buffer[0] = '\0';
  return false;
}
// The 0 looks the same as an option that is off; dbopt_services_installed tells the two apart.
uint32_t OptionServices::value_word(const OptionSet*, int) {
  service_unavailable("dbopt_value_word");
  return 0;
}
void* OptionServices::value_ptr(const OptionSet*, int) {
  service_unavailable("dbopt_value_ptr");
  return nullptr;
}

void dbopt_apply_to_task(Connection* connection, TaskContext* task) {
  dbopt_services()->apply_to_task(connection, task);
}
int dbopt_property_number(const char* name) { return dbopt_services()->property_number(name); }
const char* dbopt_property_name(int property_number) { return dbopt_services()->property_name(property_number); }
const char* dbopt_property_second_text(int property_number) {
  return dbopt_services()->property_second_text(property_number);
}
bool dbopt_value_text(Connection* connection, int option_number, char* buffer, size_t size) {
  return dbopt_services()->value_text(connection, option_number, buffer, size);
}
uint32_t dbopt_value_word(const OptionSet* options, int option_number) {
  return dbopt_services()->value_word(options, option_number);
}
void* dbopt_value_ptr(const OptionSet* set, int option_number) {
  return dbopt_services()->value_ptr(set, option_number);
}
