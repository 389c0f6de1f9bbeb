#!/bin/sh
# The service's own costs beside their floors, in one run, each figure with the floor it is
# read against:
#   - request 36 (GetSystemInfo) through the running service, against the transport's
#     round trip with a trivial handler (the same pipe server, no service behind it);
#   - the service's custom scan of the folders (default /usr/bin and /usr/lib) to its
#     task's end, against velnor-scan on one thread over the same folders and signatures,
#     and the system calls per file of each (strace -c, a separate run: tracing slows it);
#   - velnor-scan over 20,000 files of 100 bytes against md5sum over the same files;
#   - velnor-scan over the folders' regular files on one thread with archives on (a
#     one-million-record MD5 set) against md5sum, and its peak memory on one and on all
#     cores with archives on.
#
#   sudo scripts/bench-service.sh [BUILD_DIR] [FOLDER...]
#
# BUILD_DIR defaults to build/release (the service, its runner and client, velnor-scan,
# velnor-sigmake, the bundled signatures and the bench programs). Runs as root, as the
# service does. Each service run has a fresh root, so that no verdict cache answers for a
# file. A warm-up pass first puts the files in the page cache. Each timed figure is the
# best of BENCH_RUNS runs (default 3), the runs of a figure and of its floor interleaved.
# Archive members are extracted under $TMPDIR (/dev/shm when it is a tmpfs and TMPDIR is
# not set). BENCH_LOAD=N runs every measurement beside N spinning processes (twice the cores
# is the loaded figure: BENCH_LOAD=$((2 * $(nproc)))). BENCH_OTHER_BIN=FOLDER names the bin/
# of another build (a copy of bin/ taken before a change) whose service and velnor-scan are
# measured too, their runs interleaved with this build's, on the same files and signatures,
# against the same floors. Nothing is left behind.
set -eu

