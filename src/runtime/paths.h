// Path routines of the utility library used by the file layer. Declared here until the
// strings-and-paths module lands with its full interface.
#pragma once

#include <cstddef>

// When the file-name part of name has no dot, appends a dot (unless the extension begins
// with one) and the extension, in place. Answers name.
char* path_default_extension(char* name, const char* extension);
// Makes the path in buffer (size bytes) an absolute, normalised path in place; 1 on
// success, 0 when it does not fit or the working directory cannot be read.
int path_make_full(char* buffer, size_t size);
