// The layer's answers to what the connection properties need of a client's link
// (runtime/comm_link_services.h): the handle is the connection's protocol session, and each
// answer reads the session and the transport connection under it.
//
// Answers (the property numbers are the connection properties'):
//   129  the peer address record formatted as text (empty for a client on the server's own
//        address and for links that record no address);
//   156  the session's liveness time-out in seconds (0 for TDS sessions and links that do
//        not probe); 220 its idle time-out in minutes (0: none);
//   214  the client's port (0 for links without ports);
//   182  whether the session's packets are encrypted (any encryption kind but none);
//   128  the name of the link's transport; 194 the server address and port the client
//        reached ("127.0.0.1:2638"; empty for links without addresses).
// A session without a transport connection (closed under the slot) answers the empty and
// zero values.
//
// Thread-safety: called with the owning connection's slot locked, which keeps the session
// and its transport connection alive; the values read are fixed when the connection is
// made, except the time-outs and the encryption kind, which are single words.
#pragma once

#include "runtime/comm_link_services.h"

// Installs the layer's CommLinkServices and the audit's peer answers (the connect record's
// peer address and transport name, the 129 and 128 answers of the connection's session)
// at start-up, before clients connect; with `installed` false, removes both.
void comm_install_link_services(bool installed = true);
// Formats a peer-address record {link type, length L including its terminating zero, L
// text bytes} into buffer: at most size - 1 characters, always terminated when size > 0;
// empty for a null record or one whose length byte is 0.
void comm_format_peer_address(const uint8_t* record, char* buffer, size_t size);
