#!/bin/bash
# The packages as an administrator meets them, on an overlay of the root file system: the
# split (velnor links no desktop library); the README's packages clean for lintian (but
# the warnings the packages justify) and hardened in every program and library; velnor
# alone installed and serving, quietly, its group, units (the daemons' bound to the
# service's, each unit's security exposure printed), init script, documents and tools, and
# a second --install that changes nothing;
# a crashed service back under its runner with no daemon left over; the init script's
# status, restart and stop where systemd does not run (the daemons logged as stopped), and
# a killed runner leaving nothing and a start after it running one set and saying that the
# last run ended unclean; a setting of the configuration
# file in force after a reload (a force-reload too, which restarts nothing), kept through a malformed line, and its default back once it
# is commented out; every key set and nothing written under /etc for it; a detection in the
# log; the console tools' help and exit statuses on the installed detection test file, a
# clean, a missing and an unreadable path; the desktop's menu entry; a log whose every
# line has its time, and nothing the service wrote under /etc; the
# uninstaller refusing a user other than root and a wrong password; the settings password
# set from the console by root alone, after which the published one opens nothing; an
# upgrade that keeps a
# user's tray agent running and connected, an administrator's disabling of the mail
# checker's user unit, and moves state an older version kept in /etc (and drops the values
# of the configuration file it wrote there); a reinstallation where policy-rc.d forbids
# starting services, which stops nothing (the service, its runner and daemons run on) and
# says so; a purge that ends
# the users' programs, the tray agent although it ignores SIGTERM; upgrades from the
# previous version (this package as 0.1.0, with that version's prerm), one stopped without
# a terminal at the question about an edited configuration file and one where policy-rc.d
# forbids starting services, each leaving the service running and protection on; the uninstaller with
# the right password; and after each removal a list of what is left. Run as root inside private
# mount, network and process namespaces of its own (unshare -m -n -p --fork --mount-proc
# --propagation private): the machine's /usr, /etc, dpkg database, firewall and processes
# are never touched, and the namespaces end with this script. The installed file filter
# watches the file systems of this namespace, which are the machine's: ctest runs this alone.
#
# package_roundtrip.sh BUILD_DIR BIN_DIR WORK_DIR    (WORK_DIR: an empty folder)
# SETUP_DAEMONS_TABLE: the table of the suite's driver daemons (Service.Installer/daemons.txt)
# SETUP_DETECTION_FILE: a file the bundled signature set detects
# VELNOR_PACKAGE_DIR: where the README's commands wrote the packages; without it the
#   packages are made here from BUILD_DIR with cpack
set -u
build=$1 bin=$2 work=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }
step() { echo "== $* ($(date +%T))"; }
# Read before the suite runs: once vfsflt watches this mount namespace, opening the file
# is refused like any other infected file's open.
detection_text=$(cat "${SETUP_DETECTION_FILE:-/dev/null}")

ip link set lo up
mount -t tmpfs -o mode=0700 velnor-setup-test "$work" || exit 1
mkdir "$work/upper" "$work/overlay-work" "$work/root" "$work/package"
root=$work/root

if [ -n "${VELNOR_PACKAGE_DIR:-}" ]; then
    step "the packages the README's commands made in $VELNOR_PACKAGE_DIR"
    # The newest of each: an older version's file may lie beside it.
    for name in velnor velnor-desktop; do
        newest=$(ls -t "$VELNOR_PACKAGE_DIR/${name}_"*.deb 2>/dev/null | head -1)
        [ -n "$newest" ] && cp "$newest" "$work/package/" || { echo "no ${name}_*.deb in $VELNOR_PACKAGE_DIR"; exit 1; }
    done
else
    step "cpack"
    # dpkg-shlibdeps would take a minute over a sanitizer build's programs; this machine
    # holds every library the build linked, so the test's packages go without the derived
    # Depends (the README's packages, which CI installs here, have them).
    if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF \
            >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log"
        exit 1
    fi
fi
base=$(ls "$work"/package/velnor_*.deb)
desktop=$(ls "$work"/package/velnor-desktop_*.deb)
[ "$(echo "$base" | wc -w)" = 1 ] && [ "$(echo "$desktop" | wc -w)" = 1 ] || { echo "not one package of each: $base $desktop"; exit 1; }
echo "$(basename "$base"): $(du -h "$base" | cut -f1); $(basename "$desktop"): $(du -h "$desktop" | cut -f1)"

