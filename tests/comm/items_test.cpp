// Items of the native protocol: every data length and long values round-trip through a
// writing and a reading session at packet sizes from 300 to 16,000; an independent
// decoder and encoder (item_codec.py, written from the wire description) reads what we
// write and writes what we read; malformed items drop the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/task_trace.h"
#include "common/scale_test_support.h"
#include "comm/comm_test_support.h"
#include "comm/stream_items.h"

namespace items_test {

using namespace commtest;

// One value as a test writes it, and as read_value hands it back, so a round trip is checked by
// comparing the two fields. An item without data has an empty `data`.
struct Value {
  uint8_t code;
  Bytes data;
};

// Bytes that depend on `n` and `seed` alone, so a run can be repeated and a failure reproduced.
// Callers derive the seed from the length, which gives neighbouring lengths unrelated contents: a
// value cut short or shifted does not look like the one before it.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 random(seed);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// A writing session and a reading one of the same harness; the reader has had its
// connection request.
struct Pair {
  // Both sessions hang on one link but have a connection each, and nothing passes between them
  // until carry() is called. Only the reader's owner is kept, since the writer's is not examined.
  explicit Pair(CommHarness& harness) {
    TestLink* link = harness.link();
    writer = harness.accept(link, &writer_connection);
    reader = harness.accept(link, &reader_connection, &reader_owner);
    Bytes body(107, 0);
    body[0] = 106;
    reader_connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, body));
  }
  // Hands every packet written so far to the reader.
  void carry() {
    // Needs a stream_flush before it, or the last, partly filled packet is still with the writer.
    // The list is cleared so that a second call does not deliver the same packets again.
    for (const Bytes& p : writer_connection->sent) EXPECT_TRUE(reader_connection->deliver(p));
    writer_connection->sent.clear();
  }
  // None of these is freed here; they come from the harness, which therefore has to outlive the
  // Pair.
  SessionStream* writer = nullptr;
  SessionStream* reader = nullptr;
  TestConnection* writer_connection = nullptr;
  TestConnection* reader_connection = nullptr;
  RecordingOwner* reader_owner = nullptr;
};

// The ASSERT lines return from this helper only. After a failure the calling test goes on with
// fewer values written.
void write_values(SessionStream* session, const std::vector<Value>& values) {
  for (const Value& v : values) {
    ASSERT_EQ(stream_put_data_item(session, v.code, v.data.data(), static_cast<uint32_t>(v.data.size()), 0),
              STREAM_OK);
  }
  // Pushes out the items still waiting in a partly filled packet, so that `sent` is complete when
  // the caller looks at it.
  ASSERT_EQ(stream_flush(session), 0);
}

// Reads one value whole, the long form through the chunk reader in slices of `slice`.
Value read_value(SessionStream* session, uint32_t slice) {
  StreamItemRecord record;
  EXPECT_EQ(stream_get_item(session, &record), STREAM_OK);
  Value v{record.code, {}};
  // ITEM_DATA_LONG_START is a marker and not a byte count. Any other length means the record holds
  // the whole value, which is copied out here.
  if (record.length != ITEM_DATA_LONG_START) {
    if (record.data != nullptr) v.data.assign(record.data, record.data + record.length);
    // The data pointer is null exactly when the length is 0, so callers have to test it before
    // use.
    EXPECT_EQ(record.data == nullptr, record.length == 0);
    return v;
  }
  uint32_t total = 0;
  EXPECT_EQ(stream_get_long_start(session, &total), STREAM_OK);
  v.data.resize(total);
  uint32_t got = 0;
  while (got < total) {
    // The request is capped at what is left, so the reader cannot write past the buffer. With a
    // total of 251 and slices of 97 the requests are 97, 97 and 57, if each is met in full.
    const uint32_t n = stream_get_long_chunk(session, v.data.data() + got, std::min(slice, total - got));
    EXPECT_GT(n, 0u);
    // EXPECT_GT does not leave the loop; without this break a reader that returns 0 early would
    // keep it spinning.
    if (n == 0) break;
    got += n;
  }
  // Once the announced total has been read, a further request has to give 0 bytes. Only then is
  // the end item taken, which leaves the session at the next item.
  EXPECT_EQ(stream_get_long_chunk(session, v.data.data(), 1), 0u);
  EXPECT_EQ(stream_get_long_end(session), STREAM_OK);
  return v;
}

