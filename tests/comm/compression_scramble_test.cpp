// Packet obfuscation, data-packet compression against Python's zlib, flow control, the end
// of a cancelled request and the time-outs against a controlled clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "comm/comm_test_support.h"
#include "comm/packet_scramble.h"
#include "comm/session_compression.h"
#include "comm/stream_items.h"
#include "runtime/date_time.h"

namespace compression_scramble_test {

using namespace commtest;

// __FILE__ may be relative, depending on how the compiler was called. It is then resolved against
// the directory of the running executable, so the result does not depend on the current directory.
// The script is looked up beside this source file.
std::string oracle_path() {
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
  return (source.parent_path() / "zlib_oracle.py").string();
}

// The process id keeps test binaries running at the same time apart. Within one process the same
// tag gives the same path again, so callers remove the file before the next round uses it.
std::string scratch(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          (std::string("rowan-zlib-") + tag + "-" + std::to_string(getpid())))
      .string();
}

// Reads up to end of file before pclose, so a command with much output never blocks on a full
// pipe. A non-zero exit fails the test through EXPECT_EQ but still returns what was read.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file before a Python command opens it.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Builds an unscrambled packet. Bytes 2 and 3 hold the total length, header included, high byte
// first: 300 bytes in all are stored as 0x01, 0x2c. The other header bytes stay zero. Two length
// bytes limit the whole packet to 65535 bytes.
Bytes raw_packet(uint8_t type, uint8_t status, const Bytes& body) {
  const size_t header = static_cast<size_t>(packet_header_size(type));
  Bytes p(header, 0);
  p[0] = type;
  p[1] = status;
  const size_t length = header + body.size();
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// ---- Obfuscation -----------------------------------------------------------------------

TEST(PacketScramble, ScrambleThenUnscrambleIsTheIdentityForEveryLength) {
  // The fixed seed gives the same bodies on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  struct Key {
    uint8_t type, status;
  };
  const Key keys[] = {{24, 0x20}, {24, 0x21}, {24, 0x61}, {25, 0x21}, {15, 0x20}, {2, 0x23}};
  for (const Key& key : keys) {
    SCOPED_TRACE(int(key.type) * 256 + key.status);
    // Every length for the first key, a spread for the others.
    const uint32_t step = &key == &keys[0] ? 1 : 97;
    // Step 1 covers 16001 lengths; step 97 covers 165, the last being 15908.
    for (uint32_t n = 0; n <= 16000; n += step) {
      Bytes body(n);
      for (auto& b : body) b = static_cast<uint8_t>(random());
      Bytes p = raw_packet(key.type, key.status, body);
      const Bytes original = p;
      EXPECT_EQ(packet_scramble(p.data()), key.status);
      // Bodies under three bytes pass through unchanged, so there is nothing to undo and the round
      // trip is skipped.
      if (n < 3) {
        ASSERT_EQ(p, original) << n;
        continue;
      }
      // A difference is demanded only from eight bytes up; a very short random body could scramble
      // to itself by chance.
      if (n >= 8) { ASSERT_NE(p, original) << n; }
      // Type, status and length must stay readable, because unscrambling takes its key from the
      // header and needs the length to find the end.
      ASSERT_TRUE(std::equal(p.begin(), p.begin() + 4, original.begin()));
      EXPECT_EQ(packet_unscramble(p.data()), key.status);
      ASSERT_EQ(p, original) << n;
    }
  }
}

