// The connection negotiation (slot event 7): what the server grants a native client for
// each field of its connection request (client_params.h), the reply, and the session's
// time-outs, encryption and liveness checking.
//
// It lives in this layer, above the server folder, since it drives the session; the slot
// reaches it through SlotSessionServices::negotiate (slot_owner.h installs it).
//
// Reply status (offset 3; the first reason found stays): 0 accepted, 1 client version 3 or
// later (2 offered), 2 unknown character set (the client may go on with the server's),
// 3 format value neither 0 nor 2, 4 encryption kind not allowed and the client's
// encryption level above 7, 5 the session could not take the granted encryption, 6 the
// kind-2 parameter text could not be copied. Liveness checking starts for 0 and 2 only.
//
// The transport-encryption library (kind 2) is not built: kind 2 is never allowed here,
// whatever the allowed set says, so a request for it is answered as a kind the server does
// not allow.
//
// Thread-safety: runs on the engine task draining the session's slot; the allowed kinds,
// the encryption list and the negotiation defaults are set at start-up, before links run.
#pragma once

#include <cstdint>

#include "comm/client_params.h"
#include "runtime/lists.h"

class ConnectionSlot;
struct SessionStream;

inline constexpr uint16_t NEGOTIATION_MAX_VERSION = 2;
inline constexpr uint16_t NEGOTIATION_MAX_LEVEL = 7;
inline constexpr uint16_t NEGOTIATION_PACKET_MIN = 300;
inline constexpr uint16_t NEGOTIATION_PACKET_MAX = 16000;
inline constexpr uint8_t NEGOTIATION_ENCRYPTION_LEVEL_STRICT = 7;  // above it: status 4
inline constexpr uint32_t NEGOTIATION_NAME_MAX = 30;

enum : uint8_t {
  NEGOTIATION_ACCEPTED = 0,
  NEGOTIATION_VERSION_OFFERED = 1,
  NEGOTIATION_CHARSET_UNKNOWN = 2,
  NEGOTIATION_FORMAT_UNKNOWN = 3,
  NEGOTIATION_ENCRYPTION_REFUSED = 4,
  NEGOTIATION_ENCRYPTION_FAILED = 5,
  NEGOTIATION_NO_MEMORY = 6,
};

// One allowed communication-encryption kind (entries of g_comm_encryption_list; start-up
// fills it, in the order the option names the kinds). `parameters` is a heap text
// (comm_free) or null.
struct CommEncryptionEntry : ListNode {
  uint32_t kind = 0;
  char* parameters = nullptr;
};
extern ListNode g_comm_encryption_list;

// Start-up choices the negotiation reads beyond the protocol settings.
struct NegotiationDefaults {
  bool compression_forced = false;  // grant compression to every client that can compress
  uint16_t compression_threshold = 0;  // 0: the send path's default
};
extern NegotiationDefaults g_negotiation_defaults;

// What the session is told besides the reply.
struct NegotiationOutcome {
  uint32_t encryption_kind = 0;
  const char* encryption_parameters = nullptr;  // kind 2's text (points into the list)
  int16_t liveness_timeout = 0;
  int16_t idle_timeout = 0;
  int32_t charset = 0;        // the registry's number of the client's set (0: default)
  bool charset_unknown = false;
};

// The decision alone: the reply record for the client's record (already validated) and
// the outcome. `local_session` withdraws compression; `default_liveness` and
// `default_idle` are the manager's defaults.
void negotiation_decide(const ConnectRecord& client, bool local_session, int16_t default_liveness,
                        int16_t default_idle, ConnectRecord* reply, NegotiationOutcome* outcome);

// Slot event 7: validates the session's stored request (an invalid one ends the session
// without a reply), decides, tells the session, replies and starts liveness checking.
void conn_slot_negotiate(ConnectionSlot* slot);
