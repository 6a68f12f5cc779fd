#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/file_faults.h"
#include "platform/file_faults_internal.h"
#include "platform/file_identity.h"

namespace {

// The platform layer sits below the engine's allocator: it takes memory from the C heap, and
// running out of it here ends the process as the engine's allocator would.
void* grow_or_die(void* block, size_t size) {
  void* p = std::realloc(block, size);
  if (p == nullptr) {
    std::fputs("rowan: out of memory in the platform layer\n", stderr);
    std::abort();
  }
  return p;
}

}  // namespace

std::atomic<bool> g_file_faults_armed{false};

namespace {

struct ArmedFault {
  bool active = false;
  FileFaultOp op = FileFaultOp::WRITE;
  int error = 0;
  uint32_t skip = 0;
  int fd = -1;
};

// A file with tracked writes: its identity and a second descriptor of our own (without
// O_DIRECT, opened through /proc) used to save and restore bytes.
struct TrackedFile {
  PlatFileIdentity id;
  int shadow_fd = -1;
};

struct SavedWrite {
  uint32_t file = 0;        // index into g_tracked_files
  uint64_t offset = 0;
  uint64_t old_size = 0;    // file size before the write
  uint8_t* old_bytes = nullptr;
  size_t old_length = 0;    // bytes saved (those that existed below old_size)
};

constexpr int MAX_ARMED = 8;

std::mutex g_fault_lock;
ArmedFault g_armed[MAX_ARMED];          // guarded by g_fault_lock
uint32_t g_fired = 0;                   // guarded by g_fault_lock
bool g_tracking = false;                // guarded by g_fault_lock
TrackedFile* g_tracked_files = nullptr; // guarded by g_fault_lock
uint32_t g_tracked_count = 0;           // guarded by g_fault_lock
SavedWrite* g_saved = nullptr;          // guarded by g_fault_lock
uint32_t g_saved_count = 0;             // guarded by g_fault_lock
uint32_t g_saved_capacity = 0;          // guarded by g_fault_lock

void update_armed_flag() {
  bool any = g_tracking;
  for (const ArmedFault& a : g_armed) any = any || a.active;
  g_file_faults_armed.store(any, std::memory_order_relaxed);
}

int take_armed(FileFaultOp op, int fd) {
  for (ArmedFault& a : g_armed) {
    if (!a.active || a.op != op || (a.fd != -1 && a.fd != fd)) continue;
    if (a.skip > 0) {
      --a.skip;
      continue;
    }
    a.active = false;
    ++g_fired;
    update_armed_flag();
    return a.error;
  }
  return 0;
}

int tracked_file_index(int fd) {
  PlatFileIdentity id;
  if (plat_file_identity_of_fd(fd, &id) != 0) return -1;
  for (uint32_t i = 0; i < g_tracked_count; ++i)
    if (g_tracked_files[i].id == id) return static_cast<int>(i);
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  int shadow = ::open(proc_path, O_RDWR | O_CLOEXEC);
  if (shadow < 0) return -1;
  g_tracked_files = static_cast<TrackedFile*>(
      grow_or_die(g_tracked_files, (g_tracked_count + 1) * sizeof(TrackedFile)));
  g_tracked_files[g_tracked_count] = TrackedFile{id, shadow};
  return static_cast<int>(g_tracked_count++);
}

void save_range(int fd, uint64_t offset, uint64_t length) {
  int index = tracked_file_index(fd);
  if (index < 0) return;
  int shadow = g_tracked_files[index].shadow_fd;
  struct stat st;
  if (::fstat(shadow, &st) != 0) return;
  SavedWrite w;
  w.file = static_cast<uint32_t>(index);
  w.offset = offset;
  w.old_size = static_cast<uint64_t>(st.st_size);
  if (offset < w.old_size) {
    uint64_t n = w.old_size - offset;
    w.old_length = static_cast<size_t>(n < length ? n : length);
    w.old_bytes = static_cast<uint8_t*>(grow_or_die(nullptr, w.old_length == 0 ? 1 : w.old_length));
    ssize_t got = ::pread(shadow, w.old_bytes, w.old_length, static_cast<off_t>(offset));
    if (got < 0) got = 0;
    w.old_length = static_cast<size_t>(got);
  }
  if (g_saved_count == g_saved_capacity) {
    g_saved_capacity = g_saved_capacity == 0 ? 64 : g_saved_capacity * 2;
    g_saved = static_cast<SavedWrite*>(grow_or_die(g_saved, g_saved_capacity * sizeof(SavedWrite)));
  }
  g_saved[g_saved_count++] = w;
}

void forget_saved(uint32_t from_filter, bool all) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < g_saved_count; ++i) {
    if (all || g_saved[i].file == from_filter) {
      std::free(g_saved[i].old_bytes);
    } else {
      g_saved[kept++] = g_saved[i];
    }
  }
  g_saved_count = kept;
}

}  // namespace

