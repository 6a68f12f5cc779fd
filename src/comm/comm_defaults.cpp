// The communication manager's default time-outs: see comm_manager.h.
#include "comm/comm_manager.h"
#include "comm/protocol_settings.h"

// Answers the default time-outs from a manager's settings, or from g_protocol_settings while there
// is no manager. The service object installed at the end gives the same answers and reads
// g_comm_manager at each call, so it follows a manager that is set after the installation.
CommManager* g_comm_manager = nullptr;

namespace {

const ProtocolSettings* settings_of(const CommManager* manager) {
  return manager != nullptr ? &manager->settings : &g_protocol_settings;
}

}  // namespace

int16_t comm_default_liveness_timeout(const CommManager* manager) {
  int16_t seconds = settings_of(manager)->liveness_timeout;
  // Only the "not given" mark is replaced by the built-in default; other values pass unchanged.
  return seconds == COMM_LIVENESS_NOT_GIVEN ? COMM_DEFAULT_LIVENESS_SECONDS : seconds;
}

int16_t comm_default_idle_timeout(const CommManager* manager) {
  return settings_of(manager)->idle_timeout;
}

namespace {

class CommDefaults final : public CommDefaultsServices {
 public:
  bool liveness_timeout(int32_t* seconds) override {
    *seconds = comm_default_liveness_timeout(g_comm_manager);
    return true;
  }
  bool idle_timeout(int32_t* minutes) override {
    *minutes = comm_default_idle_timeout(g_comm_manager);
    return true;
  }
};

CommDefaults g_comm_defaults;

}  // namespace

void comm_install_defaults_services() { comm_defaults_set_services(&g_comm_defaults); }
