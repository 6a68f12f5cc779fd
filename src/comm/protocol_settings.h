// The client-protocol settings: the one record through which the server's options reach
// the communication layer. Start-up sets the defaults, lets the option parser fill the
// record and hands it to the communication manager, which keeps its own copy; every new
// session reads its time-outs and routines from that copy.
//
// Thread-safety: g_protocol_settings is filled before the communication layer starts and
// only read afterwards.
#pragma once

#include <cstdint>

struct ListNode;
struct SessionStream;
struct ClientChannel;

struct ProtocolSettings {
  uint16_t packet_size;         // 300 to 16000 when given; 0: not given (buffers of 1460)
  int16_t liveness_timeout;     // seconds; -1: not given (probe every 30 s, end after 120 s)
  int16_t idle_timeout;         // minutes; 0: no idle time-out
  uint32_t shared_memory_off;   // non-zero: the shared-memory link is not started
  uint32_t diagnostics;         // the diagnostics option's switch
  uint32_t forced_named_pipes;  // non-zero: the named-pipe link is started first
  ListNode* encryption_kinds;   // allowed communication-encryption kinds
  uint32_t discovery_mode;      // 0, 1, or 255 when not given
  char* comm_log_directory;     // capture files of native sessions; null: none
  ClientChannel* (*create_channel)(SessionStream* session, int channel_type);
  void (*destroy_channel)(ClientChannel* channel);
};

constexpr int16_t COMM_LIVENESS_NOT_GIVEN = -1;
// What a liveness time-out that was not given stands for, in seconds.
constexpr int16_t COMM_DEFAULT_LIVENESS_SECONDS = 120;
constexpr int16_t COMM_DEFAULT_IDLE_MINUTES = 240;
constexpr uint32_t COMM_DISCOVERY_NOT_GIVEN = 255;

// Clears the record and sets the start-up defaults: liveness not given, idle 240 minutes,
// discovery mode not given, everything else 0 or null (the channel routines are start-up's).
void comm_protocol_settings_defaults(ProtocolSettings* settings);

// The process's settings, holding the start-up defaults until start-up fills them.
extern ProtocolSettings g_protocol_settings;
