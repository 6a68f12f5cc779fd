// The registry of plan output texts: every fixed text of plan text, XML plans and the XML
// writer is defined here once (plain English). Documented in src/exec/README.md.
#pragma once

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
inline constexpr const char PLAN_TEXT_ESTIMATE_LABEL[] = " [cost ";
inline constexpr const char PLAN_TEXT_LINE_START[] = "\n";
inline constexpr const char PLAN_TEXT_INDENT_UNIT[] = "  ";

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

// Literals in plan text.
inline constexpr const char PLAN_TEXT_UNKNOWN_NODE[] = "<unknown node>";
inline constexpr const char PLAN_TEXT_NULL[] = "NULL";
inline constexpr const char PLAN_TEXT_CONTINUED[] = "...";
