// Picture formatting, picture parsing and free-form parsing of dates and times.
#include "values/date_text.h"

#include <cstring>

#include "values/collation.h"
#include "values/date_units.h"

// date_parse_default reads this on every call, so changing it alters how later texts are read; the
// other parsers here take the order as an argument.
DateOrder g_default_date_order = DATE_ORDER_YMD;

namespace {

// ---- built-in names (OEM code page 850: 0x82 e acute, 0x96 u circumflex) ----

const char* const kFrenchLongMonths[12] = {"janvier", "f\x82vrier", "mars",      "avril",
                                           "mai",     "juin",       "juillet",   "ao\x96t",
                                           "septembre", "octobre",  "novembre",  "d\x82" "cembre"};
// The last literal is split after \x82 because a hex escape swallows every hex digit that follows
// it, and c is one.
const char* const kFrenchShortMonths[12] = {"jan", "f\x82v", "mar", "avr", "mai", "jun",
                                            "jul", "ao\x96", "sep", "oct", "nov", "d\x82" "c"};
// Index 0 is Sunday, the same numbering as DateParts::weekday, so the formatter can index the
// table with that field directly.
const char* const kFrenchLongDays[7] = {"dimanche", "lundi",    "mardi", "mercredi",
                                        "jeudi",    "vendredi", "samedi"};
const char* const kFrenchShortDays[7] = {"dim", "lun", "mar", "mer", "jeu", "ven", "sam"};
// Second spellings of the markers accepted by the parsers besides the loaded ones.
const char* const kMorningMarker = "AM";
const char* const kAfternoonMarker = "PM";
// Printed in place of a month or weekday name when the field is out of range, so that a name table
// is not indexed past its end.
const char* const kPlaceholder = "???";

// Folding covers ASCII letters alone; bytes from 0x80 pass through, which keeps accented letters
// and multi-byte characters intact.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Class bits of a byte: the collation's, or ASCII with bytes from 0x80 counted as letters.
uint8_t class_of(const Collation* coll, char c) {
  // Without the unsigned cast a byte from 0x80 could be negative where char is signed, and would
  // index before the start of class_bits.
  uint8_t b = static_cast<uint8_t>(c);
  if (coll) return coll->class_bits[b];
  if (b >= '0' && b <= '9') return CPT_CLASS_DIGIT;
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 0x80) return CPT_CLASS_LETTER;
  if (b == ' ' || (b >= 9 && b <= 13)) return CPT_CLASS_BLANK;
  return 0;
}

// A lead byte of a multi-byte character counts as part of a word even if the collation does not
// class it as a letter.
bool is_letter_or_lead(const Collation* coll, char c) {
  uint8_t cls = class_of(coll, c);
  return (cls & (CPT_CLASS_LETTER | CPT_TRAIL_COUNT_MASK)) != 0;
}

int ascii_casecmp_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char ca = ascii_lower(a[i]), cb = ascii_lower(b[i]);
    if (ca != cb) return static_cast<uint8_t>(ca) - static_cast<uint8_t>(cb);
    if (ca == '\0') return 0;
  }
  return 0;
}

// The collation's own comparison decides when there is one; otherwise ASCII letters compare
// without regard to case and other bytes must be identical.
int compare_n(const Collation* coll, const char* a, const char* b, size_t n) {
  if (coll && coll->compare_n) {
    return coll->compare_n(coll, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), n);
  }
  return ascii_casecmp_n(a, b, n);
}

// ---- formatting ----

struct Output {
  // length goes on counting after the buffer is full, so it ends as the size the whole text would
  // need. Bytes past size are dropped, and no terminator is written.
  char* buffer;
  size_t size;
  size_t length = 0;
  void put(char c) {
    if (length < size) buffer[length] = c;
    ++length;
  }
};

enum class CaseMode { kLower, kUpper, kAsIs };

// strchr also finds the terminating zero of the set, so the second test is needed to keep '\0'
// from counting as a field.
bool is_format_field(char upper) { return std::strchr("MDYJAHNSIUP", upper) != nullptr && upper != '\0'; }

