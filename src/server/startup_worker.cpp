// The start-up worker, its service thread and the console-line queue: see startup_worker.h.
#include "server/startup_worker.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include "runtime/console_services.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/properties.h"
#include "runtime/task.h"
#include "server/server_stop.h"
#include "server/startup_registry.h"
#include "values/date_text.h"

// Runs a service thread that alternates between a pass and a wait. A pass runs the hooks' timers,
// prints the queued console lines and asks for the server's stop once the stop time has come; the
// wait ends at a wake or when the time armed by the pass is over. lock_ guards the run state, stop
// time and armed wait, signal_lock_ guards the wake and exit flags, and the two are not held
// together here. Console lines pass through a queue with its own lock.
StartupWorker* g_startup_worker = nullptr;

namespace {

std::atomic<bool> g_login_refusal{false};
std::atomic<bool> g_statement_text_retention{false};

// The console-line queue: created with the process, so any thread may queue at any time.
struct ConsoleQueue {
  std::mutex lock;
  std::deque<std::string> lines;  // lock
};
ConsoleQueue& console_queue() {
  static ConsoleQueue queue;
  return queue;
}

// The formatters answer the length of the whole text and write what fits, unterminated.
size_t terminate(char* buffer, size_t size, size_t full) {
  // Needs size of at least 1, since size - 1 would wrap at 0. With size 64, a full length of 70
  // gives n = 63, and one of 16 stays 16.
  size_t n = full < size - 1 ? full : size - 1;
  buffer[n] = '\0';
  return n;
}

void print_numbered(MessageNumber number, const char* argument) {
  char line[512];
  msg_format(number, line, sizeof line, argument);
  msg_print_line(line);
}

}  // namespace

StartupWorker::StartupWorker(DateTime32 stop_time, StartupWorkerPassHooks* hooks)
    : hooks_(hooks), stop_time_(stop_time), started_{} {
  date_local_now_parts(&started_);
  char when[64];
  start_time_text(SRV_DATE_TIME_PICTURE, when, sizeof when);
  print_numbered(MSG_SRV_STARTED_AT, when);
  if (stop_time != 0) {
    stop_time_text(SRV_DATE_TIME_PICTURE, when, sizeof when);
    print_numbered(MSG_SRV_STOP_TIME_SET, when);
  }
}

// Stopping here keeps the object alive until the service thread has finished using it.
StartupWorker::~StartupWorker() { stop(); }

void StartupWorker::wake() {
  std::lock_guard<std::mutex> guard(signal_lock_);
  woken_ = true;  // a count of at most 1
  signal_changed_.notify_all();
}

// A wake that came before the wait still counts, because woken_ stays set until it is consumed
// here; several wakes collapse into one. False means the armed time ran out.
bool StartupWorker::wait_for_wake() {
  uint32_t wait_ms = armed_wait_ms();
  std::unique_lock<std::mutex> guard(signal_lock_);
  signal_changed_.wait_for(guard, std::chrono::milliseconds(wait_ms), [this] { return woken_; });
  bool woken = woken_;
  woken_ = false;
  return woken;
}

void StartupWorker::print_line(const char* text) { msg_print_line(text); }

uint32_t StartupWorker::armed_wait_ms() const {
  std::lock_guard<std::mutex> guard(lock_);
  return armed_ms_;
}

bool StartupWorker::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

void StartupWorker::test_set_clock(DateTime32 (*now)()) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_ = now;
}

// Answers 1 when the thread must end, 0 when it should wait. A call during a pass only raises the
// count: from 1 to 2, so the running pass decrements to 1, goes round again, and leaves at 0.
int StartupWorker::wait_step() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!running_) return 1;
  if (pass_count_++ != 0) return 0;  // the pass in progress runs once more for this one
  if (stop_asked_) {
    running_ = false;
    pass_count_ = 0;
    return 1;
  }
  for (;;) {
    // The hooks and the printing run unlocked, so they can call methods that take lock_, which is
    // not recursive.
    guard.unlock();
    if (hooks_ != nullptr) {
      while (hooks_->run_timers() == 5) {
      }
    }
    uint32_t wait_ms = SRV_PASS_MAX_WAIT_MS;
    uint32_t left = 0;
    // The deadline is read after the timers have run and can only shorten the wait; 0 left makes
    // the next wait return at once.
    if (hooks_ != nullptr && hooks_->next_deadline(&left) && left < wait_ms) wait_ms = left;
    srv_print_queued_console_lines();

    guard.lock();
    armed_ms_ = wait_ms;
    const bool check_stop = !stop_asked_ && running_ && stop_time_ != 0;
    const DateTime32 stop_at = stop_time_;
    DateTime32 (*clock)() = clock_;
    guard.unlock();
    if (check_stop && (clock != nullptr ? clock() : date_now()) >= stop_at) {
      char when[64];
      size_t n = date_format(stop_at, when, sizeof when - 1, SRV_DATE_TIME_PICTURE);
      when[n < sizeof when ? n : sizeof when - 1] = '\0';
      print_numbered(MSG_SRV_STOP_TIME_REACHED, when);
      {
        // Once asked, the time is spent: later passes do not ask again.
        std::lock_guard<std::mutex> again(lock_);
        stop_time_ = 0;
      }
      srv_request_stop(true);
    }

    guard.lock();
    if (--pass_count_ == 0 || stop_asked_) break;
  }
  if (stop_asked_) {
    running_ = false;
    // The loop may break with passes still counted. Left above 0, the count would make every
    // wait_step after a restart return without a pass.
    pass_count_ = 0;
    return 1;
  }
  return 0;
}

