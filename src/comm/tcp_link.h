// The TCP/IP link (link type 6): listeners on the configured addresses and ports, one
// TcpConnection per accepted client, packets cut from each socket's byte stream by their
// length field. Every socket runs on the layer's reactor (socket_io.h): listeners accept
// there, reads complete there, and a write that cannot finish at once completes there.
//
// Framing: a packet states its total length (header included, at least 4) big-endian in
// bytes 2-3. The first packet of a connection must be of type 2, 25 or 27 and every length
// must fit the receive buffer's packet room; anything else closes the connection (message
// 8808 names the peer) and the session gets its lost-connection event. A type-27 packet
// is a discovery probe: a valid one with reply flag 0 is answered with the server's probe
// on the socket (never handed to the session), a malformed one closes the connection.
//
// Discovery (udp_responder.h): at start the link opens one responder (mode 1) per
// listening address and port (the wildcard address gets one on the loopback address
// only), sends the name query to the configured query targets and waits for an answer
// (another server of the same name: message 6379, start result 8); then it answers
// queries for its name. With an answer mode other than 0 a mode-0 responder answers
// probes on the loopback address, port 2638.
//
// Thread-safety: a connection's receive path runs on the reactor thread under the
// connection's receive lock; its session's sends run on the session's task. close() only
// sets a flag and shuts the socket down (it takes no lock), so a session may close from
// inside an event raised by a delivery. A connection is deleted only once finished()
// answers true: no read and no write is outstanding, and the reactor no longer touches it.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/comm_lock.h"
#include "comm/link.h"
#include "comm/socket_io.h"
#include "comm/udp_responder.h"

struct CommManager;
struct TcpLink;

inline constexpr uint16_t DEFAULT_TCP_PORT = 2638;
inline constexpr uint16_t TCP_SCAN_FIRST_PORT = 49152;
inline constexpr uint16_t TCP_SCAN_LAST_PORT = 65534;
inline constexpr int TCP_MAX_LISTEN_ADDRESSES = 8;
inline constexpr int TCP_MAX_PORTS = 8;
inline constexpr int TCP_MAX_QUERY_TARGETS = 8;
inline constexpr uint32_t TCP_NAME_CHECK_WAIT_MS = 5000;  // when the query wait is not given
inline constexpr uint32_t TCP_ACCEPT_BACKOFF_MS = 100;  // after running out of descriptors
inline constexpr int32_t TCP_LOCAL_ADDRESS_LIMIT = 32;  // machine addresses looked at for responders

// What a TCP/IP link listens on and how its connections are set up.
struct TcpLinkConfig {
  // Address texts ("a.b.c.d", "a.b.c.d:port", "[v6]:port"); none: the wildcard address.
  char addresses[TCP_MAX_LISTEN_ADDRESSES][64] = {};
  int address_count = 0;
  // Ports for addresses given without one; none: DEFAULT_TCP_PORT, and when that is busy
  // the first free port from TCP_SCAN_FIRST_PORT (a configured port is never replaced).
  uint16_t ports[TCP_MAX_PORTS] = {};
  int port_count = 0;
  int32_t receive_buffer = 0;  // SO_RCVBUF for every connection; 0: system default
  int32_t send_buffer = 0;     // SO_SNDBUF; 0: system default
  bool tds_allowed = true;
  // Connections alive at once; past it an accepted socket is closed at once. 0: no limit.
  uint32_t max_connections = 0;
  // Discovery. Where the start-up name query goes ("a.b.c.d[:port]"; without a port, the
  // link's): none: no query is sent and the start does not wait (nothing is broadcast).
  char query_targets[TCP_MAX_QUERY_TARGETS][64] = {};
  int query_target_count = 0;
  uint32_t query_wait_seconds = 0;  // when given; else TCP_NAME_CHECK_WAIT_MS
  bool query_wait_given = false;
  bool name_check = true;           // off: no query, no wait
  bool discovery = true;            // off: no query or probe is answered
};

struct TcpListener final : PlatWatch {
  void ready(bool readable, bool writable) override;
  TcpListener* next = nullptr;
  TcpLink* link = nullptr;
  uint16_t port = 0;
  bool stopped = false;  // reactor thread only: an accept error other than a transient one
};

struct TcpConnection final : LinkConnection, PlatWatch {
  // `local_address`: the server's end of the accepted socket.
  TcpConnection(int socket, const sockaddr_storage* peer, const sockaddr_storage* local_address, TcpLink* owner_link);
  ~TcpConnection() override;

  void start_receiving() override;
  void attach_session(SessionStream* session) override;
  void use_pool(BufferPool* pool) override { pool_.store(pool, std::memory_order_release); }
  int32_t send_packet(PacketBuffer* packet) override;
  bool finished() override { return outstanding_.load(std::memory_order_acquire) == 0; }
  void close() override;
  void progress_write() override {}
  bool trim() override { return false; }
  void ready(bool readable, bool writable) override;
  uint16_t peer_port() const override { return peer_port_; }
  const char* local_endpoint_text() const override { return local_text_; }

