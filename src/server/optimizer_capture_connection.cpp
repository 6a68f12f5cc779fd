// The connection's side of optimizer capture (see optimizer_capture_connection.h).
#include "server/optimizer_capture_connection.h"

#include "catalog/database_object.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "catalog/user_directory.h"
#include "optimizer/optimizer_capture.h"
#include "runtime/error_state.h"
#include "server/connection.h"

namespace {

// Lets optimizer capture reach a connection's session, options, user and slot through an
// interface, holding no state itself. A null connection gives null, 0 or false instead of a crash.
class ServerCaptureConnection final : public OptcapConnectionServices {
 public:
  OptcapSession* session(Connection* c) override { return c != nullptr ? &c->capture_session : nullptr; }
  // Callers pass a built-in index, which bopt_number turns into the option number the set is keyed
  // by. A connection without an option set reads as 0, just like an option whose word is 0.
  uint32_t option_word(Connection* c, int builtin_index) override {
    return c != nullptr && c->options != nullptr ? dbopt_set_value_word(c->options, bopt_number(builtin_index)) : 0;
  }
  bool set_option_word(Connection* c, int builtin_index, uint32_t value) override {
    return c != nullptr &&
           dbopt_set_value(&c->options, bopt_number(builtin_index), value, OPTLEVEL_TEMPORARY, c, true);
  }
  uint32_t user_id(Connection* c) override {
    return c != nullptr && c->effective_user != nullptr ? c->effective_user->user_id : 0;
  }
  uint32_t slot_number(Connection* c) override { return c != nullptr ? c->number : 0; }
  uint32_t flags_word(Connection* c) override { return c != nullptr ? c->flags : 0; }
};

// Static lifetime keeps the pointer given to capture valid while the server runs.
ServerCaptureConnection g_capture_connection;

}  // namespace

void srv_install_optimizer_capture_services() { optcap_set_connection_services(&g_capture_connection); }
