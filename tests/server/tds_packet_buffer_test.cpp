// The TDS packet buffer over a test link: token headers of every length class, integers in
// both byte orders, values and deferred chunks split across packets at every boundary,
// chunked parameters, attention, message ends and lying or truncated input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/tds_packet_buffer.h"
#include "tds_test_support.h"

namespace tds_packet_buffer_test {

using tds_test::TestTdsLink;
using Bytes = std::vector<uint8_t>;

// Drives TdsPacketBuffer over a TestTdsLink that hands it queued packets and records what it
// writes. The reading tests build a message as plain bytes, cut it at chosen offsets and check
// that the values come out the same wherever the cuts fall. The writing tests compare the link's
// collected output with a byte string built by hand. The buffer is given the address of the byte
// order flags and of the link, so both are declared before it and outlive it. Failure tests also
// check what a read returns after the failure and which packets stay queued.
TEST(TdsTokenClass, ClassesAndSizesFollowTheTokenByte) {
  struct Row { uint8_t token; TdsTokenClass cls; int size; };
  // For a fixed token the size is that of its body, so DONE gives 8. For the length classes it is
  // the size of the length prefix, so 0xAD gives 2 whatever its body holds.
  const Row rows[] = {
      {0xD1, TDS_TOKEN_NO_LENGTH, 0},  // ROW
      {0xD7, TDS_TOKEN_NO_LENGTH, 0},  // PARAMS
      {0xFD, TDS_TOKEN_FIXED, 8},      // DONE
      {0xFE, TDS_TOKEN_FIXED, 8},      // DONEPROC
      {0x79, TDS_TOKEN_FIXED, 4},      // RETURNSTATUS
      {0x30, TDS_TOKEN_FIXED, 1},
      {0x34, TDS_TOKEN_FIXED, 2},
      {0xAD, TDS_TOKEN_LENGTH2, 2},    // LOGINACK
      {0xE2, TDS_TOKEN_LENGTH2, 2},    // CAPABILITY
      {0xEE, TDS_TOKEN_LENGTH2, 2},    // ROWFMT
      {0x61, TDS_TOKEN_LENGTH2, 2},    // ROWFMT2 reads as ROWFMT
      {0x21, TDS_TOKEN_LENGTH4, 4},    // LANGUAGE
      {0x20, TDS_TOKEN_LENGTH4, 4},
      {0x63, TDS_TOKEN_LENGTH4, 4},
      {0x24, TDS_TOKEN_LENGTH1, 1},
      {0x71, TDS_TOKEN_FIXED, 1},      // LOGOUT
      {0x2A, TDS_TOKEN_LENGTH1, 1},
      {0x64, TDS_TOKEN_LENGTH1, 1},
  };
  for (const Row& r : rows) {
    // Starts at -1 so that a call that leaves the size unset cannot pass for a token of size 0.
    int size = -1;
    // The cast makes the token print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(tds_token_class(r.token, &size), r.cls) << std::hex << int(r.token);
    EXPECT_EQ(size, r.size) << std::hex << int(r.token);
  }
}

TEST(TdsPacketHeader, LengthsAreCheckedAgainstTheBytesAvailable) {
  // Bytes 2 and 3 hold the packet length, high byte first, and count the 8-byte header: 10 here
  // leaves 2 data bytes.
  const uint8_t ok[] = {15, 1, 0, 10, 0, 0, 0, 0, 0xAA, 0xBB};
  TdsPacket p;
  ASSERT_TRUE(tds_parse_packet_header(ok, sizeof ok, &p));
  EXPECT_EQ(p.type, 15);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.length, 2);
  EXPECT_EQ(p.data[1], 0xBB);
  // Shared by the refused headers below; its data pointer must still be null after them.
  TdsPacket untouched;
  EXPECT_FALSE(tds_parse_packet_header(ok, 9, &untouched));   // says 10, holds 9
  EXPECT_FALSE(tds_parse_packet_header(ok, 7, &untouched));   // short header
  const uint8_t small[] = {15, 1, 0, 7, 0, 0, 0, 0};          // below the header size
  EXPECT_FALSE(tds_parse_packet_header(small, sizeof small, &untouched));
  EXPECT_EQ(untouched.data, nullptr);
}