step "velnor needs no desktop library; velnor-desktop needs velnor"
version=$(dpkg-deb -f "$base" Version)
dpkg-deb -f "$base" Depends | grep -qi qt && fail "velnor depends on Qt: $(dpkg-deb -f "$base" Depends)"
dpkg-deb -f "$desktop" Depends | grep -q "velnor (= $version)" || fail "velnor-desktop does not depend on velnor (= $version)"
# What installing velnor brings along, its dependencies' dependencies included.
depends=$(dpkg-deb -f "$base" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' | grep .)
if pulled=$(apt-cache depends --recurse --important $depends 2>/dev/null); then
    pulled=$(echo "$pulled" | grep -v '^ ' | grep -iE '^(lib)?(qt|kf)[0-9]' | sort -u | tr '\n' ' ')
    [ -z "$pulled" ] || fail "installing velnor pulls $pulled"
else
    echo "installing velnor pulls no Qt library: apt knows no package here (skipped)"
fi
mkdir "$work/base-files"
dpkg-deb -x "$base" "$work/base-files"
while read -r file; do
    if readelf -d "$file" 2>/dev/null | grep -E 'NEEDED.*lib(Qt|KF)' >/dev/null; then
        fail "velnor's ${file#"$work/base-files"} links a desktop library"
    fi
done < <(find "$work/base-files" -type f)
rm -rf "$work/base-files"
for package in "$base" "$desktop"; do
    dpkg-deb -c "$package" | grep "/usr/share/doc/$(dpkg-deb -f "$package" Package)/copyright" >/dev/null ||
        fail "$(basename "$package") has no copyright file"
done
dpkg-deb -c "$desktop" | grep "/opt/VELNOR/Granite/doc/about.html" >/dev/null || fail "velnor-desktop has no help pages"

# The packages the README's commands made (a release build with Debian's build flags) go
# to administrators: lintian finds no error and no warning (the packages override the two
# tags they keep, dir-or-file-in-opt and missing-intermediate-directory [opt/], saying
# why), and every program and library of both
# packages is hardened (all but control-flow protection, which no program of Debian 12 has: its C
# library's start files carry no CET marks). A sanitizer build's packages are neither.
if [ -z "${VELNOR_PACKAGE_DIR:-}" ]; then
    echo "lintian and hardening: this build's own packages are not the README's (skipped)"
elif ! command -v lintian >/dev/null || ! command -v hardening-check >/dev/null; then
    echo "lintian and hardening: lintian or hardening-check (devscripts) is not installed (skipped)"
else
    step "lintian"
    lintian --allow-root --tag-display-limit 0 "$base" "$desktop" >"$work/lintian.txt" 2>&1
    sed 's/^/  /' "$work/lintian.txt"
    grep -qE '^[EW]: ' "$work/lintian.txt" && fail "lintian reports errors or warnings"
    step "hardening-check of every program and library of both packages"
    mkdir "$work/base-files"
    dpkg-deb -x "$base" "$work/base-files"
    dpkg-deb -x "$desktop" "$work/base-files"
    elves=$(find "$work/base-files" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' sh {} \; -print)
    echo "  $(echo "$elves" | wc -l) ELF files"
    # --quiet prints only what fails. A program whose every fortifiable call the compiler
    # proved within its buffer calls none of the checked functions, which hardening-check
    # reads as "only unprotected functions found": that answer stands only where every
    # compile of the build had _FORTIFY_SOURCE, and nothing else may fail.
    if ! hardening-check --quiet --nocfprotection $elves >"$work/hardening.txt" 2>&1; then
        sed 's/^/  /' "$work/hardening.txt"
        compiles=$(grep -c '^ *FLAGS = ' "$VELNOR_PACKAGE_DIR/build.ninja" || true)
        fortified=$(grep -c '^ *FLAGS = .*-D_FORTIFY_SOURCE=[23]' "$VELNOR_PACKAGE_DIR/build.ninja" || true)
        if grep -v -e '^ */' -e 'Fortify Source functions: no, only unprotected functions found!' -e '(ignored)$' \
                "$work/hardening.txt" | grep -q . || [ "$compiles" = 0 ] || [ "$compiles" != "$fortified" ]; then
            fail "not every ELF file of the packages is hardened"
        else
            echo "  (every one of the build's $compiles compiles had _FORTIFY_SOURCE: each call above was proven within bounds)"
        fi
    fi
    rm -rf "$work/base-files"
fi

if ! mount -t overlay velnor-setup-overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"; then
    echo "SKIP: the kernel does not mount an overlay of the root file system here"
    exit 77
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# An image build's policy forbids starting services (policy-rc.d ends with 101); the
# overlay stands for a machine that allows them, without a change of its own files.
policy=$root/usr/sbin/policy-rc.d
policy_bound=0
if [ -e "$policy" ]; then
    printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
    chmod 0755 "$work/policy-rc.d"
    mount --bind "$work/policy-rc.d" "$policy"
    policy_bound=1
fi
# The root's policy: STATUS 101 forbids starting and stopping services, 0 allows them. The
# machine's own policy stays shadowed by the file bound over it; where the machine has
# none, the overlay holds one only while it forbids.
set_policy() {
    if [ "$policy_bound" = 1 ]; then
        printf '#!/bin/sh\nexit %s\n' "$1" >"$work/policy-rc.d"
    elif [ "$1" = 0 ]; then
        rm -f "$policy"
    else
        printf '#!/bin/sh\nexit %s\n' "$1" >"$policy"
        chmod 0755 "$policy"
    fi
}
cp "$base" "$root/tmp/velnor.deb"
cp "$desktop" "$root/tmp/velnor-desktop.deb"
in_root() { chroot "$root" "$@"; }
as_nobody() { in_root setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
log=$root/var/log/velnor/VelnorService.log

# Processes whose root is the overlay: whatever the packages started.
suite_processes() {
    local link pid
    for link in $(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null); do
        pid=${link#/proc/}; pid=${pid%/root}
        echo "$pid $( { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    done
}
# The process ids running the install folder's PROGRAM.
pids_of() { suite_processes | awk -v p="/opt/VELNOR/Granite/$1" '$2 == p { print $1 }'; }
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
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
# The lines of dpkg's output (file $1) that are not dpkg's own: a maintainer script's (the
# unit helper's "Created symlink" and dpkg's warnings about folders left behind included),
# which prints nothing unless something failed. Lines matching $2 (an extended regex) are
# known.
chatter() {
    grep -vE -e '^(Selecting previously unselected package |\(Reading database |Preparing to unpack |Unpacking |Setting up |Processing triggers for |Removing |Purging configuration files for )' \
        -e "${2:-^$}" "$1"
}
quiet_dpkg() {  # WHAT FILE [KNOWN]: fails when a maintainer script printed something
    local said
    said=$(chatter "$2" "${3:-}")
    [ -z "$said" ] || fail "$1 printed more than dpkg's own lines: $said"
}
# True when a unix socket of process $1 is connected to one of process $2.
connected() {
    ss -xpn 2>/dev/null | awk -v a="pid=$1," -v b="pid=$2," '
        index($0, a) { peer[$8] = 1 } index($0, b) { mine[$6] = 1 }
        END { for (inode in peer) if (inode in mine) found = 1; exit !found }'
}

install_base() {
    step "dpkg -i velnor alone"
    in_root dpkg -i /tmp/velnor.deb >"$work/dpkg.txt" 2>&1 || fail "dpkg -i velnor failed: $(cat "$work/dpkg.txt")"
    quiet_dpkg "installing velnor" "$work/dpkg.txt"
    in_root dpkg-query -L velnor | sort >"$work/package-files.txt"

    step "the service answers GetSystemInfo within 30 s"
    if wait_for 30 service_answers; then
        grep -E "^(Response|ProductVersion|SignatureVersion)" "$work/answer.txt" || head -5 "$work/answer.txt"
    else
        cat "$work/answer.txt"
        tail -20 "$log" 2>/dev/null
        fail "the service did not answer within 30 s"
    fi
    # The leftover check below finds processes by their root; it must see these.
    [ -n "$(suite_processes)" ] || fail "no process found whose root is the overlay"
    daemons=$(grep -v -E '^(#|$)' "$SETUP_DAEMONS_TABLE")
    running_daemons=""
    for daemon in $daemons; do
        case $daemon in
            vprocguard) available="in_root /opt/VELNOR/Granite/vprocguard --check" ;;
            *) available="true" ;;
        esac
        if $available >/dev/null 2>&1; then
            if wait_for 30 daemon_ready "$daemon"; then
                echo "$daemon runs"
                running_daemons="$running_daemons $daemon"
            else
                fail "$daemon does not run"
            fi
        else
            echo "$daemon: not available in this kernel (skipped)"
        fi
    done
}
install_desktop() {
    step "dpkg -i velnor-desktop"
    in_root dpkg -i /tmp/velnor-desktop.deb >"$work/dpkg.txt" 2>&1 ||
        fail "dpkg -i velnor-desktop failed: $(cat "$work/dpkg.txt")"
    quiet_dpkg "installing velnor-desktop" "$work/dpkg.txt"
    in_root dpkg-query -L velnor-desktop | sort >>"$work/package-files.txt"
}

present() {  # every package file is still there and the service answers
    local path missing=0
    # -L as well: a package link with an absolute target points outside the overlay here.
    while read -r path; do
        [ -e "$root$path" ] || [ -L "$root$path" ] || { echo "missing: $path"; missing=1; }
    done <"$work/package-files.txt"
    [ -f "$root/var/lib/VELNOR/Granite/Velnor.db" ] || { echo "missing: the service database"; missing=1; }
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
    for path in /opt/VELNOR /var/lib/VELNOR /etc/VELNOR /run/velnor /var/log/velnor \
                $(for unit in VelnorService $daemons; do
                      echo "/etc/systemd/system/$unit.service /etc/systemd/system/multi-user.target.wants/$unit.service"
                  done); do
        [ -e "$root$path" ] || [ -L "$root$path" ] && fail "left: $path"
    done
    in_root getent group velnor >/dev/null && fail "left: the group velnor"
    for tool in iptables-save ip6tables-save; do
        chains=$($tool -t mangle 2>/dev/null | grep -c VNETFLT-)
        [ "$chains" = 0 ] || fail "left: $chains $tool lines with VNETFLT- chains"
    done
    left=$(suite_processes)
    [ -z "$left" ] || fail "left running: $left"
    # Anything else the overlay gained, but dpkg's own records and logs, man-db's index and
    # the icon theme's cache (their triggers rebuild them whenever manual pages or icons
    # come or go). A whiteout is
    # something the machine had that is gone: only an empty folder of the suite's own may be.
    # The group files were rewritten by the group's tools: their content must be the
    # machine's again (their backups and lock file are the tools' own).
    changes=$(cd "$work/upper" && find . -mindepth 1 \
        \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache/debconf -o -path ./var/cache/man -o -path ./tmp -o -path ./run \) -prune -o \
        \( -type d -exec test -d "/{}" \; \) -o -printf '%y %p\n' | sed 's| \.| |')
    while read -r type path; do
        [ -n "$path" ] || continue
        case "$type $path" in
            "c /opt/VELNOR" | "c /var/lib/VELNOR" | "c /etc/VELNOR") ;;
            "f /etc/group-" | "f /etc/gshadow-" | "f /etc/.pwd.lock") ;;
            # The icon theme's cache, made again by its trigger whenever icons come or go.
            "f /usr/share/icons/hicolor/icon-theme.cache") ;;
            "f /etc/group" | "f /etc/gshadow") cmp -s "$root$path" "$path" || fail "changed: $path" ;;
            c*) fail "removed from the machine: $path" ;;
            *) fail "left: $path" ;;
        esac
    done <<<"$changes"
}

