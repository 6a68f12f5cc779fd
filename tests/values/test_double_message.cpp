// Test double of msg_format (runtime/message_format.h) for the date-name messages: it
// answers German names, so that tests can tell loaded names from the built-in English,
// and nothing for December's long name.
#include <cstdarg>
#include <cstdio>

#include "runtime/message_format.h"
#include "runtime/message_numbers.h"

namespace {
const char* const kTexts[] = {
    "Januar", "Februar", "Maerz", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
    "November", "Dezember", "Jan", "Feb", "Mrz", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov",
    "Dez", "Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "So", "Mo",
    "Di", "Mi", "Do", "Fr", "Sa", "VM", "NM"};
}

int msg_format(uint32_t number, char* buffer, size_t size, ...) {
  if (size == 0) return 0;
  uint32_t first = MSG_DATE_LONG_MONTH_FIRST;
  const char* text = "";
  if (number >= first && number <= MSG_PM_MARKER) text = kTexts[number - first];
  if (number == MSG_DATE_LONG_MONTH_FIRST + 11) text = "";  // a text the catalog lacks
  int n = std::snprintf(buffer, size, "%s", text);
  return n < int(size) ? n : int(size) - 1;
}