// A message with one item of every kind the reader decodes.
Bytes mixed_message(bool big) {
  Bytes m;
  // For 3 this gives 00 03 in big order and 03 00 otherwise.
  auto put2 = [&](uint16_t v) {
    if (big) { m.push_back(uint8_t(v >> 8)); m.push_back(uint8_t(v)); }
    else { m.push_back(uint8_t(v)); m.push_back(uint8_t(v >> 8)); }
  };
  // The shift runs 24, 16, 8, 0 for big order and 0, 8, 16, 24 for little, so a length of 5 is 00
  // 00 00 05 or 05 00 00 00.
  auto put4 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(v >> (8 * (big ? 3 - i : i))));
  };
  m.push_back(0x21); put4(5); for (char c : std::string("hello")) m.push_back(uint8_t(c));
  m.push_back(0xE2); put2(3); m.insert(m.end(), {1, 2, 3});
  m.push_back(0x2A); m.push_back(1); m.push_back(0);
  // A fixed token carries no length. Its 8 bytes are two 2-byte fields and one 4-byte field, and
  // each field is swapped on its own.
  m.push_back(0xFD); put2(0x0010); put2(0); put4(0x01020304);
  // These integers belong to no token, so they check that reading goes on once a token's body is
  // used up.
  put2(0xBEEF); put4(0xCAFEF00D);
  m.push_back(4); for (char c : std::string("sa12")) m.push_back(uint8_t(c));
  // A bare token byte comes last, so the message ends right after a token without a body.
  m.push_back(0xD1);
  return m;
}

// Reads the items in the exact order mixed_message writes them, so the two must change together. A
// failed ASSERT leaves just this helper, not the calling test; the trace text then tells which cut
// was being read.
void read_mixed(TdsPacketBuffer& b, const std::string& where) {
  SCOPED_TRACE(where);
  uint8_t t; uint32_t len; uint8_t data[8];
  ASSERT_TRUE(b.tds_read_token(&t, &len));
  EXPECT_EQ(t, 0x21); EXPECT_EQ(len, 5u);
  ASSERT_TRUE(b.tds_read_bytes(5, data));
  EXPECT_EQ(std::memcmp(data, "hello", 5), 0);
  EXPECT_EQ(b.token_remaining(), 0u);
  ASSERT_TRUE(b.tds_read_token(&t, &len));
  EXPECT_EQ(t, 0xE2); EXPECT_EQ(len, 3u);
  // The pointer must cover all three bytes in one piece even when a cut falls between them. No
  // skip follows, yet the next token read has to give 0x2A.
  const uint8_t* p = b.tds_peek_bytes(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 1); EXPECT_EQ(p[2], 3);
  ASSERT_TRUE(b.tds_read_token(&t, &len));
  EXPECT_EQ(t, 0x2A); EXPECT_EQ(len, 1u);
  ASSERT_TRUE(b.tds_skip(1));
  // Two looks at the same byte with different guesses: neither may consume it, as the read below
  // still expects 0xFD.
  EXPECT_TRUE(b.tds_peek_token(0xFD));
  EXPECT_FALSE(b.tds_peek_token(0xFE));
  ASSERT_TRUE(b.tds_read_token(&t, &len));
  EXPECT_EQ(t, 0xFD); EXPECT_EQ(len, 8u);
  // The reads of 2, 2 and 4 bytes use up the 8 of the token, so the remaining count comes down to
  // 0.
  EXPECT_EQ(b.tds_read_int(2), 0x10u);
  EXPECT_EQ(b.tds_read_int(2), 0u);
  EXPECT_EQ(b.tds_read_int(4), 0x01020304u);
  EXPECT_EQ(b.token_remaining(), 0u);
  EXPECT_EQ(b.tds_read_int(2), 0xBEEFu);
  EXPECT_EQ(b.tds_read_int(4), 0xCAFEF00Du);
  uint8_t slen; const uint8_t* s;
  ASSERT_TRUE(b.tds_read_string1(&slen, &s));
  ASSERT_EQ(slen, 4);
  // Compared by length, since the string in the message has no terminating zero.
  EXPECT_EQ(std::memcmp(s, "sa12", 4), 0);
  // One byte is still to come. With a cut just before it, the current packet is used up but the
  // message is not.
  EXPECT_FALSE(b.tds_at_message_end());
  ASSERT_TRUE(b.tds_read_token(&t, &len));
  EXPECT_EQ(t, 0xD1); EXPECT_EQ(len, 0u);
  EXPECT_TRUE(b.tds_at_message_end());
  // Looking for a token at the message end answers false and must not count as a failure, as the
  // next check shows.
  EXPECT_FALSE(b.tds_peek_token(0xD1));
  EXPECT_FALSE(b.failed());
}

