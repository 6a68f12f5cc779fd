// Character and binary string types: equality, hashing and keys agree under the collation
// and blank padding (property tests), row and stream forms, host forms, literals,
// conversion with truncation, and sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/task_trace.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "runtime/task_harness.h"
#include "test_string_services.h"
#include "values/byte_stream.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/row_frame.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values_test_support.h"

namespace string_types_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the type descriptors of the string and binary types: comparison, hashes, keys, row,
// stream and host forms, literals, conversion and sending. Values are built as expression nodes,
// handed to a descriptor, and read back from the node's buffer or from an in-memory frame, stream
// or channel. Collation and blank padding come from a shared database setting, so the same two
// nodes can be equal under one setting and ordered under the next. The fixture keeps the nodes it
// makes and frees them before it compares heap block counts.
Collation make_collation(bool case_insensitive, bool multi) {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, case_insensitive, false);
  if (multi)
    for (int b = 0x81; b <= 0x9F; ++b) c.class_bits[b] |= 1;
  cpt_finish(&c, case_insensitive);
  return c;
}

// Stands in for the row layer where long values are concerned: it counts each call and returns 9
// as the size of a long reference. The tests look for that 9 to see that a descriptor passed the
// work on and returned the frame's own answer.
class TestFrame : public RowFrame {
 public:
  int long_reads = 0, long_writes = 0, long_skips = 0, long_compares = 0;
  uint32_t read_long(ExprNode* node) override {
    ++long_reads;
    // A recognizable text, so a test can tell that the node's value came from here and not from
    // the row bytes.
    val_take_buffer(node, vbuf_new_from_bytes("LONG", 4, node));
    return 9;
  }
  // Keeps the pad byte it was given and answers with a fixed result, which the descriptor is
  // expected to return unchanged.
  int compare_long(const ValueBuffer*, uint8_t pad) override {
    ++long_compares;
    last_pad = pad;
    return TYPE_CMP_LESS;
  }
  uint32_t write_long(ExprNode*) override {
    ++long_writes;
    return 9;
  }
  uint32_t skip_long() override {
    ++long_skips;
    return 9;
  }
  // Starts at a value that is not the blank, 32, so a pad byte that was never passed cannot look
  // right.
  uint8_t last_pad = 99;
};

// Writes append to data and reads advance at, so a value written to a stream can be read back from
// the same object.
class TestStream : public ByteStream {
 public:
  Bytes data;
  size_t at = 0;
  int read(void* bytes, size_t n) override {
    // A read is all or nothing: if fewer than n bytes remain, none are copied and the rest is used
    // up, so a later read of one or more bytes fails as well.
    if (at + n > data.size()) {
      at = data.size();
      return 0;
    }
    std::memcpy(bytes, data.data() + at, n);
    at += n;
    return 1;
  }
  void write(const void* bytes, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), p, p + n);
  }
  // The count takes a single byte, so this form can describe at most 255 bytes.
  void write_counted(const void* bytes, size_t n) override {
    data.push_back(uint8_t(n));
    write(bytes, n);
  }
};

class StringTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    live_ = test_heap_live_blocks();
    err_clear();
    test_db_set_block_limit(heap_oversize_limit());
  }
  void TearDown() override {
    // Nodes go first, because their buffers are among the blocks counted at the end.
    for (ExprNode* n : nodes_) expr_free_tree(n);
    test_strings_set_database(nullptr, false);
    test_strings_set_connection(nullptr);
    test_db_set_block_limit(0);
    err_clear();
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }
  // Makes a node that holds s, with param as its declared length. The fixture frees it in
  // TearDown, so a test that frees it earlier must also take it out of nodes_.
  ExprNode* value(int type, const std::string& s, uint16_t param = 0) {
    ExprNode* n = g_default_expr_builder.new_node(0);
    val_init_type(&n->type, type, 0);
    n->type.param = param;
    val_take_buffer(n, vbuf_new_from_bytes(s.data(), uint32_t(s.size()), n));
    nodes_.push_back(n);
    return n;
  }
  // Makes a NULL node of the given type, used as the target of reads, literals and conversions.
  ExprNode* empty_node(int type, uint16_t param) {
    ExprNode* n = g_default_expr_builder.new_node(0);
    val_init_type(&n->type, type, 0);
    n->type.param = param;
    n->flags |= EXPR_NULL;
    nodes_.push_back(n);
    return n;
  }
  // Returns the variable-length key, cut to the length the descriptor reports; the tests compare
  // such keys byte by byte.
  Bytes key(ExprNode* n) {
    uint8_t buf[1024];
    uint32_t k = n->type.descriptor->key_prefix(buf, sizeof buf, n);
    return Bytes(buf, buf + k);
  }
  // Returns the fixed-length key, which takes up exactly the given number of bytes whatever the
  // value's own length.
  Bytes fixed_key(ExprNode* n, uint32_t length) {
    Bytes out(length);
    n->type.descriptor->key_encode(out.data(), length, n);
    return out;
  }

  std::vector<ExprNode*> nodes_;
  long live_ = 0;
};

