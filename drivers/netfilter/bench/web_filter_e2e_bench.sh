#!/bin/sh
# DNS filtering end to end, as a user runs it: the service (under its runner, in a temporary
# VELNOR_ROOT) with vnetflt and web protection on, in a client network namespace joined by a
# veth pair to a server namespace where dnsmasq answers every *.test name; the uas set holds
# 1,000,000 blocked names (b0000000.test to b0999999.test) made with velnor-sigmake.
#
# In one run, in rotated order, repeated (five times by default), each case at 1 and at 64
# queries in flight:
#   no filter          the load generator's sockets carry vnetflt's firewall mark, so the
#                      filter's chains let them pass unqueued
#   trivial responder  the same marked queries queued to an NFQUEUE program that accepts
#                      every batch it reads with one batch verdict
#   Velnor, ...        unmarked queries, diverted by vnetflt's chains to the kernel queue the
#                      service's packet threads read:
#                      allowed names never asked, allowed names asked before, blocked names
# Prints the median of each figure, the machine's load before and after, and the ratios
# the filter aims at (allowed >= 0.8 and blocked >= 0.5 of the responder's queries/s at 64
# in flight, blocked p99 under 5 ms with none lost, allowed p50 at most 20 us above no
# filter at 1 in flight), and the CPU time the service and vnetflt spent per query (their
# user and system time from /proc, over each run; in the rows without the filter, what they
# spend idle).
#
# Then, one in flight, in four rounds: queries 20 a second as a desktop makes them (spaced)
# and back to back, for names never asked, with the service's and vnetflt's looks without
# sleeping on and off (their setting "SpinAfterEvents" switched in the run, in turned order),
# beside no filter and the trivial responder spaced the same way: p50 and p99, the CPU time
# per query (from schedstat, exact to the nanosecond; the responder's own for its row) and
# what the looks found (the counters the service and vnetflt publish), and the wake-ups per
# query (voluntary context switches of every thread of the service and vnetflt; the
# responder's own for its row).
#
#   sudo drivers/netfilter/bench/web_filter_e2e_bench.sh [BUILD_DIR] [REPETITIONS]
#
# BUILD_DIR defaults to build/release (bin/, signatures/ and the load generator). Needs
# root, dnsmasq and iptables; everything it makes goes with it.
set -eu

build=${1:-build/release}
reps=${2:-5}
bin="$build/bin"
load="$build/drivers/netfilter/bench_drivers_netfilter_dns_load_bench"
queue=100          # the responder's queue, outside vnetflt's numbers
serial=20000       # queries of a 1-in-flight run
parallel=60000     # queries of a 64-in-flight run
spaced=200         # queries of a spaced run (10 s at 20 a second)
spacing=50000      # microseconds between two spaced queries
backToBack=5000    # queries of a back-to-back run of the looks' comparison
rounds=4           # of the looks' comparison, each setting first in every other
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
cleanup() {
    [ -n "$responder" ] && kill "$responder" 2>/dev/null && wait "$responder" 2>/dev/null
    [ -n "$runner" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    [ -n "$resolver" ] && kill "$resolver" 2>/dev/null && wait "$resolver" 2>/dev/null
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT INT TERM
chmod 755 "$root"
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)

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
ticks() {  # user + system clock ticks of the service, vnetflt and the runner so far
    for pid in $(tree "$runner"); do cat "/proc/$pid/stat" 2>/dev/null; done |
        awk '{ sub(/^.*\) /, ""); s += $12 + $13 } END { print s + 0 }'
}
perQuery() {  # TICKS_BEFORE TICKS_AFTER QUERIES: CPU microseconds per query
    awk -v a="$1" -v b="$2" -v q="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (b - a) * 1e6 / hz / q }'
}

# Each blocked name goes to the engine the first time; the allowed names asked before are
# asked once here, so that their verdicts are cached.
run 16 10000 --names 'c%u.test' > /dev/null
run 1 200 --names 'w%u.test' > /dev/null
run 1 200 --names 'w%u.test' --mark > /dev/null

startResponder() {  # the trivial responder, with the marked queries queued to it
    ip netns exec "$client" "$load" respond --queue $queue &
    responder=$!
    sleep 0.3
    ip netns exec "$client" iptables -t mangle -A OUTPUT -p udp --dport 53 \
        -m mark --mark 0x564e0000/0xffff0000 -j NFQUEUE --queue-num $queue
}
stopResponder() {
    ip netns exec "$client" iptables -t mangle -D OUTPUT -p udp --dport 53 \
        -m mark --mark 0x564e0000/0xffff0000 -j NFQUEUE --queue-num $queue
    kill "$responder"
    wait "$responder" 2>/dev/null || true
    responder=""
}

results="$root/results"
: > "$results"
measure() {  # CASE REPETITION
    case $1 in
        nofilter) one="--names f%u.test --mark"; many="$one" ;;
        responder) one="--names f%u.test --mark"; many="$one" ;;
        fresh) one="--names n$2s%u.test"; many="--names n$2p%u.test" ;;
        asked) one="--names c%u.test --random 10000"; many="$one" ;;
        blocked) one="--names b%07u.test --random 1000000"; many="$one" ;;
    esac
    if [ "$1" = responder ]; then
        startResponder
    fi
    t0=$(ticks)
    # shellcheck disable=SC2086
    a=$(run 1 $serial $one)
    t1=$(ticks)
    # shellcheck disable=SC2086
    b=$(run 64 $parallel $many)
    t2=$(ticks)
    if [ "$1" = responder ]; then
        stopResponder
    fi
    echo "$1 $(figure qps "$a") $(figure p50 "$a") $(figure qps "$b") $(figure p50 "$b") $(figure p99 "$b") $(figure lost "$b") $(figure answered "$b") $(figure forged "$b") $(perQuery "$t0" "$t1" $serial) $(perQuery "$t1" "$t2" $parallel)" >> "$results"
}

