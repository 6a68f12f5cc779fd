// Packed decimals from many threads at once: the operations share only read-only
// constants, built on first use; the first use here happens on several threads together
// (each test case runs in a process of its own under CTest).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "values/packed_decimal.h"
#include "values/type_descriptor.h"

namespace {

TEST(DecimalConcurrent, FirstUseOfSharedConstantsFromManyThreads) {
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i) {
        DecBuffer x, r, back;
        dec_from_int32_digits(2 + t + i, x.get(), 12);
        dec_log10_digits(r.get(), x.get(), 12);
        dec_pow10_digits(back.get(), r.get(), 12);
        // 10^log10(x) comes back to x within the last digits.
        DecBuffer diff;
        dec_subtract_digits(diff.get(), back.get(), x.get(), 30);
        if (!dec_is_zero(diff.get()) && dec_exponent(diff.get()) + diff.get()[0] > 55) ++wrong;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DecimalConcurrent, DescriptorLookupsWhileRegistered) {
  type_register_builtins();
  std::vector<std::thread> threads;
  std::atomic<int> missing{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        for (int code = 0; code <= TYPE_MAX_CODE; ++code) {
          const TypeDescriptor* d = type_descriptor_for(code);
          if ((d == nullptr) != (code == TYPE_CODE_UNUSED)) ++missing;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