install_base

step "the group, the units, the documents, the configuration file and the tools"
in_root getent group velnor >/dev/null || fail "no group velnor"
for unit in VelnorService $daemons; do
    owner=$(in_root dpkg -S "/usr/lib/systemd/system/$unit.service" 2>/dev/null | cut -d: -f1)
    [ "$owner" = velnor ] || fail "dpkg does not own /usr/lib/systemd/system/$unit.service ($owner)"
    # The service restarts on failure; a daemon after any end but systemd's own stop.
    restart=always
    [ "$unit" = VelnorService ] && restart=on-failure
    grep -qx "Restart=$restart" "$root/usr/lib/systemd/system/$unit.service" || fail "$unit.service has no Restart=$restart"
    grep -qx "Documentation=man:velnor(8)" "$root/usr/lib/systemd/system/$unit.service" || fail "$unit.service names no documentation"
    grep -qx "NoNewPrivileges=yes" "$root/usr/lib/systemd/system/$unit.service" || fail "$unit.service is not sandboxed"
    # The service starts at boot; each daemon follows it (started by it, stopped with it).
    if [ "$unit" = VelnorService ]; then
        [ -L "$root/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "$unit.service is not enabled"
    else
        [ -e "$root/etc/systemd/system/multi-user.target.wants/$unit.service" ] && fail "$unit.service starts at boot on its own"
        grep -qx "BindsTo=VelnorService.service" "$root/usr/lib/systemd/system/$unit.service" ||
            fail "$unit.service does not follow VelnorService.service"
        grep -q '^\[Install\]' "$root/usr/lib/systemd/system/$unit.service" && fail "$unit.service can be enabled on its own"
    fi
done
if command -v systemd-analyze >/dev/null; then
    step "each unit's security exposure (systemd-analyze security, 0 safe to 10 unsafe)"
    # The most each unit may be rated: what it was before its allow list of system calls
    # and its closures, the file filter's at most 4.6.
    most() { case $1 in VelnorService) echo 5.1 ;; vfsflt) echo 4.6 ;; vnetflt) echo 2.4 ;; vprocguard) echo 2.2 ;; *) echo 10 ;; esac; }
    for unit in VelnorService $daemons; do
        systemd-analyze security --offline=yes --root="$root" "$unit.service" >"$work/rated.txt" 2>&1
        rated=$(tail -1 "$work/rated.txt")
        echo "  $unit: ${rated#*: } (at most $(most "$unit"))"
        case $rated in
            *"Overall exposure level for $unit.service: "[0-9]*) ;;
            *) fail "systemd-analyze does not rate $unit.service: $rated" ;;
        esac
        case $rated in *UNSAFE*|*EXPOSED*) fail "$unit.service is rated ${rated#*: }" ;; esac
        level=$(sed -n "s/.*Overall exposure level for $unit.service: \([0-9.]*\) .*/\1/p" "$work/rated.txt")
        awk -v level="$level" -v most="$(most "$unit")" 'BEGIN { exit !(level <= most) }' ||
            fail "$unit.service is rated $level, above $(most "$unit")"
        # Every line of the unit is understood (an unknown system call name would be
        # dropped from its allow list with a warning).
        grep -E "Failed to parse|Unknown (key|lvalue)|ignoring" "$work/rated.txt" &&
            fail "systemd-analyze does not understand a line of $unit.service"
    done
else
    echo "each unit's security exposure: systemd-analyze is not installed (skipped)"
fi

step "a second --install changes nothing and succeeds"
etc_before=$(cd "$work/upper" && find etc -printf '%p %s %T@\n' 2>/dev/null | sort)
in_root /opt/VELNOR/Granite/Velnor.Windows.Service --install >"$work/install.txt" 2>&1 ||
    fail "a second --install failed: $(cat "$work/install.txt")"
grep -qx "VelnorService is installed." "$work/install.txt" || fail "a second --install did not say it is installed: $(cat "$work/install.txt")"
grep -q "failed" "$work/install.txt" && fail "a second --install says something failed: $(cat "$work/install.txt")"
[ "$(cd "$work/upper" && find etc -printf '%p %s %T@\n' 2>/dev/null | sort)" = "$etc_before" ] ||
    fail "a second --install changed /etc"
service_answers || fail "the service does not answer after a second --install"
[ "$(readlink "$root/usr/lib/systemd/system/velnor.service")" = VelnorService.service ] ||
    fail "velnor.service is not another name of VelnorService.service"
[ -x "$root/etc/init.d/velnor" ] || fail "no init script /etc/init.d/velnor"
in_root dpkg-query -W -f='${Conffiles}\n' velnor | grep -q "/etc/init.d/velnor" || fail "/etc/init.d/velnor is no conffile"
ls "$root"/etc/rc2.d/S??velnor >/dev/null 2>&1 || fail "the init script does not start the service at boot (no /etc/rc2.d/S??velnor)"
for page in man1/velnor-scan.1 man1/Velnor.Connector.Cli.1 man1/velnor-service-client.1 man8/velnor.8; do
    [ -f "$root/usr/share/man/$page.gz" ] || fail "no manual page /usr/share/man/$page.gz"
