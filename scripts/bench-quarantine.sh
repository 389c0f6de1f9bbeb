#!/bin/sh
# The protection service's memory while one ordinary user's scan quarantines three large
# detections (200 MB each unless BENCH_DETECTION_MB says otherwise), with the default
# quarantine budget (2048 MB, 512 MB a user): the real service under its runner in a
# network namespace of its own, its driver daemons beside it, the user a process of uid
# 65534. Prints the service's resident memory idle (the floor of the same run), the highest
# sampled during the scan and its peak, what the quarantine holds and how long it took.
#
#   scripts/bench-quarantine.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/release. Runs as root (the test's service and namespace);
# needs about 1.5 GB free under /tmp. Nothing is left behind.
set -eu

build=${1:-build/release}
bench="$build/service/host/velnor_host_user_shares_itest"
[ -x "$bench" ] || { echo "bench-quarantine: $bench is missing; build the release preset" >&2; exit 2; }
VELNOR_BENCH_DETECTION_MB=${BENCH_DETECTION_MB:-200} VELNOR_ENTRY_POINTS=1 "$bench" \
    --gtest_filter='QuarantineMemoryBench.*' 2>&1 | grep -E '^\[ figures  \]|FAILED|Failure'
echo "load: $(uptime)"
