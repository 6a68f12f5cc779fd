// Test helpers of the error model over the task package, and the test double of the one
// task-module service the error model uses that the task module does not offer yet (the
// current object name, test_double_tasks.cpp).
#pragma once

#include <functional>

// Runs body inside a task of the task package (thread mode) and returns when it ended.
void test_run_in_task(const std::function<void()>& body);
// Runs work inside a recovery frame of the current task: 0, or the fatal unwind code.
int test_run_in_recovery_frame(const std::function<void()>& work);
// The current object name that err_raise_for_object uses (nullptr = none).
void test_set_object_name(const char* name);
// Clears the current error state and frees its saved copies.
void test_reset_error_state();
