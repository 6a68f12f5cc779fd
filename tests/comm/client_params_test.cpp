// The connection-request record: validation at and beyond each limit, and the reply as the
// session sends it (read back by the independent decoder of item_codec.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "comm/client_params.h"
#include "comm/comm_test_support.h"

namespace client_params_test {

using namespace commtest;

// Builds a record that validation accepts as it stands, so a test changes just the field it is
// about. record_length follows only the level passed here: a case that sets protocol_level
// afterwards must set the length itself, or keep the mismatch on purpose.
ConnectRecord request(uint16_t level = 2) {
  ConnectRecord r;
  r.record_length = level == 1 ? 75 : 106;
  r.version = 2;
  r.encryption_level = 8;
  r.protocol_level = level;
  r.packet_size = 1460;
  // Only the four letters are copied, with no end byte. Validation refuses a name with a byte
  // after its end, so this counts on the rest of the field being zero already.
  std::memcpy(r.charset_name, "utf8", 4);
  return r;
}

// The whole record is encoded first and then cut, because the encoder needs a buffer of
// CONNECT_RECORD_SIZE. The cut leaves the record_length field alone, so the bytes received and the
// length claimed can be made to differ.
Bytes encoded(const ConnectRecord& r, uint32_t length = CONNECT_RECORD_SIZE) {
  Bytes bytes(CONNECT_RECORD_SIZE);
  connect_record_encode(r, bytes.data());
  bytes.resize(length);
  return bytes;
}

// One row of the validation table: change is applied to a fresh request(), and the result is
// encoded and cut to received bytes.
struct Case {
  const char* name;
  std::function<void(ConnectRecord&)> change;
  uint32_t received;  // bytes received
  bool accepted;
  // Left null in the accepted rows, where it must not be called, since an empty std::function
  // throws. A refused row has to supply it.
  std::function<std::string()> line;  // expected refusal line
  int relaxed = 0;
};

// The rows sit on both sides of each limit: packet sizes 299/300 and 16000/16001, encryption
// levels 5/6 and 17/18. The name fields are 31 bytes each, at 44 and 75, which explains the two
// lengths: 44 + 31 = 75 ends the short record and 75 + 31 = 106 the long one. The second name is
// checked at level 3 but not at level 2. The relaxed rows drop the length comparison, yet a level
// 3 record of 75 bytes is still refused because its second name would lie past the end.
TEST(ClientParams, ValidationAtAndBeyondEachLimit) {
  const auto none = [](ConnectRecord&) {};
  const std::vector<Case> cases = {
      {"level 2, 106 bytes", none, 106, true, nullptr},
      {"length field differs from the bytes", [](ConnectRecord& r) { r.record_length = 100; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_LENGTH_MISMATCH, 100, 106); }},
      {"74 bytes", [](ConnectRecord& r) { r.record_length = 74; }, 74, false,
       [] { return message_text(MSG_COMM_PARAMS_TOO_SHORT, 74); }},
      {"version 1", [](ConnectRecord& r) { r.version = 1; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_VERSION, 1); }},
      {"version 2, level 1, 106 bytes", [](ConnectRecord& r) { r.protocol_level = 1; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_LEVEL_LENGTH, 1, 75, 106); }},
      {"version 2, level 1, 75 bytes", [](ConnectRecord& r) { r.protocol_level = 1, r.record_length = 75; }, 75,
       true, nullptr},
      {"version 3, level 1, 106 bytes", [](ConnectRecord& r) { r.protocol_level = 1, r.version = 3; }, 106, true,
       nullptr},
      {"version 2, level 4, 75 bytes", [](ConnectRecord& r) { r.protocol_level = 4, r.record_length = 75; }, 75,
       false, [] { return message_text(MSG_COMM_PARAMS_LEVEL_LENGTH, 4, 106, 75); }},
      // Level 5 is not held to a length, but its second name field lies beyond 75 bytes:
      // the record is refused rather than read past its end.
      {"version 2, level 5, 75 bytes", [](ConnectRecord& r) { r.protocol_level = 5, r.record_length = 75; }, 75,
       false, [] { return message_text(MSG_COMM_PARAMS_TOO_SHORT, 75); }},
      {"version 2, level 7, 75 bytes", [](ConnectRecord& r) { r.protocol_level = 7, r.record_length = 75; }, 75,
       true, nullptr},
      {"packet size 299", [](ConnectRecord& r) { r.packet_size = 299; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_PACKET_SIZE, 299); }},
      {"packet size 300", [](ConnectRecord& r) { r.packet_size = 300; }, 106, true, nullptr},
      {"packet size 16000", [](ConnectRecord& r) { r.packet_size = 16000; }, 106, true, nullptr},
      {"packet size 16001", [](ConnectRecord& r) { r.packet_size = 16001; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_PACKET_SIZE, 16001); }},
      {"encryption level 5", [](ConnectRecord& r) { r.encryption_level = 5; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_ENCRYPTION_LEVEL, 5); }},
      {"encryption level 6", [](ConnectRecord& r) { r.encryption_level = 6; }, 106, true, nullptr},
      {"encryption level 17", [](ConnectRecord& r) { r.encryption_level = 17; }, 106, true, nullptr},
      {"encryption level 18", [](ConnectRecord& r) { r.encryption_level = 18; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_ENCRYPTION_LEVEL, 18); }},
      {"name with a byte after its end", [](ConnectRecord& r) { r.charset_name[10] = 'x'; }, 106, false,
       [] { return message_text(MSG_COMM_PARAMS_NAME_FIELD, 44); }},
      {"name filling the field", [](ConnectRecord& r) { std::memset(r.charset_name, 'a', 31); }, 106, true,
       nullptr},
      {"level 7 names are not checked", [](ConnectRecord& r) { r.protocol_level = 7, r.charset_name[10] = 'x'; },
       106, true, nullptr},
      {"second name at level 3", [](ConnectRecord& r) { r.protocol_level = 3, std::memset(r.second_name, 'b', 31); }, 106,
       true, nullptr},
      {"second name broken at level 3", [](ConnectRecord& r) { r.protocol_level = 3, r.second_name[1] = 0,
                                                                r.second_name[2] = 'x'; },
       106, false, [] { return message_text(MSG_COMM_PARAMS_NAME_FIELD, 75); }},
      {"second name broken at level 2 is not read", [](ConnectRecord& r) { r.second_name[2] = 'x'; }, 106, true,
       nullptr},
      {"relaxed: length field may differ", [](ConnectRecord& r) { r.record_length = 200; }, 106, true, nullptr, 1},
      {"relaxed: level 3 with 75 bytes", [](ConnectRecord& r) { r.protocol_level = 3, r.record_length = 75; }, 75,
       false, [] { return message_text(MSG_COMM_PARAMS_TOO_SHORT, 75); }, 1},
  };
  in_task([&] {
    CommHarness harness;
    SessionStream* session = harness.accept(harness.link());
    for (const Case& c : cases) {
      // A fresh record for each row, so that one row's change does not carry over into the next.
      ConnectRecord r = request();
      c.change(r);
      const Bytes bytes = encoded(r, c.received);
      // Empties the captured lines, so that those read after the call come from this row alone and
      // not from the harness or an earlier row.
      take_lines();
      EXPECT_EQ(comm_validate_client_params(session, bytes.data(), c.received, c.relaxed), c.accepted) << c.name;
      const std::vector<Line> lines = take_lines();
      // An accepted record must leave no line at all, while a refused one must write exactly one,
      // with the values that broke the rule.
      if (c.accepted) {
        EXPECT_TRUE(lines.empty()) << c.name;
      } else {
        // An assertion, because lines[0] is read next. When it fails it leaves the lambda, so the
        // remaining rows are not run.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].text, c.line()) << c.name;
      }
    }
  });
}

