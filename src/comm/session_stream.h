// The protocol session: one per accepted client connection.
//
// A SessionStream turns the packets its link connection delivers into the ordered stream
// an engine task reads, tells its owner (the engine's connection slot) what happened by
// event codes, and gathers what the engine writes into packets for the connection. The
// first packet decides the protocol: a native connection request (type 25) makes it a
// native session (generation 1), a TDS login (type 2) a TDS session (generation 2).
//
// Wire: a packet is type (1 byte), status (1 byte), total length header included
// (2 bytes, big-endian), and for types other than 24 to 26 four more header bytes (sent as
// zeros, ignored). Every packet handed to the receive path is checked before anything is
// read from it: its length field must equal the bytes delivered, lie within its buffer
// and be at least its header; otherwise the session is dropped.
//
// A session ends once (end state SESSION_END_DROPPED): it is closed, and unless the
// manager is stopping its owner gets SESSION_EVENT_ENDED.
//
// Thread-safety and lock order: the receive path runs on the thread that completes the
// transport's read, readers and writers are engine tasks (one task at a time uses a
// session's read and send positions), and the pass runs on the communication service
// thread. The session lock guards the receive queue, the end state and the receive flags;
// the write lock the write-in-progress and completion-requested flags. The event word is
// changed with atomic or/and only. The core lock may be held while a session lock is
// taken, never the other way round. Events reach the owner with no session lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/comm_callbacks.h"
#include "comm/comm_codes.h"
#include "comm/comm_lock.h"
#include "comm/link.h"
#include "comm/packet_pool.h"
#include "runtime/lists.h"

struct ClientChannel;
struct CommCore;
struct Connection;
struct LongItemState;
struct SessionCompression;
struct CommLogFile;

// Receive flags (guarded by the session lock).
enum : uint8_t {
  RECV_READER_WAITING = 0x01,
  RECV_NEW_MESSAGE = 0x02,  // the next data packet starts a new message
  RECV_CLOSING = 0x04,
};
// Event word bits.
enum : uint32_t {
  EVENT_BIT_SENDER_WAITS = 0x01,
  EVENT_BIT_WRITE_DONE = 0x02,
  EVENT_BIT_CANCEL = 0x08,
  EVENT_BIT_LIVENESS_SENDING = 0x20,
  EVENT_BIT_CANCEL_BY_ATTENTION = 0x40,
};
// Stream flags.
enum : uint8_t {
  STREAM_FLAG_DISCARDING = 0x01,
  STREAM_FLAG_LIVENESS = 0x02,
  STREAM_FLAG_PROBES_PEER = 0x04,
  STREAM_FLAG_SCRAMBLING = 0x08,
  STREAM_FLAG_COMPRESSION = 0x10,
  STREAM_FLAG_DISCONNECT_SEEN = 0x20,
  STREAM_FLAG_PACKET_SIZE_CHANGED = 0x40,
  STREAM_FLAG_KEPT = 0x80,
};
// Protocol generations.
enum : uint32_t { PROTOCOL_NONE = 0, PROTOCOL_NATIVE = 1, PROTOCOL_TDS = 2 };
// Encryption kinds.
enum : uint32_t { ENCRYPTION_NONE = 0, ENCRYPTION_SCRAMBLE = 1, ENCRYPTION_LIBRARY = 2 };

// Results of the reading primitives below the stream results.
enum : int32_t {
  READ_OK = 0,
  READ_ENDED = 2,
  READ_MORE_TO_COME = 3,  // skip: the rest of the message arrives later
  READ_NOTHING = 4,
  READ_MALFORMED = 5,  // an item's length does not fit its packet
};

// The packet obfuscation (scrambling) routines, installed by the module that provides
// them. Each works in place on a whole packet (header and body) and returns its status
// byte. Until installed, a scrambled packet cannot be read (the session is dropped) and a
// packet that must be sent scrambled cannot be sent.
struct PacketScrambler {
  uint8_t (*scramble)(uint8_t* packet);
  uint8_t (*unscramble)(uint8_t* packet);
};
void comm_set_packet_scrambler(const PacketScrambler* scrambler);  // null removes it
const PacketScrambler* comm_packet_scrambler();

struct SessionStream : ListNode {
  // Constructed by comm_accept_connection; the owner is told it owns the session.
  SessionStream(CommCore* core, LinkConnection* connection, CommLink* link, BufferPool* default_pool,
                SessionOwner* owner, CommOwnerWord owner_word);
  ~SessionStream() override;

