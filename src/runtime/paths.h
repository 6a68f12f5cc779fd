// Path routine of the server process used by the file layer. Declared here until the
// server-process module lands with its full interface.
#pragma once

#include <cstddef>

// Makes the path in buffer (size bytes) an absolute, normalised path in place; 1 on
// success, 0 when it does not fit or the working directory cannot be read.
int path_make_full(char* buffer, size_t size);