build=${1:-build/release}
[ $# -gt 0 ] && shift
folders=${*:-/usr/bin /usr/lib}
bin="$build/bin"
scan="$bin/velnor-scan"
sigmake="$build/tools/signatures/velnor-sigmake"
transport_bench="$build/common/ipc/bench_velnor_ipc_transport_bench"
other=${BENCH_OTHER_BIN:-}
scan_bench="$build/service/scans/bench_velnor_scans_service_scan_bench"
runs=${BENCH_RUNS:-3}
cores=$(nproc)
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
    TMPDIR=/dev/shm
    export TMPDIR
fi
for tool in "$bin/Velnor.Windows.Service" "$bin/velnor-service-runner" "$scan" "$sigmake" \
    "$transport_bench" "$scan_bench"; do
    [ -x "$tool" ] || { echo "bench-service: $tool is missing; build the release preset" >&2; exit 2; }
done
if [ -n "$other" ]; then
    for tool in Velnor.Windows.Service velnor-service-runner velnor-service-client velnor-scan; do
        [ -x "$other/$tool" ] || { echo "bench-service: $other/$tool is missing" >&2; exit 2; }
    done
fi
command -v strace > /dev/null || { echo "bench-service: strace is needed" >&2; exit 2; }
work=$(mktemp -d /var/tmp/velnor-bench-XXXXXX)
root=
runner=
stop_service() {
    if [ -n "$runner" ]; then
        kill "$runner" 2> /dev/null && wait "$runner" 2> /dev/null || true
    fi
    runner=
    [ -n "$root" ] && rm -rf "$root"
    root=
}
spinners=
stop_load() {
    # shellcheck disable=SC2086
    [ -z "$spinners" ] || { kill $spinners 2> /dev/null || true; wait $spinners 2> /dev/null || true; }
    spinners=
}
trap 'stop_service; stop_load; rm -rf "$work"' EXIT INT TERM

# A fresh service with the bundled signature set, its engine loaded: this build's, or that of
# the programs in the folder named.
start_service() {
    sbin=${1:-$bin}
    root=$(mktemp -d /tmp/velnor-bench-root-XXXXXX)
    chmod 755 "$root"
    VELNOR_ROOT=$root "$sbin/Velnor.Windows.Service" --install > /dev/null
    signatures="$root/var/lib/VELNOR/Granite/Signatures"
    mkdir -p "$signatures"
    cp "$build"/signatures/*.cdb "$signatures/"
    VELNOR_ROOT=$root "$sbin/velnor-service-runner" "$sbin/Velnor.Windows.Service" \
        > "$root/service.log" 2>&1 &
    runner=$!
    tries=0
    until VELNOR_ROOT=$root "$sbin/velnor-service-client" --wait 30 2> /dev/null |
        grep -q '^DatabaseVersion: [1-9]'; do
        tries=$((tries + 1))
        [ "$tries" -lt 60 ] || { echo "bench-service: the service did not load its engine" >&2; exit 1; }
        sleep 1
    done
    service=$(awk '{print $1}' "/proc/$runner/task/$runner/children")
}

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
timed() {  # best command...: the lower of best (empty: none yet) and the command's seconds
    b=$1
    shift
    start=$(now)
    "$@" > /dev/null 2>&1 || true
    min "$b" "$(since "$start")"
}
ratio() { echo "$1 / $2" | bc -l; }
counter() {  # name file: the counter's value in a console report of Google Benchmark
    grep -o "$1=[0-9.]*[kMu]*" "$2" | head -1 | cut -d= -f2 | sed 's/k$/*1000/; s/u$/\/1000000/' | bc -l
}
syscalls() {  # strace -c report: all calls made
    awk '$NF == "total" { print $(NF - 2) }' "$1"
}

# ---- the files ----
# shellcheck disable=SC2086
find $folders -type f -readable -print0 > "$work/files"
count=$(tr -cd '\0' < "$work/files" | wc -c)
bytes=$(xargs -0 stat -c %s < "$work/files" | awk '{ s += $1 } END { printf "%.0f", s }')
xargs -0 cat < "$work/files" > /dev/null 2>&1 || true
over_list() {  # list command...: runs the command over the NUL-separated list
    list=$1
    shift
    xargs -0 -s 2000000 "$@" < "$list" > /dev/null 2>&1 || true
}
mkdir "$work/small"
python3 - "$work/small" <<'PY'
import os, sys
for i in range(20000):
    with open(os.path.join(sys.argv[1], f"f{i:05d}"), "wb") as out:
        out.write(os.urandom(100))
PY
find "$work/small" -type f -print0 > "$work/small-files"

# A one-million-record MD5 set beside the bundled one's empty gbs and pes parts.
python3 - "$work/gms.txt" <<'PY'
import os, sys
with open(sys.argv[1], "w") as out:
    for done in range(0, 1_000_000, 100_000):
        raw = os.urandom(16 * 100_000).hex().upper()
        out.write("".join(f"{raw[32 * i:32 * i + 32]} * Bench.Record.{done + i}\n" for i in range(100_000)))
PY
: > "$work/empty.txt"
for set in gms gbs pes; do
    list="$work/empty.txt"
    [ "$set" = gms ] && list="$work/gms.txt"
    "$sigmake" --set "$set" --out "$work/db-1m" "$list" > /dev/null
done

# The load, once the files are made and read: it weighs on every figure and its floor alike.
i=0
while [ "$i" -lt "${BENCH_LOAD:-0}" ]; do
    sh -c 'while :; do :; done' &
    spinners="$spinners $!"
    i=$((i + 1))
done

# ---- request 36 against the transport ----
start_service
VELNOR_ROOT=$root "$transport_bench" --benchmark_filter=ServiceSystemInfo \
    --benchmark_format=console > "$work/info.txt" 2>&1
"$transport_bench" --benchmark_filter=SmallRequest --benchmark_format=console > "$work/transport.txt" 2>&1
info_median=$(counter median_us "$work/info.txt")
info_p99=$(counter p99_us "$work/info.txt")
floor_median=$(counter median_us "$work/transport.txt")
floor_p99=$(counter p99_us "$work/transport.txt")
stop_service

# ---- the custom scan against the driver ----
paths=$(echo "$folders" | tr ' ' ':')
service_scan() {  # best [BIN]: result is the lower of best and one custom scan's seconds
    b=$1
    shift
    start_service "$@"
    start=$(now)
    VELNOR_ROOT=$root VELNOR_BENCH_PATHS=$paths "$scan_bench" --benchmark_format=console \
        > "$work/scan.txt" 2>&1
    result=$(min "$b" "$(since "$start")")
    scanned=$(counter files "$work/scan.txt")
    stop_service
}
service_time=
driver_time=
other_service_time=
other_driver_time=
i=0
while [ "$i" -lt "$runs" ]; do
    # shellcheck disable=SC2086
    driver_time=$(timed "$driver_time" "$scan" --db "$build/signatures" --threads 1 $folders)
    service_scan "$service_time"
    service_time=$result
    if [ -n "$other" ]; then
        # shellcheck disable=SC2086
        other_driver_time=$(timed "$other_driver_time" "$other/velnor-scan" --db "$build/signatures" \
            --threads 1 $folders)
        service_scan "$other_service_time" "$other"
        other_service_time=$result
    fi
    i=$((i + 1))
done
# System calls: the driver's whole run, and the service's (every thread) during one scan.
calls() {  # BIN: driver_calls and service_calls of that build's programs
    # shellcheck disable=SC2086
    strace -f -c -o "$work/driver.strace" "$1/velnor-scan" --db "$build/signatures" --threads 1 \
        $folders > /dev/null 2>&1 || true
    strace -f -c -o "$work/driver-empty.strace" "$1/velnor-scan" --db "$build/signatures" \
        --threads 1 "$work/empty.txt" > /dev/null 2>&1 || true
    start_service "$1"
    strace -f -c -o "$work/service.strace" -p "$service" 2> /dev/null &
    tracer=$!
    sleep 1
    VELNOR_ROOT=$root VELNOR_BENCH_PATHS=$paths "$scan_bench" > /dev/null 2>&1 || true
    kill -INT "$tracer"
    wait "$tracer" 2> /dev/null || true
    stop_service
    driver_calls=$(( $(syscalls "$work/driver.strace") - $(syscalls "$work/driver-empty.strace") ))
    service_calls=$(syscalls "$work/service.strace")
}
if [ -n "$other" ]; then
    calls "$other"
    other_driver_calls=$driver_calls
    other_service_calls=$service_calls
fi
calls "$bin"

# ---- the driver against md5sum: small files, archives, memory ----
md5_small=
scan_small=
md5=
archives=
other_scan_small=
other_archives=
i=0
while [ "$i" -lt "$runs" ]; do
    md5_small=$(timed "$md5_small" over_list "$work/small-files" md5sum)
    scan_small=$(timed "$scan_small" over_list "$work/small-files" "$scan" --db "$work/db-1m" --threads 1 --flags 3)
    md5=$(timed "$md5" over_list "$work/files" md5sum)
    archives=$(timed "$archives" over_list "$work/files" "$scan" --db "$work/db-1m" --threads 1 --flags 7)
    if [ -n "$other" ]; then
        other_scan_small=$(timed "$other_scan_small" over_list "$work/small-files" "$other/velnor-scan" \
            --db "$work/db-1m" --threads 1 --flags 3)
        other_archives=$(timed "$other_archives" over_list "$work/files" "$other/velnor-scan" \
            --db "$work/db-1m" --threads 1 --flags 7)
    fi
    i=$((i + 1))
done
peak() {  # threads: velnor-scan's peak resident size (MB) with archives on
    /usr/bin/time -f %M -o "$work/kb" xargs -0 -s 2000000 "$scan" --db "$work/db-1m" \
        --threads "$1" --flags 7 < "$work/files" > /dev/null 2>&1 || true
    echo $(($(tail -1 "$work/kb") / 1024))
}
peak_one=$(peak 1)
peak_all=$(peak all)
stop_load

echo "$count files, $((bytes / 1000000)) MB in $folders; $cores cores; best of $runs;" \
    "${BENCH_LOAD:-0} spinning processes; load: $(cut -d' ' -f1-3 /proc/loadavg); extraction under ${TMPDIR:-/tmp}"
printf 'request 36: median %.0f us, p99 %.0f us; transport, trivial handler: median %.0f us, p99 %.0f us; %.2f x\n' \
    "$info_median" "$info_p99" "$floor_median" "$floor_p99" "$(ratio "$info_median" "$floor_median")"
scan_figures() {  # label service driver service-calls driver-calls small archives
    printf '%scustom scan: service %.2f s (%s files), velnor-scan --threads 1 %.2f s; %.3f x\n' \
        "$1" "$2" "$scanned" "$3" "$(ratio "$2" "$3")"
    printf '%ssystem calls per file: service %.2f, velnor-scan %.2f\n' \
        "$1" "$(ratio "$4" "$count")" "$(ratio "$5" "$count")"
    printf '%s20,000 files of 100 bytes: velnor-scan %.1f us/file, md5sum %.1f us/file; %.2f x\n' \
        "$1" "$(echo "$6 * 50" | bc -l)" "$(echo "$md5_small * 50" | bc -l)" "$(ratio "$6" "$md5_small")"
    printf '%sarchives on, 1 thread: velnor-scan %.2f s, md5sum %.2f s; %.2f x\n' \
        "$1" "$7" "$md5" "$(ratio "$7" "$md5")"
}
scan_figures "" "$service_time" "$driver_time" "$service_calls" "$driver_calls" "$scan_small" "$archives"
if [ -n "$other" ]; then
    scan_figures "$other: " "$other_service_time" "$other_driver_time" "$other_service_calls" \
        "$other_driver_calls" "$other_scan_small" "$other_archives"
fi
printf 'peak memory with archives: %d MB on 1 thread, %d MB on %d threads\n' \
    "$peak_one" "$peak_all" "$cores"
