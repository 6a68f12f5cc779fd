// The description of a join order for optimizer capture (optimizer/optimizer_capture.h):
// opt_describe_order walks an order from its last member back to its first through the
// predecessor links and (a) writes one table-58 row per join step and one per member, linked
// into a tree by parent row numbers, and (b) writes an XML document of the order as a
// left-deep join tree into the capture record's decision value, through XmlWriter and
// StringSink, while the connection stores plans (capture_store_plans).
//
// The document (names are ours, documented in exec/README.md):
//   <?xml ...?><optimizer_decisions version="1">
//     <header producer="Rowan" shape="left-deep join order"/>
//     <node kind="statement" label="statement" value1="n" value2="n" description="...">
//         <node kind="join" label="<method>" ...><details>estimates, predicates</details>
//           ...the predecessor's subtree...  (inside a sort node when an ordered method
//                                             sorts that input)
//           <node kind="predicates" label="filter" value1="n" value2="n"   (when the table
//                 description="estimate predicates"><details>...</details>  has any)
//             <node kind="table" label="index|scan" value1="<table>" value2="<correlation>"
//                   description="<index>|table scan"><details>...</details></node>
//           </node>
//         </node>
// One join node per join step (join method codes 1 to 11); a member placed first (code 12)
// has only its table node; a member never placed (code 13) writes nothing. Names come from
// users and go through the writer's escaping (attributes and CDATA text alike). Predicates
// print as SQL with their estimate as a comment (ExprPrinter), one per line, so a literal or
// name holding markup characters reads back unchanged.
//
// The capture's text services (statement text, the description) are installed by
// exec_install_optimizer_capture.
//
// Thread-safety: one description per call, on the task optimising the statement.
#pragma once

#include <cstdint>
#include <string>

class JoinGroup;
class JoinMember;
struct OptcapStatement;
struct StatementPlan;
class XmlWriter;
class TextSink;

// Fixed names and texts of the decision document.
inline constexpr const char OPTCAP_XML_DOCUMENT[] = "optimizer_decisions";
inline constexpr const char OPTCAP_XML_VERSION_ATTRIBUTE[] = "version";
inline constexpr const char OPTCAP_XML_VERSION[] = "1";
inline constexpr const char OPTCAP_XML_HEADER[] = "header";
inline constexpr const char OPTCAP_XML_PRODUCER_ATTRIBUTE[] = "producer";
inline constexpr const char OPTCAP_XML_PRODUCER[] = "Rowan";
inline constexpr const char OPTCAP_XML_SHAPE_ATTRIBUTE[] = "shape";
inline constexpr const char OPTCAP_XML_SHAPE[] = "left-deep join order";
inline constexpr const char OPTCAP_XML_NODE[] = "node";
inline constexpr const char OPTCAP_XML_DETAILS[] = "details";
// The five attributes of a node, in their order.
inline constexpr const char* const OPTCAP_XML_NODE_ATTRIBUTES[5] = {"kind", "label", "value1", "value2",
                                                                     "description"};
// Node kinds.
inline constexpr const char OPTCAP_KIND_STATEMENT[] = "statement";
inline constexpr const char OPTCAP_KIND_SORT[] = "sort";
inline constexpr const char OPTCAP_KIND_JOIN[] = "join";
inline constexpr const char OPTCAP_KIND_PREDICATES[] = "predicates";
inline constexpr const char OPTCAP_KIND_TABLE[] = "table";
inline constexpr const char OPTCAP_KIND_GROUP[] = "group";
// Labels and fixed texts.
inline constexpr const char OPTCAP_LABEL_STATEMENT[] = "statement";
inline constexpr const char OPTCAP_LABEL_SORT[] = "sort";
inline constexpr const char OPTCAP_LABEL_PREDICATES[] = "filter";
inline constexpr const char OPTCAP_LABEL_INDEX[] = "index";
inline constexpr const char OPTCAP_LABEL_SCAN[] = "scan";
inline constexpr const char OPTCAP_LABEL_GROUP[] = "nested join group";
inline constexpr const char OPTCAP_SCAN_TEXT[] = "table scan";
inline constexpr const char OPTCAP_STATEMENT_DESCRIPTION[] = "captured statement";
inline constexpr const char OPTCAP_JOIN_DESCRIPTION[] = "join step";
inline constexpr const char OPTCAP_PREDICATES_DESCRIPTION[] = "estimate predicates";
inline constexpr const char OPTCAP_ESTIMATES_OPENING[] = "estimated rows ";
inline constexpr const char OPTCAP_SEPARATOR[] = "; ";
inline constexpr const char OPTCAP_PREDICATE_SEPARATOR[] = "\n";
// Cost component labels (each after its figure, in milliseconds: the microseconds divided by
// OPTCAP_TIME_SCALE).
inline constexpr const char* const OPTCAP_COST_LABELS[4] = {" ms read", " ms write", " ms processor", " ms total"};

// The describe visitor of one order (fields in the order the capture rules name them).
struct OptcapDescribeVisitor {
  void* connection = nullptr;
  std::string* output = nullptr;
  TextSink* sink = nullptr;
  XmlWriter* writer = nullptr;
  OptcapStatement* record = nullptr;
  bool xml = false;
  uint32_t parent = 0;
  uint32_t member_rows = 0;
  uint32_t statement_number = 0;
};

// Describes the order ending at `last` of `group` (see above); the member-row count goes
// into the record.
void opt_describe_order(JoinGroup* group, JoinMember* last, OptcapStatement* record);
// Writes one table-58 row for a member or (join_step) for the join step that joins it;
// answers the row number (0 when none was written).
uint32_t opt_capture_row(OptcapDescribeVisitor* visitor, bool join_step, JoinMember* member);

// The plan of a captured statement into table 53 (plan text and XML plan).
void exec_capture_plan(OptcapStatement* record, StatementPlan* plan);

// Installs (removes) the capture's text services.
void exec_install_optimizer_capture();
void exec_uninstall_optimizer_capture();
