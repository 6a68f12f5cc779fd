// Internals shared by the argument-list and option-parser halves of the command-line module.
#pragma once

#include "runtime/command_line.h"

// A growable vector of heap words that always ends with none.
struct ArgList {
  char** items = nullptr;
  int count = 0;
  int capacity = 0;

  bool push(char* word);  // false when memory ran out (the word is not taken)
  void clear();           // frees the words and the vector
  char** release();       // hands the vector over (none when memory ran out)
};

// Expands the @ source `name` into `out`. Expansion style removes quotes and drops lines that
// begin with '#'; parser style treats a word that begins with '#' as a comment to the end of
// its line. Nested sources are expanded with cycle and depth checks.
bool cmdl_expand_source(const char* name, bool parser_style, ArgList* out, CmdlError* error);

// The option parser's argument files: the environment variable `name`, else the file read
// as text; blanks separate words, a word that begins with '#' comments out the rest of its
// line, a word that begins with '@' is read recursively.
inline bool cmdl_read_argument_file(const char* name, ArgList* out, CmdlError* error) {
  return cmdl_expand_source(name, true, out, error);
}
