// The optimizer debug log: a text file recording the join-order search step by step, written
// only when the server was started with the log enabled (g_opt_log_enabled, a start-up
// setting; the file is g_opt_log_path).
//
// The stream is process-wide and shared by every optimisation: it is opened once, by the
// first optimisation that starts while the log is enabled, and closed only at shutdown
// (opt_log_shutdown). Every write takes the log's mutex and writes whole lines (a block of
// lines of one search step stays together), so concurrent optimisations never write to a
// closed stream nor interleave within a line. opt_log_close, which the driver calls when an
// optimisation ends, flushes and leaves the stream open.
//
// A log that cannot be opened leaves the stream null; lines are then dropped.
//
// Thread-safety: every function may be called from any task at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class SearchBudget;

// Start-up settings.
extern std::atomic<bool> g_opt_log_enabled;
// The file name (set before the first optimisation; read when the log is first opened).
extern char g_opt_log_path[256];
// Set once the log was opened and closed: a later open appends instead of truncating.
extern std::atomic<bool> g_opt_log_reopen;
// The default file name.
inline constexpr const char* OPT_LOG_DEFAULT_PATH = "rowan_optimizer.log";
// The header line written when the stream is opened and when a search starts.
inline constexpr const char* OPT_LOG_HEADER = "# optimizer search log";

// Marks the budget inactive and clears its arrays; opens the log once when it is enabled.
void opt_log_open(SearchBudget* budget);
// The end of an optimisation: the stream is flushed and stays open.
void opt_log_close();
// Closes the stream (server shutdown); a later open appends.
void opt_log_shutdown();
// Whether the stream is open.
bool opt_log_active();

// A block of log lines assembled by one task and written at once under the log's mutex.
class OptLogBlock {
 public:
  OptLogBlock() = default;
  OptLogBlock(const OptLogBlock&) = delete;
  OptLogBlock& operator=(const OptLogBlock&) = delete;
  ~OptLogBlock() { flush(); }
  // Appends one line (printf form; the newline is added). A line that does not fit in what
  // is left is cut and still ends with a newline.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the lines gathered so far, whole, under the log's mutex.
  void flush();

 private:
  char text_[8192];
  size_t used_ = 0;
};
