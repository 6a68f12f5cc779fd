// The server's start-up values moved down to runtime/server_settings.h, where the storage
// code and the runtime read them; the host sets them while it reads its command line.
#pragma once

#include "runtime/server_settings.h"
