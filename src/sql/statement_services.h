// What the SQL front end needs of statement execution: the statement-trace hook called
// before the parser abandons a statement at a syntax error, and what the engine-side bind
// calls (sql_bind_core, sql_engine_calls.h) need of the statement being bound, its outer
// statement and the current connection's statement heap. Statement execution installs the
// implementation with stmt_set_services at start-up; stmt_no_op forwards to it.
//
// Until an implementation is installed, every member records "service not available"
// (internal error row 291) and answers its failure value (false, 0, null); the syntax
// error a parser has pending replaces that record.
//
// Thread-safety: stmt_set_services is called once at start-up, before tasks run; the
// members run in the task of the connection whose statement is parsed or bound.
#pragma once

#include <cstdint>

class BindCatalog;
class BindConnection;
class BindHostVariables;
class HeapAllocatorObject;
struct StatementRecord;

// One bind's view of statement execution: the binder's interfaces of the current database
// and connection, the outer statement's host variables and the allocators of the heaps
// the bound statement's nodes and its table list belong to.
struct SqlBindSite {
  BindCatalog* catalog;
  BindConnection* connection;
  BindHostVariables* host_variables;      // the outer statement's bind record, or null
  HeapAllocatorObject* node_allocator;    // near the outer statement's plan heap (else near the statement)
  HeapAllocatorObject* second_allocator;  // near the outer statement: the table list
  bool outer_unfinished;                  // the outer statement has flag 0x1000: no second stage
  bool has_plan;                          // the statement still has its plan record
};

class StatementServices {
 public:
  virtual ~StatementServices() = default;
  // stmt_no_op; the base implementation is the "not available" answer.
  virtual void no_op(void* context);

  // The site of binding `statement` under `outer` (null: none); false when there is none.
  // release_bind_site gives back the allocators the site holds.
  virtual bool bind_site(StatementRecord* outer, StatementRecord* statement, SqlBindSite* out);
  virtual void release_bind_site(SqlBindSite* site);
  // The current connection's statement heap: whether it has one; its QueueLock, held for a
  // whole bind (release hands it to a waiter); its page count and owner number; the
  // connection's bind nesting word.
  virtual bool has_statement_heap();
  virtual void lock_statement_heap();
  virtual void unlock_statement_heap();
  virtual uint32_t statement_heap_pages();
  virtual int32_t statement_heap_owner();
  virtual uint32_t* bind_nesting();
  // Adds the pages a bind took (or gave back) to one of the database's two page counters.
  virtual void add_bind_pages(int64_t pages, bool second_counter);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void stmt_set_services(StatementServices* services);
// The installed implementation, or the "not available" one; never null.
StatementServices* stmt_services();

// The statement-trace hook of the connection `context`, called before the parser unwinds.
void stmt_no_op(void* context);
