#!/bin/bash
# Builds the package from a build with cpack, installs it with dpkg on an overlay of the
# root file system, checks the service and its daemons, checks that the uninstaller
# refuses a user other than root and a wrong password, purges the package and lists what
# is left of the suite. Run as root inside private mount and network namespaces of its own
# (unshare -m -n --propagation private): the machine's /usr, /etc, dpkg database, firewall
# and processes are never touched, and the namespaces end with this script.
#
# package_roundtrip.sh BUILD_DIR BIN_DIR WORK_DIR    (WORK_DIR: an empty folder)
# SETUP_DAEMONS_TABLE: the table of the suite's driver daemons (Service.Installer/daemons.txt)
set -u
build=$1 bin=$2 work=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }
step() { echo "== $* ($(date +%T))"; }

ip link set lo up
mount -t tmpfs -o mode=0700 velnor-setup-test "$work" || exit 1
mkdir "$work/upper" "$work/overlay-work" "$work/root" "$work/package"
root=$work/root

step "cpack"
# dpkg-shlibdeps would take a minute over a sanitizer build's programs; this machine holds
# every library the build linked, so the test's package goes without the derived Depends.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF \
        >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
deb=$(ls "$work"/package/velnor_*.deb)
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"

if ! mount -t overlay velnor-setup-overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"; then
    echo "SKIP: the kernel does not mount an overlay of the root file system here"
    exit 77
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
cp "$deb" "$root/tmp/velnor.deb"
in_root() { chroot "$root" "$@"; }

# Processes whose root is the overlay: whatever the package started.
suite_processes() {
    local link pid
    for link in $(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null); do
        pid=${link#/proc/}; pid=${pid%/root}
        echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
}
wait_for() {  # SECONDS COMMAND...: polls until the command succeeds
    local limit=$(( $(date +%s) + $1 )); shift
    until "$@"; do
        [ "$(date +%s)" -ge "$limit" ] && return 1
        sleep 0.2
    done
}
service_answers() { VELNOR_ROOT=$root "$bin/velnor-service-client" >"$work/answer.txt" 2>&1; }
daemon_ready() {
    local ready=$root/run/velnor/drivers/$1.ready
    [ -f "$ready" ] && kill -0 "$(cat "$ready")" 2>/dev/null
}

install_package() {
    step "dpkg -i"
    if ! in_root dpkg -i /tmp/velnor.deb; then
        fail "dpkg -i failed"
    fi
    in_root dpkg-query -L velnor | sort >"$work/package-files.txt"

    step "the service answers GetSystemInfo within 30 s"
    if wait_for 30 service_answers; then
        grep -E "^(Response|ProductVersion|SignatureVersion)" "$work/answer.txt" || head -5 "$work/answer.txt"
    else
        cat "$work/answer.txt"
        cat "$root/run/velnor/VelnorService.log" 2>/dev/null | tail -20
        fail "the service did not answer within 30 s"
    fi
    # The leftover check below finds processes by their root; it must see these.
    [ -n "$(suite_processes)" ] || fail "no process found whose root is the overlay"
    daemons=$(grep -v -E '^(#|$)' "$SETUP_DAEMONS_TABLE")
    for daemon in $daemons; do
        case $daemon in
            vprocguard) available="in_root /opt/VELNOR/Granite/vprocguard --check" ;;
            vnetflt) available="true" ;;
            *) available="true" ;;
        esac
        if $available >/dev/null 2>&1; then
            wait_for 30 daemon_ready "$daemon" && echo "$daemon runs" || fail "$daemon does not run"
        else
            echo "$daemon: not available in this kernel (skipped)"
        fi
    done

}

present() {  # every package file is still there and the service answers
    local path missing=0
    # -L as well: a package link with an absolute target points outside the overlay here.
    while read -r path; do
        [ -e "$root$path" ] || [ -L "$root$path" ] || { echo "missing: $path"; missing=1; }
    done <"$work/package-files.txt"
    [ -d "$root/var/lib/VELNOR/Granite" ] || { echo "missing: the data folder"; missing=1; }
    [ -f "$root/etc/systemd/system/VelnorService.service" ] || { echo "missing: the unit"; missing=1; }
    service_answers || { echo "the service does not answer"; missing=1; }
    return $missing
}


