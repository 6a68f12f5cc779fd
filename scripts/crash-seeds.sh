#!/bin/sh
# Runs the cache's and the checkpoint's crash tests over many crash seeds: each seed keeps, loses or tears every
# unsynced write on its own at the simulated crash (the test suite itself runs three).
#   scripts/crash-seeds.sh [seeds=50] [first seed base=0] [build dir=build/release]
set -eu
seeds=${1:-50}
base=${2:-0}
build=${3:-build/release}
cd "$build"
ROWAN_CRASH_SEEDS=$seeds ROWAN_CRASH_SEED_BASE=$base \
  ./tests/test_cache --gtest_filter='*RestoredByteForByteAfterACrash*:*Crash*:*crash*'
ROWAN_CRASH_SEEDS=$seeds ROWAN_CRASH_SEED_BASE=$base \
  ./tests/test_txn_storage --gtest_filter='*Crash*'
