// What a lower folder's service answers before the folder that implements it has installed
// itself. Lower folders reach higher ones only through service interfaces they declare
// (for example HeapPageServices in runtime/pageable_heap_pages.h); every default
// implementation of such an interface calls service_unavailable and then returns its
// failure value, so a missing service is an internal error the caller sees, never a
// made-up answer.
//
// Thread-safety: records into the calling task's error state only.
#pragma once

// Records "Internal database server error: <routine>: service not available" (row 291) in
// the current task's error state. `routine` names the operation that was asked for.
void service_unavailable(const char* routine);
