// Test double of the task module's error-state and unwind services (test_double_tasks.cpp).
#pragma once

#include <functional>

// Runs work inside a recovery frame of the calling thread: 0, or the fatal unwind code.
int test_run_in_recovery_frame(const std::function<void()>& work);
// The current object name that err_raise_for_object uses (nullptr = none).
void test_set_object_name(const char* name);
// Clears the calling thread's error state and frees its saved copies.
void test_reset_error_state();
