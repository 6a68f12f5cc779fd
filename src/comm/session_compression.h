// Compression of native data packets (type 24) with zlib, per session.
//
// Sender: a data packet at or above the threshold (and, after that, every data packet while
// compressed bytes are pending) is deflated with a partial flush; the compressed bytes of
// several packets are gathered until the message ends or they would no longer fit into one
// packet, then sent as one type-24 packet with status 0x40. Output that does not fit a
// packet, or a failed deflate, sends the packet uncompressed and resets the deflater; the
// receiver resets its inflater on every uncompressed data packet at least as long as the
// threshold, which keeps the two dictionaries in step.
//
// Receiver: a compressed packet is inflated with a partial flush into a buffer of packet
// size + 1 bytes; output that does not fit one packet is cut after the last whole item
// and queued as several type-24 packets (only the last keeps the end-of-message bits).
// Inflated data never exceeds a packet's room, and one compressed packet may inflate to
// at most COMPRESSION_INFLATE_PACKET_LIMIT packets: more is taken as a hostile stream.
//
// zlib runs with the layer's allocator. All of the state is the session's: the send side
// is used by the writing task, the receive side under the session lock.
#pragma once

#include <cstdint>

struct PacketBuffer;
struct SessionStream;
struct SessionCompression;

inline constexpr uint16_t COMPRESSION_THRESHOLD_DEFAULT = 120;
inline constexpr uint32_t COMPRESSION_RATIO_START = 5000;  // 1/10,000 units
inline constexpr uint32_t COMPRESSION_INFLATE_PACKET_LIMIT = 1100;

// Creates the state (threshold 0 means the default) and turns compression on for the
// session; false when zlib or memory refuses (nothing is left behind).
bool session_compression_setup(SessionStream* session, uint16_t threshold);
// Ends both streams and frees the state (on destruction); the flag goes off.
void session_compression_free(SessionStream* session);

// ---- Send side -----------------------------------------------------------------------
// Results of compressing the current packet.
enum : int32_t {
  COMPRESS_NO_BUFFER = -1,  // the current packet's buffer went back to the pool
  COMPRESS_ABSORBED = 0,    // the bytes are pending; the buffer went back to the pool
  COMPRESS_SEND_ONE = 1,    // send the current packet
  COMPRESS_SEND_TWO = 2,    // send the current packet, then the pending packet
};
// True when the flush should hand the current packet (length already in its header) to
// session_compress_current.
bool session_compression_wants(SessionStream* session, const uint8_t* packet);
int32_t session_compress_current(SessionStream* session);
// The second packet of a two-packet flush (taken: the caller owns it), or null.
PacketBuffer* session_compression_take_pending_packet(SessionStream* session);
// A flush of the current packet was blocked: its retry must send it as it is.
void session_compression_note_blocked(SessionStream* session, bool blocked);
bool session_compression_blocked(const SessionStream* session);
// After a cancelled request: deflater reset, nothing pending.
void session_compression_reset_send(SessionStream* session);

// ---- Receive side (session lock held) ------------------------------------------------------
// A type-24 packet received with compression on: compressed ones are inflated and queued
// (one or more packets); uncompressed ones at or above the threshold reset the inflater and
// are queued. Returns the last packet queued, or null when the packet must be refused (the
// caller frees `packet` and drops the session; packets already queued stay queued).
PacketBuffer* session_compression_receive(SessionStream* session, PacketBuffer* packet);
void session_compression_reset_receive(SessionStream* session);
