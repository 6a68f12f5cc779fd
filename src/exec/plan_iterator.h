// The plan class root and the plan iterator, as far as expression evaluation reaches into
// plans, are declared with the expressions: values/plan_iterator.h; execution implements them.
#pragma once

#include "values/plan_iterator.h"
