// The TCP/IP link, its listeners and its connections (see tcp_link.h).
#include "comm/tcp_link.h"

#include "comm/tcp_link_options.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "comm/comm_callbacks.h"
#include "comm/comm_codes.h"
#include "comm/comm_manager.h"
#include "comm/packet_pool.h"
#include "comm/session_stream.h"
#include "comm/tcp_link_options.h"

namespace {

// Both bytes are promoted to int before the shift, so the high byte is not lost: 0x02 0x00 gives
// 512.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// First packets a TCP/IP client may send: a TDS login, a native connection request, a
// discovery probe.
bool first_packet_type_ok(uint8_t type) {
  return type == PACKET_TYPE_TDS_LOGIN || type == PACKET_TYPE_CONNECT || type == PACKET_TYPE_DISCOVERY;
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------------

TcpConnection::TcpConnection(int socket, const sockaddr_storage* peer, const sockaddr_storage* local_address,
                             TcpLink* owner_link)
    : link_(owner_link) {
  fd = socket;
  owner_word = owner_link->owner;
  // Every connection starts on the link's default pool. use_pool() may swap the pool at any time
  // from another thread, which is why it is atomic and loaded afresh at each use.
  pool_.store(owner_link->default_pool, std::memory_order_relaxed);
  peer_ = *peer;
  plat_address_host_text(peer, peer_text_, sizeof peer_text_);
  peer_port_ = plat_address_port(peer);
  {
    char host[64] = {};
    plat_address_host_text(local_address, host, sizeof host);
    const bool v6 = local_address->ss_family == AF_INET6;
    std::snprintf(local_text_, sizeof local_text_, v6 ? "[%s]:%u" : "%s:%u", host,
                  unsigned(plat_address_port(local_address)));
  }
  const bool local = plat_address_same_host(local_address, peer);
  // A client on this machine through its own address gets an empty peer address.
  const size_t length = local ? 0 : std::strlen(peer_text_) + 1;
  peer_address = static_cast<uint8_t*>(comm_alloc(2 + (length == 0 ? 1 : length)));
  if (peer_address != nullptr) {
    peer_address[0] = static_cast<uint8_t>(LINK_TYPE_TCPIP);
    peer_address[1] = static_cast<uint8_t>(length);
    if (length == 0) {
      peer_address[2] = 0;
    } else {
      std::memcpy(peer_address + 2, peer_text_, length);
    }
  }
  // The socket is only entered in the reactor's set here; nothing is armed until
  // start_receiving(). A refusal is remembered in watched_ and turns into a failure there, because
  // a constructor cannot return one.
  if (PlatReactor* reactor = sock_reactor(); reactor != nullptr) watched_ = plat_reactor_watch(reactor, this);
  LinkLog* log = &owner_link->log;
  // A refused socket option is logged and nothing more: the connection works without it, only with
  // other timing or buffering.
  if (const int32_t error = plat_socket_no_delay(fd); error != 0) {
    link_log_diag(log, LINK_LOG_MESSAGE, MSG_COMM_TCP_OPTION_REFUSED, "TCP_NODELAY", error);
  }
  // The buffer sizes the options ask for; the size the system took is read back and named
  // when it differs.
  const struct {
    bool receive;
    int32_t wanted;
    MessageNumber refused;
    MessageNumber differs;
  } sizes[] = {{true, owner_link->config.receive_buffer, MSG_COMM_TCP_RECEIVE_BUFFER_REFUSED,
                MSG_COMM_TCP_RECEIVE_BUFFER_DIFFERS},
               {false, owner_link->config.send_buffer, MSG_COMM_TCP_SEND_BUFFER_REFUSED,
                MSG_COMM_TCP_SEND_BUFFER_DIFFERS}};
  for (const auto& size : sizes) {
    // Zero or less means the options did not ask for a size, so the system default stays
    // untouched.
    if (size.wanted <= 0) continue;
    int32_t actual = 0;
    if (const int32_t error = plat_socket_buffer_size(fd, size.receive, size.wanted, &actual); error != 0) {
      link_log_diag(log, LINK_LOG_MESSAGE, size.refused, size.wanted, error);
    } else if (actual != size.wanted) {
      link_log_diag(log, LINK_LOG_MESSAGE, size.differs, actual, size.wanted);
    }
  }
}

// The order matters. The reactor has to let go of the connection before the descriptor is closed
// and the buffers are returned, or a late ready() would use them. The link's counter and the
// library hold go last, since the steps above still need the link and the reactor; the link must
// therefore outlive its connections.
TcpConnection::~TcpConnection() {
  closed_.store(true, std::memory_order_release);
  if (PlatReactor* reactor = sock_reactor(); reactor != nullptr && watched_) {
    plat_reactor_forget(reactor, this);
    plat_reactor_quiesce(reactor);
  }
  plat_socket_close(fd);
  fd = -1;
  if (receive_ != nullptr) give_back(receive_);
  receive_ = nullptr;
  if (send_ != nullptr) give_back(send_);
  send_ = nullptr;
  comm_free(peer_address);
  peer_address = nullptr;
  link_->live_connections.fetch_sub(1, std::memory_order_acq_rel);
  sock_library_release();
}

// Buffers go back to the pool in use now. With no pool set, the buffer goes straight to the set
// behind the link's default pool, so that pool has to be there for as long as connections are.
void TcpConnection::give_back(PacketBuffer* buffer) {
  BufferPool* pool = pool_.load(std::memory_order_acquire);
  if (pool != nullptr) {
    pool_put_buffer(pool, buffer);
  } else {
    pool_return_buffer(link_->default_pool->set, buffer);
  }
}

// Handles both directions: a session is attached by storing it, and null detaches the current one.
// The client's address is logged only for the first attach and only with diagnostics on.
void TcpConnection::attach_session(SessionStream* session) {
  if (session != nullptr && session_.load(std::memory_order_acquire) == nullptr &&
      link_log_diagnostics(&link_->log)) {
    char text[80];
    plat_address_text(&peer_, text, sizeof text);
    link_log_msg(&link_->log, LINK_LOG_MESSAGE, MSG_COMM_TCP_CONNECTION_FROM, text);
  }
  if (session == nullptr) {
    // The session is going away: from now on the reactor never calls into the connection.
    closed_.store(true, std::memory_order_release);
    plat_socket_shutdown(fd);
    if (PlatReactor* reactor = sock_reactor(); reactor != nullptr && watched_) {
      plat_reactor_forget(reactor, this);
      plat_reactor_quiesce(reactor);
    }
  }
  // On a detach this comes after the reactor has been quiesced, so a delivery that was still
  // running finished with the old session pointer while that session was still there.
  session_.store(session, std::memory_order_release);
}

// The caller holds the receive lock and has no receive_ buffer, since the pointer is overwritten.
// On failure nothing changes; on success both offsets restart, because they describe positions in
// the old buffer.
bool TcpConnection::take_receive_buffer() {
  BufferPool* pool = pool_.load(std::memory_order_acquire);
  PacketBuffer* buffer = pool != nullptr ? pool_take_buffer(pool, true) : nullptr;
  if (buffer == nullptr) return false;
  buffer->set_used_length(0);
  buffer->set_start_offset(0);
  receive_ = buffer;
  parse_ = 0;
  unparsed_ = 0;
  return true;
}

// Calling this again while a read is armed does nothing, so at most one read is outstanding. A
// buffer already held is kept along with the bytes in it.
void TcpConnection::start_receiving() {
  CommLockGuard guard(&receive_lock_);
  if (closed_.load(std::memory_order_acquire) || reading_) return;
  if (receive_ == nullptr && !take_receive_buffer()) {
    fail(SOCK_ERR_NO_BUFFERS);
    return;
  }
  PlatReactor* reactor = sock_reactor();
  if (reactor == nullptr) return;
  if (!watched_) {
    fail(SOCK_ERR_OTHER);
    return;
  }
  reading_ = true;
  // Counted before arming: the reactor may finish the read on its own thread at once, and
  // read_step() takes this count away again.
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  plat_reactor_arm(reactor, this, true, false);
}

void TcpConnection::ready(bool readable, bool writable) {
  // Keeps finished() false until this call no longer touches the connection.
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  // Each step settles the count of its own armed operation, separate from the one added above.
  // With one armed read the counter goes from 1 to 2, back to 1 when read_step() ends the read,
  // and to 0 on the last line.
  if (writable) write_step();
  if (readable) read_step();
  outstanding_.fetch_sub(1, std::memory_order_acq_rel);  // last touch of the connection
}

// Takes over the buffer on every path: the caller must not touch it afterwards, whatever the
// result. A missing session is no error, the packet is just dropped and reading goes on.
bool TcpConnection::deliver(PacketBuffer* buffer, uint16_t length) {
  buffer->set_used_length(length);
  // Probes are sorted out before the session is looked up, so they are answered even on a
  // connection that has no session yet.
  if (buffer->packet()[0] == PACKET_TYPE_DISCOVERY) return answer_probe(buffer, length);
  SessionStream* session = session_.load(std::memory_order_acquire);
  if (session == nullptr) {
    give_back(buffer);
    return true;
  }
  session_receive_packet(session, buffer);
  return true;
}

bool TcpConnection::answer_probe(PacketBuffer* buffer, uint16_t length) {
  const uint8_t* bytes = buffer->packet();
  const bool valid = udp_probe_check(bytes, length, true, true);
  // The length test comes first so that the flag is read only when the packet reaches that far.
  // Both results are worked out before give_back(), as bytes points into the buffer.
  const bool wants_answer = valid && length > UDP_PROBE_REPLY_FLAG_AT && udp_probe_reply_flag(bytes) == 0;
  give_back(buffer);
  if (!valid) {
    protocol_error("a malformed discovery probe");
    return false;
  }
  if (!wants_answer) return true;
  uint8_t probe[UDP_DATAGRAM_SIZE];
  uint32_t probe_length = 0;
  // If no probe can be built the client simply gets no answer; the connection stays open.
  if (udp_probe_build(link_->server_name, link_->port, probe, sizeof probe, &probe_length) == nullptr) return true;
  // One try: a client that does not take a small answer is not waited for on the reactor.
  if (plat_send(fd, probe, probe_length) != static_cast<int32_t>(probe_length)) {
    protocol_error("the discovery answer could not be sent");
    return false;
  }
  return true;
}

// Runs for one armed read, does one receive and cuts as many whole packets from the bytes as it
// can. The armed read owns one count in outstanding_: each exit either arms again and keeps it or
// gives it back exactly once. Missing that on a new exit would leave finished() false forever, and
// doing it twice would let the connection be deleted too early.
void TcpConnection::read_step() {
  CommLockGuard guard(&receive_lock_);
  reading_ = false;
  // close() takes no lock and leaves the buffer alone, so the completing read is where it is
  // returned.
  if (closed_.load(std::memory_order_acquire) || receive_ == nullptr) {
    if (receive_ != nullptr) give_back(receive_);
    receive_ = nullptr;
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  const uint32_t room = receive_->packet_room();
  uint8_t* area = receive_->packet();
  // New bytes are appended behind those already held, so a packet may arrive in any number of
  // pieces.
  const int32_t got = plat_recv(fd, area + parse_ + unparsed_, room - parse_ - unparsed_);
  if (got == -SOCK_ERR_WOULD_BLOCK) {
    reading_ = true;
    plat_reactor_arm(sock_reactor(), this, true, false);  // the read stays outstanding
    return;
  }
  // Zero is the orderly end of the stream. It is reported as a reset, so the session sees one kind
  // of loss for both cases.
  if (got <= 0) {
    fail(got == 0 ? SOCK_ERR_CONNECTION_RESET : -got);
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  unparsed_ += static_cast<uint32_t>(got);
  // Four bytes are the least that contain the length field in bytes 2-3; with fewer, the loop
  // waits for the next read.
  while (unparsed_ >= 4) {
    const uint8_t* head = area + parse_;
    const uint32_t length = be16(head + 2);
    // Checked as soon as the head is there, before the packet is complete, so a client speaking
    // another protocol is turned away after four bytes. first_seen_ is set only once the whole
    // first packet has arrived.
    if (!first_seen_ && !first_packet_type_ok(head[0])) {
      protocol_error("first packet of a wrong type");
      outstanding_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    // A length below 4 could leave the loop without progress (0 would repeat forever), and one
    // above the room could never be completed in the buffer.
    if (length < 4 || length > room) {
      protocol_error("packet length out of range");
      outstanding_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    if (length > unparsed_) break;
    first_seen_ = true;
    if (length == unparsed_) {
      // Exactly one packet left: the buffer itself is handed over.
      if (parse_ != 0) std::memmove(area, head, length);
      PacketBuffer* whole = receive_;
      receive_ = nullptr;
      parse_ = 0;
      unparsed_ = 0;
      if (!deliver(whole, static_cast<uint16_t>(length))) {
        outstanding_.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
      break;
    }
    BufferPool* pool = pool_.load(std::memory_order_acquire);
    // More bytes follow this packet, so two buffers are needed: one for the packet and one for the
    // remainder. Which of them gets the fresh one is decided below by what is cheaper to copy.
    PacketBuffer* fresh = pool != nullptr ? pool_take_buffer(pool, true) : nullptr;
    if (fresh == nullptr) {
      fail(SOCK_ERR_NO_BUFFERS);
      outstanding_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    fresh->set_used_length(0);
    fresh->set_start_offset(0);
    const uint32_t rest = unparsed_ - length;
    // With a room of 4096, a packet of 3000 and 3100 bytes received, only the 100 bytes behind it
    // are copied and the full buffer is handed on. This needs parse_ at 0, because the packet must
    // start the area it is delivered in.
    if (parse_ == 0 && length > room / 2 && rest <= fresh->packet_room()) {
      // A large packet stays where it is; the few bytes behind it move.
      std::memcpy(fresh->packet(), area + length, rest);
      PacketBuffer* full = receive_;
      receive_ = fresh;
      area = fresh->packet();
      parse_ = 0;
      unparsed_ = rest;
      if (!deliver(full, static_cast<uint16_t>(length))) {
        outstanding_.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
    } else {
      // A small packet, or one not at the front, is copied out and the receive buffer stays. With
      // packets of 100 bytes and 300 received, the first pass leaves parse_ at 100 and unparsed_
      // at 200. Both are updated before the delivery, so the state is consistent if the session
      // reacts from inside it.
      std::memcpy(fresh->packet(), head, length);
      parse_ += length;
      unparsed_ = rest;
      if (!deliver(fresh, static_cast<uint16_t>(length))) {
        outstanding_.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
    }
    // A delivery can make the session close the connection; packets already received behind it are
    // then dropped.
    if (closed_.load(std::memory_order_acquire)) break;
  }
  // Done once after the loop and not per packet. What remains is shorter than its own length,
  // which fits the room, so the next receive always has space; a receive of zero bytes would look
  // like the end of the stream.
  if (receive_ != nullptr && parse_ != 0) {
    // A partial packet (or head) moves to the start of the packet area.
    if (unparsed_ != 0) std::memmove(area, area + parse_, unparsed_);
    parse_ = 0;
  }
  if (closed_.load(std::memory_order_acquire)) {
    if (receive_ != nullptr) give_back(receive_);
    receive_ = nullptr;
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // The buffer is gone when the last packet took it along, so a new one is needed before the read
  // is armed again.
  if (receive_ == nullptr && !take_receive_buffer()) {
    fail(SOCK_ERR_NO_BUFFERS);
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  reading_ = true;
  plat_reactor_arm(sock_reactor(), this, true, false);  // the read stays outstanding
}

// The end of a connection through a socket error or a lack of buffers. Callers hold the receive
// lock already and it is taken again here, so this depends on a lock its holder may re-enter.
void TcpConnection::fail(int32_t error) {
  CommLockGuard guard(&receive_lock_);
  if (receive_ != nullptr) give_back(receive_);
  receive_ = nullptr;
  // The exchange shows whether somebody closed the connection earlier. Only the first close is
  // reported, so a connection this side has shut down ends without an error event.
  const bool was_closed = closed_.exchange(true, std::memory_order_acq_rel);
  plat_socket_shutdown(fd);
  SessionStream* session = session_.load(std::memory_order_acquire);
  if (session == nullptr || was_closed) return;
  // The cause is recorded before the loss is announced, so it is already there when the session
  // handles the loss.
  comm_link_error_report(session, error);
  session_connection_lost(session);
}

// Used when the client breaks the framing rules. It takes no lock and so must be called from the
// receive path, which holds it. There is no socket error to report; the reason goes to the log and
// the session only learns that the connection is lost.
void TcpConnection::protocol_error(const char* what) {
  if (receive_ != nullptr) give_back(receive_);
  receive_ = nullptr;
  closed_.store(true, std::memory_order_release);
  plat_socket_shutdown(fd);
  link_log_diag(&link_->log, LINK_LOG_MESSAGE, MSG_COMM_TCP_CONNECTION_CLOSED, peer_text_[0] != '\0' ? peer_text_ : "(no address)", what);
  SessionStream* session = session_.load(std::memory_order_acquire);
  if (session != nullptr) session_connection_lost(session);
}

void TcpConnection::close() {
  closed_.store(true, std::memory_order_release);
  // The armed read sees the end of the stream and completes; nothing else is read.
  plat_socket_shutdown(fd);
}

// Blocks the calling thread until all bytes are out. The five seconds apply to each wait, not to
// the whole send, so a slow client that keeps taking bytes is not cut off. On an error some bytes
// may already have gone.
int32_t TcpConnection::send_raw(const uint8_t* bytes, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const int32_t n = plat_send(fd, bytes + done, length - done);
    if (n == -SOCK_ERR_WOULD_BLOCK) {
      // A synchronous send: wait for room (the reactor is not involved).
      if (!plat_socket_wait(fd, true, 5000)) return -SOCK_ERR_TIMED_OUT_WAIT;
      continue;
    }
    if (n < 0) return n;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

// First tries to send directly and involves the reactor only when the socket is full. After
// LINK_DONE or a failure the packet is still the caller's; after LINK_POSTED it belongs to the
// connection until session_write_finished(). There is room for one posted write, so the next send
// has to wait for that call.
int32_t TcpConnection::send_packet(PacketBuffer* packet) {
  if (closed_.load(std::memory_order_acquire)) return LINK_FAILURE;
  const uint8_t* bytes = packet->packet();
  const uint32_t length = be16(bytes + 2);
  // The length is taken from the packet's own header, so it is checked against the buffer before
  // that many bytes are read from it.
  if (length < 4 || length > packet->packet_room()) return LINK_FAILURE;
  uint32_t done = 0;
  while (done < length) {
    const int32_t n = plat_send(fd, bytes + done, length - done);
    if (n == -SOCK_ERR_WOULD_BLOCK) break;
    if (n < 0) return n == -SOCK_ERR_CONNECTION_RESET || n == -SOCK_ERR_CONNECTION_ABORTED ? LINK_CONNECTION_RESET
                                                                                            : LINK_FAILURE;
    done += static_cast<uint32_t>(n);
  }
  if (done == length) return LINK_DONE;
  // The socket is full: the rest goes out when it drains, and the packet comes back to
  // the session through session_write_finished.
  send_ = packet;
  // If 1500 of 4096 bytes went out, send_done_ is 1500 and write_step() continues from there. All
  // three fields and the count must be set before arming, because the reactor thread may read them
  // at once.
  send_done_ = done;
  send_total_ = length;
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  plat_reactor_arm(sock_reactor(), this, false, true);
  return LINK_POSTED;
}

// Continues the posted write on the reactor thread. The count added by send_packet() is kept while
// the socket is full and dropped once the packet has been handed back. Without a posted write
// there is no count to drop, so it returns straight away.
void TcpConnection::write_step() {
  PacketBuffer* packet = send_;
  if (packet == nullptr) return;
  bool failed = closed_.load(std::memory_order_acquire);
  while (!failed && send_done_ < send_total_) {
    const int32_t n = plat_send(fd, packet->packet() + send_done_, send_total_ - send_done_);
    if (n == -SOCK_ERR_WOULD_BLOCK) {
      plat_reactor_arm(sock_reactor(), this, false, true);  // still outstanding
      return;
    }
    if (n < 0) {
      failed = true;
      break;
    }
    send_done_ += static_cast<uint32_t>(n);
  }
  // Cleared before the session is told: the session may send its next packet from inside that
  // call, and clearing afterwards would wipe out the newly posted one.
  send_ = nullptr;
  if (failed) {
    // The reader sees the broken stream and reports it to the session.
    closed_.store(true, std::memory_order_release);
    plat_socket_shutdown(fd);
  }
  SessionStream* session = session_.load(std::memory_order_acquire);
  // The packet is handed back after a failure as well, since the session waits for it either way.
  // With no session left it goes to the pool.
  if (session != nullptr) {
    session_write_finished(session, packet);
  } else {
    give_back(packet);
  }
  outstanding_.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- Listener ------------------------------------------------------------------------------

void TcpListener::ready(bool readable, bool /*writable*/) {
  if (!readable || stopped || link->stopping()) return;
  for (;;) {
    int socket = -1;
    sockaddr_storage peer{};
    sockaddr_storage local{};
    const int32_t error = plat_tcp_accept(fd, &socket, &peer, &local);
    if (error == 0) {
      tcp_link_accept(link, socket, &local, &peer);
      continue;
    }
    if (error == SOCK_ERR_WOULD_BLOCK) break;
    if (error == SOCK_ERR_TOO_MANY_FILES || error == SOCK_ERR_NO_BUFFERS) {
      // Out of descriptors: try again later instead of spinning on a ready socket.
      link->accept_backoffs.fetch_add(1, std::memory_order_relaxed);
      plat_reactor_arm_read_later(sock_reactor(), this, TCP_ACCEPT_BACKOFF_MS);
      return;
    }
    // An error that concerns just one client, not the listening socket, so the next client is
    // tried right away.
    if (sock_error_is_transient(error)) continue;
    comm_diag_text("TCP/IP: listener on port %u ends (accept error %d)", static_cast<unsigned>(port), error);
    // This listener is not armed again, but its socket stays open until stop_accepting(). Other
    // listeners of the link carry on.
    stopped = true;
    return;
  }
  if (!link->stopping()) plat_reactor_arm(sock_reactor(), this, true, false);
}

// May be called again for the same listener after a failure, as the port scan does: nothing stays
// open and fd is -1 again. The port stored is the one the system reports as bound.
int32_t tcp_listener_start(TcpListener* listener, const sockaddr_storage* address, socklen_t length) {
  int socket = -1;
  uint16_t bound = 0;
  const int32_t error = plat_tcp_listen(address, length, &socket, &bound);
  if (error != 0) return error;
  listener->fd = socket;
  listener->port = bound;
  PlatReactor* reactor = sock_reactor();
  if (reactor == nullptr || !plat_reactor_watch(reactor, listener)) {
    plat_socket_close(socket);
    listener->fd = -1;
    return SOCK_ERR_OTHER;
  }
  // Clients can be accepted from here on, so link and the other listener fields must be set before
  // this function is called.
  plat_reactor_arm(reactor, listener, true, false);
  return 0;
}

// ---- Link ----------------------------------------------------------------------------------

TcpLink::TcpLink(CommStartupWorker* worker_in, CommManager* manager_in, const char* name,
                 const TcpLinkConfig& config_in)
    : worker(worker_in), manager(manager_in), server_name(comm_strdup(name)), config(config_in) {
  // The copy of the name may have failed and left server_name null; tcp_link_create() tests for
  // that.
  list_head_init(&queue);
}

// First the flag, so that accepts are refused, then the listeners, so that nothing more is queued,
// and only then is the queue emptied. Connections already collected through next_connection()
// belong to their taker and must be deleted earlier, since their destructor uses the link.
TcpLink::~TcpLink() {
  stop();
  stop_accepting();
  for (;;) {
    LinkConnection* connection = nullptr;
    if (!next_connection(&connection)) break;
    connection->close();
    delete connection;
  }
  comm_free(server_name);
  server_name = nullptr;
  if (library_held) sock_library_release();
  library_held = false;
  sock_library_cleanup();
}

// Takes over the socket in every case: it ends up in a queued connection or is closed here. Each
// early exit undoes exactly what was acquired before it.
void tcp_link_accept(TcpLink* link, int socket, const sockaddr_storage* local, const sockaddr_storage* peer) {
  const uint32_t limit = link->config.max_connections;
  // The place is claimed before the limit is tested, so accepts on different threads cannot both
  // take the last one. The old value is compared: with a limit of 2, an accept that finds 1 live
  // passes and one that finds 2 is refused.
  const uint32_t live = link->live_connections.fetch_add(1, std::memory_order_acq_rel);
  if (link->stopping() || (limit != 0 && live >= limit)) {
    link->live_connections.fetch_sub(1, std::memory_order_acq_rel);
    link->refused_connections.fetch_add(1, std::memory_order_relaxed);
    plat_socket_close(socket);
    return;
  }
  if (!sock_library_acquire(nullptr)) {  // the connection's own hold: the reactor outlives it
    link->live_connections.fetch_sub(1, std::memory_order_acq_rel);
    plat_socket_close(socket);
    return;
  }
  auto* connection = new (std::nothrow) TcpConnection(socket, peer, local, link);
  // The constructor never ran, so its destructor will not give back the place and the library
  // hold; both are returned by hand.
  if (connection == nullptr) {
    link->live_connections.fetch_sub(1, std::memory_order_acq_rel);
    sock_library_release();
    plat_socket_close(socket);
    return;
  }
  {
    CommLockGuard guard(&link->queue_lock);
    // Inserting before the head means at the tail, and next_connection() takes from the front, so
    // clients are served in the order they were accepted.
    list_insert_before(&link->queue, connection);
  }
  // Called after the queue lock is released, so the woken worker does not run straight into it.
  if (link->worker != nullptr) link->worker->wake();
}

bool TcpLink::next_connection(LinkConnection** connection) {
  CommLockGuard guard(&queue_lock);
  if (list_is_empty(&queue)) {
    *connection = nullptr;
    return false;
  }
  // Unlinked under the lock, so two callers never get the same connection. Ownership passes to the
  // caller.
  auto* first = static_cast<LinkConnection*>(queue.next);
  list_node_unlink(first);
  *connection = first;
  return true;
}

// Opens the listeners and their responders, then runs the name check, and only then turns the
// answers on. Pool, owner and log are set first because a client may be accepted as soon as the
// first listener is armed. After LINK_FAILURE or LINK_REFUSED whatever was opened stays until
// stop_accepting() or the destructor.
int32_t TcpLink::start(BufferPool* pool, CommOwnerWord owner_word) {
  default_pool = pool;
  owner = owner_word;
  link_log_init(&log, owner_word);
  static const char* const kWildcard[] = {"0.0.0.0"};
  const bool default_ports = config.port_count == 0;
  const uint16_t default_port_list[] = {DEFAULT_TCP_PORT};
  const uint16_t* ports = default_ports ? default_port_list : config.ports;
  const int port_count = default_ports ? 1 : config.port_count;
  const int address_count = config.address_count == 0 ? 1 : config.address_count;
  int started = 0;
  port = ports[0];
  for (int a = 0; a < address_count; ++a) {
    const char* text = config.address_count == 0 ? kWildcard[0] : config.addresses[a];
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!plat_parse_address(text, &address, &length)) {
      comm_diag_text("TCP/IP: listen address %s not understood", text);
      // One bad address does not stop the others; the start fails only when no listener at all
      // could be opened.
      continue;
    }
    // An address with its own port ('a.b.c.d:port', '[v6]:port') listens on that port only.
    const bool own_port = std::strchr(text, ']') != nullptr ||
                          (std::strchr(text, ':') != nullptr && address.ss_family == AF_INET);
    const int count = own_port ? 1 : port_count;
    for (int p = 0; p < count; ++p) {
      if (!own_port) plat_address_set_port(&address, ports[p]);
      auto* listener = new (std::nothrow) TcpListener();
      if (listener == nullptr) break;
      listener->link = this;
      listener->next = listeners;
      // Put on the list before it is started, so a listener that fails to start is still deleted
      // by stop_accepting().
      listeners = listener;
      int32_t error = tcp_listener_start(listener, &address, length);
      if (error == SOCK_ERR_ADDRESS_IN_USE && default_ports && !own_port) {
        // Only a port nobody configured is replaced, by the first free one of the range.
        for (uint32_t scan = TCP_SCAN_FIRST_PORT; scan <= TCP_SCAN_LAST_PORT; ++scan) {
          plat_address_set_port(&address, static_cast<uint16_t>(scan));
          error = tcp_listener_start(listener, &address, length);
          // Ends at the first success and also at any other error, which another port number would
          // not cure. If 2638 and 49152 are busy and 49153 is free, the listener ends up on 49153.
          if (error != SOCK_ERR_ADDRESS_IN_USE) break;
        }
        if (error == 0) link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_TCP_PORT_SCANNED, static_cast<uint32_t>(listener->port));
      }
      if (error != 0) {
        link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_TCP_PORT_UNUSABLE, static_cast<uint32_t>(plat_address_port(&address)), error);
        continue;
      }
      link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_TCP_LISTENING, text, static_cast<uint32_t>(listener->port));
      // Set before the responders are added: they are given this port as the server's, and the
      // name query uses it as well.
      if (started == 0) port = listener->port;
      ++started;
      // Its discovery responders: on the same address and port. The wildcard address
      // stands for the machine's addresses, of which only the loopback ones answer:
      // nothing is answered on other interfaces unless named.
      char host[80];
      plat_address_host_text(&address, host, sizeof host);
      const bool v6 = address.ss_family == AF_INET6;
      if (std::strcmp(host, "0.0.0.0") == 0 || std::strcmp(host, "::") == 0) {
        if (v6) {
          add_responder_on("::1", true, listener->port);
        } else {
          sockaddr_storage locals[TCP_LOCAL_ADDRESS_LIMIT];
          const int32_t n = sock_local_addresses(locals, TCP_LOCAL_ADDRESS_LIMIT);
          for (int32_t i = 0; i < n; ++i) {
            if (!plat_address_is_loopback(&locals[i])) continue;
            plat_address_host_text(&locals[i], host, sizeof host);
            add_responder_on(host, false, listener->port);
          }
        }
      } else {
        add_responder_on(host, v6, listener->port);
      }
    }
  }
  if (started == 0) return LINK_FAILURE;
  // Has to follow the loop, because the query is sent through one of the responders opened there.
  if (name_check() == LINK_REFUSED) return LINK_REFUSED;
  answering.store(true, std::memory_order_release);
  // Probes are answered on the discovery port when the answer mode asks for it.
  if (config.discovery && answer_mode != 0) {
    char probe_text[32];
    std::snprintf(probe_text, sizeof probe_text, "127.0.0.1:%u", static_cast<unsigned>(DEFAULT_TCP_PORT));
    // The result is ignored: if the discovery port is taken, the link runs without this responder
    // and the log says so.
    add_responder(probe_text, 0);
  }
  return LINK_DONE;
}

// IPv6 hosts are put in brackets to keep their colons apart from the port: "::1" with 2638 becomes
// "[::1]:2638". A failed bind is only logged, the listener itself is not affected.
void TcpLink::add_responder_on(const char* host, bool v6, uint16_t on_port) {
  char text[96];
  std::snprintf(text, sizeof text, v6 ? "[%s]:%u" : "%s:%u", host, static_cast<unsigned>(on_port));
  add_responder(text, 1);
}

bool TcpLink::add_responder(const char* address, uint32_t mode) {
  UdpResponderView view{};
  // The view takes the link's values as they are now. An answer mode set after the responders were
  // added does not reach them through it.
  view.server_name = server_name;
  view.port = port;
  view.mode = mode;
  view.answer_mode = answer_mode;
  view.discovery_on = config.discovery;
  view.answering = false;
  int32_t error = 0;
  // The responder gets pointers to members of the link: one flag switches all of them, and answers
  // from all of them gather in one sink. They must be stopped before the link goes away.
  UdpResponder* responder = udp_responder_add(address, view, &error, &answering, &answers);
  if (responder == nullptr) {
    link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_UDP_NOT_BOUND, address, error);
    return false;
  }
  link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_UDP_ANSWERING, address, mode);
  responder->next = responders;
  responders = responder;
  return true;
}

int32_t TcpLink::name_check() {
  if (!config.name_check) return LINK_DONE;
  // The query goes only where the options send it: nothing is broadcast.
  UdpResponder* from = responders;
  while (from != nullptr && from->view.mode == 0) from = from->next;
  // Without a target, or without a responder in a mode other than 0 to send from, the check is
  // skipped and the start goes on without waiting.
  if (config.query_target_count == 0 || from == nullptr) {
    link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_CHECK_NO_TARGETS, server_name);
    return LINK_DONE;
  }
  for (int t = 0; t < config.query_target_count; ++t) {
    const char* target = config.query_targets[t];
    link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_QUERY_SENT, server_name, target);
    // A failed query is logged and the next target is tried. The wait below takes place even if no
    // query could be sent.
    const int32_t error = udp_responder_send_query(from, target, port);
    if (error == -1) {
      link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_QUERY_TARGET_BAD, target);
    } else if (error != 0) {
      link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_QUERY_NOT_SENT, target, error);
    }
  }
  const uint32_t wait_ms =
      config.query_wait_given ? config.query_wait_seconds * 1000 : TCP_NAME_CHECK_WAIT_MS;
  link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_CHECK_WAIT, wait_ms / 1000);
  // Blocks the starting task until an answer arrives or the time is up. A given wait of 3 seconds
  // makes 3000 ms; a given 0 counts as given and is not replaced by the default.
  if (udp_sink_wait_answer(&answers, static_cast<int32_t>(wait_ms))) {
    link_log_msg(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_IN_USE, server_name);
    return LINK_REFUSED;
  }
  link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_CHECK_CLEAR, server_name);
  return LINK_DONE;
}

// Can be called more than once, as the destructor calls it again: both lists are empty by then.
// Answers are switched off first, so no responder still claims the name while they are being
// stopped one by one.
void TcpLink::stop_accepting() {
  answering.store(false, std::memory_order_release);
  while (responders != nullptr) {
    UdpResponder* responder = responders;
    // The link to the next one is read before the stop, after which the responder is not touched
    // again.
    responders = responder->next;
    udp_responder_stop(responder);
  }
  PlatReactor* reactor = sock_reactor();
  while (listeners != nullptr) {
    TcpListener* listener = listeners;
    listeners = listener->next;
    // Listeners that never started have no socket and are not known to the reactor; they are just
    // deleted.
    if (listener->fd >= 0) {
      if (reactor != nullptr) {
        plat_reactor_forget(reactor, listener);
        // ready() may be running on the reactor thread at this moment; the socket is closed and
        // the listener deleted only once that is over.
        plat_reactor_quiesce(reactor);
      }
      plat_socket_close(listener->fd);
    }
    delete listener;
  }
}

TcpLink* tcp_link_create(CommStartupWorker* worker, CommManager* manager, const char* server_name,
                         const TcpLinkConfig& config, uint32_t* status) {
  auto* link = new (std::nothrow) TcpLink(worker, manager, server_name, config);
  if (link == nullptr || link->server_name == nullptr) {
    // Deleting null does nothing, and the destructor copes with a link that was never started:
    // empty lists, and no library hold to release.
    delete link;
    *status = LINK_CONSTRUCT_SETUP_FAILED;
    return nullptr;
  }
  if (!sock_library_acquire(nullptr)) {
    comm_diag_text("TCP/IP: the socket reactor could not be started");
    delete link;
    *status = LINK_CONSTRUCT_SETUP_FAILED;
    return nullptr;
  }
  // Set only after the hold was gained, so that the destructor never releases one that was not
  // taken.
  link->library_held = true;
  *status = 0;
  return link;
}

CommLink* tcp_link_construct(CommStartupWorker* worker, CommManager* manager, const char* server_name,
                             const char* options_text, CommOwnerWord owner, uint32_t* status) {
  TcpLinkConfig config;
  char error[200];
  // Parsed before anything is created, so refused options leave nothing to clean up. The status
  // differs from the one for a failed setup, which lets the caller tell the two apart.
  if (tcp_link_parse_options(options_text, &config, error, sizeof error) != LINK_OPT_OK) {
    comm_write_text(owner, "The options of the TCP/IP link are not valid");
    // The parser's message is passed as an argument, not as the format, so a percent sign in it is
    // printed as it is.
    comm_write_text(owner, "%s", error);
    *status = LINK_CONSTRUCT_OPTIONS_REFUSED;
    return nullptr;
  }
  return tcp_link_create(worker, manager, server_name, config, status);
}

void tcp_link_install() { comm_set_link_constructor(LINK_TYPE_TCPIP, tcp_link_construct); }
