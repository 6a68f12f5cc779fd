// Fatal internal errors: a failed consistency check (or a fatal system failure, or a
// failed assertion of a loaded component) reports once on every channel (trace, server
// console, system event log), moves the server state from 473 to the failure's number,
// records it as the task's error and unwinds the task to its recovery frame.
//
// Unwinding uses the one dedicated exception type FatalUnwind: it is thrown only by the
// task module's sched_unwind_current_task and caught only at a task's recovery frame
// (sched_run_guarded and the task start routine), so destructors of the frames in between
// run. Nothing else may catch it (no catch (...) in engine code) and it must never cross
// into dynamically loaded code.
//
// Thread-safety: any task may fail at any time. g_server_state is read without a lock;
// reporting is not serialised, so two simultaneous first failures may both report.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// 473 (ERR_SUCCESS) while the server runs normally; the number of the first fatal failure
// afterwards (291, ERR_FATAL, for internal checks and component assertions). Moves once.
extern std::atomic<uint32_t> g_server_state;

// The exception that carries a fatal unwind to the task's recovery frame.
class FatalUnwind final {
 public:
  explicit FatalUnwind(int code) noexcept : code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Implemented by the task module: releases the exclusive sections the current task holds
// (one level), then, when the task has a recovery frame, clears it and throws
// FatalUnwind(code). Returns when there is no current task or it has no recovery frame.
void sched_unwind_current_task(int code);

// A recovery frame's body: runs `work` and answers 0, or the unwind code when a fatal
// error unwound out of it. The task module uses it where it sets the task's recovery
// frame; the frame pointer itself lives in the TaskContext.
template <class Work>
int fatal_run_in_recovery_frame(Work&& work) {
  try {
    std::forward<Work>(work)();
    return 0;
  } catch (const FatalUnwind& unwind) {
    return unwind.code();
  }
}

// A fatal-stop hook: called on every fatal stop with the number the caller gave (the check
// number, the system error number, or 291 for a component assertion), after the report and
// before the task is unwound. A hook may end the stop its own way (a test harness throws
// its own exception so that a test sees the number and goes on); when it returns, the stop
// goes on as without a hook. None is installed in the server. Installed before the tasks
// that may fail start; read without a lock.
using FatalStopHook = void (*)(uint32_t number);
void fatal_set_stop_hook(FatalStopHook hook);

// Reports the failed check `check_number` (six digits: four for the source module, two for
// the check) with an optional detail text and unwinds the current task. Only the first
// fatal failure is reported; later ones unwind their task silently. Never returns: a
// caller outside any recovery frame has nowhere safe to go on, so the process then ends
// with exit status 1 after the report.
[[noreturn]] void fatal_internal_error(uint32_t check_number, const char* detail = nullptr);

// A loaded component's failed assertion (its three message arguments); as above.
[[noreturn]] void fatal_component_assert(const char* a, const char* b, const char* c);

// A fatal operating-system or engine failure with its own error number (77, 273, 274,
// 275, 281, 282, 287, 288, 289, 291, 437, 467; others report as 291). `file_name` is the
// file of the failing object for 288 and 289, or nullptr. `crt_errno` is the C run-time
// error code that 287 appends. As above, never returns.
[[noreturn]] void fatal_system_error(const char* file_name, uint32_t error_number,
                                     int crt_errno = 0);

// The same stop for code that runs outside any task (the completion of an asynchronous
// transfer on a page I/O thread): the report goes to every channel and the server state
// moves as above, but nothing is unwound and the stop hook is not called; the caller
// returns, and every task that next checks the server state stops there.
void fatal_system_stop(const char* file_name, uint32_t error_number, int crt_errno = 0);
