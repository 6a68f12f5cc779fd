// Timers: armed Timer objects fired by the timer task, whose expiry operations as a rule
// post work items.
//
// Thread-safety: g_timer_lock guards every Timer and the timer list.
#pragma once

// Body of the timer task, started by the first task before the first task's routine.
void timer_thread_main();