// Every packet is at most the packet size and holds whole items only.
void check_packets(const std::vector<Bytes>& packets, uint16_t size) {
  for (const Bytes& p : packets) {
    ASSERT_GE(p.size(), 4u);
    EXPECT_LE(p.size(), size);
    // Bytes 2 and 3 of the header hold the packet's full length, high byte first and header
    // included: 300 is stored as 1, 44.
    EXPECT_EQ(p.size(), static_cast<size_t>((p[2] << 8) | p[3]));
    size_t at = 4;
    while (at < p.size()) {
      const uint8_t length = p[at];
      ASSERT_NE(length, 0);
      // The length byte counts the code and the data but not itself, so five data bytes give a
      // length of 6 and take 7 bytes. From 252 up it marks a long start, which is just that byte
      // and a code.
      at += length >= 252 ? 2 : length + 1u;
    }
    // The walk stops at or past the end. Only an exact hit means that the last item closes inside
    // this packet.
    EXPECT_EQ(at, p.size()) << "an item crosses its packet's end";
  }
}

TEST(StreamItems, EveryDataLengthRoundTripsAtEveryPacketSize) {
  std::vector<Value> values;
  // The modulus keeps the codes at 0 to 189, below 192, 193 and 194, which the long form uses for
  // its own items. Lengths 251 to 300 take the long form, the others the short one.
  for (uint32_t n = 0; n <= 300; ++n) values.push_back({static_cast<uint8_t>(n % 190), pattern(n, n)});
  // Sizes 300 to 303 differ by one byte each, which moves the place where an item no longer fits
  // and has to start a new packet.
  for (uint16_t size : {300, 301, 302, 303, 555, 1460, 4096, 16000}) {
    TASK_TRACE(size);
    in_task([&] {
      CommHarness harness(size);
      Pair pair(harness);
      write_values(pair.writer, values);
      check_packets(pair.writer_connection->sent, size);
      pair.carry();
      for (const Value& expected : values) {
        // Slices of 97 do not line up with the chunk items of up to 250 bytes, so reads start and
        // stop in the middle of a chunk.
        const Value got = read_value(pair.reader, 97);
        ASSERT_EQ(got.code, expected.code);
        ASSERT_EQ(got.data, expected.data) << expected.data.size();
      }
      int32_t status = -1;
      EXPECT_TRUE(stream_message_read(pair.reader, &status));
    });
  }
}

TEST(StreamItems, LongValuesUpToOneMegabyte) {
  // A chunk item carries at most 250 bytes, so 500 needs at least two of them and 501 at least
  // three. 65536 is the first total that does not fit in 16 bits.
  const std::vector<uint32_t> lengths = {251, 500, 501, 502, 750, 65536, static_cast<uint32_t>(rowan_test::scaled(1 << 20, 200000))};
  for (uint16_t size : {300, 1460, 16000}) {
    // Slices of one byte, of exactly a full chunk item, of one byte more, and of many chunks at
    // once. The slice size also goes into the seed, so each pass has contents of its own.
    for (uint32_t slices : {1u, 250u, 251u, 4096u}) {
      TASK_TRACE(testing::Message() << "packet " << size << ", slices " << slices);
      in_task([&] {
        CommHarness harness(size);
        Pair pair(harness);
        std::vector<Value> values;
        for (uint32_t n : lengths) values.push_back({200, pattern(n, n + slices)});
        write_values(pair.writer, values);
        check_packets(pair.writer_connection->sent, size);
        pair.carry();
        for (const Value& expected : values) ASSERT_EQ(read_value(pair.reader, slices).data, expected.data);
      });
    }
  }
}

