// The statement heap of a connection and the compilation contexts that live in it.
//
// Every connection owns at most one statement heap: a pageable heap of its database
// (runtime/pageable_heap.h) holding what outlives one statement but belongs to the
// connection alone: its SQL variables, the scopes of running procedures, the positional
// result variables and the compilation contexts in which procedure statements, assignments
// and arguments are translated and evaluated. The heap's first block is its
// StatementScope, through which everything else in it is reached.
//
// Protocol: every user enters with scope_statement_heap and leaves with
// scope_statement_heap_leave, one leave per entry on every path. The first entry creates
// the heap; an entry while nobody is inside reads a written-out heap back (at other
// addresses: every pointer inside it is relocated by its block's tag). When the last user
// leaves, a heap of more than STATEMENT_HEAP_RESIDENT_PAGES pages is written out, a smaller
// one stays in memory (CONN_FLAG_HEAP_RESIDENT set). Pointers into the heap are valid only
// until the matching leave; none may be kept outside it across a leave.
//
// Relocation: every record this module keeps in the heap has its pointer fields
// registered for its tag (scope_register_relocation, run before the first heap is made).
// The records of later parts (variables, procedure scopes) register theirs and name their
// tags with scope_register_heap_record. A heap holding a block of a tag nobody named (a
// record whose pointers are not known) is never written out: it stays in memory, since
// reading it back elsewhere would leave such pointers aimed at freed memory.
//
// The connection's heap slot (the reference, the nesting count) lives in the connection
// record of the server, reached through StatementHeapServices; the resident flag is the
// connection's flag CONN_FLAG_HEAP_RESIDENT (runtime/connection_flags.h).
//
// Thread-safety: a statement heap is used only by the task that serves its connection, one
// task at a time: the nesting count and the flag need no lock. Registration is done once.
#pragma once

#include <cstdint>

#include "optimizer/expr_translate.h"
#include "runtime/pageable_heap.h"

class Connection;
class StatementContext;
class ValueBuffer;
class ValueBufferCore;
struct TextPiece;

// A heap of more pages than this is written out when its last user leaves.
inline constexpr uint32_t STATEMENT_HEAP_RESIDENT_PAGES = 5;
// Bit 0 of an XlateScope's flags: nodes registered from now on are transient (they go to
// the list that scope_compile_context_close recycles). Clear: they live as long as the
// heap.
inline constexpr uint32_t XLATE_TRANSIENT = 1;
// Parse-node kinds that a compilation context translates as a predicate when they are used
// as a value (StatementExprContext::predicate_value).
bool scope_kind_is_predicate(int32_t kind);

// The connection's part of its statement heap.
struct StatementHeapSlot {
  // heap: the StatementScope while in memory, the page-out reference while written out,
  // 0 without a heap. `uses` is not used (the nesting count below is the protocol's).
  PageableHeapRef ref;
  int16_t nesting = 0;  // users inside the heap
};

// What statement execution asks of the connection layer for its heap.
class StatementHeapServices {
 public:
  virtual ~StatementHeapServices() = default;
  // The connection's heap slot; "not available" (291) and null until installed.
  virtual StatementHeapSlot* slot(Connection* connection);
};
// Installs (or, with nullptr, removes) the implementation; set at start-up.
void scope_set_heap_services(StatementHeapServices* services);
StatementHeapServices* scope_heap_services();

// The first block of every statement heap (heap tag 46).
struct StatementScope {
  uint16_t positional_count;       // positional result variables now defined
  uint16_t positional_drop_start;  // range the next positional lookup drops when asked
  uint16_t positional_high_mark;   // highest positional number looked up so far
  uint32_t drop_pending;           // set before each statement a procedure dispatches
  void* positional_groups;         // list of positional groups
  void* variables;                 // ordered list of variable nodes
  void* free_variable_nodes;       // recycled variable nodes
  StatementContext* procedure_context;  // statement context of the cached compilation context
  StatementContext* scope_context;      // made with the heap; its builder is the heap's own context's
  void* record_scopes;             // record scopes of running procedure blocks
  void* trigger_firing;            // firing record of the running trigger
  void* reserved;                  // zero
  void* java_record;               // the connection's Java state kept in the heap
};

// The compilation context of a statement heap (heap tag 209): a translation context whose
// nodes, translation scope (tag 208), builder (tag 207) and statement context (tag 41) all
// live in the heap.
class StatementExprContext final : public XlateContext {
 public:
  StatementExprContext(StatementScope* heap, XlateScope* scope, void* owner_data);
  // Destroys the statement context, releases and frees the translation scope.
  ~StatementExprContext() override;
  StatementExprContext(const StatementExprContext&) = delete;
  StatementExprContext& operator=(const StatementExprContext&) = delete;

  // ExprContext (statement(): the context's statement context once a builder is bound)
  void release_nodes() override;