cases="nofilter responder fresh asked blocked"
rep=1
while [ "$rep" -le "$reps" ]; do
    # Rotate the order, so that no case always runs first or last.
    order=$(echo "$cases" | tr ' ' '\n' | awk -v r="$rep" '{ a[NR] = $0 } END { for (i = 0; i < NR; i++) print a[(i + r - 1) % NR + 1] }')
    for c in $order; do measure "$c" "$rep"; done
    rep=$((rep + 1))
done

# --- spaced and back to back, the looks on and off ------------------------------------------
cpuNs() {  # PIDS...: nanoseconds on a processor of every thread of the processes so far
    for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done | awk '{ s += $1 } END { printf "%.0f", s }'
}
wakes() {  # PIDS...: times every thread of the processes went to sleep and was woken so far
    for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { printf "%.0f", s }'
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
spacedResults="$root/spaced"
: > "$spacedResults"
measureSpaced() {  # CASE ROUND
    pids=$(tree "$runner")
    case $1 in
        nofilter) names="--names z$2%u.test --mark" ;;
        responder) names="--names y$2%u.test --mark" ;;
        *) names="--names x$1r$2%u.test" ;;
    esac
    case $1 in
        *-b2b) pace="" ; count=$backToBack ;;
        *) pace="--spacing $spacing" ; count=$spaced ;;
    esac
    if [ "$1" = responder ]; then
        startResponder
        pids=$responder
    fi
    c0=$(cpuNs $pids)
    w0=$(wakes $pids)
    l0=$(looks)
    # shellcheck disable=SC2086
    a=$(run 1 $count $names $pace)
    c1=$(cpuNs $pids)
    w1=$(wakes $pids)
    l1=$(looks)
    if [ "$1" = responder ]; then
        stopResponder
    fi
    echo "$1 $(figure p50 "$a") $(figure p99 "$a") $(awk -v a="$c0" -v b="$c1" -v q="$count" 'BEGIN { printf "%.1f", (b - a) / 1000 / q }') $(echo "$l0 $l1" | awk -v q="$count" '{ printf "%d %d %.1f %d", $5 - $1, $6 - $2, ($7 - $3) / 1000 / q, $8 - $4 }') $(awk -v a="$w0" -v b="$w1" -v q="$count" 'BEGIN { printf "%.2f", (b - a) / q }')" >> "$spacedResults"
}
round=0
while [ "$round" -lt "$rounds" ]; do
    if [ $((round % 2)) = 0 ]; then settings="1 0"; else settings="0 1"; fi
    measureSpaced nofilter "$round"
    measureSpaced responder "$round"
    for on in $settings; do
        setLooks "$on"
        if [ "$on" = 1 ]; then measureSpaced spaced-on "$round"; measureSpaced on-b2b "$round"
        else measureSpaced spaced-off "$round"; measureSpaced off-b2b "$round"; fi
    done
    round=$((round + 1))