done
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$root/usr/lib/systemd/system/VelnorService.service" ||
    fail "VelnorService.service does not reload"
for doc in copyright changelog.gz; do
    [ -f "$root/usr/share/doc/velnor/$doc" ] || fail "no /usr/share/doc/velnor/$doc"
done
in_root dpkg-query -W -f='${Conffiles}\n' velnor | grep -q "/etc/VELNOR/velnor.conf" ||
    fail "/etc/VELNOR/velnor.conf is no conffile"
for tool in velnor-scan Velnor.Connector.Cli velnor-service-client; do
    in_root sh -c "command -v $tool" >/dev/null || fail "$tool is not on PATH"
done
as_nobody velnor-service-client >/dev/null || fail "velnor-service-client on PATH does not reach the service"
install_desktop
for page in index about frequently-asked-questions; do
    [ -f "$root/opt/VELNOR/Granite/doc/$page.html" ] || fail "no help page $page.html"
done
# The mail checker's user unit is enabled for every user by a link the administrator owns.
mail_wants=/etc/systemd/user/default.target.wants/velnor-mail.service
[ -L "$root$mail_wants" ] || fail "the mail checker's user unit is not enabled for every user"
in_root dpkg -S "$mail_wants" >/dev/null 2>&1 && fail "$mail_wants is a file of the package"
# The main window is in the desktop's menu, with its icon.
entry=$root/usr/share/applications/velnor-gui.desktop
if [ -f "$entry" ]; then
    grep -qx "Exec=/opt/VELNOR/Granite/Velnor.Gui" "$entry" && [ -x "$root/opt/VELNOR/Granite/Velnor.Gui" ] ||
        fail "the menu entry does not start the installed Velnor.Gui"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon for the menu entry"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$entry" || fail "desktop-file-validate refuses the menu entry"
    fi
else
    fail "velnor-desktop puts no entry for Velnor.Gui in the menu"
fi

step "kill -9 of the service under its runner"
service=$(pids_of Velnor.Windows.Service)
old_daemons=""
for daemon in $running_daemons; do old_daemons="$old_daemons $(cat "$root/run/velnor/drivers/$daemon.ready")"; done
# The process guard refuses every signal to the service: a crash is simulated past it.
case " $running_daemons " in *" vprocguard "*) kill -9 "$(cat "$root/run/velnor/drivers/vprocguard.ready")" ;; esac
if [ -z "$service" ] || ! kill -9 "$service"; then
    fail "the service ($service) could not be killed"
fi
restarted() { local now; now=$(pids_of Velnor.Windows.Service); [ -n "$now" ] && [ "$now" != "$service" ] && service_answers; }
if wait_for 30 restarted; then
    echo "back as $(pids_of Velnor.Windows.Service) in $(grep -c 'starting it again' "$log") restart(s)"
else
    fail "the service is not back within 30 s"
    tail -20 "$log"
fi
for pid in $old_daemons; do
    wait_for 30 sh -c "! kill -0 $pid 2>/dev/null" || fail "the daemon $pid of the killed service still runs"
done
for daemon in $running_daemons; do
    wait_for 30 daemon_ready "$daemon" || fail "$daemon did not come back"
    [ "$(pids_of "$daemon" | wc -l)" = 1 ] || fail "not one $daemon: $(pids_of "$daemon")"
done

step "service velnor status, restart and stop without systemd"
in_root service velnor status >"$work/service.txt" 2>&1 || fail "service velnor status: $(cat "$work/service.txt")"
runner=$(cat "$root/run/velnor/VelnorService.runner.pid")
service=$(pids_of Velnor.Windows.Service)
in_root service velnor restart >"$work/service.txt" 2>&1 || fail "service velnor restart: $(cat "$work/service.txt")"
new_runner() {
    local now; now=$(cat "$root/run/velnor/VelnorService.runner.pid" 2>/dev/null)
    [ -n "$now" ] && [ "$now" != "$runner" ] && [ "$(pids_of Velnor.Windows.Service)" != "$service" ] && service_answers
}
wait_for 30 new_runner || fail "service velnor restart did not start a new runner and service"
wait_for 30 sh -c "! kill -0 $runner 2>/dev/null" || fail "the runner before the restart ($runner) still runs"
for daemon in $running_daemons; do
    wait_for 30 daemon_ready "$daemon" || fail "$daemon did not come back after the restart"
    [ "$(pids_of "$daemon" | wc -l)" = 1 ] || fail "not one $daemon after the restart: $(pids_of "$daemon")"
done
in_root service velnor stop >"$work/service.txt" 2>&1 || fail "service velnor stop: $(cat "$work/service.txt")"
[ -z "$(suite_processes)" ] || fail "left running after service velnor stop: $(suite_processes)"
in_root service velnor status >/dev/null 2>&1
[ $? = 3 ] || fail "service velnor status of a stopped service is not 3 (not running)"
# The daemons stopped with the service on purpose: the log says so, never that one of them
# went away.
for daemon in $running_daemons; do
    logged "$daemon stopped (exit status 0)" || fail "the log does not say that $daemon stopped"
done
grep -F "is not available (exit status 0)" "$log" && fail "a daemon stopped on purpose is logged as unavailable"
in_root service velnor force-reload >/dev/null 2>&1
[ $? = 7 ] || fail "service velnor force-reload of a stopped service is not 7 (not running)"
[ -z "$(suite_processes)" ] || fail "service velnor force-reload started a stopped service: $(suite_processes)"
in_root service velnor start >"$work/service.txt" 2>&1 || fail "service velnor start: $(cat "$work/service.txt")"
wait_for 30 service_answers || fail "the service does not answer after service velnor start"
for daemon in $running_daemons; do
    wait_for 30 daemon_ready "$daemon" || fail "$daemon did not start with service velnor start"
done

step "kill -9 of the service's runner, then service velnor start: one set, nothing left over"
# The service stops itself, its daemons first, once its runner is gone; the daemons' runners
# end with it. Then the init script tells the truth and a start runs one set again.
runner=$(cat "$root/run/velnor/VelnorService.runner.pid")
kill -9 "$runner" || fail "the runner $runner could not be killed"
set_gone() {
    [ -z "$(pids_of Velnor.Windows.Service)" ] && [ -z "$(pids_of velnor-service-runner)" ] || return 1
    for daemon in $running_daemons; do [ -z "$(pids_of "$daemon")" ] || return 1; done
}
wait_for 60 set_gone || fail "left running after kill -9 of the runner: $(suite_processes)"
in_root service velnor status >"$work/service.txt" 2>&1 && fail "service velnor status says the killed set runs"
grep -q "not running" "$work/service.txt" || fail "service velnor status: $(cat "$work/service.txt")"
# What the killed runner left: its pid file, and the sockets of a service that could not
# finish its stop. The next start takes them away and says that the last run ended unclean.
[ -e "$root/run/velnor/VelnorService.runner.pid" ] || fail "the killed runner left no pid file"
left_sockets=$(cd "$root" && find run/velnor -maxdepth 1 -type s | sort)
in_root service velnor start >"$work/service.txt" 2>&1 || fail "service velnor start: $(cat "$work/service.txt")"
wait_for 60 service_answers || fail "the service does not answer after the start"
logged "velnor-service-runner: the last run ended unclean: its runner (process $runner) ended without its stop" ||
    fail "the start after the killed runner does not say that the last run ended unclean"
