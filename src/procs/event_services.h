// What the system functions need of events and procedures is declared where they are
// called, in the value layer: values/event_services.h (evr_*, evh_*) and
// values/procedure_services.h (proc_*); conn_event_run is in runtime/connection_services.h.
// The procedures module installs them.
#pragma once

#include "runtime/connection_services.h"
#include "values/event_services.h"
#include "values/procedure_services.h"
