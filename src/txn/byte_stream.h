// The stream of log and undo records the type operations read and write is declared with
// them: values/byte_stream.h; the log implements it.
#pragma once

#include "values/byte_stream.h"
