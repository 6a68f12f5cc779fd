// Internal parts of the message catalog, shared with its tests.
#pragma once

#include <cstdint>

#include "runtime/message_catalog.h"

// Loads a catalog file; nullptr when it cannot be read or is malformed.
MessageFile* msg_file_load(const char* path);
void msg_file_free(MessageFile* file);
// The text of `number` in the file, or nullptr.
const char* msg_file_text(const MessageFile* file, uint32_t number);
