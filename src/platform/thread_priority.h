// The scheduling priority of the calling operating-system thread: lowered one step for work
// that should yield to the rest of the server (a connection whose options ask for it, in the
// mode where every task runs on a thread of its own).
//
// Thread-safety: each call acts on the calling thread only; the lowered mark is per thread.
#pragma once

// Lowers the calling thread's priority by one step (its nice value + 1) and marks the thread
// lowered. False when the system refused (the mark is then not set).
bool plat_thread_lower_priority();
// Whether the calling thread was lowered by plat_thread_lower_priority.
bool plat_thread_is_lowered();
