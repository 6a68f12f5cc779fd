// Text and path routines of the utility library, walked character by character with the
// process-wide character-class table.
//
// Thread-safety: the class table is built once before other threads read it.
//
// Only the part other runtime modules already use is declared here; the module itself
// (and the rest of its interface) comes with the strings and paths routines.
#pragma once

#include <cstdint>

// One word per byte value: bits 0-7 the lower-case form (0 when the byte is no letter),
// bits 8-15 the upper-case form (0 when no letter), bits 16-18 the byte length of a
// character that starts with this byte (2 for a lead byte, else 1).
extern uint32_t g_mbcs_class_table[256];
