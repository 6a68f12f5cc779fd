// Where the tests find the character-set conversion library: it is built beside the engine,
// in <build>/src/values/icu_conv; the directory is searched upwards from the test program.
#pragma once

#include <string>

// The directory holding librowan_charconv.so, or "" when none is found.
std::string library_directory();
