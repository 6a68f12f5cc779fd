// Packet buffers and their pools: see packet_pool.h.
#include "comm/packet_pool.h"

#include <new>

#include "comm/comm_callbacks.h"
#include "comm/comm_codes.h"
#include "runtime/counters.h"

namespace {

// Recycles packet buffers through free lists instead of allocating one for each packet. A set
// holds shared pools in ascending size order; a private pool hangs off a parent and keeps a
// limited stock. A take tries the private pool, then its parent, which allocates a batch when it
// has nothing to give. A put goes to a pool of the buffer's size and spills into the parent when
// the private list is full. Locks are taken private pool first, then parent; a pool's lock may be
// held when the set's is taken, so never the reverse.
std::atomic<int64_t> g_buffers_in_existence{0};

// Free a buffer (descriptor and memory are one block).
void buffer_free(PacketBuffer* buffer) {
  const bool with_memory = buffer->capacity != 0;
  buffer->~PacketBuffer();
  comm_free(buffer);
  if (with_memory) {
    g_buffers_in_existence.fetch_sub(1, std::memory_order_relaxed);
    ctr_add_server(CTR_COMM_PACKET_BUFFERS, static_cast<uint32_t>(-1));
  }
}

// A new buffer of `size` (size 0: a descriptor without memory); null when memory is short.
PacketBuffer* buffer_new(uint16_t size, bool network) {
  const size_t head = (sizeof(PacketBuffer) + 15) & ~static_cast<size_t>(15);
  // Leaves at least five bytes beyond `size`, in multiples of four: 300 and 301 both give 308.
  const size_t memory = size == 0 ? 0 : ((static_cast<size_t>(size) + 8) & ~static_cast<size_t>(3));
  void* block = comm_alloc(head + memory);
  if (block == nullptr) return nullptr;
  auto* buffer = new (block) PacketBuffer();
  buffer->size = size;
  buffer->network = network ? 1 : 0;
  if (size != 0) {
    buffer->capacity = static_cast<int16_t>(size + PACKET_PREFIX);
    buffer->data = static_cast<uint8_t*>(block) + head;
    buffer->set_used_length(0);
    buffer->set_start_offset(0);
    buffer->set_in_use(false);
    g_buffers_in_existence.fetch_add(1, std::memory_order_relaxed);
    ctr_add_server(CTR_COMM_PACKET_BUFFERS, 1);
  }
  return buffer;
}

bool is_shared(const BufferPool* pool) { return pool->parent == nullptr; }

PoolFreeList* list_for(BufferPool* pool, const PacketBuffer* buffer) {
  if (buffer->network != 0) return &pool->network;
  return buffer->capacity != 0 ? &pool->local : &pool->descriptors;
}

// Matches by address, so `list` must belong to `other`; anything else ends up as the descriptor
// list.
PoolFreeList* same_list(BufferPool* pool, BufferPool* other, PoolFreeList* list) {
  if (list == &other->network) return &pool->network;
  if (list == &other->local) return &pool->local;
  return &pool->descriptors;
}

// Only shared pools count as free stock: a buffer with memory resting in a private pool is left
// out, and moving it to the parent raises the counter by one.
void note_free_change(BufferPool* pool, const PacketBuffer* buffer, int delta) {
  if (is_shared(pool) && buffer->capacity != 0) {
    ctr_add_server(CTR_COMM_FREE_PACKET_BUFFERS, static_cast<uint32_t>(delta));
  }
}

// Step 1 of a take, with the pool's lock held.
PacketBuffer* take_free_locked(BufferPool* pool, bool network) {
  PoolFreeList* list = network ? &pool->network : (pool->size != 0 ? &pool->local : &pool->descriptors);
  for (ListNode* n = list->head.next; n != &list->head; n = n->next) {
    auto* buffer = static_cast<PacketBuffer*>(n);
    if (buffer->in_use()) continue;
    list_node_unlink(buffer);
    --list->count;
    note_free_change(pool, buffer, -1);
    return buffer;
  }
  return nullptr;
}

PacketBuffer* take_free(BufferPool* pool, bool network) {
  CommLockGuard guard(&pool->lock);
  return take_free_locked(pool, network);
}

// Appends with the pool's lock held (no limit check).
void append_locked(BufferPool* pool, PoolFreeList* list, PacketBuffer* buffer) {
  list_insert_before(&list->head, buffer);
  ++list->count;
  note_free_change(pool, buffer, 1);
}

// Step 3 of a take for a shared pool: up to a batch of new buffers on its lists.
void allocate_batch(BufferPool* pool, bool network) {
  // The lock is taken per buffer, so no allocation runs under it. Other takers may empty the list
  // meanwhile, and a shortage midway keeps the buffers already added.
  for (int i = 0; i < POOL_ALLOC_BATCH; ++i) {
    PacketBuffer* buffer = buffer_new(pool->size, network);
    if (buffer == nullptr) return;
    CommLockGuard guard(&pool->lock);
    append_locked(pool, list_for(pool, buffer), buffer);
  }
}

void free_list_all(BufferPool* pool, PoolFreeList* list) {
  while (!list_is_empty(&list->head)) {
    auto* buffer = static_cast<PacketBuffer*>(list->head.next);
    list_node_unlink(buffer);
    --list->count;
    note_free_change(pool, buffer, -1);
    buffer_free(buffer);
  }
}

// Moves every buffer of one list to the parent's same list (limits of shared pools: none).
void move_list_to_parent(BufferPool* pool, PoolFreeList* list) {
  BufferPool* parent = pool->parent;
  PoolFreeList* target = same_list(parent, pool, list);
  CommLockGuard guard(&parent->lock);
  while (!list_is_empty(&list->head)) {
    auto* buffer = static_cast<PacketBuffer*>(list->head.next);
    list_node_unlink(buffer);
    --list->count;
    append_locked(parent, target, buffer);
  }
}

BufferPool* shared_pool_new(BufferPoolSet* set, uint16_t size) {
  void* block = comm_alloc(sizeof(BufferPool));
  if (block == nullptr) return nullptr;
  auto* pool = new (block) BufferPool(set, nullptr, size);
  pool->owns_heap = true;
  return pool;
}

// Inserts a new shared pool in size order; the caller holds the set's lock.
void insert_in_order_locked(BufferPoolSet* set, BufferPool* pool) {
  // The new pool goes in before the first one that is not smaller; pool_set_find relies on this
  // order to find the closest larger size.
  ListNode* at = set->pools.next;
  while (at != &set->pools && static_cast<BufferPool*>(at)->size < pool->size) at = at->next;
  list_insert_before(at, pool);
}

}  // namespace

