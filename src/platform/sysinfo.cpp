/*
 * Answers questions about the host by asking the kernel through libc calls and by scanning text
 * files such as /proc/meminfo. Text results go through one bounded copy, so they are cut rather
 * than overrun the caller's buffer. Memory figures come out in bytes, whether read as kB fields or
 * computed as pages times page size. Nothing is cached: each call reads the system afresh.
 */
#include "platform/sysinfo.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// With size 4, "abcdef" becomes "abc" plus the terminator; size 0 writes nothing.
void copy_cut(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Reads "<key>: <number> kB" from a /proc status file; 0 when absent.
uint64_t proc_kib_field(const char* file, const char* key) {
  FILE* f = std::fopen(file, "re");
  if (f == nullptr) return 0;
  char line[256];
  size_t key_len = std::strlen(key);
  uint64_t value = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The colon check rejects a longer field name that merely begins with the key. A value of 2048
    // kB yields 2097152, since strtoull skips the leading blanks and stops at the unit.
    if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
      value = std::strtoull(line + key_len + 1, nullptr, 10) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return value;
}

void read_distribution(char* out, size_t size) {
  out[0] = '\0';
  FILE* f = std::fopen("/etc/os-release", "re");
  if (f == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
    char* v = line + 12;
    v[std::strcspn(v, "\r\n")] = '\0';
    size_t n = std::strlen(v);
    // Strips one matching pair of quotes; the length test keeps a lone quote from counting as both
    // ends.
    if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
      v[n - 1] = '\0';
      ++v;
    }
    copy_cut(out, size, v);
    break;
  }
  std::fclose(f);
}

}  // namespace

bool plat_host_name(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  // gethostname may leave a truncated name unterminated, so the last byte of the zeroed array is
  // held back.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  name[std::strcspn(name, ".")] = '\0';
  copy_cut(buffer, size, name);
  return true;
}

bool plat_os_version(PlatOsVersion* out) {
  std::memset(out, 0, sizeof *out);
  utsname u{};
  if (uname(&u) != 0) return false;
  copy_cut(out->system, sizeof out->system, u.sysname);
  copy_cut(out->release, sizeof out->release, u.release);
  copy_cut(out->build, sizeof out->build, u.version);
  copy_cut(out->machine, sizeof out->machine, u.machine);
  // Numbers that do not parse keep the 0 from the memset: "6.1.0-18-amd64" gives 6, 1, 0. An
  // unknown distribution does not fail the call.
  std::sscanf(u.release, "%d.%d.%d", &out->major, &out->minor, &out->patch);
  read_distribution(out->distribution, sizeof out->distribution);
  return true;
}

int plat_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t; the online count then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

size_t plat_page_size() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

uint64_t plat_total_physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<uint64_t>(pages) * plat_page_size() : 0;
}

uint64_t plat_available_physical_memory() {
  uint64_t avail = proc_kib_field("/proc/meminfo", "MemAvailable");
  if (avail != 0) return avail;
  long pages = sysconf(_SC_AVPHYS_PAGES);
  return pages > 0 ? static_cast<uint64_t>(pages) * plat_page_size() : 0;
}

uint64_t plat_available_virtual_memory() {
  constexpr uint64_t kUserSpace = uint64_t{1} << 47;
  uint64_t limit = kUserSpace;
  rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit)
    limit = rl.rlim_cur;
  uint64_t used = plat_process_memory(PLAT_MEM_VIRTUAL);
  // A 4 GiB limit with 1 GiB in use leaves 3 GiB; the comparison keeps the unsigned subtraction
  // from wrapping.
  return used < limit ? limit - used : 0;
}

uint64_t plat_process_memory(int kind) {
  switch (kind) {
    case PLAT_MEM_RESIDENT:
      return proc_kib_field("/proc/self/status", "VmRSS");
    case PLAT_MEM_PEAK_RESIDENT:
      return proc_kib_field("/proc/self/status", "VmHWM");
    case PLAT_MEM_VIRTUAL:
      return proc_kib_field("/proc/self/status", "VmSize");
    case PLAT_MEM_PEAK_VIRTUAL:
      return proc_kib_field("/proc/self/status", "VmPeak");
    default:
      return 0;
  }
}
