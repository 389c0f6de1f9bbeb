#!/bin/sh
# DNS filtering end to end, as a user runs it: the service (under its runner, in a temporary
# VELNOR_ROOT) with vnetflt and web protection on, in a client network namespace joined by a
# veth pair to a server namespace where dnsmasq answers every *.test name; the uas set holds
# 1,000,000 blocked names (b0000000.test to b0999999.test) made with velnor-sigmake.
#
# Everything twice: on the machine as it is (quiet), then under a generated load of twice as
# many spinning processes as processors (loaded). In each, in rotated order, repeated (three
# times by default), each case at 1 and at 64 queries in flight:
#   no filter          the load generator's sockets carry vnetflt's firewall mark, so the
#                      filter's chains let them pass unqueued
#   trivial responder  the same marked queries queued to an NFQUEUE program that accepts
#                      every batch it reads with one batch verdict
#   reading responder  the same, but it reads each packet whole and looks the query's name
#                      up (its MD5 among those of 1,000,000 names): the least a filter does
#   Velnor, ...        unmarked queries, diverted by vnetflt's chains to the kernel queue the
#                      service's packet threads read:
#                      allowed names never asked, allowed names asked before, blocked names
# Prints the median of each figure, the machine's load before and after, and the ratios
# the filter aims at (allowed >= 0.8 and blocked >= 0.5 of the responder's queries/s at 64
# in flight, blocked p99 under 5 ms with none lost, allowed p50 at most 20 us above no
# filter at 1 in flight), and per query the CPU time the service and vnetflt spent and their
# threads' wake-ups (from schedstat and their voluntary switches, over each run; a
# responder's own for its row; in the row without the filter, what the service and vnetflt
# spend idle). Each measurement starts once the service and vnetflt are idle.
#
# Then, one in flight, in rounds: queries 20 a second as a desktop makes them (spaced)
# and back to back, for names never asked, with the service's and vnetflt's looks without
# sleeping on and off (their setting "SpinAfterEvents" switched in the run, in turned order),
# beside no filter and the two responders spaced the same way: p50 and p99, the CPU time
# and wake-ups per query as above, and what the looks found (the counters the service and
# vnetflt publish).
#
#   sudo drivers/netfilter/bench/web_filter_e2e_bench.sh [BUILD_DIR] [REPETITIONS] [PROGRAMS]
#
# BUILD_DIR defaults to build/release (bin/, signatures/ and the load generator); PROGRAMS,
# another folder of the service's programs (a copy of another build's bin/), to measure
# that build beside this one's bench. Needs root, dnsmasq and iptables; everything it makes
# goes with it.
set -eu

build=${1:-build/release}
reps=${2:-3}
bin=${3:-$build/bin}
load="$build/drivers/netfilter/bench_drivers_netfilter_dns_load_bench"
queue=100          # the responder's queue, outside vnetflt's numbers
serial=5000        # queries of a 1-in-flight run
parallel=60000     # queries of a 64-in-flight run
spaced=200         # queries of a spaced run (10 s at 20 a second)
spacing=50000      # microseconds between two spaced queries
backToBack=5000    # queries of a back-to-back run of the looks' comparison
rounds=2           # of the looks' comparison, each setting first in every other
sigmake="$build/tools/signatures/velnor-sigmake"
for need in "$bin/Velnor.Windows.Service" "$bin/velnor-service-runner" "$sigmake" "$load"; do
    [ -x "$need" ] || { echo "missing $need (build the release preset)" >&2; exit 1; }
done
command -v dnsmasq > /dev/null || { echo "dnsmasq is not installed" >&2; exit 1; }

