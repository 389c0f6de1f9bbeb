#!/bin/bash
# What the service costs while nothing happens: the service, its runner and its three
# driver daemons, all up, with the bundled signature set loaded and every protection
# judging, are left alone for a while; prints the processor time each took (utime + stime
# of /proc/PID/stat, children not counted, in clock ticks; and the time its threads spent
# on a processor, exact to the nanosecond, from their schedstat), the wake-ups of each
# thread that woke, and the sums as a share of one core.
#
# The service runs in a network namespace and a mount namespace of its own (unshare), the
# file filter watching a memory file system made there, so nothing of the machine's own
# network, firewall or files is touched; all of it goes with the namespaces at the end.
#
# Usage: idle_cpu_bench.sh BUILD_DIR [SECONDS]   (run as root; e.g. build/release)
#   SECONDS: how long the service is watched once it settled (default 60)
set -euo pipefail
build=${1:?build folder}
seconds=${2:-60}
bin=$(realpath "$build/bin")
signatures=$(realpath "$build/signatures")

if [ "${VELNOR_IDLE_INSIDE:-}" != 1 ]; then
    exec env VELNOR_IDLE_INSIDE=1 unshare --mount --net --propagation private -- "$0" "$@"
fi

ip link set lo up
root=$(mktemp -d /tmp/velnor-idle-bench-XXXXXX)
chmod 0755 "$root"
watched="$root/watched"
mkdir -p "$watched"
mount -t tmpfs -o size=16m velnor-idle "$watched"
cleanup() {
    [ -n "${runner:-}" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null || true
    umount "$watched" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT

VELNOR_ROOT="$root" "$bin/Velnor.Windows.Service" --install >/dev/null
mkdir -p "$root/var/lib/VELNOR/Granite/Signatures"
cp "$signatures"/*.cdb "$root/var/lib/VELNOR/Granite/Signatures/"
key="$root/run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt"
mkdir -p "$key"
echo "$watched" >"$key/WatchedMounts"
VELNOR_ROOT="$root" "$bin/velnor-service-runner" "$bin/Velnor.Windows.Service" \
    >"$root/service.log" 2>&1 &
runner=$!

# Up: the service's start-up has ended and each daemon has written its readiness file, or
# said that its kernel facility is missing (the process guard needs BPF).
drivers="$root/run/velnor/drivers"
up() {
    grep -q "Service start end" "$root/service.log" 2>/dev/null || return 1
    for daemon in vfsflt vnetflt vprocguard; do
        [ -s "$drivers/$daemon.ready" ] ||
            grep -q "$daemon is not available (exit status 3)" "$root/service.log" || return 1
    done
}
for _ in $(seq 600); do
    up && break
    sleep 0.1
done
up || { echo "the service and its daemons did not come up" >&2; cat "$root/service.log" >&2; exit 1; }
# What start-up set going (the first look at each mount, the DNS caches emptied) ends first.
sleep 10
grep "is not available" "$root/service.log" || true

# Every process of the service's tree: the runner, the service, the daemons' runners and
# the daemons.
tree() {
    local pid=$1
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree "$child"; done
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Nanoseconds on a processor, every thread of the process together.
ran() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {print n + 0}'; }
name() { tr -d '\n' <"/proc/$1/comm"; }
# The times each thread went to sleep of its own accord: a wake-up each.
sleeps() {
    for task in /proc/"$1"/task/*; do
        printf '%s %s %s\n' "${task##*/}" \
            "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null)" \
            "$(tr ' ' '_' <"$task/comm" 2>/dev/null)"
    done
}
pids=$(tree "$runner")
declare -A before
declare -A ranBefore
declare -A slept
for pid in $pids; do
    before[$pid]=$(ticks "$pid")
    ranBefore[$pid]=$(ran "$pid")
    slept[$pid]=$(sleeps "$pid")
done
sleep "$seconds"
hz=$(getconf CLK_TCK)
total=0
totalNs=0
for pid in $pids; do
    spent=$(($(ticks "$pid") - before[$pid]))
    spentNs=$(($(ran "$pid") - ranBefore[$pid]))
    total=$((total + spent))
    totalNs=$((totalNs + spentNs))
    printf '%-24s %7d %6d ticks %9.3f ms\n' "$(name "$pid")" "$pid" "$spent" \
        "$(awk -v n="$spentNs" 'BEGIN { print n / 1e6 }')"
    # The threads that woke, with how often.
    join <(echo "${slept[$pid]}" | sort) <(sleeps "$pid" | sort) |
        awk '$4 > $2 { printf "    %-22s %6d wake-ups\n", $3, $4 - $2 }'
done
awk -v t="$total" -v ns="$totalNs" -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "all: %d ticks in %d s, %.3f%% of a core; on a processor %.1f ms, %.4f%% of a core\n",
             t, s, 100 * t / hz / s, ns / 1e6, 100 * ns / 1e9 / s }'
