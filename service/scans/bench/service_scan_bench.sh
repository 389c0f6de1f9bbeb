#!/bin/sh
# The service's custom scan against the scan driver over the same files, in one run: the
# service (through the runner, in a temporary VELNOR_ROOT with the bundled signature set)
# scans /usr/bin and /usr/lib by request 4 to its task's end; velnor-scan --threads 1 scans
# the same folders on the same set. Prints both times and their ratio.
#
#   sudo service/scans/bench/service_scan_bench.sh [BUILD_DIR] [FOLDER...]
#
# BUILD_DIR defaults to build/release (it needs bin/, signatures/ and the bench program).
# Runs as root, as the service does. A warm-up pass first puts the files in the page cache.
set -eu

build=${1:-build/release}
[ $# -gt 0 ] && shift
folders=${*:-/usr/bin /usr/lib}
bin="$build/bin"
bench="$build/service/scans/bench_velnor_scans_service_scan_bench"
root=$(mktemp -d)
runner=""
cleanup() {
    [ -n "$runner" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT
chmod 755 "$root"

VELNOR_ROOT=$root "$bin/Velnor.Windows.Service" --install > /dev/null
signatures="$root/var/lib/VELNOR/Granite/Signatures"
mkdir -p "$signatures"
cp "$build"/signatures/*.cdb "$signatures/"
VELNOR_ROOT=$root "$bin/velnor-service-runner" "$bin/Velnor.Windows.Service" > "$root/service.log" 2>&1 &
runner=$!
# The engine is loaded once the main set's version is reported.
tries=0
until VELNOR_ROOT=$root "$bin/velnor-service-client" --wait 30 2>/dev/null | grep -q '^DatabaseVersion: [1-9]'; do
    tries=$((tries + 1))
    [ "$tries" -lt 60 ] || { echo "the service did not load its engine" >&2; exit 1; }
    sleep 1
done

# shellcheck disable=SC2086
find $folders -type f -readable -print0 | xargs -0 cat > /dev/null 2>&1 || true
# shellcheck disable=SC2086
count=$(find $folders -type f | wc -l)

now() { date +%s.%N; }
start=$(now)
# shellcheck disable=SC2086
"$bin/velnor-scan" --db "$signatures" --threads 1 $folders > /dev/null 2>&1 || true
driver=$(echo "$(now) - $start" | bc -l)

paths=$(echo "$folders" | tr ' ' ':')
start=$(now)
VELNOR_ROOT=$root VELNOR_BENCH_PATHS=$paths "$bench" --benchmark_format=console > "$root/bench.txt"
service=$(echo "$(now) - $start" | bc -l)
scanned=$(grep -o 'files=[0-9.k]*' "$root/bench.txt" | head -1 | cut -d= -f2)

echo "$count regular files in $folders (service counted $scanned); load: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores, machine shared"
printf '%-34s %8.2f s\n' "velnor-scan --threads 1" "$driver"
printf '%-34s %8.2f s\n' "service custom scan (request 4)" "$service"
printf 'service / driver: %.3f\n' "$(echo "$service / $driver" | bc -l)"
