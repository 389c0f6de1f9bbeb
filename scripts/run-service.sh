#!/usr/bin/env bash
# Builds what is missing, then starts the protection service in the foreground, as the
# service manager would, on a fresh data folder holding the bundled signature set, and
# shows it answering a system-information request. See usage below.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/run-service.sh [--keep] [--help]

Builds the suite (the service, its runner and request client, the engine library, the
scan driver velnor-scan and the bundled signature set), installs the service into a
fresh temporary root, starts it in the foreground with the bundled signatures, asks it
for its system information and prints the answer and the service log. Then it stops the
service and removes the temporary root.

  --keep   keep the service running until Ctrl-C, and keep the root folder afterwards
           (its path is printed)
  --help   this text

Environment:
  VELNOR_PRESET  build preset (default: debug); programs land in build/PRESET/bin
  VELNOR_ROOT    install into this folder instead of a new temporary one (never removed)

Exit status: the request client's (0 the service answered), 2 for bad arguments.
EOF
}

keep=0
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    --help | -h) usage; exit 0 ;;
    *) echo "run-service.sh: unknown argument \"$arg\" (--help shows the usage)" >&2; exit 2 ;;
  esac
done

cd "$(dirname "$0")/.."
scripts/setup.sh
preset=${VELNOR_PRESET:-debug}

targets=(Velnor.Windows.Service velnor-service-runner velnor-service-client umbrane velnor-scan)
cmake --preset "$preset" >/dev/null
if cmake --build --preset "$preset" --target help | grep -q '^velnor_default_signatures'; then
  targets+=(velnor_default_signatures)
fi
cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}" >/dev/null
bin=build/$preset/bin
signatures=build/$preset/signatures

# What this script makes it also takes away on exit: the running service, and the
# temporary root unless --keep asks to keep it.
runner=
made_root=
cleanup() {
  if [ -n "$runner" ]; then
    kill -TERM "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  if [ -n "$made_root" ]; then
    if [ "$keep" = 1 ]; then
      echo "== Kept the installation root: $made_root"
    else
      rm -rf -- "$made_root"
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${VELNOR_ROOT:-}" ]; then
  made_root=$(mktemp -d /tmp/velnor-root-XXXXXX)
  VELNOR_ROOT=$made_root
fi
export VELNOR_ROOT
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

echo "== Asking the service for its system information (request 36)"
status=0
"$bin/velnor-service-client" --wait 30 || status=$?
echo "== Service log"
cat "$log"
if [ "$keep" = 1 ] && [ "$status" = 0 ]; then
  echo "== The service runs (VELNOR_ROOT=$VELNOR_ROOT); Ctrl-C stops it"
  wait "$runner" || true
  runner=
fi
exit $status
