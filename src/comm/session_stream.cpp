// The protocol session: creation, the receive path, events, close and destruction. See
// session_stream.h; reading is in session_read.cpp, sending in session_send.cpp.
#include "comm/session_stream.h"

#include <cstring>

#include "comm/comm_manager.h"
#include "comm/comm_log.h"
#include "comm/session_compression.h"
#include "comm/stream_items.h"
#include "runtime/counters.h"
#include "runtime/date_time.h"

namespace {

// Carries a session from construction to destruction and sorts each received packet by type under
// session->lock. Data packets are checked, unscrambled, inflated where agreed and queued on
// receive_queue for the reader, while connect, cancel and liveness packets take effect at once and
// are freed. Events go to the owner after that lock is released, so a handler can call back into
// the session. An end has two marks: ended tells that the connection was closed or lost, end_state
// that the session is over for its readers and writers.
std::atomic<const PacketScrambler*> g_scrambler{nullptr};

uint64_t tick_now() { return date_tick_clock(); }

// Picks the types in the TDS range that carry request data; login, attention and urgent packets
// have their own branches in session_receive_packet.
bool is_tds_data_type(uint8_t type) {
  return type >= PACKET_TYPE_TDS_FIRST && type <= PACKET_TYPE_TDS_LAST && type != PACKET_TYPE_TDS_LOGIN &&
         type != PACKET_TYPE_TDS_ATTENTION && type != PACKET_TYPE_URGENT;
}

bool manager_stopping(const SessionStream* session) {
  return session->core != nullptr && session->core->stopping.load(std::memory_order_acquire) != 0;
}

void free_packet(SessionStream* session, PacketBuffer* packet) { pool_put_buffer(session->pool, packet); }

// High byte first: a 2 followed by a 0 gives 512.
uint16_t packet_length_field(const uint8_t* packet) { return static_cast<uint16_t>((packet[2] << 8) | packet[3]); }

// Ends the session (end state 11, closed); the caller raises event 3 after its locks.
void end_dropped(SessionStream* session) {
  // The close takes session->lock itself, so it runs before the guard, and callers must have
  // released that lock.
  comm_session_close(session);
  CommLockGuard guard(&session->lock);
  session->end_state = SESSION_END_DROPPED;
  session->closed.store(1, std::memory_order_release);
}

void raise(SessionStream* session, int32_t code) {
  if (session->owner != nullptr) session->owner->deliver_event(code);
}

// A refused packet: freed, the session dropped, event 3 unless the manager is stopping.
bool refuse(SessionStream* session, PacketBuffer* packet) {
  // A null packet means that the caller has freed it already. The result is false on each path, so
  // session_receive_packet can return it directly.
  if (packet != nullptr) free_packet(session, packet);
  end_dropped(session);
  if (!manager_stopping(session)) raise(session, SESSION_EVENT_ENDED);
  return false;
}

// A diagnostic line with the session number, else its plain twin.
void write_twin(SessionStream* session, MessageNumber diagnostic, MessageNumber plain) {
  if (comm_diagnostics_on(session->owner_word)) {
    comm_write_msg(session->owner_word, diagnostic, session->number);
  } else {
    comm_write_msg(session->owner_word, plain);
  }
}

// Unscrambles a packet flagged so; false when no scrambler is installed.
bool unscramble(SessionStream* session, PacketBuffer* packet) {
  uint8_t* bytes = packet->packet();
  if ((bytes[1] & PACKET_STATUS_SCRAMBLED) == 0) return true;
  const PacketScrambler* scrambler = g_scrambler.load(std::memory_order_acquire);
  if (scrambler == nullptr) {
    comm_write_msg(session->owner_word, MSG_COMM_SCRAMBLING_UNAVAILABLE);
    return false;
  }
  scrambler->unscramble(bytes);
  return true;
}

// The checks every delivered packet passes before a byte of it is read: a length field
// that equals the bytes delivered, fits the buffer and covers its header.
const char* malformed_reason(const PacketBuffer* packet) {
  if (packet->data == nullptr) return "no memory";
  const uint32_t used = packet->used_length();
  // Tested before the header is touched, so the reads of the type and the length field below stay
  // inside the delivered bytes.
  if (used < PACKET_HEADER_NATIVE) return "shorter than a header";
  if (used > packet->packet_room()) return "longer than its buffer";
  const uint8_t* bytes = packet->packet();
  if (packet_length_field(bytes) != used) return "length field differs from the bytes received";
  if (used < static_cast<uint32_t>(packet_header_size(bytes[0]))) return "shorter than its header";
  return nullptr;
}

// Data packets (TDS data types and 24): the checks, then the queue; false when refused.
bool accept_data_packet(SessionStream* session, PacketBuffer* packet, PacketBuffer** last) {
  *last = packet;
  const uint8_t status = packet->packet()[1];
  const uint32_t kind = session->encryption_kind;
  // Once scrambling is agreed, a plain data packet is refused and not read as it stands.
  if ((status & PACKET_STATUS_SCRAMBLED) == 0 && kind == ENCRYPTION_SCRAMBLE) {
    write_twin(session, MSG_COMM_SESSION_NOT_SCRAMBLED, MSG_COMM_PACKET_NOT_SCRAMBLED);
    return false;
  }
  if (!unscramble(session, packet)) return false;
  if (packet->packet()[0] == PACKET_TYPE_DATA && session->compression != nullptr) {
    // Remembers the tail, since one compressed packet may add several to the queue. On an empty
    // queue this is the list head, whose next is then the first new packet.
    ListNode* before = session->receive_queue.prev;
    *last = session_compression_receive(session, packet);
    if (session->comm_log != nullptr) {
      // What the reader gets, inflated: a compressed record would hide nothing.
      for (ListNode* node = before->next; node != &session->receive_queue; node = node->next) {
        comm_log_write(session->comm_log, COMM_LOG_PACKET_RECEIVED, static_cast<PacketBuffer*>(node)->packet());
      }
    }
    // Null refuses the packet. Otherwise the caller takes the event from *last, whose
    // end-of-message bit may differ from that of the delivered packet.
    return *last != nullptr;
  }
  if (session->comm_log != nullptr && session->generation.load() == PROTOCOL_NATIVE &&
      (status & PACKET_STATUS_COMPRESSED) == 0) {
    comm_log_write(session->comm_log, COMM_LOG_PACKET_RECEIVED, packet->packet());
  }
  if ((status & PACKET_STATUS_COMPRESSED) != 0) {
    // Inflation belongs to the compression module; until a session has it on, compressed
    // data was never agreed. A compressed TDS packet is refused without a message.
    if ((session->stream_flags.load(std::memory_order_acquire) & STREAM_FLAG_COMPRESSION) == 0) {
      write_twin(session, MSG_COMM_SESSION_COMPRESSION_NOT_AGREED, MSG_COMM_COMPRESSION_NOT_AGREED);
    }
    return false;
  }
  list_insert_before(&session->receive_queue, packet);
  return true;
}

// Step 5 of the receive path: the event for a queued data packet, with the lock held; the
// caller releases it and raises the answer (0: none).
int32_t data_tail_locked(SessionStream* session, const PacketBuffer* packet) {
  const bool end_of_message = (packet->packet()[1] & PACKET_STATUS_END_OF_MESSAGE) != 0;
  const uint8_t flags = session->receive_flags;
  int32_t event = 0;
  // A waiting reader takes precedence over a new message. In a three-packet request with
  // RECV_NEW_MESSAGE set and nobody waiting, the first packet raises SESSION_EVENT_REQUEST_DATA
  // and clears the flag, the second raises nothing, and the third ends the message and sets the
  // flag for the next request.
  if ((flags & RECV_READER_WAITING) != 0) {
    event = SESSION_EVENT_MORE_DATA;
  } else if ((flags & RECV_NEW_MESSAGE) != 0) {
    event = SESSION_EVENT_REQUEST_DATA;
  }
  session->receive_flags = static_cast<uint8_t>((flags & ~(RECV_READER_WAITING | RECV_NEW_MESSAGE)) |
                                                (end_of_message ? RECV_NEW_MESSAGE : 0));
  return event;
}

// A cancel (type 6, or 16 with attention), with the lock held.
void note_cancel_locked(SessionStream* session, uint32_t bits) {
  // Counted as well as flagged: stream_end_request_after_cancel takes one off for each answer and
  // clears the bits at zero.
  ++session->cancel_count;
  session->event_word.fetch_or(bits, std::memory_order_acq_rel);
  if (session->current_receive != nullptr) session->read_position = session->read_end;
  // The next data packet then counts as the start of a new request, not as more data for the
  // cancelled read.
  session->receive_flags = static_cast<uint8_t>((session->receive_flags & ~RECV_READER_WAITING) | RECV_NEW_MESSAGE);
}

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees the
// object as it was set up. The object is not owned here and has to outlive its use.
void comm_set_packet_scrambler(const PacketScrambler* scrambler) {
  g_scrambler.store(scrambler, std::memory_order_release);
}

const PacketScrambler* comm_packet_scrambler() { return g_scrambler.load(std::memory_order_acquire); }

// ---- Creation and destruction ----------------------------------------------------------

SessionStream::SessionStream(CommCore* owning_core, LinkConnection* link_connection, CommLink* owning_link,
                             BufferPool* default_pool, SessionOwner* owner_slot, CommOwnerWord word)
    : owner_word(word), core(owning_core), connection(link_connection), link(owning_link), owner(owner_slot) {
  pool = pool_private_create(default_pool);
  // Without a private pool the size comes from the default pool, while the session's own pool
  // stays null, which the destructor allows for.
  packet_size = pool != nullptr ? pool->size : default_pool->size;
  if (pool != nullptr && connection != nullptr) connection->use_pool(pool);
  number = core->next_session_number.fetch_add(1, std::memory_order_relaxed);
  const uint64_t now = tick_now();
  // The three clocks start at creation, so a session that has not yet sent or received anything
  // does not look idle since time zero.
  last_receive.store(now, std::memory_order_relaxed);
  last_send.store(now, std::memory_order_relaxed);
  last_activity.store(now, std::memory_order_relaxed);
  {
    CommLockGuard guard(&core->lock);
    if ((core->flags.load(std::memory_order_acquire) & CORE_SETTINGS_PRESENT) != 0) {
      const ProtocolSettings& settings = core->settings;
      if (settings.liveness_timeout != COMM_LIVENESS_NOT_GIVEN) liveness_timeout = settings.liveness_timeout;
      // A time-out of -1 selects the default time-out with an interval of 30. Otherwise the
      // interval is a quarter of the time-out in whole numbers: 120 gives 30, and 3 gives 0.
      if (liveness_timeout == -1) {
        liveness_interval = 30;
        liveness_timeout = COMM_DEFAULT_LIVENESS_SECONDS;
      } else {
        liveness_interval = static_cast<int16_t>(liveness_timeout / 4);
      }
      idle_timeout = settings.idle_timeout;
      create_channel = settings.create_channel;
      destroy_channel = settings.destroy_channel;
    }
  }
  packet_limit = link != nullptr && link->link_type() == LINK_TYPE_SPX ? PACKET_LIMIT_SPX : PACKET_SIZE_MAX;
  if (owner != nullptr) owner->set_session(this);
}

void comm_core_forget_new_session(CommCore* core, SessionStream* session);

// The order matters: the core and the connection let go of the session first, then the buffers
// return to the pool, and the pool goes last because the connection was told to use it. core->lock
// and the session's lock are both taken on the way.
SessionStream::~SessionStream() {
  comm_free(client_params);
  client_params = nullptr;
  if (core != nullptr) comm_core_forget_new_session(core, this);
  if (connection != nullptr) connection->attach_session(nullptr);
  if (core != nullptr) {
    // The core's lock first: the pass holds it while it takes session locks.
    CommLockGuard core_guard(&core->lock);
    CommLockGuard guard(&lock);
    list_node_unlink(this);
  }
  {
    CommLockGuard guard(&lock);
    while (!list_is_empty(&receive_queue)) {
      auto* packet = static_cast<PacketBuffer*>(receive_queue.next);
      list_node_unlink(packet);
      if (pool != nullptr) pool_put_buffer(pool, packet);
    }
    // These three packets are in no list, so emptying the queue does not reach them.
    for (PacketBuffer** slot : {&spare_send, &current_receive, &current_send}) {
      if (*slot != nullptr && pool != nullptr) pool_put_buffer(pool, *slot);
      *slot = nullptr;
    }
  }
  session_compression_free(this);
  comm_log_delete(this);
  delete connection;
  connection = nullptr;
  if (channel != nullptr && destroy_channel != nullptr) destroy_channel(channel);
  channel = nullptr;
  comm_free(name);
  comm_free(encryption_parameters);
  if (owner != nullptr) owner->session_gone();
  pool_private_destroy(pool);
  pool = nullptr;
}

// ---- Accessors ---------------------------------------------------------------------------

uint32_t comm_session_number(const SessionStream* session) { return session->number; }

// The record stays the session's: a later connect packet or the destructor frees it, and the
// returned pointer dies with it.
const uint8_t* comm_session_client_params(const SessionStream* session, uint32_t* length) {
  *length = session->client_params_length;
  return session->client_params;
}

uint64_t comm_session_connection_id(const SessionStream* session) { return session->connection_id; }

// The smaller value wins: a packet_size of 8192 under a limit of 1024 reports 1024.
uint16_t comm_session_packet_size(const SessionStream* session) {
  return session->packet_size < session->packet_limit ? session->packet_size : session->packet_limit;
}

int16_t comm_session_idle_timeout(const SessionStream* session) { return session->idle_timeout; }

uint64_t comm_session_last_activity(const SessionStream* session) {
  return session->last_activity.load(std::memory_order_relaxed);
}

bool comm_session_compression_on(const SessionStream* session) {
  return (session->stream_flags.load(std::memory_order_acquire) & STREAM_FLAG_COMPRESSION) != 0;
}

uint32_t comm_session_encryption_kind(const SessionStream* session) { return session->encryption_kind; }

// Answers 0 whatever the stored time-out is when the session speaks TDS or its link does not probe
// the peer.
int16_t comm_session_liveness_timeout(const SessionStream* session) {
  if (session->generation.load(std::memory_order_acquire) == PROTOCOL_TDS) return 0;
  if (session->link == nullptr || !session->link->probes_peer()) return 0;
  return session->liveness_timeout;
}

const char* comm_session_name(const SessionStream*) {
  // Client sessions carry no name of their own; the connection name is for link errors.
  return nullptr;
}

// The limit can only shrink here: 1024 after 2048 is taken, 4096 after that is ignored.
void comm_session_lower_packet_limit(SessionStream* session, uint16_t size) {
  if (size < session->packet_limit) session->packet_limit = size;
}

// The pass reads the time-outs under the core lock.
void comm_session_set_liveness_timeout(SessionStream* session, int16_t seconds) {
  if (session->core == nullptr) {
    session->liveness_timeout = seconds;
    return;
  }
  CommLockGuard guard(&session->core->lock);
  session->liveness_timeout = seconds;
}

void comm_session_set_idle_timeout(SessionStream* session, int16_t minutes) {
  if (session->core == nullptr) {
    session->idle_timeout = minutes;
    return;
  }
  CommLockGuard guard(&session->core->lock);
  session->idle_timeout = minutes;
}

void comm_session_set_connection(SessionStream* session, Connection* connection) {
  session->engine_connection = connection;
}

// Keeps a copy of its own, so the caller's string may go away. The old copy is freed first, so
// name must not be the session's current name pointer.
void comm_session_set_name(SessionStream* session, const char* name) {
  comm_free(session->name);
  session->name = comm_strdup(name);
}

void comm_session_set_owner(SessionStream* session, ClientChannel* channel) { session->channel = channel; }

ClientChannel* comm_session_get_owner(const SessionStream* session) { return session->channel; }

uint8_t* comm_session_peer_address(const SessionStream* session) {
  return session->connection != nullptr ? comm_copy_peer_address(session->connection) : nullptr;
}

// ---- Close, release, status --------------------------------------------------------------

void comm_session_close(SessionStream* session) {
  {
    CommLockGuard guard(&session->lock);
    // RECV_CLOSING lets the first caller through and makes later calls do nothing, so the log and
    // the connection are closed once. end_state is left alone and no event is raised; that is up
    // to callers such as comm_session_drop.
    if ((session->receive_flags & RECV_CLOSING) != 0) return;
    session->receive_flags |= RECV_CLOSING;
    session->closed.store(1, std::memory_order_release);
  }
  if (session->comm_log != nullptr) {
    comm_log_write(session->comm_log, COMM_LOG_CLOSED, nullptr);
    comm_log_close(session->comm_log);
  }
  if (session->connection != nullptr) session->connection->close();
  // Only the first to mark the end gets in. If session_connection_lost was earlier, the times and
  // the liveness fields stay as they are.
  if (session->ended.exchange(1, std::memory_order_acq_rel) == 0) {
    const uint64_t now = tick_now();
    session->last_receive.store(now, std::memory_order_relaxed);
    session->last_send.store(now, std::memory_order_relaxed);
    session->liveness_interval = -1;
    session->liveness_timeout = -1;
  }
}

// Gives the session up to the manager: once core->lock is released the next pass may free it, so
// the caller must not touch it again.
void comm_session_release(SessionStream* session) {
  comm_session_close(session);
  CommCore* core = session->core;
  CommLockGuard guard(&core->lock);
  list_node_unlink(session);
  list_insert_before(&core->closed_sessions, session);
  // The next pass frees it (and gives its owner back): ask for one soon. The wake comes
  // under the core's lock, which that pass takes first, so neither the session nor its
  // manager and worker can be freed before the wake is done; a wake after the lock could
  // reach a worker its owner has destroyed meanwhile.
  if (core->worker != nullptr) core->worker->wake();
}

void comm_session_drop(SessionStream* session) {
  comm_session_close(session);
  bool end = false;
  {
    CommLockGuard guard(&session->lock);
    // Testing and setting under one lock means that of two threads in this function only one
    // raises the event.
    if (session->end_state == SESSION_END_OPEN) {
      session->end_state = SESSION_END_DROPPED;
      end = true;
    }
  }
  if (end && !manager_stopping(session)) raise(session, SESSION_EVENT_ENDED);
}

// An unknown kind resets the session to ENCRYPTION_NONE and answers 5. A failed copy of the
// parameters answers 6 and keeps the previous kind, although the old parameters are already gone.
// Null parameters just clear the stored ones.
uint8_t comm_session_set_encryption(SessionStream* session, uint32_t kind, const char* parameters) {
  if (kind != ENCRYPTION_NONE && kind != ENCRYPTION_SCRAMBLE) {
    session->encryption_kind = ENCRYPTION_NONE;
    return 5;
  }
  comm_free(session->encryption_parameters);
  session->encryption_parameters = nullptr;
  if (parameters != nullptr) {
    session->encryption_parameters = comm_strdup(parameters);
    if (session->encryption_parameters == nullptr) return 6;
  }
  session->encryption_kind = kind;
  return 0;
}

bool comm_session_start_encryption(SessionStream* session) {
  return session->encryption_kind == ENCRYPTION_NONE || session->encryption_kind == ENCRYPTION_SCRAMBLE;
}

void comm_session_set_negotiated(SessionStream* session, uint8_t version, uint16_t level, uint8_t status,
                                 int32_t charset) {
  session->protocol_version = version;
  session->protocol_level = level;
  session->negotiation_status = status;
  session->charset = charset;
}

uint16_t comm_session_protocol_level(const SessionStream* session) { return session->protocol_level; }
uint8_t comm_session_negotiation_status(const SessionStream* session) { return session->negotiation_status; }
int32_t comm_session_charset(const SessionStream* session) { return session->charset; }

int32_t comm_session_status(SessionStream* session) {
  CommLockGuard guard(&session->lock);
  // The order is the priority: an ended session reports that even with a cancel pending, and a
  // pending cancel hides a closed connection.
  if (session->end_state != SESSION_END_OPEN) return SESSION_STATUS_ENDED;
  if ((session->event_word.load(std::memory_order_acquire) & EVENT_BIT_CANCEL) != 0) {
    return SESSION_STATUS_CANCEL_RECEIVED;
  }
  // A set ended with an open end_state is what comm_session_close leaves behind when called by
  // itself.
  if (session->ended.load(std::memory_order_acquire) != 0) return SESSION_STATUS_TIMED_OUT;
  return SESSION_STATUS_OPEN;
}

// The caller frees the packet beforehand, since refuse gets null here. The message is written even
// for a session that is already over, but no second ended event follows.
void session_drop_malformed(SessionStream* session, const char* what) {
  if (comm_diagnostics_on(session->owner_word)) {
    comm_write_msg(session->owner_word, MSG_COMM_SESSION_MALFORMED_PACKET, session->number, what);
  } else {
    comm_write_msg(session->owner_word, MSG_COMM_MALFORMED_PACKET);
  }
  bool already = false;
  {
    CommLockGuard guard(&session->lock);
    already = session->end_state != SESSION_END_OPEN;
  }
  if (already) return;
  refuse(session, nullptr);
}

// Marks the end and raises the event, but neither closes the connection nor sets RECV_CLOSING, so
// a later comm_session_close still closes the log and the connection.
void session_connection_lost(SessionStream* session) {
  {
    CommLockGuard guard(&session->lock);
    if (session->end_state != SESSION_END_OPEN) return;
    session->end_state = SESSION_END_DROPPED;
    session->closed.store(1, std::memory_order_release);
  }
  session->ended.store(1, std::memory_order_release);
  if (!manager_stopping(session)) raise(session, SESSION_EVENT_ENDED);
}

void comm_link_error_report(SessionStream* session, int32_t code) {
  if ((session->stream_flags.load(std::memory_order_acquire) & STREAM_FLAG_DISCONNECT_SEEN) != 0) return;
  if (!comm_diagnostics_on(session->owner_word)) return;
  // These three codes are reported as a reset, without the number; other codes are put into the
  // message.
  const bool reset = code == 10054 || code == 64 || code == 1226;
  if (reset) {
    if (session->name != nullptr) {
      comm_write_msg(session->owner_word, MSG_COMM_SESSION_RESET_NAMED, session->number, session->name);
    } else {
      comm_write_msg(session->owner_word, MSG_COMM_SESSION_RESET, session->number);
    }
  } else if (session->name != nullptr) {
    comm_write_msg(session->owner_word, MSG_COMM_SESSION_ERROR_NAMED, session->number, session->name, code);
  } else {
    comm_write_msg(session->owner_word, MSG_COMM_SESSION_ERROR, session->number, code);
  }
}

// ---- The receive path ----------------------------------------------------------------------

bool session_receive_packet(SessionStream* session, PacketBuffer* packet) {
  // The packet belongs to this function from here on: whatever the result, it is queued, freed or
  // handed to compression. False tells the caller that the packet was refused or the session had
  // already ended.
  if (const char* reason = malformed_reason(packet)) {
    free_packet(session, packet);
    session_drop_malformed(session, reason);
    return false;
  }
  uint8_t* bytes = packet->packet();
  const uint8_t type = bytes[0];
  const uint16_t length = packet->used_length();
  const uint64_t now = tick_now();
  session->last_receive.store(now, std::memory_order_relaxed);
  ctr_add_connection_server(session->engine_connection, CTR_COMM_PACKETS_RECEIVED, 1);
  ctr_add_connection_server(session->engine_connection, CTR_COMM_PACKETS_DELIVERED, 1);
  ctr_add_connection_server(session->engine_connection, CTR_COMM_BYTES_RECEIVED, length);
  ctr_add_connection_server(session->engine_connection, CTR_COMM_BYTES_DELIVERED, length);
  // A request counts as multi-packet once, at the first packet without the end bit after a
  // boundary; a request of one packet does not get there.
  if ((bytes[1] & PACKET_STATUS_END_OF_MESSAGE) != 0) {
    session->received_boundary = 1;
  } else if (session->received_boundary != 0) {
    session->received_boundary = 0;
    ctr_add_server(CTR_COMM_MULTI_PACKET_REQUESTS, 1);
  }

  // Locked by hand, not by a guard, because the branches must unlock before refuse or raise:
  // refuse closes the session, which takes this lock again.
  comm_lock(&session->lock);
  if (session->end_state != SESSION_END_OPEN) {
    comm_unlock(&session->lock);
    free_packet(session, packet);
    return false;
  }
  // Liveness and urgent packets update last_receive but not last_activity, so they do not make a
  // silent session look busy.
  if (type != PACKET_TYPE_LIVENESS && type != PACKET_TYPE_URGENT) session->last_activity.store(now);
  const uint32_t generation = session->generation.load(std::memory_order_acquire);
  int32_t event = 0;

  if (is_tds_data_type(type)) {
    PacketBuffer* last = packet;
    // Outside PROTOCOL_TDS only the normal TDS data type is accepted; the other data types need a
    // login first.
    if ((generation != PROTOCOL_TDS && type != PACKET_TYPE_TDS_NORMAL) ||
        !accept_data_packet(session, packet, &last)) {
      comm_unlock(&session->lock);
      return refuse(session, packet);
    }
    event = data_tail_locked(session, packet);
  } else if (type == PACKET_TYPE_DATA) {
    PacketBuffer* last = packet;
    if (generation != PROTOCOL_NATIVE || !accept_data_packet(session, packet, &last)) {
      comm_unlock(&session->lock);
      return refuse(session, packet);
    }
    // Taken from last because inflation may have queued other packets than the one delivered.
    event = data_tail_locked(session, last);
  } else if (type == PACKET_TYPE_TDS_LOGIN) {
    if (session->link != nullptr && !session->link->tds_allowed()) {
      comm_unlock(&session->lock);
      write_twin(session, MSG_COMM_SESSION_TDS_REFUSED, MSG_COMM_TDS_REFUSED);
      return refuse(session, packet);
    }
    if (generation == PROTOCOL_NATIVE || !unscramble(session, packet)) {
      comm_unlock(&session->lock);
      return refuse(session, packet);
    }
    list_insert_before(&session->receive_queue, packet);
    // Scrambling is off from here on, or accept_data_packet would refuse plain data packets after
    // the login.
    session->encryption_kind = ENCRYPTION_NONE;
    session->generation.store(PROTOCOL_TDS, std::memory_order_release);
    // A channel is created only if the session has none yet, and the callback runs with
    // session->lock held.
    if (session->channel == nullptr && session->create_channel != nullptr) {
      session->channel = session->create_channel(session, PROTOCOL_TDS);
    }
    event = data_tail_locked(session, packet);
  } else if (type == PACKET_TYPE_CONNECT) {
    // The record follows a length byte; a packet without one carries no record.
    if (generation == PROTOCOL_TDS || length < PACKET_HEADER_NATIVE + 1) {
      comm_unlock(&session->lock);
      return refuse(session, packet);
    }
    session->generation.store(PROTOCOL_NATIVE, std::memory_order_release);
    if (session->channel == nullptr && session->create_channel != nullptr) {
      session->channel = session->create_channel(session, PROTOCOL_NATIVE);
    }
    if ((bytes[1] & PACKET_STATUS_SCRAMBLED) == 0) {
      comm_unlock(&session->lock);
      write_twin(session, MSG_COMM_SESSION_CONNECT_NOT_SCRAMBLED, MSG_COMM_CONNECT_NOT_SCRAMBLED);
      return refuse(session, packet);
    }
    const uint32_t record_length = length - (PACKET_HEADER_NATIVE + 1);
    // Asks for at least one byte, so a null result means a failed allocation even for an empty
    // record.
    uint8_t* record = static_cast<uint8_t*>(comm_alloc(record_length > 0 ? record_length : 1));
    if (record == nullptr || !unscramble(session, packet)) {
      comm_free(record);
      comm_unlock(&session->lock);
      return refuse(session, packet);
    }
    std::memcpy(record, bytes + PACKET_HEADER_NATIVE + 1, record_length);
    // A repeated connect replaces the record and invalidates the pointer given out by
    // comm_session_client_params.
    comm_free(session->client_params);
    session->client_params = record;
    session->client_params_length = record_length;
    // The first data packet after the connect then raises SESSION_EVENT_REQUEST_DATA, unless a
    // reader is already waiting.
    session->receive_flags |= RECV_NEW_MESSAGE;
    comm_unlock(&session->lock);
    free_packet(session, packet);
    raise(session, SESSION_EVENT_CONNECT_REQUEST);
    return true;
  } else if (type == PACKET_TYPE_TDS_ATTENTION) {
    note_cancel_locked(session, EVENT_BIT_CANCEL | EVENT_BIT_CANCEL_BY_ATTENTION);
    comm_unlock(&session->lock);
    free_packet(session, packet);
    raise(session, SESSION_EVENT_CANCEL);
    return true;
  } else if (type == PACKET_TYPE_URGENT) {
    if ((bytes[1] & PACKET_STATUS_ATTENTION) != 0) note_cancel_locked(session, EVENT_BIT_CANCEL);
    comm_unlock(&session->lock);
    free_packet(session, packet);
    raise(session, SESSION_EVENT_CANCEL);
    return true;
  } else if (type == PACKET_TYPE_LIVENESS) {
    // Nothing is left to do: last_receive and the counters were updated above.
    comm_unlock(&session->lock);
    free_packet(session, packet);
    return true;
  } else {
    // 18 to 23, 27 and every type no table names.
    comm_unlock(&session->lock);
    return refuse(session, packet);
  }
  comm_unlock(&session->lock);
  if (event != 0) raise(session, event);
  return true;
}