  CommLock lock;        // receive queue, end state, receive flags
  CommLock send_lock;   // a task's flush and a liveness packet
  CommLock write_lock;  // write_in_progress, completion_requested
  LongItemState* long_items = nullptr;
  uint8_t* client_params = nullptr;  // body of the connection request after its length byte
  uint32_t client_params_length = 0;
  char* name = nullptr;
  CommOwnerWord owner_word = 0;
  CommCore* core = nullptr;
  LinkConnection* connection = nullptr;
  CommLink* link = nullptr;
  BufferPool* pool = nullptr;  // private, over the manager's pool of the packet size
  uint16_t packet_size = 0;
  ListNode receive_queue;      // guarded by lock
  uint32_t end_state = SESSION_END_OPEN;  // guarded by lock
  uint32_t cancel_count = 0;              // guarded by lock
  uint8_t receive_flags = RECV_NEW_MESSAGE;
  std::atomic<uint32_t> event_word{0};
  std::atomic<uint8_t> stream_flags{STREAM_FLAG_KEPT};
  std::atomic<uint8_t> ended{0};
  std::atomic<uint8_t> closed{0};
  uint8_t completion_requested = 0;  // guarded by write_lock
  std::atomic<uint8_t> write_in_progress{0};
  PacketBuffer* spare_send = nullptr;
  PacketBuffer* current_receive = nullptr;
  PacketBuffer* current_send = nullptr;
  uint8_t* read_position = nullptr;
  uint8_t* send_position = nullptr;
  uint8_t* read_end = nullptr;
  uint8_t* send_end = nullptr;
  uint16_t packet_limit = PACKET_SIZE_MAX;
  std::atomic<uint32_t> encryption_kind{ENCRYPTION_NONE};  // the negotiating task writes, the receive path reads
  char* encryption_parameters = nullptr;
  std::atomic<uint64_t> last_receive{0};
  std::atomic<uint64_t> last_send{0};
  int16_t liveness_interval = -1;
  int16_t liveness_timeout = -1;
  std::atomic<uint8_t> send_under_way{0};
  ClientChannel* (*create_channel)(SessionStream* session, int channel_type) = nullptr;
  void (*destroy_channel)(ClientChannel* channel) = nullptr;
  uint32_t number = 0;
  uint8_t sent_boundary = 1;      // the last packet sent ended a message
  uint8_t received_boundary = 1;  // the last packet received ended a message
  std::atomic<uint32_t> generation{PROTOCOL_NONE};
  ClientChannel* channel = nullptr;
  int16_t idle_timeout = 0;
  std::atomic<uint64_t> last_activity{0};
  uint64_t connection_id = 0;
  Connection* engine_connection = nullptr;
  SessionOwner* owner = nullptr;
  SessionCompression* compression = nullptr;
  CommLogFile* comm_log = nullptr;  // comm_log.h; native sessions with a log directory  // session_compression.h; null while off
  ListNode* new_session_node = nullptr;  // on the core's new-session list until read starts
  // What the negotiation decided (written by the task that negotiates, before the reply).
  uint8_t protocol_version = 0;
  uint8_t negotiation_status = 0;
  uint16_t protocol_level = 0;
  int32_t charset = 0;  // the character-set registry's number of the client's set
};

// ---- Engine-facing operations ------------------------------------------------------
uint32_t comm_session_number(const SessionStream* session);
// The stored connection-request record and its length (none before the request).
const uint8_t* comm_session_client_params(const SessionStream* session, uint32_t* length);
uint64_t comm_session_connection_id(const SessionStream* session);
// The smaller of the packet size and the packet limit.
uint16_t comm_session_packet_size(const SessionStream* session);
int16_t comm_session_idle_timeout(const SessionStream* session);
uint64_t comm_session_last_activity(const SessionStream* session);
bool comm_session_compression_on(const SessionStream* session);
uint32_t comm_session_encryption_kind(const SessionStream* session);
// 0 for TDS sessions and links that do not probe, else the liveness time-out.
int16_t comm_session_liveness_timeout(const SessionStream* session);
const char* comm_session_name(const SessionStream* session);
void comm_session_lower_packet_limit(SessionStream* session, uint16_t size);
void comm_session_set_liveness_timeout(SessionStream* session, int16_t seconds);
void comm_session_set_idle_timeout(SessionStream* session, int16_t minutes);
void comm_session_set_connection(SessionStream* session, Connection* connection);
void comm_session_set_name(SessionStream* session, const char* name);
void comm_session_set_owner(SessionStream* session, ClientChannel* channel);
ClientChannel* comm_session_get_owner(const SessionStream* session);
// A heap copy of the peer-address record (comm_free), or null.
uint8_t* comm_session_peer_address(const SessionStream* session);
// Closes without freeing (once).
void comm_session_close(SessionStream* session);
// Closes and moves the session to the core's closed list and wakes the worker: a later pass
// frees it.
void comm_session_release(SessionStream* session);
// Closes the session for its owner (a drop, a refused connection request) and, unless it
// has ended already, gives the owner the session end (event 3, end state 11): the close
// stops the transport without a lost-connection report, so that end is what lets the
// owner disconnect and release the session.
void comm_session_drop(SessionStream* session);
// The granted encryption kind and its parameter text (kind 2; copied): 0 stored, 5 the
// session cannot carry the kind (kind 2: the transport-encryption library is not built;
// the session stays at kind 0), 6 no memory for the text.
uint8_t comm_session_set_encryption(SessionStream* session, uint32_t kind, const char* parameters);
// The encryption handshake after the reply: nothing to do for kinds 0 and 1; false (the
// session closed) when it fails.
bool comm_session_start_encryption(SessionStream* session);
// The negotiated protocol version, level, reply status and character set, for the
// session's native channel.
void comm_session_set_negotiated(SessionStream* session, uint8_t version, uint16_t level, uint8_t status,
                                 int32_t charset);
