// Pageable heaps: engine heaps on pages of a database's file provider that can be written
// out to the database ("paged out") and read back ("paged in") at other addresses. Every
// pointer into the heap is then relocated: inside the heap through the pointer offsets and
// relocation routines registered per allocation tag, and in the owner through the owner's
// own relocation routine. Owners hold a pageable heap through a PageableHeapRef that counts
// its users, pages the heap in for the first and out after the last, and keeps a heap that
// is reloaded too often resident. Heap handles (page number and offset) survive relocation.
//
// Thread-safety: a PageableHeapRef's lock serialises its pin, unpin and page operations;
// the heap itself is used only by the task that pinned it. The relocation tables are set at
// start-up, before any page-in. The database's tracked list has its own lock, taken before
// a reference's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/queue_lock.h"

class EngineHeap;
struct Database;
struct HeapPage;

// The moved pages of one page-in: 128 buckets selected by (old page address >> page
// shift) & 127, chained through the pages' relocation links.
inline constexpr uint32_t HEAP_RELOC_BUCKETS = 128;
struct HeapRelocationTable {
  HeapPage* buckets[HEAP_RELOC_BUCKETS];
};

// Tags below this may carry pointer offsets; tags up to HEAP_RELOC_ROUTINE_LAST may carry a
// relocation routine for a container layout.
inline constexpr uint16_t HEAP_RELOC_TAG_LIMIT = 324;
inline constexpr uint16_t HEAP_RELOC_ROUTINE_LAST = 21;
// Byte offsets of pointer fields, in lists ended by HEAP_RELOC_END. 16 bits wide: records
// with 64-bit pointers outgrow the 255 bytes an 8-bit offset reaches.
using HeapRelocOffset = uint16_t;
inline constexpr HeapRelocOffset HEAP_RELOC_END = 0xFFFF;
// Reloads after which a tracked reference stays resident.
inline constexpr uint32_t HEAP_RELOAD_LIMIT = 100;

// Relocates the pointers a block of a container layout holds.
using HeapBlockRelocRoutine = void (*)(void* block, HeapRelocationTable* table);
// Relocates an owner's own pointers into its heap after a page-in; the result is
// heap_page_in's.
using HeapOwnerRelocRoutine = int (*)(void* argument, HeapRelocationTable* table);

struct PageableHeapRef {
  // Resident: the heap's first page or a block in it. Paged out: the first page's page-out
  // reference. 0: no heap. (A whole word: it holds an address while resident.)
  uintptr_t heap = 0;
  PageableHeapRef* link = nullptr;   // next tracked reference; guarded by the tracked lock
  std::atomic<uint32_t> uses{0};     // current users
  std::atomic<uint32_t> stay_resident{0};
  uint32_t reloads = 0;              // page-ins since the count was reset; guarded by lock
  QueueLock lock;                    // guards the reference
  HeapOwnerRelocRoutine routine = nullptr;
  void* argument = nullptr;
  uint32_t paged_out = 0;            // 1 while `heap` holds a page-out reference; guarded by lock
  uint32_t tracked = 0;              // on its database's tracked list; guarded by the tracked lock
  Database* database = nullptr;      // the database whose pages the heap uses
};

// Creates a pageable heap on the current database (kind HEAP_PAGE_FILE; cache pages of
// kind HEAP_PAGE_CACHE when the database cannot page or no page services are installed).
void heap_create(EngineHeap** heap, uint32_t kind);
// The same for a reference: ref->heap := the new heap's first page.
void heap_create_for(PageableHeapRef* ref, uint32_t kind);

// Writes the heap out, last page first; ref->heap then holds the first page's page-out
// reference. Nothing happens for a null reference, one already paged out, or a heap of a
// database that cannot page.
PageableHeapRef* heap_page_out(PageableHeapRef* ref);
// Reads the heap back; when a page moved, relocates the heap's own pointers and answers
// routine(argument, table) (0 without a routine); answers 0 when nothing moved.
int heap_page_in(PageableHeapRef* ref, HeapOwnerRelocRoutine routine, void* argument);