// A size of 0 becomes the default only for a shared pool; a private one keeps 0. Only private
// pools get limits here, since only they have a parent to spill into.
BufferPool::BufferPool(BufferPoolSet* owner, BufferPool* parent_pool, uint16_t buffer_size)
    : parent(parent_pool), size(buffer_size == 0 && parent_pool == nullptr ? PACKET_SIZE_DEFAULT : buffer_size),
      set(owner) {
  if (parent_pool != nullptr) {
    network.limit = POOL_PRIVATE_LIMIT;
    local.limit = POOL_PRIVATE_LIMIT;
    descriptors.limit = POOL_PRIVATE_DESCRIPTOR_LIMIT;
  }
}

// A private pool hands its stock to the parent, so it must be destroyed before that parent.
// Buffers still held by takers are on no list and stay untouched.
BufferPool::~BufferPool() {
  CommLockGuard guard(&lock);
  for (PoolFreeList* list : {&network, &local, &descriptors}) {
    if (parent != nullptr) {
      move_list_to_parent(this, list);
    } else {
      free_list_all(this, list);
    }
  }
}

BufferPoolSet* pool_set_create(uint16_t default_size) {
  void* block = comm_alloc(sizeof(BufferPoolSet));
  if (block == nullptr) return nullptr;
  auto* set = new (block) BufferPoolSet();
  set->default_size = default_size == 0 ? PACKET_SIZE_DEFAULT : default_size;
  set->default_pool = shared_pool_new(set, set->default_size);
  if (set->default_pool == nullptr) {
    set->~BufferPoolSet();
    comm_free(set);
    return nullptr;
  }
  list_insert_before(&set->pools, set->default_pool);
  return set;
}

