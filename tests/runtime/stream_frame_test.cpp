/*
 * Drives the byte-stream frames with an in-memory reader and writer whose window sizes the tests
 * choose, so that refills and flushes fall in awkward places. A frame exposes the bytes between
 * current and end, and its routine is called when that window is used up: TestReader moves on to
 * the next slice of its string, TestWriter collects the filled window in out. sbuf_close has to
 * come before out is compared, since bytes still in the window reach out only then.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/stream_frame.h"
#include "values/collation.h"

namespace {

// A reader handing out its data in windows of `step` bytes; current null at the end.
struct TestReader {
  // Has to stay the first member: refill receives only the frame's address and casts it back to
  // the whole reader.
  StreamFrame frame{};
  std::string data;
  size_t step;
  size_t pos = 0;
  int refills = 0;
  TestReader(std::string d, size_t s) : data(std::move(d)), step(s) {
    frame.routine = &TestReader::refill;
  }
  static void refill(StreamFrame* f) {
    auto* r = reinterpret_cast<TestReader*>(f);
    ++r->refills;
    if (r->pos >= r->data.size()) {
      f->current = nullptr;
      f->end = nullptr;
      return;
    }
    size_t n = std::min(r->step, r->data.size() - r->pos);
    f->current = reinterpret_cast<uint8_t*>(r->data.data()) + r->pos;
    f->end = f->current + n;
    r->pos += n;
  }
};

// A writer with a window of `size` bytes, flushed into `out`; optionally stops taking
// bytes after `limit` flushes.
struct TestWriter {
  StreamFrame frame{};
  std::vector<uint8_t> window;
  std::string out;
  int flushes = 0;
  int limit;
  bool closed = false;
  TestWriter(size_t size, int flush_limit = 1 << 30) : window(size), limit(flush_limit) {
    frame.routine = &TestWriter::flush;
    sbuf_clear(&frame);
  }
  static void flush(StreamFrame* f) {
    auto* w = reinterpret_cast<TestWriter*>(f);
    // While current is null no window has been handed out, so there is nothing to collect.
    if (f->current != nullptr) out_append(w);
    // A null routine marks the closing call. The last, partly filled window was appended just
    // above, so closing loses no bytes.
    if (f->routine == nullptr) {
      w->closed = true;
      return;
    }
    if (w->flushes++ >= w->limit) {
      // current goes back to the start of the window, so a later flush appends zero bytes instead
      // of the same window again.
      f->current = f->end = w->window.data();  // no room any more
      return;
    }
    f->current = w->window.data();
    f->end = f->current + w->window.size();
  }
  static void out_append(TestWriter* w) {
    w->out.append(reinterpret_cast<char*>(w->window.data()),
                  size_t(w->frame.current - w->window.data()));
  }
};

TEST(StreamFrame, ReadSkipAndGetChar) {
  TestReader r("abcd", 3);
  char buf[10] = {};
  EXPECT_EQ(sbuf_read(&r.frame, buf, 10), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(r.frame.current, nullptr);

  TestReader s("0123456789", 4);
  EXPECT_EQ(sbuf_skip(&s.frame, 8), 8u);  // two whole windows: current reached end
  uint8_t c = 0;
  EXPECT_TRUE(sbuf_get_char(&s.frame, &c));  // the slow path refills, then takes
  EXPECT_EQ(c, '8');
  EXPECT_EQ(sbuf_skip(&s.frame, 100), 1u);
  EXPECT_FALSE(sbuf_get_char(&s.frame, &c));
}

TEST(StreamFrame, CopyLoopsAcrossWindowSizes) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(char('a' + i % 26));
  for (size_t rstep : {1, 7, 64, 2000}) {
    for (size_t wsize : {1, 5, 100}) {
      TestReader r(data, rstep);
      TestWriter w(wsize);
      sbuf_copy_all(&r.frame, &w.frame);
      sbuf_close(&w.frame);
      EXPECT_TRUE(w.closed);
      EXPECT_EQ(w.out, data) << rstep << "/" << wsize;

      TestReader r2(data, rstep);
      TestWriter w2(wsize);
      // The first 300 bytes are there, so the reader comes back. Of the next 5000 only 700 remain;
      // they are still copied, and null reports the shortage.
      EXPECT_EQ(sbuf_copy_n(&r2.frame, &w2.frame, 300), &r2.frame);
      EXPECT_EQ(sbuf_copy_n(&r2.frame, &w2.frame, 5000), nullptr) << "reader ended first";
      sbuf_close(&w2.frame);
      EXPECT_EQ(w2.out, data);
    }
  }
}

TEST(StreamFrame, WriteAndPutChar) {
  TestWriter w(4);
  EXPECT_EQ(sbuf_write(&w.frame, "hello world", 11), 11u);
  for (char c : std::string("!?")) sbuf_put_char_fast(&w.frame, uint8_t(c));
  sbuf_close(&w.frame);
  EXPECT_EQ(w.out, "hello world!?");

  // A writer that stops taking bytes: the write reports what it took and does not spin.
  TestWriter full(4, 2);
  // Two windows of 4 bytes are granted and the third flush hands out an empty one, hence 8 of the
  // 10 bytes.
  EXPECT_EQ(sbuf_write(&full.frame, "0123456789", 10), 8u);
  sbuf_close(&full.frame);
  EXPECT_EQ(full.out, "01234567");
}

TEST(StreamFrame, MultiByteCharacterSplitAcrossWindows) {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, true);
  // The number set here is how many bytes follow the lead byte: 1 for 0x81, 2 for 0xE0.
  c.class_bits[0x81] |= 1;
  c.class_bits[0xE0] |= 2;
  cpt_finish(&c, false);
  TestReader r(std::string("a\x81\x40\xE0\x41\x42\x81", 7), 2);  // windows: a\x81 | \x40\xE0 | ...
  MbChar m;
  EXPECT_EQ(sbuf_get_mbchar(&r.frame, &m, &c), 1u);
  EXPECT_EQ(m.bytes[0], 'a');
  EXPECT_EQ(sbuf_get_mbchar(&r.frame, &m, &c), 2u);
  EXPECT_EQ(m.bytes[0], 0x81);
  EXPECT_EQ(m.bytes[1], 0x40);
  EXPECT_EQ(sbuf_get_mbchar(&r.frame, &m, &c), 3u);
  EXPECT_EQ(m.bytes[2], 0x42);
  EXPECT_EQ(sbuf_get_mbchar(&r.frame, &m, &c), 1u) << "cut short by the end of the data";
  EXPECT_EQ(sbuf_get_mbchar(&r.frame, &m, &c), 0u);
}

}  // namespace
