// Expression nodes in pageable heaps: the relocation routine of node blocks (heap tag 2),
// which a heap read back at other addresses runs over every node it holds
// (runtime/pageable_heap.h).
//
// Every pointer word of a node is relocated: the type descriptor, the value when the
// node's type keeps its value behind a pointer (type_code_holds_pointer), the source, the
// value origin, the plan object, the chain link, the dependents head and each operand pair
// the block holds (its link word, an address inside another node once threaded, and its
// operand). A pointer to memory outside the heap is left as it is.
//
// Thread-safety: registration happens once (first call wins, later calls do nothing); the
// routine runs on the task that pages the heap in.
#pragma once

struct HeapRelocationTable;

// Registers the routine of tag 2 (idempotent).
void expr_register_relocation();
// The routine itself (tests call it on a block directly).
void expr_relocate_node_block(void* block, HeapRelocationTable* table);
