// Client value transfer: moving character and binary values between a client and the
// engine through the connection's client channel, with character-set conversion.
//
// Reading: a value arrives either inline (a length byte 0-250 followed by the bytes) or in
// the long form (length byte 251), as pieces that the channel announces one after the
// other; every piece is read, converted when a converter is given, and stored. Length
// bytes 252-255 stand for NULL.
//
// Sending: a value is converted to the client's character set when the server converts
// characters, then sent as one short value or as a long value in chunks.
//
// Thread-safety: the channel belongs to the task serving the connection; everything here
// runs in that task.
#pragma once

#include <cstdint>

#include "values/value_buffer.h"

class ClientChannel;
class CharsetConverter;
struct Connection;
struct TypeRef;
struct ValueRowPosition;
struct GrowingWriter;

// Length bytes of the client's value items.
inline constexpr uint8_t CLIENT_INLINE_MAX = 250;
inline constexpr uint8_t CLIENT_LONG_MARK = 251;
// A value of at most this many bytes whose bytes are at hand goes out as one short value.
inline constexpr uint32_t CLIENT_SHORT_SEND_MAX = 250;
// Staging areas: converted inline values; pieces of long values and their conversion.
inline constexpr uint32_t CLIENT_INLINE_STAGING = 1000;
inline constexpr uint32_t CLIENT_PIECE_STAGING = 512;
// Extra room a long value's buffer gets beyond its first piece.
inline constexpr uint32_t CLIENT_LONG_SLACK = 14;
// Conversion-status kind of values read from the client; length kind of converted values.
inline constexpr int CLIENT_JUDGE_READ = 1;
inline constexpr int CLIENT_LENGTH_CONVERTED = 2;

// Reads a client value. `data` holds the inline bytes (length byte 0-250); with 251 the
// channel supplies the pieces. Answers the new buffer (near `near`), or null: for NULL
// (252-255, no error), for a conversion the channel refused, after error 417 (memory) or
// error 460 (a failed read from the channel).
ValueBuffer* vbuf_read_from_client(ClientChannel* channel, const uint8_t* data,
                                   uint8_t length_byte, void* near, CharsetConverter* converter);
// The same with the connection's client-to-database converter when the server converts
// characters (and the converter's mode is neither a plain copy nor the same set).
ValueBuffer* vbuf_read_client_value(Connection* connection, const uint8_t* data,
                                    uint8_t length_byte, void* near);
// A value of known bytes (a host variable's area), converted as a client value would be;
// null after error 417.
ValueBuffer* vbuf_from_client_bytes(const uint8_t* data, uint32_t length, void* near,
                                    CharsetConverter* converter, ClientChannel* judge);
// The converter that client values read for `connection` go through, or null.
CharsetConverter* vbuf_client_read_converter(Connection* connection);

// The long form's pieces into a writer, raw or converted. The result is the channel's
// end-of-value result (0 on failure; the writer keeps what it took).
int vbuf_read_client_raw(ClientChannel* channel, GrowingWriter* writer, uint32_t first_length);
int vbuf_read_client_converted(ClientChannel* channel, GrowingWriter* writer,
                               CharsetConverter* converter, uint32_t first_length);

// Sends a value to the client: converted unless the wire type is a binary kind (11, 12,
// 26, 28), at most `limit` bytes. Answers nonzero on success; 0 when the conversion left
// an error pending or the channel failed.
int vbuf_write_to_client(Connection* connection, const TypeRef* type, ValueBufferCore* buffer,
                         int wire_type, uint32_t limit, const ValueRowPosition* extra);
// Sends n bytes of a reader: one short value when n <= 250 and the reader's first chunk
// holds them, else a long value chunk by chunk. 0 on a channel failure.
int vstream_send_to_client(ClientChannel* channel, ValueBufferReader* reader, int wire_type,
                           uint32_t n, uint32_t announced, const ValueRowPosition* extra);

// The characters of a value converted into a new buffer (initially 255 bytes, grown as
// needed); the converted length is reported to the channel (kind 2) when one is given.
// Null after error 417. *status (optional) receives the worst conversion status.
ValueBuffer* cset_convert_value(CharsetConverter* converter, ValueBufferCore* value,
                                ClientChannel* channel, void* near, int* status = nullptr);

// True for the wire types whose values are bytes, never characters.
inline bool client_wire_is_binary(int wire_type) {
  return wire_type == 11 || wire_type == 12 || wire_type == 26 || wire_type == 28;
}
