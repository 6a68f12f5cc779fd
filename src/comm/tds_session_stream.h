// The TDS channel's packet stream over a communication session: the TdsPacketStream
// (server/tds_packet_buffer.h) that the channel factory binds to a TdsChannel for protocol 2.
// Packets are read whole (stream_get_packet, waiting on the session's owner); output goes
// into the session's send buffer as packets of the asked type, and flush_message sends the
// current packet with the end-of-message status.
//
// Thread-safety: used by the task serving the session's slot only.
#pragma once

#include "server/tds_packet_buffer.h"

struct SessionStream;
class ClientChannel;

class SessionTdsStream final : public TdsPacketStream {
 public:
  explicit SessionTdsStream(SessionStream* session) : session_(session) {}
  bool get_packet(TdsPacket* out) override;
  uint8_t* reserve_bytes(uint8_t packet_type, size_t wanted, size_t* granted) override;
  bool client_cancelled() override;
  void end_request_after_cancel() override;
  bool flush_message() override;
  void lower_packet_limit(uint16_t size) override;
  void end_session() override;

 private:
  SessionStream* session_;
};

// A TdsChannel bound to the session (the channel factory's answer for protocol 2).
ClientChannel* comm_create_tds_channel(SessionStream* session);
