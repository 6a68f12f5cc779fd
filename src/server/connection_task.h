// What the task package reads of a connection when a task starts to serve it
// (conn_database, conn_serving_task, conn_last_error) is declared in
// runtime/connection_services.h; the connection module installs it.
#pragma once

#include "runtime/connection_services.h"