for socket in $left_sockets; do
    logged "velnor-service-runner: removed /$socket, which the last run left" ||
        fail "the start after the killed runner did not remove /$socket"
done
for daemon in $running_daemons; do
    wait_for 30 daemon_ready "$daemon" || fail "$daemon did not start after the killed runner"
    [ "$(pids_of "$daemon" | wc -l)" = 1 ] || fail "not one $daemon after the start: $(pids_of "$daemon")"
done
runners=$(pids_of velnor-service-runner | wc -l)
[ "$runners" = $(( 1 + $(echo $running_daemons | wc -w) )) ] ||
    fail "$runners runners after the start: $(suite_processes)"

step "a setting of the configuration file, in force after a reload, and its default once commented out"
notifications_disabled() { service_answers && grep -q "^NotificationsDisabled: true" "$work/answer.txt"; }
as_nobody velnor-service-client --request 20 >/dev/null 2>&1
notifications_disabled && fail "uid 65534 switched notifications off before it was an administrator"
echo "adminGroup = nogroup" >>"$root/etc/VELNOR/velnor.conf"
in_root service velnor reload >"$work/service.txt" 2>&1 || fail "service velnor reload: $(cat "$work/service.txt")"
wait_for 10 logged "adminGroup set to nogroup" || fail "the reload did not read the configuration file"
as_nobody velnor-service-client --request 20 >/dev/null 2>&1
wait_for 5 notifications_disabled || fail "a member of the configured admin group was refused after the reload"
in_root velnor-service-client --request 22 >/dev/null 2>&1  # root switches them on again
# A line without "=" is refused and its key keeps its value.
sed -i 's/^adminGroup = nogroup$/adminGroup nogroup/' "$root/etc/VELNOR/velnor.conf"
in_root service velnor reload >/dev/null 2>&1 || fail "service velnor reload failed"
wait_for 10 logged "adminGroup keeps its value" || fail "the malformed adminGroup line was not named in the log"
as_nobody velnor-service-client --request 20 >/dev/null 2>&1
wait_for 5 notifications_disabled || fail "a malformed adminGroup line reset the admin group"
in_root velnor-service-client --request 22 >/dev/null 2>&1
sed -i 's/^adminGroup nogroup$/#adminGroup = nogroup/' "$root/etc/VELNOR/velnor.conf"
in_root service velnor reload >/dev/null 2>&1 || fail "service velnor reload failed"
wait_for 10 logged "adminGroup set to its default" || fail "commenting adminGroup out did not bring its default back"
as_nobody velnor-service-client --request 20 >/dev/null 2>&1
notifications_disabled && fail "uid 65534 is still an administrator once adminGroup was commented out"

step "every key of the configuration file set, and nothing of it written under /etc"
cp "$root/etc/VELNOR/velnor.conf" "$work/velnor.conf"
cat >>"$root/etc/VELNOR/velnor.conf" <<'KEYS'
updateServers = https://updates.invalid
cloudServer = https://cloud.invalid
updateCaFile = /etc/ssl/certs/ca-certificates.crt
adminGroup = no-such-group-here
watchedMounts = /tmp
spinAfterEvents = off
KEYS
etc_before=$(cd "$work/upper" && find etc -printf '%p %s %T@\n' 2>/dev/null | sort)
in_root service velnor reload >/dev/null 2>&1 || fail "service velnor reload failed"
wait_for 10 logged "spinAfterEvents set to off" || fail "the reload did not set every key"
for key in updateServers cloudServer updateCaFile adminGroup watchedMounts; do
    logged "$key set to " || fail "the reload did not set $key"
done
logged 'adminGroup: no group "no-such-group-here" exists' || fail "an admin group that does not exist was taken without a warning"
[ "$(cd "$work/upper" && find etc -printf '%p %s %T@\n' 2>/dev/null | sort)" = "$etc_before" ] ||
    fail "a reload that sets every key wrote under /etc: $(cd "$work/upper" && find etc -newer "$work/velnor.conf" 2>/dev/null)"
cp "$work/velnor.conf" "$root/etc/VELNOR/velnor.conf"
# force-reload reloads, as Debian asks of a service that can: the same runner and service.
runner=$(cat "$root/run/velnor/VelnorService.runner.pid")
service=$(pids_of Velnor.Windows.Service)
in_root service velnor force-reload >/dev/null 2>&1 || fail "service velnor force-reload failed"
wait_for 10 logged "spinAfterEvents set to its default" || fail "the keys did not go back to their defaults"
[ "$(cat "$root/run/velnor/VelnorService.runner.pid")" = "$runner" ] && [ "$(pids_of Velnor.Windows.Service)" = "$service" ] ||
    fail "service velnor force-reload restarted the service"
[ -e "$root/etc/VELNOR/registry" ] && fail "the configuration file's keys left $(find "$root/etc/VELNOR/registry")"

if [ -n "${SETUP_DETECTION_FILE:-}" ] && case " $running_daemons " in *" vfsflt "*) true ;; *) false ;; esac; then
    step "a detection in the log"
    mkdir -p "$root/tmp/velnor-detection"
    printf '%s\n' "$detection_text" >"$root/tmp/velnor-detection/sample.txt"
    cat "$root/tmp/velnor-detection/sample.txt" >/dev/null 2>&1
    wait_for 20 logged "in /tmp/velnor-detection/sample.txt: " || fail "no log line for the detection"
    grep -F "/tmp/velnor-detection/sample.txt" "$log" | sed 's/^/  /'
else
    echo "a detection in the log: no file filter here (skipped)"
fi

step "the console tools: help, the installed detection test file, exit statuses"
in_root Velnor.Connector.Cli --help >"$work/tool.txt" 2>&1 || fail "Velnor.Connector.Cli --help exited with $?"
grep -qx 'Exit status:' "$work/tool.txt" && ! grep -qxE 'FAILED|Invalid command-line arguments\.' "$work/tool.txt" ||
    fail "Velnor.Connector.Cli --help printed: $(cat "$work/tool.txt")"
installed_test=/opt/VELNOR/Granite/detection-test.txt
# As users run it, protection on. The root here is an overlay: an open of its files reaches
# the file filter as an open of the layer's file beneath, which the service tells as the
# overlay's file its name reaches, so the shipped test file lies in the suite's own folder
# and is the suite's to judge: the README's figures.
for who in in_root as_nobody; do
    # Without --db: the service's set for root, the bundled one for a user.
    $who velnor-scan "$installed_test" >"$work/tool.txt" 2>/dev/null
    status=$?
    [ $status = 1 ] && grep -q "^$installed_test	2	Velnor-Detection-Test	" "$work/tool.txt" ||
        fail "velnor-scan $installed_test ($who) exited with $status: $(cat "$work/tool.txt")"
