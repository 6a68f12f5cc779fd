// What the statistics manager needs of the folders above the optimizer: an internal
// connection for its background work (the connection layer), and the frame of a definition
// statement around catalog changes of statistics (statement execution). The owners install
// the implementation with stats_set_host_services at start-up; until then every operation
// records "not available" (internal error row 291) and answers its failure value, so the
// background runs and the calibration do nothing.
//
// Thread-safety: installed once at start-up, before tasks run.
#pragma once

class Connection;
class TableDef;

class StatsHostServices {
 public:
  virtual ~StatsHostServices() = default;
  // A new internal connection of the current task's database (conn_create_internal), or
  // null with the error recorded; destroyed with destroy_internal_connection.
  virtual Connection* create_internal_connection();
  virtual void destroy_internal_connection(Connection* connection);
  // stmt_begin_definition: true when a definition statement may start (then
  // end_definition must follow); false with the reason recorded.
  virtual bool begin_definition();
  // The table check of definition statements for `table` (true: it passes).
  virtual bool check_definition_table(TableDef* table);
  // stmt_end_definition.
  virtual void end_definition();
};

void stats_set_host_services(StatsHostServices* services);
// The installed services, or the "not available" base; never null.
StatsHostServices* stats_host_services();
