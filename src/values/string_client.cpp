// Client value transfer: reading values in their inline and long forms, converting them,
// and sending values back as short or long values.
#include "values/string_client.h"

#include <algorithm>
#include <cstring>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "values/client_channel.h"
#include "values/charset_converter.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"

namespace {

// Output room for one piece of at most 511 input bytes: every input byte gives at most
// one UTF-16 unit, and a unit at most 4 bytes of any target set.
constexpr uint32_t PIECE_OUTPUT = 4 * CONV_UNITS_MAX + 16;

// Built-in option 32 (option number 64): fixed character values are announced at their
// declared length.
constexpr int OPTION_ANNOUNCE_DECLARED = 64;
constexpr uint32_t DB_FLAG_BLANK_PAD_OUTPUT = 0x1;

// Converts one run of input into the writer; in the external mode the state keeps the
// bytes of a character that continues in the next run. Returns the status of the run.
int convert_run(CharsetConverter* converter, ConversionState* state, GrowingWriter* w,
                const uint8_t* input, size_t length, bool at_end, bool* stored) {
  uint8_t out[PIECE_OUTPUT];
  static const uint8_t kNothing[1] = {0};
  if (input == nullptr) input = kNothing;  // the final flush feeds no bytes
  *stored = true;
  // Outside the external mode the whole run is converted in one call; state and at_end play no
  // part, and this function carries nothing over to the next run. The input must be at most 511
  // bytes, the length out is sized for.
  if (converter->mode != CONV_EXTERNAL) {
    size_t n = 0;
    int status = converter->convert(out, sizeof out, &n, input, length);
    if (!gw_write(w, out, uint32_t(n))) *stored = false;
    return status;
  }
  int worst = CONV_STATUS_OK;
  size_t done = 0;
  // The body runs at least once, so a final flush of length 0 still reaches the converter with the
  // bytes left pending in the state.
  do {
    size_t taken = conv_state_feed(state, input + done, length - done);
    done += taken;
    state->out = out;
    state->out_end = out + sizeof out;
    size_t count = 0;
    // The end is announced only once the last input byte has been fed; before that, an incomplete
    // character has to wait for its remaining bytes.
    int status = cset_convert_stream_chunk(state, &count, at_end && done == length);
    // Statuses are treated as ordered by severity, so max keeps a later good chunk from hiding an
    // earlier problem.
    worst = std::max(worst, status);
    if (!gw_write(w, out, uint32_t(count))) {
      *stored = false;
      return worst;
    }
    if (status >= CONV_STATUS_STOPPED) return worst;
    // A full pending area that converted nothing would never drain.
    if (taken == 0 && count == 0 && done < length) return std::max(worst, CONV_STATUS_STOPPED);
  } while (done < length);
  return worst;
}

// Reads and drops the rest of a long value, so that the channel stays in step after the
// engine gave up on the value.
void drain_pieces(ClientChannel* channel) {
  uint8_t sink[CLIENT_PIECE_STAGING];
  for (;;) {
    uint32_t got = 0;
    // A failed read ends this inner loop just as an empty one does; the next length request then
    // decides whether to go on, and its failure or a zero length ends the drain.
    while (channel->read_bytes(sink, sizeof sink, &got) && got > 0) {
    }
    uint32_t next = 0;
    if (!channel->next_piece_length(&next) || next == 0) return;
  }
}

void raise_memory() { err_raise(ERR_OUT_OF_MEMORY); }

}  // namespace

// Null means that the bytes are to be taken as they are, whether because there is no connection,
// no conversion, no channel, no pair or a mode that needs none.
CharsetConverter* vbuf_client_read_converter(Connection* connection) {
  if (connection == nullptr || !srv_converts_characters()) return nullptr;
  ClientChannel* channel = conn_client_channel(connection);
  ConverterPair* pair = channel != nullptr ? channel->client_converters() : nullptr;
  if (pair == nullptr) return nullptr;
  CharsetConverter* c = &pair->to_database;
  return c->mode == CONV_NONE || c->mode == CONV_SAME ? nullptr : c;
}

