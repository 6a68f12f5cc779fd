// Pageable heaps on the page-services double: a heap with tagged pointers paged out and
// read back at other addresses has every pointer relocated (inside the heap by tag, in
// its owner by the owner's routine) and its handles still resolve; references page out
// after their last user and stay resident after too many reloads; saved bytes round-trip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "catalog/database.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/error_codes.h"
#include "runtime/heap_tags.h"
#include "runtime/pageable_heap.h"
#include "runtime/pageable_heap_pages.h"
#include "task_harness.h"
#include "test_double_heap_pages.h"
#include "test_doubles.h"

namespace pageable_heap_test {

namespace {

// Builds a graph of nodes, pairs and an array inside a pageable heap, pushes the heap out and
// brings it back, and then checks the graph by following its pointers. Each test gets a database
// and a task from with_database, except the concurrent one, which sets up its own. build_graph
// fills the heap and an Owner outside it, relocate_owner repairs the Owner after a move, and
// check_graph judges the result. After a reload that moves pages, a heap address kept in a local
// is stale, so the tests read it again from the reference or the owner before using it.
constexpr uint32_t PAGE = 4096;

// Tags of the fixture's records (free tags of the registry's relocatable range).
constexpr uint16_t TAG_NODE = 300;
// Both record tags get an offset list in with_database; the array's tag gets a routine instead,
// because its number of pointers varies from block to block.
constexpr uint16_t TAG_PAIR = 301;
constexpr uint16_t TAG_ARRAY = 5;

// Node and Pair point at each other, so a reload has to fix links in both directions, often across
// pages.
struct Pair;
struct Node {
  Node* next;
  uint64_t id;
  Pair* pair;
  const void* outside;  // points outside the heap: must never change
};
// The ids sit between the pointers, which puts the pointers at offsets 8 and 24 and leaves plain
// integers that must not be treated as addresses.
struct Pair {
  uint64_t a_id;
  Node* a;
  uint64_t b_id;
  Node* b;
};
// Byte offsets of the pointer fields: next at 0, pair at 16, outside at 24; id at 8 is left out.
// Listing outside is deliberate: relocation looks at it and must leave it alone, because its
// target is not in the heap. The lists must follow any change in the structs' layout.
const HeapRelocOffset NODE_OFFSETS[] = {0, 16, 24, HEAP_RELOC_END};
const HeapRelocOffset PAIR_OFFSETS[] = {8, 24, HEAP_RELOC_END};

const int g_outside_object = 7;

// Lives outside the heap, so no tag leads the relocation to its pointers; relocate_owner has to
// pass them on.
struct Owner {
  Node* head = nullptr;
  void* array = nullptr;
  int routine_calls = 0;
};

// Runs during a page-in that moved pages. The table maps old page addresses to new ones, and each
// pointer is rewritten in place. The result 42 is arbitrary but distinct from 0, so a test can
// tell that heap_page_in hands the routine's result back.
int relocate_owner(void* argument, HeapRelocationTable* table) {
  auto* o = static_cast<Owner*>(argument);
  heap_relocate_pointer(reinterpret_cast<void**>(&o->head), table);
  heap_relocate_pointer(&o->array, table);
  ++o->routine_calls;
  return 42;
}

// The geometry set here, such as g_heap_page_mask, is process-wide, so the first test to arrive
// creates the global heap and later ones find it.
void ensure_global_heap() {
  if (g_global_heap != nullptr) return;
  void* page = std::aligned_alloc(PAGE, PAGE);
  heap_init_shared(page, 0, PAGE);
}

// Runs body on a task (thread mode) with a database of PAGE-byte pages as the current one.
template <class Body>
void with_database(Body body) {
  // The heap setup and tag registrations come before the spawn, so the body finds them ready. The
  // current database is set inside the spawned task, since that is where the body creates its
  // heaps.
  run_in_package(TaskMode::Thread, [&] {
    ensure_global_heap();
    test_heap_pages_install();
    heap_set_relocation_offsets(TAG_NODE, NODE_OFFSETS);
    heap_set_relocation_offsets(TAG_PAIR, PAIR_OFFSETS);
    heap_set_relocation_routine(TAG_ARRAY, heap_reloc_counted_array);
    TaskGroup group(1);
    group.spawn([&] {
      Database* db = test_db_create(PAGE - 52, false);
      test_db_set_current(db);
      body(db);
      test_db_set_current(nullptr);
      test_db_destroy(db);
    });
    group.wait();
  });
}

// NODES must be at least twice ARRAY_SLOTS: slot i points at node 2 * i, so the last slot, 149,
// needs node 298 of 0 to 299.
constexpr int NODES = 300;
constexpr int ARRAY_SLOTS = 150;

// Builds the fixture's graph in the reference's heap: a list of nodes, a pair per node
// pointing at the node and its successor, and a counted array of every second node with
// every third slot null.
void build_graph(PageableHeapRef* ref, Owner* owner, std::vector<uint32_t>* handles) {
  // The reference keeps the heap's address as an integer; any address in the heap serves to name
  // it for heap_alloc.
  void* h = reinterpret_cast<void*>(ref->heap);
  Node* prev = nullptr;
  std::vector<Node*> nodes;
  for (int i = 0; i < NODES; ++i) {
    auto* n = static_cast<Node*>(heap_alloc(h, TAG_NODE, sizeof(Node)));
    n->next = nullptr;
    n->id = static_cast<uint64_t>(i);
    n->outside = &g_outside_object;
    if (prev != nullptr) {
      prev->next = n;
    } else {
      owner->head = n;
    }
    prev = n;
    nodes.push_back(n);
  }
  // A second pass is needed because pair i points at node i + 1, which must already exist. The
  // last pair, 299, has no successor and gets null.
  for (int i = 0; i < NODES; ++i) {
    auto* p = static_cast<Pair*>(heap_alloc(h, TAG_PAIR, sizeof(Pair)));
    p->a = nodes[i];
    p->a_id = static_cast<uint64_t>(i);
    p->b = i + 1 < NODES ? nodes[i + 1] : nullptr;
    p->b_id = static_cast<uint64_t>(i + 1);
    nodes[i]->pair = p;
  }
  // Slot 0 holds the count that heap_reloc_counted_array goes by, so the block is 8 + 150 * 8 =
  // 1208 bytes. Of the 150 slots, 50 are null and 100 point at nodes.
  auto* array = static_cast<uint64_t*>(heap_alloc(h, TAG_ARRAY, 8 + ARRAY_SLOTS * 8));
  array[0] = ARRAY_SLOTS;
  for (int i = 0; i < ARRAY_SLOTS; ++i) {
    array[1 + i] = i % 3 == 0 ? 0 : reinterpret_cast<uint64_t>(nodes[2 * i]);
  }
  owner->array = array;
  // Handles are taken while the pages are at their first addresses, so later checks show that a
  // handle does not depend on where a page lies.
  for (Node* n : nodes) handles->push_back(heap_pointer_to_handle(n));
}

// Checks the graph through its pointers alone; every pointer must lie in the heap.
void check_graph(PageableHeapRef* ref, const Owner& owner, const std::vector<uint32_t>& handles) {
  // The heap is looked up afresh from the reference, as its header may have moved since the last
  // check.
  EngineHeap* heap = heap_of(reinterpret_cast<void*>(ref->heap));
  auto in_heap = [&](const void* p) { return p != nullptr && heap_of(p) == heap; };
  std::vector<Node*> nodes;
  // Comparing each id with the number of nodes seen so far also ends the walk if a wrong link
  // leads back: a node met twice has too small an id.
  for (Node* n = owner.head; n != nullptr; n = n->next) {
    ASSERT_TRUE(in_heap(n));
    ASSERT_EQ(n->id, nodes.size());
    ASSERT_EQ(heap_block_tag(n), TAG_NODE);
    EXPECT_EQ(n->outside, &g_outside_object);
    nodes.push_back(n);
  }
  ASSERT_EQ(nodes.size(), size_t{NODES});
  for (int i = 0; i < NODES; ++i) {
    Pair* p = nodes[i]->pair;
    ASSERT_TRUE(in_heap(p)) << i;
    EXPECT_EQ(p->a, nodes[i]);
    EXPECT_EQ(p->b, i + 1 < NODES ? nodes[i + 1] : nullptr);
    // Handles taken before the page-out resolve to the same objects.
    EXPECT_EQ(heap_handle_to_pointer(handles[i], heap), nodes[i]) << i;
  }
  ASSERT_TRUE(in_heap(owner.array));
  auto* array = static_cast<uint64_t*>(owner.array);
  ASSERT_EQ(array[0], uint64_t{ARRAY_SLOTS});
  for (int i = 0; i < ARRAY_SLOTS; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(array[1 + i], 0u);
    } else {
      EXPECT_EQ(reinterpret_cast<Node*>(array[1 + i]), nodes[2 * i]) << i;
    }
  }
}

// Finds pages through their blocks in use: masking a block's address gives its page, and the set
// drops repeats. A page without a used block would not appear. The callback returns 1 to keep the
// walk going.
std::set<uintptr_t> page_addresses(PageableHeapRef* ref) {
  std::set<uintptr_t> pages;
  EngineHeap* heap = heap_of(reinterpret_cast<void*>(ref->heap));
  heap_walk(heap, [](void* b, void* arg) {
    static_cast<std::set<uintptr_t>*>(arg)->insert(reinterpret_cast<uintptr_t>(b) & g_heap_page_mask);
    return 1;
  }, &pages);
  return pages;
}

TEST(PageableHeap, PagedOutAndReadBackElsewhereEveryPointerIsRelocated) {
  with_database([](Database* db) {
    uint32_t frames_before = test_heap_pages_frames_in_use();
    PageableHeapRef ref;
    heap_create_for(&ref, HEAP_PAGE_FILE);
    Owner owner;
    std::vector<uint32_t> handles;
    build_graph(&ref, &owner, &handles);
    heap_build_page_directory(reinterpret_cast<void*>(ref.heap));
    uint32_t pages = heap_page_count(reinterpret_cast<void*>(ref.heap));
    // The 600 nodes and pairs ask for 32 bytes each, 19200 bytes in all, which is more than four
    // pages of 4096 hold, so at least five are needed and links cross pages.
    ASSERT_GE(pages, 5u);
    EXPECT_EQ(test_heap_pages_counter(db, DB_COUNTER_HEAP_PAGES), pages);
    check_graph(&ref, owner, handles);

    // Forces every page to a different frame, so that a pointer left unrelocated shows up as a
    // wrong address.
    test_heap_pages_set_placement(ReloadPlacement::OtherFrame);
    for (int round = 0; round < 3; ++round) {
      std::set<uintptr_t> before = page_addresses(&ref);
      heap_page_out(&ref);
      ASSERT_EQ(ref.paged_out, 1u);
      EXPECT_EQ(test_heap_pages_saved(), pages);
      // A heap that is out holds no frames; its pages exist only as saved copies.
      EXPECT_EQ(test_heap_pages_frames_in_use(), frames_before);
      int64_t moved_before = test_heap_pages_counter(db, DB_COUNTER_HEAP_PAGES_MOVED);
      EXPECT_EQ(heap_page_in(&ref, relocate_owner, &owner), 42);
      EXPECT_EQ(owner.routine_calls, round + 1);
      EXPECT_EQ(test_heap_pages_counter(db, DB_COUNTER_HEAP_PAGES_MOVED) - moved_before, pages);
      // The first reload lands on frames the heap never used; later ones may put a page
      // where another page of the heap was before (each page still moves).
      if (round == 0) {
        for (uintptr_t p : page_addresses(&ref)) EXPECT_EQ(before.count(p), 0u) << "page did not move";
      }
      check_graph(&ref, owner, handles);
    }

    // The relocated free lists and pages keep serving: free every second pair, allocate
    // more, compact, and check again.
    EngineHeap* heap = heap_of(reinterpret_cast<void*>(ref.heap));
    // These 64 pairs are not linked into the graph. Freeing them before the page-out leaves free
    // blocks in the heap, whose list links must be relocated as well.
    std::vector<Pair*> spare;
    for (int i = 0; i < 64; ++i) spare.push_back(static_cast<Pair*>(heap_alloc(heap, TAG_PAIR, sizeof(Pair))));
    for (Pair* p : spare) heap_free(p);
    heap_page_out(&ref);
    heap_page_in(&ref, relocate_owner, &owner);
    // The reload moved the first page, so the old heap pointer no longer names the heap.
    heap = heap_of(reinterpret_cast<void*>(ref.heap));
    for (int i = 0; i < 64; ++i) {
      auto* p = static_cast<Pair*>(heap_alloc(heap, TAG_PAIR, sizeof(Pair)));
      ASSERT_EQ(heap_of(p), heap);
      // Writing over the whole block makes a wrong free-list link visible: if the block overlapped
      // the live graph, the check_graph below would find damaged nodes or pairs.
      std::memset(p, 0, sizeof(Pair));
    }
    heap_compact(heap);
    check_graph(&ref, owner, handles);

    heap_destroy(&heap);
    EXPECT_EQ(test_heap_pages_frames_in_use(), frames_before);
    EXPECT_EQ(test_heap_pages_counter(db, DB_COUNTER_HEAP_PAGES), 0);
  });
}

TEST(PageableHeap, ReadBackAtTheSameAddressesRelocatesNothing) {
  with_database([](Database* db) {
    PageableHeapRef ref;
    heap_create_for(&ref, HEAP_PAGE_FILE);
    Owner owner;
    std::vector<uint32_t> handles;
    build_graph(&ref, &owner, &handles);
    // The reference may point at a block of the first page, not only the page.
    uintptr_t target = reinterpret_cast<uintptr_t>(owner.head);
    // Node 0 is the first block allocated, so it lies on the heap's first page, and masking its
    // address gives the value the reference holds now.
    ASSERT_EQ(target & g_heap_page_mask, ref.heap);
    ref.heap = target;
    test_heap_pages_set_placement(ReloadPlacement::SameFrame);
    std::set<uintptr_t> before = page_addresses(&ref);
    int64_t moved_before = test_heap_pages_counter(db, DB_COUNTER_HEAP_PAGES_MOVED);
    heap_page_out(&ref);
    // With every page back in its old place there is nothing to fix, so the owner's routine is not
    // called and the result is 0 instead of 42.
    EXPECT_EQ(heap_page_in(&ref, relocate_owner, &owner), 0);
    EXPECT_EQ(owner.routine_calls, 0);
    EXPECT_EQ(test_heap_pages_counter(db, DB_COUNTER_HEAP_PAGES_MOVED), moved_before);
    EXPECT_EQ(page_addresses(&ref), before);
    EXPECT_EQ(ref.heap, target);
    check_graph(&ref, owner, handles);
    test_heap_pages_set_placement(ReloadPlacement::OtherFrame);
    heap_page_out(&ref);
    heap_page_in(&ref, relocate_owner, &owner);
    // The page-in updates ref.heap and the routine updates owner.head, by separate ways; both must
    // end at the same new address of node 0.
    EXPECT_NE(ref.heap, target);
    EXPECT_EQ(reinterpret_cast<Node*>(ref.heap), owner.head);  // the target moved with its page
    EngineHeap* heap = heap_of(owner.head);
    heap_destroy(&heap);
  });
}

TEST(PageableHeap, ReferencesPageOutAfterTheLastUserAndStayResidentAfterTooManyReloads) {
  with_database([](Database* db) {
    test_heap_pages_set_placement(ReloadPlacement::OtherFrame);
    struct Case {
      // Only a tracked reference counts its reloads and becomes resident at the limit; an
      // untracked one keeps going out after its last user, with its count at 0.
      bool tracked;
      bool resident_after_limit;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
      PageableHeapRef ref;
      heap_create_for(&ref, HEAP_PAGE_FILE);
      Owner owner;
      std::vector<uint32_t> handles;
      build_graph(&ref, &owner, &handles);
      // The routine and its argument must be in place before the last unpin sends the heap out,
      // because the next pin reloads it without being given them.
      ref.routine = relocate_owner;
      ref.argument = &owner;
      if (c.tracked) heap_track_block(&ref);

      heap_ref_pin(&ref);
      heap_ref_pin(&ref);
      heap_ref_unpin(&ref);
      EXPECT_EQ(ref.paged_out, 0u) << "one user left";
      heap_ref_unpin(&ref);
      EXPECT_EQ(ref.paged_out, 1u) << "no user left";
      // The heap is out when the loop starts, so each pin is exactly one reload. In the tracked
      // case the unpin after reload number HEAP_RELOAD_LIMIT is the first to leave the heap in
      // memory.
      for (uint32_t i = 1; i <= HEAP_RELOAD_LIMIT; ++i) {
        heap_ref_pin_fast(&ref);
        ASSERT_EQ(ref.paged_out, 0u);
        heap_ref_unpin_fast(&ref);
        bool expect_resident = c.resident_after_limit && i == HEAP_RELOAD_LIMIT;
        ASSERT_EQ(ref.paged_out, expect_resident ? 0u : 1u) << i;
      }
      EXPECT_EQ(ref.stay_resident.load(), c.resident_after_limit ? 1u : 0u);
      EXPECT_EQ(ref.reloads, c.resident_after_limit ? HEAP_RELOAD_LIMIT : 0u);
      // Checked before the next pin, since in the untracked case that pin reloads the heap once
      // more and calls the routine again.
      EXPECT_EQ(owner.routine_calls, static_cast<int>(HEAP_RELOAD_LIMIT));
      heap_ref_pin_fast(&ref);
      check_graph(&ref, owner, handles);
      heap_ref_unpin_fast(&ref);
      if (c.tracked) {
        // The database's heaps are made pageable again: the resident one goes out.
        db_make_heaps_pageable(db);
        EXPECT_EQ(ref.paged_out, 1u);
        EXPECT_EQ(ref.stay_resident.load(), 0u);
        EXPECT_EQ(ref.reloads, 0u);
        heap_untrack_block(&ref);
      }
      // This pin is kept to the end: an unpin could send the heap out, and both the check and
      // heap_destroy need it in memory.
      heap_ref_pin(&ref);
      check_graph(&ref, owner, handles);
      EngineHeap* heap = heap_of(reinterpret_cast<void*>(ref.heap));
      heap_destroy(&heap);
    }
  });
}

TEST(PageableHeap, ADatabaseThatCannotPageKeepsItsHeapsOnCachePages) {
  with_database([](Database* db) {
    // Set before the heap is created, so its pages come from the page cache and none from the
    // paging frames. A later heap_page_out then leaves the reference as it is and saves nothing.
    test_heap_pages_set_can_page(db, false);
    uint32_t frames_before = test_heap_pages_frames_in_use();
    long cache_before = test_page_cache_pages_out();
    PageableHeapRef ref;
    heap_create_for(&ref, HEAP_PAGE_FILE);
    Owner owner;
    std::vector<uint32_t> handles;
    build_graph(&ref, &owner, &handles);
    EXPECT_EQ(test_heap_pages_frames_in_use(), frames_before);
    EXPECT_GT(test_page_cache_pages_out(), cache_before);
    uint32_t saves = test_heap_pages_saves();
    heap_page_out(&ref);
    EXPECT_EQ(ref.paged_out, 0u);
    EXPECT_EQ(test_heap_pages_saves(), saves);
    check_graph(&ref, owner, handles);
    EngineHeap* heap = heap_of(reinterpret_cast<void*>(ref.heap));
    heap_destroy(&heap);
    EXPECT_EQ(test_page_cache_pages_out(), cache_before);
    test_heap_pages_set_can_page(db, true);
  });
}

TEST(PageableHeap, SavedBytesComeBackWholeAfterAMove) {
  with_database([](Database*) {
    test_heap_pages_set_placement(ReloadPlacement::OtherFrame);
    uint32_t frames_before = test_heap_pages_frames_in_use();
    // The lengths run from a single byte, through sizes around one page, to 3 * 4096 + 17 = 12305
    // and 60000 bytes, which need several pages.
    const size_t lengths[] = {1, 100, PAGE - 200, PAGE, 3 * PAGE + 17, 60000};
    for (size_t n : lengths) {
      std::vector<unsigned char> bytes(n);
      // Neighbouring bytes differ by 7 and the start shifts with the length: for n = 100 the bytes
      // begin 100, 107, 114.
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + n);
      PageableHeapRef ref;
      heap_save_bytes(&ref, bytes.data(), n);
      ASSERT_NE(ref.heap, 0u);
      heap_page_out(&ref);
      std::vector<unsigned char> back(n, 0);
      // Restoring works on a heap that is still out, and it also gives the heap up: the reference
      // goes back to 0 and the frames to the starting count, so no heap_destroy follows.
      heap_restore_bytes(back.data(), &ref);
      EXPECT_EQ(back, bytes) << n;
      EXPECT_EQ(ref.heap, 0u);
      EXPECT_EQ(test_heap_pages_frames_in_use(), frames_before) << n;
    }
    PageableHeapRef empty;
    // A non-zero start value shows that saving zero bytes clears the field rather than leaving it
    // untouched.
    empty.heap = 1234;
    heap_save_bytes(&empty, nullptr, 0);
    EXPECT_EQ(empty.heap, 0u);
  });
}

