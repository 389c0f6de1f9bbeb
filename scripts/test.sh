#!/usr/bin/env bash
# Installs what is missing, builds the packages as the README says, then configures, builds
# and runs the tests: the unit tests in the Release configuration, the one the packages are
# built in (a test that only an optimised build fails fails here), the whole suite under
# ASan+UBSan (its package test installs those packages), and the concurrency tests again
# under TSan. Ends with one summary line, "N passed, N failed, N skipped" (a test that did
# not run is never counted as passed). VELNOR_PRESETS overrides the presets run (for example
# "debug"); in the release preset only the unit tests are built and run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The compiler cache is shared by every clone; keep it at least 20G, so that a whole
# suite in each preset stays in it.
if command -v ccache >/dev/null; then
  want=$((20 * 1024 * 1024 * 1024))
  have=$(numfmt --from=iec "$(ccache -k max_size 2>/dev/null || echo 0)" 2>/dev/null || echo 0)
  if [ "$have" -lt "$want" ]; then ccache -M 20G >/dev/null; fi
fi

# What a run must never leave behind: a process of the build (a service, a driver daemon,
# a runner), or a network filter's chain in the machine's own firewall (the tests run the
# service and its filter in network namespaces of their own). Prints one line per leftover.
filter_chains() {
  local tool
  for tool in iptables-save ip6tables-save; do
    if command -v "$tool" >/dev/null && [ "$(id -u)" = 0 ]; then
      "$tool" -t mangle 2>/dev/null | sed -n "s/^:\(VNETFLT-[^ ]*\).*/$tool \1/p" || true
    fi
  done | sort
}
leftovers() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$1/*" -printf 'process %h: %l\n' \
    2>/dev/null | sed 's|^process /proc/|process |' || true
  comm -13 <(printf '%s\n' "$chains_before") <(filter_chains) |
    sed '/^$/d; s/^/chain left in the firewall of the machine: /'
}

jobs=$(nproc)

# The packages, made exactly as the README's "Installing the suite" says: its command blocks
# but those an administrator runs as root with apt (installing the build's dependencies,
# which setup.sh did, and the packages), run here as they stand. The package test of the
# asan suite then installs these packages rather than its own.
readme_package_commands() {
  sed -n '/^## Installing the suite/,/^## /p' README.md | awk '
    /^```sh$/ { block = ""; inside = 1; next }
    /^```$/ { if (inside && block !~ /(^|\n)apt(-get)? /) printf "%s", block; inside = 0; next }
    inside && NF { block = block $0 "\n" }'
}
if [ -z "${VELNOR_PRESETS:-}" ]; then
  echo "== the packages, by the README's commands"
  commands=$(readme_package_commands)
  echo "$commands"
  bash -euo pipefail -c "$commands"
  export VELNOR_PACKAGE_DIR=$PWD/build/package
fi

passed=0
failed=0
skipped=0
status=0
for preset in ${VELNOR_PRESETS:-release asan tsan}; do
  echo "== $preset"
  build=()
  only=()
  if [ "$preset" = release ]; then
    build=(--target velnor_unit_tests)
    only=(-L unit)
  fi
  started=$(date +%s)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "${build[@]}"
  log=$(mktemp)
  chains_before=$(filter_chains)
  ctest --preset "$preset" -j "$jobs" "${only[@]}" 2>&1 | tee "$log" || status=1
  echo "== $preset took $(( $(date +%s) - started )) s"
  left=$(leftovers "$PWD/build/$preset")
  if [ -n "$left" ]; then
    echo "The tests left these behind:"
    echo "$left"
    status=1
  fi
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
    # Listed under "The following tests did not run:" as "(Skipped)" (GTEST_SKIP) or
    # "(Disabled)"; ctest counts them in the total and not as failed. A test that could
    # not start is "Not Run" and already counted as failed.
    skip=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" |
      grep -cE '\((Skipped|Disabled)\)' || true)
    passed=$((passed + total - bad - skip))
    failed=$((failed + bad))
    skipped=$((skipped + skip))
  else
    status=1
  fi
  rm -f "$log"
done
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
