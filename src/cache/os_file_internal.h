// Test hooks of the file layer.
#pragma once

#include <cstdint>

// Limits the names file_make_temp tries (0 restores the normal 65,536).
void test_file_set_temp_attempts(uint32_t attempts);
