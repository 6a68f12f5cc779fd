#!/usr/bin/env bash
# Installs what is needed and builds the release tree (librowan.so, tests, benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
echo "Built build/release/src/librowan.so"
