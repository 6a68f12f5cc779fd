// The server process's entry, main loop, stop controls, console, lock file, handshake and
// readiness notification: see process_entry.h.
#include "host/process_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/comm_manager.h"
#include "host/command_line_options.h"
#include "host/engine_startup.h"
#include "platform/console.h"
#include "runtime/command_line.h"
#include "runtime/console_services.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/message_catalog.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/service_control_services.h"
#include "server/startup_registry.h"

namespace {

// Runs the server process from its entry to its end around one poll loop. svc_process_entry blocks
// the stop signals, installs the console and opens the message catalogue, in that order, before
// gui_window_start splits the command line and starts the engine. After that, events reach the
// loop as bits in one atomic word: host_post_event sets them and wakes the loop through an
// eventfd, while stop signals arrive on a signalfd and become the same close bit. gui_thread_main
// handles the end of the start before a close, so a stop requested during the start waits until
// the start has ended.
std::atomic<uint32_t> g_posted_events{0};
int g_event_fd = -1;
int g_signal_fd = -1;
// Holds the descriptor of the lock file; -1 means no lock is held. The lock lasts as long as this
// descriptor stays open.
int g_lock_fd = -1;
std::atomic<bool> g_handshake_done{false};

// The console: lines to standard output (one write each), boxes to stderr and syslog.
class HostConsole final : public ConsoleServices {
 public:
  // A text without a line end is flushed at once; otherwise it would stay in the stdio buffer
  // until later output pushed it out.
  void write(const char* text, int line_end) override {
    if (line_end != 0) {
      plat_console_write_line(text);
    } else {
      std::fputs(text, stdout);
      std::fflush(stdout);
    }
  }
  void write_line(const char* text) override { plat_console_write_line(text); }
  void print_line_and_blank(const char* text) override {
    plat_console_write_line(text);
    plat_console_write_line("");
  }
  void error_box(const char* text, unsigned) override {
    // While a launching process waits for the handshake it reports; no box.
    if (g_startup_handshake != nullptr) return;
    char caption[128];
    msg_format(MSG_SRV_ERROR_CAPTION, caption, sizeof caption);
    plat_message_box(text, caption);
  }
};

// Service control: a foreground daemon; events go to syslog.
class HostServiceControl final : public ServiceControlServices {
 public:
  int is_service() override { return 0; }
  // The text goes through "%s", so a percent sign inside a message is printed and not taken as a
  // format. Event type 1 is logged as an error, every other type as information.
  void report_event(const char* text, int event_type) override {
    syslog(event_type == 1 ? LOG_ERR : LOG_INFO, "%s", text);
  }
};

HostConsole g_console;
HostServiceControl g_service_control;

// Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12345. A clock that cannot
// be read gives 0, because ts starts zeroed.
uint64_t clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread exists, so every thread inherits the mask and the signals
  // wait for the signalfd.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so the main loop can read signals until none is left without hanging on the last
  // read.
  g_signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  g_event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // With SIGPIPE ignored, a write to a pipe or socket whose reader has gone fails with an error
  // instead of ending the process. The handshake write relies on this.
  signal(SIGPIPE, SIG_IGN);
}

void print_numbered(MessageNumber number, const char* argument) {
  char line[512];
  msg_format(number, line, sizeof line, argument);
  msg_print_line(line);
}

}  // namespace

void host_install_console() {
  console_set_services(&g_console);
  svc_set_services(&g_service_control);
  // syslog keeps the pointer to the identity text and does not copy it, so the text has to last as
  // long as logging goes on.
  openlog(SRV_SYSLOG_IDENT, LOG_PID, LOG_DAEMON);
}

void host_remove_console() {
  console_set_services(nullptr);
  svc_set_services(nullptr);
}

void host_post_event(uint32_t event) {
  // The bit is set before the eventfd is written. In the other order the loop could wake, find no
  // event, and notice the bit only at its next tick. Before the eventfd exists the bit alone is
  // kept, and the loop finds it on its first pass.
  g_posted_events.fetch_or(event);
  if (g_event_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(g_event_fd, &one, sizeof one);
    (void)n;
  }
}

void gui_request_shutdown() {
  // The flag is set before the close is posted, so the shutdown that the close triggers already
  // sees that the engine asked for it.
  g_engine_stop_requested.store(true);
  host_post_event(HOST_EVENT_CLOSE);
}

void gui_post_close() { host_post_event(HOST_EVENT_CLOSE); }

// After a fatal error the stop leaves tasks that never ended (and what they hold): the
// process ends here, once the stop is reported, rather than wait for them at its exit.
static void host_exit_after_fatal_stop() {
  // ERR_SUCCESS in the server state means an orderly stop, and the caller goes on to return
  // normally. Any other state ends the process here, so the buffers are flushed and the lock
  // released by hand first: _exit does neither the flushing nor any destructors.
  if (g_server_state.load(std::memory_order_acquire) == ERR_SUCCESS) return;
  std::fflush(stdout);
  std::fflush(stderr);
  host_release_server_lock();
  ::_exit(SRV_FATAL_STOP_EXIT_STATUS);
}