uint16_t comm_session_protocol_level(const SessionStream* session);
uint8_t comm_session_negotiation_status(const SessionStream* session);
int32_t comm_session_charset(const SessionStream* session);
// SESSION_STATUS_*: 0 open (6 a cancel was received, 8 ended by a time-out or close), 3 dropped.
int32_t comm_session_status(SessionStream* session);

// ---- Link-facing operations --------------------------------------------------------
// One complete packet from the connection; the session takes the buffer. False when the
// session has been dropped.
bool session_receive_packet(SessionStream* session, PacketBuffer* packet);
// The connection was lost: end state 11, closed, event 3 unless the manager is stopping.
void session_connection_lost(SessionStream* session);
// A posted write finished (send path).
void session_write_finished(SessionStream* session, PacketBuffer* packet);
// A transport error code of the connection, reported as the session's diagnostic line.
void comm_link_error_report(SessionStream* session, int32_t code);

// ---- Reading -----------------------------------------------------------------------
// True when the current message has been read to its end packet; status 6 when ended.
bool stream_message_read(SessionStream* session, int32_t* status);
// True when a whole message is waiting; status 6 when ended.
bool stream_message_ready(SessionStream* session, int32_t* status);
// The next received packet as a whole (TDS): its type, status, body length and body.
int32_t stream_get_packet(SessionStream* session, uint8_t* type, uint8_t* status, uint16_t* length,
                          const uint8_t** body);
// Discards the rest of the current message (current_counts: the current packet counts
// even when read to its end). READ_OK, READ_MORE_TO_COME, READ_ENDED or READ_NOTHING (a
// cancel was received).
int32_t session_skip_message(SessionStream* session, bool current_counts);
// Makes at least one unread byte current: READ_OK, READ_ENDED or READ_NOTHING.
int32_t session_read_position(SessionStream* session);
// The same, waiting on the owner for data: a stream result.
int32_t session_read_available(SessionStream* session);
// The next item of the current message, read and passed under the session lock: its
// length byte, code and data (inside the packet buffer, valid until the next read).
// READ_OK, READ_ENDED, READ_NOTHING or READ_MALFORMED (L = 0, or L + 1 bytes, 2 for a
// long-form start, that are not all in the packet).
int32_t session_next_item(SessionStream* session, uint32_t* length_byte, uint8_t* code, const uint8_t** data);
// Ends the session for a malformed packet or item (end state 11, event 3); `what` is for
// the diagnostic line.
void session_drop_malformed(SessionStream* session, const char* what);

// ---- Sending (the writers' primitives) --------------------------------------------
// 0, 2 (session ended or cancel received), 1 (no buffer) or a flush result.
int32_t stream_item_reserve(SessionStream* session, uint32_t length_byte, uint8_t** data, uint8_t packet_type,
                            int scramble);
int32_t stream_reserve_raw(SessionStream* session, uint32_t count, uint8_t** data, uint8_t packet_type);
// The same as a stream result, waiting on the owner while a write is in flight (TDS writer).
int32_t stream_reserve_bytes(SessionStream* session, uint32_t count, uint8_t** data, uint8_t packet_type);
int32_t stream_new_packet(SessionStream* session, uint8_t packet_type, int scramble);
// 0 sent, 1 failure, 5 blocked (the packet stays current; wait for event 15 and flush again).
int32_t stream_flush_packet(SessionStream* session, uint8_t extra_status);
int32_t stream_flush(SessionStream* session);
int32_t stream_flush_partial(SessionStream* session);
// After a cancel: drops the rest of the request, sends the final packet (status 0x01, plus
// 0x02 unless the cancel came by attention) and, once every cancel is answered, lets new
// requests through. 0 done, 1 no cancel pending, 5 a sender is blocked, or a flush result.
int32_t stream_end_request_after_cancel(SessionStream* session);
// The stream result of a send primitive's result, waiting on the owner for a blocked write.
int32_t stream_send_result(SessionStream* session, int32_t result, bool* retry);
// LINK_DONE, LINK_POSTED, LINK_WRITE_IN_PROGRESS or 1.
int32_t session_write_packet(SessionStream* session, PacketBuffer* packet, bool notify);
// Makes `size` the session's packet size (the buffers grow; the spare is replaced).
bool session_set_packet_size(SessionStream* session, uint16_t size);

// ---- Time-outs (run by the manager's pass with the core lock held) --------------------
// After a successful negotiation: liveness checking on for the session.
void comm_session_start_liveness(SessionStream* session);
// Sends one liveness packet (type 26, header only) unless a send is under way.
void session_send_liveness(SessionStream* session, uint64_t now);
// Receive and send times become now; the liveness interval and time-out -1.
void session_reset_timers(SessionStream* session);
