// Test double of the database's heap-page services: frames from a fixed arena of aligned
// pages, saved pages kept in memory by reference, and a choice of where a page is read
// back (its old frame when free, or always another one).
#pragma once

#include <cstdint>

struct Database;

enum class ReloadPlacement { SameFrame, OtherFrame };

void test_heap_pages_install();
void test_heap_pages_set_placement(ReloadPlacement placement);
void test_heap_pages_set_can_page(Database* db, bool can_page);
// Frames handed out and not yet given back; database pages saved and not yet read back.
uint32_t test_heap_pages_frames_in_use();
uint32_t test_heap_pages_saved();
uint32_t test_heap_pages_saves();  // save_page calls so far
int64_t test_heap_pages_counter(Database* db, int counter);