// Prints at most n characters: a value too wide for its field becomes n asterisks (123 in a field
// of 2 gives "**") rather than a misleading part of the number. Without zero fill nothing is
// padded, so 5 in a field of 2 prints as "5".
void put_number(Output& out, uint64_t value, size_t n, bool zero_fill) {
  char digits[24];
  size_t count = 0;
  // The loop runs at least once so that zero still yields a digit. The digits come out lowest
  // first and are printed backwards.
  do {
    digits[count++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (count > n) {
    for (size_t i = 0; i < n; ++i) out.put('*');
    return;
  }
  if (zero_fill) {
    for (size_t i = count; i < n; ++i) out.put('0');
  }
  while (count > 0) out.put(digits[--count]);
}

// limit counts bytes, not characters, and a name shorter than limit is not padded.
void put_text(Output& out, const char* text, size_t limit, CaseMode mode) {
  for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    char c = text[i];
    if (static_cast<uint8_t>(c) < 0x80) {
      if (mode == CaseMode::kUpper) c = ascii_upper(c);
      if (mode == CaseMode::kLower) c = ascii_lower(c);
    }
    out.put(c);
  }
}

// The fraction of a second with `n` digits (at most 6). Without zero fill (mixed-case
// field letters) trailing zeros are dropped, keeping at least one digit; leading zeros
// always stay, since they carry the value.
void put_fraction(Output& out, uint32_t microseconds, size_t n, bool zero_fill) {
  // For 45000 microseconds and n = 3, three divisions leave 45, which is written as "045". 120000
  // gives "120", or "12" without zero fill. A field wider than six letters still prints six
  // digits.
  size_t digits = n > 6 ? 6 : n;
  uint32_t value = microseconds % 1000000u;
  for (size_t i = digits; i < 6; ++i) value /= 10;
  char text[6];
  for (size_t i = digits; i > 0; --i) {
    text[i - 1] = char('0' + value % 10);
    value /= 10;
  }
  size_t used = digits;
  if (!zero_fill) {
    while (used > 1 && text[used - 1] == '0') --used;
  }
  for (size_t i = 0; i < used; ++i) out.put(text[i]);
}

// ---- parsing helpers ----

void skip_blanks(const char*& t) {
  while (is_blank_or_tab(*t)) ++t;
}

// Reads 1 to max_digits digits; false when there is none.
bool read_digits(const char*& t, size_t max_digits, int64_t* value, size_t* count) {
  // On failure neither t nor the outputs change. Callers pass at most 18 as max_digits, which
  // keeps the sum within 64 bits.
  int64_t v = 0;
  size_t n = 0;
  while (n < max_digits && is_digit(*t)) {
    v = v * 10 + (*t - '0');
    ++t;
    ++n;
  }
  if (n == 0) return false;
  *value = v;
  if (count) *count = n;
  return true;
}

// With a cutoff of 50, 49 becomes 2049 and 50 becomes 1950.
int year_from_two_digits(int64_t value, int32_t cutoff) {
  return int(value < cutoff ? 2000 + value : 1900 + value);
}

struct NameLists {
  const char* const* list;
  int count;
};

// The loaded names are tried before the French ones and long names before short ones; the first
// hit wins. Since a word may be a mere prefix of a name, this order settles ambiguous words.
int match_month(const char* word, size_t length, const Collation* coll) {
  const DateNameTables* names = date_names_current();
  const NameLists lists[] = {{names->long_months, 12},
                             {names->short_months, 12},
                             {kFrenchLongMonths, 12},
                             {kFrenchShortMonths, 12}};
  for (const NameLists& l : lists) {
    int i = date_match_names(l.list, l.count, word, length, coll);
    if (i >= 0) return i;
  }
  return -1;
}

int match_day(const char* word, size_t length, const Collation* coll) {
  const DateNameTables* names = date_names_current();
  const NameLists lists[] = {
      {names->long_days, 7}, {names->short_days, 7}, {kFrenchLongDays, 7}, {kFrenchShortDays, 7}};
  for (const NameLists& l : lists) {
    int i = date_match_names(l.list, l.count, word, length, coll);
    if (i >= 0) return i;
  }
  return -1;
}

// Classifies letters alone (no leading digits) as a name or marker.
DateWordKind classify_letters(const char* word, size_t length, const Collation* coll, int64_t* index) {
  // A single letter is not taken as a name, since it would match the start of several.
  if (length < 2) return DATE_WORD_NONE;
  // Months go before days, so "mar" is March and not the French mardi, while the full "mardi" fits
  // no month and is found among the days.
  int i = match_month(word, length, coll);
  if (i >= 0) {
    *index = i;
    return DATE_WORD_MONTH;
  }
  i = match_day(word, length, coll);
  if (i >= 0) {
    *index = i;
    return DATE_WORD_DAY_NAME;
  }
  const DateNameTables* names = date_names_current();
  // The loaded marker and the built-in one are both accepted, so AM and PM are understood under a
  // catalog with other texts.
  if (date_name_equal(names->morning, word, length, coll) || date_name_equal(kMorningMarker, word, length, coll)) {
    *index = 0;
    return DATE_WORD_MORNING;
  }
  if (date_name_equal(names->afternoon, word, length, coll) ||
      date_name_equal(kAfternoonMarker, word, length, coll)) {
    *index = 0;
    return DATE_WORD_AFTERNOON;
  }
  return DATE_WORD_NONE;
}

// Matches a marker text over exactly two characters of the input.
bool marker_at(const char* t, const char* marker, const Collation* coll) {
  // Just the first two bytes of the marker count. A shorter marker cannot match, and the loop
  // makes sure the input has two bytes before they are compared.
  size_t len = std::strlen(marker);
  if (len < 2) return false;
  for (size_t i = 0; i < 2; ++i) {
    if (t[i] == '\0') return false;
  }
  return compare_n(coll, marker, t, 2) == 0;
}

// Checks the broken-down fields and stores them with weekday and day of year.
bool fill_parts(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                 int64_t micro, DateParts* out) {
  // The ranges are checked on the 64-bit values because the casts below narrow them: a day of 257
  // would otherwise turn into 1 and pass.
  if (year < 1 || year > 9999 || month < 0 || month > 11 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || micro < 0 || micro > 999999) {
    return false;
  }
  DateParts p{};
  p.year = uint16_t(year);
  p.month = uint8_t(month);
  p.day = uint8_t(day);
  p.hour = uint8_t(hour);
  p.minute = uint8_t(minute);
  p.second = uint8_t(second);
  p.microseconds = uint32_t(micro);
  // The test above lets every month have 31 days; this one knows the month's length and refuses 30
  // February.
  if (!date_parts_valid(p)) return false;
  // date_day_number_of counts months from 1 while DateParts counts them from 0, hence the + 1u.
  uint32_t n = date_day_number_of(p.year, p.month + 1u, p.day);
  // The shift by 2 lines the running day number up with a week that starts on Sunday as 0, as the
  // name tables do.
  p.weekday = uint8_t((n + 2) % 7);
  // Zero-based: 1 January gives 0, and the formatter's J field adds the 1 back.
  p.day_of_year = uint16_t(n - date_day_number_of(p.year, 1, 1));
  *out = p;
  return true;
}

}  // namespace

