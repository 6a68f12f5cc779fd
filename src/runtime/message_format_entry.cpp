// The variadic entry of message formatting (see message_format.h).
#include <climits>

#include "runtime/message_format.h"

int msg_format(uint32_t number, char* buffer, size_t size, ...) {
  va_list args;
  va_start(args, size);
  int n = msg_format_va(number, buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size), args);
  va_end(args);
  return n;
}
