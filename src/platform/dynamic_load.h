// Shared libraries by absolute path and their entries by name (dlopen, dlsym, dlclose,
// dladdr). Every library the engine loads is opened here, so the search rules stay in one
// place: only absolute paths are accepted (never the current directory or PATH; the
// callers resolve names against the install and configured directories first).
//
// Thread-safety: every routine may be called from any thread (the dynamic linker locks).
#pragma once

#include <cstddef>

// Opens the library at an absolute path with its symbols bound now and kept local; null
// when the path is not absolute or the library cannot be loaded.
void* plat_library_open(const char* path);
// The address of a named entry of an open library, or null.
void* plat_library_entry(void* library, const char* name);
// Closes a library of plat_library_open; null is ignored.
void plat_library_close(void* library);
// The file name of the loaded object that contains `address` (this library or the program)
// as the dynamic linker reports it (the program's may be relative: resolve it with
// realpath before use), cut to size - 1 bytes and terminated; false when the linker
// cannot tell.
bool plat_library_path_of(const void* address, char* buffer, size_t size);