// Each pass waits for a descriptor or the tick, drains both descriptors, checks for a suspend,
// then takes all posted bits at once. Returns the start's status when the start failed, otherwise
// 0 after the shutdown has run.
int gui_thread_main() {
  bool start_done = false;
  bool started = false;
  int64_t last_gap = int64_t(clock_ms(CLOCK_BOOTTIME)) - int64_t(clock_ms(CLOCK_MONOTONIC));
  for (;;) {
    pollfd fds[2] = {{g_event_fd, POLLIN, 0}, {g_signal_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, HOST_LOOP_TICK_MS);
    // An interrupted wait goes on with the pass, since revents were set to 0 above. Any other poll
    // error leaves the loop, and a started engine is then stopped below it.
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t r = ::read(g_event_fd, &count, sizeof count);
      (void)r;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(g_signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        print_numbered(MSG_SRV_STOPPING, strsignal(int(info.ssi_signo)));
        g_posted_events.fetch_or(HOST_EVENT_CLOSE);
      }
    }
    // A machine suspend: the boot-time clock ran on while the monotonic one stood still.
    const int64_t gap = int64_t(clock_ms(CLOCK_BOOTTIME)) - int64_t(clock_ms(CLOCK_MONOTONIC));
    // The gap between the clocks grows only by time spent suspended. With a last gap of 100 ms, a
    // 5 second suspend makes it about 5100, and the jump of 5000 exceeds the limit of 2000.
    if (gap - last_gap > int64_t(HOST_SUSPEND_JUMP_MS) && g_comm_manager != nullptr) {
      comm_reset_all_timers(g_comm_manager);
    }
    last_gap = gap;

    // Taking and clearing the bits in one step loses no event posted meanwhile; such an event
    // stays for the next pass. When both bits are present, the end of the start is handled first
    // and the close follows in the same pass.
    const uint32_t events = g_posted_events.exchange(0);
    if ((events & HOST_EVENT_START_DONE) != 0 && !start_done) {
      start_done = true;
      const int status = srv_engine_start_status();
      if (status != 0) return status;  // the failed start has cleaned up after itself
      started = true;
      host_notify("READY=1");
      gui_finish_handshake(0);
    }
    if ((events & HOST_EVENT_CLOSE) != 0) {
      if (!start_done) {
        // A stop during the start: remember it and close once the start has ended.
        g_posted_events.fetch_or(HOST_EVENT_CLOSE);
        // The bit goes back without an eventfd write, so the loop does not spin: it looks again at
        // the next tick or when the start posts its end.
        continue;
      }
      if (started) {
        host_notify("STOPPING=1");
        srv_stop_engine();
        host_exit_after_fatal_stop();
      }
      return 0;
    }
  }
  if (started) srv_stop_engine();
  return 0;
}

// ---- Lock file ---------------------------------------------------------------------------