TEST(PageableHeap, HandlesFollowPagesAddedAndRemoved) {
  with_database([](Database*) {
    EngineHeap* heap = nullptr;
    heap_create(&heap, HEAP_PAGE_FILE);
    heap_build_page_directory(heap);
    // Blocks that each fill a page: the directory grows past its first block's room.
    uint32_t limit = PAGE - HEAP_PAGE_OVERHEAD;
    std::vector<char*> blocks;
    std::vector<uint32_t> handles;
    for (int i = 0; i < 260; ++i) {
      char* b = static_cast<char*>(heap_alloc(heap, 1, limit));
      // Each block carries its own index, so the last loop can tell a block with the right
      // contents from one that merely resolves.
      std::memcpy(b, &i, sizeof i);
      blocks.push_back(b);
      handles.push_back(heap_pointer_to_handle(b));
    }
    EXPECT_EQ(heap_pointer_to_handle(nullptr), 0u);
    EXPECT_EQ(heap_handle_to_pointer(0, heap), nullptr);
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(heap_handle_to_pointer(handles[i], heap), blocks[i]) << i;
    // Freeing whole-page blocks renumbers the pages behind them.
    for (size_t i = 0; i < blocks.size(); i += 2) heap_free(blocks[i]);
    // The handles taken earlier may name other pages after the renumbering, so each surviving
    // block gets a fresh one before it is resolved.
    for (size_t i = 1; i < blocks.size(); i += 2) {
      uint32_t h = heap_pointer_to_handle(blocks[i]);
      ASSERT_EQ(heap_handle_to_pointer(h, heap), blocks[i]) << i;
      int v;
      std::memcpy(&v, blocks[i], sizeof v);
      EXPECT_EQ(v, static_cast<int>(i));
    }
    heap_destroy(&heap);
  });
}

