// Compression of native data packets: see session_compression.h.
#include "comm/session_compression.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "comm/comm_callbacks.h"
#include "comm/session_stream.h"
#include "runtime/counters.h"
#include "runtime/lists.h"

// Shrinks and restores a session's data packets with zlib, using one deflater and one inflater
// whose dictionaries carry over from packet to packet. For sending, a packet that qualifies is
// deflated behind the bytes already waiting in deflate_out, and the result is nothing, one or two
// packets to send; a second packet waits in pending_packet until it is taken. For receiving, a
// compressed packet is inflated into inflate_out and cut into pieces on the receive queue, the
// received buffer carrying the last piece. Setup must succeed before packets are compressed or
// received here.
struct SessionCompression {
  // Compared with the whole packet length, header included, both when sending and when receiving.
  uint16_t threshold = COMPRESSION_THRESHOLD_DEFAULT;
  z_stream inflater{};
  z_stream deflater{};
  uint8_t* inflate_out = nullptr;  // packet size + 1
  uint8_t* deflate_out = nullptr;  // 2 x packet size + 1
  uint32_t inflate_capacity = 0;
  uint32_t deflate_capacity = 0;
  int32_t pending = 0;  // compressed bytes in deflate_out not yet sent
  uint32_t ratio = COMPRESSION_RATIO_START;
  // Owned here until the sender takes it; a reset of the send side gives it back to the pool.
  PacketBuffer* pending_packet = nullptr;
  bool blocked = false;
};

namespace {

// Both directions use the same window, 2^12 = 4096 bytes; an inflater with a smaller window than
// the peer's deflater can reject the stream.
constexpr int kWindowBits = 12;
constexpr int kMemoryLevel = 5;
constexpr int kLevel = 9;

// A null result makes the zlib init call fail, which session_compression_setup reports as false.
voidpf z_alloc(voidpf, uInt items, uInt size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  return bytes == 0 ? nullptr : comm_alloc(bytes);
}
void z_free(voidpf, voidpf block) { comm_free(block); }

uint16_t length_of(const uint8_t* packet) { return static_cast<uint16_t>((packet[2] << 8) | packet[3]); }

// The length counts the header too and is stored high byte first: 300 becomes 1 and 44, which
// length_of reads back as 300.
void set_header(uint8_t* packet, uint8_t status, uint32_t length) {
  packet[0] = PACKET_TYPE_DATA;
  packet[1] = status;
  packet[2] = static_cast<uint8_t>(length >> 8);
  packet[3] = static_cast<uint8_t>(length);
}

// The packet size the peer accepts (the smaller of size and limit).
uint32_t send_size(const SessionStream* session) {
  return session->packet_size < session->packet_limit ? session->packet_size : session->packet_limit;
}

PacketBuffer* new_buffer(SessionStream* session) {
  PacketBuffer* buffer = pool_take_buffer(session->pool, session->link != nullptr);
  if (buffer == nullptr) return nullptr;
  // packet() is computed from the start offset, so the offset must be set before the packet is
  // written.
  buffer->set_start_offset(session->link != nullptr ? session->link->framing_reserve() : 0);
  buffer->set_used_length(0);
  return buffer;
}

// Writes a compressed packet of `count` bytes of `bytes` into `buffer`.
void fill_compressed(SessionStream* session, PacketBuffer* buffer, uint8_t status, const uint8_t* bytes,
                     uint32_t count) {
  uint8_t* packet = buffer->packet();
  const uint32_t length = PACKET_HEADER_NATIVE + count;
  set_header(packet, static_cast<uint8_t>(status | PACKET_STATUS_COMPRESSED), length);
  std::memmove(packet + PACKET_HEADER_NATIVE, bytes, count);
  buffer->set_used_length(static_cast<uint16_t>(length));
  if (session->current_send == buffer) {
    // Full for the writers: a blocked flush is retried as it is, never added to.
    session->send_position = packet + length;
    session->send_end = session->send_position;
  }
}


}  // namespace