// Fixed answers pin the exact bytes on the wire. A round trip alone would still pass if both
// directions changed in the same way, yet a peer could then no longer read the packets.
TEST(PacketScramble, KnownAnswersAndTheHeaderIsTheKey) {
  struct Case {
    uint8_t type, status;
    std::string body_hex;
    std::string scrambled_hex;
  };
  const Case cases[] = {
      {24, 0x20, "", ""},
      {24, 0x20, "0102", "0102"},
      {24, 0x21, "010203", "e20c5f"},
      {24, 0x21, "00112233445566778899", "5de5e0579de94c98379b"},
      {25, 0x21, "6a000102030405060708090a0b0c0d0e0f", "060bd38b81a81f4e706a513a55904903ec"},
      {15, 0x23, "48656c6c6f2c20776f726c6421", "f675dcf7c09f9e909176e89013"},
  };
  for (const Case& c : cases) {
    Bytes body;
    for (size_t i = 0; i < c.body_hex.size(); i += 2) body.push_back(std::stoi(c.body_hex.substr(i, 2), nullptr, 16));
    Bytes p = raw_packet(c.type, c.status, body);
    const size_t header = static_cast<size_t>(packet_header_size(c.type));
    packet_scramble(p.data());
    EXPECT_EQ(hex(p.data() + header, body.size()), c.scrambled_hex) << c.body_hex;
    // Any other status or type reads it back differently.
    for (uint8_t flip : {uint8_t{0x40}, uint8_t{0x02}}) {
      // Works on a copy, so p stays scrambled for the last check. Status 0x21 becomes 0x61 and
      // then 0x23; each must give a different body. Bodies under three bytes are left out because
      // they are not scrambled at all.
      Bytes other = p;
      other[1] ^= flip;
      packet_unscramble(other.data());
      if (body.size() >= 3) { EXPECT_NE(Bytes(other.begin() + header, other.end()), body); }
    }
    packet_unscramble(p.data());
    EXPECT_EQ(Bytes(p.begin() + header, p.end()), body);
  }
}

// ---- Compression -------------------------------------------------------------------------

// Items (length byte, code, data) of the given shape, about `bytes` long.
Bytes item_stream(size_t bytes, bool compressible, std::mt19937& random) {
  // The length byte counts the code and the data but not itself, so an item takes length + 1
  // bytes, 3 to 202 here. The loop stops after the item that reaches the wanted size, so the
  // result can be up to 201 bytes longer than asked.
  Bytes out;
  while (out.size() < bytes) {
    const uint32_t length = 2 + random() % 200;
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(STREAM_ITEM_TEXT);
    // Starts at 1 because the code byte already counts towards the length. Compressible data
    // repeats every 11 bytes; the rest is random.
    for (uint32_t i = 1; i < length; ++i) {
      out.push_back(compressible ? static_cast<uint8_t>("rowan rows "[(out.size() + i) % 11]) : static_cast<uint8_t>(random()));
    }
  }
  return out;
}

// Writes the items as one message (whole items, flushed with the end-of-message status).
void write_message(SessionStream* session, const Bytes& items) {
  // An item {3, code, 'a', 'b'} reserves two data bytes and moves on by four. stream_put_item
  // returns the place to fill in, so the copy must come before the next call on the session. A
  // failing ASSERT leaves only this helper, not the calling test.
  size_t at = 0;
  while (at < items.size()) {
    const uint32_t length = items[at];
    uint8_t* data = nullptr;
    ASSERT_EQ(stream_put_item(session, items[at + 1], &data, length - 1, 0), STREAM_OK);
    std::memcpy(data, &items[at + 2], length - 1);
    at += length + 1;
  }
  ASSERT_EQ(stream_flush(session), 0);
}

SessionStream* native_session(CommHarness& harness, TestConnection** connection, RecordingOwner** owner = nullptr) {
  SessionStream* session = harness.accept(harness.link(), connection, owner);
  // Sets the generation directly, without any exchange with a peer. A test that needs another
  // protocol stores its own value afterwards.
  session->generation.store(PROTOCOL_NATIVE);
  return session;
}

// The bodies of the received data packets in queue order, with their statuses.
std::vector<std::pair<uint8_t, Bytes>> queued(SessionStream* session) {
  // The queue is a ring whose head is receive_queue itself, so the walk ends on returning there.
  // Packets are copied and stay queued, so calling this again shows them again. Bodies start after
  // the four header bytes.
  std::vector<std::pair<uint8_t, Bytes>> out;
  for (ListNode* node = session->receive_queue.next; node != &session->receive_queue; node = node->next) {
    const uint8_t* p = static_cast<PacketBuffer*>(node)->packet();
    const size_t length = static_cast<size_t>((p[2] << 8) | p[3]);
    out.emplace_back(p[1], Bytes(p + 4, p + length));
  }
  return out;
}