client=vwfc$$
server=vwfs$$
root=$(mktemp -d)
runner=""
resolver=""
responder=""
busy=""
cleanup() {
    [ -n "$busy" ] && kill "$busy" 2>/dev/null && wait "$busy" 2>/dev/null
    [ -n "$responder" ] && kill "$responder" 2>/dev/null && wait "$responder" 2>/dev/null
    [ -n "$runner" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    [ -n "$resolver" ] && kill "$resolver" 2>/dev/null && wait "$resolver" 2>/dev/null
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT INT TERM
chmod 755 "$root"

# --- the namespaces and the resolver -----------------------------------------------------
ip netns add "$client"
ip netns add "$server"
ip -n "$client" link add vc type veth peer name vs netns "$server"
ip -n "$client" addr add 198.18.0.1/24 dev vc
ip -n "$server" addr add 198.18.0.2/24 dev vs
for ns in "$client" "$server"; do ip -n "$ns" link set lo up; done
ip -n "$client" link set vc up
ip -n "$server" link set vs up
ip netns exec "$server" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --user=root --listen-address=198.18.0.2 --bind-interfaces --pid-file= \
    --address=/test/198.18.0.2 > "$root/dnsmasq.log" 2>&1 &
resolver=$!

# --- the signature set: the bundled one with a uas set of 1,000,000 blocked names ----------
VELNOR_ROOT=$root "$bin/Velnor.Windows.Service" --install > /dev/null
signatures="$root/var/lib/VELNOR/Granite/Signatures"
mkdir -p "$signatures"
cp "$build"/signatures/*.cdb "$signatures/"
rm -f "$signatures"/uas*.cdb
awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "3 b%07d.test/\n", i }' > "$root/blocked.txt"
"$sigmake" --set uas --out "$signatures" --version 2 "$root/blocked.txt" > /dev/null
rm -f "$root/blocked.txt"

# --- the service, started in the client's namespace (it starts vnetflt there) ---------------
ip netns exec "$client" env VELNOR_ROOT="$root" "$bin/velnor-service-runner" "$bin/Velnor.Windows.Service" \
    > "$root/service.log" 2>&1 &
runner=$!
tries=0
until grep -q "the packet thread runs" "$root/service.log" 2>/dev/null &&
      ip netns exec "$client" iptables-save -t mangle | grep -q 'VNETFLT-'; do
    tries=$((tries + 1))
    [ "$tries" -lt 240 ] || { echo "web protection did not start" >&2; tail -20 "$root/service.log" >&2; exit 1; }
    sleep 0.5
done

run() {  # IN_FLIGHT QUERIES [load options...]: one line of figures
    inflight=$1
    queries=$2
    shift 2
    ip netns exec "$client" "$load" load --server 198.18.0.2 --in-flight "$inflight" --queries "$queries" "$@"
}
figure() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
tree() {  # PID: it and every process under it
    echo "$1"
    for child in $(ps -o pid= --ppid "$1"); do tree "$child"; done
}
spent() {  # PIDS...: "ns runs sleeps" every thread of the processes spent so far
    s=$("$load" spent "$@")
    echo "$(figure ns "$s") $(figure runs "$s") $(figure sleeps "$s")"
}
waitIdle() {  # PIDS...: until they spent under 2 ms in a fifth of a second (at most a minute):
    # work left from one measurement (the blocked-site log writing a burst's rows) does not
    # weigh on the next
    i=0
    while [ "$i" -lt 300 ]; do
        a=$(figure ns "$("$load" spent "$@")")
        sleep 0.2
        b=$(figure ns "$("$load" spent "$@")")
        awk -v a="$a" -v b="$b" 'BEGIN { exit !(b - a < 2000000) }' && return
        i=$((i + 1))
    done
}
perQuery() {  # SPENT_BEFORE SPENT_AFTER QUERIES: CPU microseconds and wake-ups per query
    echo "$1 $2" | awk -v q="$3" '{ printf "%.1f %.2f", ($4 - $1) / 1000 / q, ($6 - $3) / q }'
}

# Each blocked name goes to the engine the first time; the allowed names asked before are
# asked once here, so that their verdicts are cached.
run 16 10000 --names 'c%u.test' > /dev/null
run 1 200 --names 'w%u.test' > /dev/null
run 1 200 --names 'w%u.test' --mark > /dev/null

startResponder() {  # [--read]: a responder, with the marked queries queued to it
    ip netns exec "$client" "$load" respond --queue $queue "$@" &
    responder=$!
    # Until it listens on its queue (the reading one first digests its names).
    tries=0
    # shellcheck disable=SC2016
    until ip netns exec "$client" awk -v q=$queue '$1 == q { f = 1 } END { exit !f }' \
          /proc/net/netfilter/nfnetlink_queue; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { echo "the responder does not listen on its queue" >&2; exit 1; }
        sleep 0.1
    done
    ip netns exec "$client" iptables -t mangle -A OUTPUT -p udp --dport 53 \
        -m mark --mark 0x564e0000/0xffff0000 -j NFQUEUE --queue-num $queue
}
startFor() {  # CASE: the responder the case measures, if any; its process is then the one counted
    case $1 in
        responder) startResponder ;;
        reader) startResponder --read ;;
        *) return 0 ;;
    esac
    pids=$responder
}
stopResponder() {
    ip netns exec "$client" iptables -t mangle -D OUTPUT -p udp --dport 53 \
        -m mark --mark 0x564e0000/0xffff0000 -j NFQUEUE --queue-num $queue
    kill "$responder"
    wait "$responder" 2>/dev/null || true
    responder=""
}

measure() {  # PHASE CASE REPETITION
    case $2 in
        nofilter) one="--names f%u.test --mark"; many="$one" ;;
        responder | reader) one="--names f%u.test --mark"; many="$one" ;;
        fresh) one="--names n$1$3s%u.test"; many="--names n$1$3p%u.test" ;;
        asked) one="--names c%u.test --random 10000"; many="$one" ;;
        blocked) one="--names b%07u.test --random 1000000"; many="$one" ;;
    esac
    pids=$(tree "$runner")
    # shellcheck disable=SC2086
    waitIdle $pids
    startFor "$2"
    # shellcheck disable=SC2086
    s0=$(spent $pids)
    # shellcheck disable=SC2086
    a=$(run 1 $serial $one)
    # shellcheck disable=SC2086
    s1=$(spent $pids)
    # shellcheck disable=SC2086
    b=$(run 64 $parallel $many)
    # shellcheck disable=SC2086
    s2=$(spent $pids)
    if [ -n "$responder" ]; then
        stopResponder
    fi
    # 1: case; 2-4: 1 in flight q/s, p50, p99; 5-7: 64 in flight q/s, p50, p99; 8-10: lost,
    # answered, forged (64 in flight); 11-12, 13-14: CPU us and wake-ups per query, 1 and 64
    # in flight.
    echo "$2 $(figure qps "$a") $(figure p50 "$a") $(figure p99 "$a") $(figure qps "$b") $(figure p50 "$b") $(figure p99 "$b") $(figure lost "$b") $(figure answered "$b") $(figure forged "$b") $(perQuery "$s0" "$s1" $serial) $(perQuery "$s1" "$s2" $parallel)" >> "$root/results.$1"
}

looks() {  # the looks, found, wasted ns and refusals as busy the service and vnetflt published, summed
    for name in vnetflt VelnorService; do
        f="$root/run/velnor/drivers/$name.spin"
        [ -r "$f" ] && od -An -t u8 -w32 -N 32 "$f"
    done | awk '{ l += $1; f += $2; w += $3; b += $4 } END { printf "%.0f %.0f %.0f %.0f", l, f, w, b }'
}
setLooks() {  # 1 or 0: the setting, then until each process read it again (the fifth word it publishes)
    key="$root/run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/VelnorService"
    mkdir -p "$key"
    if [ "$1" = 1 ]; then printf '\001\000\000\000'; else printf '\000\000\000\000'; fi > "$key/SpinAfterEvents"
    tries=0
    for name in vnetflt VelnorService; do
        f="$root/run/velnor/drivers/$name.spin"
        until [ "$(od -An -t u8 -j 32 -N 8 "$f" 2>/dev/null | tr -d ' ')" = "$1" ]; do
            tries=$((tries + 1))
            if [ "$tries" -gt 1000 ]; then echo "$name did not read the looks' setting again" >&2; break; fi
            sleep 0.01
        done
    done
}
measureSpaced() {  # PHASE CASE ROUND
    pids=$(tree "$runner")
    case $2 in
        nofilter) names="--names z$1$3%u.test --mark" ;;
        responder) names="--names y$1$3%u.test --mark" ;;
        reader) names="--names r$1$3%u.test --mark" ;;
        *) names="--names x$1$2r$3%u.test" ;;
    esac
    case $2 in
        *-b2b) pace="" ; count=$backToBack ;;
        *) pace="--spacing $spacing" ; count=$spaced ;;
    esac
    # shellcheck disable=SC2086
    waitIdle $pids
    startFor "$2"
    # shellcheck disable=SC2086
    s0=$(spent $pids)
    l0=$(looks)
    # shellcheck disable=SC2086
    a=$(run 1 $count $names $pace)
    # shellcheck disable=SC2086
    s1=$(spent $pids)
    l1=$(looks)
    if [ -n "$responder" ]; then
        stopResponder
    fi
    # 1: case; 2-3: p50, p99; 4-5: CPU us and wake-ups per query; 6-9: looks, found, wasted
    # us per query, refused as busy.
    echo "$2 $(figure p50 "$a") $(figure p99 "$a") $(perQuery "$s0" "$s1" "$count") $(echo "$l0 $l1" | awk -v q="$count" '{ printf "%d %d %.1f %d", $5 - $1, $6 - $2, ($7 - $3) / 1000 / q, $8 - $4 }')" >> "$root/spaced.$1"
}

phase() {  # quiet or loaded
    : > "$root/results.$1"
    : > "$root/spaced.$1"
    if [ "$1" = loaded ]; then
        "$load" busy &
        busy=$!
        sleep 1
    fi
    cut -d' ' -f1-3 /proc/loadavg > "$root/load.$1"
    cases="nofilter responder reader fresh asked blocked"
    rep=1
    while [ "$rep" -le "$reps" ]; do
        # Rotate the order, so that no case always runs first or last.
        order=$(echo "$cases" | tr ' ' '\n' | awk -v r="$rep" '{ a[NR] = $0 } END { for (i = 0; i < NR; i++) print a[(i + r - 1) % NR + 1] }')
        for c in $order; do measure "$1" "$c" "$rep"; done
        rep=$((rep + 1))
    done
    round=0
    while [ "$round" -lt "$rounds" ]; do
        if [ $((round % 2)) = 0 ]; then settings="1 0"; else settings="0 1"; fi
        measureSpaced "$1" nofilter "$round"
        measureSpaced "$1" responder "$round"
        measureSpaced "$1" reader "$round"
        for on in $settings; do
            setLooks "$on"
            if [ "$on" = 1 ]; then measureSpaced "$1" spaced-on "$round"; measureSpaced "$1" on-b2b "$round"
            else measureSpaced "$1" spaced-off "$round"; measureSpaced "$1" off-b2b "$round"; fi
        done
        round=$((round + 1))
    done
    setLooks 1
    cut -d' ' -f1-3 /proc/loadavg >> "$root/load.$1"
    if [ -n "$busy" ]; then
        kill "$busy"
        wait "$busy" 2>/dev/null || true
        busy=""
    fi
}

median() {  # FILE CASE COLUMN
    awk -v c="$2" -v k="$3" '$1 == c { print $k }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'
}
total() { awk -v c="$2" -v k="$3" '$1 == c { s += $k } END { print s + 0 }' "$1"; }

report() {  # quiet or loaded
    results="$root/results.$1"
    spacedResults="$root/spaced.$1"
    echo
    echo "==== $1: load average before $(sed -n 1p "$root/load.$1"), after $(sed -n 2p "$root/load.$1"); $(nproc) cores"
    echo
    echo "$reps rotated repetitions (medians); CPU and wake-ups per query: the service and vnetflt's (a responder's own)"
    echo
    echo "| case | 1 in flight: q/s | p50 / p99 us | CPU us/query | wake-ups/query | 64 in flight: q/s | p50 / p99 us | CPU us/query | wake-ups/query | lost / asked |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    for c in nofilter responder reader fresh asked blocked; do
        case $c in
            nofilter) label="no filter" ;;
            responder) label="trivial NFQUEUE responder" ;;
            reader) label="reading NFQUEUE responder" ;;
            fresh) label="Velnor, allowed names never asked" ;;
            asked) label="Velnor, allowed names asked before" ;;
            blocked) label="Velnor, blocked names" ;;
        esac
        printf '| %s | %.0f | %.0f / %.0f | %.1f | %.2f | %.0f | %.0f / %.0f | %.1f | %.2f | %d / %d |\n' "$label" \
            "$(median "$results" $c 2)" "$(median "$results" $c 3)" "$(median "$results" $c 4)" \
            "$(median "$results" $c 11)" "$(median "$results" $c 12)" \
            "$(median "$results" $c 5)" "$(median "$results" $c 6)" "$(median "$results" $c 7)" \
            "$(median "$results" $c 13)" "$(median "$results" $c 14)" \
            "$(total "$results" $c 8)" "$(($(total "$results" $c 8) + $(total "$results" $c 9)))"
    done
    echo
    awk -v r="$(median "$results" responder 5)" -v nf="$(median "$results" nofilter 5)" \
        -v f="$(median "$results" fresh 5)" -v a="$(median "$results" asked 5)" -v b="$(median "$results" blocked 5)" \
        -v rd="$(median "$results" reader 5)" \
        -v p99="$(median "$results" blocked 7)" -v n="$(median "$results" nofilter 3)" \
        -v f1="$(median "$results" fresh 3)" -v a1="$(median "$results" asked 3)" \
        -v lost="$(total "$results" blocked 8)" -v forged="$(total "$results" blocked 10)" \
        -v answered="$(total "$results" blocked 9)" 'BEGIN {
        printf "64 in flight / responder: allowed never asked %.2f, asked before %.2f (aim >= 0.9), blocked %.2f\n", f / r, a / r, b / r
        printf "64 in flight / no filter: allowed never asked %.2f, asked before %.2f (aim >= 0.8)\n", f / nf, a / nf
        printf "64 in flight, reading responder: %.2f of the responder, %.2f of no filter\n", rd / r, rd / nf
        printf "blocked at 64 in flight: p99 %.0f us (aim < 5000), lost %d, forged answers %d of %d\n", p99, lost, forged, answered
        printf "p50 added over no filter at 1 in flight: never asked %+.0f us, asked before %+.0f us\n", f1 - n, a1 - n
    }'
    echo
    echo "One in flight, names never asked, $spaced queries 20 a second (spaced) and $backToBack back to back per round, $rounds rounds (medians)"
    echo
    echo "| case | p50 us | p99 us | CPU us/query | wake-ups/query | looks / found / wasted us per query / refused as busy |"
    echo "|---|---|---|---|---|---|"
    for c in nofilter responder reader spaced-on spaced-off on-b2b off-b2b; do
        case $c in
            nofilter) label="no filter, spaced" ;;
            responder) label="trivial NFQUEUE responder, spaced" ;;
            reader) label="reading NFQUEUE responder, spaced" ;;
            spaced-on) label="Velnor, spaced, looks on" ;;
            spaced-off) label="Velnor, spaced, looks off" ;;
            on-b2b) label="Velnor, back to back, looks on" ;;
            off-b2b) label="Velnor, back to back, looks off" ;;
        esac
        printf '| %s | %.0f | %.0f | %.1f | %.2f | %.0f / %.0f / %.1f / %.0f |\n' "$label" "$(median "$spacedResults" $c 2)" \
            "$(median "$spacedResults" $c 3)" "$(median "$spacedResults" $c 4)" "$(median "$spacedResults" $c 5)" \
            "$(median "$spacedResults" $c 6)" "$(median "$spacedResults" $c 7)" "$(median "$spacedResults" $c 8)" \
            "$(median "$spacedResults" $c 9)"
    done
    echo
    awk -v r="$(median "$spacedResults" responder 4)" -v on="$(median "$spacedResults" spaced-on 4)" \
        -v off="$(median "$spacedResults" spaced-off 4)" -v rd="$(median "$spacedResults" reader 4)" 'BEGIN {
        printf "spaced CPU per query / responder: looks on %.2f, looks off %.2f (aim <= 1.5); reading responder %.2f\n", on / r, off / r, rd / r
    }'
}

phase quiet
phase loaded
echo "DNS through the web filter: dnsmasq resolver, uas set of 1,000,000 blocked names; service programs from $bin"
report quiet
report loaded