// ---- formatting ----

size_t date_format_parts(const DateParts& parts, char* buffer, size_t size, const char* picture) {
  // Walks the picture once, turning each run of one field letter into a value and copying other
  // characters. The result is the full length, which may exceed size; the buffer gets no
  // terminator.
  Output out{buffer, size};
  if (!picture) return 0;
  // The whole picture is searched beforehand because the marker usually comes after the hour, as
  // in "HH:NN AA", and the hour has to be known as 12-hour by then.
  bool twelve_hour = std::strpbrk(picture, "AaPp") != nullptr;
  const DateNameTables* loaded = date_names_current();
  bool french = false;
  char last_literal = ' ';
  int second_fields = 0;
  const char* p = picture;
  while (*p) {
    char first = *p;
    char letter = ascii_upper(first);
    // F and E print nothing; they switch the month and day names after them to French or back to
    // the loaded ones. The morning and afternoon markers stay the loaded ones.
    if (letter == 'F') {
      french = true;
      ++p;
      continue;
    }
    if (letter == 'E') {
      french = false;
      ++p;
      continue;
    }
    if (!is_format_field(letter)) {
      out.put(first);
      // Remembered so that an M field can tell minutes from months by the colon before it.
      last_literal = first;
      ++p;
      continue;
    }
    size_t n = 1;
    bool uniform = true;
    // Needs no separate end test: the terminating zero differs from every field letter.
    while (ascii_upper(p[n]) == letter) {
      if (is_ascii_lower(p[n]) != is_ascii_lower(first)) uniform = false;
      ++n;
    }
    // MMM prints JAN, mmm prints jan, and a mixed run such as Mmm prints the name as the table
    // spells it.
    CaseMode mode = !uniform ? CaseMode::kAsIs : (is_ascii_lower(first) ? CaseMode::kLower : CaseMode::kUpper);
    // Compares just the first two letters: for the 5th, DD prints "05" and Dd prints "5".
    bool zero_fill = !(n > 1 && is_ascii_lower(p[1]) != is_ascii_lower(first));
    p += n;

    switch (letter) {
      case 'M':
        // In "HH:MM" the M field means minutes. Any other literal in between, even a blank, makes
        // the next M field a month again.
        if (last_literal == ':') {
          put_number(out, parts.minute, n, zero_fill);
        } else if (n <= 2) {
          put_number(out, parts.month + 1u, n, zero_fill);
        } else if (parts.month >= 12) {
          put_text(out, kPlaceholder, n, mode);
        } else if (n == 3) {
          put_text(out, french ? kFrenchShortMonths[parts.month] : loaded->short_months[parts.month], n, mode);
        } else {
          const char* name = french ? kFrenchLongMonths[parts.month] : loaded->long_months[parts.month];
          size_t limit = n;
          // A four-letter French field shows three letters of a longer name, so janvier prints as
          // "jan". juillet and septembre keep four ("juil", "sept"), and names of up to four
          // letters, such as mars, print whole.
          if (french && n == 4 && std::strlen(name) > 4 && parts.month != 6 && parts.month != 8) limit = 3;
          put_text(out, name, limit, mode);
        }
        break;
      case 'D':
        // The count of letters picks the meaning: D is the weekday number with Sunday as 1, DD the
        // day of the month, DDD the short day name, and longer runs the long name cut to the run's
        // length.
        if (n == 1) {
          put_number(out, parts.weekday + 1u, n, zero_fill);
        } else if (n == 2) {
          put_number(out, parts.day, n, zero_fill);
        } else if (parts.weekday >= 7) {
          put_text(out, kPlaceholder, n, mode);
        } else if (n == 3) {
          put_text(out, french ? kFrenchShortDays[parts.weekday] : loaded->short_days[parts.weekday], n, mode);
        } else {
          put_text(out, french ? kFrenchLongDays[parts.weekday] : loaded->long_days[parts.weekday], n, mode);
        }
        break;
      case 'J':
        put_number(out, parts.day_of_year + 1u, n, zero_fill);
        break;
      case 'Y':
        // YY prints 2024 as "24"; wider fields get the full year.
        put_number(out, n <= 2 ? parts.year % 100u : parts.year, n, zero_fill);
        break;
      case 'H': {
        uint32_t hour = parts.hour;
        // Hour 0 prints as 12, 12 stays 12, and 13 prints as 1.
        if (twelve_hour) {
          if (hour > 12) hour -= 12;
          if (hour == 0) hour = 12;
        }
        put_number(out, hour, n, zero_fill);
        break;
      }
      case 'N':
        put_number(out, parts.minute, n, zero_fill);
        break;
      case 'S':
        // The first S field of a picture is the seconds and later ones are the fraction, so
        // "SS.SSS" prints 7.25 seconds as "07.250".
        if (second_fields++ == 0) {
          put_number(out, parts.second, n, zero_fill);
        } else {
          put_fraction(out, parts.microseconds, n, zero_fill);
        }
        break;
      case 'I':
        put_number(out, parts.microseconds / 1000u, n, zero_fill);
        break;
      case 'U':
        put_number(out, parts.microseconds, n, zero_fill);
        break;
      case 'A':
        put_text(out, parts.hour < 12 ? loaded->morning : loaded->afternoon, n, mode);
        break;
      case 'P':
        // Before noon a P field prints nothing, unlike A, which prints one of the two markers.
        if (parts.hour >= 12) put_text(out, loaded->afternoon, n, mode);
        break;
      default:
        break;
    }
  }
  return out.length;
}

