/*
 * Exercises reference-counted value buffers from creation to release: appending, reading ranges,
 * cutting, copy on write and blank counting. The tests share one fixture, which compares the
 * number of live heap blocks before and after, so a test that keeps a reference too many fails in
 * teardown. Calls that may have to replace a shared buffer take the address of the holder's
 * pointer. The tests then compare that pointer, the reference counts and the bytes to tell a copy
 * from a change in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/memory.h"
#include "values/collation.h"
#include "values/value_buffer.h"
#include "values_test_support.h"

// Takes a whole block size, overhead included: VBUF_OVERHEAD + 100 leaves a capacity of 100 bytes.
void test_db_set_block_limit(uint32_t limit);

namespace {

std::string text_of(ValueBufferCore* b) {
  std::string s(b->length, '\0');
  EXPECT_EQ(b->copy_out(s.data(), b->length), b->length);
  return s;
}

class ValueBufferTest : public ::testing::Test {
 protected:
  // A baseline rather than zero, so blocks that were already live before the test do not count as
  // leaks.
  void SetUp() override { live_before_ = test_heap_live_blocks(); }
  void TearDown() override {
    // The limit is not tied to a test's lifetime; without this call a small limit would carry over
    // into the next test.
    test_db_set_block_limit(0);
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "buffers leaked";
  }
  long live_before_ = 0;
};

TEST_F(ValueBufferTest, EmptyValue) {
  ValueBuffer* b = vbuf_new_empty(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(test_heap_tag(b), VBUF_HEAP_TAG);
  EXPECT_EQ(vbuf_block_size(0), VBUF_MIN_BLOCK);
  EXPECT_EQ(b->capacity, uint32_t(VBUF_MIN_BLOCK - VBUF_OVERHEAD));  // room for the paged record
  EXPECT_EQ(b->ref_count, 1);
  EXPECT_EQ(b->first_byte(), 0);
  EXPECT_STREQ(b->c_string(0), "");
  ValueBufferReader r{};
  // With no bytes to read, the reader's current pointer stays null, and sbuf_get_char answers with
  // a plain false.
  b->open_reader(&r, 0);
  EXPECT_EQ(r.current, nullptr);
  uint8_t c;
  EXPECT_FALSE(sbuf_get_char(&r, &c));
  ref_release(b);
}

TEST_F(ValueBufferTest, WriteReadAndRanges) {
  ValueBuffer* b = vbuf_new_from_cstring("hello", nullptr);
  EXPECT_EQ(b->append_bytes(", world", 7), 7u);
  EXPECT_EQ(text_of(b), "hello, world");
  EXPECT_STREQ(b->c_string(100), "hello, world");
  EXPECT_TRUE(b->equals_bytes("hello, world", 12));
  EXPECT_FALSE(b->equals_bytes("hello, worlD", 12));
  // A matching prefix is not enough: the value has 12 bytes, the argument 5.
  EXPECT_FALSE(b->equals_bytes("hello", 5));
  char out[20] = {};
  // Offset 7 of 12 leaves 5 bytes, so the request for 100 is cut to 5.
  EXPECT_EQ(b->copy_out_range(7, out, 100), 5u);
  EXPECT_EQ(std::string(out, 5), "world");
  EXPECT_EQ(b->copy_out_range(50, out, 3), 0u);
  // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, a small end offset, so testing only the sum would not
  // show that the start lies far past the value.
  EXPECT_EQ(b->copy_out_range(0xFFFFFFF0u, out, 0x20), 0u) << "offset + n wraps";
  ValueBufferReader r{};
  b->open_reader(&r, 7);
  char got[10] = {};
  EXPECT_EQ(sbuf_read(&r, got, 10), 5u);
  EXPECT_EQ(std::string(got, 5), "world");
  // An offset equal to the length gives the same null reader as an empty value.
  b->open_reader(&r, 12);
  EXPECT_EQ(r.current, nullptr);

  ValueBuffer* copy = vbuf_copy_near(b, b);
  EXPECT_EQ(text_of(copy), "hello, world");
  ValueBuffer* cut = b->truncated_copy(5);
  EXPECT_EQ(text_of(cut), "hello");
  // The caller owns this string and frees it with mem_free, while the buffers go back through
  // ref_release.
  char* crt = vbuf_to_crt_string(b);
  EXPECT_STREQ(crt, "hello, world");
  mem_free(crt);
  for (ValueBuffer* x : {b, copy, cut}) ref_release(x);
}

// A full block takes no more bytes while the paged form is not available: the writer
// reports the shorter count and the value keeps exactly the bytes it took.
TEST_F(ValueBufferTest, FullBlockReportsShortWrite) {
  test_db_set_block_limit(uint32_t(VBUF_OVERHEAD + 100));
  ValueBuffer* b = vbuf_new(nullptr, 1000);
  EXPECT_EQ(b->capacity, 100u);
  std::string data(150, 'x');
  for (int i = 0; i < 150; ++i) data[i] = char('a' + i % 26);
  EXPECT_EQ(b->append_bytes(data.data(), 100), 100u) << "exactly the capacity fits";
  EXPECT_EQ(b->append_bytes(data.data() + 100, 50), 0u);
  EXPECT_EQ(text_of(b), data.substr(0, 100));
  // Index 100 lies one past the capacity, so the terminator never costs a byte of the value.
  EXPECT_EQ(b->c_string(100)[100], 0) << "the spare byte";
  ref_release(b);
}

TEST_F(ValueBufferTest, SubstringTruncateAndCopyOnWrite) {
  ValueBufferCore* b = vbuf_new_from_cstring("abcdefgh", nullptr);
  // The last argument is an end offset, not a count: (2, 5) below gives "cde". A range that covers
  // the whole value returns the same buffer with one more reference.
  ValueBufferCore* same = vbuf_substring(b, 0, 100);
  EXPECT_EQ(same, b);
  EXPECT_EQ(b->ref_count, 2);
  ValueBufferCore* mid = vbuf_substring(b, 2, 5);
  EXPECT_EQ(text_of(mid), "cde");
  // An end before the start gives an empty buffer, not null, and it has to be released like the
  // others.
  ValueBufferCore* empty = vbuf_substring(b, 6, 3);
  EXPECT_EQ(empty->length, 0u);

  // Truncating a shared buffer leaves the other holder's value unchanged.
  ValueBufferCore* holder = same;
  vbuf_truncate(&holder, 3);
  EXPECT_NE(holder, b);
  EXPECT_EQ(text_of(holder), "abc");
  EXPECT_EQ(text_of(b), "abcdefgh");
  // Back from two references to one: truncating gave up the reference that holder had on b.
  EXPECT_EQ(b->ref_count, 1);
  // A private buffer is cut in place.
  ValueBufferCore* before = holder;
  vbuf_truncate(&holder, 1);
  EXPECT_EQ(holder, before);
  EXPECT_EQ(text_of(holder), "a");

  // Writing through a shared reference copies first; the other holder keeps its bytes.
  ref_add(b);
  ValueBufferCore* writer_ref = b;
  uint8_t* w = vbuf_writable_whole(&writer_ref);
  EXPECT_NE(writer_ref, b);
  w[0] = 'X';
  EXPECT_EQ(text_of(writer_ref), "Xbcdefgh");
  EXPECT_EQ(text_of(b), "abcdefgh");
  EXPECT_EQ(b->ref_count, 1);
  // A private buffer is written in place.
  ValueBufferCore* own = writer_ref;
  EXPECT_EQ(vbuf_writable_data(&own, 2), own->data());
  EXPECT_EQ(own, writer_ref);
  EXPECT_EQ(vbuf_contiguous_data(&own, 3), own->data());

  // The pointers same, before and own are left out because they hold no reference of their own by
  // now; releasing them too would drop a count twice.
  for (ValueBufferCore* x : {b, mid, empty, holder, writer_ref}) ref_release(x);
}

TEST_F(ValueBufferTest, ReleaseContentsAndBlanks) {
  ValueBuffer* b = vbuf_new_from_cstring("  ab  ", nullptr);
  EXPECT_EQ(b->leading_blank_bytes(nullptr), 2u);
  // Only trailing blanks are cut: 6 bytes less 2 is 4, with the leading two still counted.
  EXPECT_EQ(b->trimmed_length(nullptr), 4u);
  ref_add(b);
  EXPECT_FALSE(b->release_contents()) << "shared";
  ref_release(b);
  EXPECT_TRUE(b->release_contents());
  // Releasing the contents leaves the header alive with its count and length, so the last
  // reference must still be released. A second release_contents is harmless and also returns true.
  ValueBufferBase* base = b;
  EXPECT_EQ(base->ref_count, 1);
  EXPECT_EQ(base->length, 6u);
  EXPECT_TRUE(base->release_contents());
  ref_release(base);

  // A trail byte equal to a blank is not a blank.
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, true);
  c.class_bits[0x81] |= 1;
  cpt_finish(&c, false);
  // The bytes pair up as blank, 0x81 with blank, blank. Only the final byte is a trailing blank,
  // so 3 remain; a bytewise scan from the end would cut two and split the pair.
  ValueBuffer* m = vbuf_new_from_bytes(" \x81  ", 4, nullptr);
  EXPECT_EQ(m->leading_blank_bytes(&c), 1u);
  EXPECT_EQ(m->trimmed_length(&c), 3u) << "the lead byte takes the blank after it";
  ref_release(m);
  ValueBuffer* blanks = vbuf_new_from_cstring("   ", nullptr);
  EXPECT_EQ(blanks->trimmed_length(&c), 0u);
  EXPECT_EQ(blanks->leading_blank_bytes(&c), 3u);
  ref_release(blanks);
}

}  // namespace