TEST(TdsPacketBuffer, EveryItemReadsAcrossEveryPacketBoundaryInBothByteOrders) {
  // The two integer sizes have separate order flags; here both are clear or both are set.
  for (uint32_t flags : {0u, TDS_ORDER_INT2_BIG | TDS_ORDER_INT4_BIG}) {
    const Bytes m = mixed_message(flags != 0);
    // One cut at every offset, then pairs of adjacent cuts (one-byte packets in between).
    for (size_t cut = 0; cut <= m.size(); ++cut) {
      // Zero stands for no second cut. With cut 10 and second 11 the packets hold 10, 1 and 29 of
      // the 40 bytes.
      for (size_t second : {size_t(0), cut + 1}) {
        std::vector<size_t> cuts{cut};
        if (second != 0 && second < m.size()) cuts.push_back(second);
        TestTdsLink link;
        link.add_message(m, cuts);
        TdsPacketBuffer b(&link, &flags);
        read_mixed(b, "flags " + std::to_string(flags) + " cut " + std::to_string(cut) +
                          " second " + std::to_string(second));
        // A cut at the message size adds an empty last packet, which must have been taken too.
        EXPECT_EQ(link.pending_packets(), 0u);
      }
    }
  }
}

TEST(TdsPacketBuffer, ValueOf250IsDeferredAnd249IsGivenInPlace) {
  for (uint32_t n : {249u, 250u}) {
    // Cut 0 gives an empty first packet. Cut 249 gives an empty last packet for the shorter value
    // and leaves one byte in it for the longer.
    for (size_t cut : {size_t(0), size_t(1), size_t(100), size_t(248), size_t(249)}) {
      Bytes m(n);
      // Because 7 is odd, the pattern does not repeat within 256 bytes, so a lost, doubled or
      // shifted byte shows up in the comparison.
      for (uint32_t i = 0; i < n; ++i) m[i] = uint8_t(i * 7 + 1);
      TestTdsLink link;
      link.add_message(m, {cut});
      uint32_t flags = 0;
      TdsPacketBuffer b(&link, &flags);
      const uint8_t* data; uint32_t len;
      ASSERT_TRUE(b.tds_read_value(n, &data, &len));
      Bytes got(n);
      // The value has to lie in one piece behind the pointer, also when it came in two packets.
      if (n == 249) {
        ASSERT_EQ(len, 249u);
        ASSERT_NE(data, nullptr);
        std::memcpy(got.data(), data, n);
      } else {
        // The length is a marker here, not a byte count; the real size comes from deferred_total.
        EXPECT_EQ(len, TDS_LONG_VALUE_LENGTH);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(b.deferred_total(), 250u);
        size_t done = 0, count = 0;
        while (done < n) {
          // A read may give fewer than the 33 bytes asked for, so the loop advances by the count.
          // The check that it is above 0 keeps the loop from running forever.
          ASSERT_TRUE(b.tds_read_deferred(33, got.data() + done, &count));
          ASSERT_GT(count, 0u);
          done += count;
        }
        EXPECT_EQ(b.deferred_total(), 0u);
      }
      EXPECT_EQ(got, m) << "n " << n << " cut " << cut;
      EXPECT_TRUE(b.tds_at_message_end());
    }
  }
}