size_t date_format_parts_bounded(const DateParts& parts, char* buffer, size_t size, const char* picture) {
  // Turns the needed length into the number of bytes really written, so a caller can use the
  // result as the extent of the text.
  size_t length = date_format_parts(parts, buffer, size, picture);
  return length < size ? length : size;
}

size_t date_format_parts_text(const DateParts& parts, char* buffer, const char* picture) {
  // The picture's length is enough room: a literal takes one byte and a field of n letters writes
  // at most n. The caller must supply that many bytes, and gets no terminator.
  return date_format_parts_bounded(parts, buffer, picture ? std::strlen(picture) : 0, picture);
}

size_t date_format_unbounded(DateTime32 v, char* buffer, size_t size, const char* picture) {
  // Unbounded refers to the result, which may exceed size and so tells the caller that the text
  // was cut; writing still stops at size.
  DateParts parts;
  date_to_parts(v, &parts);
  return date_format_parts(parts, buffer, size, picture);
}

size_t date_format(DateTime32 v, char* buffer, size_t size, const char* picture) {
  DateParts parts;
  date_to_parts(v, &parts);
  return date_format_parts_bounded(parts, buffer, size, picture);
}

size_t date_timestamp_format(const Timestamp64& t, char* buffer, size_t size, const char* picture) {
  DateParts parts;
  date_timestamp_to_parts(t, &parts);
  return date_format_parts_bounded(parts, buffer, size, picture);
}

size_t date_timestamp_format_text(const Timestamp64& t, char* buffer, const char* picture) {
  DateParts parts;
  date_timestamp_to_parts(t, &parts);
  return date_format_parts_text(parts, buffer, picture);
}