// One session writes, and its packets go both to a second session and, joined in one file, to
// Python's zlib. Two independent readers show that the output is a valid stream and not merely one
// our own receive path accepts.
TEST(Compression, SentBodiesInflateWithPythonZlibAndThroughOurReceivePath) {
  struct Case {
    const char* what;
    uint16_t size;
    uint16_t threshold;
    std::vector<size_t> messages;  // message lengths in bytes of items
    bool compressible;
  };
  const Case cases[] = {
      {"short messages below the threshold", 1460, 400, {50, 120, 300}, true},
      {"messages around the threshold", 1460, 400, {390, 400, 410, 800, 399}, true},
      {"long compressible replies batch across packets", 1460, 120, {20000, 60000, 3000}, true},
      {"incompressible data resets both sides", 1460, 120, {5000, 300, 9000}, false},
      {"mixed, small packets", 300, 120, {2000, 90, 5000}, true},
      {"mixed, largest packets", 16000, 0, {70000, 100, 40000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(11);
    std::vector<Bytes> messages;
    for (size_t m : c.messages) {
      messages.push_back(item_stream(m, c.compressible, random));
      // For incompressible cases a compressible message follows each one but the last: 5000
      // random, 5000 text, 300 random, 300 text, 9000 random. Both sides must therefore resume
      // correctly after data that does not shrink.
      if (&m != &c.messages.back() && !c.compressible) messages.push_back(item_stream(m, true, random));
    }
    Bytes wire;
    std::vector<std::pair<uint8_t, Bytes>> received;
    in_task([&] {
      CommHarness harness(c.size);
      TestConnection* out = nullptr;
      TestConnection* in = nullptr;
      SessionStream* writer = native_session(harness, &out);
      SessionStream* reader = native_session(harness, &in);
      // Writer and reader get the same threshold, and the packets must be delivered in the order
      // sent, since each side carries its compression state from packet to packet.
      ASSERT_TRUE(session_compression_setup(writer, c.threshold));
      ASSERT_TRUE(session_compression_setup(reader, c.threshold));
      for (const Bytes& m : messages) write_message(writer, m);
      for (const Bytes& p : out->sent) {
        ASSERT_LE(p.size(), c.size);
        wire.insert(wire.end(), p.begin(), p.end());
        ASSERT_TRUE(in->deliver(p));
      }
      received = queued(reader);
      for (const auto& [status, body] : received) EXPECT_LE(body.size() + 4, c.size);
    });
    // Every message comes back whole, its end marked, both through Python and through us.
    Bytes all, ends_python, ends_ours;
    for (const Bytes& m : messages) all.insert(all.end(), m.begin(), m.end());
    Bytes ours;
    for (const auto& [status, body] : received) {
      ours.insert(ours.end(), body.begin(), body.end());
      if ((status & PACKET_STATUS_END_OF_MESSAGE) != 0) ends_ours.push_back(1);
    }
    EXPECT_EQ(ours, all);
    // The end-of-message bit must appear exactly once per message, also when a message is spread
    // over many packets.
    EXPECT_EQ(ends_ours.size(), messages.size());
    const std::string file = scratch("sent");
    write_file(file, wire);
    // A threshold of 0 is passed to the script as 120, the value this test expects the session to
    // use in that case.
    std::istringstream lines(run("python3 " + oracle_path() + " inflate " +
                                 std::to_string(c.threshold == 0 ? 120 : c.threshold) + " " + file));
    std::filesystem::remove(file);
    std::string python_hex;
    int status = 0;
    std::string body_hex;
    size_t python_ends = 0;
    while (lines >> status) {
      // Each output line is the status, a space and the body in hex. Extraction stops before the
      // space, so substr(1) drops it. The space is needed even for an empty body, because
      // substr(1) on an empty string throws.
      std::getline(lines, body_hex);
      python_hex += body_hex.substr(1);
      if ((status & PACKET_STATUS_END_OF_MESSAGE) != 0) ++python_ends;
    }
    EXPECT_EQ(python_hex, hex(all.data(), all.size()));
    EXPECT_EQ(python_ends, messages.size());
  }
}

// The opposite direction: Python compresses and only the receive path is tested. For size 300
// there are at least 3600 bytes of items, compressed in chunks of 900, so each arriving packet has
// to be split again on its way into the queue.
TEST(Compression, PythonStreamInflatesThroughOurReceivePathCutAtItems) {
  for (uint16_t size : {300, 1460, 16000}) {
    SCOPED_TRACE(size);
    std::mt19937 random(size);
    const Bytes items = item_stream(size * 12u, true, random);
    const std::string in_file = scratch("items"), out_file = scratch("packets");
    write_file(in_file, items);
    // Chunks of three packets' worth: each compressed packet inflates to more than one.
    run("python3 " + oracle_path() + " deflate " + std::to_string(size) + " " + std::to_string(size * 3) + " " +
        in_file + " " + out_file);
    std::ifstream stream(out_file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const Bytes wire((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::filesystem::remove(in_file);
    std::filesystem::remove(out_file);
    ASSERT_FALSE(wire.empty());
    in_task([&] {
      CommHarness harness(size);
      TestConnection* in = nullptr;
      RecordingOwner* owner = nullptr;
      SessionStream* reader = native_session(harness, &in, &owner);
      ASSERT_TRUE(session_compression_setup(reader, 120));
      size_t at = 0, packets = 0;
      while (at < wire.size()) {
        // The file holds packets back to back. The length field includes the header, so it is also
        // the distance to the next packet.
        const size_t length = static_cast<size_t>((wire[at + 2] << 8) | wire[at + 3]);
        ASSERT_TRUE(in->deliver(Bytes(wire.begin() + at, wire.begin() + at + length)));
        at += length;
        ++packets;
      }
      const auto got = queued(reader);
      EXPECT_GT(got.size(), packets);
      Bytes all;
      for (size_t i = 0; i < got.size(); ++i) {
        const Bytes& body = got[i].second;
        EXPECT_LE(body.size() + 4, size);
        // Queued packets must look as if they had never been compressed: the compressed bit is
        // cleared, and only the last piece carries the end of the message.
        EXPECT_EQ(got[i].first & PACKET_STATUS_COMPRESSED, 0);
        EXPECT_EQ((got[i].first & PACKET_STATUS_END_OF_MESSAGE) != 0, i + 1 == got.size());
        // Each packet holds whole items.
        size_t k = 0;
        while (k < body.size()) k += body[k] + 1;
        // A cut item would overshoot: a body {3, code, 'a'} takes k to 4 while the size is 3.
        EXPECT_EQ(k, body.size());
        all.insert(all.end(), body.begin(), body.end());
      }
      EXPECT_EQ(all, items);
      EXPECT_EQ(comm_session_status(reader), SESSION_STATUS_OPEN);
    });
  }
}

TEST(Compression, OneSmallPacketInflatingToAMegabyteStaysWithinEachBuffer) {
  // A megabyte of zero bytes in one compressed packet (the format's own ceiling is about
  // 1,032 to 1): it arrives as hundreds of packets, none above the packet size.
  Bytes body;
  const std::string in_file = scratch("zeros"), out_file = scratch("bomb");
  write_file(in_file, Bytes(1 << 20, 0));
  // The script writes only the compressed body, ended with a partial flush instead of a final
  // block. The packet header is added when it is delivered.
  run("python3 -c \"import zlib,sys; c=zlib.compressobj(9, zlib.DEFLATED, 12, 5); "
      "d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(c.compress(d)+c.flush(zlib.Z_PARTIAL_FLUSH))\" " +
      in_file + " " + out_file);
  std::ifstream stream(out_file, std::ios::binary);
  body.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  std::filesystem::remove(in_file);
  std::filesystem::remove(out_file);
  ASSERT_LT(body.size() + 4, 1460u);
  in_task([&] {
    CommHarness harness(1460);
    TestConnection* in = nullptr;
    SessionStream* reader = native_session(harness, &in);
    ASSERT_TRUE(session_compression_setup(reader, 120));
    ASSERT_TRUE(in->deliver(raw_packet(PACKET_TYPE_DATA, PACKET_STATUS_COMPRESSED | PACKET_STATUS_END_OF_MESSAGE, body)));
    size_t total = 0;
    const auto got = queued(reader);
    for (const auto& [status, data] : got) {
      EXPECT_LE(data.size() + 4, 1460u);
      total += data.size();
    }
    EXPECT_EQ(total, size_t{1} << 20);
    // At most 1456 body bytes fit in a packet, so 1048576 bytes need at least 721. Each zero byte
    // is an item of its own, so packets can be cut anywhere.
    EXPECT_GT(got.size(), 700u);
  });
}

TEST(Compression, BadCompressedInputDropsTheSession) {
  struct Case {
    const char* what;
    Bytes body;
    uint8_t type;
  };
  const Case cases[] = {
      {"not a deflate stream", {0xff, 0xfe, 0xfd, 0x10, 0x20, 0x30, 0x40}, PACKET_TYPE_DATA},
      {"a block type that does not exist", {0x48, 0x0d, 0x07, 0x00, 0x00}, PACKET_TYPE_DATA},
      {"a window larger than agreed", {0x78, 0xda, 0x03, 0x00}, PACKET_TYPE_DATA},
      {"a stored block whose length check fails", {0x48, 0x0d, 0x00, 0x05, 0x00, 0x00, 0x00}, PACKET_TYPE_DATA},
      {"a compressed TDS packet", {0x00}, PACKET_TYPE_TDS_NORMAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_task([&] {
      CommHarness harness(1460);
      TestConnection* in = nullptr;
      RecordingOwner* owner = nullptr;
      SessionStream* reader = native_session(harness, &in, &owner);
      if (c.type != PACKET_TYPE_DATA) reader->generation.store(PROTOCOL_TDS);
      ASSERT_TRUE(session_compression_setup(reader, 120));
      // The refusal must show in every place a caller may look: the answer to the delivery, the
      // session status, the end state and the last event given to the owner.
      EXPECT_FALSE(in->deliver(raw_packet(c.type, PACKET_STATUS_COMPRESSED | PACKET_STATUS_END_OF_MESSAGE, c.body)));
      EXPECT_EQ(comm_session_status(reader), SESSION_STATUS_ENDED);
      EXPECT_EQ(reader->end_state, SESSION_END_DROPPED);
      const auto events = owner->events();
      // back() on an empty vector is undefined, hence ASSERT and not EXPECT.
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), SESSION_EVENT_ENDED);
    });
  }
}

// Lets 0 to 6 allocations succeed and refuses the next, so set-up breaks off at a later point each
// round. Whether it succeeds or fails, the count of live blocks must return to where the round
// began.
TEST(Compression, SetUpRefusedByMemoryLeavesNothingBehind) {
  in_task([] {
    CommHarness harness(1460);
    TestConnection* connection = nullptr;
    SessionStream* session = native_session(harness, &connection);
    for (int64_t allowed : {0, 1, 2, 3, 4, 5, 6}) {
      const int64_t live = callback_log().live_blocks.load();
      // The switch is on only around the call under test; left on, it would also refuse
      // allocations of the harness and of later tests.
      callback_log().fail_after = allowed;
      const bool made = session_compression_setup(session, 0);
      callback_log().fail_after = -1;
      if (made) {
        EXPECT_TRUE(comm_session_compression_on(session));
        session_compression_free(session);
      } else {
        EXPECT_FALSE(comm_session_compression_on(session));
        EXPECT_EQ(session->compression, nullptr);
      }
      EXPECT_EQ(callback_log().live_blocks.load(), live) << allowed;
    }
  });
}

// ---- Flow control and cancel -------------------------------------------------------------

TEST(FlowControl, WriterBlockedByAPostedWriteWaitsForEvent15AndResumes) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    in_task([&] {
      CommHarness harness(300);
      TestConnection* out = nullptr;
      RecordingOwner* owner = nullptr;
      SessionStream* writer = native_session(harness, &out, &owner);
      if (compressed) { ASSERT_TRUE(session_compression_setup(writer, 120)); }
      out->send_answer = LINK_POSTED;  // the link stops reading: every write stays pending
      int waits = 0;
      // Runs inside the writer's wait and plays the link: it completes the pending write, then
      // returns true so the writer carries on. Returning true without completing a write would
      // leave the writer still blocked.
      owner->on_wait = [&](int reason) {
        EXPECT_EQ(reason, SESSION_EVENT_WRITE_DONE);
        ++waits;
        // The link drains: the pending write completes and event 15 arrives.
        EXPECT_TRUE(out->complete_write());
        return true;
      };
      std::mt19937 random(3);
      // Random data, so the compressed run needs many packets too. Without compression 4000 bytes
      // at 296 per packet make at least 14, well above the five waits asked for below.
      const Bytes items = item_stream(4000, false, random);
      size_t at = 0;
      while (at < items.size()) {
        uint8_t* data = nullptr;
        const uint32_t length = items[at];
        int32_t r = stream_put_item(writer, items[at + 1], &data, length - 1, 0);
        ASSERT_EQ(r, STREAM_OK);
        std::memcpy(data, &items[at + 2], length - 1);
        at += length + 1;
      }
      // A flush may find the previous write still pending. stream_send_result then waits and sets
      // retry, and the flush has to be called again until retry comes back false.
      bool retry = true;
      while (retry) {
        const int32_t r = stream_send_result(writer, stream_flush(writer), &retry);
        ASSERT_EQ(r, STREAM_OK);
      }
      EXPECT_GT(waits, 5);
      // The last write is still posted because nobody waited for it. The second call finding
      // nothing shows that only one write was outstanding.
      EXPECT_TRUE(out->complete_write());
      EXPECT_FALSE(out->complete_write());
      // Every packet went out once, in order, whole: a reader gets the items back.
      TestConnection* in = nullptr;
      SessionStream* reader = native_session(harness, &in);
      if (compressed) { ASSERT_TRUE(session_compression_setup(reader, 120)); }
      for (const Bytes& p : out->sent) ASSERT_TRUE(in->deliver(p));
      Bytes all;
      for (const auto& [status, body] : queued(reader)) all.insert(all.end(), body.begin(), body.end());
      EXPECT_EQ(all, items);
      const std::vector<int32_t> events = owner->events();
      // The completion after the loop had no waiter and adds no event 15, so events and waits
      // match one to one.
      EXPECT_EQ(static_cast<int>(std::count(events.begin(), events.end(), SESSION_EVENT_WRITE_DONE)), waits);
      // A refused wait ends the writer's attempt as cancelled.
      owner->on_wait = [](int) { return false; };
      uint8_t* data = nullptr;
      ASSERT_EQ(stream_put_item(writer, STREAM_ITEM_TEXT, &data, 1, 0), STREAM_OK);
      // This flush posts a write and returns at once. The next one finds it pending and has to
      // wait, which the owner now refuses. The posted write is still completed at the end.
      ASSERT_EQ(stream_flush(writer), 0);
      ASSERT_EQ(stream_put_item(writer, STREAM_ITEM_TEXT, &data, 1, 0), STREAM_OK);
      EXPECT_EQ(stream_send_result(writer, stream_flush(writer), &retry), STREAM_CANCELLED);
      EXPECT_TRUE(out->complete_write());
    });
  }
}

TEST(FlowControl, CancelDuringALongReplyEndsWithTheAcknowledgedFinalPacket) {
  struct Case {
    const char* what;
    Bytes cancel;
    uint8_t final_status;
  };
  const Case cases[] = {
      {"urgent packet with attention", raw_packet(PACKET_TYPE_URGENT, PACKET_STATUS_ATTENTION, {}),
       PACKET_STATUS_END_OF_MESSAGE | PACKET_STATUS_ATTENTION_ACK},
  };
  for (const Case& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (compressed ? " compressed" : ""));
      in_task([&] {
        CommHarness harness(1460);
        TestConnection* connection = nullptr;
        SessionStream* session = native_session(harness, &connection);
        if (compressed) { ASSERT_TRUE(session_compression_setup(session, 120)); }
        // The answer 1 means no cancel is pending, and the call changes nothing; 0 means that a
        // cancelled request was ended.
        EXPECT_EQ(stream_end_request_after_cancel(session), 1);  // nothing to end
        // A request's packets, then part of a long reply.
        ASSERT_TRUE(connection->deliver(raw_packet(PACKET_TYPE_DATA, 0, {3, STREAM_ITEM_TEXT, 'a', 'b'})));
        std::mt19937 random(5);
        const Bytes items = item_stream(5000, true, random);
        size_t at = 0;
        // Stops part way without a flush, so the cancel arrives while the reply is unfinished.
        // Items take at most 202 bytes, so the index stays well inside the 5000.
        while (at < 3000) {
          uint8_t* data = nullptr;
          ASSERT_EQ(stream_put_item(session, items[at + 1], &data, items[at] - 1u, 0), STREAM_OK);
          at += items[at] + 1u;
        }
        ASSERT_TRUE(connection->deliver(c.cancel));
        ASSERT_TRUE(connection->deliver(raw_packet(PACKET_TYPE_DATA, 1, {3, STREAM_ITEM_TEXT, 'c', 'd'})));
        uint8_t* data = nullptr;
        // Once the cancel has arrived, reserving room for an item answers 2, so the running
        // request can add nothing more to its reply.
        EXPECT_EQ(stream_item_reserve(session, 10, &data, PACKET_TYPE_DATA, 0), 2);
        const size_t before = connection->sent.size();
        ASSERT_EQ(stream_end_request_after_cancel(session), 0);
        ASSERT_GT(connection->sent.size(), before);
        const Bytes& last = connection->sent.back();
        EXPECT_EQ(last[1] & (PACKET_STATUS_END_OF_MESSAGE | PACKET_STATUS_ATTENTION_ACK), c.final_status);
        // Both request packets are discarded, the one queued before the cancel and the one after
        // it. Otherwise they would be read as the start of the next request.
        EXPECT_TRUE(queued(session).empty());
        EXPECT_EQ(session->cancel_count, 0u);
        EXPECT_EQ(session->event_word.load() & EVENT_BIT_CANCEL, 0u);
        // New requests go through again.
        EXPECT_EQ(stream_item_reserve(session, 10, &data, PACKET_TYPE_DATA, 0), 0);
        EXPECT_EQ(stream_end_request_after_cancel(session), 1);
      });
    }
  }
}

