// What the lower folders need of the statistics is declared with its callers:
// StatisticsServices (values/statistics_services.h), which the statistics module
// implements.
#pragma once

#include "values/statistics_services.h"
