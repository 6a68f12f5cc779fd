// Lock modes: the compatibility matrix, the combination of modes and the listing's
// spelling, as tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "txn/lock_modes.h"
#include "txn/table_id_limits.h"

namespace {

constexpr LockMode S = LK_MODE_SHARED;
constexpr LockMode E = LK_MODE_EXCLUSIVE;
constexpr LockMode N = LK_MODE_NONE;
constexpr LockMode A(LockMode q) { return LK_MODE_QUALIFIED_A | q; }
constexpr LockMode B(LockMode q) { return LK_MODE_QUALIFIED_B | q; }
constexpr LockMode ALL = LK_QUALIFIER_ALL;
constexpr LockMode T = LK_QUALIFIER_TABLE;

TEST(LockModeMatrix, CompatibilityOfHeldAndRequestedModes) {
  struct Case {
    LockMode held;
    LockMode requested;
    bool conflict;
  };
  const Case cases[] = {
      // Plain shared and exclusive.
      {S, S, false}, {S, E, true}, {E, S, true}, {E, E, true},
      // Mode none conflicts with nothing, even with exclusive.
      {N, E, false}, {E, N, false}, {N, N, false}, {N, A(3), false},
      // Exclusive against every qualified mode, both ways.
      {E, A(3), true}, {B(3), E, true}, {E, A(ALL) | B(ALL), true},
      // Shared against qualified modes.
      {S, A(3), false}, {B(4), S, false},
      // Kind A against kind A, kind B against kind B: never, whatever the qualifiers.
      {A(3), A(3), false}, {A(ALL), A(5), false}, {B(T), B(T), false},
      // Kind A against kind B: equal qualifiers or either "all" conflict.
      {A(3), B(4), false}, {A(3), B(3), true}, {A(3), B(ALL), true}, {B(ALL), A(7), true},
      {B(4), A(3), false}, {A(T), B(T), true}, {A(T), B(3), false},
      // Both kinds at once against one of them.
      {A(5) | B(5), A(5), true}, {A(5) | B(5), B(6), false}, {A(3), A(3) | B(3), true},
      // Flags do not hide the exclusive bit; table-wide modes of the callers.
      {LK_LOCAL_ONLY | E, S, true}, {LK_KEEP_AT_END | S, E, true}, {LK_KEEP_AT_END | S, S, false},
      {0x3ffe, 0x5ffe, true}, {0x3ffe, 0x3ffe, false}, {0x47ffe, S, false}, {0x47ffe, A(T), true},
      {0x403ffe, 0x408000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "held 0x" << c.held << " requested 0x" << c.requested);
    EXPECT_EQ(lk_modes_conflict(c.held, c.requested), c.conflict);
    // The relation is symmetric: which one holds does not matter.
    EXPECT_EQ(lk_modes_conflict(c.requested, c.held), c.conflict);
  }
}

TEST(LockModeMatrix, CombinationOfModes) {
  struct Case {
    LockMode held;
    LockMode asked;
    LockMode result;
  };
  const Case cases[] = {
      {N, N, N},
      {N, E, E},
      {E, N, E},
      {N, S, S},
      {S, E, E},
      {E, S, E},
      {A(3), A(5), A(ALL)},
      {A(3), A(3), A(3)},
      {A(3), B(4), A(ALL) | B(ALL)},
      {A(3), B(3), A(3) | B(3)},
      {A(3), E, E | A(3)},
      {S, LK_KEEP_AT_END | S, LK_KEEP_AT_END},
      {LK_KEEP_AT_END | E, A(T), LK_KEEP_AT_END | E | A(T)},
      {N, LK_LOCAL_ONLY | E, LK_LOCAL_ONLY | E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "held 0x" << c.held << " asked 0x" << c.asked);
    EXPECT_EQ(lk_mode_combine(c.held, c.asked), c.result);
  }
}

TEST(LockModeMatrix, ListingSpelling) {
  struct Case {
    LockMode mode;
    const char* text;
  };
  const Case cases[] = {
      {S, "S"},          {E, "E"},           {0x3ffe, "SAT"},          {0x5ffe, "SPT"},
      {0x47ffe, "SPAT"}, {E | A(3), "EA3"},  {A(ALL) | B(ALL), "SPA*"}, {0x408000, "E"},
      {B(4095), "SP4095"},
  };
  for (const Case& c : cases) {
    char text[16];
    lk_mode_text(c.mode, text, sizeof text);
    EXPECT_EQ(std::string(text), c.text) << std::hex << c.mode;
  }
  char small[3];
  EXPECT_EQ(lk_mode_text(A(ALL) | B(ALL), small, sizeof small), 2u);
  EXPECT_EQ(std::string(small), "SP");
}

TEST(LockModeMatrix, TableIdRanges) {
  struct Case {
    uint32_t id;
    bool wide;
    bool lockable;
  };
  const Case cases[] = {
      {0, false, false},       {62, false, false},          {TABLE_ID_FIRST_LOCKABLE, false, true},
      {99, false, true},       {100, false, true},          {0x7fff, false, true},
      {0x8000, false, false},  {0x8000, true, true},        {0xffefffff, true, true},
      {0xfff00000, true, false}, {0xffffffff, true, false}, {62, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_id_is_lockable(c.id, c.wide), c.lockable) << std::hex << c.id << " wide " << c.wide;
  }
}

}  // namespace
