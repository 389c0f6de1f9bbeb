#!/usr/bin/env python3
"""Writes the seed volumes of fat32_fuzz: one small sound FAT32 volume with long names,
a multi-cluster folder and a file chain, and three broken copies (a cycle, a cluster outside
the volume, a bad boot sector). mkfs.fat volumes that the mtools accept are 32 MB and more,
too large for a corpus, so these are put together here."""
import struct
import sys
from pathlib import Path

BPS, SPC, RESERVED, FATS, SPF = 512, 1, 32, 2, 1
CLUSTERS = 30
TOTAL = RESERVED + FATS * SPF + CLUSTERS * SPC
EOC = 0x0FFFFFFF


def checksum(short):
    s = 0
    for b in short:
        s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
    return s


def short_entry(name11, attr, cluster, size=0):
    return struct.pack("<11sBBBHHHHHHHI", name11, attr, 0, 0, 0, 0, 0,
                       cluster >> 16, 0, 0, cluster & 0xFFFF, size)


def long_entries(name, short11):
    units = list(name.encode("utf-16-le"))
    chars = [units[i] | (units[i + 1] << 8) for i in range(0, len(units), 2)]
    if len(chars) % 13:
        chars += [0] + [0xFFFF] * (12 - len(chars) % 13)
    parts = [chars[i:i + 13] for i in range(0, len(chars), 13)]
    out = []
    for n, part in enumerate(parts, 1):
        ordinal = n | (0x40 if n == len(parts) else 0)
        c = struct.pack("<13H", *part)
        out.append(struct.pack("<B10sBBB12sH4s", ordinal, c[0:10], 0x0F, 0,
                               checksum(short11), c[10:22], 0, c[22:26]))
    return b"".join(reversed(out))


def named(name, short11, attr, cluster, size=0):
    return long_entries(name, short11) + short_entry(short11, attr, cluster, size)


def volume():
    fat = [0x0FFFFFF8, EOC] + [0] * (SPF * BPS // 4 - 2)
    data = bytearray(CLUSTERS * BPS * SPC)

    def put(cluster, payload):
        off = (cluster - 2) * BPS * SPC
        data[off:off + len(payload)] = payload

    root = (short_entry(b"SEEDVOL    ", 0x08, 0) +
            named("Program Files", b"PROGRA~1   ", 0x10, 3) +
            short_entry(b"README  TXT", 0x20, 5, 700) +
            named("Many", b"MANY       ", 0x10, 7))
    put(2, root)
    fat[2] = EOC
    dots = short_entry(b".          ", 0x10, 3) + short_entry(b"..         ", 0x10, 0)
    put(3, dots + named("A long file name.txt", b"ALONGF~1TXT", 0x20, 4, 6) +
        short_entry(b"\xe5DELETED   ", 0x20, 0))
    fat[3] = EOC
    put(4, b"hello\n")
    fat[4] = EOC
    put(5, b"x" * 700)
    fat[5], fat[6] = 6, EOC
    many = short_entry(b".          ", 0x10, 7) + short_entry(b"..         ", 0x10, 0)
    for i in range(8):
        many += named("Many a long name %d.dat" % i, b"MANYAL~%dDAT" % (i + 1), 0x20, 0)
    put(7, many[:BPS])
    put(8, many[BPS:])
    fat[7], fat[8] = 8, EOC

    boot = bytearray(BPS)
    boot[0:3] = b"\xeb\x58\x90"
    boot[3:11] = b"mkfs.fat"
    struct.pack_into("<HBHBHHBHHHII", boot, 11, BPS, SPC, RESERVED, FATS, 0, 0, 0xF8, 0,
                     32, 64, 0, TOTAL)
    struct.pack_into("<IHHIHH", boot, 36, SPF, 0, 0, 2, 1, 6)
    boot[510:512] = b"\x55\xaa"
    table = struct.pack("<%dI" % len(fat), *fat)
    image = bytearray(boot) + bytes(BPS * (RESERVED - 1)) + table * FATS + data
    assert len(image) == TOTAL * BPS
    return image


def set_entry(image, cluster, value):
    struct.pack_into("<I", image, RESERVED * BPS + cluster * 4, value)


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    sound = volume()
    (out / "sound.img").write_bytes(sound)
    cycle = bytearray(sound)
    set_entry(cycle, 8, 7)
    (out / "cycle.img").write_bytes(cycle)
    outside = bytearray(sound)
    set_entry(outside, 5, 0x0FFFFF00)
    (out / "outside.img").write_bytes(outside)
    boot = bytearray(sound)
    boot[13] = 3
    (out / "bad_boot.img").write_bytes(boot)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "corpus" / "fat32_fuzz")
