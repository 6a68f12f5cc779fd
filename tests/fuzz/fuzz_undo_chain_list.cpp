// Fuzz target: the undo chains a checkpoint recorded, as a database open walks them
// (DatabaseUndoPages::recorded_chains) from value H of the main header through the pages of
// the main file. The file is a bare one of 2 to 64 pages in a real page cache; the input
// gives the rest:
//   byte 0       capacity given to the walk (bits 0-1: 0, 1, 4 or 256 chains) and whether
//                it is asked for the chain lengths (bit 2)
//   bytes 1-8    value H (little-endian)
//   byte 9       the file's page count, 2 + byte % 63
//   then, for pages 1, 2, ... in turn, 16 bytes each: the page header after its number word
//                (type word, count word = used length, area, back link = next chain, next
//                link = older page, owner); missing bytes are zero.
// The page number words are the pages' own: a page whose number is wrong stops the server in
// the cache's fix check before any reader of the page sees it.
//
// The walk must answer without a fatal stop, a read outside a page or a hang, and its answer
// must be that of an independent model of the rules the header names: every page of a chain
// an undo page of the main file with one owner (not 0) and its used length within the page,
// no loop, one chain per owner, and as many chains listed as value H counts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cache_test_services.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "fuzz_check.h"
#include "fuzz_engine_heaps.h"
#include "runtime/engine_heap_harness.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "txn/undo_pages.h"

