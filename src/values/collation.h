// Collations: the byte tables that decide how a database's character data sorts, compares
// and changes case. Only what the name tables use is declared here; the collation module
// itself comes with the value layer.
//
// Thread-safety: a collation is read-only once finished.
#pragma once

#include <cstddef>
#include <cstdint>

struct Collation;

// The collation's bounded comparison of two NUL-terminated texts over at most n bytes:
// negative, 0 or positive.
int cpt_compare_n(const Collation* collation, const char* a, const char* b, size_t n);
// The 256-entry sort-weight table the comparisons use (one weight per byte value).
const uint8_t* cpt_sort_table(const Collation* collation);