// The exact items of the boundaries: 250 bytes are one item, 251 the long form.
TEST(StreamItems, BoundaryLayouts) {
  in_task([] {
    CommHarness harness;
    Pair pair(harness);
    const Bytes v250 = pattern(250, 1), v251 = pattern(251, 2);
    ASSERT_EQ(stream_put_data_item(pair.writer, 9, v250.data(), 250, 0), STREAM_OK);
    ASSERT_EQ(stream_put_data_item(pair.writer, 9, v251.data(), 251, 0), STREAM_OK);
    // A null text is not refused: it goes out as an item of code 134 without data.
    ASSERT_EQ(stream_put_text_item(pair.writer, nullptr, 0), STREAM_OK);
    ASSERT_EQ(stream_put_text_item(pair.writer, "", 0), STREAM_OK);
    // A long value of total 0 still has its start, length and end items, but no chunk item between
    // them.
    ASSERT_EQ(stream_put_long_start(pair.writer, 11, 0, 0), STREAM_OK);
    ASSERT_EQ(stream_put_long_end(pair.writer, 0), STREAM_OK);
    ASSERT_EQ(stream_put_int32_item(pair.writer, 12, -2, 0), STREAM_OK);
    ASSERT_EQ(stream_flush(pair.writer), 0);
    Bytes body;
    // The 4-byte headers are cut off, so the comparison covers the items alone and does not depend
    // on where the writer began a new packet.
    for (const Bytes& p : pair.writer_connection->sent) body.insert(body.end(), p.begin() + 4, p.end());
    Bytes expected = item(9, v250);
    // The long start is 252 and the code 9. The length item follows: 5 counts its code 192 and
    // four bytes, and those hold the total 251, low byte first.
    expected.insert(expected.end(), {252, 9, 5, 192, 251, 0, 0, 0});
    // 251 bytes split into a full chunk of 250 and one of a single byte, so the two 193 items have
    // length bytes 251 and 2.
    Bytes first(v251.begin(), v251.begin() + 250), last(v251.begin() + 250, v251.end());
    for (const Bytes& part : {item(193, first), item(193, last), item(194, {}), item(134, {}), item(134, {})}) {
      expected.insert(expected.end(), part.begin(), part.end());
    }
    // The value -2 is 0xFFFFFFFE in 32 bits and is written low byte first, hence FE FF FF FF.
    for (const Bytes& part : {Bytes{252, 11}, item(192, {0, 0, 0, 0}), item(194, {}), item(12, {0xFE, 0xFF, 0xFF, 0xFF})}) {
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(body, expected);
  });
}

TEST(StreamItems, LongValuesWrittenInPieces) {
  in_task([] {
    CommHarness harness(600);
    Pair pair(harness);
    const Bytes value = pattern(2000, 7);
    ASSERT_EQ(stream_put_long_start(pair.writer, 40, 2000, 0), STREAM_OK);
    // Six pieces of 333 bytes make 1998, and the seventh has the last 2. The pieces fit neither
    // the 250-byte chunk items nor the 600-byte packets.
    for (size_t at = 0; at < value.size(); at += 333) {
      const size_t n = std::min<size_t>(333, value.size() - at);
      ASSERT_EQ(stream_put_long_chunk(pair.writer, value.data() + at, static_cast<uint32_t>(n), 0), STREAM_OK);
    }
    // Beyond the announced total: ignored.
    ASSERT_EQ(stream_put_long_chunk(pair.writer, value.data(), 10, 0), STREAM_OK);
    ASSERT_EQ(stream_put_long_end(pair.writer, 0), STREAM_OK);
    // A value ended short is padded so that the stream stays readable, and reported.
    ASSERT_EQ(stream_put_long_start(pair.writer, 41, 600, 0), STREAM_OK);
    // 260 of the 600 announced bytes are given, so stream_put_long_end has to supply 340 zeros,
    // and its failure result is the caller's only sign of that.
    ASSERT_EQ(stream_put_long_chunk(pair.writer, value.data(), 260, 0), STREAM_OK);
    EXPECT_EQ(stream_put_long_end(pair.writer, 0), STREAM_FAILURE);
    ASSERT_EQ(stream_put_empty_item(pair.writer, 42, 0), STREAM_OK);
    ASSERT_EQ(stream_flush(pair.writer), 0);
    pair.carry();
    EXPECT_EQ(read_value(pair.reader, 1000).data, value);
    Bytes padded(value.begin(), value.begin() + 260);
    padded.resize(600, 0);
    EXPECT_EQ(read_value(pair.reader, 1000).data, padded);
    // Reading code 42 here shows that the padding had the right size. With a byte too many or too
    // few the reader would be out of step at this item.
    EXPECT_EQ(read_value(pair.reader, 1).code, 42);
  });
}

struct ReaderCase {
  const char* name;
  // What follows the long start {252, 30} on the wire, which the test itself puts in front.
  std::vector<Bytes> items;
  int32_t start_result;    // stream_get_long_start after the start item
  int32_t end_result;      // stream_get_long_end after one chunk read
  // The largest total the caller accepts; UINT32_MAX lets every 32-bit total through.
  uint32_t limit;
};

TEST(StreamItems, LongFormReadersRefuseWhatIsNotTheirs) {
  // Totals are stored low byte first: {0, 0, 1, 0} is 65536, one above that case's limit of 65535.
  // In the chunk case the announced 4 bytes arrive under code 77 instead of 193, which shows only
  // after the start has succeeded.
  const std::vector<ReaderCase> cases = {
      {"no length item", {item(193, {1})}, STREAM_FAILURE, STREAM_OK, UINT32_MAX},
      {"length item of 3 bytes", {item(192, {1, 0, 0})}, STREAM_FAILURE, STREAM_OK, UINT32_MAX},
      {"chunk of another code", {item(192, {4, 0, 0, 0}), item(77, {1, 2, 3, 4}), item(194, {})}, STREAM_OK,
       STREAM_FAILURE, UINT32_MAX},
      {"total above the limit", {item(192, {0, 0, 1, 0}), item(193, {1}), item(194, {})}, STREAM_FAILURE, STREAM_OK,
       65535},
  };
  in_task([&] {
    for (const ReaderCase& c : cases) {
      CommHarness harness;
      TestLink& link = *harness.link();
      TestConnection* connection = nullptr;
      SessionStream* session = harness.accept(&link, &connection);
      Bytes body(107, 0);
      connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, body));
      Bytes items = {252, 30};
      for (const Bytes& i : c.items) items.insert(items.end(), i.begin(), i.end());
      connection->deliver(data_packet(1, items));
      StreamItemRecord start;
      ASSERT_EQ(stream_get_item(session, &start), STREAM_OK) << c.name;
      ASSERT_EQ(start.length, ITEM_DATA_LONG_START) << c.name;
      EXPECT_EQ(start.data, nullptr) << c.name;
      uint32_t total = 0;
      EXPECT_EQ(stream_get_long_start(session, &total, c.limit), c.start_result) << c.name;
      // The value was refused at its start, so there is no chunk or end to read and end_result is
      // not looked at.
      if (c.start_result != STREAM_OK) continue;
      uint8_t buffer[8];
      EXPECT_EQ(stream_get_long_chunk(session, buffer, sizeof buffer), 0u) << c.name;
      EXPECT_EQ(stream_get_long_end(session), c.end_result) << c.name;
    }
  });
}