bool host_run_directory(char* buffer, unsigned size) {
  // The first absolute path wins: the server's own setting, then a subdirectory of
  // XDG_RUNTIME_DIR, then a directory named after the user id under TMPDIR or /tmp, such as
  // /tmp/rowan-1000 for user 1000. Relative values are passed over.
  const char* given = std::getenv(SRV_RUN_DIR_SETTING);
  int n;
  if (given != nullptr && given[0] == '/') {
    n = std::snprintf(buffer, size, "%s", given);
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    n = std::snprintf(buffer, size, "%s/%s", xdg, SRV_RUN_DIR_NAME);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    n = std::snprintf(buffer, size, "%s/rowan-%u", tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp", unsigned(getuid()));
  }
  // snprintf returns the length it needed, so a result equal to size already means a cut path:
  // 1024 characters do not fit a 1024-byte buffer with its end mark.
  if (n <= 0 || unsigned(n) >= size) return false;
  // Only the last directory level is made. One that already exists is accepted here because the
  // test below checks its type, owner and mode.
  if (::mkdir(buffer, 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  // Ours, a real directory, closed to others.
  return ::lstat(buffer, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

int host_take_server_lock(const char* server_name) {
  char dir[1024];
  if (!host_run_directory(dir, sizeof dir)) {
    errno = EPERM;
    return -1;
  }
  char path[1200];
  int n = std::snprintf(path, sizeof path, "%s/", dir);
  for (const char* p = server_name; *p != '\0' && n < int(sizeof path) - 8; ++p) {
    // Lower case makes names that differ only in case share one lock file, so "Sales" and "SALES"
    // exclude each other.
    path[n++] = char(std::tolower(static_cast<unsigned char>(*p)));
  }
  path[n] = '\0';
  std::strncat(path, SRV_LOCK_FILE_SUFFIX, sizeof path - std::strlen(path) - 1);
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The lock belongs to the open file, not to the process, so closing some other descriptor of the
  // same file does not drop it. The call does not wait: a held lock gives EAGAIN or EACCES,
  // answered as 1.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    ::close(fd);
    // close may change errno, and the caller is promised the reason of the failed lock.
    errno = error;
    return (error == EAGAIN || error == EACCES) ? 1 : -1;
  }
  char pid[32];
  int len = std::snprintf(pid, sizeof pid, "%d\n", int(getpid()));
  // The old content is replaced only once the lock is held, so a refused start leaves the holder's
  // pid in place. A failed write is ignored: the lock decides, not the content.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t w = ::pwrite(fd, pid, size_t(len), 0);
    (void)w;
  }
  g_lock_fd = fd;
  return 0;
}

void host_release_server_lock() {
  // Closing the descriptor drops the lock; the file itself stays in the run directory. A second
  // call finds -1 and closes nothing.
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = -1;
}

// ---- Handshake and notification -----------------------------------------------------------

bool gui_startup_handshake(const char* text, int status) {
  if (text == nullptr) return false;
  const char* comma = std::strchr(text, ',');
  const char* colon = comma != nullptr ? std::strchr(comma + 1, ':') : nullptr;
  if (colon == nullptr) return false;
  char* end = nullptr;
  const long pid = std::strtol(comma + 1, &end, 10);
  // The number must reach exactly to the colon. "1,4242:7" passes with descriptor 7, while
  // "1,42x:7" is refused. The part before the comma is not looked at, and the pid is only tested
  // for being positive.
  if (end != colon || pid <= 0) return false;
  const long fd = std::strtol(colon + 1, &end, 10);
  // Descriptors 0 to 2 are refused, so the text cannot make the server write to and close its own
  // standard streams. An empty number reads as 0 and falls under the same test.
  if (*end != '\0' || fd <= 2 || fd > 1 << 20) return false;
  struct stat st{};
  // Only a pipe or a socket: never a file or a terminal the text happens to name.
  if (::fstat(int(fd), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  uint8_t bytes[SRV_HANDSHAKE_STATUS_BYTES];
  const uint32_t value = uint32_t(status);
  // Lowest byte first, whatever the machine's byte order: status 258 becomes 2, 1, 0, 0.
  for (uint32_t i = 0; i < SRV_HANDSHAKE_STATUS_BYTES; ++i) bytes[i] = uint8_t(value >> (8 * i));
  ssize_t w = ::write(int(fd), bytes, sizeof bytes);
  ::close(int(fd));
  return w == ssize_t(sizeof bytes);
}

void gui_finish_handshake(int status) {
  // The first call uses up the handshake even when no text exists. Once the text is freed and
  // cleared, error_box shows its boxes again.
  if (g_handshake_done.exchange(true)) return;
  if (g_startup_handshake == nullptr) return;
  gui_startup_handshake(g_startup_handshake, status);
  std::free(g_startup_handshake);
  g_startup_handshake = nullptr;
}

void host_notify(const char* text) {
  const char* where = std::getenv(SRV_NOTIFY_SOCKET_SETTING);
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(where);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, where, length);
  // A leading '@' stands for an abstract socket name, whose first byte is zero. Every byte of such
  // a name counts, so the address length passed to sendto covers exactly the name and no end mark.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ssize_t s = ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + length));
  (void)s;
  ::close(fd);
}

// ---- Entry ---------------------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) int svc_win_main(void* instance, void* previous,
                                                                    const char* command_line, int show) {
  return svc_process_entry(instance, previous, command_line, show);
}

int svc_process_entry(void* instance, void* previous, const char* command_line, int show) {
  block_stop_signals();
  host_install_console();
  const MsgCatalogStatus opened = msg_catalog_open(nullptr, nullptr, nullptr);
  if (opened != MSGCAT_OPEN) {
    // The catalogue is not open, so the box is shown directly with a fixed caption; error_box
    // would need the catalogue for its own.
    plat_message_box(msg_catalog_failure_text(opened), SRV_ARGUMENT_ZERO);
    return 1;
  }
  // No service argument on Linux: a service manager runs the same foreground process.
  const int status = gui_window_start(instance, previous, command_line, show);
  msg_catalog_close();
  return status;
}

int gui_window_start(void*, void*, const char* command_line, int) {
  char* text = nullptr;
  size_t n = 0;
  if (command_line != nullptr) {
    // The length is taken before the split and used again for the final wipe, which therefore does
    // not depend on what the splitter did to the text.
    n = std::strlen(command_line);
    text = static_cast<char*>(std::malloc(n + 1));
    if (text == nullptr) return 1;
    std::memcpy(text, command_line, n + 1);
  }
  // An empty command line shows the usage (there is no options dialog).
  if (text == nullptr || text[0] == '\0') {
    std::free(text);
    return opts_show_usage(nullptr);
  }
  char** vector = nullptr;
  const int count = cmdl_split_command_line(text, SRV_ARGUMENT_ZERO, &vector);
  // Status 1 stands when the splitter answers no arguments; gui_start_server is then not called.
  int status = 1;
  if (count > 0) status = gui_start_server(count, vector);
  cmdl_free_command_line(count, vector);
  // The split text may hold a key: clear it before it goes back.
  volatile char* p = text;
  for (size_t i = 0; i < n; ++i) p[i] = '\0';
  std::free(text);
  return status == SRV_START_QUIET_STOP ? 0 : status;
}
