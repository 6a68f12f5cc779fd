// Operating-system and memory information of the Linux platform layer: the host name,
// the system's version, processors, page size and memory figures.
//
// Thread-safety: every routine may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The host name up to its first dot (the name by which the machine is known on the
// local network), NUL-terminated and cut to fit; false when the system has none.
bool plat_host_name(char* buffer, size_t size);

struct PlatOsVersion {
  char system[65];     // kernel name, "Linux"
  char release[65];    // kernel release, "6.1.0-18-amd64"
  char build[65];      // kernel build text, "#1 SMP PREEMPT_DYNAMIC ..."
  char machine[65];    // hardware name, "x86_64"
  char distribution[96];  // PRETTY_NAME of /etc/os-release, empty when unknown
  int major;           // leading numbers of the release
  int minor;
  int patch;
};
bool plat_os_version(PlatOsVersion* out);

// Processors this process may run on (its affinity mask), at least 1.
int plat_processor_count();
// The virtual-memory page size.
size_t plat_page_size();

uint64_t plat_total_physical_memory();
// Memory the system can give without swapping (MemAvailable), in bytes.
uint64_t plat_available_physical_memory();
// Address space still open to the process: the address-space limit (RLIMIT_AS) minus
// its virtual size, or the user address space of x86-64 (128 TiB) when unlimited.
uint64_t plat_available_virtual_memory();

enum PlatProcessMemoryKind : int {
  PLAT_MEM_RESIDENT = 0,       // resident set now
  PLAT_MEM_PEAK_RESIDENT = 1,  // largest resident set so far
  PLAT_MEM_VIRTUAL = 2,        // virtual size now
  PLAT_MEM_PEAK_VIRTUAL = 3,   // largest virtual size so far
};
// Bytes of the process's memory use of that kind; 0 when unknown.
uint64_t plat_process_memory(int kind);
