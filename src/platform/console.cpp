/*
 * Writes notices and whole lines for a process without a desktop, and prompts on its controlling
 * terminal. Line output bypasses stdio and goes to the descriptor under a mutex, while the prompt
 * opens the terminal itself and so works with standard input redirected. Short writes and
 * interrupted calls are finished by a shared helper.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_console_mutex;  // keeps console lines whole

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

void plat_message_box(const char* text, const char* caption) {
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "Rowan";
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  syslog(LOG_ERR, "%s: %s", caption, text);
}

int plat_std_handle(int which) {
  if (which < PLAT_STDIN || which > PLAT_STDERR) return -1;
  return fcntl(which, F_GETFD) == -1 ? -1 : which;
}

bool plat_is_terminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

void plat_console_write_line(const char* text) {
  if (text == nullptr) text = "";
  std::lock_guard<std::mutex> guard(g_console_mutex);
  std::fflush(stdout);  // keep order with anything written through stdio
  size_t n = std::strlen(text);
  iovec parts[2] = {{const_cast<char*>(text), n}, {const_cast<char*>("\n"), 1}};
  // For "abc" a full write returns 4 and nothing is left to do; a return of 2 sends "c" and then
  // the line end separately.
  ssize_t w = writev(STDOUT_FILENO, parts, 2);
  if (w < 0 && errno != EINTR) return;
  size_t done = w < 0 ? 0 : static_cast<size_t>(w);
  if (done < n) {
    write_all(STDOUT_FILENO, text + done, n - done);
    done = n;
  }
  if (done == n) write_all(STDOUT_FILENO, "\n", 1);
}

bool plat_console_prompt(const char* prompt, bool echo, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (prompt != nullptr) write_all(fd, prompt, std::strlen(prompt));
  termios saved{};
  bool restore = false;
  if (!echo && tcgetattr(fd, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the echo went off.
    restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  size_t n = 0;
  bool got_line = false;
  for (;;) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == '\n') {
      got_line = true;
      break;
    }
    // Characters beyond size - 1 are read and dropped, so the rest of a long line does not stay in
    // the terminal's input.
    if (n + 1 < size) buffer[n++] = c;
  }
  buffer[n] = '\0';
  if (restore) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    write_all(fd, "\n", 1);
  }
  close(fd);
  // Input that ends without a line end still succeeds when at least one character was stored.
  return got_line || n > 0;
}
