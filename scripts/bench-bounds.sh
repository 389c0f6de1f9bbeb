#!/bin/sh
# What files built to be slow or large to judge cost velnor-scan, each on one thread with
# archives on: wall time and peak memory (/usr/bin/time -v) of one run over each of
#   - a 4 MiB PE whose section headers (2, 300, 2,000 and 9,000 of them) each cover the
#     whole file, the last one a small region whose MD5 is in the pes set;
#   - a zip of one bzip2 member of 1 GiB of zeros, and one of 64 such members;
#   - a zip of two empty members named with 32,000 folder levels each;
#   - a gzip of a tar nesting four more tars, the innermost holding 960 MiB of zeros.
#
#   scripts/bench-bounds.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/release (it needs bin/velnor-scan and the set generator).
# Run it over two builds to compare them. A run longer than BENCH_LIMIT seconds (default
# 400) is stopped and shown as such. Nothing is left behind.
set -eu

build=${1:-build/release}
scan="$build/bin/velnor-scan"
sigmake="$build/tools/signatures/velnor-sigmake"
limit=${BENCH_LIMIT:-400}
for tool in "$scan" "$sigmake"; do
    [ -x "$tool" ] || { echo "bench-bounds: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d /var/tmp/velnor-bounds-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$work" <<'PY'
import bz2, hashlib, os, struct, sys, zipfile, zlib

work = sys.argv[1]
MiB = 1 << 20

def pe(path, sections, size=4 * MiB):
    """A PE32 image of `size` bytes whose first sections each cover the whole file and
    whose last is a small region of bytes of its own; returns that region's MD5."""
    pattern = bytes(i % 7 for i in range(4096))
    b = bytearray(pattern * (size // len(pattern)))
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 0x3C, 0x40)
    b[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", b, 0x44, 0x14C, sections, 0, 0, 0, 224, 0x0102)
    opt = 0x58
    struct.pack_into("<H", b, opt, 0x10B)
    struct.pack_into("<I", b, opt + 16, 0x1000)          # entry point
    struct.pack_into("<I", b, opt + 28, 0x400000)        # image base
    struct.pack_into("<II", b, opt + 32, 0x1000, 0x200)  # section and file alignment
    struct.pack_into("<H", b, opt + 40, 4)
    struct.pack_into("<H", b, opt + 48, 4)
    struct.pack_into("<I", b, opt + 56, size + 0x2000)   # size of image
    table = opt + 224
    struct.pack_into("<I", b, opt + 60, (table + 40 * sections + 0x1FF) & ~0x1FF)
    struct.pack_into("<H", b, opt + 68, 2)
    struct.pack_into("<I", b, opt + 92, 16)
    bad_at, bad_len = size - 0x1000, 0x200
    b[bad_at:bad_at + bad_len] = hashlib.sha512(b"bad section").digest() * (bad_len // 64)
    for i in range(sections):
        s = table + 40 * i
        last = i == sections - 1
        b[s:s + 8] = (b".bad" if last else b".text").ljust(8, b"\0")
        struct.pack_into("<IIII", b, s + 8,
                         bad_len if last else size,          # virtual size
                         size + 0x1000 if last else 0x1000,  # virtual address
                         bad_len if last else size,          # raw size
                         bad_at if last else 0)              # raw offset
        struct.pack_into("<I", b, s + 36, 0x60000020)
    with open(path, "wb") as out:
        out.write(b)
    return hashlib.md5(b[bad_at:bad_at + bad_len]).hexdigest().upper(), bad_len

for n in (2, 300, 2000, 9000):
    md5, length = pe(f"{work}/pe-{n}.exe", n)
with open(f"{work}/pes.txt", "w") as out:
    out.write(f"{md5} {length} Bench.Bad.Section\n")

# One bzip2 stream of 1 GiB of zeros, stored as each member of a zip.
packer = bz2.BZ2Compressor(9)
block = bytes(64 * MiB)
bomb = b"".join(packer.compress(block) for _ in range(16)) + packer.flush()
for count, name in ((1, "bomb-1.zip"), (64, "bomb-64.zip")):
    with zipfile.ZipFile(f"{work}/{name}", "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr(f"b{i:02}.bz2", bomb)

with zipfile.ZipFile(f"{work}/long-names.zip", "w", zipfile.ZIP_STORED) as z:
    for leaf in ("one", "two"):
        z.writestr("a/" * 32000 + leaf, b"")

# tar headers by hand, so that 1 GiB of zeros is never held: a tar of a tar of ... of the
# zeros is headers, the zeros, then each level's two end blocks.
def tar_header(name, size):
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = f"{size:011o}\0".encode()
    h[136:148] = b"00000000000\0"
    h[148:156] = b"        "
    h[156:157] = b"0"
    h[257:265] = b"ustar\x0000"
    h[148:156] = f"{sum(h):06o}\0 ".encode()
    return bytes(h)

# Each level just under the default 1 GiB a file's archives may extract.
zeros = 15 * 64 * MiB
sizes = [zeros]
for _ in range(5):  # the tars: innermost first
    sizes.append(512 + sizes[-1] + 1024)
names = ["zeros"] + [f"level{i}.tar" for i in range(5, 1, -1)]
head = b"".join(tar_header(names[i], sizes[i]) for i in range(4, -1, -1))
def gz(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()
with open(f"{work}/nested.tar.gz", "wb") as out:
    out.write(gz(head))
    chunk = gz(bytes(64 * MiB), 9)
    for _ in range(zeros // (64 * MiB)):
        out.write(chunk)
    out.write(gz(bytes(1024 * 5)))
PY

: > "$work/empty.txt"
"$sigmake" --set gms --out "$work/db" "$work/empty.txt" > /dev/null
"$sigmake" --set gbs --out "$work/db" "$work/empty.txt" > /dev/null
"$sigmake" --set pes --out "$work/db" "$work/pes.txt" > /dev/null

# The peak of what the scan holds, sampled every 20 ms: its resident anonymous and file
# pages, and its memory files whole (mapped or not, each once), which the peak resident
# size does not show.
cat > "$work/held.py" <<'PY'
import os, sys, time
pid, peak = int(sys.argv[1]), 0
while True:
    try:
        held = 0
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(("RssAnon:", "RssFile:")):
                    held += int(line.split()[1]) * 1024
        seen = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            path = f"/proc/{pid}/fd/{fd}"
            try:
                if os.readlink(path).startswith("/memfd:"):
                    st = os.stat(path)
                    if st.st_ino not in seen:
                        seen.add(st.st_ino)
                        held += st.st_blocks * 512
            except OSError:
                pass
        peak = max(peak, held)
    except (OSError, ValueError):
        break
    time.sleep(0.02)
print(peak // (1 << 20))
PY

printf '%-18s %10s %12s %12s %6s  %s\n' file seconds peak-RSS-MiB held-MiB level verdict
for name in pe-2.exe pe-300.exe pe-2000.exe pe-9000.exe bomb-1.zip bomb-64.zip long-names.zip nested.tar.gz; do
    status=0
    timeout "$limit" /usr/bin/time -v -o "$work/time" "$scan" --db "$work/db" "$work/$name" \
        > "$work/out" 2> "$work/err" &
    runner=$!
    scanner=
    while [ -z "$scanner" ] && kill -0 "$runner" 2> /dev/null; do
        scanner=$(pgrep -n -f "^$scan --db $work/db" || true)
    done
    held=-
    if [ -n "$scanner" ]; then held=$(python3 "$work/held.py" "$scanner"); fi
    wait "$runner" || status=$?
    if [ "$status" = 124 ]; then
        printf '%-18s %10s %12s %12s %6s  %s\n' "$name" ">$limit" - "$held" - "stopped at the limit"
        continue
    fi
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
        for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time")
    peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$work/time")
    level=$(head -n 1 "$work/out" | cut -f 2)
    note=$(grep -v '^velnor-scan: [0-9]* ' "$work/err" | head -n 1 | sed 's/^velnor-scan: [^:]*: //')
    printf '%-18s %10s %12s %12s %6s  %s\n' "$name" "$seconds" "$peak" "$held" "$level" \
        "$(head -n 1 "$work/out" | cut -f 3) $note"
done
