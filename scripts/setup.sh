#!/usr/bin/env bash
# Installs the Debian packages the suite needs (scripts/packages.txt), only those missing.
# Prints one line per step; apt's own output goes to a log that is shown only on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/packages.txt")
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log=$(mktemp /tmp/velnor-setup-XXXXXX.log)
step() {
  local what=$1
  shift
  echo "setup: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: failed: $what; apt's output follows" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
}
step "updating the package lists" $sudo apt-get update -qq
step "installing ${missing[*]}" $sudo env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
rm -f "$log"
