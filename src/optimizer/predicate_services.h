// What predicates need of query execution, which owns table instances: whether the table
// behind a column reader accepts search arguments (a comparison or range on its column can
// then choose an index or key range), and which stored column a column-reference node
// reads (the statistics key their estimates and feedback by it). Execution installs the implementation with
// pred_set_table_services at start-up.
//
// Until an implementation is installed, the routine records "service not available"
// (internal error row 291) and answers false. Predicates ask only for column readers with
// an owner record (pred_column_owner).
//
// Thread-safety: pred_set_table_services is called once at start-up, before tasks run.
#pragma once

class ColumnDef;
struct ExprNode;

class PredicateTableServices {
 public:
  virtual ~PredicateTableServices() = default;
  // Whether the table instance `owner` accepts search arguments.
  virtual bool table_accepts_search_arguments(const void* owner);
  // The column of a table definition that the column-reference node reads, or null (not a
  // column reference of a defined table).
  virtual ColumnDef* column_of(const ExprNode* node);
};

// Installs (or, with nullptr, removes) the implementation.
void pred_set_table_services(PredicateTableServices* services);
// The installed implementation, or the "not available" one; never null.
PredicateTableServices* pred_table_services();
bool pred_table_accepts_search_arguments(const void* owner);
