// Recovery of stored tables end to end: a database file with its log, a stored table with a
// unique and a duplicate index changed through table cursors by several connections (their
// undo logs real, their changes and commits logged), checkpoints between transactions, then a
// crash at a random point (cached changes lost, unsynced writes dropped); the reopened
// database's checkpoint restore and the replay of its log from the checkpoint's position
// give exactly the rows of the acknowledged commits, open transactions rolled back, with the
// table check clean.
#include "common/scale_test_support.h"
#include "table_recovery_test_support.h"

namespace table_recovery_test {

using table_recovery_support::TableRecoveryTest;

TEST_F(TableRecoveryTest, CrashAfterCheckpointsRecoversTheAcknowledgedRows) {
  const int rounds = static_cast<int>(rowan_test::scaled(12, 4));
  int checkpoints = 0;
  int open_at_crash = 0;
  for (int round = 0; round < rounds; ++round) {
    crash_round(7000 + round, &checkpoints, &open_at_crash);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checkpoints, 0);
  EXPECT_GT(open_at_crash, 0);
}

}  // namespace table_recovery_test
