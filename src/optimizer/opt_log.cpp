// The optimizer debug log (see opt_log.h).
#include "optimizer/opt_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "optimizer/search_budget.h"

// Holds the process-wide log stream and the line buffer that feeds it. An optimisation opens the
// stream through opt_log_open, OptLogBlock gathers formatted lines privately, and its flush passes
// them to write_locked under g_log_mutex. The stream pointer is touched only with that mutex held,
// while opt_log_active reads an atomic mirror without locking.
std::atomic<bool> g_opt_log_enabled{false};
char g_opt_log_path[256] = "rowan_optimizer.log";
std::atomic<bool> g_opt_log_reopen{false};

namespace {

std::mutex g_log_mutex;
FILE* g_log_file = nullptr;  // guarded by g_log_mutex
std::atomic<bool> g_log_is_open{false};  // mirrors g_log_file != nullptr, for a cheap test

// The caller must hold g_log_mutex; with no stream the text is dropped.
void write_locked(const char* text, size_t length) {
  if (g_log_file != nullptr && length > 0) std::fwrite(text, 1, length, g_log_file);
}

}  // namespace

void opt_log_open(SearchBudget* budget) {
  if (budget != nullptr) {
    // Done before the enabled test, so the budget is reset whether or not there is a log.
    budget->flags = (budget->flags | BUDGET_INACTIVE) & ~BUDGET_MODE_A;
    budget->level_budgets = nullptr;
    budget->choice_counts = nullptr;
    budget->choice_indexes = nullptr;
    budget->chosen_values = nullptr;
  }
  if (!g_opt_log_enabled.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_log_mutex);
  // Tested under the mutex, so of several optimisations starting together one opens the file and
  // writes the header.
  if (g_log_file != nullptr) return;
  g_log_file = std::fopen(g_opt_log_path, g_opt_log_reopen.load() ? "a" : "w");
  if (g_log_file == nullptr) return;
  g_log_is_open.store(true, std::memory_order_release);
  char header[128];
  const int n = std::snprintf(header, sizeof header, "%s\n", OPT_LOG_HEADER);
  write_locked(header, static_cast<size_t>(n));
}

void opt_log_close() {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  if (g_log_file != nullptr) std::fflush(g_log_file);
}

void opt_log_shutdown() {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  if (g_log_file == nullptr) return;
  std::fclose(g_log_file);
  g_log_file = nullptr;
  g_log_is_open.store(false, std::memory_order_release);
  g_opt_log_reopen.store(true);
}

bool opt_log_active() { return g_log_is_open.load(std::memory_order_acquire); }

void OptLogBlock::line(const char* format, ...) {
  const size_t room = sizeof text_ - used_;
  if (room < 2) {
    flush();
  }
  const size_t space = sizeof text_ - used_;
  va_list args;
  va_start(args, format);
  // One byte is held back for the newline. With 8192 bytes free, at most 8190 characters and a
  // terminator are written; a result of 9000 is cut to 8190, and the newline then replaces the
  // terminator.
  const int n = std::vsnprintf(text_ + used_, space - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t wrote = static_cast<size_t>(n);
  if (wrote > space - 2) wrote = space - 2;  // cut: keep room for the newline
  used_ += wrote;
  text_[used_++] = '\n';
  // Leaves at least 512 bytes of room for the next line.
  if (sizeof text_ - used_ < 512) flush();
}

void OptLogBlock::flush() {
  if (used_ == 0) return;
  {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    write_locked(text_, used_);
  }
  used_ = 0;
}
