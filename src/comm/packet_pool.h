// Packet buffers and their pools.
//
// Every packet sent or received lives in a PacketBuffer taken from a pool. The manager's
// BufferPoolSet holds one shared pool per buffer size, ordered by size, with a default
// pool of the configured packet size; each session has a private BufferPool whose parent
// is the shared pool of its packet size, keeps a few free buffers for the session and
// passes the rest to its parent.
//
// A buffer of size n has memory of (n + 8) rounded down to a multiple of 4 bytes: a 16-bit
// used length, a 16-bit start offset and an 8-bit in-use flag (the 5-byte prefix, native
// byte order: it never leaves the process), then start-offset bytes the link reserves for
// its framing, then the packet. A packet therefore holds at most n - start offset bytes.
// The in-use flag is set only while a shared-memory client still reads the buffer; such a
// buffer is never taken or trimmed.
//
// Buffer memory comes from the layer's allocator (comm_alloc) until the shared-memory
// transport brings its segment heap; descriptors without memory (size 0) are that
// transport's and are bound to segment memory by it.
//
// Free lists of a pool: A network buffers, B local buffers with memory, C descriptors
// without memory. Shared pools have no limits; private pools keep at most
// POOL_PRIVATE_LIMIT buffers on A and B and POOL_PRIVATE_DESCRIPTOR_LIMIT on C.
//
// Thread-safety and lock order: each pool has its own CommLock guarding its lists and
// counts; a private pool takes its parent's lock only while holding its own and no other.
// The set's lock guards only the ordered list of shared pools; the last-found cache is an
// atomic. Buffers move between threads with their owner's locks (a buffer is on at most
// one free list, and a taken buffer belongs to its taker).
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/comm_lock.h"
#include "runtime/lists.h"

struct BufferPool;
struct BufferPoolSet;

inline constexpr int PACKET_PREFIX = 5;  // used length, start offset, in-use flag
inline constexpr int32_t POOL_PRIVATE_LIMIT = 4;
inline constexpr int32_t POOL_PRIVATE_DESCRIPTOR_LIMIT = 2;
inline constexpr int POOL_ALLOC_BATCH = 10;
inline constexpr int POOL_TAKE_ATTEMPTS = 5;

struct PacketBuffer : ListNode {
  void* heap = nullptr;     // the segment heap of the memory; null: the layer's allocator
  int16_t capacity = 0;     // size + PACKET_PREFIX; 0 for a descriptor without memory
  uint8_t* data = nullptr;  // the memory: prefix, framing reserve, packet
  void* segment = nullptr;  // where a descriptor's memory lies in its segment
  uint32_t network = 0;     // 1: a buffer of a network link
  uint16_t size = 0;        // the requested size

  uint16_t used_length() const { return static_cast<uint16_t>(data[0] | (data[1] << 8)); }
  void set_used_length(uint16_t n) {
    data[0] = static_cast<uint8_t>(n);
    data[1] = static_cast<uint8_t>(n >> 8);
  }
  uint16_t start_offset() const { return static_cast<uint16_t>(data[2] | (data[3] << 8)); }
  void set_start_offset(uint16_t n) {
    data[2] = static_cast<uint8_t>(n);
    data[3] = static_cast<uint8_t>(n >> 8);
  }
  bool in_use() const { return data != nullptr && data[4] != 0; }
  void set_in_use(bool on) { data[4] = on ? 1 : 0; }
  // The packet's first byte (after the prefix and the framing reserve).
  uint8_t* packet() const { return data + PACKET_PREFIX + start_offset(); }
  // Bytes a packet may take in this buffer.
  uint32_t packet_room() const { return size > start_offset() ? size - start_offset() : 0u; }
};

// The three free lists of a pool.
struct PoolFreeList {
  ListNode head;
  int32_t limit = -1;  // -1: none
  int32_t count = 0;
};

struct BufferPool : ListNode {
  // A shared pool (parent null) of `set`, or a private pool over `parent`.
  BufferPool(BufferPoolSet* set, BufferPool* parent, uint16_t size);
  ~BufferPool() override;
  virtual uint16_t buffer_size() const { return size; }

  bool owns_heap = false;
  BufferPool* parent = nullptr;  // null for shared pools
  PoolFreeList network;          // A
  PoolFreeList local;            // B
  PoolFreeList descriptors;      // C
  CommLock lock;
  uint16_t size = 0;             // 0 given at creation means PACKET_SIZE_DEFAULT (shared pools)
  BufferPoolSet* set = nullptr;
};

struct BufferPoolSet {
  ListNode pools;                            // shared pools by ascending size; guarded by lock
  BufferPool* default_pool = nullptr;
  uint16_t default_size = 0;
  std::atomic<BufferPool*> last_found{nullptr};
  CommLock lock;
};

// The set with its default pool (size 0 means PACKET_SIZE_DEFAULT); null when memory is short.
BufferPoolSet* pool_set_create(uint16_t default_size);
// Frees every shared pool and its free buffers, then the set.
void pool_set_destroy(BufferPoolSet* set);
// The pool for `size`: the default pool, the cached one, the pool of exactly that size,
// else (create) a new one inserted in order, or (no create) the smallest larger one (a new
// one when none is larger). Null only when memory is short.
BufferPool* pool_set_find(BufferPoolSet* set, uint16_t size, bool create);
// A private pool over `parent` (comm_alloc'd; free with pool_private_destroy).
BufferPool* pool_private_create(BufferPool* parent);
// Hands every free buffer to the parent and frees the pool.
void pool_private_destroy(BufferPool* pool);

// A free buffer (network: list A, else B, or C for size 0), asking the parent or
// allocating in batches; null after POOL_TAKE_ATTEMPTS (message 10288 to the console).
PacketBuffer* pool_take_buffer(BufferPool* pool, bool network);
// Gives a buffer back to the pool of its own size. `take_lock` false: the caller holds
// the pool's lock.
void pool_put_buffer(BufferPool* pool, PacketBuffer* buffer, bool take_lock = true);
// Puts the buffer in the set's pool of its size (created when missing).
void pool_return_buffer(BufferPoolSet* set, PacketBuffer* buffer);
// Moves every free buffer of a private pool to its parent.
void pool_hand_back(BufferPool* pool);
// Makes `pool` (private) take buffers of `size` from the set's pool of that size; its free
// buffers go back to the old parent first. False (unchanged) when memory is short.
bool pool_private_resize(BufferPool* pool, uint16_t size);
// Clears the in-use flag of buffers a shared-memory client no longer reads. Buffers of the
// layer's allocator never have it set, so until the shared-memory transport brings its
// segment heap there is nothing to reclaim.
void pool_reclaim_shared(BufferPool* pool);
// pool_reclaim_shared for every shared pool of the set (each pass of the manager).
void pool_set_reclaim(BufferPoolSet* set);
// Frees up to half of each free list of every shared pool (buffers not in use); true when
// anything was freed.
bool pool_trim(BufferPoolSet* set);

// Free buffers on the pool's three lists (for the manager's checks and the tests).
int32_t pool_free_count(BufferPool* pool);
// Buffers with memory that exist (allocated and not yet freed), over all sets.
int64_t pool_buffers_in_existence();
