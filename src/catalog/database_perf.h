// The database's performance-counter instance: added at step 11 of Database::initialise
// (named after the database) and removed when the database is destroyed. The instance
// belongs to the server process (its counter blocks for a performance monitor), which
// installs these hooks at start-up; until then the base adds nothing and the database's
// counters stay in process memory only.
//
// Thread-safety: installed once at start-up before databases are created; the hooks run on
// the task that initialises or destroys the database.
#pragma once

struct Database;

class DatabasePerfHooks {
 public:
  virtual ~DatabasePerfHooks() = default;
  // perf_add_database: publishes the database's counters under its name.
  virtual void add_database(Database* db);
  // perf_remove_database.
  virtual void remove_database(Database* db);
};

void db_set_perf_hooks(DatabasePerfHooks* hooks);
DatabasePerfHooks* db_perf_hooks();
