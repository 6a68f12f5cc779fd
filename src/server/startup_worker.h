// The start-up worker (one, g_startup_worker): the server object that keeps the automatic
// stop time and the time the server started, and the server switches that the
// server-setting procedure changes while the server runs.
//
// Only the parts that other layers read are here: the worker's service thread, its
// passes and the console-line queue come with the communication start-up.
//
// Thread-safety: the stop time is guarded by the worker's lock; the start time is fixed at
// construction; the switches are atomics that any thread may set and read.
#pragma once

#include <cstddef>
#include <mutex>

#include "values/date_time.h"

class StartupWorker {
 public:
  // `stop_time` is the automatic stop time of the start-up record (0: none).
  explicit StartupWorker(DateTime32 stop_time);
  StartupWorker(const StartupWorker&) = delete;
  StartupWorker& operator=(const StartupWorker&) = delete;

  void set_stop_time(DateTime32 stop_time);
  DateTime32 stop_time() const;
  // The stop time formatted by the picture, or PROP_NO_STOP_TIME_TEXT when none is set;
  // cut to size - 1 bytes and terminated. Answers the length.
  size_t stop_time_text(const char* picture, char* buffer, size_t size) const;
  // The time of construction formatted by the picture, cut and terminated likewise.
  size_t start_time_text(const char* picture, char* buffer, size_t size) const;

 private:
  mutable std::mutex lock_;
  DateTime32 stop_time_;  // guarded by lock_; 0: none
  DateParts started_;     // set by the constructor, read-only afterwards
};

// The server's start-up worker; null while the server has not created it.
extern StartupWorker* g_startup_worker;

// Server switches, off until set (by the server-setting procedure; the second also by a
// start-up option). While logins are refused every new login fails; while statement texts
// are retained every connection keeps a copy of its last statement text.
void srv_set_login_refusal(bool on);
bool srv_login_refusal();
void srv_set_statement_text_retention(bool on);
bool srv_statement_text_retention();
