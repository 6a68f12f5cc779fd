// Runs a fuzz input over the real engine heaps, error state and message formatting, as the
// SQL tests do (runtime/engine_heap_harness.h): the heaps are set up once, and each input
// runs inside an operating-system task of the task package, since the heaps' locks need the
// caller's thread record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/engine_heap_harness.h"

inline void fuzz_run_over_engine_heaps(void (*body)(const uint8_t*, size_t), const uint8_t* data,
                                       size_t size) {
  static const bool ready = [] {
    static TestHeapPages pages;
    page_source_set_services(&pages);
    constexpr uint32_t kPageSize = 65536;
    heap_init_shared(std::aligned_alloc(kPageSize, kPageSize), -1, kPageSize);
    test_thr_force_mode(false);
    return true;
  }();
  (void)ready;
  struct Input {
    void (*body)(const uint8_t*, size_t);
    const uint8_t* data;
    size_t size;
  } input{body, data, size};
  thr_start_scheduler(1, 1, [](void* p) {
    auto* in = static_cast<Input*>(p);
    in->body(in->data, in->size);
  }, &input);
}