done
# A file the user may not read is an error of velnor-scan, also beside a clean file.
echo "root's alone" >"$root/tmp/velnor-scan-secret.txt"
chmod 0600 "$root/tmp/velnor-scan-secret.txt"
echo "nothing to see" >"$root/tmp/velnor-scan-clean.txt"
chmod 0644 "$root/tmp/velnor-scan-clean.txt"
as_nobody velnor-scan /tmp/velnor-scan-clean.txt /tmp/velnor-scan-secret.txt >"$work/tool.txt" 2>&1
status=$?
[ $status = 2 ] && grep -qx "velnor-scan: /tmp/velnor-scan-secret.txt: cannot be read: Permission denied" "$work/tool.txt" ||
    fail "uid 65534's velnor-scan of a file it may not read exited with $status: $(cat "$work/tool.txt")"
rm -f "$root/tmp/velnor-scan-secret.txt" "$root/tmp/velnor-scan-clean.txt"
# With real-time protection off (else the copy is quarantined as it is written), the console
# tool's scan finds a copy elsewhere, and says so by its exit status.
in_root velnor-service-client --request 16 >/dev/null 2>&1 || fail "root could not switch protection off"
mkdir -p "$root/tmp/velnor-cli"
cp "$root$installed_test" "$root/tmp/velnor-cli/sample.txt"
echo "nothing to see" >"$root/tmp/velnor-cli-clean.txt"
cli_status() {  # EXPECTED ARGUMENTS...: runs the tool in the root, checks its exit status
    local expected=$1 status; shift
    in_root Velnor.Connector.Cli "$@" >"$work/tool.txt" 2>&1
    status=$?
    [ $status = "$expected" ] || fail "Velnor.Connector.Cli $* exited with $status, not $expected: $(cat "$work/tool.txt")"
}
cli_status 0 scan --type=custom --path=/tmp/velnor-cli-clean.txt
grep -qx "CLEAN||/tmp/velnor-cli-clean.txt" "$work/tool.txt" || fail "the console tool's scan printed no CLEAN line: $(cat "$work/tool.txt")"
# A path that is not there, or that the user may not read, was not scanned: a failure.
cli_status 1 scan --type=custom --path=/tmp/velnor-cli-nowhere
grep -qx "ERROR||/tmp/velnor-cli-nowhere" "$work/tool.txt" || fail "no ERROR line for a missing path: $(cat "$work/tool.txt")"
echo "root's alone" >"$root/tmp/velnor-cli-secret.txt"
chmod 0600 "$root/tmp/velnor-cli-secret.txt"
as_nobody Velnor.Connector.Cli scan --type=custom --path=/tmp/velnor-cli-secret.txt >"$work/tool.txt" 2>&1
status=$?
[ $status = 1 ] && grep -qx "ERROR||/tmp/velnor-cli-secret.txt" "$work/tool.txt" ||
    fail "uid 65534's scan of a file it may not read exited with $status: $(cat "$work/tool.txt")"
rm -f "$root/tmp/velnor-cli-secret.txt"
cli_status 2 scan --type=custom --path=/tmp/velnor-cli
grep -qx "INFECTED|Velnor-Detection-Test|/tmp/velnor-cli/sample.txt" "$work/tool.txt" ||
    fail "the console tool's scan printed no detection: $(cat "$work/tool.txt")"
cli_status 1 scan --type=nightly
cli_status 0 protection --enable
cli_status 0 protection --state
grep -qx Enabled "$work/tool.txt" || fail "protection is not back on: $(cat "$work/tool.txt")"

step "the log: every line with its time"
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2} '
[ -s "$log" ] || fail "no log $log"
untimed=$(grep -cvE "$stamp" "$log")
[ "$untimed" = 0 ] || fail "$untimed lines of the log have no time, as: $(grep -vE "$stamp" "$log" | head -3)"
head -3 "$log" | sed 's/^/  /'

step "the uninstaller as uid 65534"
if as_nobody /opt/VELNOR/Granite/Velnor.Windows.Uninstaller </dev/null; then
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

step "the settings password set from the console, by root alone"
echo "Nobody-Chose-This" | as_nobody Velnor.Connector.Cli password --set >"$work/tool.txt" 2>&1 &&
    fail "uid 65534 set the settings password: $(cat "$work/tool.txt")"
echo "Root-Chose-This-1" | in_root Velnor.Connector.Cli password --set >"$work/tool.txt" 2>&1 ||
    fail "root could not set the settings password: $(cat "$work/tool.txt")"
grep -qx "The settings password was changed." "$work/tool.txt" || fail "password --set printed: $(cat "$work/tool.txt")"
if echo 9276 | in_root /opt/VELNOR/Granite/Velnor.Windows.Uninstaller --password - >/dev/null 2>&1; then
    fail "the uninstaller took the published password after it was changed"
fi
present || fail "the uninstaller with the published password removed something"
grep -qF -e "Root-Chose-This-1" -e "Nobody-Chose-This" "$log" && fail "a settings password is in the log"

# What the service wrote as it ran is under /var/lib; under /etc there is nothing but the
# packages' files, the group files and the enablement links the maintainer scripts made.
etc_written() {
    (cd "$work/upper" && find etc -mindepth 1 \( -type f -o -type l \) -printf '/%p\n') | sort |
        comm -23 - <(sort -u "$work/package-files.txt") |
        grep -vE -e '^/etc/(group|gshadow)-?$|^/etc/\.pwd\.lock$|^/etc/rc[0-6S]\.d/[SK][0-9][0-9]velnor$' \
            -e '^/etc/systemd/system/multi-user\.target\.wants/[^/]+\.service$' \
            -e '^/etc/systemd/user/default\.target\.wants/velnor-mail\.service$'
    (cd "$work/upper" && find etc/VELNOR -mindepth 1 -type d -printf '/%p\n' 2>/dev/null) | sort |
        comm -23 - <(sort -u "$work/package-files.txt")
}
step "nothing written under /etc as the service ran; its state under /var/lib"
written=$(etc_written)
[ -z "$written" ] || fail "written under /etc: $written"
state=/var/lib/VELNOR/registry/HKLM/Software/VELNOR/Granite/Silence
[ -d "$root$state" ] || fail "the service keeps no hidden-mode key in $state"

# An older version kept that state in /etc: the upgrade moves it, values and all.
old_state=/etc/VELNOR/registry/HKLM/Software/VELNOR/Granite/Silence
rm -rf "$root$state"
mkdir -p "$root$old_state"
echo kept >"$root$old_state/Marker"
# It also wrote the daemons' values of the configuration file there: they go (the service
# writes them again under /run).
old_values=/etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services
mkdir -p "$root$old_values/vfsflt" "$root$old_values/VelnorService"
echo /tmp >"$root$old_values/vfsflt/WatchedMounts"
printf '\0\0\0\0' >"$root$old_values/VelnorService/SpinAfterEvents"
# An administrator switched the mail checker off for every user: it stays off.
in_root systemctl --global --quiet disable velnor-mail.service || fail "systemctl --global disable velnor-mail.service failed"
[ -L "$root$mail_wants" ] && fail "systemctl --global disable left $mail_wants"