int file_fault_before_write(int fd, size_t length, uint64_t offset) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  int err = take_armed(FileFaultOp::WRITE, fd);
  if (err != 0) return err;
  if (g_tracking) save_range(fd, offset, length);
  return 0;
}

int file_fault_before_resize(int fd, uint64_t new_size) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  int err = take_armed(FileFaultOp::WRITE, fd);
  if (err != 0) return err;
  if (g_tracking) {
    uint64_t size = 0;
    struct stat st;
    if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
    // Shrinking loses the tail: keep it. Growing only needs the old size.
    save_range(fd, new_size < size ? new_size : size, new_size < size ? size - new_size : 0);
  }
  return 0;
}

int file_fault_before_sync(int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  return take_armed(FileFaultOp::SYNC, fd);
}

void file_fault_after_sync(int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  if (!g_tracking || g_saved_count == 0) return;
  PlatFileIdentity id;
  if (plat_file_identity_of_fd(fd, &id) != 0) return;
  for (uint32_t i = 0; i < g_tracked_count; ++i)
    if (g_tracked_files[i].id == id) forget_saved(i, false);
}

void file_fault_forget_fd(int fd) {
  if (!file_faults_armed()) return;
  std::lock_guard<std::mutex> guard(g_fault_lock);
  for (ArmedFault& a : g_armed)
    if (a.active && a.fd == fd) a.active = false;
  update_armed_flag();
}

void test_file_fail_op(FileFaultOp op, int error, uint32_t skip, int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  for (ArmedFault& a : g_armed) {
    if (a.active) continue;
    a = ArmedFault{true, op, error, skip, fd};
    break;
  }
  update_armed_flag();
}

uint32_t test_file_faults_fired() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  return g_fired;
}

void test_file_track_unsynced(bool on) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_tracking = on;
  if (!on) forget_saved(0, true);
  update_armed_flag();
}

uint32_t test_file_drop_unsynced() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  uint32_t undone = g_saved_count;
  for (uint32_t i = g_saved_count; i-- > 0;) {
    const SavedWrite& w = g_saved[i];
    int shadow = g_tracked_files[w.file].shadow_fd;
    if (w.old_length > 0) (void)!::pwrite(shadow, w.old_bytes, w.old_length, static_cast<off_t>(w.offset));
    (void)!::ftruncate(shadow, static_cast<off_t>(w.old_size));
  }
  forget_saved(0, true);
  return undone;
}

void test_file_faults_reset() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  for (ArmedFault& a : g_armed) a.active = false;
  g_fired = 0;
  g_tracking = false;
  forget_saved(0, true);
  for (uint32_t i = 0; i < g_tracked_count; ++i) ::close(g_tracked_files[i].shadow_fd);
  std::free(g_tracked_files);
  g_tracked_files = nullptr;
  g_tracked_count = 0;
  update_armed_flag();
}
