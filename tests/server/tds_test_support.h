// A test link for the TDS packet buffer: a queue of whole TDS packets (header included) in,
// and a recorded output byte string with a small send buffer out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "server/tds_packet_buffer.h"
#include "values/client_channel.h"

namespace tds_test {

using Bytes = std::vector<uint8_t>;

// A name field of a login record: the text at `offset`, its length in the byte after the
// field's `size` bytes.
inline void put_login_name(Bytes* r, size_t offset, size_t size, const std::string& s) {
  std::memcpy(r->data() + offset, s.data(), s.size());
  (*r)[offset + size] = uint8_t(s.size());
}

// A TDS 5.0 language token carrying `text`.
inline Bytes language_token(const std::string& text) {
  const uint32_t n = uint32_t(text.size() + 1);
  Bytes t = {0x21, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0};
  t.insert(t.end(), text.begin(), text.end());
  return t;
}

// A token with a two-byte little-endian length before its body.
inline Bytes token2(uint8_t type, const Bytes& body) {
  Bytes t{type, uint8_t(body.size()), uint8_t(body.size() >> 8)};
  t.insert(t.end(), body.begin(), body.end());
  return t;
}

// A result column as the engine describes it: `name` must outlive the description.
inline ColumnDescription described_column(uint32_t number, const char* name, uint8_t type, uint32_t length,
                                           uint16_t column_flags = 0) {
  ColumnDescription d;
  d.number = number;
  d.name = name;
  d.name_length = uint32_t(std::strlen(name));
  d.type = type;
  d.length = length;
  d.column_flags = column_flags;
  return d;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TestTdsLink : public TdsPacketStream {
 public:
  // Splits `message` into packets at the given cut offsets (ascending, inside the message);
  // the last packet carries the end-of-message bit.
  void add_message(const std::vector<uint8_t>& message, const std::vector<size_t>& cuts,
                   uint8_t type = 15) {
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(message.size());
    for (size_t i = 0; i < ends.size(); ++i) {
      const size_t end = ends[i];
      std::vector<uint8_t> p;
      const size_t total = TDS_PACKET_HEADER_SIZE + (end - start);
      p.push_back(type);
      p.push_back(i + 1 == ends.size() ? TDS_STATUS_LAST : 0);
      p.push_back(uint8_t(total >> 8));
      p.push_back(uint8_t(total));
      p.insert(p.end(), 4, 0);
      p.insert(p.end(), message.begin() + long(start), message.begin() + long(end));
      raw_.push_back(std::move(p));
      start = end;
    }
  }
  void add_raw_packet(std::vector<uint8_t> bytes) { raw_.push_back(std::move(bytes)); }

  bool get_packet(TdsPacket* out) override {
    if (raw_.empty()) return false;
    current_ = std::move(raw_.front());
    raw_.pop_front();
    ++packets_read;
    return tds_parse_packet_header(current_.data(), current_.size(), out);
  }
  uint8_t* reserve_bytes(uint8_t packet_type, size_t wanted, size_t* granted) override {
    if (fail_writes) return nullptr;
    last_type = packet_type;
    if (used_ == send_.size()) flush();
    const size_t k = wanted < send_.size() - used_ ? wanted : send_.size() - used_;
    uint8_t* p = send_.data() + used_;
    used_ += k;
    *granted = k;
    return p;
  }
  bool client_cancelled() override { return cancelled; }
  void end_request_after_cancel() override { ++cancel_ends; }

  // Sends what the send buffer holds; answers every byte written so far.
  const std::vector<uint8_t>& output() {
    flush();
    return out_;
  }
  void set_send_size(size_t n) { send_.assign(n, 0); used_ = 0; }
  // Forgets the output so far.
  void clear_output() {
    flush();
    out_.clear();
  }
  bool flush_message() override {
    ++messages_flushed;
    return !fail_writes;
  }
  int messages_flushed = 0;

  size_t pending_packets() const { return raw_.size(); }
  int packets_read = 0;
  bool cancelled = false;
  int cancel_ends = 0;
  bool fail_writes = false;
  uint8_t last_type = 0;

 private:
  void flush() {
    out_.insert(out_.end(), send_.begin(), send_.begin() + long(used_));
    used_ = 0;
  }
  std::deque<std::vector<uint8_t>> raw_;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> send_ = std::vector<uint8_t>(7);
  size_t used_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace tds_test
