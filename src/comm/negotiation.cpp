// The connection negotiation: see negotiation.h.
#include "comm/negotiation.h"

#include <cstring>

#include "comm/comm_callbacks.h"
#include "comm/comm_manager.h"
#include "comm/session_stream.h"
#include "comm/slot_owner.h"
#include "runtime/server_services.h"
#include "server/connection_slot.h"
#include "values/charset_registry.h"

// Answers a native client's connection request: one function works out the terms, another applies
// them to the session. conn_slot_negotiate fetches and checks the stored request, passes the
// decoded record to negotiation_decide, and gets back a reply record and an outcome. It stores the
// encryption and the negotiated values in the session, sends the reply, then sets the time-outs
// and starts encryption and liveness checking. The decision itself touches no session; it reads
// the encryption list, the defaults and the character-set registry.
ListNode g_comm_encryption_list;
NegotiationDefaults g_negotiation_defaults;

namespace {

// A kind of 8 or more yields an empty mask, so an out-of-range byte from the client matches no
// allowed kind; kind 2 yields 4.
uint8_t bit_of_kind(uint32_t kind) { return kind < 8 ? static_cast<uint8_t>(1u << kind) : 0; }

// The allowed kinds: kind 2 needs the transport-encryption library, which is not built.
uint32_t allowed_kinds() { return g_comm_encryption_kinds & ~uint32_t{bit_of_kind(ENCRYPTION_LIBRARY)}; }

// The first list entry of a kind (null: none).
const CommEncryptionEntry* first_entry(uint32_t kind, bool any) {
  for (ListNode* n = g_comm_encryption_list.next; n != &g_comm_encryption_list; n = n->next) {
    auto* entry = static_cast<const CommEncryptionEntry*>(n);
    if (any || entry->kind == kind) return entry;
  }
  return nullptr;
}

// A NUL-padded name field as a text of at most `limit` characters.
void name_text(const char* field, uint32_t limit, char* out) {
  // A field filled to its last byte has no NUL, so the field size bounds the read too; `out` needs
  // limit + 1 bytes.
  uint32_t n = 0;
  while (n < limit && n < CONNECT_NAME_FIELD && field[n] != '\0') {
    out[n] = field[n];
    ++n;
  }
  out[n] = '\0';
}

// Falls back to the process registry both when no services are installed and when they have no
// registry of their own.
CharsetRegistry* registry() {
  if (srv_services_installed()) {
    if (CharsetRegistry* own = srv_charset_registry()) return own;
  }
  return cset_process_registry();
}

}  // namespace

