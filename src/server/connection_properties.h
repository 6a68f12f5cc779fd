// The connection services the counters and connection properties read are declared where
// their lowest caller is, in runtime/connection_services.h (conn_*) and
// runtime/request_log_services.h (rlog_request_name); the connection module installs them.
#pragma once

#include "runtime/connection_services.h"
#include "runtime/request_log_services.h"
