// Making a file path absolute and normal, as the file layer does before it opens or
// compares a file: relative paths are taken from the working directory, and ".", ".." and
// repeated separators are resolved by text (symbolic links are left to the file layer's
// identity checks, which compare device and inode).
//
// Thread-safety: reentrant; the working directory is read through the platform layer.
#pragma once

#include <cstddef>

// Makes the path in buffer (size bytes) an absolute, normalised path in place; 1 on
// success, 0 when it does not fit or the working directory cannot be read (the buffer is
// then unchanged). ".." above the root stays at the root.
int path_make_full(char* buffer, size_t size);
