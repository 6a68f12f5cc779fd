// The collations a new database carries (builtin_collations.h).
#include "catalog/builtin_collations.h"

#include <strings.h>

#include <cstring>

#include "catalog/system_tables.h"
#include "values/collation.h"

namespace {

// Byte order, no case folding in comparisons; ASCII upper and lower maps and classes.
void build_binary_image(uint8_t* image) {
  // Fills five tables of 256 bytes each, one after another and each indexed by the byte value, so
  // the caller's buffer must hold 1280 bytes. For 'a' (97) the upper map entry at 512 + 97 = 609
  // becomes 65, which is 'A'.
  for (int b = 0; b < 256; ++b) {
    image[b] = uint8_t(b);                                           // sort order
    image[256 + b] = uint8_t(b);                                     // collation map
    image[512 + b] = uint8_t(b >= 'a' && b <= 'z' ? b - 32 : b);     // upper map
    image[768 + b] = uint8_t(b >= 'A' && b <= 'Z' ? b + 32 : b);     // lower map
    // Bytes in none of the three ranges, including everything from 128 up, keep class 0. The
    // ranges do not overlap, so the order of the tests does not matter.
    uint8_t cls = 0;
    if (b == ' ' || (b >= 9 && b <= 13)) cls = CPT_CLASS_BLANK;
    if (b >= '0' && b <= '9') cls = CPT_CLASS_DIGIT;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) cls = CPT_CLASS_LETTER;
    image[1024 + b] = cls;
  }
}

// An id here must be neither 0 nor -1, because cat_builtin_collation_id answers those for the
// default collation and for an unknown label.
const BuiltinCollation kShipped[] = {
    {1, "binary", "binary order", "UTF-8", "bytes in order, case significant", "byte value", "case sensitive",
     build_binary_image},
};

}  // namespace

const BuiltinCollation* cat_builtin_collations(size_t* count) {
  *count = sizeof kShipped / sizeof kShipped[0];
  return kShipped;
}

int32_t cat_builtin_collation_id(const char* label) {
  // Answered before the table is searched, since the default collation has no entry in kShipped
  // and would come back as -1.
  if (label == nullptr || label[0] == '\0' || strcasecmp(label, CAT_DEFAULT_COLLATION_LABEL) == 0) return 0;
  const BuiltinCollation* c = cat_builtin_collation_by_label(label);
  return c != nullptr ? c->id : -1;
}

const BuiltinCollation* cat_builtin_collation_by_id(int32_t id) {
  for (const BuiltinCollation& c : kShipped)
    if (c.id == id) return &c;
  return nullptr;
}

const BuiltinCollation* cat_builtin_collation_by_label(const char* label) {
  if (label == nullptr) return nullptr;
  for (const BuiltinCollation& c : kShipped)
    if (strcasecmp(label, c.label) == 0) return &c;
  return nullptr;
}