// The order matters: the request is set first, then the wake cuts the wait short so that the
// thread sees it. Must not be called from the service thread, which sets exited_ only after
// leaving its loop.
void StartupWorker::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) stop_asked_ = true;
  }
  wake();
  // exited_ is true whenever no service thread runs.
  std::unique_lock<std::mutex> guard(signal_lock_);
  signal_changed_.wait(guard, [this] { return exited_; });
}

void StartupWorker::set_stop_time(DateTime32 stop_time) {
  std::lock_guard<std::mutex> guard(lock_);
  stop_time_ = stop_time;
}

DateTime32 StartupWorker::stop_time() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stop_time_;
}

size_t StartupWorker::stop_time_text(const char* picture, char* buffer, size_t size) const {
  if (size == 0) return 0;
  DateTime32 stop = stop_time();
  if (stop == 0) {
    size_t n = std::strlen(PROP_NO_STOP_TIME_TEXT);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, PROP_NO_STOP_TIME_TEXT, n);
    buffer[n] = '\0';
    return n;
  }
  return terminate(buffer, size, date_format(stop, buffer, size - 1, picture));
}

size_t StartupWorker::start_time_text(const char* picture, char* buffer, size_t size) const {
  if (size == 0) return 0;
  // started_ is read without a lock because the constructor fills it before the worker is shared.
  return terminate(buffer, size, date_format_parts_bounded(started_, buffer, size - 1, picture));
}

// Queuing wakes nobody: the line waits for the next pass. Text beyond SRV_CONSOLE_LINE_MAX is cut.
void srv_queue_console_line(const char* text) {
  if (text == nullptr) return;
  ConsoleQueue& q = console_queue();
  std::lock_guard<std::mutex> guard(q.lock);
  q.lines.emplace_back(text, strnlen(text, SRV_CONSOLE_LINE_MAX));
}

void srv_print_queued_console_lines() {
  ConsoleQueue& q = console_queue();
  // Held while printing, so concurrent callers keep the lines in order; msg_print_line must not
  // queue a line itself.
  std::lock_guard<std::mutex> guard(q.lock);
  while (!q.lines.empty()) {
    msg_print_line(q.lines.front().c_str());
    q.lines.pop_front();
  }
}

size_t srv_queued_console_lines() {
  ConsoleQueue& q = console_queue();
  std::lock_guard<std::mutex> guard(q.lock);
  return q.lines.size();
}

bool srv_start_comm_service_thread(StartupWorker* worker) {
  {
    // Running is set before the thread exists, so that a stop that comes before the thread
    // has taken its first step still waits for it.
    std::lock_guard<std::mutex> guard(worker->lock_);
    worker->running_ = true;
    worker->stop_asked_ = false;
  }
  {
    std::lock_guard<std::mutex> guard(worker->signal_lock_);
    worker->exited_ = false;
  }
  if (thr_create_os_thread(&srv_comm_service_thread, worker, 32 * 1024) == nullptr) {
    {
      std::lock_guard<std::mutex> guard(worker->lock_);
      worker->running_ = false;
    }
    {
      std::lock_guard<std::mutex> guard(worker->signal_lock_);
      // Without this, stop() and the destructor would wait for ever for a thread that was never
      // made.
      worker->exited_ = true;
    }
    char text[256];
    msg_format(MSG_COMM_THREAD_FAILED, text, sizeof text);
    msg_error_box(text, 0);
    return false;
  }
  return true;
}

void srv_comm_service_thread(void* argument) {
  auto* worker = static_cast<StartupWorker*>(argument);
  worker->wake();  // the first wait returns at once
  if (worker->hooks_ != nullptr) worker->hooks_->thread_started();
  for (;;) {
    if (worker->wait_step() == 1) break;
    worker->wait_for_wake();
  }
  if (worker->hooks_ != nullptr) worker->hooks_->thread_ending();
  // Notifying under the lock keeps stop() from returning, and the worker from being destroyed,
  // until this thread has made its last use of it. thread_ending has run by then too.
  std::lock_guard<std::mutex> guard(worker->signal_lock_);
  worker->exited_ = true;
  worker->signal_changed_.notify_all();
}

// Relaxed order is enough: the flag stands alone and publishes no other data.
void srv_set_login_refusal(bool on) { g_login_refusal.store(on, std::memory_order_relaxed); }
bool srv_login_refusal() { return g_login_refusal.load(std::memory_order_relaxed); }
void srv_set_statement_text_retention(bool on) {
  g_statement_text_retention.store(on, std::memory_order_relaxed);
}
bool srv_statement_text_retention() {
  return g_statement_text_retention.load(std::memory_order_relaxed);
}
