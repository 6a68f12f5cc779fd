// The client channel is declared with the value layer, its lowest user.
#pragma once
#include "values/client_channel.h"
