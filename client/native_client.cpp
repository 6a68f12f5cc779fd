// The native protocol client (native_client.h), from doc/native-protocol.md.
#include "client/native_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace rowan_client {

namespace {

// The shifts work on v promoted to int and the cast drops the bits pushed past the width. In the
// 8-bit form rotl8(0x81, 3) gives 0x408 | 0x04, cut to 0x0C, and rotr8(0x0C, 3) gives 0x81 back.
uint16_t rotl16(uint16_t v, int by) { return static_cast<uint16_t>((v << by) | (v >> (16 - by))); }
uint16_t rotr16(uint16_t v, int by) { return static_cast<uint16_t>((v >> by) | (v << (16 - by))); }
uint8_t rotl8(uint8_t v, int by) { return static_cast<uint8_t>((v << by) | (v >> (8 - by))); }
uint8_t rotr8(uint8_t v, int by) { return static_cast<uint8_t>((v >> by) | (v << (8 - by))); }

// The body as words (section 1): n bytes, w words, the last a byte when n is odd.
struct Words {
  uint8_t* body = nullptr;
  uint32_t n = 0;
  uint32_t w = 0;
  // Step of the walk over the words; words_of keeps it coprime to w so that the walk reaches each
  // word once.
  uint32_t s = 0;
  // Running value the walk starts with. It comes from the header and n alone, so both directions
  // compute the same one.
  uint16_t r0 = 0;
  // With n = 7 there are 4 words and word 3 is the single byte body[6]; get and set must not touch
  // body[7].
  bool odd_last(uint32_t i) const { return (n & 1u) != 0 && i == w - 1; }
  uint16_t get(uint32_t i) const {
    return odd_last(i) ? body[2 * i] : static_cast<uint16_t>(body[2 * i] | (body[2 * i + 1] << 8));
  }
  void set(uint32_t i, uint16_t v) {
    body[2 * i] = static_cast<uint8_t>(v);
    if (!odd_last(i)) body[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
};

// Sets up the walk from the clear 4-byte header; false means the body is under 3 bytes. Both
// scramble and unscramble stop on that test, so a short packet passes through unchanged even with
// the scrambled bit set.
bool words_of(uint8_t* packet, Words* words) {
  const uint32_t length = static_cast<uint32_t>(packet[2] << 8 | packet[3]);
  if (length < 4 + 3) return false;
  // Type and status feed both the step and the start value, so they must be final before
  // scrambling: a status bit changed afterwards would make the receiver derive a different walk.
  const uint32_t k = static_cast<uint32_t>(packet[0]) << 8 | packet[1];
  words->body = packet + 4;
  words->n = length - 4;
  words->w = (words->n + 1) / 2;
  // At least 3 body bytes make w at least 2, so the modulo never divides by zero and s lands in 1
  // to w - 1. It then moves up, wrapping to 1, until coprime to w. With k 0 and n 8, w is 4 and s
  // starts as 1 + 232 % 3 = 2, which shares a factor with 4, so it becomes 3.
  uint32_t s = 1 + (((k * 47u) ^ (words->n * 29u)) % (words->w - 1));
  while (std::gcd(s, words->w) != 1) s = s + 1 < words->w ? s + 1 : 1;
  words->s = s;
  words->r0 = static_cast<uint16_t>((words->n * 0x6D2Bu) ^ k ^ 0xA5C3u);
  return true;
}

void put_le16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The 19-byte error record: the SQL code, the SQLSTATE, the legacy state, the class state.
ErrorReply error_record(const Bytes& record) {
  // Reads fixed offsets without a length check; callers must have tested for 19 bytes first.
  ErrorReply e;
  e.sql_code = static_cast<int32_t>(get_le32(record.data()));
  e.sqlstate.assign(record.begin() + 4, record.begin() + 9);
  e.legacy_state.assign(record.begin() + 9, record.begin() + 14);
  e.class_state.assign(record.begin() + 14, record.begin() + 19);
  return e;
}

}  // namespace

// Walks the words from 0 in steps of s, storing the running value in each and folding the word's
// old content into the next running value. With w 5 and s 2 the order is 0, 2, 4, 1, 3.
void scramble(uint8_t* packet) {
  Words w;
  if (!words_of(packet, &w)) return;
  uint16_t r = w.r0;
  uint32_t i = 0;
  do {
    const uint16_t old = w.get(i);
    w.set(i, r);
    if (w.odd_last(i)) {
      // The trailing word has room for one byte, so only the low half of the running value is
      // stored and mixed; the high half carries on unchanged, which lets unscramble recover it.
      r = static_cast<uint16_t>((r & 0xFF00u) | rotl8(static_cast<uint8_t>(old ^ r), 3));
    } else {
      r = rotl16(static_cast<uint16_t>(old ^ r), 5);
    }
    i = (i + w.s) % w.w;
  } while (i != 0);
  // Word 0 was given r0, which the receiver derives itself, so its place is free for the final
  // running value that unscramble starts from.
  w.set(0, r);
}

// Undoes scramble by walking the same cycle backwards: from the final running value in word 0,
// each step recovers a word's old content and the running value before it. Stepping by w - s
// reverses the order: with w 5 and s 2 the step is 3, giving 3, 1, 4, 2 and then 0.
void unscramble(uint8_t* packet) {
  Words w;
  if (!words_of(packet, &w)) return;
  // The last index the forward walk visited before coming back to 0.
  const uint32_t back = w.w - w.s % w.w;
  uint32_t i = back % w.w;
  uint16_t next = w.get(0);  // the final running value
  while (i != 0) {
    const uint16_t stored = w.get(i);
    uint16_t old = 0;
    if (w.odd_last(i)) {
      old = static_cast<uint16_t>(rotr8(static_cast<uint8_t>(next), 3) ^ (stored & 0xFF));
    } else {
      old = static_cast<uint16_t>(rotr16(next, 5) ^ stored);
    }
    w.set(i, old);
    // A trailing byte kept only the low byte of the running value; its high byte is the
    // next one's.
    next = w.odd_last(i) ? static_cast<uint16_t>((next & 0xFF00u) | (stored & 0xFFu)) : stored;
    i = (i + back) % w.w;
  }
  // Word 0 held r0 before the walk; the value after it is `next`.
  const uint16_t old0 = w.odd_last(0) ? static_cast<uint16_t>(rotr8(static_cast<uint8_t>(next), 3) ^ (w.r0 & 0xFF))
                                      : static_cast<uint16_t>(rotr16(next, 5) ^ w.r0);
  w.set(0, old0);
}

// The length is high byte first, unlike the low-first values in the bodies, and counts the 4
// header bytes: a 107-byte body gives 111, sent as 00 6F. It is 16 bits wide, so a body may hold
// at most 65531 bytes.
Bytes make_packet(uint8_t type, uint8_t status, const Bytes& body) {
  Bytes p;
  const size_t length = body.size() + 4;
  p.push_back(type);
  p.push_back(status);
  p.push_back(static_cast<uint8_t>(length >> 8));
  p.push_back(static_cast<uint8_t>(length));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Data up to 250 bytes goes in one item whose length byte also counts the code, so it ranges from
// 1 to 251 and 252 is free to mark the long form. That form is a marker with the real code, item
// 192 with the total, pieces under 193 and an empty 194. For 600 bytes the pieces are 250, 250 and
// 100.
void put_item(Bytes* body, uint8_t code, const Bytes& data) {
  if (data.size() <= 250) {
    body->push_back(static_cast<uint8_t>(data.size() + 1));
    body->push_back(code);
    body->insert(body->end(), data.begin(), data.end());
    return;
  }
  body->push_back(252);
  body->push_back(code);
  Bytes total;
  put_le32(&total, static_cast<uint32_t>(data.size()));
  put_item(body, 192, total);
  for (size_t at = 0; at < data.size(); at += 250) {
    const size_t n = std::min<size_t>(250, data.size() - at);
    put_item(body, 193, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
  }
  put_empty(body, 194);
}

void put_item(Bytes* body, uint8_t code, const std::string& text) { put_item(body, code, Bytes(text.begin(), text.end())); }

void put_empty(Bytes* body, uint8_t code) {
  body->push_back(1);
  body->push_back(code);
}

// Works in two passes so that a long form may spread its pieces over several packets, while a
// single raw item must fit inside one body. On false, items can hold a partial list that callers
// must ignore.
bool decode_items(const std::vector<Bytes>& bodies, std::vector<Item>* items) {
  items->clear();
  // Raw items first (each inside its packet), then the long forms joined.
  struct Raw {
    uint32_t length;  // data length; 251 a long-form start
    uint8_t code;
    Bytes data;
  };
  std::vector<Raw> raw;
  for (const Bytes& body : bodies) {
    size_t at = 0;
    while (at < body.size()) {
      const uint8_t l = body[at];
      // The length counts the code byte, so a real item has at least 1; with 0, the l - 1 below
      // would wrap around.
      if (l == 0) return false;
      if (l >= 252) {
        if (at + 2 > body.size()) return false;
        // 251 is free as the mark: a short item's length byte is at most 251, so its data length
        // is at most 250.
        raw.push_back({251, body[at + 1], {}});
        at += 2;
        continue;
      }
      if (at + 1 + l > body.size()) return false;
      raw.push_back({static_cast<uint32_t>(l - 1), body[at + 1],
                     Bytes(body.begin() + static_cast<long>(at + 2), body.begin() + static_cast<long>(at + 1 + l))});
      at += 1 + l;
    }
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].length != 251) {
      items->push_back({raw[i].code, raw[i].data, false});
      continue;
    }
    if (i + 1 >= raw.size() || raw[i + 1].code != 192 || raw[i + 1].data.size() != 4) return false;
    const uint32_t total = get_le32(raw[i + 1].data.data());
    Item item{raw[i].code, {}, true};
    size_t j = i + 2;
    for (; j < raw.size() && raw[j].code == 193; ++j) item.data.insert(item.data.end(), raw[j].data.begin(), raw[j].data.end());
    // The pieces must end in 194 and add up to the announced total; otherwise the decode fails
    // rather than pass on a shortened value.
    if (j >= raw.size() || raw[j].code != 194 || item.data.size() != total) return false;
    items->push_back(std::move(item));
    // Leaves i on the closing 194, which the loop's increment then steps over.
    i = j;
  }
  return true;
}

// Builds a fixed 106-byte record that starts with its own size. The order of the appends is the
// layout, so a resized field would shift those after it: protocol level lands at offset 20, packet
// size at 22 and options at 24, the same offsets decode_connect_reply reads.
Bytes connect_record(const ConnectRequest& r) {
  Bytes b;
  put_le16(&b, 106);
  b.push_back(r.version);
  b.push_back(0);
  put_le16(&b, 0);
  b.push_back(r.encryption_level);
  b.push_back(0);
  put_le16(&b, static_cast<uint16_t>(r.liveness));
  b.push_back(r.encryption_kind);
  b.push_back(0);
  put_le32(&b, 0x12345678);
  put_le32(&b, 0x9abcdef0);
  put_le16(&b, r.protocol_level);
  put_le16(&b, r.packet_size);
  put_le32(&b, r.options);
  put_le16(&b, 0);
  put_le16(&b, static_cast<uint16_t>(r.idle));
  b.resize(44, 0);
  // 31 bytes with at most 30 copied, so the name keeps a closing zero and a longer one is cut.
  Bytes name(31, 0);
  std::memcpy(name.data(), r.charset.data(), std::min<size_t>(30, r.charset.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.resize(106, 0);
  return b;
}

// Checks the full size and the size field before reading other offsets; on false the reply is
// untouched. A refusal still decodes as true, so callers have to test that field.
bool decode_connect_reply(const Bytes& record, ConnectReply* reply) {
  if (record.size() < 106) return false;
  if ((record[0] | record[1] << 8) != 106) return false;
  reply->version = record[2];
  reply->refusal = record[3];
  reply->protocol_level = static_cast<uint16_t>(record[20] | record[21] << 8);
  reply->packet_size = static_cast<uint16_t>(record[22] | record[23] << 8);
  reply->interface_version = static_cast<uint16_t>(record[32] | record[33] << 8);
  reply->options = static_cast<uint32_t>(record[24] | record[25] << 8 | record[26] << 16) |
                   static_cast<uint32_t>(record[27]) << 24;
  reply->compression_threshold = static_cast<uint16_t>(record[28] | record[29] << 8);
  return true;
}

// Folds the item list into one Answer. A bad size clears well_formed but the walk goes on, so
// later items are still collected; codes without a case stay readable through a.items.
Answer interpret(const std::vector<Item>& items) {
  Answer a;
  a.items = items;
  a.well_formed = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    switch (it.code) {
      case 65: {
        if (it.data.size() != 19) {
          a.well_formed = false;
          break;
        }
        ErrorReply e = error_record(it.data);
        // The text, then (for a full error) arguments closed by two items 0.
        if (i + 1 < items.size() && items[i + 1].code == 135) {
          e.text.assign(items[i + 1].data.begin(), items[i + 1].data.end());
          ++i;
        } else {
          a.well_formed = false;
        }
        size_t j = i + 1;
        while (j < items.size() && items[j].code == 134) {
          e.arguments.emplace_back(items[j].data.begin(), items[j].data.end());
          ++j;
        }
        // The two closing items 0 belong to the error, so i moves to the second and neither counts
        // as a completion. Without arguments, a single 0 is left for the loop, where it does
        // count.
        if (j + 1 < items.size() && items[j].code == 0 && items[j + 1].code == 0) {
          i = j + 1;
        } else if (!e.arguments.empty()) {
          a.well_formed = false;
        }
        // The first error wins; later ones stay only in the item list.
        if (!a.error) a.error = e;
        break;
      }
      case 66: a.success = true; break;
      case 133:
        if (it.data.size() != 4) a.well_formed = false; else a.connection_handle = get_le32(it.data.data());
        break;
      case 0: ++a.completions; break;
      case 29:
      case 44:
        if (it.data.size() != 4) {
          a.well_formed = false;
        } else {
          (it.code == 29 ? a.statement_handle : a.cursor_handle) = get_le32(it.data.data());
        }
        break;
      case 67:
        if (it.data.size() != 5) {
          a.well_formed = false;
        } else {
          // The value fills the first 4 bytes and the kind is the fifth; the pair is stored kind
          // first, the order info_of expects.
          a.infos.emplace_back(it.data[4], get_le32(it.data.data()));
        }
        break;
      default: break;
    }
  }
  // Tests the last item itself and not the completions count, so an answer with an item 0 in the
  // middle that was cut later isn't taken as complete.
  a.completed = !items.empty() && items.back().code == 0;
  return a;
}

Bytes login_items(const std::string& connection_string, const std::string& application) {
  Bytes body;
  put_item(&body, 16, connection_string);
  // A fixed 64-byte field with at most 63 bytes copied, so a zero closes even a name that had to
  // be cut.
  Bytes app(64, 0);
  std::memcpy(app.data(), application.data(), std::min<size_t>(63, application.size()));
  put_item(&body, 17, app);
  Bytes none;
  put_le32(&none, 0xFFFFFFFFu);
  put_item(&body, 133, none);
  put_empty(&body, 0);
  return body;
}

// ---- The client -------------------------------------------------------------------------------

NativeClient::~NativeClient() { close(); }

// Resetting fd_ makes a repeated call do nothing, which matters because connect and the destructor
// both call this whatever the state.
void NativeClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Takes numeric IPv4 addresses only, since inet_pton resolves no names. An earlier connection is
// dropped first. A given source address is bound with port 0, so the kernel still picks the local
// port, which local_port reports.
bool NativeClient::connect(const std::string& host, uint16_t port, int timeout_ms, const std::string& source) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close();
      return false;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. The options
  // are set before connecting, so on Linux the send timeout bounds the connection attempt too.
  // Zero means no timeout.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    return false;
  }
  return true;
}

// Applies to the current socket only: connect creates a new one with its own timeout, so call this
// after connecting.
void NativeClient::set_receive_timeout(int timeout_ms) {
  if (fd_ < 0) return;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

uint16_t NativeClient::local_port() const {
  if (fd_ < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE, which by default ends the process. On false, part of
// the packet may already be out.
bool NativeClient::send_bytes(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Collects count bytes over as many recv calls as it takes; a count of 0 succeeds at once, as for
// a packet without a body. The receive timeout covers each recv, so an answer that trickles in may
// take longer in total.
bool NativeClient::read_exact(uint8_t* at, size_t count) {
  size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(fd_, at + have, count - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // SO_RCVTIMEO ends a wait with EAGAIN: the answer did not come in time.
      read_failure_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Answer::Failure::timed_out
                                                                        : Answer::Failure::closed;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

const char* failure_text(Answer::Failure failure) {
  switch (failure) {
    case Answer::Failure::none: return "none";
    case Answer::Failure::not_sent: return "request not sent";
    case Answer::Failure::timed_out: return "timed out";
    case Answer::Failure::closed: return "connection closed";
    case Answer::Failure::malformed: return "malformed answer";
  }
  return "none";
}

Answer NativeClient::read_answer() {
  std::vector<Bytes> bodies;
  std::vector<Item> decoded;
  // Preset for failures found in the data itself; read_exact overwrites it when the socket times
  // out or closes, so the cause is right whichever call returned false.
  read_failure_ = Answer::Failure::malformed;
  if (!read_message(&bodies) || !decode_items(bodies, &decoded)) {
    Answer none;
    none.failure = read_failure_;
    return none;
  }
  Answer a = interpret(decoded);
  if (!a.well_formed) a.failure = Answer::Failure::malformed;
  return a;
}

// Must run after connect and before the first message, as it sets packet_size_ and scramble_all_
// for send_message. One packet goes each way, holding code 106 and the record. True means a
// readable reply, which may still be a refusal.
bool NativeClient::negotiate(const ConnectRequest& request, ConnectReply* reply) {
  Bytes body;
  body.push_back(106);
  const Bytes record = connect_record(request);
  body.insert(body.end(), record.begin(), record.end());
  Bytes p = make_packet(kPacketConnect, kStatusEnd | kStatusScrambled, body);
  scramble(p.data());
  if (!send_bytes(p)) return false;
  uint8_t header[4];
  if (!read_exact(header, 4) || header[0] != kPacketConnect) return false;
  const size_t length = static_cast<size_t>(header[2] << 8 | header[3]);
  // 4 header bytes, the code and the 106-byte record make 111, which also covers the read of
  // whole[4] below.
  if (length < 4 + 107) return false;
  Bytes whole(length);
  std::memcpy(whole.data(), header, 4);
  if (!read_exact(whole.data() + 4, length - 4)) return false;
  if ((whole[1] & kStatusScrambled) != 0) unscramble(whole.data());
  if (whole[4] != 106) return false;
  if (!decode_connect_reply(Bytes(whole.begin() + 5, whole.end()), reply)) return false;
  packet_size_ = reply->packet_size != 0 ? reply->packet_size : request.packet_size;
  scramble_all_ = request.encryption_kind == 1;
  return true;
}

bool NativeClient::send_message(const Bytes& items) {
  // Items never span packets: cut between items, each packet at most the packet size.
  const size_t room = packet_size_ - 4;
  // Starting with one empty body means an empty item list still sends a packet with the end bit.
  std::vector<Bytes> bodies(1);
  size_t at = 0;
  while (at < items.size()) {
    const size_t l = items[at];
    // A long-form marker takes just 2 bytes, as its pieces follow as items of their own. With
    // packet size 512 the room is 508, so two items of 252 bytes (504) share a packet and a third
    // opens the next.
    const size_t n = l >= 252 ? 2 : 1 + l;
    if (bodies.back().size() + n > room) bodies.emplace_back();
    bodies.back().insert(bodies.back().end(), items.begin() + static_cast<long>(at),
                         items.begin() + static_cast<long>(std::min(items.size(), at + n)));
    at += n;
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    uint8_t status = i + 1 == bodies.size() ? kStatusEnd : 0;
    if (scramble_all_) status |= kStatusScrambled;
    Bytes p = make_packet(kPacketData, status, bodies[i]);
    if (scramble_all_) scramble(p.data());
    if (!send_bytes(p)) return false;
  }
  return true;
}

// Gathers data packets until one carries the end bit. Bodies are kept apart by packet because
// decode_items checks that no raw item crosses a packet border.
bool NativeClient::read_message(std::vector<Bytes>* bodies) {
  bodies->clear();
  for (;;) {
    uint8_t header[4];
    if (!read_exact(header, 4)) return false;
    const size_t length = static_cast<size_t>(header[2] << 8 | header[3]);
    // A smaller length would wrap around in length - 4 below.
    if (length < 4) return false;
    Bytes whole(length);
    std::memcpy(whole.data(), header, 4);
    if (!read_exact(whole.data() + 4, length - 4)) return false;
    if (whole[0] == 26) continue;  // liveness
    if ((whole[1] & kStatusScrambled) != 0) unscramble(whole.data());
    if (whole[0] != kPacketData) return false;
    bodies->emplace_back(whole.begin() + 4, whole.end());
    if ((whole[1] & kStatusEnd) != 0) return true;
  }
}

Answer NativeClient::request(uint8_t type, const Bytes& body) {
  Bytes items;
  put_item(&items, type, body);
  return send_items(items);
}

// Sends one message and blocks until its answer is read or fails, so requests on a connection run
// one after another.
Answer NativeClient::send_items(const Bytes& items) {
  if (!send_message(items)) {
    Answer none;
    none.failure = Answer::Failure::not_sent;
    return none;
  }
  return read_answer();
}

Bytes NativeClient::le32(uint32_t value) {
  Bytes b;
  put_le32(&b, value);
  return b;
}

Answer NativeClient::prepare(const std::string& sql, uint32_t options) {
  Bytes items;
  put_item(&items, 22, sql);
  put_item(&items, 130, le32(options));
  return send_items(items);
}

// parameter_items must already be encoded, as by put_item; they are copied unchanged between the
// handle item and the closing item 0.
Answer NativeClient::execute_prepared(uint32_t handle, uint16_t flags, const Bytes& parameter_items) {
  Bytes body = le32(handle);
  body.push_back(static_cast<uint8_t>(flags & 0xff));
  body.push_back(static_cast<uint8_t>(flags >> 8));
  Bytes items;
  put_item(&items, 24, body);
  items.insert(items.end(), parameter_items.begin(), parameter_items.end());
  put_empty(&items, 0);
  return send_items(items);
}

Answer NativeClient::describe(uint8_t type, uint32_t handle, uint16_t options) {
  Bytes body = le32(handle);
  put_le16(&body, options);
  return request(type, body);
}

// In the body fetch_count comes before flags, the reverse of the parameter order. An empty name
// still sends its item 134.
Answer NativeClient::open_cursor(uint32_t statement, const std::string& name, const Bytes& parameter_items,
                                 uint16_t flags, uint16_t fetch_count) {
  Bytes body = le32(statement);
  put_le16(&body, fetch_count);
  put_le16(&body, flags);
  Bytes items;
  put_item(&items, 33, body);
  put_item(&items, 134, name);
  items.insert(items.end(), parameter_items.begin(), parameter_items.end());
  put_empty(&items, 0);
  return send_items(items);
}

Answer NativeClient::cursor_change(uint8_t type, uint32_t cursor, const Bytes& value_items) {
  Bytes items;
  put_item(&items, type, le32(cursor));
  items.insert(items.end(), value_items.begin(), value_items.end());
  put_empty(&items, 0);
  return send_items(items);
}

// Owner and table share code 134 and are told apart by order alone, so an empty owner still sends
// its item.
Answer NativeClient::cursor_delete(uint32_t cursor, const std::string& owner, const std::string& table) {
  Bytes items;
  put_item(&items, 41, le32(cursor));
  put_item(&items, 134, owner);
  put_item(&items, 134, table);
  put_empty(&items, 0);
  return send_items(items);
}

Answer NativeClient::refresh(uint32_t cursor) {
  Bytes body = le32(cursor);
  put_le16(&body, 0);
  return request(69, body);
}

// The signed position travels as its two's complement bits: -1 becomes FF FF FF FF. The row count
// goes before the flags.
Answer NativeClient::fetch(uint32_t cursor, int32_t position, uint16_t flags, uint16_t rows) {
  Bytes body = le32(cursor);
  const Bytes p = le32(static_cast<uint32_t>(position));
  body.insert(body.end(), p.begin(), p.end());
  put_le16(&body, rows);
  put_le16(&body, flags);
  return request(35, body);
}

// The body is 16 bytes: cursor, count, flags, move, a zero word and nothing as 0 or 1. A negative
// move keeps its bit pattern through the cast, so -1 is sent as FF FF.
Answer NativeClient::fetch_block(uint32_t cursor, uint32_t count, uint16_t flags, int16_t move, bool nothing) {
  Bytes body = le32(cursor);
  const Bytes n = le32(count);
  body.insert(body.end(), n.begin(), n.end());
  put_le16(&body, flags);
  put_le16(&body, static_cast<uint16_t>(move));
  put_le16(&body, 0);
  put_le16(&body, nothing ? 1 : 0);
  return request(36, body);
}

namespace {
// An error record at items[i] (code 65) and its text after it.
ErrorReply record_at(const std::vector<Item>& items, size_t i) {
  const Item& it = items[i];
  // A record of another size yields a default reply, as error_record would read past its end.
  ErrorReply e = it.data.size() == 19 ? error_record(it.data) : ErrorReply{};
  if (i + 1 < items.size() && items[i + 1].code == 135) e.text.assign(items[i + 1].data.begin(), items[i + 1].data.end());
  return e;
}
}  // namespace

// Value items pile up in row until a 132 closes them: a first byte of 0 delivers the row,
// otherwise it is dropped. An error right after such a dropping 132 becomes status and is skipped;
// other errors go to error, where the first is kept. Values with no 132 after them are not
// delivered.
FetchedRows fetched_rows(const Answer& answer) {
  FetchedRows out;
  std::vector<Item> row;
  const std::vector<Item>& items = answer.items;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (it.code == 132) {
      if (!it.data.empty() && it.data[0] == 0) {
        out.rows.push_back(row);
      } else if (i + 1 < items.size() && items[i + 1].code == 65) {
        out.status = record_at(items, i + 1);
        ++i;
      }
      row.clear();
    } else if (it.code == 65) {
      if (!out.error) out.error = record_at(items, i);
    } else if (it.code == 103 || it.code == 101 || (it.code >= 104 && it.code <= 126)) {
      row.push_back(it);
    }
  }
  return out;
}

// Looks ahead from each describe item for its name, item 134, but stops at the next describe item
// or item 0, so a nameless column gets an empty string and not its neighbour's name.
std::vector<std::pair<uint8_t, std::string>> described_columns(const Answer& answer) {
  std::vector<std::pair<uint8_t, std::string>> out;
  const std::vector<Item>& items = answer.items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].code < 75 || items[i].code > 96) continue;
    std::string name;
    size_t j = i + 1;
    while (j < items.size() && items[j].code != 134 && (items[j].code < 75 || items[j].code > 96) &&
           items[j].code != 0) {
      ++j;
    }
    if (j < items.size() && items[j].code == 134) name.assign(items[j].data.begin(), items[j].data.end());
    out.emplace_back(items[i].code, name);
  }
  return out;
}

std::optional<uint32_t> info_of(const Answer& answer, uint8_t kind) {
  for (const auto& [k, v] : answer.infos) {
    if (k == kind) return v;
  }
  return std::nullopt;
}

Answer NativeClient::login(const std::string& connection_string, const std::string& application) {
  return send_items(login_items(connection_string, application));
}

// Reads and discards pending data until the peer's close shows as a 0-byte recv, so call it only
// when no answer is still wanted. The timeout starts anew after each read. A recv error other than
// would-block counts as closed; a timeout gives false.
bool NativeClient::closed_by_server(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = timeout_ms;
  if (::poll(&p, 1, deadline) <= 0) return false;
  uint8_t byte[256];
  for (;;) {
    const ssize_t n = ::recv(fd_, byte, sizeof byte, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (::poll(&p, 1, deadline) <= 0) return false;
  }
}

// The && chain is the required order: each step needs the one before, and a refused negotiation
// stops before the login is sent.
bool NativeClient::open_session(uint16_t port, const std::string& connection_string, const std::string& application) {
  ConnectReply reply;
  return connect("127.0.0.1", port) && negotiate(ConnectRequest{}, &reply) && reply.refusal == 0 &&
         login(connection_string, application).success;
}

// ---- Query results ----------------------------------------------------------------------

namespace {

bool is_describe_code(uint8_t code) { return code >= 75 && code <= 96; }
// Leaves out 102, which is a length prefix in front of a value and not a value itself.
bool is_value_code(uint8_t code) { return code == 101 || code == 103 || (code >= 104 && code <= 126); }

// The size check keeps memcpy from reading past the data. The bytes are taken in host order, which
// matches the low-byte-first wire values on a little-endian machine.
template <typename T>
bool fixed(const Bytes& data, T* out) {
  if (data.size() != sizeof(T)) return false;
  std::memcpy(out, data.data(), sizeof(T));
  return true;
}

template <typename T>
std::string number_text(const Bytes& data) {
  T v{};
  if (!fixed(data, &v)) return "<bad length " + std::to_string(data.size()) + ">";
  return std::to_string(v);
}

std::string float_text(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*g", digits, v);
  return b;
}

std::string hex_text(const Bytes& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  for (uint8_t b : data) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Packed BCD: precision byte, scale byte, then two digits a byte, most significant first,
// the last half-byte the sign (0xD negative).
std::string bcd_text(const Bytes& d) {
  if (d.size() < 3) return hex_text(d);
  const unsigned scale = d[1];
  std::string digits;
  bool negative = false;
  for (size_t i = 2; i < d.size(); ++i) {
    const unsigned hi = d[i] >> 4, lo = d[i] & 15;
    if (hi > 9) return hex_text(d);
    digits += char('0' + hi);
    // The last byte holds one digit and the sign. Bytes 05 02 12 34 5D give the digits 12345 with
    // scale 2, hence -123.45.
    if (i + 1 == d.size()) {
      negative = lo == 0xD;
    } else {
      if (lo > 9) return hex_text(d);
      digits += char('0' + lo);
    }
  }
  // Guarantees a digit before the point: the digit 5 with scale 3 is padded to 0005 and prints as
  // 0.005.
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - scale);
  const size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? "0" : whole.substr(first);
  std::string text = whole;
  if (scale > 0) text += "." + digits.substr(digits.size() - scale);
  // A zero gets no minus sign, so a negative 0.00 prints as 0.00.
  if (negative && text.find_first_not_of("0.") != std::string::npos) text.insert(0, "-");
  return text;
}

}  // namespace

// Moves one index through three stages: skip to the first describe item, read the columns, then
// read rows of exactly that many values. False means no result or a broken one. True with ended
// unset means the items stopped or changed at a row border without the end mark; the whole rows
// before that are kept.
bool decode_result(const std::vector<Item>& items, ResultSet* result) {
  *result = ResultSet{};
  size_t i = 0;
  while (i < items.size() && !is_describe_code(items[i].code)) {
    if (items[i].code == 65 || items[i].code == 0) return false;  // an error or the end came first
    ++i;
  }
  if (i == items.size()) return false;
  while (i < items.size() && is_describe_code(items[i].code)) {
    ResultColumn c;
    c.describe_code = items[i].code;
    const Bytes& d = items[i].data;
    // The describe item's layout by its size: flags; length and flags; flags, precision, scale.
    if (d.size() == 2) {
      c.flags = static_cast<uint16_t>(d[0] | (d[1] << 8));
    } else if (d.size() == 6) {
      c.length = get_le32(d.data());
      c.flags = static_cast<uint16_t>(d[4] | (d[5] << 8));
    } else if (d.size() == 4) {
      c.flags = static_cast<uint16_t>(d[0] | (d[1] << 8));
      c.precision = d[2];
      c.scale = d[3];
    } else {
      return false;
    }
    ++i;
    // User type and name are both optional but are accepted only in this order, directly after
    // their describe item.
    if (i < items.size() && items[i].code == 74) {
      c.user_type.assign(items[i].data.begin(), items[i].data.end());
      ++i;
    }
    if (i < items.size() && items[i].code == 134) {
      c.name.assign(items[i].data.begin(), items[i].data.end());
      ++i;
    }
    result->columns.push_back(std::move(c));
  }
  // At least 1 here, as the loop above began on a describe item; with 0 the row loop would push
  // empty rows without advancing.
  const size_t width = result->columns.size();
  while (i < items.size()) {
    // Tested before is_value_code, which also accepts 101: at a row's start it ends the rows,
    // while later in a row it is a value.
    if (items[i].code == 101) {  // where a row would start: the rows ended
      result->ended = true;
      return true;
    }
    if (!is_value_code(items[i].code) && items[i].code != 102) return true;  // cut short (an error follows)
    std::vector<ResultValue> row;
    row.reserve(width);
    while (row.size() < width) {
      if (i >= items.size()) return false;
      ResultValue v;
      if (items[i].code == 102) {
        if (items[i].data.size() != 4) return false;
        v.full_length = get_le32(items[i].data.data());
        ++i;
        if (i >= items.size()) return false;
      }
      if (!is_value_code(items[i].code)) return false;
      v.code = items[i].code;
      v.data = items[i].data;
      ++i;
      row.push_back(std::move(v));
    }
    result->rows.push_back(std::move(row));
  }
  return true;
}

// nullopt stands for null, distinct from the empty string that 101 gives. Where a code needs a
// fixed size, other data turns into hex or a bad-length note, so the text shows the problem
// instead of the call failing.
std::optional<std::string> value_text(const ResultValue& v) {
  const Bytes& d = v.data;
  switch (v.code) {
    case 103: return std::nullopt;
    case 101: return std::string();
    case 117: return number_text<int16_t>(d);
    case 124: return number_text<uint16_t>(d);
    case 112: return number_text<int32_t>(d);
    case 122: return number_text<uint32_t>(d);
    case 104: return number_text<int64_t>(d);
    case 123: return number_text<uint64_t>(d);
    case 121:
    case 106: return d.size() == 1 ? std::to_string(d[0]) : hex_text(d);
    case 126: return d.size() == 2 ? number_text<int16_t>(d) : hex_text(d);
    case 116: {
      float f = 0;
      return fixed(d, &f) ? float_text(f, 9) : hex_text(d);
    }
    case 111: {
      double f = 0;
      return fixed(d, &f) ? float_text(f, 17) : hex_text(d);
    }
    // The month byte counts from 0 and is printed plus 1; bytes 3 to 5 are skipped, the day is
    // byte 6 and the microseconds fill the last 4 bytes.
    case 120: {
      if (d.size() != 14) return hex_text(d);
      char b[64];
      std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%06u", unsigned(d[0] | (d[1] << 8)), unsigned(d[2]) + 1,
                    unsigned(d[6]), unsigned(d[7]), unsigned(d[8]), unsigned(d[9]), unsigned(get_le32(d.data() + 10)));
      return std::string(b);
    }
    case 105:
    case 113: return hex_text(d);
    case 115:
    case 110: return bcd_text(d);
    default: return std::string(d.begin(), d.end());
  }
}

// Tests the failure first, then completeness, and looks at the error only in a whole answer. A
// warning is reported as an error here, unlike in outcome_of.
std::string summary(const Answer& a) {
  if (a.failure != Answer::Failure::none) return std::string("no whole answer (") + failure_text(a.failure) + ")";
  if (!a.well_formed || !a.completed) return "no whole answer";
  if (a.error) return "error " + std::to_string(a.error->sql_code) + " " + a.error->sqlstate + " " + a.error->text;
  return "ok";
}

bool answered_ok(const Answer& a) { return a.well_formed && a.completed && !a.error; }

Outcome outcome_of(const Answer& a) {
  Outcome o;
  o.whole = a.well_formed && a.completed;
  if (!o.whole) {
    o.text = summary(a);
    return o;
  }
  // SQLSTATE class 01 is a warning, so 01004 keeps ok true while its state, text and code are
  // still copied below.
  o.ok = !a.error || a.error->sqlstate.rfind("01", 0) == 0;
  if (a.error) {
    o.sqlstate = a.error->sqlstate;
    o.text = a.error->text;
    o.sql_code = a.error->sql_code;
  }
  return o;
}

std::vector<std::string> joined_rows(const ResultSet& result) {
  std::vector<std::string> out;
  for (const auto& row : result.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i != 0) line += '|';
      // A null shows as NULL, where an empty string leaves nothing between the bars.
      line += value_text(row[i]).value_or("NULL");
    }
    out.push_back(line);
  }
  return out;
}

// A failure comes back as a single row of text, so a comparison with expected rows fails and shows
// why. A statement that succeeds without a result set takes this path too and gives (no result:
// ok).
std::vector<std::string> query_rows(NativeClient* client, const std::string& sql) {
  const Answer a = client->execute(sql);
  ResultSet result;
  if (!decode_result(a.items, &result)) return {"(no result: " + summary(a) + ")"};
  return joined_rows(result);
}

// Unlike open_session it takes a timeout and can hand out the connection handle. handle may be
// null; it is written once the login has been tried, even if that failed, and left untouched when
// an earlier step fails.
bool open_test_session(NativeClient* client, uint16_t port, const std::string& database, const std::string& application,
                       int timeout_ms, std::optional<uint32_t>* handle) {
  ConnectReply reply;
  if (!client->connect("127.0.0.1", port, timeout_ms) || !client->negotiate(ConnectRequest{}, &reply) ||
      reply.refusal != 0) {
    return false;
  }
  const Answer login = client->login("UID=admin;PWD=rowan;DBN=" + database, application);
  if (handle != nullptr) *handle = login.connection_handle;
  return login.well_formed && !login.error && login.success;
}

}  // namespace rowan_client