TEST(TdsPacketBuffer, ChunkedParameterOf100And50ReadsAs150AtEveryBoundary) {
  Bytes m;
  auto put4 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) m.push_back(uint8_t(v >> (8 * i))); };
  Bytes value(150);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i ^ 0x5A);
  // The top bit of a chunk length says that more chunks follow, so 100 is sent as 0x80000064. The
  // final 50 goes without it.
  put4(0x80000000u | 100);
  m.insert(m.end(), value.begin(), value.begin() + 100);
  put4(0x80000000u);  // an empty chunk in the middle, more to come
  put4(50);
  m.insert(m.end(), value.begin() + 100, value.end());
  m.push_back(0xD7);
  for (size_t cut = 0; cut <= m.size(); ++cut) {
    TestTdsLink link;
    link.add_message(m, {cut});
    uint32_t flags = 0;
    TdsPacketBuffer b(&link, &flags);
    // Must be set before the first length is read, since it tells the buffer that the value comes
    // in chunks.
    b.set_chunk_flags(TDS_CHUNKED);
    Bytes got;
    uint8_t piece[64];
    // Zero means the value is over. The empty middle chunk must therefore be passed over inside
    // the call, or the loop would stop after 100 bytes.
    for (uint32_t chunk; (chunk = b.tds_next_chunk_length()) != 0;) {
      while (b.deferred_total() > 0) {
        size_t count = 0;
        ASSERT_TRUE(b.tds_read_deferred(sizeof piece, piece, &count));
        got.insert(got.end(), piece, piece + count);
      }
    }
    EXPECT_EQ(got, value) << "cut " << cut;
    EXPECT_TRUE(b.chunk_flags() & TDS_CHUNKED_LAST_SEEN);
    // The chunk flags outlast the value itself; this call, with nothing left to skip, clears them.
    EXPECT_TRUE(b.tds_skip_deferred());
    EXPECT_EQ(b.chunk_flags(), 0);
    EXPECT_TRUE(b.tds_peek_token(0xD7));
  }
}

TEST(TdsPacketBuffer, DeferredChunksMixMemoryAndPacketsAndOwnedBlocksAreFreed) {
  TestTdsLink link;
  // The cut leaves 'x' in the first packet, so the bytes deferred from the input below span two
  // packets.
  link.add_message({'x', 'y', 'z', 0xFD}, {1});
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  static const uint8_t held[] = {'a', 'b'};
  auto* owned = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(owned, "cde", 3);
  // The last argument says whether the buffer takes over the block. The static bytes must not be
  // freed; the malloc block passes to the buffer.
  ASSERT_TRUE(b.tds_defer(2, held, false));
  ASSERT_TRUE(b.tds_defer(3, owned, true));
  // Instead of dropping the three input bytes, this puts them behind the chunks in memory: 2 + 3 +
  // 3 makes 8.
  ASSERT_TRUE(b.tds_skip(3, TDS_SKIP_DEFER));
  EXPECT_EQ(b.deferred_total(), 8u);
  std::string got;
  uint8_t buf[8];
  size_t count;
  while (b.deferred_total() > 0) {
    ASSERT_TRUE(b.tds_read_deferred(sizeof buf, buf, &count));
    got.append(reinterpret_cast<char*>(buf), count);
  }
  EXPECT_EQ(got, "abcdexyz");
  EXPECT_TRUE(b.tds_peek_token(0xFD));
  // An owned block left unread is freed when the buffer goes (ASan shows a leak otherwise).
  ASSERT_TRUE(b.tds_defer(4, static_cast<uint8_t*>(std::malloc(4)), true));
}

