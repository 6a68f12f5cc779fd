// The start-up worker (one, g_startup_worker): the server object that keeps the automatic
// stop time and the time the server started, drives the communication layer's periodic work
// from the communication service thread, prints the console lines that threads which are no
// engine tasks queued, and stops the server when the stop time arrives. It also holds the
// server switches that the server-setting procedure changes while the server runs.
//
// The communication layer sits above this folder: its periodic work (comm_run_timers,
// comm_next_deadline) reaches the worker through StartupWorkerPassHooks, which the host
// installs when it creates the manager. Without hooks a pass only prints queued lines and
// checks the stop time.
//
// The service thread waits on the wake flag until woken or until the time the last pass
// armed (the pass timer: at most SRV_PASS_MAX_WAIT_MS); a wake from a link that queued a new
// connection ends the wait at once.
//
// Thread-safety: the stop time, the pass count, the running and stop flags are guarded by the
// worker's lock; passes from several threads at once are folded into one that repeats (the
// pass count). The start time is fixed at construction; the switches are atomics. The
// console-line queue has its own mutex. Lock order: the worker's lock, then the queue's
// mutex is never taken with it held (lines are printed with the lock released).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "values/date_time.h"

inline constexpr uint32_t SRV_PASS_MAX_WAIT_MS = 30000;
// Longest console line the queue keeps (longer ones are cut).
inline constexpr size_t SRV_CONSOLE_LINE_MAX = 255;

// The communication layer's periodic work as the worker's pass sees it.
class StartupWorkerPassHooks {
 public:
  virtual ~StartupWorkerPassHooks() = default;
  // One pass of the communication manager: 5 when more work is due at once, else 0.
  virtual int run_timers() { return 0; }
  // False when no deadline is set; else true with the milliseconds left.
  virtual bool next_deadline(uint32_t* milliseconds) {
    (void)milliseconds;
    return false;
  }
  // Called on the service thread as it starts and as it ends (the transport-encryption
  // library's process-wide context is opened and closed there).
  virtual void thread_started() {}
  virtual void thread_ending() {}
};

class StartupWorker {
 public:
  // `stop_time` is the automatic stop time of the start-up record (0: none). Prints the
  // start line (8543) and, with a stop time, the stop-time line (8547).
  explicit StartupWorker(DateTime32 stop_time, StartupWorkerPassHooks* hooks = nullptr);
  StartupWorker(const StartupWorker&) = delete;
  StartupWorker& operator=(const StartupWorker&) = delete;
  ~StartupWorker();

  // Makes the service thread run a pass soon.
  void wake();
  // Prints a line on the console.
  void print_line(const char* text);
  // One pass: 1 when the worker is stopping or not running, else 0.
  int wait_step();
  // Asks the service thread to end and waits until it has (no-op when it does not run).
  void stop();
  void set_stop_time(DateTime32 stop_time);
  DateTime32 stop_time() const;
  // The stop time formatted by the picture, or PROP_NO_STOP_TIME_TEXT when none is set;
  // cut to size - 1 bytes and terminated. Answers the length.
  size_t stop_time_text(const char* picture, char* buffer, size_t size) const;
  // The time of construction formatted by the picture, cut and terminated likewise.
  size_t start_time_text(const char* picture, char* buffer, size_t size) const;

  // The milliseconds the service thread waits at most before its next pass (the armed pass
  // timer; SRV_PASS_MAX_WAIT_MS before the first pass).
  uint32_t armed_wait_ms() const;
  bool running() const;
  // Test hook: the clock the stop-time check reads (null: date_now).
  void test_set_clock(DateTime32 (*now)());

 private:
  friend void srv_comm_service_thread(void* worker);
  friend bool srv_start_comm_service_thread(StartupWorker* worker);
  // Waits for a wake or the armed time; true when woken.
  bool wait_for_wake();

  StartupWorkerPassHooks* hooks_;
  mutable std::mutex lock_;
  DateTime32 stop_time_;        // lock_; 0: none
  DateParts started_;           // set by the constructor, read-only afterwards
  uint32_t pass_count_ = 0;     // lock_: passes asked while one runs
  bool running_ = false;        // lock_
  bool stop_asked_ = false;     // lock_
  uint32_t armed_ms_ = SRV_PASS_MAX_WAIT_MS;  // lock_
  DateTime32 (*clock_)() = nullptr;           // lock_

  // The wake semaphore (count at most 1) and the exit semaphore.
  std::mutex signal_lock_;
  std::condition_variable signal_changed_;
  bool woken_ = false;   // signal_lock_
  bool exited_ = true;   // signal_lock_: no service thread runs
};

// The server's start-up worker; null while the server has not created it.
extern StartupWorker* g_startup_worker;

// Appends a console line (its first SRV_CONSOLE_LINE_MAX characters) to the queue that the
// next pass prints, in the order queued; for threads that are not engine tasks. The same
// operation as srv_post_console_line.
void srv_queue_console_line(const char* text);
inline void srv_post_console_line(const char* text) { srv_queue_console_line(text); }
// Prints and removes every queued line, in order (the pass does this).
void srv_print_queued_console_lines();
// Lines queued and not yet printed.
size_t srv_queued_console_lines();

// Starts the service thread over the worker (on an operating-system thread); false (with
// message 5107 in an error box) when it could not be started.
bool srv_start_comm_service_thread(StartupWorker* worker);
// The service thread's body.
void srv_comm_service_thread(void* worker);

// Server switches, off until set (by the server-setting procedure; the second also by a
// start-up option). While logins are refused every new login fails; while statement texts
// are retained every connection keeps a copy of its last statement text.
void srv_set_login_refusal(bool on);
bool srv_login_refusal();
void srv_set_statement_text_retention(bool on);
bool srv_statement_text_retention();
