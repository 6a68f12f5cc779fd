// What the lower folders need of query execution is declared with its callers:
// PlanServices (values/plan_services.h), which the execution module implements.
#pragma once

#include "values/plan_services.h"
