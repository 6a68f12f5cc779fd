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
  if (!connection || !in_range(n, CONN_COUNTER_FIRST, CONN_COUNTER_LAST)) return;
  // A connection without counters (services not installed) counts nothing.
  if (uint32_t* counters = conn_counter_array(connection); counters != nullptr) add(&counters[n - CONN_COUNTER_FIRST], delta);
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

namespace {

// Striped server counters. Counters that every task adds to many times a second (the page
// cache's fix counts) would make their cache line travel between all processors on every
// addition. Each thread adds to a stripe instead and moves a stripe's count into the block
// once it reaches STRIPE_FOLD, so the block lags by less than STRIPE_FOLD per stripe. The
// first OWNED_STRIPES threads get a stripe of their own, which they add to with a plain
// load and store (no locked instruction: a pin of a hot page adds two counts); later
// threads share the remaining stripes in turn and add atomically. Readers in the process
// add the stripes, retrying while a move is under way (each stripe's sequence word is odd
// during a move), so they see every addition made before the read exactly once.
constexpr uint32_t OWNED_STRIPES = 64;
constexpr uint32_t SHARED_STRIPES = 16;
constexpr uint32_t STRIPE_COUNT = OWNED_STRIPES + SHARED_STRIPES;
constexpr uint32_t STRIPE_FOLD = 256;

struct alignas(64) CounterStripe {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> pending[SERVER_COUNTER_COUNT] = {};
};

CounterStripe g_stripes[STRIPE_COUNT];
std::atomic<uint32_t> g_next_stripe{0};
// Initial-exec as t_current (task.cpp): one load off the thread pointer on every count.
__attribute__((tls_model("initial-exec"))) thread_local CounterStripe* t_stripe = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_stripe_owned = false;

CounterStripe* my_stripe() {
  CounterStripe* s = t_stripe;
  if (__builtin_expect(s == nullptr, 0)) {
    const uint32_t k = g_next_stripe.fetch_add(1, std::memory_order_relaxed);
    t_stripe_owned = k < OWNED_STRIPES;
    s = &g_stripes[t_stripe_owned ? k : OWNED_STRIPES + k % SHARED_STRIPES];
    t_stripe = s;
  }
  return s;
}

// Moves stripe count i into the block once it reached STRIPE_FOLD. Out of line: the
// additions before it stay a load and a store on the path of every cache hit.
[[gnu::noinline]] void stripe_fold(CounterStripe* s, int i) {
  // Several threads may share a stripe: the odd sequence word makes one of them the mover.
  uint32_t seq = s->sequence.load(std::memory_order_relaxed);
  if ((seq & 1) != 0 || !s->sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_seq_cst)) return;
  // Sequentially consistent steps order the move inside the odd interval for every reader.
  uint32_t moved = s->pending[i].exchange(0, std::memory_order_seq_cst);
  std::atomic_ref<uint32_t>(g_server_counters[i]).fetch_add(moved, std::memory_order_seq_cst);
  s->sequence.store(seq + 2, std::memory_order_seq_cst);
}

// Adds to a counter of the thread's stripe and moves the stripe's count into the block once
// it reached STRIPE_FOLD.
inline void stripe_add(CounterStripe* s, bool owned, int n, uint32_t delta) {
  const int i = n - SERVER_COUNTER_FIRST;
  uint32_t v;
  if (__builtin_expect(owned, 1)) {
    // Only this thread writes the stripe's counts (a reader only loads them).
    v = s->pending[i].load(std::memory_order_relaxed) + delta;
    s->pending[i].store(v, std::memory_order_relaxed);
  } else {
    v = s->pending[i].fetch_add(delta, std::memory_order_relaxed) + delta;
  }
  if (__builtin_expect(v >= STRIPE_FOLD, 0)) stripe_fold(s, i);
}

}  // namespace

void ctr_add_server_striped(int n, uint32_t delta) {
  if (!in_range(n, SERVER_COUNTER_FIRST, SERVER_COUNTER_LAST)) return;
  CounterStripe* s = my_stripe();
  stripe_add(s, t_stripe_owned, n, delta);
}

void ctr_add_server_striped_pair(int a, int b) {
  CounterStripe* s = my_stripe();
  const bool owned = t_stripe_owned;
  if (in_range(a, SERVER_COUNTER_FIRST, SERVER_COUNTER_LAST)) stripe_add(s, owned, a, 1);
  if (in_range(b, SERVER_COUNTER_FIRST, SERVER_COUNTER_LAST)) stripe_add(s, owned, b, 1);
}

bool ctr_get_server(int n, uint32_t* out) {
  if (!in_range(n, SERVER_COUNTER_FIRST, SERVER_COUNTER_LAST)) return false;
  const int i = n - SERVER_COUNTER_FIRST;
  for (;;) {
    uint32_t before[STRIPE_COUNT];
    bool moving = false;
    for (uint32_t k = 0; k < STRIPE_COUNT; ++k) {
      before[k] = g_stripes[k].sequence.load(std::memory_order_seq_cst);
      moving |= (before[k] & 1) != 0;
    }
    if (moving) continue;
    uint32_t sum = std::atomic_ref<uint32_t>(g_server_counters[i]).load(std::memory_order_seq_cst);
    for (uint32_t k = 0; k < STRIPE_COUNT; ++k) sum += g_stripes[k].pending[i].load(std::memory_order_seq_cst);
    bool changed = false;
    for (uint32_t k = 0; k < STRIPE_COUNT; ++k) {
      changed |= g_stripes[k].sequence.load(std::memory_order_seq_cst) != before[k];
    }
    if (changed) continue;
    *out = sum;
    return true;
  }
}

bool ctr_get_database(Database* db, int n, uint32_t* out) {
  if (!db || !in_range(n, DB_COUNTER_FIRST, DB_COUNTER_LAST)) return false;
  *out = load(&db_counter_array(db)[n]);
  return true;
}

bool ctr_get_connection(Connection* connection, int n, uint32_t* out) {
  if (!connection || !in_range(n, CONN_COUNTER_FIRST, CONN_COUNTER_LAST)) return false;
  uint32_t* counters = conn_counter_array(connection);
  if (counters == nullptr) return false;
  *out = load(&counters[n - CONN_COUNTER_FIRST]);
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
