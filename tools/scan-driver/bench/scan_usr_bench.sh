#!/bin/sh
# Scan throughput against md5sum over the same files: /usr/bin and /usr/lib (regular files,
# links not followed) with a one-million-record gms set, on one thread and on all cores.
#
#   tools/scan-driver/bench/scan_usr_bench.sh [BUILD_DIR] [FOLDER...]
#
# BUILD_DIR defaults to build/release (it needs bin/velnor-scan and the set generator).
# Both tools read every file whole; a warm-up pass first puts the files in the page cache
# so that the figures compare hashing and scanning, not the disk.
set -eu

build=${1:-build/release}
[ $# -gt 0 ] && shift
folders=${*:-/usr/bin /usr/lib}
scan="$build/bin/velnor-scan"
sigmake="$build/tools/signatures/velnor-sigmake"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One million random MD5 records under distinct names, and empty gbs and pes sets.
python3 - "$work/gms.txt" <<'PY'
import os, sys
with open(sys.argv[1], "w") as out:
    for i in range(1_000_000):
        out.write(f"{os.urandom(16).hex().upper()} * Bench.Record.{i}\n")
PY
: > "$work/empty.txt"
"$sigmake" --set gms --out "$work/db" --parts 4 "$work/gms.txt" > /dev/null
"$sigmake" --set gbs --out "$work/db" "$work/empty.txt" > /dev/null
"$sigmake" --set pes --out "$work/db" "$work/empty.txt" > /dev/null

# shellcheck disable=SC2086
find $folders -type f -readable -print0 > "$work/files"
count=$(tr -cd '\0' < "$work/files" | wc -c)
bytes=$(xargs -0 stat -c %s < "$work/files" | awk '{ s += $1 } END { printf "%d", s }')
xargs -0 cat < "$work/files" > /dev/null 2>&1 || true

now() { date +%s.%N; }
timed() {  # seconds the command took
    start=$(now)
    "$@" > /dev/null 2>&1 || true
    end=$(now)
    echo "$end - $start" | bc -l
}

md5=$(timed sh -c "xargs -0 md5sum < '$work/files'")
# shellcheck disable=SC2086
one=$(timed "$scan" --db "$work/db" --threads 1 $folders)
# shellcheck disable=SC2086
all=$(timed "$scan" --db "$work/db" --threads all $folders)

report() {
    printf '%-22s %8.2f s %10.0f files/s %8.1f MB/s\n' "$1" "$2" \
        "$(echo "$count / $2" | bc -l)" "$(echo "$bytes / 1000000 / $2" | bc -l)"
}
echo "$count files, $((bytes / 1000000)) MB in $folders; gms: 1,000,000 records; load: $(cut -d' ' -f1-3 /proc/loadavg)"
report "md5sum" "$md5"
report "scan, 1 thread" "$one"
report "scan, $(nproc) threads" "$all"
printf 'one-thread scan / md5sum: %.2f\n' "$(echo "$one / $md5" | bc -l)"
