// The stored text of a table's check constraints. A table's checks are kept as one
// condition in its SYSTAB_TABLES row (the conjunction of every check). When one of them has
// a name, the text opens with a comment that lists each check's name and the length of its
// condition, and the conditions follow as `(c1) and (c2) ...`:
//
//   /*check names <name length>:<name> <condition length> ...*/ (c1) and (c2)
//
// A reader that parses the whole text sees one condition (the comment is skipped); a
// reader that wants the names splits the text with cat_table_checks_split. Texts without
// the comment (no check had a name) are plain conditions, as before.
//
// Thread-safety: plain functions over the caller's data.
#pragma once

#include <string>
#include <vector>

struct TableCheckPart {
  std::string name;       // empty: the check had no name
  std::string condition;  // the condition's text, without the surrounding parentheses
};

// The stored text of the parts. A name that would end or open a comment ("*/", "/*") cannot be
// kept: false, and nothing is written.
bool cat_table_checks_text(const std::vector<TableCheckPart>& parts, std::string* out);

// The parts of a stored text that names its checks. False for a plain condition and for a
// text whose opening comment does not describe the text exactly (then the whole text is
// one unnamed check).
bool cat_table_checks_split(const char* text, size_t length, std::vector<TableCheckPart>* parts);
