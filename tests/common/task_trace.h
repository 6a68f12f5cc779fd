// TASK_TRACE: a SCOPED_TRACE for task bodies. GoogleTest keeps its trace stack per operating-
// system thread, so a fiber that resumes on another worker between the push and the pop
// corrupts both threads' stacks. TASK_TRACE keeps the note in the scope itself and prints
// it when the scope ends with a failure it did not start with.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>
#include <string>

namespace rowan_test {

class TaskTrace {
 public:
  TaskTrace(const char* file, int line, std::string note)
      : file_(file), line_(line), note_(std::move(note)), failed_before_(::testing::Test::HasFailure()) {}
  ~TaskTrace() {
    if (!failed_before_ && ::testing::Test::HasFailure())
      std::fprintf(stderr, "%s:%d: trace of the failure above: %s\n", file_, line_, note_.c_str());
  }
  TaskTrace(const TaskTrace&) = delete;
  TaskTrace& operator=(const TaskTrace&) = delete;

 private:
  const char* file_;
  int line_;
  std::string note_;
  bool failed_before_;
};

template <class T>
std::string task_trace_text(const T& value) {
  std::ostringstream s;
  s << value;
  return s.str();
}
inline std::string task_trace_text(const ::testing::Message& m) { return m.GetString(); }

}  // namespace rowan_test

#define ROWAN_TASK_TRACE_NAME2(line) rowan_task_trace_##line
#define ROWAN_TASK_TRACE_NAME(line) ROWAN_TASK_TRACE_NAME2(line)
#define TASK_TRACE(message) \
  ::rowan_test::TaskTrace ROWAN_TASK_TRACE_NAME(__LINE__)(__FILE__, __LINE__, ::rowan_test::task_trace_text(message))
