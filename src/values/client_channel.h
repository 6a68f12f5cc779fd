// ClientChannel: the reader and writer of one client protocol, as the value layer sees it.
// Only the operations through which values move between a client and the engine are
// declared here (reading parameter values that may arrive in several pieces, judging a
// character conversion, sending short and long values and fixed-form values); the
// connection layer (src/server) implements it for each protocol and hands it out through
// ConnectionServices::client_channel. Also ValueRowPosition, where a long value sent from a
// column lives.
//
// Thread-safety: a channel belongs to the task serving its connection; nothing is locked.
#pragma once

#include <cstdint>

#include "runtime/connection_services.h"
#include "runtime/server_services.h"

struct Connection;
struct ExprNode;
struct OptionSet;
struct ConverterPair;

// Where a long value sent from a column lives, so that a protocol may fetch the rest of it
// later; all zero for values that are not column references.
struct ValueRowPosition {
  uint32_t table_id;
  uint32_t page;    // row locator: page number
  uint8_t slot;     // row locator: slot
  uint16_t column;
};

class ClientChannel {
 public:
  virtual ~ClientChannel() = default;

  // Receiving a long value. Every operation answers nonzero on success.
  // The length of the first piece of the value being read.
  virtual int read_long_first_length(uint32_t* length) = 0;
  // Reads at most `room` bytes of the current piece; *count = 0 ends the piece.
  virtual int read_bytes(void* destination, uint32_t room, uint32_t* count) = 0;
  // The length of the next piece; 0 when the value has no more pieces.
  virtual int next_piece_length(uint32_t* length) = 0;
  // Ends the value being read; its result is the result of the read.
  virtual int end_long_value() = 0;

  // Characters: the connection's pair of converters (client to database and database to
  // client), or none.
  virtual ConverterPair* client_converters() = 0;
  // Whether a conversion that ended with `status` may stand (kind 1: a value read from the
  // client); nonzero to go on.
  virtual int judge_conversion(int kind, int status) = 0;
  // Reports a length of the given kind for the value being sent (kind 2: converted length).
  virtual void report_length(int kind, uint32_t length) = 0;

  // Sending values.
  virtual int send_short_value(int wire_type, const void* bytes, uint32_t count,
                               uint32_t announced, const ValueRowPosition* extra) = 0;
  virtual int begin_long_value(int wire_type, uint32_t count, uint32_t announced,
                               const ValueRowPosition* extra, int reserved) = 0;
  virtual int send_piece(const void* bytes, uint32_t count, int reserved) = 0;
  virtual int end_long_send(int reserved) = 0;
  // One value of a fixed-size or structured form (integers, floats, DateParts, packed
  // BCD decimals); answers the status of the send.
  virtual int put_value(int type_code, const void* data, uint32_t size, uint32_t size2,
                        int reserved) = 0;
};

// conn_client_channel, conn_option_set and conn_client_blank_padding:
// runtime/connection_services.h; srv_converts_characters, srv_charset_registry and
// srv_charset: runtime/server_services.h.