// ---- Time-outs -----------------------------------------------------------------------------

TEST(TimeOuts, LivenessPacketsAndTheEndAgainstAControlledClock) {
  in_task([] {
    CommHarness harness(1460);
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = native_session(harness, &connection, &owner);
    // Times are in milliseconds. Each check gets its time as an argument, so the test steps the
    // clock itself and never sleeps.
    const int64_t t0 = static_cast<int64_t>(date_tick_clock()) + 1000000;
    session->last_receive.store(t0);
    session->last_send.store(t0);
    comm_session_set_liveness_timeout(session, 120);
    comm_session_start_liveness(session);
    EXPECT_EQ(session->liveness_interval, 30);
    // One millisecond early nothing is sent, and the next check is set a full interval after this
    // one, at t0 + 59999. The line below reaches the 30 seconds exactly and sends.
    EXPECT_EQ(session_liveness_check(session, t0 + 29999), t0 + 29999 + 30000);
    EXPECT_TRUE(connection->sent.empty());
    EXPECT_EQ(session_liveness_check(session, t0 + 30000), t0 + 60000);
    ASSERT_EQ(connection->sent.size(), 1u);
    EXPECT_EQ(connection->sent[0], raw_packet(PACKET_TYPE_LIVENESS, 0, {}));
    EXPECT_EQ(static_cast<int64_t>(session->last_send.load()), t0 + 30000);
    // Received traffic keeps it alive; silence for the time-out ends it.
    session->last_receive.store(t0 + 100000);
    // Last receipt at t0 + 100000 plus 120 seconds gives t0 + 220000; this check is one
    // millisecond before that.
    EXPECT_NE(session_liveness_check(session, t0 + 219999), COMM_NO_DEADLINE);
    // While the system is suspended the same instant does not end the session. The flag is global,
    // so it must be cleared again before the next check and for later tests.
    g_system_suspended.store(1);
    EXPECT_NE(session_liveness_check(session, t0 + 220000), COMM_NO_DEADLINE);
    g_system_suspended.store(0);
    EXPECT_TRUE(owner->events().empty() || owner->events().back() != SESSION_EVENT_TIMED_OUT);
    EXPECT_EQ(session_liveness_check(session, t0 + 220000), COMM_NO_DEADLINE);
    EXPECT_EQ(owner->events().back(), SESSION_EVENT_TIMED_OUT);
    // The time-out is switched off once it has fired, so later checks return no deadline and do
    // not end the session twice.
    EXPECT_EQ(session->liveness_timeout, -1);
    EXPECT_EQ(session_liveness_check(session, t0 + 500000), COMM_NO_DEADLINE);
    // Short time-outs give an interval of one second.
    for (int16_t seconds : {1, 2, 3}) {
      SessionStream* other = native_session(harness, &connection);
      comm_session_set_liveness_timeout(other, seconds);
      comm_session_start_liveness(other);
      EXPECT_EQ(other->liveness_interval, 1);
    }
  });
}

