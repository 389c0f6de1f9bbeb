#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test: the whole suite
# under ASan+UBSan, and the concurrency tests again under TSan.
# VELNOR_PRESETS overrides the presets run (for example "debug").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in ${VELNOR_PRESETS:-asan tsan}; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
