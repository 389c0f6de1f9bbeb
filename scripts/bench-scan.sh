#!/bin/sh
# Scanning against reading, in one run on one file list:
#   - md5sum over every regular file of the folders (default /usr/bin and /usr/lib);
#   - velnor-scan over the same list on one thread with archives on and off, and on all
#     cores with archives on (a one-million-record gms set);
#   - building a ten-million-record gms set with velnor-sigmake (time, peak memory), and
#     opening it (the driver's whole run on one empty file) on all cores and on one.
#
#   scripts/bench-scan.sh [BUILD_DIR] [FOLDER...]
#
# BUILD_DIR defaults to build/release (it needs bin/velnor-scan and the set generator).
# Every tool reads each file whole; a warm-up pass first puts the files in the page cache,
# so that the figures compare hashing and scanning, not the disk. The file list goes to
# each tool through xargs with the same command-line size, so both start equally often.
# Archive members are extracted under $TMPDIR: /dev/shm when it is a tmpfs and TMPDIR is
# not set, as on a machine whose run folder is in memory. Each figure is the best of
# BENCH_RUNS runs (default 1). Nothing is left behind.
set -eu

build=${1:-build/release}
[ $# -gt 0 ] && shift
folders=${*:-/usr/bin /usr/lib}
scan="$build/bin/velnor-scan"
sigmake="$build/tools/signatures/velnor-sigmake"
runs=${BENCH_RUNS:-1}
big=${BENCH_RECORDS:-10000000}
cores=$(nproc)
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
    TMPDIR=/dev/shm
    export TMPDIR
fi
for tool in "$scan" "$sigmake"; do
    [ -x "$tool" ] || { echo "bench-scan: $tool is missing; build the release preset" >&2; exit 2; }
done
work=$(mktemp -d /var/tmp/velnor-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# MD5 lists of random records under distinct names.
records() {  # count file
    python3 - "$1" "$2" <<'PY'
import os, sys
count, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as out:
    done = 0
    while done < count:
        n = min(100_000, count - done)
        raw = os.urandom(16 * n).hex().upper()
        out.write("".join(f"{raw[32 * i:32 * i + 32]} * Bench.Record.{done + i}\n" for i in range(n)))
        done += n
PY
}
: > "$work/empty.txt"
: > "$work/empty-file"
makeset() {  # folder list
    "$sigmake" --set gms --out "$1" "$2" > /dev/null
    "$sigmake" --set gbs --out "$1" "$work/empty.txt" > /dev/null
    "$sigmake" --set pes --out "$1" "$work/empty.txt" > /dev/null
}
records 1000000 "$work/gms-1m.txt"
makeset "$work/db-1m" "$work/gms-1m.txt"

# shellcheck disable=SC2086
find $folders -type f -readable -print0 > "$work/files"
count=$(tr -cd '\0' < "$work/files" | wc -c)
bytes=$(xargs -0 stat -c %s < "$work/files" | awk '{ s += $1 } END { printf "%.0f", s }')
xargs -0 cat < "$work/files" > /dev/null 2>&1 || true

now() { date +%s.%N; }
best() {  # seconds of the fastest of $runs runs of the command
    b=
    i=0
    while [ "$i" -lt "$runs" ]; do
        start=$(now)
        "$@" > /dev/null 2>&1 || true
        t=$(echo "$(now) - $start" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}
over_list() {  # command... : runs it over the file list
    xargs -0 -s 2000000 "$@" < "$work/files"
}

md5=$(best over_list md5sum)
one=$(best over_list "$scan" --db "$work/db-1m" --threads 1 --flags 7)
off=$(best over_list "$scan" --db "$work/db-1m" --threads 1 --flags 3)
all=$(best over_list "$scan" --db "$work/db-1m" --threads all --flags 7)

records "$big" "$work/gms-big.txt"
build_start=$(now)
/usr/bin/time -f %M -o "$work/sigmake-kb" "$sigmake" --set gms --out "$work/db-big" \
    "$work/gms-big.txt" > "$work/sigmake-out"
build_time=$(echo "$(now) - $build_start" | bc -l)
makeset "$work/db-big-tmp" "$work/empty.txt"
cp "$work/db-big-tmp/gbs"*.cdb "$work/db-big-tmp/pes"*.cdb "$work/db-big/"
cat "$work/db-big"/*.cdb > /dev/null
base=$(best "$scan" --db "$work/db-big-tmp" "$work/empty-file")
open_all=$(best "$scan" --db "$work/db-big" "$work/empty-file")
open_one=$(best taskset -c 0 "$scan" --db "$work/db-big" "$work/empty-file")

report() {
    printf '%-34s %8.2f s %10.0f files/s %8.1f MB/s %6.2f x md5sum\n' "$1" "$2" \
        "$(echo "$count / $2" | bc -l)" "$(echo "$bytes / 1000000 / $2" | bc -l)" \
        "$(echo "$2 / $md5" | bc -l)"
}
ms() { echo "($1 - $base) * 1000" | bc -l; }
echo "$count files, $((bytes / 1000000)) MB in $folders; $cores cores; best of $runs;" \
    "load before: $(cut -d' ' -f1-3 /proc/loadavg); extraction under ${TMPDIR:-/tmp}" \
    "($(stat -f -c %T "${TMPDIR:-/tmp}"))"
report "md5sum" "$md5"
report "scan, 1 thread, archives" "$one"
report "scan, 1 thread, no archives" "$off"
report "scan, $cores threads, archives" "$all"
printf 'sigmake, %s records: %s, %.1f s, peak %d MB\n' "$big" "$(cut -d: -f2 "$work/sigmake-out" | sed 's/^ //')" \
    "$build_time" "$(($(cat "$work/sigmake-kb") / 1024))"
printf 'open %s records: %6.0f ms on %d cores, %6.0f ms on 1 (a run with empty sets: %.0f ms, taken off)\n' \
    "$big" "$(ms "$open_all")" "$cores" "$(ms "$open_one")" "$(echo "$base * 1000" | bc -l)"
