/*
 * Disturbs file operations for tests: injected errors, delays, holds, a trace, a power-off that
 * parks threads, and a simulated crash that undoes unsynced writes. Tests set the state through
 * the test_ functions, and the file_fault_ hooks consult it around an operation. While tracking is
 * on, the bytes that a write or resize will replace are saved first, a sync forgets the records of
 * its file, and a drop or crash puts bytes back through shadow descriptors. One mutex guards the
 * settings and records, and switching a disturbance on or off ends by recomputing the armed flag.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/file_faults_internal.h"
#include "platform/file_identity.h"
#include "platform/platform_memory.h"

std::atomic<bool> g_file_faults_armed{false};

namespace {

// A one-shot fault: `skip` matching operations pass, the next one gets `error`, and the slot is
// free again. An fd of -1 matches any descriptor.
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

// The undo record of one write or resize. For a 1000-byte file, a write of 300 bytes at 900 has
// old_size 1000, length 300 and old_length 100. The record owns old_bytes until forget_saved frees
// them.
struct SavedWrite {
  uint32_t file = 0;        // index into g_tracked_files
  uint64_t offset = 0;
  uint64_t old_size = 0;    // file size before the write
  uint8_t* old_bytes = nullptr;
  size_t old_length = 0;    // bytes saved (those that existed below old_size)
  uint64_t length = 0;      // bytes the write covers (a resize: the tail it cut off)
  bool resize = false;
  uint64_t new_size = 0;    // a resize's size
};

constexpr int MAX_ARMED = 8;

std::mutex g_fault_lock;
ArmedFault g_armed[MAX_ARMED];          // guarded by g_fault_lock
uint32_t g_fired = 0;                   // guarded by g_fault_lock
bool g_tracking = false;                // guarded by g_fault_lock
// Entries are only appended until the reset, so the indexes held in SavedWrite::file stay valid.
TrackedFile* g_tracked_files = nullptr; // guarded by g_fault_lock
uint32_t g_tracked_count = 0;           // guarded by g_fault_lock
// Kept in the order the operations were announced, oldest first; the drop and the crash both
// depend on that order.
SavedWrite* g_saved = nullptr;          // guarded by g_fault_lock
uint32_t g_saved_count = 0;             // guarded by g_fault_lock
uint32_t g_saved_capacity = 0;          // guarded by g_fault_lock
bool g_tracing = false;                 // guarded by g_fault_lock
std::vector<std::string>* g_trace = nullptr;  // guarded by g_fault_lock

// Read latency (test_file_read_latency): guarded by g_fault_lock, read by the reads.
uint32_t g_read_latency_us = 0;
int g_read_latency_fd = -1;

// Hooks that hold an operation (test_file_hold_syncs, test_file_hold_reads): guarded by
// g_fault_lock, called without it.
template <class Hook>
struct HoldHook {
  Hook hook = nullptr;
  void* context = nullptr;
  int fd = -1;
};
HoldHook<FileHoldHook> g_sync_hold;
HoldHook<FileReadHook> g_read_hold;

// Answers the hook to call for an operation of `fd` (or none), under g_fault_lock.
template <class Hook>
HoldHook<Hook> held_by(const HoldHook<Hook>& h, int fd) {
  return h.hook != nullptr && (h.fd == -1 || h.fd == fd) ? h : HoldHook<Hook>{};
}

// The power-off (test_file_power_off): operations under way, and the switch.
std::atomic<int64_t> g_ops_under_way{0};
// Nothing here sets it back to false, test_file_faults_reset included, so a power-off lasts as
// long as the process.
std::atomic<bool> g_power_off{false};

// The caller holds g_fault_lock. The flag sums up all the switches, so a new kind of disturbance
// must be added to this expression too.
void update_armed_flag() {
  bool any = g_power_off.load() || g_tracking || g_tracing || g_read_latency_us != 0 || g_sync_hold.hook != nullptr ||
             g_read_hold.hook != nullptr;
  for (const ArmedFault& a : g_armed) any = any || a.active;
  g_file_faults_armed.store(any, std::memory_order_relaxed);
}

// Returns the error of the first slot that fires, or 0; the caller holds g_fault_lock. One
// operation may count down several slots: with skips of 1 and 0 in that order, the first operation
// lowers the first slot to 0 and fires the second, and the next operation fires the first.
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

// Finds or adds the file by identity, so several descriptors of one file share a record. -1 means
// that it cannot be identified or reopened, and save_range then records nothing.
int tracked_file_index(int fd) {
  PlatFileIdentity id;
  if (plat_file_identity_of_fd(fd, &id) != 0) return -1;
  for (uint32_t i = 0; i < g_tracked_count; ++i)
    if (g_tracked_files[i].id == id) return static_cast<int>(i);
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  // Opening through /proc reaches the same file even after its name was removed or changed.
  int shadow = ::open(proc_path, O_RDWR | O_CLOEXEC);
  if (shadow < 0) return -1;
  g_tracked_files = static_cast<TrackedFile*>(
      plat_grow_or_die(g_tracked_files, (g_tracked_count + 1) * sizeof(TrackedFile)));
  g_tracked_files[g_tracked_count] = TrackedFile{id, shadow};
  return static_cast<int>(g_tracked_count++);
}

// Must run before the operation changes the file, with g_fault_lock held. An operation that starts
// at or past the end of the file saves no bytes, only the old size.
void save_range(int fd, uint64_t offset, uint64_t length, bool resize = false, uint64_t new_size = 0) {
  int index = tracked_file_index(fd);
  if (index < 0) return;
  int shadow = g_tracked_files[index].shadow_fd;
  struct stat st;
  if (::fstat(shadow, &st) != 0) return;
  SavedWrite w;
  w.file = static_cast<uint32_t>(index);
  w.offset = offset;
  w.length = length;
  w.resize = resize;
  w.new_size = new_size;
  w.old_size = static_cast<uint64_t>(st.st_size);
  if (offset < w.old_size) {
    uint64_t n = w.old_size - offset;
    w.old_length = static_cast<size_t>(n < length ? n : length);
    w.old_bytes = static_cast<uint8_t*>(plat_grow_or_die(nullptr, w.old_length == 0 ? 1 : w.old_length));
    ssize_t got = ::pread(shadow, w.old_bytes, w.old_length, static_cast<off_t>(offset));
    if (got < 0) got = 0;
    // After a short or failed read only the bytes really obtained count as saved, so nothing
    // uninitialised is written back later.
    w.old_length = static_cast<size_t>(got);
  }
  if (g_saved_count == g_saved_capacity) {
    g_saved_capacity = g_saved_capacity == 0 ? 64 : g_saved_capacity * 2;
    g_saved = static_cast<SavedWrite*>(plat_grow_or_die(g_saved, g_saved_capacity * sizeof(SavedWrite)));
  }
  g_saved[g_saved_count++] = w;
}

// Drops the records of one file index, or all of them. The survivors move down without changing
// their order; the array itself is kept for reuse.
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

// Either counts the operation and returns true, or never returns. A counted operation needs a
// matching file_fault_op_end, or test_file_power_off waits forever.
bool file_fault_op_begin() {
  // Counted first, then the switch read (both sequentially consistent): either the power-off
  // sees this operation and waits for its end, or this one sees the power off.
  g_ops_under_way.fetch_add(1);
  if (!g_power_off.load()) return true;
  // The count is given back before parking, since the power-off waits for it to reach zero.
  // pause() returns after a signal handler, hence the loop.
  g_ops_under_way.fetch_sub(1);
  for (;;) ::pause();
}

void file_fault_op_end() { g_ops_under_way.fetch_sub(1); }

// Returns once the operations already counted have ended. The lock is released before the wait
// because those operations may still need it in their own hooks.
void test_file_power_off() {
  {
    std::lock_guard<std::mutex> guard(g_fault_lock);
    g_power_off.store(true);
    update_armed_flag();
  }
  while (g_ops_under_way.load() > 0) ::usleep(100);
}

// An injected error returns before save_range, so a write refused this way leaves no undo record.
int file_fault_before_write(int fd, size_t length, uint64_t offset) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  int err = take_armed(FileFaultOp::WRITE, fd);
  if (err != 0) return err;
  if (g_tracking) save_range(fd, offset, length);
  return 0;
}

// Resizes share the faults armed for WRITE. Shrinking 10000 bytes to 4096 saves 5904 bytes from
// offset 4096; growing 4096 to 10000 records offset 4096 with length 0.
int file_fault_before_resize(int fd, uint64_t new_size) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  int err = take_armed(FileFaultOp::WRITE, fd);
  if (err != 0) return err;
  if (g_tracking) {
    uint64_t size = 0;
    struct stat st;
    if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
    // Shrinking loses the tail: keep it. Growing only needs the old size.
    save_range(fd, new_size < size ? new_size : size, new_size < size ? size - new_size : 0, true, new_size);
  }
  return 0;
}

int file_fault_before_sync(int fd) {
  HoldHook<FileHoldHook> hold;
  {
    std::lock_guard<std::mutex> guard(g_fault_lock);
    hold = held_by(g_sync_hold, fd);
  }
  // Called without the lock, so a hook that blocks does not stop other file operations. The armed
  // faults are looked at afterwards, so one armed during the hold can still hit this sync.
  if (hold.hook != nullptr) hold.hook(fd, hold.context);
  std::lock_guard<std::mutex> guard(g_fault_lock);
  return take_armed(FileFaultOp::SYNC, fd);
}

void test_file_hold_syncs(FileHoldHook hook, void* context, int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_sync_hold = HoldHook<FileHoldHook>{hook, context, fd};
  update_armed_flag();
}

void test_file_hold_reads(FileReadHook hook, void* context, int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_read_hold = HoldHook<FileReadHook>{hook, context, fd};
  update_armed_flag();
}

// Treats the file's recorded writes as durable, so a later drop or crash leaves them alone.
// Matching by identity lets a sync through one descriptor cover writes made through another.
void file_fault_after_sync(int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  if (!g_tracking || g_saved_count == 0) return;
  PlatFileIdentity id;
  if (plat_file_identity_of_fd(fd, &id) != 0) return;
  for (uint32_t i = 0; i < g_tracked_count; ++i)
    if (g_tracked_files[i].id == id) forget_saved(i, false);
}

// The kernel reuses descriptor numbers, so a fault left bound to `fd` could hit the next file that
// gets the number. Faults for any descriptor stay armed.
void file_fault_forget_fd(int fd) {
  if (!file_faults_armed()) return;
  std::lock_guard<std::mutex> guard(g_fault_lock);
  for (ArmedFault& a : g_armed)
    if (a.active && a.fd == fd) a.active = false;
  update_armed_flag();
}

// With skip 2, two matching operations pass and the third fails. The fault takes the first free
// slot; when all are active the table stays as it is.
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

// Switching off discards the records but leaves the files as they are; the shadow descriptors stay
// open until the reset.
void test_file_track_unsynced(bool on) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_tracking = on;
  if (!on) forget_saved(0, true);
  update_armed_flag();
}

uint32_t test_file_drop_unsynced() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  uint32_t undone = g_saved_count;
  // Newest first, so that overlapping writes unwind through each earlier state. If a 100-byte file
  // grew to 150 and then to 220, the sizes go back to 150 and then to 100.
  for (uint32_t i = g_saved_count; i-- > 0;) {
    const SavedWrite& w = g_saved[i];
    int shadow = g_tracked_files[w.file].shadow_fd;
    if (w.old_length > 0) (void)!::pwrite(shadow, w.old_bytes, w.old_length, static_cast<off_t>(w.offset));
    (void)!::ftruncate(shadow, static_cast<off_t>(w.old_size));
  }
  forget_saved(0, true);
  return undone;
}

namespace {

uint64_t next_random(uint64_t* state) {  // splitmix64
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Byte ranges of one file that later kept writes own: an older write's bytes are put back
// only outside them.
struct KeptRanges {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end), unsorted, small
  void add(uint64_t begin, uint64_t end) {
    if (begin < end) ranges.emplace_back(begin, end);
  }
  // Calls restore(begin, end) for the parts of [begin, end) no kept range covers.
  template <class F>
  void for_each_gap(uint64_t begin, uint64_t end, F restore) const {
    // Clips the kept ranges to the request, sorts them and sweeps once. For [0, 100) with [20, 50)
    // and [40, 60) kept, restore gets (0, 20) and (60, 100). An empty or inverted request calls
    // nothing.
    std::vector<std::pair<uint64_t, uint64_t>> cover;
    for (const auto& r : ranges)
      if (r.first < end && r.second > begin) cover.emplace_back(r.first < begin ? begin : r.first, r.second > end ? end : r.second);
    std::sort(cover.begin(), cover.end());
    uint64_t at = begin;
    for (const auto& c : cover) {
      if (c.first > at) restore(at, c.first);
      if (c.second > at) at = c.second;
    }
    if (at < end) restore(at, end);
  }
};

}  // namespace

// Gives each unsynced operation a fate and rewrites the files to match, then returns how many
// operations were not kept whole. The draws depend only on `seed` and the records, so the same
// sequence of operations and seed gives the same outcome.
uint32_t test_file_crash(uint64_t seed) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  constexpr uint64_t SECTOR = 512;
  uint64_t state = seed;
  // The fate of each write, oldest first: how many of its bytes reach the disk (all, none,
  // or a torn prefix ending on a sector boundary of the file).
  std::vector<uint64_t> kept(g_saved_count);
  uint32_t lost = 0;
  for (uint32_t i = 0; i < g_saved_count; ++i) {
    const SavedWrite& w = g_saved[i];
    uint64_t r = next_random(&state);
    // The first sector boundary strictly after the offset: 1024 for a write at 1000. A write that
    // does not reach beyond it cannot be torn, and neither can a resize.
    uint64_t first_boundary = (w.offset / SECTOR + 1) * SECTOR;
    bool tearable = !w.resize && first_boundary < w.offset + w.length;
    switch (r % 3) {
      case 0: kept[i] = w.length; break;
      case 1: kept[i] = 0; break;
      default:
        if (tearable) {
          // For 2000 bytes at 1000 the boundaries are 1024, 1536, 2048 and 2560, so 4. The kept
          // prefix is then 24, 536, 1048 or 1560 bytes, never none or all.
          uint64_t boundaries = (w.offset + w.length - 1 - first_boundary) / SECTOR + 1;
          kept[i] = first_boundary + (next_random(&state) % boundaries) * SECTOR - w.offset;
        } else {
          // An untearable operation is kept or lost by another bit of the same draw.
          kept[i] = (r >> 8) & 1 ? w.length : 0;
        }
    }
    // A growing resize has length 0, so it compares as kept whatever the draw.
    if (kept[i] != w.length) ++lost;
  }
  // Per file: the final size from the kept operations in order, then the lost bytes put
  // back newest first outside what later kept writes own.
  for (uint32_t file = 0; file < g_tracked_count; ++file) {
    int shadow = g_tracked_files[file].shadow_fd;
    bool any = false;
    uint64_t size = 0;
    for (uint32_t i = 0; i < g_saved_count; ++i) {
      const SavedWrite& w = g_saved[i];
      if (w.file != file) continue;
      // The oldest record of the file holds the size from before any unsynced operation.
      if (!any) size = w.old_size;
      any = true;
      // A kept resize sets the size outright, while a kept write can only extend it.
      if (w.resize) {
        if (kept[i] == w.length) size = w.new_size;
      } else if (kept[i] > 0 && w.offset + kept[i] > size) {
        size = w.offset + kept[i];
      }
    }
    if (!any) continue;
    KeptRanges owned;
    // If an older write to [0, 1024) is lost and a newer one to [512, 1536) is kept, the newer
    // range is owned first and only [0, 512) is put back.
    for (uint32_t i = g_saved_count; i-- > 0;) {
      const SavedWrite& w = g_saved[i];
      if (w.file != file) continue;
      uint64_t keep_end = w.offset + kept[i];
      // A lost resize restores its whole cut-off tail; a kept one starts at its end, which leaves
      // nothing to restore.
      uint64_t lost_begin = w.resize ? (kept[i] == w.length ? w.offset + w.length : w.offset) : keep_end;
      uint64_t saved_end = w.offset + w.old_length;
      owned.for_each_gap(lost_begin, saved_end, [&](uint64_t b, uint64_t e) {
        (void)!::pwrite(shadow, w.old_bytes + (b - w.offset), e - b, static_cast<off_t>(b));
      });
      if (!w.resize) owned.add(w.offset, keep_end);
    }
    (void)!::ftruncate(shadow, static_cast<off_t>(size));
  }
  forget_saved(0, true);
  return lost;
}

// Adds one line, such as "rename /a /b" for an operation without a descriptor. With one, the path
// that /proc reports comes before the given paths, or "?" when the link cannot be read.
void file_trace_op(const char* operation, int fd, const char* path, const char* second_path) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  if (!g_tracing) return;
  std::string line = operation;
  if (fd >= 0) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    line += " ";
    line += n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  if (path != nullptr) line += std::string(" ") + path;
  if (second_path != nullptr) line += std::string(" ") + second_path;
  if (g_trace == nullptr) g_trace = new std::vector<std::string>();
  g_trace->push_back(line);
}

// Switching off keeps the lines collected so far, and test_file_trace_take still returns them.
void test_file_trace(bool on) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_tracing = on;
  update_armed_flag();
}

std::vector<std::string> test_file_trace_take() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  std::vector<std::string> out;
  if (g_trace != nullptr) out.swap(*g_trace);
  return out;
}

// Clears only the armed errors and their count; tracking, tracing, latency and holds go on.
void test_file_disarm() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  for (ArmedFault& a : g_armed) a.active = false;
  g_fired = 0;
  update_armed_flag();
}

int file_fault_before_read(int fd, uint64_t offset, size_t length) {
  uint32_t us;
  HoldHook<FileReadHook> hold;
  {
    std::lock_guard<std::mutex> guard(g_fault_lock);
    // An injected error returns at once, without the delay or the hold.
    if (const int err = take_armed(FileFaultOp::READ, fd); err != 0) return err;
    us = (g_read_latency_fd == -1 || g_read_latency_fd == fd) ? g_read_latency_us : 0;
    hold = held_by(g_read_hold, fd);
  }
  // Sleeping outside the lock lets delayed reads overlap instead of queueing behind one another.
  if (us != 0) ::usleep(us);
  if (hold.hook != nullptr) hold.hook(fd, offset, length, hold.context);
  return 0;
}

// Zero microseconds ends the delay; an fd of -1 applies it to reads of any descriptor.
void test_file_read_latency(uint32_t microseconds, int fd) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_read_latency_us = microseconds;
  g_read_latency_fd = fd;
  update_armed_flag();
}

// Changes settings and records only: unsynced writes stay in the files as they are.
void test_file_faults_reset() {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  g_read_latency_us = 0;
  g_read_latency_fd = -1;
  g_sync_hold = HoldHook<FileHoldHook>{};
  g_read_hold = HoldHook<FileReadHook>{};
  for (ArmedFault& a : g_armed) a.active = false;
  g_fired = 0;
  g_tracking = false;
  g_tracing = false;
  if (g_trace != nullptr) g_trace->clear();
  // The records go before the table, since their file indexes mean nothing without it.
  forget_saved(0, true);
  for (uint32_t i = 0; i < g_tracked_count; ++i) ::close(g_tracked_files[i].shadow_fd);
  std::free(g_tracked_files);
  g_tracked_files = nullptr;
  g_tracked_count = 0;
  update_armed_flag();
}
