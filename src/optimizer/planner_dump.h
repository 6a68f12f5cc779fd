// A debugging dump of a planner tree: every planner with its kind, mode and members, each
// query block's predicates with their table sets, its outer-join links with their sides
// and dependency sets, and its join groups with their members and predicate sets. Tables
// are written by correlation name (a member without one as its planner's class and
// position), predicates as p<i> by their position in the list that holds them.
//
// Used by the tests and by developers; the text is not a stable format.
#pragma once

#include <string>

class BasePlanner;

// Appends the dump of the planner and everything under it to `out`.
void planner_dump(const BasePlanner* planner, std::string* out);
