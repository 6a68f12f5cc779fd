// Runs a command-line tool of the build (rowan-sql) as a user would, with a password in its
// environment, and collects what it printed (standard output and standard error) and its
// exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rowan_test {

struct ToolRun {
  int status = -1;  // the exit status, -1 when the tool did not exit normally
  std::string out;  // standard output and standard error
};

// `program` with `arguments` (each quoted for the shell), ROWAN_PASSWORD set to `password`
// while it starts, and no standard input.
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& password) {
  std::string command = program;
  for (const std::string& a : arguments) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + q + "'";
  }
  setenv("ROWAN_PASSWORD", password.c_str(), 1);
  ToolRun r;
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  unsetenv("ROWAN_PASSWORD");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace rowan_test
