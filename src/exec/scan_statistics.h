// What execution tells the statistics and what predicates ask of execution: the two
// services the optimizer's lower folder declares and execution answers.
//
// - PredicateTableServices (optimizer/predicate_services.h): a table instance accepts search
//   arguments when its rows are the stored table's own (not a remote table's); the column
//   of a column-reference node is the one its source link names (TinstColumnLink).
// - ScanFeedbackServices (table_scan_iterator.h): what a finished index range saw goes to
//   the statistics manager of the table's database as an observation of the key column:
//   equality shares through stats_note_equality_result, one-sided shares as comparisons,
//   two-sided ones as ranges. The observation is the share of the table's rows, which the
//   range counted whole, so an overestimate is corrected too when the range was complete.
//
// Both are installed by exec_install_services (exec_services.h) and taken out by
// exec_uninstall_services.
//
// Thread-safety: the services are stateless; the statistics take their own column locks.
#pragma once

class PredicateTableServices;
class ScanFeedbackServices;

PredicateTableServices* exec_predicate_table_services();
ScanFeedbackServices* exec_scan_feedback_services();
