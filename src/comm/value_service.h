// The engine's value service: what the SQL language component asks of the engine through
// ComponentHost::query_value_service (runtime/component_host.h). It answers built-in
// function names from the function catalogue (values/function_tables.h), matching a name
// through the current database's collation; makes the salted digest of a secret; writes a
// 64-bit number as decimal text. The notes of generated procedure calls go to the
// connection's recording routines, which are not built yet: they report "service not
// available".
//
// One object per process, created on the first request and kept until exit; the engine
// hands it to the component host with comm_install_value_service before components start.
//
// Thread-safety: the object has no mutable state; any task may call it at once. The text of
// number_to_text lives in a per-thread buffer, valid until the thread's next call.
#pragma once

class ComponentHost;
class ValueService;

// The process's value service (created on first use; never null).
ValueService* comm_value_service();

// Makes the host answer query_value_service with the engine's value service. At start-up,
// before the SQL language component is initialised.
void comm_install_value_service(ComponentHost* host);
