// The value tests' main: every test runs over the real engine heaps, error state and
// message formatting (runtime/engine_heap_harness.h). The message catalog is opened with a
// host text source, the catalog's seam for texts of the host's own: it answers German date
// names, so that tests can tell loaded names from the built-in English ones, and nothing
// for December's long name (a text the catalog lacks); every other message comes from the
// English catalog file.
#include <cstdio>

#include "runtime/engine_heap.h"
#include "runtime/engine_heap_harness.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"

namespace {

const char* const kDateNames[] = {
    "Januar", "Februar", "Maerz", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
    "November", "Dezember", "Jan", "Feb", "Mrz", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov",
    "Dez", "Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "So", "Mo",
    "Di", "Mi", "Do", "Fr", "Sa", "VM", "NM"};
static_assert(sizeof kDateNames / sizeof kDateNames[0] == MSG_PM_MARKER - MSG_DATE_LONG_MONTH_FIRST + 1);

int test_texts(uint32_t number, char* buffer, int size, void*) {
  if (number >= MSG_DATE_LONG_MONTH_FIRST && number <= MSG_PM_MARKER) {
    if (number == MSG_DATE_LONG_MONTH_FIRST + 11) return 0;  // a text the catalog lacks
    int n = std::snprintf(buffer, size_t(size), "%s", kDateNames[number - MSG_DATE_LONG_MONTH_FIRST]);
    return n < size ? n : size - 1;
  }
  MessageCatalog* catalog = msg_catalog_state();
  return int(msg_catalog_fetch(catalog, &catalog->default_language, number, buffer, size) & 0xFFFF);
}

}  // namespace

// The leak checks and tag checks of the value tests read the global heap.
long test_heap_live_blocks() { return test_heap_used_blocks(); }
uint32_t test_heap_tag(void* block) { return heap_block_tag(block); }

int main(int argc, char** argv) {
  msg_catalog_open(test_texts, nullptr, nullptr);
  return run_all_tests_over_engine_heaps(argc, argv, 4096);
}