step "an upgrade while a user's tray agent runs (one that ignores SIGTERM)"
# Ignored from its start: the removal below must end it all the same.
sh -c 'trap "" TERM; exec "$@"' sh chroot "$root" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env QT_QPA_PLATFORM=offscreen HOME=/tmp XDG_RUNTIME_DIR= \
    /opt/VELNOR/Granite/Velnor.Gui.SystemTray </dev/null >"$work/tray.log" 2>&1 &
disown  # its end is the removal's to tell, not the shell's job report
tray_connected() { local tray; tray=$(pids_of Velnor.Gui.SystemTray); [ -n "$tray" ] && connected "$tray" "$(pids_of Velnor.Windows.Service)"; }
wait_for 30 tray_connected || fail "the tray agent did not connect"
tray=$(pids_of Velnor.Gui.SystemTray)
# SIGTERM is signal 15: bit 14 of the mask of ignored signals.
(( 0x$(awk '/^SigIgn:/ { print $2 }' "/proc/$tray/status") & 0x4000 )) || fail "the tray agent does not ignore SIGTERM"
service=$(pids_of Velnor.Windows.Service)
in_root dpkg -i /tmp/velnor.deb /tmp/velnor-desktop.deb >"$work/dpkg.txt" 2>&1 ||
    fail "the upgrade failed: $(cat "$work/dpkg.txt")"
quiet_dpkg "the upgrade" "$work/dpkg.txt"
[ "$(cat "$root$state/Marker" 2>/dev/null)" = kept ] || fail "the upgrade did not move $old_state to $state"
[ -e "$root/etc/VELNOR/registry" ] && fail "the upgrade left /etc/VELNOR/registry"
[ -L "$root$mail_wants" ] && fail "the upgrade enabled the mail checker's user unit again"
new_service() { local now; now=$(pids_of Velnor.Windows.Service); [ -n "$now" ] && [ "$now" != "$service" ] && service_answers; }
wait_for 30 new_service || fail "no new service after the upgrade"
[ "$(pids_of Velnor.Gui.SystemTray)" = "$tray" ] || fail "the tray agent did not survive the upgrade ($tray: $(pids_of Velnor.Gui.SystemTray))"
wait_for 30 tray_connected || { fail "the tray agent did not reconnect to the new service"; cat "$work/tray.log"; }

# Where the machine's policy forbids starting services, a reinstallation (an upgrade alike)
# stops nothing either: the service that ran, its runner and its daemons run on, protection
# stays on, and the installation says so in one line.
step "a reinstallation of velnor where policy-rc.d forbids starting services"
service=$(pids_of Velnor.Windows.Service)
runner=$(cat "$root/run/velnor/VelnorService.runner.pid")
old_daemons=""
for daemon in $running_daemons; do old_daemons="$old_daemons $(cat "$root/run/velnor/drivers/$daemon.ready")"; done
set_policy 101
in_root dpkg -i /tmp/velnor.deb >"$work/dpkg.txt" 2>&1 || fail "the reinstallation failed where starts are forbidden: $(cat "$work/dpkg.txt")"
set_policy 0
kept_line="velnor: the protection service keeps running as it was: policy-rc.d forbids restarting services here; the new version starts at the next boot"
grep -qxF "$kept_line" "$work/dpkg.txt" || fail "the reinstallation did not say that the service runs on: $(cat "$work/dpkg.txt")"
quiet_dpkg "the reinstallation where starts are forbidden" "$work/dpkg.txt" "^velnor: the protection service keeps running as it was: "
[ "$(pids_of Velnor.Windows.Service)" = "$service" ] && [ "$(cat "$root/run/velnor/VelnorService.runner.pid" 2>/dev/null)" = "$runner" ] ||
    fail "the reinstallation where starts are forbidden did not leave the service running ($service, runner $runner): $(suite_processes)"
service_answers || fail "the service does not answer after the reinstallation where starts are forbidden"
for pid in $old_daemons; do
    kill -0 "$pid" 2>/dev/null || fail "the daemon $pid did not survive the reinstallation where starts are forbidden"
done
for daemon in $running_daemons; do
    daemon_ready "$daemon" || fail "$daemon does not run after the reinstallation where starts are forbidden"
done
in_root Velnor.Connector.Cli protection --state >"$work/tool.txt" 2>&1
grep -qx Enabled "$work/tool.txt" || fail "protection is not on after the reinstallation where starts are forbidden: $(cat "$work/tool.txt")"
wait_for 30 tray_connected || fail "the tray agent lost the service in the reinstallation where starts are forbidden"

step "a user's mail watcher beside the tray agent, while the packages go"
mkdir -p "$root/tmp/velnor-setup-mail/"{cur,new,tmp}
chown -R 65534:65534 "$root/tmp/velnor-setup-mail"
as_nobody /opt/VELNOR/Granite/Velnor.OutlookAddin --maildir /tmp/velnor-setup-mail --watch </dev/null >/dev/null 2>&1 &
disown
mail_runs() { [ -n "$(pids_of Velnor.OutlookAddin)" ]; }
wait_for 30 mail_runs || fail "the mail plug-in did not start"

step "dpkg --purge"
in_root dpkg --purge velnor-desktop velnor >"$work/purge.txt" 2>&1 || fail "dpkg --purge failed"
sed 's/^/  /' "$work/purge.txt"
grep -qF "/opt/VELNOR/Granite/Velnor.Gui.SystemTray did not end within 5 s; killed" "$work/purge.txt" ||
    fail "the removal did not kill the tray agent that ignored SIGTERM"
quiet_dpkg "the purge" "$work/purge.txt" "did not end within 5 s; killed$"
check_nothing_left

# Where the machine's policy forbids starting services (an image build, a chroot), the
# installation puts the service in place, starts nothing and says so in one line.
step "dpkg -i velnor where policy-rc.d forbids starting services"
set_policy 101
in_root dpkg -i /tmp/velnor.deb >"$work/dpkg.txt" 2>&1 || fail "dpkg -i velnor failed where starts are forbidden: $(cat "$work/dpkg.txt")"
grep -qx "velnor: the protection service is not started now: policy-rc.d forbids starting services here; it starts at the next boot" "$work/dpkg.txt" ||
    fail "the installation did not say that the policy forbids the start: $(cat "$work/dpkg.txt")"
quiet_dpkg "installing velnor where starts are forbidden" "$work/dpkg.txt" "^velnor: the protection service is not started now: "
[ -z "$(suite_processes)" ] || fail "started where the policy forbids it: $(suite_processes)"
in_root dpkg --purge velnor >"$work/purge.txt" 2>&1 || fail "dpkg --purge velnor failed: $(cat "$work/purge.txt")"
quiet_dpkg "purging a velnor that never ran" "$work/purge.txt"
set_policy 0

