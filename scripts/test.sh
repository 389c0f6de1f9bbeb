#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test: the whole suite
# under ASan+UBSan, and the concurrency tests again under TSan. Ends with one summary line.
# VELNOR_PRESETS overrides the presets run (for example "debug").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
passed=0
failed=0
status=0
for preset in ${VELNOR_PRESETS:-asan tsan}; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  log=$(mktemp)
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || status=1
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  rm -f "$log"
done
echo "$passed passed, $failed failed"
exit $status
