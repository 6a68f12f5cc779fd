// What the communication core needs of its transports and of the engine objects around a
// session: the link (CommLink, one running listener of one link type), the transport
// connection (LinkConnection), the session's owner (SessionOwner; the engine's connection
// slot derives from it) and the engine's start-up worker (CommStartupWorker: it gives each
// new session its owner and wakes the communication service thread).
//
// These are the operations the core and the session call; the transports add their own
// state and operations. Slot order follows the callers' order.
//
// Thread-safety: a link's queue of accepted connections is its own affair (it is asked
// from the pass only); a connection's operations are called by its session, which
// serialises them as session_stream.h says. The owner's operations may be called from any
// thread that completes a transport read, never with a session lock held.
#pragma once

#include <cstdint>

#include "comm/comm_callbacks.h"
#include "comm/link_log.h"
#include "runtime/lists.h"

struct BufferPool;
struct PacketBuffer;
struct SessionStream;

// One transport connection. `peer_address` is the record {link type, length L including
// its terminating zero, L text bytes} (null: none), owned by the connection.
struct LinkConnection : ListNode {
  uint8_t* peer_address = nullptr;
  CommOwnerWord owner_word = 0;  // the owner word of the link it came from

  // Make sure a receive buffer exists and post the next read.
  virtual void start_receiving() = 0;
  // Records the session (null: lets go of it).
  virtual void attach_session(SessionStream* session) = 0;
  // The private pool the connection takes its receive buffers from.
  virtual void use_pool(BufferPool* pool) = 0;
  // LINK_DONE (sent; the buffer is the session's again), LINK_POSTED (the buffer comes back
  // through session_write_finished) or another failure.
  virtual int32_t send_packet(PacketBuffer* packet) = 0;
  // True when no read and no write is outstanding: the session may be freed.
  virtual bool finished() = 0;
  // Mark closed and stop the transport; from the session (no lost-connection report).
  virtual void close() = 0;
  // Let a pending write complete if it can.
  virtual void progress_write() = 0;
  // Release spare buffers; true when anything was released.
  virtual bool trim() = 0;
  // What the connection properties read of the transport (fixed once the connection is
  // made): the client's port, and the server address and port it reached as text. Links
  // without ports and addresses answer 0 and an empty text.
  virtual uint16_t peer_port() const { return 0; }
  virtual const char* local_endpoint_text() const { return ""; }
};

// One running link.
struct CommLink : ListNode {
  LinkLog log;  // the link's lines and those of its connections

  // LINK_DONE (0) started, LINK_REFUSED (8) another server answers to the name, other
  // values failure.
  virtual int32_t start(BufferPool* default_pool, CommOwnerWord owner) = 0;
  virtual int32_t link_type() const = 0;
  // Release spare memory; true when anything was released.
  virtual bool release_memory() = 0;
  // Listener threads end; connections stay.
  virtual void stop() = 0;
  // Close listeners (also how a link whose start failed is taken down).
  virtual void stop_accepting() = 0;
  virtual void set_answer_mode(uint32_t mode) = 0;
  // Whether TDS logins are accepted on this link.
  virtual bool tds_allowed() const = 0;
  // The oldest accepted connection not yet collected, unlinked; false when none.
  virtual bool next_connection(LinkConnection** connection) = 0;
  // Called after next_connection answered false.
  virtual void rearm_accept() = 0;
  // Bytes each packet buffer keeps in front of the packet for the link's framing.
  virtual uint16_t framing_reserve() const = 0;
  // Whether the link probes its peer (the session's liveness time-out applies).
  virtual bool probes_peer() const = 0;
};

// The session's owner (the engine's connection slot). The session calls set_session once
// from its constructor and session_gone once from its destructor; events are delivered
// with no session lock held, and the owner may call back into the session.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  virtual void session_gone() = 0;
  // Blocks the calling engine task until the owner wakes it (new data after event 14, a
  // finished write after event 15); false when the wait was cancelled.
  virtual bool wait(int reason) = 0;
  virtual void deliver_event(int32_t code) = 0;
  // Whether a task is serving a request of the owner or a request waits for one (the idle
  // check never ends such a session).
  virtual bool request_running() = 0;
  virtual void set_session(SessionStream* session) = 0;
};

// The engine's start-up worker as the layer sees it.
class CommStartupWorker {
 public:
  virtual ~CommStartupWorker() = default;
  // The owner for a new session, or null (the connection then stays with its link).
  virtual SessionOwner* owner_for_session(CommOwnerWord owner) = 0;
  // Makes the communication service thread run a pass soon.
  virtual void wake() = 0;
};
