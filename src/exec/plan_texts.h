// The registry of plan output texts: every fixed text of plan text, XML plans and the XML
// writer is defined here once (plain English). Documented in src/exec/README.md.
#pragma once

#include <cstdint>

// XML writer.
inline constexpr const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline constexpr const char XML_CDATA_OPEN[] = "<![CDATA[";
inline constexpr const char XML_CDATA_CLOSE[] = "]]>";
// U+FFFD, written for bytes that are not valid UTF-8 and for characters XML does not allow.
inline constexpr const char XML_REPLACEMENT_CHAR[] = "\xEF\xBF\xBD";

// Plan text.
inline constexpr const char PLAN_TEXT_UNKNOWN[] = "<unknown>";
inline constexpr const char PLAN_TEXT_LIST_SEPARATOR[] = ", ";
inline constexpr const char PLAN_TEXT_BRACKET_OPEN[] = "[";
inline constexpr const char PLAN_TEXT_BRACKET_CLOSE[] = "]";
inline constexpr const char PLAN_TEXT_SUBPLAN_SEPARATOR[] = " : ";
inline constexpr const char PLAN_TEXT_TABLE_SCAN_SUFFIX[] = "<seq>";
inline constexpr const char PLAN_TEXT_INDEX_OPEN[] = "<";
inline constexpr const char PLAN_TEXT_INDEX_CLOSE[] = ">";
inline constexpr const char PLAN_TEXT_FULL_SCAN[] = " (full)";
// The cost figure of a statement or sub-plan root: the label, the sum of the root's two
// cost figures (pages and time) as a whole number, and PLAN_TEXT_BRACKET_CLOSE.
inline constexpr const char PLAN_TEXT_ESTIMATE_LABEL[] = " [cost ";
inline constexpr const char PLAN_TEXT_LINE_START[] = "\n";
inline constexpr const char PLAN_TEXT_INDENT_UNIT[] = "  ";
// Beside a hash join's text, on the side of the input its table is built from.
inline constexpr const char PLAN_TEXT_BUILD_SIDE_MARKER[] = "*";