// ---- validation ----

int date_parts_valid(const DateParts& p) {
  // Months run from 0 to 11 here. This test has to come before date_month_length, which is then
  // asked about real months alone. weekday and day_of_year are not looked at.
  if (p.year < 1 || p.year > 9999 || p.month > 11) return 0;
  if (p.day < 1 || p.day > date_month_length(p.year, p.month)) return 0;
  if (p.hour >= 24 || p.minute >= 60 || p.second >= 60 || p.microseconds > 999999) return 0;
  return 1;
}

// ---- names and words ----

bool date_name_equal(const char* name, const char* word, size_t length, const Collation* coll) {
  // A word matches when it is the beginning of the name, so "sept" matches September but
  // "septembre" does not. An empty word would match everything and is refused.
  if (!name || length == 0 || length > std::strlen(name)) return false;
  return compare_n(coll, name, word, length) == 0;
}

int date_match_names(const char* const* names, int count, const char* word, size_t length,
                     const Collation* coll) {
  // The first match wins: among the English months "ma" gives March, index 2, and not May.
  for (int i = 0; i < count; ++i) {
    if (date_name_equal(names[i], word, length, coll)) return i;
  }
  return -1;
}

int date_find_day_name(const char* word, const Collation* coll) {
  size_t length = std::strlen(word);
  if (length == 0) return -1;
  return match_day(word, length, coll);
}