// Fixed offsets pin the byte order, and the decoder is then checked against the encoder.
TEST(ClientParams, RecordFieldsRoundTrip) {
  ConnectRecord r = request(6);
  r.refusal = 4;
  r.format = 2;
  r.liveness_timeout = -1;
  r.encryption_kind = 1;
  r.connection_id_low = 0x01020304;
  r.connection_id_high = 0xA0B0C0D0;
  r.options = 0x80000005;
  r.compression_threshold = 900;
  r.idle_timeout = -1;
  r.interface_version = SERVER_INTERFACE_VERSION;
  std::memcpy(r.second_name, "UTF-8", 5);
  const Bytes bytes = encoded(r);
  // Both halves of the connection id are little-endian: 0x01020304 starts at byte 12 with its low
  // byte 0x04, and 0xA0B0C0D0 ends at byte 19 with its high byte 0xA0.
  EXPECT_EQ(bytes[12], 0x04);
  EXPECT_EQ(bytes[19], 0xA0);
  EXPECT_EQ(bytes[8], 0xFF);
  EXPECT_EQ(bytes[32], 0x28);  // 2600 = 0x0A28
  ConnectRecord back;
  ASSERT_TRUE(connect_record_decode(bytes.data(), 106, &back));
  // Encoding the decoded record again compares all 106 bytes at once, so the fields need not be
  // compared one by one.
  EXPECT_EQ(encoded(back), bytes);
  // The buffer still holds 106 bytes, so the refusal comes from the length argument: 74 is one
  // below the shortest record of 75.
  EXPECT_FALSE(connect_record_decode(bytes.data(), 74, &back));
}

