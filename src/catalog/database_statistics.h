// The database's statistics manager as the database object sees it: created when the
// database is initialised, stopped and deleted when the database is destroyed. The
// manager belongs to the optimizer, which installs these hooks at start-up
// (optimizer/statistics_manager.h: stats_install_services). Until then the base answers
// "no manager": a database works without statistics (its estimates are unknown), as it
// does when the manager cannot be allocated, so the base records no error.
//
// Thread-safety: installed once at start-up before databases are created; the hooks run
// on the task that initialises or destroys the database.
#pragma once

struct Database;

class DatabaseStatisticsHooks {
 public:
  virtual ~DatabaseStatisticsHooks() = default;
  // The new manager of `db` (stored in Database::statistics), or null.
  virtual void* create(Database* db);
  // Stops the manager's background work and waits until none of it runs any more.
  virtual void stop(Database* db);
  // Deletes the manager (after stop).
  virtual void destroy(Database* db);
};

// Installs (or, with nullptr, removes) the hooks.
void db_set_statistics_hooks(DatabaseStatisticsHooks* hooks);
// The installed hooks, or the base; never null.
DatabaseStatisticsHooks* db_statistics_hooks();
