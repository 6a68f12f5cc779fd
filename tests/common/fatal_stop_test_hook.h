// The fatal-stop hook of the test executables that have none of their own (the cache,
// access and transaction-storage tests throw their TestFatalError, tests/cache). A fatal
// stop with nowhere to unwind to (no task, or a task without a recovery frame) would end
// the executable, and with it every case after the running one in its shard; the hook
// throws it as a TestFatalStop instead, which GoogleTest reports as the running test's
// failure, and the next test starts with the server state of a running server. A stop in
// a task with a recovery frame unwinds to that frame as in the server (test tasks run in
// one of their own: runtime/task_harness.h); in a death test's child the stop ends the
// child, as the death test expects.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace rowan_test {

struct TestFatalStop : std::runtime_error {
  explicit TestFatalStop(uint32_t stop_number)
      : std::runtime_error("fatal stop " + std::to_string(stop_number) + " outside any recovery frame"),
        number(stop_number) {}
  uint32_t number;
};

}  // namespace rowan_test
