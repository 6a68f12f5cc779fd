// Month and day names and the morning/afternoon markers, loaded from the message catalog
// on the first reference and freed at the last; and the OEM-to-ANSI month-name fix.
//
// Until the tables are loaded (and after they are freed) readers get built-in English
// names, the same texts the English catalog carries, so that a time stamp written before
// start-up finished still reads well.
#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "values/date_units.h"

namespace {

constexpr size_t kNameBufferSize = 256;

DateNameTables make_english() {
  DateNameTables t = {
      {"January", "February", "March", "April", "May", "June", "July", "August", "September",
       "October", "November", "December"},
      {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
      {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
      {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
      "AM",
      "PM",
      9,  // "September", "Wednesday"
  };
  return t;
}

const DateNameTables g_english_names = make_english();

std::mutex g_names_mutex;                       // orders load and free
int g_names_refs = 0;                           // guarded by g_names_mutex
std::atomic<DateNameTables*> g_loaded_names{nullptr};  // set and cleared under g_names_mutex

// A message the catalog lacks comes back empty; the English name stands in for it, so
// that no month or day is left without a name to print or to recognise.
char* load_text(uint32_t number, const char* fallback, size_t* longest) {
  char buffer[kNameBufferSize];
  buffer[0] = '\0';
  int length = msg_format(number, buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  const char* text = (length <= 0 || buffer[0] == '\0') ? fallback : buffer;
  size_t len = std::strlen(text);
  if (len > *longest) *longest = len;
  return static_cast<char*>(mem_dup(text, len + 1));
}

void free_tables(DateNameTables* t) {
  for (const char* s : t->long_months) mem_free(const_cast<char*>(s));
  for (const char* s : t->short_months) mem_free(const_cast<char*>(s));
  for (const char* s : t->long_days) mem_free(const_cast<char*>(s));
  for (const char* s : t->short_days) mem_free(const_cast<char*>(s));
  mem_free(const_cast<char*>(t->morning));
  mem_free(const_cast<char*>(t->afternoon));
  mem_free(t);
}

}  // namespace

void date_names_load() {
  std::lock_guard<std::mutex> guard(g_names_mutex);
  if (g_names_refs++ > 0) return;
  auto* t = static_cast<DateNameTables*>(mem_alloc_zeroed(sizeof(DateNameTables)));
  size_t longest = 0;
  const DateNameTables& en = g_english_names;
  for (uint32_t i = 0; i < 12; ++i) {
    t->long_months[i] = load_text(MSG_DATE_LONG_MONTH_FIRST + i, en.long_months[i], &longest);
    t->short_months[i] = load_text(MSG_DATE_SHORT_MONTH_FIRST + i, en.short_months[i], &longest);
  }
  for (uint32_t i = 0; i < 7; ++i) {
    t->long_days[i] = load_text(MSG_DATE_LONG_DAY_FIRST + i, en.long_days[i], &longest);
    t->short_days[i] = load_text(MSG_DATE_SHORT_DAY_FIRST + i, en.short_days[i], &longest);
  }
  t->morning = load_text(MSG_AM_MARKER, en.morning, &longest);
  t->afternoon = load_text(MSG_PM_MARKER, en.afternoon, &longest);
  t->max_length = longest;
  g_loaded_names.store(t, std::memory_order_release);
}

void date_names_free() {
  std::lock_guard<std::mutex> guard(g_names_mutex);
  if (g_names_refs == 0 || --g_names_refs > 0) return;
  DateNameTables* t = g_loaded_names.exchange(nullptr, std::memory_order_acq_rel);
  if (t) free_tables(t);
}

const DateNameTables* date_names_current() {
  const DateNameTables* t = g_loaded_names.load(std::memory_order_acquire);
  return t ? t : &g_english_names;
}

size_t date_names_max_length() { return date_names_current()->max_length; }

void date_fix_month_name_chars(char* start, char* end, DateTime32 date, const DateParts* parts) {
  DateParts own;
  if (!parts) {
    date_to_parts(date, &own);
    parts = &own;
  }
  uint8_t from, to;
  ptrdiff_t first_offset;
  if (parts->month == 1 || parts->month == 11) {
    from = 0x82;  // e acute, OEM
    to = 0xE9;    // e acute, ANSI
    first_offset = 1;
  } else if (parts->month == 7) {
    from = 0x96;  // u circumflex, OEM
    to = 0xFB;    // u circumflex, ANSI
    first_offset = 2;
  } else {
    return;
  }
  for (char* p = start + first_offset; p < end; ++p) {
    if (static_cast<uint8_t>(*p) == from) {
      *p = static_cast<char>(to);
      return;
    }
  }
}