TEST(PageableHeap, RequestsAboveTheBlockLimitAndBadOffsetsAreInternalErrors) {
  with_database([](Database*) {
    TaskContext* task = thr_current_task();
    int marker = 0;
    // The test puts its own marker in as the task's recovery frame, so that the provoked errors
    // come back as a code; the former frame is restored at the end.
    void* outer = task->recovery_frame;
    task->recovery_frame = &marker;
    EngineHeap* heap = nullptr;
    heap_create(&heap, HEAP_PAGE_FILE);
    // A request of 4096 bytes leaves no room for the page and block headers, and under this tag it
    // is an error rather than an oversize block.
    int code = fatal_run_in_recovery_frame([&] { heap_alloc(heap, 1, PAGE); });
    EXPECT_NE(code, 0);
    // The server state is global, so it is set back after each provoked error; otherwise the
    // following steps and tests would run with whatever the error left there.
    g_server_state.store(ERR_SUCCESS);
    task->recovery_frame = &marker;
    // An offset list that reaches past its block.
    static const HeapRelocOffset bad[] = {16, HEAP_RELOC_END};
    heap_set_relocation_offsets(302, bad);
    // The heap came from heap_create, so the reference is filled in by hand with the two things
    // paging needs here: the address and the database.
    PageableHeapRef ref;
    ref.heap = reinterpret_cast<uintptr_t>(heap);
    ref.database = db_current();
    heap_alloc(heap, 302, 8);  // a 16-byte block: 12 usable bytes
    // The offsets are looked at only when pages move, so the reload has to land on other frames
    // for the error to appear.
    test_heap_pages_set_placement(ReloadPlacement::OtherFrame);
    heap_page_out(&ref);
    code = fatal_run_in_recovery_frame([&] { heap_page_in(&ref, nullptr, nullptr); });
    EXPECT_NE(code, 0);
    g_server_state.store(ERR_SUCCESS);
    task->recovery_frame = outer;
    heap = heap_of(reinterpret_cast<void*>(ref.heap));
    // The registration belongs to the tag and would outlast this heap, so it is cleared before the
    // heap goes.
    heap_set_relocation_offsets(302, nullptr);
    heap_destroy(&heap);
  });
}

