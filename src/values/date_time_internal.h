// The date module's internals moved with the calendar library to the runtime.
#pragma once

#include "runtime/date_time_internal.h"