// XML plan.
inline constexpr const char XML_PLAN_VERSION[] = "1.0";
inline constexpr const char XML_PLAN_QUERY_NAME[] = "main";
inline constexpr const char XML_PLAN_QUERY_TYPE[] = "statement";
inline constexpr const char XML_PLAN_SUBQUERY_NAME[] = "subquery";
inline constexpr const char XML_PLAN_SUBQUERY_TYPE[] = "subquery";
inline constexpr const char XML_PLAN_TITLE_START[] = "<h2>";
inline constexpr const char XML_PLAN_TITLE_END[] = "</h2>";
inline constexpr const char XML_PLAN_NAME_START[] = "<b>";
inline constexpr const char XML_PLAN_NAME_END[] = "</b>";
inline constexpr const char XML_PLAN_SEPARATOR[] = " ";
inline constexpr const char XML_PLAN_HEADING_START[] = "<h3>";
inline constexpr const char XML_PLAN_HEADING_END[] = "</h3>";
inline constexpr const char XML_PLAN_ITEM_START[] = "<br/>";
inline constexpr const char XML_PLAN_LABEL_START[] = "<i>";
inline constexpr const char XML_PLAN_LABEL_END[] = "</i> ";
// Section headings and value labels of a node's details.
inline constexpr const char XML_PLAN_HEADING_PREDICATES[] = "Predicates";
inline constexpr const char XML_PLAN_HEADING_ESTIMATES[] = "Estimates";
inline constexpr const char XML_PLAN_HEADING_MEASURED[] = "Measured";
inline constexpr const char XML_PLAN_HEADING_SORT_KEYS[] = "Sort keys";
inline constexpr const char XML_PLAN_HEADING_GROUP_KEYS[] = "Grouping keys";
inline constexpr const char XML_PLAN_HEADING_AGGREGATES[] = "Aggregates";
inline constexpr const char XML_PLAN_HEADING_EXPRESSIONS[] = "Expressions";
inline constexpr const char XML_PLAN_HEADING_ROW[] = "Row";
inline constexpr const char XML_PLAN_HEADING_ROWS[] = "Rows";
inline constexpr const char XML_PLAN_HEADING_TABLE[] = "Table";
inline constexpr const char XML_PLAN_HEADING_INDEX[] = "Index";
inline constexpr const char XML_PLAN_HEADING_KEY[] = "Key";
inline constexpr const char XML_PLAN_LABEL_TABLE_NAME[] = "Table name";
inline constexpr const char XML_PLAN_LABEL_CORRELATION[] = "Correlation name";
inline constexpr const char XML_PLAN_LABEL_TABLE_ROWS[] = "Stored rows";
inline constexpr const char XML_PLAN_LABEL_PAGES[] = "Pages";
inline constexpr const char XML_PLAN_LABEL_ROW_WIDTH[] = "Row width";
inline constexpr const char XML_PLAN_LABEL_LIFETIME[] = "Table lifetime";
inline constexpr const char XML_PLAN_TEMPORARY[] = "temporary";
inline constexpr const char XML_PLAN_PERMANENT[] = "permanent";
inline constexpr const char XML_PLAN_LABEL_INDEX_KIND[] = "Index kind";
// By the index's flags, the first that applies.
inline constexpr const char XML_PLAN_INDEX_PRIMARY[] = "primary key";
inline constexpr const char XML_PLAN_INDEX_FOREIGN[] = "foreign key";
inline constexpr const char XML_PLAN_INDEX_UNIQUE_CONSTRAINT[] = "unique constraint";
inline constexpr const char XML_PLAN_INDEX_UNIQUE[] = "unique index";
inline constexpr const char XML_PLAN_LABEL_KEY_COLUMNS[] = "Key columns";
// The index's statistics, shown while they are current: its entry estimate and its growth
// factor (entries per page multiplied over the levels).
inline constexpr const char XML_PLAN_LABEL_INDEX_ROWS[] = "Index entries";
inline constexpr const char XML_PLAN_LABEL_INDEX_GROWTH[] = "Growth factor";
// The key section: the selectivity the planner gave the key (its percentage, the source's
// text and the source code between the two texts below), then the scan's direction.
inline constexpr const char XML_PLAN_LABEL_KEY_ESTIMATE[] = "Key selectivity";
inline constexpr const char XML_PLAN_SOURCE_CODE_OPEN[] = " (source ";
inline constexpr const char XML_PLAN_SOURCE_CODE_CLOSE[] = ")";
inline constexpr const char XML_PLAN_LABEL_DIRECTION[] = "Direction";
inline constexpr const char XML_PLAN_FORWARD[] = "forward";
inline constexpr const char XML_PLAN_BACKWARD[] = "backward";
// The top root's heading of the connection's options that steer plans; each value is
// labelled with the option's registry name (exec/xml_plan.cpp, write_connection_options).
inline constexpr const char XML_PLAN_HEADING_OPTIONS[] = "Options";
// A row lock's tables: each table's name, its correlation name when it differs, and its
// number (its place among the statement's table instances, from 1) after the marker.
inline constexpr const char XML_PLAN_HEADING_TABLES[] = "Tables";
inline constexpr const char XML_PLAN_TABLE_NUMBER[] = " #";
// A statement plan's result columns: each expression, a blank and its type's name.
inline constexpr const char XML_PLAN_HEADING_OUTPUT[] = "Output";
// A join's variant (its outer-join query: 0 inner, 1 left outer, 2 outer, 3 full outer)
// between these texts after its name in the summary and the title.
inline constexpr const char XML_PLAN_JOIN_VARIANT_OPEN[] = " (";
inline constexpr const char XML_PLAN_JOIN_VARIANT_CLOSE[] = ")";
inline constexpr const char XML_PLAN_JOIN_VARIANTS[4][12] = {"inner", "left outer", "outer", "full outer"};
// Key items: a column matched by equality ("name = value"), the column carrying the range
// ("name [low, high)" with "*" for a missing bound), then the column's order.
inline constexpr const char XML_PLAN_KEY_EQUALS[] = " = ";
inline constexpr const char XML_PLAN_KEY_NO_BOUND[] = "*";
inline constexpr const char XML_PLAN_ASCENDING[] = "ascending";
inline constexpr const char XML_PLAN_DESCENDING[] = "descending";
inline constexpr const char XML_PLAN_LABEL_ROWS[] = "Rows";
inline constexpr const char XML_PLAN_LABEL_ROWS_PER_CALL[] = "Rows per invocation";
inline constexpr const char XML_PLAN_LABEL_COST[] = "Cost";
// A node's share of its statement's estimated cost, in percent (a whole number).
inline constexpr const char XML_PLAN_LABEL_SHARE[] = "Share of cost %";
inline constexpr double XML_PLAN_SHARE_SCALE = 100.0;
inline constexpr const char XML_PLAN_LABEL_TIME_PER_CALL[] = "Seconds per invocation";
// The cost record's figures after its three cost components (MeasureCostRecord).
inline constexpr const char XML_PLAN_LABEL_FOURTH[] = "Pages read";
inline constexpr const char XML_PLAN_LABEL_FIFTH[] = "Pages written";
// After a measured counter's name: its growth per invocation.
inline constexpr const char XML_PLAN_LABEL_PER_CALL[] = " per invocation";
// The measured counters (of the 13 a measurement follows) shown beside the further estimates.
inline constexpr uint32_t XML_PLAN_FOURTH_COUNTER = 5;
inline constexpr uint32_t XML_PLAN_FIFTH_COUNTER = 9;
// The three cost components in the cost record's order.
inline constexpr const char XML_PLAN_LABEL_COMPONENT[3][16] = {"Read time", "Write time", "CPU time"};
inline constexpr const char XML_PLAN_LABEL_INVOCATIONS[] = "Invocations";
inline constexpr const char XML_PLAN_LABEL_SECONDS[] = "Seconds";
// A node whose three cost components sum exactly to this has no estimates.
inline constexpr double XML_PLAN_COST_THRESHOLD = 0.0;
// Costs are shown as the planner keeps them.
inline constexpr double XML_PLAN_COST_SCALE = 1.0;

