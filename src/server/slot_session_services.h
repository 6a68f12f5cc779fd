// What a connection slot needs of its session, which lives in the communication layer above
// this folder: the connection negotiation of slot event 7, and the session's close,
// release, wake and client channel. The communication layer installs one implementation
// with conn_set_session_services when it starts; SlotServices' session operations forward
// here, so that the module that installs the request dispatcher's SlotServices leaves them
// alone.
//
// Until an implementation is installed every operation records "service not available"
// (service_unavailable, row 291) and answers its failure value (no channel).
//
// Thread-safety: set once at start-up (tests: in a fixture, removed after); read with
// acquire ordering.
#pragma once

#include <cstdint>

class ClientChannel;
class ConnectionSlot;
class SessionStream;

class SlotSessionServices {
 public:
  virtual ~SlotSessionServices() = default;
  virtual void negotiate(ConnectionSlot* slot);                        // conn_slot_negotiate
  virtual void close_session(SessionStream* session, uint32_t reason);  // comm_session_close
  virtual void release_session(SessionStream* session);               // comm_session_release
  virtual void wake_session(SessionStream* session);                  // the session's wake
  virtual ClientChannel* session_channel(SessionStream* session);     // the session's channel
  // The summary lines of the communication log: a login (the login's user name and
  // connection number) and the end of a connection (the request that ends it). Only the
  // communication layer knows its log directory: without it there is nothing to write to,
  // and these do nothing.
  virtual void log_login(SessionStream* session, const char* user, uint32_t connection_number);
  virtual void log_connection_end(SessionStream* session, int32_t first, int32_t second);
};

// Installs (null removes) the implementation.
void conn_set_session_services(SlotSessionServices* services);
// The installed implementation, or the "not available" one; never null.
SlotSessionServices* conn_session_services();
