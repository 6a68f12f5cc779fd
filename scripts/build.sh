#!/usr/bin/env bash
# Installs what is needed and builds the release tree (librowan.so, tests, benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
echo "Built build/release/src/librowan.so"
