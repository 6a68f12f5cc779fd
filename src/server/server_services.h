// What the lower folders need of the server object (srv_*) is declared in
// runtime/server_services.h; the server module installs it.
#pragma once

#include "runtime/server_services.h"
