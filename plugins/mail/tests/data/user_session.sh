#!/bin/bash
# Starts a user's service manager as a login does and checks that it starts the mail
# checker through the packaged unit (plugins/mail/session/velnor-mail.service): on
# ~/Maildir, then on the Maildir that MAILDIR in ~/.config/environment.d names. Run as root
# inside a private mount namespace of its own (unshare -m --propagation private): the
# user, the unit's folders, /run, /opt and the cgroup the manager gets exist only there;
# the one thing made outside it, a child cgroup handed to the user, is removed at the end.
#
# user_session.sh SOURCE_DIR BIN_DIR WORK_DIR    (WORK_DIR: an empty folder)
# Exit 0: passed; 77: this machine cannot run a user manager (reason printed); else failed.
set -u
src=$1 bin=$2 work=$3
unit=$src/plugins/mail/session/velnor-mail.service

if [ "${VELNOR_SESSION_STAGE:-}" != inside ]; then
    mount -t tmpfs -o mode=0755 velnor-session-test "$work" || exit 1
    # The user manager needs a cgroup (v2) it may write, as a login manager delegates one.
    unified=
    for candidate in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        [ "$(stat -fc %T "$candidate" 2>/dev/null)" = cgroup2fs ] && { unified=$candidate; break; }
    done
    [ -n "$unified" ] || { echo "SKIP: no cgroup v2 hierarchy to delegate to a user manager"; exit 77; }
    command -v unshare >/dev/null && command -v setpriv >/dev/null || { echo "SKIP: no unshare or setpriv"; exit 77; }
    [ -x /lib/systemd/systemd ] || { echo "SKIP: systemd is not installed"; exit 77; }
    uid=
    for candidate in $(seq 64100 64199); do
        getent passwd "$candidate" >/dev/null || getent group "$candidate" >/dev/null || { uid=$candidate; break; }
    done
    [ -n "$uid" ] || { echo "SKIP: no free user id in 64100-64199"; exit 77; }
    group=$unified/velnor-session-$$
    mkdir "$group" || exit 1
    chown "$uid:$uid" "$group" "$group/cgroup.procs" "$group/cgroup.subtree_control" "$group/cgroup.threads"
    # The second stage runs inside that cgroup, as the root of a cgroup namespace of its own,
    # with mounts of its own (this stage keeps its view of the cgroup to remove it).
    VELNOR_SESSION_STAGE=inside VELNOR_SESSION_UID=$uid bash -c \
        'echo $$ >"$0/cgroup.procs" && exec unshare -C -m --propagation private bash "$1" "$2" "$3" "$4"' \
        "$group" "$0" "$src" "$bin" "$work"
    result=$?
    # Whatever the manager left (it ends its units as it stops) goes with the cgroup.
    if [ -f "$group/cgroup.kill" ]; then
        echo 1 >"$group/cgroup.kill"
    else
        find "$group" -name cgroup.procs -exec cat {} + | xargs -r kill -KILL 2>/dev/null
    fi
    for attempt in $(seq 50); do
        find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
        [ -d "$group" ] || break
        sleep 0.1
    done
    [ -d "$group" ] && { echo "FAIL: the cgroup $group could not be removed"; result=1; }
    exit $result
fi

# ---- Inside: a cgroup namespace whose root is the delegated cgroup --------------------------
uid=$VELNOR_SESSION_UID
failed=0
fail() { echo "FAIL: $*"; failed=1; }
wait_for() {  # SECONDS COMMAND...: polls until the command succeeds
    local limit=$(( $(date +%s) + $1 )); shift
    until "$@"; do
        [ "$(date +%s)" -ge "$limit" ] && return 1
        sleep 0.1
    done
}