// Private pools must be gone by now, because their destructor locks and fills the parent destroyed
// here.
void pool_set_destroy(BufferPoolSet* set) {
  if (set == nullptr) return;
  while (!list_is_empty(&set->pools)) {
    auto* pool = static_cast<BufferPool*>(set->pools.next);
    list_node_unlink(pool);
    pool_reclaim_shared(pool);
    pool->~BufferPool();
    comm_free(pool);
  }
  set->~BufferPoolSet();
  comm_free(set);
}

// Two answers come without the lock: the default pool and the last one found. The cached pointer
// stays good because pools leave the set only when it is destroyed.
BufferPool* pool_set_find(BufferPoolSet* set, uint16_t size, bool create) {
  if (size == set->default_size) return set->default_pool;
  BufferPool* cached = set->last_found.load(std::memory_order_acquire);
  if (cached != nullptr && cached->size == size) return cached;
  CommLockGuard guard(&set->lock);
  BufferPool* larger = nullptr;
  for (ListNode* n = set->pools.next; n != &set->pools; n = n->next) {
    auto* pool = static_cast<BufferPool*>(n);
    if (pool->size == size) {
      set->last_found.store(pool, std::memory_order_release);
      return pool;
    }
    if (pool->size > size && larger == nullptr) larger = pool;
  }
  // With pools of 4096 and 8192, a search for 5000 gives 8192, or a new pool of 5000 when `create`
  // is set. A search for 9000 makes a pool either way, as nothing larger exists.
  BufferPool* found = larger;
  if (create || found == nullptr) {
    found = shared_pool_new(set, size);
    // When memory is short the next larger pool stands in, so the result's size can differ from
    // `size`; null means there is none.
    if (found == nullptr) return larger;
    insert_in_order_locked(set, found);
  }
  set->last_found.store(found, std::memory_order_release);
  return found;
}

BufferPool* pool_private_create(BufferPool* parent) {
  void* block = comm_alloc(sizeof(BufferPool));
  if (block == nullptr) return nullptr;
  return new (block) BufferPool(parent->set, parent, parent->size);
}

void pool_private_destroy(BufferPool* pool) {
  if (pool == nullptr) return;
  pool->~BufferPool();
  comm_free(pool);
}

PacketBuffer* pool_take_buffer(BufferPool* pool, bool network) {
  if (PacketBuffer* buffer = take_free(pool, network)) return buffer;
  if (pool->parent != nullptr) {
    // A private pool of an older size takes from the parent it has now; buffers whose size
    // differs go back to their own pool when they are put.
    return pool_take_buffer(pool->parent, network);
  }
  // Repeated because other takers can empty the list between the batch and the second look.
  for (int attempt = 0; attempt < POOL_TAKE_ATTEMPTS; ++attempt) {
    allocate_batch(pool, network);
    if (PacketBuffer* buffer = take_free(pool, network)) return buffer;
  }
  comm_console_msg(MSG_COMM_NO_PACKET_BUFFER);
  return nullptr;
}