DateWordKind date_classify_word(const char* text, const Collation* coll, char* word, int64_t* index,
                                size_t* length) {
  // word must have room for DATE_MAX_WORD bytes and a terminator. length tells the caller how much
  // input to step over; at a character that starts neither a number nor a word it is 0 and the
  // kind is DATE_WORD_NONE.
  size_t digits = 0;
  int64_t value = 0;
  while (digits < DATE_MAX_WORD && is_digit(text[digits])) {
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  size_t len = digits;
  while (len < DATE_MAX_WORD && text[len] != '\0' && is_letter_or_lead(coll, text[len])) {
    // Multi-byte characters are taken whole or not at all, so neither the size limit nor the end
    // of the text can split one.
    size_t trail = class_of(coll, text[len]) & CPT_TRAIL_COUNT_MASK;
    if (len + 1 + trail > DATE_MAX_WORD) break;
    size_t k = 1;
    while (k <= trail && text[len + k] != '\0') ++k;
    if (k <= trail) break;  // a lead byte cut off by the end of the text
    len += 1 + trail;
  }
  std::memcpy(word, text, len);
  word[len] = '\0';
  *length = len;
  *index = 0;
  if (len == 0) return DATE_WORD_NONE;
  if (digits == len) {
    *index = value;
    return DATE_WORD_NUMBER;
  }
  if (digits == 0) return classify_letters(word, len, coll, index);
  // A number followed by letters: when the letters are a name or marker of their own
  // ("3pm") only the number is taken; otherwise the letters are a suffix ("1st").
  int64_t ignored;
  // In "4th" the letters are a prefix of the English Thursday, so only the 4 is taken;
  // date_parse_free then skips "th" as a day name, with the same result as for a suffix. A lone
  // letter is always a suffix, which lets "05T10:30" read as 5 followed by the time.
  if (classify_letters(word + digits, len - digits, coll, &ignored) != DATE_WORD_NONE) {
    *length = digits;
    word[digits] = '\0';
  }
  *index = value;
  return DATE_WORD_NUMBER;
}

// ---- parsing by picture ----

int date_parse_picture(const char* text, DateParts* out, const char* picture, const Collation* coll,
                       int32_t century_cutoff) {
  // Returns 1 and fills out on success. Refused text returns 0 and leaves out untouched, since
  // fill_parts stores its result as the last step.
  if (!text || !picture) return 0;
  DateParts today;
  date_parts_today(&today);
  // -1 means not given yet. It lets a repeated field be refused and missing ones be filled in at
  // the end.
  int64_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, micro = -1;
  int marker = 0;  // 1 morning, 2 afternoon
  char last_literal = ' ';
  const char* t = text;
  const char* p = picture;
  while (*p) {
    // Blanks in the text are skipped before each picture element, so they may appear or be absent
    // regardless of the blanks in the picture.
    skip_blanks(t);
    char letter = ascii_upper(*p);
    if (std::strchr("YMDHNSA", letter) != nullptr && letter != '\0') {
      size_t n = 1;
      while (ascii_upper(p[n]) == letter) ++n;
      p += n;
      int64_t v;
      size_t count;
      switch (letter) {
        case 'Y':
          // n is the most digits read, not a required number: YYYY also accepts "24", which then
          // stands for the year 24 because the cutoff applies to YY alone.
          if (year >= 0 || (n != 2 && n != 4) || !read_digits(t, n, &v, nullptr)) return 0;
          year = n == 2 ? year_from_two_digits(v, century_cutoff) : v;
          break;
        case 'M':
          if (n == 2 && last_literal == ':') {
            // Minutes, as the formatter prints them after a colon.
            if (minute >= 0 || !read_digits(t, 2, &v, nullptr)) return 0;
            minute = v;
          } else if (n == 2) {
            if (month >= 0 || !read_digits(t, 2, &v, nullptr) || v < 1 || v > 12) return 0;
            month = v - 1;
          } else if (n == 3) {
            if (month >= 0) return 0;
            int m = match_month(t, 3, coll);
            if (m < 0) return 0;
            // Steps byte by byte so that t cannot pass the end of a text shorter than the name.
            for (int i = 0; i < 3; ++i) {
              if (*t == '\0') return 0;
              ++t;
            }
            month = m;
          } else {
            return 0;
          }
          break;
        case 'D':
          if (day >= 0 || n != 2 || !read_digits(t, 2, &v, nullptr)) return 0;
          // Like the hour, minute and second, the day is not range-checked here; fill_parts does
          // that once all fields are known.
          day = v;
          break;
        case 'H':
          if (hour >= 0 || n != 2 || !read_digits(t, 2, &v, nullptr)) return 0;
          hour = v;
          break;
        case 'N':
          if (minute >= 0 || n != 2 || !read_digits(t, 2, &v, nullptr)) return 0;
          minute = v;
          break;
        case 'S':
          if (n == 2) {
            if (second >= 0 || !read_digits(t, 2, &v, nullptr)) return 0;
            second = v;
          } else if (n == 3) {
            if (micro >= 0 || !read_digits(t, 3, &v, &count)) return 0;
            micro = v * 1000;
            // Missing digits count as trailing zeros of a fraction: "5" gives 5000 and then 500000
            // microseconds, half a second, while "005" stays at 5000.
            for (size_t i = count; i < 3; ++i) micro *= 10;
          } else {
            return 0;
          }
          break;
        case 'A': {
          if (marker != 0 || n != 2) return 0;
          const DateNameTables* names = date_names_current();
          if (marker_at(t, names->morning, coll) || marker_at(t, kMorningMarker, coll)) {
            marker = 1;
          } else if (marker_at(t, names->afternoon, coll) || marker_at(t, kAfternoonMarker, coll)) {
            marker = 2;
          } else {
            return 0;
          }
          t += 2;
          break;
        }
        default:
          return 0;
      }
      continue;
    }
    char c = *p++;
    if (c == ' ') {
      // A blank in the picture demands nothing of the text, yet it ends the effect of an earlier
      // colon on the next MM.
      last_literal = c;
      continue;
    }
    // The three date separators stand for one another, so a picture with '-' also reads
    // "2024/03/05".
    if (c == '-' || c == '.' || c == '/') {
      if (*t != '-' && *t != '.' && *t != '/') return 0;
    } else if (*t != c) {
      return 0;
    }
    ++t;
    last_literal = c;
  }
  skip_blanks(t);
  // Text left over after the picture is a refusal, not something to ignore.
  if (*t != '\0') return 0;

  if (hour < 0) hour = 0;
  // 12 AM becomes hour 0 and 13 AM is refused; 3 PM becomes 15, while 12 PM and hours already past
  // noon stay as they are.
  if (marker == 1) {
    if (hour > 12) return 0;
    if (hour == 12) hour = 0;
  } else if (marker == 2 && hour < 12) {
    hour += 12;
  }
  // Fields the text did not give come from today; the whole date is checked, so that a
  // day that does not exist in today's month or year is refused as well.
  return fill_parts(year >= 0 ? year : today.year, month >= 0 ? month : today.month,
                     day >= 0 ? day : today.day, hour, minute >= 0 ? minute : 0, second >= 0 ? second : 0,
                     micro >= 0 ? micro : 0, out)
             ? 1
             : 0;
}

// ---- free-form parsing ----

namespace {

// The digit count is kept because the value alone cannot tell "24", a short year, from "0024", a
// year written in full.
struct PendingNumber {
  int64_t value;
  size_t digits;
};

// After a number, marker or name: one character that is neither a letter nor a digit.
void consume_separator(const char*& t, const Collation* coll) {
  if (*t != '\0' && !is_digit(*t) && !is_letter_or_lead(coll, *t)) ++t;
}

bool is_time_separator(char c) { return c == ':' || c == '.'; }

}  // namespace

int date_parse_free(const char* text, DateParts* out, DateOrder order, const Collation* coll,
                    int32_t century_cutoff) {
  // Works in two passes: the loop takes out times, markers and names and collects the remaining
  // numbers in pending; afterwards their count, their digits and the order decide which is year,
  // month and day.
  if (!text) return 0;
  DateParts today;
  date_parts_today(&today);
  const char* t = text;
  skip_blanks(t);
  if (*t == '\0') return 0;

  PendingNumber pending[DATE_MAX_FREE_NUMBERS];
  int count = 0;
  // A lone packed number (YYMM or MMYY) reads by the order asked for, even though a
  // leading number of four or more digits otherwise turns the order to year first.
  const DateOrder asked_order = order;
  bool month_named = false, day_set = false, time_read = false;
  int marker = 0;
  int64_t month = -1, day = -1;
  int64_t hour = 0, minute = 0, second = 0, micro = 0;

  for (;;) {
    skip_blanks(t);
    if (*t == '\0') break;
    char word[DATE_MAX_WORD + 1];
    int64_t index;
    size_t length;
    DateWordKind kind = date_classify_word(t, coll, word, &index, &length);
    switch (kind) {
      case DATE_WORD_NUMBER: {
        if (count >= DATE_MAX_FREE_NUMBERS) return 0;
        size_t digits = 0;
        while (digits < length && is_digit(t[digits])) ++digits;
        // Steps over a suffix such as "st" along with the digits.
        t += length;
        char separator = '\0';
        if (*t != '\0' && !is_digit(*t) && !is_letter_or_lead(coll, *t)) separator = *t++;
        pending[count++] = PendingNumber{index, digits};
        // A colon makes the number before it an hour. A point does so only after the fourth
        // pending number, so in "31.12.2024 10.30" the first points separate the date and the last
        // one starts the time.
        if (separator == ':' || (separator == '.' && count == 4)) {
          if (time_read) return 0;
          time_read = true;
          hour = pending[--count].value;
          if (!read_digits(t, 18, &minute, nullptr)) return 0;
          // The separator is taken only with a digit behind it, so the point ending "10:30." is
          // left to consume_separator.
          if (is_time_separator(*t) && is_digit(t[1])) {
            ++t;
            read_digits(t, 18, &second, nullptr);
            if (is_time_separator(*t) && is_digit(t[1])) {
              ++t;
              int64_t fraction = 0;
              size_t used = 0;
              while (is_digit(*t)) {
                // Digits beyond the sixth are read but dropped: .1234567 gives 123456
                // microseconds.
                if (used < 6) {
                  fraction = fraction * 10 + (*t - '0');
                  ++used;
                }
                ++t;
              }
              for (size_t i = used; i < 6; ++i) fraction *= 10;
              micro = fraction;
            }
          }
          consume_separator(t, coll);
        } else if (month_named && !day_set && digits <= 2) {
          // After a month name a number of one or two digits is the day. In "March 5 2024" the 5
          // is taken here and 2024 stays pending as the year.
          day = pending[--count].value;
          day_set = true;
        } else if (!month_named && count == 1 && digits >= 4) {
          // Makes "2024-03-05" read the same under every requested order.
          order = DATE_ORDER_YMD;
        }
        break;
      }
      case DATE_WORD_MONTH:
        if (month_named) return 0;
        month_named = true;
        month = index;
        // In day-first order the number just before the month name is the day, so "5 March 2024"
        // sets 5 here; a month name with no number before it is refused.
        if (order == DATE_ORDER_DMY && !day_set) {
          if (count == 0) return 0;
          day = pending[--count].value;
          day_set = true;
        }
        t += length;
        consume_separator(t, coll);
        break;
      // The day name is skipped without being compared with the date.
      case DATE_WORD_DAY_NAME:
        t += length;
        consume_separator(t, coll);
        break;
      case DATE_WORD_MORNING:
      case DATE_WORD_AFTERNOON:
        if (marker != 0) return 0;
        marker = kind == DATE_WORD_MORNING ? 1 : 2;
        // For "3pm" no colon has marked the time, so the latest pending number becomes the hour:
        // 3, then 15. A marker with neither a time nor a number before it is refused.
        if (!time_read) {
          if (count == 0) return 0;
          hour = pending[--count].value;
          time_read = true;
        }
        if (marker == 1) {
          if (hour > 12) return 0;
          if (hour == 12) hour = 0;
        } else if (hour < 12) {
          hour += 12;
        }
        t += length;
        consume_separator(t, coll);
        break;
      default:
        // One unknown word or stray sign refuses the whole text.
        return 0;
    }
  }

  // Assign the pending numbers to the date fields.
  int64_t year = -1;
  size_t year_digits = 0;
  bool two_digit_year = false;  // a year written as part of a run of digits (YYMMDD)
  int64_t month_number = -1;
  if (month_named) {
    if (count == 1) {
      // With the month named and at most one number left over, that number is the year.
      year = pending[0].value;
      year_digits = pending[0].digits;
    } else if (count == 2) {
      if (day_set) return 0;
      // The fields that are left, in the order's sequence without the month.
      bool year_first = order == DATE_ORDER_YMD;
      const PendingNumber& y = year_first ? pending[0] : pending[1];
      const PendingNumber& d = year_first ? pending[1] : pending[0];
      year = y.value;
      year_digits = y.digits;
      day = d.value;
      day_set = true;
    } else if (count > 2) {
      return 0;
    }
  } else if (count == 1) {
    const PendingNumber& n = pending[0];
    int64_t v = n.value;
    // 20240305 splits into day 5, month 3 and year 2024. 240305 gives the year 24, which goes
    // through the cutoff below.
    if (n.digits == 6 || n.digits == 8) {
      day = v % 100;
      month_number = (v / 100) % 100;
      year = v / 10000;
      two_digit_year = n.digits == 6;
      year_digits = n.digits == 6 ? 2 : 4;
    } else if (n.digits == 4) {
      // "2405" in year-first order and "0524" in the others both mean May of year 24, with the day
      // set to 1.
      if (asked_order == DATE_ORDER_YMD) {
        year = v / 100;
        month_number = v % 100;
      } else {
        month_number = v / 100;
        year = v % 100;
      }
      two_digit_year = true;
      year_digits = 2;
      day = 1;
    } else {
      return 0;
    }
    day_set = true;
  } else if (count == 2) {
    // Two numbers are day and month in day-first order, and year and month in year-first order;
    // month-first order refuses them.
    if (order == DATE_ORDER_MDY) return 0;
    if (order == DATE_ORDER_DMY) {
      day = pending[0].value;
      day_set = true;
    } else {
      year = pending[0].value;
      year_digits = pending[0].digits;
    }
    month_number = pending[1].value;
  } else if (count == 3) {
    const PendingNumber *y, *m, *d;
    if (order == DATE_ORDER_YMD) {
      y = &pending[0], m = &pending[1], d = &pending[2];
    } else if (order == DATE_ORDER_MDY) {
      m = &pending[0], d = &pending[1], y = &pending[2];
    } else {
      d = &pending[0], m = &pending[1], y = &pending[2];
    }
    year = y->value;
    year_digits = y->digits;
    month_number = m->value;
    day = d->value;
    day_set = true;
  } else if (count > 3) {
    return 0;
  }
  if (month_number >= 0) {
    if (month_number < 1 || month_number > 12) return 0;
    month = month_number - 1;
  }
  // A year written as "0024" has four digits and stays the year 24, whereas "24" goes through the
  // cutoff.
  if (year >= 0 && year < 100 && (two_digit_year || year_digits < 3)) {
    year = year_from_two_digits(year, century_cutoff);
  }
  // A date given in part starts on the first of its month; a time alone keeps today.
  bool date_given = month >= 0 || year >= 0;
  // "2024-03" becomes 1 March 2024, while "10:30" alone means today at 10:30.
  if (!day_set) day = date_given ? 1 : today.day;
  return fill_parts(year >= 0 ? year : today.year, month >= 0 ? month : today.month, day, hour, minute,
                     second, micro, out)
             ? 1
             : 0;
}

DateTime32 date_parse_free_datetime32(const char* text, DateOrder order, const Collation* coll,
                                      int32_t century_cutoff) {
  DateParts parts;
  // A refused text shows up as the value 0; callers that need a separate success flag have
  // date_parse_free.
  if (!date_parse_free(text, &parts, order, coll, century_cutoff)) return 0;
  return date_from_parts(parts);
}

DateTime32 date_parse_default(const char* text, const Collation* coll) {
  return date_parse_free_datetime32(text, g_default_date_order, coll, DATE_DEFAULT_CENTURY_CUTOFF);
}

int date_parse_free_timestamp(const char* text, Timestamp64* out, DateOrder order, const Collation* coll,
                              int32_t century_cutoff) {
  DateParts parts;
  // On refusal out keeps its earlier contents, so the return value has to be checked before it is
  // used.
  if (!date_parse_free(text, &parts, order, coll, century_cutoff)) return 0;
  date_timestamp_from_parts(parts, out);
  return 1;
}