TEST(TimeOuts, IdleEndsOnlyWhileNoRequestRuns) {
  in_task([] {
    CommHarness harness(1460);
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = native_session(harness, &connection, &owner);
    const int64_t t0 = static_cast<int64_t>(date_tick_clock()) + 1000000;
    session->last_activity.store(t0);
    // Zero turns the idle time-out off: even 1000000000 milliseconds of idleness set no deadline.
    comm_session_set_idle_timeout(session, 0);
    EXPECT_EQ(session_idle_check(session, t0 + 1000000000), COMM_NO_DEADLINE);
    comm_session_set_idle_timeout(session, 5);
    // The setting is in minutes, so 5 gives 300000 milliseconds. At exactly that age the session
    // still lives; it ends only once the time has passed, unlike the liveness time-out, which ends
    // on the exact millisecond.
    EXPECT_EQ(session_idle_check(session, t0 + 300000), t0 + 300000);
    owner->running = true;
    EXPECT_EQ(session_idle_check(session, t0 + 300001), t0 + 300001 + 300000);  // the idle clock restarts
    EXPECT_TRUE(owner->events().empty());
    owner->running = false;
    // The running request moved the start of idleness to t0 + 300001, so the limit is now t0 +
    // 600001 and this check is one millisecond past it.
    EXPECT_EQ(session_idle_check(session, t0 + 600002), COMM_NO_DEADLINE);
    ASSERT_FALSE(owner->events().empty());
    EXPECT_EQ(owner->events().back(), SESSION_EVENT_TIMED_OUT);
  });
}

}  // namespace compression_scramble_test
