// Packet obfuscation (scrambling): a reversible in-place shuffle of a packet's body keyed
// only by what travels in its header (type, status, length). It hides a body from casual
// inspection; it is not encryption and protects nothing from anyone who reads this file.
//
// Both routines take a whole packet (header and body, the length field already written)
// and return its status byte. Bodies shorter than 3 bytes are left as they are. The
// status is part of the key: every status bit must be set before scrambling.
#pragma once

#include <cstdint>

struct PacketScrambler;

uint8_t packet_scramble(uint8_t* packet);
uint8_t packet_unscramble(uint8_t* packet);

// The obfuscation routines for comm_set_packet_scrambler.
const PacketScrambler* packet_scrambler_routines();
