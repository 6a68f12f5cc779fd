/*
 * Builds, checks and answers discovery datagrams as plain byte arrays, keeping no state between
 * calls. On the receiving side udp_responder_decide sorts a datagram by its leading tag: a query
 * for this server is rewritten into its answer, with udp_fields_fill completing the field block;
 * an answer is reported for counting; other bytes must pass udp_probe_check. On the sending side
 * udp_query_build and udp_probe_build produce what that sorting recognises.
 */
#include "comm/udp_discovery.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint32_t kSignatureAt = 1;  // after the header: length byte, then the signature

}  // namespace

// Offsets 0 to 7 are the packet header, 8 to 26 the signature with its length byte, 27 to 30 the
// version, 31 the reply flag, and the field block starts at 32. The name field comes first, so the
// port field moves with it: "ABC" gives n = 4, a total of 48 and the port at bytes 46 and 47. On
// failure *length is not written.
uint8_t* udp_probe_build(const char* name, uint16_t port, uint8_t* buffer, uint32_t capacity, uint32_t* length,
                         bool reply) {
  const size_t n = strlen(name) + 1;
  if (buffer == nullptr) capacity = UDP_PROBE_DEFAULT_CAPACITY;
  // The name's size goes into one byte at offset 39, hence the limit of 255 including the zero
  // byte.
  if (n > 255 || UDP_PROBE_FIXED_LENGTH + n > capacity) return nullptr;
  uint8_t* p = buffer != nullptr ? buffer : static_cast<uint8_t*>(malloc(capacity));
  if (p == nullptr) return nullptr;
  const uint32_t total = static_cast<uint32_t>(UDP_PROBE_FIXED_LENGTH + n);
  // Several bytes rely on this clearing, among them the upper version bytes and offset 38, whose
  // zero is the name field's kind.
  memset(p, 0, total);
  p[0] = UDP_PROBE_PACKET_TYPE;
  put_be16(p + 2, static_cast<uint16_t>(total));
  p[8] = static_cast<uint8_t>(UDP_SIGNATURE_LENGTH);
  memcpy(p + 9, UDP_DISCOVERY_SIGNATURE, UDP_SIGNATURE_LENGTH);
  p[30] = 1;  // version 1, 32-bit big-endian at 27
  p[31] = reply ? 1 : 0;
  put_be16(p + 32, 4);
  put_be16(p + 34, 1);
  put_be16(p + 36, 2);
  p[39] = static_cast<uint8_t>(n);
  memcpy(p + 40, name, n);
  p[40 + n] = 1;
  p[41 + n] = 2;
  put_be16(p + 42 + n, port);
  *length = total;
  return p;
}

bool udp_probe_check(const uint8_t* data, uint32_t length, bool header, bool check_version) {
  const uint32_t base = header ? 8 : 0;
  if (length < base + kSignatureAt + UDP_SIGNATURE_LENGTH) return false;
  if (data[base] != UDP_SIGNATURE_LENGTH) return false;
  const uint8_t* signature = data + base + kSignatureAt;
  if (memcmp(signature, UDP_DISCOVERY_SIGNATURE, UDP_SIGNATURE_LENGTH) != 0) return false;
  const uint32_t after = base + kSignatureAt + static_cast<uint32_t>(UDP_SIGNATURE_LENGTH);
  // The subtraction cannot wrap, because the first length test already ensured length >= after.
  // Four version bytes must remain, so the shortest valid probe with a header is 31 bytes.
  if (length - after <= 3) return false;
  if (check_version) {
    const uint8_t* v = data + after;
    const uint32_t version = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
    if (version > 1) return false;
  }
  return true;
}

bool udp_fields_append(uint8_t* datagram, uint32_t capacity, uint32_t* length, const uint8_t* kinds, uint32_t count) {
  // Summed in 64 bits so that a large count cannot wrap past the capacity test. A port and a name
  // field need 6 + 4 + 42 = 52 bytes.
  uint64_t need = 6;
  for (uint32_t i = 0; i < count; ++i) need += 2 + (kinds[i] == UDP_FIELD_PORT ? 2 : kinds[i] == UDP_FIELD_NAME ? UDP_FIELD_NAME_SIZE : 0);
  // The refusals come before the first write, and *length is compared with capacity before being
  // subtracted from it.
  if (count > 0xFFFF || *length > capacity || need > capacity - *length) return false;
  uint8_t* p = datagram + *length;
  put_be16(p, 4);
  put_be16(p + 2, 1);
  put_be16(p + 4, static_cast<uint16_t>(count));
  p += 6;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t size = kinds[i] == UDP_FIELD_PORT ? 2 : kinds[i] == UDP_FIELD_NAME ? UDP_FIELD_NAME_SIZE : 0;
    p[0] = kinds[i];
    p[1] = size;
    memset(p + 2, 0, size);
    p += 2 + size;
  }
  *length += static_cast<uint32_t>(need);
  return true;
}

