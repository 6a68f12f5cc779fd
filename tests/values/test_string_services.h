// Hooks of the service doubles used by the string-type and client-transfer tests, and a
// recording client channel whose long values arrive in the pieces a test chooses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "values/client_channel.h"
#include "values/charset_converter.h"

struct Collation;
struct Database;
struct Connection;

inline constexpr int TEST_OPTION_COUNT = 200;

// What a test connection holds: its channel, option words by option number and the client
// record's blank-padding flag.
struct TestConnectionState {
  ClientChannel* channel = nullptr;
  uint64_t options[TEST_OPTION_COUNT] = {};  // the 8-byte value of each option number
  bool client_blank_padding = false;
};

// The identity order with ASCII case maps, built once (names fold to upper case through it).
const Collation* test_ascii_collation();
// The same with UTF-8 lead bytes marked as multi-byte leads (their trail counts).
const Collation* test_utf8_collation();
void test_strings_set_database(const Collation* collation, bool padding, uint16_t format = 41,
                               uint32_t flags = 0);
void test_strings_set_connection(TestConnectionState* state);
void test_strings_set_converts(bool converts);
Connection* test_strings_connection();
// From test_double_database.cpp: a current database exists while the limit is not 0.
void test_db_set_block_limit(uint32_t limit);
// From test_double_database.cpp: the one database's collation.
void test_db_set_collation(const Collation* collation);

// From test_double_text_services.cpp: the server's and the database's character sets and
// the connection's last error.
struct ErrorState;
void test_text_set_charsets(int server, int database);
void test_text_set_last_error(const ErrorState* state);

// A channel over a list of incoming pieces that records everything sent.
class RecordingChannel : public ClientChannel {
 public:
  std::vector<std::string> pieces;  // the long value being read, piece by piece
  size_t piece = 0;
  size_t offset = 0;
  bool fail_reads = false;
  int ended = 0;
  std::vector<int> judged;  // statuses handed to judge_conversion
  bool accept = true;
  ConverterPair* converters = nullptr;
  std::vector<uint32_t> reported;

  // What was sent.
  std::string sent;
  int short_sends = 0, long_begins = 0, long_pieces = 0, long_ends = 0;
  uint32_t announced = 0;
  int wire = -1;
  const ValueRowPosition* extra = nullptr;  // points at extra_value when one was sent
  ValueRowPosition extra_value{};
  int put_type = -1;
  std::string put_bytes;
  uint32_t put_size = 0;

  void keep_extra(const ValueRowPosition* ex) {
    if (ex != nullptr) extra_value = *ex;
    extra = ex != nullptr ? &extra_value : nullptr;
  }
  int read_long_first_length(uint32_t* length) override {
    if (fail_reads) return 0;
    *length = pieces.empty() ? 0 : uint32_t(pieces[0].size());
    return 1;
  }
  int read_bytes(void* destination, uint32_t room, uint32_t* count) override {
    if (fail_reads) return 0;
    const std::string& p = pieces[piece];
    uint32_t n = uint32_t(std::min<size_t>(room, p.size() - offset));
    std::memcpy(destination, p.data() + offset, n);
    offset += n;
    *count = n;
    return 1;
  }
  int next_piece_length(uint32_t* length) override {
    ++piece;
    offset = 0;
    *length = piece < pieces.size() ? uint32_t(pieces[piece].size()) : 0;
    return 1;
  }
  int end_long_value() override {
    ++ended;
    return 1;
  }
  ConverterPair* client_converters() override { return converters; }
  int judge_conversion(int, int status) override {
    judged.push_back(status);
    return accept ? 1 : 0;
  }
  void report_length(int, uint32_t length) override { reported.push_back(length); }
  int send_short_value(int wire_type, const void* bytes, uint32_t count, uint32_t ann,
                       const ValueRowPosition* ex) override {
    ++short_sends;
    wire = wire_type;
    announced = ann;
    keep_extra(ex);
    sent.assign(static_cast<const char*>(bytes), count);
    return 1;
  }
  int begin_long_value(int wire_type, uint32_t, uint32_t ann, const ValueRowPosition* ex,
                       int) override {
    ++long_begins;
    wire = wire_type;
    announced = ann;
    keep_extra(ex);
    sent.clear();
    return 1;
  }
  int send_piece(const void* bytes, uint32_t count, int) override {
    ++long_pieces;
    sent.append(static_cast<const char*>(bytes), count);
    return 1;
  }
  int end_long_send(int) override {
    ++long_ends;
    return 1;
  }
  int put_value(int type_code, const void* data, uint32_t size, uint32_t, int) override {
    put_type = type_code;
    put_size = size;
    put_bytes.assign(static_cast<const char*>(data), size);
    return 0;
  }
};
