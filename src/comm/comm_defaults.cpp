// The communication manager's default time-outs: see comm_manager.h.
#include "comm/comm_manager.h"
#include "comm/protocol_settings.h"

CommManager* g_comm_manager = nullptr;

namespace {

const ProtocolSettings* settings_of(const CommManager* manager) {
  return manager != nullptr ? &manager->settings : &g_protocol_settings;
}

}  // namespace

int16_t comm_default_liveness_timeout(const CommManager* manager) {
  int16_t seconds = settings_of(manager)->liveness_timeout;
  return seconds == COMM_LIVENESS_NOT_GIVEN ? COMM_DEFAULT_LIVENESS_SECONDS : seconds;
}

int16_t comm_default_idle_timeout(const CommManager* manager) {
  return settings_of(manager)->idle_timeout;
}
