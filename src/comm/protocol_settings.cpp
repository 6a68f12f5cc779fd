// The client-protocol settings: see protocol_settings.h.
#include "comm/protocol_settings.h"

// Holds the process-wide settings and resets a record to the same start-up values. The initializer
// is positional, so it must follow the field order of ProtocolSettings.
ProtocolSettings g_protocol_settings = {0,       COMM_LIVENESS_NOT_GIVEN,  COMM_DEFAULT_IDLE_MINUTES,
                                        0,       0,
                                        0,       nullptr,
                                        COMM_DISCOVERY_NOT_GIVEN,          nullptr,
                                        nullptr, nullptr};

void comm_protocol_settings_defaults(ProtocolSettings* settings) {
  *settings = ProtocolSettings{};
  // Set after the clearing because zero would mean no idle time-out and discovery mode 0.
  settings->liveness_timeout = COMM_LIVENESS_NOT_GIVEN;
  settings->idle_timeout = COMM_DEFAULT_IDLE_MINUTES;
  settings->discovery_mode = COMM_DISCOVERY_NOT_GIVEN;
}
