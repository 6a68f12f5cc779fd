// Value streams (value, file, buffered, bounded and output streams) and the tag reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "function_call.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "values/value_stream.h"
#include "values_test_support.h"

void test_db_set_block_limit(uint32_t limit);

namespace {

// Gives repeatable text in which a wrong offset shows. Steps of 7 visit all 26 letters before
// repeating, and i / 26 shifts the next run by one: index 0 is 'a', index 26 is 'b'. A shorter
// sample is a prefix of a longer one.
std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Reads to the end in requests of piece bytes, which must not exceed the 512 of buf. A failed read
// and an end of data both stop the loop, so callers compare the whole text to tell them apart.
std::string read_all(IoStream* s, uint32_t piece) {
  std::string out;
  char buf[512];
  for (;;) {
    uint32_t got = 0;
    if (!s->read(buf, piece, &got) || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

class ValueStreams : public ::testing::Test {
 protected:
  // Error state outlives a test, so it is cleared before the next one looks at it.
  void SetUp() override { err_clear(); }
};

TEST_F(ValueStreams, ValueInputSeeksBothWaysAndStopsAtTheEnd) {
  std::string text = sample(300);
  ValueBuffer* buffer = vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
  alignas(ValueInputStream) unsigned char storage[sizeof(ValueInputStream)];
  // The stream is built inside storage, so it is ended by an explicit destructor call and never by
  // delete. It takes a reference of its own on the buffer and drops it there.
  ValueInputStream* s = vbuf_read_stream_init(storage, buffer, nullptr);
  EXPECT_EQ(buffer->ref_count, 2);
  EXPECT_EQ(s->length(), 300);
  char buf[64];
  uint32_t got = 0;
  // The second argument picks the origin: 0 the start, 1 the current position, 2 the end.
  ASSERT_TRUE(s->seek(200, 0));
  ASSERT_TRUE(s->read(buf, 10, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(200, 10));
  ASSERT_TRUE(s->seek(-150, 1));  // backwards: the value is reopened
  // The read of 10 bytes at 200 left the position at 210, and 210 - 150 is 60.
  EXPECT_EQ(s->position(), 60);
  ASSERT_TRUE(s->read(buf, 10, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(60, 10));
  ASSERT_TRUE(s->seek(-5, 2));
  ASSERT_TRUE(s->read(buf, 64, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(295));  // short at the end, not an error
  // Targets outside the value are clamped and still succeed: 1000 becomes 300, and 1000 back from
  // there becomes 0.
  ASSERT_TRUE(s->seek(1000, 0));
  EXPECT_EQ(s->position(), 300);
  ASSERT_TRUE(s->seek(-1000, 1));
  EXPECT_EQ(s->position(), 0);
  EXPECT_TRUE(s->skip(299));
  ASSERT_TRUE(s->read(buf, 64, &got));
  EXPECT_EQ(got, 1u);
  s->~ValueInputStream();
  EXPECT_EQ(buffer->ref_count, 1);
  ref_release(buffer);
}

TEST_F(ValueStreams, BufferedAndBoundedStreams) {
  std::string text = sample(400);
  ValueBuffer* buffer = vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
  // The outer stream owns the inner one, so deleting buffered is enough. Pieces of 10 do not
  // divide 64 evenly, which makes reads meet the edge of the buffer.
  auto* buffered = new BufferedInputStream(new ValueInputStream(buffer, nullptr), 64);
  ref_release(buffer);  // the stream holds its own reference
  EXPECT_EQ(read_all(buffered, 10), text);
  ASSERT_TRUE(buffered->seek(100, 0));
  char buf[32];
  uint32_t got = 0;
  ASSERT_TRUE(buffered->read(buf, 5, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(100, 5));
  // The position counts what the caller has read, not what was fetched ahead. Relative seeks start
  // from it: 105 - 3 is 102, and 102 + 150 is 252.
  EXPECT_EQ(buffered->position(), 105);
  ASSERT_TRUE(buffered->seek(-3, 1));  // within the buffer
  EXPECT_EQ(buffered->position(), 102);
  ASSERT_TRUE(buffered->seek(150, 1));  // beyond it
  EXPECT_EQ(buffered->position(), 252);
  ASSERT_TRUE(buffered->read(buf, 4, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(252, 4));
  EXPECT_EQ(buffered->length(), 400);
  delete buffered;

  // A window of 50 bytes from offset 100.
  buffer = vbuf_new_from_bytes(text.data(), uint32_t(text.size()), nullptr);
  auto* inner = new ValueInputStream(buffer, nullptr);
  ref_release(buffer);
  // The window begins wherever the inner stream stands when it is wrapped, so this seek must come
  // before the construction.
  inner->seek(100, 0);
  auto* window = new BoundedInputStream(inner, 50, 16);
  EXPECT_EQ(read_all(window, 7), text.substr(100, 50));
  // Positions count from the start of the window: 50 here is offset 150 of the value.
  EXPECT_EQ(window->position(), 50);
  // Unlike ValueInputStream, which clamps, the window fails the seek; 50 is the last position it
  // accepts.
  EXPECT_FALSE(window->seek(51, 0));  // outside the window: refused, position kept
  EXPECT_FALSE(window->seek(-1, 0));
  EXPECT_EQ(window->position(), 50);
  // Ten back from the end is window offset 40, or 140 in the value; the request for 32 bytes then
  // gets the 10 that remain.
  ASSERT_TRUE(window->seek(-10, 2));
  ASSERT_TRUE(window->read(buf, 32, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(140, 10));
  ASSERT_TRUE(window->seek(5, 0));
  ASSERT_TRUE(window->read(buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), text.substr(105, 3));
  delete window;
}

class FileStreams : public ValueStreams {
 protected:
  void SetUp() override {
    ValueStreams::SetUp();
    // The process id keeps test runs that go on at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("rowan-stream-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a test opens it.
    std::ofstream(dir_ / "Sample.class", std::ios::binary) << sample(100);
    setenv(FILE_STREAM_PATH_VARIABLE, dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(FILE_STREAM_PATH_VARIABLE);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(FileStreams, OpensAlongTheClassPathAndReports275) {
  FileStreamName* name = file_stream_name_new("Sample.class");
  // No descriptor is passed (-1), so the file is found by name through the path variable. The
  // stream adds its own reference to name and drops it when deleted.
  auto* s = new FileInputStream(name, false, -1);
  ASSERT_TRUE(s->is_open());
  EXPECT_EQ(name->ref_count.load(), 2);
  EXPECT_EQ(s->length(), 100);
  EXPECT_EQ(read_all(s, 33), sample(100));
  delete s;
  EXPECT_EQ(name->ref_count.load(), 1);
  file_stream_name_release(name);

  for (const char* missing : {"Missing.class", "../Sample.class"}) {
    // Cleared in each round, so the error row and argument checked below come from this name and
    // not from the one before.
    err_clear();
    FileStreamName* other = file_stream_name_new(missing);
    FileInputStream closed(other, false, -1);
    EXPECT_FALSE(closed.is_open());
    EXPECT_EQ(closed.length(), 0);
    EXPECT_EQ(closed.position(), -1);
    // Starts at a nonzero value to show that a failed read sets the count to 0 itself.
    uint32_t got = 7;
    char buf[4];
    EXPECT_FALSE(closed.read(buf, 4, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(err_current_state()->row, err_row(ERR_FILE_OPEN_FAILED));
    EXPECT_EQ(std::string(err_current_state()->args), missing);
    file_stream_name_release(other);
  }
}

TEST_F(FileStreams, ClonesStartAtZeroAndRestoreTheDescriptor) {
  int fd = ::open((dir_ / "Sample.class").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An offset other than 0 makes two things visible: the stream still reads from the start of the
  // file, and 17 is back once both streams are gone.
  ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
  FileStreamName* name = file_stream_name_new("Sample.class");
  auto* first = new FileInputStream(name, true, fd);
  char buf[8];
  uint32_t got = 0;
  ASSERT_TRUE(first->read(buf, 8, &got));
  EXPECT_EQ(std::string(buf, got), sample(8));
  // The clone has a position of its own: it starts at 0 while first stands at 8, and reading from
  // it and deleting it leave that 8 as it was.
  FileInputStream* second = first->clone();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->position(), 0);
  ASSERT_TRUE(second->read(buf, 4, &got));
  EXPECT_EQ(std::string(buf, got), sample(4));
  delete second;
  EXPECT_EQ(first->position(), 8);
  delete first;
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);  // as it was before the first stream
  ::close(fd);  // adopted descriptors stay open
  file_stream_name_release(name);
}

TEST_F(ValueStreams, OutputStreamFillsTheNode) {
  // This fixture does not reset the limit, so the test does it in its last line.
  test_db_set_block_limit(4000);
  type_register_builtins();
  ExprNode* node = FunctionCall::new_node(TYPE_VARCHAR);
  node->type.param = 20;
  node->flags = EXPR_NULL;
  {
    ValueOutputStream out(nullptr, node);
    // Creating the stream already clears the NULL flag, before a byte is written.
    EXPECT_EQ(node->flags & EXPR_NULL, 0u);
    EXPECT_TRUE(out.write("hello ", 6));
    EXPECT_TRUE(out.write("world", 5));
    EXPECT_EQ(out.count(), 11u);
    out.close();
    auto* b = static_cast<ValueBufferCore*>(node->value.ptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 11u);
    EXPECT_TRUE(b->equals_bytes("hello world", 11));
  }
  {
    // The node still holds "hello world" here. This stream puts its own buffer in that place, and
    // the one release at the end is for that buffer.
    ValueOutputStream out(nullptr, node);
    EXPECT_TRUE(out.write("abc", 3));
    out.restart();  // a new 255-byte buffer: what was written is gone
    EXPECT_EQ(out.count(), 0u);
    // 200 bytes are far more than the 20 declared in type.param, yet they fit the buffer that
    // restart supplied.
    std::string big = sample(200);
    EXPECT_TRUE(out.write(big.data(), uint32_t(big.size())));
    out.close();
    auto* b = static_cast<ValueBufferCore*>(node->value.ptr);
    EXPECT_TRUE(b->equals_bytes(big.data(), uint32_t(big.size())));
    EXPECT_TRUE(out.seek(0, 0));
  }
  // The value pointer is read out of the node, so this has to come before the node is freed.
  ref_release(static_cast<ValueBufferCore*>(node->value.ptr));
  test_free_node(node);
  test_db_set_block_limit(0);
}

// ---- tag reader ----

struct TextFrame {
  // Presents a string as a frame with no routine to supply more, so the end of the text is the end
  // of input. The frame points into the text member and the reader is set up on the frame, so an
  // object must stay where it was built; a copy would still point into the old one. Empty text
  // gives null pointers.
  explicit TextFrame(const std::string& s) : text(s) {
    frame.routine = nullptr;
    frame.owner = nullptr;
    frame.current = text.empty() ? nullptr : reinterpret_cast<uint8_t*>(text.data());
    frame.end = text.empty() ? nullptr : frame.current + text.size();
    tag_reader_init(&reader, &frame);
  }
  std::string text;
  StreamFrame frame;
  TagReader reader;
};

TEST(TagReader, TagsTextsAndNumbers) {
  TextFrame f(" \t\r\n<plan><cost> -42 </cost>< name>x</name></plan>");
  EXPECT_EQ(tok_expect_open_tag(&f.reader, "plan"), 1);
  EXPECT_EQ(tok_expect_open_tag(&f.reader, "cost"), 1);
  // Blanks around the number are accepted, and the "<" after it is left for the closing tag.
  EXPECT_EQ(tag_reader_read_int(&f.reader), -42);
  EXPECT_EQ(tok_expect_close_tag(&f.reader, "cost"), 1);
  EXPECT_EQ(tok_expect_open_tag(&f.reader, "name"), 0);  // a blank after "<"
  // A tag that does not match returns 0 without setting at_end, which separates it from input that
  // ran out.
  EXPECT_FALSE(f.reader.at_end);

  TextFrame g("<a>text<b/></a>");
  EXPECT_EQ(tok_expect_open_tag(&g.reader, "a"), 1);
  EXPECT_STREQ(tag_reader_read_text(&g.reader), "text");
  EXPECT_EQ(tag_reader_next_char(&g.reader), '<');  // the stop character stays pushed back
  // The "<" was taken by the call above, so this passes over what is left of <b/> and stops before
  // </a>.
  tag_reader_skip_rest(&g.reader);
  EXPECT_EQ(tok_expect_close_tag(&g.reader, "a"), 1);
  EXPECT_EQ(tag_reader_next_char(&g.reader), 0);
  EXPECT_TRUE(g.reader.at_end);
  EXPECT_EQ(tok_expect_open_tag(&g.reader, "a"), 0);
}

TEST(TagReader, LongTextsStopAt127Characters) {
  TextFrame f(std::string(200, 'x') + "<");
  const char* text = tag_reader_read_text(&f.reader);
  EXPECT_EQ(std::string(text), std::string(127, 'x'));
  // Cutting the text at 127 of its 200 characters sets at_end, the same flag as a real end of
  // input.
  EXPECT_TRUE(f.reader.at_end);
  TextFrame g("abc");
  // When the stop character never comes, the text read so far is still returned and at_end is set.
  EXPECT_STREQ(tag_reader_read_until(&g.reader, ';'), "abc");
  EXPECT_TRUE(g.reader.at_end);
}

TEST(TagReader, MarkedSections) {
  TextFrame f("  <!-- written by hand -->  <plan>");
  EXPECT_EQ(tag_reader_skip_marked_section(&f.reader), 1);
  EXPECT_EQ(tok_expect_open_tag(&f.reader, "plan"), 1);
  TextFrame g("<plan>");
  EXPECT_EQ(tag_reader_skip_marked_section(&g.reader), 0);
  // A single dash does not close the section. The result is 0, as it is when no section is there,
  // so the return value alone does not tell the two apart.
  TextFrame h("<!-- no end - here");
  EXPECT_EQ(tag_reader_skip_marked_section(&h.reader), 0);
}

}  // namespace
