// Fuzz target: the translator of escape clauses in client statements, under each protocol
// version the built-in tables distinguish, stopping at the first problem or going on.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "runtime/escape_clause.h"

namespace {

struct StringSink {
  std::string out;
  int events = 0;
  bool stop_on_event = true;
  bool copy = false;
  int version = 6000;

  EscapeSink sink() {
    return EscapeSink{
        this,
        [](void* c, void*, const char* t, ptrdiff_t n) {
          FUZZ_CHECK(n == ESC_NUL_TERMINATED || n >= 0, "negative emit length");
          static_cast<StringSink*>(c)->out.append(t, n == ESC_NUL_TERMINATED ? std::strlen(t) : size_t(n));
        },
        [](void* c, const EscapeEvent*) { ++static_cast<StringSink*>(c)->events; },
        [](void* c) { return static_cast<StringSink*>(c)->version; },
        [](void* c) { return static_cast<StringSink*>(c)->copy; },
        [](void* c) { return static_cast<StringSink*>(c)->out.size(); },
        [](void* c, size_t n) {
          auto* s = static_cast<StringSink*>(c);
          FUZZ_CHECK(n <= s->out.size(), "output length set beyond the output");
          s->out.resize(n);
        },
        [](void* c) {
          auto* s = static_cast<StringSink*>(c);
          return s->stop_on_event && s->events != 0;
        },
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  StringSink s;
  s.stop_on_event = (data[0] & 1) != 0;
  s.copy = (data[0] & 2) != 0;
  s.version = (data[0] & 4) != 0 ? 7000 : 6000;
  // A copy of exactly the text, so that a read past its end is caught.
  const std::vector<char> text(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  const char* begin = text.empty() ? reinterpret_cast<const char*>(data) : text.data();
  EscapeSink sink = s.sink();
  LastFunction last{};
  (void)esc_translate(&sink, nullptr, begin, begin + text.size(), &last, nullptr);
  (void)esc_type_name(begin, text.size());
  return 0;
}
