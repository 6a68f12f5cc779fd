// Discovery datagrams: the probe's layout and its checks, the field block, and the
// responder's decision for queries, answers and probes in each mode. Byte arrays only; no
// datagram leaves the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/udp_discovery.h"

namespace udp_discovery_test {

using Bytes = std::vector<uint8_t>;

// Builds into a full-size buffer and then shrinks it to the length the builder reports, so the
// vector's size is the datagram's size. A failure is recorded with EXPECT because ASSERT cannot be
// used in a function that returns a value.
Bytes probe(const char* name, uint16_t port, bool reply) {
  Bytes out(UDP_DATAGRAM_SIZE);
  uint32_t length = 0;
  EXPECT_NE(udp_probe_build(name, port, out.data(), static_cast<uint32_t>(out.size()), &length, reply), nullptr);
  out.resize(length);
  return out;
}

// Makes three shapes of query. udp_query_build ends the datagram with a 6-byte field block header.
// With `block` false that header is cut off and `kinds` is ignored; with kinds given it is cut off
// too, because udp_fields_append writes a header of its own before the fields.
Bytes query(const char* name, const std::vector<uint8_t>& kinds, bool block) {
  Bytes out(UDP_DATAGRAM_SIZE);
  uint32_t length = udp_query_build(name, out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_GT(length, 0u);
  if (!block) {
    length -= 6;  // an old-style query: tag, name, zero byte
  } else if (!kinds.empty()) {
    length -= 6;
    EXPECT_TRUE(udp_fields_append(out.data(), static_cast<uint32_t>(out.size()), &length, kinds.data(),
                                  static_cast<uint32_t>(kinds.size())));
  }
  out.resize(length);
  return out;
}

TEST(UdpDiscovery, ProbeLayoutAndChecks) {
  // 0x1234 has two different bytes, so a port written in the wrong byte order would fail below.
  const Bytes p = probe("rowan1", 0x1234, false);
  // The 7 is "rowan1" plus its zero byte; the other 44 bytes do not depend on the name.
  ASSERT_EQ(p.size(), 44u + 7u);
  EXPECT_EQ(p[0], 27);
  EXPECT_EQ((p[2] << 8) | p[3], 51);
  EXPECT_EQ(p[8], 18);
  EXPECT_EQ(memcmp(p.data() + 9, UDP_DISCOVERY_SIGNATURE, 18), 0);
  EXPECT_EQ(p[30], 1);
  EXPECT_EQ(p[31], 0);
  EXPECT_EQ(p[39], 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(p.data() + 40), "rowan1");
  EXPECT_EQ(p[47], 1);
  EXPECT_EQ(p[48], 2);
  EXPECT_EQ((p[49] << 8) | p[50], 0x1234);
  EXPECT_TRUE(udp_probe_check(p.data(), static_cast<uint32_t>(p.size()), true, true));
  // The same probe is also accepted without its first 8 bytes, when the third argument says they
  // are absent.
  EXPECT_TRUE(udp_probe_check(p.data() + 8, static_cast<uint32_t>(p.size() - 8), false, true));

  // Every shortening up to "more than 3 bytes after the signature" is refused.
  for (uint32_t n = 0; n <= 30; ++n) EXPECT_FALSE(udp_probe_check(p.data(), n, true, true)) << n;
  // The signature ends at byte 26 and the four version bytes take 27 to 30, so 31 bytes are the
  // least that can be checked. The reply flag at byte 31 is not needed for that.
  EXPECT_TRUE(udp_probe_check(p.data(), 31, true, true));
  struct Damage {
    size_t at;
    uint8_t value;
    bool version_checked;
    bool valid;
  };
  // Byte 26 is the last of the signature. Version 2 fails only when the version is checked,
  // version 0 passes, and a 1 in byte 27 fails because the high bytes of the version count too.
  const Damage damages[] = {
      {8, 17, true, false},  {9, 'x', true, false}, {26, 0, true, false},
      {30, 2, true, false},  {30, 2, false, true},  {27, 1, true, false}, {30, 0, true, true},
  };
  for (const Damage& d : damages) {
    Bytes q = p;
    q[d.at] = d.value;
    EXPECT_EQ(udp_probe_check(q.data(), static_cast<uint32_t>(q.size()), true, d.version_checked), d.valid)
        << d.at << "=" << int(d.value);
  }
  // Allocated form: 85 bytes, a 40-character name fits, 41 does not.
  uint32_t length = 0;
  const std::string forty(40, 'n');
  // With no buffer the builder allocates the block, and the caller must free() it. 44 + 40 + 1
  // gives the 85 bytes.
  uint8_t* block = udp_probe_build(forty.c_str(), 1, nullptr, 0, &length);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, 85u);
  free(block);
  EXPECT_EQ(udp_probe_build((forty + "n").c_str(), 1, nullptr, 0, &length), nullptr);
  // One byte less than the 51 that "rowan1" needs.
  uint8_t small[50];
  EXPECT_EQ(udp_probe_build("rowan1", 1, small, sizeof small, &length), nullptr);
}

TEST(UdpDiscovery, FieldsFilledOnlyInsideTheDatagram) {
  Bytes q = query("Srv", {UDP_FIELD_PORT, UDP_FIELD_NAME, 7}, true);
  // "Srv" and its zero byte take 4 bytes after the tag, so the field block starts here.
  const size_t block = UDP_TAG_LENGTH + 4;
  // Header 6, port field 2 + 2, name field 2 + 40, and 2 for kind 7, which gets no room for a
  // value. The port value is therefore at block + 8 and the name at block + 12.
  ASSERT_EQ(q.size(), block + 6 + 4 + 42 + 2);
  udp_fields_fill(q.data(), static_cast<uint32_t>(q.size()), 2638, "srv");
  EXPECT_EQ((q[block + 8] << 8) | q[block + 9], 2638);
  EXPECT_STREQ(reinterpret_cast<const char*>(q.data() + block + 12), "srv");

  // Cut inside the name field: the port is filled, the name field and what follows are not.
  Bytes cut = query("Srv", {UDP_FIELD_PORT, UDP_FIELD_NAME}, true);
  const Bytes before = cut;
  // Only the length passed is shortened; the vector keeps all its bytes, so a write past the
  // stated end would show in the comparison. The name field needs 42 bytes and has 20.
  udp_fields_fill(cut.data(), static_cast<uint32_t>(block + 6 + 4 + 20), 99, "srv");
  EXPECT_EQ(cut[block + 9], 99);
  EXPECT_EQ(memcmp(cut.data() + block + 10, before.data() + block + 10, cut.size() - block - 10), 0);

  // A version other than 0 or 1, and a name without its zero byte: nothing changes.
  Bytes v2 = query("Srv", {UDP_FIELD_PORT}, true);
  v2[block + 3] = 2;
  const Bytes v2_before = v2;
  udp_fields_fill(v2.data(), static_cast<uint32_t>(v2.size()), 5, "srv");
  EXPECT_EQ(v2, v2_before);
  Bytes unterminated(UDP_QUERY_TAG, UDP_QUERY_TAG + UDP_TAG_LENGTH);
  unterminated.insert(unterminated.end(), {'a', 'b'});
  udp_fields_fill(unterminated.data(), static_cast<uint32_t>(unterminated.size()), 5, "ab");

  uint8_t tiny[20];
  // A block with one port field takes 6 + 4 bytes, but only 5 of the 20 are left. A refused append
  // must leave the length as it was.
  uint32_t length = 15;
  const uint8_t kinds[] = {UDP_FIELD_PORT};
  EXPECT_FALSE(udp_fields_append(tiny, sizeof tiny, &length, kinds, 1));
  EXPECT_EQ(length, 15u);
}

TEST(UdpDiscovery, ResponderDecisions) {
  // Each view below changes one member of this one, so a different decision can be put down to
  // that member alone.
  const UdpResponderView base{"RowanSrv", 4000, 2, 2, true, true};
  struct Case {
    const char* what;
    Bytes datagram;
    UdpResponderView view;
    UdpAction action;
  };
  UdpResponderView mode0 = base;
  mode0.mode = 0;
  UdpResponderView mode1 = base;
  mode1.mode = 1;
  UdpResponderView off = base;
  off.discovery_on = false;
  UdpResponderView quiet = base;
  quiet.answer_mode = 0;
  UdpResponderView not_answering = base;
  not_answering.answering = false;
  UdpResponderView answer_mode1 = base;
  answer_mode1.answer_mode = 1;
  // An answer has the layout of a query and differs in its tag, which has the same length.
  Bytes answer = query("RowanSrv", {}, true);
  memcpy(answer.data(), UDP_ANSWER_TAG, UDP_TAG_LENGTH);
  Bytes unterminated = query("RowanSrv", {}, false);
  // Without a field block the name's zero byte is the last byte, so this removes just that.
  unterminated.pop_back();
  Bytes version2 = probe("x", 1, false);
  version2[30] = 2;
  Bytes cut_probe = probe("x", 1, false);
  cut_probe.resize(31);  // valid up to its version, no reply flag
  // In mode 0 a query is answered only if it carries a field block, while probes are still
  // answered; in mode 1 probes are ignored. A probe with its reply flag set must be ignored, or
  // two responders could go on answering each other.
  const Case cases[] = {
      {"query, same name", query("RowanSrv", {}, true), base, UdpAction::ReplyInPlace},
      {"query, other case", query("rowansrv", {}, false), base, UdpAction::ReplyInPlace},
      {"query, other name", query("Other", {}, true), base, UdpAction::Ignore},
      {"query, prefix of the name", query("Rowan", {}, true), base, UdpAction::Ignore},
      {"query without its zero", unterminated, base, UdpAction::Ignore},
      {"old query, mode 0", query("RowanSrv", {}, false), mode0, UdpAction::Ignore},
      {"new query, mode 0", query("RowanSrv", {UDP_FIELD_PORT}, true), mode0, UdpAction::ReplyInPlace},
      {"query, discovery off", query("RowanSrv", {}, true), off, UdpAction::Ignore},
      {"query, answer mode 0", query("RowanSrv", {}, true), quiet, UdpAction::Ignore},
      {"query, not answering", query("RowanSrv", {}, true), not_answering, UdpAction::Ignore},
      {"answer, mode 1", answer, mode1, UdpAction::CountAnswer},
      {"answer, mode 0", answer, mode0, UdpAction::Ignore},
      {"probe", probe("x", 1, false), base, UdpAction::ReplyProbe},
      {"probe, mode 0", probe("x", 1, false), mode0, UdpAction::ReplyProbe},
      {"probe, mode 1", probe("x", 1, false), mode1, UdpAction::Ignore},
      {"probe, answer mode 1", probe("x", 1, false), answer_mode1, UdpAction::Ignore},
      {"probe with reply flag", probe("x", 1, true), base, UdpAction::Ignore},
      {"probe version 2", version2, base, UdpAction::Ignore},
      {"probe cut before its flag", cut_probe, base, UdpAction::Ignore},
      {"empty", Bytes{}, base, UdpAction::Ignore},
      {"noise", Bytes(40, 0xAB), base, UdpAction::Ignore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The decision may rewrite the datagram into the answer, so it works on a copy of the const
    // case.
    Bytes d = c.datagram;
    EXPECT_EQ(udp_responder_decide(c.view, d.data(), static_cast<uint32_t>(d.size())), c.action);
  }
  // The answer: tag replaced, fields filled, same length.
  Bytes q = query("rowansrv", {UDP_FIELD_NAME, UDP_FIELD_PORT}, true);
  const size_t size = q.size();
  ASSERT_EQ(udp_responder_decide(base, q.data(), static_cast<uint32_t>(q.size())), UdpAction::ReplyInPlace);
  EXPECT_EQ(q.size(), size);
  EXPECT_EQ(memcmp(q.data(), UDP_ANSWER_TAG, UDP_TAG_LENGTH), 0);
  const size_t fields = UDP_TAG_LENGTH + 9 + 6;
  EXPECT_STREQ(reinterpret_cast<const char*>(q.data() + fields + 2), "RowanSrv");
  EXPECT_EQ((q[fields + 44] << 8) | q[fields + 45], 4000);
}

}  // namespace udp_discovery_test