ValueBuffer* vbuf_from_client_bytes(const uint8_t* data, uint32_t length, void* near,
                                    CharsetConverter* converter, ClientChannel* judge) {
  ValueBuffer* buf = vbuf_new(near, length);
  if (buf == nullptr) {
    raise_memory();
    return nullptr;
  }
  GrowingWriter w;
  gw_open(&w, buf, near);
  bool stored = true;
  int status = CONV_STATUS_OK;
  if (converter == nullptr) {
    stored = gw_write(&w, data, length);
  } else {
    ConversionState state;
    conv_state_init(&state, converter, nullptr, 0);
    // Runs of 511 bytes keep the external mode's pending area within its size.
    uint32_t done = 0;
    // For 1200 bytes the runs are 511, 511 and 178, with the end flag only on the third. An empty
    // input still makes one run of 0 bytes with the flag set.
    do {
      uint32_t n = std::min<uint32_t>(length - done, CONV_PENDING_MAX);
      bool ok = true;
      status = std::max(status, convert_run(converter, &state, &w, data + done, n,
                                            done + n == length, &ok));
      stored = stored && ok;
      done += n;
    } while (done < length && stored && status < CONV_STATUS_STOPPED);
  }
  buf = gw_close(&w);
  if (!stored) {
    ref_release(buf);
    raise_memory();
    return nullptr;
  }
  // A refusal returns null without raising an error here. With no judge, the conversion status is
  // not reported to the caller.
  if (converter != nullptr && judge != nullptr && !judge->judge_conversion(CLIENT_JUDGE_READ, status)) {
    ref_release(buf);
    return nullptr;
  }
  return buf;
}

// Reads each piece straight into the writer's frame until a read answers zero bytes, then asks for
// the next length; a zero length ends the value. A failed read returns 0 without raising an error
// here, while a memory failure raises its own.
int vbuf_read_client_raw(ClientChannel* channel, GrowingWriter* w, uint32_t first_length) {
  uint32_t piece = first_length;
  bool stored = true;
  uint8_t sink[CLIENT_PIECE_STAGING];
  while (piece > 0) {
    for (;;) {
      uint32_t got = 0;
      // Once room cannot be made, reading goes on into sink, so that the rest of the value does
      // not stay in the channel and get taken for what follows it.
      if (stored && !gw_make_room(w)) stored = false;
      if (stored) {
        auto room = uint32_t(w->frame.end - w->frame.current);
        if (!channel->read_bytes(w->frame.current, room, &got)) return 0;
        w->frame.current += got;
      } else if (!channel->read_bytes(sink, sizeof sink, &got)) {
        return 0;
      }
      if (got == 0) break;
    }
    if (!channel->next_piece_length(&piece)) return 0;
  }
  // The value is ended before the memory error is raised, so the channel is in step on that path
  // too.
  int result = channel->end_long_value();
  if (!stored) {
    raise_memory();
    return 0;
  }
  return result;
}

namespace {

// The converted long form; *refused tells a conversion the channel refused (the channel
// reports that itself) from a failed read.
int read_converted(ClientChannel* channel, GrowingWriter* w, CharsetConverter* converter,
                   uint32_t first_length, bool* refused) {
  *refused = false;
  ConversionState state;
  conv_state_init(&state, converter, nullptr, 0);
  uint8_t staging[CLIENT_PIECE_STAGING];
  int worst = CONV_STATUS_OK;
  bool stored = true;
  uint32_t piece = first_length;
  // Every piece the client sends belongs to the value: convert them all, carrying the
  // bytes of a character split between two pieces over to the next one.
  while (piece > 0) {
    for (;;) {
      uint32_t got = 0;
      if (!channel->read_bytes(staging, CLIENT_PIECE_STAGING - 1, &got)) return 0;
      if (got == 0) break;
      if (!stored || worst >= CONV_STATUS_STOPPED) continue;  // the rest is read and dropped
      bool ok = true;
      // The end flag stays false because only a zero next length shows that the value is over; the
      // flush after the loop sets it.
      worst = std::max(worst, convert_run(converter, &state, w, staging, got, false, &ok));
      stored = ok;
    }
    if (!channel->next_piece_length(&piece)) return 0;
  }
  if (stored && worst < CONV_STATUS_STOPPED) {
    bool ok = true;
    worst = std::max(worst, convert_run(converter, &state, w, nullptr, 0, true, &ok));
    stored = ok;
  }
  if (!stored) {
    channel->end_long_value();
    raise_memory();
    return 0;
  }
  int go_on = channel->judge_conversion(CLIENT_JUDGE_READ, worst);
  int result = channel->end_long_value();
  if (!go_on) *refused = true;
  return go_on ? result : 0;
}

}  // namespace

