// What the connection properties need of a communication link (comm_*) is declared in
// runtime/comm_link_services.h; the communication layer installs it.
#pragma once

#include "runtime/comm_link_services.h"
