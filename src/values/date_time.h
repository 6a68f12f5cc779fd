// The calendar library (DateTime32, Timestamp64, DateParts, the clocks) lives in the runtime,
// whose message log, system information and component host read the time through it.
#pragma once

#include "runtime/date_time.h"
