/*
 * Renders a date through the configured picture message, or through a fixed picture when that
 * message formats to nothing.
 */
#include "values/message_timestamp.h"

#include <cstring>

#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "values/date_text.h"

void msg_format_timestamp(char* buffer, size_t length, uint32_t date_time) {
  if (buffer == nullptr || length == 0) return;
  char picture[64];
  if (msg_format(MSG_TIMESTAMP_PICTURE, picture, sizeof picture) == 0) {
    std::strcpy(picture, "yyyy-mm-dd hh:nn");
  }
  size_t n = date_format(date_time, buffer, length - 1, picture);
  // Clamps the terminator to the buffer's last byte.
  buffer[n < length - 1 ? n : length - 1] = 0;
}