namespace {

constexpr uint32_t kShift = 12;
constexpr uint32_t kPage = 1u << kShift;
constexpr uint32_t kMaxPages = 64;
constexpr uint32_t kHeaderBytes = PAGE_HEADER_SIZE - 4;
constexpr uint8_t kDb = 5;

// One task record with a task context, made once and worn by every input (see
// fuzz_engine_heaps.h for why not one per input), and a page cache smaller than the largest
// file, so that the walk also meets evictions.
struct Harness {
  TaskContext* context = nullptr;
  ThreadRecord* record = nullptr;
  CacheTestDatabase database;
  CacheTestConnection connection;
  CacheTestServer server;
  DbFileSet set;
  DatabaseFile file;
  OsFile os{};
  int fd = -1;
};

Harness* harness() {
  static Harness* h = [] {
    auto* made = new Harness;
    db_set_services(&made->database);
    conn_set_services(&made->connection);
    srv_set_services(&made->server);
    constexpr uint32_t kHeapPage = 65536;
    page_source_set_services(test_heap_pages());
    heap_init_shared(std::aligned_alloc(kHeapPage, kHeapPage), -1, kHeapPage);
    test_thr_force_mode(false);
    made->context = new TaskContext();
    made->record = fuzz_start_context_task(made->context);
    std::string dir = std::getenv("ROWAN_FUZZ_TMPDIR") != nullptr ? std::getenv("ROWAN_FUZZ_TMPDIR") : "/tmp";
    std::string name = dir + "/rowan-undo-chains-XXXXXX";
    made->fd = ::mkstemp(name.data());
    if (made->fd < 0) {
      std::fprintf(stderr, "fuzz harness: no scratch file under %s\n", dir.c_str());
      std::abort();
    }
    ::unlink(name.c_str());
    ThreadRecord* previous = thr_current();
    thr_set_current(made->record);
    g_page_cache = PageCache::create(kShift, 24);
    page_source_set_services(test_heap_pages());
    thr_set_current(previous);
    return made;
  }();
  return h;
}

struct PageModel {
  uint16_t type_word = 0;
  uint16_t used = 0;
  uint32_t back = 0;
  uint32_t older = 0;
  uint16_t owner = 0;
};

// The walk's rules, written apart from it: the chains H lists, or false when they do not
// hold together.
bool model_chains(uint64_t h, const std::vector<PageModel>& pages, std::vector<UndoChain>* chains,
                  std::vector<uint32_t>* lengths) {
  const uint32_t expected = static_cast<uint32_t>(h >> 32);
  uint32_t newest = static_cast<uint32_t>(h);
  if ((newest == 0) != (expected == 0)) return false;
  const uint32_t file_pages = static_cast<uint32_t>(pages.size());
  auto usable = [&](uint32_t page, uint16_t owner) {
    if (page == 0 || page >= file_pages) return false;
    const PageModel& p = pages[page];
    if ((p.type_word & PAGE_TYPE_MASK) != PAGE_TYPE_WORK || p.owner == 0 || p.owner != owner) return false;
    return p.used >= PAGE_HEADER_SIZE && p.used <= kPage;
  };
  std::set<uint32_t> seen_pages;
  std::set<uint16_t> owners;
  while (newest != 0) {
    if (chains->size() == expected) return false;
    if (newest >= file_pages) return false;
    const uint16_t owner = pages[newest].owner;
    UndoChain c;
    c.owner = owner;
    c.newest = newest;
    uint32_t length = 0;
    for (uint32_t page = newest; page != 0; page = pages[page].older) {
      if (!usable(page, owner)) return false;
      if (!seen_pages.insert(page).second) return false;  // a loop, or a page of two chains
      c.oldest = page;
      ++length;
    }
    if (!owners.insert(owner).second) return false;
    chains->push_back(c);
    lengths->push_back(length);
    newest = pages[newest].back;
  }
  return chains->size() == expected;
}

void one_input(const uint8_t* data, size_t size) {
  Harness* hs = harness();
  if (size < 10) return;
  const uint8_t mode = data[0];
  static const uint32_t kCapacities[] = {0, 1, 4, kUndoChains};
  const uint32_t capacity = kCapacities[mode & 3];
  const bool want_lengths = (mode & 4) != 0;
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= static_cast<uint64_t>(data[1 + i]) << (8 * i);
  const uint32_t file_pages = 2 + data[9] % (kMaxPages - 1);

  // The file's pages: their own numbers, the headers the input gives, zeros after.
  std::vector<uint8_t> image(static_cast<size_t>(file_pages) * kPage, 0);
  std::vector<PageModel> model(file_pages);
  const uint8_t* in = data + 10;
  size_t left = size - 10;
  for (uint32_t page = 0; page < file_pages; ++page) {
    uint8_t* p = image.data() + static_cast<size_t>(page) * kPage;
    le32_put(p, page);
    if (page == 0) continue;
    const size_t take = left < kHeaderBytes ? left : kHeaderBytes;
    std::memcpy(p + 4, in, take);
    in += take;
    left -= take;
    model[page] = PageModel{page_type_word(p), page_count(p), page_back(p), page_next(p), page_owner(p)};
  }
  FUZZ_CHECK(::ftruncate(hs->fd, 0) == 0 && ::pwrite(hs->fd, image.data(), image.size(), 0) ==
                                                 static_cast<ssize_t>(image.size()),
             "the scratch file could not be written");
  if (hs->set.files[0] == nullptr) {
    cache_test::attach_bare_file(&hs->file, &hs->os, hs->fd, "undo-chains.db", kShift, file_pages, &hs->set, kDb);
  }
  hs->file.page_limit.store(file_pages);

  std::vector<UndoChain> want;
  std::vector<uint32_t> want_lengths_of;
  const bool sound = model_chains(h, model, &want, &want_lengths_of);

  DatabaseUndoPages pages(kDb);
  std::vector<UndoChain> out(capacity);
  std::vector<uint32_t> lengths(capacity, 0xDEADu);
  uint32_t count = 0xFFFFFFFFu;
  int32_t rc = 0;
  try {
    rc = pages.recorded_chains(h, out.data(), capacity, &count, want_lengths ? lengths.data() : nullptr);
    // As the open does: a list longer than the room given is walked again with room for all.
    if (rc == 0 && count > capacity) {
      out.assign(count, UndoChain{});
      lengths.assign(count, 0xDEADu);
      rc = pages.recorded_chains(h, out.data(), count, &count, want_lengths ? lengths.data() : nullptr);
    }
  } catch (const TestFatalError& e) {
    FUZZ_CHECK(false, "the walk stopped the server with check " + std::to_string(e.check_number));
  }
  FUZZ_CHECK(rc == 0 || rc == UNDO_CHAINS_DAMAGED, "an answer other than 0 or damaged: " + std::to_string(rc));
  FUZZ_CHECK((rc == 0) == sound, sound ? "a sound chain list refused" : "a damaged chain list accepted");
  if (sound) {
    FUZZ_CHECK(count == want.size(), "chain count differs from the model");
    for (uint32_t i = 0; i < count; ++i) {
      FUZZ_CHECK(out[i].owner == want[i].owner && out[i].newest == want[i].newest && out[i].oldest == want[i].oldest &&
                     out[i].used == 0,
                 "chain " + std::to_string(i) + " differs from the model");
      if (want_lengths) FUZZ_CHECK(lengths[i] == want_lengths_of[i], "chain length differs from the model");
    }
  }
  // The next input reads its own file: nothing of this one stays cached.
  page_cache()->invalidate_database(kDb, true);
  err_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness* hs = harness();
  ThreadRecord* previous = thr_current();
  hs->record->stack_top = __builtin_frame_address(0);
  thr_set_current(hs->record);
  one_input(data, size);
  thr_set_current(previous);
  return 0;
}
