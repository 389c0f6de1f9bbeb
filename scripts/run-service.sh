#!/usr/bin/env bash
# Builds what is missing, then starts the protection service in the foreground, as the
# service manager would, on a fresh data folder holding the bundled signature set, and
# shows it answering a system-information request. The service keeps running until
# Ctrl-C when --keep is given; otherwise it is stopped after the answer.
#   VELNOR_PRESET  build preset (default: debug)
#   VELNOR_ROOT    root of the fresh installation (default: a new temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
preset=${VELNOR_PRESET:-debug}
keep=0
[ "${1:-}" = "--keep" ] && keep=1

targets=(Velnor.Windows.Service velnor-service-runner velnor-service-client umbrane)
cmake --preset "$preset" >/dev/null
if cmake --build --preset "$preset" --target help | grep -q '^velnor_default_signatures'; then
  targets+=(velnor_default_signatures)
fi
cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}" >/dev/null
bin=build/$preset/bin
signatures=build/$preset/signatures

export VELNOR_ROOT=${VELNOR_ROOT:-$(mktemp -d /tmp/velnor-root-XXXXXX)}
chmod 0755 "$VELNOR_ROOT"
echo "== Installing into $VELNOR_ROOT"
"$bin/Velnor.Windows.Service" --install
data=$VELNOR_ROOT/var/lib/VELNOR/Granite
if compgen -G "$signatures/*.cdb" >/dev/null; then
  install -d -m 0700 "$data/Signatures"
  install -m 0600 "$signatures"/*.cdb "$data/Signatures/"
  echo "== Bundled signature set: $(cd "$data/Signatures" && echo *.cdb)"
else
  echo "== No bundled signature set in $signatures: the service will start without one"
fi

log=$VELNOR_ROOT/service.log
echo "== Starting the service (log: $log)"
"$bin/velnor-service-runner" "$bin/Velnor.Windows.Service" >"$log" 2>&1 &
runner=$!
stop() {
  kill -TERM "$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
}
trap stop EXIT

echo "== Asking the service for its system information (request 36)"
status=0
"$bin/velnor-service-client" --wait 30 || status=$?
echo "== Service log"
cat "$log"
if [ "$keep" = 1 ] && [ "$status" = 0 ]; then
  echo "== The service runs; Ctrl-C stops it"
  wait "$runner"
fi
exit $status