// Item lengths that do not fit their packet end the session; nothing is read beyond it.
TEST(StreamItems, MalformedItemsDropTheSession) {
  // A length of 0 has no room even for the code. A length of 10 has only 3 bytes behind it, a 3
  // has none, and a long start needs a second byte for its code.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"length 0", {0, 5}},
      {"length beyond the packet", {10, 5, 1, 2}},
      {"length byte alone", {3}},
      {"long start without its code", {252}},
  };
  in_task([&] {
    for (const auto& [name, items] : cases) {
      CommHarness harness;
      TestLink& link = *harness.link();
      TestConnection* connection = nullptr;
      RecordingOwner* owner = nullptr;
      SessionStream* session = harness.accept(&link, &connection, &owner);
      connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, Bytes(107, 0)));
      connection->deliver(data_packet(1, items));
      StreamItemRecord record;
      EXPECT_EQ(stream_get_item(session, &record), STREAM_FAILURE) << name;
      // The whole list is compared in order, so a missing, repeated or additional event fails as
      // well.
      EXPECT_EQ(owner->events(), (std::vector<int32_t>{7, 1, 3})) << name;
      EXPECT_EQ(comm_session_status(session), SESSION_STATUS_ENDED) << name;
      // Only the read that meets the bad item returns STREAM_FAILURE; the next one finds the
      // session ended and reports a lost connection.
      EXPECT_EQ(stream_get_item(session, &record), STREAM_CONNECTION_LOST) << name;
    }
  });
}

TEST(StreamItems, LengthBytesAbove252ReadLikeALongStart) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(&link, &connection);
    connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, Bytes(107, 0)));
    Bytes items = {255, 3};
    // An ordinary item right behind the pair {255, 3} shows that exactly two bytes were used up.
    // Taken as a plain length, 255 would reach far beyond the packet.
    const Bytes next = item(4, {1});
    items.insert(items.end(), next.begin(), next.end());
    connection->deliver(data_packet(1, items));
    uint8_t code = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(stream_get_item_checked(session, &code, &length, &data), STREAM_OK);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(length, ITEM_DATA_LONG_START);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(stream_get_item_checked(session, &code, &length, &data), STREAM_OK);
    EXPECT_EQ(code, 4);
  });
}

TEST(StreamItems, DisconnectItemSilencesLinkErrors) {
  in_task([] {
    CommHarness harness;
    callback_log().diagnostics = true;
    Pair pair(harness);
    // Error 10054 has a message of its own that carries only the session number. The 7 used below
    // goes into the general message together with the session's name.
    comm_link_error_report(pair.writer, 10054);
    EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_SESSION_RESET, comm_session_number(pair.writer))));
    comm_session_set_name(pair.writer, "conn1");
    comm_link_error_report(pair.writer, 7);
    EXPECT_TRUE(has_line(take_lines(),
                         message_text(MSG_COMM_SESSION_ERROR_NAMED, comm_session_number(pair.writer), "conn1", 7)));
    // The item is put but not flushed, so writing it is enough to silence the session. The error
    // that follows is the same 10054 that gave a line at the start of the test.
    ASSERT_EQ(stream_put_empty_item(pair.writer, STREAM_ITEM_DISCONNECT, 0), STREAM_OK);
    comm_link_error_report(pair.writer, 10054);
    EXPECT_TRUE(take_lines().empty());
  });
}

