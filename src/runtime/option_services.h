// What the lower folders need of the option tables, which the catalog owns: option names
// and descriptions by property number, a connection's option values as text, the words
// of an option set, and copying a connection's options into a task. The catalog installs
// one implementation with dbopt_set_services at start-up; the dbopt_* routines below
// forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) in the task's error state and returns the
// failure value written next to it.
//
// Thread-safety: dbopt_set_services is called once at start-up, before tasks run. The
// routines may be called from any task; an option set belongs to its connection or task.
#pragma once

#include <cstddef>
#include <cstdint>

class Connection;
struct OptionSet;
struct TaskContext;

// Each member answers the routine of the same name without the dbopt_ prefix; the base
// implementation of every member is the "not available" answer.
class OptionServices {
 public:
  virtual ~OptionServices() = default;
  virtual void apply_to_task(Connection* connection, TaskContext* task);
  virtual int property_number(const char* name);
  virtual const char* property_name(int property_number);
  virtual const char* property_second_text(int property_number);
  virtual bool value_text(Connection* connection, int option_number, char* buffer, size_t size);
  virtual uint32_t value_word(const OptionSet* options, int option_number);
  virtual void* value_ptr(const OptionSet* set, int option_number);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void dbopt_set_services(OptionServices* services);
// The installed implementation, or the "not available" one; never null.
OptionServices* dbopt_services();
// Whether an implementation is installed (code that reads an option only as advice asks
// first, so that it raises no "not available" of its own).
bool dbopt_services_installed();

// Copies a connection's option values into a task (when the task takes the connection).
// Without the service the task keeps the values it has.
void dbopt_apply_to_task(Connection* connection, TaskContext* task);
// Property number of an option name: 226 + i for built-in option i, 322 + i for
// database-defined option i, -1 when no option has that name (and without the service).
int dbopt_property_number(const char* name);
// Name and description of the option behind property number n (226 and above); null
// when there is no such option (and without the service).
const char* dbopt_property_name(int property_number);
const char* dbopt_property_second_text(int property_number);
// Option numbers read here by number (option number = 2 x built-in index); the catalog's
// option registry (catalog/option_descriptors.h) checks that they name the same options.
// Connection property 172 shows the client information label (built-in option 88).
inline constexpr int OPTNUM_CLIENT_INFO_LABEL = 176;

// The connection's value of option `option_number` (even: built-in option n/2, odd:
// database-defined option n/2) as text; false when there is no such option (and without
// the service).
bool dbopt_value_text(Connection* connection, int option_number, char* buffer, size_t size);
// The first 32-bit word of the value of option `option_number` in an option set (even:
// built-in option n/2, odd: database-defined option n/2); nonzero means on. 0 without the
// service.
uint32_t dbopt_value_word(const OptionSet* options, int option_number);
// Address of the 8-byte value of option number n of a set (text-valued options hold the
// address of their text record there); null without the service.
void* dbopt_value_ptr(const OptionSet* set, int option_number);