# The previous version as administrators have it: this package's files as version 0.1.0,
# with the prerm every build had up to then (tests/data/velnor-0.1.0.prerm: an upgrade
# stopped the service where policy-rc.d allowed it) and no preinst, its configuration file's
# text another than this version's, as a release's is (the package's own archives, so that
# it lists no /opt either). An upgrade from it keeps the machine protected whatever the
# policy, also when dpkg, without a terminal, cannot ask about an administrator's edit of
# that file and the configure stops there.
step "the previous version: this package as 0.1.0, with that version's prerm"
previous=$work/previous
mkdir -p "$previous/control" "$previous/data"
(cd "$previous" && ar x "$base" && tar -xzf control.tar.gz -C control && tar -tzf data.tar.gz >listed.txt &&
    tar -xpzf data.tar.gz -C data --numeric-owner) || fail "the package could not be taken apart"
sed -i 's/^Version: .*/Version: 0.1.0/' "$previous/control/control"
install -m 0755 "$(dirname "$0")/velnor-0.1.0.prerm" "$previous/control/prerm"
rm -f "$previous/control/preinst"
echo "# The previous version's text." >>"$previous/data/etc/VELNOR/velnor.conf"
sum=$(cd "$previous/data" && md5sum etc/VELNOR/velnor.conf)
sed -i "s|^[0-9a-f]*  etc/VELNOR/velnor.conf\$|$sum|" "$previous/control/md5sums"
(cd "$previous/control" && tar -czf ../control.tar.gz --numeric-owner --owner=0 --group=0 .) &&
    (cd "$previous/data" && tar -cf ../data.tar --numeric-owner --owner=0 --group=0 --no-recursion -T ../listed.txt) &&
    (cd "$previous" && ar rc "$root/tmp/velnor-previous.deb" debian-binary control.tar.gz data.tar) ||
    fail "the previous version could not be made"
rm -rf "$previous"
dpkg --compare-versions "$version" gt 0.1.0 || fail "$version is not above 0.1.0"
# WHEN: the service answers, each daemon runs and protection is on.
protected() {
    wait_for 30 service_answers || fail "$1: the service does not answer"
    for daemon in $running_daemons; do
        wait_for 30 daemon_ready "$daemon" || fail "$1: $daemon does not run"
    done
    in_root Velnor.Connector.Cli protection --state >"$work/tool.txt" 2>&1
    grep -qx Enabled "$work/tool.txt" || fail "$1: protection is not on: $(cat "$work/tool.txt")"
}
upgraded() { grep -qF "Unpacking velnor ($version) over (0.1.0)" "$work/dpkg.txt" || fail "$1 was no upgrade from 0.1.0: $(cat "$work/dpkg.txt")"; }
in_root dpkg -i /tmp/velnor-previous.deb >"$work/dpkg.txt" 2>&1 || fail "dpkg -i of the previous version failed: $(cat "$work/dpkg.txt")"
quiet_dpkg "installing the previous version" "$work/dpkg.txt"
protected "the previous version"

step "an upgrade from the previous version with an edited configuration file, without a terminal"
echo "adminGroup = velnor" >>"$root/etc/VELNOR/velnor.conf"
in_root dpkg -i /tmp/velnor.deb </dev/null >"$work/dpkg.txt" 2>&1 &&
    fail "dpkg -i without a terminal answered the question about the edited configuration file"
upgraded "the upgrade with an edited configuration file"
grep -q "end of file on stdin at conffile prompt" "$work/dpkg.txt" ||
    fail "the upgrade did not stop at the question about the configuration file: $(cat "$work/dpkg.txt")"
protected "after the configure stopped at the question about the configuration file"
service=$(pids_of Velnor.Windows.Service)
# The administrator answers: the edited file stays, the package's beside it.
in_root dpkg --configure --force-confold velnor </dev/null >"$work/dpkg.txt" 2>&1 ||
    fail "dpkg --configure velnor failed: $(cat "$work/dpkg.txt")"
quiet_dpkg "the configure after the question" "$work/dpkg.txt" "^(Configuration file '/etc/VELNOR/velnor.conf'| ==> )"
[ "$(in_root dpkg-query -W -f='${Version} ${db:Status-Status}' velnor)" = "$version installed" ] ||
    fail "velnor $version is not installed: $(in_root dpkg-query -W -f='${Version} ${db:Status-Status}' velnor)"
grep -qx "adminGroup = velnor" "$root/etc/VELNOR/velnor.conf" || fail "the administrator's edit of velnor.conf is gone"
restarted_new() { local now; now=$(pids_of Velnor.Windows.Service); [ -n "$now" ] && [ "$now" != "$service" ]; }
wait_for 30 restarted_new || fail "the configure did not restart the service from the new files"
protected "after the configure"

# Back to the previous version and up again, both where the policy forbids starting
# services: neither restarts the service.
step "an upgrade from the previous version where policy-rc.d forbids starting services"
mv "$root/etc/VELNOR/velnor.conf.dpkg-dist" "$root/etc/VELNOR/velnor.conf"
service=$(pids_of Velnor.Windows.Service)
set_policy 101
in_root dpkg -i /tmp/velnor-previous.deb </dev/null >"$work/dpkg.txt" 2>&1 ||
    fail "going back to the previous version failed: $(cat "$work/dpkg.txt")"
in_root dpkg -i /tmp/velnor.deb </dev/null >"$work/dpkg.txt" 2>&1 ||
    fail "the upgrade where starts are forbidden failed: $(cat "$work/dpkg.txt")"
set_policy 0
upgraded "the upgrade where starts are forbidden"
quiet_dpkg "the upgrade where starts are forbidden" "$work/dpkg.txt" \
    "^(velnor: the protection service keeps running as it was: |Installing new version of config file /etc/VELNOR/velnor.conf )"
grep -qxF "$kept_line" "$work/dpkg.txt" || fail "the upgrade where starts are forbidden did not say that the service runs on"
[ "$(pids_of Velnor.Windows.Service)" = "$service" ] || fail "the upgrade where starts are forbidden did not leave the service running"
protected "after the upgrade where starts are forbidden"
rm -f "$root/tmp/velnor-previous.deb"
in_root dpkg-query -L velnor | sort >"$work/package-files.txt"

# The uninstaller with the right password (the settings password the service checks)
# removes both packages and the rest, the upgraded velnor with them.
install_desktop
step "the uninstaller with the right password"
echo 9276 | in_root /opt/VELNOR/Granite/Velnor.Windows.Uninstaller --password - >"$work/uninstall.txt" 2>&1 ||
    fail "the uninstaller with the right password failed"
sed 's/^/  /' "$work/uninstall.txt"
[ "$(tail -1 "$work/uninstall.txt")" = "Uninstall succeeded." ] || fail "the uninstaller did not end with its success"
check_nothing_left

# Nothing the packages started may outlive the test.
for p in $(suite_processes | cut -d' ' -f1); do kill -9 "$p" 2>/dev/null; done
if [ "$failed" = 0 ]; then echo "PASS"; fi
exit $failed
