// The row frame (the row layer's cursor over stored values) and the row services are
// declared with the type operations that use them: values/row_frame.h.
#pragma once

#include "values/row_frame.h"
