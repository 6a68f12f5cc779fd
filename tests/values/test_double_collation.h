// A single-byte, case-insensitive collation for tests of code that compares names
// through a database Collation (the collation module itself is not linked in yet).
#pragma once

#include "values/collation.h"

// Fills `coll` with ASCII class bits (bytes from 0x80 are letters) and case-folding
// comparisons.
void test_make_ascii_collation(Collation* coll);
