// Operating-system family predicates: see os_family.h.
#include "runtime/os_family.h"

// Constant answers: no system call is made and no state is kept.
bool os_is_win9x() { return false; }
bool os_is_win_me() { return false; }
bool os_is_win98_or_later_9x() { return false; }
bool os_is_winxp() { return false; }
bool os_is_win2000() { return false; }
