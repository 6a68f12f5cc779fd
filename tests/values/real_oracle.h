// Runs real_oracle.py (beside this header) over decimal texts: per text, the bits of the
// nearest single-precision value in 8 hexadecimal digits, or "range". Empty when the script
// could not be run.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

// The script beside this header; a build whose paths were made relative finds it from the
// test program's directory upwards.
inline std::string real_oracle_script() {
  const std::string here = __FILE__;
  std::string path = here.substr(0, here.rfind('/') + 1) + "real_oracle.py";
  if (access(path.c_str(), R_OK) == 0) return path;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return path;
  exe[n] = '\0';
  std::string dir = exe;
  while (dir.size() > 1) {
    dir = dir.substr(0, dir.rfind('/'));
    const std::string candidate = dir + "/tests/values/real_oracle.py";
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return path;
}

inline std::vector<std::string> real_oracle(const std::vector<std::string>& texts) {
  std::string cmd = "python3 '" + real_oracle_script() + "'";
  for (const std::string& t : texts) cmd += " '" + t + "'";
  std::vector<std::string> out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  pclose(pipe);
  return out;
}