bool session_compression_setup(SessionStream* session, uint16_t threshold) {
  // A second call changes nothing, not even the threshold.
  if (session->compression != nullptr) return true;
  void* block = comm_alloc(sizeof(SessionCompression));
  if (block == nullptr) return false;
  auto* state = new (block) SessionCompression();
  state->threshold = threshold == 0 ? COMPRESSION_THRESHOLD_DEFAULT : threshold;
  state->inflate_capacity = static_cast<uint32_t>(session->packet_size) + 1;
  // Holds a pending batch plus the output of one more packet, each shorter than the packet size.
  state->deflate_capacity = 2u * session->packet_size + 1;
  state->inflate_out = static_cast<uint8_t*>(comm_alloc(state->inflate_capacity));
  state->deflate_out = static_cast<uint8_t*>(comm_alloc(state->deflate_capacity));
  // Remembers whether the deflater needs ending; the inflater is set up last, so a failed setup
  // has none to end.
  bool deflating = false;
  bool ok = state->inflate_out != nullptr && state->deflate_out != nullptr;
  if (ok) {
    state->deflater.zalloc = z_alloc;
    state->deflater.zfree = z_free;
    ok = deflateInit2(&state->deflater, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    deflating = ok;
  }
  if (ok) {
    state->inflater.zalloc = z_alloc;
    state->inflater.zfree = z_free;
    ok = inflateInit2(&state->inflater, kWindowBits) == Z_OK;
  }
  if (!ok) {
    if (deflating) deflateEnd(&state->deflater);
    comm_free(state->inflate_out);
    comm_free(state->deflate_out);
    state->~SessionCompression();
    comm_free(block);
    return false;
  }
  // The state is in place before the flag announces it; session_compression_free clears them in
  // the opposite order.
  session->compression = state;
  session->stream_flags.fetch_or(STREAM_FLAG_COMPRESSION);
  return true;
}

void session_compression_free(SessionStream* session) {
  SessionCompression* state = session->compression;
  if (state == nullptr) return;
  session->stream_flags.fetch_and(static_cast<uint8_t>(~STREAM_FLAG_COMPRESSION));
  session->compression = nullptr;
  deflateEnd(&state->deflater);
  inflateEnd(&state->inflater);
  // A second packet that was not taken is still owned here and can go back only while the session
  // has its pool.
  if (state->pending_packet != nullptr && session->pool != nullptr) pool_put_buffer(session->pool, state->pending_packet);
  comm_free(state->inflate_out);
  comm_free(state->deflate_out);
  state->~SessionCompression();
  comm_free(state);
}

// ---- Send side -------------------------------------------------------------------------

bool session_compression_wants(SessionStream* session, const uint8_t* packet) {
  const SessionCompression* state = session->compression;
  // A blocked packet, or one with a second packet still waiting behind it, must not be deflated
  // again.
  if (state == nullptr || state->blocked || state->pending_packet != nullptr) return false;
  if (packet[0] != PACKET_TYPE_DATA || (packet[1] & PACKET_STATUS_COMPRESSED) != 0) return false;
  if ((packet[1] & PACKET_STATUS_SCRAMBLED) != 0 ||
      (session->stream_flags.load(std::memory_order_acquire) & STREAM_FLAG_SCRAMBLING) != 0) {
    return false;
  }
  // While bytes are pending even a short packet must join them, or it would overtake earlier data.
  // With threshold 120, a 60-byte packet goes out raw when nothing is pending but is deflated when
  // 200 bytes are.
  return state->pending > 0 || length_of(packet) >= state->threshold;
}

// Needs compression set up and a current packet whose header already holds its length. Deflates
// the body behind the pending bytes, then decides whether the batch waits, goes out in the current
// buffer, or needs a second one.
int32_t session_compress_current(SessionStream* session) {
  SessionCompression* state = session->compression;
  PacketBuffer* current = session->current_send;
  uint8_t* packet = current->packet();
  const uint8_t status = packet[1];
  const uint32_t body = length_of(packet) - PACKET_HEADER_NATIVE;
  const uint32_t m = send_size(session);
  // Slightly more than fits, so output too long for a packet shows up as produced > fits.
  const uint32_t room = m - 3;
  const uint32_t fits = m - PACKET_HEADER_NATIVE;
  const bool ends_message = (status & PACKET_STATUS_END_OF_MESSAGE) != 0;

  z_stream& z = state->deflater;
  z.next_in = packet + PACKET_HEADER_NATIVE;
  z.avail_in = body;
  z.next_out = state->deflate_out + state->pending;
  z.avail_out = room;
  // A partial flush lets the peer decode everything up to here while the dictionary stays in use
  // for the next packet.
  const int rc = deflate(&z, Z_PARTIAL_FLUSH);
  const uint32_t produced = room - z.avail_out;
  // An empty body may leave deflate nothing to do, which it reports as Z_BUF_ERROR; that is no
  // failure. Output within fits leaves space in the buffer, so the flush is complete.
  const bool ok = (rc == Z_OK || (rc == Z_BUF_ERROR && body == 0)) && z.avail_in == 0 && produced <= fits;

  if (!ok) {
    // The deflater has taken in bytes the peer will not get in compressed form, so its dictionary
    // must start afresh.
    deflateReset(&z);
    if (state->pending == 0) return COMPRESS_SEND_ONE;  // the raw packet goes out as it is
    // The pending bytes go first as their own packet, the raw packet after them.
    PacketBuffer* first = new_buffer(session);
    if (first == nullptr) {
      state->pending = 0;
      return COMPRESS_NO_BUFFER;
    }
    state->pending_packet = current;
    session->current_send = first;
    // The message goes on in the next packet, so the bits that end it must not appear on this one.
    fill_compressed(session, first, static_cast<uint8_t>(status & ~(PACKET_STATUS_END_OF_MESSAGE | PACKET_STATUS_ATTENTION_ACK)),
                    state->deflate_out, static_cast<uint32_t>(state->pending));
    state->pending = 0;
    return COMPRESS_SEND_TWO;
  }

  // A decaying average: each packet adds its percentage and keeps 99 percent of the old value. At
  // 5000, a body of 1000 deflated to 300 gives 30 + 4950 = 4980. An empty body would divide by
  // zero.
  if (!ends_message && body != 0) state->ratio = produced * 100 / body + state->ratio * 99 / 100;

  bool current_used = false;
  // The current buffer can be reused because its body has already been deflated. With fits at 500,
  // 400 pending and 150 new bytes make 550, so the 400 leave in this packet and the 150 move to
  // the front.
  if (static_cast<uint32_t>(state->pending) + produced > fits) {
    // The batch is full: the pending bytes go now, the new ones start the next batch.
    fill_compressed(session, current, static_cast<uint8_t>(status & ~(PACKET_STATUS_END_OF_MESSAGE | PACKET_STATUS_ATTENTION_ACK)),
                    state->deflate_out, static_cast<uint32_t>(state->pending));
    std::memmove(state->deflate_out, state->deflate_out + state->pending, produced);
    state->pending = 0;
    current_used = true;
  }
  const uint32_t total = static_cast<uint32_t>(state->pending) + produced;
  const uint64_t half_packet = static_cast<uint64_t>(state->ratio) * ((m - PACKET_HEADER_NATIVE) / 2) / 10000;
  if (!ends_message && static_cast<uint64_t>(m - 8) >= half_packet) {
    state->pending = static_cast<int32_t>(total);
    // The current packet now carries the previous batch; only the new bytes remain pending.
    if (current_used) return COMPRESS_SEND_ONE;
    // Detached before it returns to the pool, so the session no longer points at a buffer it has
    // given up.
    session->current_send = nullptr;
    pool_put_buffer(session->pool, current);
    return COMPRESS_ABSORBED;
  }
  state->pending = 0;
  if (!current_used) {
    fill_compressed(session, current, status, state->deflate_out, total);
    return COMPRESS_SEND_ONE;
  }
  PacketBuffer* second = new_buffer(session);
  if (second == nullptr) return COMPRESS_NO_BUFFER;
  // Carries the original status, so the end of the message arrives with its last bytes.
  fill_compressed(session, second, status, state->deflate_out, total);
  state->pending_packet = second;
  return COMPRESS_SEND_TWO;
}

PacketBuffer* session_compression_take_pending_packet(SessionStream* session) {
  SessionCompression* state = session->compression;
  if (state == nullptr) return nullptr;
  PacketBuffer* packet = state->pending_packet;
  // Ownership passes to the caller; clearing the pointer keeps a later reset or free from
  // returning the buffer twice.
  state->pending_packet = nullptr;
  return packet;
}

void session_compression_note_blocked(SessionStream* session, bool blocked) {
  if (session->compression != nullptr) session->compression->blocked = blocked;
}

bool session_compression_blocked(const SessionStream* session) {
  return session->compression != nullptr && session->compression->blocked;
}

void session_compression_reset_send(SessionStream* session) {
  SessionCompression* state = session->compression;
  if (state == nullptr) return;
  // Pending bytes belong to the old stream, so they are dropped together with the deflater's
  // dictionary.
  deflateReset(&state->deflater);
  state->pending = 0;
  if (state->pending_packet != nullptr) {
    pool_put_buffer(session->pool, state->pending_packet);
    state->pending_packet = nullptr;
  }
}

// ---- Receive side ----------------------------------------------------------------------

void session_compression_reset_receive(SessionStream* session) {
  // Keeps the allocated memory; the next compressed packet must begin a new zlib stream.
  if (session->compression != nullptr) inflateReset(&session->compression->inflater);
}

PacketBuffer* session_compression_receive(SessionStream* session, PacketBuffer* packet) {
  SessionCompression* state = session->compression;
  uint8_t* bytes = packet->packet();
  const uint8_t status = bytes[1];
  const uint16_t length = length_of(bytes);
  if ((status & PACKET_STATUS_COMPRESSED) == 0) {
    if (length >= state->threshold) inflateReset(&state->inflater);
    list_insert_before(&session->receive_queue, packet);
    return packet;
  }
  // Every packet made here must fit the received buffer and the pool's buffers.
  uint32_t size = session->packet_size;
  if (packet->packet_room() < size) size = packet->packet_room();
  if (size + 1 > state->inflate_capacity) size = state->inflate_capacity - 1;
  if (size < PACKET_HEADER_NATIVE + 3) return nullptr;
  const uint32_t fits = size - PACKET_HEADER_NATIVE;

  z_stream& z = state->inflater;
  z.next_in = bytes + PACKET_HEADER_NATIVE;
  z.avail_in = static_cast<uInt>(length - PACKET_HEADER_NATIVE);
  uint32_t have = 0;
  uint32_t made = 0;
  for (;;) {
    // Keeps the inflated total at or below size - 3, inside inflate_out. It stays above zero
    // because each pass that continues has removed at least one item.
    const uint32_t room = size - have - 3;
    z.next_out = state->inflate_out + have;
    z.avail_out = room;
    const int rc = inflate(&z, Z_PARTIAL_FLUSH);
    // Z_BUF_ERROR only means no progress was possible. Z_STREAM_END is refused as well: the send
    // side flushes but does not finish its stream.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return nullptr;
    have += room - z.avail_out;
    // Used-up input is not enough: with a full output buffer, inflate may still hold data to
    // deliver.
    const bool drained = z.avail_in == 0 && z.avail_out != 0;
    if (drained && have <= fits) break;
    // Cut after the last whole item that fits one packet.
    uint32_t cut = 0;
    // Reached only with have above fits, so a cut within fits stays inside the inflated bytes. A
    // length byte of 3 below the long start makes a 4-byte item; from the long start on, the item
    // counts as 2 bytes.
    for (;;) {
      if (cut >= have) break;
      const uint32_t length_byte = state->inflate_out[cut];
      const uint32_t item = length_byte >= ITEM_LENGTH_LONG_START ? 2 : length_byte + 1;
      if (cut + item > fits) break;
      cut += item;
    }
    // A zero cut means the first item alone exceeds a packet; going on would make no progress.
    if (cut == 0 || ++made > COMPRESSION_INFLATE_PACKET_LIMIT) return nullptr;
    PacketBuffer* piece = new_buffer(session);
    if (piece == nullptr) return nullptr;
    // The pool's buffer may have less room than the received one; it is not queued yet, so it must
    // be returned here.
    if (piece->packet_room() < PACKET_HEADER_NATIVE + cut) {
      pool_put_buffer(session->pool, piece);
      return nullptr;
    }
    uint8_t* out = piece->packet();
    set_header(out, static_cast<uint8_t>(status & ~(PACKET_STATUS_END_OF_MESSAGE | PACKET_STATUS_ATTENTION_ACK |
                                                    PACKET_STATUS_COMPRESSED)),
               PACKET_HEADER_NATIVE + cut);
    std::memcpy(out + PACKET_HEADER_NATIVE, state->inflate_out, cut);
    piece->set_used_length(static_cast<uint16_t>(PACKET_HEADER_NATIVE + cut));
    list_insert_before(&session->receive_queue, piece);
    ctr_add_connection_server(session->engine_connection, CTR_COMM_PACKETS_DELIVERED, 1);
    ctr_add_connection_server(session->engine_connection, CTR_COMM_BYTES_DELIVERED, PACKET_HEADER_NATIVE + cut);
    // The remainder begins with a whole item's length byte, and the next output is appended to it.
    // With have 505 and cut 497, 8 bytes move to the front.
    std::memmove(state->inflate_out, state->inflate_out + cut, have - cut);
    have -= cut;
  }
  const uint32_t final_length = PACKET_HEADER_NATIVE + have;
  // The receive path counted the compressed length; the counter wraps, so a smaller
  // result is subtracted.
  ctr_add_connection_server(session->engine_connection, CTR_COMM_BYTES_DELIVERED, final_length - length);
  set_header(bytes, static_cast<uint8_t>(status & ~PACKET_STATUS_COMPRESSED), final_length);
  // The compressed body may be overwritten now, since the loop ends only once inflate has read all
  // of it.
  std::memcpy(bytes + PACKET_HEADER_NATIVE, state->inflate_out, have);
  packet->set_used_length(static_cast<uint16_t>(final_length));
  list_insert_before(&session->receive_queue, packet);
  return packet;
}