void pool_put_buffer(BufferPool* pool, PacketBuffer* buffer, bool take_lock) {
  if (buffer->size != pool->size) {
    BufferPool* own = pool_set_find(pool->set, buffer->size, true);
    if (own == nullptr) {
      // No pool can be made for the size: the buffer is freed rather than kept on a list
      // whose takers expect another size.
      buffer_free(buffer);
      return;
    }
    pool = own;
    // A false `take_lock` meant that the caller holds the first pool's lock; that does not cover
    // the pool chosen here.
    take_lock = true;
  }
  if (buffer->capacity == 0) {
    // A descriptor has no memory of its own, so whatever it pointed at must not reach the next
    // taker. A buffer with memory keeps `data`, which points into its own block.
    buffer->data = nullptr;
    buffer->segment = nullptr;
  }
  if (take_lock) comm_lock(&pool->lock);
  PoolFreeList* list = list_for(pool, buffer);
  // With a limit of 3, the fourth buffer goes to the parent. A negative limit means no limit.
  if (list->limit >= 0 && list->count >= list->limit && pool->parent != nullptr) {
    BufferPool* parent = pool->parent;
    CommLockGuard guard(&parent->lock);
    append_locked(parent, same_list(parent, pool, list), buffer);
  } else {
    append_locked(pool, list, buffer);
  }
  if (take_lock) comm_unlock(&pool->lock);
}

void pool_return_buffer(BufferPoolSet* set, PacketBuffer* buffer) {
  BufferPool* pool = pool_set_find(set, buffer->size, true);
  if (pool == nullptr) {
    buffer_free(buffer);
    return;
  }
  pool_put_buffer(pool, buffer);
}

void pool_hand_back(BufferPool* pool) {
  if (pool->parent == nullptr) return;
  CommLockGuard guard(&pool->lock);
  for (PoolFreeList* list : {&pool->network, &pool->local, &pool->descriptors}) move_list_to_parent(pool, list);
}

bool pool_private_resize(BufferPool* pool, uint16_t size) {
  BufferPool* parent = pool_set_find(pool->set, size, true);
  if (parent == nullptr) return false;
  // The lists must be emptied while `parent` is still the old pool, whose size these buffers have.
  // Finding the new parent first leaves everything unchanged on failure. Buffers still out find
  // their pool by size when they are put.
  pool_hand_back(pool);
  CommLockGuard guard(&pool->lock);
  pool->parent = parent;
  pool->size = size;
  return true;
}

void pool_reclaim_shared(BufferPool*) {
  // Only a shared-memory segment heap sets in-use flags; the layer's allocator never does.
}

void pool_set_reclaim(BufferPoolSet* set) {
  for (ListNode* n = nullptr;;) {
    {
      CommLockGuard set_guard(&set->lock);
      n = n == nullptr ? set->pools.next : n->next;
      if (n == &set->pools) return;
    }
    pool_reclaim_shared(static_cast<BufferPool*>(n));
  }
}

bool pool_trim(BufferPoolSet* set) {
  bool freed = false;
  // Pools are only added while the set lives, so the walk needs the set's lock only to
  // read its links, and never holds it with a pool's lock (a put takes them the other way).
  for (ListNode* n = nullptr;;) {
    {
      CommLockGuard set_guard(&set->lock);
      n = n == nullptr ? set->pools.next : n->next;
      if (n == &set->pools) break;
    }
    auto* pool = static_cast<BufferPool*>(n);
    CommLockGuard guard(&pool->lock);
    for (PoolFreeList* list : {&pool->network, &pool->local, &pool->descriptors}) {
      // Half of each list, rounded down: five buffers lose two, and a single one stays, so
      // repeated trims never empty a list. Private pools are not on the set's list and keep their
      // stock.
      int32_t budget = list->count / 2;
      ListNode* at = list->head.next;
      while (budget > 0 && at != &list->head) {
        auto* buffer = static_cast<PacketBuffer*>(at);
        at = at->next;
        if (buffer->in_use()) continue;
        list_node_unlink(buffer);
        --list->count;
        note_free_change(pool, buffer, -1);
        buffer_free(buffer);
        --budget;
        freed = true;
      }
    }
  }
  return freed;
}

int32_t pool_free_count(BufferPool* pool) {
  CommLockGuard guard(&pool->lock);
  return pool->network.count + pool->local.count + pool->descriptors.count;
}

// Counts only buffers with memory; the relaxed read is a momentary figure and orders nothing else.
int64_t pool_buffers_in_existence() { return g_buffers_in_existence.load(std::memory_order_relaxed); }