// The decoder script lies beside this source file. When the compiler was given a relative path,
// __FILE__ is resolved against the directory of the running executable, found through /proc, so
// the directory the test is started from does not matter.
std::string codec_path() {
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
  return (source.parent_path() / "item_codec.py").string();
}

// Runs the decoder script on the packet and turns its name=value lines into a map. If the script
// cannot run, the map lacks the fields and the caller's at() throws, which fails the test.
std::map<std::string, std::string> python_reply(const Bytes& wire) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("rowan-comm-reply-" + std::to_string(getpid()))).string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wire.data()), wire.size());
  std::map<std::string, std::string> fields;
  FILE* pipe = popen(("python3 " + codec_path() + " reply " + file).c_str(), "r");
  char line[512];
  while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Cuts at the first equals sign, so a value may contain more of them; a line without one is
    // skipped.
    const size_t eq = text.find('=');
    if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  if (pipe != nullptr) {
    // A non-zero exit of the script is a failure. It is not fatal, so the file below is still
    // removed.
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::filesystem::remove(file);
  return fields;
}

// The first four numbers set up the server and the reply record; the rest are what must come out.
// Buffer size and packet limit are separate, since a smaller client lowers the limit without
// shrinking the buffers.
struct ReplyCase {
  const char* name;
  uint16_t server_size;   // the manager's packet size
  uint16_t reply_size;    // what the negotiation answered
  uint32_t options;
  uint16_t threshold;
  uint16_t sent_size;       // the reply's packet size as sent
  uint16_t session_size;    // the session's buffers afterwards
  uint16_t session_limit;   // its packet limit afterwards
  uint16_t sent_threshold;
};

