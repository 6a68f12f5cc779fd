// A rowan-server process started by a test: forked with its output in a file of the run
// folder (a pipe nobody drains could stall a talkative server), with the folder as its run
// and temporary folder and the administrator settings of the test's own environment unset.
// The destructor kills a server still running; stop() ends it with a signal and reports how.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/loopback_port.h"
#include "common/wait_test_support.h"

namespace rowan_test {

// The TCP/IP link of a test server: the given port on 127.0.0.1 only.
inline std::string loopback_links(uint16_t port) {
  return "tcpip(port=" + std::to_string(port) + ";LA=127.0.0.1)";
}

// The usual command line: server `name` over `file` (made when absent) on a loopback port.
inline std::vector<std::string> server_arguments(const std::string& name, uint16_t port, const std::string& file,
                                                 const std::string& cache = "32m") {
  return {"-n", name, "-ch", cache, "-x", loopback_links(port), file, "-cr"};
}

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ServerEnvironment {
  int keep_fd = -1;           // stays open (inherited) in the child, e.g. a handshake pipe
  std::string notify_socket;  // NOTIFY_SOCKET of the child; unset when empty
  std::vector<std::pair<std::string, std::string>> variables;  // set in the child last
};

class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& run_dir,
                const ServerEnvironment& environment = {}) {
    static std::atomic<int> started{0};
    log_ = run_dir + "/server-" + std::to_string(getpid()) + "-" + std::to_string(started++) + ".out";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      if (environment.keep_fd >= 0) fcntl(environment.keep_fd, F_SETFD, 0);
      setenv("ROWAN_RUN_DIR", run_dir.c_str(), 1);
      setenv("TMPDIR", run_dir.c_str(), 1);
      if (environment.notify_socket.empty()) unsetenv("NOTIFY_SOCKET");
      else setenv("NOTIFY_SOCKET", environment.notify_socket.c_str(), 1);
      unsetenv("ROWAN_ADMIN_USER");
      unsetenv("ROWAN_ADMIN_PASSWORD");
      unsetenv("ROWAN_ADMIN_PASSWORD_FILE");
      for (const auto& [name, value] : environment.variables) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until `text` is in the output (true), or the process ends or the wait limit passes.
  bool wait_for_output(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms());
    for (;;) {
      const bool ended = !alive();
      if (output().find(text) != std::string::npos) return true;
      if (ended || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits for the exit: the exit status, or -1 when it did not exit in time (or by a signal).
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms());
    while (alive()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Sends `number` and waits for the exit, as wait_exit.
  int stop(int number = SIGTERM) {
    if (pid_ <= 0) return -1;
    if (!exited_) kill(pid_, number);
    return wait_exit();
  }
  void signal(int number) {
    if (pid_ > 0 && !exited_) kill(pid_, number);
  }
  bool alive() {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_whole_file(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string log_;
};

// A server on a new database in a folder of its own under /tmp, listening on a free loopback
// port; the folder goes with the object. `extra` arguments come right after the server name
// (server options such as the initial cache size).
class ScratchServer {
 public:
  ~ScratchServer() {
    process_.reset();
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool start(const std::string& server_path, const std::string& tag, const std::string& cache = "64m",
             const std::vector<std::string>& extra = {}) {
    std::string templ = "/tmp/rowan-" + tag + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return false;
    dir_ = templ;
    port_ = free_loopback_port();
    std::vector<std::string> arguments =
        server_arguments(tag + std::to_string(getpid()), port_, dir_ + "/" + tag + ".db", cache);
    arguments.insert(arguments.begin() + 2, extra.begin(), extra.end());
    process_ = std::make_unique<ServerProcess>(server_path, arguments, dir_);
    arguments_ = arguments;
    server_path_ = server_path;
    return process_->wait_for_output("ready for requests");
  }
  // Stops the server and starts it again on the same database file, port and folder.
  bool restart() {
    if (process_ == nullptr || process_->stop() != 0) return false;
    process_ = std::make_unique<ServerProcess>(server_path_, arguments_, dir_);
    return process_->wait_for_output("ready for requests");
  }
  // The same with the cache's initial and largest size set to `cache`.
  bool restart_with_cache(const std::string& cache) {
    for (size_t i = 0; i + 1 < arguments_.size(); ++i) {
      if (arguments_[i] == "-c" || arguments_[i] == "-ch") arguments_[i + 1] = cache;
    }
    return restart();
  }
  // Kills the server (SIGKILL: nothing flushed or checkpointed) and starts it again on the
  // same database file, port and folder, so that it recovers from its log.
  bool kill_and_restart() {
    if (process_ == nullptr) return false;
    process_->signal(SIGKILL);
    (void)process_->wait_exit();
    process_ = std::make_unique<ServerProcess>(server_path_, arguments_, dir_);
    return process_->wait_for_output("ready for requests");
  }
  // The two halves of kill_and_restart, for a test that kills from another thread while a
  // request is on its way: SIGKILL and the exit awaited; then a start on the same file.
  void kill_now() {
    if (process_ == nullptr) return;
    process_->signal(SIGKILL);
    (void)process_->wait_exit();
  }
  bool start_again() {
    process_ = std::make_unique<ServerProcess>(server_path_, arguments_, dir_);
    return process_->wait_for_output("ready for requests");
  }
  int stop() { return process_ != nullptr ? process_->stop() : -1; }
  std::string log() const { return process_ != nullptr ? process_->output() : std::string(); }
  uint16_t port() const { return port_; }
  pid_t pid() const { return process_ != nullptr ? process_->pid() : 0; }
  // The scratch folder: the database file, its log and the server's output.
  const std::string& dir() const { return dir_; }

 private:
  std::unique_ptr<ServerProcess> process_;
  uint16_t port_ = 0;
  std::string dir_;
  std::string server_path_;
  std::vector<std::string> arguments_;
};

}  // namespace rowan_test
