// Text sinks and the text writers: the number writers against Python's formatting, the
// string sink's window and truncation edges, embedded NULs, and the chunked copy of value
// text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exec/text_sink.h"
#include "text_output_support.h"
#include "runtime/error_state.h"
#include "values/value_buffer.h"

namespace text_sink_test {

using text_output_test::CaptureFrame;

// Keeps the size of every write and put_char it receives.
class RecordingSink final : public TextSink {
 public:
  void write(const char* text, ptrdiff_t length) override {
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    writes.push_back(n);
    out.append(text, n);
  }
  void put_char(char c) override {
    writes.push_back(1);
    out.push_back(c);
  }
  std::vector<size_t> writes;
  std::string out;
};

// Runs python3 on `script` with `input` on its standard input; its standard output.
std::string run_python(const std::string& script, const std::string& input, bool* ran) {
  char dir[] = "/tmp/rowan_txt_XXXXXX";
  *ran = false;
  if (mkdtemp(dir) == nullptr) return "";
  std::string sp = std::string(dir) + "/s.py", ip = std::string(dir) + "/in.txt";
  FILE* f = std::fopen(sp.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  f = std::fopen(ip.c_str(), "wb");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string cmd = "python3 " + sp + " < " + ip + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *ran = pclose(p) == 0;
  }
  std::remove(sp.c_str());
  std::remove(ip.c_str());
  rmdir(dir);
  return out;
}

TEST(TextSinkTest, NumberWritersMatchPythonFormatting) {
  const int32_t ints[] = {0, 1, -1, 9, 10, -10, 2147483647, -2147483647 - 1, 1000000000, -999999999};
  const int64_t i64s[] = {0, -1, INT64_MAX, INT64_MIN, 4294967296LL, -4294967297LL, 1234567890123LL};
  const uint32_t hexes[] = {0, 1, 0xF, 0x10, 0xABCDEF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  const double doubles[] = {0.0, 1.0, -1.0, 0.5, 1.0 / 3, 12345678901.0, 123456789012.0, -1234567890.5,
                            1e-7, 1.5e300, -2.5e-300, 99999999999.0, 0.000123456789};
  CaptureFrame frame(16);
  StringSink sink(&frame);
  for (int32_t v : ints) {
    txt_put_char(txt_write_int(txt_write(&sink, "i "), v), '\n');
    EXPECT_EQ(std::to_string(v), [&] { RecordingSink r; txt_write_int(&r, v); return r.out; }());
  }
  for (int64_t v : i64s) txt_put_char(txt_write_i64(txt_write(&sink, "i "), v), '\n');
  for (uint32_t v : hexes) {
    txt_put_char(txt_write_int(txt_write(&sink, "h "), static_cast<int32_t>(v)), ' ');
    txt_put_char(txt_write_hex32(&sink, v), '\n');
  }
  for (double v : doubles) {
    char exact[40];
    std::snprintf(exact, sizeof exact, "%.17g", v);
    txt_write(txt_write(txt_write(&sink, "d "), exact), " = ");
    txt_put_char(txt_write_double(&sink, v), '\n');
  }
  // The oracle: Python prints the integers itself, and reads the doubles back.
  const std::string script = R"PY(
import sys
bad = []
for line in sys.stdin.read().splitlines():
    kind, rest = line.split(' ', 1)
    if kind == 'i':
        if str(int(rest)) != rest: bad.append(line)
    elif kind == 'h':
        v, text = rest.split(' ')
        if '0x%08x' % (int(v) & 0xffffffff) != text: bad.append(line)
    elif kind == 'd':
        exact, _, text = rest.split(' ')
        x, y = float(exact), float(text)
        if len(text) > 11: bad.append(line)
        elif x == 0 and y != 0: bad.append(line)
        elif x != 0 and abs(y - x) > abs(x) * 1e-7: bad.append(line)
print('ok' if not bad else '\n'.join(bad))
)PY";
  bool ran = false;
  std::string verdict = run_python(script, frame.text(), &ran);
  if (!ran && verdict.find("not found") != std::string::npos) GTEST_SKIP() << "python3 missing";
  EXPECT_EQ(verdict, "ok\n");
}

TEST(TextSinkTest, NumberWriterEdges) {
  struct Case {
    uint32_t hex;
    const char* text;
  } cases[] = {{0, "0x00000000"}, {0xFFFFFFFF, "0xffffffff"}, {0x1A, "0x0000001a"}};
  for (const Case& c : cases) {
    RecordingSink r;
    txt_write_hex32(&r, c.hex);
    EXPECT_EQ(r.out, c.text);
  }
  RecordingSink r;
  txt_write_int(&r, INT32_MIN);
  EXPECT_EQ(r.out, "-2147483648");
  // Doubles never take more than 11 characters, near and past the width.
  for (double v : {12345678901.0, 123456789012.0, -12345678901.0, 1.0 / 3, -1.0 / 3, 1e100, -1e-100, 5e-324}) {
    RecordingSink d;
    txt_write_double(&d, v);
    EXPECT_LE(d.out.size(), TXT_DOUBLE_WIDTH) << v;
    EXPECT_FALSE(d.out.empty()) << v;
  }
  RecordingSink nan;
  txt_write_double(&nan, std::nan(""));
  EXPECT_EQ(nan.out, "");  // no digit fits: nothing
}

TEST(TextSinkTest, StringSinkWindowNulsAndTruncation) {
  // Embedded NULs: copied with an explicit length, the end of the text with -1.
  {
    CaptureFrame frame(8);
    StringSink sink(&frame);
    sink.write("ab\0cd", 5);
    sink.write("xy\0zz", -1);
    sink.write("", -1);
    sink.write("q", 0);
    EXPECT_EQ(frame.text(), std::string("ab\0cdxy", 7));
  }
  // Texts longer than the window go through the frame's flush, whole.
  {
    CaptureFrame frame(8);
    StringSink sink(&frame);
    std::string expect;
    for (int i = 0; i < 40; ++i) {
      std::string piece(static_cast<size_t>(i % 13), static_cast<char>('a' + i % 26));
      sink.write(piece.data(), static_cast<ptrdiff_t>(piece.size()));
      sink.put_char('|');
      expect += piece + "|";
    }
    EXPECT_EQ(frame.text(), expect);
  }
  // A frame that takes no more: the sink keeps what fits, drops the rest and does not fail.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{20}}) {
    CaptureFrame frame(8, cap);
    StringSink sink(&frame);
    std::string all = "0123456789abcdefghijklmnopqrstuvwxyz";
    sink.write(all.data(), 15);
    sink.put_char('!');
    txt_write(&sink, all.c_str() + 15);
    std::string expect = (all.substr(0, 15) + "!" + all.substr(15)).substr(0, cap);
    EXPECT_EQ(frame.text(), expect) << cap;
  }
}

