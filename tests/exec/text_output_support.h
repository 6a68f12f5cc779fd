// A writer frame for sink tests: a small window flushed into a string, optionally with a
// limit past which the frame takes no more bytes (a full value or a truncating target).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/stream_frame.h"

namespace text_output_test {

struct CaptureFrame : StreamFrame {
  std::string out;
  size_t window_size;
  size_t limit;  // bytes the frame takes in all
  uint8_t buf[64];
  uint8_t* start = buf;

  explicit CaptureFrame(size_t window = 8, size_t cap = SIZE_MAX) : StreamFrame{}, window_size(window), limit(cap) {
    routine = &CaptureFrame::service;
    owner = nullptr;
    reset_window();
  }
  // Moves the bytes written so far into `out`.
  void drain() {
    out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(current - start));
    reset_window();
  }
  std::string text() {
    drain();
    return out;
  }

 private:
  void reset_window() {
    size_t room = limit > out.size() ? limit - out.size() : 0;
    if (room > window_size) room = window_size;
    current = start;
    end = start + room;
  }
  static void service(StreamFrame* frame) { static_cast<CaptureFrame*>(frame)->drain(); }
};

}  // namespace text_output_test
