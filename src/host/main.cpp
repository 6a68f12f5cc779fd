// rowan-server: joins its arguments into one command line and calls the engine's entry.
//
// A database key given with -ek is copied into the command line and then blanked in this
// process's own argument vector at once, so that /proc/<pid>/cmdline never shows it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" int svc_win_main(void* instance, void* previous, const char* command_line, int show);

namespace {

// Appends one argument, quoted when it holds a blank (the engine's splitter removes them).
void append_argument(std::string& line, const char* argument) {
  if (!line.empty()) line += ' ';
  if (argument[0] == '\0' || std::strpbrk(argument, " \t") != nullptr) {
    line += '"';
    line += argument;
    line += '"';
  } else {
    line += argument;
  }
}

void scrub(char* text) {
  volatile char* p = text;
  while (*p != '\0') *p++ = 'x';
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) append_argument(line, argv[i]);
  for (int i = 1; i < argc; ++i) {
    // -ek<key> or -ek <key> (never -ekf, whose value is a file name).
    if (std::strncmp(argv[i], "-ek", 3) != 0 || argv[i][3] == 'f') continue;
    if (argv[i][3] != '\0') scrub(argv[i] + 3);
    else if (i + 1 < argc) scrub(argv[i + 1]);
  }
  const int status = svc_win_main(nullptr, nullptr, line.c_str(), 0);
  // Scrub the joined copy too before it is freed.
  std::memset(line.data(), 0, line.size());
  std::fflush(nullptr);
  // The engine's threads may still be parked in the task package: end the process here,
  // without running static destructors under them.
  _exit(status);
}
