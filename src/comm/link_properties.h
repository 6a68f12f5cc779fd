// What the connection properties of the runtime need of a communication link. Declared
// here until the communication layer lands; it implements them.
//
// Thread-safety: called while the owning connection's slot lock is held.
#pragma once

#include <cstddef>
#include <cstdint>

struct CommLink;

// The client's peer address as text, cut to fit and terminated (property 129).
void comm_session_peer_address_text(CommLink* link, char* buffer, size_t size);
// Signed 16-bit values of the link (properties 156 and 220).
int16_t comm_link_value(const CommLink* link, int property);
// An unsigned 16-bit value of the link (property 214).
uint16_t comm_link_port(const CommLink* link);
// The link's yes/no test (property 182).
bool comm_link_test(const CommLink* link);
// The link's text for properties 128 and 194 (the protocol and its name).
const char* comm_link_text(const CommLink* link, int property);
