// The statement side of the explain functions in the server: statement texts are parsed and
// bound as the connection's own statements are (statements/statement_execution.h), printed
// back as SQL, and released with their tables. Installed with the engine's services.
#pragma once

void srv_install_explain_statements();
void srv_remove_explain_statements();
