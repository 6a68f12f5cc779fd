// The stored text of a table's named check constraints. See table_checks.h.
#include "catalog/table_checks.h"

#include <cstring>

#include "catalog/system_tables.h"

namespace {

constexpr const char* kJoin = " and ";
constexpr size_t kJoinLength = 5;
// Bounds of one number of the opening comment; a catalog text is far shorter.
constexpr size_t kMaxDigits = 9;

// A decimal number at text[*at], moved past; false when none or too long.
bool read_number(const char* text, size_t length, size_t* at, size_t* value) {
  size_t v = 0, digits = 0;
  while (*at < length && text[*at] >= '0' && text[*at] <= '9') {
    // The limit keeps v at 999999999 or less, so the arithmetic fits even a 32-bit size_t.
    if (++digits > kMaxDigits) return false;
    v = v * 10 + size_t(text[*at] - '0');
    ++*at;
  }
  *value = v;
  return digits > 0;
}

bool expect(const char* text, size_t length, size_t* at, const char* what) {
  const size_t n = std::strlen(what);
  if (length - *at < n || std::memcmp(text + *at, what, n) != 0) return false;
  *at += n;
  return true;
}

}  // namespace

bool cat_table_checks_text(const std::vector<TableCheckPart>& parts, std::string* out) {
  std::string text = CAT_CHECK_NAMES_OPENING;
  for (const TableCheckPart& p : parts) {
    // Names stand inside the SQL comment, where a comment mark would end or nest it. A refusal
    // leaves *out untouched.
    if (p.name.find("*/") != std::string::npos || p.name.find("/*") != std::string::npos) return false;
    text += ' ';
    text += std::to_string(p.name.size());
    text += ':';
    text += p.name;
    text += ' ';
    text += std::to_string(p.condition.size());
  }
  text += "*/ ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += kJoin;
    // The parentheses keep an OR inside one condition from regrouping with the joining "and".
    text += '(';
    text += parts[i].condition;
    text += ')';
  }
  *out = std::move(text);
  return true;
}

// Reads the names and condition lengths first, then cuts the conditions out by length. Any failure
// returns false with parts empty.
bool cat_table_checks_split(const char* text, size_t length, std::vector<TableCheckPart>* parts) {
  parts->clear();
  if (text == nullptr) return false;
  size_t at = 0;
  if (!expect(text, length, &at, CAT_CHECK_NAMES_OPENING)) return false;
  std::vector<size_t> condition_lengths;
  while (!expect(text, length, &at, "*/")) {
    size_t name_length = 0, condition_length = 0;
    if (!expect(text, length, &at, " ") || !read_number(text, length, &at, &name_length) ||
        !expect(text, length, &at, ":") || length - at < name_length) {
      parts->clear();
      return false;
    }
    TableCheckPart part;
    part.name.assign(text + at, name_length);
    at += name_length;
    if (!expect(text, length, &at, " ") || !read_number(text, length, &at, &condition_length)) {
      parts->clear();
      return false;
    }
    parts->push_back(std::move(part));
    condition_lengths.push_back(condition_length);
  }
  if (parts->empty() || !expect(text, length, &at, " ")) {
    parts->clear();
    return false;
  }
  // Cutting by length lets a condition itself contain " and " or parentheses.
  for (size_t i = 0; i < parts->size(); ++i) {
    if ((i > 0 && !expect(text, length, &at, kJoin)) || !expect(text, length, &at, "(") ||
        length - at < condition_lengths[i]) {
      parts->clear();
      return false;
    }
    (*parts)[i].condition.assign(text + at, condition_lengths[i]);
    at += condition_lengths[i];
    if (!expect(text, length, &at, ")")) {
      parts->clear();
      return false;
    }
  }
  // Text left after the last condition belongs to no named part, so the whole split is refused.
  if (at != length) {
    parts->clear();
    return false;
  }
  return true;
}
