// Test hooks of the C run-time heap wrappers.
#pragma once

// The next `count` requests to the C heap made by the wrappers fail as if the heap
// were exhausted (0 turns injection off).
void test_mem_fail_allocations(int count);