// Many tasks pin and unpin one reference: each page-in relocates under the reference's
// lock, and a pinned heap never goes out under its readers.
TEST(PageableHeapConcurrent, TasksPinAndUnpinOneReferenceAndAlwaysSeeAWholeGraph) {
  run_in_package(TaskMode::Thread, [&] {
    ensure_global_heap();
    test_heap_pages_install();
    heap_set_relocation_offsets(TAG_NODE, NODE_OFFSETS);
    heap_set_relocation_offsets(TAG_PAIR, PAIR_OFFSETS);
    heap_set_relocation_routine(TAG_ARRAY, heap_reloc_counted_array);
    test_heap_pages_set_placement(ReloadPlacement::OtherFrame);
    Database* db = test_db_create(PAGE - 52, false);
    PageableHeapRef ref;
    Owner owner;
    std::vector<uint32_t> handles;
    {
      TaskGroup setup(1);
      setup.spawn([&] {
        test_db_set_current(db);
        heap_create_for(&ref, HEAP_PAGE_FILE);
        build_graph(&ref, &owner, &handles);
        ref.routine = relocate_owner;
        ref.argument = &owner;
        // Starting with the heap out makes the first pin reload it while the other tasks may be
        // pinning too.
        heap_page_out(&ref);
        test_db_set_current(nullptr);
      });
      setup.wait();
    }
    constexpr int TASKS = 6, ROUNDS = 150;
    std::atomic<int> bad{0};
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        for (int r = 0; r < ROUNDS; ++r) {
          // Even rounds use the plain calls and odd rounds the fast ones, so both ways meet on the
          // same use count. Each round must unpin as often as it pins, or the final count would
          // not be 0.
          if (r % 2 == 0) {
            heap_ref_pin(&ref);
          } else {
            heap_ref_pin_fast(&ref);
          }
          int n = 0;
          // owner.head may be read only while pinned, since a reload rewrites it. Faults are added
          // to an atomic counter and judged once, after all tasks have ended.
          for (Node* node = owner.head; node != nullptr; node = node->next) {
            if (node->id != static_cast<uint64_t>(n) || node->pair->a != node) bad.fetch_add(1);
            ++n;
          }
          if (n != NODES) bad.fetch_add(1);
          // Yields with the pin still held, in different rounds for different tasks (task 2 in
          // round 5, task 3 in round 4), so that others unpin while this one is still a user.
          if ((r + t) % 7 == 0) thr_yield();
          if (r % 2 == 0) {
            heap_ref_unpin(&ref);
          } else {
            heap_ref_unpin_fast(&ref);
          }
        }
      });
    }
    group.wait();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ref.uses.load(), 0u);
    // The reference is not tracked, so the many reloads never make it resident, and the last unpin
    // sends the heap out.
    EXPECT_EQ(ref.paged_out, 1u);
    TaskGroup teardown(1);
    teardown.spawn([&] {
      heap_ref_pin(&ref);
      check_graph(&ref, owner, handles);
      EngineHeap* heap = heap_of(reinterpret_cast<void*>(ref.heap));
      heap_destroy(&heap);
    });
    teardown.wait();
    test_db_destroy(db);
  });
}

TEST(PageableHeap, TypeCodesWhoseValuesArePointers) {
  std::set<uint32_t> pointers = {3, 7, 8, 9, 10, 11, 12, 15, 25, 26, 27, 28};
  // Twelve of the 41 codes tried must give exactly 1 and the other 29 exactly 0, so a new pointer
  // type in this range has to be added to the set.
  for (uint32_t code = 0; code <= 40; ++code) {
    EXPECT_EQ(type_code_holds_pointer(code), pointers.count(code) ? 1 : 0) << code;
  }
}

}  // namespace

}  // namespace pageable_heap_test