done
setLooks 1

median() {  # CASE COLUMN
    awk -v c="$1" -v k="$2" '$1 == c { print $k }' "$results" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
total() { awk -v c="$1" -v k="$2" '$1 == c { s += $k } END { print s + 0 }' "$results"; }

echo "DNS through the web filter: dnsmasq resolver, uas set of 1,000,000 blocked names, $reps rotated repetitions (medians)"
echo "load before: $loadBefore; after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores, machine shared"
echo
echo "| case | q/s, 1 in flight | p50 us | q/s, 64 in flight | p50 / p99 us | lost / asked (64 in flight) | service + vnetflt CPU us/query, 1 / 64 in flight |"
echo "|---|---|---|---|---|---|---|"
for c in nofilter responder fresh asked blocked; do
    case $c in
        nofilter) label="no filter" ;;
        responder) label="trivial NFQUEUE responder" ;;
        fresh) label="Velnor, allowed names never asked" ;;
        asked) label="Velnor, allowed names asked before" ;;
        blocked) label="Velnor, blocked names" ;;
    esac
    printf '| %s | %.0f | %.0f | %.0f | %.0f / %.0f | %d / %d | %.1f / %.1f |\n' "$label" "$(median $c 2)" "$(median $c 3)" \
        "$(median $c 4)" "$(median $c 5)" "$(median $c 6)" "$(total $c 7)" "$(($(total $c 7) + $(total $c 8)))" \
        "$(median $c 10)" "$(median $c 11)"
done
echo
responderQps=$(median responder 4)
awk -v r="$responderQps" -v f="$(median fresh 4)" -v a="$(median asked 4)" -v b="$(median blocked 4)" \
    -v p99="$(median blocked 6)" -v n="$(median nofilter 3)" -v f1="$(median fresh 3)" -v a1="$(median asked 3)" \
    -v lost="$(total blocked 7)" -v forged="$(total blocked 9)" -v answered="$(total blocked 8)" 'BEGIN {
    printf "allowed never asked / responder at 64 in flight: %.2f (aim >= 0.8)\n", f / r
    printf "allowed asked before / responder at 64 in flight: %.2f (aim >= 0.8)\n", a / r
    printf "blocked / responder at 64 in flight: %.2f (aim >= 0.5), p99 %.0f us (aim < 5000), lost %d, forged answers %d of %d\n", b / r, p99, lost, forged, answered
    printf "p50 added over no filter at 1 in flight: never asked %+.0f us, asked before %+.0f us (aim <= 20)\n", f1 - n, a1 - n
}'
echo
echo "One in flight, names never asked, $spaced queries 20 a second (spaced) and $backToBack back to back per round, $rounds rounds (medians)"
echo
echo "| case | p50 us | p99 us | CPU us/query (service + vnetflt; the responder's own) | wake-ups/query (the same threads) | looks / found / wasted us per query / refused as busy |"
echo "|---|---|---|---|---|---|"
spacedMedian() { awk -v c="$1" -v k="$2" '$1 == c { print $k }' "$spacedResults" | sort -g | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
for c in nofilter responder spaced-on spaced-off on-b2b off-b2b; do
    case $c in
        nofilter) label="no filter, spaced" ;;
        responder) label="trivial NFQUEUE responder, spaced" ;;
        spaced-on) label="Velnor, spaced, looks on" ;;
        spaced-off) label="Velnor, spaced, looks off" ;;
        on-b2b) label="Velnor, back to back, looks on" ;;
        off-b2b) label="Velnor, back to back, looks off" ;;
    esac
    printf '| %s | %.0f | %.0f | %.1f | %.2f | %.0f / %.0f / %.1f / %.0f |\n' "$label" "$(spacedMedian $c 2)" "$(spacedMedian $c 3)" \
        "$(spacedMedian $c 4)" "$(spacedMedian $c 9)" "$(spacedMedian $c 5)" "$(spacedMedian $c 6)" "$(spacedMedian $c 7)" "$(spacedMedian $c 8)"
done