int vbuf_read_client_converted(ClientChannel* channel, GrowingWriter* w,
                               CharsetConverter* converter, uint32_t first_length) {
  bool refused;
  // The refused flag is discarded, so a caller sees 0 for a refusal and for a failed read alike.
  return read_converted(channel, w, converter, first_length, &refused);
}

// The length byte picks the form: up to CLIENT_INLINE_MAX the value is in data, CLIENT_LONG_MARK
// means that pieces follow on the channel, and other values mean NULL. A null pointer is returned
// for NULL and for failures alike, so the pointer alone cannot tell them apart.
ValueBuffer* vbuf_read_from_client(ClientChannel* channel, const uint8_t* data,
                                   uint8_t length_byte, void* near, CharsetConverter* converter) {
  if (length_byte <= CLIENT_INLINE_MAX) {
    if (converter == nullptr) {
      ValueBuffer* buf = vbuf_new(near, length_byte);
      if (buf == nullptr) {
        raise_memory();
        return nullptr;
      }
      buf->append_bytes(data, length_byte);
      return buf;
    }
    uint8_t staging[CLIENT_INLINE_STAGING];
    size_t n = 0;
    int status = converter->convert(staging, sizeof staging, &n, data, length_byte);
    if (!channel->judge_conversion(CLIENT_JUDGE_READ, status)) return nullptr;
    ValueBuffer* buf = vbuf_new_from_bytes(staging, uint32_t(n), near);
    if (buf == nullptr) raise_memory();
    return buf;
  }
  if (length_byte != CLIENT_LONG_MARK) return nullptr;  // NULL

  uint32_t first = 0;
  if (!channel->read_long_first_length(&first)) {
    err_raise(ERR_CLIENT_READ);
    return nullptr;
  }
  // Added in 64 bits: a first length of 4294967295 plus a small positive slack would wrap to a
  // tiny size in 32 bits, whereas here the cap brings it back to 4294967295.
  uint64_t size = uint64_t{first} + CLIENT_LONG_SLACK;
  ValueBuffer* buf = vbuf_new(near, uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
  if (buf == nullptr) {
    drain_pieces(channel);
    channel->end_long_value();
    raise_memory();
    return nullptr;
  }
  GrowingWriter w;
  gw_open(&w, buf, near);
  bool refused = false;
  int ok = converter != nullptr ? read_converted(channel, &w, converter, first, &refused)
                                : vbuf_read_client_raw(channel, &w, first);
  buf = gw_close(&w);
  if (!ok) {
    ref_release(buf);
    // A memory error raised by the reader is already pending and is kept; the read error covers
    // failures that raised nothing.
    if (!refused && !err_pending()) err_raise(ERR_CLIENT_READ);
    return nullptr;
  }
  return buf;
}

ValueBuffer* vbuf_read_client_value(Connection* connection, const uint8_t* data,
                                    uint8_t length_byte, void* near) {
  ClientChannel* channel = conn_client_channel(connection);
  return vbuf_read_from_client(channel, data, length_byte, near,
                               vbuf_client_read_converter(connection));
}

ValueBuffer* cset_convert_value(CharsetConverter* converter, ValueBufferCore* value,
                                ClientChannel* channel, void* near, int* status_out) {
  // The converted length is not known yet, so 255 is only a starting size for the growing writer.
  ValueBuffer* out = vbuf_new(near, 255);
  if (out == nullptr) {
    raise_memory();
    return nullptr;
  }
  GrowingWriter w;
  gw_open(&w, out, near);
  ConversionState state;
  conv_state_init(&state, converter, nullptr, 0);
  ValueBufferReader r{};
  value->open_reader(&r, 0);
  int worst = CONV_STATUS_OK;
  bool stored = true;
  uint32_t left = value->length;
  uint8_t run[CONV_PENDING_MAX];
  while (stored && left > 0 && worst < CONV_STATUS_STOPPED) {
    auto n = uint32_t(sbuf_read(&r, run, std::min<uint32_t>(left, sizeof run)));
    if (n == 0) break;
    left -= n;
    worst = std::max(worst, convert_run(converter, &state, &w, run, n, left == 0, &stored));
  }
  // An empty value skips the loop, so its end-of-input run is made here.
  if (stored && value->length == 0)
    worst = std::max(worst, convert_run(converter, &state, &w, nullptr, 0, true, &stored));
  sbuf_close(&r);
  out = gw_close(&w);
  if (!stored) {
    ref_release(out);
    raise_memory();
    return nullptr;
  }
  // The status is handed out unjudged: a stopped conversion still returns the part converted so
  // far.
  if (status_out != nullptr) *status_out = worst;
  if (channel != nullptr) channel->report_length(CLIENT_LENGTH_CONVERTED, out->length);
  return out;
}

int vstream_send_to_client(ClientChannel* channel, ValueBufferReader* reader, int wire_type,
                           uint32_t n, uint32_t announced, const ValueRowPosition* extra) {
  // Makes bytes available at reader->current, calling the refill routine only when the frame is
  // used up, and answers how many lie there in one stretch; 0 means that the reader has no more.
  auto window = [reader]() -> size_t {
    if (reader->current == nullptr || reader->current >= reader->end) {
      if (reader->routine == nullptr) return 0;
      reader->routine(reader);
      if (reader->current == nullptr || reader->current >= reader->end) return 0;
    }
    return size_t(reader->end - reader->current);
  };
  // The short form needs all n bytes in one stretch. With n 100 and 60 bytes left in the frame,
  // the long form is used and sends 60, then up to 40 from the refill.
  if (n <= CLIENT_SHORT_SEND_MAX && (n == 0 || window() >= n)) {
    const uint8_t* bytes = n == 0 ? reinterpret_cast<const uint8_t*>("") : reader->current;
    if (!channel->send_short_value(wire_type, bytes, n, announced, extra)) return 0;
    if (n > 0) reader->current += n;
    return 1;
  }
  if (!channel->begin_long_value(wire_type, n, announced, extra, 0)) return 0;
  uint32_t left = n;
  while (left > 0) {
    size_t k = window();
    if (k == 0) break;
    if (k > left) k = left;
    if (!channel->send_piece(reader->current, uint32_t(k), 0)) return 0;
    reader->current += k;
    left -= uint32_t(k);
  }
  return channel->end_long_send(0) ? 1 : 0;
}

int vbuf_write_to_client(Connection* connection, const TypeRef* type, ValueBufferCore* buffer,
                         int wire_type, uint32_t limit, const ValueRowPosition* extra) {
  ClientChannel* channel = conn_client_channel(connection);
  if (channel == nullptr) return 0;
  ValueBufferCore* value = buffer;
  ValueBuffer* converted = nullptr;
  if (!client_wire_is_binary(wire_type) && srv_converts_characters()) {
    ConverterPair* pair = channel->client_converters();
    CharsetConverter* c = pair != nullptr ? &pair->to_client : nullptr;
    if (c != nullptr && (c->mode == CONV_MAP || c->mode == CONV_EXTERNAL)) {
      converted = cset_convert_value(c, buffer, channel, buffer);
      if (err_pending() || converted == nullptr) {
        if (converted != nullptr) ref_release(converted);
        return 0;
      }
      value = converted;
    }
  }
  uint32_t length = value->length;
  uint32_t announced = length;
  if (type != nullptr && type->descriptor != nullptr &&
      type->descriptor->type_code() == TYPE_FIXCHAR &&
      (wire_type == 7 || wire_type == 8 || wire_type == 26)) {
    Database* db = db_current();
    OptionSet* options = conn_option_set(connection);
    // With a declared length of 10, a value of 3 bytes is announced as 10 but sent as 3, and one
    // that conversion made 12 bytes long is announced as 12. No padding is added here.
    if (db != nullptr && (db_flags_word(db) & DB_FLAG_BLANK_PAD_OUTPUT) && options != nullptr &&
        dbopt_value_word(options, OPTION_ANNOUNCE_DECLARED) != 0)
      announced = std::max<uint32_t>(type->param, length);
  }
  ValueBufferReader r{};
  value->open_reader(&r, 0);
  // The limit cuts the bytes sent but not the announced length: 5000 bytes with a limit of 1000
  // send 1000 and still announce at least 5000.
  int ok = vstream_send_to_client(channel, &r, wire_type, std::min(length, limit), announced, extra);
  sbuf_close(&r);
  // Only the converted copy is released; the caller's buffer stays with the caller. The reader is
  // closed first because it may be reading from this copy.
  if (converted != nullptr) ref_release(converted);
  return ok;
}
