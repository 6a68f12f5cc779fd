#include "runtime/counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/connection_services.h"
#include "runtime/database_services.h"

namespace {

uint32_t g_process_server_counters[SERVER_COUNTER_COUNT];
uint32_t* g_mapped_block = nullptr;

inline void add(uint32_t* word, uint32_t delta) {
  std::atomic_ref<uint32_t>(*word).fetch_add(delta, std::memory_order_relaxed);
}
inline uint32_t load(uint32_t* word) { return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed); }

inline bool in_range(int n, int first, int last) { return n >= first && n <= last; }

}  // namespace

uint32_t* g_server_counters = g_process_server_counters;

void ctr_add_connection(Connection* connection, int n, uint32_t delta) {
  if (connection && in_range(n, CONN_COUNTER_FIRST, CONN_COUNTER_LAST))
    add(&conn_counter_array(connection)[n - CONN_COUNTER_FIRST], delta);
}

void ctr_add(Database* db, Connection* connection, int n, uint32_t delta) {
  ctr_add_connection(connection, n, delta);
  if (db && in_range(n, DB_COUNTER_FIRST, DB_COUNTER_LAST)) add(&db_counter_array(db)[n], delta);
}

void ctr_add_server(int n, uint32_t delta) {
  if (in_range(n, SERVER_COUNTER_FIRST, SERVER_COUNTER_LAST)) add(&g_server_counters[n - SERVER_COUNTER_FIRST], delta);
}

void ctr_add_connection_server(Connection* connection, int n, uint32_t delta) {
  ctr_add_connection(connection, n, delta);
  ctr_add_server(n, delta);
}

bool ctr_get_server(int n, uint32_t* out) {
  if (!in_range(n, SERVER_COUNTER_FIRST, SERVER_COUNTER_LAST)) return false;
  *out = load(&g_server_counters[n - SERVER_COUNTER_FIRST]);
  return true;
}

bool ctr_get_database(Database* db, int n, uint32_t* out) {
  if (!db || !in_range(n, DB_COUNTER_FIRST, DB_COUNTER_LAST)) return false;
  *out = load(&db_counter_array(db)[n]);
  return true;
}

bool ctr_get_connection(Connection* connection, int n, uint32_t* out) {
  if (!connection || !in_range(n, CONN_COUNTER_FIRST, CONN_COUNTER_LAST)) return false;
  *out = load(&conn_counter_array(connection)[n - CONN_COUNTER_FIRST]);
  return true;
}

bool ctr_publish_server_block(const char* name) {
  constexpr size_t kBytes = sizeof(uint32_t) * SERVER_COUNTER_COUNT;
  int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  // A block left by an earlier run of ours is reused; one of another user, or open to
  // anyone else, could leak or steer the figures and is refused.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    errno = EPERM;
    return false;
  }
  if (::ftruncate(fd, off_t(kBytes)) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (block == MAP_FAILED) return false;
  auto* words = static_cast<uint32_t*>(block);
  std::memcpy(words, g_server_counters, kBytes);
  uint32_t* old_block = g_mapped_block;
  g_mapped_block = words;
  g_server_counters = words;
  if (old_block) ::munmap(old_block, kBytes);
  return true;
}

void ctr_unpublish_server_block() {
  if (!g_mapped_block) return;
  std::memcpy(g_process_server_counters, g_mapped_block, sizeof g_process_server_counters);
  g_server_counters = g_process_server_counters;
  ::munmap(g_mapped_block, sizeof(uint32_t) * SERVER_COUNTER_COUNT);
  g_mapped_block = nullptr;
}