check_nothing_left() {
    step "what is left"
    while read -r path; do
        # Folders the machine had before (/usr, /etc...) stay; nothing else of the package may.
        if [ -e "$root$path" ] || [ -L "$root$path" ]; then
            [ -d "$path" ] && [ ! -L "$path" ] || fail "left: $path"
        fi
    done <"$work/package-files.txt"
    for path in /opt/VELNOR /var/lib/VELNOR /etc/VELNOR /run/velnor \
                /etc/systemd/system/VelnorService.service \
                $(for d in $daemons; do echo "/etc/systemd/system/$d.service"; done); do
        [ -e "$root$path" ] || [ -L "$root$path" ] && fail "left: $path"
    done
    for tool in iptables-save ip6tables-save; do
        chains=$($tool -t mangle 2>/dev/null | grep -c VNETFLT-)
        [ "$chains" = 0 ] || fail "left: $chains $tool lines with VNETFLT- chains"
    done
    left=$(suite_processes)
    [ -z "$left" ] || fail "left running: $left"
    # Anything else the overlay gained, but dpkg's own records and logs. A whiteout is
    # something the machine had that is gone: only an empty folder of the suite's own may be.
    changes=$(cd "$work/upper" && find . -mindepth 1 \
        \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache/debconf -o -path ./tmp -o -path ./run \) -prune -o \
        \( -type d -exec test -d "/{}" \; \) -o -printf '%y %p\n' | sed 's| \.| |')
    while read -r type path; do
        [ -n "$path" ] || continue
        case "$type $path" in
            "c /opt/VELNOR" | "c /var/lib/VELNOR" | "c /etc/VELNOR") ;;
            c*) fail "removed from the machine: $path" ;;
            *) fail "left: $path" ;;
        esac
    done <<<"$changes"

}

install_package
step "the uninstaller as uid 65534"
if in_root setpriv --reuid=65534 --regid=65534 --clear-groups /opt/VELNOR/Granite/Velnor.Windows.Uninstaller </dev/null; then
    fail "the uninstaller run by uid 65534 exited 0"
fi
present || fail "the uninstaller run by uid 65534 removed something"

step "the uninstaller with a wrong password"
if echo "not-the-password" | in_root /opt/VELNOR/Granite/Velnor.Windows.Uninstaller --password -; then
    fail "the uninstaller with a wrong password exited 0"
fi
present || fail "the uninstaller with a wrong password removed something"
if in_root /opt/VELNOR/Granite/Velnor.Windows.Uninstaller --password not-on-the-command-line </dev/null; then
    fail "a password on the command line was taken"
fi
present || fail "the uninstaller with a password on its command line removed something"

step "a user's mail plug-in follows a Maildir while the package goes"
mkdir -p "$root/tmp/velnor-setup-mail/"{cur,new,tmp}
chown -R 65534:65534 "$root/tmp/velnor-setup-mail"
in_root setpriv --reuid=65534 --regid=65534 --clear-groups \
    /opt/VELNOR/Granite/Velnor.OutlookAddin --maildir /tmp/velnor-setup-mail --watch </dev/null >/dev/null 2>&1 &
mail_runs() { suite_processes | grep -q Velnor.OutlookAddin; }
wait_for 30 mail_runs || fail "the mail plug-in did not start"

step "dpkg --purge"
in_root dpkg --purge velnor || fail "dpkg --purge failed"
check_nothing_left

# The uninstaller run by root removes the package (through dpkg) and the rest.
install_package
step "the uninstaller as root"
in_root /opt/VELNOR/Granite/Velnor.Windows.Uninstaller </dev/null || fail "the uninstaller run by root failed"
check_nothing_left

# Nothing the package started may outlive the test.
for p in $(suite_processes | cut -d' ' -f1); do kill -9 "$p" 2>/dev/null; done
if [ "$failed" = 0 ]; then echo "PASS"; fi
exit $failed
