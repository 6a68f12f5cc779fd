// The lock mode word: one 32-bit word describes table locks, row locks and lock requests.
// Plain shared is 0, exclusive 0x8000; the two qualified kinds A (0x2000) and B (0x4000)
// carry a 13-bit qualifier (an index number; 0x1ffe the whole table, 0x1fff every number).
// LK_MODE_NONE marks a holder of nothing and conflicts with nothing.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <cstddef>
#include <cstdint>

using LockMode = uint32_t;

inline constexpr LockMode LK_MODE_SHARED = 0;
inline constexpr LockMode LK_MODE_QUALIFIED_A = 0x2000;
inline constexpr LockMode LK_MODE_QUALIFIED_B = 0x4000;
inline constexpr LockMode LK_MODE_QUALIFIED_ANY = LK_MODE_QUALIFIED_A | LK_MODE_QUALIFIED_B;
inline constexpr LockMode LK_MODE_EXCLUSIVE = 0x8000;
inline constexpr LockMode LK_MODE_NONE = 0x10000;
inline constexpr LockMode LK_QUALIFIER_MASK = 0x1fff;
inline constexpr LockMode LK_QUALIFIER_ALL = 0x1fff;
inline constexpr LockMode LK_QUALIFIER_TABLE = 0x1ffe;
// Between the lock manager and a file provider's row-lock table only.
inline constexpr LockMode LK_PROVIDER_CONFLICT = 0x20000;
inline constexpr LockMode LK_LOCAL_ONLY = 0x40000;
inline constexpr LockMode LK_PROVIDER_RELEASE = 0x80000;  // with LK_MODE_NONE: released
inline constexpr LockMode LK_PROVIDER_KEEP = 0x200000;    // the lock stays held in this mode
inline constexpr LockMode LK_KEEP_AT_END = 0x400000;
// A change marker of the provider's table (listed by nobody).
inline constexpr LockMode LK_CHANGE_MARKER = 0x9000;

// The mode a holder has after also asking for `b` while holding `a`. Flags accumulate;
// two qualified modes with different qualifiers widen to every qualifier.
inline constexpr LockMode lk_mode_combine(LockMode a, LockMode b) {
  a ^= LK_MODE_NONE;
  b ^= LK_MODE_NONE;
  LockMode r = a | b;
  if ((a & LK_MODE_QUALIFIED_ANY) != 0 && (b & LK_MODE_QUALIFIED_ANY) != 0 &&
      (a & LK_QUALIFIER_MASK) != (b & LK_QUALIFIER_MASK)) {
    r |= LK_QUALIFIER_ALL;
  }
  return r ^ LK_MODE_NONE;
}

// Whether another holder's mode `held` conflicts with the mode `requested` on one key.
inline constexpr bool lk_modes_conflict(LockMode held, LockMode requested) {
  if (((held | requested) & (LK_MODE_NONE | LK_MODE_EXCLUSIVE)) == LK_MODE_EXCLUSIVE) return true;
  if (((held | requested) & LK_MODE_NONE) != 0) return false;
  const bool crossed = ((held & LK_MODE_QUALIFIED_B) != 0 && (requested & LK_MODE_QUALIFIED_A) != 0) ||
                       ((held & LK_MODE_QUALIFIED_A) != 0 && (requested & LK_MODE_QUALIFIED_B) != 0);
  if (!crossed) return false;
  const LockMode qh = held & LK_QUALIFIER_MASK;
  const LockMode qr = requested & LK_QUALIFIER_MASK;
  return qh == qr || qh == LK_QUALIFIER_ALL || qr == LK_QUALIFIER_ALL;
}

// The lock listing's spelling of a mode: "S" or "E", then "P" (kind B) and "A" (kind A),
// then the qualifier when either kind is set: "*" for every number, "T" for the whole
// table, else the number. Writes at most `size` - 1 characters and a NUL; answers the
// length written.
size_t lk_mode_text(LockMode mode, char* text, size_t size);