  // Binds `builder` (a block of the heap) to this context: makes the context's statement
  // context and points its builder at it. False when memory ran out (417 raised).
  bool bind_builder(ExprBuilder* builder);
  // A parse node of a predicate kind used as a value: 1 when it holds, else 0; null for
  // other kinds or a predicate that does not translate.
  ExprNode* predicate_value(ParseNode* node);
  // Sub-queries met by translation run at once, on a plan of their own, instead of being
  // planned into the expression. A value (query expression): its first row's first column
  // as a constant; no row gives the failed-build result (the NULL node), a second row error
  // 375 and the failed-build result. EXISTS: a constant predicate, true when a row came
  // back; the error state is left as it was. Other sub-query conditions are refused (151).
  // A query that cannot be bound or planned fails with its error pending.
  ExprNode* query_value(ParseNode* query) override;
  PredicateNode* predicate_of(ParseNode* node) override;

  StatementScope* heap() const { return heap_; }
  ExprBuilder* heap_builder() const { return builder_block_; }
  StatementContext* statement_context() const { return statement_context_; }
  void* owner_data() const { return owner_data_; }
  void* procedure_statement() const { return procedure_statement_; }
  void set_procedure_statement(void* statement) { procedure_statement_ = statement; }

  // The byte offsets of the pointer fields, ended by HEAP_RELOC_END.
  static const HeapRelocOffset* relocation_offsets();

 private:
  StatementScope* heap_;
  ExprBuilder* builder_block_ = nullptr;
  StatementContext* statement_context_ = nullptr;
  void* owner_data_;
  void* procedure_statement_ = nullptr;
};

// The context a builder of a statement heap is bound to, else null.
StatementExprContext* scope_context_of(ExprBuilder* builder);

// ---- The heap --------------------------------------------------------------------------------
// Enters the current task's connection's statement heap (made on first use, read back when
// written out); null only without a connection or heap slot (291 raised).
StatementScope* scope_statement_heap();
// One leave per entry: at nesting 0 a heap of more than 5 pages is written out, else kept.
void scope_statement_heap_leave(Connection* connection);
// Makes the connection's heap (nesting 1): the scope, its statement context and the heap's
// own compilation context. Null without a heap slot.
StatementScope* scope_create_statement_heap(Connection* connection);
// Rebuilds the heap's own compilation context and the scope's statement context.
void scope_reset_statement_context(StatementScope* scope);
// The end of a connection: reads a written-out heap back, closes its contexts and frees the
// heap. Ends with nesting 0 and the resident flag clear, whatever the state was.
void scope_destroy_statement_heap(Connection* connection);
// The same on a slot the caller holds (the connection record's own end).
void scope_destroy_heap_slot(Connection* connection, StatementHeapSlot* slot);
// The heap's pages (for callers that charge them); 0 without a heap.
uint32_t scope_statement_heap_pages(StatementScope* scope);

// ---- Compilation contexts ----------------------------------------------------------------------
// The cached procedure compilation context's builder, made on first use (transient nodes).
ExprBuilder* scope_compile_context_open(StatementScope* scope, void* owner_data);
// Deletes what its translation scope owns and recycles its nodes; the context stays cached.
void scope_compile_context_close(ExprBuilder* builder);
// Frees the cached procedure compilation context, when there is one.
void scope_close_procedure_context(StatementScope* scope);
// A context for one use, not cached (transient nodes), and its end.
ExprBuilder* scope_open_transient_context(StatementScope* scope, void* owner_data);
void scope_close_transient_context(ExprBuilder* builder);
// Translates a parse node of a procedure statement in the context of `builder`; the
// statement is the context's procedure statement for the translation. With a statement,
// the node's names (its sub-queries' tables) are first bound by the front end for the
// connection, held for the translation and released after. Null on failure with the error
// pending (58 when the statement's tables do not bind).
ExprNode* scope_compile_in_scope(ExprBuilder* builder, void* procedure_statement, ParseNode* node);
ExprNode* scope_translate_node(ExprBuilder* builder, ParseNode* node);
void scope_eval_expr(ExprNode* node);
// Finishes a node with the builder's mark bit set meanwhile (nodes built carry 0x200); a
// null node gives the context's failed-build result.
ExprNode* scope_finish_marked_node(ExprBuilder* builder, ExprNode* node);

// ---- Long texts of parse trees ---------------------------------------------------------------
// One value of the chain's texts in order (of kind 92: the first piece's alone), in `heap`
// (a block of it; null: the task heap). Null when memory ran out (417 raised) or the total
// passes the 32-bit value limit.
ValueBuffer* scope_long_value_from_chunks(void* heap, const TextPiece* first, int32_t node_kind);
// The reverse: text pieces of at most `chunk_size` bytes each (heap tag 22) in `heap`,
// linked from first to last; null for an empty value, a chunk size of 0 or above 65535, or
// when memory ran out (417 raised).
TextPiece* scope_chunks_from_value(void* heap, ValueBufferCore* value, uint32_t chunk_size);
// Frees a chain of scope_chunks_from_value.
void scope_free_chunks(TextPiece* first);

// ---- Relocation ---------------------------------------------------------------------------------
// Registers the relocation data of the heap's records (idempotent; done before the first
// heap is made).
void scope_register_relocation();
// Names a tag whose records may live in a statement heap: their pointer fields registered
// (tags below HEAP_RELOC_TAG_LIMIT), or records that hold no pointer into the heap.
void scope_register_heap_record(uint16_t tag);
// Whether every used block of the heap has a named tag (the heap may be written out).
bool scope_heap_is_relocatable(StatementScope* scope);
