// What the connection properties of the runtime need of a client's communication link,
// which the communication layer owns. A connection's link is reached through its session
// (conn_comm_link: the protocol session of its slot, none for internal connections); the
// handle is opaque here. The communication layer installs one implementation with
// comm_set_services at start-up; the comm_* routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) and returns its failure value: an empty
// text, 0, false or null.
//
// Thread-safety: called while the owning connection's slot lock is held (the slot keeps
// its session alive while it is locked).
#pragma once

#include <cstddef>
#include <cstdint>

struct SessionStream;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class CommLinkServices {
 public:
  virtual ~CommLinkServices() = default;
  virtual void session_peer_address_text(SessionStream* link, char* buffer, size_t size);  // comm_session_peer_address_text
  virtual int16_t link_value(const SessionStream* link, int property);  // comm_link_value
  virtual uint16_t link_port(const SessionStream* link);  // comm_link_port
  virtual bool link_test(const SessionStream* link);  // comm_link_test
  virtual const char* link_text(const SessionStream* link, int property);  // comm_link_text
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void comm_set_services(CommLinkServices* services);
// The installed implementation, or the "not available" one; never null.
CommLinkServices* comm_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool comm_services_installed();

// The client's peer address as text, cut to fit and terminated (property 129); empty for
// a client on the server's own address and for links without addresses. Without the
// service the text is empty.
void comm_session_peer_address_text(SessionStream* link, char* buffer, size_t size);
// Signed 16-bit values of the link: 156 the session's liveness time-out in seconds (0 when
// the link does not probe its peer, and for TDS sessions), 220 its idle time-out in
// minutes (0: none).
int16_t comm_link_value(const SessionStream* link, int property);
// The client's port (property 214); 0 for links without ports.
uint16_t comm_link_port(const SessionStream* link);
// Whether the session's packets are encrypted (property 182).
bool comm_link_test(const SessionStream* link);
// The link's texts: 128 the name of its transport, 194 the server address and port the
// client reached (empty for links without addresses). Valid while the slot stays locked.
const char* comm_link_text(const SessionStream* link, int property);

// ---- The communication defaults, as the server properties read them ----------------------
//
// The default liveness and idle time-outs of the communication manager (of the process's
// protocol settings while no manager runs). The communication layer installs one
// implementation with comm_defaults_set_services (comm_install_defaults_services) at
// start-up. Until then every routine records "service not available"
// (service_unavailable, internal error row 291) and answers false.
//
// Thread-safety: the settings are filled before the layer starts and only read afterwards.

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer.
class CommDefaultsServices {
 public:
  virtual ~CommDefaultsServices() = default;
  virtual bool liveness_timeout(int32_t* seconds);  // comm_defaults_liveness_timeout
  virtual bool idle_timeout(int32_t* minutes);  // comm_defaults_idle_timeout
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install the layer's own in a fixture and remove it after).
void comm_defaults_set_services(CommDefaultsServices* services);
// The installed implementation, or the "not available" one; never null.
CommDefaultsServices* comm_defaults_services();
bool comm_defaults_services_installed();

// The default liveness time-out in seconds and the default idle time-out in minutes, into
// the argument; false without the service.
bool comm_defaults_liveness_timeout(int32_t* seconds);
bool comm_defaults_idle_timeout(int32_t* minutes);
