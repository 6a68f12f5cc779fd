// Test double for the expression-node module's generic conversion routine until that
// module is merged: it only marks that it ran, so tests can see the installed routine.
#include "values/expr_node.h"

int g_test_conversion_calls = 0;

void expr_eval_conversion(ExprNode*) { ++g_test_conversion_calls; }