  // Synchronous send of raw bytes: bytes sent or minus the socket error.
  int32_t send_raw(const uint8_t* bytes, uint32_t length);

 private:
  // All below run on the reactor thread (or under the receive lock).
  void read_step();
  void write_step();
  bool take_receive_buffer();
  // False when the packet closed the connection (a malformed probe).
  bool deliver(PacketBuffer* buffer, uint16_t length);
  bool answer_probe(PacketBuffer* buffer, uint16_t length);
  void fail(int32_t error);
  void protocol_error(const char* what);
  void give_back(PacketBuffer* buffer);

  TcpLink* link_;
  std::atomic<SessionStream*> session_{nullptr};
  std::atomic<BufferPool*> pool_{nullptr};
  std::atomic<bool> closed_{false};
  // Reads armed, writes posted and reactor calls running; finished() when 0.
  std::atomic<int32_t> outstanding_{0};
  CommLock receive_lock_;
  PacketBuffer* receive_ = nullptr;  // receive lock
  uint32_t parse_ = 0;               // receive lock: offset of the next packet in the packet area
  uint32_t unparsed_ = 0;            // receive lock: bytes received from parse_ on
  bool first_seen_ = false;          // receive lock
  bool reading_ = false;             // receive lock: a read is armed
  bool watched_ = false;             // the socket is in the reactor's set
  PacketBuffer* send_ = nullptr;     // the posted write's packet (the writer, then the reactor)
  uint32_t send_done_ = 0;
  uint32_t send_total_ = 0;
  sockaddr_storage peer_{};
  char peer_text_[64] = {};
  uint16_t peer_port_ = 0;
  char local_text_[72] = {};  // "a.b.c.d:port" or "[v6]:port"
};

struct TcpLink final : CommLink {
  TcpLink(CommStartupWorker* worker, CommManager* manager, const char* server_name, const TcpLinkConfig& config);
  ~TcpLink() override;

  int32_t start(BufferPool* default_pool, CommOwnerWord owner) override;
  int32_t link_type() const override { return 6; }
  bool release_memory() override { return false; }
  void stop() override { flags.fetch_or(1u, std::memory_order_acq_rel); }
  void stop_accepting() override;
  void set_answer_mode(uint32_t mode) override { answer_mode = mode; }
  bool tds_allowed() const override { return config.tds_allowed; }
  bool next_connection(LinkConnection** connection) override;
  void rearm_accept() override {}
  uint16_t framing_reserve() const override { return 0; }
  bool probes_peer() const override { return true; }

  bool stopping() const { return (flags.load(std::memory_order_acquire) & 1u) != 0; }
  // A discovery responder on "a.b.c.d:port" in the mode given; false (a diagnostic line)
  // when it cannot bind.
  bool add_responder(const char* address, uint32_t mode);
  // A name-query responder (mode 1) on the host's address and the port.
  void add_responder_on(const char* host, bool v6, uint16_t on_port);
  // The start-up name check: LINK_REFUSED when another server answered to the name.
  int32_t name_check();

  CommStartupWorker* worker;
  CommManager* manager;
  char* server_name = nullptr;
  TcpLinkConfig config;
  TcpListener* listeners = nullptr;  // the starting task, then stop_accepting
  BufferPool* default_pool = nullptr;
  CommOwnerWord owner = 0;
  ListNode queue;  // accepted, not yet collected connections; queue_lock
  CommLock queue_lock;
  std::atomic<uint32_t> flags{0};  // bit 0 stopping
  uint32_t answer_mode = 0;
  uint16_t port = 0;  // the first port listened on (after a scan: the port it took)
  UdpResponder* responders = nullptr;  // the starting task, then stop_accepting
  std::atomic<bool> answering{false};  // set once the start check has passed
  UdpAnswerSink answers;               // name-query answers of every responder
  bool library_held = false;
  std::atomic<uint32_t> live_connections{0};
  std::atomic<uint64_t> refused_connections{0};  // past max_connections
  std::atomic<uint64_t> accept_backoffs{0};      // descriptors ran out
};

// Makes and queues the connection for an accepted socket (the listener's accept handler).
void tcp_link_accept(TcpLink* link, int socket, const sockaddr_storage* local, const sockaddr_storage* peer);
// Binds and listens: 0 with the listener on the reactor, or the socket error.
int32_t tcp_listener_start(TcpListener* listener, const sockaddr_storage* address, socklen_t length);
// The link, or null with *status set (LINK_CONSTRUCT_SETUP_FAILED when the reactor cannot
// run).
TcpLink* tcp_link_create(CommStartupWorker* worker, CommManager* manager, const char* server_name,
                         const TcpLinkConfig& config, uint32_t* status);
// The constructor the factory calls for link type 6. The link options text is refused until
// the option parser exists; without one the link takes the defaults.
CommLink* tcp_link_construct(CommStartupWorker* worker, CommManager* manager, const char* server_name,
                             const char* options_text, CommOwnerWord owner, uint32_t* status);
// Installs tcp_link_construct with the manager's factory.
void tcp_link_install();
