// A test executable that crashes (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) prints the
// running test and every thread's stack before it dies, so a crash seen once on a CI machine
// leaves more than "SegFault" behind: the handler forks a gdb that attaches to the crashing
// process and prints `thread apply all bt`, then the signal's default action ends the process.
// Off when ROWAN_TEST_CRASH_REPORT=0, when gdb is not installed, and in sanitizer trees (their
// own reports are better).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerTree = true;
#else
constexpr bool kSanitizerTree = false;
#endif

const char* g_gdb = nullptr;

void write_text(const char* s) {
  size_t n = std::strlen(s);
  while (n != 0) {
    const ssize_t k = ::write(STDERR_FILENO, s, n);
    if (k <= 0) return;
    s += k;
    n -= static_cast<size_t>(k);
  }
}

// The decimal digits of v in buf (async-signal-safe).
const char* decimal(long v, char (&buf)[24]) {
  char* p = buf + sizeof buf - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && p > buf);
  return p;
}

void on_crash(int sig) {
  static volatile sig_atomic_t entered = 0;
  if (entered == 0 && !testing::internal::InDeathTestChild()) {
    entered = 1;
    char num[24];
    write_text("\n*** crash: signal ");
    write_text(decimal(sig, num));
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    if (t != nullptr) {
      write_text(" in ");
      write_text(t->test_suite_name());
      write_text(".");
      write_text(t->name());
    }
    write_text("; stacks follow\n");
    char pid[24];
    const char* pid_text = decimal(static_cast<long>(::getpid()), pid);
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      ::execl(g_gdb, g_gdb, "-batch", "-nx", "-q", "-p", pid_text, "-ex", "set pagination off", "-ex",
              "thread apply all bt 40", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0) {
      }
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct CrashReportInstaller {
  CrashReportInstaller() {
    if (kSanitizerTree) return;
    const char* off = std::getenv("ROWAN_TEST_CRASH_REPORT");
    if (off != nullptr && std::strcmp(off, "0") == 0) return;
    for (const char* path : {"/usr/bin/gdb", "/usr/local/bin/gdb"}) {
      if (::access(path, X_OK) == 0) {
        g_gdb = path;
        break;
      }
    }
    if (g_gdb == nullptr) return;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = on_crash;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    }
  }
};
CrashReportInstaller g_crash_report_installer;

}  // namespace
