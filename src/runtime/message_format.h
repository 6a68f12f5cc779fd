// Formatting of numbered messages of the message catalog with positional arguments.
// Thread-safety: may be called from any thread once the catalog is open.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats message `number` with its arguments (read by the placeholders' types) into
// `buffer` as a NUL-terminated text of at most size - 1 characters; returns its length.
int msg_format(uint32_t number, char* buffer, size_t size, ...);