TEST(TdsPacketBuffer, LyingLengthsFailAtTheMessageEndWithoutReadingTheNextMessage) {
  struct Case { const char* what; Bytes message; };
  const Case cases[] = {
      {"token length past the end", {0x21, 200, 0, 0, 0, 'a'}},
      {"length prefix cut short", {0xE2, 0x05}},
      {"string1 longer than the rest", {9, 'a', 'b'}},
      {"empty message", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTdsLink link;
    // A message of one byte or less is left whole; the others break after the first byte, so the
    // failure is met in a second packet.
    link.add_message(c.message, c.message.size() > 1 ? std::vector<size_t>{1} : std::vector<size_t>{});
    link.add_message({0xFD, 1, 2, 3}, {});  // the next message must stay unread
    uint32_t flags = 0;
    TdsPacketBuffer b(&link, &flags);
    uint8_t t; uint32_t len; uint8_t slen; const uint8_t* s;
    // Larger than the 200 bytes the first case claims, so the claimed length itself fits the
    // target.
    Bytes sink(300, 0xEE);
    bool ok;
    // A first byte below 0x20 picks the string case, whose length byte is 9. The empty message
    // goes the token way.
    if (c.message.size() > 0 && c.message[0] < 0x20) {
      ok = b.tds_read_string1(&slen, &s);
    } else {
      // The length is used only if the token was read; a cut-off prefix or an empty message stops
      // at the first call.
      ok = b.tds_read_token(&t, &len) && b.tds_read_bytes(len, sink.data());
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(b.failed());
    EXPECT_TRUE(b.tds_at_message_end());
    // Once failed, reads give 0 or null, and the single packet of the next message is still queued
    // afterwards.
    EXPECT_EQ(b.tds_read_int(4), 0u);
    EXPECT_EQ(b.tds_peek_bytes(4), nullptr);
    EXPECT_EQ(link.pending_packets(), 1u);
  }
}

TEST(TdsPacketBuffer, StreamFailureGivesAnEmptyLastPacket) {
  TestTdsLink link;
  link.add_message({1, 2}, {1});
  link.add_raw_packet({15, 1, 0, 40, 0, 0, 0, 0, 1});  // says 40 bytes, holds 9
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  // The two bytes come from two packets, low byte first.
  EXPECT_EQ(b.tds_read_int(2), 0x0201u);
  EXPECT_TRUE(b.tds_at_message_end());
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(b.tds_read_bytes(4, out));  // the bad packet
  // The array was filled with 9, so a 0 shows that a failed read clears the target instead of
  // leaving old bytes.
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.packet_status(), TDS_STATUS_LAST);
  EXPECT_FALSE(b.tds_next_packet());
}

TEST(TdsPacketBuffer, DiscardDropsTheRestOfTheMessageOnly) {
  TestTdsLink link;
  link.add_message(Bytes(40, 7), {10, 20, 30});
  link.add_message({0xFD}, {});
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  // Takes the first of four packets, leaving three of this message for the discard to remove.
  b.tds_read_int(1);
  // Deferred bytes and chunk flags are set up without being used, so the checks show that the
  // discard resets them as well.
  b.tds_defer(5, nullptr, false);
  b.set_chunk_flags(TDS_CHUNKED);
  b.tds_discard_message();
  EXPECT_EQ(b.deferred_total(), 0u);
  EXPECT_EQ(b.chunk_flags(), 0);
  EXPECT_EQ(b.mode(), TDS_MODE_NORMAL);
  EXPECT_EQ(link.pending_packets(), 1u);
  EXPECT_FALSE(b.failed());
  EXPECT_EQ(b.tds_read_int(1), 0xFDu);  // the next message begins
}

TEST(TdsPacketBuffer, DeferredChunkTableFullIsAFailureNotAnOverrun) {
  TestTdsLink link;
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  for (size_t i = 0; i < TDS_MAX_DEFERRED_CHUNKS; ++i) ASSERT_TRUE(b.tds_defer(1, nullptr, false));
  // The test keeps no pointer to this block, so freeing it falls to the buffer even though the
  // chunk is refused.
  EXPECT_FALSE(b.tds_defer(1, static_cast<uint8_t*>(std::malloc(1)), true));
  EXPECT_TRUE(b.failed());
}

TEST(TdsPacketBuffer, AttentionInTheMiddleOfAMessageMarksDoneAndEndsTheRequest) {
  TestTdsLink link;
  link.add_message({1, 2, 3, 4}, {2});
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  b.tds_read_int(2);
  uint16_t status = 0x0001;
  b.tds_check_attention(&status);
  EXPECT_EQ(status, 0x0001);
  // Announces a 10-byte body and writes none of it, so 10 bytes are still owed when the cancel
  // arrives.
  ASSERT_TRUE(b.tds_put_token(0xE5, 10));
  EXPECT_EQ(b.output_padding(), 10u);
  link.cancelled = true;
  b.tds_check_attention(&status);
  // 0x0020 is added to the status and the 0x0001 already there is kept.
  EXPECT_EQ(status, 0x0021);
  EXPECT_EQ(link.cancel_ends, 1);
  EXPECT_EQ(b.output_padding(), 0u);
}

TEST(TdsPacketBuffer, WritesPrefixTokensInTheClientsByteOrder) {
  for (uint32_t flags : {0u, TDS_ORDER_INT2_BIG | TDS_ORDER_INT4_BIG}) {
    const bool big = flags != 0;
    TestTdsLink link;  // a 7-byte send buffer: every write crosses packets
    TdsPacketBuffer b(&link, &flags);
    ASSERT_TRUE(b.tds_put_token(0xAD, 0x0102));
    // This token is written with a four-byte length, although the reading side gives it a two-byte
    // one.
    ASSERT_TRUE(b.tds_put_token(0x61, 0x01020304));
    ASSERT_TRUE(b.tds_put_token(0x2A, 1));
    // Fixed tokens and those without a length get the token byte alone; the length argument leaves
    // no trace in the output.
    ASSERT_TRUE(b.tds_put_token(0x71, 1));
    ASSERT_TRUE(b.tds_put_token(0xFD, 8));
    ASSERT_TRUE(b.tds_put_token(0xD1, 0));
    ASSERT_TRUE(b.tds_put_bytes("ab", 2));
    ASSERT_TRUE(b.tds_put_int(0xA1B2, 2));
    // The expected bytes hold nothing of these two calls, so a refused token must not leave even
    // its first byte behind.
    EXPECT_FALSE(b.tds_put_token(0x2A, 256));     // does not fit a one-byte prefix
    EXPECT_FALSE(b.tds_put_token(0xAD, 0x10000)); // nor a two-byte one
    Bytes want{0xAD};
    if (big) want.insert(want.end(), {0x01, 0x02}); else want.insert(want.end(), {0x02, 0x01});
    want.push_back(0x61);
    if (big) want.insert(want.end(), {1, 2, 3, 4}); else want.insert(want.end(), {4, 3, 2, 1});
    want.insert(want.end(), {0x2A, 1, 0x71, 0xFD, 0xD1, 'a', 'b'});
    if (big) want.insert(want.end(), {0xA1, 0xB2}); else want.insert(want.end(), {0xB2, 0xA1});
    EXPECT_EQ(link.output(), want);
    EXPECT_EQ(link.last_type, TDS_PACKET_RESPONSE);
  }
}

TEST(TdsPacketBuffer, LongValuesAreWrittenInChunksWithTheMoreBit) {
  TestTdsLink link;
  link.set_send_size(512);
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  Bytes value(600);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i);
  b.set_chunk_flags(TDS_CHUNKED);
  // The more bit follows from this count: after 500 of 600 bytes 100 remain, so the first chunk
  // has it and the second does not.
  b.set_chunk_remaining(600);
  ASSERT_TRUE(b.tds_put_long_bytes(value.data(), 500));
  ASSERT_TRUE(b.tds_put_long_bytes(value.data() + 500, 100));
  b.set_chunk_flags(0);
  ASSERT_TRUE(b.tds_put_text_pointer(nullptr, 0));
  const uint8_t ptr[3] = {9, 8, 7};
  ASSERT_TRUE(b.tds_put_text_pointer(ptr, 3));
  const Bytes& out = link.output();
  // 500 is 0x1F4, sent low byte first with the top bit set in the last byte.
  Bytes want{0xF4, 0x01, 0x00, 0x80};
  want.insert(want.end(), value.begin(), value.begin() + 500);
  want.insert(want.end(), {100, 0, 0, 0});
  want.insert(want.end(), value.begin() + 500, value.end());
  // A null pointer is written as length 16, 16 zero bytes and then the same 8 zero bytes that
  // follow a real pointer, 24 in all.
  want.push_back(16);
  want.insert(want.end(), 24, 0);
  want.insert(want.end(), {3, 9, 8, 7});
  want.insert(want.end(), 8, 0);
  EXPECT_EQ(out, want);
}

TEST(TdsPacketBuffer, FailedWritesReportFailure) {
  TestTdsLink link;
  // Makes the link return null when asked for send space.
  link.fail_writes = true;
  uint32_t flags = 0;
  TdsPacketBuffer b(&link, &flags);
  EXPECT_FALSE(b.tds_put_token(0xFD, 8));
  EXPECT_TRUE(b.failed());
  EXPECT_FALSE(b.tds_put_bytes("x", 1));
}

}  // namespace tds_packet_buffer_test
