// Long values: a string or binary value of more than 254 bytes is stored in its row as a
// 268-byte field (mark 255, the first 255 bytes, the total length, the address of a chain of
// pieces in the table's overflow chain holding the rest). Read back, it becomes a
// StoredLongValue: a value buffer that holds only the prefix and reads the chain on demand.
// The per-database chain registry counts the StoredLongValues that use each chain, so that
// a chain whose row is deleted stays while someone reads it and goes with its last reader.
//
// In-row field: byte 0 = 255; bytes 1-255 the first 255 bytes; byte 256 unused; byte 257 = 2;
// bytes 258-261 the total length (u32 LE); bytes 262-265 the first chain piece's page
// (u32 LE); byte 266 its slot; byte 267 unused. Chain pieces: the first PIECE_HIDDEN, the
// others PIECE_CONTINUATION; each holds its payload's worth of value bytes (a piece's
// padding beyond the total length is never read).
//
// Thread-safety: the registry's buckets are QueueLocks; an entry's use count and its
// delete-pending flag change only under its bucket's lock. A StoredLongValue belongs to the
// task that holds it, like any value buffer; its reader holds at most one page pinned.
// Lock order: a page pin, then a bucket lock (nothing is fixed with a bucket lock held).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "values/value_buffer.h"

class TableStorage;
struct RowLayout;
struct ExprNode;
struct RowLocator;

inline constexpr uint32_t LV_BUCKETS = 47;
inline constexpr uint32_t LV_PREFIX = 255;
inline constexpr uint32_t LV_FIELD_SIZE = 268;
// Internal check: a long-value field or chain that does not hold together.
inline constexpr uint32_t CHECK_LV_BROKEN = 200610;

struct LongChainEntry {
  LongChainEntry* next = nullptr;  // in its bucket
  uint32_t bucket = 0;
  int32_t use_count = 0;
  TableStorage* storage = nullptr;  // the owning table's storage (the chain is removed there)
  const RowLayout* layout = nullptr;
  uint32_t table_id = 0;
  uint32_t page = 0;
  uint8_t slot = 0;
  bool delete_pending = false;
  // The chain was walked through its links and holds the value (lv_read_field): its pieces
  // do not change while the entry lives, so it is walked once. `chain_bytes`: the bytes the
  // chain holds by its field (the value's length less the prefix).
  std::atomic<bool> checked{false};
  std::atomic<uint32_t> chain_bytes{0};
};

struct LongValueBucket {
  QueueLock lock;
  LongChainEntry* first = nullptr;
};

struct LongValueRegistry {
  LongValueBucket buckets[LV_BUCKETS];
};

// Made with the database's storage; freed when it closes (every entry must be gone).
LongValueRegistry* lv_registry_create();
void lv_registry_free(LongValueRegistry* registry);
// The bucket of a chain.
inline uint32_t lv_bucket_of(uint32_t page, uint8_t slot) {
  return ((page ^ (uint32_t{slot} << 20)) * 1585607627u) % LV_BUCKETS;
}
// The chain's entry with its use count raised (made with use count 1 when missing).
LongChainEntry* lv_registry_acquire(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot);
// Lowers the use count; the last user frees the entry and, when its row was deleted, the
// chain.
void lv_registry_release(TableStorage* ts, LongChainEntry* entry);
// A row holding the chain was deleted: the chain is marked delete-pending while someone
// uses it, else removed at once.
void lv_chain_deleted(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot);
// 1 when the entry is the table's and delete-pending: the flag clears and the caller
// reuses the chain.
int lv_registry_take_back(TableStorage* ts, LongChainEntry* entry);
// Entries in the registry (tests).
uint32_t lv_registry_count(TableStorage* ts);