void heap_ref_pin(PageableHeapRef* ref);
void heap_ref_unpin(PageableHeapRef* ref);
// A resident reference without users that stays resident is paged out; counters reset.
void heap_ref_make_pageable(PageableHeapRef* ref);
// The same for every tracked reference of the database.
void db_make_heaps_pageable(Database* db);
// Adds or removes a reference that lives in a shared heap to or from its database's
// tracked list. Only tracked references may become resident for good, since only they can
// be made pageable again.
void heap_track_block(PageableHeapRef* ref);
void heap_untrack_block(PageableHeapRef* ref);

// Fast forms: only the atomic count change while the heap stays resident.
inline void heap_ref_pin_fast(PageableHeapRef* ref) {
  if (ref->stay_resident.load(std::memory_order_seq_cst) != 0) {
    ref->uses.fetch_add(1, std::memory_order_seq_cst);
    // A concurrent heap_ref_make_pageable may have cleared the flag meanwhile.
    if (ref->stay_resident.load(std::memory_order_seq_cst) != 0) return;
    ref->uses.fetch_sub(1, std::memory_order_seq_cst);
  }
  heap_ref_pin(ref);
}
void heap_ref_unpin_slow_check(PageableHeapRef* ref);
inline void heap_ref_unpin_fast(PageableHeapRef* ref) {
  if (ref->stay_resident.load(std::memory_order_seq_cst) != 0) {
    ref->uses.fetch_sub(1, std::memory_order_seq_cst);
    if (ref->stay_resident.load(std::memory_order_seq_cst) == 0) heap_ref_unpin_slow_check(ref);
    return;
  }
  heap_ref_unpin(ref);
}

// Relocation data per tag: `offsets` is a list of byte offsets of pointer fields ended by
// HEAP_RELOC_END (kept, not copied). Tags at or above HEAP_RELOC_TAG_LIMIT are ignored.
void heap_set_relocation_offsets(uint16_t tag, const HeapRelocOffset* offsets);
void heap_set_relocation_routine(uint16_t tag, HeapBlockRelocRoutine routine);
// The single relocation step: a pointer into a page that moved follows it; any other value
// (0, a page that did not move, memory outside the heap) is left alone.
void heap_relocate_pointer(void** field, HeapRelocationTable* table);

// Relocation routines of container layouts, for the type layers to register. Each checks
// its elements against the block's size (internal error 101513).
// A 64-bit count, then that many pointers; null elements are left alone.
void heap_reloc_counted_array(void* block, HeapRelocationTable* table);
// A first word of the record's own, the count in the second word, then the pointers.
void heap_reloc_count_second_word(void* block, HeapRelocationTable* table);
// A 16-bit count in the first 8-byte word, then the pointers; null elements left alone.
void heap_reloc_count16_array(void* block, HeapRelocationTable* table);

// Page directory and heap handles: handle = (offset within the page) << 16 | page number;
// 0 is the null handle. Handles stay valid across page-out and page-in.
void heap_build_page_directory(void* heap_or_block);
void* heap_handle_to_pointer(uint32_t handle, void* heap_or_block);
uint32_t heap_pointer_to_handle(const void* pointer);

// Copies bytes into a new pageable heap (a chain of tag-23 blocks; ref->heap := the first
// block), and back: heap_restore_bytes pages the heap in when needed, copies the bytes to
// `destination`, releases every page of the heap and clears the reference.
void heap_save_bytes(PageableHeapRef* ref, const void* bytes, size_t length);
void heap_restore_bytes(void* destination, PageableHeapRef* ref);

// 1 for the value type codes whose values are pointers: 3, 7, 8, 9, 10, 11, 12, 15, 25,
// 26, 27 and 28.
int type_code_holds_pointer(uint32_t type_code);
