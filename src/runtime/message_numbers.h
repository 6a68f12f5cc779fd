// Message numbers the code refers to by name. The texts live in the message catalog.
#pragma once

#include <cstdint>

// Month and day names used by date formatting and parsing (loaded by date_names_load):
// twelve long month names, twelve short month names, seven long and seven short day
// names (Sunday first), then the morning and afternoon markers.
inline constexpr uint32_t MSG_DATE_LONG_MONTH_FIRST = 6567;   // 6567..6578 January..December
inline constexpr uint32_t MSG_DATE_SHORT_MONTH_FIRST = 6579;  // 6579..6590 Jan..Dec
inline constexpr uint32_t MSG_DATE_LONG_DAY_FIRST = 6591;     // 6591..6597 Sunday..Saturday
inline constexpr uint32_t MSG_DATE_SHORT_DAY_FIRST = 6598;    // 6598..6604 Sun..Sat
inline constexpr uint32_t MSG_DATE_MORNING_MARKER = 6605;     // "AM"
inline constexpr uint32_t MSG_DATE_AFTERNOON_MARKER = 6606;   // "PM"
