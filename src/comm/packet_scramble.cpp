// Packet obfuscation: see packet_scramble.h.
//
// The body (n bytes after the header of h bytes) is taken as w = (n + 1) / 2 little-endian
// 16-bit words, the last one a single byte when n is odd. With the key word
// k = type << 8 | status:
//   stride s: the first value from 1 + ((k * 47) ^ (n * 29)) mod (w - 1) upwards (wrapping
//             from w - 1 to 1) whose greatest common divisor with w is 1;
//   running value r0 = (n * 0x6D2B) ^ k ^ 0xA5C3 (16 bits);
//   walk: index 0, s, 2s, ... mod w until back at 0. At each word: store r in its place,
//         then r = rotl16(old ^ r, 5). The trailing byte of an odd body stores the low
//         byte of r, and r = (r & 0xFF00) | rotl8(old ^ (r & 0xFF), 3);
//   end: word 0 takes the final r (r0 is known to the reader from the header).
// The reader walks backwards with stride w - s: each old word is rotr(next stored) ^ its
// stored value, word 0 last with r0. Known answers are in the layer's tests.
#include "comm/packet_scramble.h"

#include <numeric>

#include "comm/comm_codes.h"
#include "comm/session_stream.h"

namespace {

struct Shape {
  uint8_t* body;
  uint32_t n;  // body bytes
  uint32_t w;  // words, the last one a byte when n is odd
  uint32_t stride;
  uint16_t r0;
};

uint16_t rotl16(uint16_t v, int by) { return static_cast<uint16_t>((v << by) | (v >> (16 - by))); }
uint16_t rotr16(uint16_t v, int by) { return static_cast<uint16_t>((v >> by) | (v << (16 - by))); }
uint8_t rotl8(uint8_t v, int by) { return static_cast<uint8_t>((v << by) | (v >> (8 - by))); }
uint8_t rotr8(uint8_t v, int by) { return static_cast<uint8_t>((v >> by) | (v << (8 - by))); }

// False when the body is too short to scramble (or the length field is below the header).
bool shape_of(uint8_t* packet, Shape* shape) {
  const uint32_t h = static_cast<uint32_t>(packet_header_size(packet[0]));
  const uint32_t length = static_cast<uint32_t>((packet[2] << 8) | packet[3]);
  if (length < h + 3) return false;
  const uint32_t n = (length - h) & 0xFFFFu;
  const uint32_t key = static_cast<uint32_t>(packet[0]) << 8 | packet[1];
  shape->body = packet + h;
  shape->n = n;
  shape->w = (n + 1) / 2;
  uint32_t s = 1 + (((key * 47u) ^ (n * 29u)) % (shape->w - 1));
  while (std::gcd(s, shape->w) != 1) s = s + 1 < shape->w ? s + 1 : 1;
  shape->stride = s;
  shape->r0 = static_cast<uint16_t>((n * 0x6D2Bu) ^ key ^ 0xA5C3u);
  return true;
}

bool is_byte(const Shape& shape, uint32_t index) { return (shape.n & 1u) != 0 && index == shape.w - 1; }

uint16_t load(const Shape& shape, uint32_t index) {
  const uint8_t* at = shape.body + 2 * index;
  return is_byte(shape, index) ? at[0] : static_cast<uint16_t>(at[0] | (at[1] << 8));
}

void store(const Shape& shape, uint32_t index, uint16_t value) {
  uint8_t* at = shape.body + 2 * index;
  at[0] = static_cast<uint8_t>(value);
  if (!is_byte(shape, index)) at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint8_t packet_scramble(uint8_t* packet) {
  Shape shape;
  if (!shape_of(packet, &shape)) return packet[1];
  uint16_t r = shape.r0;
  uint32_t index = 0;
  do {
    const uint16_t old = load(shape, index);
    store(shape, index, r);
    if (is_byte(shape, index)) {
      r = static_cast<uint16_t>((r & 0xFF00u) | rotl8(static_cast<uint8_t>(old ^ r), 3));
    } else {
      r = rotl16(static_cast<uint16_t>(old ^ r), 5);
    }
    index = (index + shape.stride) % shape.w;
  } while (index != 0);
  store(shape, 0, r);
  return packet[1];
}

uint8_t packet_unscramble(uint8_t* packet) {
  Shape shape;
  if (!shape_of(packet, &shape)) return packet[1];
  const uint32_t back = shape.w - shape.stride;
  uint16_t next = load(shape, 0);  // the final running value
  uint32_t index = back % shape.w;
  for (;;) {
    uint16_t r = index == 0 ? shape.r0 : load(shape, index);
    uint16_t old;
    if (is_byte(shape, index)) {
      r = static_cast<uint16_t>((next & 0xFF00u) | (r & 0xFFu));
      old = static_cast<uint8_t>(rotr8(static_cast<uint8_t>(next), 3) ^ r);
    } else {
      old = static_cast<uint16_t>(rotr16(next, 5) ^ r);
    }
    store(shape, index, old);
    if (index == 0) break;
    next = r;
    index = (index + back) % shape.w;
  }
  return packet[1];
}

const PacketScrambler* packet_scrambler_routines() {
  static const PacketScrambler routines{packet_scramble, packet_unscramble};
  return &routines;
}
