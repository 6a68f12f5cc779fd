// Time stamps in messages: a DateTime32 (runtime/date_time.h) formatted by the picture of
// message 8541 (MSG_TIMESTAMP_PICTURE). Here rather than with the message log because the
// picture is the value layer's date formatter's (values/date_text.h).
//
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats date_time into the buffer (length bytes) and terminates it.
void msg_format_timestamp(char* buffer, size_t length, uint32_t date_time);