// A stored long value presented as a value buffer.
class StoredLongValue final : public ValueBuffer {
 public:
  // A value over the chain (the entry's use count is the caller's to give: acquired for it).
  static StoredLongValue* make(void* near, TableStorage* ts, LongChainEntry* entry, uint32_t length,
                               const uint8_t* prefix);
  ~StoredLongValue() override;
  ValueBuffer* truncated_copy(uint32_t n) override;
  ValueBuffer* copy_into(void* heap) override;
  char* c_string(uint32_t n) override;
  bool release_contents() override;
  uint32_t leading_blank_bytes(const Collation* table) override;
  uint8_t* contiguous(uint32_t n) override { return n <= LV_PREFIX ? prefix_ : nullptr; }
  uint8_t* data_with_length(uint32_t* count) override {
    *count = length < LV_PREFIX ? length : LV_PREFIX;
    return prefix_;
  }
  uint8_t* data() override { return prefix_; }
  uint8_t* writable(uint32_t) override { return nullptr; }
  void open_reader(ValueBufferReader* frame, uint32_t offset) override;
  uint8_t first_byte() override { return length == 0 ? 0 : prefix_[0]; }
  uint32_t copy_out(void* dest, uint32_t n) override { return copy_out_range(0, dest, n); }
  uint32_t trimmed_length(const Collation* table) override;
  bool equals_bytes(const void* bytes, uint32_t n) override;
  uint32_t copy_out_range(uint32_t offset, void* dest, uint32_t n) override;
  void open_writer(ValueBufferWriter* frame) override;
  uint32_t append_bytes(const void*, uint32_t) override { return 0; }
  uint32_t append_value(ValueBufferCore*) override { return 0; }

  LongChainEntry* entry() const { return entry_; }
  TableStorage* storage() const { return ts_; }

 private:
  friend void lv_refill(StreamFrame* f);
  StoredLongValue() = default;
  void drop_entry();

  TableStorage* ts_ = nullptr;
  LongChainEntry* entry_ = nullptr;
  // The read position cache: where a remembered piece's bytes start (0: none).
  uint32_t cached_offset_ = 0;
  uint32_t cached_page_ = 0;
  uint8_t cached_slot_ = 0;
  uint8_t prefix_[LV_PREFIX + 1] = {};  // the prefix, then a terminator byte
};

// Stores the chain of a value of more than 254 bytes (the bytes from offset 255 on) and
// answers its first piece. A StoredLongValue of the same table whose chain is
// delete-pending gives its chain back instead of being copied.
void lv_store_chain(TableStorage* ts, const RowLayout* layout, ValueBufferCore* value, uint32_t* page,
                    uint8_t* slot);
// Writes the 268-byte field of a value whose chain is stored.
void lv_write_field(uint8_t* field, ValueBufferCore* value, uint32_t page, uint8_t slot);
// Reads a field into a node (a StoredLongValue, or the prefix for a node declared shorter).
// The field and its chain come from the file: a field without its marks, or a chain that
// does not hold the value (a page refused by a linked fix, a piece of another record or
// table, a broken link, a chain shorter than the value) is damage. Then the node stays
// NULL, error 292 is recorded for the table and the answer is false.
// With `walk_chain` false the chain is not walked here: the caller holds a page pinned (the
// walk could wait for a page the task itself holds) and calls lv_value_chain_sound once it
// let go.
[[nodiscard]] bool lv_read_field(const uint8_t* field, TableStorage* ts, const RowLayout* layout, ExprNode* node,
                                 bool walk_chain = true);
// Whether the chain behind a node read with lv_read_field holds the value (walked once per
// chain entry). True for NULL and in-row values; on damage error 292 is recorded and false
// answered (the caller gives the node's value up).
bool lv_value_chain_sound(ExprNode* node);
// Whether a field's marks hold together; its chain's first piece and the bytes the chain
// holds by the field go to *page, *slot, *bytes.
bool lv_field_marks(const uint8_t* field, uint32_t* page, uint8_t* slot, uint32_t* bytes);
// Whether a chain holds its value (as lv_read_field walks it); on damage error 292 is
// recorded.
bool lv_chain_sound(TableStorage* ts, const RowLayout* layout, uint32_t page, uint8_t slot, uint32_t bytes);
// How often a reader let its piece go so that the task's other reader could fix a higher
// page first (statistics and tests).
uint64_t lv_reader_refixes();
// The chains of a row's long values go with the row: delete-pending while a value read
// from them is held, else removed at once.
// 0, or ERR_TEXT_GENERATION (292 recorded, no chain marked) when the row cannot be read.
uint32_t lv_row_chains_deleted(TableStorage* ts, const RowLayout* layout, const RowLocator* row);