TEST(TextSinkTest, ValueTextArrivesInChunks) {
  struct Case {
    size_t length;
    std::vector<size_t> writes;
  } cases[] = {{0, {}}, {1, {1}}, {254, {254}}, {255, {254, 1}}, {300, {254, 46}}, {508, {254, 254}}};
  err_clear();
  for (const Case& c : cases) {
    std::string bytes(c.length, '\0');
    for (size_t i = 0; i < c.length; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    ValueBuffer* buffer = vbuf_new_from_bytes(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    ASSERT_NE(buffer, nullptr);
    // Without a database the value layer notes its missing spill service (291) when it makes
    // a buffer; what is checked below is that reading the text adds no error.
    err_clear();
    RecordingSink r;
    txt_write_value_text(&r, buffer);
    EXPECT_FALSE(err_pending()) << "read " << c.length;
    EXPECT_EQ(r.writes, c.writes) << c.length;
    EXPECT_EQ(r.out, bytes) << c.length;
    // The caller's reference is untouched: the buffer still reads the same.
    RecordingSink again;
    txt_write_value_text(&again, buffer);
    EXPECT_EQ(again.out, bytes);
    vbuf_release(buffer);
  }
  RecordingSink none;
  txt_write_value_text(&none, nullptr);
  EXPECT_TRUE(none.writes.empty());
}

}  // namespace text_sink_test