// Lengths run from 0 to max_len inclusive, so empty texts occur too.
std::string random_text(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
  std::string s(rng() % (max_len + 1), ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Equal values under the collation and padding give equal hashes, equal variable keys and
// equal fixed keys; for single-byte collations the variable keys sort as the values do.
TEST_F(StringTypesTest, EqualityHashAndKeysAgree) {
  struct Setting {
    bool case_insensitive, multi, padding;
  };
  // The settings mix case folding, double-byte characters and padding, because each of them
  // changes which texts count as equal, and hashes and keys have to follow.
  for (Setting s : {Setting{true, false, true}, Setting{true, false, false},
                    Setting{false, false, true}, Setting{false, true, true},
                    Setting{true, true, false}}) {
    TASK_TRACE(::testing::Message() << "ci " << s.case_insensitive << " mb " << s.multi
                                      << " pad " << s.padding);
    Collation coll = make_collation(s.case_insensitive, s.multi);
    test_strings_set_database(&coll, s.padding);
    std::mt19937 rng(42);
    // Blanks, a byte lighter than the blank, letters of both cases, lead bytes.
    const std::string alphabet = s.multi ? std::string("aAb \x01\x81\x82", 7) : std::string("aAbB \x01\xFF", 7);
    const StringType* d = static_cast<const StringType*>(type_descriptor_for(TYPE_VARCHAR));
    int equal_pairs = 0;
    for (int i = 0; i < 3000; ++i) {
      std::string x = random_text(rng, alphabet, 6);
      // Independent random texts are seldom equal, so about a third of the pairs are x with up to
      // two blanks added. They are equal under padding, and without it they differ whenever a
      // blank was added.
      std::string y = rng() % 3 == 0 ? x + std::string(rng() % 3, ' ') : random_text(rng, alphabet, 6);
      // Some pairs differ only in the case of a. With double-byte characters an a may be a trail
      // byte, and changing it makes another character, so the test goes by the verdict of compare
      // and not by how the pair was built.
      if (s.case_insensitive && rng() % 4 == 0) {
        y = x;
        for (char& c : y)
          if (c == 'a') c = 'A';
      }
      ExprNode* a = value(TYPE_VARCHAR, x, 20);
      ExprNode* b = value(TYPE_VARCHAR, y, 20);
      int c = d->compare(&a->value, &b->value);
      ASSERT_TRUE(c == TYPE_CMP_LESS || c == TYPE_CMP_EQUAL || c == TYPE_CMP_GREATER);
      // Swapping the operands must reverse the order and leave equality alone.
      EXPECT_EQ(d->compare(&b->value, &a->value),
                c == TYPE_CMP_LESS ? TYPE_CMP_GREATER : c == TYPE_CMP_GREATER ? TYPE_CMP_LESS : c);
      Bytes ka = key(a), kb = key(b);
      if (c == TYPE_CMP_EQUAL) {
        ++equal_pairs;
        EXPECT_EQ(d->hash(a), d->hash(b)) << "[" << x << "] [" << y << "]";
        EXPECT_EQ(ka, kb) << "[" << x << "] [" << y << "]";
        // Neither text is longer than 8 bytes (6 random ones and 2 blanks), so a key of 10 bytes
        // has room for both.
        EXPECT_EQ(fixed_key(a, 10), fixed_key(b, 10));
      } else {
        // Different values need different variable keys. Nothing is asked of their fixed keys.
        EXPECT_NE(ka, kb) << "[" << x << "] [" << y << "]";
        if (!s.multi) {
          EXPECT_EQ(ka < kb, c == TYPE_CMP_LESS) << "[" << x << "] [" << y << "]";
        }
      }
      // Freed here so that 3000 rounds do not pile up nodes. They are the last two entries of
      // nodes_ and are removed from it, or TearDown would free them again.
      expr_free_tree(a);
      expr_free_tree(b);
      nodes_.resize(nodes_.size() - 2);
    }
    // Ensures that the checks for equal values really ran; with hardly any equal pairs the test
    // would prove little.
    EXPECT_GT(equal_pairs, 200);
  }
}

TEST_F(StringTypesTest, PaddingExamples) {
  Collation coll = make_collation(false, false);
  const TypeDescriptor* d = type_descriptor_for(TYPE_STRING);
  ExprNode* ab = value(TYPE_STRING, "ab");
  ExprNode* ab2 = value(TYPE_STRING, "ab  ");
  ExprNode* ab_light = value(TYPE_STRING, "ab \x01");
  test_strings_set_database(&coll, true);
  EXPECT_EQ(d->compare(&ab->value, &ab2->value), TYPE_CMP_EQUAL);
  // compare treats the shorter text as blank-filled, while identical still tells "ab" from "ab  ".
  EXPECT_EQ(d->identical(&ab->value, &ab2->value), 0);
  EXPECT_EQ(key(ab), key(ab2));
  // Blanks then a character lighter than the blank sort before the string alone.
  EXPECT_EQ(d->compare(&ab_light->value, &ab->value), TYPE_CMP_LESS);
  EXPECT_LT(key(ab_light), key(ab));
  test_strings_set_database(&coll, false);
  // Without padding a text sorts before any longer text that begins with it.
  EXPECT_EQ(d->compare(&ab->value, &ab2->value), TYPE_CMP_LESS);
  EXPECT_LT(key(ab), key(ab2));
}

TEST_F(StringTypesTest, BinaryValues) {
  Collation coll = make_collation(true, false);
  const TypeDescriptor* d = type_descriptor_for(TYPE_BINARY);
  ExprNode* a = value(TYPE_BINARY, std::string("\x01\x02", 2));
  ExprNode* b = value(TYPE_BINARY, std::string("\x01\x02\x00", 3));
  ExprNode* upper = value(TYPE_BINARY, "A");
  ExprNode* lower = value(TYPE_BINARY, "a");
  test_strings_set_database(&coll, true);
  // With padding on, binary values are filled with zero bytes, not blanks, so 01 02 equals 01 02
  // 00.
  EXPECT_EQ(d->compare(&a->value, &b->value), TYPE_CMP_EQUAL);
  EXPECT_EQ(d->identical(&a->value, &b->value), 0);
  EXPECT_EQ(d->hash(a), d->hash(b));
  EXPECT_EQ(key(a), key(b));
  // Bytes, not the collation: letter case matters.
  EXPECT_EQ(d->compare(&upper->value, &lower->value), TYPE_CMP_LESS);
  test_strings_set_database(&coll, false);
  EXPECT_EQ(d->compare(&a->value, &b->value), TYPE_CMP_LESS);
  // These bytes are stored one higher and a zero closes the key, so 01 02 becomes 2, 3, 0. The
  // closing zero is lower than either stored byte, which keeps a prefix in front of its
  // extensions.
  EXPECT_EQ(key(a), (Bytes{2, 3, 0}));
  ExprNode* high = value(TYPE_BINARY, "\xFE");
  EXPECT_EQ(key(high), (Bytes{255, 0, 0}));  // 254 + 2 wraps in the second byte
  // The fixed key holds the bytes unchanged and fills the rest with zeros.
  EXPECT_EQ(fixed_key(a, 4), (Bytes{1, 2, 0, 0}));
  EXPECT_EQ(d->key_encode(Bytes(1).data(), 1, a), 2u);  // longer than the output: one more
}

TEST_F(StringTypesTest, RowAndStreamForms) {
  const TypeDescriptor* d = type_descriptor_for(TYPE_VARCHAR);
  TestFrame frame;
  uint8_t row[600] = {};
  frame.data = row;

  // A stored 10-byte value read into a node declared with length 5.
  row[0] = 10;
  std::memcpy(row + 1, "0123456789", 10);
  ExprNode* n = empty_node(TYPE_VARCHAR, 5);
  // The result is the size of the stored field, one count byte and ten bytes, although only five
  // reach the node. A caller adding it up would otherwise start the next column inside this one.
  EXPECT_EQ(d->read_row(n, &frame), 11u);
  EXPECT_EQ(contents(val_buffer(n)), "01234");
  EXPECT_EQ(d->skip_row(&frame, 5), 11u);

  // 254 bytes are short, 255 always long.
  ExprNode* s254 = value(TYPE_VARCHAR, std::string(254, 'x'), 300);
  EXPECT_EQ(d->write_row(s254, &frame), 255u);
  EXPECT_EQ(row[0], 254);
  EXPECT_EQ(d->stored_size(s254), 255u);
  ExprNode* s255 = value(TYPE_VARCHAR, std::string(255, 'y'), 300);
  EXPECT_EQ(d->write_row(s255, &frame), 9u);
  EXPECT_EQ(frame.long_writes, 1);
  EXPECT_EQ(d->stored_size(s255), 12u);  // the row layer's long reference
  // The mark takes the place of the count byte and sends the descriptor to the frame. TestFrame's
  // write_long puts nothing into the row, so the mark is set by hand.
  row[0] = STR_LONG_MARK;
  EXPECT_EQ(d->skip_row(&frame, 0), 9u);
  ExprNode* l = empty_node(TYPE_VARCHAR, 5);
  EXPECT_EQ(d->read_row(l, &frame), 9u);
  EXPECT_EQ(contents(val_buffer(l)), "LONG");
  EXPECT_EQ(d->compare_stored(&s254->value, &frame), TYPE_CMP_LESS);
  EXPECT_EQ(frame.last_pad, 32);

  // Stored comparison of a short value pads with blanks.
  row[0] = 4;
  std::memcpy(row + 1, "ab  ", 4);
  ExprNode* ab = value(TYPE_VARCHAR, "ab");
  EXPECT_EQ(d->compare_stored(&ab->value, &frame), TYPE_CMP_EQUAL);

  // Stream round trips, short and long.
  for (size_t size : {0u, 7u, 254u, 255u, 3000u}) {
    std::string text(size, 'q');
    for (size_t i = 0; i < size; ++i) text[i] = char('a' + i % 26);
    ExprNode* v = value(TYPE_VARCHAR, text);
    TestStream st;
    EXPECT_EQ(d->write_stream(v, &st), 1);
    EXPECT_EQ(st.data.size(), d->stream_size(v));
    // A short value costs one count byte, a long one the mark and a four-byte length: 254
    // characters take 255 bytes, 255 take 260.
    EXPECT_EQ(st.data.size(), size + (size > 254 ? 5 : 1));
    ExprNode* back = empty_node(TYPE_VARCHAR, 0);
    EXPECT_NE(d->read_stream(back, &st), 0);
    EXPECT_EQ(contents(val_buffer(back)), text);
  }
  // A stream that ends inside a long value's length: an empty value and a failed read.
  TestStream cut;
  // The mark is followed by only two of the four length bytes, so the length cannot be read.
  cut.data = {STR_LONG_MARK, 1, 2};
  ExprNode* c = empty_node(TYPE_VARCHAR, 0);
  EXPECT_EQ(d->read_stream(c, &cut), 0);
  EXPECT_EQ(val_buffer(c)->length, 0u);
  TestStream none;
  EXPECT_EQ(d->read_stream(c, &none), 0);
}

TEST_F(StringTypesTest, HostForms) {
  const TypeDescriptor* d = type_descriptor_for(TYPE_VARCHAR);
  ExprNode* n = value(TYPE_VARCHAR, "hello");
  uint8_t buf[32];
  struct Case {
    int host;
    uint32_t size;
    int result;
    // Only as many bytes as this holds are compared; where it is empty, the result alone is
    // checked.
    Bytes expect;
  };
  // A zero-terminated string of size 4 keeps three characters and the terminator. The counted form
  // spends two bytes on its length, low byte first, so size 5 leaves room for three characters and
  // the count says 3, not 5. The result depends on the host type and stays the same when the value
  // is cut.
  std::vector<Case> cases = {
      {TYPE_STRING, 0, 6, {}},
      {TYPE_STRING, 1, 6, {0}},
      {TYPE_STRING, 4, 6, {'h', 'e', 'l', 0}},
      {TYPE_STRING, 10, 6, {'h', 'e', 'l', 'l', 'o', 0}},
      {TYPE_FIXCHAR, 8, 5, {'h', 'e', 'l', 'l', 'o', ' ', ' ', ' '}},
      {TYPE_VARCHAR, 1, 7, {}},
      {TYPE_VARCHAR, 5, 7, {3, 0, 'h', 'e', 'l'}},
      {TYPE_VARCHAR, 9, 7, {5, 0, 'h', 'e', 'l', 'l', 'o', 0}},
      {TYPE_LONG_BINARY, 9, 9, {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}},
  };
  for (const Case& c : cases) {
    TASK_TRACE(::testing::Message() << c.host << "/" << c.size);
    // The filler makes blanks, zeros and counts in the buffer provable as written by this call and
    // not left from the previous case.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(d->get_host(n, buf, c.size, c.host), c.result);
    EXPECT_EQ(Bytes(buf, buf + c.expect.size()), c.expect);
  }
  uint8_t out[16];
  uint32_t len = 0;
  // No buffer size is passed, so the caller has to provide enough room; 16 bytes hold the five
  // characters.
  d->get_bytes(n, out, &len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hello");
}

TEST_F(StringTypesTest, LiteralsAndLongLiteralsBorrow) {
  ExprNode* n = empty_node(TYPE_STRING, 0);
  const TypeDescriptor* d = type_descriptor_for(TYPE_STRING);
  d->set_literal(n, reinterpret_cast<const uint8_t*>("short"), 0);
  EXPECT_EQ(contents(val_buffer(n)), "short");
  std::string source(300, 'a');
  // A long literal is not copied: the node refers to the caller's bytes, which is why the change
  // to source[10] shows through the node. The source must therefore outlive the use of the value.
  d->set_literal(n, reinterpret_cast<const uint8_t*>(source.c_str()), 0);
  source[10] = 'Z';
  EXPECT_EQ(contents(val_buffer(n))[10], 'Z');
  EXPECT_EQ(val_buffer(n)->length, 300u);

  ExprNode* v = empty_node(TYPE_VARCHAR, 0);
  // The two-byte count, low byte first, says 3, so the trailing w is not part of the value. The
  // long binary literal below has a four-byte count instead.
  const uint8_t prefixed[] = {3, 0, 'x', 'y', 'z', 'w'};
  type_descriptor_for(TYPE_VARCHAR)->set_literal(v, prefixed, 0);
  EXPECT_EQ(contents(val_buffer(v)), "xyz");
  type_descriptor_for(TYPE_VARCHAR)->set_literal(v, nullptr, 0);
  EXPECT_EQ(val_buffer(v)->length, 0u);
  ExprNode* lv = empty_node(TYPE_LONG_BINARY, 0);
  const uint8_t prefixed32[] = {2, 0, 0, 0, 0xAB, 0xCD};
  type_descriptor_for(TYPE_LONG_BINARY)->set_literal(lv, prefixed32, 0);
  EXPECT_EQ(contents(val_buffer(lv)), "\xAB\xCD");
  ExprNode* f = empty_node(TYPE_FIXCHAR, 0);
  // A fixed character literal takes its length from the last argument, so a NUL inside it is kept.
  type_descriptor_for(TYPE_FIXCHAR)->set_literal(f, reinterpret_cast<const uint8_t*>("a\0b"), 3);
  EXPECT_EQ(contents(val_buffer(f)), std::string("a\0b", 3));
}

// Converting to a shorter type cuts the value; with the truncation option on, cutting a
// non-blank character is error 240 (the node keeps the cut value).
TEST_F(StringTypesTest, ConversionTruncates) {
  run_in_package(TaskMode::Thread, [this] {
    TaskGroup group(1);
    group.spawn([this] {
      TestConnectionState conn;
      // The truncation option belongs to the connection of the running task, so the conversions
      // run inside a spawned task that has a test connection attached.
      thr_current_task()->connection = reinterpret_cast<Connection*>(&conn);
      const TypeDescriptor* d = type_descriptor_for(TYPE_VARCHAR);
      struct Case {
        std::string source;
        bool option;
        std::string expect;
        bool error;
      };
      std::vector<Case> cases = {
          {"abcdef", true, "abc", true},
          {"abc   ", true, "abc", false},
          {"abcdef", false, "abc", false},
          {"ab", true, "ab", false},
      };
      for (const Case& c : cases) {
        TASK_TRACE(c.source);
        err_clear();
        conn.options[STR_OPTION_TRUNCATION_ERROR] = c.option ? 1 : 0;
        ExprNode* src = value(TYPE_VARCHAR, c.source);
        // The target is declared with length 3, so "abcdef" loses def and raises the error, while
        // "abc   " loses only blanks and does not.
        ExprNode* n = empty_node(TYPE_VARCHAR, 3);
        d->convert(n, src);
        EXPECT_EQ(contents(val_buffer(n)), c.expect);
        EXPECT_EQ(err_current_number(), c.error ? uint32_t(ERR_STRING_TRUNCATED) : uint32_t(ERR_SUCCESS));
        // A value that fits is not copied; both nodes then hold the same buffer.
        if (c.source.size() <= 3) {
          EXPECT_EQ(val_buffer(n), val_buffer(src));  // shared
        }
      }
      err_clear();
      // conn is local to this lambda, so the task must let go of it before it ends.
      thr_current_task()->connection = nullptr;
    });
    group.wait();
  });
}

TEST_F(StringTypesTest, SendValue) {
  RecordingChannel channel;
  TestConnectionState conn;
  conn.channel = &channel;
  test_strings_set_connection(&conn);
  const TypeDescriptor* d = type_descriptor_for(TYPE_LONG_VARCHAR);
  ExprNode* n = value(TYPE_LONG_VARCHAR, std::string(400, 'm'));
  // Marked as a column reference, the node makes the channel receive column details as well as the
  // bytes; table_id is checked below.
  n->flags |= EXPR_COLUMN_REF;
  EXPECT_EQ(d->send_value(test_strings_connection(), n, 1000, TYPE_LONG_VARCHAR), 1);
  EXPECT_EQ(channel.sent, std::string(400, 'm'));
  ASSERT_NE(channel.extra, nullptr);
  EXPECT_EQ(channel.extra->table_id, 7u);
  // Host type 26 sends at least the value's length; other forms send nothing.
  RecordingChannel c2;
  // The registered connection is the same object, so replacing its channel is enough to record the
  // next sends separately.
  conn.channel = &c2;
  EXPECT_EQ(d->send_value(test_strings_connection(), n, 10, TYPE_LONG_BINARY_ALT), 1);
  EXPECT_EQ(c2.sent.size(), 400u);
  EXPECT_EQ(d->send_value(test_strings_connection(), n, 10, TYPE_INT), 0);
}

}  // namespace

}  // namespace string_types_test
