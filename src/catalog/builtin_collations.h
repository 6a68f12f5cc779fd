// The collations every new database carries in its catalog, and the choice of one of them
// when the database is made.
//
// The engine knows these definitions itself: a database whose header names a shipped
// collation's id, or that sets one by its label, gets the shipped image and texts when its
// SYSTAB_COLLATIONS has no row of that id or label (a row, where one exists, comes first).
// A new database made with a shipped label has that id in its header from the start, so its
// first open already applies the collation (db_open_collation), as does every later open;
// db_set_collation can change it afterwards. The default collation (id 0, label
// CAT_DEFAULT_COLLATION_LABEL) needs nothing.
//
// Shipped (documented in src/catalog/README.md, "The database collation"):
//   id 1 "binary": sorts by byte value and compares bytes as they are (upper and lower case
//   differ); UPPER/LOWER and Soundex still fold ASCII letters; ASCII letter, digit and
//   blank classes.
//
// Thread-safety: the table is constant; the writer runs while a new database is made.
#pragma once

#include <cstddef>
#include <cstdint>

struct BuiltinCollation {
  int16_t id;
  const char* label;
  const char* name;
  const char* charset;
  const char* description;
  const char* sort_order;
  const char* case_rule;
  // Fills a CPT_IMAGE_SIZE definition image.
  void (*build_image)(uint8_t* image);
};

// The shipped collations, and how many there are.
const BuiltinCollation* cat_builtin_collations(size_t* count);

// The collation id a new database takes for `label` (compared without regard to ASCII
// case): 0 for null, an empty label or the default label; the shipped collation's id; -1
// for a label nothing ships.
int32_t cat_builtin_collation_id(const char* label);

// The shipped collation of an id, or of a label (compared without regard to ASCII case);
// null when none.
const BuiltinCollation* cat_builtin_collation_by_id(int32_t id);
const BuiltinCollation* cat_builtin_collation_by_label(const char* label);
