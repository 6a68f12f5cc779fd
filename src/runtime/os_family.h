// Which operating-system family the server runs on, as the few places that still choose a
// text or a library name by it ask (the platform text of the server properties, the name
// of the security library).
//
// The predicates name the two families of the system the engine's texts were first
// written for; Rowan runs on Linux, which belongs to neither, so every predicate answers
// false and callers take their "any other system" branch.
//
// Thread-safety: pure functions.
#pragma once

// The older consumer family, any release.
bool os_is_win9x();
// Its later releases (neither the first nor the second).
bool os_is_win_me();
// Its releases from the second on.
bool os_is_win98_or_later_9x();
// Two named releases of the business family.
bool os_is_winxp();
bool os_is_win2000();
