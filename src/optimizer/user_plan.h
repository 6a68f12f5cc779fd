// User-supplied plans: a tagged text that forces, group by group and level by level, the
// member placed and its strategy (join-method code and index name). Grammar (tags in
// strategy_constants.h; blanks between elements are skipped):
//
//   <plan>                              (the driver's root tag)
//     <group>                           one per searched group, nested groups first
//       <level>                         one per level, outermost first
//         <member>1</member>            member number, or -1 to use the name
//         <name>d1</name>               correlation name (letter case ignored)
//         <method>12</method>           JOIN_METHOD code (12 for the first member)
//         <index>pk_d1</index>          index name (exact), *scan* for a table scan,
//       </level>                        - for a strategy without a path (a group)
//     </group>
//   </plan>
//
// A malformed element, a member that is not a candidate, or a forced strategy that does not
// exist leaves the group without an order: error row 151.
//
// Thread-safety: a reader belongs to one statement's optimizer.
#pragma once

#include <cstdint>

#include "runtime/stream_frame.h"
#include "values/value_stream.h"

class JoinGroup;
class JoinMember;
class QueryOptimizer;
struct ExprNode;

// A reader of tagged text over a byte window, with a failure mark.
class TokenReader {
 public:
  StreamFrame frame{};
  TagReader tags{};
  bool failed = false;
  char* owned = nullptr;  // a copy of the text the reader owns (opt_open_user_plan_node)
};

// Over `n` bytes at `text` (which must outlive the reader).
void tok_init(TokenReader* reader, const char* text, uint32_t n);
void tok_skip_blanks(TokenReader* reader);
// 1 on a match; 0 (and the failure mark) otherwise.
int tok_expect_open(TokenReader* reader, const char* name);
int tok_expect_close(TokenReader* reader, const char* name);
// The element `name` holding an integer / a text (at most 127 characters).
bool tok_read_int_element(TokenReader* reader, const char* name, int32_t* out);
bool tok_read_text_element(TokenReader* reader, const char* name, char* out, uint32_t room);

// The statement's plan: opened over the text (expects the root tag) and closed (expects the
// root's close tag). Open answers false (error 151 recorded) when the root tag is missing.
bool opt_open_user_plan(QueryOptimizer* optimizer, const char* text, uint32_t n);
bool opt_close_user_plan(QueryOptimizer* optimizer);
// The same over the value of the statement's plan node (a string value, at most
// OPT_PLAN_FILE_MAX_BYTES bytes; the reader keeps its own copy).
bool opt_open_user_plan_node(QueryOptimizer* optimizer, ExprNode* text);
TokenReader* opt_user_plan_reader(const QueryOptimizer* optimizer);

struct PlanStep {
  bool present = false;     // false: no plan is being read
  int32_t position = -1;    // forced candidate position
  int32_t method = 0;       // forced JOIN_METHOD code
  char index[128] = {};     // forced index name
};
// 1 success (step->present false without a plan), 0 when the element is bad.
int opt_read_plan_step(TokenReader* reader, JoinGroup* group, JoinMember** candidates, uint32_t count, PlanStep* step);
// The position among the candidates, or -1.
int32_t opt_find_plan_member(JoinGroup* group, int32_t number, const char* name, JoinMember** candidates,
                             uint32_t count);