// With a server at 4096 and a reply of 8000 the buffers grow to 8000 and the limit stays 16000;
// with 16000 and 8000 the buffers stay and the limit drops to 8000. The compression threshold is
// capped at four fifths of the packet size: 1000 gives 800, so 900 is cut, while 1460 gives 1168,
// so 500 stays.
TEST(ClientParams, ReplyAppliesPacketSizeAndCompressionChoices) {
  const std::vector<ReplyCase> cases = {
      {"client larger than server: buffers grow", 4096, 8000, 0, 0, 8000, 8000, 16000, 0},
      {"client smaller than server: limit lowered", 16000, 8000, 0, 0, 8000, 16000, 8000, 0},
      {"take the server's size", 4096, 8000, CONNECT_OPTION_SERVER_PACKET_SIZE, 0, 4096, 4096, 16000, 0},
      {"compression threshold capped at four fifths", 1460, 1000, CONNECT_OPTION_COMPRESS, 900, 1000, 1460, 1000,
       800},
      {"compression threshold kept below the cap", 1460, 1460, CONNECT_OPTION_COMPRESS, 500, 1460, 1460, 16000, 500},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled inside the task and read after it, so the script runs once the harness is gone.
    Bytes wire;
    in_task([&] {
      CommHarness harness(c.server_size);
      TestConnection* connection = nullptr;
      SessionStream* session = harness.accept(harness.link(), &connection);
      ConnectRecord r = request();
      r.refusal = 0;
      r.version = 2;
      r.packet_size = c.reply_size;
      r.options = c.options;
      r.compression_threshold = c.threshold;
      r.connection_id_low = 77;
      r.connection_id_high = 1;
      r.interface_version = SERVER_INTERFACE_VERSION;
      r.marker34 = 1;
      Bytes reply = encoded(r);
      ASSERT_EQ(comm_send_connect_reply(session, reply.data()), 0);
      // The id joins both halves, the high one shifted by 32 bits: 1 and 77 give 4294967373.
      EXPECT_EQ(comm_session_connection_id(session), (uint64_t{1} << 32) | 77);
      EXPECT_EQ(session->packet_size, c.session_size);
      EXPECT_EQ(session->packet_limit, c.session_limit);
      // The size in use is the smaller of buffer and limit, so 16000 with a limit of 8000 gives
      // 8000.
      EXPECT_EQ(comm_session_packet_size(session), std::min(c.session_size, c.session_limit));
      if ((c.options & CONNECT_OPTION_COMPRESS) != 0) {
        // Compression is set up; the reply keeps the bit and the console stays quiet.
        EXPECT_TRUE(comm_session_compression_on(session));
        EXPECT_FALSE(has_line(take_lines(), message_text(MSG_COMM_COMPRESSION_SETUP_FAILED)));
      }
      ASSERT_EQ(connection->sent.size(), 1u);
      // A copy, because unscrambling works in place and the decoder script needs the plain record.
      Bytes sent = connection->sent[0];
      EXPECT_EQ(sent[0], PACKET_TYPE_CONNECT);
      EXPECT_EQ(sent[1], PACKET_STATUS_SCRAMBLED | PACKET_STATUS_END_OF_MESSAGE);
      test_scrambler()->unscramble(sent.data());
      wire = sent;
      // A new packet after a larger size takes a buffer of the new size.
      uint8_t* at = nullptr;
      ASSERT_EQ(stream_item_reserve(session, 1, &at, PACKET_TYPE_DATA, 0), 0);
      // The buffer follows the session's packet size, not its limit: the second case still takes
      // 16000 bytes.
      EXPECT_EQ(session->current_send->size, c.session_size);
    });
    const auto fields = python_reply(wire);
    EXPECT_EQ(fields.at("record_length"), "106");
    EXPECT_EQ(fields.at("packet_size"), std::to_string(c.sent_size));
    EXPECT_EQ(fields.at("options"), std::to_string(c.options));
    EXPECT_EQ(fields.at("threshold"), std::to_string(c.sent_threshold));
    EXPECT_EQ(fields.at("id_low"), "77");
    EXPECT_EQ(fields.at("interface"), "2600");
    EXPECT_EQ(fields.at("status"), "33");
    EXPECT_EQ(fields.at("charset"), "utf8");
  }
}

// A reply that cannot be scrambled must not go out in the clear: the call answers 2, nothing is
// sent and the connection is closed. The next test gets 1 for a missing buffer, so the two
// failures can be told apart.
TEST(ClientParams, ReplyWithoutObfuscationClosesTheSession) {
  in_task([] {
    CommHarness harness;
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection);
    comm_set_packet_scrambler(nullptr);
    Bytes reply = encoded(request());
    EXPECT_EQ(comm_send_connect_reply(session, reply.data()), 2);
    EXPECT_TRUE(connection->closed);
    EXPECT_TRUE(connection->sent.empty());
  });
}

TEST(ClientParams, ReplyWithoutBufferClosesTheSession) {
  in_task([] {
    CommHarness harness;
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection);
    // Set only after the accept, which must still succeed, so that the failure hits the reply
    // itself.
    callback_log().fail_after = 0;
    Bytes reply = encoded(request());
    EXPECT_EQ(comm_send_connect_reply(session, reply.data()), 1);
    // Switched off before the harness is torn down, as the log is shared. The check above is not
    // fatal, so this line is reached even when it fails.
    callback_log().fail_after = -1;
    EXPECT_TRUE(connection->closed);
  });
}

}  // namespace client_params_test