// Literals in plan text.
inline constexpr const char PLAN_TEXT_UNKNOWN_NODE[] = "<unknown node>";
inline constexpr const char PLAN_TEXT_NULL[] = "NULL";
inline constexpr const char PLAN_TEXT_CONTINUED[] = "...";

// Expressions and predicates in plan text. The estimate of a predicate is written as an SQL
// comment, so that a printed predicate reads back through the SQL parser as it stands.
inline constexpr const char PLAN_TEXT_ESTIMATE_OPEN[] = " /* ";
inline constexpr const char PLAN_TEXT_ESTIMATE_CLOSE[] = " */";
inline constexpr const char PLAN_TEXT_PERCENT[] = "%";
inline constexpr const char PLAN_TEXT_COUNT_LABEL[] = ", measured ";
inline constexpr const char PLAN_TEXT_COUNT_DIVIDER[] = "/";
// Estimates are shown as percentages.
inline constexpr double PLAN_ESTIMATE_DISPLAY_SCALE = 100.0;
inline constexpr const char PLAN_TEXT_UNKNOWN_COLUMN[] = "<unknown column>";
inline constexpr const char PLAN_TEXT_UNNAMED_COLUMN[] = "<unnamed column>";
// Between a column's owner (the correlation name of its table) and the column's name.
inline constexpr const char PLAN_TEXT_COLUMN_SEPARATOR[] = ".";
// An expression printed by its leaves only: the opening text, the leaves, " )".
inline constexpr const char PLAN_TEXT_CALL_OPEN[] = "expr(";
// A call of a stored function prints as "owner"."name"(arguments): names in these quotes.
inline constexpr char PLAN_TEXT_NAME_QUOTE = '"';
// After the correlation name of a table: the current row position of its scan.
inline constexpr const char PLAN_TEXT_ROW_POSITION_SUFFIX[] = ".row_position";
// A predicate that maps the truth of its operand to other truth values.
inline constexpr const char PLAN_TEXT_TRUTH_MAP_OPEN[] = "truth_map(";
// Before the escape character of a LIKE written with one (after the pattern and a blank).
inline constexpr const char PLAN_TEXT_ESCAPE[] = "ESCAPE";
