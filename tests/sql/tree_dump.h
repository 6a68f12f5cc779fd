// Test helper: prints a parse tree as a compact S-expression, so that grammar tests can
// state the expected tree shape as one line of text.
#pragma once

#include <string>

struct ParseNode;
struct StatementRecord;

std::string dump_node(const ParseNode* node);
// "<kind> <detail>"
std::string dump_statement(const StatementRecord* statement);
