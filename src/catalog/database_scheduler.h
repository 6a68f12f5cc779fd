// The database's checkpoint scheduler as the database object sees it: created at step 9 of
// Database::initialise (Database::checkpoint_scheduler), stopped when the database is
// destroyed, and asked for the two percentages of properties 139 and 140. The scheduler
// belongs to the server, which installs these hooks at start-up
// (server/checkpoint_scheduler.h: ckpt_scheduler_install_hooks). Until then the base
// answers "no scheduler": no timed checkpoints run, and the percentages are 0.
//
// Thread-safety: installed once at start-up before databases are created; the hooks run on
// the task that initialises or destroys the database, the percentages on any task.
#pragma once

#include <cstdint>

struct Database;

class DatabaseSchedulerHooks {
 public:
  virtual ~DatabaseSchedulerHooks() = default;
  // The new scheduler of `db`, or null.
  virtual void* create(Database* db);
  // Stops and frees the scheduler, waiting until no run of it is in progress.
  virtual void stop(Database* db);
  // The shares (0..100) of the checkpoint interval and of the recovery time used so far.
  virtual uint32_t percent_elapsed(Database* db);
  virtual uint32_t percent_recovery(Database* db);
};

// Installs (or, with nullptr, removes) the hooks.
void db_set_scheduler_hooks(DatabaseSchedulerHooks* hooks);
// The installed hooks, or the base; never null.
DatabaseSchedulerHooks* db_scheduler_hooks();