mount -t cgroup2 cgroup2 /sys/fs/cgroup || { echo "SKIP: cgroup2 cannot be mounted here"; exit 77; }
# A machine booted with systemd as the manager expects it, with a runtime folder per user.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system "/run/user/$uid"
chown "$uid:$uid" "/run/user/$uid"
chmod 0700 "/run/user/$uid"
# The user, known only here.
home=$work/home
mkdir -p "$home"
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
echo "velnor-session:x:$uid:$uid:Velnor session test:$home:/bin/sh" >>"$work/passwd"
echo "velnor-session:x:$uid:" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
# The installed programs and the unit where the package puts them (the enabling link as
# the package's, made relative since the unit sits beside it here).
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /opt/VELNOR/Granite
mount --bind "$bin" /opt/VELNOR/Granite
mkdir -p "$work/units/default.target.wants"
cp "$unit" "$work/units/"
ln -s ../velnor-mail.service "$work/units/default.target.wants/velnor-mail.service"
mount --bind "$work/units" /etc/systemd/user

maildir() { mkdir -p "$1/new" "$1/cur" "$1/tmp"; }
maildir "$home/Maildir"
maildir "$home/Mail/Other"
chown -R "$uid:$uid" "$home"
as_user() {
    setpriv --reuid="$uid" --regid="$uid" --clear-groups /usr/bin/env -i HOME="$home" \
        USER=velnor-session LOGNAME=velnor-session XDG_RUNTIME_DIR="/run/user/$uid" \
        PATH=/usr/bin:/bin "$@"
}

if ! as_user systemd-analyze --user verify velnor-mail.service >"$work/verify.txt" 2>&1; then
    cat "$work/verify.txt"
    fail "systemd-analyze verify finds fault with the unit"
fi

checker_pid() {
    local pid
    for pid in $(pgrep -u "$uid" -f '^/opt/VELNOR/Granite/Velnor.OutlookAddin --watch$'); do
        echo "$pid"
        return 0
    done
    return 1
}
# The inodes of the folders the process follows with inotify, sorted.
watched_inodes() {
    local fd
    for fd in /proc/$1/fdinfo/*; do
        grep '^inotify ' "$fd" 2>/dev/null | grep -o ' ino:[0-9a-f]*' | sed 's/ ino://'
    done | while read -r hex; do printf '%d\n' "0x$hex"; done | sort -n | tr '\n' ' '
}
inodes_of() { stat -c %i "$1/new" "$1/cur" | sort -n | tr '\n' ' '; }
follows() { [ "$(watched_inodes "$1")" = "$(inodes_of "$2")" ]; }

# One login: the manager starts what default.target wants; the checker must run in the
# unit's cgroup and follow the expected Maildir.
session() {  # MAILDIR_EXPECTED
    local expected=$1 manager pid
    # Started directly (not through a function's subshell), so that $! is the manager.
    setpriv --reuid="$uid" --regid="$uid" --clear-groups /usr/bin/env -i HOME="$home" \
        USER=velnor-session LOGNAME=velnor-session XDG_RUNTIME_DIR="/run/user/$uid" \
        PATH=/usr/bin:/bin SYSTEMD_LOG_TARGET=console /lib/systemd/systemd --user >"$work/manager.log" 2>&1 &
    manager=$!
    if wait_for 30 checker_pid >/dev/null; then
        pid=$(checker_pid)
        grep -q 'velnor-mail.service' "/proc/$pid/cgroup" ||
            fail "the checker does not run in the unit's cgroup: $(cat "/proc/$pid/cgroup")"
        wait_for 10 follows "$pid" "$expected" ||
            fail "the checker does not follow $expected (watches $(watched_inodes "$pid"), wants $(inodes_of "$expected"))"
        echo "the unit started the checker (pid $pid) on $expected"
    else
        fail "the user manager did not start the checker within 30 s"
        tail -20 "$work/manager.log"
    fi
    kill -TERM "$manager"
    wait_for 30 bash -c "! kill -0 $manager 2>/dev/null" || fail "the user manager did not stop"
    wait "$manager" 2>/dev/null
    wait_for 10 bash -c "! pgrep -u $uid >/dev/null" || fail "left running: $(pgrep -u "$uid" -a)"
}

session "$home/Maildir"
# Another Maildir, named the way the unit's comment tells.
mkdir -p "$home/.config/environment.d"
echo "MAILDIR=$home/Mail/Other" >"$home/.config/environment.d/velnor-mail.conf"
chown -R "$uid:$uid" "$home/.config"
session "$home/Mail/Other"
exit $failed
