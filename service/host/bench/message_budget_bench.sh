#!/bin/bash
# The service's memory while 24 clients each send a 64 MiB request at once: prints the
# service's peak and current resident size. The byte budget for messages in flight bounds
# the peak, whatever the clients send (each request is refused: by the budget, or by the
# cap on its task name once read). A sanitizer build holds freed memory back: run it with
# ASAN_OPTIONS=quarantine_size_mb=1 for a figure near a release build's.
#
# Usage: message_budget_bench.sh BUILD_DIR   (run as root; e.g. build/release)
set -euo pipefail
bin="${1:?build folder}/bin"
root=$(mktemp -d /tmp/velnor-hardening-bench-XXXXXX)
chmod 0755 "$root"
cleanup() {
    [ -n "${runner:-}" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
VELNOR_ROOT="$root" "$bin/Velnor.Windows.Service" --install >/dev/null
VELNOR_ROOT="$root" "$bin/velnor-service-runner" "$bin/Velnor.Windows.Service" >"$root/service.log" 2>&1 &
runner=$!
for _ in $(seq 600); do
    grep -q "Service start end" "$root/service.log" 2>/dev/null && break
    sleep 0.1
done
service=$(cat "/proc/$runner/task/$runner/children" | awk '{print $1}')
python3 - "$root/run/velnor/velnor" <<'PY'
import socket, struct, sys, threading
path = sys.argv[1]
size = 64 << 20
# A scan request (kind 4) whose task name fills the message: kind, path count 0, then the
# name's unit count and units.
units = (size - 12) // 2
body = struct.pack('<iii', 4, 0, units) + b'n\0' * units
def send():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    for at in range(0, len(body), 20480):
        chunk = body[at:at + 20480]
        s.send(bytes([1 if at + 20480 < len(body) else 0]) + chunk)
    s.recv(65536)
    s.close()
threads = [threading.Thread(target=send) for _ in range(24)]
for t in threads: t.start()
for t in threads: t.join()
print("24 requests of 64 MiB sent")
PY
grep -E "VmHWM|VmRSS" "/proc/$service/status"