// Walks the block by each field's own size byte, so unknown kinds are stepped over. It stops at
// the first field that runs past the end; fields filled before that stay filled.
void udp_fields_fill(uint8_t* datagram, uint32_t length, uint16_t port, const char* server_name) {
  if (length <= UDP_TAG_LENGTH) return;
  const auto* zero = static_cast<const uint8_t*>(memchr(datagram + UDP_TAG_LENGTH, 0, length - UDP_TAG_LENGTH));
  if (zero == nullptr) return;
  uint32_t at = static_cast<uint32_t>(zero - datagram) + 1;
  if (length - at < 6) return;
  const uint16_t version = get_be16(datagram + at + 2);
  if (version > 1) return;
  const uint16_t count = get_be16(datagram + at + 4);
  at += 6;
  for (uint16_t i = 0; i < count; ++i) {
    if (length - at < 2) return;
    const uint8_t kind = datagram[at];
    const uint8_t size = datagram[at + 1];
    at += 2;
    if (length - at < size) return;
    uint8_t* data = datagram + at;
    if (kind == UDP_FIELD_PORT && size >= 2) {
      put_be16(data, port);
    } else if (kind == UDP_FIELD_NAME) {
      memset(data, 0, size);
      // A name as long as the field or longer is cut to size and then has no zero byte after it.
      memcpy(data, server_name, strnlen(server_name, size));
    }
    at += size;
  }
}

// "ABC" gives 9 + 4 + 6 = 19 bytes. The empty block is what makes a responder treat the query as
// new style.
uint32_t udp_query_build(const char* name, uint8_t* buffer, uint32_t capacity) {
  const size_t n = strlen(name) + 1;
  if (UDP_TAG_LENGTH + n > capacity) return 0;
  memcpy(buffer, UDP_QUERY_TAG, UDP_TAG_LENGTH);
  memcpy(buffer + UDP_TAG_LENGTH, name, n);
  uint32_t length = static_cast<uint32_t>(UDP_TAG_LENGTH + n);
  if (!udp_fields_append(buffer, capacity, &length, nullptr, 0)) return 0;
  return length;
}

UdpAction udp_responder_decide(const UdpResponderView& view, uint8_t* datagram, uint32_t length) {
  const bool answers_on = view.discovery_on && view.answer_mode != 0;
  if (length >= UDP_TAG_LENGTH && memcmp(datagram, UDP_QUERY_TAG, UDP_TAG_LENGTH) == 0) {
    const auto* zero =
        static_cast<const uint8_t*>(memchr(datagram + UDP_TAG_LENGTH, 0, length - UDP_TAG_LENGTH));
    // The zero byte must be found before the name comparison below, which reads up to it.
    if (zero == nullptr || !answers_on || !view.answering) return UdpAction::Ignore;  // a name without its end
    const bool new_style = length > static_cast<uint32_t>(zero - datagram) + 1;
    // Mode 0 answers only queries that carry bytes after the name.
    if (view.mode == 0 && !new_style) return UdpAction::Ignore;
    if (strcasecmp(reinterpret_cast<const char*>(datagram + UDP_TAG_LENGTH), view.server_name) != 0) {
      return UdpAction::Ignore;
    }
    memcpy(datagram, UDP_ANSWER_TAG, UDP_TAG_LENGTH);
    if (new_style) udp_fields_fill(datagram, length, view.port, view.server_name);
    return UdpAction::ReplyInPlace;
  }
  if (length >= UDP_TAG_LENGTH && memcmp(datagram, UDP_ANSWER_TAG, UDP_TAG_LENGTH) == 0) {
    return view.mode != 0 ? UdpAction::CountAnswer : UdpAction::Ignore;
  }
  // A valid probe may end right after its version; without a reply flag it is not answered.
  if (!udp_probe_check(datagram, length, true, true) || length <= UDP_PROBE_REPLY_FLAG_AT) return UdpAction::Ignore;
  // Probes need an answer mode of at least 2, while queries accept any nonzero one. A probe whose
  // reply flag is set is itself a reply; answering it could make two responders reply to each
  // other endlessly.
  if ((view.mode == 0 || view.mode == 2) && view.discovery_on && view.answer_mode >= 2 &&
      udp_probe_reply_flag(datagram) == 0) {
    return UdpAction::ReplyProbe;
  }
  return UdpAction::Ignore;
}