void negotiation_decide(const ConnectRecord& client, bool local_session, int16_t default_liveness,
                        int16_t default_idle, ConnectRecord* reply, NegotiationOutcome* outcome) {
  *reply = ConnectRecord{};
  *outcome = NegotiationOutcome{};
  uint8_t status = NEGOTIATION_ACCEPTED;
  // The order of the checks decides the reported reason: a client with version 3 and format 1 gets
  // status 1, not 3.
  auto note = [&status](uint8_t reason) {
    if (status == NEGOTIATION_ACCEPTED) status = reason;
  };
  reply->record_length = CONNECT_RECORD_SIZE;
  // Version, format, level.
  if (client.version <= NEGOTIATION_MAX_VERSION) {
    reply->version = client.version;
  } else {
    reply->version = NEGOTIATION_MAX_VERSION;
    note(NEGOTIATION_VERSION_OFFERED);
  }
  if (client.format != 0 && client.format != 2) note(NEGOTIATION_FORMAT_UNKNOWN);
  reply->protocol_level = client.protocol_level < NEGOTIATION_MAX_LEVEL ? client.protocol_level : NEGOTIATION_MAX_LEVEL;
  reply->format = 1;  // bytes 1 and 0
  reply->encryption_level = 8;
  reply->reserved7 = 0;
  // Liveness.
  reply->liveness_timeout = client.liveness_timeout >= 0 ? client.liveness_timeout : default_liveness;
  // Encryption.
  const uint32_t allowed = allowed_kinds();
  const uint32_t asked = client.encryption_kind;
  uint32_t kind = ENCRYPTION_NONE;
  if ((allowed & bit_of_kind(asked)) != 0) {
    kind = asked;
    if (kind == ENCRYPTION_LIBRARY) {
      const CommEncryptionEntry* entry = first_entry(ENCRYPTION_LIBRARY, false);
      outcome->encryption_parameters = entry != nullptr ? entry->parameters : nullptr;
    }
  } else if (asked == ENCRYPTION_NONE && (allowed & bit_of_kind(ENCRYPTION_SCRAMBLE)) != 0) {
    // Reached only when unencrypted links are not allowed: a client that asked for none is moved
    // to scrambling without a refusal.
    kind = ENCRYPTION_SCRAMBLE;
  } else {
    // The list's first entry supplies the kind, whatever the client asked for. A client with
    // encryption level 7 or lower just finds the substitute in the reply; at level 8 it also gets
    // status 4.
    const CommEncryptionEntry* entry = first_entry(0, true);
    // An entry of kind 2 stands for nothing until the library exists.
    kind = entry != nullptr && entry->kind != ENCRYPTION_LIBRARY ? entry->kind : ENCRYPTION_NONE;
    if (client.encryption_level > NEGOTIATION_ENCRYPTION_LEVEL_STRICT) note(NEGOTIATION_ENCRYPTION_REFUSED);
  }
  reply->encryption_kind = static_cast<uint8_t>(kind);
  outcome->encryption_kind = kind;
  // Identifier, options, threshold, idle time-out.
  reply->connection_id_low = client.connection_id_low;
  reply->connection_id_high = client.connection_id_high;
  uint32_t options = client.options & (CONNECT_OPTION_SERVER_PACKET_SIZE | CONNECT_OPTION_CAN_COMPRESS);
  // Compression needs the client's ability first; its wish or the forced default then turns it on.
  // A client that sets only the compress bit gets nothing.
  if ((options & CONNECT_OPTION_CAN_COMPRESS) != 0 &&
      ((client.options & CONNECT_OPTION_COMPRESS) != 0 || g_negotiation_defaults.compression_forced)) {
    options |= CONNECT_OPTION_COMPRESS;
  }
  // Comes after the grant so that it overrides even forced compression; the can-compress bit stays
  // in the reply.
  if (local_session) options &= ~uint32_t{CONNECT_OPTION_COMPRESS};
  reply->options = options;
  reply->compression_threshold =
      client.compression_threshold != 0 ? client.compression_threshold : g_negotiation_defaults.compression_threshold;
  // An idle time-out counts only from protocol level 6 on, and there -1 asks for the default:
  // level 5 with 30 still gets `default_idle`.
  reply->idle_timeout =
      client.protocol_level >= 6 && client.idle_timeout != -1 ? client.idle_timeout : default_idle;
  reply->interface_version = SERVER_INTERFACE_VERSION;
  reply->marker34 = 1;
  // Character set (levels above 1).
  char name[NEGOTIATION_NAME_MAX + 1];
  name_text(client.charset_name, NEGOTIATION_NAME_MAX, name);
  if (client.protocol_level > 1) {
    const CharsetEntry* entry = registry()->find_charset(name);
    outcome->charset = cset_number(entry);
    // Number 0 alone is not an error: a name that means the default is accepted with it.
    outcome->charset_unknown = outcome->charset == 0 && !cset_name_means_default(name);
  }
  std::memcpy(reply->charset_name, name, std::strlen(name));
  const LocaleEntry* locale = cset_default_locale();
  const CharsetEntry* server_set = cset_entry(locale->charset);
  if (server_set != nullptr && server_set->name != nullptr) {
    char server_name[NEGOTIATION_NAME_MAX + 1];
    // strncpy writes no terminator when the name has 30 characters or more, so the next line adds
    // it before strlen runs.
    std::strncpy(server_name, server_set->name, NEGOTIATION_NAME_MAX);
    server_name[NEGOTIATION_NAME_MAX] = '\0';
    std::memcpy(reply->second_name, server_name, std::strlen(server_name));
  }
  // Packet size.
  uint16_t size = client.packet_size;
  // Out-of-range sizes are clamped, not refused: 0 becomes 300 and 20000 becomes 16000.
  if (size < NEGOTIATION_PACKET_MIN) size = NEGOTIATION_PACKET_MIN;
  if (size > NEGOTIATION_PACKET_MAX) size = NEGOTIATION_PACKET_MAX;
  reply->packet_size = size;
  reply->refusal = status;
  outcome->liveness_timeout = reply->liveness_timeout;
  outcome->idle_timeout = reply->idle_timeout;
}

void conn_slot_negotiate(ConnectionSlot* slot) {
  SessionStream* session = nullptr;
  {
    QueueLockGuard guard(&slot->lock);
    session = slot->session;
  }
  if (session == nullptr) return;
  uint32_t length = 0;
  const uint8_t* record = comm_session_client_params(session, &length);
  ConnectRecord client;
  if (record == nullptr || !comm_validate_client_params(session, record, length, 0) ||
      !connect_record_decode(record, length, &client)) {
    comm_session_drop(session);
    return;
  }
  // A session without a peer address, or with an empty one, is local: no compression.
  uint8_t* peer = comm_session_peer_address(session);
  const bool local_session = peer == nullptr || peer[1] <= 1;
  comm_free(peer);
  CommManager* manager = session->core != nullptr ? session->core->manager : nullptr;
  ConnectRecord reply;
  NegotiationOutcome outcome;
  negotiation_decide(client, local_session, comm_default_liveness_timeout(manager),
                     comm_default_idle_timeout(manager), &reply, &outcome);
  // The session takes the granted encryption; kind 2's text is copied for it.
  const uint8_t stored = comm_session_set_encryption(session, outcome.encryption_kind, outcome.encryption_parameters);
  const bool encryption_stored = stored == NEGOTIATION_ACCEPTED;
  // An earlier refusal keeps its place in the reply, but `encryption_stored` still remembers the
  // failure and blocks the start of encryption at the end.
  if (!encryption_stored && reply.refusal == NEGOTIATION_ACCEPTED) reply.refusal = stored;
  if (outcome.charset_unknown && reply.refusal == NEGOTIATION_ACCEPTED) reply.refusal = NEGOTIATION_CHARSET_UNKNOWN;
  comm_session_set_negotiated(session, reply.version, reply.protocol_level, reply.refusal, outcome.charset);
  uint8_t bytes[CONNECT_RECORD_SIZE];
  connect_record_encode(reply, bytes);
  if (comm_send_connect_reply(session, bytes) != 0) return;  // the session was closed
  comm_session_set_liveness_timeout(session, outcome.liveness_timeout);
  comm_session_set_idle_timeout(session, outcome.idle_timeout);
  const bool usable = reply.refusal == NEGOTIATION_ACCEPTED || reply.refusal == NEGOTIATION_CHARSET_UNKNOWN;
  // Encryption starts only after the reply was sent, and liveness checking only when that start
  // succeeds.
  if (encryption_stored && usable && comm_session_start_encryption(session)) comm_session_start_liveness(session);
}
