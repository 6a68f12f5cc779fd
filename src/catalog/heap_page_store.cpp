// The database's heap-page services: heap pages written to and read back from chains of
// temporary-file pages. See heap_page_store.h.
#include "catalog/heap_page_store.h"

#include <cstring>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_guard.h"
#include "cache/page_header.h"
#include "catalog/database_object.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/page_source_services.h"
#include "runtime/pageable_heap.h"
#include "runtime/pageable_heap_pages.h"

namespace {

// Internal checks of the store.
constexpr uint32_t CHECK_NO_BUFFER = 102301;      // the page source gave no buffer
constexpr uint32_t CHECK_BROKEN_CHAIN = 102302;   // a saved chain is shorter, longer or elsewhere
constexpr uint32_t CHECK_NO_TEMPORARY = 102303;   // written out with no temporary file

// Chain page layout (as the paged value buffers').
constexpr uint32_t CHAIN_NEXT_OFFSET = 12;
// The link takes the four bytes from 12 to 15, so the data starts right behind it.
constexpr uint32_t CHAIN_DATA_OFFSET = 16;

// Gives the file set only when paging can work. A page size of 16 or less is refused because the
// room per page, size minus 16, would be zero or wrap around.
DbFileSet* temporary_set(Database* db) {
  if (db == nullptr || !db->has_file()) return nullptr;
  DbFileSet* set = db_file_set(db);
  if (set == nullptr || set->files[DBF_FILE_TEMPORARY] == nullptr || set->page_size <= CHAIN_DATA_OFFSET) return nullptr;
  return set;
}

// Keeps no state of its own. Writing out takes two steps: save_page copies the contents and leaves
// the buffer alone, then release_frame returns it. The source number set when a buffer is taken
// must accompany it on return.
class DatabaseHeapPages final : public HeapPageServices {
 public:
  void* alloc_page(Database*, int32_t* source) override {
    void* page = page_source_take_buffer(source);
    if (page == nullptr) fatal_internal_error(CHECK_NO_BUFFER);
    return page;
  }
  void free_page(Database*, void* page, int32_t source) override { page_source_return_buffer(page, source); }

  // Splits the heap page over as many temporary pages as needed and returns the first one's
  // number, which load_paged_page takes as its reference. A heap page of 8192 bytes on 4096-byte
  // database pages has 4080 bytes of room per page and is stored as 4080, 4080 and 32.
  uint32_t save_page(Database* db, void* page, int32_t) override {
    DbFileSet* set = temporary_set(db);
    if (set == nullptr) fatal_internal_error(CHECK_NO_TEMPORARY);
    const uint32_t room = set->page_size - CHAIN_DATA_OFFSET;
    const auto* from = static_cast<const uint8_t*>(page);
    uint32_t left = g_heap_page_size;
    uint32_t first = 0;
    // Stays held until the following page exists, because only then is the number for its link
    // known.
    PageWriteGuard previous;
    while (left > 0) {
      PageWriteGuard next = dbf_new_page(set->database, FIRST_TEMPORARY_PAGE);
      uint8_t* data = next.data();
      const uint32_t number = page_number(data);
      const uint32_t n = left < room ? left : room;
      // Zero ends the chain; it is overwritten if another page follows.
      le32_put(data + CHAIN_NEXT_OFFSET, 0);
      std::memcpy(data + CHAIN_DATA_OFFSET, from, n);
      if (previous) {
        le32_put(previous.data() + CHAIN_NEXT_OFFSET, number);
        previous.release();
      } else {
        first = number;
      }
      previous = std::move(next);
      from += n;
      left -= n;
    }
    previous.release();
    return first;
  }

  void release_frame(Database*, void* page, int32_t source) override { page_source_return_buffer(page, source); }

  // Reads a chain back into a fresh buffer and frees each page as it goes, so a reference can be
  // loaded only once.
  void* load_paged_page(Database* db, uint32_t reference, int32_t* source) override {
    DbFileSet* set = temporary_set(db);
    if (set == nullptr || reference < FIRST_TEMPORARY_PAGE) fatal_internal_error(CHECK_BROKEN_CHAIN);
    auto* buffer = static_cast<uint8_t*>(page_source_take_buffer(source));
    if (buffer == nullptr) fatal_internal_error(CHECK_NO_BUFFER);
    const uint32_t room = set->page_size - CHAIN_DATA_OFFSET;
    uint32_t filled = 0;
    uint32_t number = reference;
    while (filled < g_heap_page_size) {
      // Every link read from a page names a page of the temporary file before it is fixed.
      if (number < FIRST_TEMPORARY_PAGE) fatal_internal_error(CHECK_BROKEN_CHAIN);
      DatabaseFile* file = db_file_of_page(set->database, number);
      if (file == nullptr) fatal_internal_error(CHECK_BROKEN_CHAIN);
      // Fixed for update although it is only read, because the same guard is handed on to free the
      // page.
      PageWriteGuard page = page_cache()->fix_update(set->database, number);
      const uint8_t* data = page.data();
      const uint32_t n = g_heap_page_size - filled < room ? g_heap_page_size - filled : room;
      std::memcpy(buffer + filled, data + CHAIN_DATA_OFFSET, n);
      filled += n;
      // The link must be taken before the page is freed.
      number = le32_get(data + CHAIN_NEXT_OFFSET);
      dbf_free_page(file, std::move(page));
    }
    // The loop stops on the byte count, so a link left over here means the chain is longer than
    // one heap page.
    if (number != 0) fatal_internal_error(CHECK_BROKEN_CHAIN);
    return buffer;
  }

  bool can_page(Database* db) override { return temporary_set(db) != nullptr; }
  PageableHeapRef** tracked_list(Database* db) override { return &db->tracked_heaps; }
  QueueLock* tracked_lock(Database* db) override { return &db->tracked_heaps_lock; }
  void count_database(Database* db, int counter, int32_t delta) override {
    if (db == nullptr || db->counters == nullptr || counter < 0 || counter >= DB_COUNTER_COUNT) return;
    // A negative delta works through unsigned wrap-around: 5 plus -2 gives 3. Relaxed order keeps
    // the count exact but orders no other data.
    __atomic_add_fetch(&db->counters[counter], static_cast<uint32_t>(delta), __ATOMIC_RELAXED);
  }
};

DatabaseHeapPages g_database_heap_pages;

}  // namespace

void db_install_heap_page_services() { heap_set_page_services(&g_database_heap_pages); }
void db_remove_heap_page_services() { heap_set_page_services(nullptr); }

uint32_t db_heap_page_chain_length(uint32_t database_page_size) {
  if (database_page_size <= CHAIN_DATA_OFFSET || g_heap_page_size == 0) return 0;
  const uint32_t room = database_page_size - CHAIN_DATA_OFFSET;
  // Rounds up: 8192 bytes with 4080 of room give 12271 / 4080, so 3 pages, the number save_page
  // uses.
  return (g_heap_page_size + room - 1) / room;
}