// ---- The independent codec -------------------------------------------------------------

std::string codec_path() {
  // __FILE__ is whatever path the compiler was given, so it may be relative, and then it says
  // nothing about the directory the test is run from.
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) {
    // Compiled with paths relative to the build directory of the tests, where the
    // executable lives.
    source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
  }
  return (source.parent_path() / "item_codec.py").string();
}

// Runs the command through the shell and returns its standard output. If the pipe cannot be opened
// the result is empty and no failure is recorded here; the caller's own check has to catch it.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output is read to its end first, so the child is not cut off while writing. pclose gives
  // the exit status, and anything but 0 fails the test.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// The process number keeps test processes that run side by side apart. Within one process a tag
// gives the same path each time, so the tests remove their files after each packet size.
std::string temp_file(const char* tag) {
  return (std::filesystem::temp_directory_path() / (std::string("rowan-comm-") + tag + "-" + std::to_string(getpid())))
      .string();
}

std::vector<Value> oracle_values() {
  std::vector<Value> values;
  for (uint32_t n : {0u, 1u, 249u, 250u, 251u, 252u, 499u, 500u, 501u, 3000u, 70000u}) {
    // Codes run from 1 to 180, clear of the long form's own: length 0 gets code 1, 251 gets 72 and
    // 70000 gets 161.
    values.push_back({static_cast<uint8_t>(n % 180 + 1), pattern(n, n * 3)});
  }
  return values;
}

TEST(StreamItemsOracle, PythonDecoderReadsWhatWeWrite) {
  for (uint16_t size : {300, 1460, 16000}) {
    TASK_TRACE(size);
    const std::vector<Value> values = oracle_values();
    Bytes wire;
    in_task([&] {
      CommHarness harness(size);
      Pair pair(harness);
      write_values(pair.writer, values);
      for (const Bytes& p : pair.writer_connection->sent) wire.insert(wire.end(), p.begin(), p.end());
    });
    const std::string file = temp_file("decode");
    // The stream is a temporary, destroyed at the end of this statement. That closes the file, so
    // all bytes are in it before the decoder starts.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wire.data()), wire.size());
    std::string expected;
    for (const Value& v : values) expected += std::to_string(v.code) + " " + hex(v.data) + "\n";
    EXPECT_EQ(run("python3 " + codec_path() + " decode " + file), expected);
    std::filesystem::remove(file);
  }
}

TEST(StreamItemsOracle, WeReadWhatThePythonEncoderWrites) {
  for (uint16_t size : {300, 1460, 16000}) {
    TASK_TRACE(size);
    const std::vector<Value> values = oracle_values();
    const std::string input = temp_file("values"), file = temp_file("encode");
    {
      // The enclosing block closes this file before the shell opens it as the encoder's input;
      // otherwise the last lines could still be in the stream's buffer.
      std::ofstream lines(input);
      for (const Value& v : values) lines << int(v.code) << " " << hex(v.data) << "\n";
    }
    run("python3 " + codec_path() + " encode " + std::to_string(size) + " " + file + " < " + input);
    std::ifstream in(file, std::ios::binary);
    const Bytes wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(input);
    std::filesystem::remove(file);
    // With no bytes the delivery loop would not run once, so a missing or empty encoder file is
    // stopped here.
    ASSERT_FALSE(wire.empty());
    in_task([&] {
      CommHarness harness(size);
      Pair pair(harness);
      size_t at = 0;
      while (at + 4 <= wire.size()) {
        // The length in the header includes the header's 4 bytes, so it is both the size of the
        // slice to deliver and the step to the next packet.
        const size_t length = static_cast<size_t>((wire[at + 2] << 8) | wire[at + 3]);
        ASSERT_TRUE(pair.reader_connection->deliver(Bytes(wire.begin() + at, wire.begin() + at + length)));
        at += length;
      }
      for (const Value& expected : values) {
        const Value got = read_value(pair.reader, 1000);
        EXPECT_EQ(got.code, expected.code);
        EXPECT_EQ(got.data, expected.data);
      }
    });
  }
}

}  // namespace items_test
